// Accounts and logins as a user goes through them, against a real manager,
// engines and the fake server, in the real QML settings window: binding from
// the Accounts section, the browser login whose link a second process hands
// over, OAuth2 with PKCE, renewing an expired token, and a server whose
// certificate no authority vouches for.
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTextBrowser>
#include <QUrlQuery>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "qferrow/certificates.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/gui/api.h"
#include "qferrow/launch.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/client.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// Serves as user name and password alike: many tests pass ADMIN for both, and the servers they
// talk to accept Administrator/Administrator.
const QString ADMIN = QStringLiteral("Administrator");

// Polls on the test's own thread and runs the event loop between two checks, so that queued
// signals, timers and QML bindings get the chance to make the condition true. The condition is
// tested before the deadline, so one that already holds returns at once. A false return means only
// that the time ran out; the callers turn it into a failure themselves.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Handles waiting events for up to 20 ms and returns early when there are none; the short
        // sleep after it keeps an idle wait from using a whole core. Without this call nothing
        // queued to this thread would be delivered.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}


// The value of an HTTP Basic header: "user:password" as UTF-8, then Base64. For bob and bob-secret
// that is "Basic Ym9iOmJvYi1zZWNyZXQ=". The user name must hold no colon, since the receiver
// splits at the first one.
QByteArray basic(const QString& user, const QString& password)
{
    return "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

// The user logs in on the page the browser opened.
quarmo::Response log_in_on(const QString& page, const QString& user, const QString& password)
{
    quarmo::HttpRequest request;
    request.url = page;
    request.headers.set(
        QStringLiteral("Authorization"), QString::fromLatin1(basic(user, password)));
    return quarmo::perform(request);
}

// The login page hands back the application's link.
QString token_link(const QString& page, const QString& user, const QString& password)
{
    // The group captures from the scheme up to the closing quote of the attribute, so the whole
    // link comes back and not just its token.
    const QRegularExpression href(QStringLiteral("href=\"(qmferrow://token/[^\"]+)\""));
    const QRegularExpressionMatch match = href.match(log_in_on(page, user, password).text());
    // Inside an HTML attribute an ampersand is written &amp;, which a browser decodes before it
    // passes the link on; the same is done here. A page without such a link, as after a refused
    // login, gives an empty string, which the callers' checks on the link then catch.
    return match.hasMatch()
        ? match.captured(1).replace(QStringLiteral("&amp;"), QStringLiteral("&"))
        : QString();
}

// The OAuth2 authorisation page: where it sends the browser back to.
QString authorize_link(const QString& page, const QString& user, const QString& password)
{
    return log_in_on(page, user, password).headers().value(QStringLiteral("Location"));
}

// A second qferrow of the same user, started with the link as a browser would.
void second_process_hands_over(Desktop& d, const QString& link)
{
    // Names this test process as the running instance. The second process gets the same home
    // below, so it finds this number and has somebody to hand the link to.
    QFile pid(QDir(d.manager().home()).filePath(QStringLiteral("qmferrow_qt.pid")));
    ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
    pid.write(QByteArray::number(QCoreApplication::applicationPid()));
    // Closing flushes the number to disk. It has to happen before the second process starts, or
    // that one could read an empty file.
    pid.close();
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the second process at the fixture's home instead of the one of whoever runs the
    // tests; only there does it find the pid file written above.
    env.insert(QStringLiteral("HOME"), d.fixture().home().path());
    env.insert(QStringLiteral("SKIP_SENTRY"), QStringLiteral("1"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QFERROW_BIN), { link });
    ASSERT_TRUE(second.waitForStarted());
    // Waits with the event loop running, not with a blocking waitForFinished(): this process is
    // also the one that receives the link, and it can only react while its events are handled.
    ASSERT_TRUE(wait_for([&] { return second.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
}

// The short way for tests that don't need a real second process: sends the link to this process's
// own pid. What follows from the link shows only once the event loop has run, so callers go on
// with wait_for(). As in the other void helpers, a failed ASSERT leaves only the helper, and the
// calling test continues.
void hand_over(const QString& link)
{
    ASSERT_TRUE(send_to_running_instance(link.toUtf8(), QCoreApplication::applicationPid()));
}

// ----- the settings window as the user sees it

// Through the visual tree: a list's rows are no QObject children of the window.
QQuickItem* find_item(QQuickItem* root, const QString& name)
{
    // Depth first, the root itself included; a null root gives null. When several items share a
    // name, as the buttons of the account rows do, the first one met wins, so a test that means
    // one certain row has to start the search from that row.
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find_item(child, name))
            return found;
    }
    return nullptr;
}

// Looks through the fixture's lookup first and through the visual tree only when that finds
// nothing. Returns null if neither knows the name. Rows come and go with the accounts, so tests
// ask again inside wait_for() instead of keeping an old pointer across a change.
QQuickItem* item(Desktop& d, const QByteArray& name)
{
    if (auto* found = d.find<QQuickItem>(d.app().settings_window(), name.constData()))
        return found;
    auto* window = qobject_cast<QQuickWindow*>(d.app().settings_window());
    return window ? find_item(window->contentItem(), QString::fromUtf8(name)) : nullptr;
}

// Scrolls the sections that hold the item until it shows, as a user would.
void reveal(QQuickItem* target)
{
    // Goes all the way up instead of stopping at the first scroll area, so an item inside nested
    // ones is brought into view in each of them.
    for (QQuickItem* parent = target->parentItem(); parent; parent = parent->parentItem()) {
        // Compared by class name because the C++ class belongs to Qt's private headers. Types
        // derived from it, such as a ListView, match too.
        if (!parent->inherits("QQuickFlickable"))
            continue;
        QQuickItem* content = parent->property("contentItem").value<QQuickItem*>();
        if (!content)
            continue;
        // Mapped into the content item, the coordinates contentY is measured in, so the two can be
        // compared. With a view 400 high and contentY at 100, 100 to 500 is visible; an item from
        // 450 to 550 ends below that, and contentY becomes 550 - 400 = 150. An item that is
        // already visible moves nothing.
        const QRectF box = target->mapRectToItem(content, target->boundingRect());
        const qreal top = parent->property("contentY").toReal();
        if (box.top() < top)
            parent->setProperty("contentY", box.top());
        else if (box.bottom() > top + parent->height())
            parent->setProperty("contentY", box.bottom() - parent->height());
    }
}

// Until a frame is drawn: the layouts follow a change (a button shown) at the
// next frame, before which a button is not yet where it will be seen.
void settle(QQuickItem* target)
{
    auto* window = qobject_cast<QQuickWindow*>(target->window());
    if (!window)
        return;
    // The spy has to exist before the frame is asked for, or a frame drawn quickly would be
    // missed. update() requests one even if nothing changed; without it a still window would leave
    // the wait to run its full 5 seconds. The result is not looked at: after a timeout the caller
    // simply goes on.
    QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
    window->update();
    drawn.wait(5000);
}

// Sends a real mouse click to the window at the item's centre instead of calling a handler, so an
// item that is hidden, disabled or covered by another doesn't react as if it had been pressed. The
// order matters: settle() lets the layouts place the item, reveal() scrolls by that place, and
// only then is the position taken.
void click(QQuickItem* target)
{
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->isVisible()) << target->objectName().toStdString();
    settle(target);
    reveal(target);
    // Taken after reveal(), since scrolling moves the item within the scene. Scene coordinates are
    // those of the window, which is what mouseClick() expects.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

// Empties the field, then types key by key, so the form's own handlers run as they do for a user.
// An empty text therefore just clears the field, which the cases without a user or a password rely
// on. The comparison at the end catches keys that went elsewhere.
void type_into(QQuickItem* field, const QString& text)
{
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QString());
    click(field);
    field->forceActiveFocus();
    // Each character goes through Latin-1, so the texts given here must stay within that range; a
    // character outside it would reach the field as something else.
    for (const QChar c : text)
        QTest::keyClick(field->window(), c.toLatin1());
    EXPECT_EQ(field->property("text").toString(), text) << field->objectName().toStdString();
}

// Reads the bar in the window, so it checks what is displayed and not merely that a signal was
// sent. The property holds the message's key, such as CONNECTION_SUCCESS, not its translation. No
// bar and no message both give an empty string.
QString shown_message(Desktop& d)
{
    QObject* bar = d.find(d.app().settings_window(), "messageBar");
    return bar ? bar->property("message").toString() : QString();
}

// Opens the window on the accounts section, or shows it again after it was hidden. It must be
// exposed before anything is clicked, because click() waits for a drawn frame and a window that
// isn't exposed draws none.
void open_accounts(Desktop& d)
{
    d.app().show_settings(QStringLiteral("Accounts"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(d.app().settings_window(), 10000));
    d.app().settings_window()->requestActivate();
    // The offscreen platform may not activate it: typing goes to the focused field anyway.
    (void)QTest::qWaitForWindowActive(d.app().settings_window(), 5000);
}

// What a user types into the accounts form. Tests fill it by position, in the order URL, folder,
// user, password; as the four have the same type, the compiler doesn't notice two that are
// swapped.
struct Form
{
    QString url;
    QString folder;
    QString user;
    QString password;
};

// Types all four fields, empty ones included, so nothing of an earlier try stays behind. Changing
// the form also takes away the message of the last try.
void fill(Desktop& d, const Form& form)
{
    type_into(item(d, "serverUrlField"), form.url);
    type_into(item(d, "localFolderField"), form.folder);
    type_into(item(d, "usernameField"), form.user);
    type_into(item(d, "passwordField"), form.password);
}

// Gives each emission as "key/type": the arguments FOLDER_USED and error become
// "FOLDER_USED/error". Comparing the whole list with a single entry thus also proves that exactly
// one message was sent.
QStringList messages(const QSignalSpy& spy)
{
    QStringList keys;
    for (const auto& args : spy)
        keys << args.at(0).toString() + QLatin1Char('/') + args.at(1).toString();
    return keys;
}

// Searches the text of the records captured so far for the secret, anywhere in the line. It sees
// only what was logged since the LogCapture was made, so tests create that one before the step
// they watch.
bool logged(const LogCapture& logs, const QString& secret)
{
    for (const auto& record : logs.records()) {
        if (QString::fromStdString(record.message).contains(secret))
            return true;
    }
    return false;
}

// The marker tells a file that can't be opened from one that is empty, so a comparison that fails
// shows which of the two it was.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Listening without a port number lets the system pick a free one. The number is read before
// close(), as a closed server reports 0. Once closed, the probe no longer listens there, so a
// connection attempt is refused.
int closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int port = probe.serverPort();
    probe.close();
    return port;
}

// Answers the developer login dialog with those credentials.
BoxDriver::Answer log_in_as(const QString& user, const QString& password)
{
    // Copies both strings into the closure: it runs only when the dialog opens, long after the
    // arguments of this function are gone.
    return [user, password](QWidget* dialog) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("username"));
        auto* secret = dialog->findChild<QLineEdit*>(QStringLiteral("password"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        // Closes a dialog that isn't the expected one, because a modal dialog left open would keep
        // the test inside its event loop. That is also why this is ADD_FAILURE and not an ASSERT,
        // which would return before the close().
        if (!name || !secret || !buttons) {
            ADD_FAILURE() << "not the login dialog: " << dialog->windowTitle().toStdString();
            dialog->close();
            return;
        }
        // The password must be masked on screen as it is typed.
        EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
        name->setText(user);
        secret->setText(password);
        buttons->button(QDialogButtonBox::Ok)->click();
    };
}

} // namespace

