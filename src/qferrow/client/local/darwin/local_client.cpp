/*
 * Carries out on macOS the attribute, trash, creation-time and folder-icon steps that the shared
 * client leaves to each OS. Attribute calls take an absolute path or an open descriptor and go
 * straight to the system's xattr functions, while the two icon methods take a ref and resolve it
 * through abspath() first. Writing a server id is wrapped in an unlock and a relock, with the
 * item's times put back in between. Most failures surface as OSError carrying the path; a missing
 * attribute does not.
 */
#include "qferrow/client/local/darwin/local_client.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qferrow/logger.h"
#include "qferrow/path_utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.client.local.darwin");

// The carriage return is part of the file name.
const QString ICON_FILE = QStringLiteral("Icon\r");

// 32 bytes, all zero but the custom-icon Finder flag.
QByteArray finder_info()
{
    QByteArray info(32, '\0');
    // The Finder flags are a big-endian 16-bit field at bytes 8 and 9, so a 4 in byte 8 gives
    // 0x0400.
    info[8] = 4;
    return info;
}

// Options 0 creates the attribute or replaces its value, and follows a symbolic link.
void write_xattr(const QString& path, const char* key, const QByteArray& value)
{
    if (::setxattr(QFile::encodeName(path).constData(), key, value.constData(),
            static_cast<size_t>(value.size()), 0, 0)
        != 0)
        throw OSError(errno, {}, path);
}

} // namespace

// ----------------------------------------------------------------- attributes

void LocalClientMixin::set_path_remote_id(
    const QString& path, const QByteArray& value, const QString& name)
{
    const QByteArray os_path = QFile::encodeName(path);
    // The locker must reach lock_path() on every way out, hence one call in the catch block and
    // one after it.
    const int locker = unlock_path(path, false);
    try {
        struct stat st;
        if (::stat(os_path.constData(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                throw OSError(errno, {}, path);
        } else {
            write_xattr(path, name.toUtf8().constData(), value);
            // Access time first, then modification time, as utimensat() expects; both were read
            // before the write.
            const timespec times[2] { st.st_atimespec, st.st_mtimespec };
            if (::utimensat(AT_FDCWD, os_path.constData(), times, 0) != 0)
                throw OSError(errno, {}, path);
        }
    } catch (...) {
        // A failure to relock is only logged, so that the exception which stopped the write is the
        // one rethrown.
        try {
            lock_path(path, locker);
        } catch (const std::exception& error) {
            log->warn("Cannot restore the read-only state of {}: {}", u8(path), error.what());
        }
        throw;
    }
    lock_path(path, locker);
}

QString LocalClientMixin::get_path_remote_id(const QString& path, const QString& name)
{
    const QByteArray os_path = QFile::encodeName(path);
    const QByteArray key = name.toUtf8();
    // A 300-byte value overflows the 256-byte first buffer: ERANGE, then a size query, then a
    // second read.
    return read_attribute([&](char* value, size_t size) {
        return ::getxattr(os_path.constData(), key.constData(), value, size, 0, 0);
    });
}

QString LocalClientMixin::get_fd_remote_id(int fd, const QString& name)
{
    const QByteArray key = name.toUtf8();
    return read_attribute([&](char* value, size_t size) {
        return ::fgetxattr(fd, key.constData(), value, size, 0, 0);
    });
}

void LocalClient::remove_remote_id_impl(const QString& path, const QString& name) const
{
    if (::removexattr(QFile::encodeName(path).constData(), name.toUtf8().constData(), 0) == 0)
        return;
    const int error = errno;
    // A volume without extended attributes has nothing to remove, so it counts as success too.
    if (error == ENOATTR || error == EPROTONOSUPPORT || error == ENOTSUP)
        return;
    throw OSError(error, {}, path);
}

// ----------------------------------------------------------------- trash and times

void LocalClient::trash(const QString& path) const
{
    // exists() follows links and is false for a dangling one; the isSymLink() test lets such a
    // link through.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        throw OSError(ENOENT, {}, path);
    // Qt asks the system's file manager to recycle the item.
    QFile item(path);
    // Qt gives a text but no errno here, so EIO stands in for the cause.
    if (!item.moveToTrash())
        throw OSError(EIO, QStringLiteral("Cannot move to the trash: ") + item.errorString(), path);
}

void LocalClient::change_created_time(const QString& path, const QDateTime& when) const
{
    QProcess touch;
    // 5 March 2024, 14:07:09 becomes "202403051407.09".
    touch.start(QStringLiteral("touch"),
        { QStringLiteral("-mt"), when.toString(QStringLiteral("yyyyMMddHHmm.ss")), path },
        QIODevice::ReadOnly);
    if (!touch.waitForStarted(10000))
        throw OSError(ENOENT, QStringLiteral("Cannot run touch: ") + touch.errorString(), path);
    touch.waitForFinished(30000);
    // An error reported by touch is logged and not thrown, so the caller carries on with its other
    // changes.
    if (touch.exitStatus() != QProcess::NormalExit || touch.exitCode() != 0)
        log->warn("Cannot change the created time of {}", u8(path));
}

// ----------------------------------------------------------------- folder icon

bool LocalClient::has_folder_icon(const QString& ref) const
{
    return QFileInfo::exists(QDir(abspath(ref)).filePath(ICON_FILE));
}

void LocalClient::set_folder_icon(const QString& ref, const QString& icon) const
{
    log->debug("Setting the folder icon of {} using {}", u8(ref), u8(icon));
    const QString folder = abspath(ref);
    const QByteArray info = finder_info();
    write_xattr(folder, "com.apple.FinderInfo", info);

    const QString icon_file = QDir(folder).filePath(ICON_FILE);
    // Starting from a new file keeps the old icon's attributes and flags from lingering.
    if (QFileInfo::exists(icon_file) && !QFile::remove(icon_file))
        throw OSError(EACCES, {}, icon_file);
    QFile created(icon_file);
    if (!created.open(QIODevice::WriteOnly))
        throw OSError(EACCES, created.errorString(), icon_file);
    created.close();

    QFile source(icon);
    if (!source.open(QIODevice::ReadOnly))
        throw OSError(ENOENT, source.errorString(), icon);
    write_xattr(icon_file, "com.apple.FinderInfo", info);
    // The icon's bytes go into the resource fork; the file's ordinary content stays empty.
    write_xattr(icon_file, "com.apple.ResourceFork", source.readAll());

    struct stat st;
    const QByteArray os_icon = QFile::encodeName(icon_file);
    // OR-ing with the current flags hides the file without clearing those already set.
    if (::stat(os_icon.constData(), &st) != 0
        || ::chflags(os_icon.constData(), st.st_flags | UF_HIDDEN) != 0)
        throw OSError(errno, {}, icon_file);
}

} // namespace qferrow
