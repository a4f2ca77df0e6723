// The custom metrics sender of one account: any thread queues small mappings
// of named values, and the worker's own thread sends each one to the server,
// every `custom_metrics_poll_interval` seconds, as one GET of ENDPOINT that
// carries the mapping in the request-metrics header. A failed send costs
// only its own mapping. The Remote it sends through builds, starts, stops and
// joins it.
//
//     remote.metrics().send({ { "filters.syncRoot.count", 3 } });
//     QObject::connect(engine, &Engine::newSyncEnded,
//         CustomPollMetrics::of(remote), &CustomPollMetrics::push_sync_event);
//     remote.metrics().force_poll();   // at the engine's stop: send the rest now
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <QVariantMap>

#include "qferrow/client/remote_client.h"
#include "qferrow/clock.h"
#include "qferrow/engine/workers.h"

namespace qferrow {

class CustomPollMetrics : public PollWorker, public RemoteMetrics
{
    Q_OBJECT

public:
    // Built, not started; `clock` (not owned) drives the polls and the sync
    // times, the system's clock by default.
    explicit CustomPollMetrics(Remote& remote, Clock* clock = nullptr);
    // Stops and joins the thread.
    ~CustomPollMetrics() override;

    // Built and started: what a Remote gets by default.
    static std::unique_ptr<CustomPollMetrics> create(Remote& remote, Clock* clock = nullptr);
    // The sender of a Remote when it is this worker, else none.
    static CustomPollMetrics* of(Remote& remote);

    // The live value of option `custom_metrics`.
    bool enable() const override;
    double timeout() const { return m_timeout; }
    // Mappings waiting to be sent.
    int queued() const;
    // So many mappings waiting bring the next poll forward to the next tick:
    // a long synchronisation sends its events as it goes, not all at its end.
    static constexpr int EARLY_DRAIN = 100;

    void send(const Metrics& metrics) override;
    // Ends the thread (a send under way is abandoned) and waits for it.
    void stop() override;

public Q_SLOTS:
    // {"handler": pair state, "start_ns": monotonic ns when the handler
    // started} becomes {"sync.action", "sync.time"}. Never raises.
    void push_sync_event(const QVariantMap& metrics);
    // Sends every queued mapping now, in the calling thread, even while
    // `custom_metrics` is off (the poll-scheduling force_poll is not used here).
    // It takes no longer than one request's time-out in all: what is left
    // then is dropped, with a warning.
    void force_poll() override;

protected:
    // One drain of the queue; a failed send is logged and the next one goes.
    bool poll() override;

private:
    // Sleeps of the real clock that stop() cuts short, so that a Remote goes
    // without waiting out the one-second tick; a test's clock keeps its own.
    class StoppableClock : public Clock
    {
    public:
        explicit StoppableClock(Clock& base)
            : m_base(base)
        { }
        double now() const override { return m_base.now(); }
        qint64 monotonic_ns() const override { return m_base.monotonic_ns(); }
        void sleep(std::chrono::milliseconds duration) override;
        void wake();

    private:
        Clock& m_base;
        std::mutex m_mutex;
        std::condition_variable m_woken_up;
        bool m_woken = false;
    };

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    std::optional<Metrics> take();
    void queue(Metrics metrics);
    // Sends until the queue is empty or the deadline passed.
    void drain(const Deadline& deadline);
    void send_now(const Metrics& metrics, const Deadline& deadline);
    bool stopping_here() const;

    Remote& m_remote;
    StoppableClock m_clock;
    const double m_timeout;
    mutable std::mutex m_queue_mutex;
    std::deque<Metrics> m_queue;
};

} // namespace qferrow
