// The Windows integration over the fakes of the registry and the shell: the
// registry functions, the registry configuration source (also through the
// command line), the context menu's layout, the overlay settings with real
// accounts, start at log-in, the Links favourites, the add-ons and the
// open-file probes.
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "qferrow/commandline.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/options.h"
#include "qferrow/osi/windows/windows_integration.h"
#include "qferrow/osi/windows/windows_probes.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"
#include "support/fake_registry.h"
#include "support/fake_windows_shell.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "source_dirs.h"

namespace qferrow {
namespace {

using testing::FakeRegistry;
using testing::FakeWindowsShell;
using testing::LogCapture;
using testing::ManagerHome;
using testing::TempHome;

const QString CONFIG_KEY = QString::fromLatin1(CONFIG_REGISTRY_KEY);
const QString OVERLAYS = QString::fromLatin1(OVERLAYS_REGISTRY_KEY);
const QString RUN = QString::fromLatin1(RUN_REGISTRY_KEY);
// Besides the window texts, this names the value under RUN and the shortcuts in Links, so those
// tests look entries up by it.
const QString APP = QString::fromUtf8(APP_NAME);

// Creates the missing parent folders and overwrites a file that is already there. ASSERT_TRUE
// needs a void function and leaves just this one: when the open fails, the test is marked as
// failed but its body runs on.
void touch(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A Windows integration over fakes, in a home of its own; the executable
// lies in a folder with a blank in its name.
struct Windows
{
    // Stores packaged as the is_frozen option in the options table current at that moment. The
    // tests therefore declare their Home before their Windows, so that the option lands in the
    // table of that home. With false, the packaged-only operations refuse to work.
    explicit Windows(Manager* manager = nullptr, bool packaged = true)
        : registry(std::make_shared<FakeRegistry>())
        , shell(std::make_shared<FakeWindowsShell>())
    {
        executable = program.file(QStringLiteral("Quarmo Ferrow/qferrow.exe"));
        touch(executable);
        // The integration gets the same fakes that the fixture keeps, so a test can prepare the
        // registry or the shell and afterwards read what the integration did to them.
        osi = std::make_unique<WindowsIntegration>(
            manager, WindowsLayers { registry, shell, QDir::toNativeSeparators(executable) });
        options().set(QStringLiteral("is_frozen"), packaged, Setter::Manual);
    }

    // The folder in which the add-ons test places both the installer and its marker file.
    QString exe_folder() const { return QFileInfo(executable).absolutePath(); }

    TempHome program;
    QString executable;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<FakeWindowsShell> shell;
    // Declared last so that it is destroyed first, while the fakes and the program folder still
    // exist.
    std::unique_ptr<WindowsIntegration> osi;
};

// A home of the options table's own, for the tests without accounts.
struct Home
{
    Home()
        : options(environment(home))
    { }
    // Static, because the constructor calls it while the object is still being built; it may use
    // nothing but the home passed in.
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        return env;
    }
    // Has to stay above options: members are initialised in the order of declaration, and the
    // options table is built from this home's path.
    TempHome home;
    Options::Scoped options;
};

// ----------------------------------------------------------------- registry functions

TEST(Registry, MissingKeysAndValuesCountAsDeletedAndTreesGoWhole)
{
    FakeRegistry fake;
    Registry registry(fake);
    EXPECT_TRUE(registry.delete_key(QStringLiteral("Software\\Nothing")));
    EXPECT_TRUE(registry.delete_value(QStringLiteral("Software\\Nothing"), QStringLiteral("v")));

    // write() makes the missing parents.
    ASSERT_TRUE(registry.write(QStringLiteral("Software\\A\\B\\C"),
        RegistryTexts { { QStringLiteral("v"), QStringLiteral("1") } }));
    // Read back in another letter case than it was written in: key and value names compare without
    // case, as in the Windows registry.
    EXPECT_EQ(
        fake.text(QStringLiteral("software\\a\\b\\c"), QStringLiteral("V")), QStringLiteral("1"));
    // Here the key exists and just the value is missing, which counts as deleted too.
    EXPECT_TRUE(
        registry.delete_value(QStringLiteral("Software\\A\\B\\C"), QStringLiteral("other")));
    // The overload that takes a single text sets the key's default value, which is read back under
    // a null name.
    ASSERT_TRUE(registry.write(QStringLiteral("Software\\A\\B2"), QStringLiteral("default")));
    EXPECT_EQ(fake.text(QStringLiteral("Software\\A\\B2"), QString()), QStringLiteral("default"));

    // A still holds B\C and B2 at this point, so the deletion has to work through the sub-keys;
    // the parent above A must survive it.
    ASSERT_TRUE(registry.delete_key(QStringLiteral("Software\\A")));
    EXPECT_FALSE(fake.has_key(QStringLiteral("Software\\A")));
    EXPECT_TRUE(fake.has_key(QStringLiteral("Software")));
}

TEST(Registry, RefusedAccessGivesFalseOrNothingAndLogs)
{
    FakeRegistry fake;
    Registry registry(fake);
    fake.put(QStringLiteral("Software\\A\\Locked"), QStringLiteral("v"), RegistryData::string("x"));
    fake.put(QStringLiteral("Software\\A\\Free"), QStringLiteral("v"), RegistryData::string("x"));
    // Locked and Free are siblings under A, and access is refused to the first alone. That lets
    // the last step try to delete a tree of which one branch cannot go.
    fake.deny(QStringLiteral("Software\\A\\Locked"));
    LogCapture logs;

    EXPECT_FALSE(registry.exists(QStringLiteral("Software\\A\\Locked")));
    // A refusal gives no value at all instead of an error, and the log names the key that could
    // not be read.
    EXPECT_EQ(registry.read(QStringLiteral("Software\\A\\Locked")), std::nullopt);
    EXPECT_TRUE(logs.contains("Couldn't read Software\\A\\Locked values"));
    EXPECT_FALSE(registry.write(QStringLiteral("Software\\A\\Locked"), QStringLiteral("y")));
    EXPECT_FALSE(registry.delete_value(QStringLiteral("Software\\A\\Locked"), QStringLiteral("v")));
    // A sub-key that cannot go stops the deletion: its parent stays.
    EXPECT_FALSE(registry.delete_key(QStringLiteral("Software\\A")));
    // Asks the fake itself, since exists() also answers false when access is refused. Nothing is
    // expected of Free, so a deletion that stops half-way may already have removed it.
    EXPECT_TRUE(fake.has_key(QStringLiteral("Software\\A")));
}

// ----------------------------------------------------------------- configuration source

TEST(RegistrySource, ValuesAreNamedAndTypedAsConfigurationFilesAre)
{
    Home home;
    Windows w;
    LogCapture logs;
    EXPECT_TRUE(w.osi->get_system_configuration().empty()) << "no key";
    // Having no configuration key is the normal case on a machine nobody has set up, so it must
    // not fill the log with warnings.
    EXPECT_EQ(logs.count(spdlog::level::warn), 0);

    w.registry->create_key(CONFIG_KEY);
    EXPECT_TRUE(w.osi->get_system_configuration().empty()) << "an empty key";

    struct Case
    {
        const char* name;
        RegistryData data;
        const char* option;
        Value expected;
    };
    // Names are lowered and hyphens become underscores, so Sync-And-Quit gives sync_and_quit.
    // Texts take the option's type: "yes" becomes true, "1.5" a number, and ".b .a\n.c" is split
    // at blanks and line ends into the tuple .a, .b, .c. A REG_DWORD is not converted to 45 but
    // comes out as an unsupported value that carries the name of its type.
    const Case cases[] = {
        { "Sync-And-Quit", RegistryData::string("yes"), "sync_and_quit", true },
        { "tmp-file-limit", RegistryData::string("1.5"), "tmp_file_limit", 1.5 },
        { "Ignored-Suffixes", RegistryData::string(".b .a\n.c"), "ignored_suffixes",
            Value::tuple({ ".a", ".b", ".c" }) },
        { "LOCALE", RegistryData::string("fr"), "locale", "fr" },
        { "delay", RegistryData::dword(45), "delay", Value::unsupported("REG_DWORD") },
    };
    for (const Case& c : cases)
        w.registry->put(CONFIG_KEY, QString::fromLatin1(c.name), c.data);
    // A sub-key's values are no options.
    w.registry->put(CONFIG_KEY + QStringLiteral("\\Overlays"), QStringLiteral("EnableOverlay"),
        RegistryData::string("1"));

    const auto config = w.osi->get_system_configuration();
    // Five values and no sixth, so the one in the Overlays sub-key was left out. The assertion
    // also guards the loop, which pairs config[i] with cases[i] and so relies on values being
    // listed in the order they were put.
    ASSERT_EQ(config.size(), std::size(cases));
    for (size_t i = 0; i < config.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(config[i].first, QString::fromLatin1(cases[i].option));
        EXPECT_EQ(config[i].second.kind(), cases[i].expected.kind());
        EXPECT_EQ(config[i].second.kind_name(), cases[i].expected.kind_name());
        // An unsupported value is of the kind Other; for it the comparison stops at the kind and
        // the kind's name.
        if (cases[i].expected.kind() != Value::Kind::Other) {
            EXPECT_EQ(config[i].second, cases[i].expected);
        }
    }
}

TEST(RegistrySource, TheCommandLineAppliesItFirstAndStopsOnDataThatIsNoText)
{
    Home home;
    auto registry = std::make_shared<FakeRegistry>();
    auto shell = std::make_shared<FakeWindowsShell>();
    // The lambda holds the local fakes by reference, so the factory is taken out again at the end
    // of the test, before they go.
    set_os_integration_factory([&](Manager* manager) {
        return std::make_unique<WindowsIntegration>(
            manager, WindowsLayers { registry, shell, QStringLiteral("C:\\q\\qferrow.exe") });
    });
    registry->put(CONFIG_KEY, QStringLiteral("Sync-And-Quit"), RegistryData::string("yes"));
    // A text, unlike the REG_DWORD further down, so it is accepted as a number; 45 then loses to
    // the 50 that the prod section of config.ini sets.
    registry->put(CONFIG_KEY, QStringLiteral("Delay"), RegistryData::string("45"));
    // The home's config.ini overrides the registry.
    touch(QDir(options().get_text(QStringLiteral("qmferrow_home"))).filePath("config.ini"),
        "[DEFAULT]\nenv = prod\n[prod]\ndelay = 50\n");
    {
        // The block ends this handler's life before the registry changes, and the second load
        // starts with a new one.
        CliHandler cli;
        const auto values = cli.load_config();
        EXPECT_TRUE(options().get_bool(QStringLiteral("sync_and_quit")));
        // A value from the registry is recorded with the setter Local, so the table can tell it
        // from one set by hand.
        EXPECT_EQ(options().entry(QStringLiteral("sync_and_quit"))->setter, Setter::Local);
        EXPECT_EQ(options().get_int(QStringLiteral("delay")), 50);
        ASSERT_FALSE(values.empty());
        // The registry's values head the list, which is what lets those of config.ini, applied
        // later, override them.
        EXPECT_EQ(values.front().first, QStringLiteral("sync_and_quit"));
    }

    // A REG_DWORD is refused like a value of the wrong type: the start
    // ends with the fatal-error screen, naming where it came from.
    registry->put(CONFIG_KEY, QStringLiteral("timeout"), RegistryData::dword(30));
    try {
        CliHandler cli;
        cli.load_config();
        // Reached when load_config() returns normally; without this line a missing exception would
        // let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const TypeError& error) {
        EXPECT_NE(error.text().indexOf(QStringLiteral("REG_DWORD")), -1) << u8(error.text());
        EXPECT_NE(error.text().indexOf(QStringLiteral("From 'the Registry'.")), -1)
            << u8(error.text());
    }
    set_os_integration_factory(nullptr);
}

// ----------------------------------------------------------------- context menu

TEST(ContextMenu, BothCascadesTakeTheFourTranslatedItems)
{
    Home home;
    // Has to live through the whole test: the labels are taken from it on registration, and
    // Translator::set() later changes its language.
    Translator translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"));
    Windows w;
    ASSERT_TRUE(w.osi->register_contextual_menu());

    const QString exe
        = QLatin1Char('"') + QDir::toNativeSeparators(w.executable) + QLatin1Char('"');
    // Windows looks under * for the menu of files and under directory for that of folders, so the
    // cascade has to be registered in both places.
    for (const QString& cls : { QStringLiteral("*"), QStringLiteral("directory") }) {
        const QString key = QStringLiteral("Software\\Classes\\%1\\shell\\Quarmo Ferrow").arg(cls);
        // The lists are compared as wholes, so a value too many, or another order of writing,
        // fails here as well.
        EXPECT_EQ(w.registry->value_names(key),
            QStringList({ "Icon", "MUIVerb", "ExtendedSubCommandsKey" }));
        EXPECT_EQ(w.registry->text(key, "Icon"), exe + ",0");
        EXPECT_EQ(w.registry->text(key, "MUIVerb"), APP);
        // Both cascades name the sub-commands under *, relative to the classes root. The items are
        // thus written once and shared, and the check after the loop makes sure that directory has
        // no shell key of its own.
        EXPECT_EQ(w.registry->text(key, "ExtendedSubCommandsKey"), "*\\shell\\Quarmo Ferrow\\");
    }
    struct Item
    {
        const char* label;
        const char* command;
        const char* icon;
    };
    // The order counts: entry n - 1 belongs to the sub-key item n, so "Edit metadata" is looked
    // for in item3.
    const Item items[] = { { "Access online", "access-online", "shell32.dll,17" },
        { "Copy share-link", "copy-share-link", "shell32.dll,134" },
        { "Edit metadata", "edit-metadata", "imageres.dll,289" },
        { "Upload content", "direct-transfer", "imageres.dll,277" } };
    const QString shell
        = QStringLiteral("Software\\Classes\\*\\shell\\Quarmo Ferrow\\shell\\item%1");
    for (int n = 1; n <= 4; ++n) {
        const Item& item = items[n - 1];
        EXPECT_EQ(w.registry->text(shell.arg(n), "MUIVerb"), QString::fromUtf8(item.label));
        EXPECT_EQ(w.registry->text(shell.arg(n), "Icon"), QString::fromLatin1(item.icon));
        // The command is the default value of the command sub-key. For item1 it reads: the quoted
        // program, then access-online --file "%1". Windows replaces %1 with the path that was
        // clicked, and the quotes keep a path with blanks in one argument.
        EXPECT_EQ(w.registry->text(shell.arg(n) + "\\command", QString()),
            exe + QLatin1Char(' ') + item.command + " --file \"%1\"");
    }
    EXPECT_FALSE(w.registry->has_key(
        QStringLiteral("Software\\Classes\\directory\\shell\\Quarmo Ferrow\\shell")));

    // A language change rewrites the labels.
    Translator::set(QStringLiteral("fr"));
    // Registers over the existing keys without removing them first; the labels must be replaced,
    // not kept because the key is already there.
    w.osi->register_contextual_menu();
    EXPECT_EQ(
        w.registry->text(shell.arg(3), "MUIVerb"), QStringLiteral("Modifier les métadonnées"));

    ASSERT_TRUE(w.osi->unregister_contextual_menu());
    EXPECT_FALSE(w.registry->has_key(QStringLiteral("Software\\Classes\\*\\shell\\Quarmo Ferrow")));
    EXPECT_FALSE(
        w.registry->has_key(QStringLiteral("Software\\Classes\\directory\\shell\\Quarmo Ferrow")));
    // The shell key is shared with the entries of other programs, so unregistering may take just
    // our own key below it.
    EXPECT_TRUE(w.registry->has_key(QStringLiteral("Software\\Classes\\*\\shell")));
}

// ----------------------------------------------------------------- overlays

class Overlays : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before a test first calls h->manager(), so that the Manager's osi() works on
        // the fakes of this fixture.
        set_os_integration_factory([this](Manager* manager) {
            auto osi = std::make_unique<WindowsIntegration>(
                manager, WindowsLayers { registry, shell, QStringLiteral("C:\\q\\qferrow.exe") });
            return osi;
        });
    }
    void TearDown() override
    {
        // The Manager goes first, while the factory and the fakes it was given are still in place.
        h.reset();
        set_os_integration_factory(nullptr);
    }

