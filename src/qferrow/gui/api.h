// The QML bridge: the one object ("api" in every QML context) through which
// the windows read data and ask for actions. No slot lets an error reach the
// QML: a slot that reports to the user sends a translation key through
// setMessage, the others log the failure and return their empty result.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include "qferrow/objects.h"

namespace qferrow {

namespace dao {
class EngineDAO;
}

class Application;
class Engine;
class Manager;

class QMLFerrowApi : public QObject
{
    Q_OBJECT

public:
    explicit QMLFerrowApi(Application& application);
    ~QMLFerrowApi() override;

    Manager& manager() const { return m_manager; }
    Application& application() const { return m_application; }

    // What the pending browser or OAuth2 login does with its result.
    QVariantMap callback_params;

    // ----- readers of the refresh operations (api_files.cpp), on one account
    // database: at most 5 downloads then 5 uploads that are no Direct
    // Transfer, as transfer mappings.
    QVector<QVariantMap> get_transfers(const dao::EngineDAO& dao) const;
    // At most 20 chunked Direct Transfer uploads.
    QVector<QVariantMap> get_direct_transfer_items(const dao::EngineDAO& dao) const;
    // Every session in ONGOING or PAUSED.
    QVector<QVariantMap> get_active_sessions_items(const dao::EngineDAO& dao) const;
    // The 20 sessions completed last, latest first.
    QVector<QVariantMap> get_completed_sessions_items(const dao::EngineDAO& dao) const;
    static constexpr int TRANSFERS_SHOWN = 5; // of each nature
    static constexpr int DIRECT_TRANSFER_ITEMS_SHOWN = 20;
    static constexpr int COMPLETED_SESSIONS_SHOWN = 20;

    // The pair mapping with the contributor, the two update times, the
    // rights and the error details; empty without an engine of that uid.
    QVariantMap export_formatted_state(const QString& uid, const DocPair& pair) const;

    // Not a slot: the session-cancel confirmation calls it once the user agreed.
    void cancel_session(const QString& engine_uid, qint64 session_uid);

    // The notification actions the bridge carries out, looked up by name in
    // this fixed list (the name comes from stored data): false, and nothing
    // done, for any other name or for arguments that do not fit.
    bool run_notification_action(const QString& action, const QVariantList& args);
    static const QStringList& notification_actions();

    // ===== disk usage, sync control, settings, server pages and tasks (api_settings.cpp)

    // The disk bar's widths in the order free, used_without_sync, synced:
    // none narrower than 10 units, their sum unchanged.
    using DiskShares = std::array<double, 3>;
    static DiskShares balance_percents(const DiskShares& shares);

    // The tasks window's state, shared with the review-task worker; any thread.
    // The text form of the task list last compared.
    QString last_task_list() const;
    // Set when the tasks window switched account; the worker reads and clears it.
    bool engine_changed() const;
    // The last value given to get_Tasks_list: the refresh button is hidden.
    bool hide_refresh_button() const;
    // The stable text form of a decorated task list.
    static QString task_list_text(const QVariantList& tasks);
    // On the GUI thread: a list the worker fetched again. When its text
    // differs from last_task_list it is kept and, unless the window just
    // switched account, the refresh button shows (once) until the window asks
    // for its list again.
    void compare_task_list(const QString& text);

    // ===== end of api_settings.cpp's public part

public Q_SLOTS:
    // ----- updates and versions (api.cpp)
    // The updater's status: "up_to_date", "update_available", "updating",
    // "incompatible_server", "wrong_channel" or "unavailable_site".
    QString get_update_status() const;
    // Why the status says nothing true yet: the updater's reason for not
    // looking for updates in this build, "not_checked_yet" before its first
    // look, empty once the status comes from the update site.
    QString get_update_check_state() const;
    // The version offered or being installed.
    QString get_update_version() const;
    // The last version of the versions file for this OS.
    QString get_available_version() const;
    // The updater installs that version.
    void app_update(const QString& version);
    QString get_version() const;
    QString get_update_url() const;
    // Quits, and this program starts again with the same arguments once
    // the manager has stopped: for the settings that take effect at start.
    void restart_application();
    // The update channel in force ("centralized", "release", "beta", ...).
    QString get_update_channel() const;

    // A number in the form of the language shown: "1,250.5" or "1 250,5".
    QString format_number(double value, int decimals) const;
    // The code of the language shown ("en", "fr").
    QString get_language() const;
    // The upload chunk size as the language writes sizes: "20.0 MiB", "20,0 Mio".
    QString get_chunk_size_text() const;

