// Story tests of the synchronisation handlers: an engine bound to the fake
// server as a user who may write in one workspace, its changes reported the
// way the watchers report them, and the processors run until idle.
#include <atomic>
#include <mutex>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "qferrow/behavior.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/dao/connection.h"
#include "qferrow/engine/sync_handlers.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"
#include "support/outside_tree.h"
#include "support/watcher_stand_in.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::ManualClock;
using testing::WatcherStandIn;

const QString USER = QStringLiteral("jdoe");
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

qmfake::Options server_options()
{
    qmfake::Options options;
    options.users.push_back({ USER, USER });
    return options;
}

class HandlersTest : public ::testing::Test
{
protected:
    HandlersTest()
        : f(server_options())
        , watch(f, USER)
    { }

    void SetUp() override
    {
        // Local deletions go to a trash of the test's own.
        qputenv("XDG_DATA_HOME", QFile::encodeName(f.home().file(QStringLiteral("data"))));
        // The local root folder is named like the server folder alone.
        options().set(QStringLiteral("sync_root_max_level"), 0);
        options().set(QStringLiteral("feature_synchronization"), true);
        server().set_permission(server().create_folder(WS), USER, QStringLiteral("ReadWrite"));
        EngineOptions engine_options;
        engine_options.watchers = false; // the stand-in writes the pair states
        engine_options.clock = &clock;
        // The engine's own digest callback, after the test's hook.
        engine_options.local_factory
            = [this](const QString& folder, DigestCallback callback, const QString& download_dir) {
                  DigestCallback hooked = [this, callback](const QString& path) {
                      if (digest_hook)
                          digest_hook(path);
                      if (callback)
                          callback(path);
                  };
                  return get_local_client(folder, std::move(hooked), download_dir);
              };
        engine = &f.bind(std::move(engine_options), USER, USER);
        engine->start();
        // As the remote watcher does after its first pass.
        engine->queue_manager().init_processors();
        watch.add_sync_root(WS);
        sync();
        ASSERT_TRUE(QFileInfo(abs(QStringLiteral("ws"))).isDir());
    }

    void TearDown() override
    {
        behavior().reset();
        if (m_data_home.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_data_home);
    }

    qmfake::FakeServer& server() { return f.remote_server(); }
    dao::EngineDAO& dao() const { return engine->dao(); }
    QString abs(const QString& rel) const { return QDir(f.local_folder()).filePath(rel); }

    void write(const QString& rel, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(abs(rel)).path());
        QFile file(abs(rel));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << rel.toStdString();
        file.write(content);
    }
    QByteArray read(const QString& rel) const
    {
        QFile file(abs(rel));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QString state(const QString& rel) const
    {
        const auto pair = watch.pair(rel);
        return pair ? pair->pair_state : QStringLiteral("<none>");
    }
    // A server file reported and synchronised down.
    QString server_file(const QString& name, const QByteArray& content)
    {
        const QString uid = server().create_file(WS + '/' + name, content);
        watch.remote_created(WS + '/' + name);
        sync();
        return uid;
    }
    void sync()
    {
        QueueManager& queue = engine->queue_manager();
        for (int round = 0; round < 5; ++round) {
            ASSERT_TRUE(f.sync_until_idle());
            // A pair pushed while its processor still held it is sent back
            // for 3 s ("Pair in use"): that retry comes now, longer delays stay.
            if (queue.get_errors_count() == 0)
                return;
            clock.advance(4);
            queue.check_errors();
            if (queue.get_overall_size() == 0)
                return;
        }
    }
    void expect_same_trees() { EXPECT_EQ(f.local_tree(), f.remote_tree(WS)); }
    QString remote_id(const QString& rel) const { return engine->local().get_remote_id(rel); }
    // The documents of that title in the workspace, trash aside.
    int documents_named(const QString& title)
    {
        int count = 0;
        for (const auto& value : f.remote_server().tree()) {
            const QJsonObject doc = value.toObject();
            count += doc.value("title").toString() == title && !doc.value("trashed").toBool()
                && doc.value("path").toString().startsWith(WS + '/');
        }
        return count;
    }

    // The newReadonly signals (name, parent's server name), emitted on processor threads.
    struct Readonly
    {
        explicit Readonly(Engine* engine)
        {
            QObject::connect(
                engine, &Engine::newReadonly, &context,
                [this](const QString& name, const std::optional<QString>& parent) {
                    std::lock_guard<std::mutex> guard(mutex);
                    seen.push_back({ name, parent });
                },
                Qt::DirectConnection);
        }
        std::vector<std::pair<QString, std::optional<QString>>> signals_seen()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return seen;
        }
        QObject context;
        std::mutex mutex;
        std::vector<std::pair<QString, std::optional<QString>>> seen;
    };

    const QByteArray m_data_home = qgetenv("XDG_DATA_HOME");
    // Called before each block of every local digest, on the hashing thread.
    std::function<void(const QString& path)> digest_hook;
    ManualClock clock;
    EngineFixture f;
    WatcherStandIn watch;
    Engine* engine = nullptr;
};

