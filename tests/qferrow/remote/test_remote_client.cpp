// The server client against the fake server: the headers of every request,
// the file-system item and document operations with their answers, QMQL
// escaping, ref resolution, server versions, error mapping, the proxy
// setting and the metrics sender's lifetime.
#include <atomic>
#include <thread>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>

#include <gmock/gmock.h>

#include "qferrow/client/proxy.h"
#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/metrics/constants.h"
#include "quarmo/exceptions.h"
#include "remote_fixture.h"
#include "support/log_capture.h"

namespace qferrow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Most tests below follow one path: they set up state on the fake server, often under this folder,
// act through a Remote, then check the answer, the logged requests or the server's own tree. A
// test creates the folder itself, or lets create_file make it as a missing parent. The server and
// the Remotes live in the fixture, so a helper that reads the latest request depends on the calls
// made just before it.
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Keeps the server's order and any duplicates, so an item listed twice still fails an
// UnorderedElementsAre match.
QStringList names(const QVector<RemoteFileInfo>& items)
{
    QStringList result;
    for (const auto& item : items)
        result << item.name;
    return result;
}

// Reads the fake server's state directly, so an operation's effect is checked without relying on
// the client's own parsing. An unknown path gives an empty object, whose values read as undefined:
// toBool() is then false and toString() empty.
QJsonObject tree_entry(const qmfake::FakeServer& server, const QString& path)
{
    for (const QJsonValue& entry : server.tree()) {
        if (entry.toObject().value("path").toString() == path)
            return entry.toObject();
    }
    return {};
}

// A header that is absent or is not a JSON object gives an empty object, so the comparisons on its
// values fail instead of crashing.
QJsonObject header_json(const qmfake::LoggedRequest& request, const char* name)
{
    return QJsonDocument::fromJson(request.header(QString::fromLatin1(name)).toUtf8()).object();
}

struct RemoteClient : RemoteFixture
{
    // A synchronisation root "ws" of the administrator; its item id.
    QString sync_root()
    {
        server.create_folder(WS);
        server.register_root(WS, ADMIN);
        // This is the file-system item id, not the document's uid. The file-system calls such as
        // get_fs_children take it, while fetch and unlock take a path or a uid.
        return server.fs_item_id(WS);
    }
};

// ----------------------------------------------------------------- headers

TEST_F(RemoteClient, EveryRequestCarriesTheAccountHeaders)
{
    // The calls mix file-system items, documents, a query and the configuration route, because the
    // common headers must not depend on which kind of request is sent.
    const QString root = sync_root();
    Remote& r = remote();
    r.get_filesystem_root_info();
    r.get_fs_children(root);
    r.fetch(WS);
    r.query("SELECT * FROM Document");
    r.get_server_configuration();
    r.unlock(WS, Metrics { { "directEdit.save.count", 2 }, { "label", QStringLiteral("été") } });

    const auto logged = server.requests();
    // Six calls are made above, so seven entries need at least one further request, and the loop
    // checks that one as well. The assertion also keeps the loop from passing on an empty log.
    ASSERT_GE(logged.size(), 7u);
    for (const auto& request : logged) {
        SCOPED_TRACE(request.path.toStdString());
        EXPECT_EQ(request.header("X-User-Id"), ADMIN);
        EXPECT_EQ(request.header("X-Device-Id"), DEVICE);
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        EXPECT_EQ(request.header("User-Agent"), user_agent());
        const QString global = request.header(metrics::GLOBAL_METRICS);
        EXPECT_TRUE(
            std::all_of(global.begin(), global.end(), [](QChar c) { return c.unicode() < 0x80; }));
        const QJsonObject values = header_json(request, metrics::GLOBAL_METRICS);
        EXPECT_EQ(values.value("installation.type"), "user");
        EXPECT_EQ(values.value("execution.session.uid"), options().get_text("session_uid"));
        // Booleans travel as the numbers 1 and 0, not as JSON true and false.
        EXPECT_EQ(values.value("metrics.custom"), 1);
        EXPECT_EQ(values.value("metrics.ga"), 0);
        EXPECT_EQ(values.value("updater.channel"), options().get_text("channel"));
        EXPECT_EQ(values.value("execution.locale"), options().get_text("locale"));
        EXPECT_FALSE(values.value("os.machine").toString().isEmpty());
        // The names come from Feature itself, so a newly added feature is checked here without a
        // change to this test.
        for (const QString& name : Feature::names())
            EXPECT_EQ(values.value("feature." + name), feature().get(name) ? 1 : 0);
    }

    // Per-request metrics stay ASCII and read back as they were given.
    const auto unlock = requests_to("Document.Unlock");
    // An assertion rather than an expectation, since front() on an empty list is undefined.
    ASSERT_EQ(unlock.size(), 1u);
    const QString header = unlock.front().header(metrics::REQUEST_METRICS);
    // The doubled backslash in the literal stands for one in the header: é is sent as the six
    // ASCII characters of its JSON escape, and parsing the header gives é back.
    EXPECT_THAT(header.toStdString(), HasSubstr("\\u00e9t\\u00e9"));
    const QJsonObject sent = header_json(unlock.front(), metrics::REQUEST_METRICS);
    EXPECT_EQ(sent.value("label"), QStringLiteral("été"));
    EXPECT_EQ(sent.value("directEdit.save.count"), 2);
}

