// Manager: construction in its fixed order, the services and workers it owns,
// start, stop, suspend and resume, and loading the stored accounts.
#include "qferrow/manager.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/client/workflow.h"
#include "qferrow/dao/manager.h"
#include "qferrow/dao/utils.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/custom_poll_metrics.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/extension_listener.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"
#include "qferrow/system_exit.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.manager");

// An updater poll is forced when an account comes back online only if the
// next one is not close and the last one is old.
constexpr qint64 FORCED_POLL_MIN_NEXT_S = 60;
constexpr qint64 FORCED_POLL_MIN_LAST_S = 1800;

// Engines are QObjects of the main thread: the last holder of a snapshot may
// be a worker thread, which hands the deletion back to the engine's thread.
// Each synchronised pair becomes the "sync.action" and "sync.time" metrics of
// the account. The server client is looked up at each event: a new token
// replaces it.
void connect_sync_metrics(Engine* engine)
{
    QObject::connect(engine, &Engine::newSyncEnded, engine, [engine](const QVariantMap& metrics) {
        if (Remote* remote = engine->remote()) {
            if (CustomPollMetrics* sender = CustomPollMetrics::of(*remote))
                sender->push_sync_event(metrics);
        }
    });
}

std::shared_ptr<Engine> shared_engine(std::unique_ptr<Engine> engine)
{
    if (engine)
        connect_sync_metrics(engine.get());
    return std::shared_ptr<Engine>(engine.release(), [](Engine* e) {
        if (!e)
            return;
        if (e->thread() == QThread::currentThread())
            delete e;
        else
            e->deleteLater();
    });
}

} // namespace

// ----------------------------------------------------------------- construction

Manager::Manager(const QString& home, QObject* parent)
    : Manager(home, ManagerOptions {}, parent)
{ }

Manager::Manager(const QString& home, ManagerOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    // 1.
    const QString given
        = home.isEmpty() ? qferrow::options().get_text(QStringLiteral("qmferrow_home")) : home;
    m_home = normalized_path(given);
    // Only the folder itself is made (its parent must exist), the owner's alone.
    if (!QFileInfo(m_home).isDir()
        && !(QFileInfo(QFileInfo(m_home).absolutePath()).isDir() && make_owner_only_folder(m_home)))
        throw OSError(ENOENT, QStringLiteral("Cannot create the home folder"), m_home);
    // Its databases, backups and logs hold server addresses, user names and
    // document names: the owner's alone, also when an older run left them open.
    tighten_home_folder(m_home,
        { QDir(m_home).filePath(QStringLiteral(".tmp")),
            QDir(m_home).filePath(QStringLiteral("edit")) });
    m_restart_needed = false;
    connect(this, &Manager::restartNeeded, this, &Manager::suspend);
    connect(this, &Manager::restartNeeded, this, [this] { m_restart_needed = true; });
    construct();
}

