// The tray tells the truth: after each thing the user does on a pair (keep
// one version, retry, ignore, synchronise again), after the last transfer
// and after the last account goes, the popup's status line, the icon and
// the tooltip say what the account is, for the account shown only; notices
// can be dismissed, leave with their cause and never push the popup's own
// controls away; a transfer that failed says it waits; About says why a
// build does not look for updates. Real accounts on the fake server, the
// popup's real QML, clicks on its controls.
#include <cstdlib>

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialog>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gmock/gmock.h>

#include "fakeserver/fake_server.h"
#include "gui/gui_fixture.h"
#include "gui/layout/windows.h"
#include "gui/tray/popup_driver.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/feature_model.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/updater/constants.h"
#include "qferrow/updater/updater.h"
#include "support/desktop_session.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The checks compare these strings exactly with the text of the popup's status line, and
// tooltip_of() builds the expected tooltip from them, so a rewording in the application has to be
// repeated here.
const QString UP_TO_DATE = QStringLiteral("Everything is up to date");
const QString CONFLICTED = QStringLiteral("Some files are in conflict");
const QString IN_ERROR = QStringLiteral("Some files could not be synchronized");
const QString REFUSED = QStringLiteral("The server refused the change or failed to apply it.");

// The second the status has to be right in, stretched for instrumented builds.
int one_second()
{
    // An unset QFERROW_TIME_FACTOR reads as an empty array, which atoi turns into 0 and max lifts
    // to 1, giving 1000 ms. A factor of 5 gives 5000 ms, and text that is no number or a negative
    // value falls back to 1000 as well.
    const int factor = std::max(1, std::atoi(qgetenv("QFERROW_TIME_FACTOR").constData()));
    return 1000 * factor;
}

// A null item yields "<missing>" instead of a crash, so a control that is not there fails the
// comparison with a readable value. An item that has no text property yields an empty string.
QString text_of(QObject* item)
{
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

// One reading of the three places. They are kept together so that a failure prints the same sample
// that was compared, not values read a moment later.
struct Look
{
    QString status; // the popup's status line
    QString icon;
    QString tooltip;
};

// An icon state that is not set becomes an empty string here, which differs from the state names
// the tests expect and so fails the comparison.
Look look_of(Desktop& d)
{
    Application& app = d.app();
    return { text_of(d.find(app.systray_window(), "statusText")),
        app.icon_state().value_or(QString()), app.tray_icon()->toolTip() };
}

// What the tooltip says when the popup's account says `status` and any other
// account says `others`.
QString tooltip_of(Desktop& d, const QString& status, const QString& others)
{
    // The tooltip has two shapes. One account gives "Quarmo Ferrow - Everything is up to date".
    // With two, a title line is followed by a line per engine in engine_list() order, where the
    // account shown in the popup gets `status` and the rest get `others`. The label is fixed, so
    // the accounts of a test must share that user and host.
    const auto engines = d.manager().engine_list();
    if (engines.size() == 1)
        return QStringLiteral("Quarmo Ferrow - ") + status;
    QString tooltip = QStringLiteral("Quarmo Ferrow");
    for (const auto& engine : engines)
        tooltip += QStringLiteral("\nAdministrator (127.0.0.1): ")
            + (engine->uid() == d.app().last_files_uid() ? status : others);
    return tooltip;
}

// The status line, the icon and the tooltip all say `status`, within a second.
::testing::AssertionResult says_within_a_second(
    Desktop& d, const QString& status, const QString& icon, const QString& others = {})
{
    // Worked out once, before the wait: the account shown in the popup and the list of engines
    // must already be what the test wants when this is called, because a later change is not
    // followed.
    const QString tooltip = tooltip_of(d, status, others);
    QElapsedTimer since;
    since.start();
    Look look;
    const bool right = wait_until(
        [&] {
            // The three must be right in the same sample; a status line that is right while the
            // icon still lags does not count. The sample lives outside the lambda so that the
            // failure message below can print the last one taken.
            look = look_of(d);
            return look.status == status && look.icon == icon && look.tooltip == tooltip;
        },
        one_second());
    if (right)
        return ::testing::AssertionSuccess() << "after " << since.elapsed() << " ms";
    return ::testing::AssertionFailure()
        << "after " << since.elapsed() << " ms the status says \"" << look.status.toStdString()
        << "\", the icon \"" << look.icon.toStdString() << "\", the tooltip \""
        << look.tooltip.toStdString() << "\"; expected \"" << status.toStdString() << "\" and "
        << icon.toStdString();
}

// The notices the popup shows, by title.
QStringList shown_notices(Desktop& d)
{
    // Hidden items are skipped, so this is what the user can see. live_notice_uids() gives the
    // service's side, and the two together tell a popup that lags from a notice that is still
    // alive.
    QStringList titles;
    for (QQuickItem* notice : items_named(d.app().systray_window(), "notification")) {
        if (notice->isVisible())
            titles << text_of(control_in(notice, "notificationTitle"));
    }
    return titles;
}

QStringList live_notice_uids(Desktop& d)
{
    return d.manager().notification_service().get_notifications().uids();
}

// The account is done with its work: the pairs synchronised, the queues empty.
bool settled(Desktop& d, const QString& path, const char* state = "synchronized")
{
    // The pair's state in the database is looked at first, and && runs the synchronisation wait
    // once that state is reached, so polling this stays cheap until then. A path without a pair
    // gives false. It looks at the fixture's own engine, not at a second account bound by a test.
    Engine& engine = d.fixture().engine();
    const std::optional<DocPair> pair = engine.dao().get_state_from_local(path);
    return pair && pair->pair_state == QLatin1String(state) && d.fixture().sync_until_idle(2000);
}

// The account's pairs, for a failure to say where they stand.
std::string pairs_of(Engine& engine)
{
    // Each pair starts with a line break, so the result can be streamed straight after a message:
    // "the server refused both:" is followed by one indented line per pair. A pair without a last
    // error ends with an empty field.
    std::string out;
    for (const DocPair& pair :
        engine.dao().get_states_from_partial_local(QStringLiteral("/"), false))
        out += QStringLiteral("\n  %1 %2 errors %3 %4")
                   .arg(pair.local_path, pair.pair_state)
                   .arg(pair.error_count)
                   .arg(pair.last_error.value_or(QString()))
                   .toStdString();
    return out;
}

// A fault that makes the server refuse to create any document.
qmfake::Fault refusing_creations()
{
    // With the count at -1 a single fault covers both files of the retry test, and it holds until
    // the test calls clear_faults().
    qmfake::Fault refuse;
    refuse.route = QStringLiteral("QuarmoFerrow.CreateFile");
    refuse.status = 500;
    refuse.count = -1;
    return refuse;
}

} // namespace

// ----------------------------------------------------------------- status

