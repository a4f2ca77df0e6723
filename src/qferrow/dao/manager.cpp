/*
 * Keeps the accounts, notices, auto-locked paths and settings of the manager database in SQLite
 * tables and turns their rows into plain structs. The getters that query a table here go through
 * read_cursor() without the store lock; the methods that change one take lock() first and then a
 * write_cursor(). Settings pass through to BaseDAO, except for the OAuth2 login keys, which are
 * diverted to a hash in memory behind its own mutex. Construction opens the store first and then
 * clears stored copies of those keys, since the cleanup needs a working connection.
 */
#include "qferrow/dao/manager.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "qferrow/dao/migrations/manager/0004_initial_migration.h"
#include "qferrow/dao/migrations/migration_engine.h"
#include "qferrow/logger.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.manager");

// Columns are fetched by name, so the column order behind a SELECT * does not matter. Both
// get_engines() and add_engine() build their result here.
EngineDef engine_def(const Row& row)
{
    EngineDef engine;
    engine.local_folder = row.text(QStringLiteral("local_folder"));
    engine.engine = row.text(QStringLiteral("engine"));
    engine.uid = row.text(QStringLiteral("uid"));
    engine.name = row.text(QStringLiteral("name"));
    return engine;
}

Notification notification(const Row& row)
{
    // The stored uid is the key itself: it is not built again.
    Notification notice;
    notice.uid = row.text(QStringLiteral("uid"));
    notice.engine_uid = row.optional_text(QStringLiteral("engine"));
    notice.level = row.text(QStringLiteral("level"));
    notice.title = row.text(QStringLiteral("title"));
    notice.description = row.text(QStringLiteral("description"));
    notice.action = row.text(QStringLiteral("action"));
    notice.flags = int(row.integer(QStringLiteral("flags")));
    // Rows older than the column, or with a damaged list, have no arguments:
    // the trigger then refuses the action rather than call it without them.
    if (const auto args = row.optional_text(QStringLiteral("action_args"))) {
        // A NULL column skips this block and leaves the list empty without a warning. Text that
        // parses but is not an array, such as {"a":1}, takes the warning branch, and the notice is
        // still returned, with no arguments.
        QJsonParseError error {};
        const QJsonDocument json = QJsonDocument::fromJson(args->toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && json.isArray())
            notice.action_args = json.array().toVariantList();
        else
            log->warn("Notification {} has unreadable action arguments", notice.uid.toStdString());
    }
    return notice;
}

// The inverse of the parsing in notification(). An empty list becomes NULL rather than "[]", and
// both read back as an empty list; a list of "a" and 1 is stored as ["a",1].
std::optional<QString> stored_args(const Notification& notice)
{
    if (notice.action_args.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(notice.action_args))
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

ManagerDAO::ManagerDAO(const QString& db, QObject* parent)
    : BaseDAO(db, parent)
{
    // Called from this body because virtual calls made here reach the overrides of this class,
    // such as migrations() and journal_mode(); during the constructor of BaseDAO they would not.
    open();
    on_main_connection([this] { wipe_stored_oauth2_login(); });
}

const QStringList& ManagerDAO::oauth2_login_keys()
{
    // wipe_stored_oauth2_login() takes these by position, 0 to 2, and its SQL has three
    // placeholders. A key added here must be added there too, or its stored copy stays in the
    // file.
    static const QStringList keys { QString::fromLatin1(TMP_OAUTH2_URL),
        QString::fromLatin1(TMP_OAUTH2_CODE_VERIFIER), QString::fromLatin1(TMP_OAUTH2_STATE) };
    return keys;
}

const Migrations& ManagerDAO::migrations() const
{
    return import_migrations(MigrationPackage::Manager);
}

// The steps are cumulative, not alternatives: a file at version 1 runs all three blocks, one at
// version 3 only the last. Each block records its own number, so the next one starts from a known
// form.
void ManagerDAO::migrate_db_old(AutoRetryCursor& cursor, int version)
{
    if (version < 2) {
        // Older than the UNIQUE of version 4.
        cursor.execute(QStringLiteral(R"(CREATE TABLE IF NOT EXISTS Notifications (
    uid VARCHAR,
    engine VARCHAR,
    level VARCHAR,
    title VARCHAR,
    description VARCHAR,
    action VARCHAR,
    flags INT,
    PRIMARY KEY (uid)
))"));
        set_schema_version(cursor, 2);
    }
    if (version < 3) {
        // Shares its text with the version 4 migration, so an edit to the AutoLock body there
        // changes this step as well. A table already present is left as it is.
        cursor.execute(migrations::manager::create_table_sql(QStringLiteral("AutoLock"), true));
        set_schema_version(cursor, 3);
    }
    if (version < 4) {
        store_int(QStringLiteral("schema_version"), 4);
        set_schema_version(cursor, 4);
    }
}

// ----------------------------------------------------------------- accounts

QVector<EngineDef> ManagerDAO::get_engines() const
{
    auto cursor = read_cursor();
    // Engines has a text primary key, so rowid is SQLite's own hidden number. A new row normally
    // gets the highest one plus 1, which lists the accounts in the order they were added.
    cursor.execute(QStringLiteral("SELECT * FROM Engines ORDER BY rowid"));
    QVector<EngineDef> engines;
    for (const Row& row : cursor.fetchall())
        engines << engine_def(row);
    return engines;
}

EngineDef ManagerDAO::add_engine(
    const QString& engine, const QString& path, const QString& key, const QString& name)
{
    std::lock_guard<StoreLock> guard(lock());
    auto cursor = write_cursor();
    // The values follow the column list, not the parameter order: the folder comes first and the
    // key goes into uid. A folder or uid already bound throws here, so the SELECT below runs only
    // after a successful insert.
    cursor.execute(
        QStringLiteral("INSERT INTO Engines (local_folder, engine, uid, name) VALUES (?, ?, ?, ?)"),
        { SqlValue::path(path), engine, key, name });
    cursor.execute(QStringLiteral("SELECT * FROM Engines WHERE uid = ?"), { key });
    return engine_def(*cursor.fetchone());
}

// The engine parameter is matched against the uid column, not the engine column. A uid without a
// row changes nothing and raises no error.
void ManagerDAO::update_engine_path(const QString& engine, const QString& path)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(QStringLiteral("UPDATE Engines SET local_folder = ? WHERE uid = ?"),
        { SqlValue::path(path), engine });
}

