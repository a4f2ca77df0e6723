// Direct Transfer through a started engine: planning on the global pool, the
// real queue manager and processors, the fake server over HTTP, real files in
// a temporary folder. Sessions end DONE with the server holding the same tree
// as the local one; pause, resume and cancel act between chunks; an
// interrupted upload resumes from the chunks the server holds.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/feature.h"
#include "qferrow/state.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using testing::EngineFixture;

constexpr qint64 MiB = 1024 * 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

QByteArray pattern(qint64 size, int seed = 0)
{
    QByteArray bytes(static_cast<int>(size), '\0');
    for (qint64 i = 0; i < size; ++i)
        bytes[static_cast<int>(i)] = static_cast<char>((i * 7 + i / 4093 + seed) % 251);
    return bytes;
}

std::map<std::string, std::string> readable(const QMap<QString, QString>& tree)
{
    std::map<std::string, std::string> out;
    for (auto it = tree.begin(); it != tree.end(); ++it)
        out[it.key().toStdString()] = it.value().toStdString();
    return out;
}

class DirectTransferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        options().assign(QStringLiteral("chunk_limit"), 1);
        options().assign(QStringLiteral("chunk_size"), 1);
        engine = &f.bind(engine_options());
        QDir().mkpath(f.local_folder());
        ws_uid = f.remote_server().create_folder(WS);
        base = f.home().file(QStringLiteral("chosen"));
        source = base + QStringLiteral("/Pictures");
    }

    void TearDown() override { state().reset(); }

    // The engine's server client, with `after_chunk` run after every chunk
    // that a processor sends (on the processor's thread).
    EngineOptions engine_options()
    {
        EngineOptions options;
        options.remote_factory = [this](Engine& engine, RemoteOptions remote_options) {
            remote_options.upload_callback = [inner = remote_options.upload_callback, this] {
                if (inner)
                    inner();
                std::function<void()> hook;
                {
                    std::lock_guard<std::mutex> guard(hook_mutex);
                    hook = after_chunk;
                }
                if (hook)
                    hook();
            };
            return std::make_unique<Remote>(engine.server_url(), engine.remote_user(),
                engine.manager().device_id(), engine.version(), std::move(remote_options));
        };
        return options;
    }

    void on_chunk(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> guard(hook_mutex);
        after_chunk = std::move(hook);
    }

    // A file (with content) or a folder (without) below the chosen folder;
    // `planned` false leaves it out of the selection.
    void add(const QString& relative, const std::optional<QByteArray>& content = std::nullopt,
        bool planned = true)
    {
        const QString path = relative.isEmpty() ? source : source + QStringLiteral("/") + relative;
        if (content) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*content);
        } else {
            QDir().mkpath(path);
        }
        if (planned)
            paths.insert(path, content ? content->size() : 0);
    }

    // Runs the event loop until `done` holds (or a generous guard expires:
    // the campaigns beside it in a full run load the machine heavily).
    template <typename Done>
    bool wait_until(Done done, int timeout_ms = 180000)
    {
        QDeadlineTimer guard(timeout_ms);
        while (!done()) {
            if (guard.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(5);
        }
        return true;
    }

    void transfer() { engine->direct_transfer(paths, WS, ws_uid, QStringLiteral("ws")); }

    qint64 session_uid() const
    {
        auto sessions = engine->dao().get_active_sessions_raw();
        if (sessions.isEmpty())
            sessions = engine->dao().get_completed_sessions_raw(1);
        return sessions.isEmpty() ? 0 : sessions.first().value(QStringLiteral("uid")).toLongLong();
    }

    std::optional<Session> session() const { return engine->dao().get_session(session_uid()); }

    bool session_is(TransferStatus status) const
    {
        const auto current = session();
        return current && current->status == status;
    }

    EngineFixture::Tree local_tree() const { return f.local_tree(base); }
    EngineFixture::Tree remote_tree() const
    {
        return f.remote_tree(WS + QStringLiteral("/Pictures"));
    }

    int documents_named(const QString& title) const
    {
        int count = 0;
        for (const QJsonValue& value : f.remote_server().tree()) {
            const QJsonObject doc = value.toObject();
            if (doc.value(QLatin1String("title")).toString() == title
                && !doc.value(QLatin1String("trashed")).toBool())
                ++count;
        }
        return count;
    }

    // The chunk indexes sent for a file, in order.
    std::vector<int> chunks_of(const QString& name) const
    {
        std::vector<int> sent;
        for (const auto& request : f.remote_server().requests()) {
            if (request.method == QLatin1String("POST")
                && request.has_header(QStringLiteral("X-Upload-Chunk-Index"))
                && QUrl::fromPercentEncoding(request.header(QStringLiteral("X-File-Name")).toUtf8())
                    == name)
                sent.push_back(request.header(QStringLiteral("X-Upload-Chunk-Index")).toInt());
        }
        return sent;
    }

    // Chunks go out side by side: a stop after the `after`-th answer lets the
    // chunks under way (one per other connection) end and starts no other.
    // The number of chunks on the server, which are the first ones.
    int stopped_after(const QString& name, int after) const
    {
        const std::vector<int> sent = chunks_of(name);
        std::vector<int> first(sent.size());
        std::iota(first.begin(), first.end(), 0);
        std::vector<int> sorted = sent;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, first);
        EXPECT_GE(int(sent.size()), after);
        EXPECT_LE(int(sent.size()), after + quarmo::CHUNK_CONNECTIONS - 1);
        return int(sent.size());
    }

    // Every chunk of the file on the server, each sent once.
    void expect_each_chunk_once(const QString& name, int count) const
    {
        std::vector<int> sorted = chunks_of(name);
        std::sort(sorted.begin(), sorted.end());
        std::vector<int> all(static_cast<size_t>(count));
        std::iota(all.begin(), all.end(), 0);
        EXPECT_EQ(sorted, all);
    }

    // The Direct Transfer upload row of a file, by its name.
    std::optional<Upload> upload_of(const QString& name) const
    {
        for (const Upload& upload : engine->dao().get_dt_uploads()) {
            if (upload.path.endsWith(QLatin1Char('/') + name))
                return upload;
        }
        return std::nullopt;
    }

    // What a session that stopped advancing left behind.
    std::string stalled() const
    {
        std::string out;
        if (const auto current = session())
            out += "session status " + std::to_string(to_stored(current->status)) + ", "
                + std::to_string(current->uploaded_items) + "/"
                + std::to_string(current->total_items) + "\n";
        const QueueManager& queue = engine->queue_manager();
        out += "queued " + std::to_string(queue.get_overall_size()) + ", in error "
            + std::to_string(queue.get_errors_count()) + ", processors "
            + (queue.is_active() ? "active" : "none") + ", paused "
            + (queue.is_paused() ? "yes" : "no") + "\n";
        auto cursor = engine->dao().read_cursor();
        cursor.execute(QStringLiteral("SELECT * FROM States WHERE local_state = ?"),
            { QStringLiteral("direct") });
        for (const auto& row : cursor.fetchall())
            out += "pair " + row.text(QStringLiteral("local_path")).toStdString() + " "
                + row.text(QStringLiteral("pair_state")).toStdString() + " remote_state "
                + row.optional_text(QStringLiteral("remote_state")).value_or("-").toStdString()
                + " processor " + std::to_string(row.integer(QStringLiteral("processor")))
                + " errors " + std::to_string(row.integer(QStringLiteral("error_count")))
                + " last_error "
                + row.optional_text(QStringLiteral("last_error")).value_or("-").toStdString()
                + "\n";
        for (const Upload& upload : engine->dao().get_dt_uploads())
            out += "upload " + upload.path.toStdString() + " status "
                + std::to_string(to_stored(upload.status)) + "\n";
        return out;
    }

    bool no_pair_left() const
    {
        auto cursor = engine->dao().read_cursor();
        cursor.execute(QStringLiteral("SELECT COUNT(*) AS n FROM States WHERE local_state = ?"),
            { QStringLiteral("direct") });
        return cursor.fetchone()->integer(QStringLiteral("n")) == 0;
    }

    mutable EngineFixture f;
    Engine* engine = nullptr;
    QString ws_uid;
    QString base; // the chosen folder's parent
    QString source; // the chosen folder
    QMap<QString, qint64> paths;
    std::mutex hook_mutex;
    std::function<void()> after_chunk;
};

