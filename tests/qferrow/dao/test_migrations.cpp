// Schemas of new databases and the way older files reach them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>
#include <unistd.h>

#include "dao_support.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/dao/migrations/migration_engine.h"
#include "qferrow/dao/utils.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;
using ::testing::ElementsAre;

namespace {

constexpr char UID[] = "0a1b2c3d";

// The account's uid is read back from this file name: migrated sessions carry it in their engine
// column, so the name has to keep this form.
QString account_db(const TempHome& home)
{
    return home.file(QStringLiteral("qferrow_%1.db").arg(UID));
}

// The schema a new store of that kind gets.
QStringList fresh_engine_schema()
{
    // Uses a home of its own, so the caller's database, often at the same file name, is not
    // touched. Migrated files are compared with what the current code creates, not with a
    // written-out copy that would need upkeep.
    TempHome home;
    EngineDAO dao(account_db(home));
    dao.dispose();
    return schema(account_db(home));
}

QStringList fresh_manager_schema()
{
    TempHome home;
    const QString path = home.file("manager.db");
    ManagerDAO dao(path);
    dao.dispose();
    return schema(path);
}

// One line per session, as in "1 1 2 2 0a1b2c3d": uid, status, total, planned items and engine.
QStringList sessions_of(const QString& path)
{
    QStringList out;
    auto conn = AutoRetryConnection::open(path);
    auto c = conn->execute("SELECT uid, status, total, planned_items, engine FROM Sessions");
    for (const Row& r : c.fetchall())
        out << QStringLiteral("%1 %2 %3 %4 %5")
                   .arg(r.integer("uid"))
                   .arg(r.integer("status"))
                   .arg(r.integer("total"))
                   .arg(r.integer("planned_items"))
                   .arg(r.text("engine"));
    return out;
}

QString value_of(const QString& path, const QString& sql, const Params& params = {})
{
    auto conn = AutoRetryConnection::open(path);
    auto c = conn->execute(sql, params);
    const auto row = c.fetchone();
    // Keeps two cases apart that are easily confused in a test: a row whose value is NULL, and no
    // row at all. Only the first column of the first row is read.
    return row ? row->at(0).to_text().value_or(QStringLiteral("NULL")) : QStringLiteral("<none>");
}

} // namespace

TEST(Schema, NewAccountDatabaseHasEveryTableAndColumnInOrder)
{
    TempHome home;
    EngineDAO dao(account_db(home));
    EXPECT_TRUE(dao.migration_success());
    dao.dispose();
    const QString path = account_db(home);

    // The current version of account databases; a new migration raises it here and in the other
    // tests that expect 22.
    EXPECT_EQ(user_version(path), 22);
    EXPECT_THAT(tables(path),
        ElementsAre("Configuration", "Downloads", "Filters", "RemoteScan", "SessionItems",
            "Sessions", "States", "ToRemoteScan", "Uploads"));
    // Column order is part of the check. A migration that adds a column puts it last, so a new
    // database must declare it last too, as with doc_type, or the schema comparisons below would
    // fail.
    EXPECT_EQ(columns(path, "States").join(' '),
        "id last_local_updated last_remote_updated local_digest remote_digest local_path "
        "remote_ref local_parent_path remote_parent_ref remote_parent_path local_name "
        "remote_name size folderish local_state remote_state pair_state remote_can_rename "
        "remote_can_delete remote_can_update remote_can_create_child last_remote_modifier "
        "last_sync_date error_count last_sync_error_date last_error last_error_details "
        "version processor last_transfer creation_date duplicate_behavior session doc_type");
    EXPECT_EQ(columns(path, "Downloads").join(' '),
        "uid path status engine is_direct_edit progress filesize doc_pair tmpname url");
    EXPECT_EQ(columns(path, "Uploads").join(' '),
        "uid path status engine is_direct_edit is_direct_transfer progress filesize "
        "doc_pair batch chunk_size remote_parent_path remote_parent_ref request_uid");
    EXPECT_EQ(columns(path, "Sessions").join(' '),
        "uid status remote_ref remote_path uploaded total engine created_on completed_on "
        "description planned_items");
    EXPECT_EQ(columns(path, "SessionItems").join(' '), "session_id data");
    EXPECT_EQ(columns(path, "Configuration").join(' '), "name value");
    for (const char* table : { "Filters", "RemoteScan", "ToRemoteScan" })
        EXPECT_EQ(columns(path, table).join(' '), "path") << table;

    // The id is the row id; the pair of a server item is unique per parent.
    run_sql(path,
        "INSERT INTO States (local_path, remote_ref, remote_parent_ref) "
        "VALUES ('/a', 'r', 'p')");
    EXPECT_EQ(value_of(path, "SELECT id FROM States"), "1");
    // Only the local path differs from the row above, so the refusal comes from the two refs and
    // not from the path.
    EXPECT_THROW(run_sql(path,
                     "INSERT INTO States (local_path, remote_ref, remote_parent_ref) "
                     "VALUES ('/b', 'r', 'p')"),
        std::exception);
}

