// The bridge and the application's wiring against a real manager, engines,
// account databases and the fake server: the readers and their limits, the
// slots with an unknown account, the actions, the windows they open, the
// notification actions, the tracked dialog, start-up and review tasks.
#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

#include <QDeadlineTimer>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gmock/gmock.h>

#include "gui/box_driver.h"
#include "gui/gui_fixture.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/manager.h"
#include "qferrow/metrics/custom_poll_metrics.h"
#include "qferrow/notification.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/session_csv.h"
#include "qferrow/translator.h"
#include "qferrow/updater/updater.h"
#include "quarmo/tasks.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::IsEmpty;

namespace {

// The uid of the account that the fixture binds. Rows saved with it and slots called with it
// therefore meet the same engine; a test that needs a miss passes some other text.
const QString UID = QString::fromLatin1(EngineFixture::UID);

// What the application asked of the desktop.
struct Opened
{
    // In call order, one entry a call. A path opened with selection carries the prefix "select:",
    // so one list tells both kinds of opening apart.
    QStringList paths;
};

// Replaces the desktop's own way of opening files. It shares the record with the fixture instead
// of owning it, so a test can read what was opened whatever becomes of the integration itself.
class RecordingIntegration : public AbstractOSIntegration
{
public:
    explicit RecordingIntegration(std::shared_ptr<Opened> opened)
        : m_opened(std::move(opened))
    { }

protected:
    // Nothing is opened for real. A plain request for "/tmp/report.pdf" is kept as that path; with
    // `select` set it is kept as "select:/tmp/report.pdf".
    void do_open_local_file(const QString& path, bool select) override
    {
        m_opened->paths << (select ? QStringLiteral("select:") + path : path);
    }

private:
    std::shared_ptr<Opened> m_opened;
};

// A desktop whose OS integration records what it opens.
class BridgeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before desktop() builds anything, so that a manager made later finds it. The
        // lambda copies the shared pointer, not `this`, and each integration it makes writes to
        // the one record of this test.
        set_os_integration_factory(
            [opened = opened](Manager*) { return std::make_unique<RecordingIntegration>(opened); });
    }
    void TearDown() override
    {
        // The desktop goes first, while the factory it was built with is still in place. The
        // factory is set through a free function and would outlive the test, so it is emptied for
        // whatever runs next.
        d.reset();
        set_os_integration_factory({});
    }

    // Builds the desktop and keeps it in `d`; the reference lasts until TearDown or a second call,
    // which would replace it. The application is not started yet: a test calls start() itself,
    // after any faults, folders or further accounts that have to be there first.
    Desktop& desktop(bool with_account = true)
    {
        d = std::make_unique<Desktop>(with_account);
        return *d;
    }

    // Made with the fixture object, so it already exists when SetUp copies it into the factory.
    std::shared_ptr<Opened> opened = std::make_shared<Opened>();
    std::unique_ptr<Desktop> d;
};

// An ongoing row of 10 bytes for the bound account. It has no uid of its own until save_download()
// has taken it, so `*row.uid` may be read only after the save.
Download download(const QString& name)
{
    Download row(std::nullopt, QStringLiteral("/tmp/") + name, TransferStatus::ONGOING, UID);
    row.filesize = 10;
    return row;
}

// The same for an upload. `direct_transfer` decides which list the row belongs to: the
// synchronisation's transfers leave out a row that has it set.
Upload upload(const QString& name, bool direct_transfer = false)
{
    Upload row(std::nullopt, QStringLiteral("/tmp/") + name, TransferStatus::ONGOING, UID);
    row.filesize = 10;
    row.is_direct_transfer = direct_transfer;
    return row;
}

// Collects one column of the rows in their order. A row without the key gives an empty string and
// is not skipped, so the result is as long as the input and a missing value shows up in the
// comparison.
QStringList names_of(const QVector<QVariantMap>& rows, const char* key = "name")
{
    QStringList names;
    for (const QVariantMap& row : rows)
        names << row.value(QString::fromLatin1(key)).toString();
    return names;
}

} // namespace

// ----------------------------------------------------------------- readers

TEST_F(BridgeTest, TransfersAreFiveDownloadsThenTheUploadsThatAreNoDirectTransfer)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    dao::EngineDAO& dao = dk.fixture().engine().dao();
    QStringList downloads;
    // Seven rows, two more than the reader gives, so that d6.bin and d7.bin must be missing from
    // the result.
    for (int i = 1; i <= 7; ++i) {
        Download row = download(QStringLiteral("d%1.bin").arg(i));
        dao.save_download(row);
        downloads << row.name;
    }
    Upload first = upload(QStringLiteral("u1.bin"));
    Upload direct = upload(QStringLiteral("dt.bin"), true);
    Upload second = upload(QStringLiteral("u2.bin"));
    // The direct one is saved between the two others: leaving it out must not end the list early
    // or disturb the order of those around it.
    dao.save_upload(first);
    dao.save_upload(direct);
    dao.save_upload(second);

    const QVector<QVariantMap> transfers = app.api().get_transfers(dao);
    const QStringList uploads { QStringLiteral("u1.bin"), QStringLiteral("u2.bin") };
    // Five of the seven downloads and two of the three uploads make seven rows, with the downloads
    // first.
    EXPECT_EQ(names_of(transfers), downloads.mid(0, 5) + uploads);
    const QStringList types { "download", "download", "download", "download", "download", "upload",
        "upload" };
    EXPECT_EQ(names_of(transfers, "transfer_type"), types);
    EXPECT_EQ(transfers.first().value(QStringLiteral("engine")).toString(), UID);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, CompletedSessionsAreTheTwentyLatestWhileTheCountHasThemAll)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    dao::EngineDAO& dao = dk.fixture().engine().dao();
    // Each session has a single item, so one update_session() completes it. 25 of them exceed the
    // reader's limit of 20 by five.
    for (int i = 1; i <= 25; ++i) {
        const qint64 uid = dao.create_session(QStringLiteral("/ws"), QStringLiteral("ref"), 1, UID,
            QStringLiteral("session %1").arg(i));
        dao.update_session(uid); // its one item done: DONE
    }
    // Three items and no update: this one stays active, and must appear in the active list and
    // count only.
    dao.create_session(
        QStringLiteral("/ws"), QStringLiteral("ref"), 3, UID, QStringLiteral("open"));

    const QVector<QVariantMap> completed = app.api().get_completed_sessions_items(dao);
    // Newest first: sessions 25 down to 6 are the 20 rows, and 5 down to 1 fall off the end. The
    // count below has no such limit and still says 25.
    ASSERT_EQ(completed.size(), 20);
    EXPECT_EQ(completed.first().value(QStringLiteral("description")).toString(),
        QStringLiteral("session 25"));
    EXPECT_EQ(completed.last().value(QStringLiteral("description")).toString(),
        QStringLiteral("session 6"));
    EXPECT_EQ(app.api().get_completed_sessions_count(UID), 25);
    EXPECT_EQ(app.api().get_active_sessions_count(UID), 1);
    EXPECT_EQ(names_of(app.api().get_active_sessions_items(dao), "description"),
        QStringList { QStringLiteral("open") });
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, AFormattedPairReadsOnlyTheCacheAndTheStoredTimesAsTheyAre)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    // Filled in by hand and never stored, so what comes out can only be derived from these fields
    // and the user cache.
    DocPair pair;
    pair.id = 7;
    pair.local_path = QStringLiteral("a.txt");
    pair.local_name = QStringLiteral("a.txt");
    pair.pair_state = QStringLiteral("conflicted");
    pair.last_remote_modifier = QStringLiteral("jdoe");
    // The fraction of a second is dropped on the way: 05:06:07.891234 is shown as the formatted
    // 05:06:07, with no shift to another time zone.
    pair.last_local_updated = QStringLiteral("2026-03-04 05:06:07.891234");
    // Text that is no date. It must come out as an empty string, not as a made-up time or a
    // failure.
    pair.last_remote_updated = QStringLiteral("yesterday");
    pair.remote_can_update = true;
    pair.last_error_details = QStringLiteral("details");

    // Start-up makes requests of its own. Clearing them here leaves only what comes after for the
    // loop below, which looks for a user lookup.
    dk.fixture().remote_server().clear_requests();
    const QVariantMap formatted = app.api().export_formatted_state(UID, pair);
    EXPECT_EQ(
        formatted.value(QStringLiteral("last_contributor")).toString(), QStringLiteral("jdoe"))
        << "a user not in the cache shows as the id";
    EXPECT_EQ(formatted.value(QStringLiteral("last_local_update")).toString(),
        Translator::format_datetime(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))));
    EXPECT_EQ(formatted.value(QStringLiteral("last_remote_update")).toString(), QString());
    EXPECT_TRUE(formatted.value(QStringLiteral("remote_can_update")).toBool());
    EXPECT_FALSE(formatted.value(QStringLiteral("remote_can_rename")).toBool());
    EXPECT_EQ(formatted.value(QStringLiteral("last_error_details")).toString(),
        QStringLiteral("details"));
    EXPECT_EQ(formatted.value(QStringLiteral("id")).toLongLong(), 7);
    for (const auto& request : dk.fixture().remote_server().requests())
        EXPECT_FALSE(request.path.contains(QLatin1String("/user/"))) << request.path.toStdString();
    // An unknown account gives an empty map, even with a pair that is complete.
    EXPECT_TRUE(app.api().export_formatted_state(QStringLiteral("gone"), pair).isEmpty());
}

