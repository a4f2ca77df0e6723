/*
 * Works out why a start cannot write in its home folder, by asking the system instead of guessing
 * from an error. The first home_folder_problem goes from cheap to costly: access checks on the
 * folder (or on its parent when it is still to be made), on its subfolders and on its existing
 * files, then a real probe write. The first finding wins and is returned as a HomeFolderProblem,
 * which words itself for the console or the dialog. The overload with an error first decides
 * whether that error could come from the folder, then runs the same checks. Without Q_OS_UNIX no
 * problem is reported.
 */
#include "qferrow/home_folder_check.h"

#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "qferrow/dao/connection.h"
#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

// What a start writes before the first database page: a disk that cannot
// take this much is full for it.
constexpr qint64 PROBE_SIZE = 256 * 1024;
// Below this, the databases' journals and the log cannot be written.
constexpr qint64 MIN_FREE = 1024 * 1024;

#ifdef Q_OS_UNIX

// Only errno values that the user can act on get a kind: EDQUOT, a used-up quota, counts as Full
// just like ENOSPC. Anything else, EIO for instance, gives none, and the callers then report no
// problem or go on to the next check.
std::optional<HomeFolderProblem::Kind> kind_of(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return HomeFolderProblem::Kind::Full;
    case EACCES:
    case EPERM:
        return HomeFolderProblem::Kind::NoRight;
    case EROFS:
        return HomeFolderProblem::Kind::ReadOnly;
    default:
        return std::nullopt;
    }
}

std::optional<HomeFolderProblem> problem(HomeFolderProblem::Kind kind, const QString& folder)
{
    HomeFolderProblem found;
    found.kind = kind;
    found.folder = folder;
    return found;
}

// Writes and removes a probe file of PROBE_SIZE bytes in `folder`.
std::optional<HomeFolderProblem> probe(const QString& folder)
{
    // The process id in the name keeps two processes probing the same folder from sharing a file.
    const QString path = QDir(folder).filePath(
        QStringLiteral(".write-probe-%1").arg(QCoreApplication::applicationPid()));
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL refuses a file that already exists, so the unlink below can only remove a file made
    // here. A leftover of that name gives EEXIST, which has no kind and so counts as no problem.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (const auto kind = kind_of(err))
            return problem(*kind, folder);
        return std::nullopt;
    }
    int err = 0;
    const QByteArray block(64 * 1024, '\0');
    // Four full writes of 64 KiB reach the 256 KiB of PROBE_SIZE. A short write only adds what it
    // wrote, so the last block may go past the limit. EINTR leaves err at 0 and the write is tried
    // again.
    for (qint64 written = 0; written < PROBE_SIZE && !err;) {
        const ssize_t n = ::write(fd, block.constData(), static_cast<size_t>(block.size()));
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            written += n;
    }
    // Some file systems allot space or check the quota only when data is flushed, so a write that
    // succeeded can still fail here. The file is closed and removed whatever the outcome, before
    // err is judged.
    if (!err && ::fsync(fd) != 0)
        err = errno;
    ::close(fd);
    ::unlink(native.constData());
    if (err) {
        if (const auto kind = kind_of(err))
            return problem(*kind, folder);
    }
    return std::nullopt;
}

bool little_space(const QString& folder)
{
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. With 4096-byte
    // units, 200 blocks make 819200 bytes, which is little; 256 blocks make exactly MIN_FREE,
    // which is not. The casts keep the product in 64 bits.
    return static_cast<qint64>(info.f_bavail) * static_cast<qint64>(info.f_frsize) < MIN_FREE;
}

// The files that a start writes, when they exist.
QStringList written_files(const QString& home)
{
    QStringList files;
    const QDir dir(home);
    // Not the accounts' databases: one that cannot be written stops only its
    // account, as any fault of it does.
    for (const QString& name :
        dir.entryList({ QStringLiteral("manager.db*") }, QDir::Files | QDir::Hidden))
        files << dir.filePath(name);
    // Added without looking whether it exists; the caller skips missing files. The pattern above
    // also matches files beside the database whose names extend its own, such as SQLite's
    // journals.
    files << dir.filePath(QStringLiteral("logs/qmferrow.log"));
    return files;
}

#endif

} // namespace

QString HomeFolderProblem::text() const
{
    switch (kind) {
    case Kind::Full:
        return QStringLiteral("the disk that holds %1 is full: free some space on it, then start "
                              "again")
            .arg(repr(folder));
    case Kind::NoRight:
        return QStringLiteral("no permission to write in %1: give yourself the right to write "
                              "in it (or choose another home folder with --qmferrow-home), then "
                              "start again")
            .arg(repr(folder));
    case Kind::ReadOnly:
        return QStringLiteral("%1 is on a read-only disk: choose a folder on a writable disk "
                              "with --qmferrow-home, then start again")
            .arg(repr(folder));
    case Kind::FileNoRight:
        // Both values go into one arg() call, so a "%1" or "%2" inside the file name is not taken
        // for a place to fill.
        return QStringLiteral("no permission to write %1 in %2: give yourself the right to "
                              "write it, then start again")
            .arg(repr(QFileInfo(file).fileName()), repr(folder));
    }
    return {};
}

