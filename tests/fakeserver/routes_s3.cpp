// An S3-compatible object store for the S3 upload handler, under
// "s3/<bucket>/<key>": PutObject, CreateMultipartUpload, UploadPart,
// ListParts, CompleteMultipartUpload and AbortMultipartUpload, each checked
// against its AWS Signature V4 recomputed with the credentials that the
// batch's extraInfo handed out. Answers and errors are S3's XML.
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <QXmlStreamReader>

#include "server.h"

namespace qmfake {

namespace {

// Serves each S3 call through one route function: the signature is checked first, then the bucket,
// and then the method and query choose the operation. A refusal is thrown as an S3Failure from
// wherever it is found, and the handler that add_s3_routes registers turns it into an XML error
// with that failure's status. Objects, multipart uploads and credentials live in State under its
// mutex; multipart_of and new_s3_credentials take no lock, so their callers must hold it. A call
// can pass the signature check only after new_s3_credentials has stored its key, and UploadPart
// needs an upload that CreateMultipartUpload stored before.
struct S3Failure : std::runtime_error
{
    S3Failure(int status, const char* code, const QString& message)
        : std::runtime_error(message.toStdString())
        , status(status)
        , code(code)
    { }
    int status;
    // Kept as a bare pointer, so the text must outlive the exception; the throws here pass string
    // literals.
    const char* code;
};

// Returns the raw digest, not its hex form, because the key derivation in check_signature feeds
// each result in as the next key.
QByteArray hmac(const QByteArray& key, const QByteArray& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()), out,
        &length);
    return QByteArray(reinterpret_cast<const char*>(out), int(length));
}

