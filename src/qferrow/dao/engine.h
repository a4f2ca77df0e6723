// The account database store: its schema, its old step-by-step migrations and
// what every later query on pairs, transfers and sessions builds on.
#pragma once

#include <QSet>
#include <QStringList>

#include "qferrow/dao/base.h"

namespace qferrow::dao {

class EngineDAO : public BaseDAO
{
    Q_OBJECT

public:
    explicit EngineDAO(const QString& db, QObject* parent = nullptr);

    // The Configuration keys that hold the watchers' and the engine's
    // positions; they go when the pair table is reset.
    static const QStringList& position_keys();

protected:
    int old_migrations_max_schema_version() const override { return 21; }
    const Migrations& migrations() const override;
    void migrate_db_old(AutoRetryCursor& cursor, int version) override;
    void create_table(AutoRetryCursor& cursor, const QString& name, bool force = false) override;
    void after_failed_migration(int version, std::exception_ptr error) override;

    // Adds a column given as its words (name, type, optional DEFAULT and its
    // SQL text) unless the table has it already.
    void append_to_table(
        AutoRetryCursor& cursor, const QString& table, const QStringList& field_data);
    // Rebuilds States; a copy that breaks a uniqueness rule resets it instead.
    void migrate_state(AutoRetryCursor& cursor);
    // Drops and creates States (version-21 or current form) and forgets the
    // position keys.
    void reset_states(AutoRetryCursor& cursor, bool current_form);

private:
    void carry_uploads_with_idx(AutoRetryCursor& cursor);
    void recreate_transfer_tables(AutoRetryCursor& cursor, bool add_missing_columns);
    void delete_unsyncable_states(AutoRetryCursor& cursor);
    void create_direct_transfer_session(AutoRetryCursor& cursor);
    void complete_sessions(AutoRetryCursor& cursor);
    void copy_columns(AutoRetryCursor& cursor, const QString& from, const QString& to,
        const QStringList& columns);
};

} // namespace qferrow::dao
