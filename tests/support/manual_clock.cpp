/*
 * Keeps a time that moves only in advance() and advance_and_wait(), and blocks sleepers until it
 * reaches their deadline. One mutex guards the time, the counters and the free-running flag; one
 * condition variable carries wake-ups both from the test to the sleepers and back.
 */
#include "support/manual_clock.h"

#include <cmath>
#include <thread>

namespace qferrow::testing {

namespace {
constexpr std::chrono::seconds SAFETY { 10 };
}

double ManualClock::now() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_now;
}

qint64 ManualClock::monotonic_ns() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<qint64>(std::llround((m_now - m_start) * 1e9));
}

void ManualClock::sleep(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_free) {
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    // Milliseconds become seconds: a sleep of 1500 ms begun at 100.0 ends once the time is 101.5
    // or later.
    const double deadline = m_now + static_cast<double>(duration.count()) / 1000.0;
    ++m_sleepers;
    ++m_sleep_calls;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_free || m_now >= deadline; });
    --m_sleepers;
    m_changed.notify_all();
}

void ManualClock::advance(double seconds)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_now += seconds;
    m_changed.notify_all();
}

bool ManualClock::advance_and_wait(double seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Read under the lock before the time moves, so a woken thread's next sleep() must raise the
    // count above it. m_sleepers would not do, as it still includes threads yet to wake.
    const quint64 calls = m_sleep_calls;
    m_now += seconds;
    m_changed.notify_all();
    return m_changed.wait_for(lock, SAFETY, [&] { return m_sleep_calls > calls; });
}

bool ManualClock::wait_for_sleepers(int count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, SAFETY, [&] { return m_sleepers >= count; });
}

int ManualClock::sleepers() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_sleepers;
}

void ManualClock::set_free_running(bool free)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_free = free;
    m_changed.notify_all();
}

} // namespace qferrow::testing
