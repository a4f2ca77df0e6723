// The single-instance lock: a file "qmferrow_<key>.pid" holding the PID of the
// running instance, with detection of files left by instances that are gone
// (no such process, or a process that started after the file was written, so
// a reused PID).
#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

namespace qferrow {

// Whether a live (not zombie) process has this PID, and when it started.
bool process_exists(qint64 pid);
std::optional<QDateTime> process_create_time(qint64 pid);

class PidLockFile
{
public:
    PidLockFile(const QString& folder, const QString& key);

    // The PID of another running instance, or no value once this process's
    // PID is in the file. The file is created atomically where the system
    // allows it, so two instances starting together cannot both win.
    // OSError when the file cannot be written.
    std::optional<qint64> lock();
    // The PID of another running instance, or no value (a stale file is removed).
    std::optional<qint64> check_running();
    // Deletes the file when this object took the lock; failures are only logged.
    void unlock();
    std::optional<qint64> refresh_lock();

    bool locked() const { return m_locked; }
    const QString& path() const { return m_path; }
    const QString& key() const { return m_key; }

private:
    enum class Created { Yes, Exists };
    Created create_exclusive(const QByteArray& content);
    void overwrite(const QByteArray& content);

    QString m_folder;
    QString m_key;
    QString m_path;
    bool m_locked = false;
};

} // namespace qferrow
