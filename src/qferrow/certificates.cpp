/*
 * Settles how connections are verified and describes certificates: it merges extra CA files with
 * the public CA list into one bundle named after its content, collects pinned keys, and probes a
 * server URL. Descriptions of files, PEM texts and servers' certificates come from describe(); a
 * decoding that fails yields default_details(), whose empty subject is what
 * is_valid_ssl_certificate() looks for. That check filters the files that
 * concat_all_certificates() merges, and requests_verify(), get_verify() and test_url() rest on the
 * resulting bundle. Three process-wide caches spare repeated decoding and fetching.
 */
#include "qferrow/certificates.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>
#include <QVariantList>
#include <QtEndian>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qferrow/config_file.h"
#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/lru_cache.h"
#include "qferrow/options.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.certificates");

// Marks the files that concat_all_certificates() manages in the home folder: it deletes those with
// this prefix when it writes a new bundle, so nothing else there may be named this way.
constexpr char BUNDLE_PREFIX[] = "qferrow_";
// Applies to each address tried, then to each single read or write of the handshake, not to the
// whole exchange: a host with three silent addresses can take 30 seconds to fail.
constexpr int FETCH_TIMEOUT_S = 10;

// The text goes in as an argument, not as the format, so braces in a path or an error message are
// printed as they are.
void info(const QString& text)
{
    log->info("{}", text.toStdString());
}

// Empties the calling thread's OpenSSL error queue, oldest error first, so a second call returns
// an empty text. Callers clear the queue before their work to keep earlier failures out of the
// message.
QString openssl_errors()
{
    QStringList texts;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        texts << QString::fromUtf8(buffer);
    }
    return texts.join(QStringLiteral("; "));
}

// ----------------------------------------------------------------- decoding

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

// The keys that callers can count on even when decoding fails. describe() starts from them and
// overwrites what it finds. The subject must stay empty here, since that is how
// is_valid_ssl_certificate() recognises a failure.
QVariantMap default_details()
{
    return { { QStringLiteral("subject"), QVariantList() },
        { QStringLiteral("issuer"), QVariantList() },
        { QStringLiteral("caIssuers"), QVariantList() },
        { QStringLiteral("serialNumber"), QStringLiteral("N/A") },
        { QStringLiteral("notBefore"), QStringLiteral("N/A") },
        { QStringLiteral("notAfter"), QStringLiteral("N/A") } };
}

QString bio_text(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QString::fromUtf8(data, static_cast<int>(size));
}

// OpenSSL converts the string's own encoding to UTF-8 in a buffer it allocates, which must be
// released with OPENSSL_free(). A negative size means a failed conversion with nothing to release;
// the text is then empty.
QString asn1_string_text(const ASN1_STRING* value)
{
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    if (size < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), size);
    OPENSSL_free(utf8);
    return text;
}

// Relative distinguished names in order, each a list of [long name, value].
QVariantList name_list(const X509_NAME* name)
{
    QVariantList rdns;
    QVariantList current;
    // Entries that share a set number form one relative distinguished name: sets 0, 0, 1 give two
    // lists, the first with two pairs and the second with one.
    int current_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set != current_set && !current.isEmpty()) {
            rdns << QVariant(current);
            current.clear();
        }
        current_set = set;
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        char buffer[128];
        const int nid = OBJ_obj2nid(object);
        const QString attribute = nid != NID_undef
            ? QString::fromLatin1(OBJ_nid2ln(nid))
            : (OBJ_obj2txt(buffer, sizeof buffer, object, 1), QString::fromLatin1(buffer));
        current << QVariant(
            QVariantList { attribute, asn1_string_text(X509_NAME_ENTRY_get_data(entry)) });
    }
    if (!current.isEmpty())
        rdns << QVariant(current);
    return rdns;
}

QString time_text(const ASN1_TIME* time)
{
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free_all);
    ASN1_TIME_print(bio.get(), time);
    return bio_text(bio.get());
}

