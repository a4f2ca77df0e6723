// The processor against a real account database, queue manager and fake
// server: each error a handler can raise and the outcome it leaves on the
// pair, claims refused and rows gone, soft and read-only locks.
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/soft_locks.h"
#include "qferrow/exceptions.h"
#include "quarmo/exceptions.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::ManualClock;

// Each test below stores a pair row in a real account database, hooks a handler under the pair's
// state, runs a Processor on the test's own thread and then reads the row, the queue and the retry
// time back. This is the state that new_file rows start in, so a handler registered under it
// stands in for the real work and can raise whatever a test needs.
const QString STATE = QStringLiteral("locally_created");

// The engine is bound but not started, so tests hand items to a processor themselves and nothing
// else is meant to take them. Handlers are registered through static functions of Processor and
// outlive a single processor, which is why they need cleaning up between tests.
class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The engine gets the test's clock, which no test here moves, so retry delays can be
        // compared exactly: a pair postponed by a minute reads as 60, however long the test takes.
        EngineOptions options;
        options.clock = &clock;
        engine = &f.bind(std::move(options));
        // new_file opens files directly in this folder, and QFile does not create missing
        // directories.
        QDir().mkpath(f.local_folder());
    }

    // Handlers capture locals of the test by reference. One left registered would be called with
    // dangling references by a later test, so the handler goes even when an assertion ended the
    // test early.
    void TearDown() override { Processor::unregister_handler(STATE); }

    dao::EngineDAO& dao() const { return engine->dao(); }
    QueueManager& queue() const { return engine->queue_manager(); }

    // Writes the file first, then inserts its local row with an empty parent path, and returns the
    // row id. The name may hold a subfolder, as in "dir/a.txt", but that folder must exist already
    // or the open fails.
    qint64 new_file(const QString& name, const QByteArray& content = "content")
    {
        QFile file(QDir(f.local_folder()).filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // No digest callback: the engine is not started, its callback would stop the digest.
        return dao().insert_local_state(
            FileInfo(f.local_folder(), name, false, QDateTime::currentDateTimeUtc()), QString());
    }

    // Runs one processor on this thread over the given items.
    void process(QVector<qint64> ids)
    {
        // The lambda owns its copy of the ids and hands out one per call; the empty optional at
        // the end lets run() return. The row is read again at each call, so an id listed twice
        // carries the state its previous run left.
        Processor processor(*engine, [this, ids]() mutable -> std::optional<QueueItem> {
            if (ids.isEmpty())
                return std::nullopt;
            const qint64 id = ids.takeFirst();
            if (auto row = dao().get_state_from_id(id))
                return QueueItem::of(*row);
            // A row that is already gone still yields an item, so that the processor itself has to
            // cope with the missing pair instead of never hearing of it.
            return QueueItem { id, false, STATE };
        });
        processor.run();
    }

    // Seconds from the test clock's present until the pair's scheduled retry, or nothing when no
    // retry is waiting. error_next_try gives an absolute time: with the clock at 1000 and a retry
    // due at 1060, the result is 60.
    std::optional<qint64> retry_in(qint64 id) const
    {
        const auto next = queue().error_next_try(id);
        if (!next)
            return std::nullopt;
        return *next - static_cast<qint64>(clock.now());
    }

    // Declared before the fixture because members are destroyed in reverse order: the engine holds
    // a pointer to this clock and must be gone first.
    ManualClock clock;
    EngineFixture f;
    Engine* engine = nullptr;
};

// Where the pair goes after the failure. Again means the queue is one item longer at once and no
// retry time exists; Retry means the queue has not grown but a retry time is set; No means
// neither.
enum class Queued { No, Again, Retry };

// One failure and the traces it must leave. An empty last_error means that none is recorded on the
// pair, which is how a mere postponement differs from a counted error.
struct Row
{
    const char* name;
    std::function<void()> raise;
    std::optional<QString> last_error;
    int error_count; // -1: the give-up count, beyond the threshold
    Queued queued;
    std::optional<int> retry_in; // seconds, for Queued::Retry
    // When set, only the absence of the row is checked and the remaining expectations are not
    // looked at.
    bool removed = false;
    QString pair_state = STATE;
};