// ----------------------------------------------------------------- unknown accounts

TEST_F(BridgeTest, EverySlotWithAnUnknownAccountGivesItsEmptyResultAndNoMessage)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    // Watches for a message to the user throughout the test. A refused slot must stay silent, not
    // only return nothing.
    QSignalSpy messages(&api, &QMLFerrowApi::setMessage);
    qmfake::FakeServer& server = dk.fixture().remote_server();
    server.clear_requests();
    const QString gone = QStringLiteral("no-such-account");

    // A slot with a result, called through a closure so that the call happens in the loop and a
    // failure is reported under the slot's name. Results are compared as QVariant, which lets
    // lists, numbers and text share one table.
    struct Case
    {
        const char* slot;
        std::function<QVariant()> call;
        QVariant empty;
    };
    // The empty value depends on the slot: a list for the rows, 0 for the counts, and the text
    // "[]" for the notifications, which are handed over as JSON and must still parse as an array.
    const Case cases[] = {
        { "get_last_files", [&] { return QVariant(api.get_last_files(gone, 10)); },
            QVariantList() },
        { "get_last_files_count", [&] { return QVariant(api.get_last_files_count(gone)); }, 0 },
        { "get_unsynchronizeds", [&] { return QVariant(api.get_unsynchronizeds(gone)); },
            QVariantList() },
        { "get_conflicts", [&] { return QVariant(api.get_conflicts(gone)); }, QVariantList() },
        { "get_errors", [&] { return QVariant(api.get_errors(gone)); }, QVariantList() },
        { "get_notifications", [&] { return QVariant(api.get_notifications(gone)); },
            QStringLiteral("[]") },
        { "get_active_sessions_count",
            [&] { return QVariant(api.get_active_sessions_count(gone)); }, 0 },
        { "get_completed_sessions_count",
            [&] { return QVariant(api.get_completed_sessions_count(gone)); }, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.call(), c.empty) << c.slot;
    // The slots without a result: what they leave behind, below, is all they say.
    const std::pair<const char*, std::function<void()>> actions[] = {
        { "show_metadata", [&] { api.show_metadata(gone, QStringLiteral("a.txt")); } },
        { "pause_transfer",
            [&] { api.pause_transfer(QStringLiteral("download"), gone, 1, 50.0); } },
        { "resume_transfer", [&] { api.resume_transfer(QStringLiteral("upload"), gone, 1); } },
        { "pause_session", [&] { api.pause_session(gone, 1); } },
        { "resume_session", [&] { api.resume_session(gone, 1); } },
        { "cancel_session", [&] { api.cancel_session(gone, 1); } },
        { "open_direct_transfer", [&] { api.open_direct_transfer(gone); } },
        { "open_server_folders", [&] { api.open_server_folders(gone); } },
        { "open_remote_server", [&] { api.open_remote_server(gone); } },
        { "open_local", [&] { api.open_local(gone, QStringLiteral("/a.txt")); } },
        { "open_document", [&] { api.open_document(gone, 1); } },
        { "show_conflicts_resolution", [&] { api.show_conflicts_resolution(gone); } },
    };
    for (const auto& [slot, call] : actions) {
        SCOPED_TRACE(slot);
        call();
    }

    // Lets calls that the slots may have queued run before the checks; otherwise a window about to
    // open would be missed.
    QCoreApplication::processEvents();
    EXPECT_EQ(messages.count(), 0);
    EXPECT_THAT(opened->paths, IsEmpty());
    for (QWindow* window : { static_cast<QWindow*>(app.conflicts_window()),
             static_cast<QWindow*>(app.direct_transfer_window()) })
        EXPECT_FALSE(window->isVisible()) << window->objectName().toStdString();
    // The window was not turned to the unknown account either: a uid left here would make it read
    // that account when it is next shown.
    EXPECT_EQ(app.direct_transfer_uid(), QString());
    // Nothing reached the server for them (its configuration poll aside).
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.path.contains(QLatin1String("configuration")))
            << request.method.toStdString() << " " << request.path.toStdString();
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- actions

TEST_F(BridgeTest, PauseAndResumeOfATransferGoThroughItsRow)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    dao::EngineDAO& dao = dk.fixture().engine().dao();
    Download row = download(QStringLiteral("big.iso"));
    dao.save_download(row);
    QSignalSpy updated(&dao, &dao::EngineDAO::transferUpdated);

    // The progress travels with the pause and is stored in the row along with the status, so 42.5
    // must be read back from the database and not from a model.
    app.api().pause_transfer(QStringLiteral("download"), UID, *row.uid, 42.5);
    std::optional<Download> paused
        = dao.get_download(dao::EngineDAO::TransferLookup::of_uid(*row.uid));
    // Stops the test before the dereferences below if the row was not found.
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->status, TransferStatus::PAUSED);
    EXPECT_DOUBLE_EQ(paused->progress, 42.5);
    EXPECT_GE(updated.count(), 1);

    app.api().resume_transfer(QStringLiteral("download"), UID, *row.uid);
    EXPECT_EQ(dao.get_download(dao::EngineDAO::TransferLookup::of_uid(*row.uid))->status,
        TransferStatus::ONGOING);

    // A nature that names no table is logged, not raised into the QML.
    LogCapture logs;
    // The row's uid is valid here, so the nature alone causes the refusal. The exception is caught
    // inside the slot and leaves one error in the log.
    app.api().pause_transfer(QStringLiteral("sideways"), UID, *row.uid, 1.0);
    EXPECT_EQ(logs.count(spdlog::level::err, "pause_transfer failed"), 1);
}

TEST_F(BridgeTest, OpeningFilesKeepsAbsolutePathsAndFindsAccountFiles)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    const QString folder = dk.fixture().engine().local_folder();

    // No account and an absolute path: it is opened as it stands.
    api.open_local(QString(), QStringLiteral("/tmp/report.pdf"));
    // With an account the leading slash means the account's own folder: "/docs/a.txt" becomes
    // "docs/a.txt" below local_folder(), not a path from the root of the disk.
    api.open_local(UID, QStringLiteral("/docs/a.txt"));
    api.open_in_explorer(QStringLiteral("/tmp/report.pdf"));
    EXPECT_EQ(opened->paths,
        (QStringList { QStringLiteral("/tmp/report.pdf"), QDir(folder).filePath("docs/a.txt"),
            QStringLiteral("select:/tmp/report.pdf") }));

    // The URL is turned into a local path and tidied: "/tmp/x/../y.txt" loses the step into x and
    // back.
    EXPECT_EQ(api.to_local_file(QUrl::fromLocalFile(QStringLiteral("/tmp/x/../y.txt"))),
        QStringLiteral("/tmp/y.txt"));
    // Only the host remains, in lower case, without scheme, port or path. Text in which no host is
    // found comes back unchanged, so the caller has something to show in either case.
    EXPECT_EQ(api.get_hostname_from_url(QStringLiteral("https://Files.Example.COM:8443/q")),
        QStringLiteral("files.example.com"));
    EXPECT_EQ(
        api.get_hostname_from_url(QStringLiteral("no host here")), QStringLiteral("no host here"));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, OpenDocumentOpensTheParentFolderOfAPairWithoutARemoteName)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    // The folder and the file are really made on disk, since the pair is recorded from a FileInfo
    // of that path.
    QDir().mkpath(QDir(engine.local_folder()).filePath(QStringLiteral("sub")));
    const QString file = QDir(engine.local_folder()).filePath(QStringLiteral("sub/e.txt"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("e");
    out.close();
    // Recorded from the local side alone, with "sub" as its parent: the pair has no remote name,
    // which is the case that makes open_document() fall back to the parent folder.
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), QStringLiteral("sub/e.txt"), false,
            QDateTime::currentDateTimeUtc()),
        QStringLiteral("sub"));

    app.api().open_document(UID, id);
    app.api().open_document(UID, id + 1000); // no such pair: nothing
    // A single entry covers both calls: the folder for the known pair, and nothing for the id that
    // matches no row.
    EXPECT_EQ(
        opened->paths, QStringList { QDir(engine.local_folder()).filePath(QStringLiteral("sub")) });
}

// ----------------------------------------------------------------- windows

TEST_F(BridgeTest, SettingsOpenOnASectionByNameAndNothingElse)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    // The tab bar is found by its object name in the QML. Its currentIndex is what the sections
    // are checked against below, so the order of the tabs and the indexes in the table must stay
    // in step.
    QObject* tabs = dk.find(app.settings_window(), "settingsTabs");
    ASSERT_NE(tabs, nullptr);
    // Without a tray (offscreen) the settings are the window left open.
    EXPECT_EQ(app.settings_window()->isVisible(), !app.tray_available());

    const std::pair<const char*, int> cases[] = { { "Features", 0 }, { "Accounts", 1 },
        { "Sync", 2 }, { "Advanced", 3 }, { "About", 4 } };
    for (const auto& [name, index] : cases) {
        app.api().show_settings(QString::fromLatin1(name));
        EXPECT_EQ(tabs->property("currentIndex").toInt(), index) << name;
    }
    EXPECT_TRUE(app.settings_window()->isVisible());
    // Section names are matched with their case, so "accounts" is not "Accounts". The index
    // remains 4, where the last entry of the table, About, left it.
    app.api().show_settings(QStringLiteral("accounts")); // not a section: nothing moves
    EXPECT_EQ(tabs->property("currentIndex").toInt(), 4);
    EXPECT_EQ(Application::settings_section(QStringLiteral("Nope")), std::nullopt);
}

