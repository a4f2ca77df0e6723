/*
 * Builds the program's plain records from two sources, database rows and server JSON, and turns
 * some of them back into QVariantMaps or one-line texts. For rows, a table maps column names to
 * small functions that each convert one column and store it in one field; the tables are static,
 * built on first use and constant afterwards. For JSON, each from_dict checks the mandatory keys
 * and throws before it fills a record, then reads the optional keys with a fallback. Transfers
 * start from their constructor instead, and Download and Upload add their own keys to the map that
 * the base class exports.
 */
#include "qferrow/objects.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "quarmo/utils.h"

#include "qferrow/exceptions.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

// ----------------------------------------------------------------- JSON reading

// The compact JSON text of a value, for error messages.
QString text_form(const QJsonValue& value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A lone value: wrap it so that QJsonDocument writes it, then unwrap.
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    // Drops the array's two brackets: the text abc is written as ["abc"], and what remains is
    // "abc" with its quotes.
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// A text value, or null when the key is absent or holds no text.
std::optional<QString> optional_text(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    // An empty text is still a text and is returned as such, so callers can tell "" from an absent
    // key.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Tells whether a value counts as nothing: false, 0, "", [] and {} do, just like null and an
// absent key. QuarmoDocumentInfo uses it to skip an empty lock date and to end a property lookup
// early.
bool is_empty_value(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return true;
    case QJsonValue::Bool:
        return !value.toBool();
    case QJsonValue::Double:
        return value.toDouble() == 0.0;
    case QJsonValue::String:
        return value.toString().isEmpty();
    case QJsonValue::Array:
        return value.toArray().isEmpty();
    case QJsonValue::Object:
        return value.toObject().isEmpty();
    }
    // Reached only for a type outside the cases above. Leaving out a default label lets the
    // compiler warn when an enumerator is not handled.
    return true;
}

// Server times in milliseconds become local date-times without zone. JSON does
// not tell 999 from 999.0: any integral number is taken.
std::optional<QDateTime> date_from_millis(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double millis = value.toDouble();
    // The limit lies just below 2^53 (about 9.007e15), up to which a double holds every integer
    // exactly, and it also keeps the cast below in range. 1500.0 passes, 1500.5 gives null.
    if (!std::isfinite(millis) || std::floor(millis) != millis || std::fabs(millis) > 9.0e15)
        return std::nullopt;
    // Rounds down to whole seconds, also before 1970: 1999 gives 1 and -1500 gives -2, where a
    // plain integer division would give -1.
    const qint64 seconds = static_cast<qint64>(std::floor(millis / 1000.0));
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    // The calendar range that dates are stored and compared in.
    if (!local.isValid() || local.date().year() < 1 || local.date().year() > 9999)
        return std::nullopt;
    return local;
}

// Unlike date_from_millis, this throws on bad input instead of returning null, and the key serves
// only to name the field in the message. A text ending in Z is read as UTC, while one without an
// offset is taken as local time, so the result's time spec depends on the input.
QDateTime parse_iso_datetime(const QJsonValue& value, const char* key)
{
    if (!value.isString())
        throw ValueError(QStringLiteral("Invalid date-time for %1: %2")
                             .arg(QLatin1String(key), text_form(value)));
    const QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        throw ValueError(QStringLiteral("Invalid date-time for %1: %2")
                             .arg(QLatin1String(key), repr(value.toString())));
    return date;
}

QString number_text(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // JSON numbers arrive as doubles, so integral ones are printed through an integer: 2.0
        // becomes "2". The bound keeps the cast exact. Others get 17 significant digits, enough to
        // read the same double back, so 0.1 becomes "0.10000000000000001".
        if (std::floor(number) == number && std::fabs(number) < 9.0e15)
            return QString::number(static_cast<qint64>(number));
        return QString::number(number, 'g', 17);
    }
    // A version part sent as text passes through unchanged: "3" stays "3".
    return value.toVariant().toString();
}

// Shared by server items and blobs.
std::pair<QString, QString> read_digest(const QJsonObject& object)
{
    const QString digest = object.value(QLatin1String("digest")).toString();
    // An algorithm named by the server wins and is brought to one spelling, so "SHA-256" becomes
    // "sha256". Without one it is derived from the digest itself, and stays empty when that fails
    // or when there is no digest.
    QString algorithm = object.value(QLatin1String("digestAlgorithm")).toString();
    if (!algorithm.isEmpty())
        algorithm = algorithm.toLower().remove(QLatin1Char('-'));
    else if (!digest.isEmpty())
        algorithm = quarmo::get_digest_algorithm(digest).value_or(QString());
    return { digest, algorithm };
}

