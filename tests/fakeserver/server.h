// Inside of the fake server: the shared state, the request context handed to
// the route handlers, and the router that every HTTP request goes through
// (request log, faults, authentication, idempotency, errors as JSON).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>

#include "document_tree.h"
#include "fake_server.h"
#include "tls.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace qmfake {

// A handler's way out with an HTTP status; the router answers it as the
// server's JSON exception.
struct HttpError : std::runtime_error
{
    HttpError(int status, const QString& message)
        : std::runtime_error(message.toStdString())
        , status(status)
    { }
    int status;
};

struct DeviceToken
{
    QString user;
    QString device_id;
    QString app_name;
    QString description;
    QString permission;
};

struct AuthorizationCode
{
    QString user;
    QString client_id;
    QString redirect_uri;
    QString challenge;
    qint64 expires_ms = 0;
};

struct OAuthToken
{
    QString user;
    qint64 expires_ms = 0; // access tokens only
};

struct StoredAnswer
{
    bool done = false;
    int status = 0;
    std::string body;
    std::string content_type;
};

struct ScrollContext
{
    QString user;
    QString folder_id;
    std::vector<QString> uids;
    size_t next = 0;
};

// One file of an upload batch: sent whole (chunk 0 of 1) or in chunks.
struct BatchFile
{
    QString name;
    qint64 size = -1; // as declared by X-File-Size, -1 when not given
    QString mime_type;
    bool chunked = false;
    int chunk_count = 1;
    std::map<int, QByteArray> chunks;

    bool complete() const { return static_cast<int>(chunks.size()) == chunk_count; }
    QByteArray data() const;
    QJsonObject info(int index) const;
};

struct UploadBatch
{
    QString user;
    QString handler;
    std::map<int, BatchFile> files;
    // Set by a completion that found every file whole, cleared by any file
    // sent after it: only a completed batch can be linked.
    bool completed = false;
};

// Temporary S3 credentials handed out with an S3 batch.
struct S3Credentials
{
    QString secret;
    QString session_token;
    qint64 expires_ms = 0;
};

struct S3Object
{
    QByteArray data;
    QString etag; // quoted, as S3 answers it
};

struct S3Multipart
{
    QString object; // "<bucket>/<key>"
    std::map<int, QByteArray> parts;
};

// A workflow task assigned to users; listed by the task route while open.
struct FakeTask
{
    QJsonObject json; // the task as the task route answers it
    QStringList actors; // user names
    bool open = true;
};

// A request as the log keeps it: its headers as they came, made into text
// only when the log is read (most logs are never read).
struct RequestRecord
{
    QString method;
    QString path;
    QString query;
    std::vector<std::pair<std::string, std::string>> headers;
    QByteArray body;
    int status = 0;
    QString user;

    LoggedRequest logged() const;
};

// Everything a request may read or change, behind one mutex.
struct State
{
    explicit State(Options options);
    void rebuild(); // fresh tree, tokens and logs; users kept; seed applied

    std::mutex mutex;
    Options options;
    std::unique_ptr<DocumentTree> tree;
    std::map<QString, QString> passwords;
    std::map<QString, DeviceToken> device_tokens; // token -> owner
    std::map<QString, AuthorizationCode> codes;
    std::map<QString, OAuthToken> access_tokens;
    std::map<QString, OAuthToken> refresh_tokens;
    std::optional<QJsonObject> configuration;
    std::vector<Fault> faults;
    std::vector<RequestRecord> requests;
    quint64 requests_generation = 0; // bumped when the log is cleared
    std::map<std::string, StoredAnswer> idempotent;
    std::map<QString, ScrollContext> scrolls;
    qint64 scroll_counter = 0;
    std::map<QString, UploadBatch> batches;
    std::map<QString, S3Credentials> s3_credentials; // access key id -> credentials
    std::map<QString, S3Object> s3_objects; // "<bucket>/<key>" -> content
    std::map<QString, S3Multipart> s3_uploads; // upload id -> parts
    // The update site: path below "update-site/" -> content.
    std::map<QString, std::shared_ptr<const QByteArray>> update_files;
    // Workflow tasks, in creation order.
    std::vector<FakeTask> tasks;
    qint64 task_counter = 0;
    // The analytics collector: each form posted to "collect", decoded.
    QJsonArray collected;

    // Helpers that expect the mutex held.
    QString workspace_path(const QString& user) const;
    const Document& ensure_folder(const QString& path, const QString& principal);
    const Document& put_file(
        const QString& path, const QByteArray& content, const QString& principal);
    void apply_seed(const QString& file);
    // A task from its seed form (see docs/protocol.md); gives its id.
    QString add_task(const QJsonObject& seed);
};

class Server;