// ----------------------------------------------------------------- user name and password

// A first start, without an account: the settings open on the accounts
// section, the form empty.
class AccountsSection : public ::testing::Test
{
protected:
    // Runs once the members below are built, so the application has already been started when the
    // window is opened.
    void SetUp() override { open_accounts(d); }

    // Must stay the first member: the application, the server and its address are all taken from
    // it, members are built in the order they are declared, and the references must not outlive
    // it.
    Desktop d;
    Application& app = d.start();
    qmfake::FakeServer& fake = d.fixture().remote_server();
    const QString url = fake.url();
};

TEST_F(AccountsSection, TypingTheFormAndClickingBindsAWorkingAccount)
{
    // The spy and the log capture are set up before the form is touched, so nothing the binding
    // sends or logs is missed.
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    LogCapture logs;
    ASSERT_TRUE(item(d, "noAccount")->isVisible());

    const QString folder = d.fixture().home().file(QStringLiteral("My Quarmo"));
    fill(d, { d.fixture().remote_server().url(), folder, ADMIN, QStringLiteral("Administrator") });
    click(item(d, "connectButton"));

    // The click may return before the account is there, so its presence is waited for. Everything
    // after this line looks at the account that was bound.
    ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().size() == 1; }));
    Engine& engine = *d.manager().engine_list().front();
    EXPECT_EQ(engine.local_folder(), folder);
    EXPECT_EQ(engine.remote_user(), ADMIN);
    EXPECT_TRUE(engine.is_started());
    EXPECT_FALSE(engine.has_invalid_credentials());
    ASSERT_NE(engine.remote(), nullptr);
    // A real request with the account's own client proves that the server accepts the credentials
    // it obtained, which the flags above can't show.
    EXPECT_NO_THROW(engine.remote()->client().request("GET", QStringLiteral("api/v1/path/")));
    EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
    EXPECT_EQ(shown_message(d), QStringLiteral("CONNECTION_SUCCESS"));

    // The account is listed, and the form is ready for another one.
    ASSERT_TRUE(wait_for([&] { return item(d, ("account_" + engine.uid()).toUtf8()); }));
    EXPECT_FALSE(item(d, "noAccount")->isVisible());
    EXPECT_EQ(item(d, "passwordField")->property("text").toString(), QString());
    // The form now proposes some other folder, as the one just bound can't be used for a second
    // account.
    EXPECT_NE(item(d, "localFolderField")->property("text").toString(), folder);

    // Credentials put into a URL come right before an @, as in user:password@host; with this user
    // the text would contain "Administrator@".
    EXPECT_FALSE(logged(logs, QStringLiteral("Administrator@"))) << "no credentials in URLs";
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST_F(AccountsSection, TheSameUserOfTheSameServerIsRefusedASecondTimeAndTheFirstKeepsWorking)
{
    // The first account, made through the form; all the refusals below are measured against it.
    fill(d, { url, d.fixture().home().file(QStringLiteral("First")), ADMIN, ADMIN });
    click(item(d, "connectButton"));
    ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().size() == 1; }));
    Engine& first = *d.manager().engine_list().front();

    // The same server written another way, another folder: refused before
    // any request, with a message that says why.
    QString other_spelling = url;
    other_spelling.replace(QStringLiteral("http://"), QStringLiteral("HTTP://"));
    while (other_spelling.endsWith(QLatin1Char('/')))
        other_spelling.chop(1);
    // Made after the first binding, so its success message isn't counted; the server's request
    // list is emptied for the same reason. What either holds afterwards belongs to the second try.
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    fake.clear_requests();
    fill(d, { other_spelling, d.fixture().home().file(QStringLiteral("Second")), ADMIN, ADMIN });
    click(item(d, "connectButton"));
    ASSERT_TRUE(wait_for([&] { return sent.count() >= 1; }));
    EXPECT_EQ(messages(sent), QStringList { "ACCOUNT_ALREADY_BOUND/error" });
    EXPECT_EQ(shown_message(d), QStringLiteral("ACCOUNT_ALREADY_BOUND"));
    EXPECT_TRUE(fake.requests().empty()) << fake.requests().front().path.toStdString();
    EXPECT_EQ(d.manager().engine_list().size(), 1u);
    // The refusal comes before the folder is made, so there is nothing to clean up.
    EXPECT_FALSE(QFileInfo::exists(d.fixture().home().file(QStringLiteral("Second"))));

    // The command line's binding is the manager's: refused the same way.
    EXPECT_THROW(d.manager().bind_server(d.fixture().home().file(QStringLiteral("Third")), url,
                     ADMIN, ADMIN, std::nullopt, std::nullopt, false, false),
        AccountAlreadyBound);
    EXPECT_EQ(d.manager().engine_list().size(), 1u);

    // The first account's token was never touched: it still talks to the server.
    ASSERT_NE(first.remote(), nullptr);
    EXPECT_NO_THROW(first.remote()->client().request("GET", QStringLiteral("api/v1/path/")));
    EXPECT_FALSE(first.has_invalid_credentials());

    // The message stays until the form changes.
    QTest::qWait(50);
    EXPECT_EQ(shown_message(d), QStringLiteral("ACCOUNT_ALREADY_BOUND"));
    // A single key typed into any one field is a change of the form and takes the message away.
    type_into(item(d, "usernameField"), QStringLiteral("x"));
    EXPECT_EQ(shown_message(d), QString());
}

