// Another user saves a version of a document while the local change of it is
// still on its way up: the conflict that the console announces holds, both
// versions are kept, and the upload never replaces that user's version.
#include "tool_story.h"

namespace qferrow::testing {
namespace {

using UploadRace = ToolStory;

TEST_F(UploadRace, AServerVersionWrittenDuringALongUploadIsNeverOverwritten)
{
    // 1 MiB chunks, each taking its time: a slow line.
    options().assign("chunk_limit", Value(qint64(1)));
    options().assign("chunk_size", Value(qint64(1)));
    const QString uid = server().create_file(WS + "/big.bin", "base");
    start();
    ASSERT_TRUE(converged());
    LogCapture logs;
    qmfake::Fault slow;
    slow.route = QStringLiteral("upload/batchId-");
    slow.delay_ms = 700;
    slow.count = -1;
    server().add_fault(slow);
    server().clear_requests();

    ASSERT_TRUE(sh("head -c 6291456 /dev/urandom > big.bin"));
    const QByteArray mine = read(abs("big.bin"));
    const auto chunks_sent = [&] {
        int count = 0;
        for (const auto& request : server().requests())
            count += request.method == "POST" && request.path.contains("/upload/batchId-")
                && !request.path.contains("/execute/") && !request.path.endsWith("/complete");
        return count;
    };
    ASSERT_TRUE(drive([&] { return chunks_sent() >= 2; }, 30000)) << "no upload under way";
    server().update_file(uid, "the other user's version");

    ASSERT_TRUE(drive([&] { return chunks_sent() >= 6 && idle(); }, 90000))
        << state("big.bin").toStdString();
    ASSERT_TRUE(settle());
    // (Compared as text: a mismatch shows the first bytes, not 6 MiB.)
    const auto server_has
        = [&](const QByteArray& content) { return server().content_of(uid) == content; };
    EXPECT_TRUE(server_has("the other user's version"))
        << server().content_of(uid).left(40).toHex().toStdString();
    EXPECT_EQ(state("big.bin"), "conflicted");
    EXPECT_TRUE(read(abs("big.bin")) == mine);
    EXPECT_GE(logs.count(spdlog::level::warn, "Conflict on ws/big.bin"), 1);
    for (const auto& request : server().requests())
        EXPECT_FALSE(request.path.contains("QuarmoFerrow.UpdateFile"))
            << request.path.toStdString();
    EXPECT_TRUE(dao().get_uploads().isEmpty());

    // Keeping this computer's version sends it, over the other user's.
    server().clear_faults();
    engine().resolve_with_local(pair("big.bin")->id);
    ASSERT_TRUE(converged());
    EXPECT_TRUE(server_has(mine));
}

} // namespace
} // namespace qferrow::testing
