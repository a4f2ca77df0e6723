// State changes of existing pairs: each writes what it says, changes the
// record where it says, and makes exactly the pushes it says.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "pairs_support.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/connection.h"
#include "qferrow/exceptions.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

// Builds the two inputs of a state change, a local file and a server item, together with the rows
// they apply to. Pushes are compared as text through `ref`, and `sink().take()` hands over what
// has gathered since the last call, so a test empties it between steps.
class Transitions : public PairStore
{
protected:
    Transitions() { attach(); }

    // Describes a file by given values, with a fixed modification time in UTC that the tests can
    // expect word for word. No digest is given here.
    FileInfo local(const QString& path, bool folderish = false, qint64 size = 5)
    {
        FileInfoOptions options;
        options.size = size;
        return FileInfo(m_home.file("root"), path, folderish,
            QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6), Qt::UTC), options);
    }

    // The server item that a synchronised pair stands for.
    static RemoteFileInfo remote_of(const DocPair& pair)
    {
        // Copies what the row already holds, so that an update from it finds nothing changed.
        // Tests then alter one field to see its effect. Rights that the row does not hold count as
        // refused.
        RemoteFileInfo info;
        info.uid = pair.remote_ref;
        info.parent_uid = pair.remote_parent_ref;
        info.name = pair.remote_name.value_or(QString());
        info.folderish = pair.folderish;
        info.digest = pair.remote_digest;
        info.can_rename = pair.remote_can_rename.value_or(false);
        info.can_delete = pair.remote_can_delete.value_or(false);
        info.can_update = pair.remote_can_update.value_or(false);
        info.can_create_child = pair.remote_can_create_child.value_or(false);
        info.last_modification_time = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::LocalTime);
        return info;
    }

    // A synchronised file "/P/doc.txt" below a synchronised folder "/P".
    qint64 synced_file(const QString& digest = "aaa")
    {
        // The parent goes in as a synchronised pair, because whether a change to the file is
        // queued depends on the state of its parent.
        PairRow folder_row { "/P", "/", "synchronized", "synchronized", {}, true };
        folder_row.remote_ref = "P";
        folder_row.remote_parent_ref = "root";
        folder_row.remote_parent_path = "/root";
        add(folder_row);
        PairRow file_row { "/P/doc.txt", "/P" };
        file_row.remote_ref = "doc";
        file_row.remote_parent_ref = "P";
        file_row.remote_parent_path = "/root/P";
        file_row.local_digest = digest;
        file_row.remote_digest = digest;
        return add(file_row);
    }

    QString ref(qint64 id, bool folderish, const QString& state)
    {
        // For example, id 2, not a folder, "locally_modified" gives: ref 2 0 'locally_modified'.
        return QString("ref %1 %2 '%3'").arg(id).arg(int(folderish)).arg(state);
    }
};

} // namespace

