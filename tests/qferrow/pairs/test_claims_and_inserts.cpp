// Claims by processor, the clearing at opening, and the two insertions of
// new pairs with their queueing.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>

#include "pairs_support.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/options.h"

using namespace qferrow;
using namespace qferrow::testing;

using Claims = PairStore;

// Claims live in the row's processor column: 0 means free, any other value is the id of the
// holding thread. The test follows two rows through claim, refusal and release.
TEST_F(Claims, OneThreadAtATimeAndAllReleasedTogether)
{
    const qint64 five = file("/five");
    const qint64 six = file("/six");
    EXPECT_TRUE(dao().acquire_state(7, five).has_value());
    // The refusal comes as an exception, not as an empty optional, so a caller must catch it to
    // move on to another pair.
    EXPECT_THROW(dao().acquire_state(8, five), dao::OperationalError);
    // A thread may claim again what it holds.
    EXPECT_EQ(dao().acquire_state(7, five)->processor, 7);
    EXPECT_TRUE(dao().acquire_processor(7, six));
    // Without a thread id nothing is touched.
    EXPECT_THROW(dao().acquire_state(std::nullopt, six), dao::OperationalError);
    // The refused claim must not have reset the holder: thread 7 still owns the row.
    EXPECT_EQ(pair(six).processor, 7);

    // One call frees both rows of thread 7. The result tells whether anything was freed, so the
    // second call below, with nothing left to free, returns false.
    EXPECT_TRUE(dao().release_processor(7));
    EXPECT_EQ(pair(five).processor, 0);
    EXPECT_EQ(pair(six).processor, 0);
    EXPECT_FALSE(dao().release_processor(7));
    EXPECT_TRUE(dao().acquire_processor(8, five));
    // A release without a thread id must not be read as a release for everybody: the claim of
    // thread 8 stays.
    dao().release_state(std::nullopt);
    EXPECT_EQ(pair(five).processor, 8);
    // A vanished row cannot be claimed.
    EXPECT_THROW(dao().acquire_state(8, 999), dao::OperationalError);
}

// Both threads walk the same 200 rows in the same order and release nothing, so each row must end
// with exactly one winner, and the other thread gets the exception.
TEST_F(Claims, TwoThreadsNeverHoldTheSameRow)
{
    std::vector<qint64> ids;
    for (int i = 0; i < 200; ++i)
        ids.push_back(file(QString("/f%1").arg(i)));
    // Both threads spin on this flag until it is set, so that the first one created does not run
    // through the rows before the second exists.
    std::atomic<bool> go { false };
    // Each thread appends only to its own vector, and the test reads them after both joins, so
    // they need no lock.
    std::vector<qint64> won[2];
    auto claim = [&](int index, qint64 thread) {
        while (!go)
            std::this_thread::yield();
        for (const qint64 id : ids) {
            try {
                if (const auto held = dao().acquire_state(thread, id)) {
                    EXPECT_EQ(held->processor, thread);
                    won[index].push_back(id);
                }
            } catch (const dao::OperationalError&) { }
        }
    };
    std::thread first(claim, 0, 101);
    std::thread second(claim, 1, 202);
    go = true;
    first.join();
    second.join();
    // A row won twice would push the sum above 200, a row refused to both would pull it below. The
    // loops that follow catch the case where the two cancel out, since a row holds only one
    // processor.
    EXPECT_EQ(won[0].size() + won[1].size(), ids.size());
    for (const qint64 id : won[0])
        EXPECT_EQ(pair(id).processor, 101);
    for (const qint64 id : won[1])
        EXPECT_EQ(pair(id).processor, 202);
}

// Both rows get a claim and one error before the store is opened again. The claims go from both,
// but the error only from the synchronised pair: a pair still waiting keeps its count, text and
// date.
TEST_F(Claims, OpeningClearsClaimsAndTheErrorsOfSynchronisedPairs)
{
    const qint64 synced = file("/synced");
    PairRow failing { "/failing", "/", "created", "unknown" };
    const qint64 waiting = add(failing);
    for (const qint64 id : { synced, waiting }) {
        dao().acquire_processor(42, id);
        DocPair held = pair(id);
        dao().increase_error(held, "DOWNLOAD", "details");
    }
    // The old store is destroyed first. Assigning straight away would build the new one while the
    // old still had the same database file open.
    m_dao.reset();
    m_dao = std::make_unique<dao::EngineDAO>(m_home.file("qferrow_acc.db"));
    const DocPair s = pair(synced);
    EXPECT_EQ(s.processor, 0);
    EXPECT_EQ(s.error_count, 0);
    EXPECT_FALSE(s.last_error.has_value());
    EXPECT_FALSE(s.last_sync_error_date.has_value());
    const DocPair w = pair(waiting);
    EXPECT_EQ(w.processor, 0);
    EXPECT_EQ(w.error_count, 1);
    EXPECT_EQ(w.last_error, QString("DOWNLOAD"));
    EXPECT_TRUE(w.last_sync_error_date.has_value());
}

