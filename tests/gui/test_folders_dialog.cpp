// The Direct Transfer dialog against the fake server over real HTTP: the
// lazily loaded folder tree (levels, permissions, paging, failures,
// re-selection, lifetimes), the local sources and their limits on real
// files, the new-folder dialog, and whole transfers.
#include <functional>

#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <gmock/gmock.h>

#include "gui/gui_fixture.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/gui/folders_dialog.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/gui/new_folder_dialog.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"

using namespace qferrow;
using namespace qferrow::gui;
using namespace qferrow::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The fixture's constructor creates this folder on the fake server, and the tests build their own
// trees below it.
const QString WS = QStringLiteral("/default-domain/workspaces/ws");
// The same text fills both fields of the server account and the last two arguments of bind(), so a
// change has to keep the two alike.
const QString USER = QStringLiteral("jdoe");

// What the application warned about, without what the offscreen platform
// says of every shown widget.
QStringList app_warnings(Desktop& desktop, const QString& expected_prefix = {})
{
    // The isEmpty() test is needed because startsWith() is true for an empty prefix: without it, a
    // call that gives no prefix would drop every warning and the checks would pass on nothing.
    QStringList out;
    for (const QString& warning : desktop.warnings()) {
        if (warning.startsWith("This plugin does not support")
            || (!expected_prefix.isEmpty() && warning.startsWith(expected_prefix)))
            continue;
        out << warning;
    }
    return out;
}

qmfake::Options server_options()
{
    // The fixture calls this while its members are being initialised, so the account is known to
    // the server before the constructor's body binds it.
    qmfake::Options options;
    options.users.push_back({ USER, USER });
    return options;
}

// The labels of the rows under `parent` (the top level when invalid).
QStringList labels(const QAbstractItemModel* model, const QModelIndex& parent = {})
{
    // The labels come in row order, so comparing them with ElementsAre checks the sorting of a
    // level as well as its content.
    QStringList out;
    for (int row = 0; row < model->rowCount(parent); ++row)
        out << model->index(row, 0, parent).data().toString();
    return out;
}

// The row of the node at that server path, searched in what is loaded.
QModelIndex find_path(const QAbstractItemModel* model, const QString& path,
    const QModelIndex& parent = {})
{
    // Depth first: the whole loaded subtree of a row is searched before its next sibling. The
    // result is an invalid index when no loaded row has that path, which open_path() relies on to
    // pass over levels the tree does not show.
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        // The null test comes before get_path() so that a row for which node_of() gives no node is
        // passed over instead of dereferenced.
        if (const FileInfoPtr node = node_of(index); node && node->get_path() == path)
            return index;
        if (const QModelIndex found = find_path(model, path, index); found.isValid())
            return found;
    }
    return {};
}

// A row found by its label under `parent`.
QModelIndex find_label(
    const QAbstractItemModel* model, const QString& label, const QModelIndex& parent = {})
{
    // Looks at the direct children alone and gives the first match, so the level must be loaded
    // and a label repeated at another depth does not disturb it.
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == label)
            return index;
    }
    return {};
}

int requests_to(qmfake::FakeServer& server, const QString& fragment, const QString& query = {})
{
    // Each match adds 1 through the conversion from bool. With the default empty query the second
    // test is true for every request, so the path alone decides; tests that care about one folder
    // pass its uid as the query.
    int n = 0;
    for (const auto& request : server.requests())
        n += request.path.contains(fragment) && request.query.contains(query);
    return n;
}

// The desktop application with the account of a user who is no
// administrator (permissions apply), and the dialogs opened on it.
class FoldersDialogTest : public ::testing::Test
{
protected:
    FoldersDialogTest()
        : desktop(false, server_options())
    {
        // Binding and creating the workspace happen here, before SetUp() starts the desktop, so
        // the application starts with an account and a folder already in place.
        desktop.fixture().bind({}, USER, USER);
        server().create_folder(WS);
        direct_transfer_hooks().folder_duplicate_warning =
            [this](QWidget*, const QStringList& names, const QString& title, const QString& url) {
                warnings.push_back({ names, title, url });
            };
    }

    ~FoldersDialogTest() override
    {
        // The dialog may already be gone, closed by the test or deleted with its account; the
        // QPointer is then null and there is nothing to close.
        if (dialog)
            dialog->close();
        // Loaders are drained while the desktop and the server still exist, as members are
        // destroyed only after this body. The hooks are restored last because the lambda set by
        // the constructor captures this fixture and must not outlive it.
        settle();
        direct_transfer_hooks() = saved_hooks;
    }

    void SetUp() override { desktop.start(); }

    qmfake::FakeServer& server() { return desktop.fixture().remote_server(); }
    Engine& engine() { return desktop.fixture().engine(); }

