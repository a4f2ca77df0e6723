// The processor's handlers for local changes: a creation (or a conflict the
// user resolved with the local side), a modification, a move or rename, a
// deletion; the conflict and inconsistency handlers; and the closing step
// shared by the upload-side handlers.
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <QFileInfo>
#include <QUrl>
#include <QUuid>

#include "qferrow/behavior.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/sync_handlers.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"
#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.handlers_local");

const QString TO_COMPUTE = QString::fromLatin1(UNACCESSIBLE_HASH);

// `text` percent-decoded the way a lenient decoder does it: "%" and the two
// characters after it that are no hexadecimal pair stand for one byte that
// is no UTF-8, shown as U+FFFD.
QString decoded_replacing(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QByteArray out;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '%' || i + 2 >= bytes.size()) {
            out += bytes[i];
            continue;
        }
        const QByteArray pair = bytes.mid(i + 1, 2);
        const bool hex = std::isxdigit(static_cast<unsigned char>(pair[0]))
            && std::isxdigit(static_cast<unsigned char>(pair[1]));
        out += hex ? static_cast<char>(pair.toInt(nullptr, 16)) : '\xff';
        i += 2;
    }
    return QString::fromUtf8(out);
}

// Whether `other` is `name` as stored by a server that decoded its
// percent-coding once too often, or not at all.
bool is_coding_of(const QString& name, const QString& other)
{
    if (other == name)
        return false;
    if (other == quarmo::url_quote(name))
        return true;
    return name.contains(QLatin1Char('%'))
        && (other == QUrl::fromPercentEncoding(name.toUtf8()) || other == decoded_replacing(name));
}

// Seconds before a file still being written is looked at again.
constexpr int CHANGING_DELAY = 2;

QString kind(const DocPair& pair)
{
    return pair.folderish ? QStringLiteral("folder") : QStringLiteral("file");
}

// A server answer that refuses the change itself, as opposed to a failure
// worth retrying (connection, server error, conflict) or a lost login.
bool is_refusal(const quarmo::HTTPError& error)
{
    const int status = error.status();
    return status == 403
        || (status >= 400 && status < 500 && status != 401 && status != 404 && status != 408
            && status != 409 && status != 416);
}

dao::RemoteUpdate stored_as(const std::optional<QString>& remote_parent_path, bool queue)
{
    dao::RemoteUpdate update;
    update.remote_parent_path = remote_parent_path;
    update.versioned = false;
    update.queue = queue;
    return update;
}

// The document made for a local creation: its upload row, which holds the
// idempotency key of the linking, goes with the same write.
dao::RemoteUpdate created_as(const std::optional<QString>& remote_parent_path)
{
    dao::RemoteUpdate update = stored_as(remote_parent_path, false);
    update.drop_upload = true;
    return update;
}

// The server's version was no longer the one a local change was made over
// when its upload was about to become the document's content.
struct ServerVersionChanged
{
    RemoteFileInfo info;
};

// Folder creations whose answer never came: (engine uid, pair id) -> the
// idempotency key they were sent with. The server may have made the folder
// all the same, or may still be making it: the next attempt goes with the
// same key, so that the server answers with that folder, and with
// `overwrite`, so that a server that keeps no keys gives the folder of that
// name instead of making a second.
std::mutex unanswered_mutex;
std::map<std::pair<QString, qint64>, QString> unanswered_folders;

std::optional<QString> unanswered_key(const QString& engine_uid, qint64 pair_id)
{
    std::lock_guard<std::mutex> guard(unanswered_mutex);
    const auto found = unanswered_folders.find({ engine_uid, pair_id });
    if (found == unanswered_folders.end())
        return std::nullopt;
    return found->second;
}

void set_unanswered(const QString& engine_uid, qint64 pair_id, const std::optional<QString>& key)
{
    std::lock_guard<std::mutex> guard(unanswered_mutex);
    if (key)
        unanswered_folders[{ engine_uid, pair_id }] = *key;
    else
        unanswered_folders.erase({ engine_uid, pair_id });
}

} // namespace

// ----------------------------------------------------------------- creation

QString SyncHandlers::upload_path(const DocPair& pair) const
{
    // Checked again just before the file is opened (the open itself never
    // follows a link as the last component): a link swapped in after the
    // scan is never read.
    const QString path = m_local.abspath(pair.local_path);
    m_local.check_no_link(path);
    return path;
}