TEST_F(BridgeTest, OnlyTheKnownNotificationActionsAreRun)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    LogCapture logs;

    // Both are slots that Qt itself provides, on the application object and on every QObject. A
    // lookup by name alone could find them, so they check that an action has to be among the known
    // ones.
    EXPECT_FALSE(api.run_notification_action(QStringLiteral("quit"), {}));
    EXPECT_FALSE(api.run_notification_action(QStringLiteral("deleteLater"), {}));
    EXPECT_FALSE(api.run_notification_action(QStringLiteral("show_conflicts_resolution"), {}))
        << "an action whose arguments do not fit";
    // Two and not three: the third refusal is an action that exists but was given no account, and
    // it is reported in other words.
    EXPECT_EQ(logs.count(spdlog::level::err, "is not defined in"), 2);
    QCoreApplication::processEvents();
    EXPECT_FALSE(app.conflicts_window()->isVisible());

    // A stored notice whose action names the conflicts window: the service
    // triggers it, the application opens the window for the account.
    Notification::Init init;
    // The test goes on with the uid of the notification that send_notification() returns, not with
    // this one.
    init.uid = QStringLiteral("conflicts");
    init.engine_uid = UID;
    init.flags = Notification::FLAG_ACTIONABLE;
    init.action = QStringLiteral("show_conflicts_resolution");
    // The action's arguments are kept as a list in the notice. Here the account is the single one,
    // which is what the refused call above lacked.
    init.action_args = { UID };
    const Notification notice
        = dk.manager().notification_service().send_notification(Notification(init));
    // Goes the whole way: the slot hands the uid to the service, the service triggers the stored
    // action, and the application opens the window. The window is therefore waited for and not
    // expected at once.
    api.trigger_notification(notice.uid);
    EXPECT_TRUE(wait_until([&] { return app.conflicts_window()->isVisible(); }));
    EXPECT_EQ(app.conflicts_uid(), UID);
    EXPECT_EQ(dk.find(app.conflicts_window(), "conflicts")->property("engineUid").toString(), UID);

    // The slot gives text, so it is parsed before the last entry is compared.
    const QJsonArray notices = QJsonDocument::fromJson(api.get_notifications(UID).toUtf8()).array();
    ASSERT_FALSE(notices.isEmpty());
    EXPECT_EQ(notices.last().toObject().value(QStringLiteral("uid")).toString(), notice.uid);
    EXPECT_EQ(dk.warnings().size(), 3) << "the three refusals, and nothing else";
}

TEST_F(BridgeTest, TheTrackedDialogIsForgottenOnlyWhenItIsTheOneDestroyed)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    // One entry for each dialog built. Its size also numbers the dialogs, filters0, filters1 and
    // so on, because the name is set before the entry is added.
    QStringList built;
    app.set_filters_dialog_factory([&](Engine& for_engine) {
        auto* dialog = new QDialog;
        dialog->setObjectName(QStringLiteral("filters%1").arg(built.size()));
        built << for_engine.uid();
        return dialog;
    });

    app.show_filters(engine);
    // A QPointer turns null when its dialog is destroyed, so the test can ask about the dialog
    // afterwards without touching freed memory.
    QPointer<QDialog> first = app.filters_dlg();
    ASSERT_TRUE(first);
    app.show_filters(engine);
    QPointer<QDialog> second = app.filters_dlg();
    ASSERT_TRUE(second);
    EXPECT_NE(first.data(), second.data());
    EXPECT_FALSE(first->isVisible()) << "the first one was closed";
    // The first one goes late, once its close has been handled.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The point of the test: the destruction of the first dialog arrives after the second is
    // already tracked, and must not clear the pointer to the second. Clearing it without comparing
    // would leave the open dialog unknown to the application.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(app.filters_dlg(), second.data()) << "the second one stays tracked";

    // After a binding, the next dialog takes the settings window with it
    // where a tray is left to reach the application by; here, without one,
    // the settings are the only window and stay (closing them would quit).
    ASSERT_FALSE(app.tray_available());
    app.show_settings(QStringLiteral("Accounts"));
    // Set before show_filters(), which uses the mark up. It is read back as false right after the
    // dialog is shown, long before that dialog is closed.
    app.set_close_settings_too(true);
    app.show_filters(engine);
    EXPECT_FALSE(app.close_settings_too()) << "a one-shot mark";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(app.settings_window()->isVisible());
    // This time the tracked dialog itself is destroyed, so the pointer does go back to null.
    delete app.filters_dlg();
    EXPECT_EQ(app.filters_dlg(), nullptr);
    EXPECT_TRUE(app.settings_window()->isVisible());

    app.show_settings(QStringLiteral("Accounts"));
    app.show_filters(engine);
    delete app.filters_dlg();
    EXPECT_TRUE(app.settings_window()->isVisible()) << "only the first dialog after the mark";
    // Two dialogs at first, one after the mark and one more after it: each call of show_filters()
    // built a new one and none was reused.
    EXPECT_EQ(built.size(), 4);
}

TEST_F(BridgeTest, AnAcceptedFolderDialogOpensTheDirectTransferWindowOfItsAccount)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    // Starts with a text that no call passes, so that finding it empty later proves that the
    // factory ran and was given no path.
    std::optional<QString> asked_path = QStringLiteral("unset");
    app.set_server_folders_dialog_factory(
        [&](Engine&, const std::optional<QString>& path, const std::optional<QString>&) {
            asked_path = path;
            return new QDialog;
        });

    app.api().open_server_folders(UID);
    EXPECT_EQ(asked_path, std::nullopt) << "from the tray: no local path";
    ASSERT_NE(app.filters_dlg(), nullptr);
    // A dialog that is dismissed leads nowhere. Its deferred deletion is carried out here so that
    // the second dialog starts with nothing tracked.
    app.filters_dlg()->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(app.direct_transfer_window()->isVisible());

    app.show_server_folders(dk.fixture().engine(), QStringLiteral("/tmp/a"), std::nullopt);
    ASSERT_NE(app.filters_dlg(), nullptr);
    // Accepting opens the window within the call, so the checks follow without a wait, before the
    // dialog itself has been deleted.
    app.filters_dlg()->accept();
    EXPECT_TRUE(app.direct_transfer_window()->isVisible());
    EXPECT_EQ(app.direct_transfer_uid(), UID);
    EXPECT_EQ(
        dk.find(app.direct_transfer_window(), "directTransfer")->property("engineUid").toString(),
        UID);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(app.filters_dlg(), nullptr);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, TheTasksWindowShowsItsAccountAndItsRefreshButton)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    app.show_tasks_window(UID);
    EXPECT_TRUE(app.task_manager_window()->isVisible());
    EXPECT_EQ(
        dk.find(app.task_manager_window(), "taskManager")->property("engineUid").toString(), UID);
    // The number is the height given to the button: 30 shows it and 0 folds it away, and both are
    // read back from the QML item.
    app.show_hide_refresh_button(30);
    EXPECT_EQ(dk.find(app.task_manager_window(), "refresh")->property("height").toInt(), 30);
    app.show_hide_refresh_button(0);
    EXPECT_EQ(dk.find(app.task_manager_window(), "refresh")->property("height").toInt(), 0);
    app.close_tasks_window();
    EXPECT_FALSE(app.task_manager_window()->isVisible());
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- review tasks

TEST_F(BridgeTest, TasksComeFromTheServerAndAFailureGivesNone)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    qmfake::FakeServer& server = dk.fixture().remote_server();
    // The task needs a real document on the server to point at and the fixture's user among its
    // actors, so that it counts as pending for this account.
    const QString doc = server.create_file(
        QStringLiteral("/default-domain/workspaces/ws/review.pdf"), QByteArray("pdf"));
    const QString task = server.create_task(QJsonObject { { "documents", QJsonArray { doc } },
        { "actors", QJsonArray { QString::fromLatin1(EngineFixture::USER) } } });

    const std::vector<quarmo::Task> tasks = app.fetch_pending_tasks(dk.fixture().engine());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().id(), task);
    EXPECT_EQ(tasks.front().target_document_ids(), QStringList { doc });
    // Fetching also notes which account was asked last, as later steps may need to know whose
    // tasks are shown.
    EXPECT_EQ(app.last_engine_uid(), UID);

    LogCapture logs;
    // From here on the task route answers 403. The caller must get an empty list and no exception,
    // with a single line at information level.
    qmfake::Fault fault;
    fault.route = QStringLiteral("api/v1/task");
    fault.status = 403;
    server.add_fault(fault);
    EXPECT_TRUE(app.fetch_pending_tasks(dk.fixture().engine()).empty());
    EXPECT_EQ(logs.count(spdlog::level::info, "Unable to fetch tasks due to:"), 1);
}

TEST_F(BridgeTest, ATaskPageJoinsTheServerUrlWithoutDoublingAndEncodesTheId)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    // Without a trailing slash in the server URL this test would say nothing about doubling, and
    // the chop(1) below would cut off a real character.
    ASSERT_TRUE(engine.server_url().endsWith(QLatin1Char('/')));
    // An id with a space, a slash and a hash: "a b/c#d" must become "a%20b%2Fc%23d". Left as they
    // are, the slash would add a path segment and the hash would start another fragment.
    app.open_task(engine, QStringLiteral("a b/c#d"));
    QString base = engine.server_url();
    base.chop(1);
    // The URL reaches the desktop through the same call as a file, which is why it is found among
    // the opened paths.
    EXPECT_EQ(opened->paths, QStringList { base + QStringLiteral("/ui/#!/tasks/a%20b%2Fc%23d") });
}

