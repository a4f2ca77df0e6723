// Transfer rows and Direct Transfer sessions of the account store, on real
// database files: statuses, lookups, the control writes and their signals,
// session counts and session control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include "qferrow/dao/engine.h"
#include "qferrow/options.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace qferrow;
using namespace qferrow::dao;
using namespace qferrow::testing;
using Lookup = EngineDAO::TransferLookup;

namespace {

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

class Transfers : public ::testing::Test
{
protected:
    Transfers()
        : dao(home.file(QStringLiteral("qferrow_acc1.db")))
    {
        // Every signal in the order sent.
        QObject::connect(&dao, &EngineDAO::transferUpdated, [this] { sent << "transfer"; });
        QObject::connect(
            &dao, &EngineDAO::directTransferUpdated, [this] { sent << "direct_transfer"; });
        QObject::connect(&dao, &EngineDAO::sessionUpdated,
            [this](bool force) { sent << (force ? "session(true)" : "session(false)"); });
    }

    // A Direct Transfer pair of a session.
    qint64 add_pair(qint64 session, const QString& path)
    {
        auto c = dao.write_cursor();
        c.execute("INSERT INTO States (local_path, local_parent_path, local_name, folderish, "
                  "local_state, remote_state, pair_state, session) "
                  "VALUES (?, '/data', ?, 0, 'direct', 'unknown', 'direct_transfer', ?)",
            { path, path.section('/', -1), session });
        return c.lastrowid();
    }
    Upload dt_upload(qint64 pair, const QString& path, const QString& batch_id = {})
    {
        Upload upload(std::nullopt, path, TransferStatus::ONGOING, "acc1");
        upload.is_direct_transfer = true;
        upload.doc_pair = pair;
        upload.filesize = 100;
        upload.chunk_size = 10;
        if (!batch_id.isEmpty())
            upload.batch = QJsonObject { { "batchId", batch_id } };
        return upload;
    }
    qint64 scalar(const QString& sql, const Params& params = {})
    {
        auto c = dao.read_cursor();
        c.execute(sql, params);
        return c.fetchone()->at(0).to_int().value_or(-1);
    }
    void raw(const QString& sql, const Params& params = {})
    {
        dao.write_cursor().execute(sql, params);
    }

    TempHome home;
    EngineDAO dao;
    QStringList sent;
};

// Records what the store pushes, as a queue manager would take it.
class RecordingQueue : public QueueSink
{
public:
    void push_ref(qint64 row_id, bool, const QString&) override { pushed << row_id; }
    void push(const DocPair& pair) override { pushed << pair.id; }
    void interrupt_processors_on(const QString&, bool) override { }
    QVector<qint64> pushed;
};

} // namespace

// ----------------------------------------------------------------- reading

TEST_F(Transfers, StoredStatusesNobodyNamesReadAsDoneOrRaise)
{
    struct Case
    {
        SqlValue stored;
        std::optional<TransferStatus> expected; // none: not a status
    };
    const Case cases[] = {
        { 1, TransferStatus::ONGOING },
        { 2, TransferStatus::PAUSED },
        { 3, TransferStatus::SUSPENDED },
        { 4, TransferStatus::DONE },
        { 6, TransferStatus::CANCELLED },
        { 5, std::nullopt },
        { 0, std::nullopt },
        { 99, std::nullopt },
        { nullptr, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.repr().toStdString());
        raw("DELETE FROM Downloads");
        raw("DELETE FROM Uploads");
        raw("DELETE FROM Sessions");
        raw("INSERT INTO Downloads (path, status, engine) VALUES ('/d', ?, 'acc1')", { c.stored });
        raw("INSERT INTO Uploads (path, status, engine, is_direct_transfer, doc_pair) "
            "VALUES ('/u', ?, 'acc1', 0, 1), ('/dt', ?, 'acc1', 1, 2)",
            { c.stored, c.stored });
        raw("INSERT INTO Sessions (uid, status, total) VALUES (1, ?, 1)", { c.stored });

        const TransferStatus lenient = c.expected.value_or(TransferStatus::DONE);
        ASSERT_EQ(dao.get_downloads().size(), 1);
        EXPECT_EQ(dao.get_downloads()[0].status, lenient);
        ASSERT_EQ(dao.get_uploads().size(), 1);
        EXPECT_EQ(dao.get_uploads()[0].status, lenient);
        EXPECT_EQ(dao.get_downloads_with_status(lenient).size(), 1);
        EXPECT_EQ(dao.get_uploads_with_status(lenient).size(), 1);
        if (c.expected) {
            EXPECT_EQ(dao.get_dt_uploads()[0].status, *c.expected);
            EXPECT_EQ(dao.get_session(1)->status, *c.expected);
            EXPECT_EQ(dao.get_dt_uploads_raw(5)[0]["status"], to_stored(*c.expected));
        } else {
            EXPECT_THROW(dao.get_dt_uploads(), ValueError);
            EXPECT_THROW(dao.get_dt_upload(Lookup::of_doc_pair(2)), ValueError);
            EXPECT_THROW(dao.get_dt_uploads_raw(5), ValueError);
            EXPECT_THROW(dao.get_session(1), ValueError);
            // Closing a session with a broken status writes nothing.
            EXPECT_THROW(dao.update_session(1), ValueError);
            EXPECT_EQ(scalar("SELECT uploaded FROM Sessions WHERE uid = 1"), 0);
        }
    }
}

