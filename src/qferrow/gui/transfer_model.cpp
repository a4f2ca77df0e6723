/*
 * Keeps the rows of the transfer list and merges progress reports into them. set_transfers swaps
 * all rows; set_progress then asks matching_rows which of them a report is about and writes the
 * new figures there. The display text is never kept as such: progress_text works it out from the
 * row whenever it is asked for. matching_rows relies on three hashes of row numbers, which
 * rows_changed marks stale and the next report rebuilds.
 */
#include "qferrow/gui/transfer_model.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <QFileInfo>

#include "qferrow/gui/language_format.h"

namespace qferrow {

namespace {

const QString ENGINE_FIELD = QStringLiteral("engine");
const QString DOC_PAIR_FIELD = QStringLiteral("doc_pair");
const QString NAME_FIELD = QStringLiteral("name");
const QString PATH_FIELD = QStringLiteral("path");
const QString TMPNAME = QStringLiteral("tmpname");
const QString SPEED = QStringLiteral("speed");

// Account and pair; no value without either.
std::optional<QPair<QString, qint64>> pair_key(const QVariantMap& map)
{
    const QVariant pair = map.value(DOC_PAIR_FIELD);
    QString engine = map.value(ENGINE_FIELD).toString();
    bool number = false;
    const qint64 id = pair.toLongLong(&number);
    // The null test is needed beside the number test, because a typed null can convert to 0 and
    // report success. Text such as "12" passes as 12, while "abc" gives no key.
    if (engine.isEmpty() || pair.isNull() || !number)
        return std::nullopt;
    return qMakePair(std::move(engine), id);
}

// Unlike pair_key this always gives a key, with empty strings for missing fields, so matching_rows
// checks the engine before using it.
QPair<QString, QString> name_key(const QVariantMap& map)
{
    return qMakePair(map.value(ENGINE_FIELD).toString(), map.value(NAME_FIELD).toString());
}

// A stored path that is none: a missing field, a null or the export's "None".
bool is_path(const QString& path)
{
    return !path.isEmpty() && path != QLatin1String("None");
}

// For these two types set_progress shows no speed and turns the finalizing flag on.
bool finalizing_type(const QString& type)
{
    return type == QLatin1String("Linking") || type == QLatin1String("Verification");
}

} // namespace

// The names stand in the order of the Roles enum, from "uid" for ID to "last_error" for
// LAST_ERROR. A new role goes at the same place in both.
TransferModel::TransferModel(Translate translate, QObject* parent)
    : MapListModel({ "uid", "name", "status", "progress", "transfer_type", "engine",
                       "is_direct_edit", "finalizing", "progress_metrics", "waiting",
                       "next_try", "last_error" },
        parent)
    , m_translate(std::move(translate))
{ }

void TransferModel::set_transfers(const Rows& transfers)
{
    replace_rows(transfers);
    // This is the notify signal of count, so it has to come after the rows are in place, or a
    // binding would read the old number.
    Q_EMIT fileChanged();
}

Qt::ItemFlags TransferModel::flags(const QModelIndex& index) const
{
    if (!valid(index))
        return Qt::NoItemFlags;
    return Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Only the roles that need converting are handled here. The two flags read false when the row
// lacks them, and PROGRESS_METRICS is computed, whatever the row holds under that name.
QVariant TransferModel::value(const QVariantMap& row, int role) const
{
    switch (role) {
    case STATUS:
        return status_name(row.value(QStringLiteral("status")));
    case FINALIZING:
        return row.value(QStringLiteral("finalizing"), false).toBool();
    case WAITING:
        return row.value(QStringLiteral("waiting"), false).toBool();
    case PROGRESS_METRICS:
        return progress_text(row);
    default:
        return field(row, role);
    }
}

QString TransferModel::get_progress(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    return progress_text(m_rows.at(row));
}

QString TransferModel::progress_text(const QVariantMap& row) const
{
    const double size = row.value(QStringLiteral("filesize")).toDouble();
    const bool download
        = row.value(QStringLiteral("transfer_type")).toString() == QLatin1String("download");
    double transferred = 0.0;
    if (download) {
        const QString tmpname = row.value(TMPNAME).toString();
        const QFileInfo file(tmpname);
        if (is_path(tmpname) && file.exists())
            transferred = static_cast<double>(file.size());
    } else {
        transferred = size * row.value(QStringLiteral("progress")).toDouble() / 100.0;
    }
    // An unknown or zero size divides by 1 instead of 0, and the cap holds the figure at 100 if
    // the file outgrows the stated size. The floor below shows 99.9 as 99, so 100 appears only
    // once the full size is reached.
    const double percent = std::min(100.0, transferred * 100.0 / (size == 0.0 ? 1.0 : size));
    const QString suffix = m_translate(QStringLiteral("BYTE_ABBREV"), {});
    QString text = QStringLiteral("%1 / %2 (%3%)")
                       .arg(gui::size_text(transferred, suffix), gui::size_text(size, suffix),
                           gui::number_text(std::floor(percent), 0));
    const double speed = row.value(SPEED).toDouble();
    if (speed != 0.0)
        text += QStringLiteral(" %1 %2/s")
                    .arg(download ? QStringLiteral("↓") : QStringLiteral("↑"),
                        gui::size_text(speed, suffix));
    return text;
}

void TransferModel::rows_changed()
{
    m_index_stale = true;
}

void TransferModel::build_index()
{
    // The hashes hold row positions, good only until the rows change, so all three are emptied and
    // filled together. They are multi-hashes because several rows may share a key.
    m_index_stale = false;
    m_by_pair.clear();
    m_by_name.clear();
    m_by_path.clear();
    m_by_pair.reserve(m_rows.size());
    m_by_name.reserve(m_rows.size());
    for (int row = 0; row < m_rows.size(); ++row) {
        const QVariantMap& transfer = m_rows.at(row);
        if (const auto key = pair_key(transfer))
            m_by_pair.insert(*key, row);
        m_by_name.insert(name_key(transfer), row);
        if (transfer.value(QStringLiteral("transfer_type")).toString() != QLatin1String("download"))
            continue;
        const QString path = transfer.value(PATH_FIELD).toString();
        const QString tmpname = transfer.value(TMPNAME).toString();
        if (is_path(path))
            m_by_path.insert(path, row);
        // Without the second test, a row whose two paths are equal would be entered twice under
        // one key.
        if (is_path(tmpname) && tmpname != path)
            m_by_path.insert(tmpname, row);
    }
}

// The first kind of key the report can supply decides: pair, then account and name, then file
// paths. There is no falling back, so a report with a pair that no row has matches nothing, even
// if its name would.
QVector<int> TransferModel::matching_rows(const QVariantMap& report)
{
    if (m_index_stale)
        build_index();
    QVector<int> rows;
    // A download can be found by both its file path and its temporary path, and must still be
    // updated once.
    const auto add = [&rows](int row) {
        if (!rows.contains(row))
            rows.append(row);
    };
    // Uploads and linkings name their account and pair.
    if (const auto key = pair_key(report)) {
        // constFind gives the first entry of the key and equal keys lie next to each other, so the
        // walk ends at the first different key.
        for (auto it = m_by_pair.constFind(*key); it != m_by_pair.cend() && it.key() == *key; ++it)
            add(it.value());
    } else if (!report.value(ENGINE_FIELD).toString().isEmpty()) {
        const auto key = name_key(report);
        for (auto it = m_by_name.constFind(key); it != m_by_name.cend() && it.key() == key; ++it)
            add(it.value());
    } else {
        // Downloads and verifications name no account, but their file (or
        // the temporary file being written or checked) belongs to one
        // account's download only.
        for (const QString& field : { QStringLiteral("filepath"), QStringLiteral("tmppath") }) {
            const QString path = report.value(field).toString();
            if (!is_path(path))
                continue;
            for (auto it = m_by_path.constFind(path); it != m_by_path.cend() && it.key() == path;
                 ++it)
                add(it.value());
        }
    }
    // In row order, as the views list them.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TransferModel::set_progress(const QVariantMap& report)
{
    const QString type = report.value(QStringLiteral("action_type")).toString();
    const QVariant progress = report.value(QStringLiteral("progress"));
    for (int row : matching_rows(report)) {
        // Stored before the setData calls, so that a view redrawing on their notice already reads
        // the new speed. A report without a speed leaves an invalid value, which progress_text
        // reads as 0 and leaves out.
        m_rows[row].insert(SPEED, finalizing_type(type) ? QVariant(0.0) : report.value(SPEED));
        const QModelIndex at = index(row);
        setData(at, progress, PROGRESS);
        // The text is worked out from the row: this only tells the views.
        setData(at, progress, PROGRESS_METRICS);
        // Set here but never cleared here: a later report of another type leaves the flag on.
        if (finalizing_type(type))
            setData(at, true, FINALIZING);
    }
}

} // namespace qferrow
