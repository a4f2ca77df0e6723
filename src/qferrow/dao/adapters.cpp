#include "qferrow/dao/adapters.h"

#include <QDir>
#include <QStringList>

namespace qferrow::dao {

QString adapt_path(const QString& path)
{
    const QString slashed = QDir::fromNativeSeparators(path);
    QStringList parts;
    for (const QString& part : slashed.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part != QLatin1String("."))
            parts << part;
    }
    const QString joined = parts.join(QLatin1Char('/'));
    if (QDir::isRelativePath(slashed))
        return QLatin1Char('/') + joined;
    // Absolute: "//" starts a network or long-path prefix and is kept whole.
    if (slashed.startsWith(QLatin1String("//")))
        return QLatin1String("//") + joined;
    if (slashed.startsWith(QLatin1Char('/')))
        return QLatin1Char('/') + joined;
    // A volume letter: "C:" alone is the volume's root.
    return parts.size() == 1 ? joined + QLatin1Char('/') : joined;
}

} // namespace qferrow::dao
