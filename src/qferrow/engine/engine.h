// The engine of one bound account: its account database, local and server
// clients, queue manager and processors, their threads and its lifecycle
// (start, stop, suspend, resume, reinitialise, unbind, offline), the staging
// folders, the folder locks of processors and the transfer callback that
// interrupts transfers. Binding, the stored token and the root folder checks
// are in engine_binding.cpp. Lives on the user-interface thread.
//
// With synchronisation on, the watchers are created through create_thread()
// with the names "LocalWatcher" and "RemoteWatcher" and kept in the thread
// list; the remote watcher's loop starts when the local watcher's first full
// scan ends (its localScanFinished connected to remote_watcher()->run()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include "qferrow/client/local/base.h"
#include "qferrow/clock.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/engine/staging_area.h"
#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"

namespace qferrow {

namespace dao {
class EngineDAO;
}

class Engine;
class LocalWatcher;
class Manager;
class Processor;
class Remote;
class RemoteWatcher;
class ServerContact;
struct ContactResult;
struct RemoteOptions;

// The record of an engine's binding, for Direct Edit and the user interface.
struct ServerBindingSettings
{
    QString server_url;
    bool web_authentication = false;
    QString username;
    QString local_folder;
    bool initialized = true;
    std::optional<QString> server_version;
    std::optional<QString> password;
    bool pwd_update_required = false;
};

// What an engine is built with besides its account; the defaults are the
// running system's clients and the processors of the synchronisation.
struct EngineOptions
{
    int processors = 10;
    // Builds the server client (tests may replace it).
    std::function<std::unique_ptr<Remote>(Engine& engine, RemoteOptions options)> remote_factory;
    // Builds the local client; default get_local_client().
    std::function<std::unique_ptr<LocalClientMixin>(
        const QString& folder, DigestCallback callback, const QString& download_dir)>
        local_factory;
    // Builds a processor bound to the getter; default: the synchronisation's.
    std::function<std::unique_ptr<ProcessorBase>(Engine& engine, ItemGetter getter)>
        processor_factory;
    // The extended-attribute probe of the root; default check_fs_marker().
    std::function<bool(Engine& engine)> fs_marker;
    // The clock of the retry times.
    Clock* clock = nullptr;
    // False: no watchers even with synchronisation on, for callers that
    // write the pair states themselves.
    bool watchers = true;
    // False: no local watcher (the remote side alone, its local side written
    // by the caller).
    bool local_watcher = true;
};

class Engine : public QObject, public EngineWorkerHost, public QueueManagerHost
{
    Q_OBJECT

public:
    static inline const QString type = QStringLiteral("QMFERROW");

    // Binds now when `binder` is given, else loads the stored account.
    // EngineInitError for a loaded account without server URL; binding
    // failures are raised after the database was closed.
    Engine(Manager& manager, const EngineDef& definition,
        const std::optional<Binder>& binder = std::nullopt, EngineOptions options = {});
    ~Engine() override;

    // ----- fields
    Manager& manager() const { return m_manager; }
    const QString& uid() const { return m_uid; }
    const QString& name() const { return m_name; }
    QString local_folder() const;
    QString folder() const { return local_folder(); }
    const QString& version() const { return m_version; }
    QString server_url() const;
    QString hostname() const;
    QString remote_user() const;
    bool web_authentication() const { return m_web_authentication; }
    const std::optional<Token>& token() const { return m_token; }
    bool has_token() const;
    const QString& wui() const { return m_wui; }
    const std::optional<QString>& force_ui() const { return m_force_ui; }
    double timeout() const { return m_timeout; }
    dao::EngineDAO& dao() const { return *m_dao; }
    LocalClientMixin& local() const { return *m_local; }
    Remote* remote() const { return m_remote.get(); }
    QueueManager& queue_manager() const { return *m_queue_manager; }
    // None without the synchronisation feature.
    RemoteWatcher* remote_watcher() const { return m_remote_watcher.get(); }
    LocalWatcher* local_watcher() const { return m_local_watcher.get(); }
    QString download_dir() const;
    // Where downloads are staged; download_dir() is its folder.
    StagingArea staging() const;
    const QString& csv_dir() const { return m_csv_dir; }
    QString doc_container_type() const { return QStringLiteral("Automatic"); }
    int processors() const { return m_processors; }
    // The threads of create_thread(), a copy. A processor's thread is freed
    // once it has finished: off the UI thread use processor_workers().
    QVector<WorkerThread*> threads() const;
    // The live processors, each kept alive by the copy.
    std::vector<std::shared_ptr<ProcessorBase>> processor_workers() const;
    // Whether a processor works on that pair now (a copy of it may wait for
    // a retry meanwhile, postponed while this one held it).
    bool is_processing_pair(qint64 pair_id) const;

