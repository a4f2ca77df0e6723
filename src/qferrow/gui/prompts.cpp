/*
 * Puts questions and warnings to the user and carries out the answer on an engine, the manager or
 * the updater. Most prompts build a box with question() or msgbox(), add their own buttons, run it
 * with run_box() and compare the returned pointer with the buttons they added. Because other
 * events are handled while a box is open, prompts that act on an account keep its uid and look the
 * engine up again afterwards. Many of the actions go through act(), which logs an error instead of
 * letting it reach the event loop. The metrics dialog works differently: its checkboxes write to
 * the options at once, and the result is saved to a file when it ends.
 */
#include "qferrow/gui/prompts.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "qferrow/behavior.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/gui/message_boxes.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/state.h"
#include "qferrow/throw_site.h"
#include "qferrow/updater/updater.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.prompts");

QString app_name()
{
    return QString::fromLatin1(APP_NAME);
}

// The error's text and where it was raised.
std::string with_trace(const std::exception& error)
{
    return u8(
        QString::fromUtf8(error.what()) + QLatin1Char('\n') + describe_stack(throw_site_of(error)));
}

// "['a', 'b']".
QString list_repr(const QStringList& values)
{
    QStringList items;
    for (const QString& value : values)
        items << repr(value);
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Runs an answer's action: its error is logged, never handed to the event loop.
template <typename Action>
void act(const char* what, Action&& action)
{
    // Only errors derived from std::exception stop here. The caller is not told of a failure, so
    // one that needs to know sets a flag as the action's last step, as confirm_cancel_session()
    // does.
    try {
        action();
    } catch (const std::exception& error) {
        log->error("{} failed: {}", what, with_trace(error));
    }
}

} // namespace

Prompts::Prompts(Application& application)
    : QObject(nullptr)
    , m_application(application)
{ }

Prompts::~Prompts() = default;

// Only the values are escaped; markup in the translation itself still works. A value "a<b" is
// shown as those three characters. A value that is meant to be markup, such as a ready-made list,
// has to go to translate() directly, with the other values escaped by hand.
QString Prompts::text(const QString& key, const QStringList& values) const
{
    return m_application.translate(key, escaped(values));
}

// Callers test the result for null, and do so again after each box, because the account can be
// removed while one is open.
Engine* Prompts::engine(const QString& uid) const
{
    return m_application.manager().get_engine(uid);
}

// ----------------------------------------------------------------- boxes

std::unique_ptr<QMessageBox> Prompts::msgbox(const BoxTexts& texts, bool execute)
{
    // The box has no parent and belongs to the caller through the unique_ptr. Its buttons belong
    // to the box, so button pointers may be compared only while the box is alive.
    auto box = std::make_unique<QMessageBox>();
    box->setObjectName(QStringLiteral("messageBox"));
    box->setWindowTitle(texts.title.isEmpty() ? app_name() : texts.title);
    box->setWindowIcon(m_application.icon());
    box->setIcon(texts.icon);
    // Texts are read as HTML, so whatever comes from a user or a server must be escaped before it
    // gets here.
    box->setTextFormat(Qt::RichText);
    if (!texts.header.isEmpty())
        box->setText(texts.header);
    if (!texts.message.isEmpty())
        box->setInformativeText(texts.message);
    if (!texts.details.isEmpty())
        box->setDetailedText(texts.details);
    // No button was added yet, so run_box() supplies the OK button, and its answer is not needed.
    // A caller that wants its own buttons passes false, adds them and runs the box itself.
    if (execute)
        run_box(*box);
    return box;
}

void Prompts::display_info(const QString& title, const QString& key, const QStringList& values)
{
    const QString message = text(key, values);
    // The message already holds the escaped values, so the log also gets them as they were passed
    // in.
    log->info("{} (values={})", u8(message), u8(list_repr(values)));
    msgbox({ QMessageBox::Information, title, {}, message, {} });
}

