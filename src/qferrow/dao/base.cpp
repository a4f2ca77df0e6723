#include "qferrow/dao/base.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include "qferrow/constants.h"
#include "qferrow/dao/migrations/engine/0021_initial_migration.h"
#include "qferrow/dao/migrations/migration_engine.h"
#include "qferrow/dao/utils.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow::dao {

namespace {

const auto log = qferrow::get_logger("qferrow.dao.base");

std::string s(const QString& text)
{
    return text.toStdString();
}

std::mutex g_hook_mutex;
ErrorHook g_error_hook;

void report(std::exception_ptr error)
{
    ErrorHook hook;
    {
        std::lock_guard<std::mutex> guard(g_hook_mutex);
        hook = g_error_hook;
    }
    if (!hook)
        return;
    try {
        hook(error);
    } catch (...) {
        log->error("The error hook raised");
    }
}

[[noreturn]] void raise_closed()
{
    throw ProgrammingError(QStringLiteral("Cannot operate on a closed database."), SQLITE_MISUSE);
}

} // namespace

void set_uncaught_error_hook(ErrorHook hook)
{
    std::lock_guard<std::mutex> guard(g_hook_mutex);
    g_error_hook = std::move(hook);
}

// ----------------------------------------------------------------- per-thread connections

// One connection per thread. A thread's connection is closed when the thread
// ends (a thread-local guard tells every pool it used), and all of them when
// the store is disposed; a connection in use at that moment is closed by its
// last user.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool>
{
public:
    using Factory = std::function<std::shared_ptr<AutoRetryConnection>()>;
    explicit ConnectionPool(Factory factory)
        : m_factory(std::move(factory))
    { }

    std::shared_ptr<AutoRetryConnection> get()
    {
        const auto id = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_disposed)
                raise_closed();
            const auto it = m_connections.find(id);
            if (it != m_connections.end())
                return it->second;
        }
        // Opened outside the lock: other threads keep reading meanwhile.
        auto connection = m_factory();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_disposed)
                raise_closed();
            m_connections[id] = connection;
        }
        watch_current_thread();
        return connection;
    }

    void release(std::thread::id id)
    {
        std::shared_ptr<AutoRetryConnection> connection;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto it = m_connections.find(id);
            if (it == m_connections.end())
                return;
            connection = std::move(it->second);
            m_connections.erase(it);
        }
        // Destroyed here, outside the lock, unless still in use.
    }

    void dispose()
    {
        std::unordered_map<std::thread::id, std::shared_ptr<AutoRetryConnection>> connections;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_disposed = true;
            connections.swap(m_connections);
        }
    }

    int size() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return int(m_connections.size());
    }

private:
    struct ThreadGuard
    {
        std::vector<std::weak_ptr<ConnectionPool>> pools;
        ~ThreadGuard()
        {
            const auto id = std::this_thread::get_id();
            for (const auto& weak : pools) {
                if (auto pool = weak.lock())
                    pool->release(id);
            }
        }
    };

    void watch_current_thread()
    {
        thread_local ThreadGuard guard;
        auto& pools = guard.pools;
        pools.erase(std::remove_if(pools.begin(), pools.end(),
                        [](const auto& weak) { return weak.expired(); }),
            pools.end());
        const auto self = weak_from_this();
        const bool known = std::any_of(pools.begin(), pools.end(),
            [&](const auto& weak) { return !weak.owner_before(self) && !self.owner_before(weak); });
        if (known)
            return;
        pools.push_back(self);
        // A Qt thread says it has finished before its thread-local storage
        // goes: its connection is closed then, in the thread itself.
        if (QThread* thread = QThread::currentThread()) {
            const auto id = std::this_thread::get_id();
            QObject::connect(thread, &QThread::finished, [self, id] {
                if (auto pool = self.lock())
                    pool->release(id);
            });
        }
    }

    Factory m_factory;
    mutable std::mutex m_mutex;
    std::unordered_map<std::thread::id, std::shared_ptr<AutoRetryConnection>> m_connections;
    bool m_disposed = false;
};

// ----------------------------------------------------------------- checkpoints

