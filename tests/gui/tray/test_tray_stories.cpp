// The tray popup and the conflicts window as a user meets them: a real
// account bound to the fake server, its real database, the windows' real
// QML, and clicks on their controls. What leaves the application (a file
// opened, a window shown) is checked where it lands: the desktop's opener.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/layout/windows.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/notification_center.h"
#include "support/desktop_session.h"
#include "support/engine_fixture.h"
#include "support/fake_cocoa.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/Projects");

// A press and release at the middle of the item, in its window.
void click(QQuickItem* target)
{
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

// The items of that name below `item`, through the visual tree (a list's
// rows have no QObject parent to be found by).
void items_named(QQuickItem* item, const QString& name, QList<QQuickItem*>& found)
{
    if (item->objectName() == name)
        found << item;
    for (QQuickItem* child : item->childItems())
        items_named(child, name, found);
}

// The row of a window's list that shows that file.
QQuickItem* row_of(Desktop&, QWindow* window, const char* object_name, const QString& name)
{
    auto* quick = qobject_cast<QQuickWindow*>(window);
    QList<QQuickItem*> found;
    items_named(quick->contentItem(), QString::fromLatin1(object_name), found);
    for (QQuickItem* item : found) {
        if (item->property("fileName").toString() == name)
            return item;
    }
    return nullptr;
}

// A control inside a row.
QQuickItem* control_in(QQuickItem* row, const char* object_name)
{
    if (!row)
        return nullptr;
    QList<QQuickItem*> found;
    items_named(row, QString::fromLatin1(object_name), found);
    return found.isEmpty() ? nullptr : found.first();
}

// The account bound with synchronisation on, over a server folder that
// holds `files`; the application is to be started.
struct SynchronisedAccount
{
    SynchronisedAccount(Desktop& desktop, const std::vector<std::pair<QString, QByteArray>>& files)
        : d(desktop)
    {
        // Before the binding: the engine builds its watchers then.
        options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        options().set(QStringLiteral("sync_root_max_level"), 0, Setter::Manual);
        qmfake::FakeServer& server = d.fixture().remote_server();
        server.create_folder(WS);
        server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
        for (const auto& [name, content] : files)
            refs.insert(name, server.create_file(WS + QLatin1Char('/') + name, content));
        d.fixture().bind();
    }
    ~SynchronisedAccount()
    {
        options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    }
    QString local(const QString& name) const
    {
        return QDir(d.fixture().local_folder()).filePath(QStringLiteral("Projects/") + name);
    }
    // Once the file is down and the account idle.
    bool wait_down(const QString& path) const
    {
        return wait_until(
            [&] { return QFile::exists(path) && d.fixture().sync_until_idle(2000); }, 60000);
    }

    Desktop& d;
    QMap<QString, QString> refs;
};

QQuickItem* file_row(Desktop& d, const QString& name)
{
    return row_of(d, d.app().systray_window(), "fileRow", name);
}

} // namespace

