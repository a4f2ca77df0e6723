// `console --sync-and-quit` as a script uses it: the run ends once what it
// found on the server is down, and a fault that outlives the first restart
// of a worker, a server out of reach or without a configuration, an account
// without a login and a file given up each end the run with a status of
// their own and a line that says why, instead of never or with 0.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");
constexpr int RUN_TIMEOUT_MS = 240000;

class SyncAndQuit : public CliFixture
{
protected:
    // A server with one synchronised root holding a.txt, an account bound to
    // it, and a first run that brought the root down.
    void SetUp() override
    {
        const QString seed = QDir(home()).filePath("seed.json");
        QFile seed_file(seed);
        ASSERT_TRUE(seed_file.open(QIODevice::WriteOnly));
        seed_file.write(QStringLiteral(R"({"folders": ["%1"],
            "files": [{"path": "%1/a.txt", "content": "from the server"}],
            "roots": [{"path": "%1", "user": "Administrator"}]})")
                            .arg(WS)
                            .toUtf8());
        seed_file.close();
        m_server = std::make_unique<FakeServerProcess>(seed);
        ASSERT_FALSE(m_server->url().isEmpty());
        write_config(app_home(), "feature_synchronization = true\n");
        const CliRun bound = run({ "bind-server", "Administrator", m_server->url(), "--password",
            "Administrator", "--local-folder", folder() });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
        const CliRun first = run({ "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
        ASSERT_EQ(first.code, 0) << first.err.toStdString();
        ASSERT_TRUE(QFile::exists(QDir(local_root()).filePath("a.txt")))
            << log_text().right(6000).toStdString();
    }

    QString folder() const { return QDir(home()).filePath("Quarmo Sync"); }

    QString local_root() const
    {
        const QStringList roots = QDir(folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return roots.size() == 1 ? QDir(folder()).filePath(roots.first()) : QString();
    }

    // What another user does on the server: the folders of `path`, then the file.
    void other_user_creates(const QString& path, const QByteArray& content)
    {
        const QStringList parts = path.split('/');
        QString at = WS;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            at += '/' + parts[i];
            EXPECT_EQ(
                http_send(m_server->url() + "__fake/folder", "POST", { { "path", at } }).status,
                201);
        }
        EXPECT_EQ(http_send(m_server->url() + "__fake/file", "POST",
                      { { "path", WS + '/' + path }, { "content", QString::fromUtf8(content) } })
                      .status,
            201);
    }

    QString account_database() const
    {
        QDirIterator it(app_home(), { "qferrow_*.db" }, QDir::Files);
        return it.hasNext() ? it.next() : QString();
    }

    std::unique_ptr<FakeServerProcess> m_server;
};

// Each run finds a new server folder through the server's change summary,
// whose contents are a scan of their own: the run waits for that scan and
// for its downloads, run after run.
TEST_F(SyncAndQuit, EndsOnceANewServerFolderAndItsFilesAreDown)
{
    const struct
    {
        const char* path;
        const char* content;
    } cases[] = {
        { "new/n.txt", "made by another user" },
        { "again/n.txt", "second run" },
        { "deeper/one/two/n.txt", "three folders down" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        other_user_creates(QString::fromUtf8(c.path), c.content);
        const CliRun result = run({ "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
        EXPECT_EQ(result.code, 0) << result.err.toStdString();
        QFile down(QDir(local_root()).filePath(QString::fromUtf8(c.path)));
        ASSERT_TRUE(down.open(QIODevice::ReadOnly)) << "the run ended before the file came down\n"
                                                    << log_text().right(8000).toStdString();
        EXPECT_EQ(down.readAll(), c.content);
    }
}

// A fault that the first restart of the failed worker does not mend ends the
// run with status 5 and a line that names it; the account database is left
// as it was.
TEST_F(SyncAndQuit, AFaultThatOutlivesTheFirstRestartEndsTheRunWithFive)
{
    const QString database = account_database();
    ASSERT_FALSE(database.isEmpty());
    other_user_creates("pending/n.txt", "waits for a writable database");
    const QString saved = QDir(home()).filePath("saved");
    const QString app = app_home();
    const struct
    {
        const char* name;
        QString setup;
        const char* named;
        // The download held back until the disk is full: a start fast enough
        // to finish within the filler's two seconds would miss the fault.
        int download_delay_ms;
    } cases[] = {
        { "a read-only account database",
            QStringLiteral("mount --bind '%1' '%1'\nmount -o remount,ro,bind '%1' '%1'")
                .arg(database),
            "readonly", 0 },
        // The home folder on a disk of its own that fills up once the
        // program has started. The log is kept aside.
        { "a full disk under the home folder",
            QStringLiteral("cp -a '%1' '%2'\nmount -t tmpfs -o size=4m tmpfs '%1'\n"
                           "cp -a '%2'/. '%1'/\nmount --bind '%2/logs' '%1/logs'\n"
                           "(sleep 2; dd if=/dev/zero of='%1/filler' bs=4k 2>/dev/null) &")
                .arg(app, saved),
            "full", 6000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.download_delay_ms > 0)
            http_send(m_server->url() + "__fake/fault", "POST",
                { { "route", "file:content/n.txt" }, { "delay_ms", c.download_delay_ms },
                    { "count", 1 } });
        const CliRun result
            = run_with_mounts(c.setup, { "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
        EXPECT_EQ(result.code, 5) << result.err.right(6000).toStdString();
        EXPECT_TRUE(result.err.contains("fails again after its restart"))
            << result.err.right(6000).toStdString();
        EXPECT_TRUE(result.err.contains(QLatin1String(c.named), Qt::CaseInsensitive))
            << result.err.right(6000).toStdString();
        QDir(saved).removeRecursively();
    }
    // Once the fault is gone, the same account synchronises as before.
    const CliRun mended = run({ "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
    EXPECT_EQ(mended.code, 0) << mended.err.toStdString();
    EXPECT_TRUE(QFile::exists(QDir(local_root()).filePath("pending/n.txt")))
        << log_text().right(6000).toStdString();
}

// Runs whose account cannot get anywhere: no first run, nothing bound yet.
class SyncAndQuitEnds : public CliFixture
{
protected:
    void serve(const char* files = R"([{"path": "/default-domain/workspaces/ws/a.txt",
        "content": "from the server"}])")
    {
        m_server = std::make_unique<FakeServerProcess>(write_seed(QStringLiteral(R"({
            "folders": ["%1"], "files": %2,
            "roots": [{"path": "%1", "user": "Administrator"}]})")
                                                                     .arg(WS, QString::fromUtf8(files))
                                                                     .toUtf8()));
        ASSERT_FALSE(m_server->url().isEmpty());
    }

    void bind(const QByteArray& password = "Administrator")
    {
        const CliRun bound = run({ "bind-server", "Administrator", m_server->url(),
                                     "--local-folder", folder() },
            60000, password + '\n');
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    }

    QString folder() const { return QDir(home()).filePath("Quarmo Sync"); }

    // The lines a user sees: warnings and errors.
    static QString said(const CliRun& result)
    {
        QStringList lines;
        for (const QString& line : result.err.split('\n')) {
            if (line.contains(" WARNING ") || line.contains(" ERROR "))
                lines << line;
        }
        return lines.join('\n');
    }

    std::unique_ptr<FakeServerProcess> m_server;
};

// A server that publishes no client configuration (404), synchronisation on
// or off, used to keep the run waiting for good; so did a server out of
// reach with synchronisation off. Each ends at once with its status.
TEST_F(SyncAndQuitEnds, AnAccountThatCannotStartEndsTheRunWithAStatusAndAReason)
{
    const struct
    {
        const char* name;
        bool synchronization;
        bool server_down; // else: up, without a configuration (or with a page, below)
        int code;
        const char* why;
        bool web_page = false; // a gateway's page for the upload handlers
    } cases[] = {
        { "no configuration, synchronisation on", true, false, 7, "publishes no configuration" },
        { "no configuration, synchronisation off", false, false, 7, "publishes no configuration" },
        { "server down, synchronisation off", false, true, 3, "cannot reach its server" },
        { "server down, synchronisation on", true, true, 3, "cannot reach its server" },
        { "a web page at start, synchronisation on", true, false, 3,
            "cannot use its server: http://127.0.0.1", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(app_home()).removeRecursively();
        QDir(folder()).removeRecursively();
        serve();
        write_config(app_home(),
            QStringLiteral("feature_synchronization = %1\n")
                .arg(c.synchronization ? "true" : "false"));
        bind();
        if (c.server_down)
            m_server.reset();
        else if (c.web_page)
            ASSERT_EQ(http_send(m_server->url() + "__fake/fault", "POST",
                          QJsonObject { { "route", "upload/handlers" }, { "non_json", true },
                              { "count", -1 } })
                          .status,
                204);
        else
            ASSERT_EQ(http_send(m_server->url() + "__fake/config", "DELETE").status, 204);
        const CliRun result = run({ "console", "--sync-and-quit" }, 60000);
        EXPECT_EQ(result.code, c.code) << said(result).toStdString();
        EXPECT_TRUE(said(result).contains(QLatin1String(c.why))) << said(result).toStdString();
        EXPECT_TRUE(said(result).contains("127.0.0.1")) << "the account is named";
        m_server.reset();
    }
}

// Bound without a password, the account never had a login: the line says
// so, not that the server refused credentials it was never sent.
TEST_F(SyncAndQuitEnds, AnAccountBoundWithoutAPasswordIsToldToLogIn)
{
    serve();
    write_config(app_home(), "feature_synchronization = true\n");
    bind("");
    const CliRun result = run({ "console", "--sync-and-quit" }, 60000);
    EXPECT_EQ(result.code, 4) << said(result).toStdString();
    EXPECT_FALSE(said(result).contains("refused")) << said(result).toStdString();
    EXPECT_TRUE(said(result).contains("has no login")) << said(result).toStdString();
}

// A file whose every download arrives corrupt is given up (at once with
// max_errors = 0): the run names it and ends with 6 once the rest is down.
TEST_F(SyncAndQuitEnds, AGivenUpFileIsNamedAndEndsTheRunWithSix)
{
    serve(R"([{"path": "/default-domain/workspaces/ws/good.txt", "content": "fine"},
        {"path": "/default-domain/workspaces/ws/broken.txt", "content": "never whole"}])");
    write_config(app_home(), "feature_synchronization = true\nmax_errors = 0\n");
    bind();
    ASSERT_EQ(http_send(m_server->url() + "__fake/fault", "POST",
                  QJsonObject { { "route", "file:content/broken.txt" }, { "alter_body", true },
                      { "count", -1 } })
                  .status,
        204);
    const CliRun result = run({ "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
    EXPECT_EQ(result.code, 6) << said(result).toStdString();
    const QStringList given_up = said(result).split('\n').filter("given up");
    ASSERT_EQ(given_up.size(), 1) << said(result).toStdString();
    EXPECT_TRUE(given_up.first().contains("broken.txt")) << given_up.first().toStdString();
    EXPECT_TRUE(given_up.first().contains("CORRUPT")) << given_up.first().toStdString();
    const QStringList roots = QDir(folder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1);
    EXPECT_TRUE(QFile::exists(QDir(folder()).filePath(roots.first() + "/good.txt")));
    EXPECT_FALSE(QFile::exists(QDir(folder()).filePath(roots.first() + "/broken.txt")));

    // The next run tries it again; once the server sends it whole, 0.
    ASSERT_EQ(http_send(m_server->url() + "__fake/fault", "DELETE").status, 204);
    const CliRun mended = run({ "console", "--sync-and-quit" }, RUN_TIMEOUT_MS);
    EXPECT_EQ(mended.code, 0) << said(mended).toStdString();
    EXPECT_TRUE(QFile::exists(QDir(folder()).filePath(roots.first() + "/broken.txt")));
}

} // namespace
} // namespace qferrow::testing
