#include "qferrow/gui/application.h"

#include <algorithm>
#include <cmath>

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QRandomGenerator>
#include <QUrl>
#include <QtQml>

#include "qferrow/client/workflow.h"
#include "qferrow/clock.h"
#include "qferrow/constants.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/custom_window.h"
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/feature_model.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/filters_dialog.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/gui/language_model.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/gui/systray_window.h"
#include "qferrow/gui/tasks_model.h"
#include "qferrow/gui/theme.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/interrupt.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/state.h"
#include "qferrow/translator.h"
#include "qferrow/updater/updater.h"
#include "qferrow/utils.h"

#if defined(Q_OS_MACOS)
#include "qferrow/osi/darwin/darwin_probes.h"
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.application");
const auto qml_log = get_logger("qferrow.gui.qml");

// The application takes no arguments of its own: the command line is parsed already.
int s_argc = 1;
char s_name[] = "qferrow";
char* s_argv[] = { s_name, nullptr };

// The features the user may switch in the settings; only synchronisation
// needs a restart to take effect.
const std::pair<const char*, bool> SWITCHABLE_FEATURES[] = {
    { "auto_update", false },
    { "direct_edit", false },
    { "direct_transfer", false },
    { "document_type_selection", false },
    { "tasks_management", false },
    { "synchronization", true },
};

// The organisation name must be known before the base class reads the settings paths.
int& organisation_first()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(COMPANY));
    return s_argc;
}

} // namespace

void Application::prepare()
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    qmlRegisterType<CustomWindow>("CustomWindow", 1, 0, "CustomWindow");
    qmlRegisterType<SystrayWindow>("SystrayWindow", 1, 0, "SystrayWindow");
}

Application::Application(Manager& manager, ApplicationOptions options)
    : QApplication(organisation_first(), s_argv)
    , m_manager(manager)
    , m_osi(manager.osi())
    , m_options(std::move(options))
{
    m_manager.set_application(this);
    try {
        construct();
    } catch (...) {
        // The manager outlives a failed start: it must not keep reporting here.
        detach_task_watcher();
        m_tray.reset();
        shutdown();
        m_manager.set_application(nullptr);
        throw;
    }
}

void Application::construct()
{
    // The loop returns to the runtime regularly, so interrupts are handled.
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, [] {});
    m_timer.start();
    // SIGINT and SIGTERM quit as the tray's Quit entry does: the windows go,
    // then the manager stops its engines. Before the first prompt, which may
    // already wait for the user.
    m_interrupts = std::make_unique<InterruptNotifier>(nullptr, [this] { exit_app(); });

    m_icon = QIcon(find_icon(QStringLiteral("app_icon.svg")));
    setWindowIcon(m_icon);
    setApplicationName(QString::fromLatin1(APP_NAME));

    init_translator();

    // Closing a window only hides it: the application lives in the tray.
    setQuitOnLastWindowClosed(false);

    m_last_refresh_view = 0.0;

    m_prompts = std::make_unique<Prompts>(*this);
    m_url_dispatcher = std::make_unique<UrlDispatcher>(*this);
    // A Direct Transfer asked for from outside opens the folder dialog, or
    // adds its paths to the one already open. The dialog is the tracked one,
    // as from the tray: an open filters dialog goes first, and OK shows the
    // account's Direct Transfer window.
    connect(m_url_dispatcher.get(), &UrlDispatcher::directTransferRequested, this,
        [this](const QString& uid, const QStringList& paths, const QString& remote_folder) {
            // Also without a path (a server folder from the web): the dialog
            // open stays the one dialog, rather than a second one.
            if (gui::FoldersDialog* open = gui::current_direct_transfer_dialog()) {
                Q_EMIT open->newCtxTransfer(paths);
                return;
            }
            Engine* engine = m_manager.get_engine(uid);
            if (!engine)
                return;
            show_server_folders(*engine,
                paths.isEmpty() ? std::nullopt : std::optional<QString>(paths.first()),
                remote_folder.isEmpty() ? std::nullopt : std::optional<QString>(remote_folder));
            if (paths.size() > 1) {
                if (gui::FoldersDialog* open = gui::current_direct_transfer_dialog())
                    Q_EMIT open->newCtxTransfer(paths.mid(1));
            }
        });
    // The widget dialogs look like the QML windows, the first one included.
    setPalette(widget_palette(palette()));
    setStyleSheet(widget_style_sheet());
    if (!m_manager.preferences_metrics_chosen())
        m_prompts->show_metrics_acceptance();

    m_default_tooltip = QString::fromLatin1(APP_NAME);

    // A font size that looks the same whatever the screen's line height.
    QFont font(QStringLiteral("Helvetica, Times"), 12);
    setFont(font);
    const double height = QFontMetricsF(font).height();
    m_point_size = height > 0 ? 12.0 / std::sqrt(height / 12.0) : 12.0;
    // The widget dialogs read at the size of the QML windows beside them.
    QFont widget_font(font);
    widget_font.setPointSizeF(m_point_size);
    QApplication::setFont(widget_font, "QWidget");

    m_today_is_special
        = qferrow::today_is_special(m_options.now.value_or(QDateTime::currentDateTimeUtc()));

    // Direct Transfer's server folder is chosen in the folder-tree dialog.
    m_server_folders_dialog_factory
        = [this](Engine& engine, const std::optional<QString>& local_path,
              const std::optional<QString>& selected) {
              return gui::make_folders_dialog(*this, engine, local_path, selected);
          };
    // The synchronised folders are chosen in the filters dialog.
    m_filters_dialog_factory
        = [this](Engine& engine) { return gui::make_filters_dialog(*this, engine); };

    init_gui();

    setup_systray();
