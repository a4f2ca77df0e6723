// QMQL parsing and matching for the fake server (see qmql.h).
#include "qmql.h"

#include <algorithm>

#include <QJsonArray>
#include <QRegularExpression>

#include "server.h"
#include "views.h"

namespace qmfake {

namespace {

// One piece of the query. For a String, text is the value without its quotes and with its escapes
// resolved; End has no text and closes the list.
struct Token
{
    enum Kind { Word, String, Number, Symbol, End } kind;
    QString text;
};

// Stops the parse by throwing an HTTP 400 error. As it never returns, the checks below need no
// return or else after calling it.
[[noreturn]] void bad(const QString& why)
{
    throw HttpError(400, QStringLiteral("Invalid query: ") + why);
}

// Splits the query in one pass, choosing the token kind from the first character. "a >= -5" gives
// Word "a", Symbol ">=", Number "-5" and End. Whether a token fits where it stands is left to
// Parser, which refuses ">=" for instance.
std::vector<Token> tokenize(const QString& text)
{
    std::vector<Token> out;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c.isSpace()) {
            ++i;
        } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            const QChar quote = c;
            QString value;
            ++i;
            bool closed = false;
            while (i < n) {
                QChar d = text[i++];
                // A backslash before n, r or t gives a newline, return or tab, and before anything
                // else that character itself, so an escaped quote does not close the string. A
                // backslash at the very end is kept as text, and the string then fails as
                // unterminated.
                if (d == QLatin1Char('\\') && i < n) {
                    const QChar e = text[i++];
                    value += e == QLatin1Char('n') ? QChar('\n')
                        : e == QLatin1Char('r')    ? QChar('\r')
                        : e == QLatin1Char('t')    ? QChar('\t')
                                                   : e;
                } else if (d == quote) {
                    closed = true;
                    break;
                } else {
                    value += d;
                }
            }
            if (!closed)
                bad(QStringLiteral("unterminated string"));
            out.push_back({ Token::String, value });
        } else if (c.isDigit() || (c == QLatin1Char('-') && i + 1 < n && text[i + 1].isDigit())) {
            int start = i++;
            while (i < n && text[i].isDigit())
                ++i;
            out.push_back({ Token::Number, text.mid(start, i - start) });
        } else if (c.isLetter() || c == QLatin1Char('_')) {
            int start = i++;
            // These signs may follow the first character, so "file:content/name" is one Word, and
            // so is "a-b".
            while (i < n
                && (text[i].isLetterOrNumber() || text[i] == QLatin1Char('_')
                    || text[i] == QLatin1Char(':') || text[i] == QLatin1Char('/')
                    || text[i] == QLatin1Char('.') || text[i] == QLatin1Char('-')))
                ++i;
            out.push_back({ Token::Word, text.mid(start, i - start) });
        } else if (c == QLatin1Char('*') || c == QLatin1Char('(') || c == QLatin1Char(')')
            || c == QLatin1Char(',')) {
            out.push_back({ Token::Symbol, QString(c) });
            ++i;
        } else if (c == QLatin1Char('=') || c == QLatin1Char('!') || c == QLatin1Char('<')
            || c == QLatin1Char('>')) {
            QString op(c);
            ++i;
            if (i < n && (text[i] == QLatin1Char('=') || text[i] == QLatin1Char('>')))
                op += text[i++];
            out.push_back({ Token::Symbol, op });
        } else {
            bad(QStringLiteral("unexpected character '%1'").arg(c));
        }
    }
    // The parser relies on this last token: peek() reads m_tokens[m_pos] without a bounds check,
    // and next() is called only once the current token has proved to be something other than End.
    out.push_back({ Token::End, {} });
    return out;
}

// Reads the tokens left to right with one token of look-ahead: SELECT * FROM type, an optional
// WHERE with conditions joined by AND, then an optional ORDER BY name with ASC or DESC. m_pos is
// not rewound, so one object parses one query.
class Parser
{
public:
    explicit Parser(std::vector<Token> tokens)
        : m_tokens(std::move(tokens))
    { }

