// The bridge's settings, disk-usage, server-page and task slots against a
// real manager, engine and the fake server, and the settings and tasks
// windows in a real QML engine (offscreen, every QML warning collected): the
// disk bar, the features, the server interface, the proxy, the pairs still
// retried, the task list as the window shows it, and the review-task worker
// offering a refresh from its own thread.
#include <functional>
#include <thread>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/workflow.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/ferrow_systray_icon.h"
#include "qferrow/gui/tasks_model.h"
#include "qferrow/manager.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/state.h"
#include "qferrow/translator.h"
#include "qferrow/updater/updater.h"
#include "support/log_capture.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const QString UID = QString::fromLatin1(EngineFixture::UID);
const QString USER = QString::fromLatin1(EngineFixture::USER);
const QString WS = QStringLiteral("/default-domain/workspaces/ws");
const QString AHEAD = QStringLiteral("2099-01-31T17:00:00.000000+0000");

struct Opened
{
    QStringList paths;
};

class RecordingIntegration : public AbstractOSIntegration
{
public:
    explicit RecordingIntegration(std::shared_ptr<Opened> opened)
        : m_opened(std::move(opened))
    { }

protected:
    void do_open_local_file(const QString& path, bool) override { m_opened->paths << path; }

private:
    std::shared_ptr<Opened> m_opened;
};

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Workflow::clear_user_task_list();
        set_os_integration_factory(
            [opened = opened](Manager*) { return std::make_unique<RecordingIntegration>(opened); });
    }
    void TearDown() override
    {
        d.reset();
        set_os_integration_factory({});
        Workflow::clear_user_task_list();
    }

    Desktop& desktop(bool with_account = true)
    {
        d = std::make_unique<Desktop>(with_account);
        return *d;
    }

    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    std::unique_ptr<Desktop> d;
};

using Messages = std::vector<std::pair<QString, QString>>;

Messages messages_of(const QSignalSpy& spy)
{
    Messages messages;
    for (const QList<QVariant>& args : spy)
        messages.emplace_back(args.at(0).toString(), args.at(1).toString());
    return messages;
}

// An item of the window by name, among the visual children too (what a
// Repeater makes is found only there).
QQuickItem* find_item(QWindow* window, const QString& name)
{
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = search(child))
                return found;
        }
        return nullptr;
    };
    return search(static_cast<QQuickWindow*>(window)->contentItem());
}

} // namespace

// ----------------------------------------------------------------- disk usage

TEST(DiskBar, NoSegmentIsNarrowerThanTenAndTheirSumStays)
{
    using Shares = QMLFerrowApi::DiskShares;
    struct Case
    {
        Shares given;
        Shares expected;
    };
    // free, used without the synchronised files, synchronised files.
    const Case cases[] = {
        { { 2, 30, 68 }, { 10, 26, 64 } },
        { { 3, 12, 85 }, { 10, 10, 80 } },
        { { 1, 4, 95 }, { 10, 10, 80 } },
        { { 50, -5, 55 }, { 42.5, 10, 47.5 } },
        { { 5, 5, 90 }, { 10, 10, 80 } }, // equal shares: free first
        { { 20, 30, 50 }, { 20, 30, 50 } },
    };
    for (const Case& c : cases) {
        const Shares result = QMLFerrowApi::balance_percents(c.given);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_DOUBLE_EQ(result[i], c.expected[i])
                << c.given[0] << "," << c.given[1] << "," << c.given[2] << " at " << i;
    }
}

