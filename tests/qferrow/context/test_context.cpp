// The manager's answers about local paths: the server address behind a
// synchronised file for the context actions, the clipboard, the sync states
// of a folder's children, the wait for a first server configuration, the
// VERSION file, and what a command run beside the application leaves alone.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/osi/osi.h"
#include "qferrow/poll_workers.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manager_test_access.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::LogCapture;

// What the manager asked of the desktop.
struct Desktop
{
    // Whatever was to be opened, in call order with repeats kept, so a test can compare the whole
    // list.
    QStringList opened;
    QStringList clipboard;
    QVector<QPair<QString, QStringList>> statuses; // folder, children's local names
};

// Records the calls instead of carrying them out. The manager owns this object, but the record is
// shared with the fixture, so the tests read it without reaching into the manager.
class RecordingIntegration : public AbstractOSIntegration
{
public:
    explicit RecordingIntegration(std::shared_ptr<Desktop> desktop)
        : m_desktop(std::move(desktop))
    { }

protected:
    void do_open_local_file(const QString& path, bool) override { m_desktop->opened << path; }
    void do_cb_set(const QString& text) override { m_desktop->clipboard << text; }
    void do_send_content_sync_status(const DocPairs& pairs, const QString& folder) override
    {
        // Sorting makes the comparison independent of the order in which the rows arrive; the
        // order of the folders remains that of the calls. A pair without a local name is recorded
        // as an empty string rather than dropped, so it would still show in a failed comparison.
        QStringList names;
        for (const DocPair& pair : pairs)
            names << pair.local_name.value_or(QString());
        names.sort();
        m_desktop->statuses.append({ folder, names });
    }

private:
    std::shared_ptr<Desktop> m_desktop;
};

// Finds out by a round trip: an attribute is written on a temporary file and read back, and only
// the same value counts as support. An error swallowed by the setter therefore still gives false.
// The probe is removed either way, so it does not remain among the folder's children.
bool has_user_xattrs(const QString& folder)
{
    const QString probe = QDir(folder).filePath(QStringLiteral(".xattr-probe"));
    QFile(probe).open(QIODevice::WriteOnly);
    LocalClientMixin::set_path_remote_id(probe, QStringLiteral("x"));
    const bool supported = LocalClientMixin::get_path_remote_id(probe) == QLatin1String("x");
    QFile::remove(probe);
    return supported;
}

// Creates the missing parent folders too and hands the path back, so that a call can stand inside
// an expression. An existing file is truncated.
QString make_file(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("content");
    return path;
}

class ContextTest : public ::testing::Test
{
protected:
    // The factory has to be in place before the fixture builds its manager. The attribute check
    // comes after the binding because it needs the local folder.
    void SetUp() override
    {
        // The manager's integration is built with it, from the factory.
        if (!real_integration()) {
            // The capture copies the shared pointer instead of taking `this`, so the factory,
            // which is global, does not depend on the fixture's lifetime.
            set_os_integration_factory([desktop = desktop](Manager*) {
                return std::make_unique<RecordingIntegration>(desktop);
            });
        }
        f = std::make_unique<EngineFixture>();
        options().set(QStringLiteral("feature_synchronization"), true, Setter::Manual);
        engine = &f->bind(); // the root gets its "qferrowroot" attribute
        // Skipping here leaves the test body out, but TearDown still runs and has to cope with a
        // half-finished set-up.
        if (!has_user_xattrs(f->local_folder()))
            GTEST_SKIP() << "no user extended attributes on this volume";
        // Finding the server behind a path relies on this root attribute; without it the tests
        // below would fail for an unrelated reason.
        ASSERT_FALSE(f->manager().get_root_id(f->local_folder()).isEmpty());
    }

    // A synchronised file: its attribute holds the server reference.
    QString managed(const QString& relative, const QString& ref)
    {
        const QString path = make_file(QDir(f->local_folder()).filePath(relative));
        LocalClientMixin::set_path_remote_id(path, ref);
        return path;
    }

    // The fixture goes first, while its factory is still set; `engine` dangles from then on. The
    // factory is global, so leaving it would hand this test's recorder to managers built by later
    // tests.
    void TearDown() override
    {
        f.reset();
        set_os_integration_factory({});
    }

    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    std::unique_ptr<EngineFixture> f;
    Engine* engine = nullptr;

