#include "qferrow/poll_workers.h"

namespace qferrow {

ServerOptionsUpdater::ServerOptionsUpdater(Manager& manager)
    : PollWorker(60 * 60, QStringLiteral("ServerOptionsUpdater"))
    , m_manager(manager)
{ }

ServerOptionsUpdater::~ServerOptionsUpdater()
{
    stop();
}

} // namespace qferrow
