// The OS integration: the packaged-only rule and the uninstall sequence of the
// base, the badge status decision, and the GNU/Linux variant with the real
// desktop tools (xdg-mime, xdg-open, gio on a private session bus with GVfs,
// xclip on Xvfb) in a temporary home.
#include <functional>
#include <memory>

#include <sys/stat.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/extension.h"
#include "qferrow/osi/linux/linux_integration.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::SessionBus;
using testing::TempHome;
using testing::XDisplay;

// A file that cannot be opened gives an empty array, the same as an empty file. Tests can
// therefore poll a file before it exists, but a comparison of two files also needs a check that
// one of them has content.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_script(const QString& path, const QByteArray& body)
{
    // Creates the parent folders too, so callers may name a script below folders that do not exist
    // yet, such as "My Apps" in the handler test.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // In a helper a failed ASSERT returns from the helper alone. The calling test is marked as
    // failed but runs on without its script.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    // The close flushes the text and gives up the write handle before anything can run the script.
    // Opening with WriteOnly truncates, so a second call for the same path replaces the script, as
    // the hanging gio does below.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Waits for a condition on a loaded machine.
bool eventually(const std::function<bool()>& condition, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        // The deadline is looked at after the condition has failed, so the condition is tested at
        // least once even with ms = 0, and once more after the last sleep.
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Sets just the fields that the status tests vary and leaves the rest of DocPair at its defaults.
// A processor of 0 stands for a pair that nobody holds: the same states give SYNCING with 77 and
// UNSYNCED with 0.
DocPair pair_with(
    const QString& local_state, const QString& pair_state, int errors = 0, qint64 processor = 0)
{
    DocPair pair;
    pair.local_state = local_state;
    pair.pair_state = pair_state;
    pair.error_count = errors;
    pair.processor = processor;
    return pair;
}

// ----------------------------------------------------------------- the base

// Which of the variant's operations ran, in order.
class RecordingIntegration : public AbstractOSIntegration
{
public:
    // One entry per operation: the bare name, or the name, a blank and the argument. The tests
    // compare whole lists, so an extra call or another order fails as well as a missing one.
    QStringList calls;

protected:
    // The flag is dropped, so the recorded text is the same whether or not the caller asks to
    // select the file.
    void do_open_local_file(const QString& path, bool) override { calls << "open " + path; }
    bool do_addons_installed() override { return record("addons_installed"); }
    bool do_install_addons() override { return record("install_addons"); }
    // Since record() returns true, this returns "text", which the clipboard case compares to prove
    // that the variant's value comes back through the public method.
    QString do_cb_get() override { return record("cb_get") ? "text" : QString(); }
    void do_cb_set(const QString& text) override { calls << "cb_set " + text; }
    bool do_startup_enabled() override { return record("startup_enabled"); }
    void do_register_startup() override { record("register_startup"); }
    void do_unregister_startup() override { record("unregister_startup"); }
    void do_register_protocol_handlers() override { record("register_protocol_handlers"); }
    void do_watch_folder(const QString& f) override { calls << "watch_folder " + f; }
    void do_unwatch_folder(const QString& f) override { calls << "unwatch_folder " + f; }
    void do_send_sync_status(const DocPair&, const QString& p) override
    {
        calls << "send_sync_status " + p;
    }
    void do_send_content_sync_status(const DocPairs&, const QString& f) override
    {
        calls << "send_content_sync_status " + f;
    }
    void do_register_contextual_menu() override { record("register_contextual_menu"); }
    void do_unregister_contextual_menu() override { record("unregister_contextual_menu"); }
    void do_register_folder_link(const QString& f) override
    {
        calls << "register_folder_link " + f;
    }
    void do_unregister_folder_link(const QString& p) override
    {
        calls << "unregister_folder_link " + p;
    }
    void do_init() override { record("init"); }
    void do_cleanup() override { record("cleanup"); }

private:
    // Returns true without exception. A false from a public method in these tests is therefore the
    // base's own answer and not the variant's.
    bool record(const QString& name)
    {
        calls << name;
        return true;
    }
};

TEST(OSIntegration, PackagedOnlyOperationsActOnlyInAPackagedBuild)
{
    struct Case
    {
        // The exact entry expected in RecordingIntegration::calls, argument included; it also
        // labels a failure.
        QString call;
        std::function<bool(AbstractOSIntegration&)> run;
    };
    const QString f = QStringLiteral("/home/u/Quarmo Ferrow");
    // Operations that the base holds back outside a packaged build. Each lambda calls the public
    // method, which is expected to reach the matching do_ method just when is_frozen is set, and
    // to return whether it ran.
    const std::vector<Case> marked {
        { "startup_enabled", [](auto& o) { return o.startup_enabled(); } },
        { "register_startup", [](auto& o) { return o.register_startup(); } },
        { "unregister_startup", [](auto& o) { return o.unregister_startup(); } },
        { "register_protocol_handlers", [](auto& o) { return o.register_protocol_handlers(); } },
        { "watch_folder " + f, [&](auto& o) { return o.watch_folder(f); } },
        { "unwatch_folder " + f, [&](auto& o) { return o.unwatch_folder(f); } },
        { "send_sync_status " + f, [&](auto& o) { return o.send_sync_status(DocPair(), f); } },
        { "send_content_sync_status " + f,
            [&](auto& o) { return o.send_content_sync_status({}, f); } },
        { "register_contextual_menu", [](auto& o) { return o.register_contextual_menu(); } },
        { "unregister_contextual_menu", [](auto& o) { return o.unregister_contextual_menu(); } },
        { "register_folder_link " + f, [&](auto& o) { return o.register_folder_link(f); } },
        { "unregister_folder_link " + f, [&](auto& o) { return o.unregister_folder_link(f); } },
        { "init", [](auto& o) { return o.init(); } },
        { "cleanup", [](auto& o) { return o.cleanup(); } },
    };
    // Active in every build.
    const std::vector<Case> unmarked {
        { "open " + f, [&](auto& o) { return o.open_local_file(f), true; } },
        { "addons_installed", [](auto& o) { return o.addons_installed(); } },
        { "install_addons", [](auto& o) { return o.install_addons(); } },
        { "cb_get", [](auto& o) { return o.cb_get() == "text"; } },
        { "cb_set x", [](auto& o) { return o.cb_set("x"), true; } },
    };

    // Both modes run through the same tables, so an operation put in the wrong table fails in the
    // development round.
    for (const bool packaged : { false, true }) {
        SCOPED_TRACE(packaged ? "packaged" : "development run");
        Options::Scoped scoped;
        options().set(QStringLiteral("is_frozen"), packaged, Setter::Manual);
        for (const Case& c : marked) {
            // A fresh recorder for each case keeps the expected list down to this one call.
            RecordingIntegration osi;
            EXPECT_EQ(c.run(osi), packaged) << c.call.toStdString();
            // The return value alone would not show that a refused operation left the variant
            // alone; the empty list does.
            EXPECT_EQ(osi.calls, packaged ? QStringList { c.call } : QStringList());
        }
        for (const Case& c : unmarked) {
            RecordingIntegration osi;
            // The lambdas for open_local_file and cb_set use a comma expression that yields true,
            // so for these two the recorded call is the real check.
            EXPECT_TRUE(c.run(osi)) << c.call.toStdString();
            EXPECT_EQ(osi.calls, QStringList { c.call });
        }
        // Only the default folder's favourite goes, then the menu.
        RecordingIntegration osi;
        // uninstall() must go through the same packaged check: three calls in this order when
        // packaged, none in a development run. The folder link is removed by the bare name "Quarmo
        // Ferrow", not by a full path such as f.
        osi.uninstall();
        EXPECT_EQ(osi.calls,
            packaged ? (QStringList { "unregister_startup", "unregister_folder_link Quarmo Ferrow",
                "unregister_contextual_menu" })
                     : QStringList());
    }
}

TEST(OSIntegration, TheFactoryBuildsTheRunningOSsVariant)
{
    Options::Scoped scoped;
    TempHome home;
    // Constructing the Linux variant copies icons into the user's data folder, so HOME is moved
    // before get() builds one.
    ScopedEnv env_home("HOME", home.path().toUtf8());
    const auto osi = AbstractOSIntegration::get();
    EXPECT_EQ(osi->nature(), "GNU/Linux");
    EXPECT_EQ(osi->manager(), nullptr);
    EXPECT_NE(dynamic_cast<LinuxIntegration*>(osi.get()), nullptr);
    EXPECT_EQ(AbstractOSIntegration().nature(), "Unknown");

    // Starts as a non-null marker that is never dereferenced. Had it started as nullptr, the check
    // below could not tell a factory that received nullptr from one that was never called.
    Manager* seen = reinterpret_cast<Manager*>(0x1);
    // The lambda holds a reference to the local variable seen, so it must not stay installed after
    // this test returns.
    set_os_integration_factory([&seen](Manager* manager) {
        seen = manager;
        return std::make_unique<RecordingIntegration>();
    });
    EXPECT_NE(dynamic_cast<RecordingIntegration*>(AbstractOSIntegration::get().get()), nullptr);
    EXPECT_EQ(seen, nullptr);
    // An empty function brings the built-in choice back, as the next line proves. Without this
    // reset later calls to get() would use a dangling reference.
    set_os_integration_factory({});
    EXPECT_NE(dynamic_cast<LinuxIntegration*>(AbstractOSIntegration::get().get()), nullptr);
}

// ----------------------------------------------------------------- the status decision

TEST(BadgeStatus, TheFirstRowThatAppliesDecides)
{
    TempHome home;
    // Three files that differ in their mode bits: w.txt stays writable, r.txt gets 0444 with no
    // write bit at all, and g.txt gets 0464, where the owner may only read but the group may
    // write.
    const QString writable = home.write("w.txt", "x");
    const QString readonly = home.write("r.txt", "x");
    const QString group_writable = home.write("g.txt", "x");
    ::chmod(QFile::encodeName(readonly).constData(), 0444);
    ::chmod(QFile::encodeName(group_writable).constData(), 0464);
    const QString link = home.file("link-to-r.txt");
    QFile::link(readonly, link);

    struct Case
    {
        const char* what;
        QString path;
        // Empty means that no pair is known for the path; the loop turns it into a null pointer.
        std::optional<DocPair> pair;
        Status expected;
    };
    const DocPair synced = pair_with("synchronized", "synchronized");
    // Most rows meet two conditions at once, to pin which one wins. The order that follows is:
    // read-only, no pair, errors, conflicted, synchronized, unsynchronized, held by a processor,
    // and UNSYNCED for what is left. For example, one error on a conflicted pair gives ERROR, and
    // the same pair with no error gives CONFLICTED.
    const std::vector<Case> cases {
        { "read-only beats a synced pair", readonly, synced, Status::LOCKED },
        { "read-only without a pair", readonly, std::nullopt, Status::LOCKED },
        { "a link follows its target", link, synced, Status::LOCKED },
        { "group-write is enough", group_writable, synced, Status::SYNCED },
        { "no pair", writable, std::nullopt, Status::UNSYNCED },
        { "error beats conflicted", writable, pair_with("synchronized", "conflicted", 1),
            Status::ERROR },
        { "error beats synced", writable, pair_with("synchronized", "synchronized", 2),
            Status::ERROR },
        { "conflicted beats a synced local state", writable,
            pair_with("synchronized", "conflicted"), Status::CONFLICTED },
        { "synced", writable, synced, Status::SYNCED },
        { "unsynchronized beats a processor", writable,
            pair_with("modified", "unsynchronized", 0, 77), Status::UNSYNCED },
        { "held by a processor", writable, pair_with("modified", "locally_modified", 0, 77),
            Status::SYNCING },
        { "otherwise", writable, pair_with("modified", "locally_modified"), Status::UNSYNCED },
    };
    for (const Case& c : cases) {
        const auto status = get_formatted_status(c.pair ? &*c.pair : nullptr, c.path);
        // Must be an ASSERT, as the next lines dereference the optional.
        ASSERT_TRUE(status) << c.what;
        EXPECT_EQ(status->status, c.expected) << c.what;
        // The path comes back as it was given. For the link row that is the link itself, although
        // its LOCKED status comes from the target's mode.
        EXPECT_EQ(status->path, c.path) << c.what;
        // The value handed on is the enum's number in decimal, so renumbering Status changes what
        // receivers of this text see.
        EXPECT_EQ(status->value(), QString::number(static_cast<int>(c.expected))) << c.what;
    }

    // Gone, or a link to nothing: no status at all.
    QFile::link(home.file("missing"), home.file("dangling"));
    // A fully synced pair is passed in all three checks, so the missing result can come from the
    // path alone. The third path has a regular file as its parent, which the system reports as a
    // different error than a plain missing file.
    EXPECT_FALSE(get_formatted_status(&synced, home.file("missing")));
    EXPECT_FALSE(get_formatted_status(&synced, home.file("dangling")));
    EXPECT_FALSE(get_formatted_status(&synced, writable + "/below-a-file"));

    // These names have to match the copied icon files without their ".svg" ending, as a file
    // manager looks up an emblem's icon by name.
    EXPECT_EQ(emblem_name(Status::SYNCED), "emblem-quarmo_synced");
    EXPECT_EQ(emblem_name(Status::UNSYNCED), "emblem-quarmo_unsynced");
    EXPECT_EQ(emblem_name(Status::LOCKED), "emblem-quarmo_locked");
}

// ----------------------------------------------------------------- GNU/Linux

// A temporary home with the XDG folders at their defaults inside it, and no
// desktop environment named, so that the xdg tools use their generic mode.
class LinuxFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The guards are kept in m_env, so the variables stay changed for the whole test and not
        // just for SetUp.
        m_env.push_back(std::make_unique<ScopedEnv>("HOME", home.path().toUtf8()));
        m_env.push_back(
            std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", home.file(".config").toUtf8()));
        m_env.push_back(
            std::make_unique<ScopedEnv>("XDG_DATA_HOME", home.file(".local/share").toUtf8()));
        // Replaces the system's data folders with one inside the temporary home, so desktop
        // entries installed on the machine cannot decide which program handles a type or scheme.
        m_env.push_back(
            std::make_unique<ScopedEnv>("XDG_DATA_DIRS", home.file("system-share").toUtf8()));
        // APPIMAGE is cleared as well, so a test that needs it has to set its own, and a run
        // started from inside an AppImage behaves the same.
        for (const char* name : { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                 "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "APPIMAGE", "BROWSER" })
            m_env.push_back(ScopedEnv::unset(name));
    }

    void packaged(bool on = true)
    {
        // The option can be switched in the middle of a test, after an integration has been built;
        // the development-run test depends on that.
        options().set(QStringLiteral("is_frozen"), on, Setter::Manual);
    }

    // PATH with `folder` first (its programs stand in for the real ones).
    void path_first(const QString& folder)
    {
        m_env.push_back(
            std::make_unique<ScopedEnv>("PATH", folder.toUtf8() + ":" + qgetenv("PATH")));
    }
    void path_only(const QString& folder)
    {
        // Replaces PATH altogether. With a folder that holds no programs, each tool looked up by
        // name appears as not installed.
        m_env.push_back(std::make_unique<ScopedEnv>("PATH", folder.toUtf8()));
    }

    QString icon_folder() const { return home.file(".local/share/icons"); }

    Options::Scoped scoped;
    TempHome home;

private:
    // Declared last and so destroyed first: the guards go while the temporary home that their
    // values point into still exists.
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

using LinuxEmblemIcons = LinuxFixture;

TEST_F(LinuxEmblemIcons, CopiedOnceReplacedWhenTheyDiffer)
{
    const QStringList words = LinuxIntegration::badge_words();
    ASSERT_EQ(words.size(), 6);
    {
        // Building the object is the whole action here: the constructor does the copying, and no
        // method has to be called.
        LinuxIntegration osi;
    }
    const QStringList copied = QDir(icon_folder()).entryList(QDir::Files, QDir::Name);
    QStringList expected;
    for (const QString& word : words)
        expected << "emblem-quarmo_" + word + ".svg";
    // The folder listing is sorted by name, so the expected list must be sorted as well before the
    // two can be compared.
    expected.sort();
    EXPECT_EQ(copied, expected);
    for (const QString& word : words) {
        const QString source = find_icon("overlay/linux/badge_" + word + ".svg");
        const QString target = QDir(icon_folder()).filePath("emblem-quarmo_" + word + ".svg");
        // Without this check, a missing source and a missing target would both read as empty and
        // pass the comparison below.
        EXPECT_FALSE(read_file(source).isEmpty()) << word.toStdString();
        EXPECT_EQ(read_file(target), read_file(source)) << word.toStdString();
        EXPECT_EQ(QFile::permissions(target), QFile::permissions(source)) << word.toStdString();
    }

    // Times pushed into the past show any rewrite.
    const QDateTime past = QDateTime::currentDateTimeUtc().addDays(-3);
    for (const QString& name : expected) {
        QFile file(QDir(icon_folder()).filePath(name));
        // setFileTime() needs an open file, and ReadWrite opens it without truncating the icon.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(past, QFileDevice::FileModificationTime));
    }
    // An older drawing of the same size but other bytes is replaced too.
    const QString synced = QDir(icon_folder()).filePath("emblem-quarmo_synced.svg");
    // Changes one byte and keeps the length, so a comparison of sizes alone would keep the stale
    // drawing.
    QByteArray old = read_file(synced);
    old[old.size() - 2] = 'X';
    {
        QFile file(synced);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
        file.close();
        // The time is set through a second handle, after the write has been flushed and closed; a
        // later flush would set the modification time to now again and hide whether the icon was
        // replaced.
        QFile again(synced);
        again.open(QIODevice::ReadWrite);
        again.setFileTime(past, QFileDevice::FileModificationTime);
    }

    LogCapture logs;
    {
        LinuxIntegration osi;
    }
    EXPECT_EQ(logs.count(spdlog::level::warn), 0);
    for (const QString& name : expected) {
        // A replaced icon carries a time near now, about three days after the pushed-back one, so
        // a margin of 60 seconds is ample. An untouched icon must keep the exact time.
        const QFileInfo info(QDir(icon_folder()).filePath(name));
        if (name == "emblem-quarmo_synced.svg")
            EXPECT_GT(info.lastModified().toUTC(), past.addSecs(60)) << "replaced";
        else
            EXPECT_EQ(info.lastModified().toUTC(), past) << name.toStdString() << " untouched";
    }
    EXPECT_EQ(read_file(synced), read_file(find_icon("overlay/linux/badge_synced.svg")));
}

TEST_F(LinuxEmblemIcons, AFolderThatCannotBeMadeIsOnlyAWarning)
{
    // A regular file at .local/share makes it impossible to create the icons folder below it.
    home.write(".local/share", "a file where the folder should be");
    LogCapture logs;
    std::unique_ptr<LinuxIntegration> osi;
    ASSERT_NO_THROW(osi = std::make_unique<LinuxIntegration>());
    EXPECT_EQ(osi->nature(), "GNU/Linux");
    // One warning for each of the six icons: the first failure does not end the loop, and the
    // constructor still delivers a usable object.
    EXPECT_EQ(logs.count(spdlog::level::warn, "Could not copy "), 6);
    EXPECT_TRUE(logs.contains(u8(icon_folder())));
}

TEST_F(LinuxEmblemIcons, ADevelopmentRunLeavesNoTraceButTheIcons)
{
    // Stand-ins that record any run of the tools.
    const QString tools = home.file("tools");
    const QString runs = home.file("runs.txt");
    for (const char* tool : { "xdg-mime", "gio" })
        write_script(QDir(tools).filePath(tool),
            QByteArray("echo ") + tool + " \"$@\" >> '" + runs.toUtf8() + "'\n");
    path_first(tools);
    // Set so that a development run has all that registration needs. What holds it back must then
    // be the packaged check, not a missing AppImage.
    ScopedEnv appimage("APPIMAGE", home.file("Quarmo Ferrow.AppImage").toUtf8());
    const QString file = home.write("doc.txt", "x");

    packaged(false);
    LinuxIntegration osi;
    osi.set_emblem_writer(LinuxIntegration::EmblemWriter::GioTool);
    EXPECT_FALSE(osi.register_protocol_handlers());
    EXPECT_FALSE(osi.send_sync_status(pair_with("synchronized", "synchronized"), file));
    EXPECT_FALSE(osi.startup_enabled());
    osi.uninstall();
    EXPECT_FALSE(QFile::exists(home.file(".local/share/applications/qmferrow.desktop")));
    EXPECT_FALSE(QFile::exists(runs));
    // The icons come from the constructor, which the packaged check does not cover.
    EXPECT_EQ(QDir(icon_folder()).entryList(QDir::Files).size(), 6) << "the icons are copied";

    // The same calls in a packaged build reach the tools.
    packaged(true);
    // The same object now acts, so the option is read at each call and not stored when the
    // integration is built.
    EXPECT_TRUE(osi.register_protocol_handlers());
    EXPECT_TRUE(osi.send_sync_status(pair_with("synchronized", "synchronized"), file));
    EXPECT_TRUE(QFile::exists(home.file(".local/share/applications/qmferrow.desktop")));
    // An exact match also rules out extra runs, including any from the refused calls and the
    // uninstall above. The order is that of the two calls just made.
    EXPECT_EQ(read_file(runs),
        "xdg-mime default qmferrow.desktop x-scheme-handler/qmferrow\n"
        "gio set -t stringv "
            + file.toUtf8() + " metadata::emblems emblem-quarmo_synced\n");
}

using LinuxProtocolHandler = LinuxFixture;

TEST(DesktopEntry, ExecQuotesEveryCharacterTheFormatReserves)
{
    // Two layers of escaping are at work. Inside the quotes a backslash goes before each of ", `,
    // $ and \, and then the entry's string format doubles every backslash. So "$" becomes \$ and
    // then \\$, and a single backslash becomes two and then four. A percent sign is doubled
    // because it would start a field code such as %u, and a line break becomes the two characters
    // \n. The C++ literals double each backslash once more.
    const std::vector<std::pair<QString, QString>> cases {
        { "/opt/Quarmo Ferrow.AppImage", "\"/opt/Quarmo Ferrow.AppImage\"" },
        { "/opt/a$HOME", "\"/opt/a\\\\$HOME\"" },
        { "/opt/a\"b`c", "\"/opt/a\\\\\"b\\\\`c\"" },
        { "/opt/a\\b", "\"/opt/a\\\\\\\\b\"" },
        { "/opt/100%u", "\"/opt/100%%u\"" },
        { "/opt/a\nb", "\"/opt/a\\nb\"" },
    };
    for (const auto& [path, quoted] : cases)
        EXPECT_EQ(desktop_exec_quote(path), quoted) << path.toStdString();
}

TEST_F(LinuxProtocolHandler, TheAppImageBecomesTheSchemesHandler)
{
    // A program path with a blank and a "$": the launcher must find it as is.
    const QString args = home.file("args.txt");
    const QString appimage = home.file("My Apps/Quarmo$Ferrow.AppImage");
    // Writes each argument on a line of its own, so the content shows how many arguments arrived
    // as well as their text.
    write_script(appimage, "printf '%s\\n' \"$@\" > '" + args.toUtf8() + "'\n");
    ScopedEnv env("APPIMAGE", appimage.toUtf8());
    packaged();

    const QString entry = home.file(".local/share/applications/qmferrow.desktop");
    // The whole entry is compared byte for byte. The Exec path holds two backslashes before the
    // "$", the result of the two escaping layers, while %u stays outside the quotes so that the
    // launcher fills it in.
    const QByteArray expected = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Quarmo Ferrow\n"
                                "NoDisplay=true\n"
                                "StartupNotify=false\n"
                                "Terminal=false\n"
                                "Exec=\""
        + home.file("My Apps/Quarmo\\\\$Ferrow.AppImage").toUtf8()
        + "\" %u\n"
          "MimeType=x-scheme-handler/qmferrow;\n";
    // The first round starts with no entry, the second with the outdated one written at the end of
    // the first. Both must end with the same file and without a warning.
    for (int start = 0; start < 2; ++start) {
        LogCapture logs;
        LinuxIntegration osi;
        EXPECT_TRUE(osi.register_protocol_handlers());
        EXPECT_EQ(logs.count(spdlog::level::warn), 0);
        EXPECT_EQ(read_file(entry), expected);
        QProcess query;
        // The real xdg-mime answers from the temporary folders, which proves that the registration
        // is valid for other programs and not just that a file was written.
        query.start("xdg-mime", { "query", "default", "x-scheme-handler/qmferrow" });
        ASSERT_TRUE(query.waitForFinished(60000));
        EXPECT_EQ(query.readAllStandardOutput().trimmed(), "qmferrow.desktop");
        // An earlier version's entry is replaced at the next start.
        home.write(".local/share/applications/qmferrow.desktop", "[Desktop Entry]\nExec=old\n");
    }

    // GLib's launcher reads the entry back into the very path.
    LinuxIntegration().register_protocol_handlers();
    QProcess open;
    // The second round left an outdated entry behind, so the handler was registered again just
    // before this. The URL holds a blank: had it been split, the script would have written two
    // lines.
    open.start("gio", { "open", "qmferrow://token/abc def" });
    ASSERT_TRUE(open.waitForFinished(60000));
    // gio may end before the program it launched has written anything, hence the wait.
    ASSERT_TRUE(eventually([&] { return QFile::exists(args); }))
        << open.readAllStandardError().toStdString();
    // A second wait is needed because the shell creates args.txt before printf fills it, so the
    // file can exist and still be empty.
    EXPECT_TRUE(eventually([&] { return read_file(args) == "qmferrow://token/abc def\n"; }));
}

TEST_F(LinuxProtocolHandler, WithoutAnAppImageNothingIsWritten)
{
    const QString tools = home.file("tools");
    const QString runs = home.file("runs.txt");
    write_script(QDir(tools).filePath("xdg-mime"), "echo \"$@\" >> '" + runs.toUtf8() + "'\n");
    path_first(tools);
    packaged();
    // A null array stands for a variable that is not set and "" for one set to nothing. isNull()
    // tells them apart, where isEmpty() would be true for both.
    for (const QByteArray& value : { QByteArray(), QByteArray("") }) {
        std::unique_ptr<ScopedEnv> env = value.isNull()
            ? ScopedEnv::unset("APPIMAGE")
            : std::make_unique<ScopedEnv>("APPIMAGE", value);
        LogCapture logs;
        // True means that the packaged check let the operation run, not that a handler was
        // installed; the log message tells the difference.
        EXPECT_TRUE(LinuxIntegration().register_protocol_handlers());
        EXPECT_EQ(logs.count(spdlog::level::info, "the URL handler is not installed"), 1);
    }
    // Not even the folder is created, so the AppImage has to be checked before any writing starts.
    EXPECT_FALSE(QFile::exists(home.file(".local/share/applications")));
    EXPECT_FALSE(QFile::exists(runs));
}

TEST_F(LinuxProtocolHandler, FailuresAreLoggedNotRaised)
{
    ScopedEnv env("APPIMAGE", home.file("Quarmo Ferrow.AppImage").toUtf8());
    packaged();
    const QString tools = home.file("tools");
    // Fails the way a real tool does, with a message on the error output and a non-zero exit code.
    // The test then looks for that message in the log.
    write_script(QDir(tools).filePath("xdg-mime"), "echo refused >&2\nexit 4\n");
    path_first(tools);
    {
        LogCapture logs;
        EXPECT_NO_THROW(LinuxIntegration().register_protocol_handlers());
        EXPECT_EQ(logs.count(spdlog::level::warn, "Error while registering the URL scheme"), 1);
        EXPECT_TRUE(logs.contains("refused"));
    }
    // The applications folder is a file: the entry cannot be written.
    QDir(home.file(".local/share/applications")).removeRecursively();
    // The folder left by the first part had to be removed first, so that a plain file could take
    // its name. The refusing xdg-mime is still first on PATH, so the count of 1 below also shows
    // that one failed registration gives a single warning.
    home.write(".local/share/applications", "not a folder");
    LogCapture logs;
    EXPECT_NO_THROW(LinuxIntegration().register_protocol_handlers());
    EXPECT_EQ(logs.count(spdlog::level::warn, "Error while registering the URL scheme"), 1);
}

// ----------------------------------------------------------------- emblems on GVfs

QString emblems_of(const QString& path)
{
    // Uses the separate gio program to read, so what a writer stored is checked from outside the
    // test's own process.
    QProcess info;
    info.start("gio", { "info", "-a", "metadata::emblems", path });
    // The text returned on a timeout equals no expected emblem list, so the comparison fails and
    // shows the reason.
    if (!info.waitForFinished(60000))
        return "gio info did not end";
    for (const QByteArray& line : info.readAllStandardOutput().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // The prefix "metadata::emblems:" is 18 characters long, which is where mid(18) starts. A
        // line "metadata::emblems: [emblem-quarmo_synced]" gives "[emblem-quarmo_synced]",
        // brackets included. A file without the attribute gives an empty string.
        if (trimmed.startsWith("metadata::emblems:"))
            return QString::fromUtf8(trimmed.mid(18).trimmed());
    }
    return {};
}

class LinuxSyncStatus : public LinuxFixture
{
protected:
    void SetUp() override
    {
        LinuxFixture::SetUp();
        QString reason;
        // A skip in SetUp keeps the test body from running, so the tests can take a working bus
        // for granted.
        if (!SessionBus::get(&reason, SessionBus::Services::GVFS))
            GTEST_SKIP() << "no D-Bus session bus: " << reason.toStdString();
        // GVfs's metadata daemon answers on the bus, or no file manager could
        // show an emblem here either.
        const QString probe = home.write("probe.txt", "x");
        QProcess set;
        set.start("gio", { "set", "-t", "stringv", probe, "metadata::emblems", "probe" });
        set.waitForFinished(60000);
        // The exit code alone is not enough, so the value is read back as well. "probe" returns as
        // "[probe]" because gio prints a string list in brackets.
        if (set.exitCode() != 0 || emblems_of(probe) != "[probe]")
            GTEST_SKIP() << "no GVfs metadata support on the session bus: "
                         << set.readAllStandardError().trimmed().toStdString();
        // send_sync_status() is held back outside a packaged build, so without this the tests
        // would find no emblems.
        packaged();
    }
};

TEST_F(LinuxSyncStatus, EmblemsReadBackThroughGio)
{
    for (const auto writer :
        { LinuxIntegration::EmblemWriter::GioTool, LinuxIntegration::EmblemWriter::GioLibrary }) {
        const bool tool = writer == LinuxIntegration::EmblemWriter::GioTool;
        SCOPED_TRACE(tool ? "gio tool" : "GIO library");
        // Each writer gets its own folder, so the second cannot pass on emblems that the first one
        // left.
        const QString folder = home.file(tool ? "tool" : "library");
        const QString synced = home.write(folder + "/synced.txt", "x");
        const QString conflicted = home.write(folder + "/conflicted.txt", "x");
        const QString readonly = home.write(folder + "/readonly.txt", "x");
        ::chmod(QFile::encodeName(readonly).constData(), 0444);

        LinuxIntegration osi;
        osi.set_emblem_writer(writer);
        // Captures from before the first call to the end of the round, so the final check covers
        // every step.
        LogCapture logs;
        const DocPair in_sync = pair_with("synchronized", "synchronized");
        EXPECT_TRUE(osi.send_sync_status(in_sync, synced));
        EXPECT_TRUE(osi.send_sync_status(pair_with("synchronized", "conflicted"), conflicted));
        EXPECT_TRUE(osi.send_sync_status(in_sync, readonly));
        EXPECT_EQ(emblems_of(synced), "[emblem-quarmo_synced]");
        EXPECT_EQ(emblems_of(conflicted), "[emblem-quarmo_conflicted]");
        // The pair is synced but the file has no write bit, so LOCKED wins. Storing the emblem
        // still works on a read-only file, as GVfs keeps metadata outside the file.
        EXPECT_EQ(emblems_of(readonly), "[emblem-quarmo_locked]");

        // The list is replaced, not extended.
        EXPECT_TRUE(osi.send_sync_status(pair_with("modified", "locally_modified", 0, 9), synced));
        // The processor 9 on a locally modified pair makes it syncing. A writer that appended
        // would show both emblems here.
        EXPECT_EQ(emblems_of(synced), "[emblem-quarmo_syncing]");

        // Deleted in the meantime: nothing at all.
        QFile::remove(conflicted);
        // A path that is gone has no status, so there is nothing to write. The call still returns
        // true because the packaged check let it run.
        EXPECT_TRUE(osi.send_sync_status(in_sync, conflicted));
        // No record at any level: a file that vanishes between the decision and the call is
        // ordinary and must not fill the log.
        EXPECT_EQ(logs.records().size(), 0u);
    }
}

TEST_F(LinuxSyncStatus, AFailingGioIsAWarning)
{
    const QString file = home.write("doc.txt", "x");
    const QString tools = home.file("tools");
    LinuxIntegration osi;
    osi.set_emblem_writer(LinuxIntegration::EmblemWriter::GioTool);

    write_script(QDir(tools).filePath("gio"), "echo 'no metadata here' >&2\nexit 1\n");
    path_first(tools);
    {
        LogCapture logs;
        EXPECT_NO_THROW(osi.send_sync_status(pair_with("synchronized", "synchronized"), file));
        // The count covers the emblem and the path in one message, so a reader of the log can tell
        // which file kept its old emblem.
        EXPECT_EQ(logs.count(spdlog::level::warn,
                      "Could not set the emblem-quarmo_synced emblem on " + u8(file)),
            1);
        EXPECT_TRUE(logs.contains("no metadata here"));
    }
    // A gio that hangs is stopped: the processor thread goes on.
    write_script(QDir(tools).filePath("gio"), "exec sleep 120\n");
    {
        // The script uses exec, so the shell itself becomes sleep. Stopping the started process
        // then stops the sleeper too, and no child is left holding the output open.
        LogCapture logs;
        QElapsedTimer timer;
        timer.start();
        EXPECT_NO_THROW(osi.send_sync_status(pair_with("synchronized", "synchronized"), file));
        EXPECT_LT(timer.elapsed(), 60000);
        EXPECT_EQ(logs.count(spdlog::level::warn, "did not end"), 1);
    }
    // No gio at all.
    path_only(home.file("empty"));
    LogCapture logs;
    EXPECT_NO_THROW(osi.send_sync_status(pair_with("synchronized", "synchronized"), file));
    EXPECT_EQ(logs.count(spdlog::level::warn, "is not installed"), 1);
}

// ----------------------------------------------------------------- opening and the clipboard

class LinuxDesktop : public LinuxFixture
{
protected:
    void SetUp() override
    {
        LinuxFixture::SetUp();
        display = std::make_unique<XDisplay>();
        if (!display->failure().isEmpty())
            GTEST_SKIP() << display->failure().toStdString();
    }
    // Ends the display while the fixture's environment and temporary home are still in place, as
    // TearDown runs before the members are destroyed.
    void TearDown() override { display.reset(); }

    std::unique_ptr<XDisplay> display;
};

TEST_F(LinuxDesktop, OpenLocalFileStartsTheDefaultApplication)
{
    // The default application of text files and folders writes what it was
    // given, then stays until the test lets it go.
    const QString opened = home.file("opened.txt");
    // The script polls for this file. The test creates it near the end; if the test stops early,
    // the script ends by itself after 600 rounds of 0.1 seconds, about a minute.
    const QString release = home.file("release");
    const QString opener = home.file("bin/opener");
    write_script(opener,
        "printf '%s\\n' \"$1\" >> '" + opened.toUtf8()
            + "'\n"
              "i=0; while [ ! -e '"
            + release.toUtf8() + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n");
    // %f hands the program a local path instead of a URL, so the recorded line can be compared
    // with the path directly. The entry claims folders as well as text files, which the second
    // half of the test needs.
    home.write(".local/share/applications/qferrow-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + opener.toUtf8()
            + " %f\nMimeType=text/plain;inode/directory;\n");
    // Makes the entry the default for both types in the temporary configuration folder, so the
    // user's own choices play no part.
    home.write(".config/mimeapps.list",
        "[Default Applications]\ntext/plain=qferrow-test-opener.desktop\n"
        "inode/directory=qferrow-test-opener.desktop\n");
    const QString document = home.write("docs/notes.txt", "some notes\n");

    LinuxIntegration osi;
    QElapsedTimer timer;
    timer.start();
    osi.open_local_file(document);
    EXPECT_TRUE(eventually([&] { return read_file(opened) == document.toUtf8() + "\n"; }))
        << read_file(opened).toStdString();
    // The script is still waiting for this file, so getting here before it exists shows that
    // open_local_file() does not wait for the application to end.
    EXPECT_FALSE(QFile::exists(release)) << "returned while the application still runs";

    // Asked to show the file, it opens the folder that holds it.
    LogCapture logs;
    osi.open_local_file(document, true);
    // The script appends, so the document's line must still be there, followed by the folder's
    // line.
    EXPECT_TRUE(eventually([&] {
        return read_file(opened) == document.toUtf8() + "\n" + home.file("docs").toUtf8() + "\n";
    })) << read_file(opened).toStdString();
    EXPECT_EQ(logs.count(spdlog::level::info, "Selecting an item in the file manager"), 1);
    // Lets both running copies of the script finish.
    home.write("release", "");

    path_only(home.file("empty"));
    // Unlike a failed emblem or registration, a failed open is thrown, so callers have to handle
    // OSError.
    EXPECT_THROW(osi.open_local_file(document), OSError);
}

TEST_F(LinuxDesktop, ClipboardRoundTrip)
{
    LinuxIntegration osi;
    // Characters that a shell or a wrong encoding would change: quotes, "$HOME", an accented
    // letter, a symbol beyond Latin-1 and a line break. The text has to come back exactly as it
    // was set.
    const QString text = QStringLiteral("https://server/ui#!/doc/é✓ \"quoted\" $HOME\nline 2");
    osi.cb_set(text);
    EXPECT_EQ(osi.cb_get(), text);
    // A second value shows that setting replaces the content, and that a first xclip still serving
    // the old text does not get in the way.
    osi.cb_set(QStringLiteral("second"));
    EXPECT_EQ(osi.cb_get(), QStringLiteral("second"));

    // The fixture has already cleared WAYLAND_DISPLAY, so no display of either kind is left. The
    // guard lives to the end of the test and so covers both calls, which must throw instead of
    // returning an empty text.
    auto no_display = ScopedEnv::unset("DISPLAY");
    EXPECT_THROW(osi.cb_set(text), OSError);
    EXPECT_THROW(osi.cb_get(), OSError);
}

} // namespace
} // namespace qferrow
