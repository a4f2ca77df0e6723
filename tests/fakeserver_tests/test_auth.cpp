// Logins against the fake server: Basic, device tokens and their revocation,
// and the OAuth2 code flow with its PKCE check and refresh tokens.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::testing::Http;
using qmfake::testing::json_of;

namespace {

// Each test starts its own fake server and proves a login by asking a current-user route who the
// caller is. A device token is fetched with a Basic login and then carried in a header of its own.
// For OAuth2, authorize() turns a challenge into the query of the redirect, code_grant() builds
// the form that redeems its code, and token_request() posts it. The order of steps matters, since
// codes and refresh tokens are spent along the way.
const QRegularExpression UUID4(
    "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The device goes into the query as it stands, so it must need no escaping, as with dev-1. With
// revoke set, the same request ends the device's token instead of fetching it.
std::string token_path(const std::string& device, bool revoke = false)
{
    return "/authentication/token?applicationName=Quarmo%20Ferrow&deviceId=" + device
        + "&deviceDescription=Linux&permission=ReadWrite" + (revoke ? "&revoke=true" : "");
}

} // namespace

TEST(FakeServerAuth, BasicCredentialsAreCheckedOnEveryRoute)
{
    qmfake::Options options;
    options.users.emplace_back("bob", "secret");
    FakeServer server(options);

    struct Case
    {
        std::string user, password;
        int status;
    };
    // Two valid pairs, a known user with a wrong password, an unknown user, and no login at all:
    // an empty user name makes Http send no Authorization header.
    for (const Case& c :
        { Case { "Administrator", "Administrator", 200 }, Case { "bob", "secret", 200 },
            Case { "bob", "wrong", 401 }, Case { "nobody", "x", 401 }, Case { "", "", 401 } }) {
        Http http(server, c.user, c.password);
        for (const char* path : { "/site/api/v1/me", "/api/v1/me" }) {
            auto res = http.get(path);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, c.status) << c.user << " " << path;
            const QJsonObject body = json_of(res->body).toObject();
            if (c.status == 200) {
                EXPECT_EQ(body.value("entity-type").toString(), "user");
                EXPECT_EQ(body.value("id").toString().toStdString(), c.user);
            } else {
                EXPECT_EQ(body.value("entity-type").toString(), "exception");
                EXPECT_EQ(body.value("status").toInt(), 401);
                EXPECT_TRUE(res->has_header("WWW-Authenticate"));
            }
        }
    }
}

