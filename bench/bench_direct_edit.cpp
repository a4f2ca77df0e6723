// Direct Edit against the fake server on loopback: the time from a save of a
// 1 MiB copy (the file closed) to the moment its content is on the server and
// recorded as sent, over 50 saves, beside a minimal libcurl client sending
// the same 1 MiB through the same routes (new batch, blob, attach) in the same
// run. The worker's own pace (one pass every half second) is part of our
// figure: that is what a user waits for (a save is queued at the pass after
// its events and sent at the next, so 0.5 to 1 s plus the upload). The saves
// come at spread moments, as a user's do. Run with ./dev bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QThread>

#include <spdlog/spdlog.h>

#include "curl_baseline.h"
#include "qferrow/client/local/base.h"
#include "qferrow/direct_edit.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "quarmo/http.h"
#include "support/engine_fixture.h"

using namespace qferrow;

namespace {

constexpr int SAVES = 50;
constexpr int SIZE = 1024 * 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");
using Clock = std::chrono::steady_clock;

// The desktop of the benchmark opens nothing: the copy is written below.
class QuietDesktop : public AbstractOSIntegration
{
protected:
    void do_open_local_file(const QString&, bool) override { }
};

QByteArray content(int save)
{
    QByteArray data(SIZE, Qt::Uninitialized);
    quint64 state = 0x9e3779b97f4a7c15ULL + quint64(save);
    auto* words = reinterpret_cast<quint64*>(data.data());
    for (int i = 0; i < SIZE / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
    return data;
}

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

bool write_file(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

bool wait_until(const std::function<bool()>& condition, int seconds = 60)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::usleep(500);
    }
    return true;
}

struct Figures
{
    double median = 0;
    double p95 = 0;
};

Figures figures_of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return {};
    return { ms[ms.size() / 2], ms[std::min(ms.size() - 1, (ms.size() * 95) / 100)] };
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run()
{
    testing::EngineFixture f;
    qmfake::FakeServer& server = f.remote_server();
    server.create_folder(WS);
    const QString uid = server.create_file(WS + QStringLiteral("/bench.bin"), content(-1));
    f.bind();
    DirectEdit& de = f.manager().direct_edit();
    de.start();
    Q_EMIT f.manager().directEdit(server.url(), uid, QString::fromLatin1(testing::EngineFixture::USER), {});
    QMetaObject::invokeMethod(
        &de, [] {}, Qt::BlockingQueuedConnection);

    const QString folder = QDir(de.folder()).filePath(safe_filename(uid + "_file:content"));
    const QString copy = QDir(folder).filePath(QStringLiteral("bench.bin"));
    const QString ref = safe_filename(uid + "_file:content") + QStringLiteral("/bench.bin");
    const auto sent = [&](const QString& digest) {
        return LocalClientMixin::get_path_remote_id(folder, QStringLiteral("qmdirecteditdigest"))
            == digest;
    };
    // The download's own move into place is a first save, with nothing to send.
    if (!wait_until([&] {
            return QFile::exists(copy)
                && de.file_metrics(ref).value("directEdit.save.count", 0).toInt() >= 1
                && de.queued_uploads().isEmpty();
        })) {
        std::fprintf(stderr, "bench_direct_edit: the document did not open\n");
        de.stop();
        return 1;
    }

    std::vector<double> ours;
    quint32 pace = 12345;
    for (int save = 0; save < SAVES; ++save) {
        // A user saves whenever, not just after the worker's pass: without a
        // spread the saves would fall in step with the passes.
        pace = pace * 1103515245u + 12345u;
        QThread::msleep((pace >> 16) % 500);
        const QByteArray data = content(save);
        const QString digest = md5(data);
        if (!write_file(copy, data)) {
            std::fprintf(stderr, "bench_direct_edit: cannot write the copy\n");
            break;
        }
        const auto start = Clock::now();
        if (!wait_until([&] { return sent(digest); })) {
            std::fprintf(stderr, "bench_direct_edit: save %d never reached the server\n", save);
            break;
        }
        ours.push_back(ms_since(start));
        if (server.content_of(uid) != data) {
            std::fprintf(stderr, "bench_direct_edit: the server holds another content\n");
            break;
        }
    }
    de.stop();

    std::vector<double> baseline;
    {
        bench::Baseline client(server.url());
        for (int save = 0; save < SAVES; ++save) {
            const QByteArray data = content(1000 + save);
            const auto start = Clock::now();
            const std::string batch = client.new_batch().toStdString();
            client.post("api/v1/upload/" + batch + "/0", data,
                { "Content-Type: application/octet-stream", "X-File-Name: bench.bin",
                    "X-File-Size: " + std::to_string(data.size()),
                    "X-File-Type: application/octet-stream" });
            client.complete(QString::fromStdString(batch));
            client.automation("api/v1/upload/" + batch + "/0/execute/Blob.AttachOnDocument",
                QJsonObject { { "params",
                    QJsonObject { { "document", uid }, { "xpath", "file:content" },
                        { "void_op", true } } } });
            baseline.push_back(ms_since(start));
        }
        if (server.content_of(uid) != content(1000 + SAVES - 1))
            std::fprintf(stderr, "bench_direct_edit: the baseline's last save is missing\n");
    }

    const Figures a = figures_of(ours);
    const Figures b = figures_of(baseline);
    std::printf("bench_direct_edit: %zu of %d saves of a 1 MiB copy\n", ours.size(), SAVES);
    std::printf("%-56s median %7.1f ms  p95 %7.1f ms\n", "save to upload (Direct Edit worker)",
        a.median, a.p95);
    std::printf("%-56s median %7.1f ms  p95 %7.1f ms\n", "libcurl: batch, blob, attach", b.median,
        b.p95);
    std::printf("  %-54s %+.1f ms median (the passes' pace: 500 to 1000 ms)\n",
        "Direct Edit over baseline", a.median - b.median);
    quarmo::close_idle_connections();
    return ours.size() == size_t(SAVES) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    set_os_integration_factory([](Manager*) { return std::make_unique<QuietDesktop>(); });
    const int status = run();
    set_os_integration_factory(nullptr);
    return status;
}
