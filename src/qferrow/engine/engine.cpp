#include "qferrow/engine/engine.h"

#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include "qferrow/client/local/local_client.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/server_contact.h"
#include "qferrow/engine/soft_locks.h"
#include "qferrow/engine/sync_handlers.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/pid_lock_file.h"
#include "qferrow/poll_workers.h"
#include "qferrow/utils.h"

Q_DECLARE_METATYPE(std::optional<qint64>)

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.engine");

constexpr unsigned long THREAD_WAIT_MS = 5000;
constexpr int IDLE_CHECK_MS = 500;

// Whether another live process holds the home folder's single-instance lock.
bool another_instance_runs(const QString& home)
{
    const auto pid = PidLockFile(home, QStringLiteral("qt")).check_running();
    return pid && *pid != QCoreApplication::applicationPid();
}

} // namespace

Engine::Engine(Manager& manager, const EngineDef& definition, const std::optional<Binder>& binder,
    EngineOptions options)
    : m_manager(manager)
    , m_options(std::move(options))
    , m_uid(definition.uid)
    , m_name(definition.name)
    , m_version(manager.version())
    , m_processors(m_options.processors)
{
    register_direct_transfer_handler();
    register_sync_handlers();
    if (!m_options.processor_factory) {
        m_options.processor_factory = [](Engine& engine, ItemGetter getter) {
            return std::unique_ptr<ProcessorBase>(new Processor(engine, std::move(getter)));
        };
    }
    qRegisterMetaType<qferrow::DocPair>("qferrow::DocPair");
    // 1. The download folder is the root until it is chosen.
    m_download_dir = QDir::rootPath();
    // 2.
    connect(this, &Engine::invalidAuthentication, this, &Engine::stop);
    // 3.
    m_timeout
        = static_cast<double>(qferrow::options().get_int(QStringLiteral("handshake_timeout")));
    // 4.
    m_local_folder = definition.local_folder;
    make_local_client(m_local_folder);
    // 5.
    m_paused.store(qferrow::options().get_bool(QStringLiteral("debug")));
    // 6.
    // A process beside the running instance (a context-menu command) leaves
    // that instance's files as they are: its processors' claims, its CSV.
    m_guest = another_instance_runs(manager.home());
    // Its integrity check waits until the engine is idle (the database
    // backup worker runs it), so that a large account starts at once.
    m_dao = std::make_unique<dao::EngineDAO>(manager.get_engine_db(m_uid),
        m_guest ? dao::EngineDAO::Opening::Guest : dao::EngineDAO::Opening::Owner,
        dao::BaseDAO::Check::Deferred);
    // 7.
    if (binder) {
        try {
            bind(*binder);
        } catch (...) {
            dispose_db();
            throw;
        }
    }
    // 8.
    load_configuration();
    // 9.
    set_download_dir();
    set_csv_dir_or_cleanup();
    // 10.
    if (!binder) {
        // A lost folder is neither made again nor checked: the account waits
        // for the user, the others load.
        if (!qferrow::options().get_bool(QStringLiteral("nofscheck")) && !check_lost_root())
            setup_local_folder(true);
        if (server_url().isEmpty())
            throw EngineInitError(to_string());
        // The probe and the first answers come later, off this thread
        // (contact_server()): one account's server holds no other account.
        m_probe_https = qferrow::options().get_bool(QStringLiteral("is_frozen"));
        // Without a usable token the server would only refuse the client.
        if (!has_invalid_credentials())
            init_remote_or_ask_login();
    }
    // 11.
    create_queue_manager();
    // 12. The remote watcher first: the local watcher's end of scan starts it.
    if (feature().synchronization() && m_options.watchers) {
        create_remote_watcher();
        if (m_options.local_watcher)
            create_local_watcher();
    }
    // A binding asked the server already.
    m_contact_done = binder.has_value();
    // 13.
    connect(m_queue_manager.get(), &QueueManager::newItem, this, &Engine::check_sync_start);
    connect(this, &Engine::newQueueItem, this, &Engine::check_sync_start);
    // The end of each processor asks whether the synchronisation is complete:
    // the account is up to date as soon as its queues are empty, not at the
    // remote watcher's next pass (without a watcher, never). Before the first
    // passes are done, or while a remote pass runs, more pairs may come: the
    // watcher's own end of pass asks then.
    connect(m_queue_manager.get(), &QueueManager::newItem, this,
        [this](std::optional<qint64> row_id) {
            if (row_id)
                return;
            if (m_remote_watcher && (!is_first_pass_done() || m_remote_watcher->has_work()))
                return;
            check_sync_completed();
        },
        Qt::QueuedConnection);
    // And while the account syncs, a look now and then: the last processor may
    // end before the first passes are, with no pass to come for a while.
    m_idle_check = new QTimer(this);
    m_idle_check->setInterval(IDLE_CHECK_MS);
    connect(m_idle_check, &QTimer::timeout, this, [this] {
        if (!m_sync_started.load()) {
            m_idle_check->stop();
            return;
        }
        if (!is_stopped() && !is_paused() && is_first_pass_done() && is_idle())
            check_sync_completed();
    });
    // Queued: started from the event loop, whichever thread the signal came from.
    connect(this, &Engine::syncStarted, m_idle_check, qOverload<>(&QTimer::start),
        Qt::QueuedConnection);
    connect(m_dao.get(), &dao::EngineDAO::newConflict, this,
        [this](qint64 row_id) { conflict_resolver(row_id); });
    // 14.
    set_root_icon();
    // 15.
    connect(this, &Engine::noSpaceLeftOnDevice, this, &Engine::suspend);
    watch_workers();
    // 16.
    send_roots_metrics();
}

