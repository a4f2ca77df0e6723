// The account store's state changes of existing pairs: what each side now
// holds, synchronisation, forcing a side, errors, exclusion and deletions.
#include <exception>

#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/dao/records.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.engine");

std::string s(const QString& text)
{
    return text.toStdString();
}

QString remote_repr(const RemoteFileInfo& info)
{
    return QStringLiteral("RemoteFileInfo<name=%1, uid=%2, parent_uid=%3, folderish=%4, "
                          "digest=%5>")
        .arg(repr(info.name), repr(info.uid), repr(info.parent_uid), repr(info.folderish),
            repr(info.digest));
}

// Text equality is tried first, so the trimmed comparison matters just for differing texts.
// "report " and "report" are the same name on Windows and two names elsewhere, which keeps
// write_remote_state from taking a blank Windows removed for a rename.
bool same_name(const QString& local, const QString& remote)
{
    if (local == remote)
        return true;
    // Windows drops trailing blanks from names, and the user cannot type leading ones.
    return WINDOWS && local.trimmed() == remote.trimmed();
}

} // namespace

// ----------------------------------------------------------------- local side

void EngineDAO::update_local_state(DocPair& pair, const FileInfo& info, bool versioned, bool queue)
{
    // Read before the next line overwrites pair_state. announce_new_conflict needs the old value
    // to tell a pair that has just become conflicted from one that already was.
    const bool was_conflicted = pair.pair_state == to_stored(PairState::CONFLICTED);
    // The caller must have put the new local_state, remote_state and local_digest into pair
    // beforehand: these go to the row from pair, while path, time and size come from info.
    pair.pair_state = get_pair_state(pair);
    // Arguments are evaluated before debug() is entered, so without this check both repr texts
    // would be built on each update even with debug logging off.
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Updating local state for row={} with info={}", s(repr(pair)), s(repr(info)));
        if (versioned)
            log->debug("Increasing version to {} for pair {}", pair.version + 1, s(repr(pair)));
    }
    const QString path = sql::stored(info.path);
    const std::optional<QString> parent = sql::stored_parent(info.path);

    bool queued = false;
    // Grouped with the other processors' writes: every download ends here.
    run_grouped([&](AutoRetryCursor& c) {
        // The version grows in the row, not in pair. With pair.version at 4, a versioned write
        // leaves 5 in the store, so a later synchronize_state on this same pair must be given 5
        // explicitly or its version test will not match.
        c.execute(QStringLiteral("UPDATE States SET last_local_updated = ?, local_digest = ?, "
                                 "local_path = ?, local_parent_path = ?, local_name = ?, "
                                 "local_state = ?, remote_state = ?, pair_state = ?, size = ?, "
                                 "version = version + ? WHERE id = ?"),
            { sql::date_value(info.last_modification_time), pair.local_digest, path, parent,
                sql::last_component(path), pair.local_state, pair.remote_state, pair.pair_state,
                info.size, versioned ? 1 : 0, pair.id });
        // Set again inside the lambda, so that if it runs a second time the answer of the first
        // run cannot survive.
        queued = false;
        if (queue && parent) {
            // Under a folder still being created, the pair goes with its children.
            c.execute(
                QStringLiteral("SELECT local_state FROM States WHERE local_path = ?"), { parent });
            // A parent without a row leaves queued false, unlike write_remote_state, where an
            // unknown parent lets the pair be queued.
            const auto folder = c.fetchone();
            queued = folder
                && folder->text(QStringLiteral("local_state")) != to_stored(LocalState::CREATED);
        }
    });
    // Queued once the row is written: the processor that takes it reads it.
    if (queued)
        queue_pair_state(pair.id, info.folderish, pair.pair_state, &pair);
    else
        announce_new_conflict(pair, was_conflicted);
}

