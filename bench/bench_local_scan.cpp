// The local watcher's full scan on 100,000 files of 1 KiB in 1,000 folders:
// the first scan (every file new: read, digested, inserted) and a second one
// with nothing changed, three rounds of each (the pairs reset between them),
// each round beside baselines run in the same round on the same tree:
// "find -print0 | xargs -0 -P8 md5sum" (the aim's), "find -type f -exec
// md5sum {} +", and eight md5sum processes whose digests sqlite3 then imports
// into a table (what eight threads of digests and one writer cost together)
// for the first; "find -printf '%s %T@'" for the second. Prints min/median/max
// of the rounds, the ratios of the medians, and the peak memory growth.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

// QFERROW_BENCH_FOLDERS gives another folder count (quick runs while profiling).
const int FOLDERS = qEnvironmentVariableIsSet("QFERROW_BENCH_FOLDERS")
    ? qEnvironmentVariableIntValue("QFERROW_BENCH_FOLDERS")
    : 1000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int FILE_SIZE = 1024;
constexpr int ROUNDS = 3;

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long peak_rss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the program with its arguments, its output thrown away; seconds.
double run_baseline(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    const double start = now_seconds();
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        std::fprintf(stderr, "baseline %s failed\n", qPrintable(program));
    return now_seconds() - start;
}

void make_tree(const QString& root)
{
    const QByteArray content(FILE_SIZE, 'x');
    for (int folder = 0; folder < FOLDERS; ++folder) {
        const QString dir
            = QStringLiteral("%1/folder%2").arg(root).arg(folder, 4, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            QFile file(QStringLiteral("%1/file%2.txt").arg(dir).arg(i));
            file.open(QIODevice::WriteOnly);
            QByteArray unique = content;
            unique.replace(
                0, 16, QByteArray::number(folder * FILES_PER_FOLDER + i).rightJustified(16));
            file.write(unique);
        }
    }
}

// Starts the engine and waits for the end of the watcher's full scan; seconds.
double timed_scan(Engine& engine, std::atomic<int>& scans)
{
    const int before = scans.load();
    const double start = now_seconds();
    engine.start();
    while (scans.load() == before) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    const double elapsed = now_seconds() - start;
    engine.stop();
    QCoreApplication::processEvents();
    return elapsed;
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

void print_row(const char* what, const std::vector<double>& scan, const char* baseline,
    const std::vector<double>& base, const char* aim)
{
    const Spread a = spread(scan), b = spread(base);
    std::printf("%s %6.2f / %6.2f / %6.2f s   baseline %s %6.2f / %6.2f / %6.2f s   "
                "ratio of medians %.2f%s\n",
        what, a.min, a.median, a.max, baseline, b.min, b.median, b.max, a.median / b.median, aim);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(environment);
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);

    std::atomic<int> scans { 0 };
    std::vector<double> first_scan, first_p8, first_sequential, first_import, second_scan,
        second_baseline;
    long rss_before = 0, rss_after = 0;
    qint64 pairs = 0;
    {
        qmfake::FakeServer server;
        auto manager = std::make_unique<Manager>();
        const QString folder = QDir(home.path()).filePath(QStringLiteral("Quarmo Ferrow"));
        Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"),
            std::nullopt, server.url());
        const EngineDef definition { folder, QStringLiteral("QMFERROW"),
            QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("fake") };
        // No processor: the queued pairs would otherwise be uploaded between
        // the two scans, and the second one would wait for them to stop.
        EngineOptions engine_options;
        engine_options.processor_factory
            = [](Engine&, ItemGetter) { return std::unique_ptr<ProcessorBase>(); };
        Engine& engine = manager->add_engine(
            std::make_unique<Engine>(*manager, definition, binder, engine_options));
        spdlog::set_level(spdlog::level::warn);
        QObject::connect(
            engine.local_watcher(), &LocalWatcher::localScanFinished, engine.local_watcher(),
            [&] { scans.fetch_add(1); }, Qt::DirectConnection);

        std::printf("creating %d files of %d bytes in %d folders...\n", FOLDERS * FILES_PER_FOLDER,
            FILE_SIZE, FOLDERS);
        std::fflush(stdout);
        make_tree(folder);

        rss_before = peak_rss_kib();
        for (int round = 0; round < ROUNDS; ++round) {
            if (round > 0)
                engine.reinit(); // the pairs reset: every file is new again
            first_p8.push_back(run_baseline(QStringLiteral("bash"),
                { QStringLiteral("-c"),
                    QStringLiteral("find \"$1\" -type f -print0 | xargs -0 -P8 md5sum"),
                    QStringLiteral("md5sum-p8"), folder }));
            first_sequential.push_back(run_baseline(QStringLiteral("find"),
                { folder, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-exec"),
                    QStringLiteral("md5sum"), QStringLiteral("{}"), QStringLiteral("+") }));
            // Digests on eight processes, then one import of every row.
            first_import.push_back(run_baseline(QStringLiteral("bash"),
                { QStringLiteral("-c"),
                    QStringLiteral("find \"$1\" -type f -print0 | xargs -0 -P8 md5sum "
                                   "| sed 's/  /|/' > \"$2/sums.txt\" && rm -f \"$2/sums.db\" && "
                                   "sqlite3 \"$2/sums.db\" 'CREATE TABLE sums (digest, path)' "
                                   "'.separator |' \".import '$2/sums.txt' sums\""),
                    QStringLiteral("parallel-md5sum"), folder, home.path() }));
            first_scan.push_back(timed_scan(engine, scans));
            pairs = engine.dao().get_state_count();
            second_baseline.push_back(run_baseline(QStringLiteral("find"),
                { folder, QStringLiteral("-printf"), QStringLiteral("%s %T@\n") }));
            second_scan.push_back(timed_scan(engine, scans));
        }
        rss_after = peak_rss_kib();

        manager.reset();
        quarmo::close_idle_connections();
        server.stop();
    }

    std::printf("%d rounds, min / median / max:\n", ROUNDS);
    print_row("first scan: ", first_scan, "find|xargs -0 -P8 md5sum", first_p8, " (aim <= 1.5)");
    print_row("first scan: ", first_scan, "find -exec md5sum {} +", first_sequential, "");
    print_row("first scan: ", first_scan, "xargs -P8 md5sum + sqlite3 .import", first_import, "");
    print_row("second scan:", second_scan, "find -printf", second_baseline, " (aim <= 2)");
    // QFERROW_BENCH_FOLDERS=100 gives the figures at 10,000 files.
    const double files = double(FOLDERS) * FILES_PER_FOLDER;
    std::printf("per file at %.0f files (medians): first scan %.1f us (baseline -P8 %.1f), "
                "second %.1f us (baseline %.1f)\n",
        files, 1e6 * spread(first_scan).median / files, 1e6 * spread(first_p8).median / files,
        1e6 * spread(second_scan).median / files, 1e6 * spread(second_baseline).median / files);
    std::printf("pairs: %lld   peak memory growth: %.1f MiB (aim < 150)\n",
        static_cast<long long>(pairs), (rss_after - rss_before) / 1024.0);
    return 0;
}
