// The file-system notifier on real folders, real inotify and its real thread:
// scripted file operations and the events each must give, the root folder
// going away, lost events, ignore patterns and the observer's lifecycle.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qferrow/engine/watcher/fs_observer.h"
#include "qferrow/engine/watcher/linux/inotify_limits.h"
#include "qferrow/exceptions.h"
#include "support/log_capture.h"

using namespace qferrow;
using qferrow::testing::LogCapture;

namespace {

// Generous: only a broken observer ever waits this long.
constexpr auto DEADLINE = std::chrono::seconds(10);

// Gathers events as short texts: "created f:a/b.txt", "moved d:x -> y".
// Paths are relative to the watched folder; "^" marks the outside folder and
// "/" the watched folder itself.
class Recorder : public PatternMatchingEventHandler
{
public:
    // Both folders are compared as plain text prefixes in `rel`, so they must be given without a
    // trailing slash. The ignore patterns go straight to the base class; with none, every event is
    // recorded.
    Recorder(QString root, QString outside, QStringList ignore = {})
        : PatternMatchingEventHandler(std::move(ignore))
        , root_(std::move(root))
        , outside_(std::move(outside))
    { }

    // Waits until `expected` appears, in this order, among the events.
    bool wait_for(const std::vector<std::string>& expected)
    {
        // The condition is tested before the first sleep, so events that came before this call
        // count too. The search begins at the first event ever recorded, not at the last call's
        // end.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return subsequence(expected); });
    }

    // Every event of `predicate`, after the fence file's creation arrived:
    // events come in order, so nothing older can still be on its way.
    std::vector<std::string> until_fence(const QString& fence_folder)
    {
        // The counter gives each fence a new name; otherwise the event of an earlier fence would
        // end the wait at once. The folder must be watched and the name must not match an ignore
        // pattern.
        const QString fence
            = QDir(fence_folder).filePath(QStringLiteral("fence-%1").arg(++fences_));
        // The temporary object closes the file at the end of this statement. The file is made
        // before the lock is taken, so the handler is free to record its event.
        QFile(fence).open(QIODevice::WriteOnly);
        const std::string text = "created f:" + rel(fence);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, DEADLINE,
            [&] { return std::find(events_.begin(), events_.end(), text) != events_.end(); });
        return events_;
    }

    std::vector<std::string> events()
    {
        // Returns a copy made under the lock, as the observer's thread may be appending at the
        // same time.
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

    // Shortens a path for the event texts. With root "/t/root", "/t/root/a/b.txt" becomes
    // "a/b.txt": seven characters and the slash are cut. A path under neither folder is returned
    // whole.
    std::string rel(const QString& path) const
    {
        if (path == root_)
            return "/";
        // The added slash keeps a sibling such as "/t/root2" from passing as content of "/t/root".
        if (path.startsWith(root_ + '/'))
            return path.mid(root_.size() + 1).toStdString();
        if (path.startsWith(outside_ + '/'))
            return "^" + path.mid(outside_.size() + 1).toStdString();
        return path.toStdString();
    }

    // Called on the dispatching thread before the event is recorded and without `mutex_` held. A
    // hook that blocks therefore holds up event delivery, while the test can still read the list.
    std::function<void(const FileSystemEvent&)> hook;

protected:
    void on_any_event(const FileSystemEvent& event) override
    {
        if (hook)
            hook(event);
        std::string text = event.event_type.toStdString() + (event.is_directory ? " d:" : " f:")
            + rel(event.src_path);
        if (!event.dest_path.isEmpty())
            text += " -> " + rel(event.dest_path);
        {
            // The inner block releases the lock before the notification, so a woken waiter does
            // not run straight into a held mutex.
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back(text);
        }
        changed_.notify_all();
    }

private:
    // Tells whether `expected` occurs in order, with gaps allowed; an empty list is true. The
    // caller must hold `mutex_`, as the iterators would not survive a concurrent append.
    bool subsequence(const std::vector<std::string>& expected) const
    {
        auto at = events_.begin();
        for (const auto& want : expected) {
            at = std::find(at, events_.end(), want);
            if (at == events_.end())
                return false;
            // Steps past the match so that one event cannot serve two entries. For "overflow d:/"
            // listed twice, two separate overflows are needed.
            ++at;
        }
        return true;
    }

    QString root_;
    QString outside_;
    int fences_ = 0;
    // Guards `events_` alone; the paths are not changed after construction, and the fence counter
    // is touched only by the thread that asks for fences.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Creates missing parent folders first, so a write below a watched folder can also cause folder
// events. Appending keeps existing content. A failed assertion leaves only this helper; the
// calling test goes on, marked as failed.
void write(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Append)) << path.toStdString();
    file.write(content);
}

