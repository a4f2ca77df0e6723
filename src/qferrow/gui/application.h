// The desktop application: the Qt application object that owns the QML
// windows and the bridge, translates the user interface, follows the
// language and feature switches, receives the file-transfer progress of every
// account and quits in order (windows first, the manager last).
//
// On macOS and Linux one QML engine builds every window from "Main.qml"; on
// Windows each window is a view of its own QML file. Either way the
// application talks to a window through its root object: the window declared
// in "Main.qml", or the root item of the window's file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "qferrow/engine/activity.h"
#include "qferrow/gui/custom_window.h"
#include "qferrow/gui/systray_window.h"
#include "qferrow/path_utils.h"

class QQmlApplicationEngine;
class QQmlContext;
class QQmlEngine;
class QWindow;

namespace quarmo {
class Task;
}

namespace qferrow {

class CocoaLayer;

namespace dao {
class EngineDAO;
}

class AbstractOSIntegration;
class ActiveSessionModel;
class Clock;
class CompletedSessionModel;
class DirectTransferModel;
class Engine;
class EngineModel;
class FeatureModel;
class FerrowSystrayIcon;
class FileModel;
class InterruptNotifier;
class LanguageModel;
class Manager;
class Notification;
class Prompts;
class TasksModel;
class TransferModel;
class QMLFerrowApi;
class Translator;
class UrlDispatcher;
class Workflow;

struct ApplicationOptions
{
    // The moment that decides whether today is a festive day; now when unset.
    std::optional<QDateTime> now;
    // The monotonic clock of the last-files refresh limit; the system's when unset.
    Clock* clock = nullptr;
    // The system whose rules choose the tray's icon set at start; the running
    // one when unset.
    std::optional<OsKind> os {};
};

class Application : public QApplication, public ActionReporter
{
    Q_OBJECT
    // Whether the icon is in a tray: without one the windows offer Quit.
    Q_PROPERTY(bool trayAvailable READ tray_available CONSTANT)

public:
    // Before the application object exists: high-DPI scaling on, and the
    // window types registered for QML ("CustomWindow" 1.0, "SystrayWindow" 1.0).
    static void prepare();

    // Builds the user interface and starts the manager. RuntimeError when a
    // window cannot be built (the QML failed to load, or a window is missing).
    explicit Application(Manager& manager, ApplicationOptions options = {});
    ~Application() override;

    Manager& manager() const { return m_manager; }
    QMLFerrowApi& api() const { return *m_api; }
    Translator& translator() const { return *m_translator; }
    // The message boxes and prompts (prompts.h), the URL dispatch (url_dispatch.h).
    Prompts& prompts() const { return *m_prompts; }
    UrlDispatcher& url_dispatcher() const { return *m_url_dispatcher; }
    const QIcon& icon() const { return m_icon; }
    double point_size() const { return m_point_size; }
    bool today_is_special() const { return m_today_is_special; }
    const QString& default_tooltip() const { return m_default_tooltip; }

    CustomWindow* conflicts_window() const { return m_conflicts_window; }
    CustomWindow* settings_window() const { return m_settings_window; }
    SystrayWindow* systray_window() const { return m_systray_window; }
    CustomWindow* direct_transfer_window() const { return m_direct_transfer_window; }
    CustomWindow* task_manager_window() const { return m_task_manager_window; }
    // The engine that owns the windows (macOS and Linux); null once shut down.
    QQmlApplicationEngine* app_engine() const { return m_app_engine.get(); }
    // The QML engine of a window, whichever builds it.
    QQmlEngine* qml_engine_of(QWindow* window) const;

    // The object the application talks to for that window.
    QObject* window_root(QWindow* window) const;

    // The label in the current language with "%1".."%n" filled in.
    QString translate(const QString& label, const QStringList& values = {}) const;
    // The display name of the current language; none when it is not listed.
    std::optional<QString> current_language() const;

    // The list models the windows read, built before the windows.
    ActiveSessionModel& active_session_model() const { return *m_active_session_model; }
    CompletedSessionModel& completed_session_model() const { return *m_completed_session_model; }
    DirectTransferModel& direct_transfer_model() const { return *m_direct_transfer_model; }
    TransferModel& transfer_model() const { return *m_transfer_model; }
    FileModel& conflicts_model() const { return *m_conflicts_model; }
    FileModel& errors_model() const { return *m_errors_model; }
    FileModel& ignoreds_model() const { return *m_ignoreds_model; }
    FileModel& file_model() const { return *m_file_model; }
    EngineModel& engine_model() const { return *m_engine_model; }
    LanguageModel& language_model() const { return *m_language_model; }
    TasksModel& tasks_model() const { return *m_tasks_model; }
    // The model of a switchable feature ("synchronization"); null for another name.
    FeatureModel* feature_model(const QString& name) const;

