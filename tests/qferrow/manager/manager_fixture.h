// A temporary user home with its options table and a fake server, in which
// tests build managers (one at a time, or one after the other to see what a
// restart restores):
//     ManagerHome h;
//     Manager& m = h.manager();
//     m.bind_server(h.folder("Sync"), h.server().url(), "Administrator", "Administrator");
//     Manager& again = h.restart();
#pragma once

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "fakeserver/fake_server.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "support/temp_home.h"

namespace qferrow::testing {

class ManagerHome
{
public:
    static constexpr char USER[] = "Administrator";

    explicit ManagerHome(Options::Environment environment = {}, qmfake::Options server_options = {})
        : m_options(with_home(std::move(environment), m_home))
        , m_server(with_users(std::move(server_options)))
    { }

    ~ManagerHome()
    {
        close();
        quarmo::close_idle_connections();
        m_server.stop();
    }

    // The manager on the application home, built on first use.
    Manager& manager()
    {
        if (!m_manager)
            m_manager = std::make_unique<Manager>(app_home(), m_manager_options);
        return *m_manager;
    }

    // The next run: the current manager is stopped and destroyed first.
    Manager& restart()
    {
        close();
        return manager();
    }

    void close()
    {
        if (!m_manager)
            return;
        m_manager->stop();
        m_manager.reset();
        // Engines handed to the event loop for deletion go now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Engines built by the managers from now on.
    void set_engine_options(std::function<EngineOptions()> make)
    {
        m_manager_options.engine_factory = [make](Manager& manager, const EngineDef& definition,
                                               const std::optional<Binder>& binder) {
            return std::make_unique<Engine>(manager, definition, binder, make());
        };
    }

    // A new account in that folder: USER for the first, then "Administrator2",
    // "Administrator3"...: a user already bound on a server is refused.
    Engine& bind(const QString& folder_name = QStringLiteral("Sync"), bool start = false)
    {
        QString user = QString::fromLatin1(USER);
        for (int n = 2; bound(user); ++n)
            user = QString::fromLatin1(USER) + QString::number(n);
        return manager().bind_server(
            folder(folder_name), m_server.url(), user, user, std::nullopt, std::nullopt, start);
    }

    QString app_home() const { return m_home.file(QStringLiteral(".quarmo-ferrow")); }
    QString folder(const QString& name) const { return m_home.file(name); }
    // The files of the application home whose names start with `prefix`.
    QStringList home_files(const QString& prefix) const
    {
        return QDir(app_home()).entryList({ prefix + QLatin1Char('*') }, QDir::Files);
    }
    qmfake::FakeServer& server() { return m_server; }
    const TempHome& home() const { return m_home; }

private:
    bool bound(const QString& user)
    {
        for (const auto& engine : manager().engine_list()) {
            if (engine->remote_user() == user)
                return true;
        }
        return false;
    }
    static qmfake::Options with_users(qmfake::Options options)
    {
        for (int n = 2; n <= 9; ++n) {
            const QString user = QString::fromLatin1(USER) + QString::number(n);
            options.users.emplace_back(user, user);
        }
        return options;
    }
    static Options::Environment with_home(Options::Environment environment, const TempHome& home)
    {
        environment.home = home.path();
        QDir().mkpath(home.file(QStringLiteral(".quarmo-ferrow")));
        return environment;
    }

    TempHome m_home;
    Options::Scoped m_options;
    qmfake::FakeServer m_server;
    ManagerOptions m_manager_options;
    std::unique_ptr<Manager> m_manager;
};

} // namespace qferrow::testing
