// The account store's state model and queue feeding, claims, new pairs,
// Direct Transfer items and the reset of the pair table.
#include <algorithm>

#include <sqlite3.h>

#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/dao/records.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.engine");

std::string s(const QString& text)
{
    return text.toStdString();
}

std::string pair_text(const DocPair* pair)
{
    return pair ? s(repr(*pair)) : std::string("None");
}

const QString& st_synchronized()
{
    static const QString text = to_stored(PairState::SYNCHRONIZED);
    return text;
}

const QString& st_unsynchronized()
{
    static const QString text = to_stored(PairState::UNSYNCHRONIZED);
    return text;
}

// Values of one Direct Transfer row, in the insert's column order.
constexpr int DT_VALUES = 13;

} // namespace

// ----------------------------------------------------------------- state model and feeding

QString EngineDAO::get_pair_state(const DocPair& pair)
{
    return dao::get_pair_state(pair.local_state, pair.remote_state);
}

void EngineDAO::queue_pair_state(
    qint64 row_id, bool folderish, const QString& pair_state, const DocPair* pair)
{
    std::lock_guard<StoreLock> guard(lock());
    const bool debug = log->should_log(spdlog::level::debug);
    if (!m_sink || pair_state == st_synchronized() || pair_state == st_unsynchronized()) {
        if (debug)
            log->debug("Will not push pair: {}, pair={}", s(pair_state), pair_text(pair));
        return;
    }
    if (pair_state == to_stored(PairState::CONFLICTED)) {
        if (debug)
            log->debug("Emit newConflict with: {}, pair={}", row_id, pair_text(pair));
        Q_EMIT newConflict(row_id);
        return;
    }
    if (debug)
        log->debug("Push to queue: {}, pair={}", s(pair_state), pair_text(pair));
    m_sink->push_ref(row_id, folderish, pair_state);
}

void EngineDAO::register_queue_manager(QueueSink* manager)
{
    std::lock_guard<StoreLock> guard(lock());
    m_sink = manager;
    if (!m_sink)
        return;
    auto c = write_cursor();
    c.execute(QStringLiteral("SELECT id, folderish, pair_state, local_path, local_parent_path, "
                             "session, remote_state FROM States WHERE pair_state NOT IN (?, ?) "
                             "AND (session = 0 OR "
                             "session IN (SELECT uid FROM Sessions WHERE status = ?)) "
                             "ORDER BY local_path ASC"),
        { st_synchronized(), st_unsynchronized(), to_stored(TransferStatus::ONGOING) });
    // A pair whose folder waits too is queued with the folder's children. A
    // Direct Transfer item that its folder released already is not: the
    // folder, sent again, releases only those still waiting.
    QSet<QString> folders;
    for (const Row& row : c.fetchall()) {
        const bool folderish = row.integer(QStringLiteral("folderish")) != 0;
        const QString local_path = row.text(QStringLiteral("local_path"));
        const bool released = row.optional_integer(QStringLiteral("session")).value_or(0) != 0
            && row.optional_text(QStringLiteral("remote_state")) != to_stored(RemoteState::TODO);
        const bool skipped
            = !released && folders.contains(row.text(QStringLiteral("local_parent_path")));
        if (folderish)
            folders.insert(local_path);
        if (skipped)
            continue;
        m_sink->push_ref(
            row.integer(QStringLiteral("id")), folderish, row.text(QStringLiteral("pair_state")));
    }
}

void EngineDAO::unregister_queue_manager(QueueSink* manager)
{
    {
        std::lock_guard<StoreLock> guard(lock());
        std::lock_guard<std::mutex> sink_guard(m_sink_mutex);
        if (m_sink != manager)
            return;
        m_sink = nullptr;
    }
    // Calls made outside the lock may still be running: wait for them.
    std::unique_lock<std::mutex> sink_guard(m_sink_mutex);
    m_sink_idle.wait(sink_guard, [this] { return m_sink_calls == 0; });
}

QueueSink* EngineDAO::hold_sink()
{
    std::lock_guard<StoreLock> guard(lock());
    std::lock_guard<std::mutex> sink_guard(m_sink_mutex);
    if (m_sink)
        ++m_sink_calls;
    return m_sink;
}