    // The account whose conflicts window and whose tray files are shown.
    const QString& conflicts_uid() const { return m_conflicts_uid; }
    const QString& last_files_uid() const { return m_last_files_uid; }

    // The engine's signals that open a prompt (root deleted or moved, a local
    // deletion, a duplicate name, a full disk); once per engine.
    void connect_engine_prompts(Engine& engine);

    // The system's URL-open event (QFileOpenEvent) is dispatched as a URL.
    bool event(QEvent* event) override;

    // ActionReporter: file-transfer progress, delivered on this thread.
    void action_progressing(const ActionPtr& action) override;
    QObject* reporter_object() override { return this; }

    // ----- windows (application_wiring.cpp)
    // The settings tabs by name: "Features" 0, "Accounts" 1, "Sync" 2,
    // "Advanced" 3, "About" 4; none for any other name.
    static std::optional<int> settings_section(const QString& name);
    // The account whose Direct Transfer window is shown; empty before one is.
    const QString& direct_transfer_uid() const { return m_direct_transfer_uid; }
    void show_conflicts_resolution(Engine& engine);
    void show_metadata(const QString& path);
    // Shows, raises and activates the window.
    void show_window(QWindow* window);
    // Shows the window centred on the screen under the mouse cursor.
    void center_on_screen(QWindow* window);

    // ----- the server-folder dialogs: one is tracked at a time. Their
    // classes live with the dialogs; a factory builds one for an account
    // (null when it cannot, which opens nothing).
    using FiltersDialogFactory = std::function<QDialog*(Engine& engine)>;
    using ServerFoldersDialogFactory = std::function<QDialog*(Engine& engine,
        const std::optional<QString>& local_path, const std::optional<QString>& selected)>;
    void set_filters_dialog_factory(FiltersDialogFactory factory);
    void set_server_folders_dialog_factory(ServerFoldersDialogFactory factory);
    QDialog* filters_dlg() const;
    // Set by the bridge once an account was bound: the next filters dialog
    // also closes the settings window when it goes.
    void set_close_settings_too(bool value) { m_close_settings_too = value; }
    bool close_settings_too() const { return m_close_settings_too; }
    void show_filters(Engine& engine);
    void show_server_folders(Engine& engine, const std::optional<QString>& local_path,
        const std::optional<QString>& selected);

    // ----- review tasks
    // The account whose tasks were fetched last for the tasks window; any thread.
    QString last_engine_uid() const;
    // The task's page on the account's server, in the browser.
    void open_task(Engine& engine, const QString& task_id);
    // The open tasks of the account's user; empty, and logged, on any error.
    // Any thread (the review-task worker reads the tasks window's list).
    std::vector<quarmo::Task> fetch_pending_tasks(Engine& engine);
    // The start-up fetch of every account's review tasks, with the feature on
    // and at least one account.
    void init_workflow();
    // Fetches the tasks of the accounts not fetched since the feature was last
    // switched on (the account model calls it after adding an account).
    void update_workflow();
    // An account leaves the fetched list (delete) or joins it.
    void update_workflow_user_engine_list(bool remove, const QString& uid);
    // The review tasks fetched at start and for new accounts; null while the
    // feature is off or before the first account.
    Workflow* workflow() const { return m_workflow.get(); }

    // ----- model refresh, each from one account database
    void refresh_transfers(const dao::EngineDAO& dao);
    // Adds "waiting", "next_try" and "last_error" to the transfers whose pair
    // waits in its account's error queue.
    void mark_waiting_transfers(QVector<QVariantMap>& transfers) const;
    void refresh_direct_transfer_items(const dao::EngineDAO& dao);
    void refresh_active_sessions_items(const dao::EngineDAO& dao, bool flag = false);
    void refresh_completed_sessions_items(const dao::EngineDAO& dao, bool force = false);
    // The last files of that account, at most once a second.
    void refresh_files(Engine& engine);
    // The accounts among these that are still bound join the account list.
    void add_engines(const QStringList& uids);
    void remove_engine(const QString& uid);
    // At once, whatever the last refresh.
    void force_refresh_files(Engine& engine);
    // A completed session row with its "csv_path": the CSV file, "async_gen"
    // while it is being written, empty when there is none.
    static QVariantMap with_csv_path(QVariantMap session, const QString& csv_folder);

public Q_SLOTS:
    // The tray's Quit entry.
    void exit_app();
    // The settings window is being closed: without a tray that is the way out.
    void settings_closing();
    // The conflicts window asks for that account's lists.
    void refresh_conflicts(const QString& uid);
    // The tray popup asks for that account's last synchronised files.
    void get_last_files(const QString& uid);