// Compares the state before and after the write. A pair that was conflicted already emits nothing
// here, so repeated updates of one conflict do not repeat the signal.
void EngineDAO::announce_new_conflict(const DocPair& pair, bool was_conflicted)
{
    // Queueing announces it; a write that queues nothing must too, or the
    // pair sits conflicted with nobody told.
    if (!was_conflicted && pair.pair_state == to_stored(PairState::CONFLICTED))
        Q_EMIT newConflict(pair.id);
}

// Leaves version and the states alone, so a processor holding this pair can still pass the version
// test in synchronize_state after the date has changed.
void EngineDAO::update_local_modification_time(const DocPair& pair, const FileInfo& info)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(QStringLiteral("UPDATE States SET last_local_updated = ? WHERE id = ?"),
        { sql::date_value(info.last_modification_time), pair.id });
}

void EngineDAO::update_last_transfer(qint64 row_id, const QString& direction)
{
    run_grouped([&](AutoRetryCursor& c) {
        c.execute(QStringLiteral("UPDATE States SET last_transfer = ? WHERE id = ?"),
            { direction, row_id });
    });
}

// Works from the id alone: a DocPair the caller holds keeps its old remote_name, and later
// comparisons against that copy use the old name until it is read again or set by hand.
void EngineDAO::update_remote_name(qint64 row_id, const QString& name)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral("UPDATE States SET remote_name = ? WHERE id = ?"), { name, row_id });
}

// ----------------------------------------------------------------- remote side

bool EngineDAO::update_remote_state(
    DocPair& pair, const RemoteFileInfo& info, const RemoteUpdate& options)
{
    // The empty result arises solely when a `read` snapshot is given, so with nullptr the fallback
    // value is never used and false means that nothing needed writing.
    return write_remote_state(pair, info, options, nullptr).value_or(false);
}

// Three outcomes: true when the row was written, false when the remote side brought nothing new,
// empty when the row no longer matches `read`. `read` must be the pair as it came from the store,
// before the caller altered states in `pair`.
std::optional<bool> EngineDAO::update_remote_state_if_unchanged(
    const DocPair& read, DocPair& pair, const RemoteFileInfo& info, const RemoteUpdate& options)
{
    return write_remote_state(pair, info, options, &read);
}

