// The user's settings in the manager database: stored, restored by the next
// run, the migrations of older versions' settings, features and the proxy.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/config_file.h"
#include "qferrow/dao/manager.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "quarmo/client.h"
#include "support/log_capture.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ManagerHome;

// The manager database of a home, before any manager opens it.
void store(const ManagerHome& h, const QString& key, const QString& value)
{
    // Opening the database creates it if need be, and the connection ends with the function. Call
    // this before h.manager(), because the manager reads these settings while it is being built.
    dao::ManagerDAO db(QDir(h.app_home()).filePath("manager.db"));
    db.update_config(key, value);
}

// The value config.ini holds for an option, if any.
std::optional<Value> config_ini(const QString& name)
{
    // No file and a file without the key both give nullopt, so a caller cannot tell the two apart.
    const auto config = read_config_file(get_config_path());
    if (!config)
        return std::nullopt;
    for (const auto& [key, value] : config->values) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

// Environment of a packaged build, to be handed to ManagerHome. Several defaults depend on it,
// such as auto-update, the log level of the file and the recording of the client version.
Options::Environment packaged(const QString& version = QStringLiteral("5.3.0"))
{
    Options::Environment environment;
    environment.frozen = true;
    environment.version = version;
    return environment;
}

TEST(Settings, TheUsersChoicesSurviveARestart)
{
    ManagerHome h;
    QString device_id;
    {
        // The inner scope ends the signal spy before the restart destroys the manager it watches.
        Manager& m = h.manager();
        device_id = m.device_id();
        QSignalSpy icons(&m, &Manager::reloadIconsSet);
        m.set_light_icons(true);
        EXPECT_EQ(icons.count(), 1);
        m.set_update_channel("beta");
        m.set_deletion_behavior(DelAction::DEL_SERVER);
        m.set_direct_edit_auto_lock(false);
        m.set_auto_update(true);
        m.set_config("locale", QStringLiteral("fr"));
    }
    // The options in memory outlive a manager, so without these two lines the old values would
    // still be there and the test would pass with nothing stored. The stored "delete_server" and
    // "fr" must replace "unsync" and "en", although those carry the Manual setter.
    options().set("deletion_behavior", "unsync", Setter::Manual);
    options().set("locale", "en", Setter::Manual);

    Manager& m = h.restart();
    EXPECT_EQ(m.device_id(), device_id);
    EXPECT_TRUE(m.use_light_icons());
    EXPECT_EQ(m.get_update_channel(), "beta");
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::DEL_SERVER);
    EXPECT_EQ(options().entry("deletion_behavior")->setter, Setter::Manual);
    EXPECT_EQ(options().get_text("locale"), "fr");
    EXPECT_FALSE(m.get_direct_edit_auto_lock());
    EXPECT_TRUE(m.get_auto_update());
}

// The choice stored by the settings outranks config.ini: the user who wrote
// the file is told once, with both values and where the stored one lives.
TEST(Settings, AConfigFileDeletionBehaviorOutrankedByTheStoredChoiceIsWarnedOnce)
{
    ManagerHome h;
    store(h, "deletion_behavior", "unsync");
    // Puts the option in the state that reading config.ini would leave, without writing the file.
    // The source given here supplies the path that the warning names.
    options().set("deletion_behavior", "delete_server", Setter::Local,
        Options::Source::from_file(get_config_path()));
    LogCapture logs;
    Manager& m = h.manager();
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::UNSYNC);
    // The message must carry both values, the file and the database, so that the user can find the
    // choice that wins. It is matched as one piece, so a change to its wording has to be made here
    // too.
    const std::string said = "deletion_behavior = \"delete_server\" in "
        + get_config_path().toStdString() + " is not used: the choice stored in the settings, "
        + "\"unsync\", outranks it (kept in " + QDir(h.app_home()).filePath("manager.db").toStdString();
    EXPECT_EQ(logs.count(spdlog::level::warn, said), 1);

    // The same value in both places, or none in config.ini: nothing to say.
    LogCapture quiet;
    options().set("deletion_behavior", "unsync", Setter::Local);
    h.restart();
    EXPECT_EQ(quiet.count(spdlog::level::warn, "deletion_behavior"), 0);
}

