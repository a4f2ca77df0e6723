// A tree outside a local folder that tests check nothing reads or writes
// through a link: each entry's kind and mode, modification and change times,
// content digest and attribute list, links never followed.
#pragma once

#include <map>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <sys/xattr.h>

namespace qferrow::testing {

using Snapshot = std::map<QString, QString>;

// Maps the folder itself and each entry below it to one line of text, so two snapshots compare
// with ==. An entry added or removed changes the set of keys.
inline Snapshot snapshot_of(const QString& folder)
{
    Snapshot result;
    QStringList paths { folder };
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (const QString& path : paths) {
        struct stat st;
        const QByteArray name = QFile::encodeName(path);
        // lstat describes a link itself, not its target. An entry that cannot be examined is left
        // out of the map.
        if (::lstat(name.constData(), &st) != 0)
            continue;
        // The mode is octal and includes the file type: a regular file with permissions 0444 gives
        // "mode=100444".
        QString line = QStringLiteral("mode=%1 mtime=%2.%3 ctime=%4.%5")
                           .arg(st.st_mode, 0, 8)
                           .arg(st.st_mtim.tv_sec)
                           .arg(st.st_mtim.tv_nsec)
                           .arg(st.st_ctim.tv_sec)
                           .arg(st.st_ctim.tv_nsec);
        // Only regular files are opened, so a link is not read through. A file that cannot be
        // opened gets no md5 part.
        if (S_ISREG(st.st_mode)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                line += QStringLiteral(" md5=")
                    + QString::fromLatin1(
                        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex());
        }
        char attributes[1024];
        // The number is the length in bytes of the list of attribute names, or -1 when the call
        // fails; the names themselves are not recorded.
        line += QStringLiteral(" xattrs=")
            + QString::number(::llistxattr(name.constData(), attributes, sizeof attributes));
        result[path] = line;
    }
    return result;
}

// A tree outside the local folder: "secret.txt" (read-only) and "dir/inner.txt".
struct OutsideTree
{
    explicit OutsideTree(const QString& folder_)
        : folder(folder_)
    {
        QDir().mkpath(folder + QStringLiteral("/dir"));
        write(QStringLiteral("secret.txt"), "outside secret");
        write(QStringLiteral("dir/inner.txt"), "outside inner");
        ::chmod(QFile::encodeName(folder + QStringLiteral("/secret.txt")).constData(), 0444);
        // Taken last, because the writes and the chmod above change times and modes that the
        // snapshot records.
        before = snapshot_of(folder);
    }
    // Does not create parent folders, so the constructor makes "dir" first. A file that cannot be
    // opened is left as it was, without an error.
    void write(const QString& rel, const QByteArray& content) const
    {
        QFile file(folder + QLatin1Char('/') + rel);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
    // Change times are compared too, so rewriting a file with the same bytes still counts as a
    // change.
    bool unchanged() const { return snapshot_of(folder) == before; }

    QString folder;
    Snapshot before;
};

} // namespace qferrow::testing
