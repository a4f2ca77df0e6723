// What the user interface's bridge reads from an account database on every
// refresh, on an account of 100,000 pairs, 10,000 transfer rows and 1,000
// Direct Transfer sessions: each reader's time on the calling (GUI) thread,
// beside what reading the same list without its limit costs in the same run.
// Aim: each reader under 10 ms. Run with ./dev bench.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "qferrow/dao/engine.h"
#include "qferrow/logger.h"

using namespace qferrow;
using namespace qferrow::dao;

namespace {

// TRANSFERS and SESSIONS also serve below as limits too high to cut anything, so each must stay at
// least as large as the number of rows fill() writes of that kind.
constexpr int PAIRS = 100000;
constexpr int TRANSFERS = 10000;
constexpr int SESSIONS = 1000;
// The heading main() prints says "best of 20" as plain text, so it has to change together with
// this value.
constexpr int RUNS = 20;

// Milliseconds of one call, the best of RUNS.
double best_ms(const std::function<void()>& work)
{
    // Starts far above a real time, so the first run replaces it. Keeping the lowest run filters
    // out other load on the machine, and with it the cost of a cold first call.
    double best = 1e9;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const double ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
        best = std::min(best, ms);
    }
    return best;
}

// Takes the DAO's notices while fill() runs and drops them, so that planning 100,000 pairs queues
// no work.
class NullSink : public QueueSink
{
public:
    void push_ref(qint64, bool, const QString&) override { }
    void push(const DocPair&) override { }
    void interrupt_processors_on(const QString&, bool) override { }
};

