// Workers on real threads, their time driven by a manual clock: polls, the
// pause wait, queued slot calls, stopping, and a worker that will not stop.
#include <atomic>
#include <future>
#include <thread>

#include <QMetaObject>
#include <QThreadPool>
#include <gmock/gmock.h>

#include "qferrow/engine/workers.h"
#include "qferrow/exceptions.h"
#include "qferrow/objects.h"
#include "qferrow/options/log_capture.h"
#include "qferrow/repr.h"
#include "support/manual_clock.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::ManualClock;
using ::testing::HasSubstr;

namespace {

// Lets the loop run on its own clock again, then stops it.
void stop_freely(ManualClock* clock, Worker& worker)
{
    // Must come before stop(): a thread asleep on the manual clock wakes only when time moves, so
    // stop() would otherwise wait for it until its timeout. The clock is null for a worker on
    // which use() was not called.
    if (clock)
        clock->set_free_running(true);
    worker.stop();
}

class CountingPoller : public PollWorker
{
public:
    // The interval is in seconds of the worker's clock.
    explicit CountingPoller(int interval)
        : PollWorker(interval, QStringLiteral("CountingPoller"))
    { }
    // Stopping here, and not in a base destructor, ends the thread while the members and overrides
    // that its loop uses still exist.
    ~CountingPoller() override { stop_freely(manual, *this); }
    void use(ManualClock& clock)
    {
        // Remembered for the destructor, so the clock has to outlive the worker. The fixture's
        // clock does, as the workers are locals of the test body.
        manual = &clock;
        set_clock(clock);
    }
    ManualClock* manual = nullptr;

    // Atomic because the loop's thread writes and reads these while the test's thread does the
    // same.
    std::atomic<int> polls { 0 };
    std::atomic<bool> enabled { true };
    std::atomic<bool> succeed { true };
    std::atomic<int> follow_up { 0 }; // poll_in() asked for by the next poll, in seconds

protected:
    bool enable() const override { return enabled.load(); }
    bool poll() override
    {
        ++polls;
        // exchange() takes the request and resets it in one step, so only a single poll acts on
        // it; a plain read would make each later poll ask again.
        if (const int seconds = follow_up.exchange(0))
            poll_in(seconds);
        return succeed.load();
    }
};

// Counts its turns; records where its queued slot ran.
class TurnWorker : public Worker
{
    Q_OBJECT

public:
    TurnWorker()
        : Worker(QStringLiteral("TurnWorker"))
    {
        // QThread emits started() from the new thread, and a direct connection runs the slot where
        // the signal is emitted, so run() executes there and not in the thread that called
        // start().
        connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    }
    ~TurnWorker() override { stop_freely(manual, *this); }
    void use(ManualClock& clock)
    {
        manual = &clock;
        set_clock(clock);
    }
    ManualClock* manual = nullptr;

    std::atomic<int> turns { 0 };
    // Counts entries into execute(), so it grows by one for each start that reaches the loop,
    // while `turns` grows within a single run.
    std::atomic<int> runs { 0 };
    std::atomic<QThread*> slot_thread { nullptr };
    // Stays -1 until poke() has run, as 0 is a valid turn number.
    std::atomic<int> slot_turn { -1 };

public Q_SLOTS:
    void poke()
    {
        slot_thread.store(QThread::currentThread());
        slot_turn.store(turns.load());
    }

protected:
    void execute() override
    {
        ++runs;
        for (;;) {
            // The loop has no condition or break: a quit takes it out from inside this call.
            // Queued slots and the pause wait also happen here, before the count goes up, so a
            // held worker gains no turn.
            interact();
            ++turns;
            // Ten milliseconds on the worker's clock. With the manual clock, advancing 0.01
            // seconds therefore gives exactly one more turn.
            clock().sleep(std::chrono::milliseconds(10));
        }
    }
};

class Clocked : public ::testing::Test
{
protected:
    ManualClock clock;
};

using PollWorkerTest = Clocked;
using WorkerTest = Clocked;

} // namespace

