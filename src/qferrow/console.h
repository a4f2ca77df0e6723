// The window-less application of the `console` command: a core application
// that starts the manager, stops it when the event loop is told to quit, and
// ticks every 100 ms so that the interrupt handling gets to run.
#pragma once

#include <memory>

#include <QCoreApplication>
#include <QTimer>

namespace qferrow {

class InterruptNotifier;
class Manager;

class ConsoleApplication : public QCoreApplication
{
    Q_OBJECT

public:
    explicit ConsoleApplication(Manager& manager);
    ~ConsoleApplication() override;

private:
    Manager& m_manager;
    QTimer m_tick;
    std::unique_ptr<InterruptNotifier> m_interrupts;
};

} // namespace qferrow
