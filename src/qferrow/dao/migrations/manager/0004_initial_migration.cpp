/*
 * Holds the table texts of the manager database at version 4 and the migration that creates or
 * drops them. The migration walks table_names() and builds each statement with create_table_sql(),
 * which ManagerDAO::migrate_db_old() also calls for AutoLock.
 */
#include "qferrow/dao/migrations/manager/0004_initial_migration.h"

#include <QHash>

#include "qferrow/dao/connection.h"
#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow::dao::migrations::manager {

namespace {

// ManagerDAO relies on these keys: the ones on Engines make add_engine() refuse a folder or uid
// already bound, and the one on AutoLock.path is the conflict target of lock_path().
const QHash<QString, QString>& bodies()
{
    static const QHash<QString, QString> tables {
        { QStringLiteral("Configuration"), QStringLiteral(R"((
    name VARCHAR NOT NULL,
    value VARCHAR,
    PRIMARY KEY (name)
))") },
        { QStringLiteral("Engines"), QStringLiteral(R"((
    uid VARCHAR,
    engine VARCHAR NOT NULL,
    name VARCHAR,
    local_folder VARCHAR NOT NULL UNIQUE,
    PRIMARY KEY (uid)
))") },
        { QStringLiteral("Notifications"), QStringLiteral(R"((
    uid VARCHAR UNIQUE,
    engine VARCHAR,
    level VARCHAR,
    title VARCHAR,
    description VARCHAR,
    action VARCHAR,
    flags INT,
    PRIMARY KEY (uid)
))") },
        { QStringLiteral("AutoLock"), QStringLiteral(R"((
    path VARCHAR,
    remote_id VARCHAR,
    process INT,
    PRIMARY KEY (path)
))") },
    };
    return tables;
}

} // namespace

const QStringList& table_names()
{
    static const QStringList names { QStringLiteral("Configuration"), QStringLiteral("Engines"),
        QStringLiteral("Notifications"), QStringLiteral("AutoLock") };
    return names;
}

// An unknown name throws ValueError instead of giving an incomplete statement.
QString create_table_sql(const QString& table, bool if_not_exists)
{
    const auto it = bodies().constFind(table);
    if (it == bodies().constEnd())
        throw ValueError(QStringLiteral("Unknown table %1").arg(repr(table)));
    return QStringLiteral("CREATE TABLE %1%2 ")
               .arg(if_not_exists ? QStringLiteral("IF NOT EXISTS ") : QString(), table)
        + it.value();
}

} // namespace qferrow::dao::migrations::manager

namespace qferrow::dao::migrations::manager::v0004 {

const MigrationInitial migration;

void MigrationInitial::upgrade(AutoRetryCursor& cursor) const
{
    for (const QString& table : table_names())
        cursor.execute(create_table_sql(table));
    // Records the same number that the last step of migrate_db_old() reaches, and only once all
    // the tables exist.
    cursor.execute(QStringLiteral("PRAGMA user_version = 4"));
}

// The rows are lost with the tables, and a missing table is an error.
void MigrationInitial::downgrade(AutoRetryCursor& cursor) const
{
    for (const QString& table : table_names())
        cursor.execute(QStringLiteral("DROP TABLE %1").arg(table));
}

} // namespace qferrow::dao::migrations::manager::v0004
