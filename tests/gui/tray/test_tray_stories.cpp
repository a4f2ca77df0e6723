// The tray popup and the conflicts window as a user meets them: a real
// account bound to the fake server, its real database, the windows' real
// QML, and clicks on their controls. What leaves the application (a file
// opened, a window shown) is checked where it lands: the desktop's opener.
#include <algorithm>

#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gmock/gmock.h>

#include "fakeserver/fake_server.h"
#include "gui/gui_fixture.h"
#include "gui/layout/windows.h"
#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/feature_model.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/gui/url_dispatch.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/darwin/notification_center.h"
#include "qferrow/translator.h"
#include "qferrow/updater/constants.h"
#include "qferrow/updater/updater.h"
#include "support/desktop_session.h"
#include "support/engine_fixture.h"
#include "support/fake_cocoa.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The workspace on the server that these stories synchronise. SynchronisedAccount registers it as
// a root, and its last part, "Projects", is the name of the folder under the account's local
// folder.
const QString WS = QStringLiteral("/default-domain/workspaces/Projects");

// A press and release at the middle of the item, in its window.
void click(QQuickItem* target)
{
    // ASSERT_ leaves only this helper, not the test that called it. A null or hidden target is
    // recorded as a fatal failure, yet the caller's next line still runs.
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    // The middle is taken in the item's own coordinates, then mapped to the scene, which is what a
    // window's mouse events use. An unscaled item of 40 by 20 at scene position (100, 50) is
    // clicked at (120, 60).
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

// The items of that name below `item`, through the visual tree (a list's
// rows have no QObject parent to be found by).
void items_named(QQuickItem* item, const QString& name, QList<QQuickItem*>& found)
{
    // The item itself is tested before its children, so `found` is in depth-first order with outer
    // items first. A match does not end the descent, and `found` is added to without being
    // cleared: callers pass an empty list.
    if (item->objectName() == name)
        found << item;
    for (QQuickItem* child : item->childItems())
        items_named(child, name, found);
}

// The row of a window's list that shows that file.
QQuickItem* row_of(Desktop&, QWindow* window, const char* object_name, const QString& name)
{
    // The window must be a QQuickWindow, since the cast gives null for another kind and the result
    // is used at once.
    auto* quick = qobject_cast<QQuickWindow*>(window);
    QList<QQuickItem*> found;
    items_named(quick->contentItem(), QString::fromLatin1(object_name), found);
    for (QQuickItem* item : found) {
        // Rows of one list share an object name, so the file's name tells them apart. An item
        // without that property reads as an empty string and is passed over.
        if (item->property("fileName").toString() == name)
            return item;
    }
    // Null means that no such row exists at this moment. Lists fill and reload asynchronously, so
    // callers poll this inside wait_until and treat null as "not yet".
    return nullptr;
}

// A control inside a row.
QQuickItem* control_in(QQuickItem* row, const char* object_name)
{
    // A null row gives a null control, so a lookup such as control_in(transfer_row(...), ...) can
    // be polled in one expression while the row comes and goes.
    if (!row)
        return nullptr;
    QList<QQuickItem*> found;
    items_named(row, QString::fromLatin1(object_name), found);
    return found.isEmpty() ? nullptr : found.first();
}

// The account bound with synchronisation on, over a server folder that
// holds `files`; the application is to be started.
struct SynchronisedAccount
{
    // The order matters: options first, then the server's folder, its registration as a root and
    // its files, and the binding last. The account is thus bound to a server that already holds
    // everything the test expects to come down.
    SynchronisedAccount(Desktop& desktop, const std::vector<std::pair<QString, QByteArray>>& files)
        : d(desktop)
    {
        // Before the binding: the engine builds its watchers then.
        options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        options().set(QStringLiteral("sync_root_max_level"), 0, Setter::Manual);
        qmfake::FakeServer& server = d.fixture().remote_server();
        server.create_folder(WS);
        server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
        // A name may hold a subfolder, as "Reports/q1 #2.txt" does. The reference that the server
        // returns is kept under that same full name, not under the last part alone.
        for (const auto& [name, content] : files)
            refs.insert(name, server.create_file(WS + QLatin1Char('/') + name, content));
        d.fixture().bind();
    }
    // Runs even when an ASSERT_ leaves the test early, so the feature does not stay on for the
    // tests after it. Declared after the Desktop in each test, the account is destroyed first and
    // its reference `d` is still valid here.
    ~SynchronisedAccount()
    {
        options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    }
    // The local path of a file of the workspace. With an empty name it gives the "Projects/"
    // folder itself, which the upload tests use to wait until that folder exists.
    QString local(const QString& name) const
    {
        return QDir(d.fixture().local_folder()).filePath(QStringLiteral("Projects/") + name);
    }
    // Once the file is down and the account idle.
    bool wait_down(const QString& path) const
    {
        // The file's existence is checked first, and the account is asked for idleness only once
        // it is there. An account that is idle before its first download therefore does not pass
        // for a finished one.
        return wait_until(
            [&] { return QFile::exists(path) && d.fixture().sync_until_idle(2000); }, 60000);
    }

    Desktop& d;
    // The server's reference for each file, by the name given to the constructor. Tests use it to
    // read or change the document on the server and to build the address of its pages.
    QMap<QString, QString> refs;
};

// Look the row up again after anything that may reload the list, rather than keep the pointer: a
// reload can replace the items.
QQuickItem* file_row(Desktop& d, const QString& name)
{
    return row_of(d, d.app().systray_window(), "fileRow", name);
}

// Null once the transfer has left the list, which the pause test relies on to see that the upload
// is over.
QQuickItem* transfer_row(Desktop& d, const QString& name)
{
    return row_of(d, d.app().systray_window(), "transferRow", name);
}

// The chunks of uploads the server was sent.
int chunks_sent(const qmfake::FakeServer& server)
{
    // A chunk's path ends in a number after the upload's own identifier: "/upload/b1/3" counts,
    // while "/upload/b1" and "/upload/b1/3/execute" do not.
    static const QRegularExpression chunk(QStringLiteral("/upload/[^/]+/[0-9]+$"));
    int count = 0;
    // The log is counted afresh on each call, so a chunk sent twice counts twice. That is how the
    // pause test notices chunks sent again after a resume.
    for (const qmfake::LoggedRequest& request : server.requests())
        count += request.method == QLatin1String("POST") && chunk.match(request.path).hasMatch();
    return count;
}

// Opens the menu of that button and clicks that entry.
void choose_in_menu_of(QQuickItem* button, const char* menu_name, const char* entry)
{
    // Callers pass the result of a lookup straight in, so a missing button fails here under the
    // menu's name.
    ASSERT_NE(button, nullptr) << menu_name;
    click(button);
    // Unlike a list's rows, the menu is found through the QObject tree, below the button that owns
    // it.
    QObject* menu = button->findChild<QObject*>(QString::fromLatin1(menu_name));
    ASSERT_NE(menu, nullptr) << menu_name;
    QQuickItem* item = menu->findChild<QQuickItem*>(QString::fromLatin1(entry));
    ASSERT_NE(item, nullptr) << entry;
    // Being opened is not enough: an entry can be hidden by its feature's state, and the click
    // needs it visible.
    ASSERT_TRUE(wait_until([&] { return menu->property("opened").toBool() && item->isVisible(); }))
        << "the menu opens with " << entry;
    // An entry that just appeared moves the others at the menu's next layout:
    // the click goes where the entry stays, not where it was a frame ago.
    QRectF place;
    // Settled means two polls in a row with the same, non-empty rectangle. The first poll compares
    // with an empty `place`, so it cannot succeed. If the entry's top goes 80, 104, 104, the third
    // poll accepts it. The emptiness test keeps an entry not yet laid out, of size zero at the
    // origin, from matching the initial value.
    ASSERT_TRUE(wait_until([&] {
        const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        const bool settled = now == place && !now.isEmpty();
        place = now;
        if (!settled)
            QTest::qWait(50);
        return settled;
    })) << entry << " stays in place";
    click(item);
}

// Opens the popup's "•••" menu with its button and clicks that entry.
void choose_in_menu(Desktop& d, const char* entry)
{
    // Choosing an entry may have hidden the popup, so it is shown again when needed. This lets a
    // test call the helper several times in a row without caring what the last entry did.
    QWindow* popup = d.app().systray_window();
    if (!popup->isVisible())
        d.app().show_systray();
    ASSERT_TRUE(wait_until([&] { return popup->isVisible(); }));
    choose_in_menu_of(d.find<QQuickItem>(popup, "moreButton"), "moreMenu", entry);
}

} // namespace

