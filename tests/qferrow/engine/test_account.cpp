// The engine's account operations: the server-page addresses, the conflict
// resolver and the sync-completed report.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::ManualClock;

// Checks account operations on an engine that EngineFixture binds to a fake server. The address
// test sets an announced and a forced interface kind and compares the resulting links. The
// conflict tests write pairs straight into the engine's database; marking one as conflicted sets
// off the resolver, whose verdict is read back from the pair's state. The sync-completed tests
// move one item by hand through the queue manager and call the start and completion checks
// themselves, so no processor is needed.
TEST(EngineAccount, ServerPageAddresses)
{
    EngineFixture f;
    Engine& engine = f.bind();
    const QString url = engine.server_url();
    const QString ref = QStringLiteral("defaultFileSystemItemFactory#default#1234-abcd");
    struct Case
    {
        // A case gives the announced kind, the forced kind if there is one, whether the edit page
        // is wanted, and the two expected addresses relative to the server URL.
        QString wui;
        std::optional<QString> force_ui;
        bool edit;
        QString metadata;
        QString task;
    };
    // The edit flag changes the address only under "jsf", and the unknown kind "other" gets the
    // same addresses as "web". Document addresses keep just the last "#" part of the reference,
    // 1234-abcd, while task addresses keep the reference whole.
    const std::vector<Case> cases = {
        { "web", std::nullopt, false, "ui#!/doc/1234-abcd", "ui#!/tasks/" + ref },
        { "jsf", std::nullopt, false, "qmdoc/default/1234-abcd/view_documents",
            "tasks/default/" + ref + "/view_documents" },
        { "jsf", std::nullopt, true, "qmdoc/default/1234-abcd/view_ferrow_metadata",
            "tasks/default/" + ref + "/view_ferrow_metadata" },
        { "web", QStringLiteral("jsf"), false, "qmdoc/default/1234-abcd/view_documents",
            "tasks/default/" + ref + "/view_documents" },
        { "jsf", QStringLiteral("web"), true, "ui#!/doc/1234-abcd", "ui#!/tasks/" + ref },
        { "other", std::nullopt, false, "ui#!/doc/1234-abcd", "ui#!/tasks/" + ref },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.wui + "/" + c.force_ui.value_or("-")).toStdString());
        engine.set_ui(c.wui, false);
        // One engine serves all the cases, so the forced kind of the previous case has to be
        // overwritten each time, even when this case forces none.
        engine.set_ui(c.force_ui.value_or(QString()), true);
        if (!c.force_ui)
            engine.set_ui(c.wui, true); // the kind in effect is the announced one
        EXPECT_EQ(engine.get_metadata_url(ref, c.edit), url + c.metadata);
        EXPECT_EQ(engine.get_task_url(ref, c.edit), url + c.task);
    }
    QSignalSpy changed(&engine, &Engine::uiChanged);
    // Setting the value just read back must be recognised as no change, otherwise listeners would
    // be told of a switch that did not happen.
    engine.set_ui(engine.wui(), false);
    EXPECT_EQ(changed.count(), 0) << "the current value changes nothing";
}

class ConflictTest : public ::testing::Test
{
protected:
    // Gives the folder "ws" the remote id that conflict() later uses as the parent of its
    // documents. The folder has to exist before an attribute can be set on it.
    void SetUp() override
    {
        engine = &f.bind();
        QDir(f.local_folder()).mkpath("ws");
        try {
            // An exception here is not the verdict: reading the id back on the next lines also
            // covers a volume that drops the attribute without an error.
            engine->local().set_remote_id("/ws", QStringLiteral("PARENT"));
        } catch (const std::exception&) { }
        if (engine->local().get_remote_id("/ws") != QLatin1String("PARENT"))
            GTEST_SKIP() << "no user extended attributes on this volume";
        engine->start(); // digests are computed only while it runs
    }