// Runs every row of the table through the same steps: a fresh pair, a handler that raises the
// row's exception, one processor run, then a check of the row, the queue, the retry time and the
// give-up signal.
TEST_F(ProcessorTest, EachFailureHasItsOutcome)
{
    // The error name is built from the pair's state, and HTTP errors append their status: a 413
    // here gives "SYNC_HANDLER__synchronize_locally_created_http_error_413".
    const QString generic = QStringLiteral("SYNC_HANDLER__synchronize_locally_created");
    // Close neighbours differ on purpose. A 404 from the server removes the row, while NotFound
    // keeps it. A 429 raised as MaxRetryError is postponed with a count of 0, while a plain
    // HTTPError 429 is counted as 1. Both kinds wait 60 seconds, so the delay alone does not tell
    // a counted error from a postponed one.
    const std::vector<Row> rows = {
        { "connection refused", [] { throw quarmo::ConnectionError("refused", ECONNREFUSED); },
            std::nullopt, 0, Queued::Retry, 60 },
        { "time-out", [] { throw quarmo::TimeoutError("slow"); }, std::nullopt, 0, Queued::Retry,
            60 },
        { "401", [] { throw quarmo::Unauthorized("no"); }, QStringLiteral("INVALID_CREDENTIALS"),
            -1, Queued::No, std::nullopt },
        { "403", [] { throw quarmo::Forbidden("no"); }, std::nullopt, 0, Queued::No, std::nullopt },
        { "404", [] { throw quarmo::HTTPError(404, "gone"); }, std::nullopt, 0, Queued::No,
            std::nullopt, true },
        { "NotFound", [] { throw NotFound("gone"); }, std::nullopt, 0, Queued::No, std::nullopt },
        { "409", [] { throw quarmo::Conflict("busy"); }, std::nullopt, 0, Queued::Retry, 60 },
        // Retried by the library to its end: a transport fault, postponed, never counted.
        { "retries exhausted", [] { throw quarmo::MaxRetryError(429, "slow down", 3); },
            std::nullopt, 0, Queued::Retry, 60 },
        { "429 not retried", [] { throw quarmo::HTTPError(429, "slow down"); },
            generic + QStringLiteral("_http_error_429"), 1, Queued::Retry, 60 },
        { "413", [] { throw quarmo::HTTPError(413, "big"); },
            generic + QStringLiteral("_http_error_413"), 1, Queued::Retry, 60 },
        { "500", [] { throw quarmo::HTTPError(500, "oops"); }, QStringLiteral("SERVER_ERROR"), 1,
            Queued::Retry, 60 },
        // Nothing lies at the path built from the local one: tried again later.
        { "503", [] { throw quarmo::HTTPError(503, "down"); }, std::nullopt, 0, Queued::Retry, 60 },
        { "no space left", [] { throw OSError(ENOSPC, "full"); },
            QStringLiteral("NO_SPACE_LEFT_ON_DEVICE"), 1, Queued::Retry, 60 },
        { "read-only folder", [] { throw OSError(EACCES, "denied"); }, std::nullopt, 0,
            Queued::Retry, 60 },
        { "name too long", [] { throw OSError(ENAMETOOLONG, "long"); }, std::nullopt, 0, Queued::No,
            std::nullopt },
        { "vanished locally", [] { throw OSError(ENOENT, "gone"); }, std::nullopt, 0, Queued::No,
            std::nullopt, true },
        { "case-only clash on the server", [] { throw DuplicationDisabledError("A.txt"); },
            QStringLiteral("DEDUP"), -1, Queued::No, std::nullopt },
        { "soft lock held", [] { throw PairInterrupt(); }, std::nullopt, 0, Queued::Again,
            std::nullopt },
        { "parent not synced", [] { throw ParentNotSynced("a", "b"); }, std::nullopt, 0,
            Queued::Again, std::nullopt },
        { "stop request", [] { throw ThreadInterrupt(); }, std::nullopt, 0, Queued::Again,
            std::nullopt },
        { "upload failed", [] { throw quarmo::UploadError("a.txt", "broken"); }, std::nullopt, 0,
            Queued::Retry, 60 },
        { "corrupted", [] { throw quarmo::CorruptedFile("a", "x", "y"); },
            QStringLiteral("CORRUPT"), 1, Queued::Retry, 60 },
        { "unknown digest", [] { throw UnknownDigest("abc"); }, QStringLiteral("REMOTE_HASH_ASYNC"),
            0, Queued::No, std::nullopt, false, QStringLiteral("unsynchronized") },
        { "other error", [] { throw ValueError("bad"); }, generic, 1, Queued::Retry, 60 },
    };

    // Giving up is stored as a count just past the threshold: with a threshold of 3, the 401 row
    // would end at 4 after a single failure, and newError is emitted once.
    const int threshold = queue().get_error_threshold();
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new file for each row keeps the cases independent, since error counts and retry times
        // belong to a pair and would otherwise add up from row to row.
        const qint64 id = new_file(QStringLiteral("file%1.txt").arg(n++));
        // Registering again replaces the handler of the previous turn, whose reference pointed to
        // the previous row.
        Processor::register_handler(STATE, [&row](Processor&, DocPair&) { row.raise(); });
        QSignalSpy given_up(engine, &Engine::newError);
        // Taken after the insertion, so that only what the run itself adds to the queue is
        // measured.
        const int queued_before = queue().get_overall_size();
        process({ id });
        // Signals that are delivered through the event loop arrive only here, as no loop runs
        // during the test.
        QCoreApplication::processEvents();

        const auto pair = dao().get_state_from_id(id);
        if (row.removed) {
            EXPECT_FALSE(pair);
            continue;
        }
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->last_error, row.last_error);
        EXPECT_EQ(pair->error_count, row.error_count < 0 ? threshold + 1 : row.error_count);
        EXPECT_EQ(pair->pair_state, row.pair_state);
        EXPECT_EQ(pair->processor, 0) << "the claim is released";
        EXPECT_EQ(queue().get_overall_size() - queued_before, row.queued == Queued::Again ? 1 : 0);
        EXPECT_EQ(retry_in(id), row.queued == Queued::Retry ? row.retry_in : std::nullopt);
        EXPECT_EQ(given_up.count(), row.error_count < 0 ? 1 : 0);
    }
}

