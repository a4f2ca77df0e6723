// Runs the versioned migrations of a store in one transaction on its main
// connection, upward from the stored version or downward to an older client's.
#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QString>

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao {

class AutoRetryConnection;
class AutoRetryCursor;

enum class MigrationPackage { Engine, Manager };

// The ordered migrations of account databases or of the manager database,
// built once.
const Migrations& import_migrations(MigrationPackage package);

// Client version -> the account schema version it runs.
const QHash<QString, int>& versions_history();

class MigrationEngine
{
public:
    using OldMigrations = std::function<void(AutoRetryCursor& cursor, int version)>;

    MigrationEngine(std::shared_ptr<AutoRetryConnection> connection, const Migrations& migrations);

    // All or nothing: any error rolls the transaction back and is raised.
    void execute_database_upgrade(int starting_schema_version, int old_migrations_schema_version,
        const OldMigrations& old_migrations_callback);
    void execute_database_donwgrade(int starting_schema_version, int targeted_schema_version,
        int old_migrations_schema_version);

private:
    std::shared_ptr<AutoRetryConnection> m_connection;
    Migrations m_migrations;
};

} // namespace qferrow::dao