Engine::~Engine()
{
    // It asks the server through m_remote.
    drop_contact();
    // A planning task still running uses this engine.
    wait_for_plannings();
    try {
        if (is_started())
            stop();
    } catch (const std::exception& error) {
        log->error("Cannot stop engine {}: {}", u8(m_uid), error.what());
    }
    // The watchers first, then the processors: their loops use the queue
    // manager and the database.
    drop_local_watcher();
    if (m_remote_watcher) {
        m_remote_watcher->stop();
        {
            std::lock_guard<std::mutex> guard(m_threads_mutex);
            m_threads.removeAll(m_remote_watcher->thread());
        }
        m_remote_watcher.reset();
    }
    for (const auto& processor : processor_workers())
        processor->stop();
    {
        std::lock_guard<std::mutex> guard(m_threads_mutex);
        m_processor_workers.clear();
    }
    if (m_queue_manager)
        m_dao->unregister_queue_manager(m_queue_manager.get());
    m_queue_manager.reset();
    m_remote.reset();
}

// ----------------------------------------------------------------- fields

QString Engine::local_folder() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_local_folder;
}

QString Engine::server_url() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_server_url;
}

QString Engine::hostname() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_hostname;
}

QString Engine::remote_user() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_remote_user;
}

QString Engine::download_dir() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_download_dir;
}

StagingArea Engine::staging() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_staging;
}

bool Engine::has_token() const
{
    if (!m_token)
        return false;
    if (const auto* text = std::get_if<QString>(&*m_token))
        return !text->isEmpty();
    return !std::get<QVariantMap>(*m_token).isEmpty();
}

QVector<WorkerThread*> Engine::threads() const
{
    std::lock_guard<std::mutex> guard(m_threads_mutex);
    return m_threads;
}

std::vector<std::shared_ptr<ProcessorBase>> Engine::processor_workers() const
{
    std::lock_guard<std::mutex> guard(m_threads_mutex);
    return m_processor_workers;
}

QString Engine::to_string() const
{
    return QStringLiteral("<Engine name=%1, server_url=%2, has_token=%3, is_offline=%4, uid=%5, "
                          "type=%6>")
        .arg(m_name, server_url(), has_token() ? QStringLiteral("True") : QStringLiteral("False"),
            is_offline() ? QStringLiteral("True") : QStringLiteral("False"), m_uid, type);
}

void Engine::make_local_client(const QString& folder)
{
    DigestCallback callback = [this](const QString&) { suspend_client(); };
    const QString staging = download_dir();
    if (m_options.local_factory)
        m_local = m_options.local_factory(folder, std::move(callback), staging);
    else
        m_local = get_local_client(folder, std::move(callback), staging);
}

// ----------------------------------------------------------------- staging folders

