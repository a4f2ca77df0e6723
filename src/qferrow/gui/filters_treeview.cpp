#include "qferrow/gui/filters_treeview.h"

#include <algorithm>

#include <QStyle>

namespace qferrow::gui {

// ----------------------------------------------------------------- loader

DocumentContentLoader::DocumentContentLoader(
    DocumentTreeView* tree, QStandardItem* item, bool force_refresh)
    : ContentLoaderMixin(tree, item, force_refresh)
{ }

QStandardItem* DocumentContentLoader::new_subitem(const FileInfoPtr& node)
{
    auto* row = new QStandardItem(node->get_label());
    // Auto tristate, never user tristate: a click swaps checked and
    // unchecked and makes a partially checked row checked.
    row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable
        | Qt::ItemIsAutoTristate);
    if (const FilteredDocPtr doc = filtered_doc(node))
        row->setCheckState(doc->state());
    // Files and folders alike are listed: the icon tells them apart.
    if (QWidget* view = tree())
        row->setIcon(view->style()->standardIcon(
            node->folderish() ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    row->setData(QVariant::fromValue(node), NODE_ROLE);
    return row;
}

void DocumentContentLoader::fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes)
{
    auto* view = static_cast<DocumentTreeView*>(tree());
    const bool top = item == view->root_item()->invisibleRootItem();
    std::vector<FilteredDocPtr> docs;
    docs.reserve(nodes.size());
    for (const FileInfoPtr& node : nodes) {
        if (FilteredDocPtr doc = filtered_doc(node))
            docs.push_back(std::move(doc));
    }
    // A level opened after its folder was changed in the dialog follows the
    // folder; what the filters say stays the old state.
    if (const FilteredDocPtr parent = top ? nullptr : filtered_doc(node_of(item));
        parent && parent->is_dirty() && parent->state() != Qt::PartiallyChecked) {
        for (const FilteredDocPtr& doc : docs)
            doc->set_state(parent->state());
    }
    ContentLoaderMixin::fill_tree(item, std::move(nodes));
    for (const FilteredDocPtr& doc : docs)
        view->track(doc);
    if (top) {
        // Published here, on the GUI thread, with the rows that show them.
        view->browser().set_roots(docs);
        if (docs.empty())
            Q_EMIT view->noRoots(true);
    }
}

// ----------------------------------------------------------------- view

DocumentTreeView::DocumentTreeView(QWidget* parent, std::shared_ptr<FilteredDocuments> client)
    : TreeViewMixin(parent, client)
    , m_browser(std::move(client))
{
    connect(root_item(), &QStandardItemModel::itemChanged, this, &DocumentTreeView::resolve_item);
    start();
}

ContentLoaderMixin* DocumentTreeView::make_loader(QStandardItem* item, bool force_refresh)
{
    return new DocumentContentLoader(this, item, force_refresh);
}

QList<QStandardItem*> DocumentTreeView::root_rows() const
{
    QList<QStandardItem*> rows;
    QStandardItem* top = root_item()->invisibleRootItem();
    for (int row = 0; row < top->rowCount(); ++row) {
        QStandardItem* child = top->child(row);
        if (filtered_doc(node_of(child)))
            rows << child;
    }
    return rows;
}

void DocumentTreeView::track(const FilteredDocPtr& node)
{
    const bool listed = m_dirty_set.contains(node.get());
    if (node->is_dirty() && !listed) {
        m_dirty_items.push_back(node);
        m_dirty_set.insert(node.get());
    } else if (!node->is_dirty() && listed) {
        m_dirty_items.erase(std::find(m_dirty_items.begin(), m_dirty_items.end(), node));
        m_dirty_set.remove(node.get());
    }
}

void DocumentTreeView::update_item_changed(QStandardItem* item)
{
    const FilteredDocPtr node = filtered_doc(node_of(item));
    if (!node)
        return;
    node->set_state(item->checkState());
    track(node);
}

void DocumentTreeView::resolve_item(QStandardItem* item)
{
    if (m_resolving || !item)
        return;
    // Only a new check state is carried: another change of the row's data
    // must not overwrite what lies below it.
    const FilteredDocPtr node = filtered_doc(node_of(item));
    if (!node || node->state() == item->checkState())
        return;
    m_resolving = true;
    // No click is taken halfway through; the keyboard's focus comes back.
    const bool had_focus = hasFocus();
    setEnabled(false);
    update_item_changed(item);
    resolve_down(item);
    resolve_up(item);
    setEnabled(true);
    if (had_focus)
        setFocus(Qt::OtherFocusReason);
    m_resolving = false;
}

void DocumentTreeView::resolve_down(QStandardItem* item)
{
    update_item_changed(item);
    const Qt::CheckState state = item->checkState();
    if (state == Qt::PartiallyChecked)
        return; // only a click or select-all comes down, never a partial state
    for (int row = 0; row < item->rowCount(); ++row) {
        QStandardItem* child = item->child(row);
        // A "Loading" or error row carries no check box: the level that
        // replaces it follows its folder when it comes.
        if (!node_of(child))
            continue;
        child->setCheckState(state);
        resolve_down(child);
    }
}

void DocumentTreeView::resolve_up(QStandardItem* item)
{
    update_item_changed(item);
    for (QStandardItem* parent = item->parent();
         parent && (parent->flags() & Qt::ItemIsUserCheckable); parent = parent->parent()) {
        // Never unchecked by its children: a folder whose children are all
        // unchecked stays synchronised, with nothing below it.
        bool all_checked = true;
        for (int row = 0; row < parent->rowCount() && all_checked; ++row) {
            QStandardItem* child = parent->child(row);
            if (node_of(child))
                all_checked = child->checkState() == Qt::Checked;
        }
        parent->setCheckState(all_checked ? Qt::Checked : Qt::PartiallyChecked);
        update_item_changed(parent);
    }
}

} // namespace qferrow::gui
