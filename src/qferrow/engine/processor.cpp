/*
 * Runs the worker loop that takes queued pairs of one engine and brings each in step. execute()
 * claims a pair's row, looks up a handler by pair state and calls it, through
 * handle_doc_pair_sync() unless the pair is a Direct Transfer item. The wrapper checks folder
 * locks, the server's current state, the parent and paused transfers before it takes the soft lock
 * and calls the handler. Exceptions go to handle_error(), which maps them to an outcome; the claim
 * is released afterwards in either case. The handler table, the read-only counts and the parent
 * waits are shared by the whole process, each behind its own mutex.
 */
#include "qferrow/engine/processor.h"

#include <chrono>
#include <map>

#include <QJsonObject>
#include <QThread>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/soft_locks.h"
#include "qferrow/exceptions.h"
#include "qferrow/file_digest.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/osi/osi.h"
#include "qferrow/repr.h"
#include "qferrow/tracing.h"
#include "qferrow/utils.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.processor");

// ----- the handler table

std::mutex& handlers_mutex()
{
    // A function-local static is built on first use, so a handler may be registered from the
    // static initialiser of another source file without depending on initialisation order.
    static std::mutex mutex;
    return mutex;
}

QHash<QString, Processor::Handler>& handlers()
{
    static QHash<QString, Processor::Handler> table;
    return table;
}

// ----- the read-only lock table: engine uid -> path -> (use count, lock bits)

struct ReadonlyLock
{
    // Number of unlock_readonly() calls not yet matched by lock_readonly(); an entry is created
    // with 1 and erased when it drops to 0.
    int count = 0;
    // What unlock_ref() returned for the first user, kept so that lock_ref() can be given the same
    // value by the last one.
    int bits = 0;
};

// One mutex serves all engines. It is held during the file system calls too, so the table and the
// real state of a folder change together.
std::mutex readonly_locker;
QHash<QString, QHash<QString, ReadonlyLock>> readonly_locks;

// ----- consecutive re-queues of pairs waiting for their parent (engine uid, pair id)

std::mutex parent_wait_mutex;
// The engine uid is part of the key because the table spans all engines. An entry starts at 0
// through operator[] and is erased once a handler succeeds or the limit is passed, so it counts
// waits in a row only.
std::map<std::pair<QString, qint64>, int> parent_waits;

void forget_parent_wait(const QString& engine_uid, qint64 pair_id)
{
    std::lock_guard<std::mutex> guard(parent_wait_mutex);
    parent_waits.erase({ engine_uid, pair_id });
}

// The steady clock does not jump when the system time is set. Its value has no meaning as a date
// and is only useful for differences.
qint64 monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "a/b" becomes "/a/b", "/a/b" stays as it is, and an empty path becomes "/".
QString with_slash(const QString& path)
{
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

} // namespace

Processor::Processor(Engine& engine, ItemGetter getter)
    : ProcessorBase(engine, std::move(getter), QStringLiteral("Processor"))
    , m_engine(engine)
{ }

Processor::~Processor()
{
    // Called here and not left to the base class: execute() uses this class's members, and they
    // are already destroyed when the base destructor runs.
    stop();
}

// ----------------------------------------------------------------- handlers

QString Processor::handler_name(const QString& pair_state)
{
    return QStringLiteral("_synchronize_") + pair_state;
}

void Processor::register_handler(const QString& pair_state, Handler handler)
{
    std::lock_guard<std::mutex> guard(handlers_mutex());
    // A second registration for the same state replaces the first.
    handlers().insert(pair_state, std::move(handler));
}

void Processor::unregister_handler(const QString& pair_state)
{
    // A processor that has already fetched its copy of the handler still runs it; only later
    // lookups find nothing.
    std::lock_guard<std::mutex> guard(handlers_mutex());
    handlers().remove(pair_state);
}

// Hands out a copy, so that the handler runs without the table's mutex. A handler may therefore
// take minutes, or change the table itself, without blocking the other processors.
std::optional<Processor::Handler> Processor::handler_for(const QString& pair_state)
{
    std::lock_guard<std::mutex> guard(handlers_mutex());
    const auto found = handlers().constFind(pair_state);
    if (found == handlers().constEnd())
        return std::nullopt;
    return *found;
}

QVariantMap Processor::current_metrics() const
{
    // The map is rewritten by the processor's loop while other threads may ask for it, hence the
    // lock and the returned copy.
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    return m_metrics;
}

bool Processor::check_pair_state(const DocPair& pair)
{
    return pair.pair_state != QLatin1String("synchronized")
        && pair.pair_state != QLatin1String("unsynchronized")
        && !pair.pair_state.startsWith(QLatin1String("parent_"))
        && pair.remote_state != QLatin1String("todo");
}

// Only a file about to be downloaded for the first time is judged by its digest; folders and other
// states pass as OK. A missing digest is judged like an empty string.
DigestStatus Processor::digest_status_of(const DocPair& pair)
{
    if (pair.folderish || pair.pair_state != QLatin1String("remotely_created"))
        return DigestStatus::OK;
    return digest_status(pair.remote_digest.value_or(QString()));
}

