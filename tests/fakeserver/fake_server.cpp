// The public face of the fake server (see fake_server.h): start, stop and
// the direct set-up and inspection calls that tests use.
#include "fake_server.h"

#include "server.h"
#include "views.h"

#include <stdexcept>

namespace qmfake {

namespace {

// Turns an omitted user ({} in the header's defaults) into OTHER_USER, so a set-up call that names
// nobody counts as somebody else's change.
QString author_or_default(const QString& user)
{
    return user.isEmpty() ? QString(OTHER_USER) : user;
}

// Resolves a path or uid, or throws std::invalid_argument naming the ref, so callers need no null
// check. It takes no lock: the caller must hold State::mutex before the call and for as long as it
// uses the reference, which points into the tree.
const Document& need(const DocumentTree& tree, const QString& ref)
{
    const Document* doc = tree.resolve(ref);
    if (!doc)
        throw std::invalid_argument("no document " + ref.toStdString());
    return *doc;
}

} // namespace

FakeServer::FakeServer(Options options)
    : m_server(std::make_unique<Server>(std::move(options)))
{
    // If start() throws, the constructor fails and ~FakeServer() does not run; only the unique_ptr
    // then cleans up the Server.
    m_server->start();
}

FakeServer::~FakeServer()
{
    // Server::stop() has to accept repeated calls: main() stops the server itself and this
    // destructor then does so again.
    stop();
}

QString FakeServer::url() const
{
    return m_server->url();
}

int FakeServer::port() const
{
    return m_server->port();
}

void FakeServer::stop()
{
    m_server->stop();
}

void FakeServer::restart()
{
    m_server->restart();
}

QString FakeServer::ca_bundle_path() const
{
    // Without TLS material tls() is null; this and the next three getters then return an empty
    // string instead of following the pointer.
    return m_server->tls() ? m_server->tls()->ca_cert : QString();
}

QString FakeServer::server_cert_path() const
{
    return m_server->tls() ? m_server->tls()->server_cert : QString();
}

QString FakeServer::client_cert_path() const
{
    return m_server->tls() ? m_server->tls()->client_cert : QString();
}

QString FakeServer::client_key_path() const
{
    return m_server->tls() ? m_server->tls()->client_key : QString();
}

void FakeServer::publish_update_file(const QString& path, const QByteArray& content)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // A second call for the same path swaps in a new buffer and leaves the old one alone, so code
    // that copied the earlier pointer keeps reading the earlier bytes.
    st.update_files[path] = std::make_shared<const QByteArray>(content);
}

QJsonArray FakeServer::collected() const
{
    // No lock is taken here, nor in tree() and events(): the whole State goes to the helper.
    // std::mutex is not recursive, so a lock added here would deadlock if the helper takes it too.
    return collected_json(m_server->state());
}

QString FakeServer::collector_url() const
{
    return m_server->url() + QStringLiteral("collect");
}

QString FakeServer::update_site_url() const
{
    return m_server->url() + QStringLiteral("update-site");
}

QString FakeServer::create_folder(const QString& path, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The uid is copied into the return value before the lock_guard is destroyed, so the reference
    // from ensure_folder() is not read outside the lock.
    return st.ensure_folder(path, author_or_default(user)).uid;
}

QString FakeServer::create_folder_of_type(
    const QString& path, const QString& type, const QString& user)
{
    // Checked before ensure_folder() runs, so a wrong type throws with the tree unchanged.
    if (!DocumentTree::is_folderish_type(type))
        throw std::invalid_argument("not a folderish type: " + type.toStdString());
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Splits at the last slash: "/a/b/c" has it at index 4, which gives the name "c" and the
    // parent "/a/b".
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const Document& parent = st.ensure_folder(path.left(slash), author_or_default(user));
    // An existing child is an error whatever its type. Parents that ensure_folder() has just made
    // stay in the tree when this throws.
    if (parent.child_by_name.contains(name))
        throw std::invalid_argument("already exists: " + path.toStdString());
    return st.tree->create(parent.uid, type, name, name, author_or_default(user)).uid;
}

