// Upload batches against the fake server: whole and chunked uploads streamed
// from real files, resume from the server's chunk list, linking, and the S3
// handler's signed multipart uploads with their resume from ListParts.
#include <algorithm>
#include <numeric>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "quarmo/sigv4.h"
#include "session.h"

namespace quarmo::testing {
namespace {

constexpr qint64 MiB = 1024 * 1024;
const QString WS = QString(WORKSPACES) + "/ws";

QByteArray pattern(qint64 size)
{
    QByteArray bytes(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7 + i / 4093) % 251);
    return bytes;
}

struct Batches : ::testing::Test
{
    explicit Batches(qmfake::Options options = {})
        : s(std::move(options))
    {
        s.server.create_folder(WS);
    }

    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    // Links file 0 of the batch into the workspace; returns the document's path.
    QString link(const Batch& batch)
    {
        ExecuteOptions options;
        options.input_obj = OperationInput::blob(batch.uid, 0);
        options.context = QJsonObject { { "currentDocument", WS } };
        return s.quarmo.operations()
            .execute("FileManager.Import", options)
            .object()
            .value("path")
            .toString();
    }

    std::vector<int> chunk_indexes_sent()
    {
        std::vector<int> sent;
        for (const auto& request : s.requests_to("/upload/")) {
            if (request.method == "POST" && request.has_header("X-Upload-Chunk-Index"))
                sent.push_back(request.header("X-Upload-Chunk-Index").toInt());
        }
        return sent;
    }

    Session s;
    QTemporaryDir dir;
};

// What the server says of a blob: a number no integer holds is a clear parse
// error, never a cast out of range (the fuzzer's "1.77778e+85" size).
TEST(UploadedBlobs, ReadSizesAndChunksOrRefuseThem)
{
    const auto read = [](const char* json) {
        return UploadedBlob::from_json(QJsonDocument::fromJson(json).object());
    };
    const UploadedBlob blob = read(R"({"name": "a.bin", "size": 1536, "uploadType": "chunked",
        "uploadedChunkIds": ["0", 1], "chunkCount": "2"})");
    EXPECT_EQ(blob.size, 1536);
    EXPECT_EQ(blob.uploaded_chunk_ids, (QList<int> { 0, 1 }));
    EXPECT_EQ(blob.chunk_count, 2);
    EXPECT_EQ(read(R"({"name": "a.bin", "size": "12"})").size, 12);
    EXPECT_EQ(read(R"({"name": "empty"})").size, 0);

    for (const char* bad : { R"({"size": 1.77778e+85})", R"({"size": -1})",
             R"({"size": "many"})", R"({"uploadedChunkIds": [1e20]})",
             R"({"chunkCount": 4294967296})", R"({"size": {}})" }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(read(bad), JSONDecodeError);
    }
    try {
        read(R"({"size": 1.77778e+85})");
    } catch (const JSONDecodeError& error) {
        EXPECT_EQ(error.text(),
            "The server's size is not an integer from 0 to 9223372036854775807: 1.77778e+85");
    }
}

TEST_F(Batches, WholeFilesKeepTheirNameAndContent)
{
    const std::vector<std::pair<QString, QByteArray>> cases { { "vide.txt", {} },
        { "Récit d'été à Noël.txt", "bonjour" }, { "big one.bin", pattern(3 * MiB) } };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name.toStdString());
        Batch batch = s.quarmo.uploads().batch();
        EXPECT_EQ(batch.provider, "default");
        auto blob = std::make_shared<FileBlob>(write(name, content));
        auto uploader = batch.get_uploader(blob, false, 0);
        EXPECT_FALSE(uploader->chunked());
        uploader->upload();
        blob->fd().close();
        EXPECT_EQ(blob->batch_id, batch.uid);
        batch.complete();
        const QString path = link(batch);
        EXPECT_EQ(path, WS + "/" + name);
        EXPECT_EQ(s.server.content_of(path), content);
    }
}

TEST_F(Batches, ChunksResumeFromTheServersListAndCallBackInOrder)
{
    const QByteArray content = pattern(4 * MiB + 123);
    const QString path = write("chunked.bin", content);
    Batch batch = s.quarmo.uploads().batch();

    std::vector<std::string> calls;
    ChunkCallbacks triple { [&](const ChunkInfo&) { calls.push_back("start"); },
        [&](const ChunkInfo& info) {
            calls.push_back("check");
            if (info.transferred >= 2 * MiB)
                throw std::runtime_error("paused");
        },
        [&](const ChunkInfo&) { calls.push_back("end"); } };
    {
        auto blob = std::make_shared<FileBlob>(path);
        auto uploader = batch.get_uploader(blob, true, MiB, triple);
        EXPECT_EQ(uploader->blob().uploaded_chunk_ids.size(), 0);
        int after = 0;
        EXPECT_THROW(uploader->iter_upload([&] { ++after; }), std::runtime_error);
        EXPECT_EQ(after, 1); // the check raised after the second chunk
    }
    EXPECT_EQ(calls, (std::vector<std::string> { "start", "check", "end", "start", "check" }));
    // Chunks go out side by side: those under way when the check raised
    // (at most one per connection besides the one checked) end, no other starts.
    std::vector<int> first = chunk_indexes_sent();
    std::sort(first.begin(), first.end());
    ASSERT_GE(first.size(), 2u);
    ASSERT_LE(first.size(), size_t(2 + quarmo::CHUNK_CONNECTIONS - 1));
    const int held = int(first.size());
    for (int i = 0; i < held; ++i)
        EXPECT_EQ(first[size_t(i)], i);

    // A new uploader asks the server which chunks it holds and sends the rest.
    s.server.clear_requests();
    auto blob = std::make_shared<FileBlob>(path);
    Batch stored = Batch::from_dict(s.quarmo.client(), batch.as_dict());
    auto uploader = stored.get_uploader(blob, true, MiB);
    QList<int> known = uploader->blob().uploaded_chunk_ids;
    std::sort(known.begin(), known.end());
    EXPECT_EQ(int(known.size()), held);
    uploader->upload();
    std::vector<int> rest = chunk_indexes_sent();
    std::sort(rest.begin(), rest.end());
    std::vector<int> expected(size_t(5 - held));
    std::iota(expected.begin(), expected.end(), held);
    EXPECT_EQ(rest, expected);
    const auto asked = s.requests_to("/upload/" + batch.uid + "/0");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().method, "GET");
    batch.complete();
    EXPECT_EQ(s.server.content_of(link(batch)), content);
}

