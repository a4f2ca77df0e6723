#include "qferrow/updater/windows.h"

#include <QDir>
#include <QFileInfo>

#include "qferrow/options.h"
#include "qferrow/updater/commands.h"

namespace qferrow {

namespace {

std::pair<QString, QString> chosen_installer()
{
    return windows_installer(options().get_bool(QStringLiteral("system_wide")));
}

} // namespace

std::pair<QString, QString> windows_installer(bool system_wide)
{
    if (system_wide)
        return { QStringLiteral("exe-admin"), QStringLiteral("quarmo-ferrow-{version}-admin.exe") };
    return { QStringLiteral("exe"), QStringLiteral("quarmo-ferrow-{version}.exe") };
}

Relaunch windows_relaunch(const QString& installer)
{
    return { installer, { QStringLiteral("/verysilent"), QStringLiteral("/start=auto") } };
}

WindowsUpdater::WindowsUpdater(Manager& manager)
    : BaseUpdater(manager, chosen_installer().first, chosen_installer().second)
{ }

void WindowsUpdater::install(const QString& filename)
{
    // The download folder goes after install(): the checked installer moves to
    // a private folder of its own that stays until it runs.
    const QString kept = QDir(make_download_folder()).filePath(QFileInfo(filename).fileName());
    SystemInstallerFiles().move(filename, kept);
    record_relaunch(windows_relaunch(kept));
    Q_EMIT appUpdated();
}

} // namespace qferrow
