// The desktop application against a real manager: its windows, their QML
// context and signals, the language and feature switches, file progress and
// the order of quitting.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QQmlContext>
#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "gui/screenshots.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/theme.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/poll_workers.h"
#include "qferrow/state.h"
#include "qferrow/translator.h"
#include "qferrow/updater/updater.h"
#include "quarmo/quarmo.h"
#include "source_dirs.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The upload test creates this folder on the fake server and registers it as a root before asking
// for its item id, which is the parent the upload needs.
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// Reads from the engine's root context. A name that was not set gives an invalid QVariant, so a
// misspelt property shows up as a failed comparison. The engine must still exist: after exit_app()
// app_engine() is null.
QVariant context_property(Application& app, const char* name)
{
    return app.app_engine()->rootContext()->contextProperty(QString::fromLatin1(name));
}

// An image with more than one colour: something was drawn.
bool drawn(const QImage& image)
{
    // A failed grab gives a null image, which has no pixel (0, 0) to compare with.
    if (image.isNull())
        return false;
    const QRgb first = image.pixel(0, 0);
    // The top left pixel is the reference, and one pixel in nine is compared with it: an image of
    // 550 by 600 takes 184 x 200 = 36,800 reads at most instead of 330,000. A difference confined
    // to the skipped pixels goes unnoticed, which is enough to tell a window's content from a
    // plain fill.
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

QString text_of(QObject* item)
{
    // A null item gives a text of its own, so that a failed comparison tells an object that was
    // not found from one whose text is empty.
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

} // namespace

// ----------------------------------------------------------------- windows

TEST(Windows, EveryWindowIsFoundShownAndDrawnWithoutAWarning)
{
    // With an account: without one the settings open at start.
    Desktop d(true);
    Application& app = d.start();

    struct Case
    {
        // The pointer comes from the application's accessor and the name from the QML, so a row
        // also proves that the accessor returns the window it stands for. A minimum of 0 is what a
        // QWindow has when none is set.
        QWindow* window;
        const char* name;
        int min_width;
        int min_height;
    };
    const Case cases[] = {
        { app.conflicts_window(), "conflictsWindow", 550, 600 },
        { app.settings_window(), "settingsWindow", 640, 580 },
        { app.systray_window(), "systrayWindow", 0, 0 },
        { app.direct_transfer_window(), "directTransferWindow", 600, 480 },
        { app.task_manager_window(), "taskManagerWindow", 500, 600 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The checks below dereference the window, so a null one has to end the test here.
        ASSERT_NE(c.window, nullptr);
        EXPECT_EQ(c.window->objectName(), QString::fromLatin1(c.name));
        // Without a tray (offscreen) the settings open at start: nothing else
        // would reach the application.
        EXPECT_EQ(c.window->isVisible(), c.window == app.settings_window() && !app.tray_available())
            << "windows are hidden until asked for";
        EXPECT_EQ(c.window->minimumWidth(), c.min_width);
        EXPECT_EQ(c.window->minimumHeight(), c.min_height);
        c.window->show();
        // A window that was shown but is not yet exposed has nothing to grab, so the drawing is
        // checked after the exposure, with up to ten seconds allowed for it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window, 10000));
        // Drawn once the first frame is out (the offscreen platform grabs
        // through its screen, not through the window).
        EXPECT_TRUE(wait_until(
            [&] { return drawn(c.window->screen()->grabWindow(c.window->winId()).toImage()); }));
        // Hidden again, so that one window at a time is on the screen while the next is checked.
        c.window->hide();
    }
    EXPECT_TRUE(app.systray_window()->flags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(app.systray_window()->flags() & Qt::WindowStaysOnTopHint);
    // Read last, so that it covers loading, showing and drawing all five windows.
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(Windows, AFullScreenWindowIsMaximisedAndEscapeRestoresIt)
{
    Desktop d(true);
    Application& app = d.start();
    // Not the settings: without a tray (offscreen) they are open at start.
    CustomWindow* window = app.conflicts_window();
    window->showFullScreen();
    // The window system may apply a change of state after the call has returned, so the visibility
    // is waited for, not read once.
    EXPECT_TRUE(wait_until([&] { return window->visibility() == QWindow::Maximized; }))
        << window->visibility();
    // Escape is sent once the window is known to be maximised. Sent earlier, it could meet the
    // window in another state and the wait for Windowed would prove nothing.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return window->visibility() == QWindow::Windowed; }))
        << window->visibility();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Copies the resources, renames one objectName in the copy's Main.qml and starts on it. If the
// text to replace were no longer in Main.qml, the copy would stay intact, the start would succeed
// and FAIL() would report it.
TEST(Windows, AMissingWindowIsAStartUpErrorThatNamesIt)
{
    // A copy of the resources whose Main.qml lacks the settings window.
    TempHome resources;
    const QString source = QString::fromLatin1(QFERROW_DATA_DIR);
    for (const QString& folder :
        { QStringLiteral("i18n"), QStringLiteral("icons"), QStringLiteral("qml"),
            QStringLiteral("qml/components"), QStringLiteral("qml/tasksManager") }) {
        // mkpath() also creates the parents. The listing takes the files of one level, which is
        // why the subfolders of qml have entries of their own.
        QDir().mkpath(resources.file(folder));
        for (const QString& name : QDir(source + QLatin1Char('/') + folder).entryList(QDir::Files))
            QFile::copy(source + QLatin1Char('/') + folder + QLatin1Char('/') + name,
                resources.file(folder + QLatin1Char('/') + name));
    }
    QFile main(resources.file(QStringLiteral("qml/Main.qml")));
    ASSERT_TRUE(main.open(QIODevice::ReadWrite));
    QByteArray text = main.readAll();
    text.replace("objectName: \"settingsWindow\"", "objectName: \"somethingElse\"");
    // readAll() leaves the position at the end of the file, so without this the changed text would
    // be appended to the old one and the settings window would still be declared.
    main.resize(0);
    main.write(text);
    main.close();

    Desktop d;
    options().set(QStringLiteral("res_dir"), resources.path(), Setter::Cli);
    try {
        // The altered folder is already in the options at this point: the application built here
        // is the one that has to load its windows from the copy.
        d.start();
        FAIL() << "the application started without its settings window";
    } catch (const RuntimeError& error) {
        // The quoted name tells this error from another RuntimeError raised during the start.
        EXPECT_THAT(error.what(), ::testing::HasSubstr("'settingsWindow'"));
    }
    // The manager outlives the failed start. A pointer left in it would refer to an application
    // that was never completed.
    EXPECT_EQ(d.manager().application(), nullptr) << "nothing is left reporting to it";
}

// ----------------------------------------------------------------- context

TEST(Context, EveryContextPropertyHoldsItsValue)
{
    Desktop d;
    // An ordinary day is given as the current time, so that the versions text ends with the
    // library version. On 25 December it ends with an emoji, as the next test shows.
    Application& app = d.start({ QDateTime(QDate(2026, 7, 1), QTime(12, 0), Qt::UTC) });
    Manager& manager = d.manager();

    struct Case
    {
        const char* name;
        QVariant expected;
    };
    const Case cases[] = {
        { "APP_NAME", QStringLiteral("Quarmo Ferrow") },
        { "LINUX", LINUX },
        { "WINDOWS", WINDOWS },
        { "CHUNK_SIZE", QStringLiteral("20.0 MiB") },
        { "currentLanguage", QStringLiteral("English") },
        { "isFrozen", false },
        { "update_check_delay", 3600 },
        { "quarmoVersionText", QStringLiteral("Quarmo Ferrow ") + manager.version() },
        { "deviceIdText", QStringLiteral("Device ID: ") + manager.device_id() },
        { "beta_features", Beta },
        { "disabled_features", DisabledFeatures },
        { "point_size", app.point_size() },
    };
    // The checks do not stop the test, so one run lists every property that differs.
    for (const Case& c : cases)
        EXPECT_EQ(context_property(app, c.name), c.expected) << c.name;
    // The table compares point_size with the application's own value, which would hold for an
    // absurd size too. These bounds are what limits the number itself.
    EXPECT_GT(app.point_size(), 4.0);
    EXPECT_LT(app.point_size(), 16.0);

    const std::pair<const char*, QObject*> objects[] = {
        { "api", &app.api() },
        { "application", &app },
        { "manager", &manager },
        { "osi", &manager.osi() },
        { "updater", &manager.updater() },
        { "tl", &app.translator() },
    };
    // Compared by address: the QML has to talk to the very objects the C++ side uses. A property
    // that is missing or holds no QObject converts to null and fails.
    for (const auto& [name, object] : objects)
        EXPECT_EQ(context_property(app, name).value<QObject*>(), object) << name;

    // The loop runs over the theme's own table, so a colour added there is checked here without a
    // change to this test.
    for (const ThemeColor& color : THEME_COLORS)
        EXPECT_EQ(context_property(app, color.name).toString(), QString::fromLatin1(color.value))
            << color.name;

    const QString modules = context_property(app, "modulesVersionText").toString();
    // MatchesRegex has to match the whole text, so nothing may come before the C++ part, and the
    // Qt major version has to be 5.
    EXPECT_THAT(
        modules.toStdString(), ::testing::MatchesRegex("C\\+\\+ .* & Qt 5\\..* & Quarmo .*"));
    EXPECT_TRUE(modules.endsWith(QString::fromLatin1(quarmo::VERSION))) << modules.toStdString();

    // What a window shows of them.
    EXPECT_EQ(text_of(d.find(app.settings_window(), "chunkSizeText")),
        QStringLiteral("Upload chunk size: 20.0 MiB"));
    EXPECT_EQ(text_of(d.find(app.settings_window(), "deviceIdText")),
        QStringLiteral("Device ID: ") + manager.device_id());
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Both values are put in place before the start: the chunk size through the options, where 5 reads
// as "5.0 MiB", and the date as the current time handed to start().
TEST(Context, TheChunkSizeAndTheFestiveDayAreReadAtStart)
{
    Desktop d;
    options().set(QStringLiteral("chunk_size"), 5, Setter::Cli);
    Application& app = d.start({ QDateTime(QDate(2026, 12, 25), QTime(9, 0), Qt::UTC) });
    EXPECT_EQ(context_property(app, "CHUNK_SIZE").toString(), QStringLiteral("5.0 MiB"));
    EXPECT_TRUE(app.today_is_special());
    const QString modules = context_property(app, "modulesVersionText").toString();
    const QStringList emojis { QStringLiteral("🎅"), QStringLiteral("🤶"), QStringLiteral("🎄"),
        QStringLiteral("⛄"), QStringLiteral("❄️"), QStringLiteral("🎁") };
    // The test accepts any of the six emojis, since it does not fix which one is picked. The space
    // before it is part of what is checked.
    bool festive = false;
    for (const QString& emoji : emojis)
        festive = festive || modules.endsWith(QLatin1Char(' ') + emoji);
    EXPECT_TRUE(festive) << modules.toStdString();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// The widget dialogs sit beside the QML windows: one family, one size. The
// QML windows' own text, read through the application font, keeps its size.
TEST(Context, TheWidgetDialogsReadAtTheSizeOfTheQmlWindows)
{
    Desktop d;
    Application& app = d.start();
    QMessageBox box;
    QLineEdit field;
    // The class fonts apply when a widget is polished, as before it shows.
    box.ensurePolished();
    field.ensurePolished();
    for (const QFont& font : { box.font(), field.font() }) {
        // Point sizes are floating point and may be rounded on their way through the font, hence a
        // tolerance instead of equality.
        EXPECT_NEAR(font.pointSizeF(), app.point_size(), 0.01);
        EXPECT_EQ(font.family(), app.font().family());
    }
    EXPECT_EQ(QGuiApplication::font().pointSizeF(), 12.0);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- root signals

TEST(RootSignals, TheApplicationReachesEveryWindowWithItsTypes)
{
    Desktop d(true);
    Application& app = d.start();
    // The account that Desktop(true) sets up has this uid, so the windows are asked for an account
    // that exists.
    const QString uid = QString::fromLatin1(EngineFixture::UID);

    // conflicts: setEngine shows the account, whose lists the window then asks for.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        app.window_root(app.conflicts_window()), "setEngine", Q_ARG(QString, uid)));
    EXPECT_EQ(d.find(app.conflicts_window(), "conflicts")->property("engineUid").toString(), uid);
    // The application itself was not called: only the QML root was. The uid gets here because the
    // window answers with its own signal, so this line covers the way back from QML to C++.
    EXPECT_EQ(app.conflicts_uid(), uid);

    // settings: setSection, and the bridge's messages.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        app.window_root(app.settings_window()), "setSection", Q_ARG(int, 4)));
    EXPECT_EQ(d.find(app.settings_window(), "settingsTabs")->property("currentIndex").toInt(), 4);
    // The message is sent as a translation key and read as "No error.", so the window translates
    // it before showing it.
    Q_EMIT app.api().setMessage(QStringLiteral("NO_ERRORS"), QStringLiteral("error"));
    EXPECT_EQ(text_of(d.find(app.settings_window(), "messageText")), QStringLiteral("No error."));

    // tray popup: status, update offer and progress (relayed from the updater).
    QObject* systray = app.window_root(app.systray_window());
    ASSERT_TRUE(QMetaObject::invokeMethod(systray, "setStatus", Q_ARG(QString, "syncing"),
        Q_ARG(QString, QString()), Q_ARG(QString, QString())));
    // With the last two arguments empty, the text depends on the first one alone.
    EXPECT_EQ(
        text_of(d.find(app.systray_window(), "statusText")), QStringLiteral("Synchronizing..."));
    ASSERT_TRUE(QMetaObject::invokeMethod(systray, "setStatus", Q_ARG(QString, "syncing"),
        Q_ARG(QString, "conflicted"), Q_ARG(QString, QString())));
    EXPECT_EQ(text_of(d.find(app.systray_window(), "statusText")),
        QStringLiteral("Some files are in conflict"));
    // Emitted on the updater and not on the popup, so the relay between them is covered too. The
    // same holds for the progress below.
    Q_EMIT d.manager().updater().updateAvailable();
    EXPECT_TRUE(wait_until([&] {
        return d.find(app.systray_window(), "updateBanner")->property("visible").toBool();
    }));
    // 42 is exact as a double, so the comparison with 42.0 below needs no tolerance.
    Q_EMIT d.manager().updater().updateProgress(42);
    EXPECT_TRUE(wait_until([&] {
        return d.find(app.systray_window(), "updateProgress")->property("value").toDouble() == 42.0;
    }));

    // Direct Transfer and tasks.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        app.window_root(app.direct_transfer_window()), "setEngine", Q_ARG(QString, uid)));
    EXPECT_EQ(
        d.find(app.direct_transfer_window(), "directTransfer")->property("engineUid").toString(),
        uid);
    QObject* tasks = app.window_root(app.task_manager_window());
    ASSERT_TRUE(QMetaObject::invokeMethod(tasks, "setEngine", Q_ARG(QString, uid)));
    ASSERT_TRUE(QMetaObject::invokeMethod(tasks, "setSection", Q_ARG(int, 0)));
    EXPECT_EQ(
        d.find(app.task_manager_window(), "taskManager")->property("engineUid").toString(), uid);
    QObject* refresh = d.find(app.task_manager_window(), "refresh");
    // The item's properties are read and written next, which a null pointer would not survive.
    ASSERT_NE(refresh, nullptr);
    EXPECT_EQ(refresh->property("height").toInt(), 0);
    refresh->setProperty("height", 30);
    EXPECT_EQ(refresh->property("height").toInt(), 30);

    EXPECT_THAT(d.warnings(), IsEmpty());
}

// Invoking a signal by its name emits it as the QML would. The update request is not emitted:
// disconnect() returns true only if that connection existed, which proves the wiring without
// starting an update. It also removes the connection, so it has to stay the last step.
TEST(RootSignals, EveryQmlSignalReachesItsSlot)
{
    Desktop d(true);
    Application& app = d.start();
    const QString uid = QString::fromLatin1(EngineFixture::UID);
    // Checked before getLastFiles is emitted below, which replaces this uid.
    EXPECT_EQ(app.last_files_uid(), uid) << "the first account's files are loaded at start";

    ASSERT_TRUE(QMetaObject::invokeMethod(
        app.window_root(app.conflicts_window()), "changed", Q_ARG(QString, "other")));
    // "other" is not the uid of the account, so the match shows that the argument arrived and not
    // that an earlier value was kept. "second" below serves the same purpose.
    EXPECT_EQ(app.conflicts_uid(), QStringLiteral("other"));

    QObject* systray = app.window_root(app.systray_window());
    ASSERT_TRUE(QMetaObject::invokeMethod(systray, "getLastFiles", Q_ARG(QString, "second")));
    EXPECT_EQ(app.last_files_uid(), QStringLiteral("second"));

    // The tray's update request goes to the bridge (the update itself runs
    // on the updater's thread, tested with the updater).
    EXPECT_TRUE(QObject::disconnect(
        systray, SIGNAL(appUpdate(QString)), &app.api(), SLOT(app_update(QString))));
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- language

// A home folder of its own, for the tests that start the program twice.
class Home
{
public:
    // Prepares the folder and the options before a test builds its first Manager. Taking the
    // recorded messages empties the list, so that the check for warnings at the end of a test does
    // not count those of earlier tests.
    Home()
    {
        QDir().mkpath(m_home.file(QStringLiteral(".quarmo-ferrow")));
        Options::Environment env;
        env.home = m_home.path();
        m_options = std::make_unique<Options::Scoped>(env);
        QtMessages::instance().take();
    }

private:
    // Declared before the options, so it is destroyed after them: the folder is still there while
    // the options scope ends.
    TempHome m_home;
    std::unique_ptr<Options::Scoped> m_options;
};

// Each block builds a manager and an application of its own over the same home, so the second one
// can know the language only from what the first one stored.
TEST(Language, TheChosenLanguageIsStoredAndComesBackAtTheNextStart)
{
    Home home;
    {
        Manager manager;
        ManagerTestAccess::set_metrics_chosen(manager, true);
        Application app(manager);
        QSignalSpy changed(&app.translator(), &Translator::languageChanged);
        EXPECT_TRUE(app.translator().try_set_language(QStringLiteral("fr")));
        // One switch gives exactly one signal.
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(manager.get_config(QStringLiteral("locale")), QStringLiteral("fr"));
        // The QML follows at once through the translator's property.
        QObject* tab = app.settings_window()->findChild<QObject*>(QStringLiteral("aboutTab"));
        // The window was loaded in English and is not loaded again: the binding has to follow the
        // translator.
        EXPECT_EQ(text_of(tab), QStringLiteral("À propos"));
        // Stopped explicitly, before the scope ends. The application, declared after the manager,
        // is then destroyed first.
        manager.stop();
    }
    {
        Manager manager;
        ManagerTestAccess::set_metrics_chosen(manager, true);
        Application app(manager);
        EXPECT_EQ(app.translator().current_language(), QStringLiteral("fr"));
        EXPECT_EQ(app.current_language(), QStringLiteral("Français"));
        // CHUNK_SIZE is a text made at the start, so this also shows that the language was
        // restored before the context was filled: "20.0 MiB" becomes "20,0 Mio", with the decimal
        // comma and the French unit.
        EXPECT_EQ(app.app_engine()->rootContext()->contextProperty(QStringLiteral("CHUNK_SIZE")),
            QStringLiteral("20,0 Mio"))
            << "sizes are written as the language writes numbers";
        manager.stop();
    }
    EXPECT_THAT(Desktop::qt_warnings(), IsEmpty());
}

TEST(Language, AForcedLanguageWinsOverTheStoredOneAndIsStored)
{
    Home home;
    {
        // This first manager only stores a language, so that the forced one has something
        // different to win over.
        Manager manager;
        manager.set_config(QStringLiteral("locale"), Value(QStringLiteral("en")));
        manager.stop();
    }
    // As the command line or a config.ini gives it, before the manager is built.
    options().set(QStringLiteral("force_locale"), QStringLiteral("fr"), Setter::Cli);
    Manager manager;
    ManagerTestAccess::set_metrics_chosen(manager, true);
    Application app(manager);
    EXPECT_EQ(app.translator().current_language(), QStringLiteral("fr"));
    // The stored "en" has been replaced, so the forced language is more than a setting for this
    // run.
    EXPECT_EQ(manager.get_config(QStringLiteral("locale")), QStringLiteral("fr"));
    manager.stop();
    EXPECT_THAT(Desktop::qt_warnings(), IsEmpty());
}

// The second run is the delicate one. English equals the option's default, so code that took a
// default value for "not forced" would leave "fr" stored, and both the second and the third run
// would show French.
TEST(Language, EachForcedRunShowsItsLanguageAndTheLastOneStaysChosen)
{
    TempHome home;
    QDir().mkpath(home.file(QStringLiteral(".quarmo-ferrow")));
    // A run forced to French, one forced to English (the option's own
    // default), then one without: French, English, English.
    const struct
    {
        // Null means that the option is not touched in that run.
        const char* forced;
        const char* shown;
    } runs[] = { { "fr", "fr" }, { "en", "en" }, { nullptr, "en" } };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.forced ? run.forced : "not forced");
        // Each run starts from the options of a new process.
        Options::Environment env;
        env.home = home.path();
        // Declared before the manager and the application, so it outlives both. When it ends with
        // the run, the forced language goes with it, and only what was stored in the home reaches
        // the next run.
        Options::Scoped scoped(env);
        if (run.forced)
            options().set(
                QStringLiteral("force_locale"), QString::fromLatin1(run.forced), Setter::Cli);
        Manager manager;
        ManagerTestAccess::set_metrics_chosen(manager, true);
        Application app(manager);
        // What is shown and what is stored are checked in each run, since the next run depends on
        // the second.
        EXPECT_EQ(app.translator().current_language(), QString::fromLatin1(run.shown));
        EXPECT_EQ(manager.get_config(QStringLiteral("locale")), QString::fromLatin1(run.shown));
        manager.stop();
    }
    EXPECT_THAT(Desktop::qt_warnings(), IsEmpty());
}

TEST(Language, TheSettingsLanguageChoiceChangesEveryWindowAtOnceAndIsKept)
{
    Home home;
    {
        Manager manager;
        ManagerTestAccess::set_metrics_chosen(manager, true);
        Application app(manager);
        QObject* choice
            = app.settings_window()->findChild<QObject*>(QStringLiteral("languageChoice"));
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(choice->property("currentText").toString(), QStringLiteral("English"));
        // Starts at -1, so that both a call that fails and a language that is not in the list stop
        // at the assertion below.
        int french = -1;
        QMetaObject::invokeMethod(
            choice, "find", Q_RETURN_ARG(int, french), Q_ARG(QString, QStringLiteral("Français")));
        ASSERT_GE(french, 0);
        // As a click on the list's entry does.
        choice->setProperty("currentIndex", french);
        // Setting currentIndex from code does not emit activated, which a combo box keeps for a
        // choice made by the user. It has to be emitted here for the language to change.
        QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, french));
        EXPECT_EQ(app.translator().current_language(), QStringLiteral("fr"));
        QObject* tab = app.settings_window()->findChild<QObject*>(QStringLiteral("aboutTab"));
        EXPECT_EQ(text_of(tab), QStringLiteral("À propos"));
        // Looked up in another window than the one the choice was made in, to show that the change
        // is not limited to the settings.
        QObject* running = app.window_root(app.direct_transfer_window())
                               ->findChild<QObject*>(QStringLiteral("runningTab"));
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(text_of(running), QStringLiteral("En cours"));
        EXPECT_EQ(manager.get_config(QStringLiteral("locale")), QStringLiteral("fr"));

        int english = -1;
        QMetaObject::invokeMethod(
            choice, "find", Q_RETURN_ARG(int, english), Q_ARG(QString, QStringLiteral("English")));
        choice->setProperty("currentIndex", english);
        QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, english));
        // The same tab object as before: its text goes back to English in place.
        EXPECT_EQ(text_of(tab), QStringLiteral("About"));
        EXPECT_EQ(manager.get_config(QStringLiteral("locale")), QStringLiteral("en"));
        // French is chosen once more, so that the next start has something other than the default
        // to restore. currentIndex still points to English here, so the language has to come from
        // the argument of the signal.
        QMetaObject::invokeMethod(choice, "activated", Q_ARG(int, french));
        manager.stop();
    }
    {
        Manager manager;
        ManagerTestAccess::set_metrics_chosen(manager, true);
        Application app(manager);
        EXPECT_EQ(app.translator().current_language(), QStringLiteral("fr"));
        QObject* choice
            = app.settings_window()->findChild<QObject*>(QStringLiteral("languageChoice"));
        ASSERT_NE(choice, nullptr);
        // The list has to show the restored language too, and not only the translator.
        EXPECT_EQ(choice->property("currentText").toString(), QStringLiteral("Français"));
        manager.stop();
    }
    EXPECT_THAT(Desktop::qt_warnings(), IsEmpty());
}

TEST(Language, EveryEnglishTextHasItsFrenchOne)
{
    // Returns the keys of one translation table and checks on the way that none of its texts is
    // blank. A file that cannot be read or parsed gives an empty list.
    const auto keys = [](const char* name) {
        QFile file(QDir(QStringLiteral(QFERROW_DATA_DIR))
                       .filePath(QStringLiteral("i18n/%1").arg(QString::fromLatin1(name))));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        QStringList list = table.keys();
        for (const QString& key : list)
            EXPECT_FALSE(table.value(key).toString().trimmed().isEmpty())
                << name << " " << key.toStdString();
        return list;
    };
    const QStringList english = keys("i18n.json");
    const QStringList french = keys("i18n-fr.json");
    // Two empty tables would agree with each other, so the comparison means something only once
    // the English one is known to be full.
    ASSERT_GT(english.size(), 300);
    QStringList missing;
    for (const QString& key : english) {
        if (!french.contains(key))
            missing << key;
    }
    EXPECT_THAT(missing, IsEmpty());
    // The other direction: a French key with no English one is a leftover or a misspelling that
    // the first loop cannot see.
    QStringList extra;
    for (const QString& key : french) {
        if (!english.contains(key))
            extra << key;
    }
    EXPECT_THAT(extra, IsEmpty());
}

// ----------------------------------------------------------------- features

TEST(Features, SynchronisationSwitchedByTheUserAsksForOneRestart)
{
    Desktop d(true);
    Application& app = d.start();
    Manager& manager = d.manager();
    // The spies are connected before the switch, because they do not record what was emitted
    // earlier.
    QSignalSpy restart(&manager, &Manager::restartNeeded);
    QSignalSpy shown(&app, &Application::featureStateChanged);

    manager.set_feature_state(QStringLiteral("synchronization"), true);
    EXPECT_EQ(restart.count(), 1);
    EXPECT_TRUE(manager.restart_needed());
    EXPECT_TRUE(d.fixture().engine().is_paused()) << "the accounts are suspended";
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(shown.at(0).at(0).toString(), QStringLiteral("synchronization"));
    // The signal carries the name of the feature first and its new state second.
    EXPECT_TRUE(shown.at(0).at(1).toBool());

    // The server now asks for the opposite: the user's choice holds, nothing moves.
    d.fixture().remote_server().set_configuration(
        QJsonObject { { "feature", QJsonObject { { "synchronization", false } } } });
    // The restart asked for is said in a box, once.
    BoxDriver boxes;
    // The answer is queued before the polls, because a box that waits for its user would otherwise
    // hold up the test.
    boxes.then(BoxDriver::escape());
    manager.server_config_updater().poll();
    // A second poll with the same answer from the server, to show that it neither asks again nor
    // moves the feature.
    manager.server_config_updater().poll();
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.wait_done());
    // Another turn of the events once the box is closed, so that a second box still waiting to
    // open would be counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.seen().size(), 1);
    EXPECT_EQ(boxes.unanswered(), 0);
    EXPECT_TRUE(feature().synchronization());
    // Still the one from the user's switch: the polls added none.
    EXPECT_EQ(restart.count(), 1);
    EXPECT_EQ(shown.count(), 1);
    // Only the restart box's own log line.
    for (const QString& warning : d.warnings())
        EXPECT_TRUE(warning.startsWith(d.app().translate(
            QStringLiteral("RESTART_NEEDED_MSG"), { QStringLiteral("Quarmo Ferrow") })))
            << warning.toStdString();
}

TEST(Features, TheSameServerConfigurationPolledTwiceChangesNothing)
{
    Desktop d(true);
    Application& app = d.start();
    Manager& manager = d.manager();
    QSignalSpy restart(&manager, &Manager::restartNeeded);
    QSignalSpy shown(&app, &Application::featureStateChanged);
    QSignalSpy announced(&manager, &Manager::featureUpdate);

    d.fixture().remote_server().set_configuration(
        QJsonObject { { "feature", QJsonObject { { "direct_edit", false } } } });
    ServerOptionsUpdater& poller = manager.server_config_updater();
    poller.poll();
    poller.poll();
    QCoreApplication::processEvents();
    // A lower bound, because the manager may announce more often than it is polled. What has to be
    // exact is the application's own signal, counted below.
    EXPECT_GE(announced.count(), 2) << "the manager tells every poll";
    EXPECT_FALSE(feature().direct_edit());
    ASSERT_EQ(shown.count(), 1) << "only the change is acted on";
    EXPECT_EQ(shown.at(0).at(0).toString(), QStringLiteral("direct_edit"));
    EXPECT_EQ(restart.count(), 0);

    // The server switches synchronisation after the first run: one restart,
    // though both the poller and the application see the change.
    d.fixture().remote_server().set_configuration(QJsonObject {
        { "feature", QJsonObject { { "direct_edit", false }, { "synchronization", true } } } });
    BoxDriver boxes;
    boxes.then(BoxDriver::escape());
    poller.poll();
    poller.poll();
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.wait_done());
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.seen().size(), 1) << "one restart box";
    EXPECT_TRUE(feature().synchronization());
    EXPECT_EQ(restart.count(), 1);
    // Four polls and two changes: one signal for direct_edit and one for synchronization.
    EXPECT_EQ(shown.count(), 2);
    // Only the restart box's own log line.
    for (const QString& warning : d.warnings())
        EXPECT_TRUE(warning.startsWith(d.app().translate(
            QStringLiteral("RESTART_NEEDED_MSG"), { QStringLiteral("Quarmo Ferrow") })))
            << warning.toStdString();
}