// The global metrics are computed once and then reused. Changing the option alone leaves the next
// request at 1; after reload_global_headers() the following one carries 0. Code that changes a
// reported option on a live Remote has to make that call.
TEST_F(RemoteClient, GlobalHeaderIsRebuiltOnRequest)
{
    server.create_folder(WS);
    Remote& r = remote();
    options().set("custom_metrics", false, Setter::Manual);
    r.fetch(WS);
    EXPECT_EQ(header_json(requests_to("Document.Fetch").back(), metrics::GLOBAL_METRICS)
                  .value("metrics.custom"),
        1);
    r.reload_global_headers();
    r.fetch(WS);
    EXPECT_EQ(header_json(requests_to("Document.Fetch").back(), metrics::GLOBAL_METRICS)
                  .value("metrics.custom"),
        0);
}

// ----------------------------------------------------------------- file-system items

TEST_F(RemoteClient, FileSystemItemOperations)
{
    // The steps form a chain, each working on the ids returned by an earlier one: docs is made,
    // renamed to papers, moved into sub and deleted there. Reordering them changes what the later
    // checks see.
    const QString root = sync_root();
    Remote& r = remote();

    const RemoteFileInfo top = r.get_filesystem_root_info();
    // The SYNC_ROOT constant has one leading character that the item id lacks, hence mid(1).
    EXPECT_EQ(top.uid, QString::fromLatin1(SYNC_ROOT).mid(1));
    EXPECT_TRUE(top.folderish);
    const QVector<RemoteFileInfo> roots = r.get_fs_children(top.uid);
    ASSERT_EQ(roots.size(), 1);
    EXPECT_EQ(roots.front().uid, root);
    EXPECT_TRUE(Remote::is_sync_root(roots.front()));

    const RemoteFileInfo docs = r.make_folder(root, "docs");
    EXPECT_EQ(docs.name, "docs");
    EXPECT_EQ(docs.parent_uid, root);
    EXPECT_TRUE(docs.folderish);
    EXPECT_FALSE(Remote::is_sync_root(docs));
    // With the last argument true, asking for a name that exists returns the existing folder,
    // shown by the equal uid, instead of making a second one.
    EXPECT_EQ(r.make_folder(root, "docs", true).uid, docs.uid);

    const RemoteFileInfo renamed = r.rename(docs.uid, "papers");
    EXPECT_EQ(renamed.name, "papers");
    // Renaming changes the title and leaves the path alone, so the entry is still looked up under
    // docs.
    EXPECT_EQ(tree_entry(server, WS + "/docs").value("title"), "papers");

    const RemoteFileInfo sub = r.make_folder(root, "sub");
    const RemoteFileInfo moved = r.move(renamed.uid, sub.uid);
    EXPECT_EQ(moved.parent_uid, sub.uid);
    EXPECT_THAT(names(r.get_fs_children(sub.uid)), UnorderedElementsAre("papers"));
    EXPECT_EQ(r.get_fs_item(moved.uid, sub.uid)->value("name"), "papers");
    EXPECT_EQ(r.get_fs_info(moved.uid).name, "papers");

    r.delete_(moved.uid, sub.uid);
    // The two lookups differ on a missing item: get_fs_item returns an empty result, while
    // get_fs_info throws NotFound with the id and the server's address in its text.
    EXPECT_FALSE(r.get_fs_item(moved.uid));
    try {
        r.get_fs_info(moved.uid);
        // FAIL() is reached only if nothing was thrown. The try block is used in place of
        // EXPECT_THROW because the message is checked too.
        FAIL() << "no NotFound";
    } catch (const NotFound& e) {
        EXPECT_EQ(e.text(), "Could not find '" + moved.uid + "' on '" + server.url() + "'");
    }

    // Starting from bound 0 reports what has happened so far. Asking again with the returned root
    // definitions and upper bound must report nothing, which is what lets a caller poll without
    // seeing old changes twice.
    const QJsonValue answer = r.get_changes("", 0);
    ASSERT_TRUE(answer.isObject());
    const QJsonObject changes = answer.toObject();
    EXPECT_GT(changes.value("upperBound").toDouble(), 0);
    EXPECT_FALSE(changes.value("fileSystemChanges").toArray().isEmpty());
    // JSON numbers are read as doubles, which hold whole numbers exactly up to 2 to the power 53,
    // so the bound survives the cast.
    const qint64 bound = static_cast<qint64>(changes.value("upperBound").toDouble());
    EXPECT_TRUE(
        r.get_changes(changes.value("activeSynchronizationRootDefinitions").toString(), bound)
            .toObject()
            .value("fileSystemChanges")
            .toArray()
            .isEmpty());
}