TEST_F(DirectTransferTest, ATreeIsUploadedAndItsSessionEndsDone)
{
    add(QString());
    add(QStringLiteral("vide.txt"), QByteArray());
    add(QStringLiteral("exactly the limit.bin"), pattern(MiB, 1));
    add(QStringLiteral("one byte more.bin"), pattern(MiB + 1, 2));
    add(QStringLiteral("Été à Noël"));
    add(QStringLiteral("Été à Noël/photo d'été n°1.jpg"), pattern(3000, 3));
    add(QStringLiteral("Été à Noël/deeper"));
    add(QStringLiteral("Été à Noël/deeper/still deeper"));
    add(QStringLiteral("Été à Noël/deeper/still deeper/45 MiB.bin"), pattern(45 * MiB, 4));
    options().assign(QStringLiteral("chunk_size"), 5);

    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    QSignalSpy errors(engine, &Engine::directTranferError);
    QSignalSpy completed(engine, &Engine::syncCompleted);
    testing::LogCapture logs;
    engine->start();
    engine->direct_transfer_async(paths, WS, ws_uid, QStringLiteral("ws"),
        QStringLiteral("Automatic"), QStringLiteral("Automatic"));
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; })) << stalled() << [&] {
        std::string out;
        for (const auto& record : logs.records()) {
            if (record.level >= spdlog::level::warn
                || record.message.find("one byte more") != std::string::npos)
                out += record.logger + ": " + record.message.substr(0, 300) + "\n";
        }
        return out;
    }();
    engine->wait_for_plannings();

    EXPECT_EQ(errors.count(), 0);
    const QList<QVariant> announced = finished.at(0);
    EXPECT_EQ(announced.at(0).toString(), engine->uid());
    EXPECT_EQ(announced.at(1).toString(), ws_uid);
    EXPECT_EQ(announced.at(2).toString(), WS);

    const auto done = session();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TransferStatus::DONE);
    EXPECT_EQ(done->uploaded_items, 9);
    EXPECT_EQ(done->total_items, 9);
    EXPECT_EQ(done->description, QStringLiteral("Pictures (+8)"));
    EXPECT_EQ(readable(remote_tree()), readable(local_tree()));
    EXPECT_EQ(chunks_of(QStringLiteral("45 MiB.bin")).size(), 9u);
    EXPECT_TRUE(chunks_of(QStringLiteral("exactly the limit.bin")).empty());
    EXPECT_EQ(chunks_of(QStringLiteral("one byte more.bin")), (std::vector<int> { 0 }));
    // Every item ended: no pair and no upload row is left behind.
    EXPECT_TRUE(engine->dao().get_dt_uploads().isEmpty());
    EXPECT_TRUE(no_pair_left());
    EXPECT_EQ(engine->dao().get_config(QStringLiteral("dt_last_remote_location")), WS);
    // Synchronisation is off: no remote pass ends the account's busy state,
    // the end of the transfer does.
    ASSERT_FALSE(feature().synchronization());
    EXPECT_TRUE(wait_until([&] { return completed.count() > 0 && !engine->is_syncing(); }));
}

