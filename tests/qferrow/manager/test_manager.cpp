// The manager's construction, the threads each event starts, start and stop,
// loading the stored accounts and the failed migration of its database.
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "manager_fixture.h"
#include "qferrow/autolocker.h"
#include "qferrow/config_file.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/engine.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/feature.h"
#include "qferrow/poll_workers.h"
#include "qferrow/system_exit.h"
#include "qferrow/updater/updater.h"
#include "support/log_capture.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ManagerHome;

// Index of the first record holding `part`, -1 when none does.
int first_record(const LogCapture& logs, const std::string& part)
{
    // A miss gives -1, which is below every real index, so a caller comparing two positions has to
    // rule it out first.
    const auto records = logs.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].message.find(part) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

// Runs the event loop a fixed number of times so that queued signal deliveries, and those their
// handlers post in turn, happen before the checks. It does not wait for anything: work another
// thread has not yet posted may still be outstanding when it returns.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Sets or removes one environment variable for a scope and puts the former state back at its end.
// Unset and set-to-empty are kept apart through the optional, so a variable that did not exist is
// removed again rather than left behind empty.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::optional<QByteArray>& value)
        : m_name(name)
        , m_old(qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                : std::nullopt)
    {
        set(value);
    }
    ~ScopedEnv() { set(m_old); }

private:
    void set(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(m_name, *value);
        else
            qunsetenv(m_name);
    }
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; a string literal does.
    const char* m_name;
    std::optional<QByteArray> m_old;
};

TEST(ManagerConstruction, ServicesComeInTheirOrderAndTheHomeIsMade)
{
    ManagerHome h;
    // The folder does not exist yet but its parent does, which is the one case where the manager
    // makes its home itself.
    const QString home = h.home().file(QStringLiteral("other-home"));
    LogCapture logs;
    Manager m(home);
    EXPECT_TRUE(QFileInfo(home).isDir());
    EXPECT_TRUE(QFileInfo(QDir(home).filePath("manager.db")).isFile());
    EXPECT_EQ(m.home(), QFileInfo(home).canonicalFilePath());
    EXPECT_EQ(m.direct_edit_folder(), QDir(m.home()).filePath("edit"));
    const int osi = first_record(logs, "OS integration type: ");
    const int proxy = first_record(logs, "Proxy configuration is ");
    // Both records must exist before their order is compared: a missing first one would be -1, and
    // -1 < proxy would pass for the wrong reason.
    ASSERT_GE(osi, 0);
    ASSERT_GE(proxy, 0);
    EXPECT_LT(osi, proxy);
    EXPECT_FALSE(m.is_started());
    EXPECT_FALSE(m.restart_needed());
    EXPECT_TRUE(m.server_config_updater().first_run());
    // The restore asks for the default deletion behaviour, which is no change.
    EXPECT_EQ(m.get_deletion_behavior(), DelAction::UNSYNC);
    EXPECT_FALSE(m.get_config("deletion_behavior"));
}

// Permission bits of the path itself, through lstat, so a symbolic link is not followed to its
// target. A failed call gives 0, which fails a comparison with 0600 but would pass a mask test
// such as mode & 077.
unsigned mode_of(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

TEST(ManagerConstruction, TheHomeAndEveryFileInItAreTheOwnersAlone)
{
    ManagerHome h;
    const QString home = h.app_home();
    // Left readable by everyone by an older run (umask 022).
    const QStringList loose { h.home().write(".quarmo-ferrow/backups/manager.db_1", "x"),
        h.home().write(".quarmo-ferrow/logs/qmferrow.log.2026-01-01.zip", "x"),
        h.home().write(".quarmo-ferrow/csv/session_1.csv", "x"),
        h.home().write(".quarmo-ferrow/config.ini", "[DEFAULT]\n") };
    // Users' documents on their way into a synchronised folder keep the umask's mode.
    const QString staged = h.home().write(".quarmo-ferrow/.tmp/abc/1/doc.txt", "x");
    const QString edited = h.home().write(".quarmo-ferrow/edit/1/doc.txt", "x");
    // Never followed.
    const QString outside = h.home().write("outside.txt", "x");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                  QFile::encodeName(home + "/outside-link").constData()),
        0);
    // The modes are set explicitly because the umask of the test run decides what write() leaves.
    // The home gets 0755 and the files 0644, so a later 0700 or 0600 can only come from the
    // manager tightening them.
    for (const QString& path : loose + QStringList { staged, edited, outside, home })
        ::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0755 : 0644);

    // Building the manager creates its own database and binding creates the account's, so both
    // steps must come before the modes are read.
    h.manager();
    h.bind();
    EXPECT_EQ(mode_of(home), 0700u);
    for (const QString& path : loose)
        EXPECT_EQ(mode_of(path), 0600u) << path.toStdString();
    EXPECT_EQ(mode_of(staged), 0644u);
    EXPECT_EQ(mode_of(edited), 0644u);
    EXPECT_EQ(mode_of(outside), 0644u);
    // The databases made now, their -wal and -shm files, backups and logs alike.
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    int databases = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.contains("/.tmp/") || path.contains("/edit/") || it.fileInfo().isSymLink())
            continue;
        // The bool adds 1 for each database. Names ending in -wal or -shm are not counted, yet
        // their modes are still checked below.
        databases += path.endsWith(".db");
        // The mask keeps the bits of group and others: 0600 & 077 is 0 and passes, while 0644 &
        // 077 is 044 and fails.
        EXPECT_EQ(mode_of(path) & 077u, 0u) << path.toStdString();
    }
    EXPECT_GE(databases, 2); // the manager's and the account's
}

