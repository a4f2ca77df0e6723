// The options table: setter ranks, typing, checkers, callbacks, feature
// mirrors, text forms and the server's limits.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include "qferrow/behavior.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/state.h"
#include "support/temp_home.h"

#include "log_capture.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::TempHome;

namespace {

const Setter ALL_SETTERS[]
    = { Setter::Default, Setter::Server, Setter::Local, Setter::Cli, Setter::Manual };

const QStringList DEFAULT_SUFFIXES { ".bak", ".crdownload", ".dwl", ".dwl2", ".idlk", ".lnk",
    ".lock", ".qmpart", ".part", ".partial", ".swp", ".tmp", "~" };

Options::Environment dev_build()
{
    Options::Environment env;
    env.frozen = false;
    return env;
}

Options::Environment packaged(const QString& version)
{
    Options::Environment env;
    env.frozen = true;
    env.version = version;
    return env;
}

} // namespace

TEST(Options, TableHoldsEveryOptionInItsOrderWithItsDefault)
{
    Options opts(dev_build());
    QStringList names;
    for (const auto& e : opts.entries())
        names << e.name;
    const QStringList expected { "analytics_endpoint", "analytics_property_id", "big_file",
        "browser_startup_page", "ca_bundle", "cert_file",
        "cert_key_file", "channel", "chunk_limit", "chunk_size", "chunk_upload", "client_version",
        "custom_metrics", "custom_metrics_poll_interval", "database_batch_size", "debug",
        "debug_pydev", "delay", "deletion_behavior", "direct_transfer_file_upper_limit",
        "direct_transfer_folder_upper_limit", "disabled_file_integrity_check",
        "disallowed_types_for_dt", "dt_hide_personal_space", "findersync_batch_size",
        "feature_systray_history", "force_locale", "handshake_timeout", "home", "ignored_files",
        "ignored_prefixes", "ignored_suffixes", "is_alpha", "is_frozen", "light_icons", "locale",
        "log_level_console", "log_level_file", "max_errors", "qmferrow_home", "nofscheck",
        "oauth2_authorization_endpoint", "oauth2_client_id", "oauth2_client_secret",
        "oauth2_openid_configuration_url", "oauth2_scope", "oauth2_redirect_uri",
        "oauth2_token_endpoint", "protocol_url", "proxy_key_suffix", "proxy_server", "remote_repo", "res_dir",
        "session_uid", "shared_folder_navigation", "ssl_no_verify", "ssl_pinned_keys", "startup_page", "sync_and_quit",
        "sync_root_max_level", "synchronization_enabled", "system_wide", "theme", "timeout",
        "tmp_file_limit", "update_check_delay", "update_site_url", "use_analytics",
        "use_idempotent_requests", "use_sentry", "xxx_broken_update", "feature_auto_update",
        "feature_synchronization", "feature_direct_edit", "feature_direct_transfer",
        "feature_document_type_selection", "feature_tasks_management", "feature_s3" };
    EXPECT_EQ(names, expected);

    EXPECT_EQ(opts.get_int("big_file"), 300);
    EXPECT_EQ(opts.get_decimal("tmp_file_limit"), 10.0);
    EXPECT_TRUE(opts.get("tmp_file_limit").is_decimal());
    EXPECT_EQ(opts.get_list("ignored_suffixes"), DEFAULT_SUFFIXES);
    EXPECT_EQ(opts.get_list("ignored_prefixes"),
        QStringList({ ".", "desktop.ini", "icon\r", "thumbs.db", "~$" }));
    EXPECT_TRUE(opts.get("home").is_path());
    EXPECT_EQ(
        opts.get_text("qmferrow_home"), QDir(opts.get_text("home")).filePath(".quarmo-ferrow"));
    EXPECT_TRUE(opts.get_text("update_site_url").startsWith("https://"));
    EXPECT_TRUE(opts.get_text("update_site_url").endsWith("/static/ferrow-updates"));
    EXPECT_EQ(opts.get_text("log_level_console"), "WARNING");
    EXPECT_EQ(opts.get_text("log_level_file"), "DEBUG");
    EXPECT_FALSE(opts.get_bool("is_frozen"));
    EXPECT_EQ(opts.get_text("session_uid").size(), 36);
    EXPECT_FALSE(opts.get_optional_text("force_locale").has_value());
    EXPECT_TRUE(opts.get("no_such_option").is_null());
    EXPECT_FALSE(opts.has("Delay")); // reads take the exact name

    Options release(packaged("5.6.1"));
    EXPECT_EQ(release.get_text("log_level_file"), "INFO");
    EXPECT_FALSE(release.get_bool("is_alpha"));
    Options alpha(packaged("5.6.1.25"));
    EXPECT_EQ(alpha.get_text("log_level_file"), "DEBUG");
    EXPECT_TRUE(alpha.get_bool("is_alpha"));
}