// ----------------------------------------------------------------- rows

using SQLite::Column;

QString col_text(const Column& column)
{
    // The text must be fetched before its length, because getBytes then counts the bytes of the
    // UTF-8 form that getText may have had to convert to. Passing the length keeps text after an
    // embedded zero byte. A NULL column gives an empty text.
    const char* text = column.getText();
    return QString::fromUtf8(text, column.getBytes());
}

// Keeps NULL apart from an empty text, which col_text alone would merge.
std::optional<QString> col_optional_text(const Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return col_text(column);
}

// Three outcomes: NULL is unknown, 0 is false, any other number is true. DocPair::is_readonly
// depends on unknown staying apart from false.
std::optional<bool> col_optional_bool(const Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getInt64() != 0;
}

// SQLite reads NULL as 0 here, and likewise in col_int and col_bool, so fields read through these
// three cannot show that a column was NULL.
qint64 col_int64(const Column& column)
{
    return column.getInt64();
}
int col_int(const Column& column)
{
    return column.getInt();
}
bool col_bool(const Column& column)
{
    return column.getInt64() != 0;
}

// Local paths are stored with a leading "/" ("/" alone for the local folder).
QString col_local_path(const Column& column)
{
    QString path = col_text(column);
    int start = 0;
    // Strips every leading slash, not just one: "/a/b" gives "a/b" and "/" gives "". The resulting
    // path is relative to the local folder, and empty means that folder itself.
    while (start < path.size() && path.at(start) == QLatin1Char('/'))
        ++start;
    return path.mid(start);
}

// Maps a column name to the function that stores that column. The keys are views that own no text,
// so they must point to string literals or other text that outlives the table.
template <typename Record>
using Readers = std::unordered_map<std::string_view, void (*)(Record&, const Column&)>;

// Declared without a body because it is used only inside decltype, where it deduces the record
// type from a member pointer: &DocPair::id yields DocPair.
template <typename Record, typename Value>
Record record_of(Value Record::*);

// Stores one column, converted, into one field of a record.
template <auto member, auto convert>
void read_into(decltype(record_of(member))& record, const Column& column)
{
    // The field and the converter are both template arguments, so each combination is a plain
    // function of its own. That lets it fit the function pointers in Readers, which could not hold
    // a lambda with captures.
    record.*member = convert(column);
}

// Dispatches each selected column by its name, so the table's column order
// does not matter and a column the statement leaves out keeps its default.
template <typename Record>
void read_columns(const SQLite::Statement& row, const Readers<Record>& readers, Record& record)
{
    const int count = row.getColumnCount();
    for (int i = 0; i < count; ++i) {
        // The name is the one the statement gives the column, alias included, and must match a key
        // exactly. A column without a reader is skipped silently, and if two columns share a name
        // the later one overwrites the earlier.
        const auto reader = readers.find(row.getColumnName(i));
        if (reader != readers.end())
            reader->second(record, row.getColumn(i));
    }
}

// The one place that ties columns to DocPair fields: a new column has no effect until it gets an
// entry here. The converter also decides what NULL means, for example null for remote_name but an
// empty text for remote_ref.
const Readers<DocPair>& doc_pair_readers()
{
    using P = DocPair;
    // A local static is built once, on the first call, and C++ makes that step thread-safe. Later
    // calls share the same constant table.
    static const Readers<DocPair> readers {
        { "id", read_into<&P::id, col_int64> },
        { "last_local_updated", read_into<&P::last_local_updated, col_optional_text> },
        { "last_remote_updated", read_into<&P::last_remote_updated, col_optional_text> },
        { "local_digest", read_into<&P::local_digest, col_optional_text> },
        { "remote_digest", read_into<&P::remote_digest, col_optional_text> },
        { "local_path", read_into<&P::local_path, col_local_path> },
        { "remote_ref", read_into<&P::remote_ref, col_text> },
        { "local_parent_path", read_into<&P::local_parent_path, col_local_path> },
        { "remote_parent_ref", read_into<&P::remote_parent_ref, col_optional_text> },
        { "remote_parent_path", read_into<&P::remote_parent_path, col_optional_text> },
        { "local_name", read_into<&P::local_name, col_optional_text> },
        { "remote_name", read_into<&P::remote_name, col_optional_text> },
        { "doc_type", read_into<&P::doc_type, col_optional_text> },
        { "size", read_into<&P::size, col_int64> },
        { "folderish", read_into<&P::folderish, col_bool> },
        { "local_state", read_into<&P::local_state, col_text> },
        { "remote_state", read_into<&P::remote_state, col_text> },
        { "pair_state", read_into<&P::pair_state, col_text> },
        { "remote_can_create_child", read_into<&P::remote_can_create_child, col_optional_bool> },
        { "remote_can_delete", read_into<&P::remote_can_delete, col_optional_bool> },
        { "remote_can_rename", read_into<&P::remote_can_rename, col_optional_bool> },
        { "remote_can_update", read_into<&P::remote_can_update, col_optional_bool> },
        { "last_remote_modifier", read_into<&P::last_remote_modifier, col_optional_text> },
        { "last_sync_date", read_into<&P::last_sync_date, col_optional_text> },
        { "error_count", read_into<&P::error_count, col_int> },
        { "last_sync_error_date", read_into<&P::last_sync_error_date, col_optional_text> },
        { "last_error", read_into<&P::last_error, col_optional_text> },
        { "last_error_details", read_into<&P::last_error_details, col_optional_text> },
        { "version", read_into<&P::version, col_int64> },
        { "processor", read_into<&P::processor, col_int64> },
        { "last_transfer", read_into<&P::last_transfer, col_optional_text> },
        { "creation_date", read_into<&P::creation_date, col_optional_text> },
        { "duplicate_behavior", read_into<&P::duplicate_behavior, col_text> },
        { "session", read_into<&P::session, col_int64> },
    };
    return readers;
}

} // namespace

