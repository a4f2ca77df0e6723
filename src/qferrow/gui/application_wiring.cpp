// The application's wiring of every account to the windows and models, the
// windows it opens on request, the tracked server-folder dialog, the review
// tasks window and the refresh of the lists from the account databases.
//
// Every connection to an account has the account's engine or database as
// its context object: a call still queued when the account is unbound dies
// with it instead of reaching a destroyed database.
//
// Each window shows one account: the tray popup the one it last asked for
// (getLastFiles), the Direct Transfer window the one it was opened for. A
// refresh that another account signals leaves them alone.
#include <iterator>

#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QStyle>
#include <QUrl>

#include "qferrow/client/remote_client.h"
#include "qferrow/client/workflow.h"
#include "qferrow/clock.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/list_model.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/path_utils.h"
#include "qferrow/session_csv.h"
#include "quarmo/tasks.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.application");

// The last-files list is read again at most once in this time while pairs
// are being synchronised.
constexpr double LAST_FILES_REFRESH_S = 1.0;
constexpr int LAST_FILES_SHOWN = 10;

const char* const SETTINGS_SECTIONS[] = { "Features", "Accounts", "Sync", "Advanced", "About" };

QVector<QVariantMap> rows_of(const QVariantList& list)
{
    QVector<QVariantMap> rows;
    rows.reserve(list.size());
    for (const QVariant& entry : list)
        rows << entry.toMap();
    return rows;
}

// Platforms without a window system (offscreen, minimal) cannot raise a
// window, and say so on each try.
bool can_raise()
{
    static const bool can = QGuiApplication::platformName() != QLatin1String("offscreen")
        && QGuiApplication::platformName() != QLatin1String("minimal");
    return can;
}

void show_dialog(QDialog* dialog)
{
    dialog->show();
    if (can_raise())
        dialog->raise();
    dialog->activateWindow();
}

} // namespace

// ----------------------------------------------------------------- wiring

void Application::connect_engine(Engine* engine)
{
    if (!engine)
        return;
    // The tray's rows first: its icon follows the account's state.
    connect_engine_tray(*engine);
    dao::EngineDAO* dao = &engine->dao();
    const QString uid = engine->uid();

    // The rows of the table, in order; slots of one signal run in that order.
    // The tray's icon refresh and the prompts have rows of their own.
    QObject* rows = new QObject(engine);
    m_engine_rows.emplace_back(rows);
    connect(
        engine, &Engine::syncCompleted, rows, [this, engine] { force_refresh_files(*engine); });
    connect(engine, &Engine::newSyncStarted, rows,
        [this, engine](const QVariantMap&) { refresh_files(*engine); });
    connect(engine, &Engine::newSyncEnded, rows,
        [this, engine](const QVariantMap&) { refresh_files(*engine); });
    // Queued to the tracker's thread: a post never holds up the engine.
    connect(engine, &Engine::newSyncEnded, &m_manager.tracker(), &Tracker::send_sync_event,
        Qt::QueuedConnection);
    connect(dao, &dao::EngineDAO::transferUpdated, rows, [this, uid, dao] {
        if (uid == m_last_files_uid)
            refresh_transfers(*dao);
    });
    const auto direct_transfer_shown = [this, uid] { return uid == m_direct_transfer_uid; };
    connect(engine, &Engine::started, rows, [this, dao, direct_transfer_shown] {
        if (direct_transfer_shown())
            refresh_direct_transfer_items(*dao);
    });
    connect(dao, &dao::EngineDAO::directTransferUpdated, rows, [this, dao, direct_transfer_shown] {
        if (direct_transfer_shown())
            refresh_direct_transfer_items(*dao);
    });
    connect(engine, &Engine::started, rows, [this, dao, direct_transfer_shown] {
        if (direct_transfer_shown())
            refresh_active_sessions_items(*dao);
    });
    connect(
        dao, &dao::EngineDAO::sessionUpdated, rows, [this, dao, direct_transfer_shown](bool flag) {
            if (direct_transfer_shown())
                refresh_active_sessions_items(*dao, flag);
        });
    connect(engine, &Engine::started, rows, [this, dao, direct_transfer_shown] {
        if (direct_transfer_shown())
            refresh_completed_sessions_items(*dao);
    });
    QStringList accounts;
    for (const auto& [account, held] : m_manager.engines())
        accounts << account;
    connect(engine, &Engine::started, rows, [this, accounts] { add_engines(accounts); });
    connect(
        dao, &dao::EngineDAO::sessionUpdated, rows, [this, dao, direct_transfer_shown](bool force) {
            if (direct_transfer_shown())
                refresh_completed_sessions_items(*dao, force);
        });
    connect_engine_prompts(*engine);
    // newSyncEnded also reaches the custom metrics of the account's server
    // client: the manager connects it for every engine it keeps, with or
    // without this application, so it is not connected a second time here.
}

