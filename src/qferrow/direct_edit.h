// Direct Edit: opens a server document in a local application and sends each
// save back. Only what the manager wires exists so far: the worker, its
// signals and the slot that the manager's directEdit reaches.
#pragma once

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
    void openDocument(const QString& filename, int timing);
    void editDocument(const QString& filename, int timing);

private:
    Manager& m_manager;
    QString m_folder;
};

} // namespace qferrow