TEST_F(HandlersTest, LocalChangesReachTheServer)
{
    // Created: a folder with a file, and a file.
    write(QStringLiteral("ws/docs/a.txt"), "alpha");
    write(QStringLiteral("ws/b.txt"), "beta");
    watch.local_created(QStringLiteral("ws/docs"));
    watch.local_created(QStringLiteral("ws/b.txt"));
    sync();
    expect_same_trees();
    EXPECT_EQ(server().content_of(WS + "/docs/a.txt"), "alpha");
    EXPECT_EQ(state(QStringLiteral("ws/docs/a.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(
        remote_id(QStringLiteral("ws/b.txt")), watch.pair(QStringLiteral("ws/b.txt"))->remote_ref);

    // Modified: uploaded, then synchronised on the next pass.
    write(QStringLiteral("ws/b.txt"), "beta 2");
    watch.local_modified(QStringLiteral("ws/b.txt"));
    sync();
    EXPECT_EQ(server().content_of(WS + "/b.txt"), "beta 2");
    EXPECT_EQ(state(QStringLiteral("ws/b.txt")), QStringLiteral("synchronized"));
    expect_same_trees();

    // Renamed in its folder, then moved to another one.
    const QString uid = watch.pair(QStringLiteral("ws/b.txt"))->remote_ref.section('#', -1);
    ASSERT_TRUE(QFile::rename(abs("ws/b.txt"), abs("ws/c.txt")));
    watch.local_moved(QStringLiteral("ws/b.txt"), QStringLiteral("ws/c.txt"));
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/c.txt")), QStringLiteral("synchronized"));
    expect_same_trees();
    ASSERT_TRUE(QFile::rename(abs("ws/c.txt"), abs("ws/docs/c.txt")));
    watch.local_moved(QStringLiteral("ws/c.txt"), QStringLiteral("ws/docs/c.txt"));
    sync();
    EXPECT_EQ(server().content_of(uid), "beta 2");
    EXPECT_TRUE(server().path_of(uid).startsWith(WS + "/docs/"));
    EXPECT_EQ(state(QStringLiteral("ws/docs/c.txt")), QStringLiteral("synchronized"));
    expect_same_trees();

    // Deleted: to the server's trash, the pair gone.
    ASSERT_TRUE(QFile::remove(abs("ws/docs/c.txt")));
    watch.local_deleted(QStringLiteral("ws/docs/c.txt"));
    sync();
    EXPECT_FALSE(watch.pair(QStringLiteral("ws/docs/c.txt")));
    expect_same_trees();
    EXPECT_EQ(server().content_of(uid), "beta 2") << "in the server's trash";
}

TEST_F(HandlersTest, ServerChangesReachTheLocalFolder)
{
    // Created.
    const QString uid = server_file(QStringLiteral("a.txt"), "one");
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "one");
    EXPECT_EQ(remote_id(QStringLiteral("ws/a.txt")), watch.id(WS + "/a.txt"));
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("synchronized"));
    expect_same_trees();

    // Modified.
    server().update_file(uid, "two");
    watch.remote_modified(uid);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "two");
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("synchronized"));
    expect_same_trees();

    // Renamed, then moved into a new folder.
    server().rename(uid, QStringLiteral("b.txt"));
    watch.remote_modified(uid);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/b.txt")), "two");
    expect_same_trees();
    const QString dir = server().create_folder(WS + "/dir");
    watch.remote_created(WS + "/dir");
    sync();
    server().move(uid, dir);
    watch.remote_modified(uid);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/dir/b.txt")), "two");
    EXPECT_EQ(state(QStringLiteral("ws/dir/b.txt")), QStringLiteral("synchronized"));
    expect_same_trees();

    // Deleted: the local file goes too.
    const QString id = watch.id(uid);
    server().trash(uid);
    watch.remote_deleted(id);
    sync();
    EXPECT_FALSE(QFileInfo::exists(abs("ws/dir/b.txt")));
    EXPECT_FALSE(watch.pair(QStringLiteral("ws/dir/b.txt")));
    expect_same_trees();
}

