// The server-configuration poller against fake servers over HTTP: what a
// configuration sets and at which rank, the first run, the restart request,
// the options a server may not set, and the feature states in config.ini.
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "qferrow/behavior.h"
#include "qferrow/config_file.h"
#include "qferrow/dao/manager.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/poll_workers.h"
#include "support/log_capture.h"

namespace qferrow {
namespace {

using testing::Accounts;
using testing::LogCapture;

// Counts the polls that reached one server, by the route in the request path. Each comparison adds
// 0 or 1, and requests for other routes add nothing.
int config_requests(const qmfake::FakeServer& server)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path.contains(QLatin1String("ferrow/configuration"));
    return count;
}

// The entry is dereferenced unchecked, so the name must be that of an existing option.
Setter setter_of(const QString& name)
{
    return options().entry(name)->setter;
}

// Each test gets its own temporary home, manager and servers through the member, which is
// destroyed after TearDown() has run.
class ServerConfigTest : public ::testing::Test
{
protected:
    // The behavior is global. Without the reset, the server_deletion that one test switches off
    // would still be off in a later test that expects it on.
    void TearDown() override { behavior().reset(); }

    Accounts a;
};

TEST_F(ServerConfigTest, AppliedAtSetterServerAndLocalValuesKept)
{
    // Set before the poll, so that the server's 99 meets a value of higher rank and must lose to
    // it.
    options().set(QStringLiteral("delay"), 45, Setter::Local);
    // The names inside "behavior" and "feature" are written with dashes here but read back with
    // underscores: "direct-transfer" ends up as the option feature_direct_transfer.
    a.server(0).set_configuration(QJsonObject {
        { "ui", "jsf" },
        { "delay", 99 },
        { "timeout", 77 },
        { "channel", "release" },
        { "beta_channel", true },
        { "ignored_suffixes", QJsonArray { ".odlock" } },
        { "behavior", QJsonObject { { "server-deletion", false } } },
        { "feature", QJsonObject { { "direct-transfer", false } } },
    });
    Engine& engine = a.bind(a.server(0), QStringLiteral("aaaa"));
    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    // The spy has to be connected before the poll, since the signal is emitted during it.
    QSignalSpy first(&updater, &ServerOptionsUpdater::firstRunCompleted);

    EXPECT_TRUE(updater.poll());

    EXPECT_EQ(options().get_int("delay"), 45) << "config.ini outranks the server";
    EXPECT_EQ(setter_of("delay"), Setter::Local);
    EXPECT_EQ(options().get_int("timeout"), 77);
    EXPECT_EQ(setter_of("timeout"), Setter::Server);
    EXPECT_EQ(options().get_text("channel"), "beta") << "beta_channel replaces channel";
    EXPECT_TRUE(options().get_list("ignored_suffixes").contains(".odlock"));
    EXPECT_TRUE(options().get_list("ignored_suffixes").contains(".tmp")) << "lists merge";
    EXPECT_FALSE(behavior().server_deletion());
    EXPECT_FALSE(feature().direct_transfer());
    EXPECT_EQ(setter_of("feature_direct_transfer"), Setter::Server);
    EXPECT_EQ(engine.wui(), "jsf");
    EXPECT_EQ(first.count(), 1);
    EXPECT_FALSE(updater.first_run());
}

TEST_F(ServerConfigTest, FirstRunCompletedOnceWithTwoAccounts)
{
    a.server(0).set_configuration(std::nullopt); // publishes nothing
    a.server(1).set_configuration(QJsonObject { { "ui", "jsf" }, { "timeout", 51 } });
    Engine& silent = a.bind(a.server(0), QStringLiteral("aaaa"));
    Engine& publisher = a.bind(a.server(1), QStringLiteral("bbbb"));
    // Starts the account on "jsf", so that the "web" expected at the end must have been put there
    // by the updater and is not just an untouched value.
    silent.set_ui(QStringLiteral("jsf"), false);

    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    QSignalSpy first(&updater, &ServerOptionsUpdater::firstRunCompleted);
    updater.start(); // polls at once on its own thread
    // One limit of ten seconds covers both waits below, not ten seconds for each.
    QDeadlineTimer deadline(10000);
    while (updater.first_run() && !deadline.hasExpired())
        QThread::msleep(10);
    // The loop ends on success and on timeout alike; this tells the two apart before the test
    // relies on the first run being over.
    ASSERT_FALSE(updater.first_run());

    updater.force_poll();
    // The first poll leaves one request at this server and the forced one makes it two. A request
    // is counted when it arrives, which may be before its answer is applied, so the results are
    // read only after stop().
    while (config_requests(a.server(1)) < 2 && !deadline.hasExpired())
        QThread::msleep(10);
    ASSERT_EQ(config_requests(a.server(1)), 2) << "a second poll ran";
    updater.stop();
    QCoreApplication::processEvents(); // the accounts' settings come through the main thread

    EXPECT_EQ(first.count(), 1) << "emitted once";
    EXPECT_FALSE(updater.first_run());
    EXPECT_EQ(silent.wui(), "web") << "an account whose server publishes nothing";
    EXPECT_EQ(publisher.wui(), "jsf");
    EXPECT_EQ(options().get_int("timeout"), 51);
}

// Configurations are not merged across accounts. The first gives timeout 11, and the second's
// delay of 33 is dropped although the first says nothing about delay, which therefore keeps its
// 30.
TEST_F(ServerConfigTest, OnlyTheFirstPublishedConfigurationIsApplied)
{
    a.server(0).set_configuration(QJsonObject { { "timeout", 11 } });
    a.server(1).set_configuration(QJsonObject { { "timeout", 22 }, { "delay", 33 } });
    a.bind(a.server(0), QStringLiteral("aaaa"));
    a.bind(a.server(1), QStringLiteral("bbbb"));
    a.manager().server_config_updater().poll();
    EXPECT_EQ(options().get_int("timeout"), 11);
    EXPECT_EQ(options().get_int("delay"), 30) << "nothing of the second account's";
}

// The servers are asked side by side: a first account's server that never
// answers, or asks to come back in an hour, holds neither the first
// configuration nor, through it, the start of the accounts that wait for it.
class SlowFirstServer : public ServerConfigTest, public ::testing::WithParamInterface<bool>
{ };

// The parameter picks the fault: true for a server that stays silent, false for a 503 that asks
// for a retry after 3600 seconds. In both cases the second account's 22 must be applied by the
// very same poll, although the faulty account was bound first.
TEST_P(SlowFirstServer, HoldsNoFirstConfiguration)
{
    a.server(1).set_configuration(QJsonObject { { "timeout", 22 } });
    a.bind(a.server(0), QStringLiteral("aaaa"));
    a.bind(a.server(1), QStringLiteral("bbbb"));
    qmfake::Fault fault;
    fault.route = QStringLiteral("ferrow/configuration");
    fault.count = -1;
    if (GetParam()) {
        fault.silent = true;
    } else {
        fault.status = 503;
        fault.retry_after = 3600;
    }
    a.server(0).add_fault(fault);
    // The case is about the first configuration, so none may have been applied before the clock
    // starts.
    ASSERT_TRUE(a.manager().server_config_updater().first_run());
    QElapsedTimer took;
    took.start();
    a.manager().server_config_updater().poll();
    // Eight seconds leave room for giving up on a silent server, but not for honouring the hour
    // that the busy one asks for.
    EXPECT_LT(took.elapsed(), 8000);
    EXPECT_EQ(options().get_int("timeout"), 22) << "the answering account's";
    a.server(0).clear_faults();
}

INSTANTIATE_TEST_SUITE_P(Faults, SlowFirstServer, ::testing::Values(true, false),
    [](const ::testing::TestParamInfo<bool>& info) {
        return info.param ? "NoAnswer" : "BusyForAnHour";
    });

TEST_F(ServerConfigTest, TheFirstAccountIsTheFirstBoundWhateverItsUid)
{
    // Bound in an order their uids do not sort in.
    const QStringList uids { "cccc", "aaaa", "bbbb" };
    // The i-th server publishes 11 * (i + 1), so the value applied tells which account won: 11 for
    // "cccc", bound first, against 22 for "aaaa", which would come first if the uids were sorted.
    for (int i = 0; i < uids.size(); ++i) {
        a.server(i).set_configuration(QJsonObject { { "timeout", 11 * (i + 1) } });
        a.bind(a.server(i), uids[i]);
    }
    // Reads the engines afresh at each call, because the order is compared once after binding and
    // again after load().
    const auto order = [this] {
        QStringList list;
        for (const auto& [uid, engine] : a.manager().engines())
            list << uid;
        return list;
    };
    EXPECT_EQ(order(), uids);
    a.manager().server_config_updater().poll();
    EXPECT_EQ(options().get_int("timeout"), 11) << "the first bound account's configuration";

    // The next start loads them in the manager database's order.
    for (const QString& uid : uids)
        a.manager().dao().add_engine(
            QStringLiteral("QMFERROW"), a.home().file(QStringLiteral("Ferrow ") + uid), uid, uid);
    a.manager().load();
    EXPECT_EQ(order(), uids);
    // engine_list() is a second way to the engines and must give the same order as engines().
    std::vector<QString> listed;
    for (const auto& engine : a.manager().engine_list())
        listed.push_back(engine->uid());
    EXPECT_EQ(listed, std::vector<QString>(uids.begin(), uids.end()));
}

TEST_F(ServerConfigTest, SynchronizationChangeAfterTheFirstRunRequestsARestart)
{
    // The first configuration may switch it on: engines have not started yet.
    a.server(0).set_configuration(
        QJsonObject { { "feature", QJsonObject { { "synchronization", true } } } });
    Engine& engine = a.bind(a.server(0), QStringLiteral("aaaa"));
    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    // Connected before the first poll, so that a restart wrongly requested by the first
    // configuration would be counted too.
    QSignalSpy restart(&a.manager(), &Manager::restartNeeded);

    updater.poll();
    EXPECT_TRUE(feature().synchronization());
    EXPECT_EQ(restart.count(), 0);

    updater.poll(); // the same again: no change
    EXPECT_EQ(restart.count(), 0);

    // The same switch as before, now turned from true to false after the first run. It takes
    // effect at once in feature(), and the restart is requested on top of that.
    a.server(0).set_configuration(
        QJsonObject { { "feature", QJsonObject { { "synchronization", false } } } });
    updater.poll();
    EXPECT_FALSE(feature().synchronization());
    EXPECT_EQ(restart.count(), 1);
    EXPECT_TRUE(a.manager().restart_needed());
    EXPECT_TRUE(engine.is_paused()) << "the manager suspends the accounts";

    // A configuration that does not mention the feature is no change to it, so the count stays at
    // 1.
    a.server(0).set_configuration(QJsonObject { { "timeout", 12 } });
    updater.poll();
    EXPECT_EQ(restart.count(), 1);
}

TEST_F(ServerConfigTest, OptionsNotMeantForTheServerAreRefused)
{
    const QString home_before = options().get_text("qmferrow_home");
    // Mixes three kinds of entry in one configuration: options a server may not set, unknown names
    // or values that are not booleans inside the nested objects, and a valid "max-errors". The
    // last one shows that a refusal does not end the processing, and that a top-level name may
    // also be written with a dash.
    a.server(0).set_configuration(QJsonObject {
        { "qmferrow_home", "/tmp/elsewhere" },
        { "ssl_no_verify", true },
        { "ca_bundle", "/tmp/evil.pem" },
        { "proxy_server", "http://proxy.invalid:3128" },
        { "update_site_url", "http://updates.invalid/" },
        { "oauth2_token_endpoint", "http://auth.invalid/token" },
        { "log_level_file", "ERROR" },
        { "deletion_behavior", "delete_server" },
        { "sync_and_quit", true },
        { "feature_synchronization", true },
        { "no_such_option", 1 },
        { "behavior", QJsonObject { { "no_such_behavior", true }, { "server_deletion", "no" } } },
        { "feature", QJsonObject { { "no_such_feature", true }, { "direct_edit", "off" } } },
        { "max-errors", 7 },
    });
    a.bind(a.server(0), QStringLiteral("aaaa"));
    // Captures from here on, so that the warnings counted below are those of the poll and not of
    // binding the account.
    LogCapture logs;

    EXPECT_TRUE(a.manager().server_config_updater().poll());

    EXPECT_EQ(options().get_text("qmferrow_home"), home_before);
    EXPECT_FALSE(options().get_bool("ssl_no_verify"));
    EXPECT_FALSE(options().get_optional_text("ca_bundle").has_value());
    EXPECT_FALSE(options().get_optional_text("proxy_server").has_value());
    EXPECT_EQ(setter_of("update_site_url"), Setter::Default);
    EXPECT_FALSE(options().get_optional_text("oauth2_token_endpoint").has_value());
    EXPECT_NE(setter_of("log_level_file"), Setter::Server) << "the manager restores its own level";
    EXPECT_EQ(options().get_text("deletion_behavior"), "unsync");
    EXPECT_FALSE(options().get_bool("sync_and_quit"));
    EXPECT_FALSE(feature().synchronization());
    EXPECT_TRUE(behavior().server_deletion());
    EXPECT_TRUE(feature().direct_edit());
    EXPECT_EQ(options().get_int("max_errors"), 7) << "the rest is still applied";
    // One warning is expected for each refused key, the unknown option included. log_level_file is
    // left out because it is a key that a server may set.
    for (const char* name : { "qmferrow_home", "ssl_no_verify", "ca_bundle", "proxy_server",
             "update_site_url", "oauth2_token_endpoint", "deletion_behavior", "sync_and_quit",
             "feature_synchronization", "no_such_option" }) {
        EXPECT_EQ(logs.count(spdlog::level::warn, "may not set '" + std::string(name) + "'"), 1)
            << name;
    }
    // Entries of the nested objects are reported with messages of their own. The bad values leave
    // server_deletion and direct_edit on, as checked above.
    EXPECT_TRUE(logs.contains("Invalid behavior: 'no_such_behavior'"));
    EXPECT_TRUE(logs.contains("Invalid behavior value: \"no\" (a boolean is required)"));
    EXPECT_TRUE(logs.contains("'no_such_feature' is not a recognized parameter."));
    // Refused entries do not keep the first run from being completed.
    EXPECT_FALSE(a.manager().server_config_updater().first_run());
}

// What a server may set, as a table: its own settings (login pages and
// endpoints on its own address, the OAuth2 client id, log levels) are taken;
// what must stay the user's (trust, proxy, folders, update site, the OAuth2
// secret and redirection) and endpoints elsewhere are refused.
TEST_F(ServerConfigTest, ServerKeysAcceptedAndRefusedByTable)
{
    qmfake::FakeServer& server = a.server(0);
    const QString u = server.url(); // "http://127.0.0.1:PORT/"
    // Same host and scheme with the next port number, to show that a matching host is not enough
    // for an endpoint.
    const QString other_port = QStringLiteral("http://127.0.0.1:%1/").arg(server.port() + 1);
    QString https = u;
    // Replaces the four characters of "http", so the address keeps its host and port and differs
    // from the server's own in the scheme alone.
    https.replace(0, 4, QStringLiteral("https"));
    struct Row
    {
        const char* key;
        QJsonValue value;
        bool accepted;
    };
    // The refused endpoints depart from the accepted ones in one respect each: host, scheme, port,
    // a missing address, credentials in the address, or a number in place of text. The startup
    // page goes the other way: a relative path is taken, while a full address or one starting with
    // "//" is refused.
    const std::vector<Row> rows {
        { "oauth2_token_endpoint", u + "oauth2/token", true },
        { "oauth2_authorization_endpoint", u + "oauth2/authorize", true },
        { "oauth2_openid_configuration_url", u + "oauth2/.well-known/openid-configuration", true },
        { "oauth2_client_id", "company-ferrow", true },
        { "browser_startup_page", "sso/ferrow_browser_login.jsp", true },
        { "log_level_console", "INFO", true },
        { "log_level_file", "DEBUG", true },
        { "oauth2_token_endpoint", "http://auth.invalid/oauth2/token", false },
        { "oauth2_token_endpoint", https + "oauth2/token", false },
        { "oauth2_authorization_endpoint", other_port + "oauth2/authorize", false },
        { "oauth2_authorization_endpoint", "oauth2/authorize", false },
        { "oauth2_openid_configuration_url", QString(u).replace("//", "//jdoe:secret@") + "openid",
            false },
        { "oauth2_token_endpoint", 42, false },
        { "browser_startup_page", "https://login.invalid/ferrow_browser_login.jsp", false },
        { "browser_startup_page", "//login.invalid/ferrow_browser_login.jsp", false },
        { "oauth2_client_secret", "from-the-server", false },
        { "oauth2_redirect_uri", "http://catcher.invalid/", false },
        { "oauth2_scope", "everything", false },
        { "ssl_no_verify", true, false },
        { "ca_bundle", "/tmp/evil.pem", false },
        { "cert_file", "/tmp/evil.crt", false },
        { "proxy_server", "http://proxy.invalid:3128", false },
        { "update_site_url", "https://updates.invalid/", false },
        { "qmferrow_home", "/tmp/elsewhere", false },
        { "home", "/tmp/elsewhere", false },
        { "deletion_behavior", "delete_server", false },
    };
    a.bind(server, QStringLiteral("aaaa"));
    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    LogCapture logs;
    for (const Row& row : rows) {
        const QString key = QString::fromLatin1(row.key);
        SCOPED_TRACE(key.toStdString() + " = " + row.value.toVariant().toString().toStdString());
        // Read anew for each row, since the rows share one set of options and some repeat a key
        // that an earlier row has already changed.
        const auto before = options().entry(key);
        ASSERT_TRUE(before.has_value());
        // The log grows over the whole table, so a refusal is recognised by the growth of the
        // count. The third refused oauth2_token_endpoint, the number 42, finds 2 warnings and must
        // leave 3.
        const int refusals
            = logs.count(spdlog::level::warn, "may not set '" + key.toStdString() + "'");
        // Each configuration holds a single key, so a warning or a change can be put down to this
        // row alone.
        server.set_configuration(QJsonObject { { key, row.value } });
        ASSERT_TRUE(updater.poll());
        const auto after = options().entry(key);
        // Setters compare by rank. A value set above Setter::Server stays as it is, but the key is
        // still one the server may send, so no refusal may be logged.
        if (row.accepted && before->setter > Setter::Server) {
            // Taken, but what the user or the program set outranks it.
            EXPECT_EQ(after->value, before->value);
            EXPECT_EQ(logs.count(spdlog::level::warn, "may not set '" + key.toStdString() + "'"),
                refusals);
        } else if (row.accepted) {
            EXPECT_EQ(after->setter, Setter::Server);
            EXPECT_EQ(after->value.to_text(), row.value.toString());
        } else {
            // A refusal must leave the rank alone as well as the value; a changed setter would
            // alter which later settings can replace it.
            EXPECT_EQ(after->setter, before->setter);
            EXPECT_EQ(after->value, before->value);
            EXPECT_EQ(logs.count(spdlog::level::warn, "may not set '" + key.toStdString() + "'"),
                refusals + 1);
        }
    }
}

TEST_F(ServerConfigTest, FeaturesTheServerSwitchedAreInConfigIniForTheNextStart)
{
    // A choice made at Setter::Manual, which must reach the file along with the switch that comes
    // from the server.
    options().set(QStringLiteral("feature_direct_edit"), false, Setter::Manual);
    a.server(0).set_configuration(
        QJsonObject { { "feature", QJsonObject { { "synchronization", true } } } });
    a.bind(a.server(0), QStringLiteral("aaaa"));
    a.manager().server_config_updater().poll();
    ASSERT_TRUE(feature().synchronization());

    // The server's switch and the user's choice; the defaults stay out, so
    // that the server may still switch those at a later start.
    const QString ini = get_config_path();
    const auto saved = read_config_file(ini);
    ASSERT_TRUE(saved.has_value()) << ini.toStdString();
    // Sorted before the comparison, so the test depends on which names are saved and not on their
    // order in the file.
    QStringList names;
    for (const auto& [name, value] : saved->values)
        names << name;
    names.sort();
    EXPECT_EQ(names, QStringList({ "feature_direct_edit", "feature_synchronization" }));

    // A poll that switches nothing new leaves the file alone.
    const QDateTime earlier = QFileInfo(ini).lastModified().addSecs(-60);
    {
        // The file time can only be set through an open file; opening it for reading leaves the
        // contents as they are. With the date moved back by 60 seconds, a rewrite shows even where
        // file times are coarse.
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.setFileTime(earlier, QFileDevice::FileModificationTime));
    }
    a.manager().server_config_updater().poll();
    EXPECT_EQ(QFileInfo(ini).lastModified(), earlier);

