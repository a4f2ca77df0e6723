// The local watcher's scans: the full scan at each start of its thread and
// the one-level scan of a folder that appeared. Both compare the disk
// children of a folder with the pairs recorded under it; missing items are
// decided at the end, so that an item found elsewhere is never deleted.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QThreadPool>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/engine_sql.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/watcher/local_watcher.h"
#include "qferrow/engine/watcher/scan_reads.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"

#if defined(__linux__)
#include <fcntl.h>
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.watcher.local_watcher_scan");

// Converts for the logger, whose format strings take std::string here rather than QString.
std::string s(const QString& text)
{
    return text.toStdString();
}

// Ties an action to a scope, so that finish_action() also runs when a scan leaves by an exception,
// such as the ThreadInterrupt of a stop.
struct ActionScope
{
    explicit ActionScope(const QString& type) { Action::start(type); }
    ~ActionScope() { Action::finish_action(); }
};

// The recorded time up to its first "." (older rows kept fractions).
QStringView recorded_time(const QString& value)
{
    // "10:20:30.512" gives "10:20:30", and a value without a dot comes back whole. The view points
    // into `value`, which must outlive it.
    const int dot = value.indexOf(QLatin1Char('.'));
    return dot < 0 ? QStringView(value) : QStringView(value).left(dot);
}

// A scan writes many rows: they go in transactions that span folders, so that
// a large first scan does not pay one commit (and its disk sync) per folder,
// while the store's lock is never held for long.
constexpr int ROWS_PER_TRANSACTION = 5000;
// Looked at only when a row is reported to ScanBatch::written(): a transaction with no further
// rows stays open until the next flush.
constexpr qint64 TRANSACTION_MS = 250;
// A file whose digest takes long is read outside a transaction.
constexpr qint64 LONG_DIGEST_SIZE = 1 << 20;
// Threads reading new files beside the scan's own: a few are enough to keep
// up with the rows it writes.
constexpr int MAX_READERS = 3;
// New rows of a folder written in one call, at most: few enough that the
// readers go on with the next files while they are written.
constexpr std::size_t NEW_ROWS = 32;

} // namespace

// The open transaction of a scan; committed on every way out, a stop included,
// so that what was written stays written.
class ScanBatch
{
public:
    // No transaction is opened yet: the first write() does that. The watcher's pointer is taken by
    // reference, so that the batch can set it for its own lifetime and clear it at the end.
    ScanBatch(ScanBatch*& owner, const dao::BaseDAO& dao)
        : m_owner(owner)
        , m_dao(dao)
    {
        m_owner = this;
    }
    // Committing may throw, and an exception leaving a destructor would end the process, notably
    // while another one is already unwinding the scan. It is therefore logged and goes no further.
    ~ScanBatch()
    {
        m_owner = nullptr;
        try {
            flush();
        } catch (const std::exception& error) {
            log->warn("Cannot commit the scan's last rows: {}", error.what());
        }
    }
    // Before a write (and the digest it may need).
    void write(const FileInfo* item)
    {
        // The limit is 1 << 20, or 1048576 bytes: a file of exactly that size still joins the
        // transaction, one byte more commits what is open and leaves none. A null `item` means a
        // row whose digest is already known or not needed.
        if (item && !item->folderish && item->size > LONG_DIGEST_SIZE) {
            flush();
            return;
        }
        // An open transaction is reused. A new one restarts the clock and the row count, and takes
        // a new generation so that answers remembered from the previous one are no longer used.
        if (!m_transaction) {
            m_transaction.emplace(m_dao);
            m_open.start();
            m_rows = 0;
            ++m_generation;
        }
    }
    // Changes with each transaction: what was read inside one stays true
    // until it ends, as nobody else writes meanwhile. 0 outside any.
    quint64 generation() const { return m_transaction ? m_generation : 0; }
    // Does nothing outside a transaction, as after a large file. The rows are added inside the
    // condition, before the time is looked at: 4990 rows followed by a group of 32 make 5022,
    // which commits at once.
    void written(int rows = 1)
    {
        if (m_transaction
            && ((m_rows += rows) >= ROWS_PER_TRANSACTION || m_open.elapsed() >= TRANSACTION_MS))
            flush();
    }
    // May be called at any time, with or without an open transaction. When the commit fails the
    // transaction is dropped before the error goes on, so that the next write() opens a new one
    // instead of reusing the failed one.
    void flush()
    {
        if (!m_transaction)
            return;
        try {
            m_transaction->commit();
        } catch (...) {
            m_transaction.reset();
            throw;
        }
        m_transaction.reset();
    }

private:
    // The watcher's m_batch itself, not a copy of it: non-null exactly while this batch lives.
    ScanBatch*& m_owner;
    const dao::BaseDAO& m_dao;
    // Set from a write() to the next flush().
    std::optional<dao::sql::Transaction> m_transaction;
    QElapsedTimer m_open;
    int m_rows = 0;
    // The first transaction makes it 1, which leaves 0 free to mean "no transaction" in
    // generation().
    quint64 m_generation = 0;
};

