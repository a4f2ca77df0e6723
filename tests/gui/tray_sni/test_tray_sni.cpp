// The tray icon as the desktop sees it: a StatusNotifierItem on a private
// session bus under Xvfb, read and clicked over D-Bus from a connection of
// the test's own, and its balloons shown by a fake notification server.
#include <functional>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QThread>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "gui/tray_sni/sni_environment.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/state.h"
#include "qferrow/translator.h"
#include "support/fake_notification_server.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const QString ITEM_PATH = QStringLiteral("/StatusNotifierItem");
const QString ITEM_INTERFACE = QStringLiteral("org.kde.StatusNotifierItem");

struct MenuEntry
{
    QString label;
    QString type;
};

void read_menu(const QDBusArgument& argument, std::vector<MenuEntry>& entries, bool root)
{
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    if (!root)
        entries.push_back({ properties.value(QStringLiteral("label")).toString(),
            properties.value(QStringLiteral("type")).toString() });
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        read_menu(child.variant().value<QDBusArgument>(), entries, false);
    }
    argument.endArray();
    argument.endStructure();
}

class TraySni : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SniEnvironment& environment = SniEnvironment::instance();
        ASSERT_TRUE(environment.failure.isEmpty()) << environment.failure.toStdString();
    }

    // The test's connections, once the application exists: the probe, and
    // the notification server (the notifier sees it arrive).
    void connect_bus(bool with_server)
    {
        const QString address = SniEnvironment::instance().bus_address;
        probe = QDBusConnection::connectToBus(address, probe_name);
        ASSERT_TRUE(probe->isConnected());
        if (!with_server)
            return;

        server_thread.start();
        server = new FakeNotificationServer({ "actions", "body" });
        server->moveToThread(&server_thread);
        QDBusConnection connection = QDBusConnection::connectToBus(address, server_name);
        ASSERT_TRUE(connection.isConnected());
        server->set_connection(connection);
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
            server, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }

    void TearDown() override
    {
        if (server) {
            QDBusConnection connection(server_name);
            connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
            connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            FakeNotificationServer* gone = server;
            QMetaObject::invokeMethod(
                gone, [gone] { delete gone; }, Qt::BlockingQueuedConnection);
            server = nullptr;
        }
        server_thread.quit();
        server_thread.wait();
        if (desktop) {
            QDBusConnection::disconnectFromBus(server_name);
            probe.reset();
            QDBusConnection::disconnectFromBus(probe_name);
        }
        desktop.reset();
    }

    // The desktop the next start() starts, made beforehand to set it up.
    Desktop& prepare(bool with_account = false)
    {
        desktop = std::make_unique<Desktop>(with_account);
        return *desktop;
    }

    // Starts the application; the service of its item once it registered.
    Application& start(bool with_server = true)
    {
        const int before = SniEnvironment::instance().registered().size();
        if (!desktop)
            prepare();
        Application& app = desktop->start();
        connect_bus(with_server);
        EXPECT_TRUE(wait_until([&] {
            return SniEnvironment::instance().registered().size() > before;
        })) << "the item never registered with the watcher";
        const QStringList items = SniEnvironment::instance().registered();
        item = items.isEmpty() ? QString() : items.last();
        return app;
    }

    // The test's own calls run while the application's loop turns: a
    // blocking call would wait on the very thread that must answer it.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
        const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(item, path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCall pending = probe->asyncCall(message, 20000);
        wait_until([&] { return pending.isFinished(); });
        return pending.reply();
    }
    QVariant property(const QString& name)
    {
        const QDBusMessage reply
            = call(ITEM_PATH, QStringLiteral("org.freedesktop.DBus.Properties"),
                QStringLiteral("Get"), { ITEM_INTERFACE, name });
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant();
    }
    QString tooltip_title()
    {
        const QDBusArgument argument = property(QStringLiteral("ToolTip")).value<QDBusArgument>();
        QString icon, title, subtitle;
        argument.beginStructure();
        argument >> icon;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray pixels;
            argument.beginStructure();
            argument >> width >> height >> pixels;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title >> subtitle;
        argument.endStructure();
        return title;
    }
    std::vector<MenuEntry> menu()
    {
        const QDBusMessage reply
            = call(QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"),
                QStringLiteral("GetLayout"), { 0, -1, QStringList() });
        std::vector<MenuEntry> entries;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            read_menu(reply.arguments().at(1).value<QDBusArgument>(), entries, true);
        return entries;
    }
    QStringList labels()
    {
        QStringList found;
        for (const MenuEntry& entry : menu()) {
            if (entry.type != QLatin1String("separator"))
                found << entry.label;
        }
        return found;
    }

    const QString probe_name = QStringLiteral("tray-test-probe");
    const QString server_name = QStringLiteral("tray-test-notifications");
    std::optional<QDBusConnection> probe;
    QThread server_thread;
    FakeNotificationServer* server = nullptr;
    std::unique_ptr<Desktop> desktop;
    QString item;
};

} // namespace