    QString filter_folders() const
    {
        // The placeholder makes a missing value differ from an empty text or an empty list in the
        // failure message.
        return registry->text(OVERLAYS, "FilterFolders").value_or(QStringLiteral("<none>"));
    }
    // Builds the expected text by hand, as ["first", "second"] with a comma and a blank between
    // the entries. The folders keep the order given, so callers must pass them in the order the
    // filter should have.
    static QString json_of(const QStringList& folders)
    {
        QStringList quoted;
        for (const QString& folder : folders)
            quoted << QLatin1Char('"') + QDir::toNativeSeparators(folder) + QLatin1Char('"');
        return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
    }

    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeWindowsShell> shell = std::make_shared<FakeWindowsShell>();
    std::unique_ptr<ManagerHome> h = std::make_unique<ManagerHome>();
};

TEST_F(Overlays, InitWithoutAnAccountWritesNothing)
{
    Manager& m = h->manager();
    // init() gives false in an unpackaged run, so the option is set to reach the part that looks
    // at the accounts.
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    const int before = registry->writes();
    // Success, although there is nothing to do: no account means no filter and no key, not an
    // empty list.
    ASSERT_TRUE(m.osi().init());
    EXPECT_EQ(registry->writes(), before);
    EXPECT_FALSE(registry->has_key(OVERLAYS));
}

