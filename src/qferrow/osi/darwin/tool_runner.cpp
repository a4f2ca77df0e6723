/*
 * Runs a tool through QProcess, either to its end with both output streams collected, or detached.
 * Failing to start, crashing and timing out raise OSError, while a non-zero exit code is returned
 * for the caller to judge.
 */
#include "qferrow/osi/darwin/tool_runner.h"

#include <cerrno>

#include <QProcess>

#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow {

ToolRunner::Result ProcessToolRunner::run(
    const QString& program, const QStringList& arguments, const QByteArray* input)
{
    QProcess process;
    if (!input)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(m_timeout_ms))
        throw OSError(ENOENT,
            QStringLiteral("Cannot start %1: %2").arg(repr(program), process.errorString()),
            program);
    if (input) {
        process.write(*input);
        // Closing the channel signals the end of input; a tool that reads to the end, such as
        // pbcopy, would otherwise wait until the time-out.
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(m_timeout_ms)) {
        process.kill();
        // Gives the killed process a second to be reaped before QProcess is destroyed.
        process.waitForFinished(1000);
        throw OSError(ETIMEDOUT,
            QStringLiteral("%1 did not end within %2 s")
                .arg(repr(program))
                .arg(m_timeout_ms / 1000),
            program);
    }
    if (process.exitStatus() != QProcess::NormalExit)
        throw OSError(EIO, QStringLiteral("%1 crashed").arg(repr(program)), program);
    return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
}

void ProcessToolRunner::start_detached(const QString& program, const QStringList& arguments)
{
    if (!QProcess::startDetached(program, arguments))
        throw OSError(ENOENT, QStringLiteral("Cannot start %1").arg(repr(program)), program);
}

} // namespace qferrow