QString general_name_uri(const GENERAL_NAME* name)
{
    if (name->type != GEN_URI)
        return {};
    return asn1_string_text(name->d.uniformResourceIdentifier);
}

// Splits the extension into issuer addresses and OCSP responders and drops other access methods.
// caIssuers replaces the default even when empty, while the OCSP key exists only if a responder
// was named. The decoded extension is a copy owned here and has to be freed.
void add_access_info(const X509* cert, QVariantMap& details)
{
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(
        X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (!info)
        return;
    QVariantList issuers;
    QVariantList ocsp;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
        const ACCESS_DESCRIPTION* access = sk_ACCESS_DESCRIPTION_value(info, i);
        const QString uri = general_name_uri(access->location);
        if (uri.isEmpty())
            continue;
        const int method = OBJ_obj2nid(access->method);
        if (method == NID_ad_ca_issuers)
            issuers << uri;
        else if (method == NID_ad_OCSP)
            ocsp << uri;
    }
    AUTHORITY_INFO_ACCESS_free(info);
    details.insert(QStringLiteral("caIssuers"), issuers);
    if (!ocsp.isEmpty())
        details.insert(QStringLiteral("OCSP"), ocsp);
}

void add_crl_points(const X509* cert, QVariantMap& details)
{
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    if (!points)
        return;
    QVariantList uris;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        // Only type 0 fills the fullname member of the union; type 1 is a name relative to the
        // issuer and would be read as the wrong structure.
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const QString uri = general_name_uri(sk_GENERAL_NAME_value(names, j));
            if (!uri.isEmpty())
                uris << uri;
        }
    }
    CRL_DIST_POINTS_free(points);
    if (!uris.isEmpty())
        details.insert(QStringLiteral("crlDistributionPoints"), uris);
}

void add_alt_names(const X509* cert, QVariantMap& details)
{
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names)
        return;
    QVariantList pairs;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            pairs << QVariant(
                QVariantList { QStringLiteral("DNS"), asn1_string_text(name->d.dNSName) });
        } else if (name->type == GEN_URI) {
            pairs << QVariant(QVariantList { QStringLiteral("URI"), general_name_uri(name) });
        } else if (name->type == GEN_EMAIL) {
            pairs << QVariant(
                QVariantList { QStringLiteral("email"), asn1_string_text(name->d.rfc822Name) });
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            QHostAddress address;
            // The octets are in network order: 127, 0, 0, 1 make the number 0x7F000001. A length
            // other than 4 or 16 leaves the address null and its text empty, but the pair is still
            // listed.
            if (ip->length == 4) {
                address.setAddress(qFromBigEndian<quint32>(ip->data));
            } else if (ip->length == 16) {
                address.setAddress(ip->data);
            }
            pairs << QVariant(QVariantList { QStringLiteral("IP Address"), address.toString() });
        }
    }
    GENERAL_NAMES_free(names);
    if (!pairs.isEmpty())
        details.insert(QStringLiteral("subjectAltName"), pairs);
}

QVariantMap describe(const X509* cert)
{
    QVariantMap details = default_details();
    details.insert(QStringLiteral("subject"), name_list(X509_get_subject_name(cert)));
    details.insert(QStringLiteral("issuer"), name_list(X509_get_issuer_name(cert)));
    // The field counts from zero: a version 3 certificate stores 2.
    details.insert(QStringLiteral("version"), static_cast<int>(X509_get_version(cert)) + 1);
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            details.insert(QStringLiteral("serialNumber"), QString::fromLatin1(hex).toUpper());
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    details.insert(QStringLiteral("notBefore"), time_text(X509_get0_notBefore(cert)));
    details.insert(QStringLiteral("notAfter"), time_text(X509_get0_notAfter(cert)));
    add_access_info(cert, details);
    add_crl_points(cert, details);
    add_alt_names(cert, details);
    return details;
}

