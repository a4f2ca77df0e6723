#include "qferrow/osi/linux/linux_integration.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/osi/extension.h"
#include "qferrow/osi/linux/gio_metadata.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.linux");

// gio runs on the processor threads after every pair change: a hung one (a
// session bus that never answers) must not hold a thread for long.
constexpr int GIO_TIMEOUT_MS = 5000;
constexpr int TOOL_TIMEOUT_MS = 10000;

struct ToolResult
{
    int exit_code = 0;
    QByteArray output;
    QByteArray errors;

    QString details() const
    {
        const QString text = QString::fromUtf8(errors).trimmed();
        return QStringLiteral("exit code %1%2")
            .arg(exit_code)
            .arg(text.isEmpty() ? QString() : QStringLiteral(": ") + text);
    }
};

// Runs a program to its end with its arguments (no shell). OSError when it
// cannot start, crashes or outlives the time-out (it is then killed); the
// exit code is the caller's to judge.
ToolResult run_tool(const QString& program, const QStringList& arguments, int timeout_ms,
    const QByteArray* input = nullptr, const QString& role = QStringLiteral("tool"))
{
    QProcess process;
    if (!input)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(timeout_ms)) {
        if (process.error() == QProcess::FailedToStart) {
            throw OSError(ENOENT,
                QStringLiteral("The %1 %2 is not installed").arg(role, repr(program)), program);
        }
        throw OSError(EIO, process.errorString(), program);
    }
    if (input) {
        process.write(*input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(1000);
        throw OSError(ETIMEDOUT,
            QStringLiteral("%1 did not end within %2 s").arg(repr(program)).arg(timeout_ms / 1000),
            program);
    }
    if (process.exitStatus() != QProcess::NormalExit)
        throw OSError(EIO, QStringLiteral("%1 crashed").arg(repr(program)), program);
    return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
}

bool same_content(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    return first.size() == second.size() && first.readAll() == second.readAll();
}

// Content and permission bits, the target replaced at once.
void copy_file(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw OSError(ENOENT, in.errorString(), source);
    const QByteArray content = in.readAll();
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
        throw OSError(EIO, out.errorString(), target);
    if (!QFile::setPermissions(target, in.permissions()))
        throw OSError(EPERM, QStringLiteral("Cannot set the permissions"), target);
}

} // namespace

const QStringList& LinuxIntegration::badge_words()
{
    static const QStringList words { QStringLiteral("synced"), QStringLiteral("syncing"),
        QStringLiteral("conflicted"), QStringLiteral("error"), QStringLiteral("locked"),
        QStringLiteral("unsynced") };
    return words;
}

LinuxIntegration::LinuxIntegration(Manager* manager)
    : AbstractOSIntegration(manager)
{
    install_emblems();
}

// The file managers find emblems only among the user's theme icons, and a
// new version may bring new drawings: compared and copied at every start.
void LinuxIntegration::install_emblems()
{
    const QString folder = QDir::home().filePath(QStringLiteral(".local/share/icons"));
    // A folder that cannot be made shows in each copy's warning.
    QDir().mkpath(folder);
    for (const QString& word : badge_words()) {
        const QString source = find_icon(QStringLiteral("overlay/linux/badge_%1.svg").arg(word));
        const QString target
            = QDir(folder).filePath(QStringLiteral("emblem-quarmo_%1.svg").arg(word));
        if (same_content(source, target))
            continue;
        try {
            copy_file(source, target);
        } catch (const std::exception& error) {
            log->warn("Could not copy {} to {}: {}", u8(source), u8(folder), error.what());
        }
    }
}

QString desktop_exec_quote(const QString& argument)
{
    // Inside the quotes, ", `, $ and \ take a backslash; the value's own
    // escapes then double every backslash, and % stands alone as %%.
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    QString value = QStringLiteral("\"");
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else if (c == QLatin1Char('%'))
            value += QStringLiteral("%%");
        else
            value += c;
    }
    return value + QLatin1Char('"');
}