// ----------------------------------------------------------------- windows

std::optional<int> Application::settings_section(const QString& name)
{
    for (int index = 0; index < int(std::size(SETTINGS_SECTIONS)); ++index) {
        if (name == QLatin1String(SETTINGS_SECTIONS[index]))
            return index;
    }
    return std::nullopt;
}

void Application::show_window(QWindow* window)
{
    if (!window)
        return;
    window->show();
    if (can_raise())
        window->raise();
    window->requestActivate();
}

void Application::center_on_screen(QWindow* window)
{
    if (!window)
        return;
    show_window(window);
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        return;
    window->setGeometry(QStyle::alignedRect(
        Qt::LeftToRight, Qt::AlignCenter, window->size(), screen->availableGeometry()));
    show_window(window);
}

void Application::show_conflicts_resolution(Engine& engine)
{
    refresh_conflicts(engine.uid());
    QMetaObject::invokeMethod(
        window_root(m_conflicts_window), "setEngine", Q_ARG(QString, engine.uid()));
    center_on_screen(m_conflicts_window);
}

void Application::show_settings(const QString& section)
{
    const std::optional<int> index = settings_section(section);
    if (!index) {
        log->warn("No settings section {}", u8(section));
        return;
    }
    QMetaObject::invokeMethod(window_root(m_settings_window), "setSection", Q_ARG(int, *index));
    center_on_screen(m_settings_window);
}

void Application::open_help()
{
    m_manager.open_help();
}

void Application::show_metadata(const QString& path)
{
    m_manager.ctx_edit_metadata(path);
}

void Application::show_direct_transfer_window(const QString& uid)
{
    Engine* engine = m_manager.get_engine(uid);
    if (!engine)
        return;
    // The window's lists are that account's from now on.
    m_direct_transfer_uid = uid;
    refresh_direct_transfer_items(engine->dao());
    refresh_active_sessions_items(engine->dao());
    refresh_completed_sessions_items(engine->dao());
    QMetaObject::invokeMethod(
        window_root(m_direct_transfer_window), "setEngine", Q_ARG(QString, uid));
    center_on_screen(m_direct_transfer_window);
}

void Application::close_direct_transfer_window()
{
    if (m_direct_transfer_window)
        m_direct_transfer_window->close();
}

// ----------------------------------------------------------------- server-folder dialogs

void Application::set_filters_dialog_factory(FiltersDialogFactory factory)
{
    m_filters_dialog_factory = std::move(factory);
}

void Application::set_server_folders_dialog_factory(ServerFoldersDialogFactory factory)
{
    m_server_folders_dialog_factory = std::move(factory);
}

QDialog* Application::filters_dlg() const
{
    return qobject_cast<QDialog*>(m_filters_dlg.data());
}

void Application::track_filters_dialog(QDialog* dialog, const QString& uid)
{
    if (m_filters_dlg) {
        // It goes when its close has been handled; until then it may still
        // signal, and its destruction must not forget the new one.
        QDialog* previous = filters_dlg();
        m_filters_dlg.clear();
        if (previous) {
            previous->setAttribute(Qt::WA_DeleteOnClose);
            previous->close();
        }
    }
    m_filters_dlg = dialog;
    m_filters_dlg_uid = uid;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QObject::destroyed, this, &Application::destroyed_filters_dialog);
}

