// The OS integration: everything the program changes in the desktop around it
// (start at log-in, the URL-scheme handler, context menus, file-manager
// favourites and badges) and its uses of the clipboard and of the system's
// "open" action. One object per process, built by get() for the running OS;
// short-lived ones without a manager serve the command line and the
// fatal-error screen.
//
// The public operations are not virtual: those that touch the OS's settings
// act only in a packaged build (the option `is_frozen`, read at each call) and
// otherwise return false, so a development run leaves the desktop alone. The
// variants override the protected do_* operations; the base does nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>

#include "qferrow/objects.h"
#include "qferrow/value.h"

namespace qferrow {

class Manager;
class ExtensionListener;

class AbstractOSIntegration : public QObject
{
    Q_OBJECT

public:
    explicit AbstractOSIntegration(Manager* manager = nullptr);
    ~AbstractOSIntegration() override;

    // The variant of the running OS, for the manager or, without one, for a
    // short-lived use. RuntimeError "OS not supported: '<name>'" elsewhere.
    static std::unique_ptr<AbstractOSIntegration> get(Manager* manager = nullptr);

    // The OS's name, for the logs.
    virtual QString nature() const { return QStringLiteral("Unknown"); }
    Manager* manager() const { return m_manager; }

    // ----- active in every build

    // Opens a file, folder or web address with the system's default program
    // without waiting for it; with `select`, shows the item in the file
    // manager. OSError when the system's tool cannot be started.
    void open_local_file(const QString& path, bool select = false);
    // The Explorer add-ons (QML slots).
    Q_INVOKABLE bool addons_installed() { return do_addons_installed(); }
    Q_INVOKABLE bool install_addons() { return do_install_addons(); }
    // Undoes what a packaged build registered: start at log-in, the default
    // folder's favourite, the context menu (in that order).
    void uninstall();
    // The OS's own configuration source (the Windows registry), in its order.
    std::vector<std::pair<QString, Value>> get_system_configuration()
    {
        return do_get_system_configuration();
    }
    // A new file-manager extension listener owned by the caller, or null.
    ExtensionListener* get_extension_listener() { return do_get_extension_listener(); }
    // The clipboard's text. OSError when the system's tool fails.
    QString cb_get() { return do_cb_get(); }
    void cb_set(const QString& text) { do_cb_set(text); }
    // Whether the desktop is in its dark mode (macOS); false where the OS
    // says nothing of one.
    bool dark_mode_in_use() { return do_dark_mode_in_use(); }

    // ----- packaged builds only: false, and nothing done, otherwise; true
    // once done (failures are logged, not raised), except startup_enabled,
    // which gives its answer.

    bool startup_enabled();
    bool register_startup();
    bool unregister_startup();
    bool register_protocol_handlers();
    // The file-manager extension badges the account's folder (and stops).
    bool watch_folder(const QString& folder);
    bool unwatch_folder(const QString& folder);
    // One file's badge after a change of its pair.
    bool send_sync_status(const DocPair& pair, const QString& path);
    // The badges of a folder's children.
    bool send_content_sync_status(const DocPairs& pairs, const QString& folder);
    bool register_contextual_menu();
    bool unregister_contextual_menu();
    // The folder as a favourite of the file manager (only the last name of
    // the path counts when it is removed).
    bool register_folder_link(const QString& folder);
    bool unregister_folder_link(const QString& path);
    // Bracket the file-manager extension's use.
    bool init();
    bool cleanup();

protected:
    virtual void do_open_local_file(const QString& path, bool select);
    virtual bool do_addons_installed() { return false; }
    virtual bool do_install_addons() { return false; }
    virtual std::vector<std::pair<QString, Value>> do_get_system_configuration() { return {}; }
    virtual ExtensionListener* do_get_extension_listener() { return nullptr; }
    virtual QString do_cb_get() { return {}; }
    virtual bool do_dark_mode_in_use() { return false; }
    virtual void do_cb_set(const QString& text);

    virtual bool do_startup_enabled() { return false; }
    virtual void do_register_startup() { }
    virtual void do_unregister_startup() { }
    virtual void do_register_protocol_handlers() { }
    virtual void do_watch_folder(const QString& folder);
    virtual void do_unwatch_folder(const QString& folder);
    virtual void do_send_sync_status(const DocPair& pair, const QString& path);
    virtual void do_send_content_sync_status(const DocPairs& pairs, const QString& folder);
    virtual void do_register_contextual_menu() { }
    virtual void do_unregister_contextual_menu() { }
    virtual void do_register_folder_link(const QString& folder);
    virtual void do_unregister_folder_link(const QString& path);
    virtual void do_init() { }
    virtual void do_cleanup() { }

private:
    Manager* m_manager;
};

using OSIntegrationFactory = std::function<std::unique_ptr<AbstractOSIntegration>(Manager*)>;

// Replaces the variant that AbstractOSIntegration::get() builds (tests); an
// empty factory restores the running OS's.
void set_os_integration_factory(OSIntegrationFactory factory);
// The same for a factory that has no use for the manager.
void set_os_integration_factory(std::function<std::unique_ptr<AbstractOSIntegration>()> factory);
inline void set_os_integration_factory(std::nullptr_t)
{
    set_os_integration_factory(OSIntegrationFactory());
}

} // namespace qferrow
