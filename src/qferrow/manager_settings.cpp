// Manager: the user's settings kept in the manager database and restored at
// start, the migrations of older versions' settings, the device id, the proxy
// in force, opening files and addresses, the manager's metrics, the support
// report and the Direct Transfer session CSV.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>
#include <QThreadPool>
#include <QUuid>

#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/config_file.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/engine/workers.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/poll_workers.h"
#include "qferrow/report.h"
#include "qferrow/repr.h"
#include "qferrow/session_csv.h"
#include "qferrow/updater/updater.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.manager");

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// The maker's online documentation of this client.
const QString HELP_URL = QStringLiteral("https://doc.quarmo.com/ferrow/");

// The last synchronisation switch of older versions: what they stored up to
// this version needs the feature switched on.
const QString LAST_VERSION_WITH_SYNC_DEFAULT = QStringLiteral("5.2.1");

// How a setting is stored: booleans as "1"/"0", numbers and texts as text.
QString stored_text(const Value& value)
{
    // The type tests run in order and the first match decides the text: true gives "1", 42 gives
    // "42", a text or path is kept as it is. Whatever is none of these falls through to its
    // configuration text.
    if (value.is_bool())
        return value.to_bool() ? QStringLiteral("1") : QStringLiteral("0");
    if (value.is_int())
        return QString::number(value.to_int());
    if (value.is_text() || value.is_path())
        return value.to_text();
    return value.to_config_text();
}

// A version of exactly two dots is a release (not an alpha or a snapshot).
bool is_release_version(const QString& version)
{
    return version.count(QLatin1Char('.')) == 2;
}

// A 32-hexadecimal-digit time-based (version 1) UUID: 60 bits of 100 ns
// intervals since 1582-10-15, a random clock sequence and a random node with
// the multicast bit set, as for a node that is no network address.
QString time_based_uuid_hex()
{
    // The clock gives milliseconds and one of them holds 10000 intervals of 100 ns; the constant
    // then moves the origin from 1970 back to 1582. Two calls within one millisecond get the same
    // time, so only the random part below tells their results apart.
    const quint64 time = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()) * 10000ULL
        + 0x01B21DD213814000ULL;
    // Only bytes 8 to 15 of the 16 are used: two for the clock sequence, six for the node.
    const QByteArray random = QUuid::createUuid().toRfc4122(); // 122 random bits
    // The mask keeps 14 bits and the 0x8000 sets the two top bits to the variant of the UUID
    // standard, so the first digit of this group is 8, 9, a or b. Bytes 0x3F 0x12 give 0x3F12,
    // then 0xBF12.
    const quint16 clock_seq
        = static_cast<quint16>(((quint8(random[8]) << 8) | quint8(random[9])) & 0x3FFF) | 0x8000;
    quint64 node = 0;
    for (int i = 10; i < 16; ++i)
        node = node << 8 | quint8(random[i]);
    node |= 0x010000000000ULL;
    const quint32 time_low = static_cast<quint32>(time & 0xFFFFFFFF);
    const quint16 time_mid = static_cast<quint16>((time >> 32) & 0xFFFF);
    // The top 12 bits of the 60-bit time go here, and the high digit becomes the version: 0x01EE
    // is written as 11ee.
    const quint16 time_hi = static_cast<quint16>(((time >> 48) & 0x0FFF) | 0x1000);
    // The zero padding keeps the widths at 8, 4, 4, 4 and 12, so the result has 32 digits whatever
    // the values. The low part of the time comes first, so sorting these ids does not sort them by
    // age.
    return QStringLiteral("%1%2%3%4%5")
        .arg(time_low, 8, 16, QLatin1Char('0'))
        .arg(time_mid, 4, 16, QLatin1Char('0'))
        .arg(time_hi, 4, 16, QLatin1Char('0'))
        .arg(clock_seq, 4, 16, QLatin1Char('0'))
        .arg(node, 12, 16, QLatin1Char('0'));
}

} // namespace