// Recomputes the pair state, leaves early if the remote metadata and digest are those already
// known, and otherwise writes the row, then queues the pair or announces a conflict. `pair` is
// modified on all paths, including those that return false or empty, so it may then differ from
// the row.
std::optional<bool> EngineDAO::write_remote_state(
    DocPair& pair, const RemoteFileInfo& info, const RemoteUpdate& options, const DocPair* read)
{
    const bool was_conflicted = pair.pair_state == to_stored(PairState::CONFLICTED);
    pair.pair_state = get_pair_state(pair);
    const std::optional<QString> remote_parent_path
        = options.remote_parent_path ? options.remote_parent_path : pair.remote_parent_path;

    // A permission never stored counts as refused: an unset remote_can_delete equals a false one
    // and causes no write. The last test compares the server's name with the local file name, so a
    // pair whose two names differ is not taken as unchanged.
    const bool unchanged = pair.remote_ref == info.uid && pair.remote_parent_ref == info.parent_uid
        && pair.remote_parent_path == remote_parent_path && pair.remote_name == info.name
        && pair.remote_can_rename.value_or(false) == info.can_rename
        && pair.remote_can_delete.value_or(false) == info.can_delete
        && pair.remote_can_update.value_or(false) == info.can_update
        && pair.remote_can_create_child.value_or(false) == info.can_create_child
        && same_name(sql::last_component(pair.local_path), info.name);
    if (unchanged) {
        // Matching either digest means the content is known on one side. If the server sends "abc"
        // while local_digest is "abc" and remote_digest is "old", the pair becomes synchronised in
        // memory, and the code still goes on to the UPDATE below because the stored remote digest
        // has to follow.
        if (info.digest == pair.local_digest || info.digest == pair.remote_digest) {
            pair.remote_state = to_stored(RemoteState::SYNCHRONIZED);
            pair.pair_state = get_pair_state(pair);
        }
        if (info.digest == pair.remote_digest && !options.force_update) {
            log->debug("Not updating remote state (not dirty) for row={} with info={}",
                s(repr(pair)), s(remote_repr(info)));
            // The upload record is removed even though the row stays as it is; otherwise a caller
            // asking for drop_upload would keep it whenever the server merely confirmed what was
            // known.
            if (options.drop_upload)
                drop_sync_upload(pair.id);
            return false;
        }
    }
    log->debug("Updating remote state for row={} with info={} (force={})", s(repr(pair)),
        s(remote_repr(info)), s(repr(options.force_update)));

    // A folder renamed on the server is renamed locally.
    if (pair.pair_state != to_stored(PairState::CONFLICTED)
        && pair.pair_state != to_stored(PairState::REMOTELY_CREATED) && pair.folderish
        && pair.local_name && !pair.local_name->isEmpty() && *pair.local_name != info.name
        && pair.local_state != to_stored(LocalState::RESOLVED)) {
        // Done before the UPDATE, so that the row and the queued state both say modified. The
        // conditions leave out conflicts, folders still to be created locally, pairs without a
        // local name and those settled by force_local, whose local_state is RESOLVED.
        pair.remote_state = to_stored(RemoteState::MODIFIED);
        pair.pair_state = get_pair_state(pair);
    }

    // When the digest is kept, NULL is bound and coalesce falls back to the column: with "abc"
    // stored, coalesce(NULL, "abc") stays "abc". Binding the missing digest directly to the column
    // would erase it.
    const bool keep_digest = options.no_digest || !info.digest;
    if (options.versioned)
        log->debug("Increasing version to {} for pair {}", pair.version + 1, s(repr(pair)));
    bool dropped = false;
    {
        // Opened just when an upload is to be dropped, so that the new remote state and the
        // removal of the upload are committed together. It is declared before the lock guard and
        // so outlives it; the early return below leaves without reaching commit().
        std::optional<sql::Transaction> tx;
        if (options.drop_upload)
            tx.emplace(*this);
        std::lock_guard<StoreLock> guard(lock());
        auto c = write_cursor();
        QString statement
            = QStringLiteral("UPDATE States SET remote_ref = ?, remote_parent_ref = ?, "
                             "remote_parent_path = ?, remote_name = ?, last_remote_updated = ?, "
                             "remote_can_rename = ?, remote_can_delete = ?, "
                             "remote_can_update = ?, remote_can_create_child = ?, "
                             "last_remote_modifier = ?, local_state = ?, remote_state = ?, "
                             "pair_state = ?, remote_digest = coalesce(?, remote_digest), "
                             "version = version + ? WHERE id = ?");
        Params params { info.uid, info.parent_uid, remote_parent_path, info.name,
            sql::date_value(info.last_modification_time), info.can_rename, info.can_delete,
            info.can_update, info.can_create_child, info.last_contributor, pair.local_state,
            pair.remote_state, pair.pair_state, keep_digest ? SqlValue() : SqlValue(*info.digest),
            options.versioned ? 1 : 0, pair.id };
        // Version alone would not reveal each change: set_conflict_state and the deletion methods
        // alter states without raising it. The nullable columns are compared with IS because in
        // SQL NULL = NULL is not true, and an unset digest would make the row look changed.
        if (read) {
            // The states written back were decided from `read`: a row that a
            // processor changed since then is left as it is.
            statement += QStringLiteral(
                " AND version = ? AND local_state IS ? AND remote_state IS ? AND pair_state IS ? "
                "AND local_digest IS ? AND remote_digest IS ? AND remote_name IS ? "
                "AND remote_parent_ref IS ?");
            // Placeholders are positional: these values must stay in the order of the conditions
            // just appended, after the id that closes the base statement.
            params << read->version << read->local_state << read->remote_state << read->pair_state
                   << read->local_digest << read->remote_digest << read->remote_name
                   << read->remote_parent_ref;
        }
        c.execute(statement, params);
        // A row deleted since the read also counts zero. Leaving here queues nothing and keeps the
        // upload record, as the caller has to decide again from the current row.
        if (read && c.rowcount() == 0) {
            log->debug(
                "Not updating remote state of row={}: it changed since it was read", s(repr(pair)));
            return std::nullopt;
        }
        // The caller goes on with this pair: a stale digest would take the
        // file just sent for one changed meanwhile.
        if (!keep_digest)
            pair.remote_digest = *info.digest;
        bool queued = false;
        if (options.queue) {
            c.execute(QStringLiteral("SELECT pair_state FROM States WHERE remote_ref = ? LIMIT 1"),
                { info.parent_uid });
            const auto parent = c.fetchone();
            // With the parent folder still REMOTELY_CREATED the pair is held back, as it has no
            // local folder to go into yet; synchronize_state calls queue_children once that folder
            // is done. A parent absent from the store does not hold it back.
            queued = !parent
                || parent->text(QStringLiteral("pair_state"))
                    != to_stored(PairState::REMOTELY_CREATED);
            if (queued)
                queue_pair_state(pair.id, info.folderish, pair.pair_state, &pair);
        }
        if (!queued)
            announce_new_conflict(pair, was_conflicted);
        if (tx) {
            // Direct transfers tied to the same pair are kept. The count is read straight after
            // the DELETE, since the signal further down depends on it.
            c.execute(
                QStringLiteral("DELETE FROM Uploads WHERE doc_pair = ? AND is_direct_transfer = 0"),
                { pair.id });
            dropped = c.rowcount() > 0;
            tx->commit();
        }
    }
    // Emitted after the block has closed, so a directly connected slot that reads the transfers
    // runs after the commit and after this function's lock guard is gone.
    if (dropped)
        Q_EMIT transferUpdated();
    return true;
}

