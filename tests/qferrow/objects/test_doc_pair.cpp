// Pair rows read from a real account database, their rights and the mapping
// the user interface lists.
#include <QDateTime>
#include <QDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "qferrow/objects.h"
#include "qferrow/translator.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::ScopedTimeZone;
using qferrow::testing::TempHome;

namespace {

// The States table of an account database, in its own column order.
constexpr char STATES[] = R"(CREATE TABLE States (
    id INTEGER NOT NULL, last_local_updated TIMESTAMP, last_remote_updated TIMESTAMP,
    local_digest VARCHAR, remote_digest VARCHAR, local_path VARCHAR, remote_ref VARCHAR,
    local_parent_path VARCHAR, remote_parent_ref VARCHAR, remote_parent_path VARCHAR,
    local_name VARCHAR, remote_name VARCHAR, size INTEGER DEFAULT (0), folderish INTEGER,
    local_state VARCHAR DEFAULT('unknown'), remote_state VARCHAR DEFAULT('unknown'),
    pair_state VARCHAR DEFAULT('unknown'), remote_can_rename INTEGER, remote_can_delete INTEGER,
    remote_can_update INTEGER, remote_can_create_child INTEGER, last_remote_modifier VARCHAR,
    last_sync_date TIMESTAMP, error_count INTEGER DEFAULT (0), last_sync_error_date TIMESTAMP,
    last_error VARCHAR, last_error_details TEXT, version INTEGER DEFAULT (0),
    processor INTEGER DEFAULT (0), last_transfer VARCHAR, creation_date TIMESTAMP,
    duplicate_behavior VARCHAR DEFAULT ('create'), session INTEGER DEFAULT (0),
    doc_type VARCHAR, PRIMARY KEY (id), UNIQUE(remote_ref, remote_parent_ref),
    UNIQUE(remote_ref, local_path)))";

// The schema exists before a test body runs. GoogleTest builds a new fixture object per test, so
// the in-memory database starts empty and ids such as 1 or 7 cannot clash between tests. A test
// inserts its rows through db and gets them back as records through read().
class DocPairTest : public ::testing::Test
{
protected:
    DocPairTest()
        : db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
    {
        db.exec(STATES);
    }

    // Steps the query once and builds the record from that first row. The check is an EXPECT
    // because ASSERT macros cannot be used in a function that returns a value; on an empty result
    // the failure shows the SQL and from_row() still runs. The statement ends with this call, so
    // the record has to own its values.
    DocPair read(const char* sql)
    {
        SQLite::Statement query(db, sql);
        EXPECT_TRUE(query.executeStep()) << sql;
        return DocPair::from_row(query);
    }

    SQLite::Database db;
};

} // namespace