TEST(TrayTruth, KeepingEitherVersionEndsTheConflictInTheStatusTheIconAndTheNotices)
{
    // The second account's status, whatever the first one's.
    const QString others = QStringLiteral("No folder is synchronized");
    // Both rounds do the same steps on a fresh desktop. They differ in the tooltip, which has one
    // shape for a single account and another for several, and in proving that a second account
    // does not disturb the first one's status.
    for (const int accounts : { 1, 2 }) {
        SCOPED_TRACE(accounts == 1 ? "one account" : "two accounts");
        // Beside it, with two accounts, one that synchronises nothing.
        std::optional<qmfake::FakeServer> other_server;
        // Built after other_server and therefore destroyed before it, so the second account's
        // engine is gone by the time the server it talks to is taken down.
        Desktop d(false);
        SynchronisedAccount account(d,
            { { QStringLiteral("mine.txt"), "server\n" },
                { QStringLiteral("theirs.txt"), "server\n" } });
        if (accounts == 2) {
            other_server.emplace();
            const QString user = QString::fromLatin1(EngineFixture::USER);
            // Bound before the application starts, so it comes up with both accounts. The user is
            // the same as the first account's, which tooltip_of() relies on when it writes one
            // label for both.
            d.manager().bind_server(d.fixture().home().file(QStringLiteral("Second")),
                other_server->url(), user, user, std::nullopt, QStringLiteral("Second"), false,
                true);
        }
        Application& app = d.start();
        Engine& engine = d.fixture().engine();
        qmfake::FakeServer& server = d.fixture().remote_server();
        const QString mine = account.local(QStringLiteral("mine.txt"));
        const QString theirs = account.local(QStringLiteral("theirs.txt"));
        // The files must have come down first: the loop below looks their pairs up in the database
        // and writes over the local copies.
        ASSERT_TRUE(account.wait_down(mine));
        ASSERT_TRUE(account.wait_down(theirs));

        // Both files changed on both sides while the account was stopped.
        engine.stop();
        // With the engine stopped, nothing synchronises between the change on the server and the
        // change on disk. The pair is then marked in conflict by hand, so the test does not depend
        // on how or when the engine would find the conflict itself.
        for (const QString& name : { QStringLiteral("mine.txt"), QStringLiteral("theirs.txt") }) {
            server.update_file(account.refs.value(name), "the server's\n");
            ASSERT_TRUE(SynchronisedAccount::write(account.local(name), "this computer's\n"));
            const std::optional<DocPair> pair
                = engine.dao().get_state_from_local(QStringLiteral("/Projects/") + name);
            ASSERT_TRUE(pair);
            engine.dao().set_conflict_state(*pair);
        }
        engine.start();
        // The popup shows this account, as chosen in it.
        app.get_last_files(engine.uid());
        app.show_systray();
        // The start's scans and first pass go first.
        EXPECT_TRUE(wait_until(
            [&] { return look_of(d).status == CONFLICTED && !engine.is_syncing(); }, 60000))
            << look_of(d).status.toStdString();
        // The long wait above looked at the status line alone, to let the start settle. This check
        // adds the icon and the tooltip.
        EXPECT_TRUE(says_within_a_second(d, CONFLICTED, QStringLiteral("conflict"), others));
        ASSERT_TRUE(wait_until([&] { return shown_notices(d).size() == 2; }))
            << "a notice per conflict: " << shown_notices(d).join(", ").toStdString();

        app.show_conflicts_resolution(engine);
        // The row appears some time after the window is asked for, so the click is retried until
        // it lands. The wait ends at the first success, so the button is not pressed twice.
        ASSERT_TRUE(wait_until([&] {
            return bool(click_in_row(
                app.conflicts_window(), "fileRow", QStringLiteral("mine.txt"), "keepLocalButton"));
        }));
        // Keeping the local version sends it up, so the proof is the content on the server; for
        // the other file further down, the proof is the content on disk.
        ASSERT_TRUE(wait_until(
            [&] {
                return server.content_of(account.refs.value("mine.txt")) == "this computer's\n";
            },
            60000));
        // The server can have the new content before the engine has recorded the pair and emptied
        // its queues. The one-second limit is fair only from that later point, so the test waits
        // for it here.
        ASSERT_TRUE(
            wait_until([&] { return settled(d, QStringLiteral("/Projects/mine.txt")); }, 60000));
        // One of two conflicts is solved: the three places must not move to "up to date", while
        // the notices must already have dropped from 2 to 1.
        EXPECT_TRUE(says_within_a_second(d, CONFLICTED, QStringLiteral("conflict"), others))
            << "the other file is still in conflict";
        EXPECT_TRUE(wait_until([&] { return shown_notices(d).size() == 1; }, one_second()))
            << "the resolved conflict's notice goes: " << shown_notices(d).join(", ").toStdString();

        ASSERT_TRUE(wait_until([&] {
            return bool(click_in_row(app.conflicts_window(), "fileRow",
                QStringLiteral("theirs.txt"), "keepRemoteButton"));
        }));
        ASSERT_TRUE(wait_until(
            [&] {
                // Opened afresh at each poll, since the download may replace the file, and a file
                // that cannot be opened at that instant simply means another try.
                QFile file(theirs);
                return file.open(QIODevice::ReadOnly) && file.readAll() == "the server's\n";
            },
            60000));
        ASSERT_TRUE(
            wait_until([&] { return settled(d, QStringLiteral("/Projects/theirs.txt")); }, 60000));
        // In the round with two accounts the second still says that no folder is synchronized, yet
        // the icon has to come back to idle.
        EXPECT_TRUE(says_within_a_second(d, UP_TO_DATE, QStringLiteral("idle"), others))
            << "no conflict left, nothing to do";
        EXPECT_TRUE(wait_until([&] { return shown_notices(d).isEmpty(); }, one_second()))
            << shown_notices(d).join(", ").toStdString();
        EXPECT_FALSE(engine.is_syncing()) << "so the folders can be chosen";
        EXPECT_THAT(d.warnings(), IsEmpty());
    }
}

