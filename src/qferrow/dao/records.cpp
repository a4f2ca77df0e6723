/*
 * Turns database rows into pair records by matching column names to fields. A static table maps
 * each known name to a small function that converts one value and stores it in one field. The
 * functions for a statement's columns are resolved once and kept per thread, so converting many
 * rows of one query costs a single round of name lookups. Rows may hold any selection of columns
 * in any order.
 */
#include "qferrow/dao/records.h"

#include <memory>
#include <vector>

#include <QHash>

namespace qferrow::dao {

namespace {

using Reader = void (*)(DocPair&, const SqlValue&);

// Keeps null apart from an empty text, for fields where a missing value has its own meaning.
std::optional<QString> opt_text(const SqlValue& value)
{
    return value.to_text();
}

QString text(const SqlValue& value)
{
    return value.to_text().value_or(QString());
}

// Three outcomes: null stays unset, 0 is false and any other number is true. to_bool() below folds
// null into false instead.
std::optional<bool> opt_bool(const SqlValue& value)
{
    const auto number = value.to_int();
    if (!number)
        return std::nullopt;
    return *number != 0;
}

qint64 integer(const SqlValue& value)
{
    return value.to_int().value_or(0);
}

// Local paths are stored with a leading "/" ("/" alone for the local folder).
QString local_path(const SqlValue& value)
{
    const QString path = text(value);
    // Strips every leading slash: "/a/b" becomes "a/b", and "/" becomes the empty path. A path
    // without one is returned as it is.
    int start = 0;
    while (start < path.size() && path.at(start) == QLatin1Char('/'))
        ++start;
    return start == 0 ? path : path.mid(start);
}

// Declared without a body because it is used only inside decltype, to deduce the record type from
// a member pointer.
template <typename Record, typename Value>
Record record_of(Value Record::*);

// Each pair of field and converter makes a separate plain function with the signature of Reader,
// so the table can hold function pointers with no captured state.
template <auto member, auto convert>
void read_into(decltype(record_of(member))& record, const SqlValue& value)
{
    record.*member = convert(value);
}

int to_int(const SqlValue& value)
{
    return int(integer(value));
}

bool to_bool(const SqlValue& value)
{
    return integer(value) != 0;
}

const QHash<QString, Reader>& readers()
{
    using P = DocPair;
    // The keys must equal the column names that SQLite reports, so a column renamed by an alias is
    // matched under its alias. A new field needs a row here, or its column is ignored.
    static const QHash<QString, Reader> table {
        { QStringLiteral("id"), read_into<&P::id, integer> },
        { QStringLiteral("last_local_updated"), read_into<&P::last_local_updated, opt_text> },
        { QStringLiteral("last_remote_updated"), read_into<&P::last_remote_updated, opt_text> },
        { QStringLiteral("local_digest"), read_into<&P::local_digest, opt_text> },
        { QStringLiteral("remote_digest"), read_into<&P::remote_digest, opt_text> },
        { QStringLiteral("local_path"), read_into<&P::local_path, local_path> },
        { QStringLiteral("remote_ref"), read_into<&P::remote_ref, text> },
        { QStringLiteral("local_parent_path"), read_into<&P::local_parent_path, local_path> },
        { QStringLiteral("remote_parent_ref"), read_into<&P::remote_parent_ref, opt_text> },
        { QStringLiteral("remote_parent_path"), read_into<&P::remote_parent_path, opt_text> },
        { QStringLiteral("local_name"), read_into<&P::local_name, opt_text> },
        { QStringLiteral("remote_name"), read_into<&P::remote_name, opt_text> },
        { QStringLiteral("doc_type"), read_into<&P::doc_type, opt_text> },
        { QStringLiteral("size"), read_into<&P::size, integer> },
        { QStringLiteral("folderish"), read_into<&P::folderish, to_bool> },
        { QStringLiteral("local_state"), read_into<&P::local_state, text> },
        { QStringLiteral("remote_state"), read_into<&P::remote_state, text> },
        { QStringLiteral("pair_state"), read_into<&P::pair_state, text> },
        { QStringLiteral("remote_can_create_child"),
            read_into<&P::remote_can_create_child, opt_bool> },
        { QStringLiteral("remote_can_delete"), read_into<&P::remote_can_delete, opt_bool> },
        { QStringLiteral("remote_can_rename"), read_into<&P::remote_can_rename, opt_bool> },
        { QStringLiteral("remote_can_update"), read_into<&P::remote_can_update, opt_bool> },
        { QStringLiteral("last_remote_modifier"), read_into<&P::last_remote_modifier, opt_text> },
        { QStringLiteral("last_sync_date"), read_into<&P::last_sync_date, opt_text> },
        { QStringLiteral("error_count"), read_into<&P::error_count, to_int> },
        { QStringLiteral("last_sync_error_date"), read_into<&P::last_sync_error_date, opt_text> },
        { QStringLiteral("last_error"), read_into<&P::last_error, opt_text> },
        { QStringLiteral("last_error_details"), read_into<&P::last_error_details, opt_text> },
        { QStringLiteral("version"), read_into<&P::version, integer> },
        { QStringLiteral("processor"), read_into<&P::processor, integer> },
        { QStringLiteral("last_transfer"), read_into<&P::last_transfer, opt_text> },
        { QStringLiteral("creation_date"), read_into<&P::creation_date, opt_text> },
        { QStringLiteral("duplicate_behavior"), read_into<&P::duplicate_behavior, text> },
        { QStringLiteral("session"), read_into<&P::session, integer> },
    };
    return table;
}

} // namespace

namespace {

// The reader of each column of a statement's rows, looked up once per
// column set rather than once per row.
const std::vector<Reader>& readers_of(const std::shared_ptr<const Row::Columns>& columns)
{
    // The weak pointer does not keep the columns alive, yet it holds their control block, so a
    // later column set cannot be mistaken for this one even if it lands at the same address.
    thread_local std::weak_ptr<const Row::Columns> last;
    thread_local std::vector<Reader> cached;
    // Compares ownership rather than names: neither pointer ordering before the other means that
    // both share one control block.
    const bool same
        = columns && !last.expired() && !last.owner_before(columns) && !columns.owner_before(last);
    if (same)
        return cached;
    cached.clear();
    last = columns;
    if (!columns)
        return cached;
    const auto& table = readers();
    for (const QString& name : columns->names)
        cached.push_back(table.value(name, nullptr));
    return cached;
}

} // namespace

DocPair doc_pair_from_row(const Row& row)
{
    DocPair pair;
    // The reference points into the thread's cache and stays usable until a row with another
    // column set is converted in the same thread.
    const std::vector<Reader>& readers = readers_of(row.column_set());
    // Both bounds are needed: a row without a column set gets an empty reader list and yields a
    // default record.
    for (int i = 0; i < row.size() && i < int(readers.size()); ++i) {
        if (readers[size_t(i)])
            readers[size_t(i)](pair, row.at(i));
    }
    return pair;
}

DocPairs doc_pairs_from_rows(const QVector<Row>& rows)
{
    DocPairs pairs;
    pairs.reserve(rows.size());
    for (const Row& row : rows)
        pairs << doc_pair_from_row(row);
    return pairs;
}

} // namespace qferrow::dao
