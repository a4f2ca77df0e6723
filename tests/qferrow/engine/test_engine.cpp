// The engine's lifecycle against the fake server: signals, suspension,
// transfers suspended at stop and after a crash, a moved root folder.
#include <atomic>
#include <chrono>
#include <thread>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/soft_locks.h"
#include "qferrow/options.h"
#include "qferrow/state.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"

namespace qferrow {
namespace {

using testing::EngineFixture;

// Runs an engine through binding, start, suspension, stop and reload against the fake server,
// watching its signals, threads and database rows. Transfers are represented by rows alone: this
// helper builds an ONGOING download without a uid, save_download() assigns one, and the tests look
// the row up by it afterwards. Some state is shared by the whole process, namely the soft locks,
// the crash flag and the options, so tests that set the first two clear them again.
Download ongoing_download(const Engine& engine, const QString& path)
{
    Download download(std::nullopt, path, TransferStatus::ONGOING, engine.uid());
    download.doc_pair = 1;
    return download;
}

TEST(Engine, StartsOnceAndStops)
{
    EngineFixture f;
    Engine& engine = f.bind();
    QSignalSpy started(&engine, &Engine::started);
    QSignalSpy sync_started(&engine, &Engine::syncStarted);
    EXPECT_TRUE(engine.is_stopped());
    engine.start();
    engine.start(); // already started: nothing again
    EXPECT_TRUE(engine.is_started());
    EXPECT_EQ(started.count(), 1);
    ASSERT_EQ(sync_started.count(), 1);
    EXPECT_EQ(sync_started.at(0).at(0).toInt(), 0);
    engine.stop();
    EXPECT_TRUE(engine.is_stopped());
}

// A disk that fails while the engine stops must not leave its workers running.
TEST(Engine, StopsItsWorkersWhenTheDatabaseFails)
{
    EngineFixture f;
    options().set(QStringLiteral("feature_synchronization"), true);
    options().set(QStringLiteral("sync_root_max_level"), 0);
    Engine& engine = f.bind();
    engine.start();
    // Lets the engine get through its first pass, so that its workers are really up when the
    // failure comes.
    ASSERT_TRUE(f.sync_until_idle());
    ASSERT_FALSE(engine.threads().isEmpty());
    {
        // The hook fails the statements issued during the stop, when the engine also has ongoing
        // transfers to suspend.
        dao::ScopedFaultHook failing([](const QString&, const QString&) { return SQLITE_IOERR; });
        EXPECT_NO_THROW(engine.stop());
    }
    EXPECT_TRUE(engine.is_stopped());
    // Stopped threads stay in the engine's list, which allows each of them to be checked after the
    // stop.
    for (const WorkerThread* thread : engine.threads())
        EXPECT_FALSE(thread->isRunning()) << thread->worker()->to_string().toStdString();
}

// Every synchronised pair reaches the server as "sync.action" and "sync.time".
TEST(Engine, SyncMetricsReachTheServer)
{
    EngineFixture f;
    options().set(QStringLiteral("feature_synchronization"), true);
    options().set(QStringLiteral("sync_root_max_level"), 0);
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    f.remote_server().create_folder(ws);
    f.remote_server().register_root(ws, QString::fromLatin1(EngineFixture::USER));
    f.remote_server().create_file(ws + QStringLiteral("/a.txt"), "a");
    Engine& engine = f.bind();
    engine.start();
    const QString file = QDir(f.local_folder()).filePath(QStringLiteral("ws/a.txt"));
    QDeadlineTimer deadline(60000);
    // Idleness alone is not enough, since the engine may be idle before it has discovered the
    // file. While the file is missing, the idle wait is skipped and events are processed instead,
    // so that queued signals get delivered.
    while (!deadline.hasExpired() && !(QFile::exists(file) && f.sync_until_idle(2000)))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(QFile::exists(file));
    // The engine's stop sends what waits.
    engine.stop();

    QStringList actions;
    for (const auto& request : f.remote_server().requests()) {
        const QString header = request.header(QStringLiteral("QM-metric-ferrow-request"));
        // A request without this header parses to an empty object and is passed over.
        const QJsonObject metrics = QJsonDocument::fromJson(header.toUtf8()).object();
        if (metrics.contains(QStringLiteral("sync.action"))) {
            EXPECT_TRUE(request.path.endsWith(QStringLiteral("/site/api/v1/me")));
            // The default of -1 makes a missing or non-numeric time fail the comparison, while a
            // pair synchronised in 0 time units passes.
            EXPECT_GE(metrics.value(QStringLiteral("sync.time")).toDouble(-1), 0);
            actions << metrics.value(QStringLiteral("sync.action")).toString();
        }
    }
    EXPECT_TRUE(actions.contains(QStringLiteral("remotely_created"))) << actions.join(',').toStdString();
}

// A worker busy in a long call that never reaches its interaction step.
class DeafWorker : public Worker
{
public:
    DeafWorker()
        : Worker(QStringLiteral("Deaf"))
    { }
    // Stops the thread while this class is still whole: execute() writes to ended_on_its_own,
    // which is gone by the time the base destructor runs.
    ~DeafWorker() override { stop(); }
    // Written on the worker's thread and read from the test's thread, hence atomic.
    std::atomic<bool> ended_on_its_own { false };

protected:
    void execute() override
    {
        // A plain sleep cannot be interrupted. 6.5 s outlasts the engine's first wait but ends
        // within the further 5 s it then grants, so the message is logged exactly once.
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        ended_on_its_own = true;
    }
};

// The stop waits for a worker that does not answer, says so, and never ends
// its thread by force: the worker finishes what it was doing.
TEST(Engine, StopWaitsForAWorkerThatDoesNotAnswerAndTerminatesNothing)
{
    DeafWorker deaf; // outlives the engine, which keeps its thread in its list
    EngineFixture f;
    Engine& engine = f.bind();
    engine.create_thread(&deaf, QStringLiteral("Deaf"));
    engine.start();
    ASSERT_TRUE(deaf.thread()->isRunning());
    testing::LogCapture logs;
    engine.stop();
    // Set only after the sleep, so it proves that execute() ran to its end instead of being cut
    // off.
    EXPECT_TRUE(deaf.ended_on_its_own);
    EXPECT_FALSE(deaf.thread()->isRunning());
    EXPECT_EQ(logs.count(spdlog::level::err, "is not responding - waiting 5000 ms more"), 1);
    EXPECT_FALSE(logs.contains("terminate"));
}

TEST(Engine, SuspendTwiceEmitsOnceAndResumeOfAStoppedEngineStartsIt)
{
    EngineFixture f;
    Engine& engine = f.bind();
    QSignalSpy suspended(&engine, &Engine::syncSuspended);
    QSignalSpy resumed(&engine, &Engine::syncResumed);
    QSignalSpy started(&engine, &Engine::started);
    // The engine was never started, yet suspending it still emits the signal and pauses its
    // queues.
    engine.suspend();
    engine.suspend();
    EXPECT_EQ(suspended.count(), 1);
    EXPECT_TRUE(engine.queue_manager().is_paused());
    // On a stopped engine resume() amounts to a start, so `started` fires and `syncResumed` does
    // not.
    engine.resume();
    EXPECT_TRUE(engine.is_started());
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(resumed.count(), 0);
    // Now the engine is running, so the same pair of calls takes the other path and emits
    // `syncResumed`.
    engine.suspend();
    engine.resume();
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_FALSE(engine.queue_manager().is_paused());
}

TEST(Engine, StopSuspendsOngoingTransfersAndStartResumesCrashLeftOnes)
{
    EngineFixture f;
    Engine& engine = f.bind();
    engine.start();
    Download running = ongoing_download(engine, "/tmp/a.txt");
    // The row is enough for the stop to act on; no transfer runs and the path need not exist.
    engine.dao().save_download(running);
    engine.stop();
    EXPECT_EQ(
        engine.dao().get_download(dao::EngineDAO::TransferLookup::of_uid(*running.uid))->status,
        TransferStatus::SUSPENDED);

    // A crash leaves a row ONGOING while no engine runs; recorded as a crash,
    // the row waits SUSPENDED at start and is resumed at once.
    Download left = ongoing_download(engine, "/tmp/b.txt");
    left.doc_pair = 2;
    // Saved while the engine is stopped, so the stop above had no chance to suspend it, just as
    // after a crash.
    engine.dao().save_download(left);
    // Must be set before start(), which consults it when dealing with rows left ONGOING. It
    // belongs to the whole process, so it is reset before the checks.
    state().set_has_crashed(true);
    Engine& loaded = f.reload();
    loaded.start();
    state().reset();
    EXPECT_EQ(loaded.dao().get_download(dao::EngineDAO::TransferLookup::of_uid(*left.uid))->status,
        TransferStatus::ONGOING);
}

TEST(Engine, TransferCallbackInterruptsWhilePausedOrStopped)
{
    EngineFixture f;
    Engine& engine = f.bind();
    // A bound engine that was never started counts as stopped, so a transfer callback is
    // interrupted here too.
    EXPECT_THROW(engine.suspend_client(), ThreadInterrupt);
    engine.start();
    EXPECT_NO_THROW(engine.suspend_client());
    engine.suspend();
    EXPECT_THROW(engine.suspend_client(), ThreadInterrupt);
}

TEST(Engine, FolderLocksArePerProcessor)
{
    EngineFixture f;
    Engine& engine = f.bind();
    engine.set_local_folder_lock("/a");
    // Locks belong to the calling thread: the second one takes and releases "/b" without touching
    // "/a". The join guarantees that its release is done before the list is read.
    std::thread other([&] {
        engine.set_local_folder_lock("/b");
        engine.release_folder_lock();
    });
    other.join();
    EXPECT_EQ(engine.folder_locks(), QStringList { "/a" });
    engine.release_folder_lock();
    EXPECT_TRUE(engine.folder_locks().isEmpty());
}

TEST(Engine, StartAndStopClearOnlyTheirOwnSoftLocks)
{
    EngineFixture f;
    Engine& engine = f.bind();
    SoftLocks::instance().lock("another-engine", "/x");
    SoftLocks::instance().lock(engine.uid(), "/y");
    engine.start();
    EXPECT_EQ(SoftLocks::instance().size(engine.uid()), 0);
    // Locked as "/x" but asked for as "/X": soft locks ignore case.
    EXPECT_TRUE(SoftLocks::instance().is_locked("another-engine", "/X"));
    engine.stop();
    EXPECT_TRUE(SoftLocks::instance().is_locked("another-engine", "/x"));
    // The registry outlives the test, and the engine never clears a lock held under another uid.
    SoftLocks::instance().clear("another-engine");
}

TEST(Engine, SetLocalFolderMovesTheClientsAndTheStaging)
{
    EngineFixture f;
    Engine& engine = f.bind();
    // The fixture's binding does not register the engine with the manager. Without this row,
    // set_local_folder() would have no stored folder to update.
    f.manager().dao().add_engine("QMFERROW", f.local_folder(), engine.uid(), engine.name());
    const QString moved = f.home().file("Moved root");
    QDir().mkpath(moved);
    engine.set_local_folder(moved);
    EXPECT_EQ(engine.local_folder(), moved);
    EXPECT_EQ(engine.local().base_folder(), moved);
    EXPECT_EQ(engine.local().download_dir(), engine.download_dir());
    EXPECT_TRUE(QFileInfo(engine.download_dir()).isDir());
    EXPECT_TRUE(engine.download_dir().endsWith(".tmp/" + engine.uid()));
    const auto engines = f.manager().dao().get_engines();
    // Still one row, so the move changed the existing registration instead of adding a second.
    ASSERT_EQ(engines.size(), 1);
    EXPECT_EQ(engines.at(0).local_folder, moved);
    engine.start();
    EXPECT_TRUE(engine.is_started());
}

TEST(Engine, TextFormNeverShowsTheToken)
{
    EngineFixture f;
    Engine& engine = f.bind();
    const QString text = engine.to_string();
    EXPECT_TRUE(text.startsWith("<Engine name=fake, server_url=" + f.remote_server().url()));
    EXPECT_TRUE(text.contains("has_token=True"));
    // Ensures that there is a token to look for before the text is searched for it.
    ASSERT_TRUE(engine.token());
    EXPECT_FALSE(text.contains(std::get<QString>(*engine.token())));
}

} // namespace
} // namespace qferrow
