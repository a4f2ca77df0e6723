// Direct Transfer against the fake server on loopback: 10,000 files of 1 KiB
// in 100 folders (and the first 1,000 of them, for the cost per file as the
// tree grows), then one 1 GiB file, through a bound engine (planning, queue,
// processors, uploaders, account database), each beside a baseline in the
// same run: a minimal libcurl client sending the same files through the same
// batch routes (one connection, one request after the other), and for the
// 1 GiB file the curl tool streaming it into a batch (`-X POST -T`) followed
// by the same import. Each figure is the median of three runs, printed with
// the requests per file and the ratio beside its aim. Then the 10,000 files
// against a fake server in a process of its own, so that the CPU of each side
// is measured apart: the engine beside the sequential libcurl client and
// beside eight libcurl clients at once, each with the client's and the
// server's CPU per file. Last, one session of
// 100,000 files of 1 KiB against a fake server in a process of its own, so
// that the engine's resident memory is all that this process holds: its peak
// above the session's start. The data is made in a temporary folder at run
// time; run with ./dev bench.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "curl_baseline.h"
#include "fakeserver/fake_server.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

constexpr int FOLDERS = 100;
constexpr int SMALL_FOLDERS = 10; // the 1,000-file run
constexpr int FILES_PER_FOLDER = 100;
constexpr qint64 SMALL = 1024;
constexpr qint64 HUGE_SIZE = 1024LL * 1024 * 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

void report(const char* what, double seconds, qint64 files, qint64 bytes, double requests)
{
    std::printf("%-56s %7.2f s %8.0f files/s %7.1f MiB/s %5.2f req/file\n", what, seconds,
        seconds > 0 ? double(files) / seconds : 0.0,
        seconds > 0 ? double(bytes) / (1024.0 * 1024.0) / seconds : 0.0, requests);
    std::fflush(stdout);
}

void ratio(const char* what, double ours, double baseline, double aim)
{
    std::printf(
        "  %-54s ratio %.2f (aim >= %.1f)\n", what, baseline > 0 ? ours / baseline : 0.0, aim);
    std::fflush(stdout);
}

// The requests the server received since the last call (and forgets them).
double requests_since(qmfake::FakeServer& server, qint64 files)
{
    const double count = double(server.requests().size());
    server.clear_requests();
    return files > 0 ? count / double(files) : 0.0;
}

bool write_file(const QString& path, qint64 size, char fill)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(qint64(1024 * 1024) < size ? 1024 * 1024 : int(size), fill);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

// The machine's load average over 1, 5 and 15 minutes, as /proc gives it.
QString load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// CPU seconds (user and system) this process used so far.
double own_cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds another process used so far (its threads, ended ones included).
double cpu_seconds_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis start with the third.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
}

