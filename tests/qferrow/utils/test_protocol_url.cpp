// Every "qmferrow://" form, foreign addresses, refusals and masking; and the
// comparable form of server addresses.
#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/protocol_url.h"
#include "support/log_capture.h"

using namespace qferrow;
using qferrow::testing::LogCapture;

namespace {

// Thirty-six characters, used both as document id and as token. It holds lower-case letters, so
// its upper-case form is a different text in the letter-case tests.
const QString UID = QStringLiteral("0d3ff1e2-6a3b-4c1d-9e8f-a1b2c3d4e5f6");

// An address that gives no command is recorded as a failure and replaced by an empty command, so
// the caller's comparison fails too instead of reading an empty optional. A ValueError is not
// caught here.
ProtocolCommand parse(const QString& url)
{
    const auto result = parse_protocol_url(url);
    EXPECT_TRUE(result) << url.toStdString();
    return result.value_or(ProtocolCommand {});
}

// "<no error>" stands for both other outcomes, a parsed command and an address that is not the
// program's. An exception of another type passes through and fails the test.
std::string error_of(const QString& url)
{
    try {
        parse_protocol_url(url);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(ProtocolUrl, Edit)
{
    const QString url
        = "qmferrow://edit/https/server.com:8443/quarmo/user/Alice/repo/default/qmdocid/" + UID
        + "/filename/Report.docx/downloadUrl/quarmo/qmfile/default/" + UID
        + "/file:content/Report.docx";
    // The server part "https/server.com:8443/quarmo" becomes a normal address by turning its first
    // slash into "://". The download address is all that follows "downloadUrl/", kept relative,
    // with the slashes inside it intact.
    EXPECT_EQ(parse(url),
        (ProtocolCommand {
            { "command", "download_edit" },
            { "server_url", "https://server.com:8443/quarmo" },
            { "user", "Alice" },
            { "repo", "default" },
            { "doc_id", UID },
            { "filename", "Report.docx" },
            { "download_url", "quarmo/qmfile/default/" + UID + "/file:content/Report.docx" },
        }));

    // An empty document id still reads.
    const auto empty_id = parse(
        "qmferrow://edit/http/host/user/bob/repo/default/qmdocid//filename/a.txt/downloadUrl/x");
    EXPECT_EQ(empty_id.value("doc_id"), "");
    // A host with no path gives an address without a trailing slash.
    EXPECT_EQ(empty_id.value("server_url"), "http://host");

    // The address has the shape of an edit command, so the error names the scheme as the cause,
    // not an unsupported command. It quotes the address with the document id readable, since that
    // id is not masked.
    EXPECT_EQ(error_of("qmferrow://edit/ftp/host/user/bob/repo/default/qmdocid/" + UID
                  + "/filename/a.txt/downloadUrl/x"),
        "Invalid command qmferrow://edit/ftp/host/user/bob/repo/default/qmdocid/"
            + UID.toStdString() + "/filename/a.txt/downloadUrl/x: scheme should be http or https");
}

TEST(ProtocolUrl, LetterCase)
{
    // The forms ignore case; the command and the scheme are read in lower case.
    const auto edit = parse("qmferrow://EDIT/HTTPS/host/user/bob/repo/default/qmdocid/"
        + UID.toUpper() + "/filename/a.txt/downloadUrl/x");
    EXPECT_EQ(edit.value("command"), "download_edit");
    EXPECT_EQ(edit.value("server_url"), "https://host");
    // Ids keep the case they were written in; only the command and the scheme are lowered.
    EXPECT_EQ(edit.value("doc_id"), UID.toUpper());
    EXPECT_EQ(parse("qmferrow://Access-Online/home/a.txt").value("command"), "access-online");
    EXPECT_EQ(
        parse("qmferrow://token/" + UID.toUpper() + "/user/bob").value("token"), UID.toUpper());
    // The scheme itself must be written in lower case to be the program's.
    EXPECT_FALSE(parse_protocol_url("QMFERROW://access-online/a"));
}

TEST(ProtocolUrl, FileCommands)
{
    for (const char* command :
        { "access-online", "copy-share-link", "direct-transfer", "edit-metadata" }) {
        const QString base = QStringLiteral("qmferrow://") + command + "/";
        // The "%20" stays as it is: this step does not percent-decode the path, so whoever uses
        // "filepath" receives the encoded form.
        EXPECT_EQ(parse(base + "home/me/My%20File.txt"),
            (ProtocolCommand { { "command", command }, { "filepath", "home/me/My%20File.txt" } }));
        // The command with nothing after its slash is accepted, with an empty path.
        EXPECT_EQ(parse(base).value("filepath"), "") << command;
    }
}

TEST(ProtocolUrl, DirectTransferFromAWebAddress)
{
    // Scheme, host and "/quarmo" are cut off, and "/ui/#!/doc/default-domain/ws" remains. The "#"
    // does not end the path here, while the blank and line end after it are dropped.
    EXPECT_EQ(
        parse("qmferrow://direct-transfer/https/server.com/quarmo/ui/#!/doc/default-domain/ws \n"),
        (ProtocolCommand {
            { "command", "direct-transfer" }, { "remote_path", "/ui/#!/doc/default-domain/ws" } }));
    EXPECT_EQ(parse("qmferrow://direct-transfer/http/h/quarmo/x").value("remote_path"), "/x");
    // A web address without "/quarmo" names no server folder.
    EXPECT_EQ(error_of("qmferrow://direct-transfer/https/server.com/ui/x"),
        "Unsupported command 'qmferrow://direct-transfer/https/server.com/ui/x' in protocol "
        "handler");
    // Other commands whose text holds the words are read as themselves.
    const auto edit = parse("qmferrow://edit/https/h/user/u/repo/default/qmdocid/" + UID
        + "/filename/direct-transfer.txt/downloadUrl/https/x");
    // The file name holds "direct-transfer" and the download address holds "https", but the
    // command at the start decides how the address is read.
    EXPECT_EQ(edit.value("command"), "download_edit");
    EXPECT_EQ(edit.value("filename"), "direct-transfer.txt");
}

TEST(ProtocolUrl, Token)
{
    // The user name is taken as written, with its dots and "@".
    EXPECT_EQ(parse("qmferrow://token/" + UID + "/user/jane.doe@example.com"),
        (ProtocolCommand {
            { "command", "token" }, { "token", UID }, { "username", "jane.doe@example.com" } }));
    // A token of another length is no form of the program; the error text hides it.
    const std::string error = error_of("qmferrow://token/" + UID + "0/user/jane");
    // One added character makes the token 37 long, which no longer fits the token form. Masking
    // must still cover it whole: a mask bound to 36 characters would leave the last one showing.
    EXPECT_EQ(
        error, "Unsupported command 'qmferrow://token/*********/user/jane' in protocol handler");
}

// The longest query below reads as follows: "code=1" is stored, "empty=" is dropped, "code=2"
// replaces the first code, "flag" has no value and is dropped, and "x=y" lies past the ";" that
// ends the query. Only the code "2" remains.
TEST(ProtocolUrl, Authorize)
{
    // A "+" in the query means a blank and "%2B" a real plus, so "a+b%2Bc" reads as "a b+c". The
    // plus signs have to be replaced before percent-decoding, or the decoded one would become a
    // blank as well.
    const ProtocolCommand expected { { "command", "authorize" }, { "code", "a b+c" },
        { "state", "xyz" } };
    EXPECT_EQ(parse("qmferrow://authorize?code=a+b%2Bc&state=xyz"), expected);
    // A slash before the "?" changes nothing.
    EXPECT_EQ(parse("qmferrow://authorize/?code=a+b%2Bc&state=xyz"), expected);
    // Empty values are left out, the last of a repeated name wins, the query ends at ";", "?" or
    // "#".
    EXPECT_EQ(parse("qmferrow://authorize?code=1&empty=&code=2&flag;x=y"),
        (ProtocolCommand { { "command", "authorize" }, { "code", "2" } }));
    EXPECT_EQ(parse("qmferrow://authorize?state=s#frag=1"),
        (ProtocolCommand { { "command", "authorize" }, { "state", "s" } }));
    // The page cannot change the command through the query.
    EXPECT_EQ(
        parse("qmferrow://authorize?command=token&token=" + UID).value("command"), "authorize");
    // A query without a single value is refused and does not give a bare authorize command.
    EXPECT_EQ(error_of("qmferrow://authorize?"),
        "Unsupported command 'qmferrow://authorize?' in protocol handler");
    // The values must follow a "?"; after a slash they are not read as a query.
    EXPECT_EQ(error_of("qmferrow://authorize/code=1"),
        "Unsupported command 'qmferrow://authorize/code=1' in protocol handler");
}

TEST(ProtocolUrl, ForeignAndOutdatedAddresses)
{
    {
        // The inner block ends this capture before the next one starts, so the warning expected
        // here cannot upset the later check that nothing was logged.
        LogCapture logs;
        // This one address is skipped with a warning and no exception, unlike unknown commands.
        EXPECT_FALSE(parse_protocol_url("qmferrow://trigger-watch"));
        EXPECT_EQ(logs.count(spdlog::level::warn,
                      "Outdated FinderSync extension is running. Skipping "
                      "'qmferrow://trigger-watch'."),
            1);
    }
    LogCapture logs;
    // "qmferrow:/edit" has one slash where the program's prefix has two, so it counts as foreign,
    // and so does the empty text.
    for (const char* other :
        { "https://server.com/quarmo", "file:///tmp/x", "", "qmferrow:/edit", "mailto:me@x" })
        EXPECT_FALSE(parse_protocol_url(QString::fromUtf8(other))) << other;
    // Foreign addresses are passed over without a log line.
    EXPECT_TRUE(logs.records().empty());

    EXPECT_EQ(error_of("qmferrow://unknown/command"),
        "Unsupported command 'qmferrow://unknown/command' in protocol handler");
    // Only the exact address without a trailing slash gets the lenient treatment; this one is an
    // ordinary unsupported command.
    EXPECT_EQ(error_of("qmferrow://trigger-watch/"),
        "Unsupported command 'qmferrow://trigger-watch/' in protocol handler");
}

TEST(ProtocolUrl, SecretsAreMasked)
{
    EXPECT_EQ(mask_url_secrets("qmferrow://token/" + UID + "/user/bob"),
        "qmferrow://token/*********/user/bob");
    // Only the values are hidden. The names stay, so a log still shows which parameters were
    // present, and the fixed run of asterisks does not reveal a value's length.
    EXPECT_EQ(mask_url_secrets("qmferrow://authorize/?code=abc&state=def"),
        "qmferrow://authorize/?code=*********&state=*********");
    // Masking is not tied to the program's own scheme: signed storage addresses are covered too.
    EXPECT_EQ(mask_url_secrets("https://s3/b?X-Amz-Credential=k&X-Amz-Signature=s"),
        "https://s3/b?X-Amz-Credential=*********&X-Amz-Signature=*********");
    EXPECT_EQ(mask_url_secrets("qmferrow://access-online/home/a.txt"),
        "qmferrow://access-online/home/a.txt");
    // An unreadable address of the program never shows its code in the error.
    EXPECT_EQ(error_of("qmferrow://authorise?code=secret"),
        "Unsupported command 'qmferrow://authorise?code=*********' in protocol handler");
}

TEST(SimplifyUrl, DefaultPortsAndTrailingSlashes)
{
    // A port goes only when it is the default of its own scheme: 443 for https, 80 for http. The
    // crossed pairs keep theirs, since dropping 443 from an http address would point it at port
    // 80. An empty query is dropped and a filled one kept, and text without a scheme loses only
    // its trailing slash.
    const std::pair<const char*, const char*> cases[] = {
        { "https://server.com:443/quarmo/", "https://server.com/quarmo" },
        { "http://server.com:80/quarmo//", "http://server.com/quarmo" },
        { "http://server.com:443/quarmo", "http://server.com:443/quarmo" },
        { "https://server.com:80/quarmo", "https://server.com:80/quarmo" },
        { "https://server.com:8443/quarmo/", "https://server.com:8443/quarmo" },
        { "HTTPS://server.com:443/", "https://server.com" },
        { "https://server.com/quarmo?x=1#top", "https://server.com/quarmo?x=1#top" },
        { "https://server.com/quarmo/?", "https://server.com/quarmo" },
        { "server.com/quarmo/", "server.com/quarmo" },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(simplify_url(QString::fromUtf8(url)), expected) << url;
}
