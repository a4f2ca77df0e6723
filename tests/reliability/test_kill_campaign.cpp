// The kill campaign: a headless synchronisation of a few hundred files killed
// with SIGKILL at seeded random moments and started again each time. At the
// end both trees are equal, every file is there once with its content, and
// every database still passes SQLite's integrity check.
#include <cstdio>
#include <map>
#include <random>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "../cli/cli_fixture.h"
#include "support/trees.h"

namespace qferrow::testing {
namespace {

// Two tests run the client as a child process against a fake server, kill it repeatedly and judge
// what it leaves behind. Both first seed the server, write the configuration and bind the account,
// since the console runs rely on all three. The first test kills after a random delay and compares
// the server's tree, rebuilt from its JSON listing, with the one on disk. The second polls the row
// count of the States table from outside and kills once a random count is reached, so that the
// kill follows the scan's progress and not the clock. All random draws start from campaign_seed.
constexpr char WS[] = "/default-domain/workspaces/ws";
constexpr int SERVER_FILES = 150;
constexpr int LOCAL_FILES = 150;
constexpr int KILLS = 20;

// The server tree under WS by titles, as the local root mirrors it, and the
// title paths seen twice.
Tree server_tree(const QString& url, const QString& local_root_name, QStringList& duplicates)
{
    Tree tree;
    // Maps each server path already seen to its path by titles. A child looks its parent up here,
    // so the listing has to give parents before their children.
    QMap<QString, QString> titles;
    const QJsonArray all = QJsonDocument::fromJson(http_get(url + "__fake/tree")).array();
    for (const auto& value : all) {
        const QJsonObject doc = value.toObject();
        const QString path = doc.value("path").toString();
        if (doc.value("trashed").toBool() || !path.startsWith(QString(WS)))
            continue;
        if (path == WS) {
            // The workspace takes the name of the local root folder in place of its own title, so
            // that the keys of both trees start alike.
            titles.insert(path, local_root_name);
            tree.insert(local_root_name, "folder");
            continue;
        }
        // With a parent mapped to "ws/s3" and the title "file13.txt", the result is
        // "ws/s3/file13.txt".
        const QString rel
            = titles.value(path.section('/', 0, -2)) + '/' + doc.value("title").toString();
        titles.insert(path, rel);
        // Noted before the insert below, which replaces the earlier entry: two documents with one
        // title path would otherwise look like a single one in the tree.
        if (tree.contains(rel))
            duplicates << rel;
        // Folders carry the word "folder" and files their digest, so comparing two trees also
        // compares content.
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
    // An unset or non-numeric variable leaves ok false and gives the fixed default; "0" is a valid
    // seed of its own.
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
    // The remainder spreads the files evenly: file 13 goes to s3, and each of the ten folders gets
    // 15.
    for (int i = 0; i < SERVER_FILES; ++i) {
        files.append(
            QJsonObject { { "path", QString("%1/s%2/file%3.txt").arg(WS).arg(i % 10).arg(i) },
                { "content", QString("server file %1\n").arg(i).repeated(20) } });
    }
    const QJsonObject seed { { "folders", folders }, { "files", files },
        { "roots", QJsonArray { QJsonObject { { "path", WS }, { "user", "Administrator" } } } } };
    FakeServerProcess server(write_seed(QJsonDocument(seed).toJson()));
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    ASSERT_EQ(run({ "bind-server", "Administrator", server.url(), "--password", "Administrator",
                      "--local-folder", folder })
                  .code,
        0);

    std::mt19937 random(campaign_seed()); // seeded: a failure replays
    // Milliseconds between start and kill. The seed repeats these delays, but how far the client
    // gets within them still depends on the machine.
    std::uniform_int_distribution<int> moment(300, 4000);
    auto kill_at_random = [&](int round) {
        auto process = start({ "console" });
        ASSERT_TRUE(process->waitForStarted());
        QThread::msleep(moment(random));
        process->kill();
        // The killed process must be gone before the next round starts another one on the same
        // home folder.
        ASSERT_TRUE(process->waitForFinished(10000)) << "round " << round;
    };

    // Killed while the server tree comes down.
    for (int round = 0; round < KILLS / 2; ++round)
        kill_at_random(round);
    // An undisturbed run completes the download, so the root folder is there to be read and filled
    // below.
    const CliRun down = run({ "console", "--sync-and-quit" }, 240000);
    ASSERT_EQ(down.code, 0) << down.err.toStdString();
    const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1);
    const QString root = QDir(folder).filePath(roots.first());

    // Killed while a local tree goes up.
    for (int i = 0; i < LOCAL_FILES; ++i) {
        const QString path = QDir(root).filePath(QString("l%1/local%2.txt").arg(i % 10).arg(i));
        QDir().mkpath(QFileInfo(path).absolutePath());
        // The file is closed at the end of each pass, so all local content is written before the
        // next kill round begins.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QString("local file %1\n").arg(i).repeated(20).toUtf8());
    }
    // Round numbers go on from 10 to 19, so a failure message also tells which half it came from.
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
    // Equality alone would also hold if both sides had lost the same file; the count of 300 rules
    // that out.
    EXPECT_EQ(local_files, SERVER_FILES + LOCAL_FILES);
    EXPECT_EQ(readable(local), readable(remote));

    QDirIterator databases(app_home(), { "*.db" }, QDir::Files);
    int checked = 0;
    while (databases.hasNext()) {
        SQLite::Database db(databases.next().toStdString(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        ++checked;
    }
    // Without this, a search that found no database would pass with nothing checked.
    EXPECT_GE(checked, 2); // the manager's and the account's
}

// The account database of the one bound account: the file holding States.
QString account_database(const QString& app_home)
{
    QDirIterator databases(app_home, { "*.db" }, QDir::Files);
    while (databases.hasNext()) {
        const QString path = databases.next();
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
        if (db.tableExists("States"))
            return path;
    }
    return {};
}

qint64 committed_pairs(const QString& database)
{
    // Each call opens its own read-only connection, so it sees only what the client has committed.
    try {
        SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM States").getInt64();
    } catch (const SQLite::Exception&) {
        return -1; // busy at that instant
    }
}

TEST_F(KillCampaign, ScansKilledHalfwayEndWithEveryFileRecordedOnce)
{
    // A first scan of thousands of new files, killed each time after some of
    // its transactions were committed: every start scans again what the last
    // one left, and the last full scan records each file and folder once.
    SCOPED_TRACE("QFERROW_KILL_SEED=" + std::to_string(campaign_seed()));
    const QJsonObject seed { { "folders", QJsonArray { QString("%1/s0").arg(WS) } },
        { "roots", QJsonArray { QJsonObject { { "path", WS }, { "user", "Administrator" } } } } };
    FakeServerProcess server(write_seed(QJsonDocument(seed).toJson()));
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\n");
    const QString folder = QDir(home()).filePath("Quarmo Sync");
    ASSERT_EQ(run({ "bind-server", "Administrator", server.url(), "--password", "Administrator",
                      "--local-folder", folder })
                  .code,
        0);
    // This first full run creates the root folder and the account's initial rows, which the
    // baseline below counts.
    ASSERT_EQ(run({ "console", "--sync-and-quit" }, 120000).code, 0);
    const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(roots.size(), 1);
    const QString root = QDir(folder).filePath(roots.first());
    const QString database = account_database(app_home());
    ASSERT_FALSE(database.isEmpty());
    const qint64 before = committed_pairs(database);

    constexpr int FOLDERS = 40;
    constexpr int FILES_PER_FOLDER = 500;
    QSet<QString> expected;
    for (int f = 0; f < FOLDERS; ++f) {
        const QString dir = QString("d%1").arg(f);
        QDir(root).mkpath(dir);
        // Written in the form of the local_path column, with a leading slash and the root's name,
        // for the comparison at the end.
        expected << "/" + roots.first() + "/" + dir;
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            QFile file(QDir(root).filePath(QString("%1/f%2.txt").arg(dir).arg(i)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Every file gets a different number: file 7 of folder 3 holds 1507.
            file.write(QByteArray::number(f * FILES_PER_FOLDER + i));
            expected << QString("/%1/%2/f%3.txt").arg(roots.first(), dir).arg(i);
        }
    }
    // 40 folders and 20,000 files add 20,040 rows to the baseline.
    const qint64 total = before + expected.size();

    std::mt19937 random(campaign_seed());
    int halfway = 0;
    for (int round = 0; round < 6; ++round) {
        const qint64 now = committed_pairs(database);
        // Stopping here keeps the range below valid: with exactly 2,000 rows left, the mark still
        // lies 1 to 1,000 rows ahead.
        if (total - now < 2000)
            break;
        // Killed once the scan committed past a point between here and its end.
        const qint64 mark
            = now + std::uniform_int_distribution<qint64>(1, total - now - 1000)(random);
        auto process = start({ "console" });
        ASSERT_TRUE(process->waitForStarted());
        QElapsedTimer waited;
        waited.start();
        qint64 seen = now;
        // The time limit ends the wait if the scan stalls; the process is then killed wherever it
        // is.
        while (seen < mark && seen < total && waited.elapsed() < 60000) {
            QThread::msleep(2);
            // The maximum discards the -1 of a busy database, so the count never goes backwards.
            seen = std::max(seen, committed_pairs(database));
        }
        process->kill();
        ASSERT_TRUE(process->waitForFinished(10000)) << "round " << round;
        // Counts the kills before the last row was seen. It is only printed, because it depends on
        // the machine's speed.
        halfway += seen < total;
    }
    std::printf("kills during the scan: %d\n", halfway);

    // A last start scans to the end; stopped once every row is there.
    auto process = start({ "console" });
    ASSERT_TRUE(process->waitForStarted());
    QElapsedTimer waited;
    waited.start();
    // A busy database gives -1, which is below the total, so the wait just goes on. Running out of
    // time shows up in the row count checked below.
    while (committed_pairs(database) < total && waited.elapsed() < 120000)
        QThread::msleep(20);
    // Leaves time for surplus rows to appear, which the exact count would then reveal.
    QThread::msleep(500);
    process->kill();
    ASSERT_TRUE(process->waitForFinished(10000));

    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM States").getInt64(), total);
    // One doubled path and one missing path would still give the right total, so doubles are
    // looked for separately.
    SQLite::Statement twice(
        db, "SELECT local_path FROM States GROUP BY local_path HAVING count(*) > 1");
    QStringList doubled;
    while (twice.executeStep())
        doubled << QString::fromStdString(twice.getColumn(0).getString());
    EXPECT_TRUE(doubled.isEmpty()) << doubled.join(", ").toStdString();
    SQLite::Statement paths(db, "SELECT local_path FROM States");
    QSet<QString> recorded;
    while (paths.executeStep())
        recorded << QString::fromStdString(paths.getColumn(0).getString());
    // A subset test, not equality: the table also holds the baseline rows, which are not in the
    // expected set.
    EXPECT_TRUE(recorded.contains(expected)) << (expected - recorded).size() << " missing";
}

} // namespace
} // namespace qferrow::testing