// The result is only good for comparing two items on the same system: an inode number on macOS,
// nanoseconds since the epoch elsewhere. Callers must expect 0 for both items, which tells nothing
// about their order.
qint64 LocalWatcher::get_creation_time(const QString& absolute_path)
{
    const QByteArray path = QFile::encodeName(absolute_path);
    // The inode number stands in for an age here, and a failed stat gives 0.
    if (MAC) {
        struct stat status;
        return ::stat(path.constData(), &status) == 0 ? static_cast<qint64>(status.st_ino) : 0;
    }
#if defined(__linux__) && defined(STATX_BTIME)
    // Nanoseconds: two files made within the same second must still compare.
    struct statx status;
    // The call can succeed on a file system that keeps no birth time, so the mask is checked too;
    // otherwise Qt is asked below. The cast comes before the product to keep it in 64 bits:
    // 1700000000 s and 5 ns give 1700000000000000005.
    if (::statx(AT_FDCWD, path.constData(), 0, STATX_BTIME, &status) == 0
        && (status.stx_mask & STATX_BTIME))
        return static_cast<qint64>(status.stx_btime.tv_sec) * 1000000000 + status.stx_btime.tv_nsec;
#endif
    // Milliseconds are scaled to nanoseconds so that both ways give the same unit, though this one
    // cannot tell apart two files made within the same millisecond.
    const QDateTime birth = QFileInfo(absolute_path).birthTime();
    return birth.isValid() ? birth.toMSecsSinceEpoch() * 1000000 : 0;
}

// ----------------------------------------------------------------- queue

bool LocalWatcher::suspend_queue()
{
    // The result says who owns the suspension. A running queue is suspended and resumed by the
    // scan; a queue paused by someone else gives false and stays paused after the scan; one left
    // paused by an unfinished scan is taken over, unless the engine is itself paused or offline.
    QueueManager& queue = m_engine.queue_manager();
    bool resume = false;
    if (!queue.is_paused()) {
        resume = true;
    } else if (m_scan_suspended.load() && !m_engine.is_paused() && !m_engine.is_offline()) {
        // A scan that a stop ended left it suspended: this one takes it over.
        resume = true;
    }
    // Suspended before the processors are stopped, so that the queue does not replace them with
    // new ones meanwhile.
    queue.suspend();
    // Stays set if the scan ends by an exception, since the callers then never reach
    // resume_queue(). That is how the next scan knows that the pause was a scan's.
    if (resume)
        m_scan_suspended.store(true);
    // A pair that a processor still holds is left alone by the scan, which checks `processor`
    // before it changes a known pair.
    for (const auto& processor : queue.get_processors_on(QString(), false))
        processor->stop();
    return resume;
}

void LocalWatcher::resume_queue()
{
    // Cleared first: from here on a paused queue is somebody else's doing and must not be taken
    // for a scan's leftover.
    m_scan_suspended.store(false);
    m_engine.queue_manager().resume();
}

// ----------------------------------------------------------------- full scan

void LocalWatcher::scan()
{
    // Without synchronisation nothing is compared, but the scan is still reported as done, to the
    // engine and by the signal, as after a real one.
    if (!feature().synchronization()) {
        m_engine.set_local_scan_done();
        Q_EMIT localScanFinished();
        return;
    }
    ActionScope action(QStringLiteral("Full local scan"));
    log->info("Full scan started");
    QElapsedTimer timer;
    timer.start();
    full_comparison();
    // Reached only when the comparison ran to its end: an interrupted first scan leaves the
    // initial -1.
    m_last_local_scan_time.store(timer.elapsed());
    log->info("Full scan finished in {}ms", timer.elapsed());
    // An exception from the comparison skips this and the signal, so an unfinished scan is not
    // announced as done.
    m_engine.set_local_scan_done();
    Q_EMIT localScanFinished();
}

// Suspends the queue, compares the whole tree, then decides the deletions, in that order: only
// after every folder was seen is it known whether a missing item turned up elsewhere. An exception
// skips resume_queue() and leaves m_scan_suspended set for the next scan.
void LocalWatcher::full_comparison()
{
    const bool resume = suspend_queue();
    // An interrupted scan may have left candidates behind. They were judged against an older state
    // of the disk and must not be deleted by this one.
    m_delete_files.clear();
    m_protected_files.clear();
    m_folders_scanned = 0;
    {
        // The inner block ends the batch, and so commits the last rows, before the deletion step
        // runs.
        ScanBatch batch(m_batch, m_dao);
        scan_recursive(m_local.get_info(QString()));
    }
    scan_handle_deleted_files();
    if (resume)
        resume_queue();
}