// The clearing writes only the rows it changes: a claim left as NULL and an
// error text without a count are cleared too, a clean row is not written.
TEST_F(Claims, OpeningWritesOnlyTheRowsItClears)
{
    const qint64 clean = file("/clean");
    const qint64 null_claim = file("/null-claim");
    const qint64 error_text = file("/error-text");
    const qint64 claimed = file("/claimed");
    {
        auto c = dao().write_cursor();
        c.execute("UPDATE States SET processor = NULL WHERE id = ?", { null_claim });
        c.execute("UPDATE States SET last_error = 'DOWNLOAD' WHERE id = ?", { error_text });
        // An ordinary table, because a temporary one would vanish with the connection when the
        // store is closed.
        c.execute("CREATE TABLE Written (id INTEGER)");
        // SQLite fires this trigger for each row an UPDATE matches, even when the value stays the
        // same. A blanket clearing would therefore show up here with the id of the clean row.
        c.execute("CREATE TRIGGER States_written AFTER UPDATE ON States "
                  "BEGIN INSERT INTO Written VALUES (new.id); END");
    }
    dao().acquire_processor(42, claimed);
    // The claim just above fired the trigger too. Its record is dropped, so that what remains was
    // written by the opening alone.
    dao().write_cursor().execute("DELETE FROM Written");
    m_dao.reset();
    m_dao = std::make_unique<dao::EngineDAO>(m_home.file("qferrow_acc.db"));
    auto c = dao().read_cursor();
    // DISTINCT allows a row to be cleared by more than one statement. Sorting by id gives the
    // order in which the rows were added, which the expected list follows.
    c.execute("SELECT DISTINCT id FROM Written ORDER BY id");
    QList<qint64> written;
    for (const dao::Row& row : c.fetchall())
        written << row.at(0).to_int().value_or(0);
    EXPECT_EQ(written, QList<qint64>({ null_claim, error_text, claimed }));
    for (const qint64 id : { clean, null_claim, error_text, claimed }) {
        EXPECT_EQ(pair(id).processor, 0);
        EXPECT_FALSE(pair(id).last_error.has_value());
    }
}

using Inserts = PairStore;

// With big_file at 1, the limit is 1048576 bytes. A file of exactly that size counts as big and
// its digest is put off; one byte less and it is computed during the insertion.
TEST_F(Inserts, LocalDigestUpToTheBigFileBoundary)
{
    Options::Scoped scoped;
    scoped->set("big_file", 1, Setter::Manual);
    const QString root = m_home.file("root");
    QDir().mkpath(root);
    m_home.write("root/big.bin", QByteArray(1048576, 'x'));
    m_home.write("root/small.bin", QByteArray(1048575, 'x'));
    int reads = 0;
    FileInfoOptions options;
    // The callback runs while a digest is being computed, so a count of zero shows that the
    // content was not read for it.
    options.digest_callback = [&](const QString&) { ++reads; };
    const QDateTime mtime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);

    const qint64 big
        = dao().insert_local_state(FileInfo(root, "big.bin", false, mtime, options), QString());
    EXPECT_EQ(reads, 0);
    // The marker stands in the digest column until a real digest replaces it, so code comparing
    // digests must not take it for one.
    EXPECT_EQ(pair(big).local_digest, QString("TO_COMPUTE"));
    EXPECT_EQ(pair(big).size, 1048576);

    const qint64 small
        = dao().insert_local_state(FileInfo(root, "small.bin", false, mtime, options), QString());
    EXPECT_GT(reads, 0);
    const DocPair s = pair(small);
    EXPECT_EQ(s.local_digest->size(), 32);
    EXPECT_EQ(s.local_state, "created");
    EXPECT_EQ(s.remote_state, "unknown");
    EXPECT_EQ(s.pair_state, "locally_created");
    // DocPair gives paths without the leading slash that the table stores: "/small.bin" in the row
    // is "small.bin" here.
    EXPECT_EQ(s.local_path, "small.bin");
    EXPECT_EQ(s.local_name, QString("small.bin"));
    EXPECT_EQ(s.last_local_updated, QString("2024-05-06 07:08:09"));

    // The folder is never made on disk: the insertion relies on what FileInfo was told.
    const qint64 dir = dao().insert_local_state(FileInfo(root, "sub", true, mtime), QString());
    EXPECT_FALSE(pair(dir).local_digest.has_value());
    EXPECT_TRUE(pair(dir).folderish);
}

