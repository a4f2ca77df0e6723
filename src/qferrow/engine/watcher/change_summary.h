// The server's change summary ("QuarmoFerrow.GetChangeSummary") as the remote
// watcher applies it: its bounds and its changes, most recent first. Reading
// needs no engine, so that any answer can be checked on its own.
#pragma once

#include <optional>

#include <QJsonValue>
#include <QString>
#include <QVector>

#include "qferrow/objects.h"

namespace qferrow {

// One entry of "fileSystemChanges".
struct RemoteChange
{
    QString event_id; // "" when absent
    QString item_id; // "fileSystemItemId"; "" when absent, and such a change is skipped
    double event_date = 0;
    QJsonValue item; // "fileSystemItem" as sent; null when the item is gone for this user

    // The change's server item; none unless the change holds a mapping.
    // FerrowError (RemoteFileInfo::from_dict) for a mapping that is no item:
    // read when the change is applied, so that the changes before it are.
    std::optional<RemoteFileInfo> read_item() const;
};

struct ChangeSummary
{
    QString root_definitions; // sent back with the next request
    qint64 sync_date = 0;
    qint64 upper_bound = 0; // the next request's lower bound
    bool too_many_changes = false;
    // Most recent first; equal dates keep the server's order. Entries that
    // are no mapping are kept as changes without an id.
    QVector<RemoteChange> changes;
};

// ValueError "Change summary is not a valid dictionary." for an answer that is
// no mapping, "Change summary is missing the root definitions, We'll skip its
// processing." without "activeSynchronizationRootDefinitions", and for a bound
// that no 64-bit integer holds.
ChangeSummary read_change_summary(const QJsonValue& answer);

} // namespace qferrow
