/*
 * Formats numbers and status names, and keeps the rows of map-based list models in step with their
 * views. Reads go from a role to its field name, then to the row's map, through a virtual hook
 * that lets a subclass compute the value. Changes go through a few helpers that wrap each
 * insertion, removal or replacement in its model signal. The bulk operations end with
 * rows_changed(), while append_row, replace_row and remove_tail leave that call to their user.
 */
#include "qferrow/gui/list_model.h"

#include <algorithm>
#include <cmath>

#include "qferrow/constants.h"

namespace qferrow {

QString thousands(qint64 number)
{
    const bool negative = number < 0;
    // Through the unsigned magnitude: the smallest number has no positive twin.
    quint64 magnitude
        = negative ? static_cast<quint64>(-(number + 1)) + 1 : static_cast<quint64>(number);
    QString digits = QString::number(magnitude);
    // Working from the right keeps the positions still to come valid: 1234567 gets commas at 4,
    // then at 1, giving 1,234,567.
    for (int at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

QString thousands(double value, int decimals)
{
    if (!std::isfinite(value))
        return QString::number(value);
    QString text = QString::number(std::fabs(value), 'f', decimals);
    const int point = text.indexOf(QLatin1Char('.'));
    // Grouping starts at the decimal point, or at the end when there are no decimals: in 1250.5
    // the point is at 4, so the comma goes in at 1.
    for (int at = (point < 0 ? text.size() : point) - 3; at > 0; at -= 3)
        text.insert(at, QLatin1Char(','));
    // No "-0.0" for a value that rounds to zero.
    const bool negative = value < 0 && std::any_of(text.begin(), text.end(), [](QChar c) {
        return c >= QLatin1Char('1') && c <= QLatin1Char('9');
    });
    return negative ? QLatin1Char('-') + text : text;
}

// Text is tested first because a name would fail the conversion to a number and be lost. Text that
// isn't a number is returned unchecked as the name; numeric text is looked up like a stored
// number, and an unknown one gives an empty string.
QString status_name(const QVariant& status)
{
    if (status.type() == QVariant::String) {
        const QString text = status.toString();
        bool number = false;
        const int stored = text.toInt(&number);
        if (!number)
            return text;
        const auto known = transfer_status_from(stored);
        return known ? name(*known) : QString();
    }
    bool number = false;
    const int stored = status.toInt(&number);
    if (!number)
        return {};
    const auto known = transfer_status_from(stored);
    return known ? name(*known) : QString();
}

// ----------------------------------------------------------------- MapListModel

MapListModel::MapListModel(const QList<QByteArray>& names, QObject* parent)
    : QAbstractListModel(parent)
{
    // Numbers follow the order of the names, so reordering a model's table renumbers its roles.
    int number = Qt::UserRole + 1;
    for (const QByteArray& name : names) {
        m_names.insert(number, name);
        m_numbers.insert(name, number);
        m_all_roles.append(number);
        ++number;
    }
}

int MapListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows.size();
}

QHash<int, QByteArray> MapListModel::roleNames() const
{
    return m_names;
}

bool MapListModel::valid(const QModelIndex& index) const
{
    return index.isValid() && !index.parent().isValid() && index.column() == 0 && index.row() >= 0
        && index.row() < m_rows.size();
}

QVariant MapListModel::data(const QModelIndex& index, int role) const
{
    if (!valid(index) || !m_names.contains(role))
        return {};
    return value(m_rows.at(index.row()), role);
}

QVariant MapListModel::value(const QVariantMap& row, int role) const
{
    return field(row, role);
}

QVariant MapListModel::field(const QVariantMap& row, int role) const
{
    return row.value(QString::fromLatin1(m_names.value(role)));
}

bool MapListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // A role missing from the table is refused before the row is touched, so no field is stored
    // under an empty name.
    const auto name = m_names.constFind(role);
    if (!valid(index) || name == m_names.constEnd())
        return false;
    m_rows[index.row()].insert(QString::fromLatin1(*name), value);
    Q_EMIT dataChanged(index, index, { role });
    return true;
}

void MapListModel::replace_rows(const Rows& rows)
{
    if (!m_rows.isEmpty()) {
        // Removal and insertion are announced separately, so views see the list empty in between
        // and rows_changed() runs once, after both.
        beginRemoveRows({}, 0, m_rows.size() - 1);
        m_rows.clear();
        endRemoveRows();
    }
    if (!rows.isEmpty()) {
        beginInsertRows({}, 0, rows.size() - 1);
        m_rows = rows;
        endInsertRows();
    }
    rows_changed();
}

void MapListModel::append_row(const QVariantMap& row)
{
    beginInsertRows({}, m_rows.size(), m_rows.size());
    m_rows.append(row);
    endInsertRows();
}

void MapListModel::replace_row(int row, const QVariantMap& value)
{
    if (row < 0 || row >= m_rows.size())
        return;
    m_rows[row] = value;
    const QModelIndex at = index(row);
    // Naming the full set of roles also refreshes those whose value is worked out from other
    // fields.
    Q_EMIT dataChanged(at, at, m_all_roles);
}

void MapListModel::remove_tail(int from)
{
    // A start at or past the end leaves the rows alone, which lets callers pass a target length
    // without comparing first.
    if (from < 0 || from >= m_rows.size())
        return;
    beginRemoveRows({}, from, m_rows.size() - 1);
    m_rows.resize(from);
    endRemoveRows();
}

void MapListModel::fill_fixed(const Rows& rows, int length, const QVariantMap& shadow)
{
    // Called while empty; rows left from before would be doubled.
    remove_tail(0);
    for (const QVariantMap& row : rows)
        append_row(row);
    // With 3 rows and a length of 5, two shadow rows are added. An empty shadow adds none, so the
    // list may stay shorter than the length.
    while (!shadow.isEmpty() && m_rows.size() < length)
        append_row(shadow);
    rows_changed();
}

void MapListModel::update_fixed(const Rows& rows, int length, const QVariantMap& shadow,
    const std::function<QVariantMap(const QVariantMap&)>& adjust)
{
    // With 2 entries, a length of 5 and 7 rows present, the target is 5: rows 5 and 6 are removed,
    // rows 0 and 1 take the entries and rows 2 to 4 the shadow.
    const int target = std::max(static_cast<int>(rows.size()), length);
    remove_tail(target);
    for (int at = 0; at < target; ++at) {
        // Only entries pass through `adjust`; the shadow row is used as it is. Without a shadow,
        // leftover rows within the target become empty maps, while missing rows are not appended.
        const QVariantMap row
            = at < rows.size() ? (adjust ? adjust(rows.at(at)) : rows.at(at)) : shadow;
        if (at < m_rows.size())
            replace_row(at, row);
        else if (!row.isEmpty())
            append_row(row);
    }
    rows_changed();
}

} // namespace qferrow
