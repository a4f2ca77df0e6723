// The application's tray: the icon and its state, the tooltip, the popup's
// placement and status line, and the notices shown as balloons (through the
// desktop's notification server where there is one).
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/systray_state.h"
#include "qferrow/gui/systray_window.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/notification_center.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/updater/updater.h"
#include "qferrow/utils.h"
#if defined(Q_OS_LINUX)
#include <QDBusConnection>

#include "qferrow/osi/linux/desktop_notifier.h"
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.application");

constexpr int BALLOON_MS = 10000;
constexpr int STATUS_COALESCE_MS = 200;

int max_errors()
{
    return static_cast<int>(options().get_int(QStringLiteral("max_errors")));
}

// What the tray and the popup say of one account, read from its engine and
// database at the moment of asking.
struct AccountFacts
{
    systray::AccountStatus status;
    bool synchronising = false; // it synchronises anything at all
    qint64 conflicts = 0;
    qint64 errors = 0; // given up: past max_errors
    int waiting = 0; // failed pairs waiting for their next try
};

AccountFacts facts_of(const Manager& manager, Engine& engine)
{
    AccountFacts facts;
    dao::EngineDAO& dao = engine.dao();
    QueueManager& queue = engine.queue_manager();
    facts.conflicts = dao.get_conflict_count();
    facts.errors = dao.get_error_count(max_errors());
    facts.waiting = queue.get_errors_count();
    facts.synchronising = feature().get(QStringLiteral("synchronization"))
        && (dao.get_state_count() > 1 || dao.get_last_files_count(QString(), std::nullopt) > 0);
    systray::AccountStatus& status = facts.status;
    status.restart_needed = manager.restart_needed();
    status.paused = engine.is_paused();
    status.syncing = engine.is_syncing();
    status.invalid_credentials = engine.has_invalid_credentials();
    status.has_conflicts = facts.conflicts > 0;
    status.has_errors = facts.errors > 0;
    status.root_lost = engine.root_error().has_value();
    status.offline = engine.is_offline();
    status.only_retries_left = facts.waiting > 0 && queue.get_overall_size() == 0
        && !queue.active() && !engine.local_events_waiting();
    return facts;
}

} // namespace

struct Application::Tray
{
    FerrowSystrayIcon* icon = nullptr; // owned here, parented to the application
    bool available = false;
    std::map<QString, QIcon> icons;
    std::map<QString, QString> icon_files;
    std::optional<QString> icon_state;
    std::optional<bool> use_light_icons;
    std::optional<Notification> current_notification;
    // macOS: the notification centre and its delegate, once set up.
    CocoaLayer* cocoa = nullptr;
    std::unique_ptr<NotificationDelegator> delegator;
#if defined(Q_OS_LINUX)
    std::unique_ptr<DesktopNotifier> notifier;
#endif
    // Balloons that arrived before the notification server answered.
    std::vector<Notification> waiting;
    QSet<QString> status_pending;
    bool notices_pending = false;
    quint64 status_updates = 0;
    // The engines whose pair events are wired to the status.
    QSet<const Engine*> wired;
};

void Application::TrayDeleter::operator()(Tray* tray) const
{
    if (!tray)
        return;
#if defined(Q_OS_LINUX)
    tray->notifier.reset();
#endif
    if (tray->cocoa && tray->delegator)
        tray->cocoa->set_notification_delegate(nullptr);
    delete tray->icon;
    delete tray;
}

// ----------------------------------------------------------------- set-up