// Who may replace whom, and what an equal value does, for every pair of setters.
TEST(Options, SetterRanksForEveryPair)
{
    for (Setter first : ALL_SETTERS) {
        for (Setter second : ALL_SETTERS) {
            SCOPED_TRACE(
                setter_name(first).toStdString() + " then " + setter_name(second).toStdString());
            const bool outranks = static_cast<int>(second) >= static_cast<int>(first);
            {
                Options opts(dev_build());
                int calls = 0;
                opts.set_callback("delay", [&calls](const Value&, Setter) { ++calls; });
                opts.set("delay", 10, first);
                LogCapture logs;
                opts.set("delay", 20, second);
                const auto entry = *opts.entry("delay");
                EXPECT_EQ(entry.value, Value(outranks ? 20 : 10));
                EXPECT_EQ(entry.setter, outranks ? second : first);
                EXPECT_EQ(calls, outranks ? 2 : 1);
                // A lower setter changes nothing and says nothing.
                EXPECT_EQ(logs.records().empty(), !outranks);
            }
            {
                // Equal values: only "local" and "manual" take the entry over.
                Options opts(dev_build());
                int calls = 0;
                opts.set_callback("delay", [&calls](const Value&, Setter) { ++calls; });
                opts.set("delay", 10, first);
                const int before = calls;
                opts.set("delay", 10, second);
                const bool takes_over
                    = outranks && (second == Setter::Local || second == Setter::Manual);
                EXPECT_EQ(opts.entry("delay")->setter, takes_over ? second : first);
                EXPECT_EQ(calls - before, takes_over ? 1 : 0);
            }
        }
    }
}

TEST(Options, LocalValueEqualToTheDefaultIsStoredLoggedAndCalledBack)
{
    Options opts(dev_build());
    Value seen;
    opts.set_callback("delay", [&seen](const Value& v, Setter) { seen = v; });
    LogCapture logs;
    opts.set("delay", 30, Setter::Local);
    EXPECT_EQ(opts.entry("delay")->setter, Setter::Local);
    EXPECT_EQ(seen, Value(30));
    EXPECT_EQ(logs.infos(),
        QStringList({ "Option 'delay' updated: 30 -> 30 [local]", "Options(delay[local]=30)" }));
}

struct TypingCase
{
    const char* name;
    const char* option;
    Value given;
    Value expected; // null: the kind is refused
};