// The folder may have gone between the event and this call: that is logged, and the queue is
// resumed all the same.
void LocalWatcher::scan_pair(const QString& path)
{
    const bool resume = suspend_queue();
    if (const auto info = m_local.try_get_info(path)) {
        {
            ScanBatch batch(m_batch, m_dao);
            // With `false`, sub-folders that already have a pair are not entered.
            scan_recursive(*info, false);
        }
        scan_handle_deleted_files();
    } else {
        log->info("Skip inexistent folder scan event for {}", s(path));
    }
    if (resume)
        resume_queue();
}

// A true result means that nothing is left to try again, also when there was nothing to scan.
// False is returned only while processors are being waited for.
bool LocalWatcher::rescan_unwatched()
{
    const QStringList folders = count_unwatched();
    if (folders.isEmpty() || !feature().synchronization())
        return true;
    const QString base = QDir::cleanPath(m_local.base_folder());
    // Both sides are cleaned, so that "/data/sync/" and "/data/sync" compare equal.
    const bool whole_tree = std::any_of(folders.cbegin(), folders.cend(),
        [&base](const QString& folder) { return QDir::cleanPath(folder) == base; });
    if (whole_tree && !m_local.exists(QString())) {
        // Nothing watches the folder itself either: the scan is what finds it gone.
        log->warn("Root has been deleted");
        // Announced instead of scanned, and true is returned because trying again would find
        // nothing more.
        Q_EMIT rootDeleted();
        return true;
    }
    // A scan stops the processors: the downloads and uploads under way are
    // let finish first, for a while.
    const qint64 now = clock().monotonic_ns();
    // The first refusal notes the time, and later calls measure from it. With an interval of 30 s
    // the scan gives way for up to 10 * 30 = 300 s, then goes ahead and stops the processors.
    if (m_engine.queue_manager().is_active()) {
        if (!m_rescan_waits_since)
            m_rescan_waits_since = now;
        if (now - m_rescan_waits_since < UNWATCHED_SCAN_PATIENCE * rescan_interval_ns())
            return false;
    }
    // Back to "not waiting", so that the next due rescan has its full patience again.
    m_rescan_waits_since = 0;

    ActionScope action(QStringLiteral("Unwatched folders scan"));
    log->debug("Scanning the {} folders left unwatched", folders.size());
    const bool resume = suspend_queue();
    m_delete_files.clear();
    m_protected_files.clear();
    if (whole_tree)
        m_folders_scanned = 0;
    {
        ScanBatch batch(m_batch, m_dao);
        // When the base folder is unwatched it is scanned alone, since its recursion covers the
        // other folders of the list, which would otherwise be compared twice.
        for (const QString& folder : whole_tree ? QStringList { base } : folders) {
            const QString path = m_local.get_path(folder);
            // Gone since then: its parent, which is watched, told of it.
            if (path.isEmpty() && !whole_tree)
                continue;
            // A folder that has vanished or become a file since the count is passed over.
            if (const auto info = m_local.try_get_info(path); info && info->folderish)
                scan_recursive(*info);
        }
    }
    // Once for all the folders together: an item moved from one unwatched tree to another is
    // protected by the time its old pair is judged.
    scan_handle_deleted_files();
    if (resume)
        resume_queue();
    return true;
}

// Records an item as a new pair under the folder its own path names. In the scan it serves the
// copy left at a moved item's old place, which is not in the folder being scanned.
void LocalWatcher::insert_copy(const FileInfo& info)
{
    m_dao.insert_local_state(info, ref_parent(info.path));
}

// One core is left to the scan itself: 8 cores give min(7, 3) = 3 readers, 2 give 1, and 1 gives
// none. The result is then null, which ScanReads is handed as it is.
QThreadPool* LocalWatcher::read_pool()
{
    if (!m_read_pool) {
        const int readers = std::clamp(QThread::idealThreadCount() - 1, 0, MAX_READERS);
        if (readers > 0) {
            m_read_pool = std::make_unique<QThreadPool>();
            m_read_pool->setMaxThreadCount(readers);
        }
    }
    return m_read_pool.get();
}

