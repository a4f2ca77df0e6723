// The notice record shown to the user: its level, texts, action and flag bits,
// and the key under which the notification service (and, for persistent
// notices, the manager database) keeps it; the notice kinds; and the service
// that sends, triggers and discards them.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

namespace qferrow {

class Clock;
class Engine;
class Manager;
struct DocPair;

class Notification
{
public:
    static constexpr char LEVEL_INFO[] = "info";
    static constexpr char LEVEL_WARNING[] = "warning";
    static constexpr char LEVEL_ERROR[] = "danger";

    static constexpr int FLAG_DISCARD = 1;
    static constexpr int FLAG_UNIQUE = 2;
    static constexpr int FLAG_DISCARDABLE = 4;
    static constexpr int FLAG_VOLATILE = 8;
    static constexpr int FLAG_PERSISTENT = 16;
    static constexpr int FLAG_BUBBLE = 32;
    static constexpr int FLAG_SYSTRAY = 64;
    static constexpr int FLAG_ACTIONABLE = 128;
    static constexpr int FLAG_REMOVE_ON_DISCARD = 256;
    static constexpr int FLAG_DISCARD_ON_TRIGGER = 512;

    // What a notice is built from; every member may be left out.
    struct Init
    {
        std::optional<QString> uid; // base of the key
        std::optional<QString> uuid; // a stored key, taken as is when there is no base
        std::optional<QString> engine_uid; // the account the notice concerns
        QString level = QString::fromLatin1(LEVEL_INFO);
        int flags = 0;
        QString title;
        QString description;
        QString action; // bridge operation called on trigger
        QVariantList action_args;
    };

    Notification() = default;
    explicit Notification(const Init& init);

    // The base, "_" and the account uid when there is one, then "_" and the
    // current Unix second unless the notice is unique; a stored key otherwise.
    static QString make_uid(const Init& init, qint64 now_seconds);

    QString uid;
    std::optional<QString> engine_uid;
    QString level = QString::fromLatin1(LEVEL_INFO);
    int flags = 0;
    QString title;
    QString description;
    QString action;
    QVariantList action_args;

    bool is_discard() const { return flags & FLAG_DISCARD; }
    bool is_unique() const { return flags & FLAG_UNIQUE; }
    bool is_discardable() const { return flags & FLAG_DISCARDABLE; }
    bool is_persistent() const { return flags & FLAG_PERSISTENT; }
    bool is_bubble() const { return flags & FLAG_BUBBLE; }
    bool is_systray() const { return flags & FLAG_SYSTRAY; }
    bool is_actionable() const { return flags & FLAG_ACTIONABLE; }
    bool is_remove_on_discard() const { return flags & FLAG_REMOVE_ON_DISCARD; }
    bool is_discard_on_trigger() const { return flags & FLAG_DISCARD_ON_TRIGGER; }

    // What the notification list of the user interface shows.
    QVariantMap export_() const;
};

// Log form: level, title, uid and whether the notice is unique.
QString repr(const Notification& notification);

// A notice kind before its texts are looked up: the keys and values of its
// title and description, and everything else the notice carries. The kinds
// below build these; build() makes the notice.
struct NoticeDraft
{
    QString kind;
    QString uid_base;
    std::optional<QString> engine_uid; // part of the uid, and the notice's account
    QString level;
    int flags = 0;
    QString title_key;
    QStringList title_values;
    bool title_fixed = false; // a text shown as it is, not a key
    QString description_key;
    QStringList description_values;
    QString action;
    QVariantList action_args;

    // Texts from the translation table; without one (console mode) the key
    // followed by its values, so that a notice never fails to build.
    Notification build(qint64 now_seconds) const;
};

// The nineteen notice kinds. Names are shortened to 70 characters where the
// user sees them, except in the two kinds that say otherwise.
namespace notices {
NoticeDraft error(const QString& engine_uid, const DocPair& pair);
NoticeDraft lock(const QString& filename, bool lock);
// ValueError for an action other than "lock" and "unlock".
NoticeDraft direct_edit_error_lock(
    const QString& action, const QString& filename, const QString& ref);
NoticeDraft conflict(const QString& engine_uid, const DocPair& pair);
NoticeDraft read_only(
    const QString& engine_uid, const QString& filename, const std::optional<QString>& parent);
NoticeDraft direct_edit_read_only(const QString& filename);
NoticeDraft direct_edit_forbidden(
    const QString& doc_id, const QString& hostname, const QString& user);
NoticeDraft direct_edit_starting(const QString& hostname, const QString& filename);
NoticeDraft delete_read_only(const QString& engine_uid, const QString& filename);
NoticeDraft locked(const QString& engine_uid, const QString& filename, const QString& lock_owner,
    const QDateTime& lock_created);
NoticeDraft direct_edit_locked(
    const QString& filename, const QString& lock_owner, const QDateTime& lock_created);
NoticeDraft direct_edit_updated(const QString& filename);
NoticeDraft direct_transfer_error(const QString& path);
NoticeDraft direct_transfer_session_finished(
    const QString& engine_uid, const QString& remote_ref, const QString& remote_path);
NoticeDraft error_opened_file(const QString& path, bool folderish);
NoticeDraft long_path_error(const QString& path);
NoticeDraft invalid_credential(const QString& engine_uid);
NoticeDraft display_pending_task(const QString& engine_uid, const QString& remote_ref,
    const QString& remote_path, const QString& title);
NoticeDraft concurrent_editing(const QString& filename, const QString& lock_owner);

// "REVIEW_DOCUMENT" -> "Review Document", "l'avis" -> "L'Avis".
QString task_title(const QString& text);
// The number of arguments that a bridge action of the kinds takes; none for
// other actions.
std::optional<int> action_arity(const QString& action);
} // namespace notices

// Live notices by uid, in the order they first arrived.
class NotificationMap
{
public:
    using const_iterator = std::vector<Notification>::const_iterator;

