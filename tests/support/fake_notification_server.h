// A desktop notification server ("org.freedesktop.Notifications") for tests
// on a private session bus: it records what it was asked to show and close,
// and sends the server's signals when the test says so. The object lives on
// the thread that serves its connection.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace qferrow::testing {

// What the notification server got; the object lives on the server's thread.
class FakeNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown
    {
        QString app_name;
        uint replaces_id;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
        uint id;
    };

    explicit FakeNotificationServer(QStringList capabilities)
        : m_capabilities(std::move(capabilities))
    { }

    void set_connection(const QDBusConnection& connection) { m_connection.emplace(connection); }

    std::vector<Shown> shown() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_shown;
    }
    std::vector<uint> closed() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_closed;
    }
    void emit_signal(const QString& name, const QVariantList& args)
    {
        QDBusMessage signal
            = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), name);
        signal.setArguments(args);
        m_connection->send(signal);
    }

public Q_SLOTS:
    QStringList GetCapabilities() { return m_capabilities; }
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
        const QString& summary, const QString& body, const QStringList& actions,
        const QVariantMap& hints, int expire_timeout)
    {
        Q_UNUSED(app_icon)
        std::lock_guard<std::mutex> guard(m_mutex);
        const uint id = replaces_id ? replaces_id : ++m_last_id;
        m_shown.push_back(
            { app_name, replaces_id, summary, body, actions, hints, expire_timeout, id });
        return id;
    }
    void CloseNotification(uint id)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_closed.push_back(id);
        }
        emit_signal(QStringLiteral("NotificationClosed"), { id, 3u });
    }

private:
    QStringList m_capabilities;
    std::optional<QDBusConnection> m_connection;
    mutable std::mutex m_mutex;
    std::vector<Shown> m_shown;
    std::vector<uint> m_closed;
    uint m_last_id = 0;
};

} // namespace qferrow::testing
