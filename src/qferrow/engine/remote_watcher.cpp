// The remote watcher's loop, its passes and the change summary (see
// remote_watcher.h).
#include "qferrow/engine/remote_watcher.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QJsonArray>
#include <QThread>

#include "qferrow/client/local/file_info.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/watcher/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.remote_watcher");

// Pause between two looks at the clock in execute(), which bounds how long an idle watcher takes
// to notice a request from scan_pair().
constexpr std::chrono::milliseconds TICK { 500 };
// Reads of a pair that a processor keeps changing before the watcher writes
// what it read anyway.
constexpr int MAX_STALE_READS = 5;

// Configuration keys of the positions that outlive a restart. store_bounds() writes the first
// three together; KEY_NEED_FULL_SCAN holds the path of a scan that was begun or ordered and must
// be done before any change is asked for.
const QString KEY_SYNC_DATE = QStringLiteral("remote_last_sync_date");
const QString KEY_EVENT_LOG_ID = QStringLiteral("remote_last_event_log_id");
const QString KEY_ROOT_DEFINITIONS = QStringLiteral("remote_last_root_definitions");
const QString KEY_FULL_SCAN = QStringLiteral("remote_last_full_scan");
const QString KEY_NEED_FULL_SCAN = QStringLiteral("remote_need_full_scan");

std::string item_text(const RemoteFileInfo& item)
{
    return u8(QStringLiteral("RemoteFileInfo<name=%1, uid=%2, parent_uid=%3, folderish=%4>")
                  .arg(repr(item.name), repr(item.uid), repr(item.parent_uid),
                      item.folderish ? QStringLiteral("True") : QStringLiteral("False")));
}

// The factory part of a server item id, before its first "#".
QString factory_of(const std::optional<QString>& id)
{
    // "f#default#12" gives "f", and an id without "#" comes back whole. No id gives a null string,
    // which equals no factory name in the comparisons below.
    return id ? id->section(QLatin1Char('#'), 0, 0) : QString();
}

// A server path less its last component.
QString parent_path_of(const QString& path)
{
    // "/a/b" gives "/a"; "/a" and a path without a slash both give a null string.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : path.left(slash);
}

QString parent_local_path(const QString& path)
{
    // "a/b.txt" gives "a", and "b.txt" gives a null string, which join_local() takes for the root.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString join_local(const QString& parent, const QString& name)
{
    // The root is the empty path, so joining it with a slash would turn "b.txt" into "/b.txt",
    // which is no longer root-relative.
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

} // namespace

bool has_local_name(const RemoteFileInfo& item)
{
    try {
        // Called only to see whether it throws; the converted name is dropped.
        safe_filename(item.name);
        return true;
    } catch (const ValueError&) {
        return false;
    }
}

namespace {

// The pass outcome of a pair rule.
enum class Rule {
    Close, // the closing steps follow
    Next, // the next pair, without the closing steps
    End, // the change's pairs are done, without the closing steps
};

} // namespace

RemoteWatcher::RemoteWatcher(Engine& engine, dao::EngineDAO& dao)
    : EngineWorker(engine, QStringLiteral("RemoteWatcher"))
    , m_engine(engine)
    , m_dao(dao)
{
    load_positions();
}

void RemoteWatcher::load_positions()
{
    // The two numbers are atomics and need no lock; the strings below are shared with other
    // threads and do.
    m_last_sync_date.store(m_dao.get_int(KEY_SYNC_DATE));
    m_last_event_log_id.store(m_dao.get_int(KEY_EVENT_LOG_ID));
    std::lock_guard<std::mutex> guard(m_mutex);
    m_last_root_definitions = m_dao.get_config(KEY_ROOT_DEFINITIONS).value_or(QString());
    m_last_remote_full_scan = m_dao.get_config(KEY_FULL_SCAN);
    // An empty stored value counts as no full scan made, so the next pass starts with
    // scan_remote().
    if (m_last_remote_full_scan && m_last_remote_full_scan->isEmpty())
        m_last_remote_full_scan.reset();
}

RemoteWatcher::~RemoteWatcher()
{
    stop();
}

void RemoteWatcher::start_loop()
{
    // Queued, so that run() executes on the thread this object lives in, from its event loop, and
    // the caller returns at once.
    QMetaObject::invokeMethod(this, &Worker::run, Qt::QueuedConnection);
}

Remote& RemoteWatcher::remote() const
{
    // Fetched at each use, since the engine may have no client at the time. The exception then
    // fails the pass instead of letting it use a null pointer.
    Remote* remote = m_engine.remote();
    if (!remote)
        throw RuntimeError(QStringLiteral("The engine has no server client"));
    return *remote;
}

double RemoteWatcher::monotonic() const
{
    // Seconds of the monotonic clock, so that a change of the system time neither delays nor
    // hastens the next pass.
    return static_cast<double>(clock().monotonic_ns()) / 1e9;
}

void RemoteWatcher::step()
{
    // interact() belongs to the watcher's own thread; when a pass is driven from another one, this
    // does nothing.
    if (QThread::currentThread() == thread())
        interact();
}

QVariantMap RemoteWatcher::own_metrics() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return { { QStringLiteral("last_remote_sync_date"), m_last_sync_date.load() },
        { QStringLiteral("last_event_log_id"), m_last_event_log_id.load() },
        { QStringLiteral("last_root_definitions"), m_last_root_definitions },
        { QStringLiteral("last_remote_full_scan"),
            m_last_remote_full_scan ? QVariant(*m_last_remote_full_scan) : QVariant() },
        { QStringLiteral("next_polling"), m_next_check.load() } };
}

