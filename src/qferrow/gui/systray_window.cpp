#include "qferrow/gui/systray_window.h"

namespace qferrow {

SystrayWindow::SystrayWindow(QWindow* parent)
    : QQuickView(parent)
{ }

} // namespace qferrow
