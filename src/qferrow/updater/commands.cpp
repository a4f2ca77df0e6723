/*
 * Runs external programs to completion and carries out the file steps of an installation with
 * POSIX and Qt calls. Existence and type tests go through lstat, so a symbolic link counts as
 * itself and a dangling one still exists. A failing file step throws OSError, while a failing
 * program is only reported in its CommandResult.
 */
#include "qferrow/updater/commands.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "qferrow/exceptions.h"

namespace qferrow {

namespace {

constexpr int COMMAND_TIMEOUT_MS = 10 * 60 * 1000;

bool lstat_of(const QString& path, struct stat& info)
{
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// Depth first, never entering a link: a link is removed as the link itself.
void remove_tree(const QString& path)
{
    struct stat info {};
    if (!lstat_of(path, info)) {
        // A path that is already gone counts as removed, here and at the rmdir and unlink below,
        // so removing twice is no error.
        if (errno == ENOENT)
            return;
        throw OSError(errno, QStringLiteral("Cannot remove"), path);
    }
    if (S_ISDIR(info.st_mode)) {
        const QDir dir(path);
        // Hidden and System are needed: without them dot files and dangling links would not be
        // listed, and rmdir would fail on a folder that still holds them.
        const QStringList children = dir.entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& child : children)
            remove_tree(dir.filePath(child));
        if (::rmdir(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            throw OSError(errno, QStringLiteral("Cannot remove"), path);
        return;
    }
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw OSError(errno, QStringLiteral("Cannot remove"), path);
}

} // namespace

CommandResult SystemCommandRunner::run(const QString& program, const QStringList& arguments)
{
    CommandResult result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted())
        return result;
    result.started = true;
    if (!process.waitForFinished(COMMAND_TIMEOUT_MS)) {
        // The killed process is waited for, so that it is gone on return. exit_code stays -1,
        // which makes ok() false although started is true.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    result.error_output = process.readAllStandardError();
    return result;
}

bool SystemInstallerFiles::exists(const QString& path) const
{
    struct stat info {};
    return lstat_of(path, info);
}

bool SystemInstallerFiles::is_dir(const QString& path) const
{
    struct stat info {};
    return lstat_of(path, info) && S_ISDIR(info.st_mode);
}

void SystemInstallerFiles::remove(const QString& path)
{
    remove_tree(path);
}

void SystemInstallerFiles::move(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return;
    if (errno != EXDEV)
        throw OSError(errno, QStringLiteral("Cannot move to %1").arg(to), from);
    // Across file systems a bundle is copied by the installer's own tool; a
    // single file is copied here.
    if (is_dir(from) || !QFile::copy(from, to))
        throw OSError(EXDEV, QStringLiteral("Cannot move to %1").arg(to), from);
    // The source goes only once the copy is complete. QFile::copy refuses an existing target,
    // whereas the rename above replaces an existing file.
    remove_tree(from);
}

void SystemInstallerFiles::make_dirs(const QString& path)
{
    if (!QDir().mkpath(path))
        throw OSError(EACCES, QStringLiteral("Cannot make the folder"), path);
}

QString SystemInstallerFiles::home() const
{
    return QDir::homePath();
}

} // namespace qferrow
