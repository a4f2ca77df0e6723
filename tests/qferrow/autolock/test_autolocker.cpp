// The auto-locker against real processes: children that hold files of a real
// Direct Edit folder open, the real /proc, a real manager.db, and the worker's
// own thread stepped on a manual clock (forced polls included). Direct Edit's
// worker does not run in most tests, so the lock and unlock requests the
// auto-locker makes stay on its queue to be read; the last tests run it
// against the fake server.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include "qferrow/autolocker.h"
#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/exceptions.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::TempHome;
using LockItems = std::vector<std::pair<QString, QString>>;

bool wait_until(const std::function<bool()>& condition, int seconds = 30)
{
    QDeadlineTimer deadline(seconds * 1000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

void write_file(const QString& path, const QByteArray& data = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// A child process that holds files open (each on a descriptor of its own)
// until it is killed; as the test's application would.
class Holder
{
public:
    explicit Holder(const QStringList& files)
    {
        m_process.setProgram(QStringLiteral("bash"));
        m_process.setArguments(QStringList { QStringLiteral("-c"),
                                   QStringLiteral("ulimit -n 8192 2>/dev/null; "
                                                  "for f; do exec {fd}<\"$f\" || exit 1; done; "
                                                  "echo ready; exec sleep 600"),
                                   QStringLiteral("bash") }
            + files);
        m_process.start();
        m_ready = m_process.waitForStarted(30000) && m_process.waitForReadyRead(30000)
            && m_process.readAllStandardOutput().startsWith("ready");
    }
    ~Holder() { end(); }
    bool ready() const { return m_ready; }
    qint64 pid() const { return m_process.processId(); }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(30000);
    }

private:
    QProcess m_process;
    bool m_ready = false;
};

// Makes the pass's own steps fail on demand.
class ProbedAutoLocker : public ProcessAutoLockerWorker
{
public:
    using ProcessAutoLockerWorker::ProcessAutoLockerWorker;
    ~ProbedAutoLocker() override { stop(); }

    std::atomic<int> failing_rows { 0 };
    std::atomic<int> failing_probes { 0 };

protected:
    void get_other_opened_files(const OpenFileVisitor& visit) override
    {
        if (failing_probes.load() > 0) {
            --failing_probes;
            throw RuntimeError(QStringLiteral("the application does not answer"));
        }
        ProcessAutoLockerWorker::get_other_opened_files(visit);
    }
    void record_lock(const QString& path, qint64 pid) override
    {
        if (failing_rows.load() > 0) {
            --failing_rows;
            throw OSError(EIO, QStringLiteral("disk I/O error"), path);
        }
        ProcessAutoLockerWorker::record_lock(path, pid);
    }
};

// A manager in a temporary home; `before` prepares the home first. The
// worker under test is the manager's own, or one built on the same folder.
class AutoLockerTest : public ::testing::Test
{
protected:
    void SetUp() override { build(); }

    void build(const std::function<void(const QString& app_home)>& before = {})
    {
        Options::Environment env;
        env.home = home.path();
        scoped.emplace(env);
        const QString app_home = home.file(QStringLiteral(".quarmo-ferrow"));
        QDir().mkpath(app_home);
        if (before)
            before(app_home);
        manager = std::make_unique<Manager>(app_home);
        de = &manager->direct_edit();
    }

    void TearDown() override
    {
        clock.set_free_running(true);
        if (worker)
            worker->stop();
        own.reset();
        manager.reset();
        scoped.reset();
    }

    // Starts `w` on the manual clock; its first pass runs at once.
    void start(ProcessAutoLockerWorker& w)
    {
        worker = &w;
        w.set_clock(clock);
        w.start();
        ASSERT_TRUE(clock.wait_for_sleepers());
    }
    ProcessAutoLockerWorker& start_own()
    {
        own = std::make_unique<ProbedAutoLocker>(30, *manager, manager->direct_edit_folder());
        own->set_direct_edit(de);
        start(*own);
        return *own;
    }
    // `seconds` one-second ticks of the worker's loop.
    void ticks(int seconds)
    {
        for (int i = 0; i < seconds; ++i)
            ASSERT_TRUE(clock.advance_and_wait(1.0));
    }
    void forced_pass()
    {
        worker->force_poll();
        ticks(1);
    }

    QString copy(const QString& name, const QString& uid = QStringLiteral("doc"))
    {
        const QString path = QDir(manager->direct_edit_folder())
                                 .filePath(safe_filename(uid + "_file:content") + "/" + name);
        write_file(path);
        return path;
    }
    QString ref(const QString& path) const
    {
        return QDir(manager->direct_edit_folder()).relativeFilePath(path);
    }
    std::vector<dao::AutoLock> rows() const
    {
        const auto locks = manager->dao().get_locks();
        return { locks.begin(), locks.end() };
    }

    TempHome home;
    std::optional<Options::Scoped> scoped;
    std::unique_ptr<Manager> manager;
    DirectEdit* de = nullptr;
    ManualClock clock;
    std::unique_ptr<ProbedAutoLocker> own;
    ProcessAutoLockerWorker* worker = nullptr;
};

TEST_F(AutoLockerTest, AHeldCopyIsLockedOnceAndReleasedWhenItsLastHolderEnds)
{
    ProcessAutoLockerWorker& w = manager->autolock_service();
    start(w);
    const QString file = copy("report.txt");
    w.set_autolock(file, de);
    Holder first({ file });
    ASSERT_TRUE(first.ready());

    ticks(1);
    EXPECT_TRUE(de->queued_locks().empty()) << "a pass two seconds after, not at once";
    EXPECT_EQ(w.tracked(file), std::optional<qint64>(0));
    ticks(1);
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(file), "lock" } }));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].path, file);
    EXPECT_EQ(rows()[0].process, first.pid());
    EXPECT_EQ(rows()[0].remote_id, "");
    EXPECT_EQ(w.tracked(file), std::optional<qint64>(first.pid()));

    // Another application on the same file, and a new schedule of a locked file.
    Holder second({ file, file });
    ASSERT_TRUE(second.ready());
    w.set_autolock(file, de);
    forced_pass();
    ticks(2);
    EXPECT_EQ(de->queued_locks().size(), 1u);
    EXPECT_EQ(rows()[0].process, first.pid());

    first.end();
    forced_pass();
    EXPECT_EQ(de->queued_locks().size(), 1u) << "the second still holds it";
    EXPECT_EQ(rows().size(), 1u);

    second.end();
    ticks(30); // the regular poll
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(file), "lock" }, { ref(file), "unlock" } }));
    // The row stays until Direct Edit (not running here) has had the lock
    // released: a run that ends before that leaves it for the next start.
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(w.tracked(file), std::nullopt);
    EXPECT_EQ(w.locker_of(file), nullptr);
}

