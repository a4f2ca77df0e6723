// Manager database, version 5: the action arguments of stored notices, so
// that a notice reloaded at start still carries its account and references.
#pragma once

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao::migrations::manager::v0005 {

class MigrationNotificationArguments : public MigrationInterface
{
public:
    void upgrade(AutoRetryCursor& cursor) const override;
    void downgrade(AutoRetryCursor& cursor) const override;
    int version() const override { return 5; }
    int previous_version() const override { return 4; }
};

extern const MigrationNotificationArguments migration;

} // namespace qferrow::dao::migrations::manager::v0005
