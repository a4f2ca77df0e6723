// A fake server and a library session on it, logged in as its administrator.
// Retries wait through a recorder, so that no test sleeps.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "fakeserver/fake_server.h"
#include "qt_print.h"
#include "quarmo/quarmo.h"

namespace quarmo::testing {

constexpr char ADMIN[] = "Administrator";
constexpr char WORKSPACES[] = "/default-domain/workspaces";

struct Session
{
    explicit Session(qmfake::Options options = {}, QuarmoOptions session_options = {})
        : server(std::move(options))
        , quarmo(std::make_shared<BasicAuth>(ADMIN, ADMIN), server.url(), session_options)
    {
        RetryPolicy policy = quarmo.client().retry_policy();
        policy.sleep = [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); };
        quarmo.client().set_retry_policy(policy);
    }

    // The server stops at once only when no kept-alive connection waits on it.
    ~Session() { close_idle_connections(); }

    // Logged requests whose path contains `fragment`.
    std::vector<qmfake::LoggedRequest> requests_to(const QString& fragment) const
    {
        std::vector<qmfake::LoggedRequest> found;
        for (const auto& request : server.requests()) {
            if (request.path.contains(fragment))
                found.push_back(request);
        }
        return found;
    }

    qmfake::FakeServer server;
    Quarmo quarmo;
    std::vector<std::chrono::milliseconds> sleeps;
};

} // namespace quarmo::testing
