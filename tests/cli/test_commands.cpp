// The command handlers of the built program and their exit codes.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

using Commands = CliFixture;

TEST_F(Commands, UninstallBuildsNoManagerAndOpensNoTraceFile)
{
    EXPECT_EQ(run({ "uninstall" }).code, 0);
    EXPECT_FALSE(QFile::exists(QDir(app_home()).filePath("manager.db")));
    // The short-lived integration was built (its emblems are copied in every
    // build); a development run unregisters nothing and writes no desktop entry.
    EXPECT_EQ(QDir(QDir(home()).filePath(".local/share/icons")).entryList(QDir::Files).size(), 6);
    EXPECT_FALSE(QFile::exists(QDir(home()).filePath(".local/share/applications")));
    EXPECT_FALSE(QFile::exists(QDir(app_home()).filePath("logs/segfault.log")));
    EXPECT_TRUE(run({ "clean-folder", "--local-folder", work() }).code == 0);
    EXPECT_TRUE(QFile::exists(QDir(app_home()).filePath("logs/segfault.log")));
}

TEST_F(Commands, FolderThatNoAccountUsesEndsWithOne)
{
    const QString folder = QDir(home()).filePath("Nobody");
    QDir().mkpath(folder);
    const QStringList cases[] = {
        { "unbind-server", "--local-folder", folder },
        // Without --local-folder: the default folder, which no account can use yet.
        { "unbind-server" },
        { "bind-root", "/default-domain/workspaces/ws", "--local-folder", folder },
        { "unbind-root", "/default-domain/workspaces/ws", "--local-folder", folder },
    };
    for (const QStringList& arguments : cases) {
        const CliRun result = run(arguments);
        EXPECT_EQ(result.code, 1) << arguments.join(' ').toStdString() << "\n"
                                  << result.err.toStdString();
    }
    EXPECT_TRUE(log_text().contains(
        QStringLiteral("No engine registered for local folder '%1'").arg(folder)));

    const CliRun clean = run({ "clean-folder" });
    EXPECT_EQ(clean.code, 1);
    EXPECT_EQ(clean.out.trimmed(), "A folder must be specified");
    EXPECT_EQ(run({ "clean-folder", "--local-folder", folder }).code, 0);

    // A context action on an unmanaged file warns and still ends with 0.
    const QString file = QDir(folder).filePath("note.txt");
    QFile(file).open(QIODevice::WriteOnly);
    EXPECT_EQ(run({ "access-online", "--file", file }).code, 0);
    EXPECT_EQ(run({ "edit-metadata", "--file", file }).code, 0);
    EXPECT_EQ(run({ "copy-share-link", "--file", file }).code, 0);
    EXPECT_TRUE(log_text().contains("is not handled by the Quarmo server or is not synchronized"));
}

TEST_F(Commands, FailedManagerMigrationEndsWithZeroAndSaysWhy)
{
    QDir().mkpath(app_home());
    {
        // Tables but no Configuration: the initial migration meets a table that exists.
        SQLite::Database db(QDir(app_home()).filePath("manager.db").toStdString(),
            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE Engines (uid VARCHAR, engine VARCHAR NOT NULL, name VARCHAR, "
                "local_folder VARCHAR NOT NULL UNIQUE, PRIMARY KEY (uid))");
    }
    const CliRun result = run({ "unbind-server" });
    EXPECT_EQ(result.code, 0) << result.err.toStdString();
    EXPECT_TRUE(result.err.isEmpty() || !result.err.contains("stopped on an error"))
        << result.err.toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains("could not be migrated")) << log.toStdString();
    EXPECT_FALSE(log.contains("No engine registered"));
}

TEST_F(Commands, BindServerAndUnbindServerAgainstTheFakeServer)
{
    const QString seed = QDir(home()).filePath("seed.json");
    QFile seed_file(seed);
    seed_file.open(QIODevice::WriteOnly);
    seed_file.write(R"({"folders": ["/default-domain/workspaces/ws"]})");
    seed_file.close();
    FakeServerProcess server(seed);
    ASSERT_FALSE(server.url().isEmpty());
    const QString folder = QDir(home()).filePath("Quarmo Sync");

    // With a password: the credentials are checked and a token is stored.
    const CliRun bound = run({ "bind-server", "Administrator", server.url(), "--password",
        "Administrator", "--local-folder", folder });
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString() << log_text().toStdString();
    // The folder is taken now.
    const CliRun again = run({ "bind-server", "Administrator", server.url(), "--local-folder",
        QDir(folder).filePath("inner") });
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(again.err.contains(
        QStringLiteral("qferrow bind-server: error: '%1' is the home folder, or an account "
                       "already uses it")
            .arg(QDir(folder).filePath("inner"))))
        << again.err.toStdString();
    EXPECT_FALSE(again.err.contains("installation is broken")) << again.err.toStdString();

    // A wrong password is refused by the server and leaves nothing bound.
    const QString other = QDir(home()).filePath("Other");
    const CliRun refused = run({ "bind-server", "Administrator", server.url(), "--password",
        "wrong", "--local-folder", other });
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", other }).code, 1);

    // The stored token serves the later commands.
    EXPECT_EQ(
        run({ "bind-root", "/default-domain/workspaces/ws", "--local-folder", folder }).code, 0);
    EXPECT_EQ(
        run({ "unbind-root", "/default-domain/workspaces/ws", "--local-folder", folder }).code, 0);
    const QByteArray requests = http_get(server.url() + "__fake/requests");
    EXPECT_EQ(requests.count("QuarmoFerrow.SetSynchronization"), 2) << requests.toStdString();

    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 0);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 1);

    // Without a password nothing is asked of the server.
    EXPECT_EQ(
        run({ "bind-server", "Administrator", server.url(), "--local-folder", folder }).code, 0);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 0);
    EXPECT_FALSE(log_text().contains("password='Administrator'"));
}