    // ----- lifecycle
    void start();
    void stop();
    void suspend();
    void resume();
    void reinit();
    // Without `revoke_token` the server keeps the token: another account of
    // the same user and server may hold it too.
    void unbind(bool revoke_token = true);
    bool is_started() const { return !m_stopped.load(); }
    bool is_stopped() const override { return m_stopped.load(); }
    bool is_paused() const override { return m_paused.load(); }
    bool is_syncing() const { return m_sync_started.load(); }
    // The first pass since start: the local watcher calls set_local_scan_done()
    // once its first full scan has ended, the remote watcher
    // set_remote_pass_done() once its first pass over the server has ended.
    // Without synchronisation there is no pass to wait for. stop() clears both.
    void set_local_scan_done() { m_local_scan_done.store(true); }
    void set_remote_pass_done() { m_remote_pass_done.store(true); }
    bool is_first_pass_done() const;
    // The local watcher still holds file-system events or runs a scan.
    bool local_events_waiting() const;
    // Nothing queued, running, waiting for its retry, waiting in the local
    // watcher or still to come from the remote watcher's pass: what a finished
    // synchronisation waits for. Any thread.
    bool is_idle() const;
    void set_offline(bool value = true);
    bool is_offline() const { return m_offline.load(); }
    // Why the local folder of a synchronised account cannot be used, found
    // when the engine was built or started: missing, a link, not a folder,
    // without its root mark. The engine then stays stopped (rootDeleted tells
    // the user interface) until the user re-creates it, follows it or unbinds
    // it; none of its items is ever taken for a local deletion. Any thread.
    std::optional<QString> root_error() const;
    // Stopped until the user acts: a lost local folder or refused credentials.
    bool waits_for_user() const { return root_error() || has_invalid_credentials(); }
    // The first requests of an account loaded at start (the HTTPS probe of a
    // packaged build, then the upload handlers) on a thread of their own, so
    // that its server holds nothing else; the manager's start and the
    // engine's start ask for them, once. A server out of reach makes the
    // account offline (the remote watcher's probe brings it back), a refused
    // token asks for a new login, and an answer that no Quarmo server gives
    // makes it offline with contact_error() and is asked again later.
    void contact_server();
    // Why the server's answer at start cannot be used, while it is asked
    // again; none once it answered. Any thread.
    std::optional<QString> contact_error() const;
    // The local folders that the inotify watch limit left unwatched: above 0,
    // the account works degraded, finding their changes by periodic scans.
    int unwatched_folders() const;

    // ----- workers that end on an error (engine_health.cpp)
    // A watcher whose loop ends on an error (a failing disk or database), or
    // the processors suspended by a full disk, start again after a wait of
    // 30 s that doubles at each failed start up to 10 min, on the engine's
    // clock (failures while it waits belong to the same round); a worker
    // back at work after its start (a finished scan or pass, a synchronised
    // pair) clears its failure and its wait.
    static constexpr double WORKER_RETRY_FIRST_S = 30;
    static constexpr double WORKER_RETRY_MAX_S = 600;
    // The workers in failure now ("LocalWatcher", "RemoteWatcher",
    // "Processors"), with their error. Any thread.
    QMap<QString, QString> failed_workers() const;
    // Any thread.
    bool has_failed_worker() const { return m_failed_workers.load() > 0; }
    // The wait before the worker's next start; 0 when it is not waiting.
    double worker_retry_delay(const QString& name) const;
    // A worker that failed again after a restart, or a remote pass that
    // failed again at the next one, with its error: a fault that waiting did
    // not mend. Any thread.
    struct WorkerFailure
    {
        QString worker;
        QString error;
    };
    std::optional<WorkerFailure> lasting_failure() const;