    // ---- tray icon, popup, status and balloons (application_tray.cpp)
public:
    FerrowSystrayIcon* tray_icon() const;
    bool tray_available() const;
    // The state shown; none before the first.
    std::optional<QString> icon_state() const;
    // The set loaded (true: light); none before the first load.
    std::optional<bool> use_light_icons() const;
    // The file each state's icon was made from.
    QString icon_file_of(const QString& state) const;
    // Whether balloons go to the desktop's notification server (GNU/Linux,
    // once one answers) rather than through the tray icon.
    bool balloons_on_desktop() const;
    // The notice of the last balloon shown, which a click on a balloon triggers.
    std::optional<QString> current_notification() const;
    bool initial_icons_set() const;
    // False when the state is the one shown and `force` is not set.
    bool set_icon_state(const QString& state, bool force = false);
    // While an action runs, "{app} - {action}"; otherwise the
    // status of each account, in the popup's words.
    QString get_tooltip() const;
    // One account's status line, without its numbers.
    QString status_text(Engine& engine) const;
    // The tray's part of wiring an account: its state changes refresh the
    // icon, and each change of its pairs its status, icon and notices.
    void connect_engine_tray(Engine& engine);
    // The account's status, icon, transfers and notices read again now.
    void refresh_account(Engine& engine);
    // The same within 200 ms, once however often it is asked meanwhile.
    void request_account_refresh(const QString& uid);
    // The account the popup shows; none without an account.
    Engine* popup_engine() const;
    // Sends one account's status to the popup now ("Need an Engine, got ..."
    // when `account` is not one).
    void update_status(QObject* account);
    // How many times update_status sent a status (the coalescing's measure).
    quint64 status_updates() const;

public Q_SLOTS:
    void load_icons_set(bool light);
    void change_systray_icon();
    void dropped_engine(const QString& uid);
    // update_status at most once per 200 ms and account: a burst of errors
    // would otherwise read the account's lists thousands of times.
    void request_status_update(QObject* account);
    void show_systray();
    void hide_systray();
    void message_clicked();
    void new_notification(const qferrow::Notification& notification);

public:
    // Balloons go to the macOS notification centre through a delegate whose
    // clicks trigger their notices (the start does this on macOS; nothing is
    // installed when the layer has no centre). Whether a delegate exists.
    void setup_notification_center(CocoaLayer& cocoa);
    bool has_notification_delegate() const;

private:
    struct Tray;
    struct TrayDeleter
    {
        void operator()(Tray* tray) const;
    };
    void setup_systray();
    void apply_icons_set(bool light);
    void show_balloon(const Notification& notification);
    void connect_engine_status(Engine& engine);
    void refresh_tooltip();
    void send_empty_status();
    // Conflict and error notices whose pair is no longer in that state go.
    void drop_settled_notices(Engine& engine);
    // Tells the popup, once for a burst, that the notices changed.
    void request_notices_refresh();
    std::unique_ptr<Tray, TrayDeleter> m_tray;

public Q_SLOTS:
    // ----- wiring and windows (application_wiring.cpp)
    // Wires one account's engine and database to the windows and models.
    void connect_engine(qferrow::Engine* engine);
    void show_settings(const QString& section);
    void open_help();
    void show_direct_transfer_window(const QString& uid);
    void close_direct_transfer_window();
    void show_tasks_window(const QString& uid);
    void close_tasks_window();
    // The tasks window's refresh button: 0 hides it, 30 shows it.
    void show_hide_refresh_button(int height);
    // Forgets the tracked dialog when it is the one destroyed.
    void destroyed_filters_dialog(QObject* dialog);
    // Prompts and URLs that QML asks for.
    void confirm_cancel_transfer(const QString& uid, qint64 transfer_uid, const QString& name);
    bool confirm_cancel_session(
        const QString& uid, qint64 session_uid, const QString& destination, qint64 pending_files);
    void show_msgbox_restart_needed();
    bool handle_qmferrow_url(const QString& url);
    // The environment's QMFERROW_URL, empty when unset.
    QString qmferrow_url_env() const;