TEST_F(RemoteClient, AnEmptyItemIdSendsNothing)
{
    Remote& r = remote();
    LogCapture log;
    // Counted after the Remote is built, so that requests made during its setup are not taken for
    // ones made by the empty lookup.
    const size_t before = server.requests().size();
    EXPECT_FALSE(r.get_fs_item(""));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(log.contains("get_fs_item() called without fs_item_id"));
    EXPECT_THROW(r.get_fs_info(""), NotFound);
}

TEST_F(RemoteClient, ScrollDescendantsPageByPage)
{
    const QString root = sync_root();
    server.create_file(WS + "/a.txt", "a", ADMIN);
    server.create_file(WS + "/sub/b.txt", "b", ADMIN);
    server.create_file(WS + "/sub/c.txt", "c", ADMIN);
    Remote& r = remote();

    QStringList found;
    std::optional<QString> scroll_id;
    // The first call passes no scroll id and each later one passes the id from the previous
    // answer. Four descendants at no more than two a page need at least two filled pages, then an
    // empty one that ends the loop. The limit of ten stops the test if the empty page never comes.
    for (int page = 0; page < 10; ++page) {
        const Remote::Descendants answer = r.scroll_descendants(root, scroll_id, 2);
        EXPECT_LE(answer.descendants.size(), 2);
        if (answer.descendants.isEmpty())
            break;
        found << names(answer.descendants);
        scroll_id = answer.scroll_id;
    }
    EXPECT_THAT(found, UnorderedElementsAre("a.txt", "sub", "b.txt", "c.txt"));
    EXPECT_TRUE(last_body("QuarmoFerrow.ScrollDescendants")
                    .value("params")
                    .toObject()
                    .contains("batchSize"));

    // An answer of {} lacks the expected fields. It must raise an error that keeps the answer's
    // text, and not be read as the empty page that ends a scroll.
    qmfake::Fault empty;
    empty.route = "QuarmoFerrow.ScrollDescendants";
    empty.empty_json = true;
    server.add_fault(empty);
    try {
        r.scroll_descendants(root, std::nullopt);
        FAIL() << "no ScrollDescendantsError";
    } catch (const ScrollDescendantsError& e) {
        EXPECT_EQ(e.response(), "{}");
    }
}

TEST_F(RemoteClient, FilteredChildrenAreLeftOut)
{
    const QString root = sync_root();
    Remote& r = remote();
    const RemoteFileInfo kept = r.make_folder(root, "kept");
    const RemoteFileInfo hidden = r.make_folder(root, "hidden");
    // Written as the account database stores a filter (EngineDAO::add_filter once it has one).
    dao->write_cursor().execute("INSERT INTO Filters (path) VALUES (?)", { hidden.path + "/" });

    LogCapture log;
    EXPECT_THAT(names(r.get_fs_children(root)), UnorderedElementsAre("kept"));
    EXPECT_TRUE(log.contains("Filtering out item"));
    // Passing false turns the filters off for this call only; the row stays in the database.
    EXPECT_THAT(names(r.get_fs_children(root, false)), UnorderedElementsAre("kept", "hidden"));
    EXPECT_TRUE(r.is_filtered(hidden.path + "/x"));
    EXPECT_FALSE(r.is_filtered(hidden.path + "/x", false));
    EXPECT_FALSE(r.is_filtered(kept.path));
}

