// What every store of the program shares: opening a database file with a
// health check, repair and migration; one connection per thread; the write
// lock; the Configuration key/value table; checkpoints and backups.
//
// A store runs on the threads that call it. Reads take no lock and go through
// the calling thread's own connection:
//     auto c = dao.read_cursor();
//     c.execute("SELECT * FROM States WHERE id = ?", {id});
//     if (auto row = c.fetchone()) ... row->text("local_path") ...
// Writes hold the re-entrant lock, which other code may also hold to keep the
// store still across several calls:
//     std::lock_guard<dao::StoreLock> guard(dao.lock());
//     dao.write_cursor().execute("UPDATE States SET size = ? WHERE id = ?", {size, id});
// Whoever holds the lock reads and writes through the store's one shared
// connection: its page cache stays valid from one write to the next, where a
// connection of each thread would read every page again after any other
// thread's commit, inside the lock that all the others wait for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QObject>
#include <QSet>
#include <QString>

#include "qferrow/dao/connection.h"
#include "qferrow/dao/migrations/migration.h"

namespace qferrow::dao {

class ConnectionPool;
class Checkpointer;
class WriteGroups;

// Receives the errors that a store reports without raising them (a failed
// backup); the crash reporter installs itself here. Empty: only logged.
using ErrorHook = std::function<void(std::exception_ptr error)>;
void set_uncaught_error_hook(ErrorHook hook);

// The store's write lock: re-entrant, and it knows which thread holds it.
class StoreLock
{
public:
    void lock()
    {
        m_mutex.lock();
        if (m_depth++ == 0)
            m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock()
    {
        if (!m_mutex.try_lock())
            return false;
        if (m_depth++ == 0)
            m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock()
    {
        if (--m_depth == 0)
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }
    // Only the holder itself can see its own id here.
    bool held_here() const
    {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::recursive_mutex m_mutex;
    int m_depth = 0; // changed by the holder only
    std::atomic<std::thread::id> m_owner {};
};

class BaseDAO : public QObject
{
    Q_OBJECT

public:
    ~BaseDAO() override;

    // The database file.
    const QString& db() const { return m_db; }
    // Taken by every write of the store.
    StoreLock& lock() const { return m_lock; }
    // False when the migration run at opening raised.
    bool migration_success() const { return m_migration_success; }
    // The file name without its extension and without "qferrow_".
    QString engine_uid() const;
    // "<EngineDAO db='/path/x.db', exists=True>"
    QString to_string() const;

    // ----- connections
    // The calling thread's own connection; the shared one while the thread
    // holds the lock, and during the migration.
    std::shared_ptr<AutoRetryConnection> read_connection() const;
    std::shared_ptr<AutoRetryConnection> write_connection() const { return read_connection(); }
    AutoRetryCursor read_cursor() const { return read_connection()->cursor(); }
    AutoRetryCursor write_cursor() const { return write_connection()->cursor(); }

    // Runs `work` as a transaction of its own that commits together with the
    // grouped writes other threads are waiting to run: the first thread to
    // come runs the waiting ones too, each in a savepoint, under one lock and
    // one commit. Returns once its commit is done; raises what `work` raised
    // (its changes alone rolled back) or the commit's error. A thread that
    // already holds the lock runs `work` at once, inside its own transaction.
    // `work` runs on any of the waiting threads: it writes through the cursor
    // it is given and leaves signals to its caller.
    void run_grouped(const std::function<void(AutoRetryCursor& cursor)>& work);

    // ----- Configuration; values are text, booleans "1"/"0", integers decimal
    // The value, or `default_value` when the key is missing or its value empty.
    // A store may keep some keys elsewhere than in the table: the three calls
    // that read, write and delete a key are virtual, the others go through them.
    virtual std::optional<QString> get_config(
        const QString& name, const std::optional<QString>& default_value = std::nullopt) const;
    // A value that is no integer reads as the default.
    bool get_bool(const QString& name, bool default_value = false) const;
    qint64 get_int(const QString& name, qint64 default_value = 0) const;
    virtual void update_config(const QString& name, const SqlValue& value);
    void store_bool(const QString& name, bool value);
    void store_int(const QString& name, qint64 value);
    virtual void delete_config(const QString& name);

    // ----- maintenance
    // WAL stores only: a passive checkpoint, so the main file holds every commit.
    void force_commit();
    // Never raises: false on any failure. `checked`: check_integrity() has
    // just passed, and the copy skips a second check.
    bool save_backup(bool checked = false);
    // Raises disk-full errors; false on any other failure.
    bool restore_backup();
    // Closes every connection; the store cannot be used afterwards.
    void dispose();

    // How an opening checks the file. Full: the integrity check, and the
    // repair, before anything reads it. Deferred: only that SQLite reads the
    // file and that it holds the store's tables, which costs nothing on a
    // large file; the integrity check is left to check_integrity(), and a
    // file that an earlier check found unhealthy is repaired at once.
    enum class Check { Full, Deferred };
    // The integrity check left out of a deferred opening, on a connection of
    // its own: a WAL store's writers go on meanwhile. A file found unhealthy
    // is marked, so that the next opening repairs it before reading it.
    // True: healthy; false: unhealthy; nothing: the check could not run (a
    // busy file) and is still due. Raises nothing.
    std::optional<bool> check_integrity();
    // A deferred opening's check has not run yet.
    bool integrity_check_due() const { return m_check_due.load(); }
    // Beside an unhealthy file: the next opening repairs it first.
    static QString repair_marker(const QString& db);

    // ----- schema version
    int get_schema_version(AutoRetryCursor& cursor, bool db_exists) const;
    void set_schema_version(AutoRetryCursor& cursor, int version) const;

    // Unix time in seconds, for backup names and their pruning.
    using Clock = std::function<qint64()>;
    void set_clock(Clock clock);
    // Open per-thread connections (the main one not counted).
    int thread_connection_count() const;

protected:
    explicit BaseDAO(const QString& db, QObject* parent = nullptr);
    // Opens, repairs and migrates; the most derived constructor calls it, so
    // that the hooks below reach the store's own versions.
    void open(Check check = Check::Full);

    virtual QString journal_mode() const { return QStringLiteral("WAL"); }
    virtual int old_migrations_max_schema_version() const = 0;
    virtual const Migrations& migrations() const = 0;
    virtual void migrate_db(int version);
    // The store's old step-by-step migrations, up to the old limit.
    virtual void migrate_db_old(AutoRetryCursor& cursor, int version) = 0;
    // Creates `Configuration` (and, in stores, their own tables); `force`
    // leaves out "if not exists".
    virtual void create_table(AutoRetryCursor& cursor, const QString& name, bool force = false);
    // Called when the migration at opening failed with `error`; the file is
    // as it was.
    virtual void after_failed_migration(int version, std::exception_ptr error)
    {
        Q_UNUSED(version)
        Q_UNUSED(error)
    }

    // Runs `work` with every cursor of the calling thread on the main
    // connection, as the opening does: work done while a store is built then
    // opens no connection of the thread's own.
    void on_main_connection(const std::function<void()>& work);

    // Rebuilds a table in its current form, keeping the columns both forms have.
    void migrate_table(AutoRetryCursor& cursor, const QString& name);
    QStringList get_columns(AutoRetryCursor& cursor, const QString& table) const;
    bool table_exists(AutoRetryCursor& cursor, const QString& table) const;

    // Sets the untouched file aside as "<db>.migration_failed_<time>" and
    // starts a new one at the current schema, carrying over the Configuration
    // keys not listed in `dropped_keys`. False (and the old file kept in
    // place) when the file cannot be set aside.
    bool start_afresh(const QSet<QString>& dropped_keys);

public:
    // One write waiting in run_grouped().
    struct GroupedWrite
    {
        const std::function<void(AutoRetryCursor&)>* work = nullptr;
        std::exception_ptr error;
        std::mutex mutex;
        std::condition_variable woken;
        bool done = false;
        bool lead = false; // handed the running of the next groups
    };

private:
    void lead_groups(const std::shared_ptr<GroupedWrite>& own);
    void run_migrations(int version);
    std::shared_ptr<AutoRetryConnection> new_connection() const;
    std::shared_ptr<AutoRetryConnection> main_connection() const;
    // The calling thread holds the lock, or runs the opening's work.
    bool uses_main_connection() const;
    void open_main_connection();
    qint64 now() const;

    QString m_db;
    mutable StoreLock m_lock;
    mutable std::mutex m_main_mutex;
    mutable std::shared_ptr<AutoRetryConnection> m_conn;
    std::shared_ptr<ConnectionPool> m_pool;
    // WAL stores: runs the checkpoints off the committing threads.
    std::shared_ptr<Checkpointer> m_checkpointer;
    std::unique_ptr<WriteGroups> m_groups;
    std::atomic<std::thread::id> m_in_tx {};
    bool m_migration_success = false;
    bool m_disposed = false;
    std::atomic<bool> m_check_due { false };
    Clock m_clock;
};

} // namespace qferrow::dao