void Engine::set_download_dir()
{
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        if (m_download_dir_set && QFileInfo(m_download_dir).isDir())
            return;
    }
    const StagingArea staging = StagingArea::choose(local_folder(), m_manager.home(), m_uid);
    const QString folder = staging.folder();
    log->info("Using temporary download folder {}", u8(folder));
    try {
        staging.open();
    } catch (const OSError& error) {
        // Each download makes it again, and fails with the reason while it cannot.
        log->warn("Cannot make the download folder {}: {}", u8(folder), error.what());
    }
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_download_dir = folder;
        m_staging = staging;
        m_download_dir_set = true;
    }
    m_local->set_download_dir(folder);
}

void Engine::set_csv_dir_or_cleanup()
{
    m_csv_dir = QDir(safe_long_path(m_manager.home())).filePath(QStringLiteral("csv"));
    QDir folder(m_csv_dir);
    if (folder.exists() && m_guest) {
        log->info("CSV folder {} left as it is: another instance uses it", u8(m_csv_dir));
    } else if (folder.exists()) {
        log->info("Cleaning CSV folder {}", u8(m_csv_dir));
        for (const QString& name : folder.entryList({ QStringLiteral("*.tmp") }, QDir::Files))
            folder.remove(name);
    } else {
        log->info("Creating CSV folder {}", u8(m_csv_dir));
        make_owner_only_folder(m_csv_dir);
    }
}

// ----------------------------------------------------------------- queue manager

void Engine::create_queue_manager()
{
    const bool debug = qferrow::options().get_bool(QStringLiteral("debug"));
    Clock& clock = m_options.clock ? *m_options.clock : real_clock();
    m_queue_manager = std::make_unique<QueueManager>(*this, debug ? 2 : m_processors, clock);
    connect(m_queue_manager.get(), &QueueManager::newItem, this, &Engine::newQueueItem);
    connect(m_queue_manager.get(), &QueueManager::newErrorGiveUp, this, &Engine::newError);
    if (!feature().synchronization())
        connect(this, &Engine::started, m_queue_manager.get(), &QueueManager::init_processors);
    m_dao->register_queue_manager(m_queue_manager.get());
}

void Engine::create_remote_watcher()
{
    m_remote_watcher = std::make_unique<RemoteWatcher>(*this, *m_dao);
    RemoteWatcher* watcher = m_remote_watcher.get();
    create_thread(watcher, QStringLiteral("RemoteWatcher"), false);
    connect(watcher, &RemoteWatcher::initiate, m_queue_manager.get(),
        &QueueManager::init_processors, Qt::QueuedConnection);
    connect(watcher, &RemoteWatcher::remoteWatcherStopped, m_queue_manager.get(),
        &QueueManager::shutdown_processors, Qt::QueuedConnection);
    connect(watcher, &RemoteWatcher::updated, this, &Engine::check_sync_completed,
        Qt::QueuedConnection);
    connect(watcher, &RemoteWatcher::initiate, this, &Engine::check_sync_completed,
        Qt::QueuedConnection);
    connect(this, &Engine::scanPair, watcher, &RemoteWatcher::scan_pair, Qt::QueuedConnection);
}

// ----------------------------------------------------------------- watchers

void Engine::create_local_watcher()
{
    m_local_watcher = std::make_unique<LocalWatcher>(*this, *m_dao);
    LocalWatcher* watcher = m_local_watcher.get();
    create_thread(watcher, QStringLiteral("LocalWatcher"));
    connect(watcher, &LocalWatcher::rootDeleted, this, &Engine::rootDeleted);
    connect(watcher, &LocalWatcher::rootMoved, this, &Engine::rootMoved);
    connect(watcher, &LocalWatcher::rootDeleted, this, &Engine::stop_for_lost_root,
        Qt::QueuedConnection);
    connect(
        watcher, &LocalWatcher::rootMoved, this, &Engine::stop_for_lost_root, Qt::QueuedConnection);
    connect(watcher, &LocalWatcher::docDeleted, this, &Engine::docDeleted);
    connect(watcher, &LocalWatcher::fileAlreadyExists, this, &Engine::fileAlreadyExists);
    // The remote watcher's loop starts once the local folder is scanned.
    if (m_remote_watcher) {
        connect(watcher, &LocalWatcher::localScanFinished, m_remote_watcher.get(),
            &RemoteWatcher::run, Qt::QueuedConnection);
    }
}

