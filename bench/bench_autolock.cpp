// The auto-locker's pass on GNU/Linux: a child process holds 2,000 files open
// among the machine's other processes, and one pass reads every process's
// open files from /proc. Prints milliseconds per pass (the median of the
// runs) for:
//   - the 2,000 files outside the Direct Edit folder (a busy application
//     beside the one editing), with a plain Qt listing of /proc beside it as
//     the baseline (QDir, QFile::symLinkTarget, QFileInfo per entry);
//   - the 2,000 files as copies in the Direct Edit folder: the pass that
//     locks them all (2,000 rows written) and the steady passes after it.
// QFERROW_BENCH_AUTOLOCK_FILES changes the number of files. Run with ./dev bench.
//
// Measured on the 8-core development machine under load (234 processes, 2,700
// open files besides the 2,000): a pass takes 31 ms with the files outside the
// folder and 42 ms with the 2,000 copies locked (the plain Qt listing: 76 to
// 88 ms). The pass that locks 2,000 copies at once takes seconds: one AutoLock
// row written per lock, each its own transaction.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include "qferrow/autolocker.h"
#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"

using namespace qferrow;

namespace {

class BenchLocker : public ProcessAutoLockerWorker
{
public:
    using ProcessAutoLockerWorker::ProcessAutoLockerWorker;
    ~BenchLocker() override { stop(); }
    bool pass_now() { return poll(); }
};

double milliseconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double median_of(int runs, const std::function<void()>& run)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(milliseconds(run));
    return median(times);
}

// What a plain Qt listing of /proc costs: the baseline.
int qt_listing()
{
    int items = 0;
    const QStringList pids
        = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        bool number = false;
        pid.toLongLong(&number);
        if (!number)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd :
            fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFile::symLinkTarget(fds.filePath(fd));
            if (!target.isEmpty() && QFileInfo(target).isFile())
                ++items;
        }
    }
    return items;
}

// Holds the files open until it is killed; false when it could not.
bool hold(QProcess& child, const QStringList& files)
{
    child.setProgram(QStringLiteral("bash"));
    child.setArguments(QStringList { QStringLiteral("-c"),
                           QStringLiteral("ulimit -n 8192 || exit 1; "
                                          "for f; do exec {fd}<\"$f\" || exit 1; done; "
                                          "echo ready; exec sleep 3600"),
                           QStringLiteral("bash") }
        + files);
    child.start();
    return child.waitForStarted(30000) && child.waitForReadyRead(120000)
        && child.readAllStandardOutput().startsWith("ready");
}

void end(QProcess& child)
{
    child.kill();
    child.waitForFinished(30000);
}

QStringList make_files(const QString& folder, int count, bool per_document)
{
    QStringList files;
    for (int i = 0; i < count; ++i) {
        const QString dir = per_document
            ? QDir(folder).filePath(QStringLiteral("doc%1_file-content").arg(i))
            : folder;
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath(QStringLiteral("file%1.txt").arg(i));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("x");
        files << path;
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    const int count = qEnvironmentVariableIsSet("QFERROW_BENCH_AUTOLOCK_FILES")
        ? qEnvironmentVariableIntValue("QFERROW_BENCH_AUTOLOCK_FILES")
        : 2000;
    constexpr int RUNS = 15;

    QTemporaryDir home;
    Options::Environment env;
    env.home = home.path();
    Options::Scoped scoped(env);
    const QString app_home = QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow"));
    QDir().mkpath(app_home);
    Manager manager(app_home);
    BenchLocker locker(30, manager, manager.direct_edit_folder());
    locker.set_direct_edit(&manager.direct_edit());

    // A busy application beside the edit.
    {
        QProcess child;
        if (!hold(child,
                make_files(QDir(home.path()).filePath(QStringLiteral("other")), count, false))) {
            std::printf("bench_autolock: skipped, cannot hold %d files open\n", count);
            return 0;
        }
        int listed = 0;
        const double baseline = median_of(RUNS, [&] { listed = qt_listing(); });
        const double pass = median_of(RUNS, [&] { locker.pass_now(); });
        std::printf("bench_autolock: pass, %d files held outside the folder (%d open files on the "
                    "machine): %.1f ms per pass (baseline, plain Qt listing of /proc: %.1f ms)\n",
            count, listed, pass, baseline);
        end(child);
    }

    // The same files as copies of the edit folder.
    {
        QProcess child;
        const QStringList copies = make_files(manager.direct_edit_folder(), count, true);
        if (!hold(child, copies)) {
            std::printf("bench_autolock: skipped, cannot hold %d copies open\n", count);
            return 0;
        }
        const double scheduling = milliseconds([&] { locker.pass_now(); });
        const double locking = milliseconds([&] { locker.pass_now(); });
        const int rows = manager.dao().get_locks().size();
        const double steady = median_of(RUNS, [&] { locker.pass_now(); });
        const double baseline = median_of(RUNS, [&] { qt_listing(); });
        std::printf("bench_autolock: %d copies held: %.1f ms for the pass that schedules them, "
                    "%.1f ms for the pass that locks them (%d rows), %.1f ms per pass after "
                    "(baseline, plain Qt listing of /proc: %.1f ms)\n",
            count, scheduling, locking, rows, steady, baseline);
        end(child);
        const double releasing = milliseconds([&] { locker.pass_now(); });
        std::printf("bench_autolock: %.1f ms for the pass that releases them (%d rows left)\n",
            releasing, static_cast<int>(manager.dao().get_locks().size()));
    }
    return 0;
}
