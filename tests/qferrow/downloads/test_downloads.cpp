// Downloads of the server client against the fake server: one-go and chunked
// writing around the temporary-file limit, resumption with Range (honoured,
// ignored, refused), the digest check, the Downloads row as the pause and
// cancel channel, and the progress that the row and the activity report.
#include <atomic>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "qferrow/constants.h"
#include "qferrow/engine/activity.h"
#include "qferrow/exceptions.h"
#include "qferrow/path_utils.h"
#include "qferrow/remote/remote_fixture.h"
#include "quarmo/exceptions.h"
#include "support/log_capture.h"

namespace qferrow::testing {
namespace {

// Also the step in which the tests expect chunks to arrive. Being 64-bit, it keeps products such
// as 80 * MiB in 64-bit arithmetic.
constexpr qint64 MiB = 1024 * 1024;

// Bytes that differ from one offset to the next, so that a shifted or
// doubled part cannot pass for the right content.
QByteArray content_of_size(qint64 size, quint32 seed = 1)
{
    // The buffer may start uninitialised because the loop sets each byte.
    QByteArray data(static_cast<int>(size), Qt::Uninitialized);
    quint32 state = seed;
    for (qint64 i = 0; i < size; ++i) {
        // A linear congruential step; unsigned overflow wraps by definition. The top byte is taken
        // because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        data[static_cast<int>(i)] = static_cast<char>(state >> 24);
    }
    return data;
}

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A file that cannot be opened reads as empty, so comparing it with real content fails instead of
// stopping the test.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed ASSERT leaves only this helper, and the calling test goes on. Truncating means a
// left-over from an earlier round never lengthens the new content.
void write_file(const QString& path, const QByteArray& data)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// put() prepares the server side and returns the address, downloader() gives a Remote that reports
// here after each chunk, and row() and downloads() show what was stored and requested. The chunk
// count and percentages add up over all downloads of one test, as nothing resets them.
struct DownloadTest : RemoteFixture
{
    DownloadTest()
    {
        QDir().mkpath(home.file("sync"));
        QDir().mkpath(home.file("staging"));
    }

    // A server file with that content; its download address.
    QString put(const QByteArray& content, const QString& name = QStringLiteral("data.bin"))
    {
        const QString root = QString::fromLatin1(WORKSPACES) + "/ws";
        // The workspace is created on the first call only, so a test can put several files.
        if (!server.uid_of(root)) {
            server.create_folder(root);
            server.register_root(root, ADMIN);
        }
        const QString path = root + "/" + name;
        server.create_file(path, content);
        fs_id = server.fs_item_id(path);
        const RemoteFileInfo info = remote().get_fs_info(fs_id);
        EXPECT_TRUE(info.download_url.has_value());
        // Drops the requests made while preparing, so that downloads() starts from the test's own.
        server.clear_requests();
        return server.url() + *info.download_url;
    }

    // The Remote that downloads; its check runs after every chunk.
    Remote& downloader()
    {
        RemoteOptions options;
        // Captures the fixture, so the Remote must not be used after it. An exception thrown by
        // on_chunk leaves through this callback into the download, which is how a test interrupts
        // one.
        options.download_callback = [this] {
            ++chunks;
            const auto action = std::dynamic_pointer_cast<FileAction>(Action::get_current_action());
            ASSERT_TRUE(action);
            // Recorded before on_chunk runs, so the chunk that stops a download still leaves its
            // percentage.
            percents.push_back(action->get_percent());
            if (on_chunk)
                on_chunk(chunks);
        };
        return remote(options);
    }

    // Found by the final path, not by the temporary one; empty once the row has been removed.
    std::optional<Download> row() const
    {
        return dao->get_download(dao::EngineDAO::TransferLookup::of_path(file_path));
    }

    std::vector<qmfake::LoggedRequest> downloads() const { return requests_to("/files/default/"); }

