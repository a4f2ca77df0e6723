// A StatusNotifierWatcher with a host, for the tray tests: it owns
// "org.kde.StatusNotifierWatcher" on the session bus of
// DBUS_SESSION_BUS_ADDRESS, says "ready" on its standard output once it
// does, and "registered <service>" for each item that registers.
#include <csignal>
#include <cstdio>

#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QStringList>

namespace {

class Watcher : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    QStringList items;

public Q_SLOTS:
    void register_item(const QString& service)
    {
        // An item may give its object path instead of its bus name.
        const QString name = service.startsWith(QLatin1Char('/')) ? message().service() : service;
        items << name;
        std::printf("registered %s\n", qPrintable(name));
        std::fflush(stdout);
    }
};

class WatcherAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)

public:
    explicit WatcherAdaptor(Watcher* watcher)
        : QDBusAbstractAdaptor(watcher)
        , m_watcher(watcher)
    { }

    QStringList items() const { return m_watcher->items; }
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service)
    {
        m_watcher->register_item(service);
        Q_EMIT StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString& service) { Q_UNUSED(service) }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    Watcher* m_watcher;
};

} // namespace

int main(int argc, char** argv)
{
    // It shares the test's standard error: left behind by a test that aborted,
    // it would keep ctest waiting on that pipe for good.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    Watcher watcher;
    new WatcherAdaptor(&watcher);
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher)
        || !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "cannot own the watcher's name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "sni_watcher.moc"
