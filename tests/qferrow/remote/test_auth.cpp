// Login adapters: the choice by token form, the browser login address, device
// tokens through a library client, and the OAuth2 login with its stored values.
#include <QUrl>
#include <QUrlQuery>

#include <gmock/gmock.h>

#include "qferrow/auth/oauthentication.h"
#include "qferrow/auth/token_authentication.h"
#include "qferrow/constants.h"
#include "qferrow/dao/manager.h"
#include "quarmo/exceptions.h"
#include "remote_fixture.h"

namespace qferrow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds a manager database to the shared fixture, since the OAuth2 login keeps its temporary values
// there between its two halves.
struct Adapters : RemoteFixture
{
    // The temporary home belongs to the base class, so it exists before this database is opened in
    // it and outlives it.
    Adapters()
        : manager(std::make_unique<dao::ManagerDAO>(home.file("manager.db")))
    { }
    std::unique_ptr<dao::ManagerDAO> manager;
};

TEST_F(Adapters, TheTokenFormPicksTheAdapter)
{
    // A token is either a map or a plain string. The map selects OAuth2 and the string selects the
    // device token adapter.
    const auto oauth = get_auth(server.url(), Token(QVariantMap { { "access_token", "a" } }));
    EXPECT_NE(dynamic_cast<OAuthentication*>(oauth.get()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<quarmo::OAuth2>(oauth->auth()), nullptr);
    AuthOptions named;
    named.device_id = DEVICE;
    const auto device = get_auth(server.url(), Token(QStringLiteral("t")), named);
    const auto* token = dynamic_cast<TokenAuthentication*>(device.get());
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->device_id(), DEVICE);
    // The token must also reach the object that signs requests, not just the adapter.
    EXPECT_EQ(std::dynamic_pointer_cast<quarmo::TokenAuth>(device->auth())->token(), "t");
    EXPECT_EQ(device->url(), server.url());
}

TEST(BrowserLogin, Address)
{
    // Declared before the options, whose environment points into this directory.
    TempHome home;
    Options::Scoped opts(temp_environment(home));
    // Stops right before the description's value, which depends on the system running the test and
    // is checked on its own below.
    const QString params = "deviceId=D&applicationName=Quarmo+Ferrow&permission=ReadWrite"
                           "&deviceDescription=";
    const QString tail = "&forceAnonymousLogin=true&useProtocol=true";
    // A base address with or without its final slash gives the same result. A query already there
    // stays in front of the added parameters, and a fragment moves to the very end, as in the last
    // case.
    const struct
    {
        QString url;
        QString start;
        QString end;
    } cases[] = {
        { "http://h:8080/quarmo/", "http://h:8080/quarmo/ferrow_browser_login.jsp?" + params,
            tail },
        { "http://h:8080/quarmo", "http://h:8080/quarmo/ferrow_browser_login.jsp?" + params, tail },
        { "https://h/", "https://h/ferrow_browser_login.jsp?" + params, tail },
        { "https://h/q?lang=fr&x=1#top",
            "https://h/q/ferrow_browser_login.jsp?lang=fr&x=1&" + params, tail + "#top" },
    };
    for (const auto& c : cases) {
        const QString address = TokenAuthentication(c.url, std::nullopt, "D").connect_url().value();
        EXPECT_TRUE(address.startsWith(c.start)) << address.toStdString();
        EXPECT_TRUE(address.endsWith(c.end)) << address.toStdString();
        // The description is form-encoded: blanks as "+", nothing left raw.
        QString description
            = QUrlQuery(QUrl(address)).queryItemValue("deviceDescription", QUrl::FullyEncoded);
        // The order matters here: "+" is turned into a blank before percent-decoding, which leaves
        // "+" alone. A real plus sign, sent as %2B, therefore survives.
        EXPECT_FALSE(description.contains(' '));
        description.replace('+', ' ');
        EXPECT_EQ(QUrl::fromPercentEncoding(description.toUtf8()), current_os(true));
    }
    options().set("browser_startup_page", "/login.jsp", Setter::Manual);
    EXPECT_TRUE(TokenAuthentication("http://h/q/", std::nullopt, "D")
                    .connect_url()
                    ->startsWith("http://h/q/login.jsp?deviceId=D&"));
}

