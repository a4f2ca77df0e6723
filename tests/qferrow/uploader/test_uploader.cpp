// The batch uploaders end to end: real files in a temporary folder, the fake
// server over HTTP and a real account database. Sizes around the chunk
// limit, pause and cancel through the transfer row, resume from the server's
// chunks, idempotent linking after a lost answer, Direct Transfer rules.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/remote/remote_fixture.h"
#include "quarmo/exceptions.h"

namespace qferrow::testing {
namespace {

// Sends real temporary files through the remote's upload calls and compares three records: the
// requests the fake server saw, the documents it holds and the upload rows in the account
// database. A synchronisation upload opens a batch, sends the content whole or in chunks,
// completes the batch and links it to a document; a Direct Transfer starts from a pair planned in
// the database. Server faults, or a callback that changes the row's status, interrupt that path,
// and a second call has to carry on correctly. The request log keeps growing, so counts depend on
// where a test clears it.
constexpr qint64 MiB = 1024 * 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Byte i is (i * 7 + i / 4093) % 251, so the content does not line up with chunk borders: byte 0
// is 0, but the first byte of the second MiB is 44. A chunk that is lost, repeated or put in the
// wrong place therefore changes the content.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7 + i / 4093) % 251);
    return bytes;
}

struct Uploader : RemoteFixture
{
    Uploader()
    {
        // Both values count in MiB: a file of one MiB goes whole, and one byte more makes two
        // chunks.
        options().assign("chunk_limit", 1);
        options().assign("chunk_size", 1);
        server.create_folder(WS);
        server.register_root(WS, ADMIN);
        // stream_file() takes this item id as its parent, while the Direct Transfer tests name the
        // same folder by its path and uid.
        root = server.fs_item_id(WS);
    }

    // Writing a name again replaces its content at the same path, which the update tests rely on.
    // The file is closed on return, so the uploader finds all of its bytes on disk.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    // "METHOD route" of each request since the last call, the batch id as "B".
    QStringList routes()
    {
        QStringList seen;
        for (const auto& request : server.requests()) {
            QString path = request.path;
            path.replace(QRegularExpression("batchId-[^/]+"), "B");
            // Keeps what follows the API prefix. A request outside the API leaves an empty string
            // here and is shown by the last part of its path instead.
            path = path.section("/api/v1/", 1);
            if (path.isEmpty())
                path = request.path.section('/', -1);
            seen << request.method + " " + path;
        }
        // Emptying the log means that a later requests_to() or chunks_sent() will not see the
        // requests just listed.
        server.clear_requests();
        return seen;
    }

    // A file sent whole has no chunk header and adds nothing here. The indexes come in the order
    // of the log, which need not be ascending because chunks are sent side by side.
    std::vector<int> chunks_sent()
    {
        std::vector<int> sent;
        for (const auto& request : requests_to("/upload/")) {
            if (request.method == "POST" && request.has_header("X-Upload-Chunk-Index"))
                sent.push_back(request.header("X-Upload-Chunk-Index").toInt());
        }
        return sent;
    }

    // Titles need not be unique on the server, so counting them is how a test notices a duplicate.
    // Trashed documents are left out.
    int documents_named(const QString& title)
    {
        int count = 0;
        for (const QJsonValue& entry : server.tree()) {
            if (entry.toObject().value("title").toString() == title
                && !entry.toObject().value("trashed").toBool())
                ++count;
        }
        return count;
    }

    // Pauses (or cancels) the only upload row once `after` chunks are sent.
    TransferCheck stop_after(int after, TransferStatus status)
    {
        // The counter is shared through a pointer, so copies of the callback go on counting
        // together.
        return [this, after, status, calls = std::make_shared<int>(0)] {
            // Tests for equality, not for "at least": the status is written once, and a resumed
            // upload that calls back again is not stopped a second time.
            if (++*calls != after)
                return;
            // Needs a row in the database, so `after` must be reached while the upload is still
            // recorded.
            Upload row = dao->get_uploads().front();
            row.status = status;
            dao->set_transfer_status("upload", row);
        };
    }

