// An engine bound to the fake server in a temporary home, for the engine's
// story tests:
//     EngineFixture f;
//     f.engine().start();
//     f.remote_server().create_file("/default-domain/workspaces/ws/a.txt", "x");
// Tests that use it link qmfake and PkgConfig::HTTPLIB.
#pragma once

#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include "fakeserver/fake_server.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "support/temp_home.h"
#include "support/trees.h"

namespace qferrow::testing {

class EngineFixture
{
public:
    static constexpr char USER[] = "Administrator";
    static constexpr char UID[] = "0123456789abcdef0123456789abcdef";

    explicit EngineFixture(qmfake::Options server_options = {})
        : m_options(environment(m_home))
        , m_server(std::move(server_options))
    {
        m_manager = std::make_unique<Manager>();
    }

    ~EngineFixture()
    {
        if (m_manager) {
            for (const auto& [uid, engine] : m_manager->engines()) {
                if (engine->is_started())
                    engine->stop();
            }
        }
        m_manager.reset();
        // The server stops at once only when no kept-alive connection waits on it.
        quarmo::close_idle_connections();
        m_server.stop();
    }

    // Binds the account with a password (the default) and keeps the engine;
    // `user` must be one of the server's users.
    Engine& bind(EngineOptions engine_options = {}, const QString& password = USER,
        const QString& user = USER)
    {
        Binder binder(user, password, std::nullopt, m_server.url());
        auto engine
            = std::make_unique<Engine>(*m_manager, definition(), binder, std::move(engine_options));
        return m_manager->add_engine(std::move(engine));
    }

    // The account as the next run loads it (the current engine goes first).
    Engine& reload(EngineOptions engine_options = {})
    {
        if (auto old = m_manager->take_engine(QString::fromLatin1(UID)); old && old->is_started())
            old->stop();
        auto engine = std::make_unique<Engine>(
            *m_manager, definition(), std::nullopt, std::move(engine_options));
        return m_manager->add_engine(std::move(engine));
    }

    EngineDef definition() const
    {
        return { local_folder(), QStringLiteral("QMFERROW"), QString::fromLatin1(UID),
            QStringLiteral("fake") };
    }

    // Trees compared by story tests (support/trees.h).
    using Tree = testing::Tree;
    Tree local_tree(const QString& sub = {}) const
    {
        return local_tree_of(QDir(local_folder()).filePath(sub));
    }
    Tree remote_tree(const QString& root) const { return remote_tree_of(m_server, root); }

    // Runs the event loop until the engine's queues are empty and no
    // processor works, several checks in a row; false on time-out.
    bool sync_until_idle(int timeout_ms = 30000)
    {
        QDeadlineTimer deadline(timeout_ms);
        int quiet = 0;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(20);
            auto& queue = engine().queue_manager();
            quiet = queue.get_overall_size() == 0 && !queue.is_active() ? quiet + 1 : 0;
            if (quiet >= 10)
                return true;
        }
        return false;
    }

    Engine& engine() const { return *m_manager->get_engine(QString::fromLatin1(UID)); }
    Manager& manager() const { return *m_manager; }
    qmfake::FakeServer& remote_server() { return m_server; }
    const TempHome& home() const { return m_home; }
    QString local_folder() const { return m_home.file(m_folder_name); }
    // The local folder's name in the home, before bind().
    void set_local_folder_name(const QString& name) { m_folder_name = name; }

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
    qmfake::FakeServer m_server;
    std::unique_ptr<Manager> m_manager;
    QString m_folder_name = QStringLiteral("Quarmo Ferrow");
};

} // namespace qferrow::testing
