/*
 * Checks, repairs, backs up and restores SQLite database files. A repair dumps the readable
 * content as an SQL script, moves the damaged file aside and loads the script into a new one. A
 * backup is copied page by page under a temporary name, then renamed to the database's file name
 * plus a Unix time; that suffix later decides which copies are pruned and which is tried first on
 * restore. File helpers raise OSError and database helpers raise DatabaseError, and some callers
 * treat the two differently. Moves and removals handle a database together with its companion
 * files, because SQLite may replay a journal left beside another file.
 */
#include "qferrow/dao/utils.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

#include "qferrow/dao/connection.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.utils");

std::string s(const QString& text)
{
    return text.toStdString();
}

// Windows file names are wide strings; elsewhere Qt's file-name encoding gives the bytes that the
// system expects.
std::filesystem::path fs_path(const QString& path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

[[noreturn]] void raise_os_error(const std::error_code& code, const QString& path)
{
    throw OSError(code.value(), QString::fromStdString(code.message()), path);
}

// A missing file counts as removed, so callers can clear names without checking them first.
void remove_file(const QString& path)
{
    std::error_code code;
    std::filesystem::remove(fs_path(path), code);
    if (code && code != std::errc::no_such_file_or_directory)
        raise_os_error(code, path);
}

void rename_file(const QString& from, const QString& to)
{
    std::error_code code;
    std::filesystem::rename(fs_path(from), fs_path(to), code);
    if (code)
        raise_os_error(code, from);
}

// Flushes a closed file's content to the disk.
void sync_file(const QString& path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        throw OSError(errno, QStringLiteral("Cannot open for syncing"), path);
    const int rc = ::fsync(fd);
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc != 0)
        throw OSError(error, QStringLiteral("Cannot sync"), path);
#else
    Q_UNUSED(path)
#endif
}

// Copies a closed file under a temporary name, syncs it, then renames it over
// `to`, so that `to` never holds half a file.
void copy_file_synced(const QString& from, const QString& to)
{
    // Next to the target, so the rename stays within one file system and can replace the target in
    // one step.
    const QString tmp = to + QStringLiteral(".tmp");
    remove_file(tmp);
    std::error_code code;
    std::filesystem::copy_file(
        fs_path(from), fs_path(tmp), std::filesystem::copy_options::overwrite_existing, code);
    if (code) {
        // A second error while deleting the partial copy is dropped, so that the copy's own error
        // is the one raised.
        std::error_code ignored;
        std::filesystem::remove(fs_path(tmp), ignored);
        raise_os_error(code, from);
    }
    // The content must reach the disk before the rename; otherwise a power cut could leave the
    // final name on an incomplete file.
    sync_file(tmp);
    rename_file(tmp, to);
}

bool exists(const QString& path)
{
    return QFileInfo::exists(path);
}

// Callers that read an existing database pass false, and those that fill a new one pass true.
ConnectionOptions repair_options(bool create)
{
    ConnectionOptions options;
    options.create = create;
    options.no_attach_at_all = true;
    return options;
}

// ----------------------------------------------------------------- dump

QString hex(const void* data, int size)
{
    return QString::fromLatin1(QByteArray(static_cast<const char*>(data), size).toHex());
}