void Application::setup_systray()
{
    m_tray.reset(new Tray);
    // The last balloon's notice is kept: a click on a notice the service no
    // longer holds does nothing there.
    DefaultNotificationService& service = m_manager.notification_service();

#if defined(Q_OS_LINUX)
    // Qt's own D-Bus balloons lose their action and answer any click: the
    // desktop's notification server, through its ids, when it is there.
    m_tray->notifier = std::make_unique<DesktopNotifier>(service, QDBusConnection::sessionBus());
    connect(m_tray->notifier.get(), &DesktopNotifier::probeFinished, this, [this] {
        std::vector<Notification> waiting;
        waiting.swap(m_tray->waiting);
        for (const Notification& notification : waiting)
            show_balloon(notification);
    });
#endif

    apply_icons_set(initial_icons_set());
    m_tray->icon = new FerrowSystrayIcon(*this);
    m_tray->available = QSystemTrayIcon::isSystemTrayAvailable();
    if (!m_tray->available) {
        log->critical("There is no system tray available!");
        // Nothing else reaches an application without a window: the
        // settings hold the accounts and the way out.
        show_settings(QStringLiteral("Accounts"));
    } else {
        m_tray->icon->setToolTip(QString::fromLatin1(APP_NAME));
        set_icon_state(QStringLiteral("disabled"));
        m_tray->icon->show();
    }

    // Each error or conflict of an account makes the account list say so:
    // coalesced, since a burst of thousands would read the lists as often.
    connect(m_engine_model.get(), &EngineModel::statusChanged, this,
        &Application::request_status_update);
    const auto engines = m_manager.engine_list();
    if (!engines.empty())
        update_status(engines.front().get());

    connect(&m_manager, &Manager::dropEngine, this, &Application::dropped_engine);
    connect(&m_manager, &Manager::reloadIconsSet, this, &Application::load_icons_set);
    connect(&service, &DefaultNotificationService::newNotification, this,
        &Application::new_notification, Qt::UniqueConnection);
    // The popup's notices follow the service's, while it is open too.
    connect(&service, &DefaultNotificationService::newNotification, this,
        &Application::request_notices_refresh, Qt::UniqueConnection);
    connect(&service, &DefaultNotificationService::discardNotification, this,
        &Application::request_notices_refresh, Qt::UniqueConnection);
}

void Application::request_notices_refresh()
{
    if (!m_tray || m_tray->notices_pending)
        return;
    m_tray->notices_pending = true;
    QTimer::singleShot(STATUS_COALESCE_MS, this, [this] {
        m_tray->notices_pending = false;
        if (QObject* root = window_root(m_systray_window))
            QMetaObject::invokeMethod(root, "noticesChanged");
    });
}

FerrowSystrayIcon* Application::tray_icon() const
{
    return m_tray ? m_tray->icon : nullptr;
}

bool Application::tray_available() const
{
    // The windows ask before the icon exists; the answer is the same.
    return m_tray ? m_tray->available : QSystemTrayIcon::isSystemTrayAvailable();
}

std::optional<QString> Application::icon_state() const
{
    return m_tray ? m_tray->icon_state : std::nullopt;
}

std::optional<bool> Application::use_light_icons() const
{
    return m_tray ? m_tray->use_light_icons : std::nullopt;
}

QString Application::icon_file_of(const QString& state) const
{
    if (!m_tray)
        return {};
    const auto found = m_tray->icon_files.find(state);
    return found == m_tray->icon_files.end() ? QString() : found->second;
}

bool Application::balloons_on_desktop() const
{
#if defined(Q_OS_LINUX)
    return m_tray && m_tray->notifier && m_tray->notifier->available();
#else
    return false;
#endif
}

std::optional<QString> Application::current_notification() const
{
    if (!m_tray || !m_tray->current_notification)
        return std::nullopt;
    return m_tray->current_notification->uid;
}

quint64 Application::status_updates() const
{
    return m_tray ? m_tray->status_updates : 0;
}

// ----------------------------------------------------------------- icons

bool Application::initial_icons_set() const
{
    const OsKind os = m_options.os.value_or(CURRENT_OS_KIND);
    // Asked on macOS only: elsewhere the answer decides nothing.
    const bool dark = os == OsKind::Mac && m_manager.osi().dark_mode_in_use();
    return systray::initial_light_icons(
        m_manager.get_config(QStringLiteral("light_icons")), os, current_os(), dark);
}

