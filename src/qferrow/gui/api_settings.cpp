// The bridge's slots for the disk-usage bar, pausing and acting on pairs, the
// feature, server-interface, proxy and deletion settings, the server pages and
// the review tasks. As in api_files.cpp every slot runs inside guarded(): an
// error is logged with the slot's name and the slot gives its empty result.
#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/api_guard.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"
#include "qferrow/value.h"
#include "quarmo/tasks.h"

namespace qferrow {

namespace {

// guarded() fetches its logger under the same name, so a slot's own messages and its caught
// failures appear under one logger.
const auto log = get_logger("qferrow.gui.api");

using gui::guarded;

// Measured in the unit of the width given to get_disk_space_info_to_width(), not in percent of the
// disk. The three shares must add up to at least 30 for all of them to reach it.
constexpr double MIN_SHARE = 10.0;
// What a proxy password looks like once it went through the settings window.
const QString MASKED_PASSWORD = QStringLiteral("********");

// A pair is retried while its error count is at most `max_errors`.
int max_errors()
{
    // Read from the options at each call rather than kept, so a changed setting counts from the
    // next call on.
    return static_cast<int>(options().get_int(QStringLiteral("max_errors")));
}

// "SerialDocumentReview" -> "Serial Document Review"; a first lower-case letter stays.
QString split_camel_case(const QString& name)
{
    // Cuts before each capital, so a run of them falls apart: "PDFReview" becomes "P D F Review".
    // An empty name gives an empty text.
    QStringList words;
    QString word;
    for (const QChar c : name) {
        // The emptiness test keeps a leading capital from pushing an empty word before the first
        // one.
        if (c.isUpper() && !word.isEmpty()) {
            words << word;
            word.clear();
        }
        word += c;
    }
    // The last word has no capital after it to push it out, so it is added here.
    words << word;
    QStringList kept;
    for (const QString& each : words) {
        // A name that already holds spaces is cut into "Serial " and "Review"; trimming keeps the
        // join below from doubling the space.
        if (!each.trimmed().isEmpty())
            kept << each.trimmed();
    }
    return kept.join(QLatin1Char(' '));
}

// What the tasks window and the QML read of a server document.
QVariantMap document_details(Engine& engine, const QString& document_id)
{
    // An account without a client throws, while a document that gives no info returns an empty
    // map. get_Tasks_list() turns both into its fallback title, and get_document_details() gives
    // an empty map for both.
    Remote* remote = engine.remote();
    if (!remote)
        throw RuntimeError(QStringLiteral("the account has no server client"));
    const auto info = remote->get_info(document_id, true, false);
    if (!info)
        return {};
    return QVariantMap {
        { QStringLiteral("name"), info->name },
        { QStringLiteral("uid"), info->uid },
        { QStringLiteral("path"), info->path },
        { QStringLiteral("folderish"), info->folderish },
        { QStringLiteral("repository"), info->repository },
        { QStringLiteral("doc_type"), info->doc_type.value_or(QString()) },
        { QStringLiteral("properties"), info->properties.toVariantMap() },
    };
}

// An address without a password comes back untouched, not even reformatted. set_proxy_settings()
// relies on this function too, running both addresses through it before comparing them.
QString masked_url(const QString& url)
{
    QUrl parsed(url);
    if (!parsed.isValid() || parsed.password().isEmpty())
        return url;
    parsed.setPassword(MASKED_PASSWORD);
    return parsed.toString();
}

} // namespace

// ----------------------------------------------------------------- disk usage

QMLFerrowApi::DiskShares QMLFerrowApi::balance_percents(const DiskShares& shares)
{
    // Lifts small shares to MIN_SHARE and takes the same amount from the larger ones, so the sum
    // stays what it was. The order of the values in the result is that of the input.
    DiskShares result = shares;
    // Indices are sorted, not the shares themselves, so the caller still finds free, used and
    // synced at their own places.
    std::array<int, 3> order { 0, 1, 2 };
    // Equal values keep the order free, used_without_sync, synced.
    std::stable_sort(order.begin(), order.end(),
        [&](int a, int b) { return result[size_t(a)] < result[size_t(b)]; });
    // These are references into result: writing to them below changes the shares in place.
    double& smallest = result[size_t(order[0])];
    double& middle = result[size_t(order[1])];
    double& largest = result[size_t(order[2])];
    double debt = 0.0;
    if (smallest < MIN_SHARE) {
        // The debt is the width given to the small shares and still to be taken from the larger
        // ones. A negative share works too: -3 becomes 10 with a debt of 13.
        debt = MIN_SHARE - smallest;
        smallest = MIN_SHARE;
    }
    // The middle share can pay half and stay at the minimum: {4, 40, 56} has a debt of 6, so 40
    // drops to 37 and 56 to 53. Without a debt this branch changes nothing.
    if (middle - debt / 2 >= MIN_SHARE) {
        debt /= 2;
        middle -= debt;
    } else if (middle < MIN_SHARE) {
        // The middle share is too small itself and adds to the debt: {2, 5, 93} owes 8, then 13,
        // and ends as {10, 10, 80}.
        debt += MIN_SHARE - middle;
        middle = MIN_SHARE;
    } else {
        // The middle share pays what it has above the minimum and the largest pays the rest: {4,
        // 12, 84} owes 6, the middle gives 2, the largest 4, and the result is {10, 10, 80}.
        debt -= middle - MIN_SHARE;
        middle = MIN_SHARE;
    }
    largest -= debt;
    return result;
}

// Gives the lengths of the bar's three parts in the order free, used by other files, synced. They
// add up to width. An unknown account gives an empty list, as a volume without a size does.
QVariantList QMLFerrowApi::get_disk_space_info_to_width(
    const QString& uid, const QString& path, int width)
{
    return guarded("get_disk_space_info_to_width", QVariantList(), [&] {
        Engine* engine = engine_of(uid);
        if (!engine)
            return QVariantList();
        const double synced = static_cast<double>(engine->dao().get_global_size());
        const DiskSpace space = disk_space(path);
        // The total is used plus free, the same two figures the shares are made of, so that the
        // parts fill the width exactly.
        const double total = static_cast<double>(space.used) + static_cast<double>(space.free);
        // A volume that tells no size has no shares: the bar is left out.
        if (total <= 0)
            return QVariantList();
        // The synced size comes from the account's database and the used size from the volume, so
        // the difference can be negative; balance_percents() then lifts it to the minimum.
        const double used_without_sync = static_cast<double>(space.used) - synced;
        // With 60 free, 40 used, 2 of them synced, and a width of 200, the parts are 120, 76 and
        // 4. Balancing turns them into 117, 73 and 10.
        const DiskShares shares = balance_percents({ static_cast<double>(space.free) * width / total,
            used_without_sync * width / total, synced * width / total });
        return QVariantList { shares[0], shares[1], shares[2] };
    });
}

// An unknown account gives an empty text, which differs from the text for a size of zero.
QString QMLFerrowApi::get_ferrow_disk_space(const QString& uid) const
{
    return guarded("get_ferrow_disk_space", QString(), [&] {
        Engine* engine = engine_of(uid);
        if (!engine)
            return QString();
        return gui::size_text(static_cast<double>(engine->dao().get_global_size()),
            m_application.translate(QStringLiteral("BYTE_ABBREV")));
    });
}

QString QMLFerrowApi::get_free_disk_space(const QString& path) const
{
    // Needs no account: the figure is that of the volume holding path.
    return guarded("get_free_disk_space", QString(), [&] {
        return gui::size_text(static_cast<double>(disk_space(path).free),
            m_application.translate(QStringLiteral("BYTE_ABBREV")));
    });
}

QString QMLFerrowApi::get_used_space_without_synced(const QString& uid, const QString& path) const
{
    return guarded("get_used_space_without_synced", QString(), [&] {
        Engine* engine = engine_of(uid);
        if (!engine)
            return QString();
        // The same difference as the bar's middle value, but in bytes and without the balancing,
        // so the text shows the real figure where the bar may show a widened part.
        const qint64 used = disk_space(path).used - engine->dao().get_global_size();
        return gui::size_text(
            static_cast<double>(used), m_application.translate(QStringLiteral("BYTE_ABBREV")));
    });
}

// ----------------------------------------------------------------- synchronisation control

bool QMLFerrowApi::restart_needed() const
{
    return m_manager.restart_needed();
}

// The argument turns the name around: true resumes the synchronisation and false suspends it.
void QMLFerrowApi::suspend(bool start)
{
    guarded("suspend", [&] {
        if (start)
            m_manager.resume();
        else
            m_manager.suspend();
    });
}

bool QMLFerrowApi::is_paused() const
{
    return m_manager.is_paused();
}

int QMLFerrowApi::get_syncing_count(const QString& uid) const
{
    // With max_errors at 3 the limit passed is 4, so a pair with 3 errors is counted. An unknown
    // account counts 0.
    return guarded("get_syncing_count", 0, [&] {
        Engine* engine = engine_of(uid);
        // The errors list takes the pairs past max_errors (given up): a pair
        // at max_errors is still retried and counts here.
        return engine ? static_cast<int>(engine->dao().get_syncing_count(max_errors() + 1)) : 0;
    });
}

void QMLFerrowApi::resolve_with_local(const QString& uid, qint64 pair_id)
{
    guarded("resolve_with_local", [&] {
        // The refresh is asked for after the engine has done its part, so the lists are read with
        // the new state. If the engine throws, guarded() logs it and no refresh is asked for. An
        // unknown account is passed over silently. The four slots below work the same way.
        if (Engine* engine = engine_of(uid)) {
            engine->resolve_with_local(pair_id);
            m_application.request_account_refresh(uid);
        }
    });
}

void QMLFerrowApi::resolve_with_remote(const QString& uid, qint64 pair_id)
{
    guarded("resolve_with_remote", [&] {
        if (Engine* engine = engine_of(uid)) {
            engine->resolve_with_remote(pair_id);
            m_application.request_account_refresh(uid);
        }
    });
}

void QMLFerrowApi::retry_pair(const QString& uid, qint64 pair_id)
{
    guarded("retry_pair", [&] {
        if (Engine* engine = engine_of(uid)) {
            engine->retry_pair(pair_id);
            m_application.request_account_refresh(uid);
        }
    });
}

void QMLFerrowApi::ignore_pair(const QString& uid, qint64 pair_id, const QString& reason)
{
    guarded("ignore_pair", [&] {
        if (Engine* engine = engine_of(uid)) {
            engine->ignore_pair(pair_id, reason);
            m_application.request_account_refresh(uid);
        }
    });
}

void QMLFerrowApi::unignore_pair(const QString& uid, qint64 pair_id)
{
    guarded("unignore_pair", [&] {
        if (Engine* engine = engine_of(uid)) {
            engine->unignore_pair(pair_id);
            m_application.request_account_refresh(uid);
        }
    });
}

// ----------------------------------------------------------------- settings

QVariantList QMLFerrowApi::get_features_list() const
{
    // Each entry holds a title, the feature's name and a translation label: "direct_edit" gives
    // "Direct Edit", "direct_edit" and "FEATURE_DIRECT_EDIT".
    return guarded("get_features_list", QVariantList(), [&] {
        QVariantList list;
        for (const QString& name : Feature::names()) {
            // Empty parts are skipped so that a doubled or leading underscore puts no extra space
            // in the title.
            QStringList words = name.split(QLatin1Char('_'), Qt::SkipEmptyParts);
            for (QString& word : words)
                word = word.left(1).toUpper() + word.mid(1).toLower();
            // The QVariant around the inner list is needed: a bare QVariantList given to << would
            // have its three values appended one by one instead of as one entry.
            list << QVariant(QVariantList { words.join(QLatin1Char(' ')), name,
                QStringLiteral("FEATURE_") + name.toUpper() });
        }
        return list;
    });
}

bool QMLFerrowApi::set_server_ui(const QString& uid, const QString& server_ui)
{
    return guarded("set_server_ui", false, [&] {
        log->info("Setting ui to {}", u8(server_ui));
        Engine* engine = engine_of(uid);
        // The account is checked before the value. The user sees a message for a missing account,
        // while an unknown interface name is just logged; both give false. setMessage reaches the
        // settings window through the connection made in Application::wire_roots().
        if (!engine) {
            Q_EMIT setMessage(QStringLiteral("CONNECTION_UNKNOWN"), QStringLiteral("error"));
            return false;
        }
        // Stored per account and used to build page addresses: nothing else.
        if (server_ui != QLatin1String("web") && server_ui != QLatin1String("jsf")) {
            log->warn("Unknown server interface {}: unchanged", u8(repr(server_ui)));
            return false;
        }
        engine->set_ui(server_ui);
        return true;
    });
}

QString QMLFerrowApi::get_proxy_settings() const
{
    return guarded("get_proxy_settings", QString(), [&] {
        // This shared pointer keeps the proxy alive while the casts below read it. Without a proxy
        // both casts give null and the two addresses stay null.
        const std::shared_ptr<const Proxy> proxy = m_manager.proxy();
        // The three keys are present whatever the proxy's kind, so a reader finds null rather than
        // a missing key.
        QJsonObject settings { { "config", proxy ? proxy->category() : QStringLiteral("None") },
            { "pac_url", QJsonValue::Null }, { "url", QJsonValue::Null } };
        if (const auto* manual = dynamic_cast<const ManualProxy*>(proxy.get()))
            // The password stays in the stored setting: the window shows a mask.
            settings.insert(QStringLiteral("url"), masked_url(manual->url()));
        if (const auto* automatic = dynamic_cast<const AutomaticProxy*>(proxy.get()))
            settings.insert(QStringLiteral("pac_url"), automatic->pac_url());
        return QString::fromUtf8(QJsonDocument(settings).toJson(QJsonDocument::Compact));
    });
}

bool QMLFerrowApi::set_proxy_settings(
    const QString& config, const QString& url, const QString& pac_url)
{
    return guarded("set_proxy_settings", false, [&] {
        // Replaced below by the stored address if the window sends the mask back and the rest is
        // unchanged. A newly typed password fails the mask test, so the address is then used as
        // typed.
        QString address = url;
        // The masked address given back unchanged keeps the stored password.
        if (const auto* manual = dynamic_cast<const ManualProxy*>(m_manager.proxy().get());
            manual && QUrl(url).password() == MASKED_PASSWORD
            && masked_url(manual->url()) == masked_url(url))
            address = manual->url();
        std::shared_ptr<const Proxy> proxy;
        // A missing PAC file is caught here because it has a message of its own for the user.
        // Other errors go on to guarded(), which logs them and gives false without a message.
        try {
            proxy = get_proxy(config, address, pac_url);
        } catch (const NotFound& error) {
            log->warn("PAC file not found: {}", error.what());
            Q_EMIT setMessage(QStringLiteral("PROXY_NO_PAC_FILE"), QStringLiteral("error"));
            return false;
        }
        // An empty text means the manager took the proxy; otherwise the text is the message to
        // show, and success is not announced.
        const QString refusal = m_manager.set_proxy(proxy);
        if (!refusal.isEmpty()) {
            Q_EMIT setMessage(refusal, QStringLiteral("error"));
            return false;
        }
        Q_EMIT setMessage(QStringLiteral("PROXY_APPLIED"), QStringLiteral("success"));
        return true;
    });
}

QString QMLFerrowApi::get_deletion_behavior() const
{
    return guarded("get_deletion_behavior", QString(), [&] {
        return options().get_text(QStringLiteral("deletion_behavior"));
    });
}

void QMLFerrowApi::set_deletion_behavior(const QString& behavior)
{
    // Written through the manager, whereas get_deletion_behavior() reads the option table.
    guarded("set_deletion_behavior",
        [&] { m_manager.set_config(QStringLiteral("deletion_behavior"), Value(behavior)); });
}

// ----------------------------------------------------------------- server documents and pages

void QMLFerrowApi::open_remote(
    const QString& uid, const QString& remote_ref, const QString& remote_name)
{
    guarded("open_remote", [&] {
        log->info("Should open {} ({})", u8(remote_name), u8(remote_ref));
        Engine* engine = engine_of(uid);
        if (!engine)
            return;
        // System errors get their own log line here; other exceptions are left to guarded(). In
        // both cases the caller learns nothing, as the slot returns no value.
        try {
            engine->open_edit(remote_ref, remote_name);
        } catch (const OSError& error) {
            log->error("Remote open error: {}", error.what());
        }
    });
}

void QMLFerrowApi::open_remote_document(
    const QString& uid, const QString& remote_ref, const QString& remote_path)
{
    guarded("open_remote_document", [&] {
        log->info("Should open remote document {} ({})", u8(remote_path), u8(remote_ref));
        Engine* engine = engine_of(uid);
        if (!engine)
            return;
        try {
            // Opens the page whose address get_remote_document_url() returns for the same
            // reference.
            engine->open_remote(engine->get_metadata_url(remote_ref));
        } catch (const OSError& error) {
            log->error("Remote document cannot be opened: {}", error.what());
        }
    });
}

QString QMLFerrowApi::get_remote_document_url(const QString& uid, const QString& remote_ref) const
{
    return guarded("get_remote_document_url", QString(), [&] {
        Engine* engine = engine_of(uid);
        return engine ? engine->get_metadata_url(remote_ref) : QString();
    });
}

void QMLFerrowApi::display_pending_task(
    const QString& uid, const QString& remote_ref, const QString& remote_path)
{
    guarded("display_pending_task", [&] {
        log->info("Should open remote document {}", u8(remote_path));
        Engine* engine = engine_of(uid);
        if (!engine)
            return;
        // Wider than the OSError caught in the two slots above: a standard exception from building
        // the task's address is logged here as well.
        try {
            engine->open_remote(engine->get_task_url(remote_ref));
        } catch (const std::exception& error) {
            log->error("Remote task cannot be opened: {}", error.what());
        }
    });
}

// ----------------------------------------------------------------- review tasks

void QMLFerrowApi::open_tasks_window(const QString& uid)
{
    guarded("open_tasks_window", [&] {
        // The popup goes first: init_gui() gives it the stay-on-top flag, so left open it could
        // cover the tasks window.
        hide_systray();
        m_application.show_tasks_window(uid);
    });
}

void QMLFerrowApi::close_tasks_window()
{
    guarded("close_tasks_window", [&] { m_application.close_tasks_window(); });
}

int QMLFerrowApi::tasks_remaining(const QString& uid)
{
    return guarded("tasks_remaining", 0, [&] {
        Engine* engine = engine_of(uid);
        if (!engine) {
            log->info("Engine not available");
            return 0;
        }
        // Counts the result of the same fetch that fills get_Tasks_list(). A 0 can mean no tasks,
        // an unknown account or a failed fetch; the log tells the last two apart.
        return static_cast<int>(m_application.fetch_pending_tasks(*engine).size());
    });
}

// Fetches the account's tasks, adds the texts the window shows, then records the list and the two
// flags that compare_task_list() works with. The fetch and the document lookups are done before
// the mutex is taken, so readers of the flags do not wait for them.
QVariantList QMLFerrowApi::get_Tasks_list(
    const QString& engine_uid, bool engine_changed, bool hide_refresh_button)
{
    return guarded("get_Tasks_list", QVariantList(), [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine)
            return QVariantList();
        QVariantList list;
        for (const quarmo::Task& task : m_application.fetch_pending_tasks(*engine)) {
            // Starts from the task's own JSON; the inserts below add three keys or replace those
            // of the same name.
            QVariantMap shown = task.json().toVariantMap();
            QString name;
            // Caught per task, so one unreadable document costs its title and not the whole list.
            // The throws inside lead to the same fallback.
            try {
                const QStringList documents = task.target_document_ids();
                if (documents.isEmpty())
                    throw ValueError(QStringLiteral("the task names no document"));
                // The first document gives the title, even if the task names several.
                const QVariantMap details = document_details(*engine, documents.front());
                name = details.value(QStringLiteral("name")).toString();
                // An empty map from document_details() ends up here, since the missing key reads
                // as an empty text.
                if (name.isEmpty())
                    throw ValueError(QStringLiteral("the document cannot be read"));
            } catch (const std::exception& error) {
                log->info("No document title for task {}: {}", u8(task.id()), error.what());
                name = QStringLiteral("Unknown Document");
            }
            shown.insert(QStringLiteral("name"), name);
            shown.insert(QStringLiteral("directive"), get_task_type(task.directive()));
            shown.insert(
                QStringLiteral("workflowModelName"), split_camel_case(task.workflow_model_name()));
            list << shown;
        }
        {
            std::lock_guard<std::mutex> guard(m_tasks_mutex);
            // Empty means that no list was recorded yet, as a list without tasks is written as
            // "[]". Only the first list is kept here; later ones replace it in
            // compare_task_list().
            if (m_last_task_list.isEmpty())
                m_last_task_list = task_list_text(list);
            // Only set here, not cleared on false: the mark must last until compare_task_list()
            // has used it.
            if (engine_changed)
                m_engine_changed = true;
            m_hide_refresh_button = hide_refresh_button;
        }
        // Done after the mutex is released: it is not recursive, so a handler calling
        // hide_refresh_button() on this thread would otherwise block.
        if (hide_refresh_button) {
            // The review-task worker calls this too: windows change on the GUI thread only.
            Application* application = &m_application;
            // The application is the context of the queued call, so Qt drops a call still waiting
            // when the application is destroyed.
            if (QThread::currentThread() == application->thread())
                application->show_hide_refresh_button(0);
            else
                QMetaObject::invokeMethod(
                    application, [application] { application->show_hide_refresh_button(0); },
                    Qt::QueuedConnection);
        }
        return list;
    });
}

