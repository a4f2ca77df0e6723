// Workers that end on an error: a watcher whose loop a failing disk or
// database ended, the processors suspended by a full disk. The account shows
// the failure (workerFailed, failed_workers(), an error in the log) and the
// worker starts again after a wait that doubles at each failed start (the
// failures of one round count once), so that the account synchronises again
// within one wait of the disk having room or the database answering, without
// a restart of the application.
#include <algorithm>

#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.health");

const QString LOCAL_WATCHER = QStringLiteral("LocalWatcher");
const QString REMOTE_WATCHER = QStringLiteral("RemoteWatcher");
const QString PROCESSORS = QStringLiteral("Processors");

constexpr int RETRY_TICK_MS = 1000;

} // namespace

Clock& Engine::retry_clock() const
{
    return m_options.clock ? *m_options.clock : real_clock();
}

void Engine::watch_workers()
{
    m_retry_timer = new QTimer(this);
    m_retry_timer->setInterval(RETRY_TICK_MS);
    connect(m_retry_timer, &QTimer::timeout, this, &Engine::restart_failed_workers);
    // Queued: the signals come from the workers' threads.
    if (LocalWatcher* watcher = m_local_watcher.get()) {
        connect(
            watcher, &Worker::failed, this,
            [this](const QString& error) { worker_failed(LOCAL_WATCHER, error); },
            Qt::QueuedConnection);
        connect(
            watcher, &LocalWatcher::localScanFinished, this,
            [this] { worker_back(LOCAL_WATCHER); }, Qt::QueuedConnection);
    }
    if (RemoteWatcher* watcher = m_remote_watcher.get()) {
        connect(
            watcher, &Worker::failed, this,
            [this](const QString& error) { worker_failed(REMOTE_WATCHER, error); },
            Qt::QueuedConnection);
        for (auto pass : { &RemoteWatcher::initiate, &RemoteWatcher::updated })
            connect(
                watcher, pass, this, [this] { worker_back(REMOTE_WATCHER); },
                Qt::QueuedConnection);
    }
    // The engine suspends itself on a full disk (see the constructor); the
    // processors are resumed after the same wait.
    connect(this, &Engine::noSpaceLeftOnDevice, this,
        [this] { worker_failed(PROCESSORS, QStringLiteral("No space left on device")); });
    connect(this, &Engine::newSyncEnded, this, [this] { worker_back(PROCESSORS); });
    connect(this, &Engine::directTransferSessionFinished, this, [this] { worker_back(PROCESSORS); });
}

QMap<QString, QString> Engine::failed_workers() const
{
    std::lock_guard<std::mutex> guard(m_retries_mutex);
    QMap<QString, QString> failed;
    for (auto it = m_worker_retries.cbegin(); it != m_worker_retries.cend(); ++it)
        failed.insert(it.key(), it.value().error);
    return failed;
}

double Engine::worker_retry_delay(const QString& name) const
{
    std::lock_guard<std::mutex> guard(m_retries_mutex);
    const auto found = m_worker_retries.constFind(name);
    return found == m_worker_retries.cend() || found->due == 0 ? 0 : found->delay;
}

std::optional<Engine::WorkerFailure> Engine::lasting_failure() const
{
    if (m_database_unhealthy.load())
        return WorkerFailure { QStringLiteral("account database"),
            QStringLiteral("it failed its integrity check and is repaired at the next start") };
    {
        std::lock_guard<std::mutex> guard(m_retries_mutex);
        for (auto it = m_worker_retries.cbegin(); it != m_worker_retries.cend(); ++it) {
            if (it.value().failures > 1)
                return WorkerFailure { it.key(), it.value().error };
        }
    }
    // The remote watcher's loop outlives its passes' errors: a pass is its restart.
    if (m_remote_watcher) {
        if (auto error = m_remote_watcher->lasting_pass_error())
            return WorkerFailure { REMOTE_WATCHER, *error };
    }
    return std::nullopt;
}

