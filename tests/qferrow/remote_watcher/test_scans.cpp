// Scans of the server tree: scrolling in batches, level by level, filtered
// and ignored items, matching server items with local pairs, and scans that
// server faults interrupt.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "watcher_story.h"

namespace qferrow {
namespace {

using testing::StoryOptions;
using testing::WatcherStory;
using testing::WS;

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// `folders` folders of `files` files each under ws; the paths made, parents first.
QStringList make_tree(qmfake::FakeServer& server, int folders, int files)
{
    QStringList paths;
    for (int f = 0; f < folders; ++f) {
        const QString folder
            = QStringLiteral("%1/folder-%2").arg(WS).arg(f, 2, 10, QLatin1Char('0'));
        server.create_folder(folder);
        paths << folder;
        for (int i = 0; i < files; ++i) {
            const QString file = QStringLiteral("%1/file-%2.txt").arg(folder).arg(i);
            server.create_file(file, file.toUtf8());
            paths << file;
        }
    }
    return paths;
}

QString local_of(const QString& server_path)
{
    return QStringLiteral("ws") + server_path.mid(WS.size());
}

// Every server item has one pair, at its place, with its server data.
void expect_one_pair_each(WatcherStory& s, const QStringList& paths)
{
    for (const QString& path : paths) {
        const DocPairs pairs = s.dao().get_states_from_remote(s.id_of(path));
        ASSERT_EQ(pairs.size(), 1) << path.toStdString();
        const DocPair& pair = pairs.first();
        EXPECT_EQ(pair.local_path, local_of(path));
        EXPECT_EQ(pair.remote_parent_path, s.path_of(path.section('/', 0, -2)));
        EXPECT_NE(pair.pair_state, "remotely_deleted");
    }
}

TEST(RemoteWatcherScans, ScrollReads1200ItemsInThreeBatchesAndOneEmptyCall)
{
    WatcherStory s;
    const QStringList paths = make_tree(s.server(), 40, 29);
    ASSERT_EQ(paths.size(), 1200);
    s.server().clear_requests();
    s.first_pass();

    const auto scrolls = s.calls("QuarmoFerrow.ScrollDescendants");
    ASSERT_EQ(scrolls.size(), 4u);
    EXPECT_FALSE(WatcherStory::params_of(scrolls[0]).value("scrollId").isString());
    for (const auto& call : scrolls)
        EXPECT_EQ(WatcherStory::params_of(call).value("batchSize").toInt(), 500);
    EXPECT_EQ(s.dao().get_state_count(), 1202); // with the root and ws
    expect_one_pair_each(s, paths);
    EXPECT_EQ(s.initiated.load(), 1);
}

TEST(RemoteWatcherScans, LevelByLevelWhenFoldersCannotScroll)
{
    StoryOptions story;
    story.server.scroll_descendants = false;
    WatcherStory s(story);
    const QStringList paths = make_tree(s.server(), 3, 2);
    s.server().create_file(WS + "/folder-01/notes.tmp", "t");
    s.first_pass();
    EXPECT_TRUE(s.calls("QuarmoFerrow.ScrollDescendants").empty());
    EXPECT_EQ(s.dao().get_state_count(), 2 + paths.size());
    expect_one_pair_each(s, paths);
    EXPECT_FALSE(s.pair("ws/folder-01/notes.tmp"));
    EXPECT_FALSE(s.dao().is_path_scanned(s.path_of(WS))); // emptied at the end of the scan
}

// A descendant under a filter and a file with an ignored name are left as
// they are by both scan variants: never paired, and their pairs not deleted.
TEST(RemoteWatcherScans, FilteredAndIgnoredItemsAreNeitherPairedNorDeleted)
{
    for (const bool scroll : { true, false }) {
        SCOPED_TRACE(scroll ? "scroll" : "level by level");
        StoryOptions story;
        story.server.scroll_descendants = scroll;
        WatcherStory s(story);
        s.server().create_file(WS + "/sub/x.txt", "x");
        s.server().create_file(WS + "/draft.tmp", "t");
        s.server().create_file(WS + "/keep.txt", "k");
        s.first_pass();
        EXPECT_FALSE(s.pair("ws/draft.tmp"));
        ASSERT_TRUE(s.pair("ws/sub/x.txt"));

        // A pair that the ignored file got somehow (an older version's).
        const RemoteFileInfo draft = s.engine().remote()->get_fs_info(s.id_of(WS + "/draft.tmp"));
        s.dao().insert_remote_state(draft, s.path_of(WS), "ws/draft.tmp", "ws");
        s.dao().add_filter(s.path_of(WS + "/sub"));
        s.server().create_file(WS + "/sub/y.txt", "y");
        s.server().trash(WS + "/keep.txt");
        s.watcher().scan_pair("/"); // a full scan at the next tick
        s.next_pass();

        EXPECT_EQ(s.scans.load(), 2);
        EXPECT_EQ(s.pair("ws/sub")->pair_state, "remotely_created");
        EXPECT_EQ(s.pair("ws/sub/x.txt")->pair_state, "remotely_created");
        EXPECT_FALSE(s.pair("ws/sub/y.txt"));
        EXPECT_EQ(s.pair("ws/draft.tmp")->pair_state, "remotely_created");
        EXPECT_EQ(s.pair("ws/keep.txt")->pair_state, "remotely_deleted");
        EXPECT_TRUE(s.dao().get_paths_to_scan().isEmpty());
    }
}

TEST(RemoteWatcherScans, ALocalItemOfTheSameNameIsMatchedByItsContent)
{
    WatcherStory s;
    s.server().create_file(WS + "/same.txt", "same content");
    s.server().create_file(WS + "/other.txt", "server content");
    // The local side already has the folder and both files, recorded as
    // local creations without server ids.
    const QString root = s.fixture().local_folder();
    ASSERT_TRUE(QDir().mkpath(root + "/ws"));
    using Content = std::pair<QString, QByteArray>;
    for (const auto& [name, content] :
        { Content { "same.txt", "same content" }, Content { "other.txt", "local content" } }) {
        QFile file(root + "/ws/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    LocalClientMixin& local = s.engine().local();
    s.dao().insert_local_state(local.get_info("ws"), QString());
    s.dao().insert_local_state(local.get_info("ws/same.txt"), QStringLiteral("ws"));
    s.dao().insert_local_state(local.get_info("ws/other.txt"), QStringLiteral("ws"));
    s.first_pass();

    const auto folder = s.pair("ws");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->pair_state, "synchronized");
    EXPECT_EQ(folder->remote_ref, s.id_of(WS));
    const auto same = s.pair("ws/same.txt");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->pair_state, "synchronized");
    EXPECT_EQ(same->remote_ref, s.id_of(WS + "/same.txt"));
    EXPECT_EQ(local.get_remote_id("ws/same.txt"), s.id_of(WS + "/same.txt"));
    const auto other = s.pair("ws/other.txt");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->remote_state, "modified");
    EXPECT_EQ(other->remote_ref, s.id_of(WS + "/other.txt"));
    EXPECT_EQ(other->remote_digest, md5("server content"));
    EXPECT_EQ(s.dao().get_state_count(), 4);
}

// Server faults interrupt the scan of 500 items at several points: each pass
// starts the scan again, and the pairs end right, none lost or doubled.
TEST(RemoteWatcherScans, FaultsDuringAScanOf500ItemsLoseAndDoubleNothing)
{
    WatcherStory s;
    const QStringList paths = make_tree(s.server(), 20, 24);
    ASSERT_EQ(paths.size(), 500);
    auto fault = [&](const char* route, int status, qint64 cut_after = -1, int delay_ms = 0) {
        qmfake::Fault f;
        f.route = QString::fromLatin1(route);
        f.status = status;
        f.cut_after = cut_after;
        f.delay_ms = delay_ms;
        s.server().add_fault(f);
    };
    fault("QuarmoFerrow.GetChildren", 500);
    fault("QuarmoFerrow.GetChangeSummary", 0, -1, 300);
    fault("QuarmoFerrow.ScrollDescendants", 503);
    fault("QuarmoFerrow.ScrollDescendants", 0, 200);
    fault("QuarmoFerrow.ScrollDescendants", 0, -1, 300); // slow, but answered
    fault("QuarmoFerrow.ScrollDescendants", 500); // after a whole batch was applied
    s.first_pass();
    for (int pass = 0; pass < 8 && s.scans.load() == 0; ++pass)
        s.next_pass();
    ASSERT_EQ(s.scans.load(), 1);
    EXPECT_EQ(s.initiated.load(), 1);
    EXPECT_EQ(s.dao().get_state_count(), 502);
    expect_one_pair_each(s, paths);

    // 500 changes in one summary, whose answer is cut once.
    QStringList changed;
    for (int i = 0; i < 250; ++i) {
        const QString path = paths[1 + (i / 13) * 25 + i % 13]; // files of the first folders
        s.server().update_file(path, "new " + path.toUtf8());
        changed << path;
    }
    QStringList created;
    for (int i = 0; i < 250; ++i) {
        const QString path = QStringLiteral("%1/folder-19/added-%2.txt").arg(WS).arg(i);
        s.server().create_file(path, "added");
        created << path;
    }
    fault("QuarmoFerrow.GetChangeSummary", 0, 1000);
    const qint64 bound = s.stored_bound();
    s.next_pass();
    EXPECT_EQ(s.stored_bound(), bound);
    s.next_pass();
    EXPECT_GT(s.stored_bound(), bound);
    EXPECT_EQ(s.dao().get_state_count(), 752);
    expect_one_pair_each(s, paths + created);
    for (const QString& path : changed)
        EXPECT_EQ(s.pair(local_of(path))->remote_digest, md5("new " + path.toUtf8()));
}

} // namespace
} // namespace qferrow