TEST(Options, TypingOfGivenValues)
{
    const TypingCase cases[] = {
        { "integer from text", "delay", Value("42"), Value(42) },
        // Negative integers on an option that takes them: delays have a range.
        { "integer from padded text", "feature_systray_history", Value(" -7 "), Value(-7) },
        { "integer from a decimal, cut toward zero", "delay", Value(4.9), Value(4) },
        { "integer from a negative decimal", "feature_systray_history", Value(-4.9), Value(-4) },
        { "integer from a boolean", "delay", Value(true), Value(1) },
        { "integer from config text 1", "delay", Value::from_text("1"), Value(1) },
        { "integer from config text 2.5", "delay", Value::from_text("2.5"), Value(2) },
        { "integer from words", "delay", Value("soon"), Value() },
        { "integer from a list", "delay", Value::list({ "1" }), Value() },
        { "decimal from an integer", "tmp_file_limit", Value(5), Value(5.0) },
        { "decimal from text", "tmp_file_limit", Value::from_text("5"), Value(5.0) },
        { "decimal from config text", "tmp_file_limit", Value::from_text("2.5"), Value(2.5) },
        { "boolean from 'false'", "debug", Value("false"), Value(false) },
        { "boolean from 'FALSE' typed", "chunk_upload", Value::from_text("FALSE"), Value(false) },
        { "boolean from '0'", "chunk_upload", Value("0"), Value(false) },
        { "boolean from 'off'", "chunk_upload", Value("off"), Value(false) },
        { "boolean from 'no'", "chunk_upload", Value("no"), Value(false) },
        { "boolean from 'Oui'", "debug", Value("Oui"), Value(true) },
        { "boolean from 0", "chunk_upload", Value(0), Value(false) },
        { "boolean from 2", "debug", Value(2), Value(true) },
        { "boolean from other words", "debug", Value("maybe"), Value() },
        { "boolean from a multi-line 'false'", "chunk_upload", Value::from_text("\nfalse"),
            Value() },
        { "text keeps a typed 'no'", "locale", Value::from_text("no"), Value("no") },
        { "text keeps a typed 'None'", "force_locale", Value::from_text("None"), Value("None") },
        { "text keeps a typed version", "client_version", Value::from_text("5.2"), Value("5.2") },
        { "text refuses a boolean", "locale", Value(false), Value() },
        { "bytes decode as UTF-8", "remote_repo", Value(QByteArray("d\xc3\xa9p\xc3\xb4t")),
            Value(QString::fromUtf8("d\xc3\xa9p\xc3\xb4t")) },
        { "list merges into a sorted union", "ignored_suffixes", Value::list({ ".new", ".bak" }),
            Value::tuple([] {
                QStringList all = DEFAULT_SUFFIXES;
                all << ".new";
                all.sort();
                return all;
            }()) },
        { "typed lines replace the items", "ignored_suffixes", Value::from_text("\n.b\n.a"),
            Value::tuple({ ".a", ".b" }) },
        { "a mapping is refused", "delay", Value::from_json(QJsonObject { { "a", 1 } }), Value() },
    };
    for (const TypingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options opts(dev_build());
        const Value before = opts.get(c.option);
        if (!c.expected.is_null()) {
            opts.set(c.option, c.given, Setter::Manual);
            EXPECT_EQ(opts.get(c.option), c.expected) << opts.get(c.option).repr().toStdString();
            continue;
        }
        // From a file the wrong kind is an error naming the source ...
        try {
            opts.set(c.option, c.given, Setter::Local,
                Options::Source::from_file("/etc/x.ini", "features"));
            ADD_FAILURE() << "no error";
        } catch (const TypeError& error) {
            EXPECT_TRUE(error.text().startsWith(
                QStringLiteral("The type of the '%1' option is ").arg(c.option)))
                << error.what();
            EXPECT_TRUE(
                error.text().endsWith(" is required. From '/etc/x.ini', section [features]."))
                << error.what();
        }
        // ... from the server only a warning.
        LogCapture logs;
        opts.set(c.option, c.given, Setter::Server, Options::Source::lenient());
        ASSERT_EQ(logs.warnings().size(), 1);
        EXPECT_TRUE(logs.warnings()[0].startsWith("The type of the "));
        EXPECT_EQ(opts.get(c.option), before);
        EXPECT_EQ(opts.entry(c.option)->setter, Setter::Default);
    }
}

