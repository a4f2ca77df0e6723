// Crash reporting: errors logged at ERROR or above, and errors handed to
// capture_exception(), become crash-report events sent to a Sentry-protocol
// endpoint, each distinct one once per run and only while the user allows it.
// Also the fatal-signal trace file that the command line installs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace qferrow {

class SentryClient;

// The built-in crash-report address: the build's setting QFERROW_SENTRY_DSN,
// empty by default (then SENTRY_DSN is needed to report anything).
QString default_sentry_dsn();

// Which events are sent: none while `use_sentry` answers false (asked at each
// event), and each distinct crash once: events whose first exception went
// through the same (file, line) pairs, in any order, are one crash.
class EventFilter
{
public:
    explicit EventFilter(std::function<bool()> use_sentry = {});
    // The event unchanged, or nothing when it must not be sent.
    std::optional<QJsonObject> before_send(QJsonObject event, const QJsonObject& hint = {});
    bool should_ignore(const QJsonObject& event);
    // The sorted "file:line" texts of the first exception's frames; for an
    // event without one, of its attached stack; for an event without frames,
    // its logger and message.
    static QStringList fingerprint(const QJsonObject& event);

private:
    std::function<bool()> m_use_sentry;
    std::mutex m_mutex;
    std::set<QStringList> m_seen;
};

// Sets up crash reporting from the environment: off with SKIP_SENTRY "1";
// the address is SENTRY_DSN when set (empty: off), else default_sentry_dsn();
// the environment is SENTRY_ENV, default "production"; the release is the
// version. `use_sentry` gives the user's choice at each event (null: the
// option `use_sentry`). Replaces an earlier set-up. Returns whether crash
// reports can be sent.
bool setup_sentry(std::function<bool()> use_sentry = {});
// Stops reporting; what is queued is still sent for a short while.
void shutdown_sentry();
bool sentry_enabled();
// A context of every later event, for example "os" with the full OS description.
void set_sentry_context(const QString& name, const QJsonObject& context);
// Waits until the captured events are sent; false on time-out or when off.
bool flush_sentry(int timeout_ms = 5000);
// Reports an error that the caller caught, with the caller's stack.
void capture_exception(const std::exception& error);

// Opens `path` for appending, writes "\n\n\n>>> <local date and time>\n" and,
// on SIGSEGV, SIGFPE, SIGABRT, SIGBUS or SIGILL, appends the stack of every
// thread before the process ends with that signal. The file stays open.
// OSError when it cannot be opened.
void install_fatal_signal_trace(const QString& path);

// Core dumps would hold the tokens and passwords in memory in clear: the
// process refuses them (not dumpable, core size limit 0, the hard limit kept)
// from its start. The fatal-signal trace file tells what a crash needs.
void forbid_core_dumps();
// For a developer who asks for them: back to the dumpable flag and core size
// limit that the process had before forbid_core_dumps(). Returns the core
// size limit in force, in bytes (-1: unlimited).
long long allow_core_dumps();
// Whether a fatal signal would leave a core dump: dumpable and a limit above 0.
bool core_dumps_allowed();

} // namespace qferrow
