// The synchronisation processor: a worker of one engine that takes queued
// pairs one at a time, claims the pair's row, runs the handler registered for
// the pair's state inside the synchronisation wrapper, turns every error the
// handler raises into an outcome for the pair (postponed, counted, given up,
// unsynchronised, removed or left alone) and releases the claim.
//
// Handlers are registered by pair state in one process-wide table:
//     Processor::register_handler("locally_created",
//         [](Processor& p, DocPair& pair) { ... });
// A state without a handler counts "ILLEGAL_STATE" on its pair.
//
// Also the process-wide read-only lock table, which counts the processors
// that made one read-only folder writable so that the last one locks it again.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include <QHash>
#include <QString>
#include <QVariantMap>

#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/engine/processor_base.h"
#include "qferrow/objects.h"

namespace qferrow {

class LocalClientMixin;

class Engine;

class Processor : public ProcessorBase
{
    Q_OBJECT

public:
    // Runs the synchronisation of one pair (the row claimed, the soft lock held).
    using Handler = std::function<void(Processor& processor, DocPair& pair)>;

    // Pairs whose parent was not synchronised yet are re-queued after 1 s this
    // many times in a row; then their retries back off as counted errors.
    static constexpr int PARENT_REQUEUE_LIMIT = 5;

    Processor(Engine& engine, ItemGetter getter);
    ~Processor() override;

    // ----- handlers (process-wide table, any thread)
    // "_synchronize_" followed by the pair state.
    static QString handler_name(const QString& pair_state);
    static void register_handler(const QString& pair_state, Handler handler);
    static void unregister_handler(const QString& pair_state);
    static std::optional<Handler> handler_for(const QString& pair_state);

    Engine& sync_engine() const { return m_engine; }
    std::optional<DocPair> get_current_pair() const { return current_pair(); }
    QVariantMap current_metrics() const;

    // Neither "synchronized", "unsynchronized", "parent_*" nor remote "todo".
    static bool check_pair_state(const DocPair& pair);
    static DigestStatus digest_status_of(const DocPair& pair);

    // ----- outcomes
    // Retried after `interval` s (default 60) without an error code.
    void postpone_pair(const DocPair& pair, const QString& reason,
        std::exception_ptr exception = nullptr, std::optional<int> interval = std::nullopt);
    void postpone_item(const QueueItem& item, const QString& reason, int interval);

    // ----- locks
    // The key, or PairInterrupt when another processor holds the path.
    QString lock_soft_path(const QString& path);
    void unlock_soft_path(const QString& key);
    void unlock_readonly(const QString& path);
    void lock_readonly(const QString& path);
    // The use count of a read-only unlock of that engine's path; 0 when none.
    static int readonly_count(const QString& engine_uid, const QString& path);

    // ----- shared steps of the handlers
    void refresh_remote(DocPair& pair, const std::optional<RemoteFileInfo>& info = std::nullopt);
    void refresh_local_state(DocPair& pair, const FileInfo& info);
    std::optional<DocPair> get_normal_state_from_remote_ref(const QString& ref) const;
    void handle_readonly(const DocPair& pair);
    // The read-only mark of the pair's local item set from its rights (not on
    // Windows folders); the remote watcher uses it too.
    static void apply_readonly(LocalClientMixin& local, const DocPair& pair);

protected:
    void execute() override;

private:
    std::optional<DocPair> get_next_doc_pair(const QueueItem& item);
    // PairInterrupt (tried again shortly) while a folder above the pair is
    // being moved or deleted by another processor, or was since its row was
    // read: the pair is never worked on at its folder's old place.
    void wait_for_folder_locks(const DocPair& pair);
    // The wrapper: runs `handler`, chosen for the pair state `state`, or the
    // handler of the state the refreshed pair has then (`state` follows it).
    void handle_doc_pair_sync(DocPair& pair, Handler handler, QString& state);
    // The error table; rethrows what must end the loop.
    void handle_error(DocPair& pair, const QString& handler, std::exception_ptr error);
    void handle_pair_handler_exception(
        DocPair& pair, const QString& name, std::exception_ptr error);
    void check_exists_on_the_server(DocPair& pair);
    void requeue_parent_not_synced(DocPair& pair, std::exception_ptr error);
    void remove_upload(const DocPair& pair);

    Engine& m_engine;
    quint64 m_locks_at_claim = 0; // the engine's folder lock changes before the claim
    mutable std::mutex m_metrics_mutex;
    QVariantMap m_metrics;
};

} // namespace qferrow