TEST_F(SettingsTest, TheDiskBarHasThreeSegmentsOrNoneWhenTheVolumeTellsNoSize)
{
    Desktop& dk = desktop();
    QMLFerrowApi& api = dk.start().api();
    const QString folder = dk.fixture().local_folder();

    const QVariantList widths = api.get_disk_space_info_to_width(UID, folder, 100);
    ASSERT_EQ(widths.size(), 3);
    double sum = 0;
    for (const QVariant& width : widths) {
        EXPECT_GE(width.toDouble(), 10.0);
        sum += width.toDouble();
    }
    EXPECT_NEAR(sum, 100.0, 1e-9);
    EXPECT_THAT(api.get_disk_space_info_to_width(QStringLiteral("nobody"), folder, 100), IsEmpty());
    EXPECT_EQ(api.get_ferrow_disk_space(UID), QStringLiteral("0.0 B"));
    EXPECT_FALSE(api.get_free_disk_space(folder).isEmpty());

    // /proc reports neither used nor free space.
    const DiskSpace proc = disk_space(QStringLiteral("/proc"));
    if (proc.used != 0 || proc.free != 0)
        GTEST_SKIP() << "/proc tells a size here";
    EXPECT_THAT(api.get_disk_space_info_to_width(UID, QStringLiteral("/proc"), 100), IsEmpty());
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- settings

TEST_F(SettingsTest, TheFeaturesAreListedInTheirOrderAndSwitchedFromTheSection)
{
    Desktop& dk = desktop(false);
    Application& app = dk.start();
    const QVariantList list = app.api().get_features_list();
    QStringList rows;
    for (const QVariant& entry : list)
        rows << entry.toStringList().join(QLatin1Char('|'));
    EXPECT_THAT(rows,
        ElementsAre("Auto Update|auto_update|FEATURE_AUTO_UPDATE",
            "Synchronization|synchronization|FEATURE_SYNCHRONIZATION",
            "Direct Edit|direct_edit|FEATURE_DIRECT_EDIT",
            "Direct Transfer|direct_transfer|FEATURE_DIRECT_TRANSFER",
            "Document Type Selection|document_type_selection|FEATURE_DOCUMENT_TYPE_SELECTION",
            "Tasks Management|tasks_management|FEATURE_TASKS_MANAGEMENT", "S3|s3|FEATURE_S3"));

    // The section's switch follows the flag, and switches it.
    QObject* toggle = find_item(app.settings_window(), QStringLiteral("feature_direct_edit"));
    ASSERT_NE(toggle, nullptr);
    const bool was = feature().direct_edit();
    EXPECT_EQ(toggle->property("checked").toBool(), was);
    EXPECT_NE(
        find_item(app.settings_window(), QStringLiteral("feature_tasks_management")), nullptr);
    EXPECT_EQ(find_item(app.settings_window(), QStringLiteral("feature_s3")), nullptr)
        << "the server's to choose";
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    EXPECT_TRUE(wait_until([&] { return feature().direct_edit() != was; }));
    EXPECT_EQ(toggle->property("checked").toBool(), !was);
    dk.manager().set_feature_state(QStringLiteral("direct_edit"), was);
    EXPECT_TRUE(wait_until([&] { return toggle->property("checked").toBool() == was; }));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(SettingsTest, TheServerInterfaceDecidesThePagesAndAnUnknownAccountIsRefused)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    Engine& engine = dk.fixture().engine();
    const QString server = engine.server_url();
    QSignalSpy messages(&api, &QMLFerrowApi::setMessage);
    QSignalSpy changed(&engine, &Engine::uiChanged);

    EXPECT_FALSE(api.set_server_ui(QStringLiteral("nobody"), QStringLiteral("web")));
    EXPECT_EQ(messages_of(messages),
        (Messages { { QStringLiteral("CONNECTION_UNKNOWN"), QStringLiteral("error") } }));

    struct Case
    {
        const char* ui;
        QString document;
        QString task;
    };
    const Case cases[] = {
        { "jsf", server + QStringLiteral("qmdoc/default/b/view_documents"),
            server + QStringLiteral("tasks/default/t1/view_documents") },
        { "web", server + QStringLiteral("ui#!/doc/b"), server + QStringLiteral("ui#!/tasks/t1") },
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(api.set_server_ui(UID, QString::fromLatin1(c.ui)));
        // The id after the last "#".
        EXPECT_EQ(api.get_remote_document_url(UID, QStringLiteral("x#a#b")), c.document) << c.ui;
        opened->paths.clear();
        api.open_remote_document(UID, QStringLiteral("a#b"), QStringLiteral("/ws/b.txt"));
        api.display_pending_task(UID, QStringLiteral("t1"), QString());
        EXPECT_EQ(opened->paths, (QStringList { c.document, c.task })) << c.ui;
    }
    EXPECT_EQ(changed.size(), 2);
    EXPECT_FALSE(api.set_server_ui(UID, QStringLiteral("classic")));
    EXPECT_EQ(changed.size(), 2);

    // The Sync section's buttons say and choose the same.
    QObject* jsf = dk.find(app.settings_window(), "serverUiJsf");
    ASSERT_NE(jsf, nullptr);
    QMetaObject::invokeMethod(app.window_root(app.settings_window()), "setSection", Q_ARG(int, 2));
    EXPECT_TRUE(wait_until([&] {
        return dk.find(app.settings_window(), "serverUiWeb")->property("checked").toBool();
    }));
    QMetaObject::invokeMethod(jsf, "clicked");
    EXPECT_TRUE(wait_until([&] {
        return api.get_remote_document_url(UID, QStringLiteral("b")) == cases[0].document;
    }));
    EXPECT_THAT(dk.warnings(), ElementsAre("Unknown server interface 'classic': unchanged"));
}

TEST_F(SettingsTest, AProxyIsAppliedOnlyWhenItCanBeUsedAndItsPasswordIsNeverShown)
{
    {
        Desktop& dk = desktop();
        QMLFerrowApi& api = dk.start().api();
        QSignalSpy messages(&api, &QMLFerrowApi::setMessage);
        EXPECT_FALSE(api.set_proxy_settings(QStringLiteral("Automatic"), QString(),
            QStringLiteral("file://") + dk.fixture().home().file(QStringLiteral("missing.pac"))));
        // Nothing listens on port 1: the account's server cannot be reached through it.
        EXPECT_FALSE(api.set_proxy_settings(
            QStringLiteral("Manual"), QStringLiteral("http://127.0.0.1:1"), QString()));
        EXPECT_EQ(messages_of(messages),
            (Messages { { QStringLiteral("PROXY_NO_PAC_FILE"), QStringLiteral("error") },
                { QStringLiteral("PROXY_INVALID"), QStringLiteral("error") } }));
        EXPECT_EQ(dk.manager().proxy()->category(), QStringLiteral("System"));
        EXPECT_TRUE(api.set_proxy_settings(QStringLiteral("None"), QString(), QString()));
        EXPECT_EQ(messages_of(messages).back(),
            std::make_pair(QStringLiteral("PROXY_APPLIED"), QStringLiteral("success")));
        EXPECT_EQ(QJsonDocument::fromJson(api.get_proxy_settings().toUtf8()).object(),
            (QJsonObject { { "config", "None" }, { "pac_url", QJsonValue::Null },
                { "url", QJsonValue::Null } }));
    }

    // Without an account nothing can refuse it.
    Desktop& dk = desktop(false);
    QMLFerrowApi& api = dk.start().api();
    const QString address = QStringLiteral("http://me:s3cret@proxy.example:3128");
    ASSERT_TRUE(api.set_proxy_settings(QStringLiteral("Manual"), address, QString()));
    const QJsonObject shown = QJsonDocument::fromJson(api.get_proxy_settings().toUtf8()).object();
    EXPECT_EQ(shown.value(QStringLiteral("url")).toString(),
        QStringLiteral("http://me:********@proxy.example:3128"));
    // Applied again as the window shows it: the password stays.
    ASSERT_TRUE(api.set_proxy_settings(
        QStringLiteral("Manual"), shown.value(QStringLiteral("url")).toString(), QString()));
    const auto* manual = dynamic_cast<const ManualProxy*>(dk.manager().proxy().get());
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->url(), address);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(SettingsTest, APairStillRetriedCountsAsSyncingAndOnlyOnesGivenUpAreErrors)
{
    Desktop& dk = desktop();
    QMLFerrowApi& api = dk.start().api();
    Engine& engine = dk.fixture().engine();
    ASSERT_EQ(options().get_int(QStringLiteral("max_errors")), 3);
    const int before = api.get_syncing_count(UID);
    for (int errors : { 2, 3, 4 }) {
        const QString name = QStringLiteral("errors %1.txt").arg(errors);
        dk.fixture().home().write(QStringLiteral("Quarmo Ferrow/") + name, QByteArray("x"));
        const qint64 id = engine.dao().insert_local_state(
            FileInfo(engine.local_folder(), name, false, QDateTime::currentDateTimeUtc()),
            QString());
        DocPair pair = *engine.dao().get_state_from_id(id);
        engine.dao().increase_error(
            pair, QStringLiteral("Server unreachable"), std::nullopt, errors);
    }
    EXPECT_EQ(api.get_syncing_count(UID), before + 2);
    const QVariantList errors = api.get_errors(UID);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.front().toMap().value(QStringLiteral("name")).toString(), "errors 4.txt");

    api.suspend(false);
    EXPECT_TRUE(api.is_paused());
    api.suspend(true);
    EXPECT_FALSE(api.is_paused());
}

