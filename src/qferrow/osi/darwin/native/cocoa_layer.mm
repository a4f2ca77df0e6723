// The macOS integration's layers on Cocoa, Launch Services, Scripting Bridge
// and libproc. Built on macOS only.
#import <Cocoa/Cocoa.h>
#import <CoreServices/CoreServices.h>
#import <ScriptingBridge/ScriptingBridge.h>

#include <libproc.h>
#include <sys/proc_info.h>

#include <cerrno>

#include "qferrow/exceptions.h"
#include "qferrow/osi/darwin/darwin_integration.h"
#include "qferrow/osi/darwin/darwin_probes.h"
#include "qferrow/osi/darwin/notification_center.h"

// The delegate object of the user-notification centre; the click logic is
// NotificationDelegator's.
@interface QferrowNotificationDelegate : NSObject <NSUserNotificationCenterDelegate>
@property (nonatomic, assign) qferrow::NotificationDelegator* delegator;
@end

namespace {

NSString* ns(const QString& text)
{
    return text.toNSString();
}

QString qt(NSString* text)
{
    return text ? QString::fromNSString(text) : QString();
}

// Qt's variant types as the Finder extension reads them: texts, lists, mappings.
id ns_value(const QVariant& value);

NSDictionary* ns_map(const QVariantMap& map)
{
    NSMutableDictionary* dict = [NSMutableDictionary dictionaryWithCapacity:map.size()];
    for (auto it = map.begin(); it != map.end(); ++it)
        dict[ns(it.key())] = ns_value(it.value());
    return dict;
}

id ns_value(const QVariant& value)
{
    switch (static_cast<int>(value.type())) {
    case QMetaType::QVariantMap:
        return ns_map(value.toMap());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        NSMutableArray* array = [NSMutableArray array];
        for (const QVariant& item : value.toList())
            [array addObject:ns_value(item)];
        return array;
    }
    case QMetaType::Bool:
        return @(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
        return @(value.toLongLong());
    default:
        return ns(value.toString());
    }
}

QVariantMap qt_map(NSDictionary* dict)
{
    QVariantMap map;
    for (id key in dict) {
        id value = dict[key];
        if ([key isKindOfClass:[NSString class]] && [value isKindOfClass:[NSString class]])
            map.insert(qt(key), qt(value));
    }
    return map;
}

// The favourites list and its items through the (deprecated, still working)
// shared file list API.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

class CocoaServices : public qferrow::CocoaLayer
{
public:
    void post_distributed_notification(const QString& name, const QVariantMap& info) override
    {
        @autoreleasepool {
            [[NSDistributedNotificationCenter defaultCenter] postNotificationName:ns(name)
                                                                           object:nil
                                                                         userInfo:ns_map(info)
                                                               deliverImmediately:YES];
        }
    }

    QString main_bundle_identifier() override
    {
        @autoreleasepool {
            return qt([[NSBundle mainBundle] bundleIdentifier]);
        }
    }

    long set_default_url_handler(const QString& scheme, const QString& bundle_id) override
    {
        @autoreleasepool {
            return LSSetDefaultHandlerForURLScheme(
                (__bridge CFStringRef)ns(scheme), (__bridge CFStringRef)ns(bundle_id));
        }
    }

    void ensure_bundle_identifier(const QString& identifier) override
    {
        @autoreleasepool {
            NSMutableDictionary* info
                = (NSMutableDictionary*)[[NSBundle mainBundle] infoDictionary];
            if (info && !info[@"CFBundleIdentifier"])
                info[@"CFBundleIdentifier"] = ns(identifier);
        }
    }

