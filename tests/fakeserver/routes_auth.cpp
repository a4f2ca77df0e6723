// Login routes of the fake server: the probed login pages, device tokens
// (issue and revoke) and an OAuth2 provider (authorization code with PKCE
// S256, refresh tokens) described by an OpenID configuration.
#include <httplib.h>

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>

#include "server.h"

namespace qmfake {

namespace {

// Added to the clock when a code is issued and compared with the clock when it is redeemed: a code
// issued at 1,000,000 ms is refused from 1,060,000 ms on.
constexpr qint64 CODE_LIFETIME_MS = 60 * 1000;

const char LOGIN_PAGE[]
    = "<!DOCTYPE html><html><head><title>Quarmo</title></head><body>"
      "<form method=\"post\"><input name=\"user_name\"><input name=\"user_password\" "
      "type=\"password\"><button>Log in</button></form></body></html>";

// Hands back the token already stored for the same key, or stores a fresh one. It walks and
// changes the shared map without locking, so the caller must hold the state mutex, as both routes
// that call it do.
QString issue_device_token(State& st, const QString& user, const QString& device_id,
    const QString& app_name, const QString& description, const QString& permission)
{
    // One token per user, device and application, as a real server keeps it.
    for (const auto& [token, owner] : st.device_tokens) {
        // Description and permission are not part of the key. A repeated request with another
        // permission gets the first token back, and the record keeps the values it was created
        // with.
        if (owner.user == user && owner.device_id == device_id && owner.app_name == app_name)
            return token;
    }
    const QString token = DocumentTree::new_uid();
    st.device_tokens[token] = DeviceToken { user, device_id, app_name, description, permission };
    return token;
}

// Works from the key and not from the token, so the client need not send the token it gives up. No
// match leaves the map as it was. The caller holds the state mutex.
void revoke_device_token(
    State& st, const QString& user, const QString& device_id, const QString& app_name)
{
    // The step forward sits in the else branch because erase() already returns the next entry;
    // incrementing an erased iterator would be undefined behaviour.
    for (auto it = st.device_tokens.begin(); it != st.device_tokens.end();) {
        const DeviceToken& owner = it->second;
        if (owner.user == user && owner.device_id == device_id && owner.app_name == app_name)
            it = st.device_tokens.erase(it);
        else
            ++it;
    }
}

// Answers in the JSON error form of OAuth2 instead of throwing HttpError. It does not end the
// handler, so a caller with more code after it must return; being void, it can stand in the return
// statement itself.
void oauth_error(Ctx& ctx, int status, const char* error, const QString& description)
{
    ctx.reply_json(
        QJsonObject { { "error", error }, { "error_description", description } }, status);
}

QUrlQuery form_of(const std::string& body)
{
    // Forms encode blanks as "+", which QUrlQuery leaves alone.
    QString text = QString::fromStdString(body);
    // This must happen before parsing. A literal plus arrives as "%2B", so "a+b%2Bc" becomes
    // "a%20b%2Bc" and decodes to "a b+c"; replacing after decoding would turn real plus signs into
    // blanks too.
    text.replace(QLatin1Char('+'), QLatin1String("%20"));
    return QUrlQuery(text);
}

QString form_value(const QUrlQuery& form, const char* key)
{
    // Full decoding is asked for because the default form may leave some escapes in place. A
    // missing key gives an empty string, so callers cannot tell an absent field from an empty one.
    return form.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

QString pkce_challenge(const QString& verifier)
{
    // The result is compared as plain text with the challenge from the authorize request, so the
    // alphabet and padding must match exactly. A SHA-256 digest of 32 bytes gives 43 characters
    // once the single trailing "=" is dropped.
    const QByteArray digest
        = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(
        digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Both grants end here, so each successful token request yields a new pair. It writes to the token
// maps and relies on the caller holding the state mutex.
QJsonObject issue_oauth_tokens(State& st, const QString& user)
{
    const QString access = DocumentTree::new_uid();
    const QString refresh = DocumentTree::new_uid();
    const int lifetime = st.options.oauth2_token_lifetime_s;
    // The product is taken in 64 bits, since an int would overflow above 2,147,483 seconds. A
    // lifetime of 3600 is stored as now plus 3,600,000 ms, while the client is told 3600 in
    // seconds.
    st.access_tokens[access]
        = OAuthToken { user, DocumentTree::now_ms() + lifetime * qint64(1000) };
    st.refresh_tokens[refresh] = OAuthToken { user, 0 };
    return QJsonObject { { "access_token", access }, { "refresh_token", refresh },
        { "token_type", "Bearer" }, { "expires_in", lifetime } };
}

QString with_query(const QString& uri, const QUrlQuery& extra)
{
    // Parameters already in the URI are kept and the new ones follow them: a URI ending in "?x=1"
    // with state "s" ends in "?x=1&state=s".
    QUrl url(uri);
    QUrlQuery query(url);
    for (const auto& item : extra.queryItems(QUrl::FullyDecoded))
        query.addQueryItem(item.first, item.second);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

} // namespace

void add_auth_routes(Server& server)
{
    server.add("GET", "ferrow_login.jsp", Access::Public,
        [](Ctx& ctx) { ctx.reply_text(LOGIN_PAGE, "text/html"); });

    // The server's own login form, where a form-login server sends anonymous visitors.
    server.add("GET", "login\\.jsp", Access::Public,
        [](Ctx& ctx) { ctx.reply_text(LOGIN_PAGE, "text/html"); });

    // The browser login: once the user is known, the page hands a device
    // token back through the application's own URL scheme. An older server
    // has no such page; a form-login server sends anonymous visitors to its form.

    server.add("GET", "ferrow_browser_login.jsp", Access::Public, [](Ctx& ctx) {
        // The options are copied in a scope of their own. The lock must be gone before the token
        // is issued below, because one thread cannot lock a std::mutex twice.
        bool page = true;
        bool form_login = false;
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            page = ctx.state.options.browser_login;
            form_login = ctx.state.options.form_login;
        }
        if (!page)
            throw HttpError(404, QStringLiteral("No such page: ferrow_browser_login.jsp"));
        const QString user = ctx.server.authenticate(ctx.req);
        if (user.isEmpty() && form_login) {
            // The form gets the page to come back to as requestedUrl. The query is cut from the
            // raw request target, still encoded, so deviceId and the other parameters survive the
            // detour through the form.
            QUrlQuery back;
            QString requested = QStringLiteral("ferrow_browser_login.jsp");
            if (!ctx.req.params.empty()) {
                const std::string target = ctx.req.target;
                const auto question = target.find('?');
                if (question != std::string::npos)
                    requested
                        += QLatin1Char('?') + QString::fromStdString(target.substr(question + 1));
            }
            back.addQueryItem(QStringLiteral("requestedUrl"), requested);
            ctx.res.status = 302;
            ctx.res.set_header("Location",
                with_query(ctx.base_url() + QStringLiteral("login.jsp"), back).toStdString());
            return;
        }
        // Without form login an anonymous visitor gets a Basic challenge, with the form as its
        // body. This comes before the parameter check, so a missing deviceId is reported just to
        // users who are known.
        if (user.isEmpty()) {
            ctx.res.set_header("WWW-Authenticate", "Basic realm=\"Quarmo\"");
            ctx.reply_text(LOGIN_PAGE, "text/html", 401);
            return;
        }
        const QString device_id = ctx.query("deviceId");
        if (device_id.isEmpty())
            throw HttpError(400, QStringLiteral("deviceId is required"));
        QString token;
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            token = issue_device_token(ctx.state, user, device_id, ctx.query("applicationName"),
                ctx.query("deviceDescription"), ctx.query("permission"));
        }
        // Passing both values in one arg() call fills both places in a single pass, so a "%2"
        // inside the token would stay as it is. The link is escaped for HTML when it goes into the
        // page.
        const QString link = QStringLiteral("qmferrow://token/%1/user/%2").arg(token, user);
        ctx.reply_text(
            QStringLiteral("<!DOCTYPE html><html><body><a id=\"token\" href=\"%1\">%1</a>"
                           "</body></html>")
                .arg(link.toHtmlEscaped()),
            "text/html");
    });

    server.add("GET", "authentication/token", Access::User, [](Ctx& ctx) {
        const QString app = ctx.query("applicationName");
        const QString device_id = ctx.query("deviceId");
        const QString permission = ctx.query("permission");
        // The check stands before the revoke branch, so a request to revoke must carry a
        // permission as well, though revoking does not use it.
        if (app.isEmpty() || device_id.isEmpty() || permission.isEmpty())
            throw HttpError(
                400, QStringLiteral("applicationName, deviceId and permission are required"));
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // The comparison is exact: "TRUE" or "1" falls through and issues a token. A revoke
        // answers with an empty text whether or not a token matched.
        if (ctx.query("revoke") == QLatin1String("true")) {
            revoke_device_token(ctx.state, ctx.user, device_id, app);
            ctx.reply_text(QString());
            return;
        }
        ctx.reply_text(issue_device_token(
            ctx.state, ctx.user, device_id, app, ctx.query("deviceDescription"), permission));
    });

    // ----------------------------------------------------- OAuth2
    server.add("GET", "oauth2/\\.well-known/openid-configuration", Access::Public, [](Ctx& ctx) {
        // Names are appended directly here and below, so base_url() has to end in a slash.
        const QString base = ctx.base_url() + "oauth2/";
        ctx.reply_json(QJsonObject { { "issuer", ctx.base_url() + "oauth2" },
            { "authorization_endpoint", base + "authorize" }, { "token_endpoint", base + "token" },
            { "response_types_supported", QJsonArray { "code" } },
            { "grant_types_supported", QJsonArray { "authorization_code", "refresh_token" } },
            { "code_challenge_methods_supported", QJsonArray { "S256" } },
            { "token_endpoint_auth_methods_supported",
                QJsonArray { "none", "client_secret_post" } } });
    });

    // Problems with the client or a missing redirect URI are answered directly, as there is no
    // accepted place to redirect to yet. Later errors and the code itself travel back in the query
    // of the redirect.
    server.add("GET", "oauth2/authorize", Access::Public, [](Ctx& ctx) {
        const QString client_id = ctx.query("client_id");
        const QString redirect_uri = ctx.query("redirect_uri");
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            if (client_id != ctx.state.options.oauth2_client_id)
                return oauth_error(ctx, 400, "invalid_client", QStringLiteral("Unknown client"));
        }
        if (redirect_uri.isEmpty())
            return oauth_error(
                ctx, 400, "invalid_request", QStringLiteral("redirect_uri is required"));
        QUrlQuery back;
        // Added before the outcome is known, so the client gets its state back with an error as
        // well as with a code.
        if (ctx.has_query("state"))
            back.addQueryItem("state", ctx.query("state"));
        const QString challenge = ctx.query("code_challenge");
        // The request is judged before the user is asked to log in, so a malformed one is bounced
        // back without a challenge.
        if (ctx.query("response_type") != QLatin1String("code")) {
            back.addQueryItem("error", "unsupported_response_type");
        } else if (challenge.isEmpty()
            || ctx.query("code_challenge_method") != QLatin1String("S256")) {
            back.addQueryItem("error", "invalid_request");
        } else {
            const QString user = ctx.server.authenticate(ctx.req);
            if (user.isEmpty()) {
                ctx.res.set_header("WWW-Authenticate", "Basic realm=\"Quarmo\"");
                ctx.reply_text(LOGIN_PAGE, "text/html", 401);
                return;
            }
            const QString code = DocumentTree::new_uid();
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            // The client, redirect URI and challenge are stored with the code because the token
            // request must match all three.
            ctx.state.codes[code] = AuthorizationCode { user, client_id, redirect_uri, challenge,
                DocumentTree::now_ms() + CODE_LIFETIME_MS };
            back.addQueryItem("code", code);
        }
        ctx.res.status = 302;
        ctx.res.set_header("Location", with_query(redirect_uri, back).toStdString());
    });

    server.add("POST", "oauth2/token", Access::Public, [](Ctx& ctx) {
        const QUrlQuery form = form_of(ctx.body);
        // Held for the whole exchange, so looking a code or refresh token up and erasing it is one
        // step. Two simultaneous requests cannot both spend the same one.
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        State& st = ctx.state;
        QString client_id = form_value(form, "client_id");
        QString secret = form_value(form, "client_secret");
        const QString authorization = ctx.header("Authorization");
        // Credentials in the header replace those in the form. The pair is split at its first
        // colon and decoded afterwards: "app:s%3A1" gives client "app" and secret "s:1", and an
        // encoded colon in the client id does not split it.
        if (authorization.startsWith(QLatin1String("Basic "), Qt::CaseInsensitive)) {
            const QString pair = QString::fromUtf8(
                QByteArray::fromBase64(authorization.mid(6).trimmed().toLatin1()));
            client_id = percent_decode(pair.section(QLatin1Char(':'), 0, 0));
            secret = percent_decode(pair.section(QLatin1Char(':'), 1));
        }
        // With no secret configured, the client id alone is enough and a secret that is sent
        // anyway is ignored.
        if (client_id != st.options.oauth2_client_id
            || (!st.options.oauth2_client_secret.isEmpty()
                && secret != st.options.oauth2_client_secret))
            return oauth_error(
                ctx, 401, "invalid_client", QStringLiteral("Client authentication failed"));

        const QString grant = form_value(form, "grant_type");
        if (grant == QLatin1String("authorization_code")) {
            auto it = st.codes.find(form_value(form, "code"));
            if (it == st.codes.end())
                return oauth_error(ctx, 400, "invalid_grant", QStringLiteral("Unknown code"));
            // Copied because the erase below invalidates the iterator. As the erase comes before
            // the checks, a wrong redirect URI or verifier also costs the client its code, and it
            // must authorize again.
            const AuthorizationCode code = it->second;
            st.codes.erase(it); // a code is good for one attempt only
            if (DocumentTree::now_ms() >= code.expires_ms || code.client_id != client_id
                || code.redirect_uri != form_value(form, "redirect_uri"))
                return oauth_error(ctx, 400, "invalid_grant", QStringLiteral("Invalid code"));
            const QString verifier = form_value(form, "code_verifier");
            if (verifier.isEmpty() || pkce_challenge(verifier) != code.challenge)
                return oauth_error(
                    ctx, 400, "invalid_grant", QStringLiteral("PKCE verification failed"));
            ctx.res.set_header("Cache-Control", "no-store");
            ctx.reply_json(issue_oauth_tokens(st, code.user));
        } else if (grant == QLatin1String("refresh_token")) {
            auto it = st.refresh_tokens.find(form_value(form, "refresh_token"));
            if (it == st.refresh_tokens.end())
                return oauth_error(
                    ctx, 400, "invalid_grant", QStringLiteral("Unknown refresh token"));
            // The name is copied before its entry goes. Sending the same refresh token a second
            // time then ends in "Unknown refresh token", so a client must store the new one from
            // each answer.
            const QString user = it->second.user;
            st.refresh_tokens.erase(it); // rotated: the old one is spent
            ctx.res.set_header("Cache-Control", "no-store");
            ctx.reply_json(issue_oauth_tokens(st, user));
        } else {
            oauth_error(
                ctx, 400, "unsupported_grant_type", QStringLiteral("Unsupported grant type"));
        }
    });
}

} // namespace qmfake
