// Creating, renaming and moving items: name clashes, letter-case renames,
// read-only items and folders, the case-sensitivity probe and file dates.
#include <gtest/gtest.h>

#include "fixture.h"
#include "qferrow/path_utils.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

using Changes = LocalClientTest;

// A volume that sees "a" and "A" as one name, as macOS and Windows do by default.
class CaseInsensitiveClient : public LocalClient
{
public:
    using LocalClient::LocalClient;
    bool is_case_sensitive() const override { return false; }
};

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST_F(Changes, MakeFolderAndNewFileRefuseExistingNames)
{
    EXPECT_EQ(client.make_folder("", "Docs"), "Docs");
    EXPECT_EQ(client.make_folder("Docs", "a:b|c"), "Docs/a:b-c");
    EXPECT_TRUE(QFileInfo(path("Docs/a:b-c")).isDir());
    EXPECT_THROW(client.make_folder("", "Docs"), DuplicationDisabledError);

    const NewFile file = client.get_new_file("Docs", "report.txt");
    EXPECT_EQ(file.ref, "Docs/report.txt");
    EXPECT_EQ(file.os_path, path("Docs/report.txt"));
    EXPECT_FALSE(QFileInfo::exists(file.os_path)); // nothing is created
    write("Docs/report.txt");
    EXPECT_THROW(client.get_new_file("Docs", "report.txt"), DuplicationDisabledError);

    // A read-only parent is writable for the creation only.
    ::chmod(QFile::encodeName(path("Docs")).constData(), 0550);
    EXPECT_EQ(client.make_folder("Docs", "sub"), "Docs/sub");
    EXPECT_EQ(mode_of(path("Docs")), 0550u);
}

TEST_F(Changes, LetterCaseOnlyRename)
{
    write("folder/report.txt", "x");
    // This volume is case-sensitive: a plain rename.
    ASSERT_TRUE(client.is_case_sensitive());
    EXPECT_EQ(client.rename("folder/report.txt", "Report.txt").path, "folder/Report.txt");
    EXPECT_EQ(entries(path("folder")), QStringList { "Report.txt" });

    // Where the volume cannot tell the two names apart the item goes through
    // the download folder and ends under the new case in its own folder.
    const QString staging = home.file("staging");
    QDir().mkpath(staging);
    CaseInsensitiveClient insensitive(root(), {}, staging);
    ::chmod(QFile::encodeName(path("folder")).constData(), 0550);
    const FileInfo info = insensitive.rename("folder/Report.txt", "REPORT.txt");
    EXPECT_EQ(info.path, "folder/REPORT.txt");
    EXPECT_EQ(entries(path("folder")), QStringList { "REPORT.txt" });
    EXPECT_EQ(read_all(path("folder/REPORT.txt")), "x");
    EXPECT_TRUE(entries(staging).isEmpty());
    EXPECT_EQ(mode_of(path("folder")), 0550u);

    // Without a download folder the item waits in its own folder.
    CaseInsensitiveClient unstaged(root());
    EXPECT_EQ(unstaged.rename("folder/REPORT.txt", "report.txt").path, "folder/report.txt");
    EXPECT_EQ(entries(path("folder")), QStringList { "report.txt" });
    EXPECT_EQ(entries(root()), QStringList { "folder" });
}

TEST_F(Changes, LetterCaseRenameThatFailsComesBack)
{
    // On this volume another item may hold the new spelling: the second step
    // fails and the item returns to its name instead of staying in the staging folder.
    write("a.txt", "mine");
    write("A.txt", "other");
    const QString staging = home.file("staging");
    QDir().mkpath(staging);
    CaseInsensitiveClient insensitive(root(), {}, staging);
    EXPECT_THROW(insensitive.rename("a.txt", "A.txt"), DuplicationDisabledError);
    EXPECT_EQ(read_all(path("a.txt")), "mine");
    EXPECT_EQ(read_all(path("A.txt")), "other");
    EXPECT_TRUE(entries(staging).isEmpty());
}

TEST_F(Changes, RenameToItsOwnNameChangesNothing)
{
    write("same.txt", "x");
    const auto changed_before = QFileInfo(path("same.txt")).metadataChangeTime();
    const FileInfo info = client.rename("same.txt", "same.txt");
    EXPECT_EQ(info.path, "same.txt");
    EXPECT_EQ(QFileInfo(path("same.txt")).metadataChangeTime(), changed_before);
    EXPECT_EQ(entries(root()), QStringList { "same.txt" });
}

