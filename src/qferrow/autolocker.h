// The auto-locker of Direct Edit: locks on the server the documents that
// other programs hold open. Only its signals exist so far; the local watcher's
// event handler emits them.
#pragma once

#include "qferrow/engine/workers.h"

namespace qferrow {

class ProcessAutoLockerWorker : public PollWorker
{
    Q_OBJECT

public:
    ProcessAutoLockerWorker();
    ~ProcessAutoLockerWorker() override;

Q_SIGNALS:
    void documentLocked(const QString& name);
    void documentUnlocked(const QString& name);
    void concurrentAlreadyLocked(const QString& name, const QString& owner);
};

} // namespace qferrow