    // Asked from SetUp and not from a constructor, where a derived class's override would not take
    // effect yet.
    virtual bool real_integration() const { return false; }
};

TEST_F(ContextTest, ActionsFindTheDocumentsServerAddress)
{
    // The last two parts of the reference end up in the address: `default` and `doc-1234` give
    // `qmdoc/default/doc-1234/`.
    const QString ref = QStringLiteral("defaultFileSystemItemFactory#default#doc-1234");
    const QString path = managed(QStringLiteral("ws/report.odt"), ref);
    // Fixes the form of the addresses expected below. Where the interface is left alone, as in
    // XclipReceivesTheAddress, the address takes the `ui#!/doc/` form instead.
    engine->set_ui(QStringLiteral("jsf"), true);
    const QString view = engine->server_url() + "qmdoc/default/doc-1234/view_documents";
    const QString edit = engine->server_url() + "qmdoc/default/doc-1234/view_ferrow_metadata";

    EXPECT_EQ(f->manager().get_metadata_infos(path), view);
    EXPECT_EQ(f->manager().get_metadata_infos(path, true), edit);
    f->manager().ctx_access_online(path);
    f->manager().ctx_edit_metadata(path);
    // Exactly two entries: the plain lookups above opened nothing.
    EXPECT_EQ(desktop->opened, (QStringList { view, edit }));
    EXPECT_EQ(f->manager().ctx_copy_share_link(path), view);
    EXPECT_EQ(desktop->clipboard, QStringList { view });
}

TEST_F(ContextTest, UnmanagedPathsAreLoggedNeverRaised)
{
    // This file lies in the synchronised folder but carries no server reference. The lookup itself
    // throws, while the context actions turn the same situation into a warning and, for the share
    // link, an empty result.
    const QString plain = make_file(QDir(f->local_folder()).filePath("ws/plain.txt"));
    LogCapture logs;
    EXPECT_THROW(f->manager().get_metadata_infos(plain), ValueError);
    f->manager().ctx_access_online(plain);
    f->manager().ctx_edit_metadata(plain);
    EXPECT_EQ(f->manager().ctx_copy_share_link(plain), QString());
    EXPECT_TRUE(desktop->opened.isEmpty());
    EXPECT_TRUE(desktop->clipboard.isEmpty()) << "the clipboard is left as it was";
    EXPECT_EQ(logs.count(spdlog::level::warn, "is not handled by the Quarmo server"), 2);
    EXPECT_EQ(logs.count(spdlog::level::warn, "Could not find file"), 1);
}

TEST_F(ContextTest, AFileOutsideEveryKnownAccount)
{
    QTemporaryDir outside;
    const QString lone = make_file(QDir(outside.path()).filePath("lone.txt"));
    // Both files carry a reference, so the lookup gets past the file itself and fails on the
    // account.
    LocalClientMixin::set_path_remote_id(lone, QStringLiteral("ref#1"));
    const QString folder = QDir(outside.path()).filePath("root");
    const QString nested = make_file(QDir(folder).filePath("nested.txt"));
    LocalClientMixin::set_path_remote_id(nested, QStringLiteral("ref#2"));

    struct Case
    {
        QString root_value; // "" : no "qferrowroot" anywhere
        QString fields;
    };
    // `lone.txt` lies beside `root`, not under it, so it meets no root attribute and reports an
    // empty list. The other two rows use `nested.txt`: the value is split at each `|`, giving
    // three fields and then four, the fourth being an account identifier that no engine has.
    const std::vector<Case> cases {
        { QString(), "[]" },
        { QStringLiteral("http://a/|user|device"), "['http://a/', 'user', 'device']" },
        { QStringLiteral("http://a/|user|device|unknown-uid"),
            "['http://a/', 'user', 'device', 'unknown-uid']" },
    };
    for (const Case& c : cases) {
        const QString path = c.root_value.isEmpty() ? lone : nested;
        // Each round overwrites the root value of the round before on the same folder.
        if (!c.root_value.isEmpty())
            LocalClientMixin::set_path_remote_id(folder, c.root_value, LocalClientMixin::ROOT_ID);
        try {
            f->manager().get_metadata_infos(path);
            ADD_FAILURE() << "no error for " << c.root_value.toStdString();
        } catch (const ValueError& error) {
            // The whole message is compared because a file without a reference raises ValueError
            // as well; the type alone would not tell the two failures apart.
            EXPECT_EQ(QString::fromUtf8(error.what()),
                QStringLiteral("Unknown engine for %1 (root_values=%2)").arg(path, c.fields));
        }
    }
}

