#include "qferrow/dao/migrations/manager/0005_notification_arguments.h"

#include "qferrow/dao/connection.h"
#include "qferrow/dao/migrations/manager/0004_initial_migration.h"

namespace qferrow::dao::migrations::manager::v0005 {

const MigrationNotificationArguments migration;

void MigrationNotificationArguments::upgrade(AutoRetryCursor& cursor) const
{
    // A database restored from a partial copy may lack the table: a failed
    // migration would end the application.
    cursor.execute(create_table_sql(QStringLiteral("Notifications"), true));
    // A JSON list; null on rows written before this version.
    cursor.execute(QStringLiteral("ALTER TABLE Notifications ADD action_args VARCHAR"));
}

void MigrationNotificationArguments::downgrade(AutoRetryCursor& cursor) const
{
    // Needs SQLite 3.35 or later.
    cursor.execute(QStringLiteral("ALTER TABLE Notifications DROP COLUMN action_args"));
}

} // namespace qferrow::dao::migrations::manager::v0005
