// Readable failure messages for Qt values in GoogleTest assertions.
#pragma once

#include <optional>
#include <ostream>

#include <QByteArray>
#include <QString>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out)
{
    *out << '"'
         << (bytes.size() > 200 ? bytes.left(200).toStdString() + "..." : bytes.toStdString())
         << '"';
}
