// One instance per home folder: the URL hand-over to the instance holding the
// lock, the crash marker, and console mode ending in order on SIGTERM.
#include <csignal>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "qferrow/launch.h"

namespace qferrow::testing {
namespace {

class Launch : public CliFixture
{
protected:
    // The PID file as the instance of process `pid` writes it.
    void write_pid_file(qint64 pid) const
    {
        QDir().mkpath(app_home());
        QFile file(QDir(app_home()).filePath("qmferrow_qt.pid"));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QByteArray::number(pid));
    }

    QString pid_file() const { return QDir(app_home()).filePath("qmferrow_qt.pid"); }
    QString crash_file() const { return QDir(app_home()).filePath("crash.state"); }

    // Runs while the event loop of this process serves the listener.
    CliRun run_serving(const QStringList& arguments) const
    {
        auto process = start(arguments);
        while (process->state() != QProcess::NotRunning)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return { process->exitCode(), QString::fromUtf8(process->readAllStandardOutput()),
            QString::fromUtf8(process->readAllStandardError()) };
    }
};

TEST_F(Launch, SecondInstanceHandsItsUrlToTheRunningOne)
{
    // This test process plays the running instance: it holds the lock and listens.
    write_pid_file(QCoreApplication::applicationPid());
    ProtocolUrlListener listener;
    ASSERT_TRUE(listener.listen());
    EXPECT_TRUE(listener.server_name().startsWith(QDir(home()).filePath("run") + '/'));
    QSignalSpy received(&listener, &ProtocolUrlListener::urlReceived);

    const QString url = QStringLiteral("qmferrow://token/0123-secret-token/user/alice");
    const CliRun result = run_serving({ url });
    EXPECT_EQ(result.code, 0) << result.err.toStdString();
    if (received.isEmpty())
        received.wait(5000);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toString(), url);

    const QString log = log_text();
    EXPECT_TRUE(log.contains("(payload=<REDACTED>)")) << log.toStdString();
    EXPECT_TRUE(log.contains("socket_operation_successful: true"));
    EXPECT_FALSE(log.contains("0123-secret-token")) << log.toStdString();
    // The running instance's lock is left alone.
    EXPECT_TRUE(QFile::exists(pid_file()));
}

TEST_F(Launch, DirectTransferCommandHandsItsFileOverUnchanged)
{
    write_pid_file(QCoreApplication::applicationPid());
    ProtocolUrlListener listener;
    ASSERT_TRUE(listener.listen());
    QSignalSpy received(&listener, &ProtocolUrlListener::urlReceived);
    // Relative to the sender's working folder, which the receiver does not share;
    // "+" and "%" survive the receiver's decoding ("+" reads as a blank there).
    const CliRun result = run_serving({ "direct-transfer", "--file", "docs/a+b %41 é.txt" });
    EXPECT_EQ(result.code, 0) << result.err.toStdString();
    if (received.isEmpty())
        received.wait(5000);
    ASSERT_EQ(received.count(), 1);
    const QString url = received.at(0).at(0).toString();
    const QString prefix = "qmferrow://direct-transfer/";
    ASSERT_TRUE(url.startsWith(prefix)) << url.toStdString();
    EXPECT_FALSE(url.contains(' ') || url.contains('+')) << url.toStdString();
    EXPECT_EQ(QUrl::fromPercentEncoding(url.mid(prefix.size()).toUtf8()),
        QDir(QDir(work()).canonicalPath()).filePath("docs/a+b %41 é.txt"));
}

TEST_F(Launch, UrlIsNotHandedToASocketThatTheLockHolderDoesNotHold)
{
    // The lock names another live process; this process listens under that
    // process's socket name.
    QProcess holder;
    holder.start("sleep", { "60" });
    ASSERT_TRUE(holder.waitForStarted());
    write_pid_file(holder.processId());
    QLocalServer impostor;
    QLocalServer::removeServer(protocol_socket_name(holder.processId()));
    ASSERT_TRUE(impostor.listen(protocol_socket_name(holder.processId())));
    QByteArray stolen;
    QObject::connect(&impostor, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* socket = impostor.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::readyRead,
                [&stolen, socket] { stolen += socket->readAll(); });
        }
    });

    const CliRun result = run_serving({ "qmferrow://token/abc/user/alice" });
    QCoreApplication::processEvents();
    EXPECT_EQ(result.code, 0);
    EXPECT_TRUE(stolen.isEmpty()) << stolen.toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains("is not held by the running instance")) << log.toStdString();
    // The first attempt and three retries, then the URL is dropped.
    EXPECT_EQ(log.count("Opening a local socket to the running instance"), 4);
    EXPECT_TRUE(log.contains("maximum RETRY reached"));
    holder.kill();
    holder.waitForFinished();
}

TEST_F(Launch, SecondInstanceWithoutUrlOnlyWarns)
{
    write_pid_file(QCoreApplication::applicationPid());
    const CliRun result = run({ "console" });
    EXPECT_EQ(result.code, 0);
    const QString log = log_text();
    EXPECT_TRUE(log.contains("Quarmo Ferrow is already running: exiting."));
    EXPECT_FALSE(log.contains("Opening a local socket"));
    EXPECT_FALSE(log.contains("Starting Quarmo Ferrow in console mode"));
}

