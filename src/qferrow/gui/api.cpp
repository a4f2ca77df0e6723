#include "qferrow/gui/api.h"

#include "qferrow/gui/application.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.api");

} // namespace

QMLFerrowApi::QMLFerrowApi(Application& application)
    : QObject(nullptr)
    , m_application(application)
    , m_manager(application.manager())
{
    connect(this, &QMLFerrowApi::openAuthenticationDialog, &m_application,
        &Application::open_authentication_dialog);
}

QMLFerrowApi::~QMLFerrowApi() = default;

void QMLFerrowApi::app_update(const QString& version)
{
    try {
        m_manager.updater().update(version);
    } catch (const std::exception& error) {
        log->error("Cannot update to {}: {}", version.toStdString(), error.what());
    }
}

} // namespace qferrow
