// Repair by dump and reload, restoration from backups, backups and pruning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "dao_support.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/dao/utils.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// An index that no longer matches its table: the integrity check fails, the
// rows themselves are intact.
void break_index(const QString& path)
{
    // The three values of `b` are a plain text, a text with an apostrophe and a blob that starts
    // with a zero byte: the kinds a dump has to quote differently. Tests that repair the file
    // compare them afterwards.
    run_sql(path,
        "CREATE TABLE t (a, b); CREATE INDEX i ON t (a);"
        "INSERT INTO t VALUES (1, 'x'), (2, 'it''s'), (3, X'00ff');");
    // Just the schema text changes. The index keeps the entries built from `a` (1, 2, 3) while its
    // definition now names `b`, so an integrity check finds no entry for any row. The table's own
    // pages are not touched.
    run_sql(path,
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_master SET sql = 'CREATE INDEX i ON t (b)' WHERE name = 'i';");
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Sorted by name, so that ElementsAre can expect a fixed order. Folders such as "backups" are left
// out; hidden files are included, so a stray one shows up in the comparison.
QStringList files_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QString text_of(const QString& path, const QString& sql)
{
    // Opened read-only, so that looking at a database cannot change it. The first column of the
    // first row is returned, which is why callers fold several rows into one value with
    // group_concat or count.
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    return QString::fromStdString(db.execAndGet(sql.toStdString()).getString());
}

// A backup file holding one Configuration row "origin" = `origin`.
void make_backup(const TempHome& home, const QString& name, const QString& origin)
{
    const QString path = home.file("backups/" + name);
    QDir().mkpath(QFileInfo(path).path());
    // Version 4 is one behind the 5 that ManagerDAO leaves, so a store restored from this file
    // must also be migrated when it is opened.
    run_sql(path,
        "CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, "
        "PRIMARY KEY (name)); PRAGMA user_version = 4;");
    // The value goes between the quotes as it is: `origin` must not contain an apostrophe.
    run_sql(path, QStringLiteral("INSERT INTO Configuration VALUES ('origin', '%1')").arg(origin));
}

} // namespace

TEST(Repair, UnhealthyDatabaseIsRebuiltFromItsDump)
{
    TempHome home;
    const QString path = home.file("manager.db");
    break_index(path);
    // Makes sure the damage is of a kind the check sees; otherwise the repair would have nothing
    // to do and the test would prove nothing.
    ASSERT_FALSE(is_healthy(path));

    LogRecorder logs;
    fix_db(path);
    EXPECT_TRUE(is_healthy(path));
    // quote() writes each value as an SQL literal, so a blob that came back as text, or an
    // apostrophe lost in the dump, would change the result. The inner query fixes the order of the
    // rows before they are joined.
    EXPECT_EQ(text_of(path, "SELECT group_concat(quote(b)) FROM (SELECT b FROM t ORDER BY rowid)"),
        "'x','it''s',X'00FF'");
    // The altered definition survives: the reload runs the schema text as it stands and builds the
    // entries anew from the rows, which is what makes index and table agree again.
    EXPECT_EQ(
        text_of(path, "SELECT sql FROM sqlite_master WHERE name = 'i'"), "CREATE INDEX i ON t (b)");
    // After a success neither the ".or" copy nor the dump remains.
    EXPECT_THAT(files_in(home.path()), ElementsAre("manager.db"));
    EXPECT_THAT(logs.matching("Re-generation completed"), ::testing::SizeIs(1));
}

TEST(Repair, FailedReloadKeepsTheOriginalBesideIt)
{
    TempHome home;
    const QString path = home.file("manager.db");
    break_index(path);
    {
        // Fails the script that reloads the dump, recognised by its first statement. Everything
        // else gets SQLITE_OK, so the dump itself is written normally and the failure falls after
        // the original was moved aside.
        ScopedFaultHook hook([](const QString&, const QString& sql) {
            return sql.startsWith("PRAGMA foreign_keys=OFF;") ? SQLITE_IOERR : SQLITE_OK;
        });
        fix_db(path);
    }
    // The reload had created the file: the ".or" copy stays, the dump goes.
    EXPECT_THAT(files_in(home.path()), ElementsAre("manager.db", "manager.db.or"));
    // Still unhealthy, hence the original file and not a product of the reload.
    EXPECT_FALSE(is_healthy(home.file("manager.db.or")));
}

TEST(Repair, SchemaTextWithASecondStatementIsNotReplayed)
{
    TempHome home;
    const QString path = home.file("crafted.db");
    run_sql(path, "CREATE TABLE t (a)");
    // One schema entry now holds two statements. Copied into a dump as it is, the second would run
    // as a statement of its own at the reload and create a table that the database never had.
    run_sql(path,
        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = "
        "'CREATE TABLE t (a); CREATE TABLE injected (x)' WHERE name = 't';");
    // A try block instead of EXPECT_THROW, because the error itself is examined: the refusal must
    // count as corruption, not as an ordinary SQL failure.
    try {
        dump(path, home.file("dump.sql"));
        FAIL() << "dumped";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.is_corruption());
    }
}

