// The synchronised-folders tree: three-state check boxes over the
// synchronisation roots and, level by level on demand, what lies below them.
//
// Qt's delegate gives the clicks (checked and unchecked swap, a partially
// checked row becomes checked); the model carries nothing up or down by
// itself, so each change is propagated here, on the GUI thread.
#pragma once

#include <memory>
#include <vector>

#include <QSet>

#include "qferrow/gui/filters_model.h"
#include "qferrow/gui/folders_treeview.h"

namespace qferrow::gui {

class DocumentTreeView;

class DocumentContentLoader : public ContentLoaderMixin
{
public:
    DocumentContentLoader(DocumentTreeView* tree, QStandardItem* item, bool force_refresh = false);

protected:
    QStandardItem* new_subitem(const FileInfoPtr& node) override;
    void fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes) override;
};

class DocumentTreeView : public TreeViewMixin
{
    Q_OBJECT

public:
    DocumentTreeView(QWidget* parent, std::shared_ptr<FilteredDocuments> client);

    FilteredDocuments& browser() const { return *m_browser; }
    // The loaded nodes whose state differs from their old one, in the order
    // in which they became different.
    const std::vector<FilteredDocPtr>& dirty_items() const { return m_dirty_items; }
    // The top-level rows that hold a node.
    QList<QStandardItem*> root_rows() const;

    // Carries a row's new check state down to every loaded row below it and
    // up to the top level.
    void resolve_item(QStandardItem* item);
    // The row's node takes the row's check state; `dirty_items` follows.
    void update_item_changed(QStandardItem* item);

Q_SIGNALS:
    // The account has no synchronisation root.
    void noRoots(bool none);

protected:
    ContentLoaderMixin* make_loader(QStandardItem* item, bool force_refresh) override;

private:
    friend class DocumentContentLoader;

    void resolve_down(QStandardItem* item);
    void resolve_up(QStandardItem* item);
    void track(const FilteredDocPtr& node);

    std::shared_ptr<FilteredDocuments> m_browser;
    std::vector<FilteredDocPtr> m_dirty_items;
    QSet<const FilteredDoc*> m_dirty_set;
    // Set while a propagation runs: the changes it makes start no other.
    bool m_resolving = false;
};

} // namespace qferrow::gui
