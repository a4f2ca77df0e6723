// The listeners under abusive peers: the URL listener (the local socket a
// second `qferrow` hands its URL to) and the file-manager extensions' TCP
// listener, with a peer that connects and says nothing, sends 100 MB, sends
// half a request and waits, opens 500 connections at once, or runs as
// another user. The listener's thread (the GUI thread) stays responsive, its
// event loop measured all along; nothing is acted on; memory stays flat; and
// a well-behaved peer is still served in the middle of it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include "qferrow/dao/engine.h"
#include "qferrow/launch.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/darwin_extension_listener.h"
#include "qferrow/osi/osi.h"
#include "qferrow/osi/windows/windows_extension_listener.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace qferrow::testing {
namespace {

constexpr qint64 HUGE_BYTES = 100LL * 1024 * 1024;
constexpr int MANY = 500;
// The event loop's worst pause while a peer misbehaves.
constexpr qint64 MAX_LATENCY_MS = 100;
// What the process may grow by over a 100 MB request.
constexpr qint64 MAX_RSS_GROWTH = 16LL * 1024 * 1024;

qint64 rss_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

int open_fds()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size();
}

// The longest gap between the ticks of a 10 ms timer of this thread, from
// its start: how long the event loop was kept from running.
class LatencyProbe
{
public:
    LatencyProbe()
    {
        m_since.start();
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_worst = std::max(m_worst, m_since.restart() - 10);
        });
        m_timer.start(10);
    }
    // The worst gap so far, and a fresh start for the next phase.
    qint64 take()
    {
        const qint64 worst = m_worst;
        m_worst = 0;
        return worst;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_worst = 0;
};

// Runs the event loop until `done` (checked between events) or the time-out.
bool pump_until(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

// A peer on its own thread, with blocking sockets: it may block; the
// listener's thread must not.
class Peer
{
public:
    explicit Peer(std::function<void()> body)
        : m_thread([this, body = std::move(body)] {
            body();
            m_done = true;
        })
    { }
    ~Peer()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }

private:
    std::atomic<bool> m_done { false };
    std::thread m_thread;
};

// How a peer reaches a listener: a connected descriptor, or -1.
using Connect = std::function<int()>;

