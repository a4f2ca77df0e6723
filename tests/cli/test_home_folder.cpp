// A home folder that a start cannot write (its disk full, the folder or a
// file of it another user's): one line naming the folder and what to do,
// exit code 1, nothing changed in it, never the "reinstall" screen.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "cli_fixture.h"
#include "support/unprivileged.h"

namespace qferrow::testing {
namespace {

// Every file and folder below `folder` with a digest of its content: what a
// run changed there.
std::map<QString, QByteArray> contents(const QString& folder)
{
    std::map<QString, QByteArray> found;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray digest = "folder";
        if (info.isFile()) {
            QFile file(path);
            digest = file.open(QIODevice::ReadOnly)
                ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()
                : QByteArray("unreadable");
        }
        found[QDir(folder).relativeFilePath(path)] = digest;
    }
    return found;
}

// The names that differ between two listings of `contents`, for the message.
std::string changes(
    const std::map<QString, QByteArray>& before, const std::map<QString, QByteArray>& after)
{
    std::string text;
    for (const auto& [name, digest] : after) {
        const auto was = before.find(name);
        if (was == before.end())
            text += "made " + name.toStdString() + "\n";
        else if (was->second != digest)
            text += "changed " + name.toStdString() + "\n";
    }
    for (const auto& [name, digest] : before) {
        if (!after.count(name))
            text += "removed " + name.toStdString() + "\n";
    }
    return text;
}

class HomeFolder : public CliFixture
{
protected:
    void SetUp() override
    {
        server = std::make_unique<FakeServerProcess>(write_seed(R"({"folders": ["/default-domain/workspaces/ws"],
            "files": [{"path": "/default-domain/workspaces/ws/a.txt", "content": "x"}],
            "roots": [{"path": "/default-domain/workspaces/ws", "user": "Administrator"}]})"));
        ASSERT_FALSE(server->url().isEmpty());
    }

    // A home folder with a bound and synchronised account.
    void make_account()
    {
        write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
        const CliRun bound = run({ "bind-server", "Administrator", server->url(), "--password",
            "Administrator", "--local-folder", QDir(home()).filePath("Sync") });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
        const CliRun synced = run({ "console", "--sync-and-quit" }, 120000);
        ASSERT_EQ(synced.code, 0) << synced.err.toStdString();
    }

