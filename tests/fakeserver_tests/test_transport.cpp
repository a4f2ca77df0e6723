// The fake server's transport behaviour: downloads with Range, injected
// faults, the request log, the published configuration and idempotent replay.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <QCryptographicHash>

#include "http_client.h"

using qmfake::FakeServer;
using qmfake::Fault;
using qmfake::testing::Http;
using qmfake::testing::json_of;

namespace {

// The generator has a fixed seed, so the bytes are the same in every run and a failure can be
// repeated. The array starts uninitialized because the loop overwrites every byte.
QByteArray random_bytes(int size)
{
    std::mt19937 gen(42);
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// Builds the path below the server's root, without host, so that it serves both for requests and,
// after the base URL, as the expected link in the document.
std::string download_path(const QString& uid, const QString& name)
{
    return "/files/default/" + uid.toStdString() + "/file:content/" + name.toStdString();
}

} // namespace

TEST(FakeServerTransport, DownloadsHonourRangeUnlessTold)
{
    FakeServer server;
    Http http(server);
    // 3 MiB plus 7 gives 3145735 bytes: large enough to be sent in several pieces, and an odd
    // size, so that the last piece is not a full one.
    const QByteArray content = random_bytes(3 * 1024 * 1024 + 7);
    const QString uid = server.create_file("/default-domain/workspaces/ws/big.bin", content);
    const std::string path = download_path(uid, "big.bin");
    const qint64 size = content.size();

    // The document's own URL is where its content is.
    auto doc = http.get("/api/v1/id/" + uid.toStdString());
    const QJsonObject blob = json_of(doc->body)
                                 .toObject()
                                 .value("properties")
                                 .toObject()
                                 .value("file:content")
                                 .toObject();
    // The link is absolute: the server's base followed by the same path that the requests below
    // use.
    EXPECT_EQ(
        blob.value("data").toString().toStdString(), qmfake::testing::base_of(server.url()) + path);
    EXPECT_EQ(blob.value("digest").toString(),
        QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    EXPECT_EQ(blob.value("length").toVariant().toLongLong(), size);

    auto whole = http.get(path);
    ASSERT_EQ(whole->status, 200);
    EXPECT_EQ(QByteArray::fromStdString(whole->body), content);

    const qint64 from = 1024 * 1024;
    // An open range from byte 1048576. The last index is size - 1, so the expected header is
    // "bytes 1048576-3145734/3145735" and the body has 2097159 bytes.
    auto tail = http.get(path, { { "Range", "bytes=" + std::to_string(from) + "-" } });
    ASSERT_EQ(tail->status, 206);
    EXPECT_EQ(tail->get_header_value("Content-Range"),
        "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/"
            + std::to_string(size));
    EXPECT_EQ(QByteArray::fromStdString(tail->body), content.mid(from));

    auto past = http.get(path, { { "Range", "bytes=" + std::to_string(size) + "-" } });
    EXPECT_EQ(past->status, 416);
    EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */" + std::to_string(size));

    // This fault makes the server send the whole file despite the Range header. It matches by a
    // part of the path and covers one request, which is why the second ranged download below gets
    // its 206 again.
    server.add_fault(Fault { "files/", 0, 1, 0, -1, true, false });
    auto ignored = http.get(path, { { "Range", "bytes=10-" } });
    ASSERT_EQ(ignored->status, 200);
    EXPECT_EQ(ignored->body.size(), static_cast<size_t>(size));
    EXPECT_EQ(http.get(path, { { "Range", "bytes=10-" } })->status, 206);

    // A cut body: the client gets fewer bytes than announced and an error.
    server.add_fault(Fault { "files/", 0, 1, 0, 100000, false, false });
    std::string received;
    // The receiver keeps what arrives before the connection breaks; the result itself ends as an
    // error and has no body to look at. Returning true asks for more data.
    auto cut = http.client().Get(path, [&](const char* data, size_t length) {
        received.append(data, length);
        return true;
    });
    EXPECT_FALSE(cut);
    EXPECT_EQ(received, content.left(100000).toStdString());

    // An empty name and password make a client that the server does not accept, and downloads need
    // a login like the rest of the API.
    Http anonymous(server, "", "");
    EXPECT_EQ(anonymous.get(path)->status, 401);
}

TEST(FakeServerTransport, FaultsAndTheRequestLog)
{
    FakeServer server;
    Http http(server);
    const QString uid = server.create_folder("/default-domain/workspaces/ws");
    // Status 503 for the next two requests whose route matches; the third goes through to the real
    // operation.
    server.add_fault(Fault { "Document.Fetch", 503, 2 });
    const httplib::Headers headers { { "X-Device-Id", "dev-42" }, { "Cache-Control", "no-cache" } };

    for (int expected : { 503, 503, 200 }) {
        auto res = http.op("Document.Fetch", { { "value", uid } }, {}, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, expected);
        const QJsonObject body = json_of(res->body).toObject();
        // An injected failure still has a JSON body, of the exception entity, so a client can
        // parse it like a real server error.
        EXPECT_EQ(body.value("entity-type").toString(), expected == 503 ? "exception" : "document");
    }
    std::vector<int> statuses;
    // Other requests may stand in the log, so the path selects the ones to check. Those answered
    // by a fault are logged too, with the status that was really sent.
    for (const qmfake::LoggedRequest& r : server.requests()) {
        if (r.path != "/site/automation/Document.Fetch")
            continue;
        statuses.push_back(r.status);
        EXPECT_EQ(r.method, "POST");
        // Sent as X-Device-Id and looked up in lower case: the lookup ignores case. The JSON form
        // of the log, read further down, keeps the name as it was sent.
        EXPECT_EQ(r.header("x-device-id"), "dev-42");
        EXPECT_EQ(r.user, "Administrator");
        EXPECT_TRUE(r.body.contains(uid.toUtf8()));
    }
    EXPECT_EQ(statuses, (std::vector<int> { 503, 503, 200 }));

    // The same through the inspection routes, which are not logged themselves.
    Http anonymous(server, "", "");
    const QJsonArray logged = json_of(anonymous.get("/__fake/requests")->body).toArray();
    EXPECT_EQ(static_cast<size_t>(logged.size()), server.requests().size());
    EXPECT_EQ(logged.last().toObject().value("headers").toObject().value("X-Device-Id").toString(),
        "dev-42");
    // A fault can also be set over HTTP, naming only the fields that matter. With no count given
    // it covers one request: the first configuration request gets HTML, the next one JSON again.
    ASSERT_EQ(anonymous.client()
                  .Post("/__fake/fault", R"({"route": "ferrow/configuration", "non_json": true})",
                      "application/json")
                  ->status,
        204);
    auto html = http.get("/api/v1/ferrow/configuration");
    EXPECT_EQ(html->status, 200);
    EXPECT_EQ(html->get_header_value("Content-Type"), "text/html");

    // The published configuration, replaced and withdrawn.
    auto config = http.get("/site/api/v1/ferrow/configuration");
    ASSERT_EQ(config->status, 200);
    EXPECT_FALSE(json_of(config->body).toObject().isEmpty());
    anonymous.client().Post(
        "/__fake/config", R"({"feature": {"synchronization": true}})", "application/json");
    // The object is compared as a whole, so a feature left over from the earlier configuration
    // would fail the check.
    EXPECT_EQ(json_of(http.get("/api/v1/ferrow/configuration")->body)
                  .toObject()
                  .value("feature")
                  .toObject(),
        (QJsonObject { { "synchronization", true } }));
    // An empty optional withdraws the configuration: the route then answers 404 instead of an
    // empty object.
    server.set_configuration(std::nullopt);
    EXPECT_EQ(http.get("/api/v1/ferrow/configuration")->status, 404);

    // A reset empties both the request log and the repository, so the folder made at the start is
    // gone although the server runs on.
    anonymous.client().Post("/__fake/reset");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(server.uid_of("/default-domain/workspaces/ws"));
}

TEST(FakeServerTransport, IdempotencyKeyReplaysACompletedRequestAndRefusesAnOngoingOne)
{
    FakeServer server;
    const QJsonObject params { { "type", "Folder" }, { "name", "once" } };
    const QString parent = "doc:/default-domain/workspaces";
    const httplib::Headers key { { "Idempotency-Key", "key-1" } };

    // The first request is held by a delay; a second one with its key comes
    // in once the first shows in the log, which is when it owns the key.
    server.add_fault(Fault { "Document.Create", 0, 1, 1000 });
    // Written by the thread and read only after the join, so no lock is needed. A status left at 0
    // means that the first request got no answer.
    int first_status = 0;
    std::string first_body;
    // The thread makes its own client, so the held request does not block the one that the main
    // thread sends meanwhile.
    std::thread slow([&] {
        Http http(server);
        if (auto res = http.op("Document.Create", params, parent, key)) {
            first_status = res->status;
            first_body = res->body;
        }
    });
    // Looks for the key in the log. Without this wait the second request could arrive first and
    // take the key itself, which would swap the two roles.
    auto logged = [&] {
        for (const auto& r : server.requests()) {
            if (r.header("Idempotency-Key") == "key-1")
                return true;
        }
        return false;
    };
    while (!logged())
        std::this_thread::yield();
    Http http(server);
    // The delay covers one request and the first has used it up, so this one is answered at once,
    // while the other is still held for its 1000 ms.
    auto ongoing = http.op("Document.Create", params, parent, key);
    ASSERT_TRUE(ongoing);
    EXPECT_EQ(ongoing->status, 409);
    EXPECT_EQ(ongoing->get_header_value("X-Request-Ongoing"), "true");
    slow.join();
    ASSERT_EQ(first_status, 200);

    // The first request is complete now, so the same key gives back its stored answer instead of
    // the 409.
    auto replay = http.op("Document.Create", params, parent, key);
    ASSERT_EQ(replay->status, 200);
    EXPECT_EQ(replay->body, first_body);
    // Counts by the start of the path, so a second folder named once.1 would be counted too and
    // make this 2.
    int created = 0;
    for (const QJsonValue& doc : server.tree())
        created += doc.toObject().value("path").toString().startsWith(
            "/default-domain/workspaces/once");
    EXPECT_EQ(created, 1);

    // Without the key, the same request makes another folder.
    http.ok(http.op("Document.Create", params, parent));
    EXPECT_TRUE(server.uid_of("/default-domain/workspaces/once.1"));
}