// The first certificate of a PEM text. RuntimeError when there is none.
QVariantMap decode_pem(const QByteArray& pem)
{
    // Errors left by earlier calls on this thread would otherwise appear in the message below.
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free_all);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert)
        throw RuntimeError(
            QStringLiteral("No certificate could be read: %1").arg(openssl_errors()));
    return describe(cert.get());
}

QVariantMap decode_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OSError(ENOENT, file.errorString(), path);
    return decode_pem(file.readAll());
}

// A file is known by its path, size and modification time: a certificate
// file replaced under the same path is decoded again.
QString file_key(const QString& path)
{
    const QFileInfo info(path);
    return QStringLiteral("%1\n%2\n%3")
        .arg(info.absoluteFilePath())
        .arg(info.size())
        .arg(info.lastModified().toMSecsSinceEpoch());
}

// The last results, for the life of the process.
LruCache<QString, QVariantMap>& file_details_cache()
{
    static LruCache<QString, QVariantMap> cache(4);
    return cache;
}

LruCache<QByteArray, QVariantMap>& text_details_cache()
{
    static LruCache<QByteArray, QVariantMap> cache(4);
    return cache;
}

// Keyed by host and port. Entries carry no expiry, so a server that renews its certificate keeps
// its earlier one here until newer entries push it out or the process ends.
LruCache<QPair<QString, int>, QByteArray>& fetched_cache()
{
    static LruCache<QPair<QString, int>, QByteArray> cache(4);
    return cache;
}

// ----------------------------------------------------------------- fetching