TEST_F(Overlays, TheFilterFollowsTheAccountsAndTheFlagTheRun)
{
    Manager& m = h->manager();
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    Engine& first = h->bind(QStringLiteral("Work"));
    // Bound after Work, yet expected before it in the filter: the folders are listed in sorted
    // order and not in that of binding.
    h->bind(QStringLiteral("Home"));
    const QString work = first.local_folder();
    const QString home_folder = h->folder(QStringLiteral("Home"));
    ASSERT_EQ(m.engines().size(), 2u);

    ASSERT_TRUE(m.osi().init());
    EXPECT_EQ(filter_folders(), json_of({ home_folder, work }));
    EXPECT_EQ(registry->text(OVERLAYS, "EnableOverlay"), QStringLiteral("1"));

    // The account's folder moves: the old one leaves the filter.
    const QString moved = h->folder(QStringLiteral("Moved"));
    // No second init() follows, so the change of path alone has to bring the filter up to date.
    m.update_engine_path(first.uid(), moved);
    EXPECT_EQ(filter_folders(), json_of({ home_folder, moved }));

    ASSERT_TRUE(m.osi().cleanup());
    // cleanup() switches the overlay off through the flag, so that no badges are asked for while
    // the program is not running.
    EXPECT_EQ(registry->text(OVERLAYS, "EnableOverlay"), QStringLiteral("0"));
}

