// qferrow-screenshots FOLDER: the pictures of every window (./dev screenshots
// runs it under Xvfb).
#include <cstdio>

#include <QStringList>

#include "gui/pinned_fonts.h"
#include "gui/screenshots.h"
#include "qferrow/gui/application.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qferrow-screenshots FOLDER\n");
        return 2;
    }
    qferrow::testing::pin_fonts();
    qferrow::Application::prepare();
    try {
        const QStringList written
            = qferrow::testing::render_screenshots(QString::fromLocal8Bit(argv[1]));
        for (const QString& path : written)
            std::printf("%s\n", path.toLocal8Bit().constData());
        // 11, the settings' Features, Sync and Advanced sections and the tasks
        // window, the three of the synchronised-folders dialog and the
        // certificate prompt; the Direct Transfer window with a running
        // session, the settings' About section, and in French the Direct
        // Transfer window's two tabs, the five settings sections, the Direct
        // Transfer and new-folder dialogs, the consent dialog, the popup and
        // the conflicts window.
        return written.size() == 15 + 3 + 1 + 2 + 2 + 5 + 3 + 2 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qferrow-screenshots: %s\n", error.what());
        return 1;
    }
}
