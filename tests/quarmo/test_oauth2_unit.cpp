// The OAuth2 authorisation address and its PKCE values, without a server.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "qt_print.h"
#include "quarmo/oauth2.h"

namespace {

quarmo::OAuth2Options offline_options()
{
    quarmo::OAuth2Options options;
    options.client_id = "quarmo-ferrow";
    options.redirect_uri = "qmferrow://authorize";
    options.authorization_endpoint = "https://sso.example/auth?tenant=a";
    options.token_endpoint = "https://sso.example/token";
    return options;
}

TEST(OAuth2Pkce, ChallengeIsTheS256OfTheVerifier)
{
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(quarmo::OAuth2::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuth2Pkce, AuthorizationUrlCarriesStateAndChallenge)
{
    quarmo::OAuth2 oauth("https://server.example/", offline_options());
    const auto first = oauth.create_authorization_url(QString("openid profile"));
    const QUrl url(first.url);
    EXPECT_EQ(url.host(), "sso.example");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("tenant"), "a"); // the endpoint's own query kept
    EXPECT_EQ(query.queryItemValue("response_type"), "code");
    EXPECT_EQ(query.queryItemValue("client_id"), "quarmo-ferrow");
    EXPECT_EQ(query.queryItemValue("redirect_uri", QUrl::FullyDecoded), "qmferrow://authorize");
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded), "openid profile");
    EXPECT_EQ(query.queryItemValue("state"), first.state);
    EXPECT_EQ(query.queryItemValue("code_challenge_method"), "S256");
    EXPECT_EQ(query.queryItemValue("code_challenge"),
        quarmo::OAuth2::code_challenge(first.code_verifier));
    // RFC 7636: 43 to 128 unreserved characters.
    EXPECT_TRUE(
        QRegularExpression("^[A-Za-z0-9._~-]{43,128}$").match(first.code_verifier).hasMatch());
    EXPECT_GE(first.state.size(), 16);

    const auto second = oauth.create_authorization_url();
    EXPECT_NE(second.state, first.state);
    EXPECT_NE(second.code_verifier, first.code_verifier);
    EXPECT_FALSE(QUrlQuery(QUrl(second.url)).hasQueryItem("scope"));
}

TEST(OAuth2Pkce, StateOfAnotherFlowIsRefusedBeforeAnyRequest)
{
    quarmo::OAuth2 oauth("https://server.example/", offline_options());
    const auto flow = oauth.create_authorization_url();
    EXPECT_THROW(
        oauth.request_token(flow.code_verifier, "code", "forged-state"), quarmo::OAuth2Error);
}

} // namespace