    FoldersDialog* open(const QStringList& paths = {}, const std::optional<QString>& selected = {})
    {
        // Replaces the pointer to the former dialog, so a test that opens a second one closes the
        // first and settles beforehand.
        dialog = open_direct_transfer_dialog(desktop.app(), engine().uid(), paths, selected);
        EXPECT_TRUE(dialog);
        // The tester watches the model for as long as the dialog is used and aborts the run on a
        // broken row or index rule, so every test that opens a dialog also checks the model's
        // consistency.
        tester = std::make_unique<QAbstractItemModelTester>(
            dialog->tree_view()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Returns once the first loads are over. Opening a remembered destination can go on from
        // level to level after that, so the tests that depend on it wait again for the node they
        // need.
        EXPECT_TRUE(wait_until([this] { return dialog->tree_view()->pending_loads() == 0; }));
        return dialog;
    }

    // Asked of the current dialog at each call, since a test may open several dialogs in a row,
    // each with its own tree.
    QAbstractItemModel* model() const { return dialog->tree_view()->model(); }

    // Expands the row and waits for its level.
    void expand(const QModelIndex& index)
    {
        // The wait needs both conditions: no load pending, and no lone loading row left in the
        // level. A folder that really has one child passes because its label differs from the
        // loading text. A timeout leaves this helper but not the calling test, as ASSERT_TRUE only
        // returns from the current function.
        dialog->tree_view()->expand(index);
        ASSERT_TRUE(wait_until([&] {
            return dialog->tree_view()->pending_loads() == 0
                && !(model()->rowCount(index) == 1
                    && model()->index(0, 0, index).data() == TreeViewMixin::loading_text());
        }));
    }

    // Expands each folder of the path below the workspace, and gives the
    // row of the last one.
    QModelIndex open_path(const QString& path)
    {
        QModelIndex index;
        QString current;
        // Skipping empty parts drops the piece before the leading slash, so "/a/b" is tried as
        // "/a" and then "/a/b".
        for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
            current += '/' + part;
            // The search starts again from the top for each part, because the row of the next
            // folder exists only once its parent has been expanded. If no part is found, the
            // result is an invalid index.
            const QModelIndex found = find_path(model(), current);
            if (!found.isValid())
                continue; // the domain, the workspaces, the personal space
            index = found;
            expand(index);
        }
        return index;
    }

    // Clicks the row as the user would.
    void click(const QModelIndex& index)
    {
        FolderTreeView* tree = dialog->tree_view();
        // visualRect() is in viewport coordinates and lies outside the visible area for a row
        // scrolled away, so the row is brought into view first. The click goes to the viewport,
        // the widget of an item view that receives mouse events.
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
    }

