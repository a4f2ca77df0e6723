// Inspection routes of the fake server, under /__fake/ (never used by the
// client): the tree, the event log, the request log, fault injection, the
// published configuration, reset, and documents made as another user.
#include <httplib.h>

#include "server.h"
#include "views.h"

namespace qmfake {

// Lets a test look into the server's state and steer it over HTTP, with routes open to callers who
// are not logged in. The three JSON functions take state.mutex themselves to build a snapshot, so
// they must be called without it held. The other handlers lock it around their own change, after
// reading the request body. Clearing the faults or resetting the state also signals
// faults_changed, once the lock is released.
QJsonArray tree_json(State& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    QJsonArray out;
    const DocumentTree& tree = *state.tree;
    for (const Document* doc : tree.all()) {
        QJsonObject entry { { "path", tree.path_of(doc->uid) }, { "uid", doc->uid },
            { "type", doc->type }, { "title", doc->title },
            { "trashed", tree.effectively_trashed(doc->uid) },
            { "folderish", DocumentTree::is_folderish_type(doc->type) } };
        // The name, digest and size keys are left out for a document without a blob, so a reader
        // must test for them rather than expect null. The same goes for lockOwner on an unlocked
        // document.
        if (doc->blob) {
            entry.insert("name", doc->blob->name);
            entry.insert("digest", doc->blob->digest);
            entry.insert("size", doc->blob->length());
        }
        if (doc->lock)
            entry.insert("lockOwner", doc->lock->owner);
        out.append(entry);
    }
    return out;
}

// Events come out in the order the tree holds them. Takes the state lock itself; the mutex is not
// recursive, so a caller that holds it would deadlock.
QJsonArray events_json(State& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    QJsonArray out;
    for (const Event& e : state.tree->events()) {
        out.append(QJsonObject { { "id", e.id }, { "date", e.date_ms }, { "eventId", e.event_id },
            { "docUuid", e.doc_uid }, { "principal", e.principal },
            { "targetUser", e.target_user } });
    }
    return out;
}

QJsonArray requests_json(State& state)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    QJsonArray out;
    for (const RequestRecord& record : state.requests) {
        const LoggedRequest r = record.logged();
        // A JSON object holds one value per name, so of headers with the same name only the last
        // would show.
        QJsonObject headers;
        for (const auto& [key, value] : r.headers)
            headers.insert(key, value);
        // The body is decoded as UTF-8: invalid bytes turn into replacement characters, so binary
        // uploads cannot be compared byte for byte through this list.
        out.append(QJsonObject { { "method", r.method }, { "path", r.path }, { "query", r.query },
            { "headers", headers }, { "status", r.status }, { "user", r.user },
            { "body", QString::fromUtf8(r.body) } });
    }
    return out;
}

// Builds a fault from JSON in which each key is optional. A value of the wrong type counts as
// absent: "status": "503" is a string, so the status stays 0. The route is not checked here but by
// the handler that calls this.
Fault fault_from(const QJsonObject& json)
{
    Fault f;
    f.route = json.value("route").toString();
    f.status = json.value("status").toInt(0);
    f.count = json.value("count").toInt(1);
    f.delay_ms = json.value("delay_ms").toInt(0);
    // Read as a double because toInt would fall back to its default for offsets beyond the int
    // range. The default is -1, not 0, since serve_bytes takes 0 as a cut before the first byte.
    f.cut_after = static_cast<qint64>(json.value("cut_after").toDouble(-1));
    f.ignore_range = json.value("ignore_range").toBool(false);
    f.non_json = json.value("non_json").toBool(false);
    f.empty_json = json.value("empty_json").toBool(false);
    f.no_content_length = json.value("no_content_length").toBool(false);
    f.alter_body = json.value("alter_body").toBool(false);
    f.retry_after = json.value("retry_after").toInt(-1);
    f.location = json.value("location").toString();
    f.silent = json.value("silent").toBool(false);
    f.oversize_mib = json.value("oversize_mib").toInt(0);
    return f;
}

