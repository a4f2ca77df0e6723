// The processor's handlers for server changes: a new server item is
// downloaded (or its folder created), a changed one gets its new content,
// name or place locally, a deleted one is deleted locally (to the trash where
// the folder allows it).
//
// Content always lands in the pair's staging folder first and reaches its
// place by one rename once its digest was checked; a file that changed
// locally since it was last recorded is never overwritten: the pair becomes
// a conflict instead.
#include <fcntl.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/staging_area.h"
#include "qferrow/engine/sync_handlers.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.handlers_remote");

QString kind(const DocPair& pair)
{
    return pair.folderish ? QStringLiteral("folder") : QStringLiteral("file");
}

// Releases the engine's folder lock of a folder handler on every way out.
class FolderLock
{
public:
    FolderLock(Engine& engine, const DocPair& pair, const QString& path)
        : m_engine(engine)
        , m_held(pair.folderish)
    {
        if (m_held)
            m_engine.set_local_folder_lock(path);
    }
    ~FolderLock()
    {
        if (m_held)
            m_engine.release_folder_lock();
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    Engine& m_engine;
    bool m_held;
};

// The processor's counted unlock of a read-only folder, locked again on the way out.
class ReadonlyUnlock
{
public:
    ReadonlyUnlock(Processor& processor, const QString& path)
        : m_processor(processor)
        , m_path(path)
    {
        m_processor.unlock_readonly(m_path);
    }
    ~ReadonlyUnlock()
    {
        try {
            m_processor.lock_readonly(m_path);
        } catch (const std::exception& error) {
            log->warn("Cannot lock {} again: {}", u8(m_path), error.what());
        }
    }
    ReadonlyUnlock(const ReadonlyUnlock&) = delete;
    ReadonlyUnlock& operator=(const ReadonlyUnlock&) = delete;

private:
    Processor& m_processor;
    QString m_path;
};

// A copy that never opens anything but a regular file (a fifo swapped in
// would block the processor for good, a link would be followed), into a new
// file of the staging folder.
bool copy_regular_file(const QString& source, const SafeFolder& folder, const QString& name)
{
    QFile in(source);
    if (!quarmo::open_regular_file(in))
        return false;
    QFile out;
    if (!out.open(folder.open_file(name, O_WRONLY | O_CREAT | O_EXCL), QIODevice::WriteOnly,
            QFileDevice::AutoCloseHandle))
        return false;
    QByteArray block(static_cast<int>(FILE_BUFFER_SIZE), Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(block.data(), block.size());
        if (got < 0)
            return false;
        if (got == 0)
            return out.flush();
        if (out.write(block.constData(), got) != got)
            return false;
    }
}

// A staged file takes the mode a new file of the user gets, once in place.
unsigned placed_file_mode()
{
    return 0666u & ~user_umask();
}

} // namespace

// ----------------------------------------------------------------- content