// Serves the path of write_remote_state that leaves the row alone and so opens no transaction. The
// signal is sent outside the lock, and not at all if no row was removed.
void EngineDAO::drop_sync_upload(qint64 row_id)
{
    int removed = 0;
    {
        std::lock_guard<StoreLock> guard(lock());
        auto c = write_cursor();
        c.execute(
            QStringLiteral("DELETE FROM Uploads WHERE doc_pair = ? AND is_direct_transfer = 0"),
            { row_id });
        removed = c.rowcount();
    }
    if (removed > 0)
        Q_EMIT transferUpdated();
}

// ----------------------------------------------------------------- synchronisation

bool EngineDAO::synchronize_state(DocPair& pair, std::optional<qint64> version, bool dynamic_states)
{
    // This is an optimistic check: the row is written provided its version is still the expected
    // one. A caller that raised the version itself passes the new number; otherwise the one in
    // pair is used.
    const qint64 expected = version.value_or(pair.version);
    log->debug("Try to synchronize state for [local_path={}, remote_name={}, version={}] with "
               "version={} and dynamic_states={}",
        s(repr(pair.local_path)), s(repr(pair.remote_name)), pair.version, expected,
        s(repr(dynamic_states)));
    // With dynamic_states the caller's own local and remote states are kept and pair_state is
    // derived from them, so the pair may end in something other than synchronised.
    if (!dynamic_states) {
        pair.local_state = to_stored(LocalState::SYNCHRONIZED);
        pair.remote_state = to_stored(RemoteState::SYNCHRONIZED);
    }
    pair.pair_state = get_pair_state(pair);

    bool done = false;
    // Grouped with the other processors' writes: every download ends here.
    run_grouped([&](AutoRetryCursor& c) {
        const QString now = sql::utc_now();
        // Success also frees the row from its processor and clears its errors. If the pair was
        // read at version 7 and a watcher has since raised the row to 8, no row matches and a file
        // is left untouched for its newer change to be handled.
        c.execute(QStringLiteral("UPDATE States SET local_state = ?, remote_state = ?, "
                                 "pair_state = ?, local_digest = ?, last_sync_date = ?, "
                                 "processor = 0, last_error = NULL, last_error_details = NULL, "
                                 "last_sync_error_date = NULL, error_count = 0 "
                                 "WHERE id = ? AND version = ?"),
            { pair.local_state, pair.remote_state, pair.pair_state, pair.local_digest, now, pair.id,
                expected });
        done = c.rowcount() == 1;
        if (!done && pair.folderish) {
            // A folder that a watcher touched meanwhile is still the same folder
            // when its place and identity did not change.
            c.execute(QStringLiteral("UPDATE States SET local_state = ?, remote_state = ?, "
                                     "pair_state = ?, last_sync_date = ?, processor = 0, "
                                     "last_error = NULL, last_sync_error_date = NULL, "
                                     "error_count = 0 WHERE id = ? AND local_path = ? AND "
                                     "remote_name IS ? AND remote_ref IS ? AND "
                                     "remote_parent_ref IS ?"),
                { pair.local_state, pair.remote_state, pair.pair_state, now, pair.id,
                    SqlValue::path(pair.local_path), pair.remote_name,
                    pair.remote_ref.isEmpty() ? SqlValue() : SqlValue(pair.remote_ref),
                    pair.remote_parent_ref });
            done = c.rowcount() == 1;
        }
    });
    if (!done) {
        log->debug("Was not able to synchronize state: {}", s(repr(pair)));
        // The fresh row is read for the log alone. pair keeps the states set above although they
        // were not stored, so a caller that gets false must read the row again before relying on
        // it.
        const auto current = get_state_from_id(pair.id, true);
        if (!current)
            log->debug("No more row");
        else
            log->debug("Current row={} (version={})", s(repr(*current)), current->version);
        log->debug("Previous row={} (version={})", s(repr(pair)), pair.version);
        return false;
    }
    // Children found while this folder was being created were not queued by the update methods, so
    // they are queued now, after the folder's own row has been written.
    if (pair.folderish)
        queue_children(pair);
    return true;
}