    // ----- support report and session CSV (api.cpp)
    // The report's path; "[ERROR] " and the error's text when it failed.
    QString generate_report();
    // Starts the CSV of that session of the account on the thread pool:
    // false for an unknown account, a session id that is no whole number or
    // a session that does not exist.
    bool generate_csv(const QString& session_id, const QString& engine_uid);

    // ----- files and pair lists (api_files.cpp). Every slot taking an
    // account uid gives its empty result, and does nothing, for an uid that
    // no engine has.
    QVariantList get_last_files(const QString& uid, int number) const;
    int get_last_files_count(const QString& uid) const;
    QVariantList get_unsynchronizeds(const QString& uid) const;
    QVariantList get_conflicts(const QString& uid) const;
    QVariantList get_errors(const QString& uid) const;
    QString to_local_file(const QUrl& url) const;
    void show_metadata(const QString& uid, const QString& ref);

    // ----- notifications
    void trigger_notification(const QString& uid);
    void discard_notification(const QString& uid);
    // A JSON array of the account's notices and of those of no account.
    QString get_notifications(const QString& engine_uid) const;

    // ----- transfers and Direct Transfer sessions
    int get_active_sessions_count(const QString& uid) const;
    int get_completed_sessions_count(const QString& uid) const;
    void pause_transfer(const QString& nature, const QString& engine_uid, qint64 transfer_uid,
        double progress, bool is_direct_transfer = false);
    void resume_transfer(const QString& nature, const QString& engine_uid, qint64 transfer_uid,
        bool is_direct_transfer = false);
    void pause_session(const QString& engine_uid, qint64 session_uid);
    void resume_session(const QString& engine_uid, qint64 session_uid);

    // ----- windows, files and pages
    void open_direct_transfer(const QString& uid);
    void open_server_folders(const QString& uid);
    void open_remote_server(const QString& uid);
    void open_in_explorer(const QString& path);
    void open_local(const QString& uid, const QString& path);
    void open_help();
    void open_document(const QString& engine_uid, qint64 pair_id);
    void show_conflicts_resolution(const QString& uid);
    void show_settings(const QString& section);
    void quit();
    QString get_hostname_from_url(const QString& url) const;

    // ===== disk usage, sync control, settings, server pages and tasks (api_settings.cpp).
    // An account uid that no engine has gives the empty result.

    // ----- disk usage
    // Widths of the bar's segments (free, used by other data, synchronised);
    // empty without an engine, or when the volume tells no size.
    QVariantList get_disk_space_info_to_width(const QString& uid, const QString& path, int width);
    QString get_ferrow_disk_space(const QString& uid) const;
    QString get_free_disk_space(const QString& path) const;
    QString get_used_space_without_synced(const QString& uid, const QString& path) const;

    // ----- synchronisation control
    bool restart_needed() const;
    // true resumes every account, false suspends them.
    void suspend(bool start);
    bool is_paused() const;
    // Pairs that still need work, those retried after an error included.
    int get_syncing_count(const QString& uid) const;
    void resolve_with_local(const QString& uid, qint64 pair_id);
    void resolve_with_remote(const QString& uid, qint64 pair_id);
    void retry_pair(const QString& uid, qint64 pair_id);
    void ignore_pair(const QString& uid, qint64 pair_id, const QString& reason);
    // An unsynchronised pair (ignored, or left out for a reason) is
    // synchronised again: a local creation once more, with what is below it.
    void unignore_pair(const QString& uid, qint64 pair_id);

    // ----- settings
    // [title, flag name, translation key] per feature flag, in their order.
    QVariantList get_features_list() const;
    // "jsf" or "web" for the account's server pages; false, with
    // "CONNECTION_UNKNOWN", without an engine.
    bool set_server_ui(const QString& uid, const QString& server_ui);
    // {"config", "pac_url", "url"} of the proxy in force.
    QString get_proxy_settings() const;
    bool set_proxy_settings(const QString& config, const QString& url, const QString& pac_url);
    QString get_deletion_behavior() const;
    void set_deletion_behavior(const QString& behavior);

    // ----- server documents and pages
    void open_remote(const QString& uid, const QString& remote_ref, const QString& remote_name);
    void open_remote_document(
        const QString& uid, const QString& remote_ref, const QString& remote_path);
    QString get_remote_document_url(const QString& uid, const QString& remote_ref) const;
    void display_pending_task(
        const QString& uid, const QString& remote_ref, const QString& remote_path);

