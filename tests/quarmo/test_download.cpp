// Streamed downloads: chunk by chunk into a file with flat memory, resumed
// with a Range request, broken transfers reported as lost connections.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray pattern(qint64 size)
{
    // Not a repeated byte: misplaced or repeated chunks show.
    QByteArray bytes(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7 + i / 4093) % 251);
    return bytes;
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Download : ::testing::Test
{
    Download()
    {
        content = pattern(25 * MiB);
        const QString uid = s.server.create_file(QString(WORKSPACES) + "/ws/big.bin", content);
        url = "files/default/" + uid + "/file:content/big.bin";
        target = dir.filePath("big.bin.part");
    }

    Response get(qint64 from = -1)
    {
        RequestOptions options;
        options.stream = true;
        if (from >= 0)
            options.headers.set("Range", QString("bytes=%1-").arg(from));
        return s.quarmo.client().request("GET", url, options);
    }

    Session s;
    QTemporaryDir dir;
    QByteArray content;
    QString url;
    QString target;
};

TEST_F(Download, StreamsInChunksWithFlatMemory)
{
    Response response = get();
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.content_length(), 25 * MiB);

    qint64 progress = 0;
    std::vector<qint64> chunks;
    std::vector<int> order;
    const ChunkCallbacks callbacks {
        [&](const ChunkInfo&) { order.push_back(1); },
        [&](const ChunkInfo& info) {
            order.push_back(2);
            chunks.push_back(info.chunk_bytes);
            EXPECT_EQ(info.total, 25 * MiB);
        },
    };
    s.quarmo.operations().save_to_file(
        [&](qint64 n) { progress += n; }, response, target, MiB, callbacks);

    EXPECT_EQ(chunks, std::vector<qint64>(25, MiB));
    EXPECT_EQ(order.size(), 50u);
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(progress, 25 * MiB);
    // No buffer ever held more than about one chunk of the body.
    EXPECT_LT(response.max_buffered(), 2 * MiB);
    EXPECT_TRUE(read_file(target) == content);
}

TEST_F(Download, ResumesWithARangeAndAppends)
{
    {
        QFile part(target);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write(content.left(3 * MiB));
    }
    Response response = get(3 * MiB);
    EXPECT_EQ(response.status(), 206);
    EXPECT_EQ(response.headers().value("Content-Range"),
        QString("bytes %1-%2/%3").arg(3 * MiB).arg(25 * MiB - 1).arg(25 * MiB));
    EXPECT_EQ(response.content_length(), 22 * MiB);
    s.quarmo.operations().save_to_file({}, response, target, MiB);
    EXPECT_TRUE(read_file(target) == content);
    const auto sent = s.requests_to("files/default/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), QString("bytes=%1-").arg(3 * MiB));
}

TEST_F(Download, BrokenTransferIsALostConnectionAndCanBeResumed)
{
    qmfake::Fault cut;
    cut.route = "files/default/";
    cut.cut_after = 5 * MiB + 123;
    s.server.add_fault(cut);

    Response response = get();
    try {
        s.quarmo.operations().save_to_file({}, response, target, MiB);
        FAIL() << "the cut went unnoticed";
    } catch (const ChunkedEncodingError& e) {
        EXPECT_TRUE(QString(e.what()).contains("TCPKeepAliveHTTPSConnectionPool"));
    }
    const qint64 written = QFileInfo(target).size();
    EXPECT_EQ(written, 5 * MiB + 123); // all that arrived is kept
    EXPECT_TRUE(read_file(target) == content.left(static_cast<int>(written)));

    Response rest = get(written);
    s.quarmo.operations().save_to_file({}, rest, target, MiB);
    EXPECT_TRUE(read_file(target) == content);
}

TEST_F(Download, RangePastTheEndIsRefused)
{
    try {
        get(25 * MiB);
        FAIL() << "no error";
    } catch (const HTTPError& e) {
        EXPECT_EQ(e.status(), 416);
    }
}

TEST_F(Download, CallbackErrorStopsTheDownload)
{
    struct Paused
    {
    };
    Response response = get();
    int calls = 0;
    const ChunkCallbacks stop_at_third { [&](const ChunkInfo&) {
        if (++calls == 3)
            throw Paused();
    } };
    EXPECT_THROW(
        s.quarmo.operations().save_to_file({}, response, target, MiB, stop_at_third), Paused);
    response.close();
    EXPECT_EQ(QFileInfo(target).size(), 3 * MiB);
    // The abandoned transfer leaves the session usable.
    EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
}

TEST_F(Download, BlobOperationIntoAFile)
{
    const QString small = s.server.create_file(QString(WORKSPACES) + "/ws/small.txt", "hello");
    ExecuteOptions options;
    options.input_obj = "doc:" + small;
    options.json = false;
    EXPECT_EQ(s.quarmo.operations().execute("Blob.Get", options).bytes(), "hello");

    options.file_out = dir.filePath("blob.out");
    options.chunk_size = 4 * MiB;
    std::vector<qint64> chunks;
    options.callback = { [&](const ChunkInfo& info) { chunks.push_back(info.chunk_bytes); } };
    options.input_obj = "doc:" + s.server.uid_of(QString(WORKSPACES) + "/ws/big.bin").value();
    const OperationResult result = s.quarmo.operations().execute("Blob.Get", options);
    EXPECT_EQ(result.kind(), OperationResult::Kind::File);
    EXPECT_EQ(chunks,
        (std::vector<qint64> { 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, MiB }));
    EXPECT_TRUE(read_file(result.file()) == content);
}

} // namespace
} // namespace quarmo::testing