// ----------------------------------------------------------------- start at log-in

TEST(StartAtLogIn, WrittenOnceQuotedAndRewrittenForAnotherProgram)
{
    Home home;
    Windows w;
    EXPECT_FALSE(w.osi->startup_enabled());
    ASSERT_TRUE(w.osi->register_startup());
    const int writes = w.registry->writes();
    w.osi->register_startup();
    // The second call finds the right command in place and leaves the registry alone; the counter
    // shows it, as the text would be the same either way.
    EXPECT_EQ(w.registry->writes(), writes) << "written once";
    // The program's folder has a blank in its name. Without quotes Windows could cut the command
    // at that blank and look for another program.
    const QString quoted
        = QLatin1Char('"') + QDir::toNativeSeparators(w.executable) + QLatin1Char('"');
    EXPECT_EQ(w.registry->text(RUN, APP), quoted);
    EXPECT_TRUE(w.osi->startup_enabled());

    // Left by an older version (unquoted) or by a program since moved.
    for (const QString& recorded :
        { QDir::toNativeSeparators(w.executable), QStringLiteral("C:\\Old\\qferrow.exe") }) {
        // Put directly into the fake, past the integration. The first text differs from the right
        // one by nothing but its quotes, and must still be replaced.
        w.registry->put(RUN, APP, RegistryData::string(recorded));
        w.osi->register_startup();
        EXPECT_EQ(w.registry->text(RUN, APP), quoted);
    }

    ASSERT_TRUE(w.osi->unregister_startup());
    EXPECT_FALSE(w.osi->startup_enabled());
    const int after = w.registry->writes();
    w.osi->unregister_startup();
    // Removing what is already gone makes no write either.
    EXPECT_EQ(w.registry->writes(), after);
}

