// The remote watcher's scans of the server tree (whole tree, one queued
// server path, one folder by scrolling through its descendants or level by
// level) and the matching of a server item with a local pair.
#include <algorithm>
#include <tuple>

#include <QDateTime>
#include <QHash>

#include "qferrow/client/local/file_info.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/watcher/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.remote_watcher");

const QString KEY_FULL_SCAN = QStringLiteral("remote_last_full_scan");
const QString KEY_NEED_FULL_SCAN = QStringLiteral("remote_need_full_scan");

std::string item_text(const RemoteFileInfo& item)
{
    return u8(QStringLiteral("RemoteFileInfo<name=%1, uid=%2, parent_uid=%3, path=%4>")
                  .arg(repr(item.name), repr(item.uid), repr(item.parent_uid), repr(item.path)));
}

// The root pair's local path is empty, so its child "a" becomes "a" and not "/a"; under "docs" it
// becomes "docs/a".
QString join_local(const QString& parent, const QString& name)
{
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

// A folder's own server path: its parent's path, "/" and its id.
QString own_path(const DocPair& pair, const QString& id)
{
    // A null parent path counts as empty: id "r" then gives "/r", and id "f" below "/r" gives
    // "/r/f".
    return pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + id;
}

// Parents before children, the children of one parent together, names in
// plain character order.
bool sorting_func(const RemoteFileInfo& a, const RemoteFileInfo& b)
{
    // The size is the path's length in characters, not its depth. That is enough, since a parent's
    // path is a prefix of its child's: "/r/a" (4) sorts before "/r/a/b" (6).
    return std::make_tuple(a.path.size(), a.parent_uid.value_or(QString()), a.name)
        < std::make_tuple(b.path.size(), b.parent_uid.value_or(QString()), b.name);
}

} // namespace

// True when a right, the name, the digest or the parent differs from the row. A right that is null
// in the row counts as false, so it differs only from a granted one. Both scans then set
// remote_state to "modified" before they write the row.
bool RemoteWatcher::check_modified(const DocPair& pair, const RemoteFileInfo& item)
{
    return pair.remote_can_delete.value_or(false) != item.can_delete
        || pair.remote_can_rename.value_or(false) != item.can_rename
        || pair.remote_can_update.value_or(false) != item.can_update
        || pair.remote_can_create_child.value_or(false) != item.can_create_child
        || pair.remote_name != item.name || pair.remote_digest != item.digest
        || pair.remote_parent_ref != item.parent_uid;
}

// ----------------------------------------------------------------- whole tree and queued paths

void RemoteWatcher::scan_remote(const std::optional<DocPair>& from_state)
{
    log->debug("Remote full scan");
    const qint64 start = clock().monotonic_ns();
    Action::start(QStringLiteral("Remote scanning"));
    std::optional<DocPair> pair = from_state ? from_state : m_dao.get_state_from_local(QString());
    if (!pair)
        return;
    RemoteFileInfo item;
    try {
        item = remote().get_fs_info(pair->remote_ref);
    } catch (const NotFound&) {
        log->info(
            "Cannot find the server item of {}, the scan waits for the next pass", u8(repr(*pair)));
        // Leaves before the bookkeeping: the summary is not asked for, the scan time is not stored
        // and remoteScanFinished is not emitted.
        return;
    }
    dao::RemoteUpdate update;
    update.remote_parent_path = pair->remote_parent_path.value_or(QString());
    if (m_dao.update_remote_state(*pair, item, update))
        remove_void_transfers(*pair);

    // Asked before the scan, so that what changes during it is reported by
    // the next summary; kept only once the scan has ended.
    const std::optional<Summary> summary = get_changes();
    // Forced, so that the level-by-level scan also descends into folders that already have a row.
    do_scan_remote(*pair, item, true);

    const QString now
        = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // An exception from the scan skips this, so the earlier bounds stay in force along with the
    // earlier scan time.
    if (summary)
        store_bounds(*summary);
    m_dao.update_config(KEY_FULL_SCAN, now);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_last_remote_full_scan = now;
    }
    // The marks let init_scan_remote skip folders already done. They are cleared once the whole
    // scan has ended, or the next one would skip those folders.
    m_dao.clean_scanned();
    const double seconds = static_cast<double>(clock().monotonic_ns() - start) / 1e9;
    log->info("Remote scan finished in {:.2f} sec", seconds);
    Q_EMIT remoteScanFinished();
}