    QTemporaryDir dir;
    QString root;
};

TEST_F(Uploader, SizesAroundTheChunkLimitAndNamesWithAccents)
{
    struct Case
    {
        QString name;
        qint64 size;
        bool chunked;
    };
    // The limit itself still goes whole: one MiB is sent in one request, and a single byte more
    // switches to chunks.
    const std::vector<Case> cases { { "vide été.txt", 0, false },
        { "exactly limit.bin", MiB, false }, { "un octet de plus à Noël.bin", MiB + 1, true } };
    Remote& r = remote();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        server.clear_requests();
        const QByteArray content = pattern(c.size);
        const RemoteFileInfo item = r.stream_file(root, write(c.name, content));
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(server.content_of(WS + "/" + c.name), content);
        const auto link = requests_to("/execute/QuarmoFerrow.CreateFile");
        ASSERT_EQ(link.size(), 1u);
        // The header asks the server to keep the batch after linking, and goes with chunked
        // uploads alone.
        EXPECT_EQ(link[0].has_header("X-Batch-No-Drop"), c.chunked);
        EXPECT_FALSE(link[0].header("Idempotency-Key").isEmpty());
        // One MiB and one byte, cut at one MiB, make a full chunk and a chunk of a single byte.
        EXPECT_EQ(chunks_sent().size(), c.chunked ? 2u : 0u);
        bool deleted = false;
        // A chunked upload removes its file from the kept batch itself, with a DELETE on index 0.
        for (const auto& request : requests_to("/upload/"))
            deleted |= request.method == "DELETE" && request.path.endsWith("/0");
        EXPECT_EQ(deleted, c.chunked);
        EXPECT_TRUE(dao->get_uploads().isEmpty()); // the row goes once linked
    }
}

// What each upload asks of the server: a batch just opened needs no look-up
// of what it holds; whole or in chunks, it is completed before it is linked.
TEST_F(Uploader, RequestsOfAWholeFileAndOfChunks)
{
    Remote& r = remote();
    // The remote is made before the log is cleared, so any request made while setting it up is not
    // counted.
    server.clear_requests();
    r.stream_file(root, write("small.txt", pattern(1024)));
    EXPECT_EQ(routes(),
        QStringList({ "POST upload/new/default", "POST upload/B/0", "POST upload/B/complete",
            "POST upload/B/0/execute/QuarmoFerrow.CreateFile" }));

    r.stream_file(root, write("chunks.bin", pattern(3 * MiB)));
    // routes() emptied the log after the small file, so this list holds the second upload alone.
    QStringList chunked = routes();
    EXPECT_EQ(chunked.front(), "POST upload/new/default");
    EXPECT_EQ(chunked.count("POST upload/B/0"), 3);
    EXPECT_FALSE(chunked.contains("GET upload/B/0")) << chunked.join(", ").toStdString();
    // Only the order of the two calls is fixed here, since the chunks before them may finish in
    // varying order.
    EXPECT_LT(chunked.indexOf("POST upload/B/complete"),
        chunked.indexOf("POST upload/B/0/execute/QuarmoFerrow.CreateFile"));
    EXPECT_EQ(server.content_of(WS + "/chunks.bin"), pattern(3 * MiB));
}

TEST_F(Uploader, PauseThroughTheRowThenResumeSendsOnlyTheMissingChunks)
{
    // 45 MiB in chunks of 5 MiB gives nine chunks, with indexes 0 to 8.
    options().assign("chunk_size", 5);
    const QByteArray content = pattern(45 * MiB);
    const QString path = write("grand fichier.bin", content);
    RemoteOptions with_check;
    with_check.upload_callback = stop_after(3, TransferStatus::PAUSED);
    Remote& r = remote(std::move(with_check));

    EXPECT_THROW(r.stream_file(root, path), UploadPaused);
    // Chunks go out side by side: those under way at the pause end, no
    // other starts.
    std::vector<int> first = chunks_sent();
    EXPECT_GE(first.size(), 3u);
    // When the third callback pauses the row, the other connections may each still have a chunk
    // under way, hence the allowance of CHUNK_CONNECTIONS - 1.
    EXPECT_LE(first.size(), size_t(3 + quarmo::CHUNK_CONNECTIONS - 1));
    const Upload paused = dao->get_uploads().front();
    EXPECT_EQ(paused.status, TransferStatus::PAUSED);
    // Three chunks of 5 MiB out of 45 give a third. Chunks still under way at the pause are not in
    // this figure, even if they reach the server.
    EXPECT_DOUBLE_EQ(paused.progress, 100.0 * 15 / 45);

    // A paused row stops the next attempt before any request.
    server.clear_requests();
    EXPECT_THROW(r.stream_file(root, path), UploadPaused);
    EXPECT_TRUE(server.requests().empty());

    // The callback has already passed its third call, so it does not pause the row again.
    dao->resume_transfer("upload", *paused.uid);
    EXPECT_EQ(r.stream_file(root, path).name, "grand fichier.bin");
    // Only what the server misses, each chunk once over both attempts.
    std::vector<int> all = chunks_sent();
    // The log was cleared after the first attempt, so this holds the second attempt's chunks: nine
    // less those already sent.
    EXPECT_EQ(all.size(), 9 - first.size());
    all.insert(all.end(), first.begin(), first.end());
    std::sort(all.begin(), all.end());
    // Sorted and joined, the two attempts must give each index exactly once, which rules out both
    // gaps and repeats.
    EXPECT_EQ(all, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8 }));
    // The resumed upload goes back to the batch stored in the row and first asks the server what
    // it holds.
    EXPECT_EQ(
        requests_to("/upload/" + paused.batch.value("batchId").toString() + "/0").front().method,
        "GET");
    EXPECT_EQ(server.content_of(WS + "/grand fichier.bin"), content);
}