    // ----- logins and the certificate prompt (application_accounts.cpp)
public:
    // The clock of the login time limit: the options' clock, else the system's.
    const Clock& clock() const;
    // The untrusted-certificate prompt for that host ("host" or "host:port"):
    // true once the user ticked the trust box and chose OK. `pem` is the
    // certificate to show; without it the host's is fetched.
    bool accept_unofficial_ssl_cert(
        const QString& hostname, const std::optional<QByteArray>& pem = std::nullopt);
public Q_SLOTS:
    // The login page: in the browser (packaged builds), else the developer
    // login dialog; the bridge then awaits the login's answer.
    void open_authentication_dialog(const QString& url, const QVariantMap& callback_params);

Q_SIGNALS:
    // One progress report, read when it was delivered: the action's export.
    void progressReported(const QVariantMap& action);
    // A feature switch in force changed (the user, a file or the server).
    void featureStateChanged(const QString& name, bool enabled);

private:
    void construct();
    void init_models();
    void init_translator();
    void init_gui();
    void init_checks();
    // The tracked dialog closed, the new one tracked (application_wiring.cpp).
    void track_filters_dialog(QDialog* dialog, const QString& uid);
    void show_tracked_direct_transfer_window();
    double monotonic_seconds() const;
    void load_last_files(const QString& uid);
    void load_conflicts(const QString& uid);
    void create_windows();
    // Windows: each window's title in the current language.
    void title_windows();
    void wire_roots();
    void fill_qml_context(QQmlContext& context) const;
    QString modules_version_text() const;
    void handle_language_change();
    void update_feature_state(const QString& name, bool requested);
    void shutdown();
    // The prompts and the URL listener (application_prompts.cpp).
    void connect_prompts();
    void start_prompts_and_urls();
    void dispatch_command_line_url();

    Manager& m_manager;
    AbstractOSIntegration& m_osi;
    ApplicationOptions m_options;
    QIcon m_icon;
    QTimer m_timer;
    std::unique_ptr<Translator> m_translator;
    double m_point_size = 12.0;
    bool m_today_is_special = false;
    QString m_default_tooltip;
    double m_last_refresh_view = 0.0;
    mutable std::mutex m_last_engine_mutex;
    QString m_last_engine_uid; // under m_last_engine_mutex
    // The review tasks: the accounts whose tasks were fetched since the
    // feature was switched on, the fetcher, and what the worker reaches.
    QStringList m_added_user_engine_list;
    std::unique_ptr<Workflow> m_workflow;
    bool m_workflow_ready = false;
    class TasksWindowWatcher;
    std::shared_ptr<TasksWindowWatcher> m_task_watcher;
    void attach_task_watcher();
    // The review-task worker lets go of the windows (waiting for a refresh
    // in progress); before anything goes.
    void detach_task_watcher();
    QString m_conflicts_uid;
    QString m_last_files_uid;
    // Per engine, the context of the windows' refresh rows: a child of the
    // engine, so queued calls die with the account, and deleted with the
    // application, so an engine stopped after it calls into nothing.
    std::vector<QPointer<QObject>> m_engine_rows;
    QString m_direct_transfer_uid;
    // Whether the last files were read since the last forced refresh: the
    // monotonic clock may start at 0.
    bool m_last_files_read = false;
    // What the models were last given from the account databases.
    QVector<QVariantMap> m_shown_transfers;
    QVector<QVariantMap> m_shown_direct_transfer_items;
    QVector<QVariantMap> m_shown_active_sessions;
    // A QObject pointer: the dialog is already no QDialog when its `destroyed`
    // reaches us from ~QWidget, and a QPointer<QDialog> would downcast it.
    QPointer<QObject> m_filters_dlg;
    QString m_filters_dlg_uid;
    bool m_close_settings_too = false;
    FiltersDialogFactory m_filters_dialog_factory;
    ServerFoldersDialogFactory m_server_folders_dialog_factory;
    // The switchable features as the interface shows them, and whether a
    // change of one needs a restart.
    struct ShownFeature
    {
        bool enabled;
        bool restart_needed;
    };
    std::map<QString, ShownFeature> m_features;

    std::unique_ptr<InterruptNotifier> m_interrupts;
    std::unique_ptr<Prompts> m_prompts;
    std::unique_ptr<UrlDispatcher> m_url_dispatcher;
    std::unique_ptr<QMLFerrowApi> m_api;
    std::unique_ptr<ActiveSessionModel> m_active_session_model;
    std::unique_ptr<CompletedSessionModel> m_completed_session_model;
    std::unique_ptr<DirectTransferModel> m_direct_transfer_model;
    std::unique_ptr<TransferModel> m_transfer_model;
    std::unique_ptr<FileModel> m_conflicts_model;
    std::unique_ptr<FileModel> m_errors_model;
    std::unique_ptr<FileModel> m_ignoreds_model;
    std::unique_ptr<FileModel> m_file_model;
    std::unique_ptr<EngineModel> m_engine_model;
    std::unique_ptr<LanguageModel> m_language_model;
    std::unique_ptr<TasksModel> m_tasks_model;
    std::map<QString, std::unique_ptr<FeatureModel>> m_feature_models;
    std::unique_ptr<QQmlApplicationEngine> m_app_engine;
    QPointer<CustomWindow> m_conflicts_window;
    QPointer<CustomWindow> m_settings_window;
    QPointer<SystrayWindow> m_systray_window;
    QPointer<CustomWindow> m_direct_transfer_window;
    QPointer<CustomWindow> m_task_manager_window;
};

} // namespace qferrow