TEST_F(TraySni, TheItemRegistersAndAnswersItsClicksAndMenu)
{
    Application& app = start();
    ASSERT_TRUE(app.tray_available());
    ASSERT_FALSE(item.isEmpty());
    EXPECT_TRUE(app.tray_icon()->isVisible());
    EXPECT_EQ(app.icon_state(), QStringLiteral("disabled"));
    EXPECT_EQ(tooltip_title(), QStringLiteral("Quarmo Ferrow"));

    // The tooltip follows the GUI thread's action on a state change.
    ActionPtr action = Action::start(QStringLiteral("Remote scanning"));
    app.set_icon_state(QStringLiteral("syncing"));
    EXPECT_TRUE(wait_until([&] { return tooltip_title() == "Quarmo Ferrow - Remote scanning"; }))
        << tooltip_title().toStdString();
    Action::finish_action();

    // Activate toggles the popup, by the cursor since the item has no geometry.
    SystrayWindow* popup = app.systray_window();
    // Each click comes once the window is on the screen, as a user's does: X
    // refuses the focus Qt gives a window mapped and already unmapped.
    call(ITEM_PATH, ITEM_INTERFACE, QStringLiteral("Activate"), { 10, 10 });
    ASSERT_TRUE(wait_until([&] { return popup->isExposed(); }));
    const QRect area = popup->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(popup->geometry())) << "popup at " << popup->x() << "," << popup->y();
    call(ITEM_PATH, ITEM_INTERFACE, QStringLiteral("Activate"), { 10, 10 });
    EXPECT_TRUE(wait_until([&] { return !popup->isVisible(); }));

    // SecondaryActivate (a middle click) opens the accounts' settings, from
    // another section.
    app.show_settings(QStringLiteral("Advanced"));
    ASSERT_TRUE(wait_until([&] { return app.settings_window()->isExposed(); }));
    app.settings_window()->hide();
    call(ITEM_PATH, ITEM_INTERFACE, QStringLiteral("SecondaryActivate"), { 10, 10 });
    ASSERT_TRUE(wait_until([&] { return app.settings_window()->isVisible(); }));
    EXPECT_EQ(
        desktop->find(app.settings_window(), "settingsTabs")->property("currentIndex").toInt(), 1);
    QObject* quit = desktop->find(app.settings_window(), "settingsQuitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(quit->property("visible").toBool()) << "the tray menu has Quit";

    // The menu, translated, and built again in a new language.
    EXPECT_EQ(property(QStringLiteral("Menu")).value<QDBusObjectPath>().path(),
        QStringLiteral("/MenuBar"));
    const std::vector<MenuEntry> entries = menu();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].type, QStringLiteral("separator"));
    EXPECT_EQ(entries[3].type, QStringLiteral("separator"));
    EXPECT_THAT(labels(), ElementsAre("Settings", "Help", "Quit"));
    app.translator().set_language(QStringLiteral("fr"));
    EXPECT_TRUE(wait_until([&] {
        return labels() == QStringList { "Réglages", "Aide", "Quitter" };
    })) << labels().join(", ").toStdString();
    app.translator().set_language(QStringLiteral("en"));

    // Help and Quit from the menu reach the application.
    QMenu* context = app.tray_icon()->contextMenu();
    ASSERT_NE(context, nullptr);
    QSignalSpy quitting(&app, &QCoreApplication::aboutToQuit);
    context->actions().last()->trigger();
    EXPECT_TRUE(state().about_to_quit());
    state().set_about_to_quit(false);
    EXPECT_THAT(desktop->warnings(), IsEmpty());
}

