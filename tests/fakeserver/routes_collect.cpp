// An analytics collector beside the server: "POST collect" takes a
// URL-encoded form as the Measurement Protocol's collect endpoint does and
// keeps it decoded; "GET /__fake/collected" lists what came.
#include <httplib.h>

#include <QUrl>

#include "server.h"

namespace qmfake {

namespace {

// Form decoding: "+" is a blank, then percent escapes; the last of a repeated name holds.
QString form_decode(const QByteArray& text)
{
    QByteArray bytes = text;
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

QJsonObject decode_form(const std::string& body)
{
    QJsonObject form;
    for (const QByteArray& pair : QByteArray::fromStdString(body).split('&')) {
        if (pair.isEmpty())
            continue;
        const int equal = pair.indexOf('=');
        const QByteArray name = equal < 0 ? pair : pair.left(equal);
        const QByteArray value = equal < 0 ? QByteArray() : pair.mid(equal + 1);
        form.insert(form_decode(name), form_decode(value));
    }
    return form;
}

// The collector's usual answer: a transparent 1x1 GIF.
const unsigned char PIXEL[] = { 0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3b };

} // namespace

QJsonArray collected_json(State& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.collected;
}

void add_collector_routes(Server& server)
{
    server.add("POST", "collect", Access::Public, [](Ctx& ctx) {
        if (!ctx.header("Content-Type").startsWith(QLatin1String("application/x-www-form-urlencoded")))
            throw HttpError(400, QStringLiteral("A URL-encoded form is required"));
        const QJsonObject form = decode_form(ctx.body);
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            ctx.state.collected.append(form);
        }
        ctx.res.status = 200;
        ctx.res.set_content(reinterpret_cast<const char*>(PIXEL), sizeof PIXEL, "image/gif");
    });
    server.add("GET", "__fake/collected", Access::Public,
        [](Ctx& ctx) { ctx.reply_json(collected_json(ctx.state)); });
}

} // namespace qmfake
