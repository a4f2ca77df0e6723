/*
 * Takes log records from a shared spdlog sink and hands them to named outputs: a memory buffer, a
 * console stream and a file rotated at midnight and zipped. configure() builds the outputs, and
 * add_handler() wraps each in a HandlerSink that filters by level, escapes the text and calls
 * handle(). The console and file outputs format the record and mask the finished line, while the
 * memory output keeps the record itself. A registry finds outputs by name, which is how an option
 * change reaches the right one. An output must have its name before it is added, since the name
 * decides what it replaces.
 */
#include "qferrow/logging_config.h"

#include "quarmo/http.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <QDir>
#include <QFileInfo>

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <zip.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/log.h"

namespace qferrow {

namespace {

// Fetched on the first call rather than at program start, then kept for later calls.
const auto& module_log()
{
    static const auto log = get_logger("qferrow.logging_config");
    return log;
}

} // namespace

// ----------------------------------------------------------------- levels

const QStringList& LOG_LEVELS()
{
    static const QStringList levels { "DEBUG", "INFO", "WARNING", "ERROR" };
    return levels;
}

QString default_log_level_file()
{
    const Options& table = options();
    return default_log_level_file(
        table.get_bool(QStringLiteral("is_frozen")), table.get_bool(QStringLiteral("is_alpha")));
}

// The match is exact, so "debug" and "CRITICAL" both give nullopt. A name added to LOG_LEVELS()
// needs a case here too: check_level() decides by this function and uses the list just for its
// error text.
std::optional<Level> level_from_name(const QString& name)
{
    if (name == QLatin1String("DEBUG"))
        return Level::debug;
    if (name == QLatin1String("INFO"))
        return Level::info;
    if (name == QLatin1String("WARNING"))
        return Level::warn;
    if (name == QLatin1String("ERROR"))
        return Level::err;
    return std::nullopt;
}

// Covers more than level_from_name(): TRACE, CRITICAL and NOTSET can appear in a log line but are
// not accepted back as a setting.
QString level_name(Level level)
{
    switch (level) {
    case Level::trace:
        return QStringLiteral("TRACE");
    case Level::debug:
        return QStringLiteral("DEBUG");
    case Level::info:
        return QStringLiteral("INFO");
    case Level::warn:
        return QStringLiteral("WARNING");
    case Level::err:
        return QStringLiteral("ERROR");
    case Level::critical:
        return QStringLiteral("CRITICAL");
    default:
        return QStringLiteral("NOTSET");
    }
}

// Returns the name unchanged when it is known, which lets the option checkers store the result
// directly.
QString check_level(const QString& level)
{
    if (level_from_name(level))
        return level;
    QStringList quoted;
    for (const QString& name : LOG_LEVELS())
        quoted << repr(name);
    throw ValueError(QStringLiteral("Unknown logging level %1, need to be one of [%2].")
                         .arg(repr(level), quoted.join(QStringLiteral(", "))));
}

// The name must be a known one first. For an alpha or unfrozen run the one accepted value is then
// the default for those same flags; with frozen true and alpha false, any of the four names
// passes.
QString check_level_file(const QString& value, bool frozen, bool alpha)
{
    const QString level = check_level(value);
    if ((alpha || !frozen) && level != default_log_level_file(frozen, alpha))
        throw ValueError(QStringLiteral("DEBUG logs are forcibly enabled on alpha versions or "
                                        "when the app is ran from sources"));
    return level;
}

QString check_level_file(const QString& value)
{
    const Options& table = options();
    return check_level_file(value, table.get_bool(QStringLiteral("is_frozen")),
        table.get_bool(QStringLiteral("is_alpha")));
}

// Turns the ValueError of check_level() into a warning and a fallback. The fallback is returned
// unchecked, so the caller has to pass a known name.
QString get_level(const QString& level, const QString& default_level)
{
    try {
        return check_level(level);
    } catch (const ValueError& error) {
        get_logger("root")->warn("{}", error.what());
        return default_level;
    }
}

// A missing output or an unknown level name leaves the levels as they were. The DEBUG warning
// depends on the text alone, so it is logged even when no output has that name yet.
void update_logger(const QString& name, const QString& level)
{
    if (auto handler = get_handler(name)) {
        if (auto value = level_from_name(level))
            handler->set_level(*value);
    }
    if (level == QLatin1String("DEBUG"))
        module_log()->warn("Setting log level to DEBUG, sensitive data may be logged.");
}

void register_logging_options(Options& table)
{
    // The checkers see the text as given: a value of another kind is a kind
    // mismatch for the table to report.
    auto text_of = [](const Value& value) {
        if (!value.is_text())
            throw TypeError(QStringLiteral("a level name is a text"));
        return value.to_text();
    };
    table.set_checker(QStringLiteral("log_level_console"),
        [text_of](const Value& value) { return Value(check_level(text_of(value))); });
    // The table is captured by reference so that is_frozen and is_alpha are read at each check
    // instead of being fixed at registration. text_of is a local and therefore copied.
    table.set_checker(QStringLiteral("log_level_file"), [&table, text_of](const Value& value) {
        return Value(check_level_file(text_of(value), table.get_bool(QStringLiteral("is_frozen")),
            table.get_bool(QStringLiteral("is_alpha"))));
    });
    // The callbacks look the output up by name when the option changes, so they still reach an
    // output that configure() has replaced since registration.
    table.set_callback(QStringLiteral("log_level_console"), [](const Value& value, Setter) {
        update_logger(QStringLiteral("qmferrow_console"), value.to_text());
    });
    table.set_callback(QStringLiteral("log_level_file"), [](const Value& value, Setter) {
        update_logger(QStringLiteral("qmferrow_file"), value.to_text());
    });
}

// ----------------------------------------------------------------- formatting

namespace {

// The order must match the key list in field_from(), whose index is used directly as one of these
// values.
enum Field { ASCTIME, MSECS, PROCESS, THREAD, LEVELNAME, LEVELNO, NAME, MESSAGE };

// An unknown key gives -1, which the RecordFormatter constructor rejects.
int field_from(const QString& key)
{
    static const QStringList keys { "asctime", "msecs", "process", "thread", "levelname", "levelno",
        "name", "message" };
    return keys.indexOf(key);
}

// These numbers have gaps and differ from spdlog's own consecutive values; %(levelno) prints them,
// so changing one changes the log lines.
int level_number(Level level)
{
    switch (level) {
    case Level::trace:
        return 5;
    case Level::debug:
        return 10;
    case Level::info:
        return 20;
    case Level::warn:
        return 30;
    case Level::err:
        return 40;
    case Level::critical:
        return 50;
    default:
        return 0;
    }
}

} // namespace

// Splits the format once into literal and field parts, so format() has no parsing to do.
// "%(levelname)-8s: " becomes a left-aligned LEVELNAME field of width 8 followed by the literal ":
// ". A malformed or unknown field throws ValueError here rather than while logging.
RecordFormatter::RecordFormatter(const QString& format, const QString& date_format)
    : m_date_format(date_format.toStdString())
{
    const std::string text = format.toStdString();
    Part literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            literal.literal += text[i];
            continue;
        }
        // "%%" adds one percent sign to the current literal, and the extra step skips the second
        // one.
        if (i + 1 < text.size() && text[i + 1] == '%') {
            literal.literal += '%';
            ++i;
            continue;
        }
        const std::size_t close = text.find(')', i);
        if (i + 1 >= text.size() || text[i + 1] != '(' || close == std::string::npos)
            throw ValueError(QStringLiteral("Invalid log format %1").arg(repr(format)));
        Part field;
        field.field = field_from(QString::fromStdString(text.substr(i + 2, close - i - 2)));
        std::size_t j = close + 1;
        if (j < text.size() && text[j] == '-') {
            field.left = true;
            ++j;
        }
        while (j < text.size() && text[j] >= '0' && text[j] <= '9')
            field.width = field.width * 10 + (text[j++] - '0');
        // Either letter just ends the field: s and d are treated alike, and the letter is not
        // stored.
        if (field.field < 0 || j >= text.size() || (text[j] != 's' && text[j] != 'd'))
            throw ValueError(QStringLiteral("Invalid log format %1").arg(repr(format)));
        // The text gathered so far goes in before its field, keeping the parts in output order.
        // The literal is then reset because it was moved from.
        if (!literal.literal.empty())
            m_parts.push_back(std::move(literal));
        literal = Part();
        m_parts.push_back(field);
        // Leaves i on the conversion letter, and the loop's own increment moves past it.
        i = j;
    }
    if (!literal.literal.empty())
        m_parts.push_back(std::move(literal));
}

