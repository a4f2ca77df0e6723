/*
 * Builds one account against a fake server, drives the application through a fixed sequence of
 * states and saves a picture of each. The steps of render_screenshots share that server, engine
 * and application, so their order matters: later pictures rely on sessions, filters, roots and the
 * language left by earlier ones. Quick windows go through picture_of, widget dialogs are grabbed
 * directly, and dialogs that block their caller are caught by a timer. Each saved path joins one
 * list, and a picture that fails is left out of it, which is how the caller notices. The sheet of
 * tray icons is painted separately, from the icon files alone.
 */
#include "gui/screenshots.h"

#include "gui/layout/windows.h"

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "gui/layout/windows.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/filters_dialog.h"
#include "qferrow/gui/filters_treeview.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/gui/new_folder_dialog.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/gui/systray_state.h"
#include "qferrow/manager.h"
#include "qferrow/path_utils.h"
#include "qferrow/translator.h"
#include "support/engine_fixture.h"
#include "support/manager_test_access.h"
#include "support/wait_until.h"

namespace qferrow::testing {

namespace {

// The last segment matters beyond the paths built on it: the Direct Transfer names its destination
// "Projects" and the filters tree is searched for a row of that text, so all three change
// together.
const QString WS = QStringLiteral("/default-domain/workspaces/Projects");

} // namespace

// Tries the cheaper route first and judges it by its result. The returned image can still be null
// or of one colour when both routes fail, so callers check it with is_drawn before saving.
QImage picture_of(QWindow* window)
{
    QImage image;
    if (auto* quick = qobject_cast<QQuickWindow*>(window))
        image = quick->grabWindow();
    // A window that is not a Quick window arrives here with a null image, which counts as not
    // drawn, so it goes straight to the screen. A Quick window comes here only when its own grab
    // was null or of a single colour.
    if (!is_drawn(image) && window->screen())
        image = window->screen()->grabWindow(window->winId()).toImage();
    return image;
}

// Compares a grid of samples with the top left pixel and stops at the first that differs, so only
// a blank picture costs the whole scan.
bool is_drawn(const QImage& image)
{
    // A null image has no pixel at 0, 0 to compare with.
    if (image.isNull())
        return false;
    const QRgb first = image.pixel(0, 0);
    // Every third row and column is enough for a window's content and reads about a ninth of the
    // pixels. In a picture 10 pixels wide, columns 0, 3, 6 and 9 are read; a detail lying wholly
    // between samples goes unseen.
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

// Runs as one long scenario. A wait that times out does not raise: the step goes on, and the
// picture is either saved as it stands or left out of the result.
QStringList render_screenshots(const QString& folder)
{
    QDir().mkpath(folder);
    EngineFixture fixture;
    qmfake::FakeServer& server = fixture.remote_server();
    // The server's content and the registered root are in place before the account is bound, so
    // the account finds them from its start.
    server.create_folder(WS);
    server.create_file(WS + QStringLiteral("/Budget 2027.xlsx"), QByteArray(48 * 1024, 'b'));
    server.create_file(WS + QStringLiteral("/Meeting notes.md"), "# Monday\n- plan the release\n");
    server.create_file(WS + QStringLiteral("/Designs/cover.png"), QByteArray(200 * 1024, 'p'));
    server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
    server.set_configuration(QJsonObject { { "feature", QJsonObject {} } });
    Engine& engine = fixture.bind();

    // A Direct Transfer session of two files.
    const QString source = fixture.home().file(QStringLiteral("Holiday photos"));
    QDir().mkpath(source);
    // Local path to size in bytes, as direct_transfer takes its sources; the size has to agree
    // with what was written, here 64 * 1024 = 65536 for each file.
    QMap<QString, qint64> paths;
    for (const QString& name : { QStringLiteral("beach.jpg"), QStringLiteral("mountains.jpg") }) {
        const QString path = fixture.home().write(
            QStringLiteral("Holiday photos/") + name, QByteArray(64 * 1024, 'j'));
        paths.insert(path, 64 * 1024);
    }
    engine.direct_transfer(
        paths, WS, server.uid_of(WS).value_or(QString()), QStringLiteral("Projects"));

    // Must come before the application is constructed: a first start asks for consent inside the
    // constructor, and nothing here would answer the dialog at that point.
    ManagerTestAccess::set_metrics_chosen(fixture.manager(), true);
    // Declared after the fixture and so destroyed before it, while the engines belong to the
    // fixture's manager. That is why they are stopped by hand at the end of this function.
    Application app(fixture.manager());
    // The session runs once the account has started.
    wait_until([&] { return !engine.dao().get_completed_sessions_raw(1).isEmpty(); }, 60000);

    // The first of each pair becomes the file's name. The same window objects are shown and hidden
    // again for the later pictures.
    const std::pair<const char*, QWindow*> windows[] = {
        { "settings", app.settings_window() },
        { "systray", app.systray_window() },
        { "conflicts", app.conflicts_window() },
        { "direct_transfer", app.direct_transfer_window() },
        { "tasks", app.task_manager_window() },
    };
    // The popup at its fullest (files, a transfer, a conflict and an error,
    // an update on offer, a notice); the conflicts window with its rows.
    fill_popup(app, fixture);

    // The settings open on the Accounts section, with the account listed;
    // the other windows show the account too.
    QMetaObject::invokeMethod(app.window_root(app.settings_window()), "setSection", Q_ARG(int, 1));
    app.show_direct_transfer_window(engine.uid());
    // Showing the window for the account was only needed to give it its content. It is hidden
    // again because save_window does its own showing and hiding; the conflicts and tasks windows
    // are treated the same way.
    app.direct_transfer_window()->hide();
    if (QObject* tabs = app.window_root(app.direct_transfer_window())
                            ->findChild<QObject*>(QStringLiteral("directTransferTabs")))
        tabs->setProperty("currentIndex", 1); // the session just completed
    app.show_conflicts_resolution(engine);
    app.conflicts_window()->hide();
    QStringList written;
    // Leaves the window hidden, so each picture starts from a fresh show. What the window displays
    // (section, tab, language) must be set by the caller beforehand.
    const auto save_window = [&](const QString& name, QWindow* window) {
        window->show();
        QImage image;
        // A few frames, so that images and layouts have settled.
        wait_until([&] { return is_drawn(image = picture_of(window)); }, 10000);
        // The condition is never true, so this simply lets the event loop run for the full 300 ms.
        // The same idiom serves as a pause further down.
        wait_until([] { return false; }, 300);
        // Grabbed again because the first picture that counts as drawn may be an early frame, with
        // images or layout still to come.
        image = picture_of(window);
        window->hide();
        const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
        if (is_drawn(image) && image.save(path))
            written << path;
    };
    for (const auto& [name, window] : windows)
        save_window(QString::fromLatin1(name), window);

    // ----- the settings' Features, Sync and Advanced sections, and the tasks
    // window with the user's own tasks and one of other people's, one overdue.
    {
        // Section 1, Accounts, is missing because the "settings" picture already shows it; section
        // 4, About, is taken near the end.
        const std::pair<const char*, int> sections[]
            = { { "settings_features", 0 }, { "settings_sync", 2 }, { "settings_advanced", 3 } };
        for (const auto& [name, index] : sections) {
            QMetaObject::invokeMethod(
                app.window_root(app.settings_window()), "setSection", Q_ARG(int, index));
            save_window(QString::fromLatin1(name), app.settings_window());
        }

        const QString user = QString::fromLatin1(EngineFixture::USER);
        // Counts from now, so the tasks keep their state whenever the pictures are taken: 5 and 40
        // lie ahead, while -2 gives a date two days past and so the overdue task.
        const auto due_in = [](int days) {
            return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODateWithMs);
        };
        const QString contract
            = server.create_file(WS + QStringLiteral("/Supplier contract.pdf"), "pdf");
        server.create_task(
            { { "documents", QJsonArray { contract } }, { "actors", QJsonArray { user } },
                { "dueDate", due_in(5) }, { "workflowModelName", "SerialDocumentReview" },
                { "directive", "wf.serialDocumentReview.AcceptReject" } });
        server.create_task(
            { { "documents",
                  QJsonArray { server.uid_of(WS + QStringLiteral("/Meeting notes.md"))
                                   .value_or(QString()) } },
                { "actors", QJsonArray { user } }, { "dueDate", due_in(-2) },
                { "workflowModelName", "ParallelDocumentReview" },
                { "directive", "wf.parallelDocumentReview.give_opinion" } });
        server.create_task(
            { { "documents",
                  QJsonArray { server.uid_of(WS + QStringLiteral("/Budget 2027.xlsx"))
                                   .value_or(QString()) } },
                { "actors", QJsonArray { QStringLiteral("jdoe"), user } },
                { "dueDate", due_in(40) }, { "workflowModelName", "SerialDocumentReview" },
                { "directive", "wf.serialDocumentReview.consolidate" } });
        app.show_tasks_window(engine.uid());
        app.task_manager_window()->hide();
        save_window(QStringLiteral("tasks_list"), app.task_manager_window());
    }

    // The Direct Transfer dialog, opened on the folder of the last session,
    // and its new-folder dialog before and after a creation.
    const auto save_widget = [&](QWidget* widget, const char* name) {
        // Unlike save_window, this neither shows nor hides: the widget must already be open, and
        // closing it stays with the caller.
        wait_until([] { return false; }, 300);
        const QImage image = widget->grab().toImage();
        const QString path
            = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
        if (is_drawn(image) && image.save(path))
            written << path;
    };
    const QStringList chosen { source + QStringLiteral("/beach.jpg"),
        source + QStringLiteral("/mountains.jpg") };
    gui::FoldersDialog* dialog
        = gui::open_direct_transfer_dialog(app, engine.uid(), chosen, std::nullopt);
    // The wait below runs the event loop, in which the dialog may be closed and deleted. The guard
    // turns null then, and it is tested before each use of the raw pointer.
    const QPointer<gui::FoldersDialog> alive(dialog);
    wait_until([&] { return alive && dialog->tree_view()->current_node(); }, 30000);
    // Without the dialog the run ends here with the paths gathered so far, a list too short for
    // the program's count.
    if (!alive)
        return written;
    save_widget(dialog, "direct_transfer_dialog");
    dialog->open_new_folder_dialog();
    if (gui::NewFolderDialog* created = dialog->new_folder_dialog()) {
        created->new_folder_name()->setText(QStringLiteral("Summer 2027"));
        save_widget(created, "new_remote_folder");
        created->create_button()->click();
        // The creation is answered by the server, so the result appears later. isHidden looks at
        // the frame's own state, whatever the visibility of its parents.
        wait_until([&] { return !created->operation_result_frame()->isHidden(); }, 30000);
        save_widget(created, "new_remote_folder_result");
        created->close();
    }
    dialog->close();
    // The consent dialog and a prompt, taken while they wait for an answer.
    const auto modal_picture = [&](const char* name, const std::function<void()>& open) {
        // The call to open blocks in the dialog's own event loop until the dialog is answered, so
        // the timer has to be running before it. Its ticks arrive inside that loop, where the
        // handler takes the picture and closes the dialog, which lets open return.
        QTimer grabber;
        grabber.setInterval(50);
        QObject::connect(&grabber, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // The dialog may not be up at the first ticks; the timer keeps trying every 50 ms.
            if (!modal)
                return;
            // Stopped before the pause, which runs the event loop: another tick there would enter
            // this handler again for the same dialog.
            grabber.stop();
            wait_until([] { return false; }, 300);
            const QString path
                = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
            if (modal->grab().toImage().save(path))
                written << path;
            modal->close();
            // A box that ignores its close is answered by its last button.
            if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible())
                box->buttons().constLast()->click();
        });
        grabber.start();
        open();
    };
    modal_picture("metrics_consent", [&] { app.prompts().show_metrics_acceptance(); });
    modal_picture("deletion_prompt", [&] {
        app.prompts().confirm_deletion(engine.local_folder() + QStringLiteral("/Meeting notes.md"));
    });
    // The same widget dialogs in French: their texts, sizes and numbers.
    app.translator().set_language(QStringLiteral("fr"));
    // A new dialog is opened after the language switch rather than the English one reused.
    if (gui::FoldersDialog* french
        = gui::open_direct_transfer_dialog(app, engine.uid(), chosen, std::nullopt)) {
        const QPointer<gui::FoldersDialog> shown(french);
        wait_until([&] { return shown && french->tree_view()->current_node(); }, 30000);
        if (shown) {
            save_widget(french, "direct_transfer_dialog_fr");
            french->open_new_folder_dialog();
            if (gui::NewFolderDialog* created = french->new_folder_dialog()) {
                // Only filled in, never submitted: the French run needs the form alone, and no
                // second folder is created on the server.
                created->new_folder_name()->setText(QStringLiteral("Été 2027"));
                save_widget(created, "new_remote_folder_fr");
                created->close();
            }
            french->close();
        }
    }
    modal_picture("metrics_consent_fr", [&] { app.prompts().show_metrics_acceptance(); });
    // Back to English, since the pictures that follow carry no "_fr" in their name.
    app.translator().set_language(QStringLiteral("en"));

    // ----- the synchronised-folders dialog: a tree with the three check
    // states, the view of an account without roots and that of an account
    // that is synchronising.
    {
        const QString archives = QStringLiteral("/default-domain/workspaces/Archives");
        server.create_file(archives + QStringLiteral("/2026/report.pdf"), "pdf");
        server.register_root(archives, QString::fromLatin1(EngineFixture::USER));
        Remote* remote = engine.remote();
        // A filter's path is made of the server's item ids, not of names: the root's path, then
        // the id of Projects, then that of Designs. Filtering Designs leaves Projects partly
        // selected, while Archives has no filter, which gives the tree its different check states.
        const QString designs = remote->get_filesystem_root_info().path + QLatin1Char('/')
            + server.fs_item_id(WS) + QLatin1Char('/')
            + server.fs_item_id(WS + QStringLiteral("/Designs"));
        engine.dao().add_filter(designs);
        // Opens the dialog and waits for its tree to finish loading. The result is a guarded
        // pointer because the dialog can go away during a wait; the conditions therefore also end
        // on a null pointer, and callers test it again afterwards. A dialog without a tree is
        // returned at once.
        const auto open_filters = [&]() -> QPointer<gui::DocumentsDialog> {
            app.show_filters(engine);
            QPointer<gui::DocumentsDialog> filters
                = qobject_cast<gui::DocumentsDialog*>(app.filters_dlg());
            if (filters && filters->tree_view())
                wait_until(
                    [&] { return !filters || filters->tree_view()->pending_loads() == 0; }, 30000);
            return filters;
        };
        // The Direct Transfer session left the account synchronising: without
        // synchronisation no watcher asks whether it is over.
        wait_until(
            [&] {
                engine.check_sync_completed();
                return !engine.is_syncing();
            },
            30000);
        if (QPointer<gui::DocumentsDialog> filters = open_filters();
            filters && filters->tree_view()) {
            gui::DocumentTreeView* tree = filters->tree_view();
            QAbstractItemModel* model = tree->model();
            // Only top-level rows are looked at. Expanding Projects brings in its children,
            // Designs among them, hence the second wait for pending loads before the picture.
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, 0);
                if (index.data().toString() == QLatin1String("Projects"))
                    tree->expand(index);
            }
            wait_until([&] { return !filters || tree->pending_loads() == 0; }, 30000);
            if (filters) {
                save_widget(filters, "filters_dialog");
                filters->close();
            }
        }
        // Both roots have to go for the account to have none. Projects alone is registered again
        // afterwards, for the steps that follow.
        server.unregister_root(archives, QString::fromLatin1(EngineFixture::USER));
        server.unregister_root(WS, QString::fromLatin1(EngineFixture::USER));
        if (QPointer<gui::DocumentsDialog> filters = open_filters();
            filters && filters->tree_view()) {
            wait_until([&] { return !filters || filters->no_root_label()->isVisible(); }, 30000);
            if (filters) {
                save_widget(filters, "filters_no_roots");
                filters->close();
            }
        }
        server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
        // A file waits in the suspended queue: the account is synchronising.
        engine.suspend();
        // The engine is suspended first so that the pushed file stays in the queue; otherwise it
        // could be processed before the dialog opens, and the account would no longer count as
        // synchronising.
        fixture.home().write(QStringLiteral("Quarmo Ferrow/Agenda.txt"), QByteArray("agenda"));
        const qint64 agenda = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QStringLiteral("Agenda.txt"), false,
                QDateTime::currentDateTimeUtc()),
            QString());
        // The queue takes the whole row, so the state just inserted is read back by its id.
        if (const auto pair = engine.dao().get_state_from_id(agenda))
            engine.queue_manager().push(*pair);
        wait_until([&] { return engine.is_syncing(); }, 10000);
        // No tree is asked for here, unlike the two openings before: this view is wanted for an
        // account that is busy.
        if (QPointer<gui::DocumentsDialog> filters = open_filters()) {
            save_widget(filters, "filters_disabled");
            filters->close();
        }
    }

    // The prompt about a server whose certificate no known authority vouches for.
    {
        // A second server, living only for this block, supplies a real certificate and port. Both
        // are handed straight to the prompt, so the account's own server is not involved. If the
        // certificate cannot be read, the picture is missing from the list.
        qmfake::Options tls;
        tls.https = true;
        qmfake::FakeServer secured(tls);
        QFile cert(secured.server_cert_path());
        if (cert.open(QIODevice::ReadOnly)) {
            const QByteArray pem = cert.readAll();
            const QString host = QStringLiteral("127.0.0.1:%1").arg(secured.port());
            modal_picture("certificate_prompt", [&] { app.accept_unofficial_ssl_cert(host, pem); });
        }
    }
    // ----- the Direct Transfer window with a running session, and the windows
    // of the sessions and the settings in French ("_fr"): every text has its
    // translation, numbers and sizes written the French way.
    {
        add_running_session(app, fixture);
        QObject* tabs = app.window_root(app.direct_transfer_window())
                            ->findChild<QObject*>(QStringLiteral("directTransferTabs"));
        // The tab is set after the window is shown for the account and before save_window takes
        // it: 0 holds the running sessions, 1 the completed ones.
        const auto direct_transfer = [&](const QString& name, int tab) {
            app.show_direct_transfer_window(engine.uid());
            if (tabs)
                tabs->setProperty("currentIndex", tab);
            save_window(name, app.direct_transfer_window());
        };
        direct_transfer(QStringLiteral("direct_transfer_running"), 0);
        app.translator().set_language(QStringLiteral("fr"));
        direct_transfer(QStringLiteral("direct_transfer_running_fr"), 0);
        direct_transfer(QStringLiteral("direct_transfer_fr"), 1);
        const char* const sections[] = { "features", "accounts", "sync", "advanced", "about" };
        // The index is both the section's number in the window and its place in the names above,
        // so the two orders must agree: 2 opens Sync and writes settings_sync_fr.png.
        for (int index = 0; index < 5; ++index) {
            QMetaObject::invokeMethod(
                app.window_root(app.settings_window()), "setSection", Q_ARG(int, index));
            save_window(QStringLiteral("settings_%1_fr").arg(QString::fromLatin1(sections[index])),
                app.settings_window());
        }
        offer_update(app);
        save_window(QStringLiteral("systray_fr"), app.systray_window());
        save_window(QStringLiteral("conflicts_fr"), app.conflicts_window());
        app.translator().set_language(QStringLiteral("en"));
        QMetaObject::invokeMethod(
            app.window_root(app.settings_window()), "setSection", Q_ARG(int, 4));
        save_window(QStringLiteral("settings_about"), app.settings_window());
    }

    const QString sheet = QDir(folder).filePath(QStringLiteral("tray_icons.png"));
    if (render_tray_icons(app).save(sheet))
        written << sheet;
    // As at a quit: the engines stop while the application still listens.
    for (const auto& account : fixture.manager().engine_list()) {
        if (account->is_started())
            account->stop();
    }
    // A complete run lists 33 paths, the sum that screenshots_main.cpp compares with to choose its
    // exit code. Adding or dropping a picture means changing that sum too.
    return written;
}

