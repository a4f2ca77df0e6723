// Server users: the current user and any user by name.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "quarmo/http.h"

namespace quarmo {

class Client;

// {"entity-type": "user", "id", "properties": {firstName, lastName, username, email}}
class User
{
public:
    User() = default;
    explicit User(const QJsonObject& json);
    // The user name.
    QString uid() const;
    QJsonObject properties() const;
    const QJsonObject& json() const noexcept { return m_json; }

private:
    QJsonObject m_json;
};

class UsersAPI
{
public:
    explicit UsersAPI(Client& client);
    // The user the session's credential belongs to.
    User current_user(std::optional<Verify> ssl_verify = {});
    User get(const QString& uid);

private:
    Client& m_client;
};

} // namespace quarmo
