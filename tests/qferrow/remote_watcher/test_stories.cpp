// Stories with the processors running: what the remote watcher records on
// the server side ends as the same tree in the local folder.
#include <QFileInfo>

#include <gtest/gtest.h>

#include "watcher_story.h"

namespace qferrow {
namespace {

using testing::StoryOptions;
using testing::WatcherStory;
using testing::WS;

// By the owner's write bit: a superuser may write whatever the mode says.
bool writable(const QString& path)
{
    return QFileInfo(path).permissions().testFlag(QFileDevice::WriteOwner);
}

// WatcherStory's default installs a processor factory that returns no processor, so pairs would
// stay as the watcher leaves them and nothing would reach the local folder.
StoryOptions with_processors()
{
    StoryOptions story;
    story.processors = true;
    return story;
}

TEST(RemoteWatcherStories, TheServerTreeAndItsChangesAppearLocally)
{
    WatcherStory s(with_processors());
    s.server().create_file(WS + "/a.txt", "alpha");
    s.server().create_file(WS + "/sub/b.txt", "beta");
    s.server().create_file(WS + "/sub/deeper/c.txt", "gamma");
    // This returns once the watcher's loop sleeps again. The processors may still be working then,
    // so the trees are comparable only after sync_until_idle().
    s.first_pass();
    ASSERT_TRUE(s.fixture().sync_until_idle());
    EXPECT_EQ(s.fixture().local_tree(), s.fixture().remote_tree(WS));
    EXPECT_EQ(s.pair("ws/sub/deeper/c.txt")->pair_state, "synchronized");

    // Four kinds of change are made before a single pass, which has to bring them all over
    // together.
    s.server().update_file(WS + "/a.txt", "alpha, second version");
    // The fake server renames by uid, so the uid is looked up while the old path still exists.
    s.server().rename(*s.server().uid_of(WS + "/sub/b.txt"), "b-renamed.txt");
    s.server().create_file(WS + "/sub/new.txt", "new");
    s.server().trash(WS + "/sub/deeper");
    s.next_pass();
    ASSERT_TRUE(s.fixture().sync_until_idle());
    const auto local = s.fixture().local_tree();
    EXPECT_EQ(local, s.fixture().remote_tree(WS));
    EXPECT_TRUE(local.contains("ws/sub/b-renamed.txt"));
    EXPECT_TRUE(local.contains("ws/sub/new.txt"));
    EXPECT_FALSE(local.contains("ws/sub/deeper"));
}

// A file locked by another user may no longer be changed: its local file
// becomes read-only, and writable again once it is unlocked.
TEST(RemoteWatcherStories, ALockOfAnotherUserMakesTheLocalFileReadOnly)
{
    WatcherStory s(with_processors());
    s.server().create_file(WS + "/locked.txt", "l");
    s.first_pass();
    ASSERT_TRUE(s.fixture().sync_until_idle());
    const QString file = s.fixture().local_folder() + "/ws/locked.txt";
    ASSERT_TRUE(writable(file));

    s.server().lock(WS + "/locked.txt", "qmfake");
    s.next_pass();
    ASSERT_TRUE(s.fixture().sync_until_idle());
    // An unset right counts as true here, so the expectation holds only if the watcher really
    // recorded a refusal.
    EXPECT_FALSE(s.pair("ws/locked.txt")->remote_can_update.value_or(true));
    EXPECT_FALSE(writable(file));

    s.server().unlock(WS + "/locked.txt", "qmfake");
    s.next_pass();
    ASSERT_TRUE(s.fixture().sync_until_idle());
    EXPECT_TRUE(writable(file));
    EXPECT_EQ(s.fixture().local_tree(), s.fixture().remote_tree(WS));
}

TEST(RemoteWatcherStories, AScanThatFaultsInterruptEndsAsTheServerTree)
{
    WatcherStory s(with_processors());
    for (int f = 0; f < 6; ++f)
        for (int i = 0; i < 9; ++i)
            s.server().create_file(
                QStringLiteral("%1/f%2/file-%3.txt").arg(WS).arg(f).arg(i), QByteArray::number(i));
    // Each route gets two faults from the same object: a response cut after 100, then a 503.
    // Setting cut_after to -1 keeps the first kind out of the second.
    for (const char* route : { "QuarmoFerrow.GetChildren", "QuarmoFerrow.ScrollDescendants" }) {
        qmfake::Fault fault;
        fault.route = QString::fromLatin1(route);
        fault.cut_after = 100;
        s.server().add_fault(fault);
        fault.cut_after = -1;
        fault.status = 503;
        s.server().add_fault(fault);
    }
    s.first_pass();
    // Further passes run until a scan reports its end, six at most, so a scan that never recovers
    // fails below instead of looping for ever.
    for (int pass = 0; pass < 6 && s.scans.load() == 0; ++pass)
        s.next_pass();
    // Exactly one: a scan interrupted by a fault must not signal that it finished.
    ASSERT_EQ(s.scans.load(), 1);
    ASSERT_TRUE(s.fixture().sync_until_idle(60000));
    EXPECT_EQ(s.fixture().local_tree(), s.fixture().remote_tree(WS));
    // Six folders with nine files each give 6 * 10 = 60 rows, and the other 2 make 62. A row
    // recorded twice by a resumed scan would show here even when the trees are equal.
    EXPECT_EQ(s.dao().get_state_count(), 2 + 6 * 10);
}

} // namespace
} // namespace qferrow
