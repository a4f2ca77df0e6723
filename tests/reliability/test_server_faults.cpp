// The server-fault campaign: a two-way synchronisation (server files and
// folders going down, local files and folders going up, a chunked upload,
// server updates and deletions, local changes, renames, moves and
// deletions) during which one route the client uses answers, in turn, 500,
// 503, 401, a cut body or nothing within the client's time-out, for a few
// answers or for good. Each case must end clear: retried and converged, or
// given up with an error on a pair, a logged warning or the engine offline
// for its credentials; nothing local lost or truncated, no server document
// lost or made twice, nothing recorded as synchronised that is not. Once the
// fault is gone (and the credentials given again after a 401) the trees
// converge.
//
// One engine per route: its cases run one after another, each in a folder of
// its own that the first synchronisation brought down.
//
// The same faults meet Direct Edit (the lock, the download, the upload, the
// unlock of a document an application edits) and the updater (the versions
// file, the installer), further below.
#include <algorithm>
#include <atomic>
#include <thread>

#include <QCryptographicHash>
#include <QMetaObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/base.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/direct_edit.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/updater/constants.h"
#include "qferrow/updater/updater.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");
const QString USER = QString::fromLatin1(EngineFixture::USER);

// The client's time-out (seconds) and a server delay past it: the time-out
// counts from the last byte moved, averaged by libcurl over some 5 seconds.
constexpr qint64 TIMEOUT_S = 1;
constexpr int LATE_MS = 8000;
// A file above the chunk limit (1 MiB): sent as two chunks.
const QByteArray BIG = QByteArray(1536 * 1024, 'z');

struct FaultKind
{
    const char* name;
    qmfake::Fault fault; // route left empty
};

std::vector<FaultKind> fault_kinds()
{
    auto make = [](int status, int count, int delay_ms = 0, qint64 cut_after = -1) {
        qmfake::Fault f;
        f.status = status;
        f.count = count;
        f.delay_ms = delay_ms;
        f.cut_after = cut_after;
        return f;
    };
    return {
        { "500 x2", make(500, 2) },
        { "503 x2", make(503, 2) },
        { "401", make(401, 1) },
        { "cut body", make(0, 1, 0, 5) },
        { "late answer", make(0, 1, LATE_MS) },
        { "500 always", make(500, -1) },
    };
}

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString md5_of_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return md5(file.readAll());
}

// What a case changes, on each side, in its own folder "ws/<tag>".
//   server: update-me.txt updated, delete-me.txt trashed, srv/c.txt and
//           srv/deep/d.txt created;
//   local:  loc/ with a.txt, sub/b.txt and big.bin created, loc-mod.txt
//           modified, rename-me.txt renamed, move-me.txt moved into loc/,
//           loc-del.txt deleted.
const std::vector<std::pair<QString, QByteArray>> SEEDED {
    { "keep.txt", "keep" },
    { "update-me.txt", "update v1" },
    { "delete-me.txt", "deleted on the server" },
    { "rename-me.txt", "renamed locally" },
    { "move-me.txt", "moved locally" },
    { "loc-mod.txt", "modified locally v1" },
    { "loc-del.txt", "deleted locally" },
};

Tree expected_tree(const QString& tag)
{
    const QString base = QStringLiteral("ws/") + tag;
    Tree tree;
    tree.insert(base, QStringLiteral("folder"));
    tree.insert(base + "/keep.txt", md5("keep"));
    tree.insert(base + "/update-me.txt", md5("update v2 " + tag.toUtf8()));
    tree.insert(base + "/renamed.txt", md5("renamed locally"));
    tree.insert(base + "/loc-mod.txt", md5("modified locally v2 " + tag.toUtf8()));
    tree.insert(base + "/loc", QStringLiteral("folder"));
    tree.insert(base + "/loc/moved.txt", md5("moved locally"));
    tree.insert(base + "/loc/a.txt", md5("a " + tag.toUtf8()));
    tree.insert(base + "/loc/sub", QStringLiteral("folder"));
    tree.insert(base + "/loc/sub/b.txt", md5("b " + tag.toUtf8()));
    tree.insert(base + "/loc/big.bin", md5(BIG));
    tree.insert(base + "/srv", QStringLiteral("folder"));
    tree.insert(base + "/srv/c.txt", md5("c " + tag.toUtf8()));
    tree.insert(base + "/srv/deep", QStringLiteral("folder"));
    tree.insert(base + "/srv/deep/d.txt", md5("d " + tag.toUtf8()));
    return tree;
}

