// The bridge's slots for files, notifications, transfers, Direct Transfer
// sessions, windows and pages. Each slot runs its work inside guarded(): an
// error is logged with the slot's name and the slot gives its empty result,
// so nothing ever reaches the QML.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/api_guard.h"
#include "qferrow/gui/application.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.gui.api");

using gui::guarded;

// Turns a date column into display text. The column may be null or unreadable as a date, and both
// cases give an empty string, so the QML gets text either way.
QString formatted_time(const std::optional<QString>& stored)
{
    // Shown as stored, without a change of zone: the server's time stays the server's.
    const std::optional<QDateTime> date = get_date_from_sqlite(stored);
    return date ? Translator::format_datetime(*date) : QString();
}

} // namespace

// Finds the account behind a uid coming from the QML. Callers must test the result for null before
// using it, because an empty uid gives null without asking the manager.
Engine* QMLFerrowApi::engine_of(const QString& uid) const
{
    return uid.isEmpty() ? nullptr : m_manager.get_engine(uid);
}

// Closes the systray popup if there is one. The slots that open something call this before they
// look up the account, so the popup goes away even when the uid turns out to be unknown.
void QMLFerrowApi::hide_systray()
{
    if (SystrayWindow* popup = m_application.systray_window())
        popup->hide();
}

// ----------------------------------------------------------------- pairs

QVariantMap QMLFerrowApi::export_formatted_state(const QString& uid, const DocPair& pair) const
{
    // An unknown account gives an empty map, with none of the keys below. The slots calling
    // formatted() check the engine first, so their lists don't collect such empty entries.
    Engine* engine = engine_of(uid);
    if (!engine)
        return {};
    // The raw export is the base. The inserts below add to it or, where a key already exists,
    // replace its value, so they have to come after this line.
    QVariantMap map = pair.export_();
    // Stays empty when the pair has no remote modifier. The key is inserted anyway, so the QML
    // reads an empty string and not an undefined value.
    QString contributor;
    if (pair.last_remote_modifier && !pair.last_remote_modifier->isEmpty())
        contributor = engine->get_user_full_name(*pair.last_remote_modifier, true);
    map.insert(QStringLiteral("last_contributor"), contributor);
    map.insert(QStringLiteral("last_remote_update"), formatted_time(pair.last_remote_updated));
    map.insert(QStringLiteral("last_local_update"), formatted_time(pair.last_local_updated));
    // A permission that isn't known counts as refused: an empty optional becomes false here and
    // for the rename right below.
    map.insert(QStringLiteral("remote_can_update"), pair.remote_can_update.value_or(false));
    map.insert(QStringLiteral("remote_can_rename"), pair.remote_can_rename.value_or(false));
    map.insert(QStringLiteral("last_error_details"), pair.last_error_details.value_or(QString()));
    return map;
}

// Exports the pairs in the order received. It takes the uid and not the engine because
// export_formatted_state() looks the account up again for each pair.
QVariantList QMLFerrowApi::formatted(const QString& uid, const DocPairs& pairs) const
{
    QVariantList list;
    list.reserve(pairs.size());
    for (const DocPair& pair : pairs)
        list << export_formatted_state(uid, pair);
    return list;
}

// Lists recently synchronised pairs from the raw export, without the formatted fields of
// export_formatted_state(). The one key added is last_sync_epoch, in milliseconds: the stored date
// and time are read as UTC without shifting them, so a stored 1970-01-01 00:00:01 gives 1000.
QVariantList QMLFerrowApi::get_last_files(const QString& uid, int number) const
{
    return guarded("get_last_files", QVariantList(), [&] {
        QVariantList list;
        if (Engine* engine = engine_of(uid)) {
            for (const DocPair& pair : engine->dao().get_last_files(number)) {
                QVariantMap map = pair.export_();
                // The popup says how long ago, in the language's words.
                if (const auto synced = get_date_from_sqlite(pair.last_sync_date))
                    map.insert(QStringLiteral("last_sync_epoch"),
                        QDateTime(synced->date(), synced->time(), Qt::UTC).toMSecsSinceEpoch());
                // A pair whose sync date is missing or unreadable is still listed, only without
                // last_sync_epoch, so the QML must cope with the key being absent.
                list << map;
            }
        }
        return list;
    });
}

