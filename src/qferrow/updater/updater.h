// The updater: polls the update site and installs the version that the
// channel and the accounts' servers allow. Only what the manager wires exists
// so far (a poll worker that decides nothing); the update work fills it in.
#pragma once

#include <memory>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

class BaseUpdater : public PollWorker
{
    Q_OBJECT

public:
    explicit BaseUpdater(Manager& manager);
    ~BaseUpdater() override;

    Manager& manager() const { return m_manager; }

public Q_SLOTS:
    // Works out the update status again (after a channel or account change).
    virtual void refresh_status() { }

private:
    Manager& m_manager;
};

// The updater of the running OS.
std::unique_ptr<BaseUpdater> make_updater(Manager& manager);

} // namespace qferrow
