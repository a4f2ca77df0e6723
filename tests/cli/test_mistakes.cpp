// Ordinary mistakes with the account commands of the built program, against
// qmfake-server: each ends with one line naming the cause and what to do, the
// exit code of a refused command, no trace and no folder left behind. And the
// password read from standard input, never from the arguments.
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli_fixture.h"
#include "support/unprivileged.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// The lines of standard error that are not log records.
QStringList said_lines(const QString& err)
{
    static const QRegularExpression record(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\d+ \\d+ [A-Z]+ "));
    QStringList lines;
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!record.match(line).hasMatch())
            lines << line;
    return lines;
}

// What a refused command must look like: one line holding `cause`, code 1,
// nothing of the fatal-error screen.
void expect_one_line(
    const CliRun& result, const QString& command, const QString& cause, const std::string& label)
{
    EXPECT_EQ(result.code, 1) << label << "\n" << result.err.toStdString();
    const QStringList lines = said_lines(result.err);
    ASSERT_EQ(lines.size(), 1) << label << "\n" << result.err.toStdString();
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("qferrow %1: error: ").arg(command)))
        << label << "\n"
        << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(cause)) << label << "\n" << lines.first().toStdString();
    for (const char* screen : { "CRITICAL", "installation is broken", "Raised:", "Traceback" })
        EXPECT_FALSE(result.err.contains(QLatin1String(screen))) << label << " " << screen;
}

class Mistakes : public CliFixture
{
protected:
    void SetUp() override
    {
        const QString seed = write_seed(R"({"folders": ["/default-domain/workspaces/ws/secret"],
            "permissions": [{"path": "/default-domain/workspaces/ws/secret",
                             "block_inheritance": true}]})");
        server = std::make_unique<FakeServerProcess>(seed, QStringList { "bob:bob", "carol:carol" });
        ASSERT_FALSE(server->url().isEmpty());
        // Synchronisation on: the binding makes and checks the local folder.
        write_config(app_home(), "feature_synchronization = true\n");
    }

    QString folder(const QString& name) const { return QDir(home()).filePath(name); }

    std::unique_ptr<FakeServerProcess> server;
};

