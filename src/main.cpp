// The start script of qferrow: prepares the process (no core dumps,
// interrupts, time and character-type locales, crash reports), hands the
// arguments to the command line and maps every outcome to the exit code: the
// handler's result, the code of an exit request, 1 after any other error, which
// first goes to the fatal-error screen. The user's own mistakes (usage, a
// refused binding) are told in one line by the command line instead.
#include <clocale>
#include <cstdio>
#include <cstring>

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "qferrow/commandline.h"
#include "qferrow/constants.h"
#include "qferrow/fatal_error.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/fatal_error_dialog.h"
#include "qferrow/interrupt.h"
#include "qferrow/launch.h"
#include "qferrow/system_exit.h"
#include "qferrow/tracing.h"
#include "qferrow/updater/updater.h"

namespace {

QStringList process_arguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any secret is read: a core dump would hold it in clear.
    qferrow::forbid_core_dumps();
    qferrow::install_fatal_error_dialog();
    qferrow::install_interrupt_handler();
    if (!std::setlocale(LC_TIME, ""))
        std::printf("Cannot set the time locale from the environment: %s\n", std::strerror(errno));
    // The character-type locale too, before anything reads it: the locale the
    // server is told of (get_current_locale) and the decoding of the arguments.
    if (!std::setlocale(LC_CTYPE, ""))
        std::printf("Cannot set the character-type locale from the environment: %s\n",
            std::strerror(errno));

    int code = 0;
    try {
        if (!qferrow::check_executable_path() || !qferrow::check_os_version())
            return 1;
        qferrow::setup_sentry();
        qferrow::set_sentry_context(QStringLiteral("runtime"),
            { { QStringLiteral("name"), QStringLiteral("Qt") },
                { QStringLiteral("version"), QString::fromLatin1(qVersion()) } });
        qferrow::set_sentry_context(
            QStringLiteral("os"), { { QStringLiteral("name"), qferrow::current_os(true) } });

        qferrow::set_start_arguments(process_arguments(argc, argv));
        qferrow::CliHandler handler;
        // Nothing here needs a display: `qferrow console` runs without one.
        qferrow::Application::prepare();
        handler.set_gui_factory([](qferrow::Manager& manager) -> std::unique_ptr<QCoreApplication> {
            return std::make_unique<qferrow::Application>(manager);
        });
        code = handler.handle(process_arguments(argc, argv));
    } catch (const qferrow::SystemExit& exit) {
        code = exit.code();
        // A usage error was told with the usage: it is no fault of the installation.
        if (code != 0 && !exit.told())
            qferrow::show_critical_error(exit, process_arguments(argc, argv));
    } catch (const std::exception& error) {
        qferrow::show_critical_error(error, process_arguments(argc, argv));
        code = 1;
    }
    // An installed update, or this program for a restart, starts only now:
    // the manager has stopped and the PID file is gone, so the new process
    // does not hand over to this one.
    if (!qferrow::start_pending_relaunch())
        std::fprintf(stderr, "Cannot start Quarmo Ferrow again\n");
    qferrow::flush_sentry(2000);
    return code;
}