QByteArray protocol_desktop_entry(const QString& appimage)
{
    const QString scheme = QString::fromLatin1(QMFERROW_SCHEME);
    const QStringList lines { QStringLiteral("[Desktop Entry]"), QStringLiteral("Type=Application"),
        QStringLiteral("Name=") + QString::fromUtf8(APP_NAME), QStringLiteral("NoDisplay=true"),
        QStringLiteral("StartupNotify=false"), QStringLiteral("Terminal=false"),
        QStringLiteral("Exec=") + desktop_exec_quote(appimage) + QStringLiteral(" %u"),
        QStringLiteral("MimeType=x-scheme-handler/") + scheme + QLatin1Char(';') };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

void LinuxIntegration::do_register_protocol_handlers()
{
    // Only an AppImage has a stable program path to register; a distribution
    // package brings its own desktop entry.
    const QString appimage = qEnvironmentVariable("APPIMAGE");
    if (appimage.isEmpty()) {
        log->info("The AppImage's location is not available, the URL handler is not installed");
        return;
    }
    const QString scheme = QString::fromLatin1(QMFERROW_SCHEME);
    const QString name = scheme + QStringLiteral(".desktop");
    try {
        // Rewritten at every start: the AppImage's name changes with its version.
        const QString folder = QDir::home().filePath(QStringLiteral(".local/share/applications"));
        QDir().mkpath(folder);
        QSaveFile file(QDir(folder).filePath(name));
        const QByteArray content = protocol_desktop_entry(appimage);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()
            || !file.commit())
            throw OSError(EIO, file.errorString(), file.fileName());

        const ToolResult result = run_tool(QStringLiteral("xdg-mime"),
            { QStringLiteral("default"), name, QStringLiteral("x-scheme-handler/") + scheme },
            TOOL_TIMEOUT_MS);
        if (result.exit_code != 0)
            throw OSError(EIO, QStringLiteral("xdg-mime failed, ") + result.details(),
                QStringLiteral("xdg-mime"));
        log->info("Registered {} as the handler of the {} URL scheme", u8(appimage), u8(scheme));
    } catch (const std::exception& error) {
        log->warn("Error while registering the URL scheme: {}", error.what());
    }
}

void LinuxIntegration::do_send_sync_status(const DocPair& pair, const QString& path)
{
    try {
        const auto status = get_formatted_status(&pair, path);
        if (!status)
            return;
        const QString emblem = emblem_name(status->status);
        QString failure;
        if (m_emblem_writer == EmblemWriter::GioLibrary) {
            failure = QString::fromStdString(gio::set_string_list(
                QFile::encodeName(path).toStdString(), "metadata::emblems", { u8(emblem) }));
        } else {
            const ToolResult result = run_tool(QStringLiteral("gio"),
                { QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("stringv"), path,
                    QStringLiteral("metadata::emblems"), emblem },
                GIO_TIMEOUT_MS);
            if (result.exit_code != 0)
                failure = result.details();
        }
        if (!failure.isEmpty())
            log->warn("Could not set the {} emblem on {}: {}", u8(emblem), u8(path), u8(failure));
    } catch (const OSError& error) {
        log->warn("Could not set the emblem on {}: {}", u8(path), error.what());
    } catch (const std::exception& error) {
        log->error("Could not send the sync status of {}: {}", u8(path), error.what());
    }
}

void LinuxIntegration::do_open_local_file(const QString& path, bool select)
{
    QString target = path;
    if (select) {
        // The file managers share no request to select an item, and opening
        // the item itself would launch it: show the folder that holds it.
        target = QFileInfo(path).absolutePath();
        log->info("Selecting an item in the file manager is not available on this OS, "
                  "opening the folder of {}",
            u8(path));
    }
    // Detached: the application lives on and is never waited for.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), { target }))
        throw OSError(ENOENT, QStringLiteral("Cannot start xdg-open for %1").arg(repr(target)),
            QStringLiteral("xdg-open"));
}

void LinuxIntegration::do_cb_set(const QString& text)
{
    const QByteArray input = text.toUtf8();
    // xclip stays in the background to serve the selection once we are gone.
    const ToolResult result
        = run_tool(QStringLiteral("xclip"), { QStringLiteral("-selection"), QStringLiteral("c") },
            TOOL_TIMEOUT_MS, &input, QStringLiteral("clipboard tool"));
    if (result.exit_code != 0)
        throw OSError(
            EIO, QStringLiteral("xclip failed, ") + result.details(), QStringLiteral("xclip"));
}

QString LinuxIntegration::do_cb_get()
{
    const ToolResult result = run_tool(QStringLiteral("xclip"),
        { QStringLiteral("-selection"), QStringLiteral("c"), QStringLiteral("-o") },
        TOOL_TIMEOUT_MS, nullptr, QStringLiteral("clipboard tool"));
    if (result.exit_code != 0)
        throw OSError(
            EIO, QStringLiteral("xclip failed, ") + result.details(), QStringLiteral("xclip"));
    return QString::fromUtf8(result.output);
}

} // namespace qferrow