// A missing handler is treated as a counted error with the usual 60 second retry, and the pair is
// neither dropped nor given up at once.
TEST_F(ProcessorTest, AStateWithoutHandlerCountsIllegalState)
{
    const qint64 id = new_file(QStringLiteral("a.txt"));
    Processor::unregister_handler(STATE);
    process({ id });
    const auto pair = dao().get_state_from_id(id);
    EXPECT_EQ(pair->last_error, QStringLiteral("ILLEGAL_STATE"));
    EXPECT_EQ(pair->error_count, 1);
    EXPECT_EQ(retry_in(id), 60);
}

// Neither item may reach the handler, for different reasons: one row is claimed by someone else,
// the other no longer exists. Only the first is worth another try.
TEST_F(ProcessorTest, RefusedClaimComesBackLaterAndVanishedRowIsDropped)
{
    const qint64 busy = new_file(QStringLiteral("busy.txt"));
    const qint64 gone = new_file(QStringLiteral("gone.txt"));
    // The claim is never released, so the processor's own attempt to acquire the row has to fail.
    ASSERT_TRUE(dao().acquire_processor(4242, busy)); // another thread holds it
    dao().remove_state(*dao().get_state_from_id(gone));
    int calls = 0;
    Processor::register_handler(STATE, [&calls](Processor&, DocPair&) { ++calls; });
    process({ busy, gone });
    EXPECT_EQ(calls, 0);
    // A refused claim waits 3 seconds rather than the 60 of a failure, because the other holder is
    // expected to finish soon.
    EXPECT_EQ(retry_in(busy), 3);
    EXPECT_EQ(dao().get_state_from_id(busy)->error_count, 0) << "never counted";
    EXPECT_FALSE(queue().error_next_try(gone));
}

