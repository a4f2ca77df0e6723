// The flow shared by every upload: the content goes into a server batch (in
// one request or in chunks), then an operation links the batch's blob to a
// document. A row of the Uploads table outlives the uploader, so that an
// interrupted upload resumes from the chunks the server holds, and is the
// channel through which other threads pause or cancel a running upload.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QJsonObject>
#include <QString>

#include "qferrow/objects.h"
#include "quarmo/quarmo.h"

namespace qferrow {

class Remote;
class ActionReporter;

namespace dao {
class EngineDAO;
}

// The named values of an upload: the first group describes the row, the
// rest goes to the linking step.
struct UploadOptions
{
    std::optional<qint64> doc_pair;
    QString engine_uid;
    bool is_direct_edit = false;
    bool is_direct_transfer = false;
    QString remote_parent_path;
    QString remote_parent_ref;

    QJsonObject params; // the operation's parameters (parentId, id, overwrite, document, xpath...)
    QJsonObject context;
    std::optional<quarmo::Headers> headers;
    std::optional<double> timeout; // default TX_TIMEOUT
    QString doc_type; // Direct Transfer: a chosen document type
    // The file's type when the caller already guessed it (a costly look-up).
    QString mimetype;
    bool void_op = false;
    // The row outlives the linking: its caller drops it once the document is
    // recorded, so that a crash in between links again with the same key.
    bool keep_transfer = false;
    // Called once the server holds the content, right before it is linked:
    // what it raises ends the upload there, the document untouched.
    std::function<void()> before_linking;
};

class BaseUploader
{
public:
    explicit BaseUploader(Remote& remote, ActionReporter* reporter = nullptr);
    virtual ~BaseUploader();

    Remote& remote() const { return m_remote; }
    dao::EngineDAO& dao() const { return *m_dao; }

    // The stored row of an item, or nothing.
    virtual std::optional<Upload> get_upload(
        const QString& path, std::optional<qint64> doc_pair) const = 0;
    // The linked document.
    virtual QJsonObject upload(const QString& file_path, const QString& command = {},
        const std::optional<QString>& filename = std::nullopt, UploadOptions options = {})
        = 0;

    // The whole flow; the linked document.
    QJsonObject upload_impl(const QString& file_path, const QString& command,
        const std::optional<QString>& filename, UploadOptions options);

    // How often a batch with a provider name is read so that the server keeps it.
    static constexpr qint64 PING_INTERVAL_NS = 3300000000000LL;

protected:
    // The injectable monotonic clock of the keep-alive ping, in ns.
    virtual qint64 now_ns() const;

private:
    Upload get_transfer(const QString& file_path, const quarmo::FileBlob& blob,
        const QString& command, const UploadOptions& options, bool chunked);
    void handle_transfer_status(const Upload& row) const;
    // The row read again: a pause or cancellation made meanwhile stops the
    // upload here (UploadPaused, UploadCancelled).
    void check_row(const Upload& row) const;
    void upload_chunks(Upload& row, const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked);
    void ping_batch_id(Upload& row, qint64& last_ping);
    void complete_upload(
        Upload& row, const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked);
    QJsonObject link_blob_to_doc(const QString& command, Upload& row,
        const std::shared_ptr<quarmo::FileBlob>& blob, bool chunked, UploadOptions options);

    Remote& m_remote;
    dao::EngineDAO* m_dao;
    ActionReporter* m_reporter;
};

// Whether a failed linking request surely reached the server and was
// refused, so that its idempotency key can be given up. A lost answer
// (connection cut, time-out) or a request still running on the server keeps
// its key: sent again, it is answered with the first request's result.
bool linking_was_refused(const std::exception& error);

} // namespace qferrow
