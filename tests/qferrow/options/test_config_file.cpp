// config.ini: typing of text values, reading files into the options table,
// where the files lie and saving values back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "qferrow/config_file.h"
#include "support/temp_home.h"

#include "log_capture.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::TempHome;

namespace {

// A table whose home folder and executable folder lie in a temporary folder.
struct ConfigFixture : ::testing::Test
{
    ConfigFixture()
        : opts(environment())
    {
        opts.set("qmferrow_home", tmp.file("home/.quarmo-ferrow"), Setter::Manual);
        m_previous_cwd = QDir::currentPath();
        QDir().mkpath(tmp.file("work"));
        QDir::setCurrent(tmp.file("work"));
    }
    ~ConfigFixture() override { QDir::setCurrent(m_previous_cwd); }

    Options::Environment environment()
    {
        Options::Environment env;
        env.frozen = false;
        env.home = tmp.file("home");
        env.executable_dir = tmp.file("exe");
        return env;
    }
    QString home_ini() const { return tmp.file("home/.quarmo-ferrow/config.ini"); }
    QString exe_ini() const { return tmp.file("exe/config.ini"); }
    QString work_ini() const { return tmp.file("work/config.ini"); }
    QString read(const QString& path) const
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    TempHome tmp;
    Options opts;

private:
    QString m_previous_cwd;
};

} // namespace

TEST(GetValue, TypesTextByTheFirstMatchingRule)
{
    const std::pair<const char*, Value> cases[] = {
        { "true", true },
        { "Yes", true },
        { "ON", true },
        { "OUI", true },
        { "1", true },
        { "false", false },
        { "NONE", false },
        { "Non", false },
        { "OFF", false },
        { "no", false },
        { "0", false },
        { "0.5", 0.5 },
        { "5.", 5.0 },
        { ".5", 0.5 },
        { "1.2.3", "1.2.3" },
        { "10", "10" },
        { "-1", "-1" },
        { "a.5", "a.5" },
        { ".", "." },
        { "", "" },
        { "one\ntwo three\n", Value::tuple({ "one", "three", "two" }) },
        { "\n.tmp\n.bak", Value::tuple({ ".bak", ".tmp" }) },
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(get_value(QString::fromUtf8(text)), expected) << text;
        EXPECT_EQ(get_value(QString::fromUtf8(text)), expected) << text << " (cached)";
    }
    EXPECT_FALSE(get_value("\na").is_merging_list()); // replaces, never merges
}

TEST(IniFile, ReadsTheClassicFormat)
{
    const IniFile ini = IniFile::parse("# comment\n"
                                       "[DEFAULT]\n"
                                       "env = features\n"
                                       "Delay = 10\n"
                                       "\n"
                                       "[features]\n"
                                       "; another comment\n"
                                       "delay: 20\n"
                                       "ignored_suffixes =\n"
                                       "    .a\n"
                                       "\n"
                                       "    .b\n"
                                       "remote_repo = %(delay)s%%\n"
                                       "[other]\n"
                                       "x = 1\n",
        "mem.ini");
    EXPECT_EQ(ini.sections(), QStringList({ "features", "other" }));
    EXPECT_EQ(ini.value("features", "env"), "features"); // inherited
    EXPECT_EQ(ini.value("features", "DELAY"), "20"); // own value wins, any case
    EXPECT_EQ(ini.value("other", "delay"), "10");
    EXPECT_EQ(ini.value("features", "ignored_suffixes"), "\n.a\n\n.b");
    EXPECT_EQ(ini.value("features", "remote_repo"), "%(delay)s%%"); // no interpolation
    EXPECT_FALSE(ini.items("missing").has_value());

    const char* malformed[] = {
        "key = before any section\n",
        "[DEFAULT]\nenv = a\n[a]\nx = 1\nX = 2\n", // duplicate key, any case
        "[a]\nx = 1\n[a]\ny = 2\n", // duplicate section
        "[a]\njust words\n",
        "[a\nx = 1\n",
        "[a]\n= 1\n",
    };
    for (const char* text : malformed)
        EXPECT_THROW(IniFile::parse(text), ConfigParseError) << text;
    EXPECT_THROW(IniFile::parse("[a]\nx = caf\xe9\n"), ConfigParseError); // Latin-1, not UTF-8
}

