// Background workers: a QObject living in a QThread of its own that runs one
// loop and calls the interaction step (interact()) at least once per turn.
// The step delivers the slot calls queued to the worker, holds the loop while
// the worker is paused and raises ThreadInterrupt once it was told to quit.
// Stopping is cooperative only: a thread is never terminated.
//
//     class Scanner : public Worker {
//     public:
//         Scanner() : Worker("Scanner") {
//             connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
//         }
//     protected:
//         void execute() override {
//             for (const auto& item : items()) { interact(); handle(item); }
//         }
//     };
//
//     class Poller : public PollWorker {
//     public:
//         Poller() : PollWorker(3600, "Poller") {}
//     protected:
//         bool poll() override { return fetch(); }   // true: a successful poll
//     };
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include "qferrow/clock.h"
#include "qferrow/engine/activity.h"
#include "qferrow/objects.h"

namespace qferrow {

class Worker;

// A worker's thread, with the link back to its worker.
class WorkerThread : public QThread
{
    Q_OBJECT

public:
    explicit WorkerThread(Worker* worker);
    Worker* worker() const { return m_worker; }

private:
    Worker* m_worker;
};

class Worker : public QObject
{
    Q_OBJECT

public:
    // How long stop() waits for the thread before giving up on it.
    static constexpr std::chrono::milliseconds STOP_TIMEOUT { 5000 };

    explicit Worker(const QString& name);
    // The owner stops a worker before destroying it (subclasses whose loop
    // uses their own members call stop() in their destructor).
    ~Worker() override;

    WorkerThread* thread() const { return m_thread.get(); }
    const QString& name() const { return m_name; }

    // Starts the thread (owners connect its started signal to run()).
    void start();
    // Clears the continue flag and asks the thread's event loop to end; any thread.
    void quit();
    // quit(), then waits for the thread up to the stop time-out. A thread still
    // running after that is logged "Thread ZOMBIE" and left to end on its own:
    // it ends at its next interaction step. True when the thread has ended.
    bool stop();
    void suspend() { m_paused.store(true); }
    void resume() { m_paused.store(false); }
    bool is_started() const { return m_continue.load(); }
    bool is_paused() const { return m_paused.load(); }
    bool is_running() const { return m_running.load(); }
    // Native id of the thread running the loop; none before the first run.
    std::optional<qint64> thread_id() const;

    // What the worker's thread does now: its registered action, else the one
    // set here, else an idle action (the same object until one of those exists).
    ActionPtr action() const;
    void set_action(const ActionPtr& action);

    // {"name", "thread_id", "action"} and the subclass's own metrics.
    QVariantMap get_metrics() const;
    // "<ClassName id=THREAD_ID>".
    QString to_string() const;

    // Time of the loop's waits (tests give a manual clock); before start().
    void set_clock(Clock& clock) { m_clock.store(&clock); }
    Clock& clock() const { return *m_clock.load(); }
    void set_stop_timeout(std::chrono::milliseconds timeout) { m_stop_timeout.store(timeout); }

public Q_SLOTS:
    // The thread's body; returns at once when a run is already going on.
    void run();

Q_SIGNALS:
    // The loop ended on an error (not on a stop request); from the worker's
    // thread, just before it ends.
    void failed(const QString& error);

protected:
    // The loop; the base one interacts every 10 ms, forever.
    virtual void execute();
    // Delivers queued slot calls, waits while paused, raises ThreadInterrupt
    // once told to quit.
    void interact();
    // Metrics of the subclass, merged by get_metrics().
    virtual QVariantMap own_metrics() const { return {}; }

private:
    QString m_name;
    std::unique_ptr<WorkerThread> m_thread;
    std::atomic<bool> m_running { false };
    std::atomic<bool> m_continue { false };
    std::atomic<bool> m_quit_requested { false };
    std::atomic<bool> m_paused { false };
    std::atomic<qint64> m_thread_id { 0 };
    std::atomic<Clock*> m_clock;
    std::atomic<std::chrono::milliseconds> m_stop_timeout { STOP_TIMEOUT };
    mutable std::mutex m_action_mutex;
    ActionPtr m_action; // set through set_action()
    mutable ActionPtr m_idle;
};

// A worker that polls every `check_interval` seconds on a one-second tick. It
// connects its thread's started signal to run() itself.
class PollWorker : public Worker
{
    Q_OBJECT

public:
    PollWorker(int check_interval, const QString& name);