SyncHandlers::Downloaded SyncHandlers::download_content(
    const DocPair& pair, const QString& target_path)
{
    // Made, or found with a partial file to resume, without following a link.
    Downloaded staged;
    staged.folder = m_engine.staging().open_document(StagingArea::document_name(pair.remote_ref));
    staged.name = QFileInfo(target_path).fileName();
    staged.path = staged.folder.file_path(staged.name);
    const QString& temporary = staged.path;

    // 1, 3. The same content already synchronised here is copied, not downloaded.
    if (pair.remote_digest && !pair.remote_digest->isEmpty()) {
        if (const auto copy = m_dao.get_valid_duplicate_file(*pair.remote_digest);
            copy && !copy->folderish) {
            const QString source = m_local.abspath(copy->local_path);
            // Never read through a link: try_get_info refuses them.
            const auto copy_info = m_local.try_get_info(copy->local_path);
            if (copy_info && !copy_info->folderish) {
                bool copied = false;
                try {
                    staged.folder.remove(staged.name);
                    // The copy may have changed since it was recorded: only
                    // content that still has the server's digest is used.
                    const auto algorithm = quarmo::get_digest_algorithm(*pair.remote_digest);
                    copied = algorithm && copy_regular_file(source, staged.folder, staged.name)
                        && m_local.get_info(temporary, false).get_digest(*algorithm)
                            == *pair.remote_digest;
                } catch (const std::exception& error) {
                    log->info("Cannot copy {}: {}", u8(source), error.what());
                }
                if (copied) {
                    log->info("Copied {} from the local file {}", u8(pair.remote_name),
                        u8(copy->local_path));
                    staged.digest = local_digest_of(temporary, pair.remote_digest->toLower());
                    return staged;
                }
                staged.folder.remove(staged.name);
            }
        }
    }

    // 4.
    DownloadOptions options;
    options.doc_pair_id = pair.id;
    options.engine_uid = m_engine.uid();
    options.folder = &staged.folder;
    QString checked;
    options.checked_digest = &checked;
    remote().stream_content(
        pair.remote_ref, target_path, temporary, pair.remote_parent_ref, std::nullopt, options);
    staged.digest = local_digest_of(temporary, checked);
    return staged;
}

QString SyncHandlers::local_digest_of(const QString& temporary, const QString& checked) const
{
    // The content's digest is known when it was checked in the local
    // client's own algorithm: the file is not read once more for it.
    const FileInfo info = m_local.get_info(temporary, false);
    const std::optional<QString> algorithm = quarmo::get_digest_algorithm(checked);
    if (algorithm && algorithm->compare(info.digest_func(), Qt::CaseInsensitive) == 0)
        return checked;
    return info.get_digest();
}

// ----------------------------------------------------------------- creation

QString SyncHandlers::create_remotely(DocPair& pair, const DocPair& parent, const QString& name)
{
    const ReadonlyUnlock unlocked(m_processor, parent.local_path);
    if (pair.folderish) {
        log->info(
            "Creating local folder {} in {}", u8(name), u8(m_local.abspath(parent.local_path)));
        return m_local.make_folder(parent.local_path, name);
    }
    const NewFile file = m_local.get_new_file(parent.local_path, name);
    log->info(
        "Creating local file {} in {}", u8(file.name), u8(m_local.abspath(parent.local_path)));
    const Downloaded downloaded = download_content(pair, file.os_path);
    const QString& temporary = downloaded.path;
    // Hashed in the staging folder, as for an update: once the file is in
    // place nothing may stop the handler before the pair records it. A
    // digest taken there could be interrupted (a paused queue), leaving a
    // file that holds its id under a pair that never recorded it: taken next
    // time for a conflict, and resolved without any local digest.
    pair.local_digest = downloaded.digest;
    // Id and dates go on the staged copy: the file arrives whole, and the
    // local watcher sees one new file rather than a file and its changes.
    LocalClientMixin::set_path_remote_id(temporary, pair.remote_ref);
    m_local.change_file_date(temporary, pair.last_remote_updated, pair.creation_date);
    // One rename, refused when something took the name meanwhile, or when a
    // folder on the way became a link during the download.
    m_local.check_no_link(file.os_path);
    if (!downloaded.folder.move_out(downloaded.name, file.os_path, false, placed_file_mode()))
        throw DuplicationDisabledError(QStringLiteral("De-duplication is disabled"));
    m_dao.update_last_transfer(pair.id, QStringLiteral("download"));
    remove_staging(pair);
    return file.ref;
}

void SyncHandlers::set_local_conflict(DocPair& pair, const FileInfo& info, const QString& state)
{
    pair.local_state = state;
    pair.local_digest = info.get_digest();
    // Announced once, by set_conflict_state below.
    pair.pair_state = QStringLiteral("conflicted");
    m_dao.update_local_state(pair, info, false, false);
    log->info("The local item {} differs from the server's: conflict", u8(pair.local_path));
    m_dao.set_conflict_state(pair);
}