// The warning is logged even when execute is false and the caller shows the box later. The details
// go to the box unescaped, since QMessageBox shows detailed text as plain text.
std::unique_ptr<QMessageBox> Prompts::display_warning(const QString& title, const QString& key,
    const QStringList& values, const QString& details, bool execute)
{
    const QString message = text(key, values);
    log->warn("{} (values={}, details={})", u8(message), u8(list_repr(values)), u8(repr(details)));
    return msgbox({ QMessageBox::Warning, title, {}, message, details }, execute);
}

// Returns the box without running it. Header and message are rich text and must arrive with their
// values escaped. Buttons have to be added before run_box(), or the user gets a lone OK.
std::unique_ptr<QMessageBox> Prompts::question(
    const QString& header, const QString& message, QMessageBox::Icon icon)
{
    log->debug("Question: {}", u8(message));
    return msgbox({ icon, app_name(), header, message, {} }, false);
}

// ----------------------------------------------------------------- Direct Edit

void Prompts::direct_edit_conflict(
    const QString& filename, const QString& ref, const QString& digest)
{
    // The open box lets further events in, and the same conflict can be reported again meanwhile.
    // Without this test a second box for the same file would open over the first.
    if (m_conflicts_modals.contains(filename)) {
        log->debug("Filename already in _conflicts_modals: {}", u8(repr(filename)));
        return;
    }
    m_conflicts_modals.insert(filename);
    try {
        auto box = question(text(QStringLiteral("DIRECT_EDIT_CONFLICT_HEADER")),
            text(QStringLiteral("DIRECT_EDIT_CONFLICT_MESSAGE"), { short_name(filename) }),
            QMessageBox::Warning);
        QPushButton* overwrite = box->addButton(
            text(QStringLiteral("DIRECT_EDIT_CONFLICT_OVERWRITE")), QMessageBox::AcceptRole);
        box->addButton(text(QStringLiteral("CANCEL")), QMessageBox::RejectRole);
        // overwrite is never null, so an ended box, for which run_box() gives none, cannot match
        // it. Cancel and Escape leave both versions as they are.
        if (run_box(*box) == overwrite)
            m_application.manager().direct_edit().force_update(ref, digest);
    } catch (const std::exception& error) {
        log->error("Error while displaying Direct Edit conflict modal dialog for {}: {}",
            u8(repr(filename)), with_trace(error));
    }
    // Placed after the handler so that it also runs when the box or the update threw. A name left
    // in the set would silence later conflicts of that file.
    m_conflicts_modals.remove(filename);
}

void Prompts::direct_edit_error(
    const QString& key, const QStringList& values, const QString& details)
{
    display_warning(QStringLiteral("Direct Edit - ") + app_name(), key, values, details);
}

// ----------------------------------------------------------------- the synchronised root

void Prompts::root_deleted(const QString& uid)
{
    // This first lookup is only for the text of the box. The pointer is not used once the box has
    // run.
    Engine* found = engine(uid);
    if (!found)
        return;
    log->info("Root has been deleted for engine: {}", u8(uid));
    auto box = question(text(QStringLiteral("FERROW_ROOT_DELETED_HEADER")),
        text(QStringLiteral("FERROW_ROOT_DELETED"), { found->local_folder(), app_name() }),
        QMessageBox::Critical);
    QPushButton* recreate
        = box->addButton(text(QStringLiteral("FERROW_ROOT_RECREATE")), QMessageBox::AcceptRole);
    // Moved while the program was stopped, or by a tool that left no trace.
    QPushButton* choose
        = box->addButton(text(QStringLiteral("FERROW_ROOT_CHOOSE")), QMessageBox::AcceptRole);
    QPushButton* disconnect
        = box->addButton(text(QStringLiteral("FERROW_ROOT_DISCONNECT")), QMessageBox::RejectRole);
    QAbstractButton* answer = run_box(*box);

    // The account may have been removed while the box was open, which would leave the old pointer
    // dangling. No answer means that the box was ended from elsewhere, for example because the
    // application quits, and then nothing is changed.
    found = engine(uid);
    if (!found || !answer) {
        log->info("The deleted-root prompt of {} ended without an answer to act on", u8(uid));
        return;
    }
    QString chosen;
    if (answer == choose) {
        // The picker opens in the parent of the lost folder: for "/data/sync" that is "/data",
        // which is more likely to still exist than the folder itself.
        const QString around = QFileInfo(found->local_folder()).absolutePath();
        const QString caption = text(QStringLiteral("FERROW_ROOT_CHOOSE"));
        // m_choose_folder replaces the system's folder picker when it is set. Both give an empty
        // string when nothing is chosen.
        chosen = m_choose_folder ? m_choose_folder(caption, around)
                                 : QFileDialog::getExistingDirectory(nullptr, caption, around);
        // The picker is one more wait during which the account can go, so the engine is looked up
        // a third time.
        found = engine(uid);
        if (!found || chosen.isEmpty()) {
            log->info("No new place chosen for the local folder of {}", u8(uid));
            return;
        }
    }
    // The lambda captures locals by reference, which works because act() calls it before it
    // returns.
    act("Answering the deleted-root prompt", [&] {
        if (answer == disconnect) {
            m_application.manager().unbind_engine(uid);
        } else if (answer == recreate) {
            // reinit() has to come before start(), so that the engine does not start on the state
            // of the folder that is gone.
            found->reinit();
            found->start();
        } else if (answer == choose) {
            // Not this account's folder: the start says so and asks again.
            found->set_local_folder(QDir::cleanPath(chosen));
            found->start();
        }
    });
}