// Clicking the row opens the file itself, while the row's folder control opens the place where it
// lies. The popup has to be shown again between the two, as the first click hides it.
TEST(TrayStory, ASynchronisedFileIsListedOpenedAndShownInItsFolder)
{
    // Declared before the Desktop, so it is in place before the application starts and is
    // destroyed after it.
    DesktopOpener opener;
    Desktop d(true);
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // What a synchronisation pass leaves: the file on disk, its pair synchronised.
    add_synced_files(d.fixture(), { QStringLiteral("Projects/welcome.txt") });
    const QString path
        = QDir(engine.local_folder()).filePath(QStringLiteral("Projects/welcome.txt"));

    app.show_systray();
    QQuickItem* row = nullptr;
    // The assignment inside the condition keeps the row found by the successful poll, and a null
    // result simply means another poll.
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }))
        << "the popup lists the file: " << app.file_model().rowCount() << " rows";
    QObject* detail = control_in(row, "fileDetail");
    ASSERT_NE(detail, nullptr);
    // The detail joins the folder, the age and the size. It is read as soon as the row appears,
    // because "just now" holds only for a short while.
    EXPECT_EQ(
        detail->property("text").toString(), QStringLiteral("Projects · just now · (12.0 KiB)"));
    // Read once the account is idle: its first scans end later on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return !engine.is_syncing(); }, 60000));
    // The status is refreshed by hand once the engine is idle, so the text read next reflects that
    // state and not an earlier one.
    app.update_status(&engine);
    EXPECT_EQ(d.find(app.systray_window(), "statusText")->property("text").toString(),
        QStringLiteral("Everything is up to date"))
        << "something synchronised and nothing waiting";
    // The wait for idleness leaves time for the list to reload, so the row found earlier may be
    // gone and is looked up again before the click.
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }));

    click(row);
    // The argument is the running number of openings since the test began: 1 for this click, 2 for
    // the folder below.
    EXPECT_EQ(opener.wait_opened(1).toStdString(), path.toStdString())
        << "the file manager opens the file";
    EXPECT_FALSE(app.systray_window()->isVisible()) << "the popup steps aside";

    app.show_systray();
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("welcome.txt"))); }));
    click(control_in(row, "showInFolder"));
    // Only the beginning is compared, so both the folder's own path and a longer path inside it
    // are accepted.
    EXPECT_THAT(opener.wait_opened(2).toStdString(),
        ::testing::StartsWith(QFileInfo(path).path().toStdString()));
    // Put back by hand, since this test turns the feature on without a SynchronisedAccount to undo
    // it.
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Follows files that really came down from the server, through to a list reloaded in the middle of
// a click. In each case the path opened must be the file's own.
TEST(TrayStory, AFileTheSynchronisationBroughtDownOpensItselfNotTheFolder)
{
    DesktopOpener opener;
    Desktop d(false);
    // The Desktop is built with false because SynchronisedAccount does the binding itself, after
    // its options are set. The second name holds a space and a "#": in a URL a bare "#" starts the
    // fragment, so a path passed on without encoding would end at "q1 ".
    SynchronisedAccount account(d,
        { { QStringLiteral("minutes.txt"), "the minutes\n" },
            { QStringLiteral("Reports/q1 #2.txt"), "first quarter\n" } });
    Application& app = d.start();
    // Open while the pass brings the files down: the rows come in as they land.
    app.show_systray();
    const QString minutes = account.local(QStringLiteral("minutes.txt"));
    const QString report = account.local(QStringLiteral("Reports/q1 #2.txt"));
    ASSERT_TRUE(account.wait_down(minutes));
    ASSERT_TRUE(account.wait_down(report));

    // Raised before each wait, so each click is matched with its own opening and an earlier one
    // cannot satisfy it.
    int opened = 0;
    for (const QString& path : { minutes, report }) {
        const QString name = QFileInfo(path).fileName();
        // The click of the previous round may have hidden the popup.
        if (!app.systray_window()->isVisible())
            app.show_systray();
        QQuickItem* row = nullptr;
        ASSERT_TRUE(wait_until([&] { return (row = file_row(d, name)); }))
            << "the popup lists " << name.toStdString() << ": " << app.file_model().rowCount()
            << " rows";
        click(row);
        EXPECT_EQ(opener.wait_opened(++opened).toStdString(), path.toStdString())
            << "the file itself, not the account's folder";
    }

    // The list is read again while the user's finger is on a row, as each
    // event of a pass does: the row still opens its file.
    if (!app.systray_window()->isVisible())
        app.show_systray();
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] { return (row = file_row(d, QStringLiteral("minutes.txt"))); }));
    QWindow* popup = app.systray_window();
    // The point is worked out before the reload and used for both the press and the release. Both
    // go to the window and not to the row, whose item may have been replaced in between.
    const QPoint centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
    QTest::mousePress(popup, Qt::LeftButton, {}, centre);
    // The condition never holds, so the wait runs its full 1100 ms, long enough for an age counted
    // in seconds to change and the row's data with it.
    wait_until([] { return false; }, 1100); // "synchronised N seconds ago" is another second
    // Reads the list again between the press and the release, which is the moment this part of the
    // test is about.
    app.get_last_files(d.fixture().engine().uid());
    QTest::mouseRelease(popup, Qt::LeftButton, {}, centre);
    EXPECT_EQ(opener.wait_opened(++opened).toStdString(), minutes.toStdString())
        << "the file, not the account's folder: " << opener.opened().join(", ").toStdString();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// A synchronised file's "•••" menu: its page and its metadata page on the
