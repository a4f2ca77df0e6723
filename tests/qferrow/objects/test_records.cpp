// Manager rows, transfer and session rows, binding settings.
#include <QJsonObject>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/objects.h"

using namespace qferrow;

// The row is read while the statement stands on it, so executeStep() has to succeed before
// from_row() is called. The ASSERT stops the test if it does not.
TEST(EngineDef, ReadsAManagerRowByColumnName)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE Engines (uid VARCHAR, engine VARCHAR NOT NULL, name VARCHAR, "
            "local_folder VARCHAR NOT NULL UNIQUE, PRIMARY KEY (uid))");
    db.exec("INSERT INTO Engines VALUES ('0123456789abcdef0123456789abcdef', 'QMFERROW', "
            "'server.example', '/home/u/Quarmo Ferrow')");
    SQLite::Statement query(db, "SELECT * FROM Engines");
    ASSERT_TRUE(query.executeStep());
    const EngineDef engine = EngineDef::from_row(query);
    EXPECT_EQ(engine.uid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(engine.engine, "QMFERROW");
    EXPECT_EQ(engine.name, "server.example");
    EXPECT_EQ(engine.local_folder, "/home/u/Quarmo Ferrow");
    // The log form has its own order, different from the columns, and shows the engine column
    // under the label type.
    EXPECT_EQ(repr(engine),
        "<EngineDef name='server.example', local_folder='/home/u/Quarmo Ferrow', "
        "uid='0123456789abcdef0123456789abcdef', type='QMFERROW'>");
}

TEST(Session, ReadsARowAndRefusesAnUnknownStatus)
{
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE Sessions (uid INTEGER NOT NULL, status INTEGER, remote_ref VARCHAR, "
            "remote_path VARCHAR, uploaded INTEGER DEFAULT (0), total INTEGER, engine VARCHAR "
            "DEFAULT '', created_on DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, completed_on "
            "DATETIME, description VARCHAR DEFAULT '', planned_items INTEGER, PRIMARY KEY (uid))");
    // The uid is not given. An INTEGER PRIMARY KEY is numbered by SQLite, so this first row gets 1
    // and the next one 2.
    db.exec("INSERT INTO Sessions (status, remote_ref, remote_path, uploaded, total, engine, "
            "created_on, description, planned_items) VALUES (2, 'ref', '/ws/dest', 1, 3, 'eng', "
            "'2024-03-01 10:00:00', 'a.txt (+2)', 4)");
    // Status 5 matches no TransferStatus. The columns left out take their defaults, and created_on
    // must have one because it is NOT NULL.
    db.exec("INSERT INTO Sessions (status, total) VALUES (5, 1)");

    // Ordering by uid puts the valid row first, so that a single statement serves both halves of
    // the test.
    SQLite::Statement query(db, "SELECT * FROM Sessions ORDER BY uid");
    ASSERT_TRUE(query.executeStep());
    const Session s = Session::from_row(query);
    EXPECT_EQ(s.uid, 1);
    EXPECT_EQ(s.status, TransferStatus::PAUSED);
    EXPECT_EQ(s.remote_ref, "ref");
    EXPECT_EQ(s.remote_path, "/ws/dest");
    // The record uses longer names than the table: the column uploaded fills uploaded_items and
    // total fills total_items.
    EXPECT_EQ(s.uploaded_items, 1);
    EXPECT_EQ(s.total_items, 3);
    EXPECT_EQ(s.engine, "eng");
    EXPECT_EQ(s.created_on, "2024-03-01 10:00:00");
    // A NULL completion date stays unset and does not become an empty text.
    EXPECT_FALSE(s.completed_on);
    EXPECT_EQ(s.description, "a.txt (+2)");
    EXPECT_EQ(s.planned_items, 4);

    ASSERT_TRUE(query.executeStep());
    // An unknown status is refused with an error instead of being carried on as a bare number.
    EXPECT_THROW(Session::from_row(query), ValueError);
}

