// OAuth2 authorisation code flow with PKCE, on the client library's OAuth2
// auth set up from the oauth2_* options. A login under way keeps its server
// URL, code verifier and state in the manager database for its completion.
#pragma once

#include "qferrow/auth/authentication.h"
#include "quarmo/http.h"

namespace qferrow {

class OAuthentication : public Authentication
{
public:
    // `dao`: the manager database (may be none); `http`: how the library's own
    // requests go out, its "verify" replaced by the TLS choice (get_verify).
    OAuthentication(const QString& url, std::optional<Token> token = std::nullopt,
        dao::BaseDAO* dao = nullptr, const quarmo::HttpOptions& http = {});

    const quarmo::Verify& verification_needed() const noexcept { return m_verify; }
    std::shared_ptr<quarmo::Auth> auth() const override { return m_auth; }
    std::shared_ptr<quarmo::OAuth2> oauth2() const { return m_auth; }
    std::optional<Token> auth_token() const override;

    // The authorisation address; with a database, first stores
    // "tmp_oauth2_url", "tmp_oauth2_code_verifier" and "tmp_oauth2_state".
    std::optional<QString> connect_url() override;
    // Exchanges the redirect's code: the token mapping, which becomes this
    // adapter's token. The library's errors reach the caller.
    QVariantMap get_token(const QString& code_verifier, const QString& code, const QString& state);
    // No new grant without a code: the token held now.
    std::optional<Token> get_token(quarmo::Client& client, bool revoke = false) override;
    // The user name of the token's owner.
    QString get_username();
    void set_token(const Token& token) override;

private:
    dao::BaseDAO* m_dao;
    quarmo::Verify m_verify;
    std::shared_ptr<quarmo::OAuth2> m_auth;
};

} // namespace qferrow
