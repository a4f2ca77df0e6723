// Desktop notifications on a private session bus: a dbus-daemon of the test's
// own without the machine's services, and a small notification server on its
// own thread and connection.
#include <mutex>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/manager/manager_fixture.h"
#include "qferrow/notification.h"
#include "qferrow/osi/linux/desktop_notifier.h"
#include "support/desktop_session.h"
#include "support/fake_notification_server.h"

namespace qferrow {

namespace {

using testing::FakeNotificationServer;
using testing::PrivateBus;
using testing::ManagerHome;

// Polls the condition while running the calling thread's event loop, since queued signals and
// D-Bus replies for that thread arrive only through it. The condition is tested before the
// deadline, so it is looked at once even with a time-out of 0. Returns false when time runs out,
// leaving the caller to assert.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 20000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The notifier works on the test's thread and the fake server on server_thread, each with its own
// named connection to the private bus. They therefore talk through real D-Bus messages, and a test
// has to wait for their effects. A test calls start_server() before make_notifier(), because the
// notifier probes for a server when it is built.
class DesktopNotifierTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but not TearDown, which therefore copes with a
        // thread that never started and a server that is null.
        ASSERT_TRUE(bus.failure().isEmpty()) << bus.failure().toStdString();
        server_thread.start();
    }
    void TearDown() override
    {
        // The notifier goes first, while its connection and the server still exist.
        notifier.reset();
        // Null when the test never called start_server().
        if (server) {
            QDBusConnection connection(server_name);
            connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
            connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            FakeNotificationServer* gone = server;
            // A QObject has to be deleted in the thread it lives in. The blocking call returns
            // once that is done, so it must come before quit(): with no event loop running there
            // it would wait for ever. The lambda holds its own copy of the pointer.
            QMetaObject::invokeMethod(
                gone, [gone] { delete gone; }, Qt::BlockingQueuedConnection);
        }
        server_thread.quit();
        // Destroying a QThread that still runs aborts the process, so its end is awaited here.
        server_thread.wait();
        // Connection names are shared by the whole process and the next test uses the same two, so
        // both are given back.
        QDBusConnection::disconnectFromBus(server_name);
        QDBusConnection::disconnectFromBus(client_name);
    }

