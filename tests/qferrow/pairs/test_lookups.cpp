// Reads, counts, subtree rewrites and removals, filters and scan lists.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "pairs_support.h"
#include "qferrow/dao/connection.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

// Takes the pairs by value and sorts their paths, so a check made through it says which rows came
// back and nothing about their order. Tests that care about order read the DocPairs themselves.
QStringList paths_of(DocPairs pairs)
{
    QStringList paths;
    for (const DocPair& p : pairs)
        paths << p.local_path;
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Writes columns straight into one row, past the DAO's own state changes, to reach values that a
// test cannot get through `add`. `assignments` is pasted into the statement as it stands, so text
// in it needs its own SQL quotes; `params` fills any placeholders.
void set(EngineDAO& dao, qint64 id, const QString& assignments, const Params& params = {})
{
    auto c = dao.write_cursor();
    c.execute("UPDATE States SET " + assignments + " WHERE id = " + QString::number(id), params);
}

} // namespace

using Lookups = PairStore;

// Rows go in with a leading "/" and are read back without it: "/a" is looked up and returned as
// "a", and the root "/" as the empty path.
TEST_F(Lookups, ByIdPathAndServerId)
{
    PairRow root { "/", {}, "synchronized", "synchronized", {}, true };
    root.remote_ref = "root";
    root.remote_parent_path = "";
    const qint64 r = add(root);
    PairRow child { "/a", "/", "synchronized", "synchronized", {}, true };
    child.remote_ref = "ref#a";
    child.remote_parent_ref = "root";
    child.remote_parent_path = "/root";
    const qint64 a = add(child);
    // The same server item a second time, under another parent on both sides. A look-up by
    // `remote_ref` alone finds both rows, so the parent path has to tell them apart.
    PairRow twin = child;
    twin.local_path = "/other/a";
    twin.local_parent_path = "/other";
    twin.remote_parent_ref = "elsewhere";
    twin.remote_parent_path = "/root/elsewhere";
    const qint64 t = add(twin);
    set(dao(), a, "last_remote_updated = '2024-01-02 00:00:00'");
    set(dao(), t, "last_remote_updated = '2023-01-02 00:00:00'");

    EXPECT_EQ(dao().get_state_from_id(a, true)->local_path, "a");
    EXPECT_FALSE(dao().get_state_from_id(12345).has_value());
    EXPECT_EQ(dao().get_state_from_local("")->id, r);
    EXPECT_EQ(dao().get_state_from_local("a")->id, a);
    // Letter case counts in this look-up: "a" is stored, "A" is not.
    EXPECT_FALSE(dao().get_state_from_local("A").has_value());
    EXPECT_EQ(dao().get_states_from_remote("ref#a").size(), 2);
    EXPECT_TRUE(dao().get_normal_state_from_remote("ref#a").has_value());
    // The whole reference has to match; "ref" is merely the beginning of "ref#a".
    EXPECT_FALSE(dao().get_normal_state_from_remote("ref").has_value());
    EXPECT_EQ(dao().get_state_from_remote_with_path("root", "/")->id, r);
    // Both `a` and `t` have the reference "ref#a"; the server parent path selects the twin.
    EXPECT_EQ(dao().get_state_from_remote_with_path("ref#a", "/root/elsewhere")->id, t);
    // The oldest server change first.
    EXPECT_EQ(dao().get_first_state_from_partial_remote("#a")->id, t);
    // A partial reference is matched at the end of the stored one: "#a" ends "ref#a", while "ref"
    // only begins it and finds nothing.
    EXPECT_FALSE(dao().get_first_state_from_partial_remote("ref").has_value());

    // The twin has the same reference as "a" but names "elsewhere" as its parent, so it is no
    // child of "root".
    EXPECT_EQ(paths_of(dao().get_remote_children("root")), QStringList { "a" });
    // "a" is a child of "root" but synchronised on both sides. A new child is one like `fresh`
    // below, unknown locally and created on the server.
    EXPECT_TRUE(dao().get_new_remote_children("root").isEmpty());
    const qint64 fresh = add({ "/a/new", "/a", "unknown", "created" });
    set(dao(), fresh, "remote_parent_ref = 'ref#a', remote_parent_path = '/root/ref#a'");
    EXPECT_EQ(paths_of(dao().get_new_remote_children("ref#a")), QStringList { "a/new" });
    // Matched on the server parent path, at any depth: "a" has "/root" itself, "a/new" has
    // "/root/ref#a" and the twin "/root/elsewhere". The root pair has an empty parent path and
    // stays out.
    EXPECT_EQ(
        paths_of(dao().get_remote_descendants("/root")), QStringList({ "a", "a/new", "other/a" }));
    // No row has "elsewhere" as its own reference; the twin is found through its parent columns.
    EXPECT_EQ(
        paths_of(dao().get_remote_descendants_from_ref("elsewhere")), QStringList { "other/a" });
    EXPECT_EQ(paths_of(dao().get_local_children("a")), QStringList { "a/new" });
    // Direct children only: neither the root itself, nor "a/new" one level further down, nor
    // "other/a", whose parent is "other".
    EXPECT_EQ(paths_of(dao().get_local_children("")), QStringList { "a" });

    // Another pair of that name below that server folder.
    EXPECT_EQ(dao().get_dedupe_pair("new", "ref#a", a)->id, fresh);
    // The last argument is the id of the pair that is asking, which is left out of the search, so
    // `fresh` is no duplicate of itself.
    EXPECT_FALSE(dao().get_dedupe_pair("new", "ref#a", fresh).has_value());

    set(dao(), a, "local_digest = 'abc', remote_digest = 'abc'");
    set(dao(), t, "local_digest = 'abc', remote_digest = 'abd'");
    // Both rows have "abc" as the local digest, but the twin's server digest is "abd", so "a" is
    // the one valid copy.
    EXPECT_EQ(dao().get_valid_duplicate_file("abc")->id, a);
    set(dao(), a, "pair_state = 'locally_modified'");
    // With "a" no longer synchronised and the twin's digests unequal, no row qualifies.
    EXPECT_FALSE(dao().get_valid_duplicate_file("abc").has_value());
}