void EngineDAO::release_sink()
{
    std::lock_guard<std::mutex> sink_guard(m_sink_mutex);
    if (--m_sink_calls == 0)
        m_sink_idle.notify_all();
}

void EngineDAO::queue_children(const DocPair& pair)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // A pair without a server id has no server children.
    const SqlValue ref = pair.remote_ref.isEmpty() ? SqlValue() : SqlValue(pair.remote_ref);
    c.execute(QStringLiteral("SELECT id, folderish, pair_state FROM States WHERE "
                             "remote_parent_ref = ? OR (local_parent_path = ? AND "
                             "pair_state NOT IN (?, ?))"),
        { ref, SqlValue::path(pair.local_path), st_synchronized(), st_unsynchronized() });
    const QVector<Row> children = c.fetchall();
    if (children.isEmpty())
        return;
    log->info("Queuing {} children of {}", children.size(), s(repr(pair)));
    for (const Row& child : children) {
        queue_pair_state(child.integer(QStringLiteral("id")),
            child.integer(QStringLiteral("folderish")) != 0,
            child.text(QStringLiteral("pair_state")));
    }
}

// ----------------------------------------------------------------- claims

bool EngineDAO::acquire_processor(qint64 thread_id, qint64 row_id)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(
        QStringLiteral("UPDATE States SET processor = ?1 WHERE id = ?2 AND processor IN (0, ?1)"),
        { thread_id, row_id });
    return c.rowcount() == 1;
}

std::optional<DocPair> EngineDAO::acquire_state(std::optional<qint64> thread_id, qint64 row_id)
{
    // The claim and the read see the same row; a failed read takes the claim back.
    std::optional<DocPair> pair;
    bool claimed = false;
    if (thread_id) {
        run_grouped([&](AutoRetryCursor& c) {
            c.execute(
                QStringLiteral(
                    "UPDATE States SET processor = ?1 WHERE id = ?2 AND processor IN (0, ?1)"),
                { *thread_id, row_id });
            claimed = c.rowcount() == 1;
            if (claimed)
                pair = get_state_from_id(row_id, true);
        });
    }
    if (claimed)
        return pair;
    throw OperationalError(QStringLiteral("Cannot acquire"), SQLITE_BUSY);
}

bool EngineDAO::release_processor(qint64 thread_id)
{
    // Only this thread claims rows for itself, so its own connection sees every
    // claim it still holds: an item ended with its row claims nothing any more,
    // and is released without taking the lock other processors wait for.
    // The index of claimed rows holds no row of processor 0: the term that
    // says so lets SQLite read it (a bound value never does).
    const bool indexed = thread_id != 0;
    {
        auto r = read_cursor();
        r.execute(indexed ? QStringLiteral(
                      "SELECT 1 FROM States WHERE processor = ? AND processor IS NOT 0 LIMIT 1")
                          : QStringLiteral("SELECT 1 FROM States WHERE processor = ? LIMIT 1"),
            { thread_id });
        if (!r.fetchone())
            return false;
    }
    bool released = false;
    run_grouped([&](AutoRetryCursor& c) {
        c.execute(indexed ? QStringLiteral(
                      "UPDATE States SET processor = 0 WHERE processor = ? AND processor IS NOT 0")
                          : QStringLiteral("UPDATE States SET processor = 0 WHERE processor = ?"),
            { thread_id });
        released = c.rowcount() > 0;
    });
    log->debug("Released processor {}", thread_id);
    return released;
}

void EngineDAO::release_state(std::optional<qint64> thread_id)
{
    if (!thread_id)
        return;
    try {
        release_processor(*thread_id);
    } catch (const OperationalError& error) {
        log->warn("Cannot release processor {}: {}", *thread_id, error.what());
    }
}

void EngineDAO::reinit_processors()
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // Only the rows that change: every other one would be written again at
    // each opening. The "locally_created" term lets SQLite read the index of
    // states, which leaves those rows out.
    c.execute(QStringLiteral("UPDATE States SET processor = 0 WHERE processor IS NOT 0"));
    c.execute(
        QStringLiteral("UPDATE States SET error_count = 0, last_sync_error_date = NULL, "
                       "last_error = NULL WHERE pair_state = ? AND pair_state <> 'locally_created' "
                       "AND (error_count IS NOT 0 "
                       "OR last_sync_error_date IS NOT NULL OR last_error IS NOT NULL)"),
        { st_synchronized() });
    vacuum(true);
}