struct FdCloser
{
    // A negative value means nothing to close, which is how connect_with_timeout() hands its
    // descriptor over to the caller.
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Tries the host's addresses in turn and returns the first that connects, as a blocking socket
// that the caller must close. OSError when the name cannot be resolved or no address connects,
// then with the error of the last attempt.
int connect_with_timeout(const QString& hostname, int port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray host
        = QUrl::toAce(hostname).isEmpty() ? hostname.toUtf8() : QUrl::toAce(hostname);
    const int status
        = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found);
    if (status != 0)
        throw OSError(EHOSTUNREACH, QString::fromUtf8(gai_strerror(status)), hostname);
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
    int last_error = ECONNREFUSED;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        FdCloser closer { fd };
        // Made non-blocking so that poll() can limit the wait, which a blocking connect() would
        // leave to the system.
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd waiting { fd, POLLOUT, 0 };
            result = ::poll(&waiting, 1, FETCH_TIMEOUT_S * 1000);
            // poll() also reports a failed attempt as ready; SO_ERROR tells whether the connection
            // stands. Its error is copied to errno, so that every failure reaches the check below
            // in the same form, -1 with errno set.
            if (result == 1) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                result = error ? (errno = error, -1) : 0;
            } else {
                errno = result == 0 ? ETIMEDOUT : errno;
                result = -1;
            }
        }
        if (result != 0) {
            // Saved before continue, since closer then closes the descriptor and close() may
            // change errno.
            last_error = errno;
            continue;
        }
        ::fcntl(fd, F_SETFL, flags);
        // The handshake uses the socket in blocking mode again; these limits keep a silent peer
        // from holding it forever.
        timeval limit { FETCH_TIMEOUT_S, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Disarms the closer: from here the descriptor belongs to the caller.
        closer.fd = -1;
        return fd;
    }
    throw OSError(last_error, QStringLiteral("Cannot connect to %1:%2").arg(hostname).arg(port));
}

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A TLS 1.2 or later handshake that checks nothing and sends no certificate.
// `asked` is set when the server asks for a client certificate. RuntimeError
// when the handshake fails.
SslPtr handshake(int fd, const QString& hostname, int port, bool* asked = nullptr)
{
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
        throw RuntimeError(QStringLiteral("TLS set-up failed: %1").arg(openssl_errors()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // The session takes its own reference to the context, so ctx may go at the end of this
    // function while the returned session lives on.
    SslPtr ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        throw RuntimeError(QStringLiteral("TLS set-up failed: %1").arg(openssl_errors()));
    if (asked) {
        // The callback has no captures, so the pointer travels in the session's application data.
        // The flag must live until the handshake is over.
        SSL_set_app_data(ssl.get(), asked);
        SSL_CTX_set_client_cert_cb(ctx.get(), [](SSL* s, X509**, EVP_PKEY**) {
            *static_cast<bool*>(SSL_get_app_data(s)) = true;
            return 0; // none to give
        });
    }
    // Server-name indication takes names only, not address literals.
    if (QHostAddress(hostname).isNull()) {
        const QByteArray ace = QUrl::toAce(hostname);
        SSL_set_tlsext_host_name(ssl.get(), ace.constData());
    }
    if (SSL_connect(ssl.get()) != 1)
        throw RuntimeError(QStringLiteral("TLS handshake with %1:%2 failed: %3")
                               .arg(hostname)
                               .arg(port)
                               .arg(openssl_errors()));
    return ssl;
}

// With TLS 1.3 a server refuses a missing client certificate only after the
// client's last handshake message, so the HTTP client may see a broken
// connection instead of the refusal. The server's certificate request, part
// of its first answer, tells for sure.
bool server_asks_for_client_certificate(const QString& hostname, int port)
{
    try {
        const int fd = connect_with_timeout(hostname, port);
        FdCloser closer { fd };
        // The callback sets it during the handshake, so it still holds the answer when handshake()
        // throws afterwards; hence the swallowed exception below.
        bool asked = false;
        try {
            handshake(fd, hostname, port, &asked);
        } catch (const RuntimeError&) {
            // TLS 1.2 servers refuse within the handshake.
        }
        return asked;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the certificate the server presents for itself, without its chain, as PEM text. The
// handshake checks nothing, so a self-signed or expired certificate comes back too.
QByteArray fetch_certificate(const QString& hostname, int port)
{
    const int fd = connect_with_timeout(hostname, port);
    // Declared before the session, so it is destroyed after it: the socket stays open for
    // SSL_shutdown() and until the session is freed.
    FdCloser closer { fd };
    const SslPtr ssl = handshake(fd, hostname, port);
    X509Ptr cert(SSL_get1_peer_certificate(ssl.get()), X509_free);
    SSL_shutdown(ssl.get());
    if (!cert)
        throw RuntimeError(QStringLiteral("%1:%2 sent no certificate").arg(hostname).arg(port));
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free_all);
    PEM_write_bio_X509(bio.get(), cert.get());
    return bio_text(bio.get()).toLatin1();
}

// "host", "host:port" or a URL: the host and the port (443 by default).
QPair<QString, int> host_and_port(const QString& text)
{
    const QString trimmed = text.trimmed();
    // QUrl would take the part before the colon of a bare host:port as a scheme, so one is put in
    // front: myhost:8443 gives myhost and 8443. The scheme does not choose the port; an http URL
    // without one gives 443 as well.
    const QUrl url(
        trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("https://") + trimmed);
    if (!url.isValid() || url.host().isEmpty())
        return { trimmed, 443 };
    return { url.host(), url.port(443) };
}

// ----------------------------------------------------------------- the bundle

QString home_folder()
{
    return options().get_text(QStringLiteral("qmferrow_home"));
}

// Recognises a bundle by its name alone, so that get_final_certificate() does not merge the public
// CA list into it a second time.
bool is_bundle_name(const QString& path)
{
    const QFileInfo info(path);
    return info.completeBaseName().startsWith(QLatin1String(BUNDLE_PREFIX))
        && info.suffix() == QLatin1String("pem");
}

bool write_whole(const QString& path, const QByteArray& content)
{
    // Written aside under a name of its own and renamed: a reader never sees
    // half a bundle, and concurrent builders do not mix their writes.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size()
        && file.commit();
}

} // namespace

// ----------------------------------------------------------------- verification

QString public_ca_list_path()
{
    // The environment variable that OpenSSL reads for its CA file wins, and its value is not
    // checked for existence.
    const QByteArray from_env = qgetenv(X509_get_default_cert_file_env());
    if (!from_env.isEmpty())
        return QFile::decodeName(from_env);
    const QString builtin = QFile::decodeName(X509_get_default_cert_file());
    if (QFileInfo(builtin).isFile())
        return builtin;
    for (const char* candidate : { "/etc/ssl/certs/ca-certificates.crt",
             "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem" }) {
        if (QFileInfo(QString::fromLatin1(candidate)).isFile())
            return QString::fromLatin1(candidate);
    }
    // Nothing was found: the path is returned all the same, so a reader has to handle a failed
    // open, as concat_all_certificates() does.
    return builtin;
}

namespace {

// Gives true, without a bundle, also when the configured path does not exist or yields no usable
// certificate; a wrong ca_bundle therefore does not turn verification off.
quarmo::Verify bundle_verify(const std::optional<QString>& ca_bundle)
{
    if (!ca_bundle || ca_bundle->isEmpty())
        return true;
    const QFileInfo info(*ca_bundle);
    std::optional<QString> bundle;
    if (info.isFile())
        bundle = get_final_certificate(*ca_bundle);
    else if (info.isDir())
        bundle = get_final_certificate_from_folder(*ca_bundle);
    if (!bundle)
        return true;
    return quarmo::Verify(*bundle);
}

const QRegularExpression& pinned_item_form()
{
    // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters and one equals sign. The
    // host part admits no equals sign, so the first one ends it. Capture 1 is host:port, capture 2
    // the pin.
    static const QRegularExpression form(
        QStringLiteral("^([^\\s=]+:[0-9]{1,5})=(sha256//[A-Za-z0-9+/]{43}=)$"));
    return form;
}

} // namespace

// The pins are added to either outcome of bundle_verify(), so they are passed on without a custom
// CA bundle too. With ssl_no_verify neither the bundle nor the pins are looked up.
quarmo::Verify requests_verify(const std::optional<QString>& ca_bundle, bool ssl_no_verify)
{
    if (ssl_no_verify)
        return false;
    quarmo::Verify verify = bundle_verify(ca_bundle);
    verify.set_pinned_keys(pinned_keys());
    return verify;
}

bool is_pinned_key_item(const QString& item)
{
    return pinned_item_form().match(item).hasMatch();
}

// Items that do not have the pinned form are skipped silently. Hosts are put in lower case, as in
// with_pinned_key(), so that spelling does not split one server into two entries.
quarmo::PinnedKeys pinned_keys()
{
    quarmo::PinnedKeys keys;
    const Options& opts = options();
    if (!opts.has(QStringLiteral("ssl_pinned_keys")))
        return keys;
    for (const QString& item : opts.get_list(QStringLiteral("ssl_pinned_keys"))) {
        const QRegularExpressionMatch match = pinned_item_form().match(item);
        if (match.hasMatch())
            keys.insert(match.captured(1).toLower(), match.captured(2));
    }
    return keys;
}

// The digest covers the public key structure, not the whole certificate, so a renewal that keeps
// the key keeps the pin. The result has the form that pinned_item_form() accepts. RuntimeError
// when no certificate can be read or its key cannot be encoded.
QString public_key_pin(const QByteArray& pem)
{
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free_all);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert)
        throw RuntimeError(
            QStringLiteral("No certificate could be read: %1").arg(openssl_errors()));
    // The DER form of the SubjectPublicKeyInfo, as libcurl digests it.
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, to be freed below.
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (size <= 0)
        throw RuntimeError(QStringLiteral("The certificate's public key cannot be read: %1")
                               .arg(openssl_errors()));
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray(reinterpret_cast<const char*>(der), size), QCryptographicHash::Sha256);
    OPENSSL_free(der);
    return QStringLiteral("sha256//") + QString::fromLatin1(digest.toBase64());
}

