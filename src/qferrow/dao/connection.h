// The SQLite layer under every store: the database error kinds, bound values
// and rows read by column name, connections opened with the defensive settings,
// the cursor whose execute retries operational errors, and a fault hook that
// tests use to make chosen statements fail.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include "qferrow/exceptions.h"

struct sqlite3;
namespace SQLite {
class Database;
class Exception;
} // namespace SQLite

namespace qferrow::dao {

// ----------------------------------------------------------------- errors

// Any error SQLite reports; carries its primary and extended result codes.
class DatabaseError : public Error
{
public:
    DatabaseError(const QString& text, int code, int extended_code = -1)
        : Error(text)
        , m_code(code)
        , m_extended_code(extended_code < 0 ? code : extended_code)
    { }
    int code() const noexcept { return m_code; }
    int extended_code() const noexcept { return m_extended_code; }
    // The file is damaged or is not a database at all.
    bool is_corruption() const noexcept;

private:
    int m_code;
    int m_extended_code;
};

// Locked or busy databases, I/O errors, full disks, SQL the database cannot run.
class OperationalError : public DatabaseError
{
    using DatabaseError::DatabaseError;
};

// A constraint (uniqueness, NOT NULL...) was broken.
class IntegrityError : public DatabaseError
{
    using DatabaseError::DatabaseError;
};

// The caller misused the interface: wrong parameter count, closed connection.
class ProgrammingError : public DatabaseError
{
    using DatabaseError::DatabaseError;
};

// Raises the error kind that matches an SQLite result code.
[[noreturn]] void raise_sqlite_error(int extended_code, const QString& text);
[[noreturn]] void raise_sqlite_error(const SQLite::Exception& error);
[[noreturn]] void raise_sqlite_error(sqlite3* handle, int code);

// ----------------------------------------------------------------- values and rows

// A value bound to a statement parameter or read from a column.
class SqlValue
{
public:
    using Variant = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    SqlValue() = default;
    SqlValue(std::nullptr_t) { }
    SqlValue(std::nullopt_t) { }
    SqlValue(bool value)
        : m_value(qint64(value ? 1 : 0))
    { }
    template <typename T,
        std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    SqlValue(T value)
        : m_value(static_cast<qint64>(value))
    { }
    SqlValue(double value)
        : m_value(value)
    { }
    SqlValue(const QString& value)
        : m_value(value)
    { }
    SqlValue(const char* value)
        : m_value(QString::fromUtf8(value))
    { }
    SqlValue(const QByteArray& value)
        : m_value(value)
    { }
    template <typename T>
    SqlValue(const std::optional<T>& value)
    {
        if (value)
            *this = SqlValue(*value);
    }

    // A path in its stored form (see adapters.h).
    static SqlValue path(const QString& path);

    const Variant& variant() const { return m_value; }
    bool is_null() const { return std::holds_alternative<std::monostate>(m_value); }
    bool is_integer() const { return std::holds_alternative<qint64>(m_value); }
    bool is_real() const { return std::holds_alternative<double>(m_value); }
    bool is_text() const { return std::holds_alternative<QString>(m_value); }
    bool is_blob() const { return std::holds_alternative<QByteArray>(m_value); }

    // An integer, a whole real, or a text holding a decimal integer.
    std::optional<qint64> to_int() const;
    std::optional<double> to_real() const;
    // The text form: numbers as digits, null as no value.
    std::optional<QString> to_text() const;
    QByteArray to_blob() const;

    // For logs: null, numbers, quoted texts.
    QString repr() const;

    bool operator==(const SqlValue& other) const { return m_value == other.m_value; }
    bool operator!=(const SqlValue& other) const { return !(*this == other); }

private:
    Variant m_value;
};

using Params = QVector<SqlValue>;

// One result row; columns are read by name (case-sensitive, as declared).
class Row
{
public:
    struct Columns
    {
        QStringList names;
        QHash<QString, int> index;
    };

    Row() = default;
    Row(std::shared_ptr<const Columns> columns, QVector<SqlValue> values)
        : m_columns(std::move(columns))
        , m_values(std::move(values))
    { }

    int size() const { return m_values.size(); }
    QStringList columns() const { return m_columns ? m_columns->names : QStringList(); }
    // Shared by the rows of one statement (and its later runs while cached).
    const std::shared_ptr<const Columns>& column_set() const { return m_columns; }
    bool contains(const QString& name) const;
    const SqlValue& at(int index) const { return m_values.at(index); }
    // KeyError when the row has no such column.
    const SqlValue& value(const QString& name) const;
    const SqlValue& operator[](const QString& name) const { return value(name); }

