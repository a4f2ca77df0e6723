// Direct Edit: opens a server document in a local application and sends each
// save back. Every opening request is served on the worker's own thread: the
// account is found, the document read (and locked when auto-lock is on), its
// file copied from a synchronised folder or downloaded into a folder of the
// edit folder named after the document and the file's property path, the
// folder described by extended attributes, and the copy opened with its
// application. Every outcome the user must see is one of the signals below;
// their texts are plain (whoever shows them as rich text escapes them).
//
// The edit folder:
//     <edit>/<uid>_<xpath>/<name>      the copy; the folder carries the attributes
//     <edit>/<uid>.dl/<name>           the file being fetched, moved next to the copy
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "qferrow/engine/blocklist_queue.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"
#include "quarmo/operations.h"

namespace qferrow {

class Engine;
class LocalClientMixin;
class Manager;
class Remote;

// What the download URL of an edit request names, once checked: the file's
// property path, its name, and its address relative to the server URL,
// percent-encoded once.
struct DirectEditDownload
{
    QString xpath;
    QString filename;
    QString path;
};

// The download URL of an edit request ("files/default/<uid>/<xpath>/<name>",
// optionally with a query), decoded once. None when it is not of that form,
// holds a "." or ".." segment, or names another document than `uid`: the
// file is then fetched by its document alone.
std::optional<DirectEditDownload> parse_direct_edit_download(
    const QString& download_url, const QString& uid);

// The name of a copy: the file's name as the event handling of the edit
// folder would leave it (trailing blanks removed, NFC, characters the OS
// forbids replaced), so that saves under that name are recognised.
// ValueError when nothing usable is left.
QString direct_edit_local_name(const QString& name);

class DirectEdit : public Worker
{
    Q_OBJECT

public:
    // Extended attributes of a per-document folder.
    static inline const QString ATTR_UID = QStringLiteral("qferrow");
    static inline const QString ATTR_SERVER = QStringLiteral("qmdirectedit");
    static inline const QString ATTR_USER = QStringLiteral("qmdirectedituser");
    static inline const QString ATTR_XPATH = QStringLiteral("qmdirecteditxpath");
    static inline const QString ATTR_DIGEST = QStringLiteral("qmdirecteditdigest");
    static inline const QString ATTR_DIGEST_ALGORITHM
        = QStringLiteral("qmdirecteditdigestalgorithm");
    static inline const QString ATTR_NAME = QStringLiteral("qmdirecteditname");
    static inline const QString ATTR_LOCK = QStringLiteral("qmdirecteditlock");

    // Connects itself to the manager's directEdit signal and its notices to
    // the manager's notification service. `folder` is the edit folder.
    DirectEdit(Manager& manager, const QString& folder);
    ~DirectEdit() override;

    const QString& folder() const { return m_folder; }
    // Rooted at the edit folder: refs are paths relative to it.
    LocalClientMixin& local() const { return *m_local; }
    // The manager's auto-lock setting, read at each use.
    bool use_autolock() const;

    // The progress check of the worker's downloads: ThreadInterrupt once the
    // worker was told to stop, which aborts the transfer.
    void stop_client() const;

    // The user chose to overwrite the server's version after a conflict:
    // `digest` becomes the copy's known server digest and the copy is queued
    // for upload. Any thread.
    void force_update(const QString& ref, const QString& digest);

    // The bound account for a server URL and user, or none: the user is told
    // (DIRECT_EDIT_CANT_FIND_ENGINE), or the account's invalidAuthentication
    // is emitted when its credentials are refused.
    // `report` false: only logged (the start-up clean-up, at each start).
    std::shared_ptr<Engine> get_engine(
        const QString& server_url, const QString& user = {}, bool report = true);
    // What the attributes of a copy's folder say; NotFound when they name no
    // document or no bound account.
    DirectEditDetails extract_edit_info(const QString& ref);
    // A per-document folder ("<uid>_...") or a download folder ("<uid>.dl").
    static bool is_valid_folder_name(const QString& name);

