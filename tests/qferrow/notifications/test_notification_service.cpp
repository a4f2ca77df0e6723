// The notification service on a real manager database: what it keeps live,
// what it stores, what a restart brings back and what a click does.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "qferrow/dao/manager.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/notification.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ManagerHome;
using testing::ManualClock;

const QString ACCOUNT = QStringLiteral("acc1");

// Only the local name is set and the rest of the pair keeps its defaults, so notices built from
// two such pairs for one account differ by this name alone.
DocPair named(const QString& name)
{
    DocPair pair;
    pair.local_name = name;
    return pair;
}

class ServiceTest : public ::testing::Test
{
protected:
    // The clock is installed on each call, so the service that restart() returns also stamps its
    // uids with the test's time and not the system's.
    DefaultNotificationService& service()
    {
        DefaultNotificationService& s = h.manager().notification_service();
        s.set_clock(clock);
        return s;
    }
    DefaultNotificationService& restart()
    {
        h.restart();
        return service();
    }
    dao::ManagerDAO& dao() { return h.manager().dao(); }
    // Reads the table afresh, past the service's live notices. The pointer leads into `rows`,
    // which the next call overwrites, so use it before calling again; it is null when no row has
    // the uid.
    const Notification* stored(const QString& uid)
    {
        rows = dao().get_notifications();
        for (const Notification& n : rows) {
            if (n.uid == uid)
                return &n;
        }
        return nullptr;
    }

    // The start time shows up in the expected uids, such as CONFLICT_FILE_acc1_1700000000.
    // Declared before `h`, the clock is destroyed after it and so outlives the service that was
    // given it.
    ManualClock clock { 1700000000.0 };
    ManagerHome h;
    // Keeps the rows alive behind the pointer that stored() returns.
    QVector<Notification> rows;
};

TEST_F(ServiceTest, SameKindInOneSecondReplacesOnlyWhenItSaysTheSame)
{
    auto& s = service();
    const Notification a = s.send(notices::conflict(ACCOUNT, named("a.txt")));
    EXPECT_EQ(a.uid, "CONFLICT_FILE_acc1_1700000000");
    // The same conflict again: one notice, one row.
    EXPECT_EQ(s.send(notices::conflict(ACCOUNT, named("a.txt"))).uid, a.uid);
    // Another conflict in the same second is kept beside it.
    const Notification b = s.send(notices::conflict(ACCOUNT, named("b.txt")));
    const Notification c = s.send(notices::conflict(ACCOUNT, named("c.txt")));
    // The first notice holds the bare uid and counts as number one, so suffixes start at 2.
    EXPECT_EQ(b.uid, a.uid + "_2");
    EXPECT_EQ(c.uid, a.uid + "_3");
    EXPECT_EQ(s.get_notifications().uids(), QStringList({ a.uid, b.uid, c.uid }));
    EXPECT_EQ(dao().get_notifications().size(), 3);
    // A unique kind always replaces.
    s.send(notices::invalid_credential(ACCOUNT));
    s.send(notices::invalid_credential(ACCOUNT));
    // Three conflicts and one credentials notice: the second credentials notice took the place of
    // the first although the clock stood still.
    EXPECT_EQ(s.get_notifications().size(), 4);
    // A second later the base uid is free again.
    clock.advance(1);
    EXPECT_EQ(
        s.send(notices::conflict(ACCOUNT, named("d.txt"))).uid, "CONFLICT_FILE_acc1_1700000001");
}

TEST_F(ServiceTest, TheSameNoticeLaterTakesThePlaceOfTheOneShown)
{
    auto& s = service();
    // A file given up twice, seconds apart: one notice, one row.
    const Notification first = s.send(notices::error(ACCOUNT, named("a.txt")));
    // With the clock moved on, an equal uid below shows that the notice was matched by what it
    // says and not by the second it was sent in.
    clock.advance(7);
    EXPECT_EQ(s.send(notices::error(ACCOUNT, named("a.txt"))).uid, first.uid);
    // Another file, or the same file's notice for another account, is its own.
    const Notification other = s.send(notices::error(ACCOUNT, named("b.txt")));
    const Notification elsewhere = s.send(notices::error(QStringLiteral("acc2"), named("a.txt")));
    EXPECT_NE(other.uid, first.uid);
    EXPECT_EQ(s.get_notifications().uids(), QStringList({ first.uid, other.uid, elsewhere.uid }));
    // Four sends so far, but the repeated one reused its row.
    EXPECT_EQ(dao().get_notifications().size(), 3);
    // Once dismissed, the next failure is news again.
    s.discard_notification(first.uid);
    clock.advance(1);
    const Notification again = s.send(notices::error(ACCOUNT, named("a.txt")));
    EXPECT_NE(again.uid, first.uid);
    // The two untouched notices and the new one; the dismissed one does not come back beside it.
    EXPECT_EQ(s.get_notifications().size(), 3);
}

