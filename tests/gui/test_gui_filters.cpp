// The synchronised-folders dialog against the fake server over real HTTP,
// with the application's QML windows loaded offscreen: the check states the
// stored filters give, real clicks on the check boxes, the filters that OK
// leaves in the account database, the lifecycle of a just bound account, a
// level that fails, and a synchronised folder going and coming back.
#include <functional>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/gui/filters_dialog.h"
#include "qferrow/gui/filters_treeview.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/translator.h"

using namespace qferrow;
using namespace qferrow::gui;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

const QString ALPHA = QStringLiteral("/default-domain/workspaces/Alpha");
const QString BETA = QStringLiteral("/default-domain/workspaces/Beta");
const QString ADMIN = QString::fromLatin1(EngineFixture::USER);

// Without a server configuration the application starts no engine by
// itself: a bound account waits, as after a binding with synchronisation on.
qmfake::Options quiet_server()
{
    qmfake::Options options;
    options.configuration = std::nullopt;
    return options;
}

QStringList labels(const QAbstractItemModel* model, const QModelIndex& parent = {})
{
    QStringList out;
    for (int row = 0; row < model->rowCount(parent); ++row)
        out << model->index(row, 0, parent).data().toString();
    return out;
}

QModelIndex find_label(
    const QAbstractItemModel* model, const QString& label, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == label)
            return index;
    }
    return {};
}

Qt::CheckState state_of(const QModelIndex& index)
{
    return Qt::CheckState(index.data(Qt::CheckStateRole).toInt());
}

// Alpha: docs/{a.txt, b.txt}, photos/p.jpg, readme.txt. Beta: x/y.txt.
// Both are synchronisation roots of the administrator.
class FiltersTest : public ::testing::Test
{
protected:
    explicit FiltersTest(qmfake::Options server_options = quiet_server())
        : desktop(false, std::move(server_options))
    {
        server().create_file(ALPHA + "/docs/a.txt", "a");
        server().create_file(ALPHA + "/docs/b.txt", "b");
        server().create_file(ALPHA + "/photos/p.jpg", "p");
        server().create_file(ALPHA + "/readme.txt", "r");
        server().create_file(BETA + "/x/y.txt", "y");
        server().register_root(ALPHA, ADMIN);
        server().register_root(BETA, ADMIN);
    }

    ~FiltersTest() override
    {
        if (dialog)
            dialog->close();
        settle();
    }

    void SetUp() override
    {
        desktop.fixture().bind();
        desktop.start();
    }

    void TearDown() override
    {
        // The QML windows and the dialog said nothing worth a warning.
        EXPECT_THAT(app_warnings(), IsEmpty());
    }

    qmfake::FakeServer& server() { return desktop.fixture().remote_server(); }
    Engine& engine() { return desktop.fixture().engine(); }
    Application& app() { return desktop.app(); }

    // What the application warned about, without what the offscreen
    // platform says of every widget shown and what the test expects.
    QStringList app_warnings()
    {
        QStringList out;
        for (const QString& warning : desktop.warnings()) {
            if (warning.startsWith("This plugin does not support")
                || (!expected_warning.isEmpty() && warning.startsWith(expected_warning)))
                continue;
            out << warning;
        }
        return out;
    }

    // The dialog as the application opens it, with its top level loaded.
    DocumentsDialog* open()
    {
        app().show_filters(engine());
        dialog = qobject_cast<DocumentsDialog*>(app().filters_dlg());
        EXPECT_TRUE(dialog);
        if (!dialog)
            return nullptr;
        if (DocumentTreeView* tree = dialog->tree_view()) {
            tester = std::make_unique<QAbstractItemModelTester>(
                tree->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
            EXPECT_TRUE(wait_until([tree] { return tree->pending_loads() == 0; }));
        }
        return dialog;
    }

    DocumentTreeView* tree() const { return dialog->tree_view(); }
    QAbstractItemModel* model() const { return dialog->tree_view()->model(); }

    // A row by its labels from the top: row({"Alpha", "docs"}).
    QModelIndex row(const QStringList& labels_from_top) const
    {
        QModelIndex index;
        for (const QString& label : labels_from_top) {
            index = find_label(model(), label, index);
            if (!index.isValid())
                return {};
        }
        return index;
    }

    void expand(const QModelIndex& index)
    {
        tree()->expand(index);
        ASSERT_TRUE(wait_until([&] {
            return tree()->pending_loads() == 0
                && !(model()->rowCount(index) == 1
                    && model()->index(0, 0, index).data() == TreeViewMixin::loading_text());
        }));
    }

    // A real click on the row's check box: the delegate's own rules apply.
    void click_check(const QModelIndex& index)
    {
        ASSERT_TRUE(index.isValid());
        tree()->scrollTo(index);
        QStyleOptionViewItem option;
        option.initFrom(tree()->viewport());
        option.rect = tree()->visualRect(index);
        option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        option.text = index.data().toString();
        const QRect box = tree()->style()->subElementRect(
            QStyle::SE_ItemViewItemCheckIndicator, &option, tree());
        ASSERT_FALSE(box.isEmpty());
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, box.center());
    }

