// The account store's reads of pairs, counts and recent files, subtree path
// rewrites and removals, selective-synchronisation filters and the remote
// scan lists.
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

// SQLite's LIKE has no escape character by default, so each pattern built with escapes needs this
// clause. The leading space lets it follow a "?" directly.
const QString ESCAPE = QStringLiteral(" ESCAPE '\\'");

// Server paths of the filter and scan tables end with "/".
QString normalized(const QString& path)
{
    // The closing slash is what keeps prefix tests on whole folder names: "/a" becomes "/a/",
    // which "/ab/" does not start with. A path that already ends with one is left as it is.
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString pair_state(PairState state)
{
    return to_stored(state);
}

// The index of states leaves new local pairs out: a query meant to read it
// says that it wants none (a bound state is never taken for one).
#define NOT_NEW_LOCAL " AND pair_state <> 'locally_created'"

// "error_count > ?" for the bound `threshold`; with the index's own term
// when it says no more, so that SQLite reads the index of rows in error.
QString errors_above(int threshold)
{
    // For a threshold of 0 or more, the second term follows from the first and changes no result.
    // For -1 it would wrongly drop the rows with no error, so it is left out. Both forms hold a
    // single "?", so callers bind one value either way.
    return threshold >= 0 ? QStringLiteral("error_count > ? AND error_count > 0")
                          : QStringLiteral("error_count > ?");
}

} // namespace

// ----------------------------------------------------------------- query pieces

EngineDAO::Clause EngineDAO::local_prefix(const QString& column, const QString& prefix) const
{
    // SQLite's LIKE ignores the case of ASCII letters by default, so it only suits a store that is
    // not case sensitive. The exact form takes two parameters and the LIKE form one: callers must
    // splice in the clause's own params at its place, not count on a fixed number.
    if (is_case_sensitive()) {
        // Both lengths counted by SQLite, in characters.
        return { QStringLiteral("substr(%1, 1, length(?)) = ?").arg(column), { prefix, prefix } };
    }
    return { column + QStringLiteral(" LIKE ?") + ESCAPE, { sql::like_prefix(prefix) } };
}

// Selects what lies below the pair by its parent path, so the pair's own row is not part of it.
// For "/A" that means rows whose parent is "/A" or starts with "/A/"; a child of "/AB" does not
// match.
EngineDAO::Clause EngineDAO::local_subtree(const DocPair& pair) const
{
    const QString path = sql::stored(pair.local_path);
    const Clause below = local_prefix(QStringLiteral("local_parent_path"), path + QLatin1Char('/'));
    // The parentheses keep the OR together when a further AND term is added, here or by a caller.
    Clause clause { QStringLiteral("(local_parent_path = ? OR ") + below.sql + QLatin1Char(')'),
        Params { path } + below.params };
    if (!pair.remote_ref.isEmpty()) {
        // Only what lies below the pair on the server too: a locally created
        // item inside has no server path yet.
        clause.sql += QStringLiteral(" AND remote_parent_path LIKE ?") + ESCAPE;
        clause.params << sql::like_prefix(
            pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair.remote_ref);
    }
    return clause;
}

// The pair's own server path is the parent path of its children: parent "/r" and ref "d1" give
// "/r/d1", which matches "/r/d1" and "/r/d1/x" but not "/r/d10". The ref must not be empty, or the
// path would end in a bare slash and name no pair; the callers check this first.
EngineDAO::Clause EngineDAO::remote_subtree(const DocPair& pair) const
{
    const QString path
        = pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair.remote_ref;
    return { QStringLiteral("(remote_parent_path = ? OR remote_parent_path LIKE ?") + ESCAPE
            + QLatin1Char(')'),
        { path, sql::like_prefix(path + QLatin1Char('/')) } };
}

DocPairs EngineDAO::select_pairs(const QString& sql, const Params& params) const
{
    auto c = read_cursor();
    c.execute(sql, params);
    return doc_pairs_from_rows(c.fetchall());
}

