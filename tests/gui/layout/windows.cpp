/*
 * Puts a bound account into the states that the layout tests look at, and opens the window that
 * shows each one. A row of the table pairs a name with a function that fills in the data and
 * returns the window, which the test then shows and measures. Data comes in by several routes: a
 * real transfer to the fake server, rows written straight to the engine's DAO, values handed to
 * the models, and calls on a window's QML root. Data mostly goes in before the window opens; the
 * running session opens it halfway, because a pace needs two looks.
 */
#include "gui/layout/windows.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QMetaObject>
#include <QWindow>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/objects.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace qferrow::testing {

namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/Projects");

// The section is the index in the settings window, from 0 for the features to 4 for the about
// page. setSection is found by name at run time: if its name or parameter no longer matches, Qt
// prints a warning, which fails the layout test.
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
    // The folder has to exist before uid_of() looks it up below; for an unknown folder the
    // transfer would get an empty reference.
    server.create_folder(WS);
    QMap<QString, qint64> paths;
    // Each path is paired with the size of the file just written, 16 KiB, so the two numbers have
    // to change together.
    for (const QString& name : { QStringLiteral("beach.jpg"), QStringLiteral("mountains.jpg") })
        paths.insert(fixture.home().write(
                         QStringLiteral("Holiday photos/") + name, QByteArray(16 * 1024, 'j')),
            16 * 1024);
    Engine& engine = fixture.engine();
    engine.direct_transfer(
        paths, WS, server.uid_of(WS).value_or(QString()), QStringLiteral("Projects"));
    // The upload runs in the engine, so the window may open only once a completed session is
    // stored. After the time limit the function returns all the same.
    wait_until([&] { return !engine.dao().get_completed_sessions_raw(1).isEmpty(); }, 30000);
}

// The Direct Transfer window on one of its two tabs.
QWindow* direct_transfer_on(Application& app, EngineFixture& fixture, int tab)
{
    app.show_direct_transfer_window(fixture.engine().uid());
    // The tabs are looked up by object name once the window is shown. If no item has that name,
    // the window is returned on the tab it opened with.
    if (QObject* tabs = app.window_root(app.direct_transfer_window())
                            ->findChild<QObject*>(QStringLiteral("directTransferTabs")))
        tabs->setProperty("currentIndex", tab);
    return app.direct_transfer_window();
}

} // namespace

// Nothing is uploaded here: the session and its one large file exist as DAO rows only, so the
// window shows the same state at each run.
void add_paused_session(EngineFixture& fixture)
{
    Engine& engine = fixture.engine();
    dao::EngineDAO& dao = engine.dao();
    const QString folder = WS + QStringLiteral("/Holiday videos of the whole family");
    const qint64 session = dao.create_session(folder, QStringLiteral("ref-videos"), 1250,
        engine.uid(), QStringLiteral("Holiday videos of the whole family"));
    // Each call counts one more uploaded file: 312 of 1250 puts the session at 24.96 %, about a
    // quarter.
    for (int i = 0; i < 312; ++i)
        dao.update_session(session);
    Upload upload(std::nullopt, fixture.home().file(QStringLiteral("Videos/Beach at sunset.mp4")),
        TransferStatus::PAUSED, engine.uid());
    upload.is_direct_transfer = true;
    // 150 MiB in chunks of 20 MiB makes eight chunks: seven full ones (140 MiB) and a last one of
    // 10 MiB.
    upload.filesize = 150 * 1024 * 1024;
    upload.chunk_size = 20 * 1024 * 1024;
    upload.remote_parent_path = folder;
    upload.remote_parent_ref = QStringLiteral("ref-videos");
    // The upload starts without an id, and pause_transfer() below dereferences upload.uid, so it
    // has to be saved first. The 42.5 % given there stands for 63.75 of the 150 MiB.
    dao.save_upload(upload);
    dao.pause_session(session);
    dao.pause_transfer(QStringLiteral("upload"), *upload.uid, 42.5, true);
}

