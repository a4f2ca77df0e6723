/*
 * Serves file rows to the views by role, cutting the list to the configured history length and
 * formatting the size for display. The names given to the constructor follow the order of the
 * Roles enum, so a new role has to be added at the same position in both.
 */
#include "qferrow/gui/file_model.h"

#include "qferrow/gui/language_format.h"
#include "qferrow/options.h"

namespace qferrow {

FileModel::FileModel(Translate translate, QObject* parent)
    : MapListModel({ "id", "last_error_details", "folderish", "last_contributor", "last_error",
                       "last_remote_update", "last_sync_date", "last_transfer", "local_parent_path",
                       "local_path", "name", "remote_name", "remote_ref", "state", "size",
                       "last_local_update", "last_sync_epoch" },
        parent)
    , m_translate(std::move(translate))
{ }

void FileModel::add_files(const Rows& files)
{
    // With a limit of 10, 25 files give the first 10 rows; 0 gives none and -1 gives all 25.
    const qint64 history = options().get_int(QStringLiteral("feature_systray_history"));
    if (history >= 0 && history < files.size())
        replace_rows(files.mid(0, static_cast<int>(history)));
    else
        replace_rows(files);
    Q_EMIT fileChanged();
}

Qt::ItemFlags FileModel::flags(const QModelIndex& index) const
{
    if (!valid(index))
        return Qt::NoItemFlags;
    return Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant FileModel::value(const QVariantMap& row, int role) const
{
    if (role == SIZE) {
        // A row without a size yields an invalid QVariant, not a formatted zero.
        const QVariant size = row.value(QStringLiteral("size"));
        if (!size.isValid())
            return {};
        return QStringLiteral("(%1)").arg(
            gui::size_text(size.toDouble(), m_translate(QStringLiteral("BYTE_ABBREV"), {})));
    }
    return field(row, role);
}

} // namespace qferrow
