// The server ids kept in extended attributes: where they live, what writing
// them leaves unchanged, removal and the clean-up of a whole tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"
#include "support/log_capture.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

using Attributes = LocalClientTest;

// A path that cannot be read gives the zeroed struct's time, 0 seconds, so a check against
// 1500000000 fails instead of comparing garbage.
timespec mtime_of(const QString& path)
{
    struct stat st
    {
    };
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtim;
}

void set_old_times(const QString& path)
{
    // The first entry is the access time, the second the modification time. The odd nanoseconds
    // expose a restore with less precision: cut to microseconds, 123456789 would come back as
    // 123456000.
    const timespec times[2] { { 1500000000, 123456789 }, { 1500000000, 123456789 } };
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

} // namespace

TEST_F(Attributes, StoredInTheUserNamespace)
{
    write("doc.txt");
    client.set_remote_id("doc.txt", QString("defaultSyncRootFolderItemFactory#default#abc"));
    EXPECT_EQ(raw_xattr(path("doc.txt"), "user.qferrow"),
        QByteArray("defaultSyncRootFolderItemFactory#default#abc"));
    EXPECT_EQ(client.get_remote_id("doc.txt"), "defaultSyncRootFolderItemFactory#default#abc");

    client.set_root_id(QString("https://server/|alice|device|engine"));
    EXPECT_EQ(
        raw_xattr(root(), "user.qferrowroot"), QByteArray("https://server/|alice|device|engine"));
    // The client takes the attribute name without the "user." prefix, while raw_xattr needs the
    // full name.
    EXPECT_EQ(LocalClient::get_path_remote_id(root(), "qferrowroot"), client.get_root_id());
    EXPECT_EQ(client.get_remote_id(""), ""); // the root's own id is another attribute
}

TEST_F(Attributes, TextIsStoredNfcAndReadDroppingInvalidBytes)
{
    write("doc.txt");
    const QString decomposed
        = QString::fromUtf8("e\xcc\x81t\xc3\xa9"); // "e" + combining acute, "é"
    // Text passed as a QString is composed first: the six bytes 65 cc 81 74 c3 a9 become the five
    // bytes c3 a9 74 c3 a9.
    client.set_remote_id("doc.txt", decomposed);
    EXPECT_EQ(raw_xattr(path("doc.txt"), "user.qferrow"), QByteArray("\xc3\xa9t\xc3\xa9"));

    // A QByteArray is stored byte for byte; invalid parts go only on reading. ff is never valid,
    // c3 lacks its continuation byte but the "(" after it stays, and e2 82 is a three-byte
    // sequence cut short, which leaves "ab(cd".
    client.set_remote_id("doc.txt", QByteArray("ab\xff\xc3(cd\xe2\x82"));
    EXPECT_EQ(raw_xattr(path("doc.txt"), "user.qferrow"), QByteArray("ab\xff\xc3(cd\xe2\x82"));
    EXPECT_EQ(client.get_remote_id("doc.txt"), "ab(cd");
    EXPECT_EQ(decode_attribute_value("\xed\xa0\x80ok\xf0\x9f\x98\x80\xc0\xaf"),
        QString::fromUtf8("ok\xf0\x9f\x98\x80")); // surrogates and overlong forms dropped
}

TEST_F(Attributes, WritingKeepsTimesAndTheReadOnlyState)
{
    const QString file = write("ro/doc.txt");
    ::chmod(QFile::encodeName(file).constData(), 0440);
    set_old_times(file);
    // The folder's time has to be set after the file exists, since creating an entry updates the
    // folder's modification time.
    set_old_times(path("ro"));
    // The first pass creates each attribute and the second replaces it, so both kinds of write
    // must keep times and mode.
    for (int i = 0; i < 2; ++i) {
        client.set_remote_id("ro/doc.txt", QString("id-%1").arg(i));
        client.set_remote_id("ro", QString("folder-%1").arg(i));
    }
    EXPECT_EQ(client.get_remote_id("ro/doc.txt"), "id-1");
    EXPECT_EQ(mtime_of(file).tv_sec, 1500000000);
    EXPECT_EQ(mtime_of(file).tv_nsec, 123456789);
    EXPECT_EQ(mtime_of(path("ro")).tv_sec, 1500000000);
    EXPECT_EQ(mode_of(file), 0440u);

    // A missing item: nothing written, nothing raised.
    client.set_remote_id("gone.txt", QString("x"));
    EXPECT_FALSE(QFileInfo::exists(path("gone.txt")));
}

TEST_F(Attributes, RemovingAMissingAttributeIsSilent)
{
    const QString file = write("doc.txt");
    // These three calls need no expectation: an exception leaving any of them would fail the test.
    client.remove_remote_id("doc.txt");
    client.remove_remote_id("no-such-item.txt");
    client.remove_root_id();

    client.set_remote_id("doc.txt", QString("x"));
    ::chmod(QFile::encodeName(file).constData(), 0440);
    client.remove_remote_id("doc.txt");
    EXPECT_FALSE(raw_xattr(file, "user.qferrow"));
    EXPECT_EQ(mode_of(file), 0440u);

    // With cleanup the item is left writable.
    client.set_remote_id("doc.txt", QString("x"));
    client.remove_remote_id("doc.txt", "qferrow", true);
    EXPECT_FALSE(raw_xattr(file, "user.qferrow"));
    EXPECT_EQ(mode_of(file) & 0200u, 0200u);
}

TEST_F(Attributes, CleanTheWholeTree)
{
    write("a.txt");
    write("folder/b.txt");
    write("folder/deeper/c.txt");
    write(".hidden/d.txt");
    for (const QString ref :
        { "a.txt", "folder", "folder/b.txt", "folder/deeper/c.txt", ".hidden/d.txt" })
        client.set_remote_id(ref, QString("id"));
    // The empty ref is the root itself, which now carries two attributes: its item id and the root
    // marker. The clean-up below removes only the marker.
    client.set_remote_id("", QString("root-id"));
    client.set_root_id(QString("marker"));
    ::chmod(QFile::encodeName(path("folder/b.txt")).constData(), 0440);
    // A link back up the tree must not send the walk round in circles.
    ASSERT_TRUE(QFile::link(root(), path("folder/loop")));
    LogCapture logs;

    client.clean_xattr_root();
    for (const QString ref : { "a.txt", "folder", "folder/b.txt", "folder/deeper/c.txt" })
        EXPECT_EQ(client.get_remote_id(ref), "") << ref.toStdString();
    EXPECT_EQ(client.get_root_id(), "");
    EXPECT_EQ(client.get_remote_id(""), "root-id");
    EXPECT_EQ(client.get_remote_id(".hidden/d.txt"), "id"); // ignored items are left alone
    // The file was 0440 before the clean-up, so the owner's write bit shows that it was unlocked
    // and, as with cleanup above, not locked again.
    EXPECT_EQ(mode_of(path("folder/b.txt")) & 0200u, 0200u);
}
