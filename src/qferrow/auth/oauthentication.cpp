/*
 * Ties the stored token to the library's OAuth2 object, which builds the authorisation address,
 * exchanges the code and holds the current mapping. A login takes two steps: connect_url() gives
 * the address and saves the verifier and state, then the three-argument get_token() redeems the
 * code with them. The token lives in two places, the base's copy and the library's object:
 * set_token() writes both, while auth_token() reads the library's.
 */
#include "qferrow/auth/oauthentication.h"

#include "qferrow/certificates.h"
#include "qferrow/dao/base.h"
#include "qferrow/options.h"
#include "quarmo/quarmo.h"

namespace qferrow {

namespace {

QJsonObject token_json(const std::optional<Token>& token)
{
    // An absent token and a text one both end as an empty object, without an error.
    if (token) {
        if (const auto* map = std::get_if<QVariantMap>(&*token))
            return QJsonObject::fromVariantMap(*map);
    }
    return {};
}

quarmo::OAuth2Options oauth2_options(const std::optional<Token>& token,
    const quarmo::HttpOptions& http, const quarmo::Verify& verify)
{
    const Options& opts = options();
    quarmo::OAuth2Options result;
    result.client_id = opts.get_text(QStringLiteral("oauth2_client_id"));
    result.client_secret = opts.get_optional_text(QStringLiteral("oauth2_client_secret"));
    result.authorization_endpoint
        = opts.get_optional_text(QStringLiteral("oauth2_authorization_endpoint"));
    result.openid_configuration_url
        = opts.get_optional_text(QStringLiteral("oauth2_openid_configuration_url"));
    result.redirect_uri = opts.get_optional_text(QStringLiteral("oauth2_redirect_uri"));
    result.token_endpoint = opts.get_optional_text(QStringLiteral("oauth2_token_endpoint"));
    result.token = token_json(token);
    result.http = http;
    // After the copy of the whole struct: in the other order the caller's verify would replace the
    // TLS choice.
    result.http.verify = verify;
    return result;
}

} // namespace

// m_verify is declared before m_auth and so is initialised first, which oauth2_options() relies
// on; swapping the two members would hand it an unset value.
OAuthentication::OAuthentication(const QString& url, std::optional<Token> token, dao::BaseDAO* dao,
    const quarmo::HttpOptions& http)
    : Authentication(url, token)
    , m_dao(dao)
    , m_verify(get_verify())
    , m_auth(std::make_shared<quarmo::OAuth2>(url, oauth2_options(token, http, m_verify)))
{ }

std::optional<Token> OAuthentication::auth_token() const
{
    // The base's copy may be older, as nothing here writes a renewed token back to it.
    return Token(m_auth->token().toVariantMap());
}

std::optional<QString> OAuthentication::connect_url()
{
    const auto scope = options().get_optional_text(QStringLiteral("oauth2_scope"));
    // An empty scope option counts as unset.
    const quarmo::AuthorizationRequest request
        = m_auth->create_authorization_url(scope && !scope->isEmpty() ? scope : std::nullopt);
    if (m_dao) {
        m_dao->update_config(QStringLiteral("tmp_oauth2_url"), url());
        m_dao->update_config(QStringLiteral("tmp_oauth2_code_verifier"), request.code_verifier);
        m_dao->update_config(QStringLiteral("tmp_oauth2_state"), request.state);
    }
    return request.url;
}

QVariantMap OAuthentication::get_token(
    const QString& code_verifier, const QString& code, const QString& state)
{
    // If the exchange throws, store_token() is not reached and the base keeps its former token.
    const QVariantMap token = m_auth->request_token(code_verifier, code, state).toVariantMap();
    store_token(token);
    return token;
}

std::optional<Token> OAuthentication::get_token(quarmo::Client&, bool)
{
    return auth_token();
}

QString OAuthentication::get_username()
{
    // Asked for again, since m_verify keeps the value from construction.
    const quarmo::Verify verify = get_verify();
    quarmo::QuarmoOptions session;
    session.verify = verify;
    quarmo::Quarmo server(m_auth, url(), session);
    return server.users().current_user(verify).uid();
}

void OAuthentication::set_token(const Token& token)
{
    Authentication::set_token(token);
    m_auth->set_token(token_json(token));
}

} // namespace qferrow
