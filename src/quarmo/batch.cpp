/*
 * Uploads files into a server batch, through the server itself or directly to S3, whole or in
 * chunks. Batch::get_uploader() gives the blob its index and builds an uploader, whose constructor
 * finds out which chunks are already stored; iter_upload() sends the remaining ones and upload()
 * finishes the file. Bodies are streamed from sources that can rewind for a retry. The S3 key,
 * multipart id and ETag live in the Batch, so as_dict() and from_dict() can carry an interrupted
 * upload over. Batch::complete() comes last and, for S3, reports what upload() stored.
 */
#include "quarmo/batch.h"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QXmlStreamReader>

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/log.h"
#include "quarmo/sigv4.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

// The blob keeps its handle open between chunks, so this does something on the first chunk and
// returns at once on later ones.
void open_for_reading(FileBlob& blob)
{
    QFile& file = blob.fd();
    if (file.isOpen())
        return;
    QString error;
    if (!open_regular_file(file, &error))
        throw UploadError(blob.name, error);
}

// `length` bytes of the open file from `offset`, read piece by piece as
// libcurl asks; going back for a retry re-reads them.
BodySource file_part(QFile* file, const QString& name, qint64 offset, qint64 length)
{
    // The counter is shared because rewind and read are separate function objects that may be
    // copied; both must see the same position. The source holds a bare QFile pointer, so the file
    // has to outlive it.
    auto sent = std::make_shared<qint64>(0);
    auto rewind = [file, offset, sent] {
        *sent = 0;
        return file->seek(offset);
    };
    // Positions the handle for the first read. An earlier chunk read from the same handle has left
    // it elsewhere.
    if (!rewind())
        throw UploadError(name, file->errorString());
    BodySource source;
    source.size = length;
    source.rewind = rewind;
    source.read = [file, length, sent, name](char* buffer, qint64 max) -> qint64 {
        // Keeps a read inside this chunk even when the file goes on: with length 10, 8 bytes sent
        // and room for 16, 2 bytes are asked for. At the end of the chunk it is 0, which ends the
        // body.
        const qint64 wanted = std::min(max, length - *sent);
        if (wanted <= 0)
            return 0;
        const qint64 got = file->read(buffer, wanted);
        if (got <= 0) // the file shrank or cannot be read: the request must fail
            throw UploadError(name, QStringLiteral("the file changed while it was sent"));
        *sent += got;
        return got;
    };
    return source;
}

// Uses the blob's single handle, so two of these sources must not be read at the same time. The
// parallel path opens a QFile per sender instead.
BodySource file_part(FileBlob& blob, qint64 offset, qint64 length)
{
    open_for_reading(blob);
    return file_part(&blob.fd(), blob.name, offset, length);
}

// Runs the callbacks in list order and skips empty ones. An exception from a callback is not
// caught here and ends the upload.
void call_back(const ChunkCallbacks& callbacks, const ChunkInfo& info)
{
    for (const ChunkCallback& callback : callbacks) {
        if (callback)
            callback(info);
    }
}

// Rounds up: 25 bytes in chunks of 10 give (25 + 9) / 10 = 3. An empty file still counts as one
// chunk, so that a request is made for it. chunk_size must be at least 1, which the constructors
// see to before calling.
int chunk_count_of(qint64 size, qint64 chunk_size)
{
    if (size <= 0)
        return 1;
    return static_cast<int>((size + chunk_size - 1) / chunk_size);
}

// ------------------------------------------------------------ default handler


