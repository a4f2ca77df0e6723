// Run-time facts of this process, read from every thread.
#pragma once

#include <atomic>
#include <mutex>

#include <QString>

namespace qferrow {

class State
{
public:
    // The user asked to quit.
    bool about_to_quit() const { return m_about_to_quit.load(); }
    void set_about_to_quit(bool value) { m_about_to_quit.store(value); }

    // The previous run crashed (from its crash marker); engines then suspend
    // the transfers it left running.
    bool has_crashed() const { return m_has_crashed.load(); }
    void set_has_crashed(bool value) { m_has_crashed.store(value); }

    // The text the previous run left in its crash marker; empty when none.
    QString crash_details() const;
    void set_crash_details(const QString& details);

    // Back to the start values (tests).
    void reset();

private:
    std::atomic<bool> m_about_to_quit { false };
    std::atomic<bool> m_has_crashed { false };
    mutable std::mutex m_mutex;
    QString m_crash_details;
};

// The process-wide facts.
State& state();

} // namespace qferrow
