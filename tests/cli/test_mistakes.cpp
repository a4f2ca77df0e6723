// Ordinary mistakes with the account commands of the built program, against
// qmfake-server: each ends with one line naming the cause and what to do, the
// exit code of a refused command, no trace and no folder left behind. And the
// password read from standard input, never from the arguments.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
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

// Workspace on the server that the bind-root calls build on. The seed in SetUp repeats this path
// as a literal, so both have to change together.
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// GoogleTest builds a new fixture for each test, so every test has its own server: accounts bound
// and faults injected in one never reach the next.
class Mistakes : public CliFixture
{
protected:
    void SetUp() override
    {
        // The folder "secret" exists but inherits no permissions, while "nowhere" is never seeded.
        // This lets bind-root be tested for a folder that may not be read apart from one that is
        // missing.
        const QString seed = write_seed(R"({"folders": ["/default-domain/workspaces/ws/secret"],
            "permissions": [{"path": "/default-domain/workspaces/ws/secret",
                             "block_inheritance": true}]})");
        server = std::make_unique<FakeServerProcess>(seed, QStringList { "bob:bob", "carol:carol" });
        // A fatal failure in SetUp keeps the test body from running, so no command is tried
        // against an empty address.
        ASSERT_FALSE(server->url().isEmpty());
        // Synchronisation on: the binding makes and checks the local folder.
        write_config(app_home(), "feature_synchronization = true\n");
    }

    // Only builds the path and creates nothing, so a folder found there after a command was made
    // by that command or by an explicit mkpath.
    QString folder(const QString& name) const { return QDir(home()).filePath(name); }

    std::unique_ptr<FakeServerProcess> server;
};

// The accounts of bob and carol come first because later cases stand on them: the bind-root cases
// need an account to work with, and "the same user twice" needs bob to be bound already.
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
    // The binding is accepted with code 0 even though no password was checked. The refusal comes
    // later, when bind-root needs credentials for this account.
    ASSERT_EQ(run({ "bind-server", "carol", server->url(), "--local-folder", unchecked }).code, 0);

    const QString mount_point = folder("disk");
    QDir().mkpath(mount_point);
    // Mounting needs privileges, so the result is kept in a flag instead of asserted: without them
    // the other cases still run.
    const bool mounted
        = ::mount("tmpfs", QFile::encodeName(mount_point).constData(), "tmpfs", 0, "size=1m") == 0;
    // Unmounts when the test body is left by any return, including the early one of a failed
    // ASSERT, so the mount does not outlive the test.
    struct Unmount
    {
        QByteArray path;
        bool mounted;
        ~Unmount()
        {
            // MNT_DETACH takes the mount out of the tree at once even if something still uses it,
            // where a plain unmount would fail as busy.
            if (mounted)
                ::umount2(path.constData(), MNT_DETACH);
        }
    } unmount { QFile::encodeName(mount_point), mounted };

    const struct
    {
        // More than a text for failure messages: the loop compares it to pick out the "mount
        // point" and "the same user twice" cases, so renaming one here means renaming it there.
        const char* label;
        QStringList arguments;
        // A part of the expected line, not all of it: "'bob' of " is only the start of what the
        // duplicate user case expects.
        QString cause;
        // May be a parent of the folder given: for "Wrong/Sync" it is "Wrong", so a leftover
        // intermediate folder is caught too. Empty where the folder existed before the command and
        // has to stay.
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
        // The text between "'bob' of " and this ending is not pinned down, so the ending is
        // checked on its own.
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
    // unbind-server serves as a probe: it ends with 1 when the folder has no account, which shows
    // that the refused binding recorded none.
    EXPECT_EQ(run({ "unbind-server", "--local-folder", mount_point }).code, 1);
    // Only bob's account was bound, and it still works.
    EXPECT_EQ(run({ "bind-root", WS, "--local-folder", bob }).code, 0);
    EXPECT_TRUE(
        log_text().contains("The command ends on a mistake of the user's: wrong user name"));
    // Comes last because GTEST_SKIP returns from the test: the cases that need no mount have been
    // checked by then.
    if (!mounted)
        GTEST_SKIP() << "the mount point case needs a tmpfs (root): " << std::strerror(errno);
}