// The statement must already stand on a result row, since reading a column without one makes
// SQLiteCpp throw. The row is only read: advancing to the next one is left to the caller.
DocPair DocPair::from_row(const SQLite::Statement& row)
{
    DocPair pair;
    read_columns(row, doc_pair_readers(), pair);
    return pair;
}

// Only an explicit false denies; an unknown right does not. A file with can_delete true and the
// other two rights null is writable, and it becomes read-only once can_update is false. For a
// folder the right to create children alone decides, so one that cannot be renamed may still count
// as writable.
bool DocPair::is_readonly() const
{
    const auto denied = [](const std::optional<bool>& right) { return right && !*right; };
    if (folderish)
        return denied(remote_can_create_child);
    return denied(remote_can_delete) || denied(remote_can_rename) || denied(remote_can_update);
}

// Changes the two sides only; pair_state keeps its value, so it may no longer match them after
// this call.
void DocPair::update_state(const QString& local, const QString& remote)
{
    local_state = local;
    remote_state = remote;
}

// Infers the direction from which side changed last: a later local time is read as a download,
// anything else as an upload. With the machine at UTC+2, local 10:00 and remote 11:30 become 10:00
// and 09:30 UTC, so the answer is download, although 11:30 is the greater text.
QString DocPair::last_sync_direction() const
{
    // The local time is stored in UTC and the remote one in the machine's
    // local time: compare them as instants, not as texts.
    const auto instant = [](const std::optional<QString>& text, Qt::TimeSpec spec) {
        // Only the date and time fields of the parsed value are used; the spec given by the caller
        // decides which instant they stand for.
        const std::optional<QDateTime> fields = get_date_from_sqlite(text);
        if (!fields)
            return std::optional<qint64>();
        return std::optional<qint64>(
            QDateTime(fields->date(), fields->time(), spec).toSecsSinceEpoch());
    };
    const std::optional<qint64> local = instant(last_local_updated, Qt::UTC);
    const std::optional<qint64> remote = instant(last_remote_updated, Qt::LocalTime);
    // A missing time is older than any other, as an empty text would be.
    const bool local_later = local && (!remote || *local > *remote);
    return local_later ? QStringLiteral("download") : QStringLiteral("upload");
}