void EngineDAO::vacuum(bool when_worth_it)
{
    auto c = write_cursor();
    try {
        if (when_worth_it) {
            // Rewriting a compact file of a large account cost seconds at
            // every start and held its whole copy in memory.
            c.execute(QStringLiteral("PRAGMA page_count"));
            const qint64 pages = c.fetchone()->at(0).to_int().value_or(0);
            c.execute(QStringLiteral("PRAGMA freelist_count"));
            const qint64 free = c.fetchone()->at(0).to_int().value_or(0);
            if (free == 0 || free * VACUUM_FREE_SHARE < pages)
                return;
            log->info("Vacuuming {}: {} of its {} pages are free", s(repr(db())), free, pages);
        }
        // The copy that VACUUM builds goes to a temporary file, not to memory,
        // which the process would keep once freed.
        c.execute(QStringLiteral("PRAGMA temp_store = FILE"));
        try {
            c.execute_once(QStringLiteral("VACUUM"));
        } catch (const DatabaseError& error) {
            log->warn("Cannot vacuum {}: {}", s(repr(db())), error.what());
        }
        c.execute(QStringLiteral("PRAGMA temp_store = MEMORY"));
    } catch (const DatabaseError& error) {
        log->warn("Cannot vacuum {}: {}", s(repr(db())), error.what());
    }
}

void EngineDAO::reinit_states()
{
    std::lock_guard<StoreLock> guard(lock());
    {
        sql::Transaction tx(*this);
        auto& c = tx.cursor();
        // Direct Transfer items belong to sessions that go on whatever
        // happens to the synchronisation: they are carried over.
        const QString kept = QStringLiteral("KeptDirectTransferItems");
        c.execute(QStringLiteral("DROP TABLE IF EXISTS temp.KeptDirectTransferItems"));
        c.execute(QStringLiteral("CREATE TEMP TABLE KeptDirectTransferItems AS "
                                 "SELECT * FROM States WHERE local_state = ?"),
            { to_stored(LocalState::DIRECT) });
        reset_states(c, true);
        const QStringList present = get_columns(c, QStringLiteral("States"));
        QStringList common;
        for (const QString& column : get_columns(c, kept)) {
            if (present.contains(column))
                common << quote_identifier(column);
        }
        if (!common.isEmpty()) {
            const QString list = common.join(QStringLiteral(", "));
            c.execute(QStringLiteral("INSERT INTO States (%1) SELECT %1 FROM temp.%2")
                          .arg(list, quote_identifier(kept)));
        }
        c.execute(QStringLiteral("DROP TABLE temp.KeptDirectTransferItems"));
        // Gone with the old table; the scans that follow need them.
        create_lookup_indexes();
        tx.commit();
    }
    vacuum();
}

// ----------------------------------------------------------------- new pairs

qint64 EngineDAO::insert_local_state(
    const FileInfo& info, const std::optional<QString>& parent_path)
{
    return insert_local_state(info, parent_path, KnownLocal {});
}

bool EngineDAO::queues_children_of(const QString& local_path) const
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("SELECT pair_state FROM States WHERE local_path = ?"),
        { SqlValue::path(local_path) });
    const auto row = c.fetchone();
    return row && row->text(QStringLiteral("pair_state")) != to_stored(PairState::LOCALLY_CREATED);
}

