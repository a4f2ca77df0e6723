#include "qferrow/dao/migrations/engine/0023_states_unique_indexes.h"

#include <QStringList>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"

namespace qferrow::dao::migrations::engine::v0023 {

namespace {

// The table rebuilt in another form, every row and column kept. Its indexes
// go with the old table; the store makes its lookup indexes again at opening.
void rebuild_states(AutoRetryCursor& cursor, const QString& create)
{
    cursor.execute(QStringLiteral("PRAGMA table_info(States)"));
    QStringList columns;
    for (const Row& row : cursor.fetchall())
        columns << quote_identifier(row.text(QStringLiteral("name")));
    const QString list = columns.join(QStringLiteral(", "));
    cursor.execute(QStringLiteral("ALTER TABLE States RENAME TO StatesBeforeRebuild"));
    cursor.execute(create);
    cursor.execute(
        QStringLiteral("INSERT INTO States (%1) SELECT %1 FROM StatesBeforeRebuild").arg(list));
    cursor.execute(QStringLiteral("DROP TABLE StatesBeforeRebuild"));
}

} // namespace

const MigrationStatesUniqueIndexes migration;

void MigrationStatesUniqueIndexes::upgrade(AutoRetryCursor& cursor) const
{
    rebuild_states(cursor, create_states_sql(false, true));
    for (const QString& statement : states_unique_indexes())
        cursor.execute(statement);
}

void MigrationStatesUniqueIndexes::downgrade(AutoRetryCursor& cursor) const
{
    rebuild_states(cursor, create_states_v22_sql());
}

} // namespace qferrow::dao::migrations::engine::v0023
