// The custom metrics sender against the fake server: what its request log
// shows of queued mappings, failed sends, the option switch, sync events
// delivered to the worker's thread, and the end of the worker with its Remote.
#include <atomic>
#include <chrono>
#include <thread>

#include <QJsonDocument>
#include <QMetaObject>

#include <gtest/gtest.h>

#include "qferrow/metrics/constants.h"
#include "qferrow/metrics/custom_poll_metrics.h"
#include "qferrow/remote/remote_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qferrow::testing {
namespace {

const QString ME = QStringLiteral("/site/api/v1/me");

struct MetricsTest : RemoteFixture
{
    ~MetricsTest() override
    {
        // The worker sleeps on the manual clock: let it run to its end.
        clock.set_free_running(true);
        remotes.clear();
    }

    // A Remote whose worker ticks on the manual clock, after its first
    // (empty) poll, with the request log emptied.
    CustomPollMetrics& worker()
    {
        RemoteOptions options;
        options.clock = &clock;
        CustomPollMetrics* metrics = CustomPollMetrics::of(remote(options));
        EXPECT_NE(metrics, nullptr);
        EXPECT_TRUE(clock.wait_for_sleepers(1));
        server.clear_requests();
        return *metrics;
    }

    std::vector<QString> sent_headers() const
    {
        std::vector<QString> headers;
        for (const auto& request : server.requests()) {
            if (request.path == ME) {
                EXPECT_EQ(request.method, "GET");
                headers.push_back(request.header(QString::fromLatin1(metrics::REQUEST_METRICS)));
            }
        }
        return headers;
    }

    ManualClock clock;
};

TEST_F(MetricsTest, MappingsQueuedBetweenTwoPollsGoOutInOrderAtTheNextPoll)
{
    CustomPollMetrics& metrics = worker();
    const Metrics first { { "sync.root.count", 3 } };
    const Metrics second { { "directTransfer.session.status", "done" },
        { "directTransfer.session.file.count", 2 } };
    const Metrics third { { "app.crashed.hit", 1 }, { "app.crashed.trace", "Grüße" } };
    metrics.send(first);
    metrics.send(second);
    metrics.send(third);
    metrics.send({}); // nothing to say: not queued

    ASSERT_TRUE(clock.advance_and_wait(1));
    EXPECT_TRUE(sent_headers().empty()) << "the next poll is 900 s after the first";
    EXPECT_EQ(metrics.queued(), 3);

    ASSERT_TRUE(clock.advance_and_wait(900));
    EXPECT_EQ(sent_headers(),
        (std::vector<QString> { metrics_header_value(first), metrics_header_value(second),
            metrics_header_value(third) }));
    EXPECT_EQ(metrics.queued(), 0);
    // The session's own headers go along.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.header("X-Device-Id"), DEVICE);
}

TEST_F(MetricsTest, AFailedSendIsLoggedAndDroppedAndTheNextOneStillGoes)
{
    CustomPollMetrics& metrics = worker();
    server.add_fault({ QStringLiteral("api/v1/me"), 500 });
    metrics.send({ { "first", 1 } });
    metrics.send({ { "second", 2 } });
    LogCapture logs;

    metrics.force_poll();
    EXPECT_EQ(logs.count(spdlog::level::warn, "Could not send metrics"), 1);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].status, 500);
    EXPECT_EQ(server.requests()[1].status, 200);
    EXPECT_EQ(server.requests()[1].header(QString::fromLatin1(metrics::REQUEST_METRICS)),
        R"({"second":2})");

    metrics.force_poll();
    EXPECT_EQ(server.requests().size(), 2u) << "a failed mapping is not sent again";
}

TEST_F(MetricsTest, NothingIsQueuedWhileSwitchedOffAndTheWorkerSkipsItsPolls)
{
    CustomPollMetrics& metrics = worker();
    metrics.send({ { "kept", 1 } });
    options().assign("custom_metrics", false);
    metrics.send({ { "dropped", 1 } });
    metrics.push_sync_event({ { "handler", "locally_created" }, { "start_ns", 0 } });
    EXPECT_EQ(metrics.queued(), 1);

    ASSERT_TRUE(clock.advance_and_wait(901));
    EXPECT_TRUE(sent_headers().empty());

    // The engine's stop sends what waits, whatever the option says now.
    metrics.force_poll();
    EXPECT_EQ(sent_headers(), std::vector<QString> { R"({"kept":1})" });
}

