// The whole product as a new user meets it, under Xvfb with a tray on a
// private session bus: qferrow starts through its command line in an empty
// home, the user binds an account in the settings with synchronisation on
// (all folders), sends a folder with
// Direct Transfer from the tray popup and watches it in the transfers window,
// opens a document with Direct Edit from a second qferrow given the
// browser's URL, saves it with a script as the editor, meets the conflict
// when the server's copy changed meanwhile, has a synchronised file changed
// both here and on the server, opens the conflicts from the desktop's
// balloon, and quits from the tray's menu.
// No Qt or QML warning, no ERROR line in the log; each step is saved as a
// picture into story-screenshots/ of the build folder.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gmock/gmock.h>

#include "fakeserver/fake_server.h"
#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "gui/screenshots.h"
#include "gui/tray_sni/sni_environment.h"
#include "qferrow/commandline.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/state.h"
#include "quarmo/http.h"
#include "support/desktop_session.h"
#include "support/fake_notification_server.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::gui;
using namespace qferrow::testing;
using ::testing::Contains;
using ::testing::IsEmpty;

namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/Team");
const QString USER = QStringLiteral("Administrator");
const QString PASSWORD = QStringLiteral("correct horse battery");
const QString DOCUMENT = QStringLiteral("Minutes.txt");

// Generous: the full suite runs beside it.
bool wait_for(const std::function<bool()>& condition)
{
    return wait_until(condition, 60000);
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The pictures of the story, numbered in the order taken.
class Pictures
{
public:
    explicit Pictures(const QString& folder)
        : m_folder(folder)
    {
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
    }
    void save(const QImage& image, const char* step)
    {
        EXPECT_TRUE(is_drawn(image)) << step << " was not drawn";
        const QString path = QDir(m_folder).filePath(
            QStringLiteral("%1-%2.png").arg(++m_count, 2, 10, QLatin1Char('0')).arg(QLatin1String(step)));
        EXPECT_TRUE(image.save(path)) << path.toStdString();
        std::fprintf(stderr, "story: %s\n", path.toLocal8Bit().constData());
        m_written << path;
    }
    // A window once it is drawn with what it shows now.
    void save(QWindow* window, const char* step)
    {
        ASSERT_NE(window, nullptr) << step;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 30000)) << step;
        QImage image;
        wait_until([&] { return is_drawn(image = picture_of(window)); }, 10000);
        save(image, step);
    }
    void save(QWidget* widget, const char* step)
    {
        ASSERT_NE(widget, nullptr) << step;
        save(widget->grab().toImage(), step);
    }
    const QStringList& written() const { return m_written; }

private:
    QString m_folder;
    int m_count = 0;
    QStringList m_written;
};

