// Documents through the fake server's automation and REST routes: creation,
// fetch by uid and path, move, trash, queries, locks and permissions.
#include <gtest/gtest.h>

#include <QUrl>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::testing::Http;
using qmfake::testing::json_of;

namespace {

// The tests change documents mostly through automation operations and read them back over REST as
// well, so that both routes are held to the same tree. create() and total_of() wrap two requests
// that recur, and encoded() makes a query text fit for a URL, spaces and quotes included. The
// first test builds one small tree and changes it step by step, so its counts depend on the steps
// before. The second has two users act on one file, where a lock gives 409 and a missing right
// 403.
std::string encoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text)).toStdString();
}

// The parent may be a path or a uid, since both follow the same doc: prefix.
QJsonObject create(Http& http, const QString& parent, const QString& type, const QString& name,
    const QJsonObject& properties = {})
{
    return http
        .ok(http.op("Document.Create",
            { { "type", type }, { "name", name }, { "properties", properties } }, "doc:" + parent))
        .toObject();
}

int total_of(Http& http, const QString& query)
{
    auto res = http.get("/api/v1/search/lang/QMQL/execute?query=" + encoded(query));
    // EXPECT, not ASSERT: the latter returns without a value, which does not compile in a function
    // that returns int.
    EXPECT_EQ(res->status, 200) << res->body;
    // An answer without totalSize gives -1, which can't be taken for an empty result.
    return json_of(res->body).toObject().value("totalSize").toInt(-1);
}

} // namespace

TEST(FakeServerDocuments, CreateFetchMoveTrashAndQuery)
{
    FakeServer server;
    Http http(server);

    const QJsonObject ws
        = create(http, "/default-domain/workspaces", "Workspace", "ws", { { "dc:title", "WS" } });
    EXPECT_EQ(ws.value("path").toString(), "/default-domain/workspaces/ws");
    EXPECT_EQ(ws.value("properties").toObject().value("dc:title").toString(), "WS");
    const QString a
        = create(http, "/default-domain/workspaces/ws", "Folder", "A").value("uid").toString();
    const QString b
        = create(http, "/default-domain/workspaces/ws", "Folder", "B").value("uid").toString();
    // The parent is given by uid here and by path above. The apostrophe in the title is for the
    // query further down.
    const QJsonObject note = create(http, ws.value("uid").toString(), "Note", "n",
        { { "dc:title", "It's a note" }, { "note:note", "some text" } });
    EXPECT_EQ(note.value("properties").toObject().value("note:note").toString(), "some text");

    // The same document by uid (automation, REST) and by path, under both REST bases.
    EXPECT_EQ(
        http.ok(http.op("Document.Fetch", { { "value", a } })).toObject().value("path").toString(),
        "/default-domain/workspaces/ws/A");
    // The second path is spelled as a std::string so that both elements have one type, or the list
    // could not be deduced.
    for (const std::string& path : { "/api/v1/id/" + a.toStdString(),
             std::string("/site/api/v1/path/default-domain/workspaces/ws/A") }) {
        auto res = http.get(path);
        ASSERT_EQ(res->status, 200) << path;
        EXPECT_EQ(json_of(res->body).toObject().value("uid").toString(), a);
    }

    // No name is passed, so the document keeps its own: A ends as B/A, with the same uid.
    const QJsonObject moved
        = http.ok(http.op("Document.Move", { { "target", b } }, "doc:" + a)).toObject();
    EXPECT_EQ(moved.value("path").toString(), "/default-domain/workspaces/ws/B/A");
    EXPECT_EQ(moved.value("parentRef").toString(), b);
    EXPECT_EQ(http.get("/site/api/v1/path/default-domain/workspaces/ws/A")->status, 404);
    // B now holds A, so moving B into A would close a loop; the answer is a conflict.
    EXPECT_EQ(http.op("Document.Move", { { "target", a } }, "doc:" + b)->status, 409);

    // Trashing a folder trashes what it holds; queries see the flag.
    const QString ws_uid = ws.value("uid").toString();
    const QString live
        = "SELECT * FROM Document WHERE ecm:parentId = '" + ws_uid + "' AND ecm:isTrashed = 0";
    // A has moved below B, so the direct children of ws are B and the note.
    EXPECT_EQ(total_of(http, live), 2);
    EXPECT_TRUE(
        http.ok(http.op("Document.Trash", {}, "doc:" + b)).toObject().value("isTrashed").toBool());
    EXPECT_TRUE(http.ok(http.op("Document.Fetch", { { "value", a } }))
                    .toObject()
                    .value("isTrashed")
                    .toBool());
    EXPECT_EQ(total_of(http, live), 1);
    // The doubled backslash is for C++; the query itself holds \' as the escaped apostrophe.
    EXPECT_EQ(total_of(http,
                  "SELECT * FROM Document WHERE dc:title = 'It\\'s a note' AND ecm:mixinType <> "
                  "'Folderish'"),
        1);
    http.ok(http.op("Document.Untrash", {}, "doc:" + b));
    EXPECT_FALSE(http.ok(http.op("Document.Fetch", { { "value", a } }))
                     .toObject()
                     .value("isTrashed")
                     .toBool());
    // B, A and the note: STARTSWITH goes down the whole subtree but does not count ws itself.
    EXPECT_EQ(
        total_of(http,
            "SELECT * FROM Document WHERE ecm:path STARTSWITH '/default-domain/workspaces/ws'"),
        3);

    auto bad = http.get("/api/v1/search/lang/QMQL/execute?query=" + encoded("SELECT * FROM WHERE"));
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(json_of(bad->body).toObject().value("entity-type").toString(), "exception");
    EXPECT_EQ(http.op("No.Such.Operation", {})->status, 404);
    EXPECT_EQ(http.op("Document.Fetch", {})->status, 400);
    EXPECT_EQ(http.op("Document.Fetch", { { "value", "/no/such/doc" } })->status, 404);
}