TEST_F(AccountsSection, AnIncompleteFormIsToldApartBeforeAnyRequest)
{
    const QString folder = d.fixture().home().file(QStringLiteral("Q"));
    struct Case
    {
        const char* what;
        Form form;
        QString key;
    };
    // Each case leaves one thing wrong and the rest usable, so the key that comes back can only
    // stem from that one. ftp is refused although the address is otherwise well formed.
    const Case cases[] = {
        { "not a URL", { QStringLiteral("not a url"), folder, ADMIN, ADMIN },
            "CONNECTION_INVALID_URL" },
        { "no scheme's host", { QStringLiteral("ftp://host/quarmo"), folder, ADMIN, ADMIN },
            "CONNECTION_INVALID_URL" },
        { "no user", { url, folder, QString(), ADMIN }, "CONNECTION_MISSING_USERNAME" },
        { "no password", { url, folder, ADMIN, QString() }, "CONNECTION_MISSING_PASSWORD" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clear_requests();
        fill(d, c.form);
        click(item(d, "connectButton"));
        // The first two cases expect the same key. Typing the second form cleared the message of
        // the first, so the wait can't be met by the old one.
        ASSERT_TRUE(wait_for([&] { return shown_message(d) == c.key; }));
        EXPECT_TRUE(fake.requests().empty());
        // The bridge refuses the same form by itself.
        QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
        // Calls the bridge without the form, so a check made only in QML would not be enough. The
        // messages are read directly after the call, with no event loop in between: a form like
        // these is refused before bind_server() returns.
        app.api().bind_server(c.form.folder, c.form.url, c.form.user, c.form.password);
        EXPECT_EQ(messages(sent), QStringList { c.key + "/error" });
        EXPECT_TRUE(fake.requests().empty());
    }
    EXPECT_TRUE(d.manager().engine_list().empty());
}

// "The account is connected." tells of the last try: it does not follow the
// user to another section, into a reopened window, or past a Disconnect.
TEST_F(AccountsSection, AMessageGoesWithAnotherSectionAReopeningAndADisconnect)
{
    const QString folder = d.fixture().home().file(QStringLiteral("First"));
    fill(d, { url, folder, ADMIN, ADMIN });
    click(item(d, "connectButton"));
    ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().size() == 1; }));
    const QString uid = d.manager().engine_list().front()->uid();
    // The row appears later than the account itself, and its arrival touches the form. Waiting for
    // it makes sure the message is looked at after that, not before.
    ASSERT_TRUE(wait_for([&] { return item(d, ("account_" + uid).toUtf8()); }));
    // Leaves time for a late event that would wipe the message; checking at once could pass too
    // early.
    QTest::qWait(100);
    EXPECT_EQ(shown_message(d), QStringLiteral("CONNECTION_SUCCESS"))
        << "the account listed keeps its own message";

    click(item(d, "syncTab"));
    EXPECT_EQ(shown_message(d), QString()) << "another section";
    click(item(d, "accountsTab"));
    EXPECT_EQ(shown_message(d), QString()) << "and back";

    // Refused a second time: a message again, then the window closed and opened.
    const auto refused_again = [&] {
        // The same user of the same server is already bound, so this is refused whatever the
        // folder. The lambda returns the result of the wait for the caller to assert on, since
        // ASSERT macros can't be used where a value is returned.
        fill(d, { url, d.fixture().home().file(QStringLiteral("Second")), ADMIN, ADMIN });
        click(item(d, "connectButton"));
        return wait_for([&] { return shown_message(d) == "ACCOUNT_ALREADY_BOUND"; });
    };
    ASSERT_TRUE(refused_again());
    app.settings_window()->hide();
    open_accounts(d);
    EXPECT_EQ(shown_message(d), QString()) << "a reopened window";

    ASSERT_TRUE(refused_again());
    // The first click only opens the confirmation; the account goes with the second one.
    click(item(d, "disconnectButton"));
    click(item(d, "confirmDisconnectButton"));
    ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().empty(); }));
    EXPECT_TRUE(wait_for([&] { return shown_message(d).isEmpty(); })) << "after a Disconnect";
    EXPECT_TRUE(wait_for([&] { return item(d, "noAccount")->isVisible(); }));
    // The refusals' own log lines, and nothing else.
    QStringList warnings = d.warnings();
    // Each refusal is logged as the translated text with the application's name filled in.
    // removeAll() takes out the lines of both refusals at once, and whatever is left would be
    // unexpected.
    warnings.removeAll(app.translate(
        QStringLiteral("ACCOUNT_ALREADY_BOUND"), { QString::fromLatin1(APP_NAME) }));
    EXPECT_THAT(warnings, IsEmpty());
}