// A value as an SQL literal that reads back as the same value and type.
QString sql_literal(sqlite3_stmt* stmt, int i)
{
    // The type is asked first because SQLite leaves it undefined once a value has been converted.
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return QString::number(qint64(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(stmt, i);
        // SQL has no literal for NaN, and SQLite itself stores NaN as NULL. An infinity is written
        // as 1e999, which overflows back to infinity when parsed.
        if (std::isnan(value))
            return QStringLiteral("NULL");
        if (std::isinf(value))
            return value > 0 ? QStringLiteral("1e999") : QStringLiteral("-1e999");
        return real_text(value);
    }
    case SQLITE_TEXT: {
        // The text is fetched before its length, so that the length counts the bytes of the UTF-8
        // form. The bytes 61 00 62 fail the plain route below and are written as CAST(X'610062' AS
        // TEXT).
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int size = sqlite3_column_bytes(stmt, i);
        const QByteArray bytes(data, size);
        const QString text = QString::fromUtf8(bytes);
        // Texts with NUL characters or invalid UTF-8 keep their exact bytes.
        if (bytes.contains('\0') || text.toUtf8() != bytes)
            return QStringLiteral("CAST(X'%1' AS TEXT)").arg(hex(data, size));
        // Doubling is SQL's only escape inside quotes: it's becomes 'it''s'.
        QString quoted = text;
        quoted.replace(QLatin1Char('\''), QLatin1String("''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    case SQLITE_BLOB:
        return QStringLiteral("X'%1'").arg(
            hex(sqlite3_column_blob(stmt, i), sqlite3_column_bytes(stmt, i)));
    default:
        return QStringLiteral("NULL");
    }
}

// A schema text must be one statement: a crafted file could otherwise slip
// more statements into the script that the reload runs.
bool is_single_statement(const QString& sql)
{
    const QByteArray utf8 = sql.toUtf8();
    // With a semicolon added, the text must form a complete statement; an open quote or a trigger
    // without its END does not.
    if (!sqlite3_complete((utf8 + ";").constData()))
        return false;
    // Finds where the first statement ends and accepts only blanks after it. "CREATE TABLE a(x);
    // DROP TABLE b" is refused at its first semicolon. Semicolons inside quotes or a trigger body
    // do not complete the text before them, so the search moves on past them.
    for (int i = utf8.indexOf(';'); i >= 0; i = utf8.indexOf(';', i + 1)) {
        if (sqlite3_complete(utf8.left(i + 1).constData()))
            return utf8.mid(i + 1).trimmed().isEmpty();
    }
    return true;
}

// Finalizes the statement when the scope ends, also when an exception leaves it. It is handed
// around by reference, as a copy would finalize the same statement twice.
struct Statement
{
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

void prepare(sqlite3* db, const QString& sql, Statement& out)
{
    const int rc = sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &out.stmt, nullptr);
    if (rc != SQLITE_OK)
        raise_sqlite_error(db, rc);
}

// Calls `visit` with each row of a query; raises the query's error.
template <typename Visit>
void each_row(sqlite3* db, const QString& sql, Visit visit)
{
    Statement statement;
    prepare(db, sql, statement);
    int rc;
    // The values that the visitor reads from the statement are valid only until the next step, so
    // it must copy what it keeps.
    while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW)
        visit(statement.stmt);
    if (rc != SQLITE_DONE)
        raise_sqlite_error(db, rc);
}

QString column_text(sqlite3_stmt* stmt, int i)
{
    return QString::fromUtf8(
        reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)), sqlite3_column_bytes(stmt, i));
}

// Collects lines in memory and writes them in large blocks. finish() must be called at the end:
// the destructor does not write what is still buffered.
class DumpWriter
{
public:
    explicit DumpWriter(const QString& path)
        : m_file(path)
    {
        // Unbuffered, so that errno belongs to the write that failed.
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw OSError(errno ? errno : EIO, m_file.errorString(), path);
    }
    void line(const QString& statement)
    {
        m_buffer += statement.toUtf8();
        m_buffer += '\n';
        // Writes go out at about 1 MiB, since the file itself is unbuffered and each write is a
        // system call.
        if (m_buffer.size() >= 1024 * 1024)
            flush();
    }
    void finish()
    {
        flush();
        // Closed before syncing, because sync_file() opens the file again by name.
        m_file.close();
        sync_file(m_file.fileName());
    }

private:
    void flush()
    {
        // Cleared first, so that a failure that sets no errno is reported as EIO and not under an
        // older error.
        errno = 0;
        if (!m_buffer.isEmpty() && m_file.write(m_buffer) != m_buffer.size())
            throw OSError(errno ? errno : EIO, m_file.errorString(), m_file.fileName());
        m_buffer.clear();
    }
    QFile m_file;
    QByteArray m_buffer;
};

