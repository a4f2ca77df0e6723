// The support report of a real manager: its entries, their order and
// compression, the database copies (consistent while written to, secrets
// blanked), the masked memory log, and a failure to write that is reported.
#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sys/resource.h>

#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/report.h"
#include "qferrow/report/zip_reader.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

// Creates the missing parent folders and returns the path, so that a call can stand where a path
// is expected. When the file cannot be opened the path is returned all the same.
QString write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

// Logging as the program sets it up, into the home's log folder.
class Logging
{
public:
    explicit Logging(const QString& home)
        : m_console(std::tmpfile())
    {
        QDir().mkpath(QDir(home).filePath("logs"));
        ConfigureOptions o;
        o.force_configure = true;
        o.log_filename = QDir(home).filePath("logs/qmferrow.log");
        o.file_level = "DEBUG";
        o.console_level = "DEBUG";
        // The console output goes to an unnamed temporary file, which must stay open as long as
        // the console handler exists.
        o.console_stream = m_console;
        configure(o);
    }
    ~Logging()
    {
        // The handlers go before the stream is closed, since the console one writes to it.
        // Removing "memory" is also what leaves export_logs() with nothing once a Logging has
        // ended.
        for (const char* name : { "memory", "qmferrow_console", "qmferrow_file" })
            remove_handler(name);
        std::fclose(m_console);
    }

private:
    std::FILE* m_console;
};

struct Sql
{
    QString integrity;
    QString token;
};

// What an extracted database copy says of itself.
Sql inspect_database(const TempHome& scratch, const QString& name, const QByteArray& content)
{
    // SQLite opens files, not byte arrays, so the entry's content is first written out to the
    // scratch folder.
    const QString path = write_file(scratch.file("extracted/" + name), content);
    SQLite::Database db(QFile::encodeName(path).toStdString(), SQLite::OPEN_READONLY);
    Sql sql;
    sql.integrity = QString::fromStdString(db.execAndGet("PRAGMA integrity_check").getString());
    SQLite::Statement token(db, "SELECT value FROM Configuration WHERE name = 'remote_token'");
    // Without such a row the token stays empty, which the caller accepts just like a blanked
    // value.
    if (token.executeStep())
        sql.token = QString::fromStdString(token.getColumn(0).getString());
    return sql;
}

} // namespace