    // The next start reads config.ini before any server answers: synchronisation is on.
    Options::Environment env = options().environment();
    // Stands for the next start: new options in the same environment, with nothing carried over
    // from the polls above.
    Options::Scoped next(env);
    // Checked before loading, so that the true found afterwards can only have come from
    // config.ini.
    EXPECT_FALSE(next->feature().synchronization());
    load_config_file(*next, ini);
    EXPECT_TRUE(next->feature().synchronization());
    EXPECT_FALSE(next->feature().direct_edit());
}

TEST_F(ServerConfigTest, ConfigIniFailureIsAWarningAndThePollGoesOn)
{
    options().set(QStringLiteral("feature_direct_edit"), false, Setter::Manual);
    // A config.ini that cannot be read cannot be rewritten either.
    a.home().write(QStringLiteral(".quarmo-ferrow/config.ini"),
        "[DEFAULT]\nenv = features\n[features]\nfeature_s3 = 1\nfeature_s3 = 0\n");
    // The feature and the timeout come in one configuration, to show that failing to save the
    // first does not hold back the second.
    a.server(0).set_configuration(QJsonObject {
        { "feature", QJsonObject { { "tasks_management", true } } }, { "timeout", 42 } });
    a.bind(a.server(0), QStringLiteral("aaaa"));
    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    LogCapture logs;

    // The failure concerns the file alone: the poll still succeeds, the feature is on in memory
    // and the first run is completed.
    EXPECT_TRUE(updater.poll());
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cannot save the feature states into config.ini"), 1);
    EXPECT_TRUE(feature().tasks_management());
    EXPECT_EQ(options().get_int("timeout"), 42);
    EXPECT_FALSE(updater.first_run());

    // Whatever the feature setter raises stays in the poll.
    updater.set_feature_setter(
        [](const QString&, bool) { throw OSError(ENOSPC, "No space left", "config.ini"); });
    a.server(0).set_configuration(
        QJsonObject { { "feature", QJsonObject { { "s3", true } } }, { "timeout", 43 } });
    // The feature is lost with a warning, but timeout still moves from 42 to 43, so the exception
    // does not end the processing of the configuration.
    EXPECT_TRUE(updater.poll());
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cannot apply the feature 's3'"), 1);
    EXPECT_EQ(options().get_int("timeout"), 43);
}