// Asked before every download: a look-up in an index, whatever the size of the table.
TEST_F(Lookups, DuplicateContentIsFoundThroughAnIndex)
{
    // Each case breaks one condition at a time: both digests must equal the one asked for, and the
    // pair must be synchronised. The two digest cases leave the pair state synchronised, so the
    // state alone cannot answer for the content.
    struct Case
    {
        const char* name;
        const char* local_digest;
        const char* remote_digest;
        const char* pair_state; // nullptr: from the states
        bool found;
    };
    const Case cases[] = {
        { "same content", "abc", "abc", nullptr, true },
        { "local copy changed", "abd", "abc", nullptr, false },
        { "server copy changed", "abc", "abd", nullptr, false },
        { "not synchronised", "abc", "abc", "locally_modified", false },
        { "conflicted", "abc", "abc", "conflicted", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, since the "/copy" row of the first case would
        // still match "abc" in the later ones.
        dao().write_cursor().execute("DELETE FROM States");
        // Many synchronised rows with other content around the one that matters.
        for (int i = 0; i < 200; ++i) {
            // A row given nothing but its two paths stands for a synchronised file, so these 200
            // differ from the wanted row by digest and not by state.
            PairRow other { QStringLiteral("/other%1").arg(i), "/" };
            other.local_digest = other.remote_digest = QStringLiteral("d%1").arg(i);
            add(other);
        }
        PairRow row { "/copy", "/" };
        row.local_digest = QString(c.local_digest);
        row.remote_digest = QString(c.remote_digest);
        if (c.pair_state)
            row.pair_state = QString(c.pair_state);
        const qint64 id = add(row);
        const auto found = dao().get_valid_duplicate_file("abc");
        // Stops here on a mismatch, because `found` is dereferenced below when a row is expected.
        ASSERT_EQ(found.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(found->id, id);
        }
    }

    // Of several copies, the oldest row.
    dao().write_cursor().execute("DELETE FROM States");
    // Both rows qualify equally; "/first" is inserted first and so has the lower id.
    for (const char* path : { "/first", "/second" }) {
        PairRow twin { path, "/" };
        twin.local_digest = twin.remote_digest = QStringLiteral("abc");
        add(twin);
    }
    EXPECT_EQ(dao().get_valid_duplicate_file("abc")->local_path, "first");

    // The statement that the look-up runs, and how SQLite plans it.
    QString statement;
    {
        // The hook is handed the text of each statement. Returning SQLITE_OK lets the statement
        // run as usual, and the inner block removes the hook before the EXPLAIN below, which also
        // contains "local_digest" and would overwrite the captured text.
        ScopedFaultHook hook([&](const QString&, const QString& sql) {
            if (sql.contains("local_digest"))
                statement = sql;
            return SQLITE_OK;
        });
        dao().get_valid_duplicate_file("abc");
    }
    // Without a captured statement the EXPLAIN would have nothing to plan.
    ASSERT_FALSE(statement.isEmpty());
    auto c = dao().read_cursor();
    c.execute("EXPLAIN QUERY PLAN " + statement, { QStringLiteral("abc") });
    QStringList plan;
    for (const Row& r : c.fetchall())
        plan << r.text("detail");
    // The exact text is compared, so a table scan, another index or an extra step for sorting
    // would all show as a difference. The wording is SQLite's own.
    EXPECT_EQ(
        plan.join('\n'), "SEARCH States USING INDEX States_synchronized_digest (local_digest=?)");
}

// The second argument decides whether the match stops at a folder boundary. By default "A" means
// what lies below "A/"; with false it is a plain prefix, which also takes "A" itself and "AB/y".
TEST_F(Lookups, PartialLocalPaths)
{
    folder("/", "root");
    folder("/A");
    file("/A/x");
    file("/AB/y");
    PairRow item { "/home/u/f", "/home/u", "direct", "unknown" };
    add(item);
    EXPECT_EQ(paths_of(dao().get_states_from_partial_local("A")), QStringList { "A/x" });
    EXPECT_EQ(paths_of(dao().get_states_from_partial_local("A", false)),
        QStringList({ "A", "A/x", "AB/y" }));
    // Every stored path begins with "/": all pairs, Direct Transfer items too.
    EXPECT_EQ(dao().get_states_from_partial_local("").size(), 5);
}

// Names that contain the LIKE wildcards "%" and "_", or a backslash, must match themselves alone
// in each statement that searches below a path. Both settings of case sensitivity are run, as
// local paths may be compared differently under each.
TEST_F(Lookups, WildcardsInNamesAreLiteral)
{
    for (const bool case_sensitive : { true, false })
        for (const QString name : { "100%", "a_b", "back\\slash" }) {
            SCOPED_TRACE(name.toStdString() + (case_sensitive ? " exact" : " like"));
            dao().set_case_sensitive(case_sensitive);
            {
                auto c = dao().write_cursor();
                c.execute("DELETE FROM States");
            }
            // A name that the unescaped text would match as a pattern: "100%" gives "100XYZ",
            // "a_b" gives "aQb", and "back\slash" gives "backslash", which is what remains if the
            // backslash is taken as an escape.
            QString lookalike = name;
            lookalike.replace('%', "XYZ").replace('_', 'Q').replace("\\", "");
            PairRow named { "/" + name, "/", "synchronized", "synchronized", {}, true };
            named.remote_ref = name;
            named.remote_parent_path = "/root";
            const qint64 folder_id = add(named);
            PairRow inside { "/" + name + "/in", "/" + name };
            inside.remote_ref = "in";
            inside.remote_parent_path = "/root/" + name;
            const qint64 in = add(inside);
            // The row that must stay untouched throughout. It sits below the lookalike on both
            // sides, so a leak in a local or a server pattern would show.
            PairRow other { "/" + lookalike + "/in", "/" + lookalike };
            other.remote_ref = "other-in";
            other.remote_parent_path = "/root/" + lookalike;
            const qint64 out = add(other);

            // The folder itself is not listed, only what lies below it.
            EXPECT_EQ(
                paths_of(dao().get_states_from_partial_local(name)), QStringList { name + "/in" });
            EXPECT_EQ(paths_of(dao().get_remote_descendants("/root/" + name)),
                QStringList { name + "/in" });
            EXPECT_EQ(paths_of(dao().get_remote_descendants_from_ref(name)),
                QStringList { name + "/in" });
            // The folder's whole reference is its name, so the search by ending has to find it
            // with the wildcard taken literally.
            EXPECT_EQ(dao().get_first_state_from_partial_remote(name)->local_path, name);

            // This moves the content and leaves the folder's own row alone, which is why the row
            // is set to "/moved" by hand further down, before the removal.
            dao().replace_local_paths(name, "moved");
            EXPECT_EQ(pair(in).local_path, "moved/in");
            EXPECT_EQ(pair(out).local_path, lookalike + "/in");
            set(dao(), folder_id, "local_path = '/moved'");
            // The pair is read again to carry its new local path. Its server path still contains
            // the special name, so the removal must take `in` and spare the lookalike.
            dao().remove_state(pair(folder_id));
            EXPECT_FALSE(dao().get_state_from_id(in).has_value());
            EXPECT_TRUE(dao().get_state_from_id(out).has_value());
        }
}

// Nine rows, each built to fall on a known side of a count. The pair states follow from the two
// sides: created on both is a conflict, and "direct" with "unknown" is a Direct Transfer item.
TEST_F(Lookups, CountsAtTheirThresholds)
{
    EXPECT_EQ(dao().get_global_size(), 0);
    EXPECT_EQ(dao().get_state_count(), 0);
    // One row below, one at and one above the default limit of 3, to fix on which side the limit
    // itself falls.
    for (const int errors : { 2, 3, 4 }) {
        PairRow failing { QString("/e%1").arg(errors), "/", "created", "unknown" };
        failing.error_count = errors;
        add(failing);
    }
    PairRow big { "/big", "/" };
    big.size = 1000;
    add(big);
    folder("/dir");
    add({ "/c", "/", "created", "created" });
    add({ "/u", "/", "unsynchronized", "unknown" });
    PairRow item { "/home/dt", "/home", "direct", "unknown" };
    add(item);
    // Counts as a synchronised file, and is the one row with this server parent path.
    PairRow root_child { "/r", "/", "synchronized", "synchronized" };
    root_child.remote_parent_path = "/org.root#";
    add(root_child);

    EXPECT_EQ(dao().get_error_count(), 1); // 4 errors
    EXPECT_EQ(paths_of(dao().get_errors()), QStringList { "e4" });
    // The limit is exclusive: with 1, the rows with 2, 3 and 4 errors all count.
    EXPECT_EQ(dao().get_error_count(1), 3);
    // Syncing: e2 and the Direct Transfer item; e3 is in neither count.
    EXPECT_EQ(dao().get_syncing_count(), 2);
    // "big", "dir" and "r" are synchronised: two files and one folder.
    EXPECT_EQ(dao().get_sync_count(), 3);
    EXPECT_EQ(dao().get_sync_count(QString("file")), 2);
    EXPECT_EQ(dao().get_sync_count(QString("folder")), 1);
    // A type that is neither "file" nor "folder" does not filter, so the result is the full count
    // of 3 and not 0.
    EXPECT_EQ(dao().get_sync_count(QString("other")), 3);
    EXPECT_EQ(dao().get_global_size(), 1000);
    EXPECT_EQ(dao().get_conflict_count(), 1);
    EXPECT_EQ(paths_of(dao().get_conflicts()), QStringList { "c" });
    EXPECT_EQ(dao().get_unsynchronized_count(), 1);
    EXPECT_EQ(paths_of(dao().get_unsynchronizeds()), QStringList { "u" });
    EXPECT_EQ(dao().get_dt_items_count(), 1);
    EXPECT_EQ(dao().get_count_with_remote_parent_path("/org.root#"), 1);
    EXPECT_EQ(dao().get_state_count(), 9);
}

// Three files aged 1 minute, 5 minutes and 2 hours, so that a limit of 60 separates the last from
// the others, and a folder that must not be listed at all.
TEST_F(Lookups, RecentFilesByDirectionAndAge)
{
    const qint64 up = file("/up");
    const qint64 down = file("/down");
    const qint64 old = file("/old");
    folder("/dir");
    set(dao(), up, "last_transfer = 'upload', last_sync_date = datetime('now', '-1 minutes')");
    set(dao(), down, "last_transfer = 'download', last_sync_date = datetime('now', '-5 minutes')");
    set(dao(), old, "last_transfer = 'upload', last_sync_date = datetime('now', '-2 hours')");

    EXPECT_EQ(paths_of(dao().get_last_files(10)), QStringList({ "down", "old", "up" }));
    // Read without `paths_of`, because here the order matters: newest first, and the limit cuts
    // off the oldest.
    const DocPairs newest = dao().get_last_files(2);
    ASSERT_EQ(newest.size(), 2);
    EXPECT_EQ(newest.at(0).local_path, "up");
    EXPECT_EQ(newest.at(1).local_path, "down");
    // The argument names the side that received the file: "remote" selects uploads and "local"
    // selects downloads.
    EXPECT_EQ(paths_of(dao().get_last_files(10, "remote")), QStringList({ "old", "up" }));
    EXPECT_EQ(paths_of(dao().get_last_files(10, "local")), QStringList { "down" });
    // The age is in minutes. Read as seconds, 60 would also drop "down", which is 5 minutes old.
    EXPECT_EQ(paths_of(dao().get_last_files(10, "", 60)), QStringList({ "down", "up" }));
    // Zero means no age limit, so the file from 2 hours ago is counted too.
    EXPECT_EQ(dao().get_last_files_count("", 0), 3);
    EXPECT_EQ(dao().get_last_files_count("remote", 60), 1);
    // An unknown direction does not filter: all three files count.
    EXPECT_EQ(dao().get_last_files_count("sideways"), 3);
}

// The new prefix goes into both the path and the parent path of what lies below the folder. The
// rows are chosen to show where the replacement must stop.
TEST_F(Lookups, MovingAFolderRewritesOnlyItsSubtree)
{
    for (const bool case_sensitive : { true, false }) {
        SCOPED_TRACE(case_sensitive);
        dao().set_case_sensitive(case_sensitive);
        {
            // The previous round has already renamed its rows, so each round builds the tree
            // afresh.
            auto c = dao().write_cursor();
            c.execute("DELETE FROM States");
        }
        const qint64 a = folder("/A");
        const qint64 x = folder("/A/x");
        // A second "A" deeper in the path. Only the leading one may be replaced, so "A/x/A"
        // becomes "B/x/A" and not "B/x/B".
        const qint64 ax = folder("/A/x/A");
        const qint64 y = file("/A/x/A/y");
        // Begins with the same letter but is not below "A/".
        const qint64 ab = file("/AB/c");
        const qint64 lower = file("/a/z");

        dao().replace_local_paths("A", "B");
        EXPECT_EQ(pair(a).local_path, "A"); // its caller updates the folder itself
        EXPECT_EQ(pair(x).local_path, "B/x");
        // For a direct child the parent path is the moved folder itself, with nothing after it:
        // "A" becomes "B".
        EXPECT_EQ(pair(x).local_parent_path, "B");
        EXPECT_EQ(pair(ax).local_path, "B/x/A");
        EXPECT_EQ(pair(y).local_path, "B/x/A/y");
        EXPECT_EQ(pair(y).local_parent_path, "B/x/A");
        EXPECT_EQ(pair(ab).local_path, "AB/c");
        // A sibling that differs in letter case only is another folder on a
        // case-sensitive volume, and the same one elsewhere.
        EXPECT_EQ(pair(lower).local_path, case_sensitive ? "a/z" : "B/z");
    }
}

// `update_local_parent_path` takes the folder's new name and new parent path. Unlike the
// server-side call further down, it writes the new location into the content and leaves the
// folder's own `local_path` as it was.
TEST_F(Lookups, RenamingAFolderForTheProcessor)
{
    // Needed for the "p/h" check below: with case ignored, "/p" would be the same folder as "/P".
    dao().set_case_sensitive(true);
    PairRow p_row { "/P", "/", "synchronized", "synchronized", {}, true };
    p_row.remote_ref = "P";
    p_row.remote_parent_path = "/root";
    const qint64 p = add(p_row);
    PairRow f_row { "/P/f", "/P" };
    f_row.remote_parent_path = "/root/P";
    const qint64 f = add(f_row);
    PairRow g_row { "/P/s/g", "/P/s" };
    g_row.remote_parent_path = "/root/P/s";
    const qint64 g = add(g_row);
    const qint64 other = file("/p/h");

    dao().update_local_parent_path(pair(p), "Q", "");
    EXPECT_EQ(pair(f).local_path, "Q/f");
    EXPECT_EQ(pair(f).local_parent_path, "Q");
    EXPECT_EQ(pair(g).local_path, "Q/s/g");
    EXPECT_EQ(pair(g).local_parent_path, "Q/s");
    EXPECT_EQ(pair(p).local_path, "P");
    EXPECT_EQ(pair(p).local_parent_path, "");
    EXPECT_EQ(pair(other).local_path, "p/h");

    // On the server side: a file changes its own row only, a folder its subtree.
    dao().update_remote_parent_path(pair(f), "/root/Z");
    EXPECT_EQ(pair(f).remote_parent_path, QString("/root/Z"));
    EXPECT_EQ(pair(g).remote_parent_path, QString("/root/P/s"));
    // What lies below "/root/P" gets the new parent in place of "/root": "/root/P/s" becomes
    // "/root/T/P/s". The file `f` was moved to "/root/Z" above, so it is no longer below the
    // folder on the server and keeps its path.
    dao().update_remote_parent_path(pair(p), "/root/T");
    EXPECT_EQ(pair(p).remote_parent_path, QString("/root/T"));
    EXPECT_EQ(pair(g).remote_parent_path, QString("/root/T/P/s"));
    EXPECT_EQ(pair(f).remote_parent_path, QString("/root/Z"));
}

// Removal with and without the content of a folder. Content is found through the server path too,
// which is how a row stored elsewhere locally can belong to the folder.
TEST_F(Lookups, RemovingPairs)
{
    PairRow d_row { "/D", "/", "synchronized", "synchronized", {}, true };
    d_row.remote_ref = "D";
    d_row.remote_parent_path = "/root";
    const qint64 d = add(d_row);
    PairRow in_row { "/D/in", "/D" };
    in_row.remote_ref = "in";
    in_row.remote_parent_path = "/root/D";
    const qint64 in = add(in_row);
    // Elsewhere locally, below D on the server.
    PairRow far_row { "/far/x", "/far" };
    far_row.remote_ref = "x";
    far_row.remote_parent_path = "/root/D/sub";
    const qint64 far = add(far_row);

    // With both flags off just this row goes, and the pair inside the folder stays behind.
    dao().remove_state(pair(d), false, false);
    EXPECT_FALSE(dao().get_state_from_id(d).has_value());
    EXPECT_TRUE(dao().get_state_from_id(in).has_value());
    // The same folder again under a new id, since `d` now names a row that is gone.
    const qint64 again = add(d_row);
    // `in` is a file, so it has no children to remove, and its own row stays.
    dao().remove_state_children(pair(in));
    EXPECT_TRUE(dao().get_state_from_id(in).has_value());
    // The folder's row survives while its content goes, including the "far" row, which is linked
    // to "/root/D" by its server path alone.
    dao().remove_state_children(pair(again), true);
    EXPECT_TRUE(dao().get_state_from_id(again).has_value());
    EXPECT_FALSE(dao().get_state_from_id(in).has_value());
    EXPECT_FALSE(dao().get_state_from_id(far).has_value());
}

// Paths are kept with a trailing slash, whichever way they are passed in. That slash is what keeps
// "/root/A/" from covering "/root/AB/" or "/root/A/B/" from covering "/root/A/BC".
TEST_F(Lookups, FiltersCoverWhatLiesBelowThem)
{
    dao().add_path_to_scan("/root/A/B/C");
    dao().add_path_to_scan("/root/AB");
    dao().add_filter("/root/A/B");
    EXPECT_TRUE(dao().is_filter("/root/A/B"));
    EXPECT_TRUE(dao().is_filter("/root/A/B/C/"));
    EXPECT_FALSE(dao().is_filter("/root/A/BC"));
    // Server paths are compared with their letter case.
    EXPECT_FALSE(dao().is_filter("/root/a/b"));
    // Below an existing filter: nothing changes.
    dao().add_filter("/root/A/B/C");
    EXPECT_EQ(dao().get_filters(), QStringList { "/root/A/B/" });
    // Above: the new filter replaces the filters and queued scans below it.
    dao().add_filter("/root/X");
    dao().add_filter("/root/A");
    // The order of the filters is not part of the check, so they are sorted first.
    QStringList filters = dao().get_filters();
    filters.sort();
    EXPECT_EQ(filters, QStringList({ "/root/A/", "/root/X/" }));
    // "/root/AB/" shares letters with the new filter but does not lie below it, so its scan stays
    // queued.
    EXPECT_EQ(dao().get_paths_to_scan(), QStringList { "/root/AB/" });

    dao().remove_filter("/root/A");
    // The filter on "/root/A/B" was replaced when "/root/A" was added, and removing the wider one
    // does not bring it back.
    EXPECT_FALSE(dao().is_filter("/root/A/B"));
    EXPECT_TRUE(dao().is_filter("/root/X/y"));
    // The copy is loaded again with the store.
    m_dao.reset();
    // The old store is let go before the same file is opened again, so this answer can come only
    // from what was written to the file.
    m_dao = std::make_unique<EngineDAO>(m_home.file("qferrow_acc.db"));
    EXPECT_TRUE(dao().is_filter("/root/X/y"));
}

// Queued scans cover whole subtrees, so a parent replaces its children in the list. Scanned paths
// are single entries: having scanned "/root/A" says nothing about "/root".
TEST_F(Lookups, ScanLists)
{
    dao().add_path_to_scan("/root/A/B");
    dao().add_path_to_scan("/root/A");
    // With or without the trailing slash it is the same path, so the list keeps one entry.
    dao().add_path_to_scan("/root/A/");
    EXPECT_EQ(dao().get_paths_to_scan(), QStringList { "/root/A/" });
    dao().delete_path_to_scan("/root/A");
    EXPECT_TRUE(dao().get_paths_to_scan().isEmpty());

    dao().add_path_scanned("/root/A");
    // Recording a path twice is allowed and changes nothing.
    dao().add_path_scanned("/root/A/");
    EXPECT_TRUE(dao().is_path_scanned("/root/A"));
    EXPECT_FALSE(dao().is_path_scanned("/root"));
    dao().clean_scanned();
    EXPECT_FALSE(dao().is_path_scanned("/root/A/"));
}

namespace {

// How SQLite plans `sql` on the file at `path`, one line per step;
// parameters left unbound.
QString plan_of(const QString& path, const QString& sql)
{
    // Uses a connection of its own, read-only, so planning a statement does not go through the
    // store under test and cannot change its file.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    QStringList plan;
    // Preparing is enough, since SQLite plans without values for the placeholders. If it fails,
    // the error text becomes the plan, so the caller's check fails and prints the reason.
    if (sqlite3_prepare_v2(
            db, ("EXPLAIN QUERY PLAN " + sql).toUtf8().constData(), -1, &statement, nullptr)
        != SQLITE_OK)
        plan << QString("cannot prepare: %1").arg(sqlite3_errmsg(db));
    // `statement` stays null after a failed prepare, which skips the loop. Column 3 of EXPLAIN
    // QUERY PLAN holds the readable description of a step.
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        plan << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
    // Has to come before the close, because SQLite refuses to close a connection that still has a
    // prepared statement. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return plan.join('\n');
}

// Reads the CREATE texts of the indexes on States, sorted by index name so that two lists can be
// compared directly. Indexes that SQLite makes by itself have no text and are left out.
QStringList index_sql(const QString& path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'States' "
        "AND sql IS NOT NULL ORDER BY name",
        -1, &statement, nullptr);
    QStringList texts;
    while (sqlite3_step(statement) == SQLITE_ROW)
        texts << QString::fromUtf8(
            reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return texts;
}

} // namespace

// New local pairs stay out of the indexes of server parents, claims, errors
// and states; every query that relied on one of those still reads it.
TEST_F(Lookups, QueriesOnTheNarrowIndexesStillReadThem)
{
    // Enough rows that a full scan would not be chosen for a small table.
    const qint64 claimed = file("/claimed", "ref#claimed");
    for (int i = 0; i < 50; ++i)
        add({ QString("/new%1").arg(i), "/", "created", "unknown" });
    // A case runs one or more DAO calls and picks out their statements by a piece of SQL text.
    // Each statement picked must then use the named index.
    struct Case
    {
        const char* name;
        const char* fragment; // of the statements to plan
        std::function<void()> call;
        const char* index;
    };
    // SQLite uses a partial index only when the query's own conditions imply the condition of the
    // index, so a reworded WHERE can lose the index without changing a result. `reinit_processors`
    // stands in two cases because it clears claims and errors in separate statements, each planned
    // on a different index.
    const Case cases[] = {
        { "errors", "error_count >", [&] { dao().get_errors(3); }, "States_error_count" },
        { "error count", "error_count >", [&] { dao().get_error_count(3); }, "States_error_count" },
        { "claim held", "WHERE processor",
            [&] {
                // Claimed and released within the case.
                dao().acquire_processor(9, claimed);
                dao().release_processor(9);
            },
            "States_processor" },
        { "claims cleared", "SET processor = 0", [&] { dao().reinit_processors(); },
            "States_processor" },
        { "server children", "remote_parent_ref", [&] { dao().get_remote_children("root"); },
            "States_remote_parent_ref" },
        { "new server children", "remote_parent_ref",
            [&] { dao().get_new_remote_children("root"); }, "States_remote_parent_ref" },
        { "same name there", "remote_parent_ref", [&] { dao().get_dedupe_pair("x", "root", 1); },
            "States_remote_parent_ref" },
        { "children queued", "remote_parent_ref", [&] { dao().queue_children(pair(claimed)); },
            "States_remote_parent_ref" },
        { "conflicts", "pair_state = ?", [&] { dao().get_conflicts(); }, "States_pair_state_sync" },
        { "unsynchronised", "pair_state = ?", [&] { dao().get_unsynchronizeds(); },
            "States_pair_state_sync" },
        { "counts of states", "pair_state = ?",
            [&] {
                // Four queries share the one fragment, and the loop below checks the plan of each.
                dao().get_conflict_count();
                dao().get_unsynchronized_count();
                dao().get_sync_count(QString("file"));
                dao().get_global_size();
            },
            "States_pair_state_sync" },
        { "last files", "pair_state = ?",
            [&] {
                dao().get_last_files(5, "local", 60);
                dao().get_last_files_count("", std::nullopt);
            },
            "States_pair_state_sync" },
        { "errors cleared", "SET error_count = 0", [&] { dao().reinit_processors(); },
            "States_pair_state_sync" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList statements;
        {
            ScopedFaultHook hook([&](const QString&, const QString& sql) {
                if (sql.contains(c.fragment) && !sql.startsWith("EXPLAIN"))
                    statements << sql;
                return SQLITE_OK;
            });
            // Only the calls of the case run while the hook is in place; the planning comes after
            // the block.
            c.call();
        }
        // With nothing captured the loop below would check nothing and the case would pass.
        ASSERT_FALSE(statements.isEmpty());
        for (const QString& sql : statements) {
            SCOPED_TRACE(sql.toStdString());
            const QString plan = plan_of(m_home.file("qferrow_acc.db"), sql);
            // The name has to be followed by a blank or by the end of the plan, so that an index
            // whose name merely begins the same way is not taken for it.
            EXPECT_TRUE(plan.contains(QString("INDEX %1 ").arg(c.index))
                || plan.endsWith(QString("INDEX %1").arg(c.index)))
                << plan.toStdString();
        }
    }
}

// A file from before holds full indexes: they are replaced once, and an
// opening that finds them as wanted changes nothing.
TEST_F(Lookups, OlderIndexesAreReplacedOnceAtOpening)
{
    const QString path = m_home.file("qferrow_acc.db");
    // The fixture has already opened a new store on this file, so these are the texts that a fresh
    // file gets.
    const QStringList wanted = index_sql(path);
    // Also shows that the helper returned real texts, since two empty lists would compare equal
    // later on.
    ASSERT_TRUE(wanted.contains(
        "CREATE INDEX States_processor ON States(processor) WHERE processor IS NOT 0"));
    // A row that exists before the indexes are rebuilt; `get_errors` has to find it afterwards.
    PairRow failing { "/failing", "/", "created", "unknown" };
    failing.error_count = 5;
    add(failing);
    {
        // Turns the file into an older one: two indexes without their condition, and one missing
        // altogether.
        auto c = dao().write_cursor();
        for (const char* name : { "States_processor", "States_error_count" })
            c.execute(QString("DROP INDEX %1").arg(name));
        c.execute("CREATE INDEX States_processor ON States(processor)");
        c.execute("CREATE INDEX States_error_count ON States(error_count)");
        c.execute("DROP INDEX States_local_path");
    }
    // The index statements an opening runs.
    const auto reopen = [&] {
        QStringList statements;
        // Closed before the hook is set, so that what is recorded belongs to the opening alone.
        m_dao.reset();
        ScopedFaultHook hook([&](const QString&, const QString& sql) {
            if (sql.contains(" INDEX "))
                statements << sql.section(" ON ", 0, 0);
            return SQLITE_OK;
        });
        m_dao = std::make_unique<dao::EngineDAO>(path);
        return statements;
    };
    // The missing index is just created. The other two are dropped first, because CREATE INDEX IF
    // NOT EXISTS leaves an index of the same name as it is, whatever its condition.
    EXPECT_EQ(reopen(),
        QStringList({ "CREATE INDEX IF NOT EXISTS States_local_path",
            "DROP INDEX IF EXISTS States_processor", "CREATE INDEX IF NOT EXISTS States_processor",
            "DROP INDEX IF EXISTS States_error_count",
            "CREATE INDEX IF NOT EXISTS States_error_count" }));
    EXPECT_EQ(index_sql(path), wanted);
    EXPECT_EQ(paths_of(dao().get_errors()), QStringList { "failing" });
    // The second opening finds the stored texts as wanted and runs no index statement.
    EXPECT_EQ(reopen(), QStringList());
    EXPECT_EQ(index_sql(path), wanted);

    // Emptying the pairs makes a new table: its indexes come with it.
    dao().reinit_states();
    // SQLite drops the indexes of a table along with it, so they must have been made again with
    // the same texts, conditions included.
    EXPECT_EQ(index_sql(path), wanted);
}