void Prompts::root_moved(const QString& uid, const QString& new_path)
{
    // Works like root_deleted(), but the new place is already known, so there is no picker and one
    // lookup after the box is enough.
    Engine* found = engine(uid);
    if (!found)
        return;
    log->info("Root has been moved for engine: {} to {}", u8(uid), u8(repr(new_path)));
    // The three values fill the translation by position: the old folder, the application's name,
    // the new folder.
    auto box = question(text(QStringLiteral("FERROW_ROOT_MOVED_HEADER")),
        text(QStringLiteral("FERROW_ROOT_MOVED"), { found->local_folder(), app_name(), new_path }),
        QMessageBox::Critical);
    QPushButton* move
        = box->addButton(text(QStringLiteral("FERROW_ROOT_MOVE")), QMessageBox::AcceptRole);
    QPushButton* recreate
        = box->addButton(text(QStringLiteral("FERROW_ROOT_RECREATE")), QMessageBox::AcceptRole);
    QPushButton* disconnect
        = box->addButton(text(QStringLiteral("FERROW_ROOT_DISCONNECT")), QMessageBox::RejectRole);
    QAbstractButton* answer = run_box(*box);

    found = engine(uid);
    if (!found || !answer) {
        log->info("The moved-root prompt of {} ended without an answer to act on", u8(uid));
        return;
    }
    act("Answering the moved-root prompt", [&] {
        if (answer == disconnect) {
            m_application.manager().unbind_engine(uid);
        } else if (answer == recreate) {
            found->reinit();
            found->start();
        } else if (answer == move) {
            // The path is set first so that the engine starts on the new folder.
            found->set_local_folder(new_path);
            found->start();
        }
    });
}

// ----------------------------------------------------------------- deletions

namespace {

// The deletion prompt's answer; none when the box ended without one.
struct DeletionAnswer
{
    std::optional<DelAction> mode;
};

} // namespace

