/*
 * Lists workflow tasks and reads their fields. TasksAPI::get makes one request and wraps the
 * objects under "entries" in Task values. A Task keeps its JSON whole and looks a field up
 * whenever it is asked for, so a missing or wrongly typed field shows up as empty text or an empty
 * list, not as an error.
 */
#include "quarmo/tasks.h"

#include <QJsonArray>

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

// Takes objects with an "id" as well as plain strings, and drops entries that yield no id: [{"id":
// "a"}, "b", {}] gives "a", "b". Anything but an array gives an empty list.
QStringList ids_of(const QJsonValue& list)
{
    QStringList ids;
    for (const QJsonValue& entry : list.toArray()) {
        const QString id = entry.isObject() ? entry.toObject().value(QLatin1String("id")).toString()
                                            : entry.toString();
        if (!id.isEmpty())
            ids << id;
    }
    return ids;
}

} // namespace

Task::Task(const QJsonObject& json)
    : m_json(json)
{ }

QString Task::id() const
{
    return m_json.value(QLatin1String("id")).toString();
}

QString Task::name() const
{
    return m_json.value(QLatin1String("name")).toString();
}

QString Task::directive() const
{
    return m_json.value(QLatin1String("directive")).toString();
}

QString Task::workflow_model_name() const
{
    return m_json.value(QLatin1String("workflowModelName")).toString();
}

QString Task::due_date() const
{
    return m_json.value(QLatin1String("dueDate")).toString();
}

QStringList Task::target_document_ids() const
{
    return ids_of(m_json.value(QLatin1String("targetDocumentIds")));
}

QStringList Task::actors() const
{
    return ids_of(m_json.value(QLatin1String("actors")));
}

TasksAPI::TasksAPI(Client& client)
    : m_client(client)
{ }

std::vector<Task> TasksAPI::get(const QMap<QString, QString>& params)
{
    QString path = QLatin1String(API_PATH) + QStringLiteral("/task");
    // The first parameter follows "?", later ones "&"; without parameters the path stays bare.
    // QMap iterates in key order, so equal parameters give the same path.
    QChar separator = QLatin1Char('?');
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        path += separator + url_quote(it.key()) + QLatin1Char('=') + url_quote(it.value());
        separator = QLatin1Char('&');
    }
    Response response = m_client.request("GET", path, RequestOptions::for_json());
    std::vector<Task> tasks;
    for (const QJsonValue& entry :
        response.json().toObject().value(QLatin1String("entries")).toArray()) {
        if (entry.isObject())
            tasks.emplace_back(entry.toObject());
    }
    return tasks;
}

} // namespace quarmo
