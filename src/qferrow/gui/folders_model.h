// The server-side folder nodes that the server-browsing dialogs show, and
// the browser that lists them for Direct Transfer (folders only).
//
// A node is made on a loader's pool thread and only read afterwards; its
// parent keeps weak links to its children, a child a strong one to its
// parent, so that a level dropped from the tree frees its nodes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include "quarmo/documents.h"

namespace qferrow {

class Engine;

namespace gui {

// The node of the folder model (unrelated to the local file record of the
// same name in the engine).
class FileInfo : public std::enable_shared_from_this<FileInfo>
{
public:
    virtual ~FileInfo() = default;

    const std::shared_ptr<FileInfo>& parent() const { return m_parent; }
    void add_child(const std::shared_ptr<FileInfo>& child);
    // The children still alive, in creation order.
    std::vector<std::shared_ptr<FileInfo>> get_children() const;

    virtual bool enable() const { return true; }
    virtual bool selectable() const { return true; }
    virtual bool checkable() const { return true; }
    virtual QString get_label() const { return {}; }
    virtual QString get_id() const { return {}; }
    virtual bool folderish() const { return false; }
    virtual bool is_hidden() const { return false; }
    virtual QString get_path() const;
    // "<Class id=..., label=..., path=...>", for logs.
    virtual QString to_string() const;

protected:
    FileInfo() = default;
    // Makes `node` a child of `parent` (none for a top-level node).
    template <typename T>
    static std::shared_ptr<T> attach(std::shared_ptr<T> node, std::shared_ptr<FileInfo> parent)
    {
        node->m_parent = std::move(parent);
        if (node->m_parent)
            node->m_parent->add_child(node);
        return node;
    }

private:
    std::shared_ptr<FileInfo> m_parent;
    mutable std::mutex m_mutex; // guards m_children
    std::vector<std::weak_ptr<FileInfo>> m_children;
};

using FileInfoPtr = std::shared_ptr<FileInfo>;

// One folderish server document (Direct Transfer). The document is the JSON
// the server sent; its context parameters carry the enrichers.
class Doc : public FileInfo
{
public:
    static std::shared_ptr<Doc> make(
        quarmo::Document doc, bool expandable = true, std::shared_ptr<FileInfo> parent = {});

    const quarmo::Document& doc() const { return m_doc; }
    bool is_expandable() const { return m_expandable; }
    bool folderish() const override { return true; }
    // The user may create documents in it.
    bool enable() const override;
    // Its children may be listed.
    bool selectable() const override;
    QString get_id() const override { return m_doc.uid(); }
    QString get_label() const override { return m_doc.title(); }
    QString get_path() const override { return m_doc.path(); }
    QString to_string() const override;

    // The "permissions" context parameter.
    QStringList permissions() const;

private:
    Doc(quarmo::Document doc, bool expandable);

    quarmo::Document m_doc;
    bool m_expandable;
};

using DocPtr = std::shared_ptr<Doc>;

// What a server-browsing tree asks of its browser; called on pool threads.
class DocumentsBrowser
{
public:
    virtual ~DocumentsBrowser() = default;
    virtual std::vector<FileInfoPtr> get_top_documents() = 0;
    virtual std::vector<FileInfoPtr> get_children(const FileInfoPtr& node) = 0;
};

// The Direct Transfer browser: the personal workspace, the repository's top
// folders (or, when the root is refused, the shared folders), and each
// folder's folderish children. It keeps the engine alive while a loader
// uses it.
class FoldersOnly : public DocumentsBrowser
{
public:
    // A listing stops there even when the server still says there is more.
    static constexpr int MAX_PAGES = 1000;

    explicit FoldersOnly(std::shared_ptr<Engine> engine);
    ~FoldersOnly() override;

    const std::shared_ptr<Engine>& engine() const { return m_engine; }

    std::vector<FileInfoPtr> get_top_documents() override;
    std::vector<FileInfoPtr> get_children(const FileInfoPtr& node) override;

    DocPtr get_personal_space();
    // Shared folders the user may write into, never expanded.
    std::vector<FileInfoPtr> get_roots();
    // Every folderish child of `uid` with its "permissions" and
    // "hasFolderishChild", page after page. RuntimeError on a server that
    // keeps announcing pages.
    std::vector<QJsonObject> get_children_of(const QString& uid);

private:
    std::shared_ptr<Engine> m_engine;
};

} // namespace gui
} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::gui::FileInfoPtr)