TEST_F(PollWorkerTest, PollsAtStartThenEveryIntervalAndAtOnceWhenForced)
{
    CountingPoller worker(10);
    worker.use(clock);
    EXPECT_EQ(worker.get_last_poll(), -1);
    worker.start();
    // Returns once the worker sleeps on the clock. Its thread is then idle, so the counters have
    // settled and can be compared exactly.
    ASSERT_TRUE(clock.wait_for_sleepers());
    EXPECT_EQ(worker.polls, 1);
    // Seconds since the last successful poll, not a time of day; before the first one it is -1.
    EXPECT_EQ(worker.get_last_poll(), 0);
    EXPECT_EQ(worker.get_next_poll(), 10);

    // Nine one-second steps leave the worker one second short of its interval, so the last poll is
    // 9 seconds old and the next is due in 1.
    for (int tick = 1; tick < 10; ++tick)
        ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 1);
    EXPECT_EQ(worker.get_last_poll(), 9);
    EXPECT_EQ(worker.get_next_poll(), 1);
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 2);

    // Queued from this thread: delivered by the worker's next interaction step.
    QMetaObject::invokeMethod(&worker, "force_poll", Qt::QueuedConnection);
    // The worker is still asleep, so the queued call waits in its event queue and nothing has been
    // polled yet.
    EXPECT_EQ(worker.polls, 2);
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 3);
    // The forced poll came one second after the regular one and restarts the interval: 10 seconds
    // remain, not 9.
    EXPECT_EQ(worker.get_next_poll(), 10);
    // The metric gives the moment of the poll in epoch seconds, whereas get_last_poll() gives its
    // age. Both describe the poll made just now.
    EXPECT_EQ(worker.get_metrics().value("last_poll").toLongLong(), clock.epoch_seconds());
}

TEST_F(PollWorkerTest, AnEarlierPollAskedForDuringAPollStillComes)
{
    CountingPoller worker(10);
    worker.use(clock);
    worker.follow_up = 2; // the first poll asks for one two seconds later
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    // The request was made inside poll(), before the worker planned its next interval. Planning
    // must keep the earlier time, 2, and not overwrite it with 10.
    EXPECT_EQ(worker.get_next_poll(), 2);
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 2);
    EXPECT_EQ(worker.get_next_poll(), 10) << "then the interval again";

    // Asked for between polls: the earlier of the two.
    worker.poll_in(3);
    EXPECT_EQ(worker.get_next_poll(), 3);
    worker.poll_in(20);
    EXPECT_EQ(worker.get_next_poll(), 3);
}

TEST_F(PollWorkerTest, NeverPollsWhileDisabledButKeepsItsSchedule)
{
    CountingPoller worker(5);
    worker.use(clock);
    worker.enabled = false;
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    EXPECT_EQ(worker.get_next_poll(), 5);
    // Twelve seconds cover two due times, at 5 and 10 seconds, and both pass without a poll.
    for (int tick = 0; tick < 12; ++tick)
        ASSERT_TRUE(clock.advance_and_wait(1.0));
    // Being forced does not override enable(): the step at 13 seconds skips the poll too. It still
    // restarts the schedule, so 5 seconds remain afterwards where the old plan, due at 15, would
    // have left 2.
    worker.force_poll();
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 0);
    EXPECT_EQ(worker.get_last_poll(), -1);
    EXPECT_EQ(worker.get_next_poll(), 5);

    worker.enabled = true;
    // Enabling alone would leave the worker waiting for its 5 seconds; forcing makes the very next
    // step poll.
    worker.force_poll();
    ASSERT_TRUE(clock.advance_and_wait(1.0));
    EXPECT_EQ(worker.polls, 1);
}

