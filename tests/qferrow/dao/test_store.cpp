// The store: Configuration values, journal modes, checkpoints, connections
// per thread and many threads on one store.
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include "dao_support.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

QString journal_mode(const BaseDAO& dao)
{
    auto c = dao.read_cursor();
    c.execute("PRAGMA journal_mode");
    return c.fetchone()->at(0).to_text().value_or(QString());
}

// 1: NORMAL, 2: FULL.
qint64 synchronous(const BaseDAO& dao)
{
    // This setting belongs to a connection, not to the file, so the answer holds for the
    // connection that the calling thread reads through.
    auto c = dao.read_cursor();
    c.execute("PRAGMA synchronous");
    return c.fetchone()->at(0).to_int().value_or(-1);
}

// Counts the statements run on one file.
struct StatementCounter
{
    explicit StatementCounter(const QString& path)
        : hook([this, path](const QString& db, const QString& sql) {
            // The hook also sees the statements of other databases; the path picks out those of
            // one store.
            if (db == path) {
                // Statements may run on several threads at once, and the hook runs on theirs.
                std::lock_guard<std::mutex> guard(mutex);
                statements << sql;
            }
            return SQLITE_OK;
        })
    { }
    QStringList seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statements;
    }
    std::mutex mutex;
    QStringList statements;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the list exist for as long as the hook can be called. The hook holds `this`, so a
    // counter must stay where it was made.
    ScopedFaultHook hook;
};

} // namespace

TEST(Store, ConfigurationValuesAreTypedText)
{
    TempHome home;
    ManagerDAO dao(home.file("manager.db"));

    dao.update_config("empty", "");
    dao.update_config("zero", "0");
    dao.update_config("word", "abc");
    dao.update_config("twelve", "12");
    struct Case
    {
        const char* name;
        bool bool_default, expected_bool;
        qint64 int_default, expected_int;
    };
    // An empty value and one that is not a number both fall back to the default, like a missing
    // one: "word" gives 5 or 0 as asked. A number is true unless it is 0, so "zero" overrides a
    // default of true and "twelve" one of false.
    const Case cases[] = {
        { "missing", true, true, 5, 5 },
        { "empty", true, true, 5, 5 },
        { "zero", true, false, 5, 0 },
        { "word", true, true, 5, 5 },
        { "word", false, false, 0, 0 },
        { "twelve", false, true, 0, 12 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dao.get_bool(c.name, c.bool_default), c.expected_bool) << c.name;
        EXPECT_EQ(dao.get_int(c.name, c.int_default), c.expected_int) << c.name;
    }
    EXPECT_EQ(dao.get_config("empty", QString("dflt")), QString("dflt"));
    EXPECT_EQ(dao.get_config("missing"), std::nullopt);

    dao.store_bool("flag", true);
    EXPECT_EQ(dao.get_config("flag"), QString("1"));
    dao.store_bool("flag", false);
    EXPECT_EQ(dao.get_config("flag"), QString("0"));
    dao.store_int("count", -42);
    EXPECT_EQ(dao.get_config("count"), QString("-42"));
    dao.update_config("count", 7);
    EXPECT_EQ(dao.get_config("count"), QString("7"));
    dao.delete_config("count");
    EXPECT_EQ(dao.get_config("count"), std::nullopt);
    // The rows left are empty, zero, word, twelve and flag. The empty value is stored although it
    // reads as missing, and writing "flag" twice replaced its row.
    EXPECT_EQ(count(dao.db(), "Configuration"), 5);
}

TEST(Store, JournalModesAndCheckpoints)
{
    TempHome home;
    EngineDAO account(home.file("qferrow_acc.db"));
    ManagerDAO manager(home.file("manager.db"));
    EXPECT_EQ(journal_mode(account), "wal");
    EXPECT_EQ(journal_mode(manager), "delete");
    // A WAL commit needs no sync of its own to stay atomic; a rollback
    // journal does. Every connection, the other threads' ones included.
    EXPECT_EQ(synchronous(account), 1);
    EXPECT_EQ(synchronous(manager), 2);
    // Starts at a value that is not the expected one, so the thread must really have stored its
    // answer.
    qint64 other_thread = 0;
    std::thread([&] { other_thread = synchronous(account); }).join();
    EXPECT_EQ(other_thread, 1);

    StatementCounter on_manager(manager.db());
    manager.force_commit();
    // A rollback journal leaves nothing to checkpoint, so no statement is run.
    EXPECT_TRUE(on_manager.seen().isEmpty());

    StatementCounter on_account(account.db());
    account.force_commit();
    // A passive checkpoint copies what it can without waiting for readers or writers.
    EXPECT_EQ(on_account.seen(), QStringList { "PRAGMA wal_checkpoint(PASSIVE)" });
}