// bind_engine uses this as the key of an account's row and in the name of its database file. It
// needs no manager state and shares its generator with device_id.
QString Manager::time_based_uid()
{
    return time_based_uuid_hex();
}

// ----------------------------------------------------------------- configuration

QString Manager::device_id() const
{
    // The lock covers the lookup and the creation together. Without it, two threads asking for the
    // first time could each make an id, and one of them would go on using an id that was then
    // overwritten in the database.
    std::lock_guard<std::mutex> guard(m_device_id_mutex);
    if (!m_device_id.isEmpty())
        return m_device_id;
    if (const auto stored = m_dao->get_config(key(dao::ManagerDAO::DEVICE_ID))) {
        m_device_id = *stored;
        return m_device_id;
    }
    // Nothing is stored yet: the new id is written at once, so the next start finds the same one.
    m_device_id = time_based_uuid_hex();
    m_dao->update_config(key(dao::ManagerDAO::DEVICE_ID), m_device_id);
    return m_device_id;
}

// Reads the manager database alone, not the options table. A name without a row gives the default,
// even when the options hold a value for it.
std::optional<QString> Manager::get_config(
    const QString& name, const std::optional<QString>& default_value) const
{
    return m_dao->get_config(name, default_value);
}

// Puts a value into the options table and, if that changed something, into the database. A name
// the table does not know gets no row, and setting "beta" where the table already holds "beta"
// writes nothing. Callers that need a row in every case write through the DAO, as restore_settings
// does for a forced language.
void Manager::set_config(const QString& name, const Value& value)
{
    Options& table = qferrow::options();
    const QString option = normalize_option_name(name);
    const bool known = table.has(option);
    // Taken before the set, since afterwards there would be nothing left to compare with.
    const Value before = known ? table.get(option) : Value();
    try {
        table.set(name, value, Setter::Manual, Options::Source::lenient());
    } catch (const std::exception& error) {
        // Lenient already; a checker's own failure lands here.
        log->warn("Cannot set {}: {}", u8(repr(name)), error.what());
        return;
    }
    // The comparison reads the table again instead of looking at the argument: a value that the
    // lenient set left out changes nothing there, and so does not reach the database either.
    if (!known || table.get(option) == before)
        return;
    // The row is written under the name as passed, not under the normalised option name, so a
    // reader has to ask with the same spelling.
    m_dao->update_config(name, stored_text(value));
}

bool Manager::get_direct_edit_auto_lock() const
{
    // On unless a stored choice says otherwise. This setting goes straight to the database on both
    // sides and leaves the options table alone.
    return m_dao->get_bool(key(dao::ManagerDAO::DIRECT_EDIT_AUTO_LOCK), true);
}

void Manager::set_direct_edit_auto_lock(bool value)
{
    log->debug("Changed parameter 'direct_edit_auto_lock' to {}", value);
    m_dao->store_bool(key(dao::ManagerDAO::DIRECT_EDIT_AUTO_LOCK), value);
}

bool Manager::get_feature_state(const QString& name) const
{
    return feature().get(name);
}

// Switches a feature in the options table, saves config.ini when needed and announces the result.
// An unknown name raises KeyError before anything is touched.
void Manager::set_feature_state(const QString& name, bool value, Setter setter)
{
    if (!Feature::has(name))
        throw KeyError(QStringLiteral("%1 is not a feature").arg(repr(name)));
    Options& table = qferrow::options();
    const QString option = QStringLiteral("feature_") + name;
    // The entry carries the setter as well as the value: when the same value comes from another
    // setter, that counts as a change and is saved.
    const auto before = table.entry(option);
    table.set(option, value, setter);
    const auto after = table.entry(option);
    // The server repeats its switches at every poll: config.ini is rewritten
    // only when one of them changed something.
    const bool unchanged
        = before && after && before->value == after->value && before->setter == after->setter;
    // A change from any setter but the server is saved even when it changes nothing. A failed save
    // is only logged, and the new state stays in force in memory.
    if (setter != Setter::Server || !unchanged) {
        try {
            save_feature_config(table);
        } catch (const std::exception& error) {
            log->warn("Cannot save the feature states into config.ini: {}", error.what());
        }
    }
    // Sent on every call that gets this far, including a server's repeat and a failed save, so
    // receivers must accept a state they already know.
    Q_EMIT featureUpdate(name, value);
}