void Application::apply_icons_set(bool light)
{
    if (m_tray->use_light_icons == light)
        return;
    m_tray->icons.clear();
    m_tray->icon_files.clear();
    const QString active = MAC ? find_icon(QStringLiteral("active.svg")) : QString();
    for (const QString& state : systray::icon_states()) {
        const QString file = find_icon(systray::icon_file(state, light, today_is_special()));
        QIcon icon(file);
        if (!active.isEmpty())
            icon.addFile(active, QSize(), QIcon::Selected);
        m_tray->icons[state] = icon;
        m_tray->icon_files[state] = file;
    }
    m_tray->use_light_icons = light;
    if (m_tray->icon_state)
        set_icon_state(*m_tray->icon_state, true);
}

void Application::load_icons_set(bool light)
{
    // The user's choice: the manager stored it already; this records it
    // again when the signal came from elsewhere. The guess made at start is
    // never stored, so that it can follow the system later.
    apply_icons_set(light);
    m_manager.set_config(QStringLiteral("light_icons"), Value(light));
}

bool Application::set_icon_state(const QString& state, bool force)
{
    if (!force && m_tray->icon_state == state)
        return false;
    m_tray->icon->setToolTip(get_tooltip());
    const auto found = m_tray->icons.find(state);
    m_tray->icon->setIcon(found == m_tray->icons.end() ? QIcon() : found->second);
    m_tray->icon_state = state;
    return true;
}

QString Application::get_tooltip() const
{
    const auto actions = Action::get_actions();
    QList<systray::AccountLine> lines;
    for (const auto& engine : m_manager.engine_list()) {
        try {
            const QString account
                = QStringLiteral("%1 (%2)").arg(engine->remote_user(), engine->hostname());
            lines << systray::AccountLine { account, status_text(*engine) };
        } catch (const std::exception& error) {
            log->debug("No status of {} for the tooltip: {}", u8(engine->uid()), error.what());
        }
    }
    return systray::tooltip(default_tooltip(), actions.values(), lines);
}

QString Application::status_text(Engine& engine) const
{
    const AccountFacts facts = facts_of(m_manager, engine);
    const auto [sync, error] = systray::popup_status(facts.status);
    const QString key = systray::status_key(sync, error, facts.synchronising);
    if (key == QLatin1String("RESTART_NEEDED_STATUS"))
        return translate(key, { default_tooltip() });
    if (key == QLatin1String("STATUS_WAITING_RETRY"))
        return translate(key, { QString::number(facts.waiting) });
    return translate(key);
}

void Application::refresh_tooltip()
{
    // The status changes without the icon's state: "up to date" and "nothing
    // synchronised" share "idle", one account's conflict hides behind another's
    // synchronisation.
    if (!m_tray || !m_tray->icon)
        return;
    const QString tooltip = get_tooltip();
    if (m_tray->icon->toolTip() != tooltip)
        m_tray->icon->setToolTip(tooltip);
}

void Application::change_systray_icon()
{
    const QString status = m_manager.updater().status();
    std::vector<systray::AccountLook> accounts;
    for (const auto& [uid, engine] : m_manager.engines()) {
        systray::AccountLook look;
        look.syncing = engine->is_syncing();
        look.conflicted = engine->dao().get_conflict_count() > 0;
        look.offline = engine->is_offline();
        look.invalid_credentials = engine->has_invalid_credentials();
        look.paused = engine->is_paused();
        accounts.push_back(look);
    }
    const systray::IconDecision decision = systray::decide_icon(status, accounts);
    switch (decision.action) {
    case systray::GuiAction::Finish:
        Action::finish_action();
        break;
    case systray::GuiAction::Offline:
        Action::start(translate(QStringLiteral("OFFLINE")));
        break;
    case systray::GuiAction::AuthExpired:
        Action::start(translate(QStringLiteral("AUTH_EXPIRED")));
        break;
    case systray::GuiAction::Unchanged:
        break;
    }
    set_icon_state(decision.state);
}

