// The application's side of the prompts and of the URL dispatch: which
// signals open which prompt, the steps of the start that show a box or open
// the listener, and the slots that QML calls.
#include <QFileOpenEvent>
#include <QTimer>
#include <QUrl>

#include "qferrow/direct_edit.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/protocol_url.h"
#include "qferrow/repr.h"
#include "qferrow/throw_site.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.application");

// Set on an engine once its prompts are wired, so that wiring twice (at
// start and again from newEngine) connects nothing more.
constexpr char PROMPTS_WIRED[] = "qferrow_prompts_wired";

} // namespace

void Application::connect_prompts()
{
    Prompts* prompts = m_prompts.get();
    // Queued, all of them: a prompt never opens inside the emitter's call.
    connect(&m_manager, &Manager::restartNeeded, prompts, &Prompts::show_msgbox_restart_needed,
        Qt::QueuedConnection);
    DirectEdit* direct_edit = &m_manager.direct_edit();
    connect(direct_edit, &DirectEdit::directEditConflict, prompts, &Prompts::direct_edit_conflict,
        Qt::QueuedConnection);
    connect(
        direct_edit, qOverload<const QString&, const QStringList&>(&DirectEdit::directEditError),
        prompts,
        [prompts](const QString& key, const QStringList& values) {
            prompts->direct_edit_error(key, values);
        },
        Qt::QueuedConnection);
    connect(direct_edit,
        qOverload<const QString&, const QStringList&, const QString&>(&DirectEdit::directEditError),
        prompts, &Prompts::direct_edit_error, Qt::QueuedConnection);

    BaseUpdater* updater = &m_manager.updater();
    connect(updater, &BaseUpdater::updateAvailable, prompts, &Prompts::update_notification,
        Qt::QueuedConnection);
    connect(updater, &BaseUpdater::noSpaceLeftOnDevice, prompts, &Prompts::no_space_left,
        Qt::QueuedConnection);
}

void Application::start_prompts_and_urls()
{
    Prompts* prompts = m_prompts.get();
    BaseUpdater* updater = &m_manager.updater();
    connect(updater, &BaseUpdater::serverIncompatible, prompts, &Prompts::server_incompatible,
        Qt::QueuedConnection);
    connect(updater, &BaseUpdater::wrongChannel, prompts, &Prompts::wrong_channel,
        Qt::QueuedConnection);

    const auto& previous = m_manager.old_version();
    if (previous && *previous != m_manager.version())
        prompts->show_release_notes(*previous, m_manager.version());

    m_url_dispatcher->init_listener();
}

void Application::dispatch_command_line_url()
{
    const auto url = options().get_optional_text(QStringLiteral("protocol_url"));
    if (!url || url->isEmpty())
        return;
    // Once the loop runs: a box it opens, or the wait for the server's
    // configuration, then runs in the application's own loop.
    QTimer::singleShot(0, this, [this, url = *url] { m_url_dispatcher->handle_url(url); });
}

void Application::connect_engine_prompts(Engine& engine)
{
    if (engine.property(PROMPTS_WIRED).toBool())
        return;
    engine.setProperty(PROMPTS_WIRED, true);
    Prompts* prompts = m_prompts.get();
    const QString uid = engine.uid();
    connect(
        &engine, &Engine::rootDeleted, prompts, [prompts, uid] { prompts->root_deleted(uid); },
        Qt::QueuedConnection);
    connect(
        &engine, &Engine::rootMoved, prompts,
        [prompts, uid](const QString& path) { prompts->root_moved(uid, path); },
        Qt::QueuedConnection);
    connect(
        &engine, &Engine::docDeleted, prompts,
        [prompts, uid](const QString& path) { prompts->doc_deleted(uid, path); },
        Qt::QueuedConnection);
    connect(
        &engine, &Engine::fileAlreadyExists, prompts,
        [prompts, uid](const QString& old_path, const QString& new_path) {
            prompts->file_already_exists(uid, old_path, new_path);
        },
        Qt::QueuedConnection);
    connect(&engine, &Engine::noSpaceLeftOnDevice, prompts, &Prompts::no_space_left,
        Qt::QueuedConnection);
}

bool Application::event(QEvent* event)
{
    if (event->type() != QEvent::FileOpen)
        return QApplication::event(event);
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    if (url.isEmpty() || url.isLocalFile())
        return QApplication::event(event);
    // Left encoded: the dispatcher decodes the path once, as for every road.
    const QString text = url.toString(QUrl::FullyEncoded);
    try {
        return m_url_dispatcher->handle_url(text);
    } catch (const std::exception& error) {
        log->error("Error handling URL event {}: {}\n{}", u8(repr(mask_url_secrets(text))),
            error.what(), u8(describe_stack(throw_site_of(error))));
    }
    return false;
}

// ----------------------------------------------------------------- slots for QML

void Application::confirm_cancel_transfer(
    const QString& uid, qint64 transfer_uid, const QString& name)
{
    m_prompts->confirm_cancel_transfer(uid, transfer_uid, name);
}

bool Application::confirm_cancel_session(
    const QString& uid, qint64 session_uid, const QString& destination, qint64 pending_files)
{
    return m_prompts->confirm_cancel_session(uid, session_uid, destination, pending_files);
}

void Application::show_msgbox_restart_needed()
{
    m_prompts->show_msgbox_restart_needed();
}

bool Application::handle_qmferrow_url(const QString& url)
{
    try {
        return m_url_dispatcher->handle_url(url);
    } catch (const std::exception& error) {
        log->error("Error handling URL {}: {}", u8(repr(mask_url_secrets(url))), error.what());
    }
    return false;
}

QString Application::qmferrow_url_env() const
{
    return qEnvironmentVariable("QMFERROW_URL");
}

} // namespace qferrow