    Query parse()
    {
        Query query;
        keyword("SELECT");
        if (!symbol("*"))
            bad(QStringLiteral("only SELECT * is supported"));
        keyword("FROM");
        // Keywords are ordinary Words, so without this check "SELECT * FROM WHERE" would take
        // WHERE as the type.
        if (is_keyword("WHERE") || is_keyword("ORDER") || is_keyword("AND"))
            bad(QStringLiteral("a document type is expected after FROM"));
        query.type = word();
        if (is_keyword("WHERE")) {
            next();
            query.conditions.push_back(condition());
            while (is_keyword("AND")) {
                next();
                query.conditions.push_back(condition());
            }
        }
        if (is_keyword("ORDER")) {
            next();
            keyword("BY");
            query.order_by = word();
            if (is_keyword("DESC")) {
                query.descending = true;
                next();
            } else if (is_keyword("ASC")) {
                next();
            }
        }
        // Whatever is left over is an error. OR ends up here too: "a = 1 OR b = 2" yields its
        // first condition, and then "OR" is the unexpected token.
        if (peek().kind != Token::End)
            bad(QStringLiteral("unexpected '%1'").arg(peek().text));
        return query;
    }

private:
    const Token& peek() const { return m_tokens[m_pos]; }
    void next() { ++m_pos; }
    bool is_keyword(const char* k) const
    {
        return peek().kind == Token::Word
            && peek().text.compare(QLatin1String(k), Qt::CaseInsensitive) == 0;
    }
    void keyword(const char* k)
    {
        if (!is_keyword(k))
            bad(QStringLiteral("%1 expected").arg(QLatin1String(k)));
        next();
    }
    // Unlike keyword(), a mismatch gives false and consumes nothing, so the caller can go on with
    // the same token.
    bool symbol(const char* s)
    {
        if (peek().kind == Token::Symbol && peek().text == QLatin1String(s)) {
            next();
            return true;
        }
        return false;
    }
    QString word()
    {
        if (peek().kind != Token::Word)
            bad(QStringLiteral("name expected"));
        QString w = peek().text;
        next();
        return w;
    }
    QString literal()
    {
        if (peek().kind != Token::String && peek().kind != Token::Number)
            bad(QStringLiteral("value expected"));
        QString v = peek().text;
        next();
        return v;
    }
    // Each path that returns has stored at least one value, so matches() can use the first.
    // Operators leave in one form: "<>" becomes "!=", and LIKE, STARTSWITH and IN are in upper
    // case. Numbers are kept as text, so 5 and '5' give the same condition.
    Condition condition()
    {
        Condition c;
        c.property = word();
        if (peek().kind == Token::Symbol) {
            c.op = peek().text;
            next();
            if (c.op == QLatin1String("<>"))
                c.op = QStringLiteral("!=");
            if (c.op != QLatin1String("=") && c.op != QLatin1String("!="))
                bad(QStringLiteral("operator %1 is not supported").arg(c.op));
            c.values.append(literal());
        } else if (is_keyword("LIKE") || is_keyword("STARTSWITH")) {
            c.op = peek().text.toUpper();
            next();
            c.values.append(literal());
        } else if (is_keyword("IN")) {
            c.op = QStringLiteral("IN");
            next();
            if (!symbol("("))
                bad(QStringLiteral("( expected"));
            c.values.append(literal());
            while (symbol(","))
                c.values.append(literal());
            if (!symbol(")"))
                bad(QStringLiteral(") expected"));
        } else {
            bad(QStringLiteral("operator expected after %1").arg(c.property));
        }
        return c;
    }

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
};

bool like(const QString& value, const QString& pattern)
{
    QString re = QRegularExpression::escape(pattern);
    re.replace(QLatin1String("%"), QLatin1String(".*"))
        .replace(QLatin1String("_"), QLatin1String("."));
    return QRegularExpression(
        QLatin1Char('^') + re + QLatin1Char('$'), QRegularExpression::DotMatchesEverythingOption)
        .match(value)
        .hasMatch();
}

// The ecm: names that a WHERE clause may use. property_text() has no case for ecm:mixinType and
// ecm:ancestorId, which matches() handles itself.
const QStringList& known_system_properties()
{
    static const QStringList names { "ecm:uuid", "ecm:path", "ecm:parentId", "ecm:primaryType",
        "ecm:mixinType", "ecm:isTrashed", "ecm:isVersion", "ecm:isProxy", "ecm:isCheckedInVersion",
        "ecm:currentLifeCycleState", "ecm:name", "ecm:lockOwner", "ecm:ancestorId",
        "ecm:isLatestVersion" };
    return names;
}

} // namespace