// ----------------------------------------------------------------- wiring

TEST_F(BridgeTest, CallsQueuedForAnAccountDieWithItWhenItIsUnbound)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    // Both the Direct Transfer window and the list of last files are turned to the account first,
    // so the signals below concern views that show it.
    app.show_direct_transfer_window(UID);
    app.get_last_files(UID);
    dao::EngineDAO* dao = &dk.fixture().engine().dao();
    Engine* engine = &dk.fixture().engine();

    // A worker thread's signals wait in the queue while the account goes.
    std::thread worker([dao, engine] {
        // Five signals in 200 rounds, 1000 in all. They are emitted from another thread, so the
        // calls into the application wait in the main thread's queue, which nothing empties before
        // the account is unbound.
        for (int i = 0; i < 200; ++i) {
            Q_EMIT dao->transferUpdated();
            Q_EMIT dao->directTransferUpdated();
            Q_EMIT dao->sessionUpdated(i % 2 == 0);
            Q_EMIT engine->newSyncEnded(QVariantMap {});
            Q_EMIT engine->syncCompleted();
        }
    });
    // The worker uses raw pointers to the engine and its database, so it has to be finished before
    // unbind_engine() may destroy them. What remains is only what it left in the queue.
    worker.join();
    dk.manager().unbind_engine(UID);
    EXPECT_EQ(dk.manager().get_engine(UID), nullptr);
    // Nothing of it runs now: the calls went with the database and engine.
    QCoreApplication::processEvents();
    // processEvents() does not by itself run every deferred deletion, so these are forced; the
    // last pass then handles whatever the deletions queued in their turn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_TRUE(app.api().get_last_files(UID, 10).isEmpty());
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, ASynchronisedPairReachesTheCustomMetricsOnce)
{
    Desktop& dk = desktop();
    dk.start();
    Remote* remote = dk.fixture().engine().remote();
    ASSERT_NE(remote, nullptr);
    CustomPollMetrics* metrics = CustomPollMetrics::of(*remote);
    ASSERT_NE(metrics, nullptr);
    // Start-up may have queued entries already, so the test compares with the count before the
    // signal and not with a fixed number.
    const int before = metrics->queued();
    Q_EMIT dk.fixture().engine().newSyncEnded(
        QVariantMap { { "handler", "locally_created" }, { "start_ns", qint64(1) } });
    QCoreApplication::processEvents();
    // Exactly one more. If the application connected the signal too, on top of the manager, each
    // synchronised pair would be counted twice.
    EXPECT_EQ(metrics->queued(), before + 1) << "the manager's connection, not a second one";
}

// ----------------------------------------------------------------- models

namespace {

// A file of the account recorded as synchronised just now.
void synced_file(Engine& engine, const QString& name)
{
    // Inserted as a new local pair first; the update below then moves it to the synchronised
    // state, without a real synchronisation.
    const qint64 id = engine.dao().insert_local_state(
        FileInfo(engine.local_folder(), name, false, QDateTime::currentDateTimeUtc()), QString());
    // The statement goes straight to the write cursor, past the database's own methods, so the
    // store's lock has to be held for as long as it runs.
    std::lock_guard<qferrow::dao::StoreLock> guard(engine.dao().lock());
    // The date is written with fractions of a second. Files recorded moments apart in one test
    // therefore keep distinct times, and the newest can be expected first.
    engine.dao().write_cursor().execute(
        QStringLiteral("UPDATE States SET local_state = 'synchronized', remote_state = "
                       "'synchronized', pair_state = 'synchronized', last_sync_date = "
                       "strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ?"),
        { id });
}

QStringList file_names(const FileModel& model)
{
    QStringList names;
    for (const QVariantMap& row : model.rows())
        names << row.value(QStringLiteral("name")).toString();
    return names;
}

// The application started with its account, Direct Transfer in 1 MiB chunks
// (those of the desktop's home) that the server takes 40 ms each, so that an
// action lands between two, and the server folder "ws" to send to.
struct SlowChunks
{
    explicit SlowChunks(Desktop& dk)
        : server(dk.fixture().remote_server())
        , ws_uid(make_slow(server))
        , app(dk.start())
        , engine(dk.fixture().engine())
    {
        // Start-up goes on in the background, so sending waits for the engine. An EXPECT is used
        // because the ASSERT macros return from the function, which a constructor does not allow.
        EXPECT_TRUE(wait_until([this] { return engine.is_started(); }, 60000));
    }

    // Sends `paths` to the workspace as Direct Transfer does.
    void send(const QMap<QString, qint64>& paths) const
    {
        engine.direct_transfer(
            paths, QStringLiteral("/default-domain/workspaces/ws"), ws_uid, QStringLiteral("ws"));
    }

    // Members are initialised in the order of their declaration: making ws_uid runs make_slow(),
    // so the chunk options and the delay are set before `app` starts the application. Moving
    // ws_uid below `app` would start it with the usual chunks and a fast server.
    qmfake::FakeServer& server;
    const QString ws_uid;
    Application& app;
    Engine& engine;

private:
    static QString make_slow(qmfake::FakeServer& server)
    {
        // Both options count in MiB. With a limit of 1, a file above 1 MiB goes in chunks, and 45
        // MiB make 45 of them.
        options().assign(QStringLiteral("chunk_limit"), 1);
        options().assign(QStringLiteral("chunk_size"), 1);
        qmfake::Fault slow;
        slow.route = QStringLiteral("upload/");
        slow.delay_ms = 40;
        // -1 keeps the delay on for all the chunks, where a count of 1 would slow down only the
        // first. At 40 ms each, 45 chunks sent one after another take at least 1.8 seconds, time
        // enough to act in between.
        slow.count = -1;
        server.add_fault(slow);
        return server.create_folder(QStringLiteral("/default-domain/workspaces/ws"));
    }
};

// A folder "chosen/<name>" holding "big.bin" of 45 MiB: the paths to send.
QMap<QString, qint64> folder_with_big_file(Desktop& dk, const QString& name)
{
    const QString source = dk.fixture().home().file(QStringLiteral("chosen/") + name);
    QDir().mkpath(source);
    // 47,185,920 bytes, an exact multiple of the chunk size: the chunks are numbered 0 to 44 and
    // none is short.
    const qint64 big_size = 45 * 1024 * 1024;
    dk.fixture().home().write(
        QStringLiteral("chosen/%1/big.bin").arg(name), QByteArray(big_size, 'b'));
    // The form that direct_transfer() takes: each path with its size, and 0 for a folder.
    return { { source, 0 }, { source + QStringLiteral("/big.bin"), big_size } };
}

// The indexes of the chunks of one file that the server was asked to take, read from its request
// log. Repeats are kept, so a chunk sent twice appears twice. The file name arrives
// percent-encoded in its header and is decoded before it is compared.
std::vector<int> chunks_of(const qmfake::FakeServer& server, const QString& name)
{
    std::vector<int> sent;
    for (const auto& request : server.requests()) {
        if (request.method == QLatin1String("POST")
            && request.has_header(QStringLiteral("X-Upload-Chunk-Index"))
            && QUrl::fromPercentEncoding(request.header(QStringLiteral("X-File-Name")).toUtf8())
                == name)
            sent.push_back(request.header(QStringLiteral("X-Upload-Chunk-Index")).toInt());
    }
    // Sorted so that callers can compare with 0, 1, 2 and so on, and take the last one as the
    // highest, whatever order the requests came in.
    std::sort(sent.begin(), sent.end());
    return sent;
}

} // namespace