TEST(Options, KindMismatchTexts)
{
    Options opts(dev_build());
    try {
        opts.set("delay", "soon", Setter::Local,
            Options::Source::from_file("/a/config.ini", "features"));
        FAIL();
    } catch (const TypeError& error) {
        EXPECT_EQ(error.text(),
            "The type of the 'delay' option is text, while integer is required. "
            "From '/a/config.ini', section [features].");
    }
    opts.set("force_locale", "fr", Setter::Manual);
    try {
        opts.set("force_locale", Value(), Setter::Manual);
        FAIL();
    } catch (const TypeError& error) {
        EXPECT_EQ(
            error.text(), "The type of the 'force_locale' option is null, while text is required.");
    }
    EXPECT_EQ(opts.get_text("force_locale"), "fr");
}

TEST(Options, NamesAreNormalisedAndUnknownOnesReported)
{
    Options opts(dev_build());
    opts.set("Feature-S3", true, Setter::Server);
    EXPECT_EQ(opts.entry("feature_s3")->setter, Setter::Server);
    EXPECT_TRUE(opts.feature().s3());
    opts.set("feature.synchronization", true, Setter::Manual);
    EXPECT_TRUE(opts.feature().synchronization());

    LogCapture logs;
    for (const char* ignored : { "file", "command", "password", "username", "quarmo_url",
             "remote_root", "local_folder", "log_filename", "original_version" })
        opts.set(ignored, "x", Setter::Cli);
    EXPECT_TRUE(logs.records().empty());

    opts.set("no-such", 1, Setter::Cli, Options::Source::lenient());
    EXPECT_EQ(logs.warnings(), QStringList { "'no_such' is not a recognized parameter." });
    try {
        opts.set("nope", 1, Setter::Local, Options::Source::from_file("/c.ini"));
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.text(), "'nope' is not a recognized parameter. From '/c.ini'.");
    }
    EXPECT_THROW(opts.assign("nope", 1), RuntimeError);
    opts.assign("light_icons", true); // an option, although the command line passes it too
    EXPECT_TRUE(opts.get_bool("light_icons"));
}

struct CheckerCase
{
    const char* option;
    Value given;
    bool accepted;
    Value stored; // when accepted
    const char* refusal; // the checker's text when refused
};

TEST(Options, CheckersAcceptConvertOrRefuse)
{
    TempHome tmp;
    const QString bundle = tmp.write("ca/bundle.pem", "x");
    const CheckerCase cases[] = {
        { "chunk_size", 5120, true, 5120, nullptr },
        { "chunk_size", 5121, false, {},
            "Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 5121)" },
        { "chunk_size", 0, false, {},
            "Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got 0)" },
        { "chunk_limit", 0, false, {}, "Chunk limit must be above 0 (got 0)" },
        { "sync_root_max_level", 4, true, 4, nullptr },
        { "sync_root_max_level", "3", true, 3, nullptr },
        { "sync_root_max_level", 5, false, {},
            "'sync_root_max_level' must be between 0 and 4 (inclusive)." },
        { "tmp_file_limit", 5, true, 5.0, nullptr },
        { "tmp_file_limit", 0, false, {}, "Temporary file limit must be above 0" },
        { "direct_transfer_file_upper_limit", -1, false, {},
            "'direct_transfer_file_upper_limit' must be 0 or a positive integer" },
        { "direct_transfer_folder_upper_limit", -1, false, {},
            "'direct_transfer_folder_upper_limit' must be 0 or a positive integer" },
        { "direct_transfer_folder_upper_limit", 100, true, 100, nullptr },
        { "deletion_behavior", "delete_server", true, "delete_server", nullptr },
        { "deletion_behavior", "rollback", false, {}, "Unknown deletion behavior 'rollback'" },
        { "client_version", "4.1.9", false, {},
            "Downgrade to version '4.1.9' is not possible. It must be >= '4.2.0'." },
        { "client_version", "4.2.0", true, "4.2.0", nullptr },
        { "client_version", "10.1", true, "10.1", nullptr },
        { "ca_bundle", "/no/such/bundle", false, {}, "'/no/such/bundle' does not exist" },
        { "ca_bundle", tmp.path() + "/ca/../ca", true, Value::path(tmp.file("ca")), nullptr },
        { "cert_file", tmp.path() + "/ca", false, {}, nullptr },
        { "cert_file", bundle, true, bundle, nullptr },
        { "use_sentry", false, false, {},
            "Sentry is forcibly enabled on alpha versions or when the app is ran from sources" },
    };
    for (const CheckerCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + c.given.repr().toStdString());
        Options opts(dev_build());
        const Value before = opts.get(c.option);
        LogCapture logs;
        // Refusals are reported even for a setter too low to replace the entry.
        opts.set(c.option, c.given, c.accepted ? Setter::Manual : Setter::Default);
        if (c.accepted) {
            EXPECT_EQ(opts.get(c.option), c.stored) << opts.get(c.option).repr().toStdString();
            EXPECT_TRUE(logs.warnings().isEmpty());
            continue;
        }
        EXPECT_EQ(opts.get(c.option), before);
        const QStringList warnings = logs.warnings();
        ASSERT_EQ(warnings.size(), 2) << warnings.join('|').toStdString();
        if (c.refusal) {
            EXPECT_EQ(warnings[0], c.refusal);
        }
        EXPECT_EQ(warnings[1],
            QStringLiteral("Callback check for '%1' denied modification. Value is still %2.")
                .arg(c.option, before.repr()));
    }
    // A value the checker cannot judge is a kind mismatch.
    Options opts(dev_build());
    EXPECT_THROW(opts.set("client_version", 5, Setter::Local, Options::Source::from_file("/c.ini")),
        TypeError);
}