Query parse_qmql(const QString& text)
{
    Query query = Parser(tokenize(text)).parse();
    // Without this check a misspelt ecm: name would read as empty text, so "=" would quietly match
    // nothing and "!=" everything. Names with other prefixes are let through.
    for (const Condition& c : query.conditions) {
        if (c.property.startsWith(QLatin1String("ecm:"))
            && !known_system_properties().contains(c.property))
            bad(QStringLiteral("unknown property %1").arg(c.property));
    }
    return query;
}

// Gives each property as text, the form in which matches() compares and search() sorts. What the
// document lacks, such as a blob, a lock or a free property, gives an empty string rather than an
// error.
QString property_text(const DocumentTree& tree, const Document& doc, const QString& p)
{
    if (p == QLatin1String("ecm:uuid"))
        return doc.uid;
    if (p == QLatin1String("ecm:path"))
        return tree.path_of(doc.uid);
    if (p == QLatin1String("ecm:parentId"))
        return doc.parent_uid;
    if (p == QLatin1String("ecm:primaryType"))
        return doc.type;
    if (p == QLatin1String("ecm:name"))
        return doc.name;
    if (p == QLatin1String("ecm:isTrashed"))
        return tree.effectively_trashed(doc.uid) ? "1" : "0";
    if (p == QLatin1String("ecm:isVersion") || p == QLatin1String("ecm:isProxy")
        || p == QLatin1String("ecm:isCheckedInVersion"))
        return QStringLiteral("0");
    if (p == QLatin1String("ecm:isLatestVersion"))
        return QStringLiteral("1");
    if (p == QLatin1String("ecm:currentLifeCycleState"))
        return tree.effectively_trashed(doc.uid) ? "deleted" : "project";
    if (p == QLatin1String("ecm:lockOwner"))
        return doc.lock ? doc.lock->owner : QString();
    if (p == QLatin1String("dc:title"))
        return doc.title;
    if (p == QLatin1String("dc:creator"))
        return doc.creator;
    if (p == QLatin1String("dc:lastContributor"))
        return doc.last_contributor;
    if (p == QLatin1String("dc:modified"))
        return iso_date(doc.modified_ms);
    if (p == QLatin1String("dc:created"))
        return iso_date(doc.created_ms);
    if (p == QLatin1String("file:content/name"))
        return doc.blob ? doc.blob->name : QString();
    if (p == QLatin1String("file:content/digest"))
        return doc.blob ? doc.blob->digest : QString();
    if (p == QLatin1String("note:note"))
        return doc.note;
    const QJsonValue v = doc.properties.value(p);
    return v.isDouble() ? QString::number(v.toDouble()) : v.toVariant().toString();
}

// "Document" stands for every type; any other type must be equal to the document's own. The
// conditions are joined by AND, so the first that fails ends the check.
bool matches(const Query& query, const DocumentTree& tree, const Document& doc)
{
    if (query.type != QLatin1String("Document") && query.type != doc.type)
        return false;
    for (const Condition& c : query.conditions) {
        bool ok = false;
        if (c.property == QLatin1String("ecm:mixinType")) {
            const QStringList facets = DocumentTree::facets_of(doc.type);
            const bool has = facets.contains(c.values.value(0));
            // A document can have several facets, so "=" asks whether the value is among them. For
            // IN this line leaves ok false, and the loop below then looks for one that fits.
            ok = c.op == QLatin1String("=") ? has : c.op == QLatin1String("!=") ? !has : false;
            if (c.op == QLatin1String("IN")) {
                for (const QString& v : c.values)
                    ok = ok || facets.contains(v);
            }
        } else if (c.property == QLatin1String("ecm:ancestorId")) {
            // A document is not its own ancestor, so a folder is left out when the query names its
            // own uid.
            const bool below
                = doc.uid != c.values.value(0) && tree.is_below(doc.uid, c.values.value(0));
            ok = c.op == QLatin1String("!=") ? !below : below;
        } else {
            const QString value = property_text(tree, doc, c.property);
            if (c.op == QLatin1String("="))
                ok = value == c.values.value(0);
            else if (c.op == QLatin1String("!="))
                ok = value != c.values.value(0);
            else if (c.op == QLatin1String("LIKE"))
                ok = like(value, c.values.value(0));
            else if (c.op == QLatin1String("STARTSWITH")) {
                // STARTSWITH selects what lies below the path, not the path itself.
                QString prefix = c.values.value(0);
                // With the slash added, "/ws/a" becomes "/ws/a/", which fits "/ws/a/x" but neither
                // "/ws/ab" nor "/ws/a" itself.
                if (!prefix.endsWith(QLatin1Char('/')))
                    prefix += QLatin1Char('/');
                ok = value.startsWith(prefix);
            } else if (c.op == QLatin1String("IN"))
                ok = c.values.contains(value);
        }
        if (!ok)
            return false;
    }
    return true;
}