std::string RecordFormatter::format(const LogRecord& record) const
{
    std::string out;
    out.reserve(record.message.size() + 96);
    for (const Part& part : m_parts) {
        // Literal parts are told apart by a negative field value.
        if (part.field < 0) {
            out += part.literal;
            continue;
        }
        std::string value;
        switch (part.field) {
        case ASCTIME: {
            const std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
            std::tm local {};
            // localtime_r fills a local struct, whereas localtime would share one static buffer
            // between threads that log at the same time.
            localtime_r(&seconds, &local);
            char buffer[128];
            // strftime returns 0 when the text does not fit in the buffer, and the field then
            // comes out empty.
            const std::size_t size
                = std::strftime(buffer, sizeof buffer, m_date_format.c_str(), &local);
            value.assign(buffer, size);
            break;
        }
        case MSECS:
            // Keeps the part below one second: 5123 ms since the epoch gives "123".
            value = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       record.time.time_since_epoch())
                                       .count()
                % 1000);
            break;
        case PROCESS:
            value = std::to_string(record.process_id);
            break;
        case THREAD:
            value = std::to_string(record.thread_id);
            break;
        case LEVELNAME:
            value = level_name(record.level).toStdString();
            break;
        case LEVELNO:
            value = std::to_string(level_number(record.level));
            break;
        case NAME:
            value = record.name;
            break;
        case MESSAGE:
            value = record.message;
            break;
        }
        const std::size_t width = static_cast<std::size_t>(part.width);
        const std::size_t shown = static_cast<std::size_t>(
            QString::fromStdString(value).size()); // pad by characters, not bytes
        // The width is a minimum: "INFO" in a field of 8 gets four spaces, and a longer value is
        // written whole.
        if (!part.left && shown < width)
            out.append(width - shown, ' ');
        out += value;
        if (part.left && shown < width)
            out.append(width - shown, ' ');
    }
    return out;
}

