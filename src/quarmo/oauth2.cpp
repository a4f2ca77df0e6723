/*
 * Runs the authorisation code flow and keeps the resulting bearer token current.
 * create_authorization_url() makes the state and verifier, request_token() trades the redirect's
 * code for a token, and apply() puts that token on requests, with renew() for the refused ones.
 * Exchange and refresh both go through post_token(), which stamps the expiry time that expired()
 * reads. m_mutex guards the shared fields briefly and is not held during HTTP, while
 * m_refresh_mutex is held through a whole refresh; where both are needed, m_refresh_mutex is taken
 * first.
 */
#include "quarmo/oauth2.h"

#include <openssl/rand.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>

#include "quarmo/client.h"
#include "quarmo/exceptions.h"
#include "quarmo/log.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

const auto& oauth_log()
{
    static const auto logger = log::get("quarmo.oauth2");
    return logger;
}

// A token this close to its expiry is refreshed before use.
constexpr qint64 EXPIRY_LEEWAY = 60;

QString base64url(const QByteArray& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray random_bytes(int count)
{
    QByteArray bytes(count, '\0');
    // RAND_bytes() reports success only by 1. Throwing keeps the zero-filled buffer from ending up
    // as a state or verifier.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw OAuth2Error(QStringLiteral("no_random"), QStringLiteral("No random source"));
    return bytes;
}

QString form(const QList<QPair<QString, QString>>& fields)
{
    QStringList parts;
    // Names and values are quoted one by one before joining, so the = and & added here remain
    // separators. The result serves both as a URL query and as a POST body.
    for (const auto& field : fields)
        parts << url_quote(field.first) + QLatin1Char('=') + url_quote(field.second);
    return parts.join(QLatin1Char('&'));
}

HttpRequest make_request(const HttpOptions& options, const QByteArray& method, const QString& url)
{
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = options.headers;
    request.verify = options.verify;
    request.cert = options.cert;
    request.proxies = options.proxies;
    request.timeout = options.timeout;
    // Every answer of the login endpoints is JSON read whole.
    request.max_body = JSON_ANSWER_LIMIT;
    return request;
}

QString bearer_of(const Headers& headers)
{
    const QString value = headers.value(QStringLiteral("Authorization"));
    // "Bearer " has 7 characters, so "Bearer abc" gives "abc"; another scheme gives an empty
    // string. The prefix must stay the one apply() writes, as renew() compares the two tokens.
    return value.startsWith(QLatin1String("Bearer ")) ? value.mid(7) : QString();
}

} // namespace

// A missing final slash is added because endpoints() appends relative paths: "host/app" becomes
// "host/app/", then "host/app/oauth2/token".
OAuth2::OAuth2(const QString& host, const OAuth2Options& options)
    : m_host(host.endsWith(QLatin1Char('/')) ? host : host + QLatin1Char('/'))
    , m_options(options)
    , m_token(options.token)
{ }

qint64 OAuth2::now() const
{
    // The same clock stamps expires_at in post_token() and is compared with it in expired(), so a
    // clock given in the options governs both.
    return m_options.clock ? m_options.clock() : QDateTime::currentSecsSinceEpoch();
}

QString OAuth2::code_challenge(const QString& code_verifier)
{
    // A verifier made here is base64url and so plain ASCII, which Latin-1 keeps intact. The 32
    // digest bytes become 43 characters.
    return base64url(
        QCryptographicHash::hash(code_verifier.toLatin1(), QCryptographicHash::Sha256));
}

// Settles each endpoint separately: the option first, then the OpenID configuration, then the
// default under the host. The result is kept for later calls; if the lookup throws, nothing is
// stored and the next call tries again.
OAuth2::Endpoints OAuth2::endpoints()
{
    {
        // The lock ends with this block, before the request below, so token readers need not wait
        // for the network. Two first callers may therefore both look up the endpoints, and the
        // later result is stored.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_endpoints)
            return *m_endpoints;
    }
    Endpoints found;
    found.authorization = m_options.authorization_endpoint.value_or(QString());
    found.token = m_options.token_endpoint.value_or(QString());
    if ((found.authorization.isEmpty() || found.token.isEmpty())
        && m_options.openid_configuration_url && !m_options.openid_configuration_url->isEmpty()) {
        HttpRequest request
            = make_request(m_options.http, "GET", *m_options.openid_configuration_url);
        request.retry.total = 2;
        Response response = perform(request);
        Client::raise_for_status(response);
        const QJsonObject configuration = response.json().toObject();
        // Fills only what is missing: an endpoint given in the options wins over the
        // configuration's.
        if (found.authorization.isEmpty())
            found.authorization
                = configuration.value(QLatin1String("authorization_endpoint")).toString();
        if (found.token.isEmpty())
            found.token = configuration.value(QLatin1String("token_endpoint")).toString();
    }
    // Also reached when the configuration lacks the key, since toString() then gives an empty
    // string.
    if (found.authorization.isEmpty())
        found.authorization = m_host + QStringLiteral("oauth2/authorize");
    if (found.token.isEmpty())
        found.token = m_host + QStringLiteral("oauth2/token");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_endpoints = found;
    return found;
}