// Builds the account in two steps: plan_direct_transfer() creates the pairs, then plain SQL turns
// them into synchronised ones and adds transfers and sessions. The divisors 997, 991 and 983 each
// pick about 100 of the 100,000 pairs. The sync date lies id seconds in the past, so ids up to
// about 3,600 fall within the last hour.
void fill(EngineDAO& dao)
{
    QVector<DirectTransferItem> items;
    items.reserve(PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        DirectTransferItem item;
        // For i = 1234 this gives /data/folder1/file1234.txt, with the parent /data/folder1 and
        // the name file1234.txt: 100 folders of 1,000 files.
        item.local_path = QStringLiteral("/data/folder%1/file%2.txt").arg(i / 1000).arg(i);
        item.local_parent_path = item.local_path.section('/', 0, -2);
        item.local_name = item.local_path.section('/', -1);
        item.size = 12;
        item.remote_parent_path = QStringLiteral("/ws/target");
        item.remote_parent_ref = QStringLiteral("target-uid");
        items << item;
    }
    dao.plan_direct_transfer(
        [&] {
            // Creates the session the items are planned under and hands back its row id. It stays
            // at status 1, beside the sessions inserted further down.
            auto c = dao.write_cursor();
            c.execute(
                QStringLiteral("INSERT INTO Sessions (status, uploaded, total) VALUES (1, 0, ?)"),
                { PAIRS });
            return c.lastrowid();
        },
        items, 256);
    // Held until after COMMIT, so nothing else that takes this lock can write inside the
    // transaction. The cursor is declared later and so is destroyed first, while the lock is still
    // held.
    std::lock_guard<qferrow::dao::StoreLock> guard(dao.lock());
    auto c = dao.write_cursor();
    // One transaction covers the update and the 11,000 inserts; without it SQLite would commit
    // each statement on its own.
    c.execute(QStringLiteral("BEGIN"));
    // A synchronised account: most pairs done at various times, a few in
    // conflict, in error or left out.
    c.execute(QStringLiteral(
        "UPDATE States SET local_state = 'synchronized', remote_state = 'synchronized', "
        "pair_state = CASE WHEN id % 997 = 0 THEN 'conflicted' WHEN id % 991 = 0 "
        "THEN 'unsynchronized' ELSE 'synchronized' END, "
        "error_count = CASE WHEN id % 983 = 0 THEN 5 ELSE 0 END, session = 0, "
        "remote_ref = 'ref-' || id, last_sync_date = datetime('now', '-' || id || ' seconds')"));
    for (int i = 1; i <= TRANSFERS; ++i) {
        // Odd numbers become downloads and even ones uploads, 5,000 of each. Every second upload
        // (i % 4 == 0) is a Direct Transfer. With chunks of 1000, the sizes are 1000, 6000 or
        // 11000: i = 4 gives 6000, more than one chunk, while i = 12 gives 1000, a single one.
        if (i % 2) {
            c.execute(QStringLiteral("INSERT INTO Downloads (path, status, engine, doc_pair, "
                                     "filesize) VALUES (?, 1, 'uid', ?, 1000)"),
                { QStringLiteral("/data/down%1.bin").arg(i), i });
        } else {
            c.execute(
                QStringLiteral("INSERT INTO Uploads (path, status, engine, doc_pair, filesize, "
                               "chunk_size, is_direct_transfer, remote_parent_path, "
                               "remote_parent_ref) VALUES (?, 1, 'uid', ?, ?, 1000, ?, "
                               "'/ws', 'ref')"),
                { QStringLiteral("/data/up%1.bin").arg(i), i, 1000 + (i % 3) * 5000, i % 4 == 0 });
        }
    }
    for (int i = 1; i <= SESSIONS; ++i) {
        // Every 50th session stays at status 1 with a null completion date: 20 of them, against
        // 980 at status 4. The day runs from 01 to 28, padded to two digits so that the dates also
        // sort as text; i = 27 gives 28 and i = 28 gives 01.
        const bool done = i % 50 != 0;
        c.execute(QStringLiteral("INSERT INTO Sessions (status, remote_path, remote_ref, uploaded, "
                                 "total, engine, created_on, completed_on, description, "
                                 "planned_items) VALUES (?, '/ws', 'ref', 3, 3, 'uid', "
                                 "datetime('now', ?), ?, ?, 3)"),
            { done ? 4 : 1, QStringLiteral("-%1 minutes").arg(i),
                done ? SqlValue(
                    QStringLiteral("2026-12-%1 10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0')))
                     : SqlValue(),
                QStringLiteral("session %1").arg(i) });
    }
    c.execute(QStringLiteral("COMMIT"));
}

// A negative baseline means there is none, and the last column is left out; a measured time is not
// negative, so the two cannot be confused.
void row(const char* name, double ms, double baseline_ms = -1)
{
    if (baseline_ms < 0)
        std::printf("%-44s %10.3f\n", name, ms);
    else
        std::printf("%-44s %10.3f %14.3f\n", name, ms, baseline_ms);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops messages below info from these loggers, so that debug lines don't add to the timed
    // calls.
    for (const char* name :
        { "qferrow.dao.engine", "qferrow.dao.base", "qferrow.dao.engine_transfers" })
        get_logger(name)->set_level(spdlog::level::info);
    QTemporaryDir dir;
    // Declared after the temporary folder, so the database object is gone before its folder is
    // deleted.
    EngineDAO dao(dir.filePath(QStringLiteral("qferrow_bridge.db")));
    NullSink sink;
    dao.register_queue_manager(&sink);
    fill(dao);
    // The sink is destroyed before the DAO, which must not be left with a pointer to it.
    dao.unregister_queue_manager(&sink);

    std::printf("%-44s %10s %14s\n", "reader (best of 20, ms)", "bridge", "without limit");
    // Adds up the rows of all repeats, not of one call, so the total printed at the end changes
    // with RUNS.
    int sink_rows = 0;
    // C++ leaves open which of the two measurements in a row() call runs first, so neither may
    // depend on the other.
    row("transfers: 5 downloads + 5 uploads", best_ms([&] {
        QVector<QVariantMap> rows;
        for (const Download& d : dao.get_downloads(5))
            rows << d.export_();
        for (const Upload& u : dao.get_uploads(5))
            rows << u.export_();
        sink_rows += rows.size();
    }),
        best_ms([&] {
            // Reads the full lists but exports just five downloads and five uploads, like the
            // bridge's side: the difference is the cost of reading the extra rows.
            QVector<QVariantMap> rows;
            for (const Download& d : dao.get_downloads()) {
                if (rows.size() < 5)
                    rows << d.export_();
            }
            for (const Upload& u : dao.get_uploads()) {
                if (rows.size() < 10)
                    rows << u.export_();
            }
            sink_rows += rows.size();
        }));
    row("Direct Transfer items: 20 chunked",
        best_ms([&] { sink_rows += dao.get_dt_uploads_raw(20, true).size(); }),
        best_ms([&] { sink_rows += dao.get_dt_uploads_raw(TRANSFERS, true).size(); }));
    row("active sessions", best_ms([&] { sink_rows += dao.get_active_sessions_raw().size(); }));
    row("completed sessions: 20 latest",
        best_ms([&] { sink_rows += dao.get_completed_sessions_raw(20).size(); }),
        best_ms([&] { sink_rows += dao.get_completed_sessions_raw(SESSIONS).size(); }));
    // The baseline gets the same two numbers by loading the lists and taking their sizes.
    row("session counts (active, completed)", best_ms([&] {
        sink_rows += int(dao.get_active_sessions_count() + dao.get_completed_sessions_count());
    }),
        best_ms([&] {
            sink_rows += dao.get_active_sessions_raw().size()
                + dao.get_completed_sessions_raw(SESSIONS).size();
        }));
    row("last files: 10", best_ms([&] { sink_rows += dao.get_last_files(10).size(); }));
    row("last files count (60 min)",
        best_ms([&] { sink_rows += int(dao.get_last_files_count({}, 60)); }));
    row("conflicts", best_ms([&] { sink_rows += dao.get_conflicts().size(); }));
    row("errors", best_ms([&] { sink_rows += dao.get_errors().size(); }));
    row("unsynchronised", best_ms([&] { sink_rows += dao.get_unsynchronizeds().size(); }));
    std::printf("(%d rows read)\n", sink_rows);
    return 0;
}
