// The message boxes and prompts of the desktop application, driven as a user
// would: each box is found as the active modal widget, its texts checked and
// a button clicked, Escape pressed or its window closed. Real manager,
// engines, databases and files; the fake server behind the accounts.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "qferrow/behavior.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/message_boxes.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/manager.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/state.h"
#include "support/desktop_session.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// Expected texts are looked up in the running application, so the checks follow the language it
// uses instead of fixed English wording. The key must be plain Latin-1.
QString tr(Application& app, const char* key, const QStringList& values = {})
{
    return app.translate(QString::fromLatin1(key), values);
}

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file. The
// consent test depends on this, since "" is one of its expected contents.
QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                          : QStringLiteral("<missing>");
}

// Runs the loop a little, so that queued signals reach their prompts.
void settle(int ms = 200)
{
    // The whole time is spent even when nothing is queued, because several tests use this wait to
    // show that no second box opened and nothing changed.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Moves the account's local folder away, as the user did; where it went.
QString move_local_folder(Desktop& d)
{
    // The target lies outside the local folder, so the rename moves the folder as a whole. mkpath
    // comes first because a rename needs an existing source.
    const QString moved = d.fixture().home().file(QStringLiteral("Moved Ferrow"));
    QDir().mkpath(d.fixture().local_folder());
    EXPECT_TRUE(QDir().rename(d.fixture().local_folder(), moved));
    return moved;
}

// One way of answering a box, and whether it should do what the box offers.
struct AnswerCase
{
    const char* name;
    // A function rather than a ready answer: button labels are translated, so they can be worked
    // out only once the application of that case is running.
    std::function<BoxDriver::Answer(Application&)> answer;
    // What acting means is up to the test: the account stays bound for a deleted root, the session
    // is cancelled for a transfer.
    bool acts;
};

// Each answer on a desktop of its own, with one bound account, whose next box
// the driver answers so.
void for_each_answer(const std::vector<AnswerCase>& cases,
    const std::function<void(const AnswerCase&, Desktop&, Engine&, BoxDriver&)>& check)
{
    // A fresh desktop for each case keeps the effects of one answer, such as an unbound account,
    // from reaching the next.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(true);
        Application& app = d.start();
        BoxDriver driver;
        // The answer is queued before the check opens its box. A box blocks its caller until it is
        // answered, so it would be too late to queue one afterwards.
        driver.then(c.answer(app));
        check(c, d, d.fixture().engine(), driver);
    }
}

} // namespace

// ----------------------------------------------------------------- the Escape rule

