// The list models the windows read: rows from a real account database (or the
// exports the bridge hands over), every model watched by Qt's model tester,
// and each one shown in a real QML ListView whose delegate reads every role.
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/activity.h"
#include "qferrow/engine/engine.h"
#include "qferrow/feature.h"
#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/direct_transfer_model.h"
#include "qferrow/gui/engine_model.h"
#include "qferrow/gui/feature_model.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/language_format.h"
#include "qferrow/gui/language_model.h"
#include "qferrow/gui/tasks_model.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/gui/transfer_rate.h"
#include "qferrow/manager.h"
#include "qferrow/objects.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/translator.h"
#include "support/manual_clock.h"

using namespace qferrow;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A qint64, so that products such as 40 * MIB are computed in 64 bits and enter a QVariant as a
// 64-bit number.
constexpr qint64 MIB = 1024 * 1024;
// The uid of the account other_account() adds. As it is fixed, a test can add that account once.
const QString OTHER_UID = QStringLiteral("fedcba9876543210fedcba9876543210");

// Builds a row or a report as the bridge would hand it over. A key given twice keeps its last
// value, since insert() replaces.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> fields)
{
    QVariantMap result;
    for (const auto& [key, value] : fields)
        result.insert(key, value);
    return result;
}

// A bound account in a temporary home, a Qt application and the English
// translation: what the models need, without the windows.
class Models : public ::testing::Test
{
protected:
    // The order matters: the account exists before the Qt application, and both before the
    // translator. TearDown releases them in reverse. Models are locals of the test body, so they
    // are gone before any of the three.
    void SetUp() override
    {
        // The result is dropped on purpose: messages left from before this test must not fail the
        // check in TearDown.
        QtMessages::instance().take();
        m_fixture = std::make_unique<EngineFixture>();
        m_fixture->bind();
        // QApplication keeps a reference to argc and the argv pointers for its whole life. They
        // are therefore members, declared before m_app, and not locals of SetUp.
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
        m_translator = std::make_unique<Translator>(
            find_resource(QStringLiteral("i18n")), QStringLiteral("en"));
        // Asks the Translator at each call and captures nothing, so a model holding this function
        // follows a later language change without being rebuilt.
        translate = [](const QString& label, const QStringList& values) {
            return Translator::get(label, values);
        };
    }
    void TearDown() override
    {
        // Any Qt or QML warning raised during the test fails it here. The check comes before the
        // resets, so messages from closing the application are not counted. It is an EXPECT, so
        // the resets run even when it fails.
        EXPECT_THAT(QtMessages::instance().take(), IsEmpty());
        m_translator.reset();
        m_app.reset();
        m_fixture.reset();
    }

    // These references are valid between SetUp and TearDown; the fixture behind them is released
    // there.
    EngineFixture& fixture() { return *m_fixture; }
    Engine& engine() { return m_fixture->engine(); }
    dao::EngineDAO& dao() { return engine().dao(); }
    // A second account of the same server, with a database of its own.
    Engine& other_account()
    {
        // The folder is made before the engine that is given it. The manager takes ownership and
        // hands back a reference, which lasts as long as the manager, or whoever takes the engine
        // from it, keeps the engine.
        const QString folder = m_fixture->home().file(QStringLiteral("Alice"));
        QDir().mkpath(folder);
        return m_fixture->manager().add_engine(std::make_unique<Engine>(m_fixture->manager(),
            EngineDef { folder, QStringLiteral("QMFERROW"), OTHER_UID, QStringLiteral("alice") },
            Binder(QString::fromLatin1(EngineFixture::USER),
                QString::fromLatin1(EngineFixture::USER), std::nullopt,
                m_fixture->remote_server().url())));
    }

    Translate translate;

private:
    int m_argc = 1;
    char m_name[8] = "models";
    // Ends with a null pointer, as C requires of argv; m_argc does not count it.
    char* m_argv[2] = { m_name, nullptr };
    std::unique_ptr<EngineFixture> m_fixture;
    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<Translator> m_translator;
};

// A ListView over the model whose delegate reads every role by name (through
// `model.`, as an Item's own "state" would hide the role); the texts are its
// rows' roles joined with "|".
class ListViewProbe
{
public:
    // Writes a small QML file for the model's roles and loads it. The view holds a plain pointer
    // to the model, so a probe must be declared after its model in order to be destroyed first.
    ListViewProbe(QAbstractItemModel& model, const QString& folder)
    {
        // roleNames() is a hash, whose keys come in no fixed order. Sorting by role number gives
        // the columns a stable order, and the expected strings of the tests are written in it.
        QList<int> numbers = model.roleNames().keys();
        std::sort(numbers.begin(), numbers.end());
        QStringList roles;
        for (int number : numbers)
            roles << QStringLiteral("model.")
                    + QString::fromLatin1(model.roleNames().value(number));
        // The %1 becomes the role list, as in "[model.a, model.b].map(show)". Rows are 1 high in a
        // view of 4000, so the delegates of these short lists all exist and itemAtIndex() finds
        // them; a row without a delegate would read "(none)". forceLayout() applies pending row
        // changes before the reading. show() turns an invalid role into empty text and a map or
        // list into JSON.
        const QString qml = QStringLiteral(R"QML(
import QtQuick 2.15
ListView {
    width: 400; height: 4000
    model: theModel
    function show(value) {
        if (value === undefined || value === null) return ""
        return typeof value === "object" ? JSON.stringify(value) : String(value)
    }
    function texts() {
        forceLayout()
        var all = []
        for (var i = 0; i < count; ++i) {
            var item = itemAtIndex(i)
            all.push(item ? item.text : "(none)")
        }
        return all
    }
    delegate: Item {
        width: 400; height: 1
        property string text: [%1].map(show).join("|")
    }
}
)QML")
                                .arg(roles.join(QStringLiteral(", ")));
        // Probes sharing a folder overwrite the same file. That works because a local file is
        // loaded within setSource(), and because each QQuickView has a QML engine of its own,
        // which holds no earlier version of the file.
        const QString path = QDir(folder).filePath(QStringLiteral("probe.qml"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(qml.toUtf8());
        // Closing writes out what QFile still buffers; without it the view could load a truncated
        // file.
        file.close();
        // Set before the source is loaded: the binding "model: theModel" is evaluated during the
        // load and would warn about an unknown name.
        m_view.rootContext()->setContextProperty(QStringLiteral("theModel"), &model);
        m_view.setSource(QUrl::fromLocalFile(path));
        m_view.show();
    }

    // Calls the QML function texts() and converts its array. Without a root object, as when the
    // QML did not load, the result is an empty list, the same as for a model without rows.
    QStringList texts()
    {
        QVariant result;
        if (QObject* root = m_view.rootObject())
            QMetaObject::invokeMethod(root, "texts", Q_RETURN_ARG(QVariant, result));
        return result.toStringList();
    }

private:
    QQuickView m_view;
};

// An invalid variant and an empty string both read as "" here. Tests for which the difference
// counts call data() and isValid() directly.
QString role_text(const QAbstractItemModel& model, int row, int role)
{
    return model.data(model.index(row, 0), role).toString();
}

// The model tester stops the process on the first broken rule.
std::unique_ptr<QAbstractItemModelTester> watch(QAbstractItemModel& model)
{
    // The tester runs its checks again at the model's signals, so it has to exist before the model
    // is filled. Kept in a local declared after the model, it is destroyed before it.
    return std::make_unique<QAbstractItemModelTester>(
        &model, QAbstractItemModelTester::FailureReportingMode::Fatal);
}

// TZ for the test's length.
class TimeZone
{
public:
    // Both members read the environment before the body changes it. Objects may be nested, as in
    // SessionTexts, because each one restores what it found.
    explicit TimeZone(const char* zone)
        : m_old(qgetenv("TZ"))
        , m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // The C library caches the zone; tzset() makes it read TZ again, here and after the
        // restoration.
        tzset();
    }
    ~TimeZone()
    {
        // qgetenv() returns an empty array both for an unset and for an empty TZ, and the two
        // differ: unset means the system's zone, empty means UTC. Hence the separate flag.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_old;
    bool m_had;
};

} // namespace

// ----------------------------------------------------------------- accounts

TEST_F(Models, EngineModelListsEachAccountOnceAndRelaysItsSignalsOnce)
{
    // The rows are keyed by account uid. The test follows one account through a double addition, a
    // removal and a return, and counts the signals to see that the model's connections to the
    // engine match its rows.
    EngineModel model(fixture().manager());
    auto tester = watch(model);
    QSignalSpy changed(&model, &EngineModel::engineChanged);
    QSignalSpy status(&model, &EngineModel::statusChanged);
    QSignalSpy ui(&model, &EngineModel::uiChanged);
    QSignalSpy added(&model, &EngineModel::engineAdded);

    const QString uid = engine().uid();
    model.addEngine(uid);
    model.addEngine(uid);
    // The second addEngine() of the same uid is ignored entirely: no second row, and neither
    // signal is sent again.
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(added.count(), 1);

    EXPECT_EQ(role_text(model, 0, EngineModel::UID_ROLE), uid);
    EXPECT_EQ(role_text(model, 0, EngineModel::TYPE_ROLE), QStringLiteral("QMFERROW"));
    EXPECT_EQ(role_text(model, 0, EngineModel::FOLDER_ROLE), engine().local_folder());
    EXPECT_EQ(role_text(model, 0, EngineModel::URL_ROLE), engine().server_url());
    EXPECT_EQ(role_text(model, 0, EngineModel::UI_ROLE), QStringLiteral("web"));
    // An account without a forced interface gives an invalid variant here, not an empty string.
    EXPECT_FALSE(model.data(model.index(0), EngineModel::FORCE_UI_ROLE).isValid());
    EXPECT_EQ(role_text(model, 0, EngineModel::ACCOUNT_ROLE), engine().remote_user());
    // get() takes a role by its name; without a name it returns the uid. nameRoles() is the
    // reverse map, from name to role number.
    EXPECT_EQ(model.get(0, QStringLiteral("server_url")), engine().server_url());
    EXPECT_EQ(model.get(0), uid);
    EXPECT_EQ(model.nameRoles().value("remote_user"), EngineModel::ACCOUNT_ROLE);

    // Out of range: empty text, never a crash.
    for (int row : { -1, 1 }) {
        EXPECT_EQ(model.data(model.index(row), EngineModel::UID_ROLE), QVariant(QString())) << row;
        EXPECT_EQ(model.get(row), QString()) << row;
    }

    // Adding the account twice connected it once.
    Q_EMIT engine().syncCompleted();
    Q_EMIT engine().syncStarted(3);
    Q_EMIT engine().uiChanged(uid);
    // syncCompleted and syncStarted are both relayed as statusChanged, uiChanged under its own
    // name. An account connected twice would give 4 and 2 instead of 2 and 1. This is an ASSERT
    // because the next line reads the first entry.
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(0).at(0).value<Engine*>(), &engine());
    EXPECT_EQ(ui.count(), 1);

