// Upload batches: a file's content goes into a server batch (whole or in
// chunks), then an operation links the batch's blob to a document.
//
// Only `has_s3` and `FileBlob` are built so far; the other members are the
// contract that the batch uploaders are written against, and get their
// bodies with them.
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
    // The file while it is sent; closed by the uploader.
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
    // Sends the chunks not on the server yet, calling `after_chunk` after each
    // (and the uploader's chunk callbacks before it); an error raised there stops.
    virtual void iter_upload(const std::function<void()>& after_chunk) = 0;
    // Sends everything that is left.
    virtual void upload() = 0;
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
    QString provider; // handler name; empty for the default handler
    QString etag; // S3: set once the S3 upload is complete
    QJsonObject extra_info; // "extraInfo" (S3 credentials)
    int upload_idx = 0;
    QMap<int, std::shared_ptr<FileBlob>> blobs;
    bool is_s3() const;

    UploadedBlob get(int file_idx);
    std::unique_ptr<Uploader> get_uploader(FileBlob& blob, bool chunked, qint64 chunk_size,
        const ChunkCallbacks& callback = {}, const TokenCallback& token_callback = {});
    QJsonObject complete(const Headers& headers = {}, std::optional<double> timeout = {});
    void cancel();
    // Deletes the blob `file_idx` from the batch on the server.
    void delete_file(int file_idx);

private:
    explicit Batch(Client& client);
    Client* m_client;
};

class UploadsAPI
{
public:
    explicit UploadsAPI(Client& client);
    // Whether the server offers the S3 upload handler (UP_AMAZON_S3).
    bool has_s3(std::optional<Verify> ssl_verify = {});
    // A new batch on `handler` (empty: the default handler).
    Batch batch(const QString& handler = {}, const Headers& headers = {});
    // A blob of a batch, or the batch itself without `file_idx`; HTTPError 404
    // when the batch is gone.
    QJsonObject get(const QString& batch_id, std::optional<int> file_idx = {});

private:
    Client& m_client;
};

} // namespace quarmo