TEST(ManagerConstruction, AHomeWhoseParentIsMissingIsRefused)
{
    ManagerHome h;
    // Only the last folder of the path is ever made by the manager. Here its parent is absent too,
    // so the constructor throws instead of creating the whole chain.
    EXPECT_THROW(Manager(h.home().file("missing/home")), OSError);
}

TEST(ManagerConstruction, RestartNeededSuspendsThenRaisesTheFlag)
{
    ManagerHome h;
    Engine& engine = h.bind();
    Manager& m = h.manager();
    QSignalSpy suspended(&m, &Manager::suspended);
    // There is no settle() after the signal: the flag, the pause of the manager and that of its
    // engine must all be in place when the emit returns.
    Q_EMIT m.restartNeeded();
    EXPECT_TRUE(m.restart_needed());
    EXPECT_TRUE(m.is_paused());
    EXPECT_TRUE(engine.is_paused());
    EXPECT_EQ(suspended.count(), 1);
}

TEST(ManagerLifecycle, EachEventStartsItsThreads)
{
    struct Case
    {
        std::optional<QByteArray> force_latest;
        bool updater_on_started;
    };
    // Only the exact text "1" starts the updater together with the manager. "true", "0" and an
    // unset variable all leave it waiting for the first run to complete.
    for (const Case& c : { Case { QByteArray("1"), true }, Case { QByteArray("true"), false },
             Case { QByteArray("0"), false }, Case { std::nullopt, false } }) {
        SCOPED_TRACE(c.force_latest ? c.force_latest->toStdString() : "unset");
        // Declared before the home so that it is destroyed after it: the manager lives its whole
        // life under this value, and the old one returns only once the manager is gone.
        ScopedEnv env("FORCE_USE_LATEST_VERSION", c.force_latest);
        ManagerHome h;
        Manager& m = h.manager();
        QSignalSpy started(&m, &Manager::started);
        m.start();
        settle();
        EXPECT_EQ(started.count(), 1);
        EXPECT_TRUE(m.is_started());
        EXPECT_TRUE(m.server_config_updater().is_started());
        EXPECT_TRUE(m.db_backup_worker()->is_started());
        EXPECT_TRUE(m.tracker().is_started());
        EXPECT_TRUE(m.sync_and_quit_worker().is_started());
        EXPECT_EQ(m.updater().is_started(), c.updater_on_started);
        // These two services depend on the server's configuration, so a plain start must leave
        // them idle until the first run completes.
        EXPECT_FALSE(m.autolock_service().is_started());
        EXPECT_FALSE(m.direct_edit().is_started());

        Q_EMIT m.server_config_updater().firstRunCompleted();
        settle();
        EXPECT_FALSE(m.server_config_updater().first_run());
        EXPECT_TRUE(m.updater().is_started());
        EXPECT_TRUE(m.autolock_service().is_started());
        EXPECT_TRUE(m.direct_edit().is_started());
    }
}

