// The local watcher of one engine: at each start of its thread it brings the
// account database in line with the synchronised folder by a full scan, then
// turns the file-system events of that folder into changes of pair rows. It
// never launches processors: the account database queues every pair that
// needs work. The scans live in local_watcher_scan.cpp.
//
// FerrowFSEventHandler runs on the observer's thread between the observer and
// a watcher's FIFO: it counts events, locks the server document that an
// office lock file stands for (and unlocks it when the lock file goes) and
// queues every event. Direct Edit builds it without an engine; it then only
// counts and queues.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "qferrow/engine/watcher/fs_observer.h"
#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"

class QThreadPool;

namespace qferrow {

namespace dao {
class EngineDAO;
}

class Engine;
class FileInfo;
class LocalClientMixin;
class OSError;
class ScanBatch;

// The unbounded thread-safe FIFO between the observer's thread and a watcher.
class WatchdogQueue
{
public:
    void put(const FileSystemEvent& event);
    std::optional<FileSystemEvent> get();
    bool empty() const;
    int size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<FileSystemEvent> m_events;
};

class FerrowFSEventHandler : public PatternMatchingEventHandler
{
public:
    // `engine`: none for Direct Edit's edit folder.
    explicit FerrowFSEventHandler(WatchdogQueue& watchdog_queue,
        const QStringList& ignore_patterns = {}, Engine* engine = nullptr);

    qint64 counter() const { return m_counter.load(); }
    // "<FerrowFSEventHandler patterns=[...], ignore_patterns=[...], ...>".
    QString to_string() const;

    // Public so that tests can feed it without an observer.
    void on_any_event(const FileSystemEvent& event) override;

private:
    // Locks or unlocks the document behind an office lock file. Failures are
    // logged here: the event must reach the FIFO whatever the server says.
    void handle_lock_file(const FileSystemEvent& event);

    WatchdogQueue& m_queue;
    Engine* m_engine;
    std::atomic<qint64> m_counter { 0 };
};

class LocalWatcher : public EngineWorker
{
    Q_OBJECT

public:
    static constexpr qint64 WIN_MOVE_RESOLUTION_PERIOD = 2000; // ms
    static constexpr char TEXT_EDIT_TMP_FILE_PATTERN[] = ".*\\.rtf\\.sb\\-(\\w)+\\-(\\w)+$";

    LocalWatcher(Engine& engine, dao::EngineDAO& dao);
    ~LocalWatcher() override;

    WatchdogQueue& watchdog_queue() { return m_watchdog_queue; }

    // One event taken from the FIFO; errors are logged and the event dropped,
    // only ThreadInterrupt passes.
    void handle_watchdog_event(const FileSystemEvent& event);
    void handle_watchdog_root_event(const FileSystemEvent& event);

    // One-level scan of a root-relative folder (new sub-folders are compared
    // completely).
    void scan_pair(const QString& path);
    // An integer telling which of two items is the older (smaller: older);
    // 0 when the platform gives nothing.
    static qint64 get_creation_time(const QString& absolute_path);

    // No event waiting in the observer or the FIFO, none in hand and no scan
    // running (and, on Windows, no deletion or rescan pending). Any thread.
    bool empty_events() const;
    // The Windows delayed deletions and folder rescans are not kept on the
    // other systems: always empty there.
    bool win_queue_empty() const { return true; }
    int get_win_queue_size() const { return 0; }
    bool win_folder_scan_empty() const { return true; }
    int get_win_folder_scan_size() const { return 0; }

    static bool is_text_edit_tmp_file(const QString& name);
    // Events taken from the FIFO and handled (or dropped) so far.
    qint64 handled_events() const { return m_handled.load(); }
    // The folders that the inotify watch limit left unwatched, with their
    // trees, as last counted: while above 0 the watcher works degraded, those
    // trees being rescanned every `delay` seconds instead. Any thread.
    int unwatched_folders() const { return m_unwatched.load(); }

Q_SIGNALS:
    void localScanFinished();
    void rootDeleted();
    void rootMoved(const QString& path);
    void docDeleted(const QString& path);
    void fileAlreadyExists(const QString& path, const QString& other);

protected:
    void execute() override;
    QVariantMap own_metrics() const override;

private:
    // How often the unwatched trees are scanned: `delay`, the server poll's schedule.
    static qint64 rescan_interval_ns();
    // How many of those intervals a due scan waits for the processors working in them.
    static constexpr int UNWATCHED_SCAN_PATIENCE = 10;

    // ----- observer
    void setup_watchdog();
    void stop_watchdog();

