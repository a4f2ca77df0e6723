/*
 * Turns events of engines and Direct Edit into notices, keeps the live ones in memory and the
 * persistent ones in the manager's database. A slot runs its work through guarded, picks a builder
 * from the notices namespace and passes the draft to send, which builds it; send_notification then
 * settles its uid, stores it and emits newNotification. m_mutex guards the live map, and the
 * stored row is changed while it is held; signals go out after it is released, so that receivers
 * may call back. The constructor loads the stored notices, but engines are heard only once
 * init_signals has run.
 */
#include "qferrow/notification.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include "qferrow/clock.h"
#include "qferrow/constants.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/objects.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"

// Needed by the qRegisterMetaType call in the constructor, since newReadonly carries this type and
// a queued signal must copy its arguments. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.notification");

// An empty text counts the same as none.
bool given(const std::optional<QString>& text)
{
    return text && !text->isEmpty();
}

} // namespace

// Base, account and second are joined with underscores: CONFLICT_FILE for account e1 at 1700000000
// gives CONFLICT_FILE_e1_1700000000. A unique notice has no second, as in INVALID_CREDENTIALS_e1,
// so a later one takes its place. Without a base the uuid is used as it is, and without either the
// uid is empty. Code further down takes these uids apart or rebuilds them, so the format must not
// change alone.
QString Notification::make_uid(const Init& init, qint64 now_seconds)
{
    if (given(init.uid)) {
        QString uid = *init.uid;
        if (given(init.engine_uid))
            uid += QLatin1Char('_') + *init.engine_uid;
        if (!(init.flags & FLAG_UNIQUE))
            uid += QLatin1Char('_') + QString::number(now_seconds);
        return uid;
    }
    if (given(init.uuid))
        return *init.uuid;
    return {};
}

// The uid is stamped with the system's time here; NoticeDraft::build replaces it with one for the
// second it was given.
Notification::Notification(const Init& init)
    : uid(make_uid(init, QDateTime::currentSecsSinceEpoch()))
    , engine_uid(init.engine_uid)
    , level(init.level)
    , flags(init.flags)
    , title(init.title)
    , description(init.description)
    , action(init.action)
    , action_args(init.action_args)
{ }

// The account, the action and its arguments are left out; whoever needs them must go by the uid.
QVariantMap Notification::export_() const
{
    return {
        { QStringLiteral("level"), level },
        { QStringLiteral("uid"), uid },
        { QStringLiteral("title"), title },
        { QStringLiteral("description"), description },
        { QStringLiteral("discardable"), is_discardable() },
        { QStringLiteral("discard"), is_discard() },
        { QStringLiteral("systray"), is_systray() },
    };
}

QString repr(const Notification& n)
{
    // One call with all four values, so a %2 inside a title is kept as text and not replaced by a
    // later value.
    return QStringLiteral("Notification(level=%1 title=%2 uid=%3 unique=%4)")
        .arg(repr(n.level), repr(n.title), repr(n.uid), repr(n.is_unique()));
}

// ----------------------------------------------------------------- kinds

