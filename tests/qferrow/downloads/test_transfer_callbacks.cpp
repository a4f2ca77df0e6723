// The callback triples on their own: chunk timing into transfer speeds on a
// manual clock, and the upload rows that stop (or do not stop) an upload.
#include <gtest/gtest.h>

#include "qferrow/engine/activity.h"
#include "qferrow/exceptions.h"
#include "qferrow/remote/remote_fixture.h"
#include "support/manual_clock.h"

namespace qferrow::testing {
namespace {

// Calls the members of a Remote's upload_callback() by hand, with no request sent, and checks what
// they leave behind. Each test that needs an activity starts a DownloadAction or UploadAction,
// which the members then find as the current one. chunk() runs the members in order, so an
// exception from one keeps the later ones from running. Elapsed time comes from a ManualClock
// handed over in RemoteOptions, and pausing is driven by upload rows written through dao.
constexpr qint64 MiB = 1024 * 1024;

struct CallbackTest : RemoteFixture
{
    // The current action outlives a test unless it is finished here, and the next test would then
    // find it. The clock must run freely before the remotes go, since a worker of theirs may be
    // waiting on time that nobody advances any more.
    ~CallbackTest() override
    {
        Action::finish_action();
        clock.set_free_running(true); // the metrics worker ticks on it too
        // The remotes hold a pointer to clock, a member of this struct that is destroyed before
        // the base class, so they are cleared while it still exists.
        remotes.clear();
    }

    Remote& timed()
    {
        RemoteOptions options;
        options.clock = &clock;
        return remote(options);
    }

    // One chunk as the library reports it: the three members in order.
    void chunk(Remote& remote)
    {
        for (const auto& call : remote.upload_callback())
            call({ MiB, 0, std::nullopt });
    }

    ManualClock clock;
};

TEST_F(CallbackTest, SpeedIsMeasuredOverWindowsLongerThanOneSecond)
{
    Remote& remote = timed();
    // A download action goes through the upload members here: the timing depends on the current
    // action, not on the direction.
    const auto action = DownloadAction::start(home.file("a.bin"), 100 * MiB);
    action->chunk_size = MiB;
    action->chunk_transfer_start_time_ns = clock.monotonic_ns();

    std::vector<double> speeds;
    for (int i = 1; i <= 10; ++i) {
        // A quarter of a second is exact in binary, so the sums carry no rounding and chunk 4 ends
        // at exactly 1 s.
        clock.advance(0.25);
        chunk(remote);
        speeds.push_back(action->last_chunk_transfer_speed.load());
        if (i == 5) {
            EXPECT_EQ(action->chunk_transfer_start_time_ns.load(), 1'250'000'000)
                << "the next window opens as the last one closes";
        }
    }
    // Chunk 4 ends exactly 1 s in: no speed yet; chunk 5, 5 MiB in 1.25 s.
    EXPECT_EQ(speeds[3], 0.0);
    EXPECT_DOUBLE_EQ(speeds[4], 4.0 * MiB);
    EXPECT_EQ(speeds[8], speeds[4]) << "kept until the next window ends";
    EXPECT_DOUBLE_EQ(speeds[9], 4.0 * MiB) << "chunks 6 to 10 only";
    // Timing alone does not count chunks.
    EXPECT_EQ(action->transferred_chunks.load(), 0);
}

TEST_F(CallbackTest, AWholeTransferInOneRequestCountsItsSize)
{
    Remote& remote = timed();
    const auto action = UploadAction::start(home.file("a.bin"), 3 * MiB);
    action->chunk_transfer_start_time_ns = clock.monotonic_ns();
    // The action's whole 3 MiB over 2 s gives 1.5 MiB/s. The 1 MiB that chunk() reports would give
    // only 0.5, so the speed does not come from the reported progress.
    clock.advance(2);
    chunk(remote);
    EXPECT_DOUBLE_EQ(action->last_chunk_transfer_speed.load(), 1.5 * MiB);
}

TEST_F(CallbackTest, WithoutACurrentActivityTheCallbacksDoNothing)
{
    Remote& remote = timed();
    EXPECT_NO_THROW(chunk(remote));
}

TEST_F(CallbackTest, ASyncUploadRowNoLongerOngoingRaisesUploadPaused)
{
    Remote& remote = timed();
    const QString path = home.file("sync/a.bin");
    Upload upload(std::nullopt, path, TransferStatus::ONGOING, "engine");
    upload.doc_pair = 7;
    dao->save_upload(upload);
    const auto action = UploadAction::start(path, 10 * MiB, nullptr, "engine", 7);
    // A nonzero speed beforehand makes the reset to 0 visible once the upload is stopped.
    action->last_chunk_transfer_speed = 123.0;

    EXPECT_NO_THROW(chunk(remote));
    for (const TransferStatus status : { TransferStatus::PAUSED, TransferStatus::CANCELLED }) {
        upload.status = status;
        dao->set_transfer_status("upload", upload);
        // Caught by hand because the exception must also carry the uid that save_upload() gave the
        // row.
        try {
            chunk(remote);
            ADD_FAILURE() << "no UploadPaused";
        } catch (const UploadPaused& e) {
            EXPECT_EQ(e.transfer_id(), *upload.uid);
        }
        EXPECT_EQ(action->last_chunk_transfer_speed.load(), 0.0);
    }
}

TEST_F(CallbackTest, ADirectTransferUploadIsLeftToItsUploader)
{
    Remote& remote = timed();
    const QString path = home.file("big.iso");
    Upload upload(std::nullopt, path, TransferStatus::ONGOING, "engine");
    upload.is_direct_transfer = true;
    dao->save_dt_upload(upload); // no session: stored CANCELLED
    ASSERT_EQ(upload.status, TransferStatus::CANCELLED);
    UploadAction::start(path, 10 * MiB, nullptr, "engine");
    // The same stored status, CANCELLED, raises UploadPaused for the sync row of the previous
    // test.
    EXPECT_NO_THROW(chunk(remote));
}

TEST_F(CallbackTest, TheCreatorsCheckRunsBetweenTheTwoAndItsErrorSkipsTheLast)
{
    int checks = 0;
    RemoteOptions options;
    options.clock = &clock;
    options.upload_callback = [&checks] {
        // The first run passes and the second throws. The count of transferred chunks stays at 1
        // after that, which shows that it is advanced by the member behind this check.
        if (++checks == 2)
            throw ThreadInterrupt();
    };
    Remote& remote = this->remote(options);
    const auto action = UploadAction::start(home.file("a.bin"), 10 * MiB);
    chunk(remote);
    EXPECT_EQ(action->transferred_chunks.load(), 1);
    EXPECT_THROW(chunk(remote), ThreadInterrupt);
    EXPECT_EQ(action->transferred_chunks.load(), 1);
    EXPECT_EQ(remote.upload_callback().size(), 3u);
}

} // namespace
} // namespace qferrow::testing