    // Every loader done and its result handed over.
    void settle()
    {
        // Waits for the workers first, since a result can only be handed over once it is posted.
        // The rounds that follow deliver it and whatever its handlers post in turn.
        QThreadPool::globalInstance()->waitForDone(60000);
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            // Objects given to deleteLater() need this explicit call: processEvents() does not
            // delete them when no event loop is running. Without it a closed dialog would stay
            // alive and the tests on its null pointer would fail.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // The arguments of one call of the duplicate warning hook, kept for the test to look at in
    // place of a shown message.
    struct Warning
    {
        QStringList names;
        QString title;
        QString url;
    };

    // Copied by this initialiser, before the constructor's body installs its own hook. A copy
    // taken later would save the test's lambda and leave it in place for the next test.
    DirectTransferHooks saved_hooks = direct_transfer_hooks();
    // Declared before the tester and therefore destroyed after it.
    Desktop desktop;
    // Turns null when the dialog is deleted, which is how the tests see that a closed dialog is
    // really gone.
    QPointer<FoldersDialog> dialog;
    std::unique_ptr<QAbstractItemModelTester> tester;
    std::vector<Warning> warnings;
};

// ----------------------------------------------------------------- the tree

TEST_F(FoldersDialogTest, TopLevelWithAndWithoutThePersonalSpace)
{
    open();
    // Every level is sorted by label, the top one too.
    EXPECT_THAT(labels(model()), ElementsAre("Domain", "Personal space"));
    const FileInfoPtr personal = node_of(find_label(model(), "Personal space"));
    EXPECT_EQ(personal->get_path(), server().personal_workspace_path(USER));
    EXPECT_TRUE(personal->enable());
    dialog->close();
    settle();

    // The first dialog is closed and settled before the option changes, so the second listing
    // comes from a tree built with the new value.
    options().assign("dt_hide_personal_space", true);
    open();
    EXPECT_THAT(labels(model()), ElementsAre("Domain"));
    EXPECT_THAT(app_warnings(desktop), IsEmpty());
}

TEST_F(FoldersDialogTest, PermissionsDecideWhatIsEnabledAndExpandable)
{
    server().create_folder(WS + "/banana");
    server().create_folder(WS + "/Apple");
    server().create_folder(WS + "/read only");
    server().create_folder(WS + "/hidden");
    server().create_folder_of_type(WS + "/news", "Section");
    // Read without write gives the mixed case of the table below: the row is disabled as a
    // destination but keeps its arrow, so the user can still go through it.
    server().set_permission(WS + "/read only", USER, "Read");
    // Cuts the folder off from the rights granted above it. Nothing is granted on the folder
    // itself, so the user cannot even read it and it has to be missing from the listing.
    server().block_inheritance(WS + "/hidden");
    open();
    const QModelIndex domain = find_label(model(), "Domain");
    const QModelIndex ws = open_path(WS);
    ASSERT_TRUE(ws.isValid());

    // Sorted without regard to case; a folder the user cannot read is not listed.
    EXPECT_THAT(labels(model(), ws), ElementsAre("Apple", "banana", "news", "read only"));
    struct Case
    {
        QString label;
        bool enabled;
        bool expandable;
    };
    const Case cases[] = {
        { "Apple", true, true }, // ReadWrite
        { "read only", false, true }, // Read: browsed, not written into
        { "news", false, true }, // a Section is never a destination
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const QModelIndex index = find_label(model(), c.label, ws);
        // The two columns are independent: the enabled flag says whether the folder can be a
        // destination, hasChildren() whether it can be opened. "Apple" is empty on the server yet
        // shows as expandable, because its level has not been asked for at this point.
        EXPECT_EQ(bool(index.flags() & Qt::ItemIsEnabled), c.enabled);
        EXPECT_EQ(model()->hasChildren(index), c.expandable);
    }
    EXPECT_FALSE(find_label(model(), "Domain").flags() & Qt::ItemIsEnabled);
    EXPECT_TRUE(domain.isValid());

    // No "Read": a leaf. An empty folder loses its arrow once opened.
    quarmo::Document blind(QJsonObject { { "uid", "x" }, { "title", "blind" },
        { "contextParameters", QJsonObject { { "permissions", QJsonArray { "AddChildren" } } } } });
    // Built from literal JSON, without the server, to get a document whose permissions hold
    // "AddChildren" but not "Read".
    EXPECT_FALSE(Doc::make(blind)->selectable());
    const QModelIndex apple = find_label(model(), "Apple", ws);
    // The arrow seen above was a promise made before loading; once the level arrives empty, the
    // loading row must go and leave no row at all.
    expand(apple);
    EXPECT_EQ(model()->rowCount(apple), 0);
    EXPECT_THAT(app_warnings(desktop), IsEmpty());
}

TEST_F(FoldersDialogTest, ARefusedRootWithAndWithoutSharedFolderNavigation)
{
    server().create_folder(WS + "/shared");
    server().create_folder(WS + "/seen");
    // Everybody loses access from the root down, so the two grants that follow are the only rights
    // the user has below the workspace.
    server().set_permission("/", "*", "None");
    server().set_permission(WS + "/shared", USER, "ReadWrite");
    server().set_permission(WS + "/seen", USER, "Read");
    // A folder in the user's own space, there to prove that the shared listing further down leaves
    // it out.
    server().create_folder(server().personal_workspace_path(USER) + "/mine");

    open();
    EXPECT_THAT(labels(model()), ElementsAre("/", "Personal space"));
    const QModelIndex root = find_label(model(), "/");
    EXPECT_FALSE(root.flags() & Qt::ItemIsEnabled);
    // A root that cannot be read is shown as a disabled leaf, so there is nothing to expand and no
    // request to be refused again.
    EXPECT_FALSE(model()->hasChildren(root));
    dialog->close();
    settle();

    // In this mode the top level lists folders found by their rights. "seen" is missing because it
    // is only readable, and "mine" because it lies in the personal space.
    options().assign("shared_folder_navigation", true);
    open();
    // Only folders outside the personal spaces that the user may write into.
    EXPECT_THAT(labels(model()), ElementsAre("Personal space", "shared"));
    const QModelIndex shared = find_label(model(), "shared");
    EXPECT_TRUE(shared.flags() & Qt::ItemIsEnabled);
    // Forgets the requests made while opening, so that the count below covers the expansion alone.
    server().clear_requests();
    expand(shared);
    EXPECT_EQ(model()->rowCount(shared), 0); // never expanded into
    EXPECT_EQ(requests_to(server(), "tree_children"), 0);
}

TEST_F(FoldersDialogTest, AFailingLevelShowsOneErrorRowUntilARefresh)
{
    server().create_folder(WS + "/flaky/inside");
    open();
    QModelIndex ws = open_path(WS);
    const QModelIndex flaky = find_label(model(), "flaky", ws);
    // The uid is looked for in the query of each request, which separates the listing of this
    // folder from those of its neighbours.
    const QString uid = node_of(flaky)->get_id();
    server().clear_requests();
    // The fault is never cleared here, and the refresh at the end has to succeed, so the first
    // listing must use it up.
    qmfake::Fault fault;
    fault.route = "search/pp/tree_children";
    fault.status = 500;
    server().add_fault(fault);

    expand(flaky);
    EXPECT_THAT(labels(model(), flaky), ElementsAre(TreeViewMixin::error_text()));
    EXPECT_EQ(requests_to(server(), "tree_children", uid), 1);

    // Collapsing and expanding again asks nothing.
    dialog->tree_view()->collapse(flaky);
    expand(flaky);
    // Gives a loader started by mistake the time to send its request; without this the count below
    // could pass too early.
    settle();
    EXPECT_THAT(labels(model(), flaky), ElementsAre(TreeViewMixin::error_text()));
    EXPECT_EQ(requests_to(server(), "tree_children", uid), 1);

    // A refresh of the current folder does.
    click(flaky);
    // The refresh acts on the current folder, so the test first makes sure the click has reached
    // the failing one.
    ASSERT_EQ(dialog->tree_view()->current_node()->get_id(), uid);
    Q_EMIT dialog->tree_view()->updateRequested();
    // Waits for the content rather than for the load counter, as the error row has to be replaced
    // by the real child.
    ASSERT_TRUE(wait_until([&] { return labels(model(), flaky) == QStringList { "inside" }; }));
    EXPECT_EQ(requests_to(server(), "tree_children", uid), 2);

    // The failed listing is expected to be logged, so that message is filtered out by its prefix
    // and any other warning still fails the test.
    EXPECT_THAT(app_warnings(desktop, "Error while retrieving documents on"), IsEmpty());
}

TEST_F(FoldersDialogTest, ALevelOfThreePages)
{
    // Created from the last to the first, so the order of creation cannot pass for a sort. The
    // number is padded to four digits, 7 giving "f0007", which makes the order of the labels that
    // of the numbers.
    for (int i = 2499; i >= 0; --i)
        server().create_folder(WS + QString("/big/f%1").arg(i, 4, 10, QChar('0')));
    open();
    const QModelIndex ws = open_path(WS);
    const QModelIndex big = find_label(model(), "big", ws);
    server().clear_requests();
    expand(big);
    // Stops the test when rows are missing, as the lines below read the first and the last one.
    ASSERT_EQ(model()->rowCount(big), 2500);
    EXPECT_EQ(model()->index(0, 0, big).data().toString(), "f0000");
    EXPECT_EQ(model()->index(2499, 0, big).data().toString(), "f2499");
    // The third request is the last: the listing stops there without asking for a fourth, empty
    // page.
    EXPECT_EQ(requests_to(server(), "tree_children"), 3);
}

TEST_F(FoldersDialogTest, TheRememberedDestinationIsReopenedOrStopsAtItsAncestor)
{
    const QString deep = WS + "/one/two/three";
    const QString uid = server().create_folder(deep);
    server().create_folder(WS + "/one/two/threefold"); // not an ancestor of "three"
    dao::EngineDAO& dao = engine().dao();
    // The three keys describe one destination and are set before the dialog opens, since it reads
    // them to fill its fields and to choose the row to reopen.
    dao.update_config("dt_last_remote_location", deep);
    dao.update_config("dt_last_remote_location_ref", uid);
    dao.update_config("dt_last_remote_location_title", "three");
    // The OK button needs a source as well as a destination. With a real file as the source, its
    // state below depends on the destination alone.
    const QString file = desktop.fixture().home().file("a.txt");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("abc");
    out.close();

    open({ file });
    FolderTreeView* tree = dialog->tree_view();
    // open() returns when no load is pending at that moment, while the way down to the folder
    // takes several levels, hence a second wait on the final node.
    ASSERT_TRUE(wait_until([&] { return tree->current_node() && tree->current_node()->get_path() == deep; }));
    EXPECT_EQ(dialog->remote_folder()->text(), deep);
    EXPECT_EQ(dialog->remote_folder_ref(), uid);
    EXPECT_EQ(dialog->remote_folder_title(), "three");
    EXPECT_TRUE(tree->selectionModel()->isSelected(QModelIndex(tree->current())));
    EXPECT_TRUE(dialog->ok_button()->isEnabled());
    dialog->close();
    settle();

    // Only the server forgets the folder. The stored keys still name it, so the next dialog looks
    // for something that is no longer there.
    server().remove(deep);
    open({ file });
    const QString two = WS + "/one/two";
    // With "three" removed, "two" keeps a single child, "threefold". A level still loading can
    // also hold one row, so the row count is trusted only together with a load counter at zero.
    ASSERT_TRUE(wait_until([&] {
        const QModelIndex index = find_path(model(), two);
        return index.isValid() && dialog->tree_view()->isExpanded(index)
            && model()->rowCount(index) == 1 && dialog->tree_view()->pending_loads() == 0;
    }));
    // The checks that follow are about things that must not happen, so any late result is
    // delivered before they run.
    settle();
    // The tree stops on the deepest ancestor that still exists and makes it current without
    // selecting it. The fields keep the remembered destination, but with no selected row neither
    // button may be enabled, or a transfer would go to a folder the user did not choose.
    EXPECT_EQ(node_of(QModelIndex(dialog->tree_view()->current()))->get_path(), two);
    EXPECT_FALSE(dialog->tree_view()->selectionModel()->hasSelection());
    EXPECT_EQ(dialog->remote_folder()->text(), deep);
    EXPECT_EQ(dialog->remote_folder_ref(), uid);
    EXPECT_FALSE(dialog->ok_button()->isEnabled());
    EXPECT_FALSE(dialog->new_folder_button()->isEnabled());
}

TEST(FolderPaths, AncestorsAreComparedByComponents)
{
    struct Case
    {
        const char* ancestor;
        const char* path;
        bool within;
    };
    // "/ws/te" is the telling case: it is a textual prefix of "/ws/team/x" but not a whole
    // component, so a plain startsWith() would wrongly accept it. A path is within itself, a
    // longer path is not an ancestor, and an empty ancestor contains nothing.
    const Case cases[] = {
        { "/ws", "/ws/team/x", true },
        { "/ws/team", "/ws/team/x", true },
        { "/ws/team/x", "/ws/team/x", true },
        { "/ws/te", "/ws/team/x", false },
        { "/ws/team/x/y", "/ws/team/x", false },
        { "", "/ws", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_path_within(c.ancestor, c.path), c.within) << c.ancestor << " " << c.path;
}

TEST_F(FoldersDialogTest, NothingFreedIsTouchedByALateLoader)
{
    server().create_folder(WS + "/slow/a");
    open();
    const QModelIndex ws = open_path(WS);
    const QModelIndex slow = find_label(model(), "slow", ws);
    qmfake::Fault delay;
    delay.route = "search/pp/tree_children";
    delay.delay_ms = 800;
    // The delay has to last for several listings, the expansion, the refill and the second
    // expansion, so it stays in force until clear_faults() is called.
    delay.count = -1;
    server().add_fault(delay);

    // The row being filled is removed by a refill of its parent.
    click(ws);
    // Calls the view directly, as the expand() helper would wait for the load to end and this test
    // needs it still running.
    dialog->tree_view()->expand(slow);
    // The click made the workspace the current folder, so this refills its level and replaces the
    // row of "slow" while that row's own listing is still delayed on the server.
    Q_EMIT dialog->tree_view()->updateRequested();
    settle();
    EXPECT_THAT(labels(model(), ws), ElementsAre("slow"));

    // The dialog closes while its level loads.
    dialog->tree_view()->expand(find_label(model(), "slow", ws));
    // The row was looked up again before this, because the refill made the earlier index stale.
    // Closing now leaves the loader running behind a dialog that settle() then deletes, which the
    // null pointer confirms.
    dialog->close();
    settle();
    EXPECT_FALSE(dialog);
    server().clear_faults();

    // The account goes while its dialog is open.
    open();
    ASSERT_TRUE(dialog);
    // The dialog belongs to this account and has to go by itself: nothing here closes it, and the
    // wait below ends only when it is deleted.
    desktop.manager().unbind_engine(engine().uid());
    ASSERT_TRUE(wait_until([&] { return dialog.isNull(); }));
    settle();
}

// A server that always announces one more page: the listing ends on its
// first empty page instead of holding the loader's thread.
TEST(FoldersOnlyListing, EndsOnAnEmptyPageWhateverTheServerAnnounces)
{
    qmfake::Options faulty = server_options();
    faulty.always_next_page = true;
    // No desktop and no tree here: the listing class is called directly, so a listing that never
    // ended would block this very call.
    EngineFixture f(faulty);
    f.bind({}, USER, USER);
    const QString parent = f.remote_server().create_folder(WS + "/many");
    for (int i = 0; i < 1200; ++i)
        f.remote_server().create_folder(WS + QString("/many/f%1").arg(i));
    std::shared_ptr<Engine> engine = f.manager().engine_list().front();
    FoldersOnly browser(engine);
    // Drops the requests made while binding, so that the count below is that of the listing.
    f.remote_server().clear_requests();
    EXPECT_EQ(browser.get_children_of(parent).size(), 1200u);
    // Two pages hold the 1200 folders and a third, empty one ends the listing, although the server
    // still announces a next page.
    EXPECT_EQ(requests_to(f.remote_server(), "tree_children"), 3);
}

// ----------------------------------------------------------------- sources

class SourcesTest : public FoldersDialogTest
{
protected:
    // A file of that size (sparse) or a folder, below the home.
    QString make(const QString& relative, std::optional<qint64> size = std::nullopt)
    {
        const QString path = desktop.fixture().home().file("src/" + relative);
        // No size means a folder, while a size of 0 still means a file: make("three/empty.bin", 0)
        // gives an empty file, make("void") an empty folder.
        if (!size) {
            QDir().mkpath(path);
        } else {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            // Resizing sets the length without writing data, so files of several MiB cost next to
            // nothing to make again for each case.
            EXPECT_TRUE(file.resize(*size));
        }
        return path;
    }
};

TEST_F(SourcesTest, SourcesAndTheirLimits)
{
    constexpr qint64 MiB = 1024 * 1024;
    // One dialog is opened per row, with its limits set beforehand; a limit of 0 refuses nothing.
    struct Case
    {
        const char* name;
        qint64 file_limit_mib;
        qint64 total_limit_mib;
        std::vector<std::vector<QString>> choices; // one choice after the other
        // Relative to the sources folder and written in sorted order, since the test sorts what it
        // reads before comparing.
        std::vector<QString> recorded;
        QString summary; // relative to the sources folder
        qint64 size;
        QString message;
    };
    // Made for each case: the same tree.
    const auto tree = [this] {
        make("three");
        make("three/a.bin", 10);
        make("three/b.bin", 20);
        make("three/empty.bin", 0);
        make("three/sub");
        make("void");
        make("big");
        make("big/eleven.bin", 11 * MiB);
        make("six1.bin", 6 * MiB);
        make("six2.bin", 6 * MiB);
        make(".hidden.txt", 5);
        make("limits");
        make("limits/two.bin", 2 * MiB);
        make("limits/small.bin", 1);
    };
    // Built with the dialog's own helper, so the expected text follows the current translation. At
    // a file limit of 1 MiB, "two.bin" with its 2 MiB is the one named.
    const QString limit_names = skipped_items_summary({ "two.bin" });
    // In the first case "three" gives four entries: itself, a.bin, b.bin and sub. The summary
    // names the first and counts the others as +3, the size is 10 + 20 = 30, and the empty file is
    // left out. Under a total of 10 MiB, two files of 6 make 12 and are both refused when chosen
    // together, but chosen in turn the first stays and only the second is refused.
    const Case cases[] = {
        { "a folder of files, one empty, and an empty folder", 0, 0, { { "three" } },
            { "three", "three/a.bin", "three/b.bin", "three/sub" }, "three (+3)", 30, "" },
        { "an empty folder alone", 0, 0, { { "void" } }, { "void" }, "", 0, "" },
        { "the same folder twice", 0, 0, { { "three" }, { "three" } },
            { "three", "three/a.bin", "three/b.bin", "three/sub" }, "three (+3)", 30, "" },
        { "a file of a recorded folder", 0, 0, { { "three" }, { "three/a.bin" } },
            { "three", "three/a.bin", "three/b.bin", "three/sub" }, "three (+3)", 30, "" },
        { "a hidden file", 0, 0, { { ".hidden.txt" } }, {}, "", 0, "" },
        { "a folder over the total", 0, 10, { { "big" } }, {}, "", 0,
            skipped_items_summary({ "big" }) },
        { "two files over the total at once", 0, 10, { { "six1.bin", "six2.bin" } }, {}, "", 0,
            Translator::get("SIZE_LIMIT_FOLDER") },
        { "two files over the total one after the other", 0, 10,
            { { "six1.bin" }, { "six2.bin" } }, { "six1.bin" }, "six1.bin", 6 * MiB,
            skipped_items_summary({ "six2.bin" }) },
        { "a file over the file limit in a folder", 1, 0, { { "limits" } },
            { "limits", "limits/small.bin" }, "limits (+1)", 1, limit_names },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sources are wiped and made again so that no case depends on what an earlier one
        // left.
        QDir(desktop.fixture().home().file("src")).removeRecursively();
        tree();
        // Both limits are set before the dialog opens, in the same unit as the columns of the
        // table.
        options().assign("direct_transfer_file_upper_limit", c.file_limit_mib);
        options().assign("direct_transfer_folder_upper_limit", c.total_limit_mib);
        open();
        const QString base = desktop.fixture().home().file("src/");
        for (const auto& choice : c.choices) {
            QStringList paths;
            for (const QString& relative : choice)
                paths << base + relative;
            // The fields are read right after this without any wait, so the dialog has to deal
            // with the new sources before the signal returns.
            Q_EMIT dialog->newCtxTransfer(paths);
        }
        QStringList recorded;
        // The base ends with a slash, so cutting its length leaves "three/a.bin" with no leading
        // slash, as in the table.
        for (const auto& [path, size] : dialog->paths())
            recorded << path.mid(base.size());
        recorded.sort();
        EXPECT_EQ(recorded, QStringList(c.recorded.begin(), c.recorded.end()));
        // With no summary the field must be empty, not show the bare sources folder.
        EXPECT_EQ(dialog->local_path()->text(), c.summary.isEmpty() ? "" : base + c.summary);
        EXPECT_EQ(dialog->local_paths_size_lbl()->text(), sizeof_fmt(double(c.size)));
        EXPECT_EQ(dialog->local_path_msg_lbl()->text(), c.message);
        dialog->close();
        settle();
    }
}

TEST_F(FoldersDialogTest, SkippedAndSourcesSummaries)
{
    // At most two names are spelled out and the rest is counted: three names give "a, b (+1)", two
    // give no count, and none gives an empty text.
    EXPECT_EQ(skipped_items_summary({}), "");
    EXPECT_EQ(skipped_items_summary({ "a", "b", "c" }),
        Translator::get("SIZE_LIMIT_FILE", { "a, b (+1)" }));
    EXPECT_EQ(skipped_items_summary({ "a", "b" }), Translator::get("SIZE_LIMIT_FILE", { "a, b" }));
    // The number passed in includes the item that is named, so 1235 sources show as +1,234, with a
    // thousands separator, and 1 shows no count. Without a path only the count remains.
    EXPECT_EQ(sources_summary(QString("/x/Pictures"), 1235), "/x/Pictures (+1,234)");
    EXPECT_EQ(sources_summary(QString("/x/one"), 1), "/x/one");
    EXPECT_EQ(sources_summary(std::nullopt, 3), " (+2)");
}

TEST_F(FoldersDialogTest, OpeningFromTheTrayWithNothingStored)
{
    open();
    EXPECT_EQ(dialog->local_path()->text(), "");
    EXPECT_EQ(dialog->remote_folder()->text(), "");
    EXPECT_EQ(dialog->duplicates_behavior(), "create");
    EXPECT_FALSE(dialog->ok_button()->isEnabled());
    // The types on offer depend on the destination, so with none chosen both lists hold the
    // automatic entry alone and cannot be used.
    for (QComboBox* box : { dialog->cb_doc_type(), dialog->cb_container_type() }) {
        EXPECT_EQ(box->count(), 1);
        EXPECT_EQ(box->itemText(0), Translator::get("AUTOMATICS"));
        EXPECT_FALSE(box->isEnabled());
    }
    // Escape only brings the window back to its normal state.
    QTest::keyClick(dialog, Qt::Key_Escape);
    // A plain QDialog is rejected by Escape, so both the existence and the visibility of the
    // window are checked.
    EXPECT_TRUE(dialog && dialog->isVisible());
}

// The remembered document type is chosen when the list is filled; a choice
// made afterwards stays when sources are added.
TEST_F(FoldersDialogTest, TheRememberedDocumentTypeDoesNotOverrideTheUsersChoice)
{
    server().create_folder(WS + "/target");
    engine().dao().update_config("dt_last_local_selected_doc_type", Translator::get("PICTURE"));
    const QString file = desktop.fixture().home().file("a.txt");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("abc");
    out.close();
    open();
    const QModelIndex ws = open_path(WS);
    click(find_label(model(), "target", ws));
    QComboBox* box = dialog->cb_doc_type();
    // The list is filled by the click on the destination: the automatic entry, then the file and
    // picture types, with the stored one already chosen.
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->itemText(1), Translator::get("FILE"));
    EXPECT_EQ(box->currentText(), Translator::get("PICTURE"));
    // Stands for the user's own choice, made after the list was filled. The sources added next
    // must not bring back the stored type.
    box->setCurrentIndex(1);
    Q_EMIT dialog->newCtxTransfer({ file });
    EXPECT_EQ(box->currentText(), Translator::get("FILE"));
    // A destination that does not offer it: the first entry.
    engine().dao().update_config("dt_last_local_selected_doc_type", "Spreadsheet");
    dialog->close();
    settle();
    open();
    click(find_label(model(), "target", open_path(WS)));
    // "Spreadsheet" is not among the entries, so the stored value cannot be matched and the choice
    // falls back to the first one.
    EXPECT_EQ(dialog->cb_doc_type()->currentIndex(), 0);
}

// ----------------------------------------------------------------- end to end

TEST_F(FoldersDialogTest, ThreeFilesToAClickedFolder)
{
    const QString target = WS + "/target";
    const QString target_uid = server().create_folder(target);
    // A transfer is carried out by a running engine, and starting the desktop may already have
    // started it.
    if (!engine().is_started())
        engine().start();
    QStringList files;
    for (const char* name : { "one.txt", "two.txt", "three.txt" }) {
        const QString path = desktop.fixture().home().file(QString::fromLatin1(name));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The file is closed when its QFile goes out of scope at the end of each turn, so the
        // content is on disk before the dialog gets the paths.
        out.write(QByteArray(name) + " content");
        files << path;
    }
    open();
    Q_EMIT dialog->newCtxTransfer(files);
    EXPECT_EQ(dialog->paths().size(), 3u);
    EXPECT_FALSE(dialog->ok_button()->isEnabled()); // no destination yet

    const QModelIndex ws = open_path(WS);
    click(find_label(model(), "target", ws));
    ASSERT_EQ(dialog->remote_folder()->text(), target);
    EXPECT_EQ(dialog->remote_folder_ref(), target_uid);
    ASSERT_TRUE(dialog->ok_button()->isEnabled());

    // Both spies are set up before the click, as signals emitted during it would otherwise be
    // missed.
    QSignalSpy accepted(dialog.data(), &QDialog::accepted);
    QSignalSpy finished(&engine(), &Engine::directTransferSessionFinished);
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    // The dialog is accepted within the click itself, while the transfer goes on in the engine;
    // only the second spy tells when that is over.
    EXPECT_EQ(accepted.count(), 1);
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }, 120000));
    // Planning may still be finishing its work when the signal arrives, so it is waited for before
    // the database is read.
    engine().wait_for_plannings();
    const auto sessions = engine().dao().get_completed_sessions_raw(1);
    ASSERT_EQ(sessions.size(), 1);
    const auto session
        = engine().dao().get_session(sessions.first().value("uid").toLongLong());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, TransferStatus::DONE);
    // The content differs from file to file, so files mixed up on the way would be noticed, not
    // just missing ones.
    for (const char* name : { "one.txt", "two.txt", "three.txt" })
        EXPECT_EQ(server().content_of(target + '/' + name), QByteArray(name) + " content");
    settle();

    // The next dialog opens on the same folder.
    open();
    // Nothing in this test stores a destination: the finished dialog must have recorded it for the
    // next one to find.
    ASSERT_TRUE(wait_until([&] {
        const FileInfoPtr node = dialog->tree_view()->current_node();
        return node && node->get_path() == target;
    }));
    EXPECT_EQ(dialog->remote_folder_ref(), target_uid);
}

