// Server documents: the record the server sends and the calls on one document.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace quarmo {

class Client;

// A document as the server describes it ({"entity-type": "document", ...}).
// A record built locally with only a title and context parameters has no
// uid, path or type and no facets.
class Document
{
public:
    Document() = default;
    explicit Document(const QJsonObject& json);

    QString uid() const;
    QString path() const;
    QString type() const;
    QString title() const;
    void set_title(const QString& title);
    QString parent_ref() const;
    QString repository() const;
    QString state() const;
    QStringList facets() const;
    QJsonObject properties() const;
    QJsonObject context_parameters() const;
    void set_context_parameters(const QJsonObject& parameters);
    bool is_trashed() const;
    QString lock_owner() const;
    QString lock_created() const;
    const QJsonObject& json() const noexcept { return m_json; }

private:
    QJsonObject m_json;
};

// One page of a page provider ("tree_children", "document_content"...).
struct PageProviderQuery
{
    QString provider;
    QStringList query_params; // the provider's positional parameters, in order
    int page_size = -1; // -1: the server's largest page
    int current_page_index = 0;
    QStringList enrichers; // document enrichers ("permissions", ...)
};

class DocumentsAPI
{
public:
    explicit DocumentsAPI(Client& client);

    // A document by uid, or by server path when `ref` starts with "/".
    Document get(const QString& ref);
    // The same with the document enrichers filled into its "contextParameters".
    Document get(const QString& ref, const QStringList& enrichers);
    // One page of a page provider: the server's "documents" answer
    // ("entries", "isNextPageAvailable", ...).
    QJsonObject query(const PageProviderQuery& query);
    // Back from the trash.
    Document untrash(const QString& uid);
    // Into the folder `parent_uid`, renamed to `name` when one is given.
    Document move(const QString& uid, const QString& parent_uid, const QString& name = {});
    // Empty when the document is not locked, else {"lockOwner", "lockCreated"}.
    QJsonObject fetch_lock_status(const QString& uid);

private:
    Client& m_client;
};

// Server paths in URLs: each segment percent-encoded, the "/" kept.
QString encode_path(const QString& path);

} // namespace quarmo