TEST(Transfers, NameTypeAndExportOfEveryField)
{
    // The transfer has no uid yet, so the export holds a null there. The name is not passed in: it
    // is the last part of the path, "report.pdf".
    Download download(
        std::nullopt, "/home/u/sync/folder/report.pdf", TransferStatus::ONGOING, "eng");
    download.doc_pair = 12;
    download.filesize = 2048;
    download.progress = 50.0;
    download.tmpname = "/home/u/sync/.tmp/eng/uid/report.pdf.qmpart";
    download.is_direct_edit = true;
    EXPECT_EQ(download.name, "report.pdf");
    EXPECT_EQ(download.transfer_type(), "download");
    // The status is exported as its number, 1 for ONGOING and 2 for PAUSED. Fields specific to a
    // download are tmpname and url; an upload has the batch, chunk and remote parent fields
    // instead.
    const QVariantMap expected_download {
        { "uid", QVariant() },
        { "path", "/home/u/sync/folder/report.pdf" },
        { "name", "report.pdf" },
        { "status", 1 },
        { "engine", "eng" },
        { "is_direct_edit", true },
        { "is_direct_transfer", false },
        { "progress", 50.0 },
        { "doc_pair", 12 },
        { "filesize", 2048 },
        { "transfer_type", "download" },
        { "tmpname", "/home/u/sync/.tmp/eng/uid/report.pdf.qmpart" },
        { "url", QVariant() },
    };
    EXPECT_EQ(download.export_(), expected_download);

    Upload upload(7, "/data/photo.jpg", TransferStatus::PAUSED, "eng");
    upload.is_direct_transfer = true;
    upload.chunk_size = 1024;
    upload.remote_parent_path = "/ws";
    upload.remote_parent_ref = "ref-ws";
    EXPECT_EQ(upload.name, "photo.jpg");
    EXPECT_EQ(upload.transfer_type(), "upload");
    EXPECT_FALSE(upload.is_dirty);

    // Refreshed S3 credentials must reach the store.
    upload.token_callback(
        QJsonObject { { "batchId", "b1" }, { "extraInfo", QJsonObject { { "token", "t2" } } } });
    // The callback does two things: it keeps the object it receives as the batch of the upload and
    // marks the record as changed. The flag was false just before, so the callback is what set it.
    EXPECT_TRUE(upload.is_dirty);
    // The batch is stored as JSON and exported as nested maps, so the inner extraInfo object
    // becomes a QVariantMap as well. The request uid and the pair were not set and are exported as
    // null.
    const QVariantMap expected_upload {
        { "uid", 7 },
        { "path", "/data/photo.jpg" },
        { "name", "photo.jpg" },
        { "status", 2 },
        { "engine", "eng" },
        { "is_direct_edit", false },
        { "is_direct_transfer", true },
        { "progress", 0.0 },
        { "doc_pair", QVariant() },
        { "filesize", 0 },
        { "transfer_type", "upload" },
        { "batch",
            QVariantMap {
                { "batchId", "b1" }, { "extraInfo", QVariantMap { { "token", "t2" } } } } },
        { "chunk_size", 1024 },
        { "remote_parent_path", "/ws" },
        { "remote_parent_ref", "ref-ws" },
        { "request_uid", QVariant() },
        { "is_dirty", true },
    };
    EXPECT_EQ(upload.export_(), expected_upload);
}

TEST(Binder, CopyWithAnotherUrlKeepsTheRest)
{
    // The two booleans at the end are no_check and no_fscheck. They have different values here, so
    // a copy that swapped them would be noticed.
    const Binder binder("alice", "secret", Token(QVariantMap { { "access_token", "a" } }),
        "https://server.example/quarmo#QMFERROW", true, false);
    // with_url() returns a new object and leaves this one as it was. The new address replaces the
    // old one as a whole, including the part after the '#'.
    const Binder moved = binder.with_url("https://other.example/quarmo");
    EXPECT_EQ(moved.url(), "https://other.example/quarmo");
    EXPECT_EQ(binder.url(), "https://server.example/quarmo#QMFERROW");
    EXPECT_EQ(moved.username(), "alice");
    EXPECT_EQ(moved.password(), "secret");
    // The token is optional, so its presence is asserted before it is dereferenced. It is also a
    // variant: std::get throws if the copy holds another alternative than the map it was given.
    ASSERT_TRUE(moved.token());
    EXPECT_EQ(std::get<QVariantMap>(*moved.token()).value("access_token"), "a");
    EXPECT_TRUE(moved.no_check());
    EXPECT_FALSE(moved.no_fscheck());
}
