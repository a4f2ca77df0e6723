// What the list models of the user interface share: rows are mappings of
// named fields, roles are numbered from Qt::UserRole + 1 in the order of the
// model's table, and a role reads the row's field of the same name unless the
// model works its value out.
#pragma once

#include <functional>

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

namespace qferrow {

// The application's translation: a label with its positional values.
using Translate = std::function<QString(const QString& label, const QStringList& values)>;

// "1,250": "," between thousands whatever the locale.
QString thousands(qint64 number);
// "1,250.5": the value with that many decimals, "," between thousands.
QString thousands(double value, int decimals);
// The name of a transfer status given as its stored number or as its name;
// empty for anything else.
QString status_name(const QVariant& status);

class MapListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    using Rows = QVector<QVariantMap>;

    int rowCount(const QModelIndex& parent = {}) const override;
    QHash<int, QByteArray> roleNames() const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Stores the value under the role's name and tells the views of that one
    // index and role; nothing without a known role.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    const Rows& rows() const { return m_rows; }
    // Every row's roles told changed: the texts a role makes (dates, sizes)
    // follow a change of language.
    void texts_changed()
    {
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(m_rows.size() - 1));
    }
    // The role number of a name, 0 when the model has no such role.
    int role_of(const QByteArray& name) const { return m_numbers.value(name, 0); }

protected:
    // The role names in table order: the first is Qt::UserRole + 1.
    MapListModel(const QList<QByteArray>& names, QObject* parent);

    // The value of a role for a row in range; the row's field by default.
    virtual QVariant value(const QVariantMap& row, int role) const;
    QVariant field(const QVariantMap& row, int role) const;

    // Every row replaced: one removal for the old rows, one insertion for the
    // new ones (none for an empty side).
    void replace_rows(const Rows& rows);
    void append_row(const QVariantMap& row);
    // The row replaced in place, every role of the model notified.
    void replace_row(int row, const QVariantMap& value);
    void remove_tail(int from);
    // Lists of fixed length: the first fill appends the rows one by one, then
    // copies of the shadow row up to the length (none without a shadow row).
    void fill_fixed(const Rows& rows, int length, const QVariantMap& shadow);
    // Later fills change the rows in place: row i takes entry i (through
    // `adjust`), the rows after take the shadow row; a longer list adds rows,
    // a shorter one goes back to the fixed length.
    void update_fixed(const Rows& rows, int length, const QVariantMap& shadow,
        const std::function<QVariantMap(const QVariantMap&)>& adjust = {});
    bool valid(const QModelIndex& index) const;
    // Called by replace_rows, and by the subclasses after their own changes
    // of the rows' content or order; nothing by default.
    virtual void rows_changed() { }

    Rows m_rows;

private:
    QHash<int, QByteArray> m_names;
    QHash<QByteArray, int> m_numbers;
    QVector<int> m_all_roles;
};

} // namespace qferrow
