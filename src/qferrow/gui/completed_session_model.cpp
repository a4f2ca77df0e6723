/*
 * Fills the list of ended sessions and gives each role its value for the views. set_sessions
 * replaces the rows; value then builds the status, dates and description from a row through
 * SessionTexts, and hands the roles it has no case for to field.
 */
#include "qferrow/gui/completed_session_model.h"

namespace qferrow {

// planned_items stands last, right after csv_path, to match PLANNED_ITEMS being CSV_PATH + 1.
CompletedSessionModel::CompletedSessionModel(Translate translate, QObject* parent)
    : MapListModel(
        { "uid", "status", "remote_ref", "remote_path", "uploaded", "total", "engine", "created_on",
            "completed_on", "description", "progress", "shadow", "csv_path", "planned_items" },
        parent)
    , m_texts(std::move(translate))
{ }

void CompletedSessionModel::set_sessions(const Rows& sessions)
{
    replace_rows(sessions);
    Q_EMIT sessionChanged();
}

QVariant CompletedSessionModel::value(const QVariantMap& row, int role) const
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
        // A cancelled session's total is its uploaded count: the planned
        // items tell how far it went.
        return SessionTexts::counter(row, "planned_items");
    case SHADOW:
        return false;
    case CSV_PATH:
        return row.value(QStringLiteral("csv_path"), QString()).toString();
    default:
        return field(row, role);
    }
}

} // namespace qferrow
