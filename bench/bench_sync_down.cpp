// Synchronising a server tree down: 1,000, 10,000 and 100,000 files of 1 KiB
// (100 per folder) brought by a bound engine with synchronisation on, from
// its start to the last file synchronised, beside one `curl` process fetching
// the same download addresses over one connection, in the same run on the
// same fake server. Prints the per-file cost of each size, its ratio to
// curl's and to the smallest tree's: a flat cost keeps the last near 1.
// Also the time until the first file is synchronised: the part of the run
// spent before any download (the server tree being listed and recorded).
// QFERROW_BENCH_SIZES="1000 10000" gives other sizes (quick runs);
// QFERROW_BENCH_NO_DIGEST_INDEX=1 drops the index of synchronised digests
// first: the cost of a look-up that reads every synchronised row, as before it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

constexpr int FILES_PER_FOLDER = 100;
constexpr int FILE_SIZE = 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

std::vector<int> sizes()
{
    std::vector<int> out;
    const QString given = qEnvironmentVariable("QFERROW_BENCH_SIZES");
    for (const QString& word : given.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (const int n = word.toInt(); n > 0)
            out.push_back(n);
    if (out.empty())
        out = { 1000, 10000, 100000 };
    return out;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server's tree; the download address of every file.
QStringList make_tree(qmfake::FakeServer& server, int files)
{
    QStringList urls;
    server.create_folder(WS);
    QByteArray content(FILE_SIZE, 'x');
    for (int folder = 0; folder * FILES_PER_FOLDER < files; ++folder) {
        const QString dir = WS + QStringLiteral("/folder%1").arg(folder, 4, 10, QLatin1Char('0'));
        server.create_folder(dir);
        for (int i = 0; i < FILES_PER_FOLDER && folder * FILES_PER_FOLDER + i < files; ++i) {
            const QString name = QStringLiteral("file%1.txt").arg(i);
            // Each file its own content: no local copy can stand in for a download.
            content.replace(
                0, 16, QByteArray::number(folder * FILES_PER_FOLDER + i).rightJustified(16));
            const QString uid = server.create_file(dir + QLatin1Char('/') + name, content);
            urls << QStringLiteral("%1files/default/%2/file:content/%3")
                        .arg(server.url(), uid, name);
        }
    }
    server.register_root(WS, QStringLiteral("Administrator"));
    return urls;
}

// One curl process, one connection, every address into its own file; seconds.
double curl_fetch(const QStringList& urls, const QString& into)
{
    QDir().mkpath(into);
    QFile config(into + QStringLiteral(".curlrc"));
    config.open(QIODevice::WriteOnly);
    for (int i = 0; i < urls.size(); ++i)
        config.write(QStringLiteral("url = \"%1\"\noutput = \"%2/%3\"\n")
                         .arg(urls[i], into)
                         .arg(i)
                         .toUtf8());
    config.close();
    QProcess process;
    const double start = now_seconds();
    process.start(QStringLiteral("curl"),
        { QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-u"),
            QStringLiteral("Administrator:Administrator"), QStringLiteral("-K"),
            config.fileName() });
    process.waitForFinished(-1);
    const double elapsed = now_seconds() - start;
    if (process.exitCode() != 0)
        std::fprintf(stderr, "bench_sync_down: curl: %s\n",
            process.readAllStandardError().left(400).constData());
    return elapsed;
}

struct Run
{
    int files = 0;
    double engine = 0;
    double engine_cpu = 0;
    double curl = 0;
    double first = 0; // until the first file synchronised
    qint64 synchronized = 0;
};

Run run_size(int files)
{
    Run run;
    run.files = files;
    QTemporaryDir home;
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(environment);
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);

    qmfake::FakeServer server;
    const QStringList urls = make_tree(server, files);
    run.curl = curl_fetch(urls, QDir(home.path()).filePath(QStringLiteral("curl")));
    {
        auto manager = std::make_unique<Manager>();
        const QString folder = QDir(home.path()).filePath(QStringLiteral("Quarmo Ferrow"));
        QDir().mkpath(folder);
        Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"),
            std::nullopt, server.url());
        Engine& engine = manager->add_engine(std::make_unique<Engine>(*manager,
            EngineDef { folder, QStringLiteral("QMFERROW"),
                QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("bench") },
            binder));
        if (qEnvironmentVariableIsSet("QFERROW_BENCH_NO_DIGEST_INDEX"))
            engine.dao().write_cursor().execute(
                QStringLiteral("DROP INDEX IF EXISTS States_synchronized_digest"));
        const double start = now_seconds();
        const double cpu_start = cpu_seconds();
        engine.start();
        double last_poll = start;
        while (true) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
            const double now = now_seconds();
            if (now - last_poll < 0.05)
                continue;
            last_poll = now;
            run.synchronized = engine.dao().get_sync_count(QStringLiteral("file"));
            if (run.synchronized > 0 && run.first == 0)
                run.first = now - start;
            if (run.synchronized >= files)
                break;
            if (now - start > 3600) {
                std::fprintf(stderr, "bench_sync_down: %lld of %d files after an hour\n",
                    static_cast<long long>(run.synchronized), files);
                break;
            }
        }
        run.engine = now_seconds() - start;
        // The fake server runs in this process: its share is in this figure.
        run.engine_cpu = cpu_seconds() - cpu_start;
        engine.stop();
        manager.reset();
    }
    quarmo::close_idle_connections();
    server.stop();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    std::vector<Run> runs;
    for (const int files : sizes()) {
        std::printf("bench_sync_down: %d server files of %d bytes...\n", files, FILE_SIZE);
        std::fflush(stdout);
        runs.push_back(run_size(files));
        const Run& r = runs.back();
        const double per_file = 1e3 * r.engine / r.files;
        std::printf("  %-28s %8.2f s  %6.3f ms/file  cpu %6.3f ms/file (server included)\n",
            "engine, start to synchronised", r.engine, per_file, 1e3 * r.engine_cpu / r.files);
        std::printf("  %-28s %8.2f s  (%.0f%% of the run before any download)\n",
            "first file synchronised", r.first, 100.0 * r.first / r.engine);
        std::printf("  %-28s %8.2f s  %6.3f ms/file\n", "curl, one connection", r.curl,
            1e3 * r.curl / r.files);
        std::printf("  %-28s ratio %.2f (aim <= 3)   per file vs %d files: %.2f (aim <= 1.3)\n",
            "engine / curl", r.engine / r.curl, runs.front().files,
            (r.engine / r.files) / (runs.front().engine / runs.front().files));
        std::fflush(stdout);
    }
    return 0;
}