// A check delay of 0 or less turns updates off whatever the user stored. With a positive delay the
// stored choice counts, and is_frozen stands in for it while there is none.
bool Manager::get_auto_update() const
{
    const bool frozen = qferrow::options().get_bool(QStringLiteral("is_frozen"));
    return qferrow::options().get_int(QStringLiteral("update_check_delay")) > 0
        && m_dao->get_bool(key(dao::ManagerDAO::AUTO_UPDATE), frozen);
}

void Manager::set_auto_update(bool value)
{
    log->debug("Changed parameter 'auto_update' to {}", value);
    m_dao->store_bool(key(dao::ManagerDAO::AUTO_UPDATE), value);
}

// The answer comes from the system's own start-up registration, not from a stored setting. A
// failure to read it counts as off.
bool Manager::get_auto_start() const
{
    try {
        return m_osi->startup_enabled();
    } catch (const OSError& error) {
        log->warn("Cannot get auto-start state: {}", error.what());
        return false;
    }
}

// A failure is logged and not passed on; a caller that needs the outcome has to ask get_auto_start
// afterwards.
void Manager::set_auto_start(bool value)
{
    log->debug("Changed auto start state to {}", value);
    try {
        if (value)
            m_osi->register_startup();
        else
            m_osi->unregister_startup();
    } catch (const OSError& error) {
        log->warn("Cannot set auto-start state: {}", error.what());
    }
}

bool Manager::use_light_icons() const
{
    return m_dao->get_bool(key(dao::ManagerDAO::LIGHT_ICONS), false);
}

void Manager::set_light_icons(bool value)
{
    set_config(key(dao::ManagerDAO::LIGHT_ICONS), value);
    // Sent even when set_config found nothing to change.
    Q_EMIT reloadIconsSet(value);
}

bool Manager::use_sentry() const
{
    // A stored choice wins. The option decides only while there is no row, and that option is
    // where restore_settings puts the answer read from metrics.state.
    return m_dao->get_bool(key(dao::ManagerDAO::USE_SENTRY),
        qferrow::options().get_bool(QStringLiteral("use_sentry")));
}

void Manager::set_sentry(bool value)
{
    set_config(key(dao::ManagerDAO::USE_SENTRY), value);
}

// The stored choice comes first, then the option, then the built-in default when the option is
// empty. restore_settings uses this same order to fill the option at start.
QString Manager::get_update_channel() const
{
    if (const auto stored = m_dao->get_config(key(dao::ManagerDAO::CHANNEL)))
        return *stored;
    const QString option = qferrow::options().get_text(QStringLiteral("channel"));
    return option.isEmpty() ? QString::fromLatin1(DEFAULT_CHANNEL) : option;
}

void Manager::set_update_channel(const QString& value)
{
    set_config(key(dao::ManagerDAO::CHANNEL), value);
    m_prompted_wrong_channel = false;
    // Runs last, so that the updater works out its status with the new channel already set.
    m_updater->refresh_status();
}

QString Manager::get_log_level() const
{
    const Options& table = qferrow::options();
    if (!table.get_bool(QStringLiteral("is_frozen"))
        || !is_release_version(table.environment().version))
        return QStringLiteral("DEBUG");
    if (const auto stored = m_dao->get_config(key(dao::ManagerDAO::LOG_LEVEL_FILE)))
        return *stored;
    const QString option = table.get_text(QStringLiteral("log_level_file"));
    return option.isEmpty() ? QStringLiteral("INFO") : option;
}