class DefaultUploader : public Uploader
{
public:
    // Members are initialised in declaration order: m_chunk_size reads m_file, and m_count reads
    // m_file and m_chunk_size, so the declarations have to keep that order. Without chunking, the
    // chunk size is the whole file.
    DefaultUploader(Batch& batch, std::shared_ptr<FileBlob> blob, bool chunked, qint64 chunk_size,
        ChunkCallbacks callback)
        : m_batch(batch)
        , m_file(std::move(blob))
        , m_chunked(chunked)
        , m_chunk_size(
              chunked ? std::max<qint64>(chunk_size, 1) : std::max<qint64>(m_file->size, 0))
        , m_callback(std::move(callback))
        , m_count(chunked ? chunk_count_of(m_file->size, m_chunk_size) : 1)
    {
        m_blob.name = m_file->name;
        m_blob.size = m_file->size;
        m_blob.upload_type = chunked ? QStringLiteral("chunked") : QStringLiteral("normal");
        m_blob.chunk_count = m_count;
        // A batch still marked empty has nothing to resume, which saves a request. iter_upload()
        // clears the mark, so later uploaders on the same batch do ask.
        if (!chunked || m_batch.empty)
            return;
        // Resume: the chunks that the server holds are not sent again, unless
        // they belong to another split of the file.
        try {
            const UploadedBlob known = m_batch.get(*m_file->file_idx);
            // The stored ids mean something only under the same split. If the server holds 5
            // chunks of a 25-byte file and this run would make 3, the ids are ignored and the
            // chunks are sent from the start.
            if (known.upload_type == QLatin1String("chunked") && known.chunk_count == m_count
                && known.size == m_file->size) {
                m_blob.uploaded_chunk_ids = known.uploaded_chunk_ids;
                m_blob.json = known.json;
            }
        } catch (const HTTPError& error) {
            // 404 means that the server has no file at this index yet, so the upload starts from
            // nothing. Any other status leaves the constructor as an exception.
            if (error.status() != 404)
                throw;
        }
    }

    bool chunked() const override { return m_chunked; }
    qint64 chunk_size() const override { return m_chunk_size; }
    const UploadedBlob& blob() const override { return m_blob; }

    void iter_upload(const std::function<void()>& after_chunk) override
    {
        // Cleared before the first request, since even an upload that fails may leave chunks
        // behind for a later uploader to find.
        m_batch.empty = false;
        QList<int> left;
        for (int index = 0; index < m_count; ++index) {
            if (!m_blob.uploaded_chunk_ids.contains(index))
                left.append(index);
        }
        // Threads pay off only with two or more chunks to send. With none left, neither path sends
        // anything and m_blob.json stays the answer fetched by the constructor.
        if (m_chunked && left.size() > 1) {
            iter_parallel(left, after_chunk);
            return;
        }
        for (const int index : left) {
            const qint64 length = length_of(index);
            m_blob.json = send(index, file_part(*m_file, offset_of(index), length));
            chunk_sent(index, length, after_chunk);
        }
    }

    void upload() override { iter_upload({}); }

    QString to_string() const override
    {
        return QStringLiteral("DefaultUploader<batch=%1, file_idx=%2, chunked=%3, chunk_size=%4>")
            .arg(m_batch.uid)
            .arg(*m_file->file_idx)
            .arg(m_chunked ? "True" : "False")
            .arg(m_chunk_size);
    }

private:
    // m_chunk_size is 64 bits wide, so the product is too, and offsets past 2 GiB do not overflow
    // the int index.
    qint64 offset_of(int index) const { return m_chunked ? index * m_chunk_size : 0; }
    qint64 length_of(int index) const
    {
        // The last chunk is cut to what is left: for 25 bytes in chunks of 10, index 2 starts at
        // 20 and gets min(10, 5) = 5. An empty file gives 0.
        return std::max<qint64>(0, std::min(m_chunk_size, m_file->size - offset_of(index)));
    }

    // In the caller's thread, in the order the chunks were answered.
    void chunk_sent(int index, qint64 length, const std::function<void()>& after_chunk)
    {
        m_blob.uploaded_chunk_ids.append(index);
        if (m_chunked) {
            // Progress is counted in chunks and capped at the file size: 25 bytes in chunks of 10
            // report 10, 20 and 25. Chunks found on the server when resuming count as well.
            const qint64 done = std::min<qint64>(
                m_file->size, qint64(m_blob.uploaded_chunk_ids.size()) * m_chunk_size);
            call_back(m_callback, ChunkInfo { length, done, m_file->size });
        }
        if (after_chunk)
            after_chunk();
    }