TEST(Options, UseSentryChangesOnlyInAPackagedRelease)
{
    for (const auto& [env, accepted] : { std::pair { dev_build(), false },
             std::pair { packaged("5.6.1.25"), false }, std::pair { packaged("5.6.1"), true } }) {
        Options opts(env);
        opts.set("use_sentry", false, Setter::Manual);
        EXPECT_EQ(opts.get_bool("use_sentry"), !accepted) << env.version.toStdString();
    }
}

TEST(Options, CallbacksRunOncePerStoredChangeOutsideTheLock)
{
    Options opts(dev_build());
    std::vector<std::pair<Value, Setter>> calls;
    // A callback may read and write the table: it runs after the store, unlocked.
    opts.set_callback("delay", [&](const Value& value, Setter setter) {
        calls.emplace_back(value, setter);
        EXPECT_EQ(opts.get("delay"), value);
        opts.set("timeout", value, Setter::Manual);
    });
    opts.set("delay", 45, Setter::Local);
    opts.set("delay", 45, Setter::Cli); // equal: nothing
    opts.set("delay", 50, Setter::Server); // outranked: nothing
    opts.set("delay", 60, Setter::Manual);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, Value(45));
    EXPECT_EQ(calls[0].second, Setter::Local);
    EXPECT_EQ(calls[1].first, Value(60));
    EXPECT_EQ(opts.get_int("timeout"), 60);

    LogCapture logs;
    opts.set("deletion_behavior", "delete_server", Setter::Manual);
    EXPECT_TRUE(logs.infos().contains("Deletion behavior set to 'delete_server'"));
}

