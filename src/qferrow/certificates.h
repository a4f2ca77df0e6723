// How HTTPS connections check the server: the verification value handed to
// every request (off, the operating system's store, or a combined CA bundle
// built from the user's certificate files), the client certificate, the
// description of a server's certificate for the user, and the probe of a
// server address before an account is bound.
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "quarmo/http.h"

namespace qferrow {

// The combined bundle, the public list included, never grows beyond this.
constexpr qint64 MAX_CA_BUNDLE_SIZE = 5242880;

// The verification value: false when `ssl_no_verify`; true without a bundle;
// for a file or a folder, the combined bundle built from it (true when none
// results or the path is neither). While on, it carries the servers pinned
// by the option `ssl_pinned_keys`.
quarmo::Verify requests_verify(const std::optional<QString>& ca_bundle, bool ssl_no_verify);

// ----- certificates the user trusts for one server
// The option `ssl_pinned_keys` holds one "host:port=sha256//<base64>" item per
// server (config.ini keeps it, the server may not set it): that server is
// trusted by that public key only, verification stays on for every other.
bool is_pinned_key_item(const QString& item);
quarmo::PinnedKeys pinned_keys();
// libcurl's pinned form of the certificate's public key (PEM).
// RuntimeError when no certificate can be read.
QString public_key_pin(const QByteArray& pem);
// The option's items with that server's pin set (replacing an older one).
QStringList with_pinned_key(const QStringList& items, const QString& host_port, const QString& pin);

// The verification value of server connections, from the options
// `ssl_no_verify` and `ca_bundle`, then the config.ini's `ssl_no_verify`
// entry, which can only turn verification off. Asked afresh for each client.
quarmo::Verify get_verify();

// (cert_file, cert_key_file), or no value when either is unset or
// `ssl_no_verify` is on.
std::optional<quarmo::ClientCert> client_certificate();

// The platform's public CA list (PEM) that starts every combined bundle.
QString public_ca_list_path();

// Builds (or reuses) "qferrow_<sha256 of the content>.pem" in the home folder
// from the public list and the valid certificate files among `files`, taken
// in path order; removes the other bundles. No value when no file is valid.
std::optional<QString> concat_all_certificates(const QStringList& files);
// A file named like a combined bundle is returned as it is.
std::optional<QString> get_final_certificate(const QString& file);
// Every file directly inside the folder.
std::optional<QString> get_final_certificate_from_folder(const QString& folder);
bool is_valid_ssl_certificate(const QString& file);

// The server's own certificate in PEM, fetched with a TLS 1.2 or later
// handshake (host name sent for SNI). The chain is not checked: this serves
// to show the user a certificate that failed verification. Raises OSError or
// RuntimeError.
QByteArray retrieve_ssl_certificate(const QString& hostname, int port = 443);

// What get_certificate_details() describes: a file, a PEM text, or else the
// certificate of a server, given as a host name, "host:port" or a server URL
// (its port is used; 443 without one).
struct CertificateSource
{
    QString hostname;
    std::optional<QByteArray> cert_data;
    std::optional<QString> cert_file;
};

// "subject" and "issuer" (lists of relative distinguished names, each a list
// of [long attribute name, value] pairs), "caIssuers", "serialNumber",
// "notBefore", "notAfter", and what else the certificate holds ("version",
// "subjectAltName", "OCSP", "crlDistributionPoints"). On any failure (logged)
// the six defaults: empty lists and "N/A". Never raises.
QVariantMap get_certificate_details(const CertificateSource& source);

// The proxy settings for one URL (a proxy's settings(url)).
using ProxyResolver = std::function<quarmo::Proxies(const QString& url)>;

// Probes a server URL through its login page (the option `startup_page`):
// "" when it answers 200, 401 or 403, "CONNECTION_ERROR" for any other answer
// or an unrecognised TLS failure. Raises InvalidSSLCertificate,
// MissingClientSSLCertificate or EncryptedSSLCertificateKey for certificate
// problems, ValueError for a text that is no http(s) URL, and the client
// library's ConnectionError for connection failures and time-outs.
QString test_url(const QString& url, const ProxyResolver& proxy = {}, double timeout = 5.0);

} // namespace qferrow