    // The server takes chunks in any order: several go out at once, each on
    // its own connection, streamed from its own handle on the file (so no
    // more than a read buffer per connection is held). The callbacks run in
    // the caller's thread after each answer; an error there or in a sender
    // lets the chunks under way end, sends no more, and is raised.
    void iter_parallel(const QList<int>& left, const std::function<void()>& after_chunk)
    {
        // Pairs an answer with its chunk, because answers may arrive in another order than the
        // chunks were taken.
        struct Done
        {
            int index;
            QJsonObject json;
        };
        // Guards next, handled, stop, failure and answered, which the senders and the caller
        // share. A change to any of them that a waiting thread depends on is followed by a notify
        // on changed.
        std::mutex mutex;
        std::condition_variable changed;
        // A position in left, not a chunk index: when resuming with chunks 3 and 7 missing,
        // positions 0 and 1 stand for them.
        int next = 0;
        int handled = 0; // answers whose callbacks have run
        bool stop = false;
        std::exception_ptr failure;
        QList<Done> answered;
        const QString path = m_file->path;
        const QString name = m_file->name;
        auto sender = [&] {
            // Each sender needs a handle of its own, since seeking and reading move the handle's
            // position.
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                std::lock_guard<std::mutex> guard(mutex);
                if (!failure)
                    failure = std::make_exception_ptr(UploadError(name, file.errorString()));
                stop = true;
                changed.notify_all();
                return;
            }
            for (;;) {
                int index = -1;
                {
                    // No more than CHUNK_CONNECTIONS chunks ahead of those the
                    // caller has checked: a pause stops what follows.
                    std::unique_lock<std::mutex> lock(mutex);
                    // If the limit were 4, positions 0 to 3 could go out at once, and position 4
                    // would wait until the callbacks for one answer had returned. Setting stop
                    // also ends the wait, so that no sender sleeps on after a failure.
                    changed.wait(lock, [&] {
                        return stop || next >= left.size() || next < handled + CHUNK_CONNECTIONS;
                    });
                    if (stop || next >= left.size())
                        break;
                    index = left.at(next++);
                }
                try {
                    // The request runs without the lock, otherwise the senders would take turns.
                    // The lock is taken only to hand over the answer.
                    QJsonObject json
                        = send(index, file_part(&file, name, offset_of(index), length_of(index)));
                    std::lock_guard<std::mutex> guard(mutex);
                    answered.append(Done { index, std::move(json) });
                } catch (...) {
                    std::lock_guard<std::mutex> guard(mutex);
                    // The first error is kept and later ones are dropped, as a single exception
                    // can be raised to the caller. Setting stop ends this sender on its next pass.
                    if (!failure)
                        failure = std::current_exception();
                    stop = true;
                }
                changed.notify_all();
            }
            std::lock_guard<std::mutex> guard(mutex);
            changed.notify_all();
        };
        const int count = std::min<int>(CHUNK_CONNECTIONS, left.size());
        std::vector<std::thread> senders;
        senders.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            senders.emplace_back(sender);
        // The senders capture locals of this function by reference, so it must not be left before
        // they are joined. stop is set under the mutex so that a sender about to wait cannot miss
        // the change.
        auto join = [&] {
            {
                std::lock_guard<std::mutex> guard(mutex);
                stop = true;
            }
            changed.notify_all();
            for (std::thread& thread : senders)
                thread.join();
        };

