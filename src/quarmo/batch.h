// Upload batches: a file's content goes into a server batch (whole or in
// chunks, through the default handler or straight to S3), then an operation
// links the batch's blob to a document. Content is always streamed from the
// file, a chunk at a time, so memory stays flat for any file size.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include "quarmo/headers.h"
#include "quarmo/http.h"
#include "quarmo/operations.h"

namespace quarmo {

class Client;

// Chunks of one file the default handler is sent at once, each on a
// connection and a file handle of its own (so within a read buffer each).
constexpr int CHUNK_CONNECTIONS = 4;

// A local file to upload.
class FileBlob
{
public:
    explicit FileBlob(const QString& path, const QString& mimetype = {});
    QString path;
    QString name; // sent as the blob's name; the file's name by default
    qint64 size = 0;
    QString mimetype; // guessed from the name by default
    std::optional<QString> batch_id; // "batchId" once in a batch
    std::optional<int> file_idx; // "fileIdx" once in a batch
    // The file while it is sent; closed by the uploader's caller.
    QFile& fd() { return m_file; }

private:
    QFile m_file;
};

// A blob as the server holds it in a batch.
struct UploadedBlob
{
    QString name;
    qint64 size = 0;
    QString upload_type; // "normal" or "chunked"
    QList<int> uploaded_chunk_ids; // "uploadedChunkIds"
    int chunk_count = 0;
    QJsonObject json;

    static UploadedBlob from_json(const QJsonObject& json);
};

// Sends one blob into its batch.
class Uploader
{
public:
    virtual ~Uploader();
    virtual bool chunked() const = 0;
    virtual qint64 chunk_size() const = 0;
    // The server's view of the blob: its `uploaded_chunk_ids` are not sent again.
    virtual const UploadedBlob& blob() const = 0;
    // Sends the chunks not on the server yet; after each, calls the chunk
    // callbacks in order, then `after_chunk`. An error raised by any of them
    // stops the transfer and reaches the caller.
    virtual void iter_upload(const std::function<void()>& after_chunk) = 0;
    // Sends everything that is left (and, for S3, completes the S3 upload).
    virtual void upload() = 0;
    // "DefaultUploader<batch=..., chunked=...>", for logs.
    virtual QString to_string() const = 0;
};

// Called with the batch's mapping when an S3 batch's credentials were renewed.
using TokenCallback = std::function<void(const QJsonObject& batch)>;

class Batch
{
public:
    // The mapping form that as_dict() gives and an upload row stores.
    static Batch from_dict(Client& client, const QJsonObject& batch);
    QJsonObject as_dict() const;

    QString uid; // "batchId"
    QString provider; // handler name ("default" or "s3")
    QString etag; // S3: set once the S3 upload is complete
    QJsonObject extra_info; // "extraInfo" (S3 bucket, key prefix and credentials)
    int upload_idx = 0;
    QMap<int, std::shared_ptr<FileBlob>> blobs;
    // S3: the object key and the multipart upload of the file being sent.
    QString key;
    QString multipart_upload_id;
    // Known to hold no file yet (just opened): nothing to resume, no need
    // to ask the server. Never stored.
    bool empty = false;
    bool is_s3() const;

    // HTTPError 404 when the batch or the file is gone.
    UploadedBlob get(int file_idx);
    // The batch's files as the server lists them (404 when it is gone).
    QJsonValue get_all();
    // The blob takes this batch and its upload index. The uploader works on
    // this batch (an S3 upload records its upload id and etag here), which
    // must outlive it.
    std::unique_ptr<Uploader> get_uploader(std::shared_ptr<FileBlob> blob, bool chunked,
        qint64 chunk_size, const ChunkCallbacks& callback = {},
        const TokenCallback& token_callback = {});
    QJsonObject complete(const Headers& headers = {}, std::optional<double> timeout = {});
    // Drops the batch on the server (and an unfinished S3 upload).
    void cancel();
    // Deletes the blob `file_idx` from the batch on the server.
    void delete_(int file_idx);

    Client& client() const { return *m_client; }
    QString path(const QString& tail = {}) const; // "site/api/v1/upload/<uid>[/tail]"

private:
    explicit Batch(Client& client);
    friend class UploadsAPI;
    Client* m_client;
};

} // namespace quarmo
