// Account database, version 21: every table, created from nothing. The table
// texts are shared with the account store's old steps and rebuilds.
#pragma once

#include <QString>
#include <QStringList>

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao::migrations::engine {

// The account tables in creation order.
const QStringList& table_names();
// CREATE TABLE text of one of them in its version-21 form.
QString create_table_sql(const QString& table, bool if_not_exists = false);
// States in its version-21 form, or with `current_form` its current one
// (doc_type last, the rules on server references in states_unique_indexes()).
QString create_states_sql(bool if_not_exists, bool current_form);
// States in its version-22 form: doc_type last, the rules in the table.
QString create_states_v22_sql();
// Since version 23: the rules of the older table, as partial unique indexes.
const QStringList& states_unique_indexes();

} // namespace qferrow::dao::migrations::engine

namespace qferrow::dao::migrations::engine::v0021 {

class MigrationInitial : public MigrationInterface
{
public:
    void upgrade(AutoRetryCursor& cursor) const override;
    void downgrade(AutoRetryCursor& cursor) const override;
    int version() const override { return 21; }
    int previous_version() const override { return 0; }
};

extern const MigrationInitial migration;

} // namespace qferrow::dao::migrations::engine::v0021
