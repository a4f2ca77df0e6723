/*
 * Checks at start-up that the application may run from its place and on its system, and brings
 * start problems and fatal errors to the user. A fatal error is formatted and masked, written as a
 * trace, logged, then handed to a graphical dialog; when that cannot show it, a native dialog or
 * stderr takes over. The graphical dialogs are hooks that other code registers through the
 * setters, so they must be set before an error needs them. They are the state shared here, guarded
 * by one mutex.
 */
#include "qferrow/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <cxxabi.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QVersionNumber>

#include "qferrow/constants.h"
#include "qferrow/engine/workers.h"
#include "qferrow/exceptions.h"
#include "qferrow/launch.h"
#include "qferrow/logger.h"
#include "qferrow/logging_filter_patterns.h"
#include "qferrow/options.h"
#include "qferrow/report.h"
#include "qferrow/repr.h"
#include "qferrow/throw_site.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.fatal_error");

// Guards the three hooks below. The getters return a copy, so a dialog runs with the mutex
// released: it may stay open for long, or set a hook itself, without blocking or deadlocking.
std::mutex hooks_mutex;
FatalErrorHook fatal_error_dialog;
WrongPathHook wrong_path_dialog;
StartProblemHook start_problem_dialog;

FatalErrorHook get_fatal_error_dialog()
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    return fatal_error_dialog;
}

StartProblemHook get_start_problem_dialog()
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    return start_problem_dialog;
}

WrongPathHook get_wrong_path_dialog()
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    return wrong_path_dialog;
}

QString type_name(const std::exception& error)
{
    // typeid on a reference to a polymorphic object gives the dynamic type, so a NotFound caught
    // as std::exception is still named NotFound.
    const char* mangled = typeid(error).name();
    int status = 0;
    // The demangler allocates the name with malloc, hence std::free as the deleter. On failure the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : mangled);
}

QString text_of(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

// The executable of the running process.
QString executable_path()
{
#ifdef Q_OS_LINUX
    // The link is read from the kernel, so this works before a QCoreApplication exists;
    // applicationFilePath() needs one.
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
#else
    return QCoreApplication::applicationFilePath();
#endif
}

} // namespace

// ----------------------------------------------------------------- start-up checks

QString bundle_path(const QString& executable)
{
    // Cuts after the last ".app", whose length is 4: "/Applications/X.app/Contents/MacOS/x" gives
    // "/Applications/X.app". A path without it is returned whole.
    const int app = executable.lastIndexOf(QLatin1String(".app"));
    return app < 0 ? executable : executable.left(app + 4);
}

// The comparison is exact: a bundle that was renamed or sits in a subfolder of Applications is
// refused.
bool is_accepted_install_path(const QString& executable, const QString& home)
{
    const QString bundle = bundle_path(executable);
    const QString name = QString::fromLatin1(fatal_texts::BUNDLE_NAME);
    return bundle == QStringLiteral("/Applications/") + name
        || bundle == QDir(home).filePath(QStringLiteral("Applications/") + name);
}

// Returns the text to show, or nothing when the version is accepted or the system has no minimum
// here. A version that cannot be parsed compares as lower than the minimum and is refused.
std::optional<QString> os_version_refusal(const QString& os, const QString& version)
{
    const QVersionNumber running = QVersionNumber::fromString(version);
    if (os == QLatin1String("macos")) {
        // The minimum itself passes: "10.12.6" is refused, "10.13" is accepted.
        if (QVersionNumber::compare(running, QVersionNumber(10, 13)) < 0)
            return QString::fromLatin1(fatal_texts::MACOS_VERSION).arg(version);
    } else if (os == QLatin1String("windows")) {
        // (major, minor) only: a build number never decides.
        const QVersionNumber major_minor(running.majorVersion(), running.minorVersion());
        // "6.1.7601" is reduced to 6.1 and refused; "6.2.9200" becomes 6.2 and passes.
        if (QVersionNumber::compare(major_minor, QVersionNumber(6, 2)) < 0)
            return QString::fromLatin1(fatal_texts::WINDOWS_VERSION);
    }
    return std::nullopt;
}

// True means that the start may go on. Only a frozen build on macOS is checked, so a run from a
// source tree passes wherever it lies.
bool check_executable_path()
{
    if (!MAC || !options().get_bool(QStringLiteral("is_frozen")))
        return true;
    const QString executable = executable_path();
    if (is_accepted_install_path(executable, QDir::homePath()))
        return true;
    const QString bundle = bundle_path(executable);
    try {
        // A missing hook is turned into an exception so that it takes the same way to the native
        // dialog as a hook that fails.
        const WrongPathHook dialog = get_wrong_path_dialog();
        if (!dialog)
            throw RuntimeError(QStringLiteral("No Qt dialog in this build"));
        dialog(bundle);
    } catch (const std::exception& error) {
        fatal_error_mac(fallback_text(
            QString::fromLatin1(fatal_texts::WRONG_PATH).arg(bundle), text_of(error)));
    }
    // The refusal stands however the message was shown, or even if it was not.
    return false;
}

