// A separate process for the kill test of test_direct_transfer, which ends
// it with SIGKILL in the middle of a session and then runs it again:
//   dt_child HOME SERVER_URL start SOURCE TARGET_PATH TARGET_UID
//       binds the account in HOME, plans SOURCE (the folder and everything
//       below it) into the server folder TARGET, and runs until killed;
//   dt_child HOME SERVER_URL start SOURCE TARGET_PATH TARGET_UID N
//       the same, but kills itself (SIGKILL) right after the N-th session
//       item is stored, before its pair is ended;
//   dt_child HOME SERVER_URL resume
//       loads the account, runs until no session is open, exits 0 when the
//       last one is DONE and lists each of its items once (5 when one is
//       listed twice, 6 when the list and the count differ, 4 when not DONE,
//       3 after a minute).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include "qferrow/dao/connection.h"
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

    // The kill right after an item is stored: at the next statement of the
    // thread that stored it, which ends the item's pair.
    const int kill_after = starting && args.size() > 7 ? args.at(7).toInt() : 0;
    std::atomic<int> stored { 0 };
    std::atomic<QThread*> storing { nullptr };
    if (kill_after > 0) {
        dao::set_fault_hook([&](const QString&, const QString& sql) {
            if (sql.startsWith(QLatin1String("INSERT INTO SessionItems"))
                && ++stored == kill_after)
                storing = QThread::currentThread();
            else if (storing.load() == QThread::currentThread()
                && sql.startsWith(QLatin1String("DELETE FROM Uploads")))
                std::raise(SIGKILL);
            return 0;
        });
    }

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
                if (done) {
                    const auto items = engine.dao().get_session_items(
                        last.first().value(QStringLiteral("uid")).toLongLong());
                    QSet<QString> uids;
                    for (const QJsonObject& item : items)
                        uids.insert(item.value(QStringLiteral("uid")).toString());
                    if (uids.size() != items.size())
                        code = 5;
                    else if (items.size()
                        != last.first().value(QStringLiteral("uploaded")).toLongLong())
                        code = 6;
                    if (code)
                        std::fprintf(stderr, "%lld session items, %lld distinct, %lld uploaded\n",
                            static_cast<long long>(items.size()),
                            static_cast<long long>(uids.size()),
                            last.first().value(QStringLiteral("uploaded")).toLongLong());
                }
                app.quit();
            }
        });
        poll.start(20);
        app.exec();
        engine.stop();
    }
    return code;
}
