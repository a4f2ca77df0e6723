// The fake server's state, request context and router (see server.h).
#include "server.h"

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include <QFile>
#include <QJsonArray>
#include <QMimeDatabase>
#include <QUrl>

namespace qmfake {

namespace {

// Cap on the gathered body copied into the request log: of a 100 KiB JSON post the log keeps the
// first 65536 bytes, while the handler still sees the whole of ctx.body.
constexpr size_t MAX_LOGGED_BODY = 64 * 1024;
// Streamed bodies are uploads, often large and many: their start is enough to
// tell one content from another.
constexpr size_t MAX_LOGGED_STREAM = 4 * 1024;
// Once the log holds this many entries, further requests are still answered but leave no trace in
// it; dispatch() marks them by leaving log_index at SIZE_MAX.
constexpr size_t MAX_LOGGED_REQUESTS = 200000;

// Goes by the name's extension alone and never looks at the content, so PNG bytes stored as
// "a.txt" count as text/plain. A name with no known extension gets Qt's default type,
// application/octet-stream.
QString mime_type_for(const QString& name)
{
    static const QMimeDatabase db;
    return db.mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
}

} // namespace

// ----------------------------------------------------------------- helpers

QString percent_decode(const QString& text)
{
    // Only %XX sequences are decoded; a "+" stays a plus, as is right for paths: "a%20b+c" gives
    // "a b+c".
    return QUrl::fromPercentEncoding(text.toUtf8());
}

// A "/" in the text becomes "%2F", so the result stays one path segment. The encoded form is pure
// ASCII, which is why the Latin-1 conversion loses nothing.
QString percent_encode_segment(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QByteArray to_json(const QJsonValue& value)
{
    // QJsonDocument holds only an object or an array at its top level, so scalars need the detour
    // below.
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // Scalars: wrap in an array and take the element's text back out.
    QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    // Drops the brackets: the string a is written as ["a"] and returned as "a" with its quotes,
    // and null as [null] becomes null.
    return wrapped.mid(1, wrapped.size() - 2);
}

// Only fills in the response, so a later step may still replace it. run_route() turns thrown
// errors into this same shape, which gives clients one error format to parse.
void reply_error(httplib::Response& res, int status, const QString& message)
{
    QJsonObject error { { "entity-type", "exception" }, { "status", status },
        { "message", message } };
    res.status = status;
    res.set_content(to_json(error).toStdString(), "application/json");
}

LoggedRequest RequestRecord::logged() const
{
    LoggedRequest out;
    out.method = method;
    out.path = path;
    out.query = query;
    out.headers.reserve(headers.size());
    // Copied pair by pair into a list, so a header that was sent twice stays twice in the log.
    for (const auto& [name, value] : headers)
        out.headers.emplace_back(QString::fromStdString(name), QString::fromStdString(value));
    out.body = body;
    out.status = status;
    out.user = user;
    return out;
}

// Returns the first header of that name, ignoring case as HTTP does. A missing header and an empty
// one both read as an empty string; has_header() tells them apart.
QString LoggedRequest::header(const QString& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool LoggedRequest::has_header(const QString& name) const
{
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// ----------------------------------------------------------------- state

State::State(Options opts)
    : options(std::move(opts))
{
    // The accounts live in passwords from here on. rebuild() reads them but does not reset them,
    // so they outlast every rebuild.
    for (const auto& [name, password] : options.users)
        passwords[name] = password;
    // Has to follow the loop above: the administrators and the home workspaces are derived from
    // passwords.
    rebuild();
}

// Puts everything but the accounts back to the starting point: a new tree with its fixed folders
// and one home per account, empty stores and the configured options. It takes no lock itself,
// although requests being served read the same fields under the mutex.
void State::rebuild()
{
    tree = std::make_unique<DocumentTree>();
    QSet<QString> admins;
    if (passwords.count(QStringLiteral("Administrator")))
        admins.insert(QStringLiteral("Administrator"));
    tree->set_admins(admins);
    const QString system = QStringLiteral("system");
    const Document& domain
        = tree->create(tree->root()->uid, "Domain", "default-domain", "Domain", system);
    tree->create(domain.uid, "WorkspaceRoot", "workspaces", "Workspaces", system);
    // A copy of the uid, so the calls below do not lean on the reference into the tree while more
    // documents are created.
    const QString domain_uid = domain.uid;
    const QString homes_uid = tree->create(domain_uid, "UserWorkspacesRoot", "UserWorkspaces",
                                      "User Workspaces", system)
                                  .uid;
    for (const auto& entry : passwords) {
        const QString& user = entry.first;
        const QString uid = tree->create(homes_uid, "Workspace", user, user, system).uid;
        Document* home = tree->get_mutable(uid);
        // Blocking inheritance cuts the home off from entries higher in the tree, and the next
        // line then grants its owner everything.
        home->block_inheritance = true;
        home->acl.insert(user, Level::Everything);
    }
    device_tokens.clear();
    update_files.clear();
    collected = QJsonArray();
    codes.clear();
    access_tokens.clear();
    refresh_tokens.clear();
    configuration = options.configuration;
    faults.clear();
    // Requests held by a silent fault wait for this number to differ from the one they saw.
    // Changing it makes their condition true, but the wake-up itself is a notification on
    // faults_changed, which is not sent here.
    ++faults_generation;
    requests.clear();
    // Lets a request that began before the reset notice that its log index belongs to the old
    // list. Without it, dispatch() would write its status into another request's entry or past the
    // end.
    ++requests_generation;
    idempotent.clear();
    s3_credentials.clear();
    s3_objects.clear();
    s3_uploads.clear();
    scrolls.clear();
    batches.clear();
    tasks.clear();
    task_counter = 0;
    // Last, since the seed's paths may lead into the folders and homes created above and its tasks
    // would be wiped by the clearing.
    if (!options.seed_file.isEmpty())
        apply_seed(options.seed_file);
}

QString State::workspace_path(const QString& user) const
{
    return QStringLiteral("/default-domain/UserWorkspaces/") + user;
}

// Walks the path from the root and creates each missing folder as the principal. Empty segments
// are skipped, so "/a//b/" means a, then b, and an empty path returns the root. If a later segment
// turns out to be no folder, the ones already created remain.
const Document& State::ensure_folder(const QString& path, const QString& principal)
{
    const Document* doc = tree->root();
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        auto it = doc->child_by_name.constFind(segment);
        if (it != doc->child_by_name.constEnd()) {
            doc = tree->get(it.value());
            // A file in the middle of the path cannot hold children, so it is a conflict and is
            // not replaced.
            if (!DocumentTree::is_folderish_type(doc->type))
                throw HttpError(409, QStringLiteral("Not a folder: ") + tree->path_of(doc->uid));
            continue;
        }
        // Only direct children of a WorkspaceRoot become workspaces: for
        // "/default-domain/workspaces/A/B", a missing A is created as a Workspace and B as a
        // Folder.
        const QString type = doc->type == QLatin1String("WorkspaceRoot")
            ? QStringLiteral("Workspace")
            : QStringLiteral("Folder");
        doc = &tree->create(doc->uid, type, segment, segment, principal);
    }
    return *doc;
}

// Creates the file or replaces the content of the one already there, making missing parent folders
// on the way. "/docs/a.txt" splits at index 5 into the folder "/docs" and the name "a.txt";
// "/a.txt" leaves an empty folder path, which is the root.
const Document& State::put_file(
    const QString& path, const QByteArray& content, const QString& principal)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    // Refuses "a.txt", which has no slash, and "/docs/", which has no name, before any folder is
    // created.
    if (slash < 0 || name.isEmpty())
        throw HttpError(400, QStringLiteral("Invalid file path: ") + path);
    const Document& parent = ensure_folder(path.left(slash), principal);
    auto it = parent.child_by_name.constFind(name);
    if (it != parent.child_by_name.constEnd()) {
        const Document* existing = tree->get(it.value());
        if (DocumentTree::is_folderish_type(existing->type))
            throw HttpError(409, QStringLiteral("A folder has that path: ") + path);
        // Writing to the existing document keeps its uid, so whatever refers to the file by uid
        // still finds it after the new content.
        tree->set_blob(existing->uid, content, name, mime_type_for(name), principal);
        return *existing;
    }
    return tree->create(parent.uid, "File", name, name, principal,
        DocumentTree::make_blob(content, name, mime_type_for(name)));
}

// The sections are applied in a fixed order: folders, files, roots, permissions, tasks. Roots and
// permissions look up documents by path, so those must exist by then. A failure throws and leaves
// what was already applied in the tree.
void State::apply_seed(const QString& file)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the seed file " + file.toStdString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
    // Covers both broken JSON, which gives a null document, and valid JSON of another kind, such
    // as an array; in the second case the parser's own text reports no error.
    if (!doc.isObject())
        throw std::runtime_error(
            "the seed file is not a JSON object: " + error.errorString().toStdString());
    const QJsonObject seed = doc.object();
    const QString author = seed.value("user").toString(QStringLiteral("qmfake"));
    for (const QJsonValue& folder : seed.value("folders").toArray())
        ensure_folder(folder.toString(), author);
    for (const QJsonValue& value : seed.value("files").toArray()) {
        const QJsonObject f = value.toObject();
        QByteArray content = f.value("content").toString().toUtf8();
        // Text content is stored as UTF-8. The base64 form is for bytes that a JSON string cannot
        // carry, and it wins when an entry has both.
        if (f.contains("content_base64"))
            content = QByteArray::fromBase64(f.value("content_base64").toString().toLatin1());
        put_file(f.value("path").toString(), content, author);
    }
    // The document that an entry's "path" names; a seed naming none is refused.
    const auto target_of = [this](const QJsonObject& entry, const char* what) -> const Document& {
        const QString path = entry.value("path").toString();
        const Document* target = tree->find_path(path);
        if (!target)
            throw std::runtime_error(
                std::string("seed ") + what + " not found: " + path.toStdString());
        return *target;
    };
    for (const QJsonValue& value : seed.value("roots").toArray()) {
        const QJsonObject r = value.toObject();
        tree->set_root(target_of(r, "root").uid,
            r.value("user").toString(QStringLiteral("Administrator")), true);
    }
    // In the order given: a blocked inheritance first leaves only the entries after it.
    for (const QJsonValue& value : seed.value("permissions").toArray()) {
        const QJsonObject p = value.toObject();
        const QString uid = target_of(p, "permission target").uid;
        // Within one entry the block comes before the grant, so an entry that has both keeps its
        // own grant.
        if (p.contains("block_inheritance"))
            tree->set_block_inheritance(uid, p.value("block_inheritance").toBool(), author);
        if (p.contains("user"))
            tree->set_permission(
                uid, p.value("user").toString(), level_from(p.value("level").toString()), author);
    }
    for (const QJsonValue& value : seed.value("tasks").toArray())
        add_task(value.toObject());
}

// ----------------------------------------------------------------- request context

QString Ctx::arg(int n) const
{
    // The route was matched against the still encoded path, and decoding happens only here. An
    // encoded slash therefore does not split a segment: a capture of "a%2Fb" arrives as "a/b".
    return percent_decode(match.captured(n));
}

QString Ctx::header(const char* name) const
{
    return QString::fromStdString(req.get_header_value(name));
}

QString Ctx::query(const char* name) const
{
    return QString::fromStdString(req.get_param_value(name));
}

bool Ctx::has_query(const char* name) const
{
    // Needed where a bare parameter matters, because query() returns an empty string both for a
    // missing parameter and for one without a value.
    return req.has_param(name);
}

// Reads only the body that dispatch() gathered, which stays empty on routes that stream theirs. An
// empty body counts as an empty object; anything else that is not an object throws a 400, which
// run_route() turns into the reply.
QJsonObject Ctx::json_body() const
{
    if (body.empty())
        return {};
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (!doc.isObject())
        throw HttpError(400, QStringLiteral("Invalid JSON body: ") + error.errorString());
    return doc.object();
}

void Ctx::read_body(const std::function<void(const char*, size_t)>& sink)
{
    // Does nothing on a second call, nor on a request that came without a reader: dispatch() sets
    // body_read in that case, which keeps the null reader from being used. The sink is then not
    // called at all.
    if (body_read)
        return;
    body_read = true;
    (*reader)([this, &sink](const char* data, size_t length) {
        // Keeps only the start for the log, whatever the chunk sizes: with 4000 bytes held and a
        // chunk of 8000, min(8000, 96) adds 96 and fills the 4096. The sink still gets the whole
        // chunk.
        if (streamed_start.size() < MAX_LOGGED_STREAM)
            streamed_start.append(
                data, std::min(length, MAX_LOGGED_STREAM - streamed_start.size()));
        sink(data, length);
        return true;
    });
}

// Takes the first non-empty source of three: the dotted header, the dashed header, then the query
// parameter; they are not merged. The value is split at commas and trimmed, so "a, b" gives a and
// b.
QStringList Ctx::enrichers() const
{
    QString value = header("enrichers.document");
    if (value.isEmpty())
        value = header("enrichers-document");
    if (value.isEmpty())
        value = query("enrichers.document");
    QStringList out;
    for (const QString& part : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.append(part.trimmed());
    return out;
}

QString Ctx::base_url() const
{
    return server.url();
}

void Ctx::reply_json(const QJsonValue& value, int status)
{
    // While holding, the JSON value is kept unserialised for the handler to work on before
    // release_json() sends it. The status is set at once, so code that looks at res.status in
    // between sees the right one. A second reply replaces the first.
    if (hold_json) {
        held_json.emplace(value, status);
        res.status = status;
        return;
    }
    res.status = status;
    res.set_content(to_json(value).toStdString(), "application/json");
}

void Ctx::release_json()
{
    // Cleared first, or the reply_json() call below would put the value back on hold instead of
    // writing it. With nothing held, this only ends the holding.
    hold_json = false;
    if (!held_json)
        return;
    const auto [value, status] = std::move(*held_json);
    held_json.reset();
    reply_json(value, status);
}

void Ctx::reply_text(const QString& text, const char* content_type, int status)
{
    res.status = status;
    res.set_content(text.toStdString(), content_type);
}

void Ctx::reply_no_content()
{
    res.status = 204;
}

// ----------------------------------------------------------------- server

Server::Server(Options options)
    : m_state(std::move(options))
{ }

Server::~Server()
{
    // A std::thread that is destroyed while still joinable ends the process, so the listening
    // thread must be joined first.
    stop();
}

namespace {

// The text that every path the pattern matches starts with: its characters
// up to the first one of the pattern's syntax, less one that a quantifier
// makes optional.
QString literal_start(const QString& pattern)
{
    static const QString syntax = QStringLiteral("\\^$.|()[]{}");
    static const QString quantifiers = QStringLiteral("?*+{");
    QString out;
    for (const QChar c : pattern) {
        // Tested before the syntax check because "{" is in both sets. For "nodes?" the s is
        // optional, so the result is "node"; for "upload/(.+)" the loop stops at the bracket and
        // gives "upload/".
        if (quantifiers.contains(c)) {
            out.chop(1);
            break;
        }
        if (syntax.contains(c))
            break;
        out += c;
    }
    return out;
}

} // namespace

void Server::add(const std::string& method, const QString& pattern, Access access,
    std::function<void(Ctx&)> handler, bool streams_body)
{
    add(method, pattern, { literal_start(pattern) }, access, std::move(handler), streams_body);
}

// The prefixes are a cheap filter that dispatch() applies before the regular expression. They must
// cover every path the pattern can match, since a path that starts with none of them is never
// tried against it. Routes are tried in the order they were added, and the first match for the
// method wins.
void Server::add(const std::string& method, const QString& pattern, const QStringList& prefixes,
    Access access, std::function<void(Ctx&)> handler, bool streams_body)
{
    Route route;
    route.method = method;
    // The anchors make the pattern cover the whole path. They bind more tightly than "|", so
    // alternatives in a pattern have to stand inside a group.
    route.pattern = QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'));
    route.pattern.optimize();
    route.access = access;
    route.handler = std::move(handler);
    route.streams_body = streams_body;
    route.prefixes = prefixes;
    m_routes.push_back(std::move(route));
}

void Server::rest(const std::string& method, const QString& pattern, Access access,
    std::function<void(Ctx&)> handler, bool streams_body)
{
    // One non-capturing prefix keeps the handlers' capture numbers stable.
    const QString start = literal_start(pattern);
    // The full pattern starts with an optional group, from which literal_start() would get an
    // empty text that lets every path through. Both spellings are therefore given as prefixes.
    add(method, QStringLiteral("(?:site/)?api/v1/") + pattern,
        { QStringLiteral("api/v1/") + start, QStringLiteral("site/api/v1/") + start }, access,
        std::move(handler), streams_body);
}

void Server::start()
{
    const Options& opts = m_state.options;
    // Made once here and not in listen(), so a restarted server shows the same certificates and
    // clients that trust them can reconnect.
    if (opts.https || opts.require_client_certificate)
        m_tls = TlsMaterial::make();
    // All routes are added before listening begins. dispatch() reads the list without a lock and
    // keeps a pointer into it, so it must not grow while requests are served.
    add_auth_routes(*this);
    add_automation_routes(*this);
    add_rest_routes(*this);
    add_download_routes(*this);
    add_upload_routes(*this);
    add_s3_routes(*this);
    add_fake_routes(*this);
    add_update_site_routes(*this);
    add_task_routes(*this);
    add_collector_routes(*this);
    listen(opts.port);
}

void Server::restart()
{
    // Only the listener is replaced. Routes, documents, tokens and the log carry over, and reusing
    // m_port keeps the URL the same.
    stop();
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        // Must be reset before listening again, or a silent fault would let go of its request at
        // once.
        m_state.stopping = false;
    }
    listen(m_port);
}

void Server::listen(int port)
{
    const Options& opts = m_state.options;
    const bool https = opts.https || opts.require_client_certificate;
    if (https) {
        const std::string cert = m_tls->server_cert.toStdString();
        const std::string key = m_tls->server_key.toStdString();
        const std::string ca = m_tls->ca_cert.toStdString();
        // Passing the CA makes the server demand a client certificate signed by it; with null it
        // asks for none.
        auto ssl = std::make_unique<httplib::SSLServer>(
            cert.c_str(), key.c_str(), opts.require_client_certificate ? ca.c_str() : nullptr);
        if (!ssl->is_valid())
            throw std::runtime_error("the HTTPS server could not load its certificate");
        m_http = std::move(ssl);
    } else {
        m_http = std::make_unique<httplib::Server>();
    }
    // Without it, keep-alive requests stall 40 ms each (Nagle against delayed ACK).
    m_http->set_tcp_nodelay(true);
    m_http->set_keep_alive_max_count(100000);
    // Requests that a fault delays or holds, and idle keep-alive connections, each occupy a worker
    // thread. A small pool could run out and block even the request that lifts the fault.
    m_http->new_task_queue = [] { return new httplib::ThreadPool(64); };

    auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res, nullptr);
    };
    // This variant hands over a body that has not been read yet, so dispatch() can pick the route
    // first and let a streaming route take the body in pieces instead of gathering it in memory.
    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
    m_http->Get(".*", plain);
    m_http->Options(".*", plain);
    m_http->Post(".*", plain);
    m_http->Post(".*", with_body);
    m_http->Put(".*", plain);
    m_http->Put(".*", with_body);
    m_http->Patch(".*", plain);
    m_http->Patch(".*", with_body);
    m_http->Delete(".*", plain);
    m_http->Delete(".*", with_body);

    const std::string host = opts.host.toStdString();
    // Port 0 lets the system choose a free one. The fixed-port call only reports success, so its
    // result is mapped to the port or -1 and one check below serves both cases.
    if (port == 0)
        m_port = m_http->bind_to_any_port(host);
    else
        m_port = m_http->bind_to_port(host, port) ? port : -1;
    if (m_port <= 0)
        throw std::runtime_error("the fake server cannot listen on " + host);
    m_url = QStringLiteral("%1://%2:%3/").arg(https ? "https" : "http", opts.host).arg(m_port);
    m_thread = std::thread([this] { m_http->listen_after_bind(); });
    // stop() is only heard once the loop runs.
    while (!m_http->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        // Set under the mutex so that a held request cannot miss it between checking its condition
        // and going to sleep. The flag and the notification come before the join, which would
        // otherwise wait for workers that are stuck in a silent fault.
        m_state.stopping = true;
    }
    m_state.faults_changed.notify_all();
    // These two checks let stop() run before any start and more than once, as when the destructor
    // follows an explicit stop.
    if (m_http)
        m_http->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// Returns the user's name, or an empty string when the credentials are missing or wrong. It locks
