// Login adapters of token accounts: each turns the stored credential into the
// client library's auth object that the server client puts on its session,
// and obtains, renews or revokes that credential. get_auth() picks the
// adapter from the form of the token: a mapping is an OAuth2 token, a text a
// device token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QString>

#include "qferrow/objects.h"
#include "quarmo/auth.h"
#include "quarmo/oauth2.h"

namespace quarmo {
class Client;
}

namespace qferrow {

namespace dao {
class BaseDAO;
}

// The named values that get_auth() hands to the adapter it builds; each
// adapter ignores those it does not use.
struct AuthOptions
{
    QString device_id; // device tokens
    dao::BaseDAO* dao = nullptr; // OAuth2: the manager database, for a login under way
    quarmo::HttpOptions http; // OAuth2: how the library's own requests go out
};

class Authentication
{
public:
    explicit Authentication(const QString& url, std::optional<Token> token = std::nullopt);
    virtual ~Authentication();
    Authentication(const Authentication&) = delete;
    Authentication& operator=(const Authentication&) = delete;

    const QString& url() const noexcept { return m_url; }
    // The adapter's token, replaced as one value.
    std::optional<Token> token() const;
    // The library's auth object (none in the base).
    virtual std::shared_ptr<quarmo::Auth> auth() const { return nullptr; }
    // The token that the library's auth holds now (the library renews OAuth2
    // tokens by itself); none in the base.
    virtual std::optional<Token> auth_token() const { return std::nullopt; }

    // The address the user opens in the browser to log in; none in the base.
    virtual std::optional<QString> connect_url() { return std::nullopt; }
    // A new credential from the server through `client`; none in the base.
    virtual std::optional<Token> get_token(quarmo::Client& client, bool revoke = false);
    // Nothing in the base.
    virtual void revoke_token(quarmo::Client& client);
    // Keeps the token and hands it to the library's auth.
    virtual void set_token(const Token& token);

protected:
    void store_token(const std::optional<Token>& token);

private:
    QString m_url;
    mutable std::mutex m_mutex;
    std::optional<Token> m_token;
};

// An OAuthentication for a mapping, otherwise a TokenAuthentication.
std::unique_ptr<Authentication> get_auth(
    const QString& host, const Token& token, const AuthOptions& options = {});

// Tokens compared by value (a text with a text, a mapping with a mapping).
bool same_token(const std::optional<Token>& a, const std::optional<Token>& b);

} // namespace qferrow
