// The updater against the fake update site over HTTPS: a whole automatic
// update of the AppImage in process, and the ways an update fails safely.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fakeserver/fake_server.h"
#include "fakeserver/tls.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/poll_workers.h"
#include "qferrow/updater/linux.h"
#include "qferrow/updater/updater.h"
#include "quarmo/http.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using testing::TempHome;

// Runs the updater inside the test process against a local HTTPS server that plays the update
// site. The fixture points the global options and the APPIMAGE variable at a temporary folder; a
// test then publishes a versions file with a package and either calls the updater directly on the
// test thread or lets the updater's own thread do the work. The outcome is read from the updater's
// status and versions, from the requests the server recorded and from the files left beside the
// running AppImage. A direct update needs fetch_versions() first, because update_now() refuses a
// version that was not listed.
constexpr char NEW_VERSION[] = "99.1.0";
constexpr char USER[] = "Administrator";

// Feeds the initialiser of the fixture's server member, which is built before the constructor body
// runs, so HTTPS has to be chosen here rather than set later.
qmfake::Options https_server()
{
    qmfake::Options options;
    options.https = true;
    return options;
}

// What the updater signalled, from whichever thread.
struct Recorder
{
    QObject context; // the connections end with the recorder
    // Guards the list and both counters: a signal can change them on the updater's thread while
    // the test reads them.
    std::mutex mutex;
    std::vector<int> progress;
    int available = 0;
    int updated = 0;

    // The connections are direct, so a slot runs at once on the thread that emits and needs no
    // event loop on the test's side. That is also why the slots take the lock.
    explicit Recorder(BaseUpdater& updater)
    {
        QObject::connect(&updater, &BaseUpdater::updateProgress, &context, [this](int value) {
            std::lock_guard<std::mutex> guard(mutex);
            progress.push_back(value);
        }, Qt::DirectConnection);
        QObject::connect(&updater, &BaseUpdater::updateAvailable, &context, [this] {
            std::lock_guard<std::mutex> guard(mutex);
            ++available;
        }, Qt::DirectConnection);
        QObject::connect(&updater, &BaseUpdater::appUpdated, &context, [this] {
            std::lock_guard<std::mutex> guard(mutex);
            ++updated;
        }, Qt::DirectConnection);
    }
    // Takes the lock because the waiting loop calls it while the updater's thread may be adding to
    // the count.
    int updates()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return updated;
    }
};

class UpdaterTest : public ::testing::Test
{
protected:
    // The Manager is made last, once the options, the AppImage and the environment are in place,
    // so whatever it reads while being built already belongs to this test.
    UpdaterTest()
        : m_options(environment(home))
    {
        // Both options are needed: with either one off, the automatic-update state is DISABLED, as
        // the table in test_rules.cpp shows.
        options().set("is_frozen", true, Setter::Manual);
        options().set("feature_auto_update", true, Setter::Manual);
        options().set("update_site_url", server.update_site_url() + "/", Setter::Manual);
        // The fake site's certificate comes from a test authority, so without this bundle the
        // HTTPS connection would be refused.
        options().set("ca_bundle", server.ca_bundle_path(), Setter::Manual);
        QDir().mkpath(home.file("apps"));
        appimage = home.file("apps/quarmo-ferrow-running.AppImage");
        // A real executable plays the running AppImage. leftovers() filters it out by this exact
        // name, so the two must change together.
        QFile::copy(QStringLiteral("/bin/true"), appimage);
        qputenv("APPIMAGE", QFile::encodeName(appimage));
        // A value inherited from the shell that runs the tests must not change the outcome.
        qunsetenv("FORCE_USE_LATEST_VERSION");
        manager = std::make_unique<Manager>();
    }

    // Order matters: started engines stop while the manager still owns them, the manager goes
    // before the server it talks to, and idle connections are closed before the server stops. The
    // variable and the pending relaunch outlive the fixture, so both are cleared for the next test
    // in the process.
    ~UpdaterTest() override
    {
        for (const auto& [uid, engine] : manager->engines()) {
            if (engine->is_started())
                engine->stop();
        }
        manager.reset();
        quarmo::close_idle_connections();
        server.stop();
        qunsetenv("APPIMAGE");
        take_pending_relaunch();
    }

