// The main() of the desktop tests: no application object of its own (each
// test builds the desktop application), the window types registered as the
// program does, and every Qt warning collected for the tests to check.
#include <cstdio>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/pinned_fonts.h"
#include "qferrow/gui/application.h"

#if defined(QFERROW_SCALED_ON_XVFB)
#include <memory>

#include "support/desktop_session.h"
#endif

namespace {

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // The offscreen platform says so for every dialog it shows.
    if (message == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    const QString text = context.category && qstrcmp(context.category, "default") != 0
        ? QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), message)
        : message;
    std::fprintf(stderr, "Qt: %s\n", text.toLocal8Bit().constData());
    qferrow::testing::QtMessages::instance().add(text);
}

// A run's own fonts and scale, given as "--fonts=FILE" and "--scale=N": a
// ctest run names them so (gtest_discover_tests keeps a single ENVIRONMENT
// entry of its PROPERTIES, the others were lost). Taken out of the arguments.
void take_run_arguments(int& argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--fonts="))
            qputenv("FONTCONFIG_FILE", argument.mid(8));
        else if (argument.startsWith("--scale="))
            qputenv("QT_SCALE_FACTOR", argument.mid(8));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    take_run_arguments(argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qunsetenv("I_LOVE_XMAS");
    qferrow::testing::pin_fonts();
#if defined(QFERROW_SCALED_ON_XVFB)
    // The offscreen screen has 800 x 600 device pixels: scaled, a window would
    // not fit and be squeezed. A large Xvfb screen holds it at its size (a
    // build may ask for a screen of its own).
#if !defined(QFERROW_XVFB_SCREEN)
#define QFERROW_XVFB_SCREEN "3200x2400x24"
#endif
    std::unique_ptr<qferrow::testing::XDisplay> display;
    if (qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")) != QLatin1String("1")) {
        display = std::make_unique<qferrow::testing::XDisplay>(QStringLiteral(QFERROW_XVFB_SCREEN));
        if (display->failure().isEmpty())
            qputenv("QT_QPA_PLATFORM", "xcb");
        else
            std::fprintf(stderr, "%s\n", display->failure().toLocal8Bit().constData());
    }
#endif
    // Qt warns without a runtime folder; the tests get one of their own.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qInstallMessageHandler(collect);
    qferrow::Application::prepare();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