namespace {

// Shows the local folder itself, whose stored path is empty, as "." so that the exported path is
// not blank.
QString native_relative(const QString& path)
{
    return path.isEmpty() ? QStringLiteral(".") : QDir::toNativeSeparators(path);
}

// A null text becomes an invalid QVariant, so the key stays in the exported map but holds no
// value.
QVariant variant_text(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

} // namespace

// Flattens the pair into a map of display values. Dates are already formatted texts in local time,
// paths use native separators, and last_sync is a difference in seconds from the current time
// rather than a date, so the result is a snapshot that ages.
QVariantMap DocPair::export_() const
{
    const std::optional<QDateTime> synced = get_date_from_sqlite(last_sync_date);
    // Stays an empty text when the pair has no sync date.
    QString sync_date;
    if (synced)
        sync_date = Translator::format_datetime(
            QDateTime(synced->date(), synced->time(), Qt::UTC).toLocalTime());
    // Computed once because it is used twice: as its own entry, and as the value of last_transfer
    // when none is stored.
    const QString direction = last_sync_direction();
    // An empty local name counts as missing, so the remote name is shown instead.
    const bool has_local_name = local_name && !local_name->isEmpty();
    const bool has_transfer = last_transfer && !last_transfer->isEmpty();
    return {
        { QStringLiteral("state"), pair_state },
        { QStringLiteral("last_sync_date"), sync_date },
        { QStringLiteral("last_sync_direction"), direction },
        { QStringLiteral("name"), variant_text(has_local_name ? local_name : remote_name) },
        { QStringLiteral("remote_name"), variant_text(remote_name) },
        { QStringLiteral("last_error"), variant_text(last_error) },
        { QStringLiteral("local_path"), native_relative(local_path) },
        { QStringLiteral("local_parent_path"), native_relative(local_parent_path) },
        { QStringLiteral("remote_ref"), remote_ref },
        { QStringLiteral("doc_type"), variant_text(doc_type) },
        { QStringLiteral("folderish"), folderish },
        { QStringLiteral("id"), id },
        { QStringLiteral("size"), size },
        { QStringLiteral("last_transfer"), has_transfer ? *last_transfer : direction },
        { QStringLiteral("last_sync"),
            QDateTime::currentSecsSinceEpoch() - get_timestamp_from_date(synced) },
    };
}

QString repr(const DocPair& p)
{
    // All values go into one arg call, which replaces the markers in a single pass. With chained
    // calls, a path containing "%2" would itself be taken for a marker. This form accepts only
    // strings, hence the conversion of the id.
    return QStringLiteral("<DocPair[%1] local_path=%2, local_parent_path=%3, remote_ref=%4, "
                          "local_state=%5, remote_state=%6, pair_state=%7, last_error=%8>")
        .arg(QString::number(p.id), repr(p.local_path), repr(p.local_parent_path),
            repr(p.remote_ref), repr(p.local_state), repr(p.remote_state), repr(p.pair_state),
            repr(p.last_error));
}

// ----------------------------------------------------------------- EngineDef

EngineDef EngineDef::from_row(const SQLite::Statement& row)
{
    using E = EngineDef;
    // Each column is read with col_text, so a NULL in any of them becomes an empty text rather
    // than an error.
    static const Readers<EngineDef> readers {
        { "local_folder", read_into<&E::local_folder, col_text> },
        { "engine", read_into<&E::engine, col_text> },
        { "uid", read_into<&E::uid, col_text> },
        { "name", read_into<&E::name, col_text> },
    };
    EngineDef engine;
    read_columns(row, readers, engine);
    return engine;
}

QString repr(const EngineDef& e)
{
    return QStringLiteral("<EngineDef name=%1, local_folder=%2, uid=%3, type=%4>")
        .arg(repr(e.name), repr(e.local_folder), repr(e.uid), repr(e.engine));
}

// ----------------------------------------------------------------- Session

namespace {

// Unlike the other converters this one can refuse a row: NULL or a number that matches no status
// throws. The exception passes through read_columns, so Session::from_row never returns a session
// with a doubtful status.
TransferStatus col_session_status(const Column& column)
{
    const std::optional<TransferStatus> status
        = column.isNull() ? std::nullopt : transfer_status_from(column.getInt());
    if (!status)
        throw ValueError(QStringLiteral("%1 is not a valid TransferStatus")
                             .arg(column.isNull() ? QStringLiteral("None") : col_text(column)));
    return *status;
}

} // namespace

Session Session::from_row(const SQLite::Statement& row)
{
    using S = Session;
    // Here the column names differ from the fields in two places: "uploaded" fills uploaded_items
    // and "total" fills total_items. Only completed_on keeps NULL apart from an empty text.
    static const Readers<Session> readers {
        { "uid", read_into<&S::uid, col_int64> },
        { "remote_path", read_into<&S::remote_path, col_text> },
        { "remote_ref", read_into<&S::remote_ref, col_text> },
        { "status", read_into<&S::status, col_session_status> },
        { "uploaded", read_into<&S::uploaded_items, col_int64> },
        { "total", read_into<&S::total_items, col_int64> },
        { "engine", read_into<&S::engine, col_text> },
        { "created_on", read_into<&S::created_on, col_text> },
        { "completed_on", read_into<&S::completed_on, col_optional_text> },
        { "description", read_into<&S::description, col_text> },
        { "planned_items", read_into<&S::planned_items, col_int64> },
    };
    Session session;
    read_columns(row, readers, session);
    return session;
}

// ----------------------------------------------------------------- RemoteFileInfo

RemoteFileInfo RemoteFileInfo::from_dict(const QJsonValue& fs_item)
{
    // Builds the exception but leaves the throw to the caller, so the item is turned into text
    // only on failure.
    const auto missing = [&fs_item] {
        return FerrowError(
            QStringLiteral("This item is missing mandatory information: ") + text_form(fs_item));
    };
    if (!fs_item.isObject())
        throw missing();
    const QJsonObject item = fs_item.toObject();
    const QJsonValue id = item.value(QLatin1String("id"));
    const QJsonValue parent = item.value(QLatin1String("parentId"));
    const QJsonValue path = item.value(QLatin1String("path"));
    const QJsonValue name = item.value(QLatin1String("name"));
    // An absent key reads as Undefined, which is not Null. parentId must therefore be present,
    // although its value may be null, and then parent_uid stays unset.
    if (!id.isString() || !path.isString() || !name.isString()
        || !(parent.isString() || parent.isNull()))
        throw missing();

    RemoteFileInfo info;
    info.uid = id.toString();
    if (parent.isString())
        info.parent_uid = parent.toString();
    info.path = path.toString();
    // Composes accents into single characters, so an "e" followed by a combining acute accent
    // becomes one "é" and equal-looking names compare equal. The path is kept as the server sent
    // it.
    info.name = name.toString().normalized(QString::NormalizationForm_C);
    // toBool does not convert: a missing flag, or one sent as a text such as "true", gives false.
    // The rights below follow the same rule, so an unclear right is treated as denied.
    info.folderish = item.value(QLatin1String("folder")).toBool(false);
    info.last_modification_time
        = date_from_millis(item.value(QLatin1String("lastModificationDate")));
    info.creation_time = date_from_millis(item.value(QLatin1String("creationDate")));
    info.last_contributor = optional_text(item, QStringLiteral("lastContributor"));
    info.can_rename = item.value(QLatin1String("canRename")).toBool(false);
    info.can_delete = item.value(QLatin1String("canDelete")).toBool(false);
    // Folders and files carry different fields. Those of the other kind are not read even if the
    // server sends them, and keep their defaults.
    if (info.folderish) {
        info.can_create_child = item.value(QLatin1String("canCreateChild")).toBool(false);
        info.can_scroll_descendants
            = item.value(QLatin1String("canScrollDescendants")).toBool(false);
    } else {
        const auto [digest, algorithm] = read_digest(item);
        info.digest = digest;
        info.digest_algorithm = algorithm;
        info.download_url = optional_text(item, QStringLiteral("downloadURL"));
        info.can_update = item.value(QLatin1String("canUpdate")).toBool(false);
    }

    // A missing, null or non-object lockInfo becomes an empty object here, which leaves both lock
    // fields untouched.
    const QJsonObject lock = item.value(QLatin1String("lockInfo")).toObject();
    if (!lock.isEmpty()) {
        info.lock_owner = optional_text(lock, QStringLiteral("owner"));
        const QJsonValue created = lock.value(QLatin1String("created"));
        // A creation time of 0 means that none is known. Without this test, date_from_millis would
        // accept it and report a lock from the start of 1970.
        if (!(created.isDouble() && created.toDouble() == 0.0))
            info.lock_created = date_from_millis(created);
    }
    return info;
}

// ----------------------------------------------------------------- Blob

Blob Blob::from_dict(const QJsonValue& value)
{
    if (!value.isObject())
        throw TypeError(QStringLiteral("A blob must be a mapping, not ") + text_form(value));
    const QJsonObject object = value.toObject();
    // Only the key must exist; a name that is null or not a text becomes an empty name.
    if (!object.contains(QLatin1String("name")))
        throw KeyError(QStringLiteral("'name'"));

    Blob blob;
    blob.name = object.value(QLatin1String("name")).toString();
    std::tie(blob.digest, blob.digest_algorithm) = read_digest(object);
    const QJsonValue length = object.value(QLatin1String("length"));
    if (length.isDouble()) {
        // 0 beyond the 64-bit range, as for a text that is no number.
        blob.size = quarmo::checked_integer(length.toDouble()).value_or(0);
    } else if (length.isString()) {
        blob.size = length.toString().toLongLong(); // 0 when it is no number
    }
    blob.mimetype = object.value(QLatin1String("mime-type")).toString();
    blob.data = object.value(QLatin1String("data")).toString();
    return blob;
}

// ----------------------------------------------------------------- QuarmoDocumentInfo

QuarmoDocumentInfo QuarmoDocumentInfo::from_dict(
    const QJsonValue& value, const std::optional<QString>& parent_uid)
{
    // Shared by the checks below, so each missing or mistyped mandatory value raises the same
    // error with the whole document in it.
    const auto missing = [&value] {
        return FerrowError(
            QStringLiteral("This document is missing mandatory information: ") + text_form(value));
    };
    if (!value.isObject())
        throw missing();
    const QJsonObject doc = value.toObject();
    const QJsonValue root = doc.value(QLatin1String("root"));
    const QJsonValue uid = doc.value(QLatin1String("uid"));
    const QJsonValue path = doc.value(QLatin1String("path"));
    const QJsonValue properties = doc.value(QLatin1String("properties"));
    const QJsonValue facets = doc.value(QLatin1String("facets"));
    // As with parentId above, root may be null but not absent. For lastModified only presence is
    // checked here; a value that is no date raises ValueError later, from parse_iso_datetime,
    // instead of this FerrowError.
    if (!(root.isString() || root.isNull()) || !uid.isString() || !path.isString()
        || !properties.isObject() || !facets.isArray()
        || !doc.contains(QLatin1String("lastModified")))
        throw missing();
    const QJsonObject props = properties.toObject();
    const QJsonValue title = props.value(QLatin1String("dc:title"));
    if (!title.isString())
        throw missing();

    QuarmoDocumentInfo info;
    if (root.isString())
        info.root = root.toString();
    info.uid = uid.toString();
    info.path = path.toString();
    info.properties = props;
    // The name comes from the title, not from the last part of the path, and is composed in the
    // same way as in RemoteFileInfo so that both can be compared.
    info.name = title.toString().normalized(QString::NormalizationForm_C);
    info.folderish = facets.toArray().contains(QJsonValue(QStringLiteral("Folderish")));
    info.last_modification_time
        = parse_iso_datetime(doc.value(QLatin1String("lastModified")), "lastModified");
    info.lock_owner = optional_text(doc, QStringLiteral("lockOwner"));
    const QJsonValue lock_created = doc.value(QLatin1String("lockCreated"));
    // Null, absent and empty values mean no lock date. Anything else must parse, or the whole
    // document is refused.
    if (!is_empty_value(lock_created))
        info.lock_created = parse_iso_datetime(lock_created, "lockCreated");

    const QJsonValue context = doc.value(QLatin1String("contextParameters"));
    if (context.isObject()) {
        const QJsonValue permissions = context.toObject().value(QLatin1String("permissions"));
        // Without a list of permissions the field keeps its default, while an empty list from the
        // server is stored as an empty list.
        if (permissions.isArray()) {
            QStringList names;
            for (const QJsonValue& permission : permissions.toArray())
                names << permission.toString();
            info.permissions = names;
        }
    }

    const QJsonValue state = doc.value(QLatin1String("state"));
    // When isTrashed is present it decides alone, so false wins even over the state "deleted". The
    // state is consulted only for documents that lack the key.
    if (doc.contains(QLatin1String("isTrashed")))
        info.is_trashed = doc.value(QLatin1String("isTrashed")).toBool(false);
    else
        info.is_trashed = state.toString() == QLatin1String("deleted");
    info.is_version = doc.value(QLatin1String("isVersion")).toBool(false);
    info.is_proxy = doc.value(QLatin1String("isProxy")).toBool(false);

    const QJsonValue major = props.value(QLatin1String("uid:major_version"));
    const QJsonValue minor = props.value(QLatin1String("uid:minor_version"));
    // Needs both parts: major 2 and minor 1 give "2.1", while a missing or null part leaves the
    // version unset. A part equal to 0 is valid, which is why is_empty_value is not used here.
    if (!major.isUndefined() && !major.isNull() && !minor.isUndefined() && !minor.isNull())
        info.version = number_text(major) + QLatin1Char('.') + number_text(minor);

    info.last_contributor = optional_text(props, QStringLiteral("dc:lastContributor"));
    info.repository = doc.value(QLatin1String("repository")).toString(QStringLiteral("default"));
    info.doc_type = optional_text(doc, QStringLiteral("type"));
    info.state = optional_text(doc, QStringLiteral("state"));
    // Taken from the caller, since it is not read from the document's own JSON.
    info.parent_uid = parent_uid;
    return info;
}

// Finds the attachment that a slash-separated property path points to. A path that leads to
// nothing gives null, one that does not fit the shape of the data throws TypeError, and the value
// found must still satisfy Blob::from_dict, which throws if it is no mapping or has no name.
std::optional<Blob> QuarmoDocumentInfo::get_blob(const QString& xpath) const
{
    // The content of a Note is a plain text property with no blob mapping behind it, so the blob
    // is put together here. For other document types the same path goes through the general lookup
    // below.
    if (xpath == QLatin1String("note:note") && doc_type == QStringLiteral("Note")) {
        const QString note = properties.value(QLatin1String("note:note")).toString();
        if (note.isEmpty())
            return std::nullopt;
        const QByteArray utf8 = note.toUtf8();
        Blob blob;
        blob.name = properties.value(QLatin1String("dc:title")).toString();
        // The digest covers the UTF-8 bytes, whereas the size below counts code points: an "a"
        // followed by one emoji has size 2, but is 3 UTF-16 units and 5 hashed bytes.
        blob.digest
            = QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Md5).toHex());
        blob.digest_algorithm = QStringLiteral("md5");
        blob.size = note.toUcs4().size(); // characters, not UTF-16 units
        blob.mimetype = properties.value(QLatin1String("note:mime_type")).toString();
        blob.data = note;
        return blob;
    }

    // For "files:files/0/file" the first part selects a property holding a list, "0" selects its
    // first entry and "file" selects the blob in that entry. Splitting an empty path still yields
    // one empty part, so first() is valid.
    const QStringList parts = xpath.split(QLatin1Char('/'));
    QJsonValue value = properties.value(parts.first());
    // Stops at the first empty value, so going further into a missing property ends in null
    // instead of the TypeError below.
    for (int i = 1; i < parts.size() && !is_empty_value(value); ++i) {
        const QString& part = parts.at(i);
        bool is_index = !part.isEmpty();
        // isDigit also accepts digits of other scripts, hence the limit to ASCII. An empty part or
        // "-1" is no index and throws when applied to a list.
        for (const QChar c : part)
            is_index = is_index && c.isDigit() && c.unicode() < 128;
        if (value.isArray()) {
            if (!is_index)
                throw TypeError(QStringLiteral("list indices must be integers, not %1 in %2")
                                    .arg(repr(part), repr(xpath)));
            const QJsonArray list = value.toArray();
            bool ok = false;
            const int index = part.toInt(&ok);
            // An index past the end, or one too large for an int, yields null and so ends the
            // lookup without an error.
            value = ok && index < list.size() ? list.at(index) : QJsonValue();
        } else if (value.isObject()) {
            // A mapping has no integer keys: an index finds nothing there.
            value = is_index ? QJsonValue() : value.toObject().value(part);
        } else {
            // A plain value with path parts left over, such as a non-empty title followed by "/x",
            // is a mistake in the path and not a missing attachment.
            throw TypeError(QStringLiteral("%1 cannot be looked up in %2 of %3")
                                .arg(repr(part), text_form(value), repr(xpath)));
        }
    }
    if (is_empty_value(value))
        return std::nullopt;
    return Blob::from_dict(value);
}