TEST(Schema, NewManagerDatabaseHasItsFourTables)
{
    TempHome home;
    const QString path = home.file("manager.db");
    ManagerDAO dao(path);
    EXPECT_TRUE(dao.migration_success());
    dao.dispose();

    // Manager databases count their versions separately from account databases.
    EXPECT_EQ(user_version(path), 5);
    EXPECT_THAT(tables(path), ElementsAre("AutoLock", "Configuration", "Engines", "Notifications"));
    EXPECT_EQ(columns(path, "Engines").join(' '), "uid engine name local_folder");
    EXPECT_EQ(columns(path, "Notifications").join(' '),
        "uid engine level title description action flags action_args");
    EXPECT_EQ(columns(path, "AutoLock").join(' '), "path remote_id process");
}

// ----------------------------------------------------------------- older files

TEST(Migrations, Version21GainsDocTypeAndKeepsItsRows)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v21", path);
    {
        // Constructing the store runs the migration. The block then destroys it, so the file is
        // inspected from outside with the store gone.
        EngineDAO dao(path);
        EXPECT_TRUE(dao.migration_success());
    }
    EXPECT_EQ(user_version(path), 22);
    // Covers columns, defaults and indexes at once, so a step that forgets an index fails here
    // even if its columns are right.
    EXPECT_EQ(schema(path), fresh_engine_schema());
    EXPECT_EQ(count(path, "States"), 2);
    EXPECT_EQ(count(path, "Uploads"), 1);
    EXPECT_EQ(count(path, "SessionItems"), 1);
    EXPECT_EQ(value_of(path, "SELECT value FROM Configuration WHERE name = 'server_url'"),
        "https://quarmo.example/server/");
}

TEST(Migrations, UnrecordedVersion14RunsTheStepsFrom15)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v14_unversioned", path);
    {
        EngineDAO dao(path);
        EXPECT_TRUE(dao.migration_success());
        // An account database carries its version twice, in this setting and in user_version, and
        // both must arrive at 22.
        EXPECT_EQ(dao.get_config("schema_version"), QString("22"));
        EXPECT_EQ(dao.get_config("remote_user"), QString("alice"));
    }
    EXPECT_EQ(user_version(path), 22);
    EXPECT_EQ(schema(path), fresh_engine_schema());
    // Step 15: the Direct Transfer pairs of the time become one ongoing session.
    EXPECT_THAT(sessions_of(path), ElementsAre(QStringLiteral("1 1 2 2 %1").arg(UID)));
    EXPECT_EQ(
        value_of(path, "SELECT group_concat(session) FROM States WHERE local_state = 'direct'"),
        "1,1");
    // A pair that is not a direct transfer belongs to no session and has 0 there, not NULL.
    EXPECT_EQ(value_of(path, "SELECT session FROM States WHERE id = 3"), "0");
}

