#include "qferrow/dao/engine.h"

#include "quarmo/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <sqlite3.h>

#include "qferrow/constants.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"
#include "qferrow/dao/migrations/migration_engine.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"
#include "qferrow/safe_folder.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.engine");

std::string s(const QString& text)
{
    return text.toStdString();
}

using migrations::engine::create_table_sql;

// The download staging folder of a transfer's temporary file, when the file
// lies where the engine stages downloads (".tmp/<account uid>/<document uid>/");
// nothing else is ever deleted from an old row.
std::optional<QString> staging_folder(
    const QString& tmpname, const QString& remote_ref, const QString& engine_uid)
{
    QString path = QDir::fromNativeSeparators(tmpname);
    if (path.startsWith(QLatin1String("//?/")))
        path = path.mid(4);
    if (path.isEmpty() || QDir::cleanPath(path) != path || !QFileInfo(path).isAbsolute())
        return std::nullopt;
    const QString doc_uid = remote_ref.section(QLatin1Char('#'), -1);
    if (doc_uid.isEmpty() || doc_uid == QLatin1String(".") || doc_uid == QLatin1String("..")
        || doc_uid.contains(QLatin1Char('/')) || doc_uid.contains(QLatin1Char('\\')))
        return std::nullopt;
    const QString folder = QFileInfo(path).path();
    const QString account_folder = QFileInfo(folder).path();
    if (QFileInfo(folder).fileName() != doc_uid
        || QFileInfo(account_folder).fileName() != engine_uid
        || QFileInfo(QFileInfo(account_folder).path()).fileName() != QLatin1String(".tmp"))
        return std::nullopt;
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return std::nullopt;
    return folder;
}

// Removes a folder that staging_folder() gave, entering ".tmp" and the
// account's folder without following a link: a link on the way, or in the
// folder's place, leaves what it points to as it is.
void remove_staging_folder(const QString& folder)
{
    const QFileInfo document(folder);
    const QFileInfo account(document.path());
    const QFileInfo tmp(account.path());
    SafeFolder::open(tmp.path(), true)
        .folder(tmp.fileName())
        .folder(account.fileName())
        .remove(document.fileName());
}

const QStringList& upload_columns()
{
    static const QStringList columns {
        QStringLiteral("uid"),
        QStringLiteral("path"),
        QStringLiteral("status"),
        QStringLiteral("engine"),
        QStringLiteral("is_direct_edit"),
        QStringLiteral("is_direct_transfer"),
        QStringLiteral("progress"),
        QStringLiteral("filesize"),
        QStringLiteral("doc_pair"),
        QStringLiteral("batch"),
        QStringLiteral("chunk_size"),
        QStringLiteral("remote_parent_path"),
        QStringLiteral("remote_parent_ref"),
    };
    return columns;
}

const QStringList& download_columns()
{
    static const QStringList columns {
        QStringLiteral("uid"),
        QStringLiteral("path"),
        QStringLiteral("status"),
        QStringLiteral("engine"),
        QStringLiteral("is_direct_edit"),
        QStringLiteral("progress"),
        QStringLiteral("filesize"),
        QStringLiteral("doc_pair"),
        QStringLiteral("tmpname"),
        QStringLiteral("url"),
    };
    return columns;
}

QStringList words(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

} // namespace

EngineDAO::EngineDAO(const QString& db, QObject* parent)
    : EngineDAO(db, Opening::Owner, Check::Full, parent)
{ }

EngineDAO::EngineDAO(const QString& db, Opening opening, Check check, QObject* parent)
    : BaseDAO(db, parent)
{
    open(check);
    // A file that could be neither migrated nor set aside has no usable
    // tables: the store is still built, and its queries raise.
    try {
        on_main_connection([this, opening] {
            // A store left at an older schema (a busy file, retried at the
            // next opening) is not touched; a new one made after a failed
            // migration is current and is synchronised again from scratch.
            if (migration_success() || m_started_afresh)
                create_lookup_indexes();
            load_filters();
            if (opening == Opening::Owner)
                reinit_processors();
        });
    } catch (const DatabaseError& error) {
        log->error("Cannot prepare the pairs of {}: {}", s(repr(db)), error.what());
    }
}

EngineDAO::~EngineDAO() = default;

