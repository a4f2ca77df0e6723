/*
 * Walks /proc with direct system calls and reports the regular files that processes of the
 * effective user hold open. The outer walk picks the numeric entries with a matching owner; for
 * each, an inner walk reads the links in the process's fd folder and filters them before the
 * callback sees a path. Both levels resolve names relative to an open directory descriptor, which
 * closes with its scope. The callback runs in the middle of the walk, so a slow one delays it and
 * an exception from it ends it.
 */
#include "qferrow/osi/linux/open_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qferrow/exceptions.h"

namespace qferrow::proc {

namespace {

// A directory read entry by entry; closes itself.
class Directory
{
public:
    // `at` -1: `path` is absolute.
    Directory(int at, const char* path)
    {
        const int fd = ::openat(at < 0 ? AT_FDCWD : at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            // On success the stream owns the descriptor and closedir closes both; on failure it is
            // still ours to close.
            m_dir = ::fdopendir(fd);
            if (!m_dir)
                ::close(fd);
        }
    }
    ~Directory()
    {
        if (m_dir)
            ::closedir(m_dir);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Must be true before fd() or next() is called: both use m_dir unchecked.
    bool is_open() const { return m_dir != nullptr; }
    int fd() const { return ::dirfd(m_dir); }
    const dirent* next() { return ::readdir(m_dir); }

private:
    DIR* m_dir = nullptr;
};

bool all_digits(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

bool is_utf8(const char* text, size_t size)
{
    // Pure ASCII needs no conversion. The first high byte decides by a round trip of the whole
    // text: a malformed sequence turns into a replacement character and no longer compares equal.
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            const QByteArray bytes(text, static_cast<int>(size));
            return QString::fromUtf8(bytes).toUtf8() == bytes;
        }
    }
    return true;
}

constexpr char DELETED[] = " (deleted)";
constexpr size_t DELETED_SIZE = sizeof(DELETED) - 1;

void list_process(int proc_fd, const char* pid_name, qint64 pid, const OpenFileCallback& visit)
{
    const std::string fd_path = std::string(pid_name) + "/fd";
    Directory fds(proc_fd, fd_path.c_str());
    if (!fds.is_open())
        return; // ended meanwhile, or not ours to read
    char target[4097];
    while (const dirent* entry = fds.next()) {
        if (!all_digits(entry->d_name))
            continue;
        // readlinkat adds no terminator, so one byte is kept back for it. A result of 4096 bytes
        // fills the room and may be cut short, so it is skipped below.
        const ssize_t size = ::readlinkat(fds.fd(), entry->d_name, target, sizeof(target) - 1);
        // Sockets, pipes and anonymous inodes have no path.
        if (size <= 0 || target[0] != '/' || static_cast<size_t>(size) >= sizeof(target) - 1)
            continue;
        target[size] = '\0';
        const size_t length = static_cast<size_t>(size);
        if (length > DELETED_SIZE
            && std::memcmp(target + length - DELETED_SIZE, DELETED, DELETED_SIZE) == 0)
            continue;
        // Through the descriptor: the file itself, even when its path has changed.
        struct stat info;
        if (::fstatat(fds.fd(), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (!is_utf8(target, length))
            continue;
        visit(pid, QString::fromUtf8(target, static_cast<int>(length)));
    }
}

} // namespace

void list_open_files(const OpenFileCallback& visit)
{
    Directory proc(-1, "/proc");
    if (!proc.is_open()) {
        // Saved at once, as the calls that build the message may change errno.
        const int error = errno;
        throw OSError(error, QString::fromLocal8Bit(std::strerror(error)), QStringLiteral("/proc"));
    }
    const uid_t self = ::geteuid();
    while (const dirent* entry = proc.next()) {
        if (!all_digits(entry->d_name))
            continue;
        // Only the user's own processes: another user's documents are not theirs to lock.
        struct stat owner;
        if (::fstatat(proc.fd(), entry->d_name, &owner, 0) != 0 || owner.st_uid != self)
            continue;
        list_process(proc.fd(), entry->d_name, std::strtoll(entry->d_name, nullptr, 10), visit);
    }
}

} // namespace qferrow::proc