TEST_F(DirectTransferTest, PauseBetweenChunksThenResumeSendsTheRest)
{
    add(QString());
    add(QStringLiteral("big.bin"), pattern(6 * MiB));
    add(QStringLiteral("small.txt"), QByteArray("small"));
    on_chunk([this, calls = std::make_shared<std::atomic<int>>(0)] {
        if (++*calls == 2)
            engine->dao().pause_session(session_uid());
    });
    transfer();
    engine->start();
    ASSERT_TRUE(wait_until([&] {
        const auto upload = upload_of(QStringLiteral("big.bin"));
        return upload && upload->status == TransferStatus::PAUSED;
    }));
    ASSERT_TRUE(f.sync_until_idle());
    EXPECT_TRUE(session_is(TransferStatus::PAUSED));
    EXPECT_EQ(documents_named(QStringLiteral("big.bin")), 0);
    stopped_after(QStringLiteral("big.bin"), 2);

    on_chunk({});
    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    engine->resume_session(session_uid());
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    expect_each_chunk_once(QStringLiteral("big.bin"), 6);
    EXPECT_EQ(readable(remote_tree()), readable(local_tree()));
    EXPECT_EQ(session()->uploaded_items, 3);
}

// A file sent whole has its row written once the server holds the content:
// a pause or a cancellation of the session made while it was being sent is
// read in that write, and nothing is linked.
class WholeFileInFlight : public DirectTransferTest
{
protected:
    // Starts the session and returns once the server receives the content
    // of `whole.txt`, which it answers only two seconds later.
    void start_sending()
    {
        add(QString());
        add(QStringLiteral("whole.txt"), QByteArray("whole"));
        qmfake::Fault slow;
        slow.route = QStringLiteral("/0");
        slow.count = -1;
        slow.delay_ms = 2000;
        f.remote_server().add_fault(slow);
        transfer();
        engine->start();
        ASSERT_TRUE(wait_until([&] {
            for (const auto& request : f.remote_server().requests()) {
                if (request.method == QLatin1String("POST")
                    && request.path.contains(QStringLiteral("/upload/"))
                    && request.path.endsWith(QStringLiteral("/0")))
                    return true;
            }
            return false;
        }));
    }

