// HTTPS with the certificates the fake server makes at start (server and
// client certificates), and the qmfake-server executable on its own.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::testing::json_of;

namespace {

// Returns a client that sends the Administrator login and checks the server's certificate, but
// knows no extra CA yet. A caller that wants the handshake to succeed must set the CA bundle
// before its first request.
std::unique_ptr<httplib::SSLClient> client_for(const FakeServer& server)
{
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", server.port());
    client->set_basic_auth("Administrator", "Administrator");
    client->enable_server_certificate_verification(true);
    return client;
}

} // namespace

TEST(FakeServerTls, HttpsIsTrustedThroughTheCaBundleOnly)
{
    qmfake::Options options;
    options.https = true;
    // The constructor has the server listening and its certificate files written by the time it
    // returns, so the URL, the port and the paths can be used at once.
    FakeServer server(options);
    EXPECT_TRUE(server.url().startsWith("https://127.0.0.1:"));
    EXPECT_TRUE(QFile::exists(server.ca_bundle_path()));
    EXPECT_TRUE(QFile::exists(server.server_cert_path()));

    auto trusting = client_for(server);
    trusting->set_ca_cert_path(server.ca_bundle_path().toStdString().c_str());
    auto me = trusting->Get("/site/api/v1/me");
    // A result without an answer holds no response, so this has to stop the test before the status
    // is read through it; the error text tells why the handshake or the request failed.
    ASSERT_TRUE(me) << httplib::to_string(me.error());
    EXPECT_EQ(me->status, 200);

    // The system's store does not know the test CA.
    auto refused = client_for(server)->Get("/site/api/v1/me");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
}

TEST(FakeServerTls, ClientCertificateModeRefusesClientsWithoutOne)
{
    qmfake::Options options;
    // Asking for client certificates is enough to get HTTPS: the https option stays unset here,
    // and the TLS client below still gets its answer.
    options.require_client_certificate = true;
    FakeServer server(options);
    ASSERT_TRUE(QFile::exists(server.client_cert_path()));

    // This client trusts the right CA, so its failure comes from the certificate it does not
    // present and not from the check of the server's own.
    auto anonymous = client_for(server);
    anonymous->set_ca_cert_path(server.ca_bundle_path().toStdString().c_str());
    EXPECT_FALSE(anonymous->Get("/site/api/v1/me"));

    // The same login and CA as above; the certificate and its key are the one difference, which
    // ties the 200 to them.
    httplib::SSLClient holder("127.0.0.1", server.port(), server.client_cert_path().toStdString(),
        server.client_key_path().toStdString());
    holder.set_basic_auth("Administrator", "Administrator");
    holder.enable_server_certificate_verification(true);
    holder.set_ca_cert_path(server.ca_bundle_path().toStdString().c_str());
    auto me = holder.Get("/site/api/v1/me");
    ASSERT_TRUE(me) << httplib::to_string(me.error());
    EXPECT_EQ(me->status, 200);
}

