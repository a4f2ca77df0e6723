// The server client of one account: the only way its engine, watchers,
// processors, Direct Edit and user interface reach the server. On top of the
// client library's session it adds the account's identity and metrics
// headers, the mapping of a missing item to NotFound, the storage of tokens
// that the library refreshed, the QMQL queries, the file-system item
// operations of the server add-on ("QuarmoFerrow.*") and the document
// operations. One Remote serves every thread of its engine at once.
//
//     RemoteOptions options;
//     options.token = token;
//     options.dao = &dao;
//     Remote remote(server_url, "jdoe", device_id, APP_VERSION, options);
//     for (const RemoteFileInfo& child : remote.get_fs_children(root.uid)) ...
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include "qferrow/client/uploader/base_uploader.h"
#include "qferrow/clock.h"
#include "qferrow/objects.h"
#include "quarmo/quarmo.h"

namespace qferrow {

namespace dao {
class EngineDAO;
}

class ActionReporter;
class Authentication;
class DownloadAction;
class Proxy;
class Remote;
class SafeFolder;

// The account's custom metrics sender, owned by its Remote. The Remote asks
// it to stop and waits for it before anything else of the Remote goes, so
// that no sender thread outlives the Remote it sends through.
class RemoteMetrics
{
public:
    virtual ~RemoteMetrics();
    // Queues a mapping for the server (dropped when empty or when the option
    // `custom_metrics` is off). Any thread; never waits for the network.
    virtual void send(const Metrics& metrics) = 0;
    // Sends what is queued now, in the calling thread.
    virtual void force_poll() = 0;
    // Ends the sender's thread and waits for it; called once, by ~Remote.
    virtual void stop() = 0;
};

// Builds (and starts) the sender of a Remote, at the end of its constructor.
using RemoteMetricsFactory = std::function<std::unique_ptr<RemoteMetrics>(Remote& remote)>;

// The sender that a Remote gets when its creator names none: a started
// CustomPollMetrics (metrics/custom_poll_metrics.h).
std::unique_ptr<RemoteMetrics> make_custom_metrics(Remote& remote);

// A check that the library calls after every chunk of a transfer; it raises
// to stop the transfer (ThreadInterrupt, PairInterrupt).
using TransferCheck = std::function<void()>;

struct RemoteOptions
{
    QString password; // password accounts
    std::optional<Token> token; // token accounts: a text or an OAuth2 mapping
    std::shared_ptr<const Proxy> proxy;
    TransferCheck download_callback;
    TransferCheck upload_callback;
    QString base_folder; // a uid or path under which refs starting with "/" are resolved
    dao::EngineDAO* dao = nullptr; // not owned; outlives the Remote
    std::optional<QString> repository; // default: option `remote_repo`
    std::optional<double> timeout; // seconds; default: option `timeout`; 0 or less: TIMEOUT
    quarmo::Verify verify = true; // logged; the TLS choice is get_verify()
    std::optional<quarmo::ClientCert> cert;
    RemoteMetricsFactory metrics; // default: make_custom_metrics
    // Monotonic time of the transfer speeds and of the metrics worker (not
    // owned); the system's clock by default.
    Clock* clock = nullptr;
    // Where download and verification progress is reported (the running
    // application; not owned); none: not reported.
    ActionReporter* reporter = nullptr;
    // Whether the constructor asks the server for its upload handlers. An
    // account loaded at start gives false and asks through contact() on a
    // thread of its own, so that its server never holds anything else.
    bool contact = true;
};

// What the first answer of a server at start says about it.
enum class ContactOutcome {
    Reached, // it answered as a Quarmo server does
    Unreachable, // refused, unknown host, time-out, TLS failure, a gateway's 5xx
    Refused, // 401: the credentials are not taken
    Failed, // an answer no Quarmo server gives: a web page, 404, 429, another refusal
};

struct ContactResult
{
    ContactOutcome outcome = ContactOutcome::Reached;
    QString reason; // the error, for all but Reached
};

// The named values of a download.
struct DownloadOptions
{
    // Used only when the download's row is made.
    std::optional<qint64> doc_pair_id;
    QString engine_uid;
    bool is_direct_edit = false;
    // Replaces the Remote's download callback triple (Direct Edit's own stop check).
    std::optional<quarmo::ChunkCallbacks> callback;
    // Given the digest the content was found to have, when it was checked:
    // the caller need not read the file again for it.
    QString* checked_digest = nullptr;
    // The caller removes the download's row once the content is in: it is
    // not marked done first.
    bool row_removed_after = false;
    // The folder of `file_out`, held open by the caller (the staging of a
    // download): the file is made, resumed and written through it, never
    // through a link, and its rights are not touched. Without it the file's
    // folder is opened by its path.
    const SafeFolder* folder = nullptr;
};

// The process-wide settings of server clients: sockets without a time-out of
// their own get TX_TIMEOUT, and an HTTP 500 is no longer retried. Applied by
// the first Remote; safe to call again.
void apply_remote_client_settings();

// A metrics mapping as a header value: JSON whose non-ASCII characters are
// written as \u escapes, so that the value stays ASCII.
QString metrics_header_value(const Metrics& metrics);

class Remote : public quarmo::Quarmo
{
public:
    // Talks to the server: fetches the base folder (its failure fails the
    // constructor) and, unless the options say otherwise, asks once whether
    // S3 uploads are offered (contact()); an answer of its own there fails
    // it, a server that cannot be reached does not.
    Remote(const QString& url, const QString& user_id, const QString& device_id,
        const QString& version, RemoteOptions options = {});
    // Stops and waits for the metrics sender first.
    ~Remote() override;

