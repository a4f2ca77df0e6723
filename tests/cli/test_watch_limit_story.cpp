// An account with more folders than inotify may watch, or none at all: the
// program runs in a user namespace of its own whose limits are lowered (the
// limits under /proc/sys/user are kept per user namespace; the machine's, under
// /proc/sys/fs/inotify, stay as they are), and what is written in a folder left
// unwatched still reaches the server, without a restart; a Direct Edit save
// too.
#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>
#include <QThread>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

using WatchLimit = CliFixture;

// An inotify watch covers one folder and not those below it, so with 40 folders and 24 watches at
// least 16 must stay unwatched, wherever the program spends its watches first.
constexpr int WATCHES = 24;
constexpr int FOLDERS = 40;

// Polls `done` until it holds or the time is up. The last call after the loop counts a condition
// that came true during the final sleep. A predicate that is never true makes this a plain pause.
bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        // QProcess learns of its child's output and exit through Qt events, so they are served
        // between polls instead of only sleeping.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(200);
    }
    return done();
}

// The folders are made while no client runs, so the limited console meets them all at its start.
// The test then takes an unwatched folder from the log, waits until the server has every folder,
// and only then writes the file whose arrival it checks.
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
    // This run has the ordinary limits and brings the root down, which gives the test a local path
    // to fill before the limit is lowered.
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
    // The log is read afresh at each poll, as the first line may name a folder outside the root
    // and a fitting one may follow later. A line with "reached at <root>/f23: changes" yields
    // "<root>/f23".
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
            // The search runs over the raw JSON, so it relies on the compact form without a space
            // after the colon. The number is padded as it was when the folders were made: 7 gives
            // "f07". One missing title sends the whole check to the next poll.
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
    // Waits the full five seconds, since the predicate never holds. The tree shows only the
    // server's side; the pause gives the client time to finish its own records of the folders.
    wait_for([] { return false; }, 5000);

    QFile late(QDir(unwatched).filePath("late.txt"));
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    late.write("written where no watch is");
    // Closing flushes QFile's buffer, so the content is on disk before the polling starts.
    late.close();
    EXPECT_TRUE(wait_for(
        [&] { return http_get(server.url() + "__fake/tree").contains("late.txt"); }, 60000))
        << log_text().right(6000).toStdString();

    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    // The exit code means something only once the process has ended, hence the wait first. An
    // interrupt must count as an orderly stop, with code 0.
    EXPECT_TRUE(process->waitForFinished(60000));
    EXPECT_EQ(process->exitCode(), 0)
        << QString::fromUtf8(process->readAllStandardError()).right(4000).toStdString();
}