TEST_F(Adapters, DeviceTokenThroughALibraryClient)
{
    // The adapter asks with the token it holds (the browser login gave it).
    Remote& password = remote();
    // std::get throws if the answer holds a map, so this line also checks that the server gave a
    // text token.
    const QString text = std::get<QString>(password.request_token().value());
    TokenAuthentication adapter(server.url(), text);
    const auto token = adapter.get_token(password.client());
    ASSERT_TRUE(token);
    EXPECT_EQ(std::get<QString>(*token), text);
    EXPECT_TRUE(same_token(adapter.token(), token));
    EXPECT_TRUE(same_token(adapter.auth_token(), token));
    // The device is the client's.
    const auto asked = requests_to("authentication/token");
    // The adapter was built without a device id, so the one in the query can only come from the
    // client passed to get_token().
    EXPECT_THAT(asked.back().query.toStdString(), HasSubstr("deviceId=" + std::string(DEVICE)));
    EXPECT_THAT(asked.back().query.toStdString(), Not(HasSubstr("revoke")));

    // A page in place of a token is an error; the token held is kept.
    qmfake::Fault page;
    // The fault makes this route answer with something other than JSON, as a login page would be.
    page.route = "authentication/token";
    page.non_json = true;
    server.add_fault(page);
    EXPECT_THROW(adapter.get_token(password.client()), quarmo::InvalidAnswer);
    // A failed request must leave the adapter usable with its earlier token.
    EXPECT_TRUE(same_token(adapter.token(), Token(text)));

    adapter.set_token(text);
    // Fetches the signing object after set_token(), since it has to carry the newly set token.
    EXPECT_EQ(std::dynamic_pointer_cast<quarmo::TokenAuth>(adapter.auth())->token(), text);
    adapter.revoke_token(password.client());
    EXPECT_THAT(
        requests_to("authentication/token").back().query.toStdString(), HasSubstr("revoke=true"));
}

TEST_F(Adapters, OAuth2LoginStoresItsValuesAndCompletes)
{
    // There is no token yet. The manager is passed so that the login can store what its second
    // half needs.
    OAuthentication login(server.url(), std::nullopt, manager.get());
    EXPECT_EQ(login.verification_needed(), quarmo::Verify(true));
    // Once this returns, the manager holds the server address, the state and the code verifier
    // that the checks below read back.
    const QString address = login.connect_url().value();
    EXPECT_TRUE(address.startsWith(server.url() + "oauth2/authorize?"));
    // Braces are needed: with parentheses this would declare a function instead of a variable.
    const QUrlQuery query { QUrl(address) };
    // The scope is left out entirely while its option is unset. The end of this test sets it and
    // looks again.
    EXPECT_FALSE(query.hasQueryItem("scope"));
    EXPECT_EQ(manager->get_config("tmp_oauth2_url"), server.url());
    EXPECT_EQ(manager->get_config("tmp_oauth2_state"), query.queryItemValue("state"));
    const QString verifier = manager->get_config("tmp_oauth2_code_verifier").value();
    // Only the challenge derived from the verifier travels in the address. The verifier itself is
    // sent later with the code, which lets the server match the two.
    EXPECT_EQ(quarmo::OAuth2::code_challenge(verifier), query.queryItemValue("code_challenge"));

    // The browser logs in and comes back with a code.
    quarmo::HttpRequest browser;
    browser.url = address;
    quarmo::BasicAuth(ADMIN, ADMIN).apply(browser.headers);
    quarmo::Response page = quarmo::perform(browser);
    // The redirect must come back unfollowed, because its Location header carries the code and the
    // state.
    ASSERT_EQ(page.status(), 302);
    const QUrlQuery back { QUrl(page.headers().value("Location")) };

    // A second object built from the stored address alone, with no manager, shows that the
    // completion does not depend on the object that began the login.
    OAuthentication completion(manager->get_config("tmp_oauth2_url").value());
    EXPECT_THROW(completion.get_token(verifier, "not-a-code", back.queryItemValue("state")),
        quarmo::OAuth2Error);
    // A refused code is spent: log in again.
    page = quarmo::perform(browser);
    // The same address is requested again, so the new code belongs to the same challenge and the
    // verifier read earlier still fits.
    const QUrlQuery again { QUrl(page.headers().value("Location")) };
    const QVariantMap token = completion.get_token(
        verifier, again.queryItemValue("code"), again.queryItemValue("state"));
    EXPECT_FALSE(token.value("access_token").toString().isEmpty());
    EXPECT_TRUE(same_token(completion.token(), Token(token)));
    EXPECT_EQ(completion.get_username(), ADMIN);

    options().set("oauth2_scope", "openid", Setter::Manual);
    // The same login object picks up the changed option, so the scope is read when the address is
    // built and not at construction.
    EXPECT_EQ(QUrlQuery(QUrl(login.connect_url().value())).queryItemValue("scope"), "openid");
}

TEST(TokenComparison, ByValue)
{
    EXPECT_TRUE(same_token(std::nullopt, std::nullopt));
    EXPECT_FALSE(same_token(Token(QString("a")), std::nullopt));
    EXPECT_TRUE(same_token(Token(QString("a")), Token(QString("a"))));
    // A text token never equals a map, whatever they hold.
    EXPECT_FALSE(same_token(Token(QString("a")), Token(QVariantMap { { "a", 1 } })));
    // Numbers in the map compare by value across types, so an integer 1 matches a double 1.0.
    EXPECT_TRUE(same_token(Token(QVariantMap { { "n", 1 } }), Token(QVariantMap { { "n", 1.0 } })));
    EXPECT_FALSE(same_token(Token(QVariantMap { { "n", 1 } }), Token(QVariantMap { { "n", 2 } })));
}

} // namespace
} // namespace qferrow::testing
