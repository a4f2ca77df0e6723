// The fake server's file-system items: roots, children, rename, move and
// delete, the change summary built from the event log, and scrolling.
#include <gtest/gtest.h>

#include <set>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::testing::Http;

namespace {

// The tests change the tree, partly through the server object as if another user did it and partly
// through automation, and then check the items and the change summary. A document shows up as an
// item once it is at or below a synchronisation root of the asking user. summary_since() asks for
// what changed after a bound, and the upperBound it returns serves as the next bound;
// last_change_of() picks one document out of the answer. Two tests take a bound after their set-up
// to keep it out of the counts.
constexpr char TOP[] = "com.quarmo.ferrow.DefaultTopLevelFolderItemFactory#";

// A bound of 0 takes in the log from its beginning. The root definitions of the last
// synchronisation are passed empty.
QJsonObject summary_since(Http& http, qint64 bound)
{
    return http
        .ok(http.op("QuarmoFerrow.GetChangeSummary",
            { { "lowerBound", bound }, { "lastSyncActiveRootDefinitions", "" } }))
        .toObject();
}

// The last change the summary reports for a document.
QJsonObject last_change_of(const QJsonObject& summary, const QString& uid)
{
    QJsonObject found;
    for (const QJsonValue& change : summary.value("fileSystemChanges").toArray()) {
        // No break on a match: a later entry for the document replaces an earlier one. Without a
        // match the object stays empty and its values are undefined, which isNull() does not
        // accept as null.
        if (change.toObject().value("docUuid").toString() == uid)
            found = change.toObject();
    }
    return found;
}

} // namespace