// The machine's own limits, which a test must never change.
QString machine_limits()
{
    QString text;
    for (const char* name : { "/proc/sys/fs/inotify/max_user_watches",
             "/proc/sys/fs/inotify/max_user_instances" }) {
        // A file that cannot be opened adds nothing. The text is only compared with an earlier
        // reading, so a kernel without one of these files still gives equal results.
        QFile file(QString::fromLatin1(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromLatin1(file.readAll());
    }
    return text;
}

// No inotify left for the program: no watch (other programs took the
// budget), or no instance. The account used to fail before any scan and
// wait doubling delays; Direct Edit's saves were never seen.
class NoInotifyLeft : public CliFixture, public ::testing::WithParamInterface<const char*>
{
protected:
    // Binds the account but runs no synchronisation, so the very first scan takes place with the
    // limit at 0. The binding itself still has the ordinary limits.
    void SetUp() override
    {
        const QString ws = QStringLiteral("/default-domain/workspaces/ws");
        m_server = std::make_unique<FakeServerProcess>(write_seed(QStringLiteral(R"({
            "folders": ["%1", "%1/sub"],
            "files": [{"path": "%1/sub/a.txt", "content": "from the server"},
                      {"path": "%1/report.txt", "content": "as the server had it\n"}],
            "roots": [{"path": "%1", "user": "Administrator"}]})")
                                                                     .arg(ws)
                                                                     .toUtf8()));
        ASSERT_FALSE(m_server->url().isEmpty());
        write_config(app_home(), "feature_synchronization = true\ndelay = 2\n");
        ASSERT_EQ(run({ "bind-server", "Administrator", m_server->url(), "--password",
                          "Administrator", "--local-folder", folder() })
                      .code,
            0);
        // Taken before any process starts in a namespace, as the reference for the comparison in
        // TearDown.
        m_limits = machine_limits();
    }

    void TearDown() override
    {
        // Reached with a live process when an assertion left the test before interrupt(); after
        // interrupt() it is skipped. The process is stopped before the limits are compared, so
        // that its whole run is covered.
        if (m_process && m_process->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(m_process->processId()), SIGINT);
            m_process->waitForFinished(60000);
        }
        EXPECT_EQ(machine_limits(), m_limits) << "the machine's inotify limits changed";
    }

    // The program in a user namespace whose limit GetParam() is 0.
    void start_without_inotify(const QStringList& arguments)
    {
        // The parameter is the name of the file under /proc/sys/user that gets the 0, so one
        // helper serves both limits and both ways of starting the program.
        m_process = start_in_namespace({ "-U", "-r" },
            QStringLiteral("echo 0 > /proc/sys/user/%1").arg(QString::fromLatin1(GetParam())),
            arguments);
    }

    QString folder() const { return QDir(home()).filePath("Quarmo Sync"); }

    QString root() const
    {
        const QStringList roots = QDir(folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Empty unless there is exactly one folder. Callers that poll before the root exists then
        // ask for a path such as "/sub/a.txt", which is not there, and so keep waiting.
        return roots.size() == 1 ? QDir(folder()).filePath(roots.first()) : QString();
    }

    QJsonObject document(const QString& title) const
    {
        // Fetches the tree anew at each call and returns the first document with this title. No
        // match, or an answer that is not JSON, gives an empty object, which the tests read as
        // "not there yet".
        for (const auto& doc : QJsonDocument::fromJson(http_get(m_server->url() + "__fake/tree"))
                                   .array()) {
            if (doc.toObject().value("title").toString() == title)
                return doc.toObject();
        }
        return {};
    }

    void interrupt()
    {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGINT);
        // A failed assertion here leaves only this helper and not the calling test, so the tests
        // call it as their last step.
        ASSERT_TRUE(m_process->waitForFinished(60000));
        EXPECT_EQ(m_process->exitCode(), 0)
            << QString::fromUtf8(m_process->readAllStandardError()).right(4000).toStdString();
    }

    std::unique_ptr<FakeServerProcess> m_server;
    std::unique_ptr<QProcess> m_process;
    QString m_limits;
};

// The download of sub/a.txt proves the first scan and also creates the folder that the local
// change is then written into.
TEST_P(NoInotifyLeft, TheFolderIsScannedAndALocalChangeReachesTheServer)
{
    start_without_inotify({ "console" });
    // The first scan and pass run: the server's files come down.
    ASSERT_TRUE(wait_for([&] { return QFile::exists(root() + "/sub/a.txt"); }, 60000))
        << log_text().right(6000).toStdString();
    // The account says how it works: every folder by scans.
    EXPECT_TRUE(wait_for_log("are left unwatched", 30000)) << log_text().right(4000).toStdString();
    EXPECT_FALSE(log_text().contains("LocalWatcher of engine")) << "the watcher failed";

    QFile late(root() + "/sub/late.txt");
    ASSERT_TRUE(late.open(QIODevice::WriteOnly));
    late.write("written without inotify");
    late.close();
    EXPECT_TRUE(wait_for([&] { return !document("late.txt").isEmpty(); }, 60000))
        << log_text().right(6000).toStdString();
    interrupt();
}