TEST(Restore, FileThatIsNotADatabaseGetsTheNewestBackup)
{
    TempHome home;
    const QString path = home.file("manager.db");
    // Without the SQLite header the file cannot be read at all, unlike the one from break_index,
    // whose rows a dump can still save.
    home.write("manager.db", QByteArray(8192, 'x'));
    make_backup(home, "manager.db_100", "old");
    make_backup(home, "manager.db_200", "new");
    // The highest number of the three, but under another database's name: choosing by number alone
    // would restore the wrong store.
    make_backup(home, "other.db_300", "other database");
    {
        ManagerDAO dao(path);
        EXPECT_TRUE(dao.migration_success());
        EXPECT_EQ(dao.get_config("origin"), QString("new"));
    }
    EXPECT_TRUE(is_healthy(path));
    EXPECT_EQ(user_version(path), 5);
    // The restored backup is copied, not moved, so it is still there for another restoration.
    EXPECT_THAT(files_in(home.file("backups")),
        ElementsAre("manager.db_100", "manager.db_200", "other.db_300"));
}

TEST(Restore, CompanionFilesOfTheReplacedFileGo)
{
    TempHome home;
    const QString path = home.file("manager.db");
    make_backup(home, "manager.db_200", "backup");
    // The replaced file left a write-ahead log (here one of another database,
    // holding every page): replayed, it would overlay the restored copy.
    {
        const QString other = home.file("source/other.db");
        QDir().mkpath(QFileInfo(other).path());
        SQLite::Database db(other.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // With automatic checkpoints off, the pages stay in the log and are not moved to the main
        // file.
        db.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                "CREATE TABLE Configuration (name VARCHAR NOT NULL, value VARCHAR, "
                "PRIMARY KEY (name)); INSERT INTO Configuration VALUES ('origin', 'stale log');");
        // Copied while the connection is still open: closing the last connection would checkpoint
        // the log and delete it.
        ASSERT_TRUE(QFile::copy(other + "-wal", path + "-wal"));
    }
    home.write("manager.db", "garbage");
    home.write("manager.db-journal", "garbage");

    ASSERT_TRUE(restore_backup(path));
    // Both companions are gone. The "backups" and "source" folders do not appear, since files_in
    // lists files alone.
    EXPECT_THAT(files_in(home.path()), ElementsAre("manager.db"));
    EXPECT_EQ(text_of(path, "SELECT value FROM Configuration WHERE name = 'origin'"), "backup");
}

TEST(Restore, WithoutBackupAFreshDatabaseIsCreated)
{
    TempHome home;
    const QString path = home.file("qferrow_acc.db");
    home.write("qferrow_acc.db", "this is not SQLite");
    {
        EngineDAO dao(path);
        EXPECT_TRUE(dao.migration_success());
        EXPECT_EQ(dao.get_config("anything"), std::nullopt);
    }
    EXPECT_EQ(user_version(path), 23);
    // The unreadable file is kept aside, not deleted.
    QFile aside(path + ".unreadable");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("this is not SQLite"));
}

TEST(Restore, NothingToRestore)
{
    TempHome home;
    EXPECT_FALSE(restore_backup(home.file("manager.db")));
    QDir().mkpath(home.file("backups"));
    // The folder now exists, but its one file has no number after the name and is no database, so
    // there is still nothing to restore.
    home.write("backups/manager.db_old", "x");
    EXPECT_FALSE(restore_backup(home.file("manager.db")));
    EXPECT_FALSE(restore_backup(QString()));
}