TEST(ManagerLifecycle, EnginesStartOnceAServerConfigurationWasApplied)
{
    ManagerHome h;
    // The uid is copied because the restart below destroys the engine that the reference from
    // bind() points to.
    const QString uid = h.bind().uid();
    // A server without a client configuration: the updater's own first poll
    // never completes the first run, however slowly this test goes.
    h.server().set_configuration(std::nullopt);
    Manager& m = h.restart();
    ASSERT_NE(m.get_engine(uid), nullptr);
    m.start();
    settle();
    EXPECT_FALSE(m.get_engine(uid)->is_started());

    Q_EMIT m.server_config_updater().firstRunCompleted();
    settle();
    EXPECT_TRUE(m.get_engine(uid)->is_started());

    // A later start, with a configuration applied already, starts them at once.
    m.get_engine(uid)->stop();
    // The first run is already over, so start() itself starts the engine and no settle() is needed
    // before the check.
    m.start();
    EXPECT_TRUE(m.get_engine(uid)->is_started());
}

TEST(ManagerLifecycle, DebugModeStartsPausedAndABindClearsThePause)
{
    ManagerHome h;
    const QString uid = h.bind().uid();
    // Set before the restart because the pause is decided while the manager is being built: it is
    // already paused on the next check, before anything was started.
    options().set("debug", true, Setter::Manual);
    Manager& m = h.restart();
    EXPECT_TRUE(m.is_paused());
    m.start_engines();
    EXPECT_FALSE(m.get_engine(uid)->is_started());
    h.bind("Second");
    EXPECT_FALSE(m.is_paused());
}

TEST(ManagerLifecycle, StopBacksUpStopsTheEnginesAndEmitsStopped)
{
    ManagerHome h;
    Engine& engine = h.bind("Sync", true);
    Manager& m = h.manager();
    ASSERT_TRUE(engine.is_started());
    QSignalSpy stopped(&m, &Manager::stopped);
    m.stop();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_FALSE(engine.is_started());
    EXPECT_FALSE(QDir(QDir(m.home()).filePath("backups"))
                     .entryList({ QStringLiteral("manager.db_*") }, QDir::Files)
                     .isEmpty());
    // Closing a stopped manager is harmless.
    m.close();
    // close() emits the signal again even though stop() already did, hence two in all. Receivers
    // must cope with the repetition.
    EXPECT_EQ(stopped.count(), 2);
}

TEST(ManagerLoad, StoredAccountsAreLoadedAndAnnounced)
{
    ManagerHome h;
    const QString first = h.bind("One").uid();
    const QString second = h.bind("Two").uid();
    // Closing makes the next h.manager() build a new manager, whose engines can then only come
    // from the database.
    h.close();
    int announced = 0;
    h.set_engine_options([] { return EngineOptions {}; });
    Manager& m = h.manager();
    for (const auto& [uid, engine] : m.engines()) {
        EXPECT_TRUE(uid == first || uid == second);
        ++announced;
    }
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(m.get_engine(first)->local_folder(), h.folder("One"));
}

TEST(ManagerLoad, AnAccountWithoutItsDatabaseFileIsSkippedAndKept)
{
    ManagerHome h;
    const QString gone = h.bind("Gone").uid();
    const QString kept = h.bind("Kept").uid();
    const QString db = h.manager().get_engine_db(gone);
    h.close();
    ASSERT_TRUE(QFile::remove(db));
    LogCapture logs;
    // The second run shows that skipping does not delete the stored row: the account is still
    // listed both times, and each run warns once, which gives the two warnings counted at the end.
    for (int run = 0; run < 2; ++run) {
        Manager& m = h.restart();
        EXPECT_EQ(m.get_engine(gone), nullptr);
        EXPECT_NE(m.get_engine(kept), nullptr);
        EXPECT_EQ(m.dao().get_engines().size(), 2);
    }
    EXPECT_EQ(logs.count(spdlog::level::warn,
                  "Cannot find " + gone.toStdString() + " engine database file anymore"),
        2);
}