TEST_F(Changes, RenameAndMoveOntoAnExistingItemLeaveBothAlone)
{
    write("src/a.txt", "a");
    write("src/b.txt", "b");
    write("dst/a.txt", "other a");
    ::chmod(QFile::encodeName(path("src/a.txt")).constData(), 0440);
    ::chmod(QFile::encodeName(path("src")).constData(), 0550);
    ::chmod(QFile::encodeName(path("dst")).constData(), 0550);

    EXPECT_THROW(client.rename("src/a.txt", "b.txt"), DuplicationDisabledError);
    EXPECT_THROW(client.move("src/a.txt", "dst"), DuplicationDisabledError);
    EXPECT_THROW(client.move("src/a.txt", "dst", QString("a.txt")), DuplicationDisabledError);
    EXPECT_THROW(client.move("src/a.txt", "src"), DuplicationDisabledError); // the item itself

    EXPECT_EQ(read_all(path("src/a.txt")), "a");
    EXPECT_EQ(read_all(path("src/b.txt")), "b");
    EXPECT_EQ(read_all(path("dst/a.txt")), "other a");
    EXPECT_EQ(mode_of(path("src")), 0550u);
    EXPECT_EQ(mode_of(path("dst")), 0550u);
    EXPECT_EQ(mode_of(path("src/a.txt")), 0440u);
}

TEST_F(Changes, RenameKeepsTheFolderReadOnlyAndLeavesTheItemWritable)
{
    write("ro/a.txt", "a");
    ::chmod(QFile::encodeName(path("ro/a.txt")).constData(), 0440);
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    const FileInfo info = client.rename("ro/a.txt", "b.txt");
    EXPECT_EQ(info.path, "ro/b.txt");
    EXPECT_EQ(info.size, 1);
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    // The caller sets it from the server's rights; only write bits changed.
    EXPECT_EQ(mode_of(path("ro/b.txt")), 0440u | 0200u | (0020u & ~user_umask()));
}

TEST_F(Changes, MoveAReadOnlyFileOutOfAReadOnlyFolder)
{
    write("ro/a.txt", "a");
    mkdir("rw");
    ::chmod(QFile::encodeName(path("ro/a.txt")).constData(), 0440);
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    const unsigned rw_mode = mode_of(path("rw"));

    const FileInfo info = client.move("ro/a.txt", "rw", QString("moved.txt"));
    EXPECT_EQ(info.path, "rw/moved.txt");
    EXPECT_FALSE(QFileInfo::exists(path("ro/a.txt")));
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_EQ(mode_of(path("rw")), rw_mode);
    EXPECT_EQ(mode_of(path("rw/moved.txt")), 0440u);

    // Into a read-only folder, which is read-only again afterwards.
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    EXPECT_EQ(client.move("rw/moved.txt", "ro").path, "ro/moved.txt");
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_EQ(mode_of(path("ro/moved.txt")), 0440u);

    EXPECT_THROW(client.move("", "rw"), ValueError);
}

TEST_F(Changes, FailedMoveRelocksTheItemWhereItIs)
{
    // A folder cannot go inside itself: the rename fails after the unlocking.
    mkdir("ro/folder");
    ::chmod(QFile::encodeName(path("ro")).constData(), 0550);
    ::chmod(QFile::encodeName(path("ro/folder")).constData(), 0550);
    EXPECT_THROW(client.move("ro/folder", "ro/folder"), OSError);
    EXPECT_EQ(mode_of(path("ro")), 0550u);
    EXPECT_EQ(mode_of(path("ro/folder")), 0550u);
}

TEST_F(Changes, CaseProbeUsesTheSynchronisedFolderItself)
{
    // The system's temporary folder plays no part: pointing it nowhere
    // changes nothing (the probe used to fail there and answer "insensitive").
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(home.file("no-such-folder")));
    ::chmod(QFile::encodeName(root()).constData(), 0550);
    LocalClient fresh(root());
    const bool sensitive = fresh.is_case_sensitive();
    if (saved.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved);

    EXPECT_TRUE(sensitive);
    EXPECT_TRUE(entries(root()).isEmpty()); // the probe folder is gone
    EXPECT_EQ(mode_of(root()), 0550u);
    EXPECT_TRUE(fresh.is_case_sensitive()); // kept
}

TEST_F(Changes, FileDates)
{
    const QString file = write("dated.txt");
    client.change_file_date(file, QString("2020-01-02 03:04:05"), QString("2019-01-01 00:00:00"));
    const QDateTime expected = QDateTime::fromString("2020-01-02 03:04:05", "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(QFileInfo(file).lastModified(), expected);
    EXPECT_EQ(QFileInfo(file).lastRead(), expected);
    EXPECT_THROW(client.change_file_date(file, QString("yesterday")), ValueError);
    EXPECT_EQ(QFileInfo(file).lastModified(), expected);
}
