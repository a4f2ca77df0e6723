// The repository tree of the fake server (see document_tree.h).
#include "document_tree.h"

#include <algorithm>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

namespace qmfake {

// Matching is exact and case-sensitive. An unrecognised or empty name gives None, so a misspelt
// level grants nothing.
Level level_from(const QString& name)
{
    if (name == QLatin1String("Read"))
        return Level::Read;
    if (name == QLatin1String("ReadWrite"))
        return Level::ReadWrite;
    if (name == QLatin1String("Everything"))
        return Level::Everything;
    return Level::None;
}

QString level_name(Level level)
{
    switch (level) {
    case Level::Read:
        return QStringLiteral("Read");
    case Level::ReadWrite:
        return QStringLiteral("ReadWrite");
    case Level::Everything:
        return QStringLiteral("Everything");
    default:
        return QStringLiteral("None");
    }
}

namespace {

// Membership steers three things: the facets, the allowed subtypes and, in create, whether a
// document starts with a minor version. A new container type has to be added here to be treated as
// a folder.
const QSet<QString>& folderish_types()
{
    static const QSet<QString> types { "Root", "Domain", "WorkspaceRoot", "UserWorkspacesRoot",
        "Workspace", "Folder", "OrderedFolder", "Section" };
    return types;
}

} // namespace

DocumentTree::DocumentTree()
{
    // The root is built by hand because create needs an existing parent. Its parent_uid stays
    // empty, which ends every upward walk, and no event is recorded, so the log starts empty.
    auto root = std::make_unique<Document>();
    root->uid = new_uid();
    root->type = QStringLiteral("Root");
    root->created_ms = root->modified_ms = now_ms();
    root->creator = root->last_contributor = QStringLiteral("system");
    // This entry is the last one level_for can reach on its way up, so it sets the default for
    // users whom no closer entry covers.
    root->acl.insert(QStringLiteral("*"), Level::ReadWrite);
    m_root_uid = root->uid;
    m_docs.emplace(root->uid, std::move(root));
}

bool DocumentTree::is_folderish_type(const QString& type)
{
    return folderish_types().contains(type);
}

QStringList DocumentTree::facets_of(const QString& type)
{
    // The specific types are tested before the general folderish case because they belong to that
    // set too; tested later, they would get the facets of an ordinary folder.
    if (type == QLatin1String("Root") || type == QLatin1String("Domain")
        || type == QLatin1String("WorkspaceRoot") || type == QLatin1String("UserWorkspacesRoot"))
        return { "Folderish", "HiddenInCreation" };
    // Where documents are published: folderish, but holding proxies only.
    if (type == QLatin1String("Section"))
        return { "Folderish", "SuperSpace", "MasterPublishSpace" };
    if (is_folderish_type(type))
        return { "Folderish", "SuperSpace" };
    if (type == QLatin1String("Note"))
        return { "Versionable", "Publishable", "Commentable" };
    return { "Downloadable", "Versionable", "Publishable", "Commentable" };
}

// Lists the types a container offers for creation. As in facets_of, special containers come before
// the folderish fallback; non-folderish types get an empty list. create does not consult this
// list.
QStringList DocumentTree::subtypes_of(const QString& type)
{
    if (type == QLatin1String("Root"))
        return { "Domain" };
    if (type == QLatin1String("Domain"))
        return { "WorkspaceRoot" };
    if (type == QLatin1String("WorkspaceRoot"))
        return { "Workspace" };
    if (type == QLatin1String("UserWorkspacesRoot"))
        return {};
    if (type == QLatin1String("Section"))
        return { "Section" };
    if (is_folderish_type(type))
        return { "Folder", "OrderedFolder", "File", "Note", "Picture" };
    return {};
}

// An unknown uid gives null, and so does the empty parent_uid of the root, which is how the loops
// over parents stop. The document belongs to m_docs, so the pointer holds until remove erases that
// entry.
const Document* DocumentTree::get(const QString& uid) const
{
    auto it = m_docs.find(uid);
    return it == m_docs.end() ? nullptr : it->second.get();
}

// Changes made through this pointer do not record an event or update the modification fields by
// themselves; the mutating methods do both around it.
Document* DocumentTree::get_mutable(const QString& uid)
{
    auto it = m_docs.find(uid);
    return it == m_docs.end() ? nullptr : it->second.get();
}

// Descends from the root one segment at a time through child_by_name. Versions are in no such map,
// so a path leads to the live document and not to them.
const Document* DocumentTree::find_path(const QString& path) const
{
    if (!path.startsWith(QLatin1Char('/')))
        return nullptr;
    const Document* doc = root();
    // Empty parts are skipped, so "/" yields the root itself and "/a//b/" is read as "/a/b".
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        auto it = doc->child_by_name.constFind(segment);
        if (it == doc->child_by_name.constEnd())
            return nullptr;
        doc = get(it.value());
    }
    return doc;
}

