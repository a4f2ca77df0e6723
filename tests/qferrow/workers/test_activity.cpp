// The per-thread activity registry and the file actions that report the
// progress of transfers to the application's thread.
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gmock/gmock.h>

#include "qferrow/engine/activity.h"
#include "qferrow/exceptions.h"
#include "qferrow/utils.h"

using namespace qferrow;

namespace {

// Runs `body` on a thread of its own and waits for it.
template <typename F>
void on_other_thread(F body)
{
    // The body is copied into the thread, but what it captures by reference stays on the caller's
    // stack. The join below keeps those variables alive for the whole run and makes plain writes
    // to them visible to the caller afterwards, without atomics.
    std::thread thread(body);
    thread.join();
}

// Keeps every call it receives, with the thread it ran on and what the
// action said at that moment.
class Reporter : public QObject, public ActionReporter
{
public:
    // The action is held by shared pointer, so a stored call keeps it alive until `calls` is
    // cleared. The percent is copied at delivery and does not follow later changes.
    struct Call
    {
        ActionPtr action;
        QThread* thread;
        double percent;
    };
    std::vector<Call> calls;

    void action_progressing(const ActionPtr& action) override
    {
        calls.push_back({ action, QThread::currentThread(), action->get_percent() });
    }
    QObject* reporter_object() override { return this; }