// Takes the first row that SQLite hands out and ignores the others. Where several rows can match,
// the query needs an ORDER BY if it matters which one is returned.
std::optional<DocPair> EngineDAO::select_pair(const QString& sql, const Params& params) const
{
    auto c = read_cursor();
    c.execute(sql, params);
    if (const auto row = c.fetchone())
        return doc_pair_from_row(*row);
    return std::nullopt;
}

qint64 EngineDAO::select_count(const QString& sql, const Params& params) const
{
    auto c = read_cursor();
    c.execute(sql, params);
    const auto row = c.fetchone();
    // No row, or a value that does not read as an integer, counts as 0.
    return row ? row->at(0).to_int().value_or(0) : 0;
}

// ----------------------------------------------------------------- lookups

std::optional<DocPair> EngineDAO::get_state_from_id(qint64 row_id, bool from_write) const
{
    static const QString sql = QStringLiteral("SELECT * FROM States WHERE id = ?");
    // The plain case reads without the store lock. With from_write the row is read through the
    // write cursor while the lock is held, so no other thread that honours the lock can write in
    // the meantime.
    if (!from_write)
        return select_pair(sql, { row_id });
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(sql, { row_id });
    if (const auto row = c.fetchone())
        return doc_pair_from_row(*row);
    return std::nullopt;
}

std::optional<DocPair> EngineDAO::get_state_from_local(const QString& path) const
{
    return select_pair(
        QStringLiteral("SELECT * FROM States WHERE local_path = ?"), { SqlValue::path(path) });
}

DocPairs EngineDAO::get_states_from_remote(const QString& ref) const
{
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE remote_ref = ?"), { ref });
}

DocPairs EngineDAO::get_states_from_document_uid(const QString& uid) const
{
    // An empty uid would leave the pattern "%#", which matches any ref that ends in "#", so it is
    // answered before the query.
    if (uid.isEmpty())
        return {};
    QString escaped = uid;
    // The backslash must be doubled first: done last, it would also double the ones just put
    // before "%" and "_". So "a_b" becomes "a\_b", and the pattern then finds "x#a_b" but not
    // "x#aXb".
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE remote_ref = ? OR remote_ref "
                                       "LIKE ? ESCAPE '\\'"),
        { uid, QStringLiteral("%#") + escaped });
}

std::optional<DocPair> EngineDAO::get_normal_state_from_remote(const QString& ref) const
{
    // Several pairs can share one ref, as get_states_from_remote allows for. Without an ORDER BY,
    // which of them comes back is up to SQLite.
    return select_pair(
        QStringLiteral("SELECT * FROM States WHERE remote_ref = ? LIMIT 1"), { ref });
}

std::optional<DocPair> EngineDAO::get_state_from_remote_with_path(
    const QString& ref, const QString& remote_parent_path) const
{
    // Only the exact path "/" is translated; other paths are compared as given, with no closing
    // slash trimmed.
    const QString path = remote_parent_path == QLatin1String("/") ? QString(QLatin1String(""))
                                                                  : remote_parent_path;
    return select_pair(QStringLiteral("SELECT * FROM States WHERE remote_ref = ? AND "
                                      "remote_parent_path = ? LIMIT 1"),
        { ref, path });
}

std::optional<DocPair> EngineDAO::get_first_state_from_partial_remote(const QString& ref) const
{
    // Matches refs that end with the given text. Of several, the one with the oldest remote update
    // wins, and SQLite sorts a NULL date before the others.
    return select_pair(QStringLiteral("SELECT * FROM States WHERE remote_ref LIKE ?") + ESCAPE
            + QStringLiteral(" ORDER BY last_remote_updated ASC LIMIT 1"),
        { QLatin1Char('%') + sql::like_escape(ref) });
}

DocPairs EngineDAO::get_states_from_partial_local(const QString& path, bool strict) const
{
    // With strict, "/A" is searched as "/A/", which finds only what lies below the folder. Without
    // it, the bare prefix also finds "/A" itself and neighbours such as "/AB".
    QString prefix = sql::stored(path);
    if (strict && !prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');
    const Clause clause = local_prefix(QStringLiteral("local_path"), prefix);
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE ") + clause.sql, clause.params);
}

DocPairs EngineDAO::get_local_children(const QString& path) const
{
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE local_parent_path = ?"),
        { SqlValue::path(path) });
}

