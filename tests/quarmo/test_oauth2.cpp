// OAuth2 against the fake server: the code flow with PKCE, refreshes before
// expiry (one for all threads) and after a 401, refusals.
#include <atomic>
#include <thread>

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

struct OAuthFlow : ::testing::Test
{
    OAuthFlow()
    {
        OAuth2Options options;
        options.client_id = "quarmo-ferrow";
        options.redirect_uri = "qmferrow://authorize";
        options.openid_configuration_url
            = s.server.url() + "oauth2/.well-known/openid-configuration";
        options.clock = [this] { return QDateTime::currentSecsSinceEpoch() + clock_offset.load(); };
        oauth = std::make_shared<OAuth2>(s.server.url(), options);
    }

    // What the browser does: the user logs in and is sent back to the redirect URI.
    QUrlQuery authorize(const QString& url)
    {
        HttpRequest browser;
        browser.url = url;
        BasicAuth(ADMIN, ADMIN).apply(browser.headers);
        Response page = perform(browser);
        EXPECT_EQ(page.status(), 302);
        const QUrl back(page.headers().value("Location"));
        EXPECT_EQ(back.scheme(), "qmferrow");
        return QUrlQuery(back);
    }

    QJsonObject log_in()
    {
        const AuthorizationRequest flow = oauth->create_authorization_url();
        const QUrlQuery back = authorize(flow.url);
        return oauth->request_token(
            flow.code_verifier, back.queryItemValue("code"), back.queryItemValue("state"));
    }

    int refreshes() const
    {
        int count = 0;
        for (const auto& request : s.requests_to("oauth2/token"))
            count += request.body.contains("grant_type=refresh_token");
        return count;
    }

    Session s;
    std::atomic<qint64> clock_offset { 0 };
    std::shared_ptr<OAuth2> oauth;
};

TEST_F(OAuthFlow, CodeFlowGivesAWorkingBearerToken)
{
    const AuthorizationRequest flow = oauth->create_authorization_url("openid");
    const QUrlQuery back = authorize(flow.url);
    EXPECT_EQ(back.queryItemValue("state"), flow.state);
    const QJsonObject token = oauth->request_token(
        flow.code_verifier, back.queryItemValue("code"), back.queryItemValue("state"));
    EXPECT_FALSE(token.value("access_token").toString().isEmpty());
    EXPECT_FALSE(token.value("refresh_token").toString().isEmpty());
    EXPECT_TRUE(token.value("expires_at").isDouble());
    EXPECT_EQ(oauth->token(), token);

    Quarmo session(oauth, s.server.url());
    EXPECT_EQ(session.users().current_user().uid(), ADMIN);
    const auto sent = s.requests_to("api/v1/me");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(
        sent.back().header("Authorization"), "Bearer " + token.value("access_token").toString());
}

TEST_F(OAuthFlow, WrongVerifierIsRefused)
{
    const AuthorizationRequest flow = oauth->create_authorization_url();
    const QUrlQuery back = authorize(flow.url);
    const QString code = back.queryItemValue("code");
    try {
        oauth->request_token(QString(64, 'x'), code, flow.state);
        FAIL() << "a wrong verifier was accepted";
    } catch (const OAuth2Error& e) {
        EXPECT_EQ(e.error(), "invalid_grant");
    }
    EXPECT_TRUE(oauth->token().isEmpty());
}

TEST_F(OAuthFlow, ExpiredTokenIsRefreshedOnceForAllThreads)
{
    const QJsonObject first = log_in();
    Quarmo session(oauth, s.server.url());
    clock_offset = 2 * 3600; // the client now sees its token as expired

    std::atomic<int> ok { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                ok += session.users().current_user().uid() == ADMIN;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(ok, 8);
    EXPECT_EQ(refreshes(), 1);
    const QJsonObject renewed = oauth->token();
    EXPECT_NE(renewed.value("access_token"), first.value("access_token"));
    EXPECT_NE(renewed.value("refresh_token"), first.value("refresh_token")); // rotated
}

TEST_F(OAuthFlow, AnExpiryBeyondAnyClockIsNotExpired)
{
    // A huge or broken time from the server reads as "not expired": the token
    // is used as it is, and a refusal would still refresh it.
    log_in();
    Quarmo session(oauth, s.server.url());
    for (const double at : { 1e300, -1e300 }) {
        QJsonObject token = oauth->token();
        token.insert("expires_at", at);
        oauth->set_token(token);
        s.server.clear_requests();
        EXPECT_EQ(session.users().current_user().uid(), ADMIN);
        EXPECT_EQ(refreshes(), at < 0 ? 1 : 0) << at;
    }
}

TEST_F(OAuthFlow, TokenRefusedByTheServerIsRefreshedAndTheRequestSentAgain)
{
    const QJsonObject first = log_in();
    Quarmo session(oauth, s.server.url());
    s.server.expire_access_tokens();
    s.server.clear_requests();

    EXPECT_EQ(session.users().current_user().uid(), ADMIN);
    const auto sent = s.requests_to("api/v1/me");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].status, 401);
    EXPECT_EQ(sent[1].status, 200);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_NE(oauth->token().value("access_token"), first.value("access_token"));
}

TEST_F(OAuthFlow, SpentRefreshTokenEndsAsUnauthorized)
{
    const QJsonObject first = log_in();
    oauth->refresh(); // spends the first refresh token
    oauth->set_token(first);
    s.server.expire_access_tokens();
    Quarmo session(oauth, s.server.url());
    EXPECT_THROW(session.users().current_user(), Unauthorized);
}

} // namespace
} // namespace quarmo::testing
