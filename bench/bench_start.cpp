// Starting a large account as a user runs it: `qferrow bind-server`, a first
// `qferrow console --sync-and-quit` that brings 100,000 files of 1 KiB down
// (QFERROW_BENCH_START_FILES gives another count), then three restarts of
// `qferrow console --sync-and-quit` on the synchronised account, each a
// process of its own against the fake server of this process. Prints, as
// min/median/max of the three restarts:
// - the time from the process start to the start of the local scan (aim
//   <= 2 s), beside what the start used to run in front of it, timed in the
//   same run on the same file with sqlite3: two integrity checks (one at the
//   opening, one before the backup) and the backup copy;
// - the time until the run says that the synchronisation is over;
// - the resident memory at the end of the local scan and the peak of the run,
//   beside the first start's at the end of its own scan (aim: no more).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "server_tree.h"
#include "quarmo/http.h"

namespace {

using bench::FILE_SIZE;
using bench::make_tree;
using bench::now_seconds;

constexpr int ROUNDS = 3;
const QString USER = QStringLiteral("Administrator");

int file_count()
{
    const int given = qEnvironmentVariableIntValue("QFERROW_BENCH_START_FILES");
    return given > 0 ? given : 100000;
}

QString program()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/qferrow");
}

// kB of a line of /proc/<pid>/status ("VmRSS", "VmHWM"); 0 once gone.
long status_kib(qint64 pid, const char* key)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

struct Run
{
    double scan_started = -1; // seconds from the process start
    double scan_finished = -1;
    double over = -1; // the run says the synchronisation is over
    double exit = -1;
    long rss_after_scan = 0; // KiB
    long peak = 0;
    int status = -1;
};

// One qferrow process; what its console says is timed as it comes.
Run run_qferrow(const QString& home, const QStringList& arguments)
{
    Run run;
    QProcess process;
    QStringList environment = QProcess::systemEnvironment();
    environment << QStringLiteral("HOME=") + home;
    process.setEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray pending;
    const double start = now_seconds();
    process.start(program(), arguments);
    process.waitForStarted(-1);
    const qint64 pid = process.processId();
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(20);
        const long hwm = status_kib(pid, "VmHWM");
        run.peak = std::max(run.peak, hwm);
        pending += process.readAll();
        for (int end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
            const QByteArray line = pending.left(end);
            const double at = now_seconds() - start;
            if (run.scan_started < 0 && line.contains("Full scan started"))
                run.scan_started = at;
            if (run.scan_finished < 0 && line.contains("Full scan finished")) {
                run.scan_finished = at;
                run.rss_after_scan = status_kib(pid, "VmRSS");
            }
            if (run.over < 0 && line.contains("synchronization is over"))
                run.over = at;
        }
    }
    run.exit = now_seconds() - start;
    run.status = process.exitCode();
    return run;
}

double timed(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    const double start = now_seconds();
    process.start(program, arguments);
    process.waitForFinished(-1);
    return now_seconds() - start;
}

struct Spread
{
    double min, median, max;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return { values.front(), values[values.size() / 2], values.back() };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    const int files = file_count();
    QTemporaryDir home;
    const QString app_home = QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow"));
    QDir().mkpath(app_home);
    {
        QFile config(QDir(app_home).filePath(QStringLiteral("config.ini")));
        config.open(QIODevice::WriteOnly);
        config.write("[DEFAULT]\nenv = bench\n\n[bench]\nfeature_synchronization = true\n");
    }
    const QString folder = QDir(home.path()).filePath(QStringLiteral("Quarmo Ferrow"));

    qmfake::FakeServer server;
    std::printf("bench_start: %d server files of %d bytes, bound and brought down once...\n",
        files, FILE_SIZE);
    std::fflush(stdout);
    make_tree(server, files, USER);
    const QStringList console { QStringLiteral("console"), QStringLiteral("--sync-and-quit"),
        QStringLiteral("--log-level-console"), QStringLiteral("INFO") };
    Run bind = run_qferrow(home.path(),
        { QStringLiteral("bind-server"), USER, server.url(), QStringLiteral("--password"), USER,
            QStringLiteral("--local-folder"), folder });
    // The first start: its own scan finds an empty folder.
    Run first = run_qferrow(home.path(), console);
    std::printf("  first synchronisation: %.1f s to exit (status %d, bind %d)\n", first.exit,
        first.status, bind.status);
    std::fflush(stdout);

    std::vector<Run> rounds;
    for (int round = 0; round < ROUNDS; ++round)
        rounds.push_back(run_qferrow(home.path(), console));

    // What the start used to run before its scan, on the same file.
    QString db;
    for (const QString& name : QDir(app_home).entryList({ QStringLiteral("qferrow_*.db") }))
        db = QDir(app_home).filePath(name);
    const double check = timed(QStringLiteral("sqlite3"), { db, QStringLiteral("PRAGMA integrity_check(1)") });
    const QString copy = QDir(home.path()).filePath(QStringLiteral("copy.db"));
    const double backup = timed(QStringLiteral("sqlite3"), { db, QStringLiteral(".backup '%1'").arg(copy) });
    QFile::remove(copy);

    std::vector<double> scan, over, rss, peak;
    for (const Run& r : rounds) {
        scan.push_back(r.scan_started);
        over.push_back(r.over);
        rss.push_back(r.rss_after_scan / 1024.0);
        peak.push_back(r.peak / 1024.0);
        if (r.status != 0 || r.scan_started < 0)
            std::printf("  a restart ended with status %d (scan seen: %s)\n", r.status,
                r.scan_started < 0 ? "no" : "yes");
    }
    const Spread s = spread(scan), o = spread(over), m = spread(rss), p = spread(peak);
    std::printf("start with %d synchronised pairs, %d restarts (min/median/max):\n", files, ROUNDS);
    std::printf("  until the scan starts     %5.2f / %5.2f / %5.2f s  (aim <= 2 s)   baseline, "
                "what the start ran before it on the same file: 2 integrity checks %.2f s + "
                "backup %.2f s = %.2f s\n",
        s.min, s.median, s.max, check, backup, 2 * check + backup);
    std::printf("  until synchronised        %5.2f / %5.2f / %5.2f s\n", o.min, o.median, o.max);
    std::printf("  memory after the scan     %5.1f / %5.1f / %5.1f MiB  (aim <= the first start's "
                "%.1f MiB)\n",
        m.min, m.median, m.max, first.rss_after_scan / 1024.0);
    std::printf("  peak memory of the run    %5.1f / %5.1f / %5.1f MiB  (the first start's, "
                "downloads included: %.1f MiB)\n",
        p.min, p.median, p.max, first.peak / 1024.0);
    quarmo::close_idle_connections();
    server.stop();
    return 0;
}
