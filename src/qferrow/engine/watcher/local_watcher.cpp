/*
 * Turns file-system events into changes of the recorded pairs, the rows that tie a local item to
 * its remote document. An observer calls FerrowFSEventHandler, which deals with office lock files
 * and puts the event in a mutex-guarded FIFO that the loop in execute() empties about once a
 * second. The order in execute() matters: observer first, full scan next, sweeps after that.
 * handle_event() filters an event, then routes it by its type and by whether its path has a pair.
 * Events on a pair held elsewhere can wait in m_deferred, and items that replace one of the other
 * kind wait in m_type_changes; empty_events() takes both into account.
 */
#include "qferrow/engine/watcher/local_watcher.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/tracing.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.watcher.local_watcher");

std::string s(const QString& text)
{
    return text.toStdString();
}

// Seconds before a file still being written is looked at again.
constexpr int CHANGING_DELAY = 2;
// Sweeps (about a second each) an event waits for a pair a processor holds.
constexpr int DEFERRED_SWEEPS = 60;

// Ends the calling thread's registered action on every way out.
struct ActionScope
{
    explicit ActionScope(const QString& type) { Action::start(type); }
    ~ActionScope() { Action::finish_action(); }
};

QString event_text(const FileSystemEvent& event)
{
    return event.repr();
}

// A permission that is not recorded counts as refused, so a folder whose flag is unset is treated
// as read-only by the move rules in handle_creation_without_pair().
bool can_create_child(const DocPair& pair)
{
    return pair.remote_can_create_child.value_or(false);
}

} // namespace

// ----------------------------------------------------------------- WatchdogQueue

void WatchdogQueue::put(const FileSystemEvent& event)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(event);
}

// Does not wait for an event: an empty queue gives nullopt at once, which is how execute() knows
// that a sweep has drained the FIFO.
std::optional<FileSystemEvent> WatchdogQueue::get()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_events.empty())
        return std::nullopt;
    // Front and pop happen under one lock, so an event cannot be handed out twice. The move leaves
    // an emptied element behind, which pop_front() then drops.
    FileSystemEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

// The answer holds for the moment of the lock: the observer may put an event right after. Callers
// that need more, such as empty_events(), combine it with the other places an event can be.
bool WatchdogQueue::empty() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events.empty();
}

int WatchdogQueue::size() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int>(m_events.size());
}

// ----------------------------------------------------------------- FerrowFSEventHandler

FerrowFSEventHandler::FerrowFSEventHandler(
    WatchdogQueue& watchdog_queue, const QStringList& ignore_patterns, Engine* engine)
    : PatternMatchingEventHandler(ignore_patterns)
    , m_queue(watchdog_queue)
    , m_engine(engine)
{ }

QString FerrowFSEventHandler::to_string() const
{
    const auto quoted = [](const QStringList& list) {
        QStringList items;
        for (const QString& item : list)
            items << repr(item);
        return items.join(QStringLiteral(", "));
    };
    const auto boolean
        = [](bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); };
    return QStringLiteral("<FerrowFSEventHandler patterns=[%1], ignore_patterns=[%2], "
                          "ignore_directories=%3, case_sensitive=%4>")
        .arg(quoted(patterns()), quoted(ignore_patterns()), boolean(ignore_directories()),
            boolean(case_sensitive()));
}

// Counts the event, tries the lock-file handling, then queues the event whatever came of that. The
// lock requests run in the calling thread before the put, so a slow answer from the server delays
// the arrival of this event in the FIFO.
void FerrowFSEventHandler::on_any_event(const FileSystemEvent& event)
{
    m_counter.fetch_add(1);
    log->debug("Queueing watchdog: {}", s(event_text(event)));
    if (m_engine && !event.is_directory) {
        try {
            handle_lock_file(event);
        } catch (const std::exception& error) {
            // A refused or failed lock request must not stop event delivery.
            log->warn("Cannot handle the lock file {}: {}", s(event.src_path), error.what());
        } catch (...) {
            log->warn("Cannot handle the lock file {}", s(event.src_path));
        }
    }
    m_queue.put(event);
}

// Takes the lock on a document when an office program creates its lock file beside it, and gives
// it back when that file is deleted. Other event types return at once, as a lock file that is
// merely rewritten changes nothing.
void FerrowFSEventHandler::handle_lock_file(const FileSystemEvent& event)
{
    if (event.event_type != QLatin1String("created")
        && event.event_type != QLatin1String("deleted"))
        return;
    // The name alone decides which lookup runs: "~$report.docx" goes to the first,
    // ".~lock.report.odt#" to the second. For other names `document` keeps its two empty strings,
    // and the empty path ends the method below before a request is made.
    const QString name = QFileInfo(event.src_path).fileName();
    std::pair<QString, QString> document;
    if (name.startsWith(QLatin1String("~$")))
        document = find_real_office_file(event.src_path);
    else if (name.startsWith(QLatin1String(".~lock.")) && name.endsWith(QLatin1Char('#')))
        document = find_real_libreoffice_file(event.src_path);
    const auto& [path, doc_name] = document;
    if (path.isEmpty())
        return;

    // Raises when the document is not managed by a bound account.
    m_engine->manager().get_metadata_infos(path);
    const QString remote_ref = LocalClientMixin::get_path_remote_id(path);
    // The uid is what follows the last '#': "a#b#c" gives "c", and a reference without '#' is
    // taken whole. An empty reference gives an empty uid, with which nothing can be locked.
    const QString uid = remote_ref.section(QLatin1Char('#'), -1);
    Remote* remote = m_engine->remote();
    if (uid.isEmpty() || !remote)
        return;
    ProcessAutoLockerWorker& autolock = m_engine->manager().autolock_service();
    if (event.event_type == QLatin1String("created")) {
        // Asked before locking: a document that already has an owner is left as it is, and its
        // name and owner are signalled instead of documentLocked.
        const QJsonObject status = remote->documents().fetch_lock_status(uid);
        if (status.contains(QStringLiteral("lockOwner"))) {
            const QString owner = status.value(QStringLiteral("lockOwner")).toString();
            log->info("{} already locked by {}", s(doc_name), s(owner));
            Q_EMIT autolock.concurrentAlreadyLocked(doc_name, owner);
            return;
        }
        remote->lock(uid);
        Q_EMIT autolock.documentLocked(doc_name);
        log->info("LOCKED {}", s(doc_name));
    } else {
        remote->unlock(uid);
        Q_EMIT autolock.documentUnlocked(doc_name);
        log->info("UNLOCKED {}", s(doc_name));
    }
}