    bool linked() const
    {
        for (const auto& request : f.remote_server().requests()) {
            if (request.path.contains(QStringLiteral("FileManager.Import")))
                return true;
        }
        return false;
    }
};

TEST_F(WholeFileInFlight, APausedSessionLinksItOnlyOnceResumed)
{
    start_sending();
    engine->dao().pause_session(session_uid());
    ASSERT_TRUE(wait_until([&] {
        const auto upload = upload_of(QStringLiteral("whole.txt"));
        return upload && upload->status == TransferStatus::PAUSED;
    }));
    ASSERT_TRUE(f.sync_until_idle());
    EXPECT_TRUE(session_is(TransferStatus::PAUSED));
    EXPECT_FALSE(linked());
    EXPECT_EQ(documents_named(QStringLiteral("whole.txt")), 0);

    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    engine->resume_session(session_uid());
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    EXPECT_EQ(documents_named(QStringLiteral("whole.txt")), 1);
    EXPECT_EQ(readable(remote_tree()), readable(local_tree()));
    EXPECT_TRUE(no_pair_left());
}

TEST_F(WholeFileInFlight, ACancelledSessionLinksNothingAndKeepsNoRow)
{
    start_sending();
    const qint64 uid = session_uid();
    engine->cancel_session(uid);
    ASSERT_TRUE(wait_until([&] { return session_is(TransferStatus::CANCELLED); }));
    // The answer to the content comes after the cancellation.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& request : f.remote_server().requests()) {
            if (request.method == QLatin1String("POST") && request.status != 0
                && request.path.endsWith(QStringLiteral("/0")))
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(f.sync_until_idle());
    EXPECT_FALSE(linked());
    EXPECT_EQ(documents_named(QStringLiteral("whole.txt")), 0);
    EXPECT_TRUE(engine->dao().get_dt_uploads().isEmpty());
    EXPECT_TRUE(no_pair_left());
}

