// A clock that moves only when the test says so. Threads sleeping on it wake
// when the test advances it past their deadline, so worker loops can be
// stepped tick by tick without real waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qferrow/clock.h"

namespace qferrow::testing {

class ManualClock : public Clock
{
public:
    explicit ManualClock(double start = 1'700'000'000.0)
        : m_now(start)
        , m_start(start)
    { }

    double now() const override;
    // Nanoseconds of manual time since the clock was made: exact for the
    // steps tests take, since it counts from the start.
    qint64 monotonic_ns() const override;
    void sleep(std::chrono::milliseconds duration) override;

    void advance(double seconds);
    // Advances, then waits until a woken thread has gone back to sleep here
    // (or 10 s of real time have passed: false).
    bool advance_and_wait(double seconds);
    // Waits until at least `count` threads sleep here (false after 10 s of real time).
    bool wait_for_sleepers(int count = 1);
    int sleepers() const;
    // Sleeps return at once, for as long as it is set (tear-down).
    void set_free_running(bool free);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_now;
    const double m_start;
    int m_sleepers = 0;
    quint64 m_sleep_calls = 0;
    bool m_free = false;
};

} // namespace qferrow::testing
