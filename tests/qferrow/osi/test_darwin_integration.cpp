// The macOS integration over the fakes of the Cocoa layer and the tools: the
// launchd agent file (read back with libplist), the Finder Sync feeding and
// its batches, pluginkit, the sidebar favourites, dark mode, the
// notification centre's click logic and the application probes.
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/darwin_integration.h"
#include "qferrow/osi/darwin/darwin_probes.h"
#include "qferrow/osi/darwin/notification_center.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"
#include "support/fake_cocoa.h"
#include "support/fake_tool_runner.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "source_dirs.h"

namespace qferrow {
namespace {

using testing::FakeCocoa;
using testing::FakeToolRunner;
using testing::ManagerHome;
using testing::TempHome;

// APP names the sidebar favourites and ID prefixes the agent file, the pluginkit identifiers and
// the posted notification names, so both come from the program's constants and not from literals
// repeated in the tests.
const QString APP = QString::fromUtf8(APP_NAME);
const QString ID = QString::fromLatin1(BUNDLE_IDENTIFIER);

// A file that cannot be opened gives the same empty array as an empty file, so a caller that cares
// about the difference has to check for existence itself.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Missing parent folders are created first, so tests can name deep paths in the temporary home.
// The ASSERT needs a void function, and when it fails it leaves only this helper: the calling test
// runs on.
void touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// One integration over fresh fakes and a temporary home. The order of the members matters: options
// is initialised from home, the constructor body hands cocoa and commands to the integration, and
// osi, declared last, is destroyed before everything it uses.
struct Mac
{
    explicit Mac(const QString& executable
        = QStringLiteral("/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow"),
        bool packaged = true)
        : options(environment(home))
    {
        make(executable);
        // The option is set after the integration is built, so packaged and unpackaged tests
        // differ only if the integration reads is_frozen when an operation is called, not in its
        // constructor.
        options->set(QStringLiteral("is_frozen"), packaged, Setter::Manual);
    }

    // Calling this again replaces the integration but keeps the home, the options and both fakes.
    // A test can thus act out a restart from another location with the files and records of the
    // first run still there.
    void make(const QString& executable)
    {
        osi = std::make_unique<DarwinIntegration>(
            nullptr, DarwinLayers { cocoa, commands, executable });
    }

    // Static because it runs in the initialiser list, before options exists. Pointing the
    // environment at the temporary home is what keeps the agent file out of the real Library
    // folder.
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        return env;
    }

    // The names of the notifications posted, without the bundle identifier.
    QStringList posted_names() const
    {
        // The prefix is cut by length without being compared. The leading dot stays, so a name
        // made of the identifier plus ".syncStatus" is listed as ".syncStatus".
        QStringList names;
        for (const auto& posted : cocoa->posted)
            names << posted.name.mid(ID.size());
        return names;
    }