// SQLite checkpoints a WAL file inside the commit that makes it long, on the
// committing thread, while it holds the store's lock: every other thread
// waited for the copy and its syncs. The connections' WAL hook wakes this
// thread instead, which runs a PASSIVE checkpoint on a connection of its own,
// opened for that run only (an idle one would keep the file open while it is
// set aside or restored). A passive checkpoint blocks no reader and no
// writer. Should the log still grow far beyond the mark, the commit that
// finds it so checkpoints it itself, as SQLite would have.
class Checkpointer : public std::enable_shared_from_this<Checkpointer>
{
public:
    static constexpr int MARK = 1000; // frames, SQLite's own default
    static constexpr int INLINE_MARK = 16 * MARK;

    explicit Checkpointer(QString db)
        : m_db(std::move(db))
    { }

    ~Checkpointer() { stop(); }

    static int hook(void* self, sqlite3* db, const char* schema, int frames)
    {
        auto* checkpointer = static_cast<Checkpointer*>(self);
        if (frames >= INLINE_MARK) {
            sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            return SQLITE_OK;
        }
        if (frames >= MARK)
            checkpointer->wake();
        return SQLITE_OK;
    }

    void attach(AutoRetryConnection& connection)
    {
        sqlite3_wal_hook(connection.handle(), &Checkpointer::hook, this);
        connection.keep(shared_from_this());
    }

    void stop()
    {
        std::thread thread;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopped = true;
            thread.swap(m_thread);
        }
        m_wake.notify_all();
        if (thread.joinable())
            thread.join();
    }

private:
    // Called by every commit while the log is long: the thread is woken only
    // when it waits for work, as waking it costs the committing thread, in
    // the store's lock, more than the check.
    void wake()
    {
        if (m_pending.load(std::memory_order_relaxed))
            return;
        bool notify = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_stopped || m_pending)
                return;
            m_pending = true;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
            notify = m_idle;
        }
        if (notify)
            m_wake.notify_one();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_idle = true;
            m_wake.wait(lock, [this] { return m_stopped || m_pending; });
            m_idle = false;
            if (m_stopped)
                return;
            lock.unlock();
            checkpoint();
            lock.lock();
            // The log restarts only at a later commit: until then every commit
            // finds it long and asks again, which the pause keeps to one run.
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stopped; });
            m_pending = false;
        }
    }

    void checkpoint() const
    {
        sqlite3* db = nullptr;
#if defined(_WIN32)
        const QByteArray name = m_db.toUtf8();
#else
        const QByteArray name = QFile::encodeName(m_db);
#endif
        const int rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // A read opens the log on the new connection; unopened, the call
        // below would return without checkpointing anything.
        if (rc == SQLITE_OK
            && sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
            const int done = sqlite3_wal_checkpoint_v2(
                db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (done != SQLITE_OK && done != SQLITE_BUSY)
                log->debug("Checkpoint of {} failed: {}", s(repr(m_db)), sqlite3_errstr(done));
        }
        // Not the last connection while the store is open: closing it leaves the log.
        sqlite3_close_v2(db);
    }

    const QString m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
    std::atomic<bool> m_pending { false }; // a run is asked for or under way
    bool m_idle = false; // the thread waits for a run to be asked for
    bool m_stopped = false;
};

// ----------------------------------------------------------------- grouped writes

// The writes waiting for the thread that runs them (BaseDAO::run_grouped).
class WriteGroups
{
public:
    using Request = std::shared_ptr<BaseDAO::GroupedWrite>;

    // Writes of one commit at most: a long group delays every one in it.
    static constexpr size_t MAX_GROUP = 32;

    std::mutex mutex;
    std::deque<Request> waiting;
    bool running = false; // a thread runs groups
};