// Replaces the pin of one server and keeps the others: adding myhost:443 drops an earlier item for
// MYHOST:443. Malformed items are dropped as well. Sorting gives the same list for the same pins,
// whatever the order they were added in.
QStringList with_pinned_key(const QStringList& items, const QString& host_port, const QString& pin)
{
    const QString key = host_port.toLower();
    QStringList kept;
    for (const QString& item : items) {
        const QRegularExpressionMatch match = pinned_item_form().match(item);
        if (match.hasMatch() && match.captured(1).toLower() != key)
            kept << item;
    }
    kept << key + QLatin1Char('=') + pin;
    kept.sort();
    return kept;
}

// The options come first, then the configuration file, which can only turn verification off. An
// unreadable file, a missing env key or a missing section is logged and leaves the result as the
// options set it.
quarmo::Verify get_verify()
{
    const Options& opts = options();
    if (opts.get_bool(QStringLiteral("ssl_no_verify")))
        return false;
    quarmo::Verify verify
        = requests_verify(opts.get_optional_text(QStringLiteral("ca_bundle")), false);
    try {
        const IniFile ini = IniFile::read(get_config_path(opts));
        const auto env = ini.value(QStringLiteral("DEFAULT"), QStringLiteral("env"));
        if (!env)
            throw KeyError(QStringLiteral("'env'"));
        const auto entries = ini.items(*env);
        if (!entries)
            throw KeyError(QStringLiteral("No section: '%1'").arg(*env));
        for (const auto& [key, text] : *entries) {
            // One true value is enough: a later false does not restore the verification.
            if (normalize_option_name(key) != QLatin1String("ssl_no_verify"))
                continue;
            const Value value = get_value(text);
            // Turns verification off only; "off = False" keeps the CA bundle.
            if (value.is_bool() && value.to_bool())
                verify = false;
        }
    } catch (const std::exception& e) {
        info(QStringLiteral("Exception when trying to read config file: %1")
                 .arg(QString::fromUtf8(e.what())));
    }
    return verify;
}