void SyncHandlers::remotely_created(DocPair& pair)
{
    // 1.
    const std::optional<DocPair> parent
        = m_dao.get_normal_state_from_remote(pair.remote_parent_ref.value_or(QString()));
    if (!parent)
        throw ParentNotSynced(pair.remote_name.value_or(QString()), pair.remote_ref);

    // 2.
    if (remote().is_filtered(server_path(pair))) {
        log->debug("Skip filtered {} {}", u8(kind(pair)), u8(pair.local_path));
        m_dao.remove_state(pair);
        return;
    }

    const QString remote_name = pair.remote_name.value_or(QString());
    QString path;
    // A file brought down already carries the id: it was set on the staged
    // copy, which the rename moved into place with its attributes.
    bool id_set = false;
    if (!m_local.exists(pair.local_path)) {
        // 3.
        if (m_local.get_remote_id(parent->local_path) != parent->remote_ref)
            return;
        try {
            path = create_remotely(pair, *parent, remote_name);
            id_set = !pair.folderish;
        } catch (const NotFound&) {
            remotely_deleted(pair);
            return;
        }
    } else {
        // 4.
        const QString id = m_local.get_remote_id(pair.local_path);
        if (id == pair.remote_ref) {
            log->info("The attribute of {} already holds {}: the pair becomes conflicted",
                u8(pair.local_path), u8(pair.remote_ref));
            m_dao.set_conflict_state(pair);
            return;
        }
        if (!id.isEmpty()) {
            path = create_remotely(pair, *parent, remote_name); // the name is taken
            id_set = !pair.folderish;
        } else if (!pair.folderish
            && !m_local.is_equal_digests(std::nullopt, pair.remote_digest, pair.local_path)) {
            // A file of the same name but other content is not the server's
            // copy: both are kept and the user chooses.
            set_local_conflict(pair, m_local.get_info(pair.local_path), QStringLiteral("created"));
            return;
        } else {
            path = pair.local_path;
            // Taken before the attribute is set, for the same reason.
            if (!pair.folderish)
                pair.local_digest = m_local.get_info(path).get_digest();
        }
    }

    // 5.
    if (!id_set)
        m_local.set_remote_id(path, pair.remote_ref);
    // 6.
    if (pair.folderish && path != pair.local_path)
        m_dao.update_local_parent_path(pair, ref_name(path), ref_parent(path));
    // 7, 8.
    m_processor.refresh_local_state(pair, m_local.get_info(path));
    m_processor.handle_readonly(pair);
    // 9.
    if (m_dao.synchronize_state(pair))
        return;
    log->info("Pair is not in synchronized state (version issue): {}", u8(pair));
    std::optional<DocPair> fresh = m_dao.get_state_from_id(pair.id);
    if (!fresh)
        return;
    if (fresh->local_state == QLatin1String("moved"))
        locally_moved(*fresh, false);
    else if (fresh->remote_state == QLatin1String("deleted"))
        remotely_deleted(*fresh);
    else
        remotely_modified(*fresh);
}

// ----------------------------------------------------------------- modification