TEST_F(Inserts, NewLocalItemsAreQueuedUnlessTheirParentWaits)
{
    attach();
    const QString root = m_home.file("root");
    const QDateTime mtime = QDateTime::currentDateTimeUtc();
    // Only the root pair is inserted with no parent at all. An item directly below it passes an
    // empty string instead.
    const qint64 top = dao().insert_local_state(FileInfo(root, "", true, mtime), std::nullopt);
    EXPECT_EQ(pair(top).local_path, "");
    // Read from the column itself, so that NULL is told apart from the empty parent path of an
    // item at the top.
    EXPECT_FALSE(dao()
                     .read_cursor()
                     .execute("SELECT local_parent_path FROM States WHERE id = ?", { top })
                     .fetchone()
                     ->optional_text("local_parent_path"));
    const qint64 in_new = dao().insert_local_state(FileInfo(root, "A", true, mtime), QString());
    const qint64 child = dao().insert_local_state(FileInfo(root, "A/b", true, mtime), "A");
    // No pair exists for "Z". The row is still inserted, but it is not queued, just like one whose
    // parent waits.
    const qint64 orphan = dao().insert_local_state(FileInfo(root, "Z/c", true, mtime), "Z");
    folder("/S");
    const qint64 under_synced = dao().insert_local_state(FileInfo(root, "S/d", true, mtime), "S");
    // The root pair is itself "locally_created": its children wait for it.
    EXPECT_EQ(sink().take(),
        QStringList({ QString("ref %1 1 'locally_created'").arg(top),
            QString("ref %1 1 'locally_created'").arg(under_synced) }));
    EXPECT_EQ(pair(child).local_parent_path, "A");
    EXPECT_EQ(pair(in_new).local_parent_path, "");
    EXPECT_GT(orphan, 0);
}

// Every column of a pair's row but its id, as a text.
QStringList row_without_id(dao::EngineDAO& dao, qint64 id)
{
    auto c = dao.read_cursor();
    c.execute("SELECT * FROM States WHERE id = ?", { id });
    const auto row = c.fetchone();
    QStringList values;
    // When the id has no row, the condition stops the loop before the row is used and the list
    // stays empty.
    for (int i = 0; row && i < row->size(); ++i) {
        // The id is the one column that must differ between two otherwise equal rows, so it is
        // left out of the comparison.
        if (row->columns().at(i) != "id")
            values << row->columns().at(i) + "=" + row->at(i).repr();
    }
    return values;
}

// The bulk insertion is held to the single one: the same input must give the same columns. Then a
// failure is forced in the middle, first in its own transaction and then in the caller's.
TEST_F(Inserts, ManyNewLocalItemsAreTheRowsOfSingleInsertsAllOrNone)
{
    attach();
    const QString root = m_home.file("root");
    const QDateTime mtime(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
    // 100 rows: statements of 64, 32 and 4 rows; a folder, files with and
    // without a known digest, a name beyond ASCII.
    std::vector<FileInfo> infos;
    for (int i = 0; i < 100; ++i) {
        const QString name = i == 0 ? QString("sub")
            : i == 1                ? QString::fromUtf8("caf\xc3\xa9.txt")
                                    : QString("f%1.txt").arg(i);
        m_home.write("root/S/" + name, QByteArray::number(i));
        FileInfoOptions options;
        // The size differs from row to row, so a value bound to the wrong row of a statement would
        // show in the comparison.
        options.size = 1 + i;
        infos.emplace_back(root, "S/" + name, i == 0, mtime, options);
    }
    // The items point into infos, so they are built only once that vector is complete: growing it
    // later could move its elements and leave the pointers dangling.
    std::vector<dao::EngineDAO::NewLocal> items;
    for (std::size_t i = 0; i < infos.size(); ++i)
        items.push_back(
            { &infos[i], i % 2 ? std::optional<QString>("d" + QString::number(i)) : std::nullopt });

    folder("/S");
    sink().take();
    const QVector<qint64> ids = dao().insert_local_states(items, "S");
    // An assertion that ends the test, because the loop below indexes ids up to 99.
    ASSERT_EQ(ids.size(), 100);
    QStringList queued;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        // The same paths are inserted a second time, which the table accepts. The false keeps
        // these rows out of the queue, so the sink sees only the pushes of the bulk call.
        const qint64 single = dao().insert_local_state(
            infos[i], QString("S"), dao::EngineDAO::KnownLocal { items[i].digest, false });
        EXPECT_EQ(row_without_id(dao(), ids.at(int(i))), row_without_id(dao(), single))
            << infos[i].path.toStdString();
        queued << QString("ref %1 %2 'locally_created'").arg(ids.at(int(i))).arg(i == 0 ? 1 : 0);
    }
    // Under a synchronised folder each is queued, in order.
    EXPECT_EQ(sink().take(), queued);

    // A statement failing halfway leaves none of the rows.
    const qint64 before = dao().get_state_count();
    int inserts = 0;
    {
        // The hook sees each statement before it runs, and 0 lets it pass. Here the first insert
        // writes 64 rows and the second, of 32, fails as if the disk were full.
        dao::ScopedFaultHook hook([&](const QString&, const QString& sql) {
            return sql.startsWith("INSERT INTO States") && ++inserts == 2 ? SQLITE_FULL : 0;
        });
        EXPECT_THROW(dao().insert_local_states(items, "S"), dao::OperationalError);
    }
    // The third statement is never tried once the second has failed.
    EXPECT_EQ(inserts, 2);
    EXPECT_EQ(dao().get_state_count(), before);
    // Items are pushed only after all rows are in. Otherwise the queue would hold ids of rows that
    // were undone.
    EXPECT_TRUE(sink().take().isEmpty());
    // And so inside a transaction of the caller's, which stays open.
    {
        dao::sql::Transaction tx(dao());
        // This time the third statement fails, with 96 rows already written. They must be undone
        // without ending the transaction around them.
        inserts = 0;
        {
            dao::ScopedFaultHook hook([&](const QString&, const QString& sql) {
                return sql.startsWith("INSERT INTO States") && ++inserts == 3 ? SQLITE_FULL : 0;
            });
            EXPECT_THROW(dao().insert_local_states(items, "S", false), dao::OperationalError);
        }
        // This row goes in after the failure and is committed with the caller's transaction, hence
        // the count of exactly one more.
        EXPECT_EQ(dao().insert_local_states({ items.front() }, "S", false).size(), 1);
        tx.commit();
    }
    EXPECT_EQ(dao().get_state_count(), before + 1);
}