namespace {

// The pair state is given outright rather than derived with get_pair_state, so the three values
// must be chosen to agree with one another.
struct Forced
{
    LocalState local;
    RemoteState remote;
    PairState pair;
};

} // namespace

// The write depends on the version in pair, while queueing does not. False therefore means that
// the row had moved on or was gone, not that the pair was left out of the queue.
static bool force_side(EngineDAO& dao, const DocPair& pair, const Forced& forced)
{
    const QString pair_state = to_stored(forced.pair);
    std::lock_guard<StoreLock> guard(dao.lock());
    auto c = dao.write_cursor();
    c.execute(QStringLiteral("UPDATE States SET local_state = ?, remote_state = ?, "
                             "pair_state = ?, last_error = NULL, last_sync_error_date = NULL, "
                             "error_count = 0 WHERE id = ? AND version = ?"),
        { to_stored(forced.local), to_stored(forced.remote), pair_state, pair.id, pair.version });
    const bool done = c.rowcount() == 1;
    // Pushed either way: the processor works from the row it reads.
    dao.queue_pair_state(pair.id, pair.folderish, pair_state, &pair);
    return done;
}

// The local side is declared in order and the remote one changed, which makes the pair go through
// the same processing as a modification on the server.
bool EngineDAO::force_remote(const DocPair& pair)
{
    return force_side(*this, pair,
        { LocalState::SYNCHRONIZED, RemoteState::MODIFIED, PairState::REMOTELY_MODIFIED });
}

// The local side becomes UNKNOWN, so the pair is handled as a remote document with nothing local
// yet.
bool EngineDAO::force_remote_creation(const DocPair& pair)
{
    return force_side(
        *this, pair, { LocalState::UNKNOWN, RemoteState::CREATED, PairState::REMOTELY_CREATED });
}