void RemoteWatcher::partial_full_scan(const QString& path)
{
    log->info("Continue full scan of {}", u8(path));
    if (path == QLatin1String("/"))
        scan_remote();
    else
        scan_pair_path(path);
    // Removed after the scan: if the scan throws, the path stays queued and can be scanned again.
    m_dao.delete_path_to_scan(path);
    m_dao.delete_config(KEY_NEED_FULL_SCAN);
    m_dao.clean_scanned();
}

void RemoteWatcher::scan_pair_path(const QString& path)
{
    if (path.isEmpty() || m_dao.is_filter(path))
        return;
    QString remote_path = path;
    // "/a/b/" becomes "/a/b", which splits into id "b" and parent path "/a". For "/a" the slash is
    // at 0 and the parent path is empty.
    if (remote_path.endsWith(QLatin1Char('/')))
        remote_path.chop(1);
    const int slash = remote_path.lastIndexOf(QLatin1Char('/'));
    const QString id = remote_path.mid(slash + 1);
    const QString parent_path = slash <= 0 ? QString() : remote_path.left(slash);

    RemoteFileInfo item;
    try {
        item = remote().get_fs_info(id);
    } catch (const NotFound&) {
        return;
    }
    if (auto pair = m_dao.get_state_from_remote_with_path(id, parent_path)) {
        do_scan_remote(*pair, item, true);
        return;
    }

    const int parent_slash = parent_path.lastIndexOf(QLatin1Char('/'));
    const QString parent_id = parent_path.mid(parent_slash + 1);
    const QString grand_parent_path
        = parent_slash <= 0 ? QString() : parent_path.left(parent_slash);
    log->info("Remote scan_pair: parent path {} / {}", u8(grand_parent_path), u8(parent_id));
    const auto parent = m_dao.get_state_from_remote_with_path(parent_id, grand_parent_path);
    log->info("Remote scan_pair: parent is {}", parent ? u8(repr(*parent)) : "None");
    // The filter check is left off because the path was tested on entry. Without a recorded parent
    // there is no local path to build on, so nothing is inserted.
    if (!parent || skip_unsyncable(item, false))
        return;

    const QString local_path = join_local(parent->local_path, safe_filename(item.name));
    const QString remote_parent_path = own_path(*parent, parent->remote_ref);
    const int item_slash = item.path.lastIndexOf(QLatin1Char('/'));
    // The item's present server path must lie directly in the recorded parent: "/a/b/c" fits
    // "/a/b". If it lies elsewhere, the queued path no longer matches the server, and the whole
    // tree is scanned instead of inserting a row under the wrong parent.
    if ((item_slash <= 0 ? QString() : item.path.left(item_slash)) == remote_parent_path) {
        const qint64 row_id
            = m_dao.insert_remote_state(item, remote_parent_path, local_path, parent->local_path);
        if (item.folderish) {
            if (const auto created = m_dao.get_state_from_id(row_id, true))
                do_scan_remote(*created, item);
        }
    } else {
        log->info("Remote scan_pair: {} is not available", u8(remote_path));
        scan_remote();
    }
}

void RemoteWatcher::force_remote_scan(const DocPair& pair, const RemoteFileInfo& item,
    const std::optional<QString>& remote_path, bool force_recursion, bool moved)
{
    // Only queues the path: no scan runs in this call, and `moved` is not kept with it. A given
    // remote_path takes precedence over the item's own.
    if (force_recursion)
        m_dao.add_path_to_scan(remote_path.value_or(item.path));
    else
        do_scan_remote(pair, item, false, moved);
}

// ----------------------------------------------------------------- one folder

void RemoteWatcher::do_scan_remote(const DocPair& pair, const std::optional<RemoteFileInfo>& item,
    bool force_recursion, bool moved)
{
    // A missing item takes the other branch, where init_scan_remote throws ValueError. The scroll
    // needs no force flag because it goes through all descendants, and the recursive scan needs no
    // `moved` because it asks for the known children by ref.
    if (item && item->can_scroll_descendants) {
        log->info("Performing scroll remote scan for {} ({})", u8(item->name), item_text(*item));
        scan_remote_scroll(pair, item, moved);
    } else {
        log->info("Scroll scan not available, performing recursive remote scan for {} ({})",
            item ? u8(item->name) : std::string("None"),
            item ? item_text(*item) : std::string("None"));
        scan_remote_recursive(pair, item, force_recursion);
    }
}

