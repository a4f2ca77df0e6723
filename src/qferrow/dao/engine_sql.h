// Pieces shared by the account store's pair queries: LIKE patterns with their
// wildcards escaped, stored path and time texts, and a transaction on the
// calling thread's connection.
#pragma once

#include <mutex>
#include <optional>

#include <QDateTime>
#include <QString>

#include "qferrow/dao/adapters.h"
#include "qferrow/dao/base.h"

namespace qferrow::dao::sql {

// The literal part of a LIKE pattern whose escape character is "\".
inline QString like_escape(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

// The pattern of "begins with `text`".
inline QString like_prefix(const QString& text)
{
    return like_escape(text) + QLatin1Char('%');
}

// A root-relative local path, or an absolute one, in its stored form.
inline QString stored(const QString& path)
{
    return adapt_path(path);
}

// The last component of a "/"-separated path ("" for the root).
inline QString last_component(const QString& path)
{
    return path.section(QLatin1Char('/'), -1);
}

// The parent of a root-relative path in its stored form; none for the root.
inline std::optional<QString> stored_parent(const QString& path)
{
    const QString form = stored(path);
    if (form == QLatin1String("/"))
        return std::nullopt;
    const int slash = form.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : form.left(slash);
}

// Times the client records itself: UTC, "%Y-%m-%d %H:%M:%S".
QString utc_now();
// A date-time's own fields in the stored form; null for an invalid one.
SqlValue date_value(const std::optional<QDateTime>& value);

// A transaction on the calling thread's connection, under the store's lock.
// Inside one already open on that connection it only joins it. Rolled back
// when left without commit().
class Transaction
{
public:
    explicit Transaction(const BaseDAO& dao);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    AutoRetryCursor& cursor() { return m_cursor; }
    void commit();

private:
    std::lock_guard<StoreLock> m_guard;
    AutoRetryCursor m_cursor;
    bool m_owner = false;
    bool m_done = false;
};

} // namespace qferrow::dao::sql
