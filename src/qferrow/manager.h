// The one application object: it owns the bound accounts' engines, the
// manager database and the services that engines reach through it (home
// folder, device id, account database paths, the proxy, the OS integration,
// the analytics tracker, the server-configuration poller, the auto-locker).
// Lives on the user-interface thread. Loading the accounts of the database
// and binding new ones are added by the application core.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "qferrow/constants.h"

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

    // ----- run state, context actions, sync status (manager_context.cpp)
    // Whether start() ran.
    bool is_started() const { return m_started.load(); }
    // Whether any loaded account is synchronising.
    bool is_syncing() const;
    // The "qferrowroot" attribute of the nearest folder, from `path` upwards,
    // that has one; empty when none has.
    QString get_root_id(const QString& path) const;
    // The file-manager context actions on a synchronised path; an unmanaged
    // path is logged, never raised.
    void ctx_access_online(const QString& path);
    // The address copied to the clipboard; empty when the path is not
    // managed or the clipboard could not be written (both logged).
    QString ctx_copy_share_link(const QString& path);
    void ctx_edit_metadata(const QString& path);
    // The states of the folder's children to the file-manager extension.
    void send_sync_status(const QString& path);
    // True once a first server configuration was applied, waiting up to
    // `timeout` seconds for it (the calling thread blocks).
    bool wait_for_server_config(int timeout = 10);

Q_SIGNALS:
    void directEdit(const QString& server_url, const QString& doc_id, const QString& user,
        const QString& download_url);
    void restartNeeded();
    void directTransferStats(bool folderish, qint64 size);

private:
    void on_restart_needed();

    // ----- manager_context.cpp
    // "VERSION" in the `qmferrow_home` folder: the version and a line feed.
    // Packaged builds write it at start.
    void write_version_file();
    friend class ManagerTestAccess;
    std::atomic<bool> m_started { false }; // start() sets it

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
