// Secrets never survive the redaction of HTTP trace lines.
#include <gtest/gtest.h>

#include "qt_print.h"
#include "quarmo/redact.h"

namespace {

struct Case
{
    const char* line;
    const char* secret; // must be gone
    const char* kept; // must stay
};

TEST(Redact, MasksEverySecretAndKeepsTheRest)
{
    const Case cases[] = {
        { "Authorization: Basic QWRtaW5pc3RyYXRvcjpBZG1pbmlzdHJhdG9y",
            "QWRtaW5pc3RyYXRvcjpBZG1pbmlzdHJhdG9y", "Authorization: " },
        { "authorization: Bearer eyJhbGciOi.payload.sig", "eyJhbGciOi", "authorization:" },
        { "X-Authentication-Token: 3f1c2a9e-token", "3f1c2a9e-token", "X-Authentication-Token" },
        { "Proxy-Authorization: Basic dXNlcjpwdw==", "dXNlcjpwdw==", "Proxy-Authorization" },
        { "Cookie: JSESSIONID=ABCDEF0123; other=1", "ABCDEF0123", "Cookie:" },
        { "Set-Cookie: JSESSIONID=ABCDEF0123; Path=/", "ABCDEF0123", "Set-Cookie:" },
        { "GET /authentication/token?applicationName=App&password=hunter2 HTTP/1.1", "hunter2",
            "applicationName=App" },
        { "POST /oauth2/token grant_type=authorization_code&code=c0de1234&code_verifier=v3r1f13r",
            "c0de1234", "grant_type=authorization_code" },
        { "grant_type=authorization_code&code=c0de1234&code_verifier=v3r1f13r", "v3r1f13r",
            "grant_type" },
        { "refresh_token=r3fr35h&client_id=quarmo-ferrow", "r3fr35h", "client_id=quarmo-ferrow" },
        { "GET /bucket/f?X-Amz-Credential=AKIA123&X-Amz-Signature=5ig"
          "na7ure HTTP/1.1",
            "5ign", "/bucket/f?" },
        { "GET /bucket/f?X-Amz-Credential=AKIA123&X-Amz-Signature=abc HTTP/1.1", "AKIA123",
            "HTTP/1.1" },
        { R"({"access_token":"at-123","refresh_token":"rt-456","expires_in":3600})", "at-123",
            "\"expires_in\":3600" },
        { R"({"access_token":"at-123","refresh_token":"rt-456"})", "rt-456", "refresh_token" },
        { R"({"password" : "s3cr\"et", "user":"bob"})", "s3cr", "\"user\":\"bob\"" },
        { "Connected to proxy http://bob:pa55w0rd@proxy.local:3128", "pa55w0rd", "bob:" },
        { "Location: qmferrow://authorize?code=c0de1234&state=xyz", "c0de1234", "state=xyz" },
    };
    for (const Case& c : cases) {
        const QString out = quarmo::redact(QString::fromUtf8(c.line));
        SCOPED_TRACE(out.toStdString());
        EXPECT_FALSE(out.contains(QString::fromUtf8(c.secret))) << c.line;
        EXPECT_TRUE(out.contains(QString::fromUtf8(c.kept))) << c.line;
        EXPECT_TRUE(out.contains(QLatin1String(quarmo::MASK))) << c.line;
    }
}

TEST(Redact, LeavesOrdinaryTrafficAlone)
{
    const char* lines[] = {
        "GET /site/api/v1/id/0f1c HTTP/1.1",
        "Content-Type: application/json",
        "HTTP/1.1 409 Conflict",
        "X-Request-Ongoing: true",
        R"({"entity-type":"exception","status":404,"message":"status code: 404"})",
        "Range: bytes=3145728-",
    };
    for (const char* line : lines)
        EXPECT_EQ(quarmo::redact(QString::fromUtf8(line)), QString::fromUtf8(line));
}

} // namespace
