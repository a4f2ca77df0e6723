/*
 * Keeps one set of lower-cased paths per engine uid; a caller that gets true from lock holds the
 * path until unlock or clear is called with the same uid.
 */
#include "qferrow/engine/soft_locks.h"

namespace qferrow {

SoftLocks& SoftLocks::instance()
{
    static SoftLocks table;
    return table;
}

bool SoftLocks::lock(const QString& engine_uid, const QString& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    auto& paths = m_paths[engine_uid];
    const QString key = path.toLower();
    // "Docs/A" and "docs/a" share one key, so the second lock returns false.
    if (paths.contains(key))
        return false;
    paths.insert(key);
    return true;
}

void SoftLocks::unlock(const QString& engine_uid, const QString& path)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_paths.find(engine_uid);
    if (found != m_paths.end())
        found->remove(path.toLower());
}

bool SoftLocks::is_locked(const QString& engine_uid, const QString& path) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // value() gives an empty set for an unknown engine and adds no entry.
    return m_paths.value(engine_uid).contains(path.toLower());
}

void SoftLocks::clear(const QString& engine_uid)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_paths.remove(engine_uid);
}

int SoftLocks::size(const QString& engine_uid) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_paths.value(engine_uid).size();
}

} // namespace qferrow
