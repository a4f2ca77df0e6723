// The update site that tests publish: static files under "update-site/",
// answered as a plain web server would (no authentication, 404 for anything
// not published), and "POST /__fake/update-file" to publish one.
#include <httplib.h>

#include "server.h"

namespace qmfake {

namespace {

// Keeps the published files in memory by relative path: the POST route stores them and the GET
// route serves them. The bytes are shared and constant, so publishing a path again swaps the
// pointer while a running download keeps the content it began with. Files normally go out through
// serve_bytes; the no_content_length fault switches to a stream in pieces of at most CHUNK bytes.
constexpr size_t CHUNK = 64 * 1024;

} // namespace

void add_update_site_routes(Server& server)
{
    server.add("GET", "update-site/(.+)", Access::Public, [](Ctx& ctx) {
        const QString path = ctx.arg(1);
        std::shared_ptr<const QByteArray> data;
        {
            // Only the pointer is copied under the lock; the sending happens without it.
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            const auto it = ctx.state.update_files.find(path);
            if (it == ctx.state.update_files.end())
                throw HttpError(404, QStringLiteral("Not found: %1").arg(path));
            data = it->second;
        }
        if (!(ctx.fault && ctx.fault->no_content_length)) {
            serve_bytes(ctx, data, QStringLiteral("application/octet-stream"),
                path.section(QLatin1Char('/'), -1), false);
            return;
        }
        // Chunked transfer encoding: the answer carries no Content-Length.
        ctx.res.status = 200;
        // httplib calls this repeatedly, after the handler has returned, so the lambda owns both
        // the data and its position. 150,000 bytes go out as 65,536, 65,536 and 18,928, and the
        // next call ends the stream. An empty file ends at the first call.
        ctx.res.set_chunked_content_provider("application/octet-stream",
            [data, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                const size_t size = static_cast<size_t>(data->size());
                if (sent >= size) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min(CHUNK, size - sent);
                if (!sink.write(data->constData() + sent, n))
                    return false;
                sent += n;
                return true;
            });
    });
    server.add("POST", "__fake/update-file", Access::Public, [](Ctx& ctx) {
        const QJsonObject body = ctx.json_body();
        const QString path = body.value("path").toString();
        // Two dots are refused anywhere in the path, so a name such as "a..b" is too.
        if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("..")))
            throw HttpError(400, QStringLiteral("A relative path is required"));
        QByteArray content = body.value("content").toString().toUtf8();
        // For binary files; it wins over "content" when both are given.
        if (body.contains("content_base64"))
            content = QByteArray::fromBase64(body.value("content_base64").toString().toLatin1());
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.state.update_files[path] = std::make_shared<const QByteArray>(content);
        ctx.reply_no_content();
    });
}

} // namespace qmfake
