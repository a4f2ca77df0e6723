// Binding and unbinding accounts against the fake server, the folder checks,
// moving an account's folder, purging it, and the login-kind probe.
#include <QFile>
#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "support/log_capture.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::ManagerHome;

// These tests drive a real Manager against the fake server: they bind, move and unbind accounts,
// then compare what the engine object, the manager's table, the files on disk and the signals say.
// A restart of the fixture shows what was stored rather than just held in memory. The login-kind
// tests go the other way and read the server's request log, or vary its answers. Each home has its
// own folders, options and server, so tests share nothing but the helpers below. References to a
// manager or engine do not outlive a restart, so values needed later are copied first.
const QString ADMIN = QStringLiteral("Administrator");

// A URL where nothing listens: a fake server's, once stopped.
QString dead_server_url()
{
    // The address exists only while the server runs, so it is read before the stop. Callers build
    // their ManagerHome first: its server is then already listening and cannot take the port freed
    // here, which would turn the dead address into a live one.
    qmfake::FakeServer server;
    const QString url = server.url();
    quarmo::close_idle_connections();
    server.stop();
    return url;
}

// Returns void because ASSERT_TRUE needs that; a failed open ends this helper but not the calling
// test. Missing parent folders are made, so "Sync/locked/b.txt" creates both folders, and the file
// is closed on return.
void write_file(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A device token as the browser login hands it out.
QString device_token(qmfake::FakeServer& server, const QString& device_id)
{
    quarmo::HttpRequest request;
    QUrlQuery query;
    query.addQueryItem("applicationName", "Quarmo Ferrow");
    query.addQueryItem("deviceId", device_id);
    query.addQueryItem("permission", "ReadWrite");
    // The server's URL already ends with "/", so the path is appended without one. Full encoding
    // turns the space of the application name into %20.
    request.url = server.url() + "authentication/token?" + query.toString(QUrl::FullyEncoded);
    request.headers.set("Authorization",
        "Basic " + QString::fromLatin1(QByteArray("Administrator:Administrator").toBase64()));
    quarmo::Response response = quarmo::perform(request);
    // EXPECT and not ASSERT, since this function returns a value. Callers must therefore check
    // that the token is not empty before they use it.
    EXPECT_EQ(response.status(), 200);
    return response.text().trimmed();
}

TEST(Binding, APasswordBindCreatesTheAccountAndItsDatabase)
{
    ManagerHome h;
    Manager& m = h.manager();
    // The spy has to exist before the bind, since it records only signals emitted after its
    // creation.
    QSignalSpy added(&m, &Manager::newEngine);
    Engine& engine = m.bind_server(h.folder("Sync"), h.server().url(), ADMIN, ADMIN);
    EXPECT_TRUE(engine.is_started());
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(m.get_engine(engine.uid()), &engine);
    EXPECT_TRUE(QFileInfo(m.get_engine_db(engine.uid())).isFile());
    const auto rows = m.dao().get_engines();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].uid, engine.uid());
    EXPECT_EQ(rows[0].engine, "QMFERROW");
    // No name was given to bind_server, so the account is called after the host of the server's
    // URL. The token bind below passes "Work" and gets that instead.
    EXPECT_EQ(rows[0].name, "127.0.0.1");
    EXPECT_EQ(rows[0].local_folder, h.folder("Sync"));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(engine.uid()).hasMatch());
    ASSERT_TRUE(engine.token());
    EXPECT_FALSE(std::get<QString>(*engine.token()).isEmpty());
    EXPECT_FALSE(engine.has_invalid_credentials());
}

