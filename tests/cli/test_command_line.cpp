// The command line of the built program: help, version, usage errors, the
// configuration files and their precedence, and what the log keeps of it.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "qferrow/constants.h"

namespace qferrow::testing {
namespace {

using CommandLine = CliFixture;

// Each run() starts the program with the given arguments and hands back its exit code, standard
// output and standard error. The help text is expected on standard output, unlike the usage text
// of an error, which the tests below look for in err.
TEST_F(CommandLine, HelpAndVersionEndWithZero)
{
    const CliRun help = run({ "--help" });
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("usage: qferrow [command]"));
    // The names are matched together with their line breaks, which pins the order as well:
    // access-online opens the list and bind-root follows it directly.
    EXPECT_TRUE(help.out.contains("Possible commands:\n- access-online\n- bind-root\n"));
    // The blank line after unbind-server makes it the last entry. The command uninstall still
    // works, as later tests run it, but the general help must not list it.
    EXPECT_TRUE(help.out.contains("- unbind-server\n\nTo get options for a specific command:"));
    EXPECT_FALSE(help.out.contains("- uninstall"));
    EXPECT_TRUE(help.out.contains("--qmferrow-home"));

    const CliRun command_help = run({ "bind-server", "--help" });
    EXPECT_EQ(command_help.code, 0);
    EXPECT_TRUE(command_help.out.contains("Attach a local folder to a Quarmo server."));
    EXPECT_TRUE(command_help.out.contains("--password"));

    for (const char* flag : { "--version", "-v" }) {
        const CliRun version = run({ flag });
        EXPECT_EQ(version.code, 0) << flag;
        // An exact comparison, so anything printed besides the version would fail here; trimmed()
        // drops the line end.
        EXPECT_EQ(version.out.trimmed(), QString::fromLatin1(APP_VERSION)) << flag;
    }
    // Neither leaves a crash marker behind.
    EXPECT_FALSE(QFile::exists(QDir(app_home()).filePath("crash.state")));
}

// Every help text, the program's and each command's: what --debug does, and
// none of the slips that the texts once had.
TEST_F(CommandLine, EveryHelpTextReadsRight)
{
    // The empty name stands for the program's own help. The list is kept by hand, so a new command
    // is covered only once it is added here.
    const QStringList commands { "", "access-online", "bind-root", "bind-server", "clean-folder",
        "console", "copy-share-link", "direct-transfer", "edit-metadata", "unbind-root",
        "unbind-server", "uninstall" };
    for (const QString& command : commands) {
        const CliRun help
            = run(command.isEmpty() ? QStringList { "--help" } : QStringList { command, "--help" });
        const std::string label = command.isEmpty() ? "qferrow" : command.toStdString();
        EXPECT_EQ(help.code, 0) << label;
        // The run of spaces belongs to the expected text, so a change of the help's column width
        // breaks this check even when the wording stays the same.
        EXPECT_TRUE(help.out.contains("--debug                         Debug mode: "
                                      "synchronization starts paused, each account uses two "
                                      "file processors and core dumps are allowed (they may "
                                      "hold secrets)."))
            << label << "\n"
            << help.out.toStdString();
        // The search is case-sensitive and finds fragments anywhere in the output, so new help
        // wording must not contain one of these even inside a longer sentence.
        for (const char* slip : { "one uncaught error", "parameter checks", "unadvised",
                 "network filesystem", "sync Automation call", "giving up synchronization",
                 "Remove app data", "Remove recursively", "document's share-link",
                 "Command line interface", "Wait for a debugger" })
            EXPECT_FALSE(help.out.contains(QString::fromLatin1(slip))) << label << ": " << slip;
    }
    EXPECT_TRUE(run({ "uninstall", "--help" })
                    .out.contains("Unregister the start at login, the folder link and the "
                                  "context-menu entries (no data is removed)."));
}

TEST_F(CommandLine, UsageErrorsEndWithTwoAndShowTheUsage)
{
    // Each case pairs the arguments with a fragment of the expected message. The initialisers are
    // positional, so the order of the two members matters.
    const struct
    {
        QStringList arguments;
        const char* error;
    } cases[] = {
        { { "--bogus" }, "unrecognized arguments: --bogus" },
        { { "frobnicate" }, "argument command: invalid choice: 'frobnicate'" },
        { { "bind-server" }, "the following arguments are required: username, quarmo_url" },
        { { "--delay", "soon" }, "argument --delay: invalid int value: 'soon'" },
        { { "--channel", "nightly" }, "argument --channel: invalid choice: 'nightly'" },
        { { "console", "--password", "x" }, "unrecognized arguments: --password" },
    };
    for (const auto& test : cases) {
        const CliRun result = run(test.arguments);
        const std::string label = test.arguments.join(' ').toStdString();
        EXPECT_EQ(result.code, 2) << label;
        EXPECT_TRUE(result.err.contains("usage: ")) << label << "\n" << result.err.toStdString();
        // A substring is enough: for console --password x the message may go on after the option's
        // name, for instance with the stray value.
        EXPECT_TRUE(result.err.contains(test.error)) << label << "\n" << result.err.toStdString();
    }
}

TEST_F(CommandLine, UnknownConfigurationKeyNamesTheFileAndSection)
{
    // The first key is valid, so the error can only concern the second. The returned path is what
    // the message has to quote.
    const QString path = write_config(app_home(), "delay = 45\nno_such_option = 1\n");
    const CliRun result = run({ "uninstall" });
    // A mistake in a configuration file ends with 1, whereas a mistake typed on the command line
    // ends with 2.
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.contains("'no_such_option' is not a recognized parameter."))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("From '%1', section [features].").arg(path)))
        << result.err.toStdString();
}