const char* HomeFolderProblem::key() const
{
    switch (kind) {
    case Kind::Full:
        return "HOME_FOLDER_FULL";
    case Kind::NoRight:
        return "HOME_FOLDER_NO_RIGHT";
    case Kind::ReadOnly:
        return "HOME_FOLDER_READ_ONLY";
    case Kind::FileNoRight:
        return "HOME_FOLDER_FILE_NO_RIGHT";
    }
    return "";
}

QStringList HomeFolderProblem::values() const
{
    // The order matters to the translation behind key(): the bare file name first, then the
    // folder. The other kinds have the folder as their single value.
    if (kind == Kind::FileNoRight)
        return { QFileInfo(file).fileName(), folder };
    return { folder };
}

std::optional<HomeFolderProblem> home_folder_problem(const QString& home)
{
#ifdef Q_OS_UNIX
    // A trailing slash has to go before the parent is taken: for "/home/u/x/" absolutePath() would
    // give "/home/u/x" itself rather than "/home/u".
    const QString folder = QDir::cleanPath(home);
    const QFileInfo info(folder);
    if (!info.exists()) {
        // Made by the manager in its parent; a missing parent is the
        // manager's to report.
        const QString parent = info.absolutePath();
        if (!QFileInfo(parent).isDir())
            return std::nullopt;
        // Making an entry in a folder takes both the write and the search right on it.
        if (::access(QFile::encodeName(parent).constData(), W_OK | X_OK) != 0) {
            if (const auto kind = kind_of(errno))
                return problem(*kind, parent);
            return std::nullopt;
        }
        return probe(parent);
    }
    // A home that exists but is no folder is not one of the known kinds, so nothing is reported
    // for it.
    if (!info.isDir())
        return std::nullopt;
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        if (const auto kind = kind_of(errno))
            return problem(*kind, folder);
        return std::nullopt;
    }
    // The rights on the home folder say nothing about those of its subfolders. One that does not
    // exist yet is passed over, and a problem names the subfolder instead of the home.
    for (const char* name : { "logs", "backups" }) {
        const QString sub = QDir(folder).filePath(QString::fromLatin1(name));
        if (QFileInfo(sub).isDir() && ::access(QFile::encodeName(sub).constData(), W_OK | X_OK) != 0)
            if (const auto kind = kind_of(errno))
                return problem(*kind, sub);
    }
    for (const QString& file : written_files(folder)) {
        if (!QFileInfo::exists(file))
            continue;
        if (::access(QFile::encodeName(file).constData(), W_OK) != 0) {
            const auto kind = kind_of(errno);
            if (!kind)
                continue;
            HomeFolderProblem found;
            // A missing right here concerns the file, not its folder, so NoRight becomes
            // FileNoRight. ReadOnly stays as it is, since it holds for the whole file system.
            found.kind = *kind == HomeFolderProblem::Kind::NoRight ? HomeFolderProblem::Kind::FileNoRight
                                                                   : *kind;
            found.folder = folder;
            found.file = file;
            return found;
        }
    }
    // Comes last because it is the one check that writes; it finds a full disk, which access()
    // cannot see.
    return probe(folder);
#else
    Q_UNUSED(home)
    return std::nullopt;
#endif
}

std::optional<HomeFolderProblem> home_folder_problem(
    const QString& home, std::exception_ptr error)
{
    // rethrow_exception() must not be given a null pointer.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const dao::DatabaseError& database) {
        // These codes can stem from the disk or from rights, so they lead on to the checks below.
        // Others, a corrupt database for one, have another cause and end the search.
        switch (database.code()) {
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            break;
        default:
            return std::nullopt;
        }
    } catch (const OSError& os) {
        switch (os.errnum()) {
        case ENOSPC:
        case EDQUOT:
        case EACCES:
        case EPERM:
        case EROFS:
        case EIO:
        case ENOENT: // a file that could not be made
            break;
        default:
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt;
    }
    if (auto found = home_folder_problem(home))
        return found;
#ifdef Q_OS_UNIX
    const QString folder = QDir::cleanPath(home);
    // The probe needs only 256 KiB, so with 600 KiB free it passes although the start has failed;
    // below MIN_FREE the disk is then blamed. This runs only after an error, so little space alone
    // is not reported as a problem.
    if (QFileInfo(folder).isDir() && little_space(folder)) {
        HomeFolderProblem full;
        full.kind = HomeFolderProblem::Kind::Full;
        full.folder = folder;
        return full;
    }
#endif
    return std::nullopt;
}

} // namespace qferrow
