/*
 * Turns the server's folder listings into tree nodes for Direct Transfer. FoldersOnly queries the
 * account's Remote and wraps the JSON objects in Doc nodes, whose permissions, facets and type
 * decide whether a row is enabled and can be opened. The top level has fallbacks for a root that
 * can't be read; it and the deeper levels share the paged listing of get_children_of(). The calls
 * block on the network, and errors not handled here travel up to the loader that asked.
 */
#include "qferrow/gui/folders_model.h"

#include <algorithm>

#include <QJsonArray>

#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "quarmo/utils.h"

namespace qferrow::gui {

namespace {

const auto log = get_logger("qferrow.gui.folders_model");

QJsonArray json_list(const QStringList& values)
{
    return QJsonArray::fromStringList(values);
}

// A null engine and an engine without a client end in the same RuntimeError. get_personal_space()
// and get_top_documents() call this outside their try blocks, so that error fails the level
// instead of giving a placeholder row.
Remote& remote_of(const std::shared_ptr<Engine>& engine)
{
    Remote* remote = engine ? engine->remote() : nullptr;
    if (!remote)
        throw RuntimeError(QStringLiteral("The account has no server client"));
    return *remote;
}

} // namespace

// ----------------------------------------------------------------- FileInfo

void FileInfo::add_child(const std::shared_ptr<FileInfo>& child)
{
    // The purge runs only when the size is a power of two from 64 up: 64 & 63 is 0, but 65 & 64 is
    // 64. With 10 of 64 links alive the list shrinks to 10 before the new one is added; with all
    // alive, the next purge waits for 128.
    std::lock_guard<std::mutex> guard(m_mutex);
    // Each refresh of a level makes new children: the links to the gone
    // ones are dropped from time to time.
    if (m_children.size() >= 64 && (m_children.size() & (m_children.size() - 1)) == 0)
        m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                             [](const std::weak_ptr<FileInfo>& weak) { return weak.expired(); }),
            m_children.end());
    m_children.push_back(child);
}

std::vector<std::shared_ptr<FileInfo>> FileInfo::get_children() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::shared_ptr<FileInfo>> out;
    for (const auto& weak : m_children) {
        if (auto child = weak.lock())
            out.push_back(std::move(child));
    }
    return out;
}

// Built from the top-level ancestor down: node "b" under a top-level "a" gives "/a/b". Doc
// overrides this with the server's path.
QString FileInfo::get_path() const
{
    QString path;
    if (m_parent)
        path = m_parent->get_path();
    return path + QLatin1Char('/') + get_id();
}

QString FileInfo::to_string() const
{
    return QStringLiteral("FileInfo<id=%1, label=%2, path=%3>")
        .arg(repr(get_id()), repr(get_label()), repr(get_path()));
}

// ----------------------------------------------------------------- Doc

Doc::Doc(quarmo::Document doc, bool expandable)
    : m_doc(std::move(doc))
    , m_expandable(expandable)
{ }

// The constructor is private and out of reach of std::make_shared, hence the plain new. attach()
// needs the shared pointer to exist already, as the parent stores a weak link to it.
std::shared_ptr<Doc> Doc::make(
    quarmo::Document doc, bool expandable, std::shared_ptr<FileInfo> parent)
{
    return attach(std::shared_ptr<Doc>(new Doc(std::move(doc), expandable)), std::move(parent));
}

// A missing parameter reads as an empty array, so a document without this enricher is neither
// enabled nor selectable.
QStringList Doc::permissions() const
{
    QStringList out;
    const QJsonArray list
        = m_doc.context_parameters().value(QLatin1String("permissions")).toArray();
    for (const QJsonValue& value : list)
        out << value.toString();
    return out;
}

// A facet or a configured type rules the folder out whatever its permissions are; only then does
// AddChildren decide. The tree uses the result as the row's enabled state.
bool Doc::enable() const
{
    if (m_doc.facets().contains(QLatin1String("HiddenInCreation")))
        return false;
    if (options().get_list(QStringLiteral("disallowed_types_for_dt")).contains(m_doc.type()))
        return false;
    return permissions().contains(QLatin1String("AddChildren"));
}

bool Doc::selectable() const
{
    return permissions().contains(QLatin1String("Read"));
}

QString Doc::to_string() const
{
    return QStringLiteral("Doc<id=%1, label=%2, path=%3, expandable=%4, enable=%5, selectable=%6>")
        .arg(repr(get_id()), repr(get_label()), repr(get_path()),
            m_expandable ? QStringLiteral("True") : QStringLiteral("False"),
            enable() ? QStringLiteral("True") : QStringLiteral("False"),
            selectable() ? QStringLiteral("True") : QStringLiteral("False"));
}

// ----------------------------------------------------------------- FoldersOnly

FoldersOnly::FoldersOnly(std::shared_ptr<Engine> engine)
    : m_engine(std::move(engine))
{ }

FoldersOnly::~FoldersOnly() = default;

