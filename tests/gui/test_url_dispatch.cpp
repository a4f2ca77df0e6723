// The "qmferrow://" URLs reaching the desktop application: the listener that a
// second instance hands its URL to, the URL-open event, the dispatch of each
// command with its refusals, and what the log keeps of a URL.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileOpenEvent>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/launch.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/unprivileged.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The expected text comes from the application's own translation, so a comparison checks which key
// was chosen and not the wording of one language.
QString tr(Application& app, const char* key, const QStringList& values = {})
{
    return app.translate(QString::fromLatin1(key), values);
}

// Turns the event loop in slices of at most 20 ms until the condition holds, which lets queued
// signals and sockets be served while the test waits. A condition that already holds returns true
// without handling an event. Given a condition that stays false, it serves as a pause during which
// the loop runs, and its false result is then ignored.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        // Looked at after the condition has failed, so a condition that comes true in the last
        // slice still counts as met.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The path has to be encoded before it is joined: a raw "?", "#" or "%" in a file name would
// otherwise be read as part of the URL's syntax.
QString transfer_url(const QString& path)
{
    return QStringLiteral("qmferrow://direct-transfer/") + UrlDispatcher::encode_local_path(path);
}

using Requests = QList<QList<QVariant>>;

// The account's server has given its configuration: what the dispatch waits for.
void configured(Desktop& d)
{
    // A failed ASSERT leaves this helper and not the test that called it; the test goes on and is
    // reported as failed.
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
}

// A second account on the fake server, bound after the first.
Engine& bind_second(
    Desktop& d, const QString& uid = QStringLiteral("fedcba9876543210fedcba9876543210"))
{
    EngineFixture& f = d.fixture();
    // The same user as the fixture's account, on the same server, so the two accounts differ by
    // folder, uid and name.
    Binder binder(QString::fromLatin1(EngineFixture::USER),
        QString::fromLatin1(EngineFixture::USER), std::nullopt, f.remote_server().url());
    // The uid is fixed because RefusalsAndTheAccountChooser compares the request's account with
    // this same literal. Change both together.
    const EngineDef definition { f.home().file(QStringLiteral("Second Ferrow")),
        QStringLiteral("QMFERROW"), uid, QStringLiteral("second") };
    // The engine is moved into the manager, which owns it from here; the caller gets a reference
    // that is good for as long as the manager keeps the account.
    return d.manager().add_engine(std::make_unique<Engine>(d.manager(), definition, binder));
}

} // namespace

// ----------------------------------------------------------------- the paths

