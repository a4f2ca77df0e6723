/*
 * Walks an ordered list of migrations inside one transaction, forward to raise a database's schema
 * and backward to lower it. After each step the schema number is written to SQLite's user_version,
 * so the stored number matches the steps applied when the transaction commits. The lists are
 * static and hold pointers to the migration objects; an engine is built from one such list and a
 * shared connection. Both directions rely on the list being in ascending version order.
 */
#include "qferrow/dao/migrations/migration_engine.h"

#include "qferrow/dao/connection.h"
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"
#include "qferrow/dao/migrations/engine/0022_initial_migration.h"
#include "qferrow/dao/migrations/engine/0023_states_unique_indexes.h"
#include "qferrow/dao/migrations/manager/0004_initial_migration.h"
#include "qferrow/dao/migrations/manager/0005_notification_arguments.h"
#include "qferrow/logger.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.migrations.migration_engine");

std::string s(const QString& text)
{
    return text.toStdString();
}

QString set_version_sql(int version)
{
    // The number comes from the migration objects, never from a file.
    return QStringLiteral("PRAGMA user_version = %1").arg(version);
}

} // namespace

const Migrations& import_migrations(MigrationPackage package)
{
    // A new migration goes at the end: the upgrade runs the entries in this order, and the
    // downgrade stops at the first entry it reaches from the back that is low enough.
    static const Migrations engine {
        { QStringLiteral("0021_initial_migration"), &migrations::engine::v0021::migration },
        { QStringLiteral("0022_initial_migration"), &migrations::engine::v0022::migration },
        { QStringLiteral("0023_states_unique_indexes"), &migrations::engine::v0023::migration },
    };
    static const Migrations manager {
        { QStringLiteral("0004_initial_migration"), &migrations::manager::v0004::migration },
        { QStringLiteral("0005_notification_arguments"), &migrations::manager::v0005::migration },
    };
    return package == MigrationPackage::Engine ? engine : manager;
}

const QHash<QString, int>& versions_history()
{
    static const QHash<QString, int> history {
        { QStringLiteral("5.2.8"), 21 },
        { QStringLiteral("5.3.0"), 22 },
    };
    return history;
}

MigrationEngine::MigrationEngine(
    std::shared_ptr<AutoRetryConnection> connection, const Migrations& migrations)
    : m_connection(std::move(connection))
    , m_migrations(migrations)
{ }

void MigrationEngine::execute_database_upgrade(int starting_schema_version,
    int old_migrations_schema_version, const OldMigrations& old_migrations_callback)
{
    AutoRetryCursor cursor = m_connection->cursor();
    cursor.execute(QStringLiteral("BEGIN"));
    try {
        // Tracks the level reached before the loop. For the manager list, a start at 0 runs 0004
        // then 0005, a start at 4 runs 0005 alone, and a start at 5 runs nothing.
        int version = starting_schema_version;
        // Version 0 skips this branch, so the listed migrations build everything. With an old
        // limit of 21, a start at 15 or -1 goes to the callback first, then counts as 21, and the
        // engine list goes on from 0022.
        if ((version > 0 && version < old_migrations_schema_version) || version == -1) {
            if (old_migrations_callback)
                old_migrations_callback(cursor, version);
            version = old_migrations_schema_version;
        }
        for (const auto& [name, migration] : m_migrations) {
            if (migration->version() <= version)
                continue;
            log->debug("Running migration {}.", s(name));
            migration->upgrade(cursor);
            // SQLite keeps user_version in the database header, under the transaction, so a
            // rollback restores the old number along with the old schema.
            cursor.execute(set_version_sql(migration->version()));
            log->debug("Migration {} upgrade applied successfully. Schema is now at version {}.",
                s(name), migration->version());
        }
        cursor.execute(QStringLiteral("COMMIT"));
    } catch (const DatabaseError& error) {
        log->error("Database upgrade failed.: {}", error.what());
        m_connection->rollback_quietly();
        throw;
    } catch (...) {
        m_connection->rollback_quietly();
        throw;
    }
}

void MigrationEngine::execute_database_donwgrade(
    int starting_schema_version, int targeted_schema_version, int old_migrations_schema_version)
{
    m_connection->execute(QStringLiteral("BEGIN"));
    AutoRetryCursor cursor = m_connection->cursor();
    try {
        // Newest first, since a later step may depend on what an earlier one created. For the
        // manager list, going from 5 to 4 undoes 0005, records 4, and stops at 0004.
        for (auto it = m_migrations.crbegin(); it != m_migrations.crend(); ++it) {
            const auto& [name, migration] = *it;
            // Steps above the starting version were not applied to this database, so there is
            // nothing to undo.
            if (migration->version() > starting_schema_version)
                continue;
            // The target version itself stays applied. Steps at or below the old limit also stay,
            // whatever the target.
            if (migration->version() <= targeted_schema_version
                || migration->version() <= old_migrations_schema_version)
                break;
            log->debug("Running migration {}.", s(name));
            migration->downgrade(cursor);
            cursor.execute(set_version_sql(migration->previous_version()));
            log->debug("Migration {} downgrade applied successfully.Schema is now at version {}.",
                s(name), migration->previous_version());
        }
        cursor.execute(QStringLiteral("COMMIT"));
    } catch (const DatabaseError& error) {
        log->error("Database downgrade failed.: {}", error.what());
        m_connection->rollback_quietly();
        throw;
    } catch (...) {
        m_connection->rollback_quietly();
        throw;
    }
}

} // namespace qferrow::dao
