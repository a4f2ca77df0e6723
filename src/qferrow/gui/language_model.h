// The languages offered in the settings: (tag, name) pairs, sorted by tag.
#pragma once

#include <QAbstractListModel>
#include <QPair>
#include <QString>
#include <QVector>

namespace qferrow {

class LanguageModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Roles {
        NAME_ROLE = Qt::UserRole + 1,
        TAG_ROLE,
    };
    using Language = std::pair<QString, QString>; // (tag, name)

    explicit LanguageModel(QObject* parent = nullptr);

    void addLanguages(const QVector<Language>& languages);
    bool removeRows(int row, int count, const QModelIndex& parent = {}) override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Empty text for another role of the model's range or a row out of range;
    // no value for Qt's own roles.
    QVariant data(const QModelIndex& index, int role) const override;
    const QVector<Language>& languages() const { return m_languages; }

public Q_SLOTS:
    // Empty text for a row out of range.
    QString getTag(int index) const;
    QString getName(int index) const;

private:
    QVector<Language> m_languages;
};

} // namespace qferrow
