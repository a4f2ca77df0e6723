// The three outputs behind the named loggers: line format, levels, masking,
// (re-)configuration and the memory buffer.
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "printers.h"

#include <spdlog/spdlog.h>

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "quarmo/http.h"
#include "quarmo/log.h"
#include "support/temp_home.h"

using namespace qferrow;

namespace {

// Reads what was written to a temporary C stream.
QString contents(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    QByteArray data;
    char buffer[4096];
    std::size_t size;
    while ((size = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        data.append(buffer, static_cast<int>(size));
    std::fseek(stream, 0, SEEK_END);
    return QString::fromUtf8(data);
}

QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Exported lines of the memory output, as the support report writes them.
QStringList exported(int count = MAX_LOG_DISPLAYED)
{
    const auto memory = get_handler("memory");
    QStringList lines;
    for (const LogRecord& record : get_buffer(count))
        lines << QString::fromStdString(memory->format(record));
    return lines;
}

LogRecord record(int number)
{
    LogRecord r;
    r.time = std::chrono::system_clock::now();
    r.name = "qferrow.test";
    r.message = std::to_string(number);
    return r;
}

std::vector<std::string> messages(const std::vector<LogRecord>& records)
{
    std::vector<std::string> out;
    for (const LogRecord& r : records)
        out.push_back(r.message);
    return out;
}

std::vector<std::string> numbers(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back(std::to_string(i));
    return out;
}

class LoggingConfig : public ::testing::Test
{
protected:
    void SetUp() override { m_console = std::tmpfile(); }
    void TearDown() override
    {
        for (const char* name : { "memory", "qmferrow_console", "qmferrow_file" })
            remove_handler(name);
        std::fclose(m_console);
        qunsetenv("LOG_EVERYTHING");
        quarmo::set_http_trace(false);
    }
    ConfigureOptions options(const QString& console = "DEBUG")
    {
        ConfigureOptions o;
        o.force_configure = true;
        o.console_level = console;
        o.file_level = "DEBUG";
        o.console_stream = m_console;
        return o;
    }
    QString console() { return contents(m_console); }

    qferrow::testing::TempHome m_home;
    std::FILE* m_console = nullptr;
    const std::shared_ptr<spdlog::logger> m_log = get_logger("qferrow.short");
};

} // namespace

TEST_F(LoggingConfig, LinesFollowTheLogFormat)
{
    configure(options());
    m_log->info("hello {}", "world");
    m_log->warn("second");
    const QStringList lines = console().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d %1 \\d+ INFO     "
                       "qferrow\\.short      hello world$")
            .arg(QCoreApplication::applicationPid()));
    EXPECT_TRUE(line.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(" WARNING  qferrow.short      second")) << lines[1].toStdString();

    // Longer names are not cut; other templates work as well.
    RecordFormatter formatter("%(levelname)s|%(name)-4s|%(levelno)d|%(message)s|%%");
    LogRecord r = record(7);
    r.level = Level::err;
    EXPECT_EQ(formatter.format(r), "ERROR|qferrow.test|40|7|%");
    EXPECT_THROW(RecordFormatter("%(nosuchfield)s"), ValueError);
    EXPECT_THROW(RecordFormatter("%(message)"), ValueError);
}