TEST(Migrations, UnversionedDatabaseRunsEveryOldStep)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_unversioned", path);
    {
        EngineDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
        EXPECT_EQ(dao.get_int("schema_version"), 22);
    }
    EXPECT_EQ(user_version(path), 22);
    EXPECT_EQ(schema(path), fresh_engine_schema());
    // Step 1 sets the last transfer of files from their times, step 4 the creation date.
    EXPECT_EQ(value_of(path, "SELECT last_transfer FROM States WHERE id = 2"), "upload");
    EXPECT_EQ(value_of(path, "SELECT last_transfer FROM States WHERE id = 3"), "download");
    EXPECT_EQ(value_of(path, "SELECT last_transfer FROM States WHERE id = 1"), "NULL");
    EXPECT_EQ(
        value_of(path, "SELECT creation_date FROM States WHERE id = 2"), "2019-01-02 10:00:00");
    // Step 10 removed the pair whose digest fits no algorithm.
    EXPECT_EQ(value_of(path, "SELECT group_concat(id) FROM (SELECT id FROM States ORDER BY id)"),
        "1,2,3");
    EXPECT_EQ(count(path, "Filters"), 1);
}

TEST(Migrations, Version6CarriesUploadIndexesAndCleansOnlyStagingFolders)
{
    TempHome home;
    const QString path = account_db(home);
    // This file lies where the account's staged downloads are kept, while the next one lies among
    // the user's own documents. The migration must tell the two apart by their place.
    const QString staged
        = home.write(QStringLiteral(".tmp/%1/doc-staged/staged.bin.qmpart").arg(UID), "part");
    const QString users = home.write("Documents/keep/elsewhere.bin", "mine");
    // The fixture holds absolute paths, which are only known once the temporary home exists, so
    // they are filled in here.
    load_fixture("engine_v6", path, { { "HOME", home.path() }, { "UID", UID } });
    {
        EngineDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
    }
    EXPECT_EQ(schema(path), fresh_engine_schema());

    const auto batch = QJsonDocument::fromJson(
        value_of(path, "SELECT batch FROM Uploads WHERE uid = 1").toUtf8());
    EXPECT_EQ(batch.object().value("batchId").toString(), "batch-1");
    // The chunk index now lives inside the batch's JSON object, next to the batch id it belongs
    // to.
    EXPECT_EQ(batch.object().value("upload_idx").toInt(), 3);
    // An upload without a batch keeps NULL and does not gain an object that holds nothing but an
    // index.
    EXPECT_EQ(value_of(path, "SELECT batch FROM Uploads WHERE uid = 2"), "NULL");
    EXPECT_EQ(value_of(path, "SELECT chunk_size FROM Uploads WHERE uid = 1"), "1048576");

    // Both unsyncable pairs and their downloads are gone...
    EXPECT_EQ(
        value_of(path, "SELECT group_concat(id) FROM (SELECT id FROM States ORDER BY id)"), "1,2");
    EXPECT_EQ(count(path, "Downloads"), 0);
    // ...but only the staging folder was deleted, not the user's folder.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(staged).path()));
    EXPECT_TRUE(QFileInfo::exists(home.file(QStringLiteral(".tmp/%1").arg(UID))));
    EXPECT_TRUE(QFileInfo::exists(users));
}