// nullopt means that there is nothing to scan and the caller just returns; a missing item is an
// error instead.
std::optional<QString> RemoteWatcher::init_scan_remote(
    const DocPair& pair, const std::optional<RemoteFileInfo>& item)
{
    if (!item)
        throw ValueError(QStringLiteral("Cannot bind %1 to missing remote info").arg(repr(pair)));
    if (!item->folderish) {
        log->debug("Skip remote scan as it is not a folderish document: {}", item_text(*item));
        return std::nullopt;
    }
    const QString path = own_path(pair, item->uid);
    // The recursive scan adds such a mark at its end; the scroll scan obeys the marks but adds
    // none.
    if (m_dao.is_path_scanned(path)) {
        log->debug("Skip already remote scanned: {}", u8(pair.local_path));
        return std::nullopt;
    }
    Action::start(QStringLiteral("Remote scanning \u201e%1\u201c").arg(pair.local_path));
    log->info("Remote scanning: {}", u8(pair.local_path));
    return path;
}

// True means that the item is left alone, which is not the same as deleted: both scans also drop
// its uid from `recorded`, so that an existing row is not marked as deleted.
bool RemoteWatcher::skip_unsyncable(const RemoteFileInfo& item, bool check_filter)
{
    if (filtered(item)) {
        log->info("Ignoring banned document {}", item_text(item));
        return true;
    }
    if (check_filter && m_dao.is_filter(item.path)) {
        log->debug("Skipping filtered document {}", item_text(item));
        return true;
    }
    if (!has_local_name(item)) {
        log->warn("Ignoring {}: its name cannot name a local item", item_text(item));
        return true;
    }
    if (item.digest == QLatin1String(UNSYNCABLE_DIGEST)) {
        log->debug("Skipping {}: its content is not in the binary store", item_text(item));
        m_engine.send_metric(
            QStringLiteral("sync"), QStringLiteral("skip"), QString::fromLatin1(UNSYNCABLE_DIGEST));
        return true;
    }
    return false;
}

void RemoteWatcher::scan_remote_scroll(
    const DocPair& pair, const std::optional<RemoteFileInfo>& item, bool moved)
{
    const std::optional<QString> path = init_scan_remote(pair, item);
    if (!path)
        return;

    // Starts with the known descendants by ref and loses those the server still lists; what is
    // left at the end is marked as deleted. With rows a, b and c and an answer of a and c, b goes.
    // A moved folder's rows are asked for by its ref instead of its path.
    QHash<QString, DocPair> recorded;
    for (const DocPair& descendant : moved ? m_dao.get_remote_descendants_from_ref(pair.remote_ref)
                                           : m_dao.get_remote_descendants(*path))
        recorded.insert(descendant.remote_ref, descendant);

    QVector<RemoteFileInfo> postponed;
    std::optional<QString> scroll_id;
    for (;;) {
        log->debug("Scrolling through at most [{}] descendants of {} ({})", BATCH_SIZE,
            u8(item->name), u8(scroll_id.value_or(QStringLiteral("first call"))));
        // An exception here leaves the method before the deletion loop, so a partly read listing
        // does not mark the unread items as deleted.
        Remote::Descendants answer = remote().scroll_descendants(item->uid, scroll_id, BATCH_SIZE);
        QVector<RemoteFileInfo>& batch = answer.descendants;
        log->debug("Remote scroll request retrieved {} descendants", batch.size());
        if (batch.isEmpty())
            break;
        scroll_id = answer.scroll_id;
        // Within a batch, a new folder thus gets its row before its children look it up as their
        // parent.
        std::sort(batch.begin(), batch.end(), sorting_func);
        for (const RemoteFileInfo& descendant : batch) {
            if (skip_unsyncable(descendant, true)) {
                recorded.remove(descendant.uid);
                continue;
            }
            if (auto found = recorded.find(descendant.uid); found != recorded.end()) {
                DocPair known = found.value();
                recorded.erase(found);
                if (check_modified(known, descendant))
                    known.remote_state = QStringLiteral("modified");
                if (m_dao.update_remote_state(known, descendant))
                    remove_void_transfers(known);
                continue;
            }
            // Looked up in the database, so a folder inserted a moment ago by this loop counts. A
            // descendant without a parent uid finds none and is postponed too.
            const auto parent = descendant.parent_uid
                ? m_dao.get_normal_state_from_remote(*descendant.parent_uid)
                : std::nullopt;
            if (!parent) {
                log->debug("Cannot find parent pair of remote descendant, postponing processing "
                           "of {}",
                    item_text(descendant));
                postponed.push_back(descendant);
                continue;
            }
            find_remote_child_match_or_create(*parent, descendant);
        }
        step();
    }

    // A child may come in an earlier batch than its parent. All batches are in now, and sorting
    // them together puts a postponed folder before its own postponed children; whatever still has
    // no parent row is dropped.
    std::sort(postponed.begin(), postponed.end(), sorting_func);
    for (const RemoteFileInfo& descendant : postponed) {
        const auto parent = descendant.parent_uid
            ? m_dao.get_normal_state_from_remote(*descendant.parent_uid)
            : std::nullopt;
        if (!parent) {
            log->warn("Cannot find parent pair of postponed remote descendant, ignoring {}",
                item_text(descendant));
            continue;
        }
        find_remote_child_match_or_create(*parent, descendant);
    }

    for (const DocPair& gone : recorded) {
        log->info("Marking doc_pair {} as remotely deleted", u8(repr(gone)));
        m_dao.delete_remote_state(gone);
        remove_void_transfers(gone);
    }
}