    void press(QDialogButtonBox::StandardButton which)
    {
        QPushButton* button = dialog->button_box()->button(which);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(wait_until([this] { return dialog.isNull(); }));
    }

    // The server path's file-system path, as the filters hold it (without
    // the final "/"): /<top level>/<root id>/<child id>/...
    QString fs_path(const QString& root, const QString& relative = {})
    {
        if (top_path.isEmpty())
            top_path = engine().remote()->get_filesystem_root_info().path;
        QString out = top_path + '/' + server().fs_item_id(root);
        QString current = root;
        for (const QString& part : relative.split('/', Qt::SkipEmptyParts)) {
            current += '/' + part;
            out += '/' + server().fs_item_id(current);
        }
        return out;
    }
    QString filter(const QString& root, const QString& relative = {})
    {
        return fs_path(root, relative) + '/';
    }
    QStringList stored_filters() { return engine().dao().get_filters(); }

    void settle()
    {
        QThreadPool::globalInstance()->waitForDone(60000);
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    Desktop desktop;
    QPointer<DocumentsDialog> dialog;
    std::unique_ptr<QAbstractItemModelTester> tester;
    QString top_path;
    QString expected_warning;
};

} // namespace

// ----------------------------------------------------------------- states

TEST(FilterState, ComesFromTheStoredFiltersByWholeComponents)
{
    const QStringList filters { "/A/B/" };
    const struct
    {
        const char* path;
        Qt::CheckState state;
    } cases[] = {
        { "/A", Qt::PartiallyChecked }, // something below it is filtered
        { "/A/", Qt::PartiallyChecked },
        { "/A/B", Qt::Unchecked },
        { "/A/B/", Qt::Unchecked },
        { "/A/B/x", Qt::Unchecked },
        { "/A/C", Qt::Checked },
        { "/A/BC", Qt::Checked }, // not below "/A/B/"
        { "/Z", Qt::Checked },
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_item_state(c.path, filters), c.state) << c.path;

    // A filter on a root itself.
    EXPECT_EQ(get_item_state("/top/root", { "/top/root/" }), Qt::Unchecked);
    EXPECT_EQ(get_item_state("/top/other", { "/top/root/" }), Qt::Checked);
    EXPECT_EQ(get_item_state("/top/root", {}), Qt::Checked);
}