TEST_F(Transitions, LocalSideRecordsThePairDigestAndQueuesUnderAKnownParent)
{
    const qint64 id = synced_file();
    // A copy in memory. Setting fields on it changes nothing in the table until it is handed to
    // the DAO, which both reads it and updates its pair state.
    DocPair p = pair(id);
    p.local_state = "modified";
    p.local_digest = "from-the-record";
    dao().update_local_state(p, local("P/doc.txt", false, 77));
    EXPECT_EQ(p.pair_state, "locally_modified");
    const DocPair stored = pair(id);
    // The digest comes from the record, while the size and time come from the file information.
    EXPECT_EQ(stored.local_digest, QString("from-the-record"));
    EXPECT_EQ(stored.pair_state, "locally_modified");
    EXPECT_EQ(stored.size, 77);
    EXPECT_EQ(stored.version, 1);
    EXPECT_EQ(stored.last_local_updated, QString("2024-02-03 04:05:06"));
    EXPECT_EQ(sink().take(), QStringList { ref(id, false, "locally_modified") });

    // Moved into a folder still being created: written, not queued; not versioned.
    add({ "/New", "/", "created", "unknown", {}, true });
    p.local_state = "moved";
    // The third argument turns versioning off; path, parent path and name are written all the
    // same.
    dao().update_local_state(p, local("New/renamed.txt"), false);
    EXPECT_EQ(pair(id).local_path, "New/renamed.txt");
    EXPECT_EQ(pair(id).local_parent_path, "New");
    EXPECT_EQ(pair(id).local_name, QString("renamed.txt"));
    EXPECT_EQ(pair(id).version, 1);
    // Under no pair at all, or with queueing off: not queued either.
    dao().update_local_state(p, local("Nowhere/x.txt"));
    // The parent is known and synchronised again, so it is the fourth argument that keeps this
    // change from being queued.
    dao().update_local_state(p, local("P/doc.txt"), true, false);
    EXPECT_TRUE(sink().take().isEmpty());

    // A combination the table lacks writes nothing.
    p.local_state = "resolved";
    p.remote_state = "created";
    // The pair state is worked out before anything is written, so the row keeps the path of the
    // last successful call.
    EXPECT_THROW(dao().update_local_state(p, local("Other.txt")), UnknownPairState);
    EXPECT_EQ(pair(id).local_path, "P/doc.txt");

    // Takes the time from the file information but not its path: the row stays at "P/doc.txt".
    dao().update_local_modification_time(p, local("Elsewhere.txt"));
    dao().update_last_transfer(id, "download");
    dao().update_remote_name(id, "Doc");
    const DocPair after = pair(id);
    EXPECT_EQ(after.last_transfer, QString("download"));
    EXPECT_EQ(after.remote_name, QString("Doc"));
    EXPECT_EQ(after.local_path, "P/doc.txt");
    // One from the first update, then one each for the moves to "Nowhere" and back. The
    // unversioned move, the refused one and the three small updates above do not count.
    EXPECT_EQ(after.version, 3);
    EXPECT_TRUE(sink().take().isEmpty());
}

TEST_F(Transitions, RemoteSideSkipsAnUnchangedItemUnlessForced)
{
    const qint64 id = synced_file();
    DocPair p = pair(id);
    // The server item equals the row in every respect, so the call returns false and neither
    // writes nor raises the version.
    EXPECT_FALSE(dao().update_remote_state(p, remote_of(p)));
    EXPECT_EQ(pair(id).version, 0);
    EXPECT_TRUE(sink().take().isEmpty());

    RemoteUpdate forced;
    forced.force_update = true;
    EXPECT_TRUE(dao().update_remote_state(p, remote_of(p), forced));
    EXPECT_EQ(pair(id).version, 1);
    // Written, and fed to the rule, which pushes no synchronised pair.
    EXPECT_TRUE(sink().take().isEmpty());

    // Only the local digest matches: the server caught up with the local file.
    p = pair(id);
    p.local_state = "modified";
    // The row still has "aaa" on both sides. The new local content "bbb" exists in the record
    // alone, and the server then reports the same digest.
    p.local_digest = "bbb";
    RemoteFileInfo caught_up = remote_of(p);
    caught_up.digest = "bbb";
    EXPECT_TRUE(dao().update_remote_state(p, caught_up));
    EXPECT_EQ(p.remote_state, "synchronized");
    EXPECT_EQ(pair(id).remote_digest, QString("bbb"));
    // The server side is in step again, but the local state stays "modified", and modified with
    // synchronised gives "locally_modified".
    EXPECT_EQ(pair(id).pair_state, "locally_modified");
    sink().take();

    // New content on the server, its digest kept out on request.
    p = pair(id);
    p.local_state = "synchronized";
    p.remote_state = "modified";
    RemoteFileInfo changed = remote_of(p);
    changed.digest = "ccc";
    RemoteUpdate no_digest;
    // The state is still written and pushed; the digest stays at "bbb", and with versioning off
    // the version stays at the 2 reached above.
    no_digest.no_digest = true;
    no_digest.versioned = false;
    EXPECT_TRUE(dao().update_remote_state(p, changed, no_digest));
    EXPECT_EQ(pair(id).remote_digest, QString("bbb"));
    EXPECT_EQ(pair(id).pair_state, "remotely_modified");
    EXPECT_EQ(pair(id).version, 2);
    EXPECT_EQ(sink().take(), QStringList { ref(id, false, "remotely_modified") });

    // A local name that differs by a trailing blank is the same name on
    // Windows only.
    p = pair(id);
    // The blank is in the record alone; the server name is still the stored one.
    p.local_path = "P/doc.txt ";
    RemoteFileInfo same = remote_of(p);
    EXPECT_EQ(dao().update_remote_state(p, same), !WINDOWS);
}