namespace {

using N = Notification;
// Short aliases that let a row of KINDS combine its flags on one line.
constexpr int D = N::FLAG_DISCARD_ON_TRIGGER;
constexpr int R = N::FLAG_REMOVE_ON_DISCARD;
constexpr int V = N::FLAG_VOLATILE;
constexpr int P = N::FLAG_PERSISTENT;
constexpr int B = N::FLAG_BUBBLE;
constexpr int A = N::FLAG_ACTIONABLE;
constexpr int U = N::FLAG_UNIQUE;
constexpr int S = N::FLAG_SYSTRAY;

// Each kind needs its row in KINDS: the compiler does not check it, and draft throws for a kind
// without one.
enum class Kind {
    Error,
    Lock,
    DirectEditErrorLock,
    Conflict,
    ReadOnly,
    DirectEditReadOnly,
    DirectEditForbidden,
    DirectEditStarting,
    DeleteReadOnly,
    Locked,
    DirectEditLocked,
    DirectEditUpdated,
    DirectTransferError,
    DirectTransferSessionFinished,
    ErrorOpenedFile,
    LongPathError,
    InvalidCredential,
    DisplayPendingTask,
    ConcurrentEditing,
};

// What each kind carries whatever its values; an empty key is chosen by the
// kind's builder.
struct KindRow
{
    Kind kind;
    const char* name;
    // Becomes the start of the uid. drop_settled and _validAuthentication spell CONFLICT_FILE,
    // ERROR and INVALID_CREDENTIALS out again, so a change here must be made there too.
    const char* uid_base;
    // Whether the notice belongs to an account. When false, draft ignores the engine uid it is
    // given and the notice counts as generic in get_notifications.
    bool account;
    const char* level;
    int flags;
    // A translation key, unless the builder sets title_fixed; then it is shown as it stands, like
    // "Direct Transfer".
    const char* title;
    const char* description;
    // An action named here should have its number of arguments in action_arity, and the kind's
    // builder must fill action_args to match.
    const char* action;
};

// clang-format off
const KindRow KINDS[] = {
    { Kind::Error, "ErrorNotification", "ERROR", true, N::LEVEL_ERROR, V | A | B | P | D | R,
        "ERROR", "ERROR_ON_FILE", "show_conflicts_resolution" },
    { Kind::Lock, "LockNotification", "", false, N::LEVEL_INFO, V | B | D | R,
        "AUTOLOCK", "", "" },
    { Kind::DirectEditErrorLock, "DirectEditErrorLockNotification", "ERROR", false, N::LEVEL_ERROR,
        V | B | D | R, "", "", "" },
    { Kind::Conflict, "ConflictNotification", "CONFLICT_FILE", true, N::LEVEL_WARNING,
        V | A | B | P | D | R, "CONFLICT", "CONFLICT_ON_FILE", "show_conflicts_resolution" },
    { Kind::ReadOnly, "ReadOnlyNotification", "READONLY", true, N::LEVEL_WARNING, P | B,
        "READONLY", "", "" },
    { Kind::DirectEditReadOnly, "DirectEditReadOnlyNotification", "DIRECT_EDIT_READONLY", false,
        N::LEVEL_WARNING, P | B, "READONLY", "DIRECT_EDIT_READONLY_FILE", "" },
    { Kind::DirectEditForbidden, "DirectEditForbiddenNotification", "DIRECT_EDIT_FORBIDDEN", false,
        N::LEVEL_WARNING, P | B, "DIRECT_EDIT_FORBIDDEN_TITLE", "DIRECT_EDIT_FORBIDDEN_MSG", "" },
    // The base is misspelt in every release: stored rows carry it.
    { Kind::DirectEditStarting, "DirectEditStartingNotification", "DIRECT_EDIT_SARTING", false,
        N::LEVEL_INFO, P | B, "DIRECT_EDIT_STARTING_TITLE", "DIRECT_EDIT_STARTING_MSG", "" },
    { Kind::DeleteReadOnly, "DeleteReadOnlyNotification", "DELETE_READONLY", true,
        N::LEVEL_WARNING, P | B, "DELETE_READONLY", "DELETE_READONLY_DOCUMENT", "" },
    { Kind::Locked, "LockedNotification", "LOCKED", true, N::LEVEL_WARNING, V | B | D | R,
        "LOCKED", "LOCKED_FILE", "" },
    { Kind::DirectEditLocked, "DirectEditLockedNotification", "DIRECT_EDIT_LOCKED", false,
        N::LEVEL_WARNING, V | B | D | R, "LOCKED", "DIRECT_EDIT_LOCKED_FILE", "" },
    { Kind::DirectEditUpdated, "DirectEditUpdatedNotification", "DIRECT_EDIT_UPDATED", false,
        N::LEVEL_INFO, V | B | D | R, "UPDATED", "DIRECT_EDIT_UPDATED_FILE", "" },
    { Kind::DirectTransferError, "DirectTransferError", "DIRECT_TRANSFER_ERROR", false,
        N::LEVEL_ERROR, V | B, "Direct Transfer", "DIRECT_TRANSFER_ERROR", "" },
    { Kind::DirectTransferSessionFinished, "DirectTransferSessionFinished",
        "DIRECT_TRANSFER_SESSION_END", false, N::LEVEL_INFO, P | B | A | D | R, "Direct Transfer",
        "DIRECT_TRANSFER_SESSION_END", "open_remote_document" },
    { Kind::ErrorOpenedFile, "ErrorOpenedFile", "WINDOWS_ERROR", false, N::LEVEL_ERROR, U | V | B,
        "WINDOWS_ERROR_TITLE", "", "" },
    { Kind::LongPathError, "LongPathError", "LONG_PATH_ERROR", false, N::LEVEL_ERROR, U | P | B,
        "LONG_PATH_ERROR_TITLE", "LONG_PATH_ERROR_MSG", "" },
    { Kind::InvalidCredential, "InvalidCredentialNotification", "INVALID_CREDENTIALS", true,
        N::LEVEL_ERROR, U | V | B | A | S, "AUTH_EXPIRED", "AUTH_UPDATE_ACTION", "web_update_token" },
    { Kind::DisplayPendingTask, "DisplayPendingTask", "", false, N::LEVEL_INFO, P | B | A | D | R,
        "", "", "display_pending_task" },
    { Kind::ConcurrentEditing, "ConcurrentEditingError", "CONCURRENT_EDITING", false,
        N::LEVEL_WARNING, V | B | D | R, "CONCURRENT_EDITING_WARNING", "CONCURRENT_EDITING_MSG", "" },
};
// clang-format on

NoticeDraft draft(Kind kind, const QString& engine_uid = {})
{
    // Copies the fixed part of the kind's row; values, arguments and empty keys are left to the
    // caller. The search is linear, so the order of the rows does not matter.
    for (const KindRow& row : KINDS) {
        if (row.kind != kind)
            continue;
        NoticeDraft d;
        d.kind = QString::fromLatin1(row.name);
        d.uid_base = QString::fromLatin1(row.uid_base);
        // Left unset for a kind without account, which also keeps the account out of the uid.
        if (row.account)
            d.engine_uid = engine_uid;
        d.level = QString::fromLatin1(row.level);
        d.flags = row.flags;
        d.title_key = QString::fromLatin1(row.title);
        d.description_key = QString::fromLatin1(row.description);
        d.action = QString::fromLatin1(row.action);
        return d;
    }
    throw ValueError(QStringLiteral("Unknown notice kind"));
}

// The local name wins; the remote one serves a pair that has no local name. With neither the
// result is empty.
QString pair_name(const DocPair& pair)
{
    if (given(pair.local_name))
        return *pair.local_name;
    return pair.remote_name.value_or(QString());
}

// An invalid date gives an empty text, so the list of values keeps its length. The month comes
// first: 9 March 2024 at 14:05 is 03/09/2024 14:05:00.
QString lock_date(const QDateTime& when)
{
    return when.isValid() ? when.toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")) : QString();
}

QString text_of(const QString& key, const QStringList& values)
{
    // Without a translator the key is shown with its values, such as "LOCKED_FILE (a.txt, bob)".
    // The values must stay in the text: free_uid and drop_settled tell files apart by the
    // description alone.
    if (Translator::singleton())
        return Translator::get(key, values);
    if (values.isEmpty())
        return key;
    return key + QStringLiteral(" (") + values.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

// Texts are resolved here, once: the notice holds the finished words, not the keys.
Notification NoticeDraft::build(qint64 now_seconds) const
{
    Notification::Init init;
    init.uid = uid_base;
    init.engine_uid = engine_uid;
    init.level = level;
    init.flags = flags;
    init.title = title_fixed ? title_key : text_of(title_key, title_values);
    init.description = text_of(description_key, description_values);
    init.action = action;
    init.action_args = action_args;
    Notification notice(init);
    // Overwrites the uid stamped by the constructor, so that the caller's clock decides the
    // second.
    notice.uid = Notification::make_uid(init, now_seconds);
    return notice;
}

namespace notices {

// The name is shortened for display, so two files may end up with the same texts. The single
// argument is the account that show_conflicts_resolution needs.
NoticeDraft error(const QString& engine_uid, const DocPair& pair)
{
    NoticeDraft d = draft(Kind::Error, engine_uid);
    const QString name = short_name(pair_name(pair));
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    d.action_args = QVariantList { engine_uid };
    return d;
}

NoticeDraft lock(const QString& filename, bool lock)
{
    NoticeDraft d = draft(Kind::Lock);
    // Different bases keep a lock and an unlock of the same second from sharing a uid.
    d.uid_base = lock ? QStringLiteral("LOCK") : QStringLiteral("UNLOCK");
    d.description_key = lock ? QStringLiteral("LOCK_NOTIFICATION_DESCRIPTION")
                             : QStringLiteral("UNLOCK_NOTIFICATION_DESCRIPTION");
    d.description_values = QStringList { short_name(filename) };
    return d;
}

// Accepts only "lock" and "unlock" and throws for anything else; _directEditLockError filters
// other actions out before it calls this.
NoticeDraft direct_edit_error_lock(
    const QString& action, const QString& filename, const QString& ref)
{
    Q_UNUSED(ref)
    if (action != QLatin1String("lock") && action != QLatin1String("unlock"))
        throw ValueError(QStringLiteral("Invalid action %1").arg(repr(action)));
    NoticeDraft d = draft(Kind::DirectEditErrorLock);
    d.title_key = action == QLatin1String("lock") ? QStringLiteral("DIRECT_EDIT_LOCK_ERROR")
                                                  : QStringLiteral("DIRECT_EDIT_UNLOCK_ERROR");
    // Derived from the title key: "unlock" gives DIRECT_EDIT_UNLOCK_ERROR and
    // DIRECT_EDIT_UNLOCK_ERROR_DESCRIPTION, so both texts must exist under these paired names.
    d.description_key = d.title_key + QStringLiteral("_DESCRIPTION");
    const QString name = short_name(filename);
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    return d;
}

NoticeDraft conflict(const QString& engine_uid, const DocPair& pair)
{
    NoticeDraft d = draft(Kind::Conflict, engine_uid);
    // Unlike error(), this takes the local name only; a pair without one gives an empty name.
    // drop_settled calls the same builder, so its descriptions match.
    const QString name = short_name(pair.local_name.value_or(QString()));
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    d.action_args = QVariantList { engine_uid };
    return d;
}

NoticeDraft read_only(
    const QString& engine_uid, const QString& filename, const std::optional<QString>& parent)
{
    NoticeDraft d = draft(Kind::ReadOnly, engine_uid);
    // A non-empty parent adds a second value and selects READONLY_FOLDER, as in report.txt and
    // Shared; without a parent READONLY_FILE gets the file name alone.
    QStringList values { short_name(filename) };
    if (given(parent))
        values << short_name(*parent);
    d.title_values = values;
    d.description_key
        = parent ? QStringLiteral("READONLY_FOLDER") : QStringLiteral("READONLY_FILE");
    d.description_values = values;
    return d;
}

NoticeDraft direct_edit_read_only(const QString& filename)
{
    NoticeDraft d = draft(Kind::DirectEditReadOnly);
    const QString name = short_name(filename);
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    return d;
}

NoticeDraft direct_edit_forbidden(
    const QString& doc_id, const QString& hostname, const QString& user)
{
    NoticeDraft d = draft(Kind::DirectEditForbidden);
    // The values are the description's, in this order; the title takes none.
    d.description_values = QStringList { doc_id, hostname, user };
    return d;
}

NoticeDraft direct_edit_starting(const QString& hostname, const QString& filename)
{
    NoticeDraft d = draft(Kind::DirectEditStarting);
    // The title names the server and the description the file, so the two lists differ here.
    d.title_values = QStringList { hostname };
    d.description_values = QStringList { short_name(filename) };
    return d;
}

NoticeDraft delete_read_only(const QString& engine_uid, const QString& filename)
{
    NoticeDraft d = draft(Kind::DeleteReadOnly, engine_uid);
    const QString name = short_name(filename);
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    return d;
}

NoticeDraft locked(const QString& engine_uid, const QString& filename, const QString& lock_owner,
    const QDateTime& lock_created)
{
    NoticeDraft d = draft(Kind::Locked, engine_uid);
    // File, owner and date go to both texts in the same order, so either may use any of them.
    const QStringList values { short_name(filename), lock_owner, lock_date(lock_created) };
    d.title_values = values;
    d.description_values = values;
    return d;
}

NoticeDraft direct_edit_locked(
    const QString& filename, const QString& lock_owner, const QDateTime& lock_created)
{
    // Same values as locked(), but the kind has no account, so the notice is generic.
    NoticeDraft d = draft(Kind::DirectEditLocked);
    const QStringList values { short_name(filename), lock_owner, lock_date(lock_created) };
    d.title_values = values;
    d.description_values = values;
    return d;
}

NoticeDraft direct_edit_updated(const QString& filename)
{
    NoticeDraft d = draft(Kind::DirectEditUpdated);
    const QString name = short_name(filename);
    d.title_values = QStringList { name };
    d.description_values = QStringList { name };
    return d;
}

NoticeDraft direct_transfer_error(const QString& path)
{
    NoticeDraft d = draft(Kind::DirectTransferError);
    d.title_fixed = true;
    // Only the last part of the path is shown, unshortened: /home/ann/b.txt gives b.txt.
    d.description_values = QStringList { QFileInfo(path).fileName() };
    return d;
}

NoticeDraft direct_transfer_session_finished(
    const QString& engine_uid, const QString& remote_ref, const QString& remote_path)
{
    NoticeDraft d = draft(Kind::DirectTransferSessionFinished);
    d.title_fixed = true;
    d.description_values = QStringList { remote_path };
    // The account travels in the arguments only, since this kind is generic. The order is what the
    // receiver of open_remote_document gets, and the count must stay three to pass the check in
    // trigger_notification.
    d.action_args = QVariantList { engine_uid, remote_ref, remote_path };
    return d;
}

// Unique and without account, so its uid is plain WINDOWS_ERROR: one such notice is live at a
// time, and a newer one replaces it whatever file it names.
NoticeDraft error_opened_file(const QString& path, bool folderish)
{
    NoticeDraft d = draft(Kind::ErrorOpenedFile);
    d.description_key = folderish ? QStringLiteral("WINDOWS_ERROR_OPENED_FOLDER")
                                  : QStringLiteral("WINDOWS_ERROR_OPENED_FILE");
    d.description_values = QStringList { short_name(path), QString::fromLatin1(APP_NAME) };
    return d;
}

// Also unique and without account: a second long path replaces the first in memory and, as the
// kind is persistent, in its stored row.
NoticeDraft long_path_error(const QString& path)
{
    NoticeDraft d = draft(Kind::LongPathError);
    d.description_values = QStringList { short_name(path) };
    return d;
}

NoticeDraft invalid_credential(const QString& engine_uid)
{
    // Unique per account: repeated refusals replace one notice, and its uid INVALID_CREDENTIALS_e1
    // is predictable, which lets _validAuthentication find it.
    NoticeDraft d = draft(Kind::InvalidCredential, engine_uid);
    d.action_args = QVariantList { engine_uid };
    return d;
}

NoticeDraft display_pending_task(const QString& engine_uid, const QString& remote_ref,
    const QString& remote_path, const QString& title)
{
    NoticeDraft d = draft(Kind::DisplayPendingTask);
    // The one text serves three times: raw as the base of the uid, made readable as the title, and
    // raw again as the description's translation key. It must therefore be passed in as a key, not
    // as translated text.
    d.uid_base = title;
    d.title_key = task_title(title);
    d.title_fixed = true;
    d.description_key = title;
    d.description_values = QStringList { remote_path };
    d.action_args = QVariantList { engine_uid, remote_ref, remote_path };
    return d;
}

NoticeDraft concurrent_editing(const QString& filename, const QString& lock_owner)
{
    NoticeDraft d = draft(Kind::ConcurrentEditing);
    d.description_values = QStringList { short_name(filename), lock_owner };
    return d;
}

// Turns underscores into spaces, then starts each run of letters with a capital and lowers the
// rest. A digit or a dot ends a run too: wf.task_NAME2go becomes "Wf.Task Name2Go".
QString task_title(const QString& text)
{
    QString title = text.split(QLatin1Char('_')).join(QLatin1Char(' '));
    bool in_letters = false;
    for (QChar& c : title) {
        if (c.isLetter()) {
            c = in_letters ? c.toLower() : c.toUpper();
            in_letters = true;
        } else {
            in_letters = false;
        }
    }
    return title;
}

// None for an unknown or empty action, which trigger_notification then lets through unchecked. An
// entry must agree with the number of action_args the builders set.
std::optional<int> action_arity(const QString& action)
{
    // Built once on first use, which the language makes thread-safe, and only read afterwards.
    static const QHash<QString, int> arities {
        { QStringLiteral("show_conflicts_resolution"), 1 },
        { QStringLiteral("web_update_token"), 1 },
        { QStringLiteral("open_remote_document"), 3 },
        { QStringLiteral("display_pending_task"), 3 },
    };
    const auto it = arities.constFind(action);
    if (it == arities.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace notices

// ----------------------------------------------------------------- live notices

const Notification* NotificationMap::find(const QString& uid) const
{
    // Returns a pointer into m_items, null when the uid is unknown. A later put or take may leave
    // it dangling, so use it at once and copy what must outlive the lock.
    const auto it = m_index.constFind(uid);
    return it == m_index.constEnd() ? nullptr : &m_items[*it];
}

void NotificationMap::put(const Notification& notice)
{
    // A known uid is replaced where it stands and keeps its place in the order; a new one goes to
    // the end. m_index must always hold the position of each uid in m_items.
    const auto it = m_index.constFind(notice.uid);
    if (it != m_index.constEnd()) {
        m_items[*it] = notice;
        return;
    }
    m_index.insert(notice.uid, m_items.size());
    m_items.push_back(notice);
}

std::optional<Notification> NotificationMap::take(const QString& uid)
{
    const auto it = m_index.constFind(uid);
    if (it == m_index.constEnd())
        return std::nullopt;
    const std::size_t at = *it;
    // Moved out before the erase, which destroys the element.
    Notification notice = std::move(m_items[at]);
    m_items.erase(m_items.begin() + std::ptrdiff_t(at));
    m_index.remove(uid);
    // The items behind the gap moved down by one, so their positions are written again: after
    // taking position 1 of 4, the former 2 and 3 become 1 and 2.
    for (std::size_t i = at; i < m_items.size(); ++i)
        m_index[m_items[i].uid] = i;
    return notice;
}

QStringList NotificationMap::uids() const
{
    // In the order of m_items, so the oldest entry comes first even if its content was replaced
    // since.
    QStringList uids;
    uids.reserve(int(m_items.size()));
    for (const Notification& notice : m_items)
        uids << notice.uid;
    return uids;
}

// ----------------------------------------------------------------- service

DefaultNotificationService::DefaultNotificationService(Manager& manager)
    : m_manager(manager)
    , m_clock(&real_clock())
{
    // Without these registrations a queued signal that carries one of the types could not be
    // delivered to a receiver on another thread.
    qRegisterMetaType<qferrow::Notification>("qferrow::Notification");
    qRegisterMetaType<std::optional<QString>>("std::optional<QString>");
    qRegisterMetaType<qferrow::DocPair>("qferrow::DocPair");
    load_notifications();
}

void DefaultNotificationService::init_signals()
{
    // Both signals lead to the same wiring. Engines announced before this call are not picked up.
    connect(&m_manager, &Manager::initEngine, this, &DefaultNotificationService::connect_engine);
    connect(&m_manager, &Manager::newEngine, this, &DefaultNotificationService::connect_engine);
}

void DefaultNotificationService::load_notifications()
{
    // The stored notices go straight into the map, with no newNotification for them; a receiver
    // that wants them asks get_notifications.
    const QVector<Notification> stored = m_manager.dao().get_notifications();
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Notification& notice : stored)
        m_notifications.put(notice);
}

NotificationMap DefaultNotificationService::get_notifications(
    const std::optional<QString>& engine, bool include_generic) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Without an account everything is returned, and include_generic plays no part.
    if (!engine)
        return m_notifications;
    NotificationMap result;
    for (const Notification& notice : m_notifications) {
        // A notice with an account passes only for that account; one without passes only when
        // generic ones are wanted.
        if (notice.engine_uid ? *notice.engine_uid == *engine : include_generic)
            result.put(notice);
    }
    return result;
}

std::optional<Notification> DefaultNotificationService::get_notification(const QString& uid) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Copied while the mutex is held, because the pointer from find is not valid beyond it.
    if (const Notification* notice = m_notifications.find(uid))
        return *notice;
    return std::nullopt;
}

// Reads m_notifications without locking: the caller must hold m_mutex, as send_notification does.
QString DefaultNotificationService::free_uid(const Notification& notice) const
{
    // Two notices of one kind and account within a second share their uid:
    // a different one gets a number rather than replacing the first, the
    // same one again replaces it.
    if (notice.is_unique())
        return notice.uid;
    // The same notice again later (a file given up once more) takes the
    // place of the one shown rather than showing twice.
    const int stamp = notice.uid.lastIndexOf(QLatin1Char('_'));
    // Cuts the second off: ERROR_e1_1700000000 is searched as ERROR_e1_. The test skips a uid with
    // no underscore, or with only a leading one.
    if (stamp > 0) {
        const QString base = notice.uid.left(stamp + 1);
        // The base alone is too broad, so account, flags and both texts must agree too. Returning
        // the live uid makes the caller replace that notice and update its row.
        for (const Notification& live : m_notifications) {
            if (live.uid.startsWith(base) && live.engine_uid == notice.engine_uid
                && live.flags == notice.flags && live.title == notice.title
                && live.description == notice.description)
                return live.uid;
        }
    }
    QString uid = notice.uid;
    // If X is live with another description, X_2 is tried, then X_3, until one is free or shows
    // the same description.
    for (int n = 2;; ++n) {
        const Notification* live = m_notifications.find(uid);
        if (!live || live->description == notice.description)
            return uid;
        uid = notice.uid + QLatin1Char('_') + QString::number(n);
    }
}

Notification DefaultNotificationService::send_notification(Notification notice)
{
    log->info("Sending {}", u8(repr(notice)));
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Comes first, because both the stored row and the map are keyed by the final uid.
        notice.uid = free_uid(notice);
        if (notice.is_persistent()) {
            // The database is written with the mutex held, so no other send or discard can slip in
            // between the row and the map.
            dao::ManagerDAO& dao = m_manager.dao();
            if (m_notifications.contains(notice.uid)) {
                dao.update_notification(notice);
            } else {
                try {
                    dao.insert_notification(notice);
                } catch (const dao::IntegrityError&) {
                    // Discarded earlier, its row stayed.
                    dao.update_notification(notice);
                }
                // The table is kept to MAX_STORED rows; what it drops leaves the map as well, or
                // it would stay live without a row.
                for (const QString& uid : dao.trim_notifications(MAX_STORED)) {
                    log->debug("Stored notification {} dropped, too old", u8(uid));
                    m_notifications.take(uid);
                }
            }
        }
        m_notifications.put(notice);
    }
    // Emitted after the lock's block has ended: a slot that runs directly and calls this service
    // would otherwise block on the mutex its own thread holds.
    Q_EMIT newNotification(notice);
    // The uid may differ from the one passed in, so callers must use the returned notice.
    return notice;
}

Notification DefaultNotificationService::send(const NoticeDraft& draft)
{
    // Takes the second from m_clock and not from the system, so the uid follows the service's
    // clock.
    return send_notification(draft.build(m_clock->epoch_seconds()));
}

void DefaultNotificationService::trigger_notification(const QString& uid)
{
    // Called from the D-Bus and notification-centre callbacks too: copied
    // under the mutex, acted on outside it.
    const std::optional<Notification> notice = get_notification(uid);
    log->info(
        "Trigger notification: {} = {}", u8(uid), notice ? u8(repr(*notice)) : std::string("None"));
    if (!notice)
        return;
    // A notice that is not actionable skips this part but may still be discarded below.
    if (notice->is_actionable()) {
        const auto arity = notices::action_arity(notice->action);
        // On a mismatch the action is not emitted, yet the notice still goes if it is discarded on
        // trigger. An action with no known count is emitted as it is.
        if (arity && *arity != notice->action_args.size())
            // A notice stored before its arguments were: the action would
            // run without its account.
            log->error("Notification {}: action {} needs {} arguments, has {}", u8(uid),
                u8(notice->action), *arity, notice->action_args.size());
        else
            Q_EMIT triggerNotification(notice->action, notice->action_args);
    }
    if (notice->is_discard_on_trigger())
        discard_notification(uid);
}

void DefaultNotificationService::discard_notification(const QString& uid)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        bool remove = false;
        // Taken off the live map in any case. An unknown uid leaves remove false, so its row, if
        // there is one, is marked as discarded and not deleted.
        if (const auto notice = m_notifications.take(uid))
            remove = notice->is_remove_on_discard();
        if (remove)
            m_manager.dao().remove_notification(uid);
        else
            m_manager.dao().discard_notification(uid);
    }
    // Sent after the lock is released, and also for a uid that was not live, so receivers must
    // bear one they do not know.
    Q_EMIT discardNotification(uid);
}