TEST_F(ContextTest, SyncStatusOfAFoldersChildren)
{
    // A second account whose folder's name begins with the first one's.
    const QString other_folder = f->local_folder() + QStringLiteral("B");
    QDir().mkpath(other_folder);
    Binder binder(QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt,
        f->remote_server().url());
    // Matching accounts by a bare text prefix would give this folder to the first engine, since
    // `<folder>B` starts with `<folder>`. The expected `c.txt` shows that the right account
    // answered.
    Engine& other = f->manager().add_engine(std::make_unique<Engine>(f->manager(),
        EngineDef { other_folder, QStringLiteral("QMFERROW"), QStringLiteral("ffff"),
            QStringLiteral("other") },
        binder));

    // Puts the item on disk and writes its row straight into the account's database, so no
    // synchronisation has to run.
    const auto add = [](Engine& account, const QString& relative, bool folderish) {
        const QString path = QDir(account.local_folder()).filePath(relative);
        if (folderish)
            QDir().mkpath(path);
        else
            make_file(path);
        // For `ws/b.txt` the parent is `ws`; for `a.txt` Qt answers `.`, which is stored as an
        // empty parent, meaning the account's root.
        const QString parent = QFileInfo(relative).path();
        account.dao().insert_local_state(
            FileInfo(account.local_folder(), relative, folderish, QDateTime::currentDateTimeUtc()),
            parent == QLatin1String(".") ? QString() : parent);
    };
    add(*engine, "a.txt", false);
    add(*engine, "ws", true);
    add(*engine, "ws/b.txt", false);
    add(other, "c.txt", false);

    const QString ws = QDir(f->local_folder()).filePath("ws");
    // The badges are pushed by packaged builds only.
    options().set(QStringLiteral("is_frozen"), true, Setter::Manual);
    f->manager().send_sync_status(f->local_folder());
    f->manager().send_sync_status(ws);
    f->manager().send_sync_status(other_folder);
    f->manager().send_sync_status(f->home().path()); // above every account
    // Four requests give three records: the folder above the accounts sends nothing. `b.txt`
    // appears under `ws` alone, because a request covers direct children and not deeper levels.
    const QVector<QPair<QString, QStringList>> expected {
        { f->local_folder(), { "a.txt", "ws" } },
        { ws, { "b.txt" } },
        { other_folder, { "c.txt" } },
    };
    EXPECT_EQ(desktop->statuses, expected);
}

TEST_F(ContextTest, WaitingForTheFirstServerConfiguration)
{
    ServerOptionsUpdater& updater = f->manager().server_config_updater();
    ASSERT_TRUE(updater.first_run());
    // A zero wait returns the present state, which is still negative before the updater has
    // started.
    EXPECT_FALSE(f->manager().wait_for_server_config(0));

    updater.start(); // polls the fake server, which publishes a configuration
    EXPECT_TRUE(f->manager().wait_for_server_config(10));
    updater.stop();
    // The answer outlasts the updater: once a configuration has arrived, stopping the polling does
    // not take it back.
    EXPECT_TRUE(f->manager().wait_for_server_config(0));
    EXPECT_FALSE(f->manager().is_syncing());
}

TEST_F(ContextTest, VersionFile)
{
    const QString home = options().get_text("qmferrow_home");
    ManagerTestAccess::write_version_file(f->manager());
    QFile file(QDir(home).filePath("VERSION"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), f->manager().version().toUtf8() + "\n");

    LogCapture logs;
    // The folder does not exist, so the write fails. That must end as a warning and not as an
    // exception.
    options().set(QStringLiteral("qmferrow_home"), Value::path(home + "/missing"), Setter::Manual);
    EXPECT_NO_THROW(ManagerTestAccess::write_version_file(f->manager()));
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cannot save the current version"), 1);
}

// The clipboard through the system's tool: a missing xclip is said plainly.
class ClipboardToolTest : public ContextTest
{
protected:
    bool real_integration() const override { return true; }