// ----------------------------------------------------------------- the loop

void Processor::execute()
{
    dao::EngineDAO& dao = m_engine.dao();
    for (;;) {
        // No item means the end of the loop and of execute(), not a pause.
        const std::optional<QueueItem> item = get_item();
        if (!item)
            break;

        // Must be read before the row is claimed. A folder move that ends between the two steps
        // then shows as a changed counter in wait_for_folder_locks(); read afterwards, the counter
        // would already include the move and the stale path would go unnoticed.
        m_locks_at_claim = m_engine.folder_lock_changes();
        std::optional<DocPair> found = get_next_doc_pair(*item);
        if (!found) {
            log->debug("Did not acquire state, dropping {}", u8(item->to_string()));
            // The claim did not succeed, so there is no release_state() here. The current pair is
            // cleared so that nobody waits for this processor on account of an earlier pair.
            set_current_pair(std::nullopt);
            continue;
        }
        DocPair pair = *found;
        set_current_pair(pair);
        // The wrapper may find the pair in another state once refreshed.
        QString state = pair.pair_state;

        if (!check_pair_state(pair)) {
            log->debug("Skip non-processable {}", u8(pair));
            // A Direct Transfer item still waiting for its folder has no
            // transfer yet; the folder's release may meanwhile have handed it
            // to another processor, whose fresh upload row must stay (its
            // loss left the item ended nowhere and the session unfinished).
            const bool waiting_item = pair.local_state == QLatin1String("direct")
                && pair.remote_state == QLatin1String("todo");
            if (!waiting_item)
                remove_void_transfers(pair);
            // From here on the row is claimed, so each way out of the loop body has to release it,
            // this early one included.
            dao.release_state(thread_id());
            continue;
        }

        log->info("Executing processor on {}({})", u8(pair), pair.version);
        const std::optional<Handler> handler = handler_for(state);
        if (!handler) {
            log->info("Unhandled doc_pair.pair_state={}", u8(state));
            // Counted as an error instead of being queued again, since the same lookup would fail
            // the same way at once.
            increase_error(pair, QStringLiteral("ILLEGAL_STATE"));
            dao.release_state(thread_id());
            continue;
        }

        {
            std::lock_guard<std::mutex> guard(m_metrics_mutex);
            // Replaces the whole map, so nothing from the previous pair lingers. The wrapper
            // updates only "handler" if the state changes, which keeps the start time of the
            // claim.
            m_metrics = { { QStringLiteral("handler"), state },
                { QStringLiteral("start_ns"), monotonic_ns() } };
        }

        // Holds an exception that must end the loop until the row has been released; thrown
        // directly, it would leave the pair claimed by a thread that is gone.
        std::exception_ptr fatal;
        try {
            if (pair.local_state == QLatin1String("direct")) {
                // Direct Transfer items run the same handler table: their
                // wrapper is the handler registered for "direct_transfer".
                (*handler)(*this, pair);
            } else {
                handle_doc_pair_sync(pair, *handler, state);
            }
        } catch (...) {
            try {
                // The name is built from `state`, which the wrapper may have changed, so an error
                // is booked under the handler that actually ran.
                handle_error(pair, handler_name(state), std::current_exception());
            } catch (...) {
                // Stop requests, run-time failures and errors while mapping
                // an error end the processor.
                fatal = std::current_exception();
            }
        }
        // Reached after success, after a mapped error and before a fatal one is rethrown.
        dao.release_state(thread_id());
        if (fatal)
            std::rethrow_exception(fatal);
        interact();
    }
}

std::optional<DocPair> Processor::get_next_doc_pair(const QueueItem& item)
{
    dao::EngineDAO& dao = m_engine.dao();
    try {
        return dao.acquire_state(thread_id(), item.id);
    } catch (const ThreadInterrupt&) {
        // A request to stop must reach the caller; treated as a failed claim it would be swallowed
        // and the pair merely postponed.
        throw;
    } catch (const std::exception& error) {
        log->debug("Cannot acquire {}: {}", item.id, error.what());
    }
    // The claim failed, so the row is read without one, only to decide what becomes of the item.
    // If the row no longer exists, the item is dropped.
    std::optional<DocPair> row = dao.get_state_from_id(item.id);
    if (!row)
        return std::nullopt;
    // The comparison with an optional false matters: a right that was never recorded is not a
    // refusal, and such a pair is postponed like the others.
    if (WINDOWS && row->pair_state == QLatin1String("locally_moved")
        && row->remote_can_rename == std::optional<bool>(false)) {
        log->info("A local rename on a read-only folder is allowed  on Windows, but it should "
                  "not. Skipping.");
        return std::nullopt;
    }
    log->info("Cannot acquire state for item {} ({})", u8(item.to_string()), u8(*row));
    // Another holder has the row, so the pair comes back after 3 s instead of the default
    // interval.
    postpone_pair(*row, QStringLiteral("Pair in use"), nullptr, 3);
    return std::nullopt;
}

// ----------------------------------------------------------------- the wrapper

