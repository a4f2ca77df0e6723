// The outputs behind every named logger: an in-memory buffer of the latest
// records (support report, fatal-error screen), the console and a log file
// rotated at local midnight whose old days are kept as ZIP archives. Every
// output masks secrets before a line is shown, written or exported.
//
// All loggers of quarmo::log / qferrow::get_logger write into one shared
// sink; configure() installs the outputs ("handlers") on it by name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <spdlog/common.h>

#include "qferrow/constants.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/options.h"

namespace qferrow {

// ----------------------------------------------------------------- levels and formats

constexpr char FORMAT[]
    = "%(asctime)s %(process)d %(thread)d %(levelname)-8s %(name)-18s %(message)s";
constexpr char DATE_FORMAT[] = "%Y-%m-%d %H:%M:%S";

// "DEBUG", "INFO", "WARNING", "ERROR".
const QStringList& LOG_LEVELS();

// DEFAULT_LOG_LEVEL_FILE of the running build: default_log_level_file(frozen,
// alpha) of options.h with the table's `is_frozen` and `is_alpha`.
QString default_log_level_file();

using Level = spdlog::level::level_enum;
// The level of one of LOG_LEVELS (exact case), or nothing.
std::optional<Level> level_from_name(const QString& name);
// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("TRACE" below DEBUG).
QString level_name(Level level);

// Checker of `log_level_console`: the level when valid, else ValueError
// "Unknown logging level 'x', need to be one of ['DEBUG', 'INFO', 'WARNING', 'ERROR']."
QString check_level(const QString& level);
// Checker of `log_level_file`: check_level, then, in an alpha or unpackaged
// build, any value other than the default is refused.
QString check_level_file(const QString& value, bool frozen, bool alpha);
QString check_level_file(const QString& value); // with the table's is_frozen and is_alpha
// `level` when valid; otherwise logs the checker's text as a warning and gives `default_level`.
QString get_level(const QString& level, const QString& default_level);
// Callback of both level options ("qmferrow_console" / "qmferrow_file").
void update_logger(const QString& name, const QString& level);
// Registers the checkers and callbacks of `log_level_console` and
// `log_level_file`; the first configure() does it for the process-wide table.
void register_logging_options(Options& table);

// ----------------------------------------------------------------- records

// One log record, kept unformatted.
struct LogRecord
{
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string name; // the logger's name
    std::string message; // with an error trace on the following lines, if any
    std::size_t thread_id = 0;
    int process_id = 0;
};

// Formats records with a template of "%(field)[-][width]s|d" directives
// (asctime, msecs, process, thread, levelname, levelno, name, message) and
// "%%"; the date of asctime is written with strftime's `date_format`.
class RecordFormatter
{
public:
    explicit RecordFormatter(const QString& format = QString::fromLatin1(FORMAT),
        const QString& date_format = QString::fromLatin1(DATE_FORMAT));
    std::string format(const LogRecord& record) const;

private:
    struct Part
    {
        std::string literal;
        int field = -1;
        int width = 0;
        bool left = false;
    };
    std::vector<Part> m_parts;
    std::string m_date_format;
};

// Formats with the wrapped formatter, then applies the masking patterns in order.
class SensitiveDataFormatter
{
public:
    explicit SensitiveDataFormatter(RecordFormatter formatter = RecordFormatter(),
        const std::vector<MaskRule>& patterns = all_patterns());
    std::string format(const LogRecord& record) const;

private:
    RecordFormatter m_formatter;
    std::vector<MaskRule> m_patterns;
};

// ----------------------------------------------------------------- outputs

// One output with its own name, level and formatter. Its methods are called
// by the logging machinery under its own lock: they never log themselves.
class LogHandler
{
public:
    explicit LogHandler(Level level = Level::debug);
    virtual ~LogHandler();
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    QString name() const;
    void set_name(const QString& name);
    Level level() const { return m_level.load(); }
    void set_level(Level level) { m_level.store(level); }
    void set_formatter(std::shared_ptr<const SensitiveDataFormatter> formatter);
    std::shared_ptr<const SensitiveDataFormatter> formatter() const;
    // The record as this output writes it, masked.
    std::string format(const LogRecord& record) const;