void Manager::set_log_level(const QString& value)
{
    set_config(key(dao::ManagerDAO::LOG_LEVEL_FILE), value);
}

// Reads the option, not the database: restore_settings has copied the stored choice there. A text
// that names no known action falls back to UNSYNC.
DelAction Manager::get_deletion_behavior() const
{
    const QString value = qferrow::options().get_text(QStringLiteral("deletion_behavior"));
    return del_action_from(value).value_or(DelAction::UNSYNC);
}

void Manager::set_deletion_behavior(DelAction behavior)
{
    set_config(key(dao::ManagerDAO::DELETION_BEHAVIOR), to_stored(behavior));
}

// ----------------------------------------------------------------- start-up restore

void Manager::restore_settings()
{
    // Most values go in through the table's own set rather than set_config, so restoring them does
    // not write them back. The order of the steps counts: step 3 needs the client version of the
    // previous run, which step 4 overwrites.
    Options& table = qferrow::options();
    const auto lenient = Options::Source::lenient();

    // 1.
    table.set(QStringLiteral("log_level_file"), get_log_level(), Setter::Manual, lenient);

    // 2.
    if (const auto forced = table.get_optional_text(QStringLiteral("force_locale"));
        forced && !forced->isEmpty()) {
        // The forced language is stored like a choice of the user, so it stays in use at later
        // starts even once force_locale is gone.
        set_config(key(dao::ManagerDAO::LOCALE), *forced);
        // set_config stores only a change of the option: a language forced
        // equal to the option's default would leave an older choice stored,
        // and that choice would win at start.
        if (m_dao->get_config(key(dao::ManagerDAO::LOCALE)) != std::optional<QString>(*forced))
            m_dao->update_config(key(dao::ManagerDAO::LOCALE), *forced);
    } else if (const auto locale = m_dao->get_config(key(dao::ManagerDAO::LOCALE))) {
        table.set(QStringLiteral("locale"), *locale, Setter::Manual, lenient);
    }

    // 3.
    const QString legacy_sync = key(dao::ManagerDAO::SYNCHRONIZATION_ENABLED);
    // The old switch only ever turns the feature on: any stored text but "0" does so, while "0"
    // leaves the feature as it is. The row is deleted in both cases, so this branch runs once.
    if (const auto stored = m_dao->get_config(legacy_sync)) {
        if (*stored != QLatin1String("0"))
            set_feature_state(QStringLiteral("synchronization"), true);
        m_dao->delete_config(legacy_sync);
    } else if (const auto previous = m_dao->get_config(key(dao::ManagerDAO::CLIENT_VERSION));
               previous && quarmo::version_le(*previous, LAST_VERSION_WITH_SYNC_DEFAULT)) {
        // Without the old row, the version of the previous run decides: "5.1.0" is not above
        // "5.2.1" and switches the feature on, "5.3.0" does not. A first run has no stored version
        // and changes nothing.
        set_feature_state(QStringLiteral("synchronization"), true);
    }

    // 4.
    m_old_version.reset();
    if (table.get_bool(QStringLiteral("is_frozen"))) {
        const QString beta = key(dao::ManagerDAO::BETA_CHANNEL);
        // The presence of the row is tested apart from its value, because a stored false has to be
        // carried over too, as "centralized".
        if (m_dao->get_config(beta)) {
            const bool is_beta = m_dao->get_bool(beta);
            table.set(QStringLiteral("channel"),
                is_beta ? QStringLiteral("beta") : QStringLiteral("centralized"), Setter::Local,
                lenient);
            m_dao->delete_config(beta);
        }
        // get_update_channel looks in the database first, so a channel the user stored replaces
        // the one just taken from the beta switch; without such a row the migrated value comes
        // back unchanged.
        table.set(QStringLiteral("channel"), get_update_channel(), Setter::Local, lenient);
        // Read before the row is overwritten, to keep the version that ran last. On a first run it
        // is empty, which differs from any version, so the current one is stored.
        m_old_version = m_dao->get_config(key(dao::ManagerDAO::CLIENT_VERSION));
        if (m_old_version != version())
            m_dao->update_config(key(dao::ManagerDAO::CLIENT_VERSION), version());
        write_version_file();
        // The getter already answers true without a row; this writes that default down and leaves
        // an existing choice alone.
        if (!m_dao->get_config(key(dao::ManagerDAO::DIRECT_EDIT_AUTO_LOCK)))
            m_dao->store_bool(key(dao::ManagerDAO::DIRECT_EDIT_AUTO_LOCK), true);
    }

    // 5.
    if (const auto behavior = m_dao->get_config(key(dao::ManagerDAO::DELETION_BEHAVIOR))) {
        // A value written in config.ini that the stored choice overrides
        // would otherwise be dropped without a word.
        if (const auto current = table.entry(QStringLiteral("deletion_behavior"));
            current && current->setter == Setter::Local && current->value.to_text() != *behavior)
            log->warn("deletion_behavior = \"{}\" in {} is not used: the choice stored in the "
                      "settings, \"{}\", outranks it (kept in {}); change it in the settings",
                u8(current->value.to_text()), u8(get_config_path(table)), u8(*behavior),
                u8(QDir(home()).filePath(QStringLiteral("manager.db"))));
        table.set(QStringLiteral("deletion_behavior"), *behavior, Setter::Manual, lenient);
    }
    // Nothing stored: the user has not chosen. Storing the default here would
    // pass it off as a choice that outranks config.ini for good, so the value
    // in force (config.ini, else the default) stays as it is.

    // 6.
    m_preferences_metrics_chosen = false;
    const QString consent = QDir(table.get_text(QStringLiteral("qmferrow_home")))
                                .filePath(QStringLiteral("metrics.state"));
    // Once this file can be read it settles both options: a missing line means no, so an empty
    // file refuses both. Without the file the options keep their values and the choice counts as
    // not made.
    if (QFileInfo(consent).isFile()) {
        QFile file(consent);
        if (file.open(QIODevice::ReadOnly)) {
            const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
            // Whole lines are compared, after dropping the "\r" that a file with Windows line ends
            // leaves: "sentry\r" matches, "sentry2" does not.
            const auto has_line = [&lines](const char* wanted) {
                for (QString line : lines) {
                    if (line.endsWith(QLatin1Char('\r')))
                        line.chop(1);
                    if (line == QLatin1String(wanted))
                        return true;
                }
                return false;
            };
            table.set(QStringLiteral("use_sentry"), has_line("sentry"), Setter::Manual, lenient);
            table.set(
                QStringLiteral("use_analytics"), has_line("analytics"), Setter::Manual, lenient);
            m_preferences_metrics_chosen = true;
        } else {
            log->warn("Cannot read {}: {}", u8(repr(consent)), u8(file.errorString()));
        }
    }
}