void Application::destroyed_filters_dialog(QObject* dialog)
{
    // A QPointer is cleared before `destroyed` is sent: an empty one is the
    // tracked dialog going.
    if (m_filters_dlg.isNull() || m_filters_dlg.data() == dialog) {
        m_filters_dlg.clear();
        m_filters_dlg_uid.clear();
    }
}

void Application::show_filters(Engine& engine)
{
    QDialog* dialog = m_filters_dialog_factory ? m_filters_dialog_factory(engine) : nullptr;
    if (!dialog) {
        log->warn("No synchronised-folders dialog for {}", u8(engine.uid()));
        return;
    }
    track_filters_dialog(dialog, engine.uid());
    if (m_close_settings_too) {
        QPointer<CustomWindow> settings = m_settings_window;
        // Without a tray the settings stay: they are the only window left.
        connect(dialog, &QObject::destroyed, this, [this, settings] {
            if (settings && tray_available())
                settings->close();
        });
        m_close_settings_too = false;
    }
    center_on_screen(m_settings_window);
    show_dialog(dialog);
}

void Application::show_server_folders(Engine& engine, const std::optional<QString>& local_path,
    const std::optional<QString>& selected)
{
    QDialog* dialog = m_server_folders_dialog_factory
        ? m_server_folders_dialog_factory(engine, local_path, selected)
        : nullptr;
    if (!dialog) {
        log->warn("No Direct Transfer folder dialog for {}", u8(engine.uid()));
        return;
    }
    track_filters_dialog(dialog, engine.uid());
    connect(dialog, &QDialog::accepted, this, &Application::show_tracked_direct_transfer_window);
    show_dialog(dialog);
}

void Application::show_tracked_direct_transfer_window()
{
    if (m_filters_dlg && !m_filters_dlg_uid.isEmpty())
        show_direct_transfer_window(m_filters_dlg_uid);
}

// ----------------------------------------------------------------- review tasks

void Application::show_tasks_window(const QString& uid)
{
    QObject* root = window_root(m_task_manager_window);
    QMetaObject::invokeMethod(root, "setEngine", Q_ARG(QString, uid));
    QMetaObject::invokeMethod(root, "setSection", Q_ARG(int, 0));
    center_on_screen(m_task_manager_window);
}

void Application::close_tasks_window()
{
    if (m_task_manager_window)
        m_task_manager_window->close();
}

void Application::show_hide_refresh_button(int height)
{
    QObject* root = window_root(m_task_manager_window);
    QObject* button = root ? root->findChild<QObject*>(QStringLiteral("refresh")) : nullptr;
    if (button)
        button->setProperty("height", height);
}

void Application::open_task(Engine& engine, const QString& task_id)
{
    // The server URL ends with "/": joined without doubling it, the id
    // encoded so that it stays one part of the page's address.
    QString base = engine.server_url();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString url = base + QStringLiteral("/ui/#!/tasks/")
        + QString::fromLatin1(QUrl::toPercentEncoding(task_id));
    engine.open_remote(url);
}

std::vector<quarmo::Task> Application::fetch_pending_tasks(Engine& engine)
{
    std::vector<quarmo::Task> tasks;
    try {
        Remote* remote = engine.remote();
        if (!remote)
            throw RuntimeError(QStringLiteral("the account has no server client"));
        tasks = remote->tasks().get({ { QStringLiteral("userId"), remote->user_id() } });
    } catch (const std::exception& error) {
        log->info("Unable to fetch tasks due to: {}", error.what());
        tasks.clear();
    }
    std::lock_guard<std::mutex> guard(m_last_engine_mutex);
    m_last_engine_uid = engine.uid();
    return tasks;
}

QString Application::last_engine_uid() const
{
    std::lock_guard<std::mutex> guard(m_last_engine_mutex);
    return m_last_engine_uid;
}

// The review-task worker's way to the tasks window. It outlives nothing: the
// application detaches it when it goes, waiting for a refresh in progress.
class Application::TasksWindowWatcher : public ReviewTaskWatcher
{
public:
    explicit TasksWindowWatcher(Application& application)
        : m_application(&application)
    { }