QString uri_encode(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Brings a query to the one spelling that both sides sign: each name and value is decoded, encoded
// again and sorted, so "b=2&a=%7e" becomes "a=~&b=2". A parameter without "=" still gets one, so
// "uploads" becomes "uploads=".
QString canonical_query(const QString& raw)
{
    QVector<QPair<QString, QString>> pairs;
    for (const QString& part : raw.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int equal = part.indexOf(QLatin1Char('='));
        // Without "=" the index is -1, and left(-1) returns the whole string, which makes the part
        // a name with an empty value.
        pairs.append({ uri_encode(QUrl::fromPercentEncoding(part.left(equal).toUtf8())),
            equal < 0 ? QString()
                      : uri_encode(QUrl::fromPercentEncoding(part.mid(equal + 1).toUtf8())) });
    }
    std::sort(pairs.begin(), pairs.end());
    QStringList out;
    for (const auto& pair : pairs)
        out.append(pair.first + QLatin1Char('=') + pair.second);
    return out.join(QLatin1Char('&'));
}

// Recomputes the request's signature; S3Failure when it does not hold.
void check_signature(Ctx& ctx)
{
    // Captures, in order, the key id, the date, the region, the signed header names and the
    // signature. The fields must be parted by a comma and one space, and the service must be s3.
    static const QRegularExpression form(
        QStringLiteral("^AWS4-HMAC-SHA256 Credential=([^/]+)/(\\d{8})/([^/]+)/s3/aws4_request, "
                       "SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$"));
    const QRegularExpressionMatch auth = form.match(ctx.header("Authorization"));
    if (!auth.hasMatch())
        throw S3Failure(403, "AccessDenied", QStringLiteral("No valid signature"));
    const QString key_id = auth.captured(1);
    S3Credentials credentials;
    {
        // The credentials are copied out so that the mutex is free again before the hashing, and
        // before s3_route locks it on the same thread.
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        auto it = ctx.state.s3_credentials.find(key_id);
        if (it == ctx.state.s3_credentials.end())
            throw S3Failure(403, "InvalidAccessKeyId", QStringLiteral("Unknown access key"));
        credentials = it->second;
    }
    if (DocumentTree::now_ms() >= credentials.expires_ms)
        throw S3Failure(400, "ExpiredToken", QStringLiteral("The credentials expired"));
    if (ctx.header("x-amz-security-token") != credentials.session_token)
        throw S3Failure(403, "InvalidToken", QStringLiteral("Wrong session token"));
    const QString amz_date = ctx.header("x-amz-date");
    // The quoted Z is matched as a plain letter, so the parsed value counts as local time. The
    // check below takes only its date and time fields and reads them as UTC.
    const QDateTime when = QDateTime::fromString(amz_date, QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // The day of the request must be the day in the credential scope, as the signing key is
    // derived from the latter. The clock may differ by 900 seconds in either direction: 900
    // passes, 901 is refused.
    if (!when.isValid() || amz_date.left(8) != auth.captured(2)
        || std::abs(
               QDateTime(when.date(), when.time(), Qt::UTC).secsTo(QDateTime::currentDateTimeUtc()))
            > 900)
        throw S3Failure(403, "RequestTimeTooSkewed", QStringLiteral("Bad request time"));

    const QString target = QString::fromStdString(ctx.req.target);
    const int question = target.indexOf(QLatin1Char('?'));
    QString canonical_headers;
    const QStringList names = auth.captured(4).split(QLatin1Char(';'));
    if (!names.contains("host") || !names.contains("x-amz-date")
        || !names.contains("x-amz-content-sha256"))
        throw S3Failure(403, "AccessDenied", QStringLiteral("Required headers are not signed"));
    // One "name:value" line for each header, in the order in which the client listed the names;
    // another order would give another hash.
    for (const QString& name : names)
        canonical_headers += name + QLatin1Char(':')
            + ctx.header(name.toLatin1().constData()).trimmed() + QLatin1Char('\n');
    // The path goes in as it was sent, still encoded, while the query is normalized.
    // canonical_headers already ends in a line break, so the one added after it makes the empty
    // line that the format wants before the list of names.
    const QString request = QString::fromStdString(ctx.req.method) + QLatin1Char('\n')
        + (question < 0 ? target : target.left(question)) + QLatin1Char('\n')
        + canonical_query(question < 0 ? QString() : target.mid(question + 1)) + QLatin1Char('\n')
        + canonical_headers + QLatin1Char('\n') + auth.captured(4) + QLatin1Char('\n')
        + ctx.header("x-amz-content-sha256");
    const QString scope = auth.captured(2) + QLatin1Char('/') + auth.captured(3)
        + QStringLiteral("/s3/aws4_request");
    const QByteArray to_sign = (QStringLiteral("AWS4-HMAC-SHA256\n") + amz_date + QLatin1Char('\n')
        + scope + QLatin1Char('\n')
        + QString::fromLatin1(
            QCryptographicHash::hash(request.toUtf8(), QCryptographicHash::Sha256).toHex()))
                                   .toUtf8();
    // The signing key comes from a chain of four HMACs over the date, the region, the service and
    // the closing word, each keyed with the result before it. Their order is fixed by Signature
    // V4.
    QByteArray key = hmac("AWS4" + credentials.secret.toUtf8(), auth.captured(2).toUtf8());
    key = hmac(key, auth.captured(3).toUtf8());
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    if (hmac(key, to_sign).toHex() != auth.captured(5).toLatin1())
        throw S3Failure(403, "SignatureDoesNotMatch", QStringLiteral("The signature differs"));
}

void reply_xml(Ctx& ctx, const QString& xml, int status = 200)
{
    ctx.reply_text(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + xml,
        "application/xml", status);
}

// The quotes are part of the ETag: the part list of a CompleteMultipartUpload is compared with
// this value, quotes included.
QString quoted_md5(const QByteArray& data)
{
    return QLatin1Char('"')
        + QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())
        + QLatin1Char('"');
}

// An upload id counts only together with the object it was created for; under another bucket or
// key it is answered as unknown. The reference points into the map, so it may be used only while
// the caller holds the mutex and the upload is not erased.
S3Multipart& multipart_of(State& state, const QString& id, const QString& object)
{
    auto it = state.s3_uploads.find(id);
    if (it == state.s3_uploads.end() || it->second.object != object)
        throw S3Failure(404, "NoSuchUpload", QStringLiteral("The specified upload does not exist"));
    return it->second;
}

// The object's name in the maps is "bucket/key", where the key may itself contain slashes. The
// signature is checked before a PUT body is read, so a refused upload is never stored.
void s3_route(Ctx& ctx)
{
    const QString object = ctx.arg(1) + QLatin1Char('/') + ctx.arg(2);
    const std::string method = ctx.req.method;
    check_signature(ctx);
    if (ctx.arg(1) != ctx.state.options.s3_bucket)
        throw S3Failure(404, "NoSuchBucket", QStringLiteral("No such bucket"));
    const QString upload_id = ctx.query("uploadId");

    if (method == "PUT") {
        QByteArray data;
        // Received before the mutex is taken, so that a slow client does not hold up other
        // requests.
        ctx.read_body(
            [&data](const char* piece, size_t length) { data.append(piece, int(length)); });
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString etag = quoted_md5(data);
        // partNumber tells UploadPart from PutObject. A number that does not parse becomes 0 and
        // fails the range check; sending a part number again replaces that part.
        if (ctx.has_query("partNumber")) {
            const int number = ctx.query("partNumber").toInt();
            if (number < 1 || number > 10000)
                throw S3Failure(400, "InvalidArgument", QStringLiteral("Bad part number"));
            multipart_of(ctx.state, upload_id, object).parts[number] = data;
        } else {
            ctx.state.s3_objects[object] = S3Object { data, etag };
        }
        ctx.res.set_header("ETag", etag.toStdString());
        ctx.res.status = 200;
        return;
    }
    // Held to the end of the function for all the remaining operations; a throw releases it before
    // the handler writes the error.
    std::lock_guard<std::mutex> lock(ctx.state.mutex);
    if (method == "POST" && ctx.has_query("uploads")) {
        const QString id = DocumentTree::new_uid();
        ctx.state.s3_uploads[id] = S3Multipart { object, {} };
        // The arg() with several arguments fills all places in one pass, so a key that contains
        // "%3" is not taken for a place to fill.
        reply_xml(ctx,
            QStringLiteral("<InitiateMultipartUploadResult><Bucket>%1</Bucket><Key>%2</Key>"
                           "<UploadId>%3</UploadId></InitiateMultipartUploadResult>")
                .arg(ctx.arg(1).toHtmlEscaped(), ctx.arg(2).toHtmlEscaped(), id));
    } else if (method == "POST" && !upload_id.isEmpty()) {
        S3Multipart& upload = multipart_of(ctx.state, upload_id, object);
        QXmlStreamReader reader(QByteArray::fromStdString(ctx.body));
        QByteArray data;
        QByteArray digests;
        int previous = 0;
        int number = 0;
        QString etag;
        // PartNumber and ETag are gathered as they come, and the end of each Part element checks
        // the pair. readElementText consumes the closing tag of its own element, so the loop goes
        // on inside the Part.
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement
                && reader.name() == QLatin1String("PartNumber"))
                number = reader.readElementText().toInt();
            else if (token == QXmlStreamReader::StartElement
                && reader.name() == QLatin1String("ETag"))
                etag = reader.readElementText();
            else if (token == QXmlStreamReader::EndElement
                && reader.name() == QLatin1String("Part")) {
                auto part = upload.parts.find(number);
                if (part == upload.parts.end() || quoted_md5(part->second) != etag)
                    throw S3Failure(
                        400, "InvalidPart", QStringLiteral("Part %1 is unknown").arg(number));
                // Numbers must rise but may leave gaps: 1, 3 is accepted, while 3, 1 and 2, 2 are
                // refused.
                if (number <= previous)
                    throw S3Failure(400, "InvalidPartOrder", QStringLiteral("Parts out of order"));
                previous = number;
                data.append(part->second);
                digests.append(QCryptographicHash::hash(part->second, QCryptographicHash::Md5));
            }
        }
        // previous is still 0 when no part was accepted, so an empty list is refused like broken
        // XML. Nothing has been stored by then, and the upload stays open for another try.
        if (reader.hasError() || previous == 0)
            throw S3Failure(400, "MalformedXML", QStringLiteral("Bad part list"));
        // The hash is taken over the joined raw MD5 digests of the parts, 16 bytes each, and not
        // over the content, so it differs from the ETag that a single PutObject of the same bytes
        // gets.
        const QString final_etag = QLatin1Char('"')
            + QString::fromLatin1(
                QCryptographicHash::hash(digests, QCryptographicHash::Md5).toHex())
            + QStringLiteral("-%1\"").arg(upload.parts.size());
        ctx.state.s3_objects[object] = S3Object { data, final_etag };
        // Ends the life of the upload reference; whatever is needed from it must be read before.
        ctx.state.s3_uploads.erase(upload_id);
        reply_xml(ctx,
            QStringLiteral("<CompleteMultipartUploadResult><Bucket>%1</Bucket><Key>%2</Key>"
                           "<ETag>%3</ETag></CompleteMultipartUploadResult>")
                .arg(ctx.arg(1).toHtmlEscaped(), ctx.arg(2).toHtmlEscaped(),
                    final_etag.toHtmlEscaped()));
    } else if (method == "GET" && !upload_id.isEmpty()) {
        QString parts;
        for (const auto& [number, data] : multipart_of(ctx.state, upload_id, object).parts)
            parts += QStringLiteral(
                "<Part><PartNumber>%1</PartNumber><ETag>%2</ETag><Size>%3</Size></Part>")
                         .arg(number)
                         .arg(quoted_md5(data).toHtmlEscaped())
                         .arg(data.size());
        reply_xml(ctx,
            QStringLiteral("<ListPartsResult><UploadId>%1</UploadId>%2</ListPartsResult>")
                .arg(upload_id, parts));
    } else if (method == "DELETE" && !upload_id.isEmpty()) {
        // Called for its check alone: it throws NoSuchUpload before anything is erased.
        multipart_of(ctx.state, upload_id, object);
        ctx.state.s3_uploads.erase(upload_id);
        ctx.res.status = 204;
    } else {
        throw S3Failure(400, "NotImplemented", QStringLiteral("Not an operation of this store"));
    }
}

} // namespace

