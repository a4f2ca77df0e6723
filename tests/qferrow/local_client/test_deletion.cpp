// Deleting items: the trash, the permanent deletion it falls back on, items
// that resist, read-only folders and symbolic links that must not be followed.
#include <QStorageInfo>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fixture.h"
#include "support/log_capture.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

using Deletion = LocalClientTest;

// A trash that takes nothing (a volume without one, a full disk...).
class RefusingTrashClient : public LocalClient
{
public:
    using LocalClient::LocalClient;
    // Throws on each call, so delete_ has to take its fallback path. The method is const like the
    // one it overrides, which is why the counter is mutable.
    void trash(const QString& path) const override
    {
        // Counted before the throw, so a refused call still shows in the counter.
        ++calls;
        throw OSError(EXDEV, "No trash on this volume", path);
    }
    mutable int calls = 0;
};

// The immutable flag: not even root may remove the file while it is set.
class Immutable
{
public:
    // A failure to set the flag does not throw. The caller has to ask set() and skip the test when
    // it is false.
    explicit Immutable(const QString& path)
        : m_path(path)
    {
        m_set = flag(true);
    }
    // Clears the flag only if this object set it. It runs when the test body ends, by a skip or a
    // failed assertion too, and so before the fixture cleans up: a file left immutable could not
    // be removed with the temporary folder.
    ~Immutable()
    {
        if (m_set)
            flag(false);
    }
    bool set() const { return m_set; }

private:
    // Reads the inode flags, changes one bit and writes them back. Returns false if the open or
    // either ioctl fails, for instance on a volume without such flags or in a process without the
    // capability.
    bool flag(bool on) const
    {
        // A read-only descriptor is enough for these ioctls, and O_NONBLOCK keeps the open from
        // waiting.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // The other flags are kept as read: 0x80000 becomes 0x80010 when the immutable bit is
            // turned on, and 0x80000 again when it is turned off.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QString m_path;
    bool m_set = false;
};

// QFileInfo::exists follows links and says false for a dangling one, so the link itself is looked
// for as well. Without this a link left behind would pass for deleted.
bool lexists(const QString& path)
{
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

// Deleting a ref that does not exist returns quietly both ways, and delete_ finds this out before
// it turns to the trash: the counter stays at 0.
TEST_F(Deletion, MissingItemIsNothingToDo)
{
    RefusingTrashClient refusing(root());
    refusing.delete_("nothing-here.txt");
    EXPECT_EQ(refusing.calls, 0);
    client.delete_final("nothing-here.txt");
}

// The trash of the test only, not the user's: Qt puts an item of the home
// volume in the trash under XDG_DATA_HOME. The working folder is the test's
// too, to see that nothing lands there.
class TrashTest : public LocalClientTest
{
protected:
    void SetUp() override
    {
        LocalClientTest::SetUp();
        // GTEST_SKIP in the base SetUp only leaves that function, so a skip has to be checked for
        // here before going on.
        if (IsSkipped())
            return;
        if (QStorageInfo(home.path()) != QStorageInfo(QDir::home()))
            GTEST_SKIP()
                << "the temporary folder is not on the home volume: its trash is out of reach";
        QDir().mkpath(home.file("cwd"));
        QDir::setCurrent(home.file("cwd"));
    }
    // Also runs after a skipped SetUp. That does no harm, as both saved values are taken when the
    // object is built and not in SetUp.
    void TearDown() override
    {
        QDir::setCurrent(m_cwd);
        // A null value means the variable was not set at all, which differs from set but empty:
        // the first is unset again, the second is put back as it was.
        if (m_data.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_data);
    }
    void use_data_home(const QString& folder)
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder));
    }

private:
    QString m_cwd = QDir::currentPath();
    QByteArray m_data = qgetenv("XDG_DATA_HOME");
};

// The parent folder is read-only (0550), so the move to the trash needs it writable for a moment
// and its mode put back afterwards.
TEST_F(TrashTest, ToTheUsersTrashEvenWhenItsFolderIsMissing)
{
    use_data_home(home.file("fresh/data")); // does not exist yet
    write("ro/doc.txt", "x");
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    client.delete_("ro/doc.txt");

    EXPECT_FALSE(QFileInfo::exists(path("ro/doc.txt")));
    // Below the data folder, the trash keeps the items themselves in Trash/files. The content is
    // compared to show that the item was moved there and not deleted.
    EXPECT_EQ(read_all(home.file("fresh/data/Trash/files/doc.txt")), "x");
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_TRUE(QDir(home.file("cwd")).isEmpty());
}

TEST_F(TrashTest, NoUsableTrashIsAnErrorNotTheWorkingFolder)
{
    // A data folder that cannot exist: Qt would use the working folder as the trash.
    home.write("plain-file", "x");
    // "plain-file" is a regular file, so no folder can be created below it and the trash has no
    // place to go.
    use_data_home(home.file("plain-file/data"));
    write("doc.txt", "x");
    // trash() is called directly: through delete_, the permanent fallback could hide the error.
    EXPECT_THROW(client.trash(path("doc.txt")), OSError);
    EXPECT_EQ(read_all(path("doc.txt")), "x");
    EXPECT_FALSE(QFileInfo::exists(home.file("cwd/files/doc.txt")));
}

