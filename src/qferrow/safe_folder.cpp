/*
 * Opens, queries, deletes and moves the entries of a folder, each given as a single name that
 * entry_name checks first. Outside Windows a SafeFolder owns a descriptor of the folder and
 * resolves names against it, so renaming or replacing the folder's path does not redirect later
 * calls; on Windows it works from the stored path. Deletion goes down from descriptor to
 * descriptor, and move_out renames, falling back to a copy beside the target when source and
 * target are on different volumes. Failed system calls are mostly raised as OSError with their
 * errno.
 */
#include "qferrow/safe_folder.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.safe_folder");

// Callers pass errno as it was right after the failed call; where a cleanup call comes in between,
// they save it in a variable first, since the cleanup may overwrite it.
OSError os_error(int number, const QString& path)
{
    return OSError(number, QString::fromLocal8Bit(std::strerror(number)), path);
}

// One component: a name that could lead anywhere but into the folder is refused.
QByteArray entry_name(const QString& name, const QString& folder)
{
    // A NUL would cut the name short in the system call: "a", NUL, "b" would act on "a". The
    // backslash separates folders only on Windows; elsewhere it is an ordinary character of a name
    // and is let through.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QChar(0))
        || (WINDOWS && name.contains(QLatin1Char('\\'))))
        throw OSError(EINVAL, QStringLiteral("Not a name inside the folder"), folder + '/' + name);
    return QFile::encodeName(name);
}

#ifndef Q_OS_WIN

// The result is always false, so that move_out can log the refusal and return it in one statement;
// the source keeps its name.
bool refuse_replacing(const QString& src, const QString& dst)
{
    log->warn("Not renaming {} to {}: another item already has that name", u8(src), u8(dst));
    return false;
}

// Closes its descriptor when the scope ends, also when an exception leaves it. It may hold the
// negative result of a failed open, which callers test through get() and which is never closed.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened elsewhere in the meantime.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the
    // destructor from doing so.
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Deletes what the folder open as `fd` holds; links are removed, never followed.
void remove_children(int fd, const QString& shown)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // spent on that, so `fd` stays usable for the deletions below.
    const int listing = ::dup(fd);
    if (listing < 0)
        throw os_error(errno, shown);
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        const int number = errno;
        ::close(listing);
        throw os_error(number, shown);
    }
    std::vector<QByteArray> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared beforehand and read before closedir can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int read_error = errno;
    ::closedir(dir);
    if (read_error)
        throw os_error(read_error, shown);

    // The names were collected and the listing closed first: deleting does not disturb the
    // reading, and the recursion keeps just one descriptor open per level of nesting.
    for (const QByteArray& name : names) {
        const QString child_shown = shown + QLatin1Char('/') + QFile::decodeName(name);
        struct stat st;
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished since the listing is already in the wanted state, so
            // ENOENT is not an error here or in the deletions below.
            if (errno == ENOENT)
                continue;
            throw os_error(errno, child_shown);
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was swapped for a link
            // or a file after its status was read. The mask 07777 then keeps the permission bits
            // without the file type: a folder of mode 0555 becomes 0755 before its entries are
            // deleted.
            const Descriptor child(
                ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                throw os_error(errno, child_shown);
            // Synchronised folders may be read-only: their entries could not go.
            ::fchmod(child.get(), (st.st_mode & 07777) | S_IRWXU);
            remove_children(child.get(), child_shown);
            if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                throw os_error(errno, child_shown);
        } else if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT) {
            throw os_error(errno, child_shown);
        }
    }
}

