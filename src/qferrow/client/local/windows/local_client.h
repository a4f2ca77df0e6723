// The local client on Windows: server ids in NTFS alternate data streams,
// hidden and system items ignored, attributes reset after a rename, creation
// times, the recycle bin and the folder icon of a "desktop.ini".
#pragma once

#include "qferrow/client/local/base.h"

namespace qferrow {

class LocalClient : public LocalClientMixin
{
public:
    using LocalClientMixin::LocalClientMixin;

    // A missing stream raises OSError(ENOENT), which the caller ignores.
    void remove_remote_id_impl(const QString& path, const QString& name = REMOTE_ID) const override;
    bool has_folder_icon(const QString& ref) const override;
    void set_folder_icon(const QString& ref, const QString& icon) const override;
    // The common rule, plus items that are hidden or system, or inside such a folder.
    bool is_ignored(const QString& parent_ref, const QString& name) const override;
    // FILE_ATTRIBUTE_NORMAL: clears read-only, hidden, system and archive.
    void set_file_attribute(const QString& path) const override;
    void change_created_time(const QString& path, const QDateTime& when) const override;
    void trash(const QString& path) const override;
};

} // namespace qferrow