TEST(FakeServerDocuments, LocksAndPermissionsDependOnTheUser)
{
    qmfake::Options options;
    options.users.emplace_back("bob", "bob");
    FakeServer server(options);
    Http admin(server);
    Http bob(server, "bob", "bob");
    // ws does not exist yet; creating the file by path also creates its folder.
    const QString uid = server.create_file("/default-domain/workspaces/ws/a.txt", "x");

    const QJsonObject locked = admin.ok(admin.op("Document.Lock", {}, "doc:" + uid)).toObject();
    EXPECT_EQ(locked.value("lockOwner").toString(), "Administrator");
    EXPECT_FALSE(locked.value("lockCreated").toString().isEmpty());
    // bob may write here, as the permissions below show, so these refusals come from the lock:
    // 409, not 403.
    EXPECT_EQ(bob.op("Document.Lock", {}, "doc:" + uid)->status, 409);
    EXPECT_EQ(bob.op("Document.Unlock", {}, "doc:" + uid)->status, 409);
    EXPECT_EQ(bob.op("Document.Trash", {}, "doc:" + uid)->status, 409);
    auto fetched = bob.get("/api/v1/id/" + uid.toStdString());
    EXPECT_EQ(json_of(fetched->body).toObject().value("lockOwner").toString(), "Administrator");
    admin.ok(admin.op("Document.Unlock", {}, "doc:" + uid));
    // Once unlocked, the document has no lockOwner key at all, not an empty one.
    EXPECT_FALSE(admin.ok(admin.op("Document.Fetch", { { "value", uid } }))
                     .toObject()
                     .contains("lockOwner"));

    // Everyone may write in the workspaces; personal workspaces are their owner's.
    auto perms
        = bob.get("/api/v1/id/" + uid.toStdString(), { { "enrichers.document", "permissions" } });
    const QJsonArray granted = json_of(perms->body)
                                   .toObject()
                                   .value("contextParameters")
                                   .toObject()
                                   .value("permissions")
                                   .toArray();
    EXPECT_TRUE(granted.contains("ReadWrite"));
    EXPECT_FALSE(granted.contains("Everything"));
    const QString bob_home = server.personal_workspace_path("bob");
    EXPECT_EQ(
        admin.ok(bob.op("UserWorkspace.Get", {})).toObject().value("path").toString(), bob_home);
    EXPECT_EQ(
        bob.op("Document.Fetch", { { "value", server.personal_workspace_path("Administrator") } })
            ->status,
        403);
    EXPECT_EQ(admin.op("Document.Fetch", { { "value", bob_home } })->status, 200);

    server.set_permission("/default-domain/workspaces/ws", "bob", "Read");
    // The lock is gone by now, so this 403 comes from the right set on the folder, which the file
    // inherits.
    EXPECT_EQ(bob.op("Document.Trash", {}, "doc:" + uid)->status, 403);
    // The enricher header is the fourth argument, hence the empty input before it. Subtypes are
    // listed even for a user who may just read.
    auto subtypes
        = bob.ok(bob.op("Document.Fetch", { { "value", "/default-domain/workspaces/ws" } }, {},
            { { "enrichers.document", "subtypes" } }));
    EXPECT_FALSE(subtypes.toObject()
                     .value("contextParameters")
                     .toObject()
                     .value("subtypes")
                     .toArray()
                     .isEmpty());
}