// Lays out a grid with one column per icon and two rows of 96 pixels each, so the sheet widens by
// itself when a state is added to icon_states.
QImage render_tray_icons(const Application& app)
{
    // Each set on the panel it is made for: the dark set on a light panel,
    // the light set on a dark one; the festive idle icon last.
    QStringList names = systray::icon_states();
    names << QStringLiteral("xmas");
    const int cell = 96;
    const int size = 48;
    // The image starts uninitialised; the two fillRect calls cover all of it, each before anything
    // is drawn on its row.
    QImage image(cell * names.size(), cell * 2, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = app.font();
    font.setPixelSize(12);
    painter.setFont(font);
    for (int row = 0; row < 2; ++row) {
        const bool light = row == 1;
        const QColor panel = light ? QColor(0x30, 0x30, 0x30) : QColor(0xF0, 0xF0, 0xF0);
        painter.fillRect(0, row * cell, image.width(), cell, panel);
        painter.setPen(light ? Qt::white : Qt::black);
        for (int column = 0; column < names.size(); ++column) {
            const QString& name = names.at(column);
            // "xmas" is the file of the idle state on a festive day.
            const QString file = name == QLatin1String("xmas")
                ? systray::icon_file(QStringLiteral("idle"), light, true)
                : systray::icon_file(name, light, false);
            const QPixmap pixmap = QIcon(find_icon(file)).pixmap(size, size);
            const QRect box(column * cell, row * cell, cell, cell);
            // Centred across the cell, with the label 6 pixels below the icon. For row 1, column
            // 2, the cell starts at 192, 96, the icon at 192 + 24 = 216, 96 + 14 = 110, and the
            // label spans 164 to 184, inside the cell's end at 192.
            painter.drawPixmap(box.x() + (cell - size) / 2, box.y() + 14, pixmap);
            painter.drawText(QRect(box.x(), box.y() + 14 + size + 6, cell, 20), Qt::AlignHCenter,
                QFileInfo(file).completeBaseName());
        }
    }
    return image;
}

} // namespace qferrow::testing
