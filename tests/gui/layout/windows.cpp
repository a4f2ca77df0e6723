#include "gui/layout/windows.h"

#include <QDateTime>
#include <QDir>
#include <QMap>
#include <QMetaObject>
#include <QWindow>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/application.h"
#include "qferrow/objects.h"
#include "support/engine_fixture.h"
#include "support/wait_until.h"

namespace qferrow::testing {

namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/Projects");

QWindow* settings_on(Application& app, int section)
{
    QMetaObject::invokeMethod(
        app.window_root(app.settings_window()), "setSection", Q_ARG(int, section));
    return app.settings_window();
}

// A Direct Transfer session of two files, run to its end.
void add_transfer(Application&, EngineFixture& fixture)
{
    qmfake::FakeServer& server = fixture.remote_server();
    server.create_folder(WS);
    QMap<QString, qint64> paths;
    for (const QString& name : { QStringLiteral("beach.jpg"), QStringLiteral("mountains.jpg") })
        paths.insert(fixture.home().write(
                         QStringLiteral("Holiday photos/") + name, QByteArray(16 * 1024, 'j')),
            16 * 1024);
    Engine& engine = fixture.engine();
    engine.direct_transfer(
        paths, WS, server.uid_of(WS).value_or(QString()), QStringLiteral("Projects"));
    wait_until([&] { return !engine.dao().get_completed_sessions_raw(1).isEmpty(); }, 30000);
}

// The Direct Transfer window on one of its two tabs.
QWindow* direct_transfer_on(Application& app, EngineFixture& fixture, int tab)
{
    app.show_direct_transfer_window(fixture.engine().uid());
    if (QObject* tabs = app.window_root(app.direct_transfer_window())
                            ->findChild<QObject*>(QStringLiteral("directTransferTabs")))
        tabs->setProperty("currentIndex", tab);
    return app.direct_transfer_window();
}

} // namespace

void add_paused_session(EngineFixture& fixture)
{
    Engine& engine = fixture.engine();
    dao::EngineDAO& dao = engine.dao();
    const QString folder = WS + QStringLiteral("/Holiday videos of the whole family");
    const qint64 session = dao.create_session(folder, QStringLiteral("ref-videos"), 1250,
        engine.uid(), QStringLiteral("Holiday videos of the whole family"));
    for (int i = 0; i < 312; ++i)
        dao.update_session(session);
    Upload upload(std::nullopt, fixture.home().file(QStringLiteral("Videos/Beach at sunset.mp4")),
        TransferStatus::PAUSED, engine.uid());
    upload.is_direct_transfer = true;
    upload.filesize = 150 * 1024 * 1024;
    upload.chunk_size = 20 * 1024 * 1024;
    upload.remote_parent_path = folder;
    upload.remote_parent_ref = QStringLiteral("ref-videos");
    dao.save_upload(upload);
    dao.pause_session(session);
    dao.pause_transfer(QStringLiteral("upload"), *upload.uid, 42.5, true);
}

void add_conflict_and_error(EngineFixture& fixture)
{
    Engine& engine = fixture.engine();
    const std::pair<QString, int> rows[] = {
        { QStringLiteral("Budget 2027 (draft copy for the board).xlsx"), 0 },
        { QStringLiteral("Quarterly report of the northern region.docx"), 1 },
    };
    for (const auto& [name, kind] : rows) {
        fixture.home().write(QStringLiteral("Quarmo Ferrow/") + name, QByteArray("local"));
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), name, false, QDateTime::currentDateTimeUtc()),
            QString());
        DocPair pair = *engine.dao().get_state_from_id(id);
        if (kind == 0)
            engine.dao().set_conflict_state(pair);
        else
            engine.dao().increase_error(pair, QStringLiteral("SERVER_ERROR"), std::nullopt, 5);
    }
}

const std::vector<LayoutWindow>& layout_windows()
{
    static const std::vector<LayoutWindow> windows = {
        // ----- the tray popup and the conflicts window
        { "systray",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_conflict_and_error(fixture);
                return app.systray_window();
            } },
        { "conflicts",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_conflict_and_error(fixture);
                app.show_conflicts_resolution(fixture.engine());
                return app.conflicts_window();
            } },
        // ----- the settings, one row a section
        { "settings_features",
            [](Application& app, EngineFixture&) { return settings_on(app, 0); } },
        { "settings_accounts",
            [](Application& app, EngineFixture&) { return settings_on(app, 1); } },
        { "settings_sync", [](Application& app, EngineFixture&) { return settings_on(app, 2); } },
        { "settings_advanced",
            [](Application& app, EngineFixture&) { return settings_on(app, 3); } },
        { "settings_about", [](Application& app, EngineFixture&) { return settings_on(app, 4); } },
        // ----- Direct Transfer and the tasks
        { "direct_transfer",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_transfer(app, fixture);
                app.show_direct_transfer_window(fixture.engine().uid());
                return app.direct_transfer_window();
            } },
        { "direct_transfer_running",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_paused_session(fixture);
                return direct_transfer_on(app, fixture, 0);
            } },
        { "direct_transfer_completed",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_transfer(app, fixture);
                return direct_transfer_on(app, fixture, 1);
            } },
        { "tasks",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                app.show_tasks_window(fixture.engine().uid());
                return app.task_manager_window();
            } },
    };
    return windows;
}

} // namespace qferrow::testing
