// `qferrow console` as a user without a window runs it: what happens to the
// server when files go from the folder, and what the console says about it.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Polls `done` with the event loop running.
bool eventually(const std::function<bool()>& done, int timeout_ms = 60000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(100);
    }
    return done();
}

class Headless : public CliFixture
{
protected:
    ~Headless() override { stop_console(); }

    // A server whose root "ws" holds a.txt and a folder of 50 files, bound
    // with `config` in config.ini.
    void bind(const QString& config)
    {
        QJsonArray files { QJsonObject { { "path", WS + "/a.txt" }, { "content", "alpha" } } };
        for (int i = 1; i <= 50; ++i)
            files.append(QJsonObject { { "path", WS + QStringLiteral("/many/f%1.txt").arg(i) },
                { "content", QStringLiteral("file %1").arg(i) } });
        const QJsonObject seed { { "folders", QJsonArray { WS + "/many" } }, { "files", files },
            { "roots",
                QJsonArray { QJsonObject { { "path", WS }, { "user", "Administrator" } } } } };
        const QString seed_path = QDir(home()).filePath("seed.json");
        QFile out(seed_path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QJsonDocument(seed).toJson());
        out.close();
        m_server = std::make_unique<FakeServerProcess>(seed_path);
        ASSERT_FALSE(m_server->url().isEmpty());
        write_config(app_home(), "feature_synchronization = true\ndelay = 1\n" + config);
        const CliRun bound = run({ "bind-server", "Administrator", m_server->url(), "--password",
            "Administrator", "--local-folder", folder() });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    }

    QString folder() const { return QDir(home()).filePath("Quarmo Sync"); }

    // The local copy of the server root, once the console brought it down.
    QString root() const
    {
        const QStringList roots = QDir(folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return roots.size() == 1 ? QDir(folder()).filePath(roots.first()) : QString();
    }

    void start_console()
    {
        m_console = start({ "console" });
        ASSERT_TRUE(eventually([&] {
            return !root().isEmpty() && QFileInfo::exists(root() + "/a.txt")
                && QFileInfo::exists(root() + "/many/f50.txt");
        })) << log_text().right(4000).toStdString();
        ASSERT_TRUE(wait_for_log("Emitting syncCompleted", 60000));
    }

    // What the console wrote on its standard error.
    QString stop_console()
    {
        if (!m_console)
            return {};
        m_console->terminate();
        if (!m_console->waitForFinished(30000)) {
            m_console->kill();
            m_console->waitForFinished();
        }
        m_console_err += QString::fromUtf8(m_console->readAllStandardError());
        m_console.reset();
        return m_console_err;
    }

    // The server document at `path` (under the root): absent, or its trashed flag.
    std::optional<bool> trashed(const QString& path) const
    {
        const QJsonArray tree
            = QJsonDocument::fromJson(http_get(m_server->url() + "__fake/tree")).array();
        for (const QJsonValue& entry : tree) {
            if (entry["path"].toString() == WS + path)
                return entry["trashed"].toBool();
        }
        return std::nullopt;
    }

    bool gone_from_server(const QString& path) const { return trashed(path).value_or(true); }

    int info_lines(const QString& message) const
    {
        const QRegularExpression line(
            QStringLiteral(R"(\bINFO +\S+ +.*%1)").arg(QRegularExpression::escape(message)));
        return log_text().count(line);
    }

    QString manager_setting(const QString& key) const
    {
        QProcess sqlite;
        sqlite.start("sqlite3",
            { QDir(app_home()).filePath("manager.db"),
                QStringLiteral("SELECT value FROM Configuration WHERE name = '%1'").arg(key) });
        sqlite.waitForFinished();
        return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed();
    }

    static void rm(const QStringList& arguments)
    {
        ASSERT_EQ(QProcess::execute("rm", arguments), 0) << arguments.join(' ').toStdString();
    }

    std::unique_ptr<FakeServerProcess> m_server;
    std::unique_ptr<QProcess> m_console;
    QString m_console_err;
};

// With "delete_server" written in config.ini (and no choice ever made in the
// settings), `rm` of a file and of a folder reaches the server at once.
TEST_F(Headless, DeletionsReachTheServerAsConfigIniSays)
{
    bind("deletion_behavior = delete_server\n");
    EXPECT_EQ(manager_setting("deletion_behavior"), "") << "binding chose nothing for the user";
    start_console();
    rm({ root() + "/a.txt" });
    rm({ "-r", root() + "/many" });
    EXPECT_TRUE(eventually([&] { return gone_from_server("/a.txt") && gone_from_server("/many"); }))
        << log_text().right(6000).toStdString();
    EXPECT_EQ(info_lines("/a.txt was deleted locally: deletion_behavior is \"delete_server\", so "
                         "it is deleted on the server too"),
        1)
        << log_text().right(6000).toStdString();
    EXPECT_EQ(info_lines("/many was deleted locally: deletion_behavior is \"delete_server\""), 1);
    // The folder's deletion took its files along, one by one for none.
    for (const int i : { 1, 25, 50 })
        EXPECT_TRUE(gone_from_server(QStringLiteral("/many/f%1.txt").arg(i))) << i;
    stop_console();
    EXPECT_EQ(manager_setting("deletion_behavior"), "");
}

// The default, "unsync": the server keeps both, and the next run does not
// bring them back.
TEST_F(Headless, UnsyncedDeletionsStayOnTheServerAndStayAway)
{
    bind("");
    start_console();
    rm({ root() + "/a.txt" });
    rm({ "-r", root() + "/many" });
    ASSERT_TRUE(eventually([&] {
        return info_lines("/a.txt was deleted locally and is kept on the server") == 1
            && info_lines("/many was deleted locally and is kept on the server") == 1;
    })) << log_text().right(6000).toStdString();
    EXPECT_EQ(trashed("/a.txt"), false);
    EXPECT_EQ(trashed("/many/f50.txt"), false);
    stop_console();

    const CliRun again = run({ "console", "--sync-and-quit" }, 120000);
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root() + "/a.txt"));
    EXPECT_FALSE(QFileInfo::exists(root() + "/many"));
    EXPECT_EQ(trashed("/a.txt"), false);
}