void Processor::handle_doc_pair_sync(DocPair& pair, Handler handler, QString& state)
{
    // The early returns below happen before the soft lock is taken and before pairSyncStarted is
    // emitted, so they have nothing to undo. Releasing the claim is left to execute().
    dao::EngineDAO& dao = m_engine.dao();
    LocalClientMixin& local = m_engine.local();

    if (!pair.local_path.isEmpty())
        wait_for_folder_locks(pair);

    // 1. Digest test.
    const auto digest_refused = [&] {
        // Captures the pair by reference and is called twice: on the claimed row, and again if the
        // refresh changes the state, since the pair may only then have become "remotely_created".
        const DigestStatus status = digest_status_of(pair);
        if (status == DigestStatus::OK)
            return false;
        log->info("Skip non-standard remote digest {}", u8(pair.remote_digest.value_or(QString())));
        static const char* const names[]
            = { "OK", "REMOTE_HASH_EMPTY", "REMOTE_HASH_ASYNC", "REMOTE_HASH_EXOTIC" };
        // The stored value of the status is the index into `names`, so the array must keep the
        // order of those values: a status stored as 2 is recorded as "REMOTE_HASH_ASYNC".
        dao.unsynchronize_state(pair, QString::fromLatin1(names[to_stored(status)]));
        return true;
    };
    if (digest_refused())
        return;

    // 2.
    m_engine.manager().osi().send_sync_status(pair, local.abspath(pair.local_path));

    // 3. The Finder marks a file it is still copying.
    if (MAC && !pair.local_path.isEmpty()) {
        // The same call that reads the remote id reads any named attribute; here it is the one in
        // which the Finder keeps its file type and creator codes.
        const QString info
            = local.get_remote_id(pair.local_path, QStringLiteral("com.apple.FinderInfo"));
        if (info.contains(QLatin1String("brokMACS"))) {
            log->info("Skip as pair is in use by Finder");
            // No error is counted, since a copy in progress ends by itself; the pair is looked at
            // again after 3 s.
            postpone_pair(pair, QStringLiteral("Finder using file"), nullptr, 3);
            return;
        }
    }

    // 4. Remote refresh of a local change.
    if (pair.pair_state.startsWith(QLatin1String("locally")) && !pair.remote_ref.isEmpty()) {
        Remote* remote = m_engine.remote();
        try {
            if (!remote)
                throw quarmo::ConnectionError(QStringLiteral("No server client"));
            // Asks the server before acting on a local change. With a recorded digest "aaa" and
            // "bbb" on the server, the remote side is marked "modified". A folder whose name alone
            // differs is marked "moved". A pair without a recorded digest skips the first
            // comparison.
            RemoteFileInfo info = remote->get_fs_info(pair.remote_ref);
            if (pair.remote_digest && info.digest != pair.remote_digest)
                pair.remote_state = QStringLiteral("modified");
            else if (pair.folderish && pair.remote_name && info.name != *pair.remote_name)
                pair.remote_state = QStringLiteral("moved");
            refresh_remote(pair, info);
            if (pair.pair_state == QLatin1String("conflicted"))
                return;
            // The refresh was written to the database, so the row is read back to learn the
            // resulting pair state. A row that is gone or needs no work any more ends the run
            // without an error.
            std::optional<DocPair> fresh = dao.get_state_from_id(pair.id);
            if (!fresh || !check_pair_state(*fresh))
                return;
            if (fresh->pair_state == QLatin1String("conflicted"))
                return;
            pair = *fresh;
            // The server side changed since the pair was queued: the
            // handler of the state it was claimed in would act on what the
            // pair no longer is (a deletion trashing the other user's newer
            // version, a move taking the newer content for a local change).
            if (pair.pair_state != state) {
                const std::optional<Handler> other = handler_for(pair.pair_state);
                log->info("Refreshed from the server, {} is {} rather than {}", u8(pair.local_path),
                    u8(pair.pair_state), u8(state));
                // `state` belongs to execute(), which uses it to name the handler in errors.
                // Without this assignment a failure of the new handler would be booked under the
                // old one.
                state = pair.pair_state;
                {
                    std::lock_guard<std::mutex> guard(m_metrics_mutex);
                    m_metrics.insert(QStringLiteral("handler"), state);
                }
                if (!other) {
                    log->info("Unhandled doc_pair.pair_state={}", u8(state));
                    increase_error(pair, QStringLiteral("ILLEGAL_STATE"));
                    return;
                }
                if (digest_refused())
                    return;
                // From here the rest of the wrapper runs with the new handler; the pair is not
                // queued again for its new state.
                handler = *other;
            }
        } catch (const NotFound&) {
            // Only NotFound is absorbed. The handler still runs, and the empty reference tells it
            // that the server no longer has the document. Other failures, such as a lost
            // connection, go on to handle_error().
            pair.remote_ref.clear();
        }
    }

    // 5. A parent given up as a name clash holds its children back.
    std::optional<DocPair> parent_pair;
    if (pair.remote_parent_ref && !pair.remote_parent_ref->isEmpty())
        parent_pair = get_normal_state_from_remote_ref(*pair.remote_parent_ref);
    if (parent_pair && parent_pair->last_error == std::optional<QString>(QStringLiteral("DEDUP")))
        return;

    // 6. Local parent test.
    if (!pair.local_path.isEmpty() && !local.exists(pair.local_parent_path)) {
        // A server folder not created here yet was never deleted here: its
        // creation queues its children again, this one included.
        if (parent_pair && parent_pair->pair_state == QLatin1String("remotely_created")
            && parent_pair->local_path == pair.local_parent_path) {
            // Returns without queueing or counting anything, because the parent's own creation
            // brings this pair back.
            log->info("The folder of {} is not created yet, it waits for it", u8(pair));
            return;
        }
        // Either the parent is unknown or its row names the very folder that is missing on disk.
        // There is no other place to look for the item, so its row is removed.
        if (!parent_pair || parent_pair->local_path == pair.local_parent_path) {
            dao.remove_state(pair, false, pair.folderish);
            return;
        }
        // The parent's row names another folder than the pair does: with "/A" missing on disk and
        // the parent recorded at "/B", the pair continues with "/B". Only the copy in memory
        // changes here; the row is not written.
        pair.local_parent_path = parent_pair->local_path;
    }

    // 7. Paused transfers.
    if (!pair.folderish) {
        // A transfer that is neither ongoing nor done is on hold. The handler must not start it
        // again, so the pair is left with its transfer row untouched. Folders have no content to
        // transfer and skip the test.
        const auto lookup = dao::EngineDAO::TransferLookup::of_doc_pair(pair.id);
        if (const auto download = dao.get_download(lookup); download
            && download->status != TransferStatus::ONGOING
            && download->status != TransferStatus::DONE) {
            log->info("Download is paused for {}", u8(pair));
            return;
        }
        if (const auto upload = dao.get_upload(lookup); upload
            && upload->status != TransferStatus::ONGOING
            && upload->status != TransferStatus::DONE) {
            log->info("Upload is paused for {}", u8(pair));
            return;
        }
    }

    // 8.
    Q_EMIT pairSyncStarted(current_metrics());

    // 9.
    const QString key = lock_soft_path(pair.local_path);
    try {
        log->debug("Calling {}()", u8(handler_name(pair.pair_state)));
        handler(*this, pair);
    } catch (...) {
        // Without this unlock a failed handler would leave the path locked, and each later attempt
        // on it would end in PairInterrupt.
        unlock_soft_path(key);
        throw;
    }
    unlock_soft_path(key);
    // The handler succeeded, so the run of waits for the parent is over and a later one starts
    // again from 1.
    forget_parent_wait(m_engine.uid(), pair.id);

    // 10.
    if (std::optional<DocPair> after = dao.get_state_from_id(pair.id);
        after && !after->pair_state.contains(QLatin1String("deleted")))
        m_engine.manager().osi().send_sync_status(*after, local.abspath(after->local_path));

    // 11.
    Q_EMIT pairSyncEnded(current_metrics());
}