// Returns what to do with the deleted item: the configured behaviour after the accept button,
// UNSYNC after "just unsync", and ROLLBACK for everything else, including a box that ended without
// an answer. ROLLBACK is the fallback because it is the one that undoes the deletion.
DelAction Prompts::confirm_deletion(const QString& path)
{
    Manager& manager = m_application.manager();
    const DelAction behavior = manager.get_deletion_behavior();
    const bool delete_server = behavior == DelAction::DEL_SERVER;
    const QString message_key = delete_server ? QStringLiteral("DELETION_BEHAVIOR_CONFIRM_DELETE")
                                              : QStringLiteral("DELETION_BEHAVIOR_CONFIRM_UNSYNC");
    // Uses translate() instead of text() because the second value is itself a translation, so only
    // the path is escaped, by hand.
    auto box = question(text(QStringLiteral("DELETION_BEHAVIOR_HEADER")),
        m_application.translate(message_key,
            { path.toHtmlEscaped(),
                m_application.translate(QStringLiteral("SELECT_SYNC_FOLDERS")) }));
    QPushButton* just_unsync = nullptr;
    // Offered only where the default is to delete on the server. The box then has two reject-role
    // buttons, so Escape is ignored and the user has to click. With the unsync default, Cancel is
    // the only one, and Escape gives ROLLBACK.
    if (delete_server)
        just_unsync = box->addButton(text(QStringLiteral("JUST_UNSYNC")), QMessageBox::RejectRole);
    box->addButton(text(QStringLiteral("CANCEL")), QMessageBox::RejectRole);
    QPushButton* accept = box->addButton(
        text(delete_server ? QStringLiteral("DELETE_FOR_EVERYONE") : QStringLiteral("UNSYNC")),
        QMessageBox::AcceptRole);
    auto* dont_ask = new QCheckBox(m_application.translate(QStringLiteral("DONT_ASK_AGAIN")));
    dont_ask->setObjectName(QStringLiteral("dontAskAgain"));
    box->setCheckBox(dont_ask);

    QAbstractButton* answer = run_box(*box);
    // Read before the answer is looked at, so the tick counts whichever button was clicked. The
    // checkbox belongs to the box, which is still alive here.
    if (dont_ask->isChecked())
        act("Saving the deletion prompt choice", [&] {
            manager.dao().store_bool(
                QString::fromLatin1(dao::ManagerDAO::SHOW_DELETION_PROMPT), false);
        });

    if (answer && answer == accept)
        return behavior;
    // just_unsync is null when that button was not offered. Without the test on answer, a box that
    // ended without a click would compare null with null and be taken for "just unsync".
    if (answer && answer == just_unsync) {
        // The second question is only about the saved default for later deletions. This deletion
        // is unsynced whether the user says yes, says no or closes the box.
        auto confirm = question(text(QStringLiteral("DELETION_BEHAVIOR_HEADER")),
            text(QStringLiteral("DELETION_BEHAVIOR_SWITCH")));
        confirm->addButton(text(QStringLiteral("NO")), QMessageBox::RejectRole);
        QPushButton* yes = confirm->addButton(text(QStringLiteral("YES")), QMessageBox::AcceptRole);
        if (run_box(*confirm) == yes)
            act("Saving the deletion behavior",
                [&] { manager.set_deletion_behavior(DelAction::UNSYNC); });
        return DelAction::UNSYNC;
    }
    return DelAction::ROLLBACK;
}

void Prompts::doc_deleted(const QString& uid, const QString& path)
{
    // With server deletions turned off there is nothing to choose: the item is unsynced without a
    // prompt.
    DelAction mode = DelAction::UNSYNC;
    if (!behavior().server_deletion())
        log->debug("Server deletions behavior is False, mode set to {}", u8(to_stored(mode)));
    else
        mode = confirm_deletion(path);
    // The box may have outlived the account, or the application.
    Engine* found = engine(uid);
    // confirm_deletion() also gives ROLLBACK when the application quits under its box. Without the
    // test for quitting, that would start a restore nobody asked for.
    if (!found || state().about_to_quit()) {
        log->info(
            "Deletion of {} not acted on: the account or the application is gone", u8(repr(path)));
        return;
    }
    try {
        // ROLLBACK has its own call; the other modes are passed on for delete_doc() to tell apart.
        if (mode == DelAction::ROLLBACK)
            found->rollback_delete(path);
        else
            found->delete_doc(path, mode);
    } catch (const std::exception& error) {
        log->error("Cannot apply the deletion of {}: {}", u8(repr(path)), error.what());
    }
}

