#include "qferrow/gui/active_session_model.h"

#include <algorithm>

#include <QDateTime>

#include "qferrow/translator.h"

namespace qferrow {

namespace {

const QString SHADOW_FIELD = QStringLiteral("shadow");

bool is_shadow(const QVariantMap& row)
{
    return row.value(SHADOW_FIELD, false).toBool();
}

} // namespace

// ----------------------------------------------------------------- SessionTexts

SessionTexts::SessionTexts(Translate translate)
    : m_translate(std::move(translate))
{ }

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

QString SessionTexts::counter(const QVariantMap& session, const char* of)
{
    return QStringLiteral("[%1 / %2]")
        .arg(thousands(session.value(QStringLiteral("uploaded")).toLongLong()),
            thousands(session.value(QString::fromLatin1(of)).toLongLong()));
}

// ----------------------------------------------------------------- ActiveSessionModel

ActiveSessionModel::ActiveSessionModel(Translate translate, QObject* parent)
    : MapListModel({ "uid", "status", "remote_ref", "remote_path", "uploaded", "total", "engine",
                       "created_on", "completed_on", "description", "progress", "shadow" },
        parent)
    , m_texts(std::move(translate))
{ }

void ActiveSessionModel::set_sessions(const Rows& sessions)
{
    // Made once, from the first session ever listed.
    if (!sessions.isEmpty() && m_shadow.isEmpty()) {
        m_shadow = sessions.first();
        m_shadow.insert(SHADOW_FIELD, true);
    }
    fill_fixed(sessions, DT_ACTIVE_SESSIONS_MAX_ITEMS, m_shadow);
    Q_EMIT sessionChanged();
}

void ActiveSessionModel::update_sessions(const Rows& sessions)
{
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
    rows_changed();
}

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
    default:
        return field(row, role);
    }
}

} // namespace qferrow