// ----------------------------------------------------------------- progress

TEST(Progress, AChunkedUploadReportsOnTheGuiThreadWithItsExport)
{
    Desktop d(true);
    // Set before the start and the upload. With chunks of 1 MiB, the file of 3 MiB and 17 bytes
    // below makes three full chunks and a last one of 17 bytes, so the uneven end is covered too.
    options().assign("chunk_limit", 1);
    options().assign("chunk_size", 1);
    qmfake::FakeServer& server = d.fixture().remote_server();
    server.create_folder(WS);
    server.register_root(WS, QString::fromLatin1(EngineFixture::USER));
    // The item id exists only once the folder does, hence the order of these calls.
    const QString parent = server.fs_item_id(WS);
    Application& app = d.start();

    QList<QVariantMap> reports;
    std::atomic<bool> off_thread { false };
    // With the application as context object, a signal emitted on the upload's thread is queued
    // and the lambda runs on the application's thread. That is why the list of reports needs no
    // lock.
    QObject::connect(&app, &Application::progressReported, &app, [&](const QVariantMap& action) {
        off_thread = off_thread || QThread::currentThread() != app.thread();
        reports << action;
    });
    const QString path = d.fixture().home().write(
        QStringLiteral("big.bin"), QByteArray(3 * 1024 * 1024 + 17, 'x'));
    Remote* remote = d.fixture().engine().remote();
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->reporter(), static_cast<ActionReporter*>(&app));

    std::atomic<bool> done { false };
    // A plain string is enough: the worker writes it and this thread reads it after the join.
    std::string failure;
    std::thread worker([&] {
        // An exception that leaves a thread's function ends the whole process, so it is turned
        // into a text that the test can report.
        try {
            remote->stream_file(parent, path);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Set after a failure as well, so that the wait below ends at once and does not run into
        // its 60 seconds.
        done = true;
    });
    // Waits on the flag before joining: a join alone would block this thread, and with it the
    // delivery of the queued reports.
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 60000));
    worker.join();
    ASSERT_EQ(failure, "");
    // The upload can be over while its reports are still in the event queue, so they are waited
    // for separately.
    EXPECT_TRUE(wait_until([&] { return !reports.isEmpty(); }));
    QCoreApplication::processEvents();

    EXPECT_FALSE(off_thread.load());
    bool upload_seen = false;
    for (const QVariantMap& report : reports) {
        EXPECT_TRUE(report.contains(QStringLiteral("uid")));
        // Other actions may report during the same time, so at least one upload is asked for, and
        // each upload has to name the file.
        if (report.value(QStringLiteral("action_type")).toString() == QLatin1String("Upload")) {
            upload_seen = true;
            EXPECT_EQ(report.value(QStringLiteral("name")).toString(), QStringLiteral("big.bin"));
        }
    }
    EXPECT_TRUE(upload_seen);
    EXPECT_THAT(d.warnings(), IsEmpty());
}