// Settles two files that claim the same name. Replace deletes the old file and then normalises the
// name of the new one; Cancel deletes the new file.
void Prompts::file_already_exists(
    const QString& uid, const QString& old_path, const QString& new_path)
{
    auto box = question(text(QStringLiteral("FILE_ALREADY_EXISTS_HEADER")),
        text(QStringLiteral("FILE_ALREADY_EXISTS"), { old_path }), QMessageBox::Critical);
    QPushButton* replace = box->addButton(text(QStringLiteral("REPLACE")), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(text(QStringLiteral("CANCEL")), QMessageBox::RejectRole);
    // Every answer deletes a file of the user: only a click may do it.
    QAbstractButton* answer = run_box(*box, EscapeAnswer::Dismiss);

    Engine* found = engine(uid);
    if (!found || !answer) {
        log->info("Both {} and {} are kept: the prompt ended without an answer", u8(repr(old_path)),
            u8(repr(new_path)));
        return;
    }
    const LocalClientMixin& local = found->local();
    // A path outside the account's folder has the root's ref: never deleted.
    const auto trash = [&local](const QString& path) {
        const QString ref = local.get_path(path);
        // Throwing, instead of just returning, also skips whatever step follows the deletion in
        // the caller.
        if (ref.isEmpty() || ref == QLatin1String("/"))
            throw ValueError(
                QStringLiteral("%1 is not below the synchronised folder").arg(repr(path)));
        local.delete_(ref);
    };
    try {
        if (answer == replace) {
            // The deletion comes first: if it fails, the handler is reached before the new file's
            // name is touched.
            trash(old_path);
            normalize_event_filename(new_path);
        } else if (answer == cancel) {
            trash(new_path);
        }
    } catch (const std::exception& error) {
        log->error("Cannot resolve the duplicate {}: {}", u8(repr(new_path)), error.what());
    }
}

void Prompts::no_space_left()
{
    display_warning(app_name(), QStringLiteral("NO_SPACE_LEFT_ON_DEVICE"));
}

// ----------------------------------------------------------------- Direct Transfer

void Prompts::folder_duplicate_warning(
    const QStringList& duplicates, const QString& remote_path, const QString& remote_url)
{
    const QString title = m_application.translate(QStringLiteral("FOLDER_DUPLICATES_DETECTED"));
    QString list = QStringLiteral("<ul>");
    // At most four names are listed, and an ellipsis entry says that there are more. Six
    // duplicates give four names and "…"; exactly four give four names and no ellipsis.
    for (int i = 0; i < duplicates.size() && i < 4; ++i)
        list += QStringLiteral("<li>") + duplicates[i].toHtmlEscaped() + QStringLiteral("</li>");
    if (duplicates.size() > 4)
        list += QStringLiteral("<li>…</li>");
    list += QStringLiteral("</ul>");
    // The list is markup and must stay so, hence translate() with the two other values escaped by
    // hand. Its names were escaped one by one as it was built.
    const QString message = m_application.translate(QStringLiteral("FOLDER_DUPLICATES_MSG"),
        { remote_url.toHtmlEscaped(), remote_path.toHtmlEscaped(), list });
    log->warn("{}", u8(message));
    auto box = msgbox({ QMessageBox::Warning, title, {}, message, {} }, false);
    // An empty row, 600 pixels wide and spanning all columns, widens the box through its own grid
    // layout. If the layout is not a grid, the cast gives null and the box keeps its normal width.
    // This is why the box is built without running it.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(600, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
            grid->rowCount(), 0, 1, grid->columnCount());
    run_box(*box);
}

void Prompts::confirm_cancel_transfer(const QString& uid, qint64 transfer_uid, const QString& name)
{
    auto box = question(text(QStringLiteral("DIRECT_TRANSFER_CANCEL_HEADER")),
        text(QStringLiteral("DIRECT_TRANSFER_CANCEL"), { name }));
    QPushButton* yes = box->addButton(text(QStringLiteral("YES")), QMessageBox::AcceptRole);
    QPushButton* no = box->addButton(text(QStringLiteral("NO")), QMessageBox::RejectRole);
    // Enter keeps the transfer, and so does Escape, as No is the only reject-role button.
    box->setDefaultButton(no);
    if (run_box(*box) != yes)
        return;
    if (Engine* found = engine(uid))
        act("Cancelling a Direct Transfer item", [&] { found->cancel_upload(transfer_uid); });
}

