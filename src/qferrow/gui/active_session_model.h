// The Direct Transfer sessions under way (ongoing or paused): a list of fixed
// length whose empty places are shadow rows.
#pragma once

#include "qferrow/gui/list_model.h"
#include "qferrow/gui/transfer_rate.h"

namespace qferrow {

// The roles of both session models; the completed sessions add CSV_PATH.
struct SessionRoles
{
    enum Roles {
        UID = Qt::UserRole + 1,
        STATUS,
        REMOTE_REF,
        REMOTE_PATH,
        UPLOADED,
        TOTAL,
        ENGINE,
        CREATED_ON,
        COMPLETED_ON,
        DESCRIPTION,
        PROGRESS,
        SHADOW,
        CSV_PATH,
    };
};

// The texts both session models show.
class SessionTexts
{
public:
    explicit SessionTexts(Translate translate);
    // "Started on <local time>", or "Started" for a time that does not read.
    QString started(const QVariantMap& session) const;
    // "Completed on …" for a DONE session, else "Cancelled on …"; without a
    // readable time, "Completed" or "Cancelled".
    QString ended(const QVariantMap& session) const;
    // The description, or "Session <uid>" when it is empty.
    static QString description(const QVariantMap& session);
    // "DONE" reads "COMPLETED".
    static QString status(const QVariantMap& session);
    // "[1,250 / 3,000]": uploaded out of the field named `of`.
    static QString counter(const QVariantMap& session, const char* of);

private:
    // A stored UTC time ("%Y-%m-%d %H:%M:%S", a fraction cut) in local time,
    // with the offset in force at that instant; empty when it does not read.
    QString local_time(const QVariant& stored) const;

    Translate m_translate;
};

class ActiveSessionModel : public MapListModel, public SessionRoles
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY sessionChanged)
    Q_PROPERTY(int count_no_shadow READ row_count_no_shadow NOTIFY sessionChanged)
    Q_PROPERTY(bool is_full READ is_full NOTIFY sessionChanged)

public:
    static constexpr int DT_ACTIVE_SESSIONS_MAX_ITEMS = 15;

    // After the roles both session models share: how fast the session sends
    // its files ("Paused" while paused) and the time left at that pace; empty
    // until a file has been seen done.
    enum RateRoles {
        SPEED_TEXT = SHADOW + 1,
        TIME_LEFT,
    };

    explicit ActiveSessionModel(Translate translate, QObject* parent = nullptr);

    // The first fill: the sessions, then shadow rows up to the fixed length.
    void set_sessions(const Rows& sessions);
    // Row i takes session i, the rows after take the shadow row; more
    // sessions than rows add rows, fewer go back to the fixed length.
    void update_sessions(const Rows& sessions);
    void add_session(const QModelIndex& parent, const QVariantMap& session);
    // Nothing for a row out of range.
    void edit_session(int row, const QVariantMap& session);
    int row_count_no_shadow() const;
    bool is_full() const { return row_count_no_shadow() >= DT_ACTIVE_SESSIONS_MAX_ITEMS; }
    const QVariantMap& shadow_session() const { return m_shadow; }
    // The clock the speeds are measured with (tests drive their own).
    void set_clock(const Clock& clock) { m_rates.set_clock(clock); }

Q_SIGNALS:
    void sessionChanged();

protected:
    QVariant value(const QVariantMap& row, int role) const override;
    void rows_changed() override;

private:
    Translate m_translate;
    SessionTexts m_texts;
    QVariantMap m_shadow;
    // By account and session uid.
    RateMeters m_rates;
};

} // namespace qferrow
