// The user's pending review tasks in two lists: the user's own (the task's
// first actor is the user) and other people's.
#pragma once

#include <functional>

#include <QDate>
#include <QObject>
#include <QStandardItemModel>
#include <QVariantList>
#include <QVariantMap>

#include "qferrow/gui/list_model.h"

namespace qferrow {

class TasksModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject* model READ get_model CONSTANT)
    Q_PROPERTY(QObject* self_model READ get_self_model CONSTANT)

public:
    static constexpr int TASK_ROLE = Qt::UserRole;
    static constexpr int TASK_ID_ROLE = Qt::UserRole + 1;
    using Clock = std::function<QDate()>;

    explicit TasksModel(Translate translate, QObject* parent = nullptr);
    // The local date the due dates are counted from; today's by default.
    void set_clock(Clock today) { m_today = std::move(today); }

    // "in 3 days", "2 months ago", "in 1 years"…; empty text for a due date
    // that does not read.
    QString due_date_calculation(const QString& due_date) const;
    // The details of a task as a JSON object text: "wf_name", "name", "due"
    // and "model", in that order.
    QString details(const QVariantMap& task) const;
    void add_row(const QVariantMap& task, int role, bool self_task);

    QStandardItemModel* get_model() const { return m_taskmodel; }
    QStandardItemModel* get_self_model() const { return m_self_taskmodel; }

public Q_SLOTS:
    // Both lists rebuilt from the tasks in their order; a task without actors
    // goes to other people's list.
    void loadList(const QVariantList& tasks_list, const QString& username);

private:
    Translate m_translate;
    Clock m_today;
    QStandardItemModel* m_taskmodel;
    QStandardItemModel* m_self_taskmodel;
};

} // namespace qferrow