TEST_F(FoldersDialogTest, AFolderNameAlreadyInTheDestinationIsRefusedInTheOpenDialog)
{
    server().create_folder(WS + "/target/photos");
    const QString local = desktop.fixture().home().file("photos");
    QDir().mkpath(local);
    QFile out(local + "/p.jpg");
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("jpeg");
    out.close();
    open({ local });
    const QModelIndex ws = open_path(WS);
    click(find_label(model(), "target", ws));
    ASSERT_TRUE(dialog->ok_button()->isEnabled());

    // The spy is there to show that the refusal leaves the dialog unaccepted.
    QSignalSpy accepted(dialog.data(), &QDialog::accepted);
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    // The hook has been called by the time the click returns, so no wait is needed. It gets the
    // clashing names, the title of the destination and its address on the server.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0].names, ElementsAre("photos"));
    EXPECT_EQ(warnings[0].title, "target");
    EXPECT_EQ(warnings[0].url, engine().get_metadata_url(dialog->remote_folder_ref()));
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_TRUE(dialog && dialog->isVisible());
    // A transfer started by mistake would be planned in the background, so planning has to be over
    // before the absence of sessions means anything.
    engine().wait_for_plannings();
    EXPECT_TRUE(engine().dao().get_active_sessions_raw().isEmpty());
    EXPECT_TRUE(engine().dao().get_completed_sessions_raw(1).isEmpty());
}

