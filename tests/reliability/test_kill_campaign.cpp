// The kill campaign: a headless synchronisation of a few hundred files killed
// with SIGKILL at seeded random moments and started again each time. At the
// end both trees are equal, every file is there once with its content, and
// every database still passes SQLite's integrity check.
#include <map>
#include <random>

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "../cli/cli_fixture.h"
#include "support/trees.h"

namespace qferrow::testing {
namespace {

constexpr char WS[] = "/default-domain/workspaces/ws";
constexpr int SERVER_FILES = 150;
constexpr int LOCAL_FILES = 150;
constexpr int KILLS = 20;

// The server tree under WS by titles, as the local root mirrors it, and the
// title paths seen twice.
Tree server_tree(const QString& url, const QString& local_root_name, QStringList& duplicates)
{
    Tree tree;
    QMap<QString, QString> titles;
    const QJsonArray all = QJsonDocument::fromJson(http_get(url + "__fake/tree")).array();
    for (const auto& value : all) {
        const QJsonObject doc = value.toObject();
        const QString path = doc.value("path").toString();
        if (doc.value("trashed").toBool() || !path.startsWith(QString(WS)))
            continue;
        if (path == WS) {
            titles.insert(path, local_root_name);
            tree.insert(local_root_name, "folder");
            continue;
        }
        const QString rel
            = titles.value(path.section('/', 0, -2)) + '/' + doc.value("title").toString();
        titles.insert(path, rel);
        if (tree.contains(rel))
            duplicates << rel;
        tree.insert(rel,
            doc.value("folderish").toBool() ? QStringLiteral("folder")
                                            : doc.value("digest").toString());
    }
    return tree;
}

// A tree as GoogleTest prints it readably.
std::map<std::string, std::string> readable(const Tree& tree)
{
    std::map<std::string, std::string> out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        out.emplace(it.key().toStdString(), it.value().toStdString());
    return out;
}

// QFERROW_KILL_SEED gives other kill moments; a failure names its seed.
unsigned campaign_seed()
{
    bool ok = false;
    const unsigned seed = qEnvironmentVariable("QFERROW_KILL_SEED").toUInt(&ok);
    return ok ? seed : 20261216;
}

class KillCampaign : public CliFixture
{
};

TEST_F(KillCampaign, KilledSyncsEndWithEqualTreesAndSoundDatabases)
{
    SCOPED_TRACE("QFERROW_KILL_SEED=" + std::to_string(campaign_seed()));
    QJsonArray folders, files;
    for (int i = 0; i < 10; ++i)
        folders.append(QString("%1/s%2").arg(WS).arg(i));
    for (int i = 0; i < SERVER_FILES; ++i) {
        files.append(
            QJsonObject { { "path", QString("%1/s%2/file%3.txt").arg(WS).arg(i % 10).arg(i) },
                { "content", QString("server file %1\n").arg(i).repeated(20) } });
    }
    const QJsonObject seed { { "folders", folders }, { "files", files },
        { "roots", QJsonArray { QJsonObject { { "path", WS }, { "user", "Administrator" } } } } };
    const QString seed_path = QDir(home()).filePath("seed.json");
    QFile seed_file(seed_path);
    ASSERT_TRUE(seed_file.open(QIODevice::WriteOnly));
    seed_file.write(QJsonDocument(seed).toJson());
    seed_file.close();
    FakeServerProcess server(seed_path);
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    ASSERT_EQ(run({ "bind-server", "Administrator", server.url(), "--password", "Administrator",
                      "--local-folder", folder })
                  .code,
        0);

    std::mt19937 random(campaign_seed()); // seeded: a failure replays
    std::uniform_int_distribution<int> moment(300, 4000);
    auto kill_at_random = [&](int round) {
        auto process = start({ "console" });
        ASSERT_TRUE(process->waitForStarted());
        QThread::msleep(moment(random));
        process->kill();
        ASSERT_TRUE(process->waitForFinished(10000)) << "round " << round;
    };

    // Killed while the server tree comes down.
    for (int round = 0; round < KILLS / 2; ++round)
        kill_at_random(round);
    const CliRun down = run({ "console", "--sync-and-quit" }, 240000);
    ASSERT_EQ(down.code, 0) << down.err.toStdString();
    const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1);
    const QString root = QDir(folder).filePath(roots.first());

    // Killed while a local tree goes up.
    for (int i = 0; i < LOCAL_FILES; ++i) {
        const QString path = QDir(root).filePath(QString("l%1/local%2.txt").arg(i % 10).arg(i));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QString("local file %1\n").arg(i).repeated(20).toUtf8());
    }
    for (int round = KILLS / 2; round < KILLS; ++round)
        kill_at_random(round);
    const CliRun up = run({ "console", "--sync-and-quit" }, 240000);
    ASSERT_EQ(up.code, 0) << up.err.toStdString();

    QStringList duplicates;
    const Tree remote = server_tree(server.url(), roots.first(), duplicates);
    const Tree local = local_tree_of(folder);
    EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(", ").toStdString();
    int local_files = 0;
    for (const auto& digest : local)
        local_files += digest != "folder";
    EXPECT_EQ(local_files, SERVER_FILES + LOCAL_FILES);
    EXPECT_EQ(readable(local), readable(remote));

    QDirIterator databases(app_home(), { "*.db" }, QDir::Files);
    int checked = 0;
    while (databases.hasNext()) {
        SQLite::Database db(databases.next().toStdString(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        ++checked;
    }
    EXPECT_GE(checked, 2); // the manager's and the account's
}

} // namespace
} // namespace qferrow::testing