void Processor::wait_for_folder_locks(const DocPair& pair)
{
    // The pair was published as this processor's current pair before this
    // look: a folder lock set after it waits for this processor instead.
    if (m_engine.is_folder_locked(pair.local_path)) {
        log->info("{} lies in a folder that another processor moves or deletes: it waits for it",
            u8(pair.local_path));
        // The folder's processor waits for the file processors under it.
        set_current_pair(std::nullopt);
        // handle_error() answers this by sleeping 1 s and queueing the pair again, without
        // counting an error.
        throw PairInterrupt();
    }
    // The usual case: the counter still equals the one read before the claim, so no folder lock
    // changed in between and the row's paths can be used without reading it again.
    if (m_engine.folder_lock_changes() == m_locks_at_claim)
        return;
    // A folder lock came and went since the row was read: the folder above
    // may have moved, and the row with it.
    const std::optional<DocPair> now = m_engine.dao().get_state_from_id(pair.id);
    // The counter covers the whole engine, so it also moves for unrelated folders. Unchanged paths
    // prove that this pair was not affected, and work goes on.
    if (now && now->local_path == pair.local_path
        && now->local_parent_path == pair.local_parent_path)
        return;
    log->info("{} was moved with its folder while it was claimed: it is taken again",
        u8(pair.local_path));
    set_current_pair(std::nullopt);
    // The paths in hand are outdated. Queueing the pair again makes the next claim read the row
    // afresh.
    throw PairInterrupt();
}

// ----------------------------------------------------------------- error outcomes

void Processor::postpone_pair(const DocPair& pair, const QString& reason,
    std::exception_ptr exception, std::optional<int> interval)
{
    log->debug("Postpone action on document({}): {}", u8(reason), u8(pair));
    // Works on a copy: the count of 1 is only for the queue manager, while the caller's pair and
    // its stored error count stay as they are. Postponing therefore never brings a pair closer to
    // being given up.
    DocPair postponed = pair;
    postponed.error_count = 1;
    m_engine.queue_manager().push_error(postponed, std::move(exception), interval);
}

void Processor::postpone_item(const QueueItem& item, const QString& reason, int interval)
{
    // If the row has vanished in the meantime there is nothing to postpone, and the item is
    // silently dropped.
    if (std::optional<DocPair> row = m_engine.dao().get_state_from_id(item.id))
        postpone_pair(*row, reason, nullptr, interval);
}

