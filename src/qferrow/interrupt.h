// SIGINT and SIGTERM end the application the way quitting does: the handler
// only writes the signal into a pipe, and the event loop reads it, says so on
// standard output and quits, so the manager stops in order. Before an
// application listens (no event loop yet), a signal has its default effect.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace qferrow {

// Installs the handler of both signals; once per process, from the start script.
void install_interrupt_handler();

// Created with the application: quits its event loop on a signal.
class InterruptNotifier : public QObject
{
    Q_OBJECT

public:
    explicit InterruptNotifier(QObject* parent = nullptr);
    ~InterruptNotifier() override;

private:
    void on_signal();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace qferrow