    QString fs_id;
    // Identifies the row. The bytes go to file_out, and that is the file the tests read.
    const QString file_path = home.file("sync/data.bin");
    const QString file_out = home.file("staging/data.bin");
    int chunks = 0;
    std::vector<double> percents;
    // Called with the running chunk number, starting at 1.
    std::function<void(int)> on_chunk;
};

// ----------------------------------------------------------------- one go or chunks

struct SizeCase
{
    qint64 size;
    int chunks; // 0: written in one go, without checks between chunks
    friend void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.size << " bytes"; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one from the fixture.
struct DownloadSizes : DownloadTest, ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(DownloadSizes, AnswersAboveTheTemporaryFileLimitAreWrittenInChunks)
{
    const QByteArray content = content_of_size(GetParam().size);
    const QString url = put(content);
    Remote& remote = downloader();

    EXPECT_EQ(remote.download(url, file_path, file_out, md5(content),
                  { 42, QStringLiteral("engine-uid"), false, std::nullopt }),
        file_out);

    EXPECT_EQ(read_file(file_out), content);
    EXPECT_EQ(chunks, GetParam().chunks);
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_FALSE(downloads()[0].has_header("Range")) << "nothing to resume";
    const auto stored = row();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, TransferStatus::DONE);
    EXPECT_EQ(stored->filesize, content.size());
    EXPECT_EQ(stored->doc_pair, 42);
    EXPECT_EQ(stored->engine, "engine-uid");
    EXPECT_EQ(stored->tmpname, file_out);
    EXPECT_EQ(stored->url, url);
    // A download in one go never runs the callback, so there are no percentages to look at.
    if (GetParam().chunks) {
        EXPECT_DOUBLE_EQ(stored->progress, 100.0);
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_DOUBLE_EQ(percents.back(), 100.0);
    }
    EXPECT_FALSE(Action::get_current_action()) << "the activities end with the download";
}

// Exactly 10 MiB is not above the limit and goes in one go. One byte more makes ten full chunks
// and an eleventh of a single byte.
INSTANTIATE_TEST_SUITE_P(TmpFileLimit, DownloadSizes,
    ::testing::Values(SizeCase { 10 * MiB, 0 }, SizeCase { 10 * MiB + 1, 11 }));

// The JSON answers read whole are capped; a file's content never is, held in
// memory below the temporary-file limit or written in chunks above it.
TEST_F(DownloadTest, ContentLargerThanAnyJsonAnswerIsDownloaded)
{
    const QByteArray content = content_of_size(80 * MiB);
    const QString url = put(content);
    // With a limit of 10 the 80 MiB are written in chunks; with 100 they fit below it and are held
    // in memory.
    for (const double limit : { 10.0, 100.0 }) {
        SCOPED_TRACE(limit);
        options().set(QStringLiteral("tmp_file_limit"), limit, Setter::Manual);
        // Without this the second round would find the complete file of the first and try to
        // resume it.
        QFile::remove(file_out);
        EXPECT_EQ(downloader().download(url, file_path, file_out, md5(content)), file_out);
        EXPECT_EQ(read_file(file_out).size(), content.size());
        EXPECT_EQ(md5(read_file(file_out)), md5(content));
    }
    // Without paths the call returns the bytes themselves instead of a file name.
    EXPECT_EQ(downloader().download(url).size(), content.size()) << "whole, in memory";
}

TEST_F(DownloadTest, StreamContentFetchesTheItemAndRemovesItsRowAfterward)
{
    const QByteArray content = content_of_size(11 * MiB);
    put(content);
    // Takes the item's id and looks up the address itself, unlike download(). The row serves only
    // while the transfer runs and is gone on return.
    EXPECT_EQ(downloader().stream_content(fs_id, file_path, file_out), file_out);
    EXPECT_EQ(read_file(file_out), content);
    EXPECT_FALSE(row());

    EXPECT_THROW(downloader().stream_content(
                     "defaultFileSystemItemFactory#default#0000dead-beef", file_path, file_out),
        NotFound);
}

TEST_F(DownloadTest, AnEmptyDigestIsAcceptedWithAWarning)
{
    const QByteArray content = content_of_size(MiB);
    const QString url = put(content);
    LogCapture logs;
    // With no digest there is nothing to compare, so the download still ends as DONE and leaves
    // just one warning.
    downloader().download(url, file_path, file_out, QString());
    EXPECT_EQ(read_file(file_out), content);
    EXPECT_EQ(logs.count(spdlog::level::warn, "Empty or non-standard digest"), 1);
    EXPECT_EQ(row()->status, TransferStatus::DONE);
}

TEST_F(DownloadTest, AnAddressOutsideTheServerIsRefusedBeforeAnyRequest)
{
    put(content_of_size(10));
    Remote& remote = downloader();
    // Cleared again after the Remote is made, so the empty log below speaks for download() alone.
    server.clear_requests();
    EXPECT_THROW(
        remote.download("http://elsewhere.invalid/files/default/x", file_path, file_out, QString()),
        ValueError);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(QFileInfo::exists(file_out));
}

// ----------------------------------------------------------------- resumption

struct ResumeCase
{
    // Becomes the suffix of the test name, where GoogleTest allows only letters, digits and
    // underscores.
    const char* name;
    qint64 size;
    // Zero means an empty file that exists. It is resumed like any other, with "bytes=0-" and a
    // 206 answer.
    qint64 on_disk;
    bool ignore_range; // the server answers 200 with the whole file
    bool chunked;
    friend void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }
};

struct DownloadResume : DownloadTest, ::testing::WithParamInterface<ResumeCase>
{
};

TEST_P(DownloadResume, ThePartialFileIsCompletedWithTheRightBytes)
{
    const ResumeCase& c = GetParam();
    const QByteArray content = content_of_size(c.size);
    const QString url = put(content);
    // A true prefix of the server's content, so old and fetched bytes together give the right
    // digest.
    write_file(file_out, content.left(static_cast<int>(c.on_disk)));
    // The server then sends the whole file although a part is on disk, so that part has to be
    // replaced. Appending would turn 8 MiB into 11.
    if (c.ignore_range)
        server.add_fault({ QStringLiteral("files/default/"), 0, -1, 0, -1, true });

    downloader().download(url, file_path, file_out, md5(content));

    EXPECT_EQ(read_file(file_out), content) << "never the old bytes twice";
    ASSERT_FALSE(downloads().empty());
    EXPECT_EQ(downloads()[0].header("Range"), QStringLiteral("bytes=%1-").arg(c.on_disk));
    EXPECT_EQ(downloads()[0].status, c.ignore_range ? 200 : 206);
    EXPECT_EQ(chunks > 0, c.chunked);
    if (c.chunked) {
        // Shares of the whole file, from the bytes already there.
        const qint64 from = c.ignore_range ? 0 : c.on_disk;
        // For 14 MiB with 3 on disk the first chunk reports 4/14, about 28.6 percent. When the
        // range is ignored, 12 MiB starts from nothing and reports 1/12, about 8.3.
        EXPECT_DOUBLE_EQ(percents.front(), 100.0 * double(from + MiB) / double(c.size));
        EXPECT_DOUBLE_EQ(percents.back(), 100.0);
    }
    EXPECT_EQ(row()->status, TransferStatus::DONE);
}

// In "chunks" the missing 11 MiB are themselves above the 10 MiB limit, while "one_go" lacks only
// 5 MiB.
INSTANTIATE_TEST_SUITE_P(Range, DownloadResume,
    ::testing::Values(ResumeCase { "one_go", 8 * MiB, 3 * MiB, false, false },
        ResumeCase { "chunks", 14 * MiB, 3 * MiB, false, true },
        ResumeCase { "from_empty", 2 * MiB, 0, false, false },
        ResumeCase { "ignored_one_go", 8 * MiB, 3 * MiB, true, false },
        ResumeCase { "ignored_chunks", 12 * MiB, 3 * MiB, true, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AReadOnlyStagingFileIsWrittenAndLockedAgain)
{
    const QByteArray content = content_of_size(2 * MiB);
    const QString url = put(content);
    write_file(file_out, content.left(MiB));
    // Both the file and its folder are locked, so the download has to unlock them to append and
    // must restore both afterwards.
    set_path_readonly(file_out);
    set_path_readonly(home.file("staging"));

    downloader().download(url, file_path, file_out, md5(content));

    EXPECT_EQ(read_file(file_out), content);
    EXPECT_FALSE(path_is_writable(file_out));
    EXPECT_FALSE(path_is_writable(home.file("staging")));
    // On POSIX systems files in a read-only folder cannot be deleted, which would hinder the
    // removal of the temporary home.
    unset_path_readonly(home.file("staging"));
}

TEST_F(DownloadTest, AResumePastTheEndStartsOverWithoutRange)
{
    // A left-over as long as the file: the server refuses the range (416).
    const QByteArray content = content_of_size(2 * MiB, 7);
    const QString url = put(content);
    // Another seed gives the same length with other bytes, so keeping the left-over would show in
    // the content. The range asked for would begin at byte 2097152, just past the last one.
    write_file(file_out, content_of_size(2 * MiB, 8));

    downloader().download(url, file_path, file_out, md5(content));

    EXPECT_EQ(read_file(file_out), content);
    ASSERT_EQ(downloads().size(), 2u);
    EXPECT_EQ(downloads()[0].status, 416);
    EXPECT_FALSE(downloads()[1].has_header("Range"));
}

TEST_F(DownloadTest, AMismatchingDigestDeletesTheFileAndLeavesTheRowUndone)
{
    // A partial file whose bytes are not the server's: the resumed file is
    // complete in size but not in content, and the check catches it.
    for (const qint64 size : { 4 * MiB, 12 * MiB }) {
        const QByteArray content = content_of_size(size);
        const QString url = put(content, QStringLiteral("file-%1").arg(size));
        write_file(file_out, content_of_size(3 * MiB, 99));
        LogCapture logs;

        try {
            downloader().download(url, file_path, file_out, md5(content));
            ADD_FAILURE() << "no CorruptedFile for " << size;
        } catch (const quarmo::CorruptedFile& e) {
            EXPECT_EQ(e.path(), file_out);
            EXPECT_EQ(e.expected(), md5(content));
        }
        EXPECT_FALSE(QFileInfo::exists(file_out));
        EXPECT_TRUE(logs.contains("Removing the temporary file"));
        ASSERT_TRUE(row());
        // Not DONE, so the row does not claim a file that has just been deleted.
        EXPECT_EQ(row()->status, TransferStatus::ONGOING);
        EXPECT_FALSE(Action::get_current_action());
        // Both rounds use the same final path, so the row must go before the next one starts.
        dao->remove_transfer("download", std::nullopt, file_path);
    }
}

// ----------------------------------------------------------------- control channel

struct StopCase
{
    const char* name;
    TransferStatus status;
    friend void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }
};

struct DownloadStop : DownloadTest, ::testing::WithParamInterface<StopCase>
{
};

TEST_P(DownloadStop, ARowChangedMidDownloadStopsItAfterThatChunk)
{
    const QByteArray content = content_of_size(30 * MiB);
    const QString url = put(content);
    std::shared_ptr<FileAction> action;
    // Holds references to locals of this test, and is cleared before the second download.
    on_chunk = [&](int chunk) {
        if (chunk != 10)
            return;
        // What the user interface does from its own thread.
        action = std::dynamic_pointer_cast<FileAction>(Action::get_current_action());
        // A copy of the stored row with only its status changed; the download learns of it through
        // the database, not through a shared object.
        Download changed = *row();
        changed.status = GetParam().status;
        dao->set_transfer_status("download", changed);
    };
    Remote& remote = downloader();

    qint64 stopped_uid = 0;
    // Written out rather than with EXPECT_THROW because the transfer id is read from the
    // exception.
    try {
        remote.download(url, file_path, file_out, md5(content));
        ADD_FAILURE() << "the download went on";
    } catch (const DownloadPaused& e) {
        stopped_uid = e.transfer_id();
    }
    // The row is looked at after each chunk, so the change made during the tenth lets no eleventh
    // through.
    EXPECT_EQ(chunks, 10);
    // The two fallbacks differ, 0 here and -1 for a row without uid, so they cannot match each
    // other by accident.
    EXPECT_EQ(stopped_uid, row()->uid.value_or(-1));
    // 10 of 30 MiB, so the row holds the progress of the very chunk that stopped it.
    EXPECT_NEAR(row()->progress, 100.0 / 3, 0.01);
    EXPECT_EQ(QFileInfo(file_out).size(), 10 * MiB) << "the partial file stays";
    ASSERT_TRUE(action);
    // The speed drops to 0 on a stop instead of keeping the last chunk's value. The shared pointer
    // taken in the callback keeps the action readable after the download has ended.
    EXPECT_EQ(action->last_chunk_transfer_speed.load(), 0.0);
    EXPECT_TRUE(action->finished());

    // Resumed later from where it stopped.
    dao->resume_transfer("download", *row()->uid);
    on_chunk = nullptr;
    remote.download(url, file_path, file_out, md5(content));
    EXPECT_EQ(read_file(file_out), content);
    EXPECT_EQ(downloads().back().header("Range"), QStringLiteral("bytes=%1-").arg(10 * MiB));
    EXPECT_EQ(row()->status, TransferStatus::DONE);
}

// Each of these statuses ends the download with DownloadPaused; the exception does not tell them
// apart by type.
INSTANTIATE_TEST_SUITE_P(Status, DownloadStop,
    ::testing::Values(StopCase { "paused", TransferStatus::PAUSED },
        StopCase { "suspended", TransferStatus::SUSPENDED },
        StopCase { "cancelled", TransferStatus::CANCELLED }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, TheCreatorsCheckStopsADownloadAndTheFileStaysForLater)
{
    const QByteArray content = content_of_size(12 * MiB);
    const QString url = put(content);
    // Thrown after the second chunk is on disk, hence the 2 MiB below. Unlike a stop through the
    // row, this leaves the status at ONGOING.
    on_chunk = [](int chunk) {
        if (chunk == 2)
            throw ThreadInterrupt();
    };
    EXPECT_THROW(downloader().download(url, file_path, file_out, md5(content)), ThreadInterrupt);
    EXPECT_EQ(QFileInfo(file_out).size(), 2 * MiB);
    EXPECT_EQ(row()->status, TransferStatus::ONGOING);
    EXPECT_FALSE(Action::get_current_action());
}

TEST_F(DownloadTest, TheRowGetsItsProgressAtMostOnceASecond)
{
    const QByteArray content = content_of_size(40 * MiB);
    const QString url = put(content);
    std::atomic<int> writes { 0 };
    const QString db = dao->db();
    // The hook only counts: returning 0 lets the statement run, as the final progress of 100
    // confirms. It matches the beginning of the SQL text, so rewording that statement leaves the
    // count at 0 and fails the lower bound.
    dao::ScopedFaultHook count([&](const QString& database, const QString& sql) {
        if (database == db && sql.startsWith("UPDATE Downloads SET progress"))
            ++writes;
        return 0;
    });
    QElapsedTimer timer;
    timer.start();
    downloader().download(url, file_path, file_out, md5(content));
    // Whole seconds, rounded down.
    const qint64 seconds = timer.elapsed() / 1000;

    EXPECT_EQ(chunks, 40) << "every chunk is still checked";
    // The first chunk, the last, and one a second between them.
    EXPECT_GE(writes.load(), 2);
    // A run of 3.4 seconds allows 2 + 3 = 5 writes, far fewer than its 40 chunks.
    EXPECT_LE(writes.load(), 2 + seconds);
    EXPECT_DOUBLE_EQ(row()->progress, 100.0);
    EXPECT_EQ(read_file(file_out), content);
}

} // namespace
} // namespace qferrow::testing