    // ----- what the Remote holds
    const QString& url() const noexcept { return m_url; }
    const QString& user_id() const noexcept { return m_user_id; }
    const QString& device_id() const noexcept { return m_device_id; }
    const QString& version() const noexcept { return m_version; }
    double timeout() const noexcept { return m_timeout; }
    // The login adapter of a token account; none for a password account.
    Authentication* adapter() const noexcept { return m_adapter.get(); }
    // The credential the session uses now (an adapter's, BasicAuth, or the
    // device token of a password account after request_token()).
    std::shared_ptr<quarmo::Auth> auth() { return client().auth(); }
    std::optional<Token> token() const;
    const quarmo::Verify& verification_needed() const noexcept { return m_verify; }
    dao::EngineDAO* dao() const noexcept { return m_dao; }
    const std::optional<QString>& base_folder_ref() const noexcept { return m_base_folder_ref; }
    const std::optional<QString>& base_folder_path() const noexcept { return m_base_folder_path; }
    bool has_s3() const noexcept { return m_has_s3.load(); }
    // False when the server could not be reached (refused, unknown host,
    // time-out, TLS failure, a gateway's 5xx) by the constructor of a binding
    // or by the last contact(); true before any contact and once one reached it.
    bool reached_at_start() const noexcept { return m_reached_at_start.load(); }
    // Asks the server for its upload handlers, as the first request of an
    // account: says what the answer tells of the server. Only ThreadInterrupt
    // (a stop) is raised.
    ContactResult contact();
    // The callback triples (transfer_start_callback, the creator's check,
    // transfer_end_callback) that the library calls after every chunk.
    const quarmo::ChunkCallbacks& download_callback() const noexcept { return m_download_callback; }
    const quarmo::ChunkCallbacks& upload_callback() const noexcept { return m_upload_callback; }
    Clock& clock() const noexcept { return *m_clock; }
    ActionReporter* reporter() const noexcept { return m_reporter.load(); }
    // The running application, once it exists (any thread; transfers under
    // way keep the reporter they started with).
    void set_reporter(ActionReporter* reporter) noexcept { m_reporter.store(reporter); }
    RemoteMetrics& metrics() { return *m_metrics; }
    // "Remote<url='...', user_id='...', ...>": never the token or the password.
    QString to_string() const;

    // ----- automation
    // The library's execute with the TLS choice; afterwards (also when it
    // failed), for a token account with a database, a token that the library
    // renewed is stored (once, however many threads saw it) and becomes the
    // held one. A 404 is NotFound("Response code not found"); other errors
    // pass unchanged.
    quarmo::OperationResult execute(const QString& command, quarmo::ExecuteOptions options = {});

    // ----- file-system items
    RemoteFileInfo get_filesystem_root_info();
    // Nothing for an empty id (nothing sent) or an item the user cannot see.
    std::optional<QJsonObject> get_fs_item(
        const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id = std::nullopt);
    // NotFound "Could not find '{id}' on '{host}'" when there is no item; a
    // synchronisation root's name is expanded (expand_sync_root_name).
    RemoteFileInfo get_fs_info(
        const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id = std::nullopt);
    // With `filtered`, the children under the account's filters are left out.
    QVector<RemoteFileInfo> get_fs_children(const QString& fs_item_id, bool filtered = true);
    struct Descendants
    {
        QString scroll_id;
        QVector<RemoteFileInfo> descendants;
    };
    // ScrollDescendantsError when the answer is not a non-empty mapping.
    Descendants scroll_descendants(
        const QString& fs_item_id, const std::optional<QString>& scroll_id, int batch_size = 500);
    // `headers` go with the request as they are (an idempotency key...).
    RemoteFileInfo make_folder(const QString& parent_id, const QString& name,
        bool overwrite = false, const quarmo::Headers& headers = {});
    void delete_(
        const QString& fs_item_id, const std::optional<QString>& parent_fs_item_id = std::nullopt);
    RemoteFileInfo rename(const QString& fs_item_id, const QString& new_name);
    RemoteFileInfo move(const QString& fs_item_id, const QString& new_parent_id);
    // The summary as the server sent it: the caller checks that it is a mapping.
    QJsonValue get_changes(const QString& last_root_definitions, qint64 log_id = 0);
    bool register_as_root(const QString& ref);
    bool unregister_as_root(const QString& ref);
    // The name of a synchronisation root with up to `sync_root_max_level` of
    // its ancestors in front ("Projects - Team - Docs").
    void expand_sync_root_name(RemoteFileInfo& sync_root);