// ----------------------------------------------------------------- LocalWatcher

qint64 LocalWatcher::rescan_interval_ns()
{
    // The unwatched folders are scanned as often as the server is asked.
    return std::max<qint64>(1, options().get_int(QStringLiteral("delay"))) * 1000000000LL;
}

// Keeps references to the engine, its DAO and its local client, so these must outlive the watcher.
// No observer exists yet: setup_watchdog() makes one when execute() runs.
LocalWatcher::LocalWatcher(Engine& engine, dao::EngineDAO& dao)
    : EngineWorker(engine, QStringLiteral("LocalWatcher"))
    , m_engine(engine)
    , m_dao(dao)
    , m_local(engine.local())
{ }

LocalWatcher::~LocalWatcher()
{
    // The loop uses this object's members: it must be over first.
    stop();
    // An observer can still be here after the loop has ended, because stop_watchdog() returns
    // early when the synchronization feature is off. It is stopped and joined before the members
    // it uses are destroyed.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_observer) {
        m_observer->stop();
        m_observer->join();
    }
}

// The pattern is anchored, so the whole name must match and not just a part of it. Being static,
// it is compiled once, at the first call.
bool LocalWatcher::is_text_edit_tmp_file(const QString& name)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QString::fromLatin1(TEXT_EDIT_TMP_FILE_PATTERN)));
    return pattern.match(name).hasMatch();
}

// Tells whether nothing is left to handle, for callers on other threads. It answers false as soon
// as one stage still holds something, and it has to look at the stages in the order an event
// passes through them, or one that moves on during the check could be missed.
bool LocalWatcher::empty_events() const
{
    // In the order events travel: the observer hands them to the FIFO, the
    // loop keeps the one it took in hand until it is handled.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_observer && !m_observer->idle())
            return false;
    }
    // The FIFO is read before m_in_hand on purpose: the loop sets m_in_hand before it takes an
    // event out, so one that leaves the queue between these two reads is still seen in hand.
    if (!m_watchdog_queue.empty() || m_in_hand.load() || m_deferred_count.load() != 0)
        return false;
    // A type change whose old pair went since the last sweep: its new item
    // is still to be recorded. One whose old pair is still there is the
    // queue's (or its error's) to wait for.
    if (m_type_change_count.load() == 0)
        return true;
    // Copied under the mutex and examined after it is released, so that the database lookups below
    // do not hold up the loop when it adds or settles a type change.
    std::vector<TypeChange> waiting;
    {
        std::lock_guard<std::mutex> guard(m_type_changes_mutex);
        waiting = m_type_changes;
    }
    for (const TypeChange& change : waiting) {
        // With a change noted for pair 7 at "a/b", the account is busy once pair 7 is gone or has
        // another path, since settle_type_changes() then has "a/b" to look at. While pair 7 still
        // has that path, this change does not count.
        const auto old = m_dao.get_state_from_id(change.pair_id);
        if (!old || old->local_path != change.path)
            return false;
    }
    return true;
}

QVariantMap LocalWatcher::own_metrics() const
{
    QVariantMap metrics { { QStringLiteral("last_local_scan_time"), m_last_local_scan_time.load() },
        { QStringLiteral("new_files"), m_new_files.load() },
        { QStringLiteral("update_files"), m_update_files.load() },
        { QStringLiteral("delete_files"), m_delete_files_count.load() },
        { QStringLiteral("last_event"), m_last_event.load() },
        { QStringLiteral("unwatched_folders"), m_unwatched.load() } };
    std::lock_guard<std::mutex> guard(m_lock);
    // "fs_events" is missing until a first handler exists. stop_watchdog() drops the observer but
    // keeps the handler, so the count can still be read after the loop has ended.
    if (m_handler)
        metrics.insert(QStringLiteral("fs_events"), m_handler->counter());
    return metrics;
}

// Runs the watcher's thread. If the root folder is missing it signals that and returns; otherwise
// the outer loop has no break and is left by an exception, such as the ThreadInterrupt that
// handle_watchdog_event() lets through. The catch block is therefore the usual way out, and the
// place where the observer gets stopped.
void LocalWatcher::execute()
{
    // In hand from before an event leaves the FIFO until it is handled, and
    // during the scans: the account is not idle meanwhile.
    m_in_hand.store(true);
    qint64 rescan_unwatched_due = 0;
    try {
        if (!m_local.exists(QString())) {
            Q_EMIT rootDeleted();
        } else {
            // Watching starts before the scan so that a change made while the tree is being read
            // is queued rather than lost. An event on something the scan has already recorded
            // simply meets a known pair later.
            setup_watchdog();
            scan();
            settle_type_changes();
            if (LINUX)
                update_local_status();
            // The full scan just covered the unwatched trees.
            count_unwatched();
            rescan_unwatched_due = clock().monotonic_ns() + rescan_interval_ns();
            for (;;) {
                m_in_hand.store(false);
                // A one-second pause gathers a burst (a copied tree) into one sweep.
                for (int tick = 0; tick < 10; ++tick) {
                    // The pause is cut into ten steps of 100 ms so that interact() gets its turn
                    // within about a tenth of a second instead of after a full second.
                    interact();
                    clock().sleep(std::chrono::milliseconds(100));
                }
                // Older than anything in the FIFO: handled first.
                m_in_hand.store(true);
                // The list is emptied before it is walked, because handling an event may put it
                // back into m_deferred. An event taken with 1 sweep and put off again returns with
                // 2, in the new list, and is not met again in this same round.
                for (const auto& [event, sweeps] : std::exchange(m_deferred, {})) {
                    // Passes the event's age to handle_watchdog_event_on_known_pair(), which
                    // stores it plus one if it defers the event again. It goes back to 0
                    // afterwards, so that events from the FIFO start their count afresh.
                    m_deferred_sweeps = sweeps;
                    handle_watchdog_event(event);
                    m_deferred_sweeps = 0;
                    interact();
                }
                // m_deferred itself is used by the loop's thread without a lock; this atomic count
                // is what empty_events() reads from other threads. It is set here too, so that it
                // falls to 0 when no event was put off again.
                m_deferred_count.store(m_deferred.size());
                for (;;) {
                    // Must come before get(), as empty_events() relies on it. The break leaves the
                    // flag set, so settling type changes and rescanning unwatched folders still
                    // count as work; the top of the outer loop clears it.
                    m_in_hand.store(true);
                    const auto event = m_watchdog_queue.get();
                    if (!event)
                        break;
                    handle_watchdog_event(*event);
                    interact();
                }
                settle_type_changes();
                // On the remote watcher's schedule: what changes there comes
                // as no event.
                if (clock().monotonic_ns() >= rescan_unwatched_due && rescan_unwatched())
                    rescan_unwatched_due = clock().monotonic_ns() + rescan_interval_ns();
            }
        }
    } catch (...) {
        // Cleared first, or the account would look busy for good once the thread has ended.
        // stop_watchdog() needs m_lock held, and the exception goes on to the caller unchanged.
        m_in_hand.store(false);
        std::lock_guard<std::mutex> guard(m_lock);
        stop_watchdog();
        throw;
    }
    m_in_hand.store(false);
    std::lock_guard<std::mutex> guard(m_lock);
    stop_watchdog();
}

