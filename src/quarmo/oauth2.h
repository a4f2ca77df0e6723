// OAuth2 authorisation code flow with PKCE (S256) and bearer tokens that stay
// current: an expired access token is refreshed before a request, one refresh
// at a time however many threads need it, and once more after a 401.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include <QJsonObject>
#include <QString>

#include "quarmo/auth.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"

namespace quarmo {

// How the library's own requests (OpenID configuration, token endpoint) go out.
struct HttpOptions
{
    Verify verify = true;
    std::optional<ClientCert> cert;
    Proxies proxies;
    std::optional<double> timeout;
    Headers headers;
};

struct OAuth2Options
{
    QString client_id;
    std::optional<QString> client_secret;
    std::optional<QString> authorization_endpoint;
    std::optional<QString> openid_configuration_url;
    std::optional<QString> redirect_uri;
    std::optional<QString> token_endpoint;
    // The token mapping as request_token() gave it (may be empty).
    QJsonObject token;
    HttpOptions http;
    // Seconds since the epoch; tests give their own to expire tokens.
    std::function<qint64()> clock;
};

struct AuthorizationRequest
{
    QString url;
    QString state;
    QString code_verifier;
};

class OAuth2 : public Auth
{
public:
    // Without endpoints or an OpenID configuration URL, the server's own:
    // `host` + "oauth2/authorize" and `host` + "oauth2/token".
    OAuth2(const QString& host, const OAuth2Options& options);

    // The address to open in the browser, with a new state and code verifier.
    AuthorizationRequest create_authorization_url(const std::optional<QString>& scope = {});
    // Exchanges the code that the redirect brought back for a token mapping
    // ({access_token, refresh_token, token_type, expires_in, expires_at}), which
    // becomes this object's token. `state` is the redirect's: when this object
    // made the authorisation address, it must be the state it made.
    QJsonObject request_token(
        const QString& code_verifier, const QString& code, const QString& state);
    // Refreshes now, whatever the expiry; the new token mapping.
    QJsonObject refresh();

    QJsonObject token() const;
    void set_token(const QJsonObject& token);

    void apply(Headers& headers) override;
    bool renew(const Headers& sent) override;

    // base64url(SHA-256(verifier)) without padding (RFC 7636).
    static QString code_challenge(const QString& code_verifier);

private:
    struct Endpoints
    {
        QString authorization;
        QString token;
    };
    Endpoints endpoints();
    QJsonObject post_token(const QList<QPair<QString, QString>>& form);
    QJsonObject refresh_locked(const QJsonObject& current);
    bool expired(const QJsonObject& token) const;
    qint64 now() const;

    QString m_host;
    OAuth2Options m_options;

    mutable std::mutex m_mutex; // guards the token, state and endpoints
    QJsonObject m_token;
    QString m_state;
    std::optional<Endpoints> m_endpoints;

    std::mutex m_refresh_mutex; // one refresh at a time
};

} // namespace quarmo
