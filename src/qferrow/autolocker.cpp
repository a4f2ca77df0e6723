#include "qferrow/autolocker.h"

#include "qferrow/manager.h"
#include "qferrow/notification.h"

namespace qferrow {

ProcessAutoLockerWorker::ProcessAutoLockerWorker(Manager* manager)
    : PollWorker(30, QStringLiteral("ProcessAutoLockerWorker"))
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

} // namespace qferrow