        try {
            for (int received = 0; received < left.size(); ++received) {
                Done done;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // Queued answers go before a failure: chunks already taken by the server are
                    // recorded and reported first, and the loop breaks once the queue is empty.
                    changed.wait(lock, [&] { return !answered.isEmpty() || failure; });
                    if (answered.isEmpty())
                        break; // a sender failed and every answer is handled
                    done = answered.takeFirst();
                }
                m_blob.json = done.json;
                // Runs without the lock, so a callback that blocks does not hold up chunks under
                // way; the window on handled keeps new ones from starting without limit.
                chunk_sent(done.index, length_of(done.index), after_chunk);
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    // Counted after the callbacks have returned, not on receipt; this is what
                    // makes a pause in a callback hold back further chunks.
                    ++handled;
                }
                changed.notify_all();
            }
        } catch (...) {
            // Joining comes before the rethrow, because destroying a std::thread that is still
            // joinable terminates the program.
            join();
            throw;
        }
        join();
        // Read without the lock, as no sender is running after join().
        if (failure)
            std::rethrow_exception(failure);
    }

    // Several senders call this at once, so it reads members but must not write them. The answer
    // goes back to the caller's thread, which stores it in m_blob.
    QJsonObject send(int index, BodySource source)
    {
        RequestOptions options;
        // The name is quoted because a header cannot carry arbitrary characters.
        options.headers.set(QStringLiteral("X-File-Name"), url_quote(m_file->name));
        options.headers.set(QStringLiteral("X-File-Size"), QString::number(m_file->size));
        options.headers.set(QStringLiteral("X-File-Type"), m_file->mimetype);
        options.headers.set(
            QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
        if (m_chunked) {
            options.headers.set(QStringLiteral("X-Upload-Type"), QStringLiteral("chunked"));
            options.headers.set(QStringLiteral("X-Upload-Chunk-Index"), QString::number(index));
            options.headers.set(QStringLiteral("X-Upload-Chunk-Count"), QString::number(m_count));
        }
        options.source = std::move(source);
        options.max_body = JSON_ANSWER_LIMIT;
        // file_idx is dereferenced without a test; get_uploader() fills it in before it builds the
        // uploader.
        Response response = m_batch.client().request(
            "POST", m_batch.path(QString::number(*m_file->file_idx)), options);
        return response.json().toObject(); // JSONDecodeError when it is no JSON
    }

    Batch& m_batch;
    std::shared_ptr<FileBlob> m_file;
    bool m_chunked;
    qint64 m_chunk_size;
    ChunkCallbacks m_callback;
    int m_count;
    UploadedBlob m_blob;
};

// ------------------------------------------------------------ S3 handler

// Text of the first element `name` of an S3 XML answer.
QString xml_value(const QByteArray& xml, const QString& name)
{
    // Matches the local name at any depth, whatever the namespace prefix. An absent element or a
    // body that is not XML gives an empty string, which the callers have to test for where it
    // matters.
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return reader.readElementText();
    }
    return {};
}

class S3Uploader : public Uploader
{
public:
    S3Uploader(Batch& batch, std::shared_ptr<FileBlob> blob, bool chunked, qint64 chunk_size,
        ChunkCallbacks callback, TokenCallback token_callback)
        : m_batch(batch)
        , m_file(std::move(blob))
        , m_chunked(chunked)
        , m_chunk_size(
              chunked ? std::max<qint64>(chunk_size, 1) : std::max<qint64>(m_file->size, 0))
        , m_callback(std::move(callback))
        , m_token_callback(std::move(token_callback))
        , m_count(chunked ? chunk_count_of(m_file->size, m_chunk_size) : 1)
    {
        m_blob.name = m_file->name;
        m_blob.size = m_file->size;
        m_blob.upload_type = chunked ? QStringLiteral("chunked") : QStringLiteral("normal");
        m_blob.chunk_count = m_count;
        // Built once per batch and then kept, so a resumed upload reaches the same object: a
        // baseKey of "k/", batch "b1" and index 0 give "k/b1/0".
        if (m_batch.key.isEmpty())
            m_batch.key = m_batch.extra_info.value(QLatin1String("baseKey")).toString()
                + m_batch.uid + QLatin1Char('/') + QString::number(*m_file->file_idx);
        // A known ETag means that the object is already complete, so no multipart upload is opened
        // or listed.
        if (!chunked || !m_batch.etag.isEmpty())
            return;
        if (m_batch.multipart_upload_id.isEmpty()) {
            Response response = request("POST", QStringLiteral("uploads="));
            // Stored in the batch rather than here, so that as_dict() includes it and a later run
            // lists the parts instead of opening a second upload.
            m_batch.multipart_upload_id = xml_value(response.content(), QStringLiteral("UploadId"));
            if (m_batch.multipart_upload_id.isEmpty())
                throw S3Error(response.status(), QStringLiteral("InvalidResponse"),
                    QStringLiteral("no UploadId in the answer"));
        } else {
            list_parts();
        }
    }