TEST_F(PollWorkerTest, AFailedPollLeavesTheLastPollAndStillWaitsTheInterval)
{
    CountingPoller worker(3);
    worker.use(clock);
    worker.succeed = false;
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    // The poll did run, but returned false. It therefore counts as an attempt and is not recorded
    // as the last poll.
    EXPECT_EQ(worker.polls, 1);
    EXPECT_EQ(worker.get_last_poll(), -1);
    EXPECT_EQ(worker.get_next_poll(), 3);
    // With no successful poll the metric is 0, while get_last_poll() returns -1 for the same
    // state.
    EXPECT_EQ(worker.get_metrics().value("last_poll").toLongLong(), 0);
}

TEST_F(WorkerTest, AQueuedSlotRunsInTheWorkerThreadDuringAnInteractionStep)
{
    TurnWorker worker;
    worker.use(clock);
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    // Read while the worker sleeps, so the value cannot change before the clock is advanced.
    const int turns = worker.turns;
    QMetaObject::invokeMethod(&worker, "poke", Qt::QueuedConnection);
    // Asleep between two steps: the call waits for the next one.
    EXPECT_EQ(worker.slot_thread.load(), nullptr);
    ASSERT_TRUE(clock.advance_and_wait(0.01));
    EXPECT_EQ(worker.slot_thread.load(), worker.thread());
    // The slot ran inside interact(), ahead of the increment that follows it, so it saw the count
    // from before this turn.
    EXPECT_EQ(worker.slot_turn, turns);
}

TEST_F(WorkerTest, PauseHoldsTheLoopAtItsNextStepAndResumeReleasesIt)
{
    TurnWorker worker;
    worker.use(clock);
    worker.suspend(); // cleared by run
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    EXPECT_FALSE(worker.is_paused());
    EXPECT_TRUE(worker.is_started());
    // A suspension that survived the start would have held the loop in its first interact(), with
    // no turn counted.
    EXPECT_EQ(worker.turns, 1);

    worker.suspend();
    ASSERT_TRUE(clock.advance_and_wait(0.01)); // now in the pause wait
    const int held = worker.turns;
    // The pause wait sleeps on the clock in short stretches, so each step needs to find a sleeper
    // again. Twenty of them pass without a turn.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(clock.advance_and_wait(0.01));
    EXPECT_EQ(worker.turns, held);
    EXPECT_TRUE(worker.is_paused());

    worker.resume();
    ASSERT_TRUE(clock.advance_and_wait(0.01));
    // Released, the loop finishes the held interact(), counts one turn and goes back to sleep; the
    // turns missed during the pause are not made up.
    EXPECT_EQ(worker.turns, held + 1);
}

TEST_F(WorkerTest, StopEndsAPausedWorkerAtItsNextWaitAndItCanStartAgain)
{
    LogCapture logs;
    TurnWorker worker;
    worker.use(clock);
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    worker.suspend();
    ASSERT_TRUE(clock.advance_and_wait(0.01));

    worker.quit();
    // Advances without waiting for a sleeper: the woken thread sees the quit and ends, so it would
    // not come back to sleep on the clock.
    clock.advance(0.01);
    EXPECT_TRUE(worker.stop());
    EXPECT_FALSE(worker.thread()->isRunning());
    EXPECT_FALSE(worker.is_started());
    EXPECT_FALSE(worker.is_running());
    const QStringList debug = logs.texts(spdlog::level::debug);
    // One interrupt and one end line: a single quit must be noticed once, even though stop()
    // follows quit().
    EXPECT_TRUE(debug.filter("Thread INTERRUPT <TurnWorker id=").size() == 1)
        << debug.join("\n").toStdString();
    EXPECT_TRUE(debug.filter("Thread END <TurnWorker id=").size() == 1)
        << debug.join("\n").toStdString();

    // A finished thread starts anew, unpaused.
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    // execute() was entered a second time, on the same worker object.
    EXPECT_EQ(worker.runs, 2);
    EXPECT_FALSE(worker.is_paused());
    EXPECT_TRUE(worker.is_started());
}

