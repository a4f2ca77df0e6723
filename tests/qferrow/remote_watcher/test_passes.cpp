// The remote watcher's passes against the fake server: the first full scan,
// the change summary and its bounds, the errors of a pass (credentials,
// invalid summaries, faults part-way through applying a summary).
#include <thread>

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "qferrow/client/local/file_info.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "watcher_story.h"

namespace qferrow {
namespace {

using testing::TOP;
using testing::WatcherStory;
using testing::WS;

TEST(RemoteWatcherPasses, FirstPassScansTheTreeThenTheSummaryBringsItsChanges)
{
    WatcherStory s;
    s.server().create_file(WS + "/a.txt", "alpha");
    s.server().create_file(WS + "/sub/b.txt", "beta");
    s.server().create_file(WS + "/sub/deeper/c.txt", "gamma");
    s.first_pass();

    EXPECT_EQ(s.initiated.load(), 1);
    EXPECT_EQ(s.scans.load(), 1);
    EXPECT_TRUE(s.dao().get_config("remote_last_full_scan"));
    const auto ws = s.pair("ws");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->pair_state, "remotely_created");
    EXPECT_EQ(ws->remote_ref, s.id_of(WS));
    EXPECT_EQ(ws->remote_parent_path, TOP);
    const auto c = s.pair("ws/sub/deeper/c.txt");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->remote_ref, s.id_of(WS + "/sub/deeper/c.txt"));
    EXPECT_EQ(c->remote_parent_ref, s.id_of(WS + "/sub/deeper"));
    EXPECT_EQ(c->remote_parent_path, s.path_of(WS + "/sub/deeper"));
    EXPECT_EQ(c->remote_name, "c.txt");
    EXPECT_EQ(c->remote_digest,
        QString::fromLatin1(QCryptographicHash::hash("gamma", QCryptographicHash::Md5).toHex()));
    EXPECT_EQ(c->local_parent_path, "ws/sub/deeper");
    EXPECT_EQ(s.dao().get_state_count(), 7); // the root, ws, a.txt, sub, b.txt, deeper, c.txt
    // The scan's own summary request gave the bound that the next pass sends.
    const qint64 bound = s.stored_bound();
    EXPECT_GT(bound, 0);

    const QString a = *s.server().uid_of(WS + "/a.txt");
    s.server().rename(a, "renamed.txt");
    s.server().create_file(WS + "/sub/new.txt", "new");
    s.server().trash(WS + "/sub/b.txt");
    s.server().clear_requests();
    s.next_pass();

    EXPECT_EQ(s.updates.load(), 1);
    EXPECT_EQ(s.initiated.load(), 1);
    const auto summaries = s.calls("QuarmoFerrow.GetChangeSummary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(WatcherStory::params_of(summaries[0]).value("lowerBound").toDouble(), bound);
    EXPECT_GT(s.stored_bound(), bound);

    // Not downloaded yet: the pair takes the new name for its download.
    EXPECT_FALSE(s.pair("ws/a.txt"));
    const auto renamed = s.pair("ws/renamed.txt");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->remote_name, "renamed.txt");
    EXPECT_EQ(renamed->remote_ref, s.id_of(a));
    const auto created = s.pair("ws/sub/new.txt");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->pair_state, "remotely_created");
    EXPECT_EQ(created->remote_parent_path, s.path_of(WS + "/sub"));
    EXPECT_EQ(s.pair("ws/sub/b.txt")->pair_state, "remotely_deleted");
    EXPECT_EQ(s.watcher().empty_polls(), 0);

    // Nothing new: one more empty poll, and the same bound is sent again.
    s.next_pass();
    EXPECT_EQ(s.watcher().empty_polls(), 1);
    EXPECT_EQ(s.updates.load(), 2);
}

TEST(RemoteWatcherPasses, UnauthorizedMakesTheCredentialsInvalidAndTheEngineOffline)
{
    WatcherStory s;
    s.first_pass();
    ASSERT_FALSE(s.engine().has_invalid_credentials());
    qmfake::Fault fault;
    fault.route = "QuarmoFerrow.GetChangeSummary";
    fault.status = 401;
    s.server().add_fault(fault);
    s.next_pass();
    EXPECT_TRUE(s.engine().has_invalid_credentials());
    EXPECT_TRUE(s.engine().is_offline());
    EXPECT_EQ(s.updates.load(), 0);
}