    bool chunked() const override { return m_chunked; }
    qint64 chunk_size() const override { return m_chunk_size; }
    const UploadedBlob& blob() const override { return m_blob; }

    void iter_upload(const std::function<void()>& after_chunk) override
    {
        // Sends parts and nothing else: a file that is not chunked goes out in upload(), and so
        // does the request that joins the parts. Callers that step through the chunks here still
        // have to call upload() afterwards.
        if (!m_chunked || !m_batch.etag.isEmpty())
            return;
        for (int index = 0; index < m_count; ++index) {
            if (m_blob.uploaded_chunk_ids.contains(index))
                continue;
            const qint64 offset = index * m_chunk_size;
            const qint64 length
                = std::max<qint64>(0, std::min(m_chunk_size, m_file->size - offset));
            // S3 numbers parts from 1 while chunk ids start at 0, hence index + 1 here and as the
            // key in m_etags.
            Response response = request("PUT",
                QStringLiteral("partNumber=%1&uploadId=%2")
                    .arg(index + 1)
                    .arg(aws_uri_encode(m_batch.multipart_upload_id)),
                file_part(*m_file, offset, length));
            // The closing request has to name the ETag of each part, so it is kept along with the
            // number.
            m_etags[index + 1] = response.headers().value(QStringLiteral("ETag"));
            m_blob.uploaded_chunk_ids.append(index);
            const qint64 done = std::min<qint64>(
                m_file->size, qint64(m_blob.uploaded_chunk_ids.size()) * m_chunk_size);
            call_back(m_callback, ChunkInfo { length, done, m_file->size });
            if (after_chunk)
                after_chunk();
        }
    }

    void upload() override
    {
        if (m_batch.etag.isEmpty()) {
            if (m_chunked) {
                // Sends whatever is missing; after a complete iter_upload() it finds no chunk left
                // and goes straight on to joining the parts.
                iter_upload({});
                QByteArray body = "<CompleteMultipartUpload>";
                // QMap iterates by ascending key, and S3 wants the parts in ascending order. ETags
                // usually come in double quotes, which the escaping turns into &quot; for the XML.
                for (auto it = m_etags.cbegin(); it != m_etags.cend(); ++it)
                    body
                        += QStringLiteral("<Part><PartNumber>%1</PartNumber><ETag>%2</ETag></Part>")
                               .arg(it.key())
                               .arg(it.value().toHtmlEscaped())
                               .toUtf8();
                body += "</CompleteMultipartUpload>";
                BodySource source;
                // Bytes and position are shared pointers so that the two function objects own them
                // and agree on the position, even if the source is copied.
                auto data = std::make_shared<QByteArray>(body);
                auto offset = std::make_shared<qint64>(0);
                source.size = body.size();
                source.read = [data, offset](char* buffer, qint64 max) -> qint64 {
                    const qint64 count = std::min(max, data->size() - *offset);
                    memcpy(buffer, data->constData() + *offset, size_t(count));
                    *offset += count;
                    return count;
                };
                source.rewind = [offset] {
                    *offset = 0;
                    return true;
                };
                Response response = request("POST",
                    QStringLiteral("uploadId=") + aws_uri_encode(m_batch.multipart_upload_id),
                    source);
                // Here the ETag of the joined object is in the XML body; for a single PUT it comes
                // in a header.
                m_batch.etag = xml_value(response.content(), QStringLiteral("ETag"));
            } else {
                Response response = request("PUT", {}, file_part(*m_file, 0, m_file->size));
                m_batch.etag = response.headers().value(QStringLiteral("ETag"));
                m_blob.uploaded_chunk_ids = { 0 };
            }
        }
        // Done on each successful path, also when the ETag was known beforehand, because
        // Batch::complete() takes the file's name, size and type from this map.
        m_batch.blobs.insert(*m_file->file_idx, m_file);
    }