TEST_F(Uploader, CancelThroughTheRow)
{
    RemoteOptions with_check;
    // With one MiB chunks the 9 MiB file has nine chunks, so there is plenty left to stop after
    // the first.
    with_check.upload_callback = stop_after(1, TransferStatus::CANCELLED);
    Remote& r = remote(std::move(with_check));
    // The end of the chunk callbacks stops a cancelled synchronisation upload
    // as paused; only Direct Transfer rows are cancelled by the uploader itself.
    EXPECT_THROW(r.stream_file(root, write("c.bin", pattern(9 * MiB))), UploadPaused);
    // The chunks under way when it was cancelled, no more.
    EXPECT_GE(chunks_sent().size(), 1u);
    EXPECT_LE(chunks_sent().size(), size_t(1 + quarmo::CHUNK_CONNECTIONS - 1));
    // The interrupted batch must never be linked, so no document appears.
    EXPECT_EQ(documents_named("c.bin"), 0);
}

TEST_F(Uploader, LostLinkingAnswerIsRetriedWithTheSameKeyAndMakesOneDocument)
{
    Remote& r = remote();
    const QString path = write("once.txt", "only one");
    qmfake::Fault cut;
    cut.route = "execute/QuarmoFerrow.CreateFile";
    // The server has carried out the request, but its answer breaks off after five bytes, so the
    // client cannot know that the document exists.
    cut.cut_after = 5;
    server.add_fault(cut);
    EXPECT_ANY_THROW(r.stream_file(root, path));
    const Upload row = dao->get_uploads().front();
    // DONE means that the content is all there and only the linking is open, so the second call
    // has a row to start from.
    EXPECT_EQ(row.status, TransferStatus::DONE);

    EXPECT_EQ(r.stream_file(root, path).name, "once.txt");
    const auto links = requests_to("/execute/QuarmoFerrow.CreateFile");
    ASSERT_EQ(links.size(), 2u);
    // The key is the row's request_uid. Because it is kept in the database, the second call sends
    // the same one and the server makes no second document.
    EXPECT_EQ(links[0].header("Idempotency-Key"), *row.request_uid);
    EXPECT_EQ(links[1].header("Idempotency-Key"), *row.request_uid);
    EXPECT_EQ(documents_named("once.txt"), 1);
}

// A creation's row that outlived its linking (kept until the pair records
// the document) is never an update's: the update is sent on its own instead
// of being answered, by the creation's key, with the created document.
TEST_F(Uploader, UpdateIsNotLinkedWithACreationsKey)
{
    Remote& r = remote();
    UploadOptions keep;
    // Leaves the row in place after the linking; otherwise it would be gone before the update
    // starts.
    keep.keep_transfer = true;
    const QString path = write("kept.txt", "one");
    const RemoteFileInfo created = r.stream_file(root, path, std::nullopt, false, keep);
    ASSERT_EQ(dao->get_uploads().size(), 1u);
    ASSERT_TRUE(dao->get_uploads().front().request_uid);

    // Writes to the same path as the creation, so the leftover row is one the update could take
    // for its own.
    r.stream_update(created.uid, write("kept.txt", "two"), root);
    // The document's uid is the part of the item id after the last '#'.
    EXPECT_EQ(server.content_of(created.uid.section('#', -1)), "two");
    EXPECT_FALSE(requests_to("UpdateFile").front().has_header("Idempotency-Key"));
    EXPECT_TRUE(dao->get_uploads().empty());
}

