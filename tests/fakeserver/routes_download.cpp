// Download routes of the fake server: GET files/<repository>/<uid>/<xpath>/<name>,
// the downloadURL of file-system items, with Range support for resumption.
#include <httplib.h>

#include "server.h"

namespace qmfake {

namespace {

// Answers file downloads: the route handler finds the document under the state lock, picks its
// bytes, type and name, then releases the lock and hands them to serve_bytes. That function
// settles the Range header through parse_range, sets the headers and registers a provider that
// sends the body in pieces of at most this size. The bytes travel as a shared pointer, so they
// outlive both the lock and the handler. An active fault can make the range be ignored, cut the
// body short or alter it.
constexpr size_t CHUNK = 64 * 1024;

// "bytes=N-" or "bytes=N-M"; other forms (suffix, several ranges) are not
// understood and the whole content is sent, as HTTP allows.
bool parse_range(const std::string& header, qint64& first, qint64& last)
{
    const QString value = QString::fromStdString(header).trimmed();
    if (!value.startsWith(QLatin1String("bytes=")) || value.contains(QLatin1Char(',')))
        return false;
    const QString spec = value.mid(6);
    const int dash = spec.indexOf(QLatin1Char('-'));
    // "bytes=-500" has its dash at 0, so the suffix form is refused here, as is a value without a
    // dash (-1).
    if (dash <= 0)
        return false;
    bool ok = false;
    first = spec.left(dash).toLongLong(&ok);
    if (!ok || first < 0)
        return false;
    const QString tail = spec.mid(dash + 1);
    // -1 marks an open end: "bytes=5-" gives 5 and -1, "bytes=5-9" gives 5 and 9.
    last = -1;
    if (!tail.isEmpty()) {
        last = tail.toLongLong(&ok);
        if (!ok || last < first)
            return false;
    }
    return true;
}

} // namespace

// The data pointer must not be null. Empty content is allowed: its Range header is not looked at
// and the answer is 200 with an empty body.
void serve_bytes(Ctx& ctx, std::shared_ptr<const QByteArray> data, const QString& mime_type,
    const QString& file_name, bool honour_range)
{
    const qint64 size = data->size();
    qint64 first = 0;
    qint64 last = size - 1;
    bool partial = false;
    ctx.res.set_header("Accept-Ranges", "bytes");
    ctx.res.set_header("Content-Disposition",
        ("attachment; filename*=UTF-8''" + percent_encode_segment(file_name)).toStdString());
    const std::string range = ctx.req.get_header_value("Range");
    if (honour_range && !(ctx.fault && ctx.fault->ignore_range) && !range.empty() && size > 0) {
        qint64 wanted_last = -1;
        if (parse_range(range, first, wanted_last)) {
            if (first >= size) {
                ctx.res.set_header("Content-Range", "bytes */" + std::to_string(size));
                reply_error(ctx.res, 416, QStringLiteral("Requested range not satisfiable"));
                return;
            }
            // The end is clamped to the content: of 10 bytes, "bytes=5-99" gives last 9, length 5
            // and "bytes 5-9/10".
            last = wanted_last < 0 ? size - 1 : std::min(wanted_last, size - 1);
            partial = true;
        } else {
            // parse_range may have stored a start before refusing the rest ("bytes=9-5" leaves 9),
            // so it is put back for the whole content.
            first = 0;
        }
    }
    const std::string type
        = mime_type.isEmpty() ? "application/octet-stream" : mime_type.toStdString();
    ctx.res.status = partial ? 206 : 200;
    if (partial)
        ctx.res.set_header("Content-Range",
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/"
                + std::to_string(size));
    const qint64 length = size == 0 ? 0 : last - first + 1;
    if (length == 0) {
        ctx.res.set_content("", type);
        return;
    }
    // Taken by value, because the provider runs after the handler has returned. -1 means no cut;
    // otherwise the limit counts bytes of this body, not of the file.
    const qint64 cut = ctx.fault ? ctx.fault->cut_after : -1;
    const bool alter = ctx.fault && ctx.fault->alter_body;
    // Streamed in chunks from the shared blob: large contents are never copied whole.
    ctx.res.set_content_provider(static_cast<size_t>(length), type,
        [data, first, cut, alter](size_t offset, size_t remaining, httplib::DataSink& sink) {
            // With a cut at 100000, a longer body goes out as 65536 bytes, then 34464, and the
            // call at offset 100000 ends it.
            size_t n = std::min(remaining, CHUNK);
            if (cut >= 0) {
                if (offset >= static_cast<size_t>(cut))
                    return false; // drops the connection mid-body
                n = std::min(n, static_cast<size_t>(cut) - offset);
            }
            if (alter && offset == 0) {
                // The first byte flipped on the way: same length, other digest.
                QByteArray chunk(data->constData() + first, static_cast<int>(n));
                // Done on a private copy: the blob is shared and must stay intact for later
                // downloads.
                chunk[0] = static_cast<char>(chunk[0] ^ 0x20);
                return sink.write(chunk.constData(), n);
            }
            return sink.write(data->constData() + first + offset, n);
        });
}

void add_download_routes(Server& server)
{
    // The xpath may hold "/" ("files:files/0/file"): the name is the last segment.
    server.add("GET", "files/([^/]+)/([0-9a-fA-F-]+)/(.+)/([^/]*)", Access::User, [](Ctx& ctx) {
        const QString uid = ctx.arg(2).toLower();
        const QString xpath = ctx.arg(3);
        const QString wanted = ctx.arg(4);
        std::shared_ptr<const QByteArray> data;
        QString mime_type;
        QString name;
        {
            // The document pointer is used only inside this block; what the reply needs is copied
            // or shared out of it.
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            const DocumentTree& tree = *ctx.state.tree;
            const Document* doc = tree.get(uid);
            // A missing document and an unreadable one get the same 404, unlike the REST routes,
            // which answer 403 for the second.
            if (!doc || tree.level_for(uid, ctx.user) < Level::Read)
                throw HttpError(404, QStringLiteral("No document %1").arg(uid));
            // A Note keeps its text in the document itself, so these two xpaths serve that text as
            // UTF-8. On other types they go to blob_at like any xpath.
            const bool note_xpath
                = xpath == QLatin1String("note:note") || xpath == QLatin1String("blobholder:0");
            if (note_xpath && doc->type == QLatin1String("Note")) {
                data = std::make_shared<const QByteArray>(doc->note.toUtf8());
                mime_type = doc->note_mime_type;
                name = doc->title;
            } else if (const Blob* blob = DocumentTree::blob_at(*doc, xpath)) {
                data = blob->data;
                mime_type = blob->mime_type;
                name = blob->name;
            } else {
                throw HttpError(404, QStringLiteral("No blob at %1").arg(xpath));
            }
            // The address names the file: another name (one encoded twice,
            // say) finds nothing.
            if (wanted != name)
                throw HttpError(404, QStringLiteral("No file %1 at %2").arg(wanted, xpath));
        }
        serve_bytes(ctx, data, mime_type, name, true);
    });
}

} // namespace qmfake