// Disconnect offers to remove the account's local data: ticked, the folder
// goes with the account; left alone, the folder stays.
TEST_F(AccountsSection, DisconnectRemovesTheLocalDataOnlyWhenTheUserTicksIt)
{
    // Both rounds use the same window. The purging one comes second, so it also shows that the box
    // starts unticked after an earlier Disconnect.
    for (const bool purge : { false, true }) {
        SCOPED_TRACE(purge ? "ticked" : "not ticked");
        const QString folder
            = d.fixture().home().file(purge ? QStringLiteral("Purged") : QStringLiteral("Kept"));
        // The account's folder, with a file in it.
        const QString file = d.fixture().home().write(
            QFileInfo(folder).fileName() + QStringLiteral("/report.txt"), "local data");
        fill(d, { url, folder, ADMIN, ADMIN });
        click(item(d, "connectButton"));
        ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().size() == 1; }));
        const QString uid = d.manager().engine_list().front()->uid();
        ASSERT_TRUE(wait_for([&] { return item(d, ("account_" + uid).toUtf8()); }));

        click(item(d, "disconnectButton"));
        QQuickItem* box = item(d, "purgeBox");
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->property("checked").toBool()) << "off until the user asks";
        // Kept to compare with after the tick: the test needs only that the wording changes, not
        // what it says.
        const QString plain = item(d, "disconnectConfirmationText")->property("text").toString();
        if (purge) {
            click(box);
            EXPECT_TRUE(box->property("checked").toBool());
            EXPECT_NE(item(d, "disconnectConfirmationText")->property("text").toString(), plain)
                << "the confirmation says the files go";
        }
        click(item(d, "confirmDisconnectButton"));
        ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().empty(); }));
        if (purge) {
            // The files may go after the account has left the list, so their removal is waited
            // for.
            EXPECT_TRUE(wait_for([&] { return !QFileInfo::exists(folder); }));
        } else {
            // That something does not happen can't be waited for; the pause gives a late removal
            // time to show before the file is read.
            QTest::qWait(200);
            EXPECT_EQ(read_file(file), QByteArray("local data"));
        }
        // The next round needs the section back in its state without accounts before it types.
        ASSERT_TRUE(wait_for([&] { return item(d, "noAccount")->isVisible(); }));
    }
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Three accounts: the section scrolls them as one page, no list scrolls
// inside it and clips the last one.
TEST(AccountsSectionOfThreeUsers, EveryAccountShowsWholeInTheSectionsOwnScroll)
{
    // The server has to know these users before it starts; the list further down repeats them with
    // the same passwords for the bindings.
    qmfake::Options server;
    server.users = { { "Administrator", "Administrator" }, { "bob", "bob-secret" },
        { "carol", "carol-secret" } };
    // With false the desktop starts without an account, so the three bound below are the only
    // ones.
    Desktop d(false, server);
    Application& app = d.start();
    open_accounts(d);
    const QString url = d.fixture().remote_server().url();
    const std::pair<const char*, const char*> users[]
        = { { "Administrator", "Administrator" }, { "bob", "bob-secret" },
              { "carol", "carol-secret" } };
    // Binds through the bridge, as the form is tested elsewhere. The count is checked right after
    // the loop, so each call has to finish its binding before it returns.
    for (const auto& [user, password] : users)
        app.api().bind_server(d.fixture().home().file(QString::fromLatin1(user)), url,
            QString::fromLatin1(user), QString::fromLatin1(password));
    ASSERT_EQ(d.manager().engine_list().size(), 3u);
    std::vector<QQuickItem*> rows;
    for (const auto& engine : d.manager().engine_list()) {
        QQuickItem* row = nullptr;
        // The manager lists an account before the window shows its row. The assignment inside the
        // condition keeps the row that ended the wait.
        ASSERT_TRUE(wait_for([&] { return (row = item(d, ("account_" + engine->uid()).toUtf8())); }));
        rows.push_back(row);
    }
    QTest::qWait(200);

    auto* window = qobject_cast<QQuickWindow*>(app.settings_window());
    // The window's area in scene coordinates, to compare the rows with once they are scrolled to.
    const QRectF seen(QPointF(0, 0), QSizeF(window->width(), window->height()));
    for (QQuickItem* row : rows) {
        // Counts the scroll areas above the row. One is the section's; a second would mean that
        // the accounts sit in a list that scrolls by itself.
        int scroll_areas = 0;
        for (QQuickItem* parent = row->parentItem(); parent; parent = parent->parentItem()) {
            if (parent->inherits("QQuickFlickable"))
                ++scroll_areas;
        }
        EXPECT_EQ(scroll_areas, 1) << "only the section scrolls";
        reveal(row);
        QTest::qWait(50);
        // Measured after reveal() and a short pause, so this is the place where the row ends up.
        // The whole row has to lie inside the window, not just a part of it.
        const QRectF box = row->mapRectToScene(row->boundingRect());
        EXPECT_TRUE(seen.contains(box)) << row->objectName().toStdString() << " at " << box.y()
                                        << " height " << box.height();
        // Its last button can be clicked where it is drawn.
        QQuickItem* disconnect = find_item(row, QStringLiteral("disconnectButton"));
        ASSERT_NE(disconnect, nullptr);
        click(disconnect);
        EXPECT_TRUE(wait_for([&] {
            // Searched from the row and not from the window: every row has buttons of these names,
            // and another row's would answer for this one.
            QQuickItem* confirm = find_item(row, QStringLiteral("confirmDisconnectButton"));
            return confirm && confirm->isVisible();
        })) << row->objectName().toStdString();
        // Cancelling closes the confirmation and keeps the account, which is why there are still
        // three at the end.
        click(find_item(row, QStringLiteral("cancelDisconnectButton")));
    }
    EXPECT_EQ(d.manager().engine_list().size(), 3u);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(AccountsSectionOfTwoUsers, EachFailureSaysWhyAndLogsNoPassword)
{
    qmfake::Options server;
    server.users = { { "Administrator", "Administrator" }, { "bob", "bob-secret" } };
    Desktop d(false, server);
    // Makes a binding offer the folders to synchronise, as it does for a user with this feature
    // on. Options are shared by the whole process, so the end of the test sets it back.
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Application& app = d.start();
    open_accounts(d);
    qmfake::FakeServer& fake = d.fixture().remote_server();
    const QString url = fake.url();
    // One account already, whose folder the others may not take.
    app.api().bind_server(d.fixture().local_folder(), url, ADMIN, ADMIN);
    // Serves two purposes below: its folder is one the others may not use, and the count must stay
    // at 1 after each failure.
    ASSERT_EQ(d.manager().engine_list().size(), 1u);
    Engine& first = *d.manager().engine_list().front();
    // The list takes the account in a later event, and the form then starts
    // afresh: only type once it has.
    ASSERT_TRUE(wait_for([&] { return item(d, ("account_" + first.uid()).toUtf8()); }));
    // With synchronisation on, a binding offers the folders to synchronise:
    // that dialog is modal, and the form waits behind it.
    ASSERT_TRUE(wait_for([&] { return app.filters_dlg() != nullptr; }));
    // Rejected so that the form can be used again; the account stays bound, as the count in the
    // loop below shows.
    app.filters_dlg()->reject();
    ASSERT_TRUE(wait_for([&] { return !app.filters_dlg() || !app.filters_dlg()->isVisible(); }));
    // A window manager gives the keyboard back to the settings; offscreen, the test does.
    auto* settings = qobject_cast<QQuickWindow*>(app.settings_window());
    ASSERT_NE(settings, nullptr);
    settings->requestActivate();
    ASSERT_TRUE(wait_for([&] { return settings->isActive(); }));
    const QString home = d.fixture().home().path();
    const QString other_root = d.fixture().home().file(QStringLiteral("Used elsewhere"));
    QDir().mkpath(other_root);
    // Marks the folder as the root of some other account, in the form "server|user". The question
    // asked further down is built from these two parts.
    LocalClientMixin::set_path_remote_id(other_root,
        QStringLiteral("https://other.example/quarmo/|carol"), LocalClientMixin::ROOT_ID);
    // The mark is kept in an extended attribute, which not every file system supports. Reading it
    // back tells; without it the folder would look free and the last part of the test would make
    // no sense.
    if (LocalClientMixin::get_path_remote_id(other_root, LocalClientMixin::ROOT_ID).isEmpty())
        GTEST_SKIP() << "no user extended attributes on this volume";

    // A folder that was there before the try, with a file of the user's.
    const QString kept = d.fixture().home().write(QStringLiteral("Kept/notes.txt"), "mine");

    // One failing try: what is typed, the key it has to end with, and whether it must be refused
    // without asking the server.
    struct Case
    {
        const char* what;
        Form form;
        QString key;
        bool no_request = false;
    };
    const QString password = QStringLiteral("s3cr3t-Passw0rd");
    // The first three are settled locally. The others get further and may already have made
    // folders, so they use paths that don't exist yet, one of them several levels deep, to show
    // that a failed try removes what it created.
    const Case cases[] = {
        { "empty URL", { "", home + "/A", ADMIN, password }, "CONNECTION_ERROR", true },
        { "the login page", { url + "login.jsp", home + "/A", ADMIN, password }, "CONNECTION_ERROR",
            true },
        { "inside another account's folder",
            { url, first.local_folder() + "/inner", ADMIN, password }, "FOLDER_USED", true },
        { "wrong password", { url, home + "/B/Deeper/Quarmo", "bob", password }, "UNAUTHORIZED" },
        { "closed port",
            { QStringLiteral("http://127.0.0.1:%1/quarmo/").arg(closed_port()), home + "/C", ADMIN,
                password },
            "CONNECTION_REFUSED" },
        { "wrong password in a folder of the user's",
            { url, QFileInfo(kept).path(), "bob", password }, "UNAUTHORIZED" },
        // Another user: the first one is bound already, and a second binding
        // of it is refused before its folder is looked at.
        { "a folder that cannot be made",
            { url, d.fixture().home().write("a-file.txt", "x") + "/Quarmo", "bob",
                QStringLiteral("bob-secret") },
            "FOLDER_DOES_NOT_EXISTS" },
    };
    LogCapture logs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
        // Emptied for each case, so that the check below speaks of this try alone.
        fake.clear_requests();
        fill(d, c.form);
        click(item(d, "connectButton"));
        ASSERT_TRUE(wait_for([&] { return sent.count() >= 1; }));
        EXPECT_EQ(messages(sent), QStringList { c.key + "/error" });
        EXPECT_EQ(shown_message(d), c.key);
        if (c.no_request) {
            EXPECT_TRUE(fake.requests().empty()) << fake.requests().front().path.toStdString();
        }
        // No failure may leave a half-made account behind.
        EXPECT_EQ(d.manager().engine_list().size(), 1u);
    }
    // Nothing of a typed folder is left, as the command line leaves none;
    // the user's own folder stays with its file.
    for (const char* made : { "A", "B", "C" })
        EXPECT_FALSE(QFileInfo::exists(home + "/" + made)) << made;
    EXPECT_FALSE(QFileInfo::exists(first.local_folder() + "/inner"));
    EXPECT_EQ(read_file(kept), QByteArray("mine"));

    // A folder bound to another server: the user is asked, Cancel keeps it free.
    for (const bool go_on : { false, true }) {
        SCOPED_TRACE(go_on ? "Continue" : "Cancel");
        QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
        BoxDriver driver;
        // The answer is queued before the click, because the question is modal and would otherwise
        // wait for somebody to press a button.
        driver.then(BoxDriver::click(app.translate(go_on ? "CONTINUE" : "CANCEL")));
        fill(d, { url, other_root, "bob", QStringLiteral("bob-secret") });
        click(item(d, "connectButton"));
        ASSERT_TRUE(wait_for([&] { return sent.count() >= 1; }));
        ASSERT_GE(driver.seen().size(), 1);
        EXPECT_EQ(driver.seen().first().informative,
            app.translate("ROOT_USED_WITH_OTHER_BINDING",
                { QStringLiteral("carol"), QStringLiteral("https://other.example/quarmo/") }));
        if (go_on) {
            EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
            EXPECT_EQ(d.manager().engine_list().size(), 2u);
        } else {
            EXPECT_EQ(messages(sent), QStringList { "FOLDER_USED/error" });
            EXPECT_EQ(d.manager().engine_list().size(), 1u);
        }
    }

    // Covers the failures and the successful binding alike, since the capture began before the
    // first of them.
    for (const QString& secret : { password, QStringLiteral("bob-secret") })
        EXPECT_FALSE(logged(logs, secret)) << "a log line holds a password";
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
}