// Until the user chooses, config.ini's value is the one in force, however
// many runs go by; from the user's choice on, that choice outranks it.
TEST(Settings, AConfigFileDeletionBehaviorHoldsUntilTheUserChooses)
{
    ManagerHome h;
    const auto from_file = [] {
        options().set("deletion_behavior", "delete_server", Setter::Local,
            Options::Source::from_file(get_config_path()));
    };
    from_file();
    for (int run = 0; run < 2; ++run) {
        Manager& m = run == 0 ? h.manager() : h.restart();
        EXPECT_EQ(m.get_deletion_behavior(), DelAction::DEL_SERVER) << "run " << run;
        EXPECT_EQ(options().entry("deletion_behavior")->setter, Setter::Local) << "run " << run;
        // Restoring must not copy the file's value into the database. Once stored it would count
        // as the user's choice and outrank any later edit of config.ini.
        EXPECT_FALSE(m.get_config("deletion_behavior")) << "run " << run;
    }

    h.manager().set_deletion_behavior(DelAction::UNSYNC);
    // UNSYNC is also the default, yet it is stored, because it differs from the "delete_server" in
    // force. What counts is the change from the current value, not from the default.
    EXPECT_EQ(h.manager().get_config("deletion_behavior"), "unsync");
    h.close();
    // The file's value is offered again before the new manager is built, so that the stored choice
    // has something to outrank.
    from_file();
    Manager& m = h.manager();
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::UNSYNC);
    EXPECT_EQ(options().entry("deletion_behavior")->setter, Setter::Manual);
}

TEST(Settings, TheDefaultsOfAFreshHome)
{
    ManagerHome h;
    Manager& m = h.manager();
    // A time-based UUID in hexadecimal without hyphens: 12 digits, the version digit 1, 3 digits,
    // a variant digit from 8 to b and 15 more, which makes 32.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{12}1[0-9a-f]{3}[89ab][0-9a-f]{15}$")
                    .match(m.device_id())
                    .hasMatch());
    EXPECT_TRUE(m.get_direct_edit_auto_lock());
    EXPECT_FALSE(m.use_light_icons());
    EXPECT_FALSE(m.get_auto_update()); // not packaged
    EXPECT_EQ(m.get_update_channel(), "centralized");
    EXPECT_EQ(m.get_log_level(), "DEBUG");
    EXPECT_FALSE(m.old_version());
    EXPECT_FALSE(m.preferences_metrics_chosen());
}

TEST(Settings, SetConfigStoresOnlyARealChange)
{
    ManagerHome h;
    Manager& m = h.manager();
    LogCapture logs;
    // An unknown name is logged and dropped. It neither throws nor leaves a row in the database.
    m.set_config("no_such_option", QStringLiteral("x"));
    EXPECT_FALSE(m.get_config("no_such_option"));
    EXPECT_GE(logs.count(spdlog::level::warn, "no_such_option"), 1);

    // The current value: the setter becomes the user's, nothing is stored.
    m.set_config("delay", 30);
    EXPECT_FALSE(m.get_config("delay"));
    EXPECT_EQ(options().entry("delay")->setter, Setter::Manual);

    m.set_config("delay", 45);
    // Values are stored as text: the number 45 becomes "45" and the boolean true becomes "1".
    EXPECT_EQ(m.get_config("delay"), "45");
    m.set_config("ssl_no_verify", true);
    EXPECT_EQ(m.get_config("ssl_no_verify"), "1");

    // Refused by the option's check: "rollback" is no deletion behaviour to keep.
    m.set_deletion_behavior(DelAction::ROLLBACK);
    EXPECT_FALSE(m.get_config("deletion_behavior"));
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::UNSYNC);
    m.set_deletion_behavior(DelAction::DEL_SERVER);
    EXPECT_EQ(m.get_config("deletion_behavior"), "delete_server");
    // A refused value must leave the earlier choice alone, both in the database and in force,
    // rather than clear it or fall back to the default.
    m.set_deletion_behavior(DelAction::ROLLBACK);
    EXPECT_EQ(m.get_config("deletion_behavior"), "delete_server");
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::DEL_SERVER);
}