TEST_F(DocPairTest, ReadsEveryColumnByName)
{
    // There is no column list, so the values must follow the order of the States definition. A
    // column added in the middle of the table shifts what comes after it. The one NULL falls on
    // remote_can_create_child.
    db.exec(R"(INSERT INTO States VALUES (
        7, '2024-01-02 03:04:05', '2024-01-02 04:00:00', 'ld', 'rd', '/docs/a.txt', 'fs#default#u1',
        '/docs', 'fs#default#p', '/root/p', 'a.txt', 'A.txt', 42, 0,
        'synchronized', 'synchronized', 'synchronized', 1, 0, 1, NULL, 'bob',
        '2024-01-03 00:00:00', 2, '2024-01-03 01:00:00', 'SERVER_ERROR', 'details', 5,
        140213, 'upload', '2023-12-31 23:00:00', 'override', 3, 'File'))");
    const DocPair p = read("SELECT * FROM States");
    EXPECT_EQ(p.id, 7);
    EXPECT_EQ(p.last_local_updated, QString("2024-01-02 03:04:05"));
    EXPECT_EQ(p.last_remote_updated, QString("2024-01-02 04:00:00"));
    EXPECT_EQ(p.local_digest, QString("ld"));
    EXPECT_EQ(p.remote_digest, QString("rd"));
    // The leading slash of a stored local path is dropped: '/docs/a.txt' is read as "docs/a.txt"
    // and the parent '/docs' as "docs". The remote parent path is not treated this way and keeps
    // its slash, as checked below.
    EXPECT_EQ(p.local_path, "docs/a.txt");
    EXPECT_EQ(p.remote_ref, "fs#default#u1");
    EXPECT_EQ(p.local_parent_path, "docs");
    EXPECT_EQ(p.remote_parent_ref, QString("fs#default#p"));
    EXPECT_EQ(p.remote_parent_path, QString("/root/p"));
    EXPECT_EQ(p.local_name, QString("a.txt"));
    EXPECT_EQ(p.remote_name, QString("A.txt"));
    EXPECT_EQ(p.size, 42);
    EXPECT_FALSE(p.folderish);
    EXPECT_EQ(p.local_state, "synchronized");
    EXPECT_EQ(p.remote_state, "synchronized");
    EXPECT_EQ(p.pair_state, "synchronized");
    EXPECT_EQ(p.remote_can_rename, true);
    EXPECT_EQ(p.remote_can_delete, false);
    EXPECT_EQ(p.remote_can_update, true);
    // A NULL right stays unset instead of turning into false. The difference matters to
    // is_readonly(), where a folder with an unset right to take children is still writable and one
    // with a false right is not.
    EXPECT_EQ(p.remote_can_create_child, std::nullopt);
    EXPECT_EQ(p.last_remote_modifier, QString("bob"));
    EXPECT_EQ(p.last_sync_date, QString("2024-01-03 00:00:00"));
    EXPECT_EQ(p.error_count, 2);
    EXPECT_EQ(p.last_sync_error_date, QString("2024-01-03 01:00:00"));
    EXPECT_EQ(p.last_error, QString("SERVER_ERROR"));
    EXPECT_EQ(p.last_error_details, QString("details"));
    EXPECT_EQ(p.version, 5);
    EXPECT_EQ(p.processor, 140213);
    EXPECT_EQ(p.last_transfer, QString("upload"));
    EXPECT_EQ(p.creation_date, QString("2023-12-31 23:00:00"));
    EXPECT_EQ(p.duplicate_behavior, "override");
    EXPECT_EQ(p.session, 3);
    EXPECT_EQ(p.doc_type, QString("File"));
    // States has no column of this name, so reading a row leaves the field at 0.
    EXPECT_EQ(p.error_next_try, 0);
    // The log form shows the paths as they are after the slash has been stripped, not as they are
    // stored.
    EXPECT_EQ(repr(p),
        "<DocPair[7] local_path='docs/a.txt', local_parent_path='docs', "
        "remote_ref='fs#default#u1', local_state='synchronized', "
        "remote_state='synchronized', pair_state='synchronized', "
        "last_error='SERVER_ERROR'>");
}

TEST_F(DocPairTest, StoredPathsNullsAndPartialRows)
{
    // The local folder itself, a path with several leading slashes, nulls.
    db.exec("INSERT INTO States (id, local_path, local_parent_path, folderish) VALUES (1, '/', "
            "NULL, 1)");
    // Several slashes in front are removed together, so '///a/b' must become "a/b" and '//a' must
    // become "a". Removing a single one would leave "//a/b" and "/a".
    db.exec("INSERT INTO States (id, local_path, local_parent_path, remote_ref) "
            "VALUES (2, '///a/b', '//a', NULL)");
    const DocPair root = read("SELECT * FROM States WHERE id = 1");
    // The stored '/' loses its slash and leaves the empty text, which is how the local root is
    // written in a record. The NULL parent of the same row gives the empty text too.
    EXPECT_EQ(root.local_path, "");
    EXPECT_EQ(root.local_parent_path, "");
    // NULL is read in two ways, depending on the field. A plain text such as remote_ref becomes
    // "", while the optional ones, last_error and remote_name, stay unset.
    EXPECT_EQ(root.remote_ref, "");
    EXPECT_TRUE(root.folderish);
    // The INSERT does not name this column, so "unknown" is the default of the table and not a
    // value supplied by the reader.
    EXPECT_EQ(root.local_state, "unknown");
    EXPECT_FALSE(root.last_error);
    EXPECT_FALSE(root.remote_name);

    const DocPair nested = read("SELECT * FROM States WHERE id = 2");
    EXPECT_EQ(nested.local_path, "a/b");
    EXPECT_EQ(nested.local_parent_path, "a");
    EXPECT_EQ(nested.remote_ref, "");

    // Columns are found by name, whatever their order or number.
    const DocPair partial = read("SELECT local_path AS local_path, id FROM States WHERE id = 2");
    EXPECT_EQ(partial.id, 2);
    EXPECT_EQ(partial.local_path, "a/b");
    // A column that the query does not return leaves the text empty. The table default does not
    // help here, since the row in the database holds 'unknown' but the SELECT leaves it out.
    EXPECT_EQ(partial.pair_state, "");
}