TEST_F(RemoteClient, RootsAreRegisteredAndUnregistered)
{
    server.create_folder(WS);
    Remote& r = remote();
    const QString top = r.get_filesystem_root_info().uid;
    EXPECT_TRUE(r.register_as_root(WS));
    EXPECT_THAT(names(r.get_fs_children(top)), UnorderedElementsAre("ws"));
    EXPECT_EQ(last_body("SetSynchronization").value("input"), "doc:" + WS);
    // The root was registered by path and is unregistered by uid: both forms of reference are
    // accepted.
    EXPECT_TRUE(r.unregister_as_root(server.uid_of(WS).value()));
    EXPECT_TRUE(r.get_fs_children(top).isEmpty());
}

TEST_F(RemoteClient, SyncRootNamesShowTheirAncestors)
{
    const QString docs = QString::fromLatin1(WORKSPACES) + "/Projects/Team/Docs";
    // The name has 22 + 15 + 23 = 60 characters. The shown form keeps the first 22 and the last 23
    // around one ellipsis character, 46 in all, so the fifteen m's are what disappears.
    const QString long_name = QString(22, 'a') + QString(15, 'm') + QString(23, 'z');
    const QString long_root = QString::fromLatin1(WORKSPACES) + "/" + long_name;
    server.create_folder(docs);
    server.create_folder(long_root);
    server.register_root(docs, ADMIN);
    server.register_root(long_root, ADMIN);
    Remote& r = remote();

    EXPECT_EQ(r.get_fs_info(server.fs_item_id(docs)).name, "Projects - Team - Docs");
    // The workspaces folder and the domain above it, by their titles: two levels.
    EXPECT_EQ(r.get_fs_info(server.fs_item_id(long_root)).name,
        "Domain - Workspaces - " + long_name.left(22) + QChar(0x2026) + long_name.right(23));
    // The level limit is read at each call, so the same Remote follows the change. At 0 no
    // ancestor is put in front, but a long name is still shortened.
    options().set("sync_root_max_level", 0, Setter::Manual);
    EXPECT_EQ(r.get_fs_info(server.fs_item_id(docs)).name, "Docs");
    EXPECT_EQ(r.get_fs_info(server.fs_item_id(long_root)).name,
        long_name.left(22) + QChar(0x2026) + long_name.right(23));
}

// ----------------------------------------------------------------- documents

TEST_F(RemoteClient, DocumentsAreFetchedWithTheirParent)
{
    const QString uid = server.create_folder(WS);
    Remote& r = remote();
    EXPECT_EQ(r.fetch(WS).value("uid"), uid);
    EXPECT_EQ(r.fetch(uid, {}, { "permissions" })
                  .value("contextParameters")
                  .toObject()
                  .value("permissions")
                  .toArray()
                  .contains("Everything"),
        true);

    const auto info = r.get_info(uid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "ws");
    EXPECT_EQ(info->path, WS);
    EXPECT_EQ(info->parent_uid, server.uid_of(WORKSPACES));
    EXPECT_EQ(info->repository, "default");
    EXPECT_FALSE(info->root);
    // With the last argument false the parent is not looked up and parent_uid stays empty.
    EXPECT_FALSE(r.get_info(uid, true, false)->parent_uid);

    const QString missing = WS + "/missing";
    try {
        r.get_info(missing);
        FAIL() << "no NotFound";
    } catch (const NotFound& e) {
        // This text has no quotes around the server's address, unlike the one from get_fs_info, so
        // the two messages cannot share one expected string.
        EXPECT_EQ(e.text(), "Could not find '" + missing + "' on " + server.url());
    }
    // Passing false turns a missing document into an empty result instead of an exception.
    EXPECT_FALSE(r.get_info(missing, false));
    try {
        r.fetch("00000000-0000-4000-8000-000000000000");
        FAIL() << "no NotFound";
    } catch (const NotFound& e) {
        // fetch reports a missing document with the general response text; the message naming the
        // document comes from get_info.
        EXPECT_EQ(e.text(), "Response code not found");
    }
}