void Manager::construct()
{
    // 2. Opening migrates; the outcome is looked at in step 5.
    m_dao = std::make_unique<dao::ManagerDAO>(QDir(m_home).filePath(QStringLiteral("manager.db")));

    // 3.
    m_server_config_updater = std::make_unique<ServerOptionsUpdater>(*this);
    // Features from the server go through the manager so featureUpdate is told.
    m_server_config_updater->set_feature_setter([this](const QString& name, bool value) {
        set_feature_state(name, value, Setter::Server);
    });
    start_worker_on(*m_server_config_updater, true);
    connect(m_server_config_updater.get(), &ServerOptionsUpdater::firstRunCompleted, this,
        &Manager::start_engines);

    // 4.
    m_updater = make_updater(*this);
    m_prompted_wrong_channel = false;
    start_worker_on(*m_updater, qgetenv("FORCE_USE_LATEST_VERSION") == "1");
    connect(m_server_config_updater.get(), &ServerOptionsUpdater::firstRunCompleted,
        m_updater.get(), &BaseUpdater::refresh_status);

    // 5.
    if (!m_dao->migration_success())
        handle_failed_migration();

    // 6.
    if (const auto broken = m_dao->get_config(QString::fromLatin1(dao::ManagerDAO::BROKEN_UPDATE)))
        qferrow::options().set(QString::fromLatin1(dao::ManagerDAO::BROKEN_UPDATE), *broken,
            Setter::Manual, Options::Source::lenient());

    // 7.
    m_notification_service = std::make_unique<DefaultNotificationService>(*this);

    // 8.
    m_osi = AbstractOSIntegration::get(this);
    log->info("OS integration type: {}", u8(m_osi->nature()));

    // 9.
    m_direct_edit_folder
        = find_suitable_direct_edit_dir(QDir(m_home).filePath(QStringLiteral("edit")));

    // 10.
    m_engine_definitions.clear();
    {
        std::lock_guard<std::mutex> guard(m_engines_mutex);
        m_engines.clear();
    }
    m_engine_types.clear();
    m_engine_types.emplace(Engine::type,
        m_options.engine_factory ? m_options.engine_factory
                                 : EngineFactory([](Manager& manager, const EngineDef& definition,
                                                     const std::optional<Binder>& binder) {
                                       return std::make_unique<Engine>(manager, definition, binder);
                                   }));
    m_db_backup_worker.reset();

    // 11.
    create_proxy();
    log->info("Proxy configuration is {}", u8(proxy()->to_string()));

    // 12.
    restore_settings();

    // 13.
    m_started = false;
    m_is_paused = qferrow::options().get_bool(QStringLiteral("debug"));

    // 14.
    m_db_backup_worker = std::make_unique<DatabaseBackupWorker>(this);
    start_worker_on(*m_db_backup_worker, true);

    // 15.
    m_tracker = std::make_unique<Tracker>(
        *this, qferrow::options().get_text(QStringLiteral("analytics_property_id")));
    start_worker_on(*m_tracker, true);
    connect(this, &Manager::directTransferStats, m_tracker.get(), &Tracker::send_direct_transfer);

    // 16. GNU/Linux hands out no listener.
    if (qferrow::options().get_bool(QStringLiteral("is_frozen"))) {
        m_extension_listener.reset(m_osi->get_extension_listener());
        if (ExtensionListener* listener = m_extension_listener.get()) {
            connect(listener, &ExtensionListener::listening, m_osi.get(),
                [osi = m_osi.get()] { osi->init(); });
            connect(this, &Manager::started, listener, &ExtensionListener::start_listening);
            connect(this, &Manager::stopped, listener, &QTcpServer::close);
        }
    }

    // 17.
    m_sync_and_quit_worker = std::make_unique<SyncAndQuitWorker>(*this);
    m_sync_and_quit_worker->set_updating_probe([this] { return m_updater->is_updating(); });
    start_worker_on(*m_sync_and_quit_worker, true);

    // 18. Before loading, so that the accounts loaded now are wired too.
    m_notification_service->init_signals();

    // 19.
    load();

    // 20.
    m_autolock_service
        = std::make_unique<ProcessAutoLockerWorker>(30, *this, m_direct_edit_folder);
    start_worker_on(*m_autolock_service, false);

    // 21.
    m_direct_edit = std::make_unique<DirectEdit>(*this, m_direct_edit_folder);
    m_autolock_service->set_direct_edit(m_direct_edit.get());
    start_worker_on(*m_direct_edit, false);
    connect(m_direct_edit.get(), &DirectEdit::openDocument, m_tracker.get(),
        &Tracker::send_directedit_open);
    connect(m_direct_edit.get(), &DirectEdit::editDocument, m_tracker.get(),
        &Tracker::send_directedit_edit);

    // 22.
    {
        std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
        m_delete_users_from_tasks_cache.clear();
    }

    // 23.
    if (feature().tasks_management())
        create_workflow_worker();
}

void Manager::start_worker_on(Worker& worker, bool on_started)
{
    // The worker lives in its (not yet running) thread: its start is called
    // from the main thread, where this manager lives.
    Worker* target = &worker;
    const auto start = [target] {
        if (!target->is_started())
            target->start();
    };
    if (on_started)
        connect(this, &Manager::started, this, start);
    else
        connect(
            m_server_config_updater.get(), &ServerOptionsUpdater::firstRunCompleted, this, start);
}

void Manager::handle_failed_migration()
{
    const QString db = m_dao->db();
    const QString running = version();
    log->error("The manager database {} could not be migrated: version {} is recorded as broken, "
               "automatic updates are turned off and the application ends",
        u8(repr(db)), u8(running));
    try {
        set_config(QString::fromLatin1(dao::ManagerDAO::BROKEN_UPDATE), running);
        set_feature_state(QStringLiteral("auto_update"), false);
    } catch (const std::exception& error) {
        log->error("Cannot record the broken version {}: {}", u8(running), error.what());
    }
    // The database stays as it is: a later version may migrate it.
    m_dao->dispose();
    m_db_disposed = true;
    throw SystemExit(
        0, QStringLiteral("The manager database %1 could not be migrated").arg(repr(db)));
}

