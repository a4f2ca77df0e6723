// Upload batches of the fake server (REST, under both bases): a batch holds
// files sent whole or in chunks; once completed, an operation run on a batch
// file takes it as its blob input, and the batch is dropped afterwards unless
// the request says "X-Batch-No-Drop: true".
#include <httplib.h>

#include <QJsonArray>

#include "server.h"

namespace qmfake {

// Takes upload batches through their life: a batch is opened for one user, filled by uploads or
// from an S3 object, checked by its completion and then consumed by an operation. The state mutex
// guards the batches; batch_of and batch_blob take no lock, so their callers must hold it for as
// long as they use a reference into a batch. Each new upload clears the completed flag, so the
// batch must be completed again before batch_blob gives out a file. Chunks stay apart until then
// and are joined here.
QByteArray BatchFile::data() const
{
    QByteArray out;
    for (const auto& chunk : chunks)
        out.append(chunk.second);
    return out;
}

// A negative size means that none was announced, and the bytes received stand in for it. With 100
// announced and 40 received, size is 100 and uploadedSize 40; with none announced both are 40.
QJsonObject BatchFile::info(int index) const
{
    QJsonArray ids;
    for (const auto& chunk : chunks)
        ids.append(QString::number(chunk.first));
    qint64 received = 0;
    for (const auto& chunk : chunks)
        received += chunk.second.size();
    return QJsonObject { { "name", name }, { "size", size < 0 ? received : size },
        { "fileIdx", QString::number(index) }, { "uploadType", chunked ? "chunked" : "normal" },
        { "uploadedChunkIds", ids }, { "chunkCount", chunk_count }, { "uploadedSize", received } };
}

namespace {

// The caller's batch, or 404 (a batch of another user is not revealed).
UploadBatch& batch_of(State& state, const QString& user, const QString& id)
{
    auto it = state.batches.find(id);
    if (it == state.batches.end() || it->second.user != user)
        throw HttpError(404, QStringLiteral("Unknown batch %1").arg(id));
    return it->second;
}

// The routes let through digits of any length, so a number too large for an int, such as
// 99999999999, ends here as a 400 too.
int index_of(const QString& text)
{
    bool ok = false;
    const int index = text.toInt(&ok);
    if (!ok || index < 0)
        throw HttpError(400, QStringLiteral("Invalid file index %1").arg(text));
    return index;
}

// Only the word "true" counts, in any case; "1" or "yes" is false.
bool header_true(const Ctx& ctx, const char* name)
{
    return ctx.header(name).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// Sending one file whole, or one of its chunks.
void upload(Ctx& ctx)
{
    const QString batch_id = ctx.arg(1);
    const int index = index_of(ctx.arg(2));
    {
        // A first look, so that an unknown batch is refused before its content is read. The lock
        // is dropped during the transfer, which is why the batch is looked up again afterwards.
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        batch_of(ctx.state, ctx.user, batch_id);
    }
    const bool chunked = ctx.header("X-Upload-Type") == QLatin1String("chunked");
    int chunk = 0;
    int count = 1;
    if (chunked) {
        bool ok_index = false;
        bool ok_count = false;
        chunk = ctx.header("X-Upload-Chunk-Index").toInt(&ok_index);
        count = ctx.header("X-Upload-Chunk-Count").toInt(&ok_count);
        // With a count of 3 the valid indexes are 0, 1 and 2.
        if (!ok_index || !ok_count || count < 1 || chunk < 0 || chunk >= count)
            throw HttpError(400, QStringLiteral("Invalid chunk index or count"));
    }
    bool size_ok = false;
    const qint64 declared = ctx.header("X-File-Size").toLongLong(&size_ok);

    // Received piece by piece; only the chunk itself is held, as the blob store would.
    QByteArray data;
    if (ctx.reader)
        ctx.read_body(
            [&data](const char* piece, size_t length) { data.append(piece, int(length)); });
    // Checked for whole files only: for a chunk, X-File-Size is the size of the entire file and
    // not of this request.
    if (!chunked && size_ok && declared != data.size())
        throw HttpError(
            400, QStringLiteral("Received %1 bytes, %2 announced").arg(data.size()).arg(declared));

    std::lock_guard<std::mutex> lock(ctx.state.mutex);
    UploadBatch& batch = batch_of(ctx.state, ctx.user, batch_id); // it may have gone meanwhile
    // The content changes below, so an earlier completion no longer vouches for it.
    batch.completed = false;
    // Creates the entry when the index is new. Chunks add up only while the count stays the same:
    // after two chunks of a series of 3, a chunk announced as one of 4 drops them both.
    BatchFile& file = batch.files[index];
    // A whole file, or the first chunk of another series, starts the file afresh.
    if (!chunked || !file.chunked || file.chunk_count != count)
        file.chunks.clear();
    file.name = percent_decode(ctx.header("X-File-Name"));
    // With this option "a%2520b" ends up as "a b" instead of "a%20b".
    if (ctx.state.options.decode_file_names_twice)
        file.name = percent_decode(file.name);
    file.size = size_ok ? declared : -1;
    file.mime_type = ctx.header("X-File-Type");
    file.chunked = chunked;
    file.chunk_count = count;
    // A chunk sent again replaces the earlier one, so a client may repeat a request whose answer
    // it lost.
    file.chunks[chunk] = data;
    QJsonObject answer = file.info(index);
    answer.insert("uploaded", "true");
    answer.insert("batchId", batch_id);
    // Replaces the total that info() gave with the bytes of this request alone.
    answer.insert("uploadedSize", data.size());
    // 202 tells the client that chunks are still missing, 201 that the file is whole.
    ctx.reply_json(answer, file.complete() ? 201 : 202);
}

} // namespace

// The caller must hold the state mutex. The content is joined into a new array, so the blob does
// not depend on the batch staying in the map.
Blob batch_blob(
    State& state, const QString& user, const QString& batch_id, const QString& file_index)
{
    UploadBatch& batch = batch_of(state, user, batch_id);
    auto it = batch.files.find(index_of(file_index));
    if (it == batch.files.end())
        throw HttpError(404, QStringLiteral("No file %1 in batch %2").arg(file_index, batch_id));
    const BatchFile& file = it->second;
    if (!file.complete())
        throw HttpError(
            400, QStringLiteral("The file %1 of batch %2 misses chunks").arg(file_index, batch_id));
    // A strict server: what was sent is checked by the completion, never taken on trust.
    if (!batch.completed)
        throw HttpError(400, QStringLiteral("The batch %1 was not completed").arg(batch_id));
    return DocumentTree::make_blob(file.data(), file.name, file.mime_type);
}

void add_upload_routes(Server& server)
{
    server.rest("POST", "upload/new/([^/]+)", Access::User, [](Ctx& ctx) {
        const QString handler = ctx.arg(1);
        // With the option off, "s3" is refused like any unknown handler.
        const bool s3 = handler == QLatin1String("s3") && ctx.state.options.s3;
        if (handler != QLatin1String("default") && !s3)
            throw HttpError(404, QStringLiteral("Unknown upload handler %1").arg(handler));
        const QString id = QStringLiteral("batchId-") + DocumentTree::new_uid();
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.state.batches[id] = UploadBatch { ctx.user, handler, {} };
        QJsonObject extra;
        if (s3) {
            // Only S3 batches get extraInfo; for the default handler it stays an empty object.
            extra = new_s3_credentials(ctx.state);
            extra.insert("bucket", ctx.state.options.s3_bucket);
            extra.insert("baseKey", QStringLiteral("directupload/"));
            extra.insert("region", ctx.state.options.s3_region);
            extra.insert("endpoint", ctx.base_url() + QStringLiteral("s3"));
        }
        ctx.reply_json(
            QJsonObject { { "batchId", id }, { "provider", handler }, { "extraInfo", extra } });
    });
    // The last argument is true here because upload() reads the body itself, after its first
    // checks.
    server.rest("POST", "upload/([^/]+)/([0-9]+)", Access::User, upload, true);
    server.rest("GET", "upload/([^/]+)/([0-9]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        UploadBatch& batch = batch_of(ctx.state, ctx.user, ctx.arg(1));
        const int index = index_of(ctx.arg(2));
        auto it = batch.files.find(index);
        if (it == batch.files.end())
            throw HttpError(
                404, QStringLiteral("No file %1 in batch %2").arg(index).arg(ctx.arg(1)));
        ctx.reply_json(it->second.info(index));
    });
    server.rest("GET", "upload/([^/]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        QJsonArray files;
        for (const auto& [index, file] : batch_of(ctx.state, ctx.user, ctx.arg(1)).files)
            files.append(file.info(index));
        ctx.reply_json(files);
    });
    // Gives a new set of credentials rather than a longer life for the old one, which keeps
    // working until its own expiry.
    server.rest("POST", "upload/([^/]+)/refreshToken", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const UploadBatch& batch = batch_of(ctx.state, ctx.user, ctx.arg(1));
        if (batch.handler != QLatin1String("s3"))
            throw HttpError(400, QStringLiteral("Not an S3 batch"));
        ctx.reply_json(new_s3_credentials(ctx.state));
    });
    server.rest("POST", "upload/([^/]+)/complete", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        UploadBatch& batch = batch_of(ctx.state, ctx.user, ctx.arg(1));
        if (batch.handler == QLatin1String("s3")) {
            // The client sent the content to S3: the named object becomes the batch file.
            const QJsonObject body = ctx.json_body();
            // The same "bucket/key" form under which s3_route stores its objects.
            const QString object
                = body.value("bucket").toString() + QLatin1Char('/') + body.value("key").toString();
            auto it = ctx.state.s3_objects.find(object);
            if (it == ctx.state.s3_objects.end())
                throw HttpError(404, QStringLiteral("No S3 object %1").arg(object));
            // Quotes are dropped on both sides, so the client may send the etag with or without
            // them. The stored one is copied first because remove() changes the string in place.
            if (body.value("etag").toString().remove(QLatin1Char('"'))
                != QString(it->second.etag).remove(QLatin1Char('"')))
                throw HttpError(400, QStringLiteral("The etag is not the S3 object's"));
            // The object becomes a file with a single chunk, so data() and info() treat it like
            // one sent whole.
            BatchFile file;
            file.name = body.value("name").toString();
            file.size = it->second.data.size();
            file.mime_type = body.value("mimeType").toString();
            file.chunks[0] = it->second.data;
            batch.files[body.value("fileIdx").toString().toInt()] = file;
        }
        // One file that misses chunks refuses the whole completion, before the flag is set. A
        // batch without files passes and reports 0 entries.
        for (const auto& entry : batch.files) {
            if (!entry.second.complete())
                throw HttpError(400, QStringLiteral("The file %1 misses chunks").arg(entry.first));
        }
        batch.completed = true;
        ctx.reply_json(
            QJsonObject { { "batchId", ctx.arg(1) }, { "fileEntries", int(batch.files.size()) } });
    });
    server.rest("DELETE", "upload/([^/]+)/([0-9]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        UploadBatch& batch = batch_of(ctx.state, ctx.user, ctx.arg(1));
        // erase returns how many entries it removed; 0 means that the index was not there.
        if (!batch.files.erase(index_of(ctx.arg(2))))
            throw HttpError(404, QStringLiteral("No such file in batch %1").arg(ctx.arg(1)));
        ctx.reply_no_content();
    });
    server.rest("DELETE", "upload/([^/]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Called for its check alone: another user's batch is answered with 404 before anything is
        // erased.
        batch_of(ctx.state, ctx.user, ctx.arg(1));
        ctx.state.batches.erase(ctx.arg(1));
        ctx.reply_no_content();
    });

    // Linking: an operation with the batch file as its blob input.
    server.rest("POST", "upload/([^/]+)/([0-9]+)/execute/([^/]+)", Access::User, [](Ctx& ctx) {
        const QString batch_id = ctx.arg(1);
        // Filled under the lock and used after its release, so that the operation does not run
        // with the state locked by this handler.
        std::optional<Blob> blob;
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            blob = batch_blob(ctx.state, ctx.user, batch_id, ctx.arg(2));
        }
        execute_operation(ctx, ctx.arg(3), ctx.json_body(), std::move(blob));
        // A failed operation leaves the batch in place for another try, whether it set an error
        // status or threw. If the batch went away meanwhile, erasing by id does nothing.
        if (ctx.res.status < 400 && !header_true(ctx, "X-Batch-No-Drop")) {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            ctx.state.batches.erase(batch_id);
        }
    });
}

} // namespace qmfake