TEST_F(AutoLockerTest, AnyFileOfTheFolderHeldOpenIsLockedAtThePassTwoSecondsLater)
{
    // Held by a child and by this very process (as the program's own
    // download would); a file elsewhere is nobody's business.
    const QString by_child = copy("a.odt", "one");
    const QString by_self = copy("b.txt", "two");
    const QString elsewhere = home.file("elsewhere.txt");
    write_file(elsewhere);
    Holder child({ by_child, elsewhere });
    ASSERT_TRUE(child.ready());
    QFile self(by_self);
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));

    ProcessAutoLockerWorker& w = manager->autolock_service();
    start(w);
    EXPECT_EQ(w.tracked(by_child), std::optional<qint64>(0));
    EXPECT_EQ(w.tracked(by_self), std::optional<qint64>(0));
    EXPECT_EQ(w.locker_of(by_child), de);
    EXPECT_EQ(w.tracked(elsewhere), std::nullopt);
    EXPECT_TRUE(de->queued_locks().empty());

    // The pass that found them asked for the next one itself.
    ticks(2);
    EXPECT_EQ(w.tracked(by_child), std::optional<qint64>(child.pid()));
    EXPECT_EQ(w.tracked(by_self), std::optional<qint64>(::getpid()));
    auto locks = de->queued_locks();
    std::sort(locks.begin(), locks.end());
    EXPECT_EQ(locks, (LockItems { { ref(by_child), "lock" }, { ref(by_self), "lock" } }));
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(AutoLockerTest, IgnoredNamesAndDeletedFilesAreNeverTracked)
{
    QStringList held;
    for (const char* name : { "~$a.docx", ".x", "a.tmp", "gone.txt", "kept.docx" })
        held << copy(QString::fromLatin1(name));
    Holder child(held);
    ASSERT_TRUE(child.ready());
    const QString gone = held[3];
    ASSERT_TRUE(QFile::remove(gone)); // still open: "<path> (deleted)"

    ProcessAutoLockerWorker& w = manager->autolock_service();
    start(w);
    ticks(2);
    for (const QString& path : held.mid(0, 4))
        EXPECT_EQ(w.tracked(path), std::nullopt) << path.toStdString();
    EXPECT_EQ(w.tracked(gone + " (deleted)"), std::nullopt);
    EXPECT_EQ(w.tracked(held[4]), std::optional<qint64>(child.pid())) << "seen by the same passes";
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(held[4]), "lock" } }));
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(AutoLockerTest, AnEditFolderReachedThroughASymbolicLinkStillMatches)
{
    // The edit folder is a link to another disk's folder; the processes'
    // open files name the real one.
    const QString real = home.file("other-disk/edit");
    manager.reset();
    build([&](const QString& app_home) {
        ASSERT_TRUE(QDir().mkpath(real));
        ASSERT_TRUE(QFile::link(real, QDir(app_home).filePath("edit")));
    });
    ASSERT_TRUE(QFileInfo(manager->direct_edit_folder()).isSymLink());

    ProcessAutoLockerWorker& w = manager->autolock_service();
    start(w);
    const QString file = copy("report.txt"); // in the link's form
    const QString seen = QDir(real).filePath(ref(file));
    w.set_autolock(file, de);
    Holder child({ file });
    ASSERT_TRUE(child.ready());
    ticks(2);
    EXPECT_EQ(w.tracked(file), std::optional<qint64>(child.pid()));
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(file), "lock" } }));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].path, seen);

    child.end();
    ticks(30);
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(file), "lock" }, { ref(file), "unlock" } }));
    // The row stays until Direct Edit (not running here) has had the lock
    // released: a run that ends before that leaves it for the next start.
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(AutoLockerTest, AScheduledCopyNotOpenYetKeepsItsLockForAFullInterval)
{
    // A word processor still starting when the pass two seconds later comes.
    ProcessAutoLockerWorker& w = manager->autolock_service();
    start(w);
    const QString slow = copy("slow.docx", "one");
    const QString never = copy("never.txt", "two");
    w.set_autolock(slow, de);
    w.set_autolock(never, de);
    ticks(2);
    EXPECT_TRUE(de->queued_locks().empty());
    EXPECT_EQ(w.tracked(slow), std::optional<qint64>(0));

    ticks(8);
    Holder application({ slow });
    ASSERT_TRUE(application.ready());
    ticks(18); // 28 s after the schedule: no pass in between
    EXPECT_TRUE(de->queued_locks().empty());
    ticks(4); // the regular poll, 30 s after the two-second pass
    EXPECT_EQ(w.tracked(slow), std::optional<qint64>(application.pid()));
    // Never opened within the interval: released as before.
    EXPECT_EQ(w.tracked(never), std::nullopt);
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(slow), "lock" }, { ref(never), "unlock" } }));
}

