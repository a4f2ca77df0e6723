// Records built from the rows that the stores read. The records themselves
// know nothing of the database layer (it depends on them), so the rows are
// turned into records here.
#pragma once

#include "qferrow/dao/connection.h"
#include "qferrow/objects.h"

namespace qferrow::dao {

// A States row as a pair, read by column name: stored local paths lose their
// leading "/", a null remote_ref reads as "", and a column the statement does
// not select keeps the record's default.
DocPair doc_pair_from_row(const Row& row);
DocPairs doc_pairs_from_rows(const QVector<Row>& rows);

} // namespace qferrow::dao