// Refreshes the number of folders that no watch covers and returns their paths. It logs when the
// number differs from the last one: from 3 to 3 it stays silent, from 3 to 0 it says that every
// folder is watched again.
QStringList LocalWatcher::count_unwatched()
{
    QStringList folders;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_observer)
            folders = m_observer->unwatched_folders();
    }
    // Both sides of the comparison are cleaned, so a trailing or doubled slash does not hide that
    // the base folder itself is in the list.
    const QString base = QDir::cleanPath(m_local.base_folder());
    const bool whole_tree = std::any_of(folders.cbegin(), folders.cend(),
        [&base](const QString& folder) { return QDir::cleanPath(folder) == base; });
    // When the base folder is unwatched, so is the tree below it, and the list's length says
    // little. The number of folders scanned stands in for it, at least 1 so that the state is not
    // reported as zero.
    const int count = whole_tree ? std::max(1, m_folders_scanned) : folders.size();
    const int before = m_unwatched.exchange(count);
    if (count != before) {
        if (folders.isEmpty())
            log->info("Every folder of {} is watched again", s(m_local.base_folder()));
        else if (whole_tree)
            log->warn("{} folders of {} are left unwatched, inotify having no watch or instance "
                      "left for any: they are scanned every {} s",
                count, s(m_local.base_folder()), options().get_int(QStringLiteral("delay")));
        else
            log->warn("{} folders of {} are left unwatched by the inotify watch limit: they are "
                      "scanned every {} s",
                count, s(m_local.base_folder()), options().get_int(QStringLiteral("delay")));
    }
    return folders;
}

void LocalWatcher::setup_watchdog()
{
    ActionScope action(QStringLiteral("Setup watchdog"));
    const QString folder = m_local.base_folder();
    log->info("Watching FS modification on {}", s(folder));
    QStringList patterns;
    // Each suffix becomes a pattern for the end of a name: ".tmp" gives "*.tmp". Suffixes with a
    // '~' get no pattern here, so names that end in them are not dropped on that account before
    // the handler; the is_ignored() check in handle_event() comes later.
    for (const QString& suffix : options().get_list(QStringLiteral("ignored_suffixes"))) {
        if (!suffix.contains(QLatin1Char('~')))
            patterns << QLatin1Char('*') + suffix;
    }
    auto handler = std::make_unique<FerrowFSEventHandler>(m_watchdog_queue, patterns, &m_engine);
    auto observer = std::make_unique<Observer>();
    observer->schedule(handler.get(), folder, true);
    std::lock_guard<std::mutex> guard(m_lock);
    // A previous run's observer is stopped on its way out; never two at once.
    if (m_observer) {
        // The old observer was given a bare pointer to the old handler, which the assignment to
        // m_handler below destroys. Its thread has to be over before that.
        m_observer->stop();
        m_observer->join();
    }
    m_handler = std::move(handler);
    m_observer = std::move(observer);
    // Without this feature the observer is kept but not started, so no events arrive through it.
    // stop_watchdog() tests the same feature and leaves such an observer alone.
    if (feature().synchronization())
        m_observer->start();
}

void LocalWatcher::stop_watchdog()
{
    // Called with m_lock held.
    if (!feature().synchronization())
        return;
    if (!m_observer) {
        log->info("No existing FS observer reference");
        return;
    }
    log->info("Stopping the FS Observer thread");
    try {
        // A failure here is logged and goes no further: this also runs inside the catch block of
        // execute(), where a second exception would replace the one being passed on. The observer
        // is dropped either way.
        m_observer->stop();
        m_observer->join();
    } catch (const std::exception& error) {
        log->warn("Cannot stop the FS observer: {}", error.what());
    }
    m_observer.reset();
}

// ----------------------------------------------------------------- events

void LocalWatcher::handle_watchdog_event(const FileSystemEvent& event)
{
    ActionScope action(QStringLiteral("Handle watchdog event"));
    m_last_event.store(current_milli_time());
    struct Count
    {
        // Counts in the destructor, so an event is added once it is finished with, however that
        // ends: handled, ignored by an early return, failed or interrupted.
        std::atomic<qint64>& count;
        ~Count() { count.fetch_add(1); }
    } counted { m_handled };
    try {
        handle_event(event);
    } catch (const ThreadInterrupt&) {
        // An interruption has to reach execute(), or the thread could not be ended during an
        // event. Other exceptions stop in this method, so that one bad event does not end the
        // loop. This clause must stay ahead of the general ones.
        throw;
    } catch (const OSError& error) {
        handle_os_error(event, error);
    } catch (const std::exception& error) {
        // The crash report gets the error itself first, then the log line.
        capture_exception(error);
        log->error("Watchdog exception: {}", error.what());
    } catch (...) {
        log->error("Watchdog exception: {}", s(describe_exception(std::current_exception())));
    }
}

// Reports a clash of names, the EEXIST case; other errors are just logged. The normalized source
// path is looked for on disk first, then the normalized destination, and the first one found is
// signalled together with the name the event carried.
void LocalWatcher::handle_os_error(const FileSystemEvent& event, const OSError& error)
{
    if (error.errnum() != EEXIST) {
        log->error("Watchdog OS exception: {}", error.what());
        return;
    }
    if (event.event_type == QLatin1String("created"))
        return;
    log->warn("Cannot synchronize both files with same name: {}", error.what());
    const QString src = normalize_event_filename(event.src_path, false);
    if (QFileInfo::exists(src)) {
        Q_EMIT fileAlreadyExists(src, event.src_path);
        return;
    }
    if (event.dest_path.isEmpty())
        return;
    const QString dest = normalize_event_filename(event.dest_path, false);
    if (QFileInfo::exists(dest)) {
        Q_EMIT fileAlreadyExists(dest, event.dest_path);
        return;
    }
    log->error("Watchdog OS exception: {}", error.what());
}