// Needs a live ScanBatch in m_batch. Disk items are matched by name with the recorded pairs; those
// without a pair are new, moved or copied, and pairs left over are missing. Missing pairs with a
// server id are only collected in m_delete_files, for scan_handle_deleted_files() to decide.
// Sub-folders come last, when the rows of this folder are written. An error on one item is logged
// and the others go on; only ThreadInterrupt ends the scan.
void LocalWatcher::scan_recursive(const FileInfo& folder, bool recursive)
{
    ++m_folders_scanned;
    if (recursive) {
        // The step waits while the engine is paused: not with the lock held.
        if (is_paused() && m_batch)
            m_batch->flush();
        interact();
    }

    // Only what is compared: the few pairs acted on are read again whole.
    // By name, the index of the pair in `recorded` (moved out when found).
    DocPairs recorded = m_dao.get_local_children_brief(folder.path);
    // Entries are taken out as their items are found on disk, so what remains after the loop is
    // what is missing. The values are positions in `recorded`, which must therefore keep its order
    // and size.
    QHash<QString, int> children;
    children.reserve(recorded.size());
    for (int i = 0; i < recorded.size(); ++i)
        children.insert(ref_name(recorded.at(i).local_path), i);
    std::vector<FileInfo> disk;
    try {
        // A file's server id is read only when the file is looked at.
        disk = m_local.get_children_info(folder.path, LocalClientMixin::ServerIds::FoldersOnly);
    } catch (const OSError& error) {
        // Unlistable: its pairs must not pass for deleted.
        log->warn("Cannot list {}: {}", s(folder.path), error.what());
        // Leaves before any comparison, so the sub-folders are not looked into either.
        return;
    }
    // Names that the server announced under this folder and that have no local side yet. An item
    // of such a name without a server id is taken for a download in progress, not for a new local
    // item. A folder without a server id can have none.
    QSet<QString> pending;
    if (!folder.remote_ref.isEmpty()) {
        for (const DocPair& pair : m_dao.get_new_remote_children(folder.remote_ref))
            pending.insert(pair.remote_name.value_or(QString()));
    }

    // New folders are always entered, known ones only in a recursive scan, hence two lists.
    std::vector<FileInfo> new_folders;
    std::vector<FileInfo> known_folders;
    {
        // New small files are read ahead (large ones are read outside a
        // transaction, one by one).
        std::vector<const FileInfo*> to_read;
        // For each disk item its position in `to_read`, or -1 when it is not read ahead. A folder,
        // a new file, a known file and another new file give -1, 0, -1, 1.
        std::vector<int> read_at(disk.size(), -1);
        for (std::size_t i = 0; i < disk.size(); ++i) {
            const FileInfo& child = disk[i];
            if (!child.folderish && child.size <= LONG_DIGEST_SIZE && !is_large_file(child.size)
                && !children.contains(child.name)) {
                read_at[i] = static_cast<int>(to_read.size());
                // This points into `disk`, as the waiting rows do later: the vector must not grow,
                // shrink or be sorted while either is in use.
                to_read.push_back(&child);
            }
        }
        // Lives only in this block, so that its results are not held while the recursion below
        // goes down the tree.
        ScanReads reads(read_pool(), std::move(to_read));

        ScanBatch& batch = *m_batch;
        const auto written = [&] { batch.written(); };
        // New pairs without a server id wait here to be written together,
        // before any other write of this folder and before its sub-folders
        // are looked into.
        std::vector<dao::EngineDAO::NewLocal> new_rows;
        // Used after the loop to keep out folders without a pair, whose children would have no
        // recorded parent.
        QSet<QString> failed; // paths of those that could not be written
        // Whether a new pair here is queued at once, asked once per transaction.
        std::optional<bool> queued;
        // The generation in which `queued` was asked; 0 matches no transaction, so the first use
        // always asks.
        quint64 queued_generation = 0;
        // Inside a transaction the answer is remembered: asked in generation 4, it is reused until
        // a commit, and asked again in generation 5. Outside one it could become stale at once, so
        // nothing is passed on.
        const auto queued_here = [&]() -> std::optional<bool> {
            if (const quint64 generation = batch.generation()) {
                if (generation != queued_generation) {
                    queued = m_dao.queues_children_of(folder.path);
                    queued_generation = generation;
                }
                return queued;
            }
            return std::nullopt;
        };
        const auto known_of = [&](std::optional<QString> digest) {
            return dao::EngineDAO::KnownLocal { std::move(digest), queued_here() };
        };
        // Writes the waiting rows in one call and falls back to single inserts if that fails. The
        // list is emptied in both cases, so a failed row is not tried again by the next call.
        const auto write_new_rows = [&] {
            if (new_rows.empty())
                return;
            // Null because the digests of these rows were computed before they were put in the
            // list.
            batch.write(nullptr);
            const int rows = static_cast<int>(new_rows.size());
            try {
                m_dao.insert_local_states(new_rows, folder.path, queued_here());
            } catch (const ThreadInterrupt&) {
                // A stop must not be mistaken for a bad row, or the scan would go on inserting
                // after it was told to end. The other handlers here let it through for the same
                // reason.
                throw;
            } catch (const std::exception&) {
                // Nothing of them was written: one by one, so that only the
                // rows at fault wait for the next full scan.
                for (const auto& row : new_rows) {
                    try {
                        m_dao.insert_local_state(*row.info, folder.path, known_of(row.digest));
                    } catch (const ThreadInterrupt&) {
                        throw;
                    } catch (const std::exception& error) {
                        log->error("Error during recursive scan of {}, ignoring until next full "
                                   "scan: {}",
                            s(row.info->path), error.what());
                        failed.insert(row.info->path);
                    }
                }
            }
            new_rows.clear();
            // Rows that failed are counted too, which can only make the commit come a little
            // earlier.
            batch.written(rows);
        };
        // Before any other write: the rows keep the order they were found in.
        const auto write = [&](const FileInfo* item) {
            // The order matters for a large file: the waiting rows are written first, then
            // batch.write() commits them along with the rest before the long digest starts.
            write_new_rows();
            batch.write(item);
        };

        // By reference and not const: the server ids of files are filled in along the way, and the
        // rows keep pointers to these very items.
        for (FileInfo& child : disk) {
            auto known = children.find(child.name);
            if (known == children.end()) {
                // Only for branches that reach the end of this block. Those that use `continue`
                // bypass the push there, so a skipped folder is not entered.
                bool look_into = true;
                try {
                    // A long digest is read outside any transaction.
                    if (!child.folderish && child.size > LONG_DIGEST_SIZE)
                        write(&child);
                    // One open for the server id and, for a new file, the digest.
                    const int read_index = read_at[static_cast<std::size_t>(&child - disk.data())];
                    // The item's position comes from its address, which works because `child`
                    // refers to an element of `disk` itself.
                    const ScanRead* read = read_index >= 0
                        ? &reads.get(static_cast<std::size_t>(read_index))
                        : nullptr;
                    std::optional<ListedFile> opened;
                    if (read) {
                        child.remote_ref = read->remote_id;
                    } else if (!child.folderish) {
                        opened.emplace(child);
                        child.remote_ref = opened->remote_id();
                    }
                    const QString remote_ref = child.remote_ref;
                    const char* kind = child.folderish ? "folder" : "file";
                    if (remote_ref.isEmpty()) {
                        // Left without a pair in this scan; a folder is not entered either.
                        if (pending.contains(child.name)) {
                            log->info("Skip potential new {} as it is the result of a remote "
                                      "creation: {}",
                                kind, s(child.path));
                            continue;
                        }
                        if (log->should_log(spdlog::level::info))
                            log->info("Found new {} {}", kind, s(child.path));
                        m_new_files.fetch_add(1);
                        std::optional<QString> digest;
                        if (read) {
                            // A failure of the read-ahead surfaces here, on the scan's thread, and
                            // is handled as an error of this file alone.
                            digest = read->digest_or_throw();
                        } else if (opened) {
                            // Large files are left to the processor.
                            digest = is_large_file(child.size)
                                ? QString::fromLatin1(UNACCESSIBLE_HASH)
                                : opened->digest();
                        }
                        new_rows.push_back({ &child, std::move(digest) });
                        if (new_rows.size() >= NEW_ROWS)
                            write_new_rows();
                        // Added before its row is necessarily written. If the row fails, the
                        // folder is taken out again after the loop.
                        if (child.folderish)
                            new_folders.push_back(child);
                        continue;
                    } else {
                        // The item carries a server id, so it may be a known document seen at a
                        // new place. These cases read and change existing pairs, and are written
                        // one at a time after the waiting rows.
                        write(&child);
                        log->info(
                            "Found potential moved file {}[{}]", s(child.path), s(remote_ref));
                        auto pair = m_dao.get_normal_state_from_remote(remote_ref);
                        qint64 child_marker = 0;
                        qint64 origin_marker = 0;
                        const bool origin_exists = pair && m_local.exists(pair->local_path);
                        if (origin_exists) {
                            // Renaming "Report.txt" to "report.txt" leaves the old path answering
                            // as existing, since both names reach the same file. Without this test
                            // it would be judged as a copy of itself.
                            if (!m_local.is_case_sensitive()
                                && pair->local_path.compare(child.path, Qt::CaseInsensitive) == 0
                                && pair->local_path != child.path) {
                                log->info("Case renaming on a case insensitive filesystem, "
                                          "update info and ignore: {}",
                                    s(repr(*pair)));
                                // The old name has no disk item of its own and would otherwise be
                                // counted as missing after the loop.
                                children.remove(ref_name(pair->local_path));
                                pair->local_state = QStringLiteral("moved");
                                m_dao.update_local_state(*pair, child);
                                continue;
                            }
                            // Needed only when both items exist. If the origin is gone, the move
                            // is settled without comparing ages.
                            child_marker = get_creation_time(child.filepath);
                            origin_marker = get_creation_time(m_local.abspath(pair->local_path));
                        }
                        if (!pair) {
                            log->info("Cannot find reference for {} in database, put it in "
                                      "locally_created state",
                                s(child.path));
                            m_new_files.fetch_add(1);
                            m_dao.insert_local_state(child, folder.path);
                            // Another pair with this server id may be among the missing ones, and
                            // deleting it would reach the document just found here.
                            m_protected_files.insert(remote_ref);
                        } else if (pair->processor != 0) {
                            log->info("Skip pair as it is being processed: {}", s(repr(*pair)));
                            continue;
                        } else if (pair->local_path == child.path) {
                            // The pair already records this very path, so there is no change of
                            // place to write.
                            log->info("Skip pair as it is not a real move: {}", s(repr(*pair)));
                            continue;
                        } else if (!origin_exists || child_marker < origin_marker) {
                            // The old place is empty, or the item here is the older one: markers
                            // of 100 here and 250 there mean that the document moved here and a
                            // copy was put back later. Equal markers, such as 0 and 0, do not
                            // count as older and go to the branch below.
                            log->info("Found moved file");
                            const QString origin_path = pair->local_path;
                            pair->local_state = QStringLiteral("moved");
                            m_dao.update_local_state(*pair, child);
                            m_protected_files.insert(remote_ref);
                            if (origin_exists) {
                                log->debug("Found a moved file that has been copy/pasted back: {}",
                                    s(origin_path));
                                // The copy still carries the document's server id. It is removed
                                // from the disk before the item is read again, so that the copy is
                                // recorded as an item of its own.
                                m_local.remove_remote_id(origin_path);
                                if (const auto left = m_local.try_get_info(origin_path))
                                    insert_copy(*left);
                            }
                        } else {
                            // Both places exist and the item here is not the older one. The id
                            // found at the old place decides: the same id means that this one is
                            // the copy, another or none means that something else took the place
                            // of the moved document.
                            const QString origin_path = pair->local_path;
                            const QString origin_ref = m_local.get_remote_id(origin_path);
                            if (origin_ref == remote_ref) {
                                log->info("Found a copy-paste of document");
                                m_local.remove_remote_id(child.path);
                                // Cleared in memory as well as on disk, since the row is made from
                                // `child`.
                                child.remote_ref.clear();
                                m_dao.insert_local_state(child, folder.path);
                            } else {
                                log->info("Moved and renamed: {}", s(repr(*pair)));
                                // Example: A goes from x to y and B takes its place at x. Seen
                                // from y, the pair is A's and the id at x is B's, so B's pair is
                                // brought to x and then A's to y.
                                auto other = origin_ref.isEmpty()
                                    ? std::optional<DocPair>()
                                    : m_dao.get_normal_state_from_remote(origin_ref);
                                if (other) {
                                    if (const auto there = m_local.try_get_info(origin_path)) {
                                        other->local_state = QStringLiteral("moved");
                                        if (!there->folderish) {
                                            const QString digest = there->get_digest();
                                            if (other->local_digest != digest)
                                                other->local_digest = digest;
                                        }
                                        m_dao.update_local_state(*other, *there);
                                        // B is protected as well as A: its own old path may be
                                        // missing, in a folder already scanned or still to come.
                                        m_protected_files.insert(origin_ref);
                                    }
                                }
                                pair->local_state = QStringLiteral("moved");
                                if (!child.folderish) {
                                    const QString digest = child.get_digest();
                                    if (pair->local_digest != digest)
                                        pair->local_digest = digest;
                                }
                                m_dao.update_local_state(*pair, child);
                                m_protected_files.insert(remote_ref);
                            }
                        }
                    }
                    written();
                } catch (const ThreadInterrupt&) {
                    throw;
                } catch (const std::exception& error) {
                    log->error("Error during recursive scan of {}, ignoring until next full "
                               "scan: {}",
                        s(child.path), error.what());
                    // A folder whose handling failed may have no pair, so its content waits with
                    // it for the next full scan.
                    look_into = false;
                    // Perhaps moved here: the pair of its server id is not
                    // taken for deleted before a scan that can tell.
                    if (!child.remote_ref.isEmpty())
                        m_protected_files.insert(child.remote_ref);
                }
                if (look_into && child.folderish)
                    new_folders.push_back(child);
                continue;
            }

            // Moved out rather than copied. The entry in `recorded` must not be read afterwards,
            // which holds because its index is taken out of `children` on the next line.
            DocPair pair = std::move(recorded[known.value()]);
            children.erase(known);
            // Tells the error handlers whether `pair` is already the full row or still the brief
            // one.
            bool whole_read = false;
            if (pair.folderish != child.folderish) {
                // Replaced by an item of the other kind: never looked into
                // as the old pair's, whose deletion the new item waits for.
                if (pair.processor != 0)
                    continue;
                try {
                    write(&child);
                    // The listing gave server ids for folders only, and replaced_by_other_kind()
                    // compares the id of the new item with the pair's.
                    if (!child.folderish)
                        child.remote_ref = LocalClientMixin::get_path_remote_id(child.filepath);
                    // No row means that the pair was removed since the brief reading; there is
                    // then nothing to replace.
                    auto whole = m_dao.get_state_from_id(pair.id);
                    if (!whole)
                        continue;
                    pair = std::move(*whole);
                    whole_read = true;
                    if (!replaced_by_other_kind(pair, child))
                        continue;
                    log->info("Found {} replaced by a {}", s(child.path),
                        child.folderish ? "folder" : "file");
                    // The old item's deletion is already recorded, so only the new item has to be
                    // noted as waiting.
                    if (pair.local_state == QLatin1String("deleted")) {
                        wait_for_type_change(pair);
                    } else if (pair.remote_ref.isEmpty()) {
                        // Never sent: nothing to wait for.
                        m_dao.remove_state(pair);
                        remove_void_transfers(pair);
                        std::optional<QString> digest;
                        if (!child.folderish)
                            digest = is_large_file(child.size)
                                ? QString::fromLatin1(UNACCESSIBLE_HASH)
                                : child.get_digest();
                        // The old row of this path is removed above, before the new one is
                        // written: write() had emptied the list, so this row goes in later.
                        new_rows.push_back({ &child, std::move(digest) });
                        m_new_files.fetch_add(1);
                        if (child.folderish)
                            new_folders.push_back(child);
                    } else {
                        // Decided with the other deletions, so that an old
                        // item found elsewhere is moved, not deleted.
                        m_delete_files.insert(pair.remote_ref, pair);
                        m_delete_files_count.fetch_add(1);
                        remove_void_transfers(pair);
                        wait_for_type_change(pair);
                    }
                    written();
                } catch (const ThreadInterrupt&) {
                    throw;
                } catch (const std::exception& error) {
                    log->error(
                        "Error with pair {}, increasing error: {}", s(repr(pair)), error.what());
                    if (!whole_read) {
                        if (auto fresh = m_dao.get_state_from_id(pair.id))
                            pair = std::move(*fresh);
                    }
                    increase_error(
                        pair, QStringLiteral("SCAN RECURSIVE"), std::current_exception());
                }
                // A replaced item never reaches `known_folders`. A new folder that must wait for
                // the old pair is therefore not entered in this scan.
                continue;
            }
            try {
                // Stays empty for an unchanged item, which is the common and cheap case: no
                // digest, no full row, no write.
                std::optional<DocPair> whole;
                // The fraction is ignored: a disk time ending in ":30" equals a recorded
                // ":30.512". A pair held by a processor or without a recorded time is not examined
                // here.
                if (pair.processor == 0 && pair.last_local_updated
                    && adapt_datetime_iso(child.last_modification_time)
                        != recorded_time(*pair.last_local_updated)) {
                    // Comes before the reading of the full row, so that, for all but large files,
                    // the row is read and updated within one transaction.
                    write(&child);
                    whole = m_dao.get_state_from_id(pair.id); // none: removed meanwhile
                }
                if (whole) {
                    log->debug("Update file {}", s(child.path));
                    pair = std::move(*whole);
                    whole_read = true;
                    if (!child.folderish)
                        child.remote_ref = LocalClientMixin::get_path_remote_id(child.filepath);
                    QString remote_ref = child.remote_ref;
                    if (!remote_ref.isEmpty() && pair.remote_ref.isEmpty()) {
                        log->warn("Possible race condition between remote and local scan, "
                                  "let's refresh pair: {}",
                            s(repr(pair)));
                        // The remote side may have completed the pair since it was read. If it
                        // still has no server id, the one on disk is removed and both sides are
                        // empty, so the substitution test below does not apply.
                        if (auto fresh = m_dao.get_state_from_id(pair.id))
                            pair = *fresh;
                        if (pair.remote_ref.isEmpty()) {
                            log->info("Remote scan has not handled the pair yet, removing "
                                      "the remote id of {}",
                                s(child.path));
                            m_local.remove_remote_id(child.path);
                            remote_ref.clear();
                        }
                    }
                    // Set when another document holds this path, in which case the old pair must
                    // not be updated with that document's details.
                    bool next = false;
                    if (remote_ref != pair.remote_ref) {
                        log->warn("Detected file substitution: {} ({}/{})", s(child.path),
                            s(remote_ref), s(pair.remote_ref));
                        // The path is the same but the id is gone, as when a program saves by
                        // writing a new file over the old one. It is kept as the same document:
                        // the pair's id is put back on the item, and only a different digest marks
                        // it modified.
                        if (remote_ref.isEmpty()) {
                            if (!child.folderish) {
                                const QString digest = child.get_digest();
                                if (digest != pair.local_digest) {
                                    pair.local_digest = digest;
                                    pair.local_state = QStringLiteral("modified");
                                }
                            }
                            m_local.set_remote_id(child.path, pair.remote_ref);
                            m_dao.update_local_state(pair, child);
                            written();
                            // Done here because the `continue` below bypasses the push at the end
                            // of the loop.
                            if (child.folderish && recursive)
                                known_folders.push_back(child);
                            continue;
                        }
                        // The item bears the id of another document. That document's pair is moved
                        // to this path, or a new pair is made if none is known.
                        auto other = m_dao.get_normal_state_from_remote(remote_ref);
                        if (!other) {
                            m_dao.insert_local_state(child, folder.path);
                        } else {
                            other->local_state = QStringLiteral("moved");
                            if (!child.folderish) {
                                const QString digest = child.get_digest();
                                if (other->local_digest != digest)
                                    other->local_digest = digest;
                            }
                            m_dao.update_local_state(*other, child);
                            m_protected_files.insert(remote_ref);
                        }
                        // Only a candidate: if the old document turns up in another folder, even
                        // one scanned later, its id is protected and it is not deleted.
                        m_delete_files.insert(pair.remote_ref, pair);
                        next = true;
                    }
                    if (!next) {
                        if (!child.folderish) {
                            const QString digest = child.get_digest();
                            // A new time with the same digest, as after a touch, refreshes the row
                            // without marking the content as modified.
                            if (digest != pair.local_digest) {
                                pair.local_digest = digest;
                                pair.local_state = QStringLiteral("modified");
                            }
                        }
                        m_update_files.fetch_add(1);
                        m_dao.update_local_state(pair, child);
                    }
                    written();
                }
            } catch (const ThreadInterrupt&) {
                throw;
            } catch (const std::exception& error) {
                log->error("Error with pair {}, increasing error: {}", s(repr(pair)), error.what());
                // What the batch wrote before the failure is kept.
                try {
                    write_new_rows();
                    // Commits before the error is counted, so that a later failure cannot take
                    // these rows with it.
                    batch.flush();
                } catch (const ThreadInterrupt&) {
                    throw;
                } catch (const std::exception& commit_error) {
                    log->warn("Cannot commit the scan's rows: {}", commit_error.what());
                }
                if (!whole_read) {
                    // The brief row lacks the error count the rule needs.
                    try {
                        if (auto fresh = m_dao.get_state_from_id(pair.id))
                            pair = std::move(*fresh);
                    } catch (const std::exception& read_error) {
                        log->warn(
                            "Cannot read {} again: {}", s(pair.local_path), read_error.what());
                    }
                }
                // The inner handlers have ended by now, so current_exception() is again the error
                // that brought us here.
                increase_error(pair, QStringLiteral("SCAN RECURSIVE"), std::current_exception());
            }
            // Also reached after an error on the folder's own pair: its content is still compared.
            if (child.folderish)
                known_folders.push_back(child);
        }

        // The last group, usually smaller than NEW_ROWS, must be in before the missing pairs are
        // handled and before the sub-folders need their parent.
        write_new_rows();
        for (const int index : std::as_const(children)) {
            const DocPair& brief = recorded.at(index);
            // A pair that the server created has no local item until it is downloaded, so its
            // absence is normal. The brief row settles most of this cheaply; the same test is
            // repeated on the full row, which may have changed.
            if (brief.pair_state == QLatin1String("remotely_created")
                || brief.remote_state == QLatin1String("created"))
                continue;
            // Opened before the row is read again, so that the decision and the removal rest on
            // the same state.
            batch.write(nullptr);
            const auto whole = m_dao.get_state_from_id(brief.id);
            if (!whole || whole->pair_state == QLatin1String("remotely_created")
                || whole->remote_state == QLatin1String("created"))
                continue;
            const DocPair& pair = *whole;
            log->info("Found deleted file {}", s(pair.local_path));
            m_delete_files_count.fetch_add(1);
            // A pair without a server id has no document to delete there and cannot be found
            // elsewhere by its id, so it goes at once. The others wait for the end of the scan.
            if (pair.remote_ref.isEmpty())
                m_dao.remove_state(pair);
            else
                m_delete_files.insert(pair.remote_ref, pair);
            remove_void_transfers(pair);
            written();
        }
        if (!failed.isEmpty()) {
            new_folders.erase(
                std::remove_if(new_folders.begin(), new_folders.end(),
                    [&](const FileInfo& child) { return failed.contains(child.path); }),
                new_folders.end());
        }
    }

    // Outside the block above, so that the rows, the read results and the name index of this
    // folder are released before going deeper.
    for (const FileInfo& child : new_folders)
        scan_recursive(child, true);
    if (recursive) {
        for (const FileInfo& child : known_folders)
            scan_recursive(child, true);
    }
}