bool RemoteWatcher::filtered(const std::optional<RemoteFileInfo>& item) const
{
    // Only files can be filtered: a folder or a missing item passes. The rule is asked with the
    // root as the parent, whatever folder the item is in, so the name decides.
    if (!item || item->folderish)
        return false;
    return m_engine.local().is_ignored(QString::fromLatin1(ROOT), item->name);
}

void RemoteWatcher::scan_pair(const QString& remote_path)
{
    // The path is stored before the next check is set to 0, so that a pass started by this finds
    // it.
    m_dao.add_path_to_scan(remote_path);
    m_has_work.store(true);
    m_next_check.store(0);
}

// ----------------------------------------------------------------- the loop

void RemoteWatcher::execute()
{
    // Stays true until a pass succeeds: a failed first pass is tried again as a first one, so that
    // initiate still goes out before any updated.
    bool first_pass = true;
    // A watcher started again (the account stopped and started) makes its
    // first pass at once: the account is not synchronised until it has.
    m_next_check.store(0);
    try {
        for (;;) {
            if (monotonic() >= m_next_check.load()) {
                m_has_work.store(true);
                const bool handled = handle_changes(first_pass);
                if (handled)
                    first_pass = false;
                // A folder that the pass found new is scanned by the next
                // one: at once, rather than a delay later.
                const bool scans_waiting = !m_dao.get_paths_to_scan().isEmpty();
                // Kept true while scans wait, so that the gap between two passes does not look
                // like the end of the work.
                m_has_work.store(scans_waiting);
                const double delay = options().get_int(QStringLiteral("delay"));
                // A failed pass waits the whole delay even with scans queued, so an unreachable
                // server is not asked at every tick. With a delay of 30, a handled pass that
                // leaves a scan runs again at the next look, any other 30 seconds later.
                m_next_check.store(handled && scans_waiting ? 0 : monotonic() + delay);
            }
            interact();
            clock().sleep(TICK);
        }
    } catch (const ThreadInterrupt&) {
        Q_EMIT remoteWatcherStopped();
        throw;
    }
}