TEST_F(MetricsTest, ASyncEventDeliveredToTheWorkerThreadBecomesActionAndTime)
{
    CustomPollMetrics& metrics = worker();
    const qint64 start_ns = clock.monotonic_ns();
    clock.advance(2.5);
    // As the engine's newSyncEnded reaches it: queued to the worker's thread,
    // run at its next tick, one second later.
    ASSERT_TRUE(QMetaObject::invokeMethod(&metrics, "push_sync_event", Qt::QueuedConnection,
        Q_ARG(QVariantMap,
            QVariantMap({ { "handler", "remotely_modified" }, { "start_ns", start_ns } }))));
    EXPECT_EQ(metrics.queued(), 0);
    ASSERT_TRUE(clock.advance_and_wait(1));
    EXPECT_EQ(metrics.queued(), 1);

    metrics.force_poll();
    EXPECT_EQ(sent_headers(),
        std::vector<QString> { R"({"sync.action":"remotely_modified","sync.time":3500000000})" });
}

// A long synchronisation queues an event per file: once many wait they go
// at the next tick, not all at the engine's stop.
TEST_F(MetricsTest, ManyMappingsWaitingGoAtTheNextTick)
{
    CustomPollMetrics& metrics = worker();
    for (int i = 0; i + 1 < CustomPollMetrics::EARLY_DRAIN; ++i)
        metrics.send({ { "n", i } });
    ASSERT_TRUE(clock.advance_and_wait(1));
    EXPECT_TRUE(sent_headers().empty()) << "a few wait for the poll";
    metrics.send({ { "n", CustomPollMetrics::EARLY_DRAIN } });
    ASSERT_TRUE(clock.advance_and_wait(1));
    EXPECT_EQ(sent_headers().size(), static_cast<size_t>(CustomPollMetrics::EARLY_DRAIN));
    EXPECT_EQ(metrics.queued(), 0);
}

// The engine's stop drains the queue, but a slow server holds it no longer
// than one request's time-out: what is left is dropped and said.
TEST_F(MetricsTest, TheStopsDrainTakesNoLongerThanTheTimeOut)
{
    options().assign("timeout", 1);
    CustomPollMetrics& metrics = worker();
    ASSERT_EQ(metrics.timeout(), 1);
    server.add_fault({ QStringLiteral("api/v1/me"), 0, -1, 500 }); // 10 s for all
    for (int i = 0; i < 20; ++i)
        metrics.send({ { "n", i } });
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    metrics.force_poll();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(metrics.queued(), 0);
    EXPECT_LT(sent_headers().size(), 20u);
    EXPECT_EQ(logs.count(spdlog::level::warn, "metrics not sent: the stop waits no longer than"), 1);
}

TEST_F(MetricsTest, TheWorkerEndsWithItsRemoteEvenDuringASlowSend)
{
    CustomPollMetrics& metrics = worker();
    std::atomic<bool> ended { false };
    QObject::connect(
        metrics.thread(), &QThread::finished, metrics.thread(), [&ended] { ended = true; },
        Qt::DirectConnection);
    server.add_fault({ QStringLiteral("api/v1/me"), 0, 1, 2000 });
    metrics.send({ { "slow", 1 } });
    clock.advance(900);
    // Wait (real time) until the server holds the worker's request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent_headers().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(sent_headers().size(), 1u);
    LogCapture logs;

    clock.set_free_running(true);
    remotes.clear();
    EXPECT_TRUE(ended);
    EXPECT_EQ(server.requests().back().status, 0) << "the stop did not wait for the answer";
    EXPECT_FALSE(logs.contains("ZOMBIE"));
}

TEST(MetricsWithoutServer, ARemoteWithTheDefaultSenderStopsAtOnce)
{
    // Built and destroyed back to back, many times: no stop request is lost
    // to a worker whose loop is only beginning.
    TempHome home;
    Options::Scoped opts(temp_environment(home));
    qmfake::FakeServer server;
    for (int i = 0; i < 20; ++i) {
        RemoteOptions options;
        options.password = QString::fromLatin1(ADMIN);
        Remote remote(server.url(), QString::fromLatin1(ADMIN), DEVICE, "5.6.1.25", options);
        ASSERT_NE(CustomPollMetrics::of(remote), nullptr);
    }
    quarmo::close_idle_connections();
}

} // namespace
} // namespace qferrow::testing
