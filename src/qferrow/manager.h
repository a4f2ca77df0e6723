// The one application object: it owns the manager database, the bound
// accounts' engines, every application-wide worker and service, and the
// user's settings. Engines reach back through it for the home folder, the
// device id, their database paths, the proxy, the OS integration, the
// analytics tracker and the server-configuration poller. Lives on the main
// thread.
//
// The object is split by concern, one source file each:
//   manager.cpp           construction, services, start and stop, loading accounts
//   manager_settings.cpp  settings, preferences, their migrations, the proxy, opening files
//   manager_accounts.cpp  binding and unbinding accounts, their folders and databases,
//                         the login-kind probe
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "qferrow/constants.h"
#include "qferrow/objects.h"
#include "qferrow/options.h"
#include "qferrow/updater/constants.h"

namespace qferrow {

namespace dao {
class ManagerDAO;
}

class AbstractOSIntegration;
class ActionReporter;
class BaseUpdater;
class DatabaseBackupWorker;
class DefaultNotificationService;
class DirectEdit;
class Engine;
class ExtensionListener;
class Manager;
class ProcessAutoLockerWorker;
class Proxy;
class ReviewTaskWatcher;
class ServerOptionsUpdater;
class SyncAndQuitWorker;
class Tracker;
class Value;
class Worker;
class WorkflowWorker;

// The loaded engines in binding order (the manager database's order), by
// uid. Every list of accounts the user or the server sees follows it: "the
// first account" is the first one bound, whatever its uid.
class EngineMap
{
public:
    using value_type = std::pair<QString, std::shared_ptr<Engine>>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    void clear() { m_items.clear(); }
    void swap(EngineMap& other) { m_items.swap(other.m_items); }
    iterator find(const QString& uid);
    const_iterator find(const QString& uid) const;
    // The slot of `uid`; a new uid goes last.
    std::shared_ptr<Engine>& operator[](const QString& uid);
    void erase(iterator position) { m_items.erase(position); }

private:
    std::vector<value_type> m_items;
};

// Builds the engine of one account type: with a binder it binds the account,
// without one it loads the stored account.
using EngineFactory = std::function<std::unique_ptr<Engine>(
    Manager& manager, const EngineDef& definition, const std::optional<Binder>& binder)>;

struct ManagerOptions
{
    // Replaces how "QMFERROW" engines are built (tests give engines options
    // of their own); empty: the real engine.
    EngineFactory engine_factory;
};

class Manager : public QObject
{
    Q_OBJECT

public:
    // =============================================================== manager.cpp

    // `home`: the application home; empty: the `qmferrow_home` option. It is
    // created (its parent must exist). A manager database that cannot be
    // migrated ends the process with code 0 (SystemExit, see system_exit.h).
    explicit Manager(const QString& home = {}, QObject* parent = nullptr);
    Manager(const QString& home, ManagerOptions options, QObject* parent = nullptr);
    // Ends the workers that stop() leaves running, then the engines.
    ~Manager() override;

    const QString& home() const { return m_home; }
    QString version() const;
    dao::ManagerDAO& dao() const { return *m_dao; }
    AbstractOSIntegration& osi() const { return *m_osi; }
    Tracker& tracker() const { return *m_tracker; }
    ServerOptionsUpdater& server_config_updater() const { return *m_server_config_updater; }
    BaseUpdater& updater() const { return *m_updater; }
    DefaultNotificationService& notification_service() const { return *m_notification_service; }
    DatabaseBackupWorker* db_backup_worker() const { return m_db_backup_worker.get(); }
    SyncAndQuitWorker& sync_and_quit_worker() const { return *m_sync_and_quit_worker; }
    ProcessAutoLockerWorker& autolock_service() const { return *m_autolock_service; }
    DirectEdit& direct_edit() const { return *m_direct_edit; }
    WorkflowWorker* workflow_worker() const { return m_workflow_worker.get(); }
    const QString& direct_edit_folder() const { return m_direct_edit_folder; }
    // The GUI or console application, which stores itself here.
    QObject* application() const { return m_application; }
    // An application that reports file progress (the GUI) becomes the
    // reporter of every account's server client, and of those built later.
    void set_application(QObject* application);
    ActionReporter* action_reporter() const { return m_action_reporter.load(); }