// The permissions are set here, not taken from the answer, so the workspace is selectable and,
// unless its facet or type rules it out, enabled. The other context parameters are kept.
DocPtr FoldersOnly::get_personal_space()
{
    Remote& remote = remote_of(m_engine);
    try {
        quarmo::Document doc = remote.personal_space();
        doc.set_title(Translator::get(QStringLiteral("PERSONAL_SPACE")));
        QJsonObject parameters = doc.context_parameters();
        parameters.insert(
            QStringLiteral("permissions"), json_list({ "AddChildren", "Read", "ReadWrite" }));
        doc.set_context_parameters(parameters);
        return Doc::make(std::move(doc), true);
    } catch (const std::exception& error) {
        log->warn("Error while retrieving documents on {}: {}",
            u8(repr(QString::fromLatin1(USER_WORKSPACE) + remote.user_id())), error.what());
        // A failed lookup still gives a row with the same label, but without permissions: it is
        // disabled, not selectable and gets no loading row. The rest of the top level is still
        // listed.
        quarmo::Document doc;
        doc.set_title(Translator::get(QStringLiteral("PERSONAL_SPACE")));
        doc.set_context_parameters(QJsonObject { { "permissions", QJsonArray() } });
        return Doc::make(std::move(doc), false);
    }
}

std::vector<FileInfoPtr> FoldersOnly::get_top_documents()
{
    std::vector<FileInfoPtr> out;
    if (!options().get_bool(QStringLiteral("dt_hide_personal_space")))
        out.push_back(get_personal_space());

    Remote& remote = remote_of(m_engine);
    std::vector<QJsonObject> children;
    try {
        const quarmo::Document root = remote.documents().get(QStringLiteral("/"));
        children = get_children_of(root.uid());
    } catch (const std::exception& error) {
        if (options().get_bool(QStringLiteral("shared_folder_navigation"))) {
            // An error in this listing fails the whole level.
            for (FileInfoPtr& node : get_roots())
                out.push_back(std::move(node));
            return out;
        }
        // Without shared folder navigation, a disabled "/" row stands for the unreadable root,
        // below the personal space if that is shown.
        log->warn("Error while retrieving documents on '/': {}", error.what());
        quarmo::Document placeholder;
        placeholder.set_title(QStringLiteral("/"));
        placeholder.set_context_parameters(
            QJsonObject { { "permissions", QJsonArray() }, { "hasFolderishChild", false } });
        out.push_back(Doc::make(std::move(placeholder), false));
        return out;
    }
    for (QJsonObject& child : children)
        out.push_back(Doc::make(quarmo::Document(std::move(child))));
    return out;
}

// Searches the repository by query instead of walking from the root. Entries are first narrowed to
// type "Folder" outside the user workspaces, because each one left costs a separate fetch for its
// permissions.
std::vector<FileInfoPtr> FoldersOnly::get_roots()
{
    Remote& remote = remote_of(m_engine);
    const QString query = QStringLiteral(
        "select * from Document WHERE ecm:mixinType = 'Folderish' and ecm:isTrashed = 0");
    const QJsonObject answer = remote.client()
                                   .request("GET",
                                       QString::fromLatin1(QUERY_ENDPOINT)
                                           + quarmo::url_quote(query),
                                       quarmo::RequestOptions::for_json())
                                   .json()
                                   .toObject();
    std::vector<FileInfoPtr> out;
    for (const QJsonValue& value : answer.value(QLatin1String("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QLatin1String("type")).toString() != QLatin1String("Folder")
            || entry.value(QLatin1String("path"))
                   .toString()
                   .startsWith(QLatin1String(USER_WORKSPACE)))
            continue;
        const QJsonObject fetched = remote.fetch(entry.value(QLatin1String("uid")).toString(), {},
            QStringList { QStringLiteral("permissions") });
        const DocPtr doc = Doc::make(quarmo::Document(fetched), false);
        // One of these three is enough to be listed, but Doc::enable() still asks for AddChildren,
        // so a listed folder can appear disabled.
        const QStringList permissions = doc->permissions();
        if (permissions.contains(QLatin1String("Write"))
            || permissions.contains(QLatin1String("ReadWrite"))
            || permissions.contains(QLatin1String("Everything")))
            out.push_back(doc);
    }
    return out;
}

std::vector<FileInfoPtr> FoldersOnly::get_children(const FileInfoPtr& node)
{
    std::vector<FileInfoPtr> out;
    for (QJsonObject& child : get_children_of(node->get_id()))
        out.push_back(Doc::make(quarmo::Document(std::move(child)), true, node));
    return out;
}

std::vector<QJsonObject> FoldersOnly::get_children_of(const QString& uid)
{
    Remote& remote = remote_of(m_engine);
    quarmo::PageProviderQuery query;
    query.provider = QStringLiteral("tree_children");
    query.page_size = -1;
    query.query_params = QStringList { uid };
    query.enrichers = QStringList { QStringLiteral("permissions"),
        QStringLiteral("hasFolderishChild") };
    std::vector<QJsonObject> out;
    // Pages 0 to 999 may be requested; reaching index 1000 throws and loses the entries gathered
    // so far. The loop ends on an empty page or when no further page is announced, and a missing
    // flag reads as false.
    for (int page = 0;; ++page) {
        // A server that always announces one more page must not hold the
        // loader's thread for ever.
        if (page >= MAX_PAGES)
            throw RuntimeError(QStringLiteral("More than %1 pages of children for %2")
                                   .arg(MAX_PAGES)
                                   .arg(repr(uid)));
        query.current_page_index = page;
        const QJsonObject answer = remote.documents().query(query);
        const QJsonArray entries = answer.value(QLatin1String("entries")).toArray();
        for (const QJsonValue& entry : entries)
            out.push_back(entry.toObject());
        if (entries.isEmpty() || !answer.value(QLatin1String("isNextPageAvailable")).toBool())
            break;
    }
    return out;
}

} // namespace qferrow::gui