void Processor::remove_upload(const DocPair& pair)
{
    // The last argument tells the database whether the upload belongs to a Direct Transfer item.
    m_engine.dao().remove_transfer(QStringLiteral("upload"), pair.id, std::nullopt,
        pair.local_state == QLatin1String("direct"));
}

void Processor::requeue_parent_not_synced(DocPair& pair, std::exception_ptr error)
{
    int waits = 0;
    {
        std::lock_guard<std::mutex> guard(parent_wait_mutex);
        // With a limit of 5, the first five failures in a row give 1 to 5 and lead to a short
        // wait; the sixth gives 6 and becomes a counted error.
        waits = ++parent_waits[{ m_engine.uid(), pair.id }];
    }
    if (waits <= PARENT_REQUEUE_LIMIT) {
        log->info("ParentNotSynced, wait 1s and requeue");
        // Sleeps with the mutex released, so other processors can update their own counts
        // meanwhile. This processor does nothing else during that second.
        QThread::sleep(1);
        m_engine.queue_manager().push(pair);
        return;
    }
    // A parent that never synchronises would keep this pair circling for
    // ever: from now on it waits as a counted error, which backs off and is
    // given up beyond the threshold, so that the pass can complete.
    forget_parent_wait(m_engine.uid(), pair.id);
    increase_error(pair, QStringLiteral("PARENT_NOT_SYNCED"), error);
}

