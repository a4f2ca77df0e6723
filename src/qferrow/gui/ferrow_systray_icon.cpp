/*
 * Turns clicks on the tray icon into calls on the Application: a trigger toggles the popup, a
 * middle click opens the settings, and the menu entries lead to settings, help and exit. The icon
 * is a child of the Application and keeps a reference to it. It owns its menu through m_menu,
 * because QSystemTrayIcon does not take ownership of one.
 */
#include "qferrow/gui/ferrow_systray_icon.h"

#include <QStyle>

#include "qferrow/constants.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/systray_state.h"
#include "qferrow/gui/systray_window.h"

namespace qferrow {

FerrowSystrayIcon::FerrowSystrayIcon(Application& application)
    : QSystemTrayIcon(&application)
    , m_application(application)
{
    connect(this, &QSystemTrayIcon::messageClicked, &m_application, &Application::message_clicked);
    connect(this, &QSystemTrayIcon::activated, this, &FerrowSystrayIcon::handle_mouse_click);
    connect(&m_application, &QCoreApplication::aboutToQuit, this, &QSystemTrayIcon::hide);
    // On macOS no menu is attached, so m_menu stays null.
    if (!MAC)
        rebuild_context_menu();
}

FerrowSystrayIcon::~FerrowSystrayIcon()
{
    // The platform icon refers to the menu: it goes first.
    setContextMenu(nullptr);
}

void FerrowSystrayIcon::handle_mouse_click(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger: {
        SystrayWindow* popup = m_application.systray_window();
        // The popup may not exist yet. For a hidden one, the time since it hid itself decides
        // whether this trigger is ignored, so that one click does not close and reopen it.
        if (popup && popup->isVisible())
            m_application.hide_systray();
        else if (!systray::ignore_trigger(popup ? popup->ms_since_self_hide() : std::nullopt))
            m_application.show_systray();
        break;
    }
    case QSystemTrayIcon::MiddleClick:
        open_settings();
        break;
    default:
        // The context click opens the menu by itself.
        break;
    }
}

void FerrowSystrayIcon::open_settings()
{
    // The accounts are what a user comes to the settings for from the tray.
    m_application.show_settings(QStringLiteral("Accounts"));
}

QMenu* FerrowSystrayIcon::get_context_menu()
{
    // Has no parent, so the caller must take ownership, as rebuild_context_menu() does.
    auto* menu = new QMenu;
    QStyle* style = QApplication::style();
    menu->addAction(style->standardIcon(QStyle::SP_FileDialogInfoView),
        m_application.translate(QStringLiteral("SETTINGS")), this,
        &FerrowSystrayIcon::open_settings);
    menu->addSeparator();
    menu->addAction(style->standardIcon(QStyle::SP_MessageBoxQuestion),
        m_application.translate(QStringLiteral("HELP")), &m_application, &Application::open_help);
    menu->addSeparator();
    menu->addAction(style->standardIcon(QStyle::SP_DialogCloseButton),
        m_application.translate(QStringLiteral("QUIT")), &m_application, &Application::exit_app);
    return menu;
}

void FerrowSystrayIcon::rebuild_context_menu()
{
    // The icon is switched to the new menu before the assignment to m_menu deletes the old one;
    // the other order would leave it pointing at a deleted menu.
    std::unique_ptr<QMenu> menu(get_context_menu());
    setContextMenu(menu.get());
    m_menu = std::move(menu);
}

} // namespace qferrow
