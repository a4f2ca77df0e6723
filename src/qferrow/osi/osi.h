// The OS integration: what the program asks of the desktop around it (file
// manager badges, favourites, sync-status emblems, opening files). The base
// variant does nothing; each OS gets its variant from make_os_integration(),
// which the per-OS work fills in. Packaged builds only act through them.
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "qferrow/objects.h"

namespace qferrow {

class AbstractOSIntegration
{
public:
    virtual ~AbstractOSIntegration() = default;

    // ----- what the manager asks at start and stop; each logs its failures
    // and returns, except the start-at-login ones, which raise OSError.
    // The variant's name, for the logs.
    virtual QString nature() const { return QStringLiteral("AbstractOSIntegration"); }
    // The URL-scheme handler (packaged builds).
    virtual void register_protocol_handlers() { }
    // Start at login.
    virtual bool startup_enabled() { return false; }
    virtual void register_startup() { }
    virtual void unregister_startup() { }
    // Whatever the variant left registered for the running process.
    virtual void cleanup() { }

    // The file-manager extension badges the folder (and stops doing so).
    virtual void watch_folder(const QString& folder) { Q_UNUSED(folder) }
    virtual void unwatch_folder(const QString& folder) { Q_UNUSED(folder) }
    // The folder as a favourite of the file manager.
    virtual void register_folder_link(const QString& path) { Q_UNUSED(path) }
    virtual void unregister_folder_link(const QString& path) { Q_UNUSED(path) }
    // Pushes the status of one item to the file manager; never raises.
    virtual void send_sync_status(const DocPair& pair, const QString& path)
    {
        Q_UNUSED(pair)
        Q_UNUSED(path)
    }
    // Opens the path (file, folder or URL) with the system's default program,
    // or with `select` shows it in the file manager. OSError when the system
    // says it cannot; false when nothing could be started.
    virtual bool open_local_file(const QString& path, bool select = false);
    // Sends the states of a folder's children to the file-manager extension;
    // never raises.
    virtual void send_content_sync_status(const DocPairs& pairs, const QString& folder)
    {
        Q_UNUSED(pairs)
        Q_UNUSED(folder)
    }
    // The clipboard's text, through the system's tool (xclip on GNU/Linux,
    // pbcopy and pbpaste on macOS). OSError when the tool is missing, fails
    // or does not end.
    virtual void cb_set(const QString& text);
    virtual QString cb_get();
};

using OSIntegrationFactory = std::function<std::unique_ptr<AbstractOSIntegration>()>;

// The variant of the running OS; the base one until per-OS variants exist.
std::unique_ptr<AbstractOSIntegration> make_os_integration();
// Replaces the variant that make_os_integration() builds (tests); an empty
// factory restores the running OS's.
void set_os_integration_factory(OSIntegrationFactory factory);

} // namespace qferrow
