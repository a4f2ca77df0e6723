// Test-time certificate authority for the fake server (see tls.h).
#include "tls.h"

#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qmfake {

namespace {

// Builds a throwaway certificate authority plus one server and one client certificate, and leaves
// them as PEM files in a temporary folder. make() drives it: new_key() gives each certificate its
// own P-256 key, new_cert() fills in the fields, add_extension() appends extensions and sign()
// comes last, because the signature covers everything set before it. The CA must be made first,
// since the other two take their issuer name and key identifier from it. Keys and certificates sit
// in unique_ptrs, so an exception from check() part-way frees those already made.
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree
{
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("TLS material: ") + what + " failed");
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid:always" are computed from the two certificates given here:
    // the subject's public key and the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the extension still belongs to this function and is freed
    // below; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issued by `issuer`, or self-issued when it is null; signed afterwards.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer)
{
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
    // DER integers are signed. A first byte of 0xff becomes 0x7f, which keeps the number positive
    // without an extra leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qmfake"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-issued certificate is its own signer, so its subject name must be complete before it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // The authority identifier copies the issuer's subject key identifier, which the CA received
    // from this same function.
    if (issuer) {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    return cert;
}

void sign(X509* cert, EVP_PKEY* key)
{
    check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
}

void write_key(const QString& path, EVP_PKEY* key)
{
    BIO* bio = BIO_new_file(path.toLocal8Bit().constData(), "w");
    check(bio != nullptr, "key file");
    const int ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Closed before the result is checked, so a failed write does not leak the file when check()
    // throws.
    BIO_free(bio);
    check(ok == 1, "key write");
}

void write_cert(const QString& path, X509* cert)
{
    BIO* bio = BIO_new_file(path.toLocal8Bit().constData(), "w");
    check(bio != nullptr, "certificate file");
    const int ok = PEM_write_bio_X509(bio, cert);
    BIO_free(bio);
    check(ok == 1, "certificate write");
}

} // namespace

std::unique_ptr<TlsMaterial> TlsMaterial::make()
{
    auto out = std::make_unique<TlsMaterial>();
    check(out->dir.isValid(), "temporary folder");
    const QString base = out->dir.path() + QLatin1Char('/');
    out->ca_cert = base + "ca.pem";
    out->server_cert = base + "server.pem";
    out->server_key = base + "server-key.pem";
    out->client_cert = base + "client.pem";
    out->client_key = base + "client-key.pem";

    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "qmfake test CA", nullptr);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(ca.get(), ca_key.get());

    Key server_key = new_key();
    Cert server = new_cert(server_key.get(), "127.0.0.1", ca.get());
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // TLS clients match the host against these entries, so both the address and "localhost"
    // verify. An address needs an IP entry, not a DNS one.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    sign(server.get(), ca_key.get());

    Key client_key = new_key();
    Cert client = new_cert(client_key.get(), "qmfake client", ca.get());
    add_extension(client.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(client.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(client.get(), ca.get(), NID_ext_key_usage, "clientAuth");
    sign(client.get(), ca_key.get());

    write_cert(out->ca_cert, ca.get());
    write_cert(out->server_cert, server.get());
    write_key(out->server_key, server_key.get());
    write_cert(out->client_cert, client.get());
    write_key(out->client_key, client_key.get());
    return out;
}

} // namespace qmfake