void dump_rows(sqlite3* db, const QString& table, DumpWriter& out)
{
    const QString quoted = quote_identifier(table);
    // SELECT * returns the columns in table order, which is also the order that an INSERT without
    // column names fills.
    each_row(db, QStringLiteral("SELECT * FROM %1").arg(quoted), [&](sqlite3_stmt* stmt) {
        QStringList values;
        for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i)
            values << sql_literal(stmt, i);
        out.line(QStringLiteral("INSERT INTO %1 VALUES(%2);").arg(quoted, values.join(',')));
    });
}

} // namespace

// ----------------------------------------------------------------- health, dump, reload

bool is_healthy(const QString& database)
{
    log->info("Checking database integrity: {}", s(repr(database)));
    auto conn = AutoRetryConnection::open(database, repair_options(false));
    // The argument 1 stops the check at its first problem. A sound file yields the single row
    // "ok"; a file that SQLite cannot read at all raises instead of returning false.
    auto cursor = conn->execute(QStringLiteral("PRAGMA integrity_check(1)"));
    const auto row = cursor.fetchone();
    const bool healthy = row && row->size() > 0 && row->at(0).to_text() == QStringLiteral("ok");
    conn->close();
    return healthy;
}

// Looks for the Configuration table as the mark of a filled store. The integrity check does not
// cover this, as an empty database passes it.
bool has_store_tables(const QString& database)
{
    auto conn = AutoRetryConnection::open(database, repair_options(false));
    auto cursor = conn->execute(
        QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?"),
        { QStringLiteral("Configuration") });
    const auto row = cursor.fetchone();
    const bool found = row && row->size() > 0 && row->at(0).to_int().value_or(0) > 0;
    conn->close();
    return found;
}

// The tests run from cheap to costly and stop at the first failure. A database error means "not
// good" here, while other exceptions still reach the caller.
bool is_good_database(const QString& database)
{
    try {
        return QFileInfo(database).isFile() && is_healthy(database) && has_store_tables(database);
    } catch (const DatabaseError& error) {
        log->info("{} is no usable database: {}", s(repr(database)), error.what());
        return false;
    }
}

void dump(const QString& database, const QString& dump_file)
{
    log->info("Dumping the database {} into {}...", s(repr(database)), s(repr(dump_file)));
    auto conn = AutoRetryConnection::open(database, repair_options(false));
    sqlite3* db = conn->handle();
    DumpWriter out(dump_file);
    // One read transaction, so that the dump is one consistent state.
    conn->execute(QStringLiteral("BEGIN"));
    out.line(QStringLiteral("PRAGMA foreign_keys=OFF;"));
    out.line(QStringLiteral("BEGIN TRANSACTION;"));

    struct Entry
    {
        QString name, sql;
    };
    // Indexes, triggers and views are written after all rows: they need their tables, and a
    // trigger created earlier would fire on the reloaded inserts.
    QVector<Entry> tables, others;
    bool has_sequence = false;
    // Indexes that SQLite makes for UNIQUE or PRIMARY KEY have no sql text and come back with
    // their table, so they are left out.
    each_row(db,
        QStringLiteral("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                       "ORDER BY rowid"),
        [&](sqlite3_stmt* stmt) {
            const QString type = column_text(stmt, 0);
            Entry entry { column_text(stmt, 1), column_text(stmt, 2) };
            if (type == QLatin1String("table")) {
                // This internal table cannot be created by a statement; SQLite makes it with the
                // first AUTOINCREMENT table. Only its rows are dumped, further down.
                if (entry.name == QLatin1String("sqlite_sequence"))
                    has_sequence = true;
                else if (!entry.name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive))
                    tables << entry;
            } else if (!entry.name.startsWith(QLatin1String("sqlite_"), Qt::CaseInsensitive)) {
                others << entry;
            }
        });
    // All schema texts are checked before the first one is written to the script.
    for (const auto& entries : { tables, others }) {
        for (const auto& entry : entries) {
            if (!is_single_statement(entry.sql))
                throw DatabaseError(
                    QStringLiteral("malformed database schema (%1)").arg(entry.name),
                    SQLITE_CORRUPT);
        }
    }
    for (const auto& table : tables) {
        if (table.sql.startsWith(QLatin1String("CREATE VIRTUAL TABLE"), Qt::CaseInsensitive)) {
            log->warn("Skipping virtual table {} in the dump", s(repr(table.name)));
            continue;
        }
        out.line(table.sql + QLatin1Char(';'));
        dump_rows(db, table.name, out);
    }
    if (has_sequence) {
        // The reloaded inserts have already filled the counters from the highest ids present. If
        // the counter was 10 and the highest row left is 7, the reload gives 7; clearing and
        // rewriting brings back 10, so ids 8 to 10 are not handed out again.
        out.line(QStringLiteral("DELETE FROM sqlite_sequence;"));
        dump_rows(db, QStringLiteral("sqlite_sequence"), out);
    }
    for (const auto& entry : others)
        out.line(entry.sql + QLatin1Char(';'));
    out.line(QStringLiteral("COMMIT;"));
    // Nothing was changed, so this merely ends the read transaction.
    conn->rollback_quietly();
    conn->close();
    out.finish();
    log->info("Dump finished with success.");
}

