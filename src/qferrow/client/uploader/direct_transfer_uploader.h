// Direct Transfer items: files imported into a server folder (optionally as
// a chosen document type) and folders created there, with the duplicate rule
// of their session, per-file metrics and the session's item list. Rows are
// found by pair id; the Direct Transfer handler removes them.
#pragma once

#include "qferrow/client/uploader/base_uploader.h"

namespace qferrow {

class DirectTransferUploader : public BaseUploader
{
public:
    using BaseUploader::BaseUploader;

    std::optional<Upload> get_upload(
        const QString& path, std::optional<qint64> doc_pair) const override;
    QJsonObject upload(const QString& file_path, const QString& command = {},
        const std::optional<QString>& filename = std::nullopt, UploadOptions options = {}) override;

    // The item: the created document, or an empty mapping when the duplicate
    // rule "ignore" found one of that name. Without `store_item` the item is
    // not listed in its session: the caller lists it as it ends the item.
    QJsonObject upload(const QString& file_path, const DocPair& doc_pair,
        const QString& engine_uid = {}, bool store_item = true);

private:
    // The idempotency key of a folder's creation; none without a session or
    // with idempotent requests off.
    std::optional<QString> folder_request_key(const DocPair& pair, const QString& engine_uid) const;
};

} // namespace qferrow