// ----------------------------------------------------------------- review tasks

TEST(TaskDetails, TheTextIsReadAsJsonFirst)
{
    TasksModel model([](const QString& label, const QStringList&) { return label; });
    const QString details = model.details(
        { { "directive", "Review" }, { "name", QStringLiteral("Director's \"cut\".pdf") },
            { "workflowModelName", "Serial" }, { "dueDate", AHEAD } });
    // get_text needs no account: any bridge reads it.
    Desktop d;
    QMLFerrowApi& api = d.start().api();
    EXPECT_EQ(
        api.get_text(details, QStringLiteral("name")), QStringLiteral("Director's \"cut\".pdf"));
    EXPECT_EQ(api.get_text(details, QStringLiteral("wf_name")), QStringLiteral("Review"));
    EXPECT_EQ(api.get_text(details, QStringLiteral("missing")), QString());
    EXPECT_EQ(api.get_text(QString(), QStringLiteral("name")), QString());
    // The older single-quoted form still reads.
    EXPECT_EQ(api.get_text(QStringLiteral("{'name': 'plan.pdf', 'n': 3}"), QStringLiteral("name")),
        QStringLiteral("plan.pdf"));
    EXPECT_EQ(api.get_text(QStringLiteral("{'name': 'plan.pdf', 'n': 3}"), QStringLiteral("n")),
        QString());
    EXPECT_TRUE(api.text_red(QStringLiteral("Due: 2 days ago")));
    EXPECT_FALSE(api.text_red(QStringLiteral("Due: in 2 days")));
}