void Application::dropped_engine(const QString& uid)
{
    // Nothing of a removed account stays on show: its files, transfers,
    // lists and status give way to the next account's, or to none.
    if (m_tray)
        m_tray->status_pending.remove(uid);
    if (uid == m_last_files_uid) {
        m_last_files_uid.clear();
        m_file_model->add_files({});
        m_shown_transfers.clear();
        m_transfer_model->set_transfers({});
    }
    if (uid == m_conflicts_uid) {
        m_conflicts_uid.clear();
        m_conflicts_model->add_files({});
        m_errors_model->add_files({});
        m_ignoreds_model->add_files({});
    }
    change_systray_icon();
    if (Engine* next = popup_engine())
        update_status(next);
    else
        send_empty_status();
    refresh_tooltip();
}

Engine* Application::popup_engine() const
{
    // The account the popup shows: the one it last asked for, else the first
    // of its chooser.
    if (!m_last_files_uid.isEmpty()) {
        if (Engine* engine = m_manager.get_engine(m_last_files_uid))
            return engine;
    }
    for (int row = 0; row < m_engine_model->rowCount(); ++row) {
        if (Engine* engine = m_manager.get_engine(m_engine_model->get(row, QStringLiteral("uid"))))
            return engine;
    }
    const auto engines = m_manager.engine_list();
    return engines.empty() ? nullptr : engines.front().get();
}

void Application::send_empty_status()
{
    QObject* root = window_root(m_systray_window);
    if (!root)
        return;
    root->setProperty("synchronising", false);
    root->setProperty("unwatchedFolders", 0);
    root->setProperty("conflictCount", 0);
    root->setProperty("errorCount", 0);
    root->setProperty("waitingRetries", 0);
    QMetaObject::invokeMethod(root, "setStatus", Q_ARG(QString, QString()),
        Q_ARG(QString, QString()), Q_ARG(QString, m_manager.updater().status()));
}

void Application::connect_engine_tray(Engine& engine)
{
    // Unique: wiring an account twice must not refresh twice.
    const auto unique = Qt::UniqueConnection;
    connect(&engine, &Engine::syncStarted, this, &Application::change_systray_icon, unique);
    connect(&engine, &Engine::syncCompleted, this, &Application::change_systray_icon, unique);
    connect(
        &engine, &Engine::invalidAuthentication, this, &Application::change_systray_icon, unique);
    connect(&engine, &Engine::syncSuspended, this, &Application::change_systray_icon, unique);
    connect(&engine, &Engine::syncResumed, this, &Application::change_systray_icon, unique);
    connect(&engine, &Engine::offline, this, &Application::change_systray_icon, unique);
    connect(&engine, &Engine::online, this, &Application::change_systray_icon, unique);

    // Whatever moves a pair (queued, given up, retried, in conflict, sent,
    // its processor done) makes the account's status, icon and notices be
    // read again, coalesced. The engine is the context: a call queued when
    // it is unbound dies with it.
    if (m_tray && !m_tray->wired.contains(&engine))
        connect_engine_status(engine);
    change_systray_icon();
}