TEST_F(Transfers, LookupsTryTheirKeysInTheirOwnOrder)
{
    Download d1(std::nullopt, "/tmp/a.txt", TransferStatus::ONGOING, "acc1");
    d1.doc_pair = 7;
    Download d2(std::nullopt, "/tmp/b.txt", TransferStatus::PAUSED, "acc1");
    d2.doc_pair = 8;
    dao.save_download(d1);
    dao.save_download(d2);
    Upload u1(std::nullopt, "/tmp/a.txt", TransferStatus::ONGOING, "acc1");
    u1.doc_pair = 8;
    Upload u2(std::nullopt, "/tmp/b.txt", TransferStatus::ONGOING, "acc1");
    u2.doc_pair = 7;
    dao.save_upload(u1);
    dao.save_upload(u2);

    struct Case
    {
        const char* name;
        Lookup lookup;
        std::optional<qint64> download_pair; // of the row found
        std::optional<qint64> upload_pair;
    };
    const Case cases[] = {
        { "path and pair", { std::nullopt, "/tmp/b.txt", 7 }, 8, 7 },
        { "uid wins", { *d1.uid, "/tmp/b.txt", 8 }, 7, 8 },
        { "zero uid is not given", { 0, std::nullopt, 8 }, 8, 8 },
        { "zero pair is not given", { std::nullopt, "/tmp/a.txt", 0 }, 7, 8 },
        { "path in another spelling", Lookup::of_path("/tmp//./a.txt"), 7, 8 },
        { "nothing given", {}, std::nullopt, std::nullopt },
        { "nothing matches", Lookup::of_doc_pair(99), std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto download = dao.get_download(c.lookup);
        ASSERT_EQ(download.has_value(), c.download_pair.has_value());
        if (download) {
            EXPECT_EQ(download->doc_pair, c.download_pair);
        }
        const auto upload = dao.get_upload(c.lookup);
        ASSERT_EQ(upload.has_value(), c.upload_pair.has_value());
        if (upload) {
            EXPECT_EQ(upload->doc_pair, c.upload_pair);
        }
    }
    // Sync and Direct Transfer uploads are looked up apart.
    EXPECT_FALSE(dao.get_dt_upload(Lookup::of_doc_pair(7)));
}

TEST_F(Transfers, RecordsAndRawMappingsCarryEveryField)
{
    Download download(std::nullopt, "/home/u/F/doc.odt", TransferStatus::ONGOING, "acc1");
    download.doc_pair = 3;
    download.filesize = 42;
    download.is_direct_edit = true;
    download.tmpname = "/home/u/F/.tmp/doc.odt.qmpart";
    download.url = "https://server/nxfile/default/abc";
    dao.save_download(download);
    ASSERT_TRUE(download.uid);
    dao.set_transfer_progress("download", [&] {
        Download d = download;
        d.progress = 12.5;
        return d;
    }());
    const Download read = *dao.get_download(Lookup::of_uid(*download.uid));
    EXPECT_EQ(read.path, download.path);
    EXPECT_EQ(read.name, "doc.odt");
    EXPECT_EQ(read.engine, "acc1");
    EXPECT_TRUE(read.is_direct_edit);
    EXPECT_EQ(read.progress, 12.5);
    EXPECT_EQ(read.filesize, 42);
    EXPECT_EQ(read.tmpname, download.tmpname);
    EXPECT_EQ(read.url, download.url);

    // The batch is stored without its files.
    Upload upload(std::nullopt, "/home/u/F/big.bin", TransferStatus::ONGOING, "acc1");
    upload.doc_pair = 4;
    upload.batch = QJsonObject { { "batchId", "b1" }, { "upload_idx", 0 },
        { "blobs", QJsonObject { { "0", QJsonObject { { "name", "big.bin" } } } } } };
    dao.save_upload(upload);
    EXPECT_EQ(dao.get_upload(Lookup::of_doc_pair(4))->batch,
        (QJsonObject { { "batchId", "b1" }, { "upload_idx", 0 } }));
    EXPECT_EQ(dao.get_upload(Lookup::of_doc_pair(4))->chunk_size, 0); // none stored
    upload.batch.insert("extraInfo", QJsonObject { { "token", "s3" } });
    upload.request_uid = "req-1";
    dao.update_upload(upload);
    dao.update_upload_requestid(upload);
    dao.set_transfer_doc("upload", *upload.uid, "acc2", 40);
    const Upload updated = *dao.get_upload(Lookup::of_uid(*upload.uid));
    EXPECT_EQ(updated.batch.value("extraInfo").toObject().value("token"), "s3");
    EXPECT_FALSE(updated.batch.contains("blobs"));
    EXPECT_EQ(updated.request_uid, QStringLiteral("req-1"));
    EXPECT_EQ(updated.doc_pair, 40);
    EXPECT_EQ(updated.engine, "acc2");

    // Raw Direct Transfer mappings: their keys, the chunked filter and the limit.
    const qint64 session = dao.create_session("/ws", "ref-ws", 3, "acc1", "");
    Upload big = dt_upload(add_pair(session, "/data/big.iso"), "/data/big.iso");
    big.remote_parent_path = "/ws";
    big.remote_parent_ref = "ref-ws";
    Upload small = dt_upload(add_pair(session, "/data/small.txt"), "/data/small.txt");
    small.filesize = 5;
    Upload third = dt_upload(add_pair(session, "/data/c.txt"), "/data/c.txt");
    for (Upload* u : { &big, &small, &third })
        dao.save_dt_upload(*u);
    const auto all = dao.get_dt_uploads_raw(10);
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0].keys(),
        QStringList({ "doc_pair", "engine", "filesize", "name", "progress", "remote_parent_path",
            "remote_parent_ref", "status", "uid" }));
    EXPECT_EQ(all[0]["name"], "big.iso");
    EXPECT_EQ(all[0]["uid"], *big.uid);
    EXPECT_EQ(all[0]["doc_pair"], *big.doc_pair);
    EXPECT_EQ(all[0]["progress"], 0.0);
    EXPECT_EQ(all[0]["remote_parent_path"], "/ws");
    EXPECT_EQ(all[0]["status"], to_stored(TransferStatus::ONGOING));
    EXPECT_EQ(dao.get_dt_uploads_raw().size(), 1);
    const auto chunked = dao.get_dt_uploads_raw(10, true);
    ASSERT_EQ(chunked.size(), 2);
    EXPECT_EQ(chunked[1]["name"], "c.txt");

    const auto active = dao.get_active_sessions_raw();
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active[0].keys(),
        QStringList({ "completed_on", "created_on", "description", "engine", "planned_items",
            "remote_path", "remote_ref", "status", "total", "uid", "uploaded" }));
    EXPECT_EQ(active[0]["planned_items"], 3);
    EXPECT_FALSE(active[0]["completed_on"].isValid());
    EXPECT_FALSE(active[0]["created_on"].toString().isEmpty());
}

