/*
 * Signs a request by building the canonical text that the server will build as well, then keying a
 * digest of it. sign_v4 splits the URL, gathers the headers, hashes the canonical request with
 * sha256_hex and signs the result with a key made by a chain of hmac_sha256 calls. Both sides must
 * arrive at the same bytes, so encoding, letter case, sort order and line breaks all matter.
 */
#include "quarmo/sigv4.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <QStringList>
#include <QUrl>

namespace quarmo {

// Encodes the UTF-8 bytes, so the result is plain ASCII: "a b/c" becomes "a%20b%2Fc", or "a%20b/c"
// with keep_slash.
QString aws_uri_encode(const QString& text, bool keep_slash)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text, keep_slash ? "/" : ""));
}

// Returns the 32 raw bytes rather than hex, because the key chain in sign_v4 feeds them into the
// next call.
QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()),
        out, &length);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length));
}

QString sha256_hex(const QByteArray& data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()),
        static_cast<size_t>(data.size()), out);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(out), SHA256_DIGEST_LENGTH).toHex());
}

QString aws_canonical_query(const QString& raw_query)
{
    QVector<QPair<QString, QString>> pairs;
    for (const QString& part : raw_query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Split at the first equals sign, so later ones stay in the value; a bare "uploads" comes
        // out as "uploads=".
        const int equal = part.indexOf(QLatin1Char('='));
        const QString key = equal < 0 ? part : part.left(equal);
        const QString value = equal < 0 ? QString() : part.mid(equal + 1);
        // Decoding first keeps an already encoded "%20" from turning into "%2520".
        pairs.append({ aws_uri_encode(QUrl::fromPercentEncoding(key.toUtf8())),
            aws_uri_encode(QUrl::fromPercentEncoding(value.toUtf8())) });
    }
    std::sort(pairs.begin(), pairs.end());
    QStringList out;
    for (const auto& pair : pairs)
        out.append(pair.first + QLatin1Char('=') + pair.second);
    return out.join(QLatin1Char('&'));
}

Headers sign_v4(const QByteArray& method, const QString& url, const Headers& headers,
    const AwsCredentials& credentials, const QDateTime& now, const QString& payload_hash)
{
    // Split "scheme://host[:port]/path?query" by hand: QUrl would re-encode the path.
    const int scheme_end = url.indexOf(QLatin1String("://"));
    const int path_start = url.indexOf(QLatin1Char('/'), scheme_end + 3);
    const QString host = url.mid(scheme_end + 3, path_start < 0 ? -1 : path_start - scheme_end - 3);
    QString path = path_start < 0 ? QStringLiteral("/") : url.mid(path_start);
    QString query;
    const int question = path.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        query = path.mid(question + 1);
        path = path.left(question);
    }

    const QString amz_date = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    const QString date = amz_date.left(8);
    Headers added;
    added.set(QStringLiteral("x-amz-date"), amz_date);
    added.set(QStringLiteral("x-amz-content-sha256"), payload_hash);
    if (!credentials.session_token.isEmpty())
        added.set(QStringLiteral("x-amz-security-token"), credentials.session_token);

    // The host is signed but not returned, so the request must go out with the same host and port
    // as in the URL.
    QVector<QPair<QString, QString>> signed_headers { { QStringLiteral("host"), host } };
    for (const auto& list : { headers, added }) {
        for (const auto& item : list.items())
            signed_headers.append({ item.first.toLower(), item.second.trimmed() });
    }
    std::sort(signed_headers.begin(), signed_headers.end());
    QString canonical_headers;
    QStringList names;
    for (const auto& item : signed_headers) {
        canonical_headers += item.first + QLatin1Char(':') + item.second + QLatin1Char('\n');
        names.append(item.first);
    }
    const QString signed_names = names.join(QLatin1Char(';'));

    // canonical_headers already ends with a line break, so the one added here leaves the required
    // blank line before the signed names.
    const QString canonical_request = QString::fromLatin1(method) + QLatin1Char('\n') + path
        + QLatin1Char('\n') + aws_canonical_query(query) + QLatin1Char('\n') + canonical_headers
        + QLatin1Char('\n') + signed_names + QLatin1Char('\n') + payload_hash;
    const QString scope = date + QLatin1Char('/') + credentials.region + QLatin1Char('/')
        + credentials.service + QStringLiteral("/aws4_request");
    const QString to_sign = QStringLiteral("AWS4-HMAC-SHA256\n") + amz_date + QLatin1Char('\n')
        + scope + QLatin1Char('\n') + sha256_hex(canonical_request.toUtf8());

    // Each digest keys the next, in the order date, region, service, fixed text. These must be the
    // same parts as in scope, or the signature will not match.
    QByteArray key = hmac_sha256(
        QByteArrayLiteral("AWS4") + credentials.secret_access_key.toUtf8(), date.toUtf8());
    key = hmac_sha256(key, credentials.region.toUtf8());
    key = hmac_sha256(key, credentials.service.toUtf8());
    key = hmac_sha256(key, QByteArrayLiteral("aws4_request"));
    const QString signature = QString::fromLatin1(hmac_sha256(key, to_sign.toUtf8()).toHex());

    // Set after signing, as the signature cannot cover itself.
    added.set(QStringLiteral("Authorization"),
        QStringLiteral("AWS4-HMAC-SHA256 Credential=%1/%2, SignedHeaders=%3, Signature=%4")
            .arg(credentials.access_key_id, scope, signed_names, signature));
    return added;
}

} // namespace quarmo