// Needs the state mutex held by the caller. Each call adds a key and leaves the earlier ones in
// place, so requests signed with those still pass until they expire.
QJsonObject new_s3_credentials(State& state)
{
    const QString key_id
        = QStringLiteral("AKIA") + DocumentTree::new_uid().remove('-').left(16).toUpper();
    // The lifetime is widened before the multiplication: 30 days are 2,592,000 seconds, and as
    // milliseconds they would overflow a 32-bit int.
    S3Credentials credentials { DocumentTree::new_uid() + DocumentTree::new_uid(),
        DocumentTree::new_uid(),
        DocumentTree::now_ms() + qint64(state.options.s3_credentials_lifetime_s) * 1000 };
    state.s3_credentials[key_id] = credentials;
    return QJsonObject { { "awsSecretKeyId", key_id }, { "awsSecretAccessKey", credentials.secret },
        { "awsSessionToken", credentials.session_token },
        { "expiration", double(credentials.expires_ms) } };
}

void add_s3_routes(Server& server)
{
    auto handler = [](Ctx& ctx) {
        try {
            s3_route(ctx);
        } catch (const S3Failure& failure) {
            // Whatever the client did not send yet is not wanted any more.
            if (!ctx.body_read)
                ctx.read_body([](const char*, size_t) {});
            reply_xml(ctx,
                QStringLiteral("<Error><Code>%1</Code><Message>%2</Message></Error>")
                    .arg(QString::fromLatin1(failure.code),
                        QString::fromStdString(failure.what()).toHtmlEscaped()),
                failure.status);
        }
    };
    // Public, since the signature stands in for the server's own login. PUT is registered apart
    // with the last argument true, and it alone pulls its body through read_body during normal
    // work; the others find it in ctx.body.
    for (const char* method : { "GET", "POST", "DELETE" })
        server.add(method, QStringLiteral("s3/([^/]+)/(.+)"), Access::Public, handler);
    server.add("PUT", QStringLiteral("s3/([^/]+)/(.+)"), Access::Public, handler, true);
}

} // namespace qmfake