// Through the visual tree: a list's rows are no QObject children of the window.
QQuickItem* find_item(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem* item(QWindow* window, const char* name)
{
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? find_item(quick->contentItem(), QString::fromLatin1(name)) : nullptr;
}

// As a user scrolls down to a control below the fold before clicking it.
void scroll_into_view(QQuickItem* target)
{
    for (QQuickItem* view = target->parentItem(); view; view = view->parentItem()) {
        if (!view->inherits("QQuickFlickable"))
            continue;
        const QPointF top = target->mapToItem(view, QPointF(0, 0));
        qreal y = view->property("contentY").toReal();
        if (top.y() + target->height() > view->height())
            y += top.y() + target->height() - view->height();
        else if (top.y() < 0)
            y += top.y();
        view->setProperty("contentY", y);
        return;
    }
}

void click(QQuickItem* target)
{
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    scroll_into_view(target);
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

void type_into(QQuickItem* field, const QString& text)
{
    ASSERT_NE(field, nullptr);
    click(field);
    field->forceActiveFocus();
    QTest::keyClick(field->window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field->window(), Qt::Key_Backspace);
    for (const QChar c : text)
        QTest::keyClick(field->window(), c.toLatin1());
    EXPECT_EQ(field->property("text").toString(), text) << field->objectName().toStdString();
}

// The tray as the desktop reaches it: the item's methods and its menu over
// D-Bus, from a connection of the test's own.
class DesktopTray
{
public:
    DesktopTray(const QString& service)
        : m_service(service)
        , m_bus(QDBusConnection::connectToBus(SniEnvironment::instance().bus_address, NAME))
    {
    }
    ~DesktopTray() { QDBusConnection::disconnectFromBus(NAME); }

    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
        const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(m_service, path, interface, method);
        message.setArguments(arguments);
        // Answered by the loop that runs while this waits.
        QDBusPendingCall pending = m_bus.asyncCall(message, 30000);
        wait_for([&] { return pending.isFinished(); });
        return pending.reply();
    }
    void left_click()
    {
        call(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"),
            QStringLiteral("Activate"), { 10, 10 });
    }
    // The menu entry's id by its label; none when the menu lacks it.
    std::optional<int> menu_entry(const QString& label)
    {
        const QDBusMessage reply = call(QStringLiteral("/MenuBar"),
            QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"),
            { 0, -1, QStringList() });
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return std::nullopt;
        return find(reply.arguments().at(1).value<QDBusArgument>(), label);
    }
    void click_menu_entry(int id)
    {
        call(QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu"),
            QStringLiteral("Event"),
            { id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u });
    }

private:
    static std::optional<int> find(const QDBusArgument& argument, const QString& label)
    {
        int id = 0;
        QVariantMap properties;
        std::optional<int> found;
        argument.beginStructure();
        argument >> id >> properties;
        if (properties.value(QStringLiteral("label")).toString() == label)
            found = id;
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusVariant child;
            argument >> child;
            if (const auto inner = find(child.variant().value<QDBusArgument>(), label))
                found = inner;
        }
        argument.endArray();
        argument.endStructure();
        return found;
    }

    static constexpr char NAME[] = "story-desktop";
    QString m_service;
    QDBusConnection m_bus;
};