TEST(Settings, LegacySettingsAreMigratedAtStart)
{
    struct Case
    {
        const char* what;
        const char* key;
        const char* value;
        bool synchronization;
        bool key_kept;
    };
    // For the old switch, "0" means off and any other text tried here means on; its key is removed
    // once read. For a stored version the limit lies between 5.2.1, which still turns
    // synchronization on, and 5.2.2, which does not. That key stays.
    for (const Case& c :
        { Case { "legacy switch off", "synchronization_enabled", "0", false, false },
            Case { "legacy switch on", "synchronization_enabled", "1", true, false },
            Case { "legacy switch other text", "synchronization_enabled", "yes", true, false },
            Case { "from 5.2.1", "client_version", "5.2.1", true, true },
            Case { "from 4.4.0", "client_version", "4.4.0", true, true },
            Case { "from 5.2.2", "client_version", "5.2.2", false, true },
            Case { "fresh", "", "", false, false } }) {
        SCOPED_TRACE(c.what);
        ManagerHome h;
        if (*c.key)
            store(h, c.key, c.value);
        Manager& m = h.manager();
        EXPECT_EQ(feature().synchronization(), c.synchronization);
        EXPECT_EQ(m.get_config(c.key).has_value(), c.key_kept);
        // Only a switch that was turned on is written to config.ini. An off switch equals the
        // default and stays out of the file.
        EXPECT_EQ(config_ini("feature_synchronization"),
            c.synchronization ? std::optional<Value>(Value(true)) : std::nullopt);
    }
}

TEST(Settings, PackagedBuildsMigrateTheChannelAndRecordTheVersion)
{
    struct Case
    {
        std::optional<QString> beta;
        QString channel;
    };
    // With "1" the channel becomes beta; with "0" or no stored key it is centralized. In all three
    // cases the old key is absent afterwards.
    for (const Case& c : { Case { QStringLiteral("0"), "centralized" },
             Case { QStringLiteral("1"), "beta" }, Case { std::nullopt, "centralized" } }) {
        SCOPED_TRACE(c.beta.value_or("none").toStdString());
        ManagerHome h(packaged());
        if (c.beta)
            store(h, "beta_channel", *c.beta);
        store(h, "client_version", "5.2.5");
        Manager& m = h.manager();
        EXPECT_EQ(options().get_text("channel"), c.channel);
        EXPECT_EQ(options().entry("channel")->setter, Setter::Local);
        EXPECT_FALSE(m.get_config("beta_channel"));
        // The previous version has to be read before the current one overwrites it: old_version()
        // still gives 5.2.5 while the database already holds the running version.
        EXPECT_EQ(m.old_version(), QStringLiteral("5.2.5"));
        EXPECT_EQ(m.get_config("client_version"), m.version());
        EXPECT_EQ(m.get_config("direct_edit_auto_lock"), "1");
        EXPECT_TRUE(m.get_auto_update());
    }
}

TEST(Settings, TheFileLogLevelDependsOnTheBuild)
{
    struct Case
    {
        bool frozen;
        QString version;
        QString expected;
    };
    for (const Case& c : { Case { true, "5.3.0", "WARNING" }, Case { true, "5.3.0.7", "DEBUG" },
             Case { false, "5.3.0", "DEBUG" } }) {
        SCOPED_TRACE(c.version.toStdString());
        Options::Environment environment = packaged(c.version);
        environment.frozen = c.frozen;
        ManagerHome h(environment);
        store(h, "log_level_file", "WARNING");
        Manager& m = h.manager();
        EXPECT_EQ(m.get_log_level(), c.expected);
        EXPECT_EQ(options().get_text("log_level_file"), c.expected);
    }
}

