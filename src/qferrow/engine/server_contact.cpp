#include "qferrow/engine/server_contact.h"

#include <algorithm>
#include <thread>

namespace qferrow {

namespace {
// The wait between two interaction steps while a retry is due.
constexpr std::chrono::milliseconds STEP { 100 };
} // namespace

ServerContact::ServerContact(Remote& remote, FirstStep first, Report report, Clock& clock)
    : Worker(QStringLiteral("ServerContact"))
    , m_remote(remote)
    , m_first(std::move(first))
    , m_report(std::move(report))
{
    set_clock(clock);
    connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
}

ServerContact::~ServerContact()
{
    stop();
}

void ServerContact::execute()
{
    interact();
    if (m_first && !m_first())
        return;
    double delay = RETRY_FIRST_S;
    for (;;) {
        interact();
        const ContactResult result = m_remote.contact();
        if (result.outcome != ContactOutcome::Failed) {
            m_report(result, 0);
            return;
        }
        m_report(result, delay);
        const double due = clock().now() + delay;
        // Real time between the steps, the clock's (a test's) for the due time:
        // the quit request is seen within a step whatever the clock does.
        while (clock().now() < due) {
            interact();
            std::this_thread::sleep_for(STEP);
        }
        delay = std::min(delay * 2, RETRY_MAX_S);
    }
}

} // namespace qferrow