TEST_F(AutoLockerTest, AFailedRowKeepsTheItemPendingAndAnyPassErrorIsContained)
{
    LogCapture logs;
    ProcessAutoLockerWorker& w = start_own();
    const QString file = copy("report.txt");
    Holder child({ file });
    ASSERT_TRUE(child.ready());
    own->failing_rows = 1;
    w.set_autolock(file, de);
    ticks(2);
    EXPECT_EQ(w.pending_locks(), (Items { { child.pid(), file } }));
    EXPECT_TRUE(de->queued_locks().empty()) << "asked of Direct Edit once the row is there";
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(logs.count(spdlog::level::err, "Unhandled error"), 1);

    forced_pass();
    EXPECT_TRUE(w.pending_locks().isEmpty());
    EXPECT_EQ(de->queued_locks(), (LockItems { { ref(file), "lock" } }));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].process, child.pid());

    // An application probe that fails: logged, nothing released, and the
    // next poll works again.
    own->failing_probes = 1;
    const qint64 holder = child.pid();
    child.end();
    forced_pass();
    EXPECT_EQ(logs.count(spdlog::level::err, "Unhandled error"), 2);
    EXPECT_TRUE(logs.contains("the application does not answer"));
    EXPECT_EQ(w.tracked(file), std::optional<qint64>(holder));
    EXPECT_EQ(de->queued_locks().size(), 1u);
    forced_pass();
    EXPECT_EQ(w.tracked(file), std::nullopt);
    // The row stays until Direct Edit (not running here) has had the lock
    // released: a run that ends before that leaves it for the next start.
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(de->queued_locks().back(), std::make_pair(ref(file), QStringLiteral("unlock")));
}