TEST_F(Mistakes, EachEndsWithOneLineItsCodeAndNothingLeftBehind)
{
    const QString bob = folder("Bob");
    ASSERT_EQ(
        run({ "bind-server", "bob", server->url(), "--password", "bob", "--local-folder", bob })
            .code,
        0)
        << log_text().right(3000).toStdString();
    // No password at all (the input ends at once): bound without a credential check.
    const QString unchecked = folder("Unchecked");
    ASSERT_EQ(run({ "bind-server", "carol", server->url(), "--local-folder", unchecked }).code, 0);

    const QString mount_point = folder("disk");
    QDir().mkpath(mount_point);
    const bool mounted
        = ::mount("tmpfs", QFile::encodeName(mount_point).constData(), "tmpfs", 0, "size=1m") == 0;
    struct Unmount
    {
        QByteArray path;
        bool mounted;
        ~Unmount()
        {
            if (mounted)
                ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount { QFile::encodeName(mount_point), mounted };

    const struct
    {
        const char* label;
        QStringList arguments;
        QString cause;
        QString left_out; // a folder the command must not leave behind
    } cases[] = {
        { "wrong password",
            { "bind-server", "Administrator", server->url(), "--password", "wrong",
                "--local-folder", folder("Wrong/Sync") },
            QStringLiteral("wrong user name or password for 'Administrator' on %1")
                .arg(server->url()),
            folder("Wrong") },
        { "unreachable server",
            { "bind-server", "Administrator", "http://127.0.0.1:9/quarmo", "--password", "x",
                "--local-folder", folder("Far") },
            "cannot reach http://127.0.0.1:9/quarmo (Couldn't connect to server): check the "
            "address",
            folder("Far") },
        { "server folder that does not exist",
            { "bind-root", WS + "/nowhere", "--local-folder", bob },
            QStringLiteral("'%1/nowhere' does not exist on").arg(WS), {} },
        { "server folder without read right",
            { "bind-root", WS + "/secret", "--local-folder", bob },
            QStringLiteral("no permission to read '%1/secret' on").arg(WS), {} },
        { "account bound without a password", { "bind-root", WS, "--local-folder", unchecked },
            QStringLiteral("the account of '%1' has no verified credentials").arg(unchecked), {} },
        { "the same user twice",
            { "bind-server", "bob", server->url(), "--password", "bob", "--local-folder",
                folder("Twice") },
            "'bob' of ", folder("Twice") },
        { "mount point",
            { "bind-server", "Administrator", server->url(), "--password", "Administrator",
                "--local-folder", mount_point },
            QStringLiteral("'%1' is a mount point: choose a folder inside it").arg(mount_point),
            {} },
    };
    for (const auto& test : cases) {
        if (QLatin1String(test.label) == QLatin1String("mount point") && !mounted)
            continue;
        const CliRun result = run(test.arguments);
        const std::string label = test.label;
        expect_one_line(result, test.arguments.first(), test.cause, label);
        if (QLatin1String(test.label) == QLatin1String("the same user twice")) {
            EXPECT_TRUE(result.err.contains("is already bound on this computer: unbind it first"))
                << result.err.toStdString();
        }
        if (!test.left_out.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(test.left_out)) << label;
        }
    }
    // The mount point itself is the user's: untouched, and still no account there.
    EXPECT_TRUE(QFileInfo(mount_point).isDir());
    EXPECT_EQ(run({ "unbind-server", "--local-folder", mount_point }).code, 1);
    // Only bob's account was bound, and it still works.
    EXPECT_EQ(run({ "bind-root", WS, "--local-folder", bob }).code, 0);
    EXPECT_TRUE(
        log_text().contains("The command ends on a mistake of the user's: wrong user name"));
    if (!mounted)
        GTEST_SKIP() << "the mount point case needs a tmpfs (root): " << std::strerror(errno);
}

// Runs `program` with `arguments` and `environment` (a child without Qt,
// for a process that changed its user); its exit code and standard error.
std::pair<int, QString> run_plain(
    const QString& program, const QStringList& arguments, const QStringList& environment)
{
    std::vector<QByteArray> store;
    const auto pointers = [&store](const QStringList& items) {
        std::vector<char*> list;
        for (const QString& item : items) {
            store.push_back(item.toLocal8Bit());
            list.push_back(store.back().data());
        }
        list.push_back(nullptr);
        return list;
    };
    store.reserve(static_cast<std::size_t>(arguments.size() + environment.size() + 2));
    std::vector<char*> argv = pointers(QStringList { program } + arguments);
    std::vector<char*> envp = pointers(environment);
    int err[2];
    if (::pipe(err) != 0)
        return { -1, QStringLiteral("pipe failed") };
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        ::close(STDIN_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err[1]);
    QByteArray text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(err[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<int>(got));
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, QString::fromUtf8(text) };
}

// As a user who may not read the folder given (the tests run as root, who may).
TEST_F(Mistakes, AFolderTheUserMayNotReadIsSaidSoAndLeftAsItWas)
{
    const QString own_home = folder("nobody");
    QDir().mkpath(QDir(own_home).filePath(".quarmo-ferrow"));
    write_config(QDir(own_home).filePath(".quarmo-ferrow"), "feature_synchronization = true\n");
    const QString closed = folder("closed");
    QDir().mkpath(closed);
    ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(home()).constData(), 0711), 0);

    QProcessEnvironment env = environment();
    env.insert("HOME", own_home);
    env.insert("XDG_RUNTIME_DIR", QDir(own_home).filePath("run"));
    const QStringList environment_list = env.toStringList();
    const QString url = server->url();
    const QString target = QDir(closed).filePath("Sync");
    const std::string outcome = run_unprivileged(
        [&]() -> std::string {
            QDir().mkpath(QDir(own_home).filePath("run"));
            const auto [code, err] = run_plain(QStringLiteral(QFERROW_BIN),
                { "bind-server", "Administrator", url, "--password", "Administrator",
                    "--local-folder", target },
                environment_list);
            const QStringList lines = said_lines(err);
            if (code != 1)
                return "exit code " + std::to_string(code) + ": " + err.toStdString();
            if (lines.size() != 1)
                return "not one line: " + err.toStdString();
            if (!lines.first().contains(
                    QStringLiteral("no permission to read '%1': choose a folder").arg(closed)))
                return "another line: " + lines.first().toStdString();
            if (err.contains("CRITICAL") || err.contains("installation is broken"))
                return "the fatal-error screen: " + err.toStdString();
            return "";
        },
        { own_home });
    EXPECT_EQ(outcome, "");
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(closed).isEmpty());
}

// A script gives the password on standard input: it is checked by the server
// and never appears among the arguments, in the log or on the screen.
TEST_F(Mistakes, ThePasswordComesFromStandardInput)
{
    const QString sync = folder("Sync");
    const CliRun wrong
        = run({ "bind-server", "Administrator", server->url(), "--local-folder", sync }, 60000,
            "not-the-password\n");
    expect_one_line(wrong, "bind-server", "wrong user name or password", "wrong on stdin");
    EXPECT_FALSE(QFileInfo::exists(sync));

    const CliRun bound
        = run({ "bind-server", "Administrator", server->url(), "--local-folder", sync }, 60000,
            "Administrator\n");
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString() << log_text().right(3000).toStdString();
    // Checked: the server handed out a token, and that token serves bind-root.
    const QByteArray requests = http_get(server->url() + "__fake/requests");
    EXPECT_TRUE(requests.contains("authentication/token")) << requests.toStdString();
    EXPECT_EQ(run({ "bind-root", WS, "--local-folder", sync }).code, 0);
    const QString log = log_text();
    EXPECT_FALSE(log.contains("not-the-password"));
    EXPECT_TRUE(log.contains(QStringLiteral("argv='bind-server Administrator %1 --local-folder %2'")
                                 .arg(server->url(), sync)))
        << "nothing given on the command line";
    for (const CliRun& result : { wrong, bound })
        EXPECT_FALSE(result.err.contains("not-the-password") || result.out.contains("not-the"));
}

} // namespace
} // namespace qferrow::testing
