#include "qferrow/gui/custom_window.h"

#include <QKeyEvent>

namespace qferrow {

CustomWindow::CustomWindow(QWindow* parent)
    : CustomWindowBase(parent)
{
    connect(this, &QWindow::visibilityChanged, this, &CustomWindow::on_visibility_changed);
}

CustomWindow::~CustomWindow()
{
    // ~QWindow hides the window and signals it: by then this part is gone.
    disconnect(this, &QWindow::visibilityChanged, this, &CustomWindow::on_visibility_changed);
}

void CustomWindow::keyPressEvent(QKeyEvent* event)
{
    // In a normal window Escape stays with the QML (closing a popup, a form).
    if (event->key() == Qt::Key_Escape
        && (visibility() == QWindow::Maximized || visibility() == QWindow::FullScreen)) {
        showNormal();
        event->accept();
        return;
    }
    CustomWindowBase::keyPressEvent(event);
}

void CustomWindow::on_visibility_changed(QWindow::Visibility visibility)
{
    if (visibility == QWindow::FullScreen)
        showMaximized();
}

} // namespace qferrow