void RemoteWatcher::scan_remote_recursive(
    const DocPair& pair, const std::optional<RemoteFileInfo>& item, bool force_recursion)
{
    const std::optional<QString> path = init_scan_remote(pair, item);
    if (!path)
        return;
    step();

    QHash<QString, DocPair> recorded;
    for (const DocPair& child : m_dao.get_remote_children(pair.remote_ref))
        recorded.insert(child.remote_ref, child);

    struct Folder
    {
        DocPair pair;
        RemoteFileInfo item;
    };
    QVector<Folder> to_scan;
    // Taken by value, because expand_sync_root_name works on the item itself. As in the scroll
    // scan, a request that throws leaves before any deletion.
    for (RemoteFileInfo child : remote().get_fs_children(item->uid)) {
        if (skip_unsyncable(child, false)) {
            recorded.remove(child.uid);
            continue;
        }
        log->debug("Scanning remote child: {}", item_text(child));
        // Must come before the comparison and the matching, which both use the name.
        if (child.uid.contains(QLatin1String(WORKSPACE_ROOT)))
            remote().expand_sync_root_name(child);
        std::optional<DocPair> child_pair;
        bool created = false;
        if (auto found = recorded.find(child.uid); found != recorded.end()) {
            child_pair = found.value();
            recorded.erase(found);
            if (check_modified(*child_pair, child))
                child_pair->remote_state = QStringLiteral("modified");
            // The child's parent path is written from this folder's current path, so rows below a
            // moved folder get their new paths level by level.
            dao::RemoteUpdate update;
            update.remote_parent_path = *path;
            if (m_dao.update_remote_state(*child_pair, child, update))
                remove_void_transfers(*child_pair);
            // The row now holds its new server parent path, which its own scan builds on.
            if (child.folderish)
                child_pair = m_dao.get_state_from_id(child_pair->id).value_or(*child_pair);
        } else {
            const auto match = find_remote_child_match_or_create(pair, child);
            if (!match) {
                log->error(
                    "Failed to match remote child {} under {}", item_text(child), u8(repr(pair)));
                continue;
            }
            child_pair = match->pair;
            created = match->created;
        }
        // A folder that was already known is entered only on force, a new one in either case. The
        // scans wait in to_scan until this level's deletions are written.
        if (child.folderish && (created || force_recursion))
            to_scan.push_back({ *child_pair, child });
    }

    for (const DocPair& gone : recorded) {
        // The server leaves out what lies under a filter: that is no deletion,
        // as in the scroll scan.
        if (m_dao.is_filter(own_path(gone, gone.remote_ref)))
            continue;
        log->info("Marking doc_pair {} as remotely deleted", u8(repr(gone)));
        m_dao.delete_remote_state(gone);
        remove_void_transfers(gone);
    }
    for (const Folder& folder : to_scan)
        do_scan_remote(folder.pair, folder.item, force_recursion);
    // Marked only when the folders in to_scan are done. If one of them throws, this folder stays
    // unmarked, while finished subfolders keep their marks and are skipped by a repeated scan
    // until the marks are cleared.
    m_dao.add_path_scanned(*path);
}

// ----------------------------------------------------------------- matching

