/*
 * Polls each account's review tasks and tells the user about the new ones. WorkflowWorker::poll()
 * runs get_pending_tasks() per engine, which fetches the list, drops overdue tasks, filters out
 * those already announced, sends one notice and only then records the ids. What was announced sits
 * in one map for the whole process, keyed by server user id and guarded by a mutex that is taken
 * for map work only, not during server calls or notices. A task whose notice failed is therefore
 * not recorded and comes up again at a later poll.
 */
#include "qferrow/client/workflow.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>

#include "qferrow/client/remote_client.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.client.workflow");

// Server user id -> ids of the pending tasks the user was told about. The GUI
// thread (the start-up fetch, the feature switch) and the worker share it.
std::mutex s_cache_mutex;
std::map<QString, QStringList> s_user_task_list;

QStringList ids_of(const Workflow::Tasks& tasks)
{
    QStringList ids;
    for (const quarmo::Task& task : tasks)
        ids << task.id();
    return ids;
}

} // namespace

std::optional<QDateTime> parse_due_date(const QString& text)
{
    // Anchored at both ends, so trailing text makes the date unreadable instead of being ignored.
    // The option for case lets "t" and "z" pass as well. Groups 1 to 6 are the date and time, 7
    // the fraction, 8 the zone.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
        R"(\s*(Z|[+-]\d{2}(?::?\d{2})?)?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // An optional group that did not take part captures an empty text, which toInt() turns into 0:
    // missing seconds count as 0.
    const auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Milliseconds are all a due date needs: further digits are dropped.
    const int ms = match.captured(7).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    const QTime time(number(4), number(5), number(6), ms);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    const QString zone = match.captured(8);
    // "2024-05-01T10:00+05:30" gives digits "0530", hours 5, minutes 30 and an offset of 19800
    // seconds, so the result is 04:30 UTC. With "+02" the minutes part is empty and counts as 0.
    if (!zone.isEmpty() && zone.compare(QLatin1String("Z"), Qt::CaseInsensitive) != 0) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (hours * 60 + minutes) * 60 * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

// ----------------------------------------------------------------- Workflow

Workflow::Workflow()
    : m_now([] { return QDateTime::currentDateTimeUtc(); })
{ }

void Workflow::get_pending_tasks(Engine& engine)
{
    try {
        Remote* remote = engine.remote();
        if (!remote)
            throw RuntimeError(QStringLiteral("the account has no server client"));
        const QString user_id = remote->user_id();
        Tasks tasks = remote->tasks().get({ { QStringLiteral("userId"), user_id } });
        // An empty answer means nothing is pending, so the user's whole cache entry goes.
        if (tasks.empty()) {
            clean_user_task_data(user_id);
            log->info("No Task for processing...");
            return;
        }
        log->info("Remove overdue tasks");
        // Overdue tasks go first: update_user_task_data() then sees them as no longer listed and
        // forgets their ids too.
        tasks = remove_overdue_tasks(tasks);
        if (!tasks.empty())
            tasks = update_user_task_data(tasks, user_id);
        // The feature is tested after the cache was trimmed. While it is off nothing is announced
        // or remembered, so these tasks still count as new once it is on.
        if (tasks.empty() || !feature().tasks_management()) {
            log->info("No Task for processing...");
            return;
        }
        // Several new tasks share one notice, which carries the first task's id and no document
        // path; a single one is announced with its document's path and its own title.
        if (tasks.size() > 1) {
            engine.send_task_notification(
                tasks.front().id(), QString(), QStringLiteral("REVIEW_DOCUMENT"));
            remember_tasks(user_id, tasks);
        } else if (fetch_document(tasks, engine)) {
            remember_tasks(user_id, tasks);
        }
    } catch (const std::exception& error) {
        log->error("Exception occurred while Fetching Tasks: {}", error.what());
    }
}

Workflow::Tasks Workflow::update_user_task_data(const Tasks& tasks, const QString& user_id)
{
    // With a and b known and b and c listed, c is returned and only b stays known. A user without
    // an entry gets the whole list back, and no entry is made.
    const QStringList ids = ids_of(tasks);
    std::lock_guard<std::mutex> guard(s_cache_mutex);
    const auto cached = s_user_task_list.find(user_id);
    if (cached == s_user_task_list.end())
        return tasks;
    QStringList& known = cached->second;
    Tasks fresh;
    for (const quarmo::Task& task : tasks) {
        if (!known.contains(task.id()))
            fresh.push_back(task);
    }
    // A task no longer listed is done or gone: forgotten without a notice.
    const QSet<QString> listed(ids.cbegin(), ids.cend());
    known.erase(std::remove_if(known.begin(), known.end(),
                    [&](const QString& id) { return !listed.contains(id); }),
        known.end());
    return fresh;
}

void Workflow::remember_tasks(const QString& user_id, const Tasks& tasks)
{
    std::lock_guard<std::mutex> guard(s_cache_mutex);
    QStringList& known = s_user_task_list[user_id];
    for (const QString& id : ids_of(tasks)) {
        if (!known.contains(id))
            known << id;
    }
}

Workflow::Tasks Workflow::remove_overdue_tasks(const Tasks& tasks) const
{
    // Read once, so that every task is measured against the same moment. A task due exactly then
    // counts as overdue.
    const QDateTime now = m_now();
    Tasks pending;
    for (const quarmo::Task& task : tasks) {
        const std::optional<QDateTime> due = parse_due_date(task.due_date());
        if (!due) {
            log->warn("Task {} has an unreadable due date {}: kept as pending", u8(task.id()),
                u8(task.due_date()));
            pending.push_back(task);
        } else if (*due > now) {
            pending.push_back(task);
        }
    }
    return pending;
}

void Workflow::clean_user_task_data(const QString& user_id)
{
    if (user_id.isEmpty())
        return;
    std::lock_guard<std::mutex> guard(s_cache_mutex);
    s_user_task_list.erase(user_id);
}

bool Workflow::fetch_document(const Tasks& tasks, Engine& engine)
{
    if (tasks.empty())
        return false;
    const quarmo::Task& task = tasks.front();
    const QString title = get_task_type(task.directive());
    const QStringList documents = task.target_document_ids();
    QString path;
    if (!documents.isEmpty()) {
        try {
            Remote* remote = engine.remote();
            if (!remote)
                throw RuntimeError(QStringLiteral("the account has no server client"));
            const auto info = remote->get_info(documents.front(), true, false);
            if (!info)
                throw RuntimeError(QStringLiteral("no such document"));
            path = info->path;
        } catch (const std::exception& error) {
            // Not remembered: the next poll tries again.
            log->error("Failed to fetch document details. {}", error.what());
            return false;
        }
    }
    engine.send_task_notification(task.id(), path, title);
    return true;
}

std::optional<QStringList> Workflow::user_task_list(const QString& user_id)
{
    std::lock_guard<std::mutex> guard(s_cache_mutex);
    const auto cached = s_user_task_list.find(user_id);
    if (cached == s_user_task_list.end())
        return std::nullopt;
    return cached->second;
}

void Workflow::clear_user_task_list()
{
    std::lock_guard<std::mutex> guard(s_cache_mutex);
    s_user_task_list.clear();
}

// ----------------------------------------------------------------- WorkflowWorker

WorkflowWorker::WorkflowWorker(Manager& manager)
    : PollWorker(60 * 60, QStringLiteral("WorkflowWorker"))
    , m_manager(manager)
{ }

WorkflowWorker::~WorkflowWorker()
{
    // Stopped here, while m_workflow and this class's poll() still exist: the base destructor runs
    // only after both are gone.
    stop();
}

bool WorkflowWorker::poll()
{
    if (!feature().tasks_management())
        return false;
    // Tested after the feature flag, so polls made with the feature off do not use up the skipped
    // first check.
    if (m_first_check.exchange(false))
        return true;
    const std::shared_ptr<ReviewTaskWatcher> watcher = m_manager.task_watcher();
    const Manager::EngineMap engines = m_manager.engines();
    if (engines.empty() || !watcher)
        return true;
    // Done before the fetches, so that a user removed here has all pending tasks treated as new in
    // this same pass.
    for (const QString& user_id : m_manager.take_users_to_delete_from_tasks_cache())
        m_workflow.clean_user_task_data(user_id);
    for (const auto& [uid, engine] : engines) {
        m_workflow.get_pending_tasks(*engine);
        if (uid == watcher->tasks_window_account())
            watcher->refresh_tasks_window(*engine);
    }
    return true;
}

} // namespace qferrow
