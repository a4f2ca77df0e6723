// Uploads of the synchronisation handlers and of Direct Edit: their rows
// are found by local path and removed once the document is linked.
#pragma once

#include "qferrow/client/uploader/base_uploader.h"

namespace qferrow {

class SyncUploader : public BaseUploader
{
public:
    using BaseUploader::BaseUploader;

    std::optional<Upload> get_upload(
        const QString& path, std::optional<qint64> doc_pair) const override;
    // A failed upload keeps its row for the next attempt.
    QJsonObject upload(const QString& file_path, const QString& command = {},
        const std::optional<QString>& filename = std::nullopt, UploadOptions options = {}) override;
};

} // namespace qferrow