void DefaultNotificationService::dismiss_notification(const QString& uid)
{
    // Copied first, since discard_notification takes the notice out of the map and its flags are
    // needed afterwards.
    const std::optional<Notification> notice = get_notification(uid);
    discard_notification(uid);
    // For such a persistent notice the discard only marks the row, so it is deleted here as well.
    // The mutex is taken anew because discard_notification locks it itself.
    if (notice && notice->is_persistent() && !notice->is_remove_on_discard()
        && !notice->is_discardable()) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_manager.dao().remove_notification(uid);
    }
}

QStringList DefaultNotificationService::drop_settled(const QString& engine_uid,
    const QVector<DocPair>& conflicts, const QVector<DocPair>& errors)
{
    // The descriptions the notices of the pairs still in that state have.
    QSet<QString> conflicted;
    // The notice holds no row id, so pairs are matched by building the same description again. The
    // 0 affects only the uid, which is not used here.
    for (const DocPair& pair : conflicts)
        conflicted.insert(notices::conflict(engine_uid, pair).build(0).description);
    QSet<QString> failed;
    for (const DocPair& pair : errors)
        failed.insert(notices::error(engine_uid, pair).build(0).description);
    // The closing underscore keeps account e1 from matching the notices of e10.
    const QString conflict_prefix = QStringLiteral("CONFLICT_FILE_") + engine_uid + QLatin1Char('_');
    const QString error_prefix = QStringLiteral("ERROR_") + engine_uid + QLatin1Char('_');
    // Collected first and discarded after the lock: discard_notification takes the same mutex and
    // would change the map under the loop.
    QStringList settled;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const Notification& notice : m_notifications) {
            if (notice.engine_uid != engine_uid)
                continue;
            // Each prefix is checked against its own set: a conflict notice goes even if the same
            // file is now in error. Two files with the same short name share a description, so
            // their notices stay while either is in that state.
            if ((notice.uid.startsWith(conflict_prefix) && !conflicted.contains(notice.description))
                || (notice.uid.startsWith(error_prefix) && !failed.contains(notice.description)))
                settled << notice.uid;
        }
    }
    for (const QString& uid : settled) {
        log->info("Notification {} goes: its file is no longer in that state", u8(uid));
        discard_notification(uid);
    }
    return settled;
}

