// JSON answers of the fake server (see views.h).
#include "views.h"

#include <QDateTime>

#include "server.h"

namespace qmfake {

// Turns documents of the tree into JSON answers: the REST form of a document, a user, and the
// file-system items that one user may synchronise. In FileSystemView, adaptable() decides whether
// a document shows at all, top_root_of() finds the root it hangs under, id_of() makes its id, and
// item() joins these into JSON. The listings and change_summary() build on them, so one visibility
// rule holds throughout. Nothing here takes the state lock, so callers that share the tree must
// hold it during the call.
QString iso_date(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Levels add up: a higher level keeps the names of the lower ones. Read gives 4 names, ReadWrite
// 10 and Everything 11; a level below Read gives an empty list.
QStringList permissions_of(Level level)
{
    QStringList out;
    if (level >= Level::Read)
        out << "Read"
            << "ReadProperties"
            << "ReadChildren"
            << "Browse";
    if (level >= Level::ReadWrite)
        out << "ReadWrite"
            << "Write"
            << "WriteProperties"
            << "AddChildren"
            << "RemoveChildren"
            << "Remove";
    if (level >= Level::Everything)
        out << "Everything";
    return out;
}

// The result is relative, and document_json() puts the base URL in front. A note is addressed
// through its title because its content is text, not a blob; a document with neither gives an
// empty string.
QString download_path(const Document& doc)
{
    const QString base = QStringLiteral("files/%1/%2/").arg(REPOSITORY, doc.uid);
    if (doc.type == QLatin1String("Note"))
        return base + "note:note/" + percent_encode_segment(doc.title);
    if (doc.blob)
        return base + "file:content/" + percent_encode_segment(doc.blob->name);
    return {};
}

QJsonObject document_json(const DocumentTree& tree, const Document& doc, const QString& user,
    const QString& base_url, const QStringList& enrichers)
{
    // Works on a copy, so the stored document stays unchanged. The inserts below replace stored
    // properties with the same key, so the document's own fields win.
    QJsonObject properties = doc.properties;
    properties.insert("dc:title", doc.title);
    properties.insert("dc:creator", doc.creator);
    properties.insert("dc:lastContributor", doc.last_contributor);
    properties.insert("dc:created", iso_date(doc.created_ms));
    properties.insert("dc:modified", iso_date(doc.modified_ms));
    properties.insert("uid:major_version", doc.major_version);
    properties.insert("uid:minor_version", doc.minor_version);
    if (doc.type == QLatin1String("Note")) {
        properties.insert("note:note", doc.note);
        properties.insert("note:mime_type", doc.note_mime_type);
    } else if (!DocumentTree::is_folderish_type(doc.type)) {
        const QString files_base
            = QStringLiteral("%1files/%2/%3/").arg(base_url, REPOSITORY, doc.uid);
        const auto blob_json = [](const Blob& blob, const QString& url) {
            return QJsonObject { { "name", blob.name }, { "mime-type", blob.mime_type },
                { "encoding", QJsonValue::Null }, { "digestAlgorithm", "MD5" },
                { "digest", blob.digest }, { "length", blob.length() }, { "data", url } };
        };
        // The key is present even without content, as an explicit null, so a reader can tell an
        // empty file from a folder, which has no such key.
        if (doc.blob)
            properties.insert("file:content", blob_json(*doc.blob, base_url + download_path(doc)));
        else
            properties.insert("file:content", QJsonValue::Null);
        QJsonArray files;
        for (size_t i = 0; i < doc.files.size(); ++i) {
            const Blob& blob = doc.files[i];
            // The index in the URL is the position in doc.files, so it must keep counting in the
            // same order as the array built here.
            const QString url = files_base + QStringLiteral("files:files/%1/file/").arg(i)
                + percent_encode_segment(blob.name);
            files.append(QJsonObject { { "file", blob_json(blob, url) } });
        }
        properties.insert("files:files", files);
    }

    const bool trashed = tree.effectively_trashed(doc.uid);
    QJsonObject out { { "entity-type", "document" }, { "repository", REPOSITORY },
        { "uid", doc.uid }, { "path", tree.path_of(doc.uid) }, { "type", doc.type },
        { "state", trashed ? "deleted" : "project" },
        { "parentRef", doc.parent_uid.isEmpty() ? QJsonValue::Null : QJsonValue(doc.parent_uid) },
        { "isCheckedOut", !doc.is_version }, { "isRecord", false }, { "isVersion", doc.is_version },
        { "isProxy", doc.is_proxy }, { "isTrashed", trashed }, { "title", doc.title },
        { "changeToken", QString::number(doc.change_token) },
        { "lastModified", iso_date(doc.modified_ms) }, { "properties", properties },
        { "facets", QJsonArray::fromStringList(DocumentTree::facets_of(doc.type)) } };
    if (doc.lock) {
        out.insert("lockOwner", doc.lock->owner);
        out.insert("lockCreated", iso_date(doc.lock->created_ms));
    }

    // Only enrichers that were asked for and are known here add something. Other names are
    // ignored, and with nothing added the whole contextParameters key is left out.
    QJsonObject context;
    for (const QString& enricher : enrichers) {
        if (enricher == QLatin1String("permissions")) {
            context.insert("permissions",
                QJsonArray::fromStringList(permissions_of(tree.level_for(doc.uid, user))));
        } else if (enricher == QLatin1String("hasFolderishChild")) {
            bool any = false;
            for (const QString& child : doc.children) {
                const Document* c = tree.get(child);
                // Trashed folders do not count, so a folder whose only subfolder is in the trash
                // answers false.
                any = any
                    || (DocumentTree::is_folderish_type(c->type)
                        && !tree.effectively_trashed(c->uid));
            }
            context.insert("hasFolderishChild", any);
        } else if (enricher == QLatin1String("subtypes")) {
            QJsonArray subtypes;
            for (const QString& type : DocumentTree::subtypes_of(doc.type))
                subtypes.append(QJsonObject { { "type", type },
                    { "facets", QJsonArray::fromStringList(DocumentTree::facets_of(type)) } });
            context.insert("subtypes", subtypes);
        }
    }
    if (!context.isEmpty())
        out.insert("contextParameters", context);
    return out;
}

// Built from the name alone, without looking the user up, so an unknown name gets an answer too.
// Only the exact name "Administrator" is an administrator; the comparison is case-sensitive.
QJsonObject user_json(const QString& name)
{
    return QJsonObject { { "entity-type", "user" }, { "id", name },
        { "isAdministrator", name == QLatin1String("Administrator") },
        { "properties",
            QJsonObject { { "username", name }, { "firstName", name }, { "lastName", QString() },
                { "email", name.toLower() + "@example.invalid" },
                { "groups",
                    QJsonArray { name == QLatin1String("Administrator") ? "administrators"
                                                                        : "members" } } } } };
}

// ----------------------------------------------------------------- file-system items

std::optional<QString> FileSystemView::uid_of_id(const QString& id)
{
    // An empty string means the top level, which has no document behind it. It differs from
    // nullopt, which means that the text is not a usable id.
    if (is_top_level_id(id))
        return QString();
    // Ids read "factory#repository#uid". Just the number of parts and a non-empty uid are checked,
    // so "x#y#AB12" gives "ab12".
    const QStringList parts = id.split(QLatin1Char('#'));
    if (parts.size() != 3 || parts[2].isEmpty())
        return std::nullopt;
    return parts[2].toLower();
}

// Drops each root that lies below another one. With roots A, A/B and C the result is A and C, and
// B is reached as an ordinary folder inside A.
QStringList FileSystemView::top_roots() const
{
    QStringList out;
    const QStringList roots = m_tree.roots_of(m_user);
    for (const QString& root : roots) {
        bool nested = false;
        for (const QString& other : roots)
            nested = nested || (other != root && m_tree.is_below(root, other));
        if (!nested)
            out.append(root);
    }
    return out;
}

// Relies on ancestors_of() running from the top down and ending with the document itself, so a
// root finds itself unless another root lies above it. Empty when no root covers the document.
QString FileSystemView::top_root_of(const QString& uid) const
{
    // The highest registered ancestor wins, so nested roots read as folders.
    for (const QString& ancestor : m_tree.ancestors_of(uid)) {
        if (m_tree.is_root_of(ancestor, m_user))
            return ancestor;
    }
    return {};
}

// item() calls this first, which is why it may then use the document and, for anything but folders
// and notes, its blob without testing them again. An unknown uid gives false.
bool FileSystemView::adaptable(const QString& uid) const
{
    const Document* doc = m_tree.get(uid);
    if (!doc || m_tree.effectively_trashed(uid) || m_tree.level_for(uid, m_user) < Level::Read)
        return false;
    // Published copies and versions are no one's files to synchronise.
    if (doc->is_proxy || doc->is_version)
        return false;
    // A file needs content to be a file-system item.
    if (!DocumentTree::is_folderish_type(doc->type) && doc->type != QLatin1String("Note")
        && !doc->blob)
        return false;
    return !top_root_of(uid).isEmpty();
}

// The id depends on the user's roots: a registered root nested in another gets an item id, and a
// document's id changes when a root is registered above it.
QString FileSystemView::id_of(const QString& uid) const
{
    const bool root = top_root_of(uid) == uid;
    return QStringLiteral("%1#%2#%3").arg(root ? ROOT_FACTORY : ITEM_FACTORY, REPOSITORY, uid);
}

// The user's own lock does not count, so the lock owner can go on editing.
bool FileSystemView::locked_by_other(const Document& doc) const
{
    return doc.lock && doc.lock->owner != m_user;
}

bool FileSystemView::can_write(const Document& doc) const
{
    return m_tree.level_for(doc.uid, m_user) >= Level::ReadWrite;
}

QJsonObject FileSystemView::top_level() const
{
    return QJsonObject { { "id", TOP_LEVEL_ID }, { "parentId", QJsonValue::Null },
        { "path", QStringLiteral("/") + TOP_LEVEL_ID }, { "name", "Quarmo Ferrow" },
        { "folder", true }, { "creator", "system" }, { "lastContributor", "system" },
        { "creationDate", 0 }, { "lastModificationDate", 0 }, { "canRename", false },
        { "canDelete", false }, { "canCreateChild", false }, { "canScrollDescendants", false },
        { "repositoryId", REPOSITORY } };
}

QJsonArray FileSystemView::top_level_children() const
{
    QJsonArray out;
    // A registered root can still be missing from the answer, for example while it is trashed,
    // because item() then gives nothing.
    for (const QString& root : top_roots()) {
        if (auto it = item(root))
            out.append(*it);
    }
    return out;
}

std::optional<QJsonObject> FileSystemView::item(const QString& uid) const
{
    if (!adaptable(uid))
        return std::nullopt;
    const Document& doc = *m_tree.get(uid);
    const QString root = top_root_of(uid);
    // Ids from the root down to the item make its path.
    QStringList chain;
    // With ancestors top, W, R, D, F and root R, R's own line has 3 entries, so mid(2) leaves R,
    // D, F. The last id is then the item's own and the one before it the parent's; a root is alone
    // in the chain and hangs under the top level.
    for (const QString& ancestor :
        m_tree.ancestors_of(uid).mid(m_tree.ancestors_of(root).size() - 1))
        chain.append(id_of(ancestor));
    const QString id = chain.last();
    const QString parent_id = chain.size() > 1 ? chain[chain.size() - 2] : QString(TOP_LEVEL_ID);
    const bool folder = DocumentTree::is_folderish_type(doc.type);
    // Another user's lock takes away rename, delete and update, but not canCreateChild, which
    // looks at the permission level alone. A root answers canDelete true whatever this value is.
    const bool writable = can_write(doc) && !locked_by_other(doc);

    QJsonObject out { { "id", id }, { "parentId", parent_id },
        { "path",
            QStringLiteral("/") + TOP_LEVEL_ID + QLatin1Char('/') + chain.join(QLatin1Char('/')) },
        { "folder", folder }, { "creator", doc.creator },
        { "lastContributor", doc.last_contributor }, { "creationDate", doc.created_ms },
        { "lastModificationDate", doc.modified_ms }, { "repositoryId", REPOSITORY },
        { "docUuid", doc.uid }, { "canRename", writable },
        { "canDelete", uid == root ? true : writable } };
    if (doc.lock)
        out.insert("lockInfo",
            QJsonObject { { "owner", doc.lock->owner }, { "created", doc.lock->created_ms } });
    if (folder) {
        out.insert("name", doc.title);
        out.insert("canCreateChild", can_write(doc));
        out.insert("canScrollDescendants", m_scroll);
    } else {
        QString digest;
        qint64 size = 0;
        if (doc.type == QLatin1String("Note")) {
            // Size and digest come from the UTF-8 bytes, not the characters: a note holding just
            // "é" has size 2.
            const QByteArray text = doc.note.toUtf8();
            digest = DocumentTree::make_blob(text, doc.title, doc.note_mime_type).digest;
            size = text.size();
            out.insert("name", doc.title);
        } else {
            digest = doc.blob->digest;
            size = doc.blob->length();
            out.insert("name", doc.blob->name);
        }
        out.insert("digest", digest);
        out.insert("digestAlgorithm", "md5");
        out.insert("downloadURL", download_path(doc));
        out.insert("size", size);
        out.insert("canUpdate", writable);
    }
    return out;
}

QJsonArray FileSystemView::children(const QString& uid) const
{
    QJsonArray out;
    const Document* doc = m_tree.get(uid);
    if (!doc)
        return out;
    for (const QString& child : doc->children) {
        if (auto it = item(child))
            out.append(*it);
    }
    return out;
}

std::vector<QString> FileSystemView::descendants(const QString& uid) const
{
    std::vector<QString> out;
    // Each document is judged by itself, so one that is filtered out does not hide its own
    // descendants.
    for (const Document* doc : m_tree.descendants(uid)) {
        if (adaptable(doc->uid))
            out.push_back(doc->uid);
    }
    return out;
}

// Lists every registered root, nested ones included, unlike top_roots(). The form is
// "repository:uid,repository:uid", or an empty string without roots.
QString FileSystemView::root_definitions() const
{
    QStringList parts;
    for (const QString& root : m_tree.roots_of(m_user))
        parts.append(QStringLiteral("%1:%2").arg(REPOSITORY, root));
    return parts.join(QLatin1Char(','));
}

QJsonObject FileSystemView::change_summary(qint64 lower_bound, int limit) const
{
    const QStringList roots = m_tree.roots_of(m_user);
    QJsonArray changes;
    bool too_many = false;
    for (const Event& event : m_tree.events()) {
        // The bound is exclusive: with 7, event 7 is skipped and event 8 is taken. Passing the
        // upperBound of one answer as the next lower bound therefore repeats nothing.
        if (event.id <= lower_bound)
            continue;
        if (!event.target_user.isEmpty() && event.target_user != m_user)
            continue;
        const bool root_event = !event.target_user.isEmpty();
        // This is the item as it stands now, not at the time of the event. Several events on one
        // document carry the same item, and all carry null once it is gone.
        std::optional<QJsonObject> current = item(event.doc_uid);
        if (!root_event) {
            // A deleted or moved-away document has no current item, so the recorded root users and
            // the old and new ancestors decide whether the event still concerns this user.
            bool relevant = current.has_value() || event.root_users.contains(m_user);
            for (const QStringList* line : { &event.ancestors, &event.former_ancestors }) {
                for (const QString& ancestor : *line)
                    relevant = relevant || roots.contains(ancestor);
            }
            if (!relevant)
                continue;
        }
        // Tested before adding, so exactly `limit` changes still fit. With a limit of 2, the third
        // relevant event sets the flag; skipped events do not count.
        if (changes.size() >= limit) {
            too_many = true;
            break;
        }
        QString event_id = event.event_id;
        // Moved out of every root: gone for this user.
        if (!current && event_id == QLatin1String("documentMoved"))
            event_id = QStringLiteral("deleted");
        QString item_id;
        if (current) {
            item_id = current->value("id").toString();
        } else {
            // Without an item the id is rebuilt from what is known of the document's role, so that
            // a removed root is reported under a root id.
            const bool was_root = root_event || event.root_users.contains(m_user)
                || m_tree.is_root_of(event.doc_uid, m_user);
            item_id = QStringLiteral("%1#%2#%3")
                          .arg(was_root ? ROOT_FACTORY : ITEM_FACTORY, REPOSITORY, event.doc_uid);
        }
        // A document can be hidden from the user yet still be in the tree; its title is then given
        // although the item is null.
        const Document* doc = m_tree.get(event.doc_uid);
        changes.append(QJsonObject { { "fileSystemItemId", item_id }, { "eventId", event_id },
            { "fileSystemItem", current ? QJsonValue(*current) : QJsonValue::Null },
            { "eventDate", event.date_ms }, { "docUuid", event.doc_uid },
            { "repositoryId", REPOSITORY },
            { "fileSystemItemName", doc ? QJsonValue(doc->title) : QJsonValue::Null } });
    }
    // A cut-off list is not sent. upperBound still names the last event, so continuing from it
    // passes over the changes dropped here.
    if (too_many)
        changes = QJsonArray {};
    return QJsonObject { { "activeSynchronizationRootDefinitions", root_definitions() },
        { "syncDate", DocumentTree::now_ms() }, { "upperBound", m_tree.last_event_id() },
        { "hasTooManyChanges", too_many }, { "fileSystemChanges", changes } };
}

} // namespace qmfake
