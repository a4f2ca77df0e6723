// The review-task worker: fetches the user's pending review tasks from each
// account's server. Only what the manager wires exists so far: a poll worker
// (every hour) whose poll does nothing.
#pragma once

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

class WorkflowWorker : public PollWorker
{
    Q_OBJECT

public:
    explicit WorkflowWorker(Manager& manager);
    ~WorkflowWorker() override;

    Manager& manager() const { return m_manager; }

private:
    Manager& m_manager;
};

} // namespace qferrow
