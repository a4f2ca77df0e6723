// The start-up checks (install place of a packaged macOS build, minimum OS
// version) and the fatal-error screen shown when the process ends on an error.
//
// The rules here are pure functions over what they are given (the
// executable's path, the home folder, the OS version), so that each system's
// rule can be checked anywhere; thin wrappers read the running system. The Qt
// dialogs live with the user interface and reach this module through hooks;
// without a hook, or without a display, the texts go to the native dialog of
// the system or to standard error. Every text shown or copied is masked.
#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

#include "qferrow/home_folder_check.h"

namespace qferrow {

// ----------------------------------------------------------------- fixed texts

namespace fatal_texts {
constexpr char WINDOWS_VERSION[] = "Windows 8 or newer is required.";
// "%1": the running version.
constexpr char MACOS_VERSION[]
    = "macOS 10.13 (High Sierra) or newer is required (your version is %1).";
constexpr char NATIVE_TITLE[] = "Quarmo Ferrow Fatal Error";
constexpr char BROKEN_INSTALLATION[]
    = "Quarmo Ferrow cannot start, the entire installation is broken.";
// "%1": the application bundle's path.
constexpr char WRONG_PATH[]
    = "You are running this app from %1. However, for all features to run normally, the "
      "application must be named 'Quarmo Ferrow.app' and located in the /Applications directory.";
constexpr char BUNDLE_NAME[] = "Quarmo Ferrow.app";
} // namespace fatal_texts

// ----------------------------------------------------------------- start-up checks

// The executable's path cut after the last ".app" it holds (all of it without one).
QString bundle_path(const QString& executable);
// The bundle lies at "/Applications/Quarmo Ferrow.app" or in the user's own
// "Applications" folder under that name.
bool is_accepted_install_path(const QString& executable, const QString& home);
// The refusal text when the OS is too old for the program, else nothing.
// `os`: "macos", "windows" or any other name (never refused); `version`:
// "10.13.6" for macOS, "6.1" (major.minor) for Windows.
std::optional<QString> os_version_refusal(const QString& os, const QString& version);

// A packaged macOS build outside its place shows the install-location
// message and gives false; true at once in any other build.
bool check_executable_path();
// A too old system shows its native dialog and gives false.
bool check_os_version();

// ----------------------------------------------------------------- the error

// "<type>: <message>", then where it was raised (the stack of the throw when
// it is known, else of the handler) and the stack of the handler. Masked.
QString format_error(const std::exception& error);
// The command-line arguments for display: the value after "--password" (and
// of "--password=") hidden, then every secret form masked.
QStringList masked_arguments(const QStringList& arguments);

// What the fatal-error dialog shows.
struct FatalErrorDetails
{
    QString error; // masked
    QStringList arguments; // masked; empty: no arguments section
    QStringList logs; // the last log lines, masked; empty: no log section
};
// The details of `error_text` (already formatted and masked) with the process
// arguments given (without the program name) and the last `log_lines` records
// of the memory log; a failure to read the log leaves it out.
FatalErrorDetails fatal_error_details(
    const QString& error_text, const QStringList& arguments, int log_lines = 20);

// The text put on the clipboard: per section its header, a line break, a line
// of three backticks, the content trimmed, a line break and a line of three
// backticks; sections joined by a line break. The headers are the translated
// labels of the arguments, the error and the logs.
QString copied_details(const FatalErrorDetails& details, const QString& arguments_header,
    const QString& error_header, const QString& logs_header);

// The update site's installer for the running system: option
// `update_site_url`, "/" and "quarmo-ferrow.exe", "quarmo-ferrow.dmg" or
// "quarmo-ferrow-x86_64.AppImage".
QString installer_name();
QString installer_url();

// ----------------------------------------------------------------- native dialogs

// `text` as an AppleScript string literal: quotes and backslashes escaped.
QString applescript_string(const QString& text);
// The osascript arguments that show `text` in a stop dialog.
QStringList osascript_arguments(const QString& text);
// The first line, an empty line, "Original error:", the error, an empty
// line, "Details:" and what stopped the Qt dialog.
QString fallback_text(const QString& error_text, const QString& details);

// macOS: osascript, started without waiting. Windows: the system's message
// box. Elsewhere: the text on standard error.
void fatal_error_native(const QString& text);
void fatal_error_mac(const QString& text);
void fatal_error_win(const QString& text);

// On Linux a Qt dialog needs DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM
// (building a Qt application without one ends the process), and a platform
// that someone sees: not "offscreen" nor "minimal".
bool display_available();
// Why there is no display, in the words of the fallback text.
QString no_display_reason();

// ----------------------------------------------------------------- hooks and the screen

// The Qt fatal-error dialog; raises when it cannot be shown.
using FatalErrorHook = std::function<void(const FatalErrorDetails& details)>;
void set_fatal_error_dialog(FatalErrorHook dialog);
// The Qt install-location message with the bundle's path; raises when it
// cannot be shown.
using WrongPathHook = std::function<void(const QString& bundle)>;
void set_wrong_path_dialog(WrongPathHook dialog);

// The Qt message of a home folder that a start cannot write; raises when it
// cannot be shown.
using StartProblemHook = std::function<void(const HomeFolderProblem& problem)>;
void set_start_problem_dialog(StartProblemHook dialog);
// The problem in one line on standard error ("qferrow <command>: error: ..."),
// and, for the desktop application with a display, in the dialog of the
// hook. Not the fatal-error screen: nothing is wrong with the installation.
void show_start_problem(const QString& command, const HomeFolderProblem& problem, bool desktop);

// Writes the formatted error into the crash marker and shows the fatal-error
// dialog, else (no dialog, no display, or the dialog failed) the fallback
// text natively. Returns once the screen is closed; never raises.
void show_critical_error(const std::exception& error, const QStringList& arguments);

} // namespace qferrow
