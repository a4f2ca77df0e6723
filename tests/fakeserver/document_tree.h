// The fake server's repository: an in-memory tree of documents with uids,
// paths, blobs, permissions, locks, the trash flag, each user's
// synchronisation roots and the event log that the change summary reads.
// Not thread-safe: the server guards it with its state mutex.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace qmfake {

// Permission levels, weakest first.
enum class Level { None = 0, Read = 1, ReadWrite = 2, Everything = 3 };
Level level_from(const QString& name);
QString level_name(Level level);

struct Blob
{
    std::shared_ptr<const QByteArray> data;
    QString name;
    QString mime_type;
    QString digest; // md5, lower-case hexadecimal
    qint64 length() const { return data ? data->size() : 0; }
};

struct Lock
{
    QString owner;
    qint64 created_ms = 0;
};

struct Document
{
    QString uid;
    QString parent_uid; // empty for the repository root
    QString name; // path segment, unique among its siblings
    QString type;
    QString title;
    bool trashed = false;
    qint64 created_ms = 0;
    qint64 modified_ms = 0;
    QString creator;
    QString last_contributor;
    std::optional<Blob> blob; // "file:content"
    std::vector<Blob> files; // "files:files": the attached files, "files:files/N/file"
    QString note; // "note:note" of a Note
    QString note_mime_type;
    std::optional<Lock> lock;
    QMap<QString, Level> acl; // principal ("*" for everyone) -> level
    bool block_inheritance = false;
    QJsonObject properties; // other properties written by clients
    int major_version = 0;
    int minor_version = 0;
    // A version is a frozen copy of a live document, in no folder's children;
    // a proxy is a published copy that a folder shows. Their properties
    // cannot be changed.
    bool is_version = false;
    bool is_proxy = false;
    QString source_uid; // the live document of a version, the document behind a proxy
    qint64 change_token = 0;
    std::vector<QString> children; // creation order
    QMap<QString, QString> child_by_name; // path segment -> uid
};

// One entry of the audit log. `ancestors` are the uids from the root down to
// the document when the event happened, so that a change below a folder that
// has since moved away is still reported to the users who synchronised it.
// A move also keeps the ancestors it left (`former_ancestors`): a document
// moved out of every root of a user still concerns that user.
struct Event
{
    qint64 id = 0;
    qint64 date_ms = 0;
    QString event_id;
    QString doc_uid;
    QString principal;
    QStringList ancestors;
    QStringList former_ancestors; // a move: the ancestors before it
    QString target_user; // root (un)registration: the user whose roots changed
    QStringList root_users; // users for whom the document was a root at that time
};

class DocumentTree
{
public:
    DocumentTree();

    // Facts about document types.
    static bool is_folderish_type(const QString& type);
    static QStringList facets_of(const QString& type);
    static QStringList subtypes_of(const QString& type);

    const Document* root() const { return get(m_root_uid); }
    const Document* get(const QString& uid) const;
    Document* get_mutable(const QString& uid);
    const Document* find_path(const QString& path) const;
    // A reference is a path when it starts with "/", a uid otherwise.
    const Document* resolve(const QString& ref) const;
    QString path_of(const QString& uid) const;
    QStringList ancestors_of(const QString& uid) const; // root first, uid last
    bool is_below(const QString& uid, const QString& ancestor_uid) const; // or equal
    std::vector<const Document*> all() const; // depth-first, parents first
    std::vector<const Document*> descendants(const QString& uid) const; // not itself

    // Mutations record their event and update modification fields.
    const Document& create(const QString& parent_uid, const QString& type, const QString& name,
        const QString& title, const QString& principal, std::optional<Blob> blob = {});
    static Blob make_blob(const QByteArray& data, const QString& name, const QString& mime_type);
    void set_blob(const QString& uid, const QByteArray& data, const QString& name,
        const QString& mime_type, const QString& principal);
    void set_note(const QString& uid, const QString& text, const QString& principal);
    // "files:files": a file added at the end, or the one at `index` replaced.
    void add_file(const QString& uid, const QByteArray& data, const QString& name,
        const QString& mime_type, const QString& principal);
    void set_file(const QString& uid, int index, const QByteArray& data, const QString& name,
        const QString& mime_type, const QString& principal);
    // The blob at a property path ("file:content", "files:files/N/file"); null
    // when the document has none there.
    static const Blob* blob_at(const Document& doc, const QString& xpath);
    // The index N of "files:files/N/file", -1 for another path.
    static int files_index(const QString& xpath);
    // A version of the live document: its major (else minor) number goes up
    // first and the version carries the numbers and the content of that moment.
    const Document& create_version(const QString& uid, bool major, const QString& principal);
    // A proxy in the folder showing the document as it is now.
    const Document& create_proxy(
        const QString& uid, const QString& parent_uid, const QString& principal);
    void set_title(const QString& uid, const QString& title, const QString& principal);
    // Renames a file's content (and its title when it was the old name).
    void set_file_name(const QString& uid, const QString& name, const QString& principal);
    void set_property(
        const QString& uid, const QString& key, const QJsonValue& value, const QString& principal);
    void move(const QString& uid, const QString& new_parent_uid, const QString& new_name,
        const QString& principal);
    void set_trashed(const QString& uid, bool trashed, const QString& principal);
    void remove(const QString& uid, const QString& principal);
    void set_lock(const QString& uid, std::optional<Lock> lock, const QString& principal);
    void set_permission(
        const QString& uid, const QString& principal_name, Level level, const QString& principal);
    void set_block_inheritance(const QString& uid, bool block, const QString& principal);

    // A name free among the children of `parent_uid` (the wanted one, or it
    // with a counter added), for the path segment of a new or moved document.
    QString free_name(const QString& parent_uid, const QString& wanted) const;
    static QString name_from_title(const QString& title);

    Level level_for(const QString& uid, const QString& user) const;
    bool is_admin(const QString& user) const { return m_admins.contains(user); }
    void set_admins(const QSet<QString>& admins) { m_admins = admins; }
    bool effectively_trashed(const QString& uid) const;

    // Synchronisation roots, per user.
    QStringList roots_of(const QString& user) const;
    bool is_root_of(const QString& uid, const QString& user) const;
    void set_root(const QString& uid, const QString& user, bool enabled);

    const std::vector<Event>& events() const { return m_events; }
    qint64 last_event_id() const { return m_events.empty() ? 0 : m_events.back().id; }
    void record(const QString& event_id, const QString& uid, const QString& principal,
        const QString& target_user = {});

    static qint64 now_ms();
    static QString new_uid();

private:
    void index_child(Document& parent, const Document& child);
    void unindex_child(Document& parent, const Document& child);

    std::map<QString, std::unique_ptr<Document>> m_docs;
    QString m_root_uid;
    QSet<QString> m_admins;
    std::map<QString, QStringList> m_roots; // user -> root uids, registration order
    std::vector<Event> m_events;
};

} // namespace qmfake