    QString to_string() const override
    {
        return QStringLiteral("S3Uploader<batch=%1, key=%2, chunked=%3, chunk_size=%4>")
            .arg(m_batch.uid, m_batch.key, m_chunked ? "True" : "False")
            .arg(m_chunk_size);
    }

private:
    // Rebuilds the state of an interrupted upload from the parts S3 holds: ETags for the closing
    // request, and chunk ids so that iter_upload() skips them.
    void list_parts()
    {
        Response response = request(
            "GET", QStringLiteral("uploadId=") + aws_uri_encode(m_batch.multipart_upload_id));
        QXmlStreamReader reader(response.content());
        int number = 0;
        QString etag;
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            if (token == QXmlStreamReader::StartElement) {
                if (reader.name() == QLatin1String("PartNumber"))
                    number = reader.readElementText().toInt();
                else if (reader.name() == QLatin1String("ETag"))
                    etag = reader.readElementText();
            } else if (token == QXmlStreamReader::EndElement
                && reader.name() == QLatin1String("Part") && number > 0) {
                m_etags[number] = etag;
                if (number <= m_count)
                    m_blob.uploaded_chunk_ids.append(number - 1);
                // Reset so that a Part element without a number is passed over instead of being
                // recorded under the previous one.
                number = 0;
            }
        }
    }

    AwsCredentials credentials()
    {
        // Renewed a minute before they expire, so that no part is refused midway.
        // A time beyond any clock (or none) renews nothing: the parts go with
        // the credentials as they are and a refusal says so.
        const qint64 expiration
            = json_integer(m_batch.extra_info.value(QLatin1String("expiration"))).value_or(0);
        // Times are in milliseconds. With an expiration of 1000000, renewal starts once the clock
        // is past 940000.
        if (expiration > 0 && expiration - 60000 < QDateTime::currentMSecsSinceEpoch()) {
            Response response = m_batch.client().request(
                "POST", m_batch.path(QStringLiteral("refreshToken")), RequestOptions::for_json());
            const QJsonObject renewed = response.json().toObject();
            // Merged key by key, so that entries the answer leaves out, such as the bucket,
            // survive.
            for (auto it = renewed.begin(); it != renewed.end(); ++it)
                m_batch.extra_info.insert(it.key(), it.value());
            // Gives the owner the batch with its new credentials, so that a stored copy can be
            // brought up to date.
            if (m_token_callback)
                m_token_callback(m_batch.as_dict());
        }
        const QJsonObject& info = m_batch.extra_info;
        AwsCredentials out;
        out.access_key_id = info.value(QLatin1String("awsSecretKeyId")).toString();
        out.secret_access_key = info.value(QLatin1String("awsSecretAccessKey")).toString();
        out.session_token = info.value(QLatin1String("awsSessionToken")).toString();
        const QString region = info.value(QLatin1String("region")).toString();
        // Without a region in extra_info, the default of AwsCredentials stays in place.
        if (!region.isEmpty())
            out.region = region;
        return out;
    }

    Response request(const QByteArray& method, const QString& query,
        std::optional<BodySource> source = std::nullopt)
    {
        const QJsonObject& info = m_batch.extra_info;
        QString endpoint = info.value(QLatin1String("endpoint")).toString();
        // Trailing slashes are cut because one is added next; a doubled slash would change the
        // path.
        while (endpoint.endsWith(QLatin1Char('/')))
            endpoint.chop(1);
        QString url = endpoint + QLatin1Char('/')
            + aws_uri_encode(info.value(QLatin1String("bucket")).toString()) + QLatin1Char('/')
            + aws_uri_encode(m_batch.key, true);
        if (!query.isEmpty())
            url += QLatin1Char('?') + query;
        Client& client = m_batch.client();
        HttpRequest http;
        http.method = method;
        http.url = url;
        // Signs the same url text that is sent, since the signature covers it; changing http.url
        // after this would make S3 refuse the request. credentials() may contact the server first
        // to renew.
        http.headers = sign_v4(method, url, {}, credentials());
        if (source) {
            http.source = std::move(source);
            // Has to follow the signing, whose result replaces all the headers.
            http.headers.set(
                QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream"));
        }
        // The request goes through perform() and not the client, so the client's own login headers
        // do not reach S3. Its connection settings are therefore copied over one by one.
        http.verify = client.verify();
        http.cert = client.cert();
        http.proxies = client.proxies();
        http.timeout = client.timeout();
        http.retry = client.retry_policy();
        Response response = perform(http);
        // Redirects count as errors too. When the body has no Code element, the status number
        // serves as the code.
        if (response.status() >= 300) {
            const QByteArray body = response.content();
            QString code = xml_value(body, QStringLiteral("Code"));
            throw S3Error(response.status(),
                code.isEmpty() ? QString::number(response.status()) : code,
                xml_value(body, QStringLiteral("Message")));
        }
        return response;
    }

    Batch& m_batch;
    std::shared_ptr<FileBlob> m_file;
    bool m_chunked;
    qint64 m_chunk_size;
    ChunkCallbacks m_callback;
    TokenCallback m_token_callback;
    int m_count;
    UploadedBlob m_blob;
    QMap<int, QString> m_etags; // part number -> ETag
};

} // namespace

