// The start script of qferrow: prepares the process (interrupts, time locale,
// crash reports), hands the arguments to the command line and maps every
// outcome to the exit code: the handler's result, the code of an exit request,
// 1 after any other error, which first goes to the fatal-error screen.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "qferrow/commandline.h"
#include "qferrow/constants.h"
#include "qferrow/gui/application.h"
#include "qferrow/interrupt.h"
#include "qferrow/launch.h"
#include "qferrow/logger.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/system_exit.h"
#include "qferrow/tracing.h"
#include "qferrow/updater/updater.h"

namespace {

QString type_name(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
}

// The headless form of the fatal-error screen: the trace goes into the crash
// marker and, masked like every log line, to standard error.
void show_critical_error(const std::exception& error)
{
    const QString trace = qferrow::mask_secrets(
        QStringLiteral("%1: %2").arg(type_name(error), QString::fromUtf8(error.what())));
    qferrow::HealthCheck::write_trace(trace);
    try {
        qferrow::get_logger("qferrow.fatal_error")->critical("{}", trace.toStdString());
    } catch (...) { }
    std::fprintf(stderr, "Quarmo Ferrow stopped on an error:\n%s\n", trace.toUtf8().constData());
}

} // namespace

int main(int argc, char* argv[])
{
    qferrow::install_interrupt_handler();
    if (!std::setlocale(LC_TIME, ""))
        std::printf("Cannot set the time locale from the environment: %s\n", std::strerror(errno));

    int code = 0;
    try {
        qferrow::setup_sentry();
        qferrow::set_sentry_context(QStringLiteral("runtime"),
            { { QStringLiteral("name"), QStringLiteral("Qt") },
                { QStringLiteral("version"), QString::fromLatin1(qVersion()) } });
        qferrow::set_sentry_context(
            QStringLiteral("os"), { { QStringLiteral("name"), qferrow::current_os(true) } });

        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        qferrow::CliHandler handler;
        // Nothing here needs a display: `qferrow console` runs without one.
        qferrow::Application::prepare();
        handler.set_gui_factory([](qferrow::Manager& manager) -> std::unique_ptr<QCoreApplication> {
            return std::make_unique<qferrow::Application>(manager);
        });
        code = handler.handle(arguments);
    } catch (const qferrow::SystemExit& exit) {
        code = exit.code();
        if (code != 0)
            show_critical_error(exit);
    } catch (const std::exception& error) {
        show_critical_error(error);
        code = 1;
    }
    // An installed update starts only now: the manager has stopped and the
    // PID file is gone, so the new version does not hand over to this one.
    if (const auto relaunch = qferrow::take_pending_relaunch()) {
        if (!QProcess::startDetached(relaunch->program, relaunch->arguments))
            std::fprintf(stderr, "Cannot start the new version %s\n",
                relaunch->program.toUtf8().constData());
    }
    qferrow::flush_sentry(2000);
    return code;
}
