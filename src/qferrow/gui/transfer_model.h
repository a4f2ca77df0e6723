// The synchronisation and Direct Edit transfers of the account shown: its
// first downloads and uploads, with their progress as the transfers report it.
#pragma once

#include <QHash>
#include <QPair>

#include "qferrow/gui/list_model.h"

namespace qferrow {

class TransferModel : public MapListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY fileChanged)

public:
    enum Roles {
        ID = Qt::UserRole + 1,
        NAME,
        STATUS,
        PROGRESS,
        TYPE,
        ENGINE,
        IS_DIRECT_EDIT,
        FINALIZING,
        PROGRESS_METRICS,
        // Beyond the table: a transfer whose pair failed and waits for its
        // next try (epoch seconds), with the pair's last error.
        WAITING,
        NEXT_TRY,
        LAST_ERROR,
    };

    explicit TransferModel(Translate translate, QObject* parent = nullptr);

    // Every row replaced by these transfer exports, then fileChanged.
    void set_transfers(const Rows& transfers);
    // "10.0 MiB / 40.0 MiB (25%)", with " ↓ 1.0 MiB/s" (or ↑) while it moves;
    // empty text for a row out of range.
    QString get_progress(int row) const;

    Qt::ItemFlags flags(const QModelIndex& index) const override;

public Q_SLOTS:
    // A file action's export. Uploads are matched on their account and pair;
    // downloads and verifications (which carry no account) on their file's
    // path or temporary path, so another account's file of the same name
    // keeps its own progress.
    void set_progress(const QVariantMap& report);

Q_SIGNALS:
    void fileChanged();

protected:
    QVariant value(const QVariantMap& row, int role) const override;
    void rows_changed() override;

private:
    QString progress_text(const QVariantMap& row) const;
    QVector<int> matching_rows(const QVariantMap& report);
    void build_index();

    Translate m_translate;
    // Rows by "engine/doc_pair", "engine/name" and a download's local or
    // temporary path; built at the first report after the rows changed, so
    // that a reset costs no more than its rows.
    bool m_index_stale = true;
    QMultiHash<QPair<QString, qint64>, int> m_by_pair;
    QMultiHash<QPair<QString, QString>, int> m_by_name;
    QMultiHash<QString, int> m_by_path;
};

} // namespace qferrow