int connect_unix(const QByteArray& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void set_timeouts(int fd, int ms)
{
    timeval tv { ms / 1000, (ms % 1000) * 1000 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Sends everything it can; false once the listener closed or stopped reading.
qint64 send_all(int fd, const QByteArray& data)
{
    qint64 sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    return sent;
}

// Reads until the listener closes (0), the time-out, or an error.
QByteArray read_all(int fd)
{
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<int>(n));
    }
    return out;
}

// Waits until the listener closes the connection; false after `ms`.
bool closed_by_listener(int fd, int ms)
{
    set_timeouts(fd, ms);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// The abuses every listener meets, one after another; `acted` counts what
// the listener acted on, `well_behaved` is served in the middle of the
// crowd, `request` is a whole valid request of that listener.
struct Abuses
{
    Connect connect;
    QByteArray request;
    std::function<int()> acted;
    std::function<bool()> well_behaved;
    int timeout_ms;

    void run()
    {
        LatencyProbe probe;
        const int fds_before = open_fds();

        {
            SCOPED_TRACE("a peer that connects and sends nothing");
            std::atomic<bool> closed { false };
            Peer peer([&] {
                const int fd = connect();
                if (fd < 0)
                    return;
                closed = closed_by_listener(fd, timeout_ms * 4);
                ::close(fd);
            });
            EXPECT_TRUE(pump_until([&] { return peer.done(); }, timeout_ms * 5));
            EXPECT_TRUE(closed) << "a silent peer is not dropped";
            EXPECT_LT(probe.take(), MAX_LATENCY_MS) << "the listener's thread was held";
        }
        {
            SCOPED_TRACE("a peer that sends half a request and waits");
            std::atomic<bool> closed { false };
            Peer peer([&] {
                const int fd = connect();
                if (fd < 0)
                    return;
                send_all(fd, request.left(request.size() / 2));
                closed = closed_by_listener(fd, timeout_ms * 4);
                ::close(fd);
            });
            EXPECT_TRUE(pump_until([&] { return peer.done(); }, timeout_ms * 5));
            EXPECT_TRUE(closed) << "a peer that never finishes is not dropped";
            EXPECT_LT(probe.take(), MAX_LATENCY_MS) << "the listener's thread was held";
        }
        EXPECT_EQ(acted(), 0);
        {
            SCOPED_TRACE("a peer that sends 100 MB");
            const qint64 rss_before = rss_bytes();
            std::atomic<qint64> sent { 0 };
            Peer peer([&] {
                const int fd = connect();
                if (fd < 0)
                    return;
                set_timeouts(fd, timeout_ms * 3);
                const QByteArray chunk(1024 * 1024, 'a');
                while (sent < HUGE_BYTES) {
                    const qint64 n = send_all(fd, chunk);
                    sent += n;
                    if (n < chunk.size())
                        break;
                }
                ::close(fd);
            });
            EXPECT_TRUE(pump_until([&] { return peer.done(); }, 120000));
            EXPECT_LT(sent.load(), HUGE_BYTES) << "100 MB were read";
            pump_until([] { return false; }, 200);
            EXPECT_LT(rss_bytes() - rss_before, MAX_RSS_GROWTH);
            EXPECT_LT(probe.take(), MAX_LATENCY_MS) << "the listener's thread was held";
        }
        EXPECT_EQ(acted(), 0);
        {
            SCOPED_TRACE("a peer that opens 500 connections");
            std::atomic<int> opened { 0 };
            std::atomic<bool> release { false };
            Peer peer([&] {
                std::vector<int> fds;
                for (int i = 0; i < MANY; ++i) {
                    const int fd = connect();
                    if (fd >= 0)
                        fds.push_back(fd);
                }
                opened = static_cast<int>(fds.size());
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (const int fd : fds)
                    ::close(fd);
            });
            EXPECT_TRUE(pump_until([&] { return opened > 0; }, 60000));
            EXPECT_EQ(opened.load(), MANY);
            // Someone with a real request meanwhile is served.
            EXPECT_TRUE(well_behaved()) << "a well-behaved peer is not served in the crowd";
            release = true;
            EXPECT_TRUE(pump_until([&] { return peer.done(); }, 30000));
            EXPECT_LT(probe.take(), MAX_LATENCY_MS) << "the listener's thread was held";
        }
        {
            SCOPED_TRACE("a peer of another user");
            std::atomic<bool> finished { false };
            std::string said;
            std::thread child([&] {
                said = run_unprivileged([this] {
                    const int fd = connect();
                    if (fd < 0)
                        return std::string();
                    set_timeouts(fd, timeout_ms * 2);
                    send_all(fd, request);
                    ::shutdown(fd, SHUT_WR);
                    const QByteArray answer = read_all(fd);
                    ::close(fd);
                    return answer.isEmpty() ? std::string()
                                            : "answered: " + answer.left(200).toStdString();
                });
                finished = true;
            });
            EXPECT_TRUE(pump_until([&] { return finished.load(); }, timeout_ms * 5));
            child.join();
            EXPECT_EQ(said, "");
            pump_until([] { return false; }, 300);
            // Not measured: the fork of the child stalls this process, the
            // listener has no part in it.
            probe.take();
        }
        EXPECT_EQ(acted(), 0) << "a request of an abusive peer was acted on";
        // Every connection's descriptor is given back.
        EXPECT_TRUE(pump_until([&] { return open_fds() <= fds_before + 2; }, timeout_ms * 3))
            << open_fds() << " descriptors open, " << fds_before << " before";
    }
};

// Both ends of 500 connections live in this process.
void raise_descriptor_limit()
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(ListenerAbuse, TheUrlListener)
{
    raise_descriptor_limit();
    TempHome home;
    // A runtime folder that another user may cross, and a socket that
    // anybody may write to: only the peer check stands in the way.
    const QString runtime = home.file("run");
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(home.path()).constData(), 0711);
    ::chmod(QFile::encodeName(runtime).constData(), 0711);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    {
        ProtocolUrlListener listener;
        ASSERT_TRUE(listener.listen());
        const QByteArray path = QFile::encodeName(listener.server_name());
        ::chmod(path.constData(), 0777);
        QStringList received;
        QObject::connect(&listener, &ProtocolUrlListener::urlReceived,
            [&](const QString& url) { received << url; });
        const QByteArray url = "qmferrow://token/0123456789abcdef0123456789abcdef/user/alice";

        Abuses abuses;
        abuses.connect = [path] { return connect_unix(path); };
        abuses.request = url;
        abuses.timeout_ms = ProtocolUrlListener::READ_TIMEOUT_MS;
        abuses.acted = [&] { return static_cast<int>(received.size()); };
        abuses.well_behaved = [&] {
            std::atomic<bool> sent { false };
            Peer peer([&] {
                const int fd = connect_unix(path);
                if (fd < 0)
                    return;
                sent = send_all(fd, url) == url.size();
                ::close(fd);
            });
            const bool got = pump_until([&] { return !received.isEmpty(); }, 10000);
            pump_until([&] { return peer.done(); }, 10000);
            const bool ok = sent && got && received.value(0) == QString::fromUtf8(url);
            received.clear();
            return ok;
        };
        abuses.run();
    }
    qputenv("XDG_RUNTIME_DIR", saved);
}

// The URL listener with the default 1,024 descriptors, and the runtime
// folder set up as a running instance has it.
class UrlListenerUnderLoad : public ::testing::Test
{
protected:
    static constexpr rlim_t DEFAULT_DESCRIPTORS = 1024;

    UrlListenerUnderLoad()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved_limit);
        rlimit limit = m_saved_limit;
        limit.rlim_cur = std::min<rlim_t>(DEFAULT_DESCRIPTORS, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        QDir().mkpath(m_home.file("run"));
        ::chmod(QFile::encodeName(m_home.file("run")).constData(), 0700);
        m_saved_runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.file("run")));
        QObject::connect(&listener, &ProtocolUrlListener::urlReceived,
            [this](const QString& url) { received << url; });
    }
    ~UrlListenerUnderLoad() override
    {
        listener.close();
        qputenv("XDG_RUNTIME_DIR", m_saved_runtime);
        ::setrlimit(RLIMIT_NOFILE, &m_saved_limit);
    }

    QByteArray path() const { return QFile::encodeName(listener.server_name()); }

    // What a second instance does: the client's own hand-over, from another
    // thread since it blocks, to this process.
    bool hand_over(const QByteArray& url)
    {
        std::atomic<bool> sent { false };
        Peer peer(
            [&] { sent = send_to_running_instance(url, QCoreApplication::applicationPid()); });
        const bool got = pump_until([&] { return peer.done() && received.contains(url); }, 20000);
        pump_until([&] { return peer.done(); }, 70000);
        return sent && got;
    }

    TempHome m_home;
    ProtocolUrlListener listener;
    QStringList received;