    // A conflicted pair whose local side holds `local` and whose server side
    // is `remote_name` with the digest of `remote`.
    qint64 conflict(const QString& name, const QByteArray& local, const QString& remote_name,
        const QByteArray& remote)
    {
        // The file must be complete on disk before the pair is marked as conflicted, because the
        // local digest is computed from it.
        QFile file(QDir(f.local_folder()).filePath("ws/" + name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(local);
        file.close();
        dao::EngineDAO& dao = engine->dao();
        // The pair starts from its local side only; the server side is added below by
        // update_remote_state().
        const qint64 id = dao.insert_local_state(
            FileInfo(f.local_folder(), "ws/" + name, false, QDateTime::currentDateTimeUtc()), "ws");
        DocPair pair = *dao.get_state_from_id(id);
        RemoteFileInfo info;
        info.name = remote_name;
        info.uid = "REMOTE-" + name;
        info.parent_uid = QStringLiteral("PARENT");
        info.path = "/PARENT/" + info.uid;
        // The server side exists only as this digest: no document is created on the fake server.
        // Equal bytes in `local` and `remote` therefore give equal digests, and different bytes a
        // real conflict.
        info.digest = QString::fromLatin1(
            QCryptographicHash::hash(remote, QCryptographicHash::Md5).toHex());
        info.digest_algorithm = QStringLiteral("md5");
        dao::RemoteUpdate update;
        update.remote_parent_path = QStringLiteral("/PARENT");
        // Keeps the update from queueing the pair, since the engine is running and the test wants
        // to decide itself what happens next.
        update.queue = false;
        dao.update_remote_state(pair, info, update);
        // DocPair is a snapshot of the row, so it is read again to carry the server side just
        // written into the conflict.
        pair = *dao.get_state_from_id(id);
        // By the time this returns the resolver has already run, which is why the tests can check
        // the state without waiting for events.
        dao.set_conflict_state(pair);
        return id;
    }

    // The id must belong to an existing pair, since the lookup result is dereferenced unchecked.
    QString state(qint64 id) const { return engine->dao().get_state_from_id(id)->pair_state; }

    EngineFixture f;
    // Points to the engine that `f` bound in SetUp(); it is not owned here.
    Engine* engine = nullptr;
};

TEST_F(ConflictTest, EqualSidesAreResolvedSilently)
{
    // The account database announces each new conflict to the resolver.
    QSignalSpy announced(engine, &Engine::newConflict);
    const qint64 same = conflict("a.txt", "same", "a.txt", "same");
    // The safe form of the server name replaces "|" by "-" on every system.
    const qint64 safe = conflict("b-c.txt", "same", "b|c.txt", "same");
    // Same name but "mine" against "theirs": the digests differ, so this pair has to stay in
    // conflict.
    const qint64 differs = conflict("d.txt", "mine", "d.txt", "theirs");
    EXPECT_EQ(state(same), QStringLiteral("synchronized"));
    EXPECT_EQ(state(safe), QStringLiteral("synchronized"));
    EXPECT_EQ(state(differs), QStringLiteral("conflicted"));
    ASSERT_EQ(announced.count(), 1) << "only the real conflict reaches the user";
    // The signal's first argument is the pair id, which ties the single announcement to the third
    // pair and not to one of the resolved ones.
    EXPECT_EQ(announced.at(0).at(0).toLongLong(), differs);
    engine->conflict_resolver(differs, false); // at start: checked, not announced again
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(state(differs), QStringLiteral("conflicted"));
    engine->conflict_resolver(999999); // no such pair: nothing
}

// A file that came down before its pair recorded it has no local digest: once
// both sides are found equal, the pair keeps the digest it is synchronised
// with instead of none.
TEST_F(ConflictTest, EqualSidesKeepTheirDigest)
{
    QFile file(QDir(f.local_folder()).filePath("ws/e.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("same");
    file.close();
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash("same", QCryptographicHash::Md5).toHex());
    RemoteFileInfo info;
    info.name = QStringLiteral("e.txt");
    info.uid = QStringLiteral("REMOTE-e.txt");
    info.parent_uid = QStringLiteral("PARENT");
    info.path = "/PARENT/" + info.uid;
    info.digest = digest;
    info.digest_algorithm = QStringLiteral("md5");
    dao::EngineDAO& dao = engine->dao();
    // Inserted from the server side alone, so the row knows the remote digest but has no local
    // one, although the file is already on disk.
    const qint64 id = dao.insert_remote_state(info, "/PARENT", "ws/e.txt", "ws");
    DocPair pair = *dao.get_state_from_id(id);
    // The precondition of the test: with a digest already present, the last check would prove
    // nothing about the resolver filling it in.
    ASSERT_FALSE(pair.local_digest.has_value());
    dao.set_conflict_state(pair);
    pair = *dao.get_state_from_id(id);
    EXPECT_EQ(pair.pair_state, QStringLiteral("synchronized"));
    EXPECT_EQ(pair.local_digest, std::optional<QString>(digest));
}

TEST(EngineAccount, NoSyncCompletedWhileErrorsAreQueued)
{
    // Declared before the fixture so that it is destroyed after the engine that keeps its address.
    ManualClock clock;
    EngineFixture f;
    EngineOptions options;
    options.clock = &clock;
    Engine& engine = f.bind(std::move(options));
    QueueManager& queue = engine.queue_manager();
    QSignalSpy completed(&engine, &Engine::syncCompleted);
    QSignalSpy started(&engine, &Engine::syncStarted);

    QDir().mkpath(f.local_folder());
    // The third argument makes this a folder in spite of its name, so the item is later taken from
    // the LocalFolder queue.
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(f.local_folder(), "a.txt", true, QDateTime::currentDateTimeUtc()), QString());
    queue.push(*engine.dao().get_state_from_id(id));
    ASSERT_EQ(queue.get_overall_size(), 1);
    // With one item queued, this puts the engine into its syncing state, which the completion
    // checks below either keep or end.
    engine.check_sync_start();
    ASSERT_TRUE(engine.is_syncing());
    ASSERT_EQ(started.count(), 1);
    engine.check_sync_completed();
    EXPECT_EQ(completed.count(), 0) << "items are queued";

    // A processor took it and failed: it waits in the error queue.
    ASSERT_TRUE(queue.get_item(QueueManager::LocalFolder));
    // Taking the item emptied the queue, so from here on only the error queue can hold the
    // completion back.
    DocPair failed = *engine.dao().get_state_from_id(id);
    failed.error_count = 1;
    queue.push_error(failed);
    engine.check_sync_completed();
    EXPECT_EQ(completed.count(), 0);
    EXPECT_TRUE(engine.is_syncing());

    // Its retry comes and succeeds: the pass completes.
    clock.advance(61);
    // After 61 s on the manual clock the error is due, and this moves it from the error queue back
    // into the LocalFolder queue.
    queue.check_errors();
    // Taking the item again without reporting an error stands for the successful retry: nothing is
    // queued and nothing waits as an error.
    ASSERT_TRUE(queue.get_item(QueueManager::LocalFolder));
    engine.check_sync_completed();
    EXPECT_EQ(completed.count(), 1);
    EXPECT_FALSE(engine.is_syncing());
    // Completion also stores the date of the last sync in the engine's configuration.
    EXPECT_TRUE(engine.dao().get_config("last_sync_date"));
}

// The check runs in a slot: a failing database is logged and leaves the
// account syncing, never reaching the event loop.
TEST(EngineAccount, SyncCompletedCheckSurvivesADatabaseError)
{
    EngineFixture f;
    Engine& engine = f.bind();
    QSignalSpy completed(&engine, &Engine::syncCompleted);
    QDir().mkpath(f.local_folder());
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(f.local_folder(), "a.txt", true, QDateTime::currentDateTimeUtc()), QString());
    engine.queue_manager().push(*engine.dao().get_state_from_id(id));
    engine.check_sync_start();
    // The queue is emptied first, so the database error is the one thing left that can prevent
    // completion below.
    ASSERT_TRUE(engine.queue_manager().get_item(QueueManager::LocalFolder));
    ASSERT_TRUE(engine.is_syncing());
    {
        // The hook answers with SQLITE_FULL for whatever statement it is asked about, and it is
        // lifted at the end of this block.
        dao::ScopedFaultHook full([](const QString&, const QString&) { return SQLITE_FULL; });
        EXPECT_NO_THROW(engine.check_sync_completed());
    }
    EXPECT_EQ(completed.count(), 0);
    EXPECT_TRUE(engine.is_syncing()) << "checked again later";
    // Nothing but the hook has changed since the failed check, so the failure left the engine able
    // to complete on the next one.
    engine.check_sync_completed();
    EXPECT_EQ(completed.count(), 1);
}

} // namespace
} // namespace qferrow
