// The one application object: it owns the bound accounts' engines, the
// manager database and the services that engines reach through it (home
// folder, device id, account database paths, the proxy, the OS integration,
// the analytics tracker, the server-configuration poller, the auto-locker).
// Lives on the user-interface thread. Loading the accounts of the database
// and binding new ones are added by the application core.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "qferrow/constants.h"
#include "qferrow/objects.h"

namespace qferrow {

namespace dao {
class ManagerDAO;
}

class AbstractOSIntegration;
class Engine;
class ProcessAutoLockerWorker;
class Proxy;
class ServerOptionsUpdater;
class Tracker;

class Manager : public QObject
{
    Q_OBJECT

public:
    // `home`: the application home; empty: the `qmferrow_home` option. Created.
    explicit Manager(const QString& home = {}, QObject* parent = nullptr);
    ~Manager() override;

    const QString& home() const { return m_home; }
    QString version() const;
    // 32 hexadecimal digits, made from a time-based UUID on first use and stored.
    QString device_id() const;

    // home/"qferrow_{uid}.db".
    QString get_engine_db(const QString& uid) const;
    // The account database and its "-shm" and "-wal" files; a missing file is
    // no error, other errors are logged and the next file is still tried.
    void remove_engine_dbs(const QString& uid) const;
    void update_engine_path(const QString& uid, const QString& path);
    DelAction get_deletion_behavior() const;
    // OSError for a full disk; NoAssociatedSoftware when no program is associated.
    void open_local_file(const QString& path, bool select = false);
    // ValueError when the file is not managed or no loaded engine owns it.
    QString get_metadata_infos(const QString& path, bool edit = false) const;

    std::shared_ptr<const Proxy> proxy() const { return m_proxy; }
    // Applies and saves the proxy only when every engine's server accepts it.
    bool set_proxy(const std::shared_ptr<const Proxy>& proxy);

    dao::ManagerDAO& dao() const { return *m_dao; }
    AbstractOSIntegration& osi() const { return *m_osi; }
    Tracker& tracker() const { return *m_tracker; }
    ServerOptionsUpdater& server_config_updater() const { return *m_server_config_updater; }
    ProcessAutoLockerWorker& autolock_service() const { return *m_autolock_service; }

    // ----- loaded engines, by uid
    const std::map<QString, std::unique_ptr<Engine>>& engines() const { return m_engines; }
    Engine* get_engine(const QString& uid) const;
    Engine& add_engine(std::unique_ptr<Engine> engine);
    // The engine leaves the manager (stopped by its caller); none for an unknown uid.
    std::unique_ptr<Engine> take_engine(const QString& uid);

    bool restart_needed() const { return m_restart_needed; }

    // ----- minimal command-line surface (to be replaced by the full manager)
    // Reads the stored accounts into engines().
    void load();
    // Binds an account: the Engines row, then the engine (which checks the
    // folder and, with check_credentials, the login); a failure leaves no row
    // and no database file.
    Engine& bind_server(const QString& local_folder, const QString& url, const QString& username,
        const QString& password = {}, const std::optional<Token>& token = std::nullopt,
        const std::optional<QString>& name = std::nullopt, bool start_engine = true,
        bool check_credentials = true);
    // Removes an account; an unknown uid does nothing.
    void unbind_engine(const QString& uid, bool purge = false);
    void start();
    void stop();
    QObject* application() const { return m_application; }
    void set_application(QObject* application) { m_application = application; }
    void ctx_access_online(const QString& path);
    QString ctx_copy_share_link(const QString& path);
    void ctx_edit_metadata(const QString& path);

Q_SIGNALS:
    void started();
    void stopped();
    void directEdit(const QString& server_url, const QString& doc_id, const QString& user,
        const QString& download_url);
    void restartNeeded();
    void directTransferStats(bool folderish, qint64 size);

private:
    void on_restart_needed();
    // The database could not be migrated: the version is recorded as broken
    // and the process ends with 0 (SystemExit).
    [[noreturn]] void handle_failed_migration();
    QObject* m_application = nullptr;

    QString m_home;
    std::unique_ptr<dao::ManagerDAO> m_dao;
    std::unique_ptr<AbstractOSIntegration> m_osi;
    std::shared_ptr<const Proxy> m_proxy;
    std::unique_ptr<Tracker> m_tracker;
    std::unique_ptr<ServerOptionsUpdater> m_server_config_updater;
    std::unique_ptr<ProcessAutoLockerWorker> m_autolock_service;
    std::map<QString, std::unique_ptr<Engine>> m_engines;
    bool m_restart_needed = false;
};

} // namespace qferrow