bool SyncHandlers::matches_document(const DocPair& pair, const QuarmoDocumentInfo& doc) const
{
    if (doc.folderish != pair.folderish)
        return false;
    if (pair.folderish)
        return doc.name == pair.local_name.value_or(ref_name(pair.local_path));
    const QString digest = doc.properties.value(QStringLiteral("file:content"))
                               .toObject()
                               .value(QStringLiteral("digest"))
                               .toString();
    if (digest.isEmpty())
        return false;
    try {
        return m_local.is_equal_digests(pair.local_digest, digest, pair.local_path);
    } catch (const UnknownDigest&) {
        return false;
    }
}

void SyncHandlers::locally_created(DocPair& pair, bool overwrite)
{
    Remote& server = remote();
    QString name = ref_name(pair.local_path);

    // 1. Temporary files.
    if (!pair.folderish) {
        const auto [temporary, recheck] = is_generated_tmp_file(name);
        if (temporary) {
            if (!recheck.value_or(false)) {
                log->info("Ignoring generated tmp file: {}", u8(name));
                return;
            }
            if (pair.error_count == 0) {
                log->info("Delaying generated tmp file like: {}", u8(name));
                m_processor.increase_error(pair, QStringLiteral("Can be a temporary file"));
                return;
            }
        }
    }

    if (!clean_local_name(pair))
        return;
    name = ref_name(pair.local_path);

    // A Unicode twin would take the same name on the server: neither
    // creation nor renames can keep the two apart there.
    if (const auto twin = unicode_twin(pair)) {
        log->warn("Not synchronizing {}: it has the same name as {} once both are written in "
                  "the same Unicode form; rename one of them to synchronize it",
            u8(pair.local_path), u8(*twin));
        m_dao.unsynchronize_state(pair, QStringLiteral("DUPLICATE_NAME"));
        return;
    }

    // 2.
    QString remote_id = m_local.get_remote_id(pair.local_path);

    // 3. The parent pair.
    std::optional<DocPair> parent = m_dao.get_state_from_local(pair.local_parent_path);
    if (!parent) {
        log->debug("Parent of {} not found by its path, looking it up by its attribute",
            u8(pair.local_path));
        if (m_local.exists(pair.local_parent_path)) {
            const QString parent_id = m_local.get_remote_id(pair.local_parent_path);
            if (!parent_id.isEmpty())
                parent = m_dao.get_normal_state_from_remote(parent_id);
        }
    }

    // 4.
    if (!parent || parent->remote_ref.isEmpty()) {
        if (parent && parent->pair_state == QLatin1String("unsynchronized")) {
            m_dao.unsynchronize_state(pair, QStringLiteral("PARENT_UNSYNC"));
            return;
        }
        throw ParentNotSynced(pair.local_path, pair.local_parent_path);
    }

    // 5, 6. An id left by an earlier synchronisation, or copied with the item.
    if (remote_id.contains(QLatin1Char('#'))) {
        const auto forget_id = [&] {
            log->info("Removing the attributes of {}", u8(pair.local_path));
            if (pair.folderish)
                m_local.clean_xattr_folder_recursive(pair.local_path);
            m_local.remove_remote_id(pair.local_path);
            remote_id.clear();
        };
        try {
            const QString uid = remote_id.section(QLatin1Char('#'), -1);
            const std::optional<QuarmoDocumentInfo> doc = server.get_info(uid, false, false);
            log->warn("This document {} has remote_ref {}, info={}", u8(pair), u8(remote_id),
                doc ? u8(doc->uid) : std::string("None"));
            if (!doc) {
                forget_id();
            } else if (doc->is_trashed) {
                // Only this very item comes back from the trash: an id copied
                // from another item must not restore, move and overwrite a
                // document that is not this one.
                if (!matches_document(pair, *doc)) {
                    log->info("The trashed document {} is not {}, creating a new one", u8(doc->uid),
                        u8(pair.local_path));
                    forget_id();
                } else {
                    log->info("Untrash from the client: {}", u8(pair));
                    server.undelete(uid);
                    RemoteFileInfo info = server.get_fs_info(remote_id);
                    if (info.parent_uid != parent->remote_ref)
                        info = server.move(remote_id, parent->remote_ref);
                    if (info.name != pair.local_name.value_or(name))
                        info = server.rename(remote_id, pair.local_name.value_or(name));
                    m_dao.update_remote_state(pair, info, stored_as(server_path(*parent), true));
                    if (auto fresh = m_dao.get_state_from_id(pair.id))
                        locally_modified(*fresh);
                    return;
                }
            } else {
                const RemoteFileInfo info = server.get_fs_info(remote_id);
                log->debug("Compare parents: {} | {}", u8(info.parent_uid), u8(parent->remote_ref));
                // The server gives names in NFC: the item's own document
                // may carry its name in another Unicode form.
                const bool same_place = !parent->remote_ref.isEmpty()
                    && info.parent_uid == parent->remote_ref
                    && (pair.local_name.value_or(name).normalized(QString::NormalizationForm_C)
                            == doc->name.normalized(QString::NormalizationForm_C)
                        || pair.local_state == QLatin1String("resolved"));
                if (same_place
                    && m_local.is_equal_digests(pair.local_digest, info.digest, pair.local_path)) {
                    if (overwrite && info.folderish) {
                        locally_moved(pair);
                    } else {
                        log->warn("Document is already on the server, should not create: {} | {}",
                            u8(pair), u8(info.uid));
                        // A run stopped between setting the attribute and
                        // recording the document it created.
                        if (pair.remote_ref.isEmpty())
                            m_dao.update_remote_state(pair, info, created_as(server_path(*parent)));
                    }
                    m_dao.synchronize_state(pair);
                    return;
                }
                if (same_place) {
                    // The local side replaces the server's only for the pair's
                    // own document, when the user chose it in a conflict.
                    if (pair.pair_state == QLatin1String("locally_resolved")
                        && remote_id == pair.remote_ref) {
                        RemoteFileInfo renamed = info;
                        if (info.name != pair.local_name.value_or(name))
                            renamed = server.rename(remote_id, pair.local_name.value_or(name));
                        m_dao.update_remote_state(
                            pair, renamed, stored_as(server_path(*parent), true));
                        if (auto fresh = m_dao.get_state_from_id(pair.id); fresh && overwrite)
                            locally_modified(*fresh);
                        return;
                    }
                    if (pair.pair_state == QLatin1String("locally_created")) {
                        // The item is that document's, in its place, with
                        // other content, and no pair holds the document (its
                        // own pair was lost): paired with it, the two
                        // contents are kept as a conflict, as a scan pairs
                        // them. Left as it was, it would wait for good.
                        if (pair.remote_ref.isEmpty()
                            && !m_dao.get_normal_state_from_remote(remote_id)) {
                            log->info("{} carries the id of the server document {} in its "
                                      "place, with other content: paired with it",
                                u8(pair.local_path), u8(remote_id));
                            pair.remote_state = QStringLiteral("modified");
                            m_dao.update_remote_state(
                                pair, info, stored_as(server_path(*parent), true));
                        }
                        return;
                    }
                }
            }
        } catch (const NotFound& error) {
            log->info("The document of {} is gone: {}", u8(remote_id), error.what());
            forget_id();
        } catch (const quarmo::HTTPError& error) {
            if (error.status() != 401 && error.status() != 403)
                throw;
            log->debug("Create new document as current known document is not accessible: {}",
                u8(remote_id));
        }
    }

    // 8.
    if (!parent->remote_can_create_child.value_or(false)) {
        log->warn("Will not synchronize {} {} created in local folder {} since it is readonly",
            u8(kind(pair)), u8(pair.local_name.value_or(name)), u8(parent->local_name));
        set_readonly_unsynchronized(pair, m_engine.folder_notice_name(*parent));
        return;
    }

    // 7. Creation.
    RemoteFileInfo created;
    if (pair.folderish) {
        // A folder creation has no key to send again: one cut after the
        // server made the folder (a crash, a lost answer) left it there
        // unclaimed, and it is this one, as a scan would pair it.
        std::optional<RemoteFileInfo> left;
        for (const RemoteFileInfo& child : server.get_fs_children(parent->remote_ref)) {
            if (child.folderish && child.name == name
                && !m_dao.get_normal_state_from_remote(child.uid)) {
                left = child;
                break;
            }
        }
        if (left) {
            log->info("Adopting the unclaimed remote folder {} in folder {}", u8(left->uid),
                u8(parent->remote_name));
            created = *left;
        } else {
            log->info("Creating remote folder {} in folder {}", u8(name), u8(parent->remote_name));
            const std::optional<QString> earlier = unanswered_key(m_engine.uid(), pair.id);
            const QString key
                = earlier.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
            quarmo::Headers headers;
            if (qferrow::options().get_bool(QStringLiteral("use_idempotent_requests")))
                headers.set(QString::fromLatin1(quarmo::IDEMPOTENCY_KEY), key);
            try {
                created = server.make_folder(
                    parent->remote_ref, name, overwrite || earlier.has_value(), headers);
            } catch (const quarmo::HTTPError& error) {
                // A refusal made nothing; a failure of the server or a gateway, or
                // the same request still running, may have.
                if (!is_refusal(error))
                    set_unanswered(m_engine.uid(), pair.id, key);
                throw;
            } catch (...) {
                // A lost connection, a time-out, a broken answer, a stop request.
                set_unanswered(m_engine.uid(), pair.id, key);
                throw;
            }
            if (earlier)
                set_unanswered(m_engine.uid(), pair.id, std::nullopt);
        }
    } else {
        log->info("Creating remote document {} in folder {}", u8(name), u8(parent->remote_name));
        if (postpone_while_changing(pair))
            return;
        const FileInfo info = m_local.get_info(pair.local_path);
        if (pair.local_digest == TO_COMPUTE) {
            log->debug("Creation of postponed local file: {}", u8(pair));
            pair.local_digest = info.get_digest();
            m_dao.update_local_state(pair, info, false, false);
            if (pair.local_digest == TO_COMPUTE) {
                m_processor.postpone_pair(pair, QStringLiteral("Unaccessible hash"));
                return;
            }
        }
        UploadOptions options;
        options.doc_pair = pair.id;
        options.engine_uid = m_engine.uid();
        // A crash before the record below must not lose the key that makes a
        // second linking answer with this document instead of a new one.
        options.keep_transfer = true;
        created = server.stream_file(
            parent->remote_ref, upload_path(pair), name, overwrite, std::move(options));
        m_dao.update_last_transfer(pair.id, QStringLiteral("upload"));
    }
    {
        // Nobody sees the attribute without the stored item, or the reverse.
        std::lock_guard<qferrow::dao::StoreLock> guard(m_dao.lock());
        m_local.set_remote_id(pair.local_path, created.uid);
        m_dao.update_remote_state(pair, created, created_as(server_path(*parent)));
    }
    log->debug("Put remote_ref in {}", u8(created.uid));
    synchronize_if_not_remotely_dirty(pair, created);
}

