// A Direct Transfer of 1,000 files whose process is killed with SIGKILL
// halfway, then run again: the session completes and every file is on the
// server once, with its content. The process is tests/.../dt_child.cpp; the
// fake server runs here.
#include <map>
#include <string>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "fakeserver/fake_server.h"
#include "quarmo/http.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

// Parent of every transferred tree. The tests pass it to the child as the target and look for the
// result at this path plus the source folder's name.
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Server path -> how many documents hold it, with their digests, by titles
// below `root` (root's own title first).
struct ServerItems
{
    // A second document with the same title path raises this to 2. The digest map alone would hide
    // it, since the later digest replaces the earlier one.
    std::map<std::string, int> count;
    std::map<std::string, std::string> digest;
};

// Keys are built from titles, not from server paths, so two documents with one title in one folder
// meet on the same key even though their paths differ. For the root WS/Thousand, a file is listed
// as "Thousand/folder 3/file 7.txt", which is the form of the keys in the tests' local maps.
ServerItems server_items(const qmfake::FakeServer& server, const QString& root)
{
    ServerItems items;
    QMap<QString, QString> titles; // server path -> title path
    const QString parent = root.section(QLatin1Char('/'), 0, -2);
    for (const QJsonValue& value : server.tree()) {
        const QJsonObject doc = value.toObject();
        const QString path = doc.value(QLatin1String("path")).toString();
        // A trashed document must not count as a second copy.
        if (doc.value(QLatin1String("trashed")).toBool())
            continue;
        // The slash keeps out a sibling whose name merely begins like the root, such as
        // "Thousand2" beside "Thousand".
        if (path != root && !path.startsWith(root + QLatin1Char('/')))
            continue;
        const QString above = path.section(QLatin1Char('/'), 0, -2);
        const QString title = doc.value(QLatin1String("title")).toString();
        // The folder's own title path must already be in the map, so this relies on tree() giving
        // a folder before its content. Otherwise the result would start with a bare slash and
        // match no local key.
        const QString rel = above == parent ? title : titles.value(above) + '/' + title;
        titles.insert(path, rel);
        items.count[rel.toStdString()] += 1;
        // Folders get the same fixed word that the tests store for local folders, so one map
        // comparison covers both kinds.
        items.digest[rel.toStdString()] = doc.value(QLatin1String("folderish")).toBool()
            ? "folder"
            : doc.value(QLatin1String("digest")).toString().toStdString();
    }
    return items;
}

int files_on(const qmfake::FakeServer& server)
{
    int files = 0;
    for (const QJsonValue& value : server.tree()) {
        const QJsonObject doc = value.toObject();
        if (!doc.value(QLatin1String("folderish")).toBool()
            && doc.value(QLatin1String("path")).toString().startsWith(WS + QLatin1Char('/')))
            ++files;
    }
    return files;
}

// The order is positional: account folder, server address, mode, then what the mode needs. "start"
// gets the source, the target path and its uid. "resume" gets nothing more, so the second process
// has to find the session in the account folder.
QStringList child_arguments(const QString& home, const qmfake::FakeServer& server,
    const QString& mode, const QStringList& more = {})
{
    return QStringList { home, server.url(), mode } + more;
}