// ----------------------------------------------------------------- wiring

Engine* DefaultNotificationService::engine_of(const QString& engine_uid) const
{
    // Null when the manager no longer has the account; callers use this to drop late signals.
    return m_manager.get_engine(engine_uid);
}

// An exception must not leave a slot, as Qt does not support that, so standard ones end here as a
// log line naming the slot. The body runs before this returns, which is why callers may capture
// their arguments by reference.
void DefaultNotificationService::guarded(const char* slot, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& error) {
        log->error("Notification slot {} failed: {}", slot, error.what());
    }
}

void DefaultNotificationService::connect_engine(Engine* engine)
{
    if (!engine)
        return;
    // The uid, not the sender: a queued signal of an engine deleted meanwhile
    // finds no account and gives no notice.
    const QString uid = engine->uid();
    auto* self = this;
    // Passing this as the context ends the connection with the service and makes a signal from
    // another thread run on the service's thread.
    connect(engine, &Engine::newConflict, this,
        [self, uid](qint64 row_id) { self->_newConflict(uid, row_id); });
    connect(engine, &Engine::newError, this,
        [self, uid](qint64 row_id) { self->_newError(uid, row_id); });
    connect(engine, &Engine::newReadonly, this,
        [self, uid](const QString& name, const std::optional<QString>& parent) {
            self->_newReadonly(uid, name, parent);
        });
    connect(engine, &Engine::deleteReadonly, this,
        [self, uid](const QString& name) { self->_deleteReadonly(uid, name); });
    connect(engine, &Engine::newLocked, this,
        [self, uid](const QString& name, const QString& owner, const QDateTime& when) {
            self->_newLocked(uid, name, owner, when);
        });
    // Works as a pair with online below: one gives the credentials notice, the other withdraws it.
    connect(engine, &Engine::invalidAuthentication, this,
        [self, uid] { self->_invalidAuthentication(uid); });
    connect(engine, &Engine::online, this, [self, uid] { self->_validAuthentication(uid); });
    connect(engine, &Engine::errorOpenedFile, this,
        [self, uid](const DocPair& pair) { self->_errorOpenedFile(uid, pair); });
    connect(engine, &Engine::longPathError, this,
        [self, uid](const DocPair& pair) { self->_longPathError(uid, pair); });
    connect(engine, &Engine::directTranferError, this,
        [self, uid](const QString& path) { self->_direct_transfer_error(uid, path); });
    // The signal brings its own account beside the captured uid: the uid checks that the engine
    // still exists, the account goes into the action's arguments.
    connect(engine, &Engine::directTransferSessionFinished, this,
        [self, uid](const QString& account, const QString& ref, const QString& path) {
            self->_direct_transfer_session_finshed(uid, account, ref, path);
        });
    connect(engine, &Engine::displayPendingTask, this,
        [self, uid](const QString& account, const QString& ref, const QString& path,
            const QString& title) { self->_display_pending_task(uid, account, ref, path, title); });
    // Refused while it was built (a token revoked meanwhile), before this
    // connection existed: the notice is given now.
    if (engine->has_invalid_credentials())
        _invalidAuthentication(uid);
}