// Looks at the soft lock from inside the handler, the only time it is held, and checks afterwards
// that it was released and that the start and end signals were each sent once.
TEST_F(ProcessorTest, HandlerRunsWithSoftLockAndSignals)
{
    const qint64 id = new_file(QStringLiteral("Report.txt"));
    bool locked = false;
    Processor::register_handler(STATE, [&](Processor& p, DocPair& pair) {
        // The file is "Report.txt" but the question uses "report.TXT": locks must match without
        // regard to letter case, or two pairs could work on one file where the file system ignores
        // case.
        locked = SoftLocks::instance().is_locked(engine->uid(), QStringLiteral("report.TXT"));
        // Marks the pair as done, as a successful handler would, so the final state can be checked
        // after the run.
        p.sync_engine().dao().synchronize_state(pair);
        // A second pair of the same path in another letter case must wait.
        EXPECT_THROW(p.lock_soft_path(QStringLiteral("REPORT.txt")), PairInterrupt);
    });
    // Built by hand instead of through process(), because the spies must be attached to this very
    // processor before it runs. The done flag lives inside the mutable lambda, so the item is
    // handed out once and the second call ends the run.
    Processor processor(*engine, [id, done = false]() mutable -> std::optional<QueueItem> {
        if (done)
            return std::nullopt;
        done = true;
        return QueueItem { id, false, STATE };
    });
    QSignalSpy started(&processor, &ProcessorBase::pairSyncStarted);
    QSignalSpy ended(&processor, &ProcessorBase::pairSyncEnded);
    processor.run();
    EXPECT_TRUE(locked);
    // The lock must not outlast the handling, or later pairs at that path would be turned away.
    EXPECT_EQ(SoftLocks::instance().size(engine->uid()), 0);
    EXPECT_EQ(dao().get_state_from_id(id)->pair_state, QStringLiteral("synchronized"));
    ASSERT_EQ(ended.count(), 1);
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(ended.at(0).at(0).toMap().value("handler").toString(), STATE);
    EXPECT_TRUE(processor.get_current_pair()) << "kept after the handling";
}

TEST_F(ProcessorTest, ParentThatNeverSynchronisesBacksOff)
{
    const qint64 id = new_file(QStringLiteral("orphan.txt"));
    Processor::register_handler(
        STATE, [](Processor&, DocPair&) { throw ParentNotSynced("orphan.txt", "/missing"); });
    // The first tries wait 1 s each and go back to the queue uncounted.
    QVector<qint64> tries(Processor::PARENT_REQUEUE_LIMIT + 1, id);
    // The same id is handed out once more than the limit. The runs up to the limit only requeue
    // the pair; the last one goes over it, so exactly one error is counted and the long delay
    // begins.
    process(tries);
    const auto pair = dao().get_state_from_id(id);
    EXPECT_EQ(pair->last_error, QStringLiteral("PARENT_NOT_SYNCED"));
    EXPECT_EQ(pair->error_count, 1);
    EXPECT_EQ(retry_in(id), 60) << "backs off instead of circling every second";
}