TEST(Binding, ATokenBindCreatesTheAccountAndUsesTheToken)
{
    ManagerHome h;
    Manager& m = h.manager();
    const QString token = device_token(h.server(), m.device_id());
    ASSERT_FALSE(token.isEmpty());
    // The password is left empty and the token passed in its place, so a bind that works can only
    // have used the token. The last argument keeps the engine stopped, which keeps its own traffic
    // out of the request log.
    Engine& engine = m.bind_server(
        h.folder("Sync"), h.server().url(), ADMIN, {}, Token(token), QStringLiteral("Work"), false);
    EXPECT_FALSE(engine.is_started());
    EXPECT_EQ(m.dao().get_engines().at(0).name, "Work");
    ASSERT_NE(engine.remote(), nullptr);
    h.server().clear_requests();
    EXPECT_NO_THROW(engine.remote()->personal_space());
    bool by_token = false;
    // One matching request is enough, but it must both carry the token and be answered with 200: a
    // refused token followed by some other login would leave the flag false.
    for (const auto& request : h.server().requests())
        by_token |= request.header("X-Authentication-Token") == token && request.status == 200;
    EXPECT_TRUE(by_token);

    // The next run finds the same account with the same token.
    const QString uid = engine.uid();
    // This destroys the first manager and its engines, so m and engine must not be used from here
    // on; the uid was copied for that reason.
    Manager& again = h.restart();
    ASSERT_NE(again.get_engine(uid), nullptr);
    EXPECT_EQ(std::get<QString>(*again.get_engine(uid)->token()), token);
}

TEST(Binding, AFailedBindLeavesNoRowAndNoFile)
{
    struct Case
    {
        const char* what;
        QString url;
        QString password;
    };
    ManagerHome h;
    const QString dead = dead_server_url();
    // Both cases run on the same home and the same folder, so the second also shows that the first
    // left nothing that gets in the way.
    for (const Case& c : { Case { "wrong password", h.server().url(), "wrong" },
             Case { "unreachable server", dead, ADMIN } }) {
        SCOPED_TRACE(c.what);
        Manager& m = h.manager();
        QSignalSpy added(&m, &Manager::newEngine);
        // A new capture for each case, so the count of one refusal below is for this bind alone.
        LogCapture logs;
        EXPECT_ANY_THROW(m.bind_server(h.folder("Sync"), c.url, ADMIN, c.password));
        EXPECT_TRUE(m.dao().get_engines().isEmpty());
        EXPECT_TRUE(m.engines().empty());
        EXPECT_TRUE(h.home_files("qferrow_").isEmpty())
            << h.home_files("qferrow_").join(", ").toStdString();
        EXPECT_EQ(added.count(), 0);
        // The user's mistake, not the engine's: logged, below the console's level.
        EXPECT_EQ(logs.count(spdlog::level::info, "Binding refused"), 1);
        EXPECT_EQ(logs.count(spdlog::level::err, "Engine error"), 0);
        // The folder is free again.
        EXPECT_TRUE(m.check_local_folder_available(h.folder("Sync")));
    }
}

TEST(Binding, AnExpectedRefusalLeavesNothingAndNoTrace)
{
    ManagerHome h;
    options().set("feature_synchronization", true);
    // This must come before the first h.manager(), because the fixture hands its options over when
    // it builds the manager. The marker that answers false plays a file system that cannot hold
    // the folder's mark.
    h.set_engine_options([] {
        EngineOptions options;
        options.fs_marker = [](Engine&) { return false; };
        return options;
    });
    Manager& m = h.manager();
    LogCapture logs;
    EXPECT_THROW(
        m.bind_server(h.folder("Sync"), h.server().url(), ADMIN, ADMIN), MissingXattrSupport);
    EXPECT_TRUE(m.dao().get_engines().isEmpty());
    EXPECT_TRUE(h.home_files("qferrow_").isEmpty());
    EXPECT_EQ(logs.count(spdlog::level::err, "Engine error"), 0);
}

