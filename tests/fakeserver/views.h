// What the fake server answers about its tree: the JSON of documents and
// users, and one user's view of the tree as file-system items (ids, paths,
// rights, children, descendants and the change summary).
#pragma once

#include <optional>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "document_tree.h"

namespace qmfake {

constexpr char TOP_LEVEL_ID[] = "com.quarmo.ferrow.DefaultTopLevelFolderItemFactory#";
constexpr char ROOT_FACTORY[] = "defaultSyncRootFolderItemFactory";
constexpr char ITEM_FACTORY[] = "defaultFileSystemItemFactory";
constexpr char REPOSITORY[] = "default";

QString iso_date(qint64 ms);
QStringList permissions_of(Level level);

// The relative URL of a document's content, "" when it has none.
QString download_path(const Document& doc);

QJsonObject document_json(const DocumentTree& tree, const Document& doc, const QString& user,
    const QString& base_url, const QStringList& enrichers);
QJsonObject user_json(const QString& name);

class FileSystemView
{
public:
    FileSystemView(const DocumentTree& tree, const QString& user, bool scroll_descendants)
        : m_tree(tree)
        , m_user(user)
        , m_scroll(scroll_descendants)
    { }

    QJsonObject top_level() const;
    QJsonArray top_level_children() const;

    // The uid an item id names ("factory#repository#uid"), empty for the
    // top-level folder, nullopt for an id of no known form.
    static std::optional<QString> uid_of_id(const QString& id);
    static bool is_top_level_id(const QString& id) { return id == QLatin1String(TOP_LEVEL_ID); }

    // The top-most synchronisation root of the user at or above uid ("" when none).
    QString top_root_of(const QString& uid) const;
    // The document is visible as an item to this user.
    bool adaptable(const QString& uid) const;
    QString id_of(const QString& uid) const;
    std::optional<QJsonObject> item(const QString& uid) const;
    QJsonArray children(const QString& uid) const;
    std::vector<QString> descendants(const QString& uid) const; // adaptable ones, parents first

    bool can_write(const Document& doc) const;
    bool locked_by_other(const Document& doc) const;

    QJsonObject change_summary(qint64 lower_bound, int limit) const;
    QString root_definitions() const;

private:
    QStringList top_roots() const;

    const DocumentTree& m_tree;
    QString m_user;
    bool m_scroll;
};

} // namespace qmfake
