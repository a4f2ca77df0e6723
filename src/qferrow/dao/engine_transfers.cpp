// The account store's transfer rows (Downloads, Uploads) and Direct Transfer
// sessions (Sessions, SessionItems): reads, the pause/resume/suspend/cancel
// control writes and the session counts.
//
// Writes hold the store's lock; the signals are sent once it is released, so
// that a slot connected directly never runs inside the store's lock.
#include "qferrow/dao/engine.h"

#include <algorithm>

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

#include "qferrow/crypto.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/dao/records.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.engine_transfers");

using Guard = std::lock_guard<StoreLock>;

// The table of a transfer nature; never built from the text itself.
QString table_of(const QString& nature)
{
    // The comparison is exact, so "Download" with a capital goes on to the throw below. The two
    // names returned are constants, which is what lets callers put them into SQL with arg(): a
    // table name cannot be bound as a parameter.
    if (nature == QLatin1String("download"))
        return QStringLiteral("Downloads");
    if (nature == QLatin1String("upload"))
        return QStringLiteral("Uploads");
    throw ValueError(QStringLiteral("Unknown transfer nature %1").arg(repr(nature)));
}

// ----------------------------------------------------------------- statuses

// Sync and Direct Edit transfers: a status nobody names reads as finished.
TransferStatus lenient_status(const Row& row)
{
    // Null and a number that transfer_status_from() does not know both give DONE, so reading such
    // a row does not stop the listing it belongs to.
    const auto stored = row.optional_integer(QStringLiteral("status"));
    return stored ? transfer_status_from(int(*stored)).value_or(TransferStatus::DONE)
                  : TransferStatus::DONE;
}

// Direct Transfer uploads and sessions: a status nobody names is an error.
TransferStatus strict_status(const Row& row)
{
    // The raw value is kept beside its integer form so that the error can show what the column
    // held: a null is shown as "None", anything else by its repr. The throw leaves through the
    // caller, so one such row makes a whole list of Direct Transfer uploads or sessions fail.
    const SqlValue& value = row.value(QStringLiteral("status"));
    const auto stored = value.to_int();
    const auto status = stored ? transfer_status_from(int(*stored)) : std::nullopt;
    if (!status) {
        throw ValueError(QStringLiteral("%1 is not a valid TransferStatus")
                             .arg(value.is_null() ? QStringLiteral("None") : value.repr()));
    }
    return *status;
}

// ----------------------------------------------------------------- JSON columns

// The temporary S3 credentials of a batch are kept in the stored form of
// secrets, never in the clear: the file, its write-ahead log and its backups
// would hold them long after the upload. Rows of older versions hold them in
// the clear and are read as they are.
const char* const BATCH_SECRETS[] = { "awsSecretAccessKey", "awsSessionToken" };
// batch_text() encrypts with this and stored_batch() decrypts with it, so both must go on using
// the same value for stored rows to stay readable.
const QString BATCH_SECRETS_KEY = QStringLiteral("batch_credentials");
// Key inside "extraInfo" that groups the encrypted values. Its presence is how stored_batch()
// tells a row that needs decrypting from one to return as it is.
const QString SECURED = QStringLiteral("secured");
const QString EXTRA_INFO = QStringLiteral("extraInfo");

// The batch as stored: its files are never kept.
QString batch_text(const QJsonObject& batch)
{
    // Works on a copy, so the batch the caller goes on using keeps its blobs and its readable
    // credentials. For example {"blobs": [...], "extraInfo": {"bucket": "b", "awsSessionToken":
    // "t"}} is stored as {"extraInfo": {"bucket": "b", "secured": {"awsSessionToken": <encrypted
    // t>}}}.
    QJsonObject stored = batch;
    stored.remove(QStringLiteral("blobs"));
    QJsonObject info = stored.value(EXTRA_INFO).toObject();
    QJsonObject secured;
    for (const char* name : BATCH_SECRETS) {
        const QString key = QString::fromLatin1(name);
        // A credential that is absent or not a string is passed over, and stays in info as it was.
        if (!info.value(key).isString())
            continue;
        // take() removes the readable value from info in the same step that encrypts it, so the
        // text written below cannot hold both forms.
        secured.insert(key,
            QString::fromLatin1(qferrow::encrypt(info.take(key).toString(), BATCH_SECRETS_KEY)));
    }
    // With nothing encrypted, extraInfo is not written back: a batch without that key does not
    // gain an empty one, and stored_batch() finds no marker to act on.
    if (!secured.isEmpty()) {
        info.insert(SECURED, secured);
        stored.insert(EXTRA_INFO, info);
    }
    return QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact));
}