// ----------------------------------------------------------------- the browser login

TEST(BrowserLogin, ANewUserLogsInThroughTheBrowserAndASecondProcessBringsTheToken)
{
    // Takes the place of the user's browser: it records the pages the application opens, and
    // wait_opened(n) gives the n-th one.
    DesktopOpener browser;
    // The application keeps a pointer to the clock, so the clock is declared before the desktop
    // and therefore destroyed after it.
    ManualClock clock;
    Desktop d;
    ApplicationOptions app_options;
    app_options.clock = &clock;
    Application& app = d.start(app_options);
    open_accounts(d);
    // Set in the tests that expect a page in the browser; those of the developer dialog run
    // without it. It is shared by the whole process and is put back at the end.
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    qmfake::FakeServer& fake = d.fixture().remote_server();
    LogCapture logs;

    const QString folder = d.fixture().home().file(QStringLiteral("Quarmo Ferrow"));
    type_into(item(d, "serverUrlField"), fake.url());
    type_into(item(d, "localFolderField"), folder);
    click(item(d, "browserLoginButton"));

    // Only the URL and the folder were typed. The user name is asked for on the page, so the
    // application learns it from the link that comes back.
    const QString page = browser.wait_opened(1);
    ASSERT_TRUE(page.startsWith(fake.url() + QStringLiteral("ferrow_browser_login.jsp?")))
        << page.toStdString();
    const QUrlQuery query(QUrl(page).query());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("deviceId")), d.manager().device_id());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("useProtocol")), QStringLiteral("true"));
    EXPECT_TRUE(app.api().login_pending());

    const QString link = token_link(page, ADMIN, ADMIN);
    ASSERT_TRUE(link.startsWith(QStringLiteral("qmferrow://token/"))) << link.toStdString();
    // The real path, once: another process starts with the link and passes it on. The later links
    // of this test are sent with hand_over().
    second_process_hands_over(d, link);

    ASSERT_TRUE(wait_for([&] { return d.manager().engine_list().size() == 1; }));
    Engine& engine = *d.manager().engine_list().front();
    EXPECT_EQ(engine.local_folder(), folder);
    EXPECT_EQ(engine.server_url(), fake.url());
    EXPECT_EQ(engine.remote_user(), ADMIN);
    EXPECT_TRUE(engine.web_authentication());
    EXPECT_TRUE(engine.is_started());
    EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
    EXPECT_EQ(shown_message(d), QStringLiteral("CONNECTION_SUCCESS"));
    // The link ends the waiting login, which is why the same link is ignored below.
    EXPECT_FALSE(app.api().login_pending());

    // The same link again, or a link while no login waits: nothing happens.
    sent.clear();
    hand_over(link);
    // An ignored link sends no message, so its line in the log is the only sign that it arrived.
    // Checking the count without this wait would prove nothing.
    ASSERT_TRUE(wait_for([&] { return logs.contains("No browser login is pending"); }));
    EXPECT_EQ(d.manager().engine_list().size(), 1u);
    EXPECT_TRUE(sent.isEmpty());

    // A login the user started and left for too long.
    type_into(item(d, "localFolderField"), d.fixture().home().file(QStringLiteral("Late")));
    click(item(d, "browserLoginButton"));
    const QString late_page = browser.wait_opened(2);
    ASSERT_FALSE(late_page.isEmpty());
    // One second past the limit, by moving the test's clock instead of waiting. The link handed
    // over next holds a valid token, so only its lateness can be the reason for the refusal.
    clock.advance(QMLFerrowApi::LOGIN_TIMEOUT_S + 1);
    hand_over(token_link(late_page, ADMIN, ADMIN));
    ASSERT_TRUE(wait_for([&] { return sent.count() >= 1; }));
    EXPECT_EQ(messages(sent), QStringList { "LOGIN_EXPIRED/error" });
    EXPECT_EQ(d.manager().engine_list().size(), 1u);
    EXPECT_FALSE(app.api().login_pending());

    // Splitting the link at its slashes gives "qmferrow:", an empty part, "token", and as part 3
    // what comes next: the token, which no record may contain.
    for (const auto& record : logs.records())
        EXPECT_EQ(record.message.find(link.section('/', 3, 3).toStdString()), std::string::npos)
            << record.message;
    options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
    // Only the refusals of the two late links.
    EXPECT_EQ(d.warnings(),
        QStringList({ "No browser login is pending: the token is ignored",
            QStringLiteral("The login started %1 s ago is over: its answer is not taken")
                .arg(QMLFerrowApi::LOGIN_TIMEOUT_S + 1) }));
}

