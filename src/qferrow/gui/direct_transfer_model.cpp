/*
 * Keeps a padded list of uploads in step with the progress reports sent for them. Lists come in
 * through set_items and update_items, single rows through add_item and edit_item; rows_changed
 * rebuilds what is derived from the rows: the lookup from account and pair to row numbers, and the
 * set of rate meters. set_progress uses that lookup to find its rows, writes the new progress and
 * feeds the meters, and value turns rows and meters into text when a view asks. Code that changes
 * the rows must see that rows_changed runs, or reports land on the wrong rows.
 */
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/language_format.h"

#include <algorithm>

#include "qferrow/utils.h"

namespace qferrow {

namespace {

const QString FINALIZING_FIELD = QStringLiteral("finalizing");
const QString SHADOW_FIELD = QStringLiteral("shadow");

// Engine "a1" with pair 12 gives "a1/12". A missing engine, or a pair that is null or not a
// number, gives an empty key, which rows_changed does not index and set_progress ignores.
QString pair_key(const QVariantMap& map)
{
    const QVariant pair = map.value(QStringLiteral("doc_pair"));
    const QString engine = map.value(QStringLiteral("engine")).toString();
    bool number = false;
    const qint64 id = pair.toLongLong(&number);
    if (engine.isEmpty() || pair.isNull() || !number)
        return {};
    return engine + QLatin1Char('/') + QString::number(id);
}

QString rate_key(const QVariantMap& row)
{
    return row.value(QStringLiteral("engine")).toString() + QLatin1Char('/')
        + row.value(QStringLiteral("uid")).toString();
}

bool is_paused(const QVariantMap& row)
{
    const QString status = status_name(row.value(QStringLiteral("status")));
    return status == QLatin1String("PAUSED") || status == QLatin1String("SUSPENDED");
}

// Progress is a percentage: 25 on a filesize of 2000 is 500 bytes sent.
double sent_bytes(const QVariantMap& row)
{
    return row.value(QStringLiteral("filesize")).toDouble()
        * row.value(QStringLiteral("progress")).toDouble() / 100.0;
}

QVariantMap with_finalizing(QVariantMap item)
{
    if (!item.contains(FINALIZING_FIELD))
        item.insert(FINALIZING_FIELD, false);
    return item;
}

} // namespace

DirectTransferModel::DirectTransferModel(Translate translate, QObject* parent)
    : MapListModel({ "uid", "name", "status", "progress", "engine", "finalizing", "filesize",
                       "transferred", "remote_parent_path", "remote_parent_ref", "shadow",
                       "doc_pair", "finalizing_status", "speed_text", "time_left" },
        parent)
    , m_translate(std::move(translate))
{ }

void DirectTransferModel::set_items(const Rows& items)
{
    // Made once, from the first item ever listed.
    if (!items.isEmpty() && m_shadow.isEmpty()) {
        // The copy keeps the first item's uid, engine and pair, so the shadow flag is what tells
        // it from a real upload.
        m_shadow = items.first();
        m_shadow.insert(SHADOW_FIELD, true);
        m_shadow.insert(FINALIZING_FIELD, false);
    }
    fill_fixed(items, DT_MONITORING_MAX_ITEMS, m_shadow);
    Q_EMIT fileChanged();
}

void DirectTransferModel::update_items(const Rows& items)
{
    // Nothing filled yet: set_items is the one place that makes the shadow row.
    if (m_shadow.isEmpty() && m_rows.isEmpty()) {
        set_items(items);
        return;
    }
    update_fixed(items, DT_MONITORING_MAX_ITEMS, m_shadow, with_finalizing);
    Q_EMIT fileChanged();
}

void DirectTransferModel::add_item(const QModelIndex& parent, const QVariantMap& item)
{
    Q_UNUSED(parent)
    append_row(item);
    rows_changed();
}

void DirectTransferModel::edit_item(int row, QVariantMap item)
{
    if (row < 0 || row >= m_rows.size())
        return;
    replace_row(row, with_finalizing(std::move(item)));
    rows_changed();
}

QVariant DirectTransferModel::value(const QVariantMap& row, int role) const
{
    const auto progress = [&] { return row.value(QStringLiteral("progress")).toDouble(); };
    const auto size = [&] { return row.value(QStringLiteral("filesize")).toDouble(); };
    switch (role) {
    case STATUS:
        return status_name(row.value(QStringLiteral("status")));
    case PROGRESS:
        return thousands(progress(), 1);
    case FINALIZING:
        return row.value(FINALIZING_FIELD, false).toBool();
    case SIZE:
        return gui::size_text(size(), m_translate(QStringLiteral("BYTE_ABBREV"), {}));
    case TRANSFERRED:
        return gui::size_text(
            size() * progress() / 100.0, m_translate(QStringLiteral("BYTE_ABBREV"), {}));
    case SHADOW:
        return row.value(SHADOW_FIELD, false).toBool();
    case SPEED_TEXT:
    case TIME_LEFT: {
        if (is_paused(row))
            return role == SPEED_TEXT ? m_translate(QStringLiteral("SESSION_PAUSED"), {})
                                      : QString();
        const RateMeter* meter = m_rates.find(rate_key(row));
        // No meter, no rate yet, or an upload being finalized: both texts stay empty.
        if (!meter || !meter->rate() || row.value(FINALIZING_FIELD, false).toBool())
            return QString();
        if (role == SPEED_TEXT)
            return gui::byte_speed_text(*meter->rate(), m_translate);
        // With 500 of 2000 bytes sent, the meter is asked about the 1500 left.
        const auto left = meter->seconds_left(size() - sent_bytes(row));
        return left ? gui::time_left_text(*left, m_translate) : QString();
    }
    default:
        return field(row, role);
    }
}

void DirectTransferModel::rows_changed()
{
    // Row numbers may have shifted, so the lookup is rebuilt from nothing; one pair can map to
    // several rows.
    m_by_pair.clear();
    QSet<QString> listed;
    for (int row = 0; row < m_rows.size(); ++row) {
        const QVariantMap& item = m_rows.at(row);
        if (const QString key = pair_key(item); !key.isEmpty())
            m_by_pair[key].append(row);
        // A shadow row has the uid of the item it was copied from and would feed its own byte
        // count to that item's meter.
        if (item.value(SHADOW_FIELD, false).toBool())
            continue;
        const QString key = rate_key(item);
        listed.insert(key);
        m_rates.follow(key, is_paused(item), sent_bytes(item));
    }
    // The set is complete only after the loop; an earlier call would drop meters still in use.
    m_rates.keep_only(listed);
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(m_rows.size() - 1), { SPEED_TEXT, TIME_LEFT });
}

void DirectTransferModel::set_progress(const QVariantMap& report)
{
    const QString key = pair_key(report);
    if (key.isEmpty())
        return;
    const QVariant progress = report.value(QStringLiteral("progress"));
    const bool linking
        = report.value(QStringLiteral("action_type")).toString() == QLatin1String("Linking");
    for (int row : m_by_pair.value(key)) {
        const QModelIndex at = index(row);
        setData(at, progress, PROGRESS);
        // The amount is worked out from the row: this only tells the views.
        setData(at, progress, TRANSFERRED);
        // Read after the PROGRESS write, so that the meter gets the new byte count.
        if (!m_rows.at(row).value(SHADOW_FIELD, false).toBool())
            m_rates.add(rate_key(m_rows.at(row)), sent_bytes(m_rows.at(row)));
        Q_EMIT dataChanged(at, at, { SPEED_TEXT, TIME_LEFT });
        if (linking) {
            setData(at, true, FINALIZING);
            setData(at, report.value(QStringLiteral("finalizing_status")), FINALIZING_STATUS);
        }
    }
}

} // namespace qferrow
