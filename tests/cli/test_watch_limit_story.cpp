// An account with more folders than inotify may watch: the program runs in a
// user namespace of its own whose watch limit is lowered (the limit is kept
// per user namespace; the machine's stays as it is), and what is written in a
// folder left unwatched still reaches the server, without a restart.
#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

using WatchLimit = CliFixture;

constexpr int WATCHES = 24;
constexpr int FOLDERS = 40;

bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(200);
    }
    return done();
}

TEST_F(WatchLimit, AWriteInAnUnwatchedFolderReachesTheServerWithoutARestart)
{
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    FakeServerProcess server(write_seed(QStringLiteral(R"({"folders": ["%1"],
        "roots": [{"path": "%1", "user": "Administrator"}]})")
                                            .arg(ws)
                                            .toUtf8()));
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 2\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    ASSERT_EQ(run({ "bind-server", "Administrator", server.url(), "--password", "Administrator",
                      "--local-folder", folder })
                  .code,
        0);
    ASSERT_EQ(run({ "console", "--sync-and-quit" }, 120000).code, 0);
    const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1);
    const QString root = QDir(folder).filePath(roots.first());
    for (int i = 0; i < FOLDERS; ++i)
        QDir().mkpath(QDir(root).filePath(QStringLiteral("f%1").arg(i, 2, 10, QLatin1Char('0'))));

    auto process = start_in_namespace({ "-U", "-r" },
        QStringLiteral("echo %1 > /proc/sys/user/max_inotify_watches").arg(WATCHES), { "console" });
    ASSERT_TRUE(wait_for_log("The inotify watch limit is reached at ", 60000))
        << log_text().right(4000).toStdString();
    // The account says that it works degraded.
    EXPECT_TRUE(wait_for_log("left unwatched by the inotify watch limit", 60000))
        << log_text().right(4000).toStdString();
    // The Direct Edit folder draws on the same limit, and may be the first
    // one left out: the write goes into one of the account's.
    const QRegularExpression reached(
        QStringLiteral("The inotify watch limit is reached at (.+): changes"));
    QString unwatched;
    ASSERT_TRUE(wait_for(
        [&] {
            auto found = reached.globalMatch(log_text());
            while (found.hasNext()) {
                const QString path = found.next().captured(1);
                if (path.startsWith(root)) {
                    unwatched = path;
                    return true;
                }
            }
            return false;
        },
        60000))
        << log_text().right(4000).toStdString();
    // Its folders are on the server, and their pairs synchronised: the
    // write is the only news.
    EXPECT_TRUE(wait_for(
        [&] {
            const QByteArray tree = http_get(server.url() + "__fake/tree");
            for (int i = 0; i < FOLDERS; ++i) {
                if (!tree.contains(QStringLiteral("\"title\":\"f%1\"")
                                       .arg(i, 2, 10, QLatin1Char('0'))
                                       .toUtf8()))
                    return false;
            }
            return true;
        },
        90000));
    wait_for([] { return false; }, 5000);

    QFile late(QDir(unwatched).filePath("late.txt"));
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    late.write("written where no watch is");
    late.close();
    EXPECT_TRUE(wait_for(
        [&] { return http_get(server.url() + "__fake/tree").contains("late.txt"); }, 60000))
        << log_text().right(6000).toStdString();

    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    EXPECT_TRUE(process->waitForFinished(60000));
    EXPECT_EQ(process->exitCode(), 0)
        << QString::fromUtf8(process->readAllStandardError()).right(4000).toStdString();
}

} // namespace
} // namespace qferrow::testing