// The S3 credentials that come with a batch are secrets: the store keeps them
// encrypted, so neither the row nor the file and its log hold them in the clear.
TEST_F(Transfers, TheS3CredentialsOfABatchAreStoredEncrypted)
{
    Options::Environment environment;
    environment.home = home.path(); // the installation secret goes there
    Options::Scoped scoped(environment);
    const QString secret = QStringLiteral("s3-secret-access-key-0123456789abcdef");
    const QString session = QStringLiteral("s3-session-token-0123456789abcdef");
    const auto batch_with = [](const QString& key, const QString& token) {
        return QJsonObject { { "batchId", "b1" }, { "provider", "s3" },
            { "extraInfo",
                QJsonObject { { "bucket", "bucket" }, { "awsSecretKeyId", "AKIA0123" },
                    { "awsSecretAccessKey", key }, { "awsSessionToken", token } } } };
    };
    Upload upload(std::nullopt, "/home/u/F/big.bin", TransferStatus::ONGOING, "acc1");
    upload.batch = batch_with(secret, session);
    dao.save_upload(upload);
    EXPECT_EQ(dao.get_upload(Lookup::of_uid(*upload.uid))->batch, upload.batch);
    // Renewed credentials, as a long upload gets them.
    upload.batch = batch_with(secret + "-renewed", session + "-renewed");
    dao.update_upload(upload);
    EXPECT_EQ(dao.get_upload(Lookup::of_uid(*upload.uid))->batch, upload.batch);
    ASSERT_EQ(dao.get_uploads().size(), 1);
    EXPECT_EQ(dao.get_uploads().first().batch, upload.batch);

    auto c = dao.read_cursor();
    c.execute("SELECT batch FROM Uploads WHERE uid = ?", { *upload.uid });
    const QString stored = c.fetchone()->text("batch");
    EXPECT_THAT(stored.toStdString(), ::testing::HasSubstr("AKIA0123"));
    QByteArray file;
    for (const char* suffix : { "", "-wal", "-journal" }) {
        QFile part(home.file(QStringLiteral("qferrow_acc1.db") + suffix));
        if (part.open(QIODevice::ReadOnly))
            file += part.readAll();
    }
    for (const QString& clear : { secret, session }) {
        EXPECT_FALSE(stored.contains(clear)) << stored.toStdString();
        EXPECT_FALSE(file.contains(clear.toUtf8())) << clear.toStdString();
    }

    // A row an older version wrote, in the clear, reads as it is.
    raw("UPDATE Uploads SET batch = ? WHERE uid = ?",
        { QString::fromUtf8(QJsonDocument(batch_with(secret, session)).toJson()), *upload.uid });
    EXPECT_EQ(dao.get_upload(Lookup::of_uid(*upload.uid))->batch, batch_with(secret, session));
}