// ----------------------------------------------------------------- SubTypeEnricher

SubTypeEnricher SubTypeEnricher::from_dict(const QJsonValue& value, bool is_folderish)
{
    const auto missing = [&value] {
        return FerrowError(
            QStringLiteral("This Doctype is missing mandatory information: ") + text_form(value));
    };
    if (!value.isObject())
        throw missing();
    const QJsonObject enricher = value.toObject();
    const QJsonValue uid = enricher.value(QLatin1String("uid"));
    const QJsonValue path = enricher.value(QLatin1String("path"));
    const QJsonValue properties = enricher.value(QLatin1String("properties"));
    // toObject turns a missing or mistyped contextParameters into an empty object, so subtypes
    // comes out undefined and the check below refuses it.
    const QJsonValue subtypes = enricher.value(QLatin1String("contextParameters"))
                                    .toObject()
                                    .value(QLatin1String("subtypes"));
    if (!uid.isString() || !path.isString() || !properties.isObject() || !subtypes.isArray())
        throw missing();

    SubTypeEnricher result;
    result.uid = uid.toString();
    result.path = path.toString();
    result.properties = properties.toObject();
    // Optional here, unlike in QuarmoDocumentInfo: without a title the text is empty.
    result.title = result.properties.value(QLatin1String("dc:title")).toString();
    for (const QJsonValue& entry : subtypes.toArray()) {
        const QJsonObject subtype = entry.toObject();
        const QJsonValue type = subtype.value(QLatin1String("type"));
        const QJsonValue facets = subtype.value(QLatin1String("facets"));
        // One malformed entry rejects the whole answer rather than being skipped.
        if (!type.isString() || !facets.isArray())
            throw missing();
        const QJsonArray names = facets.toArray();
        // Hidden types are dropped first, whichever kind was asked for.
        if (names.contains(QJsonValue(QStringLiteral("HiddenInCreation"))))
            continue;
        // Keeps the types whose kind matches the request. With is_folderish true, a type whose
        // facets include "Folderish" is kept and one without it is dropped; with false it is the
        // reverse. Despite its name, result.facets collects type names.
        if (names.contains(QJsonValue(QStringLiteral("Folderish"))) == is_folderish)
            result.facets << type.toString();
    }
    return result;
}