Tree subtree(const Tree& tree, const QString& base)
{
    Tree out;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.key() == base || it.key().startsWith(base + '/'))
            out.insert(it.key(), it.value());
    }
    return out;
}

class Campaign
{
public:
    Campaign(const QString& route, int cases)
        : m_route(route)
    {
        qputenv("XDG_DATA_HOME", QFile::encodeName(f.home().file(QStringLiteral("data"))));
        options().assign("feature_synchronization", Value(true));
        options().assign("sync_root_max_level", Value(qint64(0)));
        options().assign("deletion_behavior", Value("delete_server"));
        options().assign("delay", Value(qint64(1)));
        options().assign("handshake_timeout", Value(TIMEOUT_S));
        options().assign("timeout", Value(TIMEOUT_S));
        options().assign("chunk_limit", Value(qint64(1)));
        options().assign("chunk_size", Value(qint64(1)));
        server().create_folder(WS);
        server().register_root(WS, USER);
        for (int i = 0; i < cases; ++i) {
            const QString tag = QStringLiteral("c%1").arg(i);
            for (const auto& [name, content] : SEEDED)
                m_uids[tag + '/' + name]
                    = server().create_file(WS + '/' + tag + '/' + name, content);
        }
        EngineOptions engine_options;
        engine_options.clock = &m_retry_clock;
        m_engine = &f.bind(std::move(engine_options));
        f.manager().dao().store_bool(QStringLiteral("show_deletion_prompt"), false);
        m_engine->start();
    }

    ~Campaign()
    {
        if (m_engine->is_started())
            m_engine->stop();
        qunsetenv("XDG_DATA_HOME");
    }

    EngineFixture& fixture() { return f; }
    qmfake::FakeServer& server() { return f.remote_server(); }
    Engine& engine() { return *m_engine; }
    QString abs(const QString& rel) const { return QDir(f.local_folder()).filePath(rel); }

