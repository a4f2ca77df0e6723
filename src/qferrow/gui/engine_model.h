// The bound accounts, one row per account uid in the order they were added.
// Every value is read from the account when it is asked for, so the rows never
// go stale; an account the manager no longer holds reads as empty text.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QStringList>

namespace qferrow {

class Application;
class Engine;
class Manager;

class EngineModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY engineChanged)

public:
    enum Roles {
        UID_ROLE = Qt::UserRole + 1,
        TYPE_ROLE,
        FOLDER_ROLE,
        URL_ROLE,
        UI_ROLE,
        FORCE_UI_ROLE,
        ACCOUNT_ROLE,
    };

    explicit EngineModel(Application& application, QObject* parent = nullptr);
    // The accounts of that manager, without an application (tests, benchmarks).
    explicit EngineModel(Manager& manager, QObject* parent = nullptr);

    // Nothing for a uid already listed.
    Q_INVOKABLE void addEngine(const QString& uid);
    // Nothing for a uid not listed.
    Q_INVOKABLE void removeEngine(const QString& uid);
    bool removeRows(int row, int count, const QModelIndex& parent = {}) override;
    void empty();

    int rowCount(const QModelIndex& parent = {}) const override;
    QHash<int, QByteArray> roleNames() const override;
    QHash<QByteArray, int> nameRoles() const;
    QVariant data(const QModelIndex& index, int role) const override;
    const QStringList& engines_uid() const { return m_uids; }

public Q_SLOTS:
    // The account attribute of that name for the row; empty text for a row
    // out of range, an account gone or an unknown name.
    QString get(int index, const QString& name = QStringLiteral("uid")) const;

Q_SIGNALS:
    void engineChanged();
    void statusChanged(qferrow::Engine* engine);
    void uiChanged(const QString& uid);
    void authChanged(const QString& uid);
    // After a row was added, and before engineChanged once one was removed:
    // the application's review-task hooks listen to them.
    void engineAdded(const QString& uid);
    void engineRemoved(const QString& uid);

private Q_SLOTS:
    void relay_status();

private:
    QVariant attribute(const QString& uid, const QByteArray& name) const;

    Manager& m_manager;
    QStringList m_uids;
};

} // namespace qferrow
