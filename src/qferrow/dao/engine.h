// The account database store: its schema, its old step-by-step migrations and
// what every later query on pairs, transfers and sessions builds on.
#pragma once

#include <optional>

#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include "qferrow/constants.h"
#include "qferrow/dao/base.h"
#include "qferrow/objects.h"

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
    // ================================================================= transfers and sessions
    // Transfer rows are also the control channel of a running transfer: the
    // transferring thread reads its row again after each chunk and stops once
    // the status is neither ONGOING nor DONE. A transfer's nature is
    // "download" or "upload"; any other text is a ValueError. Written in
    // engine_transfers.cpp.
public:
    // Which row a lookup wants; a zero uid or pair id counts as not given.
    struct TransferLookup
    {
        std::optional<qint64> uid;
        std::optional<QString> path;
        std::optional<qint64> doc_pair;

        static TransferLookup of_uid(qint64 uid) { return { uid, std::nullopt, std::nullopt }; }
        static TransferLookup of_path(const QString& path)
        {
            return { std::nullopt, path, std::nullopt };
        }
        static TransferLookup of_doc_pair(qint64 pair)
        {
            return { std::nullopt, std::nullopt, pair };
        }
    };

    // ----- reading transfers, in table order. Sync and Direct Edit transfers
    // read a status that TransferStatus does not name as DONE; Direct
    // Transfer uploads and sessions raise a ValueError for it.
    QVector<Download> get_downloads() const;
    QVector<Upload> get_uploads() const; // not Direct Transfer
    QVector<Upload> get_dt_uploads() const;
    // "uid", "name", "filesize", "status" (stored number), "engine", "progress",
    // "doc_pair", "remote_parent_path", "remote_parent_ref"; with `chunked`
    // only the uploads larger than their chunk size.
    QVector<QVariantMap> get_dt_uploads_raw(int limit = 1, bool chunked = false) const;
    QVector<Download> get_downloads_with_status(TransferStatus status) const;
    QVector<Upload> get_uploads_with_status(TransferStatus status) const;
    QVector<Upload> get_dt_uploads_with_status(TransferStatus status) const;
    // Tried in the order uid, path, pair id.
    std::optional<Download> get_download(const TransferLookup& lookup) const;
    // Tried in the order uid, pair id, path.
    std::optional<Upload> get_upload(const TransferLookup& lookup) const;
    std::optional<Upload> get_dt_upload(const TransferLookup& lookup) const;

    // ----- writing transfers; a second row of one nature for one pair (or a
    // second download of one path) is an IntegrityError. The saves set the
    // record's uid.
    void save_download(Download& download);
    void save_upload(Upload& upload);
    // Takes the status of the session of the upload's pair, CANCELLED without
    // one, and sets it on the record.
    void save_dt_upload(Upload& upload);
    void update_upload(const Upload& upload); // batch
    void update_upload_requestid(const Upload& upload);
    void set_transfer_doc(
        const QString& nature, qint64 transfer_uid, const QString& engine_uid, qint64 doc_pair);
    void set_transfer_progress(const QString& nature, const Transfer& transfer);
    void set_transfer_status(const QString& nature, const Transfer& transfer);
    void pause_transfer(
        const QString& nature, qint64 uid, double progress, bool is_direct_transfer = false);
    void resume_transfer(const QString& nature, qint64 uid, bool is_direct_transfer = false);
    // Every ONGOING download and upload becomes SUSPENDED.
    void suspend_transfers();
    // By pair id when one is given (0 included), else by path; neither is
    // logged as an error and changes nothing.
    void remove_transfer(const QString& nature, std::optional<qint64> doc_pair = std::nullopt,
        const std::optional<QString>& path = std::nullopt, bool is_direct_transfer = false);

    // ----- Direct Transfer sessions; an unknown uid changes nothing and
    // gives no value
    qint64 create_session(const QString& remote_path, const QString& remote_ref, qint64 total,
        const QString& engine_uid, const QString& description);
    std::optional<Session> get_session(qint64 uid) const;
    // The mapping keys are the column names; "status" is the stored number.
    QVector<QVariantMap> get_active_sessions_raw() const;
    // Latest completion first.
    QVector<QVariantMap> get_completed_sessions_raw(int limit = 1) const;
    // One more item done; an open session whose count reaches its total is DONE.
    std::optional<Session> update_session(qint64 uid);
    // One item less to do; an open session whose count then reaches its total
    // is DONE, or CANCELLED when nothing is left.
    std::optional<Session> decrease_session_counts(qint64 uid);
    void change_session_status(qint64 uid, TransferStatus status);
    void pause_session(qint64 uid);
    // Needs a registered queue manager; the caller sets the session's own status.
    void resume_session(qint64 uid);
    // Removes the session's uploads and pairs; gives the server batches of
    // those uploads, to be cancelled there.
    QVector<QJsonObject> cancel_session(qint64 uid);
    // `item`: the server document that one upload created.
    void save_session_item(qint64 session_uid, const QJsonObject& item);
    QVector<QJsonObject> get_session_items(qint64 session_uid) const;

Q_SIGNALS:
    // A sync or Direct Edit transfer row changed.
    void transferUpdated();
    // A Direct Transfer upload, or the uploads of a session, changed.
    void directTransferUpdated();
    // A session row changed; `force` redraws the completed list even when it
    // is unchanged. The store always sends false.
    void sessionUpdated(bool force);
    // ================================================================= end of transfers and
    // sessions
};

} // namespace qferrow::dao
