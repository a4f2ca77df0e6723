// The tray without a tray: its rules as tables, then the application on the
// offscreen platform (which has no system tray) with real engines, real
// account databases and the popup's real QML.
#include <functional>
#include <thread>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/systray_state.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/state.h"
#include "qferrow/updater/constants.h"
#include "qferrow/utils.h"
#include "source_dirs.h"
#include "support/manual_clock.h"

using namespace qferrow;
using namespace qferrow::testing;
using systray::AccountLook;
using systray::GuiAction;
using ::testing::IsEmpty;

namespace {

QString text_of(QObject* item)
{
    // A control that was not found gives a text that no expectation uses, so the comparison fails
    // and says why, where a null pointer would end the run.
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

// A second account beside the fixture's, bound as the settings do.
// On the fixture's server unless another is given: one user is bound once a server.
Engine& bind_account(Desktop& d, const QString& folder, qmfake::FakeServer* server = nullptr)
{
    EngineFixture& f = d.fixture();
    const QString user = QString::fromLatin1(EngineFixture::USER);
    const QString url = server ? server->url() : f.remote_server().url();
    // The folder's name serves both as the local folder below the home and as the account's name.
    // The call goes through the manager, so its signals reach the application as they would for a
    // user's binding.
    return d.manager().bind_server(
        f.home().file(folder), url, user, user, std::nullopt, folder, false, true);
}

} // namespace

// ----------------------------------------------------------------- rules

TEST(TrayRules, TheIconStateFollowsTheFirstMatchingRow)
{
    const QString up = QString::fromLatin1(UPDATE_STATUS_UP_TO_DATE);
    // A default look has no flag set and stands for an idle account; each look below raises one
    // flag, and the combined ones start as a copy and raise a second.
    AccountLook plain;
    AccountLook offline;
    offline.offline = true;
    AccountLook invalid;
    invalid.invalid_credentials = true;
    AccountLook paused;
    paused.paused = true;
    AccountLook syncing;
    syncing.syncing = true;
    AccountLook paused_syncing = paused;
    paused_syncing.syncing = true;
    AccountLook conflicted;
    conflicted.conflicted = true;
    AccountLook offline_invalid = offline;
    offline_invalid.invalid_credentials = true;

    struct Case
    {
        const char* name;
        QString updater;
        std::vector<AccountLook> accounts;
        const char* state;
        GuiAction action;
    };
    // Offline and invalid credentials count only when they hold for each account: one plain
    // account beside them gives "idle". A conflict in a single account is enough. An updater that
    // wants attention comes before the accounts, so an offline one still gives "update", but an
    // unavailable update site is passed over and leaves "syncing".
    const Case cases[] = {
        { "no account", up, {}, "disabled", GuiAction::Finish },
        { "one idle account", up, { plain }, "idle", GuiAction::Finish },
        { "one of two offline", up, { offline, plain }, "idle", GuiAction::Finish },
        { "both offline", up, { offline, offline }, "error", GuiAction::Offline },
        { "offline wins over invalid", up, { offline_invalid, offline }, "error",
            GuiAction::Offline },
        { "both invalid", up, { invalid, invalid }, "error", GuiAction::AuthExpired },
        { "one invalid", up, { invalid, plain }, "idle", GuiAction::Finish },
        { "paused over syncing", up, { paused, paused_syncing }, "paused", GuiAction::Finish },
        { "syncing over conflict", up, { syncing, conflicted }, "syncing", GuiAction::Unchanged },
        { "conflict", up, { plain, conflicted }, "conflict", GuiAction::Unchanged },
        { "unavailable site", QString::fromLatin1(UPDATE_STATUS_UNAVAILABLE_SITE), { syncing },
            "syncing", GuiAction::Unchanged },
        { "update available", QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), { offline },
            "update", GuiAction::Unchanged },
        { "updating", QString::fromLatin1(UPDATE_STATUS_UPDATING), {}, "update",
            GuiAction::Unchanged },
        { "incompatible server", QString::fromLatin1(UPDATE_STATUS_INCOMPATIBLE_SERVER), { paused },
            "update", GuiAction::Unchanged },
        { "wrong channel", QString::fromLatin1(UPDATE_STATUS_WRONG_CHANNEL), { plain }, "update",
            GuiAction::Unchanged },
    };
    for (const Case& c : cases) {
        const systray::IconDecision decision = systray::decide_icon(c.updater, c.accounts);
        // State and action are checked apart, because the same state can carry different actions:
        // "error" comes with Offline or with AuthExpired.
        EXPECT_EQ(decision.state, QString::fromLatin1(c.state)) << c.name;
        EXPECT_EQ(int(decision.action), int(c.action)) << c.name;
    }
}