void Engine::drop_local_watcher()
{
    if (!m_local_watcher)
        return;
    m_local_watcher->stop();
    {
        std::lock_guard<std::mutex> guard(m_threads_mutex);
        m_threads.removeAll(m_local_watcher->thread());
    }
    m_local_watcher.reset();
}

// ----------------------------------------------------------------- threads

WorkerThread* Engine::create_thread(Worker* worker, const QString& name, bool start_connect)
{
    Q_UNUSED(name)
    if (!worker)
        throw ValueError(QStringLiteral("A worker is needed"));
    if (auto* processor = qobject_cast<ProcessorBase*>(worker)) {
        connect(processor, &ProcessorBase::pairSyncStarted, this, &Engine::newSyncStarted);
        connect(processor, &ProcessorBase::pairSyncEnded, this, &Engine::newSyncEnded);
    }
    WorkerThread* thread = worker->thread();
    if (start_connect)
        connect(thread, &QThread::started, worker, &Worker::run, Qt::DirectConnection);
    // Direct: the quit flag is atomic, and a worker sees it at its next step.
    connect(this, &Engine::stopRequested, worker, &Worker::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, this, &Engine::thread_cleanup, Qt::QueuedConnection);
    std::lock_guard<std::mutex> guard(m_threads_mutex);
    m_threads.push_back(thread);
    return thread;
}

std::shared_ptr<ProcessorBase> Engine::create_processor(ItemGetter getter)
{
    if (!m_options.processor_factory) {
        log->debug("No processor available for engine {}", u8(m_uid));
        return nullptr;
    }
    std::shared_ptr<ProcessorBase> processor
        = m_options.processor_factory(*this, std::move(getter));
    if (!processor)
        return nullptr;
    create_thread(processor.get(), QStringLiteral("Processor"));
    std::lock_guard<std::mutex> guard(m_threads_mutex);
    m_processor_workers.push_back(processor);
    return processor;
}

