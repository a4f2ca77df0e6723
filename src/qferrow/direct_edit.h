// Direct Edit: opens a server document in a local application and sends each
// save back. Only what the manager wires exists so far: the worker, its
// signals (the six notice signals reach the manager's notification service)
// and the slot that the manager's directEdit reaches.
#pragma once

#include <QDateTime>
#include <QString>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

class DirectEdit : public Worker
{
    Q_OBJECT

public:
    // Connects itself to the manager's directEdit signal.
    DirectEdit(Manager& manager, const QString& folder);
    ~DirectEdit() override;

    const QString& folder() const { return m_folder; }

public Q_SLOTS:
    void edit(const QString& server_url, const QString& doc_id, const QString& user,
        const QString& download_url);

Q_SIGNALS:
    void directEditStarting(const QString& hostname, const QString& filename);
    // `doc_id`: the document's uid at opening, the copy's ref during an upload.
    void directEditForbidden(const QString& doc_id, const QString& hostname, const QString& user);
    void directEditReadonly(const QString& filename);
    // `lock_created` may be invalid when the server gives no date.
    void directEditLocked(
        const QString& filename, const QString& lock_owner, const QDateTime& lock_created);
    // `action`: "lock", "unlock" or "unlock_orphan"; `ref` empty when the document was not read.
    void directEditLockError(const QString& action, const QString& filename, const QString& ref);
    void directEditUploadCompleted(const QString& filename);
    void openDocument(const QString& filename, int timing);
    void editDocument(const QString& filename, int timing);

private:
    Manager& m_manager;
    QString m_folder;
};

} // namespace qferrow
