// The single-instance lock against real processes: a live child holding the
// lock, a reused PID, a PID with no process, garbage and undeletable files.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "qferrow/exceptions.h"
#include "qferrow/pid_lock_file.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::TempHome;

namespace {

// Decimal digits without a line end, which is the exact content the lock is expected to write, so
// a byte comparison fails on even one extra character.
QByteArray own_pid()
{
    return QByteArray::number(QCoreApplication::applicationPid());
}

// A file that cannot be opened reads as "<missing>" and not as an empty array, so a failed
// comparison tells an absent lock file from an empty one.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// ReadWrite opens the file without truncating it, so only the time changes. A failed ASSERT leaves
// this helper alone: the calling test is marked as failed but goes on.
void set_mtime(const QString& path, const QDateTime& when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

// A child process that lives until the test ends.
class Child
{
public:
    Child()
    {
        // The 60 seconds also bound the child's life if the test process dies before the
        // destructor can run.
        m_process.start(QStringLiteral("sleep"), { QStringLiteral("60") });
        // The PID is valid only once the process has started, so the constructor blocks for up to
        // 10 seconds. The result is kept for the test to assert, since gtest's ASSERT macros
        // cannot be used in a constructor.
        m_started = m_process.waitForStarted(10000);
    }
    ~Child()
    {
        m_process.kill();
        // Waiting after the kill lets QProcess reap the child, so neither a running process nor a
        // zombie is left behind.
        m_process.waitForFinished(10000);
    }
    bool started() const { return m_started; }
    // Meaningful only while the child runs: QProcess gives 0 for a process that is not running, so
    // tests assert started() first.
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    bool m_started = false;
};

} // namespace

TEST(PidLockFile, TakesAndReleasesTheLock)
{
    TempHome home;
    PidLockFile lock(home.path(), QStringLiteral("qt"));
    EXPECT_EQ(lock.path(), home.file("qmferrow_qt.pid"));
    // Building the object takes nothing; the lock is held only after lock() returns no PID.
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.lock(), std::nullopt);
    EXPECT_TRUE(lock.locked());
    EXPECT_EQ(read(lock.path()), own_pid()); // no line end
    // Hidden entries are counted too, so a temporary file with a leading dot would also make the
    // count exceed the one lock file.
    EXPECT_EQ(
        QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // nothing left aside

    EXPECT_EQ(lock.refresh_lock(), std::nullopt);
    EXPECT_EQ(read(lock.path()), own_pid());
    lock.unlock();
    EXPECT_FALSE(QFileInfo::exists(lock.path()));
    lock.unlock(); // a missing file is fine

    // An object that did not take the lock never deletes the file.
    home.write("qmferrow_qt.pid", own_pid());
    // The file holds this very process's PID, so its content alone would pass for ours. Ownership
    // must come from a successful lock() on the same object.
    PidLockFile other(home.path(), QStringLiteral("qt"));
    other.unlock();
    EXPECT_TRUE(QFileInfo::exists(other.path()));
}

TEST(PidLockFile, LiveChildHoldsTheLock)
{
    Child child;
    ASSERT_TRUE(child.started());
    // Without a live process the PID would count as stale, and the checks below would exercise the
    // wrong path.
    ASSERT_TRUE(process_exists(child.pid()));
    TempHome home;
    // The line end checks that a PID is still read with one after it, and later tells an untouched
    // file from one rewritten with bare digits.
    const QString path = home.write("qmferrow_qt.pid", QByteArray::number(child.pid()) + "\n");

    PidLockFile lock(home.path(), QStringLiteral("qt"));
    // Both check_running() and lock() run under this capture, yet a single warning is expected
    // from the pair.
    LogCapture logs;
    EXPECT_EQ(lock.check_running(), child.pid());
    EXPECT_EQ(lock.lock(), child.pid());
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(logs.count(spdlog::level::warn,
                  "qt process with PID " + std::to_string(child.pid()) + " already running"),
        1);
    // This object does not hold the lock, so refreshing must not put its own PID over the child's.
    lock.refresh_lock();
    EXPECT_EQ(read(path), QByteArray::number(child.pid()) + "\n"); // untouched

    // The same PID, but the process started after the file was written: a reused PID.
    set_mtime(path, QDateTime::currentDateTimeUtc().addSecs(-3600));
    // The file now looks an hour old while the child is only seconds old, so the child cannot be
    // its writer and the lock is taken.
    EXPECT_EQ(lock.lock(), std::nullopt);
    EXPECT_EQ(read(path), own_pid());
}

TEST(PidLockFile, StaleAndInvalidFilesAreReplaced)
{
    // A number that names no process is removed as merely old. Content that gives no number is
    // also reported as invalid and removed as empty, so the message decides which warning count is
    // expected. To POSIX kill(), -1 addresses a whole set of processes, so it must not pass for a
    // running instance.
    const std::pair<QByteArray, const char*> cases[] = {
        { "2147483647", "Removed old PID file" }, // no such process
        { "-1", "Removed old PID file" }, // never one process
        { "", "Removed old empty PID file" },
        { "not a pid", "Removed old empty PID file" },
        { "\xff\xfe garbage", "Removed old empty PID file" },
    };
    for (const auto& [content, message] : cases) {
        // Each case needs a fresh folder, because a successful lock leaves a file with this
        // process's PID.
        TempHome home;
        const QString path = home.write("qmferrow_qt.pid", content);
        LogCapture logs;
        PidLockFile lock(home.path(), QStringLiteral("qt"));
        EXPECT_EQ(lock.lock(), std::nullopt) << content.toStdString();
        EXPECT_EQ(read(path), own_pid());
        EXPECT_EQ(logs.count(spdlog::level::info, message), 1) << content.toStdString();
        // Building a std::string makes this a comparison of text; two const char pointers would be
        // compared by address.
        const bool numeric = message == std::string("Removed old PID file");
        EXPECT_EQ(
            logs.count(spdlog::level::warn, "The PID file has invalid data"), numeric ? 0 : 1);
    }
}

TEST(PidLockFile, FileThatCannotBeReplacedIsAnError)
{
    // A folder in the file's place can be neither read, removed nor written.
    TempHome home;
    // The file inside keeps the folder from being empty, so a plain folder removal fails as well.
    home.write("qmferrow_qt.pid/keep", "x");
    PidLockFile lock(home.path(), QStringLiteral("qt"));
    LogCapture logs;
    EXPECT_THROW(lock.lock(), OSError);
    EXPECT_FALSE(lock.locked());
    // The failed removal is logged first and does not end the attempt; the exception comes when
    // the PID cannot be written either.
    EXPECT_GE(logs.count(spdlog::level::warn, "Failed to remove empty stalled PID file"), 1);

    // Here nothing is in the way, but the parent folder does not exist, so the file cannot be
    // created.
    PidLockFile nowhere(home.file("missing-folder"), QStringLiteral("qt"));
    EXPECT_THROW(nowhere.lock(), OSError);
}

TEST(PidLockFile, StaleFileThatCannotBeRemovedIsOverwritten)
{
    // Root removes files from read-only folders: the lock runs as a normal user.
    TempHome home;
    const QString path = home.write("locked/qmferrow_qt.pid", "2147483647");
    // Other users need to pass through the home folder to reach the locked one inside it.
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    // The body reports through its returned text, with an empty string for success, so a failure
    // shows its reason in the comparison.
    EXPECT_EQ(qferrow::testing::run_unprivileged(
                  [&]() -> std::string {
                      // Mode 0555 stops entries from being added to or removed from the folder.
                      // Overwriting an existing file depends on the file's own mode, so that way
                      // stays open.
                      if (::chmod(QFile::encodeName(home.file("locked")).constData(), 0555) != 0)
                          return "chmod";
                      PidLockFile lock(home.file("locked"), QStringLiteral("qt"));
                      LogCapture logs;
                      if (lock.lock() != std::nullopt)
                          return "lock() saw a running instance";
                      ::chmod(QFile::encodeName(home.file("locked")).constData(), 0755);
                      // The folder is writable again before these last checks, so returning early
                      // from them does not leave it read-only.
                      if (read(path) != own_pid())
                          return "not overwritten: " + read(path).toStdString();
                      if (logs.count(spdlog::level::warn, "Failed to remove stalled PID file") < 1)
                          return "no warning";
                      return "";
                  },
                  { home.path() }),
        "");
}