TEST_F(TraySni, ABalloonGoesToTheNotificationServerAndOnlyItsClickTriggersIt)
{
    Application& app = start();
    ASSERT_TRUE(app.tray_available());
    // The server came after the application: the notifier sees it arrive.
    ASSERT_TRUE(wait_until([&] { return app.balloons_on_desktop(); }));
    DefaultNotificationService& service = desktop->manager().notification_service();
    QSignalSpy triggered(&service, &DefaultNotificationService::triggerNotification);

    Notification::Init init;
    init.uid = QStringLiteral("trouble");
    init.level = QString::fromLatin1(Notification::LEVEL_ERROR);
    init.flags = Notification::FLAG_BUBBLE | Notification::FLAG_ACTIONABLE;
    init.title = QStringLiteral("Trouble");
    init.description = QStringLiteral("Something went wrong");
    init.action = QStringLiteral("show_conflicts_resolution");
    init.action_args = { QStringLiteral("0123") };
    service.send_notification(Notification(init));
    // A notice without the balloon flag is not shown.
    Notification::Init quiet = init;
    quiet.uid = QStringLiteral("quiet");
    quiet.flags = Notification::FLAG_ACTIONABLE;
    service.send_notification(Notification(quiet));

    ASSERT_TRUE(wait_until([&] { return !server->shown().empty(); }));
    wait_until([] { return false; }, 300);
    ASSERT_EQ(server->shown().size(), 1u);
    const FakeNotificationServer::Shown shown = server->shown().front();
    EXPECT_EQ(shown.summary, QStringLiteral("Trouble"));
    EXPECT_EQ(shown.body, QStringLiteral("Something went wrong"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("urgency")).value<uchar>(), 2);
    EXPECT_EQ(shown.actions, QStringList({ "default", "" }));
    EXPECT_FALSE(app.current_notification()) << "the notifier keeps the ids, not the tray";

    // Another notice's click does nothing (Qt's tray reports it as its own).
    server->emit_signal(
        QStringLiteral("ActionInvoked"), { shown.id + 100, QStringLiteral("default") });
    wait_until([] { return false; }, 500);
    EXPECT_EQ(triggered.count(), 0);
    // Its own click triggers it once.
    server->emit_signal(QStringLiteral("ActionInvoked"), { shown.id, QStringLiteral("default") });
    ASSERT_TRUE(wait_until([&] { return triggered.count() >= 1; }));
    wait_until([] { return false; }, 500);
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered.at(0).at(0).toString(), QStringLiteral("show_conflicts_resolution"));
    EXPECT_EQ(triggered.at(0).at(1).toList(), QVariantList { QStringLiteral("0123") });

    // The bridge has no such operation yet: one error line, nothing called.
    QStringList warnings = desktop->warnings();
    warnings.removeAll(
        QStringLiteral("Action show_conflicts_resolution() is not defined in QMLFerrowApi"));
    EXPECT_THAT(warnings, IsEmpty());
}

TEST_F(TraySni, WithoutANotificationServerQtsBalloonIsClickedAndItsNoticeKept)
{
    Application& app = start(false);
    ASSERT_TRUE(app.tray_available());
    ASSERT_TRUE(wait_until([&] { return !app.balloons_on_desktop(); }));
    DefaultNotificationService& service = desktop->manager().notification_service();
    QSignalSpy triggered(&service, &DefaultNotificationService::triggerNotification);
    const auto send = [&](const char* uid) { return send_balloon(service, uid); };

    // The balloon's click triggers its notice.
    const QString first = send("first");
    ASSERT_TRUE(wait_until([&] { return app.current_notification() == first; }));
    app.message_clicked();
    ASSERT_TRUE(wait_until([&] { return triggered.count() == 1; }));

    // Discarded by the service: the balloon's notice is still the last one
    // shown, and a late click on it does nothing.
    const QString second = send("second");
    ASSERT_TRUE(wait_until([&] { return app.current_notification() == second; }));
    service.discard_notification(second);
    EXPECT_EQ(app.current_notification(), second);
    app.message_clicked();
    wait_until([] { return false; }, 300);
    EXPECT_EQ(triggered.count(), 1);

    QStringList warnings = desktop->warnings();
    warnings.removeAll(
        QStringLiteral("Action show_conflicts_resolution() is not defined in QMLFerrowApi"));
    EXPECT_THAT(warnings, IsEmpty());
}

// ----------------------------------------------------------------- the start's settings

// With a tray the settings open at start only when there is something to do
// in them: no account (before the manager starts the accounts), or one whose
// credentials the server no longer takes.
TEST_F(TraySni, WithoutAnAccountTheSettingsOpenOnAccountsBeforeTheManagerStarts)
{
    Desktop& dk = prepare(false);
    bool shown_at_start = false;
    int section_at_start = -1;
    QObject::connect(&dk.manager(), &Manager::started, [&] {
        // Still in the application's constructor.
        auto* app = qobject_cast<Application*>(dk.manager().application());
        ASSERT_NE(app, nullptr);
        shown_at_start = app->settings_window()->isVisible();
        QObject* tabs = app->window_root(app->settings_window())
                            ->findChild<QObject*>(QStringLiteral("settingsTabs"));
        section_at_start = tabs ? tabs->property("currentIndex").toInt() : -1;
    });
    Application& app = start(false);
    ASSERT_TRUE(app.tray_available()) << "without a tray they would open anyway";
    EXPECT_TRUE(shown_at_start);
    EXPECT_EQ(section_at_start, 1);
    EXPECT_THAT(desktop->warnings(), IsEmpty());
}

TEST_F(TraySni, AnAccountWithInvalidCredentialsOpensTheSettingsAndValidOnesDoNot)
{
    for (const bool invalid : { false, true }) {
        SCOPED_TRACE(invalid ? "invalid credentials" : "valid credentials");
        Desktop& dk = prepare(true);
        dk.fixture().engine().set_invalid_credentials(invalid);
        Application& app = start(false);
        ASSERT_TRUE(app.tray_available()) << "without a tray they would open anyway";
        wait_until([] { return false; }, 200);
        EXPECT_EQ(app.settings_window()->isVisible(), invalid);
        if (invalid) {
            EXPECT_EQ(
                dk.find(app.settings_window(), "settingsTabs")->property("currentIndex").toInt(), 1);
        }
        EXPECT_THAT(dk.warnings(), IsEmpty());
        TearDown(); // the next start's desktop alone
    }
}