// The desktop's notification server, on a thread of its own as a real one
// would be.
class NotificationDesk
{
public:
    NotificationDesk()
    {
        m_thread.start();
        m_server = new FakeNotificationServer({ "actions", "body" });
        m_server->moveToThread(&m_thread);
        QDBusConnection connection
            = QDBusConnection::connectToBus(SniEnvironment::instance().bus_address, NAME);
        m_server->set_connection(connection);
        connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_server,
            QDBusConnection::ExportAllSlots);
        connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    ~NotificationDesk()
    {
        QDBusConnection connection(NAME);
        connection.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        FakeNotificationServer* gone = m_server;
        QMetaObject::invokeMethod(gone, [gone] { delete gone; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
        QDBusConnection::disconnectFromBus(NAME);
    }
    QStringList summaries() const
    {
        QStringList out;
        for (const auto& shown : m_server->shown())
            out << shown.summary;
        return out;
    }

    // The user clicks the balloon of that summary: its first action.
    bool click(const QString& summary)
    {
        for (const auto& shown : m_server->shown()) {
            if (shown.summary == summary && !shown.actions.isEmpty()) {
                m_server->emit_signal(QStringLiteral("ActionInvoked"),
                    { shown.id, shown.actions.first() });
                return true;
            }
        }
        return false;
    }

private:
    static constexpr char NAME[] = "story-notifications";
    QThread m_thread;
    FakeNotificationServer* m_server = nullptr;
};

// The editor that Direct Edit starts: xdg-open on PATH. It notes the file it
// was given, then saves into it each text the test drops beside it as
// save-N.txt, as a user saving twice would.
void write_editor(const QString& folder)
{
    QFile tool(QDir(folder).filePath(QStringLiteral("xdg-open")));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\n"
               "d='" + folder.toUtf8() + "'\n"
               "printf '%s\\n' \"$1\" > \"$d/opened.tmp\" && mv \"$d/opened.tmp\" \"$d/opened\"\n"
               "for n in 1 2; do\n"
               "  i=0\n"
               "  while [ ! -f \"$d/save-$n.txt\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
               "  [ -f \"$d/save-$n.txt\" ] || exit 1\n"
               "  cat \"$d/save-$n.txt\" > \"$1\"\n"
               "done\n");
    tool.close();
    tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Has the editor a text to save: written aside, then renamed, so that the
// editor never reads half of it.
void drop_save(const QString& folder, int n, const QByteArray& text)
{
    const QString name = QDir(folder).filePath(QStringLiteral("save-%1").arg(n));
    QFile out(name + QStringLiteral(".tmp"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text);
    out.close();
    ASSERT_TRUE(QFile::rename(name + QStringLiteral(".tmp"), name + QStringLiteral(".txt")));
}

// Chooses that folder in Qt's own folder dialog, as typed into its name field.
BoxDriver::Answer choose_folder(const QString& path, Pictures& pictures)
{
    return [path, &pictures](QWidget* box) {
        auto* dialog = qobject_cast<QFileDialog*>(box);
        if (!dialog) {
            ADD_FAILURE() << "not the folder dialog: " << box->windowTitle().toStdString();
            box->close();
            return;
        }
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        if (!name || !buttons || !buttons->button(QDialogButtonBox::Open)) {
            ADD_FAILURE() << "the folder dialog has no name field or no Choose button";
            dialog->reject();
            return;
        }
        name->setText(path);
        pictures.save(dialog, "choose-folder");
        buttons->button(QDialogButtonBox::Open)->click();
    };
}

struct Story
{
    Application* app = nullptr;
    qmfake::FakeServer* server = nullptr;
    Pictures* pictures = nullptr;
    BoxDriver* boxes = nullptr;
    QString home;
    QString tools;
    QString document_uid;
    QString agenda_uid;
    NotificationDesk* desk = nullptr;
    QStringList engine_warnings;
    QStringList balloons;
    bool quit_from_tray = false;
};

void bind_account(Story& s)
{
    Application& app = *s.app;
    QWindow* settings = app.settings_window();
    // Without an account the start opens the settings on their Accounts section.
    ASSERT_TRUE(wait_for([&] { return settings->isVisible(); }));
    ASSERT_NE(item(settings, "noAccount"), nullptr);
    QObject* tabs = app.window_root(settings)->findChild<QObject*>(QStringLiteral("settingsTabs"));
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 1);
    s.pictures->save(settings, "accounts-no-account");

    type_into(item(settings, "serverUrlField"), s.server->url());
    type_into(item(settings, "usernameField"), USER);
    type_into(item(settings, "passwordField"), PASSWORD);
    s.pictures->save(settings, "accounts-form-filled");
    click(item(settings, "connectButton"));

    // With synchronisation on, the folders to synchronise come first: all of them.
    QDialog* folders = nullptr;
    ASSERT_TRUE(wait_for([&] {
        folders = app.filters_dlg();
        return folders && folders->isVisible();
    }));
    s.pictures->save(folders, "folders-to-synchronise");
    QPointer<QDialog> chosen = folders;
    folders->accept();
    // With a tray, the settings go with the dialog; the user opens them again
    // from the tray to see the new account.
    ASSERT_TRUE(wait_for([&] { return chosen.isNull(); }));
    QCoreApplication::processEvents();
    if (!settings->isVisible())
        app.show_settings(QStringLiteral("Accounts"));

    ASSERT_TRUE(wait_for([&] {
        const auto engines = app.manager().engine_list();
        return engines.size() == 1 && engines.front()->is_started();
    }));
    const QString uid = app.manager().engine_list().front()->uid();
    ASSERT_TRUE(wait_for([&] {
        return item(settings, ("account_" + uid).toUtf8().constData()) != nullptr;
    }));
    EXPECT_EQ(item(settings, "passwordField")->property("text").toString(), QString());
    s.pictures->save(settings, "account-bound");
    ASSERT_TRUE(app.manager().wait_for_server_config(60));
    settings->close();
}

void direct_transfer(Story& s, DesktopTray& tray)
{
    Application& app = *s.app;
    Engine& engine = *app.manager().engine_list().front();
    // A folder of the user's, and a server slow enough that the window shows
    // the session while it runs.
    const QString folder = QDir(s.home).filePath(QStringLiteral("Holiday photos"));
    QDir().mkpath(folder);
    for (const char* name : { "beach.jpg", "mountains.jpg" }) {
        QFile out(QDir(folder).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(96 * 1024, name[0]));
    }
    s.server->add_fault({ QStringLiteral("upload/new"), 0, 2, 3000 });

    // The tray's popup offers Direct Transfer.
    QWindow* popup = app.systray_window();
    tray.left_click();
    ASSERT_TRUE(wait_for([&] { return popup->isVisible(); }));
    ASSERT_TRUE(wait_for([&] { return item(popup, "directTransferButton") != nullptr; }));
    s.pictures->save(popup, "tray-popup");
    click(item(popup, "directTransferButton"));
    FoldersDialog* dialog = nullptr;
    ASSERT_TRUE(wait_for([&] {
        dialog = qobject_cast<FoldersDialog*>(app.filters_dlg());
        return dialog && dialog->isVisible();
    }));
    EXPECT_FALSE(popup->isVisible());

    // The sources: a folder chosen in the folder dialog.
    auto* add_folder = dialog->findChild<QPushButton*>(QStringLiteral("add_folder"));
    ASSERT_NE(add_folder, nullptr);
    s.boxes->then(choose_folder(folder, *s.pictures));
    QTest::mouseClick(add_folder, Qt::LeftButton);
    ASSERT_TRUE(s.boxes->wait_done());
    ASSERT_TRUE(wait_for([&] { return !dialog->paths().empty(); }));

    // The destination: the workspace, clicked in the tree.
    FolderTreeView* tree = dialog->tree_view();
    QAbstractItemModel* model = tree->model();
    QModelIndex target;
    ASSERT_TRUE(wait_for([&] {
        std::function<QModelIndex(const QModelIndex&)> search = [&](const QModelIndex& parent) {
            for (int row = 0; row < model->rowCount(parent); ++row) {
                const QModelIndex index = model->index(row, 0, parent);
                if (index.data().toString() == QLatin1String("Team"))
                    return index;
                if (!tree->isExpanded(index) && model->hasChildren(index))
                    tree->expand(index);
                if (const QModelIndex found = search(index); found.isValid())
                    return found;
            }
            return QModelIndex();
        };
        target = search({});
        return target.isValid();
    }));
    tree->scrollTo(target);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(target).center());
    ASSERT_TRUE(wait_for([&] { return dialog->remote_folder()->text() == WS; }))
        << dialog->remote_folder()->text().toStdString();
    ASSERT_TRUE(dialog->ok_button()->isEnabled());
    s.pictures->save(dialog, "direct-transfer-dialog");
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);