TEST(TrayStory, ASynchronisedFileIsListedOpenedAndShownInItsFolder)
{
    DesktopOpener opener;
    Desktop d(true);
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // What a synchronisation pass leaves: the file on disk, its pair synchronised.
    add_synced_files(d.fixture(), { QStringLiteral("Projects/welcome.txt") });
    const QString path
        = QDir(engine.local_folder()).filePath(QStringLiteral("Projects/welcome.txt"));

    app.show_systray();
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }))
        << "the popup lists the file: " << app.file_model().rowCount() << " rows";
    QObject* detail = control_in(row, "fileDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(
        detail->property("text").toString(), QStringLiteral("Projects · just now · (12.0 KiB)"));
    app.update_status(&engine);
    EXPECT_EQ(d.find(app.systray_window(), "statusText")->property("text").toString(),
        QStringLiteral("Everything is up to date"))
        << "something synchronised and nothing waiting";
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }));

    click(row);
    EXPECT_EQ(opener.wait_opened(1).toStdString(), path.toStdString())
        << "the file manager opens the file";
    EXPECT_FALSE(app.systray_window()->isVisible()) << "the popup steps aside";

    app.show_systray();
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }));
    click(control_in(row, "showInFolder"));
    EXPECT_THAT(opener.wait_opened(2).toStdString(),
        ::testing::StartsWith(QFileInfo(path).path().toStdString()));
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayStory, KeepingThisComputersVersionPutsItOnTheServerAndTheRowLeaves)
{
    Desktop d(false);
    SynchronisedAccount account(d, { { QStringLiteral("report.txt"), "server\n" } });
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    qmfake::FakeServer& server = d.fixture().remote_server();
    const QString ref = account.refs.value(QStringLiteral("report.txt"));
    const QString path = account.local(QStringLiteral("report.txt"));
    ASSERT_TRUE(account.wait_down(path));

    // Both sides changed while the account was stopped.
    engine.stop();
    server.update_file(ref, "theirs\n");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("mine\n");
    }
    const std::optional<DocPair> pair
        = engine.dao().get_state_from_local(QStringLiteral("/Projects/report.txt"));
    ASSERT_TRUE(pair);
    engine.dao().set_conflict_state(*pair);
    engine.start();

    app.show_conflicts_resolution(engine);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("report.txt")));
    }));
    click(control_in(row, "keepLocalButton"));
    EXPECT_TRUE(wait_until([&] { return server.content_of(ref) == "mine\n"; }, 60000))
        << "this computer's content is on the server: " << server.content_of(ref).toStdString();
    EXPECT_TRUE(wait_until([&] { return app.conflicts_model().rowCount() == 0; }))
        << "and the conflict left the list";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayStory, RetryOnAnErrorQueuesThePairAndIgnoreLeavesItOut)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    if (engine.is_started())
        engine.stop();
    QStringList names { QStringLiteral("retried.txt"), QStringLiteral("ignored.txt") };
    for (const QString& name : names) {
        d.fixture().home().write(QStringLiteral("Quarmo Ferrow/") + name, "x");
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QLatin1Char('/') + name, false,
                QDateTime::currentDateTimeUtc()),
            QStringLiteral("/"));
        DocPair pair = *engine.dao().get_state_from_id(id);
        engine.dao().increase_error(pair, QStringLiteral("SERVER_ERROR"), std::nullopt, 5);
    }
    app.show_conflicts_resolution(engine);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("retried.txt")));
    }));
    QObject* reason = control_in(row, "reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->property("text").toString(),
        QStringLiteral("The server refused the change or failed to apply it."))
        << "a message, never the key";

    click(control_in(row, "retryButton"));
    ASSERT_TRUE(wait_until([&] { return app.errors_model().rowCount() == 1; }))
        << "the list reloads without the retried file";
    const std::optional<DocPair> retried
        = engine.dao().get_state_from_local(QStringLiteral("/retried.txt"));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->error_count, 0) << "to be tried again";

    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt")));
    }));
    click(control_in(row, "ignoreButton"));
    ASSERT_TRUE(wait_until([&] { return app.ignoreds_model().rowCount() == 1; }))
        << "the ignored file is listed as left out";
    ASSERT_TRUE(wait_until([&] {
        QQuickItem* left
            = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt"));
        QObject* why = control_in(left, "reason");
        return why
            && why->property("text").toString()
            == QStringLiteral("The server refused the change or failed to apply it.");
    })) << "with why";
    EXPECT_EQ(app.errors_model().rowCount(), 0);

    // Escape closes the window.
    QTest::keyClick(app.conflicts_window(), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return !app.conflicts_window()->isVisible(); }));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(NoTray, ClosingTheSettingsEndsTheApplicationWithZero)
{
    Desktop d(true);
    Application& app = d.start();
    ASSERT_FALSE(app.tray_available());
    app.show_settings(QStringLiteral("Accounts"));
    ASSERT_TRUE(app.settings_window()->isVisible());
    // The title bar's close button, as the window system sends it.
    QTimer::singleShot(200, &app, [&] { app.settings_window()->close(); });
    // Should the close not end the loop, this does, with another status.
    QTimer::singleShot(30000, &app, [&] { app.exit(7); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(d.fixture().engine().is_started()) << "the engines stopped";
}

TEST(TransferUrl, OkInTheDialogShowsTheDirectTransferWindowAndAFiltersDialogGoesFirst)
{
    Desktop d(true);
    const QString ws_uid = d.fixture().remote_server().create_folder(WS);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    Engine& engine = d.fixture().engine();
    // The destination of the last transfer, which the dialog opens on.
    engine.dao().update_config("dt_last_remote_location", WS);
    engine.dao().update_config("dt_last_remote_location_ref", ws_uid);
    engine.dao().update_config("dt_last_remote_location_title", "Projects");
    const QString path = d.fixture().home().write("outside/photo.jpg", QByteArray(2048, 'p'));

    app.show_filters(engine);
    QPointer<QDialog> filters = app.filters_dlg();
    ASSERT_TRUE(filters);

    ASSERT_TRUE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://direct-transfer/") + UrlDispatcher::encode_local_path(path)));
    EXPECT_TRUE(wait_until([&] { return !filters || !filters->isVisible(); }))
        << "the filters dialog closed first";
    gui::FoldersDialog* dialog = gui::current_direct_transfer_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(app.filters_dlg(), dialog) << "the tracked dialog";
    ASSERT_TRUE(wait_until([&] { return dialog->ok_button()->isEnabled(); }, 30000));
    dialog->ok_button()->click();
    EXPECT_TRUE(wait_until([&] { return app.direct_transfer_window()->isVisible(); }))
        << "the account's Direct Transfer window follows";
    EXPECT_EQ(app.direct_transfer_uid(), engine.uid());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayBalloons, WithTheNotificationCentreTheyGoThroughItsDelegate)
{
    FakeCocoa cocoa;
    FakeCocoa without;
    without.notification_center = false;
    Desktop d;
    Application& app = d.start();
    DefaultNotificationService& service = d.manager().notification_service();
    QSignalSpy triggered(&service, &DefaultNotificationService::triggerNotification);
    const auto send = [&](const char* uid) {
        return send_balloon(service, uid, QStringLiteral("Conflict"),
            QStringLiteral("report.txt changed on both sides"));
    };

    // A layer without a centre gets no delegate installed.
    app.setup_notification_center(without);
    EXPECT_EQ(without.delegate, nullptr);

    app.setup_notification_center(cocoa);
    EXPECT_TRUE(app.has_notification_delegate());
    ASSERT_NE(cocoa.delegate, nullptr);
    const QString uid = send("conflict");
    ASSERT_TRUE(wait_until([&] { return !cocoa.delivered.empty(); }));
    const UserNotification& shown = cocoa.delivered.front();
    EXPECT_EQ(shown.title, QStringLiteral("Conflict"));
    EXPECT_EQ(shown.subtitle, QString());
    EXPECT_EQ(shown.informative_text, QStringLiteral("report.txt changed on both sides"));
    EXPECT_EQ(shown.user_info.value(QStringLiteral("uuid")).toString(), uid);
    EXPECT_FALSE(app.current_notification()) << "the tray's last balloon stays as it was";

    // The centre's click reaches the notice.
    cocoa.delegate->did_activate(DeliveredNotification { QStringLiteral("1"), shown.user_info });
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered.at(0).at(0).toString(), QStringLiteral("show_conflicts_resolution"));
    QStringList warnings = d.warnings();
    warnings.removeAll(
        QStringLiteral("Action show_conflicts_resolution() is not defined in QMLFerrowApi"));
    EXPECT_THAT(warnings, IsEmpty());
}