// Loads a dump script into the database, creating the file when needed. The whole script is held
// in memory while it runs.
void read(const QString& dump_file, const QString& database)
{
    log->info("Restoring {} into the database {} ...", s(repr(dump_file)), s(repr(database)));
    QFile file(dump_file);
    if (!file.open(QIODevice::ReadOnly))
        throw OSError(ENOENT, file.errorString(), dump_file);
    const QString script = QString::fromUtf8(file.readAll());
    file.close();
    auto conn = AutoRetryConnection::open(database, repair_options(true));
    try {
        conn->executescript(script);
        if (conn->in_transaction())
            conn->execute(QStringLiteral("COMMIT"));
    } catch (...) {
        // The connection is closed on failure too, so that the caller can handle the file without
        // an open handle on it.
        conn->rollback_quietly();
        conn->close();
        throw;
    }
    conn->close();
    log->info("Restoration done with success.");
}

namespace {

// Puts the moved files back when the database has gone missing.
void put_back(const QString& original, const QString& database) noexcept
{
    // Cleanup helper for error paths: it must not throw, so a failed move is only logged. An
    // existing database file is left in place.
    try {
        if (!exists(database) && exists(original))
            move_database_files(original, database);
    } catch (const std::exception& error) {
        log->error("Cannot put {} back: {}", s(repr(original)), error.what());
    }
}

void remove_quietly(const QString& path) noexcept
{
    try {
        remove_file(path);
    } catch (const std::exception& error) {
        log->warn("Cannot delete {}: {}", s(repr(path)), error.what());
    }
}

} // namespace