// the state's mutex itself, so the caller must not hold it. The scheme in Authorization decides: a
// failed Basic or Bearer does not fall back to the X-Authentication-Token header.
QString Server::authenticate(const httplib::Request& req)
{
    const QString authorization = QString::fromStdString(req.get_header_value("Authorization"));
    const QString token = QString::fromStdString(req.get_header_value("X-Authentication-Token"));
    if (authorization.startsWith(QLatin1String("Basic "), Qt::CaseInsensitive)) {
        const QString decoded
            = QString::fromUtf8(QByteArray::fromBase64(authorization.mid(6).trimmed().toLatin1()));
        // Split at the first colon, since a password may contain more of them: "ann:x:y" is the
        // user ann with the password "x:y".
        const int colon = decoded.indexOf(QLatin1Char(':'));
        if (colon < 0)
            return {};
        const QString name = decoded.left(colon);
        std::lock_guard<std::mutex> lock(m_state.mutex);
        auto it = m_state.passwords.find(name);
        return it != m_state.passwords.end() && it->second == decoded.mid(colon + 1) ? name
                                                                                     : QString();
    }
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (authorization.startsWith(QLatin1String("Bearer "), Qt::CaseInsensitive)) {
        auto it = m_state.access_tokens.find(authorization.mid(7).trimmed());
        // A token is already invalid in the very millisecond of expires_ms.
        if (it == m_state.access_tokens.end() || DocumentTree::now_ms() >= it->second.expires_ms)
            return {};
        return it->second.user;
    }
    if (!token.isEmpty()) {
        auto it = m_state.device_tokens.find(token);
        return it == m_state.device_tokens.end() ? QString() : it->second.user;
    }
    return {};
}