// The part after "#" chooses the engine type and is dropped from the stored URL. The second bind
// uses the manager's own home as its folder, which a normal URL would get refused with
// FolderAlreadyUsed; seeing EngineTypeMissing instead proves that the type is checked first.
TEST(Binding, AnEngineTypeInTheUrl)
{
    ManagerHome h;
    Manager& m = h.manager();
    Engine& engine = m.bind_server(
        h.folder("Sync"), h.server().url() + "#QMFERROW", ADMIN, ADMIN, std::nullopt, {}, false);
    EXPECT_EQ(engine.server_url(), h.server().url());
    // An unknown type is refused before the folder is even looked at.
    EXPECT_THROW(
        m.bind_server(m.home(), h.server().url() + "#OTHER#x", ADMIN, ADMIN), EngineTypeMissing);
    EXPECT_EQ(m.dao().get_engines().size(), 1);
}

TEST(Folders, AFolderThatOverlapsAnAccountOrIsTheHomeIsRefused)
{
    ManagerHome h;
    Manager& m = h.manager();
    QDir().mkpath(h.folder("Sync"));
    const QString uid = h.bind("Sync").uid();
    QDir().mkpath(h.folder("outside"));
    ASSERT_TRUE(QFile::link(h.folder("Sync"), h.folder("link-to-sync")));
    ASSERT_TRUE(QFile::link(h.folder("outside"), h.folder("Sync/link-out")));

    struct Case
    {
        QString path;
        bool available;
    };
    // Overlap counts in both directions: a folder inside the account's, and the home that contains
    // it. Paths are compared by whole components, not as text: "Sync2" begins with "Sync" and
    // "Syn" begins it, yet both are free. "other/../Sync/x" comes down to "Sync/x" although
    // "other" does not exist, and "link-to-sync/inner" is refused although "inner" does not exist.
    for (const Case& c : { Case { h.folder("Sync"), false }, Case { h.folder("Sync/inner"), false },
             Case { h.home().path(), false }, Case { h.folder("other/../Sync/x"), false },
             Case { h.folder("link-to-sync"), false },
             Case { h.folder("link-to-sync/inner"), false },
             // Written inside the account's folder, even if the link leads out.
             Case { h.folder("Sync/link-out/inner"), false }, Case { h.folder("Sync2"), true },
             Case { h.folder("Syn"), true }, Case { h.folder("outside"), true } }) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(m.check_local_folder_available(c.path), c.available);
    }

    // The fixture picks a user not yet bound, here "Administrator2", so this refusal can only come
    // from the folder. The next line reuses the bound user on purpose or not at no cost: the
    // folder's refusal is still the one reported.
    EXPECT_THROW(h.bind("Sync/inner"), FolderAlreadyUsed);
    EXPECT_THROW(m.bind_server(m.home(), h.server().url(), ADMIN, ADMIN), FolderAlreadyUsed);
    EXPECT_EQ(m.dao().get_engines().size(), 1);
    // Only the bound account's files: the refusals wrote none.
    EXPECT_EQ(h.home_files("qferrow_"), h.home_files("qferrow_" + uid));
    EXPECT_NO_THROW(h.bind("Sync2"));
}

TEST(Unbinding, TheAccountAndItsDatabaseGo)
{
    ManagerHome h;
    Manager& m = h.manager();
    Engine& kept = h.bind("Kept");
    QDir().mkpath(h.folder("Gone"));
    Engine& gone = h.bind("Gone");
    const QString uid = gone.uid();
    // Uid, user and database path are all read before the unbind, after which the engine may no
    // longer be touched.
    const QString gone_user = gone.remote_user();
    const QString db = m.get_engine_db(uid);
    QSignalSpy dropped(&m, &Manager::dropEngine);

    m.unbind_engine(uid);
    EXPECT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toString(), uid);
    EXPECT_EQ(m.get_engine(uid), nullptr);
    EXPECT_EQ(m.dao().get_engines().size(), 1);
    // SQLite keeps its write-ahead log and shared memory index in these two side files, so
    // removing the main file alone would leave traces of the account.
    for (const QString& file : { db, db + "-wal", db + "-shm" })
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    EXPECT_TRUE(m.delete_users_from_tasks_cache().contains(gone_user));
    EXPECT_FALSE(m.delete_users_from_tasks_cache().contains(kept.remote_user()));
    // Without the purge argument the user's files stay, and the folder can be bound again.
    EXPECT_TRUE(QFileInfo::exists(h.folder("Gone")));
    EXPECT_TRUE(m.check_local_folder_available(h.folder("Gone")));
    EXPECT_EQ(m.get_engine(kept.uid()), &kept);

    // An unknown uid changes nothing and says nothing.
    m.unbind_engine("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(dropped.count(), 1);
    EXPECT_EQ(m.dao().get_engines().size(), 1);
}