// Filters come first, from the cheapest to those that need the disk or the database: empty path,
// kind of entry, rename to the normalized name, the root, ignored and temporary names. What passes
// is looked up by its relative path and goes to the known-pair methods or to those for items
// without a pair. Their order matters, as later steps count on the earlier ones having returned.
void LocalWatcher::handle_event(const FileSystemEvent& event)
{
    if (event.src_path.isEmpty()) {
        log->warn("Skipping event without a source path: {}", s(event_text(event)));
        return;
    }
    const bool is_move = event.event_type == QLatin1String("moved");
    if (is_move)
        log->info("Handling watchdog event [{}] on {} to {}", s(event.event_type),
            s(event.src_path), s(event.dest_path));
    else
        log->info("Handling watchdog event [{}] on {}", s(event.event_type), s(event.src_path));

    const QString src_path = normalize_event_filename(event.src_path, false);
    if (event.event_type != QLatin1String("deleted")) {
        // Links, fifos, sockets and devices are ignored items, decided before
        // get_path(), which would resolve a link to what it points to.
        const QString item = is_move ? event.dest_path : event.src_path;
        // A move is judged by its destination, since the source is no longer there. A missing item
        // passes on: it may have vanished since the event, and the later steps handle that
        // themselves.
        const EntryKind kind = entry_kind(item);
        if (kind != EntryKind::Missing && !m_local.is_synchronisable_entry(item, kind)) {
            // One put in the place of a synchronised item: that item is gone.
            const QString rel = m_local.get_path(item);
            // The call to itself goes one level deep at most, because a "deleted" event skips this
            // whole block. It makes the old item's pair go through the normal deletion rules.
            if (!is_move && !rel.isEmpty() && m_dao.get_state_from_local(rel))
                handle_event(FileSystemEvent {
                    QStringLiteral("deleted"), event.src_path, {}, event.is_directory });
            return;
        }
    }
    // A rename to the item's own normalized or trimmed name, such as "a.txt " to "a.txt", is not a
    // move to follow: the lookups below use the normalized name already, so the pair would be
    // moved onto itself.
    if (is_move && (event.dest_path == src_path || event.dest_path == event.src_path.trimmed())) {
        log->info("Ignoring move from {} to normalized {}", s(event.src_path), s(event.dest_path));
        return;
    }
    const QString probe = m_local.get_path(src_path);
    if (probe.isEmpty()) {
        // get_path() gives the root for anything outside it too.
        if (QDir::cleanPath(src_path) == QDir::cleanPath(m_local.base_folder()))
            handle_watchdog_root_event(event);
        else
            log->debug("Ignoring event outside the local folder: {}", s(event_text(event)));
        return;
    }
    const QString probe_name = ref_name(probe);
    // Moves are let through, because an ignored source can become an item to send under its new
    // name. handle_move_without_pair() tests the destination name instead.
    if (!is_move && m_local.is_ignored(ref_parent(probe), probe_name)) {
        log->info("Ignoring action on banned file: {}", s(event_text(event)));
        return;
    }
    if (LocalClientMixin::is_temp_file(src_path)) {
        log->info("Ignoring temporary file: {}", s(event_text(event)));
        return;
    }

    // Normalized again, this time with the function's default second argument, now that ignored
    // and temporary names are out of the way. The path obtained here is the key for the lookups
    // that follow.
    const QString real_path = normalize_event_filename(event.src_path);
    const QString rel_path = m_local.get_path(real_path);
    if (rel_path.isEmpty())
        return;

    if (auto pair = m_dao.get_state_from_local(rel_path)) {
        m_engine.manager().osi().send_sync_status(*pair, real_path);
        // For such a pair just a deletion or a move matters: both take it away from where it could
        // not be synchronised, so its row is removed. Other events leave it marked as it is.
        if (pair->pair_state == QLatin1String("unsynchronized")) {
            log->info("Ignoring {} as marked unsynchronized", s(rel_path));
            const bool deleted = event.event_type == QLatin1String("deleted");
            if (deleted || is_move) {
                const QString name
                    = QFileInfo(deleted ? event.src_path : event.dest_path).fileName();
                // The name tested is the one that vanished for a deletion and the new one for a
                // move. If it is a generated temporary name the row stays, and with it the
                // unsynchronized mark.
                if (!is_generated_tmp_file(name).first) {
                    log->info("Removing pair state for {} event: {}", s(event.event_type),
                        s(repr(*pair)));
                    m_dao.remove_state(*pair);
                    // Out of where it could not be synchronised (the top of
                    // the local folder, a read-only folder): where it went, it
                    // is a new item, or nothing would ever send it.
                    if (is_move)
                        handle_move_without_pair(event, rel_path);
                }
            }
            return;
        }
        // Has to come before the quick delete-and-create rule below, which would otherwise turn
        // the old pair into a modified one although a folder now stands where its file was, or the
        // reverse.
        if (!is_move && pair->local_state == QLatin1String("deleted")) {
            // The deletion is on its way: the item of the other kind that
            // took the place waits for it, whoever holds the pair now.
            if (const auto info = m_local.try_get_info(rel_path);
                info && replaced_by_other_kind(*pair, *info)) {
                wait_for_type_change(*pair);
                return;
            }
        }
        if (event.event_type == QLatin1String("created")
            && pair->local_state == QLatin1String("deleted")
            && pair->pair_state == QLatin1String("locally_deleted")) {
            log->info("File has been deleted/created quickly, it must be a replace.");
            // The pending deletion is turned into a change of content, so that the existing
            // document is kept and updated instead of being deleted and created anew. The same
            // object is then passed on below, with these states already set.
            pair->local_state = QStringLiteral("modified");
            pair->remote_state = QStringLiteral("unknown");
            m_dao.update_local_state(*pair, m_local.get_info(rel_path));
        }
        if (is_move)
            handle_move_on_known_pair(*pair, event, rel_path);
        else
            handle_watchdog_event_on_known_pair(*pair, event, rel_path);
        return;
    }

    if (event.event_type == QLatin1String("deleted")) {
        log->info("Unknown pair deleted: {}", s(rel_path));
        return;
    }
    if (is_move) {
        handle_move_without_pair(event, rel_path);
        return;
    }
    // "modified" is accepted along with "created": a path without a pair is new to the database
    // even if its creation was not seen or was ignored at the time.
    if (event.event_type != QLatin1String("created")
        && event.event_type != QLatin1String("modified")) {
        log->info(
            "Unhandled case: {} {} {}", s(event_text(event)), s(rel_path), s(ref_name(rel_path)));
        return;
    }
    handle_creation_without_pair(event, rel_path);
}