// A server that answers the binding with something else than its API (a
// gateway's page, an error, a redirection to a login page, an empty object
// for the token) used to end on the fatal-error screen, or to store the page
// as the account's token. Each is one line, and nothing is bound.
TEST_F(Mistakes, ABrokenServerEndsTheBindingWithOneLineAndNothingBound)
{
    const QString url = server->url();
    const struct
    {
        const char* label;
        // Sent as it stands to the server's fault route. Five cases break the token request, the
        // last two the site/automation call, so both steps of the binding are covered.
        QJsonObject fault;
        QString cause;
    } cases[] = {
        { "token route fails",
            { { "route", "authentication/token" }, { "status", 500 }, { "count", -1 } },
            QStringLiteral("%1 answered with an error (HTTP 500: Injected fault): try again "
                           "later, and tell its administrator if it goes on")
                .arg(url) },
        { "token route busy",
            { { "route", "authentication/token" }, { "status", 429 }, { "count", -1 } },
            QStringLiteral("%1 answered with an error (HTTP 429").arg(url) },
        { "token route gives a page",
            { { "route", "authentication/token" }, { "non_json", true }, { "count", -1 } },
            QStringLiteral("%1 answered the token request with a web page instead of a token; "
                           "check the address, or log in to the network first")
                .arg(url) },
        { "token route gives an empty object",
            { { "route", "authentication/token" }, { "empty_json", true }, { "count", -1 } },
            QStringLiteral("%1 answered the token request with JSON data instead of a token")
                .arg(url) },
        { "token route redirects",
            { { "route", "authentication/token" }, { "status", 302 },
                { "location", "https://login.example.com/portal" }, { "count", -1 } },
            QStringLiteral("%1 answered the token request with a redirection (HTTP 302) to "
                           "https://login.example.com/portal instead of a token")
                .arg(url) },
        { "automation call gives a page",
            { { "route", "site/automation" }, { "non_json", true }, { "count", -1 } },
            QStringLiteral("%1 answered with a page that no Quarmo server sends (a proxy's or a "
                           "gateway's login page?): check the address, or log in to the network "
                           "first")
                .arg(url) },
        { "automation call fails",
            { { "route", "site/automation" }, { "status", 500 }, { "count", -1 } },
            QStringLiteral("%1 answered with an error (HTTP 500").arg(url) },
    };
    // One folder serves all the cases and the successful binding at the end, so anything a refused
    // binding left there would show up in a later step.
    const QString sync = folder("Sync");
    for (const auto& test : cases) {
        const std::string label = test.label;
        // Asserted, since without the fault the binding would succeed and bind the folder that the
        // following cases share.
        ASSERT_EQ(http_send(url + "__fake/fault", "POST", test.fault).status, 204) << label;
        const CliRun result = run({ "bind-server", "Administrator", url, "--password",
                                      "Administrator", "--local-folder", sync },
            120000);
        // Removed before the results are checked, so the next case meets only its own fault and
        // the last bindings meet none.
        ASSERT_EQ(http_send(url + "__fake/fault", "DELETE").status, 204) << label;
        expect_one_line(result, "bind-server", test.cause, label);
        // Standard output is kept for the line of a successful binding, and a refusal goes to
        // standard error only.
        EXPECT_TRUE(result.out.isEmpty()) << label << ": " << result.out.toStdString();
        EXPECT_FALSE(QFileInfo::exists(sync)) << label;
        // No account row: the folder has none to unbind.
        EXPECT_EQ(run({ "unbind-server", "--local-folder", sync }).code, 1) << label;
    }
    EXPECT_TRUE(log_text().contains("Binding refused by the server's answer"));

    // The same binding on the mended server: the one line of what was bound.
    const CliRun bound = run(
        { "bind-server", "Administrator", url, "--password", "Administrator", "--local-folder", sync });
    ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    // Compared whole, with its line end, so an extra line would fail. The two-argument arg() fills
    // both places in one pass, so a "%" inside the address is not taken for a place marker.
    EXPECT_EQ(bound.out,
        QStringLiteral("qferrow bind-server: 'Administrator' on %1 is bound to '%2'\n").arg(url, sync));
    EXPECT_TRUE(said_lines(bound.err).isEmpty()) << bound.err.toStdString();
    // bob is free here, as this test has a server and home of its own. Leaving out the password is
    // still a success, but the line says so.
    const CliRun unchecked = run({ "bind-server", "bob", url, "--local-folder", folder("Bob") });
    ASSERT_EQ(unchecked.code, 0) << unchecked.err.toStdString();
    EXPECT_TRUE(unchecked.out.startsWith(
        QStringLiteral("qferrow bind-server: 'bob' on %1 is bound to '%2' (no password given")
            .arg(url, folder("Bob"))))
        << unchecked.out.toStdString();
}