void Engine::thread_cleanup()
{
    std::vector<WorkerThread*> finished;
    {
        std::lock_guard<std::mutex> guard(m_threads_mutex);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if ((*it)->isFinished() && qobject_cast<ProcessorBase*>((*it)->worker())) {
                finished.push_back(*it);
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (finished.empty())
        return;
    // Freed once the queue manager's own finished step (queued after this
    // one) has dropped the threads from its slots.
    QMetaObject::invokeMethod(
        this,
        [this, finished] {
            std::lock_guard<std::mutex> guard(m_threads_mutex);
            m_processor_workers.erase(
                std::remove_if(m_processor_workers.begin(), m_processor_workers.end(),
                    [&](const std::shared_ptr<ProcessorBase>& worker) {
                        return std::find(finished.begin(), finished.end(), worker->thread())
                            != finished.end();
                    }),
                m_processor_workers.end());
        },
        Qt::QueuedConnection);
}

bool Engine::is_processing_pair(qint64 pair_id) const
{
    for (const auto& processor : processor_workers()) {
        const auto pair = processor->current_pair();
        if (pair && pair->id == pair_id)
            return true;
    }
    return false;
}

void Engine::cancel_action_on(qint64 pair_id)
{
    for (const auto& processor : processor_workers()) {
        const auto pair = processor->current_pair();
        if (pair && pair->id == pair_id)
            processor->quit();
    }
}

void Engine::stop_processor_on(const QString& path)
{
    for (const auto& processor : m_queue_manager->get_processors_on(path, true)) {
        log->debug("Quitting processor: {} as requested to stop on {}", u8(processor->to_string()),
            u8(path));
        processor->quit();
    }
}

// ----------------------------------------------------------------- lifecycle

void Engine::start()
{
    if (is_started()) {
        log->debug("Engine {} is already started", u8(m_uid));
        return;
    }
    log->info("Engine {} is starting", u8(m_uid));
    contact_server();
    if (check_lost_root()) {
        Q_EMIT rootDeleted();
        return;
    }
    if (has_invalid_credentials()) {
        log->warn("Engine {} needs a new login: it is not started", u8(m_uid));
        return;
    }
    check_root();
    m_manager.server_config_updater().force_poll();
    manage_staled_transfers();
    resume_suspended_transfers();
    m_started_at.store(retry_clock().epoch_seconds());
    m_stopped.store(false);
    SoftLocks::instance().clear(m_uid);
    for (const DocPair& conflict : m_dao->get_conflicts())
        conflict_resolver(conflict.id, false);
    // Through the worker, so that a watcher stopped with the engine may run again.
    for (WorkerThread* thread : threads()) {
        if (!thread->isRunning())
            thread->worker()->start();
    }
    Q_EMIT syncStarted(0);
    Q_EMIT started();
}

void Engine::stop()
{
    log->debug("Engine {} is stopping", u8(m_uid));
    // The workers stop whatever the database says: a failing disk must not
    // leave them running. Transfers left ongoing are taken up at the next start.
    try {
        m_dao->suspend_transfers();
    } catch (const std::exception& error) {
        log->error("Cannot suspend the transfers of engine {}: {}", u8(m_uid), error.what());
    }
    m_dao->save_backup();
    if (m_remote) {
        log->debug("Sending all waiting async metrics.");
        try {
            m_remote->metrics().force_poll();
        } catch (const std::exception& error) {
            log->warn("Cannot send the metrics: {}", error.what());
        }
    }
    m_stopped.store(true);
    Q_EMIT stopRequested();
    // Its requests end with it; a later start asks again when it had no answer.
    if (m_contact)
        m_contact->quit();
    const auto list = threads();
    // Workers are never terminated: a thread ended by force could leave a
    // lock of the database or of the queues held. One that does not answer
    // gets a second wait, then is left to end on its own.
    for (WorkerThread* thread : list) {
        if (!thread->wait(THREAD_WAIT_MS))
            log->error("Thread {} is not responding - waiting {} ms more for it to stop",
                u8(thread->worker()->to_string()), THREAD_WAIT_MS);
    }
    for (WorkerThread* thread : list) {
        if (thread->isRunning() && !thread->wait(THREAD_WAIT_MS))
            log->error("Thread {} still runs after the stop - left to end on its own",
                u8(thread->worker()->to_string()));
    }
    SoftLocks::instance().clear(m_uid);
    clear_failed_workers();
    m_local_scan_done.store(false);
    m_remote_pass_done.store(false);
    log->debug("Engine {} stopped", u8(m_uid));
}

void Engine::stop_for_lost_root()
{
    if (!is_started())
        return;
    log->warn("The local folder {} of engine {} is gone, moved or a link: stopping its workers",
        u8(local_folder()), u8(m_uid));
    check_lost_root();
    stop();
}

bool Engine::is_first_pass_done() const
{
    if (!feature().synchronization())
        return true;
    return m_local_scan_done.load() && m_remote_pass_done.load();
}

void Engine::suspend()
{
    if (is_paused())
        return;
    log->info("Engine {} is suspending", u8(m_uid));
    m_paused.store(true);
    m_dao->suspend_transfers();
    m_queue_manager->suspend();
    for (WorkerThread* thread : threads())
        thread->worker()->suspend();
    Q_EMIT syncSuspended();
}

void Engine::resume()
{
    log->info("Engine {} is resuming", u8(m_uid));
    m_paused.store(false);
    if (is_stopped()) {
        start();
        return;
    }
    m_queue_manager->resume();
    for (WorkerThread* thread : threads()) {
        if (thread->isRunning())
            thread->worker()->resume();
        else
            thread->worker()->start();
    }
    resume_suspended_transfers();
    Q_EMIT syncResumed();
}

void Engine::reinit()
{
    const bool was_started = is_started();
    if (was_started)
        stop();
    if (feature().synchronization()) {
        m_dao->reinit_states();
        if (m_remote_watcher)
            m_remote_watcher->load_positions();
        {
            std::lock_guard<std::mutex> guard(m_fields_mutex);
            m_root_error.reset();
        }
        check_root();
    }
    set_download_dir();
    if (was_started)
        start();
}

void Engine::unbind(bool revoke_token)
{
    stop();
    m_manager.osi().unwatch_folder(local_folder());
    m_manager.osi().unregister_folder_link(local_folder());
    restore_local_folder_mode();
    dispose_db();
    m_manager.remove_engine_dbs(m_uid);
    if (m_download_dir_set) {
        const StagingArea area = staging();
        try {
            // A link in its place goes as a link: what it points to stays.
            area.remove();
        } catch (const std::exception& error) {
            log->warn("Download folder removal error: {}: {}", u8(area.folder()), error.what());
        }
    }
    if (m_remote && revoke_token)
        m_remote->revoke_token();
}

// ----------------------------------------------------------------- the first answers

void Engine::contact_server()
{
    if (m_contact_done || !m_remote)
        return;
    if (m_contact && m_contact->thread()->isRunning() && m_contact->is_started())
        return;
    drop_contact();
    const bool probe = m_probe_https;
    m_contact = std::make_unique<ServerContact>(
        *m_remote,
        [this, probe] {
            if (!probe)
                return true;
            const std::optional<QString> candidate = probe_https();
            QMetaObject::invokeMethod(
                this,
                [this, candidate] {
                    m_probe_https = false;
                    if (candidate)
                        adopt_https(*candidate);
                },
                Qt::QueuedConnection);
            return true;
        },
        [this](const ContactResult& result, double delay) {
            QMetaObject::invokeMethod(
                this, [this, result, delay] { on_contact(result, delay); },
                Qt::QueuedConnection);
        },
        retry_clock());
    m_contact->start();
}

void Engine::drop_contact()
{
    if (!m_contact)
        return;
    m_contact->stop();
    m_contact.reset();
}

std::optional<QString> Engine::contact_error() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_contact_error;
}

void Engine::on_contact(const ContactResult& result, double delay)
{
    if (result.outcome != ContactOutcome::Failed) {
        m_contact_done = true;
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_contact_error.reset();
    }
    switch (result.outcome) {
    case ContactOutcome::Reached:
        log->info("Engine {}: {} answers", u8(m_uid), u8(server_url()));
        // Back from an answer that could not be used.
        if (is_offline())
            set_offline(false);
        break;
    case ContactOutcome::Unreachable:
        log->warn("Cannot reach {}: {}", u8(server_url()), u8(result.reason));
        // A server out of reach does not keep the account from starting: it
        // starts offline and the remote watcher's probe brings it online when
        // the server answers again. Without that watcher nothing would: the
        // queue then runs and its transfers wait for the server as any
        // failed one does.
        if (m_remote_watcher)
            set_offline(true);
        break;
    case ContactOutcome::Refused:
        set_invalid_credentials(
            true, QStringLiteral("the server refused the stored token: %1").arg(result.reason));
        break;
    case ContactOutcome::Failed: {
        const QString reason
            = QStringLiteral("%1 gives an answer that cannot be used: %2").arg(server_url(), result.reason);
        {
            std::lock_guard<std::mutex> guard(m_fields_mutex);
            m_contact_error = reason;
        }
        log->warn("Account {} ({}) cannot synchronise: {}; asked again in {} s", u8(m_name),
            u8(local_folder()), u8(reason), static_cast<qint64>(delay));
        set_offline(true);
        // The tray and the accounts list show the account's state again.
        Q_EMIT authChanged(m_uid);
        break;
    }
    }
}

void Engine::set_offline(bool value)
{
    if (m_offline.exchange(value) == value)
        return;
    if (value) {
        log->info("Engine {} goes offline", u8(m_uid));
        m_queue_manager->suspend();
        Q_EMIT offline();
    } else {
        log->info("Engine {} goes online", u8(m_uid));
        m_queue_manager->resume();
        Q_EMIT online();
    }
}

// ----------------------------------------------------------------- folders

void Engine::set_local_folder_field(const QString& path)
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    m_local_folder = path;
}