DocPairs EngineDAO::get_local_children_brief(const QString& path) const
{
    // The pairs returned are filled from these seven columns alone. Code that needs another field,
    // or wants to write a pair back, should read it with get_local_children or by id.
    return select_pairs(QStringLiteral("SELECT id, local_path, folderish, processor, "
                                       "last_local_updated, pair_state, remote_state FROM States "
                                       "WHERE local_parent_path = ?"),
        { SqlValue::path(path) });
}

DocPairs EngineDAO::get_remote_children(const QString& ref) const
{
    return select_pairs(
        QStringLiteral("SELECT * FROM States WHERE remote_parent_ref = ?"), { ref });
}

DocPairs EngineDAO::get_new_remote_children(const QString& ref) const
{
    // A child counts as new while the server side is marked created and the local side is still
    // unknown.
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE remote_parent_ref = ? AND "
                                       "remote_state = ? AND local_state = ?"),
        { ref, to_stored(RemoteState::CREATED), to_stored(LocalState::UNKNOWN) });
}

DocPairs EngineDAO::get_remote_descendants(const QString& path) const
{
    // Direct children are included, since their parent path is the given path itself.
    return select_pairs(
        QStringLiteral("SELECT * FROM States WHERE remote_parent_path LIKE ?") + ESCAPE,
        { sql::like_prefix(path) });
}

DocPairs EngineDAO::get_remote_descendants_from_ref(const QString& ref) const
{
    // The leading "%" lets the ref stand anywhere in the parent path, so a caller needs only the
    // ref and not the full server path.
    return select_pairs(
        QStringLiteral("SELECT * FROM States WHERE remote_parent_path LIKE ?") + ESCAPE,
        { QLatin1Char('%') + sql::like_prefix(ref) });
}

std::optional<DocPair> EngineDAO::get_dedupe_pair(
    const QString& name, const QString& remote_parent_ref, qint64 row_id) const
{
    // The row's own id is excluded, or a pair would be found as its own duplicate.
    return select_pair(QStringLiteral("SELECT * FROM States WHERE id <> ? AND local_name = ? "
                                      "AND remote_parent_ref = ? LIMIT 1"),
        { row_id, name, remote_parent_ref });
}

std::optional<DocPair> EngineDAO::get_valid_duplicate_file(const QString& digest) const
{
    // The state is written out, not bound: only then may SQLite use the
    // partial index of synchronised digests.
    static const QString sql = QStringLiteral("SELECT * FROM States WHERE pair_state = '%1' AND "
                                              "local_digest = ?1 AND remote_digest = ?1 "
                                              "ORDER BY id LIMIT 1")
                                   .arg(pair_state(PairState::SYNCHRONIZED));
    // One bound value serves both digests, because "?1" appears twice in the query. The lowest id
    // is taken, so the answer stays the same while the rows do.
    return select_pair(sql, { digest });
}

DocPairs EngineDAO::get_conflicts() const
{
    // NOT_NEW_LOCAL is joined to the text as an adjacent string literal, which is why it has to be
    // a macro and not a QString constant.
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE pair_state = ?" NOT_NEW_LOCAL),
        { pair_state(PairState::CONFLICTED) });
}

DocPairs EngineDAO::get_unsynchronizeds() const
{
    return select_pairs(QStringLiteral("SELECT * FROM States WHERE pair_state = ?" NOT_NEW_LOCAL),
        { pair_state(PairState::UNSYNCHRONIZED) });
}

DocPairs EngineDAO::get_errors(int limit) const
{
    // The limit is a threshold on error_count, not a number of rows: 3 returns the pairs with 4
    // errors or more.
    return select_pairs(
        QStringLiteral("SELECT * FROM States WHERE ") + errors_above(limit), { qint64(limit) });
}