void ManagerDAO::delete_engine(const QString& uid)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(QStringLiteral("DELETE FROM Engines WHERE uid = ?"), { uid });
}

// ----------------------------------------------------------------- notices

void ManagerDAO::insert_notification(const Notification& notice)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral("INSERT INTO Notifications (uid, engine, level, title, description, "
                       "action, flags, action_args) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
        { notice.uid, notice.engine_uid, notice.level, notice.title, notice.description,
            notice.action, notice.flags, stored_args(notice) });
}

// Flags are left alone, so a discarded notice stays discarded after an update. An empty argument
// list overwrites the stored one with NULL.
void ManagerDAO::update_notification(const Notification& notice)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral(
            "UPDATE Notifications SET level = ?, title = ?, description = ?, action_args = ? "
            "WHERE uid = ?"),
        { notice.level, notice.title, notice.description, stored_args(notice), notice.uid });
}

QStringList ManagerDAO::trim_notifications(int keep)
{
    std::lock_guard<StoreLock> guard(lock());
    auto cursor = write_cursor();
    // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. With rowids 1 to 5 and keep
    // 3, the order is 5, 4, 3, 2, 1; the first three are skipped, and 2 and 1 are returned and
    // deleted. A keep of 0 or less selects the whole table.
    cursor.execute(QStringLiteral("SELECT uid FROM Notifications ORDER BY rowid DESC LIMIT -1 "
                                  "OFFSET ?"),
        { keep });
    QStringList uids;
    for (const Row& row : cursor.fetchall())
        uids << row.text(QStringLiteral("uid"));
    // Repeats the selection instead of binding the uids. The store lock held since the top keeps
    // other writers that take it from adding a row in between, which would shift the offset.
    if (!uids.isEmpty())
        cursor.execute(QStringLiteral("DELETE FROM Notifications WHERE rowid IN (SELECT rowid "
                                      "FROM Notifications ORDER BY rowid DESC LIMIT -1 OFFSET ?)"),
            { keep });
    return uids;
}

QVector<Notification> ManagerDAO::get_notifications(bool discarded) const
{
    auto cursor = read_cursor();
    // True means discarded notices are included, not that they are the only ones. In the filtered
    // query a NULL in flags has to count as 0: NULL & ? gives NULL, the comparison would not be
    // true, and the row would vanish from the result.
    if (discarded)
        cursor.execute(QStringLiteral("SELECT * FROM Notifications ORDER BY rowid"));
    else
        cursor.execute(
            QStringLiteral(
                "SELECT * FROM Notifications WHERE (IFNULL(flags, 0) & ?) = 0 ORDER BY rowid"),
            { Notification::FLAG_DISCARD });
    QVector<Notification> notices;
    for (const Row& row : cursor.fetchall())
        notices << notification(row);
    return notices;
}

void ManagerDAO::discard_notification(const QString& uid)
{
    std::lock_guard<StoreLock> guard(lock());
    // The check and the change are one statement, so no other write can come between them. Setting
    // the bit again has no effect, and a row whose flags are NULL does not match.
    write_cursor().execute(
        QStringLiteral("UPDATE Notifications SET flags = flags | ? WHERE uid = ? AND "
                       "(flags & ?) = ?"),
        { Notification::FLAG_DISCARD, uid, Notification::FLAG_DISCARDABLE,
            Notification::FLAG_DISCARDABLE });
}