void add_running_session(Application& app, EngineFixture& fixture)
{
    // Outlives the models that read it.
    static ManualClock clock;
    // Both models read this one clock, so the session's pace and the file's speed are measured on
    // the same time. A later call goes on from where the clock stands; each call moves it by 312 x
    // 15 s = 4680 s, and only differences count.
    app.active_session_model().set_clock(clock);
    app.direct_transfer_model().set_clock(clock);
    Engine& engine = fixture.engine();
    dao::EngineDAO& dao = engine.dao();
    const QString folder = WS + QStringLiteral("/Holiday videos of the whole family");
    const qint64 session = dao.create_session(folder, QStringLiteral("ref-videos"), 1250,
        engine.uid(), QStringLiteral("Holiday videos of the whole family"));
    // A file every 15 s: the same pace whenever the window looks.
    for (int i = 0; i < 311; ++i) {
        clock.advance(15.0);
        dao.update_session(session);
    }
    Upload upload(std::nullopt, fixture.home().file(QStringLiteral("Videos/Beach at sunset.mp4")),
        TransferStatus::ONGOING, engine.uid());
    upload.is_direct_transfer = true;
    upload.filesize = 150 * 1024 * 1024;
    upload.chunk_size = 20 * 1024 * 1024;
    upload.remote_parent_path = folder;
    upload.remote_parent_ref = QStringLiteral("ref-videos");
    // The progress report at the end names this same number and the engine; with another number it
    // would not match this upload.
    upload.doc_pair = 7;
    dao.save_upload(upload);

    // 15 s after the window opened: one more file, and 15 MiB of the large one.
    app.show_direct_transfer_window(engine.uid());
    ActiveSessionModel& sessions = app.active_session_model();
    // The model has to see 311 files at the old time before the clock moves. The next file then
    // gives it a step of one file in 15 s; had it first looked at 312, there would be no step to
    // measure.
    wait_until(
        [&] { return sessions.data(sessions.index(0), SessionRoles::UPLOADED).toInt() == 311; });
    wait_until([] { return false; }, 300);
    clock.advance(15.0);
    dao.update_session(session);
    // The time left stays empty until the model has a pace. With 312 files done, 938 remain, which
    // at 15 s each take 14070 s, a little under four hours.
    wait_until([&] {
        return !sessions.data(sessions.index(0), ActiveSessionModel::TIME_LEFT)
                    .toString()
                    .isEmpty();
    });
    // Sent after the clock has moved: 10 % of 150 MiB is 15 MiB, reached in 15 s, thus 1 MiB/s,
    // with 135 MiB to go.
    app.direct_transfer_model().set_progress(
        { { QStringLiteral("action_type"), "Upload" }, { QStringLiteral("engine"), engine.uid() },
            { QStringLiteral("doc_pair"), 7 }, { QStringLiteral("progress"), 10.0 } });
}

// Leaves three rows for the conflicts window: one conflict, one error and one ignored file. The
// second member of each pair in the list picks the state: 0 for a conflict, otherwise an error.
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
        // Read back from the DAO because the two calls below take the whole pair, not its id. The
        // row was inserted just above, so the result is dereferenced directly.
        DocPair pair = *engine.dao().get_state_from_id(id);
        if (kind == 0)
            engine.dao().set_conflict_state(pair);
        else
            engine.dao().increase_error(pair, QStringLiteral("SERVER_ERROR"), std::nullopt, 5);
    }
    // And a file the user chose to leave out, which its row synchronises again.
    const QString left_out = QStringLiteral("Holiday photos for the family album.zip");
    fixture.home().write(QStringLiteral("Quarmo Ferrow/") + left_out, QByteArray("local"));
    const qint64 ignored = engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), left_out, false, QDateTime::currentDateTimeUtc()),
        QString());
    engine.ignore_pair(ignored, QStringLiteral("SERVER_ERROR"));
}

