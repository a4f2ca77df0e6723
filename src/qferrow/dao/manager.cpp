#include "qferrow/dao/manager.h"

#include "qferrow/dao/migrations/manager/0004_initial_migration.h"
#include "qferrow/dao/migrations/migration_engine.h"

namespace qferrow::dao {

ManagerDAO::ManagerDAO(const QString& db, QObject* parent)
    : BaseDAO(db, parent)
{
    open();
}

const Migrations& ManagerDAO::migrations() const
{
    return import_migrations(MigrationPackage::Manager);
}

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
        cursor.execute(migrations::manager::create_table_sql(QStringLiteral("AutoLock"), true));
        set_schema_version(cursor, 3);
    }
    if (version < 4) {
        store_int(QStringLiteral("schema_version"), 4);
        set_schema_version(cursor, 4);
    }
}

} // namespace qferrow::dao