namespace {

RemoteFileInfo item(
    const QString& uid, const QString& parent, const QString& name, bool folderish = true)
{
    RemoteFileInfo info;
    info.uid = uid;
    info.parent_uid = parent;
    info.name = name;
    info.folderish = folderish;
    info.can_rename = true;
    // The one permission that is false, so that a mix-up between the columns would be noticed.
    info.can_delete = false;
    info.can_update = true;
    info.can_create_child = true;
    info.last_contributor = "bob";
    // Given in local time so that the stored text shows the same clock reading, 03:04:05, whatever
    // zone the machine is in.
    info.last_modification_time = QDateTime(QDate(2023, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    info.creation_time = QDateTime(QDate(2022, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    if (!folderish)
        info.digest = "d41d8cd98f00b204e9800998ecf8427e";
    return info;
}

} // namespace

TEST_F(Inserts, NewRemoteItemsAreQueuedUnlessTheirParentWaits)
{
    attach();
    // No parent pair: queued only at the top of the local folder.
    const qint64 top = dao().insert_remote_state(item("A", "root", "A"), "/root", "/A", "/");
    // "/A" was inserted just above and is itself waiting, so "B" is stored but not queued.
    const qint64 inside = dao().insert_remote_state(item("B", "A", "B"), "/root/A", "/A/B", "/A");
    const qint64 lost = dao().insert_remote_state(item("C", "nowhere", "C"), "/x", "/Q/C", "/Q");
    folder("/S", "S");
    const qint64 under_synced
        = dao().insert_remote_state(item("D", "S", "D", false), "/root/S", "/S/D", "/S");
    EXPECT_EQ(sink().take(),
        QStringList({ QString("ref %1 1 'remotely_created'").arg(top),
            QString("ref %1 0 'remotely_created'").arg(under_synced) }));
    EXPECT_GT(inside, 0);
    EXPECT_GT(lost, 0);

    const DocPair d = pair(under_synced);
    EXPECT_EQ(d.remote_ref, "D");
    EXPECT_EQ(d.remote_parent_ref, QString("S"));
    EXPECT_EQ(d.remote_parent_path, QString("/root/S"));
    EXPECT_EQ(d.local_path, "S/D");
    EXPECT_EQ(d.local_parent_path, "S");
    EXPECT_EQ(d.local_name, QString("D"));
    EXPECT_EQ(d.local_state, "unknown");
    EXPECT_EQ(d.remote_state, "created");
    EXPECT_EQ(d.remote_can_rename, true);
    EXPECT_EQ(d.remote_can_delete, false);
    EXPECT_EQ(d.last_remote_modifier, QString("bob"));
    EXPECT_EQ(d.remote_digest, QString("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(d.last_remote_updated, QString("2023-01-02 03:04:05"));
    EXPECT_EQ(d.creation_date, QString("2022-01-02 03:04:05"));

    // The same server id under the same server parent breaks the table's rule.
    EXPECT_THROW(dao().insert_remote_state(item("D", "S", "D2", false), "/root/S", "/S/D2", "/S"),
        dao::IntegrityError);
    // The refused row had a new name and a new local path, so the clash came from the ids alone,
    // and nothing was queued for it.
    EXPECT_TRUE(sink().take().isEmpty());
}