    bool is_paused() const { return m_is_paused; }
    bool restart_needed() const { return m_restart_needed; }
    bool prompted_wrong_channel() const { return m_prompted_wrong_channel; }
    void set_prompted_wrong_channel(bool value) { m_prompted_wrong_channel = value; }
    // The version of the previous run (packaged builds), else no value.
    const std::optional<QString>& old_version() const { return m_old_version; }

    // Server user ids whose cached review tasks must go; any thread.
    QStringList delete_users_from_tasks_cache() const;
    void add_user_to_delete_from_tasks_cache(const QString& user_id);
    // Gives the ids and forgets them (the review-task worker).
    QStringList take_users_to_delete_from_tasks_cache();
    // The tasks window's side of the review tasks, set by the desktop
    // application (none for the console); any thread.
    std::shared_ptr<ReviewTaskWatcher> task_watcher() const;
    void set_task_watcher(std::shared_ptr<ReviewTaskWatcher> watcher);

    // ----- loaded engines, in binding order. Any thread: each call gives a
    // snapshot, which keeps its engines alive while it is held.
    using EngineMap = qferrow::EngineMap;
    EngineMap engines() const;
    std::vector<std::shared_ptr<Engine>> engine_list() const;
    Engine* get_engine(const QString& uid) const;
    // Keeps an engine built by the caller (replacing one of the same uid).
    Engine& add_engine(std::unique_ptr<Engine> engine);
    // The engine leaves the manager (stopped by its caller); none for an unknown uid.
    std::shared_ptr<Engine> take_engine(const QString& uid);

    // Starts the application's services: emits `started`; the engines start
    // now when a first server configuration was already applied.
    void start();
    // Backs up the manager database, stops the engines, cleans up the OS
    // integration, closes the manager database and emits `stopped`.
    void stop();
    // stop(), a RuntimeError from it ignored.
    void close();
    void suspend();
    void resume();
    // (Re)builds the engines from the engine definitions.
    void load();
    // Every loaded account's server client rebuilds its default headers.
    void reload_client_global_headers();

    // Built once the feature `tasks_management` is on (also called when the
    // user switches it on); does nothing when the worker exists.
    void create_workflow_worker();
    void stop_workflow_worker();

    // Closes the manager on leaving a scope.
    class Closing
    {
    public:
        explicit Closing(Manager& manager)
            : m_manager(manager)
        { }
        ~Closing() { m_manager.close(); }
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;

    private:
        Manager& m_manager;
    };

    // =============================================================== manager_settings.cpp

    // 32 hexadecimal digits, made from a time-based UUID on first use and stored.
    QString device_id() const;

    std::optional<QString> get_config(
        const QString& key, const std::optional<QString>& default_value = std::nullopt) const;
    // Sets the option with setter "manual" and stores the value only when the
    // option's value changed; a key that names no option, or a value refused,
    // is logged and stores nothing.
    void set_config(const QString& key, const Value& value);

    // The QML settings call these and the other Q_INVOKABLE ones below.
    Q_INVOKABLE bool get_direct_edit_auto_lock() const;
    Q_INVOKABLE void set_direct_edit_auto_lock(bool value);
    // KeyError for a name that is no feature.
    Q_INVOKABLE bool get_feature_state(const QString& name) const;
    // Sets the feature's option with `setter`, writes the features the user
    // chose into config.ini and emits featureUpdate. KeyError for a name that
    // is no feature (nothing written then).
    Q_INVOKABLE void set_feature_state(
        const QString& name, bool value, Setter setter = Setter::Manual);
    bool get_auto_update() const;
    void set_auto_update(bool value);
    Q_INVOKABLE bool get_auto_start() const;
    Q_INVOKABLE void set_auto_start(bool value);
    Q_INVOKABLE bool use_light_icons() const;
    Q_INVOKABLE void set_light_icons(bool value);
    bool use_sentry() const;
    void set_sentry(bool value);
    QString get_update_channel() const;
    void set_update_channel(const QString& value);
    Q_INVOKABLE QString get_log_level() const;
    Q_INVOKABLE void set_log_level(const QString& value);
    DelAction get_deletion_behavior() const;
    void set_deletion_behavior(DelAction behavior);
    bool preferences_metrics_chosen() const { return m_preferences_metrics_chosen; }