QString FakeServer::create_file(const QString& path, const QByteArray& content, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.put_file(path, content, author_or_default(user)).uid;
}

QString FakeServer::create_note(const QString& path, const QString& text, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const Document& parent = st.ensure_folder(path.left(slash), author_or_default(user));
    const Document& doc = st.tree->create(parent.uid, "Note", name, name, author_or_default(user));
    // create() hands back a const reference, so the field is set through get_mutable(). That
    // reference is read again below, so the document must stay at its address through these calls.
    st.tree->get_mutable(doc.uid)->note_mime_type = QStringLiteral("text/plain");
    st.tree->set_note(doc.uid, text, author_or_default(user));
    return doc.uid;
}

void FakeServer::update_file(const QString& ref, const QByteArray& content, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document& doc = need(*st.tree, ref);
    // An existing blob passes on its file name and MIME type; without one the title serves as file
    // name and the MIME type is empty. Both are copies, so they stay intact while set_blob()
    // replaces their source.
    const QString name = doc.blob ? doc.blob->name : doc.title;
    const QString mime = doc.blob ? doc.blob->mime_type : QString();
    st.tree->set_blob(doc.uid, content, name, mime, author_or_default(user));
}

void FakeServer::rename(const QString& ref, const QString& title, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document& doc = need(*st.tree, ref);
    if (doc.blob)
        st.tree->set_file_name(doc.uid, title, author_or_default(user));
    else
        st.tree->set_title(doc.uid, title, author_or_default(user));
}

void FakeServer::move(const QString& ref, const QString& new_parent_ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document& doc = need(*st.tree, ref);
    // Both refs are resolved before the tree's move() starts, so an unknown document or target
    // throws with nothing moved. A missing target folder is not created.
    st.tree->move(doc.uid, need(*st.tree, new_parent_ref).uid, {}, author_or_default(user));
}

void FakeServer::trash(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->set_trashed(need(*st.tree, ref).uid, true, author_or_default(user));
}

void FakeServer::remove(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->remove(need(*st.tree, ref).uid, author_or_default(user));
}

void FakeServer::lock(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The user is both the owner and the one who acts, and is stored as given, without the
    // OTHER_USER default that unlock() applies.
    st.tree->set_lock(need(*st.tree, ref).uid, Lock { user, DocumentTree::now_ms() }, user);
}

void FakeServer::unlock(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->set_lock(need(*st.tree, ref).uid, std::nullopt, author_or_default(user));
}

int FakeServer::attach_file(
    const QString& ref, const QString& name, const QByteArray& content, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document& doc = need(*st.tree, ref);
    st.tree->add_file(doc.uid, content, name, {}, author_or_default(user));
    // doc refers to the stored document, so the size already counts the new file: two files before
    // become three, and 2 is returned. This needs add_file() to append at the end and to leave the
    // document at its address.
    return static_cast<int>(doc.files.size()) - 1;
}

QString FakeServer::create_version(const QString& ref, bool major, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.tree->create_version(need(*st.tree, ref).uid, major, author_or_default(user)).uid;
}

QString FakeServer::create_proxy(const QString& ref, const QString& folder, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The folder is made first, so it is there even when an unknown ref makes the next line throw.
    const Document& parent = st.ensure_folder(folder, author_or_default(user));
    return st.tree->create_proxy(need(*st.tree, ref).uid, parent.uid, author_or_default(user)).uid;
}

void FakeServer::set_permission(const QString& ref, const QString& principal, const QString& level)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->set_permission(need(*st.tree, ref).uid, principal, level_from(level), OTHER_USER);
}

void FakeServer::block_inheritance(const QString& ref, bool block)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->set_block_inheritance(need(*st.tree, ref).uid, block, OTHER_USER);
}

