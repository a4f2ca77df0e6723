// The update decision rules and the versions file, as tables.
#include <optional>

#include <gtest/gtest.h>

#include "qferrow/options.h"
#include "qferrow/updater/utils.h"

namespace qferrow {
namespace {

// Checks the decision rules behind the updater without network or threads. parse_versions() turns
// YAML text into a Versions table, and the compatibility, latest-version and status functions then
// read that table together with the options. Many rules are written as rows of inputs and an
// expected answer, run through one function in a loop that names the row when it fails. The
// options are global, so the fixture holds a scope for them, and loops that set options open a new
// scope for each row so that nothing carries over.
class UpdateRulesTest : public ::testing::Test
{
protected:
    Options::Scoped scoped;
};

// ----------------------------------------------------------------- versions file

TEST_F(UpdateRulesTest, ReadsTheVersionsFileAndSkipsWhatCannotBeUsed)
{
    // Two kinds of damage are mixed here. A bad key or type loses the whole entry, while a bad
    // digest loses just the digest: 5.3.0 and 5.3.1 stay listed without checksums.
    const Versions versions = parse_versions(R"(
5.2.0:
  type: release
  min: "2021.1"
  checksum:
    algo: SHA256
    appimage: "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789"
    dmg: ""
5.3.0:
  type: beta
  checksum: {algo: sha1, appimage: "da39a3ee5e6b4b0d3255bfef95601890afd80709"}
5.3.1:
  type: release
  checksum: {appimage: "not hex at all"}
5.4.0:
  type: release/../../etc
latest:
  type: release
"6.0.0; rm -rf /":
  type: release
5.5.0:
  type: release
  checksum: {algo: sha512, exe: ")" + QByteArray(128, 'a') + R"("}
)");
    EXPECT_EQ(versions.keys(), QStringList({ "5.2.0", "5.3.0", "5.3.1", "5.5.0" }))
        << "a type with '/', a key that is no version and an unsafe key are skipped";
    const VersionEntry& first = *versions.find("5.2.0");
    // The algorithm and the digest were written in upper case and are stored in lower case, so
    // later comparisons need not care about case.
    EXPECT_EQ(first.algo, "sha256");
    EXPECT_EQ(first.digest("appimage"),
        "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_TRUE(first.digest("dmg").isEmpty()) << "an empty digest is no installer";
    // The digest is a well-formed one of 40 digits, so it is the algorithm that gets it dropped.
    EXPECT_TRUE(versions.find("5.3.0")->checksums.isEmpty()) << "sha1 is not accepted";
    EXPECT_TRUE(versions.find("5.3.1")->checksums.isEmpty());
    // sha512 is accepted as well, with its 128 hexadecimal digits.
    EXPECT_EQ(versions.find("5.5.0")->digest("exe"), QString(128, 'a'));
}

TEST_F(UpdateRulesTest, MalformedOrOddDocuments)
{
    try {
        // The list opened by '[' is never closed, which makes this a syntax error and not just an
        // odd document.
        parse_versions("5.2.0: {type: release\n  min: [\n");
        FAIL() << "malformed YAML must raise";
    } catch (const UpdateError& error) {
        EXPECT_TRUE(error.text().startsWith("Parsing error: ")) << error.what();
    }
    // Valid YAML that is not a mapping gives an empty table instead of an error, so callers get
    // UpdateError for broken syntax but not for these.
    EXPECT_TRUE(parse_versions("- 5.2.0\n- 5.3.0\n").empty()) << "a list counts as empty";
    EXPECT_TRUE(parse_versions("just text").empty());
    EXPECT_TRUE(parse_versions("").empty());
}

TEST_F(UpdateRulesTest, NamePattern)
{
    // Types such as "release" go through the same pattern as version numbers, and one character is
    // enough.
    for (const char* good : { "5.2.0", "5.4.0-beta1", "release", "a", "1.0+local.2" })
        EXPECT_TRUE(is_safe_version_name(good)) << good;
    // A name must not start with a dot or a dash, and slashes, spaces, quotes, semicolons and
    // non-ASCII letters are refused wherever they stand.
    for (const char* bad : { "", ".5", "-1", "5.2/..", "a b", "x\"y", "5;id", "é" })
        EXPECT_FALSE(is_safe_version_name(bad)) << bad;
    // Each character is allowed; it is the length of 65 that is refused.
    EXPECT_FALSE(is_safe_version_name(QString(65, 'a')));
}

// ----------------------------------------------------------------- PEP 440

TEST_F(UpdateRulesTest, Pep440Order)
{
    // `order` is the sign expected from comparing a with b: -1 when a is older, 0 when they are
    // equal, 1 when a is newer.
    struct Row
    {
        const char* a;
        const char* b;
        int order;
    };
    // Together the rows fix the order dev, alpha, beta, rc, final, post. Missing parts count as
    // zero, so 1.0 equals 1.0.0, and the epoch in 1!1.0 outranks any plain release number.
    const Row rows[] = {
        { "5.9.0", "5.10.0", -1 },
        { "5.4.0-beta1", "5.4.0b1", 0 },
        { "5.4.0b1", "5.4.0", -1 },
        { "5.4.0rc1", "5.4.0b2", 1 },
        { "5.4.0.dev1", "5.4.0a1", -1 },
        { "5.4.0.post1", "5.4.0", 1 },
        { "1.0", "1.0.0", 0 },
        { "1!1.0", "2.0", 1 },
        { "5.4.0+local", "5.4.0", 1 },
    };
    for (const Row& row : rows) {
        const int got = pep440_compare(row.a, row.b);
        // The comparison is read for its sign alone: a result of 7 becomes 1 and -3 becomes -1.
        EXPECT_EQ((got > 0) - (got < 0), row.order) << row.a << " vs " << row.b;
    }
    EXPECT_EQ(pep440_normalize("5.4.0-beta1"), "5.4.0b1");
    EXPECT_EQ(pep440_normalize("5.4.0-RC.2"), "5.4.0rc2");
    // This is why parse_versions() skips an entry whose key is "latest", although the word passes
    // the name pattern.
    EXPECT_FALSE(is_pep440_version("latest"));
}

// ----------------------------------------------------------------- automatic-update state

TEST_F(UpdateRulesTest, AutoUpdateState)
{
    struct Row
    {
        bool feature;
        bool frozen;
        int delay;
        const char* channel;
        const char* client_version;
        AutoUpdateState state;
    };
    // The feature switch and the frozen flag come first: either one off gives DISABLED. With both
    // on, a positive delay gives ENABLED. A delay of 0 gives DISABLED, except on the centralized
    // channel with a client version set, where the update is FORCED.
    const Row rows[] = {
        { false, true, 3600, "release", "", AutoUpdateState::DISABLED },
        { true, false, 3600, "release", "", AutoUpdateState::DISABLED },
        { true, true, 3600, "release", "", AutoUpdateState::ENABLED },
        { true, true, 0, "centralized", "5.2.0", AutoUpdateState::FORCED },
        { true, true, 0, "centralized", "", AutoUpdateState::DISABLED },
        { true, true, 0, "release", "5.2.0", AutoUpdateState::DISABLED },
    };
    for (const Row& row : rows) {
        Options::Scoped fresh; // client_version cannot be set back to none
        options().set("feature_auto_update", row.feature, Setter::Manual);
        options().set("is_frozen", row.frozen, Setter::Manual);
        options().set("update_check_delay", row.delay, Setter::Manual);
        options().set("channel", QString::fromLatin1(row.channel), Setter::Manual);
        // An empty string in the row means that the option is left unset, not that it is set to an
        // empty text.
        if (*row.client_version)
            options().set("client_version", QString::fromLatin1(row.client_version), Setter::Manual);
        EXPECT_EQ(auto_updates_state(), row.state)
            << row.feature << row.frozen << row.delay << row.channel << row.client_version;
    }
}

// ----------------------------------------------------------------- compatibility

TEST_F(UpdateRulesTest, Compatibility)
{
    // 5.2.0 has general bounds and bounds of its own for the 10.10 server line; 5.0.0 has no lower
    // bound at all.
    const Versions versions = parse_versions(R"(
3.1.0: {type: release, min: "9.10"}
5.0.0: {type: release, max: "2023.99"}
5.1.0: {type: release, min: "2021.1", max: "2022.10"}
5.2.0:
  type: release
  min: "2021.1"
  min_all: {"10.10": "10.10-hf10"}
  max_all: {"10.10": "10.10-HF20"}
)");
    struct Row
    {
        const char* version;
        const char* server;
        bool browser_login;
        bool compatible;
    };
    // For a 10.10 server the bounds under min_all and max_all replace the general ones: HF12 lies
    // between HF10 and HF20 and passes although the general min is 2021.1, while HF05 and HF21
    // fall outside. The first row also shows that servers are compared by number, since 10.10 is
    // above 9.10.
    const Row rows[] = {
        { "3.1.0", "10.10", false, true }, // before 4: no browser login needed
        { "5.2.0", "2023.4", false, false }, // 4 and above need it
        { "5.2.0", "2023.4", true, true },
        { "5.0.0", "2023.4", true, false }, // no lower bound: never
        { "5.1.0", "2023.4", true, false }, // above max
        { "5.1.0", "2020.4", true, false }, // below min
        { "5.2.0", "10.10-HF12", true, true }, // the line's own bounds, upper-cased
        { "5.2.0", "10.10-HF05", true, false },
        { "5.2.0", "10.10-HF21", true, false },
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_version_compatible(row.version, *versions.find(row.version), row.server,
                      row.browser_login),
            row.compatible)
            << row.version << " on " << row.server;
    }
    // Without a server version, or with one that cannot be read, no version counts as compatible.
    EXPECT_TRUE(get_compatible_versions(versions, std::nullopt, true).empty());
    EXPECT_TRUE(get_compatible_versions(versions, QString("not a version"), true).empty());
    // 5.0.0 drops out for want of a min, and 5.1.0 because its min of 2021.1 is above 10.10.
    EXPECT_EQ(get_compatible_versions(versions, QString("10.10-HF12"), true).keys(),
        QStringList({ "3.1.0", "5.2.0" }));
}

// ----------------------------------------------------------------- status decision

constexpr char RELEASES[] = R"(
4.4.5: {type: release, min: "2021.1"}
5.0.0: {type: release}
5.2.0: {type: release, min: "2021.1"}
5.3.0: {type: Beta, min: "2021.1"}
5.3.1: {type: release, min: "2021.1"}
)";

// The same file serves two rows: from 5.2.0 on the beta channel 5.3.1 is an upgrade, but running
// 5.3.1 on the release channel is the wrong channel, with 5.2.0 to go back to.
constexpr char BETA_RUNNING[] = R"(
5.2.0: {type: release, min: "2021.1"}
5.3.1: {type: beta, min: "2021.1"}
)";

