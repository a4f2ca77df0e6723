// The macOS and Windows installers' steps over a fake command runner and a
// fake file system: which commands run, with which arguments, in which order,
// and what is left on disk afterwards.
#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/updater/darwin.h"
#include "qferrow/updater/windows.h"

namespace qferrow {
namespace {

// Paths and what they hold ("old bundle", "new bundle", "image"); a bundle is one entry.
class FakeFiles : public InstallerFiles
{
public:
    // Tests compare the whole map, so a leftover backup, image or half copy fails them as surely
    // as a missing bundle.
    std::map<QString, QString> entries;

    bool exists(const QString& path) const override { return entries.count(path) > 0; }
    bool is_dir(const QString& path) const override
    {
        // The kind is read from the text held: whatever ends in "bundle" is a directory, "half a
        // bundle" included, and "image" is a file.
        return exists(path) && entries.at(path).endsWith(QLatin1String("bundle"));
    }
    void remove(const QString& path) override { entries.erase(path); }
    // An existing target is overwritten, and a missing source throws as a real file system would
    // report it.
    void move(const QString& from, const QString& to) override
    {
        if (!exists(from))
            throw OSError(ENOENT, QStringLiteral("No such file"), from);
        entries[to] = entries.at(from);
        entries.erase(from);
    }
    // Nothing to record: entries may be added under folders that have no entry of their own.
    void make_dirs(const QString&) override { }
    QString home() const override { return QStringLiteral("/Users/u"); }
};

// Records each command and answers it from a table of handlers, so a test sets up only the
// commands whose outcome matters to it. The rest, such as xattr, succeed with empty output.
class FakeRunner : public CommandRunner
{
public:
    using Handler = std::function<CommandResult(const QStringList&)>;
    std::vector<QStringList> calls; // program, then arguments
    std::map<QString, Handler> handlers; // by program and first argument ("hdiutil mount")

    CommandResult run(const QString& program, const QStringList& arguments) override
    {
        calls.push_back(QStringList { program } + arguments);
        // value(0) gives an empty string when there are no arguments, where at(0) would be out of
        // range.
        const QString key = program + QLatin1Char(' ') + arguments.value(0);
        // The more specific key wins: "hdiutil mount" can have its own answer while "hdiutil
        // unmount" falls through to the default.
        for (const QString& name : { key, program }) {
            if (handlers.count(name))
                return handlers.at(name)(arguments);
        }
        return ok();
    }
    // Success needs both fields set: a CommandResult left at its defaults serves below as a
    // command that failed.
    static CommandResult ok(const QByteArray& output = {})
    {
        CommandResult result;
        result.started = true;
        result.exit_code = 0;
        result.output = output;
        return result;
    }
};

// The first entity is the partition map, the second the mountable volume.
const QByteArray MOUNT_PLIST = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>system-entities</key><array>
<dict><key>content-hint</key><string>GUID_partition_scheme</string>
<key>dev-entry</key><string>/dev/disk4</string>
<key>potentially-mountable</key><false/></dict>
<dict><key>dev-entry</key><string>/dev/disk4s1</string>
<key>mount-point</key><string>/Volumes/Quarmo Ferrow 5.3.1</string>
<key>potentially-mountable</key><true/></dict>
</array></dict></plist>)";

const QString DMG = QStringLiteral("/tmp/qferrow-update-X/quarmo-ferrow-5.3.1.dmg");
// Built on the mount point in MOUNT_PLIST; the two have to change together.
const QString SOURCE = QStringLiteral("/Volumes/Quarmo Ferrow 5.3.1/Quarmo Ferrow.app");

class DarwinInstallTest : public ::testing::Test
{
protected:
    // Sets up an installation that succeeds. Tests of failures replace single handlers before
    // calling install().
    DarwinInstallTest()
    {
        files.entries[DMG] = QStringLiteral("image");
        runner.handlers["hdiutil mount"] = [](const QStringList&) {
            return FakeRunner::ok(MOUNT_PLIST);
        };
        // ditto receives the source and then the target, so the new bundle appears at argument 1,
        // as the real copy would leave it.
        runner.handlers["ditto"] = [this](const QStringList& arguments) {
            files.entries[arguments.value(1)] = QStringLiteral("new bundle");
            return FakeRunner::ok();
        };
    }

