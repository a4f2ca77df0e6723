/*
 * Adds the doc_type column to States, or drops it again with its values; SQLite appends it after
 * the existing columns, and rows already there read NULL.
 */
#include "qferrow/dao/migrations/engine/0022_initial_migration.h"

#include "qferrow/dao/connection.h"

namespace qferrow::dao::migrations::engine::v0022 {

const MigrationInitial migration;

void MigrationInitial::upgrade(AutoRetryCursor& cursor) const
{
    cursor.execute(QStringLiteral("ALTER TABLE States ADD doc_type VARCHAR"));
}

void MigrationInitial::downgrade(AutoRetryCursor& cursor) const
{
    // Needs SQLite 3.35 or later.
    cursor.execute(QStringLiteral("ALTER TABLE States DROP COLUMN doc_type"));
}

} // namespace qferrow::dao::migrations::engine::v0022
