#include "qferrow/direct_edit.h"

#include "qferrow/logger.h"
#include "qferrow/manager.h"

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