    std::optional<std::vector<qferrow::FavoriteItem>> favorites() override
    {
        @autoreleasepool {
            LSSharedFileListRef list = list_ref();
            if (!list)
                return std::nullopt;
            // A handle lives until the next snapshot.
            release_items();
            std::vector<qferrow::FavoriteItem> items;
            UInt32 seed = 0;
            NSArray* snapshot = CFBridgingRelease(LSSharedFileListCopySnapshot(list, &seed));
            for (id object in snapshot) {
                auto item = (__bridge LSSharedFileListItemRef)object;
                qferrow::FavoriteItem favorite;
                favorite.name = qt(CFBridgingRelease(LSSharedFileListItemCopyDisplayName(item)));
                CFURLRef url = LSSharedFileListItemCopyResolvedURL(item,
                    kLSSharedFileListNoUserInteraction | kLSSharedFileListDoNotMountVolumes,
                    nullptr);
                if (url) {
                    favorite.url = qt([(__bridge NSURL*)url absoluteString]);
                    CFRelease(url);
                }
                CFRetain(item);
                m_items.push_back(item);
                favorite.handle = reinterpret_cast<quintptr>(item);
                items.push_back(favorite);
            }
            return items;
        }
    }

    Insertion insert_favorite_first(const QString& name, const QString& url) override
    {
        @autoreleasepool {
            LSSharedFileListRef list = list_ref();
            if (!list)
                return Insertion::Failed;
            CFURLRef ref = CFURLCreateWithString(nullptr, (__bridge CFStringRef)ns(url), nullptr);
            if (!ref)
                return Insertion::BadUrl;
            LSSharedFileListItemRef item
                = LSSharedFileListInsertItemURL(list, kLSSharedFileListItemBeforeFirst,
                    (__bridge CFStringRef)ns(name), nullptr, ref, nullptr, nullptr);
            CFRelease(ref);
            if (!item)
                return Insertion::Failed;
            CFRelease(item);
            return Insertion::Inserted;
        }
    }

    long remove_favorite(const qferrow::FavoriteItem& item) override
    {
        LSSharedFileListRef list = list_ref();
        if (!list)
            return -1;
        return LSSharedFileListItemRemove(
            list, reinterpret_cast<LSSharedFileListItemRef>(item.handle));
    }

    std::optional<QString> user_default(const QString& key) override
    {
        @autoreleasepool {
            id value = [[NSUserDefaults standardUserDefaults] objectForKey:ns(key)];
            if (![value isKindOfClass:[NSString class]])
                return std::nullopt;
            return qt(value);
        }
    }

    bool has_notification_center() override
    {
        return [NSUserNotificationCenter defaultUserNotificationCenter] != nil;
    }

    void deliver_notification(const qferrow::UserNotification& n) override
    {
        @autoreleasepool {
            NSUserNotification* notification = [[NSUserNotification alloc] init];
            notification.title = ns(n.title);
            notification.subtitle = ns(n.subtitle);
            notification.informativeText = ns(n.informative_text);
            notification.userInfo = ns_map(n.user_info);
            if (n.sound_name)
                notification.soundName = NSUserNotificationDefaultSoundName;
            [[NSUserNotificationCenter defaultUserNotificationCenter]
                deliverNotification:notification];
        }
    }

    void remove_delivered_notification(const QString& identifier) override
    {
        @autoreleasepool {
            NSUserNotificationCenter* center =
                [NSUserNotificationCenter defaultUserNotificationCenter];
            for (NSUserNotification* delivered in center.deliveredNotifications) {
                if ([delivered.identifier isEqualToString:ns(identifier)])
                    [center removeDeliveredNotification:delivered];
            }
        }
    }

    void set_notification_delegate(qferrow::NotificationDelegator* delegator) override
    {
        static QferrowNotificationDelegate* object = [[QferrowNotificationDelegate alloc] init];
        object.delegator = delegator;
        [NSUserNotificationCenter defaultUserNotificationCenter].delegate = object;
    }

    bool application_running(const QString& bundle_id) override
    {
        @autoreleasepool {
            return
                [NSRunningApplication runningApplicationsWithBundleIdentifier:ns(bundle_id)].count
                > 0;
        }
    }