    // Called from the member initialiser list, so it may use only `home`, which is declared before
    // the options. Being static, it cannot touch members that are not built yet.
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        QDir().mkpath(home.file(".quarmo-ferrow"));
        return env;
    }

    // Adds an account on the fake server. Without one the updater has no server version to compare
    // with and decides nothing. The manager owns the engine, so the reference must not be used
    // after the manager is reset.
    Engine& bind()
    {
        const EngineDef definition { home.file("Ferrow"), "QMFERROW", "aaaa", "aaaa" };
        Binder binder(QString::fromLatin1(USER), QString::fromLatin1(USER), std::nullopt,
            server.url());
        return manager->add_engine(std::make_unique<Engine>(*manager, definition, binder));
    }

    // Publishes the running version and NEW_VERSION; the digest line of the
    // new one is `checksum` (its sha256 when empty).
    void publish(const QByteArray& package, QString checksum = {})
    {
        // The default digest is taken from the very bytes published, so the package passes the
        // check. A test that wants a wrong or refused digest passes its own YAML text.
        if (checksum.isEmpty())
            checksum = QStringLiteral("{algo: sha256, appimage: \"%1\"}")
                           .arg(QString::fromLatin1(
                               QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
        // The running version is listed too, since a running version missing from the file leaves
        // the updater without a decision.
        const QString yaml = QStringLiteral("%1: {type: release, min: \"2021.1\"}\n"
                                            "%2: {type: release, min: \"2021.1\", checksum: %3}\n")
                                 .arg(QString::fromLatin1(APP_VERSION),
                                     QString::fromLatin1(NEW_VERSION), checksum);
        server.publish_update_file("versions.yml", yaml.toUtf8());
        server.publish_update_file(QStringLiteral("release/") + installer(), package);
    }

    // The name carries NEW_VERSION, so requests for the versions file or another version do not
    // match it.
    QString installer() const
    {
        return QStringLiteral("quarmo-ferrow-%1-x86_64.AppImage").arg(NEW_VERSION);
    }
    // A new version is installed in the folder of the running AppImage, under its own name, rather
    // than over the running file.
    QString beside() const { return home.file(QStringLiteral("apps/") + installer()); }

    // What the folder of the AppImage holds besides the running one.
    QStringList leftovers() const
    {
        // Hidden entries are listed as well, so a hidden download folder left behind would also be
        // noticed.
        QStringList names = QDir(home.file("apps"))
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("quarmo-ferrow-running.AppImage"));
        return names;
    }

    // Counts from the last clear_requests(). Comparing the end of the path ignores the folder
    // part, and failed transfers count too.
    int installer_requests() const
    {
        int count = 0;
        for (const auto& request : server.requests())
            count += request.path.endsWith(installer()) ? 1 : 0;
        return count;
    }

    // The failure of a direct update: back to "update_available", nothing kept.
    void expect_failed_safely(const char* what)
    {
        BaseUpdater& updater = manager->updater();
        Recorder recorder(updater);
        updater.fetch_versions();
        // Runs on the test's thread, so the result is final when the call returns and no waiting
        // is needed.
        updater.update_now(NEW_VERSION);
        EXPECT_EQ(updater.status(), UPDATE_STATUS_UPDATE_AVAILABLE) << what;
        // The version is still offered after the failure, which is what lets the user try again.
        EXPECT_EQ(updater.version(), NEW_VERSION) << what;
        EXPECT_EQ(recorder.updates(), 0) << what;
        EXPECT_FALSE(updater.relaunch()) << what;
        EXPECT_EQ(leftovers(), QStringList()) << what << ": the download is deleted";
    }

    // Must stay the first member: the options below are built from its path.
    TempHome home;
    Options::Scoped m_options;
    qmfake::FakeServer server { https_server() };
    QString appimage;
    // A pointer, so that the constructor can set the options before the manager exists and the
    // destructor can end it before the server stops.
    std::unique_ptr<Manager> manager;
};

// The package is a working shell script, so the test can run what was installed and look for the
// marker file it writes.
TEST_F(UpdaterTest, AutomaticUpdateOfTheAppImageEndToEnd)
{
    const QString marker = home.file("marker");
    const QByteArray script = "#!/bin/sh\necho started > '" + QFile::encodeName(marker) + "'\n";
    // Padded to exactly 8192 * 250 = 2,048,000 bytes. The script ends with a newline and the
    // filler is '#', so the shell reads the padding as one long comment.
    QByteArray package = script + QByteArray(8192 * 250 - script.size(), '#');
    publish(package);
    bind();
    BaseUpdater& updater = manager->updater();
    Recorder recorder(updater);

    // The first server configuration starts the updater's thread, which polls.
    ASSERT_TRUE(manager->server_config_updater().poll());
    const QDeadlineTimer deadline(60000);
    // The count arrives directly from the updater's thread; processEvents() is there for whatever
    // is queued to the test's own thread. The deadline turns a hang into a failure.
    while (recorder.updates() == 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    ASSERT_EQ(recorder.updates(), 1) << "status " << updater.status().toStdString();
    {
        // The updater's thread is still alive here, so the plain fields are read under the lock.
        std::lock_guard<std::mutex> guard(recorder.mutex);
        EXPECT_EQ(recorder.available, 1);
        // The whole list is compared, so a missing, repeated or reordered step fails as well.
        EXPECT_EQ(recorder.progress, (std::vector<int> { 0, 10, 30, 50, 70 }));
    }
    EXPECT_EQ(updater.available_version(), NEW_VERSION);
    EXPECT_EQ(leftovers(), QStringList { installer() }) << "no private download folder left";
    const QFileInfo info(beside());
    EXPECT_TRUE(info.permissions() & QFileDevice::ExeOwner);
    EXPECT_FALSE(info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther));

    const auto relaunch = updater.relaunch();
    ASSERT_TRUE(relaunch);
    EXPECT_EQ(relaunch->program, beside());
    EXPECT_EQ(take_pending_relaunch()->program, beside()) << "main() finds it";
    // execute() waits for the script to end, so the marker is complete when it is opened below.
    EXPECT_EQ(QProcess::execute(relaunch->program, relaunch->arguments), 0);
    QFile written(marker);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << "the new version ran";
    EXPECT_EQ(written.readAll(), "started\n");
}

