// The notices of a real engine on the fake server, of Direct Edit and of the
// auto-locker, as the running application gets them: on the main thread,
// after the account is looked up again, with no translation table (as in
// console mode).
#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/autolocker.h"
#include "qferrow/behavior.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/translator.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/watcher_stand_in.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::LogCapture;
using testing::ManagerHome;
using testing::ManualClock;
using testing::WatcherStandIn;

const QString USER = QStringLiteral("jdoe");
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

qmfake::Options server_options()
{
    qmfake::Options options;
    // Both values match the pair that SetUp() passes to bind(), so the engine can log in as this
    // user.
    options.users.push_back({ USER, USER });
    return options;
}

// Every notice sent, with the thread it was sent on.
struct Notices
{
    explicit Notices(DefaultNotificationService& service)
    {
        // A direct connection runs the lambda on whichever thread emits the signal. Without it Qt
        // would queue the call to the thread of `context`, and the thread check would hold even
        // for a notice sent from a worker.
        QObject::connect(
            &service, &DefaultNotificationService::newNotification, &context,
            [this](const Notification& n) {
                seen.push_back(n);
                on_main &= QThread::currentThread() == QCoreApplication::instance()->thread();
            },
            Qt::DirectConnection);
    }
    // Runs the event loop until `count` notices came (false after 30 s).
    bool wait_for(std::size_t count)
    {
        QDeadlineTimer deadline(30000);
        // Signals from other threads are delivered only while this loop runs. The 20 ms limit on
        // each pass brings control back to check the count and the deadline.
        while (seen.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return seen.size() >= count;
    }
    QObject context;
    std::vector<Notification> seen;
    // Once false it stays false, so one notice on the wrong thread is enough. It is also true when
    // nothing was seen, so check that notices came as well.
    bool on_main = true;
};

class WiringTest : public ::testing::Test
{
protected:
    WiringTest()
        : f(server_options())
        , watch(f, USER)
    { }

    void SetUp() override
    {
        // The expected descriptions are bare keys with their values in brackets; an installed
        // translator would change them.
        ASSERT_EQ(Translator::singleton(), nullptr);
        // Set before the engine is bound, so that user data goes below the fixture's home.
        // TearDown() clears it again because the environment is shared by the whole process.
        qputenv("XDG_DATA_HOME", QFile::encodeName(f.home().file(QStringLiteral("data"))));
        options().set(QStringLiteral("sync_root_max_level"), 0);
        options().set(QStringLiteral("feature_synchronization"), true);
        server().set_permission(server().create_folder(WS), USER, QStringLiteral("ReadWrite"));
        EngineOptions engine_options;
        // Nothing looks for changes by itself: each test reports them through `watch`, which fixes
        // what the engine learns and when.
        engine_options.watchers = false;
        engine_options.clock = &clock;
        engine = &f.bind(std::move(engine_options), USER, USER);
        // Connected before start(), so that no signal of the running engine is missed.
        service().connect_engine(engine);
        engine->start();
        engine->queue_manager().init_processors();
        watch.add_sync_root(WS);
        // Brings the workspace to the local folder, where the tests then write below ws/.
        sync();
    }
    void TearDown() override
    {
        behavior().reset();
        qunsetenv("XDG_DATA_HOME");
    }

    DefaultNotificationService& service() { return f.manager().notification_service(); }
    qmfake::FakeServer& server() { return f.remote_server(); }
    QString abs(const QString& rel) const { return QDir(f.local_folder()).filePath(rel); }
    // Missing parent folders are created and existing content is replaced. The engine does not
    // learn of the write until the test reports it through `watch`.
    void write(const QString& rel, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(abs(rel)).path());
        QFile file(abs(rel));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Pairs in error are held back for a while, so an idle queue may still have work. Each round
    // moves the clock 4 s on and lets check_errors() look at them again, up to 20 s in five
    // rounds. It then returns even if errors remain, since some tests provoke one.
    void sync()
    {
        for (int round = 0; round < 5; ++round) {
            ASSERT_TRUE(f.sync_until_idle());
            if (engine->queue_manager().get_errors_count() == 0)
                return;
            clock.advance(4);
            engine->queue_manager().check_errors();
        }
    }

