// A list of an account's pairs: the last synchronised files of the tray
// popup, or the conflicts, errors or ignored items of the conflicts window.
#pragma once

#include "qferrow/gui/list_model.h"

namespace qferrow {

class FileModel : public MapListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY fileChanged)

public:
    enum Roles {
        ID = Qt::UserRole + 1,
        DETAILS,
        FOLDERISH,
        LAST_CONTRIBUTOR,
        LAST_ERROR,
        LAST_REMOTE_UPDATE,
        LAST_SYNC_DATE,
        LAST_TRANSFER,
        LOCAL_PARENT_PATH,
        LOCAL_PATH,
        NAME,
        REMOTE_NAME,
        REMOTE_REF,
        STATE,
        SIZE,
        LAST_LOCAL_UPDATE,
        LAST_SYNC_EPOCH, // milliseconds, UTC
    };

    explicit FileModel(Translate translate, QObject* parent = nullptr);

    // Every row replaced by the first files, as many as the option
    // feature_systray_history allows (all of them when it is negative), then
    // fileChanged.
    void add_files(const Rows& files);

    Qt::ItemFlags flags(const QModelIndex& index) const override;

Q_SIGNALS:
    void fileChanged();

protected:
    QVariant value(const QVariantMap& row, int role) const override;

private:
    Translate m_translate;
};

} // namespace qferrow
