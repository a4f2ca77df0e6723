// Notices as bubbles of the desktop's notification server, on the D-Bus
// session bus ("org.freedesktop.Notifications"). The tray prefers it to the
// Qt balloon when a server answers. Every call to the server is asynchronous:
// a server that hangs never blocks the user interface.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "qferrow/notification.h"

class QDBusServiceWatcher;

namespace qferrow {

class DesktopNotifier : public QObject
{
    Q_OBJECT

public:
    static constexpr char SERVICE[] = "org.freedesktop.Notifications";
    static constexpr char PATH[] = "/org/freedesktop/Notifications";
    static constexpr char INTERFACE[] = "org.freedesktop.Notifications";
    static constexpr int TIMEOUT_MS = 10000;

    // Asks the server for its capabilities; a click on a bubble triggers its
    // notice, a discarded notice closes its bubble.
    DesktopNotifier(DefaultNotificationService& service, const QDBusConnection& connection,
        QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // True once a server answered; false without a bus or a server.
    bool available() const { return m_available; }
    // Whether the first answer (or the lack of one) is in.
    bool probed() const { return m_probed; }
    const QStringList& capabilities() const { return m_capabilities; }

    // The body as sent: "&", "<" and ">" escaped when the server reads markup,
    // so that a server-side name never becomes a tag or a remote image.
    static QString body(const QString& text, bool markup);

public Q_SLOTS:
    // Shows a bubble notice; false when no server is there (the caller falls
    // back on the tray balloon). A uid already shown replaces its bubble.
    bool show(const qferrow::Notification& notification);
    void close(const QString& uid);

Q_SIGNALS:
    // The server answered (or could not be reached).
    void probeFinished(bool available);

private Q_SLOTS:
    void on_action_invoked(uint id, const QString& action_key);
    void on_closed(uint id, uint reason);

private:
    void probe();
    void on_owner_changed(const QString& owner);
    void forget(uint id);
    void close_id(uint id);

    DefaultNotificationService& m_service;
    QDBusConnection m_connection;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_available = false;
    bool m_probed = false;
    QStringList m_capabilities;
    QHash<QString, uint> m_ids; // notice uid -> bubble id
    QHash<uint, QString> m_uids;
    QHash<QString, uint> m_pending; // Notify sent (with the id it replaces), its id not back yet
    QHash<QString, Notification> m_waiting; // shown again while pending: sent once the id is back
    QSet<QString> m_close_when_shown; // discarded while pending: close the id that comes back
    QSet<QString> m_dropped; // discarded while pending a replace of the id closed then
};

} // namespace qferrow