// The size is read once, here, and used for the split and the headers. A missing file gives size 0
// and no error until it is opened for reading.
FileBlob::FileBlob(const QString& file_path, const QString& type)
    : path(file_path)
    , name(QFileInfo(file_path).fileName())
    , size(QFileInfo(file_path).size())
    , mimetype(type.isEmpty() ? guess_mimetype(file_path) : type)
    , m_file(file_path)
{ }

UploadedBlob UploadedBlob::from_json(const QJsonObject& json)
{
    UploadedBlob blob;
    blob.json = json;
    blob.name = json.value(QLatin1String("name")).toString();
    // Sizes and counts may come as numbers or as texts; anything else where
    // one is given is a broken answer, not a size of 0.
    constexpr qint64 max_int = std::numeric_limits<int>::max();
    blob.size = required_json_integer(json.value(QLatin1String("size")), "size", 0, 0,
        std::numeric_limits<qint64>::max(), true);
    blob.upload_type = json.value(QLatin1String("uploadType")).toString();
    // A missing or non-array value yields an empty array, so no chunk counts as uploaded.
    for (const QJsonValue& id : json.value(QLatin1String("uploadedChunkIds")).toArray()) {
        blob.uploaded_chunk_ids.append(
            int(required_json_integer(id, "uploadedChunkIds", 0, 0, max_int, true)));
    }
    blob.chunk_count = int(required_json_integer(
        json.value(QLatin1String("chunkCount")), "chunkCount", 0, 0, max_int, true));
    return blob;
}

Uploader::~Uploader() = default;

// Keeps a pointer, so the client must outlive the batch.
Batch::Batch(Client& client)
    : m_client(&client)
{ }

// Reads back what as_dict() wrote, except for the blobs. Missing texts become empty, which the S3
// uploader takes as not yet done, and an unusable upload_idx becomes 0.
Batch Batch::from_dict(Client& client, const QJsonObject& batch)
{
    Batch out(client);
    out.uid = batch.value(QLatin1String("batchId")).toString();
    out.provider = batch.value(QLatin1String("provider")).toString();
    out.etag = batch.value(QLatin1String("etag")).toString();
    out.extra_info = batch.value(QLatin1String("extraInfo")).toObject();
    out.upload_idx = int(json_integer(batch.value(QLatin1String("upload_idx")), 0,
        std::numeric_limits<int>::max())
                             .value_or(0));
    out.key = batch.value(QLatin1String("key")).toString();
    out.multipart_upload_id = batch.value(QLatin1String("multiPartUploadId")).toString();
    return out;
}