    std::shared_ptr<const Proxy> proxy() const;
    // "" when every account's server is reached through the proxy and it is
    // now the one in force; "PROXY_INVALID" when one is not, and then no
    // account, nor the stored setting, changes.
    QString set_proxy(const std::shared_ptr<const Proxy>& proxy);

    // Opens a file, folder or web address with its default application, or
    // shows it selected in the file manager. OSError for a full disk;
    // NoAssociatedSoftware when no application opens the file; other
    // failures are logged.
    void open_local_file(const QString& path, bool select = false);
    void open_help();
    // version, auto_start, auto_update, channel, device_id, tracker_id,
    // tracking, sentry, qt_version, runtime_version, client_library_version,
    // os, machine, appname.
    QVariantMap get_metrics() const;

    // Logs the features, the options set, the manager's and each account's
    // metrics, then writes the support report (report.h) at `path` or its
    // default place and gives its path. Errors reach the caller.
    QString generate_report(const std::optional<QString>& path = std::nullopt);
    // Writes the CSV of the account's Direct Transfer session on the global
    // thread pool, between the account database's sessionUpdated(false) and
    // sessionUpdated(true). False, and nothing started, without such a session.
    bool generate_csv(qint64 session_id, Engine& engine);

    // =============================================================== manager_accounts.cpp

    // Which login the server offers, from its browser login page: OLD for a
    // 404, NEW for a status below 400, 401 or 403, else UNKNOWN. A page that
    // cannot be reached raises StartupPageConnectionError, or gives UNKNOWN
    // without `raise_error`.
    Login get_server_login_type(const QString& server_url, bool raise_error = true) const;
    Engine& bind_server(const QString& local_folder, const QString& url, const QString& username,
        const QString& password = {}, const std::optional<Token>& token = std::nullopt,
        const std::optional<QString>& name = std::nullopt, bool start_engine = true,
        bool check_credentials = true);
    // Adds an account. EngineTypeMissing, FolderAlreadyUsed, or what building
    // the engine raised; a failure leaves no Engines row and no database file.
    Engine& bind_engine(const QString& engine_type, const QString& local_folder,
        const std::optional<QString>& name, const Binder& binder, bool starts = true);
    // Removes an account; with `purge` also its local folder (symbolic links
    // inside are removed, never followed). An unknown uid does nothing.
    // By value: callers pass the engine's own uid(), gone with the engine.
    void unbind_engine(QString uid, bool purge = false);
    // False when the path equals, contains or lies inside an account's folder.
    bool check_local_folder_available(const QString& path) const;
    void update_engine_path(const QString& uid, const QString& path);
    // home/"qferrow_{uid}.db".
    QString get_engine_db(const QString& uid) const;
    // The account database and its "-shm" and "-wal" files; a missing file is
    // no error, other errors are logged and the next file is still tried.
    void remove_engine_dbs(const QString& uid) const;
    void dispose_db();

    // =============================================================== other parts
    // ValueError when the file is not managed or no loaded engine owns it.
    QString get_metadata_infos(const QString& path, bool edit = false) const;

public Q_SLOTS:
    void start_engines();
    // The accounts whose server was out of reach when they were loaded: they
    // start offline at once rather than wait for a server configuration that
    // only their server could give.
    void start_offline_engines();