TEST_F(ServiceTest, DiscardedPersistentRowIsUpdatedWhenSentAgain)
{
    auto& s = service();
    // Persistent without remove-on-discard: the row outlives the discard.
    const Notification first = s.send(notices::delete_read_only(ACCOUNT, "a.txt"));
    s.discard_notification(first.uid);
    EXPECT_FALSE(s.get_notification(first.uid));
    // The notice is gone from the live ones while its row stays, which is the state the second
    // send has to cope with. It is asserted because a missing row would make the later checks
    // meaningless.
    ASSERT_TRUE(stored(first.uid));

    NoticeDraft again = notices::delete_read_only(ACCOUNT, "a.txt");
    // A changed level makes it visible whether the old row was rewritten or merely left alone.
    again.level = QString::fromLatin1(Notification::LEVEL_ERROR);
    // The clock has not moved, so this notice gets the uid that the leftover row already holds. A
    // plain insert of a second row under that uid is what the send must avoid.
    EXPECT_NO_THROW(s.send(again));
    ASSERT_TRUE(stored(first.uid));
    EXPECT_EQ(stored(first.uid)->level, "danger");
    EXPECT_TRUE(s.get_notification(first.uid));

    // Remove-on-discard deletes the row; a volatile notice has none.
    const Notification conflict = s.send(notices::conflict(ACCOUNT, named("a.txt")));
    ASSERT_TRUE(stored(conflict.uid));
    s.discard_notification(conflict.uid);
    EXPECT_FALSE(stored(conflict.uid));
    const Notification lock = s.send(notices::lock("a.odt", true));
    EXPECT_FALSE(stored(lock.uid));
}

TEST_F(ServiceTest, TriggerRunsTheActionThenDiscards)
{
    auto& s = service();
    QStringList order;
    // The service outlives this test body, while the lambdas below capture locals by reference.
    // Their connections end when this object is destroyed.
    QObject context;
    QVariantList args;
    QObject::connect(&s, &DefaultNotificationService::triggerNotification, &context,
        [&](const QString& action, const QVariantList& a) {
            order << "trigger:" + action;
            args = a;
        });
    // Both lambdas append to the one list, which is what lets the test check the order between two
    // different signals.
    QObject::connect(&s, &DefaultNotificationService::discardNotification, &context,
        [&](const QString& uid) { order << "discard:" + uid; });

    const Notification n = s.send(notices::direct_transfer_session_finished(ACCOUNT, "ref", "/ws"));
    s.trigger_notification(n.uid);
    EXPECT_EQ(order, QStringList({ "trigger:open_remote_document", "discard:" + n.uid }));
    EXPECT_EQ(args, QVariantList({ ACCOUNT, "ref", "/ws" }));
    EXPECT_FALSE(s.get_notification(n.uid));

    // Not actionable, not discarded on trigger: nothing; unknown uid: nothing.
    order.clear();
    // This notice stays live after the click, so an empty `order` below means that neither signal
    // was sent, not that the notice was missing.
    const Notification ro = s.send(notices::direct_edit_read_only("a.txt"));
    s.trigger_notification(ro.uid);
    s.trigger_notification("NOPE");
    EXPECT_TRUE(order.isEmpty());
    EXPECT_TRUE(s.get_notification(ro.uid));
}

TEST_F(ServiceTest, AccountFilterAndGenericNotices)
{
    auto& s = service();
    const Notification mine = s.send(notices::read_only(ACCOUNT, "a", std::nullopt));
    const Notification other = s.send(notices::read_only("acc2", "b", std::nullopt));
    const Notification generic = s.send(notices::direct_edit_updated("c"));
    Notification::Init update;
    update.uid = QStringLiteral("AutoUpdate");
    update.flags = Notification::FLAG_BUBBLE | Notification::FLAG_UNIQUE;
    // Unlike the drafts passed to send(), this notice is complete and its uid is used as given,
    // with no account or time added. It has no account either, so it counts as generic in the
    // filters below.
    const Notification autoupdate = s.send_notification(Notification(update));
    EXPECT_EQ(autoupdate.uid, "AutoUpdate");

    // With false, notices that belong to no account are left out along with those of other
    // accounts.
    EXPECT_EQ(s.get_notifications(ACCOUNT, false).uids(), QStringList { mine.uid });
    // By default the generic notices come with the account's own; only the one for acc2 is
    // missing.
    EXPECT_EQ(s.get_notifications(ACCOUNT).uids(),
        QStringList({ mine.uid, generic.uid, autoupdate.uid }));
    EXPECT_EQ(s.get_notifications().uids(),
        QStringList({ mine.uid, other.uid, generic.uid, autoupdate.uid }));
}

