#include "qferrow/client/uploader/base_uploader.h"

#include <chrono>

#include <QFileInfo>
#include <QJsonDocument>
#include <QUuid>

#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/activity.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto& logger()
{
    static const auto log = get_logger("qferrow.client.uploader");
    return log;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

constexpr qint64 MiB = 1024 * 1024;
const QString UPLOAD = QStringLiteral("upload");

QString new_request_uid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The commands whose linking carries an idempotency key.
bool is_keyed(const QString& command)
{
    return command == QLatin1String("FileManager.Import")
        || command == QLatin1String("QuarmoFerrow.CreateFile");
}

QString row_text(const Upload& row)
{
    return QStringLiteral("Upload<uid=%1, path=%2, status=%3, batch=%4, chunk_size=%5>")
        .arg(row.uid ? QString::number(*row.uid) : QStringLiteral("None"), repr(row.path),
            QString::number(to_stored(row.status)),
            repr(row.batch.value(QLatin1String("batchId")).toString()))
        .arg(row.chunk_size);
}

// The batch mapping as a row stores it.
QJsonObject stored_batch(const quarmo::Batch& batch)
{
    QJsonObject mapping = batch.as_dict();
    mapping.remove(QStringLiteral("blobs"));
    return mapping;
}

// Ends the thread's current activity whatever happens.
struct FinishAction
{
    ~FinishAction() { Action::finish_action(); }
};

bool is_not_found(const std::exception& error)
{
    if (dynamic_cast<const NotFound*>(&error))
        return true;
    const auto* http = dynamic_cast<const quarmo::HTTPError*>(&error);
    return http && http->status() == 404;
}

} // namespace

bool linking_was_refused(const std::exception& error)
{
    if (dynamic_cast<const quarmo::OngoingRequestError*>(&error))
        return false;
    return dynamic_cast<const quarmo::HTTPError*>(&error) || dynamic_cast<const NotFound*>(&error);
}

BaseUploader::BaseUploader(Remote& remote, ActionReporter* reporter)
    : m_remote(remote)
    , m_dao(remote.dao())
    , m_reporter(reporter)
{
    if (!m_dao)
        throw ValueError(QStringLiteral("An uploader needs the account database"));
}

BaseUploader::~BaseUploader() = default;

qint64 BaseUploader::now_ns() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QJsonObject BaseUploader::upload_impl(const QString& file_path, const QString& command,
    const std::optional<QString>& filename, UploadOptions options)
{
    auto blob = std::make_shared<quarmo::FileBlob>(file_path, options.mimetype);
    if (filename)
        blob->name = Remote::escapeCarriageReturn(*filename);

    const bool chunked = qferrow::options().get_bool(QStringLiteral("chunk_upload"))
        && blob->size > qferrow::options().get_int(QStringLiteral("chunk_limit")) * MiB;

    Upload row = get_transfer(file_path, *blob, command, options, chunked);
    handle_transfer_status(row);

    // The session's state as read by the last write, when nothing was sent since.
    bool checked = false;
    if (!row.uid && row.is_direct_transfer) {
        // A new Direct Transfer file sent whole: its row is written once the
        // server holds the content, already DONE, in the one commit that also
        // drops an older row of the item. Before that commit nothing depends
        // on it: a crash leaves a batch the server forgets, and the file is
        // sent again. A pause or cancellation made meanwhile is read from the
        // session in that commit and stops the upload before the linking.
        try {
            upload_chunks(row, blob, chunked);
        } catch (...) {
            blob->fd().close();
            throw;
        }
        blob->fd().close();
        // Completed while the row is not written yet: a crash in between
        // leaves a batch the server forgets, as above.
        complete_upload(row, blob, chunked);
        row.status = TransferStatus::DONE;
        dao().save_dt_upload(row, true);
        handle_transfer_status(row);
        checked = true;
    } else if (row.status != TransferStatus::DONE) {
        if (row.batch_obj->is_s3() && !row.batch_obj->etag.isEmpty()) {
            logger()->debug(
                "The transfer was already completed on S3, jumping to the completion step");
        } else {
            try {
                upload_chunks(row, blob, chunked);
            } catch (...) {
                blob->fd().close();
                throw;
            }
            blob->fd().close();
        }
        check_row(row);
        complete_upload(row, blob, chunked);
        // Not over a cancellation made while the batch was being completed.
        check_row(row);
        row.status = TransferStatus::DONE;
        dao().set_transfer_status(UPLOAD, row);
    } else {
        complete_upload(row, blob, chunked);
    }
    // The last moment to stop: once linked, the document exists.
    if (row.is_direct_transfer && !checked)
        check_row(row);
    if (options.before_linking)
        options.before_linking();

    QJsonObject document = link_blob_to_doc(command, row, blob, chunked, std::move(options));

    if (chunked) {
        try {
            row.batch_obj->delete_(0);
        } catch (const std::exception& e) {
            logger()->warn(
                "Cannot delete the batchId {}: {}", text(repr(row.batch_obj->uid)), e.what());
        }
    }
    return document;
}