void DefaultNotificationService::_newConflict(const QString& engine_uid, qint64 row_id)
{
    guarded("newConflict", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        // The signal carries only a row id, and the row may be gone by the time the slot runs;
        // then there is nothing to show.
        const auto pair = engine->dao().get_state_from_id(row_id);
        if (!pair)
            return;
        send(notices::conflict(engine_uid, *pair));
    });
}

void DefaultNotificationService::_newError(const QString& engine_uid, qint64 row_id)
{
    guarded("newError", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        // Read at this moment, so the notice shows the pair's current name and not the one it had
        // when the signal was sent.
        const auto pair = engine->dao().get_state_from_id(row_id);
        if (!pair)
            return;
        send(notices::error(engine_uid, *pair));
    });
}

void DefaultNotificationService::_newReadonly(
    const QString& engine_uid, const QString& filename, const std::optional<QString>& parent)
{
    guarded("newReadonly", [&] {
        // The engine is looked up only to see that it still exists; the texts need nothing from
        // it.
        if (engine_of(engine_uid))
            send(notices::read_only(engine_uid, filename, parent));
    });
}

void DefaultNotificationService::_deleteReadonly(const QString& engine_uid, const QString& filename)
{
    guarded("deleteReadonly", [&] {
        if (engine_of(engine_uid))
            send(notices::delete_read_only(engine_uid, filename));
    });
}