    // ----- uploads (a batch upload, then linking; see client/uploader/)
    // "QuarmoFerrow.CreateFile" into the parent; `filename` names the new file.
    RemoteFileInfo stream_file(const QString& parent_id, const QString& file_path,
        const std::optional<QString>& filename = std::nullopt, bool overwrite = false,
        UploadOptions options = {});
    // "QuarmoFerrow.UpdateFile": the item's content (and name) replaced.
    // `before_linking`: see UploadOptions.
    RemoteFileInfo stream_update(const QString& fs_item_id, const QString& file_path,
        const std::optional<QString>& parent_fs_item_id = std::nullopt,
        const std::optional<QString>& filename = std::nullopt, const QString& engine_uid = {},
        std::function<void()> before_linking = {});
    // A synchronisation or Direct Edit upload (SyncUploader) linked by `command`.
    QJsonObject upload(const QString& file_path, const QString& command,
        const std::optional<QString>& filename = std::nullopt, UploadOptions options = {});
    // A Direct Transfer item (DirectTransferUploader): the created document, or
    // an empty mapping when the duplicate rule ignored it.
    // Without `store_item`, the caller lists the item in its session
    // (end_direct_transfer_item).
    QJsonObject direct_transfer(const QString& file_path, const DocPair& pair,
        const QString& engine_uid = {}, bool store_item = true);

    // ----- documents
    QJsonObject fetch(
        const QString& ref, const quarmo::Headers& headers = {}, const QStringList& enrichers = {});
    // NotFound "Could not find '{ref}' on {host}" for a missing document, or
    // nothing when `raise_if_missing` is false.
    std::optional<QuarmoDocumentInfo> get_info(
        const QString& ref, bool raise_if_missing = true, bool fetch_parent_uid = true);
    QJsonObject query(const QString& query, int page_size = 1);
    bool exists(const QString& ref, bool use_trash = true);
    // A live document (no proxy, version or trashed one) of that title in that parent.
    bool exists_in_parent(const QString& parent_ref, const QString& name, bool folderish);
    QJsonObject lock(const QString& ref);
    // A non-empty `metrics` mapping goes in the request-metrics header.
    void unlock(const QString& ref, const Metrics& metrics = {});
    // The "note:note" property, percent-decoded, as UTF-8; written to
    // `file_out` when one is given.
    QByteArray get_note(const QString& ref, const QString& file_out = {});
    struct BlobOptions
    {
        QString file_out; // non-empty: the content streamed into that file
        QJsonObject params; // "xpath" and the other parameters of "Blob.Get"
        quarmo::ChunkCallbacks callback;
        quarmo::ProgressAction action;
        // Non-empty: the file streamed into `file_out` is checked against it
        // (check_integrity_simple: CorruptedFile). A Note's text is not.
        QString digest;
    };
    // The content bytes (empty once streamed into `file_out`); a Note gives its text.
    QByteArray get_blob(const QuarmoDocumentInfo& doc, const BlobOptions& options = {});
    QByteArray get_blob(const QString& ref, const BlobOptions& options = {});
    void undelete(const QString& uid);
    // Nothing is sent for an empty parent uid: an empty mapping.
    QJsonObject move2(const QString& fs_item_id, const QString& parent_ref, const QString& name);
    quarmo::Document personal_space();
    // `headers` go with the request as they are (an idempotency key...).
    QJsonObject upload_folder(const QString& parent, const QJsonObject& params,
        const Metrics& metrics = {}, const quarmo::Headers& headers = {});
    // REST creation of `params` (a document description) under the parent path.
    QJsonObject upload_folder_type(
        const QString& parent, const QJsonObject& params, const quarmo::Headers& headers = {});
    // The type names that may be created in `parent`; for files, only those
    // with the "file" schema (KeyError when the type configuration has no
    // "doctypes").
    QStringList get_doc_enricher(const QString& parent,
        const QString& enricher_type = QStringLiteral("subtypes"), bool is_folderish = true);
    // Cancels the server batch of a stored batch mapping; every error is ignored.
    void cancel_batch(const QJsonObject& batch_details);

