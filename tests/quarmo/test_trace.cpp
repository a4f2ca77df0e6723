// libcurl's verbose trace reaches the "quarmo.http" logger without any
// credential: no password, device token, OAuth2 code, verifier or token.
#include <mutex>
#include <sstream>

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quarmo/log.h"
#include "quarmo/redact.h"
#include "session.h"

namespace quarmo::testing {
namespace {

// Captures everything written to the library's loggers while it lives.
class Capture
{
public:
    // The sink is attached before tracing is switched on, so the first traced line is already
    // captured.
    Capture()
        : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out))
    {
        // Logger name, then message: this gives the "quarmo.http > GET ..." form that the test
        // searches for.
        m_sink->set_pattern("%n %v");
        log::shared_sink()->add_sink(m_sink);
        set_http_trace(true);
    }
    // The shared sink holds its own pointer to m_sink. Without the removal, later log lines would
    // be written into a stream that no longer exists.
    ~Capture()
    {
        set_http_trace(false);
        log::shared_sink()->remove_sink(m_sink);
    }
    QString text() const { return QString::fromStdString(m_out.str()); }

private:
    // Declared before the sink, which keeps a reference to it: members are built in this order and
    // destroyed in reverse.
    std::ostringstream m_out;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
};

TEST(Trace, HoldsTheExchangeButNoSecret)
{
    Session s;
    // Basic authentication sends user and password joined by a colon in base64, so that encoded
    // form is what could show up in the trace.
    QStringList secrets { QString::fromLatin1(
        QByteArray("Administrator:Administrator").toBase64()) };
    QString trace;
    {
        Capture capture;
        // Password, then device token.
        EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
        const QString token
            = s.quarmo.client().request_auth_token("device-1", "ReadWrite", "Quarmo Ferrow");
        secrets << token;
        EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);

        // OAuth2: the code comes back in a redirect, tokens in answers.
        OAuth2Options options;
        options.client_id = "quarmo-ferrow";
        options.redirect_uri = "qmferrow://authorize";
        auto oauth = std::make_shared<OAuth2>(s.server.url(), options);
        const AuthorizationRequest flow = oauth->create_authorization_url();
        HttpRequest browser;
        // This request stands in for the user's browser: it signs in with the password, and the
        // code is read from the Location header of the redirect answer.
        browser.url = flow.url;
        BasicAuth(ADMIN, ADMIN).apply(browser.headers);
        const QUrlQuery back(QUrl(perform(browser).headers().value("Location")));
        const QString code = back.queryItemValue("code");
        // The verifier and the state must come from the same flow that produced the code.
        const QJsonObject first = oauth->request_token(flow.code_verifier, code, flow.state);
        Quarmo session(oauth, s.server.url());
        EXPECT_EQ(session.users().current_user().uid(), ADMIN);
        const QJsonObject second = oauth->refresh();
        EXPECT_EQ(session.users().current_user().uid(), ADMIN);
        secrets << code << flow.code_verifier;
        // Both answers are collected, because the tokens from before the refresh were in the trace
        // as well.
        for (const QJsonObject& token : { first, second }) {
            secrets << token.value("access_token").toString()
                    << token.value("refresh_token").toString();
        }
        // The text is copied while the capture still lives; the checks below work on the copy
        // after tracing has ended.
        trace = capture.text();
    }

    // The trace is really there...
    EXPECT_TRUE(trace.contains("quarmo.http > GET /site/api/v1/me HTTP/1.1"));
    // Finding the mask next to the header name shows that the header was logged with its value
    // replaced, not merely left out.
    EXPECT_TRUE(trace.contains("Authorization: " + QString(MASK)));
    EXPECT_TRUE(trace.contains("X-Authentication-Token: " + QString(MASK)));
    EXPECT_TRUE(trace.contains("quarmo.http < HTTP/1.1 302"));
    EXPECT_TRUE(trace.contains("POST /oauth2/token"));
    EXPECT_TRUE(trace.contains("Re-using existing connection")); // kept alive between requests
    // ...without one secret.
    for (const QString& secret : secrets) {
        // Every string contains the empty string, so a token missing from an answer would
        // otherwise look like a leak.
        ASSERT_FALSE(secret.isEmpty());
        EXPECT_FALSE(trace.contains(secret)) << secret.toStdString();
    }
}

} // namespace
} // namespace quarmo::testing
