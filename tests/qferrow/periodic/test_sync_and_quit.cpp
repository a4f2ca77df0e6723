// The sync-and-quit worker: it asks the application to quit only once every
// account has started, finished its first pass and has nothing left to do.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "qferrow/dao/engine.h"
#include "qferrow/feature.h"
#include "qferrow/poll_workers.h"
#include "qferrow/value.h"
#include "support/manager_test_access.h"

namespace qferrow {
namespace {

using testing::Accounts;

class SyncAndQuitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options().set(QStringLiteral("sync_and_quit"), true, Setter::Cli);
        ManagerTestAccess::set_started(a.manager(), true);
    }

    // An account without watchers, started and past its first pass, after
    // the worker's first check.
    Engine& start_after_first_pass()
    {
        options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        EngineOptions engine_options;
        engine_options.watchers = false;
        Engine& engine = a.bind(a.server(0), QStringLiteral("aaaa"), std::move(engine_options));
        worker->set_application(&application);
        engine.start();
        engine.set_local_scan_done();
        engine.set_remote_pass_done();
        worker->poll(); // the first check
        return engine;
    }

    // A file written in the account's folder, queued as the local watcher
    // would; its pair's row.
    static qint64 new_local_file(Engine& engine, const QString& name)
    {
        QFile file(QDir(engine.local_folder()).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
        file.close();
        return engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), name, false, QDateTime::currentDateTimeUtc()),
            QString());
    }

    // One poll after the first one, which checks nothing; whether it asked to quit.
    bool poll_quits()
    {
        const int before = quit->count();
        worker->poll();
        return quit->count() > before;
    }

    Accounts a;
    QEventLoop application; // stands for the GUI or console application
    std::unique_ptr<SyncAndQuitWorker> worker = std::make_unique<SyncAndQuitWorker>(a.manager());
    std::unique_ptr<QSignalSpy> quit
        = std::make_unique<QSignalSpy>(worker.get(), &SyncAndQuitWorker::quitRequested);
};

TEST_F(SyncAndQuitTest, QuitsOnlyAfterEveryAccountsFirstPass)
{
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    // The test plays both watchers' parts.
    EngineOptions first_options, second_options;
    first_options.watchers = second_options.watchers = false;
    Engine& first = a.bind(a.server(0), QStringLiteral("aaaa"), std::move(first_options));
    Engine& second = a.bind(a.server(1), QStringLiteral("bbbb"), std::move(second_options));
    worker->set_application(&application);

    EXPECT_FALSE(poll_quits()) << "the first poll after the start checks nothing";
    EXPECT_FALSE(poll_quits()) << "no account has started";
    first.start();
    second.start();
    EXPECT_FALSE(poll_quits()) << "started, but no watcher has made its first pass";
    first.set_local_scan_done();
    first.set_remote_pass_done();
    second.set_local_scan_done();
    EXPECT_FALSE(poll_quits()) << "the second account's server pass is missing";
    second.set_remote_pass_done();

    ManagerTestAccess::set_started(a.manager(), false);
    EXPECT_FALSE(poll_quits()) << "the manager has not started";
    ManagerTestAccess::set_started(a.manager(), true);
    options().set(QStringLiteral("sync_and_quit"), false, Setter::Manual);
    EXPECT_FALSE(poll_quits()) << "the option is off";
    options().set(QStringLiteral("sync_and_quit"), true, Setter::Manual);
    worker->set_updating_probe([] { return true; });
    EXPECT_FALSE(poll_quits()) << "an update is being installed";
    worker->set_updating_probe({});
    worker->set_application(nullptr);
    EXPECT_FALSE(poll_quits()) << "no application to quit";
    worker->set_application(&application);

    EXPECT_TRUE(poll_quits());
    EXPECT_FALSE(poll_quits()) << "asked once, while the application stops";
    EXPECT_EQ(quit->count(), 1);

    // A restart of an account starts its first pass anew.
    first.stop();
    first.start();
    EXPECT_FALSE(first.is_first_pass_done());
    EXPECT_FALSE(poll_quits());
}