namespace {

struct LookupIndex
{
    const char* name;
    const char* definition; // what follows the name in CREATE INDEX
};

// Pairs are looked up by local path, by parent and by owning processor on
// every event; without these each lookup reads the whole table. They are not
// part of the versioned schema: older clients simply ignore them.
// A new local pair has no server parent, no processor and no error, and is
// in none of the lists of states: the indexes of those hold only the other
// rows, so that the scan's inserts of new files do not pay for them. A query
// meant to use such an index states the index's condition itself (SQLite
// does not take "processor = ?" for "processor IS NOT 0").
constexpr LookupIndex LOOKUP_INDEXES[] = {
    { "States_local_path", "ON States(local_path)" },
    { "States_local_parent_path", "ON States(local_parent_path)" },
    { "States_remote_parent_ref",
        "ON States(remote_parent_ref) WHERE remote_parent_ref IS NOT NULL" },
    { "States_processor", "ON States(processor) WHERE processor IS NOT 0" },
    // The lists the user interface reads again while pairs are synchronised:
    // conflicts, unsynchronised pairs, the last files (newest first) and errors;
    // none of them lists new local pairs.
    { "States_pair_state_sync",
        "ON States(pair_state, folderish, last_sync_date) "
        "WHERE pair_state <> 'locally_created'" },
    { "States_error_count", "ON States(error_count) WHERE error_count > 0" },
    // Every download first asks for a synchronised copy of its content;
    // only synchronised rows are kept.
    { "States_synchronized_digest", "ON States(local_digest) WHERE pair_state = 'synchronized'" },
};

// The text SQLite keeps for an index made by "CREATE INDEX [IF NOT EXISTS]".
QString stored_index_sql(const LookupIndex& index)
{
    return QStringLiteral("CREATE INDEX %1 %2")
        .arg(QLatin1String(index.name), QLatin1String(index.definition));
}

} // namespace

void EngineDAO::create_lookup_indexes()
{
    std::lock_guard<StoreLock> guard(lock());
    QHash<QString, QString> present;
    {
        auto c = write_cursor();
        c.execute(QStringLiteral(
            "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'States'"));
        for (const Row& row : c.fetchall())
            present.insert(row.text(QStringLiteral("name")),
                row.optional_text(QStringLiteral("sql")).value_or(QString()));
    }
    // An index of an older form (a full one where a partial one is wanted)
    // is replaced; the drop and the new index go together.
    std::optional<sql::Transaction> tx;
    for (const LookupIndex& index : LOOKUP_INDEXES) {
        const QString name = QLatin1String(index.name);
        const QString wanted = stored_index_sql(index);
        const auto found = present.constFind(name);
        if (found != present.constEnd() && found.value() == wanted)
            continue;
        if (!tx)
            tx.emplace(*this);
        if (found != present.constEnd())
            tx->cursor().execute(QStringLiteral("DROP INDEX IF EXISTS %1").arg(name));
        tx->cursor().execute(QStringLiteral("CREATE INDEX IF NOT EXISTS %1 %2")
                                 .arg(name, QLatin1String(index.definition)));
    }
    if (tx)
        tx->commit();
}

const QStringList& EngineDAO::position_keys()
{
    static const QStringList keys {
        QStringLiteral("remote_last_sync_date"),
        QStringLiteral("remote_last_event_log_id"),
        QStringLiteral("remote_last_root_definitions"),
        QStringLiteral("remote_last_full_scan"),
        QStringLiteral("last_sync_date"),
    };
    return keys;
}

const Migrations& EngineDAO::migrations() const
{
    return import_migrations(MigrationPackage::Engine);
}

void EngineDAO::create_table(AutoRetryCursor& cursor, const QString& name, bool force)
{
    if (name == QLatin1String("States"))
        cursor.execute(migrations::engine::create_states_sql(!force, false));
    else
        BaseDAO::create_table(cursor, name, force);
}

void EngineDAO::after_failed_migration(int version, std::exception_ptr error)
{
    // A busy, locked, full or failing disk says nothing about the file: it is
    // left as it is and the next opening tries again.
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseError& failure) {
        static const QSet<int> transient { SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR, SQLITE_FULL,
            SQLITE_READONLY, SQLITE_CANTOPEN, SQLITE_PERM, SQLITE_NOMEM, SQLITE_INTERRUPT,
            SQLITE_PROTOCOL };
        if (transient.contains(failure.code() & 0xff)) {
            log->error("The account database {} stays at version {} for now: {}", s(repr(db())),
                version, failure.what());
            return;
        }
    } catch (...) { }
    // Otherwise the file is not what its version says, and left as it is it
    // would be used in a schema that no query of this client expects. It is
    // kept aside, untouched, and the account goes on with a new database that
    // keeps its settings.
    log->error(
        "The account database {} could not be migrated from version {}", s(repr(db())), version);
    QSet<QString> dropped(position_keys().cbegin(), position_keys().cend());
    dropped << QStringLiteral("schema_version");
    try {
        m_started_afresh = start_afresh(dropped);
    } catch (const std::exception& failure) {
        log->error("Cannot start a new account database {}: {}", s(repr(db())), failure.what());
    }
}