// A file and a folder with content, both in a read-only parent, go through delete_ with a trash
// that always refuses. The fallback must deal with the file's own mode, 0440, as well as the
// parent's, 0550.
TEST_F(Deletion, TrashRefusedFallsBackOnAPermanentDelete)
{
    RefusingTrashClient refusing(root());
    write("ro/doc.txt", "x");
    write("ro/folder/inner.txt", "y");
    ::chmod(QFile::encodeName(path("ro/doc.txt")).constData(), 0440);
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    LogCapture logs;

    refusing.delete_("ro/doc.txt");
    refusing.delete_("ro/folder");
    // One call for each item: the trash was tried first both times.
    EXPECT_EQ(refusing.calls, 2);
    EXPECT_FALSE(lexists(path("ro/doc.txt")));
    EXPECT_FALSE(lexists(path("ro/folder")));
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_EQ(logs.count(spdlog::level::warn,
                  "Trash not possible, deleting permanently " + path("ro/doc.txt").toStdString()),
        1);
}

// One immutable file sits among items that can go. The deletion must go on past it, empty the
// read-only subfolder too, and raise the error only at the end.
TEST_F(Deletion, PermanentDeleteGoesPastAnUndeletableFileAndRaisesItsError)
{
    write("tree/a.txt");
    write("tree/b-stuck.txt");
    write("tree/sub/c.txt");
    write("tree/ro-sub/d.txt");
    ::chmod(QFile::encodeName(path("tree/ro-sub/d.txt")).constData(), 0440);
    ::chmod(QFile::encodeName(path("tree/ro-sub")).constData(), 0550);
    Immutable stuck(path("tree/b-stuck.txt"));
    if (!stuck.set())
        GTEST_SKIP() << "this volume or process cannot make a file immutable";

    try {
        client.delete_final("tree");
        FAIL() << "OSError expected";
    } catch (const OSError& error) {
        // The error must be the stuck file's own EPERM. Removing "tree" cannot work either, since
        // it is not empty, but that follow-up failure must not take the place of the cause.
        EXPECT_EQ(error.errnum(), EPERM);
        EXPECT_EQ(error.filename(), path("tree/b-stuck.txt"));
    }
    // Only the stuck file is left, so its siblings and both subfolders were removed despite the
    // failure.
    EXPECT_EQ(QDir(path("tree")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList { "b-stuck.txt" });
}

TEST_F(Deletion, WhenTrashAndPermanentDeleteFailTheErrorIsMarked)
{
    RefusingTrashClient refusing(root());
    write("ro/stuck.txt");
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    Immutable stuck(path("ro/stuck.txt"));
    if (!stuck.set())
        GTEST_SKIP() << "this volume or process cannot make a file immutable";
    LogCapture logs;
    try {
        refusing.delete_("ro/stuck.txt");
        FAIL() << "TrashIssueError expected";
    } catch (const TrashIssueError& error) {
        // The number comes from the permanent delete (EPERM), not from the trash, which had failed
        // with EXDEV.
        EXPECT_EQ(error.errnum(), EPERM);
    }
    EXPECT_TRUE(QFileInfo::exists(path("ro/stuck.txt")));
    // The parent gets its read-only mode back even when the deletion fails.
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_TRUE(logs.contains("Cannot delete " + path("ro/stuck.txt").toStdString()));
}

// Four links are removed: one to a file, one to a folder, a dangling one, and one met while
// deleting a tree. The targets are read-only, so a deletion that followed a link would have to
// change their modes first, and the last two checks would show it.
TEST_F(Deletion, SymbolicLinksAreRemovedNeverFollowed)
{
    const QString outside = home.write("outside/keep.txt", "keep");
    ::chmod(QFile::encodeName(outside).constData(), 0440);
    ::chmod(QFile::encodeName(home.file("outside")).constData(), 0550);
    write("tree/own.txt");
    ASSERT_TRUE(QFile::link(home.file("outside"), path("tree/to-folder")));
    ASSERT_TRUE(QFile::link(outside, path("file-link")));
    ASSERT_TRUE(QFile::link(home.file("outside"), path("folder-link")));
    ASSERT_TRUE(QFile::link(home.file("gone"), path("dangling")));

    RefusingTrashClient refusing(root());
    // This link goes through the refused trash and its fallback, the others straight through the
    // permanent delete.
    refusing.delete_("file-link");
    client.delete_final("folder-link");
    client.delete_final("dangling");
    client.delete_final("tree");

    // QDir::System makes the listing include dangling links. Without it a leftover "dangling"
    // would go unnoticed.
    EXPECT_TRUE(
        QDir(root()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_EQ(read_all(outside), "keep");
    // Not even made writable on the way.
    EXPECT_EQ(mode_of(outside), 0440u);
    EXPECT_EQ(mode_of(home.file("outside")), 0550u);
}

// The empty ref stands for the base folder itself. Its read-only subfolder has to be opened up
// before the content can go.
TEST_F(Deletion, TheRootItselfCanBeDeletedForGood)
{
    write("a/b/c.txt");
    ::chmod(QFile::encodeName(path("a")).constData(), 0550);
    client.delete_final("");
    EXPECT_FALSE(QFileInfo::exists(root()));
}