TEST_F(HandlersTest, ServerFolderRenameRewritesTheLocalSubtree)
{
    server().create_file(WS + "/dir/sub/x.txt", "x");
    watch.remote_created(WS + "/dir");
    sync();
    ASSERT_EQ(read(QStringLiteral("ws/dir/sub/x.txt")), "x");

    const QString dir = *server().uid_of(WS + "/dir");
    server().rename(dir, QStringLiteral("renamed"));
    watch.remote_modified(dir);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/renamed/sub/x.txt")), "x");
    EXPECT_FALSE(QFileInfo::exists(abs("ws/dir")));
    EXPECT_EQ(state(QStringLiteral("ws/renamed/sub/x.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(state(QStringLiteral("ws/renamed/sub")), QStringLiteral("synchronized"));
    EXPECT_TRUE(engine->folder_locks().isEmpty());
    expect_same_trees();
}

// The change summary stores a moved folder's new server parent before the
// rows below it hear of the move: the folder's move still takes them along,
// and what changes in it later reaches the new place.
TEST_F(HandlersTest, ServerFolderMoveTakesTheRowsBelowAlong)
{
    server().create_file(WS + "/dir/sub/x.txt", "x");
    server().create_file(WS + "/dir/y.txt", "y");
    server().create_folder(WS + "/target");
    watch.remote_created(WS + "/dir");
    watch.remote_created(WS + "/target");
    sync();
    ASSERT_EQ(read(QStringLiteral("ws/dir/sub/x.txt")), "x");

    const QString dir = *server().uid_of(WS + "/dir");
    server().move(dir, WS + "/target");
    watch.remote_modified(dir);
    sync();
    EXPECT_FALSE(QFileInfo::exists(abs("ws/dir")));
    EXPECT_EQ(state(QStringLiteral("ws/target/dir/sub/x.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(state(QStringLiteral("ws/target/dir/y.txt")), QStringLiteral("synchronized"));
    const DocPair sub = *watch.pair(QStringLiteral("ws/target/dir/sub"));
    EXPECT_EQ(watch.pair(QStringLiteral("ws/target/dir/sub/x.txt"))->remote_parent_path,
        server_path(sub));

    const QString x = *server().uid_of(WS + "/target/dir/sub/x.txt");
    server().update_file(x, "x2");
    watch.remote_modified(x);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/target/dir/sub/x.txt")), "x2");
    EXPECT_EQ(state(QStringLiteral("ws/target/dir/sub/x.txt")), QStringLiteral("synchronized"));
    expect_same_trees();
}

TEST_F(HandlersTest, BothSidesModifiedIsAConflictThatKeepsBoth)
{
    const QString uid = server_file(QStringLiteral("a.txt"), "base");
    write(QStringLiteral("ws/a.txt"), "mine");
    server().update_file(uid, "theirs");
    watch.local_modified(QStringLiteral("ws/a.txt"));
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("conflicted"));
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "mine");
    EXPECT_EQ(server().content_of(uid), "theirs");
}

// A synchronised item whose pair was lost, found again as a new local item
// that still carries its document's id, in that document's place: it is
// paired with the document, never left waiting without a server id. With
// other content than the server's, both are kept as a conflict.
TEST_F(HandlersTest, LocalItemCarryingTheIdOfItsDocumentIsPairedWithIt)
{
    for (const bool changed : { false, true }) {
        SCOPED_TRACE(changed ? "changed on the server" : "same content");
        const QString name = changed ? QStringLiteral("changed.txt") : QStringLiteral("same.txt");
        const QString rel = "ws/" + name;
        const QString uid = server_file(name, "base");
        const QString ref = watch.pair(rel)->remote_ref;
        dao().remove_state(*watch.pair(rel));
        if (changed)
            server().update_file(uid, "theirs");
        watch.local_created(rel);
        sync();

        const DocPair pair = *watch.pair(rel);
        EXPECT_EQ(pair.remote_ref, ref);
        EXPECT_EQ(pair.pair_state, changed ? "conflicted" : "synchronized");
        EXPECT_EQ(read(rel), "base");
        EXPECT_EQ(server().content_of(uid), changed ? "theirs" : "base");
        EXPECT_EQ(documents_named(name), 1);
    }
}

TEST_F(HandlersTest, DeletionWithServerDeletionsOffAddsAFilter)
{
    const QString uid = server_file(QStringLiteral("keep.txt"), "k");
    const DocPair pair = *watch.pair(QStringLiteral("ws/keep.txt"));
    behavior().set_server_deletion(false);
    ASSERT_TRUE(QFile::remove(abs("ws/keep.txt")));
    watch.local_deleted(QStringLiteral("ws/keep.txt"));
    sync();
    EXPECT_FALSE(watch.pair(QStringLiteral("ws/keep.txt")));
    EXPECT_EQ(server().content_of(uid), "k");
    EXPECT_TRUE(dao().is_filter(server_path(pair)));
}

TEST_F(HandlersTest, NoRightToCreateIsReadonlyWithTheParentsName)
{
    const QString ro = server().create_folder(WS + "/ro");
    server().set_permission(ro, USER, QStringLiteral("Read"));
    watch.remote_created(WS + "/ro");
    sync();
    ASSERT_FALSE(QFile::permissions(abs("ws/ro")) & QFile::WriteOwner)
        << "made read-only like the server's";

    QFile::setPermissions(abs("ws/ro"), QFile::permissions(abs("ws/ro")) | QFile::WriteOwner);
    write(QStringLiteral("ws/ro/new.txt"), "n");
    Readonly readonly(engine);
    watch.local_created(QStringLiteral("ws/ro/new.txt"));
    sync();
    const DocPair pair = *watch.pair(QStringLiteral("ws/ro/new.txt"));
    EXPECT_EQ(pair.pair_state, QStringLiteral("unsynchronized"));
    EXPECT_EQ(pair.last_error, QStringLiteral("READONLY"));
    const auto seen = readonly.signals_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, QStringLiteral("new.txt"));
    EXPECT_EQ(seen[0].second, QStringLiteral("ro"));
    EXPECT_FALSE(server().uid_of(WS + "/ro/new.txt"));
    EXPECT_EQ(read(QStringLiteral("ws/ro/new.txt")), "n") << "the local file stays";
}

// A move or rename the server refuses leaves the pair unsynchronised with
// its reason: never "synchronized" with the server unchanged, never waiting
// silently in "locally_moved".
TEST_F(HandlersTest, RefusedServerMoveOrRenameIsReported)
{
    const QString a = server().create_folder(WS + "/a");
    const QString b = server().create_folder(WS + "/b");
    const QString moved = server().create_file(WS + "/a/f.txt", "f");
    const QString fixed = server().create_file(WS + "/a/fixed.txt", "x");
    server().set_permission(fixed, USER, QStringLiteral("Read"));
    watch.remote_created(WS + "/a");
    watch.remote_created(WS + "/b");
    sync();
    ASSERT_EQ(state(QStringLiteral("ws/a/f.txt")), QStringLiteral("synchronized"));
    // The server takes the right away after the folder was synchronised.
    server().set_permission(b, USER, QStringLiteral("Read"));

    struct Case
    {
        const char* name;
        QString from;
        QString to;
        QString uid;
    };
    const Case cases[] = {
        { "move refused by the server", "ws/a/f.txt", "ws/b/f.txt", moved },
        { "rename without the right", "ws/a/fixed.txt", "ws/a/other.txt", fixed },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString server_path_before = server().path_of(c.uid);
        QFile::setPermissions(abs(c.from), QFile::permissions(abs(c.from)) | QFile::WriteOwner);
        ASSERT_TRUE(QFile::rename(abs(c.from), abs(c.to)));
        Readonly readonly(engine);
        watch.local_moved(c.from, c.to);
        sync();
        const auto pair = watch.pair(c.to);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->pair_state, QStringLiteral("unsynchronized"));
        EXPECT_EQ(pair->last_error, QStringLiteral("READONLY"));
        EXPECT_EQ(readonly.signals_seen().size(), 1u);
        EXPECT_EQ(server().path_of(c.uid), server_path_before) << "the server is unchanged";
        EXPECT_TRUE(QFileInfo::exists(abs(c.to))) << "the local item stays";
    }
    Q_UNUSED(a)
}

// An id attribute that came with a copy names a document that is not this
// item: that document is left alone and the copy becomes a document of its own.
TEST_F(HandlersTest, CopiedAttributeDoesNotAdoptAnotherDocument)
{
    const QString original = server_file(QStringLiteral("a.txt"), "original");
    const QString ref = watch.pair(QStringLiteral("ws/a.txt"))->remote_ref;
    server().trash(original); // by another user: not reported yet

    write(QStringLiteral("ws/copy.txt"), "another content");
    engine->local().set_remote_id(QStringLiteral("ws/copy.txt"), ref);
    watch.local_created(QStringLiteral("ws/copy.txt"));
    sync();

    EXPECT_EQ(server().content_of(original), "original");
    EXPECT_EQ(server().path_of(original), WS + "/a.txt") << "neither moved nor renamed";
    EXPECT_FALSE(f.remote_tree(WS).contains(QStringLiteral("ws/a.txt"))) << "still trashed";
    EXPECT_EQ(server().content_of(WS + "/copy.txt"), "another content");
    const DocPair copy = *watch.pair(QStringLiteral("ws/copy.txt"));
    EXPECT_EQ(copy.pair_state, QStringLiteral("synchronized"));
    EXPECT_NE(copy.remote_ref, ref);
    EXPECT_EQ(remote_id(QStringLiteral("ws/copy.txt")), copy.remote_ref);
}

// The item itself, back from the local trash with its attribute, brings its
// document back from the server's trash.
TEST_F(HandlersTest, RestoredItemUntrashesItsOwnDocument)
{
    const QString uid = server_file(QStringLiteral("r.txt"), "restored");
    const QString ref = watch.pair(QStringLiteral("ws/r.txt"))->remote_ref;
    ASSERT_TRUE(QFile::remove(abs("ws/r.txt")));
    watch.local_deleted(QStringLiteral("ws/r.txt"));
    sync();
    ASSERT_FALSE(f.remote_tree(WS).contains(QStringLiteral("ws/r.txt")));

    write(QStringLiteral("ws/r.txt"), "restored");
    engine->local().set_remote_id(QStringLiteral("ws/r.txt"), ref);
    watch.local_created(QStringLiteral("ws/r.txt"));
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/r.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(watch.pair(QStringLiteral("ws/r.txt"))->remote_ref, ref);
    EXPECT_EQ(server().uid_of(WS + "/r.txt"), uid);
    expect_same_trees();
}

// A local item found where a new server item goes is its copy only with the
// same content; otherwise both are kept as a conflict.
TEST_F(HandlersTest, ExistingLocalItemIsAdoptedOnlyWithTheSameDigest)
{
    write(QStringLiteral("ws/same.txt"), "same");
    write(QStringLiteral("ws/other.txt"), "mine");
    server().create_file(WS + "/same.txt", "same");
    const QString other = server().create_file(WS + "/other.txt", "theirs");
    watch.remote_created(WS + "/same.txt");
    watch.remote_created(WS + "/other.txt");
    sync();

    EXPECT_EQ(state(QStringLiteral("ws/same.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(remote_id(QStringLiteral("ws/same.txt")), watch.id(WS + "/same.txt"));
    EXPECT_EQ(state(QStringLiteral("ws/other.txt")), QStringLiteral("conflicted"));
    EXPECT_EQ(read(QStringLiteral("ws/other.txt")), "mine");
    EXPECT_EQ(server().content_of(other), "theirs");
    EXPECT_TRUE(remote_id(QStringLiteral("ws/other.txt")).isEmpty());
}

// A run stopped after the server made a new file's document and before the
// pair recorded it: the next try links again with the stored idempotency key,
// or adopts the document named by the attribute, instead of making another.
TEST_F(HandlersTest, CreationStoppedBeforeItsRecordMakesOneDocument)
{
    struct Stop
    {
        const char* failing; // the first write that a crash would not reach
        const char* name;
    };
    const Stop stops[] = {
        { "UPDATE States SET last_transfer", "before-attribute.txt" }, // no trace of the document
        { "UPDATE States SET remote_ref", "after-attribute.txt" }, // only the attribute
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.failing);
        const QString name = QString::fromLatin1(stop.name);
        const QString rel = QStringLiteral("ws/") + name;
        write(rel, "alpha");
        watch.local_created(rel);
        {
            const QLatin1String failing(stop.failing);
            dao::ScopedFaultHook hook([failing](const QString&, const QString& sql) {
                return sql.startsWith(failing) ? SQLITE_IOERR : SQLITE_OK;
            });
            sync();
        }
        ASSERT_EQ(documents_named(name), 1);
        ASSERT_TRUE(watch.pair(rel)->remote_ref.isEmpty());

        clock.advance(2 * QueueManager::ERROR_INTERVAL);
        engine->queue_manager().check_errors();
        sync();
        EXPECT_EQ(documents_named(name), 1);
        EXPECT_EQ(state(rel), QStringLiteral("synchronized"));
        EXPECT_FALSE(watch.pair(rel)->remote_ref.isEmpty());
        EXPECT_EQ(remote_id(rel).toStdString(), watch.pair(rel)->remote_ref.toStdString());
        EXPECT_FALSE(
            dao().get_upload(dao::EngineDAO::TransferLookup::of_path(engine->local_abspath(rel))))
            << "the row goes with the record";
    }
    expect_same_trees();
}

// A folder creation has no key: when its answer is lost (or the run stops
// before recording it), the folder the server made is adopted on the next try.
TEST_F(HandlersTest, FolderCreationWithALostAnswerMakesOneFolder)
{
    const QString name = QStringLiteral("docs");
    ASSERT_TRUE(QDir().mkpath(abs(QStringLiteral("ws/docs"))));
    watch.local_created(QStringLiteral("ws/docs"));
    qmfake::Fault cut;
    cut.route = QStringLiteral("QuarmoFerrow.CreateFolder");
    cut.cut_after = 5;
    server().add_fault(cut);
    sync();
    ASSERT_EQ(documents_named(name), 1);
    ASSERT_TRUE(watch.pair(QStringLiteral("ws/docs"))->remote_ref.isEmpty());

    clock.advance(2 * QueueManager::ERROR_INTERVAL);
    engine->queue_manager().check_errors();
    sync();
    EXPECT_EQ(documents_named(name), 1);
    EXPECT_EQ(state(QStringLiteral("ws/docs")), QStringLiteral("synchronized"));
    EXPECT_EQ(remote_id(QStringLiteral("ws/docs")).toStdString(),
        watch.pair(QStringLiteral("ws/docs"))->remote_ref.toStdString());
    expect_same_trees();
}

// A server update replaces the file only once its content is verified, and
// never a local change the watcher has not recorded yet.
TEST_F(HandlersTest, ServerUpdateNeverLosesLocalContent)
{
    const QString uid = server_file(QStringLiteral("a.txt"), "one");

    // A download cut short: the old content stays in place.
    server().add_fault({ QStringLiteral("file:content"), 0, -1, 0, 2 });
    server().update_file(uid, "a longer second content");
    watch.remote_modified(uid);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "one");
    server().clear_faults();

    // A local change not yet scanned: both contents are kept.
    write(QStringLiteral("ws/a.txt"), "unscanned local change");
    server().update_file(uid, "third");
    watch.remote_modified(uid);
    clock.advance(QueueManager::ERROR_INTERVAL + 1); // the retry of the failed download
    engine->queue_manager().check_errors();
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "unscanned local change");
    EXPECT_EQ(server().content_of(uid), "third");
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("conflicted"));
}

// A local change to a document the user may not change stays local.
TEST_F(HandlersTest, ModifiedFileWithoutTheUpdateRightIsNotUploaded)
{
    const QString readonly = server_file(QStringLiteral("ro.txt"), "r");
    const QString locked = server_file(QStringLiteral("locked.txt"), "l");
    server().set_permission(readonly, USER, QStringLiteral("Read"));
    server().lock(locked, QStringLiteral("qmfake"));
    struct Case
    {
        QString rel;
        QString uid;
        QByteArray content;
        QString error;
    };
    for (const Case& c : { Case { "ws/ro.txt", readonly, "r", "READONLY" },
             Case { "ws/locked.txt", locked, "l", "LOCKED" } }) {
        SCOPED_TRACE(c.error.toStdString());
        QFile::setPermissions(abs(c.rel), QFile::permissions(abs(c.rel)) | QFile::WriteOwner);
        write(c.rel, "changed here");
        watch.local_modified(c.rel);
        sync();
        const DocPair pair = *watch.pair(c.rel);
        EXPECT_EQ(pair.pair_state, QStringLiteral("unsynchronized"));
        EXPECT_EQ(pair.last_error, c.error);
        EXPECT_EQ(server().content_of(c.uid), c.content);
        EXPECT_EQ(read(c.rel), "changed here");
    }
}

// A server deletion deletes only the local item that carries its document's id.
TEST_F(HandlersTest, ServerDeletionLeavesAnotherDocumentsItem)
{
    const QString uid = server_file(QStringLiteral("a.txt"), "a");
    const QString id = watch.id(uid);
    engine->local().set_remote_id(
        QStringLiteral("ws/a.txt"), QStringLiteral("defaultFileSystemItemFactory#default#other"));
    server().trash(uid);
    watch.remote_deleted(id);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/a.txt")), "a");
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("remotely_deleted"));
}

