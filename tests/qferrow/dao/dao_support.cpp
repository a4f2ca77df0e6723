/*
 * Builds and inspects SQLite files for the tests, talking to them through SQLiteCpp instead of the
 * database classes under test. The query helpers open a connection of their own for the length of
 * the call, read-only where they only look. load_fixture fills in a script and hands it to
 * run_sql, schema walks the names given by tables, and dump_text alone goes through dao::dump.
 * LogRecorder stands apart: it keeps a sink registered with the shared log sink for its own
 * lifetime.
 */
#include "dao_support.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "qferrow/dao/utils.h"
#include "quarmo/log.h"
#include "source_dirs.h"

namespace qferrow::testing {

void run_sql(const QString& database, const QString& sql)
{
    // OPEN_CREATE lets a script build a file that does not exist yet. An existing file is added
    // to, not replaced, so a fixture expects a fresh path.
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql.toStdString());
}

void load_fixture(
    const QString& name, const QString& database, const QHash<QString, QString>& values)
{
    QFile file(QStringLiteral(QFERROW_TESTS_DIR "/qferrow/dao/fixtures/%1.sql").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + name.toStdString());
    QString sql = QString::fromUtf8(file.readAll());
    // This is plain text replacement with no SQL quoting: with UID set to 0a1b2c3d, "@UID@"
    // becomes 0a1b2c3d wherever it stands. A placeholder without a value stays in the script, and
    // a key the script lacks is ignored. QHash has no fixed order, so a value must not contain
    // another placeholder.
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        sql.replace(QLatin1Char('@') + it.key() + QLatin1Char('@'), it.value());
    run_sql(database, sql);
}

int user_version(const QString& database)
{
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    // SQLite reports 0 for a file in which no version was ever set, which is how an unversioned
    // database shows up in the tests.
    return db.execAndGet("PRAGMA user_version").getInt();
}

QStringList tables(const QString& database)
{
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    QStringList names;
    while (query.executeStep())
        names << QString::fromStdString(query.getColumn(0).getString());
    return names;
}

QStringList columns(const QString& database, const QString& table)
{
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?)");
    query.bind(1, table.toStdString());
    QStringList names;
    while (query.executeStep())
        names << QString::fromStdString(query.getColumn(0).getString());
    return names;
}

QStringList schema(const QString& database)
{
    QStringList lines;
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    for (const QString& table : tables(database)) {
        SQLite::Statement query(db,
            "SELECT name, type, \"notnull\", dflt_value, pk "
            "FROM pragma_table_info(?)");
        query.bind(1, table.toStdString());
        while (query.executeStep()) {
            QString fallback = QString::fromStdString(query.getColumn(3).getString()).trimmed();
            // Layers are peeled until a bare value is left: "((0))" becomes "(0)", then "0".
            // Without this, a default declared as (0) in one place and 0 in another would make
            // equal tables compare as different.
            while (fallback.startsWith('(') && fallback.endsWith(')'))
                fallback = fallback.mid(1, fallback.size() - 2).trimmed();
            lines << QStringLiteral("%1: %2 %3 %4 %5 %6")
                         .arg(table, QString::fromStdString(query.getColumn(0).getString()),
                             QString::fromStdString(query.getColumn(1).getString()),
                             QString::number(query.getColumn(2).getInt()), fallback,
                             QString::number(query.getColumn(4).getInt()));
        }
        // Its indexes too: the rules on a table live in them as much as in
        // its columns.
        SQLite::Statement indexes(db,
            "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name");
        indexes.bind(1, table.toStdString());
        while (indexes.executeStep()) {
            const std::string name = indexes.getColumn(0).getString();
            // seqno is the position in the key. It must set the order, because an index on (a, b)
            // is not the same as one on (b, a).
            SQLite::Statement keys(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
            keys.bind(1, name);
            QStringList key_columns;
            while (keys.executeStep())
                key_columns << QString::fromStdString(keys.getColumn(0).getString());
            SQLite::Statement text(db, "SELECT sql FROM sqlite_master WHERE name = ?");
            text.bind(1, name);
            const QString sql = text.executeStep()
                ? QString::fromStdString(text.getColumn(0).getString()).simplified()
                : QString();
            // simplified() has turned line breaks into single spaces, so a condition on its own
            // line is found too. The cut keeps its leading space: the line ends as "(a) WHERE b =
            // 1".
            const int where = sql.indexOf(QLatin1String(" WHERE "));
            lines << QStringLiteral("%1: index %2 unique=%3 origin=%4 (%5)%6")
                         .arg(table, QString::fromStdString(name),
                             QString::number(indexes.getColumn(1).getInt()),
                             QString::fromStdString(indexes.getColumn(2).getString()),
                             key_columns.join(','), where < 0 ? QString() : sql.mid(where));
        }
    }
    return lines;
}

QString dump_text(const QString& database)
{
    // Declared before the file so that it is destroyed after it: the file is closed before its
    // folder is removed.
    QTemporaryDir dir;
    const QString out = QDir(dir.path()).filePath(QStringLiteral("out.sql"));
    dao::dump(database, out);
    QFile file(out);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

qint64 count(const QString& database, const QString& table)
{
    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    // A table name cannot be bound as a parameter, so it is quoted into the text.
    return db.execAndGet("SELECT COUNT(*) FROM \"" + table.toStdString() + "\"").getInt64();
}

class LogRecorder::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    explicit Sink(std::string prefix)
        : m_prefix(std::move(prefix))
    { }
    QStringList messages()
    {
        // base_sink holds this same mutex while it calls sink_it_, so another thread may log
        // during the copy. The mutex is not recursive: sink_it_ must not call this method.
        std::lock_guard<std::mutex> guard(mutex_);
        return m_messages;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The logger name is a view without a guaranteed end mark, so its length is passed along.
        const std::string name(msg.logger_name.data(), msg.logger_name.size());
        // Searching backwards from position 0 can only match at the start. "qferrow.dao" thus
        // accepts "qferrow.dao.engine" but not "qferrow", and an empty prefix accepts all loggers.
        if (name.rfind(m_prefix, 0) == 0)
            m_messages << QString::fromUtf8(msg.payload.data(), int(msg.payload.size()));
    }
    void flush_() override { }

private:
    std::string m_prefix;
    QStringList m_messages;
};

LogRecorder::LogRecorder(const std::string& prefix)
    : m_sink(std::make_shared<Sink>(prefix))
{
    quarmo::log::shared_sink()->add_sink(m_sink);
}

LogRecorder::~LogRecorder()
{
    // The shared sink outlives the recorder; without the removal it would go on filling this list
    // during later tests.
    quarmo::log::shared_sink()->remove_sink(m_sink);
}

QStringList LogRecorder::messages() const
{
    return m_sink->messages();
}

QStringList LogRecorder::matching(const QString& fragment) const
{
    return messages().filter(fragment);
}

} // namespace qferrow::testing