#if defined(Q_OS_MACOS)
    setup_notification_center(native_cocoa_layer());
#endif
    connect_prompts();

    init_checks();

    m_added_user_engine_list.clear();
    m_workflow.reset();
    init_workflow();
    attach_task_watcher();

    // The installed version starts once this one has quit (see main()).
    connect(&m_manager.updater(), &BaseUpdater::appUpdated, this, &QCoreApplication::quit,
        Qt::QueuedConnection);

    start_prompts_and_urls();

    // After the windows went (connected first, in init_gui).
    connect(this, &QCoreApplication::aboutToQuit, &m_manager, [this] { m_manager.stop(); });

    m_prompts->send_crash_metrics();
    dispatch_command_line_url();
}

Application::~Application()
{
    for (const QPointer<QObject>& rows : m_engine_rows)
        delete rows.data();
    detach_task_watcher();
    m_interrupts.reset();
    m_tray.reset();
    shutdown();
    m_api.reset();
    m_manager.set_application(nullptr);
    m_translator.reset();
}

// ----------------------------------------------------------------- translation

void Application::init_translator()
{
    // The user's choice, else the language forced by the configuration, else the option.
    QString language;
    if (const auto stored = m_manager.get_config(QStringLiteral("locale"));
        stored && !stored->isEmpty())
        language = *stored;
    else if (const auto forced = options().get_optional_text(QStringLiteral("force_locale"));
             forced && !forced->isEmpty())
        language = *forced;
    else
        language = options().get_text(QStringLiteral("locale"));

    // It installs itself as the application's translator, for the QML texts too.
    m_translator = std::make_unique<Translator>(find_resource(QStringLiteral("i18n")), language);
    connect(m_translator.get(), &Translator::languageChanged, this,
        &Application::handle_language_change);
    m_osi.register_contextual_menu();
}

void Application::handle_language_change()
{
    const QString language = m_translator->current_language();
    m_manager.set_config(QStringLiteral("locale"), Value(language));
    // The option may already hold that language while another is stored:
    // the choice is the one kept.
    if (m_manager.get_config(QStringLiteral("locale")) != std::optional<QString>(language))
        m_manager.dao().update_config(QStringLiteral("locale"), language);
    // The texts the session lists make themselves (dates, sizes) follow.
    m_active_session_model->texts_changed();
    m_completed_session_model->texts_changed();
    m_direct_transfer_model->texts_changed();
    m_transfer_model->texts_changed();
    // The popup's and the conflicts window's lists hold dates written in the
    // former language: read again.
    for (FileModel* model : { m_file_model.get(), m_conflicts_model.get(), m_errors_model.get(),
             m_ignoreds_model.get() })
        model->texts_changed();
    if (!m_last_files_uid.isEmpty())
        load_last_files(m_last_files_uid);
    if (!m_conflicts_uid.isEmpty())
        load_conflicts(m_conflicts_uid);
    if (!MAC && tray_icon())
        tray_icon()->rebuild_context_menu();
    m_osi.register_contextual_menu();
    title_windows();
}