// The checkpoint sequence number of a WAL file's header: one more at every
// restart of the log, which follows a checkpoint that copied all of it.
quint32 wal_restarts(const QString& db)
{
    QFile wal(db + "-wal");
    // A missing or short log counts as 0, so callers need no case for a log that does not exist
    // yet.
    if (!wal.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray header = wal.read(16);
    if (header.size() < 16)
        return 0;
    // Read as unsigned bytes: a plain char may be signed, and a value from 0x80 up would then
    // spread its sign over the higher bits. The number is big-endian: 00 00 01 02 gives 258.
    const auto* bytes = reinterpret_cast<const uchar*>(header.constData());
    return quint32(bytes[12]) << 24 | quint32(bytes[13]) << 16 | quint32(bytes[14]) << 8
        | quint32(bytes[15]);
}

// A long log is checkpointed off the committing threads (below the mark at
// which a commit would do it itself), and the log then restarts: it stays
// short however many commits follow one another.
TEST(Store, LongLogCheckpointedInTheBackground)
{
    TempHome home;
    EngineDAO account(home.file("qferrow_acc.db"));
    const quint32 before = wal_restarts(account.db());
    int value = 0;
    for (; value < 1500; ++value)
        account.update_config("count", value); // a frame or more per commit
    --value; // the last one written: the log may have restarted already
    QDeadlineTimer deadline(60000);
    // The log restarts when something is written after a complete checkpoint, so waiting alone
    // would not show it: the loop has to go on committing. The pause leaves the background
    // checkpoint time to finish; the deadline just bounds a failing run.
    while (wal_restarts(account.db()) == before && !deadline.hasExpired()) {
        account.update_config("count", ++value);
        QThread::msleep(5);
    }
    EXPECT_NE(wal_restarts(account.db()), before) << "the log never restarted";
    // 16 times 1000 pages of 4096 bytes, 65,536,000 bytes in all.
    EXPECT_LT(QFileInfo(account.db() + "-wal").size(), 16LL * 1000 * 4096);
    EXPECT_EQ(account.get_config("count"), QString::number(value));
}

TEST(Store, LogFormAndEngineUid)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_0a1b.db"));
    // The part of the file name between "qferrow_" and ".db".
    EXPECT_EQ(dao.engine_uid(), "0a1b");
    EXPECT_EQ(dao.to_string(), QStringLiteral("<EngineDAO db='%1', exists=True>").arg(dao.db()));
}

TEST(Store, ThreadConnectionsCloseWithTheirThreadAndOnDispose)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    std::thread([&] {
        // A write goes through the store's shared connection, a read through the thread's.
        dao.update_config("from", "std::thread");
        EXPECT_EQ(dao.thread_connection_count(), 0);
        EXPECT_EQ(dao.get_config("from"), "std::thread");
        EXPECT_EQ(dao.thread_connection_count(), 1);
    }).join();
    EXPECT_EQ(dao.thread_connection_count(), 0);

    // The same with a thread started by Qt: the connection has to go with either kind of thread.
    QThread* thread = QThread::create([&] { dao.get_config("from"); });
    thread->start();
    thread->wait();
    delete thread;
    EXPECT_EQ(dao.thread_connection_count(), 0);

    dao.get_config("from");
    std::atomic<bool> opened { false }, go { false };
    // Keeps a second thread alive with its connection open, so that dispose has to close a
    // connection that belongs to another thread.
    std::thread holder([&] {
        dao.get_config("from");
        opened = true;
        while (!go)
            std::this_thread::yield();
    });
    while (!opened)
        std::this_thread::yield();
    EXPECT_EQ(dao.thread_connection_count(), 2);
    dao.dispose();
    EXPECT_EQ(dao.thread_connection_count(), 0);
    // Released after dispose: the thread now ends with its connection already closed, which must
    // do no harm.
    go = true;
    holder.join();
    // Every connection is closed: the last one took the write-ahead log away.
    EXPECT_FALSE(QFileInfo::exists(dao.db() + "-wal"));
    // A disposed store refuses to read instead of quietly opening a new connection.
    EXPECT_THROW(dao.get_config("from"), ProgrammingError);
}