// The verifier is returned but not stored here, so the caller must keep it for request_token().
AuthorizationRequest OAuth2::create_authorization_url(const std::optional<QString>& scope)
{
    AuthorizationRequest result;
    // 24 bytes make 32 characters; being a multiple of 3, they need no padding.
    result.state = base64url(random_bytes(24));
    result.code_verifier = base64url(random_bytes(48)); // 64 characters
    QList<QPair<QString, QString>> query {
        { QStringLiteral("response_type"), QStringLiteral("code") },
        { QStringLiteral("client_id"), m_options.client_id },
    };
    if (m_options.redirect_uri)
        query.append({ QStringLiteral("redirect_uri"), *m_options.redirect_uri });
    if (scope)
        query.append({ QStringLiteral("scope"), *scope });
    query.append({ QStringLiteral("state"), result.state });
    query.append({ QStringLiteral("code_challenge"), code_challenge(result.code_verifier) });
    query.append({ QStringLiteral("code_challenge_method"), QStringLiteral("S256") });
    const QString base = endpoints().authorization;
    // An endpoint that already has a query is extended: "authorize?a=1" continues with
    // "&response_type=code", a bare "authorize" with "?response_type=code".
    result.url = base + (base.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
        + form(query);
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only the latest state is remembered, so a redirect from an earlier address no longer matches
    // once a new one is made.
    m_state = result.state;
    return result;
}

QJsonObject OAuth2::post_token(const QList<QPair<QString, QString>>& fields)
{
    QList<QPair<QString, QString>> all = fields;
    all.append({ QStringLiteral("client_id"), m_options.client_id });
    // Without a secret the field is left out altogether; the code verifier then ties the exchange
    // to the client that began it.
    if (m_options.client_secret && !m_options.client_secret->isEmpty())
        all.append({ QStringLiteral("client_secret"), *m_options.client_secret });
    HttpRequest request = make_request(m_options.http, "POST", endpoints().token);
    request.body = form(all).toUtf8();
    request.headers.set(
        QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
    request.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
    Response response = perform(request);
    QJsonObject answer;
    try {
        // The body is parsed before the status is checked, because OAuth2 servers send their error
        // code as JSON with a 4xx status, and that code says more than the status.
        answer = response.json().toObject();
    } catch (const JSONDecodeError&) {
        // For a body that is not JSON, a failing status is reported first; invalid_response is
        // left for the statuses that pass.
        Client::raise_for_status(response);
        throw OAuth2Error(QStringLiteral("invalid_response"),
            QStringLiteral("The token endpoint did not answer JSON"));
    }
    if (answer.contains(QLatin1String("error"))) {
        throw OAuth2Error(answer.value(QLatin1String("error")).toString(),
            answer.value(QLatin1String("error_description")).toString());
    }
    Client::raise_for_status(response);
    // JSON that is not an object ends here too, as toObject() made it an empty object.
    if (answer.value(QLatin1String("access_token")).toString().isEmpty()) {
        throw OAuth2Error(QStringLiteral("invalid_response"),
            QStringLiteral("The token endpoint gave no access token"));
    }
    // With the clock at 1000, an expires_in of 3600 gives an expires_at of 4600. If expires_in is
    // absent or not a number, no time is computed here.
    if (answer.value(QLatin1String("expires_in")).isDouble()) {
        // Added as reals: a huge lifetime stays huge (never expired) instead
        // of overflowing the clock's integer.
        answer.insert(QStringLiteral("expires_at"),
            static_cast<double>(now()) + answer.value(QLatin1String("expires_in")).toDouble());
    }
    return answer;
}

QJsonObject OAuth2::request_token(
    const QString& code_verifier, const QString& code, const QString& state)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_state.isEmpty() && state != m_state) {
            throw OAuth2Error(QStringLiteral("mismatching_state"),
                QStringLiteral("The state does not match the authorization request"));
        }
    }
    if (code.isEmpty() || code_verifier.isEmpty())
        throw OAuth2Error(QStringLiteral("invalid_request"), QStringLiteral("No code or verifier"));
    QList<QPair<QString, QString>> fields {
        { QStringLiteral("grant_type"), QStringLiteral("authorization_code") },
        { QStringLiteral("code"), code },
        { QStringLiteral("code_verifier"), code_verifier },
    };
    if (m_options.redirect_uri)
        fields.append({ QStringLiteral("redirect_uri"), *m_options.redirect_uri });
    const QJsonObject token = post_token(fields);
    // Reached only after a successful exchange; a failed one throws above and leaves the old token
    // and state in place.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_token = token;
    m_state.clear(); // a state serves once
    return token;
}