TEST(UrlPaths, BelowAFolderIsComparedByWholeComponents)
{
    const QString root = QStringLiteral("/home/u/Quarmo Ferrow");
    struct Case
    {
        QString path;
        bool below;
    };
    // The siblings are the cases a plain prefix comparison gets wrong: "/home/u/Quarmo Ferrow
    // 2/a.txt" starts with the root's characters but its third component is "Quarmo Ferrow 2". The
    // root itself, with or without a closing slash, does not count as below itself.
    const Case cases[] = {
        { root + "/a.txt", true },
        { root + "/sub/b.txt", true },
        { root, false },
        { root + "/", false },
        { root + " 2/a.txt", false },
        { root + " 2", false },
        { QStringLiteral("/home/u/Quarmo"), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(UrlDispatcher::is_below(c.path, root), c.below) << c.path.toStdString();
}

TEST(UrlPaths, AnEncodedPathComesBackUnchanged)
{
    // Each name holds text that means something in a URL. "%41" would come back as "A" if it were
    // left unescaped or decoded twice, "+" would become a blank, "?" and "#" would cut the path
    // short, and a "%" before ".t" is no valid escape.
    for (const QString& path : { QStringLiteral("/tmp/a+b %41 é.txt"),
             QStringLiteral("/tmp/x?y#z&w=1.txt"), QStringLiteral("/tmp/100%.txt") })
        EXPECT_EQ(UrlDispatcher::url_local_path(UrlDispatcher::encode_local_path(path)), path)
            << path.toStdString();
    // What other senders write: "+" and "%20" are blanks.
    EXPECT_EQ(UrlDispatcher::url_local_path(QStringLiteral("/tmp/a+b%20c.txt")),
        QStringLiteral("/tmp/a b c.txt"));
}

// ----------------------------------------------------------------- every road

TEST(UrlRoads, ThePathArrivesUnchangedWhateverTheRoad)
{
    Desktop d(true);
    Application& app = d.start();
    // With the configuration already there, the dispatch has nothing to wait for and the timing
    // below depends on the road alone.
    configured(d);
    const QString path = d.fixture().home().write(QStringLiteral("out/a+b %41 é.txt"), "x");
    const QString url = transfer_url(path);
    // The three roads are compared at the one signal where they meet, so a difference in how a
    // road decodes the URL shows in the signal's arguments.
    QSignalSpy requests(&app.url_dispatcher(), &UrlDispatcher::directTransferRequested);

    // The roads run in turn against one application, each with the same URL and its own
    // expectation about the value returned.
    const std::pair<const char*, std::function<void()>> roads[] = {
        { "QML or the command line", [&] { EXPECT_TRUE(app.handle_qmferrow_url(url)); } },
        { "URL-open event",
            [&] {
                // StrictMode makes QUrl take the text as it is; the tolerant mode may repair what
                // it thinks is a wrong "%", and the test would no longer send what it built.
                QFileOpenEvent event(QUrl(url, QUrl::StrictMode));
                EXPECT_TRUE(QCoreApplication::sendEvent(&app, &event));
            } },
        { "second instance",
            [&] {
                // With its own process id the test is sender and receiver at once, so the request
                // may arrive only when wait_for below turns the loop.
                EXPECT_TRUE(
                    send_to_running_instance(url.toUtf8(), QCoreApplication::applicationPid()));
            } },
    };
    for (const auto& [name, send] : roads) {
        SCOPED_TRACE(name);
        // The count is compared with exactly 1 for each road, so the request of the road before
        // has to go first.
        requests.clear();
        send();
        ASSERT_TRUE(wait_for([&] { return requests.count() == 1; })) << requests.count();
        // Argument 0 is the account's uid, argument 1 the list of local paths, which holds the one
        // path with its blank, "+" and "%41" as they are on disk.
        EXPECT_EQ(requests.at(0).at(0).toString(), d.fixture().engine().uid());
        EXPECT_EQ(requests.at(0).at(1).toStringList(), QStringList { path });
    }
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(UrlRoads, TheCommandLineUrlIsDispatchedOnceTheLoopRuns)
{
    Desktop d(true);
    // Set before start(), as a command line would have done by the time the application is built.
    options().set(QStringLiteral("protocol_url"),
        QStringLiteral("qmferrow://edit/http/127.0.0.1:1/quarmo/user/Administrator/repo/default"
                       "/qmdocid/0123abcd-0000-0000-0000-000000000000/filename/a.odt"
                       "/downloadUrl/qmfile/default/0123abcd/blobholder:0/a.odt"),
        Setter::Cli);
    // Connected before the application exists, so before any dispatch.
    QSignalSpy edits(&d.manager(), &Manager::directEdit);
    d.start();
    BoxDriver driver; // Direct Edit's own boxes about that server, if any
    // The application is built but its loop has not turned yet: a dispatch here would run inside
    // start(), before the caller has its application.
    EXPECT_EQ(edits.count(), 0) << "not during construction";
    ASSERT_TRUE(wait_for([&] { return edits.count() == 1; }));
    const auto args = edits.takeFirst();
    EXPECT_EQ(args.at(0).toString(), QStringLiteral("http://127.0.0.1:1/quarmo"));
    EXPECT_EQ(args.at(1).toString(), QStringLiteral("0123abcd-0000-0000-0000-000000000000"));
    EXPECT_EQ(args.at(2).toString(), QStringLiteral("Administrator"));
    EXPECT_EQ(args.at(3).toString(), QStringLiteral("qmfile/default/0123abcd/blobholder:0/a.odt"));
    // The option is put back because options() is not tied to this Desktop, and the next one
    // started would find the URL again.
    options().set(QStringLiteral("protocol_url"), QString(), Setter::Cli);
}

TEST(UrlRoads, ASecondQferrowHandsItsUrlToTheRunningApplication)
{
    // The page the first instance opens goes to this xdg-open.
    QTemporaryDir tools;
    const QString opened = QDir(tools.path()).filePath(QStringLiteral("opened.txt"));
    {
        // The inner block closes the file before it can be run: the script is then written out,
        // and it is not held open for writing, which can make the system refuse to execute it.
        QFile tool(QDir(tools.path()).filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.toUtf8() + "'\n");
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The folder comes first so that this xdg-open is found before the system's; the old PATH
    // stays behind it for everything else.
    ScopedEnv path("PATH", tools.path().toLocal8Bit() + ':' + qgetenv("PATH"));

    Desktop d;
    // Set before bind(), since the account's engine is built there with the options of that
    // moment.
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Engine& engine = d.fixture().bind();
    Application& app = d.start();
    const QString file
        = d.fixture().home().write(QStringLiteral("Quarmo Ferrow/ws/report 1.odt"), "x");
    // The file gets its remote id by hand, without a synchronisation, which is what ties it to a
    // page on the server.
    LocalClientMixin::set_path_remote_id(
        file, QStringLiteral("defaultFileSystemItemFactory#default#doc-77"));
    // Reading the id back tells whether the volume kept it. Without it there is no page to open,
    // and the rest of the test would fail for a reason that is not the application's.
    if (LocalClientMixin::get_path_remote_id(file).isEmpty())
        GTEST_SKIP() << "no user extended attributes on this volume";
    // The expected address is asked of the manager for the same file, so the test does not depend
    // on how that address is put together.
    const QString page = d.manager().get_metadata_infos(file);

    // This process holds the lock of the home, as a running instance does.
    {
        // Closed at the end of the block, so the number is on disk before the second process looks
        // for it.
        QFile pid(QDir(d.manager().home()).filePath(QStringLiteral("qmferrow_qt.pid")));
        ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
        pid.write(QByteArray::number(QCoreApplication::applicationPid()));
    }
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The same home for the second process, where it meets the pid file written above and so takes
    // this process for the running instance.
    env.insert(QStringLiteral("HOME"), d.fixture().home().path());
    env.insert(QStringLiteral("SKIP_SENTRY"), QStringLiteral("1"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QFERROW_BIN),
        { QStringLiteral("qmferrow://access-online/") + UrlDispatcher::encode_local_path(file) });
    ASSERT_TRUE(second.waitForStarted());
    // Waited for with the loop running, not with waitForFinished(): this process has to accept the
    // second one's connection, and a blocking wait would stop its listener.
    ASSERT_TRUE(wait_for([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

    // The second process ends once it has handed over the URL, while the page is opened by this
    // one and may come later.
    ASSERT_TRUE(wait_for([&] { return QFile::exists(opened); }));
    // Time for a second dispatch, were there one.
    wait_for([] { return false; }, 500);
    QFile record(opened);
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The whole content is compared, so a second line in the file fails the test as well as a
    // wrong address does.
    EXPECT_EQ(QString::fromUtf8(record.readAll()), page + QLatin1Char('\n')) << "opened once";
    Q_UNUSED(engine)
    Q_UNUSED(app)
}

// ----------------------------------------------------------------- the listener

TEST(UrlListener, APeerThatSendsNothingBlocksNothing)
{
    Desktop d(true);
    Application& app = d.start();
    configured(d);
    ASSERT_NE(app.url_dispatcher().listener(), nullptr);
    QSignalSpy requests(&app.url_dispatcher(), &UrlDispatcher::directTransferRequested);
    // The ticks measure whether the loop is alive: a timer of this thread can fire only when the
    // loop turns.
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();

    QLocalSocket silent;
    // Connects and never writes, as a peer that hangs or was stopped midway would.
    silent.connectToServer(protocol_socket_name(QCoreApplication::applicationPid()));
    ASSERT_TRUE(silent.waitForConnected(5000));
    // Past the listener's read limit: the loop went on all along.
    wait_for([] { return false; }, ProtocolUrlListener::READ_TIMEOUT_MS + 1000);
    // Forty ticks of 50 ms are two seconds. Had the listener blocked the loop until its read
    // limit, about the last second would be left, some twenty ticks.
    EXPECT_GE(ticks, 40);
    EXPECT_EQ(requests.count(), 0);
    EXPECT_EQ(silent.state(), QLocalSocket::UnconnectedState) << "dropped after its time";

    // The listener still serves the next one.
    const QString path = d.fixture().home().write(QStringLiteral("out/next.txt"), "x");
    // Shows that dropping the silent peer did not take the listener down with it.
    EXPECT_TRUE(
        send_to_running_instance(transfer_url(path).toUtf8(), QCoreApplication::applicationPid()));
    EXPECT_TRUE(wait_for([&] { return requests.count() == 1; }));
}

TEST(UrlListener, AProcessOfAnotherUserHandsOverNothing)
{
    // Changing to another user needs root, so an ordinary run skips the test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    Desktop d(true);
    Application& app = d.start();
    configured(d);
    QSignalSpy requests(&app.url_dispatcher(), &UrlDispatcher::directTransferRequested);
    const QString socket_path = protocol_socket_name(QCoreApplication::applicationPid());
    const QString folder = QFileInfo(socket_path).absolutePath();
    // Reachable by anyone for the test, so that only the peer check refuses.
    const auto folder_mode = QFile::permissions(folder);
    // Both modes are remembered to be put back below, since the test opens them wider than the
    // application does.
    const auto socket_mode = QFile::permissions(socket_path);
    // The execute bit on a folder is the right to pass through it; without it the other user would
    // fail at the path and never reach the peer check.
    QFile::setPermissions(folder, folder_mode | QFile::ExeOther | QFile::ExeGroup);
    // QFile's flags have one hexadecimal digit each for owner, user, group and others, and 7 is
    // read, write and execute. Connecting to a Unix socket needs the write permission.
    QFile::setPermissions(socket_path, QFile::Permissions(0x7777));
    // The file and its URL are made here, so the other user has nothing to do but connect and
    // write.
    const QByteArray url = transfer_url(d.fixture().home().write("out/x.txt", "x")).toUtf8();
    // In place before the connection, so that the refusal cannot be logged unseen.
    LogCapture logs;
    // An empty result means that the connection was made, not that it was accepted: the kernel
    // queues a connection before the application has looked at the peer. The refusal therefore has
    // to be checked by the log and by the missing request.
    const std::string result = run_unprivileged([&]() -> std::string {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(socket_path);
        // At most one byte less than the field is copied; the address was zeroed, so the name
        // stays terminated.
        std::memcpy(address.sun_path, name.constData(),
            std::min<size_t>(name.size(), sizeof(address.sun_path) - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return std::string("connect: ") + std::strerror(errno);
        (void)::write(fd, url.constData(), static_cast<size_t>(url.size()));
        ::close(fd);
        return "";
    });
    EXPECT_EQ(result, "");
    // The result is not asserted here: the modes have to be restored first, also when the message
    // never comes. The check follows below.
    wait_for([&] { return logs.contains("Refused a protocol URL connection"); }, 10000);
    QFile::setPermissions(folder, folder_mode);
    QFile::setPermissions(socket_path, socket_mode);
    // Leaves half a second in which a request let through by mistake would show.
    wait_for([] { return false; }, 500);
    EXPECT_TRUE(logs.contains("Refused a protocol URL connection"));
    EXPECT_EQ(requests.count(), 0);
}

// ----------------------------------------------------------------- Direct Edit

TEST(EditUrl, BeforeAnyConfigurationItWaitsWithTheLoopRunningThenRefuses)
{
    Desktop d; // no account: no server gives a configuration
    Application& app = d.start();
    QSignalSpy edits(&d.manager(), &Manager::directEdit);
    // Counts as in the listener's test: the wait for a configuration has to keep the loop turning,
    // or the windows would freeze.
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    BoxDriver driver;
    // Queued before the call, which comes back only once the refusal's box has been closed.
    driver.then(BoxDriver::click(QStringLiteral("OK")));
    EXPECT_FALSE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://edit/https/h.example/quarmo/user/u/repo/default/qmdocid/"
                       "0123abcd-0000-0000-0000-000000000000/filename/a.odt/downloadUrl/x")));
    ASSERT_EQ(driver.seen().size(), 1);
    EXPECT_EQ(driver.seen().first().title, QStringLiteral("Direct Edit - Quarmo Ferrow"));
    EXPECT_EQ(driver.seen().first().informative, tr(app, "DIRECT_EDIT_NOT_POSSIBLE"));
    // A hundred ticks of 50 ms are five seconds, half of the expected wait, which leaves room for
    // a slow machine.
    EXPECT_GE(ticks, 100) << "about ten seconds of a running loop";
    EXPECT_EQ(edits.count(), 0);
}

TEST(EditUrl, WithARestartNeededTheRestartBoxAndNoEdit)
{
    Desktop d(true);
    Application& app = d.start();
    configured(d);
    QSignalSpy edits(&d.manager(), &Manager::directEdit);
    BoxDriver driver;
    // The restart asked for has its own box first.
    driver.then(BoxDriver::escape()).then(BoxDriver::escape());
    // Puts the application in the state that needs a restart. Its box is waited for before the URL
    // is sent, so the order of the two boxes is certain.
    Q_EMIT d.manager().restartNeeded();
    ASSERT_TRUE(driver.wait_seen(1));
    EXPECT_FALSE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://edit/https/h.example/quarmo/user/u/repo/default/qmdocid/"
                       "0123abcd-0000-0000-0000-000000000000/filename/a.odt/downloadUrl/x")));
    ASSERT_TRUE(driver.wait_done());
    // One box from the signal and one from the refused URL. Both carry the same text, so the
    // number of boxes is what shows that the URL had its own.
    ASSERT_EQ(driver.seen().size(), 2);
    for (const SeenBox& box : driver.seen())
        EXPECT_EQ(box.informative, tr(app, "RESTART_NEEDED_MSG", { "Quarmo Ferrow" }));
    EXPECT_EQ(edits.count(), 0);
}

// ----------------------------------------------------------------- Direct Transfer

TEST(TransferUrl, RefusalsAndTheAccountChooser)
{
    struct Case
    {
        const char* name;
        // Prepares the desktop; gives the path to send.
        std::function<QString(Desktop&)> arrange;
        // One answer for each box, in the order they appear: where the chooser is turned down, its
        // answer comes first and the refusal's OK second.
        std::vector<BoxDriver::Answer> answers;
        // The refusal's key, or empty when the transfer goes on.
        const char* refusal;
        bool second_account_chosen;
    };
    const auto inside = [](Desktop& d) {
        return d.fixture().home().write(QStringLiteral("Quarmo Ferrow/in.txt"), "x");
    };
    // The folder's name begins with the bound folder's name, so this path also tests the
    // comparison by whole components through the full dispatch.
    const auto outside = [](Desktop& d) {
        return d.fixture().home().write(QStringLiteral("Quarmo Ferrow 2/out.txt"), "x");
    };
    const auto two_accounts = [](Desktop& d) {
        bind_second(d);
        return d.fixture().home().write(QStringLiteral("elsewhere/out.txt"), "x");
    };
    // setCurrentIndex() called from code does not emit activated(), which QComboBox keeps for the
    // user's own choice, so the signal is sent by hand before OK.
    const auto pick_second_then_ok = [](QWidget* dialog) {
        auto* accounts = dialog->findChild<QComboBox*>();
        accounts->setCurrentIndex(1);
        Q_EMIT accounts->activated(1);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    };
    // The second account is picked before the dialog is dismissed: a choice made but not confirmed
    // must not be used.
    const auto pick_second_then_escape = [](QWidget* dialog) {
        auto* accounts = dialog->findChild<QComboBox*>();
        accounts->setCurrentIndex(1);
        Q_EMIT accounts->activated(1);
        QTest::keyClick(dialog, Qt::Key_Escape);
    };
    const auto pick_second_then_close = [](QWidget* dialog) {
        auto* accounts = dialog->findChild<QComboBox*>();
        accounts->setCurrentIndex(1);
        Q_EMIT accounts->activated(1);
        dialog->close();
    };
    const auto cancel = [](QWidget* dialog) {
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    };
    const auto ok = BoxDriver::click(QStringLiteral("OK"));
    // A file in the bound folder is refused, but the folder itself goes through, because
    // is_below() is false for the root. With one account no box is shown; the chooser appears when
    // there are two.
    const Case cases[] = {
        { "feature off",
            [&](Desktop& d) {
                options().set(QStringLiteral("feature_direct_transfer"), false, Setter::Manual);
                return outside(d);
            },
            { ok }, "DIRECT_TRANSFER_NOT_ENABLED", false },
        { "a file in a bound folder", inside, { ok }, "DIRECT_TRANSFER_NOT_ALLOWED", false },
        { "the bound folder itself", [](Desktop& d) { return d.fixture().local_folder(); }, {},
            nullptr, false },
        { "a sibling whose name extends it", outside, {}, nullptr, false },
        { "no account",
            [&](Desktop& d) {
                d.manager().unbind_engine(d.fixture().engine().uid());
                return outside(d);
            },
            { ok }, "DIRECT_TRANSFER_NO_ACCOUNT", false },
        { "two accounts, the second chosen", two_accounts, { pick_second_then_ok }, nullptr, true },
        { "chooser cancelled", two_accounts, { cancel, ok }, "DIRECT_TRANSFER_NO_ACCOUNT", false },
        { "chooser dismissed by Escape", two_accounts, { pick_second_then_escape, ok },
            "DIRECT_TRANSFER_NO_ACCOUNT", false },
        { "chooser closed", two_accounts, { pick_second_then_close, ok },
            "DIRECT_TRANSFER_NO_ACCOUNT", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case, since some of them unbind the account or add a second one.
        Desktop d(true);
        Application& app = d.start();
        configured(d);
        // Arranged after the configuration has arrived: the case without an account removes the
        // one that configured() waits on.
        const QString path = c.arrange(d);
        QSignalSpy requests(&app.url_dispatcher(), &UrlDispatcher::directTransferRequested);
        BoxDriver driver;
        for (const auto& answer : c.answers)
            driver.then(answer);
        // Unlike Direct Edit, a refused transfer still returns true, so the box and the missing
        // request tell the cases apart.
        EXPECT_TRUE(app.handle_qmferrow_url(transfer_url(path)));
        // Each prepared answer was used and, with the next check, no box appeared without one.
        // Together they fix the exact number of boxes.
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(driver.unanswered(), 0);
        if (c.refusal) {
            ASSERT_FALSE(driver.seen().isEmpty());
            // The last box is the refusal; in the chooser cases the account dialog comes before
            // it.
            const SeenBox& box = driver.seen().last();
            EXPECT_EQ(box.title, QStringLiteral("Direct Transfer - Quarmo Ferrow"));
            // Of the three refusals, the one whose key ends in "ALLOWED" has the path in its text;
            // the other two take no value.
            EXPECT_EQ(box.informative,
                tr(app, c.refusal,
                    QString::fromLatin1(c.refusal).endsWith("ALLOWED") ? QStringList { path }
                                                                       : QStringList {}));
            EXPECT_EQ(requests.count(), 0);
        } else {
            ASSERT_EQ(requests.count(), 1);
            EXPECT_EQ(requests.at(0).at(0).toString(),
                c.second_account_chosen ? QStringLiteral("fedcba9876543210fedcba9876543210")
                                        : d.fixture().engine().uid());
            EXPECT_EQ(requests.at(0).at(1).toStringList(), QStringList { path });
        }
        // The first case turns the feature off, and the option outlives the case's desktop.
        options().set(QStringLiteral("feature_direct_transfer"), true, Setter::Manual);
    }
}

TEST(TransferUrl, AServerFolderAddressPreselectsIt)
{
    Desktop d(true);
    Application& app = d.start();
    configured(d);
    QSignalSpy requests(&app.url_dispatcher(), &UrlDispatcher::directTransferRequested);
    EXPECT_TRUE(app.handle_qmferrow_url(QStringLiteral(
        "qmferrow://direct-transfer/https/h.example/quarmo/default-domain/workspaces/ws")));
    // No wait is needed: the request is sent before the call returns.
    ASSERT_EQ(requests.count(), 1);
    EXPECT_TRUE(requests.at(0).at(1).toStringList().isEmpty());
    // "https/h.example/quarmo" is the server, and what follows it is the folder on the server. No
    // local file is named, so the list of paths is empty.
    EXPECT_EQ(requests.at(0).at(2).toString(), QStringLiteral("/default-domain/workspaces/ws"));
}

// ----------------------------------------------------------------- other commands and the log

TEST(Dispatch, LoginResultsNeverReachTheLog)
{
    Desktop d(true);
    Application& app = d.start();
    LogCapture logs;
    // The value returned is not checked for the two login commands; what matters is what they
    // leave in the log.
    app.handle_qmferrow_url(QStringLiteral("qmferrow://token/0123abcd-secret-token/user/alice"));
    app.handle_qmferrow_url(
        QStringLiteral("qmferrow://authorize?code=the-oauth-code&state=the-state-value"));
    EXPECT_FALSE(app.handle_qmferrow_url(QStringLiteral("qmferrow://trigger-watch")));
    EXPECT_FALSE(app.handle_qmferrow_url(QStringLiteral("qmferrow://nothing-known/x")));
    EXPECT_FALSE(app.handle_qmferrow_url(QStringLiteral("https://example.com")));
    // Parts of the values are searched, not the whole URLs, so a secret logged alone or inside
    // another message is found as well.
    for (const auto& record : logs.records()) {
        for (const char* secret : { "secret-token", "the-oauth-code", "the-state-value" })
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
    // Proves that the URLs were logged in some form: with an empty log, the loop above would pass
    // without having checked anything.
    EXPECT_TRUE(logs.contains("Event URL="));
}