void FakeServer::register_root(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Roots are kept per user, so the name is passed as given and not replaced by OTHER_USER.
    st.tree->set_root(need(*st.tree, ref).uid, user, true);
}

void FakeServer::unregister_root(const QString& ref, const QString& user)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.tree->set_root(need(*st.tree, ref).uid, user, false);
}

std::optional<QString> FakeServer::uid_of(const QString& path) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document* doc = st.tree->find_path(path);
    return doc ? std::optional<QString>(doc->uid) : std::nullopt;
}

QString FakeServer::path_of(const QString& uid) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.tree->get(uid) ? st.tree->path_of(uid) : QString();
}

QStringList FakeServer::roots_of(const QString& user) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    QStringList paths;
    for (const QString& uid : st.tree->roots_of(user))
        paths << st.tree->path_of(uid);
    return paths;
}

QString FakeServer::lock_owner_of(const QString& ref) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // resolve() is used instead of need(), so an unknown ref gives the same empty answer as an
    // unlocked document.
    const Document* doc = st.tree->resolve(ref);
    return doc && doc->lock ? doc->lock->owner : QString();
}

QByteArray FakeServer::content_of(const QString& ref) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const Document& doc = need(*st.tree, ref);
    // A note's content is its text, kept apart from the blob, so the type is tested first. Other
    // documents return a copy of their blob's bytes, or nothing without a blob.
    if (doc.type == QLatin1String("Note"))
        return doc.note.toUtf8();
    return doc.blob ? *doc.blob->data : QByteArray();
}

QString FakeServer::fs_item_id(const QString& ref, const QString& user) const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return FileSystemView(*st.tree, user, st.options.scroll_descendants)
        .id_of(need(*st.tree, ref).uid);
}

QString FakeServer::personal_workspace_path(const QString& user) const
{
    return m_server->state().workspace_path(user);
}

QJsonArray FakeServer::tree() const
{
    return tree_json(m_server->state());
}

QJsonArray FakeServer::events() const
{
    return events_json(m_server->state());
}

std::vector<LoggedRequest> FakeServer::requests() const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    std::vector<LoggedRequest> out;
    out.reserve(st.requests.size());
    for (const RequestRecord& record : st.requests)
        out.push_back(record.logged());
    return out;
}

void FakeServer::clear_requests()
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.requests.clear();
    // Raised under the same lock as the clear, so a reader that takes the mutex sees either the
    // old list with the old number or the empty list with the new one.
    ++st.requests_generation;
}

void FakeServer::add_fault(const Fault& fault)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.faults.push_back(fault);
}

void FakeServer::clear_faults()
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.faults.clear();
}

QString FakeServer::create_task(const QJsonObject& task)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.add_task(task);
}

void FakeServer::end_task(const QString& id)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The task is only marked as closed and stays in the list. An unknown id changes nothing and
    // raises no error.
    for (FakeTask& task : st.tasks) {
        if (task.json.value("id").toString() == id)
            task.open = false;
    }
}

void FakeServer::set_configuration(std::optional<QJsonObject> configuration)
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.configuration = std::move(configuration);
}

void FakeServer::expire_access_tokens()
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // The tokens stay in the map with an expiry of 0, which lies before any current time in
    // milliseconds. Tokens issued after this call are not affected.
    for (auto& entry : st.access_tokens)
        entry.second.expires_ms = 0;
}

QJsonArray FakeServer::s3_credentials() const
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    QJsonArray out;
    for (const auto& [key_id, credentials] : st.s3_credentials)
        out.append(QJsonObject { { "awsSecretKeyId", key_id },
            { "awsSecretAccessKey", credentials.secret },
            { "awsSessionToken", credentials.session_token } });
    return out;
}

void FakeServer::reset()
{
    State& st = m_server->state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // rebuild() runs with the mutex already held, so it must not lock it again. The same applies
    // to ensure_folder(), put_file() and add_task().
    st.rebuild();
}

} // namespace qmfake
