/*
 * Builds the text of a value for messages, one overload per type. The C string form decodes UTF-8
 * and hands over to the QString form, which does the quoting and escaping; numbers and booleans
 * come out unquoted.
 */
#include "qferrow/repr.h"

#include <algorithm>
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

QString repr(const char* text)
{
    return repr(QString::fromUtf8(text));
}

QString repr(qint64 number)
{
    return QString::number(number);
}

QString repr(double number)
{
    if (std::isnan(number))
        return QStringLiteral("nan");
    if (std::isinf(number))
        return number > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // Zero leaves here because its logarithm below would be minus infinity; only the sign bit
    // tells -0.0 from 0.0.
    if (number == 0)
        return std::signbit(number) ? QStringLiteral("-0.0") : QStringLiteral("0.0");
    // The fewest significant digits that read back the same value.
    int digits = 17;
    for (int precision = 1; precision <= 17; ++precision) {
        if (QString::number(number, 'e', precision - 1).toDouble() == number) {
            digits = precision;
            break;
        }
    }
    const int exponent = static_cast<int>(std::floor(std::log10(std::abs(number))));
    // Plain notation for ordinary magnitudes (10.0, 0.001), exponents beyond.
    if (exponent < -4 || exponent >= 16)
        return QString::number(number, 'e', digits - 1);
    // 1500.0 has 2 digits and exponent 3, so no decimals: "1500", then ".0" is added. 0.25 has 2
    // digits and exponent -1, so 2 decimals.
    QString text = QString::number(number, 'f', std::max(0, digits - 1 - exponent));
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString repr(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

} // namespace qferrow