    // Delivers the queued calls (this test's thread is the application's).
    void deliver(std::size_t expected)
    {
        // The ten-second bound turns a lost call into a failed size check in the caller rather
        // than a hang.
        QElapsedTimer timer;
        timer.start();
        while (calls.size() < expected && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // One more round after the expected number was reached picks up surplus calls, so the
        // caller's exact size check catches too many as well as too few.
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST(ActionRegistry, EachThreadHasItsOwnCurrentAction)
{
    // start() both registers the action for the calling thread and returns it, so the registry and
    // `mine` share one object. Id 0 in the lookup below means the calling thread.
    const ActionPtr mine = Action::start(QStringLiteral("Full local scan"));
    EXPECT_EQ(Action::get_current_action(), mine);
    EXPECT_EQ(Action::get_current_action(0), mine);
    EXPECT_EQ(Action::get_current_action(current_thread_id()), mine);

    qint64 other_id = 0;
    // Starts non-null, so the nullptr found after the join can only have been written by the other
    // thread.
    ActionPtr seen_there = mine;
    on_other_thread([&] {
        other_id = current_thread_id();
        seen_there = Action::get_current_action();
        Action::finish_action(); // none registered here: nothing happens
        // Left unfinished: the entry outlives its thread, which is why get_actions() still lists
        // it after the join.
        Action::start(QStringLiteral("Remote scanning"));
    });
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_NE(other_id, current_thread_id());
    const auto all = Action::get_actions();
    EXPECT_EQ(all.value(current_thread_id()), mine);
    // Must stop the test on failure, since the next line dereferences the pointer.
    ASSERT_TRUE(all.value(other_id));
    EXPECT_EQ(all.value(other_id)->type(), "Remote scanning");

    // A new action replaces the old one without finishing it.
    const ActionPtr next = Action::start(QStringLiteral("Dequeue delete"), 12.5);
    EXPECT_FALSE(mine->finished());
    EXPECT_EQ(Action::get_current_action(), next);
    // Finishing marks the action and removes this thread's entry from the registry. `next` still
    // owns the object, so its state can be read afterwards.
    Action::finish_action();
    EXPECT_TRUE(next->finished());
    EXPECT_EQ(Action::get_current_action(), nullptr);
    EXPECT_FALSE(Action::get_actions().contains(current_thread_id()));
}

TEST(ActionRegistry, TooltipEndsTheActivityEvenWhenTheOperationFails)
{
    QString during;
    // tooltip() registers an action under this name, runs the callable on the same thread and ends
    // the action before it returns.
    tooltip(QStringLiteral("Dequeue folder scan"),
        [&] { during = Action::get_current_action()->type(); });
    EXPECT_EQ(during, "Dequeue folder scan");
    EXPECT_EQ(Action::get_current_action(), nullptr);

    // The error passes through tooltip() to the caller, yet the activity must not stay registered,
    // or the thread would seem busy cleaning up forever.
    EXPECT_THROW(tooltip(QStringLiteral("Clean up folder"),
                     [] { throw OSError(ENOSPC, QStringLiteral("full")); }),
        OSError);
    EXPECT_EQ(Action::get_current_action(), nullptr);
}

TEST(ActionText, TypeAloneOrWithItsProgress)
{
    EXPECT_EQ(Action::start(QStringLiteral("Remote scanning"))->to_string(), "Remote scanning");
    // The given progress is printed with one decimal, so 42 becomes 42.0; without a progress the
    // parentheses are left out altogether.
    EXPECT_EQ(Action::start(QStringLiteral("Remote scanning"), 42)->to_string(),
        "Remote scanning(42.0%)");
    const QVariantMap data = Action::start(QStringLiteral("Idle"), 3.5)->export_data();
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical whatever the order
    // of insertion.
    EXPECT_EQ(data.keys(), QStringList({ "action_type", "progress", "uid" }));
    EXPECT_EQ(data.value("progress").toDouble(), 3.5);
    Action::finish_action();
}

TEST(FileActionPercent, FollowsTheSizeRules)
{
    struct Case
    {
        const char* what;
        qint64 size;
        // Set to 0.0 and never set are different cases: an empty file is complete once progress
        // was reported, even though the number is still zero.
        std::optional<double> progress; // none: never set
        double percent;
        bool uploaded;
        const char* text;
    };
    // The percent is progress over size, capped at 100: 100 of 400 gives 25, and 1000 of 400 gives
    // 100. With a size of -1 it stays 0 whatever the progress, and the text drops the bracketed
    // size. The text also leaves out a percent of zero.
    const Case cases[] = {
        { "empty, nothing sent yet", 0, std::nullopt, 0.0, false, "Upload('a.txt'[0])" },
        { "empty, sent", 0, 0.0, 100.0, true, "Upload('a.txt'[0]-100.0)" },
        { "unknown size", -1, 500.0, 0.0, false, "Upload('a.txt')" },
        { "a quarter", 400, 100.0, 25.0, false, "Upload('a.txt'[400]-25.0)" },
        { "a third", 3, 1.0, 100.0 / 3, false, "Upload('a.txt'[3]-33.333333333333336)" },
        { "exactly all", 400, 400.0, 100.0, true, "Upload('a.txt'[400]-100.0)" },
        { "past the size", 400, 1000.0, 100.0, true, "Upload('a.txt'[400]-100.0)" },
        { "nothing yet", 400, std::nullopt, 0.0, false, "Upload('a.txt'[400])" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto action = UploadAction::start(QStringLiteral("/tmp/x/a.txt"), c.size);
        // Skipping the call keeps the "never set" state; passing 0 instead would turn the first
        // case into an uploaded file.
        if (c.progress)
            action->set_progress(*c.progress);
        EXPECT_DOUBLE_EQ(action->get_percent(), c.percent);
        EXPECT_EQ(action->uploaded(), c.uploaded);
        EXPECT_EQ(action->to_string(), c.text);
    }
    Action::finish_action();
}

TEST(FileActionExport, EveryKindExportsItsWholeMapping)
{
    const auto download = DownloadAction::start(
        QStringLiteral("/home/u/Quarmo/report.pdf"), 2048, QStringLiteral("/tmp/dl/report.pdf"));
    // 512 of 2048 bytes is the 25.0 expected below.
    download->set_progress(512);
    download->last_chunk_transfer_speed = 1024.5;
    // The whole map is compared, so an added, dropped or renamed key fails here. Without an engine
    // or a pair, those keys are still present, holding an empty string and an invalid variant.
    EXPECT_EQ(download->export_data(),
        QVariantMap({ { "uid", download->uid() }, { "action_type", "Download" },
            { "progress", 25.0 }, { "size", 2048 }, { "name", "report.pdf" },
            { "filepath", "/home/u/Quarmo/report.pdf" }, { "tmppath", "/tmp/dl/report.pdf" },
            { "empty", false }, { "uploaded", false }, { "speed", 1024.5 },
            { "is_direct_transfer", false }, { "engine", "" }, { "doc_pair", QVariant() } }));

    const auto verification = VerificationAction::start(QStringLiteral("/d/e.bin"), 10);
    // A missing temporary path is exported as the text "None", not as an empty or invalid value.
    EXPECT_EQ(verification->export_data().value("tmppath"), "None");
    EXPECT_EQ(verification->export_data().value("action_type"), "Verification");

    const auto upload = UploadAction::start(
        QStringLiteral("/data/notes.md"), 0, nullptr, QStringLiteral("engine-1"), 42);
    upload->set_direct_transfer(true);
    // Reporting zero bytes of a zero-byte file completes it, hence progress 100.0 and uploaded
    // true below.
    upload->set_progress(0);
    EXPECT_EQ(upload->export_data(),
        QVariantMap({ { "uid", upload->uid() }, { "action_type", "Upload" }, { "progress", 100.0 },
            { "size", 0 }, { "name", "notes.md" }, { "filepath", "/data/notes.md" },
            { "tmppath", "None" }, { "empty", true }, { "uploaded", true }, { "speed", 0.0 },
            { "is_direct_transfer", true }, { "engine", "engine-1" }, { "doc_pair", 42 } }));

    const auto linking = LinkingAction::start(
        QStringLiteral("/data/notes.md"), 300, nullptr, QStringLiteral("engine-1"), 42);
    // The linking export is the upload's apart from the keys changed here. Progress 100.0 and
    // uploaded true are kept although no progress was set: linking counts as fully transferred
    // from its start.
    QVariantMap expected = upload->export_data();
    expected.insert("uid", linking->uid());
    expected.insert("action_type", "Linking");
    expected.insert("size", 300);
    expected.insert("empty", false);
    expected.insert("is_direct_transfer", false);
    expected.insert("finalizing_status", "");
    EXPECT_EQ(linking->export_data(), expected);
    Action::finish_action();
}

TEST(FileActionReporting, ProgressReachesTheApplicationThreadQueuedAndAlive)
{
    Reporter reporter;
    // Observes the action without owning it, so it tells when the last owner has let go.
    std::weak_ptr<Action> left;
    int done = 0;
    on_other_thread([&] {
        const auto upload = UploadAction::start(
            QStringLiteral("/data/big.iso"), 1000, &reporter, QStringLiteral("engine-1"), 7);
        // Connected without a context object, the lambda runs directly in the emitting thread.
        // That thread has been joined before `done` is read, so a plain int is enough.
        QObject::connect(upload.get(), &FileAction::done, [&](const ActionPtr&) { ++done; });
        upload->set_progress(250);
        upload->set_progress(1000);
        // Drops the registry's reference. Once the lambda returns, its own pointer is gone too,
        // and the queued calls are the only owners left.
        Action::finish_action();
        left = upload;
    });
    // Nothing reached the application while its thread did not run its events.
    EXPECT_TRUE(reporter.calls.empty());
    EXPECT_FALSE(left.expired()); // the queued calls keep it alive
    reporter.deliver(2);
    ASSERT_EQ(reporter.calls.size(), 2u);
    for (const auto& call : reporter.calls) {
        EXPECT_EQ(call.thread, QThread::currentThread());
        EXPECT_EQ(call.action->type(), "Upload");
        // Read when delivered, not when emitted.
        EXPECT_EQ(call.percent, 100.0);
    }
    // Counted once, although the action both reached its full size and was finished.
    EXPECT_EQ(done, 1);
    // The delivered calls held the last references, so clearing them must destroy the action.
    reporter.calls.clear();
    EXPECT_TRUE(left.expired());

    on_other_thread([&] {
        const auto linking = LinkingAction::start(
            QStringLiteral("/data/big.iso"), 1000, &reporter, QStringLiteral("engine-1"), 7);
        linking->set_finalizing_status(QStringLiteral("Error"));
        Action::finish_action();
    });
    // Two calls are expected although set_progress() is not called for this action.
    reporter.deliver(2);
    ASSERT_EQ(reporter.calls.size(), 2u);
    EXPECT_EQ(reporter.calls[1].action->get_percent(), 100.0);
    // The status belongs to FileAction, so the base pointer must be cast down. This holds because
    // the only action reported since the clear is the linking one.
    EXPECT_EQ(std::static_pointer_cast<FileAction>(reporter.calls[1].action)->finalizing_status(),
        "Error");
}
