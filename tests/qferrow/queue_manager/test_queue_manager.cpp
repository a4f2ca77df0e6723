// The queue manager: routing by pair state, processor launches, retries on an
// injected clock and give-up.
#include <atomic>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/engine/queue_manager.h"
#include "qferrow/options.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

class NullHost : public EngineWorkerHost
{
public:
    void increase_error(DocPair&, const QString&, const std::optional<QString>&, int) override { }
    void remove_transfer(const QString&, const QString&, bool) override { }
    int error_threshold() const override { return 3; }
    void push_error(const DocPair&, std::exception_ptr) override { }
    void send_metric(const QString&, const QString&, const QString&) override { }
    void send_server_metrics(const QVariantMap&) override { }
    QString local_abspath(const QString& path) const override { return path; }
};

// Takes items, once the gate is open, until its getter has none and records them.
class TestProcessor : public ProcessorBase
{
public:
    TestProcessor(EngineWorkerHost& host, ItemGetter getter, std::vector<qint64>& taken,
        std::mutex& mutex, const std::atomic<bool>& gate)
        : ProcessorBase(host, std::move(getter))
        , m_taken(taken)
        , m_mutex(mutex)
        , m_gate(gate)
    {
        connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    }
    ~TestProcessor() override { stop(); }

protected:
    void execute() override
    {
        while (!m_gate.load()) {
            interact();
            QThread::msleep(1);
        }
        while (auto item = get_item()) {
            interact();
            std::lock_guard<std::mutex> guard(m_mutex);
            m_taken.push_back(item->id);
        }
    }

private:
    std::vector<qint64>& m_taken;
    std::mutex& m_mutex;
    const std::atomic<bool>& m_gate;
};

class Host : public QueueManagerHost
{
public:
    std::shared_ptr<ProcessorBase> create_processor(ItemGetter getter) override
    {
        processors.push_back(
            std::make_shared<TestProcessor>(worker_host, getter, taken, mutex, gate));
        return processors.back();
    }
    void cancel_action_on(qint64 pair_id) override { cancelled.push_back(pair_id); }
    bool is_paused() const override { return false; }
    bool is_stopped() const override { return false; }

    std::vector<qint64> taken_ids()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return taken;
    }

    NullHost worker_host;
    std::vector<std::shared_ptr<TestProcessor>> processors;
    std::vector<qint64> cancelled;
    std::vector<qint64> taken;
    std::mutex mutex;
    std::atomic<bool> gate { true };
};

struct QueueManagerTest : ::testing::Test
{
    Options::Scoped options;
    testing::ManualClock clock;
    Host host;
    QueueManager queue { host, 5, clock };

    // As the engine does: processors stop before the queue manager their
    // getters call into is destroyed.
    ~QueueManagerTest() override { host.processors.clear(); }
};

TEST_F(QueueManagerTest, RoutesByPairState)
{
    struct Case
    {
        const char* state;
        bool folderish;
        std::optional<QueueManager::Queue> queue;
        bool cancels;
    };
    const Case cases[] = {
        { "locally_created", true, QueueManager::LocalFolder, false },
        { "locally_modified", false, QueueManager::LocalFile, false },
        { "direct_transfer", false, QueueManager::LocalFile, false },
        { "remotely_created", true, QueueManager::RemoteFolder, false },
        { "parent_remotely_renamed", false, QueueManager::RemoteFile, false },
        { "remotely_deleted", false, QueueManager::RemoteFile, true },
        { "locally_deleted", false, QueueManager::LocalFile, true },
        { "locally_deleted", true, QueueManager::LocalFolder, false },
        { "conflicted", false, std::nullopt, false },
        { "unknown", false, std::nullopt, false },
        { "deleted", false, std::nullopt, false },
        { "", false, std::nullopt, false },
    };
    qint64 id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        ++id;
        const int before = c.queue ? queue.queue_size(*c.queue) : 0;
        const int total = queue.get_overall_size();
        QSignalSpy items(&queue, &QueueManager::newItem);
        queue.push_ref(id, c.folderish, QString::fromLatin1(c.state));
        if (c.queue) {
            EXPECT_EQ(queue.queue_size(*c.queue), before + 1);
            EXPECT_EQ(items.count(), 1);
        } else {
            EXPECT_EQ(queue.get_overall_size(), total);
            EXPECT_EQ(items.count(), 0);
        }
        const bool cancelled
            = std::find(host.cancelled.begin(), host.cancelled.end(), id) != host.cancelled.end();
        EXPECT_EQ(cancelled, c.cancels);
    }
}

TEST_F(QueueManagerTest, RetryComesBackAfterItsDelayOnTheInjectedClock)
{
    DocPair pair;
    pair.id = 7;
    pair.pair_state = "locally_modified";
    pair.error_count = 1;
    queue.push_error(pair);
    const qint64 first = *queue.error_next_try(7);
    EXPECT_EQ(first, static_cast<qint64>(clock.now()) + 60);

    // A second failure while it waits keeps the first retry time.
    clock.advance(10);
    pair.error_count = 2;
    queue.push_error(pair);
    EXPECT_EQ(*queue.error_next_try(7), first);

    // A copy queued meanwhile is dropped by the getter.
    queue.push(pair);
    EXPECT_FALSE(queue.get_item(QueueManager::LocalFile));

    clock.advance(50);
    queue.check_errors();
    EXPECT_EQ(queue.get_errors_count(), 1) << "not strictly past its retry time yet";
    clock.advance(1.5);
    queue.check_errors();
    EXPECT_EQ(queue.get_errors_count(), 0);
    const auto item = queue.get_item(QueueManager::LocalFile);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, 7);
    EXPECT_FALSE(queue.get_item(QueueManager::LocalFile)) << "exactly one copy comes back";
}

