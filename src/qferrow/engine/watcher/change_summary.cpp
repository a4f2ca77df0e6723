// Reading of the server's change summary (see change_summary.h).
#include "qferrow/engine/watcher/change_summary.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonObject>

#include "quarmo/utils.h"

#include "qferrow/exceptions.h"

namespace qferrow {

namespace {

// An integer field, 0 when absent. A number beyond the 64-bit range has no
// integer to keep: kept anyway, it would move the next lower bound anywhere
// and lose changes, so the summary is refused instead.
qint64 bound_of(const QJsonObject& summary, const char* key)
{
    const QJsonValue value = summary.value(QLatin1String(key));
    // A value that is not a number goes through QVariant: absent or null gives 0, the string "12"
    // gives 12.
    if (!value.isDouble())
        return value.toVariant().toLongLong();
    const double number = value.toDouble();
    if (const auto bound = quarmo::checked_integer(number))
        return *bound;
    // 17 significant digits are enough to identify a double exactly, so the message shows the very
    // value refused.
    throw ValueError(
        QStringLiteral("Change summary has an invalid %1: %2, We'll skip its processing.")
            .arg(QLatin1String(key), QString::number(number, 'g', 17)));
}

RemoteChange change_of(const QJsonValue& value)
{
    // An entry that is no object becomes an empty one here, which leaves the ids empty and the
    // date 0.
    const QJsonObject change = value.toObject();
    RemoteChange out;
    out.event_id = change.value(QLatin1String("eventId")).toString();
    out.item_id = change.value(QLatin1String("fileSystemItemId")).toString();
    out.event_date = change.value(QLatin1String("eventDate")).toDouble();
    out.item = change.value(QLatin1String("fileSystemItem"));
    return out;
}

} // namespace

std::optional<RemoteFileInfo> RemoteChange::read_item() const
{
    // A missing item and an explicit null both fail this test, so they read alike.
    if (!item.isObject())
        return std::nullopt;
    return RemoteFileInfo::from_dict(item);
}

ChangeSummary read_change_summary(const QJsonValue& answer)
{
    if (!answer.isObject())
        throw ValueError(QStringLiteral("Change summary is not a valid dictionary."));
    const QJsonObject summary = answer.toObject();
    // Only the key's presence is required; an empty string passes.
    if (!summary.contains(QLatin1String("activeSynchronizationRootDefinitions")))
        throw ValueError(QStringLiteral(
            "Change summary is missing the root definitions, We'll skip its processing."));

    ChangeSummary out;
    out.root_definitions
        = summary.value(QLatin1String("activeSynchronizationRootDefinitions")).toString();
    // A refused bound throws before the changes are read, so no partial summary reaches the
    // caller.
    out.sync_date = bound_of(summary, "syncDate");
    out.upper_bound = bound_of(summary, "upperBound");
    out.too_many_changes = summary.value(QLatin1String("hasTooManyChanges")).toBool();

    // An absent or non-array value gives an empty list: the summary stays valid, with its bounds
    // and no changes.
    const QJsonArray list = summary.value(QLatin1String("fileSystemChanges")).toArray();
    out.changes.reserve(list.size());
    for (const QJsonValue& value : list)
        out.changes.push_back(change_of(value));
    // Dates 5, 9, 5 come out as 9, 5, 5, the two fives in the order sent. A change without a date
    // counts as 0 and follows those with positive dates.
    std::stable_sort(out.changes.begin(), out.changes.end(),
        [](const RemoteChange& a, const RemoteChange& b) { return a.event_date > b.event_date; });
    return out;
}

} // namespace qferrow