    QSignalSpy removed(&model, &EngineModel::engineRemoved);
    // An unknown uid is ignored without a signal. The later count of 2 for engineChanged is one
    // addition and one real removal.
    model.removeEngine(QStringLiteral("unknown"));
    EXPECT_EQ(removed.count(), 0);
    model.removeEngine(uid);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(changed.count(), 2);
    // The engine lives on in the manager after leaving the model and can still send signals, so
    // the removal has to cut the connections.
    Q_EMIT engine().syncCompleted();
    EXPECT_EQ(status.count(), 2) << "a removed account is no longer relayed";

    // Back again: relayed once more, not twice.
    model.addEngine(uid);
    Q_EMIT engine().syncSuspended();
    // One more than before. A count of 4 would mean that the connections of the first addition had
    // survived the removal.
    EXPECT_EQ(status.count(), 3);
    // A range that reaches outside the rows is refused as a whole: one row is present, so asking
    // for two removes none.
    EXPECT_FALSE(model.removeRows(0, 2));
    EXPECT_FALSE(model.removeRows(-1, 1));
    // Here empty() is an action that clears the rows, not a question whether there are any.
    model.empty();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(Models, EngineModelReadsEmptyTextOnceTheManagerDroppedTheAccount)
{
    // The account is taken from the manager without a call to removeEngine(), so a view may still
    // ask for its row. Both ways of reading must then answer with empty text.
    EngineModel model(fixture().manager());
    other_account();
    model.addEngine(OTHER_UID);
    ASSERT_EQ(role_text(model, 0, EngineModel::URL_ROLE), fixture().remote_server().url());
    // The local owns the engine, which therefore still exists during the reads below. The empty
    // text comes from the manager no longer knowing the uid, not from the engine being destroyed.
    auto gone = fixture().manager().take_engine(OTHER_UID);
    EXPECT_EQ(model.data(model.index(0), EngineModel::URL_ROLE), QVariant(QString()));
    EXPECT_EQ(model.get(0, QStringLiteral("folder")), QString());
}

// ----------------------------------------------------------------- transfers

TEST_F(Models, TransferProgressTexts)
{
    // The progress of a download is computed from the size of its temporary file on disk, so the
    // test writes real files of 5 and 11 MiB.
    const QString tmp_half = fixture().home().write(
        QStringLiteral("half.part"), QByteArray(static_cast<int>(5 * MIB), 'x'));
    const QString tmp_big = fixture().home().write(
        QStringLiteral("big.part"), QByteArray(static_cast<int>(11 * MIB), 'x'));
    // An upload's amount is its percentage of the size: 25% of 40 MiB is 10.0 MiB. A download's is
    // the size of its temporary file: 5 of 10 MiB is 50%. With 11 MiB the percentage stops at 100
    // while the amount is shown as it is. A missing file counts as 0 bytes, an empty upload does
    // not divide by zero, and no speed or a speed of 0 leaves out the arrow.
    const struct
    {
        const char* name;
        QVariantMap row;
        const char* text;
    } cases[] = {
        { "empty upload",
            map({ { "transfer_type", "upload" }, { "filesize", 0 }, { "progress", 0.0 } }),
            "0.0 B / 0.0 B (0%)" },
        { "upload without progress",
            map({ { "transfer_type", "upload" }, { "filesize", 40 * MIB } }),
            "0.0 B / 40.0 MiB (0%)" },
        { "upload at a quarter, moving",
            map({ { "transfer_type", "upload" }, { "filesize", 40 * MIB }, { "progress", 25.0 },
                { "speed", 2 * MIB } }),
            "10.0 MiB / 40.0 MiB (25%) ↑ 2.0 MiB/s" },
        { "download half written",
            map({ { "transfer_type", "download" }, { "filesize", 10 * MIB },
                { "tmpname", tmp_half }, { "speed", 1048576.0 } }),
            "5.0 MiB / 10.0 MiB (50%) ↓ 1.0 MiB/s" },
        { "download past its size",
            map({ { "transfer_type", "download" }, { "filesize", 10 * MIB },
                { "tmpname", tmp_big } }),
            "11.0 MiB / 10.0 MiB (100%)" },
        { "download not started",
            map({ { "transfer_type", "download" }, { "filesize", 10 * MIB },
                { "tmpname", fixture().home().file(QStringLiteral("missing.part")) },
                { "speed", 0.0 } }),
            "0.0 B / 10.0 MiB (0%)" },
    };
    TransferModel model(translate);
    auto tester = watch(model);
    TransferModel::Rows rows;
    for (const auto& c : cases)
        rows << c.row;
    model.set_transfers(rows);
    // Row n of the model is case n of the table, as the rows were appended in that order.
    for (int row = 0; row < rows.size(); ++row) {
        EXPECT_EQ(model.get_progress(row), QString::fromUtf8(cases[row].text)) << cases[row].name;
        EXPECT_EQ(role_text(model, row, TransferModel::PROGRESS_METRICS), model.get_progress(row));
    }
    // One before the first row and one past the last give empty text.
    EXPECT_EQ(model.get_progress(-1), QString());
    EXPECT_EQ(model.get_progress(rows.size()), QString());
}

TEST_F(Models, AProgressReportReachesOnlyTheTransfersItIsAbout)
{
    // Two accounts each download a "report.pdf"; each also uploads one.
    Engine& alice = other_account();
    // The temporary file lies in the account's own download folder, so its path differs between
    // the accounts although the file name is the same. The returned row keeps those paths for the
    // reports below.
    const auto download = [](Engine& account, qint64 pair) {
        Download row(std::nullopt,
            QDir(account.local_folder()).filePath(QStringLiteral("report.pdf")),
            TransferStatus::ONGOING, account.uid());
        row.tmpname = QDir(account.download_dir()).filePath(QStringLiteral("report.pdf.part"));
        row.filesize = 10 * MIB;
        row.doc_pair = pair;
        account.dao().save_download(row);
        return row;
    };
    // The file and its name match the download's; what tells the uploads apart is the account
    // together with the pair.
    const auto upload = [](Engine& account, qint64 pair) {
        Upload row(std::nullopt,
            QDir(account.local_folder()).filePath(QStringLiteral("report.pdf")),
            TransferStatus::ONGOING, account.uid());
        row.filesize = 10 * MIB;
        row.doc_pair = pair;
        account.dao().save_upload(row);
        return row;
    };
    // Both accounts use pair 1 for the download and pair 2 for the upload. Each has a database of
    // its own, so a pair number says nothing without its account.
    const Download mine = download(engine(), 1);
    const Download hers = download(alice, 1);
    upload(engine(), 2);
    upload(alice, 2);
    TransferModel::Rows rows;
    // Sets the row order the expected lists rely on: 0 my download, 1 my upload, 2 her download, 3
    // her upload.
    for (Engine* account : { &engine(), &alice }) {
        for (const Download& row : account->dao().get_downloads())
            rows << row.export_();
        for (const Upload& row : account->dao().get_uploads())
            rows << row.export_();
    }
    ASSERT_EQ(rows.size(), 4);

    TransferModel model(translate);
    auto tester = watch(model);
    model.set_transfers(rows);
    // Reads the progress of all rows at the moment of the call, so one comparison shows both the
    // row that moved and those that must not.
    const auto progress = [&] {
        QList<double> values;
        for (int row = 0; row < model.rowCount(); ++row)
            values << model.data(model.index(row), TransferModel::PROGRESS).toDouble();
        return values;
    };
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // A download names no account: its file tells which.
    model.set_progress(map({ { "action_type", "Download" }, { "name", "report.pdf" },
        { "filepath", hers.path }, { "tmppath", *hers.tmpname }, { "progress", 40.0 },
        { "speed", 512.0 }, { "engine", "" }, { "doc_pair", QVariant() } }));
    // The engine is empty and the pair null, and the name fits all four rows. Her file's full path
    // singles out row 2.
    EXPECT_THAT(progress(), ElementsAre(0.0, 0.0, 40.0, 0.0));
    EXPECT_EQ(changed.count(), 2) << "progress, then its text";

    // The verification of my download names the temporary file.
    model.set_progress(map({ { "action_type", "Verification" }, { "name", "report.pdf.part" },
        { "filepath", *mine.tmpname }, { "tmppath", "None" }, { "progress", 70.0 },
        { "speed", 99.0 } }));
    EXPECT_THAT(progress(), ElementsAre(70.0, 0.0, 40.0, 0.0));
    // A verification marks the row as finalizing, and its speed is kept as 0 although the report
    // carries 99.
    EXPECT_TRUE(model.data(model.index(0), TransferModel::FINALIZING).toBool());
    EXPECT_FALSE(model.data(model.index(2), TransferModel::FINALIZING).toBool());
    EXPECT_EQ(model.rows().at(0).value(QStringLiteral("speed")).toDouble(), 0.0);

    // Uploads name their account and pair.
    model.set_progress(map({ { "action_type", "Upload" }, { "name", "report.pdf" },
        { "engine", OTHER_UID }, { "doc_pair", 2 }, { "progress", 55.0 }, { "speed", 1024.0 } }));
    // Row 1 has pair 2 as well but belongs to the other account, so it stays at 0. For row 3, 1024
    // bytes a second read as "1.0 KiB/s".
    EXPECT_THAT(progress(), ElementsAre(70.0, 0.0, 40.0, 55.0));
    EXPECT_THAT(role_text(model, 3, TransferModel::PROGRESS_METRICS).toStdString(),
        ::testing::EndsWith("(55%) ↑ 1.0 KiB/s"));
    model.set_progress(map({ { "action_type", "Linking" }, { "name", "report.pdf" },
        { "engine", OTHER_UID }, { "doc_pair", 2 }, { "progress", 100.0 }, { "speed", 1024.0 } }));
    // Linking finds the upload's row by the same account and pair, then marks it as finalizing.
    // The text therefore ends at the percentage, although the report still has a speed.
    EXPECT_THAT(progress(), ElementsAre(70.0, 0.0, 40.0, 100.0));
    EXPECT_TRUE(model.data(model.index(3), TransferModel::FINALIZING).toBool());
    EXPECT_THAT(role_text(model, 3, TransferModel::PROGRESS_METRICS).toStdString(),
        ::testing::EndsWith("(100%)"));

    // A report of another file changes nothing.
    changed.clear();
    model.set_progress(map({ { "action_type", "Download" }, { "name", "other.pdf" },
        { "filepath", "/elsewhere/other.pdf" }, { "progress", 10.0 } }));
    EXPECT_EQ(changed.count(), 0);

    EXPECT_EQ(role_text(model, 0, TransferModel::STATUS), QStringLiteral("ONGOING"));
    EXPECT_EQ(role_text(model, 1, TransferModel::TYPE), QStringLiteral("upload"));
    EXPECT_EQ(role_text(model, 2, TransferModel::ENGINE), OTHER_UID);
    // This compares the whole set: a further flag, such as the ItemNeverHasChildren of Qt's base
    // list model, would fail it.
    EXPECT_EQ(
        model.flags(model.index(0)), Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
}

// ----------------------------------------------------------------- Direct Transfer items

TEST_F(Models, DirectTransferItemsKeepTheirFixedLength)
{
    // The status is given as the number 1, which the model shows as "ONGOING". The pair is set
    // apart from the uid, so a mix-up of the two would show.
    const auto item = [&](qint64 uid, const char* name, qint64 pair) {
        return map({ { "uid", uid }, { "name", name }, { "filesize", 2 * MIB }, { "status", 1 },
            { "engine", engine().uid() }, { "progress", 0.0 }, { "doc_pair", pair },
            { "remote_parent_path", "/ws" }, { "remote_parent_ref", "ref" } });
    };
    DirectTransferModel model(translate);
    auto tester = watch(model);
    QSignalSpy changed(&model, &DirectTransferModel::fileChanged);

    model.set_items({ item(1, "a.bin", 11), item(2, "b.bin", 12), item(3, "c.bin", 13) });
    // The list has a fixed length: three real items, then shadow rows, which are copies of the
    // first item with the shadow flag set.
    ASSERT_EQ(model.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    // Filling the whole list sends a single fileChanged, whatever the number of rows.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model.data(model.index(2), DirectTransferModel::SHADOW).toBool());
    for (int row = 3; row < model.rowCount(); ++row) {
        EXPECT_TRUE(model.data(model.index(row), DirectTransferModel::SHADOW).toBool()) << row;
        EXPECT_EQ(role_text(model, row, DirectTransferModel::NAME), QStringLiteral("a.bin"));
    }
    EXPECT_EQ(role_text(model, 0, DirectTransferModel::SIZE), QStringLiteral("2.0 MiB"));
    EXPECT_EQ(role_text(model, 0, DirectTransferModel::STATUS), QStringLiteral("ONGOING"));
    // Before a report brings a finalizing status the role is an invalid variant, not an empty
    // text.
    EXPECT_FALSE(model.data(model.index(0), DirectTransferModel::FINALIZING_STATUS).isValid());

    // Progress by account and pair: the item and the shadow rows copied from it.
    model.set_progress(map({ { "action_type", "Upload" }, { "engine", engine().uid() },
        { "doc_pair", 12 }, { "progress", 42.5 } }));
    // 42.5% of 2 MiB, or 2048 KiB, is 870.4 KiB. The progress is a text with one decimal, so zero
    // reads "0.0".
    EXPECT_EQ(role_text(model, 1, DirectTransferModel::PROGRESS), QStringLiteral("42.5"));
    EXPECT_EQ(role_text(model, 1, DirectTransferModel::TRANSFERRED), QStringLiteral("870.4 KiB"));
    EXPECT_EQ(role_text(model, 0, DirectTransferModel::PROGRESS), QStringLiteral("0.0"));
    model.set_progress(map({ { "action_type", "Upload" }, { "engine", OTHER_UID },
        { "doc_pair", 12 }, { "progress", 99.0 } }));
    // The same pair number under the other account must not move this row.
    EXPECT_EQ(role_text(model, 1, DirectTransferModel::PROGRESS), QStringLiteral("42.5"));
    model.set_progress(map({ { "action_type", "Linking" }, { "engine", engine().uid() },
        { "doc_pair", 11 }, { "progress", 100.0 }, { "finalizing_status", "Linking…" } }));
    // Pair 11 is the first item. Rows 3 and 19 are shadow copies carrying its account and pair, so
    // the report reaches them too.
    for (int row : { 0, 3, 19 }) {
        EXPECT_TRUE(model.data(model.index(row), DirectTransferModel::FINALIZING).toBool()) << row;
        EXPECT_EQ(role_text(model, row, DirectTransferModel::FINALIZING_STATUS),
            QStringLiteral("Linking…"));
    }

    // Updates change the rows in place; the shadow row stays the first one made.
    model.update_items({ item(4, "d.bin", 14) });
    // One item is left, so row 0 takes the new one and rows 1 and 2 turn into shadows. The new
    // item replaces the old row entirely, and the finalizing flag goes with it.
    EXPECT_EQ(model.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    EXPECT_EQ(role_text(model, 0, DirectTransferModel::NAME), QStringLiteral("d.bin"));
    EXPECT_FALSE(model.data(model.index(0), DirectTransferModel::FINALIZING).toBool());
    EXPECT_EQ(role_text(model, 1, DirectTransferModel::NAME), QStringLiteral("a.bin"));
    EXPECT_TRUE(model.data(model.index(1), DirectTransferModel::SHADOW).toBool());
    // An empty list leaves the length as it is and turns all rows into shadows, still showing the
    // first item ever set.
    model.update_items({});
    EXPECT_EQ(model.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_TRUE(model.data(model.index(row), DirectTransferModel::SHADOW).toBool()) << row;
    EXPECT_EQ(
        model.shadow_item().value(QStringLiteral("name")).toString(), QStringLiteral("a.bin"));
    // One for set_items() and one for each update_items(). The progress reports in between are not
    // announced by this signal.
    EXPECT_EQ(changed.count(), 3);

    // The row is one past the last, so the call is ignored and does not lengthen the list.
    // setData() with a role the model does not know returns false.
    model.edit_item(DirectTransferModel::DT_MONITORING_MAX_ITEMS, item(5, "e.bin", 15));
    EXPECT_EQ(model.rowCount(), DirectTransferModel::DT_MONITORING_MAX_ITEMS);
    EXPECT_FALSE(model.setData(model.index(0), 1, Qt::UserRole + 99));
}

// The pace of a large item and of a session: measured from the progress seen
// over the clock's time, smoothed, "Paused" while paused, and in the window's
// language.
TEST_F(Models, SpeedAndTimeLeftFollowTheProgressOverTime)
{
    // Time moves when advance() is called, so the rates are exact and the test does not wait. The
    // clock is declared before the models that use it and so outlives them.
    ManualClock clock;
    // Joins the speed and the time left of row 0; " | " alone means that both are empty.
    const auto speed = [](const QAbstractItemModel& model, int role_speed, int role_left) {
        return role_text(model, 0, role_speed) + QStringLiteral(" | ")
            + role_text(model, 0, role_left);
    };
    const auto report = [&](double progress) {
        return map({ { "action_type", "Upload" }, { "engine", engine().uid() }, { "doc_pair", 7 },
            { "progress", progress } });
    };
    // The same map is changed and handed in again below, to play the later states of one item. Its
    // status is a word here, where the previous test gives a number.
    QVariantMap item = map(
        { { "uid", 1 }, { "name", "film.mov" }, { "filesize", 100 * MIB }, { "status", "ONGOING" },
            { "engine", engine().uid() }, { "progress", 0.0 }, { "doc_pair", 7 } });
    DirectTransferModel items(translate);
    auto tester = watch(items);
    // Set before the first items, so that the starting point of the measurement is taken from this
    // clock.
    items.set_clock(clock);
    const int SPEED = DirectTransferModel::SPEED_TEXT;
    const int LEFT = DirectTransferModel::TIME_LEFT;

    items.set_items({ item });
    EXPECT_EQ(speed(items, SPEED, LEFT), " | ") << "nothing before a rate";
    clock.advance(1.0);
    items.set_progress(report(10.0));
    // 10% of 100 MiB in one second is 10 MiB/s, and the remaining 90 MiB need 9 s.
    EXPECT_EQ(speed(items, SPEED, LEFT), "10.0 MiB/s | 9 s left");
    // A burst of reports is folded into the next one; a slow second moves the
    // figure only part of the way: a smoothed rate, not the last chunk's.
    clock.advance(0.1);
    items.set_progress(report(10.5));
    // Only 0.1 s has passed since the last counted report, so the figures stand still. This
    // report's progress is not lost: the next one measures from the earlier point.
    EXPECT_EQ(speed(items, SPEED, LEFT), "10.0 MiB/s | 9 s left");
    clock.advance(0.9);
    items.set_progress(report(12.0));
    // From 10% to 12% in a full second is 2 MiB/s, yet the smoothed figure falls just to 9.1. The
    // remaining 88 MiB at that rate take 9.7 s, rounded up to 10.
    EXPECT_EQ(speed(items, SPEED, LEFT), "9.1 MiB/s | 10 s left");
    // An older report arriving late changes nothing.
    clock.advance(1.0);
    items.set_progress(report(11.0));
    // The progress went from 12 back to 11, which would make a negative rate if it were counted.
    EXPECT_EQ(speed(items, SPEED, LEFT), "9.1 MiB/s | 10 s left");

    // In French, the number and the unit are French.
    ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("fr")));
    // The text is formed when the role is read: the language changes it without a new report.
    EXPECT_EQ(speed(items, SPEED, LEFT), "9,1 Mio/s | 10 s restantes");
    ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("en")));

    // Paused: that, and no time left; resumed, the pace is measured anew.
    item.insert(QStringLiteral("progress"), 12.0);
    item.insert(QStringLiteral("status"), QStringLiteral("PAUSED"));
    items.update_items({ item });
    EXPECT_EQ(speed(items, SPEED, LEFT), "Paused | ");
    clock.advance(600.0);
    item.insert(QStringLiteral("status"), QStringLiteral("ONGOING"));
    items.update_items({ item });
    // The 600 seconds of the pause do not enter the rate. The old pace is forgotten, and both
    // texts stay empty until new progress arrives.
    EXPECT_EQ(speed(items, SPEED, LEFT), " | ");
    clock.advance(2.0);
    items.set_progress(report(14.0));
    // From 12% to 14% in 2 s is 1 MiB/s. The remaining 86 MiB need 86 s, which is rounded up to 2
    // minutes.
    EXPECT_EQ(speed(items, SPEED, LEFT), "1.0 MiB/s | 2 min left");
    // Once linking, neither.
    items.set_progress(map({ { "action_type", "Linking" }, { "engine", engine().uid() },
        { "doc_pair", 7 }, { "progress", 100.0 } }));
    // When linking starts, all bytes are sent, so neither figure would mean anything.
    EXPECT_EQ(speed(items, SPEED, LEFT), " | ");

    // A session: files done over time.
    const qint64 session = dao().create_session(
        QStringLiteral("/ws"), QStringLiteral("ref"), 100, engine().uid(), {});
    // Each update_session() counts one more file as done. These ten are done before the model
    // first sees the session, so they belong to no measured time.
    for (int i = 0; i < 10; ++i)
        dao().update_session(session);
    ActiveSessionModel sessions(translate);
    auto session_tester = watch(sessions);
    sessions.set_clock(clock);
    const int S_SPEED = ActiveSessionModel::SPEED_TEXT;
    const int S_LEFT = ActiveSessionModel::TIME_LEFT;
    // The first look gives the starting point, 10 files of 100, and no rate yet.
    sessions.set_sessions(dao().get_active_sessions_raw());
    clock.advance(30.0);
    sessions.update_sessions(dao().get_active_sessions_raw());
    EXPECT_EQ(speed(sessions, S_SPEED, S_LEFT), " | ") << "no file done yet";
    clock.advance(30.0);
    for (int i = 0; i < 30; ++i)
        dao().update_session(session);
    sessions.update_sessions(dao().get_active_sessions_raw());
    // 30 files in the last 30 s make 60 a minute, and 60 of the 100 are left, hence one minute.
    // The idle 30 s before them are not counted: over the full 60 s the figure would be 30.
    EXPECT_EQ(speed(sessions, S_SPEED, S_LEFT), "60 files a minute | 1 min left");
    ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("fr")));
    EXPECT_EQ(speed(sessions, S_SPEED, S_LEFT), "60 fichiers par minute | 1 min restantes");
    ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("en")));
    dao().pause_session(session);
    // A paused session is still among the active ones the database returns, so the model keeps its
    // row and can show the state.
    sessions.update_sessions(dao().get_active_sessions_raw());
    EXPECT_EQ(speed(sessions, S_SPEED, S_LEFT), "Paused | ");
}

