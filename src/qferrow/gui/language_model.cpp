/*
 * Holds the language pairs as a flat list that views read through roles and other callers read by
 * row through getTag and getName. Additions go to the end and removals take a contiguous block,
 * each announced to the views around the change. Reads out of range give empty text instead of
 * failing.
 */
#include "qferrow/gui/language_model.h"

namespace qferrow {

LanguageModel::LanguageModel(QObject* parent)
    : QAbstractListModel(parent)
{ }

void LanguageModel::addLanguages(const QVector<Language>& languages)
{
    if (languages.isEmpty())
        return;
    // The last row of the range is inclusive: adding 3 languages to 2 announces rows 2 to 4. An
    // empty list would give a last row before the first, hence the return above.
    beginInsertRows({}, m_languages.size(), m_languages.size() + languages.size() - 1);
    m_languages += languages;
    endInsertRows();
}

bool LanguageModel::removeRows(int row, int count, const QModelIndex& parent)
{
    if (parent.isValid() || row < 0 || count <= 0 || row + count > m_languages.size())
        return false;
    beginRemoveRows({}, row, row + count - 1);
    m_languages.remove(row, count);
    endRemoveRows();
    return true;
}

int LanguageModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_languages.size();
}

QHash<int, QByteArray> LanguageModel::roleNames() const
{
    return { { NAME_ROLE, "name" }, { TAG_ROLE, "tag" } };
}

QVariant LanguageModel::data(const QModelIndex& index, int role) const
{
    // Qt's own roles (size hint, font…) want values of their types, or none.
    if (role < Qt::UserRole)
        return {};
    if (!index.isValid() || index.row() < 0 || index.row() >= m_languages.size())
        return QString();
    // The pair is stored as (tag, name), the reverse of the order of the roles.
    if (role == NAME_ROLE)
        return m_languages.at(index.row()).second;
    if (role == TAG_ROLE)
        return m_languages.at(index.row()).first;
    return QString();
}

QString LanguageModel::getTag(int index) const
{
    return index >= 0 && index < m_languages.size() ? m_languages.at(index).first : QString();
}

QString LanguageModel::getName(int index) const
{
    return index >= 0 && index < m_languages.size() ? m_languages.at(index).second : QString();
}

} // namespace qferrow
