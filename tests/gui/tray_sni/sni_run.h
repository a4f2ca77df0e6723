// The main() of the tests that need the desktop's tray: an Xvfb display of
// the given screen size, a private session bus and the watcher first, then the
// desktop application's types and the tests. SNI_WATCHER names the watcher.
#pragma once

#include <cstdio>
#include <memory>

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/pinned_fonts.h"
#include "gui/tray_sni/sni_environment.h"
#include "qferrow/gui/application.h"
#include "support/desktop_session.h"

namespace qferrow::testing {

inline void collect_sni_message(
    QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    const QString text = context.category && qstrcmp(context.category, "default") != 0
        ? QStringLiteral("%1: %2").arg(QString::fromLatin1(context.category), message)
        : message;
    std::fprintf(stderr, "Qt: %s\n", text.toLocal8Bit().constData());
    QtMessages::instance().add(text);
}

inline int run_tests_with_sni(int argc, char** argv, const QString& screen)
{
    SniEnvironment& environment = SniEnvironment::instance();
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    // The generic desktop theme, which serves the tray over D-Bus.
    qunsetenv("XDG_CURRENT_DESKTOP");
    qunsetenv("DESKTOP_SESSION");
    qunsetenv("I_LOVE_XMAS");
    pin_fonts();
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());

    XDisplay display(screen);
    environment.failure = display.failure();
    QString reason;
    SessionBus* bus = nullptr;
    if (environment.failure.isEmpty()) {
        // No machine's service: an installed notification daemon would be
        // activated in the place of the tests' own server, or of none.
        bus = SessionBus::get(&reason, SessionBus::Services::NONE);
        if (!bus)
            environment.failure = reason;
    }
    std::unique_ptr<QProcess> watcher;
    if (environment.failure.isEmpty()) {
        environment.bus_address = bus->address();
        watcher = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus->address());
        watcher->setProcessEnvironment(env);
        watcher->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        watcher->start(QStringLiteral(SNI_WATCHER), QStringList());
        while (environment.failure.isEmpty() && !environment.watcher_output.contains("ready\n")) {
            if (!watcher->waitForReadyRead(30000))
                environment.failure
                    = QStringLiteral("the watcher did not start: ") + watcher->errorString();
            environment.watcher_output += watcher->readAllStandardOutput();
        }
        environment.watcher = watcher.get();
    }

    qInstallMessageHandler(collect_sni_message);
    Application::prepare();
    ::testing::InitGoogleMock(&argc, argv);
    const int code = RUN_ALL_TESTS();
    if (watcher) {
        environment.watcher = nullptr;
        watcher->terminate();
        if (!watcher->waitForFinished(10000))
            watcher->kill();
        watcher->waitForFinished(5000);
    }
    return code;
}

} // namespace qferrow::testing