TEST_F(BridgeTest, TheLastFilesAreReadAtMostOnceASecondAndAtOnceWhenAPassEnds)
{
    ManualClock clock(1000.0);
    Desktop& dk = desktop();
    ApplicationOptions app_options;
    // The application measures the one-second limit on this clock, which moves only when the test
    // says so; a slow machine cannot change the outcome.
    app_options.clock = &clock;
    Application& app = dk.start(app_options);
    Engine& engine = dk.fixture().engine();
    const QVariantMap metrics;

    synced_file(engine, QStringLiteral("one.txt"));
    Q_EMIT engine.newSyncEnded(metrics);
    EXPECT_EQ(file_names(app.file_model()), QStringList { "one.txt" });

    synced_file(engine, QStringLiteral("two.txt"));
    // The clock is at 1000.5, half a second after the read that gave one.txt, so the signal below
    // must not lead to another.
    clock.advance(0.5);
    Q_EMIT engine.newSyncStarted(metrics);
    Q_EMIT engine.newSyncEnded(metrics);
    EXPECT_EQ(file_names(app.file_model()), QStringList { "one.txt" }) << "within the second";

    // Now 1001.1, which is 1.1 seconds after that read: the next signal reads again and finds
    // two.txt, the newest, first.
    clock.advance(0.6);
    Q_EMIT engine.newSyncEnded(metrics);
    EXPECT_EQ(file_names(app.file_model()), (QStringList { "two.txt", "one.txt" }));

    // The clock does not move before the signal below, so by the limit alone three.txt would have
    // to wait. The end of a pass is not held to it.
    synced_file(engine, QStringLiteral("three.txt"));
    Q_EMIT engine.syncCompleted();
    EXPECT_EQ(file_names(app.file_model()), (QStringList { "three.txt", "two.txt", "one.txt" }))
        << "the end of a pass reads them at once";
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, TwoAccountsAtWorkLeaveThePopupOnTheAccountItShows)
{
    Desktop& dk = desktop();
    Engine& first = dk.fixture().engine();
    const QString second_uid = QStringLiteral("fedcba9876543210fedcba9876543210");
    const QString second_folder = dk.fixture().home().file(QStringLiteral("Second"));
    QDir().mkpath(second_folder);
    // Added before start(), so that the application finds two accounts when it chooses which one
    // to show. Both use the same server and user but have their own folder and uid.
    Engine& second = dk.manager().add_engine(std::make_unique<Engine>(dk.manager(),
        EngineDef { second_folder, QStringLiteral("QMFERROW"), second_uid, QStringLiteral("b") },
        Binder(QString::fromLatin1(EngineFixture::USER), QString::fromLatin1(EngineFixture::USER),
            std::nullopt, dk.fixture().remote_server().url())));
    Application& app = dk.start();
    EXPECT_EQ(app.last_files_uid(), UID) << "the first account at start";
    EXPECT_EQ(app.engine_model().engines_uid(), (QStringList { UID, second_uid }));

    synced_file(first, QStringLiteral("mine.txt"));
    synced_file(second, QStringLiteral("theirs.txt"));
    // The other account speaks first and last in each round. If the popup followed whichever
    // account had just finished, it would end up with theirs.txt.
    for (int i = 0; i < 3; ++i) {
        Q_EMIT second.syncCompleted();
        Q_EMIT first.syncCompleted();
        Q_EMIT second.syncCompleted();
    }
    EXPECT_EQ(file_names(app.file_model()), QStringList { "mine.txt" });

    // The popup turns to the second account: its files, and only them.
    QMetaObject::invokeMethod(
        app.window_root(app.systray_window()), "getLastFiles", Q_ARG(QString, second_uid));
    // The first account finishes a pass after the switch. This must not bring the popup back to
    // it.
    Q_EMIT first.syncCompleted();
    EXPECT_EQ(file_names(app.file_model()), QStringList { "theirs.txt" });
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, ADirectTransferShowsInItsWindowPausesBetweenChunksAndEnds)
{
    Desktop& dk = desktop();
    // 45 chunks, each taking a while, so that the pause lands between two.
    const SlowChunks slow(dk);
    Application& app = slow.app;
    qmfake::FakeServer& server = slow.server;
    Engine& engine = slow.engine;

    QMap<QString, qint64> paths = folder_with_big_file(dk, QStringLiteral("Pictures"));
    // A third item beside the folder and the big file, which is where the "[3 / 3]" at the end
    // comes from. It is below the chunk size, so it adds nothing to the list of chunks.
    paths.insert(
        dk.fixture().home().write(QStringLiteral("chosen/Pictures/small.txt"), QByteArray("small")),
        5);
    app.show_direct_transfer_window(UID);
    slow.send(paths);

    // The window lists the session and the big file while it goes.
    DirectTransferModel& items = app.direct_transfer_model();
    ActiveSessionModel& sessions = app.active_session_model();
    // The item list is padded with rows marked as shadows, so having rows is not enough: the first
    // one must be a real upload. The session list is counted without its shadows for the same
    // reason.
    ASSERT_TRUE(wait_until(
        [&] {
            return sessions.row_count_no_shadow() == 1 && !items.rows().isEmpty()
                && !items.rows().first().value(QStringLiteral("shadow")).toBool();
        },
        60000));
    EXPECT_EQ(
        items.rows().first().value(QStringLiteral("name")).toString(), QStringLiteral("big.bin"));
    QObject* item_list = dk.find(app.direct_transfer_window(), "directTransferItemsList");
    QObject* session_list = dk.find(app.direct_transfer_window(), "activeSessionsList");
    ASSERT_NE(item_list, nullptr);
    ASSERT_NE(session_list, nullptr);
    EXPECT_GE(item_list->property("count").toInt(), 1);
    EXPECT_GE(session_list->property("count").toInt(), 1);
    ASSERT_TRUE(wait_until(
        [&] {
            return items.data(items.index(0), DirectTransferModel::PROGRESS).toString().toDouble()
                > 0;
        },
        60000))
        << "the upload's progress reaches its row";
    // A Direct Transfer has its own model and must not turn up among the synchronisation's
    // transfers as well.
    EXPECT_EQ(app.transfer_model().rowCount(), 0) << "and not the synchronisation's list";

    const qint64 session = sessions.rows().first().value(QStringLiteral("uid")).toLongLong();
    app.api().pause_session(UID, session);
    // A chunk may be under way when the pause is asked for. The list of chunks is read only once
    // the engine is idle, when it no longer grows.
    ASSERT_TRUE(dk.fixture().sync_until_idle(60000));
    const std::vector<int> sent = chunks_of(server, QStringLiteral("big.bin"));
    // The expected list is 0, 1, 2 up to the number sent less one. Comparing with it shows in one
    // go that no chunk was skipped, repeated or sent out of place; how many there are depends on
    // when the pause landed.
    std::vector<int> first(sent.size());
    std::iota(first.begin(), first.end(), 0);
    EXPECT_EQ(sent, first) << "whole chunks, the first ones";
    EXPECT_GT(sent.size(), 0u);
    EXPECT_LT(sent.size(), 45u) << "the pause stopped the file before its end";
    EXPECT_TRUE(wait_until([&] {
        return sessions.data(sessions.index(0), SessionRoles::STATUS).toString()
            == QLatin1String("PAUSED");
    }));

    app.api().resume_session(UID, session);
    CompletedSessionModel& completed = app.completed_session_model();
    ASSERT_TRUE(wait_until([&] { return completed.rowCount() == 1; }, 120000));
    EXPECT_EQ(completed.data(completed.index(0), SessionRoles::STATUS).toString(),
        QStringLiteral("COMPLETED"));
    EXPECT_EQ(completed.data(completed.index(0), SessionRoles::PROGRESS).toString(),
        QStringLiteral("[3 / 3]"));
    // The highest index of 45 chunks counted from 0: after the pause the file was carried to its
    // end.
    EXPECT_EQ(chunks_of(server, QStringLiteral("big.bin")).back(), 44);
    EXPECT_EQ(sessions.row_count_no_shadow(), 0);
    EXPECT_EQ(completed.data(completed.index(0), SessionRoles::CSV_PATH).toString(), QString())
        << "no CSV yet";

    // While its CSV is written the row says so, then it gives the file.
    const std::optional<Session> row = engine.dao().get_session(session);
    ASSERT_TRUE(row);
    const QString csv_folder = QDir(dk.manager().home()).filePath(QStringLiteral("csv"));
    QDir().mkpath(csv_folder);
    // The temporary name under which an export is written. While this file exists the row reports
    // "async_gen" and not a path, so an empty file is enough to stand for an export that is
    // running.
    const QString tmp = session_csv_path(csv_folder, *row, QStringLiteral(".tmp"));
    QFile(tmp).open(QIODevice::WriteOnly);
    app.refresh_completed_sessions_items(engine.dao(), true);
    EXPECT_EQ(completed.data(completed.index(0), SessionRoles::CSV_PATH).toString(),
        QStringLiteral("async_gen"));
    // Removed before the real export, so that the row no longer sees an export under way that will
    // never end.
    QFile::remove(tmp);
    // The export goes on after this returns, so the row is watched until it gives a path that ends
    // in .csv.
    ASSERT_TRUE(dk.manager().generate_csv(session, engine));
    ASSERT_TRUE(wait_until(
        [&] {
            return completed.data(completed.index(0), SessionRoles::CSV_PATH)
                .toString()
                .endsWith(QStringLiteral(".csv"));
        },
        60000));
    EXPECT_TRUE(
        QFileInfo::exists(completed.data(completed.index(0), SessionRoles::CSV_PATH).toString()));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, AnItemBeingLinkedKeepsItsMarkWhenItsRowsAreReadAgain)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    dao::EngineDAO& dao = dk.fixture().engine().dao();
    Upload row = upload(QStringLiteral("video.mp4"), true);
    row.filesize = 10 * 1024 * 1024;
    row.chunk_size = 1024 * 1024;
    // Progress reports name an item by its account and this number, so the report below must carry
    // the same 77 to reach the row.
    row.doc_pair = 77;
    dao.save_upload(row);
    app.show_direct_transfer_window(UID);
    DirectTransferModel& items = app.direct_transfer_model();
    // The one upload is padded with shadow rows up to the fixed size of the list. The size is
    // checked again at the end, since reading the rows anew must not add to them.
    ASSERT_EQ(items.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    EXPECT_EQ(
        items.rows().first().value(QStringLiteral("name")).toString(), QStringLiteral("video.mp4"));

    // The file is complete at 100 % and is being attached to its document. This state comes only
    // with the report and sits in the model, so a plain reload from the database would lose it.
    items.set_progress(QVariantMap { { "engine", UID }, { "doc_pair", 77 },
        { "action_type", "Linking" }, { "progress", 100.0 }, { "finalizing_status", "Linking" } });
    ASSERT_TRUE(items.data(items.index(0), DirectTransferModel::FINALIZING).toBool());

    // The row changes in the database (its progress): read again, it stays finalizing.
    app.api().pause_transfer(QStringLiteral("upload"), UID, *row.uid, 99.0, true);
    // The pause serves as the sign that the rows were really read again: PAUSED can reach the
    // model only from the database. Only then does the mark below prove anything.
    EXPECT_TRUE(wait_until([&] {
        return items.data(items.index(0), DirectTransferModel::STATUS).toString()
            == QLatin1String("PAUSED");
    }));
    EXPECT_TRUE(items.data(items.index(0), DirectTransferModel::FINALIZING).toBool());
    EXPECT_EQ(items.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// ----------------------------------------------------------------- versions, report, CSV

TEST_F(BridgeTest, VersionsAndUpdateStateComeFromTheManagerTheUpdaterAndTheOptions)
{
    // Without an account: none of these values may depend on one.
    Desktop& dk = desktop(false);
    Application& app = dk.start();
    QMLFerrowApi& api = app.api();
    EXPECT_EQ(api.get_version(), dk.manager().version());
    EXPECT_EQ(api.get_update_status(), dk.manager().updater().status());
    EXPECT_EQ(api.get_update_version(), dk.manager().updater().version());
    EXPECT_EQ(api.get_available_version(), dk.manager().updater().available_version());
    EXPECT_EQ(api.get_update_url(), options().get_text(QStringLiteral("update_site_url")));
    EXPECT_EQ(api.get_update_channel(), dk.manager().get_update_channel());
}

TEST_F(BridgeTest, ASupportReportIsAZipAndAFailureIsTextThatSaysSo)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    LogCapture logs;
    // The slot gives a path when the report is written and a text starting with "[ERROR] " when it
    // is not; the caller tells them apart by that text alone.
    const QString path = app.api().generate_report();
    EXPECT_TRUE(path.endsWith(QLatin1String(".zip"))) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    EXPECT_FALSE(logs.contains("Report error"));

    // A file where the reports folder should be: the report cannot be written.
    const QString reports = QDir(dk.manager().home()).filePath(QStringLiteral("reports"));
    // The first report left a folder there. It has to go before a plain file can take its name and
    // stand in the way of the second report.
    QDir(reports).removeRecursively();
    QFile blocker(reports);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString failed = app.api().generate_report();
    EXPECT_TRUE(failed.startsWith(QLatin1String("[ERROR] "))) << failed.toStdString();
    // "[ERROR] " is 8 characters long, so anything above that means that a reason follows it.
    EXPECT_GT(failed.size(), 8);
    EXPECT_TRUE(logs.contains("Report error"));
}

TEST_F(BridgeTest, ASessionCsvIsStartedOnlyForAWholeNumberOfAKnownSessionOfAKnownAccount)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    dao::EngineDAO& dao = dk.fixture().engine().dao();
    const qint64 uid = dao.create_session(
        QStringLiteral("/ws/folder"), QStringLiteral("ref"), 1, UID, QStringLiteral("done"));
    dao.update_session(uid);
    const std::optional<Session> session = dao.get_session(uid);
    // The single item was counted by update_session(), so the session is completed. The
    // dereferences of `session` further down rely on this check.
    ASSERT_TRUE(session && session->completed_on);

    LogCapture logs;
    // A request that must be refused, and whether it also leaves an error in the log: an id that
    // is no whole number does, while an unknown account or session is turned down quietly.
    struct Case
    {
        QString id;
        QString engine;
        bool error_logged;
    };
    // The id has to be a number from end to end: for session 1, "1abc" is refused and not read as
    // 1. "1.5" and an empty id are refused in the same way.
    const Case refused[] = {
        { QString::number(uid), QStringLiteral("no-such-account"), false },
        { QStringLiteral("%1abc").arg(uid), UID, true },
        { QStringLiteral("1.5"), UID, true },
        { QString(), UID, true },
        { QString::number(uid + 100), UID, false },
    };
    for (const Case& c : refused) {
        const bool before = logs.contains("CSV export error.");
        EXPECT_FALSE(app.api().generate_csv(c.id, c.engine)) << c.id.toStdString();
        if (!before) {
            EXPECT_EQ(logs.contains("CSV export error."), c.error_logged) << c.id.toStdString();
        }
    }

    const QString folder = QDir(dk.manager().home()).filePath(QStringLiteral("csv"));
    const QString file = session_csv_path(folder, *session);
    ASSERT_TRUE(app.api().generate_csv(QString::number(uid), UID));
    // A true result only says that the export has started; the file appears later.
    ASSERT_TRUE(wait_until([&] { return QFileInfo(file).isFile(); }));
    QFile csv(file);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // No document was ever sent for this session, so the file holds the heading alone, with every
    // field in quotes and the line ended by CR LF.
    EXPECT_EQ(csv.readAll(), QByteArray("\"name\",\"dc:title\",\"type\"\r\n"));
}

