// Connections: values and rows, the retrying execute, the guards against
// hostile files and statements, and the stored path form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <sqlite3.h>
#include <sys/stat.h>

#include <QFile>
#include <QProcess>

#include "dao_support.h"
#include "qferrow/dao/adapters.h"
#include "qferrow/dao/engine.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

TEST(Connection, ValuesKeepTheirTypeAndRowsAreReadByName)
{
    TempHome home;
    auto conn = AutoRetryConnection::open(home.file("values.db"));
    conn->execute("CREATE TABLE t (i INTEGER, r REAL, s VARCHAR, b BLOB, n VARCHAR)");
    // The blob starts with a zero byte, so its length must be given; read as a C string it would
    // be empty. The last value is bound as NULL.
    const Params values { 42, 1.5, "it's \"quoted\"", QByteArray("\0\1", 2), std::nullopt };
    EXPECT_EQ(conn->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", values).rowcount(), 1);

    auto c = conn->execute("SELECT * FROM t");
    const auto row = c.fetchone();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->columns(), (QStringList { "i", "r", "s", "b", "n" }));
    // Comparing whole values rather than their text also catches a change of type, such as 42
    // coming back as "42".
    for (int i = 0; i < values.size(); ++i)
        EXPECT_EQ(row->at(i), values[i]) << i;
    EXPECT_EQ(row->integer("i"), 42);
    EXPECT_EQ(row->text("s"), "it's \"quoted\"");
    EXPECT_EQ(row->optional_text("n"), std::nullopt);
    EXPECT_THROW(row->value("missing"), KeyError);
    EXPECT_FALSE(c.fetchone());
}

TEST(Connection, OneStatementAtATimeAndBindingsCounted)
{
    TempHome home;
    auto conn = AutoRetryConnection::open(home.file("one.db"));
    // A second statement after the semicolon is refused with an error, not silently dropped.
    EXPECT_THROW(conn->execute("CREATE TABLE a (x); DROP TABLE a"), ProgrammingError);
    // One placeholder and no value: the count has to match, since SQLite itself would read an
    // unbound placeholder as NULL.
    EXPECT_THROW(conn->execute("SELECT ?", {}), ProgrammingError);
    // Text after the statement is accepted when it is only a comment, so the single-statement rule
    // cannot simply reject leftovers.
    EXPECT_NO_THROW(conn->execute("SELECT ? -- a comment", { 1 }));
}

TEST(Connection, NoAttachNoSchemaWritesButVacuumWorks)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    auto c = dao.write_cursor();
    const QString other = home.file("other.db");
    EXPECT_THROW(c.execute("ATTACH ? AS other", { other }), DatabaseError);
    EXPECT_THROW(c.execute(QStringLiteral("ATTACH '%1' AS other").arg(other)), DatabaseError);
    EXPECT_THROW(c.execute("ATTACH ':memory:' AS other"), DatabaseError);
    // SQLite carries out VACUUM by attaching a temporary database internally, so a blanket ban on
    // attaching would break it. VACUUM also fails inside a transaction, so the cursor must not
    // have one open here.
    EXPECT_NO_THROW(c.execute("VACUUM"));

    c.execute("PRAGMA writable_schema = ON");
    EXPECT_THROW(
        c.execute("UPDATE sqlite_master SET sql = 'x' WHERE name = 'States'"), DatabaseError);
}

// Each thread opens a connection of its own: one more must not drop the locks
// of the others, or another process closing its connection (a second
// instance, sqlite3) takes the write-ahead log for unused and deletes it, and
// the shared index with it, under the connections still writing.
TEST(Connection, AnotherProcessLeavesTheLogOfTheLiveConnectionsAlone)
{
    TempHome home;
    const QString db = home.file("shared.db");
    // Needs the sqlite3 tool on the path. It has to be a separate process: POSIX file locks belong
    // to a process, so another connection in this one would not run into them.
    const auto sqlite3 = [&db](const QString& sql) {
        QProcess tool;
        tool.start(QStringLiteral("sqlite3"), { db, sql });
        EXPECT_TRUE(tool.waitForFinished(30000)) << sql.toStdString();
        return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
    };
    auto writer = AutoRetryConnection::open(db);
    writer->execute("PRAGMA journal_mode = WAL");
    writer->execute("CREATE TABLE t (x INTEGER)");
    writer->execute("INSERT INTO t VALUES (1)");
    // POSIX drops all locks a process holds on a file when it closes one descriptor of it. Opening
    // this second connection must therefore leave the first one's locks in place.
    auto reader = AutoRetryConnection::open(db);
    EXPECT_EQ(reader->execute("SELECT count(*) FROM t").fetchone()->integer("count(*)"), 1);
    // The inode number tells whether the file is still the same one, where a check by name would
    // accept a newly created log. A missing file gives 0.
    const auto inode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
    };
    const auto wal = inode(db + "-wal");
    const auto shm = inode(db + "-shm");
    // Stops here if there is no log, as the comparisons below would otherwise pass with 0 on both
    // sides.
    ASSERT_NE(wal, 0u);

    EXPECT_EQ(sqlite3("SELECT count(*) FROM t"), "1");
    EXPECT_EQ(inode(db + "-wal"), wal);
    EXPECT_EQ(inode(db + "-shm"), shm);
    writer->execute("INSERT INTO t VALUES (2)");
    // The reader must see the row written after the other process has left, which shows that both
    // connections still share one log.
    EXPECT_EQ(reader->execute("SELECT count(*) FROM t").fetchone()->integer("count(*)"), 2);
    writer->close();
    reader->close();
    // With both connections closed, the tool has the file to itself and must find both rows and an
    // intact database.
    EXPECT_EQ(sqlite3("SELECT count(*) FROM t; PRAGMA integrity_check;"), "2\nok");
}