// The staging folder of an unsyncable pair is removed without following a
// link on the way: a link at ".tmp", at the account's folder or in the
// document folder's place leaves the user's folder it points to whole.
TEST(Migrations, Version6NeverCleansStagingFoldersThroughALink)
{
    struct Case
    {
        const char* link; // in place of this staging folder
        const char* below; // what of the staging path the user's folder then holds
    };
    // Each case puts the link one level deeper, and "below" makes up the rest of the path. With
    // ".tmp" linked, the precious file lies in mine/0a1b2c3d/doc-staged, exactly where a cleanup
    // that followed the link would arrive.
    for (const Case& c : { Case { ".tmp", "%1/doc-staged" }, Case { ".tmp/%1", "doc-staged" },
             Case { ".tmp/%1/doc-staged", "" } }) {
        SCOPED_TRACE(c.link);
        TempHome home;
        const QString path = account_db(home);
        const QString mine = home.file("Documents/mine");
        // Text without a placeholder comes back from arg() unchanged, so the same call serves all
        // three cases.
        const QString below = QString::fromLatin1(c.below).arg(UID);
        const QString precious
            = home.write(QDir(QDir(mine).filePath(below)).filePath("precious.txt"), "mine");
        const QString link = home.file(QString::fromLatin1(c.link).arg(UID));
        // symlink() creates no folders, so those above the link have to exist first. The link's
        // own place must stay free.
        QDir().mkpath(QFileInfo(link).path());
        // Without the link the test would pass while proving nothing, so a failure to create it
        // ends the test.
        ASSERT_EQ(
            ::symlink(QFile::encodeName(mine).constData(), QFile::encodeName(link).constData()), 0);
        load_fixture("engine_v6", path, { { "HOME", home.path() }, { "UID", UID } });
        {
            EngineDAO dao(path);
            ASSERT_TRUE(dao.migration_success());
        }
        EXPECT_EQ(count(path, "Downloads"), 0);
        EXPECT_TRUE(QFileInfo::exists(precious));
        // The link itself is not removed either, though it stands in a staging folder's place.
        EXPECT_TRUE(QFileInfo(link).isSymLink());
    }
}

TEST(Migrations, Version8KeepsItsUploadsAndDownloads)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v8", path);
    {
        EngineDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
    }
    EXPECT_EQ(schema(path), fresh_engine_schema());
    auto conn = AutoRetryConnection::open(path);
    auto c = conn->execute("SELECT uid, path, status, progress, doc_pair, batch, chunk_size, "
                           "is_direct_transfer, filesize FROM Uploads ORDER BY uid");
    QStringList uploads;
    for (const Row& r : c.fetchall()) {
        QStringList values;
        for (int i = 0; i < r.size(); ++i)
            values << r.at(i).repr();
        // repr() shows the type as well: text is quoted, a real keeps its decimal and NULL reads
        // None. A number turned into text by a table rebuild would show up here.
        uploads << values.join(' ');
    }
    // The batch is compared as text, so key order and spacing count. Upload 1 has its index 0
    // inside the batch, while upload 3 had no batch and keeps None.
    EXPECT_THAT(uploads,
        ElementsAre("1 '/one.txt' 1 10.0 11 '{\"batchId\": \"b1\", \"upload_idx\": 0}' 1024 0 0",
            "2 '/two.txt' 2 50.0 12 '{\"batchId\": \"b2\", \"upload_idx\": 1}' 2048 0 0",
            "3 '/three.txt' 4 100.0 13 None None 0 0"));
    c = conn->execute(
        "SELECT uid, path, filesize, doc_pair, tmpname, url FROM Downloads ORDER BY uid");
    const auto downloads = c.fetchall();
    ASSERT_EQ(downloads.size(), 2);
    EXPECT_EQ(downloads[0].text("tmpname"), "/tmp/d1");
    EXPECT_EQ(downloads[1].integer("filesize"), 400);
    EXPECT_EQ(downloads[1].text("url"), "https://quarmo.example/2");
}

TEST(Migrations, Version15SessionsGetTheAccountUidAsAValue)
{
    TempHome home;
    // A quote in the uid would break (or rewrite) a declaration built from it.
    const QString path = home.file("qferrow_o'brien.db");
    load_fixture("engine_v15", path);
    {
        EngineDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
    }
    // Both sessions take their total as planned items, 3 and 5, and get the uid from the file name
    // with its quote intact.
    EXPECT_THAT(sessions_of(path), ElementsAre("1 4 3 3 o'brien", "2 1 5 5 o'brien"));
    EXPECT_EQ(value_of(path, "SELECT count(*) FROM Sessions WHERE created_on IS NOT NULL"), "2");
    EXPECT_EQ(user_version(path), 22);
}