void DefaultNotificationService::_newLocked(const QString& engine_uid, const QString& filename,
    const QString& lock_owner, const QDateTime& lock_created)
{
    guarded("newLocked", [&] {
        if (engine_of(engine_uid))
            send(notices::locked(engine_uid, filename, lock_owner, lock_created));
    });
}

void DefaultNotificationService::_invalidAuthentication(const QString& engine_uid)
{
    guarded("invalidAuthentication", [&] {
        if (engine_of(engine_uid))
            send(notices::invalid_credential(engine_uid));
    });
}

void DefaultNotificationService::_validAuthentication(const QString& engine_uid)
{
    guarded("online", [&] {
        // Must equal what make_uid gives for the unique InvalidCredential kind: its base, an
        // underscore and the account, with no second.
        const QString uid = QStringLiteral("INVALID_CREDENTIALS_") + engine_uid;
        // Every account going online would otherwise touch the database.
        if (get_notification(uid))
            discard_notification(uid);
    });
}

void DefaultNotificationService::_errorOpenedFile(const QString& engine_uid, const DocPair& pair)
{
    guarded("errorOpenedFile", [&] {
        // The notice is generic, so engine_uid serves only for the check above and is not kept.
        // folderish chooses between the folder and the file text.
        if (engine_of(engine_uid))
            send(notices::error_opened_file(pair.local_path, pair.folderish));
    });
}