// ----------------------------------------------------------------- counts

qint64 EngineDAO::get_state_count() const
{
    return select_count(QStringLiteral("SELECT COUNT(*) FROM States"));
}

qint64 EngineDAO::get_count_with_remote_parent_path(const QString& remote_parent_path) const
{
    // Counts direct children only; rows deeper in the tree have a longer parent path.
    return select_count(QStringLiteral("SELECT COUNT(*) FROM States WHERE remote_parent_path = ?"),
        { remote_parent_path });
}

qint64 EngineDAO::get_unsynchronized_count() const
{
    return select_count(
        QStringLiteral("SELECT COUNT(*) FROM States WHERE pair_state = ?" NOT_NEW_LOCAL),
        { pair_state(PairState::UNSYNCHRONIZED) });
}

qint64 EngineDAO::get_conflict_count() const
{
    return select_count(
        QStringLiteral("SELECT COUNT(*) FROM States WHERE pair_state = ?" NOT_NEW_LOCAL),
        { pair_state(PairState::CONFLICTED) });
}

qint64 EngineDAO::get_dt_items_count() const
{
    return select_count(QStringLiteral("SELECT COUNT(*) FROM States WHERE local_state = ?"),
        { to_stored(LocalState::DIRECT) });
}

qint64 EngineDAO::get_error_count(int threshold) const
{
    return select_count(
        QStringLiteral("SELECT COUNT(*) FROM States WHERE ") + errors_above(threshold),
        { qint64(threshold) });
}

qint64 EngineDAO::get_syncing_count(int threshold) const
{
    // Counts the pairs in none of the three settled states that still have fewer errors than the
    // threshold: with 3, those with 0 to 2.
    return select_count(QStringLiteral("SELECT COUNT(*) FROM States WHERE pair_state NOT IN "
                                       "(?, ?, ?) AND error_count < ?"),
        { pair_state(PairState::SYNCHRONIZED), pair_state(PairState::CONFLICTED),
            pair_state(PairState::UNSYNCHRONIZED), qint64(threshold) });
}

qint64 EngineDAO::get_sync_count(const std::optional<QString>& filetype) const
{
    QString sql = QStringLiteral("SELECT COUNT(*) FROM States WHERE pair_state = ?" NOT_NEW_LOCAL);
    Params params { pair_state(PairState::SYNCHRONIZED) };
    // An absent filetype compares unequal to both words, so the dereference below is reached only
    // with a value. Any other word adds no condition, and files and folders are counted together.
    if (filetype == QLatin1String("file") || filetype == QLatin1String("folder")) {
        sql += QStringLiteral(" AND folderish = ?");
        params << (*filetype == QLatin1String("folder"));
    }
    return select_count(sql, params);
}

qint64 EngineDAO::get_global_size() const
{
    // SUM over no rows is NULL in SQL; coalesce turns that into 0.
    return select_count(QStringLiteral("SELECT coalesce(SUM(size), 0) FROM States "
                                       "WHERE folderish = 0 AND pair_state = ?" NOT_NEW_LOCAL),
        { pair_state(PairState::SYNCHRONIZED) });
}

namespace {

// The conditions of the recent files, without order or limit.
std::pair<QString, Params> last_files_where(const QString& direction, std::optional<int> duration)
{
    // The text starts at FROM, so the list and the count put their own SELECT before it and share
    // the same conditions.
    QString sql
        = QStringLiteral(" FROM States WHERE pair_state = ? AND folderish = 0" NOT_NEW_LOCAL);
    Params params { to_stored(PairState::SYNCHRONIZED) };
    // The direction names the side that received the file: "remote" selects uploads and "local"
    // downloads. Any other word leaves both in.
    if (direction == QLatin1String("remote") || direction == QLatin1String("local")) {
        sql += QStringLiteral(" AND last_transfer = ?");
        params << (direction == QLatin1String("remote") ? QStringLiteral("upload")
                                                        : QStringLiteral("download"));
    }
    if (duration && *duration != 0) {
        // The stored text compares as its time: the index answers it.
        sql += QStringLiteral(" AND last_sync_date > datetime('now', ?)");
        // The sign is turned to reach back in time: 30 gives "-30 minutes". SQLite's 'now' is in
        // UTC, so last_sync_date has to be stored in UTC and in the same text form for the
        // comparison to hold.
        params << QStringLiteral("%1 minutes").arg(-*duration);
    }
    return { sql, params };
}

} // namespace

