#include "qferrow/poll_workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include "qferrow/behavior.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/config_file.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.poll_workers");

constexpr int HOUR = 60 * 60;
// How long the first configuration waits for an earlier account's server
// once a later account's has answered.
constexpr std::chrono::seconds FIRST_RUN_PATIENCE { 2 };

std::string json_text(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // A scalar: wrapped so that QJsonDocument writes it, then unwrapped.
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2).toStdString();
}

// Only "-" becomes "_" for behaviours and features, as the server spells them.
QString normalized_member(const QString& name)
{
    return QString(name).replace(QLatin1Char('-'), QLatin1Char('_')).toLower();
}

int default_port(const QString& scheme)
{
    return scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

int server_poll_interval()
{
    // 0, and a negative value alike, would poll every tick: an hour instead.
    const qint64 delay = options().get_int(QStringLiteral("update_check_delay"));
    return delay > 0 ? static_cast<int>(qMin<qint64>(delay, std::numeric_limits<int>::max()))
                     : HOUR;
}

} // namespace

// ----------------------------------------------------------------- database backups

DatabaseBackupWorker::DatabaseBackupWorker(Manager* manager)
    : PollWorker(HOUR, QStringLiteral("DatabaseBackup"))
    , m_manager(manager)
{ }

DatabaseBackupWorker::~DatabaseBackupWorker()
{
    stop();
}

bool DatabaseBackupWorker::poll()
{
    if (!m_manager)
        return false;
    const qint64 now = clock().epoch_seconds();
    // Databases only: the installation secret beside them is never copied.
    if (now >= m_manager_due) {
        m_manager->dao().save_backup();
        m_manager_due = now + check_interval();
    }
    qint64 next = m_manager_due;
    // The manager's engines are read on a snapshot (binding goes on meanwhile).
    const auto& engines = m_manager->engines();
    for (const auto& [uid, engine] : engines) {
        qint64& due = m_engine_due[uid];
        if (now >= due) {
            if (engine->database_upkeep_ready() && engine->run_database_upkeep())
                due = now + check_interval();
            else
                due = now + WAIT_S;
        }
        next = std::min(next, due);
    }
    poll_in(std::max<qint64>(next - clock().epoch_seconds(), 0));
    return true;
}

// ----------------------------------------------------------------- server configuration

const QSet<QString>& ServerOptionsUpdater::server_options()
{
    // Tuning of the synchronisation, the transfers, the update channel and
    // the log levels, and the server's own login pages; nothing that decides
    // whom the client trusts, where it keeps its files or logs, or what the
    // user chose.
    static const QSet<QString> names = QSet<QString> { QStringLiteral("big_file"),
        QStringLiteral("browser_startup_page"), QStringLiteral("channel"),
        QStringLiteral("chunk_limit"), QStringLiteral("chunk_size"), QStringLiteral("chunk_upload"),
        QStringLiteral("client_version"), QStringLiteral("custom_metrics"),
        QStringLiteral("custom_metrics_poll_interval"), QStringLiteral("database_batch_size"),
        QStringLiteral("delay"), QStringLiteral("direct_transfer_file_upper_limit"),
        QStringLiteral("direct_transfer_folder_upper_limit"),
        QStringLiteral("disallowed_types_for_dt"), QStringLiteral("dt_hide_personal_space"),
        QStringLiteral("feature_systray_history"), QStringLiteral("findersync_batch_size"),
        QStringLiteral("handshake_timeout"), QStringLiteral("ignored_files"),
        QStringLiteral("ignored_prefixes"), QStringLiteral("ignored_suffixes"),
        QStringLiteral("log_level_console"), QStringLiteral("log_level_file"),
        QStringLiteral("max_errors"), QStringLiteral("oauth2_client_id"),
        QStringLiteral("shared_folder_navigation"), QStringLiteral("sync_root_max_level"),
        QStringLiteral("timeout"), QStringLiteral("tmp_file_limit"),
        QStringLiteral("update_check_delay"), QStringLiteral("use_idempotent_requests") }
        + server_endpoint_options();
    return names;
}