TEST_F(WorkerTest, RunWhileRunningReturnsAtOnce)
{
    TurnWorker worker;
    worker.use(clock);
    worker.start();
    ASSERT_TRUE(clock.wait_for_sleepers());
    worker.run(); // from this thread: would loop forever if it ran
    // The second call returned without entering execute(), so the first run remains the only one.
    EXPECT_EQ(worker.runs, 1);
}

TEST(WorkerQuit, AQuitRightAfterStartIsNotLostToTheStartingLoop)
{
    // The thread's loop may begin after the quit request; it must still end.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // No manual clock is given, so the loop sleeps in real time and the destructor only has to
        // stop it.
        TurnWorker worker;
        worker.start();
        worker.quit();
        ASSERT_TRUE(worker.thread()->wait(5000)) << "attempt " << attempt;
        // Either outcome is right: 0 when the quit was noticed before execute(), 1 when the loop
        // had already been entered. Which one happens depends on thread timing, hence the repeated
        // attempts.
        EXPECT_LE(worker.runs, 1);
    }
}

namespace {

// A loop that never reaches its interaction step until released.
class StuckWorker : public Worker
{
public:
    StuckWorker()
        : Worker(QStringLiteral("StuckWorker"))
    {
        connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    }
    // A promise can be fulfilled only once, so an instance of this worker is good for a single
    // run.
    std::promise<void> entered;
    std::promise<void> release;

protected:
    void execute() override
    {
        entered.set_value();
        // Blocks outside the worker's interaction step, where a quit request goes unnoticed.
        release.get_future().wait();
        interact();
    }
};

// The error leaves execute() on its first call, so it is up to run() to catch it, log it and let
// the thread end.
class FailingWorker : public Worker
{
public:
    FailingWorker()
        : Worker(QStringLiteral("FailingWorker"))
    {
        connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    }

protected:
    void execute() override { throw ValueError(QStringLiteral("bad item")); }
};

} // namespace

TEST(WorkerStop, AWorkerThatDoesNotStopInTimeIsLeftToEndOnItsOwn)
{
    LogCapture logs;
    StuckWorker worker;
    worker.set_stop_timeout(std::chrono::milliseconds(20));
    worker.start();
    // Without this wait the quit could arrive before execute() was entered; the thread would then
    // end in time and stop() would succeed.
    worker.entered.get_future().wait();

    // False means that the 20 milliseconds ran out. The thread is left alone, and the worker
    // object must live until it ends.
    EXPECT_FALSE(worker.stop());
    EXPECT_TRUE(worker.thread()->isRunning());
    const QStringList warnings = logs.warnings();
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_THAT(warnings[0].toStdString(), HasSubstr("Thread ZOMBIE <StuckWorker id="));

    // Never terminated: its next step sees the quit and the thread ends.
    worker.release.set_value();
    EXPECT_TRUE(worker.thread()->wait(10000));
    // The interruption is logged only now that interact() was reached, after stop() had already
    // given up.
    EXPECT_EQ(logs.texts(spdlog::level::debug).filter("Thread INTERRUPT").size(), 1);
}

TEST(WorkerStop, AnErrorEndsTheLoopWithItsDescriptionLogged)
{
    LogCapture logs;
    FailingWorker worker;
    worker.start();
    // Nobody calls quit() here: the error alone has to end the thread.
    ASSERT_TRUE(worker.thread()->wait(10000));
    const QStringList errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_THAT(errors[0].toStdString(), HasSubstr("Thread EXCEPTION <FailingWorker id="));
    // The logged description carries the qualified type name as well as the message.
    EXPECT_THAT(errors[0].toStdString(), HasSubstr("qferrow::ValueError: bad item"));
    EXPECT_FALSE(worker.is_running());
    EXPECT_FALSE(worker.is_started());
}