TEST_F(Launch, ConsoleStopsInOrderOnSigterm)
{
    // A PID file of an ended process does not stop the launch, and the
    // configuration may choose the command.
    write_pid_file(999999999);
    write_config(app_home(), "command = console\n");
    auto process = start({});
    ASSERT_TRUE(wait_for_log("Starting Quarmo Ferrow in console mode")) << log_text().toStdString();
    EXPECT_TRUE(QFile::exists(crash_file()));
    EXPECT_TRUE(QFile::exists(pid_file()));

    process->terminate();
    ASSERT_TRUE(process->waitForFinished(30000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_TRUE(process->readAllStandardOutput().contains(
        "\r\n ! Caught SIGTERM (15), gracefully exiting Quarmo Ferrow"));
    const QString log = log_text();
    EXPECT_TRUE(log.contains("Manager stopped")) << log.toStdString();
    EXPECT_TRUE(log.contains("Quarmo Ferrow exited with code 0"));
    EXPECT_FALSE(QFile::exists(crash_file()));
    EXPECT_FALSE(QFile::exists(pid_file()));
}

// The desktop application quits as its Quit entry does on SIGINT and SIGTERM,
// also while the first-run consent prompt waits in a loop of its own.
TEST_F(Launch, DesktopApplicationQuitsInOrderOnSigintAndSigterm)
{
    set_environment("QT_QUICK_BACKEND", QStringLiteral("software"));
    const QString consent = QDir(app_home()).filePath("metrics.state");
    const struct
    {
        int signal;
        const char* name;
        bool prompt;
        const char* shown;
    } cases[] = {
        { SIGINT, "SIGINT", true, "Asking whether to share error reports and analytics" },
        { SIGTERM, "SIGTERM", false, "Listening for qmferrow:// calls on" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(QDir(app_home()).filePath("logs/qmferrow.log"));
        if (!c.prompt) {
            QFile file(consent);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        auto process = start({});
        ASSERT_TRUE(wait_for_log(c.shown, 60000)) << log_text().toStdString();
        ::kill(static_cast<pid_t>(process->processId()), c.signal);
        ASSERT_TRUE(process->waitForFinished(60000)) << log_text().toStdString();
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0);
        EXPECT_TRUE(process->readAllStandardOutput().contains(
            QStringLiteral("Caught %1 (%2), gracefully exiting")
                .arg(c.name)
                .arg(c.signal)
                .toUtf8()));
        const QString log = log_text();
        EXPECT_TRUE(log.contains("Manager stopped")) << log.toStdString();
        EXPECT_TRUE(log.contains("Quarmo Ferrow exited with code 0"));
        EXPECT_FALSE(QFile::exists(crash_file()));
        EXPECT_FALSE(QFile::exists(pid_file()));
        // An interrupted prompt is no answer: it is asked again next time.
        if (c.prompt) {
            EXPECT_FALSE(QFile::exists(consent));
        }
    }
}

// A console run without any account tells the user on the console, with the
// command that binds one, as it is to be typed: nothing in it is masked.
TEST_F(Launch, ConsoleWithoutAccountSaysHowToBindOne)
{
    auto process = start({ "console" });
    ASSERT_TRUE(wait_for_log("No account is bound")) << log_text().toStdString();
    process->terminate();
    ASSERT_TRUE(process->waitForFinished(30000));
    EXPECT_EQ(process->exitCode(), 0);
    const QString said = QString::fromUtf8(
        process->readAllStandardOutput() + process->readAllStandardError());
    EXPECT_TRUE(said.contains("No account is bound: there is nothing to synchronize"))
        << said.toStdString();
    EXPECT_TRUE(said.contains("Bind one with \"qferrow bind-server --local-folder FOLDER USERNAME "
                              "SERVER_URL\" (it asks for the password)"))
        << said.toStdString();
    EXPECT_FALSE(said.contains("*********")) << said.toStdString();
}

TEST_F(Launch, MarkerOfACrashedRunIsReadAndCleared)
{
    QDir().mkpath(app_home());
    QFile marker(crash_file());
    marker.open(QIODevice::WriteOnly);
    marker.write("Traceback: something broke\n");
    marker.close();

    auto process = start({ "console" });
    ASSERT_TRUE(wait_for_log("Starting Quarmo Ferrow in console mode")) << log_text().toStdString();
    process->terminate();
    ASSERT_TRUE(process->waitForFinished(30000));
    EXPECT_EQ(process->exitCode(), 0);
    const QString log = log_text();
    EXPECT_TRUE(log.contains("It seems the application crashed at the previous run"));
    // The later lines of a record are indented in every output.
    EXPECT_TRUE(log.contains("Crash trace:\n    Traceback: something broke"));
    EXPECT_FALSE(QFile::exists(crash_file()));
}

TEST_F(Launch, ListenerDropsAnOversizedMessage)
{
    ProtocolUrlListener listener;
    ASSERT_TRUE(listener.listen());
    QSignalSpy received(&listener, &ProtocolUrlListener::urlReceived);
    QLocalSocket socket;
    socket.connectToServer(listener.server_name());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(QByteArray(ProtocolUrlListener::MAX_MESSAGE + 10, 'a'));
    socket.flush();
    // The listener closes the connection once the cap is passed.
    for (int i = 0; i < 500 && socket.state() == QLocalSocket::ConnectedState; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_NE(socket.state(), QLocalSocket::ConnectedState);
    EXPECT_EQ(received.count(), 0);
}

} // namespace
} // namespace qferrow::testing