TEST_F(FiltersTest, TheTreeShowsTheStoredFiltersLevelByLevel)
{
    engine().dao().add_filter(fs_path(ALPHA, "docs"));
    engine().dao().add_filter(fs_path(BETA));
    open();
    EXPECT_EQ(dialog->windowTitle(),
        Translator::get("FILTERS_WINDOW_TITLE", { QString::fromLatin1(APP_NAME) }));
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(app().settings_window()->isVisible()) << "the dialog opens above the settings";
    EXPECT_THAT(labels(model()), ElementsAre("Alpha", "Beta"));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked);
    EXPECT_EQ(state_of(row({ "Beta" })), Qt::Unchecked);
    // Only what the user opens is fetched.
    EXPECT_EQ(labels(model(), row({ "Alpha" })), QStringList { TreeViewMixin::loading_text() });

    expand(row({ "Alpha" }));
    // Files and folders alike, sorted.
    EXPECT_THAT(labels(model(), row({ "Alpha" })), ElementsAre("docs", "photos", "readme.txt"));
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::Unchecked);
    EXPECT_EQ(state_of(row({ "Alpha", "photos" })), Qt::Checked);
    EXPECT_EQ(state_of(row({ "Alpha", "readme.txt" })), Qt::Checked);
    EXPECT_FALSE(model()->hasChildren(row({ "Alpha", "readme.txt" }))) << "a file is a leaf";
    expand(row({ "Alpha", "docs" }));
    EXPECT_EQ(state_of(row({ "Alpha", "docs", "a.txt" })), Qt::Unchecked);
    const QModelIndex docs = row({ "Alpha", "docs" });
    EXPECT_EQ(docs.flags() & (Qt::ItemIsUserCheckable | Qt::ItemIsUserTristate),
        Qt::ItemIsUserCheckable);
    EXPECT_THAT(tree()->dirty_items(), IsEmpty());

    // Cancel changes nothing and leaves the account stopped.
    click_check(row({ "Beta" }));
    press(QDialogButtonBox::Cancel);
    EXPECT_THAT(stored_filters(),
        UnorderedElementsAreArray({ filter(ALPHA, "docs"), filter(BETA) }));
    EXPECT_FALSE(engine().is_started());
}

// ----------------------------------------------------------------- clicks

TEST_F(FiltersTest, AFolderUncheckedAndCheckedBackAppliesNothing)
{
    open();
    expand(row({ "Alpha" }));
    expand(row({ "Alpha", "docs" }));
    click_check(row({ "Alpha", "docs" }));
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::Unchecked);
    EXPECT_EQ(state_of(row({ "Alpha", "docs", "a.txt" })), Qt::Unchecked) << "carried down";
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked) << "carried up";
    EXPECT_EQ(tree()->dirty_items().size(), 4u);
    EXPECT_TRUE(tree()->isEnabled());

    // The keyboard does the same, and keeps its place in the tree.
    tree()->setFocus();
    tree()->setCurrentIndex(row({ "Alpha", "docs" }));
    ASSERT_EQ(QApplication::focusWidget(), tree());
    QTest::keyClick(tree(), Qt::Key_Space);
    EXPECT_EQ(state_of(row({ "Alpha", "docs", "b.txt" })), Qt::Checked);
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::Checked);
    EXPECT_THAT(tree()->dirty_items(), IsEmpty());
    EXPECT_EQ(QApplication::focusWidget(), tree()) << "the propagation gives the focus back";

    EXPECT_FALSE(engine().is_started());
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), IsEmpty());
    EXPECT_TRUE(engine().is_started()) << "OK starts the account that waited for it";
}

TEST_F(FiltersTest, CheckingOneChildOfAnUncheckedFolderKeepsTheOthersOut)
{
    engine().dao().add_filter(fs_path(ALPHA, "docs"));
    open();
    expand(row({ "Alpha" }));
    expand(row({ "Alpha", "docs" }));
    // A partially checked row becomes checked, then swaps with unchecked.
    click_check(row({ "Alpha" }));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::Checked);
    EXPECT_EQ(state_of(row({ "Alpha", "docs", "a.txt" })), Qt::Checked);
    click_check(row({ "Alpha" }));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::Unchecked);
    click_check(row({ "Alpha" }));
    click_check(row({ "Alpha", "docs" }));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked);
    ASSERT_EQ(state_of(row({ "Alpha", "docs", "b.txt" })), Qt::Unchecked);
    EXPECT_THAT(tree()->dirty_items(), IsEmpty()) << "back where the filters had it";

    click_check(row({ "Alpha", "docs", "a.txt" }));
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::PartiallyChecked);
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked);
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), ElementsAre(filter(ALPHA, "docs/b.txt")));
}

TEST_F(FiltersTest, UncheckingEveryChildOfACheckedFolderFiltersTheChildrenOnly)
{
    open();
    expand(row({ "Alpha" }));
    expand(row({ "Alpha", "docs" }));
    click_check(row({ "Alpha", "docs", "a.txt" }));
    click_check(row({ "Alpha", "docs", "b.txt" }));
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::PartiallyChecked)
        << "a folder is never unchecked by its children";
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(),
        UnorderedElementsAreArray({ filter(ALPHA, "docs/a.txt"), filter(ALPHA, "docs/b.txt") }));
}

