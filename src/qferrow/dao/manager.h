// The manager database store: accounts, notices, auto-locked paths and the
// application's settings. Its queries come with the manager's own work.
#pragma once

#include "qferrow/dao/base.h"

namespace qferrow::dao {

class ManagerDAO : public BaseDAO
{
    Q_OBJECT

public:
    explicit ManagerDAO(const QString& db, QObject* parent = nullptr);

protected:
    // Readers wait for a writer; the file stays one file.
    QString journal_mode() const override { return QStringLiteral("DELETE"); }
    int old_migrations_max_schema_version() const override { return 4; }
    const Migrations& migrations() const override;
    void migrate_db_old(AutoRetryCursor& cursor, int version) override;
};

} // namespace qferrow::dao