// server, Direct Edit of its server document, and its link copied; each
// entry lands where the user expects (the browser, the edit folder, the
// clipboard).
TEST(TrayStory, AFilesMenuOpensItsServerPagesEditsItAndCopiesItsLink)
{
    DesktopOpener opener;
    Desktop d(false);
    SynchronisedAccount account(d, { { QStringLiteral("minutes.txt"), "the minutes\n" } });
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    const QString local = account.local(QStringLiteral("minutes.txt"));
    ASSERT_TRUE(account.wait_down(local));
    // The JSF pages tell the document's page and its metadata page apart.
    engine.set_ui(QStringLiteral("jsf"));
    const QString doc = account.refs.value(QStringLiteral("minutes.txt"));
    // Both pages share this beginning and differ in their last part, "view_documents" or
    // "view_ferrow_metadata", so opening the wrong one of the two shows.
    const QString pages = d.fixture().remote_server().url() + QStringLiteral("qmdoc/default/") + doc;

    // Shows the popup if needed and finds the row and its button anew on each call, as the
    // previous entry may have hidden one and reloaded the other. It gives null when the button is
    // absent or hidden, which choose_in_menu_of reports as a failure.
    const auto menu_of_row = [&]() -> QQuickItem* {
        if (!app.systray_window()->isVisible())
            app.show_systray();
        QQuickItem* row = nullptr;
        wait_until([&] { return (row = file_row(d, QStringLiteral("minutes.txt"))); });
        QQuickItem* button = control_in(row, "fileMenuButton");
        return button && button->isVisible() ? button : nullptr;
    };
    int opened = 0;
    choose_in_menu_of(menu_of_row(), "fileMenu", "openOnServerItem");
    EXPECT_EQ(opener.wait_opened(++opened).toStdString(), (pages + "/view_documents").toStdString())
        << "the document's page";
    choose_in_menu_of(menu_of_row(), "fileMenu", "editMetadataItem");
    EXPECT_EQ(opener.wait_opened(++opened).toStdString(),
        (pages + "/view_ferrow_metadata").toStdString())
        << "its metadata page";
    choose_in_menu_of(menu_of_row(), "fileMenu", "copyLinkItem");
    // The clipboard is compared with the same address as the first entry opened. Nothing is opened
    // here, so `opened` stays at 2.
    EXPECT_TRUE(wait_until([&] { return opener.copied() == pages + "/view_documents"; }))
        << opener.copied().toStdString();

    // Direct Edit only while its feature is on.
    d.manager().set_feature_state(QStringLiteral("direct_edit"), false);
    ASSERT_TRUE(wait_until(
        [&] { return !app.feature_model(QStringLiteral("direct_edit"))->enabled(); }));
    QQuickItem* button = menu_of_row();
    ASSERT_NE(button, nullptr);
    // The menu is opened by hand here, because choose_in_menu_of would fail on an entry that is
    // meant to be hidden.
    click(button);
    QObject* menu = button->findChild<QObject*>(QStringLiteral("fileMenu"));
    // Without this wait the next check would prove nothing: the entries of a menu that is still
    // closed are not visible either.
    ASSERT_TRUE(wait_until([&] { return menu->property("opened").toBool(); }));
    EXPECT_FALSE(menu->findChild<QQuickItem*>(QStringLiteral("directEditItem"))->isVisible());
    // Closes the menu, so that the next click on the button opens it again.
    QTest::keyClick(app.systray_window(), Qt::Key_Escape);
    d.manager().set_feature_state(QStringLiteral("direct_edit"), true);
    ASSERT_TRUE(wait_until(
        [&] { return app.feature_model(QStringLiteral("direct_edit"))->enabled(); }));
    // Must exist before the click, as a spy records only what is emitted after its creation.
    QSignalSpy edits(&d.manager(), &Manager::directEdit);
    choose_in_menu_of(menu_of_row(), "fileMenu", "directEditItem");
    ASSERT_TRUE(wait_until([&] { return edits.count() == 1; }));
    // The last part after a "#" is the document's own identifier: "default#abc" gives "abc", and a
    // reference without "#" is compared whole.
    EXPECT_EQ(edits.at(0).at(1).toString(), doc.section(QLatin1Char('#'), -1));
    EXPECT_EQ(edits.at(0).at(2).toString(), QString::fromLatin1(EngineFixture::USER));
    // The server's copy opened from the edit folder, not the synchronised file.
    EXPECT_TRUE(wait_until([&] {
        // With nothing opened yet the index is -1, for which value() gives an empty string where
        // at() would be out of range.
        const QString last = opener.opened().value(opener.opened().size() - 1);
        // Two pages were opened before, so there must be at least a third opening. Its name must
        // be the file's, and its path must differ from the synchronised one.
        return opener.opened().size() > opened && last.endsWith(QStringLiteral("/minutes.txt"))
            && last != local;
    }, 60000)) << opener.opened().join(QLatin1Char(',')).toStdString();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// While an upload is being linked on the server there is nothing left to
// pause: its row offers no Pause.
TEST(TrayStory, AnUploadBeingLinkedOffersNoPause)
{
    Desktop d(false);
    // No files to bring down: the account only needs its folder for the upload.
    SynchronisedAccount account(d, {});
    Application& app = d.start();
    qmfake::FakeServer& server = d.fixture().remote_server();
    // The "Projects" folder has to exist locally before a file is written into it, since opening a
    // file for writing does not create its folder.
    ASSERT_TRUE(wait_until(
        [&] { return QFileInfo(account.local({})).isDir() && d.fixture().sync_until_idle(2000); },
        60000));
    // The file's creation from its sent blob, slowed down.
    qmfake::Fault slow;
    slow.route = QStringLiteral("QuarmoFerrow.CreateFile");
    slow.count = 1;
    slow.delay_ms = 3000;
    // Added before the file is written, so that its creation cannot slip through at full speed.
    // The 3000 ms give the window in which the row can be seen being linked.
    server.add_fault(slow);
    {
        // The inner block closes the file, which flushes its content to disk before the test goes
        // on to wait for the upload.
        QFile file(account.local(QStringLiteral("linked.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("being linked");
    }

    app.show_systray();
    QQuickItem* row = nullptr;
    // The row and the model must agree. The count is checked before index(0) is read, and the
    // FINALIZING role tells the linking from the sending that came before it.
    ASSERT_TRUE(wait_until([&] {
        row = transfer_row(d, QStringLiteral("linked.txt"));
        return row && app.transfer_model().rowCount() == 1
            && app.transfer_model()
                   .data(app.transfer_model().index(0), TransferModel::FINALIZING)
                   .toBool();
    }, 60000)) << "the upload is listed while it is linked";
    QQuickItem* pause = control_in(row, "transferPause");
    ASSERT_NE(pause, nullptr);
    EXPECT_FALSE(pause->isVisible());
    // Shows that the Pause control was read during the slowed creation and not after it, when its
    // absence would mean nothing.
    EXPECT_FALSE(server.uid_of(WS + QStringLiteral("/linked.txt"))) << "still being linked";
    EXPECT_TRUE(wait_until(
        [&] { return server.uid_of(WS + QStringLiteral("/linked.txt")).has_value(); }, 60000));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Counts the chunks that reach the server before the pause, during it and after the resume, then
// compares the document's content byte for byte.
TEST(TrayStory, PauseOnATransferStopsItAtItsNextChunkAndResumeFinishesIt)
{
    Desktop d(false);
    SynchronisedAccount account(d, {});
    Application& app = d.start();
    qmfake::FakeServer& server = d.fixture().remote_server();
    ASSERT_TRUE(wait_until(
        [&] { return QFileInfo(account.local({})).isDir() && d.fixture().sync_until_idle(2000); },
        60000));

    // A large file sent in chunks of 1 MiB, each one slowed down by the server.
    options().assign("chunk_limit", 1);
    options().assign("chunk_size", 1);
    qmfake::Fault slow;
    slow.route = QStringLiteral("upload/");
    slow.count = -1;
    slow.delay_ms = 150;
    server.add_fault(slow);
    QByteArray content(12 * 1024 * 1024, '\0');
    // The second term makes neighbouring blocks of 4096 bytes differ: 4096 * 7 is a multiple of
    // 256, so 7 * i alone would repeat exactly from block to block. Byte 0 is 0 and byte 4096 is
    // 1.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7 + i / 4096);
    {
        QFile file(account.local(QStringLiteral("big.bin")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    app.show_systray();
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            // At least two chunks have arrived, so the upload is well under way, with up to ten
            // still to go when Pause is clicked.
            return (row = transfer_row(d, QStringLiteral("big.bin"))) && chunks_sent(server) >= 2;
        },
        60000))
        << "the upload is listed while it runs: " << chunks_sent(server) << " chunks";
    click(control_in(row, "transferPause"));
    // Read after the click. A chunk already on its way may not be counted yet, hence the allowance
    // of one further down.
    const int at_pause = chunks_sent(server);
    EXPECT_TRUE(wait_until([&] {
        // The row is looked up again on each poll, and the pause shows by the Resume control being
        // there.
        return control_in(transfer_row(d, QStringLiteral("big.bin")), "transferResume");
    })) << "the row shows the transfer paused";
    // Long enough for several more chunks, had it gone on; the one in flight may land.
    wait_until([] { return false; }, 2000);
    EXPECT_LE(chunks_sent(server), at_pause + 1) << "no chunk after the one in flight";
    EXPECT_FALSE(server.uid_of(WS + QStringLiteral("/big.bin"))) << "nothing created yet";

    click(control_in(transfer_row(d, QStringLiteral("big.bin")), "transferResume"));
    EXPECT_TRUE(wait_until(
        [&] {
            // The document may not exist yet, so its content is read only once there is an
            // identifier.
            const std::optional<QString> uid = server.uid_of(WS + QStringLiteral("/big.bin"));
            return uid && server.content_of(*uid) == content;
        },
        120000))
        << "resumed, the upload completes: " << chunks_sent(server) << " chunks";
    // The 12 chunks of the file plus the one that the pause may have cut short. Had three been
    // sent and the upload begun again from zero, the count would be 15.
    EXPECT_LE(chunks_sent(server), 12 + 1) << "the chunks already sent are not sent again";
    EXPECT_TRUE(wait_until([&] { return !transfer_row(d, QStringLiteral("big.bin")); }))
        << "and the row leaves the list";
    // The fault and the chunk options set above are undone, the options through the shared
    // options() that later tests read too.
    server.clear_faults();
    options().assign("chunk_limit", 20);
    options().assign("chunk_size", 20);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// One application goes through the whole menu in turn, so the numbers given to wait_opened run on
// from entry to entry. Quit comes last because it ends the event loop.
TEST(TrayStory, EachEntryOfTheMoreMenuDoesWhatItSays)
{
    DesktopOpener opener;
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    QWindow* popup = app.systray_window();
    const auto entry = [&](const char* name) { return d.find<QQuickItem>(popup, name); };

    // Tasks: only with its feature on.
    d.manager().set_feature_state(QStringLiteral("tasks_management"), false);
    ASSERT_TRUE(wait_until(
        [&] { return !app.feature_model(QStringLiteral("tasks_management"))->enabled(); }));
    app.show_systray();
    click(entry("moreButton"));
    // The entry's visibility says something only once the menu is open, so that is waited for
    // first.
    ASSERT_TRUE(wait_until([&] { return d.find(popup, "moreMenu")->property("opened").toBool(); }));
    EXPECT_FALSE(entry("tasksItem")->isVisible()) << "no Tasks while the feature is off";
    QTest::keyClick(popup, Qt::Key_Escape);
    d.manager().set_feature_state(QStringLiteral("tasks_management"), true);
    ASSERT_TRUE(wait_until(
        [&] { return app.feature_model(QStringLiteral("tasks_management"))->enabled(); }));
    choose_in_menu(d, "tasksItem");
    EXPECT_TRUE(wait_until([&] { return app.task_manager_window()->isVisible(); }))
        << "the Tasks window opens";
    EXPECT_FALSE(popup->isVisible()) << "the popup steps aside";
    app.close_tasks_window();
    // Turned off again so that the rest of the menu is tried without Tasks.
    d.manager().set_feature_state(QStringLiteral("tasks_management"), false);
    ASSERT_TRUE(wait_until(
        [&] { return !app.feature_model(QStringLiteral("tasks_management"))->enabled(); }));

    choose_in_menu(d, "openLocalFolderItem");
    // Both sides are normalised, so a trailing or doubled slash makes no difference.
    EXPECT_EQ(QDir::cleanPath(opener.wait_opened(1)).toStdString(),
        QDir::cleanPath(engine.local_folder()).toStdString())
        << "the account's folder in the file manager";

    choose_in_menu(d, "openServerItem");
    EXPECT_EQ(opener.wait_opened(2).toStdString(), engine.server_url().toStdString())
        << "the server in the browser";

    choose_in_menu(d, "suspendItem");
    EXPECT_TRUE(wait_until([&] { return engine.is_paused(); })) << "the engines pause";
    // One entry serves both ways and its text follows the engines' state. The text is waited for
    // before the entry is chosen again, so the second click is known to be a resume.
    EXPECT_TRUE(wait_until([&] {
        return entry("suspendItem")->property("text").toString()
            == QStringLiteral("Resume synchronization");
    })) << "the entry now resumes";
    choose_in_menu(d, "suspendItem");
    EXPECT_TRUE(wait_until([&] { return !engine.is_paused(); })) << "the engines resume";
    EXPECT_TRUE(wait_until([&] {
        return entry("suspendItem")->property("text").toString()
            == QStringLiteral("Pause synchronization");
    }));

    // The settings are first left on another section. Otherwise finding them on the accounts could
    // merely mean that they had not moved.
    app.show_settings(QStringLiteral("Advanced"));
    app.settings_window()->hide();
    choose_in_menu(d, "settingsItem");
    EXPECT_TRUE(wait_until([&] { return app.settings_window()->isVisible(); }))
        << "the settings open";
    QObject* tabs = d.find(app.settings_window(), "settingsTabs");
    ASSERT_NE(tabs, nullptr);
    // An unknown section name would give -1 here, which is not the index of a tab, so the
    // comparison cannot pass by accident.
    EXPECT_EQ(tabs->property("currentIndex").toInt(),
        Application::settings_section(QStringLiteral("Accounts")).value_or(-1))
        << "on the accounts, not on the section last shown";
    app.settings_window()->close();

    choose_in_menu(d, "helpItem");
    EXPECT_EQ(opener.wait_opened(3).toStdString(), "https://doc.quarmo.com/ferrow/")
        << "the help pages in the browser";

    // Quit leaves the event loop with 0.
    QTimer::singleShot(100, &app, [&] { choose_in_menu(d, "quitItem"); });
    // A limit for a Quit that does not end the loop. The status 7 then fails the comparison with 0
    // where the test would otherwise hang.
    QTimer::singleShot(30000, &app, [&] { app.exit(7); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Goes from the offer to the installed file against a local update site. Two versions are
// published in turn, so that the one shown in the popup must be the newer one, found when it
// opens.
TEST(TrayStory, TheUpdateButtonStartsTheUpdaterAgainstTheUpdateSite)
{
    // The update site, over HTTPS as the updater requires.
    qmfake::Options tls;
    tls.https = true;
    qmfake::FakeServer site(tls);
    // A shell script whose remaining 256 KiB are one long comment line, so it has the size of a
    // small download and does nothing if it is run.
    const QByteArray package = "#!/bin/sh\n" + QByteArray(256 * 1024, '#');
    // Publishes the version list together with its package. %1 is the running version, %2 the new
    // one and %3 the SHA-256 of the very bytes served, so the checksum matches the download.
    // Called with "99.1.0", it serves release/quarmo-ferrow-99.1.0-x86_64.AppImage.
    const auto publish = [&](const QString& version) {
        site.publish_update_file(QStringLiteral("versions.yml"),
            QStringLiteral("%1: {type: release, min: \"2021.1\"}\n"
                           "%2: {type: release, min: \"2021.1\", checksum: {algo: sha256, "
                           "appimage: \"%3\"}}\n")
                .arg(QString::fromLatin1(APP_VERSION), version,
                    QString::fromLatin1(
                        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()))
                .toUtf8());
        site.publish_update_file(
            QStringLiteral("release/quarmo-ferrow-%1-x86_64.AppImage").arg(version), package);
    };
    publish(QStringLiteral("99.1.0"));
    // The download waits a little: long enough to see it under way.
    qmfake::Fault slow;
    // The route covers the packages alone. The version list lies outside release/, so the checks
    // for a new version are not slowed.
    slow.route = QStringLiteral("update-site/release/");
    slow.delay_ms = 1500;
    site.add_fault(slow);

    Desktop d(true);
    const QString apps = d.fixture().home().file(QStringLiteral("apps"));
    QDir().mkpath(apps);
    // A stand-alone executable in the test's own home plays the running AppImage. The APPIMAGE
    // variable, where the AppImage runtime gives its own path, points to it, so an update has a
    // file of its own to work on.
    const QString running = QDir(apps).filePath(QStringLiteral("quarmo-ferrow.AppImage"));
    QFile::copy(QStringLiteral("/bin/true"), running);
    ScopedEnv appimage("APPIMAGE", QFile::encodeName(running));
    // These options and the choice of manual updates are set before the start, so that the
    // updater's first check already goes to the test's site and installs nothing by itself.
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    options().set(QStringLiteral("feature_auto_update"), true, Setter::Manual);
    options().set(QStringLiteral("update_site_url"), site.update_site_url() + "/", Setter::Manual);
    options().set(QStringLiteral("ca_bundle"), site.ca_bundle_path(), Setter::Manual);
    // The user installs updates by hand: the updater only offers them.
    d.manager().set_auto_update(false);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    BaseUpdater& updater = d.manager().updater();
    ASSERT_TRUE(wait_until([&] { return updater.available_version() == "99.1.0"; }, 30000))
        << "offered: " << updater.status().toStdString();

    // A newer version comes out while the account is quiet: no event of its
    // own tells the popup, which finds the offer when it opens.
    d.fixture().engine().stop();
    // A fixed pause, as the condition never holds: events still under way from the stopped engine
    // have time to pass before the newer version is published.
    wait_until([] { return false; }, 500);
    const QString version = QStringLiteral("99.2.0");
    const QString installer = QStringLiteral("quarmo-ferrow-%1-x86_64.AppImage").arg(version);
    publish(version);
    updater.refresh_status();
    ASSERT_TRUE(wait_until([&] { return updater.available_version() == version; }, 30000));
    EXPECT_EQ(updater.status(), QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE));

    app.show_systray();
    QWindow* popup = app.systray_window();
    auto* button = d.find<QQuickItem>(popup, "updateButton");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(wait_until([&] { return button->isVisible(); }))
        << "the popup offers the update: "
        << d.find(popup, "updateText")->property("text").toString().toStdString();
    // The string form of the signal is needed because it belongs to the QML root object and has no
    // C++ member to point to. The spy is set before the click that it has to catch.
    QSignalSpy asked(app.window_root(popup), SIGNAL(appUpdate(QString)));
    click(button);
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.at(0).at(0).toString(), version);

    // Matches the end of the path against the newer installer, so neither the version list nor the
    // 99.1.0 package is counted.
    const auto downloads = [&] {
        int count = 0;
        for (const qmfake::LoggedRequest& request : site.requests())
            count += request.path.endsWith(installer) ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(wait_until([&] { return downloads() == 1; }, 30000))
        << "the download reaches the update site";
    auto* progress = d.find<QQuickItem>(popup, "updateProgress");
    ASSERT_NE(progress, nullptr);
    // Checked during the delay of 1500 ms that the site puts on the package, while the download
    // cannot have finished.
    EXPECT_TRUE(progress->isVisible()) << "the popup shows the progress";
    EXPECT_TRUE(wait_until([&] { return progress->property("value").toDouble() > 0.0; }))
        << "as the updater reports it";
    EXPECT_FALSE(button->isVisible()) << "no second update while one runs";
    EXPECT_EQ(d.find(popup, "updateText")->property("text").toString(),
        QStringLiteral("Installing the new version..."));
    // A relaunch being set is the sign that the installation has come to its end.
    EXPECT_TRUE(wait_until([&] { return updater.relaunch().has_value(); }, 30000))
        << "installed: " << updater.status().toStdString();
    // The result is dropped: the call is there to take the relaunch out, so that it does not stay
    // pending after the test.
    take_pending_relaunch();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Both windows are filled while still in English, then the language changes under them, so the
// texts that are already shown have to be written again.
TEST(TrayStory, AfterAChangeOfLanguageThePopupAndTheConflictsSpeakIt)
{
    Desktop d(true);
    Application& app = d.start();
    fill_popup(app, d.fixture());
    app.show_conflicts_resolution(d.fixture().engine());
    app.show_systray();
    QQuickItem* conflict = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (conflict = row_of(d, app.conflicts_window(), "fileRow",
                    QStringLiteral("Budget 2027 (draft copy for the board).xlsx")));
    }));
    QQuickItem* transfer = nullptr;
    ASSERT_TRUE(wait_until(
        [&] { return (transfer = transfer_row(d, QStringLiteral("Quarterly review.mp4"))); }));

    app.translator().set_language(QStringLiteral("fr"));
    // Day first and with slashes: 5 March 2027 becomes "05/03/2027".
    const QString today = QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy"));
    // Row and control are found anew on each poll, since the change of language may rebuild the
    // list.
    EXPECT_TRUE(wait_until([&] {
        QQuickItem* row = row_of(d, app.conflicts_window(), "fileRow",
            QStringLiteral("Budget 2027 (draft copy for the board).xlsx"));
        QObject* local = control_in(row, "localVersion");
        return local && local->property("text").toString().contains(today);
    })) << "the conflict's date is written the French way";
    EXPECT_TRUE(wait_until([&] {
        QObject* metrics = control_in(
            transfer_row(d, QStringLiteral("Quarterly review.mp4")), "transferMetrics");
        return metrics && metrics->property("text").toString().contains(QStringLiteral("Mio"));
    })) << "and the transfer's sizes in French units";
    app.translator().set_language(QStringLiteral("en"));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Sets up a real conflict, with different content on each side, and resolves it from the window.
// The server's document must take the local content and the conflict must leave the model.
TEST(TrayStory, KeepingThisComputersVersionPutsItOnTheServerAndTheRowLeaves)
{
    Desktop d(false);
    SynchronisedAccount account(d, { { QStringLiteral("report.txt"), "server\n" } });
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    qmfake::FakeServer& server = d.fixture().remote_server();
    const QString ref = account.refs.value(QStringLiteral("report.txt"));
    const QString path = account.local(QStringLiteral("report.txt"));
    ASSERT_TRUE(account.wait_down(path));

    // Both sides changed while the account was stopped.
    engine.stop();
    server.update_file(ref, "theirs\n");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("mine\n");
    }
    // The database knows the file by its path relative to the account's folder, with a leading
    // slash, and not by the full path used on disk.
    const std::optional<DocPair> pair
        = engine.dao().get_state_from_local(QStringLiteral("/Projects/report.txt"));
    ASSERT_TRUE(pair);
    // The pair is marked by hand while the engine is stopped, so the test does not depend on how
    // or when a scan would find the conflict.
    engine.dao().set_conflict_state(*pair);
    engine.start();

    app.show_conflicts_resolution(engine);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("report.txt")));
    }));
    click(control_in(row, "keepLocalButton"));
    // Read through the original reference, so the local version must have gone into the same
    // document and not into a new one beside it.
    EXPECT_TRUE(wait_until([&] { return server.content_of(ref) == "mine\n"; }, 60000))
        << "this computer's content is on the server: " << server.content_of(ref).toStdString();
    EXPECT_TRUE(wait_until([&] { return app.conflicts_model().rowCount() == 0; }))
        << "and the conflict left the list";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Starts with two errors and follows the models as each is dealt with: errors go from 2 to 1 with
// Retry, then to 0 with Ignore, while the ignored list gains one.
TEST(TrayStory, RetryOnAnErrorQueuesThePairAndIgnoreLeavesItOut)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    // With the engine stopped, no synchronisation pass works on the pairs or alters their errors
    // while the test reads them.
    if (engine.is_started())
        engine.stop();
    QStringList names { QStringLiteral("retried.txt"), QStringLiteral("ignored.txt") };
    for (const QString& name : names) {
        d.fixture().home().write(QStringLiteral("Quarmo Ferrow/") + name, "x");
        // The pair is entered directly under the root "/", and the returned identifier is used to
        // read it back as the database holds it. The optional is taken at once because the row has
        // just been inserted.
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QLatin1Char('/') + name, false,
                QDateTime::currentDateTimeUtc()),
            QStringLiteral("/"));
        DocPair pair = *engine.dao().get_state_from_id(id);
        engine.dao().increase_error(pair, QStringLiteral("SERVER_ERROR"), std::nullopt, 5);
    }
    app.show_conflicts_resolution(engine);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("retried.txt")));
    }));
    QObject* reason = control_in(row, "reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->property("text").toString(),
        QStringLiteral("The server refused the change or failed to apply it."))
        << "a message, never the key";

    click(control_in(row, "retryButton"));
    ASSERT_TRUE(wait_until([&] { return app.errors_model().rowCount() == 1; }))
        << "the list reloads without the retried file";
    const std::optional<DocPair> retried
        = engine.dao().get_state_from_local(QStringLiteral("/retried.txt"));
    ASSERT_TRUE(retried);
    // The count is read from the database and not from the list, so the row's disappearance is
    // known to come from the pair's error being reset.
    EXPECT_EQ(retried->error_count, 0) << "to be tried again";

    // The list was reloaded by the retry, so the second row is looked up only now.
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt")));
    }));
    click(control_in(row, "ignoreButton"));
    ASSERT_TRUE(wait_until([&] { return app.ignoreds_model().rowCount() == 1; }))
        << "the ignored file is listed as left out";
    // The file is still listed, now among those left out, so its row is a new one to find. Its
    // reason must have survived the move.
    ASSERT_TRUE(wait_until([&] {
        QQuickItem* left
            = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("ignored.txt"));
        QObject* why = control_in(left, "reason");
        return why
            && why->property("text").toString()
            == QStringLiteral("The server refused the change or failed to apply it.");
    })) << "with why";
    EXPECT_EQ(app.errors_model().rowCount(), 0);

    // Escape closes the window.
    QTest::keyClick(app.conflicts_window(), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return !app.conflicts_window()->isVisible(); }));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// An error's details, as the server or the system gave them, shown under