Manager::~Manager()
{
    // No extension is served while the rest goes.
    m_extension_listener.reset();
    // The workers that stop() leaves running end with the manager: all are
    // told first, so that their loops wind down together.
    const std::initializer_list<Worker*> workers { m_workflow_worker.get(), m_direct_edit.get(),
        m_autolock_service.get(), m_sync_and_quit_worker.get(), m_tracker.get(),
        m_db_backup_worker.get(), m_updater.get(), m_server_config_updater.get() };
    for (Worker* worker : workers) {
        if (worker)
            worker->quit();
    }
    for (Worker* worker : workers) {
        if (worker)
            worker->stop();
    }
    EngineMap engines;
    {
        std::lock_guard<std::mutex> guard(m_engines_mutex);
        engines.swap(m_engines);
    }
    for (auto& [uid, engine] : engines) {
        try {
            if (engine->is_started())
                engine->stop();
        } catch (const std::exception& error) {
            log->error("Cannot stop engine {}: {}", u8(uid), error.what());
        }
    }
}

QString Manager::version() const
{
    return QString::fromLatin1(APP_VERSION);
}

// ----------------------------------------------------------------- review-task worker

void Manager::create_workflow_worker()
{
    if (m_workflow_worker && m_workflow_worker->is_started())
        return;
    if (m_workflow_worker) {
        // Switched off since: a worker told to quit does not come back, a new one starts.
        for (const QMetaObject::Connection& connection : m_workflow_connections)
            disconnect(connection);
        m_workflow_connections.clear();
        m_workflow_worker->stop();
        m_workflow_worker.reset();
    }
    m_workflow_worker = std::make_unique<WorkflowWorker>(*this);
    WorkflowWorker* worker = m_workflow_worker.get();
    m_workflow_connections << connect(this, &Manager::started, this, [worker] {
        if (!worker->is_started())
            worker->start();
    });
    m_workflow_connections
        << connect(this, &Manager::stopped, this, [worker] { worker->quit(); });
    if (!worker->thread()->isRunning())
        worker->start();
}

void Manager::stop_workflow_worker()
{
    if (m_workflow_worker)
        m_workflow_worker->quit();
}

// ----------------------------------------------------------------- tasks cache

QStringList Manager::delete_users_from_tasks_cache() const
{
    std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
    return m_delete_users_from_tasks_cache;
}

void Manager::add_user_to_delete_from_tasks_cache(const QString& user_id)
{
    std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
    m_delete_users_from_tasks_cache.append(user_id);
}

QStringList Manager::take_users_to_delete_from_tasks_cache()
{
    std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
    QStringList users;
    users.swap(m_delete_users_from_tasks_cache);
    return users;
}

std::shared_ptr<ReviewTaskWatcher> Manager::task_watcher() const
{
    std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
    return m_task_watcher;
}

void Manager::set_task_watcher(std::shared_ptr<ReviewTaskWatcher> watcher)
{
    std::lock_guard<std::mutex> guard(m_tasks_cache_mutex);
    m_task_watcher = std::move(watcher);
}

// ----------------------------------------------------------------- engines

EngineMap::iterator EngineMap::find(const QString& uid)
{
    return std::find_if(
        m_items.begin(), m_items.end(), [&uid](const value_type& item) { return item.first == uid; });
}

EngineMap::const_iterator EngineMap::find(const QString& uid) const
{
    return std::find_if(
        m_items.begin(), m_items.end(), [&uid](const value_type& item) { return item.first == uid; });
}

std::shared_ptr<Engine>& EngineMap::operator[](const QString& uid)
{
    const auto found = find(uid);
    if (found != m_items.end())
        return found->second;
    m_items.emplace_back(uid, nullptr);
    return m_items.back().second;
}

Manager::EngineMap Manager::engines() const
{
    std::lock_guard<std::mutex> guard(m_engines_mutex);
    return m_engines;
}

