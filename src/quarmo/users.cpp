/*
 * Fetches user records and wraps their JSON. Both UsersAPI calls build a User from the answer's
 * object; an answer that is not an object gives a User whose uid and properties are empty, so
 * callers that need a real user should check uid.
 */
#include "quarmo/users.h"

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace quarmo {

User::User(const QJsonObject& json)
    : m_json(json)
{ }

QString User::uid() const
{
    return m_json.value(QLatin1String("id")).toString();
}

QJsonObject User::properties() const
{
    return m_json.value(QLatin1String("properties")).toObject();
}

UsersAPI::UsersAPI(Client& client)
    : m_client(client)
{ }

User UsersAPI::current_user(std::optional<Verify> ssl_verify)
{
    RequestOptions options = RequestOptions::for_json();
    options.ssl_verify = ssl_verify;
    Response response
        = m_client.request("GET", QLatin1String(API_PATH) + QStringLiteral("/me"), options);
    return User(response.json().toObject());
}

User UsersAPI::get(const QString& uid)
{
    // Quoting keeps the name within one path segment: "a/b" is sent as "a%2Fb".
    Response response = m_client.request("GET",
        QLatin1String(API_PATH) + QStringLiteral("/user/")
            + url_quote(uid), RequestOptions::for_json());
    return User(response.json().toObject());
}

} // namespace quarmo