TEST_F(FiltersTest, ARootUncheckedBeforeItsLevelIsLoaded)
{
    open();
    click_check(row({ "Beta" }));
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), ElementsAre(filter(BETA)));

    // A level opened after its folder was changed follows the folder.
    open();
    click_check(row({ "Alpha" }));
    expand(row({ "Alpha" }));
    EXPECT_EQ(state_of(row({ "Alpha", "photos" })), Qt::Unchecked);
    click_check(row({ "Alpha", "docs" }));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked);
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(),
        UnorderedElementsAreArray(
            { filter(BETA), filter(ALPHA, "photos"), filter(ALPHA, "readme.txt") }));
}

TEST_F(FiltersTest, SelectAllTwice)
{
    open();
    QPushButton* button = dialog->select_all_button();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), Translator::get("SELECT_ALL"));
    EXPECT_EQ(dialog->button_box()->buttonRole(button), QDialogButtonBox::ActionRole);
    expand(row({ "Alpha" }));

    // Every root is checked already: only the label changes.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), Translator::get("UNSELECT_ALL"));
    EXPECT_THAT(tree()->dirty_items(), IsEmpty());

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->text(), Translator::get("SELECT_ALL"));
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::Unchecked);
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::Unchecked);
    EXPECT_EQ(state_of(row({ "Beta" })), Qt::Unchecked);
    press(QDialogButtonBox::Ok);
    // Covered by their roots, the children add nothing.
    EXPECT_THAT(stored_filters(), UnorderedElementsAreArray({ filter(ALPHA), filter(BETA) }));
}

// ----------------------------------------------------------------- lifecycle

TEST_F(FiltersTest, ASynchronisingAccountCannotBeFiltered)
{
    // An item queued and the pass not completed: the account synchronises.
    QDir().mkpath(engine().local_folder());
    const qint64 id = engine().dao().insert_local_state(
        qferrow::FileInfo(
            engine().local_folder(), "new.txt", false, QDateTime::currentDateTimeUtc()),
        QString());
    engine().queue_manager().push(*engine().dao().get_state_from_id(id));
    ASSERT_TRUE(wait_until([&] { return engine().is_syncing(); }));

    open();
    ASSERT_NE(dialog->disabled_label(), nullptr);
    EXPECT_EQ(dialog->tree_view(), nullptr);
    EXPECT_EQ(dialog->disabled_label()->text(), Translator::get("FILTERS_DISABLED"));
    EXPECT_TRUE(dialog->disabled_label()->isVisible());
    EXPECT_EQ(dialog->button_box()->buttons().size(), 1);
    EXPECT_EQ(dialog->select_all_button(), nullptr);
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), IsEmpty());
    EXPECT_FALSE(engine().is_started()) << "OK closes it without any change";
}

TEST_F(FiltersTest, AnAccountWithoutRootsIsToldWhereToChooseThem)
{
    server().unregister_root(ALPHA, ADMIN);
    server().unregister_root(BETA, ADMIN);
    open();
    ASSERT_TRUE(wait_until([&] { return dialog->no_root_label()->isVisible(); }));
    EXPECT_FALSE(tree()->isVisible());
    EXPECT_FALSE(dialog->select_all_button()->isVisible());
    const QString text = dialog->no_root_label()->text();
    EXPECT_TRUE(text.contains(engine().server_url())) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromLatin1(SYNC_FOLDER_DOC_URL))) << text.toStdString();
    EXPECT_TRUE(dialog->no_root_label()->openExternalLinks());
    EXPECT_EQ(dialog->size(), QSize(491, 200));
}

