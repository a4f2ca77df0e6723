// What the server client's tests share: a temporary home with its own
// options table, the fake server, an account database and Remotes on them.
#pragma once

#include <memory>
#include <vector>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "fakeserver/fake_server.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "quarmo/qt_print.h"
#include "support/temp_home.h"

namespace qferrow::testing {

constexpr char ADMIN[] = "Administrator";
constexpr char DEVICE[] = "0123456789abcdef0123456789abcdef";
constexpr char WORKSPACES[] = "/default-domain/workspaces";

inline Options::Environment temp_environment(const TempHome& home)
{
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(home.file(".quarmo-ferrow"));
    return environment;
}

struct RemoteFixture : ::testing::Test
{
    explicit RemoteFixture(qmfake::Options server_options = {})
        : opts(temp_environment(home))
        , server(std::move(server_options))
        , dao(std::make_unique<dao::EngineDAO>(home.file("engine.db")))
    {
        dao->update_config("remote_user", QString::fromLatin1(ADMIN));
        dao->update_config("server_url", server.url());
    }

    ~RemoteFixture() override
    {
        remotes.clear();
        // The server stops at once only when no kept-alive connection waits on it.
        quarmo::close_idle_connections();
    }

    // A password account on the fake server.
    Remote& remote(RemoteOptions options = {})
    {
        if (options.password.isEmpty() && !options.token)
            options.password = QString::fromLatin1(ADMIN);
        if (!options.dao)
            options.dao = dao.get();
        remotes.push_back(std::make_unique<Remote>(
            server.url(), QString::fromLatin1(ADMIN), DEVICE, "5.6.1.25", std::move(options)));
        return *remotes.back();
    }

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

    // The JSON body of the last logged request to the operation.
    QJsonObject last_body(const QString& operation) const
    {
        const auto found = requests_to(operation);
        return found.empty() ? QJsonObject() : QJsonDocument::fromJson(found.back().body).object();
    }

    TempHome home;
    Options::Scoped opts;
    qmfake::FakeServer server;
    std::unique_ptr<dao::EngineDAO> dao;
    std::vector<std::unique_ptr<Remote>> remotes;
};

} // namespace qferrow::testing