int QMLFerrowApi::get_last_files_count(const QString& uid) const
{
    return guarded("get_last_files_count", 0, [&] {
        Engine* engine = engine_of(uid);
        // The cast gives both branches the type int, like the fallback handed to guarded(). An
        // unknown account counts as 0, which the QML can't tell from an account with no files.
        return engine ? int(engine->dao().get_last_files_count({}, 60)) : 0;
    });
}

QVariantList QMLFerrowApi::get_unsynchronizeds(const QString& uid) const
{
    return guarded("get_unsynchronizeds", QVariantList(), [&] {
        Engine* engine = engine_of(uid);
        return engine ? formatted(uid, engine->dao().get_unsynchronizeds()) : QVariantList();
    });
}

QVariantList QMLFerrowApi::get_conflicts(const QString& uid) const
{
    return guarded("get_conflicts", QVariantList(), [&] {
        Engine* engine = engine_of(uid);
        return engine ? formatted(uid, engine->get_conflicts()) : QVariantList();
    });
}

// Lists the pairs in error beyond the retry limit. The limit is read from the options on each
// call, so a changed option counts from the next refresh of the list.
QVariantList QMLFerrowApi::get_errors(const QString& uid) const
{
    return guarded("get_errors", QVariantList(), [&] {
        Engine* engine = engine_of(uid);
        // Given up: past `max_errors`; a pair at it is still retried (get_syncing_count).
        const int limit = static_cast<int>(options().get_int(QStringLiteral("max_errors")));
        return engine ? formatted(uid, engine->dao().get_errors(limit)) : QVariantList();
    });
}

// Converts a URL from the QML into an absolute path without "." or ".." parts. On Linux, a file
// URL for /home/a/../b.txt gives /home/b.txt. A URL that isn't a local file has an empty local
// path and gives an empty string.
QString QMLFerrowApi::to_local_file(const QUrl& url) const
{
    return guarded("to_local_file", QString(), [&] {
        const QString path = url.toLocalFile();
        return path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    });
}

void QMLFerrowApi::show_metadata(const QString& uid, const QString& ref)
{
    guarded("show_metadata", [&] {
        hide_systray();
        if (Engine* engine = engine_of(uid))
            m_application.show_metadata(engine->local().abspath(ref));
    });
}

// ----------------------------------------------------------------- notifications

void QMLFerrowApi::trigger_notification(const QString& uid)
{
    guarded("trigger_notification", [&] {
        hide_systray();
        m_manager.notification_service().trigger_notification(uid);
    });
}

void QMLFerrowApi::discard_notification(const QString& uid)
{
    // The user's dismissal: it stays dismissed after a restart.
    guarded("discard_notification",
        [&] { m_manager.notification_service().dismiss_notification(uid); });
}

QString QMLFerrowApi::get_notifications(const QString& engine_uid) const
{
    // Used both for an unknown account and as the fallback after an error. It is a JSON array and
    // not an empty string, so the QML can parse the result in every case.
    const QString empty = QStringLiteral("[]");
    return guarded("get_notifications", empty, [&] {
        if (!engine_of(engine_uid))
            return empty;
        QJsonArray list;
        for (const Notification& notice :
            m_manager.notification_service().get_notifications(engine_uid)) {
            // Beside the export: whether it has an action for "Open".
            QVariantMap shown = notice.export_();
            shown.insert(QStringLiteral("actionable"), notice.is_actionable());
            list.append(QJsonObject::fromVariantMap(shown));
        }
        // toJson() returns UTF-8 bytes, hence fromUtf8(): a conversion through another charset
        // would damage accented titles and names.
        return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
    });
}

// The action names a notification may carry. They must match the table in
// run_notification_action(): a name found only here would be refused there with an error in the
// log. The list is built on the first call and lives until exit, so the returned reference stays
// valid.
const QStringList& QMLFerrowApi::notification_actions()
{
    static const QStringList names { QStringLiteral("show_conflicts_resolution"),
        QStringLiteral("open_remote_document"), QStringLiteral("web_update_token"),
        QStringLiteral("display_pending_task") };
    return names;
}

