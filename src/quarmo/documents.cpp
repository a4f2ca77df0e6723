/*
 * Reads and edits the JSON record of a server document, and turns calls on documents into
 * requests. Document keeps the record whole and looks keys up on each call, so a missing key reads
 * as an empty text, list or object, or as false. DocumentsAPI builds a path and options, sends
 * them through its client and wraps the JSON answer, while untrash and move run automation
 * operations instead. It holds only a reference to the client, which must outlive it.
 */
#include "quarmo/documents.h"

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/operations.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

QString text_of(const QJsonObject& json, const char* key)
{
    return json.value(QLatin1String(key)).toString();
}

QString document_path(const QString& ref)
{
    const QString api = QLatin1String(API_PATH);
    // The ref's own leading slash joins it to the base: "/a/b" gives "site/api/v1/path/a/b", while
    // the uid "42" gives "site/api/v1/id/42".
    if (ref.startsWith(QLatin1Char('/')))
        return api + QStringLiteral("/path") + encode_path(ref);
    return api + QStringLiteral("/id/") + url_quote(ref);
}

} // namespace

QString encode_path(const QString& path)
{
    // Splitting first keeps the separators out of the quoting. Empty segments are kept, so
    // leading, doubled and trailing slashes come back: "/a/" splits into "", "a" and "".
    QStringList segments = path.split(QLatin1Char('/'));
    for (QString& segment : segments)
        segment = url_quote(segment);
    return segments.join(QLatin1Char('/'));
}

Document::Document(const QJsonObject& json)
    : m_json(json)
{ }

QString Document::uid() const
{
    return text_of(m_json, "uid");
}
QString Document::path() const
{
    return text_of(m_json, "path");
}
QString Document::type() const
{
    return text_of(m_json, "type");
}
QString Document::parent_ref() const
{
    return text_of(m_json, "parentRef");
}
QString Document::repository() const
{
    return text_of(m_json, "repository");
}
QString Document::state() const
{
    return text_of(m_json, "state");
}
QString Document::lock_owner() const
{
    return text_of(m_json, "lockOwner");
}
QString Document::lock_created() const
{
    return text_of(m_json, "lockCreated");
}
bool Document::is_trashed() const
{
    return m_json.value(QLatin1String("isTrashed")).toBool();
}

QString Document::title() const
{
    const QString title = text_of(m_json, "title");
    // The top-level title wins; "dc:title" is read only when that one is missing or empty.
    return title.isEmpty() ? properties().value(QLatin1String("dc:title")).toString() : title;
}

void Document::set_title(const QString& title)
{
    m_json.insert(QStringLiteral("title"), title);
    // properties() returns a copy, so the changed object has to be put back into the record. Both
    // places are written: with an empty new title, title() would otherwise fall back to the old
    // "dc:title".
    QJsonObject props = properties();
    props.insert(QStringLiteral("dc:title"), title);
    m_json.insert(QStringLiteral("properties"), props);
}

QStringList Document::facets() const
{
    QStringList facets;
    for (const QJsonValue& facet : m_json.value(QLatin1String("facets")).toArray())
        facets << facet.toString();
    return facets;
}

QJsonObject Document::properties() const
{
    return m_json.value(QLatin1String("properties")).toObject();
}

QJsonObject Document::context_parameters() const
{
    return m_json.value(QLatin1String("contextParameters")).toObject();
}

void Document::set_context_parameters(const QJsonObject& parameters)
{
    m_json.insert(QStringLiteral("contextParameters"), parameters);
}

DocumentsAPI::DocumentsAPI(Client& client)
    : m_client(client)
{ }

Document DocumentsAPI::get(const QString& ref)
{
    Response response = m_client.request("GET", document_path(ref), RequestOptions::for_json());
    // JSON that is not an object becomes an empty record without an error; a body that is not JSON
    // makes json() throw JSONDecodeError.
    return Document(response.json().toObject());
}

Document DocumentsAPI::get(const QString& ref, const QStringList& enrichers)
{
    RequestOptions options = RequestOptions::for_json();
    if (!enrichers.isEmpty())
        options.headers.set(QStringLiteral("enrichers.document"), enrichers.join(QLatin1Char(',')));
    Response response = m_client.request("GET", document_path(ref), options);
    return Document(response.json().toObject());
}

QJsonObject DocumentsAPI::query(const PageProviderQuery& query)
{
    QString path = QLatin1String(API_PATH) + QStringLiteral("/search/pp/")
        + url_quote(query.provider) + QStringLiteral("/execute?pageSize=")
        + QString::number(query.page_size) + QStringLiteral("&currentPageIndex=")
        + QString::number(query.current_page_index);
    if (!query.query_params.isEmpty()) {
        // Quoted one by one before the join, so that the commas between parameters stay bare: "a"
        // and "b" give "&queryParams=a,b".
        QStringList params;
        for (const QString& param : query.query_params)
            params << url_quote(param);
        path += QStringLiteral("&queryParams=") + params.join(QLatin1Char(','));
    }
    RequestOptions options = RequestOptions::for_json();
    options.is_query = true;
    if (!query.enrichers.isEmpty())
        options.headers.set(
            QStringLiteral("enrichers.document"), query.enrichers.join(QLatin1Char(',')));
    Response response = m_client.request("GET", path, options);
    return response.json().toObject();
}

Document DocumentsAPI::untrash(const QString& uid)
{
    ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + uid;
    return Document(
        OperationsAPI(m_client).execute(QStringLiteral("Document.Untrash"), options).object());
}

Document DocumentsAPI::move(const QString& uid, const QString& parent_uid, const QString& name)
{
    ExecuteOptions options;
    options.input_obj = QStringLiteral("doc:") + uid;
    options.params.insert(QStringLiteral("target"), parent_uid);
    // An empty name is left out of the parameters rather than sent as a blank one.
    if (!name.isEmpty())
        options.params.insert(QStringLiteral("name"), name);
    return Document(
        OperationsAPI(m_client).execute(QStringLiteral("Document.Move"), options).object());
}

QJsonObject DocumentsAPI::fetch_lock_status(const QString& uid)
{
    RequestOptions options = RequestOptions::for_json();
    options.headers.set(QStringLiteral("fetch.document"), QStringLiteral("lock"));
    Response response = m_client.request("GET", document_path(uid), options);
    const QJsonObject document = response.json().toObject();
    // The owner alone decides: without one the result is empty, even if the answer has a
    // "lockCreated".
    if (text_of(document, "lockOwner").isEmpty())
        return {};
    return QJsonObject { { QStringLiteral("lockOwner"),
                             document.value(QLatin1String("lockOwner")) },
        { QStringLiteral("lockCreated"), document.value(QLatin1String("lockCreated")) } };
}

} // namespace quarmo
