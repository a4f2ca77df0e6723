// The Windows variant of the OS integration: the settings the Explorer
// overlay add-ons read, the Explorer context menu, start at log-in, the
// Explorer favourite ("Links" shortcut) of each account folder, the add-ons'
// installer, the registry configuration source, the clipboard and the
// shell's "open".
//
// Plain Qt over two narrow layers, the current user's registry and the
// shell, so that it builds and is tested on every system; only a Windows
// build hands out the Win32 layers (native/).
#pragma once

#include <memory>

#include <QString>
#include <QStringList>

#include "qferrow/osi/osi.h"
#include "qferrow/osi/windows/registry.h"
#include "qferrow/osi/windows/windows_shell.h"

namespace qferrow {

constexpr char OVERLAYS_REGISTRY_KEY[] = "Software\\Quarmo\\Ferrow\\Overlays";
constexpr char RUN_REGISTRY_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct WindowsLayers
{
    std::shared_ptr<RegistryBackend> registry;
    std::shared_ptr<WindowsShell> shell;
    // The executable's full path as the registry keeps it; empty: the running program's.
    QString executable;
};

// The Win32 layers; defined in Windows builds only.
WindowsLayers native_windows_layers();

class WindowsIntegration : public AbstractOSIntegration
{
    Q_OBJECT

public:
    WindowsIntegration(Manager* manager, WindowsLayers layers);

    QString nature() const override { return QStringLiteral("Windows"); }

    Registry& registry() { return m_registry; }
    const QString& executable() const { return m_executable; }

    // The "Overlays" values.
    void enable_overlay();
    void disable_overlay();
    void set_filter_folders(const QStringList& paths);
    // Explorer asks the overlay add-on for the item's badge again.
    void update_explorer(const QString& path);
    void refresh_files(const QStringList& paths);

    // One item of the context menu's cascade.
    void register_contextual_menu_entry(
        const QString& label, const QString& command_line, const QString& icon, int n);

    // The Run value that starts this executable.
    QString startup_command() const;
    // The shortcut of a folder's favourite under "<home>\Links" (the first name
    // free or already pointing at the folder).
    static QString link_name(const QString& folder);

protected:
    void do_open_local_file(const QString& path, bool select) override;
    bool do_addons_installed() override;
    bool do_install_addons() override;
    std::vector<std::pair<QString, Value>> do_get_system_configuration() override;
    ExtensionListener* do_get_extension_listener() override;
    QString do_cb_get() override;
    void do_cb_set(const QString& text) override;

    bool do_startup_enabled() override;
    void do_register_startup() override;
    void do_unregister_startup() override;
    void do_watch_folder(const QString& folder) override;
    void do_unwatch_folder(const QString& folder) override;
    void do_send_sync_status(const DocPair& pair, const QString& path) override;
    void do_register_contextual_menu() override;
    void do_unregister_contextual_menu() override;
    void do_register_folder_link(const QString& folder) override;
    void do_unregister_folder_link(const QString& path) override;
    void do_init() override;
    void do_cleanup() override;

private:
    QStringList account_folders() const;
    void write_filter_folders(QStringList folders);
    QString links_folder() const;
    // The ".lnk" files of the Links folder named after `name` ("<name>.lnk",
    // "<name> (2).lnk" ...).
    QStringList link_files(const QString& name) const;
    std::optional<QString> recorded_startup();
    QString executable_folder() const;

    std::shared_ptr<RegistryBackend> m_backend;
    std::shared_ptr<WindowsShell> m_shell;
    Registry m_registry;
    QString m_executable;
};

} // namespace qferrow