TEST_F(FiltersTest, AFailingLevelLeavesTheRestUsable)
{
    open();
    expand(row({ "Alpha" }));
    qmfake::Fault fault;
    fault.route = "QuarmoFerrow.GetChildren";
    fault.status = 500;
    server().add_fault(fault);
    expected_warning = "Error while retrieving documents on";

    expand(row({ "Alpha", "docs" }));
    EXPECT_THAT(labels(model(), row({ "Alpha", "docs" })), ElementsAre(TreeViewMixin::error_text()));
    EXPECT_FALSE(model()->index(0, 0, row({ "Alpha", "docs" })).data(Qt::CheckStateRole).isValid())
        << "an error row has no check box";
    click_check(row({ "Alpha", "photos" }));
    click_check(row({ "Alpha", "docs" }));
    EXPECT_FALSE(model()->index(0, 0, row({ "Alpha", "docs" })).data(Qt::CheckStateRole).isValid());
    EXPECT_EQ(state_of(row({ "Alpha" })), Qt::PartiallyChecked);
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(),
        UnorderedElementsAreArray({ filter(ALPHA, "docs"), filter(ALPHA, "photos") }));
}

TEST_F(FiltersTest, NothingFreedIsTouchedWhenTheDialogOrTheAccountGoes)
{
    // The dialog closes while a level loads.
    open();
    qmfake::Fault delay;
    delay.route = "QuarmoFerrow.GetChildren";
    delay.delay_ms = 800;
    delay.count = -1;
    server().add_fault(delay);
    tree()->expand(row({ "Alpha" }));
    ASSERT_EQ(tree()->pending_loads(), 1);
    dialog->close();
    settle();
    EXPECT_TRUE(dialog.isNull());
    server().clear_faults();

    // OK in the very moment the account goes applies nothing to it.
    expected_warning = "The account";
    open();
    click_check(row({ "Beta" }));
    QPointer<DocumentsDialog> open_one = dialog;
    bool accepted = false;
    QObject::connect(&desktop.manager(), &Manager::dropEngine, open_one.data(), [&] {
        if (open_one) {
            open_one->accept();
            accepted = true;
        }
    });
    std::shared_ptr<Engine> kept = desktop.manager().engine_list().front();
    desktop.manager().unbind_engine(kept->uid());
    EXPECT_TRUE(accepted);
    EXPECT_FALSE(kept->is_started()) << "a dropped account is not started again";
    ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
    settle();
}

// ----------------------------------------------------------------- synchronisation

class SyncedFiltersTest : public FiltersTest
{
protected:
    SyncedFiltersTest()
        : FiltersTest(qmfake::Options {})
    {
        options().assign("feature_synchronization", Value(true));
        options().assign("delay", Value(qint64(1)));
    }

    // Below the local folder of the root "Alpha" (named after its place on
    // the server).
    QString local(const QString& relative) const
    {
        const QDir top(desktop.fixture().local_folder());
        for (const QString& name : top.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (name.endsWith(QLatin1String("Alpha")))
                return QDir(top.filePath(name)).filePath(relative);
        }
        return top.filePath(QStringLiteral("no Alpha yet/") + relative);
    }

    // The first pass is over and the account reports it.
    void wait_synced()
    {
        ASSERT_TRUE(wait_until([&] { return engine().is_started(); }, 60000));
        ASSERT_TRUE(desktop.fixture().sync_until_idle(60000));
        ASSERT_TRUE(wait_until([&] { return !engine().is_syncing(); }, 60000));
    }
};

TEST_F(SyncedFiltersTest, AnUncheckedFolderLeavesTheComputerAndComesBack)
{
    wait_synced();
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(local("docs/a.txt")); }, 60000));
    wait_synced();

    open();
    ASSERT_NE(dialog->tree_view(), nullptr);
    expand(row({ "Alpha" }));
    click_check(row({ "Alpha", "docs" }));
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), ElementsAre(filter(ALPHA, "docs")));
    EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(local("docs")); }, 60000));
    EXPECT_TRUE(QFileInfo::exists(local("photos/p.jpg"))) << "the rest stays";
    wait_synced();

    open();
    ASSERT_NE(dialog->tree_view(), nullptr);
    expand(row({ "Alpha" }));
    EXPECT_EQ(state_of(row({ "Alpha", "docs" })), Qt::Unchecked);
    click_check(row({ "Alpha", "docs" }));
    press(QDialogButtonBox::Ok);
    EXPECT_THAT(stored_filters(), IsEmpty());
    EXPECT_TRUE(wait_until([&] { return QFileInfo::exists(local("docs/b.txt")); }, 60000));
    EXPECT_TRUE(server().content_of(ALPHA + "/docs/a.txt") == "a") << "nothing left the server";
}