// Compact text with the object's keys in QJsonObject's sorted order, so equal objects give equal
// text. end_direct_transfer_item() relies on this when it looks for an item by comparing the data
// column with the text.
QString object_text(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An object stored as JSON text; no value for null or for text that holds no object.
std::optional<QJsonObject> stored_object(const Row& row, const QString& column)
{
    // Null and empty text mean "nothing stored" and return without a warning; text that fails to
    // parse, or that parses to something other than an object such as an array, is logged below.
    const auto text = row.optional_text(column);
    if (!text || text->isEmpty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        log->warn("Ignoring the {} column that holds no JSON object: {}", column.toStdString(),
            repr(text->left(80)).toStdString());
        return std::nullopt;
    }
    return document.object();
}

// The batch of a row, its credentials readable again. Credentials that
// cannot be read (another installation's) are left out: the upload asks
// the server for new ones.
std::optional<QJsonObject> stored_batch(const Row& row)
{
    // Undoes batch_text(), except for the blobs, which were not stored. No value comes back when
    // the column holds no object, and a batch without the "secured" group is returned unchanged.
    std::optional<QJsonObject> batch = stored_object(row, QStringLiteral("batch"));
    if (!batch || !batch->value(EXTRA_INFO).toObject().contains(SECURED))
        return batch;
    QJsonObject info = batch->value(EXTRA_INFO).toObject();
    // take() drops the encrypted group from info, so callers see the credentials under their usual
    // names or not at all.
    const QJsonObject secured = info.take(SECURED).toObject();
    for (auto it = secured.begin(); it != secured.end(); ++it) {
        const auto secret = qferrow::decrypt(it.value().toString(), BATCH_SECRETS_KEY);
        // The bytes must survive a round trip through QString: fromUtf8() replaces invalid
        // sequences instead of failing, so comparing text.toUtf8() with the original bytes is what
        // detects a decryption that gave something other than text. An empty result is left out
        // too.
        const QString text = secret ? QString::fromUtf8(secret->value) : QString();
        if (secret && !secret->value.isEmpty() && text.toUtf8() == secret->value)
            info.insert(it.key(), text);
        else
            log->warn("The stored {} of an upload batch cannot be read", it.key().toStdString());
    }
    // info is a detached copy, so the change has to be put back into the batch.
    batch->insert(EXTRA_INFO, info);
    return batch;
}

// ----------------------------------------------------------------- records

QString last_component(const QString& path)
{
    // Unlike sql::last_component(), trailing slashes are dropped first: "/docs/a/" gives "a",
    // where the other would give an empty name. "/" itself gives "", and a path without a slash
    // comes back whole, since lastIndexOf() returns -1 and mid(0) keeps everything.
    QString clean = QDir::fromNativeSeparators(path);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return clean.mid(clean.lastIndexOf(QLatin1Char('/')) + 1);
}

// Columns are read by name, so the SELECT feeding this must supply them all; the callers use
// SELECT *. An unnamed status becomes DONE here rather than an error.
Download download_from(const Row& row)
{
    Download download(row.optional_integer(QStringLiteral("uid")), row.text(QStringLiteral("path")),
        lenient_status(row), row.text(QStringLiteral("engine")));
    download.is_direct_edit = row.integer(QStringLiteral("is_direct_edit")) != 0;
    download.progress = row.real(QStringLiteral("progress"));
    download.filesize = row.integer(QStringLiteral("filesize"));
    download.doc_pair = row.optional_integer(QStringLiteral("doc_pair"));
    download.tmpname = row.optional_text(QStringLiteral("tmpname"));
    download.url = row.optional_text(QStringLiteral("url"));
    return download;
}

// direct_transfer comes from the caller's WHERE clause, not from the row. It sets the flag of the
// result and also decides how an unnamed status is handled: an exception for a Direct Transfer,
// DONE otherwise.
Upload upload_from(const Row& row, bool direct_transfer)
{
    const TransferStatus status = direct_transfer ? strict_status(row) : lenient_status(row);
    Upload upload(row.optional_integer(QStringLiteral("uid")), row.text(QStringLiteral("path")),
        status, row.text(QStringLiteral("engine")));
    upload.is_direct_edit = row.integer(QStringLiteral("is_direct_edit")) != 0;
    upload.is_direct_transfer = direct_transfer;
    upload.progress = row.real(QStringLiteral("progress"));
    upload.filesize = row.integer(QStringLiteral("filesize"));
    upload.doc_pair = row.optional_integer(QStringLiteral("doc_pair"));
    // A batch column that is null or unreadable becomes an empty object, so users of Upload test
    // for an empty batch and not for a missing one.
    upload.batch = stored_batch(row).value_or(QJsonObject());
    upload.chunk_size = row.integer(QStringLiteral("chunk_size"));
    upload.remote_parent_path = row.text(QStringLiteral("remote_parent_path"));
    upload.remote_parent_ref = row.text(QStringLiteral("remote_parent_ref"));
    upload.request_uid = row.optional_text(QStringLiteral("request_uid"));
    return upload;
}

// Reads the columns named in SESSION_COLUMNS; a field added here needs its column added there as
// well. A status nobody names makes this throw.
Session session_from(const Row& row)
{
    Session session;
    session.uid = row.integer(QStringLiteral("uid"));
    session.remote_path = row.text(QStringLiteral("remote_path"));
    session.remote_ref = row.text(QStringLiteral("remote_ref"));
    session.status = strict_status(row);
    session.uploaded_items = row.integer(QStringLiteral("uploaded"));
    session.total_items = row.integer(QStringLiteral("total"));
    session.engine = row.text(QStringLiteral("engine"));
    session.created_on = row.text(QStringLiteral("created_on"));
    session.completed_on = row.optional_text(QStringLiteral("completed_on"));
    session.description = row.text(QStringLiteral("description"));
    session.planned_items = row.integer(QStringLiteral("planned_items"));
    return session;
}

// Integers, reals and texts keep their type; null and any other kind of value give an invalid
// QVariant.
QVariant variant(const SqlValue& value)
{
    if (const auto number = std::get_if<qint64>(&value.variant()))
        return *number;
    if (const auto real = std::get_if<double>(&value.variant()))
        return *real;
    if (const auto text = std::get_if<QString>(&value.variant()))
        return *text;
    return {};
}

// The keys of the map are the column names themselves, so renaming a column in SESSION_COLUMNS
// renames a key its readers look up.
QVariantMap session_map(const Row& row)
{
    QVariantMap map;
    for (const QString& column : row.columns())
        map.insert(column, variant(row.value(column)));
    // Replaces the raw value copied by the loop. strict_status() throws on an unnamed status, so a
    // map that is returned holds one that TransferStatus knows.
    map.insert(QStringLiteral("status"), to_stored(strict_status(row)));
    return map;
}

// Shared by session_from(), which reads these names one by one, and by session_map(), which copies
// whatever is listed. The condition in SESSION_UPLOADS below goes through States, so an upload
// whose doc_pair is null, or whose pair row is already deleted, does not belong to any session for
// these statements.
const QString SESSION_COLUMNS = QStringLiteral(
    "uid, status, remote_path, remote_ref, uploaded, total, engine, created_on, completed_on, "
    "description, planned_items");

// The items of a session on the server, for a statement whose parameter is its uid.
const QString LINKED_ITEMS
    = QStringLiteral("SELECT COUNT(*) FROM SessionItems WHERE session_id = ?");

// Uploads of the session's pairs.
const QString SESSION_UPLOADS
    = QStringLiteral("doc_pair IN (SELECT id FROM States WHERE session = ?)");

} // namespace

// ----------------------------------------------------------------- reading transfers

QVector<Download> EngineDAO::get_downloads() const
{
    // Ordered by uid so that the list keeps the same order from one call to the next.
    auto cursor = read_cursor();
    cursor.execute(QStringLiteral("SELECT * FROM Downloads ORDER BY uid"));
    QVector<Download> downloads;
    for (const Row& row : cursor.fetchall())
        downloads << download_from(row);
    return downloads;
}

QVector<Upload> EngineDAO::get_uploads() const
{
    auto cursor = read_cursor();
    // IFNULL makes a row whose flag is null count as a sync or Direct Edit upload.
    // get_dt_uploads() asks for exactly 1, so the two lists share no row.
    cursor.execute(QStringLiteral(
        "SELECT * FROM Uploads WHERE IFNULL(is_direct_transfer, 0) = 0 ORDER BY uid"));
    QVector<Upload> uploads;
    for (const Row& row : cursor.fetchall())
        uploads << upload_from(row, false);
    return uploads;
}

QVector<Download> EngineDAO::get_downloads(int limit) const
{
    auto cursor = read_cursor();
    // SQLite reads a negative limit as no limit, and 0 gives an empty list.
    cursor.execute(QStringLiteral("SELECT * FROM Downloads ORDER BY uid LIMIT ?"), { limit });
    QVector<Download> downloads;
    for (const Row& row : cursor.fetchall())
        downloads << download_from(row);
    return downloads;
}

QVector<Upload> EngineDAO::get_uploads(int limit) const
{
    auto cursor = read_cursor();
    // The direct transfer filter applies before LIMIT, so Direct Transfer rows do not use up
    // places in the result.
    cursor.execute(QStringLiteral("SELECT * FROM Uploads WHERE IFNULL(is_direct_transfer, 0) = 0 "
                                  "ORDER BY uid LIMIT ?"),
        { limit });
    QVector<Upload> uploads;
    for (const Row& row : cursor.fetchall())
        uploads << upload_from(row, false);
    return uploads;
}