void DefaultNotificationService::_longPathError(const QString& engine_uid, const DocPair& pair)
{
    guarded("longPathError", [&] {
        if (engine_of(engine_uid))
            send(notices::long_path_error(pair.local_path));
    });
}

void DefaultNotificationService::_direct_transfer_error(
    const QString& engine_uid, const QString& path)
{
    guarded("directTranferError", [&] {
        if (engine_of(engine_uid))
            send(notices::direct_transfer_error(path));
    });
}

void DefaultNotificationService::_direct_transfer_session_finshed(const QString& engine_uid,
    const QString& uid, const QString& remote_ref, const QString& remote_path)
{
    guarded("directTransferSessionFinished", [&] {
        // uid here is the account the signal named, and it ends up in the action's arguments.
        if (engine_of(engine_uid))
            send(notices::direct_transfer_session_finished(uid, remote_ref, remote_path));
    });
}

void DefaultNotificationService::_display_pending_task(const QString& engine_uid,
    const QString& uid, const QString& remote_ref, const QString& remote_path, const QString& title)
{
    guarded("displayPendingTask", [&] {
        if (engine_of(engine_uid))
            send(notices::display_pending_task(uid, remote_ref, remote_path, title));
    });
}

void DefaultNotificationService::_directEditLockError(
    const QString& action, const QString& filename, const QString& ref)
{
    guarded("directEditLockError", [&] {
        // Tested before the builder is called, so an unexpected action is logged as information
        // and not as a failed slot.
        if (action != QLatin1String("lock") && action != QLatin1String("unlock")) {
            log->info("Direct Edit LockError not handled: {}", u8(action));
            return;
        }
        send(notices::direct_edit_error_lock(action, filename, ref));
    });
}

