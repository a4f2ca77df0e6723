#include "qferrow/client/workflow.h"

namespace qferrow {

WorkflowWorker::WorkflowWorker(Manager& manager)
    : PollWorker(60 * 60, QStringLiteral("WorkflowWorker"))
    , m_manager(manager)
{ }

WorkflowWorker::~WorkflowWorker()
{
    stop();
}

} // namespace qferrow