    // ----- other calls
    // Never fail: any error gives the warning "Error getting server
    // configuration: {error}" and an empty mapping; `error`, when given,
    // then holds it (else it is emptied).
    QJsonObject get_server_configuration(std::exception_ptr* error = nullptr);
    QJsonObject get_config_types();
    void reload_global_headers();
    // A new device token (password account) or the adapter's token; the engine stores it.
    std::optional<Token> request_token();
    // Never raises.
    void revoke_token();
    // The adapter's token; the next operation sees the difference and stores it.
    void update_token(const Token& token);
    // Keeps the previous setting, with a warning, when the proxy cannot say.
    void set_proxy(const std::shared_ptr<const Proxy>& proxy);

    // ----- downloads and transfer callbacks (remote_downloads.cpp)
    // Downloads `url` (the server URL followed by a path; ValueError for an
    // address outside the server) into `file_out` for the local file
    // `file_path`, which keys its Downloads row. An existing `file_out` is
    // resumed with a Range request; an answer larger than option
    // `tmp_file_limit` MiB is written in FILE_BUFFER_SIZE chunks with the
    // callback triple after each (DownloadPaused once the row is paused or
    // cancelled), and the file is checked against `digest` (CorruptedFile,
    // the file deleted). The row is DONE afterwards. Returns `file_out`.
    QString download(const QString& url, const QString& file_path, const QString& file_out,
        const QString& digest, const DownloadOptions& options = {});
    // The whole answer of `url` in memory: no row, no check.
    QByteArray download(const QString& url);
    // A server file's content into `file_out` (`fs_item_info`, else fetched:
    // NotFound when the item is gone); its download rows are removed after
    // success. Returns `file_out`.
    QString stream_content(const QString& fs_item_id, const QString& file_path,
        const QString& file_out, const std::optional<QString>& parent_fs_item_id = std::nullopt,
        const std::optional<RemoteFileInfo>& fs_item_info = std::nullopt,
        const DownloadOptions& options = {});
    // CorruptedFile(file, expected, computed) when the file's digest differs;
    // nothing checked for an empty or non-standard digest, or with option
    // `disabled_file_integrity_check`. The first one finishes `action` and
    // compares `streamed` (the digest made while the file was written) when
    // given, else reads the file again, reported as a VerificationAction.
    // Both return whether the digest was checked.
    bool check_integrity(const QString& digest, DownloadAction& action,
        const std::optional<QString>& streamed = std::nullopt);
    bool check_integrity_simple(const QString& digest, const QString& file);
    // The digest's algorithm; nothing when the check is off or the digest
    // is empty or non-standard (said in the log).
    std::optional<QString> integrity_algorithm(const QString& digest);
    // First and last member of each triple; the argument is not used.
    void transfer_start_callback(const quarmo::ChunkInfo& chunk = {});
    void transfer_end_callback(const quarmo::ChunkInfo& chunk = {});

    // ----- local helpers
    QString check_ref(const QString& ref) const;
    static bool is_sync_root(const RemoteFileInfo& item);
    bool is_filtered(const QString& path, bool filtered = true) const;
    // For a value between single quotes in QMQL.
    static QString escape(const QString& text);
    static QString escapeCarriageReturn(const QString& text);

private:
    ContactResult ask_contact();
    struct Init;
    Remote(Init init);
    void adopt_renewed_token();
    void store_token(const Token& token);
    QString trash_condition();
    bool has_answers(const QString& qmql);
    RemoteFileInfo file_info(const quarmo::OperationResult& result);
    QJsonObject rest_get_json(const QString& path);
    quarmo::ChunkCallbacks callback_triple(const TransferCheck& check);

    QString m_url;
    QString m_user_id;
    QString m_device_id;
    QString m_version;
    QString m_repository;
    QString m_base_folder;
    double m_timeout;
    quarmo::Verify m_verify;
    std::unique_ptr<Authentication> m_adapter;
    dao::EngineDAO* m_dao;
    Clock* m_clock;
    std::atomic<ActionReporter*> m_reporter;
    quarmo::ChunkCallbacks m_download_callback;
    quarmo::ChunkCallbacks m_upload_callback;
    std::optional<QString> m_base_folder_ref;
    std::optional<QString> m_base_folder_path;
    std::atomic<bool> m_has_s3 { false };
    std::atomic<bool> m_reached_at_start { true };

    mutable std::mutex m_token_mutex; // the held token, compared and stored as one step
    std::optional<Token> m_token;

    std::unique_ptr<RemoteMetrics> m_metrics; // last: built when the rest is ready
};

} // namespace qferrow