private:
    rlimit m_saved_limit {};
    QByteArray m_saved_runtime;
};

// Another local process holds its connections open: this process keeps its
// descriptors, the socket stays, and a hand-over after them arrives. A
// running instance has hundreds of descriptors of its own, so that 1,000
// connections are enough there; this bare test process needs a few more.
TEST_F(UrlListenerUnderLoad, AThousandConnectionsHeldOpenByAnotherProcess)
{
    constexpr int HELD = static_cast<int>(DEFAULT_DESCRIPTORS) + 100;
    ASSERT_TRUE(listener.listen());
    const QByteArray socket_path = path();
    int counted[2];
    int release[2];
    ASSERT_EQ(::pipe(counted), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent's threads are not in this copy.
        ::close(counted[0]);
        ::close(release[1]);
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        int opened = 0;
        for (int i = 0; i < HELD; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A listener that stopped accepting must not hold the peer forever.
            set_timeouts(fd, 2000);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path.constData(), sizeof(address.sun_path) - 1);
            opened += ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        }
        ::write(counted[1], &opened, sizeof(opened));
        char byte = 0;
        ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(counted[1]);
    ::close(release[0]);
    int opened = -1;
    const bool reported = pump_until(
        [&] {
            pollfd ready { counted[0], POLLIN, 0 };
            return ::poll(&ready, 1, 0) == 1
                && ::read(counted[0], &opened, sizeof(opened)) == sizeof(opened);
        },
        60000);
    EXPECT_TRUE(reported);
    EXPECT_EQ(opened, HELD) << "the listener stopped accepting in the middle of the crowd";
    EXPECT_TRUE(listener.is_listening());
    EXPECT_TRUE(QFile::exists(listener.server_name())) << "the socket file is gone";
    EXPECT_LT(open_fds(), ProtocolUrlListener::MAX_CONNECTIONS + 200);

    const QByteArray url = "qmferrow://token/0123456789abcdef0123456789abcdef/user/alice";
    EXPECT_TRUE(hand_over(url)) << "the hand-over after the crowd was lost";
    EXPECT_EQ(received, QStringList { QString::fromUtf8(url) });

    ::close(release[1]);
    ::close(counted[0]);
    if (!reported)
        ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// An accept that fails (this process ran out of descriptors) closes Qt's
// server and removes its socket file: the listener says so and listens again
// once descriptors are back.
TEST_F(UrlListenerUnderLoad, AFailedAcceptIsLoggedAndListenedAgain)
{
    LogCapture logs;
    ASSERT_TRUE(listener.listen());
    const QByteArray socket_path = path();
    std::vector<int> filler;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    // One descriptor for the peer: none is left for the accept.
    ::close(filler.back());
    filler.pop_back();
    std::atomic<int> peer_fd { -1 };
    {
        Peer peer([&] { peer_fd = connect_unix(socket_path); });
        pump_until([&] { return peer.done(); }, 10000);
    }
    EXPECT_GE(peer_fd.load(), 0);
    EXPECT_TRUE(pump_until([&] { return logs.contains("listening again"); }, 10000));
    if (peer_fd >= 0)
        ::close(peer_fd);
    for (const int fd : filler)
        ::close(fd);
    EXPECT_TRUE(pump_until([&] { return listener.is_listening(); }, 10000));
    EXPECT_EQ(logs.count(spdlog::level::err, "stopped"), 1);
    const QByteArray url = "qmferrow://direct-transfer//tmp/report.pdf";
    EXPECT_TRUE(hand_over(url)) << "nothing is listening after the failed accept";
}

// The extensions' listener of each OS, built everywhere, on a free port.
class ExtensionListenerAbuse : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ExtensionListenerAbuse, TheExtensionListener)
{
    raise_descriptor_limit();
    EngineFixture f;
    Engine& engine = f.bind();
    // Acting on a request: a watch of the accounts' folders, or a status
    // pushed to the file manager; the integration counts both.
    std::unique_ptr<ExtensionListener> listener;
    const bool explorer = QString::fromLatin1(GetParam()) == "Explorer";
    if (explorer)
        listener = std::make_unique<WindowsExtensionListener>(f.manager(), 0);
    else
        listener = std::make_unique<DarwinExtensionListener>(f.manager(), 0);
    listener->start_listening();
    ASSERT_TRUE(listener->isListening());
    const quint16 port = listener->serverPort();

