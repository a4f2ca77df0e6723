/*
 * Keeps the process-wide flags and crash text: the flags are atomics, the text needs the mutex,
 * and reset() changes them one after another, not as one step.
 */
#include "qferrow/state.h"

namespace qferrow {

QString State::crash_details() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_crash_details;
}

void State::set_crash_details(const QString& details)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_crash_details = details;
}

void State::reset()
{
    m_about_to_quit.store(false);
    m_has_crashed.store(false);
    set_crash_details({});
}

State& state()
{
    static State process_wide;
    return process_wide;
}

} // namespace qferrow
