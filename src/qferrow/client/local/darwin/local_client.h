// The local client on macOS: extended attributes under their own names, the
// Finder's custom folder icon, the user's trash and creation times set
// through `touch`.
#pragma once

#include "qferrow/client/local/base.h"

namespace qferrow {

class LocalClient : public LocalClientMixin
{
public:
    using LocalClientMixin::LocalClientMixin;

    void remove_remote_id_impl(const QString& path, const QString& name = REMOTE_ID) const override;
    // Whether the folder holds the "Icon\r" file.
    bool has_folder_icon(const QString& ref) const override;
    void set_folder_icon(const QString& ref, const QString& icon) const override;
    // `touch -mt`: the volume moves the creation time back to an earlier
    // modification time; change_file_date sets the real one right after.
    void change_created_time(const QString& path, const QDateTime& when) const override;
    void trash(const QString& path) const override;
};

} // namespace qferrow
