// Automation routes of the fake server: the operation registry and
// POST site/automation/<operation id> with {"input", "params", "context"}.
// Document operations work on the repository tree; the QuarmoFerrow.*
// operations answer the calling user's file-system items.
#include <functional>
#include <map>

#include <httplib.h>

#include <QJsonArray>

#include "qmql.h"
#include "server.h"
#include "views.h"

namespace qmfake {

namespace {

// One operation call, with the state mutex held.
struct Op
{
    // References to the request and the repository; an Op lives on the stack of execute_operation
    // and must not be kept beyond the call.
    Ctx& http;
    DocumentTree& tree;
    QJsonValue input;
    QJsonObject params;
    QJsonObject context;
    QStringList enrichers;
    // Empty when the call came in as plain JSON. Operations that need content go through
    // input_blob(), which turns the absence into a 400.
    std::optional<Blob> blob;

    const Blob& input_blob() const
    {
        if (!blob)
            throw HttpError(400, QStringLiteral("This operation needs a blob as input"));
        return *blob;
    }

    const QString& user() const { return http.user; }
    const Options& options() const { return http.state.options; }
    // Built anew for each call from the tree, the user and the options, so it holds nothing that
    // has to be refreshed after a change.
    FileSystemView view() const
    {
        return FileSystemView(tree, user(), options().scroll_descendants);
    }

    bool has(const char* name) const
    {
        // An explicit JSON null counts as absent, so clients may send null for parameters they
        // leave out.
        return params.contains(QLatin1String(name)) && !params.value(QLatin1String(name)).isNull();
    }
    // Text of a parameter. Numbers lose their fraction, so 12.9 reads as "12"; booleans, arrays
    // and objects read as an empty string. "required" rejects a missing or null value, but an
    // empty string passes.
    QString str(const char* name, bool required = false) const
    {
        const QJsonValue v = params.value(QLatin1String(name));
        if (required && (v.isUndefined() || v.isNull()))
            throw HttpError(400, QStringLiteral("Missing required parameter: %1").arg(name));
        if (v.isDouble())
            return QString::number(static_cast<qint64>(v.toDouble()));
        return v.toString();
    }
    // Accepts JSON booleans and the word "true" in any case. Any other string, even an empty one,
    // is false and does not give the fallback; that is for missing, null and numeric values.
    bool flag(const char* name, bool fallback = false) const
    {
        const QJsonValue v = params.value(QLatin1String(name));
        if (v.isBool())
            return v.toBool();
        if (v.isString())
            return v.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        return fallback;
    }
    // Takes a JSON number, cut to a whole one, or a string that is a number in full: "12" gives
    // 12, while "12x", an empty string or a missing value gives the fallback.
    qint64 integer(const char* name, qint64 fallback) const
    {
        const QJsonValue v = params.value(QLatin1String(name));
        if (v.isDouble())
            return static_cast<qint64>(v.toDouble());
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        return ok ? n : fallback;
    }

    // A document the user may read, from a reference ("doc:" prefix allowed).
    const Document& doc(QString ref) const
    {
        // Both forms lead to the same lookup: "doc:abc" and "abc" resolve alike. The error below
        // names the reference without the prefix.
        if (ref.startsWith(QLatin1String("doc:")))
            ref = ref.mid(4);
        const Document* d = ref.isEmpty() ? nullptr : tree.resolve(ref);
        if (!d)
            throw HttpError(404, QStringLiteral("Failed to get document %1").arg(ref));
        // Checked after the lookup, so an unknown document is a 404 and an unreadable one a 403.
        if (tree.level_for(d->uid, user()) < Level::Read)
            throw HttpError(
                403, QStringLiteral("Privilege 'Read' is not granted to '%1'").arg(user()));
        return *d;
    }
    const Document& input_doc() const
    {
        // The input may be a whole document as JSON, of which the uid alone is used, or a
        // reference. An object without a uid ends as a 404 from doc(), while an empty or non-text
        // input is a 400.
        if (input.isObject())
            return doc(input.toObject().value("uid").toString());
        if (!input.isString() || input.toString().isEmpty())
            throw HttpError(400, QStringLiteral("This operation needs a document as input"));
        return doc(input.toString());
    }
    // Call this before changing a document. It wants write rights and no lock by someone else; the
    // user's own lock does not stand in the way, and an administrator gets no exception here.
    void need_write(const Document& d) const
    {
        if (tree.level_for(d.uid, user()) < Level::ReadWrite)
            throw HttpError(
                403, QStringLiteral("Privilege 'Write' is not granted to '%1'").arg(user()));
        if (d.lock && d.lock->owner != user())
            throw HttpError(409, QStringLiteral("Document is locked by %1").arg(d.lock->owner));
    }
    // Properties and content of versions and proxies are frozen.
    void need_mutable(const Document& d) const
    {
        // Kept apart from need_write because moving, trashing and deleting do not go through this
        // check and so stay possible for versions and proxies.
        if (d.is_version || d.is_proxy)
            throw HttpError(500, QStringLiteral("Cannot set property on a version"));
    }
    void need_folder(const Document& d) const
    {
        if (!DocumentTree::is_folderish_type(d.type))
            throw HttpError(400, QStringLiteral("Not a folder: %1").arg(tree.path_of(d.uid)));
    }

