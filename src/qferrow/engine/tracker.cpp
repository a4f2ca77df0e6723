#include "qferrow/engine/tracker.h"

#include "qferrow/logger.h"
#include "qferrow/options.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.engine.tracker");
} // namespace

Tracker::Tracker()
    : PollWorker(60 * 60, QStringLiteral("Tracker"))
{ }

Tracker::~Tracker()
{
    stop();
}

void Tracker::send_metric(const QString& category, const QString& action, const QString& label)
{
    if (!options().get_bool(QStringLiteral("is_frozen")))
        return;
    log->debug(
        "Metric {}/{}/{}", category.toStdString(), action.toStdString(), label.toStdString());
}

void Tracker::send_direct_transfer(bool folderish, qint64 size)
{
    if (!options().get_bool(QStringLiteral("is_frozen")))
        return;
    log->debug("Direct Transfer {} of {} bytes", folderish ? "folder" : "file", size);
}

void Tracker::send_directedit_open(const QString& name, int timing)
{
    Q_UNUSED(name)
    Q_UNUSED(timing)
}

void Tracker::send_directedit_edit(const QString& name, int timing)
{
    Q_UNUSED(name)
    Q_UNUSED(timing)
}

} // namespace qferrow
