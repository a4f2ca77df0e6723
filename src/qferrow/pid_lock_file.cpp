/*
 * Decides whether another live process holds a PID file, and claims or releases that file for this
 * process. lock() drives the rest: check_running() reads the file and clears a stale one,
 * create_exclusive() claims the free name, and overwrite() is the last resort when the file stays
 * in place. The two process functions judge whether a recorded PID still means the process that
 * wrote it. m_locked is set once the PID is written, and unlock() does nothing without it, so an
 * object that never took the lock deletes nothing.
 */
#include "qferrow/pid_lock_file.h"

#include <cerrno>
#include <climits>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.utils");

#if defined(__linux__)
// The fields of /proc/<pid>/stat after the command name, which may itself
// hold blanks and parentheses: [0] is the state, [19] the start time in ticks.
QList<QByteArray> proc_stat_fields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The last parenthesis ends the command name, whatever the name holds: "7 (a) b) S 1" gives
    // "S" and "1", where cutting at the first one would take "b)" for the state.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    return text.mid(close + 1).simplified().split(' ');
}

// Seconds since the epoch at which the system booted, or no value when /proc/stat cannot be read
// or has no valid btime line. Process start times count from this moment.
std::optional<qint64> boot_time()
{
    QFile stat(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : stat.readAll().split('\n')) {
        if (line.startsWith("btime ")) {
            bool ok = false;
            const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
            if (ok)
                return value;
        }
    }
    return std::nullopt;
}
#endif

} // namespace

bool process_exists(qint64 pid)
{
    // 0 and negative values address process groups, never one process.
    if (pid <= 0 || pid > INT_MAX)
        return false;
#if defined(_WIN32)
    Q_UNUSED(pid);
    return false;
#else
    // Signal 0 delivers nothing and only tests the PID. EPERM means that the process exists but
    // belongs to another user, so it counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
#if defined(__linux__)
    // A zombie has ended; only its parent has not collected it yet.
    const auto fields = proc_stat_fields(pid);
    // With no readable stat entry the list is empty, and the answer of kill() stands.
    if (!fields.isEmpty() && fields.first() == "Z")
        return false;
#endif
    return true;
#endif
}

std::optional<QDateTime> process_create_time(qint64 pid)
{
#if defined(__linux__)
    if (pid <= 0 || pid > INT_MAX)
        return std::nullopt;
    const auto fields = proc_stat_fields(pid);
    const auto boot = boot_time();
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // Index 19 is read below, so at least 20 fields are required.
    if (fields.size() < 20 || !boot || ticks_per_second <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 ticks = fields.at(19).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    // Multiplying before dividing keeps the fraction of a second: with boot at 1000 s, 250 ticks
    // and 100 ticks per second, this gives 1000000 + 2500 ms, where dividing first would lose the
    // 500.
    const qint64 msecs = *boot * 1000 + ticks * 1000 / ticks_per_second;
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
#else
    Q_UNUSED(pid);
    return std::nullopt;
#endif
}

// The key is part of the file name, so different keys in one folder are independent locks.
PidLockFile::PidLockFile(const QString& folder, const QString& key)
    : m_folder(folder)
    , m_key(key)
    , m_path(safe_long_path(QDir(folder).filePath(QStringLiteral("qmferrow_%1.pid").arg(key))))
{ }

std::optional<qint64> PidLockFile::check_running()
{
    // exists() follows links and is false for a dangling one, yet such a link still occupies the
    // name and would block the creation; it goes on to the removal below.
    if (!QFileInfo::exists(m_path) && !QFileInfo(m_path).isSymLink())
        return std::nullopt;

    // Stays empty when the file cannot be read or holds no number, an empty file included; both
    // are then handled as stale.
    std::optional<qint64> pid;
    {
        QFile file(m_path);
        bool ok = false;
        qint64 value = 0;
        QString error;
        if (file.open(QIODevice::ReadOnly)) {
            value = QString::fromUtf8(file.readAll()).trimmed().toLongLong(&ok);
            if (!ok)
                error = QStringLiteral("not a decimal number");
        } else {
            error = file.errorString();
        }
        if (ok)
            pid = value;
        else
            log->warn("The PID file has invalid data: {}", u8(error));
    }

    if (pid) {
        log->debug("Data in PID file: {}", u8(repr(*pid)));
        // The file stays in place here, so lock() finds the name taken on both attempts and ends
        // in overwrite(), which writes the same PID again.
        if (*pid == QCoreApplication::applicationPid())
            return std::nullopt; // written by this very process
        if (process_exists(*pid)) {
            const auto created = process_create_time(*pid);
            const QDateTime written = QFileInfo(m_path).lastModified().toUTC();
            // A file written at 10:00 cannot come from a process started at 10:05: the PID was
            // reused. When either time is unknown, the process is taken for the running instance,
            // so a lock that may be live is kept.
            if (created && written.isValid() && *created > written) {
                log->debug("The process has been created after the lock file");
            } else {
                log->debug("Returning PID: {}", u8(repr(*pid)));
                return pid;
            }
        }
    }

    QFile stale(m_path);
    if (!stale.remove()) {
        // A file that cannot be removed still names no running instance: saying
        // otherwise would hand every later start over to a process that is gone.
        // lock() overwrites it instead, or reports why it cannot.
        if (pid)
            log->warn("Failed to remove stalled PID file: {} for stopped process {}: {}",
                u8(repr(m_path)), *pid, u8(stale.errorString()));
        else
            log->warn("Failed to remove empty stalled PID file {}: {}", u8(repr(m_path)),
                u8(stale.errorString()));
    } else if (pid) {
        log->info("Removed old PID file {} for stopped process {}", u8(repr(m_path)), *pid);
    } else {
        log->info("Removed old empty PID file {}", u8(repr(m_path)));
    }
    return std::nullopt;
}

PidLockFile::Created PidLockFile::create_exclusive(const QByteArray& content)
{
#if !defined(_WIN32)
    // Written aside, then linked in: the file appears complete or not at all,
    // and the link fails if another instance got there first.
    const QByteArray target = QFile::encodeName(m_path);
    // The PID in the name keeps two starting processes from writing the same temporary file, and
    // the shared folder keeps the link within one file system.
    const QByteArray aside = target + '.' + QByteArray::number(::getpid()) + ".tmp";
    const int fd = ::open(aside.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool written = ::write(fd, content.constData(), static_cast<size_t>(content.size()))
            == content.size();
        // Saved at once, because close() and unlink() may change errno.
        const int write_error = errno;
        ::close(fd);
        if (!written) {
            ::unlink(aside.constData());
            throw OSError(write_error, {}, m_path);
        }
        // link() never replaces an existing name, which makes it the test and the claim in one
        // step. Removing the temporary name afterwards leaves the content reachable through the
        // target.
        const int linked = ::link(aside.constData(), target.constData());
        const int link_error = errno;
        ::unlink(aside.constData());
        if (linked == 0)
            return Created::Yes;
        // Other link errors fall through to the direct creation below.
        if (link_error == EEXIST)
            return Created::Exists;
    }
    // No hard links here, or no room for the file aside: an exclusive creation is next best.
    const int direct = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (direct < 0) {
        if (errno == EEXIST)
            return Created::Exists;
        throw OSError(errno, {}, m_path);
    }
    const bool written = ::write(direct, content.constData(), static_cast<size_t>(content.size()))
        == content.size();
    const int write_error = errno;
    ::close(direct);
    if (!written)
        throw OSError(write_error, {}, m_path);
    return Created::Yes;
#else
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        // Tells a name already taken from a real failure, such as a folder that cannot be written.
        if (QFileInfo::exists(m_path))
            return Created::Exists;
        throw OSError(EACCES, file.errorString(), m_path);
    }
    if (file.write(content) != content.size())
        throw OSError(EIO, file.errorString(), m_path);
    return Created::Yes;
#endif
}