TEST(Backup, OldCopiesArePrunedByAge)
{
    TempHome home;
    const qint64 now = 1700000000;
    EngineDAO dao(home.file("qferrow_acc.db"));
    // A fixed clock makes the age limit exact to the second and the name of the new copy
    // predictable.
    dao.set_clock([now] { return now; });
    QDir().mkpath(home.file("backups"));
    const qint64 day = 24 * 3600;
    // Two copies on each side of the one-day limit: a day and a second, and two days, must go; a
    // second less than a day, and a minute, must stay. Their content is no database, so here the
    // number in the name decides, not what the file holds.
    for (qint64 stamp : { now - day - 1, now - 2 * day, now - day + 1, now - 60 })
        home.write(QStringLiteral("backups/qferrow_acc.db_%1").arg(stamp), "old copy");
    // Well past the limit, but it belongs to another database: pruning one store leaves the copies
    // of the others alone.
    home.write(QStringLiteral("backups/manager.db_%1").arg(now - 3 * day), "another database");

    EXPECT_TRUE(dao.save_backup());
    // The numbers all have ten digits, so the order by name is also the order by age: 1699913601,
    // 1699999940, 1700000000.
    EXPECT_THAT(files_in(home.file("backups")),
        ElementsAre(QStringLiteral("manager.db_%1").arg(now - 3 * day),
            QStringLiteral("qferrow_acc.db_%1").arg(now - day + 1),
            QStringLiteral("qferrow_acc.db_%1").arg(now - 60),
            QStringLiteral("qferrow_acc.db_%1").arg(now)));
    EXPECT_TRUE(is_healthy(home.file(QStringLiteral("backups/qferrow_acc.db_%1").arg(now))));
}

TEST(Backup, WalDatabaseBackupHoldsEveryCommittedChange)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    dao.set_clock([] { return qint64(1000); });
    for (int i = 0; i < 50; ++i)
        dao.store_int(QStringLiteral("key_%1").arg(i), i);
    // The changes are still in the write-ahead log, not in the main file.
    ASSERT_GT(QFileInfo(dao.db() + "-wal").size(), 0);

    ASSERT_TRUE(dao.save_backup());
    EXPECT_THAT(files_in(home.file("backups")), ElementsAre("qferrow_acc.db_1000"));
    const QString backup = home.file("backups/qferrow_acc.db_1000");
    // A copy of the main file alone would miss the rows still in the log. Exactly 50 also means
    // that a fresh store has no Configuration rows of its own.
    EXPECT_EQ(count(backup, "Configuration"), 50);
    EXPECT_EQ(user_version(backup), 23);
    // Reading a backup leaves no companion files in the folder.
    EXPECT_THAT(files_in(home.file("backups")), ElementsAre("qferrow_acc.db_1000"));
}

TEST(Backup, MissingOrCorruptedDatabaseIsNotCopied)
{
    TempHome home;
    EXPECT_FALSE(save_backup(home.file("missing.db")));
    const QString path = home.file("manager.db");
    break_index(path);
    EXPECT_FALSE(save_backup(path));
    // Both refusals come before anything is written: not even the folder was created.
    EXPECT_FALSE(QFileInfo::exists(home.file("backups")));
}