void Processor::handle_error(DocPair& pair, const QString& handler, std::exception_ptr error)
{
    // The exception is rethrown to be sorted by type. The first matching clause wins, so a clause
    // for a base class has to stay below those for its derived classes. An exception thrown inside
    // a clause is not seen by its siblings: it leaves this method and ends the loop.
    dao::EngineDAO& dao = m_engine.dao();
    QueueManager& queue = m_engine.queue_manager();
    try {
        std::rethrow_exception(error);
    } catch (const ThreadInterrupt&) {
        // Put back first, so that the pair is still in the queue when the stop ends this
        // processor.
        queue.push(pair);
        throw;
    } catch (const NotFound&) {
        log->warn("The document or its parent does not exist anymore");
        // Only leftover transfers are cleaned up; the pair is neither queued again nor counted as
        // an error.
        remove_void_transfers(pair);
    } catch (const quarmo::Unauthorized&) {
        giveup_error(pair, QStringLiteral("INVALID_CREDENTIALS"));
    } catch (const quarmo::Forbidden&) {
        log->warn("Access to the document {} on server {} is forbidden for user {}",
            u8(pair.remote_ref), u8(m_engine.hostname()), u8(m_engine.remote_user()));
    } catch (const PairInterrupt&) {
        log->info("PairInterrupt, wait 1s and requeue");
        QThread::sleep(1);
        queue.push(pair);
    } catch (const ParentNotSynced&) {
        requeue_parent_not_synced(pair, error);
    } catch (const quarmo::ConnectionError& e) {
        log->debug("Connection issue: {}", e.what());
        postpone_pair(pair, QStringLiteral("CONNECTION_ERROR"));
    } catch (const quarmo::MaxRetryError& e) {
        // Before the other answers: the status is the server's last, not the pair's fault.
        log->warn("Connection retries issue: {}", e.what());
        postpone_pair(pair, QStringLiteral("MAX_RETRY_ERROR"));
    } catch (const quarmo::OngoingRequestError& e) {
        log->info("{}", e.what());
        postpone_pair(pair, QStringLiteral("OngoingRequest"), error);
    } catch (const quarmo::Conflict&) {
        log->warn("Delaying conflicted document");
        postpone_pair(pair, QStringLiteral("Conflict"));
    } catch (const quarmo::HTTPError& e) {
        const int status = e.status();
        if (status == 404) {
            log->info("The document does not exist anymore");
            dao.remove_state(pair, false, pair.folderish);
        } else if (status == 416) {
            // The server refused the byte range asked for, which means the partial file does not
            // fit the document. Dropping it lets the next attempt start from the beginning. If the
            // removal fails, that is logged and the pair is postponed all the same.
            log->warn("Invalid downloaded temporary file");
            try {
                // The uid comes from the server: it names a folder inside the
                // staging folder or nothing, and a link there goes as a link.
                m_engine.staging().remove_document(StagingArea::document_name(pair.remote_ref));
            } catch (const std::exception& removal) {
                log->warn("Cannot remove the staging folder of {}: {}", u8(pair.remote_ref),
                    removal.what());
            }
            postpone_pair(pair, QStringLiteral("Requested Range Not Satisfiable"));
        } else if (status == 405 || status == 408 || status == 500) {
            // These answers are counted, so a pair that keeps provoking them is given up in the
            // end.
            increase_error(pair, QStringLiteral("SERVER_ERROR"), error);
        } else if (status == 502 || status == 503 || status == 504) {
            log->warn("Server is unavailable: {}", e.what());
            // With a gateway error the request may have been carried out although its answer was
            // lost, so a new upload is first looked for on the server.
            check_exists_on_the_server(pair);
        } else {
            // The status becomes part of the error code: 400 in "_synchronize_locally_created" is
            // recorded as "SYNC_HANDLER__synchronize_locally_created_http_error_400".
            handle_pair_handler_exception(
                pair, handler + QStringLiteral("_http_error_") + QString::number(status), error);
        }
    } catch (const quarmo::UploadError& e) {
        // An upload tied to expired credentials cannot go on, so its row is removed and the retry
        // sets up a new one. For other upload errors the row is kept.
        const bool expired = e.info().contains(QLatin1String("ExpiredToken"));
        if (expired) {
            log->debug("AWS credentials are exprired for a non-chunked upload");
            remove_upload(pair);
        }
        log->warn("Delaying failed upload of {} (error: {})", u8(e.name()), u8(e.info()));
        postpone_pair(pair, QStringLiteral("Upload"));
    } catch (const TransferPaused& e) {
        // Anything that is not a DownloadPaused is taken for an upload, so a further kind of
        // paused transfer would need its own case here.
        const bool download = dynamic_cast<const DownloadPaused*>(&e) != nullptr;
        const QString nature = download ? QStringLiteral("download") : QStringLiteral("upload");
        log->info("Pausing {} {}", u8(nature), e.transfer_id());
        // Ties the transfer to the pair, which is how the wrapper's lookup by pair id finds it.
        // The pair is not queued again from here.
        dao.set_transfer_doc(nature, e.transfer_id(), m_engine.uid(), pair.id);
    } catch (const DuplicationDisabledError&) {
        // The wrapper compares a parent's last error with this same string to hold its children
        // back, so both places must change together.
        giveup_error(pair, QStringLiteral("DEDUP"));
    } catch (const quarmo::CorruptedFile&) {
        increase_error(pair, QStringLiteral("CORRUPT"), error);
    } catch (const UnknownDigest& e) {
        log->info("Putting the document in the ignore list as it has a non-standard remote "
                  "digest {}",
            u8(e.digest()));
        dao.unsynchronize_state(pair, QStringLiteral("REMOTE_HASH_ASYNC"));
    } catch (const OSError& e) {
        // Permission errors are tested before the trash case: a trash failure with EACCES counts
        // as a file in use, and one with another code reaches the trash branch, even if that code
        // is ENOENT.
        const int code = e.errnum();
        const bool trash_failed = dynamic_cast<const TrashIssueError*>(&e) != nullptr;
        if (code == EACCES || code == EPERM) {
            log->info("Document used by another software, delaying action({}) on {}, ref={}",
                u8(pair.pair_state), u8(pair.local_path), u8(pair.remote_ref));
            Q_EMIT m_engine.errorOpenedFile(pair);
            postpone_pair(pair, QStringLiteral("Used by another process"));
        } else if (trash_failed) {
            Q_EMIT m_engine.errorOpenedFile(pair);
            postpone_pair(pair, QStringLiteral("Trashing not possible"));
        } else if (code == ENOENT || code == ESRCH) {
            log->info("The document does not exist anymore locally");
            dao.remove_state(pair, false, pair.folderish);
        } else if (LONG_FILE_ERRORS().contains(code)) {
            // Said once: the pair is dropped and not tried again.
            log->warn("The name of {} is too long for the local file system, it is skipped: {}",
                u8(repr(pair.remote_name.value_or(pair.local_path))), e.what());
            // The filter path is the parent's remote path, a slash and the reference: "/r/p" and
            // "x" give "/r/p/x". Without a parent path the result is "/x".
            dao.remove_filter(
                pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair.remote_ref);
            Q_EMIT m_engine.longPathError(pair);
        } else {
            handle_pair_handler_exception(pair, handler, error);
        }
    } catch (const RuntimeError& e) {
        // The case is recognised by its message text, so this fragment must match the wording used
        // where the error is thrown. Any other RuntimeError is rethrown and ends the processor.
        if (QString::fromUtf8(e.what()).contains(
                QLatin1String("but the refreshed credentials are still expired"))) {
            log->warn("AWS credentials were refreshed, but the refreshed credentials are still "
                      "expired");
            log->info("Reinitializing the upload");
            remove_upload(pair);
            postpone_pair(pair, QStringLiteral("Upload"));
            return;
        }
        // A failure of the run-time itself ends the processor.
        throw;
    } catch (const std::exception& e) {
        // Errors without a clause of their own are reported to tracing before they are counted
        // like other handler failures.
        capture_exception(e);
        handle_pair_handler_exception(pair, handler, error);
    } catch (...) {
        handle_pair_handler_exception(pair, handler, error);
    }
}