    // Runs the event loop until `done`, moving the retry clock past every
    // postponed pair so that retries come at once; false on time-out.
    bool drive(const std::function<bool()>& done, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
            QueueManager& queue = m_engine->queue_manager();
            if (queue.get_errors_count() > 0) {
                m_retry_clock.advance(QueueManager::ERROR_INTERVAL * 10);
                queue.check_errors();
            }
            if (done())
                return true;
        }
        return done();
    }

    QVariant next_polling() const
    {
        return m_engine->remote_watcher()->get_metrics().value(QStringLiteral("next_polling"));
    }

    bool idle() const
    {
        const QueueManager& queue = m_engine->queue_manager();
        return queue.get_overall_size() == 0 && !queue.is_active() && queue.get_errors_count() == 0;
    }

    // Nothing to do for `quiet_ms` in a row: the remote watcher has polled
    // a few times since.
    bool settle(int quiet_ms, int timeout_ms)
    {
        QElapsedTimer quiet;
        quiet.start();
        return drive(
            [&] {
                if (!idle())
                    quiet.restart();
                return quiet.elapsed() >= quiet_ms;
            },
            timeout_ms);
    }

    bool converged(const QString& tag)
    {
        const QString base = QStringLiteral("ws/") + tag;
        const Tree expected = expected_tree(tag);
        if (!idle() || subtree(f.local_tree(), base) != expected
            || subtree(f.remote_tree(WS), base) != expected)
            return false;
        for (const DocPair& pair : m_engine->dao().get_states_from_partial_local(base)) {
            if (pair.pair_state != QLatin1String("synchronized"))
                return false;
        }
        return true;
    }

    bool first_sync()
    {
        return drive(
            [&] {
                const Tree local = f.local_tree();
                return idle() && local.size() > 1 && local == f.remote_tree(WS);
            },
            60000);
    }

    // ----- one case

    void make_changes(const QString& tag)
    {
        const QString base = QStringLiteral("ws/") + tag;
        const QByteArray t = tag.toUtf8();
        // Server side.
        server().update_file(m_uids[tag + "/update-me.txt"], "update v2 " + t);
        server().trash(m_uids[tag + "/delete-me.txt"]);
        server().create_file(WS + '/' + tag + "/srv/c.txt", "c " + t);
        server().create_file(WS + '/' + tag + "/srv/deep/d.txt", "d " + t);
        // Local side.
        ASSERT_TRUE(QDir().mkpath(abs(base + "/loc/sub")));
        write(abs(base + "/loc/a.txt"), "a " + t);
        write(abs(base + "/loc/sub/b.txt"), "b " + t);
        write(abs(base + "/loc/big.bin"), BIG);
        write(abs(base + "/loc-mod.txt"), "modified locally v2 " + t);
        ASSERT_TRUE(QFile::rename(abs(base + "/rename-me.txt"), abs(base + "/renamed.txt")));
        ASSERT_TRUE(QFile::rename(abs(base + "/move-me.txt"), abs(base + "/loc/moved.txt")));
        ASSERT_TRUE(QFile::remove(abs(base + "/loc-del.txt")));
    }

    static void write(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(content);
    }

    // What must hold at any time, faults or not.
    void expect_nothing_lost(const QString& tag)
    {
        const QString base = QStringLiteral("ws/") + tag;
        const QByteArray t = tag.toUtf8();
        // The local files the user wrote, or the engine must keep.
        const std::vector<std::pair<QString, QByteArray>> local_files {
            { "keep.txt", "keep" },
            { "loc/a.txt", "a " + t },
            { "loc/sub/b.txt", "b " + t },
            { "loc/big.bin", BIG },
            { "loc-mod.txt", "modified locally v2 " + t },
            { "renamed.txt", "renamed locally" },
            { "loc/moved.txt", "moved locally" },
        };
        for (const auto& [rel, content] : local_files) {
            EXPECT_EQ(md5_of_file(abs(base + '/' + rel)), md5(content))
                << "local file lost or changed: " << rel.toStdString();
        }
        // The server documents that nobody deleted.
        const QJsonArray tree = server().tree();
        QMap<QString, QJsonObject> by_uid;
        for (const auto& value : tree)
            by_uid.insert(value.toObject().value("uid").toString(), value.toObject());
        for (const char* name :
            { "keep.txt", "update-me.txt", "rename-me.txt", "move-me.txt", "loc-mod.txt" }) {
            const QJsonObject doc = by_uid.value(m_uids[tag + '/' + name]);
            EXPECT_FALSE(doc.isEmpty() || doc.value("trashed").toBool())
                << "server document lost: " << name;
        }
        // No document made twice.
        QStringList duplicates;
        remote_tree_of(server(), WS, &duplicates);
        EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(", ").toStdString();
        // Nothing recorded as synchronised that is not: the local file holds
        // what the pair says was on both sides, and the server document still
        // holds it. Changes the client has not been told of yet (the server's
        // own, the user's still queued) are not claims.
        const QSet<QString> server_changed { base + "/update-me.txt", base + "/delete-me.txt" };
        const QSet<QString> user_changed { base + "/loc-mod.txt", base + "/loc-del.txt",
            base + "/rename-me.txt", base + "/move-me.txt" };
        for (const DocPair& pair : m_engine->dao().get_states_from_partial_local(base)) {
            if (pair.pair_state != QLatin1String("synchronized"))
                continue;
            const std::string what = pair.local_path.toStdString();
            const QString local = abs(pair.local_path);
            const QJsonObject doc = by_uid.value(pair.remote_ref.section('#', -1));
            const bool theirs = server_changed.contains(pair.local_path);
            const bool ours = user_changed.contains(pair.local_path);
            if (!ours) {
                EXPECT_TRUE(QFileInfo::exists(local))
                    << "synchronised but missing locally: " << what;
            }
            if (!theirs) {
                EXPECT_FALSE(doc.isEmpty() || doc.value("trashed").toBool())
                    << "synchronised but missing on the server: " << what;
            }
            if (pair.folderish)
                continue;
            EXPECT_EQ(pair.local_digest, pair.remote_digest)
                << "synchronised with two contents: " << what;
            if (!ours && QFileInfo::exists(local)) {
                EXPECT_EQ(pair.local_digest.value_or(QString()), md5_of_file(local))
                    << "synchronised with other content locally: " << what;
            }
            if (!theirs && !doc.isEmpty()) {
                EXPECT_EQ(doc.value("digest").toString(), pair.remote_digest.value_or(QString()))
                    << "synchronised with other content on the server: " << what;
                EXPECT_EQ(doc.value("title").toString(), pair.local_name.value_or(QString()))
                    << "synchronised under another name on the server: " << what;
            }
        }
    }

    // A case that did not converge must show why: the engine offline for its
    // credentials, or every unfinished pair with an error; with no pair in
    // error (a watcher's fault) a warning at least.
    void expect_clear(const QString& tag, const LogCapture& logs)
    {
        if (m_engine->has_invalid_credentials())
            return;
        const QString base = QStringLiteral("ws/") + tag;
        const DocPairs pairs = m_engine->dao().get_states_from_partial_local(base);
        QStringList failed; // pairs in error: what lies below them waits for them
        for (const DocPair& pair : pairs) {
            if (pair.error_count > 0
                || m_engine->queue_manager().error_next_try(pair.id).has_value())
                failed << pair.local_path;
        }
        const int in_error = failed.size();
        for (const DocPair& pair : pairs) {
            if (pair.pair_state == QLatin1String("synchronized"))
                continue;
            const bool held = std::any_of(failed.cbegin(), failed.cend(), [&](const QString& path) {
                return pair.local_path == path || pair.local_path.startsWith(path + '/');
            });
            EXPECT_TRUE(held) << "left " << pair.pair_state.toStdString()
                              << " without an error: " << pair.local_path.toStdString();
        }
        if (in_error == 0) {
            EXPECT_GT(logs.count(spdlog::level::warn) + logs.count(spdlog::level::err), 0)
                << "given up without a word";
        }
    }

    // The user's way back: the credentials given again, the pairs in error
    // retried.
    void heal()
    {
        server().clear_faults();
        if (m_engine->has_invalid_credentials())
            m_engine->update_token(*m_engine->token(), USER);
        for (const DocPair& pair : m_engine->dao().get_errors(0))
            m_engine->retry_pair(pair.id);
    }

    enum class Outcome { Converged, GivenUp };

    Outcome run_case(const QString& tag, const qmfake::Fault& fault)
    {
        LogCapture logs;
        qmfake::Fault injected = fault;
        injected.route = m_route;
        server().add_fault(injected);
        make_changes(tag);
        // Until converged, or nothing more happens (given up): no work queued
        // and the remote watcher through three passes since, one more than
        // the counted faults. An engine offline for its credentials waits for
        // the user.
        QElapsedTimer quiet;
        quiet.start();
        QElapsedTimer credentials;
        credentials.start();
        QVariant polling = next_polling();
        int passes = 0;
        const bool done = drive(
            [&] {
                if (converged(tag))
                    return true;
                if (!m_engine->has_invalid_credentials())
                    credentials.restart();
                else if (credentials.elapsed() > 1000)
                    return true;
                if (const QVariant now = next_polling(); now != polling) {
                    polling = now;
                    ++passes;
                }
                if (!idle()) {
                    quiet.restart();
                    passes = 0;
                }
                return passes >= 3 && quiet.elapsed() >= 1000;
            },
            40000);
        EXPECT_TRUE(done) << "never settled";
        const bool ok = converged(tag);
        expect_nothing_lost(tag);
        if (!ok)
            expect_clear(tag, logs);
        heal();
        EXPECT_TRUE(drive([&] { return converged(tag); }, 30000))
            << "no convergence once the server answers well";
        expect_nothing_lost(tag);
        // What the engine said, for a case that went wrong.
        if (::testing::Test::HasFailure() && qEnvironmentVariableIsSet("QFERROW_CAMPAIGN_LOGS")) {
            for (const auto& record : logs.records())
                std::cout << record.logger << ": " << record.message << '\n';
        }
        return ok ? Outcome::Converged : Outcome::GivenUp;
    }

