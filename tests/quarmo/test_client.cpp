// The session against the fake server: registry, headers, device tokens,
// documents and users, proxies, time-outs and refused requests.
#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

int closed_port()
{
    qmfake::FakeServer gone;
    const int port = gone.port();
    gone.stop();
    return port;
}

TEST(Session, RegistryAndVersion)
{
    Session s;
    qmfake::Fault refused;
    refused.route = "site/automation";
    refused.status = 403;
    s.server.add_fault(refused);
    EXPECT_THROW(s.quarmo.can_use("Document.Fetch"), Forbidden);
    // A refusal is not remembered; the registry is asked once afterwards.
    EXPECT_TRUE(s.quarmo.can_use("Document.Fetch"));
    EXPECT_TRUE(s.quarmo.can_use("QuarmoFerrow.GetTopLevelFolder"));
    EXPECT_FALSE(s.quarmo.can_use("No.Such.Operation"));
    EXPECT_EQ(s.quarmo.client().server_version(), "2023.4");
    EXPECT_EQ(s.requests_to("site/automation").size(), 2u);
}

TEST(Session, DefaultAndRequestHeaders)
{
    QuarmoOptions options;
    options.app_name = "Quarmo Ferrow";
    options.version = "5.6.1";
    Session s({}, options);
    s.quarmo.client().update_headers(
        { { "X-Device-Id", "dev-1" }, { "Cache-Control", "no-cache" } });
    RequestOptions request;
    request.headers.set("cache-control", "max-age=0"); // replaces the session's for this one
    s.quarmo.client().request("GET", "/site/api/v1/me", request);
    s.quarmo.users().current_user();

    const auto sent = s.requests_to("/site/api/v1/me");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/site/api/v1/me"); // no doubled "/"
    EXPECT_EQ(sent[0].header("User-Agent"), "Quarmo Ferrow/5.6.1");
    EXPECT_EQ(sent[0].header("X-Device-Id"), "dev-1");
    EXPECT_EQ(sent[0].header("Cache-Control"), "max-age=0");
    EXPECT_EQ(sent[1].header("Cache-Control"), "no-cache");
    EXPECT_EQ(sent[1].user, ADMIN);
}

TEST(Session, AnswerThatIsNotJsonIsAnError)
{
    Session s;
    qmfake::Fault maintenance;
    maintenance.route = "api/v1/me";
    maintenance.non_json = true;
    s.server.add_fault(maintenance);
    EXPECT_THROW(s.quarmo.users().current_user(), JSONDecodeError);
}

TEST(Session, HeaderWithALineBreakIsNeverSent)
{
    Session s;
    s.server.clear_requests();
    RequestOptions request;
    request.headers.set("X-User-Id", "bob\r\nX-Authentication-Token: stolen");
    EXPECT_THROW(s.quarmo.client().request("GET", "site/api/v1/me", request), InvalidRequest);
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(Session, DeviceTokenReplacesThePassword)
{
    Session s;
    const QString token
        = s.quarmo.client().request_auth_token("device-1", "ReadWrite", "Quarmo A+B", "Debian 12");
    EXPECT_EQ(token.size(), 36);
    auto token_auth = std::dynamic_pointer_cast<TokenAuth>(s.quarmo.client().auth());
    ASSERT_TRUE(token_auth);
    EXPECT_EQ(token_auth->token(), token);

    const auto asked = s.requests_to("authentication/token");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query,
        "applicationName=Quarmo%20A%2BB&deviceId=device-1"
        "&deviceDescription=Debian%2012&permission=ReadWrite");

    EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
    const auto sent = s.requests_to("api/v1/me");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("X-Authentication-Token"), token);
    EXPECT_FALSE(sent[0].has_header("Authorization"));

    // The same device asks again with its token: the same token; then revokes it.
    EXPECT_EQ(token_auth->request_token(
                  s.quarmo.client(), "device-1", "ReadWrite", "Quarmo A+B", "Debian 12"),
        token);
    EXPECT_EQ(token_auth->request_token(
                  s.quarmo.client(), "device-1", "ReadWrite", "Quarmo A+B", "Debian 12", true),
        "");
    EXPECT_THROW(s.quarmo.users().current_user(), Unauthorized);
}

TEST(Session, Reachability)
{
    Session s;
    EXPECT_TRUE(s.quarmo.client().is_reachable());
    Quarmo nowhere(nullptr, QString("http://127.0.0.1:%1/").arg(closed_port()));
    EXPECT_FALSE(nowhere.client().is_reachable());
}

TEST(Session, DocumentsAndUsers)
{
    qmfake::Options options;
    options.users.push_back({ "bob", "pw" });
    Session s(options);
    const QString ws = QString(WORKSPACES) + "/ws";
    const QString folder = s.server.create_folder(ws + "/target");
    const QString file = s.server.create_file(ws + "/a b.txt", "x");

    const Document by_path = s.quarmo.documents().get(ws + "/a b.txt");
    EXPECT_EQ(by_path.uid(), file);
    EXPECT_EQ(by_path.title(), "a b.txt");
    EXPECT_EQ(s.quarmo.documents().get(file).path(), ws + "/a b.txt");

    EXPECT_TRUE(s.quarmo.documents().fetch_lock_status(file).isEmpty());
    s.server.lock(file, "bob");
    const QJsonObject lock = s.quarmo.documents().fetch_lock_status(file);
    EXPECT_EQ(lock.value("lockOwner").toString(), "bob");
    EXPECT_FALSE(lock.value("lockCreated").toString().isEmpty());
    s.server.unlock(file);

    const Document moved = s.quarmo.documents().move(file, folder, "renamed.txt");
    EXPECT_EQ(moved.parent_ref(), folder);
    EXPECT_EQ(s.server.path_of(file), ws + "/target/renamed.txt");

    s.server.trash(file);
    EXPECT_TRUE(s.quarmo.documents().get(file).is_trashed());
    EXPECT_FALSE(s.quarmo.documents().untrash(file).is_trashed());

    EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
    const User bob = s.quarmo.users().get("bob");
    EXPECT_EQ(bob.uid(), "bob");
    EXPECT_EQ(bob.properties().value("username").toString(), "bob");
    EXPECT_THROW(s.quarmo.users().get("nobody"), HTTPError);

    ExecuteOptions fetch;
    fetch.params.insert("value", folder);
    EXPECT_EQ(s.quarmo.operations().execute("Document.Fetch", fetch).object().value("uid"), folder);
    fetch.void_op = true;
    EXPECT_TRUE(s.quarmo.operations().execute("Document.Fetch", fetch).is_none());

    ExecuteOptions remove;
    remove.input_obj = "doc:" + folder;
    EXPECT_TRUE(s.quarmo.operations().execute("Document.Delete", remove).is_none());
    EXPECT_FALSE(s.server.uid_of(ws + "/target").has_value());
}

