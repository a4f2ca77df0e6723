// An engine with the synchronisation feature on, bound to the fake server, and
// a synchronised tree built in its local folder before the engine starts:
// folders "ws" and "other" (both may get children), "ws/sub", and the files
// "ws/doc.txt" and "ws/sub/b.txt". No processor runs (the queues are closed),
// so the pair states are the watcher's alone.
#pragma once

#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/client/local/local_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/feature.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"

namespace qferrow::testing {

// Real time, but the watcher's one-second pause between two drains of its
// FIFO lasts a tenth of it: the cases stay quick without changing the order
// of anything.
class BriskClock : public Clock
{
public:
    double now() const override { return real_clock().now(); }
    void sleep(std::chrono::milliseconds duration) override { real_clock().sleep(duration / 10); }
};

class WatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options().set("feature_synchronization", true, Setter::Manual);
        options().set("deletion_behavior", "delete_server", Setter::Manual);
        m_engine = &f.bind();
        f.manager().dao().store_bool(QStringLiteral("show_deletion_prompt"), false);
        // Digests of the set-up are taken without the engine's transfer
        // callback, which refuses them while the engine is stopped.
        m_setup = get_local_client(f.local_folder());
        watcher()->set_clock(m_clock);
        // The pair states are the local watcher's alone: the remote watcher
        // (and with it the processors) never starts here.
        if (engine().remote_watcher())
            QObject::disconnect(static_cast<QObject*>(watcher()), nullptr,
                static_cast<QObject*>(engine().remote_watcher()), nullptr);
        // The end of a scan resumes the queue, whose own signals would launch
        // processors on what the scan queued: none may take a pair from under a test.
        QObject::disconnect(&engine().queue_manager(), nullptr, &engine().queue_manager(), nullptr);
        QObject::connect(
            watcher(), &LocalWatcher::localScanFinished, watcher(),
            [this] { m_scans.fetch_add(1); }, Qt::DirectConnection);
        synced(QStringLiteral("ws"), true);
        synced(QStringLiteral("other"), true);
        synced(QStringLiteral("ws/sub"), true);
        synced(QStringLiteral("ws/doc.txt"), false, "document");
        synced(QStringLiteral("ws/sub/b.txt"), false, "bee");
    }

    void TearDown() override
    {
        if (m_engine->is_started())
            m_engine->stop();
    }

    Engine& engine() { return *m_engine; }
    dao::EngineDAO& db() { return m_engine->dao(); }
    LocalWatcher* watcher() { return m_engine->local_watcher(); }
    QString abs(const QString& rel) const { return QDir(f.local_folder()).filePath(rel); }

    static void write(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(content);
    }

    // An item on disk, recorded as synchronised, with its server id on it.
    QString synced(const QString& rel, bool folderish, const QByteArray& content = {},
        bool can_create_child = true)
    {
        if (folderish)
            QDir().mkpath(abs(rel));
        else
            write(abs(rel), content);
        const FileInfo info = m_setup->get_info(rel);
        const QString parent = ref_parent(rel);
        db().insert_local_state(info, parent);
        const auto folder = db().get_state_from_local(parent);
        auto pair = db().get_state_from_local(rel);
        RemoteFileInfo remote;
        remote.name = ref_name(rel);
        remote.uid = QStringLiteral("defaultFileSystemItemFactory#default#%1").arg(++m_ids);
        remote.parent_uid = folder->remote_ref;
        remote.folderish = folderish;
        if (!folderish)
            remote.digest = info.get_digest();
        remote.can_rename = remote.can_delete = remote.can_update = true;
        remote.can_create_child = folderish && can_create_child;
        dao::RemoteUpdate update;
        update.remote_parent_path
            = folder->remote_parent_path.value_or(QString()) + '/' + folder->remote_ref;
        update.versioned = false;
        update.queue = false;
        db().update_remote_state(*pair, remote, update);
        pair = db().get_state_from_local(rel);
        db().synchronize_state(*pair);
        m_setup->set_remote_id(rel, remote.uid);
        return remote.uid;
    }

    std::optional<DocPair> pair(const QString& rel) { return db().get_state_from_local(rel); }
    QString state(const QString& rel)
    {
        const auto found = pair(rel);
        return found ? found->pair_state : QStringLiteral("none");
    }

    static bool wait_for(const std::function<bool()>& done, int timeout_ms = 15000)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (done())
                return true;
            QThread::msleep(10);
        }
        return done();
    }

    // Starts the engine and waits for the end of the watcher's full scan.
    void start()
    {
        const int before = m_scans.load();
        engine().start();
        // A scan of thousands of files takes long in a sanitized build.
        ASSERT_TRUE(wait_for([&] { return m_scans.load() > before; }, 60000)) << "no full scan";
    }

    // Waits until the watcher has handled every event the observer gave it
    // and no new one came for a while.
    bool settle()
    {
        qint64 last = -1;
        QElapsedTimer quiet;
        quiet.start();
        return wait_for(
            [&] {
                const QVariantMap metrics = watcher()->get_metrics();
                const qint64 received = metrics.value(QStringLiteral("fs_events")).toLongLong();
                const bool idle
                    = watcher()->empty_events() && watcher()->handled_events() == received;
                if (!idle || received != last)
                    quiet.restart();
                last = received;
                // Longer than the observer's wait for the arrival of a move (0.5 s)
                // and the watcher's pause between two drains.
                return quiet.elapsed() > 900;
            },
            30000);
    }

    BriskClock m_clock; // outlives the engine's threads
    EngineFixture f;
    std::unique_ptr<LocalClientMixin> m_setup;

private:
    Engine* m_engine = nullptr;
    std::atomic<int> m_scans { 0 };
    int m_ids = 0;
};

} // namespace qferrow::testing
