// The desktop application: the Qt application object that owns the QML
// windows and the bridge, translates the user interface, follows the
// language and feature switches, receives the file-transfer progress of every
// account and quits in order (windows first, the manager last).
//
// On macOS and Linux one QML engine builds every window from "Main.qml"; on
// Windows each window is a view of its own QML file. Either way the
// application talks to a window through its root object: the window declared
// in "Main.qml", or the root item of the window's file.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "qferrow/engine/activity.h"
#include "qferrow/gui/custom_window.h"
#include "qferrow/gui/systray_window.h"

class QQmlApplicationEngine;
class QQmlContext;
class QQmlEngine;
class QWindow;

namespace qferrow {

class AbstractOSIntegration;
class Engine;
class Manager;
class Prompts;
class QMLFerrowApi;
class Translator;
class UrlDispatcher;

struct ApplicationOptions
{
    // The moment that decides whether today is a festive day; now when unset.
    std::optional<QDateTime> now;
};

class Application : public QApplication, public ActionReporter
{
    Q_OBJECT

public:
    // Before the application object exists: high-DPI scaling on, and the
    // window types registered for QML ("CustomWindow" 1.0, "SystrayWindow" 1.0).
    static void prepare();

    // Builds the user interface and starts the manager. RuntimeError when a
    // window cannot be built (the QML failed to load, or a window is missing).
    explicit Application(Manager& manager, ApplicationOptions options = {});
    ~Application() override;

    Manager& manager() const { return m_manager; }
    QMLFerrowApi& api() const { return *m_api; }
    Translator& translator() const { return *m_translator; }
    // The message boxes and prompts (prompts.h), the URL dispatch (url_dispatch.h).
    Prompts& prompts() const { return *m_prompts; }
    UrlDispatcher& url_dispatcher() const { return *m_url_dispatcher; }
    const QIcon& icon() const { return m_icon; }
    double point_size() const { return m_point_size; }
    bool today_is_special() const { return m_today_is_special; }
    const QString& default_tooltip() const { return m_default_tooltip; }

    CustomWindow* conflicts_window() const { return m_conflicts_window; }
    CustomWindow* settings_window() const { return m_settings_window; }
    SystrayWindow* systray_window() const { return m_systray_window; }
    CustomWindow* direct_transfer_window() const { return m_direct_transfer_window; }
    CustomWindow* task_manager_window() const { return m_task_manager_window; }
    // The engine that owns the windows (macOS and Linux); null once shut down.
    QQmlApplicationEngine* app_engine() const { return m_app_engine.get(); }
    // The QML engine of a window, whichever builds it.
    QQmlEngine* qml_engine_of(QWindow* window) const;

    // The object the application talks to for that window.
    QObject* window_root(QWindow* window) const;

    // The label in the current language with "%1".."%n" filled in.
    QString translate(const QString& label, const QStringList& values = {}) const;
    // The display name of the current language; none when it is not listed.
    std::optional<QString> current_language() const;

    // The account whose conflicts window and whose tray files are shown.
    const QString& conflicts_uid() const { return m_conflicts_uid; }
    const QString& last_files_uid() const { return m_last_files_uid; }

    // The engine's signals that open a prompt (root deleted or moved, a local
    // deletion, a duplicate name, a full disk); once per engine.
    void connect_engine_prompts(Engine& engine);

    // The system's URL-open event (QFileOpenEvent) is dispatched as a URL.
    bool event(QEvent* event) override;

    // ActionReporter: file-transfer progress, delivered on this thread.
    void action_progressing(const ActionPtr& action) override;
    QObject* reporter_object() override { return this; }

public Q_SLOTS:
    // The tray's Quit entry.
    void exit_app();
    // The conflicts window asks for that account's lists.
    void refresh_conflicts(const QString& uid);
    // The tray popup asks for that account's last synchronised files.
    void get_last_files(const QString& uid);

    // Prompts and URLs that QML asks for.
    void confirm_cancel_transfer(const QString& uid, qint64 transfer_uid, const QString& name);
    bool confirm_cancel_session(const QString& uid, qint64 session_uid,
        const QString& destination, qint64 pending_files);
    void show_msgbox_restart_needed();
    bool handle_qmferrow_url(const QString& url);
    // The environment's QMFERROW_URL, empty when unset.
    QString qmferrow_url_env() const;

Q_SIGNALS:
    // One progress report, read when it was delivered: the action's export.
    void progressReported(const QVariantMap& action);
    // A feature switch in force changed (the user, a file or the server).
    void featureStateChanged(const QString& name, bool enabled);

private:
    void construct();
    void init_translator();
    void init_gui();
    void init_checks();
    void create_windows();
    void wire_roots();
    void fill_qml_context(QQmlContext& context) const;
    QString modules_version_text() const;
    void handle_language_change();
    void update_feature_state(const QString& name, bool requested);
    void shutdown();
    // The prompts and the URL listener (application_prompts.cpp).
    void connect_prompts();
    void start_prompts_and_urls();
    void dispatch_command_line_url();

    Manager& m_manager;
    AbstractOSIntegration& m_osi;
    ApplicationOptions m_options;
    QIcon m_icon;
    QTimer m_timer;
    std::unique_ptr<Translator> m_translator;
    double m_point_size = 12.0;
    bool m_today_is_special = false;
    QString m_default_tooltip;
    double m_last_refresh_view = 0.0;
    QString m_last_engine_uid;
    QString m_conflicts_uid;
    QString m_last_files_uid;
    // The switchable features as the interface shows them, and whether a
    // change of one needs a restart.
    struct ShownFeature
    {
        bool enabled;
        bool restart_needed;
    };
    std::map<QString, ShownFeature> m_features;

    std::unique_ptr<Prompts> m_prompts;
    std::unique_ptr<UrlDispatcher> m_url_dispatcher;
    std::unique_ptr<QMLFerrowApi> m_api;
    std::unique_ptr<QQmlApplicationEngine> m_app_engine;
    QPointer<CustomWindow> m_conflicts_window;
    QPointer<CustomWindow> m_settings_window;
    QPointer<SystrayWindow> m_systray_window;
    QPointer<CustomWindow> m_direct_transfer_window;
    QPointer<CustomWindow> m_task_manager_window;
};

} // namespace qferrow