// Handles what happens to the local folder itself; types other than these three are ignored. An
// overflow is recognised nowhere else, so such an event has to carry the root as its source path
// to lead to the full comparison.
void LocalWatcher::handle_watchdog_root_event(const FileSystemEvent& event)
{
    if (event.event_type == QLatin1String("deleted")) {
        log->warn("Root has been deleted");
        Q_EMIT rootDeleted();
    } else if (event.event_type == QLatin1String("moved")) {
        const QString destination = normalize_event_filename(event.dest_path);
        log->warn("Root has been moved to {}", s(destination));
        Q_EMIT rootMoved(destination);
    } else if (event.event_type == QLatin1String("overflow")) {
        // The notifier lost events: only a comparison of the whole tree
        // finds what they said.
        log->warn("File-system events were lost, scanning the local folder again");
        full_comparison();
    }
}

// Records a new item and, for a folder, what it already holds. A parent without a pair does not
// stop this; a parent recorded as a file does.
void LocalWatcher::insert_and_scan(const FileInfo& info)
{
    const QString parent = ref_parent(info.path);
    // In a folder that took the place of a file whose pair is still being
    // deleted: the folder is recorded with all it holds once that pair is gone.
    if (const auto folder = m_dao.get_state_from_local(parent); folder && !folder->folderish) {
        log->info(
            "{} waits for its folder: a file that is being deleted had its place", s(info.path));
        return;
    }
    // The row comes before the scan, so that the children find their parent recorded. The scan is
    // needed because a folder may have been filled before its own event was handled.
    m_dao.insert_local_state(info, parent);
    if (info.folderish)
        scan_pair(info.path);
}

// Treats a move whose source was not recorded, or no longer is, as the arrival of an item at the
// destination. Depending on what is there, it becomes a modification of the pair at that path, the
// move of another pair recognised by its remote id, or a new item.
void LocalWatcher::handle_move_without_pair(const FileSystemEvent& event, const QString& rel_path)
{
    const QString dest_name = QFileInfo(event.dest_path).fileName();
    if (m_local.is_ignored(ref_parent(rel_path), dest_name)) {
        log->info("Ignoring move on banned file: {}", s(event_text(event)));
        return;
    }
    const QString dest_path = normalize_event_filename(event.dest_path);
    const QString dest_rel = m_local.get_path(dest_path);
    if (dest_rel.isEmpty())
        return; // moved out of the tree: it had no pair
    const auto info = m_local.try_get_info(dest_rel);
    if (!info)
        return;
    if (const auto dest_pair = m_dao.get_state_from_local(dest_rel)) {
        // An item without a pair (a temporary file) moved over a recorded
        // one: for that one it is new content, not something to drop.
        handle_watchdog_event_on_known_pair(*dest_pair,
            FileSystemEvent { QStringLiteral("modified"), dest_path, {}, info->folderish },
            dest_rel);
        return;
    }
    // The remote id stored with the item can name a pair recorded elsewhere. If nothing exists at
    // that pair's path any more, the item is that one, moved again, and the pair follows it. If
    // something does, the pair stays with it.
    if (!info->remote_ref.isEmpty()) {
        const auto origin = m_dao.get_normal_state_from_remote(info->remote_ref);
        if (origin && !m_local.exists(origin->local_path)) {
            log->info("Pair re-moved detected for {}", s(repr(*origin)));
            handle_move_on_known_pair(*origin, event, rel_path);
            return;
        }
    }
    insert_and_scan(*info);
}

// Uses the remote id found on the item to tell a new file from a moved or copied one. No id, or an
// id without a pair, means new. With a pair, a missing origin means a move, and an existing origin
// means a copy unless the creation times say otherwise.
void LocalWatcher::handle_creation_without_pair(
    const FileSystemEvent& event, const QString& rel_path)
{
    auto info = m_local.try_get_info(rel_path);
    if (!info) {
        log->debug("Event on a disappeared file: {}", s(event_text(event)));
        return;
    }
    if (!info->remote_ref.isEmpty()) {
        if (auto origin = m_dao.get_normal_state_from_remote(info->remote_ref)) {
            // A non-zero processor means that another thread is working on the pair, and an equal
            // path means that the pair has come to this place since the lookup. In both cases a
            // second record would duplicate it.
            if (origin->processor != 0 || origin->local_path == rel_path) {
                log->debug("Ignore creation or modification as the coming pair is being "
                           "processed: {}",
                    s(rel_path));
                return;
            }
            bool moved = false;
            if (!m_local.exists(origin->local_path)) {
                const auto folder = m_dao.get_state_from_local(ref_parent(rel_path));
                // A destination folder that refuses children cannot receive the document on the
                // server. The pair is marked READONLY and the user is told, rather than a move
                // being queued. A folder without a pair is not taken for a read-only one.
                if (folder && !can_create_child(*folder)) {
                    log->info("Moving to a read-only folder: {} -> {}", s(repr(*origin)),
                        s(repr(*folder)));
                    m_dao.unsynchronize_state(*origin, QStringLiteral("READONLY"));
                    Q_EMIT m_engine.newReadonly(
                        origin->local_name.value_or(ref_name(origin->local_path)),
                        m_engine.folder_notice_name(*folder));
                    return;
                }
                const auto origin_folder = m_dao.get_state_from_local(origin->local_parent_path);
                if (origin_folder && !can_create_child(*origin_folder)) {
                    Q_EMIT m_engine.newReadonly(
                        origin->local_name.value_or(ref_name(origin->local_path)),
                        folder ? m_engine.folder_notice_name(*folder) : std::nullopt);
                    log->info("Converting the move to a create for {} -> {}", s(repr(*origin)),
                        s(rel_path));
                    // Nothing can be moved out of a read-only origin, so the item is to be created
                    // at its new place. Its remote id is removed from the file, or it would still
                    // be matched with the document that stays behind.
                    origin->local_state = QStringLiteral("created");
                    origin->remote_state = QStringLiteral("unknown");
                    m_local.remove_remote_id(rel_path);
                } else {
                    log->info("Move from {} to {}", s(origin->local_path), s(rel_path));
                    origin->local_state = QStringLiteral("moved");
                }
                m_dao.update_local_state(*origin, m_local.get_info(rel_path));
                moved = true;
            } else {
                const qint64 from_marker = get_creation_time(m_local.abspath(origin->local_path));
                const qint64 marker = get_creation_time(info->filepath);
                // Both places exist, so age decides. With a creation time of 200 at the origin and
                // 100 here, the item here is the older: it is the original, moved, and what stands
                // at the origin is a copy made since. With equal times or the reverse, this one is
                // the copy.
                if (event.event_type == QLatin1String("created") && from_marker > marker) {
                    // The item left at the origin is the younger: the copy.
                    log->debug("Found moved file {} (times: from={}, to={})", s(rel_path),
                        from_marker, marker);
                    const QString origin_path = origin->local_path;
                    origin->local_state = QStringLiteral("moved");
                    m_dao.update_local_state(*origin, *info);
                    // The copy left at the origin still carries the id of the document that moved.
                    // It is removed before that item is recorded, so that the two are not taken
                    // for the same document.
                    m_local.remove_remote_id(origin_path);
                    if (const auto left = m_local.try_get_info(origin_path))
                        m_dao.insert_local_state(*left, ref_parent(origin_path));
                    moved = true;
                }
            }
            if (moved)
                return;
            log->info("Copy paste from {} to {}", s(origin->local_path), s(rel_path));
            // The id goes both from the file and from `info`, which was read before: the insertion
            // below uses `info` and would otherwise link the copy to the original's document.
            m_local.remove_remote_id(rel_path);
            info->remote_ref.clear();
        }
    }
    insert_and_scan(*info);
}

