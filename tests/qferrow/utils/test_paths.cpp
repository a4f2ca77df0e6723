// Path forms, renames to normal names that never clobber a neighbour, folders
// and office lock files, on a real temporary folder.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::LogCapture;
using qferrow::testing::ScopedEnv;
using qferrow::testing::TempHome;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison of
// contents also checks that the file exists.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden entries are listed too, so a leftover dot file would break the comparison. Sorting by
// name lets callers compare with a fixed list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// Each hex escape ends at the dot because a dot is not a hex digit. A letter from a to f there
// would be taken into the escape.
const QString NFC_NAME = QString::fromUtf8("caf\xc3\xa9.txt"); // é as one code point
const QString NFD_NAME = QString::fromUtf8("cafe\xcc\x81.txt"); // e + combining acute

} // namespace

TEST(PathForms, NormalizedPath)
{
    TempHome home;
    // The temporary folder may itself be reached through a link, so expected values start from its
    // canonical path.
    const QString real = QFileInfo(home.path()).canonicalFilePath();
    QDir(home.path()).mkpath("target/sub");
    ASSERT_TRUE(QFile::link(real + "/target", home.file("link")));

    EXPECT_EQ(normalized_path(home.file("link/sub")), real + "/target/sub");
    // Components that do not exist are kept as written, after the real part.
    EXPECT_EQ(normalized_path(home.file("link/missing/../other/x")), real + "/target/other/x");
    // An empty path stands for the working folder.
    EXPECT_EQ(normalized_path(QString()), QFileInfo(QDir::currentPath()).canonicalFilePath());
    // The encoded name is a byte array, so paths given as bytes are resolved like strings.
    EXPECT_EQ(normalized_path(QFile::encodeName(home.file("link"))), real + "/target");

    // "~" is HOME, whatever the machine's: reached through a link, or not
    // made yet (kept as written).
    const struct
    {
        const char* name;
        QString home;
        QString expected;
    } homes[] = {
        { "a link", home.file("link"), real + "/target" },
        { "missing", home.file("link/gone/user"), real + "/target/gone/user" },
    };
    for (const auto& c : homes) {
        SCOPED_TRACE(c.name);
        // HOME is replaced for each case, so the result cannot depend on the account running the
        // test. In the second case the link still resolves to target, and gone/user is appended
        // unchanged.
        ScopedEnv env("HOME", QFile::encodeName(c.home));
        EXPECT_EQ(normalized_path(QStringLiteral("~")), c.expected);
        EXPECT_EQ(normalized_path(QStringLiteral("~/sub/x")), c.expected + "/sub/x");
    }
}

TEST(PathForms, ExpandVariables)
{
    // The environment belongs to the whole process, so the variable is removed again at the end of
    // the test.
    qputenv("QF_TEST_VAR", "value");
    EXPECT_EQ(expand_vars(QStringLiteral("/a/$QF_TEST_VAR/${QF_TEST_VAR}/$QF_NO_SUCH_VAR"), false),
        "/a/value/value/$QF_NO_SUCH_VAR");
    // The percent form is expanded only when the second argument is true. In both forms an unknown
    // variable stays as written instead of becoming empty.
    EXPECT_EQ(expand_vars(QStringLiteral("%QF_TEST_VAR%\\x"), false), "%QF_TEST_VAR%\\x");
    EXPECT_EQ(expand_vars(QStringLiteral("%QF_TEST_VAR%\\x %NOPE%"), true), "value\\x %NOPE%");
    qunsetenv("QF_TEST_VAR");
}