void Processor::handle_pair_handler_exception(
    DocPair& pair, const QString& name, std::exception_ptr error)
{
    // Rethrown only to look for a full disk. An OSError with another code and any other exception
    // both fall through to the general outcome below.
    try {
        std::rethrow_exception(error);
    } catch (const OSError& e) {
        if (NO_SPACE_ERRORS().contains(e.errnum())) {
            // The engine suspends itself on its own thread when told.
            log->warn("No space left on device! {}", e.what());
            // The disk is at fault, not the file: counted once, so that a
            // disk that stays full for long never makes the pair given up.
            if (pair.last_error == QLatin1String(NO_SPACE_ERROR))
                m_engine.push_error(pair, nullptr);
            else
                increase_error(pair, QString::fromLatin1(NO_SPACE_ERROR));
            Q_EMIT m_engine.noSpaceLeftOnDevice();
            return;
        }
    } catch (...) { }
    // A code such as "SYNC_HANDLER__synchronize_locally_created" tells which handler failed; the
    // double underscore comes from the handler name's own prefix.
    log->error("Unknown error: {}", u8(describe_exception(error)));
    increase_error(pair, QStringLiteral("SYNC_HANDLER_") + name, error);
}

void Processor::check_exists_on_the_server(DocPair& pair)
{
    const QString reason = QStringLiteral("Server unavailable");
    Remote* remote = m_engine.remote();
    // Only a new local item can have reached the server without this pair knowing its reference.
    // Other pairs, or a missing client or path, are simply tried again later.
    if (pair.pair_state != QLatin1String("locally_created") || !remote
        || pair.local_path.isEmpty()) {
        postpone_pair(pair, reason);
        return;
    }
    QJsonObject doc;
    try {
        // The path is a guess made from the local one: "/Docs/a.txt" is looked up as
        // "/default-domain/workspaces/Docs/a.txt". Any failure, an absent document included, just
        // postpones the pair.
        doc = remote->fetch(
            QStringLiteral("/default-domain/workspaces") + with_slash(pair.local_path));
    } catch (...) {
        postpone_pair(pair, reason);
        return;
    }

    // Adopt the document only when it is this very item: the same name under
    // the parent the pair was uploaded into, with the same content for a
    // file. Anything else found at the guessed path is another document.
    const QString name = pair.local_name.value_or(pair.local_path.section(QLatin1Char('/'), -1));
    QString parent_ref = pair.remote_parent_ref.value_or(QString());
    if (parent_ref.isEmpty()) {
        // The pair may not have recorded its remote parent yet; the row of its local parent folder
        // then supplies the reference.
        if (const auto parent = m_engine.dao().get_state_from_local(pair.local_parent_path))
            parent_ref = parent->remote_ref;
    }
    // Takes what follows the last '#': "defaultFileSystemItemFactory#default#abc" gives "abc". An
    // unknown parent gives an empty uid, which the next test refuses, so a document is never
    // adopted on its name alone.
    const QString parent_uid = parent_ref.section(QLatin1Char('#'), -1);
    bool same = doc.value(QStringLiteral("title")).toString() == name && !parent_uid.isEmpty()
        && doc.value(QStringLiteral("parentRef")).toString() == parent_uid;
    QString digest;
    if (same && !pair.folderish) {
        const QJsonObject content = doc.value(QStringLiteral("properties"))
                                        .toObject()
                                        .value(QStringLiteral("file:content"))
                                        .toObject();
        digest = content.value(QStringLiteral("digest")).toString();
        try {
            // A file without a digest on the server cannot be proved equal and counts as
            // different, as does one whose comparison throws. The pair is then retried rather than
            // linked to the wrong document.
            same = !digest.isEmpty()
                && m_engine.local().is_equal_digests(pair.local_digest, digest, pair.local_path);
        } catch (...) {
            same = false;
        }
    }
    if (!same) {
        log->info("A different document lies at the path of {}", u8(pair));
        postpone_pair(pair, reason);
        return;
    }

    log->debug("The document has already been uploaded to the server");
    // Builds the reference in the form the server uses for file system items, so that the document
    // can be asked for again through get_fs_info().
    pair.remote_ref = QStringLiteral("defaultFileSystemItemFactory#default#")
        + doc.value(QStringLiteral("uid")).toString();
    const RemoteFileInfo info = remote->get_fs_info(pair.remote_ref);
    pair.remote_parent_path
        = info.path.section(QStringLiteral("/defaultFileSystemItemFactory"), 0, 0);
    dao::EngineDAO& dao = m_engine.dao();
    refresh_remote(pair, info);
    pair.remote_name = info.name;
    // Found equal by hashing the file: without a local digest of its own,
    // the pair records that content's.
    if (!pair.folderish && pair.local_digest.value_or(QString()).isEmpty())
        pair.local_digest = digest;
    dao.synchronize_state(pair);
    dao.update_last_transfer(pair.id, QStringLiteral("upload"));
    dao.update_remote_name(pair.id, info.name);
    // The upload has turned out to be complete, so any transfer rows left from the interrupted
    // attempt are of no more use.
    remove_void_transfers(pair);
    // The exception that led here skipped the wrapper's own signal, so the end of the run is
    // announced from this place.
    Q_EMIT pairSyncEnded(current_metrics());
}

// ----------------------------------------------------------------- locks