void Application::title_windows()
{
#if defined(Q_OS_WIN)
    // Main.qml binds its windows' titles; a view of a window's own file has none.
    const QStringList app { QString::fromLatin1(APP_NAME) };
    const std::pair<QWindow*, QString> titles[] = {
        { m_conflicts_window, translate(QStringLiteral("CONFLICTS_WINDOW_TITLE"), app) },
        { m_settings_window, translate(QStringLiteral("SETTINGS_WINDOW_TITLE"), app) },
        { m_systray_window, app.first() },
        { m_direct_transfer_window, translate(QStringLiteral("DIRECT_TRANSFER_WINDOW_TITLE")) },
        { m_task_manager_window, translate(QStringLiteral("TASKS_WINDOW_TITLE")) },
    };
    for (const auto& [window, title] : titles) {
        if (window)
            window->setTitle(title);
    }
#endif
}

QString Application::translate(const QString& label, const QStringList& values) const
{
    return m_translator->get_translation(label, values);
}

std::optional<QString> Application::current_language() const
{
    const QString code = m_translator->current_language();
    for (const auto& [tag, name] : Translator::languages()) {
        if (tag == code)
            return name;
    }
    return std::nullopt;
}

// ----------------------------------------------------------------- user interface

void Application::init_gui()
{
    m_api = std::make_unique<QMLFerrowApi>(*this);

    // The feature switches as they stand at start.
    for (const auto& [name, restart] : SWITCHABLE_FEATURES)
        m_features[QString::fromLatin1(name)]
            = { feature().get(QString::fromLatin1(name)), restart };

    init_models();

    create_windows();

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::shutdown);
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (WINDOWS)
        flags |= Qt::Popup;
    else if (LINUX)
        flags |= Qt::Drawer;
    m_systray_window->setFlags(m_systray_window->flags() | flags);

    wire_roots();

    // Without a tray the settings are the only way in and out: closing them
    // quits as their Quit button does, rather than leave a process that no
    // window reaches (and that a second start would take for the running one).
    connect(m_settings_window, SIGNAL(closing(QQuickCloseEvent*)), this, SLOT(settings_closing()));

    const auto engines = m_manager.engines();
    if (!engines.empty())
        get_last_files(engines.begin()->first);

    connect(&m_manager, &Manager::featureUpdate, this, &Application::update_feature_state);

    m_last_engine_uid.clear();
}

void Application::init_models()
{
    const Translate translate = [this](const QString& label, const QStringList& values) {
        return this->translate(label, values);
    };
    m_active_session_model = std::make_unique<ActiveSessionModel>(translate);
    m_completed_session_model = std::make_unique<CompletedSessionModel>(translate);
    m_direct_transfer_model = std::make_unique<DirectTransferModel>(translate);
    m_transfer_model = std::make_unique<TransferModel>(translate);
    m_conflicts_model = std::make_unique<FileModel>(translate);
    m_errors_model = std::make_unique<FileModel>(translate);
    m_file_model = std::make_unique<FileModel>(translate);
    m_ignoreds_model = std::make_unique<FileModel>(translate);
    m_tasks_model = std::make_unique<TasksModel>(translate);
    m_engine_model = std::make_unique<EngineModel>(*this);
    connect(m_engine_model.get(), &EngineModel::engineAdded, this, [this] { update_workflow(); });
    connect(m_engine_model.get(), &EngineModel::engineRemoved, this,
        [this](const QString& uid) { update_workflow_user_engine_list(true, uid); });
    m_language_model = std::make_unique<LanguageModel>();
    m_language_model->addLanguages(Translator::languages());
    for (const auto& [name, shown] : m_features)
        m_feature_models[name]
            = std::make_unique<FeatureModel>(shown.enabled, shown.restart_needed);
}

FeatureModel* Application::feature_model(const QString& name) const
{
    const auto model = m_feature_models.find(name);
    return model == m_feature_models.end() ? nullptr : model->second.get();
}