bool SyncHandlers::update_remotely(DocPair& pair, bool is_renaming)
{
    // 1.
    const QString folder = ref_parent(pair.local_path);
    const QString old_path = m_local.abspath(pair.local_path);
    const QString new_name = is_renaming ? safe_filename(pair.remote_name.value_or(QString()))
                                         : ref_name(pair.local_path);
    const QString target_ref = ref_join(folder, new_name);
    const QString target = m_local.abspath(target_ref);
    if (is_renaming)
        log->info("Replacing local file {} by {}", u8(old_path), u8(target));
    log->info("Updating content of local file {}", u8(target));

    // A change the local watcher has not recorded yet is never overwritten:
    // looked for before the download and again just before the replacement.
    std::optional<FileInfo> current;
    const auto changed_locally = [&] {
        current = m_local.try_get_info(pair.local_path);
        if (!current || current->folderish || !pair.local_digest || pair.local_digest->isEmpty()
            || current->get_digest() == *pair.local_digest)
            return false;
        log->warn("The local file {} changed since it was recorded: not overwritten",
            u8(pair.local_path));
        set_local_conflict(pair, *current, QStringLiteral("modified"));
        return true;
    };
    if (changed_locally())
        return false;

    // 2. Verified content in the staging folder.
    const Downloaded downloaded = download_content(pair, target);
    const QString& temporary = downloaded.path;

    // 3.
    if (changed_locally()) {
        remove_staging(pair);
        return false;
    }
    // Hashed in the staging folder: once the new content is in place nothing
    // may stop the handler before the pair records it (a digest taken after
    // the rename could be interrupted by another processor's folder lock,
    // leaving the new content under the old digest).
    const QString& digest = downloaded.digest;

    // 4.
    const QString old_id = m_local.get_remote_id(pair.local_path);
    if (!old_id.isEmpty())
        LocalClientMixin::set_path_remote_id(temporary, pair.remote_ref);
    m_local.change_file_date(temporary, pair.last_remote_updated);

    // 5. One rename puts the new content in place: the old content stays
    // until then.
    {
        m_local.check_no_link(target);
        m_local.check_no_link(old_path);
        const ReadonlyUnlock unlocked(m_processor, folder);
        const int locker = current ? unlock_path(old_path, false) : 0;
        try {
            const SafeFolder& staged = downloaded.folder;
            const unsigned mode = placed_file_mode();
            if (target_ref == pair.local_path || !current) {
                staged.move_out(downloaded.name, target, true, mode);
            } else if (target_ref.compare(pair.local_path, Qt::CaseInsensitive) == 0
                && !m_local.is_case_sensitive()) {
                staged.move_out(downloaded.name, old_path, true, mode);
                m_local.rename(pair.local_path, new_name);
            } else {
                if (!staged.move_out(downloaded.name, target, false, mode))
                    throw DuplicationDisabledError(QStringLiteral("De-duplication is disabled"));
                m_local.delete_final(pair.local_path);
            }
        } catch (...) {
            if (current && QFileInfo::exists(old_path))
                lock_path(old_path, locker);
            throw;
        }
    }
    // 6, 7 (the dates went with the content).
    remove_staging(pair);
    // 8.
    const FileInfo info = m_local.get_info(target_ref);
    pair.local_digest = digest;
    m_dao.update_last_transfer(pair.id, QStringLiteral("download"));
    m_processor.refresh_local_state(pair, info);
    return true;
}

