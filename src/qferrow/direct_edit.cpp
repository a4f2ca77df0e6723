#include "qferrow/direct_edit.h"

#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.direct_edit");
} // namespace

DirectEdit::DirectEdit(Manager& manager, const QString& folder)
    : Worker(QStringLiteral("DirectEdit"))
    , m_manager(manager)
    , m_folder(folder)
{
    connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
    connect(&m_manager, &Manager::directEdit, this, &DirectEdit::edit);

    DefaultNotificationService* notices = &m_manager.notification_service();
    connect(this, &DirectEdit::directEditLockError, notices,
        &DefaultNotificationService::_directEditLockError);
    connect(this, &DirectEdit::directEditStarting, notices,
        &DefaultNotificationService::_directEditStarting);
    connect(this, &DirectEdit::directEditForbidden, notices,
        &DefaultNotificationService::_directEditForbidden);
    connect(this, &DirectEdit::directEditReadonly, notices,
        &DefaultNotificationService::_directEditReadonly);
    connect(this, &DirectEdit::directEditLocked, notices,
        &DefaultNotificationService::_directEditLocked);
    connect(this, &DirectEdit::directEditUploadCompleted, notices,
        &DefaultNotificationService::_directEditUpdated);
}

DirectEdit::~DirectEdit()
{
    stop();
}

void DirectEdit::edit(const QString& server_url, const QString& doc_id, const QString& user,
    const QString& download_url)
{
    Q_UNUSED(server_url)
    Q_UNUSED(user)
    Q_UNUSED(download_url)
    log->info("Direct Edit of {} is not available yet", doc_id.toStdString());
}

} // namespace qferrow
