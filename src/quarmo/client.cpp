/*
 * Sends requests to one server and turns its answers into values or exceptions. A request copies
 * the session settings under m_mutex, lays the caller's options over them, applies the credential
 * and performs the transfer with the lock released; an answer of 400 or more then raises unless
 * the caller opted out. Token and registry calls are built on that path, while the reachability
 * probe bypasses it and sends no credential. The registry is cached under m_registry_mutex, held
 * across its network call, which takes m_mutex inside it; code holding m_mutex must therefore not
 * take the registry mutex.
 */
#include "quarmo/client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/log.h"
#include "quarmo/redact.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

const auto& client_log()
{
    // Created on first use; C++ makes that initialization thread-safe, so concurrent first calls
    // are fine.
    static const auto logger = log::get("quarmo.client");
    return logger;
}

// Error answers are read for their message only: a bounded part of them.
constexpr qint64 ERROR_BODY_LIMIT = 1024 * 1024;
// How long is_reachable() waits for an answer.
constexpr double REACHABLE_TIMEOUT = 20.0;

QString with_slash(const QString& host)
{
    return host.endsWith(QLatin1Char('/')) ? host : host + QLatin1Char('/');
}

QByteArray json_bytes(const QJsonValue& value)
{
    // QJsonDocument takes an object or an array at its top level, hence the detour below for
    // strings, numbers, booleans and null.
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A lone value: written inside an array, then taken out of it.
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    // Compact output has no padding, so dropping the first and last byte removes exactly the
    // brackets: 5 is written as [5] and comes back as 5.
    return wrapped.mid(1, wrapped.size() - 2);
}

QString error_message(const Response& response, const QByteArray& body)
{
    // A body that is not JSON gives a null document, for which isObject() is false, and the plain
    // text is tried next.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonObject object = document.object();
        for (const char* key : { "message", "error_description", "error" }) {
            // A key holding a non-string or an empty string is passed over, so an empty "message"
            // still lets "error" speak.
            const QJsonValue value = object.value(QLatin1String(key));
            if (value.isString() && !value.toString().isEmpty())
                return value.toString();
        }
    }
    const QByteArray text = body.trimmed();
    // Short text is used as it stands, including a JSON object with none of the keys above; markup
    // and texts over 512 bytes give way to the reason phrase.
    if (!text.isEmpty() && text.size() <= 512 && !text.startsWith('<'))
        return QString::fromUtf8(text);
    if (!response.reason().isEmpty())
        return response.reason();
    return QStringLiteral("HTTP error %1").arg(response.status());
}

// What the answer to a token request is when it is no token, else nothing.
// A device token is one line of visible ASCII: a page, a JSON object, a
// redirection or nothing at all would be stored and sent as the credential.
std::optional<QString> token_answer_refusal(const Response& response, const QString& text)
{
    const int status = response.status();
    // Redirections get this far because raise_for_status lets everything below 400 pass.
    if (status >= 300 && status < 400) {
        const QString location = response.headers().value(QStringLiteral("Location"));
        // The location is filled in last and redacted: a percent sequence in it, such as %20, is
        // then not taken for a placeholder.
        return location.isEmpty()
            ? QStringLiteral("a redirection (HTTP %1)").arg(status)
            : QStringLiteral("a redirection (HTTP %1) to %2").arg(status).arg(redact(location));
    }
    if (status != 200)
        return QStringLiteral("an answer of HTTP %1").arg(status);
    const QString token = text.trimmed();
    if (token.isEmpty())
        return QStringLiteral("an empty answer");
    // A login page can arrive with status 200, so both the first character and the declared type
    // are checked.
    if (token.startsWith(QLatin1Char('<'))
        || response.headers()
               .value(QStringLiteral("Content-Type"))
               .contains(QLatin1String("html"), Qt::CaseInsensitive))
        return QStringLiteral("a web page");
    if (token.startsWith(QLatin1Char('{')) || token.startsWith(QLatin1Char('[')))
        return QStringLiteral("JSON data");
    if (token.size() > 4096)
        return QStringLiteral("a text too long for a token");
    // Accepts 0x21 to 0x7e. Outer whitespace is already trimmed, so a space or line break found
    // here lies inside the text: "abc def" is refused.
    for (const QChar c : token) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return QStringLiteral("a text that is no token");
    }
    return std::nullopt;
}

} // namespace