void EngineDAO::append_to_table(
    AutoRetryCursor& cursor, const QString& table, const QStringList& field_data)
{
    if (field_data.isEmpty() || get_columns(cursor, table).contains(field_data.first()))
        return;
    QStringList definition = field_data;
    definition.first() = quote_identifier(definition.first());
    cursor.execute(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2;")
                       .arg(quote_identifier(table), definition.join(QLatin1Char(' '))));
}

void EngineDAO::migrate_state(AutoRetryCursor& cursor)
{
    try {
        migrate_table(cursor, QStringLiteral("States"));
    } catch (const IntegrityError& error) {
        log->warn("Cannot keep the pair states ({}), resetting them", error.what());
        cursor.execute(QStringLiteral("DROP TABLE IF EXISTS StatesMigration"));
        reset_states(cursor, false);
    }
}

void EngineDAO::reset_states(AutoRetryCursor& cursor, bool current_form)
{
    cursor.execute(QStringLiteral("DROP TABLE IF EXISTS States"));
    cursor.execute(migrations::engine::create_states_sql(false, current_form));
    if (current_form) {
        for (const QString& statement : migrations::engine::states_unique_indexes())
            cursor.execute(statement);
    }
    if (!table_exists(cursor, QStringLiteral("Configuration")))
        return;
    Params keys;
    for (const QString& key : position_keys())
        keys << key;
    cursor.execute(QStringLiteral("DELETE FROM Configuration WHERE name IN (?, ?, ?, ?, ?)"), keys);
}

void EngineDAO::copy_columns(
    AutoRetryCursor& cursor, const QString& from, const QString& to, const QStringList& columns)
{
    // Only the columns the old table really has: a file from an odd client
    // loses a column's values rather than the whole migration.
    const QStringList present = get_columns(cursor, from);
    QStringList names;
    for (const QString& column : columns) {
        if (present.contains(column))
            names << quote_identifier(column);
    }
    if (names.isEmpty())
        return;
    const QString list = names.join(QStringLiteral(", "));
    cursor.execute(QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM %3")
                       .arg(quote_identifier(to), list, quote_identifier(from)));
}

void EngineDAO::carry_uploads_with_idx(AutoRetryCursor& cursor)
{
    cursor.execute(QStringLiteral("DROP TABLE IF EXISTS Uploads_backup"));
    cursor.execute(QStringLiteral("ALTER TABLE Uploads RENAME TO Uploads_backup"));
    cursor.execute(create_table_sql(QStringLiteral("Uploads"), true));

    const QStringList old_columns = get_columns(cursor, QStringLiteral("Uploads_backup"));
    // An Uploads table made by step 5 of this run is already in the new form
    // and has no "idx": its batch is carried as it is.
    const bool with_idx = old_columns.contains(QStringLiteral("idx"))
        && old_columns.contains(QStringLiteral("batch"));
    QStringList targets, sources;
    for (const QString& column : get_columns(cursor, QStringLiteral("Uploads"))) {
        if (!old_columns.contains(column))
            continue;
        targets << quote_identifier(column);
        if (column == QLatin1String("batch") && with_idx)
            sources << QStringLiteral("CASE WHEN batch IS NULL THEN NULL ELSE "
                                      "json_object('batchId', batch, 'upload_idx', idx) END");
        else
            sources << quote_identifier(column);
    }
    if (!targets.isEmpty()) {
        cursor.execute(
            QStringLiteral("INSERT INTO Uploads (%1) SELECT %2 FROM Uploads_backup")
                .arg(targets.join(QStringLiteral(", ")), sources.join(QStringLiteral(", "))));
    }
    cursor.execute(QStringLiteral("DROP TABLE Uploads_backup"));
}

