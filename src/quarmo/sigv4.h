// AWS Signature Version 4 for the S3 requests of upload batches: the
// "Authorization" header of a request whose body is not hashed
// ("UNSIGNED-PAYLOAD"), so that large parts can be streamed from the file.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QPair>
#include <QString>
#include <QVector>

#include "quarmo/headers.h"

namespace quarmo {

struct AwsCredentials
{
    QString access_key_id;
    QString secret_access_key;
    QString session_token; // empty: none
    QString region = QStringLiteral("us-east-1");
    QString service = QStringLiteral("s3");
};

constexpr char UNSIGNED_PAYLOAD[] = "UNSIGNED-PAYLOAD";

// Percent-encoding of S3: everything but A-Z a-z 0-9 - . _ ~ ("/" too
// unless `keep_slash`).
QString aws_uri_encode(const QString& text, bool keep_slash = false);

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data);
QString sha256_hex(const QByteArray& data);

// The headers to add to a request of `method` on `url` (absolute, its path
// and query already encoded with aws_uri_encode): "x-amz-date",
// "x-amz-content-sha256", "x-amz-security-token" (with a session token) and
// "Authorization". `headers` are the other headers to sign.
Headers sign_v4(const QByteArray& method, const QString& url, const Headers& headers,
    const AwsCredentials& credentials, const QDateTime& now = QDateTime::currentDateTimeUtc(),
    const QString& payload_hash = QString::fromLatin1(UNSIGNED_PAYLOAD));

// The canonical query of a raw query text: pairs decoded, encoded again, sorted.
QString aws_canonical_query(const QString& raw_query);

} // namespace quarmo
