/*
 * Supplies the filters tree with server items and their initial check states. FilteredDocuments
 * asks the engine's remote client for the roots or for the children of a node, compares each path
 * with the filters given at construction, and wraps the result in a FilteredDoc. It throws when
 * there is no engine or no client, and writes no filters itself.
 */
#include "qferrow/gui/filters_model.h"

#include "qferrow/client/remote_client.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/repr.h"

namespace qferrow::gui {

namespace {

QString with_slash(const QString& path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

const char* state_name(Qt::CheckState state)
{
    switch (state) {
    case Qt::Unchecked:
        return "Unchecked";
    case Qt::PartiallyChecked:
        return "PartiallyChecked";
    case Qt::Checked:
        return "Checked";
    }
    return "?";
}

} // namespace

// Filters must end in "/". With the single filter "/A/B/", the path "/A/B/x" is Unchecked, "/A" is
// PartiallyChecked and "/A/BC" is Checked; with no filters everything is Checked.
Qt::CheckState get_item_state(const QString& path, const QStringList& filters)
{
    // The final "/" makes the comparison one of whole components: a filter
    // "/A/B/" covers "/A/B/x" but not "/A/BC".
    const QString form = with_slash(path);
    // This loop has to run first: for the path "/A/B" the form equals the filter "/A/B/", so both
    // loops would match, and the folder itself is filtered, not partial.
    for (const QString& filter : filters) {
        if (form.startsWith(filter))
            return Qt::Unchecked;
    }
    for (const QString& filter : filters) {
        if (filter.startsWith(form))
            return Qt::PartiallyChecked;
    }
    return Qt::Checked;
}

// ----------------------------------------------------------------- FilteredDoc

FilteredDoc::FilteredDoc(RemoteFileInfo fs_info, Qt::CheckState state)
    : m_fs_info(std::move(fs_info))
    , m_state(state)
    , m_old_state(state)
{ }

// The old state starts equal to the state, so a new item counts as unchanged until the user acts
// on it.
std::shared_ptr<FilteredDoc> FilteredDoc::make(
    RemoteFileInfo fs_info, Qt::CheckState state, std::shared_ptr<FileInfo> parent)
{
    return attach(std::shared_ptr<FilteredDoc>(new FilteredDoc(std::move(fs_info), state)),
        std::move(parent));
}

QString FilteredDoc::to_string() const
{
    return QStringLiteral("FilteredDoc<id=%1, label=%2, path=%3, state=%4, folderish=%5>")
        .arg(repr(get_id()), repr(get_label()), repr(get_path()),
            QString::fromLatin1(state_name(m_state)),
            folderish() ? QStringLiteral("True") : QStringLiteral("False"));
}

FilteredDocPtr filtered_doc(const FileInfoPtr& node)
{
    // Gives null for a null node or one of another type, so callers test the result.
    return std::dynamic_pointer_cast<FilteredDoc>(node);
}

// ----------------------------------------------------------------- FilteredDocuments

FilteredDocuments::FilteredDocuments(std::shared_ptr<Engine> engine, QStringList filters)
    : m_engine(std::move(engine))
    , m_filters(std::move(filters))
{ }

FilteredDocuments::~FilteredDocuments() = default;

Qt::CheckState FilteredDocuments::get_item_state(const QString& path) const
{
    // The gui:: prefix is required: inside the class the plain name finds this member and hides
    // the free function.
    return gui::get_item_state(path, m_filters);
}

std::vector<FileInfoPtr> FilteredDocuments::get_top_documents()
{
    Remote* remote = m_engine ? m_engine->remote() : nullptr;
    if (!remote)
        throw RuntimeError(QStringLiteral("The account has no server client"));
    const RemoteFileInfo root = remote->get_filesystem_root_info();
    std::vector<FileInfoPtr> out;
    // Every root, whatever the filters: the user may bring a filtered one back.
    for (RemoteFileInfo& child : remote->get_fs_children(root.uid, false)) {
        // Computed before the next line moves child away, after which its path can no longer be
        // relied on.
        const Qt::CheckState state = get_item_state(child.path);
        out.push_back(FilteredDoc::make(std::move(child), state));
    }
    return out;
}

std::vector<FileInfoPtr> FilteredDocuments::get_children(const FileInfoPtr& node)
{
    Remote* remote = m_engine ? m_engine->remote() : nullptr;
    if (!remote)
        throw RuntimeError(QStringLiteral("The account has no server client"));
    std::vector<FileInfoPtr> out;
    for (RemoteFileInfo& child : remote->get_fs_children(node->get_id(), false)) {
        // Below a filtered folder each child is Unchecked too, since its path starts with the
        // folder's filter. The node is passed on as the parent, unlike for the roots.
        const Qt::CheckState state = get_item_state(child.path);
        out.push_back(FilteredDoc::make(std::move(child), state, node));
    }
    return out;
}

} // namespace qferrow::gui