// its reason when the user asks; an error without details offers none.
TEST(TrayStory, AnErrorShowsItsDetailsOnAsk)
{
    Desktop d(true);
    Application& app = d.start();
    Engine& engine = d.fixture().engine();
    if (engine.is_started())
        engine.stop();
    const QString details
        = QStringLiteral("HTTP 500 on api/v1/upload: the storage refused the blob (quota)");
    // Two errors with the same key that differ only in their details, so the difference between
    // the rows can come from nothing else.
    const std::pair<QString, std::optional<QString>> errors[]
        = { { QStringLiteral("detailed.txt"), details },
              { QStringLiteral("plain.txt"), std::nullopt } };
    for (const auto& [name, text] : errors) {
        d.fixture().home().write(QStringLiteral("Quarmo Ferrow/") + name, "x");
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), QLatin1Char('/') + name, false,
                QDateTime::currentDateTimeUtc()),
            QStringLiteral("/"));
        DocPair pair = *engine.dao().get_state_from_id(id);
        engine.dao().increase_error(pair, QStringLiteral("SERVER_ERROR"), text, 5);
    }
    app.show_conflicts_resolution(engine);
    QQuickItem* row = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (row = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("detailed.txt")));
    }));
    // Both controls are taken from this row, which keeps the other error's controls out of the
    // checks.
    QQuickItem* shown = control_in(row, "errorDetails");
    QQuickItem* toggle = control_in(row, "detailsButton");
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(shown->isVisible()) << "the reason alone at first";
    EXPECT_EQ(toggle->property("text").toString(), QStringLiteral("Details"));
    click(toggle);
    EXPECT_TRUE(wait_until([&] { return shown->isVisible(); }));
    EXPECT_EQ(shown->property("text").toString(), details);
    EXPECT_EQ(toggle->property("text").toString(), QStringLiteral("Hide the details"));
    // The same button opens and closes the details, so a second click must bring back the state
    // seen at first.
    click(toggle);
    EXPECT_TRUE(wait_until([&] { return !shown->isVisible(); }));

    QQuickItem* plain = row_of(d, app.conflicts_window(), "fileRow", QStringLiteral("plain.txt"));
    ASSERT_NE(plain, nullptr);
    QQuickItem* none = control_in(plain, "detailsButton");
    // Passes whether the row has no such button or has one that is hidden.
    EXPECT_TRUE(!none || !none->isVisible()) << "no details to show";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(NoTray, ClosingTheSettingsEndsTheApplicationWithZero)
{
    Desktop d(true);
    Application& app = d.start();
    // The rest depends on this: without a tray icon, the settings window is what the user has of
    // the application, and closing it has to end the application.
    ASSERT_FALSE(app.tray_available());
    app.show_settings(QStringLiteral("Accounts"));
    ASSERT_TRUE(app.settings_window()->isVisible());
    // The title bar's close button, as the window system sends it.
    QTimer::singleShot(200, &app, [&] { app.settings_window()->close(); });
    // Should the close not end the loop, this does, with another status.
    QTimer::singleShot(30000, &app, [&] { app.exit(7); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_FALSE(d.fixture().engine().is_started()) << "the engines stopped";
}

// A transfer address arrives while the filters dialog is open. The application must close that
// dialog, track the new one in its place, and go on to the transfer window once OK is pressed.
TEST(TransferUrl, OkInTheDialogShowsTheDirectTransferWindowAndAFiltersDialogGoesFirst)
{
    Desktop d(true);
    const QString ws_uid = d.fixture().remote_server().create_folder(WS);
    Application& app = d.start();
    ASSERT_TRUE(d.manager().wait_for_server_config(30));
    Engine& engine = d.fixture().engine();
    // The destination of the last transfer, which the dialog opens on.
    engine.dao().update_config("dt_last_remote_location", WS);
    engine.dao().update_config("dt_last_remote_location_ref", ws_uid);
    engine.dao().update_config("dt_last_remote_location_title", "Projects");
    const QString path = d.fixture().home().write("outside/photo.jpg", QByteArray(2048, 'p'));

    app.show_filters(engine);
    // A QPointer turns null when the dialog is deleted, so the wait below can accept either a
    // hidden dialog or a destroyed one.
    QPointer<QDialog> filters = app.filters_dlg();
    ASSERT_TRUE(filters);

    // The path is encoded because it travels as part of an address, where its slashes and other
    // special characters would be read as the address's own.
    ASSERT_TRUE(app.handle_qmferrow_url(
        QStringLiteral("qmferrow://direct-transfer/") + UrlDispatcher::encode_local_path(path)));
    EXPECT_TRUE(wait_until([&] { return !filters || !filters->isVisible(); }))
        << "the filters dialog closed first";
    gui::FoldersDialog* dialog = gui::current_direct_transfer_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(app.filters_dlg(), dialog) << "the tracked dialog";
    // click() does nothing on a disabled button, so pressing OK too early would be lost without a
    // sign.
    ASSERT_TRUE(wait_until([&] { return dialog->ok_button()->isEnabled(); }, 30000));
    dialog->ok_button()->click();
    EXPECT_TRUE(wait_until([&] { return app.direct_transfer_window()->isVisible(); }))
        << "the account's Direct Transfer window follows";
    EXPECT_EQ(app.direct_transfer_uid(), engine.uid());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(TrayBalloons, WithTheNotificationCentreTheyGoThroughItsDelegate)
{
    FakeCocoa cocoa;
    FakeCocoa without;
    without.notification_center = false;
    Desktop d;
    Application& app = d.start();
    DefaultNotificationService& service = d.manager().notification_service();
    QSignalSpy triggered(&service, &DefaultNotificationService::triggerNotification);
    const auto send = [&](const char* uid) {
        return send_balloon(service, uid, QStringLiteral("Conflict"),
            QStringLiteral("report.txt changed on both sides"));
    };

    // A layer without a centre gets no delegate installed.
    app.setup_notification_center(without);
    EXPECT_EQ(without.delegate, nullptr);

    app.setup_notification_center(cocoa);
    EXPECT_TRUE(app.has_notification_delegate());
    ASSERT_NE(cocoa.delegate, nullptr);
    const QString uid = send("conflict");
    ASSERT_TRUE(wait_until([&] { return !cocoa.delivered.empty(); }));
    const UserNotification& shown = cocoa.delivered.front();
    EXPECT_EQ(shown.title, QStringLiteral("Conflict"));
    EXPECT_EQ(shown.subtitle, QString());
    EXPECT_EQ(shown.informative_text, QStringLiteral("report.txt changed on both sides"));
    // The identifier travels with the notification. It is what a click hands back, and so what
    // links the click to the notice that was sent.
    EXPECT_EQ(shown.user_info.value(QStringLiteral("uuid")).toString(), uid);
    // The balloon went to the centre, so the application's own record of a tray balloon must still
    // be empty.
    EXPECT_FALSE(app.current_notification()) << "the tray's last balloon stays as it was";

    // The centre's click reaches the notice.
    cocoa.delegate->did_activate(DeliveredNotification { QStringLiteral("1"), shown.user_info });
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_EQ(triggered.at(0).at(0).toString(), QStringLiteral("show_conflicts_resolution"));
    QStringList warnings = d.warnings();
    // This one warning is expected, as the notice's action has no function of that name to call.
    // It is removed by its exact text, so another warning still fails the test.
    warnings.removeAll(
        QStringLiteral("Action show_conflicts_resolution() is not defined in QMLFerrowApi"));
    EXPECT_THAT(warnings, IsEmpty());
}