Upload BaseUploader::get_transfer(const QString& file_path, const quarmo::FileBlob& blob,
    const QString& command, const UploadOptions& options, bool chunked)
{
    quarmo::Client& client = m_remote.client();
    if (std::optional<Upload> found = get_upload(file_path, options.doc_pair)) {
        if (found->status != TransferStatus::ONGOING && found->status != TransferStatus::DONE) {
            logger()->debug(
                "Retrieved paused transfer {}, kept paused then", text(row_text(*found)));
            throw UploadPaused(found->uid.value_or(-1));
        }
        logger()->debug("Retrieved ongoing transfer {}", text(row_text(*found)));
        const QString batch_id = found->batch.value(QLatin1String("batchId")).toString();
        const bool s3 = found->batch.value(QLatin1String("provider")).toString()
            == QLatin1String(quarmo::UP_AMAZON_S3);
        bool keep = false;
        try {
            m_remote.uploads().get(batch_id, s3 ? std::nullopt : std::optional<int>(0));
            logger()->debug("Associated batch found, resuming the upload");
            keep = true;
        } catch (const quarmo::HTTPError& error) {
            if (error.status() != 404)
                throw;
            // Linking drops the batch: a completed upload whose linking answer
            // was lost is linked again with its key, which the server answers
            // with the document it made the first time. Not by an update: a
            // creation's row left behind would answer it with that creation.
            if (found->status == TransferStatus::DONE && found->request_uid && is_keyed(command)) {
                logger()->debug("Batch already linked, linking again with the same request uid");
                keep = true;
            } else {
                logger()->debug("No associated batch found, restarting from zero");
            }
        }
        if (keep) {
            found->batch_obj
                = std::make_shared<quarmo::Batch>(quarmo::Batch::from_dict(client, found->batch));
            return *found;
        }
    }

    const QString handler
        = feature().s3() && m_remote.uploads().has_s3(m_remote.verification_needed())
        ? QString::fromLatin1(quarmo::UP_AMAZON_S3)
        : QString();
    quarmo::Headers headers { { QString::fromLatin1(metrics::REQUEST_METRICS),
        metrics_header_value(Metrics { { QStringLiteral("upload.provider"),
            handler.isEmpty() ? QStringLiteral("quarmo") : handler } }) } };
    std::shared_ptr<quarmo::Batch> batch;
    try {
        batch = std::make_shared<quarmo::Batch>(m_remote.uploads().batch(handler, headers));
    } catch (const quarmo::JSONDecodeError&) {
        const QString message
            = QStringLiteral("Cannot parse the batch response: invalid data from the server");
        logger()->warn("{}", text(message));
        throw quarmo::HTTPError(500, message);
    }

    // A Direct Transfer file sent whole to the default handler has its row
    // written after the content (upload_impl); every other row before it.
    const bool deferred
        = options.is_direct_transfer && options.doc_pair && !chunked && !batch->is_s3();
    if (!deferred)
        dao().remove_transfer(UPLOAD, options.doc_pair, file_path, options.is_direct_transfer);

    Upload row(std::nullopt, file_path, TransferStatus::ONGOING, options.engine_uid);
    row.batch = stored_batch(*batch);
    row.chunk_size = qferrow::options().get_int(QStringLiteral("chunk_size")) * MiB;
    row.filesize = blob.size;
    row.is_direct_edit = options.is_direct_edit;
    row.is_direct_transfer = options.is_direct_transfer;
    row.remote_parent_path = options.remote_parent_path;
    row.remote_parent_ref = options.remote_parent_ref;
    row.doc_pair = options.doc_pair;
    if (qferrow::options().get_bool(QStringLiteral("use_idempotent_requests")) && is_keyed(command))
        row.request_uid = new_request_uid();
    logger()->info("Instantiated transfer {}", text(row_text(row)));
    row.batch_obj = batch;
    if (deferred)
        return row;
    if (row.is_direct_transfer)
        dao().save_dt_upload(row);
    else
        dao().save_upload(row);
    row.batch_obj = batch;
    return row;
}

