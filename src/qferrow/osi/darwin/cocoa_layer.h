// The macOS services the integration needs, behind one narrow interface:
// the Objective-C++ layer (native/) implements it on macOS, a fake in the
// tests elsewhere. Nothing here raises unless it says so.
#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace qferrow {

class NotificationDelegator;

// One item of the Finder sidebar's favourites.
struct FavoriteItem
{
    QString name; // the display name
    QString url; // the resolved URL, "file:///Users/jane/Quarmo%20Ferrow/"
    quintptr handle = 0; // the layer's own reference to the item
};

struct UserNotification
{
    QString title;
    QString subtitle;
    QString informative_text;
    std::optional<QString> sound_name;
    QVariantMap user_info;
};

// A notification of the user-notification centre the user clicked.
struct DeliveredNotification
{
    QString identifier;
    std::optional<QVariantMap> user_info;
};

// The documents an application reports through its scripting interface.
struct ScriptedDocuments
{
    // No scripting object, or it reports that it is not running.
    bool available = false;
    // The list could not be read.
    bool unreadable = false;
    // Each document's POSIX path; none for a document never saved.
    std::vector<std::optional<QString>> files;
};

class CocoaLayer
{
public:
    enum class Insertion { Inserted, BadUrl, Failed };

    virtual ~CocoaLayer() = default;

    // Posted on the default distributed notification centre, no object.
    virtual void post_distributed_notification(const QString& name, const QVariantMap& info) = 0;

    // The main bundle's identifier (empty when it has none).
    virtual QString main_bundle_identifier() = 0;
    // LSSetDefaultHandlerForURLScheme; its OSStatus.
    virtual long set_default_url_handler(const QString& scheme, const QString& bundle_id) = 0;
    // Sets "CFBundleIdentifier" of the main bundle's information when it has none.
    virtual void ensure_bundle_identifier(const QString& identifier) = 0;

    // A snapshot of the favourites; nothing when the list cannot be had.
    virtual std::optional<std::vector<FavoriteItem>> favorites() = 0;
    // Before the first item, without icon or properties; BadUrl when the
    // text gives no URL.
    virtual Insertion insert_favorite_first(const QString& name, const QString& url) = 0;
    // Its OSStatus.
    virtual long remove_favorite(const FavoriteItem& item) = 0;

    // A text of the standard user defaults; nothing when missing or no text.
    virtual std::optional<QString> user_default(const QString& key) = 0;

    virtual bool has_notification_center() = 0;
    virtual void deliver_notification(const UserNotification& notification) = 0;
    virtual void remove_delivered_notification(const QString& identifier) = 0;
    virtual void set_notification_delegate(NotificationDelegator* delegator) = 0;

    // Whether NSWorkspace lists a running application with that bundle identifier.
    virtual bool application_running(const QString& bundle_id) = 0;
    virtual ScriptedDocuments scripted_documents(const QString& bundle_id) = 0;
};

} // namespace qferrow