TEST_F(RemoteClient, LocksAndContent)
{
    const QString file = WS + "/a.txt";
    const QString uid = server.create_file(file, "content");
    // The bytes C3 A9 are é in UTF-8. The note also holds an escaped space: get_note undoes the
    // percent-encoding, so a%20b is read back as a b.
    const QString note = server.create_note(WS + "/n", "a%20b \xc3\xa9");
    Remote& r = remote();

    EXPECT_EQ(r.lock(file).value("lockOwner"), ADMIN);
    EXPECT_EQ(tree_entry(server, file).value("lockOwner"), ADMIN);
    r.unlock(uid);
    EXPECT_TRUE(tree_entry(server, file).value("lockOwner").toString().isEmpty());

    EXPECT_EQ(r.get_blob(uid), "content");
    const QString out = home.file("out.bin");
    Remote::BlobOptions to_file;
    to_file.file_out = out;
    r.get_blob(uid, to_file);
    QFile written(out);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "content");
    written.close();
    // Given a digest, the file is checked as a download is.
    to_file.digest
        = QString::fromLatin1(QCryptographicHash::hash("content", QCryptographicHash::Md5).toHex());
    r.get_blob(uid, to_file);
    // Thirty-two hexadecimal digits have the length of an MD5 digest, so the value is accepted as
    // one and then does not match the content.
    to_file.digest = QString(32, QLatin1Char('0'));
    EXPECT_THROW(r.get_blob(uid, to_file), quarmo::CorruptedFile);

    EXPECT_EQ(r.get_note(note), "a b \xc3\xa9");
    const QString note_out = home.file("note.txt");
    // A note's text is not a download: no digest is checked.
    r.get_blob(*r.get_info(note),
        Remote::BlobOptions { note_out, {}, {}, {}, QString(32, QLatin1Char('0')) });
    QFile note_file(note_out);
    ASSERT_TRUE(note_file.open(QIODevice::ReadOnly));
    EXPECT_EQ(note_file.readAll(), "a b \xc3\xa9");
    // A document that is not a note gives empty bytes, not an error.
    EXPECT_EQ(r.get_note(uid), QByteArray());
}

TEST_F(RemoteClient, TrashMovesAndCreations)
{
    server.create_folder(WS);
    server.register_root(WS, ADMIN);
    const QString file = WS + "/a.txt";
    const QString uid = server.create_file(file, "x");
    const QString target = server.create_folder(WS + "/target");
    Remote& r = remote();

    server.trash(uid);
    r.undelete(uid);
    EXPECT_FALSE(tree_entry(server, file).value("trashed").toBool());

    // move2 takes file-system item ids, but its answer is a document: parentRef holds the target's
    // uid.
    const QJsonObject moved
        = r.move2(server.fs_item_id(file), server.fs_item_id(WS + "/target"), "b.txt");
    EXPECT_EQ(moved.value("parentRef"), target);
    const size_t before = server.requests().size();
    // A move onto the top-level item is refused by the client itself: the result is empty and the
    // request count does not change.
    EXPECT_TRUE(r.move2(server.fs_item_id(WS + "/target/b.txt"),
                     "defaultFileSystemItemFactory#default#", "c")
                    .isEmpty());
    EXPECT_EQ(server.requests().size(), before);

    EXPECT_EQ(r.personal_space().path(), server.personal_workspace_path(ADMIN));

    const QJsonObject made = r.upload_folder(WS, QJsonObject { { "title", "made" } },
        Metrics { { "directTransfer.option.newFolder", 1 } });
    EXPECT_EQ(made.value("properties").toObject().value("dc:title"), "made");
    EXPECT_EQ(header_json(requests_to("FileManager.CreateFolder").back(), metrics::REQUEST_METRICS)
                  .value("directTransfer.option.newFolder"),
        1);

    // Names that mean something in a URL stay inside their own path segment.
    const QString odd = WS + "/d\xc3\xa9j\xc3\xa0 #1? 100%";
    server.create_folder(odd);
    const QJsonObject typed = r.upload_folder_type(odd,
        QJsonObject { { "entity-type", "document" }, { "name", "x" }, { "type", "Folder" },
            { "properties", QJsonObject { { "dc:title", "x" } } } },
        quarmo::Headers { { "X-Batch-No-Drop", "true" } });
    EXPECT_EQ(typed.value("path"), odd + "/x");
    EXPECT_EQ(requests_to("/path/").back().header("X-Batch-No-Drop"), "true");
}

TEST_F(RemoteClient, DocumentTypesOfferedUnderAFolder)
{
    const QString uid = server.create_folder(WS);
    Remote& r = remote();
    EXPECT_THAT(r.get_doc_enricher(uid), UnorderedElementsAre("Folder", "OrderedFolder"));
    // With the last argument false the types that are not folders are returned instead of the
    // folderish ones.
    EXPECT_THAT(
        r.get_doc_enricher(uid, "subtypes", false), UnorderedElementsAre("File", "Picture"));
    EXPECT_EQ(requests_to("Document.Fetch").back().header("enrichers.document"), "subtypes");
    EXPECT_TRUE(r.get_config_types().value("doctypes").toObject().contains("File"));

    qmfake::Fault down;
    down.route = "config/types";
    down.status = 403;
    // A count of -1 keeps the fault active for the rest of the test, so it also meets the second
    // call below.
    down.count = -1;
    server.add_fault(down);
    EXPECT_TRUE(r.get_config_types().isEmpty());
    // get_config_types absorbs the 403 and returns an empty object. get_doc_enricher depends on
    // that configuration to list the other types, so there the missing entry surfaces as KeyError.
    EXPECT_THROW(r.get_doc_enricher(uid, "subtypes", false), KeyError);
}