TEST(Unbinding, APurgeRemovesTheFolderButNothingALinkLeadsTo)
{
    ManagerHome h;
    Manager& m = h.manager();
    write_file(h.folder("outside/precious.txt"), "keep me");
    write_file(h.folder("Sync/a.txt"), "a");
    write_file(h.folder("Sync/locked/b.txt"), "b");
    ASSERT_TRUE(QFile::link(h.folder("outside"), h.folder("Sync/link")));
    const QString uid = h.bind("Sync").uid();
    // Synchronised folders may be read-only.
    QFile::setPermissions(h.folder("Sync/locked"), QFile::ReadOwner | QFile::ExeOwner);
    // On POSIX systems, deleting an entry needs write permission on the folder that holds it. With
    // both folders read-only, the purge has to restore that permission before it can remove
    // "a.txt" or "locked/b.txt".
    QFile::setPermissions(h.folder("Sync"), QFile::ReadOwner | QFile::ExeOwner);

    m.unbind_engine(uid, true);
    EXPECT_FALSE(QFileInfo::exists(h.folder("Sync")));
    // exists() follows links and is also false for a broken one, so this second check rules out a
    // link left in the folder's place.
    EXPECT_FALSE(QFileInfo(h.folder("Sync")).isSymLink());
    EXPECT_TRUE(QFileInfo(h.folder("outside/precious.txt")).isFile());

    // An account folder that is itself a link: only the link goes.
    write_file(h.folder("target/inside.txt"), "keep me too");
    ASSERT_TRUE(QFile::link(h.folder("target"), h.folder("Linked")));
    const QString linked = h.bind("Linked").uid();
    m.unbind_engine(linked, true);
    EXPECT_FALSE(QFileInfo(h.folder("Linked")).isSymLink());
    EXPECT_TRUE(QFileInfo(h.folder("target/inside.txt")).isFile());

    // A folder already gone is no error.
    const QString vanished = h.bind("Vanished").uid();
    QDir(h.folder("Vanished")).removeRecursively();
    LogCapture logs;
    m.unbind_engine(vanished, true);
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cannot purge local files"), 0);
    EXPECT_TRUE(m.dao().get_engines().isEmpty());
}

TEST(Moving, AnAccountFollowsItsMovedFolder)
{
    ManagerHome h;
    Engine& engine = h.bind("Sync");
    const QString uid = engine.uid();
    // The test makes the new folder itself: set_local_folder is told where the folder is now, and
    // the checks below cover the engine, the stored row and the folder check.
    QDir().mkpath(h.folder("Moved"));
    engine.set_local_folder(h.folder("Moved"));
    Manager& m = h.manager();
    EXPECT_EQ(engine.local_folder(), h.folder("Moved"));
    EXPECT_EQ(m.dao().get_engines().at(0).local_folder, h.folder("Moved"));
    EXPECT_FALSE(m.check_local_folder_available(h.folder("Moved")));
    EXPECT_TRUE(m.check_local_folder_available(h.folder("Sync")));

    Manager& again = h.restart();
    ASSERT_NE(again.get_engine(uid), nullptr);
    EXPECT_EQ(again.get_engine(uid)->local_folder(), h.folder("Moved"));
}

// ----------------------------------------------------------------- login probe

