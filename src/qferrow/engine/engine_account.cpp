// The engine's operations on single pairs of the account (conflicts, retries,
// ignored pairs, filters, the answer to a local deletion), the links to the
// server's pages, user names, and when the account counts as syncing and when
// a synchronisation pass is complete.
#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>
#include <QMetaMethod>
#include <QThreadPool>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"
#include "quarmo/users.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.account");

const char* yes_no(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// ----------------------------------------------------------------- status

DocPairs Engine::get_conflicts() const
{
    return m_dao->get_conflicts();
}

// Each figure comes from its own call, so counts taken while pairs are moving may not agree with
// one another. Only the names of the failed workers are given, not what is kept under them.
QVariantMap Engine::get_metrics() const
{
    return { { QStringLiteral("uid"), m_uid },
        { QStringLiteral("conflicted_files"), m_dao->get_conflict_count() },
        { QStringLiteral("error_files"), m_dao->get_error_count() },
        { QStringLiteral("files_size"), m_dao->get_global_size() },
        { QStringLiteral("invalid_credentials"), has_invalid_credentials() },
        { QStringLiteral("sync_files"), m_dao->get_sync_count(QStringLiteral("file")) },
        { QStringLiteral("sync_folders"), m_dao->get_sync_count(QStringLiteral("folder")) },
        { QStringLiteral("syncing"), m_dao->get_syncing_count() },
        { QStringLiteral("unsynchronized_files"), m_dao->get_unsynchronized_count() },
        { QStringLiteral("failed_workers"), QStringList(failed_workers().keys()) },
        { QStringLiteral("unwatched_folders"), unwatched_folders() } };
}

// Turns the first sight of a non-empty queue into one syncStarted signal per pass. The flag stays
// set until check_sync_completed() clears it, and calls made in between return at once.
void Engine::check_sync_start(std::optional<qint64> row_id)
{
    Q_UNUSED(row_id)
    if (m_sync_started.load())
        return;
    const int size = m_queue_manager->get_overall_size();
    // The size is tested first so that an empty queue never sets the flag. The exchange then
    // decides between threads that both passed the check above: only the one that finds false
    // emits.
    if (size > 0 && !m_sync_started.exchange(true))
        Q_EMIT syncStarted(size);
}

int Engine::unwatched_folders() const
{
    return m_local_watcher ? m_local_watcher->unwatched_folders() : 0;
}

bool Engine::local_events_waiting() const
{
    // Without a local watcher nothing can be waiting, so its absence holds up neither is_idle()
    // nor check_sync_completed().
    return m_local_watcher && !m_local_watcher->empty_events();
}

bool Engine::is_idle() const
{
    // The watchers first: what they handle lands in the queue. A pair that
    // waits for its retry is work left, and the reads below are not one
    // snapshot: a pair moving between them (a processor postponing it, the
    // retry pushing it back) could be missed by each, so any move meanwhile
    // makes the engine busy for this look.
    const quint64 moves = m_queue_manager->moves();
    // The order matters: the queue is read after the watchers, so that an event handled in between
    // is already counted in it. An engine without a remote watcher is judged on the rest.
    const bool idle = !local_events_waiting() && !(m_remote_watcher && m_remote_watcher->has_work())
        && m_queue_manager->waiting_retries() == 0 && m_queue_manager->get_overall_size() == 0
        && !m_queue_manager->is_active();
    // If the counter was 41 before the reads and is 42 now, a pair moved and the answer is false,
    // even when every read found nothing.
    return idle && m_queue_manager->moves() == moves;
}

// Ends the pass that check_sync_start() opened. Every early return after the first one leaves
// m_sync_started set, so a later call looks again and syncCompleted is still owed.
void Engine::check_sync_completed()
{
    if (!m_sync_started.load())
        return;
    // A slot: a database error stays here, out of the event loop; the next
    // remote pass checks again.
    try {
        // Read before the queue: an event the watcher handles meanwhile has
        // queued its pair by the time the queue is read.
        const bool empty_events = !local_events_waiting();
        // This count and the syncing count below only go into the log line; the decision does not
        // rest on them.
        const int empty_polls = m_remote_watcher ? m_remote_watcher->empty_polls() : 0;
        const int errors = m_queue_manager->get_errors_count();
        const int size = m_queue_manager->get_overall_size();
        const bool active = m_queue_manager->active();
        const qint64 syncing = m_dao->get_syncing_count();
        // Logged before the tests, so a pass that does not end still shows the values that held it
        // open.
        log->info("Checking sync for engine {}: queue manager is {} (size={}), empty remote polls "
                  "count is {}, local watcher empty events is {}, errors queue size is {} and "
                  "syncing count is {}{}",
            u8(m_uid), active ? "active" : "inactive", size, empty_polls, yes_no(empty_events),
            errors, syncing, WINDOWS ? ". Windows [queue_size=0,  folder_scan_size=0]" : "");
        if (size > 0 || !empty_events || active)
            return;
        if (errors > 0)
            return; // failed pairs still wait for their retry: the engine stays syncing
        if (has_failed_worker())
            return; // a watcher waits for its restart: nothing says the account is in sync
        // The date is UTC and is written inside the try: if the write throws, the flag stays set
        // and no completion is announced, so the next check can do both.
        m_dao->update_config(QStringLiteral("last_sync_date"),
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    } catch (const std::exception& error) {
        log->error("Cannot check whether engine {} has synchronized: {}", u8(m_uid), error.what());
        return;
    }
    log->debug("Emitting syncCompleted for engine {}", u8(m_uid));
    // Cleared before the signal, so that a receiver called directly, which leads to
    // check_sync_start(), can open the next pass instead of finding this one still marked as
    // running.
    m_sync_started.store(false);
    Q_EMIT syncCompleted();
}

// ----------------------------------------------------------------- pairs

void Engine::retry_pair(qint64 row_id)
{
    if (auto pair = m_dao->get_state_from_id(row_id))
        m_dao->reset_error(*pair);
}

void Engine::ignore_pair(qint64 row_id, const QString& reason)
{
    // The row may have gone since its id was handed out; then there is nothing to ignore. The copy
    // read here serves both calls below, and both get the same reason.
    auto pair = m_dao->get_state_from_id(row_id);
    if (!pair)
        return;
    m_dao->unsynchronize_state(*pair, reason, true);
    m_dao->reset_error(*pair, reason);
}

void Engine::resolve_with_local(qint64 row_id)
{
    if (auto pair = m_dao->get_state_from_id(row_id))
        m_dao->force_local(*pair);
}

void Engine::resolve_with_remote(qint64 row_id)
{
    if (auto pair = m_dao->get_state_from_id(row_id))
        m_dao->force_remote(*pair);
}

// Settles a conflict silently when both sides turn out to be the same document, and otherwise
// announces it if emit is true. With emit false a real difference is only logged. No exception
// derived from std::exception leaves this method.
void Engine::conflict_resolver(qint64 row_id, bool emit)
{
    // Declared outside the try so that the handler for an unknown digest can still name the pair,
    // if it was read by then.
    std::optional<DocPair> pair;
    try {
        pair = m_dao->get_state_from_id(row_id);
        if (!pair) {
            log->debug("Conflict resolver: empty pair, skipping");
            return;
        }
        // The parent is compared by its server id as recorded on the local folder, not by path:
        // this is what shows whether both sides sit in the same folder.
        const QString parent_id = m_local->get_remote_id(pair->local_parent_path);
        const bool same_digests
            = m_local->is_equal_digests(pair->local_digest, pair->remote_digest, pair->local_path);
        // A missing name or parent becomes an empty string, so the comparisons below need no
        // separate test for null.
        const QString remote_name = pair->remote_name.value_or(QString());
        const QString local_name = pair->local_name.value_or(QString());
        const QString remote_parent = pair->remote_parent_ref.value_or(QString());
        log->warn("Conflict resolver: names={}({}|{}) digests={}({}|{}) parents={}({}|{}) "
                  "[emit={}]",
            remote_name == local_name ? "True" : "False", u8(remote_name), u8(local_name),
            same_digests ? "True" : "False", u8(pair->local_digest.value_or(QString())),
            u8(pair->remote_digest.value_or(QString())),
            remote_parent == parent_id ? "True" : "False", u8(remote_parent), u8(parent_id),
            emit ? "True" : "False");
        // The server's name is compared in the form safe_filename() gives it. The log line above
        // compares the raw names, so it can say names=False for a pair that is synchronized here.
        if (same_digests && remote_parent == parent_id
            && safe_filename(remote_name) == local_name) {
            // The local digest may never have been taken (a file that came
            // down before its pair recorded it): the content was found equal,
            // so the pair keeps the digest it is synchronised with.
            if (!pair->folderish)
                pair->local_digest = pair->remote_digest;
            m_dao->synchronize_state(*pair);
        } else if (emit) {
            // Two roads may find the same conflict at once (the processor and
            // the remote watcher): it is told once, until either side changes.
            const QString digests = pair->local_digest.value_or(QString()) + QLatin1Char('|')
                + pair->remote_digest.value_or(QString());
            {
                // The guard covers only the lookup and the insert. It is released before
                // newConflict is emitted, because a receiver called directly that came back into
                // this method would otherwise block on the same mutex.
                std::lock_guard<std::mutex> guard(m_told_conflicts_mutex);
                const auto told = m_told_conflicts.constFind(row_id);
                if (told != m_told_conflicts.constEnd() && *told == digests)
                    return;
                // Replaces what was told before for this row. After "abc|def" a second call with
                // the same digests returns above, while "abd|def" is announced again.
                m_told_conflicts.insert(row_id, digests);
            }
            log->warn("Conflict on {}: it changed here and on the server; both versions are "
                      "kept until you choose the one to keep in the \"Conflicts and errors\" "
                      "window of the desktop application (\"qferrow\")",
                u8(pair->local_path));
            Q_EMIT newConflict(row_id);
            m_manager.osi().send_sync_status(*pair, m_local->abspath(pair->local_path));
        }
    } catch (const ThreadInterrupt&) {
    } catch (const UnknownDigest&) {
        log->info("Delaying conflict resolution of {} because of non-standard digest",
            pair ? u8(repr(*pair)) : std::string());
    } catch (const std::exception& error) {
        log->error("Conflict resolver error: {}", error.what());
    }
}

// The root pair has an empty local path and is named after the local folder, so "/home/u/Docs"
// gives "Docs". Other folders give their server name, which may be absent.
std::optional<QString> Engine::folder_notice_name(const DocPair& folder) const
{
    if (folder.local_path.isEmpty())
        return QFileInfo(local_folder()).fileName();
    return folder.remote_name;
}

// ----------------------------------------------------------------- filters

void Engine::add_filter(const QString& path)
{
    // For "/a/b/c" the reference is "c" and the parent path below is "/a/b". A path that is empty
    // or ends in a slash has no reference and is dropped before any filter is stored.
    const QString remote_ref = path.section(QLatin1Char('/'), -1);
    if (remote_ref.isEmpty())
        return;
    const QString remote_parent_path = path.left(path.lastIndexOf(QLatin1Char('/')));
    // Stored before the pair is looked up, so the filter holds even when no pair is known for the
    // path yet.
    m_dao->add_filter(path);
    const auto pair = m_dao->get_state_from_remote_with_path(remote_ref, remote_parent_path);
    if (!pair) {
        log->info("Cannot find the pair: {} ({})", u8(remote_ref), u8(remote_parent_path));
        return;
    }
    m_dao->delete_remote_state(*pair);
}

void Engine::remove_filter(const QString& path)
{
    // Removed before the scan is requested, so that the scan does not find the path still
    // filtered.
    m_dao->remove_filter(path);
    // The remote watcher scans the path again on its own thread.
    Q_EMIT scanPair(path);
}

// ----------------------------------------------------------------- local deletions

void Engine::delete_doc(const QString& path, const std::optional<DelAction>& mode)
{
    const auto pair = m_dao->get_state_from_local(path);
    if (!pair) {
        log->info("Unable to delete non-existent doc {}", u8(path));
        return;
    }
    delete_doc(*pair, mode);
}

void Engine::delete_doc(const DocPair& which, const std::optional<DelAction>& mode)
{
    // The caller's copy may be out of date, so the row is read again by id and the decision rests
    // on its present state.
    auto pair = m_dao->get_state_from_id(which.id);
    if (!pair) {
        log->info("Unable to delete non-existent doc {}", u8(which.local_path));
        return;
    }
    // With no known state on the server there is nothing to delete or filter there: the row goes,
    // and neither mode nor the configured behaviour is consulted.
    if (pair->remote_state == QLatin1String("unknown")) {
        m_dao->remove_state(*pair);
        return;
    }
    // A mode given by the caller wins over the configured behaviour, which is read only when none
    // is given.
    switch (mode.value_or(m_manager.get_deletion_behavior())) {
    case DelAction::DEL_SERVER:
        log->info("{} was deleted locally: deletion_behavior is \"delete_server\", so it is "
                  "deleted on the server too",
            u8(pair->local_path));
        pair->local_state = QStringLiteral("deleted");
        m_dao->delete_local_state(*pair);
        break;
    case DelAction::UNSYNC:
        log->info("{} was deleted locally and is kept on the server: deletion_behavior is "
                  "\"unsync\", so it is no longer synchronized",
            u8(pair->local_path));
        m_dao->remove_state(*pair);
        // The filter is what keeps the document left on the server from being taken up again. The
        // fields are read from the local copy, so they are still there after the row is removed. A
        // pair without a parent path or reference gets no filter.
        if (pair->remote_parent_path && !pair->remote_parent_path->isEmpty()
            && !pair->remote_ref.isEmpty())
            m_dao->add_filter(*pair->remote_parent_path + QLatin1Char('/') + pair->remote_ref);
        break;
    case DelAction::ROLLBACK:
        break; // the caller rolls back with rollback_delete()
    }
}

bool Engine::can_ask_about_deletions() const
{
    // False when nothing is connected to docDeleted: a question sent through that signal would
    // then reach nobody.
    return isSignalConnected(QMetaMethod::fromSignal(&Engine::docDeleted));
}

void Engine::rollback_delete(const QString& path)
{
    auto pair = m_dao->get_state_from_local(path);
    if (!pair) {
        log->info("Unable to rollback delete on non-existent doc {}", u8(path));
        return;
    }
    // The children's rows are dropped before the folder is forced to be created again, so that the
    // scan requested below finds them as new instead of meeting their old states.
    if (pair->folderish)
        m_dao->remove_state_children(*pair);
    m_dao->force_remote_creation(*pair);
    // The folder's content comes back through a scan of the remote watcher,
    // on its own thread: this one is the user interface's and must not wait
    // for the server.
    if (pair->folderish && !pair->remote_ref.isEmpty())
        Q_EMIT scanPair(
            pair->remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair->remote_ref);
}

bool Engine::local_rollback(const std::optional<bool>& force)
{
    // Without an explicit value the answer is no.
    return force.value_or(false);
}

// ----------------------------------------------------------------- server pages

void Engine::set_ui(const QString& value, bool overwrite)
{
    // The key is the name in the database and the target the name in the log; they differ for the
    // plain preference, stored as "ui" but logged as "wui".
    const QString key = overwrite ? QStringLiteral("force_ui") : QStringLiteral("ui");
    const QString target = overwrite ? QStringLiteral("force_ui") : QStringLiteral("wui");
    // An unset m_force_ui equals no value, not even an empty string, so the first forced value is
    // always stored. An unchanged value causes neither a write nor a signal.
    if (overwrite ? m_force_ui == std::optional<QString>(value) : m_wui == value)
        return;
    // Written before the member changes: if this throws, the member keeps its old value and the
    // same call can be repeated without being taken for unchanged.
    m_dao->update_config(key, value);
    if (overwrite)
        m_force_ui = value;
    else
        m_wui = value;
    log->info("{} preferences set to {}", u8(target), u8(value));
    Q_EMIT uiChanged(m_uid);
}

QString Engine::get_metadata_url(const QString& remote_ref, bool edit) const
{
    // Keeps what follows the last '#': "x#default#1234" gives "1234", and a reference without '#'
    // is kept whole.
    const QString doc_id = remote_ref.section(QLatin1Char('#'), -1);
    // A forced interface wins over the plain one, and any value other than "jsf" leads to the web
    // form below, where edit makes no difference.
    if (m_force_ui.value_or(m_wui) == QLatin1String("jsf")) {
        const QString page
            = edit ? QStringLiteral("view_ferrow_metadata") : QStringLiteral("view_documents");
        const QString repository
            = m_remote ? m_remote->client().repository() : QStringLiteral("default");
        // Nothing is put between the server's address and "qmdoc", so server_url() has to end with
        // a slash. Document 1234 without edit gives "qmdoc/default/1234/view_documents" after it
        // when there is no remote client.
        return QStringLiteral("%1qmdoc/%2/%3/%4").arg(server_url(), repository, doc_id, page);
    }
    return QStringLiteral("%1ui#!/doc/%2").arg(server_url(), doc_id);
}

// Chooses the page as get_metadata_url() does, but the reference goes in whole, without being cut
// at '#'.
QString Engine::get_task_url(const QString& remote_ref, bool edit) const
{
    if (m_force_ui.value_or(m_wui) == QLatin1String("jsf")) {
        const QString page
            = edit ? QStringLiteral("view_ferrow_metadata") : QStringLiteral("view_documents");
        const QString repository
            = m_remote ? m_remote->client().repository() : QStringLiteral("default");
        return QStringLiteral("%1tasks/%2/%3/%4").arg(server_url(), repository, remote_ref, page);
    }
    return QStringLiteral("%1ui#!/tasks/%2").arg(server_url(), remote_ref);
}

void Engine::open_remote(const std::optional<QString>& url)
{
    m_manager.open_local_file(url.value_or(server_url()));
}

void Engine::open_edit(const QString& remote_ref, const QString& remote_name)
{
    Q_UNUSED(remote_name)
    const QString doc_id = remote_ref.contains(QLatin1Char('#'))
        ? remote_ref.section(QLatin1Char('#'), -1)
        : remote_ref;
    log->info("Will try to open edit : {}", u8(doc_id));
    // Emitted from a pool thread: the caller never waits for Direct Edit.
    Manager* manager = &m_manager;
    // Address and user are read here, on the caller's thread. The job holds copies and the
    // manager's pointer but not the engine, so it may run after the engine has gone; the manager
    // has to outlive it.
    const QString url = server_url();
    const QString user = remote_user();
    QThreadPool::globalInstance()->start(new Runner([manager, url, doc_id, user] {
        Q_EMIT manager->directEdit(url, doc_id, user, QString());
    }));
}

// ----------------------------------------------------------------- users and tasks

QString Engine::get_user_full_name(const QString& user_id, bool cache_only)
{
    {
        // Held for the lookup only, so that a slow request does not block other threads. Two of
        // them may then ask for the same user, and the later insert simply replaces the earlier.
        std::lock_guard<std::mutex> guard(m_user_names_mutex);
        const auto found = m_user_names.constFind(user_id);
        if (found != m_user_names.constEnd())
            return *found;
    }
    // The bare id is returned without being cached, here and in the handlers below, so a later
    // call can still fetch the real name.
    if (cache_only || !m_remote)
        return user_id;
    QJsonObject properties;
    try {
        const quarmo::User user = m_remote->users().get(user_id);
        // Without this test a malformed reply would pass for a user with no name, and the fallback
        // would be cached.
        if (!user.json().value(QStringLiteral("properties")).isObject())
            throw ValueError(QStringLiteral("No properties"));
        properties = user.properties();
    } catch (const quarmo::HTTPError&) {
        return user_id;
    } catch (const std::exception& error) {
        log->error("Content error: {}", error.what());
        return user_id;
    }
    // Trimming covers a missing part: "Ada" without a last name gives "Ada", and two missing parts
    // give an empty string, which leads to the fallback below.
    QString full_name = (properties.value(QStringLiteral("firstName")).toString() + QLatin1Char(' ')
        + properties.value(QStringLiteral("lastName")).toString())
                            .trimmed();
    // The user name comes next, and the id if the reply holds no such string.
    if (full_name.isEmpty())
        full_name = properties.value(QStringLiteral("username")).toString(user_id);
    std::lock_guard<std::mutex> guard(m_user_names_mutex);
    // A fallback is cached like a real name, so later calls return it without a request.
    m_user_names.insert(user_id, full_name);
    return full_name;
}

void Engine::send_task_notification(
    const QString& task_id, const QString& remote_path, const QString& title)
{
    Q_EMIT displayPendingTask(m_uid, task_id, remote_path, title);
}

bool Engine::have_folder_upload()
{
    // Only a yes is stored. A no, or a missing remote client, is checked again at each call, so a
    // server that gains the operation later is noticed.
    if (m_dao->get_bool(QStringLiteral("have_folder_upload")))
        return true;
    if (!m_remote || !m_remote->can_use(QStringLiteral("FileManager.CreateFolder")))
        return false;
    m_dao->store_bool(QStringLiteral("have_folder_upload"), true);
    return true;
}

} // namespace qferrow
