// The queue manager of one engine: four FIFO queues of pairs waiting for a
// processor (local folders, local files, remote folders, remote files), the
// processors launched on demand for them (one dedicated per queue plus a pool
// of generic file processors), and the timed error queue of failed pairs,
// which are pushed again once their retry time passed, or given up.
//
// The account database pushes through the dao::QueueSink interface, in the
// writing thread; the launches, the thread-finished step and the error timer
// run on the queue manager's own thread (the engine's).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include <QHash>
#include <QObject>
#include <QTimer>
#include <QVector>

#include "qferrow/clock.h"
#include "qferrow/dao/queue_sink.h"
#include "qferrow/engine/processor_base.h"

namespace qferrow {

// What the queue manager needs of its engine.
class QueueManagerHost
{
public:
    virtual ~QueueManagerHost() = default;
    // A new processor bound to the getter, its thread prepared but not
    // started; none when no processor can be made. Shared: a lookup from
    // another thread keeps it alive while its finished thread is cleaned up.
    virtual std::shared_ptr<ProcessorBase> create_processor(ItemGetter getter) = 0;
    // Asks any processor working on that pair to quit.
    virtual void cancel_action_on(qint64 pair_id) = 0;
    virtual bool is_paused() const = 0;
    virtual bool is_stopped() const = 0;
};

// An unbounded thread-safe FIFO queue.
class ItemQueue
{
public:
    void put(const QueueItem& item);
    // The oldest item, waiting at most `timeout` for one.
    std::optional<QueueItem> get(std::chrono::milliseconds timeout);
    int size() const;
    bool empty() const { return size() == 0; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::deque<QueueItem> m_items;
};

class QueueManager : public QObject, public dao::QueueSink
{
    Q_OBJECT

public:
    enum Queue { LocalFolder = 0, LocalFile, RemoteFolder, RemoteFile };
    static constexpr int QUEUE_COUNT = 4;
    // Seconds between counted retries, times the error count.
    static constexpr int ERROR_INTERVAL = 60;
    static constexpr std::chrono::milliseconds GET_TIMEOUT { 3000 };

    // `clock` gives the retry times (tests pass a manual one). Launching is
    // off until init_processors(). The engine registers it with its account
    // database once built.
    explicit QueueManager(QueueManagerHost& engine, int max_file_processors = 5,
        Clock& clock = real_clock(), QObject* parent = nullptr);
    ~QueueManager() override;

    // ----- pushing (any thread)
    void push_ref(qint64 row_id, bool folderish, const QString& pair_state) override;
    void push(const DocPair& pair) override;
    // One newItem for them all: a Direct Transfer folder releases its whole content.
    void push_many(const DocPairs& pairs) override;
    void push(const QueueItem& item);
    // Reports a failed pair: retried after `interval` seconds (default: 60 times
    // its error count), or given up beyond the error threshold.
    void push_error(const DocPair& pair, std::exception_ptr exception = nullptr,
        std::optional<int> interval = std::nullopt);

    int get_error_threshold() const { return m_error_threshold; }
    int get_errors_count() const;
    // The pairs of the error queue, and the removal of one that needs no
    // retry any more (done meanwhile by another road); no lock is held
    // between the two, so the caller reads the pairs in between.
    QVector<qint64> error_pair_ids() const;
    void forget_error(qint64 pair_id);
    // Pairs that still wait for a retry: those of the error queue and those
    // being pushed back from it. Any thread.
    int waiting_retries() const;
    int get_overall_size() const;
    // Grows with every move of an item between the queues, the processors and
    // the error queue: a reader that sees it unchanged around its reads of
    // those saw no item pass from one to the other meanwhile. Any thread.
    quint64 moves() const { return m_moves.load(); }
    int queue_size(Queue queue) const { return m_queues[queue].size(); }
    // The retry time (epoch seconds) of a pair in the error queue.
    std::optional<qint64> error_next_try(qint64 pair_id) const;
    // Pushes back at once the pairs of the error queue whose last error is
    // `last_error`, before their retry time.
    void release_errors(const QString& last_error);

    void init_processors();
    void shutdown_processors();
    void set_max_processors(int count);
    int max_processors() const { return m_max_processors.load(); }
    void suspend();
    void resume();
    bool is_paused() const;
    void enable_queue(Queue queue, bool enabled) { m_enabled[queue].store(enabled); }
    bool is_active() const;
    bool active();

    // ----- getters, handed to the processors
    std::optional<QueueItem> get_item(Queue queue);
    std::optional<QueueItem> get_pool_item();

    // ----- lookups by path (root-relative local paths, any thread)
    QVector<std::shared_ptr<ProcessorBase>> get_processors_on(
        const QString& path, bool exact_match = true) const;
    void interrupt_processors_on(const QString& path, bool exact_match = true) override;
    bool has_file_processors_on(const QString& path) const;
    static bool is_processing_file(
        const ProcessorBase* processor, const QString& path, bool exact_match = false);

    static QString queue_name(Queue queue);

public Q_SLOTS:
    void launch_processors();
    // Pushes back the pairs whose retry time has passed (every 1000 ms).
    void check_errors();

Q_SIGNALS:
    void newItem(std::optional<qint64> row_id);
    void newErrorGiveUp(qint64 row_id);
    void newError(qint64 row_id);
    void queueProcessing();

private:
    // Pushes back the pairs of the error queue that `due_now` picks.
    void release_errors_if(const std::function<bool(const DocPair&)>& due_now);
    // Drops the processors that ended; `ended`: called for a thread's end.
    void thread_finished(bool ended = false);
    void create_processor(std::optional<Queue> queue);
    // Whether the item's pair is blocked after an error; its state is kept for then.
    bool held_back(const QueueItem& item);
    // Puts the item in the queue of its state; false when no queue takes it.
    bool enqueue(const QueueItem& item);
    void on_new_item();

    QueueManagerHost& m_engine;
    Clock& m_clock;
    std::array<ItemQueue, QUEUE_COUNT> m_queues;
    std::array<std::atomic<bool>, QUEUE_COUNT> m_enabled;
    std::atomic<int> m_max_processors;
    std::atomic<bool> m_launching { false };
    const int m_error_threshold;

    mutable std::mutex m_get_file_lock;
    mutable std::recursive_mutex m_thread_inspection;
    std::array<std::shared_ptr<ProcessorBase>, QUEUE_COUNT> m_dedicated {};
    QVector<std::shared_ptr<ProcessorBase>> m_pool;

    std::atomic<quint64> m_moves { 0 };

    mutable std::mutex m_error_lock;
    QHash<qint64, DocPair> m_on_error;
    int m_releasing = 0; // under m_error_lock: taken out of m_on_error, not pushed yet
    QTimer m_error_timer;
};

} // namespace qferrow
