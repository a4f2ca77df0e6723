// The plain records that the subsystems hand to each other: pair rows of an
// account database, account rows of the manager database, server items and
// documents, transfer and session rows, binding settings and Direct Edit
// details. Records are values: one read from a database is a snapshot of its
// row, and changing it in memory never writes the row. They carry no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include "qferrow/constants.h"

namespace SQLite {
class Statement;
} // namespace SQLite

namespace quarmo {
class Batch;
} // namespace quarmo

namespace qferrow {

class Engine;

// ----------------------------------------------------------------- aliases

// Remote paths of an account's selective-synchronisation filters, each ending with "/".
using Filters = QStringList;
// Named values that workers, engines and clients export; also the metric headers.
using Metrics = QVariantMap;

// One file held open by a process.
struct Item
{
    qint64 pid = 0;
    QString path; // absolute
    bool operator==(const Item& other) const { return pid == other.pid && path == other.path; }
};
using Items = QVector<Item>;

// An account's credential: the text token of a browser or password login, or
// the OAuth2 token mapping.
using Token = std::variant<QString, QVariantMap>;

// ----------------------------------------------------------------- DocPair

// One row of an account's States table, the unit of synchronisation.
struct DocPair
{
    qint64 id = 0;
    std::optional<QString> last_local_updated; // "%Y-%m-%d %H:%M:%S", UTC
    std::optional<QString> last_remote_updated; // same form, machine's local time
    std::optional<QString> local_digest;
    std::optional<QString> remote_digest;
    QString local_path; // relative to the local folder, "" for the folder itself
    QString remote_ref; // "" when none
    QString local_parent_path;
    std::optional<QString> remote_parent_ref;
    std::optional<QString> remote_parent_path;
    std::optional<QString> local_name;
    std::optional<QString> remote_name;
    std::optional<QString> doc_type;
    qint64 size = 0;
    bool folderish = false;
    QString local_state;
    QString remote_state;
    QString pair_state;
    std::optional<bool> remote_can_create_child;
    std::optional<bool> remote_can_delete;
    std::optional<bool> remote_can_rename;
    std::optional<bool> remote_can_update;
    std::optional<QString> last_remote_modifier;
    std::optional<QString> last_sync_date; // UTC
    int error_count = 0;
    std::optional<QString> last_sync_error_date; // UTC
    std::optional<QString> last_error;
    std::optional<QString> last_error_details;
    qint64 error_next_try
        = 0; // in memory only: Unix second after which a failed pair is queued again
    qint64 version = 0;
    qint64 processor = 0; // native id of the thread holding the pair, 0 when free
    std::optional<QString> last_transfer; // "upload" or "download"
    std::optional<QString> creation_date; // form of last_remote_updated
    QString duplicate_behavior = QStringLiteral("create");
    qint64 session = 0;

    // The current row of a statement over the States table, read by column
    // name. Stored local paths lose their leading "/"; a null remote_ref
    // reads as ""; a column the statement does not select keeps its default.
    static DocPair from_row(const SQLite::Statement& row);

    // A folder is read-only when it may get no child; a file when it may not
    // be deleted, renamed or updated.
    bool is_readonly() const;
    void update_state(const QString& local, const QString& remote);

    // The mapping the user interface lists.
    QVariantMap export_() const;
    // "download" when the local item changed last, else "upload".
    QString last_sync_direction() const;
};
using DocPairs = QVector<DocPair>;

QString repr(const DocPair& pair);
// A pair's repr() as UTF-8, for log arguments.
inline std::string u8(const DocPair& pair)
{
    return repr(pair).toStdString();
}

// ----------------------------------------------------------------- EngineDef

// One row of the manager's Engines table.
struct EngineDef
{
    QString local_folder;
    QString engine; // engine type, "QMFERROW"
    QString uid; // 32 hexadecimal digits
    QString name; // display name, by default the server's host name

    // The current row of a statement over the Engines table, read by column name.
    static EngineDef from_row(const SQLite::Statement& row);
};

QString repr(const EngineDef& engine);

// ----------------------------------------------------------------- server records

// A server file-system item as the synchronisation operations return it.
// Its times are local date-times (Qt::LocalTime).
struct RemoteFileInfo
{
    QString name; // NFC
    QString uid;
    std::optional<QString> parent_uid;
    QString path;
    bool folderish = false;
    std::optional<QDateTime> last_modification_time;
    std::optional<QDateTime> creation_time;
    std::optional<QString> last_contributor;
    std::optional<QString> digest; // null for folders
    std::optional<QString> digest_algorithm;
    std::optional<QString> download_url;
    bool can_rename = false;
    bool can_delete = false;
    bool can_update = false;
    bool can_create_child = false;
    std::optional<QString> lock_owner;
    std::optional<QDateTime> lock_created;
    bool can_scroll_descendants = false;

    // FerrowError "This item is missing mandatory information: ..." when the
    // item is no mapping or lacks "id", "parentId", "path" or a text "name".
    static RemoteFileInfo from_dict(const QJsonValue& fs_item);
};

// One file attached to a document.
struct Blob
{
    QString name;
    QString digest; // "" when the server gives none
    QString digest_algorithm; // lower case without "-", guessed from the digest when not given
    qint64 size = 0;
    QString mimetype;
    QString data; // inline content, "" for ordinary files