TEST_F(Uploader, RefusedLinkingRenewsTheKey)
{
    Remote& r = remote();
    const QString path = write("refused.txt", "x");
    qmfake::Fault refuse;
    refuse.route = "execute/QuarmoFerrow.CreateFile";
    // A refusal is a full answer, unlike the cut one above: the client knows that the request
    // failed, so the next attempt takes a new key instead of repeating the old one.
    refuse.status = 500;
    server.add_fault(refuse);
    EXPECT_THROW(r.stream_file(root, path), quarmo::HTTPError);
    r.stream_file(root, path);
    const auto links = requests_to("/execute/QuarmoFerrow.CreateFile");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0].header("Idempotency-Key"), links[1].header("Idempotency-Key"));
    EXPECT_EQ(documents_named("refused.txt"), 1);

    // UpdateFile carries no key until a refusal gives its row one.
    server.clear_requests();
    r.stream_update(server.fs_item_id(WS + "/refused.txt"), write("refused.txt", "y"), root);
    EXPECT_FALSE(requests_to("UpdateFile").front().has_header("Idempotency-Key"));
}

struct DirectTransfer : Uploader
{
    // Records a single item in a session of its own and returns the pair that direct_transfer()
    // works from. The workspace must exist already, since its uid is read without a check.
    DocPair plan(const QString& path, bool folderish, const QString& behavior,
        const std::optional<QString>& doc_type = std::nullopt)
    {
        dao::DirectTransferItem item;
        item.local_path = path;
        item.local_parent_path = dir.path();
        item.local_name = QFileInfo(path).fileName();
        item.folderish = folderish;
        item.size = QFileInfo(path).size();
        item.remote_parent_path = WS;
        item.remote_parent_ref = *server.uid_of(WS);
        item.doc_type = doc_type;
        item.duplicate_behavior = behavior;
        dao->plan_direct_transfer(
            [&] { return dao->create_session(WS, item.remote_parent_ref, 1, "engine", {}); },
            { item });
        // The pair is looked up by local path, which is why a test removes the old state before it
        // plans the same path again.
        return *dao->get_state_from_local(path);
    }
};

TEST_F(DirectTransfer, DuplicateBehaviours)
{
    Remote& r = remote();
    server.create_file(WS + "/README", "old");
    const QString path = write("README", "new");

    server.clear_requests();
    // With "ignore" and a document of that name present, the answer is empty and no batch is
    // opened, so no content is sent.
    EXPECT_TRUE(r.direct_transfer(path, plan(path, false, "ignore")).isEmpty());
    EXPECT_TRUE(requests_to("/upload/new").empty());
    dao->remove_state(*dao->get_state_from_local(path));

    const DocPair overriding = plan(path, false, "override");
    const QJsonObject replaced = r.direct_transfer(path, overriding);
    // Overriding replaces the content of the existing document, so the count stays at one.
    EXPECT_EQ(documents_named("README"), 1);
    EXPECT_EQ(server.content_of(WS + "/README"), "new");
    const auto import = requests_to("FileManager.Import");
    EXPECT_TRUE(
        last_body("FileManager.Import").value("params").toObject().value("overwite").toBool());
    // README has no extension, and the metric then carries the text "None" instead of an empty
    // value.
    EXPECT_TRUE(import.back()
                    .header("QM-metric-ferrow-request")
                    .contains("\"directTransfer.file.extension\":\"None\""));
    EXPECT_FALSE(replaced.isEmpty());
    // As the Direct Transfer handler ends the item.
    dao->remove_transfer("upload", overriding.id, std::nullopt, true);
    dao->remove_state(overriding);

    // With "create" the name may be taken: a second document appears beside the first.
    r.direct_transfer(path, plan(path, false, "create"));
    EXPECT_EQ(documents_named("README"), 2);
}