TEST(TrayRules, ThePopupStatusTakesTheFirstSyncAndErrorThatApply)
{
    using S = systray::AccountStatus;
    struct Case
    {
        S status;
        const char* sync;
        const char* error;
    };
    // The flags stand in the order restart, suspended, syncing, expired, conflict, error, lost
    // folder, offline. Restart beats suspended, which beats syncing. Offline replaces syncing but
    // not suspended. The sync text and the error text are chosen separately, so one can be set
    // while the other is empty.
    const Case cases[] = {
        { S {}, "", "" },
        { S { true, true, true, false, false, false }, "restart", "" },
        { S { false, true, true, false, false, false }, "suspended", "" },
        { S { false, false, true, false, false, false }, "syncing", "" },
        { S { false, false, false, true, true, true }, "", "auth_expired" },
        { S { false, false, false, false, true, true }, "", "conflicted" },
        { S { false, false, false, false, false, true }, "", "error" },
        // A lost local folder comes before everything else the account has.
        { S { false, false, false, true, true, true, true, false }, "", "root_lost" },
        { S { false, true, true, false, false, false, false, true }, "suspended", "" },
        { S { false, false, true, false, false, false, false, true }, "offline", "" },
    };
    for (const Case& c : cases) {
        const auto [sync, error] = systray::popup_status(c.status);
        EXPECT_EQ(sync, QString::fromLatin1(c.sync));
        EXPECT_EQ(error, QString::fromLatin1(c.error));
    }
}