const QSet<QString>& ServerOptionsUpdater::server_endpoint_options()
{
    static const QSet<QString> names { QStringLiteral("oauth2_authorization_endpoint"),
        QStringLiteral("oauth2_openid_configuration_url"),
        QStringLiteral("oauth2_token_endpoint") };
    return names;
}

std::optional<QString> ServerOptionsUpdater::refusal(
    const QString& name, const QJsonValue& value, const QString& server_url)
{
    if (!server_options().contains(name))
        return QStringLiteral("not an option for the server");
    if (server_endpoint_options().contains(name)) {
        // The login goes where the server says only when that is the server
        // itself: another host would receive the user's credentials.
        const QUrl url(value.toString(), QUrl::StrictMode);
        const QUrl server(server_url);
        const bool same = value.isString() && url.isValid() && !url.isRelative()
            && url.scheme().compare(server.scheme(), Qt::CaseInsensitive) == 0
            && url.host().compare(server.host(), Qt::CaseInsensitive) == 0
            && url.port(default_port(url.scheme())) == server.port(default_port(server.scheme()))
            && url.userInfo().isEmpty();
        if (!same)
            return QStringLiteral("not on the server's own address");
    } else if (name == QLatin1String("browser_startup_page")) {
        // A page of the server, named below its address.
        const QUrl page(value.toString(), QUrl::StrictMode);
        if (!value.isString() || value.toString().isEmpty() || !page.isValid() || !page.isRelative()
            || !page.authority().isEmpty())
            return QStringLiteral("not a page of the server");
    }
    return std::nullopt;
}

ServerOptionsUpdater::ServerOptionsUpdater(Manager& manager)
    : PollWorker(server_poll_interval(), QStringLiteral("ServerOptionsUpdater"))
    , m_manager(manager)
    , m_set_feature(&set_server_feature_state)
{
    // First of its connections, and direct: the flag is down before anyone
    // else hears of the first configuration.
    connect(
        this, &ServerOptionsUpdater::firstRunCompleted, this, [this] { m_first_run.store(false); },
        Qt::DirectConnection);
}

ServerOptionsUpdater::~ServerOptionsUpdater()
{
    stop();
}

std::optional<ServerOptionsUpdater::Outcome> ServerOptionsUpdater::outcome(
    const QString& engine_uid) const
{
    std::lock_guard<std::mutex> guard(m_outcomes_mutex);
    const auto found = m_outcomes.constFind(engine_uid);
    if (found == m_outcomes.cend())
        return std::nullopt;
    return *found;
}

namespace {

ServerOptionsUpdater::Outcome outcome_of(const QJsonObject& config, std::exception_ptr error)
{
    using Answer = ServerOptionsUpdater::Answer;
    if (!error) {
        if (config.isEmpty())
            return { Answer::NotPublished, QStringLiteral("it answered an empty configuration") };
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const quarmo::ConnectionError& e) {
        return { Answer::Unreachable, QString::fromUtf8(e.what()) };
    } catch (const quarmo::HTTPError& e) {
        if (e.status() == 404)
            return { Answer::NotPublished, QString::fromUtf8(e.what()) };
        return { Answer::Failed, QString::fromUtf8(e.what()) };
    } catch (const std::exception& e) {
        return { Answer::Failed, QString::fromUtf8(e.what()) };
    } catch (...) {
        return { Answer::Failed, QStringLiteral("unknown error") };
    }
}

} // namespace