// Both paths must be set, or no certificate is sent; with ssl_no_verify none is sent either. The
// files are not opened here.
std::optional<quarmo::ClientCert> client_certificate()
{
    const Options& opts = options();
    if (opts.get_bool(QStringLiteral("ssl_no_verify")))
        return std::nullopt;
    const auto cert = opts.get_optional_text(QStringLiteral("cert_file"));
    const auto key = opts.get_optional_text(QStringLiteral("cert_key_file"));
    if (!cert || !key || cert->isEmpty() || key->isEmpty())
        return std::nullopt;
    return quarmo::ClientCert { *cert, *key };
}

// Goes by the subject alone: a file that cannot be read or decoded has the empty one of
// default_details(). Dates and signatures are not examined, and only the first certificate of the
// file counts.
bool is_valid_ssl_certificate(const QString& file)
{
    CertificateSource source;
    source.cert_file = file;
    return !get_certificate_details(source).value(QStringLiteral("subject")).toList().isEmpty();
}

// Returns the path of a bundle made of the public CA list followed by the accepted files, or
// nothing when none is accepted or the bundle cannot be written. An unreadable public list is only
// logged, and the bundle is then built from the given files alone.
std::optional<QString> concat_all_certificates(const QStringList& files)
{
    const QString public_list = public_ca_list_path();
    QByteArray content;
    {
        QFile file(public_list);
        if (file.open(QIODevice::ReadOnly))
            content = file.readAll();
        else
            log->warn("Cannot read the public CA list {}", public_list.toStdString());
    }
    // The bundle's name is a digest of its content, so the files are taken in a fixed order: the
    // same set then finds the existing bundle again.
    QStringList sorted = files;
    sorted.sort();
    QStringList accepted;
    for (int i = 0; i < sorted.size(); ++i) {
        const QString& path = sorted[i];
        if (!QFileInfo(path).isFile())
            continue;
        if (!is_valid_ssl_certificate(path)) {
            info(QStringLiteral("Skipped invalid certificate %1").arg(path));
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            info(QStringLiteral("Skipped invalid certificate %1").arg(path));
            continue;
        }
        // The file is copied whole, so certificates after the first, the one that was checked,
        // enter the bundle too.
        const QByteArray bytes = file.readAll();
        // A file without a final line break must not glue its last line to
        // the next certificate's first.
        const QByteArray separator
            = !content.isEmpty() && !content.endsWith('\n') ? QByteArray("\n") : QByteArray();
        // The public list counts towards the limit. The first file that does not fit ends the
        // loop, even if a smaller one follows: with five files and a stop at the third, i is 2 and
        // the warning reports 3 left.
        if (content.size() + separator.size() + bytes.size() > MAX_CA_BUNDLE_SIZE) {
            log->warn("No all certificate where processed due to the maximum file size (5 MiB). "
                      "{} files were processed, {} were left.",
                accepted.size(), sorted.size() - i);
            break;
        }
        content += separator + bytes;
        accepted << path;
    }
    if (accepted.isEmpty()) {
        log->warn("No valid certificate found.");
        return std::nullopt;
    }
    if (!content.endsWith('\n'))
        content += '\n';

    const QDir home(home_folder());
    const QString name = QLatin1String(BUNDLE_PREFIX)
        + QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())
        + QStringLiteral(".pem");
    const QString path = home.filePath(name);
    // The same name means the same content, so nothing is written, and older bundles stay.
    if (QFileInfo(path).isFile()) {
        info(QStringLiteral("Will use the final certificate from %1").arg(path));
        return path;
    }
    QDir().mkpath(home.path());
    // Listed before the new bundle is written; afterwards the pattern would match it too and the
    // loop would delete it.
    const QStringList old = home.entryList(
        { QLatin1String(BUNDLE_PREFIX) + QStringLiteral("*.pem") }, QDir::Files | QDir::Hidden);
    for (const QString& entry : old) {
        const QString old_path = home.filePath(entry);
        if (QFile::remove(old_path))
            info(QStringLiteral("Removed obsolete certificate %1").arg(old_path));
    }
    info(QStringLiteral("Saved the final certificate to %1, including:").arg(path));
    log->debug("Certificate file path: {}", public_list.toStdString());
    for (const QString& file : accepted)
        log->debug("Certificate file path: {}", file.toStdString());
    if (!write_whole(path, content)) {
        log->warn("Cannot write the final certificate {}", path.toStdString());
        return std::nullopt;
    }
    return path;
}