// Returns true only when the session's cancellation ran without an error. A refusal, an account
// that has gone and a failed call all give false.
bool Prompts::confirm_cancel_session(
    const QString& uid, qint64 session_uid, const QString& destination, qint64 pending_files)
{
    auto box = question(text(QStringLiteral("SESSION_CANCEL_HEADER")),
        text(QStringLiteral("SESSION_CANCEL"),
            { destination, gui::number_text(static_cast<double>(pending_files), 0) }));
    QPushButton* yes = box->addButton(text(QStringLiteral("YES")), QMessageBox::AcceptRole);
    QPushButton* no = box->addButton(text(QStringLiteral("NO")), QMessageBox::RejectRole);
    box->setDefaultButton(no);
    if (run_box(*box) != yes)
        return false;
    Engine* found = engine(uid);
    if (!found)
        return false;
    // act() swallows the error, so the flag is set after cancel_session(): if that throws, the
    // line is never reached and the flag stays false.
    bool cancelled = false;
    act("Cancelling a Direct Transfer session", [&] {
        found->cancel_session(session_uid);
        cancelled = true;
    });
    return cancelled;
}

// ----------------------------------------------------------------- updates

QString Prompts::downgrade_version() const
{
    // Prefers the version the updater has settled on and falls back to the available one. The
    // result can still be empty, so callers test it before they offer a downgrade.
    const BaseUpdater& updater = m_application.manager().updater();
    if (const QString target = updater.version(); !target.isEmpty())
        return target;
    return updater.available_version();
}

void Prompts::update_notification()
{
    if (!options().get_bool(QStringLiteral("is_frozen")))
        return;
    // The icon says so first.
    m_application.change_systray_icon();
    // The status only picks the wording, downgrade or upgrade; the version shown comes from the
    // updater in both cases.
    const BaseUpdater& updater = m_application.manager().updater();
    const QString key = updater.status() == QLatin1String(UPDATE_STATUS_INCOMPATIBLE_SERVER)
        ? QStringLiteral("AUTOUPDATE_DOWNGRADE")
        : QStringLiteral("AUTOUPDATE_UPGRADE");
    const QString version = updater.version();
    const QString description = m_application.translate(key, { version });
    log->warn("{}", u8(description));
    Notification::Init init;
    init.uid = QStringLiteral("AutoUpdate");
    init.flags = Notification::FLAG_BUBBLE | Notification::FLAG_UNIQUE;
    init.title = m_application.translate(QStringLiteral("NOTIF_UPDATE_TITLE"), { version });
    init.description = description;
    init.level = QString::fromLatin1(Notification::LEVEL_INFO);
    m_application.manager().notification_service().send_notification(Notification(init));
}

void Prompts::server_incompatible()
{
    Manager& manager = m_application.manager();
    const QString version = manager.version();
    // Taken once, before the box, so that the version named on the button is the one that gets
    // installed.
    const QString downgrade = downgrade_version();
    auto box = question(text(QStringLiteral("SERVER_INCOMPATIBLE_HEADER"), { app_name(), version }),
        text(QStringLiteral("SERVER_INCOMPATIBLE"), { app_name(), downgrade }),
        QMessageBox::Warning);
    // Stays null when there is no version to go back to; the box then has one button, which just
    // continues.
    QPushButton* accept = nullptr;
    if (!downgrade.isEmpty()) {
        box->addButton(
            text(QStringLiteral("CONTINUE_USING"), { version }), QMessageBox::RejectRole);
        accept = box->addButton(
            text(QStringLiteral("DOWNGRADE_TO"), { downgrade }), QMessageBox::AcceptRole);
    } else {
        box->addButton(text(QStringLiteral("CONTINUE")), QMessageBox::RejectRole);
    }
    QAbstractButton* answer = run_box(*box);
    // The test on accept is needed: without a downgrade, a box that ended without a click would
    // compare null with null and ask for an update to an empty version.
    if (accept && answer == accept)
        manager.updater().update(downgrade);
}