namespace {

using Request = WriteGroups::Request;

// Wakes the thread of a write; held by the waker, so that the waiting thread
// may return and drop its own hold at once.
void signal(const Request& request, bool BaseDAO::GroupedWrite::*flag)
{
    {
        std::lock_guard<std::mutex> guard(request->mutex);
        (*request).*flag = true;
    }
    request->woken.notify_one();
}

// The group's transaction, with a savepoint for each write.
void run_group(AutoRetryCursor& cursor, const std::vector<Request>& group)
{
    const auto fail_all = [&group](std::exception_ptr error) {
        for (const Request& request : group) {
            if (!request->error)
                request->error = error;
        }
    };
    try {
        cursor.execute(QStringLiteral("BEGIN IMMEDIATE"));
    } catch (...) {
        fail_all(std::current_exception());
        return;
    }
    // A write alone needs no savepoint: its failure rolls back the transaction.
    if (group.size() == 1) {
        try {
            (*group.front()->work)(cursor);
            cursor.execute(QStringLiteral("COMMIT"));
        } catch (...) {
            cursor.connection().rollback_quietly();
            fail_all(std::current_exception());
        }
        return;
    }
    for (const Request& request : group) {
        try {
            cursor.execute(QStringLiteral("SAVEPOINT grouped_write"));
            (*request->work)(cursor);
            cursor.execute(QStringLiteral("RELEASE grouped_write"));
        } catch (...) {
            request->error = std::current_exception();
            try {
                cursor.execute_once(QStringLiteral("ROLLBACK TO grouped_write"));
                cursor.execute_once(QStringLiteral("RELEASE grouped_write"));
            } catch (...) {
                // The transaction itself is lost: none of the group is written.
                cursor.connection().rollback_quietly();
                fail_all(std::current_exception());
                return;
            }
        }
    }
    try {
        cursor.execute(QStringLiteral("COMMIT"));
    } catch (...) {
        cursor.connection().rollback_quietly();
        fail_all(std::current_exception());
    }
}

} // namespace

void BaseDAO::run_grouped(const std::function<void(AutoRetryCursor& cursor)>& work)
{
    if (uses_main_connection()) {
        // Inside the caller's own transaction, or one of its own.
        std::lock_guard<StoreLock> guard(m_lock);
        auto cursor = write_cursor();
        if (cursor.connection().in_transaction()) {
            work(cursor);
            return;
        }
        cursor.execute(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            work(cursor);
            cursor.execute(QStringLiteral("COMMIT"));
        } catch (...) {
            cursor.connection().rollback_quietly();
            throw;
        }
        return;
    }

    auto own = std::make_shared<GroupedWrite>();
    own->work = &work;
    bool leading = false;
    {
        std::lock_guard<std::mutex> guard(m_groups->mutex);
        m_groups->waiting.push_back(own);
        leading = !std::exchange(m_groups->running, true);
    }
    if (!leading) {
        std::unique_lock<std::mutex> guard(own->mutex);
        own->woken.wait(guard, [&own] { return own->done || own->lead; });
        leading = !own->done;
    }
    if (leading)
        lead_groups(own);
    if (own->error)
        std::rethrow_exception(own->error);
}

void BaseDAO::lead_groups(const std::shared_ptr<GroupedWrite>& own)
{
    WriteGroups& groups = *m_groups;
    std::vector<Request> finished;
    bool own_done = false;
    {
        std::lock_guard<StoreLock> guard(m_lock);
        std::optional<AutoRetryCursor> cursor;
        try {
            cursor.emplace(write_cursor());
        } catch (...) {
            // A closed store: each waiting write finds it so in its turn.
            std::lock_guard<std::mutex> waiting(groups.mutex);
            const auto it = std::find(groups.waiting.begin(), groups.waiting.end(), own);
            if (it != groups.waiting.end())
                groups.waiting.erase(it);
            own->error = std::current_exception();
            own_done = true;
        }
        // Runs groups until its own write was in one.
        while (!own_done) {
            for (const Request& request : finished)
                signal(request, &GroupedWrite::done);
            finished.clear();
            {
                std::lock_guard<std::mutex> waiting(groups.mutex);
                while (!groups.waiting.empty() && finished.size() < WriteGroups::MAX_GROUP) {
                    finished.push_back(std::move(groups.waiting.front()));
                    groups.waiting.pop_front();
                }
            }
            run_group(*cursor, finished);
            own_done = std::find(finished.begin(), finished.end(), own) != finished.end();
        }
    }
    // Out of the lock: the next group starts while these threads wake.
    Request next;
    {
        std::lock_guard<std::mutex> waiting(groups.mutex);
        if (groups.waiting.empty())
            groups.running = false;
        else
            next = groups.waiting.front();
    }
    if (next)
        signal(next, &GroupedWrite::lead);
    for (const Request& request : finished) {
        if (request != own)
            signal(request, &GroupedWrite::done);
    }
}

// ----------------------------------------------------------------- store

