// The remote watcher of one engine: every `delay` seconds one pass that turns
// what changed on the server into changes of pair rows. An account's first
// pass scans the whole server tree; later passes scan the server paths queued
// for a scan, then apply the server's change summary, an incremental list of
// what changed since the previous one. It never launches processors: the
// account database queues every pair that needs work, and the first pass that
// succeeds lets the queue manager launch them (`initiate`).
//
// The loop does not start with the thread: the engine starts the thread,
// whose event loop waits until the local watcher's first full scan ends and
// calls run() (queued to this thread). start_loop() does the same without a
// local watcher.
//
// The scans of the server tree and the matching of server items with local
// pairs are in remote_watcher_scan.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVector>

#include "qferrow/engine/watcher/change_summary.h"
#include "qferrow/engine/workers.h"
#include "qferrow/objects.h"

namespace qferrow {

namespace dao {
class EngineDAO;
}

class Engine;
class Remote;

// Whether a server item's name can name a local item (safe_filename accepts it).
bool has_local_name(const RemoteFileInfo& item);

class RemoteWatcher : public EngineWorker
{
    Q_OBJECT

public:
    RemoteWatcher(Engine& engine, dao::EngineDAO& dao);
    // The positions of the server's change log and of the last full scan,
    // read again from the account database: after its pair states were
    // reset, the next pass scans the whole server tree. The watcher is stopped.
    void load_positions();
    ~RemoteWatcher() override;

    // Consecutive summaries without changes; read by the engine's sync check.
    int empty_polls() const { return m_empty_polls.load(); }
    // A pass runs, or server folders found by the last one wait for their
    // scan: pairs may still come. Any thread.
    bool has_work() const { return m_has_work.load(); }
    // The error of the last pass when the one before it failed as well, on
    // something else than the network (the account database, the disk):
    // the error did not go by itself. Any thread.
    std::optional<QString> lasting_pass_error() const;

    // Queues run() on the watcher's thread (what the local watcher's end of
    // scan does); the thread must be running.
    void start_loop();

    // Full scan of the server tree from the given pair (default: the root
    // pair). Also run by the engine on its own thread to bring back a folder
    // whose deletion was cancelled.
    void scan_remote(const std::optional<DocPair>& from_state = std::nullopt);

    // A file whose name the local client ignores; never a folder or no item.
    bool filtered(const std::optional<RemoteFileInfo>& item) const;

    // Any of the rights, the name, the digest or the parent differ.
    static bool check_modified(const DocPair& pair, const RemoteFileInfo& item);

    // Test-only: called on the watcher's thread with a pair as it was read,
    // after the server was asked and before the row is written from it.
    using PairHook = std::function<void(const DocPair&)>;
    void set_pair_write_hook(PairHook hook);

public Q_SLOTS:
    // Queues a server path for a scan at the next tick.
    void scan_pair(const QString& remote_path);

Q_SIGNALS:
    void initiate();
    void updated();
    void remoteWatcherStopped();
    void remoteScanFinished();
    void changesFound(int count);
    void noChangesFound();

protected:
    void execute() override;
    QVariantMap own_metrics() const override;

private:
    // An accepted summary, before its bounds are kept.
    using Summary = ChangeSummary;

    // remote_watcher.cpp
    Remote& remote() const;
    double monotonic() const;
    bool handle_changes(bool first_pass);
    bool check_offline();
    void pass_failed(const QString& error);
    std::optional<Summary> get_changes();
    QJsonValue call_and_measure_gcs();
    void store_bounds(const Summary& summary);
    void update_remote_states();
    void handle_readonly(const DocPair& pair);
    void send_sync_status(const DocPair& pair);
    PairHook pair_write_hook() const;
    // The interaction step, on the watcher's own thread only.
    void step();

    // remote_watcher_scan.cpp
    void partial_full_scan(const QString& path);
    // The scan of one queued server path (`_scan_pair`; scan_pair() is the slot).
    void scan_pair_path(const QString& path);
    void force_remote_scan(const DocPair& pair, const RemoteFileInfo& item,
        const std::optional<QString>& remote_path = std::nullopt, bool force_recursion = true,
        bool moved = false);
    void do_scan_remote(const DocPair& pair, const std::optional<RemoteFileInfo>& item,
        bool force_recursion = true, bool moved = false);
    std::optional<QString> init_scan_remote(
        const DocPair& pair, const std::optional<RemoteFileInfo>& item);
    void scan_remote_scroll(
        const DocPair& pair, const std::optional<RemoteFileInfo>& item, bool moved = false);
    void scan_remote_recursive(const DocPair& pair, const std::optional<RemoteFileInfo>& item,
        bool force_recursion = true);
    struct Match
    {
        DocPair pair;
        bool created = false;
    };
    std::optional<Match> find_remote_child_match_or_create(
        const DocPair& parent, const RemoteFileInfo& item);
    // Skips a descendant the scans never pair (ignored name, filtered path,
    // content missing on the server); true when it was skipped.
    bool skip_unsyncable(const RemoteFileInfo& item, bool check_filter);

    Engine& m_engine;
    dao::EngineDAO& m_dao;
    std::atomic<int> m_empty_polls { 0 };
    std::atomic<bool> m_has_work { false };
    std::atomic<double> m_next_check { 0 };
    std::atomic<qint64> m_last_sync_date { 0 };
    std::atomic<qint64> m_last_event_log_id { 0 };
    mutable std::mutex m_mutex; // the two texts below, read by get_metrics()
    int m_failed_passes = 0; // under m_mutex, as the next one
    QString m_pass_error;
    QString m_last_root_definitions;
    std::optional<QString> m_last_remote_full_scan;
    PairHook m_pair_write_hook; // under m_mutex as well
};

} // namespace qferrow