TEST_F(SettingsTest, TheTasksWindowListsTheServersTasksWithTheirDocumentsTitles)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString cut = server.create_file(WS + QStringLiteral("/Director's cut.pdf"), "pdf");
    const QString gone = server.create_file(WS + QStringLiteral("/gone.txt"), "x");
    const QString own = server.create_task(
        { { "documents", QJsonArray { cut } }, { "actors", QJsonArray { USER } },
            { "dueDate", AHEAD }, { "workflowModelName", "SerialDocumentReview" },
            { "directive", "wf.serialDocumentReview.AcceptReject" } });
    server.create_task({ { "documents", QJsonArray { gone } },
        { "actors", QJsonArray { QStringLiteral("user:jdoe"), USER } }, { "dueDate", AHEAD },
        { "workflowModelName", "parallelDocumentReview" } });
    server.remove(gone);

    const QVariantList tasks = api.get_Tasks_list(UID, false, true);
    ASSERT_EQ(tasks.size(), 2);
    const QVariantMap first = tasks[0].toMap();
    const QVariantMap second = tasks[1].toMap();
    EXPECT_EQ(first.value("id").toString(), own);
    EXPECT_EQ(first.value("name").toString(), QStringLiteral("Director's cut.pdf"));
    EXPECT_EQ(
        first.value("workflowModelName").toString(), QStringLiteral("Serial Document Review"));
    EXPECT_EQ(first.value("directive").toString(),
        Translator::get(QStringLiteral("VALIDATE_DOCUMENT"), { QString() }));
    EXPECT_EQ(second.value("name").toString(), QStringLiteral("Unknown Document"));
    EXPECT_EQ(
        second.value("workflowModelName").toString(), QStringLiteral("parallel Document Review"));
    EXPECT_EQ(api.last_task_list(), QMLFerrowApi::task_list_text(tasks));
    EXPECT_EQ(api.get_Tasks_list(QStringLiteral("nobody"), false, true), QVariantList());
    EXPECT_EQ(api.tasks_remaining(UID), 2);

    // The window: the user's own task, then the other one, titles readable.
    app.show_tasks_window(UID);
    auto* own_list = dk.find(app.task_manager_window(), "ownTasks");
    auto* other_list = dk.find(app.task_manager_window(), "otherTasks");
    ASSERT_NE(own_list, nullptr);
    ASSERT_NE(other_list, nullptr);
    EXPECT_TRUE(wait_until([&] {
        return own_list->property("count").toInt() == 1
            && other_list->property("count").toInt() == 1;
    }));
    // The rows are the lists' visual children only.
    QStringList texts;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (const QVariant text = item->property("text"); text.isValid() && item->isVisible())
            texts << text.toString();
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(static_cast<QQuickWindow*>(app.task_manager_window())->contentItem());
    EXPECT_TRUE(texts.contains(QStringLiteral("Director's cut.pdf")))
        << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Unknown Document")));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(SettingsTest, TheWorkerOffersARefreshOnceWhenTheShownListChanged)
{
    Desktop& dk = desktop();
    options().set(QStringLiteral("feature_tasks_management"), true, Setter::Cli);
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString doc = server.create_file(WS + QStringLiteral("/plan.pdf"), "pdf");
    const auto add_task = [&] {
        return server.create_task({ { "documents", QJsonArray { doc } },
            { "actors", QJsonArray { USER } }, { "dueDate", AHEAD } });
    };
    add_task();
    QSignalSpy announced(&dk.fixture().engine(), &Engine::displayPendingTask);
    Application& app = dk.start();
    EXPECT_EQ(announced.size(), 1) << "the start-up fetch";

    app.show_tasks_window(UID);
    QObject* refresh = dk.find(app.task_manager_window(), "refresh");
    ASSERT_NE(refresh, nullptr);
    ASSERT_EQ(app.last_engine_uid(), UID);
    QSignalSpy heights(refresh, SIGNAL(heightChanged()));

    // The worker's polls run on a thread of their own, as in the application.
    WorkflowWorker worker(dk.manager());
    const auto poll_on_a_thread = [&] {
        bool done = false;
        std::thread thread([&] {
            worker.poll();
            done = true;
        });
        // The thread queues its window changes to this one: keep serving them.
        wait_until([&] { return done; }, 30000);
        thread.join();
        QCoreApplication::processEvents();
    };
    poll_on_a_thread(); // the first poll only clears its flag
    poll_on_a_thread();
    EXPECT_EQ(refresh->property("height").toInt(), 0) << "the list is the one shown";

    add_task();
    poll_on_a_thread();
    EXPECT_TRUE(wait_until([&] { return refresh->property("height").toInt() == 30; }));
    EXPECT_FALSE(app.api().hide_refresh_button());
    poll_on_a_thread();
    wait_until([] { return false; }, 200);
    EXPECT_EQ(heights.size(), 1) << "offered once";

    // The user refreshes: the window reads its list and hides the offer.
    QObject* link = dk.find(app.task_manager_window(), "taskManager");
    QMetaObject::invokeMethod(link, "load", Q_ARG(QVariant, false));
    EXPECT_TRUE(wait_until([&] { return refresh->property("height").toInt() == 0; }));
    poll_on_a_thread();
    EXPECT_EQ(refresh->property("height").toInt(), 0);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(SettingsTest, SwitchingTheTasksFeatureOffForgetsWhatWasAnnounced)
{
    Desktop& dk = desktop();
    dk.manager().set_feature_state(QStringLiteral("tasks_management"), true);
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString doc = server.create_file(WS + QStringLiteral("/plan.pdf"), "pdf");
    const QString task = server.create_task({ { "documents", QJsonArray { doc } },
        { "actors", QJsonArray { USER } }, { "dueDate", AHEAD } });
    QSignalSpy announced(&dk.fixture().engine(), &Engine::displayPendingTask);
    Application& app = dk.start();
    ASSERT_NE(app.workflow(), nullptr);
    EXPECT_EQ(announced.size(), 1);
    EXPECT_EQ(Workflow::user_task_list(USER), QStringList { task });

    dk.manager().set_feature_state(QStringLiteral("tasks_management"), false);
    EXPECT_TRUE(wait_until([] { return !Workflow::user_task_list(USER).has_value(); }));
    EXPECT_TRUE(!dk.manager().workflow_worker() || !dk.manager().workflow_worker()->is_started());

    // On again: fetched and announced anew, a new worker at work.
    dk.manager().set_feature_state(QStringLiteral("tasks_management"), true);
    EXPECT_TRUE(wait_until([&] { return announced.size() == 2; }));
    ASSERT_NE(dk.manager().workflow_worker(), nullptr);
    EXPECT_TRUE(dk.manager().workflow_worker()->is_started());
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- the synchronisation status

TEST_F(SettingsTest, TheSyncStatusSaysEverythingIsSynchronizedOnlyWhenItIsTrue)
{
    Desktop& dk = desktop();
    options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    QMetaObject::invokeMethod(app.window_root(app.settings_window()), "setSection", Q_ARG(int, 2));
    QObject* section = dk.find(app.settings_window(), "syncSection");
    ASSERT_NE(section, nullptr);
    const auto shown = [&] {
        QMetaObject::invokeMethod(section, "refresh");
        QQuickItem* text = find_item(app.settings_window(), QStringLiteral("pendingText"));
        return text ? text->property("text").toString() : QString();
    };
    const QString all_done = app.translate(QStringLiteral("SYNC_NOTHING_PENDING"));
    ASSERT_TRUE(dk.fixture().sync_until_idle());
    EXPECT_EQ(shown(), all_done);

    // Paused: said, and not that all is done.
    app.api().suspend(false);
    EXPECT_EQ(shown(), app.translate(QStringLiteral("STATUS_SUSPENDED")));

    // A conflict (the account paused, nothing resolves it meanwhile): said,
    // with the way to resolve it.
    dk.fixture().home().write(QStringLiteral("Quarmo Ferrow/clash.txt"), QByteArray("local"));
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), QStringLiteral("clash.txt"), false,
            QDateTime::currentDateTimeUtc()),
        QString());
    DocPair pair = *engine.dao().get_state_from_id(id);
    engine.dao().set_conflict_state(pair);
    ASSERT_EQ(app.api().get_conflicts(UID).size(), 1);
    EXPECT_TRUE(
        shown().contains(app.translate(QStringLiteral("SYNC_CONFLICTS"), { QStringLiteral("1") })))
        << shown().toStdString();
    EXPECT_FALSE(shown().contains(all_done));
    QQuickItem* resolve = find_item(app.settings_window(), QStringLiteral("showConflicts"));
    ASSERT_NE(resolve, nullptr);
    EXPECT_TRUE(resolve->isVisible());
    app.api().suspend(true);
    options().set(QStringLiteral("feature_synchronization"), false, Setter::Manual);
}

