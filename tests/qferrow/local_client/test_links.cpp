// Symbolic links and special files below a local folder: ignored items that
// are never followed, read or written through, whatever they point to.
#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "support/log_capture.h"
#include "support/outside_tree.h"

namespace qferrow::testing {
namespace {

// Sets up a tree outside the local folder and a small one inside it. The tests put links between
// the two, then compare the outside tree with the snapshot taken at the start.
class LinksTest : public LocalClientTest
{
protected:
    void SetUp() override
    {
        LocalClientTest::SetUp();
        if (IsSkipped())
            return;
        outside = home.file("outside");
        home.write("outside/secret.txt", "secret");
        home.write("outside/dir/inner.txt", "inner");
        ::chmod(QFile::encodeName(outside + "/secret.txt").constData(), 0444);
        write("own.txt", "own");
        mkdir("own_dir");
        write("own_dir/x.txt", "x");
        // Taken last, after the outside files are written and made read-only, so that any later
        // difference comes from the client under test.
        before = snapshot_of(outside);
    }

    // Creates a link at ref, inside the local folder, pointing to target. symlink(2) does not
    // check the target, so a missing one works as well. The assertion only leaves this helper, not
    // the calling test.
    void link(const QString& ref, const QString& target) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(path(ref)).constData()),
            0);
    }

    QString outside;
    Snapshot before;
};

struct LinkCase
{
    const char* name;
    const char* target; // "@/" is the outside folder, "=/" the local folder itself
};

// Links to the folder's own content are in the table too: a link is ignored for being a link, not
// for leading outside.
const LinkCase LINK_CASES[] = {
    { "to an outside file", "@/secret.txt" },
    { "to an outside folder", "@/dir" },
    { "to the outside root", "@" },
    { "to an own file", "=/own.txt" },
    { "to an own folder", "=/own_dir" },
    { "to the local folder itself", "=" },
    { "dangling", "@/missing" },
};

// For each kind of link: create it, check that reading operations do not see it, check that
// changes through it are refused, then delete it and compare both trees with their state before.
TEST_F(LinksTest, LinksAreIgnoredItemsNeverFollowedNorWrittenThrough)
{
    int n = 0;
    for (const LinkCase& c : LINK_CASES) {
        SCOPED_TRACE(c.name);
        // A name of its own: each link is logged once.
        const QString name = QStringLiteral("link%1").arg(++n);
        QString target = QString::fromLatin1(c.target);
        // "@/dir" becomes the outside folder followed by "/dir", and "=/own.txt" the root followed
        // by "/own.txt". The result is an absolute target.
        target.replace(QLatin1Char('@'), outside).replace(QLatin1Char('='), root());
        // Taken before the link exists, since after its removal the folder must be back to this
        // state.
        Snapshot own_before = snapshot_of(root());
        own_before.erase(root());
        link(name, target);
        LogCapture logs;

        // Seen by nobody: listing, information, existence, digest.
        QStringList names;
        // Only the two ordinary items are listed, although the link is in the same folder.
        for (const FileInfo& child : client.get_children_info(QString()))
            names << child.name;
        EXPECT_EQ(names, (QStringList { "own.txt", "own_dir" }));
        // get_info throws for a link as it does for a missing item, while try_get_info and exists
        // answer without an error.
        EXPECT_THROW(client.get_info(name), NotFound);
        EXPECT_FALSE(client.try_get_info(name));
        EXPECT_FALSE(client.exists(name));
        // For the second case, link2 points to the outside "dir", so link2/inner.txt does exist
        // for a plain stat. The answer must still be no: the folders on the way are checked, not
        // just the last name.
        EXPECT_FALSE(client.exists(name + "/inner.txt"));
        EXPECT_FALSE(client.try_get_info(name + "/inner.txt"));
        EXPECT_TRUE(client.get_children_info(name).empty());
        // The digest gives its marker value instead of the hash of the target's content.
        EXPECT_EQ(compute_digest(path(name), "md5"), QString::fromLatin1(UNACCESSIBLE_HASH));
        client.get_children_info(QString()); // a second time: logged once
        // The link was met many times by now, yet it gives one line in the log.
        EXPECT_EQ(logs.count(spdlog::level::info,
                      ("Ignoring the symbolic link " + path(name)).toStdString()),
            1);

        // Written through by nobody: every change below it is refused.
        EXPECT_THROW(client.make_folder(name, "new"), LinkInPathError);
        EXPECT_THROW(client.get_new_file(name, "new.txt"), LinkInPathError);
        // On the link itself any OSError will do. Below it, in the next check, the error must be
        // LinkInPathError.
        EXPECT_THROW(client.set_remote_id(name, QStringLiteral("id")), OSError);
        EXPECT_THROW(
            client.set_remote_id(name + "/inner.txt", QStringLiteral("id")), LinkInPathError);
        EXPECT_THROW(client.set_readonly(name), LinkInPathError);
        EXPECT_THROW(client.unset_readonly(name + "/inner.txt"), LinkInPathError);
        // This one takes an OS path and not a ref, so the link check has to work for full paths as
        // well.
        EXPECT_THROW(client.change_file_date(path(name), QStringLiteral("2001-02-03 04:05:06")),
            LinkInPathError);
        EXPECT_THROW(client.rename(name, "renamed"), LinkInPathError);
        // Here the link is the destination folder: following it would carry own.txt out of the
        // local folder.
        EXPECT_THROW(client.move("own.txt", name), LinkInPathError);
        EXPECT_THROW(client.delete_final(name + "/inner.txt"), LinkInPathError);
        EXPECT_THROW(LocalClientMixin::set_path_remote_id(path(name), QByteArray("id")), OSError);
        // Reading the id of a link gives an empty value and does not throw, unlike writing it just
        // above.
        EXPECT_EQ(LocalClientMixin::get_path_remote_id(path(name)), "");

        // Removing the link removes the link alone.
        client.delete_final(name);
        EXPECT_EQ(entry_kind(path(name)), EntryKind::Missing);
        // Covers all the operations above at once: none of them changed anything outside.
        EXPECT_EQ(snapshot_of(outside), before);
        Snapshot own_after = snapshot_of(root());
        own_after.erase(root()); // the folder's own time moved with the link's creation
        EXPECT_EQ(own_after, own_before);
    }
}