TEST(Migrations, UniquenessConflictResetsThePairs)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_unversioned_duplicates", path);
    {
        EngineDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
        // Losing the pairs does not fail the migration. The account's settings survive, but
        // remote_last_event_log_id goes with the pairs, just as when reset_states is called
        // directly further down.
        EXPECT_EQ(dao.get_config("remote_user"), QString("alice"));
        EXPECT_EQ(dao.get_config("remote_last_event_log_id"), std::nullopt);
    }
    EXPECT_EQ(count(path, "States"), 0);
    EXPECT_EQ(schema(path), fresh_engine_schema());
}

TEST(Migrations, NewerDatabaseIsLeftUntouched)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v23", path);
    // Taken before the store first opens the file, so a write made merely by opening it would show
    // as well.
    const QString before = dump_text(path);
    {
        EngineDAO dao(path);
        // A version above the known 22 is not an error: the store reports success and has no step
        // to run.
        EXPECT_TRUE(dao.migration_success());
    }
    EXPECT_EQ(user_version(path), 23);
    EXPECT_EQ(dump_text(path), before);
}

TEST(Migrations, UnversionedManagerDatabaseRunsItsOldSteps)
{
    TempHome home;
    const QString path = home.file("manager.db");
    load_fixture("manager_unversioned", path);
    {
        ManagerDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
        // The old steps stop at 4 in this setting. The step to 5 is recorded in user_version
        // alone, so here the two differ, unlike in an account database.
        EXPECT_EQ(dao.get_config("schema_version"), QString("4"));
        EXPECT_EQ(dao.get_config("device_id"), QString("device-1"));
    }
    EXPECT_EQ(user_version(path), 5);
    EXPECT_EQ(schema(path), fresh_manager_schema());
    EXPECT_EQ(count(path, "Engines"), 1);
}

TEST(Migrations, Version4NoticesGainNoArguments)
{
    TempHome home;
    const QString path = home.file("manager.db");
    {
        // The store first builds a current database, which is then turned back by hand; no fixture
        // is needed for a single column.
        ManagerDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
    }
    // Back to version 4, with a notice stored then.
    run_sql(path, "ALTER TABLE Notifications DROP COLUMN action_args");
    // Without this the file would still claim version 5, and the step that adds the column again
    // would not run.
    run_sql(path, "PRAGMA user_version = 4");
    run_sql(path,
        "INSERT INTO Notifications (uid, engine, level, title, description, action, flags) "
        "VALUES ('CONFLICT_FILE_e_1', 'e', 'warning', 't', 'd', 'show_conflicts_resolution', "
        "952)");
    {
        ManagerDAO dao(path);
        ASSERT_TRUE(dao.migration_success());
        const auto notices = dao.get_notifications();
        ASSERT_EQ(notices.size(), 1);
        EXPECT_EQ(notices.front().uid, "CONFLICT_FILE_e_1");
        EXPECT_EQ(notices.front().flags, 952);
        // The old notice has no stored list, and that must read as an empty one rather than raise
        // an error.
        EXPECT_TRUE(notices.front().action_args.isEmpty());

        // Stored from now on, and a damaged list reads as none.
        Notification notice = notices.front();
        notice.action_args = { QStringLiteral("e") };
        dao.update_notification(notice);
        EXPECT_EQ(dao.get_notifications().front().action_args, QVariantList { "e" });
        // "[oops" is not valid JSON. Reading it back must neither throw nor lose the notice, only
        // its arguments.
        dao.write_cursor().execute(
            QStringLiteral("UPDATE Notifications SET action_args = '[oops'"));
        EXPECT_TRUE(dao.get_notifications().front().action_args.isEmpty());
    }
    EXPECT_EQ(user_version(path), 5);
    // The column was dropped and added again, and it must end up in the same place with the same
    // declaration as in a new database.
    EXPECT_EQ(schema(path), fresh_manager_schema());
}

// ----------------------------------------------------------------- failures