TEST_F(ServiceTest, RestartRestoresStoredNoticesWithTheirArguments)
{
    Notification task;
    Notification conflict;
    Notification kept;
    {
        auto& s = service();
        task = s.send(
            notices::display_pending_task(ACCOUNT, "task-1", "/ws/doc", "REVIEW_DOCUMENT"));
        conflict = s.send(notices::conflict(ACCOUNT, named("a.txt")));
        kept = s.send(notices::direct_edit_starting("host", "a.odt"));
        s.send(notices::lock("a.odt", true)); // volatile: not stored
        // The discard removes this notice from the live ones but not from the table, so it is
        // expected back after the restart.
        s.discard_notification(kept.uid);
    }
    auto& s = restart();
    const NotificationMap live = s.get_notifications();
    // Asserted, because the lines below dereference what find() returns for these uids.
    ASSERT_EQ(live.uids(), QStringList({ task.uid, conflict.uid, kept.uid }));
    for (const Notification* before : { &task, &conflict }) {
        const Notification* after = live.find(before->uid);
        EXPECT_EQ(after->engine_uid, before->engine_uid);
        EXPECT_EQ(after->level, before->level);
        EXPECT_EQ(after->flags, before->flags);
        EXPECT_EQ(after->title, before->title);
        EXPECT_EQ(after->description, before->description);
        EXPECT_EQ(after->action, before->action);
        EXPECT_EQ(after->action_args, before->action_args);
    }
    // The account was given when the notice was made, but it travels only as the first action
    // argument; the notice itself belongs to no account.
    EXPECT_EQ(live.find(task.uid)->engine_uid, std::nullopt);
    EXPECT_EQ(live.find(task.uid)->action_args, QVariantList({ ACCOUNT, "task-1", "/ws/doc" }));
    // Without the discardable flag the discard leaves no mark.
    EXPECT_FALSE(live.find(kept.uid)->export_()["discard"].toBool());

    // A row marked discarded comes back marked.
    dao().insert_notification([] {
        Notification n;
        n.uid = QStringLiteral("OLD");
        n.flags = Notification::FLAG_DISCARDABLE | Notification::FLAG_PERSISTENT;
        return n;
    }());
    // The mark is written straight to the table, so the restart below can only learn of it from
    // the stored row.
    dao().discard_notification("OLD");
    EXPECT_TRUE(restart().get_notification("OLD")->export_()["discard"].toBool());
}

TEST_F(ServiceTest, RowWithoutArgumentsIsNotRunWithoutThem)
{
    // A row written before the arguments were stored.
    {
        auto& s = service();
        Q_UNUSED(s)
        dao().write_cursor().execute(
            "INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
            "VALUES ('SESSION', NULL, 'info', 't', 'd', 'open_remote_document', 944)");
    }
    auto& s = restart();
    ASSERT_TRUE(s.get_notification("SESSION"));
    EXPECT_TRUE(s.get_notification("SESSION")->action_args.isEmpty());
    // Both spies and the log capture have to be in place before the click, as they record only
    // what happens after they are made.
    QSignalSpy triggered(&s, &DefaultNotificationService::triggerNotification);
    QSignalSpy discarded(&s, &DefaultNotificationService::discardNotification);
    LogCapture logs;
    s.trigger_notification("SESSION");
    EXPECT_EQ(triggered.count(), 0);
    EXPECT_EQ(discarded.count(), 1) << "the click still takes it away";
    // This action carries three arguments when sent normally: the account, a reference and a path.
    // The count is checked before the action is run.
    EXPECT_TRUE(logs.contains("needs 3 arguments, has 0"));
}

TEST_F(ServiceTest, OnlyTheNewestStoredNoticesAreKept)
{
    auto& s = service();
    // Five more than the limit, so the notices with index 0 to 4 are the ones that must go.
    const int total = DefaultNotificationService::MAX_STORED + 5;
    QStringList uids;
    for (int i = 0; i < total; ++i) {
        uids << s.send(notices::direct_edit_starting("host", QString("f%1.odt").arg(i))).uid;
        // Each notice gets a second of its own, which leaves no doubt about which ones are oldest.
        clock.advance(1);
    }
    const QVector<Notification> rows_now = dao().get_notifications();
    ASSERT_EQ(rows_now.size(), DefaultNotificationService::MAX_STORED);
    // Rows come back oldest first: index 5 is the first survivor and the last one sent closes the
    // list.
    EXPECT_EQ(rows_now.front().uid, uids.at(5));
    EXPECT_EQ(rows_now.back().uid, uids.last());
    // Trimming the table also takes the notice away from the live ones, so the view before a
    // restart agrees with the one after it.
    EXPECT_FALSE(s.get_notification(uids.first()));
    EXPECT_EQ(restart().get_notifications().size(), DefaultNotificationService::MAX_STORED);
}

} // namespace
} // namespace qferrow
