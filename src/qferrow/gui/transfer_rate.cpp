/*
 * Measures the pace of transfers and words it for display. RateMeters stamps each amount with its
 * clock and passes it to the meter of that key, which compares it with the last sample it accepted
 * and smooths the result into its rate. seconds_left divides by that rate, and the functions in
 * gui turn speeds and times into translated text without keeping any state.
 */
#include "qferrow/gui/transfer_rate.h"

#include <algorithm>
#include <cmath>

#include "qferrow/clock.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/translator.h"

namespace qferrow {

void RateMeter::add(double done, qint64 at_ns)
{
    // The first amount is only a starting point: a transfer resumed at 500 must not count those
    // 500 as just moved.
    if (!m_done) {
        m_done = done;
        m_at_ns = at_ns;
        return;
    }
    if (done < *m_done)
        return;
    const double elapsed = static_cast<double>(at_ns - m_at_ns) / 1e9;
    // The last sample stays as it was, so nothing is lost: of reports 0.2 s and 0.6 s after it,
    // the second is measured over the whole 0.6 s. This also keeps a zero interval out of the
    // division.
    if (elapsed < MIN_INTERVAL)
        return;
    m_moved = m_moved || done > *m_done;
    const double sample = (done - *m_done) / elapsed;
    // Moved on even while nothing has been transferred, so the initial wait does not drag down the
    // first rate.
    m_done = done;
    m_at_ns = at_ns;
    // Nothing is said about a transfer that has not moved yet: a first file
    // or chunk may take a while.
    if (!m_moved)
        return;
    if (!m_rate) {
        m_rate = sample;
        return;
    }
    // Weighted by the time the sample covers: a long quiet interval counts
    // for more than a burst of quick reports.
    const double weight = 1.0 - std::exp(-elapsed / TIME_CONSTANT);
    // Over 2 s the weight is 1 - exp(-2 / 8), about 0.22, so a rate of 5 and a sample of 10 give
    // about 6.1.
    m_rate = *m_rate + weight * (sample - *m_rate);
}

std::optional<double> RateMeter::seconds_left(double remaining) const
{
    if (!m_rate || *m_rate <= 0.0)
        return std::nullopt;
    return std::max(0.0, remaining) / *m_rate;
}

RateMeters::RateMeters()
    : m_clock(&real_clock())
{ }

void RateMeters::add(const QString& key, double done)
{
    m_meters[key].add(done, m_clock->monotonic_ns());
}

void RateMeters::keep_only(const QSet<QString>& keys)
{
    for (auto it = m_meters.begin(); it != m_meters.end();) {
        if (keys.contains(it.key()))
            ++it;
        else
            it = m_meters.erase(it);
    }
}

// The pointer leads into the hash: use it at once, as adding or removing meters can invalidate it.
const RateMeter* RateMeters::find(const QString& key) const
{
    const auto it = m_meters.constFind(key);
    return it == m_meters.cend() ? nullptr : &it.value();
}

namespace gui {

QString byte_speed_text(double bytes_per_second, const Translate& translate)
{
    return translate(QStringLiteral("TRANSFER_SPEED"),
        { size_text(bytes_per_second, translate(QStringLiteral("BYTE_ABBREV"), {})) });
}

QString file_speed_text(double files_per_second, const Translate& translate)
{
    const double per_minute = files_per_second * 60.0;
    const int decimals = per_minute < 10.0 ? 1 : 0;
    // The count as shown: 0.96 a minute reads "1.0".
    const double shown = std::round(per_minute * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    return translate(
        Translator::counted(QStringLiteral("SESSION_ITEMS_SPEED"), shown, decimals > 0),
        { number_text(per_minute, decimals) });
}

// Each unit is rounded up from the one before: 59.2 s becomes 60 s and reads as 1 minute, and
// 86401 s becomes 1441 minutes, then 25 hours, read as 1 day 1 hour. Zero or less shows as 1
// second.
QString time_left_text(double seconds, const Translate& translate)
{
    const auto whole = [](double value) { return number_text(value, 0); };
    const qint64 total = std::max<qint64>(1, static_cast<qint64>(std::ceil(seconds)));
    if (total < 60)
        return translate(QStringLiteral("TIME_LEFT_SECONDS"), { whole(double(total)) });
    const qint64 minutes = (total + 59) / 60;
    if (minutes < 60)
        return translate(QStringLiteral("TIME_LEFT_MINUTES"), { whole(double(minutes)) });
    if (minutes < 24 * 60)
        return translate(QStringLiteral("TIME_LEFT_HOURS"),
            { whole(double(minutes / 60)), whole(double(minutes % 60)) });
    const qint64 hours = (minutes + 59) / 60;
    return translate(
        QStringLiteral("TIME_LEFT_DAYS"), { whole(double(hours / 24)), whole(double(hours % 24)) });
}

} // namespace gui

} // namespace qferrow
