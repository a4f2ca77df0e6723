// The account database store: its schema and old step-by-step migrations,
// and the pairs of the States table: their states, the feeding of the queue
// manager, claims, insertions, transitions, lookups, subtree rewrites,
// selective-synchronisation filters and the remote scan lists.
//
// Pair queries live in engine_pairs.cpp (state model, queue feeding, claims,
// insertions, Direct Transfer items, resets), engine_transitions.cpp (state
// changes of existing pairs) and engine_lookups.cpp (reads, counts, subtree
// rewrites, removals, filters, scan lists). Transfer rows and Direct
// Transfer sessions live in engine_transfers.cpp.
//
// Every value is bound. Prefix, suffix and containment tests on server paths
// and ids use LIKE with "%", "_" and "\" escaped, so ASCII letters compare
// without case. Prefix tests on local paths do the same on a case-insensitive
// volume, and compare exactly on a case-sensitive one, where "Docs" and
// "docs" are two different folders.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include "qferrow/constants.h"
#include "qferrow/dao/base.h"
#include "qferrow/dao/queue_sink.h"
#include "qferrow/objects.h"

namespace qferrow {
class FileInfo;
} // namespace qferrow

namespace qferrow::dao {

// One planned Direct Transfer item; paths are absolute, "/"-separated.
struct DirectTransferItem
{
    QString local_path;
    QString local_parent_path;
    QString local_name;
    bool folderish = false;
    qint64 size = 0;
    QString remote_parent_path; // the target folder's server path
    QString remote_parent_ref; // and its id
    std::optional<QString> doc_type;
    QString duplicate_behavior = QStringLiteral("create");
    QString remote_state = QStringLiteral("unknown"); // "todo" when its folder is planned too
};

// Options of update_remote_state.
struct RemoteUpdate
{
    std::optional<QString> remote_parent_path; // none: the pair's own
    bool versioned = true;
    bool queue = true;
    bool force_update = false;
    bool no_digest = false; // keep the stored remote digest
    // The pair's upload row goes in the same transaction: a creation's row
    // and its idempotency key live until the created document is recorded.
    bool drop_upload = false;
};

class EngineDAO : public BaseDAO
{
    Q_OBJECT

public:
    // Who opens the store: the running instance, which starts with no pair
    // claimed by a processor, or a process beside it (a command run while the
    // application runs), which leaves the running instance's claims alone.
    enum class Opening { Owner, Guest };

    explicit EngineDAO(const QString& db, QObject* parent = nullptr);
    // The engine opens its account database with the integrity check
    // deferred (BaseDAO::Check): a large account starts at once.
    EngineDAO(const QString& db, Opening opening, Check check = Check::Full,
        QObject* parent = nullptr);
    ~EngineDAO() override;

    // The Configuration keys that hold the watchers' and the engine's
    // positions; they go when the pair table is reset.
    static const QStringList& position_keys();

    // ----- volume (set by the engine from the local client's probe)
    // True by default: an exact prefix is never wrong on a case-insensitive
    // volume whose stored paths keep their case, while a case-blind one moves
    // or deletes a sibling on a case-sensitive volume.
    void set_case_sensitive(bool case_sensitive) { m_case_sensitive.store(case_sensitive); }
    bool is_case_sensitive() const { return m_case_sensitive.load(); }

    // ----- state model and queue feeding
    // The pair state of the record's two states; UnknownPairState when none.
    static QString get_pair_state(const DocPair& pair);
    // Pushes a pair that needs work, signals a conflict, ignores the rest.
    // `pair` only serves the debug lines.
    void queue_pair_state(
        qint64 row_id, bool folderish, const QString& pair_state, const DocPair* pair = nullptr);
    // Keeps `manager` (not owned) and pushes every pair still waiting.
    void register_queue_manager(QueueSink* manager);
    // Forgets `manager` if it is the registered one; once this returns, the
    // store no longer calls it. Not to be called from inside the sink.
    void unregister_queue_manager(QueueSink* manager);
    void queue_children(const DocPair& pair);

    // ----- claims by processor (a thread's native id)
    bool acquire_processor(qint64 thread_id, qint64 row_id);
    // The claimed row read under the lock, no value when it vanished; an
    // OperationalError "Cannot acquire" without a thread id or a claim.
    std::optional<DocPair> acquire_state(std::optional<qint64> thread_id, qint64 row_id);
    bool release_processor(qint64 thread_id);
    // Never raises a locked database: only logs it.
    void release_state(std::optional<qint64> thread_id);
    void reinit_processors();
    // Empties the synchronisation pairs and forgets the watchers' positions.
    // Direct Transfer items are kept: their sessions stay open.
    void reinit_states();

