// File operations on a running engine's synchronised folder, seen through the
// real observer, and the pair states they leave. Each case starts from the
// fixture's synchronised tree with the engine started.
#include <cstdio>
#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>

#include "qferrow/client/local/base.h"
#include "qferrow/tracing.h"
#include "support/fake_sentry.h"
#include "watcher_fixture.h"

namespace qferrow {
namespace {

using testing::WatcherTest;

// One row of the table: what to do on disk and the states it must leave. The function takes the
// base fixture because the derived one is declared further down.
struct Operation
{
    const char* name;
    std::function<void(WatcherTest& t)> run;
    // root-relative path -> pair state ("none": no pair there)
    std::vector<std::pair<QString, QString>> expected;
};

// The parameter is an index into table(), not the row itself, which keeps the parameter a plain
// int.
class FileOperations : public WatcherTest, public ::testing::WithParamInterface<int>
{
public:
    // Static, because the number of rows and their names are needed when the tests are registered,
    // before any fixture object exists.
    static std::vector<Operation> table();

    // rename(2): replaces an existing destination, as editors' saves do.
    void move(const QString& from, const QString& to)
    {
        // rename(2) does not work across file systems, so the outside folder has to be on the same
        // one as the synchronised folder. A failure leaves this helper only, and the state checks
        // of the test still run.
        ASSERT_EQ(
            ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0)
            << from.toStdString() << " -> " << to.toStdString();
    }
    // A path in the test's home but not in the synchronised folder, for moves into and out of the
    // tree.
    QString outside(const QString& name) const { return f.home().file(name); }
    // Public to the table's functions.
    using WatcherTest::abs;
    using WatcherTest::m_setup;
    using WatcherTest::write;
    QString remote_id(const QString& rel) { return m_setup->get_remote_id(rel); }
};

// Builds the rows anew for each caller. The functions only run later, from the test body.
std::vector<Operation> FileOperations::table()
{
    using T = WatcherTest;
    // The cast is valid because the only caller passes a FileOperations object. The rows capture
    // this helper by value: it is gone once table() has returned, and a reference to it would
    // dangle.
    auto self = [](T& t) -> FileOperations& { return static_cast<FileOperations&>(t); };
    return {
        { "create", [=](T& t) { self(t).write(self(t).abs("ws/new.txt"), "new"); },
            { { "ws/new.txt", "locally_created" }, { "ws/doc.txt", "synchronized" } } },
        { "create a folder", [=](T& t) { QDir().mkpath(self(t).abs("ws/fresh")); },
            { { "ws/fresh", "locally_created" } } },
        { "write", [=](T& t) { self(t).write(self(t).abs("ws/doc.txt"), "changed"); },
            { { "ws/doc.txt", "locally_modified" } } },
        { "write the same content",
            [=](T& t) { self(t).write(self(t).abs("ws/doc.txt"), "document"); },
            { { "ws/doc.txt", "synchronized" } } },
        { "rename within a folder",
            [=](T& t) { self(t).move(self(t).abs("ws/doc.txt"), self(t).abs("ws/renamed.txt")); },
            { { "ws/renamed.txt", "locally_moved" }, { "ws/doc.txt", "none" } } },
        { "rename across folders",
            [=](T& t) { self(t).move(self(t).abs("ws/doc.txt"), self(t).abs("other/doc.txt")); },
            { { "other/doc.txt", "locally_moved" }, { "ws/doc.txt", "none" } } },
        { "rename back to the server name",
            [=](T& t) {
                // Two moves in a row that cancel out: the pair must end up synchronised, with
                // nothing left under the name in between.
                self(t).move(self(t).abs("ws/doc.txt"), self(t).abs("ws/tmp-name.txt"));
                self(t).move(self(t).abs("ws/tmp-name.txt"), self(t).abs("ws/doc.txt"));
            },
            { { "ws/doc.txt", "synchronized" }, { "ws/tmp-name.txt", "none" } } },
        { "move a folder with content across folders",
            [=](T& t) { self(t).move(self(t).abs("ws/sub"), self(t).abs("other/sub")); },
            // The observer reports the content moved too, each item on its own.
            { { "other/sub", "locally_moved" }, { "other/sub/b.txt", "locally_moved" },
                { "ws/sub", "none" }, { "ws/sub/b.txt", "none" } } },
        { "move a folder with content into the tree",
            [=](T& t) {
                // Filled while still outside, so the whole content arrives with a single rename.
                // Each item, down to deep/c.txt, must still get a pair of its own.
                const QString from = self(t).outside("incoming");
                self(t).write(from + "/a.txt", "a");
                self(t).write(from + "/deep/c.txt", "c");
                self(t).move(from, self(t).abs("ws/incoming"));
            },
            { { "ws/incoming", "locally_created" }, { "ws/incoming/a.txt", "locally_created" },
                { "ws/incoming/deep", "locally_created" },
                { "ws/incoming/deep/c.txt", "locally_created" } } },
        { "move a folder with content out of the tree",
            [=](T& t) { self(t).move(self(t).abs("ws/sub"), self(t).outside("gone")); },
            { { "ws/sub", "locally_deleted" } } },
        { "delete", [=](T& t) { QFile::remove(self(t).abs("ws/doc.txt")); },
            { { "ws/doc.txt", "locally_deleted" } } },
        { "save by replacement",
            [=](T& t) {
                // A removal and a creation under the same name. Together they must count as a
                // change of the document, not as a deletion or a new file.
                QFile::remove(self(t).abs("ws/doc.txt"));
                self(t).write(self(t).abs("ws/doc.txt"), "saved again");
            },
            { { "ws/doc.txt", "locally_modified" } } },
        { "temporary file with an ignored name moved over a document",
            [=](T& t) {
                // The ".tmp" name is ignored, so the document is replaced by a file that has no
                // pair of its own.
                self(t).write(self(t).abs("ws/doc.txt.tmp"), "saved");
                self(t).move(self(t).abs("ws/doc.txt.tmp"), self(t).abs("ws/doc.txt"));
            },
            { { "ws/doc.txt", "locally_modified" }, { "ws/doc.txt.tmp", "none" } } },
        { "temporary file moved over a document",
            [=](T& t) {
                // Here the name is not ignored, so the saved file may have been noticed before the
                // move. No pair may remain under it.
                self(t).write(self(t).abs("ws/doc-save.txt"), "saved");
                self(t).move(self(t).abs("ws/doc-save.txt"), self(t).abs("ws/doc.txt"));
            },
            { { "ws/doc.txt", "locally_modified" }, { "ws/doc-save.txt", "none" } } },
        { "temporary file with the document's id and content moved over it",
            [=](T& t) {
                // Read before the move, as the original file and its id are replaced by it.
                const QString id = self(t).remote_id("ws/doc.txt");
                // The same content under the same id: after the move nothing differs from the
                // server, so the pair must stay synchronised.
                self(t).write(self(t).abs("ws/doc-save.txt"), "document");
                self(t).m_setup->set_remote_id("ws/doc-save.txt", id);
                self(t).move(self(t).abs("ws/doc-save.txt"), self(t).abs("ws/doc.txt"));
            },
            { { "ws/doc.txt", "synchronized" }, { "ws/doc-save.txt", "none" } } },
        { "copy keeping the server id",
            [=](T& t) {
                QFile::copy(self(t).abs("ws/doc.txt"), self(t).abs("other/copy.txt"));
                // Set by hand, so that the case does not depend on whether QFile::copy carries the
                // id along. The copy must count as a new item, and the original must keep its
                // pair.
                self(t).m_setup->set_remote_id("other/copy.txt", self(t).remote_id("ws/doc.txt"));
            },
            { { "other/copy.txt", "locally_created" }, { "ws/doc.txt", "synchronized" } } },
    };
}

// Runs one row: start the engine, do the operation, wait for quiet, then compare the states.
TEST_P(FileOperations, GiveTheirPairStates)
{
    // Fetched before the engine starts, so that only the operation itself falls into the watched
    // time.
    const Operation operation = table().at(GetParam());
    start();
    operation.run(*this);
    ASSERT_TRUE(settle());
    // On a starved machine the observer can hand an event over after the
    // quiet spell: give the states a while to arrive before comparing.
    wait_for([&] {
        for (const auto& [path, expected] : operation.expected)
            if (state(path) != expected)
                return false;
        return true;
    });
    // The result of the wait above is not used. Comparing again here names the path and the state
    // that are wrong.
    for (const auto& [path, expected] : operation.expected)
        EXPECT_EQ(state(path).toStdString(), expected.toStdString())
            << operation.name << ": " << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, FileOperations,
    ::testing::Range(0, static_cast<int>(FileOperations::table().size())),
    [](const ::testing::TestParamInfo<int>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "write the
        // same content" becomes "write_the_same_content". Names must be unique as well: two rows
        // that differ in punctuation alone would clash.
        std::string name = FileOperations::table().at(info.param).name;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Two files with one server id would be ambiguous. The watcher has to take the id off the copy and
// leave it on the original.
TEST_F(WatcherTest, CopyLosesTheServerIdOnDisk)
{
    start();
    const QString id = m_setup->get_remote_id("ws/doc.txt");
    QFile::copy(abs("ws/doc.txt"), abs("other/copy.txt"));
    // Written while the engine runs, and before the wait, so that the watcher can meet the copy
    // with the id on it.
    m_setup->set_remote_id("other/copy.txt", id);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m_setup->get_remote_id("other/copy.txt"), "");
    EXPECT_EQ(m_setup->get_remote_id("ws/doc.txt"), id);
}

// rsync --delete removes a file while a processor still sends it: once the
// processor lets the pair go, the deletion is seen, not lost.
TEST_F(WatcherTest, ADeletionWhileAProcessorHoldsThePairIsSeenOnceItIsFree)
{
    start();
    constexpr qint64 PROCESSOR = 4242;
    const qint64 id = pair("ws/doc.txt")->id;
    // Takes the pair as a processor would. While it is held, the watcher must not change its
    // state.
    ASSERT_TRUE(db().acquire_state(PROCESSOR, id));
    // Read before the file is removed, so that the deletion event is sure to raise the count above
    // it.
    const qint64 before = watcher()->handled_events();
    ASSERT_TRUE(QFile::remove(abs("ws/doc.txt")));
    // Waits until the event has been handled. Without this the next check could pass merely
    // because the deletion had not arrived yet.
    ASSERT_TRUE(wait_for([&] { return watcher()->handled_events() > before; }));
    EXPECT_EQ(state("ws/doc.txt"), "synchronized"); // untouched while held
    db().release_state(PROCESSOR);
    // Nothing more happens on disk after the release, so the state can only come from the deletion
    // seen earlier.
    EXPECT_TRUE(wait_for([&] { return state("ws/doc.txt") == "locally_deleted"; }))
        << state("ws/doc.txt").toStdString();
}

// An event whose handling fails with an error that is no OS error (here the
// account database lost its table) goes to the crash report with its own
// type first, then the log's "Watchdog exception"; the next event is handled.
TEST_F(WatcherTest, AnErrorThatIsNoOsErrorGoesToTheCrashReportFirst)
{
    testing::FakeSentry sentry;
    qunsetenv("SKIP_SENTRY");
    qputenv("SENTRY_DSN", sentry.dsn().toUtf8());
    ASSERT_TRUE(setup_sentry([] { return true; }));
    ASSERT_TRUE(QFile::remove(abs("ws/doc.txt")));
    // The engine is not started in this test: the event is built by hand and passed straight to
    // the handler.
    const FileSystemEvent deleted { QStringLiteral("deleted"), abs("ws/doc.txt"), {}, false };
    // With the table renamed, any query on States fails with a database error. It gets its name
    // back right after the call, since the second attempt below needs it.
    db().write_cursor().execute(QStringLiteral("ALTER TABLE States RENAME TO Hidden"));
    watcher()->handle_watchdog_event(deleted);
    db().write_cursor().execute(QStringLiteral("ALTER TABLE Hidden RENAME TO States"));
    // Sends what is still queued, so that the reports have reached the fake server before they are
    // read.
    EXPECT_TRUE(flush_sentry(20000));
    shutdown_sentry();
    qunsetenv("SENTRY_DSN");

    QStringList events;
    // Reduces each report to one line, in order of arrival: the type of its first exception if it
    // has one, its formatted message otherwise.
    for (const QByteArray& body : sentry.bodies()) {
        const QJsonObject event = testing::event_of(body);
        const QJsonArray exceptions
            = event.value("exception").toObject().value("values").toArray();
        if (!exceptions.isEmpty())
            events << "exception " + exceptions.first().toObject().value("type").toString();
        else
            events << "message " + event.value("message").toObject().value("formatted").toString();
    }
    // Stops here on a wrong count, as the checks below index both entries.
    ASSERT_EQ(events.size(), 2) << events.join('\n').toStdString();
    EXPECT_TRUE(events[0].startsWith("exception ") && events[0].contains("OperationalError"))
        << events[0].toStdString();
    EXPECT_TRUE(events[1].startsWith("message Watchdog exception")) << events[1].toStdString();

    // The same event once more, with the table back: the earlier failure must not keep the handler
    // from working.
    watcher()->handle_watchdog_event(deleted);
    EXPECT_EQ(state("ws/doc.txt"), "locally_deleted");
}

TEST_F(WatcherTest, RootDeletedIsSignalled)
{
    start();
    // Connected before the removal, or a quick signal could be missed.
    QSignalSpy deleted(&engine(), &Engine::rootDeleted);
    ASSERT_TRUE(QDir(f.local_folder()).removeRecursively());
    // Any count above 0 will do: the test does not require the signal to come only once.
    EXPECT_TRUE(wait_for([&] { return deleted.count() > 0; }));
}

} // namespace
} // namespace qferrow