TEST_F(Models, TimeLeftIsRoundedUpInTheLanguagesWords)
{
    // The seconds are rounded up before the unit is chosen: 59.2 becomes 60 s and so 1 min, and
    // 3599 becomes 60 min and so "1 h 0 min". 7300 s are 121.7 min, rounded to 122, thus 2 h 2
    // min. Days have no upper limit. French ends in "restants" with days and in "restantes"
    // otherwise, so the sentence for each unit is translated as a whole.
    const struct
    {
        double seconds;
        const char* english;
        const char* french;
    } cases[] = {
        { 0.2, "1 s left", "1 s restantes" },
        { 59.2, "1 min left", "1 min restantes" },
        { 61.0, "2 min left", "2 min restantes" },
        { 3599.0, "1 h 0 min left", "1 h 0 min restantes" },
        { 7300.0, "2 h 2 min left", "2 h 2 min restantes" },
        { 90000.0, "1 d 1 h left", "1 j 1 h restants" },
        { 120.0 * 86400, "120 d 0 h left", "120 j 0 h restants" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::time_left_text(c.seconds, translate), c.english) << c.seconds;
        ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("fr")));
        EXPECT_EQ(gui::time_left_text(c.seconds, translate), c.french) << c.seconds;
        ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("en")));
    }
    // The rate is passed in files per second and shown per minute, with a decimal when it is not
    // whole.
    EXPECT_EQ(gui::file_speed_text(1.0 / 60 * 2.5, translate), "2.5 files a minute");
    EXPECT_EQ(gui::byte_speed_text(1536.0, translate), "1.5 KiB/s");
}