// ----------------------------------------------------------------- proxy

void Manager::create_proxy()
{
    // A server given in the options wins and is saved, so it replaces the stored proxy for later
    // starts too. Only without one is the stored proxy loaded.
    std::shared_ptr<const Proxy> proxy;
    const auto server = qferrow::options().get_optional_text(QStringLiteral("proxy_server"));
    if (server && !server->isEmpty()) {
        proxy = get_proxy(QString::fromLatin1(ManualProxy::CATEGORY), *server);
        save_proxy(*proxy, *m_dao, device_id());
    } else {
        proxy = load_proxy(*m_dao);
    }
    // The lock is taken for the assignment alone, so readers of the proxy do not wait for the
    // database work above.
    std::lock_guard<std::mutex> guard(m_proxy_mutex);
    m_proxy = std::move(proxy);
}

std::shared_ptr<const Proxy> Manager::proxy() const
{
    // The caller gets its own share of the object: a proxy in use stays alive and unchanged while
    // set_proxy puts another in its place.
    std::lock_guard<std::mutex> guard(m_proxy_mutex);
    return m_proxy;
}

// Returns an empty text on success and "PROXY_INVALID" when a server refuses. The proxy must not
// be null, as it is used at once. With no account bound there is no server to ask, and the proxy
// is accepted unchecked.
QString Manager::set_proxy(const std::shared_ptr<const Proxy>& proxy)
{
    log->debug("Trying to change proxy to {}", u8(proxy->to_string()));
    // Every account is checked before any changes: a proxy that one server
    // refuses leaves all of them, and the stored setting, on the old one.
    const auto list = engine_list();
    for (const auto& engine : list) {
        if (!validate_proxy(*proxy, engine->server_url())) {
            log->warn("Proxy {} refused: the server of {} cannot be reached through it",
                u8(proxy->to_string()), u8(engine->uid()));
            return QStringLiteral("PROXY_INVALID");
        }
    }
    // Saved before it takes effect: if saving throws, the proxy in force and the accounts'
    // connections are still the old ones.
    save_proxy(*proxy, *m_dao, device_id());
    {
        std::lock_guard<std::mutex> guard(m_proxy_mutex);
        m_proxy = proxy;
    }
    for (const auto& engine : list) {
        // An account may have no remote at this point; it is passed over.
        if (Remote* remote = engine->remote())
            remote->set_proxy(proxy);
    }
    log->debug("Effective proxy: {}", u8(proxy->to_string()));
    return {};
}