TEST_F(ConfigFixture, FileValuesAreTypedAndAppliedAsLocal)
{
    tmp.write("home/.quarmo-ferrow/config.ini",
        "[DEFAULT]\n"
        "env = features\n"
        "delay = 45\n"
        "[features]\n"
        "feature.s3 = on\n"
        "chunk_upload = False\n"
        "locale = no\n"
        "tmp_file_limit = 5\n"
        "ignored_suffixes =\n"
        "\t.b\n"
        "\t.a\n"
        "force_locale =\n"
        "command = console\n"
        "log_filename = /tmp/x.log\n"
        "Remote-Repo = 50%%\n");
    LogCapture logs;
    const auto values = load_config_file(opts, home_ini());
    EXPECT_TRUE(logs.infos().contains(
        QStringLiteral("Reading local configuration file '%1' ...").arg(home_ini())));
    EXPECT_TRUE(logs.warnings().isEmpty()) << logs.warnings().join('|').toStdString();

    QStringList names;
    for (const auto& [name, value] : values)
        names << name;
    // `env` and empty values are skipped; argument names are returned but not options.
    EXPECT_EQ(names,
        QStringList({ "delay", "feature_s3", "chunk_upload", "locale", "tmp_file_limit",
            "ignored_suffixes", "command", "log_filename", "remote_repo" }));

    const auto delay = *opts.entry("delay");
    EXPECT_EQ(delay.value, Value(45));
    EXPECT_EQ(delay.setter, Setter::Local);
    EXPECT_TRUE(opts.feature().s3());
    EXPECT_FALSE(opts.get_bool("chunk_upload"));
    EXPECT_EQ(opts.get_text("locale"), "no");
    EXPECT_EQ(opts.get("tmp_file_limit"), Value(5.0));
    EXPECT_EQ(opts.get_list("ignored_suffixes"), QStringList({ ".a", ".b" }));
    EXPECT_TRUE(opts.get("force_locale").is_null());
    EXPECT_EQ(opts.get_text("remote_repo"), "50%%");
}

TEST_F(ConfigFixture, FilesThatContributeNothing)
{
    struct Case
    {
        const char* name;
        QByteArray content;
        const char* warning; // first line of the warning
    };
    const Case cases[] = {
        { "no env", "[DEFAULT]\ndelay = 5\n[features]\ndelay = 5\n",
            "The [DEFAULT] section is not present, skipping the file" },
        { "no DEFAULT", "[features]\ndelay = 5\n",
            "The [DEFAULT] section is not present, skipping the file" },
        { "duplicate key", "[DEFAULT]\nenv = features\n[features]\ndelay = 5\ndelay = 6\n",
            "Skipped malformed file" },
        { "one option spelled twice", "[DEFAULT]\nenv = f\n[f]\nfeature.s3 = 1\nfeature_s3 = 0\n",
            "Skipped malformed file" },
        { "not UTF-8", "[DEFAULT]\nenv = f\n[f]\nlocale = \xff\xfe\n", "Skipped malformed file" },
        { "syntax", "[DEFAULT]\nenv = f\n[f\n", "Skipped malformed file" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.write("case/config.ini", c.content);
        LogCapture logs;
        EXPECT_TRUE(load_config_file(opts, path).empty());
        ASSERT_EQ(logs.warnings().size(), 1);
        EXPECT_EQ(logs.warnings()[0].section('\n', 0, 0), c.warning);
        EXPECT_EQ(opts.entry("delay")->setter, Setter::Default);
        EXPECT_FALSE(opts.feature().s3());
    }

    // A file that cannot be read is skipped too; a missing one silently.
    QDir().mkpath(tmp.file("dir/config.ini"));
    LogCapture logs;
    EXPECT_FALSE(read_config_file(tmp.file("dir/config.ini")).has_value());
    EXPECT_EQ(logs.warnings().size(), 1);
    logs.clear();
    EXPECT_FALSE(read_config_file(tmp.file("nothing/config.ini")).has_value());
    EXPECT_TRUE(logs.records().empty());

    // `env` naming a section the file lacks stops the start-up.
    const QString lacking = tmp.write("lacking/config.ini", "[DEFAULT]\nenv = features\n");
    EXPECT_THROW(read_config_file(lacking), ValueError);
}

TEST_F(ConfigFixture, BadKeysAndValuesNameTheFileAndSection)
{
    const QString path
        = tmp.write("bad/config.ini", "[DEFAULT]\nenv = prod\n[prod]\nno_such_option = 1\n");
    try {
        load_config_file(opts, path);
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.text(),
            QStringLiteral(
                "'no_such_option' is not a recognized parameter. From '%1', section [prod].")
                .arg(path));
    }
    const QString typed
        = tmp.write("typed/config.ini", "[DEFAULT]\nenv = prod\n[prod]\ndelay = soon\n");
    try {
        load_config_file(opts, typed);
        FAIL();
    } catch (const TypeError& error) {
        EXPECT_EQ(error.text(),
            QStringLiteral("The type of the 'delay' option is text, while integer is required. "
                           "From '%1', section [prod].")
                .arg(typed));
    }
    EXPECT_EQ(opts.get_int("delay"), 30);
}

