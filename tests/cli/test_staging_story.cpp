// A user whose synchronised folder lies on a disk that others share (a 1777
// folder on another volume than the home), where another user made the
// staging folder's place first: the client refuses it, stages in the home
// instead, and the other user neither sees the downloads nor makes the
// client write or delete through a link. Both users are the tests' own; the
// client is the built program, run as one of them.
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "support/outside_tree.h"
#include "support/unprivileged.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");
const QByteArray KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 the server's key\n";
const QByteArray REPORT = "quarterly report\n";

dev_t device_of(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// The entries below `folder` that `user` owns, links not followed.
QStringList owned_by(const QString& folder, uid_t user)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == user)
            found << path;
    }
    return found;
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What the other user made before the client's first run.
enum class Trap {
    OpenTmp, // its own ".quarmo-ferrow/.tmp", open to all
    LinkedTmp, // ".quarmo-ferrow/.tmp" a link to a folder of its own, open to all
};

struct TrapCase
{
    const char* name;
    Trap trap;
};

class SharedDiskStaging : public CliFixture, public ::testing::WithParamInterface<TrapCase>
{
};

TEST_P(SharedDiskStaging, AnotherUsersStagingIsRefused)
{
    if (!can_act_as_users())
        GTEST_SKIP() << "acting as two users needs root (CI runs as root)";
    const Trap trap = GetParam().trap;
    // A memory file system: a volume other than the home's.
    QTemporaryDir shared(QStringLiteral("/dev/shm/qferrow-shared-XXXXXX"));
    ASSERT_TRUE(shared.isValid());
    ASSERT_NE(device_of(shared.path()), device_of(home())) << "the home lies in /dev/shm";
    if (::setxattr(QFile::encodeName(shared.path()).constData(), "user.qferrow-probe", "1", 1, 0)
        != 0)
        GTEST_SKIP() << "no user extended attributes in /dev/shm on this kernel";
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const QString folder = shared.path() + QStringLiteral("/Quarmo Sync");
    const QString base = shared.path() + QStringLiteral("/.quarmo-ferrow");
    const QString loot = shared.path() + QStringLiteral("/loot");

    const QJsonObject seed { { "folders", QJsonArray { WS } },
        { "files",
            QJsonArray { QJsonObject { { "path", WS + "/authorized_keys" },
                             { "content", QString::fromUtf8(KEY) } },
                QJsonObject {
                    { "path", WS + "/report.txt" }, { "content", QString::fromUtf8(REPORT) } } } },
        { "roots", QJsonArray { QJsonObject { { "path", WS }, { "user", "Administrator" } } } } };
    FakeServerProcess server(write_seed(QJsonDocument(seed).toJson()));
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\n");

    // The user's own secrets, which a link may point to.
    const QString ssh = QDir(home()).filePath(".ssh");
    QDir().mkpath(ssh);
    QFile known(ssh + "/known_hosts");
    ASSERT_TRUE(known.open(QIODevice::WriteOnly));
    known.write("server.example ssh-ed25519 AAAA\n");
    known.close();
    ASSERT_TRUE(give_to({ home() }, USER_B));
    const Snapshot secrets = snapshot_of(ssh);

    // The other user comes first.
    ASSERT_EQ(run_as(USER_A,
                  [&]() -> std::string {
                      // Open to all: modes set past the umask.
                      const auto open_folder = [](const QString& path) {
                          const QByteArray name = QFile::encodeName(path);
                          return ::mkdir(name.constData(), 0777) == 0
                              && ::chmod(name.constData(), 0777) == 0;
                      };
                      if (!open_folder(base))
                          return "mkdir";
                      if (trap == Trap::OpenTmp)
                          return open_folder(base + "/.tmp") ? "" : "mkdir .tmp";
                      return open_folder(loot)
                              && ::symlink(QFile::encodeName(loot).constData(),
                                     QFile::encodeName(base + "/.tmp").constData())
                                  == 0
                          ? ""
                          : "link .tmp";
                  }),
        "");

    set_user(USER_B);
    const CliRun bound = run({ "bind-server", "Administrator", server.url(), "--password",
        "Administrator", "--local-folder", folder });
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString() << log_text().toStdString();
    QDirIterator databases(app_home(), { "qferrow_*.db" }, QDir::Files);
    ASSERT_TRUE(databases.hasNext());
    const QString uid = QFileInfo(databases.next()).completeBaseName().mid(8);

    // Once it knows the account's name, the other user puts a link to the
    // user's secrets there, moving away whatever the client made.
    ASSERT_EQ(run_as(USER_A,
                  [&]() -> std::string {
                      const QByteArray place = QFile::encodeName(base + "/.tmp/" + uid);
                      struct stat st;
                      if (::lstat(place.constData(), &st) == 0
                          && ::rename(place.constData(), (place + ".moved").constData()) != 0)
                          return "rename";
                      return ::symlink(QFile::encodeName(ssh).constData(), place.constData()) == 0
                          ? ""
                          : "link";
                  }),
        "");

    // The client runs until both files are down, then is asked to stop.
    const auto console = start({ "console" });
    const auto root = [&] {
        const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return roots.size() == 1 ? QDir(folder).filePath(roots.first()) : QString();
    };
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && console->state() == QProcess::Running
        && !(read_file(root() + "/authorized_keys") == KEY
            && read_file(root() + "/report.txt") == REPORT))
        QThread::msleep(50);
    // Time for a last write of the watchers, were one to follow.
    QThread::msleep(500);
    console->terminate();
    EXPECT_TRUE(console->waitForFinished(30000));
    const CliRun unbound = run({ "unbind-server", "--local-folder", folder });
    set_user(std::nullopt);
    const QString log = log_text();

    EXPECT_EQ(console->exitCode(), 0) << console->readAllStandardError().toStdString();
    ASSERT_FALSE(root().isEmpty()) << log.right(6000).toStdString();
    EXPECT_EQ(read_file(root() + "/authorized_keys"), KEY) << log.right(6000).toStdString();
    EXPECT_EQ(read_file(root() + "/report.txt"), REPORT);
    EXPECT_EQ(QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList({ "authorized_keys", "report.txt" }));
    EXPECT_EQ(unbound.code, 0) << unbound.err.toStdString();

    // Nothing written into the user's secrets, nothing deleted from them.
    EXPECT_EQ(snapshot_of(ssh), secrets);
    // Nothing of the user's in the other user's places.
    EXPECT_EQ(owned_by(base, USER_B), QStringList());
    EXPECT_EQ(owned_by(loot, USER_B), QStringList());
    EXPECT_TRUE(
        log.contains(QStringLiteral("Refusing the download folder %1/.tmp/%2").arg(base, uid)))
        << log.right(6000).toStdString();
    // The server holds its two documents, nothing of the staging.
    int documents = 0;
    for (const auto& value :
        QJsonDocument::fromJson(http_get(server.url() + "__fake/tree")).array())
        documents += value.toObject().value("path").toString().startsWith(WS + '/');
    EXPECT_EQ(documents, 2);
}

INSTANTIATE_TEST_SUITE_P(Traps, SharedDiskStaging,
    ::testing::Values(
        TrapCase { "OpenTmp", Trap::OpenTmp }, TrapCase { "LinkedTmp", Trap::LinkedTmp }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qferrow::testing