TEST_F(SettingsTest, MakeASupportReportWritesTheZipAndShowsItInItsFolder)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMetaObject::invokeMethod(app.window_root(app.settings_window()), "setSection", Q_ARG(int, 3));
    QQuickItem* button = find_item(app.settings_window(), QStringLiteral("generateReport"));
    ASSERT_NE(button, nullptr);
    QMetaObject::invokeMethod(button, "clicked");
    QQuickItem* result = nullptr;
    ASSERT_TRUE(wait_until([&] {
        return (result = find_item(app.settings_window(), QStringLiteral("reportResult")));
    }));
    const QString reports = QDir(dk.manager().home()).filePath(QStringLiteral("reports"));
    const QStringList zips = QDir(reports).entryList({ QStringLiteral("report_*.zip") });
    ASSERT_EQ(zips.size(), 1);
    const QString path = QDir(reports).filePath(zips.first());
    EXPECT_EQ(result->property("text").toString(),
        app.translate(QStringLiteral("REPORT_WRITTEN"), { path }));
    QFile zip(path);
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    EXPECT_EQ(zip.read(2), QByteArray("PK"));

    opened->paths.clear();
    QQuickItem* show = find_item(app.settings_window(), QStringLiteral("showReportInFolder"));
    ASSERT_NE(show, nullptr);
    QMetaObject::invokeMethod(show, "clicked");
    EXPECT_EQ(opened->paths, QStringList { path });
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- restart, the tray's entry