const Document* DocumentTree::resolve(const QString& ref) const
{
    if (ref.startsWith(QLatin1Char('/')))
        return find_path(ref);
    // new_uid produces lower-case uids and the map lookup is case-sensitive, so a reference in
    // upper case is folded first.
    return get(ref.toLower());
}

// Collects names while climbing to the root, which adds no segment because it has no parent. A
// document "c" in "b" under the root gives "/b/c"; the root gives "/", and so does an unknown uid.
QString DocumentTree::path_of(const QString& uid) const
{
    QStringList segments;
    for (const Document* doc = get(uid); doc && !doc->parent_uid.isEmpty();
         doc = get(doc->parent_uid))
        segments.prepend(doc->name);
    return QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

// Prepending while climbing puts the root first. An unknown uid gives an empty list, so record has
// to run while the document is still in m_docs.
QStringList DocumentTree::ancestors_of(const QString& uid) const
{
    QStringList chain;
    for (const Document* doc = get(uid); doc; doc = get(doc->parent_uid))
        chain.prepend(doc->uid);
    return chain;
}

// The walk starts at the document itself, so equal uids count as below. move relies on this to
// refuse a document as its own new parent.
bool DocumentTree::is_below(const QString& uid, const QString& ancestor_uid) const
{
    for (const Document* doc = get(uid); doc; doc = get(doc->parent_uid)) {
        if (doc->uid == ancestor_uid)
            return true;
    }
    return false;
}

std::vector<const Document*> DocumentTree::all() const
{
    // Only what hangs in some folder's children is reached, so versions are left out although
    // m_docs holds them.
    std::vector<const Document*> out { root() };
    auto below = descendants(m_root_uid);
    out.insert(out.end(), below.begin(), below.end());
    return out;
}

std::vector<const Document*> DocumentTree::descendants(const QString& uid) const
{
    std::vector<const Document*> out;
    const Document* start = get(uid);
    if (!start)
        return out;
    // Iterative walk: deep trees must not exhaust the stack.
    std::vector<const Document*> stack;
    // Children are pushed in reverse so that they pop in creation order. With children a and b,
    // where a holds a1, the stack starts as b, a; the result is a, a1, b.
    for (auto it = start->children.rbegin(); it != start->children.rend(); ++it)
        stack.push_back(get(*it));
    while (!stack.empty()) {
        const Document* doc = stack.back();
        stack.pop_back();
        out.push_back(doc);
        for (auto it = doc->children.rbegin(); it != doc->children.rend(); ++it)
            stack.push_back(get(*it));
    }
    return out;
}

// Turns a title into a usable path segment. A slash would split into two segments in find_path, so
// " a/b " becomes "a-b"; blank titles and the two dot names become "untitled".
QString DocumentTree::name_from_title(const QString& title)
{
    QString name = title.trimmed();
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("untitled");
    return name;
}

QString DocumentTree::free_name(const QString& parent_uid, const QString& wanted) const
{
    const Document* parent = get(parent_uid);
    if (!parent || !parent->child_by_name.contains(wanted))
        return wanted;
    // The counter goes after the whole name, extension included: with "a.txt" and "a.txt.1" taken,
    // the result is "a.txt.2". The loop ends because a folder has finitely many children.
    for (int n = 1;; ++n) {
        QString candidate = wanted + QLatin1Char('.') + QString::number(n);
        if (!parent->child_by_name.contains(candidate))
            return candidate;
    }
}

// The ordered list and the name map must change together. The child's name has to be free
// beforehand, as inserting a taken one would redirect that name to the new uid; callers get it
// from free_name.
void DocumentTree::index_child(Document& parent, const Document& child)
{
    parent.children.push_back(child.uid);
    parent.child_by_name.insert(child.name, child.uid);
}

// Looks the map entry up by the child's current name, so it must run before the child is renamed.
void DocumentTree::unindex_child(Document& parent, const Document& child)
{
    parent.children.erase(std::remove(parent.children.begin(), parent.children.end(), child.uid),
        parent.children.end());
    parent.child_by_name.remove(child.name);
}

Blob DocumentTree::make_blob(const QByteArray& data, const QString& name, const QString& mime_type)
{
    Blob blob;
    // The bytes are shared and immutable, so copying a Document for a version or proxy does not
    // duplicate them. New content means a new Blob, which leaves earlier copies as they were.
    blob.data = std::make_shared<const QByteArray>(data);
    blob.name = name;
    blob.mime_type = mime_type.isEmpty() ? QStringLiteral("application/octet-stream") : mime_type;
    blob.digest
        = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    return blob;
}

// Throws before anything changes when the parent is unknown. The returned reference stays valid
// while the document remains in the tree, since the map owns it through a pointer.
const Document& DocumentTree::create(const QString& parent_uid, const QString& type,
    const QString& name, const QString& title, const QString& principal, std::optional<Blob> blob)
{
    Document* parent = get_mutable(parent_uid);
    if (!parent)
        throw std::invalid_argument("no such parent");
    auto doc = std::make_unique<Document>();
    doc->uid = new_uid();
    doc->parent_uid = parent_uid;
    // An empty name falls back to the title, and either one is cleaned before a free variant is
    // sought. The stored name can therefore differ from the one requested.
    doc->name = free_name(parent_uid, name_from_title(name.isEmpty() ? title : name));
    doc->type = type;
    doc->title = title;
    doc->created_ms = doc->modified_ms = now_ms();
    doc->creator = doc->last_contributor = principal;
    doc->change_token = 1;
    // A document with content starts at 0.1 and a folder at 0.0.
    doc->minor_version = is_folderish_type(type) ? 0 : 1;
    doc->blob = std::move(blob);
    // Taken before the pointer is moved into the map, which leaves doc null; the object itself
    // keeps its address.
    Document& ref = *doc;
    index_child(*parent, ref);
    // Has to precede record, which finds the ancestors by looking this uid up in m_docs.
    m_docs.emplace(ref.uid, std::move(doc));
    record(QStringLiteral("documentCreated"), ref.uid, principal);
    return ref;
}

namespace {

// Marks a change of content or place. Lock and permission changes raise only the change token,
// leaving the modification date and last contributor alone.
void touch(Document& doc, const QString& principal)
{
    doc.modified_ms = DocumentTree::now_ms();
    doc.last_contributor = principal;
    ++doc.change_token;
}

} // namespace

void DocumentTree::set_blob(const QString& uid, const QByteArray& data, const QString& name,
    const QString& mime_type, const QString& principal)
{
    Document* doc = get_mutable(uid);
    // The old Blob is replaced as a whole, so versions and proxies copied earlier keep the
    // previous content.
    doc->blob = make_blob(data, name, mime_type);
    ++doc->minor_version;
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::set_note(const QString& uid, const QString& text, const QString& principal)
{
    Document* doc = get_mutable(uid);
    doc->note = text;
    // A type that is already set survives a change of text; plain text is only the starting value.
    if (doc->note_mime_type.isEmpty())
        doc->note_mime_type = QStringLiteral("text/plain");
    ++doc->minor_version;
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::add_file(const QString& uid, const QByteArray& data, const QString& name,
    const QString& mime_type, const QString& principal)
{
    Document* doc = get_mutable(uid);
    doc->files.push_back(make_blob(data, name, mime_type));
    ++doc->minor_version;
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::set_file(const QString& uid, int index, const QByteArray& data,
    const QString& name, const QString& mime_type, const QString& principal)
{
    Document* doc = get_mutable(uid);
    // at() throws std::out_of_range for an index past the end, and a negative one becomes a huge
    // size_t and throws as well. This happens before the version number or the log is changed.
    doc->files.at(static_cast<size_t>(index)) = make_blob(data, name, mime_type);
    ++doc->minor_version;
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

int DocumentTree::files_index(const QString& xpath)
{
    // The anchors demand that the whole path match: "files:files/2/file" gives 2, while
    // "files:files/2" gives -1.
    static const QRegularExpression form(QStringLiteral("\\Afiles:files/(\\d+)/file\\z"));
    const QRegularExpressionMatch m = form.match(xpath);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Points into the document, so the result must not be kept across a change to its blob or attached
// files. A path of another form yields index -1 and ends as null, like an index past the last
// file.
const Blob* DocumentTree::blob_at(const Document& doc, const QString& xpath)
{
    // "blobholder:0" is the document's main file, wherever its type keeps it.
    if (xpath == QLatin1String("file:content") || xpath == QLatin1String("blobholder:0"))
        return doc.blob ? &*doc.blob : nullptr;
    const int index = files_index(xpath);
    if (index >= 0 && static_cast<size_t>(index) < doc.files.size())
        return &doc.files[static_cast<size_t>(index)];
    return nullptr;
}

const Document& DocumentTree::create_version(
    const QString& uid, bool major, const QString& principal)
{
    Document* live = get_mutable(uid);
    // The live document is renumbered before it is copied, so both carry the same number. From
    // 1.2, a minor version makes 1.3 and a major one 2.0.
    if (major) {
        ++live->major_version;
        live->minor_version = 0;
    } else {
        ++live->minor_version;
    }
    auto version = std::make_unique<Document>(*live);
    version->uid = new_uid();
    version->is_version = true;
    version->source_uid = uid;
    // The lock and the children stay with the live document. Had the child lists been kept,
    // walking down from the version would reach the live folder's contents.
    version->lock.reset();
    version->children.clear();
    version->child_by_name.clear();
    Document& ref = *version;
    // In the live document's folder for its path and rights, but none of its children.
    m_docs.emplace(ref.uid, std::move(version));
    // The event names the live document, whereas the returned reference is the version.
    record(QStringLiteral("documentCheckedIn"), uid, principal);
    return ref;
}

const Document& DocumentTree::create_proxy(
    const QString& uid, const QString& parent_uid, const QString& principal)
{
    const Document* source = get(uid);
    Document* parent = get_mutable(parent_uid);
    if (!source || !parent)
        throw std::invalid_argument("no such document");
    // A full copy, so later edits to the source do not show in the proxy until another one is
    // made.
    auto proxy = std::make_unique<Document>(*source);
    proxy->uid = new_uid();
    proxy->parent_uid = parent_uid;
    proxy->name = free_name(parent_uid, source->name);
    proxy->is_proxy = true;
    proxy->source_uid = uid;
    proxy->lock.reset();
    proxy->children.clear();
    proxy->child_by_name.clear();
    // With no entries of its own and no blocking, the proxy takes its rights from the folder it is
    // published in, through the parent walk in level_for.
    proxy->acl.clear();
    proxy->block_inheritance = false;
    Document& ref = *proxy;
    // Unlike a version, a proxy is listed in its folder and can be reached by path.
    index_child(*parent, ref);
    m_docs.emplace(ref.uid, std::move(proxy));
    record(QStringLiteral("documentProxyPublished"), ref.uid, principal);
    return ref;
}

void DocumentTree::set_title(const QString& uid, const QString& title, const QString& principal)
{
    Document* doc = get_mutable(uid);
    doc->title = title;
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::set_file_name(const QString& uid, const QString& name, const QString& principal)
{
    Document* doc = get_mutable(uid);
    if (doc->blob) {
        // Compared before the blob is renamed, while the old name is still there. Renaming "a.txt"
        // to "b.txt" also changes a title "a.txt" but leaves "Report". The path segment keeps its
        // value either way.
        if (doc->title == doc->blob->name)
            doc->title = name;
        doc->blob->name = name;
    } else {
        doc->title = name;
    }
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::set_property(
    const QString& uid, const QString& key, const QJsonValue& value, const QString& principal)
{
    Document* doc = get_mutable(uid);
    // An existing value under the same key is replaced. The key is stored as given and does not
    // reach dedicated fields such as title or note.
    doc->properties.insert(key, value);
    touch(*doc, principal);
    record(QStringLiteral("documentModified"), uid, principal);
}

void DocumentTree::move(const QString& uid, const QString& new_parent_uid, const QString& new_name,
    const QString& principal)
{
    Document* doc = get_mutable(uid);
    Document* old_parent = doc ? get_mutable(doc->parent_uid) : nullptr;
    Document* new_parent = get_mutable(new_parent_uid);
    // The root has no parent, so it is refused here along with unknown uids. The last test keeps a
    // folder out of its own subtree, which would form a cycle and make the parent walks endless.
    if (!old_parent || !new_parent || is_below(new_parent_uid, uid))
        throw std::invalid_argument("invalid move");
    // Read before parent_uid changes, because the chain is computed from the current links.
    const QStringList former = ancestors_of(uid);
    // Must come before the renaming, as it uses the old name. It also frees that name: moving "a"
    // within its own folder keeps "a" instead of yielding "a.1".
    unindex_child(*old_parent, *doc);
    doc->parent_uid = new_parent_uid;
    doc->name
        = free_name(new_parent_uid, name_from_title(new_name.isEmpty() ? doc->name : new_name));
    index_child(*new_parent, *doc);
    touch(*doc, principal);
    record(QStringLiteral("documentMoved"), uid, principal);
    // record has just appended the move, so the last event is the one to complete.
    m_events.back().former_ancestors = former;
}

void DocumentTree::set_trashed(const QString& uid, bool trashed, const QString& principal)
{
    Document* doc = get_mutable(uid);
    // The whole subtree follows, as a trashed folder's content is gone too.
    doc->trashed = trashed;
    touch(*doc, principal);
    // Descendants take the flag without a new date, token or event of their own. Restoring a
    // folder thus also clears the flag on items that had been trashed separately.
    for (const Document* below : descendants(uid))
        get_mutable(below->uid)->trashed = trashed;
    record(
        trashed ? QStringLiteral("deleted") : QStringLiteral("documentUntrashed"), uid, principal);
}

void DocumentTree::remove(const QString& uid, const QString& principal)
{
    Document* doc = get_mutable(uid);
    if (!doc || uid == m_root_uid)
        throw std::invalid_argument("cannot remove");
    // Recorded first, while the ancestors and the users' roots can still be looked up. The event
    // id is the same one set_trashed uses for trashing.
    record(QStringLiteral("deleted"), uid, principal);
    // The uids are copied out because the pointers from descendants become invalid once the
    // entries are erased below.
    std::vector<QString> gone { uid };
    for (const Document* below : descendants(uid))
        gone.push_back(below->uid);
    unindex_child(*get_mutable(doc->parent_uid), *doc);
    // Roots inside the removed subtree are dropped for every user, without separate unregistration
    // events, so roots_of does not return uids that no longer exist.
    for (auto& [user, roots] : m_roots) {
        for (const QString& g : gone)
            roots.removeAll(g);
    }
    for (const QString& g : gone)
        m_docs.erase(g);
}

// An empty optional unlocks. A lock already present is replaced without comparing its owner.
void DocumentTree::set_lock(const QString& uid, std::optional<Lock> lock, const QString& principal)
{
    Document* doc = get_mutable(uid);
    const bool locking = lock.has_value();
    doc->lock = std::move(lock);
    ++doc->change_token;
    record(locking ? QStringLiteral("documentLocked") : QStringLiteral("documentUnlocked"), uid,
        principal);
}

void DocumentTree::set_permission(
    const QString& uid, const QString& principal_name, Level level, const QString& principal)
{
    Document* doc = get_mutable(uid);
    // While rights are inherited, None deletes the entry and the user falls back to what applies
    // above. With inheritance blocked it is stored, so it can deny a user even where the same
    // document grants "*" Read.
    if (level == Level::None && !doc->block_inheritance)
        doc->acl.remove(principal_name);
    else
        doc->acl.insert(principal_name, level);
    ++doc->change_token;
    record(QStringLiteral("securityUpdated"), uid, principal);
}

// The document's own entries are kept; only the climb to its parents is switched on or off.
void DocumentTree::set_block_inheritance(const QString& uid, bool block, const QString& principal)
{
    Document* doc = get_mutable(uid);
    doc->block_inheritance = block;
    ++doc->change_token;
    record(QStringLiteral("securityUpdated"), uid, principal);
}

Level DocumentTree::level_for(const QString& uid, const QString& user) const
{
    if (m_admins.contains(user))
        return Level::Everything;
    // The closest entry naming the user (or everyone) wins; a blocked
    // inheritance stops the walk at that document.
    for (const Document* doc = get(uid); doc; doc = get(doc->parent_uid)) {
        // The user's own entry is tried before "*" on the same document, but nearness counts more
        // than strength. With "*" at ReadWrite on the root and ann at Read on a folder, ann gets
        // Read below that folder.
        auto own = doc->acl.constFind(user);
        if (own != doc->acl.constEnd())
            return own.value();
        auto everyone = doc->acl.constFind(QStringLiteral("*"));
        if (everyone != doc->acl.constEnd())
            return everyone.value();
        // Checked after both lookups, so entries on the blocking document itself still apply.
        if (doc->block_inheritance)
            return Level::None;
    }
    return Level::None;
}

// Climbs the parents as well, so a document created in or moved into a trashed folder counts as
// trashed though its own flag is false.
bool DocumentTree::effectively_trashed(const QString& uid) const
{
    for (const Document* doc = get(uid); doc; doc = get(doc->parent_uid)) {
        if (doc->trashed)
            return true;
    }
    return false;
}

QStringList DocumentTree::roots_of(const QString& user) const
{
    // Uses find because operator[] would add an empty entry for an unknown user, which a const
    // method cannot do.
    auto it = m_roots.find(user);
    return it == m_roots.end() ? QStringList {} : it->second;
}

bool DocumentTree::is_root_of(const QString& uid, const QString& user) const
{
    auto it = m_roots.find(user);
    return it != m_roots.end() && it->second.contains(uid);
}

void DocumentTree::set_root(const QString& uid, const QString& user, bool enabled)
{
    QStringList& roots = m_roots[user];
    // Asking for the state that already holds changes nothing and logs nothing, so repeated calls
    // leave no duplicate roots or events.
    if (enabled == roots.contains(uid))
        return;
    if (enabled) {
        // Appended before recording, so that the event's root_users already includes this user.
        roots.append(uid);
        record(QStringLiteral("rootRegistered"), uid, user, user);
    } else {
        // Recorded while still a root, so the change names the root's item id.
        record(QStringLiteral("rootUnregistered"), uid, user, user);
        roots.removeAll(uid);
    }
}

void DocumentTree::record(const QString& event_id, const QString& uid, const QString& principal,
    const QString& target_user)
{
    Event event;
    // Ids start at 1 and rise by one with each event, matching the order of the log.
    event.id = last_event_id() + 1;
    // Dates never go backwards, so that "most recent first" is well defined.
    event.date_ms = std::max(now_ms(), m_events.empty() ? 0 : m_events.back().date_ms);
    event.event_id = event_id;
    event.doc_uid = uid;
    event.principal = principal;
    // Ancestors and root users are stored as they are now, since later moves, removals and root
    // changes would alter the answer.
    event.ancestors = ancestors_of(uid);
    event.target_user = target_user;
    for (const auto& [user, roots] : m_roots) {
        if (roots.contains(uid))
            event.root_users.append(user);
    }
    m_events.push_back(std::move(event));
}

qint64 DocumentTree::now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString DocumentTree::new_uid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace qmfake
