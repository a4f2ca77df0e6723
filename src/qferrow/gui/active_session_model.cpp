/*
 * Presents transfer sessions as list rows whose roles give ready-made texts. SessionTexts formats
 * times, states and counters from a row's raw fields, and value() picks the text for a role. The
 * lists given to set_sessions and update_sessions go to the base class together with a maximum and
 * a shadow row, a flagged copy of the first session ever listed. rows_changed feeds each real
 * row's uploaded count to a rate meter, and value() later reads that meter for the speed and the
 * time left.
 */
#include "qferrow/gui/active_session_model.h"

#include <algorithm>

#include <QDateTime>

#include "qferrow/gui/language_format.h"
#include "qferrow/translator.h"

namespace qferrow {

namespace {

const QString SHADOW_FIELD = QStringLiteral("shadow");

bool is_shadow(const QVariantMap& row)
{
    return row.value(SHADOW_FIELD, false).toBool();
}

// Joins engine and uid, as in "a/3", so that equal uids under two engines keep separate meters.
QString rate_key(const QVariantMap& row)
{
    return row.value(QStringLiteral("engine")).toString() + QLatin1Char('/')
        + row.value(QStringLiteral("uid")).toString();
}

bool is_paused(const QVariantMap& row)
{
    return status_name(row.value(QStringLiteral("status"))) == QLatin1String("PAUSED");
}

} // namespace

// ----------------------------------------------------------------- SessionTexts

SessionTexts::SessionTexts(Translate translate)
    : m_translate(std::move(translate))
{ }

// Takes a stored UTC time such as "2021-03-04 10:20:30.123456": the fraction is cut, the rest is
// split at the space, and both halves are parsed and converted to local time. Null, a text without
// exactly one space, or an impossible date such as "2021-02-30" gives an empty string, which
// started() and ended() take as "no time known".
QString SessionTexts::local_time(const QVariant& stored) const
{
    if (stored.isNull())
        return {};
    QString text = stored.toString();
    if (const int fraction = text.indexOf(QLatin1Char('.')); fraction >= 0)
        text.truncate(fraction);
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 2)
        return {};
    const QDate date = QDate::fromString(parts.at(0), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(parts.at(1), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return {};
    // The offset in force at that instant, not today's: a time from before a
    // daylight-saving change keeps its own hour.
    return Translator::format_datetime(QDateTime(date, time, Qt::UTC).toLocalTime());
}

QString SessionTexts::started(const QVariantMap& session) const
{
    const QString time = local_time(session.value(QStringLiteral("created_on")));
    if (time.isEmpty())
        return m_translate(QStringLiteral("STARTED"), {});
    return m_translate(QStringLiteral("STARTED_ON"), { time });
}

// A state other than DONE is worded as cancelled. The key gains "_ON" only when there is a time to
// insert, so a DONE session uses "COMPLETED_ON" with a time and "COMPLETED" without.
QString SessionTexts::ended(const QVariantMap& session) const
{
    const QString key
        = status_name(session.value(QStringLiteral("status"))) == QLatin1String("DONE")
        ? QStringLiteral("COMPLETED")
        : QStringLiteral("CANCELLED");
    const QString time = local_time(session.value(QStringLiteral("completed_on")));
    if (time.isEmpty())
        return m_translate(key, {});
    return m_translate(key + QStringLiteral("_ON"), { time });
}

QString SessionTexts::description(const QVariantMap& session)
{
    const QString text = session.value(QStringLiteral("description")).toString();
    if (!text.isEmpty())
        return text;
    return QStringLiteral("Session %1").arg(session.value(QStringLiteral("uid")).toString());
}

QString SessionTexts::status(const QVariantMap& session)
{
    const QString status = status_name(session.value(QStringLiteral("status")));
    return status == QLatin1String("DONE") ? QStringLiteral("COMPLETED") : status;
}

// `of` names the field holding the second number: 3 uploaded with a total of 10 gives "[3 / 10]".
// A missing field counts as 0. Both texts go into one arg() call, so a "%" sequence in the first
// could not be taken for a placeholder.
QString SessionTexts::counter(const QVariantMap& session, const char* of)
{
    return QStringLiteral("[%1 / %2]")
        .arg(gui::number_text(session.value(QStringLiteral("uploaded")).toDouble(), 0),
            gui::number_text(session.value(QString::fromLatin1(of)).toDouble(), 0));
}

// ----------------------------------------------------------------- ActiveSessionModel

ActiveSessionModel::ActiveSessionModel(Translate translate, QObject* parent)
    : MapListModel(
        { "uid", "status", "remote_ref", "remote_path", "uploaded", "total", "engine", "created_on",
            "completed_on", "description", "progress", "shadow", "speed_text", "time_left" },
        parent)
    , m_translate(translate)
    , m_texts(std::move(translate))
{ }

void ActiveSessionModel::set_sessions(const Rows& sessions)
{
    // Made once, from the first session ever listed.
    if (!sessions.isEmpty() && m_shadow.isEmpty()) {
        // Every other field is copied too, so a shadow row has the same fields as a real one. An
        // empty list before the first session leaves the shadow unmade.
        m_shadow = sessions.first();
        m_shadow.insert(SHADOW_FIELD, true);
    }
    fill_fixed(sessions, DT_ACTIVE_SESSIONS_MAX_ITEMS, m_shadow);
    Q_EMIT sessionChanged();
}

void ActiveSessionModel::update_sessions(const Rows& sessions)
{
    // Nothing has been listed yet, so there is no shadow to pass on; set_sessions makes it. The
    // early return also keeps sessionChanged from being emitted twice.
    if (m_shadow.isEmpty() && m_rows.isEmpty()) {
        set_sessions(sessions);
        return;
    }
    update_fixed(sessions, DT_ACTIVE_SESSIONS_MAX_ITEMS, m_shadow);
    Q_EMIT sessionChanged();
}

void ActiveSessionModel::add_session(const QModelIndex& parent, const QVariantMap& session)
{
    Q_UNUSED(parent)
    append_row(session);
    rows_changed();
}

void ActiveSessionModel::edit_session(int row, const QVariantMap& session)
{
    if (row < 0 || row >= m_rows.size())
        return;
    replace_row(row, session);
    // The edit may have changed the status or the uploaded count, which the meters must see before
    // the speed is shown again.
    rows_changed();
}

// Shadow rows are in m_rows as well, so its size is not the number of sessions: two real rows and
// three shadows give 2.
int ActiveSessionModel::row_count_no_shadow() const
{
    return static_cast<int>(std::count_if(
        m_rows.begin(), m_rows.end(), [](const QVariantMap& row) { return !is_shadow(row); }));
}

QVariant ActiveSessionModel::value(const QVariantMap& row, int role) const
{
    switch (role) {
    case STATUS:
        return SessionTexts::status(row);
    case CREATED_ON:
        return m_texts.started(row);
    case COMPLETED_ON:
        return m_texts.ended(row);
    case DESCRIPTION:
        return SessionTexts::description(row);
    case PROGRESS:
        return SessionTexts::counter(row, "total");
    case SHADOW:
        return is_shadow(row);
    case SPEED_TEXT:
    case TIME_LEFT: {
        // Checked before the meter, so a paused session shows the pause text as its speed and no
        // time left, even if a rate is still known.
        if (is_paused(row))
            return role == SPEED_TEXT ? m_translate(QStringLiteral("SESSION_PAUSED"), {})
                                      : QString();
        const RateMeter* meter = m_rates.find(rate_key(row));
        // No text until the session has a meter and that meter has a rate.
        if (!meter || !meter->rate())
            return QString();
        if (role == SPEED_TEXT)
            return gui::file_speed_text(*meter->rate(), m_translate);
        // The meter gets the amount still to upload: a total of 100 with 40 uploaded asks for the
        // time of 60. Without an answer the text stays empty.
        const auto left = meter->seconds_left(row.value(QStringLiteral("total")).toDouble()
            - row.value(QStringLiteral("uploaded")).toDouble());
        return left ? gui::time_left_text(*left, m_translate) : QString();
    }
    default:
        return field(row, role);
    }
}

void ActiveSessionModel::rows_changed()
{
    QSet<QString> listed;
    for (const QVariantMap& row : qAsConst(m_rows)) {
        // A shadow carries the engine and uid of the session it was copied from, hence the same
        // rate key. Without this skip its frozen uploaded count would be fed to that session's
        // meter.
        if (is_shadow(row))
            continue;
        const QString key = rate_key(row);
        listed.insert(key);
        m_rates.follow(key, is_paused(row), row.value(QStringLiteral("uploaded")).toDouble());
    }
    // Drops the meters of sessions that are no longer listed; `listed` must be complete by now, or
    // a running session would lose its rate.
    m_rates.keep_only(listed);
    // With no rows the last index would be -1. Only the two roles that depend on the meters are
    // announced here.
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(m_rows.size() - 1), { SPEED_TEXT, TIME_LEFT });
}

} // namespace qferrow
