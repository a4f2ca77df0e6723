#include "qferrow/repr.h"

#include <cmath>

namespace qferrow {

QString repr(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('\'');
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
            out += QLatin1Char('\\');
        out += c;
    }
    out += QLatin1Char('\'');
    return out;
}

QString repr(const char* text) { return repr(QString::fromUtf8(text)); }

QString repr(qint64 number) { return QString::number(number); }

QString repr(double number)
{
    if (std::isnan(number))
        return QStringLiteral("nan");
    if (std::isinf(number))
        return number > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    QString text = QString::number(number, 'g', 17);
    // Shortest form that reads back the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        const QString candidate = QString::number(number, 'g', precision);
        if (candidate.toDouble() == number) {
            text = candidate;
            break;
        }
    }
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString repr(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

} // namespace qferrow