    // Puts an old bundle at app and runs the steps as if the program had been started from inside
    // it. The installer gets the path of the executable and has to find the bundle from that.
    Relaunch install(const QString& app)
    {
        files.entries[app] = QStringLiteral("old bundle");
        DarwinInstall steps { runner, files, [this](double value) { progress.push_back(value); } };
        return steps.install(app + QStringLiteral("/Contents/MacOS/qferrow"), DMG);
    }

    FakeFiles files;
    FakeRunner runner;
    std::vector<double> progress;
};

TEST_F(DarwinInstallTest, BundleInApplicationsMovesToTheUsersFolderAndIsReplaced)
{
    const QString mine = QStringLiteral("/Users/u/Applications/Quarmo Ferrow.app");
    const Relaunch relaunch = install(QStringLiteral("/Applications/Quarmo Ferrow.app"));

    // The order matters: the quarantine mark goes before the image is mounted, and the unmount
    // comes after the copy, which reads from the volume. The unmount names the mount point, not
    // the image.
    const std::vector<QStringList> expected {
        { "xattr", "-d", "com.apple.quarantine", DMG },
        { "hdiutil", "mount", "-plist", DMG },
        { "ditto", SOURCE, mine },
        { "hdiutil", "unmount", "-force", "/Volumes/Quarmo Ferrow 5.3.1" },
    };
    EXPECT_EQ(runner.calls, expected);
    EXPECT_EQ(files.entries, (std::map<QString, QString> { { mine, "new bundle" } }))
        << "the new bundle only: no backup, no disk image, nothing left in /Applications";
    EXPECT_EQ(relaunch.program, "open");
    // The relaunch has to name the new place, since the bundle in /Applications is gone by then.
    EXPECT_EQ(relaunch.arguments, QStringList { mine });
    EXPECT_EQ(progress, (std::vector<double> { 70, 80, 90, 100 }));
}

TEST_F(DarwinInstallTest, FailingCopyPutsThePreviousBundleBackAndUnmounts)
{
    const QString app = QStringLiteral("/Users/u/Apps/Quarmo Ferrow.app");
    runner.handlers["ditto"] = [this](const QStringList& arguments) {
        // Leaves a partial copy before failing, so the installer has to clear the target before it
        // can put the backup back.
        files.entries[arguments.value(1)] = QStringLiteral("half a bundle");
        CommandResult failed = FakeRunner::ok();
        failed.exit_code = 1;
        return failed;
    };
    const Relaunch relaunch = install(app);

    // The disk image is gone as well: a failed copy cleans up just as a successful one does.
    EXPECT_EQ(files.entries, (std::map<QString, QString> { { app, "old bundle" } }));
    EXPECT_EQ(runner.calls.back(),
        (QStringList { "hdiutil", "unmount", "-force", "/Volumes/Quarmo Ferrow 5.3.1" }));
    EXPECT_EQ(relaunch.arguments, QStringList { app }) << "the previous version starts again";
    // 80 is reported only after a copy that worked, so the failing run goes from 70 straight to
    // 90.
    EXPECT_EQ(progress, (std::vector<double> { 70, 90, 100 }));
}

TEST_F(DarwinInstallTest, FailuresThatEndTheInstallation)
{
    // A mount that fails ends in UpdateError, as there is no volume to copy from or unmount. The
    // two calls counted below are xattr and the mount itself.
    runner.handlers["hdiutil mount"] = [](const QStringList&) { return CommandResult {}; };
    EXPECT_THROW(install(QStringLiteral("/Users/u/Apps/Quarmo Ferrow.app")), UpdateError);
    EXPECT_EQ(runner.calls.size(), 2u) << "nothing copied, nothing to unmount";

    runner.calls.clear();
    runner.handlers["hdiutil mount"] = [](const QStringList&) {
        return FakeRunner::ok(MOUNT_PLIST);
    };
    // The copy "succeeds" without leaving a bundle.
    runner.handlers["ditto"] = [](const QStringList&) { return FakeRunner::ok(); };
    // The exit code alone is not trusted. A copy that reports failure brings the old version back
    // and relaunches it, but one that reports success and leaves no bundle throws.
    EXPECT_THROW(install(QStringLiteral("/Users/u/Apps/Quarmo Ferrow.app")), UpdateError)
        << "a missing bundle ends the installation without a relaunch";
}

TEST(DarwinPlist, MountPointOfTheFirstMountableEntity)
{
    // The partition map comes first but is marked as not mountable, so it is passed over. A plist
    // without entities and text that is no plist both throw, rather than give an empty path.
    EXPECT_EQ(dmg_mount_point(MOUNT_PLIST), "/Volumes/Quarmo Ferrow 5.3.1");
    EXPECT_THROW(dmg_mount_point("<plist><dict/></plist>"), UpdateError);
    EXPECT_THROW(dmg_mount_point("not a plist"), UpdateError);
    // The path is cut after the .app folder; a program outside a bundle is returned unchanged.
    EXPECT_EQ(final_application("/Applications/Quarmo Ferrow.app/Contents/MacOS/qferrow"),
        "/Applications/Quarmo Ferrow.app");
    EXPECT_EQ(final_application("/opt/qferrow/qferrow"), "/opt/qferrow/qferrow");
}

TEST(SystemInstallerFiles, RemovalNeverFollowsLinks)
{
    QTemporaryDir dir;
    const QString outside = QDir(dir.path()).filePath("outside");
    QDir().mkpath(outside);
    QFile keep(QDir(outside).filePath("keep.txt"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.close();
    const QString bundle = QDir(dir.path()).filePath("Quarmo Ferrow.app.old");
    QDir().mkpath(bundle + "/Contents");
    ASSERT_TRUE(QFile::link(outside, bundle + "/Contents/link"));
    ASSERT_TRUE(QFile::link(outside, QDir(dir.path()).filePath("top-link")));

    SystemInstallerFiles files;
    files.remove(bundle);
    files.remove(QDir(dir.path()).filePath("top-link"));
    // Removing a path that does not exist must pass without an exception.
    files.remove(QDir(dir.path()).filePath("missing"));
    EXPECT_FALSE(files.exists(bundle));
    EXPECT_FALSE(files.exists(QDir(dir.path()).filePath("top-link")));
    EXPECT_TRUE(QFile::exists(keep.fileName())) << "what a link pointed to stays";
}

TEST(WindowsInstaller, KindsAndRelaunch)
{
    // The flag selects the administrator variant. {version} stays in the name as a placeholder for
    // the caller to fill.
    EXPECT_EQ(windows_installer(false),
        std::make_pair(QStringLiteral("exe"), QStringLiteral("quarmo-ferrow-{version}.exe")));
    EXPECT_EQ(windows_installer(true),
        std::make_pair(
            QStringLiteral("exe-admin"), QStringLiteral("quarmo-ferrow-{version}-admin.exe")));
    // The path contains a space and is passed on without quotes, because program and arguments are
    // kept apart and not joined into one command line.
    const Relaunch relaunch = windows_relaunch(QStringLiteral("C:/Temp/a b/quarmo-ferrow-5.3.1.exe"));
    EXPECT_EQ(relaunch.program, "C:/Temp/a b/quarmo-ferrow-5.3.1.exe");
    EXPECT_EQ(relaunch.arguments, (QStringList { "/verysilent", "/start=auto" }));
}

} // namespace
} // namespace qferrow
