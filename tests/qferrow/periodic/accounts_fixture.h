// A manager in a temporary home with accounts bound to fake servers over real
// HTTP, one server per account, for the periodic workers' tests:
//     Accounts a;
//     Engine& first = a.bind(a.server(0), "aaaa");
#pragma once

#include <deque>
#include <memory>

#include <QDir>

#include "fakeserver/fake_server.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "support/temp_home.h"

namespace qferrow::testing {

class Accounts
{
public:
    static constexpr char USER[] = "Administrator";

    Accounts()
        : m_options(environment(m_home))
    {
        m_manager = std::make_unique<Manager>();
    }

    ~Accounts()
    {
        for (const auto& [uid, engine] : m_manager->engines()) {
            if (engine->is_started())
                engine->stop();
        }
        m_manager.reset();
        quarmo::close_idle_connections();
        for (auto& server : m_servers)
            server->stop();
    }

    // The i-th server, started on first use.
    qmfake::FakeServer& server(size_t index)
    {
        while (m_servers.size() <= index)
            m_servers.push_back(std::make_unique<qmfake::FakeServer>());
        return *m_servers[index];
    }

    // Binds an account of `server` under `uid`; the engines keep their binding order.
    Engine& bind(qmfake::FakeServer& server, const QString& uid, EngineOptions engine_options = {})
    {
        const QString folder = m_home.file(QStringLiteral("Ferrow ") + uid);
        const EngineDef definition { folder, QStringLiteral("QMFERROW"), uid, uid };
        Binder binder(
            QString::fromLatin1(USER), QString::fromLatin1(USER), std::nullopt, server.url());
        return m_manager->add_engine(
            std::make_unique<Engine>(*m_manager, definition, binder, std::move(engine_options)));
    }

    Manager& manager() const { return *m_manager; }
    const TempHome& home() const { return m_home; }
    QString app_home() const { return m_home.file(QStringLiteral(".quarmo-ferrow")); }

private:
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        QDir().mkpath(home.file(QStringLiteral(".quarmo-ferrow")));
        return env;
    }

    TempHome m_home;
    Options::Scoped m_options;
    std::deque<std::unique_ptr<qmfake::FakeServer>> m_servers;
    std::unique_ptr<Manager> m_manager;
};

} // namespace qferrow::testing