DocPairs EngineDAO::get_last_files(
    int number, const QString& direction, std::optional<int> duration) const
{
    auto [where, params] = last_files_where(direction, duration);
    // LIMIT is the last "?" of the query, so its value goes in after those of the conditions.
    // SQLite reads a negative number as no limit.
    params << qint64(number);
    return select_pairs(QStringLiteral("SELECT *") + where
            + QStringLiteral(" ORDER BY last_sync_date DESC LIMIT ?"),
        params);
}

qint64 EngineDAO::get_last_files_count(const QString& direction, std::optional<int> duration) const
{
    const auto [where, params] = last_files_where(direction, duration);
    // No limit applies here, so the count can be higher than the number of files get_last_files
    // returns.
    return select_count(QStringLiteral("SELECT COUNT(*)") + where, params);
}

// ----------------------------------------------------------------- subtree rewrites

void EngineDAO::replace_local_paths(const QString& old_path, const QString& new_path)
{
    const QString from = sql::stored(old_path);
    const QString to = sql::stored(new_path);
    log->debug("Updating all local paths from <{}/> to <{}/>", s(from), s(to));
    const QString below = from + QLatin1Char('/');
    const Clause path_below = local_prefix(QStringLiteral("local_path"), below);
    const Clause parent_below = local_prefix(QStringLiteral("local_parent_path"), below);
    // Only the leading folder is replaced: "A/x/A/y" becomes "B/x/A/y", and a
    // neighbour "AB/c" is not below "A/".
    const QString rewrite = QStringLiteral(
        "CASE WHEN %1 = ? THEN ? WHEN %2 THEN ? || substr(%1, length(?) + 1) ELSE %1 END");
    // Both columns are rewritten in one statement, and SQLite computes both from the old values.
    // With "/A" moved to "/B", the row "/A/x" gets "/B" plus substr from character 3, "/x"; its
    // parent "/A" takes the equality branch and becomes "/B". A row selected through one column
    // keeps the other by the ELSE branch when that one does not match.
    const QString sql = QStringLiteral("UPDATE States SET local_path = ")
        + rewrite.arg(QStringLiteral("local_path"), path_below.sql)
        + QStringLiteral(", local_parent_path = ")
        + rewrite.arg(QStringLiteral("local_parent_path"), parent_below.sql)
        + QStringLiteral(" WHERE ") + path_below.sql
        + QStringLiteral(" OR local_parent_path = ? OR ") + parent_below.sql;
    // The values follow the "?" marks from left to right: for each CASE the equality test, its
    // result, the prefix test, the new prefix and the old one for length(); then those of the
    // WHERE. The prefix tests bring one or two values each, so any change to the SQL must be
    // mirrored here in the same order.
    Params params;
    params << from << to << path_below.params << to << from;
    params << from << to << parent_below.params << to << from;
    params << path_below.params << from << parent_below.params;
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(sql, params);
}

void EngineDAO::update_remote_parent_path(
    const DocPair& pair, const QString& new_remote_parent_path)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // Descendants carry the folder's path in their own parent path, so they move with it. The
    // passed pair must still hold the old parent path, since the subtree is found from it.
    if (pair.folderish && !pair.remote_ref.isEmpty()) {
        const QString from
            = pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair.remote_ref;
        const QString to = new_remote_parent_path + QLatin1Char('/') + pair.remote_ref;
        const Clause subtree = remote_subtree(pair);
        // With "/r/d" moved to "/s/d", a parent path "/r/d/e" keeps its tail from character 5,
        // "/e", and becomes "/s/d/e". A direct child has no tail left and gets "/s/d".
        c.execute(QStringLiteral("UPDATE States SET remote_parent_path = ? || "
                                 "substr(remote_parent_path, length(?) + 1) WHERE ")
                + subtree.sql,
            Params { to, from } + subtree.params);
    }
    // The pair's own row is outside the subtree clause, so it needs this separate update, for
    // files as well as folders.
    c.execute(QStringLiteral("UPDATE States SET remote_parent_path = ? WHERE id = ?"),
        { new_remote_parent_path, pair.id });
}