TEST(FakeServerFileSystem, ItemsFollowTheTreeAndTheSummaryReportsChanges)
{
    FakeServer server;
    Http http(server);
    const QString ws = server.create_folder("/default-domain/workspaces/ws");
    server.create_folder("/default-domain/workspaces/elsewhere");
    EXPECT_TRUE(http.ok(http.op("QuarmoFerrow.GetTopLevelChildren", {})).toArray().isEmpty());
    http.ok(http.op("QuarmoFerrow.SetSynchronization", { { "enable", true } }, "doc:" + ws));

    const QJsonObject top = http.ok(http.op("QuarmoFerrow.GetTopLevelFolder", {})).toObject();
    EXPECT_EQ(top.value("id").toString(), TOP);
    EXPECT_TRUE(top.value("parentId").isNull());
    const QJsonArray roots
        = http.ok(http.op("QuarmoFerrow.GetChildren", { { "id", TOP } })).toArray();
    ASSERT_EQ(roots.size(), 1);
    const QJsonObject root = roots[0].toObject();
    const QString root_id = root.value("id").toString();
    EXPECT_EQ(root_id, "defaultSyncRootFolderItemFactory#default#" + ws);
    // Item paths are made of item ids, not of names, so a rename leaves them alone.
    EXPECT_EQ(root.value("path").toString(), QStringLiteral("/") + TOP + "/" + root_id);
    const QJsonObject before = summary_since(http, 0);
    EXPECT_EQ(before.value("activeSynchronizationRootDefinitions").toString(), "default:" + ws);
    // Read through QVariant, since toInt() would give 0 for a value beyond the int range.
    const qint64 bound = before.value("upperBound").toVariant().toLongLong();

    // Another user adds a file: it is a child item and a change of the summary.
    const QString file = server.create_file("/default-domain/workspaces/ws/a.txt", "hello");
    // Outside the root, so it must be missing from the children and from the summary, which both
    // count one entry below.
    server.create_file("/default-domain/workspaces/elsewhere/out.txt", "not synchronised");
    const QJsonArray children
        = http.ok(http.op("QuarmoFerrow.GetChildren", { { "id", root_id } })).toArray();
    ASSERT_EQ(children.size(), 1);
    const QJsonObject item = children[0].toObject();
    const QString item_id = item.value("id").toString();
    EXPECT_EQ(item_id, "defaultFileSystemItemFactory#default#" + file);
    EXPECT_EQ(item.value("parentId").toString(), root_id);
    EXPECT_EQ(item.value("path").toString(), root.value("path").toString() + "/" + item_id);
    EXPECT_EQ(item.value("name").toString(), "a.txt");
    EXPECT_EQ(item.value("digest").toString(), "5d41402abc4b2a76b9719d911017c592"); // md5("hello")
    EXPECT_EQ(item.value("digestAlgorithm").toString(), "md5");
    EXPECT_EQ(item.value("lastContributor").toString(), "qmfake");
    EXPECT_TRUE(item.value("canUpdate").toBool());
    const QJsonObject created = summary_since(http, bound);
    ASSERT_EQ(created.value("fileSystemChanges").toArray().size(), 1);
    EXPECT_EQ(last_change_of(created, file).value("eventId").toString(), "documentCreated");
    EXPECT_EQ(
        last_change_of(created, file).value("fileSystemItem").toObject().value("id").toString(),
        item_id);
    const qint64 bound2 = created.value("upperBound").toVariant().toLongLong();
    // The bound must move on, and asking from it must give nothing, or a client would get the same
    // changes again at each poll.
    EXPECT_GT(bound2, bound);
    EXPECT_TRUE(summary_since(http, bound2).value("fileSystemChanges").toArray().isEmpty());

    // Rename, move, lock by someone else, delete: each one read back and reported.
    EXPECT_EQ(http.ok(http.op("QuarmoFerrow.Rename", { { "id", item_id }, { "name", "b.txt" } }))
                  .toObject()
                  .value("name")
                  .toString(),
        "b.txt");
    const QJsonObject dest = http.ok(http.op("QuarmoFerrow.CreateFolder",
                                         { { "parentId", root_id }, { "name", "dst" } }))
                                 .toObject();
    const QJsonObject moved = http.ok(http.op("QuarmoFerrow.Move",
                                          { { "srcId", item_id }, { "destId", dest.value("id") } }))
                                  .toObject();
    // The parent has changed but the item id has not: it is built from the uid, so item_id stays
    // good for the rest of the test.
    EXPECT_EQ(moved.value("parentId").toString(), dest.value("id").toString());
    EXPECT_EQ(last_change_of(summary_since(http, bound2), file).value("eventId").toString(),
        "documentMoved");
    server.lock(file, "someone");
    const QJsonObject locked
        = http.ok(http.op("QuarmoFerrow.GetFileSystemItem", { { "id", item_id } })).toObject();
    EXPECT_EQ(locked.value("lockInfo").toObject().value("owner").toString(), "someone");
    // Administrator could update the file before; somebody else's lock takes that away and makes
    // the deletion a conflict.
    EXPECT_FALSE(locked.value("canUpdate").toBool());
    EXPECT_EQ(http.op("QuarmoFerrow.Delete", { { "id", item_id } })->status, 409);
    server.unlock(file);
    EXPECT_EQ(http.op("QuarmoFerrow.Delete", { { "id", item_id } })->status, 204);
    // A deleted item is a successful answer holding null, not a 404; json_of() can read it because
    // it wraps scalars in an array.
    EXPECT_TRUE(http.ok(http.op("QuarmoFerrow.GetFileSystemItem", { { "id", item_id } })).isNull());
    EXPECT_FALSE(
        http.ok(http.op("QuarmoFerrow.FileSystemItemExists", { { "id", item_id } })).toBool());
    const QJsonObject gone = last_change_of(summary_since(http, bound2), file);
    EXPECT_EQ(gone.value("eventId").toString(), "deleted");
    // The deletion has no item left to show, so the entry names it by fileSystemItemId, which a
    // client needs to find its local copy.
    EXPECT_TRUE(gone.value("fileSystemItem").isNull());
    EXPECT_EQ(gone.value("fileSystemItemId").toString(), item_id);

    // Unregistering the root through its item.
    EXPECT_EQ(http.op("QuarmoFerrow.Delete", { { "id", root_id } })->status, 204);
    EXPECT_TRUE(http.ok(http.op("QuarmoFerrow.GetTopLevelChildren", {})).toArray().isEmpty());
    EXPECT_EQ(last_change_of(summary_since(http, bound2), ws).value("eventId").toString(),
        "rootUnregistered");
}