    // The JSON is built when this is called, so it must come after the changes an operation makes.
    void reply(const Document& d) const
    {
        http.reply_json(document_json(tree, d, user(), http.base_url(), enrichers));
    }

    // The document behind a file-system item id, when this user sees that item.
    const Document* item_doc(const QString& id) const
    {
        const std::optional<QString> uid = FileSystemView::uid_of_id(id);
        // A malformed id, an unknown document and one outside this user's view all give null. The
        // caller decides what that means: false for an existence test, JSON null for a fetch, a
        // 404 through need_item().
        if (!uid || uid->isEmpty() || !view().adaptable(*uid))
            return nullptr;
        return tree.get(*uid);
    }
    const Document& need_item(const QString& id) const
    {
        const Document* d = item_doc(id);
        if (!d)
            throw HttpError(404, QStringLiteral("No file system item with id %1").arg(id));
        return *d;
    }
    void reply_item(const QString& uid) const
    {
        // Asks the view again after a change instead of reusing an earlier answer; if the view has
        // no item for the document, the reply is JSON null.
        const std::optional<QJsonObject> it = view().item(uid);
        http.reply_json(it ? QJsonValue(*it) : QJsonValue::Null);
    }
};

// Properties are given as a JSON object or as "key=value" lines.
QJsonObject properties_param(const QJsonValue& value)
{
    if (value.isObject())
        return value.toObject();
    QJsonObject out;
    for (const QString& line : value.toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int eq = line.indexOf(QLatin1Char('='));
        // Lines without a key are dropped. The split is at the first "=", and just the key is
        // trimmed, so "dc:title = A=B" sets dc:title to " A=B" with its leading blank.
        if (eq > 0)
            out.insert(line.left(eq).trimmed(), line.mid(eq + 1));
    }
    return out;
}

// Titles and note texts have setters of their own, and file:content is passed over, since content
// arrives through the blob operations. Nothing is checked here: the caller must have established
// that the user may write.
void apply_properties(Op& op, const Document& doc, const QJsonObject& properties)
{
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (it.key() == QLatin1String("dc:title"))
            op.tree.set_title(doc.uid, it.value().toString(), op.user());
        else if (it.key() == QLatin1String("note:note"))
            op.tree.set_note(doc.uid, it.value().toString(), op.user());
        else if (it.key() != QLatin1String("file:content"))
            op.tree.set_property(doc.uid, it.key(), it.value(), op.user());
    }
}

const Document& personal_workspace(Op& op)
{
    // Looked up by path on each call, so the workspace is created on first use and found again
    // afterwards.
    const QString path = op.http.state.workspace_path(op.user());
    if (const Document* home = op.tree.find_path(path))
        return *home;
    const Document* homes = op.tree.find_path(QStringLiteral("/default-domain/UserWorkspaces"));
    const Document& home = op.tree.create(homes->uid, "Workspace", op.user(), op.user(), "system");
    // The tree hands out const documents, so the access rules are set through the mutable pointer.
    // Inheritance is blocked and the owner gets an entry of their own, which the workspace needs
    // since "system" and not the user created it.
    Document* mutable_home = op.tree.get_mutable(home.uid);
    mutable_home->block_inheritance = true;
    mutable_home->acl.insert(op.user(), Level::Everything);
    return home;
}

// The type follows the parent: below a WorkspaceRoot the new document is a Workspace, elsewhere a
// Folder. The title also serves as the name.
void create_folder_document(Op& op, const Document& parent, const QString& title)
{
    op.need_folder(parent);
    op.need_write(parent);
    const QString type = parent.type == QLatin1String("WorkspaceRoot") ? QStringLiteral("Workspace")
                                                                       : QStringLiteral("Folder");
    op.reply(op.tree.create(parent.uid, type, title, title, op.user()));
}

using Operation = std::function<void(Op&)>;

const std::map<QString, Operation>& operations()
{
    // Built once, on the first call, and read-only from then on; C++ makes that initialization
    // safe between threads. Handlers take all they need from the Op, so one table serves all
    // requests.
    static const std::map<QString, Operation> table = [] {
        std::map<QString, Operation> t;

        // ------------------------------------------------- documents
        t["Document.Fetch"] = [](Op& op) { op.reply(op.doc(op.str("value", true))); };
        // An alias copies the function stored at this moment, so it must follow the original;
        // before it, the copy would be an empty function that throws when called.
        t["Repository.GetDocument"] = t["Document.Fetch"];
        t["Document.Create"] = [](Op& op) {
            const Document& parent = op.input_doc();
            op.need_folder(parent);
            op.need_write(parent);
            const QString type = op.str("type", true);
            const QJsonObject properties = properties_param(op.params.value("properties"));
            const QString name = op.str("name");
            // The name stands in when dc:title is missing or not a string: name "a" without
            // properties gives the title "a".
            const QString title = properties.value("dc:title").toString(name);
            const Document& doc = op.tree.create(parent.uid, type, name, title, op.user());
            // Set before the remaining properties are applied, so that a note text given with the
            // request belongs to a plain-text note.
            if (type == QLatin1String("Note"))
                op.tree.get_mutable(doc.uid)->note_mime_type = QStringLiteral("text/plain");
            QJsonObject rest = properties;
            // The title has already gone into create(); left in, it would be set a second time as
            // a change of its own.
            rest.remove("dc:title");
            apply_properties(op, doc, rest);
            op.reply(doc);
        };
        t["Document.Update"] = [](Op& op) {
            const Document& doc = op.input_doc();
            op.need_write(doc);
            op.need_mutable(doc);
            apply_properties(op, doc, properties_param(op.params.value("properties")));
            op.reply(doc);
        };
        // Both ends need write rights: the document because it leaves its place, the target
        // because it gains a child. All checks come before the move, so a refused request changes
        // nothing.
        t["Document.Move"] = [](Op& op) {
            const Document& doc = op.input_doc();
            const Document& target = op.doc(op.str("target", true));
            op.need_write(doc);
            op.need_folder(target);
            op.need_write(target);
            // Moving a folder below one of its own descendants would cut that branch off from the
            // root.
            if (op.tree.is_below(target.uid, doc.uid))
                throw HttpError(409, QStringLiteral("Cannot move a document into itself"));
            op.tree.move(doc.uid, target.uid, op.str("name"), op.user());
            op.reply(doc);
        };
        t["Document.Trash"] = [](Op& op) {
            const Document& doc = op.input_doc();
            op.need_write(doc);
            // Trashing a document that is already in the trash succeeds without touching the tree,
            // so a client may repeat the call. Untrash below works the same way.
            if (!doc.trashed)
                op.tree.set_trashed(doc.uid, true, op.user());
            op.reply(doc);
        };
        t["Document.Untrash"] = [](Op& op) {
            const Document& doc = op.input_doc();
            op.need_write(doc);
            if (doc.trashed)
                op.tree.set_trashed(doc.uid, false, op.user());
            op.reply(doc);
        };
        t["Document.Delete"] = [](Op& op) {
            const Document& doc = op.input_doc();
            op.need_write(doc);
            // The root is recognized by its empty parent. After the removal the reference to the
            // document must not be used, so the reply carries no body.
            if (doc.parent_uid.isEmpty())
                throw HttpError(403, QStringLiteral("The repository root cannot be deleted"));
            op.tree.remove(doc.uid, op.user());
            op.http.reply_no_content();
        };
        t["Document.Lock"] = [](Op& op) {
            const Document& doc = op.input_doc();
            // The rights and the lock are tested here and not through need_write, because this
            // operation answers with messages of its own.
            if (op.tree.level_for(doc.uid, op.user()) < Level::ReadWrite)
                throw HttpError(403, QStringLiteral("Privilege 'WriteProperties' is not granted"));
            if (doc.lock && doc.lock->owner != op.user())
                throw HttpError(
                    409, QStringLiteral("Document already locked by %1").arg(doc.lock->owner));
            // Locking again by the same owner keeps the existing lock and its time, and still
            // answers with the document.
            if (!doc.lock)
                op.tree.set_lock(doc.uid, Lock { op.user(), DocumentTree::now_ms() }, op.user());
            op.reply(doc);
        };
        t["Document.Unlock"] = [](Op& op) {
            const Document& doc = op.input_doc();
            // Unlike need_write, this lets an administrator through, so a lock left behind by
            // another user can be cleared. Unlocking a document that has no lock succeeds and
            // changes nothing.
            if (doc.lock && doc.lock->owner != op.user() && !op.tree.is_admin(op.user()))
                throw HttpError(
                    409, QStringLiteral("Document already locked by %1").arg(doc.lock->owner));
            if (doc.lock)
                op.tree.set_lock(doc.uid, std::nullopt, op.user());
            op.reply(doc);
        };
        // Text that cannot be parsed throws before the search starts. The page index counts from 0
        // and the default page size equals the server's maximum.
        t["Document.Query"] = [](Op& op) {
            const Query query = parse_qmql(op.str("query", true));
            op.http.reply_json(search(op.tree, op.user(), query, op.integer("pageSize", 1000),
                op.integer("currentPageIndex", 0), op.http.base_url(), op.enrichers));
        };
        t["Repository.Query"] = t["Document.Query"];
        t["Blob.Get"] = [](Op& op) {
            const Document& doc = op.input_doc();
            const QString xpath
                = op.has("xpath") ? op.str("xpath") : QStringLiteral("file:content");
            // The text of a Note is a string and not a stored blob, so it is encoded to UTF-8 on
            // the spot. The shared pointer lets the bytes outlive this handler for as long as the
            // response needs them.
            if (xpath == QLatin1String("note:note") && doc.type == QLatin1String("Note")) {
                serve_bytes(op.http, std::make_shared<const QByteArray>(doc.note.toUtf8()),
                    doc.note_mime_type, doc.title, false);
                return;
            }
            const Blob* blob = DocumentTree::blob_at(doc, xpath);
            if (!blob)
                throw HttpError(404, QStringLiteral("No blob at %1").arg(xpath));
            serve_bytes(op.http, blob->data, blob->mime_type, blob->name, false);
        };
        t["UserWorkspace.Get"] = [](Op& op) { op.reply(personal_workspace(op)); };
        t["FileManager.CreateFolder"]
            = [](Op& op) { create_folder_document(op, op.input_doc(), op.str("title", true)); };

        // ------------------------------------------------- file-system items
        t["QuarmoFerrow.GetTopLevelFolder"]
            = [](Op& op) { op.http.reply_json(op.view().top_level()); };
        t["QuarmoFerrow.GetTopLevelChildren"]
            = [](Op& op) { op.http.reply_json(op.view().top_level_children()); };
        t["QuarmoFerrow.GetFileSystemItem"] = [](Op& op) {
            const QString id = op.str("id", true);
            // The top-level folder has an id but no document behind it, so it has to be recognized
            // before item_doc() looks for one. The other item operations test it first for the
            // same reason.
            if (FileSystemView::is_top_level_id(id)) {
                op.http.reply_json(op.view().top_level());
                return;
            }
            // An item that is gone or not visible is a normal answer here, JSON null, where
            // need_item() would make it a 404.
            const Document* doc = op.item_doc(id);
            if (!doc) {
                op.http.reply_json(QJsonValue::Null);
                return;
            }
            op.reply_item(doc->uid);
        };
        t["QuarmoFerrow.FileSystemItemExists"] = [](Op& op) {
            const QString id = op.str("id", true);
            op.http.reply_json(FileSystemView::is_top_level_id(id) || op.item_doc(id) != nullptr);
        };
        t["QuarmoFerrow.GetChildren"] = [](Op& op) {
            const QString id = op.str("id", true);
            if (FileSystemView::is_top_level_id(id)) {
                op.http.reply_json(op.view().top_level_children());
                return;
            }
            const Document& doc = op.need_item(id);
            op.need_folder(doc);
            op.http.reply_json(op.view().children(doc.uid));
        };
        // Rights are asked of the view after the parent is known to be a visible folder. The
        // top-level folder is refused outright, because it has no document that could take a
        // child.
        t["QuarmoFerrow.CreateFolder"] = [](Op& op) {
            const QString parent_id = op.str("parentId", true);
            const QString name = op.str("name", true);
            if (FileSystemView::is_top_level_id(parent_id))
                throw HttpError(
                    403, QStringLiteral("Cannot create a folder in the top-level folder"));
            const Document& parent = op.need_item(parent_id);
            op.need_folder(parent);
            if (!op.view().can_write(parent))
                throw HttpError(403, QStringLiteral("Cannot create a child in %1").arg(parent_id));
            // With "overwrite" an existing folder of that title is answered as it is and nothing
            // in it changes. Trying again after a lost answer thus does not make a second folder;
            // without the flag a new one is created each time.
            if (op.flag("overwrite")) {
                for (const QString& child : parent.children) {
                    const Document* c = op.tree.get(child);
                    if (c->title == name && DocumentTree::is_folderish_type(c->type)
                        && op.view().adaptable(c->uid)) {
                        op.reply_item(c->uid);
                        return;
                    }
                }
            }
            op.reply_item(op.tree.create(parent.uid, "Folder", name, name, op.user()).uid);
        };
        t["QuarmoFerrow.Delete"] = [](Op& op) {
            const QString id = op.str("id", true);
            const Document& doc = op.need_item(id);
            // A document that is its own top root is an entry of this user's top level. Deleting
            // it just ends the synchronization for this user; the document stays. Anything deeper
            // is moved to the trash, not removed.
            if (op.view().top_root_of(doc.uid) == doc.uid) {
                op.tree.set_root(doc.uid, op.user(), false);
            } else {
                op.need_write(doc);
                op.tree.set_trashed(doc.uid, true, op.user());
            }
            op.http.reply_no_content();
        };
        t["QuarmoFerrow.Rename"] = [](Op& op) {
            const Document& doc = op.need_item(op.str("id", true));
            const QString name = op.str("name", true);
            op.need_write(doc);
            // The item name of a folder or note comes from its title, that of other documents from
            // the file name, so the change has to go to the matching place.
            if (DocumentTree::is_folderish_type(doc.type) || doc.type == QLatin1String("Note"))
                op.tree.set_title(doc.uid, name, op.user());
            else
                op.tree.set_file_name(doc.uid, name, op.user());
            op.reply_item(doc.uid);
        };
        t["QuarmoFerrow.Move"] = [](Op& op) {
            const Document& doc = op.need_item(op.str("srcId", true));
            const QString dest_id = op.str("destId", true);
            // A synchronization root sits in the top-level folder by registration and not by its
            // place in the tree, so moving it is refused just as moving something up there is.
            if (FileSystemView::is_top_level_id(dest_id)
                || op.view().top_root_of(doc.uid) == doc.uid)
                throw HttpError(403, QStringLiteral("Cannot move to or from the top-level folder"));
            const Document& dest = op.need_item(dest_id);
            op.need_folder(dest);
            op.need_write(doc);
            if (!op.view().can_write(dest))
                throw HttpError(403, QStringLiteral("Cannot create a child in %1").arg(dest_id));
            if (op.tree.is_below(dest.uid, doc.uid))
                throw HttpError(409, QStringLiteral("Cannot move a folder into itself"));
            // The empty name asks for no renaming; the item changes its parent and nothing else is
            // requested.
            op.tree.move(doc.uid, dest.uid, {}, op.user());
            op.reply_item(doc.uid);
        };
        t["QuarmoFerrow.CanMove"] = [](Op& op) {
            const Document* doc = op.item_doc(op.str("srcId", true));
            const Document* dest = op.item_doc(op.str("destId", true));
            const FileSystemView view = op.view();
            // Answers the question Move would settle by throwing, so the conditions mirror that
            // operation, lock included. The null tests come first and the chain stops at the first
            // failure, which protects the dereferences after them.
            const bool ok = doc && dest && DocumentTree::is_folderish_type(dest->type)
                && view.top_root_of(doc->uid) != doc->uid && view.can_write(*doc)
                && !view.locked_by_other(*doc) && view.can_write(*dest)
                && !op.tree.is_below(dest->uid, doc->uid);
            op.http.reply_json(ok);
        };
        t["QuarmoFerrow.GetChangeSummary"] = [](Op& op) {
            // The limit comes from the server's options and not from the request, so a client
            // cannot raise it.
            op.http.reply_json(op.view().change_summary(
                op.integer("lowerBound", 0), op.options().change_summary_limit));
        };
        // Hands out a folder's descendants in batches. The first call, without a scrollId, fixes
        // the list of uids; later calls continue it. With 5 uids and a batch of 2 the calls give
        // 2, 2, 1 and then 0 items. The empty batch marks the end, and the id is unknown
        // afterwards.
        t["QuarmoFerrow.ScrollDescendants"] = [](Op& op) {
            const QString id = op.str("id", true);
            // At least 1, because a batch of 0 would produce an empty answer at once and so end
            // the scroll with everything unread.
            const qint64 batch = std::max<qint64>(1, op.integer("batchSize", 500));
            State& st = op.http.state;
            QString scroll_id = op.str("scrollId");
            if (scroll_id.isEmpty()) {
                const Document& doc = op.need_item(id);
                op.need_folder(doc);
                scroll_id = QStringLiteral("scroll-%1").arg(++st.scroll_counter);
                st.scrolls[scroll_id]
                    = ScrollContext { op.user(), id, op.view().descendants(doc.uid), 0 };
            }
            // A scroll opened just above passes through the same lookup as a continued one. The
            // user and the folder must both match, so an id cannot be continued by another user or
            // for another folder.
            auto it = st.scrolls.find(scroll_id);
            if (it == st.scrolls.end() || it->second.user != op.user()
                || it->second.folder_id != id)
                throw HttpError(400, QStringLiteral("Unknown scroll id %1").arg(scroll_id));
            ScrollContext& scroll = it->second;
            QJsonArray items;
            while (scroll.next < scroll.uids.size() && items.size() < batch) {
                // Built now, so an item changed since the scroll began shows as it is.
                if (auto item = op.view().item(scroll.uids[scroll.next]))
                    items.append(*item);
                // Advances even when the view no longer has the item. Vanished items are skipped
                // without taking a place in the batch, so an empty batch means that the whole list
                // has been read.
                ++scroll.next;
            }
            if (items.isEmpty())
                st.scrolls.erase(it);
            op.http.reply_json(
                QJsonObject { { "scrollId", scroll_id }, { "fileSystemItems", items } });
        };
        t["QuarmoFerrow.SetSynchronization"] = [](Op& op) {
            // The document must be readable and a folder; no write rights are asked for, since the
            // mark is kept per user. Leaving "enable" out switches synchronization on.
            const Document& doc = op.input_doc();
            op.need_folder(doc);
            op.tree.set_root(doc.uid, op.user(), op.flag("enable", true));
            op.http.reply_no_content();
        };

        // ------------------------------------------------- blob input (upload batches)
        t["QuarmoFerrow.CreateFile"] = [](Op& op) {
            // Asked for first, so a call without content fails with a 400 before its parameters
            // are looked at.
            const Blob& blob = op.input_blob();
            const QString parent_id = op.str("parentId", true);
            if (FileSystemView::is_top_level_id(parent_id))
                throw HttpError(
                    403, QStringLiteral("Cannot create a file in the top-level folder"));
            const Document& parent = op.need_item(parent_id);
            op.need_folder(parent);
            if (!op.view().can_write(parent))
                throw HttpError(403, QStringLiteral("Cannot create a child in %1").arg(parent_id));
            const QString name = op.has("name") ? op.str("name") : blob.name;
            if (op.flag("overwrite")) {
                for (const QString& child : parent.children) {
                    const Document* c = op.tree.get(child);
                    // Compares the file name of the content, not the title. If the match is locked
                    // by someone else, need_write throws a 409, and no second file of that name is
                    // created beside it.
                    if (c->blob && c->blob->name == name && op.view().adaptable(c->uid)) {
                        op.need_write(*c);
                        op.tree.set_blob(c->uid, *blob.data, name, blob.mime_type, op.user());
                        op.reply_item(c->uid);
                        return;
                    }
                }
            }
            // The upload is held by const reference, so a copy takes the new name. It keeps the
            // stored file name equal to the document's name and title.
            Blob named = blob;
            named.name = name;
            op.reply_item(op.tree.create(parent.uid, "File", name, name, op.user(), named).uid);
        };
        // Replaces the content of an existing file. The file name comes from the upload, so a blob
        // with another name renames the file as well.
        t["QuarmoFerrow.UpdateFile"] = [](Op& op) {
            const Blob& blob = op.input_blob();
            const Document& doc = op.need_item(op.str("id", true));
            if (DocumentTree::is_folderish_type(doc.type))
                throw HttpError(400, QStringLiteral("A folder has no content"));
            op.need_write(doc);
            op.need_mutable(doc);
            op.tree.set_blob(doc.uid, *blob.data, blob.name, blob.mime_type, op.user());
            op.reply_item(doc.uid);
        };
        t["FileManager.Import"] = [](Op& op) {
            const Blob& blob = op.input_blob();
            // The target folder is in the context and not in the parameters; without
            // currentDocument the lookup fails with a 404.
            const Document& parent = op.doc(op.context.value("currentDocument").toString());
            op.need_folder(parent);
            op.need_write(parent);
            // The parameter is spelled "overwite" by its clients.
            const bool overwrite = op.flag("overwite") || op.flag("overwrite");
            if (overwrite) {
                for (const QString& child : parent.children) {
                    const Document* c = op.tree.get(child);
                    // Matches by title, where CreateFile goes by file name, and looks at the trash
                    // instead of the user's file-system view, because the target need not be
                    // synchronized at all. Trashed documents are passed over, so importing never
                    // revives one.
                    if (c->title == blob.name && !DocumentTree::is_folderish_type(c->type)
                        && !op.tree.effectively_trashed(c->uid)) {
                        op.need_write(*c);
                        op.tree.set_blob(c->uid, *blob.data, blob.name, blob.mime_type, op.user());
                        op.reply(*c);
                        return;
                    }
                }
            }
            op.reply(op.tree.create(parent.uid, "File", blob.name, blob.name, op.user(), blob));
        };
        t["Blob.AttachOnDocument"] = [](Op& op) {
            const Blob& blob = op.input_blob();
            const Document& doc = op.doc(op.str("document", true));
            const QString xpath
                = op.has("xpath") ? op.str("xpath") : QStringLiteral("file:content");
            const int index = DocumentTree::files_index(xpath);
            // files_index() gives a negative number for paths outside the attachment list, so from
            // here on a negative index means file:content.
            if (xpath != QLatin1String("file:content") && index < 0)
                throw HttpError(400, QStringLiteral("Unsupported xpath %1").arg(xpath));
            op.need_write(doc);
            op.need_mutable(doc);
            // An index may replace an attachment or extend the list by one, but leave no gap: with
            // 2 attachments, 0 and 1 replace, 2 appends and 3 is an error.
            if (index < 0) {
                op.tree.set_blob(doc.uid, *blob.data, blob.name, blob.mime_type, op.user());
            } else if (static_cast<size_t>(index) < doc.files.size()) {
                op.tree.set_file(doc.uid, index, *blob.data, blob.name, blob.mime_type, op.user());
            } else if (static_cast<size_t>(index) == doc.files.size()) {
                op.tree.add_file(doc.uid, *blob.data, blob.name, blob.mime_type, op.user());
            } else {
                throw HttpError(500, QStringLiteral("Property not found: %1").arg(xpath));
            }
            op.reply(doc);
        };
        t["QuarmoFerrow.AttachBlob"] = [](Op& op) {
            const Blob& blob = op.input_blob();
            const Document& doc = op.doc(op.str("document", true));
            op.need_write(doc);
            op.need_mutable(doc);
            // A Note keeps its content as text, so the bytes are read as UTF-8 and the name and
            // type of the blob are dropped.
            if (doc.type == QLatin1String("Note"))
                op.tree.set_note(doc.uid, QString::fromUtf8(*blob.data), op.user());
            else
                op.tree.set_blob(doc.uid, *blob.data, blob.name, blob.mime_type, op.user());
            op.reply(doc);
        };
        return t;
    }();
    return table;
}

} // namespace