TEST(Options, FeatureMirrorsFollowTheRanks)
{
    Options opts(dev_build());
    EXPECT_EQ(Feature::names(),
        QStringList({ "auto_update", "synchronization", "direct_edit", "direct_transfer",
            "document_type_selection", "tasks_management", "s3" }));
    EXPECT_TRUE(opts.feature().direct_edit());
    EXPECT_FALSE(opts.feature().synchronization());
    EXPECT_THROW(opts.feature().get("teleport"), KeyError);

    opts.set("feature_direct_edit", false, Setter::Server);
    EXPECT_FALSE(opts.feature().direct_edit());
    opts.set("feature_direct_edit", true, Setter::Manual);
    opts.set("feature_direct_edit", false, Setter::Server);
    EXPECT_TRUE(opts.feature().direct_edit());
    EXPECT_TRUE(opts.feature().get("direct_edit"));

    Options::Environment env = dev_build();
    env.disabled_features = QStringList { "s3" };
    Options locked(env);
    LogCapture logs;
    locked.set("feature.s3", true, Setter::Manual);
    EXPECT_EQ(logs.warnings(), QStringList { "'feature_s3' cannot be changed." });
    EXPECT_FALSE(locked.feature().s3());
    EXPECT_FALSE(locked.get_bool("feature_s3"));
}

TEST(Options, FormerSynchronizationOptionKeepsItsSetter)
{
    Options opts(dev_build());
    LogCapture logs;
    opts.set("synchronization_enabled", true, Setter::Local);
    EXPECT_TRUE(
        logs.warnings().contains("The option is deprecated since 5.2.0 and will be removed "
                                 "in a future release. Use 'feature.synchronization' instead."));
    const auto mirror = *opts.entry("feature_synchronization");
    EXPECT_EQ(mirror.value, Value(true));
    EXPECT_EQ(mirror.setter, Setter::Local);
    EXPECT_TRUE(opts.feature().synchronization());
    opts.set("feature_synchronization", false, Setter::Server);
    EXPECT_TRUE(opts.feature().synchronization());

    // The user's own choice is not overridden by the former name in a file.
    Options user(dev_build());
    user.set("feature_synchronization", false, Setter::Manual);
    user.set("synchronization_enabled", true, Setter::Local);
    EXPECT_FALSE(user.feature().synchronization());
    EXPECT_EQ(user.entry("feature_synchronization")->setter, Setter::Manual);
}

TEST(Options, TheServerCannotTouchTrustProxiesFoldersOrOAuth2)
{
    Options opts(dev_build());
    const QString home = opts.get_text("qmferrow_home");
    LogCapture logs;
    QJsonObject config { { "ssl_no_verify", true }, { "proxy_server", "http://evil:3128" },
        { "qmferrow_home", "/tmp/elsewhere" }, { "update_site_url", "https://evil/" },
        { "oauth2_redirect_uri", "https://evil/catch" }, { "delay", 45 },
        { "analytics_endpoint", "https://evil/collect" }, { "analytics_property_id", "UA-1-1" },
        { "ignored_suffixes", QJsonArray { ".new", ".bak" } }, { "behavior", QJsonObject {} },
        { "bogus", 1 } };
    opts.update(config, Setter::Server, Options::Source::lenient());
    EXPECT_FALSE(opts.get_bool("ssl_no_verify"));
    EXPECT_TRUE(opts.get("proxy_server").is_null());
    EXPECT_EQ(opts.get_text("qmferrow_home"), home);
    // The server's own endpoints are checked against its address by the poller.
    EXPECT_EQ(opts.get_text("oauth2_redirect_uri"), "qmferrow://authorize");
    EXPECT_TRUE(opts.get_text("analytics_endpoint").startsWith("https://www.google-analytics.com/"));
    EXPECT_NE(opts.get_text("analytics_property_id"), "UA-1-1");
    EXPECT_EQ(opts.get_int("delay"), 45);
    EXPECT_EQ(opts.get_list("ignored_suffixes").size(), DEFAULT_SUFFIXES.size() + 1);
    const QStringList warnings = logs.warnings();
    EXPECT_TRUE(warnings.contains("'ssl_no_verify' cannot be set by the server."));
    EXPECT_TRUE(warnings.contains("'bogus' is not a recognized parameter."));
    EXPECT_TRUE(warnings.contains("'behavior' is not a recognized parameter."));

    // The same options from a local source are taken.
    opts.set("ssl_no_verify", true, Setter::Local);
    EXPECT_TRUE(opts.get_bool("ssl_no_verify"));
}

