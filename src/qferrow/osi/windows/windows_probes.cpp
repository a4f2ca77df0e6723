#include "qferrow/osi/windows/windows_probes.h"

#include <QDir>
#include <QDirIterator>
#include <QStringList>

#include "qferrow/utils.h"

namespace qferrow {

const QStringList& automation_prog_ids()
{
    static const QStringList ids { QStringLiteral("Photoshop.Application"),
        QStringLiteral("Illustrator.Application") };
    return ids;
}

void get_other_opened_files(AutomationLayer& automation, const OpenFileVisitor& visit)
{
    for (const QString& prog_id : automation_prog_ids()) {
        try {
            automation.each_document(prog_id, [&](const QString& full_name) {
                // The form the rest of the program compares (also where the
                // Windows separators are not the native ones: the tests).
                const QString path
                    = QString(full_name).replace(QLatin1Char('\\'), QLatin1Char('/'));
                visit(compute_fake_pid_from_path(path), path);
            });
        } catch (const std::exception&) {
            // Not running, no automation, a document that vanished: the
            // application's list ends here, as Windows offers no better answer.
        }
    }
}

void get_open_files_in(
    RestartManagerLayer& restart_manager, const QString& folder, const OpenFileVisitor& visit)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        std::vector<qint64> holders;
        try {
            holders = restart_manager.processes_using(QDir::toNativeSeparators(path));
        } catch (const std::exception&) {
            continue;
        }
        for (const qint64 pid : holders)
            visit(pid, path);
    }
}

} // namespace qferrow