SensitiveDataFormatter::SensitiveDataFormatter(
    RecordFormatter formatter, const std::vector<MaskRule>& patterns)
    : m_formatter(std::move(formatter))
    , m_patterns(patterns)
{ }

// Masking runs on the finished line, so it also covers the logger name and text that spans two
// fields.
std::string SensitiveDataFormatter::format(const LogRecord& record) const
{
    const std::string line = m_formatter.format(record);
    return mask_with(QString::fromStdString(line), m_patterns).toStdString();
}

// ----------------------------------------------------------------- outputs

LogHandler::LogHandler(Level level)
    : m_formatter(std::make_shared<const SensitiveDataFormatter>())
    , m_level(level)
{ }

LogHandler::~LogHandler() = default;

QString LogHandler::name() const
{
    std::lock_guard<std::mutex> guard(m_meta_mutex);
    return m_name;
}

void LogHandler::set_name(const QString& name)
{
    std::lock_guard<std::mutex> guard(m_meta_mutex);
    m_name = name;
}

// A null formatter is ignored, so the one set in the constructor stays and format() can
// dereference without a test.
void LogHandler::set_formatter(std::shared_ptr<const SensitiveDataFormatter> formatter)
{
    std::lock_guard<std::mutex> guard(m_meta_mutex);
    if (formatter)
        m_formatter = std::move(formatter);
}

// Returns a shared pointer taken under the lock, which keeps the formatter alive for a thread
// still using it while set_formatter() swaps in another.
std::shared_ptr<const SensitiveDataFormatter> LogHandler::formatter() const
{
    std::lock_guard<std::mutex> guard(m_meta_mutex);
    return m_formatter;
}

std::string LogHandler::format(const LogRecord& record) const
{
    return formatter()->format(record);
}

// A capacity below 1 is raised to 1.
CustomMemoryHandler::CustomMemoryHandler(int capacity)
    : LogHandler(Level::debug)
    , m_capacity(std::max(1, capacity))
{ }

// Two buffers replace a ring: a full current buffer becomes the previous one, and the older
// previous one is dropped. With capacity 3, after five records the previous buffer holds 1 to 3
// and the current one 4 and 5.
void CustomMemoryHandler::handle(LogRecord record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_current.push_back(std::move(record));
    if (static_cast<int>(m_current.size()) >= m_capacity) {
        m_previous = std::move(m_current);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        m_current.clear();
    }
}

// Shifts the buffers early, whatever the fill. The previous records are dropped, so two calls in a
// row with no record between them leave both buffers empty.
void CustomMemoryHandler::flush()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_previous = std::move(m_current);
    m_current.clear();
}

