/*
 * Turns SIGINT and SIGTERM into an orderly quit by way of a pipe. The handler does no more than
 * write one byte, because little else is allowed inside a signal handler; the notifier reads it in
 * the event loop, where logging and quitting are possible. The handler must be installed before an
 * InterruptNotifier is made, since the notifier watches the pipe created there.
 */
#include "qferrow/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QSocketNotifier>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "qferrow/logger.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.interrupt");

// Read end first, write end second; -1 means that no pipe has been made.
int s_pipe[2] = { -1, -1 };
std::atomic<bool> s_listening { false };
std::atomic<bool> s_caught { false };

const char* signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal";
    }
}

extern "C" void on_interrupt(int signal_number)
{
    if (!s_listening.load()) {
        // The signal is blocked while its handler runs, so the raised one arrives on return and
        // then has its default effect.
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
#ifndef _WIN32
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const auto written = ::write(s_pipe[1], &byte, 1);
    errno = saved;
#endif
}

} // namespace

void install_interrupt_handler()
{
#ifndef _WIN32
    // A further call keeps the existing pipe, which a notifier may already be watching. Both ends
    // are non-blocking: a full pipe cannot hang the handler, and an empty one ends the read loop
    // in on_signal().
    if (s_pipe[0] < 0) {
        if (::pipe(s_pipe) != 0) {
            log->error("Cannot create the interrupt pipe: {}", std::strerror(errno));
            return;
        }
        for (int fd : s_pipe) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    struct sigaction action
    {
    };
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
#else
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#endif
}

bool interrupt_caught()
{
    return s_caught.load();
}

InterruptNotifier::InterruptNotifier(QObject* parent, std::function<void()> quit)
    : QObject(parent)
    , m_quit(std::move(quit))
{
#ifndef _WIN32
    // Without a pipe s_listening stays false, so signals keep their default effect.
    if (s_pipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptNotifier::on_signal);
    s_listening.store(true);
#endif
}

InterruptNotifier::~InterruptNotifier()
{
    s_listening.store(false);
}

void InterruptNotifier::on_signal()
{
#ifndef _WIN32
    unsigned char byte = 0;
    // Empties the pipe, so several signals waiting there are each reported but lead to a single
    // quit.
    while (::read(s_pipe[0], &byte, 1) == 1) {
        std::printf("\r\n ! Caught %s (%d), gracefully exiting Quarmo Ferrow\n", signal_name(byte),
            static_cast<int>(byte));
        std::fflush(stdout);
        log->info("Caught {} ({}), quitting", signal_name(byte), static_cast<int>(byte));
    }
#endif
    s_caught.store(true);
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
    QCoreApplication::processEvents();
}

} // namespace qferrow