// For a folder, only the right to create children counts, and it has to be an explicit no to make
// the pair read-only. For a file that right is ignored, and a no on delete, rename or update is
// enough by itself.
TEST(DocPair, ReadOnlyRule)
{
    // The third value holds nothing, which differs from a refusal: with no for create_child a
    // folder is read-only, with unset it is not.
    const std::optional<bool> yes = true, no = false, unset;
    struct Row
    {
        bool folderish;
        std::optional<bool> create_child, del, rename, update;
        bool readonly;
    } rows[] = {
        { true, no, yes, yes, yes, true },
        { true, yes, no, no, no, false }, // a folder only needs to take children
        { true, unset, no, no, no, false },
        { false, no, yes, yes, yes, false },
        { false, yes, no, yes, yes, true },
        { false, yes, yes, no, yes, true },
        { false, yes, yes, yes, no, true },
        { false, unset, yes, yes, yes, false },
    };
    for (const Row& row : rows) {
        DocPair p;
        p.folderish = row.folderish;
        p.remote_can_create_child = row.create_child;
        p.remote_can_delete = row.del;
        p.remote_can_rename = row.rename;
        p.remote_can_update = row.update;
        // The pointer difference is the index of the row in the table, so a failure names the
        // case.
        EXPECT_EQ(p.is_readonly(), row.readonly) << &row - rows;
    }
}

// Writes a small language file to a temporary folder and loads a Translator from it before the
// test body starts. No test hands the translator to export_(), but the exported dates follow the
// format given here. Members are destroyed in reverse order, so the translator goes before the
// folder it was loaded from.
class DocPairExport : public ::testing::Test
{
protected:
    DocPairExport()
    {
        // The format has no seconds, so a sync at 23:59:58 is shown as 23:59.
        i18n.write("i18n.json", R"({"LANGUAGE": "English", "DATETIME_FORMAT": "%d/%m/%Y %H:%M"})");
        translator = std::make_unique<Translator>(i18n.path());
    }

    TempHome i18n;
    std::unique_ptr<Translator> translator;
};

TEST_F(DocPairExport, NeverSynchronisedPair)
{
    DocPair p;
    p.id = 3;
    p.pair_state = "locally_created";
    p.local_path = "docs/new.txt";
    p.local_parent_path = "docs";
    p.remote_name = "new.txt";
    p.local_name = "";
    p.last_local_updated = "2024-05-01 10:00:00";
    p.size = 9;

    // The field last_sync is an age in seconds. Without a sync date it is counted from the Unix
    // epoch, which makes it equal to the current time, so the clock is read before and after the
    // export to bracket it.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVariantMap exported = p.export_();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    // take() also removes the entry, which leaves a map without moving values that can be compared
    // as a whole.
    const qint64 last_sync = exported.take("last_sync").toLongLong();
    EXPECT_GE(last_sync, before);
    EXPECT_LE(last_sync, after);

    // An unset optional is exported as a null QVariant, while remote_ref, a plain text, is
    // exported as "". No transfer is stored on this pair, so last_transfer repeats the computed
    // direction.
    const QVariantMap expected {
        { "state", "locally_created" },
        { "last_sync_date", "" },
        { "last_sync_direction", "download" }, // a local time against none
        { "name", "new.txt" }, // empty local name: the server's
        { "remote_name", "new.txt" },
        { "last_error", QVariant() },
        { "local_path", QDir::toNativeSeparators("docs/new.txt") },
        { "local_parent_path", "docs" },
        { "remote_ref", "" },
        { "doc_type", QVariant() },
        { "folderish", false },
        { "id", 3 },
        { "size", 9 },
        { "last_transfer", "download" },
    };
    EXPECT_EQ(exported, expected);
}