TEST(BrowserLogin, TheDeveloperDialogTakesThePlaceOfTheBrowser)
{
    Desktop d;
    Application& app = d.start();
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    const QString url = d.fixture().remote_server().url();
    const QString folder = d.fixture().home().file(QStringLiteral("Dev"));
    // These two variables fill the dialog's fields beforehand, as the first answer below reads
    // back. They hold only for this scope.
    ScopedEnv user("QMFERROW_TEST_USERNAME", "someone");
    ScopedEnv secret("QMFERROW_TEST_PASSWORD", "dev-secret");

    // Cancel: nothing more. A wrong password: no token.
    BoxDriver driver;
    QString prefilled;
    driver.then([&](QWidget* dialog) {
        prefilled = dialog->findChild<QLineEdit*>(QStringLiteral("username"))->text() + "/"
            + dialog->findChild<QLineEdit*>(QStringLiteral("password"))->text();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    driver.then(log_in_as(ADMIN, QStringLiteral("wrong")));
    driver.then(log_in_as(ADMIN, ADMIN));
    LogCapture logs;
    // Returns only after its dialog was answered, so the outcome can be checked on the next line,
    // without waiting.
    app.api().web_authentication(url, folder, true);
    EXPECT_EQ(prefilled, QStringLiteral("someone/dev-secret"));
    // Cancelling is the user's own choice and sends no message, unlike the wrong password that
    // follows.
    EXPECT_TRUE(sent.isEmpty());
    app.api().web_authentication(url, folder, true);
    EXPECT_EQ(messages(sent), QStringList { "UNAUTHORIZED/error" }) << "says why, as the form does";
    sent.clear();
    app.api().web_authentication(url, folder, true);
    EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
    ASSERT_EQ(d.manager().engine_list().size(), 1u);
    EXPECT_TRUE(d.manager().engine_list().front()->web_authentication());
    // The secret was shown in the first dialog without being used; it must not reach the log from
    // there either.
    EXPECT_FALSE(logged(logs, QStringLiteral("dev-secret")));
}

// ----------------------------------------------------------------- OAuth2

TEST(OAuth2Login, TheAnswersOfTheAuthorisationPage)
{
    DesktopOpener browser;
    Desktop d;
    Application& app = d.start();
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    qmfake::FakeServer& fake = d.fixture().remote_server();
    // A login in progress keeps its data in the manager's configuration under the tmp_oauth2_
    // keys, which the test reads to see whether a login is still waiting.
    dao::ManagerDAO& dao = d.manager().dao();
    LogCapture logs;
    // Starts a login and logs in on its page, but returns the link without giving it to the
    // application. The test can then send altered links first and the true one later.
    const auto start = [&](const QString& folder) {
        // Counted before the login starts, so the wait is for a new page and not for one that an
        // earlier login opened.
        const int pages = browser.opened().size();
        app.api().web_authentication(fake.url(), d.fixture().home().file(folder), false);
        const QString link = authorize_link(browser.wait_opened(pages + 1), ADMIN, ADMIN);
        EXPECT_TRUE(link.startsWith(QStringLiteral("qmferrow://authorize"))) << link.toStdString();
        return link;
    };
    // Gives a link to the application and returns only the messages it caused. The handler is
    // expected to return true even for refused links, so its result says nothing about the login.
    const auto answer = [&](const QString& link) {
        sent.clear();
        EXPECT_TRUE(app.handle_qmferrow_url(link));
        return messages(sent);
    };

    // Nothing pending.
    EXPECT_EQ(answer(QStringLiteral("qmferrow://authorize?code=c&state=s")),
        QStringList { "OAUTH2_MISSING_URL/error" });

    const QString link = start(QStringLiteral("OAuth"));
    const QUrlQuery query(QUrl(link).query());
    const QString code = query.queryItemValue(QStringLiteral("code"));
    const QString state = query.queryItemValue(QStringLiteral("state"));
    ASSERT_FALSE(code.isEmpty());
    // The state in the link is the one that was stored at the start. The comparison of the two is
    // what turns away the forged link below.
    EXPECT_EQ(dao.get_config(QStringLiteral("tmp_oauth2_state")), state);

    // Refused before the token request: the login still waits.
    EXPECT_EQ(answer(QStringLiteral("qmferrow://authorize?code=%1&state=forged").arg(code)),
        QStringList { "OAUTH2_STATE_MISMATCH/error" });
    // The state is right but there is no code, so there is nothing to ask a token with.
    EXPECT_EQ(answer(QStringLiteral("qmferrow://authorize?state=%1").arg(state)),
        QStringList { "CONNECTION_REFUSED/error" });
    // The untouched link still works after two refusals, which proves that they neither ended the
    // login nor used up the code.
    EXPECT_EQ(answer(link), QStringList { "CONNECTION_SUCCESS/success" });
    ASSERT_EQ(d.manager().engine_list().size(), 1u);
    Engine& engine = *d.manager().engine_list().front();
    ASSERT_TRUE(engine.token());
    // The token of an OAuth2 login is kept as a map of values, and the type tells which way the
    // account logged in.
    EXPECT_TRUE(std::holds_alternative<QVariantMap>(*engine.token()));
    EXPECT_EQ(engine.remote_user(), ADMIN);
    // A finished login leaves its URL behind no longer, so a repeated link is answered like one
    // that was never expected.
    EXPECT_FALSE(dao.get_config(QStringLiteral("tmp_oauth2_url")));
    // The same answer again finds nothing pending.
    EXPECT_EQ(answer(link), QStringList { "OAUTH2_MISSING_URL/error" });

    // The token route fails: the login has to start again.
    const QString failing = start(QStringLiteral("OAuth 2"));
    // Makes the token route answer 500. The state and the code are in order, so this failure comes
    // at the last step, after the checks above.
    fake.add_fault({ QStringLiteral("oauth2/token"), 500 });
    EXPECT_EQ(answer(failing), QStringList { "CONNECTION_UNKNOWN/error" });
    // All three must go: values left from a failed login could otherwise be matched with the link
    // of a later one.
    for (const char* key : { "tmp_oauth2_url", "tmp_oauth2_code_verifier", "tmp_oauth2_state" })
        EXPECT_FALSE(dao.get_config(QString::fromLatin1(key))) << key;
    EXPECT_EQ(d.manager().engine_list().size(), 1u);

    EXPECT_FALSE(logged(logs, code));
    options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
}

// ----------------------------------------------------------------- renewal

TEST(TokenRenewal, AfterTheServerRevokedTheToken)
{
    DesktopOpener browser;
    qmfake::Options server;
    server.users = { { "Administrator", "Administrator" }, { "bob", "bob-secret" } };
    Desktop d(false, server);
    qmfake::FakeServer& fake = d.fixture().remote_server();
    Application& app = d.start();
    open_accounts(d);
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    // Counts the requests for a restart, which set apart the two cases of the loop below.
    QSignalSpy restart(&d.manager(), &Manager::restartNeeded);

    // A browser-login account.
    BoxDriver driver;
    driver.then(log_in_as(ADMIN, ADMIN));
    // The last argument asks for the developer dialog, so the account can be made without a
    // browser page, and the pages counted below are those of the renewals.
    app.api().web_authentication(
        fake.url(), d.fixture().home().file(QStringLiteral("Renewed")), true);
    ASSERT_EQ(d.manager().engine_list().size(), 1u);
    Engine& engine = *d.manager().engine_list().front();
    const QString uid = engine.uid();

    // The server forgets the device's token: the account's credentials are refused.
    quarmo::HttpRequest revoke;
    // Asks the token route to revoke. Application name and device identifier have to be those the
    // account was bound with, as they say which token is meant; the name is percent-encoded
    // because it goes into a query.
    revoke.url = fake.url() + QStringLiteral("authentication/token?applicationName=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(APP_NAME)))
        + QStringLiteral("&permission=ReadWrite&revoke=true&deviceId=") + d.manager().device_id();
    revoke.headers.set(QStringLiteral("Authorization"), QString::fromLatin1(basic(ADMIN, ADMIN)));
    ASSERT_EQ(quarmo::perform(revoke).status(), 200);
    // Makes sure that the revocation took effect before the renewal is tried; otherwise a renewal
    // that did nothing could pass.
    EXPECT_THROW(engine.remote()->client().request("GET", QStringLiteral("api/v1/path/")),
        quarmo::Unauthorized);
    // The request above was made directly with the client, so the test itself tells the engine
    // about the refusal. That is what brings up the button to renew.
    engine.set_invalid_credentials(true, QStringLiteral("the server refused the token"));
    QQuickItem* renew = nullptr;
    ASSERT_TRUE(wait_for([&] { return (renew = item(d, "renewButton")) && renew->isVisible(); }));

    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    struct Case
    {
        QString user;
        QString password;
        bool restart_needed;
    };
    // Logging in again as the same user just replaces the token and the engine goes on. Logging in
    // as another user changes whose account it is, and that asks for a restart.
    const Case cases[] = { { ADMIN, ADMIN, false }, { "bob", "bob-secret", true } };
    int pages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        sent.clear();
        restart.clear();
        // The first round's success cleared the flag, and with it the reason for the button; the
        // second round needs both back.
        if (c.restart_needed)
            engine.set_invalid_credentials(true);
        ASSERT_TRUE(
            wait_for([&] { return (renew = item(d, "renewButton")) && renew->isVisible(); }));
        click(renew);
        const QString page = browser.wait_opened(++pages);
        // This ending sets a renewal apart from the login of a new account, which would add a
        // second one.
        EXPECT_TRUE(page.endsWith(QStringLiteral("&updateToken=True"))) << page.toStdString();
        hand_over(token_link(page, c.user, c.password));
        ASSERT_TRUE(wait_for([&] { return sent.count() >= 1; }));
        EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
        EXPECT_FALSE(engine.has_invalid_credentials());
        EXPECT_EQ(engine.remote_user(), c.user);
        EXPECT_EQ(restart.count(), c.restart_needed ? 1 : 0);
        // Only the case without a restart can be expected to go on working at once; in the other,
        // the engine waits for that restart.
        if (!c.restart_needed) {
            EXPECT_TRUE(engine.is_started());
            EXPECT_NO_THROW(
                engine.remote()->client().request("GET", QStringLiteral("api/v1/path/")));
        }
    }
    // Even with another user it is the same account that was updated: still one, with the
    // identifier it had from the start.
    EXPECT_EQ(d.manager().engine_list().size(), 1u);
    EXPECT_EQ(d.manager().engine_list().front()->uid(), uid);
    options().set(QStringLiteral("is_frozen"), false, Setter::Manual);
}

TEST(TokenRenewal, TheDeveloperLoginNamesTheAccountAndLabelsItsFields)
{
    // With true the desktop starts with an account already bound, the one to be renewed here.
    Desktop d(true);
    Application& app = d.start();
    const QString url = d.fixture().remote_server().url();
    const QString uid = d.fixture().engine().uid();
    QString header;
    QString user;
    QStringList labels;
    BoxDriver names;
    // Only reads the dialog and then cancels it. A part that isn't found leaves its variable
    // empty, so the comparisons after it fail with a readable difference.
    names.then([&](QWidget* dialog) {
        if (auto* title = dialog->findChild<QLabel*>(QStringLiteral("loginHeader")))
            header = title->text();
        if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("username")))
            user = field->text();
        if (auto* form = dialog->findChild<QFormLayout*>()) {
            for (const char* name : { "username", "password" }) {
                auto* field = dialog->findChild<QLineEdit*>(QString::fromLatin1(name));
                // Asks the layout which label belongs to the field, so a label that merely stands
                // somewhere in the dialog doesn't count.
                if (auto* label = qobject_cast<QLabel*>(form->labelForField(field)))
                    labels << label->text();
            }
        }
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    // As the renewal of that account opens it.
    app.open_authentication_dialog(url,
        QVariantMap { { QStringLiteral("engine"), uid }, { QStringLiteral("server_url"), url } });
    // The checks below read what the answer collected, so they have to wait until it has run.
    ASSERT_TRUE(names.wait_done());
    EXPECT_EQ(header,
        app.translate(QStringLiteral("RELOGIN_ACCOUNT"),
            { QUrl(url).host(), d.fixture().engine().remote_user() }));
    EXPECT_EQ(user, d.fixture().engine().remote_user());
    EXPECT_EQ(labels,
        (QStringList { app.translate(QStringLiteral("USERNAME")),
            app.translate(QStringLiteral("PASSWORD")) }));
}

// ----------------------------------------------------------------- certificates

TEST(UntrustedCertificate, ShownOnceTrustedForItsServerOnly)
{
    // Two servers, each with its own certificate. One gets accepted and the other must not profit
    // from it.
    qmfake::Options tls;
    tls.https = true;
    qmfake::FakeServer first(tls);
    qmfake::FakeServer second(tls);
    Desktop d;
    Application& app = d.start();
    QSignalSpy sent(&app.api(), &QMLFerrowApi::setMessage);
    // The certificate as text, read from the server's own file. The expected serial number and, at
    // the end, the key to pin are derived from it.
    const QString server_cert = [&] {
        QFile file(first.server_cert_path());
        file.open(QIODevice::ReadOnly);
        return QString::fromLatin1(file.readAll());
    }();
    CertificateSource source;
    source.cert_data = server_cert.toLatin1();
    const QString serial = get_certificate_details(source).value("serialNumber").toString();
    QString expected_serial;
    // Brings the serial number into the form the dialog shows: pairs of lower-case digits with
    // colons between them, so "0A1B2C" becomes "0a:1b:2c". The first pair gets no colon.
    for (int i = 0; i < serial.size(); i += 2)
        expected_serial += (i ? ":" : "") + serial.mid(i, 2).toLower();
    const QString host_port = QStringLiteral("127.0.0.1:%1").arg(first.port());

    // Refused: nothing trusted.
    {
        BoxDriver driver;
        driver.then([](QWidget* dialog) {
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        });
        app.api().web_authentication(first.url(), d.fixture().home().file("TLS"), true);
        EXPECT_EQ(messages(sent), QStringList { "CONNECTION_ERROR/error" });
        // One dialog only: after the refusal the login dialog is not opened, so no password is
        // asked for a server that isn't trusted.
        ASSERT_EQ(driver.seen().size(), 1);
        EXPECT_EQ(driver.seen().first().title, app.translate("SSL_UNTRUSTED_CERT_TITLE"));
        EXPECT_TRUE(options().get_list("ssl_pinned_keys").isEmpty());
    }

    // Accepted once ticked; the login and the account then go over TLS.
    sent.clear();
    QString details;
    // Becomes true only if OK starts disabled, is enabled by the tick, disabled again without it,
    // and enabled once more. Each step keeps the result of the ones before, so a single wrong one
    // leaves it false.
    bool ok_waited = false;
    BoxDriver driver;
    driver.then([&](QWidget* dialog) {
        details = dialog->findChild<QTextBrowser*>()->toPlainText();
        QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        auto* trust = dialog->findChild<QCheckBox*>();
        ok_waited = !ok->isEnabled();
        trust->setChecked(true);
        ok_waited = ok_waited && ok->isEnabled();
        trust->setChecked(false);
        ok_waited = ok_waited && !ok->isEnabled();
        trust->setChecked(true);
        ok->click();
    });
    // Queued as the second answer, since the login dialog opens only after the certificate was
    // accepted.
    driver.then(log_in_as(ADMIN, ADMIN));
    app.api().web_authentication(first.url(), d.fixture().home().file("TLS"), true);
    EXPECT_TRUE(ok_waited) << "OK is enabled by the tick only";
    EXPECT_TRUE(details.contains(app.translate("SSL_CANNOT_CONNECT", { host_port })))
        << details.toStdString();
    // Three facts read from the certificate: the name it was issued to, the organisation, and the
    // authority that signed it.
    EXPECT_TRUE(details.contains("commonName: 127.0.0.1")) << details.toStdString();
    EXPECT_TRUE(details.contains("organizationName: qmfake"));
    EXPECT_TRUE(details.contains("commonName: qmfake test CA"));
    // Guards the check after it: an empty serial number would be found in any text, so its form is
    // verified first.
    EXPECT_TRUE(
        QRegularExpression("^([0-9a-f]{2}:)+[0-9a-f]{2}$").match(expected_serial).hasMatch());
    EXPECT_TRUE(details.contains(expected_serial)) << expected_serial.toStdString();
    EXPECT_FALSE(details.contains("N/A"));
    // The acceptance holds for everything that follows; the login and the binding don't ask again.
    EXPECT_EQ(driver.seen().size(), 2) << "one prompt, then the login dialog";
    EXPECT_EQ(messages(sent), QStringList { "CONNECTION_SUCCESS/success" });
    ASSERT_EQ(d.manager().engine_list().size(), 1u);
    Engine& engine = *d.manager().engine_list().front();
    // The account uses the https address, and the request after it shows that its client accepts
    // the pinned certificate as well.
    EXPECT_EQ(engine.server_url(), first.url());
    EXPECT_NO_THROW(engine.remote()->client().request("GET", QStringLiteral("api/v1/path/")));

    // config.ini records the pin, not a blanket "no verification".
    const QString ini = [&] {
        QFile file(d.fixture().home().file(".quarmo-ferrow/config.ini"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }();
    EXPECT_TRUE(ini.contains("ssl_pinned_keys")) << ini.toStdString();
    // The entry ties the key to one address, host and port together, so it can't speak for a
    // second server on the same machine.
    EXPECT_TRUE(ini.contains(host_port + "=sha256//")) << ini.toStdString();
    EXPECT_FALSE(ini.contains("ssl_no_verify")) << ini.toStdString();
    EXPECT_FALSE(options().get_bool("ssl_no_verify"));

    // Another server with another certificate is still checked.
    EXPECT_THROW(test_url(second.url()), InvalidSSLCertificate);
    sent.clear();
    BoxDriver refuse;
    // Closing the dialog without pressing a button has to count as a refusal, just like Cancel.
    refuse.then([](QWidget* dialog) { dialog->close(); });
    app.api().web_authentication(second.url(), d.fixture().home().file("TLS 2"), true);
    EXPECT_EQ(messages(sent), QStringList { "CONNECTION_ERROR/error" });
    EXPECT_EQ(d.manager().engine_list().size(), 1u);
    // Nor does the first server's key pass for it.
    options().set("ssl_pinned_keys",
        Value::tuple(with_pinned_key(options().get_list("ssl_pinned_keys"),
            QStringLiteral("127.0.0.1:%1").arg(second.port()),
            public_key_pin(server_cert.toLatin1()))),
        Setter::Manual);
    // The first server's key is now pinned under the second one's address. The pin is looked up
    // but doesn't match the key presented, and this gives a connection error instead of the
    // InvalidSSLCertificate thrown above, when there was no pin.
    EXPECT_EQ(test_url(second.url()), QStringLiteral("CONNECTION_ERROR"));
}