TEST_F(Transfers, UniquenessRulesRaise)
{
    Download first(std::nullopt, "/tmp/a", TransferStatus::ONGOING, "acc1");
    first.doc_pair = 1;
    dao.save_download(first);
    Download same_path(std::nullopt, "/tmp/a", TransferStatus::ONGOING, "acc1");
    same_path.doc_pair = 2;
    EXPECT_THROW(dao.save_download(same_path), IntegrityError);
    Upload u1(std::nullopt, "/tmp/a", TransferStatus::ONGOING, "acc1");
    u1.doc_pair = 1;
    dao.save_upload(u1);
    Upload u2 = u1;
    EXPECT_THROW(dao.save_upload(u2), IntegrityError);
    EXPECT_EQ(dao.get_downloads().size(), 1);
    EXPECT_EQ(dao.get_uploads().size(), 1);
    EXPECT_THROW(dao.pause_transfer("Downloads", *first.uid, 0.0), ValueError);
}

// ----------------------------------------------------------------- control writes and signals

TEST_F(Transfers, SaveDtUploadStartsAsItsSession)
{
    const qint64 paused = dao.create_session("/ws", "ref", 1, "acc1", "");
    dao.change_session_status(paused, TransferStatus::PAUSED);
    Upload in_paused = dt_upload(add_pair(paused, "/data/a"), "/data/a");
    Upload no_session = dt_upload(add_pair(0, "/data/b"), "/data/b");
    Upload no_pair = dt_upload(0, "/data/c");
    no_pair.doc_pair.reset();
    sent.clear();
    for (Upload* u : { &in_paused, &no_session, &no_pair })
        dao.save_dt_upload(*u);

    EXPECT_EQ(in_paused.status, TransferStatus::PAUSED);
    EXPECT_EQ(no_session.status, TransferStatus::CANCELLED);
    EXPECT_EQ(no_pair.status, TransferStatus::CANCELLED);
    EXPECT_EQ(dao.get_dt_upload(Lookup::of_uid(*in_paused.uid))->status, TransferStatus::PAUSED);
    EXPECT_EQ(
        dao.get_dt_upload(Lookup::of_uid(*no_session.uid))->status, TransferStatus::CANCELLED);
    EXPECT_EQ(sent, QStringList({ "direct_transfer", "direct_transfer", "direct_transfer" }));
}

