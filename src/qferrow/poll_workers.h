// Workers of the application that poll the server. Only what engines call
// exists so far: the server-configuration poller's forced poll.
#pragma once

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

class ServerOptionsUpdater : public PollWorker
{
    Q_OBJECT

public:
    explicit ServerOptionsUpdater(Manager& manager);
    ~ServerOptionsUpdater() override;

    Manager& manager() const { return m_manager; }

private:
    Manager& m_manager;
};

} // namespace qferrow
