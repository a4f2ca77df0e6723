// The start-up checks' rules, the texts of the fatal-error screen (error,
// arguments, copied details, the macOS dialog's script) and where the screen
// goes: the dialog when a display is there, the fallback text otherwise.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "qferrow/exceptions.h"
#include "qferrow/fatal_error.h"
#include "qferrow/gui/fatal_error_dialog.h"
#include "qferrow/options.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::testing;

TEST(StartupChecks, InstallPlaces)
{
    const QString home = "/Users/joe";
    const struct
    {
        const char* what;
        QString executable;
        bool accepted;
    } cases[] = {
        { "system Applications", "/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow", true },
        { "the user's Applications",
            "/Users/joe/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow", true },
        { "a disk image", "/Volumes/Quarmo Ferrow/Quarmo Ferrow.app/Contents/MacOS/qferrow",
            false },
        { "another bundle name", "/Applications/Ferrow.app/Contents/MacOS/qferrow", false },
        { "another user's Applications",
            "/Users/ann/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow", false },
        { "no bundle", "/usr/local/bin/qferrow", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_accepted_install_path(c.executable, home), c.accepted) << c.what;
    EXPECT_EQ(bundle_path("/x/A.app/Contents/B.app/Contents/MacOS/b"), "/x/A.app/Contents/B.app");
    EXPECT_EQ(bundle_path("/usr/bin/qferrow"), "/usr/bin/qferrow");
    // Anywhere but a packaged macOS build, the check passes at once.
    EXPECT_TRUE(check_executable_path());
}

TEST(StartupChecks, OsVersions)
{
    const struct
    {
        const char* os;
        const char* version;
        std::optional<QString> refusal;
    } cases[] = {
        { "macos", "10.12",
            "macOS 10.13 (High Sierra) or newer is required (your version is 10.12)." },
        { "macos", "10.12.6",
            "macOS 10.13 (High Sierra) or newer is required (your version is 10.12.6)." },
        // Compared as versions: 10.9 is older than 10.13.
        { "macos", "10.9",
            "macOS 10.13 (High Sierra) or newer is required (your version is 10.9)." },
        { "macos", "10.13", std::nullopt },
        { "macos", "11.2.3", std::nullopt },
        { "windows", "6.1", "Windows 8 or newer is required." },
        { "windows", "6.1.7601", "Windows 8 or newer is required." },
        { "windows", "6.2", std::nullopt },
        { "windows", "10.0.19045", std::nullopt },
        { "linux", "3.2", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(os_version_refusal(c.os, c.version), c.refusal) << c.os << " " << c.version;
    EXPECT_TRUE(check_os_version());
}

TEST(FatalErrorTexts, TheMacDialogShowsQuotesAndBackslashesUnchanged)
{
    const struct
    {
        QString text;
        QString literal;
    } cases[] = {
        { "plain", "\"plain\"" },
        { "say \"hi\"", "\"say \\\"hi\\\"\"" },
        { "C:\\path\\", "\"C:\\\\path\\\\\"" },
        { "\\\"", "\"\\\\\\\"\"" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(applescript_string(c.text), c.literal) << c.text.toStdString();
    EXPECT_EQ(osascript_arguments("a \"b\""),
        QStringList({ "-e",
            "Tell me to display dialog \"a \\\"b\\\"\" with title \"Quarmo Ferrow Fatal Error\" "
            "buttons {\"OK\"} with icon stop" }));
}

TEST(FatalErrorTexts, CopiedDetailsWithAndWithoutArgumentsAndLogs)
{
    FatalErrorDetails details;
    details.error = "  ValueError: boom\n  at f  \n";
    EXPECT_EQ(copied_details(details, "Args", "Error", "Logs"),
        "Error\n```\nValueError: boom\n  at f\n```");
    details.arguments = QStringList({ "console", "--debug" });
    details.logs = QStringList({ "line 1", "line 2" });
    EXPECT_EQ(copied_details(details, "Args", "Error", "Logs"),
        "Args\n```\nconsole\n--debug\n```\n"
        "Error\n```\nValueError: boom\n  at f\n```\n"
        "Logs\n```\nline 1\nline 2\n```");

    EXPECT_EQ(fallback_text("E: x", "no display"),
        "Quarmo Ferrow cannot start, the entire installation is broken.\n\nOriginal error:\nE: "
        "x\n\nDetails:\nno display");
}

TEST(FatalErrorTexts, ArgumentsAndErrorsAreMasked)
{
    const QString uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    EXPECT_EQ(masked_arguments({ "bind-server", "--password", "s3cret", "joe", "--password=s3cret",
                  "qmferrow://token/" + uuid + "/user/joe", "--proxy-server",
                  "http://user:hunter2@proxy:3128" }),
        QStringList({ "bind-server", "--password", "*********", "joe", "--password=*********",
            "qmferrow://token/*********/user/joe", "--proxy-server",
            "http://user:*********@proxy:3128" }));

    const FatalErrorDetails details
        = fatal_error_details("RuntimeError: token=abcdef123456", { "--password", "s3cret" });
    EXPECT_EQ(details.error, "RuntimeError: token=*********");
    EXPECT_EQ(details.arguments, QStringList({ "--password", "*********" }));
}

namespace {

[[gnu::noinline]] void raise_from_deep_inside()
{
    throw ValueError("boom token=abcdef123456");
}

} // namespace

TEST(FatalErrorTexts, TheErrorNamesItsTypeMessageAndPlace)
{
    try {
        raise_from_deep_inside();
    } catch (const std::exception& error) {
        const QString text = format_error(error);
        EXPECT_TRUE(text.startsWith("qferrow::ValueError: boom token=*********\n"))
            << text.toStdString();
        EXPECT_TRUE(text.contains("Raised:\n")) << text.toStdString();
        const QString raised = text.section("Handled:", 0, 0);
        EXPECT_TRUE(raised.contains("raise_from_deep_inside")) << text.toStdString();
        EXPECT_TRUE(raised.contains("test_fatal_error.cpp:")) << text.toStdString();
    }
}

namespace {

// The environment of a run with or without a display.
class Display
{
public:
    explicit Display(const char* platform)
    {
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" }) {
            m_saved.emplace_back(name, qgetenv(name));
            qunsetenv(name);
        }
        if (platform)
            qputenv("QT_QPA_PLATFORM", platform);
    }
    ~Display()
    {
        for (const auto& [name, value] : m_saved) {
            if (value.isNull())
                qunsetenv(name);
            else
                qputenv(name, value);
        }
    }

private:
    std::vector<std::pair<const char*, QByteArray>> m_saved;
};

} // namespace

TEST(CriticalError, TheDialogOnlyWithADisplayAndTheMarkerAlways)
{
    TempHome home;
    Options::Environment environment;
    environment.home = home.path();
    Options::Scoped scoped(environment);
    const QString marker = home.file(".quarmo-ferrow/crash.state");

    std::vector<FatalErrorDetails> shown;
    set_fatal_error_dialog([&](const FatalErrorDetails& details) { shown.push_back(details); });
    const RuntimeError error("Cannot bind --password s3cret");
    {
        Display none(nullptr);
        EXPECT_FALSE(display_available());
        EXPECT_TRUE(no_display_reason().contains("QT_QPA_PLATFORM are not set"));
        show_critical_error(error, { "bind-server", "--password", "s3cret" });
        EXPECT_TRUE(shown.empty());
    }
    {
        // An offscreen platform shows nobody anything: a dialog would wait forever.
        Display offscreen("offscreen");
        EXPECT_FALSE(display_available());
        // Said as it is, not as "not set".
        EXPECT_EQ(no_display_reason(), "No display to show the error on (QT_QPA_PLATFORM is "
                                       "'offscreen', which draws for nobody).");
    }
    {
        Display x11("xcb");
        EXPECT_TRUE(display_available());
        show_critical_error(error, { "bind-server", "--password", "s3cret" });
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(
            shown[0].error.startsWith("qferrow::RuntimeError: Cannot bind --password *********"))
            << shown[0].error.toStdString();
        EXPECT_EQ(shown[0].arguments, QStringList({ "bind-server", "--password", "*********" }));
        // A dialog that fails falls back, and nothing is raised.
        set_fatal_error_dialog([](const FatalErrorDetails&) { throw RuntimeError("no screen"); });
        EXPECT_NO_THROW(show_critical_error(error, {}));
    }
    set_fatal_error_dialog({});

    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(trace.startsWith("qferrow::RuntimeError: Cannot bind --password *********"))
        << trace.toStdString();
    EXPECT_FALSE(trace.contains("s3cret"));
}

TEST(CriticalError, NoSecondQtApplicationIsBuilt)
{
    // This process runs a QCoreApplication: widgets cannot be shown in it and
    // a second application must not be built, so the Qt dialog refuses and
    // the screen falls back.
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    Display x11("xcb");
    EXPECT_THROW(fatal_error_qt(FatalErrorDetails {}), RuntimeError);
}