void Prompts::wrong_channel()
{
    Manager& manager = m_application.manager();
    if (manager.prompted_wrong_channel()) {
        log->debug("Not prompting for wrong channel, already showed it");
        return;
    }
    // Set before the box runs, not after: a second call that arrives while it is open must find
    // the flag and return.
    manager.set_prompted_wrong_channel(true);

    const QString version = manager.version();
    const QString downgrade = downgrade_version();
    const QString version_channel = manager.updater().get_version_channel(version);
    const QString current_channel = manager.get_update_channel();
    auto box = question(text(QStringLiteral("WRONG_CHANNEL_HEADER")),
        text(QStringLiteral("WRONG_CHANNEL"), { version, version_channel, current_channel }),
        QMessageBox::Warning);
    // Each answer is offered only when it can act: a channel that the
    // versions file does not give would be saved empty.
    QPushButton* use_channel = nullptr;
    if (!version_channel.isEmpty())
        use_channel = box->addButton(
            text(QStringLiteral("USE_CHANNEL"), { version_channel }), QMessageBox::AcceptRole);
    QPushButton* downgrade_button = nullptr;
    if (!downgrade.isEmpty())
        downgrade_button = box->addButton(
            text(QStringLiteral("DOWNGRADE_TO"), { downgrade }), QMessageBox::AcceptRole);
    // When neither button could be offered, run_box() adds a plain OK. Clicking it matches neither
    // test below, so the box is then only a notice.
    QAbstractButton* answer = run_box(*box);
    if (!answer)
        return;
    // Each button is tested for null first because either may not have been offered.
    if (downgrade_button && answer == downgrade_button)
        manager.updater().update(downgrade);
    else if (use_channel && answer == use_channel)
        act("Changing the update channel", [&] { manager.set_update_channel(version_channel); });
}

void Prompts::show_release_notes(const QString& previous, const QString& current)
{
    const Options& table = options();
    if (!table.get_bool(QStringLiteral("is_frozen")))
        return;
    // The mere presence of the CI variable is enough, whatever its value. No box may open there,
    // as nobody would be present to close it.
    if (qEnvironmentVariableIsSet("CI") || table.get_bool(QStringLiteral("is_alpha")))
        return;
    // The previous version appears only in this log line; the user is told the current one.
    log->info("Showing release notes, previous={} current={} channel={}", u8(repr(previous)),
        u8(repr(current)), u8(m_application.manager().get_update_channel()));
    display_info(m_application.translate(QStringLiteral("RELEASE_NOTES_TITLE"), { app_name() }),
        QStringLiteral("RELEASE_NOTES_MSG"), { app_name(), current });
}

void Prompts::show_msgbox_restart_needed()
{
    // execute is false so that the two buttons can be added before the box runs.
    auto box = display_warning(
        app_name(), QStringLiteral("RESTART_NEEDED_MSG"), { app_name() }, {}, false);
    QPushButton* now = box->addButton(text(QStringLiteral("RESTART_NOW")), QMessageBox::AcceptRole);
    QPushButton* later = box->addButton(text(QStringLiteral("LATER")), QMessageBox::RejectRole);
    // Enter picks Later, so a stray key press does not restart the application.
    box->setDefaultButton(later);
    if (run_box(*box) == now)
        m_application.api().restart_application();
}

// ----------------------------------------------------------------- metrics

void Prompts::write_metrics_state(const QString& home, bool analytics, bool sentry)
{
    // The file holds one word per accepted choice. Both accepted give "analytics", a newline and
    // "sentry"; both refused give an empty file, which is still written.
    QStringList lines;
    if (analytics)
        lines << QStringLiteral("analytics");
    if (sentry)
        lines << QStringLiteral("sentry");
    const QString path = QDir(home).filePath(QStringLiteral("metrics.state"));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failure
    // leaves an earlier file as it was. The test is for a negative count because an empty list
    // correctly writes 0 bytes.
    if (!file.open(QIODevice::WriteOnly) || file.write(lines.join(QLatin1Char('\n')).toUtf8()) < 0
        || !file.commit()) {
        log->error("Cannot write {}: {}", u8(repr(path)), u8(file.errorString()));
        return;
    }
    // Has to follow commit(), which puts the new file at this path.
    make_owner_only(path);
}