// ----------------------------------------------------------------- the Direct Transfer window

namespace {

// An item of a window by name, among the visual children too: the rows
// of a list are found only there.
QQuickItem* visual_item(QWindow* window, const QString& name, const QString& within = {})
{
    // A depth-first search that returns the first visible match, or null. `within` limits it to
    // the subtree of the item with that name; left empty, the whole window is searched. An item
    // that exists but is hidden counts as not found, so the tests can read null as "not shown".
    std::function<QQuickItem*(QQuickItem*, bool)> search
        = [&](QQuickItem* item, bool inside) -> QQuickItem* {
        // Once the search has entered the named subtree it stays inside for everything below. The
        // named item itself belongs to it.
        inside = inside || within.isEmpty() || item->objectName() == within;
        if (inside && item->objectName() == name && item->isVisible())
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = search(child, inside))
                return found;
        }
        return nullptr;
    };
    // A window that is missing or is not a Qt Quick one gives null, like an item that is not
    // there.
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? search(quick->contentItem(), false) : nullptr;
}

void click_item(QQuickItem* target)
{
    // This ends only the helper, not the calling test: a missing item is reported as a failure,
    // the click is left out, and the test goes on.
    ASSERT_NE(target, nullptr);
    // The middle of the item in scene coordinates, which are those of the window that receives the
    // click.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(target->window(), Qt::LeftButton, {}, centre.toPoint());
}

QString text_of(QQuickItem* item)
{
    // No item gives an empty text, so a wait can compare the text of a row that has not appeared
    // yet.
    return item ? item->property("text").toString() : QString();
}

} // namespace