TEST_F(AutoLockerTest, TheFirstPassReportsEveryRowAndOnlyTheEditFolderOnesGo)
{
    const QString inside = QDir(manager->direct_edit_folder())
                               .filePath(safe_filename("gone_file:content") + "/a.txt");
    const QString outside = home.file("Sync/b.txt");
    manager->dao().lock_path(inside, 11, "");
    manager->dao().lock_path(outside, 12, "doc-b");

    std::mutex mutex;
    std::vector<QStringList> reports;
    ProcessAutoLockerWorker& w = manager->autolock_service();
    QObject::connect(
        &w, &ProcessAutoLockerWorker::orphanLocks, &w,
        [&](const QStringList& paths) {
            std::lock_guard<std::mutex> guard(mutex);
            reports.push_back(paths);
        },
        Qt::DirectConnection);
    de->start();
    start(w);
    forced_pass();
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(reports, (std::vector<QStringList> { { inside, outside } }));
    }
    // Direct Edit finds no document left for the inside one: its row goes.
    ASSERT_TRUE(wait_until([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows()[0].path, outside);
    de->stop();
}

// ----------------------------------------------------------------- with Direct Edit and the server

// Opens nothing: the test is the application.
class NoDesktop : public AbstractOSIntegration
{
protected:
    void do_open_local_file(const QString&, bool) override { }
};

TEST(AutoLockerWithServer, AnOrphanOfAnEarlierRunIsUnlockedOnTheServer)
{
    set_os_integration_factory([](Manager*) { return std::make_unique<NoDesktop>(); });
    {
        testing::EngineFixture f;
        const QString user = QString::fromLatin1(testing::EngineFixture::USER);
        f.remote_server().create_folder("/default-domain/workspaces/ws");
        f.bind();
        const QString uid
            = f.remote_server().create_file("/default-domain/workspaces/ws/report.txt", "v1", user);
        f.manager().set_direct_edit_auto_lock(true);
        DirectEdit& de = f.manager().direct_edit();
        de.start();
        // Opened and locked, as the earlier run left it.
        Q_EMIT f.manager().directEdit(f.remote_server().url(), uid, user, {});
        const QString copy
            = QDir(de.folder()).filePath(safe_filename(uid + "_file:content") + "/report.txt");
        ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(copy); }));
        ASSERT_TRUE(wait_until([&] { return f.remote_server().lock_owner_of(uid) == user; }));
        f.manager().dao().lock_path(copy, 4242, "");

        f.manager().autolock_service().start();
        ASSERT_TRUE(wait_until([&] { return f.manager().dao().get_locks().isEmpty(); }));
        EXPECT_EQ(f.remote_server().lock_owner_of(uid), "");
        de.stop();
    }
    set_os_integration_factory(nullptr);
}