// Runs the action stored in a notification, after checking its name and argument count against a
// fixed table. False means that it was refused or that no matching slot exists. True means that it
// was handed over, not that it succeeded: show_conflicts_resolution with an unknown uid does
// nothing and still gives true.
bool QMLFerrowApi::run_notification_action(const QString& action, const QVariantList& args)
{
    return guarded("run_notification_action", false, [&] {
        // Each action with the number of text arguments its notices store.
        static const std::pair<const char*, int> table[] = {
            { "show_conflicts_resolution", 1 },
            { "open_remote_document", 3 },
            { "web_update_token", 1 },
            { "display_pending_task", 3 },
        };
        // Minus one marks a name not found in the table. It can't clash with a real entry, since
        // an argument count is never negative.
        int expected = -1;
        for (const auto& [name, count] : table) {
            if (action == QLatin1String(name))
                expected = count;
        }
        if (expected < 0) {
            log->error("Action {}() is not defined in {}", u8(repr(action)), "QMLFerrowApi");
            return false;
        }
        // Must come before the values are indexed below: with three expected and two given,
        // values[2] would read past the end of the list.
        if (args.size() != expected) {
            log->error("Action {}() takes {} arguments, the notice holds {}", u8(action), expected,
                args.size());
            return false;
        }
        // The slots take text only, so each argument is converted. A variant that has no text form
        // becomes an empty string and is passed on as such.
        QStringList values;
        for (const QVariant& arg : args)
            values << arg.toString();
        // This one is defined in this file and can be called directly. Returning here also means
        // that, below, a count of 1 can only be web_update_token.
        if (action == QLatin1String("show_conflicts_resolution")) {
            show_conflicts_resolution(values[0]);
            return true;
        }
        // The slots of the accounts and server pages, called by their fixed
        // name: only the names of the table above get here.
        const QByteArray method = action.toLatin1();
        // The lookup goes by name and argument types, so the target must be a slot or invokable
        // method taking exactly these QString parameters. The call runs at once if the caller is
        // on this object's thread and is queued otherwise. The result only says whether the method
        // was found and the call made or queued.
        const bool called = expected == 1
            ? QMetaObject::invokeMethod(this, method.constData(), Q_ARG(QString, values[0]))
            : QMetaObject::invokeMethod(this, method.constData(), Q_ARG(QString, values[0]),
                Q_ARG(QString, values[1]), Q_ARG(QString, values[2]));
        if (!called)
            log->error("Action {}() is not available in this build", u8(action));
        return called;
    });
}

// ----------------------------------------------------------------- transfers and sessions

QVector<QVariantMap> QMLFerrowApi::get_transfers(const dao::EngineDAO& dao) const
{
    // The list is local to the lambda, so an error while reading the uploads drops the downloads
    // already gathered as well: the caller gets an empty list, not half of one.
    return guarded("get_transfers", QVector<QVariantMap>(), [&] {
        QVector<QVariantMap> list;
        // The limit goes to each query separately, so many downloads can't push the uploads out of
        // the list.
        for (const Download& download : dao.get_downloads(TRANSFERS_SHOWN))
            list << download.export_();
        for (const Upload& upload : dao.get_uploads(TRANSFERS_SHOWN))
            list << upload.export_();
        return list;
    });
}

QVector<QVariantMap> QMLFerrowApi::get_direct_transfer_items(const dao::EngineDAO& dao) const
{
    // Takes the DAO itself and not a uid, like the other list getters here, so there is no account
    // to look up and no null case. The rows are passed on as the DAO returns them.
    return guarded("get_direct_transfer_items", QVector<QVariantMap>(),
        [&] { return dao.get_dt_uploads_raw(DIRECT_TRANSFER_ITEMS_SHOWN, true); });
}

QVector<QVariantMap> QMLFerrowApi::get_active_sessions_items(const dao::EngineDAO& dao) const
{
    return guarded("get_active_sessions_items", QVector<QVariantMap>(),
        [&] { return dao.get_active_sessions_raw(); });
}