private:
    ManualClock m_retry_clock; // the queue's retry times only; outlives the engine
    EngineFixture f;
    QString m_route;
    Engine* m_engine = nullptr;
    QMap<QString, QString> m_uids; // "<tag>/<name>" -> server uid
};

class ServerFaults : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ServerFaults, EveryFaultEndsClearAndConverges)
{
    const auto kinds = fault_kinds();
    Campaign campaign(QString::fromLatin1(GetParam()), static_cast<int>(kinds.size()));
    ASSERT_TRUE(campaign.first_sync()) << "the fault-free first synchronisation";
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(std::string(GetParam()) + ": " + kinds[i].name);
        const auto outcome = campaign.run_case(QStringLiteral("c%1").arg(i), kinds[i].fault);
        std::cout << "[ fault    ] " << GetParam() << " / " << kinds[i].name << ": "
                  << (outcome == Campaign::Outcome::Converged ? "retried, converged"
                                                              : "given up, healed")
                  << std::endl;
    }
    QStringList duplicates;
    remote_tree_of(campaign.server(), WS, &duplicates);
    EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(", ").toStdString();
    EXPECT_EQ(campaign.fixture().local_tree(), campaign.fixture().remote_tree(WS));
}

INSTANTIATE_TEST_SUITE_P(Routes, ServerFaults,
    ::testing::Values("QuarmoFerrow.GetChangeSummary", "QuarmoFerrow.ScrollDescendants",
        "QuarmoFerrow.GetFileSystemItem", "files/default", "upload/new", "upload/batchId-",
        "/complete", "execute/QuarmoFerrow.CreateFile", "execute/QuarmoFerrow.UpdateFile",
        "QuarmoFerrow.CreateFolder", "QuarmoFerrow.Rename", "QuarmoFerrow.Move", "Document.Move",
        "QuarmoFerrow.Delete"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name;
        for (const char* c = info.param; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// ----------------------------------------------------------------- Direct Edit

// The time of the Direct Edit worker, some twenty times faster than the
// wall's: its passes, its retry delay and its waits after a corrupted
// download take a fraction of their real time.
class FastClock final : public Clock
{
public:
    static constexpr double FACTOR = 20.0;
    double now() const override { return m_start + m_elapsed.elapsed() / 1000.0 * FACTOR; }
    qint64 monotonic_ns() const override
    {
        return m_base_ns + m_elapsed.nsecsElapsed() * static_cast<qint64>(FACTOR);
    }
    void sleep(std::chrono::milliseconds duration) override
    {
        std::this_thread::sleep_for(duration / static_cast<int>(FACTOR));
    }

private:
    double m_start = real_clock().now();
    qint64 m_base_ns = real_clock().monotonic_ns();
    QElapsedTimer m_elapsed = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
};

// What the worker asks the desktop to open, recorded instead of opened.
class RecordingDesktop : public AbstractOSIntegration
{
public:
    explicit RecordingDesktop(std::shared_ptr<std::atomic<int>> opened)
        : m_opened(std::move(opened))
    { }

protected:
    void do_open_local_file(const QString&, bool) override { ++*m_opened; }

private:
    std::shared_ptr<std::atomic<int>> m_opened;
};

// One document per case, opened, saved once by its application, then let
// go: its download, lock, upload and unlock meet the fault. Each case ends
// converged (the save on the server, the lock released, the copy's folder
// recording the save) or given up with a word to the user (or, for a
// download cut off, a logged warning); the copy never
// loses the save, no save is attached twice, and once the fault is gone the
// user's way back (opening the document again, the next start's release of
// the lock) converges.
class DirectEditCampaign
{
public:
    explicit DirectEditCampaign(const QString& route)
        : m_route(route)
    {
        set_os_integration_factory(
            [opened = m_opened](Manager*) { return std::make_unique<RecordingDesktop>(opened); });
        f = std::make_unique<EngineFixture>();
        options().assign("handshake_timeout", Value(TIMEOUT_S));
        options().assign("timeout", Value(TIMEOUT_S));
        server().create_folder(WS);
        m_engine = &f->bind();
        m_de = &f->manager().direct_edit();
        f->manager().set_direct_edit_auto_lock(true);
        m_de->set_clock(m_clock);
        const auto direct = Qt::DirectConnection;
        const auto told = [this] { ++m_told; };
        QObject::connect(m_de,
            QOverload<const QString&, const QStringList&>::of(&DirectEdit::directEditError), m_de,
            told, direct);
        QObject::connect(m_de,
            QOverload<const QString&, const QStringList&, const QString&>::of(
                &DirectEdit::directEditError),
            m_de, told, direct);
        QObject::connect(m_de, &DirectEdit::directEditLockError, m_de, told, direct);
        QObject::connect(m_de, &DirectEdit::directEditForbidden, m_de, told, direct);
        QObject::connect(m_de, &DirectEdit::directEditConflict, m_de, told, direct);
        QObject::connect(m_engine, &Engine::invalidAuthentication, m_de, told, direct);
        m_de->start();
    }

    ~DirectEditCampaign()
    {
        m_de->stop();
        f.reset();
        set_os_integration_factory(nullptr);
    }

    qmfake::FakeServer& server() { return f->remote_server(); }

    static bool wait_until(const std::function<bool()>& done, int timeout_ms)
    {
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done())
                return true;
            QThread::msleep(20);
        }
        return done();
    }

    QString folder_of(const QString& uid) const
    {
        return QDir(m_de->folder()).filePath(safe_filename(uid + "_file:content"));
    }

    bool quiet() const
    {
        return m_de->queued_uploads().isEmpty() && m_de->queued_locks().empty()
            && m_de->retry_queue().size() == 0;
    }

    // Stays quiet for `quiet_ms` in a row.
    bool settle(const std::function<bool()>& done, int quiet_ms, int timeout_ms)
    {
        QElapsedTimer calm;
        calm.start();
        return wait_until(
            [&] {
                if (done())
                    return true;
                if (!quiet())
                    calm.restart();
                return calm.elapsed() >= quiet_ms;
            },
            timeout_ms);
    }

    // Attachments of `content` to the document: the uploads of that size
    // whose batch was then attached to it.
    int attached(const QString& uid, const QByteArray& content)
    {
        QSet<QString> batches;
        int count = 0;
        for (const qmfake::LoggedRequest& r : server().requests()) {
            const QStringList parts = r.path.split('/');
            const int at = parts.indexOf("upload");
            if (at < 0 || at + 2 >= parts.size() || r.status >= 400 || r.method != "POST")
                continue;
            if (at + 3 == parts.size() && r.header("Content-Length") == QString::number(content.size()))
                batches.insert(parts[at + 1]);
            else if (r.path.endsWith("/execute/Blob.AttachOnDocument")
                && batches.contains(parts[at + 1]) && r.body.contains(uid.toUtf8()))
                ++count;
        }
        return count;
    }

    enum class Outcome { Converged, GivenUp };

    Outcome run_case(int index, const qmfake::Fault& fault)
    {
        const QString name = QStringLiteral("c%1.txt").arg(index);
        const QByteArray save = "saved by the application " + QByteArray::number(index) + '\n';
        const QString uid = server().create_file(WS + '/' + name, "v0\n");
        const QString copy = QDir(folder_of(uid)).filePath(name);
        const QString download = "files/default/" + uid + "/file:content/" + name;
        const int told_before = m_told;
        const int opened_before = *m_opened;
        LogCapture logs;
        QElapsedTimer clock;
        clock.start();
        const auto mark = [&](const char* what) {
            if (qEnvironmentVariableIsSet("QFERROW_CAMPAIGN_LOGS"))
                std::cout << clock.elapsed() << " ms: " << what << " after "
                          << logs.records().size() << " records" << std::endl;
        };

        qmfake::Fault injected = fault;
        injected.route = m_route;
        server().add_fault(injected);

        // Opened; the application holds it, saves once, then lets it go.
        // Returns once the worker has served the request.
        const auto open = [&] {
            Q_EMIT f->manager().directEdit(server().url(), uid, USER, download);
            QMetaObject::invokeMethod(
                m_de, [] {}, Qt::BlockingQueuedConnection);
        };
        open();
        bool opened = *m_opened > opened_before;
        bool saved = false;
        const auto edit = [&] {
            m_de->autolock_lock(copy);
            EXPECT_TRUE(wait_until([&] { return quiet(); }, 30000));
            QFile file(copy);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(save);
            file.close();
            saved = true;
            // The save's events, and their upload, come before the release.
            wait_until([&] { return server().content_of(uid) == save; }, 3000);
            m_de->autolock_unlock(copy);
        };
        mark("opened");
        if (opened)
            edit();
        mark("edited");

        const auto converged = [&] {
            return saved && quiet() && server().content_of(uid) == save
                && server().lock_owner_of(uid).isEmpty()
                && LocalClientMixin::get_path_remote_id(folder_of(uid), "qmdirecteditdigest")
                == md5(save);
        };
        // A late answer keeps a request in flight, which no queue shows.
        EXPECT_TRUE(settle(converged, 3000 + fault.delay_ms, 60000)) << "never settled";
        const bool ok = converged();
        const auto nothing_lost = [&] {
            if (saved) {
                EXPECT_EQ(md5_of_file(copy), md5(save)) << "the save was lost locally";
            }
            EXPECT_LE(attached(uid, save), 1) << "the save was attached twice";
            const QByteArray on_server = server().content_of(uid);
            EXPECT_TRUE(on_server == "v0\n" || on_server == save) << on_server.toStdString();
        };
        mark("settled");
        nothing_lost();
        // A connection failure during the download ends the opening with a
        // logged warning only.
        if (!ok) {
            EXPECT_TRUE(m_told > told_before
                || logs.count(spdlog::level::warn) + logs.count(spdlog::level::err) > 0)
                << "given up without a word";
        }

        // The way back: the credentials given again, the document opened
        // again (which sends unsent changes), the lock released as the next
        // start releases what a run left locked.
        server().clear_faults();
        if (m_engine->has_invalid_credentials())
            m_engine->update_token(*m_engine->token(), USER);
        if (!ok) {
            open();
            if (!opened) {
                opened = *m_opened > opened_before;
                EXPECT_TRUE(opened) << "not opened once healed";
                if (opened)
                    edit();
            } else {
                m_de->autolock_orphans({ copy });
            }
        }
        EXPECT_TRUE(wait_until(converged, 60000)) << "no convergence once the server answers well";
        nothing_lost();
        EXPECT_EQ(attached(uid, save), 1);
        mark("healed");
        if (::testing::Test::HasFailure() || qEnvironmentVariableIsSet("QFERROW_CAMPAIGN_LOGS")) {
            if (qEnvironmentVariableIsSet("QFERROW_CAMPAIGN_LOGS")) {
                for (const auto& record : logs.records())
                    std::cout << record.logger << ": " << record.message << '\n';
            }
        }
        return ok ? Outcome::Converged : Outcome::GivenUp;
    }

private:
    QString m_route;
    FastClock m_clock; // outlives the worker
    std::shared_ptr<std::atomic<int>> m_opened = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<EngineFixture> f;
    Engine* m_engine = nullptr;
    DirectEdit* m_de = nullptr;
    std::atomic<int> m_told { 0 };
};

class DirectEditFaults : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DirectEditFaults, EveryFaultEndsClearAndConverges)
{
    const auto kinds = fault_kinds();
    DirectEditCampaign campaign(QString::fromLatin1(GetParam()));
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(std::string(GetParam()) + ": " + kinds[i].name);
        QElapsedTimer timer;
        timer.start();
        const auto outcome = campaign.run_case(static_cast<int>(i), kinds[i].fault);
        std::cout << "[ fault    ] " << GetParam() << " / " << kinds[i].name << ": "
                  << (outcome == DirectEditCampaign::Outcome::Converged ? "retried, converged"
                                                                        : "given up, healed")
                  << " (" << timer.elapsed() << " ms)" << std::endl;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DirectEditFaults,
    ::testing::Values("Document.Lock", "Document.Unlock", "files/default", "upload/new",
        "upload/batchId-", "/complete", "execute/Blob.AttachOnDocument"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name;
        for (const char* c = info.param; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// ----------------------------------------------------------------- updater

// The update site's versions file and installer under each fault: the update
// happens with the installer's listed digest, or does not happen and leaves
// nothing behind; an installer is never handed on unchecked; once the fault is
// gone the update goes through.
class UpdaterFaults : public ::testing::TestWithParam<const char*>
{
protected:
    static constexpr char NEW_VERSION[] = "99.1.0";

    UpdaterFaults()
        : m_options(environment(home))
    {
        options().set("is_frozen", true, Setter::Manual);
        options().set("feature_auto_update", true, Setter::Manual);
        options().set("update_site_url", server.update_site_url() + "/", Setter::Manual);
        options().set("ca_bundle", server.ca_bundle_path(), Setter::Manual);
        options().assign("timeout", Value(TIMEOUT_S));
        QDir().mkpath(home.file("apps"));
        appimage = home.file("apps/quarmo-ferrow-running.AppImage");
        QFile::copy(QStringLiteral("/bin/true"), appimage);
        qputenv("APPIMAGE", QFile::encodeName(appimage));
        const QString yaml = QStringLiteral("%1: {type: release, min: \"2021.1\"}\n"
                                            "%2: {type: release, min: \"2021.1\", checksum: "
                                            "{algo: sha256, appimage: \"%3\"}}\n")
                                 .arg(QString::fromLatin1(APP_VERSION),
                                     QString::fromLatin1(NEW_VERSION), sha256(package()));
        server.publish_update_file("versions.yml", yaml.toUtf8());
        server.publish_update_file("release/" + installer(), package());
    }

    ~UpdaterFaults() override
    {
        manager.reset();
        quarmo::close_idle_connections();
        server.stop();
        qunsetenv("APPIMAGE");
        take_pending_relaunch();
    }

    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        QDir().mkpath(home.file(".quarmo-ferrow"));
        return env;
    }

    static QByteArray package()
    {
        const QByteArray script = "#!/bin/sh\nexit 0\n";
        return script + QByteArray(8192 * 40 - script.size(), '#');
    }
    static QString sha256(const QByteArray& data)
    {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    }
    static QString installer()
    {
        return QStringLiteral("quarmo-ferrow-%1-x86_64.AppImage").arg(NEW_VERSION);
    }

    QStringList leftovers() const
    {
        QStringList names = QDir(home.file("apps"))
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll(QStringLiteral("quarmo-ferrow-running.AppImage"));
        return names;
    }

    // One try as a user's click makes it: the versions file read, the update
    // asked for. True when the update was installed.
    bool try_update()
    {
        manager = std::make_unique<Manager>();
        BaseUpdater& updater = manager->updater();
        try {
            updater.fetch_versions();
        } catch (const std::exception& error) {
            EXPECT_FALSE(updater.relaunch());
            return false;
        }
        updater.update_now(NEW_VERSION);
        const auto relaunch = updater.relaunch();
        if (!relaunch) {
            EXPECT_NE(updater.status(), UPDATE_STATUS_UPDATING) << "left updating";
            EXPECT_EQ(leftovers(), QStringList()) << "a failed download is deleted";
            return false;
        }
        // What will run is what the site listed.
        QFile installed(relaunch->program);
        EXPECT_TRUE(installed.open(QIODevice::ReadOnly)) << relaunch->program.toStdString();
        EXPECT_EQ(sha256(installed.readAll()), sha256(package())) << "run unchecked";
        return true;
    }

    void reset_install()
    {
        take_pending_relaunch();
        for (const QString& name : leftovers())
            QFile::remove(home.file("apps/" + name));
    }

    TempHome home;
    Options::Scoped m_options;
    qmfake::FakeServer server { [] {
        qmfake::Options o;
        o.https = true;
        return o;
    }() };
    QString appimage;
    std::unique_ptr<Manager> manager;
};

TEST_P(UpdaterFaults, EveryFaultEndsUpdatedOrSafelyNot)
{
    const QString route = QString::fromLatin1(GetParam()) == "installer" ? installer()
                                                                          : QString::fromLatin1(GetParam());
    auto kinds = fault_kinds();
    qmfake::Fault altered;
    altered.alter_body = true;
    kinds.push_back({ "altered body", altered });
    qmfake::Fault chunked;
    chunked.no_content_length = true;
    kinds.push_back({ "no length", chunked });
    for (const auto& kind : kinds) {
        SCOPED_TRACE(std::string(GetParam()) + ": " + kind.name);
        qmfake::Fault fault = kind.fault;
        fault.route = route;
        server.add_fault(fault);
        const bool updated = try_update();
        std::cout << "[ fault    ] " << GetParam() << " / " << kind.name << ": "
                  << (updated ? "retried, updated" : "not updated, nothing left") << std::endl;
        server.clear_faults();
        reset_install();
        EXPECT_TRUE(try_update()) << "no update once the site answers well";
        reset_install();
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, UpdaterFaults, ::testing::Values("versions.yml", "installer"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name;
        for (const char* c = info.param; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

} // namespace
} // namespace qferrow::testing