// A server file reported before its server folder is created here (the
// change summary read again after a failed pass queues it at once): the
// missing local folder is no local deletion, the file waits for its folder.
TEST_F(ProcessorTest, FileOfAFolderNotCreatedYetWaitsForIt)
{
    // Only a database row is made for the folder: nothing is created on disk, and the folder
    // itself is not given to the processor. That is the situation in which the file's parent is
    // missing locally.
    RemoteFileInfo folder;
    folder.name = QStringLiteral("dir");
    folder.uid = QStringLiteral("defaultFileSystemItemFactory#default#dir");
    folder.parent_uid = QStringLiteral("defaultSyncRootFolderItemFactory#default#root");
    folder.path = QStringLiteral("/top/root/dir");
    folder.folderish = true;
    dao().insert_remote_state(
        folder, QStringLiteral("/top/root"), QStringLiteral("dir"), QString());
    RemoteFileInfo file;
    file.name = QStringLiteral("child.txt");
    file.uid = QStringLiteral("defaultFileSystemItemFactory#default#child");
    file.parent_uid = folder.uid;
    file.path = QStringLiteral("/top/root/dir/child");
    // A real MD5 in hexadecimal, so the file is not set aside for an unknown digest before its
    // parent is looked at.
    file.digest
        = QString::fromLatin1(QCryptographicHash::hash("child", QCryptographicHash::Md5).toHex());
    const qint64 id = dao().insert_remote_state(file, QStringLiteral("/top/root/dir"),
        QStringLiteral("dir/child.txt"), QStringLiteral("dir"));

    // No handler is registered by this test, so the processor's own handling of a remotely created
    // file is what runs.
    process({ id });
    const auto pair = dao().get_state_from_id(id);
    ASSERT_TRUE(pair) << "taken for a local deletion";
    EXPECT_EQ(pair->pair_state, QStringLiteral("remotely_created"));
    EXPECT_EQ(pair->error_count, 0);
    // The pair is not in the error list either: waiting for a parent is not a failure.
    EXPECT_FALSE(queue().error_next_try(id));
}

