// Credentials that the client puts on its requests: a user name and password,
// a device token, or (oauth2.h) an OAuth2 bearer token.
#pragma once

#include <memory>
#include <mutex>

#include <QString>

#include "quarmo/headers.h"

namespace quarmo {

class Client;

class Auth
{
public:
    virtual ~Auth();
    // Puts the credential on a request about to be sent (may renew it first).
    virtual void apply(Headers& headers) = 0;
    // After a 401 to a request that carried `sent`: renews the credential when
    // it can and tells whether sending the request once more is worth it.
    virtual bool renew(const Headers& sent);
};

// "Authorization: Basic ..." from a user name and password.
class BasicAuth : public Auth
{
public:
    BasicAuth(const QString& username, const QString& password);
    const QString& username() const noexcept { return m_username; }
    void apply(Headers& headers) override;

private:
    QString m_username;
    QByteArray m_header;
};

// The server's device token, in "X-Authentication-Token". The token can be
// replaced while other threads send requests.
class TokenAuth : public Auth
{
public:
    explicit TokenAuth(const QString& token = {});
    QString token() const;
    void set_token(const QString& token);
    void apply(Headers& headers) override;

    // Asks the server, with this token, for a device token (or revokes the
    // device's token): the answer's text. The token held here is not changed.
    QString request_token(Client& client, const QString& device_id, const QString& permission,
        const QString& app_name, const QString& device = {}, bool revoke = false);

private:
    mutable std::mutex m_mutex;
    QString m_token;
};

} // namespace quarmo