bool ServerOptionsUpdater::poll()
{
    struct Counted
    {
        std::atomic<int>& polls;
        ~Counted() { polls.fetch_add(1); }
    } counted { m_polls };
    // The accounts' servers are asked side by side: a slow or silent one
    // holds neither the others' answers nor, on the first run, the start of
    // every account that waits for a configuration.
    struct Ask
    {
        std::shared_ptr<Engine> engine; // keeps the engine and its client alive
        Remote* remote = nullptr;
        std::optional<QJsonObject> answer;
    };
    std::vector<Ask> asks;
    for (const auto& [uid, account] : m_manager.engines()) {
        if (Remote* remote = account->remote())
            asks.push_back({ account, remote, std::nullopt });
    }
    if (asks.empty())
        return true;

    const bool own_thread = QThread::currentThread() == thread();
    std::mutex mutex;
    std::condition_variable answered;
    std::atomic<bool> abandoned { false };
    std::vector<std::thread> askers;
    // Those still asking when the poll ends (an answer applied, a stop) are
    // told to end, and waited for: their requests end within a step.
    struct Join
    {
        std::atomic<bool>& abandoned;
        std::vector<std::thread>& askers;
        ~Join()
        {
            abandoned.store(true);
            for (std::thread& asker : askers)
                asker.join();
        }
    } join { abandoned, askers };
    for (size_t i = 0; i < asks.size(); ++i) {
        askers.emplace_back([&, i] {
            const quarmo::ScopedInterruptCheck interruptible([&] {
                if (abandoned.load() || (own_thread && !is_started()))
                    throw ThreadInterrupt();
            });
            QJsonObject config;
            try {
                std::exception_ptr error;
                config = asks[i].remote->get_server_configuration(&error);
                std::lock_guard<std::mutex> guard(m_outcomes_mutex);
                m_outcomes.insert(asks[i].engine->uid(), outcome_of(config, error));
            } catch (const ThreadInterrupt&) {
                // Abandoned: no outcome, as for an account not asked.
            }
            {
                std::lock_guard<std::mutex> guard(mutex);
                asks[i].answer = std::move(config);
            }
            answered.notify_all();
        });
    }

    const auto web_ui = [](Engine* engine) {
        QMetaObject::invokeMethod(
            engine, [engine] { engine->set_ui(QStringLiteral("web"), false); },
            engine->thread() == QThread::currentThread() ? Qt::DirectConnection
                                                         : Qt::QueuedConnection);
    };
    // The first non-empty configuration in the accounts' order; on the first
    // run, a later account's once the earlier ones kept it waiting a moment.
    size_t next = 0;
    std::optional<std::chrono::steady_clock::time_point> later_since;
    for (;;) {
        std::optional<size_t> chosen;
        {
            std::unique_lock<std::mutex> lock(mutex);
            for (; next < asks.size() && asks[next].answer && asks[next].answer->isEmpty();
                 ++next)
                web_ui(asks[next].engine.get());
            if (next == asks.size())
                break;
            if (asks[next].answer) {
                chosen = next;
            } else if (m_first_run.load()) {
                for (size_t j = next + 1; j < asks.size(); ++j) {
                    if (!asks[j].answer || asks[j].answer->isEmpty())
                        continue;
                    const auto now = std::chrono::steady_clock::now();
                    if (!later_since)
                        later_since = now;
                    else if (now - *later_since >= FIRST_RUN_PATIENCE)
                        chosen = j;
                    break;
                }
            }
            if (!chosen)
                answered.wait_for(lock, std::chrono::milliseconds(100));
        }
        if (chosen) {
            QJsonObject config = std::move(*asks[*chosen].answer);
            apply(*asks[*chosen].engine, std::move(config));
            break;
        }
        if (own_thread)
            interact();
    }
    return true;
}

void ServerOptionsUpdater::apply(Engine& engine, QJsonObject config)
{
    // The account's own setting; Engine lives on the main thread.
    const QString ui = config.take(QStringLiteral("ui")).toString(QStringLiteral("web"));
    Engine* target = &engine;
    QMetaObject::invokeMethod(
        target, [target, ui] { target->set_ui(ui, false); },
        engine.thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::QueuedConnection);

    if (config.take(QStringLiteral("beta_channel")).toBool(false))
        config.insert(QStringLiteral("channel"), QStringLiteral("beta"));

    apply_behaviors(config.take(QStringLiteral("behavior")));

    const QString sync_option = QStringLiteral("feature_synchronization");
    const bool sync_before = options().get_bool(sync_option);
    apply_features(config.take(QStringLiteral("feature")));
    apply_options(config, engine.server_url());

    if (!m_first_run.load() && options().get_bool(sync_option) != sync_before) {
        log->warn("The synchronization feature changed: a restart is needed");
        // Asked on the manager's thread, after the feature change it follows:
        // the desktop application may have asked for the restart already.
        Manager* manager = &m_manager;
        QMetaObject::invokeMethod(
            manager,
            [manager] {
                if (!manager->restart_needed())
                    Q_EMIT manager->restartNeeded();
            },
            manager->thread() == QThread::currentThread() ? Qt::DirectConnection
                                                          : Qt::QueuedConnection);
    }
    if (m_first_run.load())
        Q_EMIT firstRunCompleted();
}

