// The observer-side handler and office lock files: a lock file beside a
// synchronised document locks it on the server, or tells who holds it, and
// its deletion unlocks it; whatever the server answers, every event reaches
// the watcher's FIFO.
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include "qferrow/autolocker.h"
#include "qferrow/manager.h"
#include "watcher_fixture.h"

namespace qferrow {
namespace {

using testing::WatcherTest;

// Each case starts with a document on the fake server, its local copy, and an office lock file
// beside that copy. No case calls start(): events are handed straight to the handler, so the
// checks can follow each call at once.
class LockFiles : public WatcherTest
{
protected:
    void SetUp() override
    {
        // Must come first: it binds the engine and creates m_setup and the ws folder, all used
        // below.
        WatcherTest::SetUp();
        m_uid = f.remote_server().create_file(
            "/default-domain/workspaces/Report.docx", "report", "Administrator");
        write(abs("ws/Report.docx"), "report");
        // No pair is recorded for this file, so the id set on it is the only link made here
        // between the local document and m_uid.
        m_setup->set_remote_id("ws/Report.docx", "defaultFileSystemItemFactory#default#" + m_uid);
        write(abs("ws/~$Report.docx"), "lock");
    }

    // Reads the fake server's own tree on every call, so a check sees the server's state rather
    // than what the client believes. An empty result means unlocked; "missing" means that no
    // document has this uid, so the two cannot be confused.
    QString lock_owner()
    {
        for (const auto& value : f.remote_server().tree()) {
            const QJsonObject doc = value.toObject();
            if (doc.value("uid").toString() == m_uid)
                return doc.value("lockOwner").toString();
        }
        return "missing";
    }

    // Names the lock file, not the document. Nothing changes on disk: after a "deleted" event the
    // lock file still exists.
    FileSystemEvent event(const QString& kind) const
    {
        return { kind, abs("ws/~$Report.docx"), {}, false };
    }

    QString m_uid;
    WatchdogQueue queue;
};

TEST_F(LockFiles, CreatedLocksAndDeletedUnlocks)
{
    auto& autolock = f.manager().autolock_service();
    QSignalSpy locked(&autolock, &ProcessAutoLockerWorker::documentLocked);
    QSignalSpy unlocked(&autolock, &ProcessAutoLockerWorker::documentUnlocked);
    FerrowFSEventHandler handler(queue, {}, &engine());

    handler.on_any_event(event("created"));
    EXPECT_EQ(lock_owner(), "Administrator");
    ASSERT_EQ(locked.count(), 1);
    EXPECT_EQ(locked.at(0).at(0).toString(), "Report.docx");

    handler.on_any_event(event("deleted"));
    EXPECT_EQ(lock_owner(), "");
    ASSERT_EQ(unlocked.count(), 1);
    EXPECT_EQ(unlocked.at(0).at(0).toString(), "Report.docx");

    // An event that is neither a creation nor a deletion is counted and queued as well, which
    // makes three of each.
    handler.on_any_event(event("modified"));
    EXPECT_EQ(handler.counter(), 3);
    EXPECT_EQ(queue.size(), 3);
}

TEST_F(LockFiles, LockedBySomeoneElseIsReportedNotTaken)
{
    // The other user's lock has to be in place before the creation event is handled.
    f.remote_server().lock(m_uid, "jdoe");
    QSignalSpy concurrent(
        &f.manager().autolock_service(), &ProcessAutoLockerWorker::concurrentAlreadyLocked);
    FerrowFSEventHandler handler(queue, {}, &engine());
    handler.on_any_event(event("created"));
    EXPECT_EQ(lock_owner(), "jdoe");
    ASSERT_EQ(concurrent.count(), 1);
    EXPECT_EQ(concurrent.at(0).at(0).toString(), "Report.docx");
    EXPECT_EQ(concurrent.at(0).at(1).toString(), "jdoe");
    EXPECT_EQ(queue.size(), 1);
}

TEST_F(LockFiles, FailingServerStillDeliversTheEvent)
{
    // The lock status query and the unlock answer 500: nothing is locked,
    // nothing raises on the observer's thread and both events reach the FIFO.
    for (const QString& route : { "api/v1/id/" + m_uid, QString("Document.Unlock") }) {
        qmfake::Fault fault;
        fault.route = route;
        fault.status = 500;
        fault.count = -1;
        f.remote_server().add_fault(fault);
    }
    FerrowFSEventHandler handler(queue, {}, &engine());
    handler.on_any_event(event("created"));
    handler.on_any_event(event("deleted"));
    EXPECT_EQ(queue.size(), 2);
    EXPECT_EQ(queue.get()->event_type, "created");
    // Empty rather than "missing": the document is still on the server, without a lock.
    EXPECT_EQ(lock_owner(), "");
}

TEST_F(LockFiles, WithoutEngineOnlyCountsAndQueues)
{
    FerrowFSEventHandler handler(queue, { "*.tmp" });
    // The set-up may already have sent requests, so the count is compared with this one, not with
    // zero.
    const auto before = f.remote_server().requests().size();
    handler.on_any_event(event("created"));
    EXPECT_EQ(handler.counter(), 1);
    EXPECT_EQ(queue.size(), 1);
    EXPECT_EQ(f.remote_server().requests().size(), before);
    EXPECT_EQ(lock_owner(), "");
    EXPECT_EQ(handler.to_string(),
        "<FerrowFSEventHandler patterns=[], ignore_patterns=['*.tmp'], "
        "ignore_directories=False, case_sensitive=False>");
}

TEST_F(LockFiles, LibreOfficeLockFile)
{
    write(abs("ws/.~lock.Report.docx#"), "lock");
    QSignalSpy locked(&f.manager().autolock_service(), &ProcessAutoLockerWorker::documentLocked);
    FerrowFSEventHandler handler(queue, {}, &engine());
    // Built by hand because event() names the "~$" file. Here the document's name sits between
    // ".~lock." and "#".
    handler.on_any_event({ "created", abs("ws/.~lock.Report.docx#"), {}, false });
    EXPECT_EQ(lock_owner(), "Administrator");
    EXPECT_EQ(locked.count(), 1);
}

} // namespace
} // namespace qferrow