TEST_F(ConfigFixture, TheWorkingFolderFileMustBeTheUsersOwn)
{
    const QString path = tmp.write("work/config.ini", "[DEFAULT]\nenv = f\n[f]\ndelay = 7\n");
    const ConfigPaths paths = config_paths(opts);
    ASSERT_EQ(paths.files.size(), 3);
    EXPECT_EQ(paths.files[0].path, exe_ini());
    EXPECT_EQ(paths.files[1].path, home_ini());
    EXPECT_EQ(paths.files[2].path, QFileInfo(path).absoluteFilePath());
    EXPECT_EQ(paths.files[2].trust, ConfigTrust::OwnedByUser);
    EXPECT_EQ(paths.default_path, home_ini());

    const QByteArray encoded = QFile::encodeName(path);
    ::chmod(encoded.constData(), 0666);
    LogCapture logs;
    EXPECT_FALSE(read_config_file(path, ConfigTrust::OwnedByUser).has_value());
    EXPECT_EQ(logs.warnings().size(), 1);
    EXPECT_EQ(get_config_path(opts), home_ini()); // never chosen for saving either
    EXPECT_TRUE(read_config_file(path, ConfigTrust::Any).has_value());

    ::chmod(encoded.constData(), 0644);
    EXPECT_EQ(read_config_file(path, ConfigTrust::OwnedByUser)->values.size(), 1u);
    EXPECT_EQ(get_config_path(opts), paths.files[2].path);

    if (::geteuid() == 0) {
        // Only root can give a file away.
        ASSERT_EQ(::chown(encoded.constData(), 65534, 65534), 0);
        EXPECT_FALSE(read_config_file(path, ConfigTrust::OwnedByUser).has_value());
    }
}

TEST_F(ConfigFixture, SaveCreatesTheHomeFileWhenThereIsNone)
{
    const QString bundle = tmp.write("ca.pem", "x");
    const QString written
        = save_config({ { "feature_synchronization", true }, { "ssl_no_verify", false },
                          { "tmp_file_limit", 2.5 }, { "ca_bundle", Value::path(bundle) },
                          { "ignored_suffixes", Value::tuple({ ".a", ".b" }) }, { "Delay", 45 } },
            opts);
    EXPECT_EQ(written, home_ini());
    EXPECT_EQ(read(written),
        "[DEFAULT]\nenv = features\n\n"
        "[features]\nfeature_synchronization = True\nssl_no_verify = False\ntmp_file_limit = 2.5\n"
        "ca_bundle = "
            + bundle + "\nignored_suffixes =\n\t.a\n\t.b\ndelay = 45\n\n");

    // Read back, the values come as they went.
    const auto config = read_config_file(written);
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->values.size(), 6u);
    EXPECT_EQ(config->values[0].second, Value(true));
    EXPECT_EQ(config->values[1].second, Value(false));
    EXPECT_EQ(config->values[2].second, Value(2.5));
    EXPECT_EQ(config->values[4].second, Value::tuple({ ".a", ".b" }));
    load_config_file(opts, written);
    EXPECT_EQ(opts.get_int("delay"), 45);
    EXPECT_EQ(opts.get("ca_bundle"), Value::path(bundle));
}

TEST_F(ConfigFixture, SaveReplacesADefaultSectionWithoutEnv)
{
    tmp.write("home/.quarmo-ferrow/config.ini", "[DEFAULT]\ndelay = 3\n\n[other]\nx = 1\n");
    save_config({ { "feature_s3", true } }, opts);
    EXPECT_EQ(read(home_ini()),
        "[DEFAULT]\nenv = features\n\n[other]\nx = 1\n\n[features]\nfeature_s3 = True\n\n");
}

TEST_F(ConfigFixture, SaveKeepsTheOtherKeysOfTheEnvSection)
{
    tmp.write("home/.quarmo-ferrow/config.ini",
        "[DEFAULT]\nenv = prod\n\n# gone after saving\n[prod]\nDelay = 3\nfeature_s3 = False\n");
    save_config({ { "feature_s3", true }, { "feature_direct_edit", false } }, opts);
    EXPECT_EQ(read(home_ini()),
        "[DEFAULT]\nenv = prod\n\n[prod]\ndelay = 3\nfeature_s3 = True\nfeature_direct_edit = "
        "False\n\n");

    // The file beside the executable comes first when both exist.
    tmp.write("exe/config.ini", "[DEFAULT]\nenv = features\n");
    EXPECT_EQ(save_config({ { "feature_s3", false } }, opts), exe_ini());
    EXPECT_EQ(read(exe_ini()), "[DEFAULT]\nenv = features\n\n[features]\nfeature_s3 = False\n\n");
}

TEST_F(ConfigFixture, SaveFailuresWriteNothing)
{
    const QByteArray broken = "[DEFAULT]\nenv = features\n[features]\nx = 1\nx = 2\n";
    tmp.write("home/.quarmo-ferrow/config.ini", broken);
    EXPECT_THROW(save_config({ { "feature_s3", true } }, opts), ConfigParseError);
    EXPECT_EQ(read(home_ini()), QString::fromUtf8(broken));

    // A home folder that cannot be created: a file lies where a folder should be.
    tmp.write("blocked", "file");
    opts.set("qmferrow_home", tmp.file("blocked/.quarmo-ferrow"), Setter::Manual);
    EXPECT_THROW(save_config({ { "feature_s3", true } }, opts), OSError);
}