void BaseUploader::check_row(const Upload& row) const
{
    std::optional<Upload> again = get_upload(row.path, row.doc_pair);
    if (!again) {
        // A Direct Transfer row goes only with its item or its session: both
        // were cancelled, and nothing may be created for them any more.
        if (row.is_direct_transfer)
            throw UploadCancelled(row.uid.value_or(-1));
        return;
    }
    // Our own DONE mark is not a user's order.
    if (again->status == TransferStatus::DONE)
        return;
    handle_transfer_status(*again);
}

void BaseUploader::handle_transfer_status(const Upload& row) const
{
    if (row.status == TransferStatus::CANCELLED)
        throw UploadCancelled(row.uid.value_or(-1));
    if (row.status != TransferStatus::ONGOING && row.status != TransferStatus::DONE)
        throw UploadPaused(row.uid.value_or(-1));
}

void BaseUploader::upload_chunks(
    Upload& row, const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked)
{
    auto action = UploadAction::start(row.path, blob->size, m_reporter, row.engine, row.doc_pair);
    action->set_direct_transfer(row.is_direct_transfer);
    FinishAction finish;
    quarmo::Batch& batch = *row.batch_obj;

    try {
        // Start callback, the creator's check, end callback: after every chunk.
        const quarmo::ChunkCallbacks callbacks = m_remote.upload_callback();
        quarmo::TokenCallback token_callback;
        if (batch.is_s3())
            token_callback = [&row](const QJsonObject& mapping) { row.token_callback(mapping); };
        auto uploader
            = batch.get_uploader(blob, chunked, row.chunk_size, callbacks, token_callback);
        logger()->debug("Using {}", text(uploader->to_string()));

        if (uploader->chunked()) {
            const qint64 chunk_size = uploader->chunk_size();
            auto sent = [&] {
                return std::min<qint64>(
                    blob->size, chunk_size * uploader->blob().uploaded_chunk_ids.size());
            };
            action->set_progress(double(sent()));
            action->chunk_size.store(chunk_size);
            action->chunk_transfer_start_time_ns.store(now_ns());
            qint64 last_ping = now_ns();
            if (batch.is_s3()) {
                row.batch = stored_batch(batch);
                dao().update_upload(row);
            }
            // The callbacks after each chunk may stop the transfer before the
            // step below records it: keep what the server already has.
            auto record_sent = [&] {
                action->set_progress(double(sent()));
                row.progress = action->get_percent();
                dao().set_transfer_progress(UPLOAD, row);
            };
            try {
                uploader->iter_upload([&] {
                    ping_batch_id(row, last_ping);
                    action->set_progress(double(sent()));
                    row.progress = action->get_percent();
                    dao().set_transfer_progress(UPLOAD, row);
                    if (row.is_dirty) {
                        logger()->debug("Batch.extraInfo updated with {}",
                            text(QString::fromUtf8(
                                QJsonDocument(row.batch).toJson(QJsonDocument::Compact))));
                        row.batch.remove(QStringLiteral("blobs"));
                        dao().update_upload(row);
                        row.is_dirty = false;
                    }
                    check_row(row);
                });
            } catch (const TransferPaused&) {
                record_sent();
                throw;
            } catch (const TransferCancelled&) {
                record_sent();
                throw;
            }
        } else {
            uploader->upload();
            action->set_progress(action->progress() + double(blob->size));
            row.progress = action->get_percent();
        }

        if (batch.is_s3()) {
            if (batch.blobs.isEmpty())
                uploader->upload();
            row.batch = stored_batch(batch);
            dao().update_upload(row);
        }
    } catch (const quarmo::S3Error& error) {
        if (error.code() != QLatin1String("NoSuchUpload"))
            throw;
        logger()->warn("Either the upload ID does not exist or the it was already completed.");
    } catch (const quarmo::JSONDecodeError&) {
        const QString message
            = QStringLiteral("Cannot parse the server response: invalid data from the server");
        logger()->warn("{}", text(message));
        throw quarmo::HTTPError(500, message);
    }
}