    void detach()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_application = nullptr;
    }

    QString tasks_window_account() const override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_application ? m_application->last_engine_uid() : QString();
    }

    // On the worker's thread: the server calls here, the comparison and the
    // refresh button on the GUI thread.
    void refresh_tasks_window(Engine& engine) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Application* application = m_application;
        if (!application)
            return;
        QMLFerrowApi& api = application->api();
        const QString text = QMLFerrowApi::task_list_text(
            api.get_Tasks_list(engine.uid(), false, api.hide_refresh_button()));
        QMetaObject::invokeMethod(
            application, [application, text] { application->api().compare_task_list(text); },
            Qt::QueuedConnection);
    }

private:
    mutable std::mutex m_mutex;
    Application* m_application;
};

void Application::attach_task_watcher()
{
    m_task_watcher = std::make_shared<TasksWindowWatcher>(*this);
    m_manager.set_task_watcher(m_task_watcher);
}

void Application::detach_task_watcher()
{
    m_manager.set_task_watcher(nullptr);
    if (m_task_watcher)
        m_task_watcher->detach();
}

void Application::init_workflow()
{
    m_workflow_ready = true;
    if (m_manager.engines().empty() || !feature().tasks_management())
        return;
    m_workflow = std::make_unique<Workflow>();
    update_workflow();
}

void Application::update_workflow()
{
    if (!m_workflow_ready || !feature().tasks_management())
        return;
    // The first account bound after a start without any gets its tasks too.
    if (!m_workflow)
        m_workflow = std::make_unique<Workflow>();
    for (const auto& [uid, engine] : m_manager.engines()) {
        if (m_added_user_engine_list.contains(uid))
            continue;
        m_added_user_engine_list << uid;
        m_workflow->get_pending_tasks(*engine);
    }
}

void Application::update_workflow_user_engine_list(bool remove, const QString& uid)
{
    if (remove)
        m_added_user_engine_list.removeAll(uid);
    else if (!m_added_user_engine_list.contains(uid))
        m_added_user_engine_list << uid;
}

// ----------------------------------------------------------------- model refresh

double Application::monotonic_seconds() const
{
    const Clock& clock = m_options.clock ? *m_options.clock : real_clock();
    return double(clock.monotonic_ns()) / 1e9;
}

void Application::refresh_transfers(const dao::EngineDAO& dao)
{
    // Compared with what the model was given: the progress reports change
    // the rows in between, and must not make each refresh a reset.
    QVector<QVariantMap> transfers = m_api->get_transfers(dao);
    mark_waiting_transfers(transfers);
    if (transfers == m_shown_transfers)
        return;
    m_shown_transfers = transfers;
    m_transfer_model->set_transfers(transfers);
}

void Application::mark_waiting_transfers(QVector<QVariantMap>& transfers) const
{
    // A transfer whose pair failed stays in its table at its last progress
    // until the next try: said so, with why and when.
    for (QVariantMap& row : transfers) {
        // Paused by the user, or by a stop: it waits for Resume, not a retry.
        const QString status = status_name(row.value(QStringLiteral("status")));
        if (status == QLatin1String("PAUSED") || status == QLatin1String("SUSPENDED"))
            continue;
        bool number = false;
        const qint64 pair_id = row.value(QStringLiteral("doc_pair")).toLongLong(&number);
        Engine* engine = number ? m_manager.get_engine(row.value(QStringLiteral("engine")).toString())
                                : nullptr;
        if (!engine)
            continue;
        const std::optional<qint64> next_try = engine->queue_manager().error_next_try(pair_id);
        if (!next_try || engine->is_processing_pair(pair_id))
            continue;
        row.insert(QStringLiteral("waiting"), true);
        row.insert(QStringLiteral("next_try"), *next_try);
        const std::optional<DocPair> pair = engine->dao().get_state_from_id(pair_id);
        row.insert(QStringLiteral("last_error"),
            pair && pair->last_error ? *pair->last_error : QString());
    }
}