void SyncHandlers::locally_moved_created(DocPair& pair)
{
    pair.remote_ref.clear();
    locally_created(pair);
}

// ----------------------------------------------------------------- modification

void SyncHandlers::locally_modified(DocPair& pair)
{
    Remote& server = remote();
    if (!pair.folderish && postpone_while_changing(pair))
        return;
    // 1.
    if (pair.local_digest == TO_COMPUTE) {
        const FileInfo info = m_local.get_info(pair.local_path);
        log->debug("Modification of postponed local file: {}", u8(pair));
        pair.local_digest = info.get_digest();
        if (pair.local_digest == TO_COMPUTE) {
            m_processor.postpone_pair(pair, QStringLiteral("Unaccessible hash"));
            return;
        }
        m_dao.update_local_state(pair, info, false, false);
    }

    const dao::RemoteUpdate queued = stored_as(std::nullopt, true);
    std::optional<RemoteFileInfo> remote_info;
    if (!m_local.is_equal_digests(pair.local_digest, pair.remote_digest, pair.local_path)) {
        // 2.
        if (!pair.remote_can_update.value_or(false)) {
            log->info("Skip update of remote document {} as it is read-only.", u8(pair.local_name));
            log->info("Set pair unsynchronized: {}", u8(pair));
            std::optional<RemoteFileInfo> item;
            try {
                item = server.get_fs_info(pair.remote_ref);
            } catch (const NotFound&) { }
            const QString local_name = pair.local_name.value_or(ref_name(pair.local_path));
            if (!item || !item->lock_owner) {
                m_dao.unsynchronize_state(pair, QStringLiteral("READONLY"));
                Q_EMIT m_engine.newReadonly(local_name, std::nullopt);
            } else {
                m_dao.unsynchronize_state(pair, QStringLiteral("LOCKED"));
                Q_EMIT m_engine.newLocked(
                    local_name, *item->lock_owner, item->lock_created.value_or(QDateTime()));
            }
            return;
        }
        log->info("Updating remote document {}", u8(pair.local_name));
        // Another user may have saved the document while the content was on
        // its way (a long upload): asked again at the last moment, so that
        // the conflict the watcher announced holds and nothing replaces his.
        const auto server_unchanged = [&] {
            RemoteFileInfo now = server.get_fs_info(pair.remote_ref);
            if (now.digest && now.digest != pair.remote_digest)
                throw ServerVersionChanged { std::move(now) };
        };
        RemoteFileInfo info;
        try {
            info = server.stream_update(pair.remote_ref, upload_path(pair), pair.remote_parent_ref,
                pair.remote_name, m_engine.uid(), server_unchanged);
        } catch (const ServerVersionChanged& changed) {
            // Sent again from the file as it is when the user chooses it.
            m_dao.remove_transfer(QStringLiteral("upload"), std::nullopt, upload_path(pair));
            log->warn("{} changed on the server while its local change was uploaded: the upload "
                      "is not applied",
                u8(pair.local_path));
            pair.remote_state = QStringLiteral("modified");
            m_dao.update_remote_state(pair, changed.info, queued);
            return;
        }
        m_dao.update_last_transfer(pair.id, QStringLiteral("upload"));
        m_dao.update_remote_state(pair, info, queued);
        remote_info = info;
    } else {
        // 3.
        RemoteFileInfo info = server.get_fs_info(pair.remote_ref);
        m_dao.update_remote_state(pair, info, queued);
        remote_info = info;
    }
    synchronize_if_not_remotely_dirty(pair, remote_info);
}

