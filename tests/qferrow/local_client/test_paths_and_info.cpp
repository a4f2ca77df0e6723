// Refs and paths, item information, folder listings, ignored names and digests.
#include <algorithm>

#include <QCryptographicHash>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fixture.h"
#include "support/log_capture.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

using PathsAndInfo = LocalClientTest;

// Keeps the order of the listing, so the tests that compare with it check the sorting too.
std::vector<QString> names(const std::vector<FileInfo>& infos)
{
    std::vector<QString> out;
    for (const auto& info : infos)
        out.push_back(info.name);
    return out;
}

} // namespace

// Refs are cleaned before use, and one that climbs out with ".." is an error for each operation
// tried here except exists, which just says no.
TEST_F(PathsAndInfo, RefsStayInsideTheBaseFolder)
{
    const QString outside = home.write("outside.txt", "keep");
    EXPECT_EQ(client.abspath(""), root());
    // The leading and trailing slashes and the "." part are dropped: "/a/./b/" gives the root
    // followed by "/a/b".
    EXPECT_EQ(client.abspath("/a/./b/"), root() + "/a/b");

    // Every operation refuses a ref or a name that would leave its folder.
    EXPECT_THROW(client.abspath("../outside.txt"), ValueError);
    // One folder in and two out ends above the root, so looking only at the start of the ref would
    // not be enough.
    EXPECT_THROW(client.abspath("a/../../outside.txt"), ValueError);
    EXPECT_THROW(client.delete_final("../outside.txt"), ValueError);
    EXPECT_THROW(client.delete_("../outside.txt"), ValueError);
    EXPECT_THROW(client.get_info(".."), ValueError);
    // exists answers false where the other calls throw.
    EXPECT_FALSE(client.exists("../outside.txt"));
    write("a.txt");
    // None of these can name an item in a folder: an empty name and "." would mean the folder
    // itself, ".." its parent.
    for (const QString name : { "", ".", ".." }) {
        EXPECT_THROW(client.make_folder("", name), ValueError) << name.toStdString();
        EXPECT_THROW(client.get_new_file("", name), ValueError) << name.toStdString();
        EXPECT_THROW(client.rename("a.txt", name), ValueError) << name.toStdString();
        EXPECT_THROW(client.move("a.txt", "", name), ValueError) << name.toStdString();
    }
    // The destination folder is checked like the source, and the root itself cannot be renamed.
    EXPECT_THROW(client.move("a.txt", ".."), ValueError);
    EXPECT_THROW(client.rename("", "other"), ValueError);
    // "/" in a name is replaced: the item stays in its folder.
    EXPECT_EQ(client.get_new_file("", "../x").name, "..-x");
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_TRUE(QFileInfo::exists(path("a.txt")));
}

// These helpers work on the text alone, without a client or files on disk.
TEST(RefHelpers, CleanAndUncleanRefs)
{
    struct Case
    {
        const char* ref;
        const char* parent;
        const char* name;
    };
    // Empty and "." parts vanish, so "/a//b/" splits into "a" and "b". Only a part that is exactly
    // ".." is special: "..x" and "..." are ordinary names. The empty ref has an empty parent and
    // an empty name.
    for (const Case& c : std::initializer_list<Case> {
             { "a/b/c", "a/b", "c" },
             { "", "", "" },
             { "/a//b/", "a", "b" },
             { "a/./b", "a", "b" },
             { "./a", "", "a" },
             { ".", "", "" },
             { "a/..x/.b", "a/..x", ".b" },
             { "...", "", "..." },
         }) {
        EXPECT_EQ(ref_parent(c.ref), c.parent) << c.ref;
        EXPECT_EQ(ref_name(c.ref), c.name) << c.ref;
    }
    EXPECT_EQ(ref_join("/a//b/", "c"), "a/b/c");
    EXPECT_EQ(ref_join("", "c"), "c");
    // ".." is refused wherever it stands, even in "a/../b", which would end inside the folder: it
    // is not resolved.
    for (const char* ref : { "..", "a/..", "a/../b", "/../a" }) {
        EXPECT_THROW(ref_name(ref), ValueError) << ref;
        EXPECT_THROW(ref_parent(ref), ValueError) << ref;
    }
}

// Turns an OS path back into a ref.
TEST_F(PathsAndInfo, GetPathResolvesLinksAndGivesRootOutside)
{
    write("sub/file.txt");
    // The link is outside the local folder and leads into it, so the path has to be resolved
    // before it is compared with the root.
    ASSERT_TRUE(QFile::link(path("sub"), home.file("link-to-sub")));
    EXPECT_EQ(client.get_path(path("sub/file.txt")), "sub/file.txt");
    EXPECT_EQ(client.get_path(home.file("link-to-sub/file.txt")), "sub/file.txt");
    EXPECT_EQ(client.get_path(root()), "");
    // A path outside gives the same empty ref as the root itself, so the result alone does not
    // tell the two apart.
    EXPECT_EQ(client.get_path(home.file("elsewhere.txt")), "");
    EXPECT_EQ(client.get_path(root() + "-sibling/x"), ""); // a shared prefix is not inside
}

