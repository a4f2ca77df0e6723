// The quoted text form of a value in messages: texts in single quotes with
// "\" and "'" escaped, numbers as digits, decimals with a fractional part.
#pragma once

#include <optional>

#include <QString>

namespace qferrow {

QString repr(const QString& text);
QString repr(const char* text);
QString repr(qint64 number);
inline QString repr(int number) { return repr(static_cast<qint64>(number)); }
QString repr(double number);
QString repr(bool value);

template <typename T>
QString repr(const std::optional<T>& value)
{
    return value ? repr(*value) : QStringLiteral("None");
}

} // namespace qferrow