    // ----- the account database's upkeep (engine_health.cpp), run by the
    // manager's database backup worker: the integrity check that the opening
    // left out, then the backups.
    // The first upkeep waits until it costs the user nothing: the engine idle
    // after its first pass, stopped or paused, or UPKEEP_MAX_DELAY_S after its
    // start at the latest. Later ones (the hourly backups) run at once.
    bool database_upkeep_ready() const;
    // The deferred check when still due, then a backup. A file found unhealthy
    // is not copied over the good backups: the engine is suspended, the
    // manager asks for a restart (whose opening repairs the file) and
    // lasting_failure() says why. False when it could not run (a busy file)
    // and is still due. Any thread.
    bool run_database_upkeep();
    static constexpr qint64 UPKEEP_MAX_DELAY_S = 10 * 60;
    // Starts the failed workers whose wait is over (the engine's timer
    // calls it every second).
    void restart_failed_workers();

    // ----- binding and credentials (engine_binding.cpp)
    void set_invalid_credentials(bool value = true, const std::optional<QString>& reason = {});
    bool has_invalid_credentials() const { return m_invalid_credentials.load(); }
    void update_token(const Token& token, const QString& username);
    ServerBindingSettings get_binder() const;
    std::unique_ptr<Remote> init_remote();
    // init_remote() kept as remote(); a token that the server refuses (its
    // 401) leaves none and marks the credentials invalid instead, so that the
    // account asks for a new login while the others run.
    void init_remote_or_ask_login();
    bool check_fs_marker();

    // ----- account operations (engine_account.cpp)
    DocPairs get_conflicts() const;
    // "uid", "conflicted_files", "error_files", "files_size", "invalid_credentials",
    // "sync_files", "sync_folders", "syncing", "unsynchronized_files",
    // "failed_workers" (their names), "unwatched_folders" (see below).
    QVariantMap get_metrics() const;
    // Each does nothing for an unknown row id.
    void retry_pair(qint64 row_id);
    void ignore_pair(qint64 row_id, const QString& reason);
    // An unsynchronised pair becomes a local creation again and is queued,
    // with its descendants; any other pair is left alone.
    void unignore_pair(qint64 row_id);
    void resolve_with_local(qint64 row_id);
    void resolve_with_remote(qint64 row_id);
    // Marks a conflict whose two sides are the same synchronised; else, with
    // `emit`, announces it. Never raises.
    void conflict_resolver(qint64 row_id, bool emit = true);
    // A filter is a server path: remote parent path, "/" and remote ref.
    void add_filter(const QString& path);
    void remove_filter(const QString& path);
    void delete_doc(const QString& path, const std::optional<DelAction>& mode = std::nullopt);
    // The same for that very pair (read again by its id), whatever else is
    // recorded at its path.
    void delete_doc(const DocPair& pair, const std::optional<DelAction>& mode = std::nullopt);
    void rollback_delete(const QString& path);
    // Whether an interface listens to docDeleted and can ask the user what a
    // local deletion does; without one, the deletion behaviour applies at once.
    bool can_ask_about_deletions() const;
    static bool local_rollback(const std::optional<bool>& force = std::nullopt);
    void set_ui(const QString& value, bool overwrite = true);
    // The web address of a server document's metadata page.
    QString get_metadata_url(const QString& remote_ref, bool edit = false) const;
    QString get_task_url(const QString& remote_ref, bool edit = false) const;
    void open_remote(const std::optional<QString>& url = std::nullopt);
    void open_edit(const QString& remote_ref, const QString& remote_name);
    QString get_user_full_name(const QString& user_id, bool cache_only = false);
    void send_task_notification(
        const QString& task_id, const QString& remote_path, const QString& title);
    bool have_folder_upload();
    // How a notice names a folder of the account: its server name, and for
    // the top of the local folder, which only holds the synchronised folders,
    // the local folder's own name, the one the user sees.
    std::optional<QString> folder_notice_name(const DocPair& folder) const;