namespace {

// The four promises make a handshake: the worker announces the scan and its end, and the test
// decides when each phase is over. That way action() is read while the thread is known to stand
// still.
class ScanningWorker : public Worker
{
public:
    ScanningWorker()
        : Worker(QStringLiteral("ScanningWorker"))
    {
        connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    }
    // The loop waits on promises and not on the clock, so no clock has to be freed first. `finish`
    // must have been set by then, or the thread cannot end in time.
    ~ScanningWorker() override { stop(); }
    std::promise<void> started_scan;
    std::promise<void> end_scan;
    std::promise<void> idle_again;
    std::promise<void> finish;

protected:
    void execute() override
    {
        tooltip(QStringLiteral("Remote scanning"), [this] {
            started_scan.set_value();
            end_scan.get_future().wait();
        });
        // Signalled after tooltip() has returned, so whoever waits for it finds the scan already
        // removed from the registry.
        idle_again.set_value();
        finish.get_future().wait();
    }
};

} // namespace

TEST(WorkerAction, FollowsWhatTheThreadDoesAndIsIdleOtherwise)
{
    ScanningWorker worker;
    // With nothing registered for its thread, the worker answers with an idle action of its own,
    // the same object at each call.
    const ActionPtr idle = worker.action();
    EXPECT_EQ(idle->type(), "Idle");
    EXPECT_EQ(worker.action(), idle);
    EXPECT_EQ(Action::get_current_action(), nullptr); // reading registered nothing here

    worker.start();
    worker.started_scan.get_future().wait();
    EXPECT_EQ(worker.action()->type(), "Remote scanning");
    const QVariantMap metrics = worker.get_metrics();
    EXPECT_EQ(metrics.value("name").toString(), "ScanningWorker");
    // The id is optional, and it is dereferenced only after the scan has begun, when the thread
    // has certainly started.
    EXPECT_EQ(metrics.value("thread_id").toLongLong(), *worker.thread_id());
    EXPECT_EQ(metrics.value("action").value<ActionPtr>()->type(), "Remote scanning");
    EXPECT_EQ(
        worker.to_string(), QStringLiteral("<ScanningWorker id=%1>").arg(*worker.thread_id()));

    worker.end_scan.set_value();
    worker.idle_again.get_future().wait();
    // Back to the same idle object as before the start, not a new one of the same type.
    EXPECT_EQ(worker.action(), idle);
    worker.finish.set_value();
}

namespace {

// Records what the worker asks of its engine.
class RecordingEngine : public EngineWorkerHost
{
public:
    QStringList calls;
    QVariantMap server_metrics;
    int increment = 0;
    void increase_error(DocPair& pair, const QString& error, const std::optional<QString>& details,
        int count_increase) override
    {
        calls << QStringLiteral("increase_error %1 %2").arg(error, details.value_or("None"));
        increment = count_increase;
        // Raises the count on the caller's pair, so a later push_error() shows whether the worker
        // passed on the updated pair.
        pair.error_count += count_increase;
    }
    void remove_transfer(const QString& kind, const QString& path, bool direct) override
    {
        calls << QStringLiteral("remove_transfer %1 %2 %3").arg(kind, path, direct ? "dt" : "");
    }
    // Giving up has to take a pair past this value, so a fresh pair must end at 4.
    int error_threshold() const override { return 3; }
    void push_error(const DocPair& pair, std::exception_ptr exception) override
    {
        calls << QStringLiteral("push_error %1 %2")
                     .arg(pair.error_count)
                     .arg(exception ? "with" : "without");
    }
    void send_metric(const QString& c, const QString& a, const QString& l) override
    {
        calls << QStringLiteral("send_metric %1 %2 %3").arg(c, a, l);
    }
    void send_server_metrics(const QVariantMap& metrics) override { server_metrics = metrics; }
    QString local_abspath(const QString& local_path) const override
    {
        return "/home/u/Quarmo/" + local_path;
    }
};

DocPair file_pair()
{
    // The error count is left at its default, so the counts expected below start from zero.
    DocPair pair;
    pair.id = 7;
    pair.local_path = "docs/a.txt";
    pair.local_parent_path = "docs";
    pair.local_state = "created";
    pair.remote_state = "unknown";
    pair.pair_state = "locally_created";
    return pair;
}

} // namespace

