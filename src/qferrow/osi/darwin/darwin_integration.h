// The macOS variant of the OS integration: the launchd agent for the start
// at log-in, the "qmferrow://" handler through Launch Services, the Finder
// Sync extension (enabled with pluginkit, fed by distributed notifications),
// the Finder sidebar favourites of the account folders, the clipboard, the
// "open" tool and the dark appearance.
//
// Plain Qt over two narrow layers, the Cocoa services and the command-line
// tools, so that it builds and is tested on every system; only a macOS build
// hands out the Cocoa layer (native/).
#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "qferrow/osi/darwin/cocoa_layer.h"
#include "qferrow/osi/darwin/tool_runner.h"
#include "qferrow/osi/osi.h"

namespace qferrow {

struct DarwinLayers
{
    std::shared_ptr<CocoaLayer> cocoa;
    std::shared_ptr<ToolRunner> commands; // none: a ProcessToolRunner
    // The running executable's real path; empty: the running program's.
    QString executable;
};

// The Cocoa layer; defined in macOS builds only.
DarwinLayers native_darwin_layers();

// The launchd agent's property list for `program`, on one line.
QByteArray launch_agent_plist(const QString& program);
// "file://" and the path percent-encoded as UTF-8.
QString favorite_url(const QString& folder);

class DarwinIntegration : public AbstractOSIntegration
{
    Q_OBJECT

public:
    DarwinIntegration(Manager* manager, DarwinLayers layers);

    QString nature() const override { return QStringLiteral("macOS"); }

    static QString finder_sync_identifier();
    const QString& executable() const { return m_executable; }
    // The application bundle (the executable's path up to its last ".app")
    // and the Finder Sync plug-in inside it.
    const QString& bundle_path() const { return m_bundle_path; }
    const QString& plugin_path() const { return m_plugin_path; }
    // "~/Library/LaunchAgents/<bundle identifier>.plist".
    QString agent_file() const;
    bool finder_sync_loaded() const { return m_loaded; }

protected:
    void do_open_local_file(const QString& path, bool select) override;
    ExtensionListener* do_get_extension_listener() override;
    QString do_cb_get() override;
    // "AppleInterfaceStyle" is "Dark" in the user's defaults.
    bool do_dark_mode_in_use() override;
    void do_cb_set(const QString& text) override;

    bool do_startup_enabled() override;
    void do_register_startup() override;
    void do_unregister_startup() override;
    void do_register_protocol_handlers() override;
    void do_watch_folder(const QString& folder) override;
    void do_unwatch_folder(const QString& folder) override;
    void do_send_sync_status(const DocPair& pair, const QString& path) override;
    void do_send_content_sync_status(const DocPairs& pairs, const QString& folder) override;
    void do_register_contextual_menu() override;
    void do_register_folder_link(const QString& folder) override;
    void do_unregister_folder_link(const QString& path) override;
    void do_init() override;
    void do_cleanup() override;

private:
    void post(const char* suffix, const QVariantMap& info);
    void post_statuses(const QVariantList& statuses);

    std::shared_ptr<CocoaLayer> m_cocoa;
    std::shared_ptr<ToolRunner> m_commands;
    QString m_executable;
    QString m_bundle_path;
    QString m_plugin_path;
    bool m_loaded = false;
};

} // namespace qferrow