// ----------------------------------------------------------------- transfers

namespace {

QString last_component(const QString& path)
{
    QString clean = QDir::fromNativeSeparators(path);
    // Trailing slashes would give an empty name, so they go first: "/a/b/" becomes "/a/b" and then
    // "b". The size test stops at "/" alone, for which the result is empty.
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    // Without any slash lastIndexOf gives -1, so the cut starts at 0 and the whole text is
    // returned.
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

template <typename T>
QVariant variant_of(const std::optional<T>& value)
{
    return value ? QVariant::fromValue(*value) : QVariant();
}

} // namespace

// The name is derived from the path once, here; assigning a new path later does not update it.
Transfer::Transfer(std::optional<qint64> uid_, const QString& path_, TransferStatus status_,
    const QString& engine_)
    : uid(uid_)
    , path(path_)
    , name(last_component(path_))
    , status(status_)
    , engine(engine_)
{ }

// Holds the entries that both directions share. Download and Upload start from this map and insert
// their own keys, and a missing uid or doc_pair is exported as an invalid QVariant.
QVariantMap Transfer::export_base() const
{
    return {
        { QStringLiteral("uid"), variant_of(uid) },
        { QStringLiteral("path"), path },
        { QStringLiteral("name"), name },
        { QStringLiteral("status"), to_stored(status) },
        { QStringLiteral("engine"), engine },
        { QStringLiteral("is_direct_edit"), is_direct_edit },
        { QStringLiteral("is_direct_transfer"), is_direct_transfer },
        { QStringLiteral("progress"), progress },
        { QStringLiteral("doc_pair"), variant_of(doc_pair) },
        { QStringLiteral("filesize"), filesize },
        { QStringLiteral("transfer_type"), m_transfer_type },
    };
}

Download::Download(std::optional<qint64> uid_, const QString& path_, TransferStatus status_,
    const QString& engine_)
    : Transfer(uid_, path_, status_, engine_)
{
    // Set in the body because a constructor's initializer list cannot name a member of the base
    // class.
    m_transfer_type = QStringLiteral("download");
}

QVariantMap Download::export_() const
{
    QVariantMap map = export_base();
    map.insert(QStringLiteral("tmpname"), variant_of(tmpname));
    map.insert(QStringLiteral("url"), variant_of(url));
    return map;
}

Upload::Upload(std::optional<qint64> uid_, const QString& path_, TransferStatus status_,
    const QString& engine_)
    : Transfer(uid_, path_, status_, engine_)
{
    m_transfer_type = QStringLiteral("upload");
}

void Upload::token_callback(const QJsonObject& batch_as_dict)
{
    // Replaces the whole batch rather than merging into it, so the caller must pass it complete.
    // The flag records that the batch has changed since the object was built.
    batch = batch_as_dict;
    is_dirty = true;
}

QVariantMap Upload::export_() const
{
    QVariantMap map = export_base();
    map.insert(QStringLiteral("batch"), batch.toVariantMap());
    map.insert(QStringLiteral("chunk_size"), chunk_size);
    map.insert(QStringLiteral("remote_parent_path"), remote_parent_path);
    map.insert(QStringLiteral("remote_parent_ref"), remote_parent_ref);
    map.insert(QStringLiteral("request_uid"), variant_of(request_uid));
    map.insert(QStringLiteral("is_dirty"), is_dirty);
    return map;
}

// ----------------------------------------------------------------- Binder and DirectEditDetails

Binder::Binder(const QString& username, const QString& password, const std::optional<Token>& token,
    const QString& url, bool no_check, bool no_fscheck)
    : m_username(username)
    , m_password(password)
    , m_token(token)
    , m_url(url)
    , m_no_check(no_check)
    , m_no_fscheck(no_fscheck)
{ }

// Returns a changed copy and leaves this object as it was, so holders of the original keep their
// URL. The credentials and both check flags carry over.
Binder Binder::with_url(const QString& url) const
{
    Binder copy = *this;
    copy.m_url = url;
    return copy;
}

// Takes the engine as a bare pointer and copies only that, so the engine must still exist whenever
// the pointer is used.
DirectEditDetails::DirectEditDetails(const QString& uid, Engine* engine, const QString& digest_func,
    const QString& digest, const QString& xpath, bool editing)
    : m_uid(uid)
    , m_engine(engine)
    , m_digest_func(digest_func)
    , m_digest(digest)
    , m_xpath(xpath)
    , m_editing(editing)
{ }

} // namespace qferrow
