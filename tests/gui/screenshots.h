// The pictures of the desktop windows that the README shows: a fake server
// with a few files and a Direct Transfer session, an account bound to it,
// and each window saved as <folder>/<window>.png, then the sheet of the
// tray's icons as <folder>/tray_icons.png.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

class QWindow;

namespace qferrow {
class Application;
}

namespace qferrow::testing {

// Writes every window's picture into `folder` (created); the paths written.
// Raises what the application raises; a window that never draws is left out.
QStringList render_screenshots(const QString& folder);

// The tray's icons, both sets and the festive one, on a sheet.
QImage render_tray_icons(const Application& app);

// Whether the picture holds more than one colour.
bool is_drawn(const QImage& image);

// The window as drawn: through the window where the platform can, else
// through its screen (the offscreen platform).
QImage picture_of(QWindow* window);

} // namespace qferrow::testing