void Prompts::show_metrics_acceptance()
{
    Options& table = options();
    // Declared before the dialog, so it outlives it: the slots below hold it by reference.
    const auto choose = [&table](const char* name, bool value) {
        table.set(QString::fromLatin1(name), value, Setter::Manual, Options::Source::lenient());
    };

    QDialog dialog;
    dialog.setObjectName(QStringLiteral("metricsDialog"));
    dialog.setWindowTitle(
        m_application.translate(QStringLiteral("SHARE_METRICS_TITLE"), { app_name() }));
    dialog.setWindowIcon(m_application.icon());
    auto* layout = new QVBoxLayout(&dialog);
    auto* message = new QLabel(m_application.translate(
        QStringLiteral("SHARE_METRICS_MSG"), { QString::fromLatin1(COMPANY) }));
    message->setObjectName(QStringLiteral("metricsMessage"));
    message->setTextFormat(Qt::RichText);
    message->setWordWrap(true);
    auto* sentry
        = new QCheckBox(m_application.translate(QStringLiteral("SHARE_METRICS_ERROR_REPORTING")));
    sentry->setObjectName(QStringLiteral("errorReporting"));
    auto* analytics
        = new QCheckBox(m_application.translate(QStringLiteral("SHARE_METRICS_ANALYTICS")));
    analytics->setObjectName(QStringLiteral("analytics"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Apply);
    buttons->button(QDialogButtonBox::Apply)
        ->setText(m_application.translate(QStringLiteral("SHARE_METRICS_KEEP")));
    layout->addWidget(message);
    layout->addWidget(sentry);
    // Where the build decides, the box shows that decision and why, and
    // cannot be changed: it would otherwise say one thing and store another.
    choose("use_sentry", false);
    if (table.get_bool(QStringLiteral("use_sentry"))) {
        auto* forced = new QLabel(m_application.translate(QStringLiteral("SHARE_METRICS_FORCED")));
        forced->setObjectName(QStringLiteral("errorReportingForced"));
        forced->setTextFormat(Qt::PlainText);
        forced->setWordWrap(true);
        // Ticked before the signal is connected, so this does not write to the option.
        sentry->setChecked(true);
        sentry->setEnabled(false);
        layout->addWidget(forced);
    }
    layout->addWidget(analytics);
    layout->addWidget(buttons);
    // As tall as the wrapped message needs: a fixed height cut its last line.
    dialog.setMinimumWidth(400);
    // Called after the last widget is in the layout, so that its height is counted too.
    dialog.adjustSize();

    connect(sentry, &QCheckBox::stateChanged, &dialog,
        [&choose](int checked) { choose("use_sentry", checked == Qt::Checked); });
    connect(analytics, &QCheckBox::stateChanged, &dialog,
        [&choose](int checked) { choose("use_analytics", checked == Qt::Checked); });
    // An Apply button makes the button box emit neither accepted nor rejected, so the dialog is
    // closed from clicked.
    connect(buttons, &QDialogButtonBox::clicked, &dialog, &QDialog::close);

    log->info("Asking whether to share error reports and analytics");
    dialog.exec();
    // An interrupt ended it, not the user: ask again at the next start.
    if (state().about_to_quit())
        return;
    // However it ended, the choice stands as the options hold it now.
    write_metrics_state(table.get_text(QStringLiteral("qmferrow_home")),
        table.get_bool(QStringLiteral("use_analytics")),
        table.get_bool(QStringLiteral("use_sentry")));
}

// Reports a crash of the previous run once, not once per account: the first engine that has a
// client sends it and the loop ends. If no engine has one, nothing is sent.
void Prompts::send_crash_metrics()
{
    if (!state().has_crashed())
        return;
    for (const auto& engine : m_application.manager().engine_list()) {
        Remote* remote = engine->remote();
        if (!remote)
            continue;
        // The hit is sent even without details; the trace is added only when there is one.
        Metrics metrics { { QStringLiteral("app.crashed.hit"), 1 } };
        if (const QString details = state().crash_details(); !details.isEmpty())
            metrics.insert(QStringLiteral("app.crashed.trace"), details);
        remote->metrics().send(metrics);
        return;
    }
}

} // namespace qferrow
