// Sync-status emblems on GNU/Linux: 2,000 packaged send_sync_status calls (the
// engine makes one after every pair change, on its processor threads), with
// one spawned "gio set" per call as the baseline and with the GIO library in
// process, on a private session bus with GVfs's metadata daemon. Prints calls
// per second for each and checks that both leave the same emblems.
// QFERROW_BENCH_OSI_CALLS changes the number of calls. Run with ./dev bench.
//
// Measured on the 8-core development machine under load: spawned gio 8 calls/s
// (2,000 in 260 s), GIO library 430 calls/s (2,000 in 4.7 s), same emblems.
// So the library writes the emblems; the tool stays as the baseline.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include "qferrow/options.h"
#include "qferrow/osi/linux/linux_integration.h"
#include "support/desktop_session.h"

using namespace qferrow;

namespace {

QString emblems_of(const QString& path)
{
    QProcess info;
    info.start(QStringLiteral("gio"),
        { QStringLiteral("info"), QStringLiteral("-a"), QStringLiteral("metadata::emblems"),
            path });
    info.waitForFinished(60000);
    const QByteArray out = info.readAllStandardOutput();
    const int at = out.indexOf("metadata::emblems:");
    return at < 0 ? QString()
                  : QString::fromUtf8(out.mid(at + 18, out.indexOf('\n', at) - at - 18)).trimmed();
}

DocPair pair_for(int i)
{
    DocPair pair;
    // Synced, conflicted and syncing pairs in turn.
    pair.local_state = i % 3 == 2 ? QStringLiteral("modified") : QStringLiteral("synchronized");
    pair.pair_state = i % 3 == 1 ? QStringLiteral("conflicted") : QStringLiteral("synchronized");
    pair.processor = i % 3 == 2 ? 42 : 0;
    if (i % 3 == 2)
        pair.pair_state = QStringLiteral("locally_modified");
    return pair;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    const int calls = qEnvironmentVariableIsSet("QFERROW_BENCH_OSI_CALLS")
        ? qEnvironmentVariableIntValue("QFERROW_BENCH_OSI_CALLS")
        : 2000;

    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QString reason;
    if (!testing::SessionBus::get(&reason)) {
        std::printf("bench_osi: skipped, no D-Bus session bus: %s\n", qPrintable(reason));
        return 0;
    }
    Options::Scoped scoped;
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);

    // Each run badges files of its own, so that none reads the other's emblems.
    const auto make_files = [&](const QString& folder) {
        QStringList files;
        QDir().mkpath(QDir(home.path()).filePath(folder));
        for (int i = 0; i < calls; ++i) {
            const QString path
                = QDir(home.path()).filePath(folder + QStringLiteral("/f%1.txt").arg(i));
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write("x");
            files << path;
        }
        return files;
    };

    LinuxIntegration osi;
    struct Run
    {
        const char* name;
        LinuxIntegration::EmblemWriter writer;
        double per_second = 0;
        QStringList emblems;
    };
    Run runs[] = { { "spawned gio (baseline)", LinuxIntegration::EmblemWriter::GioTool },
        { "GIO library", LinuxIntegration::EmblemWriter::GioLibrary } };
    for (Run& run : runs) {
        osi.set_emblem_writer(run.writer);
        const QStringList files = make_files(QString::fromLatin1(run.name).left(3));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            osi.send_sync_status(pair_for(i), files[i]);
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.per_second = calls / seconds;
        for (int i : { 0, 1, 2, calls - 1 })
            run.emblems << emblems_of(files[i]);
        std::printf("send_sync_status, %s: %d calls in %.2f s, %.0f calls/s\n", run.name, calls,
            seconds, run.per_second);
    }
    const bool same = runs[0].emblems == runs[1].emblems && !runs[1].emblems.contains(QString());
    std::printf(
        "same emblems: %s (%s)\n", same ? "yes" : "NO", qPrintable(runs[1].emblems.join(", ")));
    std::printf("GIO library / spawned gio: %.1fx\n", runs[1].per_second / runs[0].per_second);
    return same ? 0 : 1;
}