void Engine::worker_failed(const QString& name, const QString& error)
{
    // Errors of a stop on the way are not failures.
    if (is_stopped())
        return;
    double delay;
    {
        std::lock_guard<std::mutex> guard(m_retries_mutex);
        WorkerRetry& retry = m_worker_retries[name];
        if (retry.due != 0) {
            // The same round: every processor in flight meets the full disk,
            // and the first already set the wait.
            retry.error = error;
            return;
        }
        retry.delay = retry.delay > 0 ? std::min(retry.delay * 2, WORKER_RETRY_MAX_S)
                                      : WORKER_RETRY_FIRST_S;
        retry.error = error;
        ++retry.failures;
        retry.due = retry_clock().now() + retry.delay;
        delay = retry.delay;
        m_failed_workers.store(m_worker_retries.size());
    }
    log->error("{} of engine {} stopped on an error, it starts again in {} s: {}", u8(name),
        u8(m_uid), delay, u8(error));
    Q_EMIT workerFailed(name, error);
    if (!m_retry_timer->isActive())
        m_retry_timer->start();
}

void Engine::restart_failed_workers()
{
    if (is_stopped())
        return;
    const double now = retry_clock().now();
    QStringList due;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> guard(m_retries_mutex);
        for (auto it = m_worker_retries.begin(); it != m_worker_retries.end(); ++it) {
            WorkerRetry& retry = it.value();
            if (retry.due == 0)
                continue;
            Worker* worker = nullptr;
            if (it.key() == LOCAL_WATCHER)
                worker = m_local_watcher.get();
            else if (it.key() == REMOTE_WATCHER)
                worker = m_remote_watcher.get();
            // A thread still on its way out is started at the next tick.
            if (now < retry.due || (worker && worker->thread()->isRunning())) {
                waiting = true;
                continue;
            }
            retry.due = 0;
            due << it.key();
        }
    }
    if (!waiting)
        m_retry_timer->stop();
    for (const QString& name : due) {
        log->info("Starting {} of engine {} again", u8(name), u8(m_uid));
        if (name == PROCESSORS) {
            if (is_paused())
                resume();
            // What waited for room is tried now, not after its own block period.
            m_queue_manager->release_errors(QString::fromLatin1(NO_SPACE_ERROR));
        } else if (name == LOCAL_WATCHER && m_local_watcher) {
            m_local_watcher->start();
        } else if (name == REMOTE_WATCHER && m_remote_watcher) {
            m_remote_watcher->start();
            // The remote loop otherwise starts at the end of the local scan.
            if (!m_local_watcher || m_local_scan_done.load())
                m_remote_watcher->start_loop();
        }
    }
}

void Engine::worker_back(const QString& name)
{
    {
        std::lock_guard<std::mutex> guard(m_retries_mutex);
        const auto found = m_worker_retries.find(name);
        // Still waiting: a pair that ended while the processors were being
        // suspended says nothing of the disk.
        if (found == m_worker_retries.end() || found->due != 0)
            return;
        m_worker_retries.erase(found);
        m_failed_workers.store(m_worker_retries.size());
    }
    log->info("{} of engine {} works again", u8(name), u8(m_uid));
    Q_EMIT workerRecovered(name);
}

void Engine::clear_failed_workers()
{
    {
        std::lock_guard<std::mutex> guard(m_retries_mutex);
        m_worker_retries.clear();
        m_failed_workers.store(0);
    }
    if (m_retry_timer)
        m_retry_timer->stop();
}

// ----------------------------------------------------------------- database upkeep

bool Engine::database_upkeep_ready() const
{
    if (!m_dao->integrity_check_due())
        return true;
    if (!is_started() || is_paused())
        return true;
    if (retry_clock().epoch_seconds() - m_started_at.load() >= UPKEEP_MAX_DELAY_S)
        return true;
    return is_first_pass_done() && is_idle();
}

bool Engine::run_database_upkeep()
{
    const bool checking = m_dao->integrity_check_due();
    if (checking) {
        const std::optional<bool> healthy = m_dao->check_integrity();
        if (!healthy)
            return false; // busy: checked, and backed up, at the next poll
        if (!*healthy) {
            m_database_unhealthy.store(true);
            QMetaObject::invokeMethod(
                this,
                [this] {
                    suspend();
                    Q_EMIT m_manager.restartNeeded();
                },
                Qt::QueuedConnection);
            return true;
        }
    }
    m_dao->save_backup(checking);
    return true;
}

} // namespace qferrow