TEST(Settings, TheConsentFileSetsTheMetricsChoices)
{
    ManagerHome h;
    QFile file(QDir(h.app_home()).filePath("metrics.state"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("analytics\n");
    // Closing flushes the text to disk, which must happen before the manager is built and reads
    // the file.
    file.close();
    Manager& m = h.manager();
    EXPECT_TRUE(m.preferences_metrics_chosen());
    EXPECT_TRUE(options().get_bool("use_analytics"));
    // Crash reports stay on outside a packaged release build.
    EXPECT_TRUE(options().get_bool("use_sentry"));
}

TEST(Features, ASwitchIsSavedAndAnnounced)
{
    ManagerHome h;
    Manager& m = h.manager();
    QSignalSpy updates(&m, &Manager::featureUpdate);
    // The unknown name is rejected before anything else happens: no signal is emitted and
    // config.ini is not even created.
    EXPECT_THROW(m.set_feature_state("no_such_feature", true), KeyError);
    EXPECT_EQ(updates.count(), 0);
    EXPECT_FALSE(QFileInfo::exists(get_config_path()));

    m.set_feature_state("direct_transfer", false);
    EXPECT_FALSE(m.get_feature_state("direct_transfer"));
    EXPECT_EQ(updates.count(), 1);
    EXPECT_EQ(config_ini("feature_direct_transfer"), Value(false));

    // The server's switch goes into config.ini too, for the next start; the
    // features still at their defaults stay out of it.
    m.set_feature_state("s3", true, Setter::Server);
    EXPECT_TRUE(feature().s3());
    EXPECT_EQ(config_ini("feature_s3"), Value(true));
    // Saving the second switch must keep the first one, which was written by an earlier call.
    EXPECT_EQ(config_ini("feature_direct_transfer"), Value(false));
    EXPECT_EQ(config_ini("feature_tasks_management"), std::nullopt);
    EXPECT_EQ(updates.count(), 2);
}

// ----------------------------------------------------------------- proxy

TEST(Proxy, AProxyThatOneServerRefusesChangesNothing)
{
    ManagerHome h;
    qmfake::FakeServer second;
    qmfake::FakeServer third;
    Manager& m = h.manager();
    // The manager owns these engines and the pointers only observe them. A pointer is dead once
    // its engine is unbound or the manager restarts.
    std::vector<Engine*> engines;
    engines.push_back(&m.bind_server(h.folder("A"), h.server().url(), "Administrator",
        "Administrator", std::nullopt, std::nullopt, false));
    engines.push_back(&m.bind_server(h.folder("B"), second.url(), "Administrator", "Administrator",
        std::nullopt, std::nullopt, false));
    engines.push_back(&m.bind_server(h.folder("C"), third.url(), "Administrator", "Administrator",
        std::nullopt, std::nullopt, false));
    const auto before = engines.front()->remote()->client().proxies();
    const auto none = std::make_shared<NoProxy>();
    // If the engines already used the settings of the new proxy, the checks that nothing changed
    // would prove nothing.
    ASSERT_NE(before, none->settings());

    // One server is out of reach: nobody moves to the new proxy.
    quarmo::close_idle_connections();
    second.stop();
    EXPECT_EQ(m.set_proxy(none), "PROXY_INVALID");
    // The other two servers do answer, and their engines must keep the old proxy as well. So every
    // server has to be checked before any engine is changed.
    for (Engine* engine : engines)
        EXPECT_EQ(engine->remote()->client().proxies(), before);
    EXPECT_EQ(m.proxy()->category(), "System");
    EXPECT_EQ(m.get_config("proxy_config").value_or("System"), "System");

    // Every server reached: all of them, and the stored setting, change.
    m.unbind_engine(engines[1]->uid());
    // The engine went with the unbinding, so its pointer is removed before the loop below would
    // use it.
    engines.erase(engines.begin() + 1);
    EXPECT_EQ(m.set_proxy(none), "");
    for (Engine* engine : engines)
        EXPECT_EQ(engine->remote()->client().proxies(), none->settings());
    EXPECT_EQ(m.get_config("proxy_config"), "None");
    EXPECT_EQ(h.restart().proxy()->category(), "None");
    // The two extra servers are declared after the home and so are destroyed before it. Closing
    // the manager here ends its engines while the servers they talk to still exist.
    h.close();
    quarmo::close_idle_connections();
    third.stop();
}

TEST(Proxy, AProxyServerOptionIsStoredAsAManualProxy)
{
    ManagerHome h;
    options().set("proxy_server", "proxy.example:3128", Setter::Cli);
    Manager& m = h.manager();
    EXPECT_EQ(m.proxy()->category(), "Manual");
    EXPECT_EQ(std::dynamic_pointer_cast<const ManualProxy>(m.proxy())->url(),
        "http://proxy.example:3128");
    // The stored address is a secret: never in clear.
    const auto stored = m.get_config("proxy_url");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("proxy.example"));
}

} // namespace
} // namespace qferrow