// A hard link is a second name for the same inode, and nothing marks it as a link. It has to be
// listed and hashed as a regular file, even if its other name is outside.
TEST_F(LinksTest, HardLinksAreOrdinaryFiles)
{
    ASSERT_EQ(::link(QFile::encodeName(outside + "/secret.txt").constData(),
                  QFile::encodeName(path("hard.txt")).constData()),
        0);
    const FileInfo info = client.get_info("hard.txt");
    EXPECT_FALSE(info.folderish);
    EXPECT_EQ(info.get_digest(),
        QString::fromLatin1(QCryptographicHash::hash("secret", QCryptographicHash::Md5).toHex()));
}

// The local folder is moved away and a link to the outside tree takes its place. Both a client
// made afterwards and the one made before must treat the folder as gone, not adopt the outside
// tree as their root.
TEST_F(LinksTest, ALocalFolderThatBecameALinkIsGone)
{
    // Moved and not deleted: this frees the name for the link.
    const QString moved = home.file("root.old");
    ASSERT_TRUE(QDir().rename(root(), moved));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root()).constData()),
        0);
    LocalClient later(root());
    EXPECT_EQ(later.base_folder(), root()); // not resolved to the outside folder
    EXPECT_FALSE(later.exists(QString()));
    EXPECT_TRUE(later.get_children_info(QString()).empty());
    // secret.txt can be reached through the link, so an empty answer shows that the root itself is
    // checked for being a link.
    EXPECT_FALSE(later.try_get_info("secret.txt"));
    // The client made before the swap refuses too.
    EXPECT_FALSE(client.exists(QString()));
    EXPECT_THROW(client.get_new_file(QString(), "new.txt"), LinkInPathError);
    EXPECT_THROW(client.make_folder(QString(), "new"), LinkInPathError);
    EXPECT_THROW(client.set_root_id(QStringLiteral("x")), LinkInPathError);
    // Both deletions name items that exist outside. If the root link were followed, they would
    // remove real content there.
    EXPECT_THROW(client.delete_final("secret.txt"), LinkInPathError);
    EXPECT_THROW(later.delete_("dir"), LinkInPathError);
    EXPECT_EQ(snapshot_of(outside), before);
}

// Opening a fifo can block and reading a device may never end, so these items have to be
// recognised by their type before any open.
TEST_F(LinksTest, FifosSocketsAndDevicesAreIgnoredAndNeverOpened)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("pipe")).constData(), 0644), 0);
    LogCapture logs;
    QStringList names;
    for (const FileInfo& child : client.get_children_info(QString()))
        names << child.name;
    EXPECT_EQ(names, (QStringList { "own.txt", "own_dir" }));
    EXPECT_FALSE(client.try_get_info("pipe"));
    EXPECT_FALSE(client.exists("pipe"));
    // Would block for ever on a blocking open, with no writer on the other side.
    EXPECT_EQ(compute_digest(path("pipe"), "md5"), QString::fromLatin1(UNACCESSIBLE_HASH));
    // Reading /dev/zero never reaches an end of file, so a digest that tried to read it would not
    // return.
    EXPECT_EQ(compute_digest("/dev/zero", "md5"), QString::fromLatin1(UNACCESSIBLE_HASH));
    client.try_get_info("pipe");
    // The listing, the checks and the repeated query all met the pipe, and it is logged once.
    EXPECT_EQ(logs.count(spdlog::level::info, ("Ignoring " + path("pipe")).toStdString()), 1);

    // The kinds told apart by entry_kind. A fifo and a character device both count as Special.
    EXPECT_EQ(entry_kind(path("pipe")), EntryKind::Special);
    EXPECT_EQ(entry_kind("/dev/null"), EntryKind::Special);
    EXPECT_EQ(entry_kind(path("own.txt")), EntryKind::File);
    EXPECT_EQ(entry_kind(path("own_dir")), EntryKind::Folder);
    EXPECT_EQ(entry_kind(path("none")), EntryKind::Missing);
}

} // namespace
} // namespace qferrow::testing