namespace {

// A migration that changes the schema, then fails.
class BrokenMigration : public MigrationInterface
{
public:
    // Leaves both a new table and a new row behind before it throws, so an incomplete rollback
    // would show in the dump either way.
    void upgrade(AutoRetryCursor& cursor) const override
    {
        cursor.execute("CREATE TABLE Half (x)");
        cursor.execute("INSERT INTO States (local_path) VALUES ('/half')");
        throw ValueError("broken");
    }
    void downgrade(AutoRetryCursor&) const override { }
    // Places it directly after the newest real migration, 22. When another one is added, these two
    // numbers and the name given in the test have to move up.
    int version() const override { return 23; }
    int previous_version() const override { return 22; }
};

} // namespace

TEST(Migrations, FailingRunChangesNothing)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v21", path);
    const QString before = dump_text(path);

    BrokenMigration broken;
    Migrations list = import_migrations(MigrationPackage::Engine);
    // The list is given the address of a local object, which is declared first so that it outlives
    // the list and the engine.
    list.append({ "0023_broken", &broken });
    auto conn = AutoRetryConnection::open(path);
    MigrationEngine engine(conn, list);
    // From 21 the real step to 22 succeeds first, and then this one throws. Both must be undone,
    // so the run has to be one transaction and not one for each step.
    EXPECT_THROW(engine.execute_database_upgrade(21, 21, {}), ValueError);
    // An open transaction would hide the failure from this connection and keep the file locked for
    // others.
    EXPECT_FALSE(conn->in_transaction());
    conn->close();

    EXPECT_EQ(user_version(path), 21);
    EXPECT_EQ(dump_text(path), before);
}

TEST(Migrations, FailingOldStepLeavesTheManagerDatabaseAsItWas)
{
    TempHome home;
    const QString path = home.file("manager.db");
    load_fixture("manager_unversioned", path);
    const QString before = dump_text(path);
    {
        // The third old step's statement fails (not retried: a constraint error).
        ScopedFaultHook hook([](const QString&, const QString& sql) {
            // The match is on the statement's text, so the steps before the one for AutoLock do
            // run and have something to roll back.
            return sql.contains("AutoLock") ? SQLITE_CONSTRAINT : SQLITE_OK;
        });
        ManagerDAO dao(path);
        // The constructor does not throw on a failed migration, so its user has to ask for the
        // result.
        EXPECT_FALSE(dao.migration_success());
    }
    // Still 0: the steps that had succeeded leave no trace in the version either.
    EXPECT_EQ(user_version(path), 0);
    EXPECT_EQ(dump_text(path), before);
}

TEST(Migrations, TablesWithoutConfigurationFailTheInitialMigration)
{
    TempHome home;
    const QString path = home.file("manager.db");
    load_fixture("manager_without_configuration", path);
    const QString before = dump_text(path);
    {
        ManagerDAO dao(path);
        // The file has tables, so it is not taken for a new database, and the failure leaves it in
        // place as it was.
        EXPECT_FALSE(dao.migration_success());
    }
    EXPECT_EQ(dump_text(path), before);
}

TEST(Migrations, FailedAccountMigrationKeepsTheFileAsideAndTheSettings)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v21_without_states", path);
    const QString before = dump_text(path);
    {
        EngineDAO dao(path);
        // False although the store can be used: it reports that the old data was not carried over,
        // not that the database is broken.
        EXPECT_FALSE(dao.migration_success());
        // Usable at the current schema, with the account's settings.
        EXPECT_EQ(dao.get_config("server_url"), QString("https://quarmo.example/server/"));
        EXPECT_EQ(dao.get_config("remote_token"), QString("c2VjcmV0"));
        // Settings that describe the state of the sync are left behind, since the pairs they refer
        // to are not in the new file.
        EXPECT_EQ(dao.get_config("remote_last_sync_date"), std::nullopt);
        // The setting is missing because this file was created new rather than brought up step by
        // step.
        EXPECT_EQ(dao.get_config("schema_version"), std::nullopt);
        // Has no expectation around it: a missing column would throw and fail the test.
        dao.read_cursor().execute("SELECT doc_type FROM States");
    }
    EXPECT_EQ(schema(path), fresh_engine_schema());
    // The name of the copy ends in a part that varies, so it is looked up by pattern. Exactly one
    // copy is expected.
    const QStringList aside
        = QDir(home.path()).entryList({ QFileInfo(path).fileName() + ".migration_failed_*" });
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(dump_text(home.file(aside.first())), before);
}