TEST_F(CommandLine, OutOfRangeNumbersStopTheStartAndSayWhereTheyCameFrom)
{
    // One below zero would do as well; the lowest accepted value is 1, so -5 is refused by the
    // range and not by the integer parser.
    const QString path = write_config(app_home(), "delay = -5\n");
    const CliRun from_file = run({ "uninstall" });
    EXPECT_EQ(from_file.code, 1);
    EXPECT_TRUE(from_file.err.contains(
        QStringLiteral("The value -5 of the 'delay' option is out of range: it must be an integer "
                       "from 1 to 2147483. From '%1', section [features].")
            .arg(path)))
        << from_file.err.toStdString();

    // Without this the bad delay would still be read from the home folder, and the next run could
    // stop on it instead of on --timeout.
    QFile::remove(path);
    const CliRun from_cli = run({ "uninstall", "--timeout=0" });
    EXPECT_EQ(from_cli.code, 2);
    EXPECT_TRUE(from_cli.err.contains("argument --timeout: The value 0 of the 'timeout' option is "
                                      "out of range: it must be an integer from 1 to 2147483. "
                                      "From the command line."))
        << from_cli.err.toStdString();
    // Twenty nines exceed even an unsigned 64-bit integer, so the number cannot be converted at
    // all and gets a message other than the range one.
    const CliRun too_large = run({ "uninstall", "--max-errors", "99999999999999999999" });
    EXPECT_EQ(too_large.code, 2);
    EXPECT_TRUE(too_large.err.contains("is too large for an integer")) << too_large.err.toStdString();
}

TEST_F(CommandLine, SourcesRankDefaultsBelowFilesBelowTheCommandLine)
{
    // Each key ends at a different level: delay goes from 45 to the command line's 10, timeout
    // from 20 to the working folder's 25, and handshake_timeout keeps 61 because nothing overrides
    // it.
    write_config(app_home(), "delay = 45\ntimeout = 20\nhandshake_timeout = 61\n");
    // The working folder's file overrides the home folder's.
    write_config(work(), "timeout = 25\n");
    const CliRun result = run({ "uninstall", "--delay", "10" });
    ASSERT_EQ(result.code, 0) << result.err.toStdString();

    const QString log = log_text();
    const int at = log.indexOf("Options in force: ");
    // Stops here when the line is missing, as indexOf() then gives -1 and the cut below would be
    // meaningless.
    ASSERT_GE(at, 0) << log.toStdString();
    const QString line = log.mid(at, log.indexOf('\n', at) - at);
    EXPECT_TRUE(line.contains("delay[cli]=10")) << line.toStdString();
    // Both files are tagged local, so the tag cannot tell them apart; the value 25 instead of 20
    // shows which one won.
    EXPECT_TRUE(line.contains("timeout[local]=25")) << line.toStdString();
    EXPECT_TRUE(line.contains("handshake_timeout[local]=61")) << line.toStdString();
    // Untouched options keep their defaults and are not listed.
    EXPECT_FALSE(line.contains("max_errors")) << line.toStdString();
}

