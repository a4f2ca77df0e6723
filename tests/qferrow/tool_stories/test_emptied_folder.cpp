// The local folder emptied in place while the engine was stopped (only its
// content unmounted, a wrong rm): the folder keeps its root mark, yet none of
// what it lost is a deletion. The account waits for the user with its reason,
// whatever the deletion behaviour, and starts again once the content is back.
#include <QSignalSpy>

#include "tool_story.h"

namespace qferrow::testing {
namespace {

class EmptiedFolder : public ToolStory, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(EmptiedFolder, IsNeverTakenForDeletionsAndSynchronisesOnceItsContentIsBack)
{
    options().assign("deletion_behavior", Value(GetParam()));
    server().create_file(WS + "/a.txt", "a");
    server().create_file(WS + "/sub/b.txt", "b");
    start();
    ASSERT_TRUE(converged());
    const QString user = QString::fromLatin1(EngineFixture::USER);
    const QStringList roots = server().roots_of(user);
    ASSERT_EQ(roots, QStringList { WS });
    const Tree before = remote_tree();
    engine().stop();

    const QString folder = fx().local_folder();
    const QString away = fx().home().file(QStringLiteral("away"));
    ASSERT_TRUE(sh(
        QStringLiteral("mkdir '%1'; cp -a ./. '%1'/; chmod u+w .; rm -rf ./* ./.[!.]*").arg(away),
        120000, folder))
        << shell_output().toStdString();
    ASSERT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    server().clear_requests();

    m_engine = &fx().reload();
    QSignalSpy asked(m_engine, &Engine::rootDeleted);
    m_engine->start();
    // Meanwhile another user adds a document.
    server().create_file(WS + "/new.txt", "new");
    if (m_engine->is_started())
        settle(); // whatever it would do, done
    EXPECT_FALSE(m_engine->is_started());
    EXPECT_TRUE(m_engine->waits_for_user());
    ASSERT_TRUE(m_engine->root_error());
    EXPECT_TRUE(m_engine->root_error()->contains("its synchronised folders are all missing"))
        << m_engine->root_error()->toStdString();
    EXPECT_GE(asked.count(), 1);
    // Nothing deleted, unregistered or filtered.
    EXPECT_EQ(server().roots_of(user), roots);
    Tree expected = before;
    expected.insert("new.txt", remote_tree().value("new.txt"));
    EXPECT_EQ(remote_tree(), expected);
    EXPECT_TRUE(m_engine->dao().get_filters().isEmpty());
    for (const auto& request : server().requests())
        EXPECT_FALSE(request.body.contains("QuarmoFerrow.Delete")
            || request.path.contains("QuarmoFerrow.Delete"))
            << request.path.toStdString();

    // The content is back: the next start synchronises as before.
    ASSERT_TRUE(sh(QStringLiteral("cp -a '%1'/. ./").arg(away), 120000, folder))
        << shell_output().toStdString();
    m_engine = &fx().reload();
    m_engine->start();
    ASSERT_TRUE(m_engine->is_started());
    EXPECT_FALSE(m_engine->root_error());
    ASSERT_TRUE(converged());
    EXPECT_EQ(read(abs("new.txt")), "new");
    EXPECT_EQ(read(abs("sub/b.txt")), "b");
    EXPECT_EQ(remote_tree(), local_tree());
    EXPECT_EQ(server().roots_of(user), roots);
    // And it goes on: a later server document comes down too.
    server().create_file(WS + "/later.txt", "later");
    ASSERT_TRUE(drive([&] { return read(abs("later.txt")) == "later"; }, 30000));
}

INSTANTIATE_TEST_SUITE_P(DeletionBehaviors, EmptiedFolder,
    ::testing::Values("delete_server", "unsync"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        return std::string(info.param) == "unsync" ? "Unsync" : "DeleteServer";
    });

} // namespace
} // namespace qferrow::testing