void SyncHandlers::synchronize_if_not_remotely_dirty(
    DocPair& pair, const std::optional<RemoteFileInfo>& answered)
{
    std::optional<RemoteFileInfo> remote_info = answered;
    // The server's name for what was just sent differs from the local one
    // only by the coding the name travelled in: the server mangled it. The
    // user's file keeps its name; the server gets it back.
    const QString local_name = pair.local_name.value_or(ref_name(pair.local_path));
    bool mangled = false;
    if (remote_info && is_coding_of(local_name, remote_info->name)) {
        log->warn("The server named {} \"{}\" instead of \"{}\": the name is kept here and "
                  "given back to the server",
            u8(pair.local_path), u8(remote_info->name), u8(local_name));
        try {
            remote_info = remote().rename(remote_info->uid, local_name);
            m_dao.update_remote_state(pair, *remote_info, stored_as(std::nullopt, false));
        } catch (const std::exception& error) {
            log->warn("Cannot rename {} back on the server: {}", u8(remote_info->uid), error.what());
        }
        // Never applied to the local file, even when the server kept it.
        mangled = remote_info->name != local_name;
    }
    // 1. The server copy changed meanwhile.
    if (remote_info
        && ((remote_info->name != local_name && !mangled)
            || remote_info->digest != pair.local_digest)) {
        if (auto fresh = m_dao.get_state_from_local(pair.local_path)) {
            log->info("Forcing remotely_modified for pair={} with info={}", u8(*fresh),
                u8(remote_info->uid));
            remotely_modified(*fresh);
            return;
        }
    }
    // 2.
    bool dynamic_states = false;
    if (!pair.folderish
        && !m_local.is_equal_digests(std::nullopt, pair.remote_digest, pair.local_path)) {
        if (const auto info = m_local.try_get_info(pair.local_path)) {
            pair.local_digest = info->get_digest();
            if (pair.local_digest != pair.remote_digest) {
                pair.local_state = QStringLiteral("modified");
                dynamic_states = true;
            }
        } else {
            pair.local_state = QStringLiteral("created");
            dynamic_states = true;
        }
    }
    // 3.
    if (m_dao.synchronize_state(pair, std::nullopt, dynamic_states)) {
        // Written again while it was sent: nothing else queues the pair (the
        // watcher leaves a pair being transferred alone), so it goes again
        // once the file is stable.
        if (dynamic_states && pair.pair_state != QLatin1String("synchronized")) {
            log->info("{} changed while it was transferred, it is looked at again",
                u8(pair.local_path));
            m_processor.postpone_pair(
                pair, QStringLiteral("Changed during the transfer"), nullptr, CHANGING_DELAY);
        }
        return;
    }
    // A watcher changed the pair meanwhile (the remote watcher may have
    // matched the new document already, and this handler's own writes came
    // after it): nothing queues it any more, so it is looked at again from
    // what it holds now rather than left unfinished.
    if (const auto fresh = m_dao.get_state_from_id(pair.id);
        fresh && fresh->pair_state != QLatin1String("synchronized")) {
        log->info("Pair changed while it was synchronised, queued again: {}", u8(*fresh));
        m_engine.queue_manager().push(*fresh);
    }
}