TEST(EscapeRule, EscapeAndCloseAnswerWithTheOnlyButtonOrTheOnlyRejectOne)
{
    Desktop d;
    d.start();
    using Role = QMessageBox::ButtonRole;
    struct Case
    {
        const char* name;
        std::vector<Role> roles;
        // Index of the button Escape and close answer with; -1: they are ignored.
        int answer;
    };
    // One button answers whatever its role; among several, a button answers only if it is the
    // single one with the reject role. Accept, accept, reject therefore gives index 2, while two
    // reject buttons are ambiguous and give -1.
    const Case cases[] = {
        { "no button: Qt's OK", {}, 0 },
        { "one accept button", { QMessageBox::AcceptRole }, 0 },
        { "accept and reject", { QMessageBox::AcceptRole, QMessageBox::RejectRole }, 1 },
        { "two accept and a reject",
            { QMessageBox::AcceptRole, QMessageBox::AcceptRole, QMessageBox::RejectRole }, 2 },
        { "two reject",
            { QMessageBox::RejectRole, QMessageBox::RejectRole, QMessageBox::AcceptRole }, -1 },
        { "only accept", { QMessageBox::AcceptRole, QMessageBox::AcceptRole }, -1 },
        // Qt would pick a no-role button; the rule does not.
        { "accept and no role", { QMessageBox::AcceptRole, QMessageBox::NoRole }, -1 },
    };
    for (const Case& c : cases) {
        // Escape and the window's close button reach a message box by different routes, so each of
        // the seven role sets is run both ways, fourteen boxes in all.
        for (const bool by_close : { false, true }) {
            SCOPED_TRACE(std::string(c.name) + (by_close ? " / close" : " / Escape"));
            QMessageBox box;
            QList<QAbstractButton*> buttons;
            // Buttons are named B0, B1 and so on in the order of the roles, so the expected index
            // finds the same button in this list.
            for (size_t i = 0; i < c.roles.size(); ++i)
                buttons.append(box.addButton(QStringLiteral("B%1").arg(i), c.roles[i]));
            BoxDriver driver;
            // Where Escape must be ignored, the box would stay open for good, so the driver then
            // clicks B0 to let run_box return.
            if (c.answer >= 0)
                driver.then(by_close ? BoxDriver::close_window() : BoxDriver::escape());
            else
                driver.then(BoxDriver::ignores_escape_then(BoxDriver::click(QStringLiteral("B0"))));
            QAbstractButton* clicked = run_box(box);
            ASSERT_TRUE(driver.done());
            // With no buttons of its own the box gets an OK from Qt when shown. That button is not
            // in the list, so it has to be asked of the box itself.
            if (c.answer < 0)
                EXPECT_EQ(clicked, buttons.value(0));
            else if (buttons.isEmpty())
                EXPECT_EQ(clicked, box.button(QMessageBox::Ok));
            else
                EXPECT_EQ(clicked, buttons.value(c.answer));
        }
    }
    // A box that must not act on Escape ends unanswered.
    QMessageBox box;
    box.addButton(QStringLiteral("Replace"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    BoxDriver driver;
    driver.then(BoxDriver::escape());
    // By the usual rule the single reject button, Cancel, would be the answer here. Dismiss gives
    // null instead, so a caller can tell Escape from a click on Cancel. FileExistsPrompt below
    // shows why that matters: Cancel removes a file and Escape removes none.
    EXPECT_EQ(run_box(box, EscapeAnswer::Dismiss), nullptr);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(EscapeRule, ValuesAreShownAsTextNotMarkup)
{
    Desktop d;
    Application& app = d.start();
    BoxDriver driver;
    driver.then(BoxDriver::escape());
    // The call returns once the box has been answered, so what the driver saw can be read straight
    // after it.
    app.prompts().display_warning(QStringLiteral("T"),
        QStringLiteral("DIRECT_TRANSFER_NOT_ALLOWED"), { QStringLiteral("/home/u/<b>x</b> & y") });
    ASSERT_EQ(driver.seen().size(), 1);
    // This is the text as handed to the box, before rendering, so a value shown literally appears
    // here in its escaped form: "<b>" as "&lt;b&gt;" and "&" as "&amp;".
    const QString shown = driver.seen().first().informative;
    EXPECT_TRUE(shown.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; y")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("<b>")));
}

// ----------------------------------------------------------------- the synchronised root

TEST(RootPrompts, DeletedRootAnswers)
{
    const std::vector<AnswerCase> cases = {
        { "Escape disconnects", [](Application&) { return BoxDriver::escape(); }, false },
        { "close disconnects", [](Application&) { return BoxDriver::close_window(); }, false },
        { "Disconnect",
            [](Application& app) { return BoxDriver::click(tr(app, "FERROW_ROOT_DISCONNECT")); },
            false },
        { "Recreate",
            [](Application& app) { return BoxDriver::click(tr(app, "FERROW_ROOT_RECREATE")); },
            true },
    };
    for_each_answer(cases, [](const AnswerCase& c, Desktop& d, Engine& engine, BoxDriver& driver) {
        Application& app = d.app();
        const bool stays_bound = c.acts;
        // Copied before the signal, because disconnecting may leave the engine reference unusable.
        // The checks afterwards go through the manager with this uid.
        const QString uid = engine.uid();
        // A file in the local folder stands for the user's data: neither disconnecting nor
        // recreating may remove it.
        const QString kept
            = d.fixture().home().write(QStringLiteral("Quarmo Ferrow/kept.txt"), "k");
        Q_EMIT engine.rootDeleted();
        ASSERT_TRUE(driver.wait_done());
        // The driver is done as soon as the button is pressed; the unbinding or recreating that
        // follows the answer may still need the event loop.
        settle();
        ASSERT_GE(driver.seen().size(), 1);
        const SeenBox& box = driver.seen().first();
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        EXPECT_EQ(box.text, tr(app, "FERROW_ROOT_DELETED_HEADER"));
        EXPECT_EQ(box.informative,
            tr(app, "FERROW_ROOT_DELETED", { d.fixture().local_folder(), "Quarmo Ferrow" }));
        // The manager no longer knows the uid of an unbound account and gives null for it.
        EXPECT_EQ(d.manager().get_engine(uid) != nullptr, stays_bound);
        EXPECT_TRUE(QFile::exists(kept)) << "local files stay";
        if (stays_bound) {
            EXPECT_TRUE(d.manager().get_engine(uid)->is_started());
        }
    });
}

TEST(RootPrompts, MoveFollowsTheFolderToItsNewPlace)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // The folder is really moved on disk before the signal, so the engine finds an existing folder
    // when it is told to follow.
    const QString moved = move_local_folder(d);
    ASSERT_TRUE(QFileInfo(moved).isDir());
    BoxDriver driver;
    driver.then(BoxDriver::click(tr(app, "FERROW_ROOT_MOVE")));
    Q_EMIT engine.rootMoved(moved);
    ASSERT_TRUE(driver.wait_done());
    // The order of the buttons is checked as well as their labels. Unlike the box for a deleted
    // root, this one offers Move, since the new place is known.
    EXPECT_EQ(driver.seen().first().buttons,
        (QStringList { tr(app, "FERROW_ROOT_MOVE"), tr(app, "FERROW_ROOT_RECREATE"),
            tr(app, "FERROW_ROOT_DISCONNECT") }));
    EXPECT_EQ(engine.local_folder(), moved);
    EXPECT_TRUE(engine.is_started());
}

// Found gone at start, a folder moved while the program was stopped is
// followed to where the user says it went.
TEST(RootPrompts, ChoosingWhereTheFolderWentFollowsIt)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    const QString moved = move_local_folder(d);
    ASSERT_TRUE(QFileInfo(moved).isDir());
    // The first time no folder is chosen, the second time the moved one.
    QStringList asked_in;
    // Stands in for the folder dialog and records the folder it is asked to start in. The entry is
    // added before the size is tested, so the first call sees 1 and returns nothing chosen, and
    // the second sees 2 and returns the moved folder.
    app.prompts().set_folder_chooser([&](const QString&, const QString& folder) {
        asked_in << folder;
        return asked_in.size() == 1 ? QString() : moved;
    });
    BoxDriver driver;
    // One click for each of the two signals below, as each signal opens a box of its own.
    driver.then(BoxDriver::click(tr(app, "FERROW_ROOT_CHOOSE")))
        .then(BoxDriver::click(tr(app, "FERROW_ROOT_CHOOSE")));
    Q_EMIT engine.rootDeleted();
    // Waiting for the driver would not work here: its second answer is still queued until the next
    // signal. The chooser's first call marks the end of the first round.
    ASSERT_TRUE(wait_until([&] { return asked_in.size() == 1; }));
    settle();
    // An empty choice must leave the account as it was, still pointing at the old place and ready
    // for the question to come again.
    EXPECT_EQ(engine.local_folder(), d.fixture().local_folder()) << "nothing chosen, nothing done";
    Q_EMIT engine.rootDeleted();
    ASSERT_TRUE(driver.wait_done());
    settle();
    EXPECT_EQ(driver.seen().first().buttons,
        (QStringList { tr(app, "FERROW_ROOT_RECREATE"), tr(app, "FERROW_ROOT_CHOOSE"),
            tr(app, "FERROW_ROOT_DISCONNECT") }));
    // The synchronised folder itself is gone, so the chooser starts in the home folder.
    EXPECT_EQ(asked_in.first(), d.fixture().home().path());
    EXPECT_EQ(engine.local_folder(), moved);
    EXPECT_TRUE(engine.is_started());
    EXPECT_NE(d.manager().get_engine(engine.uid()), nullptr);
}

TEST(RootPrompts, APromptAnsweredAfterItsAccountWasUnboundActsOnNothing)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    const QString uid = engine.uid();
    BoxDriver driver;
    // While the first box waits, a second one opens above it and disconnects;
    // then the first one gets its answer.
    driver.then([&engine](QWidget*) { Q_EMIT engine.rootDeleted(); })
        .then(BoxDriver::click(tr(app, "FERROW_ROOT_DISCONNECT")))
        .then(BoxDriver::click(tr(app, "FERROW_ROOT_RECREATE")));
    // The boxes nest: this signal opens the first, whose step emits again and opens the second
    // inside it. Disconnect ends the second and unbinds the account, and only then does the first
    // get Recreate, for an account that no longer exists.
    Q_EMIT engine.rootDeleted();
    ASSERT_TRUE(driver.wait_done());
    settle();
    // Still null after Recreate: the late answer did not bring the account back.
    EXPECT_EQ(d.manager().get_engine(uid), nullptr);
    EXPECT_EQ(driver.unanswered(), 0);
}

// ----------------------------------------------------------------- deletions

TEST(DeletionPrompt, EveryAnswerInBothModes)
{
    struct Case
    {
        const char* name;
        DelAction behavior;
        // One answer for each box in turn. "Just unsync" needs two, because it is followed by a
        // second question.
        std::vector<std::function<BoxDriver::Answer(Application&)>> answers;
        // What the call returns for this one deletion, as against the mode left in the settings,
        // which is the next field.
        DelAction expected;
        DelAction behavior_after;
        bool dont_ask;
    };
    // The inner function keeps only the pointer to the key. This holds because each key passed is
    // a string literal, which lives as long as the program.
    const auto click = [](const char* key) {
        return [key](Application& app) { return BoxDriver::click(tr(app, key)); };
    };
    const auto escape = [](Application&) { return BoxDriver::escape(); };
    const auto close = [](Application&) { return BoxDriver::close_window(); };
    const DelAction SERVER = DelAction::DEL_SERVER;
    const DelAction UNSYNC = DelAction::UNSYNC;
    const DelAction ROLLBACK = DelAction::ROLLBACK;
    // The second question decides only whether the choice is remembered. "Just unsync" then "no"
    // returns UNSYNC for this item but leaves SERVER stored, and Escape counts as that "no"; "yes"
    // stores UNSYNC too. Cancelling returns ROLLBACK and leaves the mode alone.
    const Case cases[] = {
        { "delete for everyone", SERVER, { click("DELETE_FOR_EVERYONE") }, SERVER, SERVER, false },
        { "just unsync, then yes", SERVER, { click("JUST_UNSYNC"), click("YES") }, UNSYNC, UNSYNC,
            false },
        { "just unsync, then no", SERVER, { click("JUST_UNSYNC"), click("NO") }, UNSYNC, SERVER,
            false },
        { "just unsync, then Escape", SERVER, { click("JUST_UNSYNC"), escape }, UNSYNC, SERVER,
            false },
        { "cancel", SERVER, { click("CANCEL") }, ROLLBACK, SERVER, false },
        { "two reject buttons: Escape and close do nothing", SERVER, { [](Application& app) {
             return BoxDriver::ignores_escape_then(BoxDriver::click(tr(app, "CANCEL")));
         } },
            ROLLBACK, SERVER, false },
        { "unsync", UNSYNC, { click("UNSYNC") }, UNSYNC, UNSYNC, false },
        { "unsync mode: Escape cancels", UNSYNC, { escape }, ROLLBACK, UNSYNC, false },
        { "unsync mode: close cancels", UNSYNC, { close }, ROLLBACK, UNSYNC, false },
        { "don't ask again with cancel", SERVER, { [](Application& app) {
             // The tick is stored even though the deletion itself is cancelled, so the two are
             // independent: the result is ROLLBACK and the prompt is turned off.
             return BoxDriver::tick_then(BoxDriver::click(tr(app, "CANCEL")));
         } },
            ROLLBACK, SERVER, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(true);
        Application& app = d.start();
        // Set before the prompt opens, since the mode decides its buttons and the setting its text
        // names.
        d.manager().set_deletion_behavior(c.behavior);
        BoxDriver driver;
        for (const auto& answer : c.answers)
            driver.then(answer(app));
        // The path holds markup on purpose, to check that this prompt escapes file names too.
        const QString path = QStringLiteral("/ws/<i>report</i>.odt");
        EXPECT_EQ(app.prompts().confirm_deletion(path), c.expected);
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(driver.unanswered(), 0);
        EXPECT_EQ(d.manager().get_deletion_behavior(), c.behavior_after);
        // The default of true means a setting never written counts as "ask", so cases without the
        // tick pass whether or not the prompt stores a value.
        EXPECT_EQ(
            d.manager().dao().get_bool(QStringLiteral("show_deletion_prompt"), true), !c.dont_ask);
        ASSERT_GE(driver.seen().size(), 1);
        EXPECT_TRUE(driver.seen().first().informative.contains(QStringLiteral("&lt;i&gt;report")));
        // The setting it sends the user to, named as the settings call it.
        const QString control = tr(app,
            c.behavior == SERVER ? "DELETION_BEHAVIOR" : "ACCOUNT_CHOOSE_FOLDERS");
        EXPECT_TRUE(driver.seen().first().informative.contains(
            QStringLiteral("\"%1\"").arg(control.toHtmlEscaped())))
            << driver.seen().first().informative.toStdString();
    }
}

TEST(DeletionPrompt, WithoutServerDeletionsTheItemIsUnsynchronisedWithoutAsking)
{
    Desktop d(true);
    Application& app = d.start();
    // The behavior object is shared beyond this desktop, so the switch is turned back on below,
    // before the check, and later tests find it as it was.
    behavior().set_server_deletion(false);
    BoxDriver driver;
    // The driver has no answer queued; it is there to record a box if one should open.
    app.prompts().doc_deleted(d.fixture().engine().uid(), QStringLiteral("/gone.txt"));
    settle();
    behavior().set_server_deletion(true);
    EXPECT_TRUE(driver.seen().isEmpty());
}

// ----------------------------------------------------------------- a duplicate name

TEST(FileExistsPrompt, OnlyAClickDeletesAFileAndItGoesToTheTrash)
{
    struct Case
    {
        const char* name;
        std::function<BoxDriver::Answer(Application&)> answer;
        // Whether the old content is still found under the old name. After Replace that name
        // exists but holds the new content, which is why the renamed case is checked separately.
        bool old_stays;
        bool new_stays;
        bool renamed;
    };
    // Replace trashes the old file and gives its name to the new one. Cancel trashes the new file
    // and keeps the old. Escape and close are no decision, so both files stay.
    const Case cases[] = {
        { "Replace", [](Application& app) { return BoxDriver::click(tr(app, "REPLACE")); }, false,
            false, true },
        { "Cancel", [](Application& app) { return BoxDriver::click(tr(app, "CANCEL")); }, true,
            false, false },
        { "Escape", [](Application&) { return BoxDriver::escape(); }, true, true, false },
        { "close", [](Application&) { return BoxDriver::close_window(); }, true, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(true);
        Application& app = d.start();
        TempHome trash_home;
        // On Linux the trash lies under XDG_DATA_HOME. Pointing it at a temporary folder keeps the
        // user's own trash untouched and lets the test count what was put there.
        ScopedEnv data_home("XDG_DATA_HOME", trash_home.path().toLocal8Bit());
        // Both names look like "café.txt", but this one has a single code point for the last
        // letter and the next has a plain e followed by a combining accent. A file system that
        // compares names byte by byte keeps them as two files.
        const QString nfc = QStringLiteral("caf\u00e9.txt");
        const QString nfd = QStringLiteral("cafe\u0301.txt");
        const QString old_path = d.fixture().home().write("Quarmo Ferrow/" + nfc, "old");
        const QString new_path = d.fixture().home().write("Quarmo Ferrow/" + nfd, "new");
        BoxDriver driver;
        driver.then(c.answer(app));
        Q_EMIT d.fixture().engine().fileAlreadyExists(old_path, new_path);
        ASSERT_TRUE(driver.wait_done());
        settle();
        EXPECT_EQ(
            driver.seen().first().buttons, (QStringList { tr(app, "REPLACE"), tr(app, "CANCEL") }));
        if (c.renamed) {
            // The content tells which file survived: "new" under the old path means the
            // replacement was moved there, not just that the old file was kept.
            EXPECT_EQ(read_file(old_path), "new") << "the new file took the normalised name";
            EXPECT_FALSE(QFile::exists(new_path));
        } else {
            EXPECT_EQ(read_file(old_path), c.old_stays ? "old" : "<missing>");
            EXPECT_EQ(QFile::exists(new_path), c.new_stays);
        }
        // What went, went to the trash.
        const QStringList trashed
            = QDir(trash_home.file("Trash/files")).entryList(QDir::Files | QDir::NoDotAndDotDot);
        // Exactly one file goes to the trash in Replace and in Cancel, and none when both stay. A
        // file deleted outright would leave the count at 0 and fail here.
        EXPECT_EQ(trashed.size(), (c.old_stays && c.new_stays) ? 0 : 1)
            << trashed.join(',').toStdString();
    }
}

// ----------------------------------------------------------------- Direct Transfer

TEST(SessionPrompt, YesCancelsTheSessionInTheDatabase)
{
    const std::vector<AnswerCase> cases = {
        { "Yes", [](Application& app) { return BoxDriver::click(tr(app, "YES")); }, true },
        { "No", [](Application& app) { return BoxDriver::click(tr(app, "NO")); }, false },
        { "Escape", [](Application&) { return BoxDriver::escape(); }, false },
    };
    for_each_answer(cases, [](const AnswerCase& c, Desktop& d, Engine& engine, BoxDriver& driver) {
        Application& app = d.app();
        const bool cancelled = c.acts;
        // A real row is made first, so that the answer can be checked against what the database
        // holds and not just against the returned value.
        const qint64 session = engine.dao().create_session(QStringLiteral("/ws"),
            QStringLiteral("ref"), 3, engine.uid(), QStringLiteral("photos"));
        EXPECT_EQ(
            app.confirm_cancel_session(engine.uid(), session, QStringLiteral("/ws"), 3), cancelled);
        EXPECT_EQ(driver.seen().first().informative, tr(app, "SESSION_CANCEL", { "/ws", "3" }));
        // Read again after the answer. A refused prompt must leave the status ONGOING.
        const auto row = engine.dao().get_session(session);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->status, cancelled ? TransferStatus::CANCELLED : TransferStatus::ONGOING);
    });
}

// ----------------------------------------------------------------- Direct Edit

TEST(DirectEditPrompt, TwoConflictsForOneNameGiveOneBox)
{
    Desktop d(true);
    Application& app = d.start();
    DirectEdit& direct_edit = d.manager().direct_edit();
    QSet<QString> open_meanwhile;
    BoxDriver driver;
    // While the box waits, the same conflict comes again; then it is cancelled.
    driver.then([&](QWidget* box) {
        // Emitted from inside the first box's event loop, so the second conflict arrives while the
        // name is still marked as open.
        Q_EMIT direct_edit.directEditConflict(QStringLiteral("a.odt"), QStringLiteral("ref"), "d2");
        // The delay gives a wrongly opened second box time to appear before the first closes. The
        // box is the timer's context, so the timer dies with it, and its pointer is captured by
        // value because the step has returned when the timer fires.
        QTimer::singleShot(500, box, [&, box] {
            open_meanwhile = app.prompts().conflicts_modals();
            BoxDriver::find_button(box, tr(app, "CANCEL"))->click();
        });
    });
    Q_EMIT direct_edit.directEditConflict(QStringLiteral("a.odt"), QStringLiteral("ref"), "d1");
    ASSERT_TRUE(driver.wait_done());
    settle();
    EXPECT_EQ(driver.seen().size(), 1);
    EXPECT_EQ(driver.unanswered(), 0);
    // The same name came twice and is held once, for as long as its box is open.
    EXPECT_EQ(open_meanwhile, QSet<QString> { "a.odt" });
    // The name must be released when the box closes, or later conflicts on that file would never
    // be shown.
    EXPECT_TRUE(app.prompts().conflicts_modals().isEmpty());
    EXPECT_EQ(driver.seen().first().buttons,
        (QStringList { tr(app, "DIRECT_EDIT_CONFLICT_OVERWRITE"), tr(app, "CANCEL") }));
}

// ----------------------------------------------------------------- updates

TEST(UpdatePrompts, WrongChannelOffersOnlyAnswersThatDoSomething)
{
    Desktop d(true);
    Application& app = d.start();
    const QString channel = d.manager().get_update_channel();
    BoxDriver driver;
    driver.then(BoxDriver::escape());
    // No versions file read: neither a version to go to nor the running
    // version's channel is known.
    app.prompts().wrong_channel();
    ASSERT_EQ(driver.seen().size(), 1);
    // With one button left, Escape answers with it, as the Escape rule has it.
    EXPECT_EQ(driver.seen().first().buttons, QStringList { QStringLiteral("OK") });
    EXPECT_EQ(d.manager().get_update_channel(), channel) << "no channel chosen by Escape";
    EXPECT_TRUE(d.manager().prompted_wrong_channel());
    // Once per run.
    app.prompts().wrong_channel();
    // No answer is left in the driver, so a second box would show up as a count of 2.
    settle();
    EXPECT_EQ(driver.seen().size(), 1);
}

TEST(UpdatePrompts, ServerIncompatibleWithoutAVersionOnlyContinues)
{
    Desktop d(true);
    Application& app = d.start();
    BoxDriver driver;
    driver.then(BoxDriver::escape());
    app.prompts().server_incompatible();
    ASSERT_EQ(driver.seen().size(), 1);
    // No version is known to change to, so the one button left is to go on; Escape therefore means
    // Continue.
    EXPECT_EQ(driver.seen().first().buttons, QStringList { tr(app, "CONTINUE") });
    EXPECT_EQ(driver.seen().first().text,
        tr(app, "SERVER_INCOMPATIBLE_HEADER", { "Quarmo Ferrow", d.manager().version() }));
}

// ----------------------------------------------------------------- consent

TEST(Consent, TheDialogWritesTheChoiceWholeHoweverItEnds)
{
    struct Case
    {
        const char* name;
        bool packaged;
        BoxDriver::Answer answer;
        // The exact content of the state file: the enabled choices one per line, analytics first.
        // An empty string means the file was written with nothing enabled, which read_file keeps
        // apart from no file at all.
        QString expected;
    };
    const auto tick_both_then_apply = [](QWidget* dialog) {
        for (auto* check : dialog->findChildren<QCheckBox*>())
            check->setChecked(true);
        dialog->findChild<QDialogButtonBox*>()->buttons().first()->click();
    };
    const auto apply = [](QWidget* dialog) {
        dialog->findChild<QDialogButtonBox*>()->buttons().first()->click();
    };
    // Closing the dialog without a choice still writes the file. In a packaged build that means
    // nothing is enabled; in a development build the forced error reports remain, so "sentry" is
    // written either way.
    const Case cases[] = {
        { "packaged, closed at once", true, BoxDriver::close_window(), "" },
        { "packaged, Escape", true, BoxDriver::escape(), "" },
        { "packaged, applied unticked", true, apply, "" },
        { "packaged, both ticked", true, tick_both_then_apply, "analytics\nsentry" },
        { "development build, closed at once", false, BoxDriver::close_window(), "sentry" },
        { "development build, kept as shown", false, apply, "sentry" },
    };
    // What the dialog showed of the error reports: ticked, enabled, with the
    // reason the build decides.
    struct Shown
    {
        // If the check box were not found, these defaults would stay and the test would fail:
        // packaged cases expect it enabled, development cases expect it ticked.
        bool checked = false;
        bool enabled = false;
        bool reason = false;
    };
    std::map<std::string, Shown> shown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d(false, {}, false);
        // Set before start(), because the dialog opens during the application's construction and
        // reads there which kind of build it is.
        options().set(QStringLiteral("is_frozen"), c.packaged, Setter::Manual);
        options().set(QStringLiteral("is_alpha"), false, Setter::Manual);
        // The dialog runs inside the application's construction: the driver
        // can only be made once the application object exists.
        std::unique_ptr<BoxDriver> driver;
        // start() blocks this thread until the dialog is answered, so a second thread waits for
        // the application object and queues the making of the driver. The queued call runs on the
        // application's own thread, inside the dialog's event loop, which is where widgets have to
        // be handled.
        std::thread waiter([&] {
            while (!QCoreApplication::instance())
                QThread::msleep(5);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&] {
                    driver = std::make_unique<BoxDriver>();
                    driver->then([&shown, &c](QWidget* dialog) {
                        if (auto* box
                            = dialog->findChild<QCheckBox*>(QStringLiteral("errorReporting")))
                            shown[c.name] = { box->isChecked(), box->isEnabled(),
                                dialog->findChild<QLabel*>(QStringLiteral("errorReportingForced"))
                                    != nullptr };
                        // The answer comes after the check box is read, since it ends the dialog.
                        c.answer(dialog);
                    });
                },
                Qt::QueuedConnection);
        });
        Application& app = d.start();
        // Joined before the driver is looked at, so the thread no longer uses the locals it holds
        // by reference.
        waiter.join();
        ASSERT_TRUE(driver && driver->done());
        ASSERT_EQ(driver->seen().size(), 1);
        EXPECT_EQ(
            driver->seen().first().title, tr(app, "SHARE_METRICS_TITLE", { "Quarmo Ferrow" }));
        // The driver was made on the running application, so it goes before that application is
        // stopped.
        driver.reset();
        const QString file = QDir(d.manager().home()).filePath(QStringLiteral("metrics.state"));
        EXPECT_EQ(read_file(file), c.expected);
        // The file may be readable by its owner only, so neither the group nor the other read bit
        // may be set.
        EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        // The choice must take effect in the running program as well as in the file.
        EXPECT_EQ(options().get_bool("use_sentry"), c.expected.contains("sentry"));
        EXPECT_EQ(options().get_bool("use_analytics"), c.expected.contains("analytics"));
        d.stop_application();

        // A build that forces error reports shows them on, and why; the user
        // cannot untick them. A packaged release leaves the choice open.
        const Shown seen = shown[c.name];
        EXPECT_EQ(seen.checked, !c.packaged);
        EXPECT_EQ(seen.enabled, c.packaged);
        EXPECT_EQ(seen.reason, !c.packaged);

        // The next start reads the choice and asks nothing.
        Manager next;
        // The stopped application left only the file behind, so a new manager that counts the
        // choice as made has read it from there.
        EXPECT_TRUE(next.preferences_metrics_chosen());
        EXPECT_EQ(options().get_bool("use_sentry"), c.expected.contains("sentry"));
        options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
    }
}

