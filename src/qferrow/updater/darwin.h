// The macOS updater: the disk image is mounted, the application bundle is
// copied over the running one (kept as ".old" until the copy succeeded) and
// the bundle is opened once the application has quit. A bundle in
// "/Applications" first moves to the user's own "Applications" folder, where
// the user may replace it.
#pragma once

#include <functional>

#include "qferrow/updater/commands.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

// The "mount-point" of the first "system-entities" entity that is
// "potentially-mountable" in hdiutil's property list; UpdateError when none.
QString dmg_mount_point(const QByteArray& plist);

// The bundle that holds the executable: its path up to the last ".app".
QString final_application(const QString& executable);

struct DarwinInstall
{
    CommandRunner& runner;
    InstallerFiles& files;
    std::function<void(double)> progress;

    // Replaces the bundle of `executable` with the one of the disk image
    // `dmg`; the relaunch of the bundle now in place (the new one, or the
    // previous one when the copy failed). Failures before the copy and a
    // bundle missing at the end raise.
    Relaunch install(const QString& executable, const QString& dmg);
};

class DarwinUpdater : public BaseUpdater
{
    Q_OBJECT

public:
    explicit DarwinUpdater(Manager& manager);
    // Stops the thread while install() still exists.
    ~DarwinUpdater() override { stop(); }

protected:
    void install(const QString& filename) override;
};

} // namespace qferrow
