// The manager store on real files: accounts, notices, auto-locked paths, and
// the OAuth2 login values that never reach the file or its backups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "qferrow/dao/manager.h"
#include "qferrow/dao/utils.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;

namespace {

// The quotes make an empty text or a trailing blank visible in a failure message.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// GoogleTest builds a new fixture object for each test, so each one gets its own TempHome. The
// store, the raw SQLite connections and the byte searches all go through path() and so look at one
// file.
class ManagerStore : public ::testing::Test
{
protected:
    QString path() const { return home.file(QStringLiteral("manager.db")); }
    // A number read from the file without the store.
    qint64 scalar(const char* sql) const
    {
        // Opened anew for each query and closed on return, next to a store that may still be open.
        // A separate connection sees only what has been committed, so the number tells what really
        // reached the file. The query must give at least one row, which a COUNT does even for an
        // empty table.
        SQLite::Database db(path().toStdString(), SQLite::OPEN_READONLY);
        return db.execAndGet(sql).getInt64();
    }
    // The callers vary the uid, the flags and sometimes the title. The fixed action and account
    // serve as the stored values that a later update has to leave alone.
    static Notification notice(const QString& uid, int flags, const QString& title = "t")
    {
        Notification n;
        n.uid = uid;
        n.engine_uid = QStringLiteral("acc1");
        n.level = QString::fromLatin1(Notification::LEVEL_WARNING);
        n.title = title;
        n.description = QStringLiteral("d");
        n.action = QStringLiteral("show_conflicts_resolution");
        n.flags = flags;
        return n;
    }

