// The lazily loaded server tree of the server-browsing dialogs: a view that
// shows one level at a time and fetches a level only when its parent is
// expanded, and the loaders that fetch a level on Qt's global pool.
//
// A loader makes only the browser's server calls on its pool thread. It
// hands the nodes (or the failure) back to the GUI thread, queued, to a
// QPointer of its view and a persistent index of its row, so that a view
// closed or a row removed meanwhile is never touched; the browser, which
// keeps the engine alive, is released on the GUI thread with the result.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QPersistentModelIndex>
#include <QPointer>
#include <QRunnable>
#include <QSet>
#include <QStandardItemModel>
#include <QTreeView>

#include "qferrow/gui/folders_model.h"

namespace qferrow::gui {

class FoldersDialog;
class TreeViewMixin;

// The roles of the tree's rows; a row without a node is a "Loading" or an
// error row.
constexpr int NODE_ROLE = Qt::UserRole;

// A node's row data, or null.
FileInfoPtr node_of(const QStandardItem* item);
FileInfoPtr node_of(const QModelIndex& index);

class ContentLoaderMixin : public QRunnable
{
public:
    // `item`: the row whose children are fetched; null for the top level.
    ContentLoaderMixin(TreeViewMixin* tree, QStandardItem* item, bool force_refresh = false);

    // Starts the level load: the cache test here, the fetch on the pool.
    void start();
    void run() override;

protected:
    // The row made for a node (the subclass's look).
    virtual QStandardItem* new_subitem(const FileInfoPtr& node) = 0;
    virtual void handle_already_cached() { }
    virtual void sort_children(std::vector<FileInfoPtr>& nodes);
    virtual void fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes);

    TreeViewMixin* tree() const { return m_tree.data(); }

private:
    // Back on the GUI thread, with what the pool thread fetched.
    void finish(std::vector<FileInfoPtr> nodes, std::exception_ptr error);
    QStandardItem* target_item() const;

    QPointer<TreeViewMixin> m_tree;
    QPersistentModelIndex m_index; // invalid for the top level
    bool m_is_root;
    FileInfoPtr m_info;
    bool m_force_refresh;
    std::shared_ptr<DocumentsBrowser> m_client;
};

class TreeViewMixin : public QTreeView
{
    Q_OBJECT

public:
    TreeViewMixin(QWidget* parent, std::shared_ptr<DocumentsBrowser> client);
    ~TreeViewMixin() override;

    const std::shared_ptr<DocumentsBrowser>& client() const { return m_client; }
    QStandardItemModel* root_item() const { return m_model; }
    QSet<QString>& cache() { return m_cache; }

    void expand_item(const QModelIndex& index);
    // No item: the top level.
    void load_children(QStandardItem* item = nullptr, bool force_refresh = false);
    void set_loading_cursor(bool busy);
    // Loaders running or waiting to hand back their result.
    int pending_loads() const { return m_pending; }

    // The text of a "Loading" row and of an error row.
    static QString loading_text();
    static QString error_text();

protected:
    // The loader of the variant, for (this view, item, force_refresh).
    virtual ContentLoaderMixin* make_loader(QStandardItem* item, bool force_refresh) = 0;
    // Called by the constructor of the variant once it is ready.
    void start();

private:
    friend class ContentLoaderMixin;

    std::shared_ptr<DocumentsBrowser> m_client;
    QStandardItemModel* m_model;
    QSet<QString> m_cache;
    int m_pending = 0;
};

class FolderTreeView;

class FolderContentLoader : public ContentLoaderMixin
{
public:
    FolderContentLoader(FolderTreeView* tree, QStandardItem* item, bool force_refresh = false);

protected:
    QStandardItem* new_subitem(const FileInfoPtr& node) override;
    void handle_already_cached() override;
    void fill_tree(QStandardItem* item, std::vector<FileInfoPtr> nodes) override;
};

// The Direct Transfer tree: it reopens the remembered destination level by
// level and makes each chosen folder the dialog's destination.
class FolderTreeView : public TreeViewMixin
{
    Q_OBJECT

public:
    FolderTreeView(FoldersDialog* parent, std::shared_ptr<DocumentsBrowser> client,
        const std::optional<QString>& selected_folder);

    const QPersistentModelIndex& current() const { return m_current; }
    // The current folder's node, or null.
    FileInfoPtr current_node() const;
    const std::optional<QString>& selected_folder() const { return m_selected_folder; }
    void set_selected_folder(const std::optional<QString>& path) { m_selected_folder = path; }

    void on_selection_changed(const QModelIndex& current, const QModelIndex& previous);
    void refresh_selected();
    void expand_current_selected();
    void select_item_from_path(const QString& path);
    QStandardItem* get_item_from_position(const QPoint& point) const;
    bool is_item_enabled(const QStandardItem* item) const;

Q_SIGNALS:
    // Reload the current folder's level. (Not "update": that would hide
    // QWidget::update().)
    void updateRequested();
    // A level was filled, or found already filled; always queued.
    void filled();

protected:
    ContentLoaderMixin* make_loader(QStandardItem* item, bool force_refresh) override;

private:
    void find_current_and_select_it();

    FoldersDialog* m_dialog;
    QPersistentModelIndex m_current;
    std::optional<QString> m_selected_folder;
};

// Whether `ancestor` is `path` or one of its parent folders, compared by
// path components ("/ws/te" is not an ancestor of "/ws/team").
bool is_path_within(const QString& ancestor, const QString& path);

} // namespace qferrow::gui
