// Direct Transfer items: the plan in one transaction with its session, the
// queueing of a session, the release of the items of a created folder, and
// the reset of the pair table.
#include <atomic>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "pairs_support.h"
#include "qferrow/constants.h"
#include "qferrow/dao/connection.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

class DirectTransfer : public PairStore
{
protected:
    // Items "/data/<folder>" and, below it, files "f<i>" and one sub-folder
    // "sub" holding "g": the folder's content is "todo".
    QVector<DirectTransferItem> tree(const QString& folder, int files)
    {
        QVector<DirectTransferItem> items;
        const QString top = "/data/" + folder;
        // Parents come before their content, and row ids follow this order. A tree with 2 files in
        // an empty table gives 1 for the top, 2 and 3 for the files, 4 for "sub" and 5 for "g".
        // The total is always files + 3.
        items << item(top, "/data", true, "unknown");
        for (int i = 0; i < files; ++i)
            items << item(top + QString("/f%1").arg(i), top, false, "todo");
        items << item(top + "/sub", top, true, "todo");
        items << item(top + "/sub/g", top + "/sub", false, "todo");
        return items;
    }

    static DirectTransferItem item(
        const QString& path, const QString& parent, bool folderish, const QString& remote_state)
    {
        DirectTransferItem it;
        it.local_path = path;
        it.local_parent_path = parent;
        it.local_name = path.section('/', -1);
        it.folderish = folderish;
        it.size = folderish ? 0 : 12;
        // Even nested items start with the target of the whole transfer. They get their real
        // server parent when update_remote_parent_path_dt is called for their folder.
        it.remote_parent_path = "/ws/target";
        it.remote_parent_ref = "target-uid";
        it.doc_type = folderish ? std::optional<QString>() : QString("File");
        it.duplicate_behavior = "override";
        it.remote_state = remote_state;
        return it;
    }

    // The minimal session row, inserted inside the plan's transaction.
    qint64 plan(const QVector<DirectTransferItem>& items, int batch = 256)
    {
        // The callback creates the session and returns its id, which the plan then writes into
        // each item's row. The batch is the number of items per INSERT statement.
        return dao().plan_direct_transfer(
            [&] {
                auto c = dao().write_cursor();
                c.execute("INSERT INTO Sessions (status, uploaded, total, planned_items) "
                          "VALUES (?, 0, ?, ?)",
                    { to_stored(TransferStatus::ONGOING), items.size(), items.size() });
                return c.lastrowid();
            },
            items, batch);
    }

    qint64 rows(const QString& table)
    {
        // A table name cannot be bound as a parameter, so it is joined into the text. Callers pass
        // constant names.
        auto c = dao().read_cursor();
        c.execute("SELECT COUNT(*) FROM " + table);
        return c.fetchone()->at(0).to_int().value_or(-1);
    }
};

} // namespace

TEST_F(DirectTransfer, PlanWritesTheSessionAndEveryBatchTogether)
{
    const auto items = tree("Photos", 600);
    std::atomic<int> batches { 0 };
    ScopedFaultHook counter([&](const QString&, const QString& sql) {
        // The comparison adds 1 for an item insert and 0 for other statements. The three inserts
        // carry 256, 256 and 91 rows.
        batches += sql.startsWith("INSERT INTO States");
        return SQLITE_OK;
    });
    const qint64 uid = plan(items);
    EXPECT_EQ(batches, 3); // 603 items, 256 a statement
    EXPECT_EQ(rows("States"), 603);
    EXPECT_EQ(dao().get_dt_items_count(), 603);

    const DocPair top = *dao().get_state_from_local("/data/Photos");
    EXPECT_EQ(top.local_state, "direct");
    EXPECT_EQ(top.remote_state, "unknown");
    EXPECT_EQ(top.pair_state, "direct_transfer");
    EXPECT_EQ(top.session, uid);
    EXPECT_TRUE(top.folderish);
    EXPECT_FALSE(top.doc_type.has_value());
    const DocPair file = *dao().get_state_from_local("/data/Photos/f7");
    EXPECT_EQ(file.remote_state, "todo");
    EXPECT_EQ(file.pair_state, "direct_transfer");
    // As with local_path, the leading slash of the planned path is gone when read through DocPair.
    EXPECT_EQ(file.local_parent_path, "data/Photos");
    EXPECT_EQ(file.local_name, QString("f7"));
    EXPECT_EQ(file.size, 12);
    EXPECT_EQ(file.remote_parent_path, QString("/ws/target"));
    EXPECT_EQ(file.remote_parent_ref, QString("target-uid"));
    EXPECT_EQ(file.doc_type, QString("File"));
    EXPECT_EQ(file.duplicate_behavior, "override");
}

