// The program's notices in the macOS user-notification centre: delivering
// one, and what a click on a delivered one does. The Cocoa delegate object
// (native/) forwards its two delegate methods to NotificationDelegator.
#pragma once

#include <optional>

#include <QString>
#include <QVariantMap>

#include "qferrow/osi/darwin/cocoa_layer.h"

namespace qferrow {

class Manager;

class NotificationDelegator
{
public:
    // Gives the main bundle an identifier when it has none: the centre
    // delivers nothing for a process without one.
    explicit NotificationDelegator(CocoaLayer& cocoa);

    void set_manager(Manager* manager) { m_manager = manager; }
    Manager* manager() const { return m_manager; }

    // userNotificationCenter:didActivateNotification:
    void did_activate(const DeliveredNotification& notification);
    // userNotificationCenter:shouldPresentNotification:, also while the
    // application is in front.
    bool should_present() const { return true; }

private:
    CocoaLayer& m_cocoa;
    Manager* m_manager = nullptr;
};

// Makes the delegator the centre's delegate when both exist.
void setup_delegator(CocoaLayer& cocoa, NotificationDelegator* delegator);
// Delivers one notification when there is a centre.
void notify(CocoaLayer& cocoa, const QString& title, const QString& subtitle,
    const QString& informative_text, bool sound = false,
    const std::optional<QVariantMap>& user_info = std::nullopt);

} // namespace qferrow
