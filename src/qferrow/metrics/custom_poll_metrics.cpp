/*
 * Queues mappings of metrics from any thread and sends them one by one over HTTP. send and
 * push_sync_event add to a queue behind m_queue_mutex; drain takes each mapping out and hands it
 * to send_now, either from poll on the worker's thread or from force_poll on the caller's.
 * Failures are logged and not passed on to the code that produced the metrics. A stop asks the
 * loop to quit, wakes its sleep and waits for the thread, which must end before the queue and the
 * clock are destroyed.
 */
#include "qferrow/metrics/custom_poll_metrics.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <QThread>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "quarmo/client.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"
#include "quarmo/redact.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.metrics.custom_poll_metrics");

// How long stop() waits for the thread in each round before it asks again.
constexpr std::chrono::milliseconds STOP_STEP { 50 };
// How long a drain asked from another thread may send.
constexpr std::chrono::seconds DRAIN_LIMIT { 2 };

// In seconds. Zero or a negative option falls back to TIMEOUT; the constructor reads it once, so a
// later change of the option does not reach a running worker.
double request_timeout()
{
    const double timeout = options().get_decimal(QStringLiteral("timeout"));
    return timeout > 0 ? timeout : TIMEOUT;
}

int poll_interval()
{
    return static_cast<int>(options().get_int(QStringLiteral("custom_metrics_poll_interval")));
}

// The text goes through redact before it reaches the log, so log an exception of this worker
// through here and not by its what().
std::string error_text(std::exception_ptr error)
{
    return quarmo::redact(describe_exception(error)).toStdString();
}

} // namespace

// ----------------------------------------------------------------- the stoppable tick

void CustomPollMetrics::StoppableClock::sleep(std::chrono::milliseconds duration)
{
    // Any other clock sleeps in its own way, and wake() does not shorten that sleep.
    if (&m_base != &real_clock()) {
        m_base.sleep(duration);
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wake-ups and a wake() that came before the sleep. m_woken is
    // not reset, so after one wake() later sleeps return at once.
    m_woken_up.wait_for(lock, duration, [this] { return m_woken; });
}

void CustomPollMetrics::StoppableClock::wake()
{
    {
        // Set under the mutex so that a sleeper cannot check the flag, miss the notification and
        // then sleep its full time.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_woken = true;
    }
    m_woken_up.notify_all();
}

// ----------------------------------------------------------------- CustomPollMetrics

CustomPollMetrics::CustomPollMetrics(Remote& remote, Clock* clock)
    : PollWorker(poll_interval(), QStringLiteral("CustomMetrics"))
    , m_remote(remote)
    , m_clock(clock ? *clock : real_clock())
    , m_timeout(request_timeout())
{
    // The base class is built before m_clock exists, so the clock can be handed over only here.
    set_clock(m_clock);
}

CustomPollMetrics::~CustomPollMetrics()
{
    // Must happen in this destructor: the thread uses poll() and members that are gone once the
    // base destructor runs.
    stop();
}

std::unique_ptr<CustomPollMetrics> CustomPollMetrics::create(Remote& remote, Clock* clock)
{
    auto worker = std::make_unique<CustomPollMetrics>(remote, clock);
    worker->start();
    // Until its loop runs, a stop request would be overwritten by the loop's
    // start: a Remote that goes at once would wait for a second try.
    while (!worker->is_started() && worker->thread()->isRunning())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return worker;
}

CustomPollMetrics* CustomPollMetrics::of(Remote& remote)
{
    return dynamic_cast<CustomPollMetrics*>(&remote.metrics());
}

bool CustomPollMetrics::enable() const
{
    return options().get_bool(QStringLiteral("custom_metrics"));
}

int CustomPollMetrics::queued() const
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    return static_cast<int>(m_queue.size());
}

void CustomPollMetrics::queue(Metrics metrics)
{
    bool many = false;
    {
        std::lock_guard<std::mutex> guard(m_queue_mutex);
        m_queue.push_back(std::move(metrics));
        // Decided under the lock, acted on after it. With 99 waiting, the next mapping makes 100
        // and asks for an early poll. The call names PollWorker because this class's own
        // force_poll would send in the calling thread.
        many = static_cast<int>(m_queue.size()) >= EARLY_DRAIN;
    }
    if (many)
        PollWorker::force_poll();
}

void CustomPollMetrics::send(const Metrics& metrics)
{
    try {
        if (metrics.isEmpty() || !enable())
            return;
        queue(metrics);
    } catch (...) {
        // Metrics never fail the operation that produced them.
        log->warn("Could not queue metrics: {}", error_text(std::current_exception()));
    }
}

void CustomPollMetrics::push_sync_event(const QVariantMap& metrics)
{
    try {
        if (!enable())
            return;
        bool ok = false;
        // ok turns false for a missing or non-numeric value, which would otherwise pass as a start
        // time of 0.
        const qint64 start_ns = metrics.value(QStringLiteral("start_ns")).toLongLong(&ok);
        if (!metrics.contains(QStringLiteral("handler")) || !ok) {
            log->warn("Ignoring a synchronisation event without handler or start time");
            return;
        }
        // start_ns must come from the same monotonic clock as m_clock: a start of 5000000000 read
        // at 5250000000 gives 250000000, a quarter of a second.
        const Metrics event {
            { QString::fromLatin1(metrics::SYNC_ACTION), metrics.value(QStringLiteral("handler")) },
            { QString::fromLatin1(metrics::SYNC_TIME), m_clock.monotonic_ns() - start_ns },
        };
        queue(event);
    } catch (...) {
        log->warn("Could not queue metrics: {}", error_text(std::current_exception()));
    }
}