TEST(FakeServerBinary, PrintsItsUrlServesTheSeedAndStopsOnSigterm)
{
    // Declared before the process, so the folder with the seed is removed only after the QProcess
    // object is gone.
    QTemporaryDir dir;
    const QString seed = dir.filePath("seed.json");
    QFile file(seed);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"folders": ["/default-domain/workspaces/ws/empty"],
                   "files": [{"path": "/default-domain/workspaces/ws/a.txt", "content": "seeded"}],
                   "roots": [{"path": "/default-domain/workspaces/ws", "user": "alice"}]})");
    // Closing flushes the buffered text to disk; the child process could otherwise read an empty
    // or cut seed.
    file.close();

    QProcess process;
    // Port 0 leaves the choice of a free port to the system, so parallel runs do not collide. The
    // real port is known only from the line the server prints.
    process.start(QMFAKE_SERVER_BIN, { "--port", "0", "--user", "alice:pw", "--seed", seed });
    ASSERT_TRUE(process.waitForStarted());
    // One read may bring just part of a line, so the loop goes on until a whole one is there. The
    // ten seconds apply to each wait, and a failed wait shows what the server wrote to its error
    // output.
    while (!process.canReadLine())
        ASSERT_TRUE(process.waitForReadyRead(10000))
            << process.readAllStandardError().toStdString();
    // readLine keeps the line's newline; without the trim the check for the closing slash would
    // fail.
    const QString url = QString::fromUtf8(process.readLine()).trimmed();
    ASSERT_TRUE(url.startsWith("http://127.0.0.1:") && url.endsWith("/")) << url.toStdString();

    httplib::Client client(qmfake::testing::base_of(url));
    client.set_basic_auth("alice", "pw");
    auto roots = client.Post(
        "/site/automation/QuarmoFerrow.GetTopLevelChildren", "{}", "application/json");
    ASSERT_TRUE(roots);
    // The seed registers one root for alice, so the list of her top-level children has exactly one
    // entry.
    EXPECT_EQ(json_of(roots->body).toArray().size(), 1);
    client.set_basic_auth("Administrator", "Administrator"); // only the given users exist
    EXPECT_EQ(client.Get("/site/api/v1/me")->status, 401);
    // The client still carries the login that was just refused with 401, yet the tree is served:
    // this inspection route does not ask for a valid user.
    const QJsonArray tree = json_of(client.Get("/__fake/tree")->body).toArray();
    bool seeded = false;
    for (const QJsonValue& doc : tree)
        seeded = seeded
            || doc.toObject().value("path").toString() == "/default-domain/workspaces/ws/a.txt";
    EXPECT_TRUE(seeded);

    // On Unix terminate sends SIGTERM. A process killed by the signal itself would be reported as
    // CrashExit, so NormalExit with code 0 shows that the server caught it and ended in order.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

TEST(FakeServerBinary, HelpPrintsTheUsageAndMistakesEndWithTwo)
{
    // Runs the executable to its end and returns exit code, standard output and error output. The
    // check inside is an EXPECT because the ASSERT macros return without a value, which a lambda
    // with a result does not allow.
    const auto run = [](const QStringList& arguments) {
        QProcess process;
        process.start(QMFAKE_SERVER_BIN, arguments);
        EXPECT_TRUE(process.waitForFinished(10000)) << arguments.join(' ').toStdString();
        return std::make_tuple(process.exitCode(),
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError()));
    };
    for (const char* flag : { "--help", "-h" }) {
        const auto [code, out, err] = run({ flag });
        EXPECT_EQ(code, 0) << flag << err.toStdString();
        EXPECT_TRUE(out.startsWith("usage: qmfake-server --port N")) << out.toStdString();
        for (const char* option :
            { "--port N", "--host ADDRESS", "--user NAME:PASSWORD", "--seed FILE", "--https" })
            EXPECT_TRUE(out.contains(option)) << flag << ": " << option;
        // Help that was asked for goes to standard output alone; the mistakes below are the
        // reverse, with the usage on the error output and nothing on the standard one.
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    }
    // The text in `why` must appear in the error output. A seed without a port, for example, is
    // reported as the missing port and not as a problem with x.json.
    const struct
    {
        QStringList arguments;
        const char* why;
    } mistakes[] = {
        { { "--port" }, "--port needs a value" },
        { { "--bogus" }, "unknown argument --bogus" },
        { { "--seed", "x.json" }, "--port is required" },
        { { "--port", "many" }, "invalid port" },
    };
    for (const auto& mistake : mistakes) {
        const auto [code, out, err] = run(mistake.arguments);
        EXPECT_EQ(code, 2) << mistake.why;
        EXPECT_TRUE(err.contains(mistake.why)) << err.toStdString();
        EXPECT_TRUE(err.contains("usage: qmfake-server")) << err.toStdString();
        EXPECT_TRUE(out.isEmpty()) << out.toStdString();
    }
}