// "Restart now", in the synchronisation settings and in the box that says a
// restart is needed: the application quits with its engines stopped, then
// the program (here the AppImage it runs from, a stand-in that records how
// it was started) starts again with the arguments it was given.
TEST_F(SettingsTest, RestartNowStartsTheProgramAgainWithItsArgumentsOnceTheEnginesStopped)
{
    const QByteArray saved_appimage = qgetenv("APPIMAGE");
    for (const bool from_box : { false, true }) {
        SCOPED_TRACE(from_box ? "the box" : "the settings");
        QTemporaryDir tools;
        const QString record = QDir(tools.path()).filePath(QStringLiteral("started.txt"));
        const QString program = QDir(tools.path()).filePath(QStringLiteral("Ferrow.AppImage"));
        {
            QFile script(program);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.part' && mv "
                                        "'%1.part' '%1'\n")
                             .arg(record)
                             .toUtf8());
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("APPIMAGE", program.toUtf8());
        const QStringList arguments { QStringLiteral("--force-locale"), QStringLiteral("fr"),
            QStringLiteral("--log-level-file"), QStringLiteral("DEBUG") };
        set_start_arguments(arguments);

        Desktop& dk = desktop();
        Application& app = dk.start();
        Engine& engine = dk.fixture().engine();
        ASSERT_TRUE(wait_until([&] { return engine.is_started(); }, 60000));
        BoxDriver boxes;
        boxes.then(BoxDriver::click(
            app.translate(from_box ? QStringLiteral("RESTART_NOW") : QStringLiteral("LATER"))));
        QTimer::singleShot(0, &app, [&] {
            Q_EMIT dk.manager().restartNeeded();
            if (from_box)
                return;
            app.show_settings(QStringLiteral("Sync"));
            QTimer::singleShot(300, &app, [&] {
                QQuickItem* button
                    = find_item(app.settings_window(), QStringLiteral("restartButton"));
                if (!button || !button->isVisible())
                    return;
                const QPointF centre
                    = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
                QTest::mouseClick(app.settings_window(), Qt::LeftButton, {}, centre.toPoint());
            });
        });
        bool timed_out = false;
        QTimer::singleShot(60000, &app, [&] {
            timed_out = true;
            app.quit();
        });
        app.exec();
        ASSERT_FALSE(timed_out) << "the application did not quit";
        EXPECT_TRUE(boxes.wait_done());
        EXPECT_TRUE(state().about_to_quit());
        state().set_about_to_quit(false);
        EXPECT_FALSE(engine.is_started()) << "the engines stop before the new process starts";

        ASSERT_TRUE(start_pending_relaunch());
        ASSERT_TRUE(wait_until([&] { return QFile::exists(record); }, 30000));
        QFile started(record);
        ASSERT_TRUE(started.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(started.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            arguments);
        EXPECT_FALSE(take_pending_relaunch()) << "started once";
        d.reset();
    }
    set_start_arguments({});
    if (saved_appimage.isEmpty())
        qunsetenv("APPIMAGE");
    else
        qputenv("APPIMAGE", saved_appimage);
}

// The tray menu's Settings opens the accounts, whichever section was shown last.
TEST_F(SettingsTest, TheTraysSettingsEntryOpensTheAccountsSection)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    app.show_settings(QStringLiteral("About"));
    app.settings_window()->hide();
    ASSERT_NE(app.tray_icon(), nullptr);
    QMenu* menu = app.tray_icon()->contextMenu();
    ASSERT_NE(menu, nullptr);
    QAction* settings = menu->actions().value(0);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->text(), app.translate(QStringLiteral("SETTINGS")));
    settings->trigger();
    EXPECT_TRUE(app.settings_window()->isVisible());
    EXPECT_EQ(dk.find(app.settings_window(), "settingsTabs")->property("currentIndex").toInt(), 1);
    QQuickItem* accounts = find_item(app.settings_window(), QStringLiteral("accountsSection"));
    ASSERT_NE(accounts, nullptr);
    EXPECT_TRUE(accounts->isVisible());
    EXPECT_THAT(dk.warnings(), IsEmpty());
}
