// Credentials of the server client: password accounts asking for a device
// token, device-token accounts, OAuth2 accounts whose refreshed token is
// stored (once, encrypted), revocation and the credentials error.
#include <thread>

#include <QUrl>
#include <QUrlQuery>

#include <gmock/gmock.h>

#include "loopback.h"
#include "qferrow/auth/oauthentication.h"
#include "qferrow/auth/token_authentication.h"
#include "qferrow/client/proxy.h"
#include "qferrow/crypto.h"
#include "quarmo/exceptions.h"
#include "remote_fixture.h"
#include "support/log_capture.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

struct RemoteTokens : RemoteFixture
{
    RemoteTokens() { server.create_folder(WS); }

    // A login as the user interface runs it: the browser brings the code back,
    // the completion reads the stored verifier and state.
    QVariantMap oauth2_token()
    {
        const QString url
            = OAuthentication(server.url(), std::nullopt, dao.get()).connect_url().value();
        quarmo::HttpRequest browser;
        browser.url = url;
        quarmo::BasicAuth(ADMIN, ADMIN).apply(browser.headers);
        quarmo::Response page = quarmo::perform(browser);
        EXPECT_EQ(page.status(), 302);
        const QUrlQuery back(QUrl(page.headers().value("Location")));
        OAuthentication completion(dao->get_config("tmp_oauth2_url").value());
        const QVariantMap token
            = completion.get_token(dao->get_config("tmp_oauth2_code_verifier").value(),
                back.queryItemValue("code"), dao->get_config("tmp_oauth2_state").value());
        for (const char* key : { "tmp_oauth2_url", "tmp_oauth2_code_verifier", "tmp_oauth2_state" })
            dao->delete_config(key);
        return token;
    }

    Remote& oauth2_remote()
    {
        RemoteOptions options;
        options.token = oauth2_token();
        Remote& r = remote(options);
        EXPECT_NE(dynamic_cast<OAuthentication*>(r.adapter()), nullptr);
        return r;
    }

    std::optional<QString> stored_token() const
    {
        const auto stored = dao->get_config("remote_token");
        if (!stored)
            return std::nullopt;
        const auto secret = decrypt(*stored, QString::fromLatin1(ADMIN) + server.url());
        if (!secret)
            return QString();
        return QString::fromUtf8(secret->value);
    }

    int refreshes() const
    {
        int count = 0;
        for (const auto& request : requests_to("oauth2/token"))
            count += request.body.contains("grant_type=refresh_token");
        return count;
    }
};

TEST_F(RemoteTokens, PasswordAccountAsksForADeviceToken)
{
    Remote& r = remote();
    EXPECT_EQ(r.adapter(), nullptr);
    EXPECT_FALSE(r.token());
    const auto token = r.request_token();
    ASSERT_TRUE(token && std::holds_alternative<QString>(*token));
    const QString text = std::get<QString>(*token);
    EXPECT_FALSE(text.isEmpty());
    EXPECT_TRUE(same_token(r.token(), token));

    server.clear_requests();
    r.fetch(WS);
    const auto fetch = requests_to("Document.Fetch");
    ASSERT_EQ(fetch.size(), 1u);
    EXPECT_EQ(fetch.front().header("X-Authentication-Token"), text);
    EXPECT_FALSE(fetch.front().has_header("Authorization"));
    // Nothing is compared or stored for a password account.
    EXPECT_FALSE(dao->get_config("remote_token"));
}

TEST_F(RemoteTokens, DeviceTokenAccountUntilRevoked)
{
    const QString token = std::get<QString>(remote().request_token().value());
    RemoteOptions options;
    options.token = token;
    Remote& r = remote(options);
    ASSERT_NE(dynamic_cast<TokenAuthentication*>(r.adapter()), nullptr);
    server.clear_requests();
    r.fetch(WS);
    EXPECT_EQ(requests_to("Document.Fetch").back().header("X-Authentication-Token"), token);
    // The same device asking again gets its token back.
    EXPECT_TRUE(same_token(r.request_token(), Token(token)));

    LogCapture log;
    r.revoke_token();
    EXPECT_THROW(r.fetch(WS), quarmo::Unauthorized);
    // Revoking a token the server no longer knows is silent.
    r.revoke_token();
    EXPECT_FALSE(log.contains("Unable to revoke the token"));
}

