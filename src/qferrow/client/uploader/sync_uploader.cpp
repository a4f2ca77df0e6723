/*
 * Runs the shared upload flow with rows looked up by local path, and drops the row after linking
 * unless the caller keeps it.
 */
#include "qferrow/client/uploader/sync_uploader.h"

#include "qferrow/dao/engine.h"

namespace qferrow {

std::optional<Upload> SyncUploader::get_upload(
    const QString& path, std::optional<qint64> /*doc_pair*/) const
{
    std::optional<Upload> row = dao().get_upload(dao::EngineDAO::TransferLookup::of_path(path));
    // A Direct Transfer row for the same path belongs to another flow and must not be resumed
    // here.
    if (row && row->is_direct_transfer)
        return std::nullopt;
    return row;
}

QJsonObject SyncUploader::upload(const QString& file_path, const QString& command,
    const std::optional<QString>& filename, UploadOptions options)
{
    // Read now because options is moved away by the next call.
    const bool keep = options.keep_transfer;
    QJsonObject document = upload_impl(file_path, command, filename, std::move(options));
    if (!keep)
        dao().remove_transfer(QStringLiteral("upload"), std::nullopt, file_path);
    return document;
}

} // namespace qferrow
