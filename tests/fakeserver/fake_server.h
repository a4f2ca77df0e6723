// The fake Quarmo server for tests: a small document server on 127.0.0.1
// (HTTP or HTTPS), started on its own threads, with the automation, REST,
// login, download and change-summary routes of docs/protocol.md, plus the
// /__fake/ inspection routes and the same inspection as C++ calls.
//
//   qmfake::FakeServer server;                      // Administrator/Administrator
//   server.create_file("/default-domain/workspaces/ws/a.txt", "x");
//   curl ... server.url() + "site/automation/Document.Fetch"
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace qmfake {

struct Options
{
    // name, password; the first user named "Administrator" is an administrator.
    std::vector<std::pair<QString, QString>> users { { "Administrator", "Administrator" } };
    QString host = QStringLiteral("127.0.0.1");
    int port = 0; // 0: any free port
    bool https = false;
    bool require_client_certificate = false; // implies https
    QString seed_file; // JSON, see docs/protocol.md
    QString server_version = QStringLiteral("2023.4");
    // OAuth2
    QString oauth2_client_id = QStringLiteral("quarmo-ferrow");
    QString oauth2_client_secret; // empty: a public client (PKCE only)
    int oauth2_token_lifetime_s = 3600;
    // File-system items
    bool scroll_descendants = true; // folders answer canScrollDescendants
    int change_summary_limit = 1000; // more changes than this: hasTooManyChanges
    // S3 uploads: "s3" among the upload handlers, batches whose extraInfo
    // hands out per-batch credentials for the S3 route "s3/<bucket>/<key>".
    bool s3 = false;
    QString s3_bucket = QStringLiteral("qmfake-bucket");
    QString s3_region = QStringLiteral("us-east-1");
    int s3_credentials_lifetime_s = 3600;
    // The browser login page "ferrow_browser_login.jsp": an older server has
    // none (404). With `form_login`, an anonymous visit is sent (302) to the
    // server's own login form "login.jsp" (200) instead of a Basic challenge.
    bool browser_login = true;
    bool form_login = false;
    // A faulty server that percent-decodes "X-File-Name" a second time, as
    // some proxies and old versions do: "%2520" arrives as " ".
    bool decode_file_names_twice = false;
    // A faulty server whose searches and page providers always answer
    // "isNextPageAvailable": true, also past the last page (empty pages).
    bool always_next_page = false;
    // The answer of api/ferrow/configuration; nullopt publishes none (404).
    std::optional<QJsonObject> configuration = QJsonObject { { "ui", "web" },
        { "behavior", QJsonObject { { "server_deletion", true } } } };
};

// Fault injection for the requests whose path (without the query and the
// leading "/") contains `route`. `count` requests are affected (-1: all).
struct Fault
{
    QString route;
    int status = 0; // answer this status (JSON error) instead of handling
    int count = 1;
    int delay_ms = 0; // wait before handling
    qint64 cut_after = -1; // close the connection after this many body bytes
    bool ignore_range = false; // downloads answer 200 with the whole file
    bool non_json = false; // the answer's body is replaced by an HTML page
    bool empty_json = false; // the answer's body is replaced by an empty JSON object
    bool no_content_length = false; // update-site files are sent chunked, without a length
    bool alter_body = false; // downloaded content arrives with its first byte changed
};

struct LoggedRequest
{
    QString method;
    QString path; // as sent, without the query
    QString query; // without "?"
    std::vector<std::pair<QString, QString>> headers;
    QByteArray body; // the first 64 KiB; of a streamed upload, the first 4 KiB
    int status = 0;
    QString user; // the authenticated user, empty when none

    // Case-insensitive; empty when absent.
    QString header(const QString& name) const;
    bool has_header(const QString& name) const;
};

class Server;

class FakeServer
{
public:
    explicit FakeServer(Options options = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Base URL, ending with "/": "http://127.0.0.1:PORT/".
    QString url() const;
    int port() const;
    void stop();
    // Back on the same port after stop(), with everything it held: a server
    // that comes back after an outage.
    void restart();

    // TLS material, made at start in a temporary folder (https only).
    QString ca_bundle_path() const;
    QString server_cert_path() const;
    QString client_cert_path() const; // signed by the same CA
    QString client_key_path() const;

    // Documents, written as `user` would (default: "qmfake", another user).
    // Missing parents are created as folders. Paths are server paths
    // ("/default-domain/workspaces/ws/a.txt"). Each returns the uid.
    QString create_folder(const QString& path, const QString& user = {});
    // A folderish document of that type ("Section", "OrderedFolder", "Workspace"...).
    QString create_folder_of_type(
        const QString& path, const QString& type, const QString& user = {});
    QString create_file(const QString& path, const QByteArray& content, const QString& user = {});
    QString create_note(const QString& path, const QString& text, const QString& user = {});
    void update_file(const QString& ref, const QByteArray& content, const QString& user = {});
    void rename(const QString& ref, const QString& title, const QString& user = {});
    void move(const QString& ref, const QString& new_parent_ref, const QString& user = {});
    void trash(const QString& ref, const QString& user = {});
    void remove(const QString& ref, const QString& user = {});
    void lock(const QString& ref, const QString& user);
    void unlock(const QString& ref, const QString& user = {});
    // level: "Read", "ReadWrite", "Everything" or "None"; principal "*" is everyone.
    // "files:files": one more attached file, reached at "files:files/N/file"; returns N.
    int attach_file(const QString& ref, const QString& name, const QByteArray& content,
        const QString& user = {});
    // A version of the document (its major or minor number raised first);
    // returns the version's uid.
    QString create_version(const QString& ref, bool major = false, const QString& user = {});
    // A published copy of the document in the folder; returns the proxy's uid.
    QString create_proxy(const QString& ref, const QString& folder, const QString& user = {});
    void set_permission(const QString& ref, const QString& principal, const QString& level);
    void block_inheritance(const QString& ref, bool block = true);
    void register_root(const QString& ref, const QString& user);
    void unregister_root(const QString& ref, const QString& user);
    // A workflow task: {name, directive, workflowModelName, documents: [ref],
    // actors: [user], dueDate, initiator}; gives its id. An ended task is no
    // longer listed.
    QString create_task(const QJsonObject& task);
    void end_task(const QString& id);

    // Look-ups. A ref is a path ("/...") or a uid.
    std::optional<QString> uid_of(const QString& path) const;
    QString path_of(const QString& uid) const; // empty when unknown
    // The paths of the user's synchronisation roots, in registration order.
    QStringList roots_of(const QString& user) const;
    QByteArray content_of(const QString& ref) const;
    // Who holds the document's lock (versions included); empty when nobody
    // does or there is no such document.
    QString lock_owner_of(const QString& ref) const;
    QString fs_item_id(
        const QString& ref, const QString& user = QStringLiteral("Administrator")) const;
    QString personal_workspace_path(const QString& user) const;

    // The whole tree: [{path, uid, type, title, digest, size, trashed, lockOwner}], parents first.
    QJsonArray tree() const;
    QJsonArray events() const;

    std::vector<LoggedRequest> requests() const;
    void clear_requests();
    void add_fault(const Fault& fault);
    void clear_faults();
    void set_configuration(std::optional<QJsonObject> configuration);
    // Serves `content` at url() + "update-site/" + path (a relative path, such
    // as "versions.yml" or "release/quarmo-ferrow-5.3.1-x86_64.AppImage").
    void publish_update_file(const QString& path, const QByteArray& content);
    // The update site's base URL (without the trailing "/").
    QString update_site_url() const;
    // The analytics collector at url() + "collect": every URL-encoded form
    // posted there, decoded into an object of texts, oldest first.
    QJsonArray collected() const;
    QString collector_url() const;
    // Every access token issued so far expires now (refresh tokens stay valid).
    void expire_access_tokens();
    // The S3 credentials handed out with batches so far:
    // [{awsSecretKeyId, awsSecretAccessKey, awsSessionToken}].
    QJsonArray s3_credentials() const;
    // Back to the state after start (users kept, seed applied again).
    void reset();

private:
    std::unique_ptr<Server> m_server;
};

} // namespace qmfake