    void start_server(QStringList capabilities = { "actions", "body", "body-markup" })
    {
        server = new FakeNotificationServer(std::move(capabilities));
        // Done before the object is registered, so that calls from the bus run on server_thread.
        server->moveToThread(&server_thread);
        QDBusConnection connection = connect(server_name);
        ASSERT_TRUE(connection.isConnected());
        // The order matters from here on: the server gets its connection before it can be called,
        // and the service name is claimed last, so a client that sees the name finds an object
        // behind it.
        server->set_connection(connection);
        ASSERT_TRUE(connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
            server, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    DesktopNotifier& make_notifier()
    {
        notifier = std::make_unique<DesktopNotifier>(service(), connect(client_name));
        // The probe is answered asynchronously, and available() is only worth asking after it.
        // EXPECT is used because ASSERT needs a function returning void.
        EXPECT_TRUE(wait_until([this] { return notifier->probed(); }));
        return *notifier;
    }
    QDBusConnection connect(const QString& name) const
    {
        return QDBusConnection::connectToBus(bus.address(), name);
    }
    DefaultNotificationService& service() { return h.manager().notification_service(); }
    // Needs a started server, as the pointer is null before that.
    std::size_t shown_count() const { return server->shown().size(); }

    // No installed notification daemon can be activated on it.
    PrivateBus bus;
    ManagerHome h;
    QThread server_thread;
    FakeNotificationServer* server = nullptr;
    const QString server_name = QStringLiteral("fake-notification-server");
    const QString client_name = QStringLiteral("notifier");
    std::unique_ptr<DesktopNotifier> notifier;
};

TEST_F(DesktopNotifierTest, NoticeIsShownWithItsTextsUrgencyAndAction)
{
    start_server();
    DesktopNotifier& n = make_notifier();
    ASSERT_TRUE(n.available());
    EXPECT_TRUE(n.capabilities().contains("body-markup"));

    const QString account = QStringLiteral("acc1");
    DocPair pair;
    pair.local_name = QStringLiteral("<img src=\"http://x/y.png\"> & co.txt");
    // The service returns the notice as sent, with its final uid and texts, and that is what the
    // bubble is compared with.
    const Notification conflict = service().send(notices::conflict(account, pair));
    ASSERT_TRUE(n.show(conflict));
    ASSERT_TRUE(wait_until([this] { return shown_count() == 1; }));
    const auto shown = server->shown().front();
    EXPECT_EQ(shown.app_name, "Quarmo Ferrow");
    EXPECT_EQ(shown.replaces_id, 0u);
    EXPECT_EQ(shown.summary, conflict.title);
    // A server that announces body-markup would read the name as markup, so <, > and & are escaped
    // while the quotes stay. The key stands in front because no translation is loaded.
    EXPECT_EQ(shown.body, "CONFLICT_ON_FILE (&lt;img src=\"http://x/y.png\"&gt; &amp; co.txt)");
    // D-Bus lists actions as pairs of identifier and label; "default" with an empty label is the
    // click on the bubble itself.
    EXPECT_EQ(shown.actions, QStringList({ "default", "" }));
    // Warning gives 1. Further down, an info notice gives 0 and a danger notice 2.
    EXPECT_EQ(shown.hints.value("urgency").value<uchar>(), 1);
    EXPECT_EQ(shown.timeout, 10000);

    // A click on the bubble runs the notice's action.
    QSignalSpy triggered(&service(), &DefaultNotificationService::triggerNotification);
    // Travels over the bus to the notifier, which has to map the bubble's id back to the notice.
    server->emit_signal("ActionInvoked", { shown.id, QStringLiteral("default") });
    ASSERT_TRUE(wait_until([&] { return triggered.count() == 1; }));
    EXPECT_EQ(triggered.at(0).at(0).toString(), "show_conflicts_resolution");
    EXPECT_EQ(triggered.at(0).at(1).toList(), QVariantList { account });
    // Discarded on trigger: its bubble is closed.
    ASSERT_TRUE(wait_until([this] { return !server->closed().empty(); }));
    EXPECT_EQ(server->closed().front(), shown.id);

    // Levels give the urgency.
    n.show(service().send(notices::direct_edit_updated("a.odt")));
    n.show(service().send(notices::direct_transfer_error("/a")));
    ASSERT_TRUE(wait_until([this] { return shown_count() == 3; }));
    EXPECT_EQ(server->shown()[1].hints.value("urgency").value<uchar>(), 0);
    EXPECT_EQ(server->shown()[2].hints.value("urgency").value<uchar>(), 2);
}

TEST_F(DesktopNotifierTest, UniqueNoticeReplacesItsBubbleAndDiscardClosesIt)
{
    start_server({ "body" });
    DesktopNotifier& n = make_notifier();
    ASSERT_TRUE(n.available());

    const Notification first = service().send(notices::invalid_credential("acc1"));
    n.show(first);
    ASSERT_TRUE(wait_until([this] { return shown_count() == 1; }));
    // This kind has one uid per account, with no time in it, so the second notice meets the bubble
    // of the first and passes its id as the one to replace.
    n.show(service().send(notices::invalid_credential("acc1")));
    ASSERT_TRUE(wait_until([this] { return shown_count() == 2; }));
    const auto shown = server->shown();
    EXPECT_EQ(shown[1].replaces_id, shown[0].id);
    // Without "actions" and "body-markup": no action, the body as it is.
    EXPECT_TRUE(shown[0].actions.isEmpty());
    const Notification plain = service().send(notices::direct_edit_updated("a & <b>"));
    n.show(plain);
    ASSERT_TRUE(wait_until([this] { return shown_count() == 3; }));
    // Escaping here would show the user "&amp;" and "&lt;" literally.
    EXPECT_EQ(server->shown()[2].body, plain.description);

    service().discard_notification(first.uid);
    ASSERT_TRUE(wait_until([this] { return !server->closed().empty(); }));
    EXPECT_EQ(server->closed().front(), shown[0].id);

    // A click on a bubble closed meanwhile does nothing.
    QSignalSpy triggered(&service(), &DefaultNotificationService::triggerNotification);
    server->emit_signal("ActionInvoked", { shown[0].id, QStringLiteral("default") });
    n.show(service().send(notices::direct_edit_updated("sync point")));
    ASSERT_TRUE(wait_until([this] { return shown_count() == 4; }));
    EXPECT_EQ(triggered.count(), 0);
}

TEST_F(DesktopNotifierTest, NoServerOrNoBusIsUnavailable)
{
    // No server was started, yet the probe still has to finish, with a negative answer.
    DesktopNotifier& n = make_notifier();
    EXPECT_FALSE(n.available());
    EXPECT_FALSE(n.show(service().send(notices::direct_edit_updated("a.odt"))));

    DesktopNotifier unconnected(
        service(), QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"), "none"));
    // Without a connection there is nothing to wait for: the probe counts as done right after
    // construction, before any event is processed.
    EXPECT_TRUE(unconnected.probed());
    EXPECT_FALSE(unconnected.available());
    // TearDown knows only the fixture's two connection names, so this one is dropped here.
    QDBusConnection::disconnectFromBus(QStringLiteral("none"));
}

} // namespace
} // namespace qferrow