TEST_F(DirectTransfer, AFailedPlanLeavesNeitherSessionNorItems)
{
    // An earlier plan gives the counts something to keep: undoing the failed one must not touch
    // its session or its rows.
    plan(tree("Kept", 1));
    const qint64 sessions = rows("Sessions");
    const qint64 pairs = rows("States");
    {
        int seen = 0;
        ScopedFaultHook fail_third([&](const QString&, const QString& sql) {
            // Two statements, 512 rows, are already written when the third fails, and the session
            // row before them. All of it has to go.
            if (sql.startsWith("INSERT INTO States") && ++seen == 3)
                return SQLITE_IOERR;
            return SQLITE_OK;
        });
        EXPECT_THROW(plan(tree("Lost", 600)), OperationalError);
    }
    // Here the session callback itself fails before any item is written, and its exception reaches
    // the caller unchanged.
    EXPECT_THROW(dao().plan_direct_transfer(
                     []() -> qint64 { throw ValueError("no session"); }, tree("Lost", 1)),
        ValueError);
    EXPECT_EQ(rows("Sessions"), sessions);
    EXPECT_EQ(rows("States"), pairs);
    // The store goes on writing afterwards.
    plan(tree("Next", 1));
    // A tree with one file is four rows: the top, the file, "sub" and "g".
    EXPECT_EQ(rows("States"), pairs + 4);
}

TEST_F(DirectTransfer, QueueingPushesEachItemOnceWhenItsFolderExists)
{
    // These are the first rows of a fresh table, so their ids are 1 to 5, and the lists below rely
    // on that.
    const qint64 first = plan(tree("One", 2));
    dao().queue_many_direct_transfer_items(first); // no sink: nothing
    const qint64 second = plan(tree("Two", 1));
    attach();
    // Only the top folder: its content waits for the folder to be made.
    dao().queue_many_direct_transfer_items(first);
    // Returns the ids pushed since the last call and empties the sink, so each expectation sees
    // only the pushes of its own step.
    auto ids = [this] {
        QStringList seen;
        for (const DocPair& p : sink().pairs())
            seen << QString::number(p.id);
        sink().take();
        return seen;
    };
    // The sessions are checked before ids() is called, because that call forgets the pairs.
    for (const DocPair& p : sink().pairs())
        EXPECT_EQ(p.session, first);
    EXPECT_EQ(ids(), QStringList({ "1" }));
    // The folder made releases its own items, each pushed once, in row order.
    dao().update_remote_parent_path_dt("/data/One", "/ws/target/One", "one-uid", first);
    EXPECT_EQ(ids(), QStringList({ "2", "3", "4" }));
    dao().update_remote_parent_path_dt("/data/One/sub", "/ws/target/One/sub", "sub-uid", first);
    EXPECT_EQ(ids(), QStringList({ "5" }));
    dao().queue_many_direct_transfer_items(second);
    // Of the four items of the second session, only its top folder can be sent.
    EXPECT_EQ(sink().pairs().size(), 1);
}

