// The write-ahead log of store connections, whose frames of one commit go to
// the file together: every other connection (SQLite's own file layer, as
// another process would have) sees each commit the moment it is made; a
// transaction too big for the page cache reads back what it spilled and
// rolls back cleanly; a writer killed at any moment leaves whole commits.
#include <gtest/gtest.h>

#include <csignal>

#include <sqlite3.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include "qferrow/dao/connection.h"
#include "support/temp_home.h"

using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

// A connection through SQLite's own file layer.
class PlainConnection
{
public:
    explicit PlainConnection(const QString& path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~PlainConnection() { sqlite3_close_v2(m_db); }

    qint64 integer(const char* sql) const
    {
        sqlite3_stmt* stmt = nullptr;
        qint64 value = -1;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    QString text(const char* sql) const
    {
        sqlite3_stmt* stmt = nullptr;
        QString value;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return value;
    }

private:
    sqlite3* m_db = nullptr;
};

std::shared_ptr<AutoRetryConnection> wal_writer(const QString& path)
{
    auto writer = AutoRetryConnection::open(path);
    writer->execute("PRAGMA journal_mode = WAL");
    writer->execute("PRAGMA synchronous = NORMAL");
    writer->execute("CREATE TABLE t (n INTEGER, b BLOB)");
    return writer;
}

} // namespace

TEST(WalLog, EveryCommitIsSeenByAnotherConnectionAtOnce)
{
    TempHome home;
    const QString db = home.file("log.db");
    auto writer = wal_writer(db);
    PlainConnection reader(db);
    // Rows of several pages each, so that a commit has many frames; past
    // SQLite's checkpoint mark, so that the log is also checkpointed and restarted.
    const QByteArray blob(9000, 'x');
    for (int n = 1; n <= 400; ++n) {
        writer->execute("BEGIN IMMEDIATE");
        writer->execute("INSERT INTO t VALUES (?, ?)", { n, blob });
        writer->execute("UPDATE t SET n = n WHERE n = 1");
        writer->execute("COMMIT");
        ASSERT_EQ(reader.integer("SELECT max(n) FROM t"), n);
        ASSERT_EQ(reader.integer("SELECT count(*) FROM t"), n);
    }
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.integer("SELECT sum(length(b)) FROM t"), 400 * 9000);
}

TEST(WalLog, ASpilledTransactionReadsItsPagesBackAndRollsBackCleanly)
{
    TempHome home;
    const QString db = home.file("spill.db");
    auto writer = wal_writer(db);
    writer->execute("PRAGMA cache_size = 8");
    PlainConnection reader(db);
    const QByteArray blob(600, 's');
    const auto fill = [&](qint64 before) {
        writer->execute("BEGIN IMMEDIATE");
        for (int n = 0; n < 3000; ++n)
            writer->execute("INSERT INTO t VALUES (?, ?)", { n, blob });
        // Read while the frames it spilled are in the log.
        auto total = writer->execute("SELECT count(*) AS c, sum(length(b)) AS s FROM t").fetchone();
        ASSERT_TRUE(total);
        EXPECT_EQ(total->integer("c"), before + 3000);
        EXPECT_EQ(total->integer("s"), 3000 * 600);
    };

    fill(0);
    writer->execute("ROLLBACK");
    EXPECT_EQ(reader.integer("SELECT count(*) FROM t"), 0);
    writer->execute("INSERT INTO t VALUES (-1, NULL)");
    EXPECT_EQ(reader.integer("SELECT count(*) FROM t"), 1);

    fill(1);
    writer->execute("COMMIT");
    EXPECT_EQ(reader.integer("SELECT count(*) FROM t"), 3001);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

TEST(WalLog, AWriterKilledAtAnyMomentLeavesWholeCommits)
{
    TempHome home;
    constexpr int ROWS = 20; // as wal_child writes them
    for (const int after : { 3, 150, 700 }) {
        SCOPED_TRACE(after);
        const QString db = home.file(QStringLiteral("killed%1.db").arg(after));
        QProcess child;
        child.start(QStringLiteral(WAL_CHILD), { db });
        ASSERT_TRUE(child.waitForStarted());
        qint64 committed = 0;
        QDeadlineTimer guard(30000);
        while (committed < after && !guard.hasExpired() && child.state() == QProcess::Running) {
            child.waitForReadyRead(100);
            while (child.canReadLine())
                committed = child.readLine().trimmed().toLongLong();
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        ASSERT_GE(committed, after);

        PlainConnection reader(db);
        EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
        EXPECT_GE(reader.integer("SELECT max(tx) FROM t"), committed)
            << "a commit it reported is lost";
        EXPECT_EQ(reader.integer("SELECT count(*) FROM (SELECT tx FROM t GROUP BY tx "
                                 "HAVING count(*) != 20)"),
            0)
            << "a transaction is there in part";
        EXPECT_EQ(reader.integer("SELECT count(*) FROM t"),
            ROWS * reader.integer("SELECT count(DISTINCT tx) FROM t"));
    }
}