    // Refs of the copies waiting for upload, oldest first (a snapshot).
    QStringList queued_uploads() const;
    // (ref, action) items waiting for the lock pass, oldest first (a snapshot).
    std::vector<std::pair<QString, QString>> queued_locks() const;

    // Called by the auto-locker (its thread) with the absolute path of a copy:
    // queues a "lock" or "unlock" of its document.
    void autolock_lock(const QString& path);
    void autolock_unlock(const QString& path);

    // One file-system event of the edit folder (worker thread).
    void handle_watchdog_event(const FileSystemEvent& event);
    // The worker's metrics plus "fs_events" once the watch exists.
    QVariantMap get_metrics() const;
    // The per-file counters of a ref ("directEdit.save.count", "directEdit.error.count").
    Metrics file_metrics(const QString& ref) const;
    // Copies whose upload failed, each waiting the retry delay (option `delay`).
    BlocklistQueue& retry_queue() { return m_retry_queue; }
    // Tries of a download whose content arrives corrupted (option `max_errors`).
    int error_threshold() const { return m_error_threshold; }
    // The document whose lock the last opening took, until the first "lock"
    // request for it (worker thread only).
    const QString& already_locked() const { return m_already_locked; }

public Q_SLOTS:
    // One opening request; runs on the worker's thread (a request made
    // before the thread runs waits in its event queue).
    void edit(const QString& server_url, const QString& doc_id, const QString& user,
        const QString& download_url);
    // AutoLock rows left by an earlier run: those inside the edit folder are unlocked.
    void autolock_orphans(const QStringList& paths);

Q_SIGNALS:
    void directEditStarting(const QString& hostname, const QString& filename);
    // `doc_id`: the document's uid at opening, the copy's ref during an upload.
    void directEditForbidden(const QString& doc_id, const QString& hostname, const QString& user);
    void directEditReadonly(const QString& filename);
    // `lock_created` may be invalid when the server gives no date.
    void directEditLocked(
        const QString& filename, const QString& lock_owner, const QDateTime& lock_created);
    // `action`: "lock", "unlock" or "unlock_orphan"; `ref` empty when the document was not read.
    void directEditLockError(const QString& action, const QString& filename, const QString& ref);
    void directEditUploadCompleted(const QString& filename);
    // The server's file changed while the copy was not locked by this client.
    void directEditConflict(const QString& filename, const QString& ref, const QString& digest);
    // A translation key and its values, and the server's own words when there are some.
    void directEditError(const QString& message, const QStringList& values);
    void directEditError(const QString& message, const QStringList& values, const QString& details);
    // Milliseconds from the request to the application's launch.
    void openDocument(const QString& filename, int timing);
    // Milliseconds the upload of a save took.
    void editDocument(const QString& filename, int timing);

protected:
    void execute() override;

private:
    // Time of the retry queue: the worker's clock, whichever it is at the time.
    class WorkerClock final : public Clock
    {
    public:
        explicit WorkerClock(const Worker& worker)
            : m_worker(worker)
        { }
        double now() const override { return m_worker.clock().now(); }
        void sleep(std::chrono::milliseconds duration) override
        {
            m_worker.clock().sleep(duration);
        }
        qint64 monotonic_ns() const override { return m_worker.clock().monotonic_ns(); }

    private:
        const Worker& m_worker;
    };

    // A server lock that the opening under way took, to be released when the
    // opening ends without a copy to edit.
    struct OpeningLock
    {
        std::shared_ptr<Engine> engine;
        QString uid;
        bool held_before = false; // the document was locked for an edit already
    };