// Runs one operation by its id and turns the outcome into a response. An unknown id is refused
// before the state is locked. The operations rely on this function for the mutex, so they must not
// lock it themselves.
void execute_operation(
    Ctx& ctx, const QString& id, const QJsonObject& body, std::optional<Blob> blob)
{
    auto it = operations().find(id);
    if (it == operations().end())
        throw HttpError(404, QStringLiteral("No operation with id %1").arg(id));
    // JSON answers are held back while the operation runs and released after the scope below, when
    // the mutex is free again.
    ctx.hold_json = true;
    {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Missing or wrongly typed "params" and "context" become empty objects, so operations see
        // absent parameters and not an error.
        Op op { ctx, *ctx.state.tree, body.value("input"), body.value("params").toObject(),
            body.value("context").toObject(), ctx.enrichers(), std::move(blob) };
        try {
            it->second(op);
        } catch (...) {
            // An operation may fail after it has already replied. Its held answer is dropped and
            // holding is switched off, so that the error can be reported in its place.
            ctx.hold_json = false;
            ctx.held_json.reset();
            throw;
        }
    }
    ctx.release_json();
    // The caller does not want the answer of a successful operation.
    if (ctx.res.status < 300 && ctx.header("X-Void-Operation") == QLatin1String("true")) {
        // The operation has run in full; just its answer is discarded. Bytes to be streamed do not
        // sit in the body, so the length and the provider are cleared too, or they would
        // contradict the 204.
        ctx.res.body.clear();
        ctx.res.headers.erase("Content-Type");
        ctx.res.content_length_ = 0;
        ctx.res.content_provider_ = nullptr;
        ctx.res.status = 204;
    }
}

