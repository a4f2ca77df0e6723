// Review tasks: the document-review and approval steps that the servers'
// workflows assign to the accounts' users. `Workflow` fetches an account's
// pending tasks, drops the overdue ones, remembers which tasks the user was
// told about and raises a pending-task notice through the engine for the new
// ones; `WorkflowWorker` does that every hour for every account and has the
// desktop application refresh its tasks window when the list changed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QStringList>

#include "qferrow/engine/workers.h"
#include "quarmo/tasks.h"

namespace qferrow {

class Engine;
class Manager;

// A task's due date as ISO 8601: a date, "T" or a blank, hours and minutes,
// optional seconds and fraction ("." or ","), then "Z", an offset
// ("+02:00", "+0200", "+02") or nothing (UTC). No value when it does not read.
std::optional<QDateTime> parse_due_date(const QString& text);

// What the desktop application does for the worker (the console application
// has no tasks window and implements none).
class ReviewTaskWatcher
{
public:
    virtual ~ReviewTaskWatcher() = default;
    // The account whose tasks the tasks window shows; empty when none. Any thread.
    virtual QString tasks_window_account() const = 0;
    // Reads the account's list for the tasks window again on the calling
    // thread (server calls) and hands it to the GUI thread, which compares it
    // with the list shown and offers a refresh when it changed. Any thread.
    virtual void refresh_tasks_window(Engine& engine) = 0;
};

class Workflow
{
public:
    using Tasks = std::vector<quarmo::Task>;
    using Clock = std::function<QDateTime()>;

    Workflow();
    // The moment overdue tasks are measured against; the current UTC time by default.
    void set_clock(Clock now) { m_now = std::move(now); }

    // Fetches the account's pending tasks, drops the overdue ones and raises
    // one notice for the new ones. Every error is logged and swallowed: the
    // account gets no notice this time.
    void get_pending_tasks(Engine& engine);

    // The tasks the user was not told about yet. The cache forgets the ids
    // that are no longer listed but learns the new ones only through
    // remember_tasks, once their notice was sent.
    Tasks update_user_task_data(const Tasks& tasks, const QString& user_id);
    // The user was told about these tasks.
    void remember_tasks(const QString& user_id, const Tasks& tasks);
    // The tasks whose due date is still ahead; a task whose date does not read
    // is kept (logged): it may well be pending.
    Tasks remove_overdue_tasks(const Tasks& tasks) const;
    // Forgets the user (nothing for an empty or unknown id).
    void clean_user_task_data(const QString& user_id = {});
    // Notifies about the first task with its first document's path (an empty
    // path when it names no document). False, and nothing notified, when the
    // document cannot be read.
    bool fetch_document(const Tasks& tasks, Engine& engine);

    // The process-wide cache of notified task ids, by server user id; any thread.
    static std::optional<QStringList> user_task_list(const QString& user_id);
    static void clear_user_task_list();

private:
    Clock m_now;
};

// Polls every account's review tasks once an hour while the feature
// `tasks_management` is on. Only fetches on its own thread: what the tasks
// window shows is compared, and changed, on the GUI thread.
class WorkflowWorker : public PollWorker
{
    Q_OBJECT

public:
    explicit WorkflowWorker(Manager& manager);
    ~WorkflowWorker() override;

    Manager& manager() const { return m_manager; }
    Workflow& workflow() { return m_workflow; }

    // Public so that a caller (and a test) may poll at once.
    bool poll() override;

private:
    Manager& m_manager;
    Workflow m_workflow;
    // The first poll with the feature on only clears it: the application
    // fetched the tasks itself when it started.
    std::atomic<bool> m_first_check { true };
};

} // namespace qferrow