    // The transfers window opens on the running session, which then ends.
    QWindow* window = app.direct_transfer_window();
    ASSERT_TRUE(wait_for([&] { return window->isVisible(); }));
    ASSERT_TRUE(wait_for([&] { return item(window, "activeSession") != nullptr; }));
    s.pictures->save(window, "transfer-running");
    ASSERT_TRUE(wait_for([&] {
        return app.active_session_model().row_count_no_shadow() == 0
            && app.completed_session_model().rowCount() == 1;
    })) << "active " << app.active_session_model().row_count_no_shadow() << ", completed "
        << app.completed_session_model().rowCount() << ", on the server "
        << s.server->content_of(WS + "/Holiday photos/mountains.jpg").size();
    for (const char* name : { "beach.jpg", "mountains.jpg" }) {
        EXPECT_EQ(s.server->content_of(WS + "/Holiday photos/" + name),
            QByteArray(96 * 1024, name[0]))
            << name;
    }
    QObject* tabs = app.window_root(window)->findChild<QObject*>(
        QStringLiteral("directTransferTabs"));
    ASSERT_NE(tabs, nullptr);
    click(item(window, "completedTab"));
    ASSERT_TRUE(wait_for([&] { return item(window, "completedSession") != nullptr; }));
    s.pictures->save(window, "transfer-done");
    window->close();
    (void)engine;
}

