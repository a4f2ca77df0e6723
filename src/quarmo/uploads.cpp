#include "quarmo/uploads.h"

#include <QFileInfo>
#include <QJsonArray>

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace quarmo {

FileBlob::FileBlob(const QString& file_path, const QString& type)
    : path(file_path)
    , name(QFileInfo(file_path).fileName())
    , size(QFileInfo(file_path).size())
    , mimetype(type.isEmpty() ? guess_mimetype(file_path) : type)
    , m_file(file_path)
{ }

Uploader::~Uploader() = default;

UploadsAPI::UploadsAPI(Client& client)
    : m_client(client)
{ }

bool UploadsAPI::has_s3(std::optional<Verify> ssl_verify)
{
    RequestOptions options;
    options.ssl_verify = ssl_verify;
    Response response = m_client.request(
        "GET", QLatin1String(API_PATH) + QStringLiteral("/upload/handlers"), options);
    const QJsonArray handlers
        = response.json().toObject().value(QLatin1String("handlers")).toArray();
    for (const QJsonValue& handler : handlers) {
        if (handler.toObject().value(QLatin1String("name")).toString()
            == QLatin1String(UP_AMAZON_S3))
            return true;
    }
    return false;
}

} // namespace quarmo