// Takes two refused files through the three actions of the conflicts window. The error count goes
// 2, then 1 after the retry, then 0 after the ignore, and the status line must keep saying there
// are errors until the last one is dealt with.
TEST(TrayTruth, RetryIgnoreAndSynchronizeAgainEachLeaveTheStatusRight)
{
    Desktop d(false);
    // Given up at the first failure: the errors list at once.
    options().set(QStringLiteral("max_errors"), 0, Setter::Manual);
    SynchronisedAccount account(d, {});
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    qmfake::FakeServer& server = d.fixture().remote_server();
    ASSERT_TRUE(account.wait_ready());
    app.show_systray();

    server.add_fault(refusing_creations());
    ASSERT_TRUE(
        SynchronisedAccount::write(account.local(QStringLiteral("retried.txt")), "again\n"));
    ASSERT_TRUE(
        SynchronisedAccount::write(account.local(QStringLiteral("ignored.txt")), "never\n"));
    // Asked with the same 0 that was set as max_errors above, so a single refusal of each file is
    // enough to reach 2.
    ASSERT_TRUE(wait_until([&] { return engine.dao().get_error_count(0) == 2; }, 60000))
        << "the server refused both:" << pairs_of(engine);
    // Errors change the status line and the tooltip but not the icon, which stays "idle"; a
    // conflict, by contrast, has an icon state of its own.
    EXPECT_TRUE(says_within_a_second(d, IN_ERROR, QStringLiteral("idle")));
    ASSERT_TRUE(wait_until([&] { return shown_notices(d).size() == 2; }))
        << "a notice per file given up: " << shown_notices(d).join(", ").toStdString();

    // Retry, once the server accepts: the file goes up, its error and notice go.
    server.clear_faults();
    app.show_conflicts_resolution(engine);
    // The fault was lifted before this click. In the other order the new try could be refused
    // again and the file would stay in the list.
    ASSERT_TRUE(wait_until([&] {
        return bool(click_in_row(
            app.conflicts_window(), "fileRow", QStringLiteral("retried.txt"), "retryButton"));
    }));
    // Waits first for the document on the server, then for the pair in the database, and only then
    // times the status; if the first wait fails, the upload is at fault and not the display.
    ASSERT_TRUE(
        wait_until([&] { return server.uid_of(POPUP_WS + "/retried.txt").has_value(); }, 60000));
    ASSERT_TRUE(
        wait_until([&] { return settled(d, QStringLiteral("/Projects/retried.txt")); }, 60000));
    EXPECT_TRUE(says_within_a_second(d, IN_ERROR, QStringLiteral("idle"))) << "one error left";
    EXPECT_TRUE(wait_until([&] { return shown_notices(d).size() == 1; }, one_second()))
        << shown_notices(d).join(", ").toStdString() << " of "
        << live_notice_uids(d).join(", ").toStdString() << pairs_of(engine);

    // Ignore: no error left, nothing to do.
    ASSERT_TRUE(wait_until([&] {
        return bool(click_in_row(
            app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt"), "ignoreButton"));
    }));
    // The model is the window's side of the action and the pair's "unsynchronized" state is the
    // database's side. Both are waited for, so that the status is timed from a finished action.
    ASSERT_TRUE(wait_until([&] { return app.ignoreds_model().rowCount() == 1; }));
    ASSERT_TRUE(wait_until(
        [&] { return settled(d, QStringLiteral("/Projects/ignored.txt"), "unsynchronized"); }));
    EXPECT_TRUE(says_within_a_second(d, UP_TO_DATE, QStringLiteral("idle")));
    EXPECT_TRUE(wait_until([&] { return shown_notices(d).isEmpty(); }, one_second()))
        << shown_notices(d).join(", ").toStdString();

    // The ignored file's row synchronises it again.
    ASSERT_TRUE(wait_until([&] {
        return bool(click_in_row(
            app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt"), "syncAgainButton"));
    })) << "the \"Not synchronized\" row offers it";
    // The content is compared as well as the presence of the document, because a document that
    // exists without its text would not show that the upload went through.
    EXPECT_TRUE(wait_until(
        [&] {
            const std::optional<QString> uid = server.uid_of(POPUP_WS + "/ignored.txt");
            return uid && server.content_of(*uid) == "never\n";
        },
        60000))
        << "the file reaches the server";
    ASSERT_TRUE(
        wait_until([&] { return settled(d, QStringLiteral("/Projects/ignored.txt")); }, 60000));
    // The list of ignored files must shrink back from 1 to 0; a row left there would offer to
    // synchronise a file that already is.
    EXPECT_TRUE(wait_until([&] { return app.ignoreds_model().rowCount() == 0; }))
        << "and leaves the list of files left out";
    EXPECT_TRUE(says_within_a_second(d, UP_TO_DATE, QStringLiteral("idle")));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Guards the moment when the queues run empty. A status that is refreshed at the start of the next
// remote pass alone would stay on "Synchronizing" far beyond the one second allowed here.
TEST(TrayTruth, TheLastTransferLeavesSynchronizingAtOnce)
{
    Desktop d(false);
    SynchronisedAccount account(d, {});
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    qmfake::FakeServer& server = d.fixture().remote_server();
    ASSERT_TRUE(account.wait_ready());
    app.show_systray();

    // A single file, so the end of its upload is the end of the account's work and no later
    // transfer can refresh the status in its place.
    ASSERT_TRUE(SynchronisedAccount::write(account.local(QStringLiteral("report.txt")), "sent\n"));
    ASSERT_TRUE(
        wait_until([&] { return server.uid_of(POPUP_WS + "/report.txt").has_value(); }, 60000));
    ASSERT_TRUE(
        wait_until([&] { return settled(d, QStringLiteral("/Projects/report.txt")); }, 60000));
    // The remote watcher's next pass is 30 s away: the end of the transfer says it.
    EXPECT_TRUE(says_within_a_second(d, UP_TO_DATE, QStringLiteral("idle")));
    EXPECT_FALSE(engine.is_syncing()) << "so the folders can be chosen";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Removes the account at the worst moment, with a recent file on show and an upload running, and
// then checks the status, the icon, the tooltip and both lists for leftovers.
TEST(TrayTruth, TheLastAccountRemovedLeavesNothingOfItOnShow)
{
    Desktop d(false);
    SynchronisedAccount account(d, { { QStringLiteral("welcome.txt"), "hello\n" } });
    Application& app = d.start();
    qmfake::FakeServer& server = d.fixture().remote_server();
    ASSERT_TRUE(account.wait_down(account.local(QStringLiteral("welcome.txt"))));
    app.show_systray();
    // The row has to be seen in the popup first; otherwise the check at the end that it is gone
    // could pass without it ever having been there.
    ASSERT_TRUE(wait_until([&] { return row_of(app.systray_window(), "fileRow", "welcome.txt"); }));

    // A slow upload under way when the account goes.
    qmfake::Fault slow;
    // The 3000 ms delay keeps the upload running long enough for the test to see "Synchronizing"
    // and remove the account in the middle of it.
    slow.route = QStringLiteral("upload/");
    slow.count = -1;
    slow.delay_ms = 3000;
    server.add_fault(slow);
    ASSERT_TRUE(SynchronisedAccount::write(account.local(QStringLiteral("late.txt")), "late\n"));
    ASSERT_TRUE(wait_until([&] { return d.fixture().engine().is_syncing(); }, 30000));
    // Compared by its beginning only, as the rest of the line may vary with the work under way.
    EXPECT_TRUE(wait_until([&] {
        return text_of(d.find(app.systray_window(), "statusText")).startsWith("Synchronizing");
    })) << text_of(d.find(app.systray_window(), "statusText")).toStdString();

    // From here on the test asks the application and the popup, not the fixture's engine, which
    // this call takes away.
    d.manager().unbind_engine(d.fixture().engine().uid());
    EXPECT_TRUE(wait_until(
        [&] {
            return text_of(d.find(app.systray_window(), "statusText"))
                == QStringLiteral("No account connected")
                && app.icon_state() == QStringLiteral("disabled")
                && app.tray_icon()->toolTip() == QStringLiteral("Quarmo Ferrow");
        },
        one_second()))
        << text_of(d.find(app.systray_window(), "statusText")).toStdString() << " / "
        << app.icon_state().value_or("").toStdString();
    // Read without a wait: by the time the status says that no account is connected, both models
    // must already be empty. The row in the popup gets a wait below, since the view may drop its
    // items a little after the model does.
    EXPECT_EQ(app.file_model().rowCount(), 0) << "no recent file of the removed account";
    EXPECT_EQ(app.transfer_model().rowCount(), 0);
    EXPECT_TRUE(
        wait_until([&] { return !row_of(app.systray_window(), "fileRow", "welcome.txt"); }));
    server.clear_faults();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Drives two accounts by hand instead of letting them synchronise. The first has a conflict and
// the second has nothing, so whatever appears in the wrong place can be traced to the account it
// came from.
TEST(TrayTruth, WithTwoAccountsThePopupShowsEachOnesOwnStatus)
{
    Desktop d(true);
    qmfake::FakeServer other_server;
    const QString user = QString::fromLatin1(EngineFixture::USER);
    Engine& second = d.manager().bind_server(d.fixture().home().file(QStringLiteral("Second")),
        other_server.url(), user, user, std::nullopt, QStringLiteral("Second"), false, true);
    Application& app = d.start();
    Engine& first = d.fixture().engine();
    // With both engines stopped, the pair written below stays as the test leaves it, and the news
    // about an account comes from the refresh and update calls made here.
    for (Engine* engine : { &first, &second }) {
        if (engine->is_started())
            engine->stop();
    }
    // A conflict on the first account only.
    QDir().mkpath(first.local_folder());
    ASSERT_TRUE(SynchronisedAccount::write(
        QDir(first.local_folder()).filePath(QStringLiteral("both.txt")), "x"));
    // Puts the file straight into the database as a local pair under the root, and the returned id
    // is used to read the row back. Marking that row then makes it the conflict that "Conflicts:
    // 1" counts.
    const qint64 id
        = first.dao().insert_local_state(FileInfo(first.local_folder(), QStringLiteral("/both.txt"),
                                             false, QDateTime::currentDateTimeUtc()),
            QStringLiteral("/"));
    first.dao().set_conflict_state(*first.dao().get_state_from_id(id));
    // The order matters: the single Down key pressed in the account chooser below goes from the
    // first account to the second.
    app.add_engines({ first.uid(), second.uid() });
    app.show_systray();
    QWindow* popup = app.systray_window();
    QObject* status = d.find(popup, "statusText");
    auto* conflicts = d.find<QQuickItem>(popup, "conflictsButton");
    ASSERT_NE(conflicts, nullptr);
    // The checks that follow read the popup without waiting, so they require that this call has
    // updated it by the time it returns.
    app.update_status(&first);
    EXPECT_EQ(text_of(status).toStdString(), CONFLICTED.toStdString());
    EXPECT_TRUE(conflicts->isVisible());
    EXPECT_EQ(text_of(conflicts).toStdString(), "Conflicts: 1");

    // The second account, chosen in the popup.
    auto* chooser = d.find<QQuickItem>(popup, "accountChooser");
    ASSERT_NE(chooser, nullptr);
    // The click opens the chooser, Down moves one entry on and Return picks it: the way a user
    // changes account, rather than a call that sets it.
    click(chooser);
    QTest::keyClick(popup, Qt::Key_Down);
    QTest::keyClick(popup, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return app.last_files_uid() == second.uid(); }))
        << "the popup shows the second account";
    const QString nothing = QStringLiteral("No folder is synchronized");
    EXPECT_TRUE(wait_until([&] { return text_of(status) == nothing; }))
        << text_of(status).toStdString();
    EXPECT_FALSE(conflicts->isVisible()) << "the first account's conflict is not the second's";

    // The first account's news keep to the first account.
    app.refresh_account(first);
    // The popup now shows the second account, so this news about the first must leave the status
    // line and the conflicts button as they are. A missing check of the account would bring "Some
    // files are in conflict" back.
    app.update_status(&first);
    EXPECT_EQ(text_of(status).toStdString(), nothing.toStdString());
    EXPECT_FALSE(conflicts->isVisible());
    const QString host = QStringLiteral("127.0.0.1");
    // Both %1 take the one host, and the order of the lines is first account, then second. Unlike
    // the status line, the tooltip keeps the first account's conflict even though the popup shows
    // the other one.
    EXPECT_EQ(app.tray_icon()->toolTip().toStdString(),
        QStringLiteral("Quarmo Ferrow\nAdministrator (%1): %2\nAdministrator (%1): %3")
            .arg(host, CONFLICTED, nothing)
            .toStdString())
        << "the tooltip tells each account's own";

    // Nor do the second's reach the conflicts window open on the first.
    app.show_conflicts_resolution(first);
    // The window belongs to the account it was opened for, not to the one the popup shows. The
    // second account has 0 conflicts, so if its refresh were taken by the window the count would
    // fall from 1 to 0.
    ASSERT_EQ(app.conflicts_model().rowCount(), 1);
    app.refresh_account(second);
    app.update_status(&second);
    EXPECT_EQ(app.conflicts_model().rowCount(), 1);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Unlike the retry test, this one leaves max_errors as it is, so a refusal does not end in the
// errors list at once: the file goes to the error queue and its transfer row has to say so.
TEST(TrayTruth, ARefusedUploadWaitsForItsNextTryAndSaysWhy)
{
    Desktop d(false);
    SynchronisedAccount account(d, {});
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    qmfake::FakeServer& server = d.fixture().remote_server();
    ASSERT_TRUE(account.wait_ready());
    app.show_systray();

    server.add_fault(refusing_creations());
    ASSERT_TRUE(SynchronisedAccount::write(account.local(QStringLiteral("refused.txt")), "no\n"));
    QQuickItem* row = nullptr;
    QObject* waiting = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            // Looked up again at each poll because the view may rebuild its rows while the upload
            // fails. The last row and label found are kept for the checks after the wait.
            row = row_of(app.systray_window(), "transferRow", QStringLiteral("refused.txt"));
            waiting = control_in(row, "transferWaiting");
            return waiting && waiting->property("visible").toBool();
        },
        60000))
        << "the failed upload says it waits";
    const std::optional<DocPair> pair
        = engine.dao().get_state_from_local(QStringLiteral("/Projects/refused.txt"));
    ASSERT_TRUE(pair);
    // A value here shows that the queue manager holds the pair for another try, so the text on the
    // row is checked against the engine's real state and not just against itself.
    const std::optional<qint64> next = engine.queue_manager().error_next_try(pair->id);
    ASSERT_TRUE(next) << "in the error queue";
    // Only the beginning is compared, since what follows "Next try" is a time that changes from
    // run to run.
    EXPECT_THAT(text_of(waiting).toStdString(),
        ::testing::StartsWith((REFUSED + QStringLiteral(" Next try ")).toStdString()))
        << "why, and when it is tried again";
    // The pause button may be absent or hidden, and either is right. The metrics must exist and be
    // hidden, as the next check uses that item without testing it for null.
    EXPECT_FALSE(control_in(row, "transferPause") && control_in(row, "transferPause")->isVisible())
        << "no progress to pause";
    EXPECT_FALSE(control_in(row, "transferMetrics")->isVisible()) << "no \"100%\" either";
    // A file waiting for another try has a status of its own, with a count, and is not reported as
    // one that could not be synchronized.
    EXPECT_TRUE(wait_until([&] {
        return text_of(d.find(app.systray_window(), "statusText"))
            == QStringLiteral("Files waiting for a new try: 1");
    })) << text_of(d.find(app.systray_window(), "statusText")).toStdString();
    server.clear_faults();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- notices

TEST(TrayNotices, EveryNoticeCanBeDismissedAndStaysDismissedAfterARestart)
{
    Desktop d(true);
    Application& app = d.start();
    const QString uid = d.fixture().engine().uid();
    DefaultNotificationService& service = d.manager().notification_service();
    // A kind of each family of flags: stored and kept, stored and removed
    // on discard, live only; of the account and of none.
    service.send(notices::read_only(uid, QStringLiteral("plan.txt"), std::nullopt));
    // The kinds differ on purpose: the sending helpers give them different flags, and the path
    // notice below takes no account uid, so a dismissal that works for one family alone would
    // leave some of the four behind.
    service.send(notices::direct_transfer_session_finished(
        uid, QStringLiteral("doc#1"), QStringLiteral("/default-domain/workspaces/Projects")));
    service.send(notices::locked(uid, QStringLiteral("budget.xlsx"), QStringLiteral("Jane"),
        QDateTime::currentDateTimeUtc()));
    service.send(notices::long_path_error(QStringLiteral("/a/very/long/path.txt")));
    app.show_systray();
    ASSERT_TRUE(wait_until([&] { return shown_notices(d).size() == 4; }))
        << shown_notices(d).join(", ").toStdString();

    // The items are listed anew in each round, because a dismissal changes the list and a pointer
    // kept from the round before could be stale. The visible count must go 4, 3, 2, 1, 0, so one
    // click removes exactly one notice.
    for (int left = 4; left > 0; --left) {
        QList<QQuickItem*> shown = items_named(app.systray_window(), "notification");
        ASSERT_FALSE(shown.isEmpty());
        QQuickItem* dismiss = control_in(shown.first(), "notificationDismiss");
        ASSERT_TRUE(dismiss && dismiss->isVisible())
            << "every notice has its dismissal: "
            << text_of(control_in(shown.first(), "notificationTitle")).toStdString();
        click(dismiss);
        ASSERT_TRUE(wait_until([&] { return shown_notices(d).size() == left - 1; }))
            << shown_notices(d).join(", ").toStdString();
    }
    // The popup being empty is not enough; the service must hold none of them either, or they
    // would come back when the popup is next filled.
    EXPECT_THAT(live_notice_uids(d), IsEmpty());

    // What the next start reads from the database: nothing to show.
    DefaultNotificationService restarted(d.manager());
    // A second service built on the same manager stands in for the next start. A stored row may
    // remain, as long as it is marked as discarded.
    for (const Notification& notice : restarted.get_notifications())
        EXPECT_TRUE(notice.is_discard()) << notice.uid.toStdString() << " comes back";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Sets up a notice whose cause ended while nothing was running: the pair is synchronised in the
// database before the application starts, so no change of state at run time can tell the notice to
// go.
TEST(TrayNotices, AConflictNoticeWhoseConflictIsGoneLeavesAtTheNextStart)
{
    Desktop d(true);
    Engine& engine = d.fixture().engine();
    // The engine must not pick the file up by itself while the test builds its row and its notice.
    if (engine.is_started())
        engine.stop();
    QDir().mkpath(engine.local_folder());
    ASSERT_TRUE(SynchronisedAccount::write(
        QDir(engine.local_folder()).filePath(QStringLiteral("solved.txt")), "x"));
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), QStringLiteral("/solved.txt"), false,
            QDateTime::currentDateTimeUtc()),
        QStringLiteral("/"));
    // A copy of the row, used first to make the notice and then to mark the pair synchronised. The
    // pair is not put in conflict here; the stored notice alone claims it.
    DocPair pair = *engine.dao().get_state_from_id(id);
    // The notice stored by an earlier run, whose conflict was solved since.
    DefaultNotificationService& service = d.manager().notification_service();
    const QString notice = service.send(notices::conflict(engine.uid(), pair)).uid;
    engine.dao().synchronize_state(pair);

    Application& app = d.start();
    app.show_systray();
    // Three places are checked in turn: the live service, the popup, then what a new service reads
    // from the database.
    EXPECT_TRUE(wait_until([&] { return !live_notice_uids(d).contains(notice); }))
        << "the account's first status drops it";
    EXPECT_TRUE(wait_until([&] { return shown_notices(d).isEmpty(); }))
        << shown_notices(d).join(", ").toStdString();
    DefaultNotificationService restarted(d.manager());
    // Stricter than the dismissal test, which accepts a stored row marked as discarded: here the
    // uid must not be found at all.
    EXPECT_FALSE(restarted.get_notifications().contains(notice)) << "and its stored row";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Fills the popup with more notices than fit and then uses its controls one after another: a
// recent file, the menu, Settings, and the dismissal of a notice that has to be scrolled to.
TEST(TrayNotices, TenNoticesScrollWhileThePopupsOwnControlsStayClickable)
{
    // Declared before the desktop, so it is in place to record the file opened by the click below
    // and outlives the application.
    DesktopOpener opener;
    Desktop d(true);
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    Engine& engine = d.fixture().engine();
    // Gives the recent files list a row, so the test can click it and not just measure the list.
    add_synced_files(d.fixture(), { QStringLiteral("Projects/welcome.txt") });
    DefaultNotificationService& service = d.manager().notification_service();
    for (int i = 1; i <= 10; ++i)
        service.send(notices::read_only(engine.uid(), QStringLiteral("plan %1.txt").arg(i),
            QStringLiteral("Read-only folder")));
    app.show_systray();
    QWindow* popup = app.systray_window();
    auto* list = d.find<QQuickItem>(popup, "notifications");
    ASSERT_NE(list, nullptr);
    // The list's own count is used rather than shown_notices(), because notices out of view may
    // have no visible item to find.
    ASSERT_TRUE(wait_until([&] { return list->property("count").toInt() == 10; }));
    // A content taller than the list means that the surplus is reached by scrolling inside it,
    // instead of the list growing and pushing the controls below out of the window.
    EXPECT_GT(list->property("contentHeight").toDouble(), list->height()) << "they scroll";

    // The popup's own controls are there, whole, and answer.
    for (const char* name :
        { "lastFiles", "directTransferButton", "transfersButton", "moreButton" })
        EXPECT_TRUE(inside_window(d.find<QQuickItem>(popup, name))) << name;
    // Being inside the window would also hold for a list squeezed to almost nothing, so a minimum
    // height of 60 is asked for.
    EXPECT_GE(d.find<QQuickItem>(popup, "lastFiles")->height(), 60.0);
    QQuickItem* file = nullptr;
    ASSERT_TRUE(wait_until([&] { return (file = row_of(popup, "fileRow", "welcome.txt")); }));
    ASSERT_TRUE(inside_window(file));
    click(file);
    EXPECT_EQ(opener.wait_opened(1).toStdString(),
        QDir(engine.local_folder()).filePath(QStringLiteral("Projects/welcome.txt")).toStdString());

    // Shown again first, so the next steps do not depend on whether opening a file has hidden the
    // popup.
    app.show_systray();
    click(d.find<QQuickItem>(popup, "moreButton"));
    QObject* menu = d.find(popup, "moreMenu");
    // The menu says it is opened before its items have come to rest, hence three steps: opened,
    // the item inside the window, then a short pause. A click sent earlier could miss the item.
    ASSERT_TRUE(wait_until([&] { return menu->property("opened").toBool(); }));
    QQuickItem* settings = d.find<QQuickItem>(popup, "settingsItem");
    ASSERT_TRUE(wait_until([&] { return inside_window(settings); }));
    wait_until([] { return false; }, 300); // the menu's opening transition
    click(settings);
    EXPECT_TRUE(wait_until([&] { return app.settings_window()->isVisible(); }))
        << "Settings is reached from the popup";
    app.settings_window()->close();

    // The last notice, scrolled to by dragging the list, is dismissed there.
    app.show_systray();
    // Computed after the popup is shown again, in the window's coordinates, which the simulated
    // mouse events use.
    const QPoint centre
        = list->mapToScene(QPointF(list->width() / 2, list->height() / 2)).toPoint();
    // One round drags upward in 10 steps of 8 pixels, 80 in all, which moves the list towards its
    // end. The lambda repeats whole drags until atYEnd holds, so the test does not depend on the
    // height of a notice or of the list.
    ASSERT_TRUE(wait_until([&] {
        QTest::mousePress(popup, Qt::LeftButton, Qt::NoModifier, centre);
        for (int step = 1; step <= 10; ++step)
            QTest::mouseMove(popup, centre - QPoint(0, step * 8), 10);
        QTest::mouseRelease(popup, Qt::LeftButton, Qt::NoModifier, centre - QPoint(0, 80), 10);
        return list->property("atYEnd").toBool();
    })) << "the list scrolls to its end: "
        << list->property("contentY").toDouble();
    // A click on a list still moving only stops it.
    ASSERT_TRUE(wait_until([&] { return !list->property("moving").toBool(); }));
    QQuickItem* last = nullptr;
    ASSERT_TRUE(wait_until([&] {
        // The item may exist while its button is still clipped by the list, so the button must be
        // inside the window too. The title is searched for "plan 10.txt", which "plan 1.txt" does
        // not match.
        for (QQuickItem* notice : items_named(popup, "notification")) {
            if (text_of(control_in(notice, "notificationTitle")).contains("plan 10.txt")
                && inside_window(control_in(notice, "notificationDismiss")))
                last = notice;
        }
        return last != nullptr;
    }));
    click(control_in(last, "notificationDismiss"));
    EXPECT_TRUE(wait_until([&] { return list->property("count").toInt() == 9; }));
    // The options are shared by the tests in this program, so the feature is put back before the
    // next one runs.
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- updates

namespace {

// An update site over HTTPS, as the updater requires, that lists `version`.
struct UpdateSite
{
    // Without an argument the site lists the running version, so there is nothing newer to offer;
    // a test that wants an offer passes a higher one, such as 99.1.0.
    explicit UpdateSite(const QString& version = QString::fromLatin1(APP_VERSION))
        : site(tls())
    {
        // The package is a 10-byte first line followed by 1024 filler bytes, 1034 in all. Its
        // SHA-256 goes into versions.yml and the same bytes are published below, so the listed
        // checksum and the file agree; change one and the other has to follow.
        const QByteArray package = "#!/bin/sh\n" + QByteArray(1024, '#');
        site.publish_update_file(QStringLiteral("versions.yml"),
            QStringLiteral("%1: {type: release, min: \"2021.1\"}\n"
                           "%2: {type: release, min: \"2021.1\", checksum: {algo: sha256, "
                           "appimage: \"%3\"}}\n")
                .arg(QString::fromLatin1(APP_VERSION), version,
                    QString::fromLatin1(
                        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()))
                .toUtf8());
        // The file name carries the offered version. The update test counts requests for this same
        // name, so the two must be changed together.
        site.publish_update_file(
            QStringLiteral("release/quarmo-ferrow-%1-x86_64.AppImage").arg(version), package);
        options().set(
            QStringLiteral("update_site_url"), site.update_site_url() + "/", Setter::Manual);
        // The site signs with its own authority, so the client is given that bundle; the HTTPS
        // requests would otherwise fail on the certificate before any version is read.
        options().set(QStringLiteral("ca_bundle"), site.ca_bundle_path(), Setter::Manual);
    }
    // A function rather than statements in the constructor, because the server is built in the
    // initialiser list and needs the HTTPS option by then.
    static qmfake::Options tls()
    {
        qmfake::Options options;
        options.https = true;
        return options;
    }
    qmfake::FakeServer site;
};

// A packaged build started from its AppImage, as far as the updater can tell.
struct PackagedBuild
{
    // The desktop's fixture must exist first, since the copy is made in its home folder. /bin/true
    // serves as a file that really exists and can be executed, so the path in APPIMAGE leads
    // somewhere.
    explicit PackagedBuild(const EngineFixture& fixture, bool appimage = true)
    {
        const QString apps = fixture.home().file(QStringLiteral("apps"));
        QDir().mkpath(apps);
        const QString running = QDir(apps).filePath(QStringLiteral("quarmo-ferrow.AppImage"));
        QFile::copy(QStringLiteral("/bin/true"), running);
        // The variable is set in both cases, so that a value inherited from the environment the
        // tests run in cannot decide the result.
        if (appimage)
            env.emplace("APPIMAGE", QFile::encodeName(running));
        else
            env.emplace("APPIMAGE", QByteArray());
        options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    }
    // The option is global and would otherwise make the desktops of later tests look packaged as
    // well.
    ~PackagedBuild() { options().set(QStringLiteral("is_frozen"), false, Setter::Manual); }
    std::optional<ScopedEnv> env;
};

// A switch row's items are a Repeater's: found through the visual tree.
QQuickItem* named(QWindow* window, const char* name)
{
    // Gives the first match when there are several and null when there is none, so callers check
    // the result before they click.
    const QList<QQuickItem*> found = items_named(window, name);
    return found.isEmpty() ? nullptr : found.first();
}

QString about_text(Desktop& d)
{
    // Opens the About page at each call. That makes it usable as a polled condition, and it also
    // brings the window back from the Features page.
    d.app().show_settings(QStringLiteral("About"));
    return text_of(d.find(d.app().settings_window(), "updateStatusText"));
}

} // namespace

// Runs the three reasons for not looking for updates through the same steps, and checks that About
// and the Features page give the matching explanation and that no install button is offered.
TEST(AboutUpdates, ABuildThatDoesNotLookForUpdatesSaysWhyAndItsSwitchSaysItDoesNotApply)
{
    // Three inputs that set up the build, then what is expected: the text in About, the text under
    // the switch, and whether the switch can be used.
    struct Case
    {
        const char* name;
        bool packaged;
        bool appimage;
        bool feature;
        const char* about;
        const char* detail;
        bool switch_enabled;
    };
    // The first two cases leave the feature on, which shows that the build itself is the reason
    // given. The switch can be used in the third alone, where turning it on would change
    // something.
    const Case cases[] = {
        { "not packaged", false, false, true,
            "This build of Quarmo Ferrow is not a packaged one: it does not look for updates. "
            "Install a published package to get them.",
            "Does not apply to this build: it is not a packaged one and never looks for updates.",
            false },
        { "no AppImage", true, false, true,
            "Quarmo Ferrow was not started from its AppImage: it cannot replace itself, so it "
            "does not look for updates.",
            "Does not apply here: Quarmo Ferrow was not started from its AppImage, so it cannot "
            "update itself.",
            false },
        { "switched off", true, true, false,
            "Automatic updates are switched off: no new version is looked for.",
            "Automatic updates are switched off: no new version is looked for.", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(true);
        // After the fixture, whose options are its own.
        UpdateSite site;
        std::optional<PackagedBuild> build;
        // For the unpackaged case no PackagedBuild is made, so is_frozen keeps the value the
        // fixture gave it. Declared after the desktop, the helper is destroyed first and resets
        // the option at the end of the round.
        if (c.packaged)
            build.emplace(d.fixture(), c.appimage);
        options().set(QStringLiteral("feature_auto_update"), c.feature, Setter::Manual);
        Application& app = d.start();
        ASSERT_TRUE(d.manager().wait_for_server_config(30));
        EXPECT_EQ(about_text(d).toStdString(), c.about) << "never \"up to date\"";
        // None of the three builds has a new version on offer, so the button must stay hidden in
        // each round.
        EXPECT_FALSE(d.find<QQuickItem>(app.settings_window(), "installUpdate")->isVisible());
        app.show_settings(QStringLiteral("Features"));
        EXPECT_EQ(text_of(named(app.settings_window(), "featureDetail_auto_update")).toStdString(),
            c.detail);
        QQuickItem* toggle = named(app.settings_window(), "feature_auto_update");
        ASSERT_NE(toggle, nullptr);
        EXPECT_EQ(toggle->property("enabled").toBool(), c.switch_enabled);
        // The third case turned it off, and options outlast the desktop of the round, so it is
        // switched on again.
        options().set(QStringLiteral("feature_auto_update"), true, Setter::Manual);
        EXPECT_THAT(d.warnings(), IsEmpty());
    }
}

// Starts with updates off and turns them on with a click. The site lists the running version, so
// the text in About must go from "switched off" to "up to date" without a restart.
TEST(AboutUpdates, SwitchingAutomaticUpdatesOnShowsWhatTheUpdateSiteSays)
{
    Desktop d(true);
    UpdateSite site;
    PackagedBuild build(d.fixture());
    options().set(QStringLiteral("feature_auto_update"), false, Setter::Manual);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    EXPECT_EQ(about_text(d).toStdString(),
        "Automatic updates are switched off: no new version is looked for.");

    app.show_settings(QStringLiteral("Features"));
    QQuickItem* toggle = named(app.settings_window(), "feature_auto_update");
    ASSERT_NE(toggle, nullptr);
    click(toggle);
    // Waits for the global feature flag that the click is meant to change, before reading the
    // explanation that depends on it.
    ASSERT_TRUE(wait_until([&] { return feature().auto_update(); }));
    EXPECT_EQ(text_of(named(app.settings_window(), "featureDetail_auto_update")).toStdString(),
        "Install new versions of Quarmo Ferrow as soon as they are published.");
    // The two pages share one window: about_text() leaves Features for About at each poll, so the
    // text is read on the page where the user would find it.
    EXPECT_TRUE(wait_until([&] { return about_text(d) == "Quarmo Ferrow is up to date."; }, 30000))
        << "the update site was asked: " << about_text(d).toStdString();
    // The updater's own status must agree, so the sentence in About does not come from a default
    // text.
    EXPECT_EQ(d.manager().updater().status(), QString::fromLatin1(UPDATE_STATUS_UP_TO_DATE));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- the tray and the features

TEST(TrayFeatures, AnOfferedUpdateShowsOnTheIconAtOnce)
{
    Desktop d(true);
    // Higher than any version this build carries, so the updater has something to offer.
    UpdateSite site(QStringLiteral("99.1.0"));
    // Its package cannot be fetched: the update stays on offer.
    qmfake::Fault missing;
    // The fault is limited to the folder of packages. versions.yml is still served, so the new
    // version is found while its download fails, and the update stays available instead of being
    // installed.
    missing.route = QStringLiteral("update-site/release/");
    missing.status = 404;
    missing.count = -1;
    site.site.add_fault(missing);
    PackagedBuild build(d.fixture());
    options().set(QStringLiteral("feature_auto_update"), true, Setter::Manual);
    d.manager().set_auto_update(true);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    BaseUpdater& updater = d.manager().updater();
    // Version and status are asked for together: the version alone could be known while the
    // download is still being tried.
    ASSERT_TRUE(wait_until(
        [&] {
            return updater.version() == "99.1.0"
                && updater.status() == QLatin1String(UPDATE_STATUS_UPDATE_AVAILABLE);
        },
        30000))
        << updater.status().toStdString();

    // Offered again at the next look, with the account quiet meanwhile: the
    // offer alone brings the icon back.
    ASSERT_TRUE(d.fixture().sync_until_idle(2000));
    // A condition that stays false makes this a plain pause of half a second, so that late changes
    // of the icon are over before the test sets it.
    wait_until([] { return false; }, 500);
    app.set_icon_state(QStringLiteral("idle"), true);
    // Created after the first offer, so it counts the new one alone. The icon was set to idle just
    // before, so "update" can only be there again because something put it back.
    QSignalSpy offered(&updater, &BaseUpdater::updateAvailable);
    updater.refresh_status();
    ASSERT_TRUE(wait_until([&] { return offered.count() > 0; }, 30000)) << "offered again";
    EXPECT_TRUE(
        wait_until([&] { return app.icon_state() == QStringLiteral("update"); }, one_second()))
        << "the icon: " << app.icon_state().value_or("").toStdString();

    // A build that can update keeps its way to the new version in About.
    // Once the automatic try to fetch it has failed.
    EXPECT_TRUE(wait_until(
        [&] { return about_text(d) == "Version 99.1.0 of Quarmo Ferrow is available."; }, 30000))
        << about_text(d).toStdString();
    auto* install = d.find<QQuickItem>(app.settings_window(), "installUpdate");
    ASSERT_TRUE(install && install->isVisible());
    EXPECT_EQ(text_of(install).toStdString(), "Install 99.1.0");
    // Automatic updates fetched it once already; the click fetches it again.
    const auto package_asked = [&] {
        // Counts GET requests for the package alone, leaving out the version list and requests
        // made with another method.
        int times = 0;
        for (const qmfake::LoggedRequest& request : site.site.requests()) {
            if (request.method == QLatin1String("GET")
                && request.path.endsWith(QLatin1String("/quarmo-ferrow-99.1.0-x86_64.AppImage")))
                ++times;
        }
        return times;
    };
    // Compared with the count before the click and not with a fixed number, because the automatic
    // tries have already added to it.
    const int before = package_asked();
    click(install);
    EXPECT_TRUE(wait_until([&] { return package_asked() > before; }, 30000))
        << "Install fetches the package";
    QStringList warnings = d.warnings();
    // The offer itself is expected among the recorded warnings in this test, so it is taken out
    // and the rest must still be empty.
    warnings.removeAll(QStringLiteral("Version 99.1.0 is available: click to install it"));
    EXPECT_THAT(warnings, IsEmpty());
}

// Goes through both states of the feature: with it on, the two buttons lead to the dialog and to
// the window; with it off, they are hidden and the call behind the button opens nothing either.
TEST(TrayFeatures, SendFilesAndTransfersAreThereOnlyWithDirectTransfer)
{
    Desktop d(true);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    d.fixture().remote_server().create_folder(POPUP_WS);
    QWindow* popup = app.systray_window();
    auto* send = d.find<QQuickItem>(popup, "directTransferButton");
    auto* transfers = d.find<QQuickItem>(popup, "transfersButton");
    // Both items are found once and kept. They exist whether shown or hidden, so the same pointers
    // serve the visibility checks at the end.
    ASSERT_TRUE(send && transfers);

    d.manager().set_feature_state(QStringLiteral("direct_transfer"), true);
    // The manager changes the setting and the interface follows through its model, so the test
    // waits for the model before it uses the buttons.
    ASSERT_TRUE(wait_until([&] { return app.feature_model("direct_transfer")->enabled(); }));
    app.show_systray();
    click(send);
    ASSERT_TRUE(wait_until([&] { return qobject_cast<gui::FoldersDialog*>(app.filters_dlg()); }))
        << "Send files opens the folder dialog";
    EXPECT_FALSE(popup->isVisible()) << "the popup steps aside";
    app.filters_dlg()->reject();
    // The dialog must be fully gone here: the later check that filters_dlg() is null would
    // otherwise fail because of this first dialog.
    ASSERT_TRUE(wait_until([&] { return app.filters_dlg() == nullptr; }));
    app.show_systray();
    click(transfers);
    EXPECT_TRUE(wait_until([&] { return app.direct_transfer_window()->isVisible(); }))
        << "Transfers opens the Direct Transfer window";
    app.close_direct_transfer_window();

    d.manager().set_feature_state(QStringLiteral("direct_transfer"), false);
    ASSERT_TRUE(wait_until([&] { return !app.feature_model("direct_transfer")->enabled(); }));
    app.show_systray();
    EXPECT_FALSE(send->isVisible());
    EXPECT_FALSE(transfers->isVisible());
    // Calls the function directly, past the hidden button, to show that the feature is checked
    // there as well and not just in the popup.
    app.api().open_server_folders(d.fixture().engine().uid());
    EXPECT_EQ(app.filters_dlg(), nullptr) << "nor from the bridge";
    d.manager().set_feature_state(QStringLiteral("direct_transfer"), true);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Sends two links one after the other: the first, with a local file, opens the dialog, and the
// second, with a server folder, must be handed to that dialog instead of opening another.
TEST(TrayFeatures, ADirectTransferLinkFromTheWebJoinsTheDialogAlreadyOpen)
{
    Desktop d(true);
    d.fixture().remote_server().create_folder(POPUP_WS);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    // Written in the home folder under "outside", so it is a file to send and not one that the
    // account synchronises.
    const QString path = d.fixture().home().write("outside/photo.jpg", QByteArray(2048, 'p'));
    ASSERT_TRUE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://direct-transfer/") + UrlDispatcher::encode_local_path(path)));
    // A QPointer turns null when the dialog is destroyed, so the check after the second link also
    // notices a dialog that was closed and replaced.
    QPointer<gui::FoldersDialog> dialog = gui::current_direct_transfer_dialog();
    ASSERT_TRUE(dialog);
    // Attached after the first link, so the count of 1 further down belongs to the second link.
    QSignalSpy added(dialog.data(), &gui::FoldersDialog::newCtxTransfer);

    ASSERT_TRUE(app.handle_qmferrow_url(QStringLiteral(
        "qmferrow://direct-transfer/https/h.example/quarmo/default-domain/workspaces/Projects")));
    EXPECT_EQ(gui::current_direct_transfer_dialog(), dialog.data()) << "no second dialog";
    ASSERT_TRUE(dialog && dialog->isVisible());
    ASSERT_EQ(added.count(), 1);
    // The second link names a folder on the server and no local file, so the list of paths handed
    // to the dialog is empty.
    EXPECT_TRUE(added.at(0).at(0).toStringList().isEmpty());
    // Goes through the application's top-level windows, so it would also find a second dialog that
    // current_direct_transfer_dialog() does not know of.
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        shown += qobject_cast<gui::FoldersDialog*>(widget) && widget->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    dialog->close();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

namespace {

// The system's integration of a Mac whose desktop is dark or light.
class DesktopMode : public AbstractOSIntegration
{
public:
    explicit DesktopMode(bool dark)
        : m_dark(dark)
    { }

protected:
    // The answer is fixed when the object is built, so the result does not depend on the desktop
    // the tests run on.
    bool do_dark_mode_in_use() override { return m_dark; }

private:
    const bool m_dark;
};

} // namespace

TEST(TrayFeatures, OnMacOSTheIconSetAtStartFollowsTheDarkMode)
{
    for (const bool dark : { true, false }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        set_os_integration_factory([dark](Manager*) -> std::unique_ptr<AbstractOSIntegration> {
            return std::make_unique<DesktopMode>(dark);
        });
        {
            // The inner block destroys the desktop before the factory is reset, so nothing of this
            // round is still running when the next one installs its own.
            Desktop d;
            // The application is told that it runs on a Mac, so this behaviour can be tested on
            // another system too.
            ApplicationOptions mac;
            mac.os = OsKind::Mac;
            Application& app = d.start(mac);
            EXPECT_EQ(app.use_light_icons(), dark) << "light icons on a dark desktop";
            // The slash in both endings matters: "/idle.svg" does not match a path that ends with
            // "/idle_light.svg", so each round accepts one icon file and refuses the other.
            EXPECT_TRUE(app.icon_file_of(QStringLiteral("idle"))
                            .endsWith(dark ? QLatin1String("/idle_light.svg")
                                           : QLatin1String("/idle.svg")));
            EXPECT_FALSE(d.manager().get_config(QStringLiteral("light_icons")))
                << "a guess, not a choice";
            EXPECT_THAT(d.warnings(), IsEmpty());
        }
        // The factory is global; left in place, it would answer for the desktops of the tests that
        // follow.
        set_os_integration_factory(nullptr);
    }
}