    TempHome home;
    Options::Scoped options;
    std::shared_ptr<FakeCocoa> cocoa = std::make_shared<FakeCocoa>();
    std::shared_ptr<FakeToolRunner> commands = std::make_shared<FakeToolRunner>();
    std::unique_ptr<DarwinIntegration> osi;
};

// ----------------------------------------------------------------- launchd agent

struct Agent
{
    QString label;
    // False by default, so an agent file without the key, or with a value of another type, reads
    // as not started at login.
    bool run_at_load = false;
    QString program;
};

// Gives nothing only when the text does not parse as a property list. A missing or wrongly typed
// key leaves an empty string or false in the result, so the tests compare each field.
std::optional<Agent> parse_agent(const QByteArray& xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    if (!root)
        return std::nullopt;
    Agent agent;
    // libplist hands out an allocated copy of the string, which the caller must free. The QString
    // takes its own copy first, and freeing the null pointer left by a missing key does nothing.
    auto text = [&](const char* key) {
        char* value = nullptr;
        // The node is borrowed from the dictionary and must not be freed on its own. Its type is
        // checked before the value is read as a string.
        if (plist_t node = plist_dict_get_item(root, key);
            node && plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &value);
        const QString result = value ? QString::fromUtf8(value) : QString();
        free(value);
        return result;
    };
    agent.label = text("Label");
    agent.program = text("Program");
    if (plist_t node = plist_dict_get_item(root, "RunAtLoad");
        node && plist_get_node_type(node) == PLIST_BOOLEAN) {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        agent.run_at_load = value;
    }
    // Frees the whole tree, including the nodes looked up above. The agent holds only copies by
    // now.
    plist_free(root);
    return agent;
}

TEST(LaunchAgent, WrittenOnOneLineEscapedAndRewrittenForAnotherProgram)
{
    // The ampersand and the angle brackets are markup in XML. Reading the same path back through a
    // real parser shows that they were escaped on writing.
    const QString program
        = QStringLiteral("/Applications/R&D <Tools>/Quarmo Ferrow.app/Contents/MacOS/qferrow");
    Mac m(program);
    EXPECT_FALSE(m.osi->startup_enabled());
    ASSERT_TRUE(m.osi->register_startup());
    EXPECT_EQ(m.osi->agent_file(),
        m.home.file(QStringLiteral("Library/LaunchAgents/") + ID + QStringLiteral(".plist")));
    const QByteArray content = read_file(m.osi->agent_file());
    // Not even a final newline is allowed.
    EXPECT_FALSE(content.contains('\n'));
    EXPECT_TRUE(
        content.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE plist PUBLIC "
                           "\"-//Apple Computer//DTD PLIST 1.0//EN\""));
    const auto agent = parse_agent(content);
    ASSERT_TRUE(agent) << content.constData();
    EXPECT_EQ(agent->label, ID + QStringLiteral(".agentlauncher"));
    EXPECT_TRUE(agent->run_at_load);
    EXPECT_EQ(agent->program, program);
    EXPECT_TRUE(m.osi->startup_enabled());

    // The executable moved: the agent starts the new one.
    const QString moved
        = QStringLiteral("/Users/jane/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow");
    // The home is unchanged, so the agent file of the first program is still there. Registering
    // must overwrite it, not take its existence as proof that nothing is left to do.
    m.make(moved);
    m.osi->register_startup();
    EXPECT_EQ(parse_agent(read_file(m.osi->agent_file()))->program, moved);

    ASSERT_TRUE(m.osi->unregister_startup());
    EXPECT_FALSE(QFileInfo::exists(m.osi->agent_file()));
    // The file is already gone: removing it a second time is not an error.
    EXPECT_NO_THROW(m.osi->unregister_startup());
}

TEST(LaunchAgent, AnUnwritableFolderIsRaised)
{
    Mac m;
    // LaunchAgents is a file: the folder cannot be made.
    touch(m.home.file(QStringLiteral("Library/LaunchAgents")));
    // A failed write raises, while a refusal because the program is not packaged returns false, as
    // the Unpackaged test shows. Callers can tell the two apart.
    EXPECT_THROW(m.osi->register_startup(), OSError);
}

// ----------------------------------------------------------------- Finder Sync