// ----------------------------------------------------------------- moves and renames

std::pair<bool, std::optional<DocPair>> SyncHandlers::is_remote_move(const DocPair& pair)
{
    const std::optional<DocPair> local_parent = m_dao.get_state_from_local(pair.local_parent_path);
    std::optional<DocPair> remote_parent;
    if (pair.remote_parent_ref && !pair.remote_parent_ref->isEmpty())
        remote_parent = m_dao.get_normal_state_from_remote(*pair.remote_parent_ref);
    const bool moved = local_parent && remote_parent && local_parent->id != remote_parent->id;
    log->info("is_remote_move={}: name={}, local={}, remote={}", moved ? "True" : "False",
        u8(pair.remote_name), local_parent ? u8(*local_parent) : std::string("None"),
        remote_parent ? u8(*remote_parent) : std::string("None"));
    return { moved, remote_parent };
}

bool SyncHandlers::handle_failed_remote_rename(DocPair& pair)
{
    // Only Windows lets the local rename be undone safely: elsewhere the
    // user's name stays and the pair reports why it is not synchronised.
    if (!WINDOWS || !pair.remote_name || pair.remote_name->isEmpty())
        return false;
    try {
        log->warn("Renaming {} to {} canceled", u8(pair.remote_name), u8(pair.local_name));
        const FileInfo info = m_local.rename(pair.local_path, *pair.remote_name);
        m_dao.update_local_state(pair, info, true, false);
        return m_dao.synchronize_state(pair, pair.version);
    } catch (const std::exception& error) {
        log->error("Cannot rollback local modification: {}", error.what());
        return false;
    }
}