// What the server is told of the machine's locale ("os.locale" of the
// global metrics header): the language and encoding of the environment's
// character-type locale, already in the first request of the process.
TEST_F(Commands, TheServerIsToldTheLocaleOfTheEnvironment)
{
    FakeServerProcess server;
    ASSERT_FALSE(server.url().isEmpty());
    // A fresh machine has no locale but C.UTF-8: one made from the system's
    // sources, in a folder of the test's own.
    const QString locales = QDir(home()).filePath("locales");
    QDir().mkpath(locales);
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
        { "-i", "fr_FR", "-f", "UTF-8", QDir(locales).filePath("fr_FR.UTF-8") });
    ASSERT_TRUE(localedef.waitForFinished(60000));
    ASSERT_TRUE(QFile::exists(QDir(locales).filePath("fr_FR.UTF-8/LC_CTYPE")))
        << localedef.readAllStandardError().toStdString();
    set_environment("LOCPATH", locales);
    for (const char* name : { "LC_ALL", "LANG", "LANGUAGE" })
        set_environment(name, std::nullopt);

    const struct
    {
        const char* ctype;
        const char* told;
    } cases[] = { { "fr_FR.UTF-8", "fr_FR.UTF-8" }, { "C.UTF-8", ".UTF-8" } };
    for (const auto& c : cases) {
        set_environment("LC_CTYPE", QString::fromLatin1(c.ctype));
        http_send(server.url() + "__fake/requests", "DELETE");
        // Refused, the token request is made all the same.
        run({ "bind-server", "Administrator", server.url(), "--password", "wrong", "--local-folder",
            QDir(home()).filePath("Sync") });
        const QJsonArray requests
            = QJsonDocument::fromJson(http_get(server.url() + "__fake/requests")).array();
        ASSERT_FALSE(requests.isEmpty()) << c.ctype;
        const QString global = requests.first()
                                   .toObject()
                                   .value("headers")
                                   .toObject()
                                   .value("QM-metric-ferrow-global")
                                   .toString();
        EXPECT_EQ(
            QJsonDocument::fromJson(global.toUtf8()).object().value("os.locale").toString(), c.told)
            << c.ctype << ": " << global.toStdString();
    }
}

} // namespace
} // namespace qferrow::testing

namespace qferrow::testing {
namespace {

// Headless, end to end: a seeded server tree comes down, a local tree goes
// up, and sync-and-quit ends the run with 0 once both are done.
TEST_F(Commands, ConsoleSyncAndQuitSynchronisesBothWays)
{
    const QString seed = QDir(home()).filePath("seed.json");
    QFile seed_file(seed);
    seed_file.open(QIODevice::WriteOnly);
    seed_file.write(R"({"folders": ["/default-domain/workspaces/ws/docs"],
        "files": [{"path": "/default-domain/workspaces/ws/a.txt", "content": "from the server"},
                  {"path": "/default-domain/workspaces/ws/docs/b.txt", "content": "bee"}],
        "roots": [{"path": "/default-domain/workspaces/ws", "user": "Administrator"}]})");
    seed_file.close();
    FakeServerProcess server(seed);
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    const CliRun bound = run({ "bind-server", "Administrator", server.url(), "--password",
        "Administrator", "--local-folder", folder });
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString();

    const CliRun first = run({ "console", "--sync-and-quit" }, 120000);
    ASSERT_EQ(first.code, 0) << first.err.toStdString() << log_text().right(4000).toStdString();
    // The local root is named after the server folder and its parents.
    const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1) << log_text().right(6000).toStdString();
    EXPECT_TRUE(roots.first().endsWith("ws")) << roots.first().toStdString();
    const QString root = QDir(folder).filePath(roots.first());
    QFile down(QDir(root).filePath("docs/b.txt"));
    ASSERT_TRUE(down.open(QIODevice::ReadOnly))
        << "the server tree did not come down: "
        << QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(',').toStdString()
        << log_text().right(6000).toStdString();
    EXPECT_EQ(down.readAll(), "bee");

    QDir().mkpath(QDir(root).filePath("local/deep"));
    QFile up(QDir(root).filePath("local/deep/c.txt"));
    ASSERT_TRUE(up.open(QIODevice::WriteOnly));
    up.write("from the desktop");
    up.close();
    const CliRun second = run({ "console", "--sync-and-quit" }, 120000);
    ASSERT_EQ(second.code, 0) << second.err.toStdString();
    const QByteArray tree = http_get(server.url() + "__fake/tree");
    EXPECT_TRUE(tree.contains("/default-domain/workspaces/ws/local/deep/c.txt")
        || tree.contains("\"title\":\"c.txt\""))
        << tree.toStdString();
}

// A script is not left waiting for a server that is not there: the run says
// which account cannot reach its server and ends with a status of its own.
TEST_F(Commands, ConsoleSyncAndQuitWithTheServerDownEndsNonZero)
{
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    {
        FakeServerProcess server;
        ASSERT_FALSE(server.url().isEmpty());
        const CliRun bound = run({ "bind-server", "Administrator", server.url(), "--password",
            "Administrator", "--local-folder", folder });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    }
    const CliRun result = run({ "console", "--sync-and-quit" }, 120000);
    EXPECT_EQ(result.code, 3) << result.err.toStdString() << log_text().right(4000).toStdString();
    EXPECT_TRUE(result.err.contains("cannot reach its server")) << result.err.toStdString();
}

} // namespace
} // namespace qferrow::testing