// Maps are written with sorted keys, so equal lists give equal texts. The order of the tasks
// counts: the same tasks in another order read as a change. A text for compare_task_list() has to
// be made the same way.
QString QMLFerrowApi::task_list_text(const QVariantList& tasks)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromVariantList(tasks)).toJson(QJsonDocument::Compact));
}

void QMLFerrowApi::compare_task_list(const QString& text)
{
    // Decided under the mutex but acted on after it, for the same reason as in get_Tasks_list().
    bool show = false;
    {
        std::lock_guard<std::mutex> guard(m_tasks_mutex);
        // An unchanged list also leaves m_engine_changed set, so the mark waits for the first list
        // that differs.
        if (text == m_last_task_list)
            return;
        m_last_task_list = text;
        // The mark covers one change: the new account's list is recorded without showing the
        // button, and the next difference shows it.
        if (m_engine_changed) {
            // The window switched account and reads its list itself.
            m_engine_changed = false;
        } else {
            m_hide_refresh_button = false;
            show = true;
        }
    }
    if (show)
        m_application.show_hide_refresh_button(30);
}

QString QMLFerrowApi::last_task_list() const
{
    // The returned copy is made before the guard lets go, so another thread cannot replace the
    // text during the copy.
    std::lock_guard<std::mutex> guard(m_tasks_mutex);
    return m_last_task_list;
}