TEST_F(DocPairExport, SynchronisedPairInUtc)
{
    // With the zone fixed to UTC, the stored date and the displayed one have the same hour. It
    // also makes the local and remote times directly comparable: 10:00 is before 11:00, hence
    // "upload".
    const ScopedTimeZone utc("UTC0");
    DocPair p;
    p.id = 4;
    p.pair_state = "synchronized";
    p.local_name = "root";
    p.folderish = true;
    p.remote_ref = "fs#root";
    p.doc_type = "Folder";
    p.last_error = "DEDUP";
    // The fraction of a second is accepted, and the expected instant below is built from the whole
    // seconds, 23:59:58.
    p.last_sync_date = "2024-02-29 23:59:58.123456";
    p.last_local_updated = "2024-02-29 10:00:00";
    p.last_remote_updated = "2024-02-29 11:00:00";
    p.last_transfer = "download";

    QVariantMap exported = p.export_();
    const qint64 synced
        = QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC).toSecsSinceEpoch();
    const qint64 last_sync = exported.take("last_sync").toLongLong();
    // The clock is read again after the export, so the real age can be a little below the value
    // computed here but not above it. Five seconds are allowed for a slow run.
    EXPECT_GE(last_sync, QDateTime::currentSecsSinceEpoch() - synced - 5);
    EXPECT_LE(last_sync, QDateTime::currentSecsSinceEpoch() - synced);

    // Both local paths are empty on this pair and are exported as ".". The unset remote name is
    // exported as null and does not borrow the local name.
    const QVariantMap expected {
        { "state", "synchronized" }, { "last_sync_date", "29/02/2024 23:59" },
        { "last_sync_direction", "upload" }, { "name", "root" }, { "remote_name", QVariant() },
        { "last_error", "DEDUP" }, { "local_path", "." }, { "local_parent_path", "." },
        { "remote_ref", "fs#root" }, { "doc_type", "Folder" }, { "folderish", true }, { "id", 4 },
        { "size", 0 }, { "last_transfer", "download" }, // the stored one wins over the direction
    };
    EXPECT_EQ(exported, expected);

    // A text that cannot be parsed is treated like a missing date: the displayed date is empty and
    // the age is counted from the epoch again.
    p.last_sync_date = "not a date";
    exported = p.export_();
    EXPECT_EQ(exported.value("last_sync_date"), "");
    EXPECT_GE(exported.value("last_sync").toLongLong(), QDateTime::currentSecsSinceEpoch() - 5);
}

TEST_F(DocPairExport, SyncDateShownInLocalTime)
{
    // In a POSIX zone text the offset counts hours west of Greenwich, so the minus sign means
    // three hours ahead of UTC.
    const ScopedTimeZone east("QFT-3"); // UTC+3
    DocPair p;
    p.last_sync_date = "2024-01-01 22:30:00";
    // The stored date is UTC: 22:30 plus three hours is 01:30 on the next day, so the day changes
    // along with the hour.
    EXPECT_EQ(p.export_().value("last_sync_date"), "02/01/2024 01:30");
}

TEST(DocPair, LastSyncDirectionComparesInstants)
{
    // The local time is stored in UTC, the remote one in local time (UTC+3
    // here): 10:00 UTC is later than 12:00 local (09:00 UTC), though its text is smaller.
    const ScopedTimeZone east("QFT-3");
    // Only a local time strictly later than the remote one gives "download". In the second row
    // 08:00 UTC is 11:00 local, before 12:00, hence "upload". Equal instants, a missing local time
    // and an unreadable one also give "upload".
    struct Row
    {
        std::optional<QString> local, remote;
        const char* direction;
    } rows[] = {
        { QString("2024-01-01 10:00:00"), QString("2024-01-01 12:00:00"), "download" },
        { QString("2024-01-01 08:00:00"), QString("2024-01-01 12:00:00"), "upload" },
        { QString("2024-01-01 09:00:00"), QString("2024-01-01 12:00:00"),
            "upload" }, // same instant
        { QString("2024-01-01 10:00:00"), std::nullopt, "download" },
        { std::nullopt, QString("2024-01-01 12:00:00"), "upload" },
        { std::nullopt, std::nullopt, "upload" },
        { QString("garbage"), QString("2024-01-01 12:00:00"), "upload" },
    };
    for (const Row& row : rows) {
        DocPair p;
        p.last_local_updated = row.local;
        p.last_remote_updated = row.remote;
        EXPECT_EQ(p.last_sync_direction(), row.direction) << &row - rows;
        // No transfer is stored on these pairs, so the export has to fall back on the same
        // direction.
        EXPECT_EQ(p.export_().value("last_transfer"), row.direction) << &row - rows;
    }
}