TEST(Migrations, AccountMigrationStoppedByABusyDatabaseIsLeftForNextTime)
{
    TempHome home;
    const QString path = account_db(home);
    load_fixture("engine_v21", path);
    const QString before = dump_text(path);
    {
        // Set up before the store, because the migration already runs in its constructor. The
        // statement stays busy on each attempt, so the retries run out.
        ScopedFaultHook hook([](const QString&, const QString& sql) {
            return sql.contains("ADD doc_type") ? SQLITE_BUSY : SQLITE_OK;
        });
        EngineDAO dao(path);
        EXPECT_FALSE(dao.migration_success());
    }
    EXPECT_EQ(user_version(path), 21);
    EXPECT_EQ(dump_text(path), before);
    // A busy database may be free next time, so the file must not be given up for a new one as
    // after a real failure. Version 21 and the unchanged dump let the next start try again.
    EXPECT_THAT(QDir(home.path()).entryList({ "*.migration_failed_*" }), ::testing::IsEmpty());
}

// ----------------------------------------------------------------- downgrade and reset

TEST(Migrations, DowngradeStopsAtTheTargetAndTheOldLimit)
{
    TempHome home;
    const QString path = account_db(home);
    {
        EngineDAO dao(path);
    }
    auto conn = AutoRetryConnection::open(path);
    MigrationEngine engine(conn, import_migrations(MigrationPackage::Engine));

    // Migrations are undone only while they lie above the target, so going from 22 to 22 does
    // nothing.
    engine.execute_database_donwgrade(22, 22, 21); // nothing above the target
    EXPECT_TRUE(columns(path, "States").contains("doc_type"));

    // The target 0 asks for everything to be undone, but the limit of 21 stops it: only migration
    // 22 is above that, so the file ends at 21.
    engine.execute_database_donwgrade(22, 0, 21); // migration 21 sits at the old limit
    EXPECT_EQ(user_version(path), 21);
    EXPECT_FALSE(columns(path, "States").contains("doc_type"));
    // Only the column went away; the nine tables are all still there.
    EXPECT_EQ(tables(path).size(), 9);
}

namespace {
struct ResettableEngineDAO : EngineDAO
{
    using EngineDAO::EngineDAO;
    void reset()
    {
        // The store's lock is taken before the cursor and held until the reset is done, so that
        // other threads using that lock cannot come in between.
        std::lock_guard<qferrow::dao::StoreLock> guard(lock());
        auto cursor = write_cursor();
        reset_states(cursor, true);
    }
};
} // namespace

TEST(Migrations, ResetPairsKeepTheCurrentForm)
{
    TempHome home;
    ResettableEngineDAO dao(account_db(home));
    dao.store_int("remote_last_event_log_id", 7);
    dao.update_config("remote_user", "alice");
    dao.reset();
    // Naming doc_type makes this insert fail if the reset had rebuilt the table in an older form.
    dao.write_cursor().execute(
        "INSERT INTO States (local_path, local_state, doc_type) VALUES (?, ?, ?)",
        { "/home/alice/a.pdf", "direct", "File" });
    // The reset drops the stored event position together with the pairs, while the user's name in
    // the same table stays.
    EXPECT_EQ(dao.get_config("remote_last_event_log_id"), std::nullopt);
    EXPECT_EQ(dao.get_config("remote_user"), QString("alice"));
    dao.dispose();
    // Also compares the indexes, which vanish with a dropped table and have to be created again.
    EXPECT_EQ(schema(account_db(home)), fresh_engine_schema());
}
