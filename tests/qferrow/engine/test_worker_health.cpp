// Workers that a failing disk or database ends: the account shows the failure,
// the worker starts again after a wait that doubles up to ten minutes, and the
// account synchronises again once the disk has room or the database answers,
// without a restart. Real engine, fake server, real files.
#include <atomic>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::LogCapture;
using testing::ManualClock;

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Runs the event loop until `done`; false on time-out.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 60000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
        QThread::msleep(20);
    }
    return done();
}

// Runs the event loop for a while (the engine's restart tick is one second).
void spin_for(int ms)
{
    spin_until([] { return false; }, ms);
}

class WorkerHealthTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options().set(QStringLiteral("feature_synchronization"), true);
        options().set(QStringLiteral("sync_root_max_level"), 0);
        f.remote_server().create_folder(WS);
        f.remote_server().register_root(WS, QString::fromLatin1(EngineFixture::USER));
    }

    Engine& bind()
    {
        EngineOptions engine_options;
        engine_options.clock = &clock;
        Engine& engine = f.bind(std::move(engine_options));
        failed = std::make_unique<QSignalSpy>(&engine, &Engine::workerFailed);
        recovered = std::make_unique<QSignalSpy>(&engine, &Engine::workerRecovered);
        return engine;
    }

    // An account on `folder` rather than on the fixture's own.
    Engine& bind_on(const QString& folder)
    {
        EngineOptions engine_options;
        engine_options.clock = &clock;
        const EngineDef definition { folder, QStringLiteral("QMFERROW"),
            QStringLiteral("fedcba9876543210fedcba9876543210"), QStringLiteral("disk") };
        const Binder binder(QString::fromLatin1(EngineFixture::USER),
            QString::fromLatin1(EngineFixture::USER), std::nullopt, f.remote_server().url());
        Engine& engine = f.manager().add_engine(
            std::make_unique<Engine>(f.manager(), definition, binder, std::move(engine_options)));
        failed = std::make_unique<QSignalSpy>(&engine, &Engine::workerFailed);
        recovered = std::make_unique<QSignalSpy>(&engine, &Engine::workerRecovered);
        return engine;
    }

    QString local(const QString& rel) const { return QDir(f.local_folder()).filePath(rel); }

    EngineFixture f;
    ManualClock clock;
    std::unique_ptr<QSignalSpy> failed;
    std::unique_ptr<QSignalSpy> recovered;
};

