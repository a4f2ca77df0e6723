// Upload batches of the fake server: whole files and chunks, the batch state
// a resumed upload reads, completion, and linking a batch file to a document.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QUrl>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::testing::Http;
using qmfake::testing::json_of;

namespace {

// The digest as hexadecimal text, the form in which the server's JSON gives it.
QString md5_of(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Sends one file, or one chunk of it when `chunk` is not negative. `size` is the announced size of
// the whole file, not of this body: the chunk "cc" of a file of 10 bytes goes out with size 10,
// index 2 and count 3.
httplib::Result send(Http& http, const QString& batch, int index, const QByteArray& data,
    const QString& name, qint64 size, int chunk = -1, int count = 0)
{
    // The name is percent-encoded because a header is no place for raw non-ASCII text: "small
    // é.txt" travels as "small%20%C3%A9.txt".
    httplib::Headers headers { { "X-File-Name", QUrl::toPercentEncoding(name).toStdString() },
        { "X-File-Size", std::to_string(size) }, { "X-File-Type", "application/octet-stream" } };
    if (chunk >= 0) {
        headers.emplace("X-Upload-Type", "chunked");
        headers.emplace("X-Upload-Chunk-Index", std::to_string(chunk));
        headers.emplace("X-Upload-Chunk-Count", std::to_string(count));
    }
    return http.client().Post(
        ("/site/api/v1/upload/" + batch + "/" + QString::number(index)).toStdString(), headers,
        data.toStdString(), "application/octet-stream");
}

// Returns the HTTP status, or 0 when no answer came, so that a caller's comparison fails instead
// of reading an empty result.
int complete(Http& http, const QString& batch)
{
    auto res = http.client().Post(
        ("/site/api/v1/upload/" + batch + "/complete").toStdString(), "", "application/json");
    return res ? res->status : 0;
}

// Opens a batch and returns its id, which the later upload paths need. An answer without the id
// gives an empty string.
QString new_batch(Http& http)
{
    return json_of(http.client().Post("/api/v1/upload/new/default", "", "")->body)
        .toObject()
        .value("batchId")
        .toString();
}

// Runs an operation on one file of a batch and returns the JSON of its answer. Anything but a 200
// is recorded as a failure, yet the test goes on: with no answer at all the result is an empty
// object.
QJsonObject link(Http& http, const QString& batch, int index, const std::string& op,
    const QJsonObject& body, const httplib::Headers& headers = {})
{
    auto res = http.client().Post(
        ("/site/api/v1/upload/" + batch + "/" + QString::number(index) + "/execute/").toStdString()
            + op,
        headers, QJsonDocument(body).toJson().toStdString(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? json_of(res->body).toObject() : QJsonObject();
}

} // namespace

TEST(FakeServerUploads, ChunksResumeAndLinkWithOrWithoutDroppingTheBatch)
{
    FakeServer server;
    Http http(server);
    const QString ws = server.create_folder("/default-domain/workspaces/ws");
    server.register_root(ws, "Administrator");

    auto opened = http.client().Post("/site/api/v1/upload/new/default", "", "application/json");
    ASSERT_EQ(opened->status, 200);
    const QString batch = json_of(opened->body).toObject().value("batchId").toString();
    // The id becomes a part of the paths below, so going on with an empty one would only test
    // wrong routes.
    ASSERT_FALSE(batch.isEmpty());
    EXPECT_EQ(
        http.client().Post("/site/api/v1/upload/new/nope", "", "application/json")->status, 404);

    // File 0 whole; a body shorter than announced is refused.
    const QByteArray small = "small content";
    // The content has 13 bytes and 14 are announced, which gives 400. The refusal leaves the batch
    // usable: the same index takes the correct upload on the next line.
    EXPECT_EQ(send(http, batch, 0, small, "small é.txt", small.size() + 1)->status, 400);
    EXPECT_EQ(send(http, batch, 0, small, "small é.txt", small.size())->status, 201);

    // File 1 in three chunks, sent out of order: the state tells what is missing.
    const QByteArray parts[] = { "aaaa", "bbbb", "cc" };
    // The chunks have 4, 4 and 2 bytes, so 10 is the size announced with every one of them.
    const QByteArray whole = parts[0] + parts[1] + parts[2];
    // A chunk that leaves the file incomplete is answered 202; the one that fills the last gap
    // gets 201.
    EXPECT_EQ(send(http, batch, 1, parts[0], "big.bin", whole.size(), 0, 3)->status, 202);
    EXPECT_EQ(send(http, batch, 1, parts[2], "big.bin", whole.size(), 2, 3)->status, 202);
    auto state = http.get(("/api/v1/upload/" + batch + "/1").toStdString());
    ASSERT_EQ(state->status, 200);
    const QJsonObject info = json_of(state->body).toObject();
    // The ids are strings and not numbers. With chunks 0 and 2 there and a count of 3, a client
    // that resumes knows that only chunk 1 is left to send.
    EXPECT_EQ(info.value("uploadedChunkIds").toArray(), (QJsonArray { "0", "2" }));
    EXPECT_EQ(info.value("chunkCount").toInt(), 3);
    EXPECT_EQ(info.value("uploadType").toString(), "chunked");
    // Chunk 1 is still missing, so the file cannot be linked yet and the operation is refused.
    EXPECT_EQ(http.client()
                  .Post(("/site/api/v1/upload/" + batch + "/1/execute/QuarmoFerrow.CreateFile")
                            .toStdString(),
                      R"({"params": {"parentId": "x"}})", "application/json")
                  ->status,
        400);
    // It is the middle chunk, but the last one missing: what completes the file is that all chunks
    // are there, not that the highest index arrived.
    EXPECT_EQ(send(http, batch, 1, parts[1], "big.bin", whole.size(), 1, 3)->status, 201);
    EXPECT_EQ(http.client()
                  .Post(("/site/api/v1/upload/" + batch + "/complete").toStdString(), "", "")
                  ->status,
        200);

    // Linked under the root, keeping the batch, twice with one idempotency key.
    const QJsonObject params { { "parentId", server.fs_item_id(ws) }, { "overwrite", false } };
    // The first header keeps the batch after the link, which the later import of file 0 depends
    // on; the second makes the repeated call a replay.
    const httplib::Headers keep { { "X-Batch-No-Drop", "true" }, { "Idempotency-Key", "link-1" } };
    // This operation takes its parent as a file system item id, while the import further down
    // names the folder by its path.
    const QJsonObject item
        = link(http, batch, 1, "QuarmoFerrow.CreateFile", { { "params", params } }, keep);
    EXPECT_EQ(item.value("name").toString(), "big.bin");
    EXPECT_EQ(item.value("digest").toString(), md5_of(whole));
    // The same key gives the same item back. The checks that follow make sure that no second
    // document, big.bin.1, was made on the way.
    EXPECT_EQ(
        link(http, batch, 1, "QuarmoFerrow.CreateFile", { { "params", params } }, keep), item);
    EXPECT_EQ(server.content_of("/default-domain/workspaces/ws/big.bin"), whole);
    EXPECT_FALSE(server.uid_of("/default-domain/workspaces/ws/big.bin.1"));
    EXPECT_EQ(http.get(("/api/v1/upload/" + batch).toStdString())->status, 200);

    // Imported as a document; that consumes the batch.
    const QJsonObject doc = link(http, batch, 0, "FileManager.Import",
        { { "params", QJsonObject { { "overwite", false } } },
            { "context",
                QJsonObject { { "currentDocument", "/default-domain/workspaces/ws" } } } });
    // The document takes its name from the upload's file name header, decoded again, with the
    // space and the accent intact.
    EXPECT_EQ(doc.value("path").toString(), "/default-domain/workspaces/ws/small é.txt");
    EXPECT_EQ(doc.value("properties")
                  .toObject()
                  .value("file:content")
                  .toObject()
                  .value("digest")
                  .toString(),
        md5_of(small));
    // This import was sent without the header that keeps the batch, so its success dropped the
    // batch, and file 0 can no longer be found.
    EXPECT_EQ(http.get(("/api/v1/upload/" + batch + "/0").toStdString())->status, 404);
}

TEST(FakeServerUploads, RestCreationTakesItsContentFromABatch)
{
    FakeServer server;
    Http http(server);
    server.create_folder("/default-domain/workspaces/ws");
    const QString batch = new_batch(http);
    ASSERT_EQ(send(http, batch, 0, "typed", "typed.doc", 5)->status, 201);
    ASSERT_EQ(complete(http, batch), 200);

    // The document refers to its content by batch id and file index, the index as a string. The
    // server puts the uploaded bytes in place of this reference.
    const QJsonObject body { { "entity-type", "document" }, { "name", "typed.doc" },
        { "type", "Picture" },
        { "properties",
            QJsonObject { { "dc:title", "typed.doc" },
                { "file:content",
                    QJsonObject { { "upload-batch", batch }, { "upload-fileId", "0" } } } } } };
    auto created = http.client().Post("/site/api/v1/path/default-domain/workspaces/ws",
        QJsonDocument(body).toJson().toStdString(), "application/json");
    ASSERT_EQ(created->status, 201) << created->body;
    // The type asked for is kept; it is not derived from the name or the content of the file.
    EXPECT_EQ(json_of(created->body).toObject().value("type").toString(), "Picture");
    EXPECT_EQ(server.content_of("/default-domain/workspaces/ws/typed.doc"), "typed");
    // The creation consumed the batch as a link does, so even deleting it finds nothing.
    EXPECT_EQ(http.get(("/api/v1/upload/" + batch).toStdString())->status, 404);
    EXPECT_EQ(http.client().Delete(("/api/v1/upload/" + batch).toStdString())->status, 404);
}

// As a strict server: whatever was sent, nothing is linked from a batch that
// was not completed after its last file, by an operation or by a REST creation.
TEST(FakeServerUploads, OnlyACompletedBatchIsLinked)
{
    FakeServer server;
    Http http(server);
    server.create_folder("/default-domain/workspaces/ws");
    // Tries to link file 0 by the operation and returns the status alone, as both refusals and
    // successes are expected below.
    const auto import = [&](const QString& batch) {
        return http.client()
            .Post(("/site/api/v1/upload/" + batch + "/0/execute/FileManager.Import").toStdString(),
                R"({"context": {"currentDocument": "/default-domain/workspaces/ws"}})",
                "application/json")
            ->status;
    };
    // The same attempt through the creation of a document, so that both ways to a batch file are
    // held to the same rule.
    const auto create = [&](const QString& batch, const QString& name) {
        const QJsonObject body { { "entity-type", "document" }, { "name", name },
            { "type", "File" },
            { "properties",
                QJsonObject { { "file:content",
                    QJsonObject { { "upload-batch", batch }, { "upload-fileId", "0" } } } } } };
        return http.client()
            .Post("/site/api/v1/path/default-domain/workspaces/ws",
                QJsonDocument(body).toJson().toStdString(), "application/json")
            ->status;
    };

    // A whole file, the one request answered 201: not linked yet.
    const QString batch = new_batch(http);
    ASSERT_EQ(send(http, batch, 0, "whole", "whole.txt", 5)->status, 201);
    EXPECT_EQ(import(batch), 400);
    EXPECT_EQ(create(batch, "typed.txt"), 400);
    // A refusal must not leave a half-made document behind, so neither name may exist in the
    // folder.
    EXPECT_FALSE(server.uid_of("/default-domain/workspaces/ws/whole.txt"));
    EXPECT_FALSE(server.uid_of("/default-domain/workspaces/ws/typed.txt"));

    // Completed, then a file sent again: completed anew before it is linked.
    ASSERT_EQ(complete(http, batch), 200);
    // The new upload replaces file 0 and also undoes the completion. The text has the same length
    // as before, so only the content can tell which of the two was linked.
    ASSERT_EQ(send(http, batch, 0, "other", "whole.txt", 5)->status, 201);
    EXPECT_EQ(import(batch), 400);
    ASSERT_EQ(complete(http, batch), 200);
    // The refused attempts did not consume the batch: after a new completion the same import
    // succeeds, with the later content.
    EXPECT_EQ(import(batch), 200);
    EXPECT_EQ(server.content_of("/default-domain/workspaces/ws/whole.txt"), "other");

    // The successful import used up the first batch, so the creation needs one of its own.
    const QString typed = new_batch(http);
    ASSERT_EQ(send(http, typed, 0, "typed", "typed.txt", 5)->status, 201);
    ASSERT_EQ(complete(http, typed), 200);
    EXPECT_EQ(create(typed, "typed.txt"), 201);
    EXPECT_EQ(server.content_of("/default-domain/workspaces/ws/typed.txt"), "typed");
}
