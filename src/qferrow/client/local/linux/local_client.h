// The local client on GNU/Linux: extended attributes in the "user." namespace,
// the XDG trash, and the root folder's emblem through GIO metadata.
#pragma once

#include "qferrow/client/local/base.h"

namespace qferrow {

class LocalClient : public LocalClientMixin
{
public:
    using LocalClientMixin::LocalClientMixin;

    void remove_remote_id_impl(const QString& path, const QString& name = REMOTE_ID) const override;
    // Whether the emblem file exists and the folder's metadata lists it.
    bool has_folder_icon(const QString& ref) const override;
    // Installs the emblem in the user's shared icons and sets the folder's
    // metadata; a failing `gio` is logged, not raised.
    void set_folder_icon(const QString& ref, const QString& icon) const override;
    void trash(const QString& path) const override;

    // ".local/share/icons" under the home folder as it was when the program started.
    static QString icons_folder();
};

} // namespace qferrow
