// The Direct Transfer tree listing and the read-only locker on real folders.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextCodec>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qferrow/exceptions.h"
#include "qferrow/path_utils.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::TempHome;

namespace {

// The first list holds prefixes, the second suffixes. Both are in lower case because names are
// lowered before comparing: "Thumbs.db" is caught by "thumbs.db". The "." prefix covers hidden
// names.
const TreeFilter FILTER { { ".", "desktop.ini", "thumbs.db", "~$" }, { ".tmp", ".part", "~" } };

using Listing = std::vector<std::pair<QString, qint64>>;

// The visitor answers true each time, which asks for the listing to go on, so the result holds
// every reported item in the order it was reported.
Listing list(const QString& path)
{
    Listing out;
    get_tree_list(path, FILTER, [&](const QString& p, qint64 size) {
        out.emplace_back(p, size);
        return true;
    });
    return out;
}

unsigned mode_of(const QString& path)
{
    struct stat st;
    // The mask keeps the permission and special bits and drops the file type. A failed stat gives
    // 0, which looks the same as a file with no permissions.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777u) : 0u;
}

} // namespace

TEST(TreeList, FoldersFirstIgnoredNamesAndLinksLeftOut)
{
    TempHome home;
    const QString root = home.file("root");
    home.write("root/keep.txt", "12345");
    home.write("root/Draft.TMP", "x"); // suffixes compare with the lower-cased name
    home.write("root/.hidden/inside.txt", "x");
    home.write("root/Thumbs.db", "x");
    home.write("root/sub/deep/file.bin", "1234567890");
    home.write("root/sub/~$lock.docx", "x");
    // Both targets lie inside the same root, so a listing that followed links would report their
    // content twice.
    ASSERT_TRUE(QFile::link(home.file("root/sub"), home.file("root/link-to-folder")));
    ASSERT_TRUE(QFile::link(home.file("root/keep.txt"), home.file("root/link-to-file")));

    const Listing got = list(root);
    ASSERT_FALSE(got.empty());
    // The starting folder is part of its own listing and comes first; folders have size 0.
    EXPECT_EQ(got.front(), std::make_pair(root, qint64(0)));
    // Every folder comes before its content.
    for (std::size_t i = 1; i < got.size(); ++i) {
        const QString parent = QFileInfo(got[i].first).path();
        // Only the entries before this one are searched, so finding the parent proves that it was
        // reported earlier.
        const auto pos = std::find_if(got.begin(), got.begin() + static_cast<long>(i),
            [&](const auto& e) { return e.first == parent; });
        EXPECT_NE(pos, got.begin() + static_cast<long>(i)) << got[i].first.toStdString();
    }
    // The order among siblings is up to the file system, so the content is compared sorted. The
    // loop above has already checked the order that matters, on the unsorted list.
    Listing sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted,
        (Listing { { root, 0 }, { root + "/keep.txt", 5 }, { root + "/sub", 0 },
            { root + "/sub/deep", 0 }, { root + "/sub/deep/file.bin", 10 } }));
}

TEST(TreeList, StartingPointsThatYieldNothing)
{
    TempHome home;
    home.write("folder/a.txt", "x");
    home.write(".config/b.txt", "x");
    // The link leads to an ordinary folder with a file in it, so an empty listing can only come
    // from its being a link.
    ASSERT_TRUE(QFile::link(home.file("folder"), home.file("link")));
    const QString file = home.write("plain.txt", "x");

    EXPECT_TRUE(list(home.file("link")).empty());
    // The ignore rules also apply to the starting folder itself.
    EXPECT_TRUE(list(home.file(".config")).empty());
    EXPECT_TRUE(list(file).empty());
    // Capturing starts only here, so the one warning counted belongs to the missing folder.
    LogCapture logs;
    EXPECT_TRUE(list(home.file("missing")).empty());
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cannot browse"), 1);
}

TEST(TreeList, NamesThatAreNotTextAreSkipped)
{
    // Under another encoding the byte 0xFF could be a valid character, and the name would then be
    // listed.
    if (QTextCodec::codecForLocale()->name() != "UTF-8")
        GTEST_SKIP() << "the file-system encoding is not UTF-8 here";
    TempHome home;
    home.write("root/good.txt", "x");
    // The path is built from raw bytes and opened with the system call, since a QString could not
    // carry the invalid byte through to the disk.
    const QByteArray bad = QFile::encodeName(home.file("root")) + "/bad\xff.txt";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    LogCapture logs;
    EXPECT_EQ(list(home.file("root")),
        (Listing { { home.file("root"), 0 }, { home.file("root/good.txt"), 1 } }));
    // The file is left out of the listing but not silently.
    EXPECT_EQ(logs.count(spdlog::level::warn, "not valid text"), 1);
    ::unlink(bad.constData()); // Qt could not remove it with the folder
}