// Two sessions plan the same local folder, so a path alone does not name a row. The release must
// match the session as well, and go only one level down.
TEST_F(DirectTransfer, ACreatedFolderReleasesOnlyItsOwnWaitingItems)
{
    const qint64 uid = plan(tree("Docs", 2));
    // The same folder planned again in another session keeps waiting.
    const qint64 other = plan(tree("Docs", 1));
    attach();
    dao().acquire_processor(9, dao().get_state_from_local("/data/Docs/f0")->id);

    dao().update_remote_parent_path_dt("/data/Docs", "/ws/target/Docs", "docs-uid", uid);
    QStringList released;
    for (const DocPair& p : sink().pairs()) {
        // The pushed pair already carries the new state and server parent. A sink given the old
        // values would see an item that still waits.
        EXPECT_EQ(p.remote_state, "unknown");
        EXPECT_EQ(p.remote_parent_path, QString("/ws/target/Docs"));
        EXPECT_EQ(p.pair_state, "direct_transfer");
        released << p.local_path;
    }
    EXPECT_EQ(released, QStringList({ "data/Docs/f0", "data/Docs/f1", "data/Docs/sub" }));

    // Both sessions have a row at these paths and the lookup may also return rows below them, so
    // the match is on session and exact path. The mid(1) drops the leading slash: "/data/Docs/f0"
    // is compared as "data/Docs/f0".
    auto in_session = [&](qint64 session, const QString& path) {
        for (const DocPair& p : dao().get_states_from_partial_local(path, false)) {
            if (p.session == session && p.local_path == path.mid(1))
                return p;
        }
        return DocPair();
    };
    const DocPair f0 = in_session(uid, "/data/Docs/f0");
    EXPECT_EQ(f0.remote_state, "unknown");
    EXPECT_EQ(f0.remote_parent_ref, QString("docs-uid"));
    // A claim by thread 9 was taken on a row at this path earlier. The released item must be free,
    // or no other thread could take it up.
    EXPECT_EQ(f0.processor, 0);
    // Below the sub-folder and in the other session, items still wait.
    EXPECT_EQ(in_session(uid, "/data/Docs/sub/g").remote_state, "todo");
    EXPECT_EQ(in_session(other, "/data/Docs/f0").remote_state, "todo");
    EXPECT_EQ(in_session(other, "/data/Docs/f0").remote_parent_path, QString("/ws/target"));

    // No sink: the rows change, nothing is pushed.
    dao().unregister_queue_manager(&sink());
    // Empties the sink, so that the check for no calls covers only the update that follows.
    sink().take();
    dao().update_remote_parent_path_dt("/data/Docs/sub", "/ws/target/Docs/sub", "sub-uid", uid);
    EXPECT_EQ(in_session(uid, "/data/Docs/sub/g").remote_state, "unknown");
    EXPECT_TRUE(sink().calls().isEmpty());
}

// The reset drops the synchronised pairs and the stored positions, but keeps the Direct Transfer
// rows with their columns and the unrelated settings.
TEST_F(DirectTransfer, ResetKeepsOpenTransfersAndForgetsSynchronisation)
{
    folder("/A");
    file("/A/x");
    const qint64 uid = plan(tree("Up", 1));
    // Each position key gets a value first. Otherwise its absence after the reset would prove
    // nothing.
    for (const QString& key : EngineDAO::position_keys())
        dao().update_config(key, "42");
    dao().update_config("remote_user", "bob");

    dao().reinit_states();
    // Unlike DocPair, local_paths gives the stored form, with the leading slash.
    EXPECT_EQ(local_paths(),
        QStringList({ "/data/Up", "/data/Up/f0", "/data/Up/sub", "/data/Up/sub/g" }));
    for (const DocPair& p : dao().get_states_from_partial_local("/data/Up", false)) {
        EXPECT_EQ(p.session, uid);
        EXPECT_EQ(p.pair_state, "direct_transfer");
    }
    EXPECT_EQ(dao().get_state_from_local("/data/Up/f0")->doc_type, QString("File"));
    for (const QString& key : EngineDAO::position_keys())
        EXPECT_FALSE(dao().get_config(key).has_value()) << key.toStdString();
    EXPECT_EQ(dao().get_config("remote_user"), QString("bob"));

    // Without Direct Transfer items the table is left empty.
    {
        auto c = dao().write_cursor();
        // Removes the transfer rows that survived the first reset, so the second one meets a table
        // holding only a synchronised folder.
        c.execute("DELETE FROM States");
    }
    folder("/B");
    dao().reinit_states();
    EXPECT_EQ(rows("States"), 0);
}