bool check_os_version()
{
    std::optional<QString> refusal;
    if (MAC)
        refusal = os_version_refusal(QStringLiteral("macos"), QSysInfo::productVersion());
    else if (WINDOWS)
        refusal = os_version_refusal(QStringLiteral("windows"), QSysInfo::kernelVersion());
    if (!refusal)
        return true;
    if (MAC)
        fatal_error_mac(*refusal);
    else
        fatal_error_win(*refusal);
    return false;
}

// ----------------------------------------------------------------- the error

QString format_error(const std::exception& error)
{
    // The result has the line "type: text", then the stack of the throw when one was recorded,
    // then the stack of this call. Masking comes last, over the joined text, so it covers the
    // stacks too.
    QStringList parts;
    parts << QStringLiteral("%1: %2").arg(type_name(error), text_of(error));
    const std::vector<void*> site = throw_site_of(error);
    if (!site.empty())
        parts << QStringLiteral("Raised:") << describe_stack(site);
    // The screen's own frames say nothing of the error.
    QStringList handled = describe_stack(current_stack()).split(QLatin1Char('\n'));
    // Only leading frames are dropped, up to the first one from elsewhere; a later frame of this
    // source stays.
    while (!handled.isEmpty() && handled.first().contains(QLatin1String("fatal_error.cpp:")))
        handled.removeFirst();
    parts << QStringLiteral("Handled:") << handled.join(QLatin1Char('\n'));
    return mask_secrets(parts.join(QLatin1Char('\n')));
}

QStringList masked_arguments(const QStringList& arguments)
{
    QStringList masked;
    // Set by a bare "--password": the next argument is masked whatever it looks like. So
    // "--password", "x", "-v" keeps its first and last items and hides "x".
    bool secret_next = false;
    for (const QString& argument : arguments) {
        if (secret_next) {
            masked << QString::fromLatin1(MASK);
            secret_next = false;
            continue;
        }
        if (argument == QLatin1String("--password")) {
            secret_next = true;
            masked << argument;
        } else if (argument.startsWith(QLatin1String("--password="))) {
            masked << QStringLiteral("--password=") + QString::fromLatin1(MASK);
        } else {
            masked << mask_secrets(argument);
        }
    }
    return masked;
}

FatalErrorDetails fatal_error_details(
    const QString& error_text, const QStringList& arguments, int log_lines)
{
    FatalErrorDetails details;
    details.error = mask_secrets(error_text);
    details.arguments = masked_arguments(arguments);
    // Logs are optional: if exporting them fails, the lines gathered so far are dropped and the
    // error and arguments are still returned.
    try {
        for (const QByteArray& line : export_logs(log_lines))
            details.logs << QString::fromUtf8(line);
    } catch (...) {
        details.logs.clear();
    }
    return details;
}

QString copied_details(const FatalErrorDetails& details, const QString& arguments_header,
    const QString& error_header, const QString& logs_header)
{
    // Each section is a header followed by its content between Markdown code fences. The error
    // section is present even when empty; the other two are left out when they have nothing to
    // show.
    const auto section = [](const QString& header, const QString& content) {
        return header + QStringLiteral("\n```\n") + content.trimmed() + QStringLiteral("\n```");
    };
    QStringList sections;
    if (!details.arguments.isEmpty())
        sections << section(arguments_header, details.arguments.join(QLatin1Char('\n')));
    sections << section(error_header, details.error);
    if (!details.logs.isEmpty())
        sections << section(logs_header, details.logs.join(QLatin1Char('\n')));
    return sections.join(QLatin1Char('\n'));
}

QString installer_name()
{
    if (WINDOWS)
        return QStringLiteral("quarmo-ferrow.exe");
    if (MAC)
        return QStringLiteral("quarmo-ferrow.dmg");
    return QStringLiteral("quarmo-ferrow-x86_64.AppImage");
}

QString installer_url()
{
    return options().get_text(QStringLiteral("update_site_url")) + QLatin1Char('/')
        + installer_name();
}

// ----------------------------------------------------------------- native dialogs