// The user attributes (the document id among them) go with a copied file.
void copy_attributes(int from, int to, const QString& shown)
{
#if defined(__linux__)
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    // No attributes, or a file system without them: the copy goes on with nothing to carry over.
    if (size <= 0)
        return;
    QByteArray names(static_cast<int>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), static_cast<size_t>(size));
    if (got < 0)
        throw os_error(errno, shown);
    // The list holds NUL-terminated names, so "user.a", NUL, "user.b", NUL splits into the two
    // names and an empty last piece, which the prefix test drops. Other namespaces, such as
    // "security.", are left behind.
    for (const QByteArray& key : names.left(static_cast<int>(got)).split('\0')) {
        if (!key.startsWith("user."))
            continue;
        // The first call asks for the length, the second fetches the value. An attribute that
        // cannot be read is skipped, but one that cannot be written to the copy raises an error
        // and so fails the whole move.
        const ssize_t length = ::fgetxattr(from, key.constData(), nullptr, 0);
        if (length < 0)
            continue;
        QByteArray value(static_cast<int>(length), '\0');
        const ssize_t read = ::fgetxattr(from, key.constData(), value.data(), value.size());
        if (read < 0)
            continue;
        if (::fsetxattr(to, key.constData(), value.constData(), static_cast<size_t>(read), 0) != 0)
            throw os_error(errno, shown);
    }
#elif defined(__APPLE__)
    const ssize_t size = ::flistxattr(from, nullptr, 0, 0);
    if (size <= 0)
        return;
    QByteArray names(static_cast<int>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), static_cast<size_t>(size), 0);
    if (got < 0)
        throw os_error(errno, shown);
    for (const QByteArray& key : names.left(static_cast<int>(got)).split('\0')) {
        // The empty piece after the last terminator is skipped; here every other name is copied,
        // as there is no "user." prefix to select by.
        if (key.isEmpty())
            continue;
        const ssize_t length = ::fgetxattr(from, key.constData(), nullptr, 0, 0, 0);
        if (length < 0)
            continue;
        QByteArray value(static_cast<int>(length), '\0');
        const ssize_t read = ::fgetxattr(from, key.constData(), value.data(), value.size(), 0, 0);
        if (read < 0)
            continue;
        if (::fsetxattr(to, key.constData(), value.constData(), static_cast<size_t>(read), 0, 0)
            != 0)
            throw os_error(errno, shown);
    }
#else
    Q_UNUSED(from)
    Q_UNUSED(to)
    Q_UNUSED(shown)
#endif
}

// A rename cannot cross volumes: the file is written whole next to the
// target, under a name the watchers ignore, then renamed into place.
bool copy_across(int from, const QString& target, bool replace, unsigned mode)
{
    // The same folder as the target means the same volume in the ordinary case, which the final
    // rename depends on. The random part keeps parallel copies apart, and O_EXCL below refuses a
    // name that exists already.
    const QString temporary = QFileInfo(target).path() + QStringLiteral("/.qferrow-")
        + QUuid::createUuid().toString(QUuid::Id128).left(16) + QStringLiteral(".qmpart");
    const QByteArray to = QFile::encodeName(temporary);
    const Descriptor out(
        ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (out.get() < 0)
        throw os_error(errno, temporary);
    try {
        struct stat st;
        // The status is taken before reading, as it supplies the times set on the copy. The seek
        // makes the copy start at the first byte wherever the descriptor stood.
        if (::fstat(from, &st) != 0 || ::lseek(from, 0, SEEK_SET) != 0)
            throw os_error(errno, target);
        std::vector<char> block(1 << 20);
        for (;;) {
            const ssize_t got = ::read(from, block.data(), block.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw os_error(errno, target);
            if (got == 0)
                break;
            // write may accept less than it was given: of 1000 bytes it may take 600, and the next
            // round then sends the remaining 400 from offset 600.
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(out.get(), block.data() + done, got - done);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put < 0)
                    throw os_error(errno, temporary);
                done += put;
            }
        }
        copy_attributes(from, out.get(), temporary);
        // The times are set after the data, because each write would renew the modification time.
        // fchmod repeats the mode as the umask trimmed it at creation: 0666 under umask 022 gave
        // 0644. fsync comes before the rename, so that the target name is not given to content
        // still waiting to be written.
        const timespec times[2] { st.st_atim, st.st_mtim };
        if (::fchmod(out.get(), mode) != 0 || ::futimens(out.get(), times) != 0
            || ::fsync(out.get()) != 0)
            throw os_error(errno, temporary);
        if (!replace) {
            // A refusal is a result and not an exception, so the catch block below does not see it
            // and the temporary file has to be deleted here.
            if (!rename_without_replacing(temporary, target)) {
                ::unlink(to.constData());
                return false;
            }
        } else if (::rename(to.constData(), QFile::encodeName(target).constData()) != 0) {
            throw os_error(errno, target);
        }
    } catch (...) {
        ::unlink(to.constData());
        // Rethrown so that move_out does not go on to delete the source after a failed copy.
        throw;
    }
    return true;
}