TEST_F(Batches, CancelDropsTheBatch)
{
    Batch batch = s.quarmo.uploads().batch();
    batch.get_uploader(std::make_shared<FileBlob>(write("a.txt", "a")), false, 0)->upload();
    batch.delete_(0);
    EXPECT_THROW(batch.get(0), HTTPError);
    batch.cancel();
    try {
        s.quarmo.uploads().get(batch.uid);
        FAIL() << "the batch is still there";
    } catch (const HTTPError& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

TEST(SigV4, MatchesTheReferenceSignature)
{
    // The documented GET-object example of the signature's authors.
    AwsCredentials credentials { "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
        {}, "us-east-1", "s3" };
    const Headers headers = sign_v4("GET", "https://examplebucket.s3.amazonaws.com/test.txt",
        { { "Range", "bytes=0-9" } }, credentials,
        QDateTime(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(headers.value("Authorization"),
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
        "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

struct S3Batches : Batches
{
    static qmfake::Options with_s3()
    {
        qmfake::Options options;
        options.s3 = true;
        return options;
    }
    S3Batches()
        : Batches(with_s3())
    { }
    std::vector<int> parts_sent()
    {
        std::vector<int> sent;
        for (const auto& request : s.requests_to("/s3/")) {
            if (request.method == "PUT")
                sent.push_back(request.query.section("partNumber=", 1).section('&', 0, 0).toInt());
        }
        return sent;
    }
};

TEST_F(S3Batches, MultipartUploadResumesFromListParts)
{
    EXPECT_TRUE(s.quarmo.uploads().has_s3());
    const QByteArray content = pattern(3 * MiB + 5);
    const QString path = write("s3 été.bin", content);
    Batch batch = s.quarmo.uploads().batch(UP_AMAZON_S3);
    ASSERT_TRUE(batch.is_s3());
    {
        auto uploader = batch.get_uploader(std::make_shared<FileBlob>(path), true, MiB);
        int chunks = 0;
        EXPECT_THROW(uploader->iter_upload([&] {
            if (++chunks == 2)
                throw std::runtime_error("stop");
        }),
            std::runtime_error);
    }
    EXPECT_EQ(parts_sent(), (std::vector<int> { 1, 2 }));
    EXPECT_FALSE(batch.multipart_upload_id.isEmpty());

    s.server.clear_requests();
    Batch resumed = Batch::from_dict(s.quarmo.client(), batch.as_dict());
    auto blob = std::make_shared<FileBlob>(path);
    auto uploader = resumed.get_uploader(blob, true, MiB);
    EXPECT_EQ(uploader->blob().uploaded_chunk_ids, (QList<int> { 0, 1 }));
    uploader->iter_upload({});
    EXPECT_TRUE(resumed.blobs.isEmpty());
    uploader->upload(); // completes the S3 upload
    EXPECT_EQ(parts_sent(), (std::vector<int> { 3, 4 }));
    EXPECT_FALSE(resumed.etag.isEmpty());
    EXPECT_EQ(resumed.blobs.size(), 1);
    resumed.complete();
    EXPECT_EQ(s.server.content_of(link(resumed)), content);
}

TEST_F(S3Batches, WholeObjectAndBadSignatures)
{
    Batch batch = s.quarmo.uploads().batch(UP_AMAZON_S3);
    auto blob = std::make_shared<FileBlob>(write("small.txt", "s3 content"));
    batch.get_uploader(blob, false, 0)->upload();
    batch.complete();
    EXPECT_EQ(s.server.content_of(link(batch)), "s3 content");

    Batch forged = s.quarmo.uploads().batch(UP_AMAZON_S3);
    forged.extra_info.insert("awsSecretAccessKey", "not the secret");
    try {
        forged.get_uploader(std::make_shared<FileBlob>(write("b.txt", "b")), false, 0)->upload();
        FAIL() << "a forged signature was taken";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code(), "SignatureDoesNotMatch");
    }

    // An upload that the store no longer knows reports its S3 code.
    Batch gone = s.quarmo.uploads().batch(UP_AMAZON_S3);
    gone.multipart_upload_id = "no-such-upload";
    try {
        gone.get_uploader(std::make_shared<FileBlob>(write("c.txt", "c")), true, 1);
        FAIL() << "an unknown upload was listed";
    } catch (const S3Error& error) {
        EXPECT_EQ(error.code(), "NoSuchUpload");
    }
}

} // namespace
} // namespace quarmo::testing