// Sets an environment variable for the test's time (no other thread reads it meanwhile).
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

TEST(Session, NoProxyOverridesTheEnvironment)
{
    Session s;
    const QString dead = QString("http://127.0.0.1:%1").arg(closed_port());
    ScopedEnv proxy("http_proxy", dead.toUtf8());
    ScopedEnv no_proxy("no_proxy", QByteArray());
    ScopedEnv no_proxy_upper("NO_PROXY", QByteArray());

    // The system's settings (the environment here) apply when nothing is set...
    EXPECT_THROW(s.quarmo.users().current_user(), ConnectionError);
    // ...and no proxy at all means none, whatever the environment says.
    s.quarmo.client().set_proxies({ { "http", std::nullopt }, { "https", std::nullopt } });
    EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
    // A manual proxy is used as given.
    s.quarmo.client().set_proxies({ { "http", dead } });
    EXPECT_THROW(s.quarmo.users().current_user(), ConnectionError);
}

TEST(Session, LostConnectionsAndTimeOuts)
{
    Session s;
    Quarmo nowhere(nullptr, QString("http://127.0.0.1:%1/").arg(closed_port()));
    try {
        nowhere.users().current_user();
        FAIL() << "no error";
    } catch (const TimeoutError&) {
        FAIL() << "a refused connection is no time-out";
    } catch (const ConnectionError& e) {
        EXPECT_TRUE(
            QString(e.what()).startsWith("TCPKeepAliveHTTPSConnectionPool(host='127.0.0.1'"))
            << e.what();
    }

    qmfake::Fault slow;
    slow.route = "api/v1/me";
    slow.delay_ms = 2000;
    s.server.add_fault(slow);
    RequestOptions quick;
    quick.timeout = 1;
    try {
        s.quarmo.client().request("GET", "site/api/v1/me", quick);
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        const ConnectionError& as_connection = e; // caught with the others
        EXPECT_TRUE(QString(as_connection.what()).contains("timed out"));
    }
}

// The folderish children of a folder, page after page, with the enrichers the
// folder tree needs; the server caps the page size, also for "everything".
TEST(Session, PageProviderQueryPagesAndEnrichers)
{
    Session s;
    const QString ws = QString(WORKSPACES) + "/pp";
    const QString parent = s.server.create_folder(ws);
    for (int i = 0; i < 2300; ++i)
        s.server.create_folder(ws + QString("/f%1").arg(i, 4, 10, QChar('0')));
    s.server.create_file(ws + "/not a folder.txt", "x");
    s.server.create_folder(ws + "/f0000/child");

    PageProviderQuery query;
    query.provider = "tree_children";
    query.query_params = QStringList { parent };
    query.enrichers = QStringList { "permissions", "hasFolderishChild" };
    QStringList titles;
    std::vector<int> page_sizes;
    for (;; ++query.current_page_index) {
        const QJsonObject page = s.quarmo.documents().query(query);
        const QJsonArray entries = page.value("entries").toArray();
        page_sizes.push_back(entries.size());
        for (const QJsonValue& entry : entries) {
            const QJsonObject doc = entry.toObject();
            titles << doc.value("title").toString();
            const QJsonObject context = doc.value("contextParameters").toObject();
            ASSERT_TRUE(context.value("permissions").toArray().contains("AddChildren"));
            ASSERT_EQ(context.value("hasFolderishChild").toBool(), doc.value("title") == "f0000");
        }
        if (!page.value("isNextPageAvailable").toBool())
            break;
    }
    EXPECT_EQ(page_sizes, (std::vector<int> { 1000, 1000, 300 }));
    EXPECT_EQ(titles.size(), 2300);
    EXPECT_FALSE(titles.contains("not a folder.txt"));

    const auto sent = s.requests_to("search/pp/tree_children/execute");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header("enrichers.document"), "permissions,hasFolderishChild");
    EXPECT_TRUE(sent[2].query.contains("currentPageIndex=2"));
    EXPECT_TRUE(sent[2].query.contains("pageSize=-1"));

    query.provider = "no_such_provider";
    EXPECT_THROW(s.quarmo.documents().query(query), HTTPError);

    const Document doc = s.quarmo.documents().get(ws, { "permissions" });
    EXPECT_EQ(doc.uid(), parent);
    EXPECT_TRUE(doc.context_parameters().value("permissions").toArray().contains("Read"));
    EXPECT_FALSE(s.quarmo.documents().get(ws).context_parameters().contains("permissions"));
}

} // namespace
} // namespace quarmo::testing
