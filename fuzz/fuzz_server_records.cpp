// The readers of what the server sends: file-system items, documents, blobs,
// batch uploads. Input is JSON text (invalid JSON is skipped: the HTTP layer
// refuses it before these readers see it).
#include <QJsonDocument>

#include "fuzz_common.h"
#include "qferrow/objects.h"
#include "quarmo/batch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(fuzzing::bytes(data, size), &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    const QJsonValue value = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    fuzzing::expect_clean([&] { qferrow::RemoteFileInfo::from_dict(value); });
    fuzzing::expect_clean([&] {
        const auto info = qferrow::QuarmoDocumentInfo::from_dict(value);
        info.get_blob(QStringLiteral("file:content"));
        info.get_blob(QStringLiteral("files:files/0/file"));
    });
    fuzzing::expect_clean([&] { qferrow::Blob::from_dict(value); });
    fuzzing::expect_clean([&] { qferrow::SubTypeEnricher::from_dict(value); });
    if (doc.isObject())
        fuzzing::expect_clean([&] { quarmo::UploadedBlob::from_json(doc.object()); });
    return 0;
}