// As a user who may not read the folder given (the tests run as root, who may).
TEST_F(Mistakes, AFolderTheUserMayNotReadIsSaidSoAndLeftAsItWas)
{
    const QString own_home = folder("nobody");
    QDir().mkpath(QDir(own_home).filePath(".quarmo-ferrow"));
    // SetUp configured only the usual home. This run has another HOME, so synchronisation has to
    // be switched on there as well for the folder to be checked.
    write_config(QDir(own_home).filePath(".quarmo-ferrow"), "feature_synchronization = true\n");
    const QString closed = folder("closed");
    QDir().mkpath(closed);
    // 0700 gives group and others no bits, so another user can neither list the folder nor enter
    // it.
    ASSERT_EQ(::chmod(QFile::encodeName(closed).constData(), 0700), 0);
    // In 0711 the last digit gives others only the right to pass through. Without it the command
    // would already be stopped at the home and never reach its own home or the closed folder.
    ASSERT_EQ(::chmod(QFile::encodeName(home()).constData(), 0711), 0);

    QProcessEnvironment env = environment();
    env.insert("HOME", own_home);
    env.insert("XDG_RUNTIME_DIR", QDir(own_home).filePath("run"));
    const QStringList environment_list = env.toStringList();
    const QString url = server->url();
    const QString target = QDir(closed).filePath("Sync");
    // The verdict comes back as text, empty when everything held, and the test itself compares it
    // below; each early return names the first thing that went wrong.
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
            // The message has to name the closed parent, not the target: "Sync" does not exist
            // yet, and its parent is what the user cannot read.
            if (!lines.first().contains(
                    QStringLiteral("no permission to read '%1': choose a folder").arg(closed)))
                return "another line: " + lines.first().toStdString();
            // Searches the whole error output, not just the line picked out above.
            if (err.contains("CRITICAL") || err.contains("installation is broken"))
                return "the fatal-error screen: " + err.toStdString();
            return "";
        },
        { own_home });
    EXPECT_EQ(outcome, "");
    EXPECT_FALSE(QFileInfo::exists(target));
    // Stricter than the check of the target: a file made to try out the folder would be found too.
    EXPECT_TRUE(QDir(closed).isEmpty());
}

// A script gives the password on standard input: it is checked by the server
// and never appears among the arguments, in the log or on the screen.
TEST_F(Mistakes, ThePasswordComesFromStandardInput)
{
    const QString sync = folder("Sync");
    // The command line has no --password; the third argument of run is what the command reads on
    // standard input, ended by a newline as a script would send it.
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
    // An account bound without a verified password is refused here, as the first test shows, so
    // code 0 means that the password read from the input was really used.
    EXPECT_EQ(run({ "bind-root", WS, "--local-folder", sync }).code, 0);
    const QString log = log_text();
    EXPECT_FALSE(log.contains("not-the-password"));
    // The closing quote right after the folder shows that nothing was added to the logged
    // arguments.
    EXPECT_TRUE(log.contains(QStringLiteral("argv='bind-server Administrator %1 --local-folder %2'")
                                 .arg(server->url(), sync)))
        << "nothing given on the command line";
    // Only the wrong password can be searched for: the right one is the same word as the user
    // name, which the output rightly contains.
    for (const CliRun& result : { wrong, bound })
        EXPECT_FALSE(result.err.contains("not-the-password") || result.out.contains("not-the"));
}

} // namespace
} // namespace qferrow::testing