    bool is_null(const QString& name) const { return value(name).is_null(); }
    // Null reads as an empty text, 0 or 0.0.
    QString text(const QString& name) const { return value(name).to_text().value_or(QString()); }
    std::optional<QString> optional_text(const QString& name) const
    {
        return value(name).to_text();
    }
    qint64 integer(const QString& name) const { return value(name).to_int().value_or(0); }
    std::optional<qint64> optional_integer(const QString& name) const
    {
        return value(name).to_int();
    }
    double real(const QString& name) const { return value(name).to_real().value_or(0.0); }

private:
    std::shared_ptr<const Columns> m_columns;
    QVector<SqlValue> m_values;
};

// The shortest text that reads back as the same real, with ".0" on whole
// numbers ("10.0", "0.1", "1e+300"); "inf", "-inf", "nan" otherwise.
QString real_text(double value);

// "name" with inner quotes doubled: for identifiers read from a file.
QString quote_identifier(const QString& name);

// ----------------------------------------------------------------- fault hook

// Test-only. Called before every statement any connection runs (each attempt
// of a retried execute, scripts and bulk inserts once); a result other than
// 0 (SQLITE_OK) makes the statement fail with that SQLite result code, as if
// SQLite had returned it. The hook counts and filters for itself.
using FaultHook = std::function<int(const QString& database, const QString& sql)>;
void set_fault_hook(FaultHook hook); // an empty function removes it

// Installs a hook for its own lifetime.
class ScopedFaultHook
{
public:
    explicit ScopedFaultHook(FaultHook hook) { set_fault_hook(std::move(hook)); }
    ~ScopedFaultHook() { set_fault_hook({}); }
    ScopedFaultHook(const ScopedFaultHook&) = delete;
    ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

// ----------------------------------------------------------------- connections

struct ConnectionOptions
{
    bool create = true; // create the file when it is missing
    int busy_timeout_ms = 10000;
    // Also forbid ATTACH altogether (repair and backup connections never
    // VACUUM; store connections must, and VACUUM attaches a temporary "").
    bool no_attach_at_all = false;
};

class AutoRetryCursor;

// A connection to one database file, used by one thread at a time. Every
// connection is opened with SQLite's defensive configuration, an untrusted
// schema and no ATTACH of any file, since the files it reads may come from
// anywhere (a backup, an older client, a damaged disk).
class AutoRetryConnection : public std::enable_shared_from_this<AutoRetryConnection>
{
public:
    static std::shared_ptr<AutoRetryConnection> open(
        const QString& path, const ConnectionOptions& options = {});
    ~AutoRetryConnection();
    AutoRetryConnection(const AutoRetryConnection&) = delete;
    AutoRetryConnection& operator=(const AutoRetryConnection&) = delete;

    const QString& path() const { return m_path; }
    sqlite3* handle() const;
    bool is_closed() const { return !m_db; }
    void close();

    AutoRetryCursor cursor();
    // One attempt, no retry (what a connection's own execute does).
    AutoRetryCursor execute(const QString& sql, const Params& params = {});
    // Runs each parameter row through one statement; fails at the first error.
    void executemany(const QString& sql, const QVector<Params>& rows);
    // Runs several statements; fails at the first error.
    void executescript(const QString& sql);
    // Whether an explicit transaction is open.
    bool in_transaction() const;
    // Rolls back an open transaction, ignoring errors (used on failure paths).
    void rollback_quietly() noexcept;
    // Kept alive as long as the connection: what its hooks point to.
    void keep(std::shared_ptr<void> companion) { m_companion = std::move(companion); }
    // A connection several threads share, one after the other: `usable`
    // tells whether the calling thread may run statements on it now; a
    // statement run when it may not is refused (ProgrammingError).
    void restrict_to(std::function<bool()> usable) { m_usable = std::move(usable); }

private:
    AutoRetryConnection(const QString& path, const ConnectionOptions& options);
    friend class AutoRetryCursor;
    // Prepared statements kept for reuse, reset between uses (they hold no
    // lock then); finalized before the connection closes.
    class StatementCache;

    // The handle for a statement, after the check of restrict_to().
    sqlite3* statement_handle() const;

    QString m_path;
    std::function<bool()> m_usable;
    std::shared_ptr<void> m_companion; // before m_db: outlives the handle
    std::unique_ptr<SQLite::Database> m_db;
    std::unique_ptr<StatementCache> m_statements;
};

// A cursor whose execute retries operational errors: up to five attempts in a
// row, without a pause (each attempt already waits up to the busy timeout).
// The rows of the last statement are kept for fetchone/fetchall.
class AutoRetryCursor
{
public:
    explicit AutoRetryCursor(std::shared_ptr<AutoRetryConnection> connection);

    AutoRetryCursor& execute(const QString& sql, const Params& params = {});
    AutoRetryCursor& execute_once(const QString& sql, const Params& params = {});

    std::optional<Row> fetchone();
    QVector<Row> fetchall();
    qint64 lastrowid() const { return m_lastrowid; }
    // Rows changed by the last INSERT, UPDATE or DELETE; -1 for other statements.
    int rowcount() const { return m_rowcount; }
    AutoRetryConnection& connection() const { return *m_connection; }

    static constexpr int MAX_ATTEMPTS = 5;

private:
    std::shared_ptr<AutoRetryConnection> m_connection;
    QVector<Row> m_rows;
    int m_next = 0;
    qint64 m_lastrowid = 0;
    int m_rowcount = -1;
};

} // namespace qferrow::dao