TEST_F(Transfers, EachWriteSendsItsSignal)
{
    Download download(std::nullopt, "/tmp/d", TransferStatus::ONGOING, "acc1");
    download.doc_pair = 1;
    Upload upload(std::nullopt, "/tmp/u", TransferStatus::ONGOING, "acc1");
    upload.doc_pair = 1;
    Upload direct = dt_upload(2, "/tmp/dt");

    struct Case
    {
        const char* name;
        std::function<void()> write;
        QStringList signals;
    };
    const Case cases[] = {
        { "save download", [&] { dao.save_download(download); }, { "transfer" } },
        { "save upload", [&] { dao.save_upload(upload); }, { "transfer" } },
        { "save Direct Transfer upload", [&] { dao.save_upload(direct); }, { "direct_transfer" } },
        { "status of a download", [&] { dao.set_transfer_status("download", download); },
            { "direct_transfer" } },
        { "pause", [&] { dao.pause_transfer("download", *download.uid, 50.0); }, { "transfer" } },
        { "pause Direct Transfer", [&] { dao.pause_transfer("upload", *direct.uid, 1.0, true); },
            { "direct_transfer" } },
        { "resume", [&] { dao.resume_transfer("upload", *upload.uid); }, { "transfer" } },
        { "progress and doc",
            [&] {
                dao.set_transfer_progress("upload", upload);
                dao.set_transfer_doc("upload", *upload.uid, "acc1", 1);
                dao.update_upload(upload);
                dao.update_upload_requestid(upload);
            },
            {} },
        { "remove nothing", [&] { dao.remove_transfer("download", 99); }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        c.write();
        EXPECT_EQ(sent, c.signals);
    }
    EXPECT_EQ(dao.get_download(Lookup::of_doc_pair(1))->status, TransferStatus::PAUSED);
    EXPECT_EQ(dao.get_download(Lookup::of_doc_pair(1))->progress, 50.0);
    EXPECT_EQ(dao.get_dt_upload(Lookup::of_doc_pair(2))->status, TransferStatus::PAUSED);
}

// A transferring thread, on its own connection, sees a pause made by another
// thread at its next chunk.
TEST_F(Transfers, APauseReachesTheTransferringThread)
{
    Upload upload(std::nullopt, "/tmp/big", TransferStatus::ONGOING, "acc1");
    upload.doc_pair = 1;
    dao.save_upload(upload);
    std::promise<void> started;
    int chunks = 0;
    TransferStatus seen = TransferStatus::ONGOING;
    std::thread transfer([&] {
        for (;;) {
            Upload row = *dao.get_upload(Lookup::of_uid(*upload.uid));
            seen = row.status;
            if (seen != TransferStatus::ONGOING && seen != TransferStatus::DONE)
                return;
            row.progress = ++chunks;
            dao.set_transfer_progress("upload", row);
            if (chunks == 1)
                started.set_value();
        }
    });
    started.get_future().wait();
    dao.pause_transfer("upload", *upload.uid, 0.5);
    transfer.join();
    EXPECT_EQ(seen, TransferStatus::PAUSED);
    EXPECT_GE(chunks, 1);
}

TEST_F(Transfers, SuspendTransfersSignalsOnlyWhenARowChanged)
{
    QSignalSpy transfer(&dao, &EngineDAO::transferUpdated);
    QSignalSpy direct(&dao, &EngineDAO::directTransferUpdated);
    Download paused(std::nullopt, "/tmp/p", TransferStatus::PAUSED, "acc1");
    paused.doc_pair = 1;
    dao.save_download(paused);
    transfer.clear();
    sent.clear();

    dao.suspend_transfers();
    EXPECT_EQ(transfer.count(), 0);
    EXPECT_EQ(direct.count(), 0);

    Download ongoing(std::nullopt, "/tmp/o", TransferStatus::ONGOING, "acc1");
    ongoing.doc_pair = 2;
    dao.save_download(ongoing);
    Upload ongoing_dt = dt_upload(3, "/tmp/dt");
    dao.save_upload(ongoing_dt);
    sent.clear();
    dao.suspend_transfers();
    EXPECT_EQ(sent, QStringList({ "transfer", "direct_transfer" }));
    EXPECT_EQ(dao.get_download(Lookup::of_doc_pair(2))->status, TransferStatus::SUSPENDED);
    EXPECT_EQ(dao.get_download(Lookup::of_doc_pair(1))->status, TransferStatus::PAUSED);
    EXPECT_EQ(dao.get_dt_upload(Lookup::of_doc_pair(3))->status, TransferStatus::SUSPENDED);
}

TEST_F(Transfers, RemoveTransferByPairThenPath)
{
    Upload pair_zero(std::nullopt, "/tmp/zero", TransferStatus::ONGOING, "acc1");
    pair_zero.doc_pair = 0;
    Upload other(std::nullopt, "/tmp/other", TransferStatus::ONGOING, "acc1");
    other.doc_pair = 5;
    dao.save_upload(pair_zero);
    dao.save_upload(other);

    // Pair 0 is a pair id: the path is not looked at.
    sent.clear();
    dao.remove_transfer("upload", 0, QString("/tmp/other"));
    EXPECT_EQ(sent, QStringList({ "transfer" }));
    ASSERT_EQ(dao.get_uploads().size(), 1);
    EXPECT_EQ(dao.get_uploads()[0].path, "/tmp/other");

    LogCapture logs;
    dao.remove_transfer("upload");
    EXPECT_EQ(logs.count(spdlog::level::err, "remove_transfert('upload', None, None, False)"), 1);
    EXPECT_EQ(dao.get_uploads().size(), 1);

    sent.clear();
    dao.remove_transfer("upload", std::nullopt, QString("/tmp//other"), true);
    EXPECT_EQ(sent, QStringList({ "direct_transfer" }));
    EXPECT_TRUE(dao.get_uploads().isEmpty());
}

// ----------------------------------------------------------------- sessions

TEST_F(Transfers, SessionCountsEndDoneOrCancelled)
{
    struct Case
    {
        const char* name;
        qint64 total;
        qint64 uploaded;
        TransferStatus status;
        bool decrease; // else one more item done
        qint64 total_after;
        qint64 uploaded_after;
        TransferStatus status_after;
    };
    using S = TransferStatus;
    const Case cases[] = {
        { "2 of 3 done, 1 removed", 3, 2, S::ONGOING, true, 2, 2, S::DONE },
        { "none of 1 done, 1 removed", 1, 0, S::ONGOING, true, 0, 0, S::CANCELLED },
        { "1 of 3 done, 1 removed", 3, 1, S::ONGOING, true, 2, 1, S::ONGOING },
        { "nothing left to remove", 0, 0, S::ONGOING, true, 0, 0, S::CANCELLED },
        { "one more of 3", 3, 1, S::ONGOING, false, 3, 2, S::ONGOING },
        { "one more of 3, paused", 3, 1, S::PAUSED, false, 3, 2, S::PAUSED },
        { "the last of 3, paused", 3, 2, S::PAUSED, false, 3, 3, S::DONE },
        // An item counted twice: the count passes the total and still closes.
        { "past the total", 2, 2, S::ONGOING, false, 2, 3, S::DONE },
        // An upload that ends after the cancellation leaves it cancelled.
        { "after a cancellation", 1, 1, S::CANCELLED, false, 1, 2, S::CANCELLED },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 uid = dao.create_session("/ws", "ref", c.total, "acc1", "desc");
        raw("UPDATE Sessions SET uploaded = ?, status = ? WHERE uid = ?",
            { c.uploaded, to_stored(c.status), uid });
        sent.clear();
        const auto session
            = c.decrease ? dao.decrease_session_counts(uid) : dao.update_session(uid);
        ASSERT_TRUE(session);
        EXPECT_EQ(sent, QStringList({ "session(false)" }));
        EXPECT_EQ(session->total_items, c.total_after);
        EXPECT_EQ(session->uploaded_items, c.uploaded_after);
        EXPECT_EQ(session->status, c.status_after);
        const bool closed_now = c.status != S::CANCELLED
            && (c.status_after == S::DONE || c.status_after == S::CANCELLED);
        EXPECT_EQ(session->completed_on.has_value(), closed_now);
        if (c.decrease) {
            EXPECT_EQ(session->planned_items, c.total_after);
        }
        EXPECT_EQ(dao.get_session(uid)->completed_on, session->completed_on);
    }

    sent.clear();
    EXPECT_FALSE(dao.update_session(999));
    EXPECT_FALSE(dao.decrease_session_counts(999));
    dao.change_session_status(999, S::PAUSED);
    EXPECT_TRUE(sent.isEmpty());
}

// A cancelled session counts what reached the server: the items listed
// before the cancellation whose upload was not counted yet, and those whose
// link landed after it; an item listed twice counts once.
TEST_F(Transfers, ACancelledSessionCountsTheItemsThatReachedTheServer)
{
    const qint64 session = dao.create_session("/ws", "ref", 4, "acc1", "four files");
    const auto pair_of = [&](const char* path) {
        return *dao.get_state_from_id(add_pair(session, QString::fromLatin1(path)));
    };
    const DocPair a = pair_of("/data/a");
    const DocPair b = pair_of("/data/b");
    const DocPair c = pair_of("/data/c");
    pair_of("/data/d"); // never sent
    const auto item = [](const char* uid) {
        return QJsonObject { { "uid", QString::fromLatin1(uid) }, { "path", "/ws/x" } };
    };
    const auto counts = [&] {
        const Session row = *dao.get_session(session);
        return std::make_pair(row.uploaded_items, row.total_items);
    };
    const auto listed = [&] {
        return scalar("SELECT COUNT(*) FROM SessionItems WHERE session_id = ?", { session });
    };

    const QJsonObject item_a = item("doc-a");
    dao.end_direct_transfer_item(a, false, false, &item_a);
    // On the server and listed, its end not counted yet.
    dao.save_session_item(session, item("doc-c"), c.id);
    EXPECT_EQ(counts(), std::make_pair(qint64(1), qint64(4)));

    dao.cancel_session(session);
    EXPECT_EQ(counts(), std::make_pair(qint64(2), qint64(2))) << "what is listed, not what lags";

    const QJsonObject item_c = item("doc-c");
    dao.end_direct_transfer_item(c, false, false, &item_c);
    EXPECT_EQ(counts(), std::make_pair(qint64(2), qint64(2))) << "listed already";
    const QJsonObject item_b = item("doc-b");
    dao.end_direct_transfer_item(b, false, false, &item_b);
    EXPECT_EQ(counts(), std::make_pair(qint64(3), qint64(3))) << "linked after the cancellation";
    dao.end_direct_transfer_item(b, false, false, &item_b);
    EXPECT_EQ(counts(), std::make_pair(qint64(3), qint64(3))) << "once";
    EXPECT_EQ(listed(), 3);
    EXPECT_EQ(dao.get_session(session)->status, TransferStatus::CANCELLED);
    EXPECT_EQ(dao.get_session(session)->planned_items, 4);
}

TEST_F(Transfers, PauseResumeAndCancelASession)
{
    const qint64 session = dao.create_session("/ws", "ref", 3, "acc1", "three files");
    const qint64 other = dao.create_session("/ws2", "ref2", 1, "acc1", "");
    Upload a = dt_upload(add_pair(session, "/data/a"), "/data/a", "batch-a");
    Upload b = dt_upload(add_pair(session, "/data/b"), "/data/b", "batch-b");
    add_pair(session, "/data/c"); // not started yet
    Upload elsewhere = dt_upload(add_pair(other, "/data/x"), "/data/x", "batch-x");
    for (Upload* u : { &a, &b, &elsewhere })
        dao.save_dt_upload(*u);
    raw("UPDATE Sessions SET uploaded = 1 WHERE uid = ?", { session });

    sent.clear();
    dao.pause_session(session);
    EXPECT_EQ(sent, QStringList({ "session(false)", "direct_transfer" }));
    EXPECT_EQ(dao.get_session(session)->status, TransferStatus::PAUSED);
    EXPECT_EQ(dao.get_dt_uploads_with_status(TransferStatus::PAUSED).size(), 2);
    EXPECT_EQ(dao.get_dt_upload(Lookup::of_uid(*elsewhere.uid))->status, TransferStatus::ONGOING);
    ASSERT_EQ(dao.get_active_sessions_raw().size(), 2);

    // Nothing to feed without a queue manager.
    sent.clear();
    dao.resume_session(session);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(dao.get_dt_uploads_with_status(TransferStatus::PAUSED).size(), 2);

    // With a queue manager: the uploads go on and every item is queued, those
    // that were under way first.
    RecordingQueue queue;
    dao.register_queue_manager(&queue);
    queue.pushed.clear();
    const qint64 first_pair = *a.doc_pair;
    raw("INSERT INTO States (local_path, local_state, remote_state, pair_state, session) "
        "VALUES ('/data/d', 'direct', 'unknown', 'direct_transfer', ?)",
        { session });
    const qint64 not_started = scalar("SELECT MAX(id) FROM States");
    Upload late = dt_upload(not_started, "/data/d", "batch-d");
    dao.save_dt_upload(late); // an item under way with a higher row id
    dao.remove_transfer("upload", *b.doc_pair, std::nullopt, true); // and one back to not started
    sent.clear();
    dao.resume_session(session);
    EXPECT_EQ(sent, QStringList({ "direct_transfer" }));
    EXPECT_EQ(
        queue.pushed, QVector<qint64>({ first_pair, not_started, *b.doc_pair, first_pair + 2 }));
    EXPECT_EQ(dao.get_dt_uploads_with_status(TransferStatus::ONGOING).size(), 3);
    EXPECT_EQ(dao.get_session(session)->status, TransferStatus::PAUSED); // the caller's to set
    dao.unregister_queue_manager(&queue);

    sent.clear();
    const auto batches = dao.cancel_session(session);
    EXPECT_EQ(sent, QStringList({ "direct_transfer", "session(false)" }));
    ASSERT_EQ(batches.size(), 2);
    EXPECT_EQ(batches[0].value("batchId"), "batch-a");
    EXPECT_EQ(batches[1].value("batchId"), "batch-d");
    const Session cancelled = *dao.get_session(session);
    EXPECT_EQ(cancelled.status, TransferStatus::CANCELLED);
    EXPECT_EQ(cancelled.total_items, 1);
    EXPECT_EQ(cancelled.uploaded_items, 1);
    EXPECT_EQ(cancelled.planned_items, 3);
    EXPECT_TRUE(cancelled.completed_on);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM States WHERE session = ?", { session }), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM States WHERE session = ?", { other }), 1);
    ASSERT_EQ(dao.get_dt_uploads().size(), 1);
    EXPECT_EQ(dao.get_dt_uploads()[0].uid, elsewhere.uid);

    const auto completed = dao.get_completed_sessions_raw(20);
    ASSERT_EQ(completed.size(), 1);
    EXPECT_EQ(completed[0]["uid"], session);
    EXPECT_EQ(completed[0]["status"], to_stored(TransferStatus::CANCELLED));
    EXPECT_EQ(completed[0]["description"], "three files");
}

