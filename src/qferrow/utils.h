// Small shared helpers done one way for the whole program: text and bytes,
// human-readable sizes and shortened names, the SQLite text form of dates,
// thread and pseudo-process ids, the OS locale and task labels.
//
// Paths, names and the read-only locker are in path_utils.h, streaming
// digests in file_digest.h, protocol URLs in protocol_url.h and the
// single-instance lock in pid_lock_file.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace qferrow {

// ----------------------------------------------------------------- text and bytes

// Strict UTF-8 decoding: ValueError on bytes that are not valid UTF-8
// (callers rely on it to tell text from other bytes).
QString force_decode(const QByteArray& value);
inline QString force_decode(const QString& value)
{
    return value;
}
QByteArray force_encode(const QString& value);
inline QByteArray force_encode(const QByteArray& value)
{
    return value;
}

// True when the text reads as a hexadecimal number: optional blanks around,
// an optional sign, an optional "0x", digits possibly grouped by single "_".
bool is_hexastring(const QString& text);

// "1.5 KiB", "157.4 GiB", "-2.0 MiB"; past "Zi" the value in "Yi" with "," between thousands.
QString sizeof_fmt(double num, const QString& suffix = QStringLiteral("B"));

// A text longer than `limit` code points becomes its first limit/2 - 1 code
// points, "…" and its last limit - limit/2 code points (exactly `limit` in all).
// Counting code points keeps characters outside the basic plane whole.
QString shortify(const QString& text, int limit = 50);
// Names longer than 70 code points through shortify(name, 70).
QString short_name(const QString& name);
QString short_name(const QByteArray& name);

// Consecutive groups of `count` items, the last one shorter when needed.
template <typename T>
std::vector<std::vector<T>> grouper(const std::vector<T>& items, std::size_t count)
{
    std::vector<std::vector<T>> groups;
    if (count == 0)
        return groups;
    for (std::size_t i = 0; i < items.size(); i += count) {
        const auto end = std::min(items.size(), i + count);
        groups.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
            items.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return groups;
}

// ----------------------------------------------------------------- time

// The stored text up to its first "." read as "%Y-%m-%d %H:%M:%S". The result
// carries the stored fields unchanged (time spec Qt::UTC, so no daylight-saving
// shift can alter them); no value when the text does not read.
std::optional<QDateTime> get_date_from_sqlite(const QString& text);
inline std::optional<QDateTime> get_date_from_sqlite(const std::optional<QString>& text)
{
    return text ? get_date_from_sqlite(*text) : std::nullopt;
}
// Whole seconds since 1970-01-01 00:00:00, the value's fields read as UTC; 0 for no value.
qint64 get_timestamp_from_date(const std::optional<QDateTime>& value);
// The value's own fields as "%Y-%m-%d %H:%M:%S" (no zone conversion, no fraction).
QString adapt_datetime_iso(const QDateTime& value);
qint64 current_milli_time();
// I_LOVE_XMAS=1, or the UTC day of the year is 354 or later.
bool today_is_special(const QDateTime& now = QDateTime::currentDateTimeUtc());

// ----------------------------------------------------------------- process and environment

// The OS's native id of the calling thread (never 0).
qint64 current_thread_id();
// zlib's CRC-32 of the path's UTF-8 bytes: a stable stand-in process id for
// documents that an application reports without holding the file open.
quint32 compute_fake_pid_from_path(const QString& path);
quint32 compute_fake_pid_from_path(const QByteArray& path);
// "<language>.<encoding>", for instance "en_US.UTF-8"; either part may be
// empty. Of the process's character-type locale, which the start script takes
// from the environment.
QString get_current_locale();
// The translated label of a server workflow task directive (Translator must exist).
QString get_task_type(const QString& directive);

} // namespace qferrow
