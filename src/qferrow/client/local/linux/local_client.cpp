/*
 * Stores, reads and removes ids kept in extended attributes, moves items to the trash and marks a
 * folder with an emblem. Attribute writes go through an unlock, write, relock sequence, and the
 * read-only state has to be put back on failure too. The trash is left to Qt, but the place where
 * the item landed is checked afterwards. The emblem needs two things that has_folder_icon() tests
 * and set_folder_icon() provides: an icon file under the home folder and a metadata entry handled
 * by the `gio` program.
 */
#include "qferrow/client/local/linux/local_client.h"

#include <cerrno>
#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qferrow/logger.h"
#include "qferrow/path_utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.client.local.linux");

// Taken once, when the program is loaded.
const QString HOME_AT_START = QDir::homePath();

const QString EMBLEM = QStringLiteral("emblem-quarmo");

// Linux lets ordinary processes set attributes of their own in the "user." namespace, so the name
// "id" becomes "user.id".
QByteArray attribute_key(const QString& name)
{
    return QByteArrayLiteral("user.") + name.toUtf8();
}

// `gio` with an argument list; RuntimeError when it cannot run or fails.
QByteArray run_gio(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("gio"), arguments, QIODevice::ReadOnly);
    // A missing `gio` program ends up here, not in the exit status test below.
    if (!process.waitForStarted(10000))
        throw RuntimeError(QStringLiteral("gio: ") + process.errorString());
    if (!process.waitForFinished(30000)) {
        // The short wait after kill() lets the process end before the QProcess object is
        // destroyed.
        process.kill();
        process.waitForFinished(1000);
        throw RuntimeError(QStringLiteral("gio did not finish"));
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw RuntimeError(QStringLiteral("gio exited with status %1: %2")
                               .arg(process.exitCode())
                               .arg(QString::fromUtf8(process.readAllStandardError()).trimmed()));
    return process.readAllStandardOutput();
}

// "<trash>/files/<name>", <trash> being "Trash" (the home trash), "$topdir/.Trash/$uid"
// or "$topdir/.Trash-$uid", with its "info" folder beside "files".
bool is_in_a_trash(const QString& placed)
{
    // With uid 1000, "/home/u/.local/share/Trash/files/a", "/mnt/d/.Trash-1000/files/a" and
    // "/mnt/d/.Trash/1000/files/a" pass, provided "info" stands beside "files". A folder merely
    // named "files" elsewhere does not.
    const QFileInfo item(placed);
    const QDir files = item.absoluteDir();
    if (files.dirName() != QLatin1String("files"))
        return false;
    const QFileInfo trash(files.absolutePath() + QStringLiteral("/.."));
    // canonicalPath() resolves the ".." and any link, so that the name compared below is the real
    // folder's.
    const QString root = QDir(trash.absoluteFilePath()).canonicalPath();
    if (!QFileInfo(root + QStringLiteral("/info")).isDir())
        return false;
    const QString uid = QString::number(::getuid());
    const QString name = QFileInfo(root).fileName();
    // A bare uid is accepted only directly under ".Trash", since a folder could have a number for
    // a name anywhere.
    return name == QLatin1String("Trash") || name == QStringLiteral(".Trash-") + uid
        || (name == uid && QFileInfo(QFileInfo(root).path()).fileName() == QLatin1String(".Trash"));
}

} // namespace

// ----------------------------------------------------------------- attributes