    // ----- new pairs
    // `parent_path` (root-relative) is none only for the root pair.
    qint64 insert_local_state(const FileInfo& info, const std::optional<QString>& parent_path);
    // What a caller already knows of a new local pair: the file's digest, and
    // whether a pair under its folder is queued at once (queues_children_of).
    struct KnownLocal
    {
        std::optional<QString> digest;
        std::optional<bool> queued;
    };
    qint64 insert_local_state(const FileInfo& info, const std::optional<QString>& parent_path,
        const KnownLocal& known);
    // New local pairs of the folder at `parent_path`, each as insert_local_state
    // writes it, in multi-row inserts: a scan's new files cost a fraction of
    // one statement each. All or none: on an error nothing of them is written.
    // `queued` as in KnownLocal. Their row ids, in the order given.
    struct NewLocal
    {
        const FileInfo* info = nullptr;
        std::optional<QString> digest; // none: read here (a file's)
    };
    QVector<qint64> insert_local_states(const std::vector<NewLocal>& items,
        const QString& parent_path, std::optional<bool> queued = std::nullopt);
    // Whether a new pair under the folder at `local_path` is queued at once:
    // not when the folder has no pair or is itself a local creation still to
    // make (its children go with it). Valid while the caller holds the lock.
    bool queues_children_of(const QString& local_path) const;
    qint64 insert_remote_state(const RemoteFileInfo& info, const QString& remote_parent_path,
        const QString& local_path, const QString& local_parent_path);

    // ----- Direct Transfer items
    // In one transaction: `create_session` (which runs on this thread's
    // connection under the lock, so it may call the store's own session
    // insert) and every item in multi-row inserts of `batch_size` rows.
    // Returns the session uid; nothing is written when anything fails.
    using SessionInsert = std::function<qint64()>;
    qint64 plan_direct_transfer(const SessionInsert& create_session,
        const QVector<DirectTransferItem>& items, int batch_size = 256);
    // Pushes the Direct Transfer items of the session whose folder exists, in
    // row-id order; the others wait for their folder.
    void queue_many_direct_transfer_items(qint64 session_uid);
    // Releases the "todo" items of the session whose parent is the folder at
    // `local_parent_path`, just created on the server, and pushes them.
    void update_remote_parent_path_dt(const QString& local_parent_path,
        const QString& remote_parent_path, const QString& remote_parent_ref, qint64 session_uid);

    // ----- transitions
    void update_local_state(
        DocPair& pair, const FileInfo& info, bool versioned = true, bool queue = true);
    void update_local_modification_time(const DocPair& pair, const FileInfo& info);
    // False when nothing was written (the server item is unchanged).
    bool update_remote_state(
        DocPair& pair, const RemoteFileInfo& info, const RemoteUpdate& options = {});
    // The same for a caller that decided `pair`'s states from the row as
    // `read` holds it: written only while the row still holds that; none
    // (nothing written) when it changed meanwhile or is gone.
    std::optional<bool> update_remote_state_if_unchanged(const DocPair& read, DocPair& pair,
        const RemoteFileInfo& info, const RemoteUpdate& options = {});
    void update_last_transfer(qint64 row_id, const QString& direction);
    void update_remote_name(qint64 row_id, const QString& name);
    bool synchronize_state(
        DocPair& pair, std::optional<qint64> version = std::nullopt, bool dynamic_states = false);
    bool force_remote(const DocPair& pair);
    bool force_remote_creation(const DocPair& pair);
    bool force_local(const DocPair& pair);
    bool set_conflict_state(const DocPair& pair);
    void increase_error(DocPair& pair, const QString& error,
        const std::optional<QString>& details = std::nullopt, int incr = 1);
    void reset_error(DocPair& pair, const std::optional<QString>& last_error = std::nullopt);
    void unsynchronize_state(const DocPair& pair, const QString& last_error, bool ignore = false);
    void unset_unsychronised(DocPair& pair);
    void delete_local_state(const DocPair& pair);
    void delete_remote_state(const DocPair& pair);
    void mark_descendants_remotely_created(const DocPair& pair);