// ----------------------------------------------------------------- sessions

TEST_F(Models, ActiveSessionsGrowPastTheFixedLengthAndComeBack)
{
    const QString uid = engine().uid();
    dao::EngineDAO& db = dao();
    // Both descriptions are empty, so the model makes up a name from the uid: "Session 2" for the
    // second row.
    for (int i = 0; i < 2; ++i)
        db.create_session(QStringLiteral("/ws"), QStringLiteral("ref"), 3, uid, QString());
    ActiveSessionModel model(translate);
    auto tester = watch(model);
    QSignalSpy changed(&model, &ActiveSessionModel::sessionChanged);

    model.set_sessions(db.get_active_sessions_raw());
    // Two real sessions are filled up with shadow rows to the fixed length of 15. The property
    // count includes the shadows, count_no_shadow leaves them out.
    EXPECT_EQ(model.rowCount(), 15);
    EXPECT_EQ(model.property("count").toInt(), 15);
    EXPECT_EQ(model.property("count_no_shadow").toInt(), 2);
    EXPECT_FALSE(model.property("is_full").toBool());
    EXPECT_EQ(role_text(model, 1, SessionRoles::DESCRIPTION), QStringLiteral("Session 2"));
    EXPECT_EQ(role_text(model, 1, SessionRoles::PROGRESS), QStringLiteral("[0 / 3]"));

    // The totals run from 1250 to 1263 and so need a group separator. With 14 more sessions there
    // are 16, one over the fixed length.
    for (int i = 0; i < 14; ++i)
        db.create_session(QStringLiteral("/ws"), QStringLiteral("ref"), 1250 + i, uid,
            QStringLiteral("Batch %1").arg(i));
    ASSERT_EQ(db.get_active_sessions_raw().size(), 16);
    model.update_sessions(db.get_active_sessions_raw());
    // Real sessions are not cut off at 15: the list grows and has no shadow row left.
    EXPECT_EQ(model.rowCount(), 16);
    EXPECT_EQ(model.row_count_no_shadow(), 16);
    EXPECT_TRUE(model.is_full());
    EXPECT_EQ(role_text(model, 15, SessionRoles::DESCRIPTION), QStringLiteral("Batch 13"));
    EXPECT_EQ(role_text(model, 15, SessionRoles::PROGRESS), QStringLiteral("[0 / 1,263]"));
    // Overwrites the last row with the first one, hence uid 1 there. The same call for row 16, one
    // past the end, is ignored.
    model.edit_session(15, model.rows().at(0));
    EXPECT_EQ(role_text(model, 15, SessionRoles::UID), QStringLiteral("1"));
    model.edit_session(16, model.rows().at(0));
    EXPECT_EQ(model.rowCount(), 16);

    // Back to three: the fixed length, with shadow rows.
    auto three = db.get_active_sessions_raw().mid(0, 3);
    model.update_sessions(three);
    // The update removes the row beyond 15 and turns those after the third into shadows, which
    // copy the first session.
    EXPECT_EQ(model.rowCount(), 15);
    EXPECT_EQ(model.row_count_no_shadow(), 3);
    EXPECT_FALSE(model.is_full());
    EXPECT_TRUE(model.data(model.index(14), SessionRoles::SHADOW).toBool());
    EXPECT_EQ(role_text(model, 14, SessionRoles::UID), QStringLiteral("1"));
    // One for set_sessions() and one for each of the two updates. edit_session() does not send
    // this signal.
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(Models, SessionTexts)
{
    // Fixes the zone for the whole test; the table below nests another zone for each case.
    TimeZone utc("UTC");
    const QString uid = engine().uid();
    dao::EngineDAO& db = dao();
    const qint64 done
        = db.create_session(QStringLiteral("/ws/a"), QStringLiteral("ra"), 2, uid, {});
    // The second of two files completes the session: no further call is needed for it to appear
    // among the completed ones.
    db.update_session(done);
    db.update_session(done);
    const qint64 cancelled
        = db.create_session(QStringLiteral("/ws/b"), QStringLiteral("rb"), 10, uid, {});
    for (int i = 0; i < 3; ++i)
        db.update_session(cancelled);
    // Cancelled after three of ten files, and the counter keeps showing "[3 / 10]".
    db.cancel_session(cancelled);
    CompletedSessionModel model(translate);
    auto tester = watch(model);
    QSignalSpy changed(&model, &CompletedSessionModel::sessionChanged);
    auto rows = db.get_completed_sessions_raw(20);
    ASSERT_EQ(rows.size(), 2);
    // The latest completion first; ties by uid.
    rows[0].insert(QStringLiteral("csv_path"), QStringLiteral("async_gen"));
    model.set_sessions(rows);
    EXPECT_EQ(changed.count(), 1);
    const int c = 0; // cancelled (the later uid)
    const int d = 1;
    EXPECT_EQ(role_text(model, c, SessionRoles::STATUS), QStringLiteral("CANCELLED"));
    EXPECT_EQ(role_text(model, c, SessionRoles::PROGRESS), QStringLiteral("[3 / 10]"));
    EXPECT_THAT(role_text(model, c, SessionRoles::COMPLETED_ON).toStdString(),
        ::testing::StartsWith("Cancelled on "));
    EXPECT_EQ(role_text(model, c, SessionRoles::CSV_PATH), QStringLiteral("async_gen"));
    EXPECT_EQ(role_text(model, d, SessionRoles::STATUS), QStringLiteral("COMPLETED"));
    EXPECT_EQ(role_text(model, d, SessionRoles::PROGRESS), QStringLiteral("[2 / 2]"));
    EXPECT_THAT(role_text(model, d, SessionRoles::COMPLETED_ON).toStdString(),
        ::testing::StartsWith("Completed on "));
    // A session without a CSV file gives an empty string and not an invalid variant. The row above
    // shows its value unchanged, although it is not a path.
    EXPECT_EQ(model.data(model.index(d), SessionRoles::CSV_PATH), QVariant(QString()));
    EXPECT_EQ(model.data(model.index(d), SessionRoles::SHADOW), QVariant(false));
    EXPECT_EQ(
        role_text(model, d, SessionRoles::DESCRIPTION), QStringLiteral("Session %1").arg(done));

    // The stored times, table of cases (en: "%m/%d/%Y %I:%M %p").
    const struct
    {
        // The stored times carry no zone and are read as UTC, then shown in the local one. In
        // Paris noon becomes 01:00 PM in January and 02:00 PM in July, as the summer time of the
        // date itself applies. Status 4 picks the word "Completed", 6 "Cancelled". A null, a word
        // or a month 13 leaves the word without a date.
        const char* zone;
        QVariant created;
        QVariant completed;
        int status;
        const char* started;
        const char* ended;
    } cases[] = {
        { "UTC", "2024-03-01 12:00:00.123", "2024-03-01 18:30:00", 4,
            "Started on 03/01/2024 12:00 PM", "Completed on 03/01/2024 06:30 PM" },
        { "Europe/Paris", "2024-01-15 12:00:00", "2024-07-15 12:00:00", 6,
            "Started on 01/15/2024 01:00 PM", "Cancelled on 07/15/2024 02:00 PM" },
        { "UTC", QVariant(), "yesterday", 4, "Started", "Completed" },
        { "UTC", "2024-13-01 00:00:00", QVariant(), 6, "Started", "Cancelled" },
    };
    for (const auto& t : cases) {
        // Restored at the end of each round, so the next case starts from the outer zone again.
        TimeZone zone(t.zone);
        // A copy of a real row in which three fields are replaced; the rest stays as the database
        // gave it.
        QVariantMap row = rows.at(0);
        row.insert(QStringLiteral("created_on"), t.created);
        row.insert(QStringLiteral("completed_on"), t.completed);
        row.insert(QStringLiteral("status"), t.status);
        model.set_sessions({ row });
        EXPECT_EQ(role_text(model, 0, SessionRoles::CREATED_ON), QString::fromUtf8(t.started))
            << t.zone << " " << t.created.toString().toStdString();
        EXPECT_EQ(role_text(model, 0, SessionRoles::COMPLETED_ON), QString::fromUtf8(t.ended))
            << t.zone << " " << t.completed.toString().toStdString();
    }
}

// Every size and number a model writes is in the window's language, with the
// bridge's own formatter: "20,0 Mio" and "1 250" in French.
TEST_F(Models, SizesAndNumbersFollowTheLanguage)
{
    // All models are filled once, before the language loop. Whatever changes between the rounds
    // must come from forming the text when the role is read.
    TransferModel transfers(translate);
    transfers.set_transfers({ map({ { "transfer_type", "upload" }, { "filesize", 40 * MIB },
        { "progress", 25.0 }, { "speed", 2 * MIB } }) });
    FileModel files(translate);
    DocPair pair;
    pair.id = 1;
    pair.local_name = QStringLiteral("a.txt");
    pair.local_path = QStringLiteral("/a.txt");
    // 12800 bytes, which is 12.5 KiB: a value whose decimal sign shows the language.
    pair.size = 12 * 1024 + 512;
    files.add_files({ pair.export_() });
    DirectTransferModel items(translate);
    items.set_items({ map({ { "uid", 1 }, { "filesize", 20 * MIB }, { "progress", 50.0 },
        { "engine", engine().uid() }, { "status", "ONGOING" } }) });
    const qint64 session = dao().create_session(
        QStringLiteral("/ws"), QStringLiteral("ref"), 3000, engine().uid(), {});
    // Brings the counter to 1250 of 3000, so that both numbers need a group separator.
    for (int i = 0; i < 1250; ++i)
        dao().update_session(session);
    ActiveSessionModel sessions(translate);
    sessions.set_sessions(dao().get_active_sessions_raw());

    const struct
    {
        const char* language;
        const char* transfer;
        const char* file;
        const char* item_size;
        const char* item_sent;
        const char* counter;
    } cases[] = {
        { "en", "10.0 MiB / 40.0 MiB (25%) ↑ 2.0 MiB/s", "(12.5 KiB)", "20.0 MiB", "10.0 MiB",
            "[1,250 / 3,000]" },
        { "fr", "10,0 Mio / 40,0 Mio (25%) ↑ 2,0 Mio/s", "(12,5 Kio)", "20,0 Mio", "10,0 Mio",
            "[1_250 / 3_000]" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ASSERT_TRUE(Translator::singleton()->try_set_language(QString::fromLatin1(c.language)));
        EXPECT_EQ(role_text(transfers, 0, TransferModel::PROGRESS_METRICS),
            QString::fromUtf8(c.transfer));
        EXPECT_EQ(role_text(files, 0, FileModel::SIZE), QString::fromUtf8(c.file));
        EXPECT_EQ(role_text(items, 0, DirectTransferModel::SIZE), QString::fromUtf8(c.item_size));
        EXPECT_EQ(
            role_text(items, 0, DirectTransferModel::TRANSFERRED), QString::fromUtf8(c.item_sent));
        // "_": the locale's group separator (a narrow no-break space in French).
        EXPECT_EQ(role_text(sessions, 0, SessionRoles::PROGRESS),
            QString::fromUtf8(c.counter).replace(
                QLatin1Char('_'), QString(gui::language_locale().groupSeparator())));
    }
    ASSERT_TRUE(Translator::singleton()->try_set_language(QStringLiteral("en")));
}

// ----------------------------------------------------------------- files, languages, features

TEST_F(Models, FileModelKeepsAsManyFilesAsTheHistoryAllows)
{
    TransferModel::Rows files;
    for (int i = 0; i < 10; ++i) {
        DocPair pair;
        pair.id = i + 1;
        pair.local_name = QStringLiteral("file %1.txt").arg(i);
        pair.remote_name = pair.local_name;
        pair.local_path = QStringLiteral("/file %1.txt").arg(i);
        pair.pair_state = QStringLiteral("synchronized");
        pair.size = 1536;
        files << pair.export_();
    }
    FileModel model(translate);
    auto tester = watch(model);
    QSignalSpy changed(&model, &FileModel::fileChanged);
    // A history of -1 means no limit, 0 shows nothing, and 12 is more than there are files. The
    // last case leaves ten rows for the checks that follow.
    const struct
    {
        int history;
        int rows;
    } cases[] = { { -1, 10 }, { 5, 5 }, { 0, 0 }, { 12, 10 }, { 10, 10 } };
    for (const auto& c : cases) {
        options().assign(QStringLiteral("feature_systray_history"), c.history);
        // Replaces the rows instead of adding to them: the same ten files are handed in five times
        // and the count does not pass ten.
        model.add_files(files);
        EXPECT_EQ(model.rowCount(), c.rows) << c.history;
        EXPECT_EQ(model.property("count").toInt(), c.rows) << c.history;
    }
    // One signal for each add_files(), including the round that leaves the list empty.
    EXPECT_EQ(changed.count(), 5);
    EXPECT_EQ(role_text(model, 0, FileModel::SIZE), QStringLiteral("(1.5 KiB)"));
    EXPECT_EQ(role_text(model, 3, FileModel::NAME), QStringLiteral("file 3.txt"));
    EXPECT_EQ(role_text(model, 3, FileModel::STATE), QStringLiteral("synchronized"));
    // The last-files rows carry none of the conflict fields.
    EXPECT_FALSE(model.data(model.index(0), FileModel::LAST_CONTRIBUTOR).isValid());

    // No return to English is needed: TearDown drops this translator, and SetUp makes a new one
    // for the next test.
    Translator::set(QStringLiteral("fr"));
    EXPECT_EQ(role_text(model, 0, FileModel::SIZE), QStringLiteral("(1,5 Kio)"))
        << "the unit and the number follow the language at each request";
}

TEST_F(Models, LanguagesAndFeatures)
{
    LanguageModel languages;
    auto tester = watch(languages);
    languages.addLanguages(Translator::languages());
    ASSERT_EQ(languages.rowCount(), 2);
    EXPECT_EQ(languages.getTag(0), QStringLiteral("en"));
    EXPECT_EQ(languages.getName(1), QStringLiteral("Français"));
    EXPECT_EQ(role_text(languages, 1, LanguageModel::TAG_ROLE), QStringLiteral("fr"));
    for (int row : { -1, 2 }) {
        EXPECT_EQ(languages.getTag(row), QString()) << row;
        EXPECT_EQ(languages.getName(row), QString()) << row;
    }
    // Two languages are listed, so two rows from row 1 would pass the end, and the call removes
    // none. After the valid call the second language moves up to row 0.
    EXPECT_FALSE(languages.removeRows(1, 2));
    EXPECT_TRUE(languages.removeRows(0, 1));
    EXPECT_EQ(languages.getTag(0), QStringLiteral("fr"));

    // The first argument is the state, the second whether a change needs a restart. Left out, the
    // second is false, as the last check shows.
    FeatureModel feature(true, true);
    QSignalSpy state(&feature, &FeatureModel::stateChanged);
    EXPECT_TRUE(feature.restart_needed());
    feature.setProperty("enabled", true);
    feature.setProperty("enabled", false);
    EXPECT_EQ(state.count(), 2) << "the same value also tells the views";
    EXPECT_FALSE(feature.property("enabled").toBool());
    EXPECT_FALSE(FeatureModel(false).restart_needed());
}

// ----------------------------------------------------------------- review tasks

TEST_F(Models, DueDates)
{
    TasksModel model(translate);
    // The model asks this function for today's date, so the distances do not depend on the day the
    // test runs.
    model.set_clock([] { return QDate(2026, 6, 15); });
    const QDate today(2026, 6, 15);
    // Makes a due date a number of days from the fixed today, negative for the past, at ten
    // o'clock in UTC.
    const auto in = [&](int days) {
        return today.addDays(days).toString(Qt::ISODate) + QStringLiteral("T10:00:00.000+00:00");
    };
    // Below 30 days the text counts days, below 365 months of 30 days, then years of 365, each cut
    // to a whole number: 59 / 30 gives 1, 364 / 30 gives 12, 400 / 365 gives 1. The sign chooses
    // between "in" and "ago". 23:30 at -05:00 is already the next day in UTC, yet it counts as the
    // 15th. An unreadable or empty date gives no text.
    const struct
    {
        QString due;
        const char* text;
    } cases[] = {
        { in(0), "in 0 days" },
        { in(-29), "29 days ago" },
        { in(29), "in 29 days" },
        { in(30), "in 1 months" },
        { in(59), "in 1 months" },
        { in(-59), "1 months ago" },
        { in(364), "in 12 months" },
        { in(365), "in 1 years" },
        { in(-400), "1 years ago" },
        // The date in the due date's own offset, whatever the local zone.
        { QStringLiteral("2026-06-15T23:30:00.000-05:00"), "in 0 days" },
        { QStringLiteral("2026-06-16T00:30:00.000+02:00"), "in 1 days" },
        { QStringLiteral("2026-06-16T00:30:00.000Z"), "in 1 days" },
        { QStringLiteral("2026-06-16T00:30:00.123456+0000"), "in 1 days" },
        { QStringLiteral("next week"), "" },
        { QString(), "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.due_date_calculation(c.due), QString::fromUtf8(c.text))
            << c.due.toStdString();
}

TEST_F(Models, TasksAreSplitBetweenTheUserAndTheOthers)
{
    TasksModel model(translate);
    model.set_clock([] { return QDate(2026, 6, 15); });
    // The tasks are held in two separate list models, one for the user and one for the others, so
    // each has its own tester.
    auto own = watch(*model.get_self_model());
    auto others = watch(*model.get_model());
    const auto task = [](const char* id, const char* name, QVariantList actors, const char* due) {
        return QVariant(map({ { "id", id }, { "name", name }, { "directive", "Review it" },
            { "workflowModelName", "Serial Review" }, { "dueDate", due }, { "actors", actors } }));
    };
    // Both lists name the same two people and differ in their order alone. As t2 ends up with the
    // others, it is the first actor who decides.
    const QVariantList me { map({ { "id", "user:jdoe" } }), map({ { "id", "bob" } }) };
    const QVariantList bob { map({ { "id", "bob" } }), map({ { "id", "user:jdoe" } }) };
    model.loadList(
        {
            task("t1", "It's \"final\"\\ \n plan.odt", me, "2026-06-18T10:00:00.000+00:00"),
            task("t2", "Budget.xlsx", bob, "2026-06-15T10:00:00.000+00:00"),
            task("t3", "Nobody's.txt", {}, "2026-06-15T10:00:00.000+00:00"),
            task("t4", "Odd date.txt", me, "soon"),
        },
        QStringLiteral("user:jdoe"));

    ASSERT_EQ(model.get_self_model()->rowCount(), 2);
    ASSERT_EQ(model.get_model()->rowCount(), 2);
    // Takes one entry of the map behind the task role, together with the task's id. The user's
    // list and the other one use different keys for the details, hence the parameter.
    const auto details = [](QStandardItemModel* list, int row, const char* key) {
        const QVariantMap mapping = list->data(list->index(row, 0), TasksModel::TASK_ROLE).toMap();
        return std::make_pair(mapping.value(QString::fromLatin1(key)).toString(),
            mapping.value(QStringLiteral("task_ids")).toString());
    };
    const auto [first, first_id] = details(model.get_self_model(), 0, "self_task_details");
    EXPECT_EQ(first_id, QStringLiteral("t1"));
    // The details are a JSON text whose key order and spacing are compared exactly; QJsonDocument
    // would sort the keys. The directive goes in as wf_name and the workflow's name as model. In
    // the raw string the backslashes are literal, so \n stands for the two characters of the
    // escape. From the 15th to the 18th makes "in 3 days".
    EXPECT_EQ(first,
        QStringLiteral(R"({"wf_name": "Review it", "name": "It's \"final\"\\ \n plan.odt", )"
                       R"("due": "Due: in 3 days", "model": "Serial Review"})"));
    QJsonParseError error;
    const QJsonObject read = QJsonDocument::fromJson(first.toUtf8(), &error).object();
    // Reading the text back shows that the quotes, the backslash and the line break of the name
    // were escaped correctly.
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(read.value(QStringLiteral("name")).toString(),
        QStringLiteral("It's \"final\"\\ \n plan.odt"));
    EXPECT_EQ(read.keys().size(), 4);

    EXPECT_EQ(details(model.get_model(), 0, "task_details").second, QStringLiteral("t2"));
    EXPECT_EQ(details(model.get_model(), 1, "task_details").second, QStringLiteral("t3"))
        << "a task without actors is listed with the others";
    const QJsonObject odd = QJsonDocument::fromJson(
        details(model.get_self_model(), 1, "self_task_details").first.toUtf8())
                                .object();
    // The date "soon" cannot be read: the label stays, with nothing after it, and the task is
    // still listed.
    EXPECT_EQ(odd.value(QStringLiteral("due")).toString(), QStringLiteral("Due: "));

    EXPECT_EQ(model.get_model()->roleNames().value(TasksModel::TASK_ROLE), "task");
    EXPECT_EQ(model.get_model()->roleNames().value(TasksModel::TASK_ID_ROLE), "task_id");
    EXPECT_EQ(model.property("self_model").value<QObject*>(), model.get_self_model());

    // loadList() replaces the content of both lists; an empty one clears what the first call left.
    model.loadList({}, QStringLiteral("user:jdoe"));
    EXPECT_EQ(model.get_self_model()->rowCount(), 0);
    EXPECT_EQ(model.get_model()->rowCount(), 0);
}

// ----------------------------------------------------------------- QML

TEST_F(Models, EveryModelShowsInAListViewWithoutAWarning)
{
    const QString folder = fixture().home().path();
    const QString uid = engine().uid();

    // The models are declared before the probes, so the views are destroyed first and do not
    // outlive what they show.
    EngineModel engines(fixture().manager());
    TransferModel transfers(translate);
    DirectTransferModel items(translate);
    ActiveSessionModel active(translate);
    CompletedSessionModel completed(translate);
    FileModel files(translate);
    LanguageModel languages;
    TasksModel tasks(translate);
    tasks.set_clock([] { return QDate(2026, 6, 15); });

    // The views are made while the models are still empty. Their rows can therefore appear only
    // through the models' signals, not through a first reading.
    ListViewProbe engine_view(engines, folder);
    ListViewProbe transfer_view(transfers, folder);
    ListViewProbe item_view(items, folder);
    ListViewProbe active_view(active, folder);
    ListViewProbe completed_view(completed, folder);
    ListViewProbe file_view(files, folder);
    ListViewProbe language_view(languages, folder);
    ListViewProbe task_view(*tasks.get_self_model(), folder);
    EXPECT_THAT(transfer_view.texts(), IsEmpty());

    engines.addEngine(uid);
    Download download(std::nullopt, QDir(engine().local_folder()).filePath(QStringLiteral("a.pdf")),
        TransferStatus::PAUSED, uid);
    download.filesize = 2048;
    download.progress = 50.0;
    dao().save_download(download);
    transfers.set_transfers({ dao().get_downloads().first().export_() });
    // No account and no pair are given, so the row is found by the file's path.
    transfers.set_progress(map({ { "action_type", "Download" }, { "name", "a.pdf" },
        { "filepath", download.path }, { "progress", 75.0 }, { "speed", 0.0 } }));
    items.set_items({ map({ { "uid", 7 }, { "name", "big.iso" }, { "filesize", 4096 },
        { "status", 1 }, { "engine", uid }, { "progress", 50.0 }, { "doc_pair", 3 },
        { "remote_parent_path", "/ws" }, { "remote_parent_ref", "r" } }) });
    dao().create_session(
        QStringLiteral("/ws"), QStringLiteral("r"), 1250, uid, QStringLiteral("Photos"));
    active.set_sessions(dao().get_active_sessions_raw());
    // The running session's own row is turned into a finished one: status 4 without a completion
    // time, which shows the plain word "Completed".
    QVariantMap ended = dao().get_active_sessions_raw().first();
    ended.insert(QStringLiteral("status"), 4);
    ended.insert(QStringLiteral("completed_on"), QVariant());
    ended.insert(QStringLiteral("csv_path"), QString());
    completed.set_sessions({ ended });
    DocPair pair;
    pair.id = 9;
    pair.local_name = QStringLiteral("notes.txt");
    pair.local_path = QStringLiteral("/notes.txt");
    pair.pair_state = QStringLiteral("conflicted");
    pair.size = 1536;
    files.add_files({ pair.export_() });
    languages.addLanguages(Translator::languages());
    tasks.loadList({ map({ { "id", "t1" }, { "name", "Doc" }, { "directive", "Check" },
                       { "workflowModelName", "Review" }, { "dueDate", "2026-06-16T00:00:00.000Z" },
                       { "actors", QVariantList { map({ { "id", "me" } }) } } }) },
        QStringLiteral("me"));

    // An update in place reaches the delegates.
    QVariantMap moved = dao().get_active_sessions_raw().first();
    // The change is made in the map and not in the database. The delegate was created with 0, so a
    // 5 in its text proves that the update was signalled.
    moved.insert(QStringLiteral("uploaded"), 5);
    active.update_sessions({ moved });

    const QString folder_text = engine().local_folder();
    // The columns follow the role numbers. The empty one before the user is the forced interface,
    // an invalid variant that show() turns into "".
    EXPECT_THAT(engine_view.texts(),
        ElementsAre(QStringList {
            uid, "QMFERROW", folder_text, engine().server_url(), "web", "", engine().remote_user() }
                        .join('|')));
    // The reported progress is 75, while the text says 0%: it measures the temporary file, and
    // this download has none on disk.
    EXPECT_THAT(transfer_view.texts(),
        ElementsAre(QStringList { "1", "a.pdf", "PAUSED", "75", "download", uid, "false", "false",
            "0.0 B / 2.0 KiB (0%)", "false", "", "" }
                        .join('|')));
    const QStringList item_texts = item_view.texts();
    ASSERT_EQ(item_texts.size(), 20);
    // 50% of 4096 bytes is 2.0 KiB. The last three columns are empty, as there is no finalizing
    // status, no speed and no time left yet.
    EXPECT_EQ(item_texts.at(0),
        QStringList({ "7", "big.iso", "ONGOING", "50.0", uid, "false", "4.0 KiB", "2.0 KiB", "/ws",
                        "r", "false", "3", "", "", "" })
            .join('|'));
    // Column 10, counted from zero, is the shadow flag: false in the real row above, true in the
    // last row of the padding.
    EXPECT_EQ(item_texts.at(19).section('|', 10, 10), QStringLiteral("true"));
    const QStringList active_texts = active_view.texts();
    ASSERT_EQ(active_texts.size(), 15);
    // A pattern, because the start time is the moment of the test. [^|]+ keeps the date within its
    // own column, and MatchesRegex has to fit the whole line, so an extra or missing column fails.
    EXPECT_THAT(active_texts.at(0).toStdString(),
        ::testing::MatchesRegex("1\\|ONGOING\\|r\\|/ws\\|5\\|1250\\|[0-9a-f]+\\|Started on "
                                "[^|]+\\|Cancelled\\|Photos\\|\\[5 / 1,250\\]\\|false\\|\\|"));
    EXPECT_THAT(completed_view.texts().value(0).toStdString(),
        ::testing::MatchesRegex("1\\|COMPLETED\\|r\\|/ws\\|0\\|1250\\|[0-9a-f]+\\|Started on "
                                "[^|]+\\|Completed\\|Photos\\|\\[0 / 1,250\\]\\|false\\|"));
    EXPECT_THAT(file_view.texts().value(0).toStdString(),
        ::testing::MatchesRegex(
            "9\\|\\|false\\|\\|\\|\\|\\|[a-z]+\\|[^|]*\\|/"
            "?notes.txt\\|notes.txt\\|\\|\\|conflicted\\|\\(1.5 KiB\\)\\|[^|]*\\|[0-9]*"));
    EXPECT_THAT(language_view.texts(), ElementsAre("English|en", "Français|fr"));
    const QStringList task_texts = task_view.texts();
    ASSERT_EQ(task_texts.size(), 1);
    EXPECT_THAT(task_texts.at(0).toStdString(), ::testing::HasSubstr("Due: in 1 days"));
}

// ----------------------------------------------------------------- in the application

TEST(ApplicationModels, TheWindowsSeeTheModelsAndEachReportGoesToItsModel)
{
    // This test runs the real application and not the Models fixture, and therefore checks the
    // warnings itself at its end.
    Desktop d(true);
    Application& app = d.start();
    QQmlContext* context = app.app_engine()->rootContext();
    // QML finds a context property by its exact name, so "languageModel" and "tasks_model" keep
    // their own spelling. The comparison is by address: the windows must get the application's own
    // objects, not copies.
    const std::pair<const char*, QObject*> named[] = {
        { "ActiveSessionModel", &app.active_session_model() },
        { "CompletedSessionModel", &app.completed_session_model() },
        { "ConflictsModel", &app.conflicts_model() },
        { "DirectTransferModel", &app.direct_transfer_model() },
        { "ErrorsModel", &app.errors_model() },
        { "EngineModel", &app.engine_model() },
        { "TransferModel", &app.transfer_model() },
        { "FileModel", &app.file_model() },
        { "IgnoredsModel", &app.ignoreds_model() },
        { "languageModel", &app.language_model() },
        { "tasks_model", &app.tasks_model() },
    };
    for (const auto& [name, object] : named)
        EXPECT_EQ(context->contextProperty(QString::fromLatin1(name)).value<QObject*>(), object)
            << name;
    for (const char* name : { "auto_update", "direct_edit", "direct_transfer",
             "document_type_selection", "tasks_management", "synchronization" }) {
        FeatureModel* model = app.feature_model(QString::fromLatin1(name));
        ASSERT_NE(model, nullptr) << name;
        EXPECT_EQ(context->contextProperty(QStringLiteral("feat_") + QString::fromLatin1(name))
                      .value<QObject*>(),
            model)
            << name;
        EXPECT_EQ(model->enabled(), feature().get(QString::fromLatin1(name))) << name;
        // Of these six features, synchronization alone takes effect after a restart.
        EXPECT_EQ(model->restart_needed(), qstrcmp(name, "synchronization") == 0) << name;
    }
    // A feature without a model gives a null pointer, so a caller has to check the result before
    // using it.
    EXPECT_EQ(app.feature_model(QStringLiteral("s3")), nullptr);
    EXPECT_EQ(app.language_model().rowCount(), 2);

    // One upload, listed in both models: the report goes to one of them.
    const QString uid = d.fixture().engine().uid();
    // Both models get the same account and pair, so matching the row cannot tell them apart: a
    // report sent to both would move both.
    app.transfer_model().set_transfers(
        { map({ { "uid", 1 }, { "name", "a.bin" }, { "engine", uid }, { "doc_pair", 5 },
            { "transfer_type", "upload" }, { "filesize", 100 }, { "progress", 0.0 } }) });
    app.direct_transfer_model().set_items({ map({ { "uid", 1 }, { "name", "a.bin" },
        { "engine", uid }, { "doc_pair", 5 }, { "filesize", 100 }, { "progress", 0.0 } }) });
    const auto action = UploadAction::start(
        d.fixture().home().file(QStringLiteral("a.bin")), 100, nullptr, uid, 5);
    // This flag decides which model receives the report. With a size of 100, a progress of 40 is
    // 40 bytes and 40% alike.
    action->set_direct_transfer(true);
    action->set_progress(40);
    app.action_progressing(action);
    EXPECT_EQ(role_text(app.direct_transfer_model(), 0, DirectTransferModel::PROGRESS),
        QStringLiteral("40.0"));
    // The upload's row in the other model has not moved. This model gives a plain number, "0",
    // where the Direct Transfer one writes a decimal.
    EXPECT_EQ(role_text(app.transfer_model(), 0, TransferModel::PROGRESS), QStringLiteral("0"));
    action->set_direct_transfer(false);
    action->set_progress(60);
    app.action_progressing(action);
    EXPECT_EQ(role_text(app.transfer_model(), 0, TransferModel::PROGRESS), QStringLiteral("60"));
    // Once the flag is cleared, the same action moves the other model, and the Direct Transfer row
    // stays at its last value.
    EXPECT_EQ(role_text(app.direct_transfer_model(), 0, DirectTransferModel::PROGRESS),
        QStringLiteral("40.0"));
    Action::finish_action();

    // A switch in force reaches its model.
    FeatureModel* direct_edit = app.feature_model(QStringLiteral("direct_edit"));
    QSignalSpy state(direct_edit, &FeatureModel::stateChanged);
    // The new state is derived from the current one, so the test holds whatever the default is,
    // and the switch is sure to change something.
    const bool was = direct_edit->enabled();
    d.manager().set_feature_state(QStringLiteral("direct_edit"), !was);
    EXPECT_EQ(direct_edit->enabled(), !was);
    // The change goes through the manager and not through the model, and must reach the model as
    // exactly one signal.
    EXPECT_EQ(state.count(), 1);
    EXPECT_THAT(d.warnings(), IsEmpty());
}
