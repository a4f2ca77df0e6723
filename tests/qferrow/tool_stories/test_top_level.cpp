// A file saved at the top of the local folder, where only the synchronised
// folders go: it stays there unsynchronised, with a notice naming the user's
// folder; moved into a synchronised folder it is a new file there and goes to
// the server, moved while the engine runs or while it is stopped.
#include "tool_story.h"

namespace qferrow::testing {
namespace {

class TopLevel : public ToolStory, public ::testing::WithParamInterface<bool>
{
};

TEST_P(TopLevel, AFileSavedAtTheTopReachesTheServerOnceMovedIntoAFolder)
{
    const bool stopped = GetParam();
    fx().set_local_folder_name(QStringLiteral("My Sync"));
    start();
    const QString folder = fx().local_folder();
    ReadonlyNotices readonly(*m_engine);
    ASSERT_TRUE(sh("chmod u+w .; echo top > report.txt", 120000, folder))
        << shell_output().toStdString();
    const auto top_state = [&] {
        const auto found = dao().get_state_from_local(QStringLiteral("report.txt"));
        return found ? found->pair_state : QStringLiteral("<none>");
    };
    ASSERT_TRUE(drive([&] { return top_state() == "unsynchronized" && idle(); }, 30000))
        << top_state().toStdString();
    const auto notices = readonly.seen();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.at(0).first, "report.txt");
    // The folder the user has, not the server's name for the top level.
    EXPECT_EQ(notices.at(0).second, std::optional<QString>(QStringLiteral("My Sync")));

    if (stopped)
        engine().stop();
    ASSERT_TRUE(sh("mv report.txt ws/", 120000, folder)) << shell_output().toStdString();
    if (stopped) {
        m_engine = &fx().reload();
        m_engine->start();
    }
    ASSERT_TRUE(converged());
    EXPECT_EQ(server().content_of(WS + "/report.txt"), "top\n");
    EXPECT_EQ(state("report.txt"), "synchronized");
    EXPECT_EQ(top_state(), "<none>");

    // And after a restart it stays so.
    engine().stop();
    m_engine = &fx().reload();
    m_engine->start();
    ASSERT_TRUE(converged());
    EXPECT_EQ(documents_titled("report.txt"), 1);
}

INSTANTIATE_TEST_SUITE_P(Moves, TopLevel, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) {
        return std::string(info.param ? "WhileStopped" : "WhileRunning");
    });

} // namespace
} // namespace qferrow::testing
