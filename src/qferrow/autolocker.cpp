#include "qferrow/autolocker.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/throw_site.h"

#if defined(Q_OS_LINUX)
#include "qferrow/osi/linux/open_files.h"
#elif defined(Q_OS_MACOS)
#include "qferrow/osi/darwin/darwin_probes.h"
#elif defined(Q_OS_WIN)
#include "qferrow/osi/windows/windows_probes.h"
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.autolocker");

bool is_below(const QString& path, const QString& folder)
{
    return path.size() > folder.size() + 1 && path.startsWith(folder)
        && path.at(folder.size()) == QLatin1Char('/');
}

bool is_ignored(const QString& path, const QStringList& prefixes, const QStringList& suffixes)
{
    const QStringRef name = path.midRef(path.lastIndexOf(QLatin1Char('/')) + 1);
    for (const QString& prefix : prefixes) {
        if (name.startsWith(prefix))
            return true;
    }
    for (const QString& suffix : suffixes) {
        if (name.endsWith(suffix))
            return true;
    }
    return false;
}

std::string with_trace(const std::exception& error)
{
    std::string text = describe_exception(std::current_exception()).toStdString();
    const std::vector<void*> site = throw_site_of(error);
    if (!site.empty())
        text += "\n" + describe_stack(site).toStdString();
    return text;
}

} // namespace

ProcessAutoLockerWorker::ProcessAutoLockerWorker(
    int check_interval, Manager& manager, const QString& folder)
    : PollWorker(check_interval, QStringLiteral("AutoLocker"))
    , m_dao(manager.dao())
    , m_folder(QDir::cleanPath(folder))
{
    DefaultNotificationService* service = &manager.notification_service();
    connect(this, &ProcessAutoLockerWorker::concurrentAlreadyLocked, service,
        &DefaultNotificationService::_concurrentLocked);
    connect(this, &ProcessAutoLockerWorker::documentLocked, service,
        &DefaultNotificationService::_lockDocument);
    connect(this, &ProcessAutoLockerWorker::documentUnlocked, service,
        &DefaultNotificationService::_unlockDocument);
}

ProcessAutoLockerWorker::~ProcessAutoLockerWorker()
{
    stop();
}

QString ProcessAutoLockerWorker::watched_folder() const
{
    // Resolved at each use: the folder is made after this worker.
    return QDir::fromNativeSeparators(normalized_path(m_folder));
}

QString ProcessAutoLockerWorker::canonical(const QString& path) const
{
    const QString clean = QDir::cleanPath(path);
    if (!is_below(clean, m_folder))
        return clean;
    return watched_folder() + clean.mid(m_folder.size());
}

qint64 ProcessAutoLockerWorker::now_s() const
{
    return clock().monotonic_ns() / 1'000'000'000;
}

void ProcessAutoLockerWorker::set_autolock(const QString& path, DirectEdit* locker)
{
    const QString key = canonical(path);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_tracked.find(key);
        if (found != m_tracked.end() && found->second != 0)
            return;
        m_tracked[key] = 0;
        m_lockers[key] = locker;
        m_scheduled_at[key] = now_s();
    }
    // On the worker's clock, so that a manual clock in tests moves it as it
    // moves the polls; kept also when asked for during a pass.
    poll_in(SCHEDULED_CHECK_S);
}

void ProcessAutoLockerWorker::adopt_lock(const QString& path, DirectEdit* locker)
{
    const QString key = canonical(path);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_tracked.find(key);
        if (found != m_tracked.end() && found->second != 0)
            return;
    }
    try {
        record_lock(key, 0);
    } catch (const std::exception& error) {
        // Still released by this run's passes; only a stop before them would keep it.
        log->warn("Cannot record the lock of {}: {}", u8(key), error.what());
    }
    set_autolock(path, locker);
}

void ProcessAutoLockerWorker::orphan_unlocked(const QString& path)
{
    try {
        const QString key = canonical(path);
        m_dao.unlock_path(key);
        // A row written in the other form, by a caller of lock_path.
        if (key != QDir::cleanPath(path))
            m_dao.unlock_path(QDir::cleanPath(path));
    } catch (const std::exception& error) {
        log->warn("Cannot forget the auto-lock of {}: {}", u8(path), error.what());
    }
}

std::optional<qint64> ProcessAutoLockerWorker::tracked(const QString& path) const
{
    const QString key = canonical(path);
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_tracked.find(key);
    if (found == m_tracked.end())
        return std::nullopt;
    return found->second;
}

DirectEdit* ProcessAutoLockerWorker::locker_of(const QString& path) const
{
    const QString key = canonical(path);
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_lockers.find(key);
    return found == m_lockers.end() ? nullptr : found->second;
}

Items ProcessAutoLockerWorker::pending_locks() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_pending;
}

QVariantMap ProcessAutoLockerWorker::own_metrics() const
{
    QVariantMap metrics = PollWorker::own_metrics();
    std::lock_guard<std::mutex> guard(m_mutex);
    metrics.insert(QStringLiteral("tracked"), static_cast<qlonglong>(m_tracked.size()));
    metrics.insert(QStringLiteral("pending"), m_pending.size());
    return metrics;
}

// ----------------------------------------------------------------- passes

bool ProcessAutoLockerWorker::poll()
{
    try {
        if (m_first_pass.load()) {
            Q_EMIT orphanLocks(adopt_open_orphans(m_dao.get_locked_paths()));
            m_first_pass.store(false);
        }
        pass();
        return true;
    } catch (const ThreadInterrupt&) {
        throw;
    } catch (const std::exception& error) {
        // Nothing is rolled back: the orphan report and the pending locks
        // are tried again at the next poll.
        log->error("Unhandled error\n{}", with_trace(error));
        return false;
    }
}

