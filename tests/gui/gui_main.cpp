// The main() of the desktop tests: no application object of its own (each
// test builds the desktop application), the window types registered as the
// program does, and every Qt warning collected for the tests to check.
#include <cstdio>

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/pinned_fonts.h"
#include "qferrow/gui/application.h"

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

} // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    qunsetenv("I_LOVE_XMAS");
    qferrow::testing::pin_fonts();
    // Qt warns without a runtime folder; the tests get one of their own.
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    qInstallMessageHandler(collect);
    qferrow::Application::prepare();
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
