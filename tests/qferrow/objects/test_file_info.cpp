// The local file record on a real temporary folder: NFC renames, sizes, digests.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "qferrow/client/local/file_info.h"
#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::TempHome;

namespace {

// Both names look the same on screen but differ as text: this one takes 10 bytes in UTF-8, the
// composed one below takes 9. A file system that does not normalise names can hold both in one
// folder.
const QString NFD_NAME = QString::fromUtf8("cafe\xcc\x81.txt"); // "e" + combining acute
const QString NFC_NAME = QString::fromUtf8("caf\xc3\xa9.txt");

// Returns a marker when the file cannot be opened, so that a lost file is not mistaken for an
// empty one.
QByteArray content(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden entries are listed too, so a leftover under a dotted name would make a comparison fail.
// Sorting makes the result independent of the order of the folder.
QStringList entries(const QString& folder)
{
    QStringList names
        = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort();
    return names;
}

} // namespace

TEST(FileInfo, BuildingRenamesANonNfcNameOnDisk)
{
    if (MAC)
        GTEST_SKIP() << "macOS normalises names itself: nothing is renamed";
    TempHome home;
    home.write("docs/" + NFD_NAME, "hello");
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

    // The constructor itself does the rename. It receives the decomposed name, and the record must
    // then describe the file under its new name, with the time passed in kept as it is.
    const FileInfo info(home.path(), "docs/" + NFD_NAME, false, mtime);

    EXPECT_EQ(info.path, "docs/" + NFC_NAME);
    EXPECT_EQ(info.filepath, home.path() + "/docs/" + NFC_NAME);
    EXPECT_EQ(info.name, NFC_NAME);
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.last_modification_time, mtime);
    EXPECT_EQ(entries(home.file("docs")), QStringList({ NFC_NAME }));
    EXPECT_EQ(content(info.filepath), "hello");
}

TEST(FileInfo, ATwinWithTheNfcNameIsNeverReplaced)
{
    if (MAC)
        GTEST_SKIP() << "macOS cannot hold both spellings in one folder";
    TempHome home;
    home.write(NFD_NAME, "decomposed");
    home.write(NFC_NAME, "composed");

    const FileInfo info(home.path(), NFD_NAME, false, QDateTime::currentDateTimeUtc());

    // Both files are left as they were; the record describes the file it was
    // built for, under its own name.
    QStringList expected { NFC_NAME, NFD_NAME };
    expected.sort();
    EXPECT_EQ(entries(home.path()), expected);
    EXPECT_EQ(content(home.file(NFD_NAME)), "decomposed");
    EXPECT_EQ(content(home.file(NFC_NAME)), "composed");
    EXPECT_EQ(info.path, NFD_NAME);
    EXPECT_EQ(info.filepath, home.file(NFD_NAME));
    // The size tells which twin was read: "decomposed" has 10 bytes and "composed" has 8.
    EXPECT_EQ(info.size, 10);
}

TEST(FileInfo, SizesAndLogForm)
{
    TempHome home;
    home.write("sub/a.bin", "12345");
    QDir(home.path()).mkpath("folder");
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // A size given in the options replaces the one on disk for a file, 12 instead of 5, but a
    // folder stays at 0 whatever is given. Without the option the size is read from disk, and a
    // missing file counts as 0 without an error.
    FileInfoOptions twelve;
    twelve.size = 12;
    EXPECT_EQ(FileInfo(home.path(), "folder", true, now, twelve).size, 0);
    EXPECT_EQ(FileInfo(home.path(), "sub/a.bin", false, now, twelve).size, 12);
    EXPECT_EQ(FileInfo(home.path(), "sub/a.bin", false, now).size, 5);
    EXPECT_EQ(FileInfo(home.path(), "missing.bin", false, now).size, 0);

    FileInfoOptions ref;
    ref.remote_ref = "fs#default#uid";
    const FileInfo info(home.path(), "sub/a.bin", false, now, ref);
    // The boolean is written with a capital letter, False, and the full path is the root joined to
    // the relative path.
    EXPECT_EQ(repr(info),
        QStringLiteral("FileInfo<path='sub/a.bin', filepath='%1/sub/a.bin', "
                       "name='a.bin', folderish=False, size=5, "
                       "remote_ref='fs#default#uid'>")
            .arg(home.path()));
}

TEST(FileInfo, DigestOnEveryCall)
{
    TempHome home;
    home.write("a.txt", "hello");
    int calls = 0;
    FileInfoOptions options;
    options.digest_callback = [&calls](const QString&) { ++calls; };
    const FileInfo info(home.path(), "a.txt", false, QDateTime::currentDateTimeUtc(), options);

    // With no argument the digest is MD5; a name passed in selects another algorithm for that
    // call.
    EXPECT_EQ(info.get_digest(), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(calls, 2); // one block, then the end
    EXPECT_EQ(info.get_digest("sha256"),
        "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");

    // Nothing is cached: a changed file gives a new digest.
    home.write("a.txt", "");
    EXPECT_EQ(info.get_digest(), "d41d8cd98f00b204e9800998ecf8427e");

    QFile::remove(home.file("a.txt"));
    // A file that cannot be read gives a marker text instead of an error. An unknown algorithm
    // does throw, even though the file is gone as well.
    EXPECT_EQ(info.get_digest(), "TO_COMPUTE");
    EXPECT_THROW(info.get_digest("no-such-hash"), UnknownDigest);
}