// Resident memory of this process now, in KiB.
long rss_kib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The highest resident memory seen while it lives, read every millisecond:
// a peak at the session's end lasts well under a second.
class RssSampler
{
public:
    RssSampler()
        : m_thread([this] {
            while (!m_stop.load()) {
                m_peak.store(std::max(m_peak.load(), rss_kib()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    { }
    ~RssSampler() { stop(); }
    long stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<long> m_peak { 0 };
    std::thread m_thread;
};

// ------------------------------------------------------------ the engine

struct Account
{
    static constexpr char UID[] = "0123456789abcdef0123456789abcdef";

    Account(const QString& home, const QString& url)
    {
        // Every option and account file beside the local folder.
        QDir().mkpath(home + QStringLiteral("/.quarmo-ferrow"));
        Binder binder(
            QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt, url);
        const QString folder = home + QStringLiteral("/Quarmo Ferrow");
        engine = &manager.add_engine(std::make_unique<Engine>(manager,
            EngineDef { folder, QStringLiteral("QMFERROW"), QString::fromLatin1(UID),
                QStringLiteral("bench") },
            binder));
        QDir().mkpath(folder);
        engine->start();
    }

    ~Account() { engine->stop(); }

    // Plans the tree at `root` (or the file) into the workspace, waits for the session's end.
    bool transfer(
        const QMap<QString, qint64>& paths, const QString& target, const QString& target_uid)
    {
        engine->direct_transfer(paths, target, target_uid, QStringLiteral("ws"));
        QDeadlineTimer guard(30 * 60 * 1000);
        while (!guard.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (engine->dao().get_active_sessions_raw().isEmpty())
                return true;
            QThread::msleep(2);
        }
        return false;
    }

    Manager manager;
    Engine* engine = nullptr;
};

// The fake server in a process of its own; its address, or empty.
QString start_server(QProcess& process)
{
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/qmfake-server"),
        { QStringLiteral("--port"), QStringLiteral("0") });
    if (!process.waitForStarted() || !process.waitForReadyRead(10000))
        return {};
    return QString::fromUtf8(process.readLine()).trimmed();
}

// One session of `folders` x 100 files against a server process: the peak
// resident memory of the engine's process above the session's start.
void large_session(const QString& data, int folders)
{
    const QString tree = data + QStringLiteral("/Large");
    QMap<QString, qint64> paths { { tree, 0 } };
    for (int f = 0; f < folders; ++f) {
        const QString folder = tree + QStringLiteral("/folder %1").arg(f, 4, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        paths.insert(folder, 0);
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            const QString path = folder + QStringLiteral("/file %1.txt").arg(i);
            if (!write_file(path, SMALL, char('a' + i % 26)))
                return;
            paths.insert(path, SMALL);
        }
    }
    QProcess server;
    const QString url = start_server(server);
    if (url.isEmpty()) {
        std::fprintf(stderr, "bench_upload: the fake server process did not start\n");
        return;
    }
    QTemporaryDir home;
    Options::Environment environment;
    environment.home = home.path();
    Options::Scoped scoped(environment);
    long start = 0, peak = 0, end = 0;
    double seconds = 0;
    {
        bench::Baseline client(url);
        const QJsonObject target = client.automation("site/automation/FileManager.CreateFolder",
            QJsonObject { { "input", WS.section(QLatin1Char('/'), 0, -2) },
                { "params", QJsonObject { { "title", "large" } } } });
        Account account(home.path(), url);
        start = rss_kib();
        RssSampler sampler;
        seconds = seconds_of([&] {
            if (!account.transfer(paths, target.value(QStringLiteral("path")).toString(),
                    target.value(QStringLiteral("uid")).toString()))
                std::fprintf(stderr, "bench_upload: the large session did not end\n");
        });
        // What the session's end does after its last item.
        const QDeadlineTimer settle(2000);
        while (!settle.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        peak = sampler.stop();
        end = rss_kib();
    }
    server.terminate();
    server.waitForFinished();
    const qint64 files = qint64(folders) * FILES_PER_FOLDER;
    report(qPrintable(QStringLiteral("Direct Transfer, one session of %1 x 1 KiB").arg(files)),
        seconds, files, files * SMALL, 0);
    std::printf("  resident memory: %.0f MiB at the start, peak %.0f MiB, %.0f MiB after its end; "
                "peak growth %.0f MiB (aim <= 50)\n",
        start / 1024.0, peak / 1024.0, end / 1024.0, (peak - start) / 1024.0);
    std::fflush(stdout);
}

// Sends the files of the folders that `take` keeps (by their index in the
// tree) below `root` (a path), each folder made first, one request after the other.
void send_folders(bench::Baseline& client, const QString& tree,
    const QVector<QPair<QString, QString>>& files, const QString& root,
    const std::function<bool(int)>& take)
{
    QString current;
    QString current_path;
    int index = -1;
    bool taken = false;
    for (const auto& [folder, name] : files) {
        if (folder != current) {
            current = folder;
            taken = take(++index);
            if (taken)
                current_path = client.create_folder(root, folder);
        }
        if (!taken)
            continue;
        QFile file(tree + QLatin1Char('/') + folder + QLatin1Char('/') + name);
        file.open(QIODevice::ReadOnly);
        client.send_file(current_path, name, file.readAll());
    }
}

// What a run cost: its time, the CPU of this process and the server's.
struct Cost
{
    double seconds = 0;
    double client_cpu = 0;
    double server_cpu = 0;
};

Cost measure(qint64 server_pid, const std::function<void()>& work)
{
    const double client = own_cpu_seconds();
    const double server = cpu_seconds_of(server_pid);
    Cost cost;
    cost.seconds = seconds_of(work);
    cost.client_cpu = own_cpu_seconds() - client;
    cost.server_cpu = cpu_seconds_of(server_pid) - server;
    return cost;
}

void report_cost(const char* what, const std::vector<Cost>& runs, qint64 files)
{
    std::vector<double> seconds, client, server;
    for (const Cost& cost : runs) {
        seconds.push_back(cost.seconds);
        client.push_back(1000.0 * cost.client_cpu / double(files));
        server.push_back(1000.0 * cost.server_cpu / double(files));
    }
    const auto spread = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return QStringLiteral("%1-%2").arg(values.front(), 0, 'f', 2).arg(values.back(), 0, 'f', 2);
    };
    report(what, median(seconds), files, files * SMALL, 0);
    std::printf("  CPU per file: client %.2f ms (%s), server %.2f ms (%s)\n", median(client),
        qPrintable(spread(client)), median(server), qPrintable(spread(server)));
    std::fflush(stdout);
}

constexpr int LANES = 8;

// The 10,000 files against the fake server in a process of its own, so that
// each side's CPU is its own: the engine, the sequential libcurl client, and
// eight libcurl clients at once, each sending every eighth folder.
void separate_server(const QString& tree, const QMap<QString, qint64>& tree_paths,
    const QVector<QPair<QString, QString>>& files_list, int runs)
{
    QProcess server;
    const QString url = start_server(server);
    if (url.isEmpty()) {
        std::fprintf(stderr, "bench_upload: the fake server process did not start\n");
        return;
    }
    const qint64 pid = server.processId();
    QTemporaryDir home;
    Options::Environment environment;
    environment.home = home.path();
    Options::Scoped scoped(environment);
    const qint64 files = qint64(FOLDERS) * FILES_PER_FOLDER;
    std::vector<Cost> engine, sequential, lanes;
    {
        bench::Baseline client(url);
        const QString workspaces = WS.section(QLatin1Char('/'), 0, -2);
        Account account(home.path(), url);
        for (int run = 0; run < runs; ++run) {
            const QJsonObject target = client.automation("site/automation/FileManager.CreateFolder",
                QJsonObject { { "input", workspaces },
                    { "params",
                        QJsonObject { { "title", QStringLiteral("engine%1").arg(run) } } } });
            engine.push_back(measure(pid, [&] {
                if (!account.transfer(tree_paths, target.value(QStringLiteral("path")).toString(),
                        target.value(QStringLiteral("uid")).toString()))
                    std::fprintf(stderr, "bench_upload: a session did not end\n");
            }));

            const QString base
                = client.create_folder(workspaces, QStringLiteral("curl%1").arg(run));
            sequential.push_back(measure(pid, [&] {
                const QString root = client.create_folder(base, QStringLiteral("Tree"));
                send_folders(client, tree, files_list, root, [](int) { return true; });
            }));

            const QString lanes_base
                = client.create_folder(workspaces, QStringLiteral("lanes%1").arg(run));
            lanes.push_back(measure(pid, [&] {
                const QString root = client.create_folder(lanes_base, QStringLiteral("Tree"));
                std::vector<std::thread> threads;
                for (int lane = 0; lane < LANES; ++lane) {
                    threads.emplace_back([&, lane] {
                        bench::Baseline own(url);
                        send_folders(own, tree, files_list, root,
                            [lane](int index) { return index % LANES == lane; });
                    });
                }
                for (std::thread& thread : threads)
                    thread.join();
            }));
        }
    }
    server.terminate();
    server.waitForFinished();
    std::printf("Against a fake server in a process of its own (load average %s):\n",
        qPrintable(load_average()));
    report_cost("Direct Transfer, 10,000 x 1 KiB in 100 folders", engine, files);
    report_cost("libcurl baseline, same routes, sequential", sequential, files);
    report_cost("libcurl baseline, same routes, 8 lanes at once", lanes, files);
    std::vector<double> ratios;
    for (size_t i = 0; i < engine.size(); ++i)
        ratios.push_back(engine[i].seconds > 0 ? lanes[i].seconds / engine[i].seconds : 0.0);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-54s ratio %.2f (%.2f-%.2f, aim >= 1.0)\n", "Direct Transfer / 8 libcurl lanes",
        median(ratios), ratios.front(), ratios.back());
    std::vector<double> client_cpu;
    for (const Cost& cost : engine)
        client_cpu.push_back(1000.0 * cost.client_cpu / double(files));
    std::printf("  %-54s %.2f ms (aim <= 0.6)\n", "Direct Transfer client CPU per file",
        median(client_cpu));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir data;
    QTemporaryDir home;
    if (!data.isValid() || !home.isValid()) {
        std::fprintf(stderr, "bench_upload: no temporary folder\n");
        return 1;
    }
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(home.filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(environment);
    spdlog::set_level(spdlog::level::err);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The data.
    const QString tree = data.filePath(QStringLiteral("Tree"));
    QMap<QString, qint64> tree_paths { { tree, 0 } };
    QVector<QPair<QString, QString>> files_list; // relative folder, name
    for (int f = 0; f < FOLDERS; ++f) {
        const QString folder = QStringLiteral("folder %1").arg(f, 3, 10, QLatin1Char('0'));
        QDir().mkpath(tree + QLatin1Char('/') + folder);
        tree_paths.insert(tree + QLatin1Char('/') + folder, 0);
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            const QString name = QStringLiteral("file %1.txt").arg(i);
            const QString path = tree + QLatin1Char('/') + folder + QLatin1Char('/') + name;
            if (!write_file(path, SMALL, char('a' + i % 26)))
                return 1;
            tree_paths.insert(path, SMALL);
            files_list.append({ folder, name });
        }
    }
    const QString huge = data.filePath(QStringLiteral("huge.bin"));
    // QFERROW_BENCH_SEPARATE_ONLY=1 runs only the runs against a server process (profiling).
    const bool separate_only = qEnvironmentVariableIsSet("QFERROW_BENCH_SEPARATE_ONLY");
    const bool small_only = separate_only || qEnvironmentVariableIsSet("QFERROW_BENCH_SMALL_ONLY");
    // QFERROW_BENCH_RUNS=1 for quick runs while profiling; the medians take three.
    const int RUNS = std::max(1,
        qEnvironmentVariableIntValue("QFERROW_BENCH_RUNS") > 0
            ? qEnvironmentVariableIntValue("QFERROW_BENCH_RUNS")
            : 3);
    if (!small_only && !write_file(huge, HUGE_SIZE, 'h')) {
        std::fprintf(stderr, "bench_upload: cannot write 1 GiB in %s\n", qPrintable(data.path()));
        return 1;
    }
    std::printf("bench_upload: %d files of %lld bytes in %d folders, one file of %lld bytes\n",
        FOLDERS * FILES_PER_FOLDER, SMALL, FOLDERS, HUGE_SIZE);

    if (separate_only) {
        separate_server(tree, tree_paths, files_list, RUNS);
        quarmo::close_idle_connections();
        curl_global_cleanup();
        return 0;
    }

    qmfake::FakeServer server;
    const QString engine_ws = WS + QStringLiteral("/engine");
    const QString engine_uid = server.create_folder(engine_ws);
    const QString baseline_ws = WS + QStringLiteral("/baseline");
    server.create_folder(baseline_ws);
    {
        Account account(home.path(), server.url());
        bench::Baseline baseline(server.url());
        const qint64 files = FOLDERS * FILES_PER_FOLDER;
        const qint64 small_files = SMALL_FOLDERS * FILES_PER_FOLDER;

        // The tree's first folders only, as a tree of their own.
        QMap<QString, qint64> small_paths;
        for (auto it = tree_paths.cbegin(); it != tree_paths.cend(); ++it) {
            const QString relative = it.key().mid(tree.size());
            if (relative.isEmpty()
                || relative.mid(1, 10)
                    < QStringLiteral("folder %1").arg(SMALL_FOLDERS, 3, 10, QLatin1Char('0')))
                small_paths.insert(it.key(), it.value());
        }

        // Each run into a target folder of its own, so that none finds the
        // documents of another.
        auto engine_run = [&](const QMap<QString, qint64>& paths, int run, double* requests) {
            const QString target = engine_ws + QStringLiteral("/run%1").arg(run);
            const QString target_uid = server.create_folder(target);
            server.clear_requests();
            const double seconds = seconds_of([&] {
                if (!account.transfer(paths, target, target_uid))
                    std::fprintf(stderr, "bench_upload: a session did not end\n");
            });
            qint64 count = 0;
            for (const qint64 size : paths)
                count += size > 0 ? 1 : 0;
            *requests = requests_since(server, count);
            return seconds;
        };
        auto baseline_run = [&](int folders, int run, double* requests) {
            const qint64 count = qint64(folders) * FILES_PER_FOLDER;
            const QString target = baseline_ws + QStringLiteral("/run%1").arg(run);
            server.create_folder(target);
            server.clear_requests();
            const double seconds = seconds_of([&] {
                const QString root = baseline.create_folder(target, QStringLiteral("Tree"));
                send_folders(baseline, tree, files_list, root,
                    [folders](int index) { return index < folders; });
            });
            *requests = requests_since(server, count);
            return seconds;
        };

        std::vector<double> dt, dt_small, curl, curl_small;
        double dt_requests = 0, curl_requests = 0, unused = 0;
        for (int run = 0; run < RUNS; ++run) {
            dt_small.push_back(engine_run(small_paths, 100 + run, &unused));
            dt.push_back(engine_run(tree_paths, run, &dt_requests));
            curl_small.push_back(baseline_run(SMALL_FOLDERS, 100 + run, &unused));
            curl.push_back(baseline_run(FOLDERS, run, &curl_requests));
        }
        report("Direct Transfer, 10,000 x 1 KiB in 100 folders", median(dt), files, files * SMALL,
            dt_requests);
        report("libcurl baseline, same files, same routes, sequential", median(curl), files,
            files * SMALL, curl_requests);
        ratio("Direct Transfer 10,000 files / baseline", median(curl), median(dt), 1.0);
        std::printf("  per file: %.2f ms at 1,000 files, %.2f ms at 10,000 (baseline %.2f, %.2f)\n",
            1000.0 * median(dt_small) / double(small_files), 1000.0 * median(dt) / double(files),
            1000.0 * median(curl_small) / double(small_files),
            1000.0 * median(curl) / double(files));

        // QFERROW_BENCH_SMALL_ONLY=1 leaves the 1 GiB runs out (quick runs while profiling).
        const int huge_runs = small_only ? 0 : RUNS;
        std::vector<double> dt_huge, curl_huge;
        double huge_requests = 0, curl_huge_requests = 0;
        for (int run = 0; run < huge_runs; ++run) {
            const QString target = engine_ws + QStringLiteral("/huge%1").arg(run);
            const QString target_uid = server.create_folder(target);
            server.clear_requests();
            dt_huge.push_back(seconds_of([&] {
                if (!account.transfer({ { huge, HUGE_SIZE } }, target, target_uid))
                    std::fprintf(stderr, "bench_upload: the 1 GiB session did not end\n");
            }));
            huge_requests = requests_since(server, 1);
            server.remove(target); // the server keeps content in memory

            const QString curl_target = baseline_ws + QStringLiteral("/huge%1").arg(run);
            server.create_folder(curl_target);
            server.clear_requests();
            curl_huge.push_back(seconds_of([&] {
                const QString batch = baseline.new_batch();
                QProcess curl;
                curl.setProgram(QStringLiteral("curl"));
                curl.setArguments({ QStringLiteral("-sS"), QStringLiteral("-o"),
                    QStringLiteral("/dev/null"), QStringLiteral("-u"),
                    QStringLiteral("Administrator:Administrator"), QStringLiteral("-H"),
                    QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("-H"),
                    QStringLiteral("X-File-Name: huge.bin"), QStringLiteral("-H"),
                    QStringLiteral("X-File-Size: %1").arg(HUGE_SIZE), QStringLiteral("-X"),
                    QStringLiteral("POST"), QStringLiteral("-T"), huge,
                    server.url() + QStringLiteral("api/v1/upload/") + batch
                        + QStringLiteral("/0") });
                curl.start();
                curl.waitForFinished(-1);
                if (curl.exitCode() != 0)
                    std::fprintf(stderr, "bench_upload: curl: %s\n",
                        curl.readAllStandardError().constData());
                baseline.import(batch, curl_target);
            }));
            curl_huge_requests = requests_since(server, 1);
            server.remove(curl_target);
        }
        if (huge_runs > 0) {
            report("Direct Transfer, 1 GiB (20 MiB chunks)", median(dt_huge), 1, HUGE_SIZE,
                huge_requests);
            report("curl -T into a batch, then the same import, 1 GiB", median(curl_huge), 1,
                HUGE_SIZE, curl_huge_requests);
            ratio("Direct Transfer 1 GiB / baseline", median(curl_huge), median(dt_huge), 0.8);
        }
    }
    quarmo::close_idle_connections();
    server.stop();
    separate_server(tree, tree_paths, files_list, RUNS);
    quarmo::close_idle_connections();
    // QFERROW_BENCH_SESSION_FOLDERS=100 gives a session of 10,000 files (quick runs).
    const int session_folders = qEnvironmentVariableIsSet("QFERROW_BENCH_SESSION_FOLDERS")
        ? qEnvironmentVariableIntValue("QFERROW_BENCH_SESSION_FOLDERS")
        : 1000;
    if (session_folders > 0)
        large_session(data.path(), session_folders);
    quarmo::close_idle_connections();
    curl_global_cleanup();
    return 0;
}