// Text from outside (a server's name or message, a path) cannot forge a line
// of the log nor drive the terminal: values are escaped by u8(), and every
// output escapes what still reaches it and indents a record's later lines.
TEST(LogEscaping, ControlCharactersAreWrittenOut)
{
    const struct
    {
        const char* given;
        const char* value; // through u8()
        const char* record; // as an output keeps a whole record
    } cases[] = {
        { "plain name.txt", "plain name.txt", "plain name.txt" },
        { "a\nb", "a\\nb", "a\nb" },
        { "cr\rhere", "cr\\rhere", "cr\\rhere" },
        { "tab\there", "tab\\there", "tab\there" },
        { "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "\\x1b[31mred\\x1b[0m" },
        { "bell\x07 del\x7f nul", "bell\\x07 del\\x7f nul", "bell\\x07 del\\x7f nul" },
        { "csi\xc2\x9b" "2J", "csi\\u009b2J", "csi\\u009b2J" },
        { "line\xe2\x80\xa8sep", "line\\u2028sep", "line\\u2028sep" },
        { "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(u8(QString::fromUtf8(c.given)), c.value);
        EXPECT_EQ(escape_control_characters(c.given, true), c.record);
    }
}

TEST_F(LoggingConfig, ServerTextCannotForgeALineOrReachTheTerminal)
{
    ConfigureOptions o = options();
    o.log_filename = m_home.file("qmferrow.log");
    configure(o);
    const QString name = QStringLiteral(
        "a.txt\n2026-01-01 00:00:00 1 1 INFO     qferrow.engine forged\r\x1b[2J");
    // A server message inside an error's text, logged raw.
    const std::string error = "Server said: bad\n2026-01-01 00:00:00 1 1 ERROR    forged too";
    m_log->warn("Skipping {}", u8(name));
    m_log->error("Failed: {}", error);
    for (const QString& output : { console(), read_file(m_home.file("qmferrow.log")) }) {
        const QStringList lines = output.split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 3) << output.toStdString();
        EXPECT_TRUE(lines[0].endsWith(
            "Skipping a.txt\\n2026-01-01 00:00:00 1 1 INFO     qferrow.engine forged\\r\\x1b[2J"))
            << lines[0].toStdString();
        EXPECT_EQ(lines[2], "    2026-01-01 00:00:00 1 1 ERROR    forged too");
        EXPECT_FALSE(output.contains(QChar(0x1b)));
        EXPECT_FALSE(output.contains(QChar('\r')));
    }
}

TEST_F(LoggingConfig, EveryOutputMasksAndLevelsArePerOutput)
{
    ConfigureOptions o = options("WARNING");
    o.file_level = "INFO";
    o.log_filename = m_home.file("qmferrow.log");
    configure(o);

    m_log->debug("debug only in memory");
    m_log->info("login with token=abc123secret done");
    m_log->warn("Authorization: Bearer eyJsecret");
    const QString file = read_file(m_home.file("qmferrow.log"));
    const QString shown = console();
    const QString memory = exported().join('\n');

    EXPECT_TRUE(memory.contains("debug only in memory"));
    EXPECT_FALSE(file.contains("debug only"));
    EXPECT_TRUE(file.contains("login with token=********* done"));
    EXPECT_FALSE(shown.contains("login with"));
    for (const QString& output : { file, shown, memory }) {
        EXPECT_TRUE(output.contains("Authorization: Bearer *********")) << output.toStdString();
        EXPECT_FALSE(output.contains("secret")) << output.toStdString();
    }
    // Records stay unformatted in memory: only the export is masked.
    EXPECT_EQ(get_buffer(1).front().message, "Authorization: Bearer eyJsecret");

    // spdlog's own pattern calls cannot replace the masking formatter.
    spdlog::set_pattern("%v");
    m_log->error("token=abc123secret");
    EXPECT_TRUE(console().contains("ERROR    qferrow.short      token=*********"));
}

TEST_F(LoggingConfig, SecondConfigureWithoutForceChangesNothing)
{
    configure(options("ERROR"));
    const auto console_output = get_handler("qmferrow_console");
    ConfigureOptions again = options("DEBUG");
    again.force_configure = false;
    again.log_filename = m_home.file("qmferrow.log");
    configure(again);
    EXPECT_EQ(get_handler("qmferrow_console"), console_output);
    EXPECT_EQ(console_output->level(), Level::err);
    EXPECT_EQ(get_handler("qmferrow_file"), nullptr);
}

TEST_F(LoggingConfig, ForcedConfigureReplacesOutputs)
{
    ConfigureOptions o = options();
    o.log_filename = m_home.file("qmferrow.log");
    configure(o);
    m_log->info("before");
    ASSERT_NE(get_handler("qmferrow_file"), nullptr);
    const auto old_console = get_handler("qmferrow_console");

    configure(options("INFO")); // forced, without a file
    EXPECT_EQ(get_handler("qmferrow_file"), nullptr);
    EXPECT_NE(get_handler("qmferrow_console"), old_console);
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::info);
    EXPECT_TRUE(get_buffer(10).empty()); // a forced set-up starts with an empty buffer
    m_log->info("after");
    EXPECT_FALSE(read_file(m_home.file("qmferrow.log")).contains("after"));
}

TEST_F(LoggingConfig, InvalidLevelFallsBackToTheDefaultWithAWarning)
{
    ConfigureOptions o = options("debug");
    o.file_level = "LOUD";
    o.log_filename = m_home.file("qmferrow.log");
    configure(o);
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::warn);
    EXPECT_EQ(get_handler("qmferrow_file")->level(), *level_from_name(default_log_level_file()));
    const QString memory = exported().join('\n');
    EXPECT_TRUE(
        memory.contains("WARNING  root               Unknown logging level 'debug', need to "
                        "be one of ['DEBUG', 'INFO', 'WARNING', 'ERROR']."))
        << memory.toStdString();
    EXPECT_TRUE(memory.contains("Unknown logging level 'LOUD'"));
}

TEST_F(LoggingConfig, LevelCheckersAndCallback)
{
    EXPECT_EQ(check_level("DEBUG"), "DEBUG");
    try {
        check_level("debug");
        FAIL() << "lower case accepted";
    } catch (const ValueError& error) {
        EXPECT_EQ(error.text(),
            "Unknown logging level 'debug', need to be one of ['DEBUG', "
            "'INFO', 'WARNING', 'ERROR'].");
    }
    struct Row
    {
        const char* value;
        bool frozen, alpha, accepted;
    } rows[] = {
        { "INFO", true, false, true },
        { "WARNING", true, false, true },
        { "DEBUG", true, true, true },
        { "INFO", true, true, false },
        { "DEBUG", false, false, true },
        { "ERROR", false, false, false },
        { "debug", true, false, false },
    };
    for (const Row& row : rows) {
        bool accepted = true;
        try {
            check_level_file(row.value, row.frozen, row.alpha);
        } catch (const ValueError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, row.accepted) << row.value << " " << row.frozen << row.alpha;
    }
    try {
        check_level_file("INFO", true, true);
    } catch (const ValueError& error) {
        EXPECT_EQ(error.text(),
            "DEBUG logs are forcibly enabled on alpha versions or when the app "
            "is ran from sources");
    }

    configure(options("WARNING"));
    update_logger("qmferrow_console", "ERROR");
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::err);
    EXPECT_FALSE(exported().join('\n').contains("sensitive data"));
    update_logger("qmferrow_console", "DEBUG");
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::debug);
    EXPECT_TRUE(exported().join('\n').contains("WARNING  qferrow.logging_config Setting log level "
                                               "to DEBUG, sensitive data may be logged."));
    update_logger("qmferrow_file", "INFO"); // no such output: nothing happens
}