// Returns up to count of the newest records, oldest first, and nothing for a count below 1. With 1
// to 3 in the previous buffer and 4 and 5 in the current one, a count of 4 takes two from the
// previous and gives 2, 3, 4, 5.
std::vector<LogRecord> CustomMemoryHandler::get_buffer(int count) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (count < 1)
        return {};
    const std::size_t wanted = static_cast<std::size_t>(count);
    std::vector<LogRecord> records;
    if (wanted <= m_current.size()) {
        records.assign(m_current.end() - static_cast<std::ptrdiff_t>(wanted), m_current.end());
        return records;
    }
    // Capped at what the previous buffer holds, so asking for too many returns all there is.
    const std::size_t from_previous = std::min(wanted - m_current.size(), m_previous.size());
    records.reserve(from_previous + m_current.size());
    records.assign(m_previous.end() - static_cast<std::ptrdiff_t>(from_previous), m_previous.end());
    records.insert(records.end(), m_current.begin(), m_current.end());
    return records;
}

StreamHandler::StreamHandler(std::FILE* stream)
    : m_stream(stream)
{ }

// Formatting happens before the lock, so threads wait for one another just while writing. The
// newline is part of the same write, which keeps lines from different threads apart.
void StreamHandler::handle(LogRecord record)
{
    std::string line = format(record);
    line += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_stream);
    std::fflush(m_stream);
}

void StreamHandler::sync()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::fflush(m_stream);
}

// ----------------------------------------------------------------- the rotated file

namespace {

// Renames without ever replacing an existing file: false when `to` exists.
bool rename_no_replace(const QString& from, const QString& to)
{
#ifdef Q_OS_UNIX
    const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
    // link() creates the second name atomically and fails if it is taken, which leaves no gap
    // between test and rename. Removing the old name then completes the move.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
        // File systems without hard links: fall through to a checked rename.
#endif
    if (QFileInfo::exists(to))
        return false;
    return QFile::rename(from, to);
}

#ifdef Q_OS_UNIX
// Device and inode together tell whether two handles or paths mean the same file, even after a
// rename. A failed lookup gives {0, 0}, which stands for no file.
std::pair<quint64, quint64> identity_of(int fd)
{
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return { 0, 0 };
    return { static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino) };
}

std::pair<quint64, quint64> identity_of(const QString& path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return { 0, 0 };
    return { static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino) };
}

// Closes the descriptor on every way out of compress(), including the throws, and closing it also
// releases the flock held through it.
struct FdGuard
{
    int fd;
    ~FdGuard()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
#endif

// "<base>" unless it or its archive exists, else "<base>.1", "<base>.2"...
QString free_rotation_name(const QString& base)
{
    QString name = base;
    // The archive is tested too because compress() removes the plain file. If x is gone but x.zip
    // exists, the next name is x.1, and x.2 if x.1 or x.1.zip is taken.
    for (int n = 1; QFileInfo::exists(name) || QFileInfo::exists(name + QLatin1String(".zip")); ++n)
        name = base + QLatin1Char('.') + QString::number(n);
    return name;
}

} // namespace

// The interval is checked before any file is touched, and "midnight" in any letter case is the one
// accepted value. The path is made absolute so that a later change of working directory does not
// move the log.
TimedCompressedRotatingFileHandler::TimedCompressedRotatingFileHandler(
    const QString& file, const QString& when, int backup_count, Clock clock)
    : LogHandler(Level::debug)
    , m_file(QFileInfo(file).absoluteFilePath())
    , m_backup_count(backup_count)
    , m_clock(std::move(clock))
{
    if (when.toLower() != QLatin1String("midnight"))
        throw ValueError(QStringLiteral("Invalid rollover interval specified: %1").arg(when));
    // A file left from an earlier day is rotated by the first record written.
    const QFileInfo info(m_file);
    // Must come before open_file(), which would create a missing file. If the file was last
    // written on Monday and the program starts on Wednesday, the rollover time is Tuesday 00:00,
    // already past, and the rotated file gets Monday's date.
    m_rollover_at = next_midnight(info.exists() ? info.lastModified() : now());
    open_file();
    // Picks up rotated files that an earlier run left uncompressed.
    compress_and_purge();
}

TimedCompressedRotatingFileHandler::~TimedCompressedRotatingFileHandler()
{
    close();
}