QJsonObject search(const DocumentTree& tree, const QString& user, const Query& query, int page_size,
    int page_index, const QString& base_url, const QStringList& enrichers)
{
    // A listing of one folder reads that folder's children (in the order a
    // walk of the whole tree meets them), not the whole tree.
    std::vector<const Document*> candidates;
    // This only narrows the candidates: matches() tests the condition again with the rest. If
    // there are several, the last one is used here, and a differing one then rejects each child.
    const Condition* parent = nullptr;
    for (const Condition& c : query.conditions) {
        if (c.property == QLatin1String("ecm:parentId") && c.op == QLatin1String("="))
            parent = &c;
    }
    if (parent) {
        // An unknown folder uid leaves the candidates empty, so the answer is an empty listing and
        // not an error.
        if (const Document* folder = tree.get(parent->values.value(0))) {
            for (const QString& uid : folder->children) {
                if (const Document* child = tree.get(uid))
                    candidates.push_back(child);
            }
        }
    } else {
        candidates = tree.all();
    }
    std::vector<const Document*> found;
    for (const Document* doc : candidates) {
        // A document without a parent is not listed. What the user cannot read is dropped before
        // the count, so it does not show in the totals either. The comparison needs Level's values
        // to rise with the rights.
        if (!doc->parent_uid.isEmpty() && tree.level_for(doc->uid, user) >= Level::Read
            && matches(query, tree, *doc))
            found.push_back(doc);
    }
    if (!query.order_by.isEmpty()) {
        // Ties keep the candidates' order in both directions, because DESC swaps the operands
        // instead of reversing the list. Values compare as text, so "10" comes before "9".
        std::stable_sort(found.begin(), found.end(), [&](const Document* a, const Document* b) {
            const QString x = property_text(tree, *a, query.order_by);
            const QString y = property_text(tree, *b, query.order_by);
            return query.descending ? y < x : x < y;
        });
    }
    const int total = static_cast<int>(found.size());
    // As on the real server, no page is larger than its maximum, also when
    // the client asks for "everything" (0 or less).
    const int size = page_size > 0 ? std::min(page_size, MAX_PAGE_SIZE) : MAX_PAGE_SIZE;
    const int index = std::max(page_index, 0);
    QJsonArray entries;
    // With 25 hits and size 10, index 2 covers 20 to 24, as the end is min(25, 30). Index 3 would
    // start at 30, past the end, and gives an empty page.
    for (int i = index * size; i < std::min(total, (index + 1) * size); ++i)
        entries.append(document_json(tree, *found[i], user, base_url, enrichers));
    // Rounds up: 25 hits in pages of 10 give (25 + 9) / 10 = 3, so index 2 has no next page. No
    // hits give 0 pages.
    const int pages = (total + size - 1) / size;
    return QJsonObject { { "entity-type", "documents" }, { "isPaginable", true },
        { "resultsCount", total }, { "totalSize", total }, { "pageSize", size },
        { "maxPageSize", MAX_PAGE_SIZE }, { "currentPageSize", entries.size() },
        { "currentPageIndex", index }, { "numberOfPages", pages },
        { "isPreviousPageAvailable", index > 0 }, { "isNextPageAvailable", index + 1 < pages },
        { "entries", entries } };
}

} // namespace qmfake