void ServerOptionsUpdater::apply_behaviors(const QJsonValue& behaviors)
{
    if (behaviors.isUndefined() || behaviors.isNull())
        return;
    if (!behaviors.isObject()) {
        log->warn("Invalid behavior mapping: {}", json_text(behaviors));
        return;
    }
    const QJsonObject mapping = behaviors.toObject();
    for (auto it = mapping.constBegin(); it != mapping.constEnd(); ++it) {
        const QString name = normalized_member(it.key());
        if (!Behavior::has(name)) {
            log->warn("Invalid behavior: {}", u8(repr(name)));
            continue;
        }
        if (!it.value().isBool()) {
            log->warn("Invalid behavior value: {} (a boolean is required)", json_text(it.value()));
            continue;
        }
        const bool value = it.value().toBool();
        if (behavior().get(name) == value)
            continue;
        log->warn("Updating behavior {} to {}", u8(repr(name)), value ? "True" : "False");
        behavior().set(name, value);
    }
}

void ServerOptionsUpdater::apply_features(const QJsonValue& features)
{
    if (features.isUndefined() || features.isNull())
        return;
    if (!features.isObject()) {
        log->warn("Invalid feature mapping: {}", json_text(features));
        return;
    }
    const QJsonObject mapping = features.toObject();
    for (auto it = mapping.constBegin(); it != mapping.constEnd(); ++it) {
        const QString name = normalized_member(it.key());
        if (!Feature::has(name)) {
            log->warn("{} is not a recognized parameter.", u8(repr(name)));
            continue;
        }
        if (!it.value().isBool()) {
            log->warn("Invalid feature value for {}: {} (a boolean is required)", u8(repr(name)),
                json_text(it.value()));
            continue;
        }
        try {
            m_set_feature(name, it.value().toBool());
        } catch (const std::exception& error) {
            // Writing config.ini may fail; the poller goes on with the rest.
            log->warn("Cannot apply the feature {}: {}", u8(repr(name)), error.what());
        }
    }
}

void ServerOptionsUpdater::apply_options(const QJsonObject& config, const QString& server_url)
{
    for (auto it = config.constBegin(); it != config.constEnd(); ++it) {
        const QString name = normalize_option_name(it.key());
        if (const auto why = refusal(name, it.value(), server_url)) {
            log->warn("The server configuration may not set {} ({}): refused", u8(repr(it.key())),
                u8(*why));
            continue;
        }
        try {
            options().set(
                name, Value::from_json(it.value()), Setter::Server, Options::Source::lenient());
        } catch (const std::exception& error) {
            log->warn("Cannot apply the server option {}: {}", u8(repr(name)), error.what());
        }
    }
}

// ----------------------------------------------------------------- feature states

void set_server_feature_state(const QString& name, bool value)
{
    if (!Feature::has(name))
        throw KeyError(name);
    options().set(
        QStringLiteral("feature_") + name, value, Setter::Server, Options::Source::lenient());
    try {
        save_feature_config(options());
    } catch (const std::exception& error) {
        log->warn("Cannot save the feature states into config.ini: {}", error.what());
    }
}

QString save_feature_config(const Options& opts)
{
    std::vector<std::pair<QString, Value>> entries;
    for (const QString& name : Feature::names()) {
        const auto entry = opts.entry(QStringLiteral("feature_") + name);
        if (entry && entry->setter >= Setter::Server)
            entries.emplace_back(entry->name, entry->value);
    }
    if (entries.empty())
        return {};
    return save_config(entries, opts);
}

// ----------------------------------------------------------------- sync and quit

SyncAndQuitWorker::SyncAndQuitWorker(Manager& manager)
    : PollWorker(10, QStringLiteral("SyncAndQuit"))
    , m_manager(manager)
{ }

SyncAndQuitWorker::~SyncAndQuitWorker()
{
    stop();
}