TEST(DirectTransferKill, AKilledTransferOfAThousandFilesCompletesAfterARestart)
{
    testing::TempHome home;
    qmfake::FakeServer server;
    const QString ws_uid = server.create_folder(WS);

    constexpr int FOLDERS = 10;
    constexpr int FILES = 100;
    const QString source = home.file(QStringLiteral("chosen/Thousand"));
    // Compared as a whole with the server's map, so a missing, extra or altered item fails. It
    // ends up with 1 root, 10 folders and 1,000 files, 1,011 entries.
    std::map<std::string, std::string> local; // title path -> digest
    local["Thousand"] = "folder";
    for (int f = 0; f < FOLDERS; ++f) {
        const QString folder = QStringLiteral("folder %1").arg(f);
        QDir().mkpath(source + QLatin1Char('/') + folder);
        local[("Thousand/" + folder).toStdString()] = "folder";
        for (int i = 0; i < FILES; ++i) {
            const QString name = folder + QStringLiteral("/file %1.txt").arg(i);
            // The name inside the content gives each file its own digest, so content stored under
            // the wrong title shows up. The padding runs from 0 bytes for file 0 to 693 bytes for
            // file 99.
            const QByteArray content
                = QByteArray("content of ") + name.toUtf8() + QByteArray(i * 7, 'x');
            QFile file(source + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
            local[("Thousand/" + name).toStdString()]
                = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString();
        }
    }
    // Both processes must get this same folder, because it is the only state handed from the
    // killed run to the next one.
    const QString account = home.file(QStringLiteral("account"));

    QProcess first;
    first.setProgram(QStringLiteral(DT_CHILD));
    first.setArguments(
        child_arguments(account, server, QStringLiteral("start"), { source, WS, ws_uid }));
    first.setStandardOutputFile(home.file(QStringLiteral("first.log")));
    // Both streams share one log, so this one is opened for appending; the default mode would
    // truncate the file.
    first.setStandardErrorFile(home.file(QStringLiteral("first.log")), QIODevice::Append);
    first.start();
    ASSERT_TRUE(first.waitForStarted());

    // Killed once the server has some of the files.
    QDeadlineTimer guard(20000);
    int before = 0;
    while ((before = files_on(server)) < 100 && !guard.hasExpired()
        && first.state() == QProcess::Running)
        QThread::msleep(2);
    // On Unix this is SIGKILL, which the child cannot catch, so none of its cleanup runs.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    // Counted again once the process is gone, because more files may have arrived between the last
    // poll and its death.
    before = files_on(server);
    RecordProperty("files_before_kill", before);
    // Also catches a loop that ended on its 20-second limit. Together with the next check it holds
    // the kill to between 100 and 999 files, so the second run has both finished and unfinished
    // work.
    ASSERT_GE(before, 100) << "the first run did not get far enough";
    EXPECT_LT(before, FOLDERS * FILES) << "the first run ended before it was killed";

    QProcess second;
    second.setProgram(QStringLiteral(DT_CHILD));
    second.setArguments(child_arguments(account, server, QStringLiteral("resume")));
    second.setStandardOutputFile(home.file(QStringLiteral("second.log")));
    second.setStandardErrorFile(home.file(QStringLiteral("second.log")), QIODevice::Append);
    second.start();
    ASSERT_TRUE(second.waitForStarted());
    // The explicit limit replaces Qt's default of 30 seconds.
    ASSERT_TRUE(second.waitForFinished(70000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    const ServerItems items = server_items(server, WS + QStringLiteral("/Thousand"));
    EXPECT_EQ(items.digest, local);
    for (const auto& [path, count] : items.count)
        EXPECT_EQ(count, 1) << path;

    quarmo::close_idle_connections();
    server.stop();
}

// Killed right after a session item is stored, before its pair is ended: the
// item is sent again at the next start and must still be listed once.
TEST(DirectTransferKill, AKillRightAfterAnItemIsStoredListsItOnce)
{
    testing::TempHome home;
    qmfake::FakeServer server;
    const QString ws_uid = server.create_folder(WS);
    const QString source = home.file(QStringLiteral("chosen/Hundred"));
    // Ends with 105 entries: the root, 4 folders and 4 times 25 files.
    std::map<std::string, std::string> local; // title path -> digest
    local["Hundred"] = "folder";
    for (int f = 0; f < 4; ++f) {
        const QString folder = QStringLiteral("folder %1").arg(f);
        QDir().mkpath(source + QLatin1Char('/') + folder);
        local[("Hundred/" + folder).toStdString()] = "folder";
        for (int i = 0; i < 25; ++i) {
            const QString name = folder + QStringLiteral("/file %1.txt").arg(i);
            const QByteArray content = QByteArray("content of ") + name.toUtf8();
            QFile file(source + QLatin1Char('/') + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
            local[("Hundred/" + name).toStdString()]
                = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex().toStdString();
        }
    }
    const QString account = home.file(QStringLiteral("account"));

    QProcess first;
    first.setProgram(QStringLiteral(DT_CHILD));
    // The extra last argument is given only in this test. Nothing here calls kill(): the child
    // ends itself, which hits a moment that polling from outside could not.
    first.setArguments(child_arguments(
        account, server, QStringLiteral("start"), { source, WS, ws_uid, QStringLiteral("30") }));
    first.setStandardOutputFile(home.file(QStringLiteral("first.log")));
    first.setStandardErrorFile(home.file(QStringLiteral("first.log")), QIODevice::Append);
    first.start();
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(first.waitForFinished(70000));
    // Qt reports a process ended by a signal as CrashExit. After a normal end there would be
    // nothing to resume, so the test stops here.
    ASSERT_EQ(first.exitStatus(), QProcess::CrashExit) << "it did not kill itself";

    QProcess second;
    second.setProgram(QStringLiteral(DT_CHILD));
    second.setArguments(child_arguments(account, server, QStringLiteral("resume")));
    second.setStandardOutputFile(home.file(QStringLiteral("second.log")));
    second.setStandardErrorFile(home.file(QStringLiteral("second.log")), QIODevice::Append);
    second.start();
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(second.waitForFinished(70000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    // The session's item list is checked inside the child and comes back as its exit code. The
    // server's tree, checked below, cannot show an item listed twice.
    EXPECT_EQ(second.exitCode(), 0) << "5: an item listed twice, 6: list and count differ";

    const ServerItems items = server_items(server, WS + QStringLiteral("/Hundred"));
    EXPECT_EQ(items.digest, local);
    for (const auto& [path, count] : items.count)
        EXPECT_EQ(count, 1) << path;

    quarmo::close_idle_connections();
    server.stop();
}

} // namespace
} // namespace qferrow