// Whole files too: the batch is completed before the server is asked to
// make the document, by an import or by a typed creation.
TEST_F(DirectTransfer, AFileSentWholeIsCompletedBeforeItIsLinked)
{
    Remote& r = remote();
    const QString plain = write("plain.txt", "plain");
    server.clear_requests();
    r.direct_transfer(plain, plan(plain, false, "create"));
    QStringList seen = routes();
    seen.removeAll("GET upload/B/0"); // the row's look-up, when it has one
    EXPECT_EQ(seen.filter(QRegularExpression("upload/")),
        QStringList({ "POST upload/new/default", "POST upload/B/0", "POST upload/B/complete",
            "POST upload/B/0/execute/FileManager.Import" }));
    EXPECT_EQ(server.content_of(WS + "/plain.txt"), "plain");

    const QString typed = write("typed.doc", "typed");
    // A document type changes the last step: the document is made by a POST on the parent's path
    // instead of FileManager.Import.
    r.direct_transfer(typed, plan(typed, false, "create", QString("File")));
    seen = routes();
    // Checked before the order, because indexOf() gives -1 for a missing entry and the comparison
    // below would then pass.
    ASSERT_TRUE(seen.contains("POST upload/B/complete")) << seen.join(", ").toStdString();
    EXPECT_LT(seen.indexOf("POST upload/B/complete"), seen.indexOf("POST path" + WS))
        << seen.join(", ").toStdString();
    EXPECT_EQ(server.content_of(WS + "/typed.doc"), "typed");
}

TEST_F(DirectTransfer, TypedFileIsTheDocumentTheServerAnswered)
{
    Remote& r = remote();
    const QString path = write("typed.txt", "typed content");
    const DocPair pair = plan(path, false, "create", QString("File"));
    const QJsonObject item = r.direct_transfer(path, pair);
    // The uid comes from the server's answer to the creation and must be that of the document now
    // at the path.
    EXPECT_EQ(item.value("uid").toString(), *server.uid_of(WS + "/typed.txt"));
    EXPECT_EQ(server.content_of(WS + "/typed.txt"), "typed content");
    EXPECT_TRUE(requests_to("FileManager.Import").empty());
    const auto items = dao->get_session_items(pair.session);
    ASSERT_EQ(items.size(), 1);
    // The session's record of the item has to carry the same uid as the value returned.
    EXPECT_EQ(items[0].value("uid"), item.value("uid"));
}

TEST_F(DirectTransfer, TypedFolderIsTheFolderTheServerAnswered)
{
    Remote& r = remote();
    // Another folder has the name already: a look-up by path would find it.
    const QString other = server.create_folder(WS + "/Albums");
    const QString path = dir.filePath("Albums");
    QDir().mkpath(path);
    const DocPair pair = plan(path, true, "create", QString("Folder"));
    server.clear_requests();
    const QJsonObject item = r.direct_transfer(path, pair);
    // The new folder shares its title with the existing one, so the uid is what tells them apart.
    EXPECT_NE(item.value("uid").toString(), other);
    EXPECT_EQ(server.path_of(item.value("uid").toString()), item.value("path").toString());
    EXPECT_EQ(documents_named("Albums"), 2);
    const auto created = requests_to("/path" + WS);
    ASSERT_EQ(created.size(), 1u);
    // The session number travels with the creation request, taken from the pair that was planned.
    EXPECT_EQ(created[0].header("directTransfer.session.number"), QString::number(pair.session));
    // No document is fetched afterwards: the answer to the creation is enough.
    EXPECT_TRUE(requests_to("Document.Fetch").empty());
}

TEST_F(DirectTransfer, AFolderCreationSentAgainAfterALostAnswerMakesOneFolder)
{
    Remote& r = remote();
    const QString path = dir.filePath("Once");
    QDir().mkpath(path);
    const DocPair pair = plan(path, true, "create");
    qmfake::Fault cut;
    cut.route = "FileManager.CreateFolder";
    // The folder is made on the server, but the answer is cut after five bytes and the first call
    // throws.
    cut.cut_after = 5;
    server.add_fault(cut);
    EXPECT_ANY_THROW(r.direct_transfer(path, pair));
    // Uses the same pair as the failed call, so the request goes out again under the same key and
    // yields the folder already made.
    const QJsonObject item = r.direct_transfer(path, pair);
    EXPECT_EQ(documents_named("Once"), 1);
    EXPECT_EQ(item.value("uid").toString(), *server.uid_of(WS + "/Once"));
    const auto created = requests_to("FileManager.CreateFolder");
    ASSERT_EQ(created.size(), 2u);
    // Two missing headers would also compare equal, so the key must first be shown to exist.
    EXPECT_FALSE(created[0].header("Idempotency-Key").isEmpty());
    EXPECT_EQ(created[0].header("Idempotency-Key"), created[1].header("Idempotency-Key"));
}

} // namespace
} // namespace qferrow::testing