// Picks the route and the user, then in one locked step logs the request, draws a fault and claims
// the idempotency key. After that it answers, stores the answer under the key, applies the faults
// that distort a finished reply, and completes the log entry. The mutex is never held while a
// handler runs.
void Server::dispatch(
    const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
{
    // Ranges are the download route's to honour (or, under a fault, to ignore).
    const_cast<httplib::Request&>(req).ranges.clear();
    // The raw target is used because the path must still be percent-encoded for matching;
    // Ctx::arg() decodes the captures later.
    const QString target = QString::fromStdString(req.target);
    const int question = target.indexOf(QLatin1Char('?'));
    QString path = question < 0 ? target : target.left(question);
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    // These requests are not logged, draw no fault and claim no key, so a test can still steer the
    // server while a fault hits every other path.
    const bool inspection = path.startsWith(QLatin1String("__fake/"));
    // HEAD is served by the GET routes. The log keeps the real method, and httplib leaves the body
    // out.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;

    const Route* route = nullptr;
    QRegularExpressionMatch match;
    bool other_method = false;
    for (const Route& r : m_routes) {
        const bool may_match = std::any_of(r.prefixes.begin(), r.prefixes.end(),
            [&path](const QString& prefix) { return path.startsWith(prefix); });
        if (!may_match)
            continue;
        QRegularExpressionMatch m = r.pattern.match(path);
        if (!m.hasMatch())
            continue;
        if (r.method == method) {
            route = &r;
            match = m;
            break;
        }
        // Remembers that the path exists under another method, which turns the 404 into a 405.
        other_method = true;
    }
    const bool needs_user = route && route->access == Access::User;
    // Stays empty on routes that need no user, even if the request carries valid credentials.
    const QString user = needs_user ? authenticate(req) : QString();

    // Logging, choosing the fault and claiming the idempotency key happen in
    // one step: a request that shows in the log already owns its key.
    size_t log_index = SIZE_MAX;
    quint64 log_generation = 0;
    std::optional<Fault> fault;
    quint64 faults_seen = 0;
    std::string key;
    std::optional<StoredAnswer> earlier;
    if (!inspection) {
        RequestRecord entry;
        entry.method = QString::fromStdString(req.method);
        entry.path = QLatin1Char('/') + path;
        entry.query = question < 0 ? QString() : target.mid(question + 1);
        entry.user = user;
        entry.headers.assign(req.headers.begin(), req.headers.end());
        std::lock_guard<std::mutex> lock(m_state.mutex);
        if (m_state.requests.size() < MAX_LOGGED_REQUESTS) {
            log_index = m_state.requests.size();
            log_generation = m_state.requests_generation;
            m_state.requests.push_back(std::move(entry));
        }
        for (Fault& f : m_state.faults) {
            // The first fitting fault in the list wins. A positive count is the number of requests
            // still to hit, 0 means used up, and a negative count never runs out: with 2, two
            // requests are hit and the third goes through.
            if (f.count != 0 && path.contains(f.route)) {
                if (f.count > 0)
                    --f.count;
                // A copy, so the rest of this request is not affected when the list is changed or
                // cleared meanwhile.
                fault = f;
                break;
            }
        }
        faults_seen = m_state.faults_generation;
        // Requests that will end in a 404, 405, 401 or an injected error status claim no key, so a
        // retry with the same key gets its chance.
        const bool runs
            = route && (!needs_user || !user.isEmpty()) && !(fault && fault->status > 0);
        if (runs && method != "GET")
            key = req.get_header_value("Idempotency-Key");
        if (!key.empty()) {
            auto it = m_state.idempotent.find(key);
            if (it == m_state.idempotent.end()) {
                // The empty answer, not yet done, marks the key as taken. A second request
                // arriving now finds it and gets the 409 below instead of running the handler in
                // parallel.
                m_state.idempotent[key] = StoredAnswer {};
            } else {
                earlier = it->second;
                key.clear(); // neither ours to store nor to forget
            }
        }
    }

    Ctx ctx { req, res, *this, m_state, match, user, {}, fault ? &*fault : nullptr, reader, false,
        {}, false, {} };
    ctx.body_read = !reader;
    // Gathered even if the answer will be a 401 or an injected error, so the connection stays
    // usable. Bodies for unknown routes or streaming ones are left unread here.
    if (reader && route && !route->streams_body) {
        (*reader)([&ctx](const char* data, size_t length) {
            ctx.body.append(data, length);
            return true;
        });
        ctx.body_read = true;
    }
    const bool silent = fault && fault->silent;
    if (silent) {
        // A server that takes the request and never answers it.
        std::unique_lock<std::mutex> lock(m_state.mutex);
        // faults_seen was read under the same lock that chose the fault, so a change made since
        // then ends the wait at once.
        m_state.faults_changed.wait(lock,
            [&] { return m_state.stopping || m_state.faults_generation != faults_seen; });
        lock.unlock();
        // After the wait, one byte is declared and the provider fails without sending it, so the
        // client sees a dropped connection and no answer.
        res.set_header("Connection", "close");
        res.set_content_provider(
            1, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (fault && fault->status > 0) {
        // This branch does not reach run_route(), which applies the delay for requests that do
        // run.
        if (fault->delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
        reply_error(res, fault->status, QStringLiteral("Injected fault"));
        // Zero is a real value and is sent as such; only a negative one leaves the header out.
        if (fault->retry_after >= 0)
            res.set_header("Retry-After", std::to_string(fault->retry_after));
        if (!fault->location.isEmpty())
            res.set_header("Location", fault->location.toStdString());
    } else if (!route) {
        reply_error(res, other_method ? 405 : 404,
            (other_method ? QStringLiteral("Method not allowed: ") : QStringLiteral("Not found: "))
                + QLatin1Char('/') + path);
    } else if (needs_user && user.isEmpty()) {
        res.set_header("WWW-Authenticate", "Basic realm=\"Quarmo\"");
        reply_error(res, 401, QStringLiteral("Unauthorized"));
    } else if (earlier && !earlier->done) {
        res.set_header("X-Request-Ongoing", "true");
        reply_error(res, 409, QStringLiteral("A request with the same idempotency key is ongoing"));
    } else if (earlier) {
        // A repeat gets the stored status, body and content type without running the handler
        // again; other headers are not replayed. The check below keeps a reply without content,
        // such as a 204, bare.
        res.status = earlier->status;
        if (!earlier->body.empty() || !earlier->content_type.empty())
            res.set_content(earlier->body, earlier->content_type.c_str());
    } else {
        run_route(*route, ctx);
    }
    // An unread body would be taken for the next request on this connection.
    if (!ctx.body_read)
        res.set_header("Connection", "close");

    // Still set only for the request that claimed the key, so a repeat can neither overwrite nor
    // erase the stored answer.
    if (!key.empty()) {
        std::lock_guard<std::mutex> lock(m_state.mutex);
        // httplib holds -1 until a status is set and then sends 200, so an unset status counts as
        // success.
        const int status = res.status < 0 ? 200 : res.status;
        // Only a completed request is replayed; a failed one may run again.
        if (status < 400) {
            StoredAnswer& stored = m_state.idempotent[key];
            stored.done = true;
            stored.status = status;
            stored.body = res.body;
            stored.content_type = res.get_header_value("Content-Type");
        } else {
            m_state.idempotent.erase(key);
        }
    }

    // The distortions start only now, after the answer was stored, so a retry with the same key
    // gets the undamaged reply. They run in order and a later one wins: with both non_json and
    // empty_json set, the client gets "{}".
    if (fault && fault->non_json && !silent)
        res.set_content("<html>\n<body><h1>Maintenance</h1></body>\n</html>\n", "text/html");
    if (fault && fault->empty_json && !silent) {
        res.status = 200;
        res.set_content("{}", "application/json");
    }
    if (fault && fault->oversize_mib > 0 && !silent) {
        // Valid JSON, made block by block as it goes out: the server holds none of it.
        const size_t padding = static_cast<size_t>(fault->oversize_mib) * 1024 * 1024;
        const std::string head = "{\"padding\":\"";
        const std::string tail = "\"}";
        // For 1 MiB this is 12 + 1048576 + 2 = 1048590 bytes.
        const size_t total = head.size() + padding + tail.size();
        res.status = 200;
        // Emptied so that the provider supplies the content and the cut further down, which needs
        // a body, does not apply.
        res.body.clear();
        const auto provide = [head, tail, padding, total](
                                 size_t offset, httplib::DataSink& sink) {
            static const std::string block(64 * 1024, 'x');
            // The chunked form has no known end, so the provider has to announce it with done();
            // the form with a length stops at total by itself.
            if (offset >= total) {
                sink.done();
                return true;
            }
            if (offset < head.size())
                return sink.write(head.data() + offset, head.size() - offset);
            if (offset < head.size() + padding) {
                const size_t left = head.size() + padding - offset;
                // One shared block serves every call: at most 64 KiB goes out at a time, and
                // httplib calls again with the offset moved on by what was written.
                return sink.write(block.data(), std::min(left, block.size()));
            }
            const size_t in_tail = offset - head.size() - padding;
            return sink.write(tail.data() + in_tail, tail.size() - in_tail);
        };
        if (fault->no_content_length)
            res.set_chunked_content_provider("application/json", provide);
        else
            res.set_content_provider(total, "application/json",
                [provide](size_t offset, size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
    }
    if (fault && fault->cut_after >= 0 && !res.body.empty() && !silent) {
        // Declare the whole body, send only its first bytes, then drop the connection.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        // With a body of 500 bytes and cut_after 100, the header promises 500, 100 are sent, and
        // returning false then ends the connection. A cut beyond the end is limited to the body's
        // size. The body sits in a shared pointer because the provider runs after dispatch() has
        // returned.
        const size_t cut = std::min(static_cast<size_t>(fault->cut_after), body->size());
        const std::string type = res.get_header_value("Content-Type");
        // The headers may hold several entries of one name, and the call below adds the type
        // again.
        res.headers.erase("Content-Type");
        res.set_content_provider(
            body->size(), type, [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < cut)
                    sink.write(body->data() + offset, cut - offset);
                return false;
            });
    }

    if (log_index != SIZE_MAX) {
        // Copied before the lock that every request waits for.
        QByteArray body = QByteArray::fromStdString(
            ctx.body.empty() ? ctx.streamed_start : ctx.body.substr(0, MAX_LOGGED_BODY));
        std::lock_guard<std::mutex> lock(m_state.mutex);
        // If the log was cleared while this request ran, its index means nothing any more and the
        // result is dropped.
        if (log_generation == m_state.requests_generation) {
            RequestRecord& entry = m_state.requests[log_index];
            // Taken after the faults were applied, so the log shows the status the client
            // receives, not the one the handler chose.
            entry.status = res.status < 0 ? 200 : res.status;
            entry.body = std::move(body);
        }
    }
}

void Server::run_route(const Route& route, Ctx& ctx)
{
    try {
        if (ctx.fault && ctx.fault->delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ctx.fault->delay_ms));
        // Called without the state's mutex held, so a slow handler does not block other requests.
        route.handler(ctx);
    } catch (const HttpError& e) {
        // Comes before the general clause so that the error keeps its own status; any other
        // exception becomes a 500. Status and body set before the throw are replaced, but other
        // headers stay.
        reply_error(ctx.res, e.status, QString::fromStdString(e.what()));
    } catch (const std::exception& e) {
        reply_error(ctx.res, 500, QString::fromStdString(e.what()));
    }
}

} // namespace qmfake