void add_fake_routes(Server& server)
{
    server.add("GET", "__fake/tree", Access::Public,
        [](Ctx& ctx) { ctx.reply_json(tree_json(ctx.state)); });
    server.add("GET", "__fake/events", Access::Public,
        [](Ctx& ctx) { ctx.reply_json(events_json(ctx.state)); });
    server.add("GET", "__fake/requests", Access::Public,
        [](Ctx& ctx) { ctx.reply_json(requests_json(ctx.state)); });
    server.add("DELETE", "__fake/requests", Access::Public, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.state.requests.clear();
        // Moves under the same lock as the clearing, so code that reads the list and the counter
        // under the lock sees both change together.
        ++ctx.state.requests_generation;
        ctx.reply_no_content();
    });
    server.add("POST", "__fake/reset", Access::Public, [](Ctx& ctx) {
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            ctx.state.rebuild();
        }
        // Signalled after the inner block has released the mutex, so woken threads can take it at
        // once and look at the state anew.
        ctx.state.faults_changed.notify_all();
        ctx.reply_no_content();
    });
    server.add("POST", "__fake/fault", Access::Public, [](Ctx& ctx) {
        const Fault fault = fault_from(ctx.json_body());
        // Checked before the lock and the push, so a refused fault leaves the list as it was.
        // Accepted ones add up until they are cleared or the server drops them.
        if (fault.route.isEmpty())
            throw HttpError(400, QStringLiteral("route is required"));
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        ctx.state.faults.push_back(fault);
        ctx.reply_no_content();
    });
    server.add("DELETE", "__fake/fault", Access::Public, [](Ctx& ctx) {
        {
            std::lock_guard<std::mutex> lock(ctx.state.mutex);
            ctx.state.faults.clear();
            ++ctx.state.faults_generation;
        }
        ctx.state.faults_changed.notify_all();
        ctx.reply_no_content();
    });
    server.add("POST", "__fake/config", Access::Public, [](Ctx& ctx) {
        const QJsonObject config = ctx.json_body();
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Replaces the whole configuration, with no merging. An empty object still counts as
        // published: the configuration route then answers {} and not 404.
        ctx.state.configuration = config;
        ctx.reply_no_content();
    });
    server.add("DELETE", "__fake/config", Access::Public, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Back to nothing published, which makes the configuration route answer 404.
        ctx.state.configuration.reset();
        ctx.reply_no_content();
    });
    server.add("POST", "__fake/folder", Access::Public, [](Ctx& ctx) {
        const QJsonObject body = ctx.json_body();
        // Counts slashes: "/a" has one and is refused, "/a/b" has two and passes.
        if (body.value("path").toString().count(QLatin1Char('/')) < 2)
            throw HttpError(400, QStringLiteral("A folder path below the root is required"));
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const Document& doc = ctx.state.ensure_folder(
            body.value("path").toString(), body.value("user").toString(OTHER_USER));
        // Replies while the lock is still held, because doc refers into the tree. The status is
        // 201 whenever ensure_folder returns.
        ctx.reply_json(QJsonObject { { "uid", doc.uid } }, 201);
    });
    server.add("POST", "__fake/file", Access::Public, [](Ctx& ctx) {
        const QJsonObject body = ctx.json_body();
        QByteArray content = body.value("content").toString().toUtf8();
        // Binary content comes this way: "SGk=" becomes the two bytes "Hi". If both keys are
        // present this one wins, even when it is empty.
        if (body.contains("content_base64"))
            content = QByteArray::fromBase64(body.value("content_base64").toString().toLatin1());
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const Document& doc = ctx.state.put_file(
            body.value("path").toString(), content, body.value("user").toString(OTHER_USER));
        ctx.reply_json(QJsonObject { { "uid", doc.uid } }, 201);
    });
    server.add("POST", "__fake/root", Access::Public, [](Ctx& ctx) {
        const QJsonObject body = ctx.json_body();
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const Document* doc = ctx.state.tree->find_path(body.value("path").toString());
        if (!doc)
            throw HttpError(404, QStringLiteral("No document at that path"));
        // Without "user" the call is for Administrator, and without "enable" it switches the root
        // on; "enable": false passes the opposite to set_root.
        ctx.state.tree->set_root(doc->uid, body.value("user").toString("Administrator"),
            body.value("enable").toBool(true));
        ctx.reply_no_content();
    });
}

} // namespace qmfake
