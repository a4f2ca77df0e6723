/*
 * Runs SQL on one SQLite database file and turns each failure into a typed exception. A cursor's
 * run checks that the connection may be used, asks the fault hook, takes a prepared statement from
 * the connection's cache or compiles one, binds the parameters, copies the whole result into
 * memory and gives the statement back. Result codes pass through raise_sqlite_error, whose choice
 * of exception decides what the cursor's execute retries. The fault hook is shared by the whole
 * process, while statements belong to their connection and must be finalized before its handle
 * closes.
 */
#include "qferrow/dao/connection.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QFile>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "qferrow/dao/adapters.h"
#include "qferrow/dao/wal_vfs.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.base");

// Lets the usual case, no hook, go without the mutex: g_fault_hook itself is read and written only
// under g_fault_mutex.
std::atomic<bool> g_has_fault_hook { false };
std::mutex g_fault_mutex;
FaultHook g_fault_hook;

void check_fault_hook(const QString& database, const QString& sql)
{
    // Pairs with the release store in set_fault_hook().
    if (!g_has_fault_hook.load(std::memory_order_acquire))
        return;
    FaultHook hook;
    {
        std::lock_guard<std::mutex> guard(g_fault_mutex);
        // A copy, so that set_fault_hook() may replace the hook while this one runs. It may also
        // be empty by now, if it was removed after the flag was read.
        hook = g_fault_hook;
    }
    // Called outside the lock: the hook may itself take locks or log.
    const int code = hook ? hook(database, sql) : SQLITE_OK;
    // Raised before SQLite sees the statement. A hook returning 5 (SQLITE_BUSY) gives an
    // OperationalError, which AutoRetryCursor::execute() retries like a real lock.
    if (code != SQLITE_OK)
        raise_sqlite_error(code, QString::fromUtf8(sqlite3_errstr(code)));
}

// Store connections may VACUUM, which attaches a temporary database named "";
// any other ATTACH (a file, ":memory:", a computed or bound name) is refused.
int deny_attach(void*, int action, const char* name, const char*, const char*, const char*)
{
    // SQLite calls this while it compiles a statement, and passes a null name when the file of the
    // ATTACH is not a plain literal. A refusal comes back as SQLITE_AUTH, which becomes a plain
    // DatabaseError and so is not retried.
    if (action == SQLITE_ATTACH && (name == nullptr || name[0] != '\0'))
        return SQLITE_DENY;
    return SQLITE_OK;
}

struct StatementDeleter
{
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Compiles the first statement of `sql`. The result is null when the text holds only blanks or
// comments, so callers must test it before use. With `single`, "SELECT 1; -- end" is accepted and
// "SELECT 1; SELECT 2" is refused.
StatementPtr prepare(sqlite3* db, const QString& sql, bool single)
{
    // Must live until the function returns: `tail` points into these bytes.
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &stmt, &tail);
    if (rc != SQLITE_OK)
        raise_sqlite_error(db, rc);
    StatementPtr result(stmt);
    if (single && tail && *tail) {
        // Only blanks and comments may follow: they compile to no statement.
        sqlite3_stmt* next = nullptr;
        const int rc2 = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
        // Owns the second statement before the test below, so that the throw finalizes it.
        StatementPtr next_guard(next);
        if (rc2 != SQLITE_OK || next)
            throw ProgrammingError(
                QStringLiteral("You can only execute one statement at a time."), SQLITE_MISUSE);
    }
    return result;
}