bool SyncAndQuitWorker::stopped_for_user(const Engine& engine) const
{
    if (!engine.is_stopped())
        return false;
    return engine.waits_for_user() || m_manager.start_error(engine.uid()).has_value();
}

bool SyncAndQuitWorker::synchronization_over() const
{
    if (m_manager.is_syncing())
        return false;
    const auto& engines = m_manager.engines();
    for (const auto& [uid, engine] : engines) {
        // Nothing comes of it until the user acts.
        if (stopped_for_user(*engine))
            continue;
        // An account that did not start yet has synchronised nothing yet.
        if (!engine->is_started() || !engine->is_first_pass_done())
            return false;
        // A file written just now may still be an event in the local watcher.
        if (!engine->is_idle())
            return false;
    }
    return true;
}

void SyncAndQuitWorker::set_application(QObject* application)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_application = application;
}

void SyncAndQuitWorker::set_updating_probe(std::function<bool()> probe)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_is_updating = std::move(probe);
}

void SyncAndQuitWorker::ask_idle_engines_to_check()
{
    // An engine finds its synchronisation completed only when asked; with
    // nothing left to do, it is asked here so that it stops reporting syncing.
    const auto& engines = m_manager.engines();
    for (const auto& [uid, account] : engines) {
        Engine* engine = account.get();
        if (engine->is_started() && engine->is_syncing() && engine->is_first_pass_done()
            && engine->is_idle()) {
            QMetaObject::invokeMethod(
                engine, [engine] { engine->check_sync_completed(); }, Qt::QueuedConnection);
        }
    }
}

bool SyncAndQuitWorker::out_of_reach(Engine& engine)
{
    // The remote watcher finds it out, and brings the account online once
    // the server answers: only its first pass is waited for.
    if (engine.is_started() && engine.is_offline() && !engine.is_first_pass_done())
        return true;
    // Answered, but not as a Quarmo server would: the account waits offline
    // for its next contact, started or not, which a script must not wait for.
    if (engine.contact_error() && !engine.is_first_pass_done())
        return true;
    Remote* remote = engine.remote();
    if (!remote || m_reached.contains(engine.uid()))
        return false;
    // Without that watcher (synchronisation off), or never started, nothing
    // else would tell: an account missed at start, or whose configuration
    // could not be fetched, is asked once more.
    if (engine.is_started() && engine.remote_watcher())
        return false;
    const auto outcome = m_manager.server_config_updater().outcome(engine.uid());
    const bool missed = !remote->reached_at_start()
        || (outcome && outcome->answer == ServerOptionsUpdater::Answer::Unreachable);
    if (!missed)
        return false;
    if (remote->client().is_reachable()) {
        m_reached.insert(engine.uid());
        return false;
    }
    return true;
}

bool SyncAndQuitWorker::tell_stopped_accounts() const
{
    bool stopped = false;
    for (const auto& [uid, engine] : m_manager.engines()) {
        if (!stopped_for_user(*engine))
            continue;
        stopped = true;
        QString why;
        if (const auto reason = engine->root_error())
            why = *reason;
        else if (engine->has_invalid_credentials() && !engine->has_token())
            why = QStringLiteral("it has no login (no token is stored for it): log in with "
                                 "\"qferrow bind-server\" and its password, or in the settings");
        else if (engine->has_invalid_credentials())
            why = QStringLiteral("its server refused the credentials, log in again");
        else
            why = QStringLiteral("it could not start: %1")
                      .arg(m_manager.start_error(uid).value_or(QString()));
        log->error("Account {} ({}) was not synchronised: {}", u8(engine->name()),
            u8(engine->local_folder()), u8(why));
    }
    return stopped;
}