void SyncHandlers::locally_moved(DocPair& pair, bool update)
{
    Remote& server = remote();
    const QString local_name = pair.local_name.value_or(ref_name(pair.local_path));
    // The server keeps the item where it is: the pair says so instead of
    // ending synchronised or waiting for a retry that would be refused again.
    const auto refused = [&](const std::optional<QString>& parent_name) {
        if (!handle_failed_remote_rename(pair))
            set_readonly_unsynchronized(pair, parent_name);
    };

    // 1.
    if (pair.remote_name)
        search_for_dedup(pair, *pair.remote_name);

    // 2. The target parent.
    std::optional<DocPair> parent;
    QString parent_ref;
    const QString parent_id = m_local.get_remote_id(pair.local_parent_path);
    if (parent_id.isEmpty()) {
        parent = m_dao.get_state_from_local(pair.local_parent_path);
        if (parent)
            parent_ref = parent->remote_ref;
    } else {
        parent = m_dao.get_normal_state_from_remote(parent_id);
        if (parent)
            parent_ref = parent->remote_ref;
    }

    std::optional<RemoteFileInfo> remote_info;
    // 3. Rename.
    if (pair.remote_name && !pair.remote_name->isEmpty() && *pair.remote_name != local_name) {
        if (!pair.remote_can_rename.value_or(false)) {
            log->warn("Renaming is prohibited for {}", u8(pair));
            refused(std::nullopt);
            return;
        }
        try {
            log->info("Renaming remote document according to local {}", u8(pair));
            RemoteFileInfo info = server.rename(pair.remote_ref, local_name);
            if (!parent_ref.isEmpty() && pair.remote_parent_ref == parent_ref) {
                log->info("Moving remote document according to local {}", u8(pair));
                server.move2(pair.remote_ref, parent_ref, local_name);
            }
            m_processor.refresh_remote(pair, info);
            remote_info = info;
        } catch (const quarmo::HTTPError& error) {
            if (!is_refusal(error))
                throw;
            log->error("The server refused to rename {}: {}", u8(pair), error.what());
            refused(std::nullopt);
            return;
        }
    }

    // 4.
    if (!parent)
        throw ValueError(QStringLiteral("Should have a parent pair"));

    // 5. Move.
    if (parent_ref != pair.remote_parent_ref.value_or(QString())) {
        if (!pair.remote_can_delete.value_or(false)
            || parent->pair_state == QLatin1String("unsynchronized")
            || !parent->remote_can_create_child.value_or(false) || parent_ref.isEmpty()) {
            log->warn("Moving is prohibited for {} into {}", u8(pair), u8(parent->local_path));
            set_readonly_unsynchronized(pair, m_engine.folder_notice_name(*parent));
            return;
        }
        try {
            log->info("Moving remote file according to local {}", u8(pair));
            RemoteFileInfo info = server.move(pair.remote_ref, parent_ref);
            m_dao.update_remote_state(pair, info, stored_as(server_path(*parent), true));
            remote_info = info;
        } catch (const quarmo::HTTPError& error) {
            if (!is_refusal(error))
                throw;
            log->error("The server refused to move {}: {}", u8(pair), error.what());
            set_readonly_unsynchronized(pair, m_engine.folder_notice_name(*parent));
            return;
        }
    }

    // 6.
    if (!update)
        return;
    if (pair.local_state == QLatin1String("moved"))
        synchronize_if_not_remotely_dirty(pair, remote_info);
    else
        locally_modified(pair);
}