std::optional<RemoteWatcher::Match> RemoteWatcher::find_remote_child_match_or_create(
    const DocPair& parent, const RemoteFileInfo& item)
{
    if (parent.last_error == QLatin1String("DEDUP")) {
        log->info("Ignoring child {} of a duplicate folder in error {}", item_text(item),
            u8(repr(parent)));
        return std::nullopt;
    }
    // Also catches a uid that a scroll lists twice: the first time removes it from `recorded`, so
    // the second arrives here.
    if (m_dao.get_normal_state_from_remote(item.uid)) {
        log->warn("Illegal state: a remote creation cannot happen if there already is the same "
                  "remote ref in the database");
        return std::nullopt;
    }
    const QString local_path = join_local(parent.local_path, safe_filename(item.name));
    const QString remote_parent_path = own_path(parent, parent.remote_ref);
    LocalClientMixin& local = m_engine.local();

    // First the row at the expected path is tried, then a local item of the parent folder that
    // bears this uid under another name. If that item has no row, the candidate stays empty and a
    // new row is inserted below.
    std::optional<DocPair> candidate = m_dao.get_state_from_local(local_path);
    if (!candidate && local.exists(parent.local_path)) {
        for (const FileInfo& child : local.get_children_info(parent.local_path)) {
            if (local.get_remote_id(child.path) == item.uid) {
                log->info("Found a local rename case: {} on {}", item_text(item), u8(child.path));
                candidate = m_dao.get_state_from_local(child.path);
                break;
            }
        }
    }

    // A row bound to another uid is left untouched, and a new row is inserted for the item.
    if (candidate && (candidate->remote_ref.isEmpty() || candidate->remote_ref == item.uid)) {
        dao::RemoteUpdate update;
        update.remote_parent_path = remote_parent_path;
        const bool same_kind = candidate->folderish == item.folderish;
        // Kinds are compared first, so a file and a folder of one name go to the "modified" branch
        // without a digest test.
        if (same_kind
            && local.is_equal_digests(candidate->local_digest, item.digest, candidate->local_path,
                item.digest_algorithm)) {
            // Same content, different name: with "b.txt" on the server and "a.txt" here, the pair
            // is recorded as moved locally instead of being synchronised.
            if (candidate->local_path != local_path) {
                // The local item bears the server id under another name.
                candidate->local_state = QStringLiteral("moved");
                candidate->remote_state = QStringLiteral("unknown");
                remove_void_transfers(*candidate);
                m_dao.update_local_state(*candidate, local.get_info(candidate->local_path));
                m_dao.update_remote_state(*candidate, item, update);
            } else {
                // Found equal by hashing the file: a pair that never had a
                // local digest records that content's.
                if (!candidate->folderish && candidate->local_digest.value_or(QString()).isEmpty())
                    candidate->local_digest = item.digest;
                m_dao.update_remote_state(*candidate, item, update);
                // The candidate was read before the remote update just made, hence version + 1.
                // When this returns false the row is read again, and only a file whose digest
                // still matches gets a second try, whose outcome is then read from the row's
                // pair_state.
                bool synced = m_dao.synchronize_state(*candidate, candidate->version + 1);
                if (!synced) {
                    if (auto again = m_dao.get_state_from_id(candidate->id)) {
                        if (!again->folderish && !item.folderish
                            && local.is_equal_digests(again->local_digest, item.digest,
                                again->local_path, item.digest_algorithm)) {
                            if (again->local_digest.value_or(QString()).isEmpty())
                                again->local_digest = item.digest;
                            m_dao.synchronize_state(*again);
                            const auto last = m_dao.get_state_from_id(again->id);
                            synced = last && last->pair_state == QLatin1String("synchronized");
                        }
                        candidate = again;
                    }
                }
                if (synced)
                    m_engine.stop_processor_on(candidate->local_path);
                log->info("Set remote ID on {} / {} == {}", u8(repr(*candidate)),
                    u8(candidate->local_path), u8(local_path));
                // Written even when the pair could not be synchronised: the id on the local item
                // is what the rename search above looks for.
                local.set_remote_id(candidate->local_path, item.uid);
                if (candidate->folderish)
                    m_dao.queue_children(*candidate);
            }
        } else {
            // Content or kind differs: the server item is recorded on the existing pair as
            // modified, not in a second row.
            candidate->remote_state = QStringLiteral("modified");
            if (m_dao.update_remote_state(*candidate, item, update))
                remove_void_transfers(*candidate);
        }
        // Read again because the struct may lag behind the row. `created` is false, so the
        // recursive scan enters such a folder only on force.
        const auto fresh = m_dao.get_state_from_id(candidate->id, true);
        if (!fresh)
            return std::nullopt;
        return Match { *fresh, false };
    }
    if (candidate)
        log->info("Got an existing pair with different id: {} | {}", u8(repr(*candidate)),
            item_text(item));

    const qint64 row_id
        = m_dao.insert_remote_state(item, remote_parent_path, local_path, parent.local_path);
    const auto created = m_dao.get_state_from_id(row_id, true);
    if (!created)
        return std::nullopt;
    return Match { *created, true };
}

} // namespace qferrow