TEST_F(LoggingConfig, LevelOptionsDriveTheOutputs)
{
    OptionsEnvironment release;
    release.frozen = true;
    release.version = "5.6.1";
    Options::Scoped table(release);
    register_logging_options(*table);
    ConfigureOptions o = options("WARNING");
    o.file_level = "INFO";
    o.log_filename = m_home.file("qmferrow.log");
    configure(o);

    table->set("log_level_console", "DEBUG", Setter::Manual);
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::debug);
    EXPECT_TRUE(exported().join('\n').contains("Setting log level to DEBUG"));
    table->set("log_level_console", "error", Setter::Manual); // refused: level and option stay
    EXPECT_EQ(get_handler("qmferrow_console")->level(), Level::debug);
    EXPECT_EQ(table->get_text("log_level_console"), "DEBUG");
    table->set("log_level_file", "ERROR", Setter::Manual);
    EXPECT_EQ(get_handler("qmferrow_file")->level(), Level::err);

    // In a build from sources the file keeps DEBUG.
    Options::Scoped sources;
    register_logging_options(*sources);
    sources->set("log_level_file", "INFO", Setter::Manual);
    EXPECT_EQ(sources->get_text("log_level_file"), "DEBUG");
    EXPECT_TRUE(exported().join('\n').contains("DEBUG logs are forcibly enabled"));
    EXPECT_EQ(get_handler("qmferrow_file")->level(), Level::err);
}