bool QMLFerrowApi::engine_changed() const
{
    std::lock_guard<std::mutex> guard(m_tasks_mutex);
    return m_engine_changed;
}

bool QMLFerrowApi::hide_refresh_button() const
{
    std::lock_guard<std::mutex> guard(m_tasks_mutex);
    return m_hide_refresh_button;
}

QString QMLFerrowApi::get_username(const QString& engine_uid) const
{
    return guarded("get_username", QString(), [&] {
        Engine* engine = engine_of(engine_uid);
        return engine ? engine->remote_user() : QString();
    });
}

QVariantMap QMLFerrowApi::get_document_details(
    const QString& engine_uid, const QString& document_id) const
{
    return guarded("get_document_details", QVariantMap(), [&] {
        Engine* engine = engine_of(engine_uid);
        if (!engine) {
            log->info("engine not available");
            return QVariantMap();
        }
        return document_details(*engine, document_id);
    });
}

QString QMLFerrowApi::get_text(const QString& details, const QString& key) const
{
    return guarded("get_text", QString(), [&] {
        // The tasks model writes JSON: read as it is, an apostrophe in a
        // title breaks nothing. Older texts with single quotes, and backslashes
        // that are no JSON escapes, are read the old way.
        QJsonParseError error {};
        QJsonDocument document = QJsonDocument::fromJson(details.toUtf8(), &error);
        // Valid JSON that is not an object, such as an array, also goes to the second reading.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            // {'name': 'Report'} becomes {"name": "Report"} and parses. An apostrophe inside such
            // a single-quoted value turns into a quote as well, which breaks the text and gives an
            // empty result.
            QString text = details;
            text.remove(QLatin1Char('\\'));
            text.replace(QLatin1Char('\''), QLatin1Char('"'));
            document = QJsonDocument::fromJson(text.toUtf8(), &error);
            if (error.error != QJsonParseError::NoError || !document.isObject())
                return QString();
        }
        // A missing key, a number and a boolean all give an empty text, as only strings are
        // returned.
        const QJsonValue value = document.object().value(key);
        return value.isString() ? value.toString() : QString();
    });
}

bool QMLFerrowApi::text_red(const QString& text) const
{
    return guarded("text_red", false, [&] {
        const QString ago = m_application.translate(QStringLiteral("AGO"));
        // The emptiness test is needed because a text contains the empty string, so an empty
        // translation would mark every text. The match depends on the text being in the current
        // language.
        return !ago.isEmpty() && text.contains(ago);
    });
}

void QMLFerrowApi::on_clicked_open_task(const QString& engine_uid, const QString& task_id)
{
    guarded("on_clicked_open_task", [&] {
        if (Engine* engine = engine_of(engine_uid))
            m_application.open_task(*engine, task_id);
    });
}

} // namespace qferrow