    // ----- review tasks. No fetch_pending_tasks(engine) slot: it would ask
    // each task of an engine operation that nothing defines.
    void open_tasks_window(const QString& uid);
    void close_tasks_window();
    int tasks_remaining(const QString& uid);
    // The account's pending tasks decorated for the tasks window: the first
    // document's title as name ("Unknown Document" when it cannot be read),
    // the directive's label, the workflow model's name in words. Any thread:
    // the window's changes are queued to the GUI thread.
    QVariantList get_Tasks_list(
        const QString& engine_uid, bool engine_changed, bool hide_refresh_button);
    QString get_username(const QString& engine_uid) const;
    QVariantMap get_document_details(const QString& engine_uid, const QString& document_id) const;
    // The text value under the key of a task's details; empty when none.
    QString get_text(const QString& details, const QString& key) const;
    // The due text of an overdue task.
    bool text_red(const QString& text) const;
    void on_clicked_open_task(const QString& engine_uid, const QString& task_id);

    // ===== end of api_settings.cpp's slots
    // ===================================================================
    // Accounts, login flows and the certificate prompt (api_accounts.cpp).
    // Every outcome reaches the settings window as a message key.
public:
    // A browser or OAuth2 login the user started waits this long for its answer.
    static constexpr qint64 LOGIN_TIMEOUT_S = 15 * 60;

    // The binding proper: `token` for a browser login, `check_fs` off once
    // the user chose to reuse a folder bound elsewhere.
    void _bind_server(const QString& local_folder, const QString& server_url,
        const QString& username, const QString& password, const std::optional<Token>& token,
        const std::optional<QString>& name, bool check_fs = true);
    // The login's result for a new account, or for the account to renew: a
    // message key, empty when nothing more is to be said.
    QString create_account(const Token& token, const QString& username);
    QString update_token(const Token& token, const QString& username);
    // The check of a server URL before a browser login: a message key, empty
    // when the server answers. An untrusted certificate is shown to the user
    // once; accepted, it is pinned for that host and port.
    QString _get_ssl_error(const QString& server_url);

    // The application opens a login page: its answer is awaited with these
    // parameters (the last started login replaces any other). The developer
    // dialog answers with a device token whatever login was asked for.
    void start_login(const QVariantMap& params, bool device_token = false);
    // Whether a started login still waits for its answer.
    bool login_pending() const;

public Q_SLOTS:
    QString default_local_folder() const;
    // QMFERROW_TEST_QUARMO_URL, empty when unset.
    QString default_server_url_value() const;
    void bind_server(const QString& local_folder, const QString& server_url,
        const QString& username, const QString& password = QString(),
        const QString& name = QString());
    // The browser token login (legacy) or the OAuth2 login for a new account.
    void web_authentication(
        const QString& server_url, const QString& local_folder, bool use_legacy_auth);
    // The browser login again for an account whose credentials expired.
    void web_update_token(const QString& uid);
    // The answers of the "token" and "authorize" URLs: taken only while a
    // login the user started waits for them.
    void handle_token(const QString& token, const QString& username);
    void continue_oauth2_flow(const QVariantMap& query);
    void unbind_server(const QString& uid, bool purge);
    void filters_dialog(const QString& uid);
    bool has_invalid_credentials(const QString& uid) const;

    // The message key of what a password login's form lacks: a server
    // address that is none, no user name, no password; empty when complete.
    static QString form_error(
        const QString& server_url, const QString& username, const QString& password);

private:
    enum class LoginKind { Token, OAuth2 };
    // The parameters of the pending login when it is of that kind and not
    // expired; the login ends either way (an answer is taken once).
    std::optional<QVariantMap> take_login(LoginKind kind);
    void end_login();
    void send_error(const QString& key);
    // create_account and update_token for the parameters of a login taken.
    QString create_account_for(
        const QVariantMap& params, const Token& token, const QString& username);
    QString update_token_for(
        const QVariantMap& params, const Token& token, const QString& username);

    std::optional<LoginKind> m_next_login_kind;
    std::optional<LoginKind> m_login_kind;
    qint64 m_login_started_ns = 0;
    // ===================================================================

Q_SIGNALS:
    void openAuthenticationDialog(const QString& url, const QVariantMap& callback_params);
    // kind: "error" or "success"; relayed to the settings window.
    void setMessage(const QString& message, const QString& kind);

private:
    // The engine of that uid; none, and nothing logged, for another uid.
    Engine* engine_of(const QString& uid) const;
    QVariantList formatted(const QString& uid, const DocPairs& pairs) const;
    // Hides the tray popup before another window opens.
    void hide_systray();

    Application& m_application;
    Manager& m_manager;

    // api_settings.cpp: the tasks window's state.
    mutable std::mutex m_tasks_mutex;
    QString m_last_task_list;
    bool m_engine_changed = false;
    bool m_hide_refresh_button = true;
};

} // namespace qferrow