void BaseUploader::ping_batch_id(Upload& row, qint64& last_ping)
{
    quarmo::Batch& batch = *row.batch_obj;
    if (batch.provider.isEmpty())
        return;
    const qint64 now = now_ns();
    if (now - last_ping < PING_INTERVAL_NS)
        return;
    logger()->debug("Pinging the batchId {} to prevent its purgation from the transient store",
        text(repr(batch.uid)));
    batch.get_all();
    last_ping = now;
}

void BaseUploader::complete_upload(
    Upload& row, const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked)
{
    quarmo::Batch& batch = *row.batch_obj;
    blob->batch_id = batch.uid;
    blob->file_idx = 0;
    batch.upload_idx = 1;
    if (!batch.blobs.contains(0))
        batch.blobs.insert(0, blob);
    // Whatever the handler and however the file went, the server checks the
    // batch before it can be linked; a row DONE was completed already.
    if (row.status != TransferStatus::DONE) {
        quarmo::Headers headers { { QStringLiteral("Quarmo-Transaction-Timeout"),
            QString::number(TX_TIMEOUT) } };
        batch.complete(headers, double(TX_TIMEOUT));
    }
}

QJsonObject BaseUploader::link_blob_to_doc(const QString& command, Upload& row,
    const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked, UploadOptions options)
{
    quarmo::Headers link;
    link.set(QStringLiteral("Quarmo-Transaction-Timeout"), QString::number(TX_TIMEOUT));
    if (row.request_uid)
        link.set(QString::fromLatin1(quarmo::IDEMPOTENCY_KEY), *row.request_uid);
    if (chunked)
        link.set(QStringLiteral("X-Batch-No-Drop"), QStringLiteral("true"));

    auto action = LinkingAction::start(row.path, blob->size, m_reporter, row.engine, row.doc_pair);
    action->set_direct_transfer(row.is_direct_transfer);
    FinishAction finish;

    quarmo::Headers headers = options.headers.value_or(quarmo::Headers {});
    headers.update(link);
    try {
        if (row.is_direct_transfer && !options.doc_type.isEmpty()) {
            const QString name = blob->name;
            const QJsonObject body { { "entity-type", "document" }, { "name", name },
                { "type", options.doc_type },
                { "properties",
                    QJsonObject { { "dc:title", name },
                        { "file:content",
                            QJsonObject { { "upload-batch", row.batch_obj->uid },
                                { "upload-fileId", "0" } } } } } };
            quarmo::RequestOptions request;
            request.json = body;
            request.headers = link;
            request.ssl_verify = m_remote.verification_needed();
            request.timeout = double(TX_TIMEOUT);
            // The created document is the answer itself: looking it up again by
            // parent path and name could find another document of that name.
            return m_remote.client()
                .request("POST",
                    m_remote.client().api_path() + QStringLiteral("/path")
                        + quarmo::encode_path(row.remote_parent_path),
                    request)
                .json()
                .toObject();
        }
        quarmo::ExecuteOptions execute;
        execute.input_obj = quarmo::OperationInput::blob(row.batch_obj->uid, 0);
        execute.params = options.params;
        execute.context = options.context;
        execute.headers = headers;
        execute.timeout = options.timeout ? options.timeout : std::optional<double>(TX_TIMEOUT);
        execute.void_op = options.void_op;
        return m_remote.execute(command, execute).object();
    } catch (const std::exception& error) {
        logger()->warn("Error while linking blob to doc: {}", error.what());
        action->set_finalizing_status(QStringLiteral("Error"));
        if (linking_was_refused(error)) {
            row.request_uid = new_request_uid();
            dao().update_upload_requestid(row);
        }
        if (is_not_found(error)) {
            row.status = TransferStatus::ONGOING;
            dao().set_transfer_status(UPLOAD, row);
        }
        throw;
    }
}

} // namespace qferrow
