// Retried answers: only the statuses of RETRY_STATUS_CODES, only for requests
// that may be repeated, a bounded number of times, waiting longer each time;
// retries that run out end with an error of their own.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session.h"

namespace quarmo::testing {
namespace {

using std::chrono::milliseconds;

qmfake::Fault failing(const QString& route, int status, int count)
{
    qmfake::Fault fault;
    fault.route = route;
    fault.status = status;
    fault.count = count;
    return fault;
}

TEST(Retries, IdempotentRequestIsRetriedWithBackoff)
{
    Session s;
    const QString uid = s.server.create_file(QString(WORKSPACES) + "/ws/a.txt", "x");
    s.server.clear_requests();
    s.server.add_fault(failing("api/v1/id/", 503, 2));

    EXPECT_EQ(s.quarmo.documents().get(uid).uid(), uid);
    const auto sent = s.requests_to("api/v1/id/");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].status, 503);
    EXPECT_EQ(sent[2].status, 200);
    EXPECT_EQ(s.sleeps, (std::vector<milliseconds> { milliseconds(500), milliseconds(1000) }));
}

TEST(Retries, RetriesAreBoundedAndTheirEndIsAnErrorOfItsOwn)
{
    for (const int status : { 429, 502, 503, 504 }) {
        SCOPED_TRACE(status);
        Session s;
        s.server.add_fault(failing("api/v1/me", status, -1));
        try {
            s.quarmo.users().current_user();
            FAIL() << "no error";
        } catch (const MaxRetryError& e) {
            // Still the status for those who only look at it.
            EXPECT_EQ(e.status(), status);
            EXPECT_EQ(e.retries(), 3);
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Max retries exceeded")) << e.what();
        }
        EXPECT_EQ(s.requests_to("api/v1/me").size(), 4u); // the first and 3 retries
        EXPECT_EQ(s.sleeps.size(), 3u);
    }
}

// Once, or never retried: the server's answer as it is.
TEST(Retries, AnAnswerNotRetriedToTheEndIsAPlainHttpError)
{
    Session s;
    const auto error_of = [](const std::function<void()>& call) -> std::exception_ptr {
        try {
            call();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    const auto is_max_retry = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const MaxRetryError&) {
            return true;
        } catch (const HTTPError&) {
            return false;
        }
    };
    // Not repeatable: a POST without an idempotency key is sent once.
    const QString folder = s.server.create_folder(QString(WORKSPACES) + "/ws");
    ExecuteOptions create;
    create.input_obj = "doc:" + folder;
    create.params.insert("title", "sub");
    s.server.add_fault(failing("automation/FileManager.CreateFolder", 503, 1));
    const auto post = error_of([&] { s.quarmo.operations().execute("FileManager.CreateFolder", create); });
    ASSERT_TRUE(post);
    EXPECT_FALSE(is_max_retry(post));
    // A status that is not retried.
    s.server.add_fault(failing("api/v1/me", 404, 1));
    const auto missing = error_of([&] { s.quarmo.users().current_user(); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(is_max_retry(missing));
}

TEST(Retries, PostIsRetriedOnlyWithAnIdempotencyKey)
{
    Session s;
    const QString folder = s.server.create_folder(QString(WORKSPACES) + "/ws");
    ExecuteOptions create;
    create.input_obj = "doc:" + folder;
    create.params.insert("title", "sub");

    s.server.add_fault(failing("automation/FileManager.CreateFolder", 503, 1));
    EXPECT_THROW(s.quarmo.operations().execute("FileManager.CreateFolder", create), HTTPError);
    EXPECT_EQ(s.requests_to("FileManager.CreateFolder").size(), 1u);
    EXPECT_TRUE(s.sleeps.empty());

    s.server.clear_requests();
    s.server.add_fault(failing("automation/FileManager.CreateFolder", 503, 1));
    create.headers.set(IDEMPOTENCY_KEY, "0d6c3c1e-6f3a-4a52-9c39-5e9c7b6d2a11");
    const OperationResult made = s.quarmo.operations().execute("FileManager.CreateFolder", create);
    EXPECT_EQ(made.object().value("title").toString(), "sub");
    const auto sent = s.requests_to("FileManager.CreateFolder");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header(IDEMPOTENCY_KEY), sent[1].header(IDEMPOTENCY_KEY));
}

TEST(Retries, OnlyRetriedStatusesAreRetried)
{
    Session s;
    // Not in the list at all.
    s.server.add_fault(failing("api/v1/me", 404, 1));
    EXPECT_THROW(s.quarmo.users().current_user(), HTTPError);
    EXPECT_EQ(s.requests_to("api/v1/me").size(), 1u);

    // 500 is retried until the application takes it out of the list.
    s.server.clear_requests();
    s.server.add_fault(failing("api/v1/me", 500, 1));
    EXPECT_EQ(s.quarmo.users().current_user().uid(), ADMIN);
    EXPECT_EQ(s.requests_to("api/v1/me").size(), 2u);

    RETRY_STATUS_CODES.remove(500);
    s.server.clear_requests();
    s.server.add_fault(failing("api/v1/me", 500, 1));
    EXPECT_THROW(s.quarmo.users().current_user(), HTTPError);
    RETRY_STATUS_CODES.add(500);
    EXPECT_EQ(s.requests_to("api/v1/me").size(), 1u);
}

// What a thread's interruption check throws.
struct Stopped
{ };

// A thread that must stop (the program's quit) is never held by a server:
// neither by one that never answers nor by one that asks to come back in an
// hour. Its interruption check runs while the request waits.
TEST(Retries, AThreadThatMustStopIsHeldByNoServer)
{
    Session s;
    Quarmo waiting(std::make_shared<BasicAuth>(ADMIN, ADMIN), s.server.url());
    RetryPolicy policy = waiting.client().retry_policy();
    policy.total = 3;
    policy.sleep = nullptr; // the real waits, 30 s each for this Retry-After
    waiting.client().set_retry_policy(policy);
    qmfake::Fault busy = failing("api/v1/me", 503, -1);
    busy.retry_after = 3600;
    qmfake::Fault silent;
    silent.route = "api/v1/me";
    silent.silent = true;
    silent.count = -1;
    for (const qmfake::Fault& fault : { busy, silent }) {
        SCOPED_TRACE(fault.silent ? "no answer" : "503, Retry-After: 3600");
        s.server.add_fault(fault);
        std::atomic<bool> stop { false };
        std::atomic<bool> stopped { false };
        std::thread caller([&] {
            ScopedInterruptCheck check([&] {
                if (stop.load())
                    throw Stopped {};
            });
            try {
                waiting.users().current_user();
            } catch (const Stopped&) {
                stopped.store(true);
            } catch (...) {
            }
        });
        std::this_thread::sleep_for(milliseconds(1500));
        const auto asked = std::chrono::steady_clock::now();
        stop.store(true);
        caller.join();
        const auto took = std::chrono::duration_cast<milliseconds>(
            std::chrono::steady_clock::now() - asked);
        EXPECT_TRUE(stopped.load());
        // Far below the 30 s of one wait, with room for a loaded machine.
        EXPECT_LT(took.count(), 5000) << "ms to stop";
        s.server.clear_faults();
    }
    EXPECT_EQ(waiting.users().current_user().uid(), ADMIN) << "the next request";
}

} // namespace
} // namespace quarmo::testing