// The server in the table is 2023.4, below the 2024.1 that the running 5.2.0 asks for, so the
// older 4.4.5 is what remains.
constexpr char NEWER_ONLY[] = R"(
4.4.5: {type: release, min: "2021.1"}
5.2.0: {type: release, min: "2024.1"}
)";

// The type is written with a capital, so the beta row passes only if types are matched without
// regard to case.
constexpr char BETA_TYPE[] = R"(
5.2.0: {type: release, min: "2021.1"}
5.3.0: {type: Beta, min: "2021.1"}
)";

// The key differs from its normalised form, 5.4.0b1, which shows which of the two is returned.
constexpr char BETA_KEY[] = R"(
5.3.0: {type: release, min: "2021.1"}
5.4.0-beta1: {type: beta, min: "2021.1"}
)";

// 5.0.0 is newer than the running 4.4.5 but has no min, so it cannot be chosen.
constexpr char NO_MIN[] = R"(
4.4.5: {type: release, min: "2021.1"}
5.0.0: {type: release}
)";

// Text order would put 5.10.0 before 5.9.0 and miss the upgrade.
constexpr char ORDERED[] = R"(
5.9.0: {type: release, min: "2021.1"}
5.10.0: {type: release, min: "2021.1"}
5.4.0-beta1: {type: beta, min: "2021.1"}
)";

