// Statements kept for reuse on a connection: a kept statement follows schema
// changes, leaves nothing bound or locked behind, and never keeps the file
// open once the connection closes.
#include <gtest/gtest.h>

#include <QFileInfo>

#include <sqlite3.h>

#include "dao_support.h"
#include "qferrow/dao/connection.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

TEST(StatementCache, AKeptStatementSeesTheCurrentSchema)
{
    TempHome home;
    auto conn = AutoRetryConnection::open(home.file("cache.db"));
    conn->execute("CREATE TABLE t (a INTEGER, b VARCHAR)");
    conn->execute("INSERT INTO t VALUES (1, 'x')");
    const QString select = "SELECT * FROM t WHERE a = ?";
    EXPECT_EQ(conn->execute(select, { 1 }).fetchone()->columns(), QStringList({ "a", "b" }));

    conn->execute("ALTER TABLE t ADD COLUMN c VARCHAR DEFAULT 'new'");
    auto row = conn->execute(select, { 1 }).fetchone();
    EXPECT_EQ(row->columns(), QStringList({ "a", "b", "c" }));
    EXPECT_EQ(row->text("c"), "new");

    // The same count of columns under other names.
    conn->execute("DROP TABLE t");
    conn->execute("CREATE TABLE t (a INTEGER, x VARCHAR, y VARCHAR)");
    conn->execute("INSERT INTO t VALUES (1, 'p', 'q')");
    row = conn->execute(select, { 1 }).fetchone();
    EXPECT_EQ(row->columns(), QStringList({ "a", "x", "y" }));
    EXPECT_EQ(row->text("y"), "q");
}

TEST(StatementCache, FailuresAndOtherValuesDoNotLeakIntoTheNextRun)
{
    TempHome home;
    const QString path = home.file("cache.db");
    auto conn = AutoRetryConnection::open(path);
    conn->execute("PRAGMA journal_mode = WAL");
    conn->execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR NOT NULL)");
    const QString insert = "INSERT INTO t (a, b) VALUES (?, ?)";
    conn->execute(insert, { 1, "one" });
    EXPECT_THROW(conn->execute(insert, { 1, "again" }), IntegrityError);
    EXPECT_THROW(conn->execute(insert, { 2, std::nullopt }), IntegrityError);
    EXPECT_EQ(conn->execute(insert, { 2, "two" }).rowcount(), 1);
    const QString select = "SELECT b FROM t WHERE a = ?";
    EXPECT_EQ(conn->execute(select, { 2 }).fetchone()->text("b"), "two");
    EXPECT_FALSE(conn->execute(select, { 3 }).fetchone());

    // Kept statements hold no lock: another connection may write, and this
    // one may vacuum and close, taking the write-ahead log with it.
    auto other = AutoRetryConnection::open(path);
    EXPECT_EQ(other->execute(insert, { 3, "three" }).rowcount(), 1);
    EXPECT_EQ(conn->execute(select, { 3 }).fetchone()->text("b"), "three");
    conn->execute("VACUUM");
    other->close();
    conn->close();
    EXPECT_FALSE(QFileInfo::exists(path + "-wal"));
}