// Runs after the last folder and after the batch has ended. Example: a document gone from folder a
// and found in b is in both sets and is skipped here; one found nowhere is passed to the engine.
void LocalWatcher::scan_handle_deleted_files()
{
    for (const DocPair& pair : std::as_const(m_delete_files)) {
        if (m_protected_files.contains(pair.remote_ref))
            continue;
        // By the pair itself: after a substitution another pair is recorded
        // at the same path, and a lookup by path could reach that one.
        m_engine.delete_doc(pair);
    }
    // Emptied so that the next scan_pair(), which does not clear it, does not delete the same
    // pairs again.
    m_delete_files.clear();
}

// Walks the recorded pairs, not the disk, with a list of folders instead of recursion. Only one
// folder's pairs and the paths still to visit are in memory at a time.
void LocalWatcher::update_local_status()
{
    // Folder by folder: the whole table at once would hold every pair in memory.
    AbstractOSIntegration& osi = m_engine.manager().osi();
    QStringList folders { QString() };
    while (!folders.isEmpty()) {
        const QString folder = folders.takeLast();
        for (const DocPair& pair : m_dao.get_local_children(folder)) {
            // Following it would put the empty path back on the list, and the walk would never
            // end.
            if (pair.local_path.isEmpty())
                continue; // the root's own pair
            osi.send_sync_status(pair, m_local.abspath(pair.local_path));
            if (pair.folderish)
                folders << pair.local_path;
        }
    }
}

} // namespace qferrow