// RESOLVED has an effect beyond this call: write_remote_state does not turn a differing folder
// name into a local rename while it is set.
bool EngineDAO::force_local(const DocPair& pair)
{
    return force_side(
        *this, pair, { LocalState::RESOLVED, RemoteState::UNKNOWN, PairState::LOCALLY_RESOLVED });
}

// Tests no version and keeps the local and remote states, so the conflict is recorded whatever
// else changed in the row. Unlike announce_new_conflict, it emits even for a pair already in
// conflict. Nothing is queued.
bool EngineDAO::set_conflict_state(const DocPair& pair)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("UPDATE States SET pair_state = ? WHERE id = ?"),
        { to_stored(PairState::CONFLICTED), pair.id });
    const bool done = c.rowcount() == 1;
    Q_EMIT newConflict(pair.id);
    return done;
}

// ----------------------------------------------------------------- errors

void EngineDAO::increase_error(
    DocPair& pair, const QString& error, const std::optional<QString>& details, int incr)
{
    {
        std::lock_guard<StoreLock> guard(lock());
        // The addition is made in SQL on the stored count, so errors recorded through other copies
        // of the pair are not lost: with 2 in the row and incr 1 the row holds 3, whatever count
        // this copy had.
        write_cursor().execute(
            QStringLiteral("UPDATE States SET last_error = ?, last_sync_error_date = ?, "
                           "error_count = error_count + ?, last_error_details = ? "
                           "WHERE id = ?"),
            { error, sql::utc_now(), incr, details, pair.id });
    }
    // Changed after the write, so a failing statement leaves the caller's copy as it was.
    pair.last_error = error;
    pair.error_count += incr;
}

void EngineDAO::reset_error(DocPair& pair, const std::optional<QString>& last_error)
{
    {
        std::lock_guard<StoreLock> guard(lock());
        write_cursor().execute(
            QStringLiteral("UPDATE States SET last_error = ?, last_error_details = NULL, "
                           "last_sync_error_date = NULL, error_count = 0 WHERE id = ?"),
            { last_error, pair.id });
        // Clearing the count is not enough to have the pair processed again; it is also queued,
        // with the pair_state it already holds rather than a recomputed one.
        queue_pair_state(pair.id, pair.folderish, pair.pair_state, &pair);
    }
    pair.last_error.reset();
    pair.error_count = 0;
}

// ----------------------------------------------------------------- exclusion

void EngineDAO::unsynchronize_state(const DocPair& pair, const QString& last_error, bool ignore)
{
    std::lock_guard<StoreLock> guard(lock());
    // With ignore true the CASE replaces local_state; with false it gives back the column's own
    // value. remote_state is kept in both cases, processor = 0 releases the row, and the caller's
    // const pair still shows the old states.
    write_cursor().execute(
        QStringLiteral("UPDATE States SET pair_state = ?, local_state = CASE WHEN ? THEN ? "
                       "ELSE local_state END, last_sync_date = ?, processor = 0, "
                       "last_error = ?, error_count = 0, last_sync_error_date = NULL "
                       "WHERE id = ?"),
        { to_stored(PairState::UNSYNCHRONIZED), ignore, to_stored(LocalState::UNSYNCHRONIZED),
            sql::utc_now(), last_error, pair.id });
}

void EngineDAO::unset_unsychronised(DocPair& pair)
{
    // Starts the pair over as if just found on disk with nothing known on the server. The state
    // derived from this couple is then written to the whole subtree, whatever each descendant held
    // before.
    pair.local_state = to_stored(LocalState::CREATED);
    pair.remote_state = to_stored(RemoteState::UNKNOWN);
    pair.pair_state = get_pair_state(pair);
    const QString path = sql::stored(pair.local_path);
    // The slash keeps siblings out: for "/docs" the prefix "/docs/" matches "/docs/a.txt" but not
    // "/docs2". The pair's own row lacks that slash, hence the separate equality test in the
    // statement.
    const Clause below = local_prefix(QStringLiteral("local_path"), path + QLatin1Char('/'));
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral("UPDATE States SET local_state = ?, remote_state = ?, pair_state = ?, "
                       "last_sync_date = ?, error_count = 0, last_sync_error_date = NULL, "
                       "last_error = NULL WHERE local_path = ? OR ")
            + below.sql,
        Params { pair.local_state, pair.remote_state, pair.pair_state, sql::utc_now(), path }
            + below.params);
}