TEST(FinderSync, PluginkitRunsOnceAndAFailureLeavesTheFlagClear)
{
    Mac m;
    // The bundle is the executable's path without its last three parts, Contents, MacOS and the
    // program's name.
    EXPECT_EQ(m.osi->bundle_path(), QStringLiteral("/Applications/Quarmo Ferrow.app"));
    // The fake runner records each call as the program and its arguments joined by spaces, and
    // looks up exit codes by that same text. These strings therefore serve both as expected runs
    // and as keys.
    const QString use
        = QStringLiteral("pluginkit -e use -i ") + ID + QStringLiteral(".QuarmoFinderSync");
    const QString add = QStringLiteral(
        "pluginkit -a /Applications/Quarmo Ferrow.app/Contents/PlugIns/QuarmoFinderSync.appex/");
    const QString ignore
        = QStringLiteral("pluginkit -e ignore -i ") + ID + QStringLiteral(".QuarmoFinderSync");

    m.osi->cleanup();
    EXPECT_TRUE(m.commands->runs.isEmpty()) << "cleanup without init";

    // Only the second command fails. Both are run, in this order, but the extension does not count
    // as loaded, and so the cleanup below has nothing to switch off.
    m.commands->exit_codes[add] = 1;
    m.osi->init();
    EXPECT_EQ(m.commands->runs, QStringList({ use, add }));
    EXPECT_FALSE(m.osi->finder_sync_loaded());
    m.osi->cleanup();
    EXPECT_EQ(m.commands->runs.size(), 2) << "nothing to stop";

    // With no exit code listed a command succeeds. The earlier failure must not block a new
    // attempt, so the first init here runs both commands again and the second one runs none.
    m.commands->exit_codes.clear();
    m.commands->runs.clear();
    m.osi->init();
    m.osi->init();
    EXPECT_EQ(m.commands->runs, QStringList({ use, add })) << "once";
    EXPECT_TRUE(m.osi->finder_sync_loaded());
    m.osi->cleanup();
    EXPECT_EQ(m.commands->runs.last(), ignore);
    EXPECT_FALSE(m.osi->finder_sync_loaded());
}

// Only the name and the two states are set. The pair carries no path, so the paths in the posted
// statuses have to come from the folder or path passed along with it.
DocPair child(const QString& name)
{
    DocPair pair;
    pair.local_name = name;
    pair.local_state = QStringLiteral("synchronized");
    pair.pair_state = QStringLiteral("synchronized");
    return pair;
}

TEST(FinderSync, ChildrenGoInBatchesAndGoneItemsAreLeftOut)
{
    Mac m;
    const QString folder = m.home.file(QStringLiteral("Sync"));
    DocPairs pairs;
    for (int i = 0; i < 120; ++i) {
        // Padded to three digits, so 7 becomes f007.txt and the names sort in the order of the
        // numbers.
        const QString name = QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
        touch(QDir(folder).filePath(name));
        pairs << child(name);
    }
    // Two items of the last batch are gone.
    QFile::remove(QDir(folder).filePath(QStringLiteral("f100.txt")));
    QFile::remove(QDir(folder).filePath(QStringLiteral("f119.txt")));

    ASSERT_TRUE(m.osi->send_content_sync_status(pairs, folder));
    ASSERT_EQ(m.posted_names(), QStringList({ ".syncStatus", ".syncStatus", ".syncStatus" }));
    QList<int> sizes;
    for (const auto& posted : m.cocoa->posted)
        sizes << posted.info.value(QStringLiteral("statuses")).toList().size();
    // The 120 children are split at 50 and 100, and the last 20 lose f100.txt and f119.txt, which
    // leaves 18.
    EXPECT_EQ(sizes, QList<int>({ 50, 50, 18 }));
    // The whole map is compared, so an added key would fail here too. The value is a string, not a
    // number, and the path is absolute.
    const QVariantMap first = m.cocoa->posted[0].info["statuses"].toList()[0].toMap();
    EXPECT_EQ(
        first, QVariantMap({ { "value", "1" }, { "path", QDir(folder).filePath("f000.txt") } }));

    // Every listed child gone: one empty list. No children: nothing.
    m.cocoa->posted.clear();
    m.osi->send_content_sync_status(
        { child(QStringLiteral("gone-1")), child(QStringLiteral("gone-2")) }, folder);
    ASSERT_EQ(m.cocoa->posted.size(), 1u);
    EXPECT_TRUE(m.cocoa->posted[0].info.value(QStringLiteral("statuses")).toList().isEmpty());
    m.cocoa->posted.clear();
    m.osi->send_content_sync_status({}, folder);
    EXPECT_TRUE(m.cocoa->posted.empty());

    // One file, and the watches.
    m.osi->send_sync_status(child(QStringLiteral("f001.txt")), QDir(folder).filePath("f001.txt"));
    // A single item that no longer exists posts nothing, unlike a batch of gone children, which
    // still posts its empty list. Hence just one .syncStatus below.
    m.osi->send_sync_status(child(QStringLiteral("gone")), QDir(folder).filePath("gone"));
    // Watching and unwatching share one notification name; the operation entry tells them apart.
    m.osi->watch_folder(folder);
    m.osi->unwatch_folder(folder);
    EXPECT_EQ(m.posted_names(), QStringList({ ".syncStatus", ".watchFolder", ".watchFolder" }));
    EXPECT_EQ(
        m.cocoa->posted[1].info, QVariantMap({ { "operation", "watch" }, { "path", folder } }));
    EXPECT_EQ(m.cocoa->posted[2].info.value("operation"), QStringLiteral("unwatch"));
}

