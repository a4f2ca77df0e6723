// The auto-locker of Direct Edit: finds the files of the Direct Edit folder
// that running processes hold open, has Direct Edit lock their documents on
// the server while they are open and unlock them once they are let go, and
// keeps one AutoLock row of the manager database per lock it took, so that
// the next start releases what a crash left locked. Its object also carries
// the lock notices that Direct Edit and the local watcher's event handler
// emit for the notification service.
//
// A path goes: untracked -> scheduled (process id 0, by set_autolock) ->
// locked (seen open by a pass: lock requested, row written) -> released (no
// longer seen open: unlock requested, untracked; Direct Edit deletes the row
// once the server released the lock). A scheduled
// path never seen open is released only after a full poll interval, so that
// an application slow to open its file (a word processor starting) does not
// lose the lock the opening took.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <QString>
#include <QStringList>
#include <QVector>

#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"

namespace qferrow {

namespace dao {
class ManagerDAO;
}
class DirectEdit;
class Manager;

// Receives the files held open, one at a time, while the pass consumes them.
using OpenFileVisitor = std::function<void(qint64 pid, const QString& path)>;

class ProcessAutoLockerWorker : public PollWorker
{
    Q_OBJECT

public:
    // `folder`: the Direct Edit folder. The three notice signals reach the
    // manager's notification service.
    ProcessAutoLockerWorker(int check_interval, Manager& manager, const QString& folder);
    ~ProcessAutoLockerWorker() override;

    // The Direct Edit that locks and unlocks for it (not owned); set before the thread starts.
    void set_direct_edit(DirectEdit* direct_edit) { m_direct_edit.store(direct_edit); }
    DirectEdit* direct_edit() const { return m_direct_edit.load(); }

    // The watched folder as the kernel names it (symbolic links resolved),
    // the form of every path this worker keeps and hands to Direct Edit.
    QString watched_folder() const;
    // A path of the watched folder in that form; another path as it is.
    QString canonical(const QString& path) const;

    // Schedules the lock of a file: tracked with process id 0 (unless a
    // process already holds it locked), `locker` recorded, and a pass about
    // two seconds later. Any thread.
    void set_autolock(const QString& path, DirectEdit* locker);
    // A lock that an opening took for the copy it hands to the user:
    // scheduled as by set_autolock and, unless a process holds the path
    // locked already, given its AutoLock row at once, so that a run ending
    // before the next pass leaves the lock for the next start to release.
    void adopt_lock(const QString& path, DirectEdit* locker);
    // Drops the AutoLock row of a path whose lock was released elsewhere.
    void orphan_unlocked(const QString& path);

    // The tracked process id of a path (0: scheduled), none when untracked.
    std::optional<qint64> tracked(const QString& path) const;
    DirectEdit* locker_of(const QString& path) const;
    // Seen open while scheduled, not locked yet (a snapshot).
    Items pending_locks() const;

    // Every file held open on the machine: the processes' open files, then
    // the applications' own documents.
    void get_open_files(const OpenFileVisitor& visit);

Q_SIGNALS:
    void documentLocked(const QString& name);
    void documentUnlocked(const QString& name);
    void concurrentAlreadyLocked(const QString& name, const QString& owner);
    // The AutoLock rows left by an earlier run, once, at the first pass;
    // not those whose file a process holds open again (locked anew).
    void orphanLocks(const QStringList& paths);

protected:
    bool poll() override;
    QVariantMap own_metrics() const override;
    // Documents that applications keep without holding their file open,
    // asked of the applications themselves; nothing on GNU/Linux.
    virtual void get_other_opened_files(const OpenFileVisitor& visit);
    // The AutoLock row of a lock just requested.
    virtual void record_lock(const QString& path, qint64 pid);

private:
    static constexpr qint64 SCHEDULED_CHECK_S = 2;

    void pass();
    // The rows of an earlier run whose files are open again become this
    // run's locks; the others are returned, to be released.
    QStringList adopt_open_orphans(const QStringList& paths);
    void lock_pending();
    void unlock(const QString& path);
    qint64 now_s() const;

    dao::ManagerDAO& m_dao;
    const QString m_folder;
    std::atomic<DirectEdit*> m_direct_edit { nullptr };
    std::atomic<bool> m_first_pass { true };

    // One lock for the mappings and the list; never held while processes
    // are listed or Direct Edit or the database are called.
    mutable std::mutex m_mutex;
    std::map<QString, qint64> m_tracked;
    std::map<QString, DirectEdit*> m_lockers; // the same keys as m_tracked
    std::map<QString, qint64> m_scheduled_at; // monotonic seconds, scheduled paths only
    Items m_pending;
};

} // namespace qferrow
