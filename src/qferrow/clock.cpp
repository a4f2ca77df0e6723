/*
 * Supplies the system-time side of the Clock interface and one shared clock object for the whole
 * process, built on first use.
 */
#include "qferrow/clock.h"

#include <cmath>
#include <thread>

namespace qferrow {

qint64 Clock::epoch_seconds() const
{
    // Floor, since a plain cast rounds toward zero: -0.5 must give -1, not 0.
    return static_cast<qint64>(std::floor(now()));
}

qint64 Clock::monotonic_ns() const
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

class RealClock final : public Clock
{
public:
    double now() const override
    {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
    void sleep(std::chrono::milliseconds duration) override
    {
        std::this_thread::sleep_for(duration);
    }
};

} // namespace

Clock& real_clock()
{
    static RealClock clock;
    return clock;
}

} // namespace qferrow