TEST(RemoteWatcherPasses, AnOfflineEngineWhoseServerAnswersGoesOnlineAndPasses)
{
    WatcherStory s;
    s.first_pass();
    s.engine().set_offline();
    s.server().create_file(WS + "/back.txt", "b");
    s.next_pass();
    EXPECT_FALSE(s.engine().is_offline());
    EXPECT_TRUE(s.pair("ws/back.txt"));
    EXPECT_EQ(s.updates.load(), 1);
}

// Invalid summaries are skipped: nothing stored, nothing applied, and the
// next pass asks for the same range again.
TEST(RemoteWatcherPasses, ASummaryWithoutRootDefinitionsStoresNothing)
{
    WatcherStory s;
    s.first_pass();
    const qint64 bound = s.stored_bound();
    const auto definitions = s.dao().get_config("remote_last_root_definitions");
    s.server().create_file(WS + "/later.txt", "l");

    for (const bool html : { false, true }) {
        qmfake::Fault fault;
        fault.route = "QuarmoFerrow.GetChangeSummary";
        fault.empty_json = !html;
        fault.non_json = html;
        s.server().add_fault(fault);
        s.next_pass();
        EXPECT_EQ(s.stored_bound(), bound) << "html=" << html;
        EXPECT_EQ(s.dao().get_config("remote_last_root_definitions"), definitions);
        EXPECT_FALSE(s.pair("ws/later.txt"));
    }
    EXPECT_GE(s.updates.load(), 1); // the empty mapping's pass still counts as done

    s.server().clear_requests();
    s.next_pass();
    const auto summaries = s.calls("QuarmoFerrow.GetChangeSummary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(WatcherStory::params_of(summaries[0]).value("lowerBound").toDouble(), bound);
    EXPECT_TRUE(s.pair("ws/later.txt"));
    EXPECT_GT(s.stored_bound(), bound);
}

// The bounds of a summary are kept only once all of it is applied: a pass
// that fails part-way leaves them, and the next pass covers the same changes.
TEST(RemoteWatcherPasses, AFailurePartWayKeepsTheBoundsSoTheNextPassCoversTheChanges)
{
    WatcherStory s;
    s.server().create_file(WS + "/gone.txt", "g");
    s.first_pass();
    const qint64 bound = s.stored_bound();
    s.server().create_file(WS + "/fresh.txt", "f");
    s.server().trash(WS + "/gone.txt");

    // A deletion is applied only once the server confirms the item is gone:
    // that request fails.
    qmfake::Fault fault;
    fault.route = "QuarmoFerrow.GetFileSystemItem";
    fault.status = 503;
    fault.count = -1;
    s.server().add_fault(fault);
    s.next_pass();
    EXPECT_EQ(s.updates.load(), 0);
    EXPECT_EQ(s.stored_bound(), bound);
    EXPECT_TRUE(s.pair("ws/fresh.txt")); // applied before the failure
    EXPECT_EQ(s.pair("ws/gone.txt")->pair_state, "remotely_created");

    s.server().clear_faults();
    s.next_pass();
    EXPECT_EQ(s.updates.load(), 1);
    EXPECT_GT(s.stored_bound(), bound);
    EXPECT_EQ(s.pair("ws/gone.txt")->pair_state, "remotely_deleted");
    EXPECT_EQ(s.dao().get_states_from_remote(s.id_of(WS + "/fresh.txt")).size(), 1);
}

TEST(RemoteWatcherPasses, TooManyChangesRunsAFullScanAtTheNextPassInstead)
{
    qmfake::Options server;
    server.change_summary_limit = 3;
    testing::StoryOptions story;
    story.server = server;
    WatcherStory s(story);
    s.first_pass();
    for (int i = 0; i < 5; ++i)
        s.server().create_file(WS + QStringLiteral("/many-%1.txt").arg(i), "m");

    s.next_pass(); // too many changes: nothing applied, the full scan is queued
    EXPECT_FALSE(s.pair("ws/many-0.txt"));
    EXPECT_EQ(s.dao().get_config("remote_need_full_scan"), QString("/"));
    EXPECT_EQ(s.updates.load(), 1);

    s.next_pass(); // the full scan, without a signal
    EXPECT_EQ(s.scans.load(), 2);
    EXPECT_EQ(s.updates.load(), 1);
    EXPECT_TRUE(s.pair("ws/many-4.txt"));
    EXPECT_FALSE(s.dao().get_config("remote_need_full_scan"));
    EXPECT_TRUE(s.dao().get_paths_to_scan().isEmpty());

    s.next_pass(); // summaries again
    EXPECT_EQ(s.updates.load(), 2);
}

TEST(RemoteWatcherPasses, ChangesOfIgnoredNamesAreSkipped)
{
    WatcherStory s;
    s.first_pass();
    s.server().create_file(WS + "/draft.tmp", "t");
    s.server().create_file(WS + "/kept.txt", "k");
    s.next_pass();
    EXPECT_TRUE(s.pair("ws/kept.txt"));
    EXPECT_FALSE(s.pair("ws/draft.tmp"));
    EXPECT_TRUE(s.dao().get_states_from_remote(s.id_of(WS + "/draft.tmp")).isEmpty());
}

QString md5_of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A processor may settle a pair while the watcher handles the server's change
// of it (here the change is the processor's own upload): the watcher's write,
// decided from the row as it was before, must not turn it into a conflict.
TEST(RemoteWatcherPasses, APairAProcessorSettlesDuringThePassIsNotWrittenFromTheOlderRead)
{
    WatcherStory s;
    s.server().create_file(WS + "/a.txt", "alpha");
    s.first_pass();
    const QByteArray second = "alpha, second version";

    // Synchronised, then changed locally, as the processor and the local
    // watcher record them; the digest of a file still being written is
    // left for the processor to compute.
    DocPair pair = *s.pair("ws/a.txt");
    pair.local_digest = md5_of("alpha");
    ASSERT_TRUE(s.dao().synchronize_state(pair));
    pair = *s.pair("ws/a.txt");
    pair.local_state = QStringLiteral("modified");
    pair.local_digest = QString::fromLatin1(UNACCESSIBLE_HASH);
    s.dao().update_local_state(pair,
        FileInfo(s.fixture().local_folder(), QStringLiteral("ws/a.txt"), false,
            QDateTime::currentDateTimeUtc()),
        true, false);
    ASSERT_EQ(s.pair("ws/a.txt")->pair_state, "locally_modified");

    // The upload is on the server; the processor records it once the
    // watcher has read the pair for the change the upload made.
    s.server().update_file(WS + "/a.txt", second);
    std::atomic<int> reads { 0 };
    s.watcher().set_pair_write_hook([&](const DocPair& read) {
        if (read.id != pair.id || reads.fetch_add(1) > 0)
            return;
        std::thread processor([&] {
            constexpr qint64 PROCESSOR = 4242;
            try {
                auto claimed = s.dao().acquire_state(PROCESSOR, pair.id);
                claimed->local_digest = md5_of(second);
                const RemoteFileInfo info = s.engine().remote()->get_fs_info(claimed->remote_ref);
                dao::RemoteUpdate stored;
                stored.versioned = false;
                s.dao().update_remote_state(*claimed, info, stored);
                EXPECT_TRUE(s.dao().synchronize_state(*claimed));
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the processor failed: " << error.what();
            }
            s.dao().release_state(PROCESSOR);
        });
        processor.join();
    });
    s.next_pass();
    s.watcher().set_pair_write_hook({});

    ASSERT_GE(reads.load(), 1) << "the watcher did not handle the change";
    const auto after = s.pair("ws/a.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pair_state, "synchronized");
    EXPECT_EQ(after->local_state, "synchronized");
    EXPECT_EQ(after->remote_state, "synchronized");
    EXPECT_EQ(after->local_digest, md5_of(second));
    EXPECT_EQ(after->remote_digest, md5_of(second));
}

} // namespace
} // namespace qferrow
