/*
 * Builds JSON text by plain appending, so blanks, member order and escapes come out the same on
 * each run. Both the object and the array writer pass their strings through json_quote, the one
 * place where escaping happens. No state is kept between calls.
 */
#include "qferrow/osi/json_text.h"

namespace qferrow {

QString json_quote(const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    // UTF-16 code units: a character beyond U+FFFF is already its surrogate pair.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Each short escape goes on to the next character with continue; only the default case
        // leaves the switch for the range test below.
        switch (u) {
        case '"':
            out += QLatin1String("\\\"");
            continue;
        case '\\':
            out += QLatin1String("\\\\");
            continue;
        case '\b':
            out += QLatin1String("\\b");
            continue;
        case '\f':
            out += QLatin1String("\\f");
            continue;
        case '\n':
            out += QLatin1String("\\n");
            continue;
        case '\r':
            out += QLatin1String("\\r");
            continue;
        case '\t':
            out += QLatin1String("\\t");
            continue;
        default:
            break;
        }
        if (u >= 0x20 && u < 0x7f) {
            out += c;
            continue;
        }
        out += QLatin1String("\\u");
        out += QLatin1Char(hex[(u >> 12) & 0xf]);
        out += QLatin1Char(hex[(u >> 8) & 0xf]);
        out += QLatin1Char(hex[(u >> 4) & 0xf]);
        out += QLatin1Char(hex[u & 0xf]);
    }
    out += QLatin1Char('"');
    return out;
}

QString json_object_text(const std::optional<JsonMembers>& members)
{
    // An absent object and an empty one differ: the first gives null, the second {}.
    if (!members)
        return QStringLiteral("null");
    QString out = QStringLiteral("{");
    bool first = true;
    for (const auto& [key, value] : *members) {
        if (!first)
            out += QLatin1String(", ");
        first = false;
        out += json_quote(key);
        out += QLatin1String(": ");
        out += json_quote(value);
    }
    out += QLatin1Char('}');
    return out;
}

QString json_array_text(const QStringList& items)
{
    QString out = QStringLiteral("[");
    for (int i = 0; i < items.size(); ++i) {
        if (i)
            out += QLatin1String(", ");
        out += json_quote(items[i]);
    }
    out += QLatin1Char(']');
    return out;
}

} // namespace qferrow