TEST_F(Transfers, CompletedSessionsLatestFirst)
{
    for (const char* completed :
        { "2024-01-02 10:00:00", "2024-03-01 09:00:00", "2024-02-01 08:00:00" }) {
        const qint64 uid = dao.create_session("/ws", "ref", 1, "acc1", completed);
        raw("UPDATE Sessions SET status = 4, completed_on = ? WHERE uid = ?", { completed, uid });
    }
    dao.create_session("/ws", "ref", 1, "acc1", "open");
    const auto sessions = dao.get_completed_sessions_raw(2);
    ASSERT_EQ(sessions.size(), 2);
    EXPECT_EQ(sessions[0]["completed_on"], "2024-03-01 09:00:00");
    EXPECT_EQ(sessions[1]["completed_on"], "2024-02-01 08:00:00");
    EXPECT_EQ(dao.get_completed_sessions_raw().size(), 1);
}

TEST_F(Transfers, SessionItemsKeepTheirOrder)
{
    const qint64 session = dao.create_session("/ws", "ref", 2, "acc1", "");
    sent.clear();
    const QJsonObject folder { { "path", "/ws/f" }, { "type", "Folder" },
        { "facets", QJsonArray { "Folderish" } },
        { "properties", QJsonObject { { "dc:title", "f" } } } };
    const QJsonObject file { { "path", "/ws/f/a.txt" }, { "type", "File" },
        { "properties", QJsonObject { { "dc:title", "a.txt" } } } };
    dao.save_session_item(session, folder);
    dao.save_session_item(session, file);
    dao.save_session_item(session + 1, file);
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_EQ(dao.get_session_items(session), QVector<QJsonObject>({ folder, file }));
    EXPECT_TRUE(dao.get_session_items(999).isEmpty());
}

