// The files that the processors put in place, as they were then. The local
// watcher's event of a file still as a processor put it is that processor's
// own write, which its pair records already: the watcher leaves it alone
// rather than read the file and its row again.
#pragma once

#include <deque>
#include <mutex>

#include <QHash>
#include <QString>

namespace qferrow {

class PlacedFiles
{
public:
    // `staged` is about to become `target` by a rename (its inode, size and
    // modification time go with it). False when `staged` cannot be read.
    bool add(const QString& target, const QString& staged);
    // The rename did not happen.
    void forget(const QString& target);
    // True once for a file still as it was put in place: the same inode,
    // size and modification time to the nanosecond.
    bool take(const QString& path);

    // Beyond this many, the oldest are forgotten: their events, if they ever
    // come, are handled as anyone's.
    static constexpr int LIMIT = 4096;

private:
    struct Identity
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 mtime_ns = 0;
        bool operator==(const Identity& other) const
        {
            return device == other.device && inode == other.inode && size == other.size
                && mtime_ns == other.mtime_ns;
        }
    };
    static bool identity_of(const QString& path, Identity& out);

    std::mutex m_mutex;
    QHash<QString, Identity> m_files;
    std::deque<QString> m_order;
};

} // namespace qferrow
