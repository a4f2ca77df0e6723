// The Direct Transfer uploads being watched: a list of fixed length whose
// empty places are shadow rows, so that the view keeps its height while items
// come and go.
#pragma once

#include <QHash>

#include "qferrow/gui/list_model.h"
#include "qferrow/gui/transfer_rate.h"

namespace qferrow {

class DirectTransferModel : public MapListModel
{
    Q_OBJECT

public:
    static constexpr int DT_MONITORING_MAX_ITEMS = 20;

    enum Roles {
        ID = Qt::UserRole + 1,
        NAME,
        STATUS,
        PROGRESS,
        ENGINE,
        FINALIZING,
        SIZE,
        TRANSFERRED,
        REMOTE_PARENT_PATH,
        REMOTE_PARENT_REF,
        SHADOW,
        DOC_PAIR,
        FINALIZING_STATUS,
        // How fast the item goes ("Paused" while paused) and the time left at
        // that pace; empty until its progress has been seen moving.
        SPEED_TEXT,
        TIME_LEFT,
    };

    explicit DirectTransferModel(Translate translate, QObject* parent = nullptr);

    // The first fill: the items, then shadow rows up to the fixed length.
    void set_items(const Rows& items);
    // Row i takes item i, the rows after take the shadow row; a longer list
    // gains rows, a shorter one goes back to the fixed length.
    void update_items(const Rows& items);
    void add_item(const QModelIndex& parent, const QVariantMap& item);
    // Nothing for a row out of range.
    void edit_item(int row, QVariantMap item);
    const QVariantMap& shadow_item() const { return m_shadow; }
    // The clock the speeds are measured with (tests drive their own).
    void set_clock(const Clock& clock) { m_rates.set_clock(clock); }

public Q_SLOTS:
    // A file action's export, for every row of its account and pair.
    void set_progress(const QVariantMap& report);

Q_SIGNALS:
    void fileChanged();

protected:
    QVariant value(const QVariantMap& row, int role) const override;
    void rows_changed() override;

private:
    // Read at each use: the language may change while the window is open.
    Translate m_translate;
    QVariantMap m_shadow;
    QHash<QString, QVector<int>> m_by_pair;
    // By account and upload uid.
    RateMeters m_rates;
};

} // namespace qferrow