// ----------------------------------------------------------------- favourites

TEST(Favorites, OursIsTheShortcutThatPointsAtTheFolder)
{
    Home home;
    Windows w;
    const QString links = home.home.file(QStringLiteral("Links"));
    const QString a = home.home.file(QStringLiteral("A/Docs"));
    const QString b = home.home.file(QStringLiteral("B/Docs"));

    w.osi->register_folder_link(a);
    w.osi->register_folder_link(b);
    w.osi->register_folder_link(a); // already there
    // Three calls, two shortcuts: B's folder has the same name as A's and therefore gets the
    // number (2), while the repeated call finds A's target already linked. The assertion also
    // protects the access to created[0] below.
    ASSERT_EQ(w.shell->created.size(), 2);
    EXPECT_EQ(
        w.shell->shortcut_target(QDir(links).filePath("Docs.lnk")), QDir::toNativeSeparators(a));
    EXPECT_EQ(w.shell->shortcut_target(QDir(links).filePath("Docs (2).lnk")),
        QDir::toNativeSeparators(b));
    // The shortcut's working folder is the one that contains the target, not the target itself.
    EXPECT_EQ(w.shell->created[0].working_folder,
        QDir::toNativeSeparators(home.home.file(QStringLiteral("A"))));

    // Unbinding A leaves B's shortcut.
    w.osi->unregister_folder_link(a);
    // The shortcut to remove is found by its target: both are named after Docs, and just the one
    // pointing at A may go.
    EXPECT_FALSE(QFileInfo::exists(QDir(links).filePath("Docs.lnk")));
    EXPECT_TRUE(QFileInfo::exists(QDir(links).filePath("Docs (2).lnk")));

    // uninstall takes the shortcut of a folder named APP_NAME, not a
    // same-named one that the user points elsewhere, nor a file that is no shortcut.
    w.osi->register_folder_link(home.home.file(APP));
    touch(QDir(links).filePath(APP + " (2).lnk"), "not a shortcut");
    // Made through the shell directly, so it looks like ours by name but leads to a different
    // target.
    w.shell->create_shortcut({ QDir(links).filePath(APP + " (3).lnk"), "C:\\Elsewhere", {}, {} });
    w.osi->uninstall();
    EXPECT_FALSE(QFileInfo::exists(QDir(links).filePath(APP + ".lnk")));
    EXPECT_TRUE(QFileInfo::exists(QDir(links).filePath(APP + " (2).lnk")));
    EXPECT_TRUE(QFileInfo::exists(QDir(links).filePath(APP + " (3).lnk")));
    // uninstall() does not sweep away every link the integration has made: B's folder is not named
    // APP_NAME, so its shortcut stays.
    EXPECT_TRUE(QFileInfo::exists(QDir(links).filePath("Docs (2).lnk")));
}