    TempHome home;
};

// A file that cannot be opened gives an empty array, in which no search finds anything. A check
// that some bytes are absent therefore needs another one showing that the file was read.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(ManagerStore, AccountsAreBoundOncePerFolder)
{
    ManagerDAO dao(path());
    // The folder is cleaned before it is stored: the trailing "/./" goes, and the returned
    // definition already holds the short form. That form is what makes two spellings of one folder
    // collide below.
    const EngineDef first = dao.add_engine("QMFERROW", "/home/u/Ferrow/./", "uid1", "server");
    EXPECT_EQ(first.local_folder, "/home/u/Ferrow");
    EXPECT_EQ(first.engine, "QMFERROW");
    EXPECT_EQ(first.uid, "uid1");
    EXPECT_EQ(first.name, "server");

    // The same folder, whatever its spelling, for a second account.
    EXPECT_THROW(dao.add_engine("QMFERROW", "/home/u//Ferrow", "uid2", "other"), IntegrityError);
    // The same uid for another folder.
    EXPECT_THROW(dao.add_engine("QMFERROW", "/home/u/Other", "uid1", "other"), IntegrityError);
    // Neither refused call may leave a row behind, whether the folder or the uid was the
    // duplicate.
    ASSERT_EQ(dao.get_engines().size(), 1);

    dao.add_engine("QMFERROW", "/home/u/B", "uid3", "b");
    // The account is found by its uid, and the new folder is cleaned like the first one, losing
    // its trailing slash. The row keeps its place ahead of uid3.
    dao.update_engine_path("uid1", "/home/u/Moved/");
    const auto engines = dao.get_engines();
    ASSERT_EQ(engines.size(), 2);
    EXPECT_EQ(engines[0].uid, "uid1"); // storage order, not alphabetical
    EXPECT_EQ(engines[0].local_folder, "/home/u/Moved");
    EXPECT_EQ(engines[1].uid, "uid3");

    dao.delete_engine("uid1");
    ASSERT_EQ(dao.get_engines().size(), 1);
    EXPECT_EQ(dao.get_engines()[0].uid, "uid3");
}

TEST_F(ManagerStore, OnlyDiscardableNoticesAreDiscarded)
{
    // The flags a notice is stored with, and those it must have once a discard has been asked for.
    struct Case
    {
        int stored;
        int after;
    };
    // A discard sets bit 1 only where bit 4 is present: 4 + 16 = 20 becomes 21, while 0 and 1 stay
    // as they are. With 5 the bit is set already and nothing changes.
    const Case cases[] = {
        { 0, 0 },
        { Notification::FLAG_UNIQUE, Notification::FLAG_UNIQUE },
        { Notification::FLAG_DISCARDABLE, Notification::FLAG_DISCARDABLE | 1 },
        { 4 + 16, 21 },
        { 4 + 1, 5 }, // already discarded
        { 1, 1 },
    };
    ManagerDAO dao(path());
    // The stored flags in decimal serve as the uid, so each case needs a different number: a
    // repeated one would be refused as a duplicate key.
    for (const Case& c : cases)
        dao.insert_notification(notice(QString::number(c.stored), c.stored));
    for (const Case& c : cases)
        dao.discard_notification(QString::number(c.stored));

    // Keyed by uid, so the comparison does not depend on the order in which the store returns the
    // rows.
    QHash<QString, int> flags;
    for (const Notification& n : dao.get_notifications())
        flags.insert(n.uid, n.flags);
    ASSERT_EQ(flags.size(), int(std::size(cases)));
    for (const Case& c : cases)
        EXPECT_EQ(flags.value(QString::number(c.stored)), c.after) << "stored flags " << c.stored;

    QStringList kept;
    // Passing false leaves out the rows that now carry bit 1, which are 1, 4, 5 and 20. Those
    // never discardable in the first place, 0 and 2, remain.
    for (const Notification& n : dao.get_notifications(false))
        kept << n.uid;
    EXPECT_EQ(kept, QStringList({ "0", "2" }));
}

TEST_F(ManagerStore, NoticesKeepTheirKeyFlagsAndAction)
{
    ManagerDAO dao(path());
    dao.insert_notification(notice("conflict_acc1", 4 + 16, "first"));
    // A second insert under the same uid is refused rather than taken as a replacement. The flags
    // of 20 read back further down show that the first row survived it.
    EXPECT_THROW(dao.insert_notification(notice("conflict_acc1", 0)), IntegrityError);

    // Every field but the uid differs from the stored row. Only level, title and description may
    // take the new values; flags, action and account must come back as first inserted.
    Notification changed = notice("conflict_acc1", 0, "second");
    changed.level = QString::fromLatin1(Notification::LEVEL_ERROR);
    changed.description = QStringLiteral("new");
    changed.action = QStringLiteral("other_action");
    changed.engine_uid = QStringLiteral("acc2");
    dao.update_notification(changed);

    const auto notices = dao.get_notifications();
    ASSERT_EQ(notices.size(), 1);
    const Notification& n = notices[0];
    EXPECT_EQ(n.uid, "conflict_acc1"); // taken as stored, no time appended
    EXPECT_EQ(n.level, "danger");
    EXPECT_EQ(n.title, "second");
    EXPECT_EQ(n.description, "new");
    EXPECT_EQ(n.flags, 4 + 16);
    EXPECT_EQ(n.action, "show_conflicts_resolution");
    EXPECT_EQ(n.engine_uid, QStringLiteral("acc1"));

    // A notice of no account keeps none.
    Notification generic = notice("generic", 0);
    generic.engine_uid.reset();
    dao.insert_notification(generic);
    // The missing account has to return as no value, not as an empty string.
    EXPECT_FALSE(dao.get_notifications()[1].engine_uid.has_value());

    dao.remove_notification("conflict_acc1");
    ASSERT_EQ(dao.get_notifications().size(), 1);
    EXPECT_EQ(dao.get_notifications()[0].uid, "generic");
}

TEST_F(ManagerStore, LockingAPathTwiceKeepsOneRow)
{
    ManagerDAO dao(path());
    dao.lock_path("/home/u/edit/a.odt", 100, "");
    // The doubled slash cleans to the path locked above, so this call overwrites that row's
    // process and document id instead of adding one.
    dao.lock_path("/home/u/edit//a.odt", 200, "doc-1");
    dao.lock_path("/home/u/edit/b.odt", 300, "doc-2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM AutoLock"), 2);

    const auto locks = dao.get_locks();
    ASSERT_EQ(locks.size(), 2);
    EXPECT_EQ(locks[0].path, "/home/u/edit/a.odt");
    EXPECT_EQ(locks[0].process, 200);
    EXPECT_EQ(locks[0].remote_id, "doc-1");
    EXPECT_EQ(dao.get_locked_paths(), QStringList({ "/home/u/edit/a.odt", "/home/u/edit/b.odt" }));