    // KeyError without "name"; TypeError when the value is no mapping.
    static Blob from_dict(const QJsonValue& blob);
};

// A server document as the document API returns it.
struct QuarmoDocumentInfo
{
    std::optional<QString> root; // uid of the remote client's base folder
    QString name; // NFC title
    QString uid;
    std::optional<QString> parent_uid;
    QString path;
    bool folderish = false;
    QDateTime last_modification_time; // with its zone
    std::optional<QString> last_contributor;
    QString repository = QStringLiteral("default");
    std::optional<QString> doc_type;
    std::optional<QString> version; // "major.minor"
    std::optional<QString> state;
    bool is_trashed = false;
    bool is_proxy = false;
    bool is_version = false;
    std::optional<QString> lock_owner;
    std::optional<QDateTime> lock_created;
    std::optional<QStringList> permissions;
    QJsonObject properties; // as the server sent them

    // FerrowError "This document is missing mandatory information: ..." when a
    // mandatory key is missing; ValueError for an unreadable date.
    static QuarmoDocumentInfo from_dict(
        const QJsonValue& doc, const std::optional<QString>& parent_uid = std::nullopt);

    // The blob at a property path such as "file:content" or "files:files/0/file";
    // digits index lists. A key applied to a list (or anything applied to a
    // plain value) is a TypeError.
    std::optional<Blob> get_blob(const QString& xpath) const;
};

// The document types that a server folder accepts as children.
struct SubTypeEnricher
{
    QString uid;
    QString path;
    QString title;
    QStringList facets; // the accepted type names
    QJsonObject properties;

    // FerrowError "This Doctype is missing mandatory information: ..." when a
    // mandatory key is missing. Keeps the folderish sub-types when
    // `is_folderish`, the others otherwise, never those hidden in creation.
    static SubTypeEnricher from_dict(const QJsonValue& enricher, bool is_folderish = true);
};

// ----------------------------------------------------------------- transfers and sessions

// A row of the transfer tables; `name` is the last component of `path`, set
// when the record is built.
class Transfer
{
public:
    Transfer(std::optional<qint64> uid, const QString& path, TransferStatus status,
        const QString& engine);

    std::optional<qint64> uid; // null before the row is inserted
    QString path;
    QString name;
    TransferStatus status;
    QString engine;
    bool is_direct_edit = false;
    bool is_direct_transfer = false;
    double progress = 0.0;
    std::optional<qint64> doc_pair;
    qint64 filesize = 0;

    const QString& transfer_type() const { return m_transfer_type; }

protected:
    QVariantMap export_base() const;
    QString m_transfer_type;
};

class Download : public Transfer
{
public:
    Download(std::optional<qint64> uid, const QString& path, TransferStatus status,
        const QString& engine);

    std::optional<QString> tmpname;
    std::optional<QString> url;

    // Every field, as the user interface lists transfers.
    QVariantMap export_() const;
};

class Upload : public Transfer
{
public:
    Upload(std::optional<qint64> uid, const QString& path, TransferStatus status,
        const QString& engine);

    QJsonObject batch; // the server batch in the client library's mapping form (as_dict)
    qint64 chunk_size = 0;
    QString remote_parent_path;
    QString remote_parent_ref;
    std::shared_ptr<quarmo::Batch> batch_obj; // a running upload's batch; never stored
    std::optional<QString> request_uid; // idempotency key of the linking request
    bool is_dirty = false; // `batch` changed since it was stored

    // Handed (as a quarmo::TokenCallback) to an S3 upload, which calls it with
    // the batch's mapping once its credentials were renewed, so that the
    // uploader stores them.
    void token_callback(const QJsonObject& batch_as_dict);

    // Every stored field, as the user interface lists transfers (not batch_obj).
    QVariantMap export_() const;
};

// A Direct Transfer session.
struct Session
{
    qint64 uid = 0;
    QString remote_path;
    QString remote_ref;
    TransferStatus status = TransferStatus::ONGOING;
    qint64 uploaded_items = 0; // column "uploaded"
    qint64 total_items = 0; // column "total"
    QString engine;
    QString created_on; // SQLite timestamp text, UTC
    std::optional<QString> completed_on;
    QString description;
    qint64 planned_items = 0;

    // The current row of a statement over the Sessions table, read by column
    // name; ValueError for a status outside TransferStatus.
    static Session from_row(const SQLite::Statement& row);
};

// ----------------------------------------------------------------- binding and Direct Edit

// The settings with which an account is bound. Immutable; `with_url` gives a copy.
class Binder
{
public:
    Binder(const QString& username, const QString& password, const std::optional<Token>& token,
        const QString& url, bool no_check = false, bool no_fscheck = false);

    const QString& username() const { return m_username; }
    const QString& password() const { return m_password; } // "" when none
    const std::optional<Token>& token() const { return m_token; }
    const QString& url() const { return m_url; } // may end with "#" and an engine type
    bool no_check() const { return m_no_check; }
    bool no_fscheck() const { return m_no_fscheck; }

    Binder with_url(const QString& url) const;

private:
    QString m_username;
    QString m_password;
    std::optional<Token> m_token;
    QString m_url;
    bool m_no_check;
    bool m_no_fscheck;
};

// What the extended attributes of a Direct Edit folder say. Immutable.
class DirectEditDetails
{
public:
    DirectEditDetails(const QString& uid, Engine* engine, const QString& digest_func,
        const QString& digest, const QString& xpath, bool editing);

    const QString& uid() const { return m_uid; } // the server document's uid
    Engine* engine() const { return m_engine; } // not owned
    const QString& digest_func() const { return m_digest_func; }
    const QString& digest() const { return m_digest; }
    const QString& xpath() const { return m_xpath; } // property path of the edited file
    bool editing() const { return m_editing; } // held under a server lock for this edit

private:
    QString m_uid;
    Engine* m_engine;
    QString m_digest_func;
    QString m_digest;
    QString m_xpath;
    bool m_editing;
};

} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::DocPair)
Q_DECLARE_METATYPE(qferrow::EngineDef)
Q_DECLARE_METATYPE(qferrow::RemoteFileInfo)
