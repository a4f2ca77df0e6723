/*
 * Delivers notices to the user-notification centre and routes clicks on them back to the manager's
 * notification service. The "uuid" entry in user_info ties the two ends together: a notice sent
 * without it can be shown, but a click on it does nothing. Clicks are also ignored until
 * set_manager has supplied a manager.
 */
#include "qferrow/osi/darwin/notification_center.h"

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.darwin.notification_center");

} // namespace

NotificationDelegator::NotificationDelegator(CocoaLayer& cocoa)
    : m_cocoa(cocoa)
{
    m_cocoa.ensure_bundle_identifier(QString::fromLatin1(BUNDLE_IDENTIFIER));
}

void NotificationDelegator::did_activate(const DeliveredNotification& notification)
{
    if (!notification.user_info || !notification.user_info->contains(QStringLiteral("uuid")))
        return;
    const QString uid = notification.user_info->value(QStringLiteral("uuid")).toString();
    if (!m_manager)
        return;
    auto& service = m_manager->notification_service();
    // A notice gone from the service, or one the click ends, leaves the centre too.
    const auto notice = service.get_notification(uid);
    if (!notice || notice->is_discard_on_trigger())
        m_cocoa.remove_delivered_notification(notification.identifier);
    log->debug("Notification {} clicked", u8(uid));
    // Runs for an unknown notice too, leaving it to the service what an identifier it no longer
    // holds means.
    service.trigger_notification(uid);
}

void setup_delegator(CocoaLayer& cocoa, NotificationDelegator* delegator)
{
    if (delegator && cocoa.has_notification_center())
        cocoa.set_notification_delegate(delegator);
}

void notify(CocoaLayer& cocoa, const QString& title, const QString& subtitle,
    const QString& informative_text, bool sound, const std::optional<QVariantMap>& user_info)
{
    if (!cocoa.has_notification_center())
        return;
    // A missing user_info becomes an empty map, so did_activate finds no "uuid" and returns at
    // once.
    UserNotification notification { title, subtitle, informative_text, std::nullopt,
        user_info.value_or(QVariantMap()) };
    if (sound)
        notification.sound_name = QStringLiteral("NSUserNotificationDefaultSoundName");
    cocoa.deliver_notification(notification);
}

} // namespace qferrow