void Application::refresh_direct_transfer_items(const dao::EngineDAO& dao)
{
    QVector<QVariantMap> items = m_api->get_direct_transfer_items(dao);
    if (items == m_shown_direct_transfer_items)
        return;
    m_shown_direct_transfer_items = items;
    if (m_direct_transfer_model->rows().isEmpty()) {
        m_direct_transfer_model->set_items(items);
        return;
    }
    // An item being linked keeps its mark: the database does not know it.
    QSet<QString> finalizing;
    for (const QVariantMap& row : m_direct_transfer_model->rows()) {
        if (!row.value(QStringLiteral("shadow")).toBool()
            && row.value(QStringLiteral("finalizing")).toBool())
            finalizing.insert(row.value(QStringLiteral("doc_pair")).toString());
    }
    for (QVariantMap& item : items) {
        if (finalizing.contains(item.value(QStringLiteral("doc_pair")).toString()))
            item.insert(QStringLiteral("finalizing"), true);
    }
    m_direct_transfer_model->update_items(items);
}

void Application::refresh_active_sessions_items(const dao::EngineDAO& dao, bool flag)
{
    Q_UNUSED(flag)
    const QVector<QVariantMap> sessions = m_api->get_active_sessions_items(dao);
    if (sessions == m_shown_active_sessions)
        return;
    m_shown_active_sessions = sessions;
    if (m_active_session_model->rows().isEmpty())
        m_active_session_model->set_sessions(sessions);
    else
        m_active_session_model->update_sessions(sessions);
}

void Application::refresh_completed_sessions_items(const dao::EngineDAO& dao, bool force)
{
    const QString folder = QDir(safe_long_path(m_manager.home())).filePath(QStringLiteral("csv"));
    QVector<QVariantMap> sessions;
    for (const QVariantMap& row : m_api->get_completed_sessions_items(dao))
        sessions << with_csv_path(row, folder);
    if (!force && sessions == m_completed_session_model->rows())
        return;
    m_completed_session_model->set_sessions(sessions);
}

QVariantMap Application::with_csv_path(QVariantMap session, const QString& csv_folder)
{
    const QString completed = session.value(QStringLiteral("completed_on")).toString();
    if (completed.isEmpty())
        return session;
    Session row;
    row.uid = session.value(QStringLiteral("uid")).toLongLong();
    row.engine = session.value(QStringLiteral("engine")).toString();
    row.completed_on = completed;
    QString path;
    if (QFileInfo::exists(session_csv_path(csv_folder, row, QStringLiteral(".tmp"))))
        path = QStringLiteral("async_gen");
    else if (const QString file = session_csv_path(csv_folder, row); QFileInfo::exists(file))
        path = file;
    session.insert(QStringLiteral("csv_path"), path);
    return session;
}

void Application::force_refresh_files(Engine& engine)
{
    m_last_refresh_view = 0.0;
    m_last_files_read = false;
    refresh_files(engine);
}

void Application::load_last_files(const QString& uid)
{
    QVector<QVariantMap> files = rows_of(m_api->get_last_files(uid, LAST_FILES_SHOWN));
    // "Seconds since" differs at each read and no view shows it: with it, every
    // pass's events replaced the rows, and a row pressed at that moment lost
    // its path before its click.
    for (QVariantMap& file : files)
        file.remove(QStringLiteral("last_sync"));
    if (files == m_file_model->rows())
        return;
    m_file_model->add_files(files);
}

void Application::load_conflicts(const QString& uid)
{
    m_conflicts_model->add_files(rows_of(m_api->get_conflicts(uid)));
    m_errors_model->add_files(rows_of(m_api->get_errors(uid)));
    m_ignoreds_model->add_files(rows_of(m_api->get_unsynchronizeds(uid)));
}

void Application::add_engines(const QStringList& uids)
{
    for (const QString& uid : uids) {
        // Gone since the list was made: nothing to show.
        if (m_manager.get_engine(uid))
            m_engine_model->addEngine(uid);
    }
}

void Application::remove_engine(const QString& uid)
{
    m_engine_model->removeEngine(uid);
}

void Application::refresh_files(Engine& engine)
{
    if (engine.uid() != m_last_files_uid)
        return;
    const double now = monotonic_seconds();
    if (m_last_files_read && now - m_last_refresh_view <= LAST_FILES_REFRESH_S)
        return;
    load_last_files(engine.uid());
    m_last_refresh_view = now;
    m_last_files_read = true;
}

} // namespace qferrow