    dao.unlock_path("/home/u/edit/./a.odt");
    // Unlocking a path that has no row is accepted silently and leaves the others in place.
    dao.unlock_path("/home/u/edit/never-locked");
    EXPECT_EQ(dao.get_locked_paths(), QStringList({ "/home/u/edit/b.odt" }));
}

TEST_F(ManagerStore, Oauth2LoginValuesNeverReachTheFileOrItsBackups)
{
    const QString verifier = QStringLiteral("verifier-5f1b8e0c2a9d4b7e");
    const QString state = QStringLiteral("state-93c2f7d1a0b8");
    ManagerDAO dao(path());
    dao.update_config("tmp_oauth2_url", "https://server.example/quarmo");
    dao.update_config("tmp_oauth2_code_verifier", verifier);
    dao.update_config("tmp_oauth2_state", state);
    dao.update_config("locale", "fr");

    // The same object still answers for the login values although the table holds no row for them,
    // so they live only as long as the object does.
    EXPECT_EQ(dao.get_config("tmp_oauth2_code_verifier"), verifier);
    EXPECT_EQ(dao.get_config("tmp_oauth2_state"), state);
    EXPECT_EQ(dao.get_config("tmp_oauth2_url"), QStringLiteral("https://server.example/quarmo"));
    EXPECT_EQ(dao.get_config("locale"), QStringLiteral("fr"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Configuration WHERE name LIKE 'tmp_oauth2%'"), 0);

    // Taken while the login values are still set, the moment at which a backup could pick them up.
    ASSERT_TRUE(dao.save_backup());
    const QStringList backups = QDir(backup_folder(path())).entryList(QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    for (const QString& file : { path(), QDir(backup_folder(path())).filePath(backups[0]) }) {
        const QByteArray bytes = file_bytes(file);
        // Finding an ordinary key proves that the file was read, without which the two absence
        // checks would pass on an empty array.
        EXPECT_TRUE(bytes.contains("locale")) << file.toStdString();
        EXPECT_FALSE(bytes.contains(verifier.toUtf8())) << file.toStdString();
        EXPECT_FALSE(bytes.contains(state.toUtf8())) << file.toStdString();
    }

    // The completion deletes them; a new login replaces them.
    for (const QString& key : ManagerDAO::oauth2_login_keys())
        dao.delete_config(key);
    // Once deleted, a key gives no value, or the caller's default when one is passed.
    EXPECT_EQ(dao.get_config("tmp_oauth2_code_verifier"), std::nullopt);
    EXPECT_EQ(dao.get_config("tmp_oauth2_state", QStringLiteral("none")), QStringLiteral("none"));
}

TEST_F(ManagerStore, Oauth2LoginLeftInTheFileIsWipedAtOpening)
{
    const std::string verifier = "old-verifier-c0ffee77d00d";
    {
        // This scope creates the tables and closes the store before the raw connection writes to
        // the file.
        ManagerDAO dao(path());
        dao.update_config("locale", "de");
    }
    {
        // Raw SQL is needed here because update_config keeps these keys out of the table.
        SQLite::Database db(path().toStdString(), SQLite::OPEN_READWRITE);
        db.exec("INSERT INTO Configuration (name, value) VALUES ('tmp_oauth2_code_verifier', '"
            + verifier + "'), ('tmp_oauth2_state', 'old-state'), ('tmp_oauth2_url', 'x')");
    }
    // Makes sure the value is on disk before the store opens, so that its absence afterwards means
    // something.
    ASSERT_TRUE(file_bytes(path()).contains(verifier.c_str()));

    ManagerDAO dao(path());
    EXPECT_EQ(dao.get_config("tmp_oauth2_code_verifier"), std::nullopt);
    EXPECT_EQ(dao.get_config("locale"), QStringLiteral("de"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM Configuration WHERE name LIKE 'tmp_oauth2%'"), 0);
    // Stricter than the row count: SQLite can leave the bytes of a deleted row in the file until
    // the space is overwritten.
    EXPECT_FALSE(file_bytes(path()).contains(verifier.c_str()));
}