bool SyncAndQuitWorker::tell_given_up_files() const
{
    bool given_up = false;
    for (const auto& [uid, engine] : m_manager.engines()) {
        if (!engine->is_started())
            continue;
        DocPairs pairs;
        try {
            pairs = engine->dao().get_errors(engine->error_threshold());
        } catch (const std::exception& error) {
            log->error("Cannot list the files given up by account {}: {}", u8(engine->name()),
                error.what());
            continue;
        }
        for (const DocPair& pair : pairs) {
            given_up = true;
            const QString path = pair.local_path.isEmpty()
                ? pair.remote_name.value_or(pair.remote_ref)
                : pair.local_path;
            QString why = pair.last_error.value_or(QStringLiteral("an error"));
            if (const QString details = pair.last_error_details.value_or(QString());
                !details.isEmpty())
                why += QStringLiteral(" (") + details.left(300) + QLatin1Char(')');
            log->error("{} of account {} was given up after {} errors: {}; it is tried again at "
                       "the next run",
                u8(repr(path)), u8(engine->name()), pair.error_count, u8(why));
        }
    }
    return given_up;
}

void SyncAndQuitWorker::quit(QObject* application, int status)
{
    m_quit_asked = true;
    Q_EMIT quitRequested();
    if (status == 0)
        QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            application, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}

bool SyncAndQuitWorker::poll()
{
    const bool asked = options().get_bool(QStringLiteral("sync_and_quit"));
    // Not the 10 s interval while a run waits for its end: once the work is
    // done, it ends at once.
    if (asked)
        poll_in(1);
    if (m_first_check) {
        m_first_check = false;
        return true;
    }
    if (!asked || !m_manager.is_started())
        return true;
    // Once asked, the quit is not asked again while the application stops,
    // only after new work came.
    if (m_quit_asked) {
        if (!synchronization_over())
            m_quit_asked = false;
        return true;
    }
    QPointer<QObject> application;
    std::function<bool()> is_updating;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        application = m_application;
        is_updating = m_is_updating;
    }
    if (is_updating && is_updating())
        return true;
    if (!application)
        return true;
    const auto engines = m_manager.engines();
    // A script must not wait for a server that is not there: an account whose
    // first pass cannot run ends the run, with an error status.
    for (const auto& [uid, engine] : engines) {
        if (stopped_for_user(*engine))
            continue;
        if (out_of_reach(*engine)) {
            // Reached, but with answers no Quarmo server gives: its reason.
            if (const auto answer = engine->contact_error())
                log->error("The 'sync_and_quit' option is True and account {} cannot use its "
                           "server: {}. Nothing can be synchronised, quitting.",
                    u8(engine->name()), u8(*answer));
            else
                log->error("The 'sync_and_quit' option is True and account {} cannot reach its "
                           "server {}: nothing can be synchronised, quitting.",
                    u8(engine->name()), u8(engine->server_url()));
            quit(application, SYNC_AND_QUIT_UNREACHABLE);
            return true;
        }
        if (const auto failure = engine->lasting_failure()) {
            log->error("The 'sync_and_quit' option is True and the {} of account {} fails again "
                       "after its restart: {}. Quitting.",
                u8(failure->worker), u8(engine->name()), u8(failure->error));
            quit(application, SYNC_AND_QUIT_FAILED);
            return true;
        }
    }
    // The accounts start once a server has published a configuration: when
    // every server asked gave none, none will start.
    ServerOptionsUpdater& configurations = m_manager.server_config_updater();
    if (configurations.first_run() && configurations.polls() > 0) {
        bool waiting = false;
        for (const auto& [uid, engine] : engines) {
            const auto outcome = configurations.outcome(uid);
            if (engine->is_started() || stopped_for_user(*engine) || !outcome)
                continue;
            waiting = true;
            log->error("The 'sync_and_quit' option is True and account {} cannot start: its "
                       "server {} publishes no configuration for this application ({}). Quitting.",
                u8(engine->name()), u8(engine->server_url()), u8(outcome->detail));
        }
        if (waiting) {
            tell_stopped_accounts();
            quit(application, SYNC_AND_QUIT_NO_CONFIGURATION);
            return true;
        }
    }
    if (!synchronization_over()) {
        ask_idle_engines_to_check();
        return true;
    }
    log->info("The 'sync_and_quit' option is True and the synchronization is over.");
    const bool stopped = tell_stopped_accounts();
    const bool given_up = tell_given_up_files();
    quit(application,
        stopped        ? SYNC_AND_QUIT_ACCOUNT_STOPPED
            : given_up ? SYNC_AND_QUIT_GIVEN_UP
                       : 0);
    return true;
}

} // namespace qferrow