TEST_F(SyncAndQuitTest, QueuedWorkKeepsItRunningUntilTheAccountFindsItDone)
{
    // The test plays both watchers' parts.
    Engine& engine = start_after_first_pass();
    new_local_file(engine, QStringLiteral("new.txt"));
    QCoreApplication::processEvents(); // the engine hears of the queued item
    ASSERT_TRUE(engine.is_syncing());
    EXPECT_FALSE(poll_quits()) << "a file waits in the queue";

    // Taken by a processor and done: nothing queued, the flag still up.
    ASSERT_TRUE(engine.queue_manager().get_item(QueueManager::LocalFile).has_value());
    ASSERT_EQ(engine.queue_manager().get_overall_size(), 0);
    EXPECT_FALSE(poll_quits()) << "the account still reports syncing";
    QSignalSpy completed(&engine, &Engine::syncCompleted);
    QCoreApplication::processEvents(); // the account checks, as the worker asked
    EXPECT_EQ(completed.count(), 1);
    EXPECT_FALSE(engine.is_syncing());
    EXPECT_TRUE(poll_quits());
}

// A processor that finds its pair held by another sends it back for a few
// seconds ("Pair in use"); the account may have reported its work done just
// before. The pair is work left until its retry has been taken.
TEST_F(SyncAndQuitTest, APairSentBackForARetryKeepsItRunningUntilTheRetryIsTaken)
{
    // The test plays both watchers' parts and the processor's.
    Engine& engine = start_after_first_pass();
    const qint64 row = new_local_file(engine, QStringLiteral("held.txt"));
    QueueManager& queue = engine.queue_manager();
    ASSERT_TRUE(queue.get_item(QueueManager::LocalFile).has_value());
    engine.check_sync_completed();
    ASSERT_FALSE(engine.is_syncing()) << "nothing queued nor running: the account is done";
    const auto pair = engine.dao().get_state_from_id(row);
    ASSERT_TRUE(pair);
    queue.push_error(*pair, nullptr, 1);
    EXPECT_FALSE(engine.is_idle());
    EXPECT_FALSE(poll_quits()) << "the pair waits for its retry";

    QDeadlineTimer deadline(10000);
    while (queue.get_overall_size() == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(queue.get_overall_size(), 1) << "the retry pushed the pair back";
    EXPECT_EQ(queue.waiting_retries(), 0);
    EXPECT_FALSE(poll_quits()) << "the pair is queued again";
    ASSERT_TRUE(queue.get_item(QueueManager::LocalFile).has_value());
    engine.check_sync_completed();
    EXPECT_TRUE(poll_quits());
}

// Both watchers and the processors run: files written just before it decides
// are still file-system events in the local watcher, which must count.
TEST_F(SyncAndQuitTest, FilesWrittenJustBeforeItDecidesAreOnTheServerWhenItQuits)
{
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    options().assign(QStringLiteral("sync_root_max_level"), Value(qint64(0)));
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    qmfake::FakeServer& server = a.server(0);
    server.create_folder(ws);
    server.register_root(ws, QString::fromLatin1(Accounts::USER));
    Engine& engine = a.bind(server, QStringLiteral("aaaa"));
    worker->set_application(&application);
    engine.start();
    worker->poll(); // the first check

    const auto quits_within = [this](int timeout_ms) {
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (poll_quits())
                return true;
            QThread::msleep(20);
        }
        return false;
    };
    ASSERT_TRUE(quits_within(60000)) << "the first pass ends with nothing to do";
    const QString folder = QDir(engine.local_folder()).filePath(QStringLiteral("ws"));
    ASSERT_TRUE(QFileInfo(folder).isDir());

    for (int i = 0; i < 10; ++i) {
        QFile file(QDir(folder).filePath(QStringLiteral("late-%1.txt").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("late");
    }
    ASSERT_TRUE(quits_within(60000));
    for (int i = 0; i < 10; ++i) {
        const QString path = ws + QStringLiteral("/late-%1.txt").arg(i);
        EXPECT_TRUE(server.uid_of(path).has_value()) << path.toStdString();
    }
}

TEST_F(SyncAndQuitTest, TheApplicationQuitsThroughItsEventLoop)
{
    // Without synchronisation an account has no pass to wait for.
    ASSERT_FALSE(feature().synchronization());
    Engine& engine = a.bind(a.server(0), QStringLiteral("aaaa"));
    engine.start();
    worker->set_application(&application);
    worker->start();
    QDeadlineTimer deadline(10000);
    while (worker->get_last_poll() < 0 && !deadline.hasExpired())
        QThread::msleep(10);
    ASSERT_GE(worker->get_last_poll(), 0) << "the first check ran";
    worker->force_poll();
    QTimer::singleShot(20000, &application, [this] { application.exit(1); });
    EXPECT_EQ(application.exec(), 0) << "asked to quit";
    worker->stop();
    EXPECT_EQ(quit->count(), 1);
}

} // namespace
} // namespace qferrow