QString Processor::lock_soft_path(const QString& path)
{
    log->debug("Soft locking {}", u8(path));
    // Lower case makes "/Docs/A" and "/docs/a" share one lock, as they name the same item on a
    // file system that ignores case.
    const QString key = path.toLower();
    // Does not wait for the holder: a taken path raises PairInterrupt, and the pair comes back
    // through the queue.
    if (!SoftLocks::instance().lock(m_engine.uid(), key))
        throw PairInterrupt();
    return key;
}

void Processor::unlock_soft_path(const QString& key)
{
    log->debug("Soft unlocking {}", u8(key));
    // Lowering a key that is already lower case changes nothing, so the caller may pass either the
    // key or the original path.
    SoftLocks::instance().unlock(m_engine.uid(), key.toLower());
}

void Processor::unlock_readonly(const QString& path)
{
    // Calls are counted per path. Two processors unlocking the same folder take the count to 1 and
    // then 2; their lock_readonly() calls bring it to 1 and then 0, and only the last one restores
    // the protection. Each unlock needs exactly one lock.
    std::lock_guard<std::mutex> guard(readonly_locker);
    auto& table = readonly_locks[m_engine.uid()];
    const auto found = table.find(path);
    if (found != table.end()) {
        found->count += 1;
        log->debug("Readonly unlock: increase count on {}", u8(path));
        return;
    }
    // Runs before the entry is inserted, so an exception leaves no count behind. As the mutex is
    // held, a second processor cannot count itself in before the folder is really writable.
    const int bits = m_engine.local().unlock_ref(path);
    table.insert(path, { 1, bits });
    log->debug("Readonly unlock: unlock on {} with {}", u8(path), bits);
}

void Processor::lock_readonly(const QString& path)
{
    std::lock_guard<std::mutex> guard(readonly_locker);
    auto& table = readonly_locks[m_engine.uid()];
    const auto found = table.find(path);
    // A lock without a matching unlock changes neither the table nor the folder.
    if (found == table.end()) {
        log->info("Readonly lock: cannot find reference on {}", u8(path));
        return;
    }
    found->count -= 1;
    log->debug("Readonly lock: update lock count on {} to {}", u8(path), found->count);
    if (found->count > 0)
        return;
    // Copied out first, because erase() invalidates the iterator.
    const int bits = found->bits;
    table.erase(found);
    // Still under the mutex: a processor that wants the folder writable at this moment waits, then
    // finds no entry and unlocks it anew.
    m_engine.local().lock_ref(path, bits);
    log->debug("Readonly lock: relocked {} with {}", u8(path), bits);
}

int Processor::readonly_count(const QString& engine_uid, const QString& path)
{
    std::lock_guard<std::mutex> guard(readonly_locker);
    // value() returns a default for an unknown engine or path and inserts nothing, so asking never
    // leaves an empty entry behind.
    return readonly_locks.value(engine_uid).value(path).count;
}

// ----------------------------------------------------------------- shared steps

void Processor::refresh_remote(DocPair& pair, const std::optional<RemoteFileInfo>& info)
{
    // Callers that already hold the server's answer pass it in and save a request; without it the
    // reference in the pair is used to fetch one.
    RemoteFileInfo fetched;
    if (info) {
        fetched = *info;
    } else {
        Remote* remote = m_engine.remote();
        if (!remote)
            throw quarmo::ConnectionError(QStringLiteral("No server client"));
        fetched = remote->get_fs_info(pair.remote_ref);
    }
    dao::RemoteUpdate options;
    options.versioned = false;
    // The pair is being worked on right now, so this write must not put it in the queue a second
    // time.
    options.queue = false;
    m_engine.dao().update_remote_state(pair, fetched, options);
}

void Processor::refresh_local_state(DocPair& pair, const FileInfo& info)
{
    // A digest is computed only for a file that has none yet; an existing one is kept, even if the
    // file has changed since it was taken.
    if (!pair.folderish && (!pair.local_digest || pair.local_digest->isEmpty()))
        pair.local_digest = info.get_digest();
    m_engine.dao().update_local_state(pair, info, false, false);
    // The caller goes on with this same object, so its fields are brought in line with what was
    // stored. For "/Docs/a.txt" the name becomes "a.txt".
    pair.local_path = info.path;
    pair.local_name = info.path.section(QLatin1Char('/'), -1);
    // Stored in UTC without a zone mark: 14:05 at two hours ahead of UTC is written as 12:05.
    pair.last_local_updated
        = info.last_modification_time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

std::optional<DocPair> Processor::get_normal_state_from_remote_ref(const QString& ref) const
{
    return m_engine.dao().get_normal_state_from_remote(ref);
}

void Processor::handle_readonly(const DocPair& pair)
{
    apply_readonly(m_engine.local(), pair);
}

void Processor::apply_readonly(LocalClientMixin& local, const DocPair& pair)
{
    if (pair.folderish && WINDOWS)
        return;
    // The mark is also cleared when the pair is writable, so a right granted later undoes a mark
    // set earlier.
    if (pair.is_readonly()) {
        log->debug("Setting {} as readonly", u8(pair.local_path));
        local.set_readonly(pair.local_path);
    } else {
        log->debug("Unsetting {} as readonly", u8(pair.local_path));
        local.unset_readonly(pair.local_path);
    }
}

} // namespace qferrow