QDateTime TimedCompressedRotatingFileHandler::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Builds 00:00 from the next calendar date instead of adding 24 hours, so a day of 23 or 25 hours
// still ends at midnight.
QDateTime TimedCompressedRotatingFileHandler::next_midnight(const QDateTime& after) const
{
    return QDateTime(after.toLocalTime().date().addDays(1), QTime(0, 0), Qt::LocalTime);
}

QDateTime TimedCompressedRotatingFileHandler::rollover_at() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_rollover_at;
}

// Appends, so a restart on the same day continues the existing file.
void TimedCompressedRotatingFileHandler::open_file()
{
    m_stream.setFileName(m_file);
    if (!m_stream.open(QIODevice::WriteOnly | QIODevice::Append))
        throw OSError(EACCES,
            QStringLiteral("Cannot open the log file: %1").arg(m_stream.errorString()), m_file);
#ifdef Q_OS_UNIX
    // Logs name servers, users and documents: the owner's alone.
    make_owner_only_fd(m_stream.handle());
    // Remembered so that rollover_locked() can tell whether the path still leads to the file
    // opened here.
    m_identity = identity_of(m_stream.handle());
#endif
}

// The record that triggers a rollover is written to the new file. After close() records are
// dropped without an error.
void TimedCompressedRotatingFileHandler::handle(LogRecord record)
{
    std::string line = format(record);
    line += '\n';
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_stream.isOpen())
        return;
    // Tested under the lock, so when several threads log just after midnight the first one rotates
    // and the others see the new time. The clock decides, not the time stored in the record.
    if (now() >= m_rollover_at)
        rollover_locked();
    // Tested again because the rollover may have failed to reopen the file.
    if (m_stream.isOpen()) {
        m_stream.write(line.data(), static_cast<qint64>(line.size()));
        m_stream.flush();
    }
}

// May be called repeatedly; the destructor relies on that after an explicit close.
void TimedCompressedRotatingFileHandler::close()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_stream.isOpen())
        m_stream.close();
}

// Rotates at once, whatever the time. handle() calls rollover_locked() instead because it already
// holds the mutex, which cannot be locked twice by one thread.
void TimedCompressedRotatingFileHandler::doRollover()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    rollover_locked();
}

// The caller must hold m_mutex. The order is rename, close, reopen, then compress, so that the
// file being compressed is no longer the one written to here.
void TimedCompressedRotatingFileHandler::rollover_locked()
{
    // The rollover time is the midnight that ends the logged day, so one day is taken off to name
    // the file after its content.
    const QString day = m_rollover_at.date().addDays(-1).toString(QStringLiteral("yyyy-MM-dd"));
    if (m_stream.isOpen()) {
        m_stream.flush();
#ifdef Q_OS_UNIX
        // Another process writing the same file may rotate it at the same
        // time: the lock on the old file serialises the two, and the one that
        // comes second finds the name taken by a new file and leaves it alone.
        const int fd = m_stream.handle();
        ::flock(fd, LOCK_EX);
        // A different identity means that another process has already moved the file; this one
        // then just closes its old handle and opens the new file.
        if (identity_of(m_file) == m_identity)
            rename_no_replace(m_file, free_rotation_name(m_file + QLatin1Char('.') + day));
        m_stream.close(); // releases the lock
#else
        m_stream.close();
        rename_no_replace(m_file, free_rotation_name(m_file + QLatin1Char('.') + day));
#endif
    }
    // Counted from now rather than from the old rollover time, so several idle days lead to one
    // rotation and not one for each day.
    m_rollover_at = next_midnight(now());
    try {
        open_file();
    } catch (const OSError&) {
        // Nothing can be written until the file can be opened again; the next
        // records retry after the following midnight at the latest.
    }
    // Still under m_mutex when reached from handle(), so code called here must not log: the record
    // could come back to this output on the same thread and block on the mutex.
    compress_and_purge();
}

void TimedCompressedRotatingFileHandler::compress_and_purge()
{
    compress_all();
    remove_old_files();
}

// Returns rotated files and their archives alike; callers tell them apart by the .zip ending.
QStringList TimedCompressedRotatingFileHandler::find_rotated_files() const
{
    const QFileInfo info(m_file);
    // The start of a four-digit year is part of the prefix, which leaves out the active log and
    // unrelated files such as a ".bak" copy.
    const QString prefix = info.fileName() + QLatin1String(".20");
    QStringList files;
    const QFileInfoList entries
        = QDir(info.absolutePath()).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName().startsWith(prefix))
            files << entry.absoluteFilePath();
    }
    return files;
}

