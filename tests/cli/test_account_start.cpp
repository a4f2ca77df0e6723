// Headless runs after something happened to one account while the program
// was stopped: that account stays stopped and says why, the other one
// synchronises, and the run ends with a status of its own.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

const char SEED[] = R"({"folders": ["/default-domain/workspaces/ws"],
    "files": [{"path": "/default-domain/workspaces/ws/a.txt", "content": "from the server"}],
    "roots": [{"path": "/default-domain/workspaces/ws", "user": "Administrator"},
              {"path": "/default-domain/workspaces/ws", "user": "Other"}]})";
// A file that another user adds on the server between two runs.
const QJsonObject AFTER { { "path", "/default-domain/workspaces/ws/after.txt" },
    { "content", "later" } };

class AccountStart : public CliFixture
{
protected:
    QString seed()
    {
        const QString path = QDir(home()).filePath("seed.json");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(SEED);
        return path;
    }

    // One user a server: the same user cannot be bound twice on one server.
    void bind(const QString& url, const QString& folder, const QString& user = "Administrator")
    {
        const CliRun bound
            = run({ "bind-server", user, url, "--password", user, "--local-folder", folder });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    }

    // The synchronised root below an account's folder ("...ws"), or "".
    static QString root_of(const QString& folder)
    {
        const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return roots.size() == 1 ? QDir(folder).filePath(roots.first()) : QString();
    }

    CliRun sync_and_quit() { return run({ "console", "--sync-and-quit" }, 120000); }
};

// Swapped for a link while stopped, the folder used to end the whole run
// ("MissingXattrSupport ... the entire installation is broken").
TEST_F(AccountStart, AFolderSwappedForALinkStopsOnlyItsAccount)
{
    FakeServerProcess server(seed(), { "Other:Other" });
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString linked = QDir(home()).filePath("Linked");
    const QString other = QDir(home()).filePath("Other");
    bind(server.url(), linked);
    bind(server.url(), other, "Other");
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    ASSERT_TRUE(QFileInfo(root_of(other) + "/a.txt").isFile());
    ASSERT_TRUE(QFileInfo(root_of(linked) + "/a.txt").isFile());

    const QString outside = QDir(home()).filePath("outside");
    QDir().mkpath(outside);
    ASSERT_TRUE(QDir().rename(linked, linked + ".real"));
    ASSERT_TRUE(QFile::link(outside, linked));
    ASSERT_EQ(http_send(server.url() + "__fake/file", "POST", AFTER).status, 201);

    const CliRun second = sync_and_quit();
    EXPECT_EQ(second.code, 4) << second.err.toStdString() << log_text().right(4000).toStdString();
    EXPECT_FALSE(second.err.contains("MissingXattrSupport")) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains("the local folder is a symbolic link"))
        << second.err.toStdString();
    EXPECT_TRUE(QFileInfo(root_of(other) + "/after.txt").isFile())
        << "the other account did not synchronise";
    // Nothing was written through the link, nothing deleted on the server.
    EXPECT_TRUE(QDir(outside).isEmpty());
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    const QByteArray tree = http_get(server.url() + "__fake/tree");
    EXPECT_TRUE(tree.contains("/default-domain/workspaces/ws/a.txt")) << tree.toStdString();
    EXPECT_FALSE(tree.contains("\"trashed\":true")) << tree.toStdString();
}

// A server that refuses the stored token (revoked meanwhile) used to end the
// run with "Unauthorized" from the engine's construction.
TEST_F(AccountStart, ARefusedTokenAsksForALoginAndTheOtherAccountRuns)
{
    FakeServerProcess refusing(seed());
    FakeServerProcess answering(seed());
    ASSERT_FALSE(refusing.url().isEmpty());
    ASSERT_FALSE(answering.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString refused = QDir(home()).filePath("Refused");
    const QString other = QDir(home()).filePath("Other");
    bind(refusing.url(), refused);
    bind(answering.url(), other);
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();

    ASSERT_EQ(http_send(refusing.url() + "__fake/fault", "POST",
                  QJsonObject { { "route", "site/api/v1" }, { "status", 401 }, { "count", -1 } })
                  .status,
        204);
    ASSERT_EQ(http_send(answering.url() + "__fake/file", "POST", AFTER).status, 201);

    const CliRun second = sync_and_quit();
    EXPECT_EQ(second.code, 4) << second.err.toStdString() << log_text().right(4000).toStdString();
    EXPECT_TRUE(second.err.contains("log in again")) << second.err.toStdString();
    EXPECT_TRUE(log_text().contains("Setting invalid credentials"));
    EXPECT_TRUE(QFileInfo(root_of(other) + "/after.txt").isFile())
        << "the other account did not synchronise";
    EXPECT_TRUE(QFileInfo(root_of(refused) + "/a.txt").isFile());
}

} // namespace
} // namespace qferrow::testing