void EngineDAO::recreate_transfer_tables(AutoRetryCursor& cursor, bool add_missing_columns)
{
    for (const QString& table : { QStringLiteral("Uploads"), QStringLiteral("Downloads") }) {
        const QString backup = table + QStringLiteral("_backup");
        cursor.execute(QStringLiteral("DROP TABLE IF EXISTS %1").arg(backup));
        cursor.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(table, backup));
        cursor.execute(create_table_sql(table, true));
    }
    if (add_missing_columns) {
        const QString backup = QStringLiteral("Uploads_backup");
        append_to_table(cursor, backup, words("is_direct_transfer INTEGER DEFAULT 0"));
        append_to_table(cursor, backup, words("remote_parent_path VARCHAR DEFAULT NULL"));
        append_to_table(cursor, backup, words("remote_parent_ref VARCHAR DEFAULT NULL"));
        append_to_table(cursor, backup, words("filesize INTEGER DEFAULT 0"));
    }
    copy_columns(
        cursor, QStringLiteral("Uploads_backup"), QStringLiteral("Uploads"), upload_columns());
    copy_columns(cursor, QStringLiteral("Downloads_backup"), QStringLiteral("Downloads"),
        download_columns());
    cursor.execute(QStringLiteral("DROP TABLE Uploads_backup"));
    cursor.execute(QStringLiteral("DROP TABLE Downloads_backup"));
}

void EngineDAO::delete_unsyncable_states(AutoRetryCursor& cursor)
{
    cursor.execute(QStringLiteral(
        "SELECT id, remote_ref, remote_digest FROM States WHERE remote_digest IS NOT NULL"));
    const QVector<Row> states = cursor.fetchall();
    const QString uid = engine_uid();
    for (const Row& state : states) {
        const QString digest = state.text(QStringLiteral("remote_digest"));
        if (quarmo::get_digest_algorithm(digest))
            continue;
        const qint64 id = state.integer(QStringLiteral("id"));
        const QString remote_ref = state.text(QStringLiteral("remote_ref"));

        cursor.execute(QStringLiteral("SELECT tmpname FROM Downloads WHERE doc_pair = ?"), { id });
        for (const Row& download : cursor.fetchall()) {
            const QString tmpname = download.text(QStringLiteral("tmpname"));
            if (tmpname.isEmpty())
                continue;
            if (const auto folder = staging_folder(tmpname, remote_ref, uid)) {
                try {
                    remove_staging_folder(*folder);
                } catch (const std::exception& error) {
                    log->debug(
                        "Cannot delete the download folder {}: {}", s(repr(*folder)), error.what());
                }
            } else {
                log->debug(
                    "Not deleting {}: outside the download staging folder", s(repr(tmpname)));
            }
        }
        cursor.execute(QStringLiteral("DELETE FROM Downloads WHERE doc_pair = ?"), { id });
        // Files carry the digests: the pair has no subtree to remove.
        cursor.execute(QStringLiteral("DELETE FROM States WHERE id = ?"), { id });
        log->debug("Deleted unsyncable state {}, remote_ref={}, remote_digest={}", id,
            s(repr(remote_ref)), s(repr(digest)));
    }
}

void EngineDAO::create_direct_transfer_session(AutoRetryCursor& cursor)
{
    const QString direct = QStringLiteral("direct");
    cursor.execute(
        QStringLiteral("SELECT COUNT(*) AS count FROM States WHERE local_state = ?"), { direct });
    const qint64 count = cursor.fetchone()->integer(QStringLiteral("count"));
    if (count == 0)
        return;
    cursor.execute(
        QStringLiteral("INSERT INTO Sessions (status, uploaded, total) VALUES (?, 0, ?)"),
        { to_stored(TransferStatus::ONGOING), count });
    const qint64 session = cursor.lastrowid();
    if (get_columns(cursor, QStringLiteral("Sessions")).contains(QStringLiteral("engine")))
        cursor.execute(QStringLiteral("UPDATE Sessions SET engine = ? WHERE uid = ?"),
            { engine_uid(), session });
    cursor.execute(
        QStringLiteral("UPDATE States SET session = ? WHERE local_state = ?"), { session, direct });
}