QVector<QVariantMap> QMLFerrowApi::get_completed_sessions_items(const dao::EngineDAO& dao) const
{
    return guarded("get_completed_sessions_items", QVector<QVariantMap>(),
        [&] { return dao.get_completed_sessions_raw(COMPLETED_SESSIONS_SHOWN); });
}

int QMLFerrowApi::get_active_sessions_count(const QString& uid) const
{
    return guarded("get_active_sessions_count", 0, [&] {
        Engine* engine = engine_of(uid);
        return engine ? int(engine->dao().get_active_sessions_count()) : 0;
    });
}

int QMLFerrowApi::get_completed_sessions_count(const QString& uid) const
{
    return guarded("get_completed_sessions_count", 0, [&] {
        Engine* engine = engine_of(uid);
        return engine ? int(engine->dao().get_completed_sessions_count()) : 0;
    });
}

// Pauses one transfer through the account's DAO, handing over the progress the QML shows. An
// unknown account is ignored without a log line.
void QMLFerrowApi::pause_transfer(const QString& nature, const QString& engine_uid,
    qint64 transfer_uid, double progress, bool is_direct_transfer)
{
    guarded("pause_transfer", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        log->info("Pause {} {} for engine {}", u8(nature), transfer_uid, u8(engine_uid));
        engine->dao().pause_transfer(nature, transfer_uid, progress, is_direct_transfer);
    });
}

// The counterpart of pause_transfer(), but it goes through the engine and not straight to the DAO.
// Keep that difference when changing either one.
void QMLFerrowApi::resume_transfer(
    const QString& nature, const QString& engine_uid, qint64 transfer_uid, bool is_direct_transfer)
{
    guarded("resume_transfer", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        log->info("Resume {} {} for engine {}", u8(nature), transfer_uid, u8(engine_uid));
        engine->resume_transfer(nature, transfer_uid, is_direct_transfer);
    });
}

// Pauses a whole session through the DAO, while resume_session() and cancel_session() go through
// the engine.
void QMLFerrowApi::pause_session(const QString& engine_uid, qint64 session_uid)
{
    guarded("pause_session", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        log->info("Pause session {} for engine {}", session_uid, u8(engine_uid));
        engine->dao().pause_session(session_uid);
    });
}

void QMLFerrowApi::resume_session(const QString& engine_uid, qint64 session_uid)
{
    guarded("resume_session", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        log->info("Resume session {} for engine {}", session_uid, u8(engine_uid));
        engine->resume_session(session_uid);
    });
}

void QMLFerrowApi::cancel_session(const QString& engine_uid, qint64 session_uid)
{
    guarded("cancel_session", [&] {
        if (Engine* engine = engine_of(engine_uid))
            engine->cancel_session(session_uid);
    });
}

// ----------------------------------------------------------------- windows, files and pages

void QMLFerrowApi::open_direct_transfer(const QString& uid)
{
    guarded("open_direct_transfer", [&] {
        hide_systray();
        // The engine is only looked up to check that the account exists: the window is given the
        // uid, and must not open for an unknown one.
        Engine* engine = engine_of(uid);
        if (!engine)
            return;
        // The window shows that account from now on: its lists first, then the window.
        m_application.show_direct_transfer_window(uid);
    });
}

void QMLFerrowApi::open_server_folders(const QString& uid)
{
    guarded("open_server_folders", [&] {
        hide_systray();
        // The dialog only sends files with Direct Transfer.
        if (!feature().direct_transfer()) {
            log->info("Direct Transfer is off: no server folders dialog");
            return;
        }
        if (Engine* engine = engine_of(uid))
            m_application.show_server_folders(*engine, std::nullopt, std::nullopt);
    });
}

void QMLFerrowApi::open_remote_server(const QString& uid)
{
    guarded("open_remote_server", [&] {
        hide_systray();
        if (Engine* engine = engine_of(uid))
            engine->open_remote();
    });
}