// An item gone here before the watcher said so, then deleted on the server:
// the pair goes instead of waiting for good on an id nothing carries.
TEST_F(HandlersTest, ServerDeletionOfAnItemGoneHereForgetsThePair)
{
    const QString uid = server_file(QStringLiteral("a.txt"), "a");
    const QString id = watch.id(uid);
    ASSERT_TRUE(QFile::remove(abs(QStringLiteral("ws/a.txt"))));
    server().trash(uid);
    watch.remote_deleted(id);
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/a.txt")), QStringLiteral("<none>"));
    EXPECT_EQ(engine->queue_manager().get_overall_size(), 0);
}

TEST_F(HandlersTest, LocalFolderRenameReachesTheServer)
{
    const QString dir = server().create_folder(WS + "/dir");
    server().create_file(WS + "/dir/x.txt", "x");
    watch.remote_created(dir);
    sync();
    ASSERT_TRUE(QFile::rename(abs("ws/dir"), abs("ws/renamed")));
    watch.local_moved(QStringLiteral("ws/dir"), QStringLiteral("ws/renamed"));
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/renamed")), QStringLiteral("synchronized"));
    EXPECT_EQ(state(QStringLiteral("ws/renamed/x.txt")), QStringLiteral("synchronized"));
    expect_same_trees();
}