// The caller must hold m_refresh_mutex but not m_mutex, which is locked below and in endpoints()
// and is not recursive. On failure it throws and the stored token stays unchanged.
QJsonObject OAuth2::refresh_locked(const QJsonObject& current)
{
    const QString refresh_token = current.value(QLatin1String("refresh_token")).toString();
    if (refresh_token.isEmpty())
        throw OAuth2Error(QStringLiteral("invalid_grant"), QStringLiteral("No refresh token"));
    QJsonObject token = post_token({
        { QStringLiteral("grant_type"), QStringLiteral("refresh_token") },
        { QStringLiteral("refresh_token"), refresh_token },
    });
    // Servers may keep the refresh token and not send it again.
    if (!token.contains(QLatin1String("refresh_token")))
        token.insert(QStringLiteral("refresh_token"), refresh_token);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_token = token;
    oauth_log()->debug("OAuth2 token refreshed");
    return token;
}

QJsonObject OAuth2::refresh()
{
    std::lock_guard<std::mutex> guard(m_refresh_mutex);
    // The token is read under the refresh lock, so a caller that waited uses the refresh token
    // left by the previous refresh, not an outdated one.
    return refresh_locked(token());
}

QJsonObject OAuth2::token() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_token;
}

void OAuth2::set_token(const QJsonObject& token)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_token = token;
}

bool OAuth2::expired(const QJsonObject& token) const
{
    const QJsonValue expires_at = token.value(QLatin1String("expires_at"));
    if (!expires_at.isDouble())
        return false;
    // Compared as reals: a server's huge or NaN time must not become an
    // out-of-range integer. NaN never expires, as a missing time.
    return expires_at.toDouble() <= static_cast<double>(now() + EXPIRY_LEEWAY);
}

void OAuth2::apply(Headers& headers)
{
    QJsonObject current = token();
    // This first check takes no refresh lock, so requests with a valid token do not queue behind a
    // refresh.
    if (expired(current) && current.contains(QLatin1String("refresh_token"))) {
        std::lock_guard<std::mutex> guard(m_refresh_mutex);
        current = token(); // another thread may have refreshed it meanwhile
        // Checked again under the lock: of two threads that saw the old token expire, the second
        // finds the new one here and does not refresh again.
        if (expired(current)) {
            // Only OAuth2Error is absorbed; other exceptions from the token request reach the
            // caller.
            try {
                current = refresh_locked(current);
            } catch (const OAuth2Error& error) {
                // The stale token goes: the server's 401 tells the caller.
                oauth_log()->warn("Cannot refresh the OAuth2 token: {}", error.what());
            }
        }
    }
    const QString access = current.value(QLatin1String("access_token")).toString();
    // Without an access token the headers stay as they were.
    if (!access.isEmpty())
        headers.set(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + access);
}

// Decides by comparing tokens, not by expiry, since a server can refuse a token before its time.
// If two requests sent token A and were refused, the first refreshes to B; the second, having
// waited for the lock, sees that B differs from A and returns true without another refresh.
bool OAuth2::renew(const Headers& sent)
{
    std::lock_guard<std::mutex> guard(m_refresh_mutex);
    const QJsonObject current = token();
    if (current.value(QLatin1String("access_token")).toString() != bearer_of(sent))
        return true; // already renewed by another request
    // Nothing to refresh with. A request sent without a bearer token while none is stored also
    // gets this far, as two empty strings match.
    if (!current.contains(QLatin1String("refresh_token")))
        return false;
    try {
        refresh_locked(current);
        return true;
    } catch (const OAuth2Error& error) {
        oauth_log()->warn("Cannot refresh the OAuth2 token: {}", error.what());
        return false;
    }
}

} // namespace quarmo