void LocalClientMixin::set_path_remote_id(
    const QString& path, const QByteArray& value, const QString& name)
{
    const QByteArray os_path = QFile::encodeName(path);
    const QByteArray key = attribute_key(name);
    // Tested before unlock_path(), so that a link is refused with nothing changed yet.
    struct stat own;
    if (::lstat(os_path.constData(), &own) == 0 && S_ISLNK(own.st_mode))
        // Its target would be unlocked and marked: never through a link.
        throw OSError(ELOOP, QStringLiteral("A symbolic link is never written through"), path);
    const int locker = unlock_path(path, false);
    try {
        // Read again after unlocking: the item may have gone or been replaced by a link meanwhile,
        // and setxattr() follows links. The times put back below also come from this reading.
        struct stat st;
        if (::lstat(os_path.constData(), &st) != 0) {
            // An item that no longer exists is no error: nothing is written and the call goes on
            // to lock_path().
            if (errno != ENOENT && errno != ENOTDIR)
                throw OSError(errno, {}, path);
        } else if (!S_ISLNK(st.st_mode)) {
            // Flags of 0 create the attribute or replace its value, whichever applies.
            if (::setxattr(os_path.constData(), key.constData(), value.constData(),
                    static_cast<size_t>(value.size()), 0)
                != 0)
                throw OSError(errno, {}, path);
            // The attribute is ours, not a change of the item's content.
            const timespec times[2] { st.st_atim, st.st_mtim };
            if (::utimensat(AT_FDCWD, os_path.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
                throw OSError(errno, {}, path);
        }
    } catch (...) {
        // A failure to relock is only logged, so that the caller still gets the error that stopped
        // the write.
        try {
            lock_path(path, locker);
        } catch (const std::exception& error) {
            log->warn("Cannot restore the read-only state of {}: {}", u8(path), error.what());
        }
        // The inner handler has ended by now, so this rethrows the exception of the write, not
        // that of lock_path().
        throw;
    }
    // After a successful write, a failure to relock does reach the caller.
    lock_path(path, locker);
}

QString LocalClientMixin::get_path_remote_id(const QString& path, const QString& name)
{
    const QByteArray os_path = QFile::encodeName(path);
    const QByteArray key = attribute_key(name);
    // A link's own attributes: what it points to is never read.
    return read_attribute([&](char* value, size_t size) {
        return ::lgetxattr(os_path.constData(), key.constData(), value, size);
    });
}

QString LocalClientMixin::get_fd_remote_id(int fd, const QString& name)
{
    // Reading through the descriptor stays with the open file even if its path is renamed or taken
    // by another item.
    const QByteArray key = attribute_key(name);
    return read_attribute(
        [&](char* value, size_t size) { return ::fgetxattr(fd, key.constData(), value, size); });
}

void LocalClient::remove_remote_id_impl(const QString& path, const QString& name) const
{
    if (::lremovexattr(QFile::encodeName(path).constData(), attribute_key(name).constData()) == 0)
        return;
    // Copied at once, because later library calls may overwrite errno.
    const int error = errno;
    // Missing, or a volume without user attributes: nothing to remove.
    if (error == ENODATA || error == EPROTONOSUPPORT || error == ENOTSUP)
        return;
    throw OSError(error, {}, path);
}

// ----------------------------------------------------------------- trash

void LocalClient::trash(const QString& path) const
{
    std::error_code error;
    // symlink_status() looks at the link itself, so a link without a target can be trashed. The
    // overload with an error code does not throw for a failed lookup; exists() is then false and
    // ENOENT is raised.
    if (!std::filesystem::exists(
            std::filesystem::symlink_status(QFile::encodeName(path).toStdString(), error)))
        throw OSError(ENOENT, {}, path);
    // Qt falls back on the home trash, and when it cannot make that one it
    // moves the item into the working folder as if it were a trash: make
    // sure the home trash can be made, then check where the item went.
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    QFile item(path);
    if (!item.moveToTrash())
        throw OSError(EIO, QStringLiteral("Cannot move to the trash: ") + item.errorString(), path);
    // After a successful move, fileName() is the item's new path in the trash, no longer the one
    // it was opened with.
    const QString placed = item.fileName();
    if (!is_in_a_trash(placed)) {
        // Anything created at the old path in the meantime is kept. The call fails with EIO
        // whether or not the item could be moved back.
        const bool back = rename_without_replacing(placed, path);
        log->error("The trash put {} in {}{}", u8(path), u8(placed), back ? ": moved back" : "");
        throw OSError(EIO, QStringLiteral("No usable trash"), path);
    }
}

// ----------------------------------------------------------------- folder emblem

QString LocalClient::icons_folder()
{
    return QDir(HOME_AT_START).filePath(QStringLiteral(".local/share/icons"));
}

bool LocalClient::has_folder_icon(const QString& ref) const
{
    const QString emblem = QDir(icons_folder()).filePath(EMBLEM + QStringLiteral(".svg"));
    // Without the icon file the metadata entry would show nothing, and this test also spares
    // starting `gio`.
    if (!QFileInfo::exists(emblem))
        return false;
    const QString folder = abspath(ref);
    QString output;
    try {
        output = QString::fromUtf8(run_gio(
            { QStringLiteral("info"), QStringLiteral("-a"), QStringLiteral("metadata"), folder }));
    } catch (const std::exception& error) {
        // A failing `gio` reads as "no icon", never as an error for the caller.
        log->warn("Could not check the metadata of {}\n{}", u8(folder), error.what());
        return false;
    }
    // Accepts the emblem anywhere in the list, as in "metadata::emblems: [emblem-quarmo]" or with
    // others around it.
    static const QRegularExpression listed(
        QStringLiteral("metadata::emblems: \\[.*emblem-quarmo.*\\]"));
    return listed.match(output).hasMatch();
}

void LocalClient::set_folder_icon(const QString& ref, const QString& icon) const
{
    const QString folder = abspath(ref);
    const QString icons = icons_folder();
    if (!QDir().mkpath(icons))
        throw OSError(EACCES, QStringLiteral("Cannot create the icons folder"), icons);
    const QString emblem = QDir(icons).filePath(EMBLEM + QStringLiteral(".svg"));
    log->debug("Setting the folder emblem of {} using {}", u8(folder), u8(emblem));

    // An emblem already installed is kept as it is, even when `icon` is another picture.
    if (!QFileInfo::exists(emblem)) {
        std::error_code error;
        if (std::filesystem::equivalent(QFile::encodeName(icon).toStdString(),
                QFile::encodeName(emblem).toStdString(), error)) {
            log->warn("Could not copy {} to {}", u8(icon), u8(icons));
            return;
        }
        QFile source(icon);
        if (!source.copy(emblem))
            throw OSError(QFileInfo::exists(icon) ? EIO : ENOENT,
                QStringLiteral("Cannot copy the emblem: ") + source.errorString(), icon);
    }

    try {
        // This sets the whole "metadata::emblems" list to the one emblem, so others on the folder
        // are replaced.
        run_gio({ QStringLiteral("set"), QStringLiteral("-t"), QStringLiteral("stringv"), folder,
            QStringLiteral("metadata::emblems"), EMBLEM });
    } catch (const std::exception& error) {
        log->warn("Could not set the folder emblem on {}\n{}", u8(folder), error.what());
    }
}

} // namespace qferrow