void fix_db(const QString& database, const QString& dump_file)
{
    // A healthy file is left untouched. An exception from this check goes straight to the caller,
    // as it is raised outside the try blocks.
    if (is_healthy(database))
        return;
    // A relative dump name is taken from the database's folder, not the working directory: "d.sql"
    // for "/x/m.db" gives "/x/d.sql".
    const QString dump_path = QFileInfo(dump_file).isAbsolute()
        ? dump_file
        : QFileInfo(database).dir().filePath(dump_file);
    const QString original = database + QStringLiteral(".or");
    log->info("Re-generating the whole database content of {}...", s(repr(database)));

    // Read before the move, for the size comparison at the end.
    const qint64 old_size = QFileInfo(database).size();
    try {
        dump(database, dump_path);
        // The ".or" copy takes the file's companions along, under names that
        // still pair up, so that none is left where it would be replayed into
        // the reloaded file.
        remove_database_files(original);
        move_database_files(database, original);
    } catch (const DatabaseError& error) {
        log->error("Database is not recoverable: {}", error.what());
        // Content that cannot be read is raised to the caller. Other failures, such as a full disk
        // while the dump is written, are logged below and end the call without an exception.
        remove_quietly(dump_path);
        throw;
    } catch (const std::exception& error) {
        log->error("Dump error: {}", error.what());
        remove_quietly(dump_path);
        put_back(original, database);
        return;
    }

    bool reloaded = false;
    try {
        read(dump_path, database);
        // Set before the old file is deleted, so a failed deletion does not turn a finished reload
        // into a failed one.
        reloaded = true;
        remove_database_files(original);
    } catch (const std::exception& error) {
        log->error("Restoration error: {}", error.what());
        log->error("Cancelling the operation");
        put_back(original, database);
    }
    remove_quietly(dump_path);
    if (reloaded) {
        // Going from 10240 to 8192 bytes gives 2 Kb. The figure is negative if the new file is
        // larger.
        const double saved = double(old_size - QFileInfo(database).size()) / 1024.0;
        log->info("Re-generation completed, saved {} Kb.", s(real_text(saved)));
    }
}

// ----------------------------------------------------------------- backups

QString backup_folder(const QString& database)
{
    return QFileInfo(database).dir().filePath(QStringLiteral("backups"));
}

// The order is part of the contract: move_database_files() matches source and target names by
// position.
QStringList companion_files(const QString& database)
{
    return { database + QStringLiteral("-wal"), database + QStringLiteral("-shm"),
        database + QStringLiteral("-journal"), database + QStringLiteral("-unhealthy") };
}

void move_database_files(const QString& from, const QString& to)
{
    rename_file(from, to);
    const QStringList companions = companion_files(from), targets = companion_files(to);
    // SQLite finds a journal by the name of its database, so "m.db-wal" moved to "m.db.or" becomes
    // "m.db.or-wal". Companions that do not exist are skipped.
    for (int i = 0; i < companions.size(); ++i) {
        if (exists(companions[i]))
            rename_file(companions[i], targets[i]);
    }
}

void remove_database_files(const QString& database)
{
    remove_file(database);
    for (const QString& companion : companion_files(database))
        remove_file(companion);
}

namespace {

// The backups of `database`: file name -> Unix time of its suffix.
QVector<QPair<QString, qint64>> list_backups(const QString& folder, const QString& database)
{
    // A backup of "m.db" is named like "m.db_1700000000". The underscore keeps a database such as
    // "m.db2" from matching.
    const QString prefix = QFileInfo(database).fileName() + QLatin1Char('_');
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    QVector<QPair<QString, qint64>> found;
    const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(prefix))
            continue;
        const QString suffix = name.mid(name.lastIndexOf(QLatin1Char('_')) + 1);
        bool ok = false;
        const qint64 stamp = suffix.toLongLong(&ok);
        // The number parser alone would accept a sign, which the pattern refuses, while the parser
        // refuses a number too large for 64 bits. A leftover "m.db_1700000000.tmp" fails both and
        // is not listed. The listed path is absolute.
        if (ok && digits.match(suffix).hasMatch())
            found.append({ entry.absoluteFilePath(), stamp });
    }
    return found;
}

} // namespace