TEST_F(DirectTransferTest, CancellingAFileBeingSentRemovesOnlyIt)
{
    add(QString());
    add(QStringLiteral("big.bin"), pattern(4 * MiB));
    add(QStringLiteral("kept.txt"), QByteArray("kept"));
    on_chunk([this, calls = std::make_shared<std::atomic<int>>(0)] {
        if (++*calls == 1)
            engine->cancel_upload(*upload_of(QStringLiteral("big.bin"))->uid);
    });
    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    transfer();
    const qint64 uid = session_uid();
    engine->start();
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    ASSERT_TRUE(f.sync_until_idle());

    stopped_after(QStringLiteral("big.bin"), 1);
    EXPECT_EQ(documents_named(QStringLiteral("big.bin")), 0);
    EXPECT_EQ(documents_named(QStringLiteral("kept.txt")), 1);
    bool batch_cancelled = false;
    for (const auto& request : f.remote_server().requests())
        batch_cancelled |= request.method == QLatin1String("DELETE")
            && request.path.contains(QStringLiteral("/upload/"))
            && !request.path.endsWith(QStringLiteral("/0"));
    EXPECT_TRUE(batch_cancelled);
    const auto done = engine->dao().get_session(uid);
    EXPECT_EQ(done->status, TransferStatus::DONE);
    EXPECT_EQ(done->total_items, 2);
    EXPECT_EQ(done->uploaded_items, 2);
    EXPECT_TRUE(no_pair_left());
}

TEST_F(DirectTransferTest, AFolderThatCannotBeCreatedTakesEveryItemBelowItOutOfTheCounts)
{
    // Two chosen items side by side: a tree and a file.
    add(QString(), std::nullopt, false);
    add(QStringLiteral("a.txt"), QByteArray("beside"));
    add(QStringLiteral("B"));
    add(QStringLiteral("B/b.txt"), QByteArray("below B"));
    add(QStringLiteral("B/C"));
    add(QStringLiteral("B/C/c.txt"), QByteArray("below C"));
    qmfake::Fault gone;
    gone.route = QStringLiteral("FileManager.CreateFolder");
    gone.status = 404;
    f.remote_server().add_fault(gone);
    f.remote_server().create_folder(WS + QStringLiteral("/Pictures"));

    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    engine->direct_transfer(paths, WS + QStringLiteral("/Pictures"),
        *f.remote_server().uid_of(WS + QStringLiteral("/Pictures")), QStringLiteral("Pictures"));
    const qint64 uid = session_uid();
    EXPECT_EQ(session()->total_items, 5);
    engine->start();
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    ASSERT_TRUE(f.sync_until_idle());

    // The folder and its three descendants left; the file was uploaded.
    const auto done = engine->dao().get_session(uid);
    EXPECT_EQ(done->status, TransferStatus::DONE);
    EXPECT_EQ(done->total_items, 1);
    EXPECT_EQ(done->planned_items, 1);
    EXPECT_EQ(done->uploaded_items, 1);
    EXPECT_EQ(documents_named(QStringLiteral("a.txt")), 1);
    EXPECT_EQ(documents_named(QStringLiteral("b.txt")), 0);
    EXPECT_TRUE(no_pair_left());
}