// A 0-byte file (a full disk, a crashed copy) or one without the store's
// tables is no store: with a good backup it is set aside and the newest good
// backup comes back; damaged and empty backups are passed over.
TEST(Restore, EmptyOrTablelessStoreGetsItsNewestGoodBackup)
{
    const struct
    {
        // "empty" leaves a file of 0 bytes; the other value leaves a valid database that holds a
        // single unrelated table.
        const char* damage;
        bool manager;
    } cases[] = { { "empty", true }, { "no tables", true }, { "empty", false },
        { "no tables", false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.damage) + (c.manager ? " manager" : " account"));
        TempHome home;
        const QString name = c.manager ? "manager.db" : "qferrow_acc.db";
        const QString path = home.file(name);
        // The return type is spelled out because the two branches return pointers to different
        // classes, from which a lambda cannot deduce a common type.
        const auto open = [&]() -> std::unique_ptr<BaseDAO> {
            if (c.manager)
                return std::make_unique<ManagerDAO>(path);
            return std::make_unique<EngineDAO>(path);
        };
        {
            auto dao = open();
            dao->update_config("origin", QString("good"));
            // Stamps the good backup 100, older than the two bad ones added below.
            dao->set_clock([] { return qint64(100); });
            ASSERT_TRUE(dao->save_backup());
            dao->dispose();
        }
        home.write("backups/" + name + "_300", "damaged");
        // By number alone 400 would be taken, then 300. The restoration has to look into each file
        // and go on down to 100.
        home.write("backups/" + name + "_400", "");
        // Starts from no file at all: otherwise the "no tables" case would add `t` to the good
        // store instead of replacing it.
        remove_database_files(path);
        if (QString(c.damage) == "empty")
            home.write(name, "");
        else
            run_sql(path, "CREATE TABLE t (a)");

        LogRecorder logs;
        {
            auto dao = open();
            EXPECT_TRUE(dao->migration_success());
            EXPECT_EQ(dao->get_config("origin"), QString("good"));
            dao->dispose();
        }
        EXPECT_THAT(logs.matching("is empty or lacks its tables"), ::testing::SizeIs(1));
        EXPECT_THAT(logs.matching("restored from its newest good backup"), ::testing::SizeIs(1));
        EXPECT_TRUE(QFileInfo::exists(path + ".unreadable"));
        // The backups stay as they were, the damaged ones included.
        EXPECT_THAT(files_in(home.file("backups")),
            ElementsAre(name + "_100", name + "_300", name + "_400"));
    }
}

TEST(Restore, EmptyFileWithoutBackupIsANewStore)
{
    TempHome home;
    // SQLite takes a file of 0 bytes for a new database, so with no backup to prefer, the opening
    // just creates the tables in it.
    const QString path = home.write("manager.db", "");
    {
        ManagerDAO dao(path);
        EXPECT_TRUE(dao.migration_success());
        dao.update_config("origin", QString("new"));
    }
    // Nothing was worth keeping aside, unlike the file of plain text in
    // WithoutBackupAFreshDatabaseIsCreated.
    EXPECT_FALSE(QFileInfo::exists(path + ".unreadable"));
    EXPECT_EQ(user_version(path), 5);
}

// A backup of an empty database would be a "good" copy of nothing that
// rotates the real ones away: none is made, and the old copies all stay.
TEST(Backup, EmptyOrTablelessDatabaseIsNotCopiedAndItsBackupsStay)
{
    TempHome home;
    const QString path = home.file("manager.db");
    const qint64 now = 1700000000;
    // Three days old, past the one-day limit: a save that went as far as pruning would delete this
    // copy, the last good one.
    make_backup(home, QStringLiteral("manager.db_%1").arg(now - 3 * 24 * 3600), "last good");
    home.write("manager.db", "");
    EXPECT_FALSE(save_backup(path, now));
    // SQLite fills the empty file, which becomes a valid database without the store's tables: the
    // second of the two refused states.
    run_sql(path, "CREATE TABLE t (a)");
    EXPECT_FALSE(save_backup(path, now));
    EXPECT_THAT(files_in(home.file("backups")),
        ElementsAre(QStringLiteral("manager.db_%1").arg(now - 3 * 24 * 3600)));
    EXPECT_TRUE(is_good_database(home.file(QStringLiteral("backups/manager.db_%1").arg(now - 3 * 24 * 3600))));
}