TEST(FakeServerFileSystem, ScrollReturnsEveryDescendantOnceThenEnds)
{
    qmfake::Options options;
    // Low enough for the set-up below, with its eight creations, to exceed it.
    options.change_summary_limit = 3;
    FakeServer server(options);
    Http http(server);
    const QString ws = server.create_folder("/default-domain/workspaces/ws");
    server.register_root(ws, "Administrator");
    // Six ids in the end: sub and its five files. The trashed file is created but not expected.
    std::set<QString> expected;
    expected.insert(server.fs_item_id(server.create_folder("/default-domain/workspaces/ws/sub")));
    for (int i = 0; i < 5; ++i)
        expected.insert(server.fs_item_id(server.create_file(
            QStringLiteral("/default-domain/workspaces/ws/sub/f%1").arg(i), "x")));
    server.trash(server.create_file("/default-domain/workspaces/ws/trashed", "x"));

    const QString root_id = server.fs_item_id(ws);
    std::set<QString> seen;
    QString scroll_id;
    // Six items at two a batch take three rounds, and a fourth, empty one ends the loop. The limit
    // of ten keeps a scroll that does not end from hanging the test.
    for (int round = 0; round < 10; ++round) {
        QJsonObject params { { "id", root_id }, { "batchSize", 2 } };
        if (!scroll_id.isEmpty())
            params.insert("scrollId", scroll_id);
        const QJsonObject batch
            = http.ok(http.op("QuarmoFerrow.ScrollDescendants", params)).toObject();
        scroll_id = batch.value("scrollId").toString();
        const QJsonArray items = batch.value("fileSystemItems").toArray();
        EXPECT_LE(items.size(), 2);
        if (items.isEmpty())
            break;
        // insert() reports false for an id already seen, so an item given twice fails here, which
        // comparing the sets would not show.
        for (const QJsonValue& item : items)
            EXPECT_TRUE(seen.insert(item.toObject().value("id").toString()).second);
    }
    EXPECT_EQ(seen, expected);
    // The ended scroll is forgotten.
    EXPECT_EQ(
        http.op("QuarmoFerrow.ScrollDescendants", { { "id", root_id }, { "scrollId", scroll_id } })
            ->status,
        400);

    // More changes than the limit: the summary asks for a full scan instead.
    const QJsonObject summary = summary_since(http, 0);
    // The list is left empty rather than cut at three, so a client can't mistake part of the
    // changes for the whole.
    EXPECT_TRUE(summary.value("hasTooManyChanges").toBool());
    EXPECT_TRUE(summary.value("fileSystemChanges").toArray().isEmpty());
}

TEST(FakeServerFileSystem, AMoveOutOfEveryRootIsADeletionForThoseWhoSynchronisedIt)
{
    qmfake::Options options;
    options.users.push_back({ "jdoe", "jdoe" });
    FakeServer server(options);
    Http http(server);
    const QString ws = server.create_folder("/default-domain/workspaces/ws");
    const QString elsewhere = server.create_folder("/default-domain/workspaces/elsewhere");
    const QString other = server.create_folder("/default-domain/workspaces/other");
    // Administrator synchronises ws and jdoe other; elsewhere is in nobody's root.
    server.register_root(ws, "Administrator");
    server.register_root(other, "jdoe");
    const QString file = server.create_file("/default-domain/workspaces/ws/sub/a.txt", "a");
    const QString item_id = server.fs_item_id(file);
    const QString outside = server.create_file("/default-domain/workspaces/elsewhere/o.txt", "o");
    const qint64 bound = summary_since(http, 0).value("upperBound").toVariant().toLongLong();

    // Another user moves the file out of the root, then one outside file into it.
    server.move(file, elsewhere);
    server.move(outside, ws);
    const QJsonObject summary = summary_since(http, bound);
    // The file still exists in elsewhere, but it has left Administrator's roots, so for that user
    // it is deleted, known by its old id.
    const QJsonObject gone = last_change_of(summary, file);
    EXPECT_EQ(gone.value("eventId").toString(), "deleted");
    EXPECT_TRUE(gone.value("fileSystemItem").isNull());
    EXPECT_EQ(gone.value("fileSystemItemId").toString(), item_id);
    const QJsonObject came = last_change_of(summary, outside);
    // The other way round, an entry into the root stays a documentMoved and carries the item, now
    // under ws.
    EXPECT_EQ(came.value("eventId").toString(), "documentMoved");
    EXPECT_EQ(came.value("fileSystemItem").toObject().value("parentId").toString(),
        server.fs_item_id(ws));

    // Moves that never touched a user's roots are not that user's changes.
    server.move(file, other);
    server.move(file, elsewhere);
    const QJsonObject later
        = summary_since(http, summary.value("upperBound").toVariant().toLongLong());
    EXPECT_TRUE(later.value("fileSystemChanges").toArray().isEmpty());
    Http jdoe(server, "jdoe", "jdoe");
    // Into their root, then out of it: both given as they end, gone.
    const QJsonObject theirs = summary_since(jdoe, bound);
    // Two of the four moves since bound touched other, and these are the two counted; the moves of
    // file out of ws and of outside into it are not jdoe's.
    EXPECT_EQ(theirs.value("fileSystemChanges").toArray().size(), 2);
    EXPECT_EQ(last_change_of(theirs, file).value("eventId").toString(), "deleted");
}
