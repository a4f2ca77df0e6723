// Another user changes the server's side through the server's own operations
// while this client is stopped or running, and the local side is changed
// with real tools: every decision is taken on the state both sides have
// then, so that the other user's work is neither lost nor taken for a
// conflict.
#include "support/other_user.h"
#include "tool_story.h"

namespace qferrow::testing {
namespace {

const QString BOB = QStringLiteral("bob");

class OtherUserStory : public ToolStory
{
protected:
    qmfake::Options server_options() const override
    {
        qmfake::Options options;
        options.users.push_back({ BOB, BOB });
        return options;
    }

    void SetUp() override
    {
        ToolStory::SetUp();
        bob.emplace(server(), BOB);
        bob->share(WS);
    }

    // Stops the engine, runs `while_stopped` and starts the account again.
    // With `late_first_pass` the server answers the first change summary
    // only after the processors launched by the start-up scan ran.
    void restart_after(const std::function<void()>& while_stopped, bool late_first_pass)
    {
        engine().stop();
        while_stopped();
        if (late_first_pass)
            delay_next_change_summary(3000);
        m_engine = &fx().reload();
        m_engine->start();
    }

    void delay_next_change_summary(int ms)
    {
        qmfake::Fault later;
        later.route = QStringLiteral("QuarmoFerrow.GetChangeSummary");
        later.delay_ms = ms;
        server().add_fault(later);
    }

    bool no_conflict_announced() const { return !m_logs.contains("Conflict on "); }

    std::optional<OtherUser> bob;
};

// Which side the start-up decides on first: the pairs the start-up scan
// queued (the server's first change summary comes late), or the server's
// changes since the last run (as the first pass often comes first).
class ChangedWhileStopped : public OtherUserStory, public ::testing::WithParamInterface<bool>
{
protected:
    void restart_after(const std::function<void()>& while_stopped)
    {
        OtherUserStory::restart_after(while_stopped, GetParam());
    }
};

// Deleted here while stopped, changed on the server by the other user
// meanwhile: the newer version comes back rather than being trashed.
TEST_P(ChangedWhileStopped, ALocalDeletionKeepsTheOtherUsersNewVersion)
{
    const QString uid = server().create_file(WS + "/a1", "base");
    start();
    ASSERT_TRUE(converged());

    restart_after([&] {
        ASSERT_TRUE(sh("rm a1"));
        bob->update(WS + "/a1", "bob's version");
    });
    ASSERT_TRUE(converged());
    EXPECT_EQ(server().content_of(uid), "bob's version");
    EXPECT_EQ(server().path_of(uid), WS + "/a1");
    EXPECT_EQ(documents_titled(QStringLiteral("a1")), 1) << "trashed";
    EXPECT_EQ(read(abs("a1")), "bob's version");
    EXPECT_EQ(state("a1"), "synchronized");
    EXPECT_TRUE(no_conflict_announced());
}

// Renamed here while stopped while the other user changed a file inside:
// the folder is renamed on the server and the file gets the new content.
TEST_P(ChangedWhileStopped, ALocalFolderRenameTakesTheOtherUsersEditInside)
{
    const QString folder = server().create_folder(WS + "/D");
    const QString file = server().create_file(WS + "/D/d1", "one");
    start();
    ASSERT_TRUE(converged());

    restart_after([&] {
        ASSERT_TRUE(sh("mv D D2"));
        bob->update(WS + "/D/d1", "two");
    });
    ASSERT_TRUE(converged());
    EXPECT_EQ(server().path_of(folder), WS + "/D2");
    EXPECT_EQ(server().content_of(file), "two");
    EXPECT_EQ(read(abs("D2/d1")), "two");
    EXPECT_FALSE(QFileInfo::exists(abs("D")));
    EXPECT_TRUE(no_conflict_announced());
}

INSTANTIATE_TEST_SUITE_P(FirstDecided, ChangedWhileStopped, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) {
        return info.param ? std::string("LocalScan") : std::string("ServerChanges");
    });

// The other user changes the files of a folder and then moves the folder,
// both in the same change summary, while this client runs.
class ServerFolderMoveWithEdits : public OtherUserStory, public ::testing::WithParamInterface<int>
{
};

TEST_P(ServerFolderMoveWithEdits, EveryFileComesDownWithItsNewContentInThePlaceItWentTo)
{
    const int count = GetParam();
    const auto name
        = [](int i) { return QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')); };
    const QString from = WS + "/folder/folderA";
    for (int i = 1; i <= count; ++i)
        server().create_file(from + '/' + name(i), "old " + QByteArray::number(i));
    server().create_folder(WS + "/folder/folderB");
    start();
    ASSERT_TRUE(converged());

    // The next poll of the change summary is answered once every change is
    // made: the edits and the move reach this client together.
    delay_next_change_summary(4000);
    QThread::msleep(500); // a poll under way is answered first
    for (int i = 1; i <= count; ++i)
        bob->update(from + '/' + name(i), "new " + QByteArray::number(i));
    bob->move(from, WS + "/folder/folderB");

    ASSERT_TRUE(converged());
    EXPECT_FALSE(QFileInfo::exists(abs("folder/folderA")));
    for (int i = 1; i <= count; ++i) {
        EXPECT_EQ(read(abs("folder/folderB/folderA/" + name(i))), "new " + QByteArray::number(i))
            << name(i).toStdString();
    }
    EXPECT_TRUE(no_conflict_announced());
}

INSTANTIATE_TEST_SUITE_P(Files, ServerFolderMoveWithEdits, ::testing::Values(1, 20),
    [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

} // namespace
} // namespace qferrow::testing