// The counts of a session's end are those of its listed items, read by the database.
TEST_F(Transfers, SessionItemCountsAreThoseOfTheList)
{
    const qint64 session = dao.create_session("/ws", "ref", 6, "acc1", "");
    const QJsonObject folder { { "path", "/ws/f" }, { "facets", QJsonArray { "Folderish" } } };
    const QJsonObject other_facets { { "path", "/ws/g" },
        { "facets", QJsonArray { "Versionable", 3, "Folderish" } } };
    const QJsonObject file { { "path", "/ws/a" }, { "facets", QJsonArray { "Versionable" } } };
    const QJsonObject facet_as_text { { "path", "/ws/b" }, { "facets", "Folderish" } };
    const QJsonObject no_facets { { "path", "/ws/c" } };
    for (const QJsonObject& item : { folder, other_facets, file, facet_as_text, no_facets })
        dao.save_session_item(session, item);
    dao.save_session_item(session + 1, folder);
    // Rows that hold no object are not items.
    for (const char* data : { "[oops", "[1, 2]", "\"Folderish\"", "" })
        raw("INSERT INTO SessionItems (session_id, data) VALUES (?, ?)", { session, data });

    qint64 folders = 0;
    const auto items = dao.get_session_items(session);
    for (const QJsonObject& item : items)
        folders += item.value("facets").toArray().contains("Folderish") ? 1 : 0;
    ASSERT_EQ(items.size(), 5);
    ASSERT_EQ(folders, 2);
    const auto counts = dao.count_session_items(session);
    EXPECT_EQ(counts.items, 5);
    EXPECT_EQ(counts.folders, 2);
    EXPECT_EQ(dao.count_session_items(999).items, 0);
    EXPECT_EQ(dao.count_session_items(999).folders, 0);
}
