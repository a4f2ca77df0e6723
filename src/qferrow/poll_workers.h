// The manager's periodic workers: the database backups, the poller of the
// accounts' server configuration and the sync-and-quit worker. Each runs in a
// thread of its own that the manager starts on its `started` signal. Only what
// the manager wires exists so far: their polls do nothing yet, and the
// poller's first configuration is announced by firstRunCompleted.
#pragma once

#include <atomic>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

// Copies the manager database and every account database, once an hour.
class DatabaseBackupWorker : public PollWorker
{
    Q_OBJECT

public:
    // Without a manager every poll does nothing.
    explicit DatabaseBackupWorker(Manager* manager);
    ~DatabaseBackupWorker() override;

private:
    Manager* m_manager;
};

class ServerOptionsUpdater : public PollWorker
{
    Q_OBJECT

public:
    explicit ServerOptionsUpdater(Manager& manager);
    ~ServerOptionsUpdater() override;

    Manager& manager() const { return m_manager; }
    // True until a server configuration was applied once.
    bool first_run() const { return m_first_run.load(); }

Q_SIGNALS:
    void firstRunCompleted();

private:
    Manager& m_manager;
    std::atomic<bool> m_first_run { true };
};

// Quits the application once synchronisation is over, with `sync_and_quit`.
class SyncAndQuitWorker : public PollWorker
{
    Q_OBJECT

public:
    explicit SyncAndQuitWorker(Manager& manager);
    ~SyncAndQuitWorker() override;

private:
    Manager& m_manager;
};

} // namespace qferrow