    // Takes a record of at least this output's level.
    virtual void handle(LogRecord record) = 0;
    virtual void flush() { }
    virtual void close() { }
    // Writes out what is buffered on its way to the system (spdlog's flush).
    virtual void sync() { }

private:
    mutable std::mutex m_meta_mutex;
    QString m_name;
    std::shared_ptr<const SensitiveDataFormatter> m_formatter;
    std::atomic<Level> m_level;
};

// Records kept unformatted in a current and a previous buffer: a full current
// buffer becomes the previous one (the former previous one is dropped).
class CustomMemoryHandler : public LogHandler
{
public:
    explicit CustomMemoryHandler(int capacity = MAX_LOG_DISPLAYED);
    int capacity() const { return m_capacity; }
    void handle(LogRecord record) override;
    // Moves the current buffer into the previous one and empties the current one.
    void flush() override;
    // The newest `count` records of both buffers, oldest first; none below 1.
    std::vector<LogRecord> get_buffer(int count) const;

private:
    const int m_capacity;
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_current;
    std::vector<LogRecord> m_previous;
};

// Lines written to a C stream (standard error for the console).
class StreamHandler : public LogHandler
{
public:
    explicit StreamHandler(std::FILE* stream = stderr);
    void handle(LogRecord record) override;
    void sync() override;

private:
    std::mutex m_mutex;
    std::FILE* m_stream;
};

// The log file, rotated at local midnight: the closed day is renamed
// "<file>.YYYY-MM-DD" and compressed to "<file>.YYYY-MM-DD.zip"; the newest
// `backup_count` archives are kept. Several processes may write one file: an
// archive is never overwritten (a later one of the same day gets ".1", ".2"...)
// and a file that another process already rotated is not rotated again.
class TimedCompressedRotatingFileHandler : public LogHandler
{
public:
    using Clock = std::function<QDateTime()>; // local time
    // `when` must be "midnight". Compresses and purges older rotations at once.
    TimedCompressedRotatingFileHandler(const QString& file, const QString& when = "midnight",
        int backup_count = 30, Clock clock = {});
    ~TimedCompressedRotatingFileHandler() override;

    QString filename() const { return m_file; }
    QDateTime rollover_at() const;

    void handle(LogRecord record) override;
    void close() override;

    // Closes the file, renames it after the day it covers, opens a new one.
    void doRollover();
    void compress_and_purge();
    // Files of the log folder named "<file name>.20...": rotated files and archives.
    QStringList find_rotated_files() const;
    // Writes "<file>.zip" (or the next free archive name) holding one deflated
    // entry named like the file, then deletes the file. OSError on failure.
    QString compress(const QString& file);
    // Compresses every rotated file not yet compressed; failures stay for next time.
    void compress_all();
    // Deletes every ".zip" after the newest `backup_count` rotated files.
    void remove_old_files();

private:
    void open_file();
    void rollover_locked();
    QDateTime next_midnight(const QDateTime& after) const;
    QDateTime now() const;

    const QString m_file;
    const int m_backup_count;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    QFile m_stream;
    QDateTime m_rollover_at;
    // Identity of the file opened (device, inode), to notice another
    // process's rotation.
    std::pair<quint64, quint64> m_identity { 0, 0 };
};

// ----------------------------------------------------------------- set-up

struct ConfigureOptions
{
    std::optional<QString> log_filename; // no file output when absent
    std::optional<QString> file_level; // default_log_level_file()
    std::optional<QString> console_level; // DEFAULT_LOG_LEVEL_CONSOLE
    QString command_name; // no effect on the outputs
    bool force_configure = false; // replaces existing outputs
    QString formatter = QString::fromLatin1(FORMAT);
    TimedCompressedRotatingFileHandler::Clock clock; // for tests
    std::FILE* console_stream = stderr; // for tests
};

// Sets up or replaces the "memory", "qmferrow_console" and "qmferrow_file"
// outputs; without force_configure, a second call does nothing.
void configure(const ConfigureOptions& settings = {});
// The output of that name, or null.
std::shared_ptr<LogHandler> get_handler(const QString& name);
// Adds an output (replacing one of the same name) / removes one (closing it).
void add_handler(const std::shared_ptr<LogHandler>& handler);
void remove_handler(const QString& name);
// The latest `count` records of the "memory" output (none without it).
std::vector<LogRecord> get_buffer(int count);

// HTTP wire-level logging: on when LOG_EVERYTHING is in the environment at
// configure(); the client library reads quarmo::http_trace().
bool log_everything();

} // namespace qferrow