TEST(Options, UpdateTakesPairsAndMappingsInOrder)
{
    Options opts(dev_build());
    opts.update(
        { { "delay", 10 }, { "delay", 20 }, { "locale", Value::from_text("fr") } }, Setter::Cli);
    EXPECT_EQ(opts.get_int("delay"), 20);
    EXPECT_EQ(opts.entry("locale")->setter, Setter::Cli);
    opts.update(
        QVariantMap { { "timeout", 5 }, { "debug", true }, { "file", "x.txt" } }, Setter::Cli);
    EXPECT_EQ(opts.get_int("timeout"), 5);
    EXPECT_TRUE(opts.get_bool("debug"));
}

TEST(Options, TextFormsMaskTheSecrets)
{
    Options opts(dev_build());
    EXPECT_TRUE(opts.listing().startsWith(
        "Options(analytics_endpoint[default]='https://www.google-analytics.com/collect', "
        "analytics_property_id[default]='UA-81135-23', "
        "big_file[default]=300, browser_startup_page[default]='ferrow_browser_login.jsp', "
        "ca_bundle[default]=None, "));
    EXPECT_TRUE(opts.listing().contains("tmp_file_limit[default]=10.0, "));
    EXPECT_TRUE(
        opts.listing().contains("disallowed_types_for_dt[default]=('Domain', 'Section'), "));
    EXPECT_TRUE(opts.listing().contains("oauth2_client_secret[default]=*********, "));
    EXPECT_TRUE(opts.listing().endsWith("feature_s3[default]=False)"));
    EXPECT_EQ(opts.short_listing(), "Options()");

    LogCapture logs;
    opts.set("delay", 45, Setter::Local);
    opts.set("proxy_server", "http://user:hunter2@proxy:3128", Setter::Cli);
    opts.set("oauth2_client_secret", "s3cr3t", Setter::Manual);
    EXPECT_EQ(opts.short_listing(),
        "Options(delay[local]=45, oauth2_client_secret[manual]=*********, "
        "proxy_server[cli]=*********)");
    EXPECT_TRUE(
        logs.infos().contains("Option 'proxy_server' updated: ********* -> ********* [cli]"));
    for (const auto& record : logs.records()) {
        EXPECT_FALSE(record.text.contains("hunter2")) << record.text.toStdString();
        EXPECT_FALSE(record.text.contains("s3cr3t")) << record.text.toStdString();
    }
    EXPECT_FALSE(opts.listing().contains("hunter2"));
}

TEST(Options, ProcessWideInstanceAndIfFrozen)
{
    int runs = 0;
    auto op = [&runs](int n) {
        ++runs;
        return n * 2;
    };
    {
        Options::Scoped scoped(dev_build());
        EXPECT_EQ(&options(), &*scoped);
        EXPECT_EQ(&feature(), &scoped->feature());
        EXPECT_FALSE(if_frozen(op, 4).has_value());
        EXPECT_FALSE(if_frozen([] { return true; }));
        EXPECT_FALSE(if_frozen([&runs] { ++runs; }));
        EXPECT_EQ(runs, 0);
        // Inside a packaged build the operation runs.
        options().set("is_frozen", true, Setter::Manual);
        EXPECT_EQ(if_frozen(op, 4), std::optional<int>(8));
        EXPECT_TRUE(if_frozen([&runs] { ++runs; }));
        EXPECT_EQ(runs, 2);
    }
    {
        Options::Scoped packaged_scope(packaged("5.6.1"));
        EXPECT_TRUE(if_frozen([] { return true; }));
    }
    EXPECT_EQ(&options(), &Options::instance());
}