TEST_F(DirectTransferTest, CancellingTheSessionStopsTheFileInFlight)
{
    add(QString());
    add(QStringLiteral("big.bin"), pattern(4 * MiB));
    on_chunk([this, calls = std::make_shared<std::atomic<int>>(0)] {
        if (++*calls == 1)
            engine->cancel_session(session_uid());
    });
    transfer();
    const qint64 uid = session_uid();
    engine->start();
    ASSERT_TRUE(wait_until([&] { return session_is(TransferStatus::CANCELLED); }));
    ASSERT_TRUE(f.sync_until_idle());

    // Nothing is created for a cancelled session, not even the file that was
    // being sent.
    EXPECT_EQ(documents_named(QStringLiteral("big.bin")), 0);
    stopped_after(QStringLiteral("big.bin"), 1);
    for (const auto& request : f.remote_server().requests())
        EXPECT_FALSE(request.path.contains(QStringLiteral("FileManager.Import")));
    const auto cancelled = engine->dao().get_session(uid);
    EXPECT_EQ(cancelled->status, TransferStatus::CANCELLED);
    EXPECT_EQ(cancelled->uploaded_items, 1); // the folder
    EXPECT_EQ(cancelled->total_items, 1);
    EXPECT_TRUE(engine->dao().get_dt_uploads().isEmpty());
    EXPECT_TRUE(no_pair_left());
}

TEST_F(DirectTransferTest, CancellingTheSessionBeforeItStartsRemovesItsPairs)
{
    add(QString());
    add(QStringLiteral("a.txt"), QByteArray("never sent"));
    transfer();
    const qint64 uid = session_uid();
    EXPECT_EQ(session()->total_items, 2);

    engine->cancel_session(uid);
    const auto cancelled = engine->dao().get_session(uid);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, TransferStatus::CANCELLED);
    EXPECT_EQ(cancelled->total_items, 0);
    EXPECT_TRUE(engine->dao().get_active_sessions_raw().isEmpty());
    EXPECT_TRUE(no_pair_left());
}

TEST_F(DirectTransferTest, ASourceDeletedAfterPlanningPausesTheSessionUntilResumed)
{
    add(QString());
    add(QStringLiteral("first.txt"), QByteArray("one"));
    add(QStringLiteral("gone.txt"), QByteArray("back again"));
    transfer();
    QFile::rename(source + QStringLiteral("/gone.txt"), base + QStringLiteral("/aside.txt"));

    QSignalSpy errors(engine, &Engine::directTranferError);
    engine->start();
    ASSERT_TRUE(wait_until([&] { return errors.count() > 0; }));
    ASSERT_TRUE(f.sync_until_idle());
    EXPECT_EQ(errors.first().first().toString(), source + QStringLiteral("/gone.txt"));
    EXPECT_TRUE(session_is(TransferStatus::PAUSED));
    EXPECT_EQ(documents_named(QStringLiteral("gone.txt")), 0);

    QFile::rename(base + QStringLiteral("/aside.txt"), source + QStringLiteral("/gone.txt"));
    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    engine->resume_session(session_uid());
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    EXPECT_EQ(readable(remote_tree()), readable(local_tree()));
    EXPECT_EQ(session()->uploaded_items, 3);
}