qint64 EngineDAO::insert_local_state(
    const FileInfo& info, const std::optional<QString>& parent_path, const KnownLocal& known)
{
    // Read before the lock is taken; large files are left to the processor.
    std::optional<QString> digest;
    if (!info.folderish) {
        if (known.digest)
            digest = known.digest;
        else
            digest = is_large_file(info.size) ? QString::fromLatin1(UNACCESSIBLE_HASH)
                                              : info.get_digest();
    }
    const QString created = to_stored(PairState::LOCALLY_CREATED);
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    const SqlValue parent = parent_path ? SqlValue::path(*parent_path) : SqlValue();
    c.execute(QStringLiteral("INSERT INTO States (last_local_updated, local_digest, local_path, "
                             "local_parent_path, local_name, folderish, size, local_state, "
                             "remote_state, pair_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        { sql::date_value(info.last_modification_time), digest, SqlValue::path(info.path), parent,
            sql::last_component(sql::stored(info.path)), info.folderish, info.size,
            to_stored(LocalState::CREATED), to_stored(RemoteState::UNKNOWN), created });
    const qint64 row_id = c.lastrowid();

    // Under a folder still to create, the pair goes with its children.
    bool queue = !parent_path;
    if (parent_path)
        queue = known.queued ? *known.queued : queues_children_of(*parent_path);
    if (queue)
        queue_pair_state(row_id, info.folderish, created);
    return row_id;
}

namespace {

// Rows of one multi-row insert of new local pairs, at most; a batch is cut in
// powers of two, so that few statement texts are ever prepared.
constexpr int NEW_LOCAL_ROWS = 64;
// Values of one row, after the ones all rows share.
constexpr int NEW_LOCAL_VALUES = 6;
constexpr int NEW_LOCAL_SHARED = 4;

// The insert of `rows` new local pairs of one folder: the folder and the
// three states are bound once, as ?1 to ?4.
const QString& new_local_sql(int rows)
{
    static const auto texts = [] {
        std::vector<QString> all(NEW_LOCAL_ROWS + 1);
        for (int count = 1; count <= NEW_LOCAL_ROWS; count *= 2) {
            QString sql = QStringLiteral("INSERT INTO States (last_local_updated, local_digest, "
                                         "local_path, local_parent_path, local_name, folderish, "
                                         "size, local_state, remote_state, pair_state) VALUES ");
            for (int row = 0; row < count; ++row) {
                const int first = NEW_LOCAL_SHARED + row * NEW_LOCAL_VALUES + 1;
                if (row > 0)
                    sql += QLatin1String(", ");
                sql += QStringLiteral("(?%1, ?%2, ?%3, ?1, ?%4, ?%5, ?%6, ?2, ?3, ?4)")
                           .arg(first)
                           .arg(first + 1)
                           .arg(first + 2)
                           .arg(first + 3)
                           .arg(first + 4)
                           .arg(first + 5);
            }
            all[static_cast<std::size_t>(count)] = sql;
        }
        return all;
    }();
    return texts[static_cast<std::size_t>(rows)];
}

// The stored form of a path in the folder whose path is `parent` and stored
// form `stored_parent`: a plain name is appended, anything else is adapted
// whole as the single insert does.
QString stored_child_path(const QString& stored_parent, const QString& parent, const QString& path)
{
    const int skip = parent.isEmpty() ? 0 : parent.size() + 1;
    if (path.size() > skip
        && (skip == 0 || (path.startsWith(parent) && path.at(skip - 1) == QLatin1Char('/')))) {
        const QStringView name = QStringView(path).mid(skip);
        if (!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
            && name != QLatin1String(".")) {
            QString stored;
            stored.reserve(stored_parent.size() + 1 + name.size());
            stored += stored_parent;
            if (stored_parent.size() > 1)
                stored += QLatin1Char('/');
            stored.append(name.data(), static_cast<int>(name.size()));
            return stored;
        }
    }
    return sql::stored(path);
}

} // namespace

