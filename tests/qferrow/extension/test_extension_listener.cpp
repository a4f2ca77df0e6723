// The JSON text of the replies, and the file-manager extensions' listener
// over real TCP on 127.0.0.1: the Explorer badge replies byte for byte
// against bound accounts with real pairs, the request encodings, bad
// requests, the Finder commands, the asynchronous reading (split requests,
// silent peers, the size cap), and the packaged manager's wiring of the
// listener.
#include <chrono>
#include <functional>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "qferrow/client/local/file_info.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/darwin_extension_listener.h"
#include "qferrow/osi/json_text.h"
#include "qferrow/osi/osi.h"
#include "qferrow/osi/windows/windows_extension_listener.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using Clock = std::chrono::steady_clock;
using testing::EngineFixture;
using testing::LogCapture;
using testing::TempHome;

// ----------------------------------------------------------------- a peer

struct Reply
{
    QByteArray bytes;
    bool closed = false; // the listener ended the connection
    // Set as soon as reading stops, whatever the reason, so it is the closing time only when
    // `closed` is true. After a failed connect it keeps its default, the clock's epoch.
    Clock::time_point at; // when it did
};

// Writes the parts `gap_ms` apart (with `end`, then ends its side), and
// reads until the listener closes. Blocking sockets on a thread of its own,
// as an add-on would.
Reply talk_blocking(quint16 port, const QList<QByteArray>& parts, int gap_ms, bool end)
{
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The limit holds for each recv call, not for the whole conversation. A listener that never
    // closes makes recv fail after 30 s of silence, which ends the thread with `closed` still
    // false instead of hanging the test.
    timeval limit { 30, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1; // each part in a segment of its own
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    // An empty list sends nothing at all: the connection is opened and then only read, which is
    // how a silent peer is made.
    for (int i = 0; i < parts.size(); ++i) {
        if (i)
            QThread::msleep(gap_ms);
        // send may take fewer bytes than it is offered, so `sent` advances until the whole part is
        // out. MSG_NOSIGNAL turns writing to a closed connection into an error return; without it
        // SIGPIPE would end the test process.
        for (qint64 sent = 0; sent < parts[i].size();) {
            const auto n = ::send(
                fd, parts[i].constData() + sent, size_t(parts[i].size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break; // the listener gave up on us
            sent += n;
        }
    }
    // Only the writing side is shut: the listener sees the end of the stream, while its reply can
    // still be read below.
    if (end)
        ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.bytes.append(buffer, int(n));
            continue;
        }
        // Zero is an orderly end. A reset counts as closed too, since a socket closed with unread
        // input may reset the connection, as can happen when a request is dropped half read. A
        // receive time-out is neither and leaves this false.
        reply.closed = n == 0 || errno == ECONNRESET;
        break;
    }
    reply.at = Clock::now();
    ::close(fd);
    return reply;
}

// The listener lives on this thread: its event loop runs while the peer talks.
template <typename T>
T pump(std::future<T>& future)
{
    // The zero wait only polls, so the thread goes back to the event loop at once; blocking on the
    // future here would stop the listener that the peer is waiting for. The deadline lies above
    // the peer's 30 s receive limit.
    QDeadlineTimer deadline(60000);
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready
        && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return future.get();
}

std::future<Reply> talk_async(
    quint16 port, QList<QByteArray> parts, int gap_ms = 0, bool end = false)
{
    // The async policy is needed: a deferred task would never report ready to pump and would then
    // run its blocking sockets on the listener's own thread. The parts are moved into the task, so
    // the caller's list need not outlive the call.
    return std::async(std::launch::async, talk_blocking, port, std::move(parts), gap_ms, end);
}

// The peer keeps its side open after the last part, so the listener has to tell from the bytes
// themselves that the request is complete. Requests that can never look complete go through
// talk_and_end instead.
Reply talk(quint16 port, const QList<QByteArray>& parts, int gap_ms = 0)
{
    auto future = talk_async(port, parts, gap_ms);
    return pump(future);
}

// The peer sends and ends its side: the request cannot grow any more.
Reply talk_and_end(quint16 port, const QByteArray& bytes)
{
    auto future = talk_async(port, { bytes }, 0, true);
    return pump(future);
}

QByteArray utf16le(const QString& text)
{
    // Works on code units, low byte first whatever the machine's own order, and adds no byte-order
    // mark. U+00E9 gives e9 00; a surrogate pair gives four bytes, and a lone surrogate passes
    // through unchanged, which the encoding test relies on.
    QByteArray bytes;
    for (const QChar c : text) {
        bytes += char(c.unicode() & 0xff);
        bytes += char(c.unicode() >> 8);
    }
    return bytes;
}

QString request(const QString& command, const QJsonValue& value)
{
    QJsonObject object { { QStringLiteral("command"), command } };
    // Undefined leaves the member out altogether, which is not the same request as one with a null
    // value. The compact form has no line feed, so a test that wants one adds it itself.
    if (!value.isUndefined())
        object.insert(QStringLiteral("value"), value);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What the Explorer add-ons read: the reply's ASCII JSON text as UTF-16LE.
QByteArray explorer_bytes(const QString& json)
{
    return utf16le(json);
}

// The length is given because the text holds NULs: built from the bare literal, the array would
// stop after the first letter.
const QByteArray NULL_UTF16 = QByteArray("n\0u\0l\0l\0", 8);

// ----------------------------------------------------------------- the JSON text

TEST(JsonText, BlanksEscapesAndOrderAsTheAddOnsRead)
{
    // No members at all and an empty list of members are two different replies, null and {}.
    EXPECT_EQ(json_object_text(std::nullopt), "null");
    EXPECT_EQ(json_object_text(JsonMembers {}), "{}");
    EXPECT_EQ(json_object_text(JsonMembers { { "value", "1" }, { "path", "/a" } }),
        R"({"value": "1", "path": "/a"})");
    // Members keep the order they were given in: "z" stays before "a", where a container sorted by
    // key would swap them.
    EXPECT_EQ(json_object_text(JsonMembers { { "z", "" }, { "a", "" } }), R"({"z": "", "a": ""})");
    // Everything outside printable ASCII is escaped, 0x7f included, while the slash stays as it
    // is. Beyond U+FFFF each half of the pair gets its own escape: U+1F600 less 0x10000 is 0xF600,
    // whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
    const struct
    {
        QString text;
        const char* json;
    } cases[] = {
        { "plain ~ text", R"("plain ~ text")" },
        { "q\"b\\/", R"("q\"b\\/")" },
        { "\b\f\n\r\t", R"("\b\f\n\r\t")" },
        { QString(QChar(1)) + QChar(0x1f) + QChar(0x7f), R"("\u0001\u001f\u007f")" },
        { QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"), R"("\u00e9\u20ac\uffff")" },
        { QString::fromUtf8("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_quote(c.text), QLatin1String(c.json)) << c.json;
    // The overlay settings' folder list.
    EXPECT_EQ(json_array_text({}), "[]");
    EXPECT_EQ(json_array_text({ "C:\\Users\\me\\Quarmo", QString::fromUtf8("D:\\caf\xc3\xa9") }),
        R"(["C:\\Users\\me\\Quarmo", "D:\\caf\u00e9"])");
}

// ----------------------------------------------------------------- an integration

struct Desktop
{
    QStringList watched;
    QVector<QPair<QString, QStringList>> statuses; // folder, children's names
    int inits = 0;
    // Read when the listener is created, so a test that wants a certain port sets it before the
    // manager is built. Zero lets the system pick a free one, which serverPort then tells.
    quint16 listener_port = 0;
    // Not owned here. It stays null until the integration is asked for a listener, which is how a
    // test sees that none was wanted.
    ExtensionListener* listener = nullptr;
};

// Notes what the manager asks of the desktop in the shared Desktop instead of acting on it. The
// test holds the same object, so it can read the notes although the integration itself belongs to
// the manager.
class RecordingIntegration : public AbstractOSIntegration
{
public:
    RecordingIntegration(Manager* manager, std::shared_ptr<Desktop> desktop)
        : AbstractOSIntegration(manager)
        , m_desktop(std::move(desktop))
    { }

protected:
    void do_watch_folder(const QString& folder) override { m_desktop->watched << folder; }
    void do_send_content_sync_status(const DocPairs& pairs, const QString& folder) override
    {
        QStringList names;
        for (const DocPair& pair : pairs)
            names << pair.local_name.value_or(QString());
        // Sorted so that the tests do not depend on the order in which the pairs arrive. A pair
        // without a local name is kept as an empty text rather than skipped, so it would show up
        // as a difference.
        names.sort();
        m_desktop->statuses.append({ folder, names });
    }
    void do_init() override { ++m_desktop->inits; }
    ExtensionListener* do_get_extension_listener() override
    {
        // The Windows listener is made on whatever platform the test runs: it is plain TCP, and
        // its UTF-16 replies are what the tests compare.
        m_desktop->listener = new WindowsExtensionListener(*manager(), m_desktop->listener_port);
        return m_desktop->listener;
    }

private:
    std::shared_ptr<Desktop> m_desktop;
};

// ----------------------------------------------------------------- an account with pairs

class ListenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before the fixture is made, so that the manager it builds gets the recording
        // integration. The lambda holds its own share of the Desktop.
        set_os_integration_factory([desktop = desktop](Manager* manager) {
            return std::make_unique<RecordingIntegration>(manager, desktop);
        });
        f = std::make_unique<EngineFixture>();
        engine = &f->bind();
        folder = f->local_folder();
        // The expected replies hold the folder's path as it is.
        for (const QChar c : folder)
            ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f && c != '"' && c != '\\');
        // The integration's pushes act in packaged builds only.
        options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    }

    void TearDown() override
    {
        // The listeners were given a reference to the fixture's manager, so they go before the
        // fixture. The factory is cleared last, else the next test's manager would get this one's
        // integration.
        explorer.reset();
        finder.reset();
        f.reset();
        set_os_integration_factory({});
    }

    // A file (or folder) of the account with its pair, as the local watcher
    // records a new item.
    DocPair add(const QString& relative, bool folderish = false)
    {
        const QString path = QDir(folder).filePath(relative);
        if (folderish) {
            QDir().mkpath(path);
        } else {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("content");
        }
        // For an item at the top, path() gives ".", which is turned into the empty parent path
        // below; "ws/b.txt" gives "ws". Missing parent folders are made on disk only, so a test
        // that needs the parent's pair adds the parent first.
        const QString parent = QFileInfo(relative).path();
        engine->dao().insert_local_state(
            FileInfo(folder, relative, folderish, QDateTime::currentDateTimeUtc()),
            parent == QLatin1String(".") ? QString() : parent);
        // Read back so that the caller has the row as stored, with the id that acquire_processor
        // needs. The dereference relies on the insertion above having made the row.
        return *engine->dao().get_state_from_local(relative);
    }

    DocPair synced(const QString& relative)
    {
        DocPair pair = add(relative);
        EXPECT_TRUE(engine->dao().synchronize_state(pair));
        // Read again because the copy passed to synchronize_state need not show what the database
        // now holds.
        return *engine->dao().get_state_from_local(relative);
    }

    quint16 explorer_port()
    {
        // Created at the first call and kept for the test, so every later request meets the same
        // listener. It is made on the test's thread, whose event loop pump runs.
        if (!explorer) {
            explorer = std::make_unique<WindowsExtensionListener>(f->manager(), 0);
            explorer->start_listening();
            EXPECT_TRUE(explorer->isListening());
        }
        return explorer->serverPort();
    }

    quint16 finder_port()
    {
        if (!finder) {
            finder = std::make_unique<DarwinExtensionListener>(f->manager(), 0);
            finder->start_listening();
            EXPECT_TRUE(finder->isListening());
        }
        return finder->serverPort();
    }

    Reply ask_explorer(const QString& path)
    {
        // The path goes out exactly as given, neither cleaned nor normalised, so the cases with
        // ".." and with decomposed letters reach the listener as such.
        return talk(explorer_port(), { utf16le(request("getFileIconId", path)) });
    }

    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    std::unique_ptr<EngineFixture> f;
    // Borrowed from the fixture: not valid once TearDown has reset it.
    Engine* engine = nullptr;
    QString folder;
    std::unique_ptr<WindowsExtensionListener> explorer;
    std::unique_ptr<DarwinExtensionListener> finder;
};

TEST_F(ListenerTest, ExplorerBadgesByteForByte)
{
    const QString home = f->home().path();
    QFile(home + "/secret.txt").open(QIODevice::WriteOnly);
    QFile(folder + "/no-pair-here.txt").open(QIODevice::WriteOnly);
    // A sibling whose path begins with the account's folder as text without lying in it: a bare
    // prefix comparison, without the separator, would take it for the account's.
    QDir().mkpath(folder + "B");
    QFile(folder + "B/x.txt").open(QIODevice::WriteOnly);

    // The mode is changed after the pair is synced, since add has to write the file first. The
    // pair itself is as synced as that of synced.txt, so badge 5 instead of 1 shows that being
    // read-only outranks the state.
    const DocPair locked = synced("locked.txt");
    ::chmod(QFile::encodeName(folder + "/locked.txt").constData(), 0444);
    DocPair in_error = synced("error.txt");
    engine->dao().increase_error(in_error, "boom");
    const DocPair conflicted = synced("conflicted.txt");
    engine->dao().set_conflict_state(conflicted);
    const DocPair syncing = add("syncing.txt");
    // The pair is left unsynchronised and held by processor 42. Without the hold the case would no
    // longer test badge 2, hence the assertion.
    ASSERT_TRUE(engine->dao().acquire_processor(42, syncing.id));
    synced("synced.txt");
    synced(QString::fromUtf8("caf\xc3\xa9.txt"));
    synced(QString::fromUtf8("smile \xf0\x9f\x98\x80.txt"));
    synced(QStringLiteral("quote\" back\\slash.txt"));

    const auto badge = [&](const char* value, const QString& path_json) {
        return explorer_bytes(QStringLiteral(R"({"value": "%1", "path": "%2"})")
                                  .arg(QLatin1String(value), path_json));
    };
    const struct
    {
        const char* what;
        QString path;
        QByteArray reply;
    } cases[] = {
        { "outside every account", home + "/secret.txt", NULL_UTF16 },
        { "the account's root", folder, NULL_UTF16 },
        { "an item without a pair", folder + "/no-pair-here.txt", NULL_UTF16 },
        { "a sibling sharing the prefix", folder + "B/x.txt", NULL_UTF16 },
        { "climbing out with ..", folder + "/../secret.txt", NULL_UTF16 },
        { "read-only with a synced pair", folder + "/locked.txt",
            badge("5", folder + "/locked.txt") },
        { "errors on a synced pair", folder + "/error.txt", badge("4", folder + "/error.txt") },
        { "conflicted, local state synchronized", folder + "/conflicted.txt",
            badge("3", folder + "/conflicted.txt") },
        { "a processor holds it", folder + "/syncing.txt", badge("2", folder + "/syncing.txt") },
        { "synced", folder + "/synced.txt", badge("1", folder + "/synced.txt") },
        { ".. that stays inside", folder + "/sub/../synced.txt",
            badge("1", folder + "/sub/../synced.txt") },
        { "a Latin-1 name, decomposed by the peer", folder + QString::fromUtf8("/cafe\xcc\x81.txt"),
            badge("1", folder + "/caf\\u00e9.txt") },
        { "beyond U+FFFF", folder + QString::fromUtf8("/smile \xf0\x9f\x98\x80.txt"),
            badge("1", folder + "/smile \\ud83d\\ude00.txt") },
        { "quote and backslash", folder + "/quote\" back\\slash.txt",
            badge("1", folder + "/quote\\\" back\\\\slash.txt") },
    };
    for (const auto& c : cases) {
        const Reply reply = ask_explorer(c.path);
        // Compared as hexadecimal text so that a failure shows the NUL bytes of the UTF-16
        // replies.
        EXPECT_EQ(reply.bytes.toHex(' '), c.reply.toHex(' ')) << c.what;
        EXPECT_TRUE(reply.closed) << c.what;
    }
    // Null really is these 8 bytes.
    EXPECT_EQ(NULL_UTF16.toHex(' '), "6e 00 75 00 6c 00 6c 00");
}

TEST_F(ListenerTest, NestedAccountsTheFirstOneAnswers)
{
    // A second account inside the first one's folder, with a pair of its own.
    const QString inner = folder + "/inner";
    QDir().mkpath(inner);
    Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt,
        f->remote_server().url());
    Engine& second = f->manager().add_engine(std::make_unique<Engine>(f->manager(),
        EngineDef {
            inner, QStringLiteral("QMFERROW"), QStringLiteral("ffff"), QStringLiteral("inner") },
        binder));
    QFile(inner + "/x.txt").open(QIODevice::WriteOnly);
    second.dao().insert_local_state(
        FileInfo(inner, "x.txt", false, QDateTime::currentDateTimeUtc()), QString());
    DocPair pair = *second.dao().get_state_from_local("x.txt");
    // The second account's pair is synced, so it would earn badge 1 if that account were asked; a
    // null reply therefore proves that the first one answered.
    second.dao().synchronize_state(pair);

    // Called for its effect: `explorer` is null until the port is first asked for, and the next
    // line uses it.
    explorer_port();
    EXPECT_EQ(explorer->get_engine(inner + "/x.txt").get(), engine);
    // The first account has no pair "inner/x.txt": null, whatever the second says.
    EXPECT_EQ(ask_explorer(inner + "/x.txt").bytes, NULL_UTF16);
}

TEST_F(ListenerTest, ExplorerRequestEncodings)
{
    synced(QString::fromUtf8("caf\xc3\xa9.txt"));
    synced(QString::fromUtf8("\xe6\x96\x87\xe4\xbb\xb6.txt")); // 文件
    const quint16 port = explorer_port();

    // UTF-16LE, with or without a byte-order mark: any name.
    const QString cjk = folder + QString::fromUtf8("/\xe6\x96\x87\xe4\xbb\xb6.txt");
    const QByteArray cjk_reply = explorer_bytes(
        QStringLiteral(R"({"value": "1", "path": "%1/\u6587\u4ef6.txt"})").arg(folder));
    const QByteArray plain = utf16le(request("getFileIconId", cjk));
    EXPECT_EQ(talk(port, { plain }).bytes, cjk_reply);
    EXPECT_EQ(talk(port, { QByteArray("\xff\xfe", 2) + plain }).bytes, cjk_reply);

    // The older reading: NULs dropped, code page 1252.
    const QByteArray cafe_reply = explorer_bytes(
        QStringLiteral(R"({"value": "1", "path": "%1/caf\u00e9.txt"})").arg(folder));
    // One byte per character: 0xe9 is é in code page 1252. The folder can be converted to Latin-1
    // without loss because SetUp has checked that it is printable ASCII.
    const QByteArray cp1252
        = R"({"command": "getFileIconId", "value": ")" + folder.toLatin1() + "/caf\xe9.txt\"}";
    EXPECT_EQ(talk(port, { cp1252 }).bytes, cafe_reply);
    QByteArray with_nuls = cp1252;
    // Three NULs and thirteen letters make the 16 bytes; the length is given because the literal
    // would otherwise end at its first NUL. With the NULs dropped, the command reads as before.
    with_nuls.replace("getFileIconId", QByteArray("g\0e\0t\0FileIconId", 16));
    EXPECT_EQ(talk(port, { with_nuls }).bytes, cafe_reply);

    // Bytes that code page 1252 leaves undefined: no reply.
    for (const char undefined : { '\x81', '\x8d', '\x8f', '\x90', '\x9d' }) {
        // A fresh capture for each byte, so the count of one below belongs to this request alone.
        LogCapture logs;
        QByteArray bad = cp1252;
        bad.replace('\xe9', undefined);
        const Reply reply = talk(port, { bad });
        EXPECT_TRUE(reply.bytes.isEmpty()) << int(uchar(undefined));
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(logs.count(spdlog::level::info, "Unable to decode payload"), 1);
    }

    // A UTF-16LE request cut in the middle of a code unit, or with a lone
    // surrogate, is undecodable too.
    LogCapture logs;
    // Without its last byte the request has an odd length and can never become complete, so the
    // peer ends its side to tell the listener that nothing more will come.
    EXPECT_TRUE(talk_and_end(port, plain.chopped(1)).closed);
    const QString lone = QStringLiteral(R"({"command": "getFileIconId", "value": "%1")").arg(folder)
        + QChar(0xd800) + QStringLiteral("\"}");
    EXPECT_TRUE(talk_and_end(port, utf16le(lone)).bytes.isEmpty());
    EXPECT_EQ(logs.count(spdlog::level::info, "Unable to decode payload"), 2);
}

TEST_F(ListenerTest, BadRequests)
{
    synced("synced.txt");
    const quint16 port = explorer_port();
    const struct
    {
        const char* what;
        // Some texts end with a line feed, which closes a request that its content alone would not
        // show to be complete.
        QString text;
        // Empty means that the connection is closed without a word, which differs from the reply
        // null: a known command with an unusable value still gets null.
        QByteArray reply;
        const char* logged;
    } cases[] = {
        { "not JSON", "{command: getFileIconId}\n", {}, "Unable to parse JSON: " },
        { "not an object", R"(["getFileIconId", "x"])", {}, "Unable to parse JSON: " },
        { "a text",
            R"("getFileIconId")"
            "\n",
            {}, "Unable to parse JSON: " },
        { "an unknown command", request("get-status", folder), {},
            "No handler for the listener command get-status" },
        { "no command", R"({"value": "x"})", {}, "No handler for the listener command null" },
        { "a non-text value", request("getFileIconId", 5), NULL_UTF16, nullptr },
        { "no value", request("getFileIconId", QJsonValue::Undefined), NULL_UTF16, nullptr },
    };
    for (const auto& c : cases) {
        LogCapture logs;
        const Reply reply = talk(port, { utf16le(c.text) });
        EXPECT_EQ(reply.bytes, c.reply) << c.what;
        EXPECT_TRUE(reply.closed) << c.what;
        if (c.logged) {
            EXPECT_EQ(logs.count(spdlog::level::info, c.logged), 1) << c.what;
        }
    }
}

// A command whose operation fails.
class FailingListener : public ExtensionListener
{
public:
    explicit FailingListener(Manager& manager)
        : ExtensionListener(manager, 0)
    {
        // The return type is spelled out because the body only throws: the lambda would otherwise
        // return void and not fit the handler table. Handlers are found by command name and added
        // in the constructor, before any request can come in.
        m_handlers.emplace(
            QStringLiteral("fail"), [](const QJsonValue&) -> std::optional<JsonMembers> {
                throw RuntimeError(QStringLiteral("database is locked"));
            });
        m_handlers.emplace(QStringLiteral("echo"), [](const QJsonValue& value) {
            return JsonMembers { { QStringLiteral("value"), value.toString() } };
        });
    }
};

TEST_F(ListenerTest, AFailingOperationIsLoggedAndGetsNoReply)
{
    FailingListener listener(f->manager());
    listener.start_listening();
    ASSERT_TRUE(listener.isListening());
    LogCapture logs;
    const Reply reply = talk(listener.serverPort(), { R"({"command": "fail", "value": 1})" });
    EXPECT_TRUE(reply.bytes.isEmpty());
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(
        logs.count(spdlog::level::err, "The listener command fail failed: database is locked"), 1);
    // The listener goes on serving; the base speaks UTF-8.
    EXPECT_EQ(talk(listener.serverPort(), { R"({"command": "echo", "value": "\u00e9"})" }).bytes,
        R"({"value": "\u00e9"})");
}

TEST_F(ListenerTest, FinderCommands)
{
    add("a.txt");
    add("ws", true);
    add("ws/b.txt");
    // A second account, whose folder's name begins with the first one's.
    const QString other_folder = folder + "B";
    QDir().mkpath(other_folder);
    Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt,
        f->remote_server().url());
    f->manager().add_engine(std::make_unique<Engine>(f->manager(),
        EngineDef { other_folder, QStringLiteral("QMFERROW"), QStringLiteral("ffff"),
            QStringLiteral("other") },
        binder));
    const quint16 port = finder_port();

    // The statuses go by the integration; the reply is null, in UTF-8.
    EXPECT_EQ(talk(port, { request("get-status", folder).toUtf8() + "\n" }).bytes, "null");
    EXPECT_EQ(talk(port, { request("get-status", folder + "/ws").toUtf8() }).bytes, "null");
    EXPECT_EQ(talk(port, { request("get-status", f->home().path()).toUtf8() }).bytes, "null");
    EXPECT_EQ(talk(port, { request("get-status", 12).toUtf8() }).bytes, "null");
    // Only direct children are listed, so b.txt appears under ws and not under the root. The home
    // folder and the number 12 were answered null as well but pushed nothing, hence two entries
    // for four requests.
    const QVector<QPair<QString, QStringList>> pushed {
        { folder, { "a.txt", "ws" } },
        { folder + "/ws", { "b.txt" } },
    };
    EXPECT_EQ(desktop->statuses, pushed);

    EXPECT_EQ(talk(port, { R"({"command": "trigger-watch"})" }).bytes, "null");
    // The command carries no value and watches the folder of each account, in the order in which
    // the accounts were added.
    EXPECT_EQ(desktop->watched, QStringList({ folder, other_folder }));

    // Strict UTF-8: an overlong form is no text.
    LogCapture logs;
    // The bytes c0 af carry the bits of 0x2f, a slash, in two bytes where UTF-8 allows only one.
    // The peer ends its side, so the listener has the whole request when it gives up on it.
    const Reply bad = talk_and_end(port, "{\"command\": \"get-status\", \"value\": \"\xc0\xaf\"}");
    EXPECT_TRUE(bad.bytes.isEmpty());
    EXPECT_EQ(logs.count(spdlog::level::info, "Unable to decode payload"), 1);
    EXPECT_EQ(desktop->statuses.size(), 2);
}

