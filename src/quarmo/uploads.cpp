/*
 * Asks the server about its upload handlers, opens new batches and reads their state. The methods
 * build a path under API_PATH and send it through the shared client; batch then turns the answer
 * into a Batch tied to that client, through which files can be uploaded.
 */
#include "quarmo/uploads.h"

#include <QJsonArray>

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace quarmo {

UploadsAPI::UploadsAPI(Client& client)
    : m_client(client)
{ }

bool UploadsAPI::has_s3(std::optional<Verify> ssl_verify)
{
    RequestOptions options = RequestOptions::for_json();
    options.ssl_verify = ssl_verify;
    Response response = m_client.request(
        "GET", QLatin1String(API_PATH) + QStringLiteral("/upload/handlers"), options);
    const QJsonArray handlers
        = response.json().toObject().value(QLatin1String("handlers")).toArray();
    for (const QJsonValue& handler : handlers) {
        // An entry that is not an object, or has no name, reads as empty text here and is passed
        // over.
        if (handler.toObject().value(QLatin1String("name")).toString()
            == QLatin1String(UP_AMAZON_S3))
            return true;
    }
    return false;
}

Batch UploadsAPI::batch(const QString& handler, const Headers& headers)
{
    RequestOptions options = RequestOptions::for_json();
    options.headers = headers;
    const QString name = handler.isEmpty() ? QStringLiteral("default") : handler;
    Response response = m_client.request("POST",
        QLatin1String(API_PATH) + QStringLiteral("/upload/new/")
            + url_quote(name),
        options);
    const QJsonValue answer = response.json();
    if (!answer.isObject())
        throw JSONDecodeError(QStringLiteral("The batch answer is not a JSON object"));
    Batch batch = Batch::from_dict(m_client, answer.toObject());
    // An answer that names no provider takes the handler that was asked for, "default" included.
    if (batch.provider.isEmpty())
        batch.provider = name;
    batch.empty = true;
    return batch;
}

QJsonValue UploadsAPI::get(const QString& batch_id, std::optional<int> file_idx)
{
    QString path = QLatin1String(API_PATH) + QStringLiteral("/upload/")
        + url_quote(batch_id);
    // Tests whether an index was given, not its value, so index 0 still asks for the first blob.
    if (file_idx)
        path += QLatin1Char('/') + QString::number(*file_idx);
    return m_client.request("GET", path, RequestOptions::for_json()).json();
}

} // namespace quarmo
