#include "qferrow/dao/migrations/engine/0023_states_unique_indexes.h"

#include <QStringList>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"

namespace qferrow::dao::migrations::engine::v0023 {

namespace {

QStringList column_names(AutoRetryCursor& cursor, const QString& table)
{
    cursor.execute(QStringLiteral("SELECT name FROM pragma_table_info(?)"), { table });
    QStringList names;
    for (const Row& row : cursor.fetchall())
        names << row.text(QStringLiteral("name"));
    return names;
}

// The table rebuilt in another form, every row kept with the columns both
// forms have (a column left by some old client would otherwise fail the
// migration, and a failed one starts the pairs afresh). Its indexes go with
// the old table; the store makes its lookup indexes again at opening.
void rebuild_states(AutoRetryCursor& cursor, const QString& create)
{
    cursor.execute(QStringLiteral("DROP TABLE IF EXISTS StatesBeforeRebuild"));
    cursor.execute(QStringLiteral("ALTER TABLE States RENAME TO StatesBeforeRebuild"));
    cursor.execute(create);
    const QStringList old_columns = column_names(cursor, QStringLiteral("StatesBeforeRebuild"));
    QStringList columns;
    for (const QString& column : column_names(cursor, QStringLiteral("States"))) {
        if (old_columns.contains(column))
            columns << quote_identifier(column);
    }
    const QString list = columns.join(QStringLiteral(", "));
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
