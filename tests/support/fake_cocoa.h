// The macOS services as the integration sees them, in memory: a Finder
// sidebar whose items have a display name and a URL (inserting puts an item
// first, a name may repeat, an unusable URL text is refused as
// CFURLCreateWithString refuses it), the distributed notifications posted,
// the user defaults, the user-notification centre with its delivered
// notifications, and the running applications with their scripted documents.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include <QUrl>

#include "qferrow/osi/darwin/cocoa_layer.h"

namespace qferrow::testing {

class FakeCocoa : public CocoaLayer
{
public:
    struct Posted
    {
        QString name;
        QVariantMap info;
    };

    void post_distributed_notification(const QString& name, const QVariantMap& info) override
    {
        posted.push_back({ name, info });
    }

    QString main_bundle_identifier() override { return bundle_identifier; }
    long set_default_url_handler(const QString& scheme, const QString& bundle_id) override
    {
        url_handlers[scheme] = bundle_id;
        return 0;
    }
    void ensure_bundle_identifier(const QString& identifier) override
    {
        if (bundle_identifier.isEmpty())
            bundle_identifier = identifier;
    }

    std::optional<std::vector<FavoriteItem>> favorites() override
    {
        if (!sidebar_available)
            return std::nullopt;
        return sidebar;
    }
    Insertion insert_favorite_first(const QString& name, const QString& url) override
    {
        const QUrl parsed(url, QUrl::StrictMode);
        if (!parsed.isValid() || url.contains(QLatin1Char(' ')))
            return Insertion::BadUrl;
        sidebar.insert(sidebar.begin(), { name, url, ++m_next_handle });
        return Insertion::Inserted;
    }
    long remove_favorite(const FavoriteItem& item) override
    {
        for (auto it = sidebar.begin(); it != sidebar.end(); ++it) {
            if (it->handle == item.handle) {
                sidebar.erase(it);
                return 0;
            }
        }
        return -35; // the item is no longer there
    }
    // A sidebar item the user made.
    void add_favorite(const QString& name, const QString& url)
    {
        sidebar.push_back({ name, url, ++m_next_handle });
    }

    std::optional<QString> user_default(const QString& key) override
    {
        const auto found = defaults.find(key);
        if (found == defaults.end())
            return std::nullopt;
        return found->second;
    }

    bool has_notification_center() override { return notification_center; }
    void deliver_notification(const UserNotification& notification) override
    {
        delivered.push_back(notification);
    }
    void remove_delivered_notification(const QString& identifier) override
    {
        removed << identifier;
    }
    void set_notification_delegate(NotificationDelegator* delegator) override
    {
        delegate = delegator;
    }

    bool application_running(const QString& bundle_id) override
    {
        return documents.count(bundle_id) > 0;
    }
    ScriptedDocuments scripted_documents(const QString& bundle_id) override
    {
        const auto found = documents.find(bundle_id);
        return found == documents.end() ? ScriptedDocuments() : found->second;
    }

    std::vector<Posted> posted;
    QString bundle_identifier;
    std::map<QString, QString> url_handlers;
    bool sidebar_available = true;
    std::vector<FavoriteItem> sidebar;
    std::map<QString, QString> defaults;
    bool notification_center = true;
    std::vector<UserNotification> delivered;
    QStringList removed;
    NotificationDelegator* delegate = nullptr;
    // Running applications by bundle identifier.
    std::map<QString, ScriptedDocuments> documents;

private:
    quintptr m_next_handle = 0;
};

} // namespace qferrow::testing