TEST(EngineWorkerErrors, GivingUpGoesPastTheThresholdAndReportsTheError)
{
    LogCapture logs;
    RecordingEngine engine;
    EngineWorker worker(engine, QStringLiteral("Processor"));
    DocPair pair = file_pair();
    worker.giveup_error(pair, QStringLiteral("DEDUP"),
        std::make_exception_ptr(ValueError(QStringLiteral("twice"))));
    // The order matters: the count goes up first, so the pushed error already carries 4. Only then
    // is the metric sent.
    EXPECT_EQ(engine.calls,
        QStringList(
            { "increase_error DEDUP twice", "push_error 4 with", "send_metric sync error DEDUP" }));
    // The label is the error code in lower case, and the action is the pair's state.
    EXPECT_EQ(engine.server_metrics,
        QVariantMap({ { "sync.error.label", "dedup" }, { "sync.action", "locally_created" } }));
    EXPECT_TRUE(logs.infos().contains("Give up for error [DEDUP] (twice) for " + repr(pair)));

    engine.calls.clear();
    // A fresh pair resets the count to zero, so an ordinary error shows as 1. It brings no
    // exception and sends no metric.
    pair = file_pair();
    worker.increase_error(pair, QStringLiteral("SYNC_HANDLER_locally_created"));
    EXPECT_EQ(engine.calls,
        QStringList(
            { "increase_error SYNC_HANDLER_locally_created None", "push_error 1 without" }));
    EXPECT_TRUE(logs.infos().contains(
        "Increasing error [SYNC_HANDLER_locally_created] (None) for " + repr(pair)));
}

TEST(EngineWorkerErrors, VoidTransfersAreFoundByTheFilesAbsolutePath)
{
    RecordingEngine engine;
    EngineWorker worker(engine, QStringLiteral("Processor"));
    DocPair pair = file_pair();
    worker.remove_void_transfers(pair);
    // For a direct transfer the path is stored without its leading slash. It has to be put back,
    // not resolved against the synchronised folder, and the request is marked as direct.
    pair.local_state = "direct";
    pair.local_path = "data/b.bin"; // "/data/b.bin" as stored
    worker.remove_void_transfers(pair);
    // A folder asks for no removal, so the list below ends with the four calls made for the two
    // files.
    pair.folderish = true;
    worker.remove_void_transfers(pair);
    EXPECT_EQ(engine.calls,
        QStringList({ "remove_transfer download /home/u/Quarmo/docs/a.txt ",
            "remove_transfer upload /home/u/Quarmo/docs/a.txt ",
            "remove_transfer download /data/b.bin dt", "remove_transfer upload /data/b.bin dt" }));
}

TEST(RunnerTest, KeepsTheErrorOfItsCall)
{
    Runner failing([] { throw ValueError(QStringLiteral("no")); });
    // The pool deletes a runnable after its run by default; these two live on the stack and are
    // read afterwards.
    failing.setAutoDelete(false);
    std::atomic<bool> ran { false };
    Runner fine([&] { ran = true; });
    fine.setAutoDelete(false);
    QThreadPool::globalInstance()->start(&failing);
    QThreadPool::globalInstance()->start(&fine);
    // Both runs must be over before the errors are read and before the runnables go out of scope.
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
    // Rethrowing a null exception pointer is undefined behaviour, so the test must stop here if no
    // error was kept.
    ASSERT_TRUE(failing.error());
    EXPECT_THROW(std::rethrow_exception(failing.error()), ValueError);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fine.error());
}

#include "test_workers.moc"
