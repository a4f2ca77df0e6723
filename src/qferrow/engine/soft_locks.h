// The process-wide soft-lock table of the processors: per engine uid, the
// lower-cased local paths that a processor handles now, so that another
// processor sends a pair of the same path back to its queue. One mutex.
#pragma once

#include <mutex>

#include <QHash>
#include <QSet>
#include <QString>

namespace qferrow {

class SoftLocks
{
public:
    static SoftLocks& instance();

    // False when the path is already held for that engine.
    bool lock(const QString& engine_uid, const QString& path);
    void unlock(const QString& engine_uid, const QString& path);
    bool is_locked(const QString& engine_uid, const QString& path) const;
    // Only that engine's entries: another engine's processors keep theirs.
    void clear(const QString& engine_uid);
    int size(const QString& engine_uid) const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, QSet<QString>> m_paths;
};

} // namespace qferrow