// ----------------------------------------------------------------- reading

TEST_F(ListenerTest, ARequestInTwoParts)
{
    synced("synced.txt");
    const QByteArray whole = utf16le(request("getFileIconId", folder + "/synced.txt"));
    const QByteArray expected
        = explorer_bytes(QStringLiteral(R"({"value": "1", "path": "%1/synced.txt"})").arg(folder));
    const quint16 port = explorer_port();
    // Cut inside the path, and inside a code unit.
    EXPECT_EQ(talk(port, { whole.left(40), whole.mid(40) }, 100).bytes, expected);
    // 40 bytes are 20 code units, which end after "getFileI"; the 41st byte is the low half of the
    // next letter. The first part then has an odd length and must be kept until the rest arrives,
    // not refused as undecodable.
    EXPECT_EQ(talk(port, { whole.left(41), whole.mid(41) }, 100).bytes, expected);
    // A line feed ends it too.
    EXPECT_EQ(talk(port, { whole.left(40), whole.mid(40) + utf16le("\n") }, 100).bytes, expected);
}

TEST_F(ListenerTest, ASilentPeerHoldsNobody)
{
    synced("synced.txt");
    const quint16 port = explorer_port();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20);

    // Taken before the silent peer connects, so the time measured covers at least the listener's
    // whole wait and the lower bound below holds on a slow machine too.
    const auto started = Clock::now();
    auto silent = talk_async(port, {});
    // The silent peer is accepted first.
    QDeadlineTimer accepted(30000);
    // Three ticks are about 60 ms of event loop, time for the first connection to be taken before
    // the second is opened.
    while (ticks < 3 && !accepted.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    auto second = talk_async(port, { utf16le(request("getFileIconId", folder + "/synced.txt")) });
    const Reply answered = pump(second);
    const Reply ended = pump(silent);

    EXPECT_EQ(answered.bytes,
        explorer_bytes(QStringLiteral(R"({"value": "1", "path": "%1/synced.txt"})").arg(folder)));
    // Both times are taken on the peers' side. A listener that served one connection at a time
    // would answer the second only after the silent one had timed out.
    EXPECT_LT(answered.at, ended.at);
    // Closed after its time-out, with nothing said.
    EXPECT_TRUE(ended.closed);
    EXPECT_TRUE(ended.bytes.isEmpty());
    // A coarse timer may fire up to 5% early.
    EXPECT_GE(ended.at - started,
        std::chrono::milliseconds(ExtensionListener::REQUEST_TIMEOUT_MS * 9 / 10));
    // The event loop ran all along.
    const auto elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(ended.at - started).count();
    // A quarter of the ticks due is enough, which leaves room for a loaded machine: over 2000 ms a
    // 20 ms timer is due 100 times, and more than 25 must have come. A read that blocked the loop
    // would leave far fewer.
    EXPECT_GT(ticks, elapsed / 20 / 4);
}