// ----------------------------------------------------------------- crash metrics

TEST(CrashMetrics, SentOnceThroughTheFirstAccount)
{
    {
        // The inner block ends this desktop before the second one is made, so the two never exist
        // together.
        Desktop d(true);
        // The crash is recorded before start(), which is when the application looks for one to
        // report.
        state().set_has_crashed(true);
        state().set_crash_details(QStringLiteral("trace of the crash"));
        d.start();
        Remote* remote = d.fixture().engine().remote();
        ASSERT_NE(remote, nullptr);
        // Sends the waiting metrics at once, so the test need not wait for the next regular poll.
        remote->metrics().force_poll();
        int sent = 0;
        for (const auto& request : d.fixture().remote_server().requests()) {
            // Metrics travel in a request header, so the server's record of all requests is
            // searched for the crash entry. Counting matches, not just finding one, is what shows
            // it was sent once.
            const QString header = request.header(QString::fromLatin1(metrics::REQUEST_METRICS));
            if (header.contains(QStringLiteral("app.crashed.hit"))) {
                ++sent;
                EXPECT_TRUE(header.contains(QStringLiteral("trace of the crash")));
            }
        }
        EXPECT_EQ(sent, 1);
        // The state is shared by both halves of the test; without the reset, this crash would
        // carry over into the second.
        state().reset();
    }
    // Without an account there is nobody to send them to, and no error.
    Desktop alone;
    state().set_has_crashed(true);
    alone.start();
    state().reset();
    EXPECT_THAT(alone.warnings(), IsEmpty());
}