TEST_F(LoggingConfig, MemoryBufferKeepsTheNewestRecordsAcrossItsCapacity)
{
    CustomMemoryHandler memory; // MAX_LOG_DISPLAYED
    EXPECT_TRUE(memory.get_buffer(0).empty());
    EXPECT_TRUE(memory.get_buffer(20).empty());
    for (int i = 0; i < 25; ++i)
        memory.handle(record(i));
    EXPECT_EQ(messages(memory.get_buffer(20)), numbers(5, 25));
    EXPECT_EQ(messages(memory.get_buffer(100)), numbers(0, 25));

    for (int i = 25; i < MAX_LOG_DISPLAYED; ++i)
        memory.handle(record(i));
    // The 50000th record moved the current buffer into the previous one...
    EXPECT_EQ(messages(memory.get_buffer(1)), numbers(MAX_LOG_DISPLAYED - 1, MAX_LOG_DISPLAYED));
    // ... and the next ones start the new current buffer.
    for (int i = MAX_LOG_DISPLAYED; i < MAX_LOG_DISPLAYED + 30; ++i)
        memory.handle(record(i));
    EXPECT_EQ(
        messages(memory.get_buffer(20)), numbers(MAX_LOG_DISPLAYED + 10, MAX_LOG_DISPLAYED + 30));
    EXPECT_EQ(
        messages(memory.get_buffer(50)), numbers(MAX_LOG_DISPLAYED - 20, MAX_LOG_DISPLAYED + 30));
    EXPECT_EQ(memory.get_buffer(MAX_LOG_DISPLAYED * 3).size(),
        static_cast<std::size_t>(MAX_LOG_DISPLAYED + 30));
    EXPECT_TRUE(memory.get_buffer(-1).empty());

    // A flush makes the current buffer the previous one.
    memory.flush();
    EXPECT_EQ(messages(memory.get_buffer(30)), numbers(MAX_LOG_DISPLAYED, MAX_LOG_DISPLAYED + 30));
    memory.handle(record(-1));
    EXPECT_EQ(messages(memory.get_buffer(2)),
        (std::vector<std::string> { std::to_string(MAX_LOG_DISPLAYED + 29), "-1" }));
}

TEST_F(LoggingConfig, FatalErrorScreenTakesTheLatestTwentyThroughTheLoggers)
{
    configure(options("ERROR"));
    const auto other = get_logger("qferrow.other");
    for (int i = 0; i < 30; ++i)
        (i % 2 ? other : m_log)->debug("line {}", i);
    const QStringList lines = exported(20);
    ASSERT_EQ(lines.size(), 20);
    EXPECT_TRUE(lines.first().endsWith("DEBUG    qferrow.short      line 10"));
    EXPECT_TRUE(lines.last().endsWith("DEBUG    qferrow.other      line 29"));
}

TEST_F(LoggingConfig, LogEverythingSwitchesWireLogging)
{
    qputenv("LOG_EVERYTHING", "");
    configure(options());
    EXPECT_TRUE(quarmo::http_trace());
    qunsetenv("LOG_EVERYTHING");
    configure(options());
    EXPECT_FALSE(quarmo::http_trace());
}
