/*
 * Shows notices over D-Bus and keeps notice uids matched to the bubble ids that the server hands
 * out. A probe for capabilities decides whether show() accepts notices at all, and it runs again
 * whenever the server's bus name changes hands. Since a bubble's id is known only when the Notify
 * reply arrives, show() and close() calls made before then are recorded per uid and settled in the
 * reply handler. Signals from the server carry ids, which are mapped back to uids to trigger a
 * notice or forget its bubble.
 */
#include "qferrow/osi/linux/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QVariantMap>

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/notification.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.linux.desktop_notifier");

// The byte type matters: the notification protocol wants the urgency hint as a D-Bus byte, where 0
// is low, 1 normal and 2 critical. Any level other than error and warning counts as low.
uchar urgency(const QString& level)
{
    if (level == QLatin1String(Notification::LEVEL_ERROR))
        return 2;
    if (level == QLatin1String(Notification::LEVEL_WARNING))
        return 1;
    return 0;
}

QDBusMessage method(const char* name)
{
    return QDBusMessage::createMethodCall(QString::fromLatin1(DesktopNotifier::SERVICE),
        QString::fromLatin1(DesktopNotifier::PATH), QString::fromLatin1(DesktopNotifier::INTERFACE),
        QString::fromLatin1(name));
}

} // namespace

DesktopNotifier::DesktopNotifier(
    DefaultNotificationService& service, const QDBusConnection& connection, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_connection(connection)
{
    if (!m_connection.isConnected()) {
        log->info("No D-Bus session bus: notices go to the tray");
        // Nothing can be connected to probeFinished during construction, so the outcome is left in
        // probed() and available() instead.
        m_probed = true;
        return;
    }
    const QString name = QString::fromLatin1(SERVICE);
    const QString path = QString::fromLatin1(PATH);
    // D-Bus signals are bound by the textual SLOT form, so the slots' parameter types must keep
    // matching the signals' arguments.
    const QString interface = QString::fromLatin1(INTERFACE);
    // With the service name, only signals of the name's owner arrive.
    m_connection.connect(name, path, interface, QStringLiteral("ActionInvoked"), this,
        SLOT(on_action_invoked(uint, QString)));
    m_connection.connect(name, path, interface, QStringLiteral("NotificationClosed"), this,
        SLOT(on_closed(uint, uint)));
    connect(&m_service, &DefaultNotificationService::discardNotification, this,
        &DesktopNotifier::close);

    // Covers a server that starts, quits or is replaced while the program runs; an empty new owner
    // means that the name is now free.
    m_watcher = new QDBusServiceWatcher(
        name, m_connection, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& owner) { on_owner_changed(owner); });
    probe();
}

DesktopNotifier::~DesktopNotifier() = default;

// Returns at once; the answer comes through the event loop. As it also runs after an owner change,
// probeFinished can be emitted more than once.
void DesktopNotifier::probe()
{
    auto* watcher
        = new QDBusPendingCallWatcher(m_connection.asyncCall(method("GetCapabilities")), this);
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusPendingReply<QStringList> reply = *call;
            m_probed = true;
            if (reply.isError()) {
                log->info("No desktop notification server: {}", u8(reply.error().message()));
                m_available = false;
                m_capabilities.clear();
            } else {
                m_available = true;
                m_capabilities = reply.value();
                log->debug("Desktop notification server offers {}",
                    u8(m_capabilities.join(QStringLiteral(", "))));
            }
            Q_EMIT probeFinished(m_available);
        });
}

// Bubble ids mean something only to the server that gave them out: an old id 7 could name another
// program's bubble on the new one. The maps are therefore emptied first, whether a new owner
// exists or not.
void DesktopNotifier::on_owner_changed(const QString& owner)
{
    // A new server knows none of the old bubbles.
    m_ids.clear();
    m_uids.clear();
    m_pending.clear();
    m_waiting.clear();
    m_close_when_shown.clear();
    m_dropped.clear();
    if (owner.isEmpty()) {
        m_available = false;
        m_capabilities.clear();
        Q_EMIT probeFinished(false);
        return;
    }
    probe();
}