// A server file whose local name another document's file holds waits as
// "DEDUP" until that file is gone, then comes down.
TEST_F(HandlersTest, NameClashWaitsUntilTheNameIsFree)
{
    const QString first = server_file(QStringLiteral("x.txt"), "first");
    const QString second = server().create_file(WS + "/x2", "second");
    server().rename(second, QStringLiteral("x.txt"));
    watch.remote_created(second);
    sync();
    ASSERT_EQ(watch.pair_of(second)->last_error, QStringLiteral("DEDUP"));
    EXPECT_EQ(read(QStringLiteral("ws/x.txt")), "first");

    const QString id = watch.id(first);
    server().trash(first);
    watch.remote_deleted(id);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/x.txt")), "second");
    EXPECT_EQ(watch.pair_of(second)->pair_state, QStringLiteral("synchronized"));
    expect_same_trees();
}

// The server made the folder but its answer was lost: the retry takes that
// folder instead of making a second one of the same name.
TEST_F(HandlersTest, FolderMadeWithoutAnAnswerIsNotMadeTwice)
{
    qmfake::Fault cut;
    cut.route = QStringLiteral("QuarmoFerrow.CreateFolder");
    cut.cut_after = 5;
    server().add_fault(cut);
    ASSERT_TRUE(QDir().mkpath(abs(QStringLiteral("ws/made"))));
    watch.local_created(QStringLiteral("ws/made"));
    for (int round = 0; round < 5 && state(QStringLiteral("ws/made")) != "synchronized"; ++round) {
        ASSERT_TRUE(f.sync_until_idle());
        clock.advance(QueueManager::ERROR_INTERVAL + 1); // the retry of the lost answer
        engine->queue_manager().check_errors();
    }
    EXPECT_EQ(state(QStringLiteral("ws/made")), QStringLiteral("synchronized"));
    int folders = 0;
    for (const auto& doc : server().tree())
        folders += doc.toObject().value("path").toString().startsWith(WS + "/made");
    EXPECT_EQ(folders, 1);
    expect_same_trees();
}

