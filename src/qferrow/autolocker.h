// The auto-locker of Direct Edit: locks on the server the documents that
// other programs hold open. Its pass is still to come: so far it keeps the
// copies Direct Edit schedules and forgets released orphans, and the local
// watcher's event handler emits its signals.
#pragma once

#include <map>
#include <optional>
#include <mutex>

#include <QString>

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

    // Schedules the lock of a file: tracked with process id 0 (unless a
    // process already holds it locked), `locker` recorded, and a pass about
    // two seconds later. Any thread.
    void set_autolock(const QString& path, DirectEdit* locker);
    // Drops the AutoLock row of a path whose lock was released elsewhere.
    void orphan_unlocked(const QString& path);
    // The tracked process id of a path (0: scheduled), none when untracked.
    std::optional<qint64> tracked(const QString& path) const;
    DirectEdit* locker_of(const QString& path) const;

Q_SIGNALS:
    void documentLocked(const QString& name);
    void documentUnlocked(const QString& name);
    void concurrentAlreadyLocked(const QString& name, const QString& owner);
    // The AutoLock rows left by an earlier run.
    void orphanLocks(const QStringList& paths);

private:
    static constexpr qint64 SCHEDULED_CHECK_S = 2;

    Manager* m_manager;
    DirectEdit* m_direct_edit = nullptr;
    mutable std::mutex m_mutex;
    std::map<QString, qint64> m_tracked;
    std::map<QString, DirectEdit*> m_lockers;
};

} // namespace qferrow
