#include "qferrow/autolocker.h"

#include "qferrow/dao/manager.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"

namespace qferrow {

ProcessAutoLockerWorker::ProcessAutoLockerWorker(Manager* manager)
    : PollWorker(30, QStringLiteral("ProcessAutoLockerWorker"))
    , m_manager(manager)
{
    if (!manager)
        return;
    DefaultNotificationService* service = &manager->notification_service();
    connect(this, &ProcessAutoLockerWorker::concurrentAlreadyLocked, service,
        &DefaultNotificationService::_concurrentLocked);
    connect(this, &ProcessAutoLockerWorker::documentLocked, service,
        &DefaultNotificationService::_lockDocument);
    connect(this, &ProcessAutoLockerWorker::documentUnlocked, service,
        &DefaultNotificationService::_unlockDocument);
}

ProcessAutoLockerWorker::~ProcessAutoLockerWorker()
{
    stop();
}

void ProcessAutoLockerWorker::set_autolock(const QString& path, DirectEdit* locker)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_tracked.find(path);
        if (found != m_tracked.end() && found->second != 0)
            return;
        m_tracked[path] = 0;
        m_lockers[path] = locker;
    }
    // On the worker's clock: a manual clock in tests moves it as it moves the poll.
    poll_in(SCHEDULED_CHECK_S);
}

void ProcessAutoLockerWorker::orphan_unlocked(const QString& path)
{
    if (!m_manager)
        return;
    try {
        m_manager->dao().unlock_path(path);
    } catch (const std::exception& error) {
        get_logger("qferrow.autolocker")
            ->warn("Cannot forget the auto-lock of {}: {}", path.toStdString(), error.what());
    }
}

std::optional<qint64> ProcessAutoLockerWorker::tracked(const QString& path) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_tracked.find(path);
    if (found == m_tracked.end())
        return std::nullopt;
    return found->second;
}

DirectEdit* ProcessAutoLockerWorker::locker_of(const QString& path) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_lockers.find(path);
    return found == m_lockers.end() ? nullptr : found->second;
}

} // namespace qferrow
