// How fast a Direct Transfer moves: a rate worked out from the progress seen
// over time and smoothed (one chunk or one file alone jumps about), the time
// left at that rate, and both as the windows show them, in the language's form.
#pragma once

#include <optional>

#include <QHash>
#include <QSet>
#include <QString>

#include "qferrow/gui/list_model.h"

namespace qferrow {

class Clock;

class RateMeter
{
public:
    // Samples closer than this are folded into the next one: progress reports
    // come in bursts, and a rate over a few milliseconds means nothing.
    static constexpr double MIN_INTERVAL = 0.5;
    // The smoothing's time constant: a change of pace shows within seconds
    // while a single slow or fast chunk barely moves the figure.
    static constexpr double TIME_CONSTANT = 8.0;

    // The amount done (bytes, files) seen at `at_ns` of a monotonic clock. An
    // amount below the last one (an older report arriving late) is ignored.
    void add(double done, qint64 at_ns);
    // Units a second; none until the amount has moved over a measurable time.
    std::optional<double> rate() const { return m_rate; }
    // Seconds until `remaining` more is done; none without a rate above zero.
    std::optional<double> seconds_left(double remaining) const;

private:
    std::optional<double> m_done;
    qint64 m_at_ns = 0;
    bool m_moved = false;
    std::optional<double> m_rate;
};

// One meter per row of a list model, by a key of the model's choice; the
// clock is the system's unless a test gives its own.
class RateMeters
{
public:
    RateMeters();
    void set_clock(const Clock& clock) { m_clock = &clock; }

    void add(const QString& key, double done);
    // A paused or ended row starts again from nothing when it moves again.
    void forget(const QString& key) { m_meters.remove(key); }
    // A pause breaks the pace: it is measured anew once the transfer moves.
    void follow(const QString& key, bool paused, double done)
    {
        if (paused)
            forget(key);
        else
            add(key, done);
    }
    // Only the meters of these keys are kept.
    void keep_only(const QSet<QString>& keys);
    const RateMeter* find(const QString& key) const;

private:
    const Clock* m_clock;
    QHash<QString, RateMeter> m_meters;
};

namespace gui {

// "2.5 MiB/s", the size in the language's form.
QString byte_speed_text(double bytes_per_second, const Translate& translate);
// "3.5 items a minute".
QString file_speed_text(double files_per_second, const Translate& translate);
// "40 s left", "12 min left", "2 h 5 min left", "3 d 4 h left": rounded up,
// so that the end never comes later than said.
QString time_left_text(double seconds, const Translate& translate);

} // namespace gui

} // namespace qferrow