    // ----- Direct Transfer (engine_direct_transfer.cpp)
    // `local_paths`: absolute local path -> size, every item to send (each
    // chosen folder with everything below it). Plans on Qt's global pool.
    void direct_transfer_async(const QMap<QString, qint64>& local_paths,
        const QString& remote_parent_path, const QString& remote_parent_ref,
        const QString& remote_parent_title, const QString& document_type,
        const QString& container_type, const QString& duplicate_behavior = QStringLiteral("create"),
        const std::optional<QString>& last_local_selected_location = std::nullopt,
        const std::optional<QString>& last_local_selected_doc_type = std::nullopt,
        const std::optional<QString>& new_folder = std::nullopt,
        const std::optional<QString>& new_folder_type = std::nullopt);
    // The same planning on the calling thread, without document types.
    void direct_transfer(const QMap<QString, qint64>& local_paths,
        const QString& remote_parent_path, const QString& remote_parent_ref,
        const QString& remote_parent_title,
        const QString& duplicate_behavior = QStringLiteral("create"),
        const std::optional<QString>& last_local_selected_location = std::nullopt,
        const std::optional<QString>& last_local_selected_doc_type = std::nullopt,
        const std::optional<QString>& new_folder = std::nullopt,
        const std::optional<QString>& new_folder_type = std::nullopt);
    // Blocks until no planning task of this engine runs.
    void wait_for_plannings();
    // Announces a session that is DONE.
    void handle_session_status(const std::optional<Session>& session);
    void cancel_upload(qint64 transfer_uid);
    void cancel_session(qint64 session_uid);
    void resume_session(qint64 session_uid);
    // One paused transfer: `nature` "download" or "upload"; a missing one is
    // left alone.
    void resume_transfer(const QString& nature, qint64 uid, bool is_direct_transfer = false);
    // "Pictures (+1,234)" for 1,235 items whose first path ends in Pictures.
    static QString session_description(const QStringList& sorted_paths);
    // The processor side: the handler of "direct_transfer" pairs (wrapper
    // included), registered by every engine.
    void handle_doc_pair_dt(Processor& processor, DocPair& pair);
    void synchronize_direct_transfer(DocPair& pair);
    // `item`: the document the item made, listed in its session as it ends.
    void direct_transfer_end(const DocPair& pair, bool cancelled, bool recursive = false,
        const QJsonObject* item = nullptr);
    void direct_transfer_cancel(const DocPair& pair) { direct_transfer_end(pair, true, true); }
    // Once per process; every engine calls it when built.
    static void register_direct_transfer_handler();
    // The absolute path of a Direct Transfer pair's source.
    static QString direct_transfer_source(const DocPair& pair);

    // ----- folders
    void set_local_folder(const QString& path);
    // The fields alone (the manager's update_engine_path).
    void set_local_folder_field(const QString& path);
    // Held by the calling processor until its release_folder_lock().
    void set_local_folder_lock(const QString& path);
    void release_folder_lock();
    // Every folder lock held now (root-relative paths).
    QStringList folder_locks() const;
    // Whether another processor's folder lock covers the path (the folder
    // itself or anything below it).
    bool is_folder_locked(const QString& path) const;
    // Grows each time a folder lock is set or released: unchanged around a
    // reader's work, no folder was moved or deleted under it meanwhile.
    quint64 folder_lock_changes() const { return m_folder_lock_changes.load(); }

    // ----- threads and processors
    WorkerThread* create_thread(Worker* worker, const QString& name, bool start_connect = true);
    std::shared_ptr<ProcessorBase> create_processor(ItemGetter getter) override;
    void cancel_action_on(qint64 pair_id) override;
    void stop_processor_on(const QString& path);
    // The transfer callback: raises ThreadInterrupt or PairInterrupt.
    void suspend_client();

    void dispose_db();
    bool use_trash() const;
    // "<Engine name=..., server_url=..., has_token=..., is_offline=..., uid=..., type=...>".
    QString to_string() const;

