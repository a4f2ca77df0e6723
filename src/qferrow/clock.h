// The time that workers and delays depend on, behind a small interface so
// that tests can drive it by hand instead of sleeping.
#pragma once

#include <chrono>

#include <QtGlobal>

namespace qferrow {

class Clock
{
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch.
    virtual double now() const = 0;
    // Blocks the calling thread for `duration` of this clock's time.
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // A clock that only goes forward, in nanoseconds from an arbitrary start:
    // what durations (transfer speeds, handler times) are measured with. The
    // system's steady clock unless a test's clock says otherwise.
    virtual qint64 monotonic_ns() const;

    // now(), rounded down to whole seconds.
    qint64 epoch_seconds() const;
};

// The system's clock; what everything uses unless given another one.
Clock& real_clock();

} // namespace qferrow