QStringList ProcessAutoLockerWorker::adopt_open_orphans(const QStringList& paths)
{
    if (paths.isEmpty())
        return paths;
    // A file still open after a crash is still being edited: its lock is
    // kept, asked for again, and released once the file is let go.
    std::map<QString, QString> wanted; // canonical -> row
    for (const QString& path : paths)
        wanted.emplace(canonical(path), path);
    std::map<QString, qint64> open;
    get_open_files([&](qint64 pid, const QString& path) {
        if (wanted.count(path))
            open.emplace(path, pid);
    });
    QStringList orphans;
    for (const auto& [key, row] : wanted) {
        const auto found = open.find(key);
        if (found == open.end()) {
            orphans << row;
            continue;
        }
        log->info("Keeping the lock of {}, still open (PID={})", u8(key), found->second);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_tracked[key] = found->second;
        m_lockers[key] = direct_edit();
        m_pending.push_back({ found->second, key });
    }
    return orphans;
}

void ProcessAutoLockerWorker::pass()
{
    const QString folder = watched_folder();
    const QStringList prefixes = options().get_list(QStringLiteral("ignored_prefixes"));
    const QStringList suffixes = options().get_list(QStringLiteral("ignored_suffixes"));
    std::map<QString, qint64> known;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        known = m_tracked;
    }
    std::map<QString, qint64> unseen = known;

    get_open_files([&](qint64 pid, const QString& path) {
        // The cheap tests first: most open files of a machine are neither.
        const bool below = is_below(path, folder);
        if (!below && known.find(path) == known.end())
            return;
        if (is_ignored(path, prefixes, suffixes))
            return;
        if (below)
            log->info("Found in watched folder: {} (PID={})", u8(path), pid);
        else
            log->info("Found in auto-locked: {} (PID={})", u8(path), pid);
        const auto seen = unseen.find(path);
        if (seen == unseen.end()) {
            // Not tracked when the pass began, or open more than once (the
            // first process listed keeps it). Nothing for a locked path.
            if (below)
                set_autolock(path, direct_edit());
            return;
        }
        unseen.erase(seen);
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto tracked = m_tracked.find(path);
        if (tracked == m_tracked.end())
            return;
        if (tracked->second == 0) {
            m_pending.push_back({ pid, path });
            m_scheduled_at.erase(path);
        }
        tracked->second = pid;
    });

    lock_pending();

    const qint64 now = now_s();
    const qint64 grace = check_interval();
    for (const auto& [path, pid] : unseen) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            const auto tracked = m_tracked.find(path);
            if (tracked == m_tracked.end())
                continue;
            // Scheduled and not open yet: the application may still be
            // starting; the opening's lock stays for a full interval.
            if (tracked->second == 0) {
                const auto since = m_scheduled_at.find(path);
                if (since != m_scheduled_at.end() && now - since->second < grace)
                    continue;
            }
        }
        unlock(path);
    }
}

void ProcessAutoLockerWorker::lock_pending()
{
    for (;;) {
        Item item;
        DirectEdit* locker = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_pending.isEmpty())
                return;
            item = m_pending.front();
            const auto found = m_lockers.find(item.path);
            if (found != m_lockers.end())
                locker = found->second;
        }
        log->info("Locking file {} (PID={})", u8(item.path), item.pid);
        // The row first: an item whose row could not be written stays pending
        // and is asked of Direct Edit once only, when the row is there.
        record_lock(item.path, item.pid);
        if (locker)
            locker->autolock_lock(item.path);
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_pending.isEmpty() && m_pending.front() == item)
            m_pending.removeFirst();
    }
}

void ProcessAutoLockerWorker::unlock(const QString& path)
{
    log->info("Unlocking file {}", u8(path));
    DirectEdit* locker = nullptr;
    {
        // Untracked before Direct Edit hears of it: once the server has let
        // the lock go, Direct Edit keeps the row only for a path tracked as
        // locked again, and would keep it for good if it saw this one still.
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto found = m_lockers.find(path);
        if (found != m_lockers.end())
            locker = found->second;
        m_tracked.erase(path);
        m_lockers.erase(path);
        m_scheduled_at.erase(path);
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                            [&](const Item& item) { return item.path == path; }),
            m_pending.end());
    }
    if (locker)
        locker->autolock_unlock(path);
    // Direct Edit drops the row once the server has released the lock: a run
    // that ends before that leaves it, and the next start releases the lock.
    if (!locker)
        m_dao.unlock_path(path);
}

void ProcessAutoLockerWorker::record_lock(const QString& path, qint64 pid)
{
    m_dao.lock_path(path, pid, QString());
}

// ----------------------------------------------------------------- probes

void ProcessAutoLockerWorker::get_open_files(const OpenFileVisitor& visit)
{
    try {
#if defined(Q_OS_LINUX)
        proc::list_open_files(visit);
#elif defined(Q_OS_MACOS)
        qferrow::get_open_files(visit);
#elif defined(Q_OS_WIN)
        // Windows names no process's files: the Restart Manager is asked
        // about each file of the edit folder.
        qferrow::get_open_files_in(m_folder, visit);
#endif
    } catch (const OSError& error) {
        log->warn("Cannot get opened files\n{}", with_trace(error));
    }
    get_other_opened_files(visit);
}

void ProcessAutoLockerWorker::get_other_opened_files(const OpenFileVisitor& visit)
{
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN)
    // The documents that office applications hold without keeping them open.
    qferrow::get_other_opened_files(visit);
#else
    Q_UNUSED(visit);
#endif
}

} // namespace qferrow
