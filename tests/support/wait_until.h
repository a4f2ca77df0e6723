// Runs the event loop until a condition holds, for tests that drive Qt code.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

namespace qferrow::testing {

// False once `timeout_ms` has passed without the condition holding.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Closed dialogs go on deleteLater, which processEvents() leaves alone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

} // namespace qferrow::testing
