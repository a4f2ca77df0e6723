// Manager database, version 4: every table, created from nothing.
#pragma once

#include <QString>
#include <QStringList>

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao::migrations::manager {

// The manager tables in creation order.
const QStringList& table_names();
// CREATE TABLE text of one of them in its version-4 form.
QString create_table_sql(const QString& table, bool if_not_exists = false);

} // namespace qferrow::dao::migrations::manager

namespace qferrow::dao::migrations::manager::v0004 {

class MigrationInitial : public MigrationInterface
{
public:
    void upgrade(AutoRetryCursor& cursor) const override;
    void downgrade(AutoRetryCursor& cursor) const override;
    int version() const override { return 4; }
    int previous_version() const override { return 0; }
};

extern const MigrationInitial migration;

} // namespace qferrow::dao::migrations::manager::v0004
