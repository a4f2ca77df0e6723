// The tray icon of the desktop application: a left click opens or closes the
// popup, a middle click (SecondaryActivate on a StatusNotifierItem) opens the
// settings, and its context menu offers Settings, Help and Quit. Balloon
// clicks go to the application, which decides whether they can be trusted.
#pragma once

#include <memory>

#include <QMenu>
#include <QSystemTrayIcon>

namespace qferrow {

class Application;

class FerrowSystrayIcon : public QSystemTrayIcon
{
    Q_OBJECT

public:
    explicit FerrowSystrayIcon(Application& application);
    ~FerrowSystrayIcon() override;

    // A new menu with the labels of the current language; the icon keeps it.
    QMenu* get_context_menu();
    // Builds the menu again (the language changed); not on macOS.
    void rebuild_context_menu();

public Q_SLOTS:
    void handle_mouse_click(QSystemTrayIcon::ActivationReason reason);

private:
    void open_settings();

    Application& m_application;
    std::unique_ptr<QMenu> m_menu;
};

} // namespace qferrow