// One edit as the user lives it, but for the command line's dispatch: the
// desktop's default application for text (started by xdg-open from a
// desktop entry) holds the copy open while it saves three times, then ends.
TEST(AutoLockerWithServer, TheDesktopsApplicationEditsUnderTheLockThenLetsItGo)
{
    TempHome desktop;
    const QString data = desktop.file("share");
    QDir().mkpath(QDir(data).filePath("applications"));
    const QString editor = desktop.file("editor.sh");
    const QString done = desktop.file("editor.done");
    write_file(editor,
        "#!/bin/sh\n"
        "exec 3<\"$1\"\n"
        "sleep 2; printf 'first save\\n' > \"$1\"\n"
        "sleep 2; printf 'second save, longer\\n' > \"$1\"\n"
        "sleep 2; printf 'third\\n' > \"$1\"\n"
        "exec 3<&-\n"
        "touch \""
            + done.toUtf8() + "\"\n");
    QFile::setPermissions(editor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    write_file(QDir(data).filePath("applications/test-editor.desktop"),
        "[Desktop Entry]\nType=Application\nName=Test editor\nExec=" + editor.toUtf8()
            + " %f\nMimeType=text/plain;\n");
    write_file(desktop.file("config/mimeapps.list"),
        "[Default Applications]\ntext/plain=test-editor.desktop\n");
    // xdg-open's generic mode: a display, and no desktop of its own to ask.
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved;
    const auto set = [&](const char* name, const std::optional<QByteArray>& value) {
        saved.emplace_back(name,
            qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                            : std::nullopt);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    };
    set("XDG_CONFIG_HOME", desktop.file("config").toUtf8());
    set("XDG_DATA_HOME", data.toUtf8());
    set("DISPLAY", QByteArray(":99"));
    for (const char* name : { "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
             "GNOME_DESKTOP_SESSION_ID" })
        set(name, std::nullopt);

    {
        testing::EngineFixture f;
        const QString user = QString::fromLatin1(testing::EngineFixture::USER);
        qmfake::FakeServer& server = f.remote_server();
        server.create_folder("/default-domain/workspaces/ws");
        f.bind();
        const QString uid
            = server.create_file("/default-domain/workspaces/ws/report.txt", "v0\n", user);
        f.manager().set_direct_edit_auto_lock(true);
        DirectEdit& de = f.manager().direct_edit();
        de.start();
        f.manager().autolock_service().start();
        server.clear_requests();
        Q_EMIT f.manager().directEdit(
            server.url(), uid, user, "files/default/" + uid + "/file:content/report.txt");

        ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(done); }, 60));
        // Released at the auto-locker's next pass (30 s), after the last upload.
        ASSERT_TRUE(wait_until([&] { return server.lock_owner_of(uid).isEmpty(); }, 60));
        // Its row goes once Direct Edit has the server's answer, a moment
        // after the server let the lock go.
        ASSERT_TRUE(wait_until([&] { return f.manager().dao().get_locks().isEmpty(); }, 10))
            << "the lock's row outlived the unlock";
        const QStringList saves { "first save\n", "second save, longer\n", "third\n" };
        EXPECT_EQ(server.content_of(uid), saves.last().toUtf8());

        int lock_at = -1, unlock_at = -1, unlocks = 0;
        std::vector<int> uploaded(saves.size(), 0), uploaded_at(saves.size(), -1);
        QString unlock_metrics;
        const auto requests = server.requests();
        for (int i = 0; i < static_cast<int>(requests.size()); ++i) {
            const auto& r = requests[i];
            if (r.path.endsWith("/Document.Lock") && lock_at < 0)
                lock_at = i;
            if (r.path.endsWith("/Document.Unlock")) {
                ++unlocks;
                unlock_at = i;
                for (const auto& [name, value] : r.headers)
                    unlock_metrics += value;
            }
            // The chunks are streamed, not logged: each save is known by its size.
            int save = -1;
            for (int k = 0; k < saves.size(); ++k) {
                if (r.header("Content-Length") == QString::number(saves[k].toUtf8().size()))
                    save = k;
            }
            if (r.method == "POST" && r.path.contains("/upload/") && save >= 0) {
                ++uploaded[save];
                uploaded_at[save] = i;
            }
        }
        ASSERT_GE(lock_at, 0);
        EXPECT_EQ(unlocks, 1);
        for (int s = 0; s < saves.size(); ++s) {
            EXPECT_EQ(uploaded[s], 1) << "save " << s;
            EXPECT_GT(uploaded_at[s], lock_at) << "save " << s;
            EXPECT_LT(uploaded_at[s], unlock_at) << "save " << s;
        }
        EXPECT_TRUE(unlock_metrics.contains("directEdit.save.count"))
            << unlock_metrics.toStdString();
        QStringList lock_events;
        for (const QJsonValue& item : server.events()) {
            const QJsonObject e = item.toObject();
            const QString id = e.value("eventId").toString();
            if (e.value("docUuid").toString() == uid
                && (id == "documentLocked" || id == "documentUnlocked"))
                lock_events << id + ":" + e.value("principal").toString();
        }
        EXPECT_EQ(
            lock_events, QStringList({ "documentLocked:" + user, "documentUnlocked:" + user }));
        EXPECT_TRUE(f.manager().dao().get_locks().isEmpty());
        de.stop();
    }
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

} // namespace
} // namespace qferrow