    std::optional<QString> prepare_edit(const QString& server_url, const QString& doc_id,
        const QString& user, const QString& download_url, std::optional<OpeningLock>& lock);
    std::optional<QuarmoDocumentInfo> get_info(const std::shared_ptr<Engine>& engine,
        const QString& uid, std::optional<OpeningLock>& lock);
    // 409 to the lock: who holds the document, from the document itself.
    void report_foreign_lock(Engine& engine, const QString& uid);
    // The file obtained into `file_out`, or none after the user was told.
    std::optional<QString> download(Engine& engine, const QuarmoDocumentInfo& info,
        const Blob& blob, const QString& xpath, const std::optional<QString>& url,
        const QString& file_path, const QString& file_out);
    bool copy_synchronised_duplicate(Engine& engine, const Blob& blob, const QString& file_out);
    // A copy in place whose content differs from its recorded digest: changes
    // never sent, which a new opening must not replace.
    bool has_unsent_changes(const QString& folder_ref, const QString& name) const;
    void release(std::optional<OpeningLock>& lock);
    // The opening's lock, if it took one, goes to the auto-locker with the copy.
    void hand_over(std::optional<OpeningLock>& lock, const QString& path);
    // Announces the lock of a copy (auto-locker's documentLocked).
    void send_notification(const QString& ref, const QString& filename = {});
    void queue_upload(const QString& ref);
    void queue_lock(const QString& ref, const QString& action);
    QString ref_of(const QString& path) const;
    void ensure_file_metrics(const QString& ref);
    Metrics take_file_metrics(const QString& ref);
    void count(const QString& ref, const QString& key);

    void cleanup();
    bool keeps_folder(const QString& name);
    void setup_watchdog();
    void stop_watchdog();
    // Without inotify for some or all of the edit folder (its watch or
    // instance limit reached), the copies there are looked at on the server
    // poll's schedule: one changed since the last look is handled as a save.
    void rescan_unwatched();
    void handle_queues();
    void handle_lock_queue();
    void handle_upload_queue();
    void upload_ref(const QString& ref);
    void handle_upload_error(const QString& ref, Remote& remote);
    // DIRECT_EDIT_UPLOAD_FAILED's value: a link to the copy's folder.
    QString upload_failed_link(const QString& ref) const;
    void lock(Remote& remote, const QString& uid, const QString& ref);
    bool unlock(Remote& remote, const QString& uid, const QString& ref);
    // Drops the AutoLock row of a copy whose lock the server released, so
    // that the next start does not release it again.
    void forget_lock_row(const QString& ref);
    // Removes the "qmdirecteditlock" mark of a copy's folder.
    void clear_lock_mark(const QString& ref);
    // Refreshes the file-manager status of the synchronised pairs of a document.
    void refresh_sync_status(const QString& uid);
    quarmo::ChunkCallbacks download_callback(const Remote& remote) const;

    Manager& m_manager;
    QString m_folder;
    std::unique_ptr<LocalClientMixin> m_local;
    WorkerClock m_worker_clock;
    BlocklistQueue m_retry_queue;
    int m_error_threshold;

    mutable std::mutex m_queue_mutex;
    std::deque<QString> m_upload_queue;
    std::deque<std::pair<QString, QString>> m_lock_queue;

    mutable std::mutex m_metrics_mutex;
    std::map<QString, Metrics> m_file_metrics;

    WatchdogQueue m_watchdog_queue;
    mutable std::mutex m_watch_mutex;
    std::unique_ptr<FerrowFSEventHandler> m_handler;
    std::unique_ptr<Observer> m_observer;

    QString m_already_locked; // worker thread only
    std::map<QString, int> m_upload_errors; // worker thread only
    // Copies whose last upload may have reached the server unanswered: the
    // server's digest is read before they are sent (worker thread only).
    std::set<QString> m_unsure_uploads;
    // Of the copies that no watch covers: their modification time and size at
    // the last look, by ref; the number of folders said (worker thread only).
    std::map<QString, std::pair<qint64, qint64>> m_unwatched_copies;
    int m_unwatched_said = 0;
    bool m_watching = false; // the observer could be set up (worker thread only)
};

} // namespace qferrow