void Engine::set_local_folder(const QString& path)
{
    log->info("Update local folder to {}", u8(path));
    set_local_folder_field(path);
    make_local_client(path);
    // The watcher holds the old local client: a new one starts with the next start.
    if (m_local_watcher) {
        drop_local_watcher();
        create_local_watcher();
    }
    m_manager.update_engine_path(m_uid, path);
    // The download staging follows the folder when it changes volume.
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_download_dir_set = false;
    }
    set_download_dir();
}

void Engine::set_local_folder_lock(const QString& path)
{
    const qint64 thread = current_thread_id();
    {
        std::lock_guard<std::mutex> guard(m_folder_lock_mutex);
        m_folder_locks.insert(thread, path);
        ++m_folder_lock_changes;
    }
    log->info("Local Folder locking on {}", u8(path));
    // A file processor interrupted under the folder may take its pair again
    // at once: the wait is bounded so that the lock set-up always ends.
    for (int waited = 0; waited < 60 && m_queue_manager->has_file_processors_on(path); ++waited) {
        log->debug("Local folder locking wait for file processor to finish");
        QThread::sleep(1);
    }
    log->info("Local Folder lock setup completed on {}", u8(path));
}

void Engine::release_folder_lock()
{
    log->info("Local Folder unlocking");
    std::lock_guard<std::mutex> guard(m_folder_lock_mutex);
    m_folder_locks.remove(current_thread_id());
    ++m_folder_lock_changes;
}