Client::Client(std::shared_ptr<Auth> auth, const QString& host, const ClientOptions& options)
    : m_host(with_slash(host))
    , m_repository(options.repository)
    , m_app_name(options.app_name)
    , m_version(options.version)
    , m_auth(std::move(auth))
    , m_verify(options.verify)
    , m_cert(options.cert)
{
    // No lock is taken here, since no other thread can hold the object while it is being
    // constructed.
    m_headers.set(QStringLiteral("User-Agent"), m_app_name + QLatin1Char('/') + m_version);
    m_headers.set(QStringLiteral("X-Application-Name"), m_app_name);
    m_headers.set(QStringLiteral("Accept"), QStringLiteral("application/json, */*"));
    m_retry.total = 3;
}

QString Client::api_path() const
{
    return QString::fromLatin1(API_PATH);
}

// Like the other locked getters, returns a copy: a later change by another thread does not reach
// it, and editing it does not alter the session.
Headers Client::headers() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_headers;
}

void Client::set_header(const QString& name, const QString& value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_headers.set(name, value);
}

void Client::update_headers(const Headers& headers)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_headers.update(headers);
}

void Client::remove_header(const QString& name)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_headers.remove(name);
}

Proxies Client::proxies() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_proxies;
}

void Client::set_proxies(const Proxies& proxies)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_proxies = proxies;
}

// The lock covers the pointer, not the object behind it. Concurrent requests share one Auth, and
// its apply() and renew() run outside m_mutex.
std::shared_ptr<Auth> Client::auth() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_auth;
}

void Client::set_auth(std::shared_ptr<Auth> auth)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_auth = std::move(auth);
}

Verify Client::verify() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_verify;
}

void Client::set_verify(const Verify& verify)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_verify = verify;
}

std::optional<ClientCert> Client::cert() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_cert;
}

void Client::set_cert(const std::optional<ClientCert>& cert)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cert = cert;
}

std::optional<double> Client::timeout() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_timeout;
}

void Client::set_timeout(std::optional<double> seconds)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_timeout = seconds;
}

RetryPolicy Client::retry_policy() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_retry;
}

void Client::set_retry_policy(const RetryPolicy& policy)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_retry = policy;
}

Response Client::request(
    const QByteArray& method, const QString& path, const RequestOptions& options)
{
    HttpRequest http;
    std::shared_ptr<Auth> auth;
    {
        // One lock for all the settings gives the request a consistent set; releasing it before
        // the transfer keeps setters from waiting on the network.
        std::lock_guard<std::mutex> guard(m_mutex);
        http.headers = m_headers;
        http.proxies = m_proxies;
        http.verify = m_verify;
        http.cert = m_cert;
        http.timeout = m_timeout;
        http.retry = m_retry;
        auth = m_auth;
    }
    if (options.auth)
        auth = options.auth;
    http.method = method;
    // m_host ends with a slash, so one leading slash is dropped from the path: "/a/b" and "a/b"
    // reach the same URL.
    http.url = m_host + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
    http.headers.update(options.headers);
    if (options.json) {
        http.body = json_bytes(*options.json);
        // Checked after the merge, so a Content-Type from the session or the caller wins over this
        // default.
        if (!http.headers.contains(QStringLiteral("Content-Type")))
            http.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    } else {
        http.body = options.data;
    }
    http.source = options.source;
    if (options.ssl_verify)
        http.verify = *options.ssl_verify;
    if (options.timeout)
        http.timeout = options.timeout;
    http.stream = options.stream;
    http.on_progress = options.on_progress;
    http.max_body = options.max_body;

    // Kept without the credential, so that a second attempt does not carry over what the first
    // apply() added.
    const Headers plain = http.headers;
    if (auth)
        auth->apply(http.headers);
    Response response = perform(http);
    // The order matters: renew() is tried on a 401 with a credential present, and a streamed body
    // must then be rewound, as the first attempt may have consumed it. Without a working rewind
    // the 401 stands, though the credential has been renewed. There is one repeat at most; a
    // second 401 goes on to the status check.
    if (response.status() == 401 && auth && auth->renew(http.headers)
        && (!http.source || (http.source->rewind && http.source->rewind()))) {
        // The credential was renewed (an OAuth2 refresh): once more with it.
        response.close();
        http.headers = plain;
        auth->apply(http.headers);
        response = perform(http);
    }
    if (options.raise_for_status)
        raise_for_status(response, options.is_query);
    return response;
}