TEST(Report, AManagerWithTwoAccountsWhileItsDatabasesAreWritten)
{
    ManagerHome h;
    Manager& m = h.manager();
    // Declared after the manager's home, so it is destroyed first: the log handlers are gone
    // before the folder they write to.
    Logging logging(m.home());
    Engine& first = h.bind("A");
    Engine& second = h.bind("B");
    const QString token = std::get<QString>(*first.token());
    // Both forms of the token are searched for in the report: the clear one, which the log lines
    // below carry, and the stored one, which a database copy would carry.
    const QString ciphertext = *first.dao().get_config("remote_token");
    ASSERT_FALSE(token.isEmpty());
    // Stored secrets of the manager database (a proxy with its credentials).
    const QString proxy_secret = QStringLiteral("c3WggcLkKKVdp4v6DWOofS0hoKBqAIN9AHz3");
    m.dao().update_config("proxy_url", proxy_secret);
    m.dao().update_config("proxy_password", QStringLiteral("legacy-proxy-hunter2"));
    // A key file lying in the home. It has no place in the expected entries, and its content is
    // searched for in all of them.
    write_file(QDir(m.home()).filePath("installation.key"), "KEYKEYKEY");

    const auto log = get_logger("qferrow.test");
    // The token and a password are logged in three shapes: a key=value pair, an HTTP header and a
    // command-line option. Each has to be masked both in the log file and in debug.log.
    log->info("token={}", token.toStdString());
    log->info("> Authorization: Bearer {}", token.toStdString());
    log->info("bind-server --password s3cretpassw0rd http://x");

    const QString logs = QDir(m.home()).filePath("logs");
    // The content starts with the ZIP signature but is no archive. The entry is compared byte for
    // byte, so unpacking or recompressing it would show.
    const QByteArray rotated_zip = "PK\x03\x04 an already compressed day";
    write_file(logs + "/qmferrow.log.2024-05-01.zip", rotated_zip);
    // A rotated day that is not compressed yet is left out of the report, as is other.txt: neither
    // is among the names expected below.
    write_file(logs + "/qmferrow.log.2024-05-02", "not compressed yet");
    write_file(logs + "/segfault.log", "\n\n\n>>> 2024-05-02 10:00:00.000000\n");
    write_file(logs + "/other.txt", "left out");
    // Files that others may write: the archive does not carry their mode over.
    for (const QString& name : QDir(logs).entryList(QDir::Files))
        QFile::setPermissions(QDir(logs).filePath(name),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup
                | QFile::ReadOther | QFile::WriteOther);

    // Writers go on while the report is made.
    std::atomic<bool> stop { false };
    std::atomic<int> writes { 0 };
    // The writer goes back and forth between the first account's database and the manager's. The
    // modulo bounds the rows to 500 and 50: round 500 writes probe_0 of the account again, so the
    // databases stop growing in rows while the writes go on.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            first.dao().update_config(QStringLiteral("probe_%1").arg(i % 500), QString(200, 'x'));
            m.dao().update_config(QStringLiteral("probe_%1").arg(i % 50), i);
            ++writes;
        }
    });
    // Twenty full rounds must be over before the report starts, which makes sure the writer is
    // running and not merely created.
    while (writes < 20)
        std::this_thread::yield();
    QString path;
    // An exception must not leave the test at this point: destroying a thread that has not been
    // joined ends the whole process.
    EXPECT_NO_THROW(path = m.generate_report());
    stop = true;
    writer.join();

    EXPECT_TRUE(path.startsWith(QDir(m.home()).filePath("reports/report_")));
    EXPECT_TRUE(path.endsWith(".zip"));
    const std::vector<ZipEntry> entries = read_zip(path);
    QStringList names;
    for (const ZipEntry& entry : entries)
        names << entry.name;
    // The lists are compared in order: databases, then logs, then debug.log. The check of the
    // memory log further down takes the last entry and so depends on it.
    EXPECT_EQ(names,
        QStringList({ "manager.db", "qferrow_" + first.uid() + ".db",
            "qferrow_" + second.uid() + ".db", "logs/qmferrow.log",
            "logs/qmferrow.log.2024-05-01.zip", "logs/segfault.log", "debug.log" }));

    // The databases are extracted into a home of their own, so the check that nothing stays beside
    // the report sees only what the report itself left.
    TempHome scratch;
    for (const ZipEntry& entry : entries) {
        SCOPED_TRACE(entry.name.toStdString());
        // Unzipped, every entry is a plain file for its owner alone.
        EXPECT_EQ(entry.mode, 0100600u) << std::oct << entry.mode;
        if (entry.name.endsWith(".zip")) {
            EXPECT_EQ(entry.method, ZIP_CM_STORE);
            EXPECT_EQ(entry.content, rotated_zip);
        } else {
            EXPECT_EQ(entry.method, ZIP_CM_DEFLATE);
        }
        if (entry.name.endsWith(".db")) {
            const Sql sql = inspect_database(scratch, entry.name, entry.content);
            // A file copied in the middle of a write could be torn. SQLite answers "ok" only when
            // it finds no damage.
            EXPECT_EQ(sql.integrity, "ok");
            EXPECT_EQ(sql.token, "");
        }
        // The raw bytes are searched, not only the rows: SQLite can keep deleted or overwritten
        // values in the unused parts of a file, where no query shows them.
        for (const QString& secret :
            { token, ciphertext, proxy_secret, QStringLiteral("legacy-proxy-hunter2"),
                QStringLiteral("s3cretpassw0rd"), QStringLiteral("KEYKEYKEY") })
            EXPECT_FALSE(entry.content.contains(secret.toUtf8())) << secret.toStdString();
    }
    const QByteArray debug = entries.back().content;
    EXPECT_TRUE(debug.contains("Features: "));
    EXPECT_TRUE(debug.contains("Engine metrics: "));
    EXPECT_TRUE(debug.contains("bind-server --password *********"));
    EXPECT_TRUE(debug.contains("Authorization: Bearer *********"));
    // The live databases keep their secrets; only the copies lose them.
    EXPECT_EQ(first.dao().get_config("remote_token"), ciphertext);
    // Nothing of the copies stays beside the report.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList({ QFileInfo(path).fileName() }));
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(Report, PathsAndASecondReportOfTheSameName)
{
    TempHome home;
    // The name takes a two-digit year first, so 14 December 2024 at 18:30:12 becomes
    // 241214_183012.
    EXPECT_EQ(Report::default_path(home.path(), QDateTime(QDate(2024, 12, 14), QTime(18, 30, 12))),
        home.file("reports/report_241214_183012.zip"));
    // Another extension is replaced by .zip, and a name without one gets it appended.
    EXPECT_EQ(
        Report(home.path(), {}, home.file("out/mine.txt")).get_path(), home.file("out/mine.zip"));
    EXPECT_EQ(Report(home.path(), {}, home.file("out/mine")).get_path(), home.file("out/mine.zip"));

    // Without databases nor logs: the memory log alone; a second report of
    // that name replaces the first.
    write_file(home.file("logs/qmferrow.log"), "first");
    Report(home.path(), {}, home.file("r.zip")).generate();
    // The log goes away between the two reports. Had the second one been added to the first
    // archive, its entry would still be there and the count would not be 1.
    QFile::remove(home.file("logs/qmferrow.log"));
    Report(home.path(), {}, home.file("r.zip")).generate();
    const auto entries = read_zip(home.file("r.zip"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "debug.log");
}

TEST(Report, AnArchiveThatCannotBeWrittenRaisesAndLeavesNoFile)
{
    TempHome home;
    // Random bytes do not compress: the archive outgrows the size allowed.
    QByteArray noise(4 << 20, '\0');
    // A fixed seed gives the same bytes on each run.
    QRandomGenerator generator(7);
    // fillRange counts 32-bit words, hence the division: 4,194,304 bytes are 1,048,576 words.
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    write_file(home.file("logs/qmferrow.log"), noise);
    const QString path = home.file("reports/full.zip");

    // A full disk, as far as this process is concerned.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a file outgrows the limit. Once it is ignored,
    // the write fails with EFBIG instead, which is the error expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, to 1 MiB against 4 MiB of noise. The hard limit stays, so
    // the old value can be restored without privileges.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag, so that the limit and the signal handler, which hold for the
    // whole process, are restored before a missing error is reported.
    bool raised = false;
    try {
        Report(home.path(), {}, path).generate();
    } catch (const OSError& error) {
        raised = true;
        EXPECT_EQ(error.errnum(), EFBIG) << error.what();
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(raised);
    // Hidden files are listed too, so a partial archive under a temporary name would also be
    // found.
    EXPECT_EQ(QDir(home.file("reports"))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

TEST(ExportLogs, TheNewestRecordsMaskedAndNothingWithoutTheMemoryOutput)
{
    TempHome home;
    {
        Logging logging(home.path());
        const auto log = get_logger("qferrow.test");
        for (int i = 0; i < 30; ++i)
            log->info("line {} token=abcdef{}", i, i);
        const std::vector<QByteArray> lines = export_logs(20);
        ASSERT_EQ(lines.size(), 20u);
        EXPECT_TRUE(lines.front().contains("line 10 token=*********"));
        EXPECT_TRUE(lines.back().contains("line 29 token=*********"));
        EXPECT_TRUE(lines.back().contains(" INFO     qferrow.test"));
    }
    // The Logging object ended with the block and took the memory handler with it.
    EXPECT_TRUE(export_logs(20).empty());
}