// One request as the handlers see it.
struct Ctx
{
    const httplib::Request& req;
    httplib::Response& res;
    Server& server;
    State& state;
    QRegularExpressionMatch match;
    QString user; // authenticated user (routes that need one)
    std::string body;
    const Fault* fault = nullptr; // the fault that applies to this request, if any
    // The request body, for routes that stream it (`body` stays empty for them).
    const httplib::ContentReader* reader = nullptr;
    bool body_read = false;
    // The first bytes of a streamed body, for the request log.
    std::string streamed_start;

    // Streaming routes: hands the body over in pieces as it arrives.
    void read_body(const std::function<void(const char*, size_t)>& sink);

    QString arg(int n) const; // capture n of the route pattern, percent-decoded
    QString header(const char* name) const;
    QString query(const char* name) const;
    bool has_query(const char* name) const;
    QJsonObject json_body() const; // 400 when the body is not a JSON object
    QStringList enrichers() const; // of the "enrichers.document" header
    QString base_url() const;

    void reply_json(const QJsonValue& value, int status = 200);
    // While set, reply_json keeps the value and release_json() writes it: the
    // text is made once the state lock that built the value is released.
    bool hold_json = false;
    std::optional<std::pair<QJsonValue, int>> held_json;
    void release_json();
    void reply_text(const QString& text, const char* content_type = "text/plain", int status = 200);
    void reply_no_content();
};

void reply_error(httplib::Response& res, int status, const QString& message);
// Answers bytes, streamed; with `honour_range`, a "Range: bytes=N-[M]" header
// gives 206 with Content-Range, or 416 when N is past the end.
void serve_bytes(Ctx& ctx, std::shared_ptr<const QByteArray> data, const QString& mime_type,
    const QString& file_name, bool honour_range);
QStringList operation_ids();
// Runs an automation operation for ctx.user with the request's JSON body and,
// for blob operations, the uploaded blob as input. Takes the state lock.
void execute_operation(
    Ctx& ctx, const QString& id, const QJsonObject& body, std::optional<Blob> blob);
// The complete blob of a batch file owned by the user (404 when there is none,
// 400 when chunks are missing). Expects the state lock held.
Blob batch_blob(
    State& state, const QString& user, const QString& batch_id, const QString& file_index);
QString percent_decode(const QString& text);
QString percent_encode_segment(const QString& text);
QByteArray to_json(const QJsonValue& value);

enum class Access { Public, User };

struct Route
{
    std::string method;
    QRegularExpression pattern;
    Access access;
    std::function<void(Ctx&)> handler;
    bool streams_body = false; // the handler reads the body itself (uploads)
    // The path starts with one of these wherever the pattern matches it: a
    // quick test before the pattern's own.
    QStringList prefixes;
};

class Server
{
public:
    explicit Server(Options options);
    ~Server();

    void start();
    void stop();
    // Listens again on the same port after stop(), with the same state.
    void restart();
    QString url() const { return m_url; }
    int port() const { return m_port; }
    State& state() { return m_state; }
    const TlsMaterial* tls() const { return m_tls.get(); }

    // `streams_body`: the handler reads the body through Ctx::reader, in
    // pieces, instead of finding it whole in Ctx::body (large uploads).
    void add(const std::string& method, const QString& pattern, Access access,
        std::function<void(Ctx&)> handler, bool streams_body = false);
    void add(const std::string& method, const QString& pattern, const QStringList& prefixes,
        Access access, std::function<void(Ctx&)> handler, bool streams_body);
    // A REST route, answered under both "api/v1/" and "site/api/v1/".
    void rest(const std::string& method, const QString& pattern, Access access,
        std::function<void(Ctx&)> handler, bool streams_body = false);

    // The user of Basic, device-token or bearer credentials; empty when none hold.
    QString authenticate(const httplib::Request& req);

private:
    void dispatch(
        const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    void run_route(const Route& route, Ctx& ctx);
    void listen(int port);

    State m_state;
    std::unique_ptr<TlsMaterial> m_tls;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    std::vector<Route> m_routes;
    QString m_url;
    int m_port = 0;
};

// Inspection shared by FakeServer and the /__fake/ routes; they take the lock.
QJsonArray tree_json(State& state);
QJsonArray events_json(State& state);
QJsonArray requests_json(State& state);
Fault fault_from(const QJsonObject& json);
constexpr char OTHER_USER[] = "qmfake"; // author of documents made through the inspection calls

// Route families.
void add_auth_routes(Server& server);
void add_automation_routes(Server& server);
void add_rest_routes(Server& server);
void add_download_routes(Server& server);
void add_upload_routes(Server& server);
void add_s3_routes(Server& server);
// New S3 credentials for a batch: the extraInfo fields that carry them.
QJsonObject new_s3_credentials(State& state);
void add_fake_routes(Server& server);
// The task route and the test-only routes that make and end tasks.
void add_task_routes(Server& server);
// The static update site "update-site/<path>" and its publishing route.
void add_update_site_routes(Server& server);
// The analytics collector "collect" and "GET __fake/collected".
void add_collector_routes(Server& server);
QJsonArray collected_json(State& state);

} // namespace qmfake