QVector<qint64> EngineDAO::insert_local_states(
    const std::vector<NewLocal>& items, const QString& parent_path, std::optional<bool> queued)
{
    QVector<qint64> ids;
    if (items.empty())
        return ids;
    // Read before the lock is taken; large files are left to the processor.
    std::vector<std::optional<QString>> digests(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const FileInfo& info = *items[i].info;
        if (info.folderish)
            continue;
        if (items[i].digest) {
            digests[i] = items[i].digest;
            continue;
        }
        digests[i]
            = is_large_file(info.size) ? QString::fromLatin1(UNACCESSIBLE_HASH) : info.get_digest();
    }
    const QString stored_parent = sql::stored(parent_path);
    const QString created = to_stored(PairState::LOCALLY_CREATED);
    const Params shared { stored_parent, to_stored(LocalState::CREATED),
        to_stored(RemoteState::UNKNOWN), created };

    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // Inside the caller's transaction a savepoint keeps the rows all or none.
    const bool nested = c.connection().in_transaction();
    c.execute(
        nested ? QStringLiteral("SAVEPOINT new_local_states") : QStringLiteral("BEGIN IMMEDIATE"));
    try {
        c.execute(QStringLiteral("SELECT coalesce(max(id), 0) FROM States"));
        qint64 last = c.fetchone()->at(0).to_int().value_or(0);
        ids.reserve(static_cast<int>(items.size()));
        std::size_t done = 0;
        while (done < items.size()) {
            int rows = NEW_LOCAL_ROWS;
            while (static_cast<std::size_t>(rows) > items.size() - done)
                rows /= 2;
            Params params = shared;
            params.reserve(NEW_LOCAL_SHARED + rows * NEW_LOCAL_VALUES);
            for (std::size_t i = done; i < done + static_cast<std::size_t>(rows); ++i) {
                const FileInfo& info = *items[i].info;
                const QString path = stored_child_path(stored_parent, parent_path, info.path);
                params << sql::date_value(info.last_modification_time) << digests[i] << path
                       << sql::last_component(path) << info.folderish << info.size;
            }
            // One attempt: a failed statement is undone below, never run twice.
            c.execute_once(new_local_sql(rows), params);
            // Row ids follow the largest one, unless the largest possible is
            // taken (SQLite then picks them at random): single inserts only.
            if (c.lastrowid() != last + rows)
                throw OperationalError(
                    QStringLiteral("The new rows were not given consecutive ids"), SQLITE_FULL);
            for (int row = 1; row <= rows; ++row)
                ids << last + row;
            last = c.lastrowid();
            done += static_cast<std::size_t>(rows);
        }
        c.execute(nested ? QStringLiteral("RELEASE new_local_states") : QStringLiteral("COMMIT"));
    } catch (...) {
        if (nested) {
            // Gone already when the error ended the whole transaction.
            try {
                c.execute_once(QStringLiteral("ROLLBACK TO new_local_states"));
                c.execute_once(QStringLiteral("RELEASE new_local_states"));
            } catch (const DatabaseError&) { }
        } else {
            c.connection().rollback_quietly();
        }
        throw;
    }

    // Under a folder still to create, the pairs go with their folder.
    const bool queue = queued ? *queued : queues_children_of(parent_path);
    if (queue) {
        for (std::size_t i = 0; i < items.size(); ++i)
            queue_pair_state(ids.at(static_cast<int>(i)), items[i].info->folderish, created);
    }
    return ids;
}

qint64 EngineDAO::insert_remote_state(const RemoteFileInfo& info, const QString& remote_parent_path,
    const QString& local_path, const QString& local_parent_path)
{
    const QString created = to_stored(PairState::REMOTELY_CREATED);
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("INSERT INTO States (remote_ref, remote_parent_ref, "
                             "remote_parent_path, remote_name, last_remote_updated, "
                             "remote_can_rename, remote_can_delete, remote_can_update, "
                             "remote_can_create_child, last_remote_modifier, remote_digest, "
                             "folderish, local_path, local_parent_path, remote_state, "
                             "local_state, pair_state, local_name, creation_date) VALUES "
                             "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        { info.uid, info.parent_uid, remote_parent_path, info.name,
            sql::date_value(info.last_modification_time), info.can_rename, info.can_delete,
            info.can_update, info.can_create_child, info.last_contributor, info.digest,
            info.folderish, SqlValue::path(local_path), SqlValue::path(local_parent_path),
            to_stored(RemoteState::CREATED), to_stored(LocalState::UNKNOWN), created, info.name,
            sql::date_value(info.creation_time) });
    const qint64 row_id = c.lastrowid();

    c.execute(QStringLiteral("SELECT pair_state FROM States WHERE remote_ref = ? LIMIT 1"),
        { info.parent_uid });
    const auto parent = c.fetchone();
    const bool queue = parent ? parent->text(QStringLiteral("pair_state")) != created
                              : sql::stored(local_parent_path) == QLatin1String("/");
    if (queue)
        queue_pair_state(row_id, info.folderish, created);
    return row_id;
}

// ----------------------------------------------------------------- Direct Transfer items

