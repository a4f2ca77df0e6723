/*
 * Installs a downloaded AppImage beside the running one and records it as the next program to
 * start. Everything depends on the path in APPIMAGE, read anew at each call: it decides whether
 * updates are possible and where both the download folder and the new image go. BaseUpdater calls
 * make_download_folder() before fetching and install() with the checked file afterwards.
 */
#include "qferrow/updater/linux.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.updater.linux");

} // namespace

LinuxUpdater::LinuxUpdater(Manager& manager)
    : BaseUpdater(manager, QStringLiteral("appimage"),
        QStringLiteral("quarmo-ferrow-{version}-x86_64.AppImage"))
{ }

QString LinuxUpdater::appimage()
{
    const QString path = QFile::decodeName(qgetenv("APPIMAGE"));
    if (path.isEmpty() || !QFileInfo(path).isAbsolute())
        return {};
    return QDir::cleanPath(path);
}

bool LinuxUpdater::enable() const
{
    if (appimage().isEmpty()) {
        // enable() is asked again at each refresh, so this flag limits the message to once per
        // process.
        static std::atomic<bool> told { false };
        if (!told.exchange(true))
            log->info("Not running from an AppImage (APPIMAGE is not set): no automatic update");
        return false;
    }
    return BaseUpdater::enable();
}

QString LinuxUpdater::not_checked_reason() const
{
    const QString reason = BaseUpdater::not_checked_reason();
    // The missing AppImage outranks the base class's other reasons, such as "no_check_delay".
    if (reason != QLatin1String("not_packaged") && appimage().isEmpty())
        return QStringLiteral("no_appimage");
    return reason;
}

QString LinuxUpdater::make_download_folder()
{
    const QString image = appimage();
    if (image.isEmpty())
        throw OSError(ENOENT, QStringLiteral("Not running from an AppImage"));
    const QString pattern
        = QDir(QFileInfo(image).absolutePath()).filePath(QStringLiteral(".qferrow-update-XXXXXX"));
    // mkdtemp replaces the six X in place, so it needs a writable buffer, from which the final
    // name is then read.
    QByteArray path = QFile::encodeName(pattern);
    if (!::mkdtemp(path.data()))
        throw OSError(errno, QStringLiteral("Cannot make the download folder"), pattern);
    return QFile::decodeName(path);
}

void LinuxUpdater::install(const QString& filename)
{
    const QString image = appimage();
    if (image.isEmpty())
        throw OSError(ENOENT, QStringLiteral("Not running from an AppImage"));
    const QString target
        = QDir(QFileInfo(image).absolutePath()).filePath(QFileInfo(filename).fileName());
    if (std::rename(QFile::encodeName(filename).constData(), QFile::encodeName(target).constData())
        != 0)
        throw OSError(errno, QStringLiteral("Cannot move the new AppImage to %1").arg(target),
            filename);
    struct stat info {};
    // The download was created with mode 0600, which becomes 0700 here. The mask drops the file
    // type bits and keeps the other permissions.
    if (::stat(QFile::encodeName(target).constData(), &info) != 0
        || ::chmod(QFile::encodeName(target).constData(), (info.st_mode & 07777) | S_IXUSR) != 0)
        throw OSError(errno, QStringLiteral("Cannot make the new AppImage executable"), target);
    // Recorded only after the chmod, so that a failed installation leaves no relaunch behind.
    record_relaunch({ target, {} });
    Q_EMIT appUpdated();
}

} // namespace qferrow
