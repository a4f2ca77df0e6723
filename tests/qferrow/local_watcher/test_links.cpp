// The real local watcher on real inotify with links, fifos and a local folder
// swapped for a link: ignored, never followed, and nothing outside touched.
#include <QSignalSpy>

#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/outside_tree.h"
#include "watcher_fixture.h"

namespace qferrow {
namespace {

using testing::OutsideTree;
using testing::WatcherTest;

class WatcherLinksTest : public WatcherTest
{
protected:
    void link(const QString& rel, const QString& target) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(abs(rel)).constData()),
            0)
            << rel.toStdString();
    }
    // Every pair recorded at or below `rel`.
    bool recorded(const QString& rel)
    {
        if (pair(rel))
            return true;
        for (const DocPair& child : db().get_local_children(rel))
            if (recorded(child.local_path))
                return true;
        return false;
    }

    OutsideTree outside { f.home().file(QStringLiteral("outside")) };
};

TEST_F(WatcherLinksTest, LinksAndFifosAreIgnoredWhileRunningAndAtTheNextFullScan)
{
    start();
    testing::LogCapture logs;
    link(QStringLiteral("ws/secret.txt"), outside.folder + QStringLiteral("/secret.txt"));
    link(QStringLiteral("ws/outdir"), outside.folder + QStringLiteral("/dir"));
    link(QStringLiteral("ws/again.txt"), abs(QStringLiteral("ws/doc.txt")));
    link(QStringLiteral("ws/up"), f.local_folder());
    link(QStringLiteral("ws/dangling"), outside.folder + QStringLiteral("/missing"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(abs(QStringLiteral("ws/pipe"))).constData(), 0644), 0);
    // A link to a folder swapped in for a synchronised folder.
    ASSERT_TRUE(QDir(abs(QStringLiteral("ws/sub"))).removeRecursively());
    link(QStringLiteral("ws/sub"), outside.folder + QStringLiteral("/dir"));
    // Changed after the fifo: still seen, nothing waits on the fifo.
    write(abs(QStringLiteral("ws/after.txt")), "after");
    ASSERT_TRUE(settle());

    const QStringList ignored { "ws/secret.txt", "ws/outdir", "ws/again.txt", "ws/up",
        "ws/dangling", "ws/pipe" };
    const auto expect_ignored = [&] {
        for (const QString& rel : ignored)
            EXPECT_FALSE(recorded(rel)) << rel.toStdString();
        // The folder's pairs went with it; nothing of the link's target came in.
        EXPECT_FALSE(pair(QStringLiteral("ws/sub/inner.txt")));
        EXPECT_NE(state(QStringLiteral("ws/sub")), QStringLiteral("synchronized"));
        EXPECT_TRUE(pair(QStringLiteral("ws/after.txt")));
        EXPECT_TRUE(outside.unchanged());
    };
    expect_ignored();
    EXPECT_GE(
        logs.count(spdlog::level::info,
            ("Ignoring the symbolic link " + abs(QStringLiteral("ws/secret.txt"))).toStdString()),
        1);

    // The next start scans the whole folder: the same answer.
    engine().stop();
    start();
    expect_ignored();
}

TEST_F(WatcherLinksTest, ALocalFolderSwappedForALinkStopsTheEngine)
{
    start();
    QSignalSpy moved(&engine(), &Engine::rootMoved);
    QSignalSpy deleted(&engine(), &Engine::rootDeleted);
    ASSERT_TRUE(QDir().rename(f.local_folder(), f.home().file(QStringLiteral("old"))));
    ASSERT_EQ(::symlink(QFile::encodeName(outside.folder).constData(),
                  QFile::encodeName(f.local_folder()).constData()),
        0);
    ASSERT_TRUE(wait_for([&] { return moved.count() + deleted.count() > 0; }));
    ASSERT_TRUE(wait_for([&] { return !engine().is_started(); }));
    EXPECT_TRUE(outside.unchanged());

    // Started again on the link: the folder counts as gone, nothing is scanned.
    deleted.clear();
    engine().start();
    ASSERT_TRUE(wait_for([&] { return deleted.count() > 0; }));
    ASSERT_TRUE(wait_for([&] { return !engine().is_started(); }));
    EXPECT_TRUE(outside.unchanged());
    EXPECT_FALSE(pair(QStringLiteral("secret.txt")));
}

} // namespace
} // namespace qferrow