// Changed on both sides while the client did not run: the processor meets
// the server's change as it goes to send the local one, a road that left the
// pair conflicted without a word. The console names the file at its default
// level, and says what the user can do.
TEST_F(Headless, AConflictIsShownByTheConsole)
{
    bind("");
    start_console();
    stop_console();
    m_console_err.clear();
    QFile local(root() + "/a.txt");
    ASSERT_TRUE(local.open(QIODevice::WriteOnly | QIODevice::Truncate));
    local.write("mine");
    local.close();
    EXPECT_EQ(http_send(m_server->url() + "__fake/file", "POST",
                  QJsonObject { { "path", WS + "/a.txt" }, { "content", "theirs" } })
                  .status,
        201);

    start_console();
    ASSERT_TRUE(wait_for_log("Conflict on ")) << log_text().right(6000).toStdString();
    const QString err = stop_console();
    const QRegularExpression warning(
        R"(WARNING +\S+ +Conflict on [^\n]*/a\.txt: it changed here )"
        R"(and on the server; both versions are kept until you choose)");
    EXPECT_EQ(err.count(warning), 1) << err.toStdString();
    QFile kept(root() + "/a.txt");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "mine");
}

// The local folder is read-only while bound (nothing may be made beside the
// roots); unbinding gives it back the modes it had.
TEST_F(Headless, UnbindGivesTheFolderItsModesBack)
{
    QDir().mkpath(folder());
    const unsigned mode = 02750;
    ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), mode), 0);
    bind("");
    const CliRun synced = run({ "console", "--sync-and-quit" }, 120000);
    ASSERT_EQ(synced.code, 0) << synced.err.toStdString();
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only while bound";

    const CliRun unbound = run({ "unbind-server", "--local-folder", folder() });
    ASSERT_EQ(unbound.code, 0) << unbound.err.toStdString();
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
}

} // namespace
} // namespace qferrow::testing