// Paths are relative to the account's folder, without a leading slash. A folder in a path gets no
// row of its own, only the file does.
void add_synced_files(EngineFixture& fixture, const QStringList& paths)
{
    Engine& engine = fixture.engine();
    for (const QString& path : paths) {
        fixture.home().write(QStringLiteral("Quarmo Ferrow/") + path, QByteArray(12 * 1024, 's'));
        // The slash put in front gives the parent in the form the DAO stores: "Designs/cover.png"
        // yields "/Designs" and "Meeting notes.md" yields "/". Without it, the second would yield
        // ".".
        const QString parent = QFileInfo(QLatin1Char('/') + path).path();
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QLatin1Char('/') + path, false,
                QDateTime::currentDateTimeUtc()),
            parent);
        engine.dao().update_last_transfer(id, QStringLiteral("download"));
        // Read after the transfer is recorded, so that the pair handed to synchronize_state() is
        // the row's latest state.
        DocPair pair = *engine.dao().get_state_from_id(id);
        engine.dao().synchronize_state(pair);
    }
}

void fill_popup(Application& app, EngineFixture& fixture)
{
    Engine& engine = fixture.engine();
    add_synced_files(fixture,
        { QStringLiteral("Designs/cover.png"), QStringLiteral("Meeting notes.md"),
            QStringLiteral("Budget 2027.xlsx") });
    add_conflict_and_error(fixture);
    // Handed to the model directly, with no upload behind it: 42 % of 114 MiB, about 47.9 MiB.
    app.transfer_model().set_transfers({ {
        { QStringLiteral("uid"), 7 },
        { QStringLiteral("name"), QStringLiteral("Quarterly review.mp4") },
        { QStringLiteral("status"), QStringLiteral("ONGOING") },
        { QStringLiteral("progress"), 42.0 },
        { QStringLiteral("filesize"), 114.0 * 1024 * 1024 },
        { QStringLiteral("transfer_type"), QStringLiteral("upload") },
        { QStringLiteral("engine"), engine.uid() },
        { QStringLiteral("is_direct_edit"), false },
    } });
    Notification::Init notice;
    notice.uid = QStringLiteral("tasks");
    notice.engine_uid = engine.uid();
    notice.level = QString::fromLatin1(Notification::LEVEL_INFO);
    notice.flags = Notification::FLAG_UNIQUE | Notification::FLAG_DISCARDABLE;
    notice.title = QStringLiteral("Review tasks");
    notice.description = QStringLiteral("Two documents wait for your review.");
    app.manager().notification_service().send_notification(Notification(notice));
    // The account's own status first (its refreshes are coalesced), then
    // the update on offer that the updater would report.
    app.update_status(&engine);
    // Lets the pending status refreshes run out; one that came after offer_update() would replace
    // the status set there.
    wait_until([] { return false; }, 500);
    offer_update(app);
}

// No updater takes part: the popup's root is told the version and the status directly. The version
// goes first, so that it is already there when the status announces the update. "conflicted"
// agrees with the conflict that fill_popup() adds.
void offer_update(Application& app)
{
    QObject* root = app.window_root(app.systray_window());
    root->setProperty("updateVersion", QStringLiteral("5.2.0"));
    QMetaObject::invokeMethod(root, "setStatus", Q_ARG(QString, QString()),
        Q_ARG(QString, QStringLiteral("conflicted")),
        Q_ARG(QString, QStringLiteral("update_available")));
}

// Built at the first call and kept, so callers may hold a row by reference or by index. The names
// become part of the test names, such as "systray_fr": each has to be unique and use only letters,
// digits and underscores.
const std::vector<LayoutWindow>& layout_windows()
{
    static const std::vector<LayoutWindow> windows = {
        // ----- the tray popup and the conflicts window
        { "systray",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                // The data goes in first; the popup is returned without being shown, which is left
                // to the caller.
                fill_popup(app, fixture);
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
        { "direct_transfer_pace",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_running_session(app, fixture);
                // The window is already open, since the pace needed it; this call only brings it
                // to the first tab.
                return direct_transfer_on(app, fixture, 0);
            } },
        { "direct_transfer_completed",
            [](Application& app, EngineFixture& fixture) -> QWindow* {
                add_transfer(app, fixture);
                // The same finished transfer as in the "direct_transfer" row, but on the second
                // tab, where that row keeps the tab the window opens with.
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