QJsonObject Batch::as_dict() const
{
    QJsonObject blob_list;
    for (auto it = blobs.cbegin(); it != blobs.cend(); ++it) {
        blob_list.insert(QString::number(it.key()),
            QJsonObject { { "name", it.value()->name }, { "size", it.value()->size },
                { "mimetype", it.value()->mimetype } });
    }
    QJsonObject out { { "batchId", uid }, { "provider", provider }, { "extraInfo", extra_info },
        { "upload_idx", upload_idx }, { "blobs", blob_list } };
    // Empty values are left out; from_dict() reads a missing key as empty, so nothing is lost.
    if (!etag.isEmpty())
        out.insert("etag", etag);
    if (!key.isEmpty())
        out.insert("key", key);
    if (!multipart_upload_id.isEmpty())
        out.insert("multiPartUploadId", multipart_upload_id);
    return out;
}

bool Batch::is_s3() const
{
    return provider == QLatin1String(UP_AMAZON_S3);
}

// The batch id is quoted but the tail is appended as it is, so callers pass plain numbers or fixed
// words. Without a tail the path means the whole batch.
QString Batch::path(const QString& tail) const
{
    QString out = QString::fromLatin1(API_PATH) + QStringLiteral("/upload/") + url_quote(uid);
    if (!tail.isEmpty())
        out += QLatin1Char('/') + tail;
    return out;
}

UploadedBlob Batch::get(int file_idx)
{
    Response response
        = m_client->request("GET", path(QString::number(file_idx)), RequestOptions::for_json());
    return UploadedBlob::from_json(response.json().toObject());
}

QJsonValue Batch::get_all()
{
    return m_client->request("GET", path(), RequestOptions::for_json()).json();
}

std::unique_ptr<Uploader> Batch::get_uploader(std::shared_ptr<FileBlob> blob, bool chunked,
    qint64 chunk_size, const ChunkCallbacks& callback, const TokenCallback& token_callback)
{
    // Both values must be set before an uploader is built, because its constructor uses the index.
    // upload_idx is not advanced here. The uploader keeps a reference to this batch, which must
    // stay in place while it is used.
    blob->batch_id = uid;
    blob->file_idx = upload_idx;
    if (is_s3())
        return std::make_unique<S3Uploader>(
            *this, std::move(blob), chunked, chunk_size, callback, token_callback);
    return std::make_unique<DefaultUploader>(*this, std::move(blob), chunked, chunk_size, callback);
}

QJsonObject Batch::complete(const Headers& headers, std::optional<double> timeout)
{
    RequestOptions options = RequestOptions::for_json();
    options.headers = headers;
    options.timeout = timeout;
    QJsonObject body;
    // For S3, upload() must have run first, as it fills blobs and etag. Size and index are sent as
    // texts. In other cases the body is an empty object.
    if (is_s3() && !blobs.isEmpty()) {
        // The server takes the S3 object as the batch's file.
        const auto it = blobs.cbegin();
        body = QJsonObject { { "name", it.value()->name },
            { "fileSize", QString::number(it.value()->size) }, { "mimeType", it.value()->mimetype },
            { "key", key }, { "bucket", extra_info.value(QLatin1String("bucket")) },
            { "etag", etag }, { "fileIdx", QString::number(it.key()) } };
    }
    options.json = body;
    Response response = m_client->request("POST", path(QStringLiteral("complete")), options);
    return response.json().toObject();
}

void Batch::cancel()
{
    // An empty tail addresses the whole batch, where delete_() names a single file in it.
    m_client->request("DELETE", path());
}

void Batch::delete_(int file_idx)
{
    m_client->request("DELETE", path(QString::number(file_idx)));
}

} // namespace quarmo
