#include "qferrow/osi/osi.h"

#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "qferrow/constants.h"
#include "qferrow/logger.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.osi");
} // namespace

bool AbstractOSIntegration::open_local_file(const QString& path, bool select)
{
    QString program;
    QStringList arguments;
    if (MAC) {
        program = QStringLiteral("open");
        if (select)
            arguments << QStringLiteral("-R");
        arguments << path;
    } else if (WINDOWS) {
        program = QStringLiteral("explorer.exe");
        arguments << (select ? QStringLiteral("/select,") + path : path);
    } else {
        // The file managers have no common "select" request: open the folder.
        program = QStringLiteral("xdg-open");
        arguments << (select ? QFileInfo(path).absolutePath() : path);
    }
    if (!QProcess::startDetached(program, arguments)) {
        log->warn("Cannot open {} with {}", path.toStdString(), program.toStdString());
        return false;
    }
    return true;
}

std::unique_ptr<AbstractOSIntegration> make_os_integration()
{
    return std::make_unique<AbstractOSIntegration>();
}

} // namespace qferrow
