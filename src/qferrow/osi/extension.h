// What the file managers show on an item of a synchronised folder: the badge
// status decided from the item's pair and its file mode, and the GNU/Linux
// emblem names. The file-manager extensions receive the status as a mapping
// of "value" (the number as text) then "path".
#pragma once

#include <optional>

#include <QString>

#include "qferrow/objects.h"

namespace qferrow {

enum class Status {
    SYNCED = 1,
    SYNCING = 2,
    CONFLICTED = 3,
    ERROR = 4,
    LOCKED = 5,
    UNSYNCED = 6,
};

// "emblem-quarmo_synced" and its siblings.
QString emblem_name(Status status);
// "synced", "syncing", "conflicted", "error", "locked", "unsynced".
QString status_word(Status status);

struct FormattedStatus
{
    Status status;
    QString path;

    // The number as decimal text, as sent to the extensions.
    QString value() const { return QString::number(static_cast<int>(status)); }
    bool operator==(const FormattedStatus& other) const
    {
        return status == other.status && path == other.path;
    }
};

// The status of the item at `path` (symbolic links followed) with its pair,
// or nothing when the item does not exist. A read-only item (no owner- or
// group-write bit, or its status refused) is LOCKED whatever its pair says.
std::optional<FormattedStatus> get_formatted_status(const DocPair* pair, const QString& path);

} // namespace qferrow