TEST_F(ServerConfigTest, PollIntervalFromUpdateCheckDelay)
{
    // Pairs of delay and expected interval, in that order. A positive delay is used as it is; 0
    // falls back to 3600.
    const std::vector<std::pair<int, int>> cases { { 120, 120 }, { 0, 3600 } };
    for (const auto& [delay, interval] : cases) {
        options().set(QStringLiteral("update_check_delay"), delay, Setter::Manual);
        // A new updater for each case, built after the option is set, so that the interval cannot
        // be one kept from the case before.
        ServerOptionsUpdater updater(a.manager());
        EXPECT_EQ(updater.check_interval(), interval) << delay;
    }
    // A negative delay is out of the option's range: refused, 0 stays.
    EXPECT_THROW(options().set(QStringLiteral("update_check_delay"), -5, Setter::Manual),
        RuntimeError);
    // The refused -5 leaves the 0 set by the last case of the loop, which again gives 3600.
    ServerOptionsUpdater updater(a.manager());
    EXPECT_EQ(updater.check_interval(), 3600);
}

// With no account to ask, the poll still returns true but does not count as the first run:
// first_run() stays true and the signal is not emitted.
TEST_F(ServerConfigTest, NoAccountAppliesNothing)
{
    ServerOptionsUpdater& updater = a.manager().server_config_updater();
    QSignalSpy first(&updater, &ServerOptionsUpdater::firstRunCompleted);
    EXPECT_TRUE(updater.poll());
    EXPECT_TRUE(updater.first_run());
    EXPECT_EQ(first.count(), 0);
}

} // namespace
} // namespace qferrow