void direct_edit(Story& s)
{
    Application& app = *s.app;
    const QString url = s.server->url();
    const QString host = QUrl(url).authority();
    const QString link = QStringLiteral("qmferrow://edit/http/%1/user/%2/repo/default/qmdocid/%3"
                                        "/filename/%4/downloadUrl/files/default/%3/blobholder:0/%4")
                             .arg(host, USER, s.document_uid, DOCUMENT);

    // The browser hands the link to a second qferrow, which passes it on.
    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(QFERROW_BIN), { link });
    ASSERT_TRUE(second.waitForStarted(30000));
    ASSERT_TRUE(wait_for([&] { return second.state() == QProcess::NotRunning; }))
        << "the second qferrow still runs";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAll().toStdString();

    // The editor gets the downloaded copy.
    const QString opened_note = QDir(s.tools).filePath(QStringLiteral("opened"));
    ASSERT_TRUE(wait_for([&] { return QFile::exists(opened_note); }));
    const QString copy = QString::fromUtf8(read_file(opened_note)).trimmed();
    EXPECT_EQ(QFileInfo(copy).fileName(), DOCUMENT);
    EXPECT_EQ(read_file(copy), QByteArray("Monday: plan the release.\n"));

    // A first save goes to the server.
    drop_save(s.tools, 1, "Monday: plan the release.\nTuesday: ship it.\n");
    ASSERT_TRUE(wait_for([&] {
        return s.server->content_of(s.document_uid)
            == QByteArray("Monday: plan the release.\nTuesday: ship it.\n");
    })) << s.server->content_of(s.document_uid).toStdString();

    // A colleague changes the document on the server; the next save meets it.
    s.server->update_file(s.document_uid, "Monday: cancelled.\n");
    const QByteArray mine = "Monday: plan the release.\nTuesday: ship it.\nWednesday: rest.\n";
    const QString overwrite = app.translate(QStringLiteral("DIRECT_EDIT_CONFLICT_OVERWRITE"));
    s.boxes->then([&s, overwrite](QWidget* box) {
        s.pictures->save(box, "direct-edit-conflict");
        if (QAbstractButton* button = BoxDriver::find_button(box, overwrite))
            button->click();
        else
            ADD_FAILURE() << "no button " << overwrite.toStdString();
    });
    drop_save(s.tools, 2, mine);
    ASSERT_TRUE(s.boxes->wait_done(60000));
    const SeenBox& seen = s.boxes->seen().last();
    EXPECT_EQ(seen.text, app.translate(QStringLiteral("DIRECT_EDIT_CONFLICT_HEADER")));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
    EXPECT_TRUE(seen.informative.contains(DOCUMENT)) << seen.informative.toStdString();
    // The user chose theirs: it replaces the colleague's.
    ASSERT_TRUE(wait_for([&] { return s.server->content_of(s.document_uid) == mine; }))
        << s.server->content_of(s.document_uid).toStdString();
}