TEST_F(PathsAndInfo, InfoOfFilesAndFolders)
{
    write("folder/doc.txt", "hello");
    // The remote id is kept in the extended attribute "user.qferrow". The 6 is the length of
    // "uid#42" without its closing zero, which is not stored.
    ASSERT_EQ(::setxattr(QFile::encodeName(path("folder/doc.txt")).constData(), "user.qferrow",
                  "uid#42", 6, 0),
        0);
    const qint64 mtime = 1600000000;
    // The first entry is the access time, the second the modification time. They are set after the
    // write, which would otherwise move them to now.
    const timespec times[2] { { mtime, 0 }, { mtime, 0 } };
    ASSERT_EQ(
        ::utimensat(AT_FDCWD, QFile::encodeName(path("folder/doc.txt")).constData(), times, 0), 0);

    // The leading slash is accepted, and the path given back comes without it.
    const FileInfo file = client.get_info("/folder/doc.txt");
    EXPECT_EQ(file.path, "folder/doc.txt");
    EXPECT_EQ(file.filepath, path("folder/doc.txt"));
    EXPECT_EQ(file.name, "doc.txt");
    EXPECT_FALSE(file.folderish);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.remote_ref, "uid#42");
    EXPECT_EQ(file.digest_func(), "md5");
    EXPECT_EQ(file.last_modification_time, QDateTime::fromSecsSinceEpoch(mtime, Qt::UTC));
    // QDateTime compares instants, so a local time would pass the check above. The time zone needs
    // a check of its own.
    EXPECT_EQ(file.last_modification_time.timeSpec(), Qt::UTC);

    const FileInfo folder = client.get_info("folder");
    EXPECT_TRUE(folder.folderish);
    // A folder's size is given as 0, whatever the file system says about the directory.
    EXPECT_EQ(folder.size, 0);
    EXPECT_EQ(folder.remote_ref, "");

    // With check false the argument is the OS path.
    EXPECT_EQ(client.get_info(path("folder/doc.txt"), false).path, "folder/doc.txt");
}

// get_info is the strict call: it throws, with both the ref and the OS path in the message. The
// others answer with an empty value.
TEST_F(PathsAndInfo, MissingItems)
{
    try {
        client.get_info("nope.txt");
        FAIL() << "NotFound expected";
    } catch (const NotFound& error) {
        EXPECT_EQ(error.text(),
            "Could not find doc into " + root() + ": ref=nope.txt, os_path=" + path("nope.txt"));
    }
    EXPECT_FALSE(client.try_get_info("nope.txt"));
    EXPECT_FALSE(client.exists("nope.txt"));
    EXPECT_EQ(client.get_remote_id("nope.txt"), "");
    LogCapture logs;
    EXPECT_TRUE(client.get_children_info("no-folder").empty());
}

