#include "qferrow/updater/updater.h"

#include "qferrow/options.h"

namespace qferrow {

BaseUpdater::BaseUpdater(Manager& manager)
    : PollWorker(
        static_cast<int>(qMax<qint64>(1,
            qMin<qint64>(options().get_int(QStringLiteral("update_check_delay")), 24 * 60 * 60))),
        QStringLiteral("Updater"))
    , m_manager(manager)
{ }

BaseUpdater::~BaseUpdater()
{
    stop();
}

std::unique_ptr<BaseUpdater> make_updater(Manager& manager)
{
    return std::make_unique<BaseUpdater>(manager);
}

} // namespace qferrow