// Differs from open_local() in the flag passed to the manager, and in taking the path as given,
// with no account to resolve it against.
void QMLFerrowApi::open_in_explorer(const QString& path)
{
    guarded("open_in_explorer", [&] {
        // Failing to open a path is an ordinary event, so an OSError is logged here as a warning
        // with the path. Other exceptions pass through to guarded(), which logs them as errors.
        try {
            m_manager.open_local_file(path, true);
        } catch (const OSError& error) {
            // No application for it, or a full disk: the manager said which.
            log->warn("Cannot open {} in the file manager: {}", u8(path), error.what());
        }
    });
}

// Opens a path with or without an account. With a uid, the path is relative to that account's
// local folder; with an empty uid, it is used unchanged. A uid that matches no account opens
// nothing.
void QMLFerrowApi::open_local(const QString& uid, const QString& path)
{
    guarded("open_local", [&] {
        hide_systray();
        log->debug("Opening local file {}", u8(path));
        QString target;
        if (uid.isEmpty()) {
            // A path the QML gives without an account is opened as given:
            // stripping its "/" would open it below the working folder.
            target = path;
        } else {
            Engine* engine = engine_of(uid);
            if (!engine)
                return;
            // Every leading slash goes, so that the path is resolved below the account's folder:
            // "/Docs/a.txt" and "//Docs/a.txt" both become "Docs/a.txt". The copy is needed
            // because the parameter is const.
            QString relative = path;
            while (relative.startsWith(QLatin1Char('/')))
                relative.remove(0, 1);
            target = engine->local().abspath(relative);
        }
        try {
            m_manager.open_local_file(target);
        } catch (const OSError& error) {
            log->warn("Cannot open {}: {}", u8(target), error.what());
        }
    });
}

void QMLFerrowApi::open_help()
{
    guarded("open_help", [&] {
        hide_systray();
        m_manager.open_help();
    });
}

// Opens what best helps with a listed pair: the remote document for editing if the pair is in
// error, or else its parent folder on the disk. A pair that is no longer in the database is
// ignored.
void QMLFerrowApi::open_document(const QString& engine_uid, qint64 pair_id)
{
    guarded("open_document", [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return;
        const std::optional<DocPair> pair = engine->dao().get_state_from_id(pair_id);
        if (!pair)
            return;
        // All conditions are needed, since open_edit() is given both the reference and the name. A
        // pair in error that was never created on the server has no reference, so it falls through
        // to the local folder.
        if (pair->pair_state == QLatin1String("error") && !pair->remote_ref.isEmpty()
            && pair->remote_name && !pair->remote_name->isEmpty()) {
            log->info("Should open remote document ({}, {})", u8(*pair->remote_name),
                u8(pair->remote_ref));
            engine->open_edit(pair->remote_ref, *pair->remote_name);
            return;
        }
        // The uid can't be empty here, as engine_of() would have returned null above. open_local()
        // therefore resolves the parent path inside the account's folder, and also closes the
        // popup.
        open_local(engine_uid, pair->local_parent_path);
    });
}

// Called by the QML and by run_notification_action(). Its own guard catches errors first, so they
// don't reach that caller.
void QMLFerrowApi::show_conflicts_resolution(const QString& uid)
{
    guarded("show_conflicts_resolution", [&] {
        hide_systray();
        if (Engine* engine = engine_of(uid))
            m_application.show_conflicts_resolution(*engine);
    });
}

void QMLFerrowApi::show_settings(const QString& section)
{
    guarded("show_settings", [&] {
        hide_systray();
        log->debug("Show settings on section {}", u8(section));
        m_application.show_settings(section);
    });
}

// Catches errors itself instead of through guarded(), with its own log text. Only exceptions
// derived from std::exception are stopped here.
void QMLFerrowApi::quit()
{
    try {
        m_application.quit();
    } catch (const std::exception& error) {
        log->error("Application exit error: {}", error.what());
    }
}

// Gives the host in lower case, for display or comparison. Text without a scheme, such as
// "server/path", parses as a relative path with no host and comes back unchanged, as it also does
// after an error.
QString QMLFerrowApi::get_hostname_from_url(const QString& url) const
{
    return guarded("get_hostname_from_url", url, [&] {
        const QString host = QUrl(url).host();
        return host.isEmpty() ? url : host.toLower();
    });
}

} // namespace qferrow
