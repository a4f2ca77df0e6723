/*
 * Writes Basic and device-token credentials into request headers; the Basic header is built once
 * in the constructor, while the token is read under a mutex at each apply(), so a token replaced
 * by another thread reaches the next request.
 */
#include "quarmo/auth.h"

#include "quarmo/client.h"

namespace quarmo {

Auth::~Auth() = default;

bool Auth::renew(const Headers&)
{
    return false;
}

BasicAuth::BasicAuth(const QString& username, const QString& password)
    : m_username(username)
    , m_header("Basic " + (username + QLatin1Char(':') + password).toUtf8().toBase64())
{ }

void BasicAuth::apply(Headers& headers)
{
    headers.set(QStringLiteral("Authorization"), QString::fromLatin1(m_header));
}

TokenAuth::TokenAuth(const QString& token)
    : m_token(token)
{ }

QString TokenAuth::token() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_token;
}

void TokenAuth::set_token(const QString& token)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_token = token;
}

void TokenAuth::apply(Headers& headers)
{
    headers.set(QStringLiteral("X-Authentication-Token"), token());
}

QString TokenAuth::request_token(Client& client, const QString& device_id,
    const QString& permission, const QString& app_name, const QString& device, bool revoke)
{
    // The request gets its own TokenAuth with a copy of the current token, so a set_token() call
    // meanwhile does not alter it.
    return client.token_request(std::make_shared<TokenAuth>(token()), device_id, permission,
        app_name, device, revoke, std::nullopt);
}

} // namespace quarmo
