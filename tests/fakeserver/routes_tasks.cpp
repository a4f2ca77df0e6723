// Workflow tasks: the REST task listing that clients read, and the
// test-only routes that assign and end tasks (a real server makes them when
// a workflow reaches a step that waits for people).
#include <httplib.h>

#include <QDateTime>

#include "server.h"

namespace qmfake {

namespace {

// Keeps workflow tasks in the state's task list: State::add_task builds one from a JSON seed and
// defaults, the listing route filters them, and a test route ends them. Ending a task only clears
// its open flag, so it stays stored but is no longer listed. add_task takes no lock itself; its
// route holds the state mutex around the call, and the other two routes take the same mutex.
QJsonArray id_list(const QStringList& ids)
{
    QJsonArray list;
    for (const QString& id : ids)
        list.append(QJsonObject { { "id", id } });
    return list;
}

// Both forms are compared whole and with case: for the user "ann" the actors "ann" and "user:ann"
// match, "Ann" does not.
bool is_assigned(const FakeTask& task, const QString& user)
{
    // Actors are stored as user names or, as some workflows write them, "user:<name>".
    return task.actors.contains(user) || task.actors.contains(QStringLiteral("user:") + user);
}

} // namespace

// The caller must hold the state mutex. Documents and actors are checked before the counter moves
// and the task is added, so a refused seed leaves the state as it was.
QString State::add_task(const QJsonObject& seed)
{
    QStringList documents;
    for (const QJsonValue& ref : seed.value("documents").toArray()) {
        // Whatever reference the seed gives, the task keeps the document's uid. One reference that
        // does not resolve refuses the whole task.
        const Document* doc = tree->resolve(ref.toString());
        if (!doc)
            throw HttpError(404, QStringLiteral("No document %1 for the task").arg(ref.toString()));
        documents << doc->uid;
    }
    QStringList actors;
    for (const QJsonValue& actor : seed.value("actors").toArray())
        actors << actor.toString();
    // Without actors is_assigned would match nobody, and the task could never be listed.
    if (actors.isEmpty())
        throw HttpError(400, QStringLiteral("A task needs at least one actor"));

    const qint64 number = ++task_counter;
    // Number 7 gives "task-00000007-0000-0000-0000-000000000007" and the workflow "wf-7". An id in
    // the seed is taken as it is, with no check that it is unique.
    const QString id = seed.value("id").toString(QStringLiteral("task-%1-0000-0000-0000-%2")
                                                     .arg(number, 8, 10, QLatin1Char('0'))
                                                     .arg(number, 12, 10, QLatin1Char('0')));
    const QString workflow = QStringLiteral("wf-%1").arg(number);
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const QString model
        = seed.value("workflowModelName").toString(QStringLiteral("SerialDocumentReview"));
    FakeTask task;
    // The actors are held twice, here for is_assigned and in the JSON for the answer, so a change
    // to one must be made to the other.
    task.actors = actors;
    // A default applies when the seed lacks the key or holds something other than a string there;
    // an empty string is kept. Without a dueDate the task is due at the moment it was created.
    task.json = QJsonObject {
        { "entity-type", "task" },
        { "id", id },
        { "name",
            seed.value("name").toString(
                QStringLiteral("wf.serialDocumentReview.DocumentValidation")) },
        { "workflowInstanceId", workflow },
        { "workflowModelName", model },
        { "workflowInitiator", seed.value("initiator").toString(QStringLiteral("Administrator")) },
        { "workflowTitle", QStringLiteral("wf.") + model },
        { "workflowLifeCycleState", "running" },
        { "state", "opened" },
        { "directive",
            seed.value("directive")
                .toString(QStringLiteral("wf.serialDocumentReview.AcceptReject")) },
        { "created", now },
        { "dueDate", seed.value("dueDate").toString(now) },
        { "nodeName", seed.value("nodeName").toString(QStringLiteral("Task1")) },
        { "targetDocumentIds", id_list(documents) },
        { "actors", id_list(actors) },
        { "delegatedActors", QJsonArray() },
        { "comments", QJsonArray() },
        { "variables", QJsonObject() },
    };
    tasks.push_back(task);
    return id;
}

void add_task_routes(Server& server)
{
    // The open tasks of a user (the caller when no userId is given), of one
    // workflow or of one workflow model. Only an administrator may list
    // another user's tasks.
    server.rest("GET", "task/?", Access::User, [](Ctx& ctx) {
        const QString user = ctx.has_query("userId") ? ctx.query("userId") : ctx.user;
        const QString workflow = ctx.query("workflowInstanceId");
        const QString model = ctx.query("workflowModelName");
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Done under the lock because is_admin reads the shared tree. A userId that is present but
        // empty also differs from the caller, so it needs an administrator too.
        if (user != ctx.user && !ctx.state.tree->is_admin(ctx.user))
            throw HttpError(403, QStringLiteral("Not allowed to list the tasks of %1").arg(user));
        QJsonArray entries;
        for (const FakeTask& task : ctx.state.tasks) {
            if (!task.open || !is_assigned(task, user))
                continue;
            // An empty filter lets each task pass; when both are given, a task must match both.
            if (!workflow.isEmpty() && task.json.value("workflowInstanceId").toString() != workflow)
                continue;
            if (!model.isEmpty() && task.json.value("workflowModelName").toString() != model)
                continue;
            entries.append(task.json);
        }
        ctx.reply_json(QJsonObject { { "entity-type", "tasks" }, { "entries", entries } });
    });

    server.add("POST", "__fake/task", Access::Public, [](Ctx& ctx) {
        const QJsonObject body = ctx.json_body();
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.reply_json(QJsonObject { { "id", ctx.state.add_task(body) } }, 201);
    });
    server.add("DELETE", "__fake/task/([^/]+)", Access::Public, [](Ctx& ctx) {
        const QString id = ctx.arg(1);
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        bool found = false;
        // Goes on after a match, since seeds may have given several tasks the same id. Ending a
        // task that has already ended succeeds again.
        for (FakeTask& task : ctx.state.tasks) {
            if (task.json.value("id").toString() == id) {
                task.open = false;
                found = true;
            }
        }
        if (!found)
            throw HttpError(404, QStringLiteral("No task %1").arg(id));
        ctx.reply_no_content();
    });
}

} // namespace qmfake