// Writes the archive under a temporary name, gives it a free final name and removes the source
// last. Each failure throws OSError, leaving the source in place for another attempt.
QString TimedCompressedRotatingFileHandler::compress(const QString& file)
{
    const QFileInfo info(file);
    const QByteArray source = QFile::encodeName(file);
#ifdef Q_OS_UNIX
    // Two processes sharing the log folder must not both archive one file.
    FdGuard lock { ::open(source.constData(), O_RDONLY | O_CLOEXEC) };
    if (lock.fd < 0)
        throw OSError(errno, QStringLiteral("Cannot read the rotated log"), file);
    // Does not wait: if another process holds the lock, it is already doing this work.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0)
        throw OSError(errno, QStringLiteral("The rotated log is being compressed"), file);
    // Between the open and the lock another process may have archived and removed the file. The
    // descriptor then still refers to the old inode, while the path gives {0, 0} or another file.
    if (identity_of(file) != identity_of(lock.fd))
        throw OSError(ENOENT, QStringLiteral("The rotated log was already compressed"), file);
#endif
    // Placed in the same folder so that the final rename stays on one file system. The leading dot
    // keeps it out of find_rotated_files(), and the process id keeps two processes from writing
    // the same temporary file.
    const QString part = info.absolutePath() + QLatin1String("/.") + info.fileName()
        + QLatin1String(".zip.") + QString::number(spdlog::details::os::pid())
        + QLatin1String(".part");
    const QByteArray part_name = QFile::encodeName(part);
    int error = 0;
    // Truncating discards a partial archive left under the same name by an interrupted run.
    zip_t* archive = zip_open(part_name.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw OSError(
            EIO, QStringLiteral("Cannot create the archive (libzip error %1)").arg(error), part);
    // The error text belongs to the archive, so it is copied before zip_discard() frees it. Usable
    // just while the archive is open, thus not after a successful zip_close().
    auto fail = [&](const QString& what) {
        const QString reason = QString::fromUtf8(zip_strerror(archive));
        zip_discard(archive);
        QFile::remove(part);
        return OSError(EIO, what + QLatin1String(": ") + reason, file);
    };
    // libzip reads the source when the archive is closed, so the rotated file has to stay in place
    // until then.
    zip_source_t* data = zip_source_file(archive, source.constData(), 0, -1);
    if (!data)
        throw fail(QStringLiteral("Cannot read the rotated log"));
    const zip_int64_t index
        = zip_file_add(archive, info.fileName().toUtf8().constData(), data, ZIP_FL_ENC_UTF_8);
    // zip_file_add() takes over the source on success alone; after a failure it must be freed
    // here.
    if (index < 0) {
        zip_source_free(data);
        throw fail(QStringLiteral("Cannot add the rotated log"));
    }
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
        throw fail(QStringLiteral("Cannot deflate the rotated log"));
    // The data is compressed and written at this point. A failed close leaves the archive open,
    // which is why fail() can still discard it.
    if (zip_close(archive) != 0)
        throw fail(QStringLiteral("Cannot write the archive"));
    // Restricted before the rename, so the archive does not appear under its final name with wider
    // permissions.
    make_owner_only(part);

    // Never replace an archive: a second rotation of the same day (another
    // process, a clock set back) gets an archive of its own.
    for (int n = 0; n < 10000; ++n) {
        // For a source x the names tried are x.zip, x.1.zip, x.2.zip and so on.
        const QString target = n == 0
            ? file + QLatin1String(".zip")
            : file + QLatin1Char('.') + QString::number(n) + QLatin1String(".zip");
        if (rename_no_replace(part, target)) {
            // Removed once the archive has its final name: an interruption in between leaves both
            // files, not neither.
            QFile::remove(file);
            return target;
        }
        if (!QFileInfo::exists(target))
            break; // the rename itself failed
    }
    QFile::remove(part);
    throw OSError(EIO, QStringLiteral("Cannot store the archive"), file);
}

// One failing file does not stop the others, as each is tried separately.
void TimedCompressedRotatingFileHandler::compress_all()
{
    for (const QString& file : find_rotated_files()) {
        if (file.endsWith(QLatin1String(".zip")))
            continue;
        try {
            compress(file);
        } catch (const std::exception&) {
            // Left uncompressed; tried again at the next pass.
        }
    }
}

void TimedCompressedRotatingFileHandler::remove_old_files()
{
    QStringList files = find_rotated_files();
    // The names share a prefix followed by year, month and day, so descending text order puts the
    // newest day first.
    std::sort(files.begin(), files.end(), std::greater<QString>());
    // Skips the newest m_backup_count files: with a count of 30 and 32 files, indexes 30 and 31
    // are considered. Uncompressed logs take up places in the count but are not deleted, since
    // they still wait for compression.
    for (int i = m_backup_count; i < files.size(); ++i) {
        if (files[i].endsWith(QLatin1String(".zip")))
            QFile::remove(files[i]);
    }
}

// ----------------------------------------------------------------- the shared sink

namespace {

// The one place every record passes before any output: control characters
// that a value brought in (an error text with a server's message, a raw
// name) are written out, and the later lines of a record are indented, so no
// text can pass for a record of its own nor drive a terminal.
std::string outside_safe(std::string_view message)
{
    // Line breaks are kept so that a trace stays readable, while carriage returns and other
    // controls are escaped.
    std::string safe = escape_control_characters(message, true);
    if (safe.find('\n') == std::string::npos)
        return safe;
    std::string out;
    out.reserve(safe.size() + 32);
    for (std::size_t i = 0; i < safe.size(); ++i) {
        out += safe[i];
        // "a\nb\n" becomes "a\n    b\n": a final line break gets no indent, because no text
        // follows it.
        if (safe[i] == '\n' && i + 1 < safe.size())
            out += "    ";
    }
    return out;
}

// Hands the records of the shared sink to one output. spdlog's own pattern
// and formatter calls are ignored: nothing may replace the masking formatter.
class HandlerSink final : public spdlog::sinks::sink
{
public:
    explicit HandlerSink(std::shared_ptr<LogHandler> handler)
        : m_handler(std::move(handler))
    { }
    const std::shared_ptr<LogHandler>& handler() const { return m_handler; }

    void log(const spdlog::details::log_msg& msg) override
    {
        // The level is read for each record, so set_level() takes effect with the next one. Off is
        // spdlog's highest value and would pass the comparison, hence its own test.
        if (msg.level < m_handler->level() || msg.level == Level::off)
            return;
        LogRecord record;
        record.time = msg.time;
        record.level = msg.level;
        // The spdlog message refers to text that lasts just for this call, so name and payload are
        // copied into the record, which the memory output keeps.
        record.name.assign(msg.logger_name.data(), msg.logger_name.size());
        record.message = outside_safe(std::string_view(msg.payload.data(), msg.payload.size()));
        record.thread_id = msg.thread_id;
        record.process_id = spdlog::details::os::pid();
        try {
            m_handler->handle(std::move(record));
        } catch (...) {
            // An output that fails must not take the caller down, nor log.
        }
    }
    // Calls sync() and not the output's flush(), which in the memory output would shift the
    // buffers and drop records.
    void flush() override
    {
        try {
            m_handler->sync();
        } catch (...) { }
    }
    void set_pattern(const std::string&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    std::shared_ptr<LogHandler> m_handler;
};

// The mutex guards the list, and changes to the list and to the shared sink are made together
// under it so that both hold the same outputs.
struct Registry
{
    std::mutex mutex;
    std::vector<std::shared_ptr<HandlerSink>> sinks;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Separate from the registry mutex because configure() holds it while calling functions that lock
// the registry.
std::mutex& configure_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read and written under configure_mutex().
bool g_configured = false;

// The caller must hold the registry mutex. The sink leaves both the list and the shared sink and
// is returned, so that the caller can close its output after unlocking; nullptr means that no
// output has this name.
std::shared_ptr<HandlerSink> take_locked(Registry& r, const QString& name)
{
    auto it = std::find_if(r.sinks.begin(), r.sinks.end(),
        [&](const auto& sink) { return sink->handler()->name() == name; });
    if (it == r.sinks.end())
        return nullptr;
    auto sink = *it;
    r.sinks.erase(it);
    quarmo::log::shared_sink()->remove_sink(sink);
    return sink;
}

} // namespace

// Replaces an output of the same name, so names stay unique in the registry. A null handler is
// ignored.
void add_handler(const std::shared_ptr<LogHandler>& handler)
{
    if (!handler)
        return;
    auto sink = std::make_shared<HandlerSink>(handler);
    std::shared_ptr<HandlerSink> replaced;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        replaced = take_locked(r, handler->name());
        r.sinks.push_back(sink);
        quarmo::log::shared_sink()->add_sink(sink);
    }
    // Done after the registry lock is released, so closing a slow output does not hold up lookups.
    // The shared pointer keeps the output alive until then.
    if (replaced) {
        replaced->handler()->flush();
        replaced->handler()->close();
    }
}

// Does nothing when no output has this name, so configure() can call it without looking first.
void remove_handler(const QString& name)
{
    std::shared_ptr<HandlerSink> removed;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        removed = take_locked(r, name);
    }
    if (removed) {
        removed->handler()->flush();
        removed->handler()->close();
    }
}

// Returns a shared pointer, so the output stays usable for the caller even if it is removed from
// the registry meanwhile.
std::shared_ptr<LogHandler> get_handler(const QString& name)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& sink : r.sinks) {
        if (sink->handler()->name() == name)
            return sink->handler();
    }
    return nullptr;
}