TEST(PathForms, WindowsLongPathAndUncRules)
{
    // Only a plain drive path gains the prefix. A share, or a path that already has the prefix,
    // comes back unchanged, so applying the function twice adds nothing.
    EXPECT_EQ(
        long_path_form(QStringLiteral("C:\\Users\\me\\doc.txt")), "\\\\?\\C:\\Users\\me\\doc.txt");
    EXPECT_EQ(
        long_path_form(QStringLiteral("\\\\server\\share\\doc.txt")), "\\\\server\\share\\doc.txt");
    EXPECT_EQ(long_path_form(QStringLiteral("\\\\?\\C:\\doc.txt")), "\\\\?\\C:\\doc.txt");

    // Two leading backslashes do not settle it: after the long-path prefix, UNC means a share but
    // a drive letter means a local disk.
    const std::pair<const char*, bool> unc[] = {
        { "\\\\server\\share\\folder", true },
        { "\\\\?\\UNC\\server\\share", true },
        { "\\\\?\\C:\\folder", false },
        { "C:\\folder", false },
        { "/home/me", false },
    };
    for (const auto& [path, expected] : unc) {
        EXPECT_EQ(path_is_unc_name(QString::fromUtf8(path), true), expected) << path;
        // With the second argument false, none of these forms counts as a network name.
        EXPECT_FALSE(path_is_unc_name(QString::fromUtf8(path), false)) << path;
    }
    // Elsewhere than on Windows, even a relative path is returned as it is, not made absolute.
    if (!WINDOWS) {
        EXPECT_EQ(safe_long_path(QStringLiteral("relative/x")), "relative/x");
    }
}

TEST(PathForms, Resources)
{
    TempHome home;
    const QString real = QFileInfo(home.path()).canonicalFilePath();
    // The test creates none of these folders: the lookup builds a path under the canonical root
    // without requiring the resource to exist.
    EXPECT_EQ(find_resource_in(home.path(), QStringLiteral("i18n")), real + "/i18n");
    EXPECT_EQ(find_resource_in(home.path(), QStringLiteral("qml"), QStringLiteral("Main.qml")),
        real + "/qml/Main.qml");
    EXPECT_EQ(
        find_icon_in(home.path(), QStringLiteral("app_icon.svg")), real + "/icons/app_icon.svg");

    Options::Environment env;
    // The variants without a folder argument take their root from this option, again in canonical
    // form though the data folder is not made here.
    env.res_dir = home.file("data");
    Options::Scoped scoped(env);
    EXPECT_EQ(find_resource(QStringLiteral("i18n")), real + "/data/i18n");
    EXPECT_EQ(find_icon(QStringLiteral("badge.svg")), real + "/data/icons/badge.svg");
}

TEST(PathForms, HelpersReadTheOptionsWhenCalled)
{
    Options::Scoped scoped;
    // The limit is inclusive: 300 MiB is 314572800 bytes, which is large, and one byte less is
    // not.
    EXPECT_TRUE(is_large_file(300 * 1048576LL));
    EXPECT_FALSE(is_large_file(300 * 1048576LL - 1));
    // A temporary file is known by its suffix or by how its name begins. The first member of the
    // returned pair holds the answer.
    EXPECT_EQ(is_generated_tmp_file(QStringLiteral("x.part")).first, true);
    EXPECT_EQ(is_generated_tmp_file(QStringLiteral("atmp42")).first, true);

    scoped->set(QStringLiteral("big_file"), 1, Setter::Manual);
    // The new value replaces the suffix list instead of adding to it, so .part files stop being
    // ignored below.
    scoped->set(
        QStringLiteral("ignored_suffixes"), Value::tuple({ QStringLiteral(".x") }), Setter::Manual);
    EXPECT_TRUE(is_large_file(1048576));
    EXPECT_EQ(is_generated_tmp_file(QStringLiteral("x.part")).first, false);
    EXPECT_EQ(is_generated_tmp_file(QStringLiteral("y.x")).first, true);

    TempHome home;
    home.write("root/a.x", "x");
    home.write("root/b.part", "x");
    QStringList seen;
    // The walk must use the changed list: a.x is skipped and b.part reported. The root folder
    // itself is reported too.
    get_tree_list(home.file("root"), [&](const QString& path, qint64) {
        seen << QFileInfo(path).fileName();
        return true;
    });
    // Sorting keeps the test independent of the order in which the walk visits entries.
    seen.sort();
    EXPECT_EQ(seen, (QStringList { "b.part", "root" }));
}

