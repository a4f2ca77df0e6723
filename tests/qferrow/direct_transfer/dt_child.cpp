// A separate process for the kill test of test_direct_transfer, which ends
// it with SIGKILL in the middle of a session and then runs it again:
//   dt_child HOME SERVER_URL start SOURCE TARGET_PATH TARGET_UID
//       binds the account in HOME, plans SOURCE (the folder and everything
//       below it) into the server folder TARGET, and runs until killed;
//   dt_child HOME SERVER_URL resume
//       loads the account, runs until no session is open, exits 0 when the
//       last one is DONE (4 otherwise, 3 after a minute).
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTimer>

#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"

using namespace qferrow;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || (args.at(3) == QLatin1String("start") && args.size() < 7)) {
        std::fprintf(stderr, "usage: dt_child HOME SERVER_URL start|resume [SOURCE TARGET UID]\n");
        return 2;
    }
    const QString home = args.at(1);
    const QString url = args.at(2);
    const bool starting = args.at(3) == QLatin1String("start");

    Options::Environment environment;
    environment.home = home;
    QDir().mkpath(home + QStringLiteral("/.quarmo-ferrow"));
    Options::Scoped scoped(environment);

    int code = 0;
    {
        Manager manager;
        const QString folder = home + QStringLiteral("/Quarmo Ferrow");
        const EngineDef definition { folder, QStringLiteral("QMFERROW"),
            QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("fake") };
        std::optional<Binder> binder;
        if (starting) {
            binder = Binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"),
                std::nullopt, url);
        }
        Engine& engine = manager.add_engine(std::make_unique<Engine>(manager, definition, binder));
        QDir().mkpath(folder);
        engine.start();

        if (starting) {
            const QString source = args.at(4);
            QMap<QString, qint64> paths { { source, 0 } };
            QDirIterator it(source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                paths.insert(path, it.fileInfo().isDir() ? 0 : it.fileInfo().size());
            }
            engine.direct_transfer_async(paths, args.at(5), args.at(6),
                QFileInfo(args.at(5)).fileName(), QStringLiteral("Automatic"),
                QStringLiteral("Automatic"));
        }

        QDeadlineTimer guard(60000);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (guard.hasExpired()) {
                code = 3;
                app.quit();
            } else if (!starting && engine.dao().get_active_sessions_raw().isEmpty()) {
                const auto last = engine.dao().get_completed_sessions_raw(1);
                const bool done = !last.isEmpty()
                    && last.first().value(QStringLiteral("status")).toInt()
                        == to_stored(TransferStatus::DONE);
                code = done ? 0 : 4;
                app.quit();
            }
        });
        poll.start(20);
        app.exec();
        engine.stop();
    }
    return code;
}
