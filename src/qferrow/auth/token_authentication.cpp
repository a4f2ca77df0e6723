/*
 * Obtains a device token and builds the address of the login page. Both the base and the library's
 * auth object hold the token, so a new one goes through set_token(), which updates the two
 * together. Revoking is the same request with a flag, and its answer is stored in the same way.
 */
#include "qferrow/auth/token_authentication.h"

#include <QUrl>

#include "qferrow/constants.h"
#include "qferrow/options.h"
#include "quarmo/client.h"

namespace qferrow {

namespace {

// A mapping or an absent token gives an empty text, so the library's auth can always be built.
QString token_text(const std::optional<Token>& token)
{
    if (token) {
        if (const auto* text = std::get_if<QString>(&*token))
            return *text;
    }
    return {};
}

// application/x-www-form-urlencoded: a blank is "+".
QString form_encode(const QList<QPair<QString, QString>>& fields)
{
    QStringList parts;
    for (const auto& [name, value] : fields) {
        const auto encode = [](const QString& text) {
            // The blank is spared from percent-encoding and then becomes "+", while a real "+" is
            // already "%2B" by then: "a b+c" gives "a+b%2Bc".
            return QString::fromLatin1(QUrl::toPercentEncoding(text, " ")).replace(' ', '+');
        };
        parts << encode(name) + QLatin1Char('=') + encode(value);
    }
    return parts.join(QLatin1Char('&'));
}

} // namespace

TokenAuthentication::TokenAuthentication(
    const QString& url, std::optional<Token> token, const QString& device_id)
    : Authentication(url, token)
    , m_device_id(device_id)
    , m_auth(std::make_shared<quarmo::TokenAuth>(token_text(token)))
{ }

std::optional<Token> TokenAuthentication::auth_token() const
{
    // Present even when the library holds an empty text, so has_value() does not tell whether
    // there is a credential.
    return Token(m_auth->token());
}

std::optional<QString> TokenAuthentication::connect_url()
{
    const QString params = form_encode({
        { QStringLiteral("deviceId"), m_device_id },
        { QStringLiteral("applicationName"), QString::fromLatin1(APP_NAME) },
        { QStringLiteral("permission"), QString::fromLatin1(TOKEN_PERMISSION) },
        { QStringLiteral("deviceDescription"), current_os(true) },
        { QStringLiteral("forceAnonymousLogin"), QStringLiteral("true") },
        { QStringLiteral("useProtocol"), QStringLiteral("true") },
    });
    // Put together by hand: QUrl would re-encode the form's "+" and "%2F".
    const QUrl url(this->url());
    QString path = url.path(QUrl::FullyEncoded) + QLatin1Char('/')
        + options().get_text(QStringLiteral("browser_startup_page"));
    // A path "/app/" and a page "login" first give "/app//login", then "/app/login". One
    // replacement turns "///" into "//", hence the loop. The scheme's own "//" is added later and
    // stays.
    while (path.contains(QLatin1String("//")))
        path.replace(QLatin1String("//"), QLatin1String("/"));
    const QString query = url.query(QUrl::FullyEncoded);
    // The address's own query comes first: "x=1" gives "?x=1&deviceId=...".
    QString result = url.scheme() + QStringLiteral("://") + url.authority(QUrl::FullyEncoded) + path
        + QLatin1Char('?') + (query.isEmpty() ? params : query + QLatin1Char('&') + params);
    // The fragment must end the address, as parameters placed after "#" would belong to it.
    if (url.hasFragment())
        result += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    return result;
}

std::optional<Token> TokenAuthentication::get_token(quarmo::Client& client, bool revoke)
{
    // The client's header decides here; m_device_id serves the login address.
    const QString device_id = client.headers().value(QStringLiteral("X-Device-Id"));
    // A page, a redirection or an empty answer in place of a token is refused
    // by the client (InvalidAnswer): the token held is kept.
    const QString token = m_auth->request_token(client, device_id,
        QString::fromLatin1(TOKEN_PERMISSION), QString::fromLatin1(APP_NAME), current_os(true),
        revoke);
    set_token(token);
    return Token(token);
}

void TokenAuthentication::revoke_token(quarmo::Client& client)
{
    // The result can be dropped because get_token() has already stored it.
    get_token(client, true);
}

void TokenAuthentication::set_token(const Token& token)
{
    Authentication::set_token(token);
    m_auth->set_token(token_text(token));
}

} // namespace qferrow
