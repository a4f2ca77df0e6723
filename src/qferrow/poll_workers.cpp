#include "qferrow/poll_workers.h"

namespace qferrow {

namespace {
constexpr int HOUR = 60 * 60;
} // namespace

DatabaseBackupWorker::DatabaseBackupWorker(Manager* manager)
    : PollWorker(HOUR, QStringLiteral("DatabaseBackup"))
    , m_manager(manager)
{ }

DatabaseBackupWorker::~DatabaseBackupWorker()
{
    stop();
}

ServerOptionsUpdater::ServerOptionsUpdater(Manager& manager)
    : PollWorker(HOUR, QStringLiteral("ServerOptionsUpdater"))
    , m_manager(manager)
{
    // First of its connections, and direct: the flag is down before anyone
    // else hears of the first configuration.
    connect(
        this, &ServerOptionsUpdater::firstRunCompleted, this, [this] { m_first_run.store(false); },
        Qt::DirectConnection);
}

ServerOptionsUpdater::~ServerOptionsUpdater()
{
    stop();
}

SyncAndQuitWorker::SyncAndQuitWorker(Manager& manager)
    : PollWorker(10, QStringLiteral("SyncAndQuit"))
    , m_manager(manager)
{ }

SyncAndQuitWorker::~SyncAndQuitWorker()
{
    stop();
}

} // namespace qferrow