void Application::connect_engine_status(Engine& engine)
{
    m_tray->wired.insert(&engine);
    connect(&engine, &QObject::destroyed, this, [this, gone = &engine] {
        if (m_tray)
            m_tray->wired.remove(gone);
    });
    const QString uid = engine.uid();
    const auto refresh = [this, uid] { request_account_refresh(uid); };
    connect(&engine, &Engine::newQueueItem, &engine, refresh, Qt::QueuedConnection);
    connect(&engine, &Engine::newConflict, &engine, refresh, Qt::QueuedConnection);
    connect(&engine, &Engine::newError, &engine, refresh, Qt::QueuedConnection);
    // The start and the end of a synchronisation come once each: the popup
    // says them with the icon, not a coalescing later.
    const auto now = [this, uid] {
        if (Engine* current = m_manager.get_engine(uid))
            refresh_account(*current);
    };
    connect(&engine, &Engine::syncStarted, &engine, now, Qt::QueuedConnection);
    connect(&engine, &Engine::syncCompleted, &engine, now, Qt::QueuedConnection);
    connect(&engine, &Engine::newSyncEnded, &engine, refresh, Qt::QueuedConnection);
    connect(&engine.queue_manager(), &QueueManager::newError, &engine, refresh,
        Qt::QueuedConnection);
    connect(&engine.dao(), &dao::EngineDAO::transferUpdated, &engine, refresh,
        Qt::QueuedConnection);
    // Once at the start: notices stored by an earlier run whose cause is gone.
    request_account_refresh(uid);
}

// ----------------------------------------------------------------- popup status

void Application::request_status_update(QObject* account)
{
    auto* engine = qobject_cast<Engine*>(account);
    if (!engine) {
        update_status(account);
        return;
    }
    request_account_refresh(engine->uid());
}

void Application::request_account_refresh(const QString& uid)
{
    if (!m_tray || m_tray->status_pending.contains(uid))
        return;
    m_tray->status_pending.insert(uid);
    QTimer::singleShot(STATUS_COALESCE_MS, this, [this, uid] {
        m_tray->status_pending.remove(uid);
        // Found again by uid: the account may have been unbound meanwhile.
        if (Engine* current = m_manager.get_engine(uid))
            refresh_account(*current);
    });
}

void Application::refresh_account(Engine& engine)
{
    try {
        drop_settled_notices(engine);
    } catch (const std::exception& error) {
        log->warn("Cannot read the conflicts and errors of {}: {}", u8(engine.uid()), error.what());
    }
    update_status(&engine);
    change_systray_icon();
    if (engine.uid() == m_last_files_uid)
        refresh_transfers(engine.dao());
}

void Application::drop_settled_notices(Engine& engine)
{
    DefaultNotificationService& service = m_manager.notification_service();
    // Each notice dropped is discarded: the popup hears of it so.
    service.drop_settled(
        engine.uid(), engine.dao().get_conflicts(), engine.dao().get_errors(max_errors()));
}

void Application::update_status(QObject* account)
{
    auto* engine = qobject_cast<Engine*>(account);
    if (!engine) {
        log->error("Need an Engine, got {}",
            u8(account ? QString::fromLatin1(account->metaObject()->className())
                       : QStringLiteral("None")));
        return;
    }
    // Before the tray is set up (the QML asks as it loads): its set-up sends
    // the first status.
    if (!m_tray)
        return;
    const QString update = m_manager.updater().status();
    // The shared lists belong to the conflicts window's account: another
    // account's would show there under its name.
    if (m_conflicts_uid.isEmpty() || engine->uid() == m_conflicts_uid)
        refresh_conflicts(engine->uid());
    const AccountFacts facts = facts_of(m_manager, *engine);
    const auto [sync, error] = systray::popup_status(facts.status);
    ++m_tray->status_updates;
    refresh_tooltip();
    // The popup shows one account: another's status is not its to show.
    if (engine != popup_engine())
        return;
    if (QObject* root = window_root(m_systray_window)) {
        // Beside the status: the version an offered update installs, whether
        // the account synchronises anything ("up to date" otherwise says
        // nothing true), and its own numbers.
        if (const QString version = m_manager.updater().available_version(); !version.isEmpty())
            root->setProperty("updateVersion", version);
        root->setProperty("synchronising", facts.synchronising);
        // Folders past the inotify limit are found by periodic scans only.
        root->setProperty("unwatchedFolders", engine->unwatched_folders());
        root->setProperty("conflictCount", int(facts.conflicts));
        root->setProperty("errorCount", int(facts.errors));
        root->setProperty("waitingRetries", facts.waiting);
        QMetaObject::invokeMethod(
            root, "setStatus", Q_ARG(QString, sync), Q_ARG(QString, error), Q_ARG(QString, update));
    }
}

