// The window type of every application window but the tray popup. Escape
// brings a maximised or full-screen window back to its normal size, and a
// request for full screen gives a maximised window instead: the windows are
// forms, never worth a whole screen.
#pragma once

#include <QtGlobal>
#if defined(Q_OS_WIN)
#include <QQuickView>
#else
#include <QQuickWindow>
#endif

namespace qferrow {

// On Windows each window is a view loading its own QML file; elsewhere the
// windows are declared in one QML file and built by one engine.
#if defined(Q_OS_WIN)
using CustomWindowBase = QQuickView;
#else
using CustomWindowBase = QQuickWindow;
#endif

class CustomWindow : public CustomWindowBase
{
    Q_OBJECT

public:
    explicit CustomWindow(QWindow* parent = nullptr);
    ~CustomWindow() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void on_visibility_changed(QWindow::Visibility visibility);
};

} // namespace qferrow