void SyncHandlers::locally_moved_remotely_modified(DocPair& pair)
{
    locally_moved(pair, false);
    if (auto fresh = m_dao.get_state_from_id(pair.id))
        remotely_modified(*fresh);
}

// ----------------------------------------------------------------- deletion

void SyncHandlers::locally_deleted(DocPair& pair)
{
    const QString local_name = pair.local_name.value_or(ref_name(pair.local_path));
    // 1.
    if (pair.remote_ref.isEmpty()) {
        m_dao.remove_state(pair);
        search_for_dedup(pair);
        m_processor.remove_void_transfers(pair);
        return;
    }
    // 2.
    if (!behavior().server_deletion()) {
        log->debug("Server deletions are forbidden, skipping the remote deletion and marking {} "
                   "as filtered",
            u8(pair.local_path));
        m_dao.remove_state(pair);
        m_dao.add_filter(server_path(pair));
        return;
    }
    if (pair.remote_can_delete.value_or(false)) {
        // 3.
        log->info("Deleting or unregistering remote document {} ({})", u8(pair.remote_name),
            u8(pair.remote_ref));
        if (pair.remote_state != QLatin1String("deleted"))
            remote().delete_(pair.remote_ref, pair.remote_parent_ref);
        m_dao.remove_state(pair);
    } else {
        // 4.
        log->info("{} can not be remotely deleted: either it is readonly or it is a virtual "
                  "folder that does not exist in the server hierarchy",
            u8(pair.local_path));
        if (pair.remote_state != QLatin1String("deleted")) {
            log->info("Marking {} as filter since remote document {} ({}]) can not be deleted",
                u8(pair), u8(pair.remote_name), u8(pair.remote_ref));
            m_dao.add_filter(server_path(pair));
            Q_EMIT m_engine.deleteReadonly(local_name);
        }
        m_dao.remove_state(pair);
    }
    // 5.
    search_for_dedup(pair);
    m_processor.remove_void_transfers(pair);
}

// ----------------------------------------------------------------- conflicts and inconsistencies

void SyncHandlers::conflicted(DocPair& pair)
{
    if (pair.local_state == QLatin1String("moved")
        && (pair.remote_state == QLatin1String("moved")
            || pair.remote_state == QLatin1String("unknown"))) {
        m_dao.set_conflict_state(pair);
    } else if (!pair.folderish
        && m_local.is_equal_digests(pair.local_digest, pair.remote_digest, pair.local_path)) {
        log->info("Auto-resolve conflict as digests are the same");
        // The file was found to hold the server's content, whatever digest
        // the pair had recorded (none, when a download was stopped before
        // its record): the pair is synchronised with that content.
        pair.local_digest = pair.remote_digest;
        m_dao.synchronize_state(pair);
    } else if (pair.folderish && !pair.remote_ref.isEmpty()
        && m_local.get_remote_id(pair.local_path) == pair.remote_ref) {
        log->info("Auto-resolve conflict as folder has same remote UID");
        m_dao.synchronize_state(pair);
    }
}