std::vector<std::shared_ptr<Engine>> Manager::engine_list() const
{
    std::lock_guard<std::mutex> guard(m_engines_mutex);
    std::vector<std::shared_ptr<Engine>> list;
    list.reserve(m_engines.size());
    for (const auto& [uid, engine] : m_engines)
        list.push_back(engine);
    return list;
}

Engine* Manager::get_engine(const QString& uid) const
{
    std::lock_guard<std::mutex> guard(m_engines_mutex);
    const auto found = m_engines.find(uid);
    return found == m_engines.end() ? nullptr : found->second.get();
}

Engine& Manager::add_engine(std::unique_ptr<Engine> engine)
{
    std::shared_ptr<Engine> shared = shared_engine(std::move(engine));
    Engine& result = *shared;
    std::shared_ptr<Engine> replaced;
    {
        std::lock_guard<std::mutex> guard(m_engines_mutex);
        auto& slot = m_engines[result.uid()];
        replaced.swap(slot);
        slot = std::move(shared);
    }
    return result;
}

std::shared_ptr<Engine> Manager::take_engine(const QString& uid)
{
    std::lock_guard<std::mutex> guard(m_engines_mutex);
    const auto found = m_engines.find(uid);
    if (found == m_engines.end())
        return nullptr;
    auto engine = std::move(found->second);
    m_engines.erase(found);
    return engine;
}

std::shared_ptr<Engine> Manager::make_engine(
    const QString& type, const EngineDef& definition, const std::optional<Binder>& binder)
{
    const auto found = m_engine_types.find(type);
    if (found == m_engine_types.end())
        throw EngineTypeMissing();
    return shared_engine(found->second(*this, definition, binder));
}

void Manager::load()
{
    // 1.
    if (m_engine_definitions.isEmpty())
        m_engine_definitions = m_dao->get_engines();
    // 2.
    EngineMap previous;
    {
        std::lock_guard<std::mutex> guard(m_engines_mutex);
        previous.swap(m_engines);
    }
    previous.clear();
    // 3.
    int loaded = 0;
    const QVector<EngineDef> definitions = m_engine_definitions;
    for (const EngineDef& definition : definitions) {
        const auto drop = [this, &definition] {
            m_engine_definitions.erase(
                std::remove_if(m_engine_definitions.begin(), m_engine_definitions.end(),
                    [&](const EngineDef& d) { return d.uid == definition.uid; }),
                m_engine_definitions.end());
        };
        if (m_engine_types.find(definition.engine) == m_engine_types.end()) {
            log->error("Cannot find {} engine type anymore", u8(definition.engine));
            drop();
            continue;
        }
        if (!QFileInfo(get_engine_db(definition.uid)).isFile()
            && !restore_missing_engine_db(get_engine_db(definition.uid))) {
            log->warn("Cannot find {} engine database file anymore", u8(definition.uid));
            drop();
            continue;
        }
        std::shared_ptr<Engine> engine;
        try {
            engine = make_engine(definition.engine, definition, std::nullopt);
        } catch (const EngineInitError& error) {
            log->error("Cannot initialize the engine {}, it is missing crucial info (like server "
                       "URL or token). Engine definition is {}.",
                error.what(), u8(repr(definition)));
            drop();
            continue;
        }
        Engine* raw = engine.get();
        {
            std::lock_guard<std::mutex> guard(m_engines_mutex);
            m_engines[definition.uid] = std::move(engine);
        }
        connect(raw, &Engine::online, this, &Manager::force_update_poll);
        // Back online before any configuration came: it is asked for now, not
        // an hour later, and starts the accounts that waited for it.
        connect(raw, &Engine::online, this, [this] {
            if (m_server_config_updater->first_run())
                m_server_config_updater->force_poll();
        });
        // Found out of reach after the start, as start_offline_engines()
        // would have found it before: it need not wait for a configuration.
        connect(raw, &Engine::offline, raw, [this, raw] {
            if (!m_started || m_is_paused || raw->is_started()
                || !m_server_config_updater->first_run())
                return;
            try {
                raw->start();
            } catch (const std::exception& error) {
                log->error("Could not start {}: {}", u8(raw->to_string()), error.what());
            }
        });
        ++loaded;
        Q_EMIT initEngine(raw);
    }
    // 4.
    if (loaded > 0) {
        if (m_tracker)
            m_tracker->send_metric(
                QStringLiteral("account"), QStringLiteral("count"), QString::number(loaded));
    }
}