void Application::init_checks()
{
    // The account list follows the manager's accounts.
    QStringList accounts;
    for (const auto& [uid, engine] : m_manager.engines())
        accounts << uid;
    add_engines(accounts);
    connect(&m_manager, &Manager::newEngine, this,
        [this](Engine* engine) { add_engines({ engine->uid() }); });
    connect(&m_manager, &Manager::initEngine, this,
        [this](Engine* engine) { add_engines({ engine->uid() }); });
    connect(&m_manager, &Manager::dropEngine, this, &Application::remove_engine);

    // The accounts loaded now, and those bound later.
    for (const auto& engine : m_manager.engine_list())
        connect_engine(engine.get());
    connect(&m_manager, &Manager::newEngine, this, &Application::connect_engine);

    // A notice's action comes from stored data: the bridge runs only the
    // actions it knows by name.
    connect(&m_manager.notification_service(), &DefaultNotificationService::triggerNotification,
        m_api.get(), &QMLFerrowApi::run_notification_action);

    // Nothing to work on, or an account that needs its credentials again.
    const auto engines = m_manager.engine_list();
    const bool invalid = std::any_of(engines.begin(), engines.end(),
        [](const auto& engine) { return engine->has_invalid_credentials(); });
    if (engines.empty() || invalid)
        show_settings(QStringLiteral("Accounts"));

    // Last: the manager's start may already start the accounts.
    m_manager.start();
}

void Application::create_windows()
{
#if defined(Q_OS_WIN)
    const QString qml = find_resource(QStringLiteral("qml"));
    const auto build = [&](CustomWindow* window, const QString& file, int width, int height) {
        window->setMinimumWidth(width);
        window->setMinimumHeight(height);
        fill_qml_context(*window->rootContext());
        window->setSource(QUrl::fromLocalFile(QDir(qml).filePath(file)));
        if (!window->rootObject())
            throw RuntimeError(QStringLiteral("Cannot load the window %1").arg(repr(file)));
        return window;
    };
    m_conflicts_window = build(new CustomWindow, QStringLiteral("Conflicts.qml"), 550, 600);
    m_settings_window = build(new CustomWindow, QStringLiteral("Settings.qml"), 640, 580);
    m_systray_window = new SystrayWindow;
    fill_qml_context(*m_systray_window->rootContext());
    m_systray_window->rootContext()->setContextProperty(
        QStringLiteral("systrayWindow"), m_systray_window.data());
    m_systray_window->setSource(
        QUrl::fromLocalFile(QDir(qml).filePath(QStringLiteral("Systray.qml"))));
    if (!m_systray_window->rootObject())
        throw RuntimeError(QStringLiteral("Cannot load the window 'Systray.qml'"));
    m_direct_transfer_window
        = build(new CustomWindow, QStringLiteral("DirectTransfer.qml"), 600, 480);
    m_task_manager_window
        = build(new CustomWindow, QStringLiteral("tasksManager/TaskManager.qml"), 500, 600);
#else
    m_app_engine = std::make_unique<QQmlApplicationEngine>();
    // QML problems go to the log with everything else.
    m_app_engine->setOutputWarningsToStandardError(false);
    connect(m_app_engine.get(), &QQmlEngine::warnings, this, [](const QList<QQmlError>& warnings) {
        for (const QQmlError& warning : warnings)
            qml_log->warn("{}", u8(warning.toString()));
    });
    fill_qml_context(*m_app_engine->rootContext());
    const QString main = find_resource(QStringLiteral("qml"), QStringLiteral("Main.qml"));
    m_app_engine->load(QUrl::fromLocalFile(main));
    const auto roots = m_app_engine->rootObjects();
    if (roots.isEmpty() || !roots.first())
        throw RuntimeError(QStringLiteral("Cannot load the windows of %1").arg(repr(main)));
    QObject* root = roots.first();
    const auto find = [&](auto* type, const char* name) {
        using Window = std::remove_pointer_t<decltype(type)>;
        auto* window = root->findChild<Window*>(QString::fromLatin1(name));
        if (!window)
            throw RuntimeError(
                QStringLiteral("The window %1 is missing from %2").arg(repr(name), repr(main)));
        return window;
    };
    m_conflicts_window = find(static_cast<CustomWindow*>(nullptr), "conflictsWindow");
    m_settings_window = find(static_cast<CustomWindow*>(nullptr), "settingsWindow");
    m_direct_transfer_window = find(static_cast<CustomWindow*>(nullptr), "directTransferWindow");
    m_task_manager_window = find(static_cast<CustomWindow*>(nullptr), "taskManagerWindow");
    m_systray_window = find(static_cast<SystrayWindow*>(nullptr), "systrayWindow");
#endif
    title_windows();
}