bool RemoteWatcher::handle_changes(bool first_pass)
{
    // With synchronization off nothing is asked of the server, yet the first pass still reports
    // itself done and emits initiate, so that a start does not wait for it. Later passes return
    // false, which has no effect beyond the usual delay.
    if (!feature().synchronization()) {
        if (first_pass) {
            m_engine.set_remote_pass_done();
            Q_EMIT initiate();
            return true;
        }
        Q_EMIT updated();
        return false;
    }
    if (m_engine.is_offline() && !check_offline())
        return false;
    log->debug("Handle remote changes, first_pass={}", first_pass ? "True" : "False");

    // Set by the two branches that bring the account up to date, the full scan and the change
    // summary. A resumed scan alone leaves it false: first_pass is then kept, and the changes are
    // asked for a delay later.
    bool success = false;
    try {
        // Copied out under the lock, so that the lock is not held for the length of a scan.
        bool full_scan_due;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            full_scan_due = !m_last_remote_full_scan;
        }
        if (full_scan_due) {
            scan_remote();
            m_engine.set_remote_pass_done();
            if (first_pass)
                Q_EMIT initiate();
            success = true;
        } else if (const auto pending = m_dao.get_config(KEY_NEED_FULL_SCAN);
                   pending && !pending->isEmpty()) {
            // A queued scan that did not end: it goes first, and alone.
            partial_full_scan(*pending);
        } else {
            // The stored list is read again after each scan and the loop ends only when it is
            // empty, so a finished scan must have taken its path off the list, and a path added
            // meanwhile is still scanned in this pass.
            for (QStringList paths = m_dao.get_paths_to_scan(); !paths.isEmpty();
                 paths = m_dao.get_paths_to_scan()) {
                // Noted before the scan starts: if the scan is cut short, the next pass finds the
                // path here and resumes it.
                m_dao.update_config(KEY_NEED_FULL_SCAN, paths.first());
                partial_full_scan(paths.first());
            }
            // Returns normally also when the answer could not be read or the server asked for a
            // full scan. The pass then counts as a success, and a scan ordered that way is found
            // waiting by execute(), which runs the next pass without the delay.
            update_remote_states();
            m_engine.set_remote_pass_done();
            if (first_pass)
                Q_EMIT initiate();
            else
                Q_EMIT updated();
            success = true;
        }
    } catch (const quarmo::BadQuery&) {
        log->critical(
            "Oops! Bad query parameter: {}", u8(describe_exception(std::current_exception())));
        Action::finish_action();
        // Unlike the other server errors this one leaves execute() as well, whose only handler is
        // for ThreadInterrupt, so the loop ends.
        throw;
    } catch (const ScrollDescendantsError& error) {
        log->warn("{}", error.what());
    } catch (const quarmo::Unauthorized&) {
        // Going offline as well makes the next passes return at check_offline() rather than repeat
        // a refused request.
        m_engine.set_invalid_credentials();
        m_engine.set_offline();
    } catch (const quarmo::HTTPError& error) {
        if (error.status() == 504)
            log->warn("Gateaway timeout: {}", error.what());
        else
            log->warn("HTTP error {} while trying to handle remote changes", error.status());
    } catch (const quarmo::ConnectionError& error) {
        log->warn("Network error: {}", error.what());
        // An account that never reached its server is offline until the
        // probe of the next passes finds it again.
        if (first_pass)
            m_engine.set_offline();
    } catch (const OSError& error) {
        log->warn("Network error: {}", error.what());
        // Counted towards lasting_pass_error(), unlike the HTTP and connection errors above, which
        // leave the count as it was.
        pass_failed(QString::fromUtf8(error.what()));
    } catch (const ThreadInterrupt&) {
        Action::finish_action();
        throw;
    } catch (...) {
        const QString error = describe_exception(std::current_exception());
        log->error("Unexpected error: {}", u8(error));
        pass_failed(error);
    }
    if (success) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_failed_passes = 0;
    }
    Action::finish_action();
    return success;
}

void RemoteWatcher::pass_failed(const QString& error)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_failed_passes;
    m_pass_error = error;
}

