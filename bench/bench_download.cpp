// Downloads against the fake server on loopback: one 1 GiB file fetched the
// way a synchronisation fetches it (`Remote::stream_content` of a bound
// engine: the staging file, the Downloads row, progress, the digest check),
// beside `curl -o` writing the same address into a file, in the same run,
// and the digest of the same bytes in memory, which a download checked
// against it cannot outrun: the ratio's bound on this machine. Each figure
// is the median of three runs; run with ./dev bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "quarmo/utils.h"

using namespace qferrow;

namespace {

// Must stay a multiple of 8 and below 2 GiB: content_of_size() fills whole 8-byte words and casts
// the size to int.
constexpr qint64 HUGE_SIZE = 1024LL * 1024 * 1024;
// An odd number gives the median a true middle value.
constexpr int RUNS = 3;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Works on its own copy, so the caller's order is kept. Times of 4.1, 3.9 and 5.0 give 4.1; an
// empty list gives 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Bytes that change all along, so that the digest has real work to do.
QByteArray content_of_size(qint64 size)
{
    QByteArray data(static_cast<int>(size), Qt::Uninitialized);
    // The seed must not be zero, as shifts and exclusive ors would then give nothing but zeros.
    // Being fixed, it gives the same bytes on each start of the benchmark.
    quint64 state = 0x9e3779b97f4a7c15ULL;
    // The buffer starts uninitialised, and this loop is what gives each byte its value.
    auto* words = reinterpret_cast<quint64*>(data.data());
    for (qint64 i = 0; i < size / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
    return data;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    QTemporaryDir data;
    if (!home.isValid() || !data.isValid()) {
        std::fprintf(stderr, "bench_download: no temporary folder\n");
        return 1;
    }
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(home.filePath(QStringLiteral(".quarmo-ferrow")));
    // In force before the Manager is built and until after it is gone, as the Manager lives in an
    // inner block.
    Options::Scoped scoped(environment);
    spdlog::set_level(spdlog::level::err);

    qmfake::FakeServer server;
    server.create_folder(WS);
    // The same user as in the binder and in curl's -u option below.
    server.register_root(WS, QStringLiteral("Administrator"));
    const QString document = WS + QStringLiteral("/huge.bin");
    const QByteArray content = content_of_size(HUGE_SIZE);
    server.create_file(document, content);
    const QString fs_id = server.fs_item_id(document);
    std::printf("bench_download: one file of %lld bytes\n", HUGE_SIZE);

    std::vector<double> ours, curl, digest;
    for (int run = 0; run < RUNS; ++run) {
        // Runs before the engine exists, so no engine work competes with it. The bytes go in as
        // 1,024 pieces of 1 MiB, and hexdigest() is inside the timed part so that finishing the
        // digest counts too.
        digest.push_back(seconds_of([&] {
            std::optional<quarmo::Hasher> md5 = quarmo::get_digest_hash(QStringLiteral("md5"));
            constexpr int CHUNK = 1024 * 1024;
            for (qint64 at = 0; at < content.size(); at += CHUNK)
                md5->update(content.constData() + at, std::min<qint64>(CHUNK, content.size() - at));
            if (md5->hexdigest().isEmpty())
                std::fprintf(stderr, "bench_download: no digest\n");
        }));
    }
    {
        // This block ends the manager and its engine before the connections are closed and the
        // server stops.
        Manager manager;
        Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"),
            std::nullopt, server.url());
        const QString folder = home.filePath(QStringLiteral("Quarmo Ferrow"));
        QDir().mkpath(folder);
        // The manager takes ownership of the engine; the reference is used only inside this block,
        // while the manager lives.
        Engine& engine = manager.add_engine(std::make_unique<Engine>(manager,
            EngineDef { folder, QStringLiteral("QMFERROW"),
                QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("bench") },
            binder));
        // Started, as its downloads stop when it is not.
        engine.start();
        Remote& remote = *engine.remote();
        // Asked once, outside the timing, so the runs measure the transfer and not this request.
        // The download address in it is relative, hence the server's address put in front.
        const RemoteFileInfo info = remote.get_fs_info(fs_id);
        const QString url = server.url() + info.download_url.value_or(QString());
        const QString local = folder + QStringLiteral("/huge.bin");
        const QString staged = data.filePath(QStringLiteral("huge.bin.part"));
        const QString curled = data.filePath(QStringLiteral("curl.bin"));

        // Our download and curl take turns within each run, so a slow change in the machine's load
        // touches both.
        for (int run = 0; run < RUNS; ++run) {
            // No run may start from the bytes of an earlier one. The removal after the download
            // also frees 1 GiB before curl writes its own copy.
            QFile::remove(staged);
            ours.push_back(seconds_of([&] {
                // A failed download is reported and its time is still recorded, so the figures
                // mean something only if no error was printed.
                try {
                    remote.stream_content(fs_id, local, staged, std::nullopt, info);
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "bench_download: %s: %s\n", typeid(error).name(),
                        error.what());
                }
            }));
            QFile::remove(staged);
            QFile::remove(curled);
            // The time includes starting the curl process. The -1 waits without a limit, where
            // Qt's default would give up after 30 seconds.
            curl.push_back(seconds_of([&] {
                QProcess process;
                process.start(QStringLiteral("curl"),
                    { QStringLiteral("-sS"), QStringLiteral("-o"), curled, QStringLiteral("-u"),
                        QStringLiteral("Administrator:Administrator"), url });
                process.waitForFinished(-1);
                if (process.exitCode() != 0)
                    std::fprintf(stderr, "bench_download: curl: %s\n",
                        process.readAllStandardError().constData());
            }));
            QFile::remove(curled);
        }
        engine.stop();
    }
    const double mib = double(HUGE_SIZE) / (1024.0 * 1024.0);
    std::printf("%-56s %7.2f s %7.1f MiB/s\n", "download 1 GiB (Remote::stream_content)",
        median(ours), mib / median(ours));
    std::printf("%-56s %7.2f s %7.1f MiB/s\n", "curl -o, same address", median(curl),
        mib / median(curl));
    std::printf("%-56s %7.2f s %7.1f MiB/s\n", "md5 of the same bytes in memory", median(digest),
        mib / median(digest));
    // Times are inverted to compare speeds: curl at 1.0 s and ours at 1.25 s give 0.80. A digest
    // of 2.0 s would allow 0.50. The aim is only printed and does not affect the exit status.
    std::printf("  %-54s ratio %.2f (aim >= 0.8; the digest allows %.2f)\n",
        "download 1 GiB / baseline", median(curl) / median(ours), median(curl) / median(digest));
    // The client's idle connections are closed while the server still runs, then the server stops.
    quarmo::close_idle_connections();
    server.stop();
    return 0;
}