    std::unique_ptr<FakeServerProcess> server;
};

// The account's home folder on a small disk that is full, or nearly (less
// than the databases need to write): a copy of it on a tmpfs mounted over it
// in a mount namespace of the run's own. The script writes what the folder
// holds before and after the run, as the file names and digests.
TEST_F(HomeFolder, OnAFullDiskTheStartSaysSoAndChangesNothing)
{
    make_account();
    const QString disk = QDir(home()).filePath("disk");
    QDir().mkpath(disk);
    const struct
    {
        const char* label;
        int left_kib; // the room left on the disk
        bool copied; // the account's home folder, else an empty one (a first start)
    } cases[] = {
        { "full", 0, true },
        { "nearly full", 64, true },
        { "full at the first start", 0, false },
    };
    for (const auto& c : cases) {
        const std::string label = c.label;
        const QString before = QDir(home()).filePath("before.txt");
        const QString after = QDir(home()).filePath("after.txt");
        QFile::remove(before);
        QFile::remove(after);
        const QString list = QStringLiteral(
            "(cd '%1' && find . ! -name filler | sort && find . -type f ! -name filler -exec "
            "sha256sum {} + | sort)")
                                 .arg(app_home());
        const QString script
            = QStringLiteral("set -e\n"
                             "mount -t tmpfs -o size=4m tmpfs '%1'\n"
                             "%2"
                             "dd if=/dev/zero of='%1/filler' bs=4k 2>/dev/null || true\n"
                             "%3"
                             "mount --bind '%1' '%4'\n"
                             "%5 > '%6'\n"
                             "set +e\n"
                             "\"$0\" \"$@\"\n"
                             "code=$?\n"
                             "%5 > '%7'\n"
                             "exit $code\n")
                  .arg(disk,
                      c.copied ? QStringLiteral("cp -a '%1/.' '%2/'\n").arg(app_home(), disk)
                               : QString(),
                      c.left_kib ? QStringLiteral("truncate -s -%1K '%2/filler'\n")
                                       .arg(c.left_kib)
                                       .arg(disk)
                                 : QString(),
                      app_home(), list, before, after);
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(work());
        process.start(QStringLiteral("unshare"),
            { "-m", "--propagation", "private", "sh", "-c", script, QStringLiteral(QFERROW_BIN),
                "console" });
        ASSERT_TRUE(process.waitForFinished(60000)) << label;
        CliRun result;
        result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        if (!QFileInfo::exists(before))
            GTEST_SKIP() << "no tmpfs in a mount namespace of its own (root): "
                         << result.err.toStdString();
        expect_one_line(result, "console",
            QStringLiteral("the disk that holds '%1' is full: free some space on it, then start "
                           "again")
                .arg(app_home()),
            label);
        QFile listed_before(before);
        QFile listed_after(after);
        ASSERT_TRUE(listed_before.open(QIODevice::ReadOnly));
        ASSERT_TRUE(listed_after.open(QIODevice::ReadOnly));
        const QByteArray was = listed_before.readAll();
        EXPECT_EQ(QString::fromUtf8(listed_after.readAll()).toStdString(),
            QString::fromUtf8(was).toStdString())
            << label << ": the folder changed";
        if (c.copied) {
            EXPECT_TRUE(was.contains("./manager.db")) << was.toStdString();
        }
    }
}

// As a user who may not write there (the tests run as root): a home folder
// made by another user (a start with sudo), a database of it another user's,
// a home whose folder is to be made where the user may not write.
TEST_F(HomeFolder, WithoutTheRightToWriteItTheStartSaysSoAndChangesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing the user needs root";
    const QString own_home = QDir(home()).filePath("nobody");
    const QString runtime = QDir(home()).filePath("nobody-run");
    QDir().mkpath(runtime);
    ASSERT_EQ(::chmod(QFile::encodeName(home()).constData(), 0711), 0);
    const QString app = QDir(own_home).filePath(".quarmo-ferrow");
    const QString database = QDir(app).filePath("manager.db");

    // The state that root's runs made, as with sudo.
    set_environment("HOME", own_home);
    set_environment("XDG_RUNTIME_DIR", runtime);
    write_config(app, "feature_synchronization = true\ndelay = 1\n");
    const CliRun bound = run({ "bind-server", "Administrator", server->url(), "--password",
        "Administrator", "--local-folder", QDir(own_home).filePath("Sync") });
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(own_home).constData(), 0755), 0);

    const auto give = [](const QString& path, uid_t owner) {
        QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
            QDirIterator::Subdirectories);
        bool done = ::lchown(QFile::encodeName(path).constData(), owner, owner) == 0;
        while (it.hasNext())
            done = ::lchown(QFile::encodeName(it.next()).constData(), owner, owner) == 0 && done;
        return done;
    };
    const struct
    {
        const char* label;
        std::function<bool()> arrange;
        QString cause;
    } cases[] = {
        { "the home folder is another user's", [&] { return give(app, 0); },
            QStringLiteral("no permission to write in '%1': give yourself the right to write in "
                           "it (or choose another home folder with --qmferrow-home), then start "
                           "again")
                .arg(app) },
        { "a database is another user's",
            [&] { return give(app, 65534) && give(database, 0); },
            QStringLiteral("no permission to write 'manager.db' in '%1': give yourself the right "
                           "to write it, then start again")
                .arg(app) },
        { "the folder is to be made where the user may not write",
            [&] {
                return QDir(app).rename(app, app + ".moved") && give(own_home, 0);
            },
            QStringLiteral("no permission to write in '%1'").arg(own_home) },
    };
    QProcessEnvironment env = environment();
    const QStringList environment_list = env.toStringList();
    for (const auto& c : cases) {
        const std::string label = c.label;
        ASSERT_TRUE(give(runtime, 65534)) << label;
        ASSERT_TRUE(c.arrange()) << label;
        const auto was = contents(own_home);
        const std::string outcome = run_unprivileged([&]() -> std::string {
            const auto [code, err] = run_plain(QStringLiteral(QFERROW_BIN), { "console" },
                environment_list);
            return std::to_string(code) + "\n" + err.toStdString();
        });
        const size_t split = outcome.find('\n');
        ASSERT_NE(split, std::string::npos) << label << ": " << outcome;
        CliRun result;
        result.code = std::stoi(outcome.substr(0, split));
        result.err = QString::fromStdString(outcome.substr(split + 1));
        expect_one_line(result, "console", c.cause, label);
        EXPECT_EQ(changes(was, contents(own_home)), "") << label;
    }
}

} // namespace
} // namespace qferrow::testing