QObject* Application::window_root(QWindow* window) const
{
    if (!window)
        return nullptr;
#if defined(Q_OS_WIN)
    if (auto* view = qobject_cast<QQuickView*>(window))
        return view->rootObject();
    return nullptr;
#else
    return window;
#endif
}

QQmlEngine* Application::qml_engine_of(QWindow* window) const
{
#if defined(Q_OS_WIN)
    if (auto* view = qobject_cast<QQuickView*>(window))
        return view->engine();
    return nullptr;
#else
    Q_UNUSED(window)
    return m_app_engine.get();
#endif
}

void Application::wire_roots()
{
    const auto wire = [](QObject* sender, const char* signal, QObject* receiver, const char* method,
                          const char* what) {
        if (!sender || !receiver || !QObject::connect(sender, signal, receiver, method))
            throw RuntimeError(QStringLiteral("Cannot connect %1 of the windows")
                                   .arg(repr(QString::fromLatin1(what))));
    };
    QObject* conflicts = window_root(m_conflicts_window);
    QObject* systray = window_root(m_systray_window);
    QObject* settings = window_root(m_settings_window);

    wire(conflicts, SIGNAL(changed(QString)), this, SLOT(refresh_conflicts(QString)),
        "changed(uid)");
    wire(systray, SIGNAL(appUpdate(QString)), m_api.get(), SLOT(app_update(QString)),
        "appUpdate(version)");
    wire(systray, SIGNAL(getLastFiles(QString)), this, SLOT(get_last_files(QString)),
        "getLastFiles(uid)");
    wire(m_api.get(), SIGNAL(setMessage(QString, QString)), settings,
        SIGNAL(setMessage(QString, QString)), "setMessage(message, kind)");

    BaseUpdater* updater = &m_manager.updater();
    wire(updater, SIGNAL(updateAvailable()), systray, SIGNAL(updateAvailable()),
        "updateAvailable()");
    wire(updater, SIGNAL(updateProgress(int)), systray, SIGNAL(updateProgress(int)),
        "updateProgress(percent)");
}

void Application::fill_qml_context(QQmlContext& context) const
{
    Options& table = options();
    const auto set = [&](const char* name, const QVariant& value) {
        context.setContextProperty(QString::fromLatin1(name), value);
    };
    const auto set_object = [&](const char* name, QObject* object) {
        context.setContextProperty(QString::fromLatin1(name), object);
    };

    set_object("api", m_api.get());
    set_object("application", const_cast<Application*>(this));
    const auto language = current_language();
    set("currentLanguage", language ? QVariant(*language) : QVariant());
    set_object("manager", &m_manager);
    set_object("osi", &m_osi);
    set_object("updater", &m_manager.updater());
    set_object("tl", m_translator.get());

    set_object("ActiveSessionModel", m_active_session_model.get());
    set_object("CompletedSessionModel", m_completed_session_model.get());
    set_object("ConflictsModel", m_conflicts_model.get());
    set_object("DirectTransferModel", m_direct_transfer_model.get());
    set_object("ErrorsModel", m_errors_model.get());
    set_object("EngineModel", m_engine_model.get());
    set_object("TransferModel", m_transfer_model.get());
    set_object("FileModel", m_file_model.get());
    set_object("IgnoredsModel", m_ignoreds_model.get());
    set_object("languageModel", m_language_model.get());
    set_object("tasks_model", m_tasks_model.get());
    for (const auto& [name, model] : m_feature_models)
        context.setContextProperty(QStringLiteral("feat_") + name, model.get());

    set("point_size", m_point_size);
    set("update_check_delay", table.get_int(QStringLiteral("update_check_delay")));
    set("isAlpha", table.get_bool(QStringLiteral("is_alpha")));
    set("isFrozen", table.get_bool(QStringLiteral("is_frozen")));
    set("APP_NAME", QString::fromLatin1(APP_NAME));
    set("LINUX", LINUX);
    set("WINDOWS", WINDOWS);
    const double chunk = static_cast<double>(table.get_int(QStringLiteral("chunk_size")));
    set("CHUNK_SIZE",
        gui::size_text(chunk * 1024 * 1024, translate(QStringLiteral("BYTE_ABBREV"))));
    set("beta_features", Beta);
    set("disabled_features", DisabledFeatures);
    set("quarmoVersionText",
        QStringLiteral("%1 %2").arg(QString::fromLatin1(APP_NAME), m_manager.version()));
    set("modulesVersionText", modules_version_text());
    set("deviceIdText", QStringLiteral("Device ID: ") + m_manager.device_id());
    set("deviceId", m_manager.device_id());

    for (const ThemeColor& color : THEME_COLORS)
        set(color.name, QString::fromLatin1(color.value));
}

