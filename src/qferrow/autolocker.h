// The auto-locker of Direct Edit: locks on the server the documents that
// other programs hold open. Only its signals exist so far; the local watcher's
// event handler emits them.
#pragma once

#include "qferrow/engine/workers.h"

namespace qferrow {

class DirectEdit;
class Manager;

class ProcessAutoLockerWorker : public PollWorker
{
    Q_OBJECT

public:
    // With a manager, its three signals reach the manager's notification service.
    explicit ProcessAutoLockerWorker(Manager* manager = nullptr);
    ~ProcessAutoLockerWorker() override;

    // The Direct Edit that locks and unlocks for it (not owned).
    void set_direct_edit(DirectEdit* direct_edit) { m_direct_edit = direct_edit; }
    DirectEdit* direct_edit() const { return m_direct_edit; }

Q_SIGNALS:
    void documentLocked(const QString& name);
    void documentUnlocked(const QString& name);
    void concurrentAlreadyLocked(const QString& name, const QString& owner);

private:
    DirectEdit* m_direct_edit = nullptr;
};

} // namespace qferrow