TEST(NormalizeEventFilename, RenamesToTheNormalForm)
{
    TempHome home;
    // Each name breaks a different rule: a forbidden character becomes a dash, a decomposed accent
    // is composed, and a trailing space is dropped.
    const QString bar = home.write("a|b", "bar");
    const QString nfd = home.write(NFD_NAME, "nfd");
    const QString spaced = home.write("x ", "spaced");

    // Without action nothing changes on disk.
    EXPECT_EQ(normalize_event_filename(bar, false), home.file("a-b"));
    EXPECT_TRUE(QFileInfo::exists(bar));

    // By default the rename is done on disk, and the path returned is the new one.
    EXPECT_EQ(normalize_event_filename(bar), home.file("a-b"));
    EXPECT_EQ(read(home.file("a-b")), "bar");
    EXPECT_EQ(normalize_event_filename(nfd), home.file(NFC_NAME));
    EXPECT_EQ(read(home.file(NFC_NAME)), "nfd");
    EXPECT_EQ(normalize_event_filename(spaced), home.file("x"));
    EXPECT_EQ(read(home.file("x")), "spaced");
    // Exactly three entries means the old names are gone, so the files were moved and not copied.
    EXPECT_EQ(entries(home.path()), (QStringList { "a-b", NFC_NAME, "x" }));
}

TEST(NormalizeEventFilename, NeverReplacesAnotherFile)
{
    TempHome home;
    const struct
    {
        QString name, twin;
    } pairs[] = {
        { "a|b", "a-b" },
        { NFD_NAME, NFC_NAME },
        { "x ", "x" },
    };
    // The normal name is taken each time, so the call gives back the original path, and both files
    // must keep their own contents.
    for (const auto& p : pairs) {
        const QString path = home.write(p.name, "mine");
        home.write(p.twin, "neighbour");
        LogCapture logs;
        EXPECT_EQ(normalize_event_filename(path), path) << p.name.toStdString();
        EXPECT_EQ(read(path), "mine");
        EXPECT_EQ(read(home.file(p.twin)), "neighbour");
        // The capture is made anew for each pair, so exactly one warning is expected per refused
        // rename.
        EXPECT_EQ(logs.count(spdlog::level::warn, "another item already has that name"), 1);
    }
    // Three pairs of two files: nothing was lost, and no extra name was made to get round the
    // clash.
    EXPECT_EQ(entries(home.path()).size(), 6);
}

TEST(NormalizeEventFilename, StaysInsideItsOwnFolder)
{
    // An NFD folder beside its NFC twin: normalising a file inside the first
    // must not move it into the second.
    TempHome home;
    // Chopping four characters removes ".txt", leaving two folder names that look alike but differ
    // in their bytes.
    const QString nfd_folder = NFD_NAME.chopped(4);
    const QString nfc_folder = NFC_NAME.chopped(4);
    const QString file = home.write(nfd_folder + "/a|b", "mine");
    home.write(nfc_folder + "/other", "twin");

    // Without action the whole path is normalised, folder included. With action only the last
    // component changes, because the result must name the place where the file really is.
    EXPECT_EQ(normalize_event_filename(file, false), home.file(nfc_folder + "/a-b"));
    EXPECT_EQ(normalize_event_filename(file), home.file(nfd_folder + "/a-b"));
    EXPECT_EQ(entries(home.file(nfd_folder)), (QStringList { "a-b" }));
    EXPECT_EQ(entries(home.file(nfc_folder)), (QStringList { "other" }));
    // Already normal inside its folder: nothing to do, its real path comes back.
    const QString normal = home.write(nfd_folder + "/plain", "x");
    EXPECT_EQ(normalize_event_filename(normal), normal);
}

