// The updater's download of a 200 MiB installer from the fake update site
// over HTTPS on loopback, streamed to disk and its SHA-256 checked, beside
// `curl -o` of the same file in the same run. Also prints how much the peak
// memory of the process grew during the download: it should stay flat.
// Run with ./dev bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/updater/updater.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

// 209,715,200 bytes, which still fits in an int; the cast of the byte index in main depends on
// that.
constexpr qint64 SIZE = 200LL * 1024 * 1024;
constexpr char VERSION[] = "99.1.0";
// An odd count gives the sorted ratios a true middle element. The printed labels spell out "best
// of 5", so they must change along with this number.
constexpr int ROUNDS = 5;

double seconds_of(const std::function<void()>& work)
{
    // The steady clock does not jump when the system time is set, so an interval cannot come out
    // negative.
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident memory of this process, in KiB.
qint64 peak_kib()
{
    // The kernel's VmHWM is a high-water mark: it does not fall when memory is freed, so the
    // difference of two readings is how far the peak moved between them. Gives -1 when the file or
    // the line cannot be read.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The line looks like "VmHWM:   51200 kB": dropping the 6 characters of the label and
        // trimming leaves "51200 kB", whose first word is the number.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

double mib_per_s(double seconds)
{
    // 200 MiB in 0.5 s gives 400; a time of zero gives 0 rather than a division by zero.
    return seconds > 0 ? double(SIZE) / (1024.0 * 1024.0) / seconds : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    QTemporaryDir home;
    Options::Environment env;
    env.home = home.path();
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(env);

    qmfake::Options server_options;
    server_options.https = true;
    qmfake::FakeServer server(server_options);
    QByteArray package(SIZE, '\0');
    // Marks one byte in each 4096-byte block with the block's number, cut to 8 bits: block 256, at
    // 1 MiB, is 0 again, so the pattern repeats every 1 MiB.
    for (qint64 i = 0; i < SIZE; i += 4096)
        package[static_cast<int>(i)] = static_cast<char>(i / 4096);
    const QString installer = QStringLiteral("quarmo-ferrow-%1-x86_64.AppImage").arg(VERSION);
    // Taken once the content is final and before the buffer is released, since versions.yml must
    // carry the checksum of the very bytes published.
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    server.publish_update_file(QStringLiteral("release/") + installer, package);
    server.publish_update_file(QStringLiteral("versions.yml"),
        QByteArray(VERSION) + ": {type: release, checksum: {appimage: \"" + digest + "\"}}\n");
    package.clear();
    package.squeeze();

    options().set(QStringLiteral("update_site_url"), server.update_site_url(), Setter::Manual);
    options().set(QStringLiteral("ca_bundle"), server.ca_bundle_path(), Setter::Manual);
    const QString apps = QDir(home.path()).filePath(QStringLiteral("apps"));
    QDir().mkpath(apps);
    qputenv("APPIMAGE", QFile::encodeName(QDir(apps).filePath(QStringLiteral("running.AppImage"))));

    int code = 0;
    {
        // Lives in an inner scope so that the manager is destroyed before the idle connections are
        // closed and the server is stopped.
        Manager manager;
        BaseUpdater& updater = manager.updater();
        updater.fetch_versions();
        // A first transfer warms the connection pool and the page cache of both sides.
        QFile::remove(updater.download(VERSION));

        const QString curl_target = QDir(home.path()).filePath(QStringLiteral("curl.AppImage"));
        const QStringList curl_args { QStringLiteral("-sS"), QStringLiteral("--fail"),
            QStringLiteral("--cacert"), server.ca_bundle_path(), QStringLiteral("-o"), curl_target,
            server.update_site_url() + QStringLiteral("/release/") + installer };
        double curl = 0;
        double ours = 0;
        qint64 growth = 0;
        std::vector<double> ratios; // ours against curl, round by round
        for (int round = 0; round < ROUNDS; ++round) {
            const double c
                = seconds_of([&] { QProcess::execute(QStringLiteral("curl"), curl_args); });
            // Deleted outside the timed call, so each round writes a new file and the deletion
            // costs neither side.
            QFile::remove(curl_target);
            QString path;
            const qint64 before = peak_kib();
            const double o = seconds_of([&] { path = updater.download(VERSION); });
            growth = std::max(growth, peak_kib() - before);
            QFile::remove(path);
            // rmdir removes only an empty folder, hence the file goes first.
            QDir().rmdir(QFileInfo(path).absolutePath());
            // The first round sets the value, as the initial 0 would win every min.
            curl = round == 0 ? c : std::min(curl, c);
            ours = round == 0 ? o : std::min(ours, o);
            // Both sides move the same bytes, so the inverse ratio of times is the ratio of
            // speeds: curl in 1.0 s and the updater in 1.25 s give 0.80.
            ratios.push_back(o > 0 ? c / o : 0.0);
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf(
            "%-52s %8.2f s %8.1f MiB/s\n", "curl -o (baseline, best of 5)", curl, mib_per_s(curl));
        // Compares the two best times, which may come from different rounds; the next figure pairs
        // times of the same round.
        std::printf("%-52s %8.2f s %8.1f MiB/s  (%.2f of curl)\n",
            "updater download + SHA-256 check (best of 5)", ours, mib_per_s(ours),
            curl > 0 ? mib_per_s(ours) / mib_per_s(curl) : 0.0);
        std::printf("%-52s %8.2f      (%.2f-%.2f)\n",
            "speed of curl's, paired round by round, median", ratios[ratios.size() / 2],
            ratios.front(), ratios.back());
        std::printf("%-52s %8lld KiB\n", "peak memory growth during a download", growth);
        // The process fails below 80% of curl's best speed: with curl at 0.5 s (400 MiB/s), the
        // updater needs 320 MiB/s, or at most 0.625 s. Memory growth is printed but does not
        // affect the exit status.
        if (mib_per_s(ours) < 0.8 * mib_per_s(curl))
            code = 1;
    }
    quarmo::close_idle_connections();
    server.stop();
    return code;
}