TEST(ManagerLoad, ADeletedAccountDatabaseComesBackFromItsBackups)
{
    ManagerHome h;
    Engine& engine = h.bind("Restored");
    const QString uid = engine.uid();
    const QString folder = engine.local_folder();
    // This value exists only in the account's database. Finding it after the restart proves that
    // the backup was restored, and not that an empty database was created in its place.
    engine.dao().update_config("probe", QStringLiteral("before the backup"));
    ASSERT_TRUE(engine.dao().save_backup());
    const QString db = h.manager().get_engine_db(uid);
    h.close();
    // SQLite may hold recent commits in the -wal file, so all three go and the backup is the only
    // source left for the data.
    for (const QString& file : { db, db + "-wal", db + "-shm" })
        QFile::remove(file);
    ASSERT_FALSE(QFileInfo::exists(db));

    LogCapture logs;
    Manager& m = h.restart();
    Engine* restored = m.get_engine(uid);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->local_folder(), folder);
    EXPECT_EQ(restored->dao().get_config("probe"), QStringLiteral("before the backup"));
    EXPECT_FALSE(restored->has_invalid_credentials());
    EXPECT_EQ(logs.count(spdlog::level::warn, "restored from its newest good backup"), 1);
    EXPECT_EQ(logs.count(spdlog::level::warn, "engine database file anymore"), 0);

    // Something else in its place is not replaced: the account is skipped.
    h.close();
    for (const QString& file : { db, db + "-wal", db + "-shm" })
        QFile::remove(file);
    ASSERT_TRUE(QDir().mkpath(db));
    Manager& again = h.restart();
    EXPECT_EQ(again.get_engine(uid), nullptr);
    EXPECT_TRUE(QFileInfo(db).isDir());
    // The same capture covers both restarts. It held none of these warnings after the first, so
    // the one counted here belongs to the run that met the directory.
    EXPECT_EQ(logs.count(spdlog::level::warn, "engine database file anymore"), 1);
}

TEST(ManagerLoad, AnAccountWithoutServerUrlIsSkipped)
{
    ManagerHome h;
    Engine& engine = h.bind("Broken");
    const QString uid = engine.uid();
    // Only the account's own database loses the key. The manager still lists the account, so the
    // load reaches it and fails on the missing value, not on a missing file.
    engine.dao().delete_config("server_url");
    LogCapture logs;
    Manager& m = h.restart();
    EXPECT_EQ(m.get_engine(uid), nullptr);
    EXPECT_EQ(logs.count(spdlog::level::err, "it is missing crucial info"), 1);
}

TEST(ManagerMigration, AFailedMigrationRecordsTheVersionAndEndsWithZero)
{
    ManagerHome h;
    const QString db = QDir(h.app_home()).filePath("manager.db");
    {
        // A database of an older version, whose next step will fail.
        dao::ManagerDAO older(db);
        std::lock_guard<qferrow::dao::StoreLock> guard(older.lock());
        older.write_cursor().execute("DROP TABLE AutoLock");
        // Winding the schema version back to 2 makes the next opening run the later migration
        // steps again, among them the one that creates the table dropped above.
        older.write_cursor().execute("PRAGMA user_version = 2");
        older.dispose();
    }
    LogCapture logs;
    {
        // A return of 1 makes the statement fail and 0 lets it through. Both the path and the SQL
        // text must match, so that just this step of just this database breaks.
        dao::ScopedFaultHook hook([&](const QString& database, const QString& sql) {
            return database == db && sql.contains("CREATE TABLE IF NOT EXISTS AutoLock") ? 1 : 0;
        });
        // The constructor ends by throwing SystemExit, so no manager exists afterwards. FAIL()
        // covers the other outcome, in which the migration went through.
        try {
            Manager m(h.app_home());
            FAIL() << "the manager was built";
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.code(), 0);
        }
    }
    EXPECT_EQ(logs.count(spdlog::level::err, "could not be migrated"), 1);
    EXPECT_EQ(logs.count(spdlog::level::err, "Cannot record"), 0);
    EXPECT_FALSE(feature().auto_update());
    // Opened after the hook's scope has ended, so the migration can now succeed and the version
    // recorded by the failed run can be read back.
    dao::ManagerDAO stored(db);
    EXPECT_EQ(stored.get_config("xxx_broken_update"), QString::fromLatin1(APP_VERSION));
    // The whole list is compared: the failed run must write the auto-update switch to config.ini
    // and nothing else.
    EXPECT_EQ(read_config_file(get_config_path()).value_or(LocalConfig {}).values,
        (std::vector<std::pair<QString, Value>> { { "feature_auto_update", Value(false) } }));
}

TEST(ManagerMigration, TheBrokenVersionIsAppliedAtStart)
{
    ManagerHome h;
    {
        // The inner scope closes this connection before the manager opens the same file.
        dao::ManagerDAO stored(QDir(h.app_home()).filePath("manager.db"));
        stored.update_config("xxx_broken_update", "5.0.0");
    }
    h.manager();
    EXPECT_EQ(options().get_text("xxx_broken_update"), "5.0.0");
}

} // namespace
} // namespace qferrow
