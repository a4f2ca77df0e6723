// A temporary folder on the disk that disappears with the test.
#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

namespace qferrow::testing {

class TempHome {
public:
    TempHome() { m_dir.setAutoRemove(true); }
    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }
    // Writes `content` into `relative`, creating its parent folders.
    QString write(const QString& relative, const QByteArray& content) const;

private:
    QTemporaryDir m_dir;
};

} // namespace qferrow::testing