TEST_F(ListenerTest, ARequestOverTheCapIsDropped)
{
    const quint16 port = explorer_port();
    LogCapture logs;
    // The filler alone is as long as the cap, and the opening adds 39 code units, or 78 bytes, so
    // the request is over it whatever the cap's value. The text is never closed and has no line
    // feed, so it cannot count as complete earlier.
    const QByteArray huge = utf16le(R"({"command": "getFileIconId", "value": ")")
        + QByteArray(ExtensionListener::MAX_REQUEST_BYTES, 'a');
    const Reply reply = talk(port, { huge });
    EXPECT_TRUE(reply.bytes.isEmpty());
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(logs.count(spdlog::level::info, "Extension request dropped"), 1);
    // The next one is served.
    EXPECT_EQ(ask_explorer(folder).bytes, NULL_UTF16);
}

// ----------------------------------------------------------------- the manager's wiring

class PackagedManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        set_os_integration_factory([desktop = desktop](Manager* manager) {
            return std::make_unique<RecordingIntegration>(manager, desktop);
        });
        Options::Environment env;
        env.home = home.path();
        scoped = std::make_unique<Options::Scoped>(env);
        // Set after the scope is opened, so that it applies to the scoped options. The manager is
        // not built yet: each test can still change the options or the port before it calls
        // make_manager.
        options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    }

    void TearDown() override
    {
        // The manager goes while the options it was built under are still in force.
        manager.reset();
        scoped.reset();
        set_os_integration_factory({});
    }

    Manager& make_manager()
    {
        manager = std::make_unique<Manager>(home.file(".quarmo-ferrow"));
        return *manager;
    }

    TempHome home;
    std::unique_ptr<Options::Scoped> scoped;
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    std::unique_ptr<Manager> manager;
};