TEST_F(RemoteClient, ServerConfigurationNeverFails)
{
    Remote& r = remote();
    EXPECT_EQ(r.get_server_configuration().value("ui"), "web");
    server.set_configuration(std::nullopt);
    LogCapture log;
    EXPECT_TRUE(r.get_server_configuration().isEmpty());
    EXPECT_TRUE(log.contains("Error getting server configuration: "));
}

// A server that says nothing is given up after the Remote's time-out, not
// after the transfers' hours. The time-out counts from the last byte moved,
// which libcurl averages over a few seconds: the silence lasts well beyond.
TEST_F(RemoteClient, ASilentServerTimesOut)
{
    server.create_folder("/default-domain/workspaces/ws");
    RemoteOptions options;
    options.timeout = 1;
    Remote& r = remote(std::move(options));
    EXPECT_EQ(r.client().timeout(), std::optional<double>(1));
    qmfake::Fault late;
    late.route = QStringLiteral("Document.Fetch");
    // The delay is eight times the one-second time-out. The fault keeps its default count, which
    // covers one request, so the second fetch is answered normally.
    late.delay_ms = 8000;
    server.add_fault(late);
    EXPECT_THROW(r.fetch("/default-domain/workspaces/ws"), quarmo::ConnectionError);
    EXPECT_NO_THROW(r.fetch("/default-domain/workspaces/ws")) << "the next answer comes in time";
}

TEST_F(RemoteClient, CancelledBatchIsGone)
{
    Remote& r = remote();
    quarmo::RequestOptions request;
    const QString batch = r.client()
                              .request("POST", "site/api/v1/upload/new/default", request)
                              .json()
                              .toObject()
                              .value("batchId")
                              .toString();
    ASSERT_FALSE(batch.isEmpty());
    // The second call below omits upload_idx, so batchId is the one entry that cancelling needs.
    r.cancel_batch(QJsonObject { { "batchId", batch }, { "upload_idx", 0 } });
    EXPECT_THROW(r.client().request("GET", "site/api/v1/upload/" + batch), quarmo::HTTPError);
    // Once more: the server's 404 is ignored.
    r.cancel_batch(QJsonObject { { "batchId", batch } });
}

// ----------------------------------------------------------------- queries

TEST(QmqlEscape, Table)
{
    // The expected strings carry C++ escapes on top of QMQL ones. In the last row the text is a
    // backslash and a quote; escape() doubles the backslash and puts another before the quote,
    // giving three backslashes and a quote. Were quotes handled first, their added backslash would
    // be doubled too. A line break becomes two backslashes and a letter in both functions.
    const struct
    {
        QString text;
        QString escaped;
        QString carriage_return_only;
    } cases[] = {
        { "plain", "plain", "plain" },
        { "it's", "it\\'s", "it's" },
        { "a\\b", "a\\\\b", "a\\b" },
        { "a\nb", "a\\\\nb", "a\\\\nb" },
        { "a\rb", "a\\\\rb", "a\\\\rb" },
        { "\\'", "\\\\\\'", "\\'" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Remote::escape(c.text), c.escaped) << c.text.toStdString();
        EXPECT_EQ(Remote::escapeCarriageReturn(c.text), c.carriage_return_only)
            << c.text.toStdString();
    }
}

TEST_F(RemoteClient, ExistsInParentWithAwkwardNames)
{
    const QString parent = server.create_folder(WS);
    const QStringList awkward { "it's", "back\\slash", "o'\\'dd" };
    for (const QString& name : awkward)
        server.create_file(WS + "/" + name, "x", ADMIN);
    server.create_folder(WS + "/sub");
    Remote& r = remote();
    for (const QString& name : awkward) {
        EXPECT_TRUE(r.exists_in_parent(parent, name, false)) << name.toStdString();
        // The added character shows that the title is compared whole, so an awkward name cannot
        // count as found through a partial match.
        EXPECT_FALSE(r.exists_in_parent(parent, name + "!", false)) << name.toStdString();
    }
    EXPECT_TRUE(r.exists_in_parent(parent, "sub", true));
    // The flag selects the kind as well as the name: a folder is not found when a file is asked
    // for.
    EXPECT_FALSE(r.exists_in_parent(parent, "sub", false));
    // Line breaks give well-formed queries too (no BadQuery).
    EXPECT_FALSE(r.exists_in_parent(parent, "line\nbreak", true));
    EXPECT_FALSE(r.exists_in_parent(parent, "car\rriage", true));
    // Reads the latest query, so the call with the carriage return has to stay the last one before
    // it.
    const QString query
        = last_body("Document.Query").value("params").toObject().value("query").toString();
    EXPECT_EQ(query,
        "SELECT * FROM Document WHERE ecm:parentId = '" + parent
            + "' AND dc:title = 'car\\\\rriage' AND ecm:mixinType = 'Folderish'"
              " AND ecm:isProxy = 0 AND ecm:isVersion = 0 AND ecm:isTrashed = 0");
}