QStringList Engine::folder_locks() const
{
    std::lock_guard<std::mutex> guard(m_folder_lock_mutex);
    return m_folder_locks.values();
}

bool Engine::is_folder_locked(const QString& path) const
{
    const auto bare = [](QString text) {
        while (text.startsWith(QLatin1Char('/')))
            text.remove(0, 1);
        while (text.endsWith(QLatin1Char('/')))
            text.chop(1);
        return text;
    };
    const QString item = bare(path);
    const qint64 me = current_thread_id();
    std::lock_guard<std::mutex> guard(m_folder_lock_mutex);
    for (auto it = m_folder_locks.cbegin(); it != m_folder_locks.cend(); ++it) {
        if (it.key() == me)
            continue;
        const QString folder = bare(it.value());
        if (folder.isEmpty() || item == folder || item.startsWith(folder + QLatin1Char('/')))
            return true;
    }
    return false;
}

// ----------------------------------------------------------------- transfer callback

void Engine::suspend_client()
{
    if (is_paused() || !is_started())
        throw ThreadInterrupt();
    const qint64 me = current_thread_id();
    {
        std::lock_guard<std::mutex> guard(m_threads_mutex);
        for (const auto& processor : m_processor_workers) {
            if (processor->thread_id() == me && !processor->is_started())
                throw ThreadInterrupt();
        }
    }
    // Called for every block of every file: the common case, no folder
    // locked, costs no more than a look.
    QStringList locks;
    {
        std::lock_guard<std::mutex> guard(m_folder_lock_mutex);
        if (m_folder_locks.isEmpty())
            return;
        locks = m_folder_locks.values();
    }
    const auto action = std::dynamic_pointer_cast<FileAction>(Action::get_current_action());
    if (!action)
        return;
    QString file = m_local->get_path(action->filepath());
    while (file.startsWith(QLatin1Char('/')))
        file.remove(0, 1);
    for (QString lock : locks) {
        while (lock.startsWith(QLatin1Char('/')))
            lock.remove(0, 1);
        while (lock.endsWith(QLatin1Char('/')))
            lock.chop(1);
        if (lock.isEmpty() || file.startsWith(lock + QLatin1Char('/'))) {
            log->info("PairInterrupt {} because lock on {}", u8(file), u8(lock));
            throw PairInterrupt();
        }
    }
}

// ----------------------------------------------------------------- services

void Engine::dispose_db()
{
    if (m_dao)
        m_dao->dispose();
}

bool Engine::use_trash() const
{
    return m_local->can_use_trash();
}

void Engine::increase_error(
    DocPair& pair, const QString& error, const std::optional<QString>& details, int increment)
{
    m_dao->increase_error(pair, error, details, increment);
}

void Engine::remove_transfer(const QString& kind, const QString& path, bool is_direct_transfer)
{
    m_dao->remove_transfer(kind, std::nullopt, path, is_direct_transfer);
}

int Engine::error_threshold() const
{
    return m_queue_manager->get_error_threshold();
}

void Engine::push_error(const DocPair& pair, std::exception_ptr exception)
{
    m_queue_manager->push_error(pair, std::move(exception));
}

void Engine::send_metric(const QString& category, const QString& action, const QString& label)
{
    m_manager.tracker().send_metric(category, action, label);
}

void Engine::send_server_metrics(const QVariantMap& metrics)
{
    if (!m_remote)
        return;
    m_remote->metrics().send(metrics);
}

QString Engine::local_abspath(const QString& local_path) const
{
    return m_local->abspath(local_path);
}

} // namespace qferrow