BaseDAO::BaseDAO(const QString& db, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_clock([] { return QDateTime::currentSecsSinceEpoch(); })
{
    m_pool = std::make_shared<ConnectionPool>([this] { return new_connection(); });
    m_checkpointer = std::make_shared<Checkpointer>(db);
    m_groups = std::make_unique<WriteGroups>();
}

BaseDAO::~BaseDAO()
{
    if (!m_disposed)
        dispose();
}

QString BaseDAO::engine_uid() const
{
    QString name = QFileInfo(m_db).completeBaseName();
    if (name.startsWith(QLatin1String("qferrow_")))
        name = name.mid(int(qstrlen("qferrow_")));
    return name;
}

QString BaseDAO::to_string() const
{
    QString type = QString::fromLatin1(metaObject()->className());
    type = type.mid(type.lastIndexOf(QLatin1Char(':')) + 1);
    return QStringLiteral("<%1 db=%2, exists=%3>")
        .arg(type, repr(m_db), repr(QFileInfo::exists(m_db)));
}

std::shared_ptr<AutoRetryConnection> BaseDAO::new_connection() const
{
    auto connection = AutoRetryConnection::open(m_db);
    // Temporary tables and indexes live in memory, on every connection.
    connection->execute(QStringLiteral("PRAGMA temp_store = MEMORY"));
    // In WAL mode a commit stays atomic and the file consistent without a
    // sync per commit: a killed process loses nothing, a power cut at most
    // the last commits, which every restart already has to tolerate. The
    // sync moves to the checkpoints. A rollback journal keeps the full sync.
    if (journal_mode() == QLatin1String("WAL")) {
        connection->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
        // In place of SQLite's own checkpoint inside a commit.
        m_checkpointer->attach(*connection);
    }
    return connection;
}

std::shared_ptr<AutoRetryConnection> BaseDAO::main_connection() const
{
    std::lock_guard<std::mutex> guard(m_main_mutex);
    if (m_disposed)
        raise_closed();
    if (!m_conn || m_conn->is_closed()) {
        m_conn = new_connection();
        m_conn->restrict_to([this] { return uses_main_connection(); });
    }
    return m_conn;
}

bool BaseDAO::uses_main_connection() const
{
    return m_lock.held_here() || m_in_tx.load() == std::this_thread::get_id();
}

std::shared_ptr<AutoRetryConnection> BaseDAO::read_connection() const
{
    if (uses_main_connection())
        return main_connection();
    return m_pool->get();
}

int BaseDAO::thread_connection_count() const
{
    return m_pool->size();
}

void BaseDAO::set_clock(Clock clock)
{
    m_clock = std::move(clock);
}

qint64 BaseDAO::now() const
{
    return m_clock();
}

void BaseDAO::open_main_connection()
{
    const QFileInfo info(m_db);
    log->info("Create main connection on {} (dir_exists={}, file_exists={})", s(repr(m_db)),
        s(repr(info.dir().exists())), s(repr(info.exists())));
    on_main_connection([this] {
        // The mode comes from the store's code, never from outside.
        main_connection()->cursor().execute(
            QStringLiteral("PRAGMA journal_mode = ") + journal_mode());
    });
}

void BaseDAO::open(Check check)
{
    QString type = QString::fromLatin1(metaObject()->className());
    type = type.mid(type.lastIndexOf(QLatin1Char(':')) + 1);
    log->info("Create {} on {}", s(type), s(m_db));

    bool exists = QFileInfo::exists(m_db);
    // A file that an earlier check found unhealthy is repaired before use.
    const QString marker = repair_marker(m_db);
    const bool marked = exists && QFileInfo::exists(marker);
    if (marked)
        log->warn("{} was found unhealthy by its last check: repairing it", s(repr(m_db)));
    const bool full = check == Check::Full || marked;
    // Kept aside rather than deleted: it may still be read by hand or sent
    // with a support report. False when no backup took its place.
    const auto set_aside_and_restore = [this] {
        const QString aside = m_db + QStringLiteral(".unreadable");
        remove_database_files(aside);
        move_database_files(m_db, aside);
        log->warn("Unreadable database kept as {}", s(repr(aside)));
        return restore_backup();
    };
    if (exists) {
        try {
            if (full) {
                fix_db(m_db);
                // Rebuilt, or left as it was after a failed rebuild (logged):
                // the next check decides again.
                QFile::remove(marker);
            } else {
                // A file that SQLite cannot read as a database raises here.
                has_store_tables(m_db);
                m_check_due.store(true);
            }
        } catch (const DatabaseError& error) {
            // Only a file that SQLite cannot read as a database is replaced: a
            // busy, locked or unreadable one is still the user's data.
            if (!error.is_corruption())
                throw;
            log->warn("{} cannot be read as a database: {}", s(repr(m_db)), error.what());
            if (!set_aside_and_restore())
                exists = false;
        }
    }
    // A file that SQLite reads but that holds none of the store's tables (0
    // bytes after a full disk or a crashed copy) would start the store empty
    // and lose every account or pair: with a good backup it is treated as an
    // unreadable one. Without a backup it is a new store like any other.
    if (exists && !has_store_tables(m_db) && !newest_good_backup(m_db).isEmpty()) {
        log->warn("{} is empty or lacks its tables", s(repr(m_db)));
        if (!set_aside_and_restore())
            exists = false;
        else
            log->warn("{} restored from its newest good backup", s(repr(m_db)));
    }

    open_main_connection();
    int version = 0;
    on_main_connection([&] {
        auto cursor = main_connection()->cursor();
        if (exists) {
            version = get_schema_version(cursor, true);
        } else {
            set_schema_version(cursor, 0);
        }
    });
    std::exception_ptr failure;
    try {
        migrate_db(version);
        m_migration_success = true;
    } catch (const std::exception& error) {
        m_migration_success = false;
        failure = std::current_exception();
        log->error(
            "Migration of {} from version {} failed: {}", s(repr(m_db)), version, error.what());
    }
    if (failure)
        after_failed_migration(version, failure);
}

void BaseDAO::on_main_connection(const std::function<void()>& work)
{
    // Nested calls give the connection back only at the outermost end.
    const std::thread::id before = m_in_tx.exchange(std::this_thread::get_id());
    struct Restore
    {
        std::atomic<std::thread::id>& in_tx;
        std::thread::id before;
        ~Restore() { in_tx.store(before); }
    } restore { m_in_tx, before };
    work();
}

void BaseDAO::migrate_db(int version)
{
    if (!m_conn)
        throw RuntimeError(QStringLiteral("Unable to connect to database."));
    on_main_connection([&] { run_migrations(version); });
}

void BaseDAO::run_migrations(int version)
{
    MigrationEngine engine(main_connection(), migrations());
    const auto& history = versions_history();
    const auto it = history.constFind(QString::fromLatin1(APP_VERSION));
    if (it != history.constEnd() && version > it.value()) {
        engine.execute_database_donwgrade(version, it.value(), old_migrations_max_schema_version());
    } else {
        engine.execute_database_upgrade(version, old_migrations_max_schema_version(),
            [this](AutoRetryCursor& cursor, int old) { migrate_db_old(cursor, old); });
    }
}

bool BaseDAO::start_afresh(const QSet<QString>& dropped_keys)
{
    const QString aside = QStringLiteral("%1.migration_failed_%2").arg(m_db).arg(now());
    {
        std::lock_guard<std::mutex> guard(m_main_mutex);
        if (m_conn)
            m_conn->close();
    }
    // Closing the last connection checkpointed the log into the file; a
    // companion still there goes with it, under the matching name.
    try {
        move_database_files(m_db, aside);
    } catch (const std::exception& error) {
        log->error("Cannot set {} aside, keeping it in place: {}", s(repr(m_db)), error.what());
        if (!QFileInfo::exists(m_db) && QFileInfo::exists(aside))
            move_database_files(aside, m_db);
        open_main_connection();
        return false;
    }
    log->warn(
        "Kept the database that could not be migrated as {}; starting a new one", s(repr(aside)));

    open_main_connection();
    on_main_connection([this] {
        auto cursor = main_connection()->cursor();
        set_schema_version(cursor, 0);
    });
    migrate_db(0);

    // The account's settings (server, user, token...) survive; what described
    // the old pairs does not.
    try {
        ConnectionOptions options;
        options.create = false;
        options.no_attach_at_all = true;
        auto old = AutoRetryConnection::open(aside, options);
        auto cursor = old->cursor();
        if (table_exists(cursor, QStringLiteral("Configuration"))
            && get_columns(cursor, QStringLiteral("Configuration"))
                   .contains(QStringLiteral("value"))) {
            cursor.execute(QStringLiteral("SELECT name, value FROM Configuration"));
            for (const Row& row : cursor.fetchall()) {
                const QString name = row.text(QStringLiteral("name"));
                if (!name.isEmpty() && !dropped_keys.contains(name))
                    update_config(name, row.value(QStringLiteral("value")));
            }
        }
        old->close();
    } catch (const std::exception& error) {
        log->warn("Could not carry the settings of {}: {}", s(repr(aside)), error.what());
    }
    return true;
}

void BaseDAO::create_table(AutoRetryCursor& cursor, const QString& name, bool force)
{
    if (name == QLatin1String("Configuration"))
        cursor.execute(migrations::engine::create_table_sql(name, !force));
}

bool BaseDAO::table_exists(AutoRetryCursor& cursor, const QString& table) const
{
    cursor.execute(
        QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?"),
        { table });
    return cursor.fetchone().has_value();
}

QStringList BaseDAO::get_columns(AutoRetryCursor& cursor, const QString& table) const
{
    cursor.execute(QStringLiteral("SELECT name FROM pragma_table_info(?)"), { table });
    QStringList names;
    for (const Row& row : cursor.fetchall())
        names << row.text(QStringLiteral("name"));
    return names;
}

void BaseDAO::migrate_table(AutoRetryCursor& cursor, const QString& name)
{
    // A table that an old file never had is simply created.
    if (!table_exists(cursor, name)) {
        create_table(cursor, name, true);
        return;
    }
    const QString migration = name + QStringLiteral("Migration");
    cursor.execute(QStringLiteral("DROP TABLE IF EXISTS %1").arg(quote_identifier(migration)));
    cursor.execute(QStringLiteral("ALTER TABLE %1 RENAME TO %2")
                       .arg(quote_identifier(name), quote_identifier(migration)));
    create_table(cursor, name, true);

    const QStringList old_columns = get_columns(cursor, migration);
    QStringList common;
    for (const QString& column : get_columns(cursor, name)) {
        if (old_columns.contains(column))
            common << quote_identifier(column);
    }
    if (!common.isEmpty()) {
        const QString columns = common.join(QStringLiteral(", "));
        cursor.execute(QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM %3")
                           .arg(quote_identifier(name), columns, quote_identifier(migration)));
    }
    cursor.execute(QStringLiteral("DROP TABLE %1").arg(quote_identifier(migration)));
}

int BaseDAO::get_schema_version(AutoRetryCursor& cursor, bool db_exists) const
{
    cursor.execute(QStringLiteral("PRAGMA user_version"));
    const auto row = cursor.fetchone();
    const qint64 version = row ? row->at(0).to_int().value_or(0) : 0;
    if (version != 0 || !db_exists)
        return int(version);
    if (!table_exists(cursor, QStringLiteral("Configuration")))
        return 0;
    cursor.execute(QStringLiteral("SELECT value FROM Configuration WHERE name = ?"),
        { QStringLiteral("schema_version") });
    const auto stored = cursor.fetchone();
    if (!stored)
        return -1;
    return int(stored->value(QStringLiteral("value")).to_int().value_or(-1));
}

void BaseDAO::set_schema_version(AutoRetryCursor& cursor, int version) const
{
    cursor.execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

// ----------------------------------------------------------------- Configuration

std::optional<QString> BaseDAO::get_config(
    const QString& name, const std::optional<QString>& default_value) const
{
    auto cursor = read_cursor();
    cursor.execute(QStringLiteral("SELECT value FROM Configuration WHERE name = ?"), { name });
    const auto row = cursor.fetchone();
    if (!row)
        return default_value;
    const auto value = row->optional_text(QStringLiteral("value"));
    if (!value || value->isEmpty())
        return default_value;
    return value;
}

bool BaseDAO::get_bool(const QString& name, bool default_value) const
{
    const auto value = get_config(name);
    if (!value)
        return default_value;
    const auto number = SqlValue(*value).to_int();
    return number ? *number != 0 : default_value;
}

qint64 BaseDAO::get_int(const QString& name, qint64 default_value) const
{
    const auto value = get_config(name);
    if (!value)
        return default_value;
    return SqlValue(*value).to_int().value_or(default_value);
}

void BaseDAO::update_config(const QString& name, const SqlValue& value)
{
    std::lock_guard<StoreLock> guard(m_lock);
    auto cursor = write_cursor();
    cursor.execute(QStringLiteral("UPDATE OR IGNORE Configuration SET value = ? WHERE name = ?"),
        { value, name });
    cursor.execute(
        QStringLiteral("INSERT OR IGNORE INTO Configuration (name, value) VALUES (?, ?)"),
        { name, value });
}

void BaseDAO::store_bool(const QString& name, bool value)
{
    update_config(name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void BaseDAO::store_int(const QString& name, qint64 value)
{
    update_config(name, QString::number(value));
}

void BaseDAO::delete_config(const QString& name)
{
    std::lock_guard<StoreLock> guard(m_lock);
    write_cursor().execute(QStringLiteral("DELETE FROM Configuration WHERE name = ?"), { name });
}

// ----------------------------------------------------------------- maintenance

void BaseDAO::force_commit()
{
    if (journal_mode() != QLatin1String("WAL"))
        return;
    log->debug("Forcing WAL checkpoint on {}", s(repr(m_db)));
    std::lock_guard<StoreLock> guard(m_lock);
    write_cursor().execute(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}

QString BaseDAO::repair_marker(const QString& db)
{
    return db + QStringLiteral("-unhealthy");
}

std::optional<bool> BaseDAO::check_integrity()
{
    bool healthy = false;
    try {
        healthy = is_healthy(m_db);
    } catch (const DatabaseError& error) {
        // Busy or locked: still the user's data, checked at the next try.
        if (!error.is_corruption()) {
            log->warn("Cannot check the integrity of {}: {}", s(repr(m_db)), error.what());
            return std::nullopt;
        }
        log->error("{} cannot be read as a database: {}", s(repr(m_db)), error.what());
    } catch (const std::exception& error) {
        log->warn("Cannot check the integrity of {}: {}", s(repr(m_db)), error.what());
        return std::nullopt;
    }
    m_check_due.store(false);
    if (healthy)
        return true;
    log->error("{} failed its integrity check: it is repaired at the next start", s(repr(m_db)));
    QFile file(repair_marker(m_db));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray::number(now()) + '\n') < 0 || !file.flush()) {
        log->error("Cannot mark {} for repair: {}", s(repr(m_db)), s(file.errorString()));
    }
    file.close();
    return false;
}

bool BaseDAO::save_backup(bool checked)
{
    std::lock_guard<StoreLock> guard(m_lock);
    try {
        return dao::save_backup(m_db, now(), checked);
    } catch (const OSError& error) {
        if (NO_SPACE_ERRORS().contains(error.errnum())) {
            log->warn("[OS] Unable to backup {}: {}", s(m_db), error.what());
        } else {
            log->error("[OS] Unable to backup {}: {}", s(m_db), error.what());
            report(std::current_exception());
        }
    } catch (const std::exception& error) {
        log->error("Unable to backup {}: {}", s(m_db), error.what());
        report(std::current_exception());
    }
    return false;
}

bool BaseDAO::restore_backup()
{
    std::lock_guard<StoreLock> guard(m_lock);
    try {
        return dao::restore_backup(m_db);
    } catch (const OSError& error) {
        if (NO_SPACE_ERRORS().contains(error.errnum())) {
            log->warn("[OS] Unable to restore {}: {}", s(m_db), error.what());
            throw;
        }
        log->error("[OS] Unable to restore {}: {}", s(m_db), error.what());
        report(std::current_exception());
    } catch (const std::exception& error) {
        log->error("Unable to restore {}: {}", s(m_db), error.what());
        report(std::current_exception());
    }
    return false;
}

void BaseDAO::dispose()
{
    log->info("Disposing SQLite database {}", s(repr(m_db)));
    std::shared_ptr<AutoRetryConnection> main;
    {
        std::lock_guard<std::mutex> guard(m_main_mutex);
        m_disposed = true;
        main.swap(m_conn);
    }
    m_checkpointer->stop();
    m_pool->dispose();
    if (main && main.use_count() == 1)
        main->close();
}

} // namespace qferrow::dao