// ----------------------------------------------------------------- files and help

void Manager::open_local_file(const QString& path, bool select)
{
    // Two kinds of failure reach the caller, who can tell the user about them: no program for the
    // file, and no disk space. Everything else is logged and ends here, so a normal return does
    // not prove that the file opened.
    try {
        m_osi->open_local_file(path, select);
    } catch (const NoAssociatedSoftware& error) {
        log->warn("{}", error.what());
        throw;
    } catch (const OSError& error) {
        if (NO_SPACE_ERRORS().contains(error.errnum())) {
            log->warn("Cannot open local file, disk space needed: {}", error.what());
            throw;
        }
        // Windows reports a missing file association as error 1155. It is turned into
        // NoAssociatedSoftware so that callers handle one type on all platforms.
        if (WINDOWS && error.errnum() == 1155) {
            NoAssociatedSoftware missing(path);
            log->warn("{}", missing.what());
            throw missing;
        }
        log->error("[OS] Failed to find an editor for {}: {}", u8(path), error.what());
    } catch (const std::exception& error) {
        log->error("Failed to find an editor for {}: {}", u8(path), error.what());
    }
}

void Manager::open_help()
{
    open_local_file(HELP_URL);
}

// Collects the values afresh at each call, and not without effects: device_id creates and stores
// an id if there is none yet. The automatic update counts as on only when both the feature and the
// user's setting allow it, and without a tracker its id is empty.
QVariantMap Manager::get_metrics() const
{
    return {
        { QStringLiteral("version"), version() },
        { QStringLiteral("auto_start"), get_auto_start() },
        { QStringLiteral("auto_update"), feature().auto_update() && get_auto_update() },
        { QStringLiteral("channel"), get_update_channel() },
        { QStringLiteral("device_id"), device_id() },
        { QStringLiteral("tracker_id"), m_tracker ? m_tracker->uid() : QString() },
        { QStringLiteral("tracking"),
            qferrow::options().get_bool(QStringLiteral("use_analytics")) },
        { QStringLiteral("sentry"), qferrow::options().get_bool(QStringLiteral("use_sentry")) },
        { QStringLiteral("qt_version"), QString::fromLatin1(qVersion()) },
        { QStringLiteral("runtime_version"),
            QStringLiteral("C++ %1 (%2)").arg(__cplusplus).arg(QStringLiteral(__VERSION__)) },
        { QStringLiteral("client_library_version"), QString::fromLatin1(quarmo::VERSION) },
        { QStringLiteral("os"), current_os(true) },
        { QStringLiteral("machine"), QSysInfo::currentCpuArchitecture() },
        { QStringLiteral("appname"), QString::fromLatin1(APP_NAME) },
    };
}