TEST(FinderSync, TheContextMenuLabelsFollowTheLanguage)
{
    Mac m;
    Translator translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"));
    m.osi->register_contextual_menu();
    // The labels are translated at the time of registration, so a change of language reaches the
    // menu only by registering again. The first post, made before any language is set here, holds
    // the English texts.
    Translator::set(QStringLiteral("fr"));
    m.osi->register_contextual_menu();
    ASSERT_EQ(m.posted_names(), QStringList({ ".setConfig", ".setConfig" }));
    EXPECT_EQ(m.cocoa->posted[0].info.value("entries").toStringList(),
        QStringList({ "Access online", "Copy share-link", "Edit metadata", "Upload content" }));
    // value(0) gives an empty string for an empty list, so a missing label fails the comparison
    // instead of reading past the end.
    EXPECT_EQ(m.cocoa->posted[1].info.value("entries").toStringList().value(0),
        QStringLiteral("Voir en ligne"));
}

TEST(UrlScheme, OnlyTheProgramsOwnBundleIsRegistered)
{
    Mac m;
    // Running inside somebody else's bundle must not claim the scheme for it. The identifier is
    // then changed under the same integration, so it has to be read on each call.
    m.cocoa->bundle_identifier = QStringLiteral("org.qt-project.Qt.QtWebEngineCore");
    m.osi->register_protocol_handlers();
    EXPECT_TRUE(m.cocoa->url_handlers.empty());
    m.cocoa->bundle_identifier = ID;
    m.osi->register_protocol_handlers();
    EXPECT_EQ(m.cocoa->url_handlers[QStringLiteral("qmferrow")], ID);
}

// ----------------------------------------------------------------- favourites