// The digest has the right form but does not match the package, and no algo is named. The package
// is therefore fetched and then refused, unlike the digests that are turned down before any
// download.
TEST_F(UpdaterTest, TamperedPackageRunsNothing)
{
    publish("#!/bin/sh\ntouch pwned\n",
        QStringLiteral("{appimage: \"%1\"}").arg(QString(64, QLatin1Char('0'))));
    expect_failed_safely("tampered");
    // Marked failed for this run: polls do not fetch it again, the user may retry.
    const int before = installer_requests();
    manager->updater().update_now(NEW_VERSION);
    EXPECT_EQ(installer_requests(), before + 1);
}

TEST_F(UpdaterTest, BrokenTransfersFailSafely)
{
    const QByteArray package(8192 * 20, 'x');
    publish(package);
    qmfake::Fault chunked;
    // The fault applies to the installer's route, so the versions file still arrives whole.
    chunked.route = installer();
    chunked.no_content_length = true;
    server.add_fault(chunked);
    expect_failed_safely("no Content-Length");

    server.clear_faults();
    qmfake::Fault cut;
    cut.route = installer();
    // 24,576 of the 163,840 bytes are sent before the connection is cut.
    cut.cut_after = 8192 * 3;
    server.add_fault(cut);
    expect_failed_safely("cut body");
}

TEST_F(UpdaterTest, DigestsThatAreNotAcceptedFetchNothing)
{
    const QByteArray package = "#!/bin/sh\n";
    const QString sha1 = QString::fromLatin1(
        QCryptographicHash::hash(package, QCryptographicHash::Sha1).toHex());
    // The first digest is correct for the package but uses an algorithm that is not accepted; the
    // second is empty.
    for (const QString& checksum : { QStringLiteral("{algo: sha1, appimage: \"%1\"}").arg(sha1),
             QStringLiteral("{appimage: \"\"}") }) {
        publish(package, checksum);
        BaseUpdater& updater = manager->updater();
        updater.fetch_versions();
        updater.update_now(NEW_VERSION);
        EXPECT_EQ(updater.status(), UPDATE_STATUS_UPDATE_AVAILABLE) << checksum.toStdString();
        // The count runs over both rounds, so it proves that neither digest led to a download.
        EXPECT_EQ(installer_requests(), 0) << checksum.toStdString();
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(UpdaterTest, UnavailableOrUntrustedSites)
{
    BaseUpdater& updater = manager->updater();
    // No versions file published: 404.
    EXPECT_FALSE(updater.poll());
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UNAVAILABLE_SITE);

    publish("#!/bin/sh\n");
    // poll() answers whether the site could be read, not whether there is an update: it is true
    // here although no decision was made.
    EXPECT_TRUE(updater.poll());
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UP_TO_DATE) << "no account: nothing decided";

    // A plain HTTP site is refused before anything is asked.
    server.clear_requests();
    options().set("update_site_url", QString(server.update_site_url()).replace("https:", "http:"),
        Setter::Manual);
    EXPECT_FALSE(updater.poll());
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UNAVAILABLE_SITE);
    EXPECT_TRUE(server.requests().empty());

    // A certificate of another authority, even with verification switched off elsewhere.
    options().set("update_site_url", server.update_site_url(), Setter::Manual);
    // The server keeps the certificate of its first authority, so trusting this new one instead
    // must make the connection fail. Setting ssl_no_verify does not loosen that for the update
    // site.
    const auto other_ca = qmfake::TlsMaterial::make();
    options().set("ca_bundle", other_ca->ca_cert, Setter::Manual);
    options().set("ssl_no_verify", true, Setter::Manual);
    EXPECT_FALSE(updater.poll());
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UNAVAILABLE_SITE);
}