    // ----- EngineWorkerHost
    void increase_error(DocPair& pair, const QString& error, const std::optional<QString>& details,
        int increment) override;
    void remove_transfer(
        const QString& kind, const QString& path, bool is_direct_transfer) override;
    int error_threshold() const override;
    void push_error(const DocPair& pair, std::exception_ptr exception) override;
    void send_metric(const QString& category, const QString& action, const QString& label) override;
    void send_server_metrics(const QVariantMap& metrics) override;
    QString local_abspath(const QString& local_path) const override;

public Q_SLOTS:
    // Sets the sync-started flag and emits syncStarted once items are queued.
    void check_sync_start(std::optional<qint64> row_id = std::nullopt);
    // Emits syncCompleted once nothing is queued, pending, running or in error.
    void check_sync_completed();
    // Drops from the error queue the pairs that need no retry any more.
    void forget_settled_retries();
    // The local folder was deleted, moved, or replaced by a link: the workers
    // stop, so that nothing is written where the folder used to be, until
    // the user chooses (re-create, follow or unbind) and the engine starts again.
    void stop_for_lost_root();

Q_SIGNALS:
    void started();
    void syncStarted(int queue_size);
    void syncCompleted();
    void syncSuspended();
    void syncResumed();
    void invalidAuthentication();
    void authChanged(const QString& uid);
    void offline();
    void online();
    void noSpaceLeftOnDevice();
    void rootDeleted();
    void rootMoved(const QString& path);
    void docDeleted(const QString& path);
    void fileAlreadyExists(const QString& path, const QString& other);
    void uiChanged(const QString& uid);
    void newConflict(qint64 row_id);
    void newError(qint64 row_id);
    void newQueueItem(std::optional<qint64> row_id);
    void newReadonly(const QString& name, const std::optional<QString>& parent);
    void deleteReadonly(const QString& name);
    void newLocked(const QString& name, const QString& owner, const QDateTime& when);
    void errorOpenedFile(const qferrow::DocPair& pair);
    void longPathError(const qferrow::DocPair& pair);
    void newSyncStarted(const QVariantMap& metrics);
    void newSyncEnded(const QVariantMap& metrics);
    void directTranferError(const QString& path);
    void directTransferNewFolderError();
    void directTransferNewFolderSuccess(const QString& path);
    void directTransferSessionFinished(
        const QString& uid, const QString& remote_ref, const QString& remote_path);
    void displayPendingTask(
        const QString& uid, const QString& task_id, const QString& path, const QString& title);
    void stopRequested(); // `_stop`: connected to every worker's quit
    // A worker ended on an error: the account does not synchronise until it
    // is back (workerRecovered).
    void workerFailed(const QString& name, const QString& error);
    void workerRecovered(const QString& name);
    void scanPair(const QString& remote_path); // `_scanPair`

private:
    // engine.cpp
    void set_download_dir();
    void set_csv_dir_or_cleanup();
    void create_queue_manager();
    void create_remote_watcher();
    void create_local_watcher();
    void drop_local_watcher();
    void thread_cleanup();
    void make_local_client(const QString& folder);

    // engine_health.cpp
    void watch_workers();
    void worker_failed(const QString& name, const QString& error);
    void worker_back(const QString& name);
    void clear_failed_workers();
    Clock& retry_clock() const;

    // engine_direct_transfer.cpp: transfers at start and on resume
    void manage_staled_transfers();
    void resume_suspended_transfers();
    void resume_transfers(const QString& nature, const Transfer* transfer, bool is_direct_transfer);

    // engine_direct_transfer.cpp
    void plan_direct_transfer(const QMap<QString, qint64>& local_paths, QString remote_parent_path,
        QString remote_parent_ref, const QString& remote_parent_title, QString document_type,
        QString container_type, const QString& duplicate_behavior,
        const std::optional<QString>& last_local_selected_location,
        const std::optional<QString>& last_local_selected_doc_type,
        const std::optional<QString>& new_folder, const std::optional<QString>& new_folder_type);
    // False when the folder could not be created (already reported).
    bool create_new_folder(const QString& name, const std::optional<QString>& type,
        QString& remote_parent_path, QString& remote_parent_ref);
    // `total`: the session's own; without it, the items it listed.
    void send_session_metrics(
        qint64 session_uid, std::optional<qint64> total, const QString& status);