// Uses the system call because it replaces an existing target in one step, which the save
// scenarios need; `QFile::rename` refuses when the target exists.
void move(const QString& from, const QString& to)
{
    ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0)
        << from.toStdString() << " -> " << to.toStdString() << ": " << std::strerror(errno);
}

// A watched folder "root" and a folder "outside" beside it.
struct Folders
{
    // Both folders sit in one temporary directory and so on one file system, without which
    // `rename` between them would fail. Tests declare this object first, so the folders are
    // removed only after the observer and recorder are gone.
    Folders()
    {
        root = QDir(tmp.path()).filePath(QStringLiteral("root"));
        outside = QDir(tmp.path()).filePath(QStringLiteral("outside"));
        QDir().mkpath(root);
        QDir().mkpath(outside);
    }
    QString in(const QString& rel) const { return QDir(root).filePath(rel); }
    QString out(const QString& rel) const { return QDir(outside).filePath(rel); }

    QTemporaryDir tmp;
    QString root;
    QString outside;
};

// One scenario: `before` prepares the tree, the observer starts, `act` changes the tree, then the
// events are checked. `before` and `then` may be null, `act` may not. What `before` does must
// cause no events.
struct Script
{
    const char* name;
    std::function<void(const Folders&)> before; // done before the observer starts
    std::function<void(const Folders&)> act;
    std::vector<std::string> expected; // in this order, other events may come between
    std::vector<std::string> absent; // never among the events up to a fence
    // Done once `expected` came, with the events that must follow.
    std::function<void(const Folders&)> then = nullptr;
    std::vector<std::string> then_expected = {};
};

void show(const std::vector<std::string>& events)
{
    for (const auto& e : events)
        std::cerr << "    " << e << "\n";
}

