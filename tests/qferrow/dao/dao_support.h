// Helpers of the database tests: fixtures written as SQL, the schema and the
// full dump of a file for comparisons, and a sink that records log lines.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>

#include <QHash>
#include <QString>
#include <QStringList>

#include <spdlog/sinks/base_sink.h>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {

// Creates `database` from tests/qferrow/dao/fixtures/<name>.sql, replacing
// each "@KEY@" by its value.
void load_fixture(
    const QString& name, const QString& database, const QHash<QString, QString>& values = {});
// Runs SQL on a file without the store's safeguards.
void run_sql(const QString& database, const QString& sql);
int user_version(const QString& database);
// "Table: column type notnull default pk" per column, tables by name; defaults
// without the parentheses that only the way they were declared adds; then
// "Table: index name unique=N origin=c|u|pk (columns) WHERE ..." per index.
QStringList schema(const QString& database);
// Column names of one table, in order.
QStringList columns(const QString& database, const QString& table);
QStringList tables(const QString& database);
// The database's dump, as text.
QString dump_text(const QString& database);
qint64 count(const QString& database, const QString& table);

// Records the messages of the loggers whose name starts with a prefix.
class LogRecorder
{
public:
    explicit LogRecorder(const std::string& prefix = "qferrow.dao");
    ~LogRecorder();
    QStringList messages() const;
    QStringList matching(const QString& fragment) const;

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
};

} // namespace qferrow::testing