// A watcher touched the pair while its upload was on the server: the
// handler's closing step cannot synchronise that version, and the pair is
// looked at again instead of being left half done and queued nowhere.
TEST_F(HandlersTest, PairTouchedDuringItsUploadIsNotLeftUnfinished)
{
    write(QStringLiteral("ws/r.txt"), "raced");
    qmfake::Fault slow;
    slow.route = QStringLiteral("execute/QuarmoFerrow.CreateFile");
    slow.delay_ms = 1500;
    server().add_fault(slow);
    watch.local_created(QStringLiteral("ws/r.txt"));
    const auto linking = [&] {
        for (const auto& request : server().requests())
            if (request.path.endsWith("QuarmoFerrow.CreateFile"))
                return true;
        return false;
    };
    QDeadlineTimer deadline(10000);
    while (!linking() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    ASSERT_TRUE(linking());
    // The server holds the creation: the local watcher sees the file again.
    DocPair row = *watch.pair(QStringLiteral("ws/r.txt"));
    dao().update_local_state(
        row, engine->local().get_info(QStringLiteral("ws/r.txt")), true, false);
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/r.txt")), QStringLiteral("synchronized"));
    EXPECT_EQ(server().content_of(WS + "/r.txt"), "raced");
    expect_same_trees();
}

// A processor stopped (a paused queue) while it hashes a file it brings down:
// before the content is in place it fetches it again, and once the content is
// in place nothing stops it before the pair records it. Either way the pair
// ends synchronised with the file's digest, never taken for a conflict. A
// download checked against the server's digest is not read again for it.
TEST_F(HandlersTest, DownloadStoppedWhileHashingIsRecordedWithItsDigest)
{
    const QString staging = engine->download_dir();
    std::atomic<int> conflicts { 0 };
    QObject context;
    QObject::connect(
        &dao(), &dao::EngineDAO::newConflict, &context, [&](qint64) { ++conflicts; },
        Qt::DirectConnection);
    struct Case
    {
        const char* name;
        bool in_place; // stopped after the rename, else in the staging folder
        bool checked; // the download is checked against the server's digest
    };
    for (const Case& c : { Case { "early.txt", false, false }, Case { "late.txt", true, true },
             Case { "checked.txt", false, true } }) {
        SCOPED_TRACE(c.name);
        const bool in_place = c.in_place;
        options().set(QStringLiteral("disabled_file_integrity_check"), !c.checked);
        const QString name = QString::fromLatin1(c.name);
        const QString target = abs(QStringLiteral("ws/") + name);
        std::atomic<bool> stopped { false };
        digest_hook = [&](const QString& path) {
            // Only the first digest of the file on the chosen side.
            const bool here = in_place ? path == target
                                       : path.startsWith(staging) && path.endsWith('/' + name);
            if (here && !stopped.exchange(true))
                throw ThreadInterrupt();
        };
        const QByteArray content = "content of " + name.toUtf8();
        server().create_file(WS + '/' + name, content);
        watch.remote_created(WS + '/' + name);
        sync();
        digest_hook = nullptr;

        const auto pair = watch.pair(QStringLiteral("ws/") + name);
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->pair_state, QStringLiteral("synchronized"));
        const QString md5 = QString::fromLatin1(
            QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
        EXPECT_EQ(pair->local_digest.value_or(QString()), md5);
        EXPECT_EQ(pair->remote_digest.value_or(QString()), md5);
        EXPECT_EQ(read(QStringLiteral("ws/") + name), content);
        if (!in_place && !c.checked) {
            EXPECT_TRUE(stopped.load()) << "never stopped";
        }
        if (!in_place && c.checked) {
            EXPECT_FALSE(stopped.load()) << "the checked download was read again";
        }
        EXPECT_EQ(conflicts.load(), 0) << "taken for a conflict";
    }
    options().set(QStringLiteral("disabled_file_integrity_check"), false);
    expect_same_trees();
}

// A conflict whose two sides hold the same content is resolved by the
// processor with the digest of that content, also when the pair never
// recorded one (its download's record was lost). The processor meets the
// conflict through an item queued before it was set.
TEST_F(HandlersTest, ConflictOfEqualContentIsSynchronisedWithItsDigest)
{
    server_file(QStringLiteral("same.txt"), "same on both sides");
    DocPair pair = *watch.pair(QStringLiteral("ws/same.txt"));
    dao().write_cursor().execute(
        QStringLiteral("UPDATE States SET pair_state = 'conflicted', local_state = 'created', "
                       "remote_state = 'created', local_digest = NULL WHERE id = ?"),
        { pair.id });
    pair.pair_state = QStringLiteral("remotely_created");
    engine->queue_manager().push(pair);
    sync();

    pair = *watch.pair(QStringLiteral("ws/same.txt"));
    EXPECT_EQ(pair.pair_state, QStringLiteral("synchronized"));
    ASSERT_TRUE(pair.local_digest);
    EXPECT_EQ(*pair.local_digest,
        QString::fromLatin1(
            QCryptographicHash::hash("same on both sides", QCryptographicHash::Md5).toHex()));
    EXPECT_EQ(pair.local_digest, pair.remote_digest);
}

// Content already synchronised locally is copied, not downloaded again.
TEST_F(HandlersTest, KnownContentIsCopiedInsteadOfDownloaded)
{
    server_file(QStringLiteral("a.txt"), "shared content");
    const QString uid = server().create_file(WS + "/b.txt", "shared content");
    server().clear_requests();
    watch.remote_created(uid);
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/b.txt")), "shared content");
    EXPECT_EQ(state(QStringLiteral("ws/b.txt")), QStringLiteral("synchronized"));
    for (const auto& request : server().requests())
        EXPECT_FALSE(request.path.contains(uid + "/file:content")) << request.path.toStdString();
}

// A file brought down, new or replaced (under its name or a new one), lands
// with its server id and the server's dates, and leaves no staging behind.
TEST_F(HandlersTest, DownloadedFileLandsWithItsIdAndDates)
{
    const QString when = QStringLiteral("2020-01-02 03:04:05");
    const qint64 expected
        = QDateTime::fromString(when, QStringLiteral("yyyy-MM-dd HH:mm:ss")).toSecsSinceEpoch();
    // The server's time of the pair, as its watcher recorded it.
    const auto dated = [&](const QString& rel) {
        const auto pair = watch.pair(rel);
        ASSERT_TRUE(pair) << rel.toStdString();
        dao().write_cursor().execute(
            QStringLiteral("UPDATE States SET last_remote_updated = ? WHERE id = ?"),
            { when, pair->id });
    };
    struct Case
    {
        const char* what;
        const char* path; // where the file is expected
    };
    const QString uid = server().create_file(WS + "/d.txt", "first");
    for (const Case& c : { Case { "created", "ws/d.txt" }, Case { "updated", "ws/d.txt" },
             Case { "updated and renamed", "ws/e.txt" } }) {
        SCOPED_TRACE(c.what);
        const QString what = QString::fromLatin1(c.what);
        const QString rel = QString::fromLatin1(c.path);
        // Held until the date is written: a processor must not take the pair before.
        engine->queue_manager().suspend();
        if (what == QLatin1String("created")) {
            watch.remote_created(WS + "/d.txt");
            dated(QStringLiteral("ws/d.txt"));
        } else {
            const QString before = watch.pair(QStringLiteral("ws/d.txt"))
                ? QStringLiteral("ws/d.txt")
                : QStringLiteral("ws/e.txt");
            server().update_file(uid, what.toUtf8());
            if (rel != before)
                server().rename(uid, QFileInfo(rel).fileName());
            watch.remote_modified(uid);
            dated(before);
        }
        engine->queue_manager().resume();
        sync();
        EXPECT_EQ(state(rel), QStringLiteral("synchronized"));
        EXPECT_EQ(read(rel), what == QLatin1String("created") ? QByteArray("first") : what.toUtf8());
        EXPECT_EQ(remote_id(rel), watch.id(uid));
        EXPECT_EQ(QFileInfo(abs(rel)).lastModified().toSecsSinceEpoch(), expected);
        EXPECT_EQ(QDir(engine->download_dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
    }
    expect_same_trees();
}

// A new file named like an editor's temporary file waits once, then goes up.
TEST_F(HandlersTest, PossiblyTemporaryNameIsDelayedOnce)
{
    write(QStringLiteral("ws/0a1b2c3d"), "tmp?");
    watch.local_created(QStringLiteral("ws/0a1b2c3d"));
    sync();
    EXPECT_EQ(watch.pair(QStringLiteral("ws/0a1b2c3d"))->last_error,
        QStringLiteral("Can be a temporary file"));
    EXPECT_FALSE(f.remote_tree(WS).contains(QStringLiteral("ws/0a1b2c3d")));

    clock.advance(QueueManager::ERROR_INTERVAL + 1);
    engine->queue_manager().check_errors();
    sync();
    EXPECT_EQ(state(QStringLiteral("ws/0a1b2c3d")), QStringLiteral("synchronized"));
    expect_same_trees();
}

TEST(StagingFolder, StaysInsideTheStagingArea)
{
    const QString base = QStringLiteral("/home/u/.tmp/engine");
    EXPECT_EQ(staging_folder(base, QStringLiteral("defaultFileSystemItemFactory#default#abc")),
        base + QStringLiteral("/abc"));
    for (const char* ref : { "", "a#", "a#.", "a#..", "..", "a#x/..", "a#..\\x", "a#/etc" }) {
        SCOPED_TRACE(ref);
        EXPECT_THROW(staging_folder(base, QString::fromLatin1(ref)), ValueError);
    }
}

// Links swapped in after the watcher recorded an item: the processors never
// read, upload or write through them, and the server holds nothing of the
// outside tree.
TEST_F(HandlersTest, LinksSwappedInAfterTheScanAreNeverFollowed)
{
    testing::OutsideTree outside(f.home().file(QStringLiteral("outside")));
    const auto swap_for_link = [&](const QString& rel, const QString& target) {
        const QString path = abs(rel);
        if (QFileInfo(path).isDir())
            ASSERT_TRUE(QDir(path).removeRecursively());
        else
            ASSERT_TRUE(QFile::remove(path));
        ASSERT_EQ(
            ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()),
            0);
    };
    write(QStringLiteral("ws/docs/kept.txt"), "kept");
    write(QStringLiteral("ws/edited.txt"), "edited");
    watch.local_created(QStringLiteral("ws/docs"));
    watch.local_created(QStringLiteral("ws/edited.txt"));
    sync();
    ASSERT_EQ(state(QStringLiteral("ws/docs/kept.txt")), QStringLiteral("synchronized"));

    // A new file and a modified one replaced by links before their upload:
    // the processors wait until the swaps are done, as a report of the scan
    // would otherwise start one at once, which might upload the file itself.
    engine->queue_manager().suspend();
    write(QStringLiteral("ws/new.txt"), "new");
    watch.local_created(QStringLiteral("ws/new.txt"));
    write(QStringLiteral("ws/edited.txt"), "edited twice");
    watch.local_modified(QStringLiteral("ws/edited.txt"));
    swap_for_link(QStringLiteral("ws/new.txt"), outside.folder + QStringLiteral("/secret.txt"));
    swap_for_link(QStringLiteral("ws/edited.txt"), outside.folder + QStringLiteral("/secret.txt"));
    // A synchronised folder replaced by a link, then changed on the server.
    swap_for_link(QStringLiteral("ws/docs"), outside.folder + QStringLiteral("/dir"));
    server().update_file(WS + "/docs/kept.txt", "server change");
    watch.remote_modified(WS + "/docs/kept.txt");
    server().create_file(WS + "/docs/inner.txt", "server inner");
    watch.remote_created(WS + "/docs/inner.txt");
    engine->queue_manager().resume();
    sync();

    EXPECT_TRUE(outside.unchanged());
    EXPECT_EQ(documents_named(QStringLiteral("new.txt")), 0)
        << "uploaded: " << server().content_of(WS + "/new.txt").toStdString();
    EXPECT_EQ(server().content_of(WS + "/edited.txt"), "edited");
    for (const auto& value : server().tree()) {
        const QString uid = value.toObject().value("uid").toString();
        if (!uid.isEmpty() && !value.toObject().value("folderish").toBool()) {
            EXPECT_NE(
                server().content_of(value.toObject().value("path").toString()), "outside secret");
            EXPECT_NE(
                server().content_of(value.toObject().value("path").toString()), "outside inner");
        }
    }
}

// ----------------------------------------------------------------- staging

mode_t mode_of(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Puts a link to `target` in the place of the item at `path`, which goes first.
void link_in_place(const QString& path, const QString& target)
{
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        ASSERT_TRUE(QDir(path).removeRecursively());
    }
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_EQ(
        ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
}

// Where a link may stand in the download staging: the staging folder
// (".tmp"), the account's folder in it, a document's folder in that, the
// staged file in the document's folder.
enum class StagingPlace { Tmp, Account, Document, File };

struct StagingCase
{
    const char* what;
    StagingPlace place;
};

const StagingCase STAGING_PLACES[] = { { "staging folder", StagingPlace::Tmp },
    { "account folder", StagingPlace::Account }, { "document folder", StagingPlace::Document },
    { "staged file", StagingPlace::File } };

class StagingTest : public HandlersTest
{
protected:
    QString staging_folder_of(StagingPlace place, const QString& server_path) const
    {
        const QString account = engine->download_dir();
        switch (place) {
        case StagingPlace::Tmp:
            return QFileInfo(account).path();
        case StagingPlace::Account:
            return account;
        case StagingPlace::Document:
        case StagingPlace::File:
            break;
        }
        const QString document = account + '/' + watch.id(server_path).section('#', -1);
        return place == StagingPlace::File ? document + '/' + QFileInfo(server_path).fileName()
                                           : document;
    }
    unsigned placed_mode() const
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666u & ~mask;
    }
};

// A link in the staging, at any depth, is never followed: the download lands
// in place, the user's files the link points to are neither read nor
// written, and the staging is made again of the user's own folders (0700).
TEST_F(StagingTest, DownloadsNeverGoThroughALinkInTheStaging)
{
    for (const StagingCase& c : STAGING_PLACES) {
        SCOPED_TRACE(c.what);
        testing::OutsideTree outside(f.home().file(QStringLiteral("outside-%1").arg(int(c.place))));
        const QString name = QStringLiteral("down-%1.txt").arg(int(c.place));
        const QByteArray content = "server content of " + name.toUtf8();
        server().create_file(WS + '/' + name, content);
        // A staged file's link points to the user's read-only file, which
        // would pass for a partial download.
        link_in_place(staging_folder_of(c.place, WS + '/' + name),
            c.place == StagingPlace::File ? outside.folder + "/secret.txt" : outside.folder);

        watch.remote_created(WS + '/' + name);
        sync();

        EXPECT_TRUE(outside.unchanged());
        EXPECT_EQ(read(QStringLiteral("ws/") + name), content);
        EXPECT_EQ(state(QStringLiteral("ws/") + name), QStringLiteral("synchronized"));
        EXPECT_EQ(mode_of(abs(QStringLiteral("ws/") + name)) & 07777, placed_mode());
        for (const StagingPlace folder : { StagingPlace::Tmp, StagingPlace::Account }) {
            const mode_t mode = mode_of(staging_folder_of(folder, {}));
            EXPECT_TRUE(S_ISDIR(mode)) << std::oct << mode;
            EXPECT_EQ(mode & 07777, 0700u);
        }
        EXPECT_FALSE(QFileInfo::exists(staging_folder_of(StagingPlace::Document, WS + '/' + name)));
    }
}

// A download cut halfway stays in the staging, the owner's alone (0600 in
// 0700 folders), and is resumed from there with a Range request.
TEST_F(StagingTest, PartialDownloadIsTheOwnersAndResumes)
{
    options().set(QStringLiteral("tmp_file_limit"), 1.0); // chunked above 1 MiB
    QByteArray content(3 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 3);
    const QString uid = server().create_file(WS + "/big.bin", content);
    qmfake::Fault cut;
    cut.route = QStringLiteral("file:content");
    cut.cut_after = 2 * 1024 * 1024 + 1000;
    server().add_fault(cut);
    watch.remote_created(WS + "/big.bin");
    sync();

    const QString document = staging_folder_of(StagingPlace::Document, WS + "/big.bin");
    const QString partial = document + "/big.bin";
    ASSERT_TRUE(QFileInfo::exists(partial)) << "nothing left to resume";
    const qint64 kept = QFileInfo(partial).size();
    EXPECT_GT(kept, 0);
    EXPECT_EQ(mode_of(partial) & 07777, 0600u);
    for (const QString& folder :
        { document, engine->download_dir(), QFileInfo(engine->download_dir()).path() })
        EXPECT_EQ(mode_of(folder) & 07777, 0700u) << folder.toStdString();

    server().clear_requests();
    clock.advance(QueueManager::ERROR_INTERVAL + 1);
    engine->queue_manager().check_errors();
    sync();
    EXPECT_EQ(read(QStringLiteral("ws/big.bin")), content);
    EXPECT_EQ(mode_of(abs(QStringLiteral("ws/big.bin"))) & 07777, placed_mode());
    bool resumed = false;
    for (const auto& request : server().requests()) {
        if (request.path.contains(uid + "/file:content"))
            resumed = resumed || request.header("Range") == QStringLiteral("bytes=%1-").arg(kept);
    }
    EXPECT_TRUE(resumed) << "not resumed from byte " << kept;
    options().set(QStringLiteral("tmp_file_limit"), 10.0);
}

// The staging is removed after a server deletion and after a 416 answer: a
// link in the document's place goes as a link, what it points to stays.
TEST_F(StagingTest, StagingRemovalsNeverGoThroughALink)
{
    {
        SCOPED_TRACE("server deletion");
        testing::OutsideTree outside(f.home().file(QStringLiteral("outside-deleted")));
        const QString uid = server_file(QStringLiteral("gone.txt"), "gone");
        const QString document = staging_folder_of(StagingPlace::Document, uid);
        link_in_place(document, outside.folder);
        const QString id = watch.id(uid);
        server().trash(uid);
        watch.remote_deleted(id);
        sync();
        EXPECT_FALSE(QFileInfo::exists(abs(QStringLiteral("ws/gone.txt"))));
        EXPECT_TRUE(outside.unchanged());
        EXPECT_FALSE(QFileInfo(document).isSymLink()) << "the link stays";
    }
    {
        SCOPED_TRACE("416 answer");
        testing::OutsideTree outside(f.home().file(QStringLiteral("outside-416")));
        const QString uid = server().create_file(WS + "/refused.txt", "refused once");
        link_in_place(staging_folder_of(StagingPlace::Document, uid), outside.folder);
        qmfake::Fault refused;
        refused.route = uid + QStringLiteral("/file:content");
        refused.status = 416;
        server().add_fault(refused);
        watch.remote_created(WS + "/refused.txt");
        sync();
        bool refused_once = false;
        for (const auto& request : server().requests())
            refused_once = refused_once || (request.path.contains(uid) && request.status == 416);
        EXPECT_TRUE(refused_once);
        EXPECT_TRUE(outside.unchanged());

        clock.advance(QueueManager::ERROR_INTERVAL + 1);
        engine->queue_manager().check_errors();
        sync();
        EXPECT_EQ(read(QStringLiteral("ws/refused.txt")), "refused once");
    }
}

// Unbinding removes the account's staging folder: a link in its place goes
// as a link, and the folder it points to keeps everything.
TEST_F(StagingTest, UnbindRemovesALinkedStagingFolderAsALink)
{
    server_file(QStringLiteral("a.txt"), "a");
    testing::OutsideTree outside(f.home().file(QStringLiteral("outside")));
    const QString account = engine->download_dir();
    link_in_place(account, outside.folder);
    const QString uid = engine->uid();
    f.manager().unbind_engine(uid);
    engine = nullptr;
    EXPECT_TRUE(outside.unchanged());
    EXPECT_FALSE(QFileInfo(account).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outside.folder + "/secret.txt"));
}

} // namespace
} // namespace qferrow