TEST(Favorites, OursIsTheItemPointingAtTheFolder)
{
    Mac m;
    const QString folder = QStringLiteral("/Users/jane/Quarmo Ferrow");
    // The user's own item of the same name points elsewhere.
    m.cocoa->add_favorite(APP, QStringLiteral("file:///Volumes/Backup/Quarmo%20Ferrow/"));
    // The existing item has the right name but another address. Matching goes by address, so ours
    // is added as a second item, at the top of the list.
    m.osi->register_folder_link(folder);
    ASSERT_EQ(m.cocoa->sidebar.size(), 2u);
    EXPECT_EQ(m.cocoa->sidebar[0].name, APP);
    EXPECT_EQ(m.cocoa->sidebar[0].url, QStringLiteral("file:///Users/jane/Quarmo%20Ferrow"));
    m.osi->register_folder_link(folder);
    EXPECT_EQ(m.cocoa->sidebar.size(), 2u) << "already there";

    m.osi->unregister_folder_link(folder);
    ASSERT_EQ(m.cocoa->sidebar.size(), 1u);
    EXPECT_EQ(m.cocoa->sidebar[0].url, QStringLiteral("file:///Volumes/Backup/Quarmo%20Ferrow/"));

    // uninstall: the items whose folder is named APP_NAME.
    m.cocoa->add_favorite(
        QStringLiteral("Documents"), QStringLiteral("file:///Users/jane/Documents/"));
    // This match goes by the last part of the address, with or without a closing slash. The item
    // on the Backup volume, which the removal by folder had spared, therefore goes too, and
    // Documents stays.
    m.osi->uninstall();
    ASSERT_EQ(m.cocoa->sidebar.size(), 1u);
    EXPECT_EQ(m.cocoa->sidebar[0].name, QStringLiteral("Documents"));

    // Characters outside ASCII are encoded byte by byte from their UTF-8 form, so É becomes
    // %C3%89. The space and the ampersand are encoded as well, while the slash, tilde, underscore,
    // dot and hyphen stay as they are.
    EXPECT_EQ(favorite_url(QStringLiteral("/Users/jane/Été & co/~x_y.z-1")),
        QStringLiteral("file:///Users/jane/%C3%89t%C3%A9%20%26%20co/~x_y.z-1"));

    testing::LogCapture logs;
    // Without a sidebar list the registration logs and goes on; nothing is raised.
    m.cocoa->sidebar_available = false;
    m.osi->register_folder_link(folder);
    EXPECT_TRUE(logs.contains("Could not fetch the Finder favorite list."));
}

// ----------------------------------------------------------------- tools, appearance

TEST(Tools, OpenClipboardAndDarkMode)
{
    Mac m;
    m.osi->open_local_file(QStringLiteral("/Users/jane/a b.txt"));
    // The flag adds -R, which makes open reveal the file in Finder instead of opening it. Both
    // calls land in started, the list of detached programs, not in runs.
    m.osi->open_local_file(QStringLiteral("/Users/jane/a b.txt"), true);
    EXPECT_EQ(m.commands->started,
        QStringList({ "open /Users/jane/a b.txt", "open -R /Users/jane/a b.txt" }));
    // The accented letter checks that the text is encoded the same way on setting and on getting.
    m.osi->cb_set(QStringLiteral("lien é"));
    EXPECT_EQ(m.osi->cb_get(), QStringLiteral("lien é"));
    m.commands->exit_codes[QStringLiteral("pbpaste")] = 1;
    EXPECT_THROW(m.osi->cb_get(), OSError);

    // An absent setting and an empty one are separate cases, and both mean light. The comparison
    // ignores case, so "dark" counts like "Dark".
    const std::pair<std::optional<QString>, bool> cases[] = {
        { std::nullopt, false },
        { QStringLiteral("Dark"), true },
        { QStringLiteral("dark"), true },
        { QStringLiteral("Light"), false },
        { QString(), false },
    };
    for (const auto& [style, dark] : cases) {
        // Cleared for each case, or the absent setting could inherit the style of an earlier row.
        m.cocoa->defaults.clear();
        if (style)
            m.cocoa->defaults[QStringLiteral("AppleInterfaceStyle")] = *style;
        EXPECT_EQ(m.osi->dark_mode_in_use(), dark) << u8(style.value_or(QStringLiteral("<none>")));
    }
}

TEST(Tools, TheProcessRunnerPassesInputAndRaisesForAMissingTool)
{
    ProcessToolRunner runner;
    const QByteArray input = QStringLiteral("lien é\n").toUtf8();
    // This runner starts real programs, so cat and false must be found on the machine. cat returns
    // its input unchanged, which checks that the bytes pass both ways and that the input is
    // closed, since cat ends only then.
    const auto echoed = runner.run(QStringLiteral("cat"), {}, &input);
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_EQ(echoed.output, input);
    // A tool that ran and failed is reported by its exit code. Only one that could not be started
    // raises, both here and when detached.
    EXPECT_EQ(runner.run(QStringLiteral("false"), {}).exit_code, 1);
    EXPECT_THROW(runner.run(QStringLiteral("/nonexistent/pbcopy"), {}), OSError);
    EXPECT_THROW(runner.start_detached(QStringLiteral("/nonexistent/open"), {}), OSError);
}