    // The engine keeps a pointer to this clock, so it must be declared before `f` in order to be
    // destroyed after it.
    ManualClock clock;
    EngineFixture f;
    WatcherStandIn watch;
    Engine* engine = nullptr;
};

TEST_F(WiringTest, ConflictAndReadOnlyFolderRaiseNoticesOnTheMainThread)
{
    Notices notices(service());

    const QString uid = server().create_file(WS + "/a.txt", "base");
    watch.remote_created(WS + "/a.txt");
    // Both sides need a common version first; the two edits that follow are then made before the
    // next sync, which is what turns them into a conflict.
    sync();
    // Both watchers report their side's change.
    server().update_file(uid, "theirs");
    watch.remote_modified(WS + "/a.txt");
    write(QStringLiteral("ws/a.txt"), "mine");
    watch.local_modified(QStringLiteral("ws/a.txt"));
    sync();
    ASSERT_TRUE(notices.wait_for(1));
    const Notification& conflict = notices.seen.front();
    EXPECT_TRUE(conflict.uid.startsWith("CONFLICT_FILE_" + engine->uid() + "_"))
        << conflict.uid.toStdString();
    EXPECT_EQ(conflict.engine_uid, engine->uid());
    // No translation table: the key with its values.
    EXPECT_EQ(conflict.description, "CONFLICT_ON_FILE (a.txt)");
    EXPECT_EQ(conflict.action_args, QVariantList { engine->uid() });

    const QString ro = server().create_folder(WS + "/ro");
    server().set_permission(ro, USER, QStringLiteral("Read"));
    watch.remote_created(WS + "/ro");
    sync();
    // The synced folder is read-only locally as well, as the server grants only Read, so the
    // owner's write bit is put back to let the test create a file in it.
    QFile::setPermissions(abs("ws/ro"), QFile::permissions(abs("ws/ro")) | QFile::WriteOwner);
    write(QStringLiteral("ws/ro/new.txt"), "n");
    watch.local_created(QStringLiteral("ws/ro/new.txt"));
    sync();
    ASSERT_TRUE(notices.wait_for(2));
    const Notification& readonly = notices.seen.back();
    EXPECT_TRUE(readonly.uid.startsWith("READONLY_" + engine->uid()));
    EXPECT_EQ(readonly.description, "READONLY_FOLDER (new.txt, ro)");
    EXPECT_TRUE(notices.on_main);
    const auto all = service().get_notifications(engine->uid(), false);
    std::string uids;
    for (const Notification& notice : all)
        uids += notice.uid.toStdString() + " ";
    // The uids are printed on failure to show which notice was one too many or missing.
    EXPECT_EQ(all.size(), 2) << uids;
}

TEST_F(WiringTest, OnlineTakesTheExpiredCredentialsNoticeAway)
{
    const QString uid = "INVALID_CREDENTIALS_" + engine->uid();
    // Online alone changes nothing.
    Q_EMIT engine->online();
    EXPECT_TRUE(service().get_notifications().empty());

    // From a worker thread, as the engine's workers emit.
    std::thread([this] {
        Q_EMIT engine->invalidAuthentication();
        Q_EMIT engine->invalidAuthentication();
    }).join();
    // Made after the thread has ended, yet it sees both notices: the two signals are still queued
    // for the main thread and run only inside wait_for().
    Notices notices(service());
    ASSERT_TRUE(notices.wait_for(2));
    // Two notices were sent, but they share one unique uid, so the second replaced the first.
    EXPECT_EQ(service().get_notifications().uids(), QStringList { uid });
    // Emitted on the main thread this time, so it takes effect at once and the next line needs no
    // event loop.
    Q_EMIT engine->online();
    EXPECT_FALSE(service().get_notification(uid));
}

TEST(NoticeWiring, DirectEditAndAutoLockerSignalsReachTheService)
{
    EngineFixture f;
    DefaultNotificationService& service = f.manager().notification_service();
    Notices notices(service);
    LogCapture logs;
    DirectEdit& direct_edit = f.manager().direct_edit();
    // This kind of lock error is only logged. It is left out of the four notices awaited below.
    Q_EMIT direct_edit.directEditLockError("unlock_orphan", "a.odt", "doc-1");
    EXPECT_TRUE(logs.contains("Direct Edit LockError not handled: unlock_orphan"));
    Q_EMIT direct_edit.directEditLockError("unlock", "a.odt", "doc-1");
    Q_EMIT direct_edit.directEditForbidden("doc-1", "host", "jdoe");
    // These two are queued while the two emitted above on the main thread were handled at once,
    // which gives the fixed order of the descriptions below.
    std::thread([&] {
        Q_EMIT direct_edit.directEditUploadCompleted("a.odt");
        Q_EMIT f.manager().autolock_service().concurrentAlreadyLocked("b.odt", "alice");
    }).join();
    ASSERT_TRUE(notices.wait_for(4));
    QStringList descriptions;
    for (const Notification& n : notices.seen)
        descriptions << n.description;
    EXPECT_EQ(descriptions,
        QStringList({ "DIRECT_EDIT_UNLOCK_ERROR_DESCRIPTION (a.odt)",
            "DIRECT_EDIT_FORBIDDEN_MSG (doc-1, host, jdoe)", "DIRECT_EDIT_UPDATED_FILE (a.odt)",
            "CONCURRENT_EDITING_MSG (b.odt, alice)" }));
    EXPECT_TRUE(notices.on_main);
}

TEST(NoticeWiring, UnbindingWithSignalsQueuedGivesNoNotice)
{
    ManagerHome h;
    Manager& manager = h.manager();
    Engine& bound = h.bind();
    const QString uid = bound.uid();
    Notices notices(manager.notification_service());

    // Queued from another thread, then the account goes before they run.
    Engine* engine = &bound;
    std::thread([engine] {
        Q_EMIT engine->newReadonly(QStringLiteral("a.txt"), std::nullopt);
        Q_EMIT engine->newConflict(1);
        Q_EMIT engine->newError(1);
        Q_EMIT engine->invalidAuthentication();
    }).join();
    // The join above guarantees that all four signals are already queued at this point, so the
    // unbinding comes between their sending and their delivery.
    manager.unbind_engine(uid);
    for (int i = 0; i < 20; ++i) {
        // processEvents() does not carry out deferred deletions, so they are sent explicitly; the
        // queued signals then run with the old engine really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_TRUE(notices.seen.empty());

    // The same signals of a bound account do give notices.
    Engine& again = h.bind(QStringLiteral("Other"));
    Engine* other = &again;
    std::thread([other] {
        Q_EMIT other->newReadonly(QStringLiteral("a.txt"), std::nullopt);
    }).join();
    // The same `notices` object is used for both accounts, so this also proves that the empty
    // result above was not due to a broken listener.
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_EQ(notices.seen.front().engine_uid, other->uid());
}

} // namespace
} // namespace qferrow
