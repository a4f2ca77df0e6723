// The masking table: every secret form is hidden, ordinary text is left alone.
#include <gtest/gtest.h>

#include "printers.h"

#include "qferrow/logging_filter_patterns.h"

using namespace qferrow;

namespace {

const char UUID4[] = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

struct Case
{
    const char* what;
    QString line;
    QString expected;
};

} // namespace

TEST(Masking, HistoricalPatternsGiveTheirExactReplacements)
{
    const QString uuid = QString::fromLatin1(UUID4);
    const Case cases[] = {
        { "token URL", "qmferrow://token/" + uuid + "/user/joe",
            "qmferrow://token/*********/user/joe" },
        { "printed token key", "{'token': '" + uuid + "', 'user': 'joe'}",
            "{'token': '*********', 'user': 'joe'}" },
        { "extraInfo", "{'extraInfo': {'awsSecretKeyId': 'AKIA', 'bucket': 'b'}, 'x': 1}",
            "{'extraInfo': {}, 'x': 1}" },
        { "security token", "GET /b?X-Amz-Security-Token=FQoG%2Fabc&X-Amz-Date=1",
            "GET /b?X-Amz-Security-Token=*********&X-Amz-Date=1" },
        { "credential up to a brace",
            "{'url': 'https://s3/b?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=ab12'}",
            "{'url': 'https://s3/b?X-Amz-Credential=*********&X-Amz-Signature=*********" },
        { "printed Set-Cookie", "{'Set-Cookie': 'JSESSIONID=ABC123; Path=/', 'Vary': 'x'}",
            "{'Set-Cookie': '*********, 'Vary': 'x'}" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_secrets(c.line), c.expected) << c.what;
}

TEST(Masking, SecretsInAnyCaseAndQuoting)
{
    const Case cases[] = {
        // tokens of other forms and other quoting
        { "token URL, upper-case token",
            "qmferrow://token/0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0/user/joe",
            "qmferrow://token/*********/user/joe" },
        { "token URL, version 7 uuid",
            "qmferrow://token/0f1e2d3c-4b5a-7968-8776-a5b4c3d2e1f0/user/j",
            "qmferrow://token/*********/user/j" },
        { "JSON token", R"({"token":"abc123def456"})", R"({"token":"*********"})" },
        { "escaped JSON token", R"({\"Token\": \"abc123def456\"})",
            R"({\"Token\": \"*********\"})" },
        { "token header", "> X-Authentication-Token: 9f8e7d6c5b4a",
            "> X-Authentication-Token: *********" },
        { "token header, lower case", "x-authentication-token: 9f8e7d6c5b4a",
            "x-authentication-token: *********" },
        { "token query", "GET /x?token=abc123&u=joe", "GET /x?token=*********&u=joe" },
        { "keyword argument", "TokenAuth(token='abc123')", "TokenAuth(token='*********')" },
        // Authorization headers keep their scheme
        { "basic header",
            "> Authorization: Basic am9lOnNlY3JldA==", "> Authorization: Basic *********" },
        { "bearer header, printed", "{'authorization': 'Bearer eyJhbGciOi.x.y', 'A': 'b'}",
            "{'authorization': 'Bearer *********', 'A': 'b'}" },
        { "proxy authorization", "Proxy-Authorization: Basic dXNlcjpwYXNz",
            "Proxy-Authorization: Basic *********" },
        // passwords
        { "argument list", "argv=['qferrow', 'bind-server', '--password', 'hunter2', 'joe']",
            "argv=['qferrow', 'bind-server', '--password', '*********', 'joe']" },
        { "argument, blank", "qferrow bind-server --password hunter2 joe",
            "qferrow bind-server --password ********* joe" },
        { "argument, equals", "qferrow bind-server --password=hunter2 joe",
            "qferrow bind-server --password=********* joe" },
        { "parsed options", "Namespace(password='hunter2', user='joe')",
            "Namespace(password='*********', user='joe')" },
        { "JSON password", R"({"PASSWORD": "hunter2"})", R"({"PASSWORD": "*********"})" },
        { "password in URL", "proxy http://joe:hunter2@proxy:3128/",
            "proxy http://joe:*********@proxy:3128/" },
        { "client secret listing", "Options(oauth2_client_secret[cli]='s3cr3t')",
            "Options(oauth2_client_secret[cli]='*********')" },
        // OAuth2
        { "authorisation code URL", "qmferrow://authorize?code=Zx81aBcD&state=st1",
            "qmferrow://authorize?code=*********&state=st1" },
        { "token request form",
            "grant_type=authorization_code&code=Zx81aBcD&code_verifier=vErIfIeR123",
            "grant_type=authorization_code&code=*********&code_verifier=*********" },
        { "printed code", "{'command': 'authorize', 'code': 'Zx81aBcD'}",
            "{'command': 'authorize', 'code': '*********'}" },
        { "token answer",
            R"({"access_token":"at-1","refresh_token":"rt-2","token_type":"Bearer","expires_in":3600})",
            R"({"access_token":"*********","refresh_token":"*********","token_type":"Bearer","expires_in":3600})" },
        // signed URLs
        { "S3 signed URL",
            "https://b.s3/k?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=deadbeef&X-Amz-Expires=60",
            "https://b.s3/"
            "k?X-Amz-Credential=*********&X-Amz-Signature=*********&X-Amz-Expires=60" },
        { "security token, last", "https://b.s3/k?x-amz-security-token=FQoG",
            "https://b.s3/k?x-amz-security-token=*********" },
        { "CloudFront", "https://cdn/k?Expires=1&Signature=abc~def&Key-Pair-Id=K2",
            "https://cdn/k?Expires=1&Signature=*********&Key-Pair-Id=*********" },
        { "Azure SAS", "https://a.blob/c?sv=2020&sig=AbC%3D",
            "https://a.blob/c?sv=2020&sig=*********" },
        // cookies
        { "cookie header", "> Cookie: JSESSIONID=abc; other=1", "> Cookie: *********" },
        { "set-cookie header", "< set-cookie: JSESSIONID=abc; Path=/; HttpOnly",
            "< set-cookie: *********" },
        { "JSON cookie", R"({"Cookie": "a=1; b=2"})", R"({"Cookie": "*********"})" },
        // S3 credentials
        { "JSON extraInfo",
            R"({"extraInfo":{"awsSecretAccessKey":"x","bucket":"b"},"provider":"s3"})",
            R"({"extraInfo":{},"provider":"s3"})" },
        { "S3 keys alone",
            R"({"awsSecretAccessKey": "wJalr", "awsSessionToken": "FQo", "accessKeyId": "AKIA"})",
            R"({"awsSecretAccessKey": "*********", "awsSessionToken": "*********", "accessKeyId": "*********"})" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(mask_secrets(c.line), c.expected) << c.what;
}

TEST(Masking, OrdinaryTextIsLeftAlone)
{
    const char* lines[] = {
        "Token expired for user joe, asking for a new one",
        "password reset requested",
        "Authorization failed with 401",
        "no cookie jar configured; cookies are disabled",
        "Process exited with exit code=1",
        "Error code: 500",
        "GET http://example.com:8080/path?x=1&y=2",
        "/api/v1/token/list",
        "Uploaded 'access token guide.pdf' (12.0 KiB)",
        "signature verified for the installer",
        "secret santa list.xlsx synchronised",
        "{'uid': '0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0', 'path': '/ws/a.txt'}",
        "Options(tokens=5, delay=30)",
        "Setting log level to DEBUG, sensitive data may be logged.",
        "Querying engine 0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0 for the device token",
        "",
    };
    for (const char* line : lines)
        EXPECT_EQ(mask_secrets(QString::fromUtf8(line)), QString::fromUtf8(line)) << line;
}

TEST(Masking, MasksUtf8AndEveryOccurrence)
{
    const std::string line = u8"Éditer ?token=aaa111&x=1 puis ?token=bbb222 — fini";
    EXPECT_EQ(mask_secrets(std::string_view(line)),
        u8"Éditer ?token=*********&x=1 puis ?token=********* — fini");
    // Masking is idempotent: masked lines stay as they are.
    const QString once = mask_secrets(QStringLiteral("Authorization: Bearer x; token=y"));
    EXPECT_EQ(mask_secrets(once), once);
}