std::optional<QString> get_final_certificate(const QString& file)
{
    if (is_bundle_name(file))
        return file;
    return concat_all_certificates({ file });
}

// Hands over the folder's entries, hidden ones included. Subfolders are not searched:
// concat_all_certificates() skips them, along with files that hold no certificate.
std::optional<QString> get_final_certificate_from_folder(const QString& folder)
{
    const QDir dir(folder);
    QStringList files;
    for (const QString& entry :
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        files << dir.filePath(entry);
    return concat_all_certificates(files);
}

// ----------------------------------------------------------------- server certificates

QByteArray retrieve_ssl_certificate(const QString& hostname, int port)
{
    // A failed fetch throws before put(), so it is not remembered and the next call tries again.
    const QPair<QString, int> key { hostname, port };
    if (auto known = fetched_cache().get(key))
        return *known;
    const QByteArray pem = fetch_certificate(hostname, port);
    fetched_cache().put(key, pem);
    return pem;
}

// The source's file wins over its data, and the data over the host name. A certificate that cannot
// be fetched or decoded gives a warning and default_details() instead of an exception; that result
// is not cached, so the next call tries again.
QVariantMap get_certificate_details(const CertificateSource& source)
{
    QByteArray pem;
    if (source.cert_file) {
        // Computed before decoding: if the file changes in between, the result sits under the
        // older key and the next call decodes again.
        const QString key = file_key(*source.cert_file);
        if (auto known = file_details_cache().get(key))
            return *known;
        try {
            const QVariantMap details = decode_file(*source.cert_file);
            file_details_cache().put(key, details);
            return details;
        } catch (const std::exception& e) {
            log->warn("Error while decoding the SSL certificate: {}", e.what());
            return default_details();
        }
    }
    if (source.cert_data) {
        pem = *source.cert_data;
    } else {
        const auto [host, port] = host_and_port(source.hostname);
        try {
            pem = retrieve_ssl_certificate(host, port);
        } catch (const std::exception& e) {
            log->warn("Error while retrieving the SSL certificate: {}", e.what());
            return default_details();
        }
    }
    if (auto known = text_details_cache().get(pem))
        return *known;
    try {
        const QVariantMap details = decode_pem(pem);
        text_details_cache().put(pem, details);
        return details;
    } catch (const std::exception& e) {
        log->warn("Error while decoding the SSL certificate: {}", e.what());
        return default_details();
    }
}

// ----------------------------------------------------------------- probe

QString test_url(const QString& url, const ProxyResolver& proxy, double timeout)
{
    // An empty result means that the server answered as hoped; CONNECTION_ERROR stands for another
    // status or a TLS failure not recognised below. Invalid URLs, timeouts and other connection
    // errors throw.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw ValueError(QStringLiteral("Invalid URL %1").arg(url));

    const Options& opts = options();
    // Trailing slashes go, so that exactly one separates the base from the page: a base ending in
    // app// with the page login gives app/login.
    QString base = url;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString full = base + QLatin1Char('/') + opts.get_text(QStringLiteral("startup_page"));

    quarmo::HttpRequest request;
    request.url = full;
    request.timeout = timeout;
    request.verify = requests_verify(opts.get_optional_text(QStringLiteral("ca_bundle")),
        opts.get_bool(QStringLiteral("ssl_no_verify")));
    request.cert = client_certificate();
    request.headers.set(QStringLiteral("User-Agent"), user_agent());
    // A one-off probe of an address that may be wrong: keep no connection open.
    request.headers.set(QStringLiteral("Connection"), QStringLiteral("close"));
    if (proxy)
        request.proxies = proxy(full);
    request.follow_redirects = true;

    int status = 0;
    try {
        status = quarmo::perform(request).status();
    } catch (const quarmo::SSLError& e) {
        // The failures with an exception of their own are told apart by fragments of the error
        // text, so these strings have to match what quarmo reports.
        const QString text = e.text();
        if (text.contains(QLatin1String("CERTIFICATE_VERIFY_FAILED")))
            throw InvalidSSLCertificate();
        if (text.contains(QLatin1String("CERTIFICATE_REQUIRED")))
            throw MissingClientSSLCertificate();
        if (text.contains(QLatin1String("password is required")))
            throw EncryptedSSLCertificateKey();
        log->info("TLS failure for {}: {}", full.toStdString(), text.toStdString());
        return QStringLiteral("CONNECTION_ERROR");
    } catch (const quarmo::TimeoutError&) {
        // Handled ahead of ConnectionError, so that a timeout does not lead to the extra handshake
        // below.
        throw;
    } catch (const quarmo::ConnectionError&) {
        // The extra handshake is made only for https, when no client certificate was sent, and
        // without a proxy, because it connects to the server directly.
        if (scheme == QLatin1String("https") && !request.cert && !proxy
            && server_asks_for_client_certificate(parsed.host(), parsed.port(443)))
            throw MissingClientSSLCertificate();
        throw;
    }
    // 401 and 403 count as success: the server is there and merely refuses a request that carries
    // no login.
    if (status == 200 || status == 401 || status == 403) {
        log->debug("Valid URL: {}", url.toStdString());
        return {};
    }
    return QStringLiteral("CONNECTION_ERROR");
}

} // namespace qferrow