// ----------------------------------------------------------------- new folder

class NewFolderTest : public FoldersDialogTest
{
protected:
    NewFolderDialog* open_new_folder(const QString& where = WS + "/target")
    {
        // Created before the dialog opens, so that the folder is in the level the tree loads. It
        // may exist already, as when a test has put a child in it.
        server().create_folder(where);
        if (!engine().is_started())
            engine().start();
        open();
        open_path(where);
        click(find_path(model(), where));
        EXPECT_EQ(dialog->remote_folder()->text(), where);
        EXPECT_TRUE(dialog->new_folder_button()->isEnabled());
        QTest::mouseClick(dialog->new_folder_button(), Qt::LeftButton);
        // Available as soon as the click returns, so the dialog has to be shown without a nested
        // event loop, which would hold the click.
        NewFolderDialog* created = dialog->new_folder_dialog();
        EXPECT_TRUE(created);
        return created;
    }

    int folder_creations()
    {
        // The two routes by which a folder can be created. The second fragment matches any request
        // on the target's path, reads included, so a count of 0 also says that the server was not
        // asked whether the name is taken.
        return requests_to(server(), "FileManager.CreateFolder")
            + requests_to(server(), "api/v1/path" + WS + "/target");
    }
};

TEST_F(NewFolderTest, TheNameField)
{
    NewFolderDialog* nf = open_new_folder();
    QLineEdit* name = nf->new_folder_name();
    EXPECT_FALSE(nf->create_button()->isEnabled());
    // keyClicks() sends one character at a time, so only the refused colon is lost and the letters
    // around it stay.
    QTest::keyClicks(name, "a:b");
    EXPECT_EQ(name->text(), "ab");
    EXPECT_TRUE(nf->create_button()->isEnabled());
    name->clear();
    EXPECT_FALSE(nf->create_button()->isEnabled());
    // Inserted text is cut at the limit: 65 characters leave 64.
    name->insert(QString(65, 'x')); // what a paste does
    EXPECT_EQ(name->text(), QString(64, 'x'));
    name->clear();
    // Unlike typing, an insertion is judged as a whole, so one forbidden character refuses all of
    // the text.
    name->insert("bad/name");
    EXPECT_EQ(name->text(), "");
    EXPECT_EQ(nf->cb()->itemText(0), "Automatic");
    EXPECT_EQ(nf->cb()->itemData(0).toString(), "create");
    EXPECT_TRUE(nf->facet_list().contains("OrderedFolder"));
}