// ----------------------------------------------------------------- add-ons, shell

TEST(Addons, InstalledWithTheMarkerOrSystemWide)
{
    Home home;
    Windows w;
    EXPECT_FALSE(w.osi->addons_installed());
    // The installer is looked for beside the executable; when it is missing the call gives false
    // and runs nothing.
    EXPECT_FALSE(w.osi->install_addons()) << "no installer";
    EXPECT_TRUE(w.shell->ran.isEmpty());

    touch(QDir(w.exe_folder()).filePath("quarmo-ferrow-addons.exe"));
    // Plays the installer's part by writing the marker when it is run. Until then there is an
    // installer but no marker, so a positive answer afterwards depends on the run.
    w.shell->run_effect = [&] { touch(QDir(w.exe_folder()).filePath("addons-installed.txt")); };
    EXPECT_TRUE(w.osi->install_addons());
    EXPECT_EQ(w.shell->ran,
        QStringList(
            QDir::toNativeSeparators(QDir(w.exe_folder()).filePath("quarmo-ferrow-addons.exe"))));
    EXPECT_TRUE(w.osi->addons_installed());

    QFile::remove(QDir(w.exe_folder()).filePath("addons-installed.txt"));
    // The marker is looked up anew on each question, so its removal shows at once. The system_wide
    // option then counts as installed without a marker.
    EXPECT_FALSE(w.osi->addons_installed());
    options().set(QStringLiteral("system_wide"), true, Setter::Manual);
    EXPECT_TRUE(w.osi->addons_installed());
}