// The table is built on the first call, so it is ready whenever the test framework asks for its
// size or names, whatever the order of static initialisation.
const std::vector<Script>& scripts()
{
    static const std::vector<Script> table = {
        { "create a file", nullptr, [](const Folders& f) { write(f.in("a.txt")); },
            { "created f:a.txt", "modified f:a.txt" }, {} },
        { "write to an existing file", [](const Folders& f) { write(f.in("a.txt")); },
            [](const Folders& f) { write(f.in("a.txt"), "more"); }, { "modified f:a.txt" },
            { "created f:a.txt" } },
        { "one modification per write-close", [](const Folders& f) { write(f.in("a.txt")); },
            [](const Folders& f) {
                QFile file(f.in("a.txt"));
                // Unbuffered makes each of the twenty chunks a write of its own. With a buffer the
                // 100 bytes would reach the kernel in one piece on close.
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
                for (int i = 0; i < 20; ++i)
                    file.write("chunk");
                file.close();
                // A second file gives a later event that must follow the first file's
                // modification.
                write(f.in("b.txt"));
            },
            { "modified f:a.txt", "modified f:b.txt" }, {} },
        { "rename within a folder", [](const Folders& f) { write(f.in("a.txt")); },
            [](const Folders& f) { move(f.in("a.txt"), f.in("b.txt")); },
            { "moved f:a.txt -> b.txt" }, { "deleted f:a.txt", "created f:b.txt" } },
        { "rename across folders",
            [](const Folders& f) {
                write(f.in("d1/a.txt"));
                // The target folder has to exist beforehand, since `rename` does not create it.
                QDir().mkpath(f.in("d2"));
            },
            [](const Folders& f) { move(f.in("d1/a.txt"), f.in("d2/a.txt")); },
            { "moved f:d1/a.txt -> d2/a.txt" }, {} },
        { "move a folder with content inside the tree",
            [](const Folders& f) {
                write(f.in("dir/x/y.txt"));
                write(f.in("dir/z.txt"));
            },
            [](const Folders& f) {
                // The kernel reports only the rename of the folder itself. The moves expected for
                // `dir/x` and `dir/x/y.txt` must be worked out by the observer, which also has to
                // report new files under the new path.
                move(f.in("dir"), f.in("dir2"));
                // Still watched under its new path.
                write(f.in("dir2/x/new.txt"));
            },
            { "moved d:dir -> dir2", "moved d:dir/x -> dir2/x",
                "moved f:dir/x/y.txt -> dir2/x/y.txt", "created f:dir2/x/new.txt" },
            { "created f:dir/x/new.txt", "deleted d:dir" } },
        { "move a folder with content into the tree",
            [](const Folders& f) {
                // This content exists before the folder enters the tree, so the kernel sends no
                // creation events for it; the observer has to list the folder. The later write of
                // `h.txt` then shows that the subfolder is watched as well.
                write(f.out("in/f.txt"));
                write(f.out("in/sub/g.txt"));
            },
            [](const Folders& f) { move(f.out("in"), f.in("in")); },
            { "created d:in", "created d:in/sub", "created f:in/sub/g.txt" }, {},
            [](const Folders& f) { write(f.in("in/sub/h.txt")); }, { "created f:in/sub/h.txt" } },
        { "move a folder with content out of the tree",
            [](const Folders& f) { write(f.in("away/sub/f.txt")); },
            [](const Folders& f) {
                // An inotify watch follows the folder, not its path. Unless the watches below
                // `away` are dropped, the next write would be reported under the old name.
                move(f.in("away"), f.out("away"));
                // Not ours any more, and its old path must not come back.
                write(f.out("away/sub/later.txt"));
            },
            { "deleted d:away" }, { "created f:away/sub/later.txt", "deleted f:away/sub/f.txt" } },
        { "move a file in and another out",
            [](const Folders& f) {
                write(f.out("in.txt"));
                write(f.in("out.txt"));
            },
            [](const Folders& f) {
                // Each move shows the observer only one end: the arriving file counts as created,
                // the leaving one as deleted. Its content was written outside, so no modification
                // is expected for `in.txt`.
                move(f.out("in.txt"), f.in("in.txt"));
                move(f.in("out.txt"), f.out("out.txt"));
            },
            { "created f:in.txt", "deleted f:out.txt" }, { "modified f:in.txt" } },
        { "a folder moved out and another in under its name",
            [](const Folders& f) {
                write(f.in("x/old.txt"));
                write(f.out("newx/new.txt"));
            },
            [](const Folders& f) {
                // The old folder must leave first, as `rename` cannot replace a folder that is not
                // empty. Afterwards the name `x` stands for another folder, and the late write to
                // the old one must not appear under it.
                move(f.in("x"), f.out("oldx"));
                move(f.out("newx"), f.in("x"));
                write(f.out("oldx/late.txt"));
            },
            { "deleted d:x", "created d:x", "created f:x/new.txt" },
            { "created f:x/late.txt", "created f:x/old.txt" },
            [](const Folders& f) { write(f.in("x/later.txt")); }, { "created f:x/later.txt" } },
        { "delete a file and a folder tree",
            [](const Folders& f) {
                write(f.in("a.txt"));
                write(f.in("d/e/b.txt"));
            },
            [](const Folders& f) {
                QFile::remove(f.in("a.txt"));
                // Content is removed before the folder that holds it, which gives the expected
                // order: `b.txt`, then `d/e`, then `d`.
                QDir(f.in("d")).removeRecursively();
            },
            { "deleted f:a.txt", "deleted f:d/e/b.txt", "deleted d:d/e", "deleted d:d" }, {} },
        { "save by replacement", [](const Folders& f) { write(f.in("doc.txt"), "v1"); },
            [](const Folders& f) {
                // The swap file lies inside the tree, so both ends of the rename are seen and
                // become one move. The replaced document gets no deletion of its own.
                write(f.in(".doc.txt.swp"), "v2");
                move(f.in(".doc.txt.swp"), f.in("doc.txt"));
            },
            { "created f:.doc.txt.swp", "modified f:.doc.txt.swp",
                "moved f:.doc.txt.swp -> doc.txt" },
            { "deleted f:doc.txt" } },
        { "temporary file moved over a document",
            [](const Folders& f) {
                // Here the temporary file comes from outside, so only its arrival is seen. The
                // document is reported as created although that name already existed, and again
                // without a deletion.
                write(f.in("doc.txt"), "v1");
                write(f.out("doc.tmp"), "v2");
            },
            [](const Folders& f) { move(f.out("doc.tmp"), f.in("doc.txt")); },
            { "created f:doc.txt" }, { "deleted f:doc.txt" } },
        { "mkdir -p then files at once", nullptr,
            [](const Folders& f) {
                // The inner folders can appear before the outer one has its watch. Their events
                // are then never sent, and the observer has to find them by listing the new
                // folder.
                QDir().mkpath(f.in("a/b/c"));
                write(f.in("a/b/c/f.txt"));
                write(f.in("a/b/g.txt"));
            },
            { "created d:a", "created d:a/b", "created d:a/b/c", "created f:a/b/c/f.txt" }, {} },
        { "symbolic links are not followed", nullptr,
            [](const Folders& f) {
                QDir().mkpath(f.out("target"));
                // The link points to a folder but must be reported as a file.
                ASSERT_EQ(::symlink(QFile::encodeName(f.out("target")).constData(),
                              QFile::encodeName(f.in("link")).constData()),
                    0);
                // If the link were followed, this file would show up as `link/t.txt`.
                write(f.out("target/t.txt"));
            },
            { "created f:link" }, { "created d:link", "created f:link/t.txt" } },
    };
    return table;
}