void ManagerDAO::remove_notification(const QString& uid)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(QStringLiteral("DELETE FROM Notifications WHERE uid = ?"), { uid });
}

// ----------------------------------------------------------------- auto-locked paths

void ManagerDAO::lock_path(const QString& path, qint64 process, const QString& doc_id)
{
    std::lock_guard<StoreLock> guard(lock());
    // One statement: a path locked again only changes its row.
    write_cursor().execute(
        QStringLiteral("INSERT INTO AutoLock (path, process, remote_id) VALUES (?, ?, ?) "
                       "ON CONFLICT (path) DO UPDATE SET process = excluded.process, "
                       "remote_id = excluded.remote_id"),
        { SqlValue::path(path), process, doc_id });
}

// The path goes through SqlValue::path() just as in lock_path(), so that both sides compare the
// same form. A path that is not locked deletes nothing.
void ManagerDAO::unlock_path(const QString& path)
{
    std::lock_guard<StoreLock> guard(lock());
    write_cursor().execute(
        QStringLiteral("DELETE FROM AutoLock WHERE path = ?"), { SqlValue::path(path) });
}

QVector<AutoLock> ManagerDAO::get_locks() const
{
    auto cursor = read_cursor();
    cursor.execute(QStringLiteral("SELECT path, remote_id, process FROM AutoLock ORDER BY rowid"));
    QVector<AutoLock> locks;
    for (const Row& row : cursor.fetchall()) {
        // The braces fill AutoLock in the order its fields are declared: path, remote_id, process.
        locks << AutoLock { row.text(QStringLiteral("path")), row.text(QStringLiteral("remote_id")),
            row.integer(QStringLiteral("process")) };
    }
    return locks;
}

QStringList ManagerDAO::get_locked_paths() const
{
    auto cursor = read_cursor();
    cursor.execute(QStringLiteral("SELECT path FROM AutoLock ORDER BY rowid"));
    QStringList paths;
    for (const Row& row : cursor.fetchall())
        paths << row.text(QStringLiteral("path"));
    return paths;
}

// ----------------------------------------------------------------- settings

std::optional<QString> ManagerDAO::get_config(
    const QString& name, const std::optional<QString>& default_value) const
{
    // For a login key the table is not consulted at all: a missing entry gives the default, even
    // if the file holds a row of that name.
    if (oauth2_login_keys().contains(name)) {
        std::lock_guard<std::mutex> guard(m_oauth2_mutex);
        const auto it = m_oauth2_login.constFind(name);
        return it == m_oauth2_login.constEnd() ? default_value : std::optional<QString>(*it);
    }
    return BaseDAO::get_config(name, default_value);
}

void ManagerDAO::update_config(const QString& name, const SqlValue& value)
{
    if (oauth2_login_keys().contains(name)) {
        const QString text = value.to_text().value_or(QString());
        std::lock_guard<std::mutex> guard(m_oauth2_mutex);
        // An empty or null value removes the entry, so get_config() then gives its default rather
        // than an empty string.
        if (text.isEmpty())
            m_oauth2_login.remove(name);
        else
            m_oauth2_login.insert(name, text);
        return;
    }
    BaseDAO::update_config(name, value);
}

void ManagerDAO::delete_config(const QString& name)
{
    if (oauth2_login_keys().contains(name)) {
        std::lock_guard<std::mutex> guard(m_oauth2_mutex);
        m_oauth2_login.remove(name);
        return;
    }
    BaseDAO::delete_config(name);
}

void ManagerDAO::wipe_stored_oauth2_login()
{
    const QStringList& keys = oauth2_login_keys();
    const Params names { keys.at(0), keys.at(1), keys.at(2) };
    // A failure is logged and swallowed, so it does not stop the store from being constructed.
    try {
        std::lock_guard<StoreLock> guard(lock());
        auto cursor = write_cursor();
        cursor.execute(QStringLiteral("SELECT COUNT(*) AS count FROM Configuration "
                                      "WHERE name IN (?, ?, ?)"),
            names);
        const auto row = cursor.fetchone();
        // The usual case: with nothing stored, the file is not written and the connection setting
        // stays as it was.
        if (!row || row->integer(QStringLiteral("count")) == 0)
            return;
        // The deleted text must not stay readable in the file's free pages,
        // which a backup would copy along. Left on for this connection: some
        // SQLite builds have it on by default anyway.
        cursor.execute(QStringLiteral("PRAGMA secure_delete = ON"));
        cursor.execute(QStringLiteral("DELETE FROM Configuration WHERE name IN (?, ?, ?)"), names);
        log->info("Removed the values of an OAuth2 login left by an earlier run");
    } catch (const std::exception& error) {
        log->warn("Cannot remove the values of an earlier OAuth2 login: {}", error.what());
    }
}

} // namespace qferrow::dao