// Binds one value to each parameter. The count must match exactly, since SQLite would silently
// read an unbound parameter as NULL. The statement must be new or reset: SQLite refuses to bind to
// one that is still being stepped.
void bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params)
{
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != params.size())
        throw ProgrammingError(QStringLiteral("Incorrect number of bindings supplied. The current "
                                              "statement uses %1, and there are %2 supplied.")
                                   .arg(expected)
                                   .arg(params.size()),
            SQLITE_RANGE);
    for (int i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1: params[0] goes to index 1.
        const int index = i + 1;
        int rc = SQLITE_OK;
        const auto& v = params[i].variant();
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (auto n = std::get_if<qint64>(&v)) {
            rc = sqlite3_bind_int64(stmt, index, *n);
        } else if (auto d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else if (auto s = std::get_if<QString>(&v)) {
            // These bytes die at the end of the branch, hence SQLITE_TRANSIENT, which makes SQLite
            // take its own copy. An empty text is bound as '' and not as NULL.
            const QByteArray utf8 = s->toUtf8();
            rc = sqlite3_bind_text64(stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto b = std::get_if<QByteArray>(&v)) {
            rc = sqlite3_bind_blob64(
                stmt, index, b->constData(), sqlite3_uint64(b->size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            raise_sqlite_error(db, rc);
    }
}

// Copies one column of the current row, by the type of the stored value and not the declared one.
// The copy is needed because SQLite's pointers die at the next step or reset.
SqlValue column_value(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
        return SqlValue(qint64(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
        return SqlValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The byte count is asked after sqlite3_column_text(), so that it is the size of the UTF-8
        // form. Passing it keeps zero characters inside the text.
        return SqlValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
        // Null for a blob of no bytes: the result is then an empty QByteArray, which still counts
        // as a blob and not as a null value.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        return SqlValue(QByteArray(data, sqlite3_column_bytes(stmt, i)));
    }
    default:
        return SqlValue();
    }
}

bool is_dml(const QString& sql)
{
    // Looks at the first keyword only, in either case: "  insert into t" counts, while a text
    // opening with WITH or a comment does not.
    const QString head = sql.trimmed().left(8).toUpper();
    return head.startsWith(QLatin1String("INSERT")) || head.startsWith(QLatin1String("UPDATE"))
        || head.startsWith(QLatin1String("DELETE")) || head.startsWith(QLatin1String("REPLACE"));
}

// Bound values may be secrets (tokens, passwords): logs show only their kind.
QString masked(const Params& params)
{
    // Integers and reals are written out, while texts and blobs become placeholders. For example,
    // 7 and "abc" give "(7, '***')".
    QStringList parts;
    for (const auto& p : params) {
        if (p.is_null())
            parts << QStringLiteral("None");
        else if (p.is_integer() || p.is_real())
            parts << p.repr();
        else if (p.is_text())
            parts << QStringLiteral("'***'");
        else
            parts << QStringLiteral("b'***'");
    }
    // A lone value takes a trailing comma, as in "(7,)"; no values give "()".
    if (parts.size() == 1)
        return QStringLiteral("(%1,)").arg(parts.first());
    return QStringLiteral("(%1)").arg(parts.join(QStringLiteral(", ")));
}

} // namespace

// ----------------------------------------------------------------- errors

bool DatabaseError::is_corruption() const noexcept
{
    // The low byte of an extended code is its primary code: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
    // 11, SQLITE_CORRUPT.
    const int primary = m_code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Chooses the exception from the primary code and keeps the extended one: 2067 (a broken UNIQUE) &
// 0xff is 19, SQLITE_CONSTRAINT, so an IntegrityError. The choice matters to callers: a code moved
// into the OperationalError group would be retried by AutoRetryCursor::execute(). Codes not
// listed, such as corruption or lack of memory, become a plain DatabaseError.
void raise_sqlite_error(int extended_code, const QString& text)
{
    const int code = extended_code & 0xff;
    switch (code) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        throw IntegrityError(text, code, extended_code);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
        throw ProgrammingError(text, code, extended_code);
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
        throw OperationalError(text, code, extended_code);
    default:
        throw DatabaseError(text, code, extended_code);
    }
}

void raise_sqlite_error(const SQLite::Exception& error)
{
    // SQLiteCpp gives codes that are not positive to errors that do not come from SQLite itself:
    // these count as SQLITE_ERROR, and so as an OperationalError.
    const int extended = error.getExtendedErrorCode();
    const int code = extended > 0 ? extended : error.getErrorCode();
    raise_sqlite_error(code > 0 ? code : SQLITE_ERROR, QString::fromUtf8(error.what()));
}

// Must run before another call on the handle, which could replace the error and message kept
// there. Without a handle, the text is the generic one for the code.
void raise_sqlite_error(sqlite3* handle, int code)
{
    int extended = handle ? sqlite3_extended_errcode(handle) : code;
    // The handle's extended code is used only if it belongs to the same error: 2067 goes with 19,
    // but is dropped when the failed call returned 5.
    if ((extended & 0xff) != (code & 0xff))
        extended = code;
    const char* message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    raise_sqlite_error(extended, QString::fromUtf8(message));
}

// ----------------------------------------------------------------- values and rows

SqlValue SqlValue::path(const QString& path)
{
    return SqlValue(adapt_path(path));
}

std::optional<qint64> SqlValue::to_int() const
{
    if (auto n = std::get_if<qint64>(&m_value))
        return *n;
    if (auto d = std::get_if<double>(&m_value)) {
        // 3.0 gives 3, while 3.5, infinities and NaN give no value.
        if (std::isfinite(*d) && std::floor(*d) == *d)
            return static_cast<qint64>(*d);
        return std::nullopt;
    }
    if (auto s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        // Blanks around the number are accepted, a fraction is not: " 42 " gives 42, "4.0" gives
        // no value.
        const qint64 n = s->trimmed().toLongLong(&ok, 10);
        if (ok)
            return n;
    }
    return std::nullopt;
}

std::optional<double> SqlValue::to_real() const
{
    // Integers beyond 2^53 in size may be rounded, as a double cannot hold them all.
    if (auto n = std::get_if<qint64>(&m_value))
        return double(*n);
    if (auto d = std::get_if<double>(&m_value))
        return *d;
    if (auto s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        const double d = s->trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

std::optional<QString> SqlValue::to_text() const
{
    if (auto n = std::get_if<qint64>(&m_value))
        return QString::number(*n);
    if (auto d = std::get_if<double>(&m_value))
        return real_text(*d);
    if (auto s = std::get_if<QString>(&m_value))
        return *s;
    if (auto b = std::get_if<QByteArray>(&m_value))
        return QString::fromUtf8(*b);
    return std::nullopt;
}

QByteArray SqlValue::to_blob() const
{
    if (auto b = std::get_if<QByteArray>(&m_value))
        return *b;
    // Numbers become the bytes of their text form, so 12 gives "12"; null gives an empty array.
    if (auto s = to_text())
        return s->toUtf8();
    return {};
}

QString SqlValue::repr() const
{
    if (is_null())
        return QStringLiteral("None");
    if (auto n = std::get_if<qint64>(&m_value))
        return qferrow::repr(*n);
    if (auto d = std::get_if<double>(&m_value))
        return real_text(*d);
    if (auto s = std::get_if<QString>(&m_value))
        return qferrow::repr(*s);
    // Blobs are shown as hex digits, since their bytes need not be printable.
    return QStringLiteral("b") + qferrow::repr(QString::fromLatin1(to_blob().toHex()));
}

bool Row::contains(const QString& name) const
{
    return m_columns && m_columns->index.contains(name);
}

const SqlValue& Row::value(const QString& name) const
{
    // A default-built Row has no column set, so every name raises KeyError. The reference returned
    // points into this row and must not outlive it.
    if (m_columns) {
        const auto it = m_columns->index.constFind(name);
        if (it != m_columns->index.constEnd())
            return m_values.at(it.value());
    }
    throw KeyError(qferrow::repr(name));
}

QString real_text(double value)
{
    // NaN and infinities are handled first: their texts have no point, and "inf" would get ".0"
    // below.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[64];
    // Without a format, to_chars writes the shortest text that reads back exactly; 64 bytes are
    // ample for a double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, int(result.ptr - buffer));
    // Keeps a whole real distinct from an integer: 10.0 is written "10" and becomes "10.0". An
    // exponent already marks a real, so "1e+300" stays as it is.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString quote_identifier(const QString& name)
{
    QString quoted = name;
    // For example, a"b becomes "a""b", so a quote in the name cannot end the identifier early.
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// ----------------------------------------------------------------- fault hook

void set_fault_hook(FaultHook hook)
{
    // A statement that has already copied the old hook may still call it after this returns.
    std::lock_guard<std::mutex> guard(g_fault_mutex);
    g_fault_hook = std::move(hook);
    g_has_fault_hook.store(bool(g_fault_hook), std::memory_order_release);
}

// ----------------------------------------------------------------- statement cache

class AutoRetryConnection::StatementCache
{
public:
    struct Entry
    {
        StatementPtr stmt;
        std::shared_ptr<const Row::Columns> columns;
        std::vector<QByteArray> names; // as SQLite gives them, to check the cached columns
    };

    // The statement of `sql`, taken out of the cache; none when not cached
    // or in use further up the stack.
    std::optional<Entry> take(const QString& sql)
    {
        // A slot whose statement is out has a null `stmt`: a nested run of the same text thus
        // compiles its own instead of resetting the one being stepped.
        const auto it = m_entries.find(sql);
        if (it == m_entries.end() || !it->second.stmt)
            return std::nullopt;
        // The slot stays, empty: no node is freed and allocated on every run.
        return std::move(it->second);
    }

    // Expects a statement already reset and without bindings. The entry is owned here, so one that
    // is not stored is finalized on return.
    void give(const QString& sql, Entry entry)
    {
        // Texts built of many rows of values are not worth keeping.
        if (sql.size() > MAX_SQL_SIZE)
            return;
        const auto it = m_entries.find(sql);
        if (it != m_entries.end()) {
            // If two runs of the same text overlapped, the last one given back stays and the other
            // is finalized.
            it->second = std::move(entry);
            return;
        }
        // Few texts are ever run: a full cache is simply emptied.
        if (m_entries.size() >= MAX_ENTRIES)
            m_entries.clear();
        // Emptying the map cannot finalize a running statement, because take() has moved it out.
        m_entries.emplace(sql, std::move(entry));
    }

    void clear() { m_entries.clear(); }

    // The result columns of the statement; a statement prepared again after a
    // schema change may have others.
    static std::shared_ptr<const Row::Columns> columns(Entry& entry)
    {
        sqlite3_stmt* stmt = entry.stmt.get();
        const int count = sqlite3_column_count(stmt);
        // The names are compared as raw bytes, so that an unchanged statement does not convert
        // them again.
        bool same = entry.columns && int(entry.names.size()) == count;
        for (int i = 0; same && i < count; ++i)
            same = entry.names[size_t(i)] == sqlite3_column_name(stmt, i);
        if (same)
            return entry.columns;
        // A new set rather than a change to the old one, which rows of earlier runs may still
        // share.
        auto columns = std::make_shared<Row::Columns>();
        entry.names.clear();
        for (int i = 0; i < count; ++i) {
            const char* raw = sqlite3_column_name(stmt, i);
            entry.names.emplace_back(raw);
            const QString name = QString::fromUtf8(raw);
            columns->names << name;
            // The first of two equal names wins, as a lookup by name would find it.
            if (!columns->index.contains(name))
                columns->index.insert(name, i);
        }
        entry.columns = columns;
        return entry.columns;
    }

private:
    static constexpr size_t MAX_ENTRIES = 64;
    static constexpr int MAX_SQL_SIZE = 65536;
    std::unordered_map<QString, Entry> m_entries;
};

// ----------------------------------------------------------------- connections

std::shared_ptr<AutoRetryConnection> AutoRetryConnection::open(
    const QString& path, const ConnectionOptions& options)
{
    // The constructor is private, so std::make_shared cannot be used. The shared pointer is
    // required by cursor(), which calls shared_from_this().
    return std::shared_ptr<AutoRetryConnection>(new AutoRetryConnection(path, options));
}

AutoRetryConnection::AutoRetryConnection(const QString& path, const ConnectionOptions& options)
    : m_path(path)
{
    // Without SQLITE_OPEN_CREATE, opening a missing file fails instead of leaving an empty
    // database behind.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (options.create)
        flags |= SQLITE_OPEN_CREATE;
    try {
#ifdef _WIN32
        // SQLite takes UTF-8 file names on Windows; elsewhere it hands the bytes to the system, so
        // they must be in the file system's encoding.
        const QByteArray name = path.toUtf8();
#else
        const QByteArray name = QFile::encodeName(path);
#endif
        m_db = std::make_unique<SQLite::Database>(
            name.toStdString(), flags, options.busy_timeout_ms, wal_vfs_name());
    } catch (const SQLite::Exception& error) {
        raise_sqlite_error(error);
    }
    // The -wal, -shm and journal files take the database's mode.
    make_owner_only(path);
    sqlite3* db = m_db->getHandle();
    // From here on, steps may return extended codes such as 2067, so an error code must be masked
    // with 0xff before it is compared with a primary one.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, static_cast<int*>(nullptr));
    // Views, triggers and other parts of the file's schema may then use only functions and virtual
    // tables that SQLite marks as harmless.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, static_cast<int*>(nullptr));
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
    sqlite3_set_authorizer(db, &deny_attach, nullptr);
    if (options.no_attach_at_all)
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    m_statements = std::make_unique<StatementCache>();
}

AutoRetryConnection::~AutoRetryConnection()
{
    // A statement left unfinalized would keep the file open.
    m_statements.reset();
}

sqlite3* AutoRetryConnection::handle() const
{
    if (!m_db)
        throw ProgrammingError(
            QStringLiteral("Cannot operate on a closed database."), SQLITE_MISUSE);
    return m_db->getHandle();
}

sqlite3* AutoRetryConnection::statement_handle() const
{
    // Tested before each run, not once per cursor, as the answer may change between two
    // statements. handle(), in_transaction() and rollback_quietly() do not make this test.
    if (m_usable && !m_usable())
        throw ProgrammingError(
            QStringLiteral("A shared connection was used outside its store's lock."),
            SQLITE_MISUSE);
    return handle();
}

// Statements go first, since SQLite does not fully close a handle that still has some. A second
// call does nothing, and rows already fetched stay readable from their cursors.
void AutoRetryConnection::close()
{
    if (m_statements)
        m_statements->clear();
    m_db.reset();
}

AutoRetryCursor AutoRetryConnection::cursor()
{
    return AutoRetryCursor(shared_from_this());
}

AutoRetryCursor AutoRetryConnection::execute(const QString& sql, const Params& params)
{
    AutoRetryCursor c = cursor();
    c.execute_once(sql, params);
    return c;
}

// Opens no transaction of its own: unless the caller has one open, each row is committed alone,
// and if the third fails the first two stay.
void AutoRetryConnection::executemany(const QString& sql, const QVector<Params>& rows)
{
    sqlite3* db = statement_handle();
    StatementPtr stmt = prepare(db, sql, true);
    if (!stmt)
        return;
    for (const Params& params : rows) {
        // Asked once per row, so a hook can make a row in the middle fail.
        check_fault_hook(m_path, sql);
        // Needed from the second row on, as SQLite refuses new values on a statement that has run
        // and was not reset.
        sqlite3_reset(stmt.get());
        bind(db, stmt.get(), params);
        int rc;
        // Rows, as from a RETURNING clause, are dropped; stepping on to SQLITE_DONE completes the
        // statement.
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) { }
        if (rc != SQLITE_DONE)
            raise_sqlite_error(db, rc);
    }
}

void AutoRetryConnection::executescript(const QString& sql)
{
    sqlite3* db = statement_handle();
    check_fault_hook(m_path, sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message);
    // The text is not used, because raise_sqlite_error() reads the message from the handle, but
    // SQLite leaves it to the caller to free.
    sqlite3_free(message);
    if (rc != SQLITE_OK)
        raise_sqlite_error(db, rc);
}

bool AutoRetryConnection::in_transaction() const
{
    // SQLite turns autocommit off while a transaction is open. A closed connection answers false,
    // which also keeps rollback_quietly() away from a null m_db.
    return m_db && sqlite3_get_autocommit(m_db->getHandle()) == 0;
}

void AutoRetryConnection::rollback_quietly() noexcept
{
    if (in_transaction())
        sqlite3_exec(m_db->getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

AutoRetryCursor::AutoRetryCursor(std::shared_ptr<AutoRetryConnection> connection)
    : m_connection(std::move(connection))
{ }

AutoRetryCursor& AutoRetryCursor::execute(const QString& sql, const Params& params)
{
    // Attempts are numbered from 2, as the first retry is the second try.
    for (int count = 2;; ++count) {
        try {
            // IntegrityError and ProgrammingError are not caught below and leave at the first
            // failure, since a retry would not change the outcome.
            return execute_once(sql, params);
        } catch (const OperationalError& error) {
            log->info("Retry locked database #{}, sql={}, parameters={}: {}", count,
                qferrow::repr(sql).toStdString(), masked(params).toStdString(), error.what());
            // `count` is one ahead of the attempt just made: the fifth failure has count 6, above
            // MAX_ATTEMPTS, and its error goes to the caller.
            if (count > MAX_ATTEMPTS)
                throw;
        }
    }
}

AutoRetryCursor& AutoRetryCursor::execute_once(const QString& sql, const Params& params)
{
    // Cleared before anything can throw, so that a retry does not add to the rows of an attempt
    // that failed midway. m_lastrowid is left alone and keeps its value if this run fails.
    m_rows.clear();
    m_next = 0;
    m_rowcount = -1;
    // Comes before the cache is touched: this refuses a closed connection, or one the calling
    // thread may not use now.
    sqlite3* db = m_connection->statement_handle();
    check_fault_hook(m_connection->path(), sql);
    using Cache = AutoRetryConnection::StatementCache;
    Cache& cache = *m_connection->m_statements;
    std::optional<Cache::Entry> entry = cache.take(sql);
    if (!entry) {
        StatementPtr stmt = prepare(db, sql, true);
        if (!stmt)
            return *this;
        // The columns are filled in when a first row arrives, and stay with the cached statement
        // for later runs.
        entry = Cache::Entry { std::move(stmt), nullptr, {} };
    }
    sqlite3_stmt* stmt = entry->stmt.get();
    // Back into the cache, reset and without its values, however this ends.
    struct GiveBack
    {
        Cache& cache;
        const QString& sql;
        std::optional<Cache::Entry>& entry;
        ~GiveBack()
        {
            // The reset ends the statement's read and lets its lock go; clearing the bindings is
            // separate, as a reset keeps them. On an error, the exception has already copied the
            // message from the handle by now.
            sqlite3_reset(entry->stmt.get());
            sqlite3_clear_bindings(entry->stmt.get());
            cache.give(sql, std::move(*entry));
        }
    } give_back { cache, sql, entry };
    // Comes after give_back is set up, so a wrong parameter count still returns the statement to
    // the cache.
    bind(db, stmt, params);

    std::shared_ptr<const Row::Columns> columns;
    int count = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Read after the first step, which prepares the statement again when
        // the schema changed since it was cached.
        if (!columns) {
            columns = Cache::columns(*entry);
            count = sqlite3_column_count(stmt);
        }
        QVector<SqlValue> values;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values << column_value(stmt, i);
        m_rows << Row(columns, std::move(values));
    }
    // The loop also ends on errors, so only SQLITE_DONE means that the result is complete.
    if (rc != SQLITE_DONE)
        raise_sqlite_error(db, rc);
    // SQLite keeps this per connection: after a SELECT it is still the id of the connection's
    // latest insert, even one made by another cursor.
    m_lastrowid = sqlite3_last_insert_rowid(db);
    // sqlite3_changes() keeps the count of the last data change, so after a CREATE it would give a
    // stale number. An UPDATE that matches nothing gives 0, not -1.
    if (!sqlite3_stmt_readonly(stmt) && is_dml(sql))
        m_rowcount = sqlite3_changes(db);
    return *this;
}

std::optional<Row> AutoRetryCursor::fetchone()
{
    if (m_next >= m_rows.size())
        return std::nullopt;
    // Past the last row, m_next stays at the size and further calls keep returning no value.
    return m_rows.at(m_next++);
}

QVector<Row> AutoRetryCursor::fetchall()
{
    // Only what fetchone() has not taken: of three rows, after one fetchone(), two are returned,
    // and a second fetchall() gives none.
    QVector<Row> rest = m_rows.mid(m_next);
    m_next = m_rows.size();
    return rest;
}

} // namespace qferrow::dao
