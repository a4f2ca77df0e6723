/*
 * Fills two item models with tasks whose due dates are put into relative words and whose fields
 * are packed as JSON text. loadList empties both models, then for each task picks the list, has
 * details build the text with the help of due_date_calculation, and stores it through add_row. The
 * models are created once as children of this object, so a reload changes their rows and never the
 * pointers handed out.
 */
#include "qferrow/gui/tasks_model.h"

#include <cstdlib>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include "qferrow/translator.h"

namespace qferrow {

namespace {

// A value as a JSON string, quotes and escapes included.
QString json_string(const QString& value)
{
    // A JSON document holds an array or an object at its top, so the value is wrapped in a
    // one-element array and the brackets are cut off again. The compact format adds no spaces,
    // which makes one byte at each end exact.
    const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QStandardItemModel* make_list(QObject* parent)
{
    auto* model = new QStandardItemModel(parent);
    model->setItemRoleNames(
        { { TasksModel::TASK_ROLE, "task" }, { TasksModel::TASK_ID_ROLE, "task_id" } });
    return model;
}

} // namespace

TasksModel::TasksModel(Translate translate, QObject* parent)
    : QObject(parent)
    , m_translate(std::move(translate))
    , m_today([] { return QDate::currentDate(); })
    , m_taskmodel(make_list(this))
    , m_self_taskmodel(make_list(this))
{ }

QString TasksModel::due_date_calculation(const QString& due_date) const
{
    const QDateTime due = QDateTime::fromString(due_date, Qt::ISODateWithMs);
    if (!due.isValid())
        return {};
    // The calendar date in the due date's own offset.
    const qint64 days = m_today().daysTo(due.date());
    // "in 0 days" said nothing of a task due today, past its hour or not.
    if (days == 0)
        return m_translate(QStringLiteral("TODAY"), {});
    double value = static_cast<double>(days);
    QString unit;
    // Each threshold matches its divisor, so the truncated count never reaches 0: 29 stays days,
    // 30 gives 1 month, 364 gives 12 months and 365 gives 1 year. For -45 days, -1.5 is cut to -1,
    // worded as one month ago.
    if (days > 364 || days < -364) {
        value /= 365.0;
        unit = QStringLiteral("YEARS");
    } else if (days > 29 || days < -29) {
        value /= 30.0;
        unit = QStringLiteral("MONTHS");
    } else {
        unit = QStringLiteral("DAYS");
    }
    const auto whole = static_cast<qint64>(value); // toward zero
    // The unit is chosen by the count without its sign; the sign only decides between the two
    // wordings below.
    const QString unit_text
        = m_translate(Translator::counted(unit, static_cast<double>(std::abs(whole))), {});
    if (whole < 0)
        return QStringLiteral("%1 %2 %3")
            .arg(QString::number(-whole), unit_text, m_translate(QStringLiteral("AGO"), {}));
    return QStringLiteral("%1 %2 %3")
        .arg(m_translate(QStringLiteral("IN"), {}), QString::number(whole), unit_text);
}

QString TasksModel::details(const QVariantMap& task) const
{
    // A due date that does not read leaves just the label and its colon.
    const QString due = m_translate(QStringLiteral("DUE"), {}) + QStringLiteral(": ")
        + due_date_calculation(task.value(QStringLiteral("dueDate")).toString());
    // Written by hand: a JSON document would sort the keys.
    const std::pair<const char*, QString> entries[] = {
        { "wf_name", task.value(QStringLiteral("directive")).toString() },
        { "name", task.value(QStringLiteral("name")).toString() },
        { "due", due },
        { "model", task.value(QStringLiteral("workflowModelName")).toString() },
    };
    QStringList parts;
    for (const auto& [key, value] : entries)
        parts << json_string(QString::fromLatin1(key)) + QStringLiteral(": ") + json_string(value);
    return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

void TasksModel::add_row(const QVariantMap& task, int role, bool self_task)
{
    // The model takes ownership of the item with appendRow, so it is not deleted here.
    auto* item = new QStandardItem;
    item->setData(task, role);
    (self_task ? m_self_taskmodel : m_taskmodel)->appendRow(item);
}

void TasksModel::loadList(const QVariantList& tasks_list, const QString& username)
{
    for (QStandardItemModel* model : { m_taskmodel, m_self_taskmodel })
        model->removeRows(0, model->rowCount());
    for (const QVariant& entry : tasks_list) {
        const QVariantMap task = entry.toMap();
        const QVariantList actors = task.value(QStringLiteral("actors")).toList();
        // A task without actors is nobody's own: it goes with other people's.
        const QString first = actors.isEmpty()
            ? QString()
            : actors.first().toMap().value(QStringLiteral("id")).toString();
        // The emptiness test keeps a task without an actor id from matching an empty username.
        const bool self_task = !first.isEmpty() && first == username;
        // The row's value is itself a map, stored under the one role in both lists; the key of its
        // details differs with the list, so both must follow the same flag.
        add_row(
            {
                { self_task ? QStringLiteral("self_task_details") : QStringLiteral("task_details"),
                    details(task) },
                { QStringLiteral("task_ids"), task.value(QStringLiteral("id")) },
            },
            TASK_ROLE, self_task);
    }
}

} // namespace qferrow