TEST_F(PackagedManagerTest, StartedListensThenInitsAndStoppedFreesThePort)
{
    Manager& m = make_manager();
    // Building the manager already asks for the listener, but listening and the integration's init
    // wait for start.
    ASSERT_TRUE(desktop->listener);
    EXPECT_FALSE(desktop->listener->isListening());
    EXPECT_EQ(desktop->inits, 0);

    m.start();
    ASSERT_TRUE(desktop->listener->isListening());
    EXPECT_EQ(desktop->inits, 1);
    // Kept before the stop, because a server that no longer listens reports port 0.
    const quint16 port = desktop->listener->serverPort();
    EXPECT_EQ(talk(port, { utf16le(request("getFileIconId", home.path())) }).bytes, NULL_UTF16);

    m.stop();
    EXPECT_FALSE(desktop->listener->isListening());
    // Binding a new server to the same port proves that the stop released it, which isListening
    // alone would not show.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port));
}

TEST_F(PackagedManagerTest, APortAlreadyTakenIsLoggedAndInitStillRuns)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    // Has to come before make_manager, since the listener takes its port when it is created.
    // `taken` lives until the end of the test and so holds the port throughout the start.
    desktop->listener_port = taken.serverPort();
    Manager& m = make_manager();

    LogCapture logs;
    m.start();
    EXPECT_FALSE(desktop->listener->isListening());
    EXPECT_EQ(logs.count(spdlog::level::err, "Unable to listen to Explorer on 127.0.0.1:"), 1);
    EXPECT_EQ(desktop->inits, 1);
    m.stop();
}

TEST_F(PackagedManagerTest, NoListenerOutsideAPackagedBuild)
{
    // Overrides the value from SetUp, and does so before the manager is built, which is when the
    // listener would be asked for.
    options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
    make_manager();
    EXPECT_FALSE(desktop->listener);
}

} // namespace
} // namespace qferrow
