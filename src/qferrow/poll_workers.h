// The manager's periodic workers: the database backups, the poller of the
// accounts' server configuration, and the worker that ends the application
// once synchronisation is over when `sync_and_quit` is set. Each runs in a
// thread of its own that the manager starts on its `started` signal.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Engine;
class Manager;
class Options;

// Copies the manager database and every account database, once an hour.
class DatabaseBackupWorker : public PollWorker
{
    Q_OBJECT

public:
    // Without a manager every poll does nothing.
    explicit DatabaseBackupWorker(Manager* manager);
    ~DatabaseBackupWorker() override;

    // Public so that a caller (and a test) may back up at once.
    bool poll() override;

private:
    Manager* m_manager;
};

// Fetches the configuration that an account's server publishes and applies
// it: the account's web interface, the options meant for the server, the
// feature flags and the behaviours. The first non-empty configuration in
// engine order wins each poll; the first one ever applied emits
// firstRunCompleted, which the accounts and other services wait for.
class ServerOptionsUpdater : public PollWorker
{
    Q_OBJECT

public:
    // What applying a feature does: the manager's set_feature_state with
    // setter "server". Raises only for a name that is no feature.
    using FeatureSetter = std::function<void(const QString& name, bool value)>;

    // The interval is `update_check_delay` now; 3600 s when it is 0 or less.
    explicit ServerOptionsUpdater(Manager& manager);
    ~ServerOptionsUpdater() override;

    Manager& manager() const { return m_manager; }
    // True until a server configuration was applied once.
    bool first_run() const { return m_first_run.load(); }

    // The option names a server configuration may set; every other member
    // (home folder, TLS, certificates, proxy, update site, the OAuth2 client
    // secret, scope and redirection, log paths, the user's own choices...) is
    // refused with a warning.
    static const QSet<QString>& server_options();
    // Those of them that name a login endpoint, taken only on the server's
    // own scheme, host and port.
    static const QSet<QString>& server_endpoint_options();
    // Why the server may not set this option to this value, none when it may:
    // a name not meant for the server, an endpoint on another address than
    // `server_url`, a login page that is not a relative page of the server.
    static std::optional<QString> refusal(
        const QString& name, const QJsonValue& value, const QString& server_url);

    void set_feature_setter(FeatureSetter setter) { m_set_feature = std::move(setter); }

    // What an account's server gave when its configuration was last asked for.
    enum class Answer {
        Published,
        NotPublished, // none (404) or an empty one
        Unreachable, // no connection
        Failed, // any other error (an answer that is no configuration...)
    };
    struct Outcome
    {
        Answer answer = Answer::Published;
        QString detail; // the error, or what was wrong with the answer
    };
    // None before that account's server was first asked. Any thread.
    std::optional<Outcome> outcome(const QString& engine_uid) const;
    // Polls done since the thread started. Any thread.
    int polls() const { return m_polls.load(); }

    bool poll() override;
    // One account's configuration, applied as a poll does (the worker's thread).
    void apply(Engine& engine, QJsonObject config);

Q_SIGNALS:
    void firstRunCompleted();

private:
    void apply_behaviors(const QJsonValue& behaviors);
    void apply_features(const QJsonValue& features);
    void apply_options(const QJsonObject& config, const QString& server_url);

    Manager& m_manager;
    std::atomic<bool> m_first_run { true };
    FeatureSetter m_set_feature;
    std::atomic<int> m_polls { 0 };
    mutable std::mutex m_outcomes_mutex;
    QHash<QString, Outcome> m_outcomes; // by engine uid
};

// The features' mirror option set with setter "server", then the feature
// states written into config.ini (save_feature_config); a config.ini that
// cannot be written is logged as a warning. KeyError for no feature.
void set_server_feature_state(const QString& name, bool value);

// Writes the feature flags into config.ini as "feature_<name>", those that
// the server switched or the user chose (any setter but "default"), so that
// the next start begins with them. The defaults stay out: written, they would
// come back as local values that no later server switch could change. Gives
// the path written, or an empty text when there was nothing to write. The
// errors of save_config (ConfigParseError, OSError) reach the caller.
QString save_feature_config(const Options& options);

// Asks the application to quit once synchronisation is over, when the option
// `sync_and_quit` is set. "Over" means: every account that can work has
// started and its watchers have finished their first local scan and server
// pass (Engine::is_first_pass_done), and nothing is queued, running or
// syncing, nor still to come from a server folder that a pass found and has
// yet to scan. While the option is set it looks every second, so that a run
// ends within about two seconds of its last work. A run that cannot get there
// ends with a status of its own, each account concerned named on a line that
// says why: an account that cannot reach its server, a worker that fails
// again after its first restart, no server that publishes a configuration.
// An account that waits for the user (its local folder lost, no valid login,
// a start that failed) does not hold the others; nor does it end the run
// before them.
// The exit status of a sync-and-quit run that found an account's server out of reach.
constexpr int SYNC_AND_QUIT_UNREACHABLE = 3;
// ... that ended with an account stopped until the user acts (its local folder
// lost, a new login needed, a start that failed); the other accounts synchronised first.
constexpr int SYNC_AND_QUIT_ACCOUNT_STOPPED = 4;
// The exit status of a sync-and-quit run whose account's worker failed again
// after its restart (a read-only database, a full disk): waiting would not end.
constexpr int SYNC_AND_QUIT_FAILED = 5;
// ... that synchronised everything but files it gave up (each failed beyond
// `max_errors`); they are tried again at the next run.
constexpr int SYNC_AND_QUIT_GIVEN_UP = 6;
// ... whose accounts could not start: no server published a client
// configuration, which the accounts wait for.
constexpr int SYNC_AND_QUIT_NO_CONFIGURATION = 7;

class SyncAndQuitWorker : public PollWorker
{
    Q_OBJECT

public:
    explicit SyncAndQuitWorker(Manager& manager);
    ~SyncAndQuitWorker() override;

    // The GUI or console application, told to quit (its "quit" slot) through
    // the main thread's event loop. Without one the worker never quits.
    void set_application(QObject* application);
    // Whether an update is being installed (the updater's status); none: never.
    void set_updating_probe(std::function<bool()> probe);

    bool poll() override;
    // Whether every account that can work is done with its first pass and idle now.
    bool synchronization_over() const;

Q_SIGNALS:
    // Emitted (from the worker's thread) when the quit is asked.
    void quitRequested();

private:
    void ask_idle_engines_to_check();
    // Whether the account waits for the user and holds nobody: stopped for a
    // lost folder or a login, or its start failed.
    bool stopped_for_user(const Engine& engine) const;
    // The account's server cannot be reached, and nothing will come of it.
    bool out_of_reach(Engine& engine);
    // Logs why each stopped account was not synchronised; whether any was.
    bool tell_stopped_accounts() const;
    // Logs each file given up; whether any was.
    bool tell_given_up_files() const;
    void quit(QObject* application, int status);

    Manager& m_manager;
    bool m_first_check = true;
    // Asked: the later polls, while the application stops, do nothing.
    bool m_quit_asked = false;
    // Accounts missed at start whose server answered the worker's own probe.
    QSet<QString> m_reached;
    mutable std::mutex m_mutex; // the two below: set on the main thread, read by the poll
    QPointer<QObject> m_application;
    std::function<bool()> m_is_updating;
};

} // namespace qferrow