// Unlike the end-to-end test, server_config_updater() is not polled here. The new version is then
// remembered in available_version() alone: nothing is signalled, version() stays empty and nothing
// is downloaded.
TEST_F(UpdaterTest, WithoutPermissionToUpdateOnlyTheAvailableVersionIsKept)
{
    publish("#!/bin/sh\n");
    bind();
    BaseUpdater& updater = manager->updater();
    Recorder recorder(updater);
    // No server configuration applied yet: can_update is false.
    EXPECT_TRUE(updater.poll());
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UPDATE_AVAILABLE);
    EXPECT_EQ(updater.version(), "");
    EXPECT_EQ(updater.available_version(), NEW_VERSION);
    EXPECT_EQ(recorder.available, 0);
    EXPECT_EQ(installer_requests(), 0);
}

// enable() needs APPIMAGE to hold an absolute path; unset or relative, it answers false.
TEST_F(UpdaterTest, WithoutAnAppImageNothingIsUpdated)
{
    qunsetenv("APPIMAGE");
    EXPECT_FALSE(manager->updater().enable());
    qputenv("APPIMAGE", "relative/path.AppImage");
    EXPECT_FALSE(manager->updater().enable());
}

TEST_F(UpdaterTest, AnOsErrorLeavesTheUpdateAvailable)
{
    publish("#!/bin/sh\n");
    // The AppImage's folder is gone: no download folder can be made beside it.
    qputenv("APPIMAGE", QFile::encodeName(home.file("gone/quarmo-ferrow.AppImage")));
    BaseUpdater& updater = manager->updater();
    updater.fetch_versions();
    // The failure of the file system stays inside the updater, and it comes before the package is
    // requested.
    EXPECT_NO_THROW(updater.update_now(NEW_VERSION));
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UPDATE_AVAILABLE);
    EXPECT_EQ(installer_requests(), 0);
}

TEST_F(UpdaterTest, ForcedDowngradeTakesTheGreatestVersionBelowFour)
{
    BaseUpdater& updater = manager->updater();
    int incompatible = 0;
    // Declared after the counter, so it is destroyed first and the connection ends before the
    // counter goes.
    QObject context;
    QObject::connect(&updater, &BaseUpdater::serverIncompatible, &context,
        [&incompatible] { ++incompatible; }, Qt::DirectConnection);

    publish("#!/bin/sh\n");
    updater.force_downgrade_now();
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UP_TO_DATE) << "nothing below 4: unchanged";
    // The signal is sent even when there is no version to go down to.
    EXPECT_EQ(incompatible, 1);

    // As text 3.9.0 would beat 3.10.0, but as versions 10 is above 9. 3.11.0 is greater still, yet
    // it is an alpha and is passed over.
    server.publish_update_file("versions.yml",
        "3.9.0: {type: release}\n3.10.0: {type: release}\n3.11.0: {type: alpha}\n");
    updater.force_downgrade_now();
    EXPECT_EQ(updater.status(), UPDATE_STATUS_INCOMPATIBLE_SERVER);
    EXPECT_EQ(updater.version(), "3.10.0") << "version order, and the channel or release only";
    EXPECT_EQ(incompatible, 2);
}

TEST_F(UpdaterTest, RefreshAndUpdateAreQueuedToTheUpdatersThread)
{
    publish("#!/bin/sh\n");
    BaseUpdater& updater = manager->updater();
    // Written on the updater's thread and polled from the test's thread, hence atomic.
    std::atomic<QThread*> installed_on { nullptr };
    QObject context;
    QObject::connect(&updater, &BaseUpdater::appUpdated, &context,
        [&installed_on] { installed_on.store(QThread::currentThread()); }, Qt::DirectConnection);

    // Both calls wait until start(). Their order matters: the update finds its version listed
    // because the refresh queued before it has read the versions file.
    updater.refresh_status();
    updater.update(NEW_VERSION);
    EXPECT_TRUE(server.requests().empty()) << "nothing runs on the caller's thread";
    updater.start();
    const QDeadlineTimer deadline(60000);
    while (!installed_on.load() && !deadline.hasExpired())
        QThread::msleep(10);
    EXPECT_EQ(installed_on.load(), static_cast<QThread*>(updater.thread()));
    EXPECT_EQ(updater.relaunch().value_or(Relaunch {}).program, beside());
    // Stops the thread before the locals that the connected slot uses go out of scope.
    updater.stop();
}

// One name looks like a path and the other is well formed but absent from the versions file. Both
// are dropped without a request or a change of status.
TEST_F(UpdaterTest, RefusesUnlistedVersions)
{
    publish("#!/bin/sh\n");
    BaseUpdater& updater = manager->updater();
    updater.fetch_versions();
    updater.update_now("../../etc");
    updater.update_now("98.0.0");
    EXPECT_EQ(updater.status(), UPDATE_STATUS_UP_TO_DATE);
    EXPECT_EQ(installer_requests(), 0);
}

} // namespace
} // namespace qferrow