TEST_F(BridgeTest, CancelInTheWindowStopsTheSessionsUploadsAndShowsItCancelled)
{
    Desktop& dk = desktop();
    const SlowChunks slow(dk);
    Application& app = slow.app;
    qmfake::FakeServer& server = slow.server;

    const QMap<QString, qint64> paths = folder_with_big_file(dk, QStringLiteral("Videos"));
    app.show_direct_transfer_window(UID);
    slow.send(paths);
    QWindow* window = app.direct_transfer_window();
    // At least one chunk has reached the server, so the cancel will fall in the middle of the file
    // and not before it.
    ASSERT_TRUE(
        wait_until([&] { return !chunks_of(server, QStringLiteral("big.bin")).empty(); }, 60000));

    // The row says where the files go, how many are sent, and that it runs.
    QQuickItem* row = nullptr;
    ASSERT_TRUE(
        wait_until([&] { return (row = visual_item(window, "activeSession")) != nullptr; }));
    // The folder name and the path above it are passed separately, so
    // "/default-domain/workspaces/ws" is said as "ws" in "/default-domain/workspaces".
    EXPECT_EQ(text_of(visual_item(window, "sessionDestination")),
        app.translate(QStringLiteral("SESSION_DESTINATION"),
            { QStringLiteral("ws"), QStringLiteral("/default-domain/workspaces") }));
    // "Sending" until the session has a pace, then that pace.
    const QString pace
        = app.active_session_model()
              .data(app.active_session_model().index(0), ActiveSessionModel::SPEED_TEXT)
              .toString();
    EXPECT_EQ(text_of(visual_item(window, "sessionState")),
        pace.isEmpty() ? app.translate(QStringLiteral("SESSION_RUNNING")) : pace);
    EXPECT_FALSE(text_of(visual_item(window, "sessionProgress")).isEmpty());

    // Cancel asks first; No keeps it going, Yes stops it.
    {
        BoxDriver boxes;
        // The answer is lined up before the click that brings up the box, so that it is ready as
        // soon as the box appears.
        boxes.then(BoxDriver::click(app.translate(QStringLiteral("NO"))));
        click_item(visual_item(window, "cancelSession"));
        EXPECT_TRUE(boxes.wait_done());
        ASSERT_EQ(boxes.seen().size(), 1);
        // Two items were sent, the folder and big.bin. The folder is already there, which leaves
        // 1.
        EXPECT_EQ(boxes.seen().first().informative,
            app.translate(QStringLiteral("SESSION_CANCEL_ONE"),
                { QStringLiteral("ws"), QStringLiteral("1") }))
            << "one item left, said in the singular";
    }
    EXPECT_EQ(app.active_session_model().row_count_no_shadow(), 1);
    {
        BoxDriver boxes;
        boxes.then(BoxDriver::click(app.translate(QStringLiteral("YES"))));
        click_item(visual_item(window, "cancelSession"));
        EXPECT_TRUE(boxes.wait_done());
    }
    CompletedSessionModel& completed = app.completed_session_model();
    ASSERT_TRUE(wait_until([&] { return completed.rowCount() == 1; }, 60000));
    EXPECT_EQ(completed.data(completed.index(0), SessionRoles::STATUS).toString(),
        QStringLiteral("CANCELLED"));
    // The chunk that was on its way at the cancel is let through first; only then is the number
    // taken that must no longer change.
    ASSERT_TRUE(dk.fixture().sync_until_idle(60000));
    const std::size_t sent = chunks_of(server, QStringLiteral("big.bin")).size();
    EXPECT_LT(sent, 45u);
    // Ten times the 40 ms that a chunk takes: an upload that was still running would have added to
    // the log by now.
    QTest::qWait(400);
    EXPECT_EQ(chunks_of(server, QStringLiteral("big.bin")).size(), sent)
        << "no chunk after the cancel";
    ASSERT_TRUE(wait_until([&] { return app.active_session_model().row_count_no_shadow() == 0; }));

    // The completed tab shows it cancelled.
    click_item(visual_item(window, "completedTab"));
    QQuickItem* ended = nullptr;
    ASSERT_TRUE(
        wait_until([&] { return (ended = visual_item(window, "completedOn")) != nullptr; }));
    EXPECT_TRUE(text_of(ended).startsWith(app.translate(QStringLiteral("CANCELLED"))))
        << text_of(ended).toStdString();
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// A running session and one of its large files in the window: their pace and
// the time left, from the progress seen at the clock's times, in the window's
// language; nothing before there is a pace.
TEST_F(BridgeTest, TheWindowShowsTheRunningTransfersPaceAndTimeLeft)
{
    Desktop& dk = desktop();
    Application& app = dk.start();
    // Both models take their times from this clock, so the paces and the time left below come out
    // as exact figures and not as whatever the machine manages.
    ManualClock clock;
    app.active_session_model().set_clock(clock);
    app.direct_transfer_model().set_clock(clock);
    Engine& engine = dk.fixture().engine();
    dao::EngineDAO& dao = engine.dao();
    const QString folder = QStringLiteral("/default-domain/workspaces/ws/Videos");
    // 1250 items planned, the total from which the time left for the session is worked out further
    // down.
    const qint64 session = dao.create_session(
        folder, QStringLiteral("ref-videos"), 1250, UID, QStringLiteral("Holiday videos"));
    Upload film(std::nullopt, dk.fixture().home().file(QStringLiteral("Videos/film.mp4")),
        TransferStatus::ONGOING, UID);
    film.is_direct_transfer = true;
    // 150 MiB, so that the 10 % reported below is a round 15 MiB.
    film.filesize = 150 * 1024 * 1024;
    film.chunk_size = 20 * 1024 * 1024;
    film.remote_parent_path = folder;
    film.remote_parent_ref = QStringLiteral("ref-videos");
    film.doc_pair = 42;
    dao.save_upload(film);

    app.show_direct_transfer_window(UID);
    QWindow* window = app.direct_transfer_window();
    ASSERT_TRUE(wait_until([&] {
        return visual_item(window, "activeSession") && visual_item(window, "directTransferItem");
    }));
    EXPECT_EQ(text_of(visual_item(window, "sessionState")),
        app.translate(QStringLiteral("SESSION_RUNNING")));
    // No progress has been seen over any time yet, so there is no pace to divide by; the items are
    // hidden and do not show a zero.
    EXPECT_EQ(visual_item(window, "sessionTimeLeft"), nullptr);
    EXPECT_EQ(visual_item(window, "itemSpeed"), nullptr);

    // The file: 15 MiB in a second, as its upload reports it.
    clock.advance(1.0);
    // From 0 to 10 % of 150 MiB in the one second just added is 15 MiB/s. The 135 MiB left then
    // take 9 seconds.
    app.direct_transfer_model().set_progress(
        { { QStringLiteral("action_type"), "Upload" }, { QStringLiteral("engine"), UID },
            { QStringLiteral("doc_pair"), 42 }, { QStringLiteral("progress"), 10.0 } });
    ASSERT_TRUE(wait_until([&] { return visual_item(window, "itemSpeed") != nullptr; }));
    EXPECT_EQ(text_of(visual_item(window, "itemSpeed")), QStringLiteral("15.0 MiB/s"));
    EXPECT_EQ(text_of(visual_item(window, "itemTimeLeft")), QStringLiteral("9 s left"));

    // The session: 120 files in two minutes, as its database counts them.
    for (int i = 0; i < 119; ++i)
        dao.update_session(session);
    ASSERT_TRUE(wait_until([&] {
        return app.active_session_model()
                   .data(app.active_session_model().index(0), SessionRoles::UPLOADED)
                   .toInt()
            == 119;
    }));
    // The condition is never true, so this simply lets events run for 300 ms. Updates still
    // waiting are then handled at the old time and not after the clock has moved.
    wait_until([] { return false; }, 300);
    clock.advance(120.0);
    // The 120th item, two minutes later: 60 items a minute. 1250 less 120 leaves 1130, which at
    // that pace is 18.8 minutes, shown as 19.
    dao.update_session(session);
    ASSERT_TRUE(wait_until([&] { return visual_item(window, "sessionTimeLeft") != nullptr; }));
    EXPECT_EQ(text_of(visual_item(window, "sessionState")), QStringLiteral("60 items a minute"));
    EXPECT_EQ(text_of(visual_item(window, "sessionTimeLeft")), QStringLiteral("19 min left"));

    // In French at once.
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("fr")));
    // No progress arrives between the change of language and this check: the rows on show have to
    // be worded again by themselves, with the decimal comma and the French unit.
    EXPECT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "itemSpeed")) == QStringLiteral("15,0 Mio/s");
    })) << text_of(visual_item(window, "itemSpeed")).toStdString();
    EXPECT_EQ(text_of(visual_item(window, "itemTimeLeft")), QStringLiteral("9 s restantes"));
    EXPECT_EQ(
        text_of(visual_item(window, "sessionState")), QStringLiteral("60 éléments par minute"));
    EXPECT_EQ(text_of(visual_item(window, "sessionTimeLeft")), QStringLiteral("19 min restantes"));
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("en")));

    // Paused: said instead of a pace, and no time left.
    dao.pause_session(session);
    ASSERT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "sessionState"))
            == app.translate(QStringLiteral("SESSION_PAUSED"));
    }));
    // The time left disappears with the pace; an estimate kept from before the pause would be
    // wrong as long as nothing moves.
    EXPECT_EQ(visual_item(window, "sessionTimeLeft"), nullptr);
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

namespace {

// The items of the session's folder on the server (the folder included).
int on_server(const qmfake::FakeServer& server, const QString& folder)
{
    int count = 0;
    for (const QJsonValue& value : server.tree()) {
        const QJsonObject doc = value.toObject();
        const QString path = doc.value(QStringLiteral("path")).toString();
        // The slash matters: for "/ws/Many", the path "/ws/Many/f0" is counted and "/ws/Many2" is
        // not. Documents in the trash are left out.
        if ((path == folder || path.startsWith(folder + QLatin1Char('/')))
            && !doc.value(QStringLiteral("trashed")).toBool())
            ++count;
    }
    return count;
}

} // namespace