TEST_F(NewFolderTest, ADuplicateNameAsksNothingOfTheEngine)
{
    server().create_folder(WS + "/target/taken");
    NewFolderDialog* nf = open_new_folder();
    // Opening the dialogs has already sent requests, which must not count as attempts to create a
    // folder.
    server().clear_requests();
    nf->new_folder_name()->setText("taken");
    QTest::mouseClick(nf->create_button(), Qt::LeftButton);
    // isHidden() tells whether the frame itself was shown, whatever the state of the windows
    // around it.
    EXPECT_FALSE(nf->operation_result_frame()->isHidden());
    EXPECT_EQ(nf->operation_result_message()->text(), Translator::get("NEW_REMOTE_FOLDER_DUPLICATE"));
    EXPECT_FALSE(nf->pending());
    engine().wait_for_plannings();
    EXPECT_EQ(folder_creations(), 0);
}

TEST_F(NewFolderTest, AFolderOfEachKindEndsUpSelected)
{
    struct Case
    {
        QString type_entry;
        QString name;
        QString server_type;
        // The default keeps the first two cases in English; only the last one names another
        // language.
        QString language = QStringLiteral("en");
    };
    const Case cases[] = {
        { "Automatic", "plain", "Folder" },
        { "OrderedFolder", "ordered", "OrderedFolder" },
        // Shown in French, still a plain folder.
        { "Automatique", "simple", "Folder", "fr" },
    };
    NewFolderDialog* nf = open_new_folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Set before the dialog of this case is opened, as its entries are translated when it is
        // built: the third case has to find "Automatique" in the list.
        Translator::set(c.language);
        // The first case uses the dialog opened above the loop. Later ones click the target again,
        // since each creation moves the selection to the new folder and the next one would
        // otherwise be made inside it.
        if (!nf) {
            click(find_path(model(), WS + "/target"));
            QTest::mouseClick(dialog->new_folder_button(), Qt::LeftButton);
            nf = dialog->new_folder_dialog();
        }
        ASSERT_TRUE(nf);
        // Watches the deletion of this dialog after it is closed, when the raw pointer can no
        // longer be used.
        QPointer<NewFolderDialog> guard(nf);
        nf->cb()->setCurrentText(c.type_entry);
        nf->new_folder_name()->setText(c.name);
        // A double click sends one request.
        QTest::mouseClick(nf->create_button(), Qt::LeftButton);
        // Arrives while the first request is still on its way. The count of documents at that
        // path, checked at the end of the case, shows whether it was ignored.
        QTest::mouseClick(nf->create_button(), Qt::LeftButton);
        const QString path = WS + "/target/" + c.name;
        // The path is filled in when the server has answered, so it marks the end of the creation.
        ASSERT_TRUE(wait_until([&] { return !nf->created_remote_path().isEmpty(); }));
        EXPECT_EQ(nf->created_remote_path(), path);
        EXPECT_EQ(nf->operation_result_status()->text(), Translator::get("SUCCESS"));
        QTest::mouseClick(nf->close_button(), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return guard.isNull(); }));
        nf = nullptr;
        // The new row exists only after the target's level has been loaded again, so the tree and
        // the destination field are both waited for.
        ASSERT_TRUE(wait_until([&] {
            const FileInfoPtr node = dialog->tree_view()->current_node();
            return node && node->get_path() == path && dialog->remote_folder()->text() == path;
        }));
        EXPECT_EQ(dialog->remote_folder_title(), c.name);
        int made = 0;
        // Reads the server's own documents, to check the type really created and that the path
        // occurs once.
        for (const QJsonValue& doc : server().tree()) {
            const QJsonObject d = doc.toObject();
            if (d.value("path").toString() == path) {
                ++made;
                EXPECT_EQ(d.value("type").toString(), c.server_type);
            }
        }
        EXPECT_EQ(made, 1);
        settle();
    }
    // The language is shared by the whole process, so it is put back for the tests that follow.
    Translator::set(QStringLiteral("en"));
    EXPECT_THAT(app_warnings(desktop), IsEmpty());
}

