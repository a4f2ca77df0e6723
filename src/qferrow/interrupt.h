// SIGINT and SIGTERM end the application the way quitting does: the handler
// only writes the signal into a pipe, and the event loop reads it, says so on
// standard output and quits, so the manager stops in order. Before an
// application listens (no event loop yet), a signal has its default effect.
#pragma once

#include <functional>

#include <QObject>

class QSocketNotifier;

namespace qferrow {

// Installs the handler of both signals; once per process, from the start script.
void install_interrupt_handler();

// Whether a signal was read by a notifier. One read while a dialog ran its own
// loop before the application's (a first-run prompt) ends only that loop:
// the launch then quits the application's loop as soon as it starts.
bool interrupt_caught();

// Created with the application: quits its event loop on a signal, through
// `quit` when given (the desktop application quits as its Quit entry does).
class InterruptNotifier : public QObject
{
    Q_OBJECT

public:
    explicit InterruptNotifier(QObject* parent = nullptr, std::function<void()> quit = {});
    ~InterruptNotifier() override;

private:
    void on_signal();

    QSocketNotifier* m_notifier = nullptr;
    std::function<void()> m_quit;
};

} // namespace qferrow