TEST(Shell, OpeningClipboardAndBadgesGoThroughTheShell)
{
    Home home;
    Windows w;
    w.osi->open_local_file(QStringLiteral("C:\\x\\a.txt"));
    // With true the file is selected in its folder instead of being opened, so the two paths must
    // end up in separate lists.
    w.osi->open_local_file(QStringLiteral("C:\\x\\b.txt"), true);
    EXPECT_EQ(w.shell->opened, QStringList("C:\\x\\a.txt"));
    EXPECT_EQ(w.shell->selected, QStringList("C:\\x\\b.txt"));
    // The shell's error code has to reach the caller unchanged in OSError, so that a missing
    // association can be told from other failures.
    w.shell->open_error = WIN32_NO_ASSOCIATION;
    try {
        w.osi->open_local_file(QStringLiteral("C:\\x\\c.odd"));
        ADD_FAILURE() << "no error";
    } catch (const OSError& error) {
        EXPECT_EQ(error.errnum(), WIN32_NO_ASSOCIATION);
    }

    w.osi->cb_set(QStringLiteral("https://server/doc é"));
    EXPECT_EQ(w.osi->cb_get(), QStringLiteral("https://server/doc é"));

    // A default pair is enough here: what reaches the shell is the path whose badge is to be
    // refreshed.
    ASSERT_TRUE(w.osi->send_sync_status(DocPair(), QStringLiteral("C:\\x\\a.txt")));
    EXPECT_EQ(w.shell->updated, QStringList("C:\\x\\a.txt"));
}

TEST(Unpackaged, PackagedOnlyOperationsGiveFalseAndTouchNothing)
{
    Home home;
    Windows w(nullptr, false);
    // Gives unregister_startup() something it could delete. The count is taken after this line, so
    // the preparation itself does not enter the comparison.
    w.registry->put(RUN, APP, RegistryData::string("\"C:\\q.exe\""));
    const int writes = w.registry->writes();
    EXPECT_FALSE(w.osi->startup_enabled()) << "even with a Run value";
    EXPECT_FALSE(w.osi->register_startup());
    EXPECT_FALSE(w.osi->unregister_startup());
    EXPECT_FALSE(w.osi->register_contextual_menu());
    EXPECT_FALSE(w.osi->unregister_contextual_menu());
    EXPECT_FALSE(w.osi->register_folder_link(home.home.file("Docs")));
    EXPECT_FALSE(w.osi->unregister_folder_link(home.home.file("Docs")));
    EXPECT_FALSE(w.osi->watch_folder(home.home.file("Docs")));
    EXPECT_FALSE(w.osi->unwatch_folder(home.home.file("Docs")));
    EXPECT_FALSE(w.osi->send_sync_status(DocPair(), home.home.file("Docs")));
    EXPECT_FALSE(w.osi->init());
    EXPECT_FALSE(w.osi->cleanup());
    // Returns nothing to check; the unchanged count of writes and the surviving Run value show
    // that it did nothing to the registry.
    w.osi->uninstall();
    EXPECT_EQ(w.registry->writes(), writes);
    EXPECT_TRUE(w.shell->created.isEmpty());
    EXPECT_TRUE(w.shell->updated.isEmpty());
    EXPECT_TRUE(w.registry->text(RUN, APP).has_value());
}

// ----------------------------------------------------------------- open-file probes

