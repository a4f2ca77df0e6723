// Explorer badge requests ("getFileIconId") against an account of 10,000
// pairs, one connection per request as the overlay add-ons make them, from
// one peer and from four at once. The listener reads each connection
// asynchronously; the baseline, in the same run on the same account, serves
// them the older way: one connection at a time with blocking waits on the
// listener's thread, the same decision code behind. The in-process figure is
// the decision alone (no socket). A third run has some peers write late.
// Prints replies per second for each and checks that both servers give the
// same bytes.
// QFERROW_BENCH_EXT_REQUESTS changes the number of requests per run.
//
// Measured on the shared 8-core development machine under load (figures vary
// by a third from run to run): decision alone 29,000-40,000 replies/s; one
// peer 3,800-6,400 replies/s for the listener against 4,000-5,500 for the
// blocking baseline; four peers 4,500-5,500 against 4,400-8,000; with one
// request in 20 written 20 ms late, 3,000 against 800 (3.7x): a slow peer
// holds only itself. Same replies from both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/windows/windows_extension_listener.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The older way: each connection served to its end, with blocking waits,
// before the next one is taken.
class BlockingServer : public QTcpServer
{
public:
    explicit BlockingServer(const ExtensionListener& listener)
        : m_listener(listener)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                if (socket->waitForReadyRead(30000)) {
                    const QByteArray line
                        = socket->canReadLine() ? socket->readLine() : socket->readAll();
                    if (const auto reply = m_listener.handle_request(line))
                        socket->write(*reply);
                }
                socket->disconnectFromHost();
                if (socket->state() != QAbstractSocket::UnconnectedState)
                    socket->waitForDisconnected();
                socket->deleteLater();
            }
        });
    }

private:
    const ExtensionListener& m_listener;
};

