// The Windows updater: the installer is started once the application has
// quit, silently, and starts the new version itself. The per-user and the
// all-users installers differ; `system_wide` chooses, once.
#pragma once

#include "qferrow/updater/updater.h"

namespace qferrow {

// The installer kind and name pattern for an installation for all users or not.
std::pair<QString, QString> windows_installer(bool system_wide);
// The relaunch of a checked installer.
Relaunch windows_relaunch(const QString& installer);

class WindowsUpdater : public BaseUpdater
{
    Q_OBJECT

public:
    explicit WindowsUpdater(Manager& manager);
    // Stops the thread while install() still exists.
    ~WindowsUpdater() override { stop(); }

protected:
    void install(const QString& filename) override;
};

} // namespace qferrow
