// Workflow tasks: the review and approval steps that the server's workflows
// assign to users, as the task endpoint lists them.
#pragma once

#include <vector>

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

namespace quarmo {

class Client;

// {"entity-type": "task", "id", "name", "directive", "workflowModelName",
//  "targetDocumentIds": [{"id"}], "dueDate", "actors": [{"id"}], ...}
class Task
{
public:
    Task() = default;
    explicit Task(const QJsonObject& json);

    QString id() const;
    QString name() const;
    QString directive() const;
    QString workflow_model_name() const;
    // "%Y-%m-%dT%H:%M:%S.%f%z" as the server writes it; empty when none.
    QString due_date() const;
    // The ids of the documents the task is about, in the server's order.
    QStringList target_document_ids() const;
    // The users the task is assigned to, the first being the assignee.
    QStringList actors() const;
    const QJsonObject& json() const noexcept { return m_json; }

    bool operator==(const Task& other) const { return m_json == other.m_json; }

private:
    QJsonObject m_json;
};

class TasksAPI
{
public:
    explicit TasksAPI(Client& client);
    // The open tasks matching the query parameters ("userId",
    // "workflowInstanceId", "workflowModelName"), each value percent-encoded.
    // HTTP errors raise; an answer without "entries" is an empty list.
    std::vector<Task> get(const QMap<QString, QString>& params = {});

private:
    Client& m_client;
};

} // namespace quarmo
