// The account store on 100,000 pairs: batched insertion, lookups by local
// path and by server id, claims and releases, each beside the same work done
// with bare prepared SQLite statements on a file of the same schema, in the
// same run. Prints rows per second; run with ./dev bench.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "qferrow/dao/engine.h"
#include "qferrow/logger.h"

using namespace qferrow;
using namespace qferrow::dao;

namespace {

// The table is filled from empty, so its row ids should run from 1 to PAIRS. The lookups by
// reference and the claims count on that range. The bare session insert writes the same number out
// as 100000, so change both together.
constexpr int PAIRS = 100000;
constexpr int BATCH = 256;
// Local paths and claims have no index (the schema has none beyond its
// unique rules): each lookup and each release reads the whole table, so
// they are sampled.
constexpr int PATH_LOOKUPS = 300;
// PAIRS / CLAIMS gives a stride of 333, so the samples spread over the table: ids 1, 334, 667 and
// so on up to 1 + 299 * 333 = 99568. Keep this at or below PAIRS, or the stride becomes 0 and each
// round hits row 1.
constexpr int CLAIMS = 300;

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both inserts and both path lookups take their paths from here, so they agree on what is in the
// table. A folder holds 1,000 files: 99567 gives /data/folder99/file99567.txt. The number in the
// file name keeps each path unique.
QString path_of(int i)
{
    return QStringLiteral("/data/folder%1/file%2.txt").arg(i / 1000).arg(i);
}

// Stands in for the processors' queues: it counts what the store pushes and drops it, so that
// queueing is timed without any work behind it. The counter is a plain long, for pushes from one
// thread at a time.
class CountingSink : public QueueSink
{
public:
    void push_ref(qint64, bool, const QString&) override { ++pushed; }
    void push(const DocPair&) override { ++pushed; }
    void interrupt_processors_on(const QString&, bool) override { }
    long pushed = 0;
};

// ----------------------------------------------------------------- bare SQLite

class Bare
{
public:
    explicit Bare(const QString& path)
    {
        // Without SQLITE_OPEN_CREATE the file must already exist, with its tables; main has an
        // EngineDAO make it first.
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~Bare() { sqlite3_close_v2(m_db); }

    // The caller owns the statement and must finalize it. SQL that does not compile ends the
    // process, since a comparison without its baseline says nothing.
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(m_db));
            std::exit(1);
        }
        return stmt;
    }
    void exec(const char* sql) { sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

    static void text(sqlite3_stmt* stmt, int index, const QString& value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy: the UTF-8 buffer is gone when this
        // function returns, before the statement is stepped. Indexes count from 1.
        sqlite3_bind_text(stmt, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    // Steps through the rows and touches every column, as a reader would.
    static int drain(sqlite3_stmt* stmt)
    {
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const int count = sqlite3_column_count(stmt);
            for (int i = 0; i < count; ++i) {
                if (sqlite3_column_type(stmt, i) == SQLITE_TEXT)
                    sqlite3_column_text(stmt, i);
            }
            ++rows;
        }
        // The reset ends the read and lets the caller bind the next value to the same statement.
        // It keeps the old bindings.
        sqlite3_reset(stmt);
        return rows;
    }

    sqlite3* m_db = nullptr;
};

// One transaction around the session row and all pairs, as the store's insertion is labelled. A
// commit per row would time the journal more than the inserts. The COMMIT is inside the measured
// time.
void bare_insert(Bare& bare)
{
    bare.exec("BEGIN IMMEDIATE");
    bare.exec("INSERT INTO Sessions (status, uploaded, total) VALUES (1, 0, 100000)");
    // Read before the loop, because each insert into States replaces the connection's last row id.
    const sqlite3_int64 session = sqlite3_last_insert_rowid(bare.m_db);
    sqlite3_stmt* stmt = bare.prepare(
        "INSERT INTO States (local_path, local_parent_path, local_name, folderish, size, "
        "remote_parent_path, remote_parent_ref, doc_type, duplicate_behavior, remote_state, "
        "local_state, pair_state, session) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < PAIRS; ++i) {
        const QString path = path_of(i);
        Bare::text(stmt, 1, path);
        // For /data/folder0/file5.txt, sections 0 to -2 give /data/folder0 and section -1 gives
        // file5.txt. store_insert splits its paths the same way.
        Bare::text(stmt, 2, path.section('/', 0, -2));
        Bare::text(stmt, 3, path.section('/', -1));
        sqlite3_bind_int(stmt, 4, 0);
        sqlite3_bind_int(stmt, 5, 12);
        Bare::text(stmt, 6, QStringLiteral("/ws/target"));
        Bare::text(stmt, 7, QStringLiteral("target-uid"));
        Bare::text(stmt, 8, QStringLiteral("File"));
        Bare::text(stmt, 9, QStringLiteral("create"));
        Bare::text(stmt, 10, QStringLiteral("unknown"));
        Bare::text(stmt, 11, QStringLiteral("direct"));
        Bare::text(stmt, 12, QStringLiteral("direct_transfer"));
        sqlite3_bind_int64(stmt, 13, session);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    bare.exec("COMMIT");
}

// There is no LIMIT, so a search goes on to the end of the table after its match, and the position
// of the row hardly changes the cost.
void bare_by_path(Bare& bare)
{
    sqlite3_stmt* stmt = bare.prepare("SELECT * FROM States WHERE local_path = ?");
    for (int i = 0; i < PATH_LOOKUPS; ++i) {
        Bare::text(stmt, 1, path_of(i * (PAIRS / PATH_LOOKUPS)));
        Bare::drain(stmt);
    }
    sqlite3_finalize(stmt);
}

void bare_by_ref(Bare& bare)
{
    sqlite3_stmt* stmt = bare.prepare("SELECT * FROM States WHERE remote_ref = ? LIMIT 1");
    // Starts at 1 because the references are made from row ids: ref-1 is the first and ref-100000
    // the last.
    for (int i = 1; i <= PAIRS; ++i) {
        Bare::text(stmt, 1, QStringLiteral("ref-%1").arg(i));
        Bare::drain(stmt);
    }
    sqlite3_finalize(stmt);
}

// Each round claims a row, reads it back and frees it. No transaction is opened here, so each
// update commits by itself and its commit is part of the measure.
void bare_claims(Bare& bare)
{
    // ?1 appears twice and is bound once. The row is taken when it is free (0) or already held by
    // the same processor; when another one holds it, the update changes no row.
    sqlite3_stmt* claim
        = bare.prepare("UPDATE States SET processor = ?1 WHERE id = ?2 AND processor IN (0, ?1)");
    sqlite3_stmt* read = bare.prepare("SELECT * FROM States WHERE id = ?");
    // Releases by processor and not by row id, as release_processor is given only the processor.
    // This is the part that searches the table.
    sqlite3_stmt* release = bare.prepare("UPDATE States SET processor = 0 WHERE processor = ?");
    for (int i = 0; i < CLAIMS; ++i) {
        const qint64 id = 1 + i * (PAIRS / CLAIMS);
        sqlite3_bind_int64(claim, 1, 77);
        sqlite3_bind_int64(claim, 2, id);
        sqlite3_step(claim);
        sqlite3_reset(claim);
        sqlite3_bind_int64(read, 1, id);
        Bare::drain(read);
        sqlite3_bind_int64(release, 1, 77);
        sqlite3_step(release);
        sqlite3_reset(release);
    }
    sqlite3_finalize(claim);
    sqlite3_finalize(read);
    sqlite3_finalize(release);
}

// ----------------------------------------------------------------- the store

void store_insert(EngineDAO& dao, qint64& session)
{
    QVector<DirectTransferItem> items;
    items.reserve(PAIRS);
    // Building the 100,000 items counts in the store's time, just as the bare side makes its paths
    // and binds its values while the clock runs.
    for (int i = 0; i < PAIRS; ++i) {
        DirectTransferItem item;
        item.local_path = path_of(i);
        item.local_parent_path = item.local_path.section('/', 0, -2);
        item.local_name = item.local_path.section('/', -1);
        item.size = 12;
        item.remote_parent_path = QStringLiteral("/ws/target");
        item.remote_parent_ref = QStringLiteral("target-uid");
        item.doc_type = QStringLiteral("File");
        items << item;
    }
    // The callback inserts the session row and returns its id, and the call gives back the session
    // that main later queues. The bare side writes the same row with the same values.
    session = dao.plan_direct_transfer(
        [&] {
            auto c = dao.write_cursor();
            c.execute(
                QStringLiteral("INSERT INTO Sessions (status, uploaded, total) VALUES (1, 0, ?)"),
                { PAIRS });
            return c.lastrowid();
        },
        items, BATCH);
}

void store_by_path(EngineDAO& dao)
{
    for (int i = 0; i < PATH_LOOKUPS; ++i) {
        // A miss is only reported on stderr and the run goes on, so a figure is worth reading only
        // if no such line came with it.
        if (!dao.get_state_from_local(path_of(i * (PAIRS / PATH_LOOKUPS))))
            std::fprintf(stderr, "missing pair\n");
    }
}

void store_by_ref(EngineDAO& dao)
{
    for (int i = 1; i <= PAIRS; ++i) {
        if (!dao.get_normal_state_from_remote(QStringLiteral("ref-%1").arg(i)))
            std::fprintf(stderr, "missing pair\n");
    }
}

void store_claims(EngineDAO& dao)
{
    // The same ids and the same processor number as in bare_claims. Releasing in each round leaves
    // nothing held by 77 when the next claim comes.
    for (int i = 0; i < CLAIMS; ++i) {
        const qint64 id = 1 + i * (PAIRS / CLAIMS);
        dao.acquire_state(77, id);
        dao.release_processor(77);
    }
}

// Takes seconds and prints rates, but the ratio is time over time, so above 1 the store is slower.
// With 300 rows, 0.6 s for the store and 0.3 s bare, it prints 500, 1000 and 2.00.
void row(const char* name, int rows, double store, double bare)
{
    std::printf(
        "%-34s %8d %14.0f %14.0f %8.2f\n", name, rows, rows / store, rows / bare, store / bare);
}

} // namespace

// The steps build on each other: the insertion fills both files and sets the session, queueing
// needs that session, and the lookups and claims need the rows.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Debug lines go nowhere here; they are not what is measured.
    for (const char* name : { "qferrow.dao.engine", "qferrow.dao.base" })
        get_logger(name)->set_level(spdlog::level::info);
    QTemporaryDir dir;
    const QString store_path = dir.filePath(QStringLiteral("qferrow_store.db"));
    const QString bare_path = dir.filePath(QStringLiteral("qferrow_bare.db"));
    {
        // The bare file gets the same schema and journal mode, then no store.
        EngineDAO schema(bare_path);
        schema.dispose();
    }
    auto dao = std::make_unique<EngineDAO>(store_path);
    CountingSink sink;
    dao->register_queue_manager(&sink);
    Bare bare(bare_path);

    std::printf(
        "%-34s %8s %14s %14s %8s\n", "operation", "rows", "store rows/s", "bare rows/s", "ratio");
    qint64 session = 0;
    const double insert_store = seconds_of([&] { store_insert(*dao, session); });
    const double insert_bare = seconds_of([&] { bare_insert(bare); });
    row("insert, batches of 256, one tx", PAIRS, insert_store, insert_bare);

    const double queue_store = seconds_of([&] { dao->queue_many_direct_transfer_items(session); });
    // Queueing has no bare counterpart, hence no ratio. The row count is what the sink received,
    // not PAIRS, so pairs that were not pushed show up here.
    std::printf(
        "%-34s %8ld %14.0f\n", "queue a session (pushes)", sink.pushed, sink.pushed / queue_store);

    const double path_store = seconds_of([&] { store_by_path(*dao); });
    const double path_bare = seconds_of([&] { bare_by_path(bare); });
    row("lookup by local path (full scan)", PATH_LOOKUPS, path_store, path_bare);

    // Server ids for every row, set outside the measures.
    dao->write_cursor().execute(QStringLiteral("UPDATE States SET remote_ref = 'ref-' || id"));
    // Both files get the same references, row 1 becoming ref-1, so the two lookups ask for the
    // same values.
    bare.exec("UPDATE States SET remote_ref = 'ref-' || id");
    const double ref_store = seconds_of([&] { store_by_ref(*dao); });
    const double ref_bare = seconds_of([&] { bare_by_ref(bare); });
    row("lookup by server reference", PAIRS, ref_store, ref_bare);

    const double claim_store = seconds_of([&] { store_claims(*dao); });
    const double claim_bare = seconds_of([&] { bare_claims(bare); });
    row("claim, read, release", CLAIMS, claim_store, claim_bare);

    // The sink is declared after the store and so is destroyed before it; unregistering keeps the
    // store from holding a pointer to a dead sink.
    dao->unregister_queue_manager(&sink);
    return 0;
}