// ----------------------------------------------------------------- deletions

void EngineDAO::delete_local_state(const DocPair& pair)
{
    const QString deleted = to_stored(PairState::LOCALLY_DELETED);
    // A failed write is held back so that the processors are still stopped and the pair still
    // queued; the error is rethrown at the very end.
    std::exception_ptr failure;
    try {
        std::lock_guard<StoreLock> guard(lock());
        auto c = write_cursor();
        const Params values { to_stored(LocalState::DELETED), deleted };
        static const QString update
            = QStringLiteral("UPDATE States SET local_state = ?, pair_state = ? WHERE ");
        // The pair is marked by id, then for a folder its subtree gets the same two states. Just
        // the top pair is queued below, so the deletion is handled once from the folder.
        c.execute(update + QStringLiteral("id = ?"), values + Params { pair.id });
        if (pair.folderish) {
            const Clause subtree = local_subtree(pair);
            c.execute(update + subtree.sql, values + subtree.params);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Outside the lock: the processors being stopped may need it to end.
    if (QueueSink* sink = hold_sink()) {
        try {
            sink->interrupt_processors_on(pair.local_path, false);
        } catch (...) {
            release_sink();
            throw;
        }
        release_sink();
    }
    queue_pair_state(pair.id, pair.folderish, deleted, &pair);
    if (failure)
        std::rethrow_exception(failure);
}

void EngineDAO::delete_remote_state(const DocPair& pair)
{
    const QString deleted = to_stored(RemoteState::DELETED);
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("UPDATE States SET remote_state = ?, pair_state = ? WHERE id = ?"),
        { deleted, to_stored(PairState::REMOTELY_DELETED), pair.id });
    // Descendants are found through remote references, so a folder without one has just its own
    // row marked. They receive PARENT_REMOTELY_DELETED, which tells them apart from the folder
    // actually deleted, the one pair queued here.
    if (pair.folderish && !pair.remote_ref.isEmpty()) {
        const Clause subtree = remote_subtree(pair);
        c.execute(QStringLiteral("UPDATE States SET remote_state = ?, pair_state = ? WHERE ")
                + subtree.sql,
            Params { deleted, to_stored(PairState::PARENT_REMOTELY_DELETED) } + subtree.params);
    }
    queue_pair_state(pair.id, pair.folderish, to_stored(PairState::REMOTELY_DELETED), &pair);
}

// Forgets the local digest, date and name of the pair and, for a folder, of its subtree, so that
// they are fetched again. local_path stays, and the empty local_name keeps write_remote_state from
// treating the server's name as a rename.
void EngineDAO::mark_descendants_remotely_created(const DocPair& pair)
{
    const QString created = to_stored(PairState::REMOTELY_CREATED);
    const Params values { to_stored(RemoteState::CREATED), created };
    static const QString update
        = QStringLiteral("UPDATE States SET local_digest = NULL, last_local_updated = NULL, "
                         "local_name = NULL, remote_state = ?, pair_state = ? WHERE ");
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(update + QStringLiteral("id = ?"), values + Params { pair.id });
    if (pair.folderish) {
        const Clause subtree = local_subtree(pair);
        c.execute(update + subtree.sql, values + subtree.params);
    }
    // Descendants are marked but not queued: their parent is REMOTELY_CREATED too, and it has to
    // exist locally before they can be handled.
    queue_pair_state(pair.id, pair.folderish, created, &pair);
}

} // namespace qferrow::dao