QStringList operation_ids()
{
    QStringList ids;
    // The map is ordered by key, so the ids come out sorted, with names such as Repository.Query
    // listed as entries of their own.
    for (const auto& entry : operations())
        ids.append(entry.first);
    return ids;
}

void add_automation_routes(Server& server)
{
    // The list of operations does not depend on the state, so it is put together before the lock,
    // which is needed for the version option alone.
    auto registry = [](Ctx& ctx) {
        QJsonArray ops;
        for (const QString& id : operation_ids())
            ops.append(QJsonObject { { "id", id }, { "aliases", QJsonArray {} } });
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.reply_json(QJsonObject { { "operations", ops }, { "chains", QJsonArray {} },
            { "serverVersion", ctx.state.options.server_version } });
    };
    // The same handler answers under both prefixes, with or without a trailing slash.
    server.add("GET", "site/automation/?", Access::User, registry);
    server.rest("GET", "automation/?", Access::User, registry);

    auto execute
        = [](Ctx& ctx) { execute_operation(ctx, ctx.arg(1), ctx.json_body(), std::nullopt); };
    // The pattern captures the id up to the next slash as argument 1. No blob is passed on this
    // way, so operations that need one answer 400 here.
    server.add("POST", "site/automation/([^/]+)", Access::User, execute);
    server.rest("POST", "automation/([^/]+)", Access::User, execute);
}

} // namespace qmfake
