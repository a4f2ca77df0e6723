// The server probe against the fake server over real HTTP and HTTPS: the
// answers that mean a server, those that do not, and the certificate errors.
#include <QFile>
#include <gmock/gmock.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fakeserver/fake_server.h"
#include "qferrow/certificates.h"
#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "quarmo/exceptions.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::TempHome;

namespace {

// Probes a local fake server with test_url and checks its three kinds of outcome: an empty text
// for an accepted server, "CONNECTION_ERROR" for an unsuitable answer, and an exception for a bad
// address, no connection or a certificate problem. The page and certificate settings are not
// arguments but come from the options scope of the fixture. What a test assigns therefore stays in
// force for its later probes, and the order of the assignments matters.
Options::Environment environment(const TempHome& home)
{
    Options::Environment env;
    env.home = home.path();
    env.executable_dir = home.file("bin");
    return env;
}

class Probe : public ::testing::Test
{
protected:
    Probe()
        : scoped(environment(home))
    { }
    TempHome home;
    Options::Scoped scoped;
};

// The caller owns the returned server; the tests put it in a unique_ptr at once.
qmfake::FakeServer* https_server(bool require_client_certificate)
{
    qmfake::Options options;
    options.https = true;
    options.require_client_certificate = require_client_certificate;
    return new qmfake::FakeServer(options);
}

// The client key again, encrypted with a pass phrase.
QString encrypted_copy_of_key(const QString& key_path, const TempHome& home)
{
    QFile in(key_path);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = in.readAll();
    // The BIO reads from pem without copying it, so pem has to outlive it.
    BIO* source = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(source, nullptr, nullptr, nullptr);
    BIO_free(source);
    BIO* out = BIO_new(BIO_s_mem());
    static const char pass[] = "pass phrase";
    // The length leaves out the terminating zero, which would otherwise become part of the pass
    // phrase.
    PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(),
        reinterpret_cast<const unsigned char*>(pass), sizeof pass - 1, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // data points into the memory of out, so it is copied here before out is freed.
    const QString path = home.write("encrypted-key.pem", QByteArray(data, int(size)));
    BIO_free(out);
    EVP_PKEY_free(key);
    return path;
}

} // namespace

TEST_F(Probe, TheLoginPageAnswerDecides)
{
    qmfake::FakeServer server;
    EXPECT_EQ(test_url(server.url()), "");
    const auto requests = server.requests();
    // One probe is one request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/ferrow_login.jsp");
    EXPECT_EQ(requests[0].header("User-Agent"), user_agent());

    struct Case
    {
        int status;
        const char* result;
    };
    // A refusal with 401 or 403 still shows that a server is there, whereas 204 is rejected
    // although it is a success status.
    for (const Case c : { Case { 401, "" }, Case { 403, "" }, Case { 404, "CONNECTION_ERROR" },
             Case { 500, "CONNECTION_ERROR" }, Case { 204, "CONNECTION_ERROR" } }) {
        SCOPED_TRACE(c.status);
        qmfake::Fault fault;
        fault.route = "ferrow_login.jsp";
        fault.status = c.status;
        server.add_fault(fault);
        EXPECT_EQ(test_url(server.url()), c.result);
    }

    // The setting chooses the page that is asked for, so an unknown one fails without a fault for
    // it.
    scoped->assign("startup_page", "no_such_page.jsp");
    EXPECT_EQ(test_url(server.url()), "CONNECTION_ERROR");
}

TEST_F(Probe, AddressesThatAreNoServer)
{
    EXPECT_THROW(test_url("not a url"), ValueError);
    EXPECT_THROW(test_url("ftp://127.0.0.1/"), ValueError);

    qmfake::FakeServer server;
    // Taken while the server runs; after the stop nothing answers at that address, which throws
    // instead of returning a text.
    const QString url = server.url();
    server.stop();
    EXPECT_THROW(test_url(url), quarmo::ConnectionError);
}

TEST_F(Probe, TheServerCertificateMustBeTrusted)
{
    std::unique_ptr<qmfake::FakeServer> server(https_server(false));
    EXPECT_THROW(test_url(server->url()), InvalidSSLCertificate);

    scoped->assign("ssl_no_verify", true);
    EXPECT_EQ(test_url(server->url()), "");
    // Verification must be on again, or the last check would pass whatever the bundle held.
    scoped->assign("ssl_no_verify", false);

    scoped->assign("ca_bundle", server->ca_bundle_path());
    EXPECT_EQ(test_url(server->url()), "");
}

TEST_F(Probe, AServerThatAsksForAClientCertificate)
{
    std::unique_ptr<qmfake::FakeServer> server(https_server(true));
    // Comes first, since otherwise the server's own certificate would be refused before the
    // client's matters.
    scoped->assign("ca_bundle", server->ca_bundle_path());
    EXPECT_THROW(test_url(server->url()), MissingClientSSLCertificate);

    scoped->assign("cert_file", server->client_cert_path());
    scoped->assign("cert_key_file", server->client_key_path());
    EXPECT_EQ(test_url(server->url()), "");

    // Only the key changes; the certificate assigned above stays, so the exception is due to the
    // encryption.
    scoped->assign("cert_key_file", encrypted_copy_of_key(server->client_key_path(), home));
    EXPECT_THROW(test_url(server->url()), EncryptedSSLCertificateKey);
}