TEST(Progress, TheApplicationLeavesTheServerClientsWithIt)
{
    Desktop d(true);
    d.start();
    Remote* remote = d.fixture().engine().remote();
    ASSERT_NE(remote, nullptr);
    // Checked before the application stops, so that the null below is known to be a change.
    EXPECT_NE(remote->reporter(), nullptr);
    d.stop_application();
    // The client belongs to the engine and is still alive. A reporter left in it would be called
    // on a destroyed application by the next transfer.
    EXPECT_EQ(remote->reporter(), nullptr);
    EXPECT_EQ(d.manager().application(), nullptr);
}

// An engine may stop after the application went (a test, an embedder): what
// it then tells the windows must reach nothing, not a destroyed application.
TEST(Progress, AnEngineThatOutlivesTheApplicationCallsIntoNothing)
{
    Desktop d(true);
    d.start();
    Engine& engine = d.fixture().engine();
    d.stop_application();
    // Emitted by hand, from the engine and from its database object. A direct connection left
    // behind would be called right here, a queued one in processEvents() below.
    Q_EMIT engine.syncCompleted();
    Q_EMIT engine.newSyncEnded({});
    Q_EMIT engine.started();
    Q_EMIT engine.dao().transferUpdated();
    Q_EMIT engine.dao().directTransferUpdated();
    Q_EMIT engine.dao().sessionUpdated(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(d.manager().application(), nullptr);
}

// ----------------------------------------------------------------- quit

TEST(Quit, WindowsGoFirstAndTheManagerStopsLast)
{
    Desktop d(true);
    Application& app = d.start();
    QStringList order;
    // destroyed is emitted while the QML engine is being deleted, so the entry marks the moment
    // the windows are really gone and not the request to close them.
    QObject::connect(app.app_engine(), &QObject::destroyed, [&] { order << "windows"; });
    QObject::connect(&d.manager(), &Manager::stopped, [&] { order << "manager"; });
    // A timer of 0 ms fires once exec() runs its loop. Called directly, exit_app() would come
    // before there is a loop to leave.
    QTimer::singleShot(0, &app, &Application::exit_app);
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(order, (QStringList { "windows", "manager" }));
    EXPECT_TRUE(state().about_to_quit());
    EXPECT_EQ(app.app_engine(), nullptr);
    // The quitting state is shared by the whole process, so without this the tests that follow
    // would start in an application about to quit.
    state().reset();
    EXPECT_THAT(d.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- screenshots

TEST(Screenshots, EveryPictureShowsItsWindow)
{
    TempHome out;
    // Drops the messages of earlier tests, so that the last check counts those of the rendering
    // alone.
    QtMessages::instance().take();
    const QStringList written = render_screenshots(out.file(QStringLiteral("screenshots")));
    // The five windows, the tray icons' sheet, the Direct Transfer dialog,
    // both new-folder frames, the consent dialog and a prompt; the settings'
    // Features, Sync and Advanced sections and the tasks window with tasks;
    // the synchronised-folders dialog: its tree, no roots, synchronising; the
    // certificate prompt; the Direct Transfer window with a running session
    // and the settings' About section; in French, both Direct Transfer tabs,
    // the five settings sections, the Direct Transfer, new-folder and consent
    // dialogs, the popup and the conflicts window.
    EXPECT_EQ(written.size(), 15 + 3 + 1 + 2 + 2 + 5 + 3 + 2)
        << written.join(QLatin1Char(' ')).toStdString();
    // The sum above comes to 33 pictures. Each is read back from its file, so the check covers
    // what was saved and not what was held in memory.
    for (const QString& path : written)
        EXPECT_TRUE(is_drawn(QImage(path))) << path.toStdString();
    EXPECT_THAT(Desktop::qt_warnings(), IsEmpty());
}