TEST(Unpackaged, PackagedOnlyOperationsGiveFalseAndTouchNothingOnMacOS)
{
    Mac m(QStringLiteral("/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow"), false);
    // The file is put there by hand so that the test can show two things: its presence does not
    // count as enabled, and neither unregistering nor uninstalling deletes it.
    touch(m.osi->agent_file());
    // With the right identifier in place, is_frozen is the only reason left to refuse the URL
    // scheme.
    m.cocoa->bundle_identifier = ID;
    EXPECT_FALSE(m.osi->startup_enabled()) << "even with the agent file";
    EXPECT_FALSE(m.osi->register_startup());
    EXPECT_FALSE(m.osi->unregister_startup());
    EXPECT_FALSE(m.osi->register_protocol_handlers());
    EXPECT_FALSE(m.osi->watch_folder(QStringLiteral("/x")));
    EXPECT_FALSE(m.osi->send_sync_status(child("a"), QStringLiteral("/x/a")));
    EXPECT_FALSE(m.osi->send_content_sync_status({ child("a") }, QStringLiteral("/x")));
    EXPECT_FALSE(m.osi->register_contextual_menu());
    EXPECT_FALSE(m.osi->register_folder_link(QStringLiteral("/x")));
    EXPECT_FALSE(m.osi->init());
    EXPECT_FALSE(m.osi->cleanup());
    m.osi->uninstall();
    EXPECT_TRUE(QFileInfo::exists(m.osi->agent_file()));
    EXPECT_TRUE(m.cocoa->posted.empty());
    EXPECT_TRUE(m.cocoa->sidebar.empty());
    EXPECT_TRUE(m.cocoa->url_handlers.empty());
    EXPECT_TRUE(m.commands->runs.isEmpty());
}

// ----------------------------------------------------------------- notification centre