QString applescript_string(const QString& text)
{
    QString escaped = text;
    // Backslashes must be doubled before quotes are escaped. In the other order, the backslash
    // added before a quote would be doubled as well, and the quote would end the AppleScript
    // string early.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

QStringList osascript_arguments(const QString& text)
{
    // The script is one process argument, with no shell to quote for. Both markers are filled in a
    // single pass, so a "%2" in the text stays as it is. The title is inserted without escaping
    // and must hold no quote or backslash.
    return { QStringLiteral("-e"),
        QStringLiteral("Tell me to display dialog %1 with title \"%2\" buttons {\"OK\"} with icon "
                       "stop")
            .arg(applescript_string(text), QString::fromLatin1(fatal_texts::NATIVE_TITLE)) };
}

QString fallback_text(const QString& error_text, const QString& details)
{
    return QStringList({ QString::fromLatin1(fatal_texts::BROKEN_INSTALLATION), QString(),
                           QStringLiteral("Original error:"), error_text, QString(),
                           QStringLiteral("Details:"), details })
        .join(QLatin1Char('\n'));
}

void fatal_error_mac(const QString& text)
{
    // Not waited for: the process goes on and ends while the dialog shows.
    if (!QProcess::startDetached(QStringLiteral("osascript"), osascript_arguments(text)))
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

void fatal_error_win(const QString& text)
{
#ifdef Q_OS_WIN
    // Blocks until the user closes the box. wchar_t has 16 bits on Windows, so the UTF-16 data can
    // be passed as it is; the temporary title lives until the call returns.
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()),
        reinterpret_cast<const wchar_t*>(QString::fromLatin1(fatal_texts::NATIVE_TITLE).utf16()),
        MB_OK | MB_ICONSTOP);
#else
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
#endif
}

void fatal_error_native(const QString& text)
{
    if (WINDOWS)
        fatal_error_win(text);
    else if (MAC)
        fatal_error_mac(text);
    else
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

// Meant for use after display_available() returned false: a platform that is set can then only be
// "offscreen" or "minimal", and otherwise all three variables are empty.
QString no_display_reason()
{
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return QStringLiteral("No display to show the error on (QT_QPA_PLATFORM is %1, which "
                              "draws for nobody).")
            .arg(repr(platform));
    return QStringLiteral(
        "No display to show the error on (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are not "
        "set).");
}

bool display_available()
{
    if (!LINUX)
        return true;
    // Platforms that draw for nobody: a modal dialog there would wait forever.
    const QString platform
        = qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return false;
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" }) {
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    }
    return false;
}

// ----------------------------------------------------------------- hooks and the screen

void set_fatal_error_dialog(FatalErrorHook dialog)
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    fatal_error_dialog = std::move(dialog);
}

void set_wrong_path_dialog(WrongPathHook dialog)
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    wrong_path_dialog = std::move(dialog);
}

void set_start_problem_dialog(StartProblemHook dialog)
{
    std::lock_guard<std::mutex> guard(hooks_mutex);
    start_problem_dialog = std::move(dialog);
}

// Logs the problem, prints it to stderr, then shows the dialog if the caller wants one and a
// display exists. Printing comes before the dialog, so a missing or failing dialog needs no native
// fallback.
void show_start_problem(const QString& command, const HomeFolderProblem& problem, bool desktop)
{
    const QString text = problem.text();
    try {
        log->error("Cannot start: {}", u8(text));
    } catch (...) { }
    // With the command "sync" the line starts "qferrow sync: error:"; without a command it starts
    // "qferrow: error:".
    const QString line = (command.isEmpty() ? QStringLiteral("qferrow: error: %1\n")
                                            : QStringLiteral("qferrow %1: error: %2\n").arg(command))
                             .arg(text);
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
    if (!desktop || !display_available())
        return;
    try {
        if (const StartProblemHook dialog = get_start_problem_dialog())
            dialog(problem);
    } catch (const std::exception& error) {
        try {
            log->warn("The dialog could not be shown: {}", error.what());
        } catch (...) { }
    }
}

// Each step has its own try block, so a failure in one does not keep the next from running. The
// trace and the log come before the dialog, which may block or fail.
void show_critical_error(const std::exception& error, const QStringList& arguments)
{
    QString text;
    try {
        text = format_error(error);
    } catch (...) {
        // If formatting fails, the stacks are given up and only the masked message is kept.
        text = mask_secrets(text_of(error));
    }
    try {
        HealthCheck::write_trace(text);
    } catch (...) { }
    try {
        log->critical("{}", u8(text));
    } catch (...) { }

    // The reason why the graphical screen did not show the error; it stays empty when the dialog
    // returns normally, and the native fallback is then skipped.
    QString stopped;
    try {
        const FatalErrorHook dialog = get_fatal_error_dialog();
        if (!dialog)
            stopped = QStringLiteral("This build has no graphical fatal-error screen.");
        else if (!display_available())
            stopped = no_display_reason();
        else
            dialog(fatal_error_details(text, arguments));
    } catch (const std::exception& dialog_error) {
        // The current exception is passed on, rather than its what() alone, so that the reason
        // also names its type.
        stopped = mask_secrets(describe_exception(std::current_exception()));
        Q_UNUSED(dialog_error)
    } catch (...) {
        stopped = QStringLiteral("The fatal-error screen failed.");
    }
    if (!stopped.isEmpty()) {
        // This is the last resort: an exception here is dropped, as there is no further way to
        // show it.
        try {
            fatal_error_native(fallback_text(text, stopped));
        } catch (...) { }
    }
}

} // namespace qferrow