void online_backup(const QString& database, const QString& target)
{
    const QString tmp = target + QStringLiteral(".tmp");
    // Clears what an interrupted run may have left, including journals that would be applied to
    // the new copy.
    remove_database_files(tmp);
    {
        // This scope ends before the sync and the rename, so both connections are released by
        // then.
        auto source = AutoRetryConnection::open(database, repair_options(false));
        auto destination = AutoRetryConnection::open(tmp, repair_options(true));
        sqlite3_backup* backup
            = sqlite3_backup_init(destination->handle(), "main", source->handle(), "main");
        if (!backup)
            raise_sqlite_error(destination->handle(), sqlite3_errcode(destination->handle()));
        // A page count of -1 copies everything in one step. A busy or locked result is not retried
        // here and counts as a failure.
        const int rc = sqlite3_backup_step(backup, -1);
        // Finished before the result is examined, since the backup object must be released on
        // either path and holds on to both connections.
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
            // Closed first, as Windows does not delete a file that is still open.
            destination->close();
            remove_database_files(tmp);
            raise_sqlite_error(rc, QString::fromUtf8(sqlite3_errstr(rc)));
        }
        // The copy carries the source's journal mode; a rollback-journal file
        // never grows -wal and -shm files in the backup folder when read.
        destination->execute(QStringLiteral("PRAGMA journal_mode = DELETE"));
    }
    sync_file(tmp);
    rename_file(tmp, target);
}

bool save_backup(const QString& database)
{
    return save_backup(database, QDateTime::currentSecsSinceEpoch());
}

bool save_backup(const QString& database, qint64 now, bool checked)
{
    if (database.isEmpty() || !QFileInfo(database).isFile()) {
        log->info("No database to backup");
        return false;
    }
    // A caller that has already checked the file passes true to skip the costly integrity check.
    // The test for the tables below runs either way.
    if (!checked && !is_healthy(database)) {
        log->warn("{} is corrupted, won't backup", s(database));
        return false;
    }
    // An empty file or one without the tables would rotate the good backups away.
    if (!has_store_tables(database)) {
        log->warn("{} is empty or lacks its tables, won't backup", s(database));
        return false;
    }
    const QString folder = backup_folder(database);
    if (!make_owner_only_folder(folder))
        throw OSError(
            errno ? errno : EACCES, QStringLiteral("Cannot create the backup folder"), folder);

    const QString backup = QDir(folder).filePath(
        QStringLiteral("%1_%2").arg(QFileInfo(database).fileName()).arg(now));
    log->info("Creating backup {}", s(backup));
    online_backup(database, backup);

    // Pruned only once the new copy is on disk: a failed copy keeps the old ones.
    const qint64 yesterday = now - 24 * 3600;
    for (const auto& [old, stamp] : list_backups(folder, database)) {
        // With now at 1700000000 the limit is 1699913600: a copy stamped exactly so is kept, an
        // older one goes.
        if (stamp < yesterday && old != QFileInfo(backup).absoluteFilePath()) {
            log->debug("Removing old backup {}", s(old));
            remove_file(old);
        }
    }
    return true;
}

// Returns an empty string when there is no folder or no usable copy. Each candidate is opened and
// checked, so the cost grows with the number of bad ones met before a good one.
QString newest_good_backup(const QString& database)
{
    const QString folder = backup_folder(database);
    if (!QFileInfo(folder).isDir())
        return {};
    auto backups = list_backups(folder, database);
    // Sorted by the time in the name, not by the file's own date, which a copy could have changed.
    std::sort(backups.begin(), backups.end(),
        [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [backup, stamp] : backups) {
        if (is_good_database(backup))
            return backup;
        log->warn("Skipping backup {}: it is damaged, empty or lacks its tables", s(backup));
    }
    return {};
}

bool restore_backup(const QString& database)
{
    if (database.isEmpty())
        return false;
    const QString folder = backup_folder(database);
    if (!QFileInfo(folder).isDir()) {
        log->info("No existing backup folder");
        return false;
    }
    // A usable copy must be found before anything is deleted: without one the current files stay
    // as they are and the result is false.
    const QString latest = newest_good_backup(database);
    if (latest.isEmpty()) {
        log->info("No backup available for {}", s(database));
        return false;
    }
    log->info("Found a backup candidate, trying to restore {}", s(latest));
    // A -wal or -journal file left beside the replaced file would be replayed
    // into the restored one: they go with it.
    remove_database_files(database);
    // Copied rather than moved, so the backup remains available for another restore.
    copy_file_synced(latest, database);
    return true;
}

} // namespace qferrow::dao