// The parameter is an index into `scripts()`, so the test and the name generator look up the same
// entry.
class ScriptedOperations : public ::testing::TestWithParam<size_t>
{
};

TEST_P(ScriptedOperations, GiveTheirEvents)
{
    const Script& script = scripts()[GetParam()];
    Folders f;
    if (script.before)
        script.before(f);
    // Declared before the observer and so destroyed after it: the observer works with a pointer to
    // this handler.
    Recorder recorder(f.root, f.outside);
    Observer observer;
    observer.schedule(&recorder, f.root);
    observer.start();
    // Runs right after `start()` with no pause, so the test relies on the watches being in place
    // when `start()` returns.
    script.act(f);
    if (!recorder.wait_for(script.expected)) {
        show(recorder.events());
        FAIL() << script.name << ": expected events missing";
    }
    if (script.then) {
        script.then(f);
        if (!recorder.wait_for(script.then_expected)) {
            show(recorder.events());
            FAIL() << script.name << ": later events missing";
        }
    }
    // Absence can only be judged once nothing older is pending, hence the fence before the
    // unwanted texts are counted.
    const auto events = recorder.until_fence(f.root);
    for (const auto& unwanted : script.absent) {
        EXPECT_EQ(std::count(events.begin(), events.end(), unwanted), 0)
            << script.name << ": " << unwanted;
    }
    // Also true when an assertion failed inside a helper such as `write`, so the events are
    // printed for those failures too.
    if (HasFailure())
        show(events);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptedOperations, ::testing::Range(size_t(0), scripts().size()),
    [](const ::testing::TestParamInfo<size_t>& info) {
        // Test names may hold only letters, digits and underscores: "mkdir -p then files at once"
        // becomes "mkdir__p_then_files_at_once". Two script names that differ only in punctuation
        // would collide.
        std::string name = scripts()[info.param].name;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Each block has folders and an observer of its own, since losing the root leaves nothing to reuse
// for the second case.
TEST(FsObserver, RootDeletedAndMoved)
{
    {
        Folders f;
        write(f.in("a/b.txt"));
        Recorder recorder(f.root, f.outside);
        Observer observer;
        observer.schedule(&recorder, f.root);
        observer.start();
        QDir(f.root).removeRecursively();
        EXPECT_TRUE(recorder.wait_for({ "deleted f:a/b.txt", "deleted d:/" }));
        if (HasFailure())
            show(recorder.events());
    }
    {
        Folders f;
        Recorder recorder(f.root, f.outside);
        Observer observer;
        observer.schedule(&recorder, f.root);
        observer.start();
        // This rename takes place in the root's parent folder, yet the event must carry the new
        // path, shown with "^" because it lies in the outside folder.
        move(f.root, f.out("moved-root"));
        EXPECT_TRUE(recorder.wait_for({ "moved d:/ -> ^moved-root" }));
        if (HasFailure())
            show(recorder.events());
    }
}

TEST(FsObserver, IgnorePatternsOnTheLastComponent)
{
    Folders f;
    write(f.in("doc.txt"), "v1");
    Recorder recorder(f.root, f.outside, { "*.tmp", "~$*", ".~lock.*#" });
    Observer observer;
    observer.schedule(&recorder, f.root);
    observer.start();
    // Ignored although the pattern is in lower case: matching does not regard case by default.
    write(f.in("a.TMP"));
    write(f.in("~$doc.txt"));
    write(f.in("dir.tmp/inside.txt")); // only the name itself counts
    // Ignored under this name, so the move that follows has no visible source and must arrive as
    // the creation of `doc.txt`. The next move is the reverse: its target is ignored, which leaves
    // a deletion of `doc.txt`.
    write(f.in("doc.tmp"), "v2");
    move(f.in("doc.tmp"), f.in("doc.txt")); // the document's save
    move(f.in("doc.txt"), f.in("gone.tmp")); // renamed to an ignored name
    const auto events = recorder.until_fence(f.root);
    EXPECT_THAT(events,
        ::testing::IsSupersetOf(
            { "created f:dir.tmp/inside.txt", "created f:doc.txt", "deleted f:doc.txt" }));
    // The folder is looked for as " d:dir.tmp", with its type mark, because the file inside it
    // rightly carries "dir.tmp" in its path.
    for (const auto& e : events)
        EXPECT_THAT(e,
            ::testing::Not(::testing::AnyOf(::testing::HasSubstr("TMP"), ::testing::HasSubstr("~$"),
                ::testing::HasSubstr("gone"), ::testing::HasSubstr(" d:dir.tmp"))));
}

// The handler blocks on the first event while more events than the kernel
// queue holds are made: the thread must report the loss, and go on watching
// the folders created meanwhile. A privileged process may have no queue limit;
// then the loss is made by the test seam.
TEST(FsObserver, QueueOverflowIsReported)
{
    // Zero stands for "do not flood": the file is unreadable, its value is not positive, or
    // filling a queue above 200000 would take too long.
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    int limit = 0;
    if (!(limit_file >> limit) || limit <= 0 || limit > 200000)
        limit = 0;

    Folders f;
    write(f.in("a"));
    write(f.in("b"));
    Recorder recorder(f.root, f.outside);
    // The test holds this mutex from the start. The hook reports that it was entered and then
    // waits for it, which keeps the observer's thread from reading the queue.
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> entered { false };
    recorder.hook = [&](const FileSystemEvent&) {
        entered = true;
        std::lock_guard<std::mutex> pass(gate);
    };
    Observer observer;
    observer.schedule(&recorder, f.root);
    observer.start();
    write(f.in("first"));
    // Flooding before the handler is blocked would let the thread drain the queue, so the test
    // waits for `entered` first, up to the deadline.
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (!entered && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    const bool flooded = limit && ::geteuid() != 0;
    const QByteArray a = QFile::encodeName(f.in("a"));
    const QByteArray b = QFile::encodeName(f.in("b"));
    // Alternating files: the kernel merges only identical successive events.
    for (int i = 0; flooded && i < limit + 64; ++i) {
        // Opening for writing and closing is enough for an event, even with nothing written. With
        // a limit of 16384 the loop runs 16448 times, 64 more than the queue holds.
        const int fd = ::open((i % 2 ? a : b).constData(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // Must come before the gate opens, so that the news of these folders is part of what is lost.
    // Only a fresh look at the tree can find them.
    QDir().mkpath(f.in("late/deeper"));
    if (!flooded)
        inotify_testing::lose_next_read();
    closed.unlock();
    ASSERT_TRUE(recorder.wait_for({ "overflow d:/" }));
    write(f.in("late/deeper/x.txt"));
    // The overflow is listed again because the search restarts at the first event; this way the
    // file's creation must come after the loss.
    EXPECT_TRUE(recorder.wait_for({ "overflow d:/", "created f:late/deeper/x.txt" }));
}

TEST(FsObserver, WatchLimitFallsBackToScans)
{
    Folders f;
    // With the root these make five folders to watch, two more than the limit of three set below.
    for (const char* d : { "d1", "d2", "d3", "d4" })
        QDir().mkpath(f.in(d));
    LogCapture logs;
    Recorder recorder(f.root, f.outside);
    inotify_testing::set_watch_limit(3);
    Observer observer;
    observer.schedule(&recorder, f.root);
    observer.start();
    // The limit is not tied to one observer, so it is lifted as soon as `start()` has met it.
    inotify_testing::set_watch_limit(-1);
    EXPECT_TRUE(recorder.wait_for({ "overflow d:/" }));
    // Every watch that fails again asks for a rescan; the error is said once.
    inotify_testing::set_watch_limit(3);
    QDir().mkpath(f.in("d5"));
    // The first overflow is the one from `start()`. The new folder must be reported even though it
    // gets no watch, and a second overflow must follow.
    EXPECT_TRUE(recorder.wait_for({ "overflow d:/", "created d:d5", "overflow d:/" }));
    inotify_testing::set_watch_limit(-1);
    // Two rounds of failing watches, but a single error in the log.
    EXPECT_EQ(logs.count(spdlog::level::err, "watch limit"), 1);
}

// No watch left at all, not even for the folder itself: the observer starts
// without a thread and leaves the whole tree to its owner's scans.
TEST(FsObserver, NoWatchLeftLeavesTheWholeTreeToScans)
{
    Folders f;
    QDir().mkpath(f.in("d1"));
    Recorder recorder(f.root, f.outside);
    inotify_testing::set_watch_limit(0);
    Observer observer;
    observer.schedule(&recorder, f.root);
    EXPECT_NO_THROW(observer.start());
    inotify_testing::set_watch_limit(-1);
    // Only the root is listed, not `d1`: a scan of the root covers everything below it.
    EXPECT_EQ(observer.unwatched_folders(), QStringList { f.root });
    EXPECT_TRUE(observer.idle());
    // Both calls must also work when no thread was ever started.
    observer.stop();
    observer.join();
}

// Other programs hold every inotify instance: the same, said once.
TEST(FsObserver, NoInstanceLeftLeavesTheWholeTreeToScans)
{
    Folders f;
    LogCapture logs;
    Recorder recorder(f.root, f.outside);
    inotify_testing::refuse_instances(true);
    Observer observer;
    observer.schedule(&recorder, f.root);
    EXPECT_NO_THROW(observer.start());
    // Lifted before the second observer starts, which needs an instance.
    inotify_testing::refuse_instances(false);
    EXPECT_EQ(observer.unwatched_folders(), QStringList { f.root });
    EXPECT_EQ(logs.count(spdlog::level::err, "No inotify instance is left"), 1);
    observer.stop();
    observer.join();
    // A later start with an instance watches again.
    Observer again;
    again.schedule(&recorder, f.root);
    again.start();
    // An empty list means that no folder is left to scans.
    EXPECT_TRUE(again.unwatched_folders().isEmpty());
    QDir().mkpath(f.in("d2"));
    EXPECT_TRUE(recorder.wait_for({ "created d:d2" }));
}

TEST(FsObserver, NamesThatAreNotUtf8AreSkipped)
{
    Folders f;
    LogCapture logs;
    Recorder recorder(f.root, f.outside);
    Observer observer;
    observer.schedule(&recorder, f.root);
    observer.start();
    // The byte 0xff never occurs in valid UTF-8. The path is built as bytes and opened with the
    // system call, since a `QString` could not carry the name.
    const QByteArray bad = QFile::encodeName(f.root) + "/bad-\xff.txt";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto events = recorder.until_fence(f.root);
    ::unlink(bad.constData()); // Qt could not remove it with the folder
    // The fence file is the only one allowed to appear; the badly named one must give no event at
    // all.
    for (const auto& e : events)
        EXPECT_THAT(e, ::testing::HasSubstr("fence"));
    // At least one warning, not exactly one, because creating and closing the file can reach the
    // observer as separate events.
    EXPECT_GE(logs.count(spdlog::level::warn, "not valid UTF-8"), 1);
}

TEST(FsObserver, StartStopAndStartAgain)
{
    Folders f;
    Recorder recorder(f.root, f.outside);
    Observer observer;
    EXPECT_THROW(observer.start(), RuntimeError); // nothing scheduled
    observer.schedule(&recorder, f.root);
    EXPECT_FALSE(observer.is_alive());
    observer.start();
    EXPECT_TRUE(observer.is_alive());
    // A running observer accepts no further folder.
    EXPECT_THROW(observer.schedule(&recorder, f.root), RuntimeError);
    write(f.in("one.txt"));
    EXPECT_TRUE(recorder.wait_for({ "created f:one.txt" }));
    // Stopping and joining twice must do no harm.
    observer.stop();
    observer.stop();
    observer.join();
    observer.join();
    EXPECT_FALSE(observer.is_alive());

    // Starts again without a new `schedule`, so the earlier one must survive a stop.
    observer.start();
    write(f.in("two.txt"));
    // The recorder still holds the first run's events, so `one.txt` leads the list. Waiting for
    // the modification lets both events of `two.txt` pass before the hook is set.
    EXPECT_TRUE(
        recorder.wait_for({ "created f:one.txt", "created f:two.txt", "modified f:two.txt" }));
    // Stopped from its own handler: no deadlock, the thread ends.
    recorder.hook = [&](const FileSystemEvent&) { observer.stop(); };
    write(f.in("three.txt"));
    // Returns only if the thread ended by itself after the handler's `stop()`; the test makes no
    // further call to stop it.
    observer.join();
    EXPECT_FALSE(observer.is_alive());
}

TEST(FsObserver, MissingFolderCannotBeWatched)
{
    Folders f;
    Recorder recorder(f.root, f.outside);
    Observer observer;
    // Scheduling does not look at the folder; the failure comes from `start()`, which must leave
    // the observer not running.
    observer.schedule(&recorder, f.in("missing"));
    EXPECT_THROW(observer.start(), OSError);
    EXPECT_FALSE(observer.is_alive());
}

TEST(FsObserver, NonRecursiveWatchesOneLevel)
{
    Folders f;
    write(f.in("sub/a.txt"));
    Recorder recorder(f.root, f.outside);
    Observer observer;
    observer.schedule(&recorder, f.root, false);
    observer.start();
    write(f.in("sub/b.txt"));
    QDir().mkpath(f.in("new"));
    write(f.in("new/c.txt"));
    // The fence lies directly in the root, the one level watched here. The new folder is reported
    // as an entry of the root, its content is not.
    const auto events = recorder.until_fence(f.root);
    EXPECT_THAT(events, ::testing::Contains("created d:new"));
    EXPECT_THAT(events, ::testing::Not(::testing::Contains("created f:sub/b.txt")));
    EXPECT_THAT(events, ::testing::Not(::testing::Contains("created f:new/c.txt")));
}

// --- the handler alone ------------------------------------------------------

struct PatternCase
{
    const char* name;
    const char* pattern;
    bool case_sensitive;
    bool matches;
};

TEST(PatternMatching, ShellStylePatterns)
{
    // The whole name must match, so "a.tmp.txt" fails "*.tmp". In "a*b?c" against "aXbYc" the star
    // takes X and the question mark Y. In "[]]" the first closing bracket belongs to the class.
    // The long row of a's would take very long in a matcher that tries every split between the
    // stars.
    const PatternCase cases[] = {
        { "a.tmp", "*.tmp", false, true },
        { "A.TMP", "*.tmp", false, true },
        { "A.TMP", "*.tmp", true, false },
        { "a.tmp.txt", "*.tmp", false, false },
        { "~$doc.docx", "~$*", false, true },
        { ".~lock.doc.odt#", ".~lock.*#", false, true },
        { ".~lock.doc.odt", ".~lock.*#", false, false },
        { "a.txt", "?.txt", false, true },
        { "ab.txt", "?.txt", false, false },
        { "b.txt", "[a-c].txt", false, true },
        { "d.txt", "[a-c].txt", false, false },
        { "d.txt", "[!a-c].txt", false, true },
        { "]", "[]]", false, true },
        { "[x", "[x", false, true }, // an open class stands for itself
        { "", "*", false, true },
        { "abc", "a*b*c*", false, true },
        { "aXbYc", "a*b?c", false, true },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*c", false, false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_name_pattern(
                      QString::fromUtf8(c.name), QString::fromUtf8(c.pattern), c.case_sensitive),
            c.matches)
            << c.name << " ~ " << c.pattern;
    }
}

class Thrower : public PatternMatchingEventHandler
{
public:
    using PatternMatchingEventHandler::PatternMatchingEventHandler;
    std::vector<FileSystemEvent> seen;

protected:
    void on_any_event(const FileSystemEvent& event) override
    {
        // Recorded before the throw, so the event that fails is also in `seen`.
        seen.push_back(event);
        if (event.src_path.endsWith(QLatin1String("boom")))
            throw std::runtime_error("boom");
    }
};

TEST(PatternMatching, DispatchFiltersAndNeverThrows)
{
    LogCapture logs;
    Thrower handler({ "*.bak" });
    EXPECT_FALSE(handler.case_sensitive());
    EXPECT_FALSE(handler.ignore_directories());
    handler.dispatch({ "created", "/r/a.bak", {}, false });
    // The trailing slash must not hide the last component, which is still `a.bak`.
    handler.dispatch({ "created", "/r/a.bak/", {}, true });
    // Dropped because both ends are ignored, the second one regardless of case.
    handler.dispatch({ "moved", "/r/x.bak", "/r/y.BAK", false });
    EXPECT_TRUE(handler.seen.empty());
    // The handler's exception must stay inside `dispatch` and end up in the log; otherwise one bad
    // event would end the calling thread.
    EXPECT_NO_THROW(handler.dispatch({ "modified", "/r/boom", {}, false }));
    EXPECT_EQ(logs.count(spdlog::level::err, "boom"), 1);
    // A move with one ignored end is rewritten: from an ignored name it becomes a creation of the
    // target, to an ignored name a deletion of the source. With neither ignored it passes
    // unchanged.
    handler.dispatch({ "moved", "/r/x.bak", "/r/doc", false });
    handler.dispatch({ "moved", "/r/doc", "/r/doc.bak", false });
    handler.dispatch({ "moved", "/r/d1", "/r/d2", true });
    // The four are the failing modification, then the creation, the deletion and the folder move.
    // A fatal check, because the lines below index into the list.
    ASSERT_EQ(handler.seen.size(), 4u);
    // The rewritten events have no destination, and `repr` leaves out an empty `dest_path`.
    EXPECT_EQ(handler.seen[1].repr(),
        "<FileSystemEvent: event_type='created', src_path='/r/doc', is_directory=False>");
    EXPECT_EQ(handler.seen[2].repr(),
        "<FileSystemEvent: event_type='deleted', src_path='/r/doc', is_directory=False>");
    EXPECT_EQ(handler.seen[3].repr(),
        "<FileSystemEvent: event_type='moved', src_path='/r/d1', dest_path='/r/d2', "
        "is_directory=True>");
}

} // namespace