namespace {

// Writers and readers at once; no statement may fail.
void hammer(BaseDAO& dao)
{
    constexpr int writers = 4, readers = 4, rounds = 40;
    std::atomic<int> errors { 0 };
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            try {
                for (int i = 0; i < rounds; ++i) {
                    dao.store_int(QStringLiteral("writer_%1").arg(w), i);
                    // store_int above is called without the lock, but a cursor on the shared
                    // connection is used under it, so the guard covers both getting the cursor and
                    // running the insert.
                    std::lock_guard<qferrow::dao::StoreLock> guard(dao.lock());
                    auto c = dao.write_cursor();
                    c.execute("INSERT INTO Configuration (name, value) VALUES (?, ?)",
                        { QStringLiteral("row_%1_%2").arg(w).arg(i), i });
                }
            } catch (const std::exception&) {
                // Counted here because an exception that left the thread's function would end the
                // whole program.
                ++errors;
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            try {
                for (int i = 0; i < rounds * 2; ++i) {
                    for (int w = 0; w < writers; ++w)
                        dao.get_int(QStringLiteral("writer_%1").arg(w), -1);
                }
            } catch (const std::exception&) {
                ++errors;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(dao.get_int(QStringLiteral("writer_%1").arg(w)), rounds - 1);
    // One row per writer, overwritten in each round, and one new row per writer and round: 4 + 4 *
    // 40 = 164.
    EXPECT_EQ(count(dao.db(), "Configuration"), writers + writers * rounds);
}

} // namespace

// Writes from many threads at once share commits; each returns once its own
// is made, and one that fails takes only its own changes back.
TEST(Store, GroupedWritesCommitTogetherAndFailAlone)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    constexpr int threads_count = 8, rounds = 60;
    std::atomic<int> unseen { 0 }, wrong_errors { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const QString name = QStringLiteral("row_%1_%2").arg(t).arg(i);
                // Rounds 3, 10, 17 and so on up to 59 fail: 9 of the 60.
                const bool fails = i % 7 == 3;
                try {
                    dao.run_grouped([&](AutoRetryCursor& c) {
                        c.execute("INSERT INTO Configuration (name, value) VALUES (?, ?)",
                            { name, i });
                        // Thrown after the insert, so there is a change to take back while the
                        // other writes of the same commit must stay.
                        if (fails)
                            throw ValueError(QStringLiteral("refused"));
                    });
                    if (fails)
                        ++wrong_errors;
                } catch (const ValueError&) {
                    if (!fails)
                        ++wrong_errors;
                }
                // Committed by then, for any other connection.
                if (!fails && dao.get_config(name) != QString::number(i))
                    ++unseen;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong_errors.load(), 0);
    EXPECT_EQ(unseen.load(), 0);
    int kept = 0;
    for (int i = 0; i < rounds; ++i)
        kept += i % 7 == 3 ? 0 : 1;
    // Each thread keeps 51 rows, 408 in all. More would mean that a refused insert was committed;
    // fewer, that a failure took the work of others with it.
    EXPECT_EQ(count(dao.db(), "Configuration"), threads_count * kept);
}

TEST(Store, AGroupedWriteUnderTheLockRunsInTheHoldersTransaction)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    const auto insert = [&](const char* name) {
        dao.run_grouped([&](AutoRetryCursor& c) {
            c.execute("INSERT INTO Configuration (name, value) VALUES (?, 1)", { name });
        });
    };
    {
        std::lock_guard<StoreLock> guard(dao.lock());
        dao.write_cursor().execute("BEGIN IMMEDIATE");
        // Joins the transaction opened above and so disappears with it. The second insert finds no
        // transaction open and is committed on its own.
        insert("rolled back");
        dao.write_cursor().execute("ROLLBACK");
        insert("kept");
    }
    EXPECT_EQ(dao.get_config("rolled back"), std::nullopt);
    EXPECT_EQ(dao.get_config("kept"), "1");
}

// The connection that lock holders share, reached without the lock, is refused.
TEST(Store, TheSharedConnectionIsRefusedOutsideTheLock)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    // The guard ends with the lambda, so the cursor outlives the lock it was obtained under.
    AutoRetryCursor kept = [&] {
        std::lock_guard<StoreLock> guard(dao.lock());
        return dao.write_cursor();
    }();
    EXPECT_THROW(kept.execute("SELECT 1"), ProgrammingError);
    std::thread([&] { EXPECT_THROW(kept.execute("SELECT 1"), ProgrammingError); }).join();
    std::lock_guard<StoreLock> guard(dao.lock());
    // The same cursor works again under the lock: the check is made at each statement, and a
    // refusal does not spoil the cursor.
    EXPECT_NO_THROW(kept.execute("SELECT 1"));
}

TEST(Store, ManyThreadsOnAnAccountDatabase)
{
    TempHome home;
    EngineDAO dao(home.file("qferrow_acc.db"));
    hammer(dao);
}

TEST(Store, ManyThreadsOnTheManagerDatabase)
{
    TempHome home;
    ManagerDAO dao(home.file("manager.db"));
    // Harder than the account's case: with a rollback journal, a commit has to wait for readers
    // and shuts them out, where a write-ahead log lets them go on. Still no statement may fail.
    hammer(dao);
}