// Three names remain of seven: the others are hidden, temporary or banned. "Backup.BAK" shows that
// letter case does not save a name.
TEST_F(PathsAndInfo, ChildrenLeaveOutIgnoredAndTemporaryItems)
{
    write(".hidden");
    write("download.part");
    write("Thumbs.db");
    write("b.txt");
    write("a.txt");
    write("Backup.BAK");
    mkdir("zfolder");
    LogCapture logs;
    // The result is sorted by name, whatever order the file system gives.
    EXPECT_EQ(names(client.get_children_info("")),
        (std::vector<QString> { "a.txt", "b.txt", "zfolder" }));
    EXPECT_TRUE(logs.contains("Ignoring banned file .hidden in " + root().toStdString()));

    // A name that is not UTF-8 is skipped, not mangled.
    const QByteArray bad = QFile::encodeName(root()) + "/\xff\xfe.txt";
    // Created with the plain system call from raw bytes: 0xff and 0xfe occur nowhere in valid
    // UTF-8.
    const int fd = ::open(bad.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Still the same three items, and no error for the whole listing.
    EXPECT_EQ(client.get_children_info("").size(), 3u);
}

// A listing decides each name as the check of one name does, whatever the rules:
// letter case, affixes sharing their last or first character, an empty one.
TEST_F(PathsAndInfo, AListingIgnoresTheNamesTheSingleCheckIgnores)
{
    const QStringList names { "a.txt", "x.bak", "X.BAK", "x.dwl", "x.dwl2", "x.dwl2.txt", "backup~",
        "~$doc.docx", ".hidden", "desktop.ini.txt", "notes.tmp.txt", "tmp", "\u00e9t\u00e9.part",
        "\u00dc.LOCK", "a|b.part", "abc", "zab", "ab", "qQ" };
    for (const QString& name : names)
        write(name);
    struct Rules
    {
        const char* name;
        QStringList prefixes; // empty: the defaults
        QStringList suffixes;
    };
    // The order matters: the first case relies on the default options, and options set by a later
    // case stay in force until the next one sets them.
    const Rules cases[] = {
        { "defaults", {}, {} },
        { "shared characters", { "ab", "a", "z" }, { "b", "ab", ".dwl2", "q" } },
        { "upper case never matches a lowered name", { "X" }, { "Q" } },
        { "an empty suffix ignores all", { "zz" }, { "" } },
        { "an empty prefix ignores all", { "" }, { "zz" } },
    };
    for (const Rules& rules : cases) {
        SCOPED_TRACE(rules.name);
        // A list holding one empty string is not an empty list, so the last two cases do set their
        // options.
        if (!rules.prefixes.isEmpty()) {
            scoped_options->set("ignored_prefixes", Value::tuple(rules.prefixes), Setter::Manual);
            scoped_options->set("ignored_suffixes", Value::tuple(rules.suffixes), Setter::Manual);
        }
        std::vector<QString> kept;
        // There is no fixed expected list. The single check decides each name, and the listing
        // must agree with it.
        for (const QString& name : names) {
            if (!client.is_ignored("", name))
                kept.push_back(name);
        }
        // The names were written in no particular order, while the listing comes sorted.
        std::sort(kept.begin(), kept.end());
        // The "::" is needed because the local list of the same name hides the function.
        EXPECT_EQ(::names(client.get_children_info("")), kept);
    }
}

// The parent ref is examined part by part, so an ignored name anywhere above the item is enough:
// "work.tmp" covers both "inner" and what is in it.
TEST_F(PathsAndInfo, ItemsInsideAnIgnoredFolderAreIgnored)
{
    write("work.tmp/inner/report.txt");
    EXPECT_TRUE(client.is_ignored("work.tmp/inner", "report.txt"));
    EXPECT_TRUE(client.is_ignored("work.tmp", "inner"));
    // "plain/inner" was never created: the decision rests on the names, not on the disk.
    EXPECT_FALSE(client.is_ignored("plain/inner", "report.txt"));
    EXPECT_TRUE(client.is_ignored("", "DESKTOP.INI"));
    EXPECT_TRUE(client.is_ignored("", "~$doc.docx"));
    EXPECT_FALSE(client.is_ignored("", "report.txt"));
    // Only names count, never the root's own: a base folder named like an
    // ignored item still has synchronised children.
    LocalClient odd(mkdir(".odd.tmp"));
    EXPECT_FALSE(odd.is_ignored("", "report.txt"));
}

// Only what lies below the folder counts. The folder itself does not, nor does "tmp2", which
// merely starts with the same text, nor a "tmp" inside the local folder.
TEST_F(PathsAndInfo, TemporaryFilesLiveInTheHomeTmpFolder)
{
    const QString tmp = options().get_text("qmferrow_home") + "/tmp";
    EXPECT_TRUE(LocalClient::is_temp_file(tmp + "/x/file.txt"));
    EXPECT_TRUE(LocalClient::is_temp_file(tmp + "/file.txt"));
    EXPECT_FALSE(LocalClient::is_temp_file(tmp));
    EXPECT_FALSE(LocalClient::is_temp_file(tmp + "2/file.txt"));
    EXPECT_FALSE(LocalClient::is_temp_file(path("tmp/file.txt")));
}

// Comparing digests has a cheap path and a costly one: equal texts are decided without the file,
// otherwise the file may be read and hashed. Each case gives the expected answer and whether a
// read takes place.
TEST_F(PathsAndInfo, DigestComparison)
{
    write("doc.txt", "content");
    const QString md5 = QCryptographicHash::hash("content", QCryptographicHash::Md5).toHex();
    const QString sha256 = QCryptographicHash::hash("content", QCryptographicHash::Sha256).toHex();
    int blocks = 0;
    // The callback runs while the file is read for a digest, so a count above 0 means that it was
    // opened and read.
    LocalClient counting(root(), [&](const QString&) { ++blocks; });
    using D = std::optional<QString>;
    struct Case
    {
        D local, remote;
        QString ref;
        D algorithm;
        bool equal;
        bool reads;
    };
    // With no algorithm given, the remote text has to show which one made it: MD5 gives 32 hex
    // digits, SHA-256 gives 64. An empty remote digest is not the same as an absent one. A missing
    // file makes the answer false, without an error.
    const Case cases[] = {
        { md5, md5, "missing.txt", {}, true, false }, // equal texts: the file is not read
        { {}, {}, "doc.txt", {}, true, false },
        { {}, QString(""), "doc.txt", {}, false, false },
        { {}, md5, "doc.txt", {}, true, true },
        { {}, sha256, "doc.txt", {}, true, true },
        { {}, sha256, "doc.txt", QString("sha256"), true, true },
        { QString("0"), QString(32, 'a'), "doc.txt", {}, false, true },
        { {}, md5, "missing.txt", {}, false, false },
    };
    for (const Case& c : cases) {
        // Reset for each case, as the counter is shared by the whole table.
        blocks = 0;
        EXPECT_EQ(counting.is_equal_digests(c.local, c.remote, c.ref, c.algorithm), c.equal)
            << c.remote.value_or("None").toStdString() << " " << c.ref.toStdString();
        EXPECT_EQ(blocks > 0, c.reads) << c.remote.value_or("None").toStdString();
    }
    // A text that fits no known algorithm throws instead of counting as different.
    EXPECT_THROW(client.is_equal_digests({}, QString("not-a-digest"), "doc.txt"), UnknownDigest);
}
