// Error answers become the library's error kinds, from the server's own
// behaviour where it has one, from injected faults otherwise.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

struct Outcome
{
    QString kind;
    int status = 0;
    QString message;
};

Outcome outcome_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const OngoingRequestError& e) {
        return { "OngoingRequestError", e.status(), e.message() };
    } catch (const Unauthorized& e) {
        return { "Unauthorized", e.status(), e.message() };
    } catch (const Forbidden& e) {
        return { "Forbidden", e.status(), e.message() };
    } catch (const Conflict& e) {
        return { "Conflict", e.status(), e.message() };
    } catch (const BadQuery& e) {
        return { "BadQuery", e.status(), e.message() };
    } catch (const HTTPError& e) {
        return { "HTTPError", e.status(), e.message() };
    }
    return { "none", 0, {} };
}

qmfake::Options two_users()
{
    qmfake::Options options;
    options.users.push_back({ "bob", "bob-pass" });
    return options;
}

TEST(ErrorAnswers, StatusesMapToErrorKinds)
{
    Session s(two_users());
    const QString ws = QString(WORKSPACES) + "/ws";
    const QString file = s.server.create_file(ws + "/a.txt", "x");
    const QString secret = s.server.create_file(ws + "/secret.txt", "s");
    s.server.block_inheritance(secret);
    s.server.set_permission(secret, "*", "None");
    s.server.lock(file, "qmfake");

    Quarmo bob(std::make_shared<BasicAuth>("bob", "bob-pass"), s.server.url());
    Quarmo intruder(std::make_shared<BasicAuth>(ADMIN, "wrong"), s.server.url());
    auto execute = [&s](const QString& command, const ExecuteOptions& options) {
        return [&s, command, options] { s.quarmo.operations().execute(command, options); };
    };
    ExecuteOptions lock;
    lock.input_obj = "doc:" + file;
    ExecuteOptions bad_query;
    bad_query.params.insert("query", "SELEKT nothing");
    ExecuteOptions missing_param; // Document.Fetch needs "value"

    struct Case
    {
        const char* name;
        std::function<void()> call;
        const char* kind;
        int status;
    };
    const Case cases[] = {
        { "wrong password", [&] { intruder.users().current_user(); }, "Unauthorized", 401 },
        { "no read right", [&] { bob.documents().get(secret); }, "Forbidden", 403 },
        { "missing document",
            [&] { s.quarmo.documents().get("0badc0de-0000-4000-8000-000000000000"); }, "HTTPError",
            404 },
        { "locked by another", execute("Document.Lock", lock), "Conflict", 409 },
        { "unreadable query", execute("Document.Query", bad_query), "BadQuery", 400 },
        { "bad parameter, not a query", execute("Document.Fetch", missing_param), "HTTPError",
            400 },
        { "allowed", [&] { s.quarmo.documents().get(file); }, "none", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = outcome_of(c.call);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.status, c.status);
        if (c.status) {
            EXPECT_FALSE(got.message.isEmpty());
        }
    }
}

TEST(ErrorAnswers, InjectedStatusesKeepTheServersMessage)
{
    Session s;
    const struct
    {
        int status;
        const char* kind;
    } cases[] = { { 401, "Unauthorized" }, { 403, "Forbidden" }, { 409, "Conflict" },
        { 400, "HTTPError" }, { 418, "HTTPError" }, { 501, "HTTPError" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        qmfake::Fault fault;
        fault.route = "api/v1/me";
        fault.status = c.status;
        s.server.add_fault(fault);
        const Outcome got = outcome_of([&] { s.quarmo.users().current_user(); });
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.message, "Injected fault");
    }
}

TEST(ErrorAnswers, SameIdempotencyKeyWhileTheFirstRunsIsOngoing)
{
    Session s;
    const QString folder = s.server.create_folder(QString(WORKSPACES) + "/ws");
    qmfake::Fault slow;
    slow.route = "automation/FileManager.CreateFolder";
    slow.delay_ms = 1500;
    s.server.add_fault(slow);

    ExecuteOptions create;
    create.input_obj = "doc:" + folder;
    create.params.insert("title", "made once");
    create.headers.set(IDEMPOTENCY_KEY, "key-1");
    OperationResult first;
    std::thread runner(
        [&] { first = s.quarmo.operations().execute("FileManager.CreateFolder", create); });
    // Wait until the server has the first request before sending the second.
    while (s.requests_to("FileManager.CreateFolder").empty())
        std::this_thread::yield();
    const Outcome second
        = outcome_of([&] { s.quarmo.operations().execute("FileManager.CreateFolder", create); });
    runner.join();

    EXPECT_EQ(second.kind, "OngoingRequestError");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(first.object().value("title").toString(), "made once");
    // Once done, the same key gets the stored answer: still one folder.
    const OperationResult third = s.quarmo.operations().execute("FileManager.CreateFolder", create);
    EXPECT_EQ(third.object().value("uid"), first.object().value("uid"));
}

} // namespace
} // namespace quarmo::testing
