#include "qferrow/autolocker.h"

namespace qferrow {

ProcessAutoLockerWorker::ProcessAutoLockerWorker()
    : PollWorker(30, QStringLiteral("ProcessAutoLockerWorker"))
{ }

ProcessAutoLockerWorker::~ProcessAutoLockerWorker()
{
    stop();
}

} // namespace qferrow