void SyncHandlers::deleted_unknown(DocPair& pair)
{
    log->warn("Inconsistency should not happens anymore");
    log->warn("Detected inconsistent doc pair {}, deleting it hoping the synchronizer will fix "
              "this case at next iteration",
        u8(pair));
    m_dao.remove_state(pair);
}

void SyncHandlers::unknown_deleted(DocPair& pair)
{
    log->info("Inconsistency should not happens anymore");
    log->info("Detected inconsistent doc pair {}, deleting it hoping the synchronizer will fix "
              "this case at next iteration",
        u8(pair));
    if (!pair.local_path.isEmpty())
        log->info("Since the local path is set: {}, the synchronizer will probably consider this "
                  "as a local creation at next iteration and create the file or folder remotely",
            u8(pair.local_path));
    m_dao.remove_state(pair);
}

// ----------------------------------------------------------------- files still changing

bool SyncHandlers::postpone_while_changing(DocPair& pair)
{
    const auto info = m_local.try_get_info(pair.local_path);
    if (!info || info->folderish)
        return false; // the handler finds out on its own
    const QString time = adapt_datetime_iso(info->last_modification_time);
    const QString recorded = pair.last_local_updated.value_or(QString()).section(QLatin1Char('.'), 0, 0);
    if (info->size == pair.size && time == recorded)
        return false;
    log->info("{} is still changing (size {} -> {}, time {} -> {}), looked at again in {}s",
        u8(pair.local_path), pair.size, info->size, u8(recorded), u8(time), CHANGING_DELAY);
    pair.local_digest = TO_COMPUTE;
    m_dao.update_local_state(pair, *info, false, false);
    pair.size = info->size;
    pair.last_local_updated = time;
    m_processor.postpone_pair(pair, QStringLiteral("File still changing"), nullptr, CHANGING_DELAY);
    return true;
}

// ----------------------------------------------------------------- name clashes

bool SyncHandlers::clean_local_name(DocPair& pair)
{
    const QString name = ref_name(pair.local_path);
    QString clean;
    try {
        clean = safe_filename(name);
    } catch (const ValueError&) {
        clean = name; // nothing can stand for it: left to the checks that follow
    }
    if (clean == name)
        return true;
    try {
        const FileInfo renamed = m_local.rename(pair.local_path, clean);
        log->info("Forcing normalization: {} -> {}", u8(pair.local_path), u8(renamed.path));
        if (pair.folderish)
            m_dao.update_local_parent_path(pair, ref_name(renamed.path), ref_parent(renamed.path));
        m_processor.refresh_local_state(pair, renamed);
        return true;
    } catch (const DuplicationDisabledError&) {
        log->warn("Not synchronizing {}: the server would name it \"{}\", which another item "
                  "here already has; rename one of them to synchronize it",
            u8(pair.local_path), u8(clean));
        m_dao.unsynchronize_state(pair, QStringLiteral("DUPLICATE_NAME"));
        return false;
    }
}

std::optional<QString> SyncHandlers::unicode_twin(const DocPair& pair) const
{
    // The file systems of macOS hold one of the two spellings only.
    if (MAC)
        return std::nullopt;
    // A name not in NFC keeps its spelling here only when the NFC one is
    // taken (items are renamed to NFC otherwise): that sibling holds the name,
    // as the server gives names in NFC.
    const QString name = ref_name(pair.local_path);
    const QString spelling = name.normalized(QString::NormalizationForm_C);
    if (spelling == name)
        return std::nullopt;
    const QString sibling = ref_join(pair.local_parent_path, spelling);
    const QFileInfo there(m_local.abspath(sibling));
    if (!there.exists() && !there.isSymLink())
        return std::nullopt;
    return sibling;
}

void SyncHandlers::search_for_dedup(const DocPair& pair, const std::optional<QString>& name)
{
    const QString wanted = name.value_or(pair.local_name.value_or(ref_name(pair.local_path)));
    const QString parent_ref = pair.remote_parent_ref.value_or(QString());
    log->debug("Search for dupe pair with {} {}", u8(wanted), u8(parent_ref));
    if (auto other = m_dao.get_dedupe_pair(wanted, parent_ref, pair.id)) {
        log->info("Dupe pair found {}", u8(*other));
        m_dao.reset_error(*other);
    }
}

} // namespace qferrow