    // ----- run state, context actions, sync status (manager_context.cpp)
    // Whether start() ran.
    bool is_started() const { return m_started.load(); }
    // The error that the manager's last start of that account ended with;
    // none when it started or was not started yet. Any thread.
    std::optional<QString> start_error(const QString& uid) const;
    // Whether any loaded account is synchronising.
    bool is_syncing() const;
    // The "qferrowroot" attribute of the nearest folder, from `path` upwards,
    // that has one; empty when none has.
    QString get_root_id(const QString& path) const;
    // The file-manager context actions on a synchronised path; an unmanaged
    // path is logged, never raised.
    void ctx_access_online(const QString& path);
    // The address copied to the clipboard; empty when the path is not
    // managed or the clipboard could not be written (both logged).
    QString ctx_copy_share_link(const QString& path);
    void ctx_edit_metadata(const QString& path);
    // The states of the folder's children to the file-manager extension.
    void send_sync_status(const QString& path);
    // True once a first server configuration was applied, waiting up to
    // `timeout` seconds for it with an event loop running (its events go on
    // being handled meanwhile).
    bool wait_for_server_config(int timeout = 10);

Q_SIGNALS:
    void newEngine(qferrow::Engine* engine);
    void dropEngine(const QString& uid);
    void initEngine(qferrow::Engine* engine);
    void started();
    void stopped();
    void suspended();
    void resumed();
    void reloadIconsSet(bool light);
    void directEdit(const QString& server_url, const QString& doc_id, const QString& user,
        const QString& download_url);
    void restartNeeded();
    void featureUpdate(const QString& name, bool value);
    void directTransferStats(bool folderish, qint64 size);

private:
    // manager.cpp
    void construct();
    [[noreturn]] void handle_failed_migration();
    void force_update_poll();
    // An account database deleted while its backups remain is restored, as a
    // damaged one is; false when there is nothing to restore it from.
    bool restore_missing_engine_db(const QString& db) const;
    void start_worker_on(Worker& worker, bool on_started);
    void note_start_error(const QString& uid, const std::optional<QString>& error);
    std::shared_ptr<Engine> make_engine(
        const QString& type, const EngineDef& definition, const std::optional<Binder>& binder);

    // manager_settings.cpp
    // 32 hexadecimal digits of a new time-based (version 1) UUID.
    static QString time_based_uid();
    void create_proxy();
    void restore_settings();

    ManagerOptions m_options;

    // ----- manager_context.cpp
    // "VERSION" in the `qmferrow_home` folder: the version and a line feed.
    // Packaged builds write it at start.
    void write_version_file();
    friend class ManagerTestAccess;
    std::atomic<bool> m_started { false }; // start() sets it

    QString m_home;
    std::unique_ptr<dao::ManagerDAO> m_dao;
    std::unique_ptr<ServerOptionsUpdater> m_server_config_updater;
    std::unique_ptr<BaseUpdater> m_updater;
    std::unique_ptr<DefaultNotificationService> m_notification_service;
    std::unique_ptr<AbstractOSIntegration> m_osi;
    QString m_direct_edit_folder;
    std::map<QString, EngineFactory> m_engine_types;
    std::unique_ptr<DatabaseBackupWorker> m_db_backup_worker;
    std::unique_ptr<Tracker> m_tracker;
    std::unique_ptr<SyncAndQuitWorker> m_sync_and_quit_worker;
    std::unique_ptr<ProcessAutoLockerWorker> m_autolock_service;
    std::unique_ptr<DirectEdit> m_direct_edit;
    std::unique_ptr<WorkflowWorker> m_workflow_worker;
    QVector<QMetaObject::Connection> m_workflow_connections;
    // Packaged builds whose OS integration offers one; goes first, as it
    // reads the manager and its integration.
    std::unique_ptr<ExtensionListener> m_extension_listener;
    QObject* m_application = nullptr;
    std::atomic<ActionReporter*> m_action_reporter { nullptr };

    mutable std::mutex m_proxy_mutex;
    std::shared_ptr<const Proxy> m_proxy;
    mutable std::mutex m_device_id_mutex;
    mutable QString m_device_id;

    // Engines: written on the main thread, read from any.
    mutable std::mutex m_engines_mutex;
    mutable std::mutex m_start_errors_mutex;
    QHash<QString, QString> m_start_errors; // by engine uid
    EngineMap m_engines;
    QVector<EngineDef> m_engine_definitions; // main thread only

    mutable std::mutex m_tasks_cache_mutex;
    QStringList m_delete_users_from_tasks_cache;
    std::shared_ptr<ReviewTaskWatcher> m_task_watcher; // under m_tasks_cache_mutex

    std::optional<QString> m_old_version;
    bool m_prompted_wrong_channel = false;
    bool m_preferences_metrics_chosen = false;
    bool m_is_paused = false;
    bool m_restart_needed = false;
    bool m_db_disposed = false;
};

} // namespace qferrow