// ----------------------------------------------------------------- popup

void Application::show_systray()
{
    if (m_task_manager_window)
        m_task_manager_window->close();
    if (!m_systray_window)
        return;
    m_systray_window->hide();

    QRect anchor = m_tray->icon ? m_tray->icon->geometry() : QRect();
    // Qt's D-Bus tray does not know where its icon is: the cursor does.
    if (anchor.isEmpty())
        anchor = QRect(QCursor::pos(), QSize(16, 16));
    QScreen* primary = QGuiApplication::primaryScreen();
    const double ratio = WINDOWS && primary ? primary->devicePixelRatio() : 1.0;
    const QPoint centre(int(anchor.center().x() / ratio), int(anchor.center().y() / ratio));
    QScreen* screen = QGuiApplication::screenAt(centre);
    if (!screen)
        screen = primary;
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QPoint position
        = systray::popup_position(anchor, m_systray_window->size(), ratio, available);
    m_systray_window->setPosition(position);
    m_systray_window->show();
    m_systray_window->raise();
    m_systray_window->requestActivate();
}

void Application::hide_systray()
{
    if (m_systray_window)
        m_systray_window->hide();
}

// ----------------------------------------------------------------- balloons

void Application::setup_notification_center(CocoaLayer& cocoa)
{
    if (!m_tray->delegator) {
        m_tray->delegator = std::make_unique<NotificationDelegator>(cocoa);
        m_tray->delegator->set_manager(&m_manager);
    }
    m_tray->cocoa = &cocoa;
    qferrow::setup_delegator(cocoa, m_tray->delegator.get());
}

bool Application::has_notification_delegate() const
{
    return m_tray && m_tray->delegator;
}

void Application::new_notification(const Notification& notification)
{
    if (!notification.is_bubble())
        return;
    if (m_tray->delegator && m_tray->cocoa) {
        // The centre's click reaches the service through the delegate; the
        // tray's last balloon stays what it was.
        std::optional<QVariantMap> info;
        if (!notification.uid.isEmpty())
            info = QVariantMap { { QStringLiteral("uuid"), notification.uid } };
        qferrow::notify(*m_tray->cocoa, notification.title, QString(), notification.description,
            false, info.value_or(QVariantMap()));
        return;
    }
#if defined(Q_OS_LINUX)
    if (!m_tray->notifier->probed()) {
        m_tray->waiting.push_back(notification);
        return;
    }
#endif
    show_balloon(notification);
}

void Application::show_balloon(const Notification& notification)
{
#if defined(Q_OS_LINUX)
    if (m_tray->notifier->available()) {
        m_tray->notifier->show(notification);
        return;
    }
#endif
    // Without a tray a balloon has nowhere to go.
    if (!m_tray->available)
        return;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information;
    if (notification.level == QLatin1String(Notification::LEVEL_WARNING))
        icon = QSystemTrayIcon::Warning;
    else if (notification.level == QLatin1String(Notification::LEVEL_ERROR))
        icon = QSystemTrayIcon::Critical;
    m_tray->current_notification = notification;
    m_tray->icon->showMessage(notification.title, notification.description, icon, BALLOON_MS);
}

void Application::message_clicked()
{
#if defined(Q_OS_LINUX)
    // Qt's D-Bus tray reports a click on any notice as one on its own: the
    // notifier's id map answers those clicks instead.
    if (m_tray->notifier->available())
        return;
#endif
    if (!m_tray->current_notification)
        return;
    const QString uid = m_tray->current_notification->uid;
    m_manager.notification_service().trigger_notification(uid);
}

} // namespace qferrow
