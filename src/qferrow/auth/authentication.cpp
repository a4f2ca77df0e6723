/*
 * Keeps the adapter's own copy of the token behind a mutex and gives the neutral answers that an
 * adapter overrides where it can do more. get_auth() chooses the adapter from the alternative the
 * variant holds, and same_token() compares two optional tokens by value.
 */
#include "qferrow/auth/authentication.h"

#include <QJsonObject>

#include "qferrow/auth/oauthentication.h"
#include "qferrow/auth/token_authentication.h"

namespace qferrow {

Authentication::Authentication(const QString& url, std::optional<Token> token)
    : m_url(url)
    , m_token(std::move(token))
{ }

Authentication::~Authentication() = default;

std::optional<Token> Authentication::token() const
{
    // Copied out under the lock, so the caller keeps a whole value while another thread stores a
    // new one.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_token;
}

void Authentication::store_token(const std::optional<Token>& token)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_token = token;
}

std::optional<Token> Authentication::get_token(quarmo::Client&, bool)
{
    return std::nullopt;
}

void Authentication::revoke_token(quarmo::Client&) { }

void Authentication::set_token(const Token& token)
{
    store_token(token);
}

std::unique_ptr<Authentication> get_auth(
    const QString& host, const Token& token, const AuthOptions& options)
{
    if (std::holds_alternative<QVariantMap>(token))
        return std::make_unique<OAuthentication>(host, token, options.dao, options.http);
    return std::make_unique<TokenAuthentication>(host, token, options.device_id);
}

bool same_token(const std::optional<Token>& a, const std::optional<Token>& b)
{
    // Two absent tokens are equal; an absent one differs even from an empty text.
    if (!a || !b)
        return !a && !b;
    // Past this point both hold the same alternative, so std::get on b cannot throw for a text.
    if (a->index() != b->index())
        return false;
    if (const auto* text = std::get_if<QString>(&*a))
        return *text == std::get<QString>(*b);
    // Through JSON, so that numbers compare whatever variant type holds them.
    return QJsonObject::fromVariantMap(std::get<QVariantMap>(*a))
        == QJsonObject::fromVariantMap(std::get<QVariantMap>(*b));
}

} // namespace qferrow