std::optional<QString> RemoteWatcher::lasting_pass_error() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A single failure is not reported. Two counted failures with no success between them give the
    // latest error, while a failure, a success and another failure give none.
    if (m_failed_passes < 2)
        return std::nullopt;
    return m_pass_error;
}

bool RemoteWatcher::check_offline()
{
    if (!m_engine.is_offline())
        return true;
    Remote* client = m_engine.remote();
    // An answer that is no Quarmo server's (a gateway's page) is reachable
    // too: the engine's own contact says when the server is usable again.
    if (!client || m_engine.contact_error() || !client->client().is_reachable())
        return false;
    m_engine.set_offline(false);
    return true;
}

// ----------------------------------------------------------------- the change summary

QJsonValue RemoteWatcher::call_and_measure_gcs()
{
    QString definitions;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Copied so that the lock is not held during the server call.
        definitions = m_last_root_definitions;
    }
    const qint64 start = clock().monotonic_ns();
    // Sent after a failed call as well as a good one, so that slow failures are measured too.
    // Seconds are rounded to the nearest whole: 0.4 is sent as "0" and 1.6 as "2".
    auto send = [&] {
        const double seconds = static_cast<double>(clock().monotonic_ns() - start) / 1e9;
        m_engine.send_metric(QStringLiteral("operation"),
            QStringLiteral("QuarmoFerrow.GetChangesSummary"),
            QString::number(std::llround(seconds)));
    };
    QJsonValue answer;
    try {
        answer = remote().get_changes(definitions, m_last_event_log_id.load());
    } catch (...) {
        send();
        throw;
    }
    send();
    return answer;
}

std::optional<RemoteWatcher::Summary> RemoteWatcher::get_changes()
{
    const QJsonValue answer = call_and_measure_gcs();
    try {
        return read_change_summary(answer);
    } catch (const ValueError& error) {
        log->warn("{}", error.what());
        // The bounds have not moved, so the next pass asks for the same range again.
        return std::nullopt;
    }
}

// The bounds are kept only once what they cover has been applied: a pass
// that fails part-way asks for the same range again, so no change is lost.
void RemoteWatcher::store_bounds(const Summary& summary)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_last_root_definitions = summary.root_definitions;
    }
    m_last_sync_date.store(summary.sync_date);
    m_last_event_log_id.store(summary.upper_bound);
    // The copies in memory serve the next request, these the next start through load_positions().
    m_dao.update_config(KEY_ROOT_DEFINITIONS, summary.root_definitions);
    m_dao.store_int(KEY_SYNC_DATE, summary.sync_date);
    m_dao.store_int(KEY_EVENT_LOG_ID, summary.upper_bound);
}

