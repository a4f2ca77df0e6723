// The versioned migration: one schema step of a store, up and down, run inside
// the transaction of the migration engine.
#pragma once

#include <QString>
#include <QVector>
#include <utility>

namespace qferrow::dao {

class AutoRetryCursor;

class MigrationInterface
{
public:
    virtual ~MigrationInterface() = default;
    // Brings the database from previous_version() to version().
    virtual void upgrade(AutoRetryCursor& cursor) const = 0;
    // Undoes upgrade().
    virtual void downgrade(AutoRetryCursor& cursor) const = 0;
    virtual int version() const = 0;
    virtual int previous_version() const = 0;
};

// Migration names ("0021_initial_migration") with their objects, in the order
// in which they run upward.
using Migrations = QVector<std::pair<QString, const MigrationInterface*>>;

} // namespace qferrow::dao