    // engine_binding.cpp
    void bind(const Binder& binder);
    void load_configuration();
    QString token_key() const;
    void store_token();
    std::optional<Token> load_token();
    // The HTTPS probe of a packaged build (any thread): the https address when
    // the server answers there.
    std::optional<QString> probe_https();
    // Takes the probe's address (the UI thread).
    void adopt_https(const QString& candidate);
    void on_contact(const ContactResult& result, double delay);
    void drop_contact();
    void setup_local_folder(bool check);
    // Records and logs root_error(); true when the local folder is lost.
    bool check_lost_root();
    std::optional<QString> lost_root_reason() const;
    // Every folder synchronised at the top of the local folder is gone from
    // it (and there was one): the folder was emptied in place.
    bool synchronised_folders_missing() const;
    void check_fs(const QString& path);
    void check_root();
    // The local folder's own modes, kept before the folder is made read-only
    // and given back when the account is unbound.
    void remember_local_folder_mode();
    void restore_local_folder_mode();
    void add_top_level_state();
    void set_root_icon();
    void send_roots_metrics();
    bool fs_marker();

    Manager& m_manager;
    EngineOptions m_options;
    QString m_uid;
    QString m_name;
    QString m_version;
    int m_processors;

    mutable std::mutex m_fields_mutex; // the texts that other threads read
    QString m_local_folder;
    QString m_server_url;
    QString m_hostname;
    QString m_remote_user;
    QString m_download_dir;
    StagingArea m_staging;
    bool m_download_dir_set = false;
    QString m_csv_dir;

    bool m_web_authentication = false;
    std::optional<Token> m_token;
    QString m_password;
    QString m_wui = QStringLiteral("web");
    std::optional<QString> m_force_ui;
    double m_timeout = 60;

    std::unique_ptr<dao::EngineDAO> m_dao;
    std::unique_ptr<LocalClientMixin> m_local;
    std::unique_ptr<Remote> m_remote;
    std::unique_ptr<QueueManager> m_queue_manager;
    std::unique_ptr<RemoteWatcher> m_remote_watcher;
    std::unique_ptr<LocalWatcher> m_local_watcher;
    std::unique_ptr<ServerContact> m_contact;
    bool m_contact_done = false; // the server answered (or refused) once
    bool m_probe_https = false; // the contact runs the HTTPS probe first
    bool m_binding = false; // the server client is made for a binding: it asks at once
    bool m_token_unreadable = false; // the stored token is in a form no key here reads
    std::optional<QString> m_contact_error; // under m_fields_mutex

    std::atomic<bool> m_stopped { true };
    std::atomic<bool> m_paused { false };
    std::atomic<bool> m_sync_started { false };
    std::atomic<bool> m_invalid_credentials { false };
    std::atomic<bool> m_offline { false };
    bool m_guest = false; // built while another instance runs on the home folder
    std::optional<QString> m_root_error; // under m_fields_mutex
    std::atomic<qint64> m_started_at { 0 }; // epoch seconds of the last start
    std::atomic<bool> m_database_unhealthy { false };
    std::atomic<bool> m_local_scan_done { false };
    std::atomic<bool> m_remote_pass_done { false };

    mutable std::mutex m_threads_mutex;
    QVector<WorkerThread*> m_threads;
    std::vector<std::shared_ptr<ProcessorBase>> m_processor_workers; // under m_threads_mutex

    mutable std::mutex m_folder_lock_mutex;
    QHash<qint64, QString> m_folder_locks; // by processor thread
    std::atomic<quint64> m_folder_lock_changes { 0 };

    std::mutex m_plannings_mutex;
    std::condition_variable m_plannings_done;
    int m_plannings = 0;

    struct WorkerRetry
    {
        QString error;
        double delay = 0; // the last wait
        double due = 0; // the next start, engine clock; 0: started again
        int failures = 0; // since the worker last worked
    };
    mutable std::mutex m_retries_mutex;
    QMap<QString, WorkerRetry> m_worker_retries; // changed on the UI thread
    std::atomic<int> m_failed_workers { 0 };
    QTimer* m_retry_timer = nullptr;
    QTimer* m_idle_check = nullptr; // runs while the account syncs

    mutable std::mutex m_user_names_mutex;
    QHash<QString, QString> m_user_names; // server user id -> full name
    // The digests ("local|remote") of the conflict last told for each pair.
    std::mutex m_told_conflicts_mutex;
    QHash<qint64, QString> m_told_conflicts;
};

} // namespace qferrow