// ----------------------------------------------------------------- report and CSV

namespace {

QString json_text(const QVariantMap& map)
{
    // The compact form has no line breaks, so each map stays on one line of the log.
    return QString::fromUtf8(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
}

} // namespace

// The features, options and metrics are logged before the report is generated, so they are already
// in the log by then. The returned path is the report's own, since the caller may have given none.
QString Manager::generate_report(const std::optional<QString>& path)
{
    QStringList features;
    for (const QString& name : Feature::names())
        features << QStringLiteral("%1=%2").arg(name, feature().get(name) ? "true" : "false");
    log->info("Features: {}", u8(features.join(QStringLiteral(", "))));
    log->info("Options: {}", u8(qferrow::options().short_listing()));
    log->info("Manager metrics: {}", u8(json_text(get_metrics())));
    QStringList engines;
    for (const auto& engine : engine_list())
        engines << json_text(engine->get_metrics());
    log->info("Engine metrics: {}", u8(engines.join(QStringLiteral(", "))));

    Report report(*this, path);
    report.generate();
    return report.get_path();
}

// False means that the session does not exist. True means only that the work was queued: its end
// is announced by sessionUpdated(true), and a failure shows in the log alone.
bool Manager::generate_csv(qint64 session_id, Engine& engine)
{
    const std::optional<Session> session = engine.dao().get_session(session_id);
    if (!session)
        return false;
    // The task keeps the engine alive: the account may be unbound meanwhile.
    std::shared_ptr<Engine> owner;
    // The caller hands over a plain reference, so the shared owner is looked up among the bound
    // accounts. The engine has to be one of them, or nothing would hold it for the task.
    for (const auto& candidate : engine_list()) {
        if (candidate.get() == &engine)
            owner = candidate;
    }
    dao::EngineDAO* dao = &engine.dao();
    const QString folder = QDir(safe_long_path(m_home)).filePath(QStringLiteral("csv"));
    // The task takes copies of the folder and the session and does not touch the manager. It is
    // mutable because it gives its owner away at the end. The plain DAO pointer is valid only as
    // long as that owner is held.
    auto task = [owner, dao, folder, session = *session]() mutable {
        // Declared outside the try block so that the handler can still find the temporary file.
        std::unique_ptr<SessionCsv> csv;
        try {
            // The items are read before any file is made, so a failed query leaves nothing to
            // clean up.
            const QVector<QJsonObject> items = dao->get_session_items(session.uid);
            csv = std::make_unique<SessionCsv>(folder, session);
            csv->create_tmp();
            Q_EMIT dao->sessionUpdated(false);
            log->info(
                "Generating CSV file from Direct Transfer session {}.", u8(csv->output_file()));
            csv->store_data(items);
        } catch (...) {
            // Nothing may escape into the thread pool, hence the catch of everything.
            log->error("Asynchronous CSV generation error: {}",
                u8(describe_exception(std::current_exception())));
            // The object is still null when the query failed, and it may exist without its file
            // when creating that failed.
            if (csv && csv->created())
                QFile::remove(csv->output_tmp());
        }
        // Sent after success and failure alike, so a receiver waiting since sessionUpdated(false)
        // is released. It has to come before the owner is moved away, because the DAO belongs to
        // the engine.
        Q_EMIT dao->sessionUpdated(true);
        // An engine unbound meanwhile is destroyed on the main thread, not here.
        if (QCoreApplication* application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [gone = std::move(owner)] {}, Qt::QueuedConnection);
    };
    QThreadPool::globalInstance()->start(new Runner(std::move(task)));
    return true;
}

} // namespace qferrow