QString find_below(const QString& folder, const QString& name)
{
    QDirIterator it(folder, { name }, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

void sync_conflict(Story& s)
{
    Application& app = *s.app;
    Engine& engine = *app.manager().engine_list().front();
    const QByteArray base = "Agenda: the release.\n";
    QString local;
    ASSERT_TRUE(wait_for([&] {
        local = find_below(engine.local_folder(), QStringLiteral("Agenda.txt"));
        return !local.isEmpty() && read_file(local) == base;
    })) << "not synchronised into " << engine.local_folder().toStdString();
    const QString ref = QDir(engine.local_folder()).relativeFilePath(local);
    ASSERT_TRUE(wait_for([&] {
        auto pair = engine.dao().get_state_from_local(QLatin1Char('/') + ref);
        if (!pair)
            pair = engine.dao().get_state_from_local(ref);
        return pair && pair->pair_state == QLatin1String("synchronized");
    }));

    // A colleague's change comes down slowly; the user saves theirs meanwhile.
    const QString download = QStringLiteral("files/default/%1/").arg(s.agenda_uid);
    s.server->add_fault({ download, 0, 1, 4000 });
    s.server->clear_requests();
    s.server->update_file(s.agenda_uid, "Agenda: the release is moved.\n");
    const auto downloading = [&] {
        for (const auto& request : s.server->requests()) {
            if (request.path.contains(download))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(wait_for(downloading));
    {
        QFile out(local);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("Agenda: the release, then the party.\n");
    }

    const QString title = app.translate(QStringLiteral("CONFLICT"), { QStringLiteral("Agenda.txt") });
    ASSERT_TRUE(wait_for([&] { return s.desk->summaries().contains(title); }))
        << s.desk->summaries().join(" | ").toStdString();
    EXPECT_EQ(engine.dao().get_conflict_count(), 1);
    // Neither side is lost.
    EXPECT_EQ(read_file(local), QByteArray("Agenda: the release, then the party.\n"));
    EXPECT_EQ(s.server->content_of(s.agenda_uid), QByteArray("Agenda: the release is moved.\n"));

    // Its balloon opens the conflicts of the account.
    ASSERT_TRUE(s.desk->click(title));
    QWindow* conflicts = app.conflicts_window();
    ASSERT_TRUE(wait_for([&] { return conflicts && conflicts->isVisible(); }));
    s.pictures->save(conflicts, "sync-conflict");
    conflicts->close();
}

void quit_from_tray(Story& s, DesktopTray& tray)
{
    Application& app = *s.app;
    const QString label = app.translate(QStringLiteral("QUIT"));
    std::optional<int> quit;
    ASSERT_TRUE(wait_for([&] { return (quit = tray.menu_entry(label)).has_value(); }));
    QMenu* menu = app.tray_icon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    menu->adjustSize();
    s.pictures->save(menu, "tray-menu");
    tray.click_menu_entry(*quit);
    ASSERT_TRUE(wait_for([] { return state().about_to_quit(); }));
    s.quit_from_tray = true;
}

void run_story(Story& s)
{
    Application& app = *s.app;
    bind_account(s);
    if (::testing::Test::HasFatalFailure())
        return;
    QString item_service;
    ASSERT_TRUE(app.tray_available());
    ASSERT_TRUE(wait_for([&] { return !SniEnvironment::instance().registered().isEmpty(); }));
    DesktopTray tray(SniEnvironment::instance().registered().last());
    direct_transfer(s, tray);
    if (::testing::Test::HasFatalFailure())
        return;
    direct_edit(s);
    if (::testing::Test::HasFatalFailure())
        return;
    sync_conflict(s);
    if (::testing::Test::HasFatalFailure())
        return;
    quit_from_tray(s, tray);
}

// The log's lines at ERROR level.
QStringList error_lines(const QString& log)
{
    static const QRegularExpression error(QStringLiteral("^\\S+ \\S+ \\d+ \\d+ ERROR "));
    QStringList found;
    for (const QString& line : QString::fromUtf8(read_file(log)).split(QLatin1Char('\n'))) {
        if (error.match(line).hasMatch())
            found << line;
    }
    return found;
}

} // namespace

TEST(ProductStory, ANewUserBindsSendsEditsMeetsAConflictAndQuitsFromTheTray)
{
    ASSERT_TRUE(SniEnvironment::instance().failure.isEmpty())
        << SniEnvironment::instance().failure.toStdString();
    Pictures pictures(QStringLiteral(STORY_PICTURES));
    TempHome home;
    QTemporaryDir tools;
    write_editor(tools.path());
    ScopedEnv home_env("HOME", home.path().toLocal8Bit());
    ScopedEnv path_env("PATH", tools.path().toLocal8Bit() + ':' + qgetenv("PATH"));
    ScopedEnv no_url("QMFERROW_URL", {}, true);
    // A table of the test's own, read from that home as qferrow reads it.
    Options::Environment environment;
    environment.home = home.path();
    Options::Scoped table(environment);

    qmfake::Options server_options;
    server_options.users = { { USER, PASSWORD } };
    qmfake::FakeServer server(server_options);
    server.create_folder(WS);
    Story s;
    s.document_uid = server.create_file(WS + '/' + DOCUMENT, "Monday: plan the release.\n");
    s.agenda_uid = server.create_file(WS + "/Agenda.txt", "Agenda: the release.\n");
    server.register_root(WS, USER);
    // Synchronisation on, and the server looked at every two seconds.
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    options().set(QStringLiteral("delay"), 2, Setter::Manual);
    s.server = &server;
    s.pictures = &pictures;
    s.home = home.path();
    s.tools = tools.path();
    QtMessages::instance().take();

    std::unique_ptr<BoxDriver> boxes;
    std::optional<NotificationDesk> desk;
    // The consent dialog of a first start runs inside the application's
    // construction: its driver can only be made once the application exists.
    std::thread waiter([&] {
        while (!QCoreApplication::instance())
            QThread::msleep(5);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&] {
                boxes = std::make_unique<BoxDriver>();
                s.boxes = boxes.get();
                boxes->then([&](QWidget* dialog) {
                    EXPECT_EQ(dialog->objectName(), QStringLiteral("metricsDialog"));
                    pictures.save(dialog, "consent");
                    for (auto* check : dialog->findChildren<QCheckBox*>())
                        check->setChecked(false);
                    if (auto* buttons = dialog->findChild<QDialogButtonBox*>())
                        buttons->buttons().first()->click();
                });
            },
            Qt::QueuedConnection);
    });

    CliHandler handler;
    handler.set_gui_factory([&](Manager& manager) -> std::unique_ptr<QCoreApplication> {
        auto app = std::make_unique<Application>(manager);
        waiter.join();
        s.app = app.get();
        if (QQmlEngine* engine = app->app_engine())
            QObject::connect(engine, &QQmlEngine::warnings, [&s](const QList<QQmlError>& list) {
                for (const QQmlError& warning : list)
                    s.engine_warnings << warning.toString();
            });
        desk.emplace();
        s.desk = &*desk;
        QTimer::singleShot(0, app.get(), [&s] {
            run_story(s);
            // A story cut short still ends the application.
            if (!s.quit_from_tray)
                s.app->exit_app();
        });
        return app;
    });
    const int code = handler.handle({});
    if (waiter.joinable())
        waiter.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(s.quit_from_tray);
    ASSERT_TRUE(boxes);
    EXPECT_EQ(boxes->unanswered(), 0);

    // Xvfb runs no window manager: Qt gives the focus back itself, and X
    // refuses it for a window already unmapped. A desktop's manager takes
    // that request instead.
    QStringList qt_messages = Desktop::without_tray_lines(QtMessages::instance().take());
    qt_messages.erase(std::remove_if(qt_messages.begin(), qt_messages.end(),
                          [](const QString& message) {
                              return message.startsWith(QLatin1String(
                                         "qt.qpa.xcb: QXcbConnection: XCB error: 8 (BadMatch)"))
                                  && message.contains(QLatin1String("(SetInputFocus)"));
                          }),
        qt_messages.end());
    EXPECT_THAT(qt_messages, IsEmpty());
    EXPECT_THAT(s.engine_warnings, IsEmpty());
    const QString log = QDir(home.path()).filePath(QStringLiteral(".quarmo-ferrow/logs/qmferrow.log"));
    EXPECT_TRUE(QFile::exists(log));
    // Kept beside the pictures, for a look after a failure.
    QFile::remove(QStringLiteral(STORY_PICTURES "/qmferrow.log"));
    QFile::copy(log, QStringLiteral(STORY_PICTURES "/qmferrow.log"));
    EXPECT_THAT(error_lines(log), IsEmpty());
    // The end-of-sync check once ran on every turn of the loop while the
    // transfer went on: tens of thousands of lines in a few seconds.
    EXPECT_LT(QString::fromUtf8(read_file(log)).count(QStringLiteral("Checking sync for engine")), 100);
    EXPECT_EQ(pictures.written().size(), 13) << pictures.written().join('\n').toStdString();
    ASSERT_TRUE(desk);
    for (const QString& summary : desk->summaries())
        std::fprintf(stderr, "story: balloon %s\n", summary.toLocal8Bit().constData());
    // The end of the session reached the desktop.
    EXPECT_THAT(desk->summaries(), Contains(QStringLiteral("Direct Transfer")));
    boxes.reset();
    desk.reset();
    quarmo::close_idle_connections();
    server.stop();
}