void PidLockFile::overwrite(const QByteArray& content)
{
#if !defined(_WIN32)
    // Without O_CREAT this only reuses an existing file; if it vanished meanwhile, the open fails
    // and OSError is thrown.
    const int fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        throw OSError(errno, {}, m_path);
    const bool written
        = ::write(fd, content.constData(), static_cast<size_t>(content.size())) == content.size();
    const int write_error = errno;
    ::close(fd);
    if (!written)
        throw OSError(write_error, {}, m_path);
#else
    QFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size())
        throw OSError(EACCES, file.errorString(), m_path);
#endif
}

std::optional<qint64> PidLockFile::lock()
{
    const qint64 own = QCoreApplication::applicationPid();
    const QByteArray content = QByteArray::number(own);
    // The second round handles a file that appeared between check and creation: it either yields
    // the PID of the winner or is cleared as stale before another try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto pid = check_running()) {
            log->warn("{} process with PID {} already running", u8(m_key), *pid);
            return pid;
        }
        if (create_exclusive(content) == Created::Yes) {
            m_locked = true;
            log->debug("Locked PID file {} with PID {}", u8(repr(m_path)), own);
            return std::nullopt;
        }
        // Someone created the file since the check: look at it again.
    }
    // Still there and naming no running instance: a stale file we could not remove.
    overwrite(content);
    // Reached only when overwrite() did not throw, so a failed write leaves the object unlocked.
    m_locked = true;
    log->debug("Locked PID file {} with PID {}", u8(repr(m_path)), own);
    return std::nullopt;
}

void PidLockFile::unlock()
{
    if (!m_locked)
        return;
    QFile file(m_path);
    // A file that cannot be opened skips the ownership check and goes straight to the removal.
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray held = file.readAll().trimmed();
        file.close();
        // Another instance took the lock over since: its file is not ours to delete.
        if (held != QByteArray::number(QCoreApplication::applicationPid()))
            return;
    }
    // A file that is already gone is no failure, hence the second test before the warning.
    if (!file.remove() && QFileInfo::exists(m_path))
        log->warn("Failed to remove PID file {}: {}", u8(repr(m_path)), u8(file.errorString()));
}

std::optional<qint64> PidLockFile::refresh_lock()
{
    log->info("Refreshing lock");
    // Releasing first lets lock() create the file afresh. Another instance may claim the name in
    // between, and its PID is then returned, so callers must check the result.
    unlock();
    return lock();
}

} // namespace qferrow
