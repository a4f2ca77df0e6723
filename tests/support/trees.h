// The local and server trees that story and campaign tests compare: relative
// path -> "folder" or the MD5 of the content. Hidden names (staging folders,
// lock files) are left out.
#pragma once

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include "fakeserver/fake_server.h"

namespace qferrow::testing {

using Tree = QMap<QString, QString>;

inline bool hidden_in_trees(const QString& rel)
{
    for (const auto& part : rel.split(QLatin1Char('/')))
        if (part.startsWith(QLatin1Char('.')))
            return true;
    return false;
}

inline Tree local_tree_of(const QString& base)
{
    Tree tree;
    QDirIterator it(base, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = QDir(base).relativeFilePath(path);
        if (hidden_in_trees(rel))
            continue;
        if (it.fileInfo().isDir()) {
            tree.insert(rel, QStringLiteral("folder"));
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            tree.insert(rel,
                QString::fromLatin1(
                    QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex()));
        }
    }
    return tree;
}

// The server tree under `root` (a server path), by titles, as the local
// folder mirrors it: the root's own title comes first, as a local root.
// `duplicates`, when given, receives the title paths seen more than once.
inline Tree remote_tree_of(
    const qmfake::FakeServer& server, const QString& root, QStringList* duplicates = nullptr)
{
    Tree tree;
    QMap<QString, QString> titles; // server path -> title path
    const QString parent = root.section(QLatin1Char('/'), 0, -2);
    for (const auto& value : server.tree()) {
        const QJsonObject doc = value.toObject();
        const QString path = doc.value(QStringLiteral("path")).toString();
        if (doc.value(QStringLiteral("trashed")).toBool())
            continue;
        if (path != root && !path.startsWith(root + QLatin1Char('/')))
            continue;
        const QString above = path.section(QLatin1Char('/'), 0, -2);
        const QString title = doc.value(QStringLiteral("title")).toString();
        const QString rel = above == parent ? title : titles.value(above) + '/' + title;
        titles.insert(path, rel);
        if (hidden_in_trees(rel))
            continue;
        if (duplicates && tree.contains(rel))
            duplicates->append(rel);
        tree.insert(rel,
            doc.value(QStringLiteral("folderish")).toBool()
                ? QStringLiteral("folder")
                : doc.value(QStringLiteral("digest")).toString());
    }
    return tree;
}

} // namespace qferrow::testing
