// The full scan at the watcher's start: what changed while the engine was
// stopped becomes pair states, and nothing that merely could not be read is
// taken for deleted.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include "qferrow/client/local/base.h"
#include "qferrow/dao/connection.h"
#include "qferrow/engine/engine.h"
#include "watcher_fixture.h"

namespace qferrow {
namespace {

using testing::WatcherTest;

using LocalScan = WatcherTest;

TEST_F(LocalScan, UnchangedTreeChangesNothing)
{
    start();
    for (const char* rel : { "ws", "other", "ws/sub", "ws/doc.txt", "ws/sub/b.txt" })
        EXPECT_EQ(state(rel), "synchronized") << rel;
    const QVariantMap metrics = watcher()->get_metrics();
    EXPECT_EQ(metrics.value("new_files").toInt(), 0);
    EXPECT_EQ(metrics.value("delete_files").toInt(), 0);
    EXPECT_GE(metrics.value("last_local_scan_time").toLongLong(), 0);
    EXPECT_FALSE(engine().queue_manager().is_paused());
}

TEST_F(LocalScan, RenameWhileStoppedIsAMove)
{
    const qint64 id = pair("ws/doc.txt")->id;
    ASSERT_TRUE(QFile::rename(abs("ws/doc.txt"), abs("ws/renamed.txt")));
    ASSERT_TRUE(QFile::rename(abs("ws/sub"), abs("other/sub")));
    start();
    const auto moved = pair("ws/renamed.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, id);
    EXPECT_EQ(moved->pair_state, "locally_moved");
    EXPECT_EQ(state("ws/doc.txt"), "none");
    EXPECT_EQ(state("other/sub"), "locally_moved");
    // The folder's content went with it: nothing was taken for deleted.
    for (const DocPair& p : db().get_states_from_partial_local(QString()))
        EXPECT_NE(p.pair_state, "locally_deleted") << p.local_path.toStdString();
}

TEST_F(LocalScan, YoungerCopyGetsANewPairWithoutTheId)
{
    const QString id = engine().local().get_remote_id("ws/doc.txt");
    ASSERT_TRUE(QFile::copy(abs("ws/doc.txt"), abs("other/copy.txt")));
    // What a copy that keeps extended attributes leaves.
    m_setup->set_remote_id("other/copy.txt", id);
    start();
    EXPECT_EQ(state("ws/doc.txt"), "synchronized");
    const auto copy = pair("other/copy.txt");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->pair_state, "locally_created");
    EXPECT_TRUE(copy->remote_ref.isEmpty());
    EXPECT_EQ(m_setup->get_remote_id("other/copy.txt"), "");
    EXPECT_EQ(m_setup->get_remote_id("ws/doc.txt"), id);
}

TEST_F(LocalScan, MovedFileWhoseOldNameWasTakenByANewOne)
{
    const qint64 id = pair("ws/doc.txt")->id;
    ASSERT_TRUE(QFile::rename(abs("ws/doc.txt"), abs("other/doc.txt")));
    write(abs("ws/doc.txt"), "a new document");
    start();
    EXPECT_EQ(pair("other/doc.txt")->id, id);
    EXPECT_EQ(state("other/doc.txt"), "locally_moved");
    const auto fresh = pair("ws/doc.txt");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, id);
    EXPECT_EQ(fresh->pair_state, "locally_created");
    EXPECT_TRUE(fresh->remote_ref.isEmpty());
}

// Drops the calling thread's file-permission overrides (root's), so that
// chmod 000 bites; threads created meanwhile inherit the reduced set.
class WithoutDacOverride
{
public:
    WithoutDacOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = { m_saved[0], m_saved[1] };
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutDacOverride()
    {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header {};
    __user_cap_data_struct m_saved[2] {};
    bool m_dropped = false;
};

TEST_F(LocalScan, UnlistableFolderDeletesNothing)
{
    const auto writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    QFile::setPermissions(abs("ws/sub"), QFileDevice::Permissions());
    WithoutDacOverride reduced;
    if (!QDir(abs("ws/sub")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()) {
        QFile::setPermissions(abs("ws/sub"), writable);
        GTEST_SKIP() << "the folder can still be listed";
    }
    start();
    QFile::setPermissions(abs("ws/sub"), writable);
    EXPECT_EQ(state("ws/sub"), "synchronized");
    EXPECT_EQ(state("ws/sub/b.txt"), "synchronized");
    EXPECT_EQ(watcher()->get_metrics().value("delete_files").toInt(), 0);
}

TEST_F(LocalScan, SubstitutedFileDeletesTheReplacedPairNotTheOneMovedIn)
{
    // ws/doc.txt is moved over ws/other.txt while the engine is stopped: its
    // pair follows it, and the replaced file's pair is the one deleted,
    // although both pairs are recorded at ws/other.txt until the deletion
    // step (a lookup by that path finds the older pair, the moved one).
    synced("ws/other.txt", false, "another document");
    const qint64 moved_in = pair("ws/doc.txt")->id;
    const qint64 replaced = pair("ws/other.txt")->id;
    {
        QFile doc(abs("ws/doc.txt"));
        ASSERT_TRUE(doc.open(QIODevice::ReadWrite));
        doc.setFileTime(
            QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime);
    }
    ASSERT_TRUE(QFile::remove(abs("ws/other.txt")));
    ASSERT_TRUE(QFile::rename(abs("ws/doc.txt"), abs("ws/other.txt")));
    start();
    const auto gone = db().get_state_from_id(replaced);
    const auto moved = db().get_state_from_id(moved_in);
    ASSERT_TRUE(gone && moved);
    EXPECT_EQ(gone->pair_state, "locally_deleted");
    EXPECT_EQ(moved->pair_state, "locally_moved");
    EXPECT_EQ(moved->local_path, "ws/other.txt");
}

TEST_F(LocalScan, ManyNewFilesInAFolderEachGetTheirOwnDigestAndId)
{
    // Enough files in one folder that they are read on several threads, among
    // them a file moved in with its id and a copy that kept the id.
    const qint64 moved_id = pair("ws/doc.txt")->id;
    const QString doc_ref = engine().local().get_remote_id("ws/sub/b.txt");
    QDir().mkpath(abs("other/bulk"));
    ASSERT_TRUE(QFile::rename(abs("ws/doc.txt"), abs("other/bulk/f17.txt")));
    QHash<QString, QByteArray> contents;
    for (int i = 0; i < 64; ++i) {
        const QString rel = QStringLiteral("other/bulk/f%1.txt").arg(i);
        if (i == 17)
            continue;
        contents.insert(rel, QByteArray::number(i).repeated(i + 1));
        write(abs(rel), contents.value(rel));
    }
    ASSERT_TRUE(QFile::copy(abs("ws/sub/b.txt"), abs("other/bulk/f40.txt.copy")));
    m_setup->set_remote_id("other/bulk/f40.txt.copy", doc_ref);
    contents.insert("other/bulk/f40.txt.copy", "bee");
    start();

    const auto moved = pair("other/bulk/f17.txt");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->id, moved_id);
    EXPECT_EQ(moved->pair_state, "locally_moved");
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        const auto found = pair(it.key());
        ASSERT_TRUE(found) << it.key().toStdString();
        EXPECT_EQ(found->pair_state, "locally_created") << it.key().toStdString();
        EXPECT_EQ(found->local_digest,
            QString::fromLatin1(
                QCryptographicHash::hash(it.value(), QCryptographicHash::Md5).toHex()))
            << it.key().toStdString();
    }
    EXPECT_EQ(m_setup->get_remote_id("other/bulk/f40.txt.copy"), "");
    EXPECT_EQ(state("ws/sub/b.txt"), "synchronized");
}

TEST_F(LocalScan, ScanEndedByAStopIsResumedByTheNextStart)
{
    // Enough new files that the stop comes while the scan still runs.
    for (int i = 0; i < 3000; ++i)
        write(abs(QStringLiteral("ws/many/f%1.txt").arg(i)), QByteArray::number(i));
    engine().start();
    engine().stop();
    if (watcher()->get_metrics().value("last_local_scan_time").toLongLong() >= 0)
        GTEST_SKIP() << "the scan ended before the stop";
    EXPECT_TRUE(engine().queue_manager().is_paused());

    start();
    EXPECT_FALSE(engine().queue_manager().is_paused());
    EXPECT_EQ(state("ws/many/f2999.txt"), "locally_created");
}

TEST_F(LocalScan, NewRowsThatCannotBeWrittenTogetherAreWrittenOneByOne)
{
    // The new rows of a folder are written together; when that write fails,
    // each row is written alone, and only the one that fails alone (here the
    // first, f0.txt) waits for the next scan.
    for (int i = 0; i < 40; ++i)
        write(abs(QStringLiteral("other/f%1.txt").arg(i)), QByteArray::number(i));
    std::atomic<int> together { 0 };
    std::atomic<int> alone { 0 };
    {
        dao::ScopedFaultHook hook([&](const QString&, const QString& sql) {
            if (!sql.startsWith("INSERT INTO States (last_local_updated"))
                return 0;
            if (sql.contains("?1,"))
                return together.fetch_add(1) == 0 ? SQLITE_IOERR : 0;
            // Every attempt of the first row's own insert.
            return together.load() > 0 && alone.fetch_add(1) < dao::AutoRetryCursor::MAX_ATTEMPTS
                ? SQLITE_IOERR
                : 0;
        });
        start();
    }
    // f0's attempts, then at least the other rows of the failed statement.
    EXPECT_GT(alone.load(), dao::AutoRetryCursor::MAX_ATTEMPTS);
    EXPECT_EQ(state("other/f0.txt"), "none");
    for (int i = 1; i < 40; ++i)
        EXPECT_EQ(state(QStringLiteral("other/f%1.txt").arg(i)), "locally_created") << i;
    EXPECT_EQ(db().get_local_children("other").size(), 39);

    engine().stop();
    start();
    EXPECT_EQ(state("other/f0.txt"), "locally_created");
    EXPECT_EQ(db().get_local_children("other").size(), 40);
}

TEST_F(LocalScan, MoveThatCannotBeLookedUpDeletesNothing)
{
    // The look-up of a moved file's server id fails: the file waits for the
    // next scan, and its old pair is not taken for deleted meanwhile.
    const qint64 id = pair("ws/doc.txt")->id;
    ASSERT_TRUE(QFile::rename(abs("ws/doc.txt"), abs("other/doc.txt")));
    {
        dao::ScopedFaultHook hook([](const QString&, const QString& sql) {
            return sql == "SELECT * FROM States WHERE remote_ref = ? LIMIT 1" ? SQLITE_IOERR : 0;
        });
        start();
    }
    EXPECT_EQ(db().get_state_from_id(id)->pair_state, "synchronized");

    engine().stop();
    start();
    EXPECT_EQ(db().get_state_from_id(id)->local_path, "other/doc.txt");
    EXPECT_EQ(db().get_state_from_id(id)->pair_state, "locally_moved");
}

TEST_F(LocalScan, QueuePausedByTheUserStaysPaused)
{
    engine().queue_manager().suspend();
    start();
    EXPECT_TRUE(engine().queue_manager().is_paused());
}

} // namespace
} // namespace qferrow