void EngineDAO::update_local_parent_path(
    const DocPair& pair, const QString& new_name, const QString& new_parent_path)
{
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // The old path comes from the passed pair, which must not have been changed to its new place
    // beforehand. Renaming "/A" to "B" under "/C" turns a child "/A/x" with parent "/A" into
    // "/C/B/x" with parent "/C/B".
    if (pair.folderish) {
        const QString from = sql::stored(pair.local_path);
        const QString to = sql::stored(new_parent_path + QLatin1Char('/') + new_name);
        const Clause subtree = local_subtree(pair);
        // The subtree's own "?" parameters number on from 3.
        c.execute(QStringLiteral("UPDATE States SET local_parent_path = ?1 || "
                                 "substr(local_parent_path, length(?2) + 1), local_path = ?1 || "
                                 "substr(local_path, length(?2) + 1) WHERE ")
                + subtree.sql,
            Params { to, from } + subtree.params);
    }
    // Only the parent path of the pair's own row is set here; its local_path and local_name are
    // left to the caller.
    c.execute(QStringLiteral("UPDATE States SET local_parent_path = ? WHERE id = ?"),
        { SqlValue::path(new_parent_path), pair.id });
}

void EngineDAO::remove_state(const DocPair& pair, bool remote_recursion, bool recursive)
{
    // The lock is held over both deletions, so no other writer that takes it can get in between
    // the pair and its children.
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    c.execute(QStringLiteral("DELETE FROM States WHERE id = ?"), { pair.id });
    // The children are found from the values in the passed pair, so deleting its row first does no
    // harm.
    if (recursive && pair.folderish)
        remove_state_children(pair, remote_recursion);
}

void EngineDAO::remove_state_children(const DocPair& pair, bool remote_recursion)
{
    // A server subtree needs a server id; without one it is empty.
    if (remote_recursion && pair.remote_ref.isEmpty())
        return;
    // Neither clause matches the pair's own row, so calling this method directly empties a folder
    // but keeps its pair.
    const Clause subtree = remote_recursion ? remote_subtree(pair) : local_subtree(pair);
    // remove_state calls this with the lock already held, so StoreLock must let the same thread
    // take it again.
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral("DELETE FROM States WHERE ") + subtree.sql, subtree.params);
}

// ----------------------------------------------------------------- filters

void EngineDAO::load_filters()
{
    // The rows are read before the mutex is taken, so that is_filter waits only for the assignment
    // and not for the database.
    const QStringList filters = get_filters();
    std::lock_guard<std::mutex> guard(m_filters_mutex);
    m_filters = filters;
}

// Answers from the list in memory, not from the table, so each change to Filters must be followed
// by load_filters. A filter "/a/b/" covers "/a/b" and "/a/b/c", but not "/a/bc".
bool EngineDAO::is_filter(const QString& path) const
{
    const QString form = normalized(path);
    std::lock_guard<std::mutex> guard(m_filters_mutex);
    for (const QString& filter : m_filters) {
        if (form.startsWith(filter))
            return true;
    }
    return false;
}

QStringList EngineDAO::get_filters() const
{
    auto c = read_cursor();
    c.execute(QStringLiteral("SELECT path FROM Filters"));
    QStringList paths;
    for (const Row& row : c.fetchall())
        paths << row.text(QStringLiteral("path"));
    return paths;
}

