/*
 * Writes test files below the temporary folder, making missing parents first.
 */
#include "support/temp_home.h"

#include <QFile>
#include <QFileInfo>

namespace qferrow::testing {

QString TempHome::write(const QString& relative, const QByteArray& content) const
{
    const QString target = file(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile out(target);
    // A short write counts as a failure too, so a test cannot go on with a truncated file.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
        throw std::runtime_error("cannot write test file " + target.toStdString());
    return target;
}

} // namespace qferrow::testing
