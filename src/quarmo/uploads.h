// The server's upload service: handlers, new batches and their state. The
// batches themselves and their uploaders are in batch.h.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

#include "quarmo/batch.h"
#include "quarmo/headers.h"
#include "quarmo/http.h"

namespace quarmo {

class Client;

class UploadsAPI
{
public:
    explicit UploadsAPI(Client& client);
    // Whether the server offers the S3 upload handler (UP_AMAZON_S3).
    bool has_s3(std::optional<Verify> ssl_verify = {});
    // A new batch on `handler` (empty: the default handler). JSONDecodeError
    // when the answer is not JSON.
    Batch batch(const QString& handler = {}, const Headers& headers = {});
    // A blob of a batch, or the batch itself without `file_idx`; HTTPError 404
    // when the batch is gone.
    QJsonValue get(const QString& batch_id, std::optional<int> file_idx = {});

private:
    Client& m_client;
};

} // namespace quarmo
