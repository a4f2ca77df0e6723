// Account database, version 23: the two unique rules on server references
// leave the States table for partial indexes that hold only the rows with a
// server reference. The rules stay the same; a new local file is then written
// into three B-trees instead of five.
#pragma once

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao::migrations::engine::v0023 {

class MigrationStatesUniqueIndexes : public MigrationInterface
{
public:
    void upgrade(AutoRetryCursor& cursor) const override;
    void downgrade(AutoRetryCursor& cursor) const override;
    int version() const override { return 23; }
    int previous_version() const override { return 22; }
};

extern const MigrationStatesUniqueIndexes migration;

} // namespace qferrow::dao::migrations::engine::v0023
