// The server's device token, obtained through its browser login page.
#pragma once

#include "qferrow/auth/authentication.h"

namespace qferrow {

class TokenAuthentication : public Authentication
{
public:
    TokenAuthentication(const QString& url, std::optional<Token> token = std::nullopt,
        const QString& device_id = {});

    const QString& device_id() const noexcept { return m_device_id; }
    std::shared_ptr<quarmo::Auth> auth() const override { return m_auth; }
    std::optional<Token> auth_token() const override;

    // The browser login page: the server's path, "/" and the option
    // `browser_startup_page`, with the form-encoded login parameters.
    std::optional<QString> connect_url() override;
    // A device token for the device of the client's "X-Device-Id" header; an
    // answer holding a line feed gives the empty token. It becomes this
    // adapter's token and the library auth's.
    std::optional<Token> get_token(quarmo::Client& client, bool revoke = false) override;
    // The same request with `revoke`; the adapter keeps what the server answers.
    void revoke_token(quarmo::Client& client) override;
    void set_token(const Token& token) override;

private:
    QString m_device_id;
    std::shared_ptr<quarmo::TokenAuth> m_auth;
};

} // namespace qferrow