TEST(LoginProbe, TheAnswerOfTheBrowserLoginPageTellsTheLogin)
{
    struct Case
    {
        const char* what;
        qmfake::Options server;
        int fault_status;
        Login expected;
    };
    qmfake::Options old_server;
    old_server.browser_login = false;
    qmfake::Options form_login;
    form_login.form_login = true;
    // A fault status of 0 means that the server answers by itself. A challenge, a refusal or a
    // redirect to a form all show that the page exists, hence NEW; 404 shows that it does not,
    // hence OLD; a 5xx answer proves neither, hence UNKNOWN.
    for (const Case& c :
        { Case { "401 challenge", {}, 0, Login::NEW }, Case { "403", {}, 403, Login::NEW },
            Case { "404: no page", old_server, 0, Login::OLD },
            Case { "500", {}, 500, Login::UNKNOWN }, Case { "502", {}, 502, Login::UNKNOWN },
            Case { "302 to a form", form_login, 0, Login::NEW } }) {
        SCOPED_TRACE(c.what);
        // The server takes its options at construction, so each case needs its own home.
        ManagerHome h({}, c.server);
        if (c.fault_status)
            h.server().add_fault({ "ferrow_browser_login.jsp", c.fault_status, -1 });
        EXPECT_EQ(h.manager().get_server_login_type(h.server().url()), c.expected);
    }
}

TEST(LoginProbe, ARedirectIsFollowedToThePage)
{
    qmfake::Options form_login;
    form_login.form_login = true;
    ManagerHome h({}, form_login);
    h.manager().get_server_login_type(h.server().url());
    QStringList paths;
    for (const auto& request : h.server().requests())
        paths << QStringLiteral("%1 %2").arg(request.status).arg(request.path);
    EXPECT_EQ(paths, QStringList({ "302 /ferrow_browser_login.jsp", "200 /login.jsp" }));
}

TEST(LoginProbe, ThePageUrlAndTheHeaders)
{
    ManagerHome h;
    Manager& m = h.manager();
    const QString base = h.server().url(); // ends with "/"
    // The URL with one slash, none, three, and with a query must all lead to the same page path.
    // The query moves behind the page name and stays encoded as it was: "a%20b" is neither decoded
    // nor turned into "a%2520b".
    for (const QString& url : { base, base.chopped(1), base + "//", base + "?tenant=a%20b" }) {
        SCOPED_TRACE(url.toStdString());
        h.server().clear_requests();
        m.get_server_login_type(url);
        const auto requests = h.server().requests();
        // A fatal check, because front() on an empty list is undefined. It also shows that one
        // probe costs exactly one request.
        ASSERT_EQ(requests.size(), 1u);
        const auto& request = requests.front();
        EXPECT_EQ(request.path, "/ferrow_browser_login.jsp");
        EXPECT_EQ(request.query, url.contains('?') ? "tenant=a%20b" : "");
        EXPECT_EQ(request.header("X-Application-Name"), "Quarmo Ferrow");
        EXPECT_EQ(request.header("X-Device-Id"), m.device_id());
        EXPECT_EQ(request.header("X-Client-Version"), m.version());
        EXPECT_EQ(request.header("User-Agent"), user_agent());
    }
}

TEST(LoginProbe, AnUnreachablePageRaisesOrIsUnknown)
{
    ManagerHome h;
    Manager& m = h.manager();
    const QString dead = dead_server_url();
    LogCapture logs;
    EXPECT_THROW(m.get_server_login_type(dead), StartupPageConnectionError);
    // With false as second argument the failure is returned as UNKNOWN instead of thrown. Both
    // calls log the warning, hence the count of 2 below.
    EXPECT_EQ(m.get_server_login_type(dead, false), Login::UNKNOWN);
    EXPECT_EQ(logs.count(spdlog::level::warn,
                  "Error while trying to connect to Quarmo Ferrow startup page"),
        2);
}

} // namespace
} // namespace qferrow