// The cast gives null when there is no memory output or when another kind of output uses its name,
// and the result is then empty.
std::vector<LogRecord> get_buffer(int count)
{
    const auto memory = std::dynamic_pointer_cast<CustomMemoryHandler>(get_handler("memory"));
    return memory ? memory->get_buffer(count) : std::vector<LogRecord>();
}

// The variable counts as set whatever its value, even when empty.
bool log_everything()
{
    return qEnvironmentVariableIsSet("LOG_EVERYTHING");
}

// Later calls return at once unless force_configure is given, in which case the outputs are
// removed and built again. The mutex makes a second thread wait until the first has finished.
void configure(const ConfigureOptions& settings)
{
    std::lock_guard<std::mutex> guard(configure_mutex());
    if (g_configured && !settings.force_configure)
        return;
    // Built before anything is changed, so an invalid format throws while the outputs and
    // g_configured are as they were. The three outputs share this one immutable formatter.
    const auto formatter
        = std::make_shared<const SensitiveDataFormatter>(RecordFormatter(settings.formatter));
    // The option checkers and callbacks are set once; a forced call does not repeat this.
    if (!g_configured)
        register_logging_options(options());
    g_configured = true;
    // Stray spdlog::info() calls go through the outputs as well.
    spdlog::set_default_logger(get_logger("root"));

    const QString memory_name = QStringLiteral("memory");
    if (settings.force_configure)
        remove_handler(memory_name);
    if (!get_handler(memory_name)) {
        auto memory = std::make_shared<CustomMemoryHandler>(MAX_LOG_DISPLAYED);
        // Name, formatter and level are set before add_handler(), because records may arrive as
        // soon as the sink is in place.
        memory->set_name(memory_name);
        memory->set_formatter(formatter);
        memory->set_level(Level::debug);
        add_handler(memory);
    }

    const QString console_default = QString::fromLatin1(DEFAULT_LOG_LEVEL_CONSOLE);
    // get_level() returns either a checked name or the default, so the dereference depends on the
    // default being a known level name.
    const Level console_level = *level_from_name(
        get_level(settings.console_level.value_or(console_default), console_default));
    const QString console_name = QStringLiteral("qmferrow_console");
    if (settings.force_configure)
        remove_handler(console_name);
    // Without force, an output found here was added before the first configure(); it keeps its
    // stream and formatter and just gets the level.
    if (auto console = get_handler(console_name)) {
        console->set_level(console_level);
    } else {
        auto added = std::make_shared<StreamHandler>(settings.console_stream);
        added->set_name(console_name);
        added->set_formatter(formatter);
        added->set_level(console_level);
        add_handler(added);
    }

    const QString file_default = default_log_level_file();
    const Level file_level
        = *level_from_name(get_level(settings.file_level.value_or(file_default), file_default));
    const QString file_name = QStringLiteral("qmferrow_file");
    if (settings.force_configure)
        remove_handler(file_name);
    if (auto file = get_handler(file_name)) {
        // An existing file output keeps its file, so log_filename is not used in this case.
        file->set_level(file_level);
    } else if (settings.log_filename) {
        // Without a file name no file output is made, and later changes of log_level_file then
        // find nothing to update. The count of 30 is the number of rotated files that
        // remove_old_files() keeps.
        auto added = std::make_shared<TimedCompressedRotatingFileHandler>(
            *settings.log_filename, QStringLiteral("midnight"), 30, settings.clock);
        added->set_name(file_name);
        added->set_formatter(formatter);
        added->set_level(file_level);
        add_handler(added);
    }

    // The environment is read again on each call that gets this far, so a forced configure() picks
    // up a change.
    quarmo::set_http_trace(log_everything());
}

} // namespace qferrow