// Claims the pair for the current thread, hands the event to the deletion rule or to the rule for
// the acquired pair, and releases the claim on the error paths too. If the claim fails, the event
// may be put off to a later sweep.
void LocalWatcher::handle_watchdog_event_on_known_pair(
    const DocPair& pair, const FileSystemEvent& event, const QString& rel_path)
{
    log->debug("Watchdog event {} on known pair {}", s(event_text(event)), s(repr(pair)));
    const qint64 me = current_thread_id();
    try {
        std::optional<DocPair> claimed;
        try {
            claimed = m_dao.acquire_state(me, pair.id);
        } catch (const dao::OperationalError&) {
            log->debug("Don't update as cannot acquire {}", s(repr(pair)));
            // A processor holds the row: a deletion made while it sends the
            // file would be lost, the pair ending synchronised with a file
            // that is gone. Looked at once the pair is free; the deletion
            // rule then reads the disk as it is.
            // The same for an item that took the place with another kind:
            // the old pair must go, or it stays in the way for good.
            const auto replacing = event.event_type == QLatin1String("deleted")
                ? std::nullopt
                : m_local.try_get_info(rel_path);
            if ((event.event_type == QLatin1String("deleted")
                    || (replacing && replaced_by_other_kind(pair, *replacing)))
                && m_deferred_sweeps < DEFERRED_SWEEPS)
                m_deferred.push_back({ event, m_deferred_sweeps + 1 });
            m_deferred_count.store(m_deferred.size());
            m_dao.release_state(me);
            return;
        }
        if (!claimed) {
            log->debug("Don't update as in process {}", s(repr(pair)));
            // Here it is the events other than deletions that are put off. An event from the FIFO
            // is stored with 1, then with 2 at the next failure; one that comes back with
            // DEFERRED_SWEEPS is not stored again, so a pair held for good does not keep it
            // waiting forever.
            if (event.event_type != QLatin1String("deleted") && m_deferred_sweeps < DEFERRED_SWEEPS)
                m_deferred.push_back({ event, m_deferred_sweeps + 1 });
            m_deferred_count.store(m_deferred.size());
        } else if (event.event_type == QLatin1String("deleted")) {
            handle_delete_on_known_pair(pair);
        } else {
            handle_watchdog_event_on_known_acquired_pair(*claimed, event, rel_path);
        }
    } catch (...) {
        m_dao.release_state(me);
        throw;
    }
    // Released before type changes are settled, since that can record and scan a whole new folder,
    // during which the old pair need not be held.
    m_dao.release_state(me);
    // Unsync and a pair never sent leave nothing to wait for: the new item
    // is recorded now, before the events of what it holds.
    if (m_type_change_count.load() != 0)
        settle_type_changes();
}

// Goes by the disk and not by the event. Nothing at the path is a real deletion. An item of the
// same kind with no remote id, or with the pair's own, is the same file saved again, and the pair
// stays. An item with a different id is another document, so the old pair is deleted.
void LocalWatcher::handle_delete_on_known_pair(const DocPair& pair)
{
    if (const auto info = m_local.try_get_info(pair.local_path)) {
        if (replaced_by_other_kind(pair, *info)) {
            handle_type_change(pair, *info);
            return;
        }
        // An application saved by deleting and creating the file again.
        if (info->remote_ref.isEmpty() || info->remote_ref == pair.remote_ref)
            return;
    }
    handle_watchdog_delete(pair);
}

// True when a folder stands where the pair's file was, or the reverse, and the item has no remote
// id or the pair's own. An item that carries another document's id is not taken for a replacement.
bool LocalWatcher::replaced_by_other_kind(const DocPair& pair, const FileInfo& info)
{
    return info.folderish != pair.folderish
        && (info.remote_ref.isEmpty() || info.remote_ref == pair.remote_ref);
}

// Can be called more than once for the same change, as deletion and creation each bring an event.
// Once the pair's local state is "deleted" the deletion is not asked for again, and just the wait
// is noted.
void LocalWatcher::handle_type_change(const DocPair& pair, const FileInfo& info)
{
    if (pair.local_state != QLatin1String("deleted")) {
        log->info("{} was a {} and is now a {}: the old one goes as a deletion does, the new "
                  "one is created",
            s(pair.local_path), pair.folderish ? "folder" : "file",
            info.folderish ? "folder" : "file");
        remove_void_transfers(pair);
        // Never asked: the user made the new item, and an answer by path
        // could reach either of the two.
        m_engine.delete_doc(pair);
    }
    wait_for_type_change(pair);
}

// Notes that the item now at the pair's path is to be recorded once the pair is gone. One entry
// per pair id is enough, however many events report the change. The count is updated under the
// same mutex as the list, so the two agree.
void LocalWatcher::wait_for_type_change(const DocPair& pair)
{
    std::lock_guard<std::mutex> guard(m_type_changes_mutex);
    for (const TypeChange& change : m_type_changes) {
        if (change.pair_id == pair.id)
            return;
    }
    m_type_changes.push_back({ pair.id, pair.local_path });
    m_type_change_count.store(m_type_changes.size());
}