TEST(Retry, FourLockedAttemptsRecoverFiveGiveUp)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    struct Case
    {
        int failures;
        bool raises;
        QStringList numbers;
    };
    // The number in a log line is that of the next attempt. Four failures log #2 to #5 and the
    // fifth attempt succeeds. Five failures also log #6, but that attempt is not made: the error
    // is raised instead.
    const Case cases[] = {
        { 4, false, { "#2", "#3", "#4", "#5" } },
        { 5, true, { "#2", "#3", "#4", "#5", "#6" } },
    };
    for (const Case& test : cases) {
        LogRecorder logs;
        std::atomic<int> calls { 0 };
        {
            // SQLITE_OK lets a statement run as usual, so only this update on this database is
            // disturbed. With four failures, calls counts 0 to 3 as busy and the fifth call
            // passes.
            ScopedFaultHook hook([&calls, &dao, &test](const QString& db, const QString& sql) {
                if (db != dao.db() || !sql.startsWith("UPDATE OR IGNORE Configuration"))
                    return SQLITE_OK;
                return calls++ < test.failures ? SQLITE_BUSY : SQLITE_OK;
            });
            if (test.raises)
                EXPECT_THROW(dao.update_config("remote_token", "s3cr3t-t0ken"), OperationalError);
            else
                EXPECT_NO_THROW(dao.update_config("remote_token", "s3cr3t-t0ken"));
        }
        const QStringList lines = logs.matching("Retry locked database");
        QStringList numbers;
        for (const QString& line : lines) {
            // In "Retry locked database #2, ..." the fourth word is "#2,", and cutting at the
            // comma leaves "#2". A change of the message's wording breaks this.
            numbers << line.section(' ', 3, 3).section(',', 0, 0);
            EXPECT_FALSE(line.contains("s3cr3t")) << qPrintable(line);
        }
        EXPECT_EQ(numbers, test.numbers) << test.failures;
        EXPECT_EQ(calls.load(), 5); // every attempt reached the statement
        EXPECT_EQ(dao.get_config("remote_token").has_value(), !test.raises) << test.failures;
        // The next case expects no token after giving up, so the one stored by this case has to
        // go.
        dao.delete_config("remote_token");
    }
}

TEST(Retry, OtherErrorsAreRaisedAtOnce)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    std::atomic<int> calls { 0 };
    ScopedFaultHook hook([&](const QString&, const QString& sql) {
        if (!sql.startsWith("UPDATE OR IGNORE Configuration"))
            return SQLITE_OK;
        ++calls;
        // A constraint error would fail the same way again, so it must come out as IntegrityError
        // after a single call.
        return SQLITE_CONSTRAINT;
    });
    EXPECT_THROW(dao.update_config("name", "value"), IntegrityError);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Adapter, StoredPathForm)
{
    const struct
    {
        const char* path;
        const char* stored;
    } cases[] = {
        { ".", "/" },
        { "", "/" },
        { "a", "/a" },
        { "a/b.txt", "/a/b.txt" },
        { "./a//b/", "/a/b" },
        { "/home/u/x", "/home/u/x" },
    };
    // Stored paths start with a slash and have no doubled or trailing one: "./a//b/" becomes
    // "/a/b". The empty path and "." both mean the root, and an absolute path stays as it is.
    for (const auto& c : cases)
        EXPECT_EQ(adapt_path(c.path), c.stored) << c.path;
    EXPECT_EQ(SqlValue::path("docs/x"), SqlValue("/docs/x"));
}
