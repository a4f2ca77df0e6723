// The staging of downloads when the synchronised folder lies on another
// volume than the home, in a folder that other users share: the sibling of
// the synchronised folder is used only when it is the user's own, else the
// home. Run as two users of the tests' own (the tests run as root).
#include <functional>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "qferrow/engine/staging_area.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"

namespace qferrow {
namespace {

using testing::USER_A;
using testing::USER_B;

const QString UID = QStringLiteral("0123456789abcdef0123456789abcdef");

bool make(const QString& path, unsigned mode, uid_t owner)
{
    const QByteArray name = QFile::encodeName(path);
    return ::mkdir(name.constData(), mode) == 0 && ::chmod(name.constData(), mode) == 0
        && ::lchown(name.constData(), owner, owner) == 0;
}

bool link_to(const QString& path, const QString& target, uid_t owner)
{
    const QByteArray name = QFile::encodeName(path);
    return ::symlink(QFile::encodeName(target).constData(), name.constData()) == 0
        && ::lchown(name.constData(), owner, owner) == 0;
}

unsigned mode_of(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The entries below `folder` that `user` owns, links not followed.
QStringList owned_by(const QString& folder, uid_t user)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && st.st_uid == user)
            found << path;
    }
    return found;
}

struct Case
{
    const char* what;
    // Made as root in the shared folder before the user's client looks;
    // `base` is the sibling the client would use, `spare` a folder of the
    // user's elsewhere. False when it could not be made.
    std::function<bool(const QString& base, const QString& spare)> before;
    bool used; // the sibling is used, else the home
};

TEST(StagingArea, SiblingOnASharedDiskIsUsedOnlyWhenItIsTheUsersOwn)
{
    if (!testing::can_act_as_users())
        GTEST_SKIP() << "acting as two users needs root (CI runs as root)";
    const auto tmp_in = [](const QString& base) { return base + QStringLiteral("/.tmp"); };
    const Case cases[] = {
        { "nothing there yet", [](const QString&, const QString&) { return true; }, true },
        { "the user's own folders",
            [&](const QString& base, const QString&) {
                return make(base, 0700, USER_B) && make(tmp_in(base), 0700, USER_B);
            },
            true },
        { "the user's own folders, readable by others (an older run)",
            [&](const QString& base, const QString&) {
                return make(base, 0755, USER_B) && make(tmp_in(base), 0755, USER_B);
            },
            true },
        { "another user's folder",
            [](const QString& base, const QString&) { return make(base, 0755, USER_A); }, false },
        { "another user's folder open to all",
            [](const QString& base, const QString&) { return make(base, 01777, USER_A); }, false },
        { "the user's folder that others may write in",
            [](const QString& base, const QString&) { return make(base, 0777, USER_B); }, false },
        { "another user's .tmp in the user's folder",
            [&](const QString& base, const QString&) {
                return make(base, 0700, USER_B) && make(tmp_in(base), 0755, USER_A);
            },
            false },
        { "a .tmp that others may write in",
            [&](const QString& base, const QString&) {
                return make(base, 0700, USER_B) && make(tmp_in(base), 0770, USER_B);
            },
            false },
        { "another user's link to a folder of the user",
            [](const QString& base, const QString& spare) { return link_to(base, spare, USER_A); },
            false },
        { "a link at .tmp",
            [&](const QString& base, const QString& spare) {
                return make(base, 0700, USER_B) && link_to(tmp_in(base), spare, USER_B);
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempHome home_volume;
        const QString home = home_volume.file(QStringLiteral("qmhome"));
        const QString spare = home_volume.file(QStringLiteral("spare"));
        ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(spare));
        ASSERT_TRUE(testing::give_to({ home_volume.path() }, USER_B));
        ::chmod(QFile::encodeName(home).constData(), 0700);
        // A memory file system: another volume than the home's.
        QTemporaryDir shared(QStringLiteral("/dev/shm/qferrow-shared-XXXXXX"));
        ASSERT_TRUE(shared.isValid());
        ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
        const QString sync = shared.path() + QStringLiteral("/sync");
        ASSERT_TRUE(make(sync, 0700, USER_B));
        const QString base = shared.path() + QStringLiteral("/qmhome");
        ASSERT_TRUE(c.before(base, spare));
        const QStringList users_before = owned_by(shared.path(), USER_B);

        const std::string chosen = testing::run_as(USER_B, [&] {
            const StagingArea area = StagingArea::choose(sync, home, UID);
            area.open();
            return std::string(area.base_is_home() ? "home " : "sibling ")
                + area.folder().toStdString();
        });
        const QString expected = (c.used ? base : home) + QStringLiteral("/.tmp/") + UID;
        EXPECT_EQ(chosen, (c.used ? "sibling " : "home ") + expected.toStdString());
        if (c.used) {
            for (const QString& folder : { base, tmp_in(base), expected })
                EXPECT_EQ(mode_of(folder), 0700u) << folder.toStdString();
        } else {
            // Nothing of the user's was put there, and what was there is as it was.
            EXPECT_EQ(owned_by(shared.path(), USER_B), users_before);
            EXPECT_EQ(QDir(spare).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                QStringList());
            EXPECT_EQ(mode_of(home + QStringLiteral("/.tmp/") + UID), 0700u);
        }
    }
}

} // namespace
} // namespace qferrow