void LocalWatcher::settle_type_changes()
{
    std::vector<TypeChange> waiting;
    {
        std::lock_guard<std::mutex> guard(m_type_changes_mutex);
        // The list is taken out and worked on without the mutex. insert_and_scan() may run for
        // long, and wait_for_type_change() locks this same non-recursive mutex, so a call to it
        // from below would deadlock if it were held.
        waiting.swap(m_type_changes);
    }
    std::vector<TypeChange> still;
    try {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const TypeChange& change = waiting[i];
            const auto old = m_dao.get_state_from_id(change.pair_id);
            // While the old pair has the path, the entry is kept if its deletion is still pending
            // and dropped otherwise. Once the pair is gone or elsewhere, the item on disk is
            // recorded, unless it has vanished or the path has a pair by now.
            if (old && old->local_path == change.path) {
                // Still to be deleted; a pair that is not any more (brought
                // back from the server) keeps its place.
                if (old->local_state == QLatin1String("deleted"))
                    still.push_back(change);
                continue;
            }
            const auto info = m_local.try_get_info(change.path);
            if (!info || m_dao.get_state_from_local(change.path))
                continue;
            log->info(
                "Recording {} now that the pair of the item it replaced is gone", s(change.path));
            insert_and_scan(*info);
        }
    } catch (...) {
        // What was not looked at is looked at next time.
        std::lock_guard<std::mutex> guard(m_type_changes_mutex);
        // The whole list goes back, including entries settled before the failure. Those find a
        // pair at their path on the next look and are dropped there.
        m_type_changes.insert(m_type_changes.end(), waiting.begin(), waiting.end());
        m_type_change_count.store(m_type_changes.size());
        throw;
    }
    std::lock_guard<std::mutex> guard(m_type_changes_mutex);
    // Appended rather than assigned: new entries may have been added while the mutex was free, and
    // an assignment would lose them.
    m_type_changes.insert(m_type_changes.end(), still.begin(), still.end());
    m_type_change_count.store(m_type_changes.size());
}

void LocalWatcher::handle_watchdog_delete(const DocPair& pair)
{
    // Done ahead of the folder check, so it also happens when the method then returns because the
    // parent is gone.
    remove_void_transfers(pair);
    // Gone with its folder, or with a folder that a file replaced since.
    const auto folder = m_local.try_get_info(ref_parent(pair.local_path));
    if (!folder || !folder->folderish) {
        log->debug("Deleted event on inexistent file: {}", s(pair.local_path));
        return;
    }
    // Nobody to ask (the console, a desktop with no window wired yet): left
    // unanswered, the pair would stay synchronised with its file gone.
    if (m_engine.manager().dao().get_bool(QStringLiteral("show_deletion_prompt"), true)
        && m_engine.can_ask_about_deletions())
        Q_EMIT docDeleted(pair.local_path);
    else
        m_engine.delete_doc(pair);
}

// Works on the row as claimed, changes it in memory and writes it back at the end through
// update_local_state(). An early return leaves out that last write, which is how unchanged files
// and copies still running are kept from being queued as changes.
void LocalWatcher::handle_watchdog_event_on_known_acquired_pair(
    DocPair& pair, const FileSystemEvent& event, const QString& rel_path)
{
    const auto info = m_local.try_get_info(rel_path);
    if (!info)
        return;
    if (info->folderish != pair.folderish) {
        if (replaced_by_other_kind(pair, *info))
            handle_type_change(pair, *info);
        return;
    }
    const bool created = event.event_type == QLatin1String("created");
    if (created) {
        if (info->remote_ref.isEmpty()) {
            log->info("Created event on a known pair with no remote_ref, this should only "
                      "happen in case of a quick move and copy-paste: {}",
                s(repr(pair)));
            // The digest is read for files alone. An equal digest means that the recorded content
            // is back in place, so there is nothing to send; a folder goes on to the step for
            // folders below.
            if (!info->folderish && info->get_digest() == pair.local_digest.value_or(QString()))
                return;
            log->info("Created event on a known pair with no remote_ref but with different "
                      "digest: {}",
                s(repr(pair)));
        } else {
            log->info("Created event on a known pair with a remote_ref: {}", s(repr(pair)));
        }
    }
    // A folder has no content of its own to compare. Its children bring their own events, so its
    // time is all that is updated.
    if (pair.folderish) {
        m_dao.update_local_modification_time(pair, *info);
        return;
    }
    // Left to the processor before this event: a copy still running.
    const bool digest_pending
        = pair.local_digest.value_or(QString()) == QLatin1String(UNACCESSIBLE_HASH);
    // A large file is judged by its size and time instead of its digest. The recorded time is cut
    // at the first '.', so "10:00:00.250" is compared as "10:00:00" and fractions of a second do
    // not count as a change.
    if (pair.pair_state == QLatin1String("synchronized") && is_large_file(info->size)) {
        // Never read here: the processor takes the digest before the upload.
        if (info->size != pair.size
            || adapt_datetime_iso(info->last_modification_time)
                != pair.last_local_updated.value_or(QString()).section(QLatin1Char('.'), 0, 0)) {
            log->info("Large file {} changed (watchdog event [{}]), its digest is taken before "
                      "the upload",
                s(rel_path), s(event.event_type));
            // Marks the digest as still to be taken. digest_pending was read before this, so the
            // marker set here does not make the test further down take the file for a copy still
            // running.
            pair.local_digest = QString::fromLatin1(UNACCESSIBLE_HASH);
            pair.local_state = QStringLiteral("modified");
        }
    } else if (pair.pair_state == QLatin1String("synchronized")) {
        const QString digest = info->get_digest();
        // Same content, so the file was merely touched or written again unchanged. Its remote id
        // is put back if the rewrite lost it, and the new time is recorded; the pair is not marked
        // as modified.
        if (digest == pair.local_digest.value_or(QString())) {
            log->info("Digest has not changed for {} (watchdog event [{}]), only update "
                      "last_local_updated",
                s(rel_path), s(event.event_type));
            if (info->remote_ref.isEmpty() && !pair.remote_ref.isEmpty())
                m_local.set_remote_id(rel_path, pair.remote_ref);
            m_dao.update_local_modification_time(pair, *info);
            return;
        }
        pair.local_digest = digest;
        pair.local_state = QStringLiteral("modified");
    }
    if (event.event_type == QLatin1String("modified")) {
        // The steps above change local_state but not pair_state, so this still shows how the pair
        // stood before the event.
        const bool settled = pair.pair_state == QLatin1String("synchronized")
            || pair.pair_state == QLatin1String("locally_resolved");
        bool copying = false;
        // A pair not yet settled that was recorded with 100 bytes and now has 250 is a file still
        // growing. For a synchronized pair the same difference is an ordinary edit and goes on to
        // be recorded.
        if (info->size != pair.size && !settled) {
            log->debug("Size has changed (copy must still be running)");
            copying = true;
        } else if (info->size == pair.size && digest_pending) {
            log->debug("Unaccessible hash (copy must still be running)");
            copying = true;
        }
        if (copying) {
            if (info->remote_ref.isEmpty() && !pair.remote_ref.isEmpty()) {
                try {
                    m_local.set_remote_id(rel_path, pair.remote_ref);
                } catch (const OSError& error) {
                    log->warn("Cannot set the remote ID: {}", error.what());
                }
            }
            remove_void_transfers(pair);
            // Looked at again once the writes stop: the processor records the
            // file anew while its size or time still moves.
            DocPair later = pair;
            // The error count is set on a copy that goes to the queue manager with a delay of
            // CHANGING_DELAY seconds. The return below comes before update_local_state(), so the
            // half-written size and digest are not recorded here.
            later.error_count = 1;
            m_engine.queue_manager().push_error(later, nullptr, CHANGING_DELAY);
            return;
        }
        // The file has lost its remote id or carries another one. The pair's own id is put back,
        // except when the one found belongs to a pair whose file still exists; then it is replaced
        // on macOS alone, if that other file really bears the id.
        if (!pair.remote_ref.isEmpty() && pair.remote_ref != info->remote_ref) {
            const auto other = info->remote_ref.isEmpty()
                ? std::optional<DocPair>()
                : m_dao.get_normal_state_from_remote(info->remote_ref);
            const bool other_item = other && m_local.exists(other->local_path);
            if (MAC && other_item && m_local.get_remote_id(other->local_path) == info->remote_ref) {
                log->info("Set remote ID on {} as macOS wrote it late", s(rel_path));
                m_local.set_remote_id(pair.local_path, pair.remote_ref);
            }
            if (!other_item)
                m_local.set_remote_id(pair.local_path, pair.remote_ref);
        }
    }
    remove_void_transfers(pair);
    m_dao.update_local_state(pair, *info);
}