void Client::raise_for_status(Response& response, bool is_query)
{
    const int status = response.status();
    if (status < 400)
        return;
    QByteArray body;
    // A connection lost while reading leaves the body empty, and the message falls back to the
    // reason phrase or the status number.
    try {
        body = response.read(ERROR_BODY_LIMIT);
    } catch (const ConnectionError&) {
        // The status says enough.
    }
    response.close();
    const QString message = error_message(response, body);
    // Tested before the status, so a 409 left after the retries ran out raises MaxRetryError, not
    // Conflict.
    if (response.retries_exhausted())
        throw MaxRetryError(status, message, response.retries());
    switch (status) {
    case 401:
        throw Unauthorized(message);
    case 403:
        throw Forbidden(message);
    case 409:
        if (response.headers()
                .value(QStringLiteral("X-Request-Ongoing"))
                .compare(QLatin1String("true"), Qt::CaseInsensitive)
            == 0)
            throw OngoingRequestError(message);
        throw Conflict(message);
    case 400:
        // A 400 outside a query leaves the switch and becomes a plain HTTPError.
        if (is_query)
            throw BadQuery(message);
        break;
    default:
        break;
    }
    throw HTTPError(status, message);
}

QString Client::token_request(std::shared_ptr<Auth> auth, const QString& device_id,
    const QString& permission, const QString& app_name, const QString& device, bool revoke,
    std::optional<Verify> ssl_verify)
{
    // The two-argument arg() replaces both markers in one pass, so percent escapes made by
    // url_quote in the first value cannot be mistaken for the second marker.
    QString path = QStringLiteral("authentication/token?applicationName=%1&deviceId=%2")
                       .arg(url_quote(app_name), url_quote(device_id));
    if (!device.isEmpty())
        path += QStringLiteral("&deviceDescription=") + url_quote(device);
    path += QStringLiteral("&permission=") + url_quote(permission);
    if (revoke)
        path += QStringLiteral("&revoke=true");
    RequestOptions options;
    // A null credential here makes request() use the session's.
    options.auth = std::move(auth);
    options.ssl_verify = ssl_verify;
    options.headers.set(QStringLiteral("Accept"), QStringLiteral("text/plain, */*"));
    options.max_body = TOKEN_ANSWER_LIMIT;
    Response response = request("GET", path, options);
    const QString text = response.text();
    // The answer to a revocation is no token, so it is returned unchecked and untrimmed; statuses
    // of 400 and more have already raised.
    if (revoke)
        return text;
    if (const auto refusal = token_answer_refusal(response, text))
        throw InvalidAnswer(QStringLiteral("%1 answered the token request with %2 instead of a "
                                           "token")
                                .arg(m_host, *refusal));
    return text.trimmed();
}

QString Client::request_auth_token(const QString& device_id, const QString& permission,
    const QString& app_name, const QString& device, std::optional<Verify> ssl_verify, bool revoke)
{
    const QString token
        = token_request(auth(), device_id, permission, app_name, device, revoke, ssl_verify);
    // Reached after the token passed its checks: a refused answer throws earlier and leaves the
    // session's credential in place. ssl_verify applied to that one request and is not stored.
    if (!revoke)
        set_auth(std::make_shared<TokenAuth>(token));
    return token;
}

bool Client::is_reachable()
{
    HttpRequest http;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        http.headers = m_headers;
        http.proxies = m_proxies;
        http.verify = m_verify;
        http.cert = m_cert;
    }
    http.url = m_host;
    // Fixed, whatever time-out the session has; its retry policy is not copied either.
    http.timeout = REACHABLE_TIMEOUT;
    try {
        // A 401 or 404 counts as reachable, since the server did answer.
        return perform(http).status() < 500;
    } catch (const Error& error) {
        client_log()->debug("Server {} not reachable: {}", m_host.toStdString(), error.what());
        return false;
    }
}

void Client::load_registry()
{
    // Caller holds m_registry_mutex.
    if (m_operations)
        return;
    Response response
        = request("GET", QString::fromLatin1(AUTOMATION_PATH), RequestOptions::for_json());
    // An answer that is not an object gives an empty one, which is cached as no operations and an
    // empty version.
    const QJsonObject registry = response.json().toObject();
    QSet<QString> operations;
    for (const QJsonValue& operation : registry.value(QLatin1String("operations")).toArray())
        operations.insert(operation.toObject().value(QLatin1String("id")).toString());
    m_server_version = registry.value(QLatin1String("serverVersion")).toString();
    // Assigned last because it marks the registry as loaded, even when the set is empty. If the
    // request throws, it stays unset and the next call asks again.
    m_operations = operations;
}

QSet<QString> Client::operations()
{
    // Held during the request, so simultaneous first callers wait and then find the cached result.
    // Errors reach the caller, unlike in server_version().
    std::lock_guard<std::mutex> guard(m_registry_mutex);
    load_registry();
    return *m_operations;
}

QString Client::server_version()
{
    std::lock_guard<std::mutex> guard(m_registry_mutex);
    try {
        load_registry();
    } catch (const Error& error) {
        // The failure is logged and not remembered, so a later call tries the server again.
        client_log()->warn("Cannot get the server version: {}", error.what());
        return {};
    }
    return m_server_version;
}

} // namespace quarmo