// A processor that found the pair held by another blocks it with the state it
// read then, "synchronized"; a change queued during the block period is what
// comes back at its end, not that stale snapshot (which is not processable
// and would leave the change unhandled for ever).
TEST_F(QueueManagerTest, AChangeQueuedDuringTheBlockPeriodIsWhatComesBack)
{
    DocPair snapshot;
    snapshot.id = 9;
    snapshot.pair_state = "synchronized";
    snapshot.error_count = 1;
    queue.push_error(snapshot, nullptr, 3);
    queue.push_ref(9, false, "locally_modified");
    EXPECT_FALSE(queue.get_item(QueueManager::LocalFile)) << "held back while blocked";

    clock.advance(4);
    queue.check_errors();
    const auto item = queue.get_item(QueueManager::LocalFile);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, 9);
    EXPECT_EQ(item->pair_state, "locally_modified");
}

TEST_F(QueueManagerTest, GivesUpPastTheThreshold)
{
    ASSERT_EQ(queue.get_error_threshold(), 3);
    QSignalSpy give_up(&queue, &QueueManager::newErrorGiveUp);
    DocPair pair;
    pair.id = 3;
    pair.pair_state = "remotely_modified";
    pair.error_count = 3;
    queue.push_error(pair);
    EXPECT_EQ(*queue.error_next_try(3), static_cast<qint64>(clock.now()) + 180);
    EXPECT_EQ(give_up.count(), 0);
    pair.id = 4;
    pair.error_count = 4;
    queue.push_error(pair);
    EXPECT_EQ(give_up.count(), 1);
    EXPECT_FALSE(queue.error_next_try(4));
}

TEST_F(QueueManagerTest, LaunchesProcessorsThatDrainTheQueues)
{
    for (qint64 id = 1; id <= 6; ++id)
        queue.push_ref(id, false, "locally_modified");
    queue.push_ref(10, true, "remotely_created");
    // Closed: a processor quick to start would drain the file queue before
    // the pool is made.
    host.gate.store(false);
    queue.init_processors();
    QCoreApplication::processEvents();
    // Dedicated local-file and remote-folder processors, and a pool of 3.
    EXPECT_EQ(host.processors.size(), 5u);
    host.gate.store(true);
    // A deadline, not a count of rounds: slow builds (sanitizers) start threads late.
    const QDeadlineTimer deadline(30000);
    while (host.taken_ids().size() < 7 && !deadline.hasExpired())
        QTest::qWait(10);
    auto taken = host.taken_ids();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<qint64> { 1, 2, 3, 4, 5, 6, 10 }));
    for (auto& processor : host.processors)
        processor->thread()->wait(5000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(queue.active());
}

// The end-of-sync check asks active() and is itself a slot of newItem: a
// signal from every call kept that check running on the main thread for as
// long as a processor worked. Only a processor's end says so.
TEST_F(QueueManagerTest, ActiveSignalsOnlyTheEndOfAProcessor)
{
    queue.push_ref(1, false, "locally_modified");
    host.gate.store(false);
    queue.init_processors();
    QCoreApplication::processEvents();
    ASSERT_FALSE(host.processors.empty());
    QSignalSpy items(&queue, &QueueManager::newItem);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(queue.active());
    EXPECT_EQ(items.count(), 0) << "nothing ended while they work";

    host.gate.store(true);
    for (auto& processor : host.processors)
        ASSERT_TRUE(processor->thread()->wait(5000));
    EXPECT_FALSE(queue.active());
    QCoreApplication::processEvents();
    const int ended = items.count();
    EXPECT_GE(ended, 1);
    EXPECT_FALSE(queue.active());
    QCoreApplication::processEvents();
    EXPECT_EQ(items.count(), ended) << "an ended processor is told once";
}

TEST_F(QueueManagerTest, ADisabledQueueLaunchesNothingUntilResume)
{
    queue.push_ref(1, false, "locally_modified");
    queue.enable_queue(QueueManager::RemoteFolder, false);
    queue.init_processors();
    QCoreApplication::processEvents();
    EXPECT_TRUE(host.processors.empty());
    queue.resume();
    QCoreApplication::processEvents();
    EXPECT_FALSE(host.processors.empty());
}

TEST_F(QueueManagerTest, PoolTakesFromTheLocalFileQueueOnATie)
{
    for (qint64 id = 1; id <= 5; ++id) {
        queue.push_ref(id, false, "locally_modified");
        queue.push_ref(100 + id, false, "remotely_modified");
    }
    const auto item = queue.get_pool_item();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, 1);
    EXPECT_EQ(queue.get_pool_item()->id, 101);
}

} // namespace
} // namespace qferrow