#endif

} // namespace

bool status_is_folder(const struct stat& st)
{
    return (st.st_mode & S_IFMT) == S_IFDIR;
}

bool status_is_file(const struct stat& st)
{
    return (st.st_mode & S_IFMT) == S_IFREG;
}

bool status_is_link(const struct stat& st)
{
#ifdef Q_OS_WIN
    // The status carries no link type on this platform; the code that must notice links asks
    // QFileInfo::isSymLink instead.
    Q_UNUSED(st)
    return false;
#else
    return S_ISLNK(st.st_mode);
#endif
}

// Outside Windows the folder must belong to the effective user and be writable by neither group
// nor others: 0755 passes, 0775 does not. Read access for others is accepted. On Windows being a
// folder is enough.
bool is_private_folder(const struct stat& st)
{
#ifdef Q_OS_WIN
    return status_is_folder(st);
#else
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

// Takes ownership of `fd`: the destructor closes it, so the caller must not. Outside Windows the
// path serves for messages only, not for reaching the folder.
SafeFolder::SafeFolder(int fd, QString path)
    : m_fd(fd)
    , m_path(std::move(path))
{ }

SafeFolder::~SafeFolder()
{
#ifndef Q_OS_WIN
    if (m_fd >= 0)
        ::close(m_fd);
#endif
}

// The source is left with -1, so that only the new object closes the descriptor.
SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::move(other.m_path))
{ }

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept
{
    // Without this test a self-assignment would close the descriptor and then go on holding its
    // number.
    if (this != &other) {
#ifndef Q_OS_WIN
        if (m_fd >= 0)
            ::close(m_fd);
#endif
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

// Avoids a doubled slash for a root: "/" and "a" give "/a", "/home" and "a" give "/home/a". The
// name is not checked here; that is entry_name's part.
QString SafeFolder::file_path(const QString& name) const
{
    return m_path.endsWith(QLatin1Char('/')) ? m_path + name : m_path + QLatin1Char('/') + name;
}

#ifdef Q_OS_WIN

SafeFolder SafeFolder::open(const QString& path, bool follow_last)
{
    const QFileInfo info(path);
    // Tested before exists(), which follows links: a link with a missing target is thus reported
    // as a link and not as absent.
    if (info.isSymLink() && !follow_last)
        throw os_error(ELOOP, path);
    if (!info.exists())
        throw os_error(ENOENT, path);
    if (!info.isDir())
        throw os_error(ENOTDIR, path);
    // The 0 is no real descriptor: on this platform neither the destructor nor the assignment
    // closes it, and is_open() goes by the path.
    return SafeFolder(0, QDir::cleanPath(path));
}

bool SafeFolder::is_open() const
{
    return !m_path.isEmpty();
}

struct stat SafeFolder::status() const
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(m_path).constData(), &st) != 0)
        throw os_error(errno, m_path);
    return st;
}

