// The bridge's object itself, its update and version slots, the support
// report and the session CSV.
#include "qferrow/gui/api.h"

#include <algorithm>

#include <QCoreApplication>
#include <QRegularExpression>

#include "qferrow/engine/engine.h"
#include "qferrow/engine/workers.h"
#include "qferrow/exceptions.h"
#include "qferrow/gui/api_guard.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "qferrow/translator.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

namespace {

// Answers the windows' questions about updates, language and sizes, and carries out a few actions,
// by passing each on to the manager, its updater or the options. Most readers go through
// gui::guarded with an empty QString as their fallback, while the update, report and CSV slots
// catch errors themselves and turn them into a log entry, a text or false. Nothing is cached here:
// a value is fetched anew at each call.
const auto log = get_logger("qferrow.gui.api");

} // namespace

QMLFerrowApi::QMLFerrowApi(Application& application)
    : QObject(nullptr)
    , m_application(application)
    , m_manager(application.manager())
{
    // web_authentication emits this signal for a new account, while web_update_token calls the
    // same application slot directly, so both kinds of login open the same dialog.
    connect(this, &QMLFerrowApi::openAuthenticationDialog, &m_application,
        &Application::open_authentication_dialog);
}

QMLFerrowApi::~QMLFerrowApi() = default;

QString QMLFerrowApi::get_update_status() const
{
    return gui::guarded(
        "get_update_status", QString(), [&] { return m_manager.updater().status(); });
}

QString QMLFerrowApi::get_update_check_state() const
{
    return gui::guarded("get_update_check_state", QString(), [&] {
        const BaseUpdater& updater = m_manager.updater();
        const QString reason = updater.not_checked_reason();
        // The updater's own reason comes first: without this test it would be hidden behind
        // "not_checked_yet" for as long as checked() is false.
        if (!reason.isEmpty())
            return reason;
        // The status starts as "up_to_date": true only once the site said so.
        return updater.checked() ? QString() : QStringLiteral("not_checked_yet");
    });
}

QString QMLFerrowApi::get_update_version() const
{
    return gui::guarded(
        "get_update_version", QString(), [&] { return m_manager.updater().version(); });
}

QString QMLFerrowApi::get_available_version() const
{
    return gui::guarded("get_available_version", QString(),
        [&] { return m_manager.updater().available_version(); });
}

void QMLFerrowApi::app_update(const QString& version)
{
    try {
        m_manager.updater().update(version);
    } catch (const std::exception& error) {
        log->error("Cannot update to {}: {}", version.toStdString(), error.what());
    }
}

QString QMLFerrowApi::get_version() const
{
    return m_manager.version();
}

void QMLFerrowApi::restart_application()
{
    log->info("Restart asked by the user");
    // main() starts it once the engines have stopped and the lock is released.
    set_pending_relaunch(restart_of_this_program());
    // The relaunch is recorded before the exit is asked for, so it is already in place whatever
    // exit_app() sets off.
    m_application.exit_app();
}

QString QMLFerrowApi::get_update_url() const
{
    return gui::guarded("get_update_url", QString(),
        [&] { return options().get_text(QStringLiteral("update_site_url")); });
}

QString QMLFerrowApi::get_update_channel() const
{
    return gui::guarded(
        "get_update_channel", QString(), [&] { return m_manager.get_update_channel(); });
}

QString QMLFerrowApi::format_number(double value, int decimals) const
{
    return gui::number_text(value, decimals);
}

QString QMLFerrowApi::get_language() const
{
    return gui::guarded("get_language", QString(), [] { return Translator::locale(); });
}

QString QMLFerrowApi::get_chunk_size_text() const
{
    return gui::guarded("get_chunk_size_text", QString(), [&] {
        // The option counts in MiB: 20 becomes 20 * 1024 * 1024 = 20,971,520 bytes, and size_text
        // then writes it with the unit of the language.
        const double chunk = static_cast<double>(options().get_int(QStringLiteral("chunk_size")));
        return gui::size_text(
            chunk * 1024 * 1024, m_application.translate(QStringLiteral("BYTE_ABBREV")));
    });
}

QString QMLFerrowApi::generate_report()
{
    try {
        return m_manager.generate_report();
    } catch (...) {
        // catch (...) gives no exception object, so the text is drawn from current_exception(),
        // which has to be read while the handler is running.
        const QString error = describe_exception(std::current_exception());
        log->error("Report error\n{}", error.toStdString());
        return QStringLiteral("[ERROR] ") + error;
    }
}

bool QMLFerrowApi::generate_csv(const QString& session_id, const QString& engine_uid)
{
    Engine* engine = engine_of(engine_uid);
    if (!engine)
        return false;
    try {
        // A whole number only: "12abc", "1.5" or "" name no session.
        static const QRegularExpression whole(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
        // The pattern settles the form and toLongLong the range: " 42 " gives 42, "12abc" fails
        // here and is not converted, and a row of twenty nines matches but overflows qint64, which
        // sets ok back to false.
        bool ok = whole.match(session_id).hasMatch();
        const qint64 uid = ok ? session_id.trimmed().toLongLong(&ok) : 0;
        if (!ok)
            throw ValueError(
                QStringLiteral("invalid literal for int() with base 10: %1").arg(repr(session_id)));
        return m_manager.generate_csv(uid, *engine);
    } catch (...) {
        // The ValueError thrown above for a malformed id lands here too, so bad input and a failed
        // export end alike: a log entry and false.
        log->error(
            "CSV export error.\n{}", describe_exception(std::current_exception()).toStdString());
        return false;
    }
}

} // namespace qferrow
