// The Direct Transfer sessions that ended (done or cancelled), latest first,
// with the path of their CSV report.
#pragma once

#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/list_model.h"

namespace qferrow {

class CompletedSessionModel : public MapListModel, public SessionRoles
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY sessionChanged)

public:
    // After CSV_PATH: the items the session was to send, which a cancelled
    // session's total no longer says.
    enum CompletedRoles { PLANNED_ITEMS = CSV_PATH + 1 };

    explicit CompletedSessionModel(Translate translate, QObject* parent = nullptr);

    // Every row replaced, then sessionChanged.
    void set_sessions(const Rows& sessions);

Q_SIGNALS:
    void sessionChanged();

protected:
    QVariant value(const QVariantMap& row, int role) const override;

private:
    SessionTexts m_texts;
};

} // namespace qferrow
