/*
 * Turns raw values into the forms the rest of the program compares, stores or shows: strict UTF-8
 * text, readable sizes, shortened names, SQLite dates, numeric ids, the locale and task labels.
 * Several functions pass their input through a function-local static LruCache, with the real work
 * in a lambda. That holds only while the result depends on nothing but the cache key, so a new
 * parameter must also enter the key. The remaining state is read from outside: the clock, the
 * environment, the process locale and the thread id.
 */
#include "qferrow/utils.h"

#include <clocale>
#include <cmath>

#include <QLocale>
#include <QRegularExpression>
#include <QTextCodec>
#include <QThread>
#include <QVector>

#include <zlib.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/lru_cache.h"
#include "qferrow/translator.h"

namespace qferrow {

namespace {

// (number, suffix) as one text key.
QString sizeof_key(double num, const QString& suffix)
{
    // 17 significant digits tell any two different doubles apart, so two sizes never share a
    // cached text. The control character keeps the number from running into the suffix.
    return QString::number(num, 'g', 17) + QLatin1Char('\x1f') + suffix;
}

QString with_thousands(const QString& fixed)
{
    // fixed is "[-]digits.d"
    const int dot = fixed.indexOf(QLatin1Char('.'));
    const bool negative = fixed.startsWith(QLatin1Char('-'));
    QString integer = fixed.mid(negative ? 1 : 0, dot - (negative ? 1 : 0));
    // Commas go in from the right, so the positions still to visit do not shift. "-1234567.8"
    // gives integer "1234567", then "1234,567" at i = 4 and "1,234,567" at i = 1; the sign and
    // ".8" are put back below.
    for (int i = integer.size() - 3; i > 0; i -= 3)
        integer.insert(i, QLatin1Char(','));
    return (negative ? QStringLiteral("-") : QString()) + integer + fixed.mid(dot);
}

QString compute_sizeof_fmt(double num, const QString& suffix)
{
    static const char* const units[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi" };
    for (const char* unit : units) {
        // The absolute value lets negative sizes scale too: -2097152 is divided twice and gives
        // "-2.0 MiB" with suffix "B".
        if (std::fabs(num) < 1024.0)
            return QString::asprintf("%3.1f ", num) + QLatin1String(unit) + suffix;
        num /= 1024.0;
    }
    // Reached after eight divisions, one for each unit in the table, so what is left counts in Yi
    // and may itself exceed 1024.
    return with_thousands(QString::asprintf("%.1f", num)) + QStringLiteral(" Yi") + suffix;
}

} // namespace

// ----------------------------------------------------------------- text and bytes

QString force_decode(const QByteArray& value)
{
    QTextCodec::ConverterState state;
    const QString text
        = QTextCodec::codecForName("UTF-8")->toUnicode(value.constData(), value.size(), &state);
    // A multi-byte sequence cut off at the end counts as remaining, not invalid, so both counters
    // are needed: a final lone 0xC3 is refused through the second one.
    if (state.invalidChars > 0 || state.remainingChars > 0)
        throw ValueError(QStringLiteral("The data is not valid UTF-8 text"));
    return text;
}

QByteArray force_encode(const QString& value)
{
    return value.toUtf8();
}

bool is_hexastring(const QString& text)
{
    static LruCache<QString, bool> cache(32);
    return cache.get_or_compute(text, [&] {
        // The anchors make the whole text count and at least one digit is required: "0x_ff" and "
        // -1f " pass, while "", "0x" and "1__2" do not.
        static const QRegularExpression hex(
            QStringLiteral("\\A\\s*[+-]?(?:0[xX]_?)?[0-9a-fA-F]+(?:_[0-9a-fA-F]+)*\\s*\\z"));
        return hex.match(text).hasMatch();
    });
}

QString sizeof_fmt(double num, const QString& suffix)
{
    static LruCache<QString, QString> cache(4096);
    return cache.get_or_compute(
        sizeof_key(num, suffix), [&] { return compute_sizeof_fmt(num, suffix); });
}

QString shortify(const QString& text, int limit)
{
    const QVector<uint> points = text.toUcs4();
    if (limit < 1 || points.size() <= limit)
        return text;
    // One place is reserved for the ellipsis, and an odd limit gives its extra place to the tail.
    // Limit 50 keeps 24 + 1 + 25 code points, limit 7 keeps 2 + 1 + 4.
    const int head = limit / 2 - 1;
    const int tail = limit - limit / 2;
    QVector<uint> cut = points.mid(0, head);
    cut.append(0x2026);
    cut += points.mid(points.size() - tail);
    return QString::fromUcs4(cut.constData(), cut.size());
}

QString short_name(const QString& name)
{
    static LruCache<QString, QString> cache(32);
    return cache.get_or_compute(name, [&] { return shortify(name, 70); });
}

QString short_name(const QByteArray& name)
{
    static LruCache<QByteArray, QString> cache(32);
    // The raw bytes are the key. Unlike force_decode, fromUtf8 does not fail on invalid bytes but
    // substitutes replacement characters, so any name can be shown.
    return cache.get_or_compute(name, [&] { return shortify(QString::fromUtf8(name), 70); });
}

// ----------------------------------------------------------------- time

std::optional<QDateTime> get_date_from_sqlite(const QString& text)
{
    static LruCache<QString, std::optional<QDateTime>> cache(1024);
    return cache.get_or_compute(text, [&]() -> std::optional<QDateTime> {
        static const QRegularExpression form(QStringLiteral(
            "\\A(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\z"));
        const auto match = form.match(text.section(QLatin1Char('.'), 0, 0));
        if (!match.hasMatch())
            return std::nullopt;
        const QDate date(
            match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
        const QTime time(
            match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
        // The pattern checks only the digit counts; "2023-02-30 10:00:00" matches it and is
        // refused here.
        if (!date.isValid() || !time.isValid())
            return std::nullopt;
        return QDateTime(date, time, Qt::UTC);
    });
}

qint64 get_timestamp_from_date(const std::optional<QDateTime>& value)
{
    // The epoch itself also gives 0, so the result alone does not tell a missing date from
    // 1970-01-01 00:00:00.
    if (!value || !value->isValid())
        return 0;
    // Not memoised: building a key would cost more than the conversion.
    return QDateTime(value->date(), value->time(), Qt::UTC).toSecsSinceEpoch();
}

QString adapt_datetime_iso(const QDateTime& value)
{
    const QDate date = value.date();
    const QTime time = value.time();
    // Written by hand: scans compare one per file, and a format string is
    // parsed again at every call.
    if (date.isValid() && time.isValid() && date.year() >= 1 && date.year() <= 9999) {
        char text[19];
        // Fills digits from the right and pads with zeros: put(5, 3, 2) writes '3' at 6, then '0'
        // at 5. The year check above keeps the year within its four places.
        const auto put = [&text](int at, int number, int digits) {
            for (int i = digits - 1; i >= 0; --i, number /= 10)
                text[at + i] = char('0' + number % 10);
        };
        put(0, date.year(), 4);
        text[4] = '-';
        put(5, date.month(), 2);
        text[7] = '-';
        put(8, date.day(), 2);
        text[10] = ' ';
        put(11, time.hour(), 2);
        text[13] = ':';
        put(14, time.minute(), 2);
        text[16] = ':';
        put(17, time.second(), 2);
        // The array has no terminating null, so the length must be passed.
        return QString::fromLatin1(text, int(sizeof text));
    }
    // Invalid parts turn into empty text here, so a null value gives a single space.
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
        + time.toString(QStringLiteral("HH:mm:ss"));
}

qint64 current_milli_time()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool today_is_special(const QDateTime& now)
{
    if (qgetenv("I_LOVE_XMAS") == "1")
        return true;
    // Day 354 is 20 December, or 19 December in a leap year.
    return now.toUTC().date().dayOfYear() >= 354;
}

// ----------------------------------------------------------------- process and environment

qint64 current_thread_id()
{
#if defined(__linux__)
    // A system call each time otherwise: the digest of every scanned file asks.
    thread_local const qint64 id = static_cast<qint64>(::syscall(SYS_gettid));
    return id;
#elif defined(__APPLE__)
    // A null thread argument asks for the calling thread.
    uint64_t id = 0;
    pthread_threadid_np(nullptr, &id);
    return static_cast<qint64>(id);
#elif defined(_WIN32)
    return static_cast<qint64>(::GetCurrentThreadId());
#else
    return reinterpret_cast<qint64>(QThread::currentThreadId());
#endif
}

quint32 compute_fake_pid_from_path(const QByteArray& path)
{
    static LruCache<QByteArray, quint32> cache(2048);
    // The inner crc32 call supplies zlib's starting value. An empty path gives 0, and different
    // paths can share a number.
    return cache.get_or_compute(path, [&] {
        const auto* data = reinterpret_cast<const Bytef*>(path.constData());
        return static_cast<quint32>(
            ::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(path.size())));
    });
}

quint32 compute_fake_pid_from_path(const QString& path)
{
    // Lone surrogates cannot be encoded: drop them rather than let the
    // encoder put a replacement byte in their place.
    QString clean;
    clean.reserve(path.size());
    for (int i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        // A valid pair is copied whole and the index moves past its second half. "a", a lone
        // surrogate and "b" therefore hash like "ab".
        if (c.isHighSurrogate() && i + 1 < path.size() && path.at(i + 1).isLowSurrogate()) {
            clean.append(c);
            clean.append(path.at(++i));
        } else if (!c.isSurrogate()) {
            clean.append(c);
        }
    }
    return compute_fake_pid_from_path(clean.toUtf8());
}

QString get_current_locale()
{
#if defined(__APPLE__)
    return QLocale::system().name() + QStringLiteral(".UTF-8");
#else
    // "en_US.UTF-8@euro" -> language "en_US", encoding "UTF-8"; "C" and "POSIX" name no language.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    QString name = current ? QString::fromLatin1(current) : QString();
    name = name.section(QLatin1Char('@'), 0, 0);
    QString language = name.section(QLatin1Char('.'), 0, 0);
    const QString encoding
        = name.contains(QLatin1Char('.')) ? name.section(QLatin1Char('.'), 1) : QString();
    // Only the language is dropped: "C.UTF-8" gives ".UTF-8" and plain "C" gives ".".
    if (language == QLatin1String("C") || language == QLatin1String("POSIX"))
        language.clear();
#if defined(_WIN32)
    // The Windows C runtime spells languages out, as in "English_United States.1252", so Qt's
    // short form such as "en_US" replaces that part while the encoding stays.
    language = QLocale::system().name();
#endif
    return language + QLatin1Char('.') + encoding;
#endif
}

QString get_task_type(const QString& directive)
{
    // A case-sensitive substring test. The first match in the chain below wins, so order matters
    // for a directive holding several of the words; one with none keeps the pending label.
    const auto has = [&](const char* word) { return directive.contains(QLatin1String(word)); };
    const char* label = "PENDING_TASKS";
    if (has("chooseParticipants") || has("pleaseSelect"))
        label = "CHOOSE_PARTICIPANTS";
    else if (has("give_opinion"))
        label = "GIVE_OPINION";
    else if (has("AcceptReject"))
        label = "VALIDATE_DOCUMENT";
    else if (has("consolidate"))
        label = "CONSOLIDATE_REVIEW";
    else if (has("updateRequest"))
        label = "UPDATE_REQUESTED";
    return Translator::get(QString::fromLatin1(label), { QString() });
}

} // namespace qferrow