void SyncHandlers::remotely_modified(DocPair& pair)
{
    const QString remote_name = pair.remote_name.value_or(QString());
    const QString local_name = pair.local_name.value_or(ref_name(pair.local_path));
    // 1.
    const bool renaming = safe_filename(remote_name) != local_name;
    std::optional<FolderLock> folder_lock; // 5. released on every way out

    // A file whose pair never recorded its local content (the download's
    // record and a watcher's event crossed) is judged by what it holds now:
    // never synchronised without a digest, never overwritten unseen.
    if (!pair.folderish && !pair.local_digest) {
        if (const auto info = m_local.try_get_info(pair.local_path); info && !info->folderish) {
            pair.local_digest = info->get_digest();
            // Without a server digest there is nothing to compare it with.
            if (pair.remote_digest
                && !m_local.is_equal_digests(pair.local_digest, pair.remote_digest, pair.local_path)) {
                set_local_conflict(pair, *info, QStringLiteral("modified"));
                return;
            }
        }
    }

    if (!pair.folderish && pair.local_digest
        && !m_local.is_equal_digests(pair.local_digest, pair.remote_digest, pair.local_path)) {
        // 2.
        if (!update_remotely(pair, renaming))
            return;
    } else {
        // The file may hold the server's content already while the pair still
        // has the digest of before (the digests differ, the file was found
        // equal to the server's): the pair is synchronised with the content
        // it has, never with the old digest.
        if (!pair.folderish && pair.local_digest && pair.remote_digest
            && pair.local_digest != pair.remote_digest)
            pair.local_digest = pair.remote_digest;
        // 3.
        auto [moved, new_parent] = is_remote_move(pair);
        if (remote().is_filtered(pair.remote_parent_path.value_or(QString()))) {
            remotely_deleted(pair);
            return;
        }
        if (!new_parent) {
            m_processor.postpone_pair(pair, QStringLiteral("PARENT_UNSYNC"));
            return;
        }
        std::optional<FileInfo> info;
        if (!moved && !renaming) {
            log->info("No local impact of metadata update on document {}", u8(remote_name));
        } else if (moved) {
            folder_lock.emplace(m_engine, pair, pair.local_path);
            const QString name = safe_filename(renaming ? remote_name : local_name);
            const QString new_path = ref_join(new_parent->local_path, name);
            if (new_path == pair.local_path) {
                log->info("Wrong guess for move: {}", u8(pair));
                is_remote_move(pair);
            } else {
                log->info("Moving local {} {} to {}", u8(kind(pair)),
                    u8(m_local.abspath(pair.local_path)), u8(m_local.abspath(new_path)));
                info = m_local.move(pair.local_path, new_parent->local_path, name);
                // The watcher stored the folder's new server parent alone: the
                // rows below it may still hold the server path of its old
                // place, and the rewrite of their local paths below would
                // then leave them at the old local path.
                if (pair.folderish) {
                    if (const auto old_parent = m_dao.get_state_from_local(pair.local_parent_path);
                        old_parent && server_path(*old_parent) != pair.remote_parent_path) {
                        DocPair was = pair;
                        was.remote_parent_path = server_path(*old_parent);
                        m_dao.update_remote_parent_path(was, server_path(*new_parent));
                    }
                }
                m_dao.update_remote_parent_path(pair, server_path(*new_parent));
            }
        } else {
            folder_lock.emplace(m_engine, pair, pair.local_path);
            log->info("Renaming local {} {} to {}", u8(kind(pair)),
                u8(m_local.abspath(pair.local_path)), u8(remote_name));
            info = m_local.rename(pair.local_path, remote_name);
        }
        if (info) {
            m_dao.update_local_parent_path(pair, ref_name(info->path), ref_parent(info->path));
            search_for_dedup(pair, local_name);
            m_processor.refresh_local_state(pair, *info);
        }
    }
    // 4.
    m_processor.handle_readonly(pair);
    m_dao.synchronize_state(pair);
}

// ----------------------------------------------------------------- deletion

void SyncHandlers::remotely_deleted(DocPair& pair)
{
    // Gone on both sides (never downloaded, or deleted here meanwhile): there
    // is nothing to delete, and the id check below would hold the pair for good.
    if (!m_local.exists(pair.local_path)) {
        log->info("Forgetting {}: deleted on the server and absent here", u8(repr(pair)));
        m_dao.remove_state(pair, false, pair.folderish);
        return;
    }
    // 1. Only the item that carries this document's id is deleted.
    const QString id = m_local.get_remote_id(pair.local_path);
    if (id != pair.remote_ref) {
        log->warn("Tried to delete doc at {} but its id {} doesn't match the remote {}",
            u8(pair.local_path), u8(id), u8(pair.remote_ref));
        return;
    }
    // 2.
    if (pair.local_state == QLatin1String("unsynchronized")) {
        m_dao.remove_state(pair);
        return;
    }
    const FolderLock folder_lock(m_engine, pair, pair.local_path);
    if (pair.local_state != QLatin1String("deleted")) {
        log->info("Deleting locally {}", u8(m_local.abspath(pair.local_path)));
        if (!pair.folderish)
            remove_staging(pair);
        if (m_engine.use_trash())
            m_local.delete_(pair.local_path);
        else
            m_local.delete_final(pair.local_path);
    }
    // 3.
    m_dao.remove_state(pair, false, pair.folderish);
    search_for_dedup(pair, pair.local_name);
}

} // namespace qferrow
