#include "qferrow/osi/windows/windows_extension_listener.h"

#include <QDir>

#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/osi/extension.h"

namespace qferrow {

namespace {

// Code page 1252 between 0x80 and 0x9f; 0 where it defines no character.
constexpr ushort CP1252_HIGH[32] = { 0x20ac, 0, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
    0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017d, 0, 0, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0, 0x017e, 0x0178 };

std::optional<QString> cp1252(const QByteArray& bytes, bool strict)
{
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0)
            continue;
        if (b >= 0x80 && b < 0xa0) {
            const ushort u = CP1252_HIGH[b - 0x80];
            if (!u && strict)
                return std::nullopt;
            text += u ? QChar(u) : QChar(QChar::ReplacementCharacter);
        } else {
            text += QChar(b); // the rest is Latin-1
        }
    }
    return text;
}

std::optional<QString> utf16le(QByteArray bytes, bool strict)
{
    if (bytes.startsWith("\xff\xfe"))
        bytes.remove(0, 2);
    if (bytes.size() % 2)
        return std::nullopt;
    QString text(bytes.size() / 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i) {
        text[i] = QChar(static_cast<ushort>(static_cast<unsigned char>(bytes[2 * i])
            | static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    if (!strict)
        return text;
    // A surrogate stands only in a whole pair.
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return std::nullopt;
    }
    return text;
}

} // namespace

bool is_utf16le_request(const QByteArray& bytes)
{
    return bytes.startsWith("\xff\xfe") || (bytes.size() >= 2 && bytes[0] == '{' && bytes[1] == 0);
}

WindowsExtensionListener::WindowsExtensionListener(Manager& manager, quint16 port, QObject* parent)
    : ExtensionListener(manager, port, parent)
{
    m_explorer_name = QStringLiteral("Explorer");
    m_handlers.emplace(QStringLiteral("getFileIconId"),
        [this](const QJsonValue& value) { return get_file_icon_id(value); });
}

int WindowsExtensionListener::line_end(const QByteArray& bytes) const
{
    if (!is_utf16le_request(bytes))
        return ExtensionListener::line_end(bytes);
    // A line feed is one whole code unit, 0A 00.
    for (int i = 0; i + 1 < bytes.size(); i += 2) {
        if (bytes[i] == '\n' && bytes[i + 1] == 0)
            return i + 2;
    }
    return -1;
}

std::optional<QString> WindowsExtensionListener::decode(const QByteArray& bytes, bool strict) const
{
    return is_utf16le_request(bytes) ? utf16le(bytes, strict) : cp1252(bytes, strict);
}

QByteArray WindowsExtensionListener::encode(const QString& text) const
{
    // A NUL after every character: the UTF-16LE form of the ASCII text.
    QString spaced;
    spaced.reserve(text.size() * 2);
    for (const QChar c : text) {
        spaced += c;
        spaced += QChar(0);
    }
    return spaced.toUtf8();
}

std::optional<JsonMembers> WindowsExtensionListener::get_file_icon_id(const QJsonValue& value) const
{
    if (!value.isString())
        return std::nullopt;
    const QString received = value.toString().normalized(QString::NormalizationForm_C);
    // The item named once "." and ".." are resolved: the account test and the
    // status both see that one, so "<account>\..\secret" is outside.
    const QString path = QDir::cleanPath(QDir::fromNativeSeparators(received));
    const auto engine = get_engine(path);
    if (!engine)
        return std::nullopt;
    const auto relative = strictly_inside(path, engine->local_folder());
    if (!relative)
        return std::nullopt;
    const auto pair = engine->dao().get_state_from_local(*relative);
    if (!pair)
        return std::nullopt;
    const auto status = get_formatted_status(&*pair, QDir::toNativeSeparators(path));
    if (!status)
        return std::nullopt;
    return JsonMembers { { QStringLiteral("value"), status->value() },
        { QStringLiteral("path"), received } };
}

} // namespace qferrow
