#include "qferrow/osi/osi.h"

#include <cerrno>

#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.osi");
} // namespace

bool AbstractOSIntegration::open_local_file(const QString& path, bool select)
{
    QString program;
    QStringList arguments;
    if (MAC) {
        program = QStringLiteral("open");
        if (select)
            arguments << QStringLiteral("-R");
        arguments << path;
    } else if (WINDOWS) {
        program = QStringLiteral("explorer.exe");
        arguments << (select ? QStringLiteral("/select,") + path : path);
    } else {
        // The file managers have no common "select" request: open the folder.
        program = QStringLiteral("xdg-open");
        arguments << (select ? QFileInfo(path).absolutePath() : path);
    }
    if (!QProcess::startDetached(program, arguments)) {
        log->warn("Cannot open {} with {}", path.toStdString(), program.toStdString());
        return false;
    }
    return true;
}

namespace {

constexpr int CLIPBOARD_TIMEOUT_MS = 10000;

struct ClipboardTool
{
    QString program;
    QStringList arguments;
};

ClipboardTool clipboard_tool(bool set)
{
    if (MAC)
        return { set ? QStringLiteral("pbcopy") : QStringLiteral("pbpaste"), {} };
    if (WINDOWS)
        throw OSError(ENOSYS, QStringLiteral("No clipboard tool on this system"));
    QStringList arguments { QStringLiteral("-selection"), QStringLiteral("c") };
    if (!set)
        arguments << QStringLiteral("-o");
    return { QStringLiteral("xclip"), arguments };
}

// Runs the tool to its end; its standard output.
QByteArray run_clipboard_tool(const ClipboardTool& tool, const QByteArray& input, bool write)
{
    QProcess process;
    process.start(tool.program, tool.arguments);
    if (!process.waitForStarted(CLIPBOARD_TIMEOUT_MS)) {
        if (process.error() == QProcess::FailedToStart) {
            throw OSError(ENOENT,
                QStringLiteral("The clipboard tool %1 is not installed").arg(repr(tool.program)),
                tool.program);
        }
        throw OSError(EIO, process.errorString(), tool.program);
    }
    if (write)
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(CLIPBOARD_TIMEOUT_MS)) {
        process.kill();
        process.waitForFinished(1000);
        throw OSError(ETIMEDOUT, QStringLiteral("The clipboard tool did not end"), tool.program);
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString details = QString::fromUtf8(process.readAllStandardError()).trimmed();
        throw OSError(EIO,
            QStringLiteral("The clipboard tool failed (exit code %1)%2")
                .arg(process.exitCode())
                .arg(details.isEmpty() ? QString() : QStringLiteral(": ") + details),
            tool.program);
    }
    return process.readAllStandardOutput();
}

OSIntegrationFactory& factory_override()
{
    static OSIntegrationFactory factory;
    return factory;
}

} // namespace

void AbstractOSIntegration::cb_set(const QString& text)
{
    run_clipboard_tool(clipboard_tool(true), text.toUtf8(), true);
}

QString AbstractOSIntegration::cb_get()
{
    return QString::fromUtf8(run_clipboard_tool(clipboard_tool(false), {}, false));
}

std::unique_ptr<AbstractOSIntegration> make_os_integration()
{
    if (const auto& factory = factory_override())
        return factory();
    return std::make_unique<AbstractOSIntegration>();
}

void set_os_integration_factory(OSIntegrationFactory factory)
{
    factory_override() = std::move(factory);
}

} // namespace qferrow
