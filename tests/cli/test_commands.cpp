// The command handlers of the built program and their exit codes.
#include <QDir>
#include <QFile>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

using Commands = CliFixture;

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
    FakeServerProcess server;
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
    EXPECT_TRUE(again.err.contains("FolderAlreadyUsed")) << again.err.toStdString();

    // A wrong password is refused by the server and leaves nothing bound.
    const QString other = QDir(home()).filePath("Other");
    const CliRun refused = run({ "bind-server", "Administrator", server.url(), "--password",
        "wrong", "--local-folder", other });
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", other }).code, 1);

    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 0);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 1);

    // Without a password nothing is asked of the server.
    EXPECT_EQ(
        run({ "bind-server", "Administrator", server.url(), "--local-folder", folder }).code, 0);
    EXPECT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 0);
    EXPECT_FALSE(log_text().contains("password='Administrator'"));
}

} // namespace
} // namespace qferrow::testing