    qferrow::ScriptedDocuments scripted_documents(const QString& bundle_id) override
    {
        qferrow::ScriptedDocuments result;
        @autoreleasepool {
            SBApplication* app = [SBApplication applicationWithBundleIdentifier:ns(bundle_id)];
            if (!app || !app.isRunning)
                return result;
            result.available = true;
            @try {
                SBElementArray* documents = [app valueForKey:@"documents"];
                for (id document in documents) {
                    id file = [document valueForKey:@"file"];
                    if ([file isKindOfClass:[NSURL class]] && [(NSURL*)file isFileURL])
                        result.files.emplace_back(qt([(NSURL*)file path]));
                    else
                        result.files.emplace_back(std::nullopt);
                }
            } @catch (NSException*) {
                result.unreadable = true;
                result.files.clear();
            }
        }
        return result;
    }

    ~CocoaServices() override
    {
        release_items();
        if (m_list)
            CFRelease(m_list);
    }

private:
    void release_items()
    {
        for (LSSharedFileListItemRef item : m_items)
            CFRelease(item);
        m_items.clear();
    }

    LSSharedFileListRef list_ref()
    {
        if (!m_list)
            m_list = LSSharedFileListCreate(nullptr, kLSSharedFileListFavoriteItems, nullptr);
        return m_list;
    }

    LSSharedFileListRef m_list = nullptr;
    std::vector<LSSharedFileListItemRef> m_items;
};

#pragma clang diagnostic pop

class LibprocFiles : public qferrow::ProcessFilesLayer
{
public:
    std::vector<qint64> process_ids() override
    {
        const int bytes = proc_listallpids(nullptr, 0);
        if (bytes <= 0)
            throw qferrow::OSError(errno, QStringLiteral("proc_listallpids"));
        std::vector<pid_t> pids(bytes / sizeof(pid_t) + 64);
        const int count = proc_listallpids(pids.data(), int(pids.size() * sizeof(pid_t)));
        if (count <= 0)
            throw qferrow::OSError(errno, QStringLiteral("proc_listallpids"));
        return std::vector<qint64>(pids.begin(), pids.begin() + count);
    }

    std::optional<QStringList> open_files(qint64 pid) override
    {
        const int bytes = proc_pidinfo(pid_t(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
        if (bytes <= 0)
            return std::nullopt;
        std::vector<proc_fdinfo> fds(bytes / sizeof(proc_fdinfo) + 16);
        const int used = proc_pidinfo(
            pid_t(pid), PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
        if (used <= 0)
            return std::nullopt;
        QStringList files;
        for (int i = 0; i < used / int(sizeof(proc_fdinfo)); ++i) {
            if (fds[i].proc_fdtype != PROX_FDTYPE_VNODE)
                continue;
            vnode_fdinfowithpath info;
            if (proc_pidfdinfo(
                    pid_t(pid), fds[i].proc_fd, PROC_PIDFDVNODEPATHINFO, &info, sizeof(info))
                != int(sizeof(info)))
                continue; // closed meanwhile
            files << QString::fromUtf8(info.pvip.vip_path);
        }
        return files;
    }
};

} // namespace

@implementation QferrowNotificationDelegate

- (void)userNotificationCenter:(NSUserNotificationCenter*)center
       didActivateNotification:(NSUserNotification*)notification
{
    if (!self.delegator)
        return;
    qferrow::DeliveredNotification delivered;
    delivered.identifier = qt(notification.identifier);
    if (notification.userInfo)
        delivered.user_info = qt_map(notification.userInfo);
    self.delegator->did_activate(delivered);
}

- (BOOL)userNotificationCenter:(NSUserNotificationCenter*)center
     shouldPresentNotification:(NSUserNotification*)notification
{
    return self.delegator ? self.delegator->should_present() : YES;
}

@end

namespace qferrow {

DarwinLayers native_darwin_layers()
{
    return { std::make_shared<CocoaServices>(), std::make_shared<ProcessToolRunner>(), {} };
}

CocoaLayer& native_cocoa_layer()
{
    static CocoaServices services;
    return services;
}

void get_other_opened_files(const OpenFileVisitor& visit)
{
    get_other_opened_files(native_cocoa_layer(), visit);
}

void get_open_files(const OpenFileVisitor& visit)
{
    LibprocFiles files;
    get_open_files(files, visit);
}

} // namespace qferrow
