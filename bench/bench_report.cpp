// The support report of two account databases of 50 and 200 MiB and a full
// in-memory log of 50,000 records: seconds and peak memory of the report,
// beside a bare libzip archive of the same database files (no snapshot, no
// secrets blanked) made in the same run. Memory must stay flat in database
// size: the databases are streamed, only the log is joined in memory.
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <zip.h>

#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "qferrow/report.h"

using namespace qferrow;

namespace {

constexpr int RECORDS = 50000;

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resets the peak resident size of the process (Linux: "5" to clear_refs).
void reset_peak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // If the file cannot be opened nothing is reset, and the next peak still includes earlier
    // work.
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// The peak resident size since the last reset, in MiB.
double peak_mib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The line reads like "VmHWM:   51200 kB". Dropping the six characters of the key and
        // trimming leaves the number as the first word, and 51200 / 1024 gives 50 MiB. Returns -1
        // when there is no such line.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// The resident size at this moment, where peak_mib gives the highest. main subtracts it from the
// peaks to get the growth.
double current_mib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// An account database of about `mib` MiB: the store's schema and rows of
// hexadecimal text, which deflate halves.
void make_database(const QString& path, int mib)
{
    {
        // The store creates the schema and is disposed of before plain SQLite opens the same file
        // to add the bulk.
        dao::EngineDAO store(path);
        store.update_config(QStringLiteral("remote_token"), QStringLiteral("c2VjcmV0"));
        store.dispose();
    }
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    // 500 random bytes become 1,000 hexadecimal characters, about 1 KiB a row with its overhead,
    // so mib * 1024 rows give the size: 51,200 rows for 50 MiB. Random data has no repeats to
    // find; deflate gains only because each character carries 4 bits in 8.
    const QByteArray sql = QStringLiteral(
        "CREATE TABLE Filler (data TEXT); "
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < %1) "
        "INSERT INTO Filler SELECT hex(randomblob(500)) FROM n;")
                               .arg(mib * 1024)
                               .toUtf8();
    sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    // Moves rows still in the write-ahead log into the database file itself, the only file that
    // bare_zip reads.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void bare_zip(const QString& target, const std::vector<Report::Database>& databases)
{
    int error = 0;
    zip_t* archive
        = zip_open(QFile::encodeName(target).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& database : databases) {
        // Offset 0 and length -1 take the whole file. Once added, the source belongs to the
        // archive and must not be freed here.
        zip_source_t* source
            = zip_source_file(archive, QFile::encodeName(database.path).constData(), 0, -1);
        const zip_int64_t index
            = zip_file_add(archive, database.name.toUtf8().constData(), source, 0);
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
    }
    // libzip reads and compresses the files only now, so they must still exist, and nearly all of
    // the measured time is spent in this call.
    zip_close(archive);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString home = dir.path();
    QDir().mkpath(QDir(home).filePath(QStringLiteral("logs")));

    ConfigureOptions logging;
    // The records below are logged at info, so this level keeps 50,000 lines off the console.
    logging.console_level = QStringLiteral("ERROR");
    logging.force_configure = true;
    configure(logging);
    // Keeps the store's own lower-level lines out of the log, which should hold the records made
    // below.
    for (const char* name : { "qferrow.dao.engine", "qferrow.dao.base", "qferrow.dao.utils" })
        get_logger(name)->set_level(spdlog::level::warn);
    const auto log = get_logger("qferrow.bench");
    // Filled once, before the loop, so both sizes report the same log and a difference in memory
    // between them comes from the databases.
    for (int i = 0; i < RECORDS; ++i)
        log->info("Record {} of the memory log: /data/folder{}/file{}.txt token=abc{}", i, i / 1000,
            i, i);

    std::printf("support report, 2 account databases + manager.db + %d log records\n", RECORDS);
    for (int mib : { 50, 200 }) {
        const QString folder = QDir(home).filePath(QStringLiteral("size%1").arg(mib));
        QDir().mkpath(folder);
        std::vector<Report::Database> databases;
        {
            dao::ManagerDAO manager(QDir(folder).filePath(QStringLiteral("manager.db")));
            databases.push_back({ QStringLiteral("manager.db"), manager.db() });
            manager.dispose();
        }
        for (const char* uid : { "a", "b" }) {
            const QString name = QStringLiteral("qferrow_%1.db").arg(QLatin1String(uid));
            make_database(QDir(folder).filePath(name), mib);
            databases.push_back({ name, QDir(folder).filePath(name) });
        }

        // Taken after the databases are made, so that what their making left resident is not
        // charged to either archive. Both peaks are measured from this one level.
        const double base_rss = current_mib();
        reset_peak();
        const double bare_seconds = seconds_of(
            [&] { bare_zip(QDir(folder).filePath(QStringLiteral("bare.zip")), databases); });
        const double bare_peak = peak_mib() - base_rss;

        // Without a second reset the report's peak could never read lower than that of the bare
        // zip before it.
        reset_peak();
        const double report_seconds = seconds_of([&] {
            Report(folder, databases, QDir(folder).filePath(QStringLiteral("report.zip")))
                .generate();
        });
        const double report_peak = peak_mib() - base_rss;
        std::printf("  2 x %3d MiB: report %6.2f s, peak +%6.1f MiB | baseline bare zip of the "
                    "files %6.2f s, peak +%6.1f MiB\n",
            mib, report_seconds, report_peak, bare_seconds, bare_peak);
        // Shows this size's line before the longer work on the next one, even when the output goes
        // to a pipe.
        std::fflush(stdout);
        // Frees the disk before the next size: the folder holds both databases and both archives,
        // over 400 MiB at the larger size.
        QDir(folder).removeRecursively();
    }
    return 0;
}
