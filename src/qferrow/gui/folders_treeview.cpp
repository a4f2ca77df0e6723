/*
 * Shows the server's folders in a tree whose levels are fetched when needed. Each listing has its
 * own loader: it starts on the GUI thread, queries the browser on a pool thread, then returns
 * through a queued call to fill the rows and delete itself. The view's cache of folder ids keeps
 * an opened folder from being listed again unless a refresh is forced. After a level is filled,
 * FolderTreeView looks there for the dialog's destination and opens the next folder towards it, so
 * reaching a deep folder takes several rounds.
 */
#include "qferrow/gui/folders_treeview.h"

#include <algorithm>

#include <QCoreApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QThreadPool>

#include "qferrow/constants.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"

namespace qferrow::gui {

namespace {

const auto log = get_logger("qferrow.gui.folders_treeview");

QStandardItem* loading_row(const QString& text)
{
    auto* row = new QStandardItem(text);
    row->setSelectable(false);
    row->setEditable(false);
    return row;
}

} // namespace

FileInfoPtr node_of(const QStandardItem* item)
{
    if (!item)
        return {};
    return item->data(NODE_ROLE).value<FileInfoPtr>();
}

FileInfoPtr node_of(const QModelIndex& index)
{
    if (!index.isValid())
        return {};
    return index.data(NODE_ROLE).value<FileInfoPtr>();
}

// Compares whole segments, so "/ws/doc" does not contain "/ws/documents", while a path contains
// itself. "/" has no segments and contains everything, but an empty ancestor contains nothing. The
// size test also keeps std::equal from reading past the end of the inner list.
bool is_path_within(const QString& ancestor, const QString& path)
{
    const QStringList outer = ancestor.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList inner = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (ancestor.isEmpty() || outer.size() > inner.size())
        return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

// ----------------------------------------------------------------- loaders

ContentLoaderMixin::ContentLoaderMixin(
    TreeViewMixin* tree, QStandardItem* item, bool force_refresh)
    : m_tree(tree)
    , m_is_root(item == nullptr)
    , m_info(node_of(item))
    , m_force_refresh(force_refresh)
    , m_client(tree->client())
{
    // A refill deletes the items it replaces, so the row is remembered by a persistent index,
    // which turns invalid when the row goes, and not by its pointer.
    if (item)
        m_index = QPersistentModelIndex(item->index());
    // Deleted on the GUI thread with the result (it holds the browser).
    setAutoDelete(false);
}

// m_is_root is tested before the index, because a removed row also has an invalid index and must
// not be taken for the root.
QStandardItem* ContentLoaderMixin::target_item() const
{
    if (!m_tree)
        return nullptr;
    if (m_is_root)
        return m_tree->root_item()->invisibleRootItem();
    // A refill may have removed the row meanwhile.
    if (!m_index.isValid())
        return nullptr;
    return m_tree->root_item()->itemFromIndex(m_index);
}

// The id enters the cache before the listing starts, so opening the folder again meanwhile starts
// no second one. The top level has no node and bypasses the cache. A loader that finds its folder
// cached deletes itself here.
void ContentLoaderMixin::start()
{
    TreeViewMixin* view = m_tree.data();
    if (m_info) {
        const QString id = m_info->get_id();
        if (view->cache().contains(id) && !m_force_refresh) {
            view->set_loading_cursor(false);
            handle_already_cached();
            delete this;
            return;
        }
        view->cache().insert(id);
    }
    ++view->m_pending;
    QThreadPool::globalInstance()->start(this);
}

void ContentLoaderMixin::run()
{
    std::vector<FileInfoPtr> nodes;
    std::exception_ptr error;
    try {
        // A non-expandable folder is listed only inside the user workspaces; otherwise, as for a
        // row without a node, the level comes back empty and its loading row disappears.
        if (!m_is_root) {
            const auto* doc = dynamic_cast<const Doc*>(m_info.get());
            const bool expandable = !doc || doc->is_expandable();
            if (m_info && (expandable || m_info->get_path().startsWith(USER_WORKSPACE)))
                nodes = m_client->get_children(m_info);
        } else {
            nodes = m_client->get_top_documents();
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The call is bound to the application, not the view, so the loader is still deleted when the
    // dialog has closed during the listing.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Nothing of this loader is touched here after the hand-over: the GUI
    // thread deletes it.
    QMetaObject::invokeMethod(
        app,
        [this, nodes = std::move(nodes), error]() mutable {
            finish(std::move(nodes), error);
            delete this;
        },
        Qt::QueuedConnection);
}

void ContentLoaderMixin::finish(std::vector<FileInfoPtr> nodes, std::exception_ptr error)
{
    TreeViewMixin* view = m_tree.data();
    if (!view)
        return; // the dialog was closed meanwhile
    --view->m_pending;
    QStandardItem* item = target_item();
    if (error) {
        const QString where = m_is_root ? QStringLiteral("root") : m_info->get_path();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log->warn("Error while retrieving documents on {}: {}", u8(repr(where)), e.what());
        } catch (...) {
            log->warn("Error while retrieving documents on {}", u8(repr(where)));
        }
        view->set_loading_cursor(false);
        if (item) {
            item->removeRows(0, item->rowCount());
            auto* row = new QStandardItem(TreeViewMixin::error_text());
            row->setSelectable(false);
            row->setEditable(false);
            item->appendRow(row);
        }
        return;
    }
    if (item)
        fill_tree(item, std::move(nodes));
    view->set_loading_cursor(false);
}

// Case is ignored and equal labels keep the order they came in: "beta", "Alpha", "alpha" become
// "Alpha", "alpha", "beta".
void ContentLoaderMixin::sort_children(std::vector<FileInfoPtr>& nodes)
{
    // Each label lowered once, not at every comparison.
    std::vector<std::pair<QString, FileInfoPtr>> keyed;
    keyed.reserve(nodes.size());
    for (FileInfoPtr& node : nodes)
        keyed.emplace_back(node->get_label().toLower(), std::move(node));
    std::stable_sort(keyed.begin(), keyed.end(),
        [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i)
        nodes[i] = std::move(keyed[i].second);
}

void ContentLoaderMixin::fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes)
{
    item->removeRows(0, item->rowCount());
    sort_children(nodes);
    // One insertion for the whole level: a view of thousands of rows is
    // laid out once.
    QList<QStandardItem*> rows;
    rows.reserve(static_cast<int>(nodes.size()));
    const QString loading = TreeViewMixin::loading_text();
    for (const FileInfoPtr& node : nodes) {
        QStandardItem* row = new_subitem(node);
        // The child row makes the view offer an expander; opening it triggers the real listing,
        // which replaces this row. A folder without the Read permission gets none.
        if (node->folderish() && node->selectable())
            row->appendRow(loading_row(loading));
        rows << row;
    }
    if (!rows.isEmpty())
        item->insertRows(0, rows);
}

FolderContentLoader::FolderContentLoader(
    FolderTreeView* tree, QStandardItem* item, bool force_refresh)
    : ContentLoaderMixin(tree, item, force_refresh)
{ }

// The row's data holds a strong reference that keeps the node alive, as the parent node links to
// it only weakly.
QStandardItem* FolderContentLoader::new_subitem(const FileInfoPtr& node)
{
    auto* row = new QStandardItem(node->get_label());
    row->setEnabled(node->enable());
    row->setSelectable(node->selectable());
    row->setEditable(false);
    row->setData(QVariant::fromValue(node), NODE_ROLE);
    return row;
}

void FolderContentLoader::handle_already_cached()
{
    if (auto* view = static_cast<FolderTreeView*>(tree()))
        QMetaObject::invokeMethod(view, &FolderTreeView::filled, Qt::QueuedConnection);
}

// The signal is queued so that finish() has restored the cursor before the search that follows can
// start the next load and set it busy again.
void FolderContentLoader::fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes)
{
    ContentLoaderMixin::fill_tree(item, std::move(nodes));
    if (auto* view = static_cast<FolderTreeView*>(tree()))
        QMetaObject::invokeMethod(view, &FolderTreeView::filled, Qt::QueuedConnection);
}

// ----------------------------------------------------------------- views

TreeViewMixin::TreeViewMixin(QWidget* parent, std::shared_ptr<DocumentsBrowser> client)
    : QTreeView(parent)
    , m_client(std::move(client))
    , m_model(new QStandardItemModel(this))
{
    header()->hide();
    setModel(m_model);
    connect(this, &QTreeView::expanded, this, &TreeViewMixin::expand_item);
}

TreeViewMixin::~TreeViewMixin() = default;

// Meant for the subclass's constructor: called from this class's own, the virtual make_loader()
// would not reach the subclass's version.
void TreeViewMixin::start()
{
    load_children();
}

QString TreeViewMixin::loading_text()
{
    return Translator::get(QStringLiteral("LOADING"));
}

QString TreeViewMixin::error_text()
{
    return Translator::get(QStringLiteral("LOADING_ERROR")) + QStringLiteral(" \U0001F937");
}

void TreeViewMixin::expand_item(const QModelIndex& index)
{
    const QModelIndex first = index.sibling(index.row(), 0);
    load_children(m_model->itemFromIndex(first));
}

// A null item means the top level. The loader owns itself and may be deleted before start()
// returns, so its pointer is not kept.
void TreeViewMixin::load_children(QStandardItem* item, bool force_refresh)
{
    if (!m_client) {
        set_loading_cursor(false);
        return;
    }
    set_loading_cursor(true);
    make_loader(item, force_refresh)->start();
}

void TreeViewMixin::set_loading_cursor(bool busy)
{
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

FolderTreeView::FolderTreeView(FoldersDialog* parent, std::shared_ptr<DocumentsBrowser> client,
    const std::optional<QString>& selected_folder)
    : TreeViewMixin(parent, std::move(client))
    , m_dialog(parent)
    , m_selected_folder(selected_folder)
{
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
        &FolderTreeView::on_selection_changed);
    connect(this, &FolderTreeView::updateRequested, this, &FolderTreeView::refresh_selected);
    connect(this, &FolderTreeView::filled, this, &FolderTreeView::find_current_and_select_it);
    start();
}

ContentLoaderMixin* FolderTreeView::make_loader(QStandardItem* item, bool force_refresh)
{
    return new FolderContentLoader(this, item, force_refresh);
}

FileInfoPtr FolderTreeView::current_node() const
{
    return node_of(QModelIndex(m_current));
}

// Loading and error rows have no node and leave the destination as it was. The OK button and the
// file group are updated last, once the field, the reference, the title and m_current all describe
// the new folder.
void FolderTreeView::on_selection_changed(const QModelIndex& current, const QModelIndex&)
{
    const FileInfoPtr node = node_of(current);
    if (!node)
        return;
    m_dialog->remote_folder()->setText(node->get_path());
    m_dialog->set_remote_folder_ref(node->get_id());
    m_dialog->set_remote_folder_title(node->get_label());
    m_current = QPersistentModelIndex(current);
    m_dialog->button_ok_state();
    m_dialog->update_file_group();
}

// Skips the cache, so folders created meanwhile appear; without a current folder the top level is
// reloaded.
void FolderTreeView::refresh_selected()
{
    QStandardItem* item = m_current.isValid() ? root_item()->itemFromIndex(m_current) : nullptr;
    load_children(item, true);
}

// Searches one level, the children of m_current or the top one, and goes down a step per `filled`
// signal. With "/ws/a/b" wanted, "/ws" is opened first, then "/ws/a", and the exact match below it
// is selected. Without an exact match the longest path enclosing the wanted one is followed; with
// none the search stops.
void FolderTreeView::find_current_and_select_it()
{
    QStandardItem* parent = m_current.isValid() ? root_item()->itemFromIndex(m_current)
                                                : root_item()->invisibleRootItem();
    if (!parent)
        return;
    const QString wanted = m_dialog->remote_folder()->text();
    QStandardItem* candidate = nullptr;
    int candidate_length = -1;
    for (int row = 0; row < parent->rowCount(); ++row) {
        QStandardItem* child = parent->child(row);
        const FileInfoPtr node = node_of(child);
        if (!node)
            continue;
        const QString path = node->get_path();
        if ((m_selected_folder && path == *m_selected_folder) || path == wanted) {
            const QModelIndex index = child->index();
            const QModelIndex before = selectionModel()->currentIndex();
            selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
            // Setting the index that is already current emits no currentChanged, so the
            // destination is updated by hand.
            if (before == index)
                on_selection_changed(index, m_current);
            return;
        }
        if (is_path_within(path, wanted) && path.size() > candidate_length) {
            candidate = child;
            candidate_length = path.size();
        }
    }
    if (!candidate)
        return;
    const QModelIndex index = candidate->index();
    // m_current moves down without changing the selection or the destination field, so the next
    // round still reads the full wanted path.
    m_current = QPersistentModelIndex(index);
    // expand() on an open row emits nothing, so the load is asked for directly.
    if (isExpanded(index))
        expand_item(index);
    else
        expand(index); // its expanded signal loads the level
}

void FolderTreeView::expand_current_selected()
{
    if (!m_current.isValid())
        return;
    const QModelIndex index(m_current);
    if (!isExpanded(index))
        expand(index); // its expanded signal loads the level
    else
        expand_item(index);
}

// Writes only the destination field; the selection and m_current stay as they are, and the next
// `filled` search looks for the new path. Only rows already loaded directly under the current
// folder are considered, and an unknown path changes nothing.
void FolderTreeView::select_item_from_path(const QString& path)
{
    if (!m_current.isValid())
        return;
    QStandardItem* item = root_item()->itemFromIndex(m_current);
    if (!item)
        return;
    for (int row = 0; row < item->rowCount(); ++row) {
        const FileInfoPtr node = node_of(item->child(row));
        if (node && node->get_path() == path) {
            m_dialog->remote_folder()->setText(path);
            return;
        }
    }
}

QStandardItem* FolderTreeView::get_item_from_position(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    return index.isValid() ? root_item()->itemFromIndex(index) : nullptr;
}

// Asks the node, not the item's flags: a loading or error row is enabled for Qt but counts as
// disabled here.
bool FolderTreeView::is_item_enabled(const QStandardItem* item) const
{
    const FileInfoPtr node = node_of(item);
    return node && node->enable();
}

} // namespace qferrow::gui