bool Manager::restore_missing_engine_db(const QString& db) const
{
    // Something else in its place (a folder) is left for the user to look at.
    if (QFileInfo::exists(db) || dao::newest_good_backup(db).isEmpty())
        return false;
    log->warn("{} is missing", u8(repr(db)));
    try {
        if (!dao::restore_backup(db))
            return false;
    } catch (const std::exception& error) {
        log->error("Unable to restore {}: {}", u8(db), error.what());
        return false;
    }
    log->warn("{} restored from its newest good backup", u8(repr(db)));
    return true;
}

void Manager::force_update_poll()
{
    const qint64 last = m_updater->get_last_poll();
    if (last < 0)
        return;
    if (m_updater->get_next_poll() > FORCED_POLL_MIN_NEXT_S && last > FORCED_POLL_MIN_LAST_S)
        m_updater->force_poll();
}

void Manager::reload_client_global_headers()
{
    for (const auto& engine : engine_list()) {
        if (Remote* remote = engine->remote())
            remote->reload_global_headers();
    }
}

// ----------------------------------------------------------------- lifecycle

void Manager::start()
{
    m_started = true;
    // Each account's first requests, at once and side by side.
    for (const auto& engine : engine_list())
        engine->contact_server();
    if (!m_server_config_updater->first_run())
        start_engines();
    else
        start_offline_engines();
    if (qferrow::options().get_bool(QStringLiteral("is_frozen")))
        m_osi->register_protocol_handlers();
    Q_EMIT started();
}

void Manager::start_engines()
{
    for (const auto& engine : engine_list()) {
        if (m_is_paused)
            continue;
        try {
            engine->start();
            note_start_error(engine->uid(), std::nullopt);
        } catch (const MissingXattrSupport& error) {
            log->warn("Could not start {}: {}", u8(engine->to_string()), error.what());
            note_start_error(engine->uid(), QString::fromUtf8(error.what()));
        } catch (const std::exception& error) {
            log->error("Could not start {}: {}", u8(engine->to_string()), error.what());
            note_start_error(engine->uid(), QString::fromUtf8(error.what()));
        }
    }
}

void Manager::start_offline_engines()
{
    for (const auto& engine : engine_list()) {
        if (m_is_paused || !engine->is_offline())
            continue;
        try {
            engine->start();
            note_start_error(engine->uid(), std::nullopt);
        } catch (const std::exception& error) {
            log->error("Could not start {}: {}", u8(engine->to_string()), error.what());
            note_start_error(engine->uid(), QString::fromUtf8(error.what()));
        }
    }
}

void Manager::note_start_error(const QString& uid, const std::optional<QString>& error)
{
    std::lock_guard<std::mutex> guard(m_start_errors_mutex);
    if (error)
        m_start_errors.insert(uid, *error);
    else
        m_start_errors.remove(uid);
}

std::optional<QString> Manager::start_error(const QString& uid) const
{
    std::lock_guard<std::mutex> guard(m_start_errors_mutex);
    const auto found = m_start_errors.constFind(uid);
    if (found == m_start_errors.cend())
        return std::nullopt;
    return *found;
}

void Manager::stop()
{
    if (!m_db_disposed)
        m_dao->save_backup();
    for (const auto& engine : engine_list()) {
        if (engine->is_started())
            engine->stop();
    }
    m_osi->cleanup();
    dispose_db();
    Q_EMIT stopped();
    log->info("Manager stopped");
}

void Manager::set_application(QObject* application)
{
    m_application = application;
    m_action_reporter.store(dynamic_cast<ActionReporter*>(application));
    for (const auto& engine : engine_list()) {
        if (Remote* remote = engine->remote())
            remote->set_reporter(m_action_reporter.load());
    }
    if (m_sync_and_quit_worker)
        m_sync_and_quit_worker->set_application(application);
}

void Manager::close()
{
    try {
        stop();
    } catch (const RuntimeError& error) {
        log->debug("Ignored while closing the manager: {}", error.what());
    }
}

void Manager::suspend()
{
    if (m_is_paused)
        return;
    m_is_paused = true;
    for (const auto& engine : engine_list())
        engine->suspend();
    Q_EMIT suspended();
}

void Manager::resume()
{
    if (!m_is_paused)
        return;
    m_is_paused = false;
    for (const auto& engine : engine_list())
        engine->resume();
    Q_EMIT resumed();
}

} // namespace qferrow