// Each numeric option's range: out of it from a file stops the start with the
// key, value, range and source; from the server it is refused and the old
// value stays; the edges are taken.
TEST(Options, NumericRanges)
{
    struct Case
    {
        const char* option;
        qint64 lowest, highest;
    };
    const Case cases[] = {
        { "delay", 1, 2147483 },
        { "timeout", 1, 2147483 },
        { "handshake_timeout", 1, 2147483 },
        { "custom_metrics_poll_interval", 1, 2147483 },
        { "update_check_delay", 0, 2147483 }, // 0: the default interval
        { "max_errors", 0, 2147483647 },
        { "database_batch_size", 1, 2147483647 },
        { "findersync_batch_size", 1, 2147483647 },
        { "big_file", 1, 2147483647 },
    };
    const auto file = Options::Source::from_file("/a/config.ini", "features");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Options opts(dev_build());
        const Value before = opts.get(c.option);
        for (const qint64 bad : { c.lowest - 1, c.highest + 1, qint64(-5) }) {
            if (bad >= c.lowest && bad <= c.highest)
                continue;
            try {
                opts.set(c.option, Value(QString::number(bad)), Setter::Local, file);
                ADD_FAILURE() << bad << " taken";
            } catch (const RuntimeError& error) {
                EXPECT_EQ(error.text(),
                    QStringLiteral("The value %1 of the '%2' option is out of range: it must be "
                                   "an integer from %3 to %4. From '/a/config.ini', section "
                                   "[features].")
                        .arg(bad)
                        .arg(c.option)
                        .arg(c.lowest)
                        .arg(c.highest));
            }
            LogCapture logs;
            opts.set(c.option, Value(bad), Setter::Server, Options::Source::lenient());
            ASSERT_EQ(logs.warnings().size(), 2);
            EXPECT_TRUE(logs.warnings()[0].contains("is out of range"))
                << logs.warnings()[0].toStdString();
            EXPECT_EQ(logs.warnings()[1],
                QStringLiteral("Refused the new value of '%1'. Value is still %2.")
                    .arg(c.option, before.repr()));
            EXPECT_EQ(opts.get(c.option), before);
            EXPECT_EQ(opts.entry(c.option)->setter, Setter::Default);
        }
        for (const qint64 edge : { c.lowest, c.highest }) {
            opts.set(c.option, Value(edge), Setter::Manual);
            EXPECT_EQ(opts.get_int(c.option), edge);
        }
    }
}

TEST(Options, NumbersTooLargeForAnIntegerSaySo)
{
    Options opts(dev_build());
    const auto file = Options::Source::from_file("/a/config.ini", "features");
    try {
        opts.set("timeout", Value("99999999999999999999"), Setter::Local, file);
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.text(),
            "The value 99999999999999999999 of the 'timeout' option is too large for an integer: "
            "it must be an integer from 1 to 2147483. From '/a/config.ini', section [features].");
    }
    // An integer option without a range says so too.
    try {
        opts.set("feature_systray_history", Value("-99999999999999999999"), Setter::Local, file);
        FAIL();
    } catch (const TypeError& error) {
        EXPECT_EQ(error.text(),
            "The value -99999999999999999999 of the 'feature_systray_history' option is too large "
            "for an integer (at most 9223372036854775807). From '/a/config.ini', section "
            "[features].");
    }
    EXPECT_EQ(opts.get_int("timeout"), 30);
    EXPECT_EQ(opts.get_int("feature_systray_history"), -1);
}

TEST(Options, BehaviorAndState)
{
    Behavior& b = behavior();
    EXPECT_TRUE(b.server_deletion());
    b.set("server_deletion", false);
    EXPECT_FALSE(b.get("server_deletion"));
    EXPECT_THROW(b.set("teleport", true), KeyError);
    b.reset();
    EXPECT_TRUE(b.server_deletion());

    State& s = state();
    EXPECT_FALSE(s.about_to_quit());
    EXPECT_FALSE(s.has_crashed());
    s.set_has_crashed(true);
    s.set_crash_details("trace");
    EXPECT_EQ(s.crash_details(), "trace");
    s.reset();
    EXPECT_TRUE(s.crash_details().isEmpty());
}