void EngineDAO::complete_sessions(AutoRetryCursor& cursor)
{
    const QString sessions = QStringLiteral("Sessions");
    // The account uid comes from the file name: it is bound, never written
    // into the column's declaration.
    if (!get_columns(cursor, sessions).contains(QStringLiteral("engine"))) {
        append_to_table(cursor, sessions, { "engine", "VARCHAR", "DEFAULT", "''" });
        cursor.execute(QStringLiteral("UPDATE Sessions SET engine = ?"), { engine_uid() });
    }
    append_to_table(cursor, sessions, words("created_on DATE"));
    append_to_table(cursor, sessions, words("completed_on DATETIME"));
    append_to_table(cursor, sessions, { "description", "VARCHAR", "DEFAULT", "''" });
    append_to_table(cursor, sessions, words("planned_items INTEGER"));
    cursor.execute(QStringLiteral(
        "UPDATE Sessions SET created_on = CURRENT_TIMESTAMP, planned_items = total"));
    // An added column cannot default to the current time: the table takes its
    // current form, or a session made later would have no creation date.
    cursor.execute(QStringLiteral("DROP TABLE IF EXISTS Sessions_backup"));
    cursor.execute(QStringLiteral("ALTER TABLE Sessions RENAME TO Sessions_backup"));
    cursor.execute(create_table_sql(sessions, false));
    copy_columns(cursor, QStringLiteral("Sessions_backup"), sessions,
        get_columns(cursor, sessions));
    cursor.execute(QStringLiteral("DROP TABLE Sessions_backup"));
}

void EngineDAO::migrate_db_old(AutoRetryCursor& cursor, int version)
{
    const auto step = [&](int number, const std::function<void()>& change) {
        if (version >= number)
            return;
        change();
        set_schema_version(cursor, number);
    };
    const QString states = QStringLiteral("States");
    const QString uploads = QStringLiteral("Uploads");

    step(1, [&] {
        migrate_state(cursor);
        cursor.execute(
            QStringLiteral("UPDATE States SET last_transfer = 'upload' WHERE "
                           "last_local_updated < last_remote_updated AND folderish = 0"));
        cursor.execute(
            QStringLiteral("UPDATE States SET last_transfer = 'download' WHERE "
                           "last_local_updated > last_remote_updated AND folderish = 0"));
    });
    step(2, [&] { cursor.execute(create_table_sql(QStringLiteral("ToRemoteScan"), true)); });
    step(3, [&] { migrate_state(cursor); });
    step(4, [&] {
        migrate_state(cursor);
        cursor.execute(QStringLiteral("UPDATE States SET creation_date = last_remote_updated"));
    });
    step(5, [&] {
        cursor.execute(create_table_sql(QStringLiteral("Downloads"), true));
        cursor.execute(create_table_sql(uploads, true));
    });
    step(6, [&] {
        append_to_table(cursor, QStringLiteral("Downloads"), words("filesize INTEGER DEFAULT 0"));
    });
    step(7, [&] { carry_uploads_with_idx(cursor); });
    step(8, [&] {
        if (WINDOWS)
            cursor.execute(QStringLiteral("UPDATE Downloads SET tmpname = '//?/' || tmpname "
                                          "WHERE substr(tmpname, 1, 4) <> '//?/'"));
    });
    step(9, [&] { recreate_transfer_tables(cursor, true); });
    step(10, [&] { delete_unsyncable_states(cursor); });
    step(11,
        [&] { append_to_table(cursor, uploads, words("is_direct_transfer INTEGER DEFAULT 0")); });
    step(12, [&] {
        append_to_table(cursor, uploads, words("remote_parent_path VARCHAR DEFAULT NULL"));
        append_to_table(cursor, uploads, words("remote_parent_ref VARCHAR DEFAULT NULL"));
    });
    step(13, [&] { append_to_table(cursor, uploads, words("filesize INTEGER DEFAULT 0")); });
    step(14, [&] {
        append_to_table(cursor, states, { "duplicate_behavior", "VARCHAR", "DEFAULT", "'create'" });
    });
    step(15, [&] {
        cursor.execute(create_table_sql(QStringLiteral("Sessions"), true));
        append_to_table(cursor, states, words("session INTEGER DEFAULT 0"));
        create_direct_transfer_session(cursor);
    });
    step(16, [&] { complete_sessions(cursor); });
    step(17, [&] { recreate_transfer_tables(cursor, false); });
    step(18, [&] {
        if (WINDOWS)
            cursor.execute(
                QStringLiteral("UPDATE States SET local_path = replace(local_path, '\\', '/'), "
                               "local_parent_path = replace(local_parent_path, '\\', '/')"));
    });
    step(19, [&] { cursor.execute(create_table_sql(QStringLiteral("SessionItems"), true)); });
    step(20, [&] { append_to_table(cursor, uploads, words("request_uid VARCHAR DEFAULT NULL")); });
    step(21, [&] { store_int(QStringLiteral("schema_version"), 21); });
    step(22, [&] { store_int(QStringLiteral("schema_version"), 22); });
}

} // namespace qferrow::dao
