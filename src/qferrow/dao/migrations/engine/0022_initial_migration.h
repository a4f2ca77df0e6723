// Account database, version 22: the document type of Direct Transfer items.
#pragma once

#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao::migrations::engine::v0022 {

class MigrationInitial : public MigrationInterface
{
public:
    void upgrade(AutoRetryCursor& cursor) const override;
    void downgrade(AutoRetryCursor& cursor) const override;
    int version() const override { return 22; }
    int previous_version() const override { return 21; }
};

extern const MigrationInitial migration;

} // namespace qferrow::dao::migrations::engine::v0022
