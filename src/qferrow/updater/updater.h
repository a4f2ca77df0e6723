// The updater: polls the update site's versions file, decides a status and a
// target version for the running client, and, when automatic update is
// allowed, fetches the installer, checks its digest and hands it to the
// running OS's installer (linux.h, darwin.h, windows.h).
//
// Update traffic is HTTPS only, always verified against the system store or
// `ca_bundle`. Polls, `refresh_status` and `update` all run on the updater's
// own thread, one at a time; the state they change is read from any thread.
// An installation never starts anything itself: it records the program to
// start (relaunch()), which main() starts once the manager has stopped and
// the PID file is gone, so that the new version finds no running instance.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <QString>
#include <QStringList>

#include "qferrow/engine/workers.h"
#include "qferrow/updater/constants.h"
#include "qferrow/updater/utils.h"

namespace qferrow {

class Manager;

// A program and its arguments, started detached, never through a shell.
struct Relaunch
{
    QString program;
    QStringList arguments;
};

// The process-wide relaunch that main() starts at the very end; the last
// installation wins.
void set_pending_relaunch(const Relaunch& relaunch);
std::optional<Relaunch> take_pending_relaunch();
// main()'s last step, once the manager has stopped: the pending relaunch, if
// any, started detached; false when it could not be started.
bool start_pending_relaunch();

// The arguments the program was started with, without its name: main()
// records them, since the application object only ever sees its own name.
void set_start_arguments(const QStringList& arguments);
// This program again, with the arguments it was started with: the running
// AppImage (`APPIMAGE`) when there is one, since the binary inside its mount
// goes away with this process; else this program's own file.
Relaunch restart_of_this_program();

class BaseUpdater : public PollWorker
{
    Q_OBJECT

public:
    static constexpr qint64 CHUNK_SIZE = 8192;
    static constexpr qint64 READ_SIZE = 1024 * 1024;
    // The installer's disk writes start every so many bytes received.
    static constexpr qint64 WRITEBACK_STEP = 8 * 1024 * 1024;
    // The versions file is small: a site that does not answer within this
    // long is unavailable.
    static constexpr double VERSIONS_TIMEOUT = 30.0;
    // Download progress stops here; the installers take it on.
    static constexpr double DOWNLOAD_PROGRESS_CAP = 70.0;

    // `installer_kind` is the key under "checksum"; `installer_pattern` holds
    // "{version}" where the version goes.
    BaseUpdater(Manager& manager, const QString& installer_kind, const QString& installer_pattern);
    ~BaseUpdater() override;

    Manager& manager() const { return m_manager; }

    // State, safe to read from any thread.
    QString status() const;
    QString version() const;
    QString available_version() const;
    double progress() const;
    Versions versions() const;
    bool is_updating() const { return status() == QLatin1String(UPDATE_STATUS_UPDATING); }

    QString update_site() const; // without a trailing "/"
    const QString& installer_kind() const { return m_installer_kind; }
    QString installer_name(const QString& version) const;

    // Whether polls run: false while automatic update is DISABLED.
    bool enable() const override;
    bool can_update() const;
    // Why this build does not look for updates, so that no status is shown
    // as if it did: "not_packaged", "switched_off" (the feature) or
    // "no_check_delay" (update_check_delay 0, not centrally forced); the
    // platforms add theirs. Empty when it does.
    virtual QString not_checked_reason() const;
    // Whether a poll has asked the update site at least once.
    bool checked() const { return m_checked.load(); }
    // The server version of the first account that has a server client.
    std::optional<QString> server_ver() const;
    // The version's "type", empty when it is not listed.
    QString get_version_channel(const QString& version) const;
    // What the last installation asked main() to start.
    std::optional<Relaunch> relaunch() const;

    // One poll, on the calling thread; false when skipped or the site was unavailable.
    bool poll() override;

    // The versions file, read and kept; UpdateError when it cannot be.
    Versions fetch_versions();
    // Fetches that version's installer into download_folder() and checks its
    // digest; the path of the checked file. The file is gone on any failure.
    QString download(const QString& version);
    // UpdateIntegrityError when the file's digest is not the listed one.
    void check_validity(const QString& version, const QString& filename) const;

    // The work itself, on the calling thread (the updater's thread, or a test).
    void refresh_status_now();
    void update_now(const QString& version);
    void force_downgrade_now();

public Q_SLOTS:
    // Queued to the updater's thread: callers never wait for the network.
    void refresh_status();
    void update(const QString& version);
    void force_downgrade();

Q_SIGNALS:
    void appUpdated();
    void updateAvailable();
    void updateProgress(int percent);
    void serverIncompatible();
    void wrongChannel();
    void noSpaceLeftOnDevice();

protected:
    // Installs the checked installer at `filename`; records the relaunch
    // (record_relaunch) and emits appUpdated once the new version is ready.
    virtual void install(const QString& filename) = 0;
    // The folder that receives the download: private to the user (0700) and,
    // where the installer is moved afterwards, on the same file system.
    // Removed after the update; OSError when it cannot be made.
    virtual QString make_download_folder();

    void set_status(const QString& status, const QString& version = {}, double progress = 0);
    void set_progress(double progress);
    void record_relaunch(const Relaunch& relaunch);

private:
    // Runs `work` on the updater's thread, its errors logged there.
    void queue(std::function<void()> work);
    void get_update_status();
    void handle_status();
    void do_update(const QString& version);
    bool is_failed(const QString& version) const;
    QString fetch_installer(const QString& version, const QString& folder);

    Manager& m_manager;
    const QString m_installer_kind;
    const QString m_installer_pattern;

    mutable std::mutex m_state_mutex; // the fields below
    QString m_status = QString::fromLatin1(UPDATE_STATUS_UP_TO_DATE);
    QString m_version;
    QString m_available_version;
    double m_progress = 0;
    Versions m_versions;
    std::optional<Relaunch> m_relaunch;
    std::set<QString> m_failed; // integrity failures of this run

    std::atomic<bool> m_poll_in_progress { false };
    std::atomic<bool> m_checked { false };
    std::mutex m_work_mutex; // one poll or update at a time
};

// The updater of the running OS.
std::unique_ptr<BaseUpdater> make_updater(Manager& manager);

} // namespace qferrow