TEST_F(NewFolderTest, TheContextMenuCreatesInTheRowUnderThePointer)
{
    server().create_folder(WS + "/other");
    // Used here to open the main dialog with "target" selected; its new-folder dialog is closed
    // and deleted so that the one found later must come from the menu.
    open_new_folder()->close();
    settle();
    const QModelIndex other = find_path(model(), WS + "/other");
    FolderTreeView* tree = dialog->tree_view();
    // The menu gets a position, not a row, and "target" is still the current folder, so the
    // destination must move to the row at that position.
    dialog->show_tree_menu(tree->visualRect(other).center(), false);
    NewFolderDialog* nf = dialog->new_folder_dialog();
    ASSERT_TRUE(nf);
    EXPECT_EQ(dialog->remote_folder()->text(), WS + "/other");
    nf->close();
    settle();
    // Not on a folder the user may not write into.
    const QModelIndex domain = find_label(model(), "Domain");
    // The position has to lie within the visible part of the tree to designate the row.
    tree->scrollTo(domain);
    dialog->show_tree_menu(tree->visualRect(domain).center(), false);
    // Besides opening no dialog, the refusal must leave the destination where the previous menu
    // had put it.
    EXPECT_FALSE(dialog->new_folder_dialog());
    EXPECT_EQ(dialog->remote_folder()->text(), WS + "/other");
}

} // namespace