    // ----- lookups (no lock, the calling thread's connection)
    std::optional<DocPair> get_state_from_id(qint64 row_id, bool from_write = false) const;
    // `path` is root-relative; "" finds the root.
    std::optional<DocPair> get_state_from_local(const QString& path) const;
    DocPairs get_states_from_remote(const QString& ref) const;
    std::optional<DocPair> get_normal_state_from_remote(const QString& ref) const;
    // Pairs of a server document, whatever file-system factory named it
    // ("<factory>#<repository>#<uid>" or the bare uid).
    DocPairs get_states_from_document_uid(const QString& uid) const;
    // A `remote_parent_path` of "/" finds the root level (the empty text).
    std::optional<DocPair> get_state_from_remote_with_path(
        const QString& ref, const QString& remote_parent_path) const;
    std::optional<DocPair> get_first_state_from_partial_remote(const QString& ref) const;
    DocPairs get_states_from_partial_local(const QString& path, bool strict = true) const;
    DocPairs get_local_children(const QString& path) const;
    // The same rows with only what a scan compares: id, local_path, folderish,
    // processor, last_local_updated, pair_state and remote_state. get_state_from_id
    // gives the whole pair of the few a scan acts on.
    DocPairs get_local_children_brief(const QString& path) const;
    DocPairs get_remote_children(const QString& ref) const;
    DocPairs get_new_remote_children(const QString& ref) const;
    DocPairs get_remote_descendants(const QString& path) const;
    DocPairs get_remote_descendants_from_ref(const QString& ref) const;
    std::optional<DocPair> get_dedupe_pair(
        const QString& name, const QString& remote_parent_ref, qint64 row_id) const;
    std::optional<DocPair> get_valid_duplicate_file(const QString& digest) const;
    DocPairs get_conflicts() const;
    DocPairs get_unsynchronizeds() const;
    DocPairs get_errors(int limit = 3) const;

    // ----- counts
    qint64 get_state_count() const; // every pair
    // Pairs whose remote parent path equals the text (the sync roots' metric).
    qint64 get_count_with_remote_parent_path(const QString& remote_parent_path) const;
    qint64 get_unsynchronized_count() const;
    qint64 get_conflict_count() const;
    qint64 get_dt_items_count() const;
    qint64 get_error_count(int threshold = 3) const;
    qint64 get_syncing_count(int threshold = 3) const;
    // "file", "folder", or both for anything else.
    qint64 get_sync_count(const std::optional<QString>& filetype = std::nullopt) const;
    qint64 get_global_size() const;
    // Direction "remote" (uploads), "local" (downloads) or anything else;
    // a duration in minutes, none or 0 for no time condition.
    DocPairs get_last_files(int number, const QString& direction = {},
        std::optional<int> duration = std::nullopt) const;
    qint64 get_last_files_count(
        const QString& direction = {}, std::optional<int> duration = std::nullopt) const;

    // ----- subtree rewrites and removals (root-relative local paths)
    void replace_local_paths(const QString& old_path, const QString& new_path);
    void update_remote_parent_path(const DocPair& pair, const QString& new_remote_parent_path);
    void update_local_parent_path(
        const DocPair& pair, const QString& new_name, const QString& new_parent_path);
    void remove_state(const DocPair& pair, bool remote_recursion = false, bool recursive = true);
    void remove_state_children(const DocPair& pair, bool remote_recursion = false);

    // ----- selective-synchronisation filters (server paths)
    bool is_filter(const QString& path) const;
    QStringList get_filters() const;
    void add_filter(const QString& path);
    void remove_filter(const QString& path);

    // ----- remote scan lists (server paths)
    void add_path_to_scan(const QString& path);
    void delete_path_to_scan(const QString& path);
    QStringList get_paths_to_scan() const;
    void add_path_scanned(const QString& path);
    void clean_scanned();
    bool is_path_scanned(const QString& path) const;

Q_SIGNALS:
    void newConflict(qint64 row_id);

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
    // newConflict for a pair a write has just made conflicted.
    void announce_new_conflict(const DocPair& pair, bool was_conflicted);
    // update_remote_state's write, conditional on the row still holding
    // `read` when one is given; none when it did not.
    std::optional<bool> write_remote_state(DocPair& pair, const RemoteFileInfo& info,
        const RemoteUpdate& options, const DocPair* read);
    // Drops the upload row of a synchronised pair.
    void drop_sync_upload(qint64 row_id);
    // save_session_item's writes, on a cursor under the lock.
    void store_session_item(AutoRetryCursor& cursor, qint64 session_uid, const QJsonObject& item,
        std::optional<qint64> doc_pair);

