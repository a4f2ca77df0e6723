// The synchronisation handlers of the processor: one per pair state, each
// carrying a pair from its state to "synchronized" (or "unsynchronized",
// "conflicted", or removal) by acting on the server and the local folder.
//
// Local changes live in handlers_local.cpp, server changes in
// handlers_remote.cpp; they call each other where a pair changed on both
// sides. register_sync_handlers() puts them in the processor's table.
//
// Every handler works on the claimed pair object (a snapshot of its row) and
// raises errors that the processor turns into outcomes.
#pragma once

#include <optional>
#include <utility>

#include <QString>

#include "qferrow/objects.h"
#include "qferrow/safe_folder.h"

namespace qferrow {

namespace dao {
class EngineDAO;
}

class Engine;
class FileInfo;
class LocalClientMixin;
class Processor;
class Remote;

// Installs the handler of every synchronisation pair state; once per process.
void register_sync_handlers();

// The staging folder of a server reference: `download_dir` joined with the
// uid after the last "#". ValueError when that uid could name anything but a
// folder directly inside `download_dir` ("", ".", "..", separators, NUL).
QString staging_folder(const QString& download_dir, const QString& remote_ref);

// A pair's server path: its remote parent path, "/" and its reference.
QString server_path(const DocPair& pair);

class SyncHandlers
{
public:
    explicit SyncHandlers(Processor& processor);

    // ----- local changes (handlers_local.cpp)
    void locally_created(DocPair& pair, bool overwrite = false);
    void locally_resolved(DocPair& pair) { locally_created(pair, true); }
    void locally_moved_created(DocPair& pair);
    void locally_modified(DocPair& pair);
    void locally_moved(DocPair& pair, bool update = true);
    void locally_moved_remotely_modified(DocPair& pair);
    void locally_deleted(DocPair& pair);
    void conflicted(DocPair& pair);
    void deleted_unknown(DocPair& pair);
    void unknown_deleted(DocPair& pair);

    // The closing step after an upload-side change.
    void synchronize_if_not_remotely_dirty(
        DocPair& pair, const std::optional<RemoteFileInfo>& remote_info = std::nullopt);
    // Gives a pair given up for the name clash with `name` another try.
    void search_for_dedup(const DocPair& pair, const std::optional<QString>& name = std::nullopt);
    // (moved on the server, the pair of the new server parent).
    std::pair<bool, std::optional<DocPair>> is_remote_move(const DocPair& pair);
    // Rolls back a local rename that the server refused (Windows only).
    bool handle_failed_remote_rename(DocPair& pair);

    // ----- server changes (handlers_remote.cpp)
    void remotely_created(DocPair& pair);
    void remotely_modified(DocPair& pair);
    void remotely_deleted(DocPair& pair);
    // The new local item's root-relative path.
    QString create_remotely(DocPair& pair, const DocPair& parent, const QString& name);
    // False when the local file changed since it was recorded: nothing is
    // replaced and the pair is a conflict.
    bool update_remotely(DocPair& pair, bool is_renaming);
    // The temporary file holding the server content, in the pair's staging
    // folder (held open: the file is moved out of it, never through a link),
    // and that content's local digest.
    struct Downloaded
    {
        QString path;
        QString name; // of the temporary file in `folder`
        QString digest;
        SafeFolder folder;
    };
    Downloaded download_content(const DocPair& pair, const QString& target_path);

private:
    Remote& remote() const;
    // The local digest of a staged download, `checked` being the digest its
    // content was checked against (empty when it was not).
    QString local_digest_of(const QString& temporary, const QString& checked) const;
    // The file to send: refused when it, or a folder above it, is a link.
    QString upload_path(const DocPair& pair) const;
    void remove_staging(const DocPair& pair) const;
    // Unsynchronised as "READONLY" with newReadonly(local name, `parent_name`).
    void set_readonly_unsynchronized(
        const DocPair& pair, const std::optional<QString>& parent_name);
    // Whether the server document named by a copied id attribute is this item.
    bool matches_document(const DocPair& pair, const QuarmoDocumentInfo& doc) const;
    // Stores the local item as the local side of a conflict and announces it.
    // `state` is the local state the item now has ("created", "modified").
    void set_local_conflict(DocPair& pair, const FileInfo& info, const QString& state);
    // A file whose size or time moved since the watcher recorded it is still
    // being written: recorded anew (its digest to take) and looked at again
    // shortly; true then.
    bool postpone_while_changing(DocPair& pair);
    // The sibling whose NFC name this item's name is in another form (its
    // Unicode twin), if any.
    std::optional<QString> unicode_twin(const DocPair& pair) const;
    // A local name the server's names cannot hold goes up in its clean form
    // only: the item is renamed to it first, and left unsynchronized when
    // another item has that name. False when the pair is given up.
    bool clean_local_name(DocPair& pair);

    Processor& m_processor;
    Engine& m_engine;
    dao::EngineDAO& m_dao;
    LocalClientMixin& m_local;
};

} // namespace qferrow