QString Application::modules_version_text() const
{
    const QVariantMap metrics = m_manager.get_metrics();
    // The runtime's text already begins with its name.
    QString text = QStringLiteral("%1 & Qt %2 & Quarmo %3")
                       .arg(metrics.value(QStringLiteral("runtime_version")).toString(),
                           metrics.value(QStringLiteral("qt_version")).toString(),
                           metrics.value(QStringLiteral("client_library_version")).toString());
    if (options().get_bool(QStringLiteral("system_wide")))
        text += QStringLiteral(" [admin]");
    if (m_today_is_special) {
        static const char* const emojis[] = { "🎅", "🤶", "🎄", "⛄", "❄️", "🎁" };
        text
            += QLatin1Char(' ') + QString::fromUtf8(emojis[QRandomGenerator::global()->bounded(6)]);
    }
    return text;
}

// ----------------------------------------------------------------- slots

void Application::refresh_conflicts(const QString& uid)
{
    m_conflicts_uid = uid;
    load_conflicts(uid);
}

void Application::get_last_files(const QString& uid)
{
    const bool other = uid != m_last_files_uid;
    m_last_files_uid = uid;
    load_last_files(uid);
    // The popup's transfers and status are the shown account's too.
    if (Engine* engine = other ? m_manager.get_engine(uid) : nullptr) {
        refresh_transfers(engine->dao());
        update_status(engine);
    }
}

void Application::action_progressing(const ActionPtr& action)
{
    if (!action) {
        log->warn("An action is needed, got None");
        return;
    }
    // Read now, on delivery: the transfer went on while the report waited.
    const QVariantMap report = action->export_data();
    if (report.value(QStringLiteral("is_direct_transfer")).toBool())
        m_direct_transfer_model->set_progress(report);
    else
        m_transfer_model->set_progress(report);
    Q_EMIT progressReported(report);
}

// ----------------------------------------------------------------- features

void Application::update_feature_state(const QString& name, bool requested)
{
    const auto shown = m_features.find(name);
    if (shown == m_features.end())
        return;
    // The flag in force: a higher setter may have kept the value the server asked to change.
    const bool enabled = feature().get(name);
    if (enabled != requested)
        log->debug("Feature {} stays {}: a higher setter holds it", u8(name), enabled);
    if (shown->second.enabled == enabled)
        return;
    shown->second.enabled = enabled;
    if (FeatureModel* model = feature_model(name))
        model->set_enabled(enabled);
    log->info("Feature {} is now {}", u8(name), enabled ? "on" : "off");
    Q_EMIT featureStateChanged(name, enabled);

    m_manager.reload_client_global_headers();
    // The server poller asks for the same restart when it changed the flag: once is enough.
    if (shown->second.restart_needed && !m_manager.restart_needed())
        Q_EMIT m_manager.restartNeeded();
    // Switched on, the updater looks at once: About then says what it found
    // instead of waiting for the next hourly poll.
    if (name == QLatin1String("auto_update") && enabled)
        m_manager.updater().refresh_status();
    if (name == QLatin1String("tasks_management")) {
        if (enabled) {
            init_workflow();
            m_manager.create_workflow_worker();
        } else {
            // Switched on again, every account's tasks are fetched and announced anew.
            m_added_user_engine_list.clear();
            Workflow::clear_user_task_list();
            m_manager.stop_workflow_worker();
        }
    }
}

// ----------------------------------------------------------------- quit

void Application::settings_closing()
{
    if (!tray_available())
        exit_app();
}

void Application::exit_app()
{
    state().set_about_to_quit(true);
    quit();
}

void Application::shutdown()
{
    // The windows go before the objects their bindings read.
#if defined(Q_OS_WIN)
    delete m_conflicts_window.data();
    delete m_settings_window.data();
    delete m_systray_window.data();
    delete m_direct_transfer_window.data();
    delete m_task_manager_window.data();
#else
    m_app_engine.reset();
#endif
}

} // namespace qferrow