QString DesktopNotifier::body(const QString& text, bool markup)
{
    if (!markup)
        return text;
    QString escaped;
    escaped.reserve(text.size());
    // A single pass over the input, so the ampersands that the escapes themselves bring in are not
    // escaped again.
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QStringLiteral("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

bool DesktopNotifier::show(const Notification& notification)
{
    if (!m_available)
        return false;
    // True here means that nothing is left to do, which keeps the caller from falling back on the
    // balloon for a notice that wants no bubble.
    if (!notification.is_bubble())
        return true;
    const QString uid = notification.uid;
    if (m_pending.contains(uid)) {
        // Its id is not back yet: the newer text replaces the bubble once it is.
        m_waiting.insert(uid, notification);
        m_close_when_shown.remove(uid);
        return true;
    }
    // Actions are pairs of key and label; "default" stands for a click on the bubble itself and is
    // the one key on_action_invoked() reacts to.
    QStringList actions;
    if (m_capabilities.contains(QStringLiteral("actions")))
        actions << QStringLiteral("default") << QString();
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(urgency(notification.level)));

    // 0 asks the server for a new bubble, any other id for a replacement in place.
    const uint replaces = m_ids.value(uid, 0u);
    QDBusMessage message = method("Notify");
    message << QString::fromLatin1(APP_NAME) << replaces << QString() << notification.title
            << body(
                   notification.description, m_capabilities.contains(QStringLiteral("body-markup")))
            << actions << hints << TIMEOUT_MS;
    // The replaced id is stored with the uid so that close() can tell whether the coming reply
    // will name a bubble it has already closed.
    m_pending.insert(uid, replaces);

    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(message), this);
    // The uid is captured by value because the notification reference may be gone when the reply
    // arrives. The pending mark is removed before anything else, otherwise the show() at the end
    // would queue the newer text again instead of sending it. That text is also sent when this
    // call failed.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, uid](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusPendingReply<uint> reply = *call;
            m_pending.remove(uid);
            const bool closed = m_close_when_shown.remove(uid);
            const bool dropped = m_dropped.remove(uid);
            const std::optional<Notification> next = m_waiting.contains(uid)
                ? std::optional<Notification>(m_waiting.take(uid))
                : std::nullopt;
            if (reply.isError()) {
                log->warn(
                    "Desktop notification {} not shown: {}", u8(uid), u8(reply.error().message()));
            } else if (closed) {
                close_id(reply.value());
                return;
            } else if (dropped) {
                return;
            } else {
                const uint id = reply.value();
                const uint old = m_ids.value(uid, 0u);
                // If the server answered with a different id, the old one must stop leading to
                // this uid.
                if (old && old != id)
                    m_uids.remove(old);
                m_ids.insert(uid, id);
                m_uids.insert(id, uid);
            }
            if (next)
                show(*next);
        });
    return true;
}

// With a Notify on its way there are two cases. A first show has no id yet, so the close waits:
// when the reply brings 12, bubble 12 is closed. If bubble 7 is being replaced, 7 is closed now
// and the reply naming 7 needs no second close. An unknown uid does nothing.
void DesktopNotifier::close(const QString& uid)
{
    const uint id = m_ids.value(uid, 0u);
    const auto pending = m_pending.constFind(uid);
    if (pending != m_pending.constEnd()) {
        m_waiting.remove(uid);
        // A Notify that replaces the bubble closed below comes back with its
        // id: closing that once is enough.
        if (!id || *pending != id)
            m_close_when_shown.insert(uid);
        else
            m_dropped.insert(uid);
    }
    if (id) {
        // Forgotten before the call goes out, so the server's later NotificationClosed for this id
        // finds no entry and changes nothing.
        forget(id);
        close_id(id);
    }
}

void DesktopNotifier::close_id(uint id)
{
    QDBusMessage message = method("CloseNotification");
    message << id;
    auto* watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [id](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // A failure is only logged at debug level, since the bubble may have expired or been
        // closed by the user already.
        if (call->isError())
            log->debug("Closing desktop notification {}: {}", id, u8(call->error().message()));
    });
}

void DesktopNotifier::forget(uint id)
{
    // An unknown id yields a null uid and is ignored. The uid's own entry goes only while it still
    // points to this id, so a newer bubble of the same notice stays tracked.
    const QString uid = m_uids.take(id);
    if (!uid.isNull() && m_ids.value(uid, 0u) == id)
        m_ids.remove(uid);
}

void DesktopNotifier::on_action_invoked(uint id, const QString& action_key)
{
    // The server's signals can also concern bubbles of other programs, so an id not in the map is
    // skipped.
    const auto it = m_uids.constFind(id);
    if (it == m_uids.constEnd() || action_key != QLatin1String("default"))
        return;
    // Copied out of the map, because triggering the notice may lead back into close(), which
    // removes the entry the iterator points to.
    const QString uid = *it;
    m_service.trigger_notification(uid);
}

void DesktopNotifier::on_closed(uint id, uint reason)
{
    // Expiry, dismissal and a close by request are treated alike: the id is no longer valid.
    Q_UNUSED(reason)
    forget(id);
}

} // namespace qferrow
