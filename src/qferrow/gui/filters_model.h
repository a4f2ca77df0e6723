// The nodes and the browser of the synchronised-folders tree: every
// synchronisation root of an account and, level by level, the files and
// folders below it, each with the check state its stored filters give.
//
// A filter is a server file-system path ending with "/" under which nothing
// is synchronised. A node is made on a loader's pool thread; its states are
// read and written on the GUI thread only, once its level has been handed
// over.
#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

#include "qferrow/gui/folders_model.h"
#include "qferrow/objects.h"

namespace qferrow {

class Engine;

namespace gui {

// The check state of a server path under `filters`: unchecked when a filter
// covers it, partially checked when a filter lies below it, checked
// otherwise. Paths are compared by whole components.
Qt::CheckState get_item_state(const QString& path, const QStringList& filters);

// One file or folder of a synchronisation root.
class FilteredDoc : public FileInfo
{
public:
    static std::shared_ptr<FilteredDoc> make(
        RemoteFileInfo fs_info, Qt::CheckState state, std::shared_ptr<FileInfo> parent = {});

    const RemoteFileInfo& fs_info() const { return m_fs_info; }
    Qt::CheckState state() const { return m_state; }
    void set_state(Qt::CheckState state) { m_state = state; }
    // The state the stored filters gave when the node was made.
    Qt::CheckState old_state() const { return m_old_state; }
    void set_old_state(Qt::CheckState state) { m_old_state = state; }
    bool is_dirty() const { return m_old_state != m_state; }
    bool is_expandable() const { return true; }

    QString get_label() const override { return m_fs_info.name; }
    QString get_path() const override { return m_fs_info.path; }
    QString get_id() const override { return m_fs_info.uid; }
    bool folderish() const override { return m_fs_info.folderish; }
    QString to_string() const override;

private:
    FilteredDoc(RemoteFileInfo fs_info, Qt::CheckState state);

    RemoteFileInfo m_fs_info;
    Qt::CheckState m_state;
    Qt::CheckState m_old_state;
};

using FilteredDocPtr = std::shared_ptr<FilteredDoc>;

// The node of a row, when it is one of this tree's.
FilteredDocPtr filtered_doc(const FileInfoPtr& node);

// The browser of the filters tree: the synchronisation roots at the top, the
// children of each item below, filtered or not. It keeps the engine alive
// while a loader uses it.
class FilteredDocuments : public DocumentsBrowser
{
public:
    FilteredDocuments(std::shared_ptr<Engine> engine, QStringList filters);
    ~FilteredDocuments() override;

    const std::shared_ptr<Engine>& engine() const { return m_engine; }
    const QStringList& filters() const { return m_filters; }
    Qt::CheckState get_item_state(const QString& path) const;

    // Called on pool threads; nothing of this object changes there.
    std::vector<FileInfoPtr> get_top_documents() override;
    std::vector<FileInfoPtr> get_children(const FileInfoPtr& node) override;

    // The top-level nodes, in the server's order, once their level has been
    // handed to the GUI thread (which alone reads and writes them).
    const std::vector<FilteredDocPtr>& roots() const { return m_roots; }
    void set_roots(std::vector<FilteredDocPtr> roots) { m_roots = std::move(roots); }

private:
    std::shared_ptr<Engine> m_engine;
    const QStringList m_filters;
    std::vector<FilteredDocPtr> m_roots;
};

} // namespace gui
} // namespace qferrow