TEST_F(RemoteClient, RefsResolveUnderTheBaseFolder)
{
    server.create_folder(WS);
    RemoteOptions with_base;
    with_base.base_folder = WS;
    RemoteOptions at_root;
    at_root.base_folder = "/";
    Remote& plain = remote();
    Remote& based = remote(with_base);
    Remote& rooted = remote(at_root);

    EXPECT_EQ(based.base_folder_ref(), server.uid_of(WS));
    EXPECT_EQ(based.base_folder_path(), WS);
    // A reference that starts with a slash is a path and gets the base folder in front; other text
    // is taken as a uid and left alone. With the base / the path /a stays /a and does not become
    // //a.
    const struct
    {
        Remote* remote;
        QString ref;
        QString resolved;
    } cases[] = {
        { &based, "/a", WS + "/a" },
        { &rooted, "/a", "/a" },
        { &based, "abc", "abc" },
        { &plain, "/a", "/a" },
        { &plain, "abc", "abc" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.remote->check_ref(c.ref), c.resolved) << c.ref.toStdString();

    // Operations resolve them.
    server.create_file(WS + "/a.txt", "x");
    EXPECT_TRUE(based.exists("/a.txt"));
    // Without a base folder the same reference is read from the top of the repository, where no
    // such file exists.
    EXPECT_FALSE(plain.exists("/a.txt"));
    EXPECT_EQ(based.get_info("/a.txt")->root, server.uid_of(WS));
}

TEST_F(RemoteClient, AMissingBaseFolderFailsTheConstructor)
{
    RemoteOptions options;
    options.base_folder = WS + "/none";
    // The base folder is resolved while the Remote is built, so a wrong one fails at once and not
    // at the first operation.
    EXPECT_THROW(remote(options), NotFound);
}

// Runs the fixture once for each server version. The version has to reach the RemoteFixture
// constructor, so the options are built by a static function: no object exists yet when the base
// class is initialised.
struct ServerVersion : RemoteFixture, ::testing::WithParamInterface<const char*>
{
    static qmfake::Options with_version(const char* version)
    {
        qmfake::Options options;
        options.server_version = QString::fromLatin1(version);
        return options;
    }
    ServerVersion()
        : RemoteFixture(with_version(GetParam()))
    { }
};

TEST_P(ServerVersion, TrashConditionOfExists)
{
    const QString version = QString::fromLatin1(GetParam());
    const QString uid = server.create_file(WS + "/a.txt", "x");
    Remote& r = remote();
    EXPECT_TRUE(r.exists(uid));
    const QString query
        = last_body("Document.Query").value("params").toObject().value("query").toString();
    // Of the versions listed below only 10.1 tests the life-cycle state; the others use
    // ecm:isTrashed. Both forms must hide a trashed document.
    const bool old = version == "10.1";
    EXPECT_EQ(query,
        "SELECT * FROM Document WHERE ecm:uuid = '" + uid + "' AND "
            + (old ? "ecm:currentLifeCycleState != 'deleted'" : "ecm:isTrashed = 0")
            + " AND ecm:isVersion = 0");
    server.trash(uid);
    EXPECT_FALSE(r.exists(uid));
    EXPECT_FALSE(r.exists(WS + "/a.txt"));
    // Passing false drops the trash condition from the query, so the trashed document is found
    // again.
    EXPECT_TRUE(r.exists(uid, false));
    EXPECT_EQ(last_body("Document.Query").value("params").toObject().value("query").toString(),
        "SELECT * FROM Document WHERE ecm:uuid = '" + uid + "' AND ecm:isVersion = 0");
}

INSTANTIATE_TEST_SUITE_P(Versions, ServerVersion, ::testing::Values("10.1", "10.2", "2023.4", ""));

// ----------------------------------------------------------------- errors, proxies, metrics

TEST_F(RemoteClient, WrongCredentialsRaiseUnauthorized)
{
    RemoteOptions options;
    options.password = "wrong";
    // Building the Remote already talks to the server, so wrong credentials show up here and not
    // at a later call.
    EXPECT_THROW(remote(options), quarmo::Unauthorized);
}

TEST_F(RemoteClient, AServerErrorIsNotRetried)
{
    Remote& r = remote();
    qmfake::Fault fault;
    fault.route = "ferrow/configuration";
    fault.status = 500;
    // The fault never runs out, so a retry would fail as well and be logged. Exactly one logged
    // request therefore shows that there was none.
    fault.count = -1;
    server.add_fault(fault);
    EXPECT_TRUE(r.get_server_configuration().isEmpty());
    EXPECT_EQ(requests_to("ferrow/configuration").size(), 1u);
}

// Listening without a port number makes the system pick a free one. The probe closes when the
// function returns, so a connection to that port is refused.
int dead_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

TEST_F(RemoteClient, ProxySettingIsAppliedOrKept)
{
    server.create_folder(WS);
    Remote& r = remote();
    LogCapture log;
    // The unusable proxy is logged and not installed, so the fetch after it still reaches the
    // server by the earlier setting.
    r.set_proxy(std::make_shared<AutomaticProxy>(""));
    EXPECT_TRUE(log.contains("Bad proxy settings. As a result, NO proxy is currently in use."));
    EXPECT_NO_THROW(r.fetch(WS));

    // A manual proxy is installed without complaint even though nothing answers there; the failure
    // comes with the next request. Setting NoProxy afterwards restores the same Remote, so no new
    // one is needed.
    r.set_proxy(std::make_shared<ManualProxy>(QStringLiteral("127.0.0.1:%1").arg(dead_port())));
    EXPECT_THROW(r.fetch(WS), quarmo::ConnectionError);
    r.set_proxy(std::make_shared<NoProxy>());
    EXPECT_NO_THROW(r.fetch(WS));
}

// A sender thread that talks to the server until it is told to stop.
class BusyMetrics : public RemoteMetrics
{
public:
    BusyMetrics(Remote& remote, std::atomic<bool>& joined)
        : m_joined(joined)
    {
        // The thread holds a reference to the Remote and uses it without pause, so it has to be
        // joined before the Remote is destroyed. It starts in the constructor's body, when the
        // flag and the counter it reads are already initialised.
        m_thread = std::thread([this, &remote] {
            while (!m_stop) {
                // An exception that left the thread's function would end the whole program. A
                // failed request is dropped and still counted as sent.
                try {
                    remote.users().current_user();
                } catch (...) { }
                ++m_sent;
            }
        });
    }
    ~BusyMetrics() override
    {
        // After stop() the thread is no longer joinable and nothing is left to do. Destroying a
        // std::thread that is still joinable would terminate the program.
        if (m_thread.joinable())
            m_thread.join();
    }
    void send(const Metrics&) override { }
    void force_poll() override { }
    void stop() override
    {
        // The flag comes first, since join() waits for the loop to see it, and m_joined is set
        // last so that true means the thread has really ended. It is to be called once: joining a
        // second time throws.
        m_stop = true;
        m_thread.join();
        m_joined = true;
    }
    int sent() const { return m_sent; }

private:
    std::atomic<bool>& m_joined;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_sent { 0 };
    std::thread m_thread;
};

TEST_F(RemoteClient, TheMetricsSenderEndsWithItsRemote)
{
    // The sender writes to this local when it stops, so the Remote must be destroyed before the
    // test returns; clearing the list below does that.
    std::atomic<bool> joined { false };
    RemoteOptions options;
    BusyMetrics* sender = nullptr;
    options.metrics = [&](Remote& remote) {
        auto made = std::make_unique<BusyMetrics>(remote, joined);
        sender = made.get();
        return made;
    };
    Remote& r = remote(options);
    EXPECT_EQ(&r.metrics(), sender);
    // Waiting for three rounds makes sure that the thread is busy with requests when its Remote is
    // destroyed.
    while (sender->sent() < 3)
        std::this_thread::yield();
    // Destroying the Remote must call stop() on its sender and wait for it, which the flag then
    // shows. From here on r and sender point to destroyed objects.
    remotes.clear();
    EXPECT_TRUE(joined);

    // Without a factory the Remote still has a sender to hand mappings to.
    remote().metrics().send(Metrics { { "sync.action", "x" } });
}

} // namespace
} // namespace qferrow::testing