    void SetUp() override
    {
        ContextTest::SetUp();
        // The skip in the base class returns from the base's SetUp alone, so it has to be checked
        // again here. `m_path` then stays empty and TearDown leaves PATH untouched.
        if (IsSkipped())
            return;
        m_path = qgetenv("PATH");
        // PATH is replaced, not extended, so an `xclip` installed on the machine cannot be found.
        // This waits until the fixture is built, which therefore still sees the usual PATH.
        qputenv("PATH", tools.path().toLocal8Bit());
    }
    void TearDown() override
    {
        if (!m_path.isEmpty())
            qputenv("PATH", m_path);
        ContextTest::TearDown();
    }

    QTemporaryDir tools;

private:
    QByteArray m_path;
};

TEST_F(ClipboardToolTest, MissingXclipIsSaidPlainly)
{
    const QString path = managed(QStringLiteral("shared.txt"), QStringLiteral("ref#doc-9"));
    LogCapture logs;
    // The document's address is known here, yet the result is empty because nothing reached the
    // clipboard.
    EXPECT_EQ(f->manager().ctx_copy_share_link(path), QString());
    EXPECT_EQ(logs.count(spdlog::level::warn, "The clipboard tool 'xclip' is not installed"), 1);
    EXPECT_TRUE(logs.contains(f->manager().get_metadata_infos(path).toStdString()))
        << "the address is in the warning, for a copy by hand";
}

TEST_F(ClipboardToolTest, XclipReceivesTheAddress)
{
    const QString copied = QDir(tools.path()).filePath("copied.txt");
    const QString xclip = QDir(tools.path()).filePath("xclip");
    {
        // The block closes the script before it is run: its text is flushed by then, and Linux
        // refuses to execute a file that is still open for writing.
        QFile tool(xclip);
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        // Stands in for the real tool: any arguments other than `-selection c` exit with 3 and
        // leave no copy, otherwise standard input goes to the file. `cat` is named by its full
        // path because PATH holds nothing but this folder.
        tool.write("#!/bin/sh\n[ \"$1 $2\" = \"-selection c\" ] || exit 3\nexec /bin/cat > '"
            + copied.toUtf8() + "'\n");
        tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString path = managed(QStringLiteral("shared.txt"), QStringLiteral("ref#doc-9"));
    const QString url = f->manager().ctx_copy_share_link(path);
    EXPECT_EQ(url, engine->server_url() + "ui#!/doc/doc-9");
    // Read straight after the call, so the manager must not return before the tool has taken all
    // its input. The exact comparison also rules out an added line break.
    QFile file(copied);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), url);
}

// A command run beside the running application builds its own manager and
// engines on the same home: the application's CSV in progress and its
// processors' claims stay.
TEST(ContextCommand, TheRunningInstancesFilesStay)
{
    // Each round builds a fresh home, so the second does not inherit the pid file of the first.
    for (const bool other_instance : { true, false }) {
        SCOPED_TRACE(other_instance ? "another instance runs" : "alone");
        EngineFixture f;
        const QString home = f.manager().home();
        Engine& running = f.bind();
        const QString partial = QDir(home).filePath("csv/session_2030-01-01_10-00-00.csv.tmp");
        make_file(partial);
        make_file(QDir(f.local_folder()).filePath("busy.txt"));
        const qint64 busy = running.dao().insert_local_state(
            FileInfo(f.local_folder(), "busy.txt", false, QDateTime::currentDateTimeUtc()),
            QString());
        // Claims the row for processor 4242, as a worker in the middle of an item would; the claim
        // must succeed for the last check to mean anything.
        ASSERT_TRUE(running.dao().acquire_processor(4242, busy));
        if (other_instance) {
            // The init process stands for a running instance: alive, and
            // started before the file was written.
            QFile pid(QDir(home).filePath("qmferrow_qt.pid"));
            ASSERT_TRUE(pid.open(QIODevice::WriteOnly));
            pid.write("1");
        }
        Engine& command = f.reload(); // what the command's own manager does with the account
        // With the pid file, the partial CSV and the claim 4242 both survive. Without it they
        // count as leftovers of a run that has ended: the CSV is deleted and the processor goes
        // back to 0.
        EXPECT_EQ(QFileInfo::exists(partial), other_instance);
        EXPECT_EQ(command.dao().get_state_from_id(busy)->processor, other_instance ? 4242 : 0);
    }
}

} // namespace
} // namespace qferrow