// Registers a script as the default application for text/plain, hands the program an edit link to
// report.txt, and waits until the server's digest of that document is the one of the script's
// text.
TEST_P(NoInotifyLeft, ADirectEditSaveReachesTheServer)
{
    // The "application" saves once, two seconds after it was given the copy.
    const QString editor = QDir(home()).filePath("editor.sh");
    {
        // The block closes the script before anything runs it: Linux refuses to execute a file
        // that is still open for writing. The trailing "&" lets the script return at once while
        // the save follows on its own.
        QFile file(editor);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n(sleep 2; printf 'saved without inotify\\n' > \"$1\") &\n");
    }
    QFile::setPermissions(editor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QDir(home()).mkpath(".config");
    QDir(home()).mkpath(".local/share/applications");
    {
        QFile entry(QDir(home()).filePath(".local/share/applications/editor.desktop"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        // arg() replaces only numbered markers, so %1 becomes the script's path while %f stays for
        // the desktop entry, where it stands for the file to open.
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Editor\nExec=%1 %f\n"
                                   "MimeType=text/plain;\n")
                        .arg(editor)
                        .toUtf8());
        QFile list(QDir(home()).filePath(".config/mimeapps.list"));
        ASSERT_TRUE(list.open(QIODevice::WriteOnly));
        // The value must be the file name of the entry written above, or the default leads
        // nowhere.
        list.write("[Default Applications]\ntext/plain=editor.desktop\n");
    }
    // The lookup of applications is led to the test's own folders. xdg-open chooses a desktop's
    // own opener by variables such as those below; with a generic desktop named and the session
    // ones unset, mimeapps.list decides.
    set_environment("XDG_CONFIG_HOME", QDir(home()).filePath(".config"));
    set_environment("XDG_DATA_HOME", QDir(home()).filePath(".local/share"));
    set_environment("XDG_CURRENT_DESKTOP", QStringLiteral("X-Generic"));
    for (const char* name : { "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
             "MATE_DESKTOP_SESSION_ID", "DESKTOP_SESSION", "WAYLAND_DISPLAY", "BROWSER",
             "DBUS_SESSION_BUS_ADDRESS" })
        set_environment(name, std::nullopt);
    // A display that is already set is kept; the fallback fills in only for an unset or empty one.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        set_environment("DISPLAY", QStringLiteral(":99"));
    set_environment("QT_QUICK_BACKEND", QStringLiteral("software"));
    QFile::remove(QDir(app_home()).filePath("metrics.state"));
    {
        QFile consent(QDir(app_home()).filePath("metrics.state"));
        ASSERT_TRUE(consent.open(QIODevice::WriteOnly));
    }

    const QString uid = document("report.txt").value("uid").toString();
    ASSERT_FALSE(uid.isEmpty());
    // The authority is host and port without the scheme, which the link carries as its own "http"
    // part. Both places marked %2 get the same document id.
    const QString link = QStringLiteral("qmferrow://edit/http/%1/user/Administrator/repo/default/"
                                        "qmdocid/%2/filename/report.txt/downloadUrl/files/"
                                        "default/%2/file:content/report.txt")
                             .arg(QUrl(m_server->url()).authority(), uid);
    start_without_inotify({ link });
    // The document exists from the start, so its presence proves nothing; only the digest tells
    // the saved text from the seeded one. The hashed text must match the script's output to the
    // byte, newline included.
    const QByteArray saved
        = QCryptographicHash::hash("saved without inotify\n", QCryptographicHash::Md5).toHex();
    EXPECT_TRUE(wait_for(
        [&] { return document("report.txt").value("digest").toString().toLatin1() == saved; },
        90000))
        << log_text().right(6000).toStdString();
    interrupt();
}

INSTANTIATE_TEST_SUITE_P(Limits, NoInotifyLeft,
    ::testing::Values("max_inotify_watches", "max_inotify_instances"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        // Drops "max_", so "max_inotify_watches" runs as "inotify_watches". Each of the two tests
        // runs once per limit, four in all.
        return std::string(info.param).substr(4);
    });

} // namespace
} // namespace qferrow::testing