TEST(TrayRules, IconFilesFollowTheSetAndTheFestiveDays)
{
    // Day 1 is 1 January, hence the minus one: in 2026 day 354 is 20 December and day 353 the day
    // before. Noon keeps away from a change of date if the time is converted to a local one.
    const auto special_on = [](int day) {
        return today_is_special(
            QDateTime(QDate(2026, 1, 1).addDays(day - 1), QTime(12, 0), Qt::UTC));
    };
    struct Case
    {
        const char* state;
        bool light;
        int day;
        const char* file;
    };
    // Days 353 and 354 stand on either side of the start of the festive period. The festive icon
    // replaces "idle" alone: "error" on day 354 and "syncing" on day 360 keep their own files, so
    // a state that needs attention is not hidden.
    const Case cases[] = {
        { "idle", true, 354, "xmas_light.svg" },
        { "idle", true, 353, "idle_light.svg" },
        { "idle", false, 354, "xmas.svg" },
        { "idle", false, 1, "idle.svg" },
        { "error", false, 354, "error.svg" },
        { "paused", false, 200, "paused.svg" },
        { "syncing", true, 360, "syncing_light.svg" },
        { "update", false, 10, "update.svg" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(systray::icon_file(QString::fromLatin1(c.state), c.light, special_on(c.day)),
            QString::fromLatin1(c.file))
            << c.state << " day " << c.day;

    // The variable forces the festive icon on day 100, in April. It is removed right after, since
    // it belongs to the process and would change the results of the tests that follow.
    qputenv("I_LOVE_XMAS", "1");
    EXPECT_EQ(systray::icon_file(QStringLiteral("idle"), false, special_on(100)),
        QStringLiteral("xmas.svg"));
    qunsetenv("I_LOVE_XMAS");

    // Every state's file, of both sets and the festive one, is in the icons folder.
    for (const bool light : { false, true }) {
        // Walks the product's own list of states, so a state added there without its icon files
        // fails here.
        for (const QString& state : systray::icon_states()) {
            for (const bool special : { false, true }) {
                const QString name = systray::icon_file(state, light, special);
                EXPECT_TRUE(QFile::exists(QStringLiteral(QFERROW_DATA_DIR "/icons/") + name))
                    << name.toStdString();
            }
        }
    }
    // Checked by its own name, as a file with no light or festive variant asked for here.
    EXPECT_TRUE(QFile::exists(QStringLiteral(QFERROW_DATA_DIR "/icons/active.svg")));
}

TEST(TrayRules, TheSetAtStartIsTheStoredOneElseThePlatformsGuess)
{
    struct Case
    {
        std::optional<QString> stored;
        OsKind os;
        const char* distribution;
        bool dark_mode;
        bool light;
    };
    // A stored value decides whatever the system: "0" gives the dark set on Windows and Manjaro,
    // where the guess would be light. Without one, Windows and Manjaro are light, the latter in
    // upper or lower case, other Linux systems are dark, and a Mac follows its dark mode.
    const Case cases[] = {
        { std::nullopt, OsKind::Windows, "Windows 10.0", false, true },
        { std::nullopt, OsKind::Linux, "Manjaro Linux 23.1", false, true },
        { std::nullopt, OsKind::Linux, "MANJARO ARM", false, true },
        { std::nullopt, OsKind::Linux, "Debian GNU/Linux 12.8", false, false },
        { std::nullopt, OsKind::Mac, "macOS 14.2", true, true },
        { std::nullopt, OsKind::Mac, "macOS 14.2", false, false },
        { QStringLiteral("0"), OsKind::Windows, "Windows 10.0", false, false },
        { QStringLiteral("1"), OsKind::Linux, "Debian GNU/Linux 12.8", false, true },
        { QStringLiteral("0"), OsKind::Linux, "Manjaro Linux", false, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(systray::initial_light_icons(
                      c.stored, c.os, QString::fromLatin1(c.distribution), c.dark_mode),
            c.light)
            << c.distribution << " stored " << c.stored.value_or(QStringLiteral("-")).toStdString();
}

TEST(TrayRules, ThePopupStandsByTheIconAndStaysOnItsScreen)
{
    // The coordinates are those of the virtual desktop, where a screen to the left of the primary
    // one has negative x values.
    const QRect primary(0, 0, 1920, 1080);
    const QRect left(-1920, 0, 1920, 1080); // a screen left of the primary
    const QSize popup(300, 400);
    struct Case
    {
        const char* name;
        QRect anchor;
        double ratio;
        QRect available;
        QPoint expected;
    };
    // The popup's right edge meets the icon's and its bottom the icon's top: x = 1800 + 24 - 300 =
    // 1524 and y = 1040 - 400 = 640. With no room above, it goes below the icon, as at y = 0 + 24
    // = 24. Results outside the screen are moved to its edge: 1915 + 16 - 300 = 1631 becomes 1920
    // - 300 = 1620. In the last case 900.5 + 12.5 - 300 is 613; cutting each half first would give
    // 612.
    const Case cases[] = {
        { "bottom panel", { 1800, 1040, 24, 24 }, 1, primary, { 1524, 640 } },
        { "top panel", { 1800, 0, 24, 24 }, 1, primary, { 1524, 24 } },
        { "ratio 2", { 3600, 2080, 48, 48 }, 2, primary, { 1524, 640 } },
        { "left screen", { -120, 1040, 24, 24 }, 1, left, { -396, 640 } },
        { "left edge of the left screen", { -1910, 1040, 16, 16 }, 1, left, { -1920, 640 } },
        { "cursor at the right edge", { 1915, 500, 16, 16 }, 1, primary, { 1620, 100 } },
        { "cursor at the top right corner", { 1915, 2, 16, 16 }, 1, primary, { 1620, 18 } },
        { "a screen at a vertical offset", { 100, 1500, 24, 24 }, 1, { 0, 1080, 1920, 1080 },
            { 0, 1100 } },
        { "fractions are cut", { 1801, 1041, 25, 25 }, 2, { 0, 0, 960, 540 }, { 613, 120 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(systray::popup_position(c.anchor, popup, c.ratio, c.available), c.expected)
            << c.name;
}

TEST(TrayRules, ATriggerRightAfterTheSelfHideIsIgnored)
{
    // No value means that the popup has not hidden itself yet, so there is nothing to ignore. The
    // limit of 300 ms is itself outside the ignored span: 299 is ignored and 300 is not.
    EXPECT_FALSE(systray::ignore_trigger(std::nullopt));
    EXPECT_TRUE(systray::ignore_trigger(0));
    EXPECT_TRUE(systray::ignore_trigger(299));
    EXPECT_FALSE(systray::ignore_trigger(300));
    EXPECT_FALSE(systray::ignore_trigger(5000));
}

TEST(TrayRules, TheTooltipNamesTheFirstRealAction)
{
    const QString app = QStringLiteral("Quarmo Ferrow");
    EXPECT_EQ(systray::tooltip(app, {}), app);
    QList<ActionPtr> actions;
    // finish_action() names no action, so each one is started and finished in a thread of its own
    // and cannot end another. The join makes the list complete before this thread reads it, and
    // the pointer in the list keeps the finished action alive.
    std::thread([&] {
        actions << Action::start(QStringLiteral("_internal"));
        Action::finish_action();
    }).join();
    std::thread([&] {
        actions << Action::start(QString());
        Action::finish_action();
    }).join();
    // A null entry has to be passed over too, not followed.
    actions << nullptr;
    EXPECT_EQ(systray::tooltip(app, actions), app) << "hidden, empty and missing actions";
    std::thread([&] {
        // The second argument is the progress, shown with one decimal as "(42.0%)" after the type.
        // The three entries before it stay in the list, so the search has to go past them.
        actions << Action::start(QStringLiteral("Remote scanning"), 42.0);
        Action::finish_action();
    }).join();
    EXPECT_EQ(
        systray::tooltip(app, actions), QStringLiteral("Quarmo Ferrow - Remote scanning(42.0%)"));
}

// ----------------------------------------------------------------- offscreen: no tray

TEST(NoTray, TheStartSaysSoOnceShowsTheSettingsAndNeverABalloon)
{
    Desktop d;
    // Created before start(), because the message is logged during it.
    LogCapture logs;
    Application& app = d.start();
    EXPECT_FALSE(app.tray_available());
    EXPECT_EQ(logs.count(spdlog::level::critical, "There is no system tray available!"), 1);
    ASSERT_NE(app.tray_icon(), nullptr);
    EXPECT_FALSE(app.tray_icon()->isVisible());
    // Tells "no state yet" apart from "disabled": without a tray, the start leaves the state empty
    // until something changes it.
    EXPECT_FALSE(app.icon_state()) << "no state is set without a tray";
    EXPECT_TRUE(app.settings_window()->isVisible());
    EXPECT_EQ(d.find(app.settings_window(), "settingsTabs")->property("currentIndex").toInt(), 1)
        << "the accounts";
    QObject* quit = d.find(app.settings_window(), "settingsQuitButton");
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(quit->property("visible").toBool()) << "the way out without a tray";

    // A balloon notice goes nowhere, and a click on no balloon does nothing.
    Notification::Init init;
    // A notice that asks for a balloon and has an action, so a click on it would trigger something
    // if it were ever shown.
    init.uid = QStringLiteral("danger");
    init.level = QString::fromLatin1(Notification::LEVEL_ERROR);
    init.flags = Notification::FLAG_BUBBLE | Notification::FLAG_ACTIONABLE;
    init.title = QStringLiteral("Trouble");
    init.action = QStringLiteral("show_conflicts_resolution");
    init.action_args = { QStringLiteral("uid") };
    // Listens before the notice is sent, so that an action triggered too early is counted as well.
    QSignalSpy triggered(
        &d.manager().notification_service(), &DefaultNotificationService::triggerNotification);
    d.manager().notification_service().send_notification(Notification(init));
    // Gives the loop one turn, in case the notice travels to the application through a queued
    // call.
    QCoreApplication::processEvents();
    app.message_clicked();
    // The click had no balloon to refer to: the notice was never kept as the current one, and its
    // action must not run.
    EXPECT_FALSE(app.current_notification());
    EXPECT_EQ(triggered.count(), 0);

    // Later state changes still reach the hidden icon.
    EXPECT_TRUE(app.set_icon_state(QStringLiteral("idle")));
    EXPECT_EQ(app.icon_state(), QStringLiteral("idle"));
    EXPECT_FALSE(app.tray_icon()->isVisible());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- the icon

TEST(TrayIcon, ASameStateChangesNothingUnlessForced)
{
    Desktop d;
    Application& app = d.start();
    struct Step
    {
        const char* state;
        bool force;
        bool changed;
    };
    // The steps share one application, so each depends on the state the step before has left. The
    // first "idle" is a change because the start set no state. Force reports a change even when
    // the state stays the same.
    const Step steps[] = {
        { "idle", false, true },
        { "idle", false, false },
        { "idle", true, true },
        { "error", false, true },
        { "error", true, true },
        { "disabled", false, true },
    };
    for (const Step& step : steps) {
        const QString state = QString::fromLatin1(step.state);
        EXPECT_EQ(app.set_icon_state(state, step.force), step.changed)
            << step.state << (step.force ? " forced" : "");
        EXPECT_EQ(app.icon_state(), state);
    }

    // The tooltip is read only on a change or with force.
    ActionPtr action = Action::start(QStringLiteral("Local scanning"));
    // The state is "disabled" already from the last step, so the call returns before the tooltip
    // is read, and the action now running does not show.
    EXPECT_FALSE(app.set_icon_state(QStringLiteral("disabled")));
    EXPECT_EQ(app.tray_icon()->toolTip(), QStringLiteral("Quarmo Ferrow"));
    EXPECT_TRUE(app.set_icon_state(QStringLiteral("disabled"), true));
    EXPECT_EQ(app.tray_icon()->toolTip(), QStringLiteral("Quarmo Ferrow - Local scanning"));
    // Ends the action of this thread, which would otherwise still be running for the tests after
    // this one.
    Action::finish_action();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayIcon, TheSetAtStartIsAGuessThatIsNotStored)
{
    Desktop d;
    Application& app = d.start();
    // The expectation is worked out from the machine the test runs on, by the same search for the
    // distribution's name in any case.
    EXPECT_EQ(
        app.use_light_icons(), QString(current_os()).toLower().contains(QLatin1String("manjaro")));
    // Were the guess stored, a later start would read it as the user's choice and no longer look
    // at the system.
    EXPECT_FALSE(d.manager().get_config(QStringLiteral("light_icons")))
        << "the guess must not freeze as a choice";
    EXPECT_TRUE(app.icon_file_of(QStringLiteral("idle")).endsWith(QLatin1String("/idle.svg")));

    // The user's choice loads the set, re-applies the state and is kept.
    app.set_icon_state(QStringLiteral("paused"));
    // The state was set to "paused" first, so that the new set can be seen to be applied to the
    // state in use and not to a default one.
    d.manager().set_light_icons(true);
    EXPECT_EQ(app.use_light_icons(), true);
    EXPECT_TRUE(
        app.icon_file_of(QStringLiteral("paused")).endsWith(QLatin1String("/paused_light.svg")));
    EXPECT_EQ(app.icon_state(), QStringLiteral("paused"));
    // Kept as the text "1", the form in which the choice is read again at the next start.
    EXPECT_EQ(d.manager().get_config(QStringLiteral("light_icons")), QStringLiteral("1"));
    EXPECT_TRUE(app.initial_icons_set());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayIcon, TheStateFollowsRealAccounts)
{
    Desktop d;
    Application& app = d.start();
    // No tray offscreen: the state is set by the first change.
    app.change_systray_icon();
    // No accounts give "disabled", the same result as the first row of the rules' table.
    EXPECT_EQ(app.icon_state(), QStringLiteral("disabled"));
    EXPECT_EQ(app.get_tooltip(), QStringLiteral("Quarmo Ferrow"));

    Engine& first = bind_account(d, QStringLiteral("First"));
    EXPECT_EQ(app.icon_state(), QStringLiteral("idle")) << "binding wires and refreshes";
    // A second server, because the same user can be bound just once on one server.
    qmfake::FakeServer other_server;
    Engine& second = bind_account(d, QStringLiteral("Second"), &other_server);
    EXPECT_EQ(app.icon_state(), QStringLiteral("idle"));

    first.set_offline(true);
    // One of two accounts offline leaves the icon "idle"; it takes the second to turn it to
    // "error".
    EXPECT_TRUE(wait_until([&] { return app.icon_state() == QStringLiteral("idle"); }));
    second.set_offline(true);
    EXPECT_TRUE(wait_until([&] { return app.icon_state() == QStringLiteral("error"); }));
    EXPECT_EQ(app.tray_icon()->toolTip(), QStringLiteral("Quarmo Ferrow - Offline"));

    // Back online, both with invalid credentials: still "error", so the
    // tooltip keeps its text.
    first.set_offline(false);
    second.set_offline(false);
    // The return to "idle" has to be seen before the credentials are made invalid. The next
    // "error" is then a real change of state, which is what makes the tooltip be read again.
    EXPECT_TRUE(wait_until([&] { return app.icon_state() == QStringLiteral("idle"); }));
    first.set_invalid_credentials(true);
    second.set_invalid_credentials(true);
    EXPECT_TRUE(wait_until([&] { return app.icon_state() == QStringLiteral("error"); }));
    // The text comes from the action decided with the state: AuthExpired here, where the same
    // "error" had Offline above.
    EXPECT_EQ(app.tray_icon()->toolTip(), QStringLiteral("Quarmo Ferrow - Authentication expired"));

    d.manager().unbind_engine(first.uid());
    // The account that remains still has invalid credentials, so the rule that needs it of each
    // account holds for one as it did for two.
    EXPECT_EQ(app.icon_state(), QStringLiteral("error"));
    d.manager().unbind_engine(second.uid());
    EXPECT_EQ(app.icon_state(), QStringLiteral("disabled")) << "the last unbind";
    // With no account left, the last action no longer shows in the tooltip, which is back to the
    // name alone.
    EXPECT_EQ(app.get_tooltip(), QStringLiteral("Quarmo Ferrow"));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- the popup

TEST(TrayPopup, AClickThatTookTheFocusDoesNotReopenIt)
{
    Desktop d;
    Application& app = d.start();
    ManualClock clock;
    SystrayWindow* popup = app.systray_window();
    // The manual clock is in place before the first click, so that the time between a hide and a
    // click is set by the test and not by the machine.
    popup->set_clock(clock);
    FerrowSystrayIcon* icon = app.tray_icon();

    icon->handle_mouse_click(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(popup->isVisible());
    // Clicking the icon first takes the focus away from the popup.
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    // sendEvent() delivers the event before it returns, so the popup's state can be checked on the
    // next line.
    QCoreApplication::sendEvent(popup, &out);
    EXPECT_FALSE(popup->isVisible()) << "a focus loss hides it";
    // A tenth of a second after the hide, inside the 300 ms in which a click is taken as the one
    // that caused the focus loss.
    clock.advance(0.1);
    icon->handle_mouse_click(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(popup->isVisible()) << "the same click must not reopen it";
    // The ignored click did not start the time again: 0.1 + 0.3 is 0.4 seconds since the hide,
    // past the limit.
    clock.advance(0.3);
    icon->handle_mouse_click(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(popup->isVisible()) << "a later click opens it";
    icon->handle_mouse_click(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(popup->isVisible()) << "a click on the open popup's icon closes it";

    // A press outside hides it, one inside does not.
    icon->handle_mouse_click(QSystemTrayIcon::Trigger);
    // The clock has not moved since the icon closed the popup, yet the click opens it. The ignored
    // span follows a hide by the popup itself, not a close asked for through the icon.
    ASSERT_TRUE(popup->isVisible());
    const QPoint inside = popup->geometry().center();
    // The event carries the position both in the popup's own coordinates and on the screen, and
    // the two have to agree whichever the popup reads.
    QMouseEvent in_press(QEvent::MouseButtonPress, popup->mapFromGlobal(inside), inside,
        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(popup, &in_press);
    EXPECT_TRUE(popup->isVisible());
    // Forty pixels right and below the corner, clear of the edge. The press is still sent to the
    // popup, as happens when a window has grabbed the mouse.
    const QPoint outside = popup->geometry().bottomRight() + QPoint(40, 40);
    QMouseEvent out_press(QEvent::MouseButtonPress, popup->mapFromGlobal(outside), outside,
        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(popup, &out_press);
    EXPECT_FALSE(popup->isVisible());

    // The middle click and the menu's Settings open the accounts, whichever section was last.
    QObject* tabs = d.find(app.settings_window(), "settingsTabs");
    // Leaves another section current and hides the window, so that the accounts are shown because
    // the click asks for them and not because they were still there.
    app.show_settings(QStringLiteral("Advanced"));
    app.settings_window()->hide();
    icon->handle_mouse_click(QSystemTrayIcon::MiddleClick);
    EXPECT_TRUE(app.settings_window()->isVisible());
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 1);
    app.show_settings(QStringLiteral("Advanced"));
    app.settings_window()->hide();
    // The menu is made for the caller, who has to delete it.
    std::unique_ptr<QMenu> menu(icon->get_context_menu());
    // Settings is the menu's first action; a new entry placed before it would make the test
    // trigger the wrong one.
    menu->actions().at(0)->trigger();
    EXPECT_TRUE(app.settings_window()->isVisible());
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 1);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayPopup, ItOpensOnTheCursorsScreenInsideItsAvailableArea)
{
    Desktop d;
    Application& app = d.start();
    SystrayWindow* popup = app.systray_window();
    app.show_systray();
    ASSERT_TRUE(popup->isVisible());
    const QRect area = popup->screen()->availableGeometry();
    // The whole rectangle has to fit in the area without panels and docks, so a popup partly off
    // the screen fails as well.
    EXPECT_TRUE(area.contains(popup->geometry())) << "popup at " << popup->x() << "," << popup->y();
    app.hide_systray();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayPopup, TheStatusComesFromTheAccountDatabase)
{
    struct Case
    {
        const char* name;
        std::function<void(Desktop&, Engine&)> make;
        const char* text;
    };
    // Makes a real file and its row in the account's database, and gives the pair read back from
    // there, so the caller changes a state that the database knows.
    const auto pair_of = [](Engine& engine, const QString& name) {
        // The engine is not synchronising here, so its folder may not exist yet.
        QDir().mkpath(engine.local_folder());
        QFile file(QDir(engine.local_folder()).filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write("x");
        file.close();
        // The database keeps the path relative to the account's folder with a slash in front, such
        // as "/done.txt", and "/" as its parent.
        const qint64 row = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QLatin1Char('/') + name, false,
                QDateTime::currentDateTimeUtc()),
            QStringLiteral("/"));
        return *engine.dao().get_state_from_id(row);
    };
    // Each case changes the account in one way, through the engine, the manager or the database,
    // and expects the sentence that the popup's QML shows for it.
    const Case cases[] = {
        { "nothing synchronised", [](Desktop&, Engine&) {}, "No folder is synchronized" },
        { "up to date",
            [&](Desktop&, Engine& engine) {
                // "Up to date" needs the feature on as well as a synchronised row; with it off,
                // the popup would speak of folders that are not synchronised.
                options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
                DocPair done = pair_of(engine, QStringLiteral("done.txt"));
                // The row is inserted as a local novelty and would count as work to do, so it is
                // marked as synchronised.
                engine.dao().synchronize_state(done);
            },
            "Everything is up to date" },
        { "offline", [](Desktop&, Engine& engine) { engine.set_offline(true); },
            "Offline: the server cannot be reached" },
        { "restart", [](Desktop& d, Engine&) { Q_EMIT d.manager().restartNeeded(); },
            "Restart Quarmo Ferrow to apply the new settings" },
        { "suspended", [](Desktop&, Engine& engine) { engine.suspend(); },
            "Synchronization paused" },
        { "auth_expired", [](Desktop&, Engine& engine) { engine.set_invalid_credentials(true); },
            "Authentication expired" },
        { "conflicted",
            [&](Desktop&, Engine& engine) {
                engine.dao().set_conflict_state(pair_of(engine, QStringLiteral("both.txt")));
            },
            "Some files are in conflict" },
        { "error",
            [&](Desktop&, Engine& engine) {
                DocPair pair = pair_of(engine, QStringLiteral("broken.txt"));
                engine.dao().increase_error(pair, QStringLiteral("UPLOAD_FAILED"), std::nullopt, 4);
            },
            "Some files could not be synchronized" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case: a restart asked for or a row left in conflict would
        // otherwise decide the text of the next ones.
        Desktop d(true);
        Application& app = d.start();
        Engine& engine = d.fixture().engine();
        // The engine's threads could work on the rows inserted below and change the status before
        // it is read.
        if (engine.is_started())
            engine.stop();
        c.make(d, engine);
        // The refresh is called directly, so the text does not depend on which signals the change
        // has sent.
        app.update_status(&engine);
        EXPECT_EQ(text_of(d.find(app.systray_window(), "statusText")), QString::fromUtf8(c.text));
        EXPECT_THAT(d.warnings(), IsEmpty());
        // The option outlives the desktop, and the first case expects it off if the tests are run
        // again.
        options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    }
}

// An account whose folders outgrew the system's watch limit works degraded:
// "up to date" says so, with the number of folders left to the scans.
TEST(TrayPopup, UpToDateSaysWhenFoldersAreLeftToScans)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // Stopped for the same reason as in the test above: nothing but this test may change the rows.
    if (engine.is_started())
        engine.stop();
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    QDir().mkpath(engine.local_folder());
    QFile file(QDir(engine.local_folder()).filePath(QStringLiteral("done.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    // The row just inserted is known to exist, so the optional result is read without a check.
    DocPair done = *engine.dao().get_state_from_id(engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), QStringLiteral("/done.txt"), false,
            QDateTime::currentDateTimeUtc()),
        QStringLiteral("/")));
    engine.dao().synchronize_state(done);
    app.update_status(&engine);
    QObject* root = app.window_root(app.systray_window());
    ASSERT_NE(root, nullptr);
    // What the application sets from the engine's count, which only a
    // watcher past the limit raises.
    EXPECT_EQ(root->property("unwatchedFolders").toInt(), 0);
    // The property is set directly, since a test cannot count on reaching the system's limit. The
    // text follows through the QML binding, with no further update_status().
    root->setProperty("unwatchedFolders", 3);
    EXPECT_EQ(text_of(d.find(app.systray_window(), "statusText")),
        QStringLiteral(
            "Up to date; 3 folders past the system's watch limit are checked every few minutes"));
    EXPECT_THAT(d.warnings(), IsEmpty());
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
}

TEST(TrayPopup, AnythingButAnAccountIsRefused)
{
    Desktop d;
    Application& app = d.start();
    LogCapture logs;
    const quint64 before = app.status_updates();
    // The application is a QObject but not an account, and the log names its class. A null pointer
    // takes the other branch and is logged as "None".
    app.update_status(&app);
    app.update_status(nullptr);
    EXPECT_EQ(logs.count(spdlog::level::err, "Need an Engine, got qferrow::Application"), 1);
    EXPECT_EQ(logs.count(spdlog::level::err, "Need an Engine, got None"), 1);
    // The counter stands still, so both calls were turned away before any refresh was made.
    EXPECT_EQ(app.status_updates(), before);
}

TEST(TrayPopup, ABurstOfErrorsMakesOneRefreshPerAccount)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // Makes sure that the account is in the list the errors go through; without it the signals
    // would have no listener there.
    app.engine_model().addEngine(engine.uid());
    // Lets the refreshes caused by the start run first, so they are not counted with the burst's.
    QCoreApplication::processEvents();
    const quint64 before = app.status_updates();
    // From a worker thread, through the account list, as the engine's queue
    // manager gives up on pairs.
    std::thread burst([&] {
        for (int i = 0; i < 10000; ++i)
            Q_EMIT engine.newError(1'000'000 + i);
    });
    // The wait blocks this thread without turning its loop, so the errors pile up and no refresh
    // runs between them.
    burst.join();
    EXPECT_TRUE(wait_until([&] { return app.status_updates() > before; }));
    // The burst served, with time for any refresh still pending to run.
    wait_until([] { return false; }, 1000);
    // A limit of five, not one, allows for a few refreshes from elsewhere. One refresh for each
    // error would give ten thousand.
    EXPECT_LE(app.status_updates() - before, 5u);
    EXPECT_THAT(d.warnings(), IsEmpty());
}