    // ----- events (local_watcher.cpp)
    void handle_event(const FileSystemEvent& event);
    void handle_os_error(const FileSystemEvent& event, const OSError& error);
    void handle_watchdog_event_on_known_pair(
        const DocPair& pair, const FileSystemEvent& event, const QString& rel_path);
    void handle_delete_on_known_pair(const DocPair& pair);
    void handle_watchdog_delete(const DocPair& pair);
    void handle_watchdog_event_on_known_acquired_pair(
        DocPair& pair, const FileSystemEvent& event, const QString& rel_path);
    void handle_move_on_known_pair(
        DocPair pair, const FileSystemEvent& event, const QString& rel_path);
    void handle_move_without_pair(const FileSystemEvent& event, const QString& rel_path);
    void handle_creation_without_pair(const FileSystemEvent& event, const QString& rel_path);
    void insert_and_scan(const FileInfo& info);
    // A known item replaced by one of the other kind (a file by a folder, a
    // folder by a file): its pair goes as a deletion does, by the deletion
    // behaviour, and the new item gets a pair of its own once the old one
    // is gone (at once when the server has nothing to do for it).
    void handle_type_change(const DocPair& pair, const FileInfo& info);
    void wait_for_type_change(const DocPair& pair);
    // The new items whose old pair is gone are recorded.
    void settle_type_changes();
    // Whether the item at the pair's path is of the other kind and no other
    // synchronised item (without a remote id, or with the pair's).
    static bool replaced_by_other_kind(const DocPair& pair, const FileInfo& info);
    // The observer's unwatched folders, counted (and logged when their number
    // changed). When the watched folder itself is among them (no inotify
    // watch or instance left), the count is that of every folder of the
    // last scan of the whole tree.
    QStringList count_unwatched();
    // Compares the unwatched trees with the database, as a full scan does;
    // false when it waited for the processors, which it stops (it is tried
    // again at the next sweep, until it has waited long enough for them).
    bool rescan_unwatched();

    // ----- scans (local_watcher_scan.cpp)
    void scan();
    void full_comparison();
    void scan_recursive(const FileInfo& folder, bool recursive = true);
    void scan_handle_deleted_files();
    // True when it suspended the queue manager (its caller then resumes it).
    bool suspend_queue();
    void resume_queue();
    void update_local_status();
    void insert_copy(const FileInfo& info);
    // The threads that read new files for the scans; none on a single core.
    QThreadPool* read_pool();

    Engine& m_engine;
    dao::EngineDAO& m_dao;
    LocalClientMixin& m_local;

    mutable std::mutex m_lock; // the observer and its handler
    WatchdogQueue m_watchdog_queue;
    // Events on pairs a processor held, handled again at the next sweeps
    // (with the sweeps they waited); the watcher's thread only.
    std::vector<std::pair<FileSystemEvent, int>> m_deferred;
    int m_deferred_sweeps = 0;
    std::atomic<std::size_t> m_deferred_count { 0 }; // read by empty_events()
    std::unique_ptr<FerrowFSEventHandler> m_handler;
    std::unique_ptr<Observer> m_observer;

    // Type changes whose old pair is not gone yet: its id and the path where
    // the new item waits.
    struct TypeChange
    {
        qint64 pair_id = 0;
        QString path;
    };
    mutable std::mutex m_type_changes_mutex;
    std::vector<TypeChange> m_type_changes;
    std::atomic<std::size_t> m_type_change_count { 0 }; // read by empty_events()

    // Pairs found missing, by remote id, decided by the deletion step.
    QHash<QString, DocPair> m_delete_files;
    ScanBatch* m_batch = nullptr; // the running scan's transaction
    std::unique_ptr<QThreadPool> m_read_pool; // made by the first scan
    // Remote ids seen at a new place: never deleted by the deletion step.
    QSet<QString> m_protected_files;
    // The queue manager was suspended by a scan that did not finish: the next
    // scan resumes it (unless the engine is paused or offline by then).
    std::atomic<bool> m_scan_suspended { false };

    std::atomic<qint64> m_last_local_scan_time { -1 };
    std::atomic<qint64> m_new_files { 0 };
    std::atomic<qint64> m_update_files { 0 };
    std::atomic<qint64> m_delete_files_count { 0 };
    std::atomic<qint64> m_last_event { 0 };
    std::atomic<qint64> m_handled { 0 };
    std::atomic<bool> m_in_hand { false }; // see execute()
    std::atomic<int> m_unwatched { 0 };
    // Folders that the last scan of the whole tree went through; the watcher's thread only.
    int m_folders_scanned = 0;
    // When the due rescan of the unwatched trees began to wait for processors (0: not waiting).
    qint64 m_rescan_waits_since = 0;
};

} // namespace qferrow