// Takes the pair by value, as it is changed here before being stored. Depending on the destination
// the move counts as a deletion (outside the local folder), as new content for the pair already
// there, as a move undone, or as a real move. Moves to temporary names are ignored.
void LocalWatcher::handle_move_on_known_pair(
    DocPair pair, const FileSystemEvent& event, const QString& rel_path)
{
    Q_UNUSED(rel_path)
    const QString dest_name = QFileInfo(event.dest_path).fileName();
    if (is_generated_tmp_file(dest_name).first) {
        log->info("Ignoring file: {}", s(event.dest_path));
        return;
    }
    const QString dest_path = normalize_event_filename(event.dest_path);
    const QString dest_rel = m_local.get_path(dest_path);
    if (dest_rel.isEmpty()) {
        // Moved out of the local folder: for the account it is gone.
        handle_watchdog_event_on_known_pair(pair,
            FileSystemEvent { QStringLiteral("deleted"), event.src_path, {}, event.is_directory },
            pair.local_path);
        return;
    }
    auto dest_pair = m_dao.get_state_from_local(dest_rel);
    const QString dest_remote_ref = m_local.get_remote_id(dest_rel);

    // The destination has a pair and the file there bears that pair's remote id: the document
    // stays the same and has just received new content. That pair is kept, and the moved one is
    // what goes.
    if (dest_pair && dest_pair->remote_ref == dest_remote_ref) {
        if (const auto info = m_local.try_get_info(dest_rel)) {
            // Substitution: a file saved through a temporary one moved over it.
            const QString digest = info->folderish ? QString() : info->get_digest();
            // The moved pair and the one at the destination can be the same row. Without this test
            // the removals below would drop the very pair that was just kept or updated.
            const bool same = dest_pair->id == pair.id;
            if (!pair.folderish && dest_pair->local_digest.value_or(QString()) == digest) {
                log->debug("Dropping watchdog event [{}] as digest has not changed for {}",
                    s(event.event_type), s(dest_rel));
                if (!same)
                    m_dao.remove_state(pair);
                return;
            }
            dest_pair->local_digest = digest;
            dest_pair->local_state = QStringLiteral("modified");
            m_dao.update_local_state(*dest_pair, *info);
            if (!same)
                m_dao.remove_state(pair);
            log->info("Substitution file: remove pair({}) mark({}) as modified", s(repr(pair)),
                s(repr(*dest_pair)));
            return;
        }
    }

    const auto info = m_local.try_get_info(dest_rel);
    if (!info)
        return;
    if (is_text_edit_tmp_file(info->name)) {
        log->info("Ignoring move to TextEdit tmp file {} for {}", s(info->name), s(repr(pair)));
        return;
    }
    const QString parent = ref_parent(dest_rel);
    const QString parent_ref = m_local.get_remote_id(parent);
    // Kept before update_local_state() gets the pair, because replace_local_paths() at the end
    // needs the path from before the move.
    const QString old_path = pair.local_path;
    bool versioned = false;
    // Name, remote parent and local parent agree with what is recorded, so the item is back where
    // the server has it. If "a.txt" was renamed to "b.txt" and back before the rename was sent,
    // the second event ends here and nothing remains to be moved.
    if (pair.remote_name && info->name == *pair.remote_name
        && pair.remote_parent_ref.value_or(QString()) == parent_ref
        && pair.local_parent_path == parent) {
        log->info("The pair was moved but it has been canceled manually, setting state to "
                  "synchronized: {}",
            s(repr(pair)));
        pair.local_state = QStringLiteral("synchronized");
    } else {
        log->info("Detect move for {} ({})", s(info->name), s(repr(pair)));
        // A pair still marked as created keeps that state: its document has yet to be made on the
        // server, and it will be made under the new name and place. "moved" would call for moving
        // something that is not there.
        if (pair.local_state != QLatin1String("created"))
            pair.local_state = QStringLiteral("moved");
        versioned = true;
    }
    remove_void_transfers(pair);
    m_dao.update_local_state(pair, *info, versioned);
    if (pair.folderish && !LINUX)
        m_dao.replace_local_paths(old_path, dest_rel);
}

} // namespace qferrow