// Applies one change summary. Each change is matched to the pairs bound to its item id, which are
// refreshed, marked deleted or queued for deletion; an item that no pair took is then looked for
// under its parent. Queued deletions are checked against the server after the loop, and the bounds
// are stored last, so an exception on the way leaves the whole range to be asked for again.
// Applying a change twice must therefore do no harm.
void RemoteWatcher::update_remote_states()
{
    Action::start(QStringLiteral("Handle remote changes"));
    const std::optional<Summary> summary = get_changes();
    if (!summary)
        return;
    if (summary->too_many_changes) {
        // The full scan fetches and keeps bounds of its own.
        log->info("Forced full scan by server");
        m_dao.add_path_to_scan(QStringLiteral("/"));
        // With this key set, the next pass takes the branch for a pending scan before it asks for
        // changes.
        m_dao.update_config(KEY_NEED_FULL_SCAN, QStringLiteral("/"));
        return;
    }
    const QVector<RemoteChange>& changes = summary->changes;
    if (changes.isEmpty()) {
        // Counts the empty answers in a row; the first answer with changes sets it back to 0.
        m_empty_polls.fetch_add(1);
        Q_EMIT noChangesFound();
        // Even an empty answer moves the bounds on, so that the next request starts after the
        // range already seen.
        store_bounds(*summary);
        return;
    }
    m_empty_polls.store(0);
    Q_EMIT changesFound(changes.size());

    QSet<QString> handled;
    DocPairs delete_queue;
    for (const RemoteChange& change : changes) {
        // An interruption here leaves before the bounds are stored, so the changes not reached yet
        // come again with the next summary.
        step();
        std::optional<RemoteFileInfo> item;
        try {
            item = change.read_item();
        } catch (const FerrowError& error) {
            // Refused for good, as a name that cannot be a local one: this
            // summary's bounds wait for all its changes, and the same
            // unreadable item would stop every later pass.
            log->warn("Skipping change {} of {}: its item cannot be read: {}", u8(change.event_id),
                u8(change.item_id), error.what());
            continue;
        }
        if (item && item->digest == QLatin1String(UNSYNCABLE_DIGEST)) {
            log->debug(
                "Skipping change of {}: its content is not in the binary store", item_text(*item));
            m_engine.send_metric(QStringLiteral("sync"), QStringLiteral("skip"),
                QString::fromLatin1(UNSYNCABLE_DIGEST));
            continue;
        }
        const QString& event_id = change.event_id;
        const QString& item_id = change.item_id;
        if (item_id.isEmpty())
            continue;
        // The set holds change ids and full uids, hence the comparison of endings: once
        // "f#default#ab-1" is handled, a change for "ab-1" is skipped. This counts on the summary
        // giving the newest change of an item first.
        if (std::any_of(handled.cbegin(), handled.cend(),
                [&](const QString& done) { return done.endsWith(item_id); })) {
            log->debug("A more recent version was already processed");
            continue;
        }
        // Comes before the name checks and the pairing below, so that they see the name this call
        // leaves.
        if (item
            && (Remote::is_sync_root(*item) || item->uid.contains(QLatin1String(WORKSPACE_ROOT))
                || event_id == QLatin1String(ROOT_REGISTERED)))
            remote().expand_sync_root_name(*item);
        if (filtered(item)) {
            log->info("Ignoring banned file: {}", item_text(*item));
            continue;
        }
        if (item && !has_local_name(*item)) {
            // Skipped rather than failing the pass, which would ask for it again forever.
            log->warn("Ignoring {}: its name cannot name a local item", item_text(*item));
            continue;
        }

        DocPairs pairs = m_dao.get_states_from_remote(item_id);
        // Taken before the partial lookup may add a pair: the last branch for new folders needs to
        // know that no row had this id at first.
        const bool unknown = pairs.isEmpty();
        if (pairs.isEmpty()) {
            if (auto partial = m_dao.get_first_state_from_partial_remote(item_id))
                pairs.push_back(*partial);
        }

        // Tells whether some pair took the change. While it is false, an item that is present is
        // treated below as a possible creation.
        bool updated = false;
        for (DocPair& pair : pairs) {
            Rule rule = Rule::Close;
            const QString path = pair.local_path;
            if (event_id == QLatin1String(DELETED_EVENT)) {
                if (!item) {
                    if (pair.last_error == QLatin1String("DEDUP")) {
                        log->info("Delete pair from duplicate: {}", u8(repr(pair)));
                        m_dao.remove_state(pair, true);
                        remove_void_transfers(pair);
                        // The row is gone, so the closing steps, which read it again and report
                        // its status, have nothing to work on.
                        rule = Rule::Next;
                    } else {
                        log->info("Push doc_pair {} in delete queue", u8(repr(path)));
                        // Nothing is marked yet. The closing steps still run and mark the id
                        // handled, so older changes of the item are skipped while its deletion
                        // waits.
                        delete_queue.push_back(pair);
                    }
                } else {
                    log->info(
                        "Ignore delete on doc_pair {} as a fsItem is attached", u8(repr(path)));
                    // Keeps the attached item from being taken for a new one after this loop. The
                    // id is not marked handled, so an older change of the item is still looked at.
                    updated = true;
                    rule = Rule::End;
                }
            } else if (!item) {
                if (event_id == QLatin1String(SECURITY_UPDATED_EVENT)) {
                    log->info("Security has been updated for doc_pair {} denying Read access, "
                              "marking it as deleted",
                        u8(repr(path)));
                    m_dao.delete_remote_state(pair);
                    remove_void_transfers(pair);
                } else {
                    log->warn("Unknown event: {}", u8(repr(event_id)));
                }
            } else {
                const bool collection_parent = factory_of(pair.remote_parent_ref)
                    == QLatin1String(COLLECTION_SYNC_ROOT_FACTORY_NAME);
                const bool moved = event_id == QLatin1String(DOCUMENT_MOVED);
                if (moved && collection_parent) {
                    // The pair stays as it is. Unless an earlier pair set updated, the item is
                    // then looked for under the parent it moved to, where a pair can be made for
                    // it.
                    rule = Rule::End;
                } else if (moved
                    && factory_of(item->parent_uid)
                        == QLatin1String(COLLECTION_SYNC_ROOT_FACTORY_NAME)) {
                    log->info("Marking doc_pair {} as deleted", u8(repr(path)));
                    m_dao.delete_remote_state(pair);
                    remove_void_transfers(pair);
                } else {
                    // A copy, because only the scan is to see the collection as the parent; the
                    // row is written from the item itself.
                    RemoteFileInfo rescan_item = *item;
                    if (collection_parent) {
                        // A collection is not part of the item's own path.
                        rescan_item.parent_uid = pair.remote_parent_ref;
                        rescan_item.path = pair.remote_parent_path.value_or(QString())
                            + QLatin1Char('/') + item->uid;
                    }
                    const bool security = event_id == QLatin1String(SECURITY_UPDATED_EVENT);
                    const bool lock_change = event_id == QLatin1String(DOCUMENT_LOCKED)
                        || event_id == QLatin1String(DOCUMENT_UNLOCKED);
                    // What is written back is decided from this read of the
                    // row: a processor that changed it meanwhile makes the
                    // watcher decide again from the row as it is then.
                    std::optional<bool> written;
                    bool gone = false;
                    // Attempts 1 to 4 write only if the row is still as it was read, and the fifth
                    // writes in any case, so the loop ends. A value in written, true or false,
                    // means the row was dealt with; no value means it had changed and must be read
                    // again.
                    for (int attempt = 1;; ++attempt) {
                        // Keeps the row as it was fetched, since pair is altered below; the
                        // conditional write compares the database with this copy.
                        DocPair read = pair;
                        // A pair still in "created" keeps that state, as turning it into
                        // "modified" would hide that it has yet to be made locally. The others
                        // become "modified" when the digest, the name or the parent differs, or
                        // for a security or lock event.
                        if (pair.remote_state != QLatin1String("created")) {
                            // The row's name is compared with the converted one, else a name that
                            // needs conversion would look renamed at each change. It cannot throw
                            // here, as has_local_name() already accepted the name.
                            const QString safe_name = safe_filename(item->name);
                            if (item->digest != pair.remote_digest || safe_name != pair.remote_name
                                || item->parent_uid != pair.remote_parent_ref || security
                                || lock_change)
                                pair.remote_state = QStringLiteral("modified");
                        }
                        log->info("Refreshing remote state info for doc_pair={}, event_id={}, "
                                  "new_info={} (force_recursion={})",
                            u8(repr(pair)), u8(event_id), item_text(*item),
                            security ? "True" : "False");

                        if (pair.pair_state == QLatin1String("remotely_created")) {
                            const bool present = m_engine.local().exists(pair.local_path);
                            // A local item that carries this uid is the pair's own, so its path is
                            // kept. A missing one, or one with another id, leaves the path free to
                            // follow the server's name.
                            if (!present
                                || m_engine.local().get_remote_id(pair.local_path) != item->uid) {
                                // A server rename before the download: the new name is the
                                // one to download to.
                                const QString local_path = join_local(
                                    parent_local_path(pair.local_path), safe_filename(item->name));
                                const auto mtime = get_date_from_sqlite(pair.last_remote_updated);
                                const FileInfo record(m_engine.local_folder(), local_path,
                                    pair.folderish,
                                    mtime ? *mtime : QDateTime::currentDateTimeUtc());
                                log->info("Trying to synchronize remote duplicate rename of {}, "
                                          "forcing new local path {}",
                                    u8(repr(pair)), u8(repr(record)));
                                // This changes the row itself, so the copy in read has to follow,
                                // or the conditional write would take it for a processor's change
                                // and start over.
                                m_dao.update_local_state(pair, record, false);
                                // The row now holds these states, written by this watcher.
                                read.remote_state = pair.remote_state;
                                read.pair_state = pair.pair_state;
                            }
                        }

                        dao::RemoteUpdate update;
                        update.remote_parent_path = parent_path_of(item->path);
                        // A lock event can leave the digest, the name and the parent as they were,
                        // so the write is forced.
                        update.force_update = lock_change;
                        // Runs between the read of the row and its write, the moment at which a
                        // processor's change matters to the comparison.
                        if (const PairHook hook = pair_write_hook())
                            hook(read);
                        if (attempt < MAX_STALE_READS) {
                            written
                                = m_dao.update_remote_state_if_unchanged(read, pair, *item, update);
                        } else {
                            // Still changing: written as read, as it always was.
                            written = m_dao.update_remote_state(pair, *item, update);
                        }
                        if (written)
                            break;
                        // The conditional write was refused; a row that no longer exists ends the
                        // attempts, as there is nothing left to refresh.
                        const std::optional<DocPair> fresh = m_dao.get_state_from_id(pair.id);
                        if (!fresh) {
                            gone = true;
                            break;
                        }
                        log->debug("The pair changed while its remote change was handled, "
                                   "reading it again: {}",
                            u8(repr(*fresh)));
                        // The next attempt starts from the stored row and drops the states worked
                        // out from the old one.
                        pair = *fresh;
                    }
                    if (gone) {
                        log->debug("The pair of {} is gone, nothing to refresh", item_text(*item));
                        // Skips the closing steps for this pair. If no other pair took the change,
                        // the item is then looked for under its parent like a new one.
                        continue;
                    }
                    if (*written)
                        remove_void_transfers(pair);

                    if (pair.folderish) {
                        // Only a change from refused to allowed counts, and a row without a
                        // recorded permission is taken as refused.
                        if (security && !pair.remote_can_create_child.value_or(false)
                            && item->can_create_child) {
                            log->info("Force local scan after permissions change");
                            m_dao.unset_unsychronised(pair);
                        }
                        // The row now holds the item's path, which the scan builds on.
                        const DocPair current = m_dao.get_state_from_id(pair.id).value_or(pair);
                        force_remote_scan(current, rescan_item, item->path, security, moved);
                    }
                    if (lock_change) {
                        if (const auto fresh = m_dao.get_state_from_id(pair.id)) {
                            // Works on the row as the update left it. A local error is only
                            // logged, so that one stubborn file does not fail the pass and bring
                            // the whole summary back.
                            try {
                                handle_readonly(*fresh);
                            } catch (const OSError& error) {
                                log->warn("Cannot handle readonly for {} ({})", u8(repr(*fresh)),
                                    error.what());
                            }
                        }
                    }
                }
            }
            if (rule == Rule::Next)
                continue;
            if (rule == Rule::End)
                break;
            // The row is read again because the branches above may have changed or removed it; a
            // removed one has no status to send.
            if (const auto fresh = m_dao.get_state_from_id(pair.id);
                fresh && fresh->last_error != QLatin1String("DEDUP"))
                send_sync_status(*fresh);
            updated = true;
            // From here on, older changes of this id in the same summary are skipped.
            handled.insert(item_id);
        }

        if (item && !updated) {
            // An item without a parent id, or whose parent has no pair, has no local folder to go
            // to. It is left out and not marked handled.
            const DocPairs parents
                = item->parent_uid ? m_dao.get_states_from_remote(*item->parent_uid) : DocPairs();
            if (parents.isEmpty()) {
                log->debug("Could not match changed document to a bound local folder: {}",
                    item_text(*item));
                continue;
            }
            const auto match = find_remote_child_match_or_create(parents.first(), *item);
            if (match) {
                // A file needs no more than its row, while what a new folder contains may have no
                // change of its own in this summary and has to come from a scan.
                if (item->folderish) {
                    log->debug("Remote recursive scan of the content of {}", u8(item->name));
                    // The child's path is built from its parent's path and its own uid: "/root"
                    // and "x" give "/root/x".
                    const QString remote_path = match->pair.remote_parent_path.value_or(QString())
                        + QLatin1Char('/') + item->uid;
                    force_remote_scan(match->pair, *item, remote_path);
                } else {
                    log->debug("Marked doc_pair {} as remote creation", u8(item->name));
                }
            } else if (unknown && item->folderish) {
                // Paired since it was looked up (a processor found the local
                // folder already on the server): a child of it that came
                // earlier in this summary found no parent and was skipped,
                // so the folder's content comes from a scan.
                if (const auto paired = m_dao.get_normal_state_from_remote(item->uid)) {
                    // The scan starts from the pair made meanwhile, with the item's own path, as
                    // no match is there to build one from.
                    log->debug("Remote recursive scan of the content of {}, paired meanwhile",
                        u8(item->name));
                    force_remote_scan(*paired, *item, item->path);
                }
            }
            // Marked by full uid, whether or not a match was found.
            handled.insert(item->uid);
        }
    }

    // Folders first, so that what lies below a folder marked deleted is not
    // marked one by one.
    std::sort(delete_queue.begin(), delete_queue.end(),
        [](const DocPair& a, const DocPair& b) { return a.local_path < b.local_path; });
    // Holds only the paths marked in this pass. A folder that the server still has is not added,
    // so the pairs below it are each checked on their own.
    QStringList deleted;
    for (const DocPair& pair : delete_queue) {
        // The slash keeps siblings apart: "docs" covers "docs/a.txt" but not "docs2/a.txt". The
        // empty path is the root and covers all.
        const bool below = std::any_of(deleted.cbegin(), deleted.cend(), [&](const QString& path) {
            return path.isEmpty() || pair.local_path.startsWith(path + QLatin1Char('/'));
        });
        if (below)
            continue;
        // The server has the last word: an item it still returns is not marked deleted. This comes
        // after the test above, so pairs below a deleted folder cost no request.
        if (remote().get_fs_item(pair.remote_ref))
            continue;
        log->info("Marking doc_pair {} as deleted", u8(repr(pair)));
        m_dao.delete_remote_state(pair);
        remove_void_transfers(pair);
        deleted.append(pair.local_path);
    }
    store_bounds(*summary);
}

void RemoteWatcher::set_pair_write_hook(PairHook hook)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_pair_write_hook = std::move(hook);
}

RemoteWatcher::PairHook RemoteWatcher::pair_write_hook() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returned as a copy, so that the hook runs with the lock released and may itself call methods
    // that take it.
    return m_pair_write_hook;
}

void RemoteWatcher::send_sync_status(const DocPair& pair)
{
    // The row holds a root-relative path, while the system integration is given the absolute one.
    m_engine.manager().osi().send_sync_status(pair, m_engine.local().abspath(pair.local_path));
}

void RemoteWatcher::handle_readonly(const DocPair& pair)
{
    Processor::apply_readonly(m_engine.local(), pair);
}

} // namespace qferrow
