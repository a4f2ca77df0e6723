/*
 * Records a staged file's identity under the path it is about to be renamed to, and later tells
 * whether the file found there is still that one. add runs before the rename, so the entry exists
 * by the time the watcher can see the file; forget withdraws it, take uses it up.
 */
#include "qferrow/engine/placed_files.h"

#include <sys/stat.h>

#include <QFile>

namespace qferrow {

bool PlacedFiles::identity_of(const QString& path, Identity& out)
{
#ifdef Q_OS_UNIX
    // lstat looks at a link itself, so links are refused along with folders.
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out.device = static_cast<quint64>(st.st_dev);
    out.inode = static_cast<quint64>(st.st_ino);
    out.size = static_cast<qint64>(st.st_size);
    out.mtime_ns = static_cast<qint64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
#else
    Q_UNUSED(path)
    Q_UNUSED(out)
    return false;
#endif
}

bool PlacedFiles::add(const QString& target, const QString& staged)
{
    Identity identity;
    if (!identity_of(staged, identity))
        return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_files.contains(target))
        m_order.push_back(target);
    m_files.insert(target, identity);
    // The new entry sits at the back, so trimming starts with older ones.
    while (m_order.size() > size_t(LIMIT)) {
        m_files.remove(m_order.front());
        m_order.pop_front();
    }
    return true;
}

void PlacedFiles::forget(const QString& target)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_files.remove(target);
}

bool PlacedFiles::take(const QString& path)
{
    {
        // Unknown paths cost no disk access. The lock is released while the file is examined, so
        // the entry is looked up again afterwards.
        std::lock_guard<std::mutex> guard(m_mutex);
        if (!m_files.contains(path))
            return false;
    }
    Identity now;
    const bool readable = identity_of(path, now);
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_files.find(path);
    if (found == m_files.end())
        return false;
    const bool same = readable && found.value() == now;
    // Looked at once: a later event of the path is someone's change.
    m_files.erase(found);
    return same;
}

} // namespace qferrow