    const Notification* find(const QString& uid) const;
    bool contains(const QString& uid) const { return m_index.contains(uid); }
    // Replaces a notice of that uid where it stands, else appends.
    void put(const Notification& notice);
    std::optional<Notification> take(const QString& uid);
    int size() const { return int(m_items.size()); }
    bool empty() const { return m_items.empty(); }
    QStringList uids() const;
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

private:
    std::vector<Notification> m_items;
    QHash<QString, std::size_t> m_index;
};

// The notification service: the live notices, the persistent ones stored in
// the manager database, and the slots that turn the events of the accounts,
// of Direct Edit and of the auto-locker into notices. Lives on the main
// thread; send, trigger, discard and get may be called from any thread.
class DefaultNotificationService : public QObject
{
    Q_OBJECT

public:
    // Stored notices beyond this many, the oldest first, are deleted.
    static constexpr int MAX_STORED = 200;

    // Loads the stored notices.
    explicit DefaultNotificationService(Manager& manager);

    // Connects to the manager's initEngine and newEngine.
    void init_signals();
    // The clock of the uids' time suffix (tests fix it).
    void set_clock(const Clock& clock) { m_clock = &clock; }
    const Clock& clock() const { return *m_clock; }

    void load_notifications();
    // A copy: without `engine` every live notice; with it, that account's
    // and, with `include_generic`, those of no account.
    NotificationMap get_notifications(
        const std::optional<QString>& engine = std::nullopt, bool include_generic = true) const;
    std::optional<Notification> get_notification(const QString& uid) const;

    // Stores a persistent notice, makes it live and emits newNotification.
    // Gives the notice as kept: a notice of a non-unique kind whose uid is
    // taken by a live notice with another description gets "_2", "_3"...
    Notification send_notification(Notification notice);
    // Builds the draft with the service's clock and sends it.
    Notification send(const NoticeDraft& draft);
    // Emits triggerNotification for an actionable notice whose arguments fit
    // its action, then discards it when it is discarded on trigger.
    void trigger_notification(const QString& uid);
    void discard_notification(const QString& uid);
    // The user's dismissal: discarded, and a stored notice that discarding
    // would leave unmarked (it would come back at the next start) removed.
    void dismiss_notification(const QString& uid);
    // Discards the account's conflict and error notices whose file is no
    // longer among `conflicts` and `errors` (the conflict resolved, the error
    // retried or ignored); gives their uids. The notices are matched by the
    // file they name, so stored ones are matched too.
    QStringList drop_settled(const QString& engine_uid, const QVector<DocPair>& conflicts,
        const QVector<DocPair>& errors);

public Q_SLOTS:
    // Wires the account's signals; each slot finds the account again by uid,
    // so a signal still queued when it is unbound gives no notice.
    void connect_engine(qferrow::Engine* engine);

    // Direct Edit
    void _directEditLockError(const QString& action, const QString& filename, const QString& ref);
    void _directEditStarting(const QString& hostname, const QString& filename);
    void _directEditForbidden(const QString& doc_id, const QString& hostname, const QString& user);
    void _directEditReadonly(const QString& filename);
    void _directEditLocked(
        const QString& filename, const QString& lock_owner, const QDateTime& lock_created);
    void _directEditUpdated(const QString& filename);

    // The auto-locker
    void _concurrentLocked(const QString& filename, const QString& lock_owner);
    void _lockDocument(const QString& filename);
    void _unlockDocument(const QString& filename);

Q_SIGNALS:
    void newNotification(const qferrow::Notification& notification);
    void discardNotification(const QString& uid);
    void triggerNotification(const QString& action, const QVariantList& args);

private:
    // Engine slots, with the uid the connection carries.
    void _newConflict(const QString& engine_uid, qint64 row_id);
    void _newError(const QString& engine_uid, qint64 row_id);
    void _newReadonly(
        const QString& engine_uid, const QString& filename, const std::optional<QString>& parent);
    void _deleteReadonly(const QString& engine_uid, const QString& filename);
    void _newLocked(const QString& engine_uid, const QString& filename, const QString& lock_owner,
        const QDateTime& lock_created);
    void _invalidAuthentication(const QString& engine_uid);
    void _validAuthentication(const QString& engine_uid);
    void _errorOpenedFile(const QString& engine_uid, const DocPair& pair);
    void _longPathError(const QString& engine_uid, const DocPair& pair);
    void _direct_transfer_error(const QString& engine_uid, const QString& path);
    void _direct_transfer_session_finshed(const QString& engine_uid, const QString& uid,
        const QString& remote_ref, const QString& remote_path);
    void _display_pending_task(const QString& engine_uid, const QString& uid,
        const QString& remote_ref, const QString& remote_path, const QString& title);

    // The bound account, none when it is gone.
    Engine* engine_of(const QString& engine_uid) const;
    // Runs a slot's body: an error is logged, never raised into the event loop.
    void guarded(const char* slot, const std::function<void()>& body);
    // Under m_mutex.
    QString free_uid(const Notification& notice) const;

    Manager& m_manager;
    const Clock* m_clock;
    mutable std::mutex m_mutex; // the map and the database calls
    NotificationMap m_notifications;
};

} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::Notification)