TEST(SafeRename, ReplacesFilesNotFolders)
{
    TempHome home;
    const QString src = home.write("new", "new");
    const QString dst = home.write("old", "old");
    // An existing file at the destination is replaced, and the source name disappears.
    safe_rename(src, dst);
    EXPECT_EQ(read(dst), "new");
    EXPECT_FALSE(QFileInfo::exists(src));

    home.write("folder/inside", "x");
    // A folder is never replaced. The failed call must leave the source untouched, and a missing
    // source is an error as well.
    EXPECT_THROW(safe_rename(dst, home.file("folder")), OSError);
    EXPECT_EQ(read(dst), "new");
    EXPECT_THROW(safe_rename(home.file("nothing"), home.file("else")), OSError);
}

TEST(Folders, IncrementLocalFolder)
{
    TempHome home;
    EXPECT_EQ(increment_local_folder(home.path(), "Quarmo Ferrow"), home.file("Quarmo Ferrow"));
    home.write("Quarmo Ferrow", "a file does not take the name");
    EXPECT_EQ(increment_local_folder(home.path(), "Quarmo Ferrow"), home.file("Quarmo Ferrow"));
    // The file has to go first, since a folder of the same name could not be made beside it.
    QFile::remove(home.file("Quarmo Ferrow"));
    QDir(home.path()).mkpath("Quarmo Ferrow");
    QDir(home.path()).mkpath("Quarmo Ferrow 2");
    // The plain name and the one ending in 2 both exist as folders, so the next number is 3.
    // Numbering starts at 2.
    EXPECT_EQ(increment_local_folder(home.path(), "Quarmo Ferrow"), home.file("Quarmo Ferrow 3"));
    EXPECT_EQ(get_default_local_folder(home.path()),
        QFileInfo(home.path()).canonicalFilePath() + "/Quarmo Ferrow 3");
}

TEST(Folders, StagingAndDirectEditFolders)
{
    TempHome home;
    QDir(home.path()).mkpath("sync");
    QDir(home.path()).mkpath("qmhome");
    // A sync folder that does not exist yet, or one on the same volume as the home, leads to the
    // home itself.
    EXPECT_EQ(
        find_suitable_tmp_dir(home.file("missing"), home.file("qmhome")), home.file("qmhome"));
    EXPECT_EQ(find_suitable_tmp_dir(home.file("sync"), home.file("qmhome")), home.file("qmhome"));
    // The root folder is refused with an exception; there is no fallback to the home.
    EXPECT_THROW(find_suitable_tmp_dir(QStringLiteral("/"), home.file("qmhome")), ValueError);

    // Another volume: /dev/shm is a memory file system on most machines.
    struct stat a, b;
    // Device numbers tell whether two paths share a volume. Where /dev/shm is absent or on the
    // same one, this part is skipped.
    if (::stat("/dev/shm", &a) == 0 && ::stat(QFile::encodeName(home.path()).constData(), &b) == 0
        && a.st_dev != b.st_dev) {
        TempHome other;
        const QString shm
            = QStringLiteral("/dev/shm/qferrow-test-%1").arg(QFileInfo(other.path()).fileName());
        ASSERT_TRUE(QDir().mkpath(shm + "/sync"));
        // A rename cannot cross volumes, so staging moves next to the sync folder and takes the
        // last name of the home, here qmhome.
        EXPECT_EQ(find_suitable_tmp_dir(shm + "/sync", home.file("qmhome")), shm + "/qmhome");
        // This folder lies outside the temporary homes, so it is removed by hand.
        QDir(shm).removeRecursively();
    }

    EXPECT_EQ(find_suitable_direct_edit_dir(home.file("edit")), home.file("edit"));
}