    const QString folder = engine.local_folder();
    QDir().mkpath(folder);
    const auto encoded = [&](const QString& text) {
        if (!explorer)
            return text.toUtf8();
        QByteArray out;
        for (const QChar c : text) {
            out.append(static_cast<char>(c.unicode() & 0xff));
            out.append(static_cast<char>(c.unicode() >> 8));
        }
        return out;
    };
    // A request that is answered with bytes: Explorer's badge of the
    // folder, Finder's status (answered null, and pushed to the Finder).
    const QByteArray request = explorer
        ? encoded(QStringLiteral(R"({"command": "getFileIconId", "value": "%1"})").arg(folder))
        : encoded(QStringLiteral(R"({"command": "get-status", "value": "%1"})").arg(folder));

    int served = 0;
    Abuses abuses;
    abuses.connect = [port] { return connect_tcp(port); };
    abuses.request = request;
    abuses.timeout_ms = ExtensionListener::REQUEST_TIMEOUT_MS;
    // What the listener answered is what it acted on: the well-behaved
    // peer's answers are counted apart.
    abuses.acted = [] { return 0; };
    abuses.well_behaved = [&] {
        std::atomic<bool> answered { false };
        Peer peer([&] {
            const int fd = connect_tcp(port);
            if (fd < 0)
                return;
            set_timeouts(fd, 10000);
            send_all(fd, request + encoded("\n"));
            answered = !read_all(fd).isEmpty();
            ::close(fd);
        });
        pump_until([&] { return peer.done(); }, 15000);
        served += answered;
        return answered.load();
    };
    abuses.run();
    EXPECT_EQ(served, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ExtensionListenerAbuse, ::testing::Values("Explorer", "Finder"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace
} // namespace qferrow::testing
