// The GNU/Linux updater: the AppImage. The new AppImage is fetched into a
// private folder beside the running one (a rename then stays on one file
// system), moved beside it under its installer name and made executable; the
// running AppImage stays on disk. Without `APPIMAGE` there is nowhere to put
// it, so automatic update is off.
#pragma once

#include "qferrow/updater/updater.h"

namespace qferrow {

class LinuxUpdater : public BaseUpdater
{
    Q_OBJECT

public:
    explicit LinuxUpdater(Manager& manager);
    // Stops the thread while install() still exists.
    ~LinuxUpdater() override { stop(); }

    bool enable() const override;
    // "no_appimage" after "not_packaged": only an AppImage can replace itself.
    QString not_checked_reason() const override;
    // The running AppImage (`APPIMAGE`), empty when not run from one.
    static QString appimage();

protected:
    void install(const QString& filename) override;
    QString make_download_folder() override;
};

} // namespace qferrow