void EngineDAO::add_filter(const QString& path)
{
    // A path that is already covered, by its own filter or by one on a parent, needs no row of its
    // own.
    if (is_filter(path))
        return;
    const QString form = normalized(path);
    log->debug("Add filter on {}", s(repr(form)));
    std::lock_guard<StoreLock> guard(lock());
    {
        // The two deletions and the insertion belong to one transaction, so that the filters below
        // are not lost without the one that replaces them.
        sql::Transaction tx(*this);
        auto& c = tx.cursor();
        // The new filter covers those below it, and their queued scans.
        c.execute(QStringLiteral("DELETE FROM Filters WHERE path LIKE ?") + ESCAPE,
            { sql::like_prefix(form) });
        c.execute(QStringLiteral("DELETE FROM ToRemoteScan WHERE path LIKE ?") + ESCAPE,
            { sql::like_prefix(form) });
        c.execute(QStringLiteral("INSERT INTO Filters (path) VALUES (?)"), { form });
        tx.commit();
    }
    // Reloaded once the transaction is committed and its scope closed, but with the store lock
    // still held, so the list in memory matches the table before the next writer gets the lock.
    load_filters();
}

void EngineDAO::remove_filter(const QString& path)
{
    const QString form = normalized(path);
    log->debug("Remove filter on {}", s(repr(form)));
    std::lock_guard<StoreLock> guard(lock());
    // Filters below the path go as well as its own. One on a parent stays: with "/a/" in place,
    // removing "/a/b/" still leaves "/a/b" filtered.
    write_cursor().execute(QStringLiteral("DELETE FROM Filters WHERE path LIKE ?") + ESCAPE,
        { sql::like_prefix(form) });
    load_filters();
}

// ----------------------------------------------------------------- scan lists

void EngineDAO::add_path_to_scan(const QString& path)
{
    const QString form = normalized(path);
    std::lock_guard<StoreLock> guard(lock());
    auto c = write_cursor();
    // A scan of this path takes in those below it, so their entries are dropped before it is
    // queued.
    c.execute(QStringLiteral("DELETE FROM ToRemoteScan WHERE path LIKE ?") + ESCAPE,
        { sql::like_prefix(form) });
    c.execute(QStringLiteral("INSERT OR IGNORE INTO ToRemoteScan (path) VALUES (?)"), { form });
}

void EngineDAO::delete_path_to_scan(const QString& path)
{
    std::lock_guard<StoreLock> guard(lock());
    // Only the exact path is taken off the list; entries below it stay queued.
    write_cursor().execute(
        QStringLiteral("DELETE FROM ToRemoteScan WHERE path = ?"), { normalized(path) });
}

QStringList EngineDAO::get_paths_to_scan() const
{
    auto c = read_cursor();
    // No order is asked for, so callers must not rely on one.
    c.execute(QStringLiteral("SELECT path FROM ToRemoteScan"));
    QStringList paths;
    for (const Row& row : c.fetchall())
        paths << row.text(QStringLiteral("path"));
    return paths;
}

void EngineDAO::add_path_scanned(const QString& path)
{
    std::lock_guard<StoreLock> guard(lock());
    // A path recorded a second time raises no uniqueness error, so callers need not ask
    // is_path_scanned first.
    write_cursor().execute(
        QStringLiteral("INSERT OR IGNORE INTO RemoteScan (path) VALUES (?)"), { normalized(path) });
}

void EngineDAO::clean_scanned()
{
    std::lock_guard<StoreLock> guard(lock());
    // Empties the record of finished scans, after which is_path_scanned is false until paths are
    // added again. The queue in ToRemoteScan is not touched.
    write_cursor().execute(QStringLiteral("DELETE FROM RemoteScan"));
}

bool EngineDAO::is_path_scanned(const QString& path) const
{
    // The path gets the same closing slash as in add_path_scanned, so "/a" and "/a/" give the same
    // answer. A scanned parent does not count for the paths below it.
    return select_count(QStringLiteral("SELECT COUNT(*) FROM RemoteScan WHERE path = ?"),
               { normalized(path) })
        > 0;
}

} // namespace qferrow::dao