TEST(FakeServerAuth, DeviceTokenIsIssuedOncePerDeviceAndRevoked)
{
    FakeServer server;
    Http basic(server);

    auto first = basic.get(token_path("dev-1"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const QString token = QString::fromStdString(first->body);
    EXPECT_TRUE(UUID4.match(token).hasMatch()) << first->body;
    // Asking again for dev-1 gives back the same token, while dev-2 gets another: the token
    // belongs to the device, not to the request.
    EXPECT_EQ(basic.get(token_path("dev-1"))->body, first->body);
    EXPECT_NE(basic.get(token_path("dev-2"))->body, first->body);
    // No deviceId is sent, so there is nothing to tie a token to, and the answer is 400 although
    // the login is valid.
    EXPECT_EQ(
        basic.get("/authentication/token?applicationName=x&permission=ReadWrite")->status, 400);

    // No Basic login on this client, so a 200 below can come from the token header alone.
    Http with_token(server, "", "");
    const httplib::Headers headers { { "X-Authentication-Token", token.toStdString() } };
    auto me = with_token.get("/site/api/v1/me", headers);
    ASSERT_EQ(me->status, 200);
    EXPECT_EQ(json_of(me->body).toObject().value("id").toString(), "Administrator");

    // Revoked with the token itself; it is refused afterwards.
    auto revoked = with_token.get(token_path("dev-1", true), headers);
    ASSERT_EQ(revoked->status, 200);
    EXPECT_EQ(with_token.get("/site/api/v1/me", headers)->status, 401);
    EXPECT_EQ(
        with_token.get("/site/api/v1/me", { { "X-Authentication-Token", "made-up" } })->status,
        401);
}

namespace {

// The S256 transformation of PKCE: the raw SHA-256 digest, not its hex form, in URL-safe Base64
// without padding. The 32 bytes become 43 characters; padded or plain Base64 would be a different
// challenge.
QString challenge_of(const QString& verifier)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The query of the redirect that the authorization answered with.
QUrlQuery authorize(Http& http, const QString& challenge, const QString& method = "S256")
{
    QUrlQuery q;
    q.addQueryItem("response_type", "code");
    q.addQueryItem("client_id", "quarmo-ferrow");
    q.addQueryItem("redirect_uri", "qmferrow://authorize");
    q.addQueryItem("state", "state-1");
    q.addQueryItem("code_challenge", challenge);
    q.addQueryItem("code_challenge_method", method);
    auto res = http.get("/oauth2/authorize?" + q.toString(QUrl::FullyEncoded).toStdString());
    // The client does not follow redirects, so the 302 itself is seen here. A refused challenge
    // method also comes as a 302, with the error in its query; another status fails the test.
    if (!res || res->status != 302) {
        ADD_FAILURE() << "authorize: " << (res ? res->status : -1);
        return {};
    }
    const QUrl location(QString::fromStdString(res->get_header_value("Location")));
    EXPECT_EQ(location.scheme(), "qmferrow");
    return QUrlQuery(location);
}

httplib::Result token_request(Http& http, const QUrlQuery& form)
{
    return http.client().Post("/oauth2/token", form.toString(QUrl::FullyEncoded).toStdString(),
        "application/x-www-form-urlencoded");
}

// The redirect URI and client id repeat those of authorize(), as the OAuth2 code grant expects;
// change them in both places together.
QUrlQuery code_grant(const QString& code, const QString& verifier)
{
    QUrlQuery form;
    form.addQueryItem("grant_type", "authorization_code");
    form.addQueryItem("code", code);
    form.addQueryItem("code_verifier", verifier);
    form.addQueryItem("redirect_uri", "qmferrow://authorize");
    form.addQueryItem("client_id", "quarmo-ferrow");
    return form;
}

} // namespace

TEST(FakeServerOAuth2, CodeFlowChecksPkceAndRotatesRefreshTokens)
{
    FakeServer server;
    // Two callers: user has a Basic login and obtains the codes, anonymous has none and redeems
    // them, so the token route has to work without a login.
    Http anonymous(server, "", "");
    Http user(server);

    auto config = anonymous.get("/oauth2/.well-known/openid-configuration");
    ASSERT_EQ(config->status, 200);
    const QJsonObject endpoints = json_of(config->body).toObject();
    EXPECT_EQ(
        endpoints.value("authorization_endpoint").toString(), server.url() + "oauth2/authorize");
    EXPECT_EQ(endpoints.value("token_endpoint").toString(), server.url() + "oauth2/token");
    EXPECT_EQ(anonymous
                  .get("/oauth2/authorize?response_type=code&client_id=quarmo-ferrow"
                       "&redirect_uri=x&code_challenge=c&code_challenge_method=S256")
                  ->status,
        401);

    // 54 characters, within the 43 to 128 that PKCE allows.
    const QString verifier = "a-verifier-long-enough-to-be-a-real-pkce-verifier-0123";
    // A plain challenge is refused: the redirect carries the error, no code.
    const QUrlQuery plain = authorize(user, verifier, "plain");
    EXPECT_EQ(plain.queryItemValue("error"), "invalid_request");
    EXPECT_FALSE(plain.hasQueryItem("code"));

    const QUrlQuery granted = authorize(user, challenge_of(verifier));
    EXPECT_EQ(granted.queryItemValue("state"), "state-1");
    const QString code = granted.queryItemValue("code");
    // An empty code would let the 400 checks below pass for the wrong reason.
    ASSERT_FALSE(code.isEmpty());
    // One character more gives another SHA-256 digest, which no longer matches the challenge the
    // code was granted for.
    auto wrong = token_request(anonymous, code_grant(code, verifier + "x"));
    ASSERT_EQ(wrong->status, 400);
    EXPECT_EQ(json_of(wrong->body).toObject().value("error").toString(), "invalid_grant");
    // The code was spent by the failed attempt.
    EXPECT_EQ(token_request(anonymous, code_grant(code, verifier))->status, 400);

    // The first code is used up, so the good exchange needs a new one.
    const QString code2 = authorize(user, challenge_of(verifier)).queryItemValue("code");
    auto tokens = token_request(anonymous, code_grant(code2, verifier));
    ASSERT_EQ(tokens->status, 200) << tokens->body;
    const QJsonObject issued = json_of(tokens->body).toObject();
    EXPECT_EQ(issued.value("token_type").toString(), "Bearer");
    EXPECT_GT(issued.value("expires_in").toInt(), 0);
    const std::string bearer = "Bearer " + issued.value("access_token").toString().toStdString();
    EXPECT_EQ(anonymous.get("/site/api/v1/me", { { "Authorization", bearer } })->status, 200);

    // Ends the access token without waiting out expires_in. The refresh token must outlive this,
    // as the next exchange shows.
    server.expire_access_tokens();
    EXPECT_EQ(anonymous.get("/site/api/v1/me", { { "Authorization", bearer } })->status, 401);

    QUrlQuery refresh;
    refresh.addQueryItem("grant_type", "refresh_token");
    refresh.addQueryItem("refresh_token", issued.value("refresh_token").toString());
    refresh.addQueryItem("client_id", "quarmo-ferrow");
    auto refreshed = token_request(anonymous, refresh);
    ASSERT_EQ(refreshed->status, 200);
    const std::string bearer2 = "Bearer "
        + json_of(refreshed->body).toObject().value("access_token").toString().toStdString();
    EXPECT_EQ(anonymous.get("/site/api/v1/me", { { "Authorization", bearer2 } })->status, 200);
    // The identical form a second time: its refresh token was spent by the first use, so it now
    // fails like a spent code.
    auto replayed = token_request(anonymous, refresh);
    ASSERT_EQ(replayed->status, 400);
    EXPECT_EQ(json_of(replayed->body).toObject().value("error").toString(), "invalid_grant");

    QUrlQuery unknown;
    unknown.addQueryItem("grant_type", "password");
    unknown.addQueryItem("client_id", "quarmo-ferrow");
    EXPECT_EQ(json_of(token_request(anonymous, unknown)->body).toObject().value("error").toString(),
        "unsupported_grant_type");
}