void DefaultNotificationService::_directEditStarting(
    const QString& hostname, const QString& filename)
{
    // Direct Edit's slots check no engine: their arguments name no account, and their notices are
    // generic.
    guarded("directEditStarting", [&] { send(notices::direct_edit_starting(hostname, filename)); });
}

void DefaultNotificationService::_directEditForbidden(
    const QString& doc_id, const QString& hostname, const QString& user)
{
    guarded("directEditForbidden",
        [&] { send(notices::direct_edit_forbidden(doc_id, hostname, user)); });
}

void DefaultNotificationService::_directEditReadonly(const QString& filename)
{
    guarded("directEditReadonly", [&] { send(notices::direct_edit_read_only(filename)); });
}

void DefaultNotificationService::_directEditLocked(
    const QString& filename, const QString& lock_owner, const QDateTime& lock_created)
{
    guarded("directEditLocked",
        [&] { send(notices::direct_edit_locked(filename, lock_owner, lock_created)); });
}

void DefaultNotificationService::_directEditUpdated(const QString& filename)
{
    guarded("directEditUploadCompleted", [&] { send(notices::direct_edit_updated(filename)); });
}

void DefaultNotificationService::_concurrentLocked(
    const QString& filename, const QString& lock_owner)
{
    guarded("concurrentAlreadyLocked",
        [&] { send(notices::concurrent_editing(filename, lock_owner)); });
}

void DefaultNotificationService::_lockDocument(const QString& filename)
{
    // Shares its builder with _unlockDocument; the flag alone picks the uid base and the
    // description.
    guarded("documentLocked", [&] { send(notices::lock(filename, true)); });
}

void DefaultNotificationService::_unlockDocument(const QString& filename)
{
    guarded("documentUnlocked", [&] { send(notices::lock(filename, false)); });
}

} // namespace qferrow
