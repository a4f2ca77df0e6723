// `qferrow console --sync-and-quit` as a script runs it, on server trees of
// 1,000 and 100,000 files of 1 KiB (100 per folder): the time from the start
// to the last file synchronised (the pass itself), beside the time from that
// last file to the end of the process (the wait of the run once its work is
// done: its checks, its quit, the engine's stop with the metrics it sends).
// The program runs as a process of its own against the fake server of the
// tests, in this one; the last file is seen in the account database, which
// this benchmark reads every 50 ms.
// QFERROW_BENCH_SIZES="1000 10000" gives other sizes; QFERROW_BENCH_PROGRAM
// another qferrow to run (an earlier build, to compare).
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "server_tree.h"

namespace {

using bench::FILE_SIZE;
using bench::make_tree;
using bench::now_seconds;

std::vector<int> sizes()
{
    std::vector<int> out;
    const QString given = qEnvironmentVariable("QFERROW_BENCH_SIZES");
    for (const QString& word : given.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (const int n = word.toInt(); n > 0)
            out.push_back(n);
    if (out.empty())
        out = { 1000, 100000 };
    return out;
}

QProcess* program(const QString& home, const QStringList& arguments)
{
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(home).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("SKIP_SENTRY"), QStringLiteral("1"));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(home);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QDir(home).filePath(QStringLiteral("run.err")));
    const QString other = qEnvironmentVariable("QFERROW_BENCH_PROGRAM");
    process->start(other.isEmpty() ? QStringLiteral(QFERROW_BIN) : other, arguments);
    process->waitForStarted();
    return process;
}

// The files synchronised so far; -1 while the database cannot be read.
qint64 synchronised(const QString& database)
{
    try {
        SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(1000);
        return db
            .execAndGet("SELECT COUNT(*) FROM States WHERE folderish = 0 AND "
                        "pair_state = 'synchronized'")
            .getInt64();
    } catch (const SQLite::Exception&) {
        return -1;
    }
}

struct Run
{
    double pass = 0; // start to the last file synchronised
    double after = 0; // last file to the end of the process
    int code = -1;
    qint64 files = 0;
};

Run run_size(int files)
{
    Run run;
    QTemporaryDir home;
    const QString app_home = QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow"));
    QDir().mkpath(app_home);
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral("run")));
    QFile::setPermissions(QDir(home.path()).filePath(QStringLiteral("run")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QFile config(QDir(app_home).filePath(QStringLiteral("config.ini")));
        config.open(QIODevice::WriteOnly);
        config.write("[DEFAULT]\nenv = features\n\n[features]\nfeature_synchronization = true\n");
    }
    qmfake::FakeServer server;
    make_tree(server, files, QStringLiteral("Administrator"));

    std::unique_ptr<QProcess> bind(program(home.path(),
        { QStringLiteral("bind-server"), QStringLiteral("Administrator"), server.url(),
            QStringLiteral("--password"), QStringLiteral("Administrator"),
            QStringLiteral("--local-folder"), QDir(home.path()).filePath(QStringLiteral("Sync")) }));
    bind->waitForFinished(-1);
    const QStringList databases = QDir(app_home).entryList({ QStringLiteral("qferrow_*.db") });
    if (bind->exitCode() != 0 || databases.size() != 1) {
        std::fprintf(stderr, "bench_sync_and_quit: bind-server failed\n");
        return run;
    }
    const QString database = QDir(app_home).filePath(databases.first());

    const double start = now_seconds();
    std::unique_ptr<QProcess> quit(
        program(home.path(), { QStringLiteral("console"), QStringLiteral("--sync-and-quit") }));
    double last = 0;
    while (quit->state() != QProcess::NotRunning) {
        if (!last) {
            run.files = synchronised(database);
            if (run.files >= files)
                last = now_seconds();
        }
        quit->waitForFinished(50);
    }
    const double end = now_seconds();
    run.code = quit->exitStatus() == QProcess::NormalExit ? quit->exitCode() : -1;
    if (!last) {
        run.files = synchronised(database);
        last = end;
    }
    run.pass = last - start;
    run.after = end - last;
    server.stop();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    for (const int files : sizes()) {
        std::printf("bench_sync_and_quit: %d server files of %d bytes...\n", files, FILE_SIZE);
        std::fflush(stdout);
        const Run r = run_size(files);
        std::printf("  %-30s %8.2f s  (%lld files synchronised)\n", "pass, start to last file",
            r.pass, static_cast<long long>(r.files));
        std::printf("  %-30s %8.2f s  exit status %d  (aim: a few seconds)\n",
            "last file to exit", r.after, r.code);
        std::fflush(stdout);
    }
    return 0;
}