std::optional<struct stat> SafeFolder::entry_status(const QString& name) const
{
    const QString path = file_path(QString::fromUtf8(entry_name(name, m_path)));
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

SafeFolder SafeFolder::folder(const QString& name, bool create) const
{
    const QString path = file_path(QString::fromUtf8(entry_name(name, m_path)));
    // The last test covers a folder that something else created between exists() and mkdir: mkdir
    // fails then, but the folder is there and will do.
    if (create && !QFileInfo(path).exists() && !QDir().mkdir(path) && !QFileInfo(path).isDir())
        throw os_error(EACCES, path);
    return open(path);
}

void SafeFolder::set_mode(unsigned mode) const
{
    // Permission modes are not applied on this platform, so the call succeeds without effect.
    Q_UNUSED(mode)
}

int SafeFolder::open_file(const QString& name, int flags) const
{
    const QString path = file_path(QString::fromUtf8(entry_name(name, m_path)));
    if (QFileInfo(path).isSymLink())
        throw os_error(ELOOP, path);
    // Binary mode keeps the runtime from converting line ends. The cast is valid because wchar_t
    // has 16 bits on Windows, like the units of utf16().
    const int fd = ::_wopen(
        reinterpret_cast<const wchar_t*>(path.utf16()), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        throw os_error(errno, path);
    return fd;
}

void SafeFolder::remove(const QString& name) const
{
    remove_tree(file_path(QString::fromUtf8(entry_name(name, m_path))));
}

bool SafeFolder::move_out(
    const QString& name, const QString& target, bool replace, unsigned mode) const
{
    Q_UNUSED(mode)
    const QString path = file_path(QString::fromUtf8(entry_name(name, m_path)));
    if (!replace)
        return rename_without_replacing(path, target);
    safe_rename(path, target);
    return true;
}

void remove_tree(const QString& path)
{
    // Links come first, so that the link itself is deleted and not what it points to; exists()
    // below would also take a dangling link for nothing at all.
    if (QFileInfo(path).isSymLink()) {
        if (!QFile::remove(path))
            throw OSError(EACCES, QStringLiteral("Cannot remove the link"), path);
        return;
    }
    const QFileInfo info(path);
    if (!info.exists())
        return;
    if (!info.isDir()) {
        if (!QFile::remove(path))
            throw OSError(EACCES, QStringLiteral("Cannot remove the file"), path);
        return;
    }
    if (!QDir(path).removeRecursively())
        throw OSError(EACCES, QStringLiteral("Cannot remove the folder"), path);
}

#else

SafeFolder SafeFolder::open(const QString& path, bool follow_last)
{
    // O_NOFOLLOW concerns the last component only; links earlier in the path are followed in
    // either case.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW));
    if (fd < 0)
        throw os_error(errno, path);
    return SafeFolder(fd, path);
}

bool SafeFolder::is_open() const
{
    return m_fd >= 0;
}

struct stat SafeFolder::status() const
{
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0)
        throw os_error(errno, m_path);
    return st;
}

std::optional<struct stat> SafeFolder::entry_status(const QString& name) const
{
    struct stat st
    {
    };
    if (::fstatat(m_fd, entry_name(name, m_path).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return st;
    // Only a missing entry yields an empty result. Other errors are raised, so callers can rely on
    // empty meaning absent.
    if (errno == ENOENT)
        return std::nullopt;
    throw os_error(errno, file_path(name));
}

SafeFolder SafeFolder::folder(const QString& name, bool create) const
{
    const QByteArray entry = entry_name(name, m_path);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(m_fd, entry.constData(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST means that something else created the entry after the first open; it is then
        // opened like an existing one and its mode is left alone. If it is a link or a file, the
        // second open fails.
        const bool made = ::mkdirat(m_fd, entry.constData(), 0700) == 0;
        if (!made && errno != EEXIST)
            throw os_error(errno, file_path(name));
        fd = ::openat(m_fd, entry.constData(), flags);
        // Exactly the owner's, whatever the umask.
        if (made && fd >= 0)
            ::fchmod(fd, 0700);
    }
    if (fd < 0)
        throw os_error(errno, file_path(name));
    return SafeFolder(fd, file_path(name));
}

void SafeFolder::set_mode(unsigned mode) const
{
    if (::fchmod(m_fd, mode) != 0)
        throw os_error(errno, m_path);
}

int SafeFolder::open_file(const QString& name, int flags) const
{
    const QByteArray entry = entry_name(name, m_path);
    // Non-blocking for the open only: a fifo put in the file's place must not
    // hold the caller.
    const int extra = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = ::openat(m_fd, entry.constData(), flags | extra, 0600);
    // A write refused on a read-only file is tried again after giving the owner the write bit, for
    // example 0444 to 0644. The file is first opened for reading, so that its type and owner are
    // checked on the very object whose mode changes. The added bit stays set afterwards.
    if (fd < 0 && errno == EACCES && (flags & O_ACCMODE) != O_RDONLY) {
        const Descriptor own(::openat(m_fd, entry.constData(), O_RDONLY | extra));
        struct stat st;
        if (own.get() >= 0 && ::fstat(own.get(), &st) == 0 && S_ISREG(st.st_mode)
            && st.st_uid == ::geteuid() && ::fchmod(own.get(), (st.st_mode & 07777) | S_IWUSR) == 0)
            fd = ::openat(m_fd, entry.constData(), flags | extra, 0600);
        else
            errno = EACCES;
    }
    if (fd < 0)
        throw os_error(errno, file_path(name));
    // Owns the descriptor during the checks, so each throw below closes it; release() at the end
    // passes it to the caller, who must close it.
    Descriptor file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw os_error(errno, file_path(name));
    if (!S_ISREG(st.st_mode))
        throw OSError(EINVAL, QStringLiteral("Not a regular file"), file_path(name));
    // The other status flags, such as O_APPEND, are read back and kept; only the non-blocking one
    // is taken away.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
        throw os_error(errno, file_path(name));
    return file.release();
}

void SafeFolder::remove(const QString& name) const
{
    const QByteArray entry = entry_name(name, m_path);
    // A file or a filled folder makes this first attempt fail without harm, and the status below
    // decides how to go on. A missing entry counts as removed.
    const QString shown = file_path(name);
    // An emptied folder, the common case, goes at once.
    if (::unlinkat(m_fd, entry.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return;
    struct stat st;
    if (::fstatat(m_fd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        throw os_error(errno, shown);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(m_fd, entry.constData(), 0) != 0 && errno != ENOENT)
            throw os_error(errno, shown);
        return;
    }
    const Descriptor child(
        ::openat(m_fd, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0)
        throw os_error(errno, shown);
    ::fchmod(child.get(), (st.st_mode & 07777) | S_IRWXU);
    remove_children(child.get(), shown);
    // This fails if something was added to the folder after remove_children listed it; the error
    // is raised and the folder stays.
    if (::unlinkat(m_fd, entry.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw os_error(errno, shown);
}

bool SafeFolder::move_out(
    const QString& name, const QString& target, bool replace, unsigned mode) const
{
    const QByteArray entry = entry_name(name, m_path);
    const QString shown = file_path(name);
    // What moves is the file written here: a link or anything else put in
    // its place is refused by the open.
    const Descriptor file(open_file(name, O_RDONLY));
    // Set before the rename, so that the file does not appear under the target name with its
    // former mode.
    if (::fchmod(file.get(), mode) != 0)
        throw os_error(errno, shown);
    const auto across = [&] {
        // The source is deleted only once the copy stands under the target name; after a refusal
        // or an error it is still in the folder.
        if (!copy_across(file.get(), target, replace, mode))
            return false;
        if (::unlinkat(m_fd, entry.constData(), 0) != 0 && errno != ENOENT)
            throw os_error(errno, shown);
        return true;
    };
    const QByteArray to = QFile::encodeName(target);
    if (!replace) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
        if (::renameat2(m_fd, entry.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // Saved because the branches below compare it several times and the calls they make may
        // change errno.
        const int error = errno;
        if (error == EEXIST)
            return refuse_replacing(shown, target);
        if (error == EXDEV)
            return across();
        if (error != EINVAL && error != ENOSYS)
            throw os_error(error, shown);
            // EINVAL/ENOSYS: the file system cannot do it atomically; check, then rename.
#endif
        struct stat st;
        // lstat looks at the name itself, so a dangling link counts as taken too.
        if (::lstat(to.constData(), &st) == 0)
            return refuse_replacing(shown, target);
    }
    if (::renameat(m_fd, entry.constData(), AT_FDCWD, to.constData()) == 0)
        return true;
    // EXDEV says that the target is on another volume, the one failure the copy can get round;
    // anything else is raised with the source still in place.
    if (errno != EXDEV)
        throw os_error(errno, shown);
    return across();
}

// The path counterpart of SafeFolder::remove, for a tree given without an open parent. A missing
// path is no error, and a link is deleted without touching its target.
void remove_tree(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw os_error(errno, path);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            throw os_error(errno, path);
        return;
    }
    // From here on the content is reached through this descriptor; only the final rmdir uses the
    // path again.
    const Descriptor fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        throw os_error(errno, path);
    ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    remove_children(fd.get(), path);
    if (::rmdir(name.constData()) != 0 && errno != ENOENT)
        throw os_error(errno, path);
}

#endif

} // namespace qferrow
