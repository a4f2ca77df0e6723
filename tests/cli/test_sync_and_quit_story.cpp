// `console --sync-and-quit` as a script uses it: the run ends once what it
// found on the server is down, and a fault that outlives the first restart
// of a worker ends the run with a status of its own instead of never.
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
    } cases[] = {
        { "a read-only account database",
            QStringLiteral("mount --bind '%1' '%1'\nmount -o remount,ro,bind '%1' '%1'")
                .arg(database),
            "readonly" },
        // The home folder on a disk of its own that fills up once the
        // program has started. The log is kept aside.
        { "a full disk under the home folder",
            QStringLiteral("cp -a '%1' '%2'\nmount -t tmpfs -o size=4m tmpfs '%1'\n"
                           "cp -a '%2'/. '%1'/\nmount --bind '%2/logs' '%1/logs'\n"
                           "(sleep 2; dd if=/dev/zero of='%1/filler' bs=4k 2>/dev/null) &")
                .arg(app, saved),
            "full" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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

} // namespace
} // namespace qferrow::testing