QVector<Upload> EngineDAO::get_dt_uploads() const
{
    auto cursor = read_cursor();
    // A null flag does not match here; such rows are listed by get_uploads(). Mapping is strict,
    // so one row with an unnamed status makes the call throw instead of returning the others.
    cursor.execute(
        QStringLiteral("SELECT * FROM Uploads WHERE is_direct_transfer = 1 ORDER BY uid"));
    QVector<Upload> uploads;
    for (const Row& row : cursor.fetchall())
        uploads << upload_from(row, true);
    return uploads;
}

QVector<QVariantMap> EngineDAO::get_dt_uploads_raw(int limit, bool chunked) const
{
    auto cursor = read_cursor();
    // The first parameter switches the size test off: with chunked false, "0 = 0" is true and the
    // sizes are not compared. With chunked true a file of 50 with a chunk_size of 20 is kept,
    // while one of 20 with a chunk_size of 20 is left out, since it fits in a single chunk.
    cursor.execute(
        QStringLiteral("SELECT uid, path, filesize, status, engine, progress, doc_pair, "
                       "remote_parent_path, remote_parent_ref FROM Uploads "
                       "WHERE is_direct_transfer = 1 AND (? = 0 OR filesize > chunk_size) "
                       "ORDER BY uid LIMIT ?"),
        { chunked, limit });
    QVector<QVariantMap> uploads;
    for (const Row& row : cursor.fetchall()) {
        // Built by hand rather than copied from the row: the path is reduced to a name and the
        // status is checked. The batch is neither selected nor decrypted, which keeps this listing
        // lighter than get_dt_uploads() and its credentials out of the map.
        uploads << QVariantMap {
            { QStringLiteral("uid"), row.integer(QStringLiteral("uid")) },
            { QStringLiteral("name"), last_component(row.text(QStringLiteral("path"))) },
            { QStringLiteral("filesize"), row.integer(QStringLiteral("filesize")) },
            { QStringLiteral("status"), to_stored(strict_status(row)) },
            { QStringLiteral("engine"), row.text(QStringLiteral("engine")) },
            { QStringLiteral("progress"), row.real(QStringLiteral("progress")) },
            { QStringLiteral("doc_pair"), variant(row.value(QStringLiteral("doc_pair"))) },
            { QStringLiteral("remote_parent_path"),
                row.text(QStringLiteral("remote_parent_path")) },
            { QStringLiteral("remote_parent_ref"), row.text(QStringLiteral("remote_parent_ref")) },
        };
    }
    return uploads;
}

QVector<Download> EngineDAO::get_downloads_with_status(TransferStatus status) const
{
    // Filters the mapped rows and not the SQL column: a row whose status is null or unnamed reads
    // as DONE and so is found when DONE is asked for. A WHERE on the stored number would miss it.
    QVector<Download> matching;
    for (const Download& download : get_downloads()) {
        if (download.status == status)
            matching << download;
    }
    return matching;
}

QVector<Upload> EngineDAO::get_uploads_with_status(TransferStatus status) const
{
    // As for downloads, the comparison is on the status after lenient mapping, and Direct Transfer
    // uploads are not searched.
    QVector<Upload> matching;
    for (const Upload& upload : get_uploads()) {
        if (upload.status == status)
            matching << upload;
    }
    return matching;
}

QVector<Upload> EngineDAO::get_dt_uploads_with_status(TransferStatus status) const
{
    // Every Direct Transfer upload is mapped before the filter, so a row with an unnamed status
    // throws even when another status was asked for.
    QVector<Upload> matching;
    for (const Upload& upload : get_dt_uploads()) {
        if (upload.status == status)
            matching << upload;
    }
    return matching;
}

namespace {

// Zero counts as "not given", the same as no value.
bool given(const std::optional<qint64>& id)
{
    return id && *id != 0;
}

// The condition and value of a lookup, trying the keys in the order given;
// no value when none of them is given.
std::optional<std::pair<QString, SqlValue>> lookup_key(
    const EngineDAO::TransferLookup& lookup, bool pair_before_path)
{
    // The first key given decides alone; there is no second try with another key if it finds no
    // row. With doc_pair 7 and path "/a", uploads are searched by pair and downloads by path. The
    // text returned is one of three fixed conditions, and the value travels apart from it to be
    // bound as a parameter.
    if (given(lookup.uid))
        return std::make_pair(QStringLiteral("uid = ?"), SqlValue(*lookup.uid));
    const bool has_path = lookup.path.has_value();
    if (pair_before_path && given(lookup.doc_pair))
        return std::make_pair(QStringLiteral("doc_pair = ?"), SqlValue(*lookup.doc_pair));
    // A path counts as given as soon as it has a value, even an empty one, unlike the ids, where 0
    // is skipped.
    if (has_path)
        return std::make_pair(QStringLiteral("path = ?"), SqlValue::path(*lookup.path));
    if (given(lookup.doc_pair))
        return std::make_pair(QStringLiteral("doc_pair = ?"), SqlValue(*lookup.doc_pair));
    return std::nullopt;
}

} // namespace

std::optional<Download> EngineDAO::get_download(const TransferLookup& lookup) const
{
    // For downloads the path is tried before the pair.
    const auto key = lookup_key(lookup, false);
    if (!key)
        return std::nullopt;
    auto cursor = read_cursor();
    // Several rows may match a path or a pair; the lowest uid wins, which keeps the answer stable
    // between calls.
    cursor.execute(
        QStringLiteral("SELECT * FROM Downloads WHERE %1 ORDER BY uid LIMIT 1").arg(key->first),
        { key->second });
    const auto row = cursor.fetchone();
    return row ? std::optional<Download>(download_from(*row)) : std::nullopt;
}

std::optional<Upload> EngineDAO::get_upload(const TransferLookup& lookup) const
{
    // For uploads the pair is tried before the path, the reverse of get_download().
    const auto key = lookup_key(lookup, true);
    if (!key)
        return std::nullopt;
    auto cursor = read_cursor();
    // The direct transfer test stays in front of whichever key is used, so even a lookup by uid
    // gives nothing when that uid is a Direct Transfer upload; get_dt_upload() is the one that
    // finds it.
    cursor.execute(
        QStringLiteral("SELECT * FROM Uploads WHERE IFNULL(is_direct_transfer, 0) = 0 AND %1 "
                       "ORDER BY uid LIMIT 1")
            .arg(key->first),
        { key->second });
    const auto row = cursor.fetchone();
    return row ? std::optional<Upload>(upload_from(*row, false)) : std::nullopt;
}