TEST_F(WorkerHealthTest, ALocalWatcherThatTheDatabaseEndsStartsAgainAfterABackOff)
{
    f.remote_server().create_file(WS + QStringLiteral("/a.txt"), "on the server");
    Engine& engine = bind();
    // Every statement of the local watcher fails while the database is "full".
    std::atomic<bool> full { true };
    const QThread* watcher_thread = engine.local_watcher()->thread();
    dao::ScopedFaultHook hook([&](const QString&, const QString&) {
        return full.load() && QThread::currentThread() == watcher_thread ? SQLITE_FULL
                                                                          : SQLITE_OK;
    });
    LogCapture logs;
    engine.start();

    // 30 s, doubling at each new failure, never more than 10 min.
    const double waits[] = { 30, 60, 120, 240, 480, 600, 600 };
    for (int round = 0; round < 7; ++round) {
        ASSERT_TRUE(spin_until([&] { return failed->count() == round + 1; })) << round;
        EXPECT_EQ(failed->last().at(0).toString(), "LocalWatcher");
        EXPECT_TRUE(engine.has_failed_worker());
        EXPECT_EQ(engine.get_metrics().value("failed_workers").toStringList(),
            QStringList { "LocalWatcher" });
        ASSERT_TRUE(spin_until([&] { return engine.worker_retry_delay("LocalWatcher") > 0; }));
        EXPECT_EQ(engine.worker_retry_delay("LocalWatcher"), waits[round]) << round;
        // Not before its wait is over.
        clock.advance(waits[round] - 1);
        spin_for(1500);
        ASSERT_EQ(failed->count(), round + 1) << round;
        EXPECT_FALSE(engine.is_idle() && engine.is_first_pass_done());
        clock.advance(1);
    }
    EXPECT_GE(logs.count(spdlog::level::err, "LocalWatcher of engine"), 7);
    EXPECT_FALSE(QFile::exists(local("ws/a.txt"))) << "nothing synchronised meanwhile";

    // The database answers again: the account synchronises, no restart.
    ASSERT_TRUE(spin_until([&] { return failed->count() == 8; }));
    full = false;
    clock.advance(600);
    ASSERT_TRUE(spin_until([&] { return QFile::exists(local("ws/a.txt")) && recovered->count() == 1; }));
    EXPECT_EQ(recovered->last().at(0).toString(), "LocalWatcher");
    EXPECT_FALSE(engine.has_failed_worker());
    EXPECT_EQ(failed->count(), 8);
    QFile file(local("ws/a.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "on the server");
}

// A tmpfs of `size` mounted on `path` for the test's time; `ready` is false
// (with `why`) where the machine cannot give one.
struct SmallDisk
{
    SmallDisk(const QString& path, const char* size)
        : path(QFile::encodeName(path))
    {
        QDir().mkpath(path);
        if (::mount("tmpfs", this->path.constData(), "tmpfs", 0, size) != 0) {
            why = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
            return;
        }
        mounted = true;
        const QByteArray probe = this->path + "/probe";
        QFile(QString::fromLocal8Bit(probe)).open(QIODevice::WriteOnly);
        const bool xattrs = ::setxattr(probe.constData(), "user.probe", "1", 1, 0) == 0;
        QFile::remove(QString::fromLocal8Bit(probe));
        if (!xattrs)
            why = "this kernel's tmpfs has no user extended attributes";
        ready = xattrs;
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(path.constData(), MNT_DETACH);
    }
    bool resize(const char* size)
    {
        return ::mount("tmpfs", path.constData(), "tmpfs", MS_REMOUNT, size) == 0;
    }

    QByteArray path;
    bool mounted = false;
    bool ready = false;
    std::string why;
};

// A local folder on a small tmpfs, filled, then emptied.
TEST_F(WorkerHealthTest, AFullDiskSuspendsTheAccountUntilItHasRoomAgain)
{
    // The folder lies below the mount point (a mount point itself is refused).
    const QString disk = f.home().file(QStringLiteral("disk"));
    SmallDisk small(disk, "size=2m");
    if (!small.ready)
        GTEST_SKIP() << small.why;

    const QString folder = QDir(disk).filePath(QStringLiteral("Quarmo Ferrow"));
    const auto local = [&](const QString& rel) { return QDir(folder).filePath(rel); };
    const QByteArray big(512 * 1024, 'b');
    f.remote_server().create_file(WS + QStringLiteral("/big.bin"), big);
    Engine& engine = bind_on(folder);
    // The disk is full but for a little room for folders.
    const QString filler = QDir(disk).filePath(QStringLiteral("filler"));
    {
        QFile file(filler);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'f');
        while (file.write(block) == block.size() && file.flush()) { }
    }
    engine.start();

    ASSERT_TRUE(spin_until([&] { return failed->count() == 1; }));
    EXPECT_EQ(failed->last().at(0).toString(), "Processors");
    EXPECT_EQ(failed->last().at(1).toString(), "No space left on device");
    EXPECT_TRUE(engine.is_paused());
    EXPECT_EQ(engine.worker_retry_delay("Processors"), 30);

    ASSERT_TRUE(QFile::remove(filler));
    clock.advance(30);
    // Resumed; the pair's own retry comes on the same clock.
    ASSERT_TRUE(spin_until([&] {
        if (engine.queue_manager().get_errors_count() > 0) {
            clock.advance(QueueManager::ERROR_INTERVAL * 10);
            engine.queue_manager().check_errors();
        }
        return recovered->count() == 1;
    }));
    EXPECT_FALSE(engine.is_paused());
    EXPECT_FALSE(engine.has_failed_worker());
    QFile file(local("ws/big.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), big);
    engine.stop();
}

// Downloads larger than the whole disk: every processor in flight meets the
// full disk, yet each round doubles the wait once; once the disk is enlarged,
// everything arrives at the next start, without waiting for the pairs' own
// retry times.
TEST_F(WorkerHealthTest, DownloadsLargerThanTheDiskBackOffOncePerRoundAndResumeWhenItGrows)
{
    const QString disk = f.home().file(QStringLiteral("disk"));
    SmallDisk small(disk, "size=1m");
    if (!small.ready)
        GTEST_SKIP() << small.why;
    const QString folder = QDir(disk).filePath(QStringLiteral("Quarmo Ferrow"));
    const QStringList names { "one.bin", "two.bin", "three.bin", "four.bin" };
    QMap<QString, QByteArray> contents;
    for (const QString& name : names) {
        contents[name] = QByteArray(1536 * 1024, name.at(0).toLatin1());
        f.remote_server().create_file(WS + QLatin1Char('/') + name, contents[name]);
    }
    Engine& engine = bind_on(folder);
    engine.start();

    // Each round: one failure, the engine suspended, and a wait of its own.
    const double waits[] = { 30, 60, 120 };
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(spin_until([&] { return failed->count() == round + 1; })) << round;
        EXPECT_TRUE(engine.is_paused());
        // The other processors of the round have met the full disk meanwhile.
        spin_for(1500);
        EXPECT_EQ(failed->count(), round + 1) << round;
        EXPECT_EQ(engine.worker_retry_delay("Processors"), waits[round]) << round;
        EXPECT_EQ(recovered->count(), 0) << round;
        if (round < 2)
            clock.advance(waits[round]);
    }

    // Room again: within the wait in force, every file is there; the pairs'
    // own retry times (minutes by now) are not waited for.
    ASSERT_TRUE(small.resize("size=64m")) << std::strerror(errno);
    clock.advance(waits[2]);
    const auto all_there = [&] {
        for (const QString& name : names) {
            QFile file(QDir(folder).filePath(QStringLiteral("ws/") + name));
            if (!file.open(QIODevice::ReadOnly) || file.readAll() != contents[name])
                return false;
        }
        return true;
    };
    ASSERT_TRUE(spin_until([&] { return all_there() && recovered->count() == 1; }));
    EXPECT_FALSE(engine.is_paused());
    EXPECT_FALSE(engine.has_failed_worker());
    EXPECT_EQ(failed->count(), 3);
    // A pair queued twice at the start (its transfer resumed as well) waits a
    // few seconds, then finds itself done: nothing stays in error.
    clock.advance(5);
    EXPECT_TRUE(spin_until([&] { return engine.queue_manager().get_errors_count() == 0; }));
    EXPECT_EQ(failed->count(), 3);
    engine.stop();
}

} // namespace
} // namespace qferrow