// The home's own folders are the owner's from their creation, whatever the
// umask; a folder that exists keeps its mode, a file in the way is an error.
TEST(Folders, OwnerOnlyFoldersAreMadeSoAtOnce)
{
    TempHome home;
    // The mask keeps the permission bits and drops the file type. A path that cannot be read gives
    // 0, which matches none of the expected modes.
    const auto mode_of = [](const QString& path) {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // With a umask of 0 nothing is stripped from the requested mode, so 0700 can only come from
    // the function. The old value is put back because it applies to the whole process.
    const mode_t previous = ::umask(0);
    EXPECT_TRUE(make_owner_only_folder(home.file("a/b/c")));
    EXPECT_TRUE(make_owner_only_folder(home.file("a/b/c"))); // already there
    ::umask(previous);
    // Parents made on the way must be as private as the last folder.
    for (const char* folder : { "a", "a/b", "a/b/c" })
        EXPECT_EQ(mode_of(home.file(folder)), 0700u) << folder;

    ASSERT_TRUE(QDir(home.path()).mkdir("shared"));
    ASSERT_TRUE(QFile::setPermissions(home.file("shared"),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup));
    EXPECT_TRUE(make_owner_only_folder(home.file("shared")));
    EXPECT_EQ(mode_of(home.file("shared")), 0750u);

    home.write("file", "x");
    // Clearing errno first makes sure that the ENOTDIR seen below was set by this call.
    errno = 0;
    EXPECT_FALSE(make_owner_only_folder(home.file("file")));
    EXPECT_EQ(errno, ENOTDIR);
    // A file in the middle of the path fails as well as one at its end.
    EXPECT_FALSE(make_owner_only_folder(home.file("file/below")));
}

TEST(Folders, DiskSpaceAsksAncestors)
{
    TempHome home;
    const DiskSpace here = disk_space(home.path());
    EXPECT_GT(here.used + here.free, 0);
    // None of these components exists, so the figures have to come from the nearest ancestor that
    // does.
    const DiskSpace below = disk_space(home.file("not/yet/there"));
    EXPECT_GT(below.used + below.free, 0);
    EXPECT_GT(disk_space(QString()).used + disk_space(QString()).free, 0); // the working folder
    // The explicit second argument is the limit in MiB, with the same inclusive bound as the
    // option.
    EXPECT_TRUE(is_large_file(300 * 1048576LL, 300));
    EXPECT_FALSE(is_large_file(300 * 1048576LL - 1, 300));
}

TEST(OfficeLockFiles, OnlyAMatchThatIdentifiesOneDocument)
{
    TempHome home;
    // Short names: the lock is "~$" before the whole name.
    home.write("Book1.xlsx", "x");
    EXPECT_EQ(find_real_office_file(home.file("~$Book1.xlsx")),
        std::make_pair(home.file("Book1.xlsx"), QStringLiteral("Book1.xlsx")));

    // Longer names lose their first characters; one possible owner identifies it.
    home.write("Document1.docx", "x");
    // This one has the same extension but does not end in cument1.docx, so it must not count as a
    // second candidate.
    home.write("Report.docx", "x");
    EXPECT_EQ(find_real_office_file(home.file("~$cument1.docx")),
        std::make_pair(home.file("Document1.docx"), QStringLiteral("Document1.docx")));
    // Two possible owners: none is chosen.
    home.write("Xocument1.docx", "x");
    EXPECT_EQ(
        find_real_office_file(home.file("~$cument1.docx")), std::make_pair(QString(), QString()));
    // Another document of the same kind is never taken for the owner.
    EXPECT_EQ(find_real_office_file(home.file("~$Budget 2024.docx")),
        std::make_pair(QString(), QString()));
    // A folder that does not exist, or a lock name with nothing after its prefix, gives a pair of
    // empty strings and no error.
    EXPECT_EQ(
        find_real_office_file(home.file("missing/~$x.docx")), std::make_pair(QString(), QString()));
    EXPECT_EQ(find_real_office_file(home.file("~$")), std::make_pair(QString(), QString()));

    // The full name stands between the prefix and the final #, so no search is needed, and the
    // document is named though it is not on disk.
    EXPECT_EQ(find_real_libreoffice_file(home.file(".~lock.gone.odt#")),
        std::make_pair(home.file("gone.odt"), QStringLiteral("gone.odt")));
    EXPECT_EQ(
        find_real_libreoffice_file(home.file(".~lock.#")), std::make_pair(QString(), QString()));
}