std::optional<Upload> EngineDAO::get_dt_upload(const TransferLookup& lookup) const
{
    // Same key order as get_upload(), over the other half of the table, and with strict reading of
    // the status.
    const auto key = lookup_key(lookup, true);
    if (!key)
        return std::nullopt;
    auto cursor = read_cursor();
    cursor.execute(QStringLiteral("SELECT * FROM Uploads WHERE is_direct_transfer = 1 AND %1 "
                                  "ORDER BY uid LIMIT 1")
                       .arg(key->first),
        { key->second });
    const auto row = cursor.fetchone();
    return row ? std::optional<Upload>(upload_from(*row, true)) : std::nullopt;
}

// ----------------------------------------------------------------- writing transfers

void EngineDAO::save_download(Download& download)
{
    // One row per file synchronised down: committed with the other
    // processors' writes of the moment.
    run_grouped([&download](AutoRetryCursor& cursor) {
        // Progress is not among the columns, so a new row starts from the table's default whatever
        // download.progress holds.
        cursor.execute(QStringLiteral("INSERT INTO Downloads (path, status, engine, doc_pair, "
                                      "filesize, is_direct_edit, tmpname, url) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
            { SqlValue::path(download.path), to_stored(download.status), download.engine,
                download.doc_pair, download.filesize, download.is_direct_edit, download.tmpname,
                download.url });
        // Read inside the group, straight after the INSERT: another insert on the same connection
        // would change lastrowid().
        download.uid = cursor.lastrowid();
    });
    Q_EMIT transferUpdated();
}

namespace {

// The status is an argument of its own because save_dt_upload() may store another one than
// upload.status. The batch passes through batch_text(), so its credentials are encrypted on this
// path as they are in update_upload(). The caller provides the lock or the group, and takes the
// new uid from the return value.
qint64 insert_upload(AutoRetryCursor& cursor, const Upload& upload, TransferStatus status)
{
    cursor.execute(
        QStringLiteral("INSERT INTO Uploads (path, status, engine, is_direct_edit, "
                       "is_direct_transfer, filesize, batch, chunk_size, remote_parent_path, "
                       "remote_parent_ref, doc_pair, request_uid) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        { SqlValue::path(upload.path), to_stored(status), upload.engine, upload.is_direct_edit,
            upload.is_direct_transfer, upload.filesize, batch_text(upload.batch), upload.chunk_size,
            upload.remote_parent_path, upload.remote_parent_ref, upload.doc_pair,
            upload.request_uid });
    return cursor.lastrowid();
}

} // namespace

void EngineDAO::save_upload(Upload& upload)
{
    {
        // The inner block ends the guard's life before the signal is sent; moving the emit inside
        // would run directly connected slots under the lock.
        Guard guard(lock());
        auto cursor = write_cursor();
        upload.uid = insert_upload(cursor, upload, upload.status);
    }
    if (upload.is_direct_transfer)
        Q_EMIT directTransferUpdated();
    else
        Q_EMIT transferUpdated();
}

void EngineDAO::save_dt_upload(Upload& upload, bool content_sent)
{
    // Two ways in. With the content already sent, the row replaces any earlier one of the pair and
    // is not created if the pair or its session is gone. Otherwise a row is inserted in every
    // case, with the status of the session, or CANCELLED if none is found.
    if (content_sent) {
        // Given to the row once committed.
        std::optional<TransferStatus> status;
        qint64 uid = 0;
        run_grouped([&](AutoRetryCursor& cursor) {
            // The result lives outside the lambda, so it is cleared on entry: a repeated run must
            // not start from the status an earlier one found.
            status.reset();
            if (upload.doc_pair) {
                cursor.execute(
                    QStringLiteral("DELETE FROM Uploads WHERE doc_pair = ?"), { *upload.doc_pair });
                // The join gives a row when both the pair and its session still exist. A session
                // with a null or unnamed status is taken as CANCELLED, which is different from no
                // row: the upload is then still inserted, with that status.
                cursor.execute(
                    QStringLiteral("SELECT Sessions.status AS status FROM States JOIN Sessions "
                                   "ON Sessions.uid = States.session WHERE States.id = ?"),
                    { *upload.doc_pair });
                if (const auto row = cursor.fetchone()) {
                    const auto stored = row->optional_integer(QStringLiteral("status"));
                    status = stored
                        ? transfer_status_from(int(*stored)).value_or(TransferStatus::CANCELLED)
                        : TransferStatus::CANCELLED;
                }
            }
            // Cancelled with its session: the item is gone, and so is its row.
            if (!status)
                return;
            // A running session leaves the upload its own status; any other session status
            // replaces it. A pause that came while the content was being sent is thus kept:
            // session PAUSED and upload ONGOING store PAUSED.
            if (*status == TransferStatus::ONGOING)
                status = upload.status;
            uid = insert_upload(cursor, upload, *status);
        });
        // Nothing was inserted, so upload.uid is left alone and no signal is sent; the CANCELLED
        // status is how the caller learns of it. An upload without a doc_pair ends here too.
        if (!status) {
            upload.status = TransferStatus::CANCELLED;
            return;
        }
        upload.uid = uid;
        upload.status = *status;
        Q_EMIT directTransferUpdated();
        return;
    }
    {
        // The lock covers both the reading of the session's status and the INSERT. Without it
        // pause_session() could run between the two, and an ONGOING upload would appear in a
        // paused session.
        Guard guard(lock());
        auto cursor = write_cursor();
        // An upload of a paused or cancelled session starts as its session is.
        TransferStatus status = TransferStatus::CANCELLED;
        if (upload.doc_pair) {
            cursor.execute(
                QStringLiteral("SELECT Sessions.status AS status FROM States JOIN Sessions "
                               "ON Sessions.uid = States.session WHERE States.id = ?"),
                { *upload.doc_pair });
            if (const auto row = cursor.fetchone()) {
                if (const auto stored = row->optional_integer(QStringLiteral("status")))
                    status = transfer_status_from(int(*stored)).value_or(TransferStatus::CANCELLED);
            }
        }
        const qint64 uid = insert_upload(cursor, upload, status);
        upload.uid = uid;
        // The caller's status is taken from the row just written, and may therefore differ from
        // the one it passed in: for a paused session upload.status comes back as PAUSED, and the
        // caller must look at it before going on.
        cursor.execute(QStringLiteral("SELECT status FROM Uploads WHERE uid = ?"), { uid });
        const auto row = cursor.fetchone();
        const auto stored = row ? row->optional_integer(QStringLiteral("status")) : std::nullopt;
        upload.status = stored
            ? transfer_status_from(int(*stored)).value_or(TransferStatus::CANCELLED)
            : TransferStatus::CANCELLED;
    }
    Q_EMIT directTransferUpdated();
}

void EngineDAO::update_upload(const Upload& upload)
{
    // Writes the batch alone, with its credentials encrypted again, and sends no signal. A uid
    // that no longer exists changes nothing and is not reported.
    Guard guard(lock());
    write_cursor().execute(QStringLiteral("UPDATE Uploads SET batch = ? WHERE uid = ?"),
        { batch_text(upload.batch), upload.uid });
}

void EngineDAO::update_upload_requestid(const Upload& upload)
{
    Guard guard(lock());
    write_cursor().execute(QStringLiteral("UPDATE Uploads SET request_uid = ? WHERE uid = ?"),
        { upload.request_uid, upload.uid });
}

void EngineDAO::set_transfer_doc(
    const QString& nature, qint64 transfer_uid, const QString& engine_uid, qint64 doc_pair)
{
    // Resolved before the lock is taken, so an unknown nature throws without touching the store.
    // The other methods that take a nature do the same.
    const QString table = table_of(nature);
    Guard guard(lock());
    write_cursor().execute(
        QStringLiteral("UPDATE %1 SET doc_pair = ?, engine = ? WHERE uid = ?").arg(table),
        { doc_pair, engine_uid, transfer_uid });
}

void EngineDAO::set_transfer_progress(const QString& nature, const Transfer& transfer)
{
    // Progress is written without a signal; a view that shows it has to read it again by itself.
    const QString table = table_of(nature);
    Guard guard(lock());
    write_cursor().execute(QStringLiteral("UPDATE %1 SET progress = ? WHERE uid = ?").arg(table),
        { transfer.progress, transfer.uid });
}

void EngineDAO::set_transfer_status(const QString& nature, const Transfer& transfer)
{
    const QString table = table_of(nature);
    {
        Guard guard(lock());
        write_cursor().execute(QStringLiteral("UPDATE %1 SET status = ? WHERE uid = ?").arg(table),
            { to_stored(transfer.status), transfer.uid });
    }
    // Whatever the nature: the transfer list refreshes on its own schedule.
    Q_EMIT directTransferUpdated();
}

// Status and progress go in one statement, so no reader sees a paused transfer with its old
// progress. is_direct_transfer does not filter rows: it picks the signal to send.
void EngineDAO::pause_transfer(
    const QString& nature, qint64 uid, double progress, bool is_direct_transfer)
{
    const QString table = table_of(nature);
    {
        Guard guard(lock());
        write_cursor().execute(
            QStringLiteral("UPDATE %1 SET status = ?, progress = ? WHERE uid = ?").arg(table),
            { to_stored(TransferStatus::PAUSED), progress, uid });
    }
    if (is_direct_transfer)
        Q_EMIT directTransferUpdated();
    else
        Q_EMIT transferUpdated();
}

// Progress is left as pause_transfer() stored it. This changes the row and sends a signal, but
// does not queue the pair again, as resume_session() does.
void EngineDAO::resume_transfer(const QString& nature, qint64 uid, bool is_direct_transfer)
{
    const QString table = table_of(nature);
    {
        Guard guard(lock());
        write_cursor().execute(QStringLiteral("UPDATE %1 SET status = ? WHERE uid = ?").arg(table),
            { to_stored(TransferStatus::ONGOING), uid });
    }
    if (is_direct_transfer)
        Q_EMIT directTransferUpdated();
    else
        Q_EMIT transferUpdated();
}

// Moves ONGOING transfers of both tables to SUSPENDED and leaves the others alone, so a transfer
// paused by pause_transfer() stays PAUSED. The transaction makes the two updates take effect
// together.
void EngineDAO::suspend_transfers()
{
    int changed = 0;
    {
        sql::Transaction tx(*this);
        auto& cursor = tx.cursor();
        // Bound in the order of the placeholders: the new status for SET, then the old one for
        // WHERE.
        const Params statuses { to_stored(TransferStatus::SUSPENDED),
            to_stored(TransferStatus::ONGOING) };
        cursor.execute(
            QStringLiteral("UPDATE Downloads SET status = ? WHERE status = ?"), statuses);
        // rowcount() speaks of the last statement, so it is added up before the next execute().
        // Two downloads and one upload give 3.
        changed += cursor.rowcount();
        cursor.execute(QStringLiteral("UPDATE Uploads SET status = ? WHERE status = ?"), statuses);
        changed += cursor.rowcount();
        tx.commit();
    }
    if (changed == 0)
        return;
    // The Uploads statement covers Direct Transfer rows as well and the total does not tell them
    // apart, so both signals are sent.
    Q_EMIT transferUpdated();
    Q_EMIT directTransferUpdated();
}

void EngineDAO::remove_transfer(const QString& nature, std::optional<qint64> doc_pair,
    const std::optional<QString>& path, bool is_direct_transfer)
{
    const QString table = table_of(nature);
    // At least one key is required: without it there is no condition to delete by, so the call is
    // logged and dropped instead of emptying the table.
    if (!doc_pair && !path) {
        log->error("remove_transfert({}, {}, {}, {})", repr(nature).toStdString(),
            repr(doc_pair).toStdString(), repr(path).toStdString(),
            repr(is_direct_transfer).toStdString());
        return;
    }
    int removed = 0;
    {
        Guard guard(lock());
        auto cursor = write_cursor();
        // The pair wins when both keys are given, and the path is then ignored. Unlike in the
        // lookups above, a doc_pair of 0 counts as given here. More than one row may go.
        if (doc_pair)
            cursor.execute(
                QStringLiteral("DELETE FROM %1 WHERE doc_pair = ?").arg(table), { *doc_pair });
        else
            cursor.execute(QStringLiteral("DELETE FROM %1 WHERE path = ?").arg(table),
                { SqlValue::path(*path) });
        removed = cursor.rowcount();
    }
    // Nothing deleted means nothing to refresh, so repeated calls for the same transfer stay
    // silent.
    if (removed == 0)
        return;
    if (is_direct_transfer)
        Q_EMIT directTransferUpdated();
    else
        Q_EMIT transferUpdated();
}

// ----------------------------------------------------------------- sessions

qint64 EngineDAO::create_session(const QString& remote_path, const QString& remote_ref,
    qint64 total, const QString& engine_uid, const QString& description)
{
    qint64 uid = 0;
    {
        Guard guard(lock());
        auto cursor = write_cursor();
        // total is stored twice, as total and as planned_items. The two part later:
        // cancel_session() lowers total to what reached the server but leaves planned_items alone.
        // The uploaded count is not listed and takes the column's default.
        cursor.execute(QStringLiteral("INSERT INTO Sessions (status, remote_path, remote_ref, "
                                      "total, engine, description, planned_items) "
                                      "VALUES (?, ?, ?, ?, ?, ?, ?)"),
            { to_stored(TransferStatus::ONGOING), remote_path, remote_ref, total, engine_uid,
                description, total });
        uid = cursor.lastrowid();
    }
    Q_EMIT sessionUpdated(false);
    return uid;
}

std::optional<Session> EngineDAO::get_session(qint64 uid) const
{
    // No value means no such row. A row with an unnamed status throws instead, through
    // session_from().
    auto cursor = read_cursor();
    cursor.execute(
        QStringLiteral("SELECT %1 FROM Sessions WHERE uid = ?").arg(SESSION_COLUMNS), { uid });
    const auto row = cursor.fetchone();
    return row ? std::optional<Session>(session_from(*row)) : std::nullopt;
}

QVector<QVariantMap> EngineDAO::get_active_sessions_raw() const
{
    auto cursor = read_cursor();
    // Active means ONGOING or PAUSED; get_active_sessions_count() uses the same pair, and the two
    // must change together for the count to fit the list.
    cursor.execute(QStringLiteral("SELECT %1 FROM Sessions WHERE status IN (?, ?) ORDER BY uid")
                       .arg(SESSION_COLUMNS),
        { to_stored(TransferStatus::ONGOING), to_stored(TransferStatus::PAUSED) });
    QVector<QVariantMap> sessions;
    for (const Row& row : cursor.fetchall())
        sessions << session_map(row);
    return sessions;
}

QVector<QVariantMap> EngineDAO::get_completed_sessions_raw(int limit) const
{
    auto cursor = read_cursor();
    // CURRENT_TIMESTAMP has a resolution of one second, so sessions that close together can share
    // a completion time; uid then puts the newer one first. SQLite sorts nulls last in descending
    // order, so a session without a completion time comes at the end.
    cursor.execute(QStringLiteral("SELECT %1 FROM Sessions WHERE status IN (?, ?) "
                                  "ORDER BY completed_on DESC, uid DESC LIMIT ?")
                       .arg(SESSION_COLUMNS),
        { to_stored(TransferStatus::DONE), to_stored(TransferStatus::CANCELLED), limit });
    QVector<QVariantMap> sessions;
    for (const Row& row : cursor.fetchall())
        sessions << session_map(row);
    return sessions;
}

qint64 EngineDAO::get_active_sessions_count() const
{
    auto cursor = read_cursor();
    // The result is read through its alias, so "count" must be the same in the SQL and in the call
    // below.
    cursor.execute(QStringLiteral("SELECT COUNT(*) AS count FROM Sessions WHERE status IN (?, ?)"),
        { to_stored(TransferStatus::ONGOING), to_stored(TransferStatus::PAUSED) });
    const auto row = cursor.fetchone();
    return row ? row->integer(QStringLiteral("count")) : 0;
}

qint64 EngineDAO::get_completed_sessions_count() const
{
    auto cursor = read_cursor();
    // Same statuses as get_completed_sessions_raw(), but without its limit, so the number may
    // exceed the length of that list.
    cursor.execute(QStringLiteral("SELECT COUNT(*) AS count FROM Sessions WHERE status IN (?, ?)"),
        { to_stored(TransferStatus::DONE), to_stored(TransferStatus::CANCELLED) });
    const auto row = cursor.fetchone();
    return row ? row->integer(QStringLiteral("count")) : 0;
}

namespace {

// Any status other than DONE and CANCELLED counts as open, which is wider than the ONGOING and
// PAUSED of the active list.
bool is_open(TransferStatus status)
{
    return status != TransferStatus::DONE && status != TransferStatus::CANCELLED;
}

// Writes the counts and status of a session; `closing` stamps its completion.
void write_counts(AutoRetryCursor& cursor, const Session& session, bool closing)
{
    // The counts are written as plain values, not as increments, so the caller must hold the lock,
    // or be in a group, from the moment it read the session: otherwise a count written in between
    // would be lost. With closing false the old completed_on is kept.
    cursor.execute(QStringLiteral("UPDATE Sessions SET uploaded = ?, total = ?, planned_items = ?, "
                                  "status = ?, completed_on = CASE WHEN ? THEN CURRENT_TIMESTAMP "
                                  "ELSE completed_on END WHERE uid = ?"),
        { session.uploaded_items, session.total_items, session.planned_items,
            to_stored(session.status), closing, session.uid });
}

} // namespace

// A session closes when its done count reaches its total, at or past it, so
// that an item counted twice cannot leave it open for ever. A session that
// is closed already keeps its status and completion time: an upload that
// ends just after a cancellation does not make it DONE.
std::optional<Session> EngineDAO::update_session(qint64 uid)
{
    std::optional<Session> session;
    {
        // Held from the read to the second read, so two items ending at once count as two: each
        // sees the value the other has written.
        Guard guard(lock());
        session = get_session(uid);
        if (!session)
            return std::nullopt;
        // With uploaded 2 and total 3, this gives 3, and 3 >= 3 closes the session as DONE. In a
        // session that is already closed the count still rises, while status and completion time
        // stay.
        session->uploaded_items += 1;
        const bool closing
            = is_open(session->status) && session->uploaded_items >= session->total_items;
        if (closing)
            session->status = TransferStatus::DONE;
        auto cursor = write_cursor();
        write_counts(cursor, *session, closing);
        // Read again because completed_on is set by the database when the session closes.
        session = get_session(uid);
    }
    Q_EMIT sessionUpdated(false);
    return session;
}

namespace {

// Takes items out of a session, with neither count going below zero, and closes it if what is left
// is already uploaded. Total 5, uploaded 3 and count 2 leave 3 of 3, so DONE; total 2, uploaded 0
// and count 2 leave nothing, so CANCELLED. The session passed in is changed as well as the row.
void decrease_counts(AutoRetryCursor& cursor, Session& session, qint64 count)
{
    session.total_items = std::max<qint64>(session.total_items - count, 0);
    session.planned_items = std::max<qint64>(session.planned_items - count, 0);
    const bool closing = is_open(session.status) && session.uploaded_items >= session.total_items;
    if (closing)
        session.status = session.total_items > 0 ? TransferStatus::DONE : TransferStatus::CANCELLED;
    write_counts(cursor, session, closing);
}

} // namespace

std::optional<Session> EngineDAO::decrease_session_counts(qint64 uid, qint64 count)
{
    std::optional<Session> session;
    {
        Guard guard(lock());
        session = get_session(uid);
        if (!session)
            return std::nullopt;
        auto cursor = write_cursor();
        // A negative count is taken as 0, since subtracting it would raise the totals.
        decrease_counts(cursor, *session, std::max<qint64>(count, 0));
        session = get_session(uid);
    }
    Q_EMIT sessionUpdated(false);
    return session;
}

// Ends one item in a single group of writes: lists it among the session's items, deletes its
// upload and pair rows, then adjusts the session's counts. Returns the session if its counts
// changed, else no value. item may be null or empty when there is nothing to list; recursive also
// removes the pairs below a folder.
std::optional<Session> EngineDAO::end_direct_transfer_item(
    const DocPair& pair, bool cancelled, bool recursive, const QJsonObject* item)
{
    std::optional<Session> session;
    // Written out before the lock: other processors wait for it, not for this.
    const bool listed = item && !item->isEmpty();
    const QString item_uid = listed ? item->value(QLatin1String("uid")).toString() : QString();
    const QString item_text = listed ? object_text(*item) : QString();
    // linked, removed and the other working values are declared inside the lambda, so each run of
    // it starts afresh; session alone is outside, and is assigned again below.
    run_grouped([&](AutoRetryCursor& cursor) {
        bool linked = false;
        if (listed) {
            // As store_session_item, without marking a row deleted below.
            bool stored = false;
            // An item without a uid cannot be recognised as listed before, so it is inserted
            // without a check.
            if (!item_uid.isEmpty()) {
                cursor.execute(
                    QStringLiteral("SELECT remote_ref FROM States WHERE id = ?"), { pair.id });
                const auto row = cursor.fetchone();
                if (row) {
                    // A pair whose remote_ref equals the item's uid was listed by
                    // store_session_item(), which sets the two together.
                    stored = row->optional_text(QStringLiteral("remote_ref")) == item_uid;
                } else {
                    // Its row went with the session's cancellation: the item
                    // may have been listed before it.
                    cursor.execute(QStringLiteral("SELECT COUNT(*) FROM SessionItems "
                                                  "WHERE session_id = ? AND data = ?"),
                        { pair.session, item_text });
                    const auto listed_before = cursor.fetchone();
                    stored = listed_before && listed_before->at(0).to_int().value_or(0) > 0;
                }
            }
            if (!stored) {
                cursor.execute(
                    QStringLiteral("INSERT INTO SessionItems (session_id, data) VALUES (?, ?)"),
                    { pair.session, item_text });
                linked = true;
            }
        }
        qint64 removed = 0;
        // Deletes what lies below the folder, restricted to this session and to pairs in the
        // DIRECT state, so that synced pairs under the same path are not touched. The parameters
        // are joined in the order of the SQL text: session, state, then those of the subtree.
        if (recursive && pair.folderish) {
            const Clause subtree = local_subtree(pair);
            const QString below
                = QStringLiteral("session = ? AND local_state = ? AND ") + subtree.sql;
            const Params params
                = Params { pair.session, to_stored(LocalState::DIRECT) } + subtree.params;
            // Uploads go before States: the subquery finds them through the pair rows, and would
            // find none once those were deleted.
            cursor.execute(
                QStringLiteral(
                    "DELETE FROM Uploads WHERE doc_pair IN (SELECT id FROM States WHERE %1)")
                    .arg(below),
                params);
            cursor.execute(QStringLiteral("DELETE FROM States WHERE ") + below, params);
            removed += cursor.rowcount();
        }
        // Each pair row is counted by the statement that actually deletes it, so none enters
        // removed twice even if the subtree were to include the folder itself.
        cursor.execute(QStringLiteral("DELETE FROM Uploads WHERE doc_pair = ?"), { pair.id });
        cursor.execute(QStringLiteral("DELETE FROM States WHERE id = ?"), { pair.id });
        // False when the row was gone already, for instance with its session's cancellation. This
        // keeps an item that ends twice from being counted twice.
        const bool own = cursor.rowcount() > 0;
        if (own)
            removed += 1;
        session = get_session(pair.session);
        bool changed = false;
        bool closing = false;
        // Cancelled items leave the total instead of counting as uploaded: a folder removed with
        // four pairs below it takes 5 off. With nothing removed the counts stay as they are.
        if (session && cancelled && removed > 0) {
            decrease_counts(cursor, *session, removed);
            changed = true;
            closing = true; // it may have closed: read again below
        } else if (session && linked && session->status == TransferStatus::CANCELLED
            && session->completed_on) {
            // Linked after the session's cancellation was counted: the server
            // holds it, so the counts do.
            session->uploaded_items += 1;
            // Both counts rise by one, so uploaded stays within total, and closing is false so
            // that the time of the cancellation is kept.
            session->total_items += 1;
            write_counts(cursor, *session, false);
            changed = true;
        } else if (session && !cancelled && own && session->status != TransferStatus::CANCELLED) {
            // The usual ending: one more uploaded, and DONE once the total is reached. With 9 of
            // 10 before, this item closes the session. If it was DONE already, the count rises but
            // its completion time stays.
            session->uploaded_items += 1;
            closing = is_open(session->status) && session->uploaded_items >= session->total_items;
            if (closing)
                session->status = TransferStatus::DONE;
            write_counts(cursor, *session, closing);
            changed = true;
        }
        // Only a closing session has a value of the database's own (its
        // completion time): for the others the row is what was just written.
        if (!changed)
            session.reset();
        else if (closing)
            session = get_session(pair.session);
    });
    // Sent in every case, as upload rows may have gone even when the counts did not change; the
    // session signal depends on a change.
    Q_EMIT directTransferUpdated();
    if (session)
        Q_EMIT sessionUpdated(false);
    return session;
}

// Changes the status and nothing else: the session's uploads keep theirs, and completed_on is not
// stamped even for DONE or CANCELLED. SQLite counts the rows matched, so setting the status a
// session already has still sends the signal.
void EngineDAO::change_session_status(qint64 uid, TransferStatus status)
{
    int changed = 0;
    {
        Guard guard(lock());
        auto cursor = write_cursor();
        cursor.execute(QStringLiteral("UPDATE Sessions SET status = ? WHERE uid = ?"),
            { to_stored(status), uid });
        changed = cursor.rowcount();
    }
    if (changed > 0)
        Q_EMIT sessionUpdated(false);
}

void EngineDAO::pause_session(qint64 uid)
{
    int changed = 0;
    {
        // Session and uploads change in one transaction, so neither is seen paused without the
        // other. Uploads saved later take the status from the session, in save_dt_upload().
        sql::Transaction tx(*this);
        auto& cursor = tx.cursor();
        cursor.execute(QStringLiteral("UPDATE Sessions SET status = ? WHERE uid = ?"),
            { to_stored(TransferStatus::PAUSED), uid });
        changed = cursor.rowcount();
        // The status is bound first because SESSION_UPLOADS, with the placeholder for the uid, is
        // appended after SET.
        cursor.execute(QStringLiteral("UPDATE Uploads SET status = ? WHERE ") + SESSION_UPLOADS,
            { to_stored(TransferStatus::PAUSED), uid });
        tx.commit();
    }
    if (changed > 0)
        Q_EMIT sessionUpdated(false);
    Q_EMIT directTransferUpdated();
}

void EngineDAO::resume_session(qint64 uid)
{
    {
        // Taken before m_sink is looked at and held until the push is over. Transaction locks
        // again on the same thread, so StoreLock has to allow nested locking. Without a sink
        // nothing is changed and no signal is sent: there would be nowhere to queue the pairs. The
        // status in the Sessions row is not written here.
        Guard guard(lock());
        if (!m_sink)
            return;
        sql::Transaction tx(*this);
        auto& cursor = tx.cursor();
        cursor.execute(QStringLiteral("UPDATE Uploads SET status = ? WHERE ") + SESSION_UPLOADS,
            { to_stored(TransferStatus::ONGOING), uid });
        // The items that were under way first, then those not started yet.
        static const QString has_upload
            = QStringLiteral("id IN (SELECT doc_pair FROM Uploads WHERE doc_pair IS NOT NULL)");
        cursor.execute(QStringLiteral("SELECT * FROM States WHERE session = ? AND %1 ORDER BY id")
                           .arg(has_upload),
            { uid });
        DocPairs pairs = doc_pairs_from_rows(cursor.fetchall());
        // The "IS NOT NULL" in has_upload matters for this query: in SQL, NOT IN over a list that
        // contains a null is never true, so a single upload without a pair would make it return
        // nothing.
        cursor.execute(
            QStringLiteral("SELECT * FROM States WHERE session = ? AND NOT %1 ORDER BY id")
                .arg(has_upload),
            { uid });
        pairs += doc_pairs_from_rows(cursor.fetchall());
        // Committed before the push, because a rollback could not take back pairs already queued.
        tx.commit();
        // Still under the lock: no processor takes a pair before its upload
        // is ONGOING again.
        m_sink->push_many(pairs);
    }
    Q_EMIT directTransferUpdated();
}

// Deletes the uploads and pairs of the session, closes it as CANCELLED and returns the batches the
// uploads had, for the caller to deal with. The SessionItems rows are kept, and serve to correct
// the counts.
QVector<QJsonObject> EngineDAO::cancel_session(qint64 uid)
{
    QVector<QJsonObject> batches;
    {
        sql::Transaction tx(*this);
        auto& cursor = tx.cursor();
        // Read before the DELETE below, after which the batches could not be found any more.
        cursor.execute(
            QStringLiteral("SELECT batch FROM Uploads WHERE %1 ORDER BY uid").arg(SESSION_UPLOADS),
            { uid });
        // An upload that never got a server batch has none to cancel.
        for (const Row& row : cursor.fetchall()) {
            // Credentials come back decrypted, or are missing if they cannot be read, so a
            // returned batch may lack them.
            const auto batch = stored_batch(row);
            if (batch && !batch->isEmpty())
                batches << *batch;
        }
        // Uploads before States, since SESSION_UPLOADS finds them through the pair rows that the
        // next statement deletes. This order also has to hold for the SELECT above.
        cursor.execute(QStringLiteral("DELETE FROM Uploads WHERE ") + SESSION_UPLOADS, { uid });
        cursor.execute(QStringLiteral("DELETE FROM States WHERE session = ?"), { uid });
        // What reached the server is what was linked: the uploaded counter
        // lags the items linked but not counted yet (an item counted without
        // an answer to list stays counted).
        cursor.execute(
            QStringLiteral("UPDATE Sessions SET uploaded = MAX(uploaded, (%1)), "
                           "total = MAX(uploaded, (%1)), status = ?, "
                           "completed_on = CURRENT_TIMESTAMP WHERE uid = ?")
                .arg(LINKED_ITEMS),
            { uid, uid, to_stored(TransferStatus::CANCELLED), uid });
        // SQLite evaluates the right-hand sides of an UPDATE against the old row, so both MAX()
        // calls see the same uploaded. With uploaded 2 and three linked items both counts become
        // 3; with uploaded 4 and three linked, both become 4. arg() fills in both places of %1,
        // hence the uid bound twice before the status.
        tx.commit();
    }
    Q_EMIT directTransferUpdated();
    Q_EMIT sessionUpdated(false);
    return batches;
}

void EngineDAO::save_session_item(
    qint64 session_uid, const QJsonObject& item, std::optional<qint64> doc_pair)
{
    const QString uid = item.value(QLatin1String("uid")).toString();
    // The same test as in store_session_item(): here it tells whether one statement will follow,
    // for which the lock is enough, or an INSERT with an UPDATE, which need a transaction. If one
    // test changes, so must the other.
    if (!doc_pair || uid.isEmpty()) {
        Guard guard(lock());
        auto cursor = write_cursor();
        store_session_item(cursor, session_uid, item, doc_pair);
        return;
    }
    sql::Transaction tx(*this);
    store_session_item(tx.cursor(), session_uid, item, doc_pair);
    tx.commit();
}

// Takes no lock and opens no transaction: that is up to the caller. The pair's remote_ref serves
// as the mark that the item is stored, so the INSERT and the UPDATE must be committed together; a
// stop between them would leave an unmarked item that the next call inserts again.
void EngineDAO::store_session_item(AutoRetryCursor& cursor, qint64 session_uid,
    const QJsonObject& item, std::optional<qint64> doc_pair)
{
    const QString uid = item.value(QLatin1String("uid")).toString();
    static const QString insert
        = QStringLiteral("INSERT INTO SessionItems (session_id, data) VALUES (?, ?)");
    // Without a pair or a uid there is nothing to mark, so each such call adds a row.
    if (!doc_pair || uid.isEmpty()) {
        cursor.execute(insert, { session_uid, object_text(item) });
        return;
    }
    // For pair 7 and uid "abc", the first call finds another remote_ref, inserts and sets it to
    // "abc"; a second call finds "abc" and returns. If the pair's row is gone, the item is
    // inserted and the UPDATE matches nothing.
    cursor.execute(QStringLiteral("SELECT remote_ref FROM States WHERE id = ?"), { *doc_pair });
    const auto row = cursor.fetchone();
    if (row && row->optional_text(QStringLiteral("remote_ref")) == uid)
        return; // stored before a kill
    cursor.execute(insert, { session_uid, object_text(item) });
    cursor.execute(
        QStringLiteral("UPDATE States SET remote_ref = ? WHERE id = ?"), { uid, *doc_pair });
}

QVector<QJsonObject> EngineDAO::get_session_items(qint64 session_uid) const
{
    auto cursor = read_cursor();
    // The rowid gives the items a fixed order, normally that of their insertion.
    cursor.execute(
        QStringLiteral("SELECT data FROM SessionItems WHERE session_id = ? ORDER BY rowid"),
        { session_uid });
    QVector<QJsonObject> items;
    for (const Row& row : cursor.fetchall()) {
        // stored_object() logs a row that holds no JSON object, and the row is skipped, so one bad
        // row does not hide the others.
        if (auto item = stored_object(row, QStringLiteral("data")))
            items << *item;
    }
    return items;
}

// Returns the number of items, then how many have "Folderish" among their facets; facets of
// ["Folderish"], ["Other"] and none at all give 3 and 1. CASE makes json_valid() run before
// json_type(), which raises an error on malformed text. COALESCE is for a session without items,
// where SUM gives null.
EngineDAO::SessionItemCounts EngineDAO::count_session_items(qint64 session_uid) const
{
    // Rows that hold no JSON object are skipped, as get_session_items skips them.
    static const QString sql = QStringLiteral(
        "SELECT COUNT(*), COALESCE(SUM(json_type(data, '$.facets') = 'array' AND EXISTS ("
        "SELECT 1 FROM json_each(data, '$.facets') WHERE value = 'Folderish')), 0) "
        "FROM SessionItems WHERE session_id = ? AND "
        "CASE WHEN json_valid(data) THEN json_type(data) = 'object' ELSE 0 END");
    auto cursor = read_cursor();
    cursor.execute(sql, { session_uid });
    const auto row = cursor.fetchone();
    if (!row)
        return {};
    // Read by position because the columns have no alias; their order must match the fields of
    // SessionItemCounts.
    return { row->at(0).to_int().value_or(0), row->at(1).to_int().value_or(0) };
}

} // namespace qferrow::dao