// A value that its checker refuses is told once, where it was read, and the
// option keeps its value: the command line's pass over the same values does
// not try it again.
TEST_F(CommandLine, AValueTheCheckerRefusesIsToldOnce)
{
    write_config(app_home(), "chunk_size = 0\ndeletion_behavior = nope\ndelay = 45\n");
    const CliRun result = run({ "uninstall" });
    // Unlike a delay out of range, a value refused by its checker does not stop the program.
    ASSERT_EQ(result.code, 0) << result.err.toStdString();
    const QString log = log_text();
    for (const char* told : { "Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 0)",
             "Callback check for 'chunk_size' denied modification. Value is still 20.",
             "Unknown deletion behavior 'nope'",
             "Callback check for 'deletion_behavior' denied modification. Value is still "
             "'unsync'." })
        EXPECT_EQ(log.count(QString::fromLatin1(told)), 1) << told << "\n" << log.toStdString();
    const int at = log.indexOf("Options in force: ");
    ASSERT_GE(at, 0) << log.toStdString();
    const QString line = log.mid(at, log.indexOf('\n', at) - at);
    // The valid key of the same file still takes effect, so a refused neighbour does not discard
    // the rest.
    EXPECT_TRUE(line.contains("delay[local]=45")) << line.toStdString();
    EXPECT_FALSE(line.contains("chunk_size")) << line.toStdString();
    EXPECT_FALSE(line.contains("deletion_behavior")) << line.toStdString();
}

TEST_F(CommandLine, WorkingFolderFileIsReadOnlyWhenNobodyElseMayWriteIt)
{
    // Write permission for group and others is what makes the file unacceptable here.
    write_config(work(), "delay = 77\n",
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup
            | QFile::ReadOther | QFile::WriteOther);
    const CliRun result = run({ "uninstall" });
    // The file is skipped with a log message and the run goes on, so the exit code stays 0.
    ASSERT_EQ(result.code, 0) << result.err.toStdString();
    const QString log = log_text();
    EXPECT_TRUE(log.contains("a configuration file of the working folder is read only when it "
                             "belongs to the current user"));
    EXPECT_FALSE(log.contains("delay[local]=77"));
}

TEST_F(CommandLine, ConfiguredCommandWithoutItsArgumentsEndsWithOne)
{
    const QString path = write_config(app_home(), "command = bind_server\n");
    // With no command typed, the one from the file is used. The same omission typed by hand is a
    // usage error with code 2.
    const CliRun result = run({});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.contains("lacks its arguments: username, quarmo_url."))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(path)) << result.err.toStdString();
    // Nothing was bound.
    EXPECT_FALSE(log_text().contains("Engine error"));
}

TEST_F(CommandLine, UnknownConfiguredCommandIsAFatalError)
{
    // A typed unknown command is refused by the argument parser with 2; a configured one gets as
    // far as the search for its handler and ends with 1.
    write_config(app_home(), "command = teleport\n");
    const CliRun result = run({});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.contains("No handler implemented for command teleport"))
        << result.err.toStdString();
}

TEST_F(CommandLine, PasswordNeverReachesTheLogOrTheErrorScreen)
{
    const QString secret = QStringLiteral("s3cr3t-Pa55word");
    // Nothing listens on port 9: the credential check fails and the error
    // reaches the fatal-error path.
    const CliRun failed = run({ "bind-server", "alice", "http://127.0.0.1:9/quarmo", "--password",
        secret, "--local-folder", QDir(home()).filePath("Sync") });
    EXPECT_EQ(failed.code, 1);
    // Here option and password share one argument, so masking just the argument after --password
    // would miss it.
    const CliRun inline_form = run({ "bind-server", "alice", "http://127.0.0.1:9/quarmo",
        QStringLiteral("--password=") + secret, "--local-folder", QDir(home()).filePath("Sync") });
    EXPECT_EQ(inline_form.code, 1);

    const QString log = log_text();
    // Proves that the command line was logged at all; otherwise the absence of the password below
    // would show nothing.
    ASSERT_TRUE(log.contains("Command line: argv=")) << log.toStdString();
    EXPECT_TRUE(log.contains("password='*********'")) << log.toStdString();
    EXPECT_FALSE(log.contains(secret));
    for (const CliRun& result : { failed, inline_form }) {
        EXPECT_FALSE(result.err.contains(secret)) << result.err.toStdString();
        EXPECT_FALSE(result.out.contains(secret));
    }
    QFile marker(QDir(app_home()).filePath("crash.state"));
    // The marker and the trace file are examined if they exist; a run that left neither is fine.
    if (marker.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(QString::fromUtf8(marker.readAll()).contains(secret));
    }
    QFile trace(QDir(app_home()).filePath("logs/segfault.log"));
    if (trace.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(QString::fromUtf8(trace.readAll()).contains(secret));
    }
}

} // namespace
} // namespace qferrow::testing