TEST_F(DirectTransferTest, AnUploadInterruptedAfterItsFirstChunkResumesWithTheMissingOnes)
{
    add(QString());
    add(QStringLiteral("big.bin"), pattern(5 * MiB));
    // The engine stops after the first chunk: its transfers wait as
    // SUSPENDED and the uploader stops at the next check.
    on_chunk([this, calls = std::make_shared<std::atomic<int>>(0)] {
        if (++*calls == 1)
            engine->dao().suspend_transfers();
    });
    transfer();
    engine->start();
    ASSERT_TRUE(wait_until([&] {
        const auto uploads = engine->dao().get_dt_uploads();
        return !uploads.isEmpty() && uploads.first().status == TransferStatus::SUSPENDED;
    }));
    ASSERT_TRUE(f.sync_until_idle());
    const int sent = stopped_after(QStringLiteral("big.bin"), 1);
    const QString batch
        = engine->dao().get_dt_uploads().first().batch.value(QStringLiteral("batchId")).toString();
    on_chunk({});

    // The next run resumes it at start, from the server's chunk list.
    f.remote_server().clear_requests();
    engine = &f.reload(engine_options());
    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    engine->start();
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    std::vector<int> rest(size_t(5 - sent));
    std::iota(rest.begin(), rest.end(), sent);
    std::vector<int> resumed = chunks_of(QStringLiteral("big.bin"));
    std::sort(resumed.begin(), resumed.end());
    EXPECT_EQ(resumed, rest);
    bool asked = false;
    for (const auto& request : f.remote_server().requests()) {
        if (request.path.endsWith(QStringLiteral("/upload/") + batch + QStringLiteral("/0"))) {
            asked = request.method == QLatin1String("GET");
            break;
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_EQ(readable(remote_tree()), readable(local_tree()));
}

// What the engine's start does with the transfers that the previous run left
// ONGOING: only an abnormal end leaves them so.
TEST_F(DirectTransferTest, StaleTransfersAtStart)
{
    for (const bool crashed : { false, true }) {
        SCOPED_TRACE(crashed ? "after a crash" : "after an abnormal end");
        dao::EngineDAO& dao = engine->dao();
        Download download(
            std::nullopt, QStringLiteral("/d.txt"), TransferStatus::ONGOING, engine->uid());
        dao.save_download(download);
        Upload upload(
            std::nullopt, QStringLiteral("/u.txt"), TransferStatus::ONGOING, engine->uid());
        dao.save_upload(upload);
        Upload paused(
            std::nullopt, QStringLiteral("/p.txt"), TransferStatus::PAUSED, engine->uid());
        dao.save_upload(paused);
        Upload direct(
            std::nullopt, QStringLiteral("/dt.txt"), TransferStatus::ONGOING, engine->uid());
        direct.is_direct_transfer = true;
        dao.save_upload(direct);

        state().set_has_crashed(crashed);
        engine->start();
        const auto downloads = dao.get_downloads();
        const auto uploads = dao.get_uploads();
        if (crashed) {
            // SUSPENDED, then resumed at once.
            ASSERT_EQ(downloads.size(), 1);
            EXPECT_EQ(downloads.first().status, TransferStatus::ONGOING);
            ASSERT_EQ(uploads.size(), 2);
            EXPECT_EQ(uploads.first().status, TransferStatus::ONGOING);
        } else {
            EXPECT_TRUE(downloads.isEmpty());
            ASSERT_EQ(uploads.size(), 1);
        }
        EXPECT_EQ(uploads.last().status, TransferStatus::PAUSED);
        const auto directs = dao.get_dt_uploads();
        ASSERT_EQ(directs.size(), 1);
        EXPECT_EQ(directs.first().status, TransferStatus::ONGOING);

        // A stop suspends them all; the next start resumes them.
        engine->stop();
        EXPECT_EQ(dao.get_dt_uploads().first().status, TransferStatus::SUSPENDED);
        engine->start();
        EXPECT_EQ(dao.get_dt_uploads().first().status, TransferStatus::ONGOING);
        engine->stop();

        for (const Download& d : dao.get_downloads())
            dao.remove_transfer(QStringLiteral("download"), std::nullopt, d.path);
        for (const Upload& u : dao.get_uploads())
            dao.remove_transfer(QStringLiteral("upload"), std::nullopt, u.path);
        dao.remove_transfer(QStringLiteral("upload"), std::nullopt, direct.path, true);
    }
    // A transfer deleted meanwhile is not resumed.
    engine->resume_transfer(QStringLiteral("upload"), 12345, true);
}

TEST(DirectTransferDescription, NamesTheFirstItemAndCountsTheOthers)
{
    EXPECT_EQ(Engine::session_description({ QStringLiteral("/a/photo.jpg") }),
        QStringLiteral("photo.jpg"));
    QStringList many { QStringLiteral("/home/u/Pictures") };
    for (int i = 0; i < 1234; ++i)
        many << QStringLiteral("/home/u/Pictures/%1.jpg").arg(i);
    EXPECT_EQ(Engine::session_description(many), QStringLiteral("Pictures (+1,234)"));
}

} // namespace
} // namespace qferrow