class FakeAutomation : public AutomationLayer
{
public:
    // Visits the listed names in order and throws at "<fail>", which imitates a document closed
    // during the listing. A prog id without an entry has no names to visit and ends with the COM
    // error for an application that is not running.
    void each_document(
        const QString& prog_id, const std::function<void(const QString&)>& visit) override
    {
        asked << prog_id;
        for (const QString& name : documents.value(prog_id)) {
            if (name == QLatin1String("<fail>"))
                throw std::runtime_error("the document went away");
            visit(name);
        }
        // The number is the HRESULT 0x800401E3 read as a signed 32-bit integer.
        if (!documents.contains(prog_id))
            throw OSError(-2147221021, QStringLiteral("MK_E_UNAVAILABLE"));
    }
    QStringList asked;
    QMap<QString, QStringList> documents;
};

TEST(Probes, AutomationDocumentsGetTheirPathsSubstituteIds)
{
    FakeAutomation automation;
    automation.documents["Photoshop.Application"]
        = QStringList { "C:\\d\\a.psd", "<fail>", "C:\\d\\never.psd" };
    automation.documents["Illustrator.Application"] = QStringList { "C:\\d\\b.ai" };
    std::vector<std::pair<qint64, QString>> seen;
    get_other_opened_files(
        automation, [&](qint64 pid, const QString& path) { seen.emplace_back(pid, path); });
    // Every prog id is asked in turn, so neither Photoshop's failure nor an application that is
    // not running keeps the later ones from their turn.
    EXPECT_EQ(automation.asked, automation_prog_ids());
    // The failure ends Photoshop's list; what came before stays.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second, QStringLiteral("C:/d/a.psd"));
    // Automation tells no process id, so one is computed from the path. It is taken from the form
    // with forward slashes, the same that is reported; computing it from the backslash form could
    // give another number.
    EXPECT_EQ(seen[0].first, qint64(compute_fake_pid_from_path(QStringLiteral("C:/d/a.psd"))));
    EXPECT_EQ(seen[1].second, QStringLiteral("C:/d/b.ai"));

    // Neither application running: nothing, silently.
    automation.documents.clear();
    seen.clear();
    get_other_opened_files(
        automation, [&](qint64 pid, const QString& path) { seen.emplace_back(pid, path); });
    EXPECT_TRUE(seen.empty());
}

class FakeRestartManager : public RestartManagerLayer
{
public:
    // The end of the name picks the answer: busy.docx is held by two processes, odd.docx makes the
    // query fail, and others are free. Each question is noted before that, with forward slashes,
    // so failed ones are counted too.
    std::vector<qint64> processes_using(const QString& file) override
    {
        asked << QDir::fromNativeSeparators(file);
        if (file.endsWith(QLatin1String("busy.docx")))
            return { 42, 7 };
        if (file.endsWith(QLatin1String("odd.docx")))
            throw OSError(5, QStringLiteral("RmGetList"));
        return {};
    }
    QStringList asked;
};

TEST(Probes, RestartManagerIsAskedAboutEveryFileOfTheFolder)
{
    TempHome home;
    const QString edit = home.file("edit");
    touch(edit + "/doc1/busy.docx");
    touch(edit + "/doc2/odd.docx");
    touch(edit + "/doc2/free.docx");
    touch(home.file("outside/secret.txt"));
    // One link to a folder and one to a file. If the first were followed, secret.txt would appear
    // in the list of questions below doc1/link.
    ASSERT_TRUE(QFile::link(home.file("outside"), edit + "/doc1/link"));
    ASSERT_TRUE(QFile::link(home.file("outside/secret.txt"), edit + "/doc1/secret.txt"));
    FakeRestartManager rm;
    std::vector<std::pair<qint64, QString>> seen;
    get_open_files_in(
        rm, edit, [&](qint64 pid, const QString& path) { seen.emplace_back(pid, path); });
    // One entry for each process and not for each file, in the order the Restart Manager gave
    // them.
    const std::vector<std::pair<qint64, QString>> expected { { 42, edit + "/doc1/busy.docx" },
        { 7, edit + "/doc1/busy.docx" } };
    EXPECT_EQ(seen, expected);
    // Links are neither followed nor asked about; a file the Restart
    // Manager cannot tell about is passed over.
    rm.asked.sort();
    EXPECT_EQ(rm.asked,
        QStringList(
            { edit + "/doc1/busy.docx", edit + "/doc2/free.docx", edit + "/doc2/odd.docx" }));
}

} // namespace
} // namespace qferrow