// After a 502/503/504 an upload may have reached the server: the document at
// the expected path is adopted only when it is this very file.
TEST_F(ProcessorTest, ServerUnavailableAdoptsOnlyTheSameFile)
{
    // The local and server folders are tied together first, because the path at which an upload
    // would have landed can only be worked out from a parent that is known on the server.
    const QString ws = f.remote_server().create_folder("/default-domain/workspaces/ws");
    ASSERT_TRUE(engine->remote()->register_as_root(ws));
    QDir(f.local_folder()).mkpath("ws");
    const qint64 folder = dao().insert_local_state(
        FileInfo(f.local_folder(), "ws", true, QDateTime::currentDateTimeUtc()), QString());
    DocPair ws_pair = *dao().get_state_from_id(folder);
    dao::RemoteUpdate update;
    update.versioned = false;
    update.queue = false;
    dao().update_remote_state(ws_pair,
        engine->remote()->get_fs_info("defaultFileSystemItemFactory#default#" + ws), update);

    // Both names exist on the server, so the name cannot decide. "same" matches the local content,
    // while "theirs" differs from the local "mine".
    f.remote_server().create_file("/default-domain/workspaces/ws/same.txt", "same");
    f.remote_server().create_file("/default-domain/workspaces/ws/other.txt", "theirs");
    // Like new_file, but for files inside "ws", whose rows need that folder as their parent path.
    auto local_file = [&](const QString& name, const QByteArray& content) {
        QFile file(QDir(f.local_folder()).filePath("ws/" + name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        return dao().insert_local_state(
            FileInfo(f.local_folder(), "ws/" + name, false, QDateTime::currentDateTimeUtc()), "ws");
    };
    const qint64 same = local_file("same.txt", "same");
    const qint64 other = local_file("other.txt", "mine");
    // Every attempt fails with a 503, so a pair that still ends up synchronized can only have been
    // adopted from the server.
    Processor::register_handler(
        STATE, [](Processor&, DocPair&) { throw quarmo::HTTPError(503, "down"); });
    process({ same, other });

    const auto adopted = dao().get_state_from_id(same);
    EXPECT_EQ(adopted->pair_state, QStringLiteral("synchronized"));
    EXPECT_TRUE(adopted->remote_ref.startsWith("defaultFileSystemItemFactory#default#"));
    // An adopted pair is finished. A retry left behind would handle the file a second time.
    EXPECT_FALSE(retry_in(same));

    const auto kept = dao().get_state_from_id(other);
    EXPECT_EQ(kept->pair_state, STATE) << "another document's content: not tied to it";
    EXPECT_TRUE(kept->remote_ref.isEmpty());
    EXPECT_EQ(retry_in(other), 60);
}

// Records which handler runs for the states of a test, and puts back the
// handlers it replaced.
class HandlerRecorder
{
public:
    // The recording handlers do nothing but note their state, so the pair's files and row stay as
    // the refresh left them. They capture this object, which therefore has to exist while a
    // processor runs.
    explicit HandlerRecorder(const QStringList& states)
    {
        for (const QString& state : states) {
            m_saved.push_back({ state, Processor::handler_for(state) });
            Processor::register_handler(
                state, [this, state](Processor&, DocPair&) { ran.push_back(state); });
        }
    }
    ~HandlerRecorder()
    {
        for (const auto& [state, handler] : m_saved) {
            if (handler)
                Processor::register_handler(state, *handler);
            else
                Processor::unregister_handler(state);
        }
    }
    // One entry per run, in order. Comparing the whole list catches a wrong handler as well as a
    // second one running after the right one.
    QStringList ran;

private:
    std::vector<std::pair<QString, std::optional<Processor::Handler>>> m_saved;
};

// A local change queued before the server's change was known: refreshed from
// the server, the pair is in another state, and the handler of that state
// runs; never the one of a state the pair no longer has.
TEST_F(ProcessorTest, TheHandlerOfTheRefreshedStateRuns)
{
    const QString ws = f.remote_server().create_folder("/default-domain/workspaces/ws");
    ASSERT_TRUE(engine->remote()->register_as_root(ws));
    QDir(f.local_folder()).mkpath("ws");
    const qint64 folder = dao().insert_local_state(
        FileInfo(f.local_folder(), "ws", true, QDateTime::currentDateTimeUtc()), QString());
    DocPair ws_pair = *dao().get_state_from_id(folder);
    dao::RemoteUpdate update;
    update.versioned = false;
    update.queue = false;
    dao().update_remote_state(ws_pair,
        engine->remote()->get_fs_info("defaultFileSystemItemFactory#default#" + ws), update);
    dao().synchronize_state(ws_pair);

    // A local change, whether the server's copy changed too, and the state whose handler has to
    // run after the refresh.
    struct Case
    {
        const char* name;
        QString local_state;
        bool changed_on_server;
        QString expected;
    };
    // The cases come in pairs that differ only in the server change. A local deletion alone stays
    // "locally_deleted", but with a newer server version it becomes "remotely_created", so the
    // changed file is not deleted on the server.
    const std::vector<Case> cases = {
        { "deleted here, changed there", "deleted", true, "remotely_created" },
        { "deleted here only", "deleted", false, "locally_deleted" },
        { "moved here, changed there", "moved", true, "locally_moved_remotely_modified" },
        { "moved here only", "moved", false, "locally_moved" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own file: "moved here only" becomes "moved_here_only.txt".
        const QString name = QString::fromLatin1(c.name).replace(' ', '_') + ".txt";
        const QString uid
            = f.remote_server().create_file("/default-domain/workspaces/ws/" + name, "base", "bob");
        QFile file(QDir(f.local_folder()).filePath("ws/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("base");
        file.close();
        const FileInfo info(f.local_folder(), "ws/" + name, false, QDateTime::currentDateTimeUtc());
        DocPair pair = *dao().get_state_from_id(dao().insert_local_state(info, "ws"));
        dao().update_remote_state(pair,
            engine->remote()->get_fs_info("defaultFileSystemItemFactory#default#" + uid), update);
        // Starts from a synchronized pair with equal content on both sides, so that the changes
        // made below are the only differences.
        ASSERT_TRUE(dao().synchronize_state(pair));
        // The row is read again after each database change, because the copy in hand may no longer
        // match what is stored.
        pair = *dao().get_state_from_id(pair.id);
        if (c.local_state == QLatin1String("deleted")) {
            dao().delete_local_state(pair);
        } else {
            // Only the recorded state says "moved"; the test leaves the file at its place and
            // passes the same file information again.
            pair.local_state = c.local_state;
            dao().update_local_state(pair, info);
        }
        pair = *dao().get_state_from_id(pair.id);
        ASSERT_TRUE(pair.pair_state.startsWith("locally_")) << pair.pair_state.toStdString();
        // Changed after the row's last update, so the database still holds the old server version
        // and only the processor's refresh can discover the new one.
        if (c.changed_on_server)
            f.remote_server().update_file(uid, "bob's", "bob");

        // Both the old and the expected state are recorded, so a handler chosen before the refresh
        // would show up in the list.
        HandlerRecorder recorder({ pair.pair_state, c.expected });
        process({ pair.id });
        EXPECT_EQ(recorder.ran.join(QLatin1Char(',')).toStdString(), c.expected.toStdString());
    }
}

// A folder that another processor moves or deletes holds back the pairs in
// it: none is worked on at the folder's old place meanwhile.
TEST_F(ProcessorTest, APairWaitsWhileItsFolderIsLockedByAnotherProcessor)
{
    QDir(f.local_folder()).mkpath("dir");
    const qint64 id = new_file(QStringLiteral("dir/a.txt"));
    int calls = 0;
    Processor::register_handler(STATE, [&calls](Processor&, DocPair&) { ++calls; });

    std::mutex mutex;
    std::condition_variable changed;
    bool locked = false;
    bool release = false;
    // The folder lock is taken and released on a second thread, which plays the other processor;
    // the test's own thread then meets it as somebody else's lock. The condition variable keeps
    // the lock held until the first run has been checked.
    std::thread other([&] {
        engine->set_local_folder_lock(QStringLiteral("dir"));
        std::unique_lock<std::mutex> guard(mutex);
        locked = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        engine->release_folder_lock();
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        // The predicate covers both orders: if the other thread has already set the flag, this
        // does not wait for a notification that has passed.
        changed.wait(guard, [&] { return locked; });
    }
    ASSERT_TRUE(engine->is_folder_locked(QStringLiteral("dir/a.txt")));
    // "dir2/a.txt" begins with the text "dir" but lies outside that folder, so the lock must match
    // whole path components and not a bare prefix.
    EXPECT_FALSE(engine->is_folder_locked(QStringLiteral("dir2/a.txt")));
    const int queued = queue().queue_size(QueueManager::LocalFile);
    process({ id });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(queue().queue_size(QueueManager::LocalFile), queued + 1) << "queued again";
    EXPECT_EQ(dao().get_state_from_id(id)->error_count, 0) << "never counted";
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    changed.notify_all();
    // After the join the folder lock is certainly released, so the second run cannot be turned
    // away by timing.
    other.join();

    process({ id });
    EXPECT_EQ(calls, 1);
}

// The count is shared by all processors of an account and kept per folder. It goes 1, 2 with the
// two unlocks and 1, 0 with the two locks; the folder becomes read-only again only at 0, so one
// processor cannot close it while another is writing.
TEST_F(ProcessorTest, ReadOnlyUnlockIsCountedAcrossProcessors)
{
    const QString folder = QStringLiteral("/ro");
    QDir().mkpath(engine->local().abspath(folder));
    engine->local().set_readonly(folder);
    const QString abs = engine->local().abspath(folder);
    // Permission bits, not access: tests may run as root.
    auto writable = [&] { return bool(QFileInfo(abs).permissions() & QFile::WriteOwner); };
    ASSERT_FALSE(writable());

    // These processors are never run, so their getter has nothing to give; only their lock
    // functions are used.
    auto getter = [] { return std::optional<QueueItem>(); };
    Processor first(*engine, getter);
    Processor second(*engine, getter);
    first.unlock_readonly(folder);
    second.unlock_readonly(folder);
    EXPECT_TRUE(writable());
    EXPECT_EQ(Processor::readonly_count(engine->uid(), folder), 2);
    first.lock_readonly(folder);
    EXPECT_TRUE(writable()) << "still in use by the second processor";
    second.lock_readonly(folder);
    EXPECT_FALSE(writable());
    EXPECT_EQ(Processor::readonly_count(engine->uid(), folder), 0);
    second.lock_readonly(folder); // nothing left: no change
    // Ordinary users cannot remove entries from a directory without write permission, so it is
    // left writable.
    engine->local().unset_readonly(folder);
}

} // namespace
} // namespace qferrow