TEST_F(Transitions, RemoteSideRenamesFoldersAndWaitsForNewParents)
{
    PairRow row { "/Old", "/", "synchronized", "synchronized", {}, true };
    row.remote_ref = "F";
    row.remote_parent_ref = "root";
    row.remote_parent_path = "/root";
    const qint64 id = add(row);
    // A server item with a new name is a change, but it turns the remote state to "modified" only
    // in the first case. The conflicting and the resolved pair keep the remote state they came
    // with.
    struct Case
    {
        const char* local_state;
        const char* remote_state;
        const char* remote_state_after;
    };
    const Case cases[] = {
        { "synchronized", "synchronized", "modified" },
        { "moved", "created", "created" }, // conflicted
        { "resolved", "synchronized", "synchronized" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local_state);
        DocPair p = pair(id);
        p.local_state = c.local_state;
        p.remote_state = c.remote_state;
        RemoteFileInfo renamed = remote_of(p);
        renamed.name = "New";
        EXPECT_TRUE(dao().update_remote_state(p, renamed));
        EXPECT_EQ(p.remote_state, c.remote_state_after);
        EXPECT_EQ(pair(id).remote_state, c.remote_state_after);
        EXPECT_EQ(pair(id).remote_name, QString("New"));
        // Puts the old name back, so that the next case sees a rename again.
        auto cursor = dao().write_cursor();
        cursor.execute("UPDATE States SET remote_name = 'Old' WHERE id = ?", { id });
    }
    sink().take();

    // Below a parent that is itself remotely created: written, not queued.
    PairRow parent { "/Fresh", "/", "unknown", "created", {}, true };
    parent.remote_ref = "fresh";
    add(parent);
    PairRow child_row { "/Fresh/c", "/Fresh", "unknown", "created" };
    child_row.remote_ref = "c";
    child_row.remote_parent_ref = "fresh";
    const qint64 child = add(child_row);
    DocPair c = pair(child);
    RemoteFileInfo info = remote_of(c);
    // A changed digest, so that the update is written and the missing push is not due to an
    // unchanged item.
    info.digest = "new";
    info.name = "c";
    EXPECT_TRUE(dao().update_remote_state(c, info));
    EXPECT_EQ(pair(child).remote_digest, QString("new"));
    EXPECT_TRUE(sink().take().isEmpty());
}

TEST_F(Transitions, SynchronisingChecksTheVersionButKnowsAFolderByItsIdentity)
{
    const qint64 id = synced_file();
    {
        auto c = dao().write_cursor();
        // Without a WHERE this changes the folder "/P" as well as the file, so both are now at
        // version 3. The folder part of the test relies on that.
        c.execute("UPDATE States SET local_state = 'modified', pair_state = 'locally_modified', "
                  "version = 3, error_count = 2, last_error = 'X', processor = 5");
    }
    DocPair stale = pair(id);
    stale.version = 2;
    // The record says version 2 and the row has 3, so the row was changed since it was read.
    // Nothing is written, and the claim of processor 5 stays.
    EXPECT_FALSE(dao().synchronize_state(stale));
    EXPECT_EQ(pair(id).pair_state, "locally_modified");
    EXPECT_EQ(pair(id).processor, 5);

    DocPair current = pair(id);
    current.local_digest = "zzz";
    // Success stores the record's local digest, releases the claim and clears the errors.
    EXPECT_TRUE(dao().synchronize_state(current));
    const DocPair done = pair(id);
    EXPECT_EQ(done.pair_state, "synchronized");
    EXPECT_EQ(done.local_digest, QString("zzz"));
    EXPECT_EQ(done.processor, 0);
    EXPECT_EQ(done.error_count, 0);
    EXPECT_FALSE(done.last_error.has_value());
    EXPECT_TRUE(done.last_sync_date.has_value());
    EXPECT_TRUE(sink().take().isEmpty());

    // A folder whose version moved on but whose place and identity did not.
    const qint64 folder_id = dao().get_state_from_local("P")->id;
    const qint64 waiting = add({ "/P/new.txt", "/P", "created", "unknown" });
    DocPair folder = pair(folder_id);
    // The folder's row is at version 3. For a file this mismatch would refuse the call, as above.
    folder.version = 1;
    folder.local_digest = "ignored";
    EXPECT_TRUE(dao().synchronize_state(folder));
    // By this route the record's digest is not written.
    EXPECT_FALSE(pair(folder_id).local_digest.has_value());
    // With the folder synchronised, the new file below it no longer has to wait for its parent and
    // is queued.
    EXPECT_EQ(sink().take(), QStringList { ref(waiting, false, "locally_created") });

    // Dynamic states keep the record's own states.
    DocPair dynamic = pair(id);
    dynamic.remote_state = "modified";
    // Without the last flag the pair would become plainly synchronised. With it, the record's
    // "synchronized" and "modified" give "remotely_modified".
    EXPECT_TRUE(dao().synchronize_state(dynamic, std::nullopt, true));
    EXPECT_EQ(pair(id).pair_state, "remotely_modified");

    // A row that is gone.
    DocPair gone = pair(id);
    gone.id = 999;
    EXPECT_FALSE(dao().synchronize_state(gone));
}