TEST_F(UpdateRulesTest, StatusDecision)
{
    struct Row
    {
        const char* name;
        const char* yaml;
        const char* running;
        const char* channel;
        const char* client_version;
        // std::nullopt stands for having no account; an update is then decided only with the
        // centralized channel and a client version.
        std::optional<QString> server;
        // Login values are flags that can be combined. NEW alone allows the upgrade to 5.3.1, but
        // with UNKNOWN added no decision is made.
        Login login;
        // An empty status means that nothing was decided, which differs from "up_to_date".
        const char* status;
        const char* version;
        // Defaults to none, so just the rows about a broken version need to name one.
        const char* broken = "";
    };
    const std::optional<QString> server = QStringLiteral("2023.4");
    const Row rows[] = {
        { "release upgrade", RELEASES, "5.2.0", "release", "", server, Login::NEW,
            "update_available", "5.3.1" },
        { "beta counts Beta and release", BETA_TYPE, "5.2.0", "beta", "", server, Login::NEW,
            "update_available", "5.3.0" },
        { "release ignores Beta", BETA_TYPE, "5.2.0", "release", "", server, Login::NEW,
            "up_to_date", "" },
        { "beta channel", BETA_RUNNING, "5.2.0", "beta", "", server, Login::NEW,
            "update_available", "5.3.1" },
        { "centralized without version is release", RELEASES, "5.2.0", "centralized", "", server,
            Login::NEW, "update_available", "5.3.1" },
        { "centralized at the running version", RELEASES, "5.2.0", "centralized", "5.2.0", server,
            Login::NEW, "up_to_date", "" },
        { "centralized older version", RELEASES, "5.3.1", "centralized", "5.2.0", server,
            Login::NEW, "update_available", "5.2.0" },
        { "wrong channel", BETA_RUNNING, "5.3.1", "release", "", server, Login::NEW,
            "wrong_channel", "5.2.0" },
        { "incompatible server", NEWER_ONLY, "5.2.0", "release", "", server, Login::NEW,
            "incompatible_server", "4.4.5" },
        { "no account", RELEASES, "5.2.0", "release", "", std::nullopt, Login::NONE, "", "" },
        { "no account, centralized equal", RELEASES, "5.2.0", "centralized", "5.2.0",
            std::nullopt, Login::NONE, "up_to_date", "" },
        { "no account, centralized newer", RELEASES, "5.2.0", "centralized", "5.3.1",
            std::nullopt, Login::NONE, "update_available", "5.3.1" },
        { "no account, centralized older", RELEASES, "5.2.0", "centralized", "4.4.5",
            std::nullopt, Login::NONE, "incompatible_server", "4.4.5" },
        { "entry without min is never a target", NO_MIN, "4.4.5", "release", "", server,
            Login::NEW, "up_to_date", "" },
        { "unknown login", RELEASES, "5.2.0", "release", "", server, Login::UNKNOWN | Login::NEW,
            "", "" },
        { "old login only keeps versions below 4", RELEASES, "5.2.0", "release", "", server,
            Login::OLD | Login::UNKNOWN, "", "" },
        { "running version not listed", RELEASES, "5.2.1.dev", "release", "", server, Login::NEW,
            "", "" },
        { "version order, not text order", ORDERED, "5.9.0", "release", "", server, Login::NEW,
            "update_available", "5.10.0" },
        { "the key is returned, not its normalised form", BETA_KEY, "5.3.0", "beta", "", server,
            Login::NEW, "update_available", "5.4.0-beta1" },
        { "broken version left out", RELEASES, "5.2.0", "release", "", server, Login::NEW,
            "up_to_date", "", "5.3.1" },
    };
    for (const Row& row : rows) {
        // A client version or broken version set by an earlier row must not reach this one.
        Options::Scoped fresh;
        if (*row.client_version)
            options().set("client_version", QString::fromLatin1(row.client_version), Setter::Manual);
        if (*row.broken)
            options().set("xxx_broken_update", QString::fromLatin1(row.broken), Setter::Manual);
        const auto [status, version] = get_update_status(
            row.running, parse_versions(row.yaml), row.channel, row.server, row.login);
        EXPECT_EQ(status, QString::fromLatin1(row.status)) << row.name;
        EXPECT_EQ(version, QString::fromLatin1(row.version)) << row.name;
    }
}

TEST_F(UpdateRulesTest, LatestVersionIsTheKey)
{
    const Versions versions = parse_versions(R"(
5.3.0: {type: release}
5.4.0-beta1: {type: beta}
)");
    // The key comes back as it was written, not as 5.4.0b1, because the table is looked up by that
    // text.
    EXPECT_EQ(get_latest_version(versions, "beta"), "5.4.0-beta1");
    EXPECT_EQ(get_latest_version(versions, "release"), "5.3.0");
    // There is no alpha entry, so the newest release answers; the beta is not taken in its place.
    EXPECT_EQ(get_latest_version(versions, "alpha"), "5.3.0");
    EXPECT_EQ(get_latest_version(Versions {}, "release"), "");
}

} // namespace
} // namespace qferrow