TEST(TreeList, VisitorStopsTheListing)
{
    TempHome home;
    for (int i = 0; i < 5; ++i)
        home.write(QStringLiteral("root/f%1").arg(i), "x");
    int seen = 0;
    // The root is the first item and two files follow; the third call returns false. The listing
    // then returns false itself and makes no further call, although three more files remain.
    EXPECT_FALSE(get_tree_list(
        home.file("root"), FILTER, [&](const QString&, qint64) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
}

TEST(TreeList, UnreadableSubfolderIsSkipped)
{
    // Root reads folders whatever their mode: the listing runs as a normal user.
    TempHome home;
    home.write("root/open/a.txt", "abc");
    home.write("root/closed/b.txt", "x");
    // The home folder is opened so that the normal user can reach the root inside it.
    ASSERT_EQ(::chmod(QFile::encodeName(home.path()).constData(), 0755), 0);
    EXPECT_EQ(qferrow::testing::run_unprivileged(
                  [&]() -> std::string {
                      if (::chmod(QFile::encodeName(home.file("root/closed")).constData(), 0) != 0)
                          return "chmod";
                      LogCapture logs;
                      Listing got = list(home.file("root"));
                      std::sort(got.begin(), got.end());
                      // The closed folder is missing altogether: it is not reported even as an
                      // entry of size 0, while its sibling is listed in full.
                      if (got
                          != Listing { { home.file("root"), 0 }, { home.file("root/open"), 0 },
                              { home.file("root/open/a.txt"), 3 } })
                          return "unexpected listing of " + std::to_string(got.size()) + " items";
                      // One unreadable folder gives one warning and does not end the listing.
                      if (logs.count(spdlog::level::warn, "Cannot browse") != 1)
                          return "no single warning";
                      return "";
                  },
                  { home.path() }),
        "");
    ::chmod(QFile::encodeName(home.file("root/closed")).constData(), 0700);
}

// What making a read-only item writable gives under the user's umask: only
// write bits change, the owner's always, the others' where they may read.
unsigned writable(unsigned readonly)
{
    // Shifting a read bit right by one gives the write bit of the same class. For 0555 the shift
    // gives 0022: a umask of 022 clears both bits and leaves 0755, while 002 keeps the group's and
    // gives 0775.
    return readonly | 0200u | (((readonly & 0044u) >> 1) & ~user_umask() & 0022u);
}

TEST(Locker, WritableItemInReadOnlyFolder)
{
    TempHome home;
    const QString folder = home.file("ro");
    const QString file = home.write("ro/doc.txt", "x");
    // Modes are set explicitly because those of newly created files depend on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    set_path_readonly(folder);
    EXPECT_EQ(mode_of(folder), 0555u);

    const int locker = unlock_path(file);
    // The file was writable already, so only the folder had to be opened, and the returned flag
    // records just that.
    EXPECT_EQ(locker, LOCKER_PARENT);
    EXPECT_EQ(mode_of(folder), writable(0555u));
    EXPECT_EQ(mode_of(file), 0644u); // left alone
    // Handing back the value from unlock_path() undoes what was opened and nothing else; the file
    // keeps its write bit.
    lock_path(file, locker);
    EXPECT_EQ(mode_of(folder), 0555u);
    EXPECT_EQ(mode_of(file), 0644u);
    // The folder is made writable again so that its content can be deleted afterwards.
    unset_path_readonly(folder);
}

TEST(Locker, ReadOnlyItemAndFolderRoundTrip)
{
    TempHome home;
    const QString folder = home.file("ro");
    const QString file = home.write("ro/doc.txt", "x");
    // A private file in a group-shared folder: each keeps its own bits.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0775), 0);
    set_path_readonly(file);
    set_path_readonly(folder);
    // Only write bits are taken away: 0600 becomes 0400, and 0775 becomes 0555.
    EXPECT_EQ(mode_of(file), 0400u);
    EXPECT_EQ(mode_of(folder), 0555u);

    const int locker = unlock_path(file);
    EXPECT_EQ(locker, LOCKER_ITEM | LOCKER_PARENT);
    // Group and others may not read this file, so they gain no write bit whatever the umask is.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(folder), writable(0555u));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Append));
    out.write("more");
    out.close();

    lock_path(file, locker & LOCKER_PARENT); // a caller may re-lock the folder only
    EXPECT_EQ(mode_of(folder), 0555u);
    EXPECT_EQ(mode_of(file), 0600u);
    // The full value now locks the file as well; the folder is read-only by this time.
    lock_path(file, locker);
    EXPECT_EQ(mode_of(file), 0400u);

    // With false the folder is not opened, and the result has no folder flag, so a later
    // lock_path() with it would leave the folder alone.
    EXPECT_EQ(unlock_path(file, false), LOCKER_ITEM);
    EXPECT_EQ(mode_of(folder), 0555u);
    lock_path(file, 0); // touches nothing
    EXPECT_EQ(mode_of(file), 0600u);
    unset_path_readonly(folder);
}

TEST(Locker, TheUserUmaskDecidesTheGroupsWriteBit)
{
    TempHome home;
    const QString file = home.write("doc.txt", "x");
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    unset_path_readonly(file);
    // A umask of 022 holds back the group's bit and gives 0644; 002 lets it through and gives
    // 0664.
    EXPECT_EQ(mode_of(file), (user_umask() & 0020u) ? 0644u : 0664u);
    // Never more than the umask lets a new file have.
    EXPECT_EQ(mode_of(file) & user_umask() & 0222u, 0u);
}

TEST(Locker, WritableItemsAndMissingPaths)
{
    TempHome home;
    const QString file = home.write("doc.txt", "x");
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0664), 0);
    // Zero means nothing had to be opened, so there is nothing to lock again later.
    EXPECT_EQ(unlock_path(file), 0);
    unset_path_readonly(file); // has every writable bit already: mode kept
    // The umask only limits bits that are added: the group's write bit stays even under 022.
    EXPECT_EQ(mode_of(file), 0664u);
    // A missing path is no error for unlock_path(), which reports that it opened nothing, whereas
    // setting or clearing the read-only mode directly throws.
    EXPECT_EQ(unlock_path(home.file("missing")), 0);
    EXPECT_THROW(set_path_readonly(home.file("missing")), OSError);
    EXPECT_THROW(unset_path_readonly(home.file("missing")), OSError);
}