// Forcing writes a fixed pair of states whatever the row held before. The push happens even if the
// version check refuses the write, so a push is no proof that the row has changed.
TEST_F(Transitions, ForcingPushesTheForcedStateEvenWhenTheVersionIsStale)
{
    const qint64 id = synced_file();
    {
        auto c = dao().write_cursor();
        c.execute("UPDATE States SET local_state = 'created', remote_state = 'created', "
                  "pair_state = 'conflicted', error_count = 3, last_error = 'E', "
                  "last_error_details = 'kept'");
    }
    DocPair stale = pair(id);
    // The row is still at version 0.
    stale.version = 8;
    EXPECT_FALSE(dao().force_local(stale));
    EXPECT_EQ(pair(id).pair_state, "conflicted");
    EXPECT_EQ(sink().take(), QStringList { ref(id, false, "locally_resolved") });

    struct Case
    {
        // A pointer to the member function, so that one loop can run the three variants.
        bool (EngineDAO::*force)(const DocPair&);
        const char* local;
        const char* remote;
        const char* state;
    };
    const Case cases[] = {
        { &EngineDAO::force_local, "resolved", "unknown", "locally_resolved" },
        { &EngineDAO::force_remote, "synchronized", "modified", "remotely_modified" },
        { &EngineDAO::force_remote_creation, "unknown", "created", "remotely_created" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The pair is read anew for each case, so its version matches the row that the case before
        // has written.
        EXPECT_TRUE((dao().*c.force)(pair(id)));
        const DocPair forced = pair(id);
        EXPECT_EQ(forced.local_state, c.local);
        EXPECT_EQ(forced.remote_state, c.remote);
        EXPECT_EQ(forced.pair_state, c.state);
        EXPECT_EQ(forced.error_count, 0);
        EXPECT_FALSE(forced.last_error.has_value());
        // The error and its count are cleared, but the details stay.
        EXPECT_EQ(forced.last_error_details, QString("kept"));
        EXPECT_EQ(sink().take(), QStringList { ref(id, false, c.state) });
    }
}

TEST_F(Transitions, ConflictsErrorsAndExclusion)
{
    const qint64 id = synced_file();
    DocPair gone = pair(id);
    gone.id = 999;
    // Returns false for a row that does not exist, yet the conflict is still announced: "999" is
    // in the list below.
    EXPECT_FALSE(dao().set_conflict_state(gone));
    EXPECT_TRUE(dao().set_conflict_state(pair(id)));
    EXPECT_EQ(conflicts(), QStringList({ "999", QString::number(id) }));
    EXPECT_EQ(pair(id).pair_state, "conflicted");

    DocPair p = pair(id);
    // The last argument is the step by which the count rises. The record is updated along with the
    // row.
    dao().increase_error(p, "DOWNLOAD", QString("trace"), 4);
    EXPECT_EQ(p.error_count, 4);
    EXPECT_EQ(p.last_error, QString("DOWNLOAD"));
    EXPECT_EQ(pair(id).error_count, 4);
    EXPECT_EQ(pair(id).last_error_details, QString("trace"));
    EXPECT_TRUE(pair(id).last_sync_error_date.has_value());
    // The step is 1 by default, so 4 becomes 5, and leaving out the details clears the ones stored
    // before.
    dao().increase_error(p, "UPLOAD");
    EXPECT_EQ(pair(id).error_count, 5);
    EXPECT_FALSE(pair(id).last_error_details.has_value());

    // The row says "conflicted". The push after the reset uses the state in the record, not the
    // stored one.
    p.pair_state = "locally_modified";
    // The text given is stored in the row as its last error, while the record's own is emptied.
    dao().reset_error(p, QString("RESOLVED"));
    EXPECT_FALSE(p.last_error.has_value());
    EXPECT_EQ(p.error_count, 0);
    EXPECT_EQ(pair(id).last_error, QString("RESOLVED"));
    EXPECT_EQ(pair(id).error_count, 0);
    EXPECT_FALSE(pair(id).last_sync_error_date.has_value());
    EXPECT_EQ(sink().take(), QStringList { ref(id, false, "locally_modified") });

    // A claim is taken first, to show that excluding the pair releases it.
    dao().acquire_processor(3, id);
    // Just the pair state changes here; the local state stays "synchronized". The flag in the
    // second call sets the local state as well.
    dao().unsynchronize_state(pair(id), "READONLY");
    EXPECT_EQ(pair(id).pair_state, "unsynchronized");
    EXPECT_EQ(pair(id).local_state, "synchronized");
    EXPECT_EQ(pair(id).last_error, QString("READONLY"));
    EXPECT_EQ(pair(id).processor, 0);
    dao().unsynchronize_state(pair(id), "Ignored by the user", true);
    EXPECT_EQ(pair(id).local_state, "unsynchronized");
    EXPECT_TRUE(sink().take().isEmpty());
    EXPECT_EQ(conflicts().size(), 2);
}

TEST_F(Transitions, ReincludingAFolderResetsItsContentOnly)
{
    for (const bool case_sensitive : { true, false }) {
        SCOPED_TRACE(case_sensitive);
        dao().set_case_sensitive(case_sensitive);
        {
            auto c = dao().write_cursor();
            c.execute("DELETE FROM States");
        }
        PairRow excluded { "/Docs", "/", "unsynchronized", "unknown", {}, true };
        const qint64 docs = add(excluded);
        // Lies deeper than a direct child, and no row exists for "/Docs/a", so the content must be
        // found by path prefix and not step by step through parents.
        const qint64 inside = add({ "/Docs/a/b", "/Docs/a", "unsynchronized", "unknown" });
        // Shares the letters of "/Docs" but is another folder.
        const qint64 sibling = add({ "/Docs2/c", "/Docs2", "unsynchronized", "unknown" });
        const qint64 other_case = add({ "/docs/d", "/docs", "unsynchronized", "unknown" });
        DocPair p = pair(docs);
        dao().unset_unsychronised(p);
        EXPECT_EQ(p.pair_state, "locally_created");
        EXPECT_EQ(pair(docs).pair_state, "locally_created");
        EXPECT_EQ(pair(inside).pair_state, "locally_created");
        EXPECT_EQ(pair(sibling).pair_state, "unsynchronized");
        EXPECT_EQ(
            pair(other_case).pair_state, case_sensitive ? "unsynchronized" : "locally_created");
        // Neither the folder nor its content is queued by this call.
        EXPECT_TRUE(sink().take().isEmpty());
    }
}

TEST_F(Transitions, DeletionsMarkSubtreesAndPushOnlyThePair)
{
    // A folder known on the server, with content from both sides.
    PairRow folder_row { "/F", "/", "synchronized", "synchronized", {}, true };
    folder_row.remote_ref = "F";
    folder_row.remote_parent_path = "/root";
    const qint64 f = add(folder_row);
    PairRow known { "/F/k", "/F" };
    known.remote_ref = "k";
    known.remote_parent_path = "/root/F";
    const qint64 k = add(known);
    // Has no server side yet, so the folder's deletion leaves it "locally_created" while `k` is
    // marked.
    const qint64 fresh = add({ "/F/new", "/F", "created", "unknown" });

    dao().delete_local_state(pair(f));
    EXPECT_EQ(pair(f).pair_state, "locally_deleted");
    EXPECT_EQ(pair(k).pair_state, "locally_deleted");
    EXPECT_EQ(pair(k).local_state, "deleted");
    EXPECT_EQ(pair(fresh).pair_state, "locally_created");
    // The processors at work on the path are stopped before the pair is queued. `k` is marked too
    // but gets no push of its own.
    EXPECT_EQ(sink().take(), QStringList({ "interrupt 'F' 0", ref(f, true, "locally_deleted") }));

    // A failed update still stops the processors and queues the pair.
    {
        // Lets the reads through and fails just the update that marks the pair, so the error
        // arises in the middle of the deletion.
        ScopedFaultHook fail([](const QString&, const QString& sql) {
            return sql.startsWith("UPDATE States SET local_state") ? SQLITE_CORRUPT : SQLITE_OK;
        });
        EXPECT_THROW(dao().delete_local_state(pair(k)), DatabaseError);
    }
    EXPECT_EQ(
        sink().take(), QStringList({ "interrupt 'F/k' 0", ref(k, false, "locally_deleted") }));

    {
        auto c = dao().write_cursor();
        // Sets all rows back to synchronised, so that the server-side deletion starts from a clean
        // state.
        c.execute("UPDATE States SET local_state = 'synchronized', remote_state = "
                  "'synchronized', pair_state = 'synchronized'");
    }
    PairRow deep { "/F/s/d", "/F/s" };
    deep.remote_ref = "d";
    deep.remote_parent_path = "/root/F/s";
    const qint64 d = add(deep);
    // Its server path "/root/FG" begins with the letters of "/root/F" but does not lie below it.
    PairRow neighbour { "/FG/n", "/FG" };
    neighbour.remote_ref = "n";
    neighbour.remote_parent_path = "/root/FG";
    const qint64 n = add(neighbour);
    dao().delete_remote_state(pair(f));
    EXPECT_EQ(pair(f).pair_state, "remotely_deleted");
    // Descendants get a pair state of their own, which sets them apart from the folder that was
    // itself deleted on the server.
    EXPECT_EQ(pair(k).pair_state, "parent_remotely_deleted");
    EXPECT_EQ(pair(d).pair_state, "parent_remotely_deleted");
    EXPECT_EQ(pair(d).remote_state, "deleted");
    EXPECT_EQ(pair(n).pair_state, "synchronized");
    // No interrupt this time, unlike the local deletion, and one push for the whole subtree.
    EXPECT_EQ(sink().take(), QStringList { ref(f, true, "remotely_deleted") });
}

TEST_F(Transitions, ARemoteVersionComesBackOverALocalChange)
{
    PairRow folder_row { "/R", "/", "modified", "synchronized", {}, true };
    folder_row.local_digest = "x";
    const qint64 r = add(folder_row);
    PairRow inner { "/R/i", "/R", "modified", "synchronized" };
    inner.local_digest = "y";
    const qint64 i = add(inner);
    const qint64 outside = add({ "/Rx", "/", "modified", "synchronized" });

    // The pair state is set outright. The local state stays "modified", and the table would give
    // "conflicted" for modified with created.
    dao().mark_descendants_remotely_created(pair(r));
    for (const qint64 id : { r, i }) {
        const DocPair p = pair(id);
        EXPECT_EQ(p.local_state, "modified");
        EXPECT_EQ(p.remote_state, "created");
        EXPECT_EQ(p.pair_state, "remotely_created");
        // The local digest and name are emptied for the folder and its content alike.
        EXPECT_FALSE(p.local_digest.has_value());
        EXPECT_FALSE(p.local_name.has_value());
    }
    // "/Rx" shares a letter with "/R" but is not below it.
    EXPECT_EQ(pair(outside).pair_state, "locally_modified");
    EXPECT_EQ(sink().take(), QStringList { ref(r, true, "remotely_created") });
}