void CustomPollMetrics::force_poll()
{
    // Asked by the engine's stop, on its thread: a slow or silent server may
    // not hold the stop; what is not sent by then is dropped.
    std::optional<quarmo::ScopedInterruptCheck> bounded;
    if (QThread::currentThread() != thread()) {
        const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        bounded.emplace([deadline] {
            if (std::chrono::steady_clock::now() > deadline)
                throw ThreadInterrupt();
        });
    }
    try {
        // m_timeout is a fractional number of seconds, so it needs the cast to the clock's own
        // ticks.
        drain(std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(m_timeout)));
    } catch (const ThreadInterrupt&) {
        // Only the worker's own thread is interrupted; its loop ends at its
        // next interaction step.
        log->debug("Metrics drain interrupted by the stop request");
    } catch (...) {
        log->warn("Could not send metrics: {}", error_text(std::current_exception()));
    }
}

bool CustomPollMetrics::stopping_here() const
{
    // False on any other thread, so that a final force_poll can still send after the loop was told
    // to stop.
    return QThread::currentThread() == thread() && !is_started();
}

std::optional<Metrics> CustomPollMetrics::take()
{
    std::lock_guard<std::mutex> guard(m_queue_mutex);
    if (m_queue.empty())
        return std::nullopt;
    // Removed before it is sent: two threads draining together cannot send the same mapping, and a
    // failed one is not tried again.
    Metrics metrics = std::move(m_queue.front());
    m_queue.pop_front();
    return metrics;
}

void CustomPollMetrics::send_now(const Metrics& metrics, const Deadline& deadline)
{
    quarmo::RequestOptions request;
    request.headers.set(
        QString::fromLatin1(metrics::REQUEST_METRICS), metrics_header_value(metrics));
    request.timeout = m_timeout;
    if (deadline) {
        // The request gets what is left of the deadline, at most m_timeout: with 30 s allowed and
        // 4.2 s left it gets 4.2. The floor of 0.001 keeps the value positive if the deadline
        // passes just now.
        const double left
            = std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
        request.timeout = std::max(0.001, std::min(m_timeout, left));
    }
    request.ssl_verify = m_remote.verification_needed();
    const bool own_thread = QThread::currentThread() == thread();
    // The owner's stop must not wait for a slow server, nor a drain past its deadline.
    request.on_progress = [this, own_thread, deadline](const quarmo::TransferProgress&) {
        if (own_thread && !is_started())
            throw ThreadInterrupt();
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            throw quarmo::TimeoutError(QStringLiteral("The metrics may wait no longer"));
    };
    m_remote.client().request("GET", QString::fromLatin1(metrics::ENDPOINT), request);
}

void CustomPollMetrics::drain(const Deadline& deadline)
{
    for (;;) {
        // Checked before take(), so a stop leaves the remaining mappings in the queue.
        if (stopping_here())
            throw ThreadInterrupt();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // Swapped out under the lock in one step, then counted and logged without holding up
            // threads that queue.
            std::deque<Metrics> left;
            {
                std::lock_guard<std::mutex> guard(m_queue_mutex);
                left.swap(m_queue);
            }
            if (!left.empty())
                log->warn("{} metrics not sent: the stop waits no longer than {} s for them",
                    left.size(), m_timeout);
            return;
        }
        const std::optional<Metrics> metrics = take();
        if (!metrics)
            return;
        try {
            send_now(*metrics, deadline);
        } catch (const ThreadInterrupt&) {
            // Must precede the general handler, which would log the stop as a failed send and go
            // on to the next mapping.
            throw;
        } catch (...) {
            log->warn("Could not send metrics\n{}", error_text(std::current_exception()));
        }
    }
}

bool CustomPollMetrics::poll()
{
    drain(std::nullopt);
    return true;
}

void CustomPollMetrics::stop()
{
    // A thread cannot wait for its own end, so on the worker's thread this only asks for it.
    if (!thread()->isRunning() || QThread::currentThread() == thread()) {
        quit();
        return;
    }
    // Asked again until the thread ends: a request made before its loop set
    // the run flag would otherwise be overwritten by it.
    const auto give_up = std::chrono::steady_clock::now() + STOP_TIMEOUT;
    bool warned = false;
    for (;;) {
        // Asked before the wake, so that the woken loop already finds the request.
        quit();
        m_clock.wake();
        if (thread()->wait(static_cast<unsigned long>(STOP_STEP.count())))
            return;
        if (!warned && std::chrono::steady_clock::now() > give_up) {
            // It reads this object: it must end before the object goes.
            log->warn("Thread ZOMBIE {}, waiting for it", to_string().toStdString());
            warned = true;
        }
    }
}

// ----------------------------------------------------------------- the Remote's default

std::unique_ptr<RemoteMetrics> make_custom_metrics(Remote& remote)
{
    return CustomPollMetrics::create(remote, &remote.clock());
}

} // namespace qferrow
