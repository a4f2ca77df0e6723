// HTTPS: the certificate check off, on against the system's store, or on
// against exactly a given CA bundle; client certificates.
#include <openssl/pem.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

qmfake::Options https(bool client_certificate = false)
{
    qmfake::Options options;
    options.https = true;
    options.require_client_certificate = client_certificate;
    return options;
}

QString current_user(Session& s, const Verify& verify, const std::optional<ClientCert>& cert = {})
{
    s.quarmo.client().set_cert(cert);
    return s.quarmo.users().current_user(verify).uid();
}

TEST(Tls, SelfSignedServerIsRefusedUnlessTrustedOrUnchecked)
{
    Session s(https());
    ASSERT_TRUE(s.server.url().startsWith("https://"));
    try {
        current_user(s, true);
        FAIL() << "an unknown certificate authority was trusted";
    } catch (const SSLError& e) {
        EXPECT_TRUE(QString(e.what()).contains("CERTIFICATE_VERIFY_FAILED")) << e.what();
    }
    EXPECT_EQ(current_user(s, false), ADMIN);
    EXPECT_EQ(current_user(s, s.server.ca_bundle_path()), ADMIN);
}

TEST(Tls, BundleIsTheOnlyTrust)
{
    Session s(https());
    // A bundle that holds another authority: the server's is not trusted
    // through the system's folder either.
    QTemporaryDir dir;
    const QString other = dir.filePath("other.pem");
    {
        qmfake::Options options;
        options.https = true;
        qmfake::FakeServer elsewhere(options); // its own, different authority
        QFile::copy(elsewhere.ca_bundle_path(), other);
    }
    EXPECT_THROW(current_user(s, other), SSLError);
    EXPECT_THROW(current_user(s, dir.filePath("missing.pem")), SSLError);
}

TEST(Tls, ClientCertificateRequired)
{
    Session s(https(true));
    const Verify trusted = s.server.ca_bundle_path();
    try {
        current_user(s, trusted);
        FAIL() << "the server let a client without certificate in";
    } catch (const SSLError& e) {
        EXPECT_TRUE(QString(e.what()).contains("CERTIFICATE_REQUIRED")) << e.what();
    } catch (const ConnectionError&) {
        // With TLS 1.3 the server refuses once the client has ended its
        // handshake: when the connection is gone before the client reads, the
        // alert is lost and only the broken connection is seen.
    }
    const ClientCert cert { s.server.client_cert_path(), s.server.client_key_path() };
    EXPECT_EQ(current_user(s, trusted, cert), ADMIN);
}

TEST(Tls, EncryptedClientKeyAsksForAPasswordWithoutPrompting)
{
    Session s(https(true));
    QTemporaryDir dir;
    const QString encrypted = dir.filePath("client-encrypted.key");
    {
        BIO* in = BIO_new_file(QFile::encodeName(s.server.client_key_path()).constData(), "r");
        ASSERT_NE(in, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        ASSERT_NE(key, nullptr);
        BIO* out = BIO_new_file(QFile::encodeName(encrypted).constData(), "w");
        char password[] = "secret";
        PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(),
            reinterpret_cast<unsigned char*>(password), 6, nullptr, nullptr);
        BIO_free(out);
        EVP_PKEY_free(key);
    }
    s.server.clear_requests();
    try {
        current_user(
            s, s.server.ca_bundle_path(), ClientCert { s.server.client_cert_path(), encrypted });
        FAIL() << "no error";
    } catch (const SSLError& e) {
        EXPECT_TRUE(QString(e.what()).contains("password is required")) << e.what();
    }
    EXPECT_TRUE(s.server.requests().empty());
}

} // namespace
} // namespace quarmo::testing