    int check_interval() const { return m_check_interval.load(); }
    void set_check_interval(int seconds) { m_check_interval.store(seconds); }
    // Seconds since the last successful poll; -1 when there was none.
    qint64 get_last_poll() const;
    // Seconds until the next poll; zero or less when one is due.
    qint64 get_next_poll() const;

public Q_SLOTS:
    // The next tick polls.
    void force_poll();
    // The first tick at least `seconds` from now polls (sooner when one is due
    // earlier); asked for during a poll, it still holds after that poll.
    void poll_in(qint64 seconds);

protected:
    // Polls are skipped (the schedule still moves on) while this is false.
    virtual bool enable() const { return true; }
    // One poll; true when it succeeded.
    virtual bool poll() { return true; }
    void execute() override;
    QVariantMap own_metrics() const override; // {"last_poll"}

private:
    std::atomic<int> m_check_interval;
    std::atomic<qint64> m_next_check { 0 };
    std::atomic<qint64> m_last_poll { 0 };
    std::atomic<quint64> m_forced { 0 };
    std::atomic<qint64> m_asked { 0 }; // earliest poll_in due time since the last poll began
};

// What a worker of one engine needs of that engine. The engine implements it
// over its account database, queue manager, analytics, server and local clients.
class EngineWorkerHost
{
public:
    virtual ~EngineWorkerHost() = default;
    // Account database: records the error on the pair and raises its error
    // count by `increment`, also on the object.
    virtual void increase_error(
        DocPair& pair, const QString& error, const std::optional<QString>& details, int increment)
        = 0;
    // Account database: deletes the transfer row ("download" or "upload") of a path.
    virtual void remove_transfer(const QString& kind, const QString& path, bool is_direct_transfer)
        = 0;
    // Queue manager: its error threshold and its push_error.
    virtual int error_threshold() const = 0;
    virtual void push_error(const DocPair& pair, std::exception_ptr exception) = 0;
    // The analytics metric (category, action, label).
    virtual void send_metric(const QString& category, const QString& action, const QString& label)
        = 0;
    // Queues metrics for the server (the server client's metrics sender).
    virtual void send_server_metrics(const QVariantMap& metrics) = 0;
    // Local client: the absolute path of a root-relative one.
    virtual QString local_abspath(const QString& local_path) const = 0;
};

class EngineWorker : public Worker
{
    Q_OBJECT

public:
    EngineWorker(EngineWorkerHost& engine, const QString& name);

    EngineWorkerHost& engine() const { return m_engine; }

    // Counts the error on the pair and hands the pair to the queue manager.
    void increase_error(
        DocPair& pair, const QString& error, std::exception_ptr exception = nullptr);
    // Records the error so that the queue manager gives the pair up at once,
    // and reports it to analytics and to the server's metrics.
    void giveup_error(DocPair& pair, const QString& error, std::exception_ptr exception = nullptr);
    // Deletes the download and upload rows of a file pair, found by its
    // absolute path (its own path for a Direct Transfer item).
    void remove_void_transfers(const DocPair& pair);

private:
    EngineWorkerHost& m_engine;
};

// One call for Qt's global thread pool, which deletes the runner after it.
// What the call raises is kept in error(), not logged nor raised again.
class Runner : public QRunnable
{
public:
    explicit Runner(std::function<void()> function);
    void run() override;
    std::exception_ptr error() const;

private:
    std::function<void()> m_function;
    mutable std::mutex m_mutex;
    std::exception_ptr m_error;
};

// The text of an error for logs: "<type>: <what>".
QString describe_exception(std::exception_ptr error);

} // namespace qferrow