TEST(NotificationCentre, AClickTriggersTheNoticeAndRemovesWhatIsOver)
{
    ManagerHome h;
    FakeCocoa cocoa;
    NotificationDelegator delegator(cocoa);
    EXPECT_EQ(cocoa.bundle_identifier, ID) << "given when the bundle has none";
    delegator.set_manager(&h.manager());
    auto& service = h.manager().notification_service();
    // Returns the uid the service gave the stored notice, and the clicks below use that one, not
    // the text passed in.
    auto send = [&](const char* uid, int flags) {
        Notification::Init init;
        init.uid = QString::fromLatin1(uid);
        init.flags = Notification::FLAG_UNIQUE | Notification::FLAG_ACTIONABLE | flags;
        init.title = QStringLiteral("t");
        init.action = QStringLiteral("show_settings");
        return service.send_notification(Notification(init)).uid;
    };
    const QString kept = send("kept", 0);
    const QString once = send("once", Notification::FLAG_DISCARD_ON_TRIGGER);
    // The spy records only what is emitted after it exists, so it has to come before the clicks.
    QSignalSpy triggered(&service, &DefaultNotificationService::triggerNotification);

    // For one click: the user info it carries, whether the delivered notification is then removed
    // from the centre, and how many times the service is triggered.
    struct Case
    {
        const char* name;
        std::optional<QVariantMap> info;
        bool removed;
        int triggers;
    };
    // Without a uuid the click is ignored. With an unknown one there is nothing to trigger, but
    // the stale notification is taken away. A live notice is triggered and stays, unless it is
    // discarded on trigger, in which case it leaves the service as well.
    const Case cases[] = {
        { "no user info", std::nullopt, false, 0 },
        { "no uuid", QVariantMap { { "other", "x" } }, false, 0 },
        { "unknown uid", QVariantMap { { "uuid", "gone" } }, true, 0 },
        { "live notice", QVariantMap { { "uuid", kept } }, false, 1 },
        { "discard on trigger", QVariantMap { { "uuid", once } }, true, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cocoa.removed.clear();
        triggered.clear();
        delegator.did_activate({ QStringLiteral("n1"), c.info });
        EXPECT_EQ(cocoa.removed, c.removed ? QStringList("n1") : QStringList());
        EXPECT_EQ(triggered.size(), c.triggers);
    }
    EXPECT_FALSE(service.get_notification(once).has_value());
    EXPECT_TRUE(delegator.should_present());

    setup_delegator(cocoa, &delegator);
    EXPECT_EQ(cocoa.delegate, &delegator);
    // The fifth argument asks for the sound. Left out, the sound name is absent and the user info
    // empty, as the second notification shows.
    notify(cocoa, "Title", "", "Text", true, QVariantMap { { "uuid", kept } });
    notify(cocoa, "Quiet", "", "Text");
    ASSERT_EQ(cocoa.delivered.size(), 2u);
    EXPECT_EQ(cocoa.delivered[0].sound_name, QStringLiteral("NSUserNotificationDefaultSoundName"));
    EXPECT_EQ(cocoa.delivered[0].user_info.value("uuid"), kept);
    EXPECT_EQ(cocoa.delivered[1].sound_name, std::nullopt);
    EXPECT_TRUE(cocoa.delivered[1].user_info.isEmpty());
    // With no notification centre the call is dropped silently, so the count stays at two.
    cocoa.notification_center = false;
    notify(cocoa, "None", "", "Text");
    EXPECT_EQ(cocoa.delivered.size(), 2u);
}

// ----------------------------------------------------------------- application probes

TEST(Probes, SavedScriptedDocumentsGetTheirPathsSubstituteIds)
{
    FakeCocoa cocoa;
    ScriptedDocuments photoshop;
    photoshop.available = true;
    // The second document has no path, as one never saved would, and must be skipped without
    // ending the loop over the others.
    photoshop.files = { QStringLiteral("/Users/jane/a.psd"), std::nullopt };
    ScriptedDocuments illustrator;
    illustrator.available = true;
    // An application whose documents cannot be read adds nothing, and the error must not reach the
    // caller or cost the paths found in the other application.
    illustrator.unreadable = true;
    cocoa.documents[QStringLiteral("com.adobe.Photoshop")] = photoshop;
    cocoa.documents[QStringLiteral("com.adobe.Illustrator")] = illustrator;
    std::vector<std::pair<qint64, QString>> seen;
    get_other_opened_files(
        cocoa, [&](qint64 pid, const QString& path) { seen.emplace_back(pid, path); });
    // Scripting tells which documents are open but gives no process id, so one is computed from
    // the path and passed in its place.
    const std::vector<std::pair<qint64, QString>> expected {
        { qint64(compute_fake_pid_from_path(QStringLiteral("/Users/jane/a.psd"))),
            QStringLiteral("/Users/jane/a.psd") }
    };
    EXPECT_EQ(seen, expected);
}

// Three processes, of which the second cannot be inspected. It answers with no list at all, which
// is different from an empty list of files.
class FakeProcesses : public ProcessFilesLayer
{
public:
    std::vector<qint64> process_ids() override { return { 1, 2, 3 }; }
    std::optional<QStringList> open_files(qint64 pid) override
    {
        if (pid == 2)
            return std::nullopt; // another user's
        return QStringList { QStringLiteral("/f%1").arg(pid) };
    }
};

TEST(Probes, UnreadableProcessesArePassedOver)
{
    FakeProcesses processes;
    std::vector<std::pair<qint64, QString>> seen;
    get_open_files(
        processes, [&](qint64 pid, const QString& path) { seen.emplace_back(pid, path); });
    // Process 3 is still reported after the refusal of process 2, so one unreadable process does
    // not stop the scan.
    const std::vector<std::pair<qint64, QString>> expected { { 1, "/f1" }, { 3, "/f3" } };
    EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace qferrow