// A cancel in the middle of a session of 300 files in 10 folders: the
// session counts what the server holds. Links that reached the server but
// were not counted yet when the user cancelled (the store held meanwhile,
// as a busy store holds them) and those that land after the cancellation
// are counted; the completed row says how many of the planned items went.
TEST_F(BridgeTest, ACancelInTheMiddleOfALargeSessionCountsWhatTheServerHolds)
{
    Desktop& dk = desktop();
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    const QString ws_uid = server.create_folder(ws);
    qmfake::Fault slow;
    // Each link is slowed a little and for the whole test, so that the session of 311 items is
    // still running when the cancel comes. The fault is added before the application starts.
    slow.route = QStringLiteral("FileManager.Import");
    slow.delay_ms = 15;
    slow.count = -1;
    server.add_fault(slow);
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    ASSERT_TRUE(wait_until([&] { return engine.is_started(); }, 60000));

    const QString source = dk.fixture().home().file(QStringLiteral("chosen/Many"));
    QMap<QString, qint64> paths { { source, 0 } };
    for (int folder = 0; folder < 10; ++folder) {
        paths.insert(source + QStringLiteral("/f%1").arg(folder), 0);
        for (int file = 0; file < 30; ++file) {
            const QString name = QStringLiteral("chosen/Many/f%1/file%2.txt").arg(folder).arg(file);
            paths.insert(dk.fixture().home().write(name, "x"), 1);
        }
    }
    // One chosen folder, its 10 folders and 30 files in each of them: 1 + 10 + 300.
    const qint64 planned = paths.size(); // 311
    const QString remote_folder = ws + QStringLiteral("/Many");
    app.show_direct_transfer_window(UID);
    QWindow* window = app.direct_transfer_window();
    engine.direct_transfer(paths, ws, ws_uid, QStringLiteral("ws"));
    // Far enough in for a cancel to leave a real count behind, and far enough from the 311 for it
    // to fall in the middle.
    ASSERT_TRUE(wait_until([&] { return on_server(server, remote_folder) >= 60; }, 120000));
    ASSERT_EQ(engine.dao().get_active_sessions_raw().size(), 1);
    const qint64 session
        = engine.dao().get_active_sessions_raw().front().value(QStringLiteral("uid")).toLongLong();

    {
        // The store held while a link is under way: that link reaches the
        // server and waits for the store to be counted. Held when no link
        // was under way, the store stops them all; it is let go and held
        // again a moment later.
        std::unique_lock<dao::StoreLock> hold(engine.dao().lock());
        bool ahead = false;
        for (int attempt = 0; attempt < 50 && !ahead; ++attempt) {
            if (attempt > 0) {
                // Releasing the store for 20 ms lets the waiting counts be written and new links
                // begin; then it is held again. Without this an attempt that caught no link under
                // way would wait in vain, since nothing can move.
                hold.unlock();
                wait_until([] { return false; }, 20);
                hold.lock();
            }
            // Checked on each attempt: if the session had already ended, being ahead of the count
            // would no longer say anything about a cancel.
            ASSERT_EQ(engine.dao().get_session(session)->status, TransferStatus::ONGOING);
            // The database is read here while the hold is kept. The server's number can still grow
            // during this time, but the session's count cannot, and that gap is what the test
            // needs.
            ahead = wait_until([&] {
                return on_server(server, remote_folder)
                    > engine.dao().get_session(session)->uploaded_items;
            }, 1000);
        }
        ASSERT_TRUE(ahead) << "a link on the server ahead of its count";
        BoxDriver boxes;
        boxes.then(BoxDriver::click(app.translate(QStringLiteral("YES"))));
        click_item(visual_item(window, "cancelSession"));
        EXPECT_TRUE(boxes.wait_done());
        // Read before the hold ends, so the cancellation is in place before the links that reached
        // the server can be counted.
        EXPECT_EQ(engine.dao().get_session(session)->status, TransferStatus::CANCELLED);
        // The links under way land after the cancellation.
        wait_until([] { return false; }, 300);
    }
    ASSERT_TRUE(dk.fixture().sync_until_idle(60000));
    // No count can be -1, so the first reading never passes as settled. Two readings 300 ms apart
    // have to agree before the number is taken as final.
    int held = -1;
    ASSERT_TRUE(wait_until([&] {
        const int now = on_server(server, remote_folder);
        const bool still = now == held;
        held = now;
        wait_until([] { return false; }, 300);
        return still;
    }, 60000));

    const Session ended = *engine.dao().get_session(session);
    EXPECT_EQ(ended.status, TransferStatus::CANCELLED);
    EXPECT_EQ(ended.uploaded_items, held) << "what the server holds";
    // The total is brought down to what was sent, so the session counts as finished, while
    // planned_items keeps the 311 asked for. The completed row needs both: with 100 held it reads
    // "100 of 311 planned items sent".
    EXPECT_EQ(ended.total_items, ended.uploaded_items);
    EXPECT_EQ(ended.planned_items, planned);
    EXPECT_LT(held, planned) << "cancelled in the middle";

    // The completed row: how many of the planned items were sent.
    ASSERT_TRUE(wait_until([&] { return app.completed_session_model().rowCount() == 1; }));
    click_item(visual_item(window, "completedTab"));
    EXPECT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "completedCount"))
            == QStringLiteral("%1 of %2 planned items sent").arg(held).arg(planned);
    })) << text_of(visual_item(window, "completedCount")).toStdString();
    // The French sentence is put together from the same two numbers, on a row that is already on
    // show.
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("fr")));
    EXPECT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "completedCount"))
            == QStringLiteral("Envoyés : %1 sur %2 éléments prévus").arg(held).arg(planned);
    })) << text_of(visual_item(window, "completedCount")).toStdString();
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("en")));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

// The Direct Transfer and Tasks windows are named after the program, a new
// session brings the Direct Transfer window to its running tab, and one item
// is said in the singular.
TEST_F(BridgeTest, TheDirectTransferWindowIsNamedFollowsANewSessionAndCountsOneItem)
{
    Desktop& dk = desktop();
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    const QString ws_uid = server.create_folder(ws);
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    ASSERT_TRUE(wait_until([&] { return engine.is_started(); }, 60000));

    app.show_direct_transfer_window(UID);
    app.show_tasks_window(UID);
    QWindow* window = app.direct_transfer_window();
    EXPECT_EQ(window->title(), QStringLiteral("Quarmo Ferrow - Direct Transfer"));
    EXPECT_EQ(app.task_manager_window()->title(), QStringLiteral("Quarmo Ferrow - Tasks"));
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("fr")));
    // The titles follow the language while the windows are open; the first is waited for, and the
    // second must have changed along with it.
    EXPECT_TRUE(wait_until(
        [&] { return window->title() == QStringLiteral("Quarmo Ferrow - Transfert direct"); }))
        << window->title().toStdString();
    EXPECT_EQ(app.task_manager_window()->title(), QStringLiteral("Quarmo Ferrow - Tâches"));
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("en")));
    app.close_tasks_window();

    // On the completed tab, a session starts: the window follows it.
    QObject* tabs = dk.find(window, "directTransferTabs");
    ASSERT_NE(tabs, nullptr);
    // Leaves the running tab, index 0, for the completed one, index 1. Without this step the move
    // back to 0 below would prove nothing.
    click_item(visual_item(window, "completedTab"));
    ASSERT_TRUE(wait_until([&] { return tabs->property("currentIndex").toInt() == 1; }));
    qmfake::Fault slow;
    slow.route = QStringLiteral("FileManager.Import");
    slow.delay_ms = 1500;
    // Only the first link is held up, for 1.5 seconds. That keeps "0 of 1 item sent" on show long
    // enough to be read, after which the session runs on unhindered.
    slow.count = 1;
    server.add_fault(slow);
    const QString file = dk.fixture().home().write(QStringLiteral("chosen/one.txt"), "one");
    engine.direct_transfer({ { file, 3 } }, ws, ws_uid, QStringLiteral("ws"));
    EXPECT_TRUE(wait_until([&] { return tabs->property("currentIndex").toInt() == 0; }))
        << "the running tab";
    EXPECT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "sessionProgress")) == QStringLiteral("0 of 1 item sent");
    })) << text_of(visual_item(window, "sessionProgress")).toStdString();

    ASSERT_TRUE(wait_until([&] { return app.completed_session_model().rowCount() == 1; }, 60000));
    click_item(visual_item(window, "completedTab"));
    // Said without "of ... planned", as everything planned was sent, and with "item" in the
    // singular.
    EXPECT_TRUE(wait_until(
        [&] { return text_of(visual_item(window, "completedCount")) == QStringLiteral("1 item"); }))
        << text_of(visual_item(window, "completedCount")).toStdString();
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("fr")));
    EXPECT_TRUE(wait_until([&] {
        return text_of(visual_item(window, "completedCount")) == QStringLiteral("1 élément");
    }));
    ASSERT_TRUE(app.translator().try_set_language(QStringLiteral("en")));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}

TEST_F(BridgeTest, ExportCsvInTheWindowWritesTheFileAndThenOffersToOpenIt)
{
    Desktop& dk = desktop();
    qmfake::FakeServer& server = dk.fixture().remote_server();
    const QString ws = QStringLiteral("/default-domain/workspaces/ws");
    const QString ws_uid = server.create_folder(ws);
    Application& app = dk.start();
    Engine& engine = dk.fixture().engine();
    ASSERT_TRUE(wait_until([&] { return engine.is_started(); }, 60000));

    const QString source = dk.fixture().home().file(QStringLiteral("chosen/Notes"));
    QDir().mkpath(source);
    // A comma and quotes in the name, the two characters that would break a row of the file if
    // they were written as they are.
    dk.fixture().home().write(QStringLiteral("chosen/Notes/a, \"quoted\".txt"), QByteArray("a"));
    QMap<QString, qint64> paths { { source, 0 },
        { source + QStringLiteral("/a, \"quoted\".txt"), 1 } };
    app.show_direct_transfer_window(UID);
    engine.direct_transfer(paths, ws, ws_uid, QStringLiteral("ws"));
    CompletedSessionModel& completed = app.completed_session_model();
    ASSERT_TRUE(wait_until([&] { return completed.rowCount() == 1; }, 60000));

    QWindow* window = app.direct_transfer_window();
    click_item(visual_item(window, "completedTab"));
    QQuickItem* export_button = nullptr;
    ASSERT_TRUE(
        wait_until([&] { return (export_button = visual_item(window, "exportCsv")) != nullptr; }));
    // The button to open the file depends on the path the row gives, which is empty until the
    // export has finished.
    EXPECT_EQ(visual_item(window, "openCsv"), nullptr) << "nothing to open before the export";
    EXPECT_EQ(text_of(visual_item(window, "completedCount")),
        QStringLiteral("2 items"))
        << "the folder and its file";
    click_item(export_button);

    QQuickItem* open = nullptr;
    // The export runs in the background, and the button appears by itself once the row has its
    // path.
    ASSERT_TRUE(
        wait_until([&] { return (open = visual_item(window, "openCsv")) != nullptr; }, 60000));
    const QString file = completed.data(completed.index(0), SessionRoles::CSV_PATH).toString();
    EXPECT_TRUE(file.startsWith(QDir(dk.manager().home()).filePath(QStringLiteral("csv/session_"))))
        << file.toStdString();
    QFile csv(file);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QByteArray content = csv.readAll();
    EXPECT_TRUE(content.startsWith("\"name\",\"dc:title\",\"type\"\r\n")) << content.toStdString();
    // The quotes inside a field are doubled and the field is quoted as a whole, so the comma stays
    // part of the name. The first column gives the path from the chosen folder on, the second only
    // the file's own name.
    EXPECT_TRUE(
        content.contains("\"Notes/a, \"\"quoted\"\".txt\",\"a, \"\"quoted\"\".txt\",\"File\"\r\n"))
        << content.toStdString();

    // Emptied so that the comparison below sees just the two clicks: the file opened first, then
    // shown selected in its folder.
    opened->paths.clear();
    click_item(open);
    click_item(visual_item(window, "showCsvInFolder"));
    EXPECT_EQ(opened->paths, (QStringList { file, QStringLiteral("select:") + file }));
    EXPECT_THAT(dk.warnings(), IsEmpty());
}