qint64 EngineDAO::plan_direct_transfer(
    const SessionInsert& create_session, const QVector<DirectTransferItem>& items, int batch_size)
{
    std::lock_guard<StoreLock> guard(lock());
    sql::Transaction tx(*this);
    // A batch never binds more values than the library allows in one statement.
    const int limit
        = sqlite3_limit(tx.cursor().connection().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)
        / DT_VALUES;
    const int size = std::clamp(batch_size, 1, std::max(1, limit));
    const qint64 session = create_session();
    for (int start = 0; start < items.size(); start += size)
        plan_many_direct_transfer_items(items.mid(start, size), session);
    tx.commit();
    return session;
}

qint64 EngineDAO::plan_many_direct_transfer_items(
    const QVector<DirectTransferItem>& items, qint64 session_uid)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("SELECT coalesce(max(id), 0) AS max_id FROM States"));
    const qint64 max_id = c.fetchone()->integer(QStringLiteral("max_id"));
    if (items.isEmpty())
        return max_id;

    static const QString row = QStringLiteral("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    QString sql = QStringLiteral("INSERT INTO States (local_path, local_parent_path, local_name, "
                                 "folderish, size, remote_parent_path, remote_parent_ref, "
                                 "doc_type, duplicate_behavior, remote_state, local_state, "
                                 "pair_state, session) VALUES ");
    sql.reserve(sql.size() + items.size() * (row.size() + 2));
    Params params;
    params.reserve(items.size() * DT_VALUES);
    const QString direct = to_stored(LocalState::DIRECT);
    const QString transfer = to_stored(PairState::DIRECT_TRANSFER);
    for (int i = 0; i < items.size(); ++i) {
        const DirectTransferItem& item = items.at(i);
        if (i > 0)
            sql += QLatin1String(", ");
        sql += row;
        params << SqlValue::path(item.local_path) << SqlValue::path(item.local_parent_path)
               << item.local_name << item.folderish << item.size << item.remote_parent_path
               << item.remote_parent_ref << item.doc_type << item.duplicate_behavior
               << item.remote_state << direct << transfer << session_uid;
    }
    // One attempt: a batch is not run twice.
    c.execute_once(sql, params);
    return max_id;
}

void EngineDAO::queue_many_direct_transfer_items(qint64 session_uid)
{
    std::lock_guard<StoreLock> guard(lock());
    if (!m_sink)
        return;
    auto c = write_cursor();
    // An item whose folder is planned too waits for it: the folder, once
    // made, releases and queues it (update_remote_parent_path_dt).
    c.execute(QStringLiteral("SELECT * FROM States WHERE session = ? AND local_state = ? "
                             "AND remote_state IS NOT ? ORDER BY id ASC"),
        { session_uid, to_stored(LocalState::DIRECT), to_stored(RemoteState::TODO) });
    m_sink->push_many(doc_pairs_from_rows(c.fetchall()));
}

void EngineDAO::update_remote_parent_path_dt(const QString& local_parent_path,
    const QString& remote_parent_path, const QString& remote_parent_ref, qint64 session_uid)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    const Params where { to_stored(LocalState::DIRECT), to_stored(RemoteState::TODO),
        SqlValue::path(local_parent_path), session_uid };
    static const QString condition = QStringLiteral(
        "local_state = ? AND remote_state = ? AND local_parent_path = ? AND session = ?");
    c.execute(QStringLiteral("SELECT * FROM States WHERE ") + condition, where);
    DocPairs released = doc_pairs_from_rows(c.fetchall());
    if (released.isEmpty())
        return;
    const QString unknown = to_stored(RemoteState::UNKNOWN);
    c.execute(QStringLiteral("UPDATE States SET remote_state = ?, remote_parent_path = ?, "
                             "remote_parent_ref = ?, processor = 0 WHERE ")
            + condition,
        Params { unknown, remote_parent_path, remote_parent_ref } + where);
    if (!m_sink)
        return;
    for (DocPair& pair : released) {
        pair.remote_state = unknown;
        pair.remote_parent_path = remote_parent_path;
        pair.remote_parent_ref = remote_parent_ref;
        pair.processor = 0;
    }
    m_sink->push_many(released);
}

} // namespace qferrow::dao
