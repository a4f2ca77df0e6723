// REST routes of the fake server, each under both "api/v1/" and
// "site/api/v1/": users, documents by id and path, search, page providers,
// the server configuration, document types and upload handlers.
#include <httplib.h>

#include <QJsonArray>

#include "qmql.h"
#include "server.h"
#include "views.h"

namespace qmfake {

namespace {

// Serves the REST calls on the document tree. A document handler takes state.mutex first, finds
// the document, passes it through readable and, for a change, need_write, then applies the change
// and answers with the document as it now stands. The helpers do not lock, so whoever calls them
// must hold the mutex until the reply is built, as they work on references into the tree. Both
// search routes end in run_search, one with parsed query text and the other with conditions built
// here. Refusals are thrown as HttpError.
const Document& readable(Ctx& ctx, const Document* doc, const QString& ref)
{
    if (!doc)
        throw HttpError(404, QStringLiteral("Failed to get document %1").arg(ref));
    if (ctx.state.tree->level_for(doc->uid, ctx.user) < Level::Read)
        throw HttpError(
            403, QStringLiteral("Privilege 'Read' is not granted to '%1'").arg(ctx.user));
    return *doc;
}

// Call after readable, which has ruled out a null document. The access level is checked before the
// lock, so a user without write access gets 403 even on a locked document. The lock's owner
// passes; anyone else with write access gets 409.
void need_write(Ctx& ctx, const Document& doc)
{
    if (ctx.state.tree->level_for(doc.uid, ctx.user) < Level::ReadWrite)
        throw HttpError(
            403, QStringLiteral("Privilege 'Write' is not granted to '%1'").arg(ctx.user));
    if (doc.lock && doc.lock->owner != ctx.user)
        throw HttpError(409, QStringLiteral("Document is locked by %1").arg(doc.lock->owner));
}

// Renders the document from the tree at the time of the call, so after an update the client sees
// the new values. Creation passes 201.
void reply_doc(Ctx& ctx, const Document& doc, int status = 200)
{
    ctx.reply_json(
        document_json(*ctx.state.tree, doc, ctx.user, ctx.base_url(), ctx.enrichers()), status);
}

// The path group is optional in the routes: "path" alone leaves it empty and means the root, the
// same as "path/".
QString path_arg(const Ctx& ctx, int n)
{
    const QString path = ctx.arg(n);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

// Applies each property to the document by its key; keys without a case of their own go to
// set_property. Checks no rights itself: callers have gone through need_write, or have just
// created the document.
void update_properties(Ctx& ctx, const Document& doc, const QJsonObject& properties)
{
    DocumentTree& tree = *ctx.state.tree;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (it.key() == QLatin1String("dc:title"))
            tree.set_title(doc.uid, it.value().toString(), ctx.user);
        else if (it.key() == QLatin1String("note:note"))
            tree.set_note(doc.uid, it.value().toString(), ctx.user);
        else if (it.key() == QLatin1String("file:content")) {
            const QJsonObject ref = it.value().toObject();
            const QString batch_id = ref.value("upload-batch").toString();
            // Clients send the file index as a number or as a string; 0 and "0" both end up as
            // "0".
            const QJsonValue file_id = ref.value("upload-fileId");
            const Blob blob = batch_blob(ctx.state, ctx.user, batch_id,
                file_id.isDouble() ? QString::number(file_id.toInt()) : file_id.toString());
            tree.set_blob(doc.uid, *blob.data, blob.name, blob.mime_type, ctx.user);
            // A batch is used up by its first use: the whole batch goes, not just this file. A
            // client that wants to attach several files of one batch in separate requests must
            // send the header as exactly "true". The blob above is a local copy, so erasing is
            // possible here.
            if (ctx.header("X-Batch-No-Drop") != QLatin1String("true"))
                ctx.state.batches.erase(batch_id);
        } else
            tree.set_property(doc.uid, it.key(), it.value(), ctx.user);
    }
}

// POST of {"entity-type": "document", "name", "type", "properties"} under a parent.
void create_child(Ctx& ctx, const Document& parent)
{
    const QJsonObject body = ctx.json_body();
    if (!DocumentTree::is_folderish_type(parent.type))
        throw HttpError(
            400, QStringLiteral("Not a folder: %1").arg(ctx.state.tree->path_of(parent.uid)));
    // Creating a child counts as writing to the parent, so another user's lock on the folder
    // blocks it with 409.
    need_write(ctx, parent);
    const QString type = body.value("type").toString();
    if (type.isEmpty())
        throw HttpError(400, QStringLiteral("The document type is missing"));
    QJsonObject properties = body.value("properties").toObject();
    // Content comes from an upload batch: {"upload-batch": id, "upload-fileId": "0"}.
    std::optional<Blob> blob;
    QString batch_id;
    if (properties.contains("file:content")) {
        // Taken out of the properties, not just read: update_properties would otherwise look the
        // batch up again below, after it may have been erased.
        const QJsonObject ref = properties.take("file:content").toObject();
        batch_id = ref.value("upload-batch").toString();
        const QJsonValue file_id = ref.value("upload-fileId");
        blob = batch_blob(ctx.state, ctx.user, batch_id,
            file_id.isDouble() ? QString::number(file_id.toInt()) : file_id.toString());
    }
    const QString name = body.value("name").toString();
    // Without a dc:title the name serves as title: {"name": "a.txt"} alone gives the title
    // "a.txt".
    const QString title = properties.value("dc:title").toString(name);
    // Already passed to create, so it must not be set a second time as an update.
    properties.remove("dc:title");
    const Document& doc = ctx.state.tree->create(parent.uid, type, name, title, ctx.user, blob);
    // Only after create has returned: if it throws, the batch is still there for another try.
    if (blob && ctx.header("X-Batch-No-Drop") != QLatin1String("true"))
        ctx.state.batches.erase(batch_id);
    // Gives the note its type before its text arrives with the properties below; the download
    // route sends this type with the text.
    if (type == QLatin1String("Note"))
        ctx.state.tree->get_mutable(doc.uid)->note_mime_type = QStringLiteral("text/plain");
    update_properties(ctx, doc, properties);
    reply_doc(ctx, doc, 201);
}

// Runs a query as the current user and replies with one page. Without pageSize a page holds 1000
// entries; without currentPageIndex the number reads as 0, the first page.
void run_search(Ctx& ctx, const Query& query)
{
    const int page_size = ctx.has_query("pageSize") ? ctx.query("pageSize").toInt() : 1000;
    const int page = ctx.query("currentPageIndex").toInt();
    QJsonObject answer
        = search(*ctx.state.tree, ctx.user, query, page_size, page, ctx.base_url(), ctx.enrichers());
    // Overrides the computed value even on the last page, so a client that trusts this flag alone
    // would keep asking for more pages.
    if (ctx.state.options.always_next_page)
        answer.insert("isNextPageAvailable", true);
    ctx.reply_json(answer);
}

// Wraps a single value in the list form that Condition takes, so page providers hand run_search
// the same kind of Query as parsed text does.
Condition condition(const char* property, const char* op, const QString& value)
{
    return Condition { QLatin1String(property), QLatin1String(op), QStringList { value } };
}

// A fixed answer that does not depend on the documents in the tree. Each type has "Document" as
// parent and the three common schemas; File and Picture add "file", Note adds "note". A new type
// must be added to this list to be announced.
QJsonObject doc_types()
{
    QJsonObject types;
    const QStringList all { "Domain", "WorkspaceRoot", "Workspace", "Folder", "OrderedFolder",
        "File", "Note", "Picture", "Section" };
    for (const QString& type : all) {
        QStringList schemas { "common", "dublincore", "uid" };
        if (type == QLatin1String("File") || type == QLatin1String("Picture"))
            schemas << "file";
        if (type == QLatin1String("Note"))
            schemas << "note";
        types.insert(type,
            QJsonObject { { "parent", "Document" },
                { "facets", QJsonArray::fromStringList(DocumentTree::facets_of(type)) },
                { "schemas", QJsonArray::fromStringList(schemas) } });
    }
    return QJsonObject { { "doctypes", types }, { "schemas", QJsonObject {} } };
}

} // namespace

void add_rest_routes(Server& server)
{
    server.rest("GET", "me/?", Access::User, [](Ctx& ctx) { ctx.reply_json(user_json(ctx.user)); });
    server.rest("GET", "user/([^/]+)", Access::User, [](Ctx& ctx) {
        const QString name = ctx.arg(1);
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // A user exists here if there is a password entry for the name.
        if (!ctx.state.passwords.count(name))
            throw HttpError(404, QStringLiteral("User %1 not found").arg(name));
        ctx.reply_json(user_json(name));
    });

    // ----------------------------------------------------- documents
    server.rest("GET", "id/([^/]+)", Access::User, [](Ctx& ctx) {
        // Locked before the lookup and held to the end of the handler, since the pointer from the
        // tree is used until the reply is built.
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString uid = ctx.arg(1).toLower();
        reply_doc(ctx, readable(ctx, ctx.state.tree->get(uid), uid));
    });
    server.rest("GET", "path(/.*)?", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString path = path_arg(ctx, 1);
        reply_doc(ctx, readable(ctx, ctx.state.tree->find_path(path), path));
    });
    server.rest("POST", "id/([^/]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString uid = ctx.arg(1).toLower();
        create_child(ctx, readable(ctx, ctx.state.tree->get(uid), uid));
    });
    server.rest("POST", "path(/.*)?", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString path = path_arg(ctx, 1);
        create_child(ctx, readable(ctx, ctx.state.tree->find_path(path), path));
    });
    // Shared by both PUT routes, which differ only in how they find the document. It expects the
    // mutex to be held already and must not lock it again. The reference text is used only for the
    // 404 message.
    auto put = [](Ctx& ctx, const Document* found, const QString& ref) {
        const Document& doc = readable(ctx, found, ref);
        need_write(ctx, doc);
        // A body without "properties" gives an empty object: nothing changes and the document is
        // returned as it is.
        update_properties(ctx, doc, ctx.json_body().value("properties").toObject());
        reply_doc(ctx, doc);
    };
    server.rest("PUT", "id/([^/]+)", Access::User, [put](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString uid = ctx.arg(1).toLower();
        put(ctx, ctx.state.tree->get(uid), uid);
    });
    server.rest("PUT", "path(/.*)?", Access::User, [put](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString path = path_arg(ctx, 1);
        put(ctx, ctx.state.tree->find_path(path), path);
    });
    server.rest("DELETE", "id/([^/]+)", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        const QString uid = ctx.arg(1).toLower();
        const Document& doc = readable(ctx, ctx.state.tree->get(uid), uid);
        need_write(ctx, doc);
        // The root is the document without a parent. This comes after the access checks, so even a
        // user who may write to it gets 403.
        if (doc.parent_uid.isEmpty())
            throw HttpError(403, QStringLiteral("The repository root cannot be deleted"));
        ctx.state.tree->remove(uid, ctx.user);
        ctx.reply_no_content();
    });

    // ----------------------------------------------------- search
    server.rest("GET", "search/lang/QMQL/execute", Access::User, [](Ctx& ctx) {
        // Works on the query text alone, so it is done before the lock is taken.
        const Query query = parse_qmql(ctx.query("query"));
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        run_search(ctx, query);
    });
    server.rest("GET", "search/pp/([^/]+)/execute", Access::User, [](Ctx& ctx) {
        const QString provider = ctx.arg(1);
        // The parent's uid may come under either name; queryParams wins when both are given.
        QString parent = ctx.query("queryParams");
        if (parent.isEmpty())
            parent = ctx.query("ecm_parentId");
        Query query;
        query.type = QStringLiteral("Document");
        if (provider == QLatin1String("tree_children")) {
            // The tree asks for folderish children only, while the content providers below ask for
            // all children that are not in the trash.
            query.conditions = { condition("ecm:parentId", "=", parent),
                condition("ecm:mixinType", "=", "Folderish"),
                condition("ecm:isTrashed", "=", "0") };
        } else if (provider == QLatin1String("document_content")
            || provider == QLatin1String("advanced_document_content")) {
            query.conditions
                = { condition("ecm:parentId", "=", parent), condition("ecm:isTrashed", "=", "0") };
        } else {
            throw HttpError(404, QStringLiteral("Unknown page provider %1").arg(provider));
        }
        // Comes after the choice of provider, so an unknown provider without a parent gets 404 and
        // not 400.
        if (parent.isEmpty())
            throw HttpError(400, QStringLiteral("The page provider needs the parent's uid"));
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        run_search(ctx, query);
    });

    // ----------------------------------------------------- configuration
    server.rest("GET", "ferrow/configuration", Access::User, [](Ctx& ctx) {
        std::lock_guard<std::mutex> lock(ctx.state.mutex);
        // Nothing published is told apart from an empty configuration, which is returned as it is.
        if (!ctx.state.configuration)
            throw HttpError(404, QStringLiteral("No configuration published"));
        ctx.reply_json(*ctx.state.configuration);
    });
    server.rest("GET", "config/types", Access::User, [](Ctx& ctx) { ctx.reply_json(doc_types()); });
    server.rest("GET", "upload/handlers", Access::User, [](Ctx& ctx) {
        QJsonArray handlers { QJsonObject { { "name", "default" } } };
        // The default handler is announced in any case; s3 comes second, when the option is on.
        if (ctx.state.options.s3)
            handlers.append(QJsonObject { { "name", "s3" } });
        ctx.reply_json(QJsonObject { { "handlers", handlers } });
    });
}

} // namespace qmfake