    // The where-clause of a pair's local or remote subtree, with its values.
    struct Clause
    {
        QString sql;
        Params params;
    };
    Clause local_subtree(const DocPair& pair) const;
    Clause remote_subtree(const DocPair& pair) const;
    // `column` begins with `prefix`, by the rules of local paths or of server paths.
    Clause local_prefix(const QString& column, const QString& prefix) const;
    // One multi-row insert; returns the largest row id before it.
    qint64 plan_many_direct_transfer_items(
        const QVector<DirectTransferItem>& items, qint64 session_uid);
    DocPairs select_pairs(const QString& sql, const Params& params) const;
    std::optional<DocPair> select_pair(const QString& sql, const Params& params) const;
    qint64 select_count(const QString& sql, const Params& params = {}) const;
    // Runs VACUUM; a failure is logged: it loses nothing. `when_worth_it`:
    // only when free pages make up a good part of the file (VACUUM_FREE_SHARE),
    // so that an opening does not rewrite a compact file.
    void vacuum(bool when_worth_it = false);
    static constexpr int VACUUM_FREE_SHARE = 8; // at least one page in 8 free
    void load_filters();
    void create_lookup_indexes();
    // The sink for a call made outside the lock, held until release_sink().
    QueueSink* hold_sink();
    void release_sink();

    std::atomic<bool> m_case_sensitive { true };
    QueueSink* m_sink = nullptr; // guarded by lock()
    std::mutex m_sink_mutex;
    std::condition_variable m_sink_idle;
    int m_sink_calls = 0; // calls in flight outside the lock
    bool m_started_afresh = false; // a failed migration left a new, current file
    mutable std::mutex m_filters_mutex;
    QStringList m_filters;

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
    // The first `limit` rows of each, for the lists that show a few only.
    QVector<Download> get_downloads(int limit) const;
    QVector<Upload> get_uploads(int limit) const; // not Direct Transfer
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
    // one, and sets it on the record. `content_sent`: the server holds the
    // content already; the record replaces the pair's older ones and, in an
    // ongoing session, keeps its own status (DONE).
    void save_dt_upload(Upload& upload, bool content_sent = false);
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
    // Sessions in ONGOING or PAUSED, and in DONE or CANCELLED.
    qint64 get_active_sessions_count() const;
    qint64 get_completed_sessions_count() const;
    // One more item done; an open session whose count reaches its total is DONE.
    std::optional<Session> update_session(qint64 uid);
    // `count` items less to do; an open session whose count then reaches its
    // total is DONE, or CANCELLED when nothing is left.
    std::optional<Session> decrease_session_counts(qint64 uid, qint64 count = 1);
    // Ends a Direct Transfer item: its upload rows and its pair go, with
    // (`recursive`, a folder) the pairs of its session below it and their
    // uploads; the session then counts one more uploaded item, or
    // (`cancelled`) as many fewer items as pairs were removed. An item whose
    // pair is gone already counts no more. One transaction: a process killed
    // halfway never leaves an ended item planned, to be sent a second time.
    // Gives the session as it now is when its counts changed, else no value.
    // `item`, when given and not empty, is listed in the session in the same
    // transaction (as save_session_item does): an item is then either listed
    // and ended, or neither, and costs one commit instead of two.
    std::optional<Session> end_direct_transfer_item(const DocPair& pair, bool cancelled,
        bool recursive = false, const QJsonObject* item = nullptr);
    void change_session_status(qint64 uid, TransferStatus status);
    void pause_session(qint64 uid);
    // Needs a registered queue manager; the caller sets the session's own status.
    void resume_session(qint64 uid);
    // Removes the session's uploads and pairs; gives the server batches of
    // those uploads, to be cancelled there.
    QVector<QJsonObject> cancel_session(qint64 uid);
    // `item`: the server document that one upload created. With the item's
    // pair, stored once: the pair keeps the document's uid, so that the same
    // item sent again after a kill (the idempotency key gives the same
    // document back) is not listed twice.
    void save_session_item(
        qint64 session_uid, const QJsonObject& item, std::optional<qint64> doc_pair = std::nullopt);
    QVector<QJsonObject> get_session_items(qint64 session_uid) const;
    // What get_session_items would list, and how many of those are folders,
    // counted without reading the items.
    struct SessionItemCounts
    {
        qint64 items = 0;
        qint64 folders = 0;
    };
    SessionItemCounts count_session_items(qint64 session_uid) const;

Q_SIGNALS:
    // A sync or Direct Edit transfer row changed.
    void transferUpdated();
    // A Direct Transfer upload, or the uploads of a session, changed.
    void directTransferUpdated();
    // A session row changed; `force` redraws the completed list even when it
    // is unchanged. The store always sends false.
    void sessionUpdated(bool force);
    // ================================================================= end of transfers
};

} // namespace qferrow::dao