TEST_F(RemoteTokens, UpdatedTokenIsStoredByTheNextOperation)
{
    const QString first = std::get<QString>(remote().request_token().value());
    RemoteOptions options;
    options.token = first;
    Remote& r = remote(options);
    r.fetch(WS);
    EXPECT_FALSE(dao->get_config("remote_token"));

    // Another device's token, as after the user logged in again.
    Remote other(server.url(), ADMIN, "ffffffffffffffffffffffffffffffff", "1", [] {
        RemoteOptions o;
        o.password = ADMIN;
        return o;
    }());
    const QString second = std::get<QString>(other.request_token().value());
    ASSERT_NE(first, second);
    r.update_token(second);
    EXPECT_TRUE(same_token(r.token(), Token(first)));
    r.fetch(WS);
    EXPECT_EQ(requests_to("Document.Fetch").back().header("X-Authentication-Token"), second);
    EXPECT_TRUE(same_token(r.token(), Token(second)));
    EXPECT_EQ(stored_token(), second);
}

TEST_F(RemoteTokens, RefreshedOAuth2TokenIsStoredEncrypted)
{
    Remote& r = oauth2_remote();
    r.fetch(WS);
    EXPECT_FALSE(dao->get_config("remote_token"));

    server.expire_access_tokens();
    LogCapture log;
    r.fetch(WS);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(log.count(spdlog::level::info, "Token Stored Successfully"), 1);
    const QString stored = dao->get_config("remote_token").value();
    EXPECT_FALSE(stored.contains("access_token"));
    const QVariantMap json
        = QJsonDocument::fromJson(stored_token().value().toUtf8()).object().toVariantMap();
    EXPECT_TRUE(same_token(r.token(), Token(json)));
    EXPECT_TRUE(same_token(r.token(), r.adapter()->auth_token()));

    // Nothing changed since: nothing stored.
    r.fetch(WS);
    EXPECT_EQ(log.count(spdlog::level::info, "Token Stored Successfully"), 1);
}

TEST_F(RemoteTokens, ATokenRenewedOnTheWayToAnErrorIsKept)
{
    Remote& r = oauth2_remote();
    server.expire_access_tokens();
    EXPECT_THROW(r.fetch(WS + "/missing"), NotFound);
    EXPECT_EQ(refreshes(), 1);
    const QVariantMap json
        = QJsonDocument::fromJson(stored_token().value().toUtf8()).object().toVariantMap();
    EXPECT_TRUE(same_token(r.token(), Token(json)));
    EXPECT_TRUE(same_token(r.token(), r.adapter()->auth_token()));
}

TEST_F(RemoteTokens, RefreshesGoThroughTheAccountsProxy)
{
    Loopback proxy;
    proxy.forward = true;
    RemoteOptions options;
    options.token = oauth2_token();
    options.proxy = std::make_shared<ManualProxy>(proxy.address());
    Remote& r = remote(options);
    server.expire_access_tokens();
    r.fetch(WS);
    EXPECT_EQ(refreshes(), 1);
    QStringList paths;
    for (const QString& url : proxy.forwarded())
        paths << QUrl(url).path();
    EXPECT_TRUE(paths.contains("/oauth2/token")) << paths.join(' ').toStdString();
    EXPECT_TRUE(paths.contains("/site/automation/Document.Fetch"));
}

TEST_F(RemoteTokens, ConcurrentRefreshIsStoredOnce)
{
    Remote& r = oauth2_remote();
    server.expire_access_tokens();
    LogCapture log;
    std::vector<std::thread> threads;
    std::atomic<int> failures { 0 };
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                r.fetch(WS);
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(log.count(spdlog::level::info, "Token Stored Successfully"), 1);
    const QVariantMap json
        = QJsonDocument::fromJson(stored_token().value().toUtf8()).object().toVariantMap();
    EXPECT_TRUE(same_token(r.token(), Token(json)));
}

TEST_F(RemoteTokens, WithoutADatabaseTheRefreshedTokenIsNotAdopted)
{
    RemoteOptions options;
    options.token = oauth2_token();
    auto bare = std::make_unique<Remote>(server.url(), ADMIN, DEVICE, "1", options);
    const auto held = bare->token();
    server.expire_access_tokens();
    bare->fetch(WS);
    EXPECT_TRUE(same_token(bare->token(), held));
    EXPECT_FALSE(same_token(bare->adapter()->auth_token(), held));
    EXPECT_FALSE(dao->get_config("remote_token"));
}

} // namespace
} // namespace qferrow::testing