QByteArray utf16le(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    for (const QChar c : text) {
        bytes += char(c.unicode() & 0xff);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

// One connection: the request (after `delay_ms`), then everything until the
// listener closes.
QByteArray ask(quint16 port, const QByteArray& request, int delay_ms)
{
    QByteArray reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected
        = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (connected && delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (connected
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
            == request.size()) {
        char buffer[1024];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, int(n));
    }
    ::close(fd);
    return reply;
}

struct Run
{
    double per_second = 0;
    std::vector<QByteArray> replies; // of the first peer, in order
};

// `peers` threads share the requests; with `slow_every`, every such request
// is written 20 ms after its connection (a busy add-on). The server runs on
// this thread.
Run run(quint16 port, const std::vector<QByteArray>& requests, int peers, int slow_every = 0)
{
    std::atomic<size_t> next { 0 };
    std::atomic<int> done { 0 };
    Run result;
    std::vector<std::thread> threads;
    const double start = now_seconds();
    for (int p = 0; p < peers; ++p) {
        threads.emplace_back([&, p] {
            for (size_t i; (i = next.fetch_add(1)) < requests.size();) {
                const int delay = slow_every && i % size_t(slow_every) == 0 ? 20 : 0;
                QByteArray reply = ask(port, requests[i], delay);
                if (p == 0 && peers == 1)
                    result.replies.push_back(std::move(reply));
            }
            done.fetch_add(1);
        });
    }
    while (done.load() < peers)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double seconds = now_seconds() - start;
    for (auto& thread : threads)
        thread.join();
    result.per_second = double(requests.size()) / seconds;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    const int count = qEnvironmentVariableIsSet("QFERROW_BENCH_EXT_REQUESTS")
        ? qEnvironmentVariableIntValue("QFERROW_BENCH_EXT_REQUESTS")
        : 3000;

    QTemporaryDir home;
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(environment);

    qmfake::FakeServer server;
    auto manager = std::make_unique<Manager>();
    const QString folder = QDir(home.path()).filePath(QStringLiteral("Quarmo Ferrow"));
    Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt,
        server.url());
    const EngineDef definition { folder, QStringLiteral("QMFERROW"),
        QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("fake") };
    Engine& engine = manager->add_engine(std::make_unique<Engine>(*manager, definition, binder));

    // The account: 10,000 files with their pairs, every other one synchronised.
    std::printf("recording %d pairs...\n", FOLDERS * FILES_PER_FOLDER);
    std::fflush(stdout);
    QStringList paths;
    const auto now = QDateTime::currentDateTimeUtc();
    for (int d = 0; d < FOLDERS; ++d) {
        const QString dir = QStringLiteral("folder%1").arg(d, 3, 10, QLatin1Char('0'));
        QDir(folder).mkpath(dir);
        engine.dao().insert_local_state(FileInfo(folder, dir, true, now), QString());
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            const QString relative = QStringLiteral("%1/file%2.txt").arg(dir).arg(i);
            QFile(QDir(folder).filePath(relative)).open(QIODevice::WriteOnly);
            engine.dao().insert_local_state(FileInfo(folder, relative, false, now), dir);
            if (i % 2 == 0) {
                DocPair pair = *engine.dao().get_state_from_local(relative);
                engine.dao().synchronize_state(pair);
            }
            paths << QDir(folder).filePath(relative);
        }
    }
    // Spread over the account, as Explorer asks for the folders a user opens.
    std::vector<QByteArray> requests;
    for (int i = 0; i < count; ++i) {
        const QString path = paths[int((qint64(i) * 7919) % paths.size())];
        const QJsonObject request { { QStringLiteral("command"), QStringLiteral("getFileIconId") },
            { QStringLiteral("value"), QDir::toNativeSeparators(path) } };
        requests.push_back(
            utf16le(QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))));
    }

    WindowsExtensionListener listener(*manager, 0);
    listener.start_listening();
    BlockingServer blocking(listener);
    blocking.listen(QHostAddress::LocalHost, 0);
    if (!listener.isListening() || !blocking.isListening()) {
        std::printf("bench_extension: cannot listen on 127.0.0.1\n");
        return 1;
    }

    const double start = now_seconds();
    for (const QByteArray& request : requests)
        listener.handle_request(request);
    const double in_process = double(count) / (now_seconds() - start);

    const Run blocking_one = run(blocking.serverPort(), requests, 1);
    const Run listener_one = run(listener.serverPort(), requests, 1);
    const Run blocking_four = run(blocking.serverPort(), requests, 4);
    const Run listener_four = run(listener.serverPort(), requests, 4);
    const Run blocking_slow = run(blocking.serverPort(), requests, 4, 20);
    const Run listener_slow = run(listener.serverPort(), requests, 4, 20);

    int badges = 0;
    for (const QByteArray& reply : listener_one.replies)
        badges += reply.size() > 8; // not null
    const bool same = blocking_one.replies == listener_one.replies && badges == count;

    std::printf("getFileIconId on %d pairs, %d requests, one connection each:\n",
        FOLDERS * FILES_PER_FOLDER, count);
    std::printf("  decision alone, in process:        %8.0f replies/s\n", in_process);
    std::printf("  1 peer:  blocking reads (baseline) %8.0f replies/s   listener %8.0f replies/s "
                "(%.2fx)\n",
        blocking_one.per_second, listener_one.per_second,
        listener_one.per_second / blocking_one.per_second);
    std::printf("  4 peers: blocking reads (baseline) %8.0f replies/s   listener %8.0f replies/s "
                "(%.2fx)\n",
        blocking_four.per_second, listener_four.per_second,
        listener_four.per_second / blocking_four.per_second);
    std::printf("  4 peers, 1 request in 20 written 20 ms late:\n"
                "           blocking reads (baseline) %8.0f replies/s   listener %8.0f replies/s "
                "(%.2fx)\n",
        blocking_slow.per_second, listener_slow.per_second,
        listener_slow.per_second / blocking_slow.per_second);
    std::printf("same replies: %s (%d badges)\n", same ? "yes" : "NO", badges);

    manager.reset();
    quarmo::close_idle_connections();
    server.stop();
    return same ? 0 : 1;
}