// The engine's opening leaves the integrity check to later: a large account
// starts at once. What that check finds is repaired by the next opening, and
// what SQLite cannot read at all is still replaced at once.
TEST(DeferredCheck, AnUnhealthyFileFoundLaterIsRepairedByTheNextOpening)
{
    TempHome home;
    const QString path = home.file("qferrow_acc.db");
    const auto open = [&] {
        return std::make_unique<EngineDAO>(
            path, EngineDAO::Opening::Owner, BaseDAO::Check::Deferred);
    };
    {
        auto dao = open();
        dao->update_config("origin", QString("kept"));
        dao->dispose();
    }
    // Adds `t` and its broken index beside the store's own tables. The Configuration rows stay
    // readable, so the store opens and works although the integrity check fails.
    break_index(path);
    ASSERT_FALSE(is_healthy(path));
    const QString marker = BaseDAO::repair_marker(path);
    {
        LogRecorder logs;
        auto dao = open();
        EXPECT_THAT(logs.matching("Checking database integrity"), IsEmpty());
        EXPECT_TRUE(dao->integrity_check_due());
        EXPECT_EQ(dao->get_config("origin"), QString("kept"));
        // The optional holds false, "checked and unhealthy", which the comparison tells apart from
        // an empty one.
        EXPECT_EQ(dao->check_integrity(), std::optional<bool>(false));
        EXPECT_FALSE(dao->integrity_check_due());
        // The check repairs nothing while the store is in use. It leaves this file as a note for
        // the next opening.
        EXPECT_TRUE(QFileInfo::exists(marker));
        dao->dispose();
    }
    {
        LogRecorder logs;
        auto dao = open();
        // The marker overrules the deferral: this opening rebuilds the file first, and then has no
        // check left to do.
        EXPECT_THAT(logs.matching("Re-generation completed"), ::testing::SizeIs(1));
        EXPECT_FALSE(dao->integrity_check_due());
        EXPECT_EQ(dao->get_config("origin"), QString("kept"));
        dao->dispose();
    }
    EXPECT_TRUE(is_healthy(path));
    // Left in place, the marker would have every later opening rebuild a healthy file.
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(text_of(path, "SELECT group_concat(quote(b)) FROM (SELECT b FROM t ORDER BY rowid)"),
        "'x','it''s',X'00FF'");
    // A healthy file leaves no mark.
    auto dao = open();
    EXPECT_TRUE(dao->integrity_check_due());
    EXPECT_EQ(dao->check_integrity(), std::optional<bool>(true));
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(DeferredCheck, AFileThatIsNotADatabaseStillGetsItsNewestBackupAtOnce)
{
    TempHome home;
    const QString path = home.file("qferrow_acc.db");
    {
        EngineDAO dao(path);
        dao.update_config("origin", QString("good"));
        dao.set_clock([] { return qint64(100); });
        ASSERT_TRUE(dao.save_backup());
        dao.dispose();
    }
    remove_database_files(path);
    home.write("qferrow_acc.db", QByteArray(8192, 'x'));
    // Deferring the check does not defer this: a file that SQLite cannot open has no rows to serve
    // in the meantime.
    EngineDAO dao(path, EngineDAO::Opening::Owner, BaseDAO::Check::Deferred);
    EXPECT_EQ(dao.get_config("origin"), QString("good"));
    EXPECT_TRUE(QFileInfo::exists(path + ".unreadable"));
}

// VACUUM rewrote the whole file through the log at every opening, and held
// its copy in memory: a compact file is now left as it is, one mostly made
// of free pages is still compacted.
TEST(Vacuum, AnOpeningCompactsOnlyAFileWithManyFreePages)
{
    TempHome home;
    const QString path = home.file("qferrow_acc.db");
    const auto pages = [&] { return text_of(path, "PRAGMA page_count").toInt(); };
    {
        EngineDAO dao(path);
        // Two values of 2000 characters fit in a page of 4096 bytes, so 400 rows take about 200
        // pages, plus those of the index and the schema.
        for (int i = 0; i < 400; ++i)
            dao.update_config(QStringLiteral("key%1").arg(i), QString(2000, QLatin1Char('v')));
        dao.dispose();
    }
    const int full = pages();
    ASSERT_GT(full, 200);
    // Taken after dispose, when the log has been merged into the main file and its bytes are
    // final.
    const QByteArray before = read_all(path);
    {
        EngineDAO dao(path);
        dao.dispose();
    }
    // A plain comparison instead of EXPECT_EQ, which would print both files in full on a failure.
    EXPECT_TRUE(read_all(path) == before) << "a compact file was rewritten";
    // Three quarters of the pages freed.
    run_sql(path, "DELETE FROM Configuration WHERE name GLOB 'key*' AND rowid % 4 <> 0");
    // Deleting puts pages on the free list without shortening the file, so the size has not
    // changed yet.
    ASSERT_EQ(pages(), full);
    {
        LogRecorder logs;
        EngineDAO dao(path);
        EXPECT_THAT(logs.matching("Vacuuming"), ::testing::SizeIs(1));
        dao.dispose();
    }
    // The 100 rows that are left need about 50 pages for their values, far below half of the old
    // size.
    EXPECT_LT(pages(), full / 2);
    EXPECT_EQ(text_of(path, "SELECT count(*) FROM Configuration WHERE name GLOB 'key*'"), "100");
}
