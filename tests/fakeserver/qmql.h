// A small QMQL engine for the fake server: SELECT * FROM <type> [WHERE
// condition [AND condition]...] [ORDER BY property [ASC|DESC]], with the
// operators =, !=, <>, LIKE, STARTSWITH and IN over the properties that
// clients query. Anything else is a bad query (HTTP 400).
#pragma once

#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "document_tree.h"

namespace qmfake {

struct Condition
{
    QString property;
    QString op; // "=", "!=", "LIKE", "STARTSWITH", "IN" ("<>" reads as "!=")
    QStringList values; // literals as text; numbers in decimal
};

struct Query
{
    QString type; // "Document" matches every type
    std::vector<Condition> conditions;
    QString order_by;
    bool descending = false;
};

// Throws HttpError(400) on a query it cannot read.
Query parse_qmql(const QString& text);
bool matches(const Query& query, const DocumentTree& tree, const Document& doc);
// The value a document has for a property, as text (for ORDER BY).
QString property_text(const DocumentTree& tree, const Document& doc, const QString& property);

// The server's largest page: larger or unbounded (0, -1) requests get this.
constexpr int MAX_PAGE_SIZE = 1000;

// One page of the documents the user may read that match, as the server's
// "documents" answer ({"entries", "totalSize", "isNextPageAvailable", ...}).
QJsonObject search(const DocumentTree& tree, const QString& user, const Query& query, int page_size,
    int page_index, const QString& base_url, const QStringList& enrichers);

} // namespace qmfake
