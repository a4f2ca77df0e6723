/*
 * Decides whether another version should be installed, then downloads, checks and installs it, on
 * a worker that polls at an interval. A poll fetches the versions file, derives a status and a
 * target version from it, and acts on them, which may lead to do_update(). refresh_status(),
 * update() and force_downgrade() only queue their work to the worker's event loop. m_work_mutex
 * lets one poll, update or downgrade run at a time, while m_state_mutex guards the fields that the
 * getters copy. The platform's install() records a relaunch for the whole process, which
 * start_pending_relaunch() takes and starts.
 */
#include "qferrow/updater/updater.h"

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/commandline.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"
#include "qferrow/updater/darwin.h"
#include "qferrow/updater/linux.h"
#include "qferrow/updater/windows.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.updater");

std::mutex s_relaunch_mutex;
std::optional<Relaunch> s_relaunch;
QStringList s_start_arguments;

int poll_interval()
{
    const qint64 delay = options().get_int(QStringLiteral("update_check_delay"));
    // Bounded to 0 up to 86400 seconds, one day, so the cast to int cannot overflow; a negative
    // option counts as 0.
    return static_cast<int>(qBound<qint64>(0, delay, 24 * 60 * 60));
}

// Update traffic is checked against the system store or the user's bundle,
// never switched off: an installer is code that will run.
quarmo::Verify update_verify()
{
    const QString bundle = options().get_text(QStringLiteral("ca_bundle"));
    return bundle.isEmpty() ? quarmo::Verify(true) : quarmo::Verify(bundle);
}

QString cannot_get(const QString& url, const QString& cause)
{
    return QStringLiteral("Impossible to get %1: %2").arg(repr(url), cause);
}

void require_https(const QString& url)
{
    // An address without a scheme is refused too, as its scheme compares as empty text. Callers
    // run this before they send a request or make a folder.
    if (QUrl(url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        throw UpdateError(cannot_get(url, QStringLiteral("the update site must use HTTPS")));
}

bool force_latest()
{
    return qgetenv("FORCE_USE_LATEST_VERSION") == "1";
}

// Writes all of `data`; OSError with the system's error number otherwise.
void write_all(int fd, const char* data, qint64 size, const QString& path)
{
    // write may take only part of the data, so the pointer and the remaining size move by what was
    // accepted: of 100 bytes with 60 written, the next turn offers the last 40. A call interrupted
    // by a signal is repeated.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw OSError(errno, QStringLiteral("Cannot write the installer"), path);
        }
        data += written;
        size -= written;
    }
}

// Starts the disk writes of what the download wrote since `from`, without
// waiting for them: the final fsync then finds most of the installer on the
// disk already instead of writing it all at the end.
void start_writeback(int fd, qint64 from, qint64 to)
{
#ifdef __linux__
    // An empty range is skipped because a length of 0 would mean up to the end of the file. The
    // result is ignored: this is only a head start, and the fsync in fetch_installer() reports
    // disk errors.
    if (to > from)
        ::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(fd)
    Q_UNUSED(from)
    Q_UNUSED(to)
#endif
}

// Writes the installer's blocks to its file and hashes them on a thread of
// its own, so that the disk and the digest overlap the network instead of
// following it. It holds a few blocks at most: the reader waits for room.
class InstallerWriter
{
public:
    InstallerWriter(int fd, QString path, quarmo::Hasher hasher)
        : m_fd(fd)
        , m_path(std::move(path))
        , m_hasher(std::move(hasher))
        , m_thread([this] { run(); })
    { }
    ~InstallerWriter() { stop(); }

    // Queues a block; the writer's error, if it has failed.
    void put(QByteArray block)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait also ends on an error, since a failed writer takes no more blocks and room
        // would never come. The error stays set, so each later call throws it again.
        m_room.wait(lock, [this] { return m_blocks.size() < MAX_BLOCKS || m_error; });
        if (m_error)
            std::rethrow_exception(m_error);
        m_blocks.push_back(std::move(block));
        m_ready.notify_one();
    }

    // Waits for every block to be written and hashed; the digest. The
    // writer's error, if it has failed.
    QString finish()
    {
        // Once the thread is joined, the error and the digest can be read without the lock, as
        // nothing else touches them any more.
        stop();
        if (m_error)
            std::rethrow_exception(m_error);
        return m_hasher.hexdigest();
    }

private:
    static constexpr size_t MAX_BLOCKS = 4;

    void stop()
    {
        {
            // Setting the flag under the mutex keeps the writer from missing the wake-up between
            // its test and its wait. A second call, from the destructor after finish(), finds
            // nothing to join.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
            m_ready.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

    void run()
    {
        qint64 written = 0;
        qint64 written_back = 0;
        for (;;) {
            QByteArray block;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_blocks.empty() || m_closed; });
                // An empty queue at this point means closed: blocks queued before stop() are still
                // written and hashed, even when the destructor does the closing.
                if (m_blocks.empty())
                    return;
                block = std::move(m_blocks.front());
                m_blocks.pop_front();
                m_room.notify_one();
            }
            try {
                // Done outside the lock, so that the reader can queue the next block during a slow
                // write.
                write_all(m_fd, block.constData(), block.size(), m_path);
                m_hasher.update(block);
                written += block.size();
                if (written - written_back >= BaseUpdater::WRITEBACK_STEP) {
                    start_writeback(m_fd, written_back, written);
                    written_back = written;
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The exception is carried to the reader's thread, where put() or finish() throws
                // it. Leaving the thread function with it would end the process.
                m_error = std::current_exception();
                m_blocks.clear();
                m_room.notify_one();
                return;
            }
        }
    }

    const int m_fd;
    const QString m_path;
    quarmo::Hasher m_hasher;
    std::mutex m_mutex;
    std::condition_variable m_ready; // a block or the end
    std::condition_variable m_room; // room for a block, or an error
    std::deque<QByteArray> m_blocks;
    bool m_closed = false;
    std::exception_ptr m_error;
    std::thread m_thread; // last: starts once the rest is set
};

void remove_download(const QString& path)
{
    // The path is empty when download() threw, and it has then cleaned up by itself. rmdir takes
    // only an empty folder, so the installer goes first; if install() has moved it away, that
    // removal fails quietly and the folder still goes.
    if (path.isEmpty())
        return;
    QFile::remove(path);
    QDir().rmdir(QFileInfo(path).absolutePath());
}

} // namespace

void set_pending_relaunch(const Relaunch& relaunch)
{
    std::lock_guard<std::mutex> guard(s_relaunch_mutex);
    s_relaunch = relaunch;
}

std::optional<Relaunch> take_pending_relaunch()
{
    std::lock_guard<std::mutex> guard(s_relaunch_mutex);
    std::optional<Relaunch> out = std::move(s_relaunch);
    // A moved-from optional still counts as filled, so it is emptied explicitly; otherwise the
    // next call would return a hollow relaunch.
    s_relaunch.reset();
    return out;
}

// True also when nothing was pending. The relaunch is taken before the start is tried, so a second
// call does not repeat a failed start.
bool start_pending_relaunch()
{
    const auto relaunch = take_pending_relaunch();
    if (!relaunch)
        return true;
    log->info("Starting {} {}", u8(repr(relaunch->program)),
        u8(mask_arguments(relaunch->arguments).join(QLatin1Char(' '))));
    if (QProcess::startDetached(relaunch->program, relaunch->arguments))
        return true;
    log->error("Cannot start {}", u8(repr(relaunch->program)));
    return false;
}

void set_start_arguments(const QStringList& arguments)
{
    std::lock_guard<std::mutex> guard(s_relaunch_mutex);
    s_start_arguments = arguments;
}

Relaunch restart_of_this_program()
{
    QStringList arguments;
    {
        std::lock_guard<std::mutex> guard(s_relaunch_mutex);
        arguments = s_start_arguments;
    }
    // Inside an AppImage the executable's own path lies in a temporary mount that goes away with
    // the process, so the image file is started instead. If APPIMAGE names no file, the
    // executable's path is used.
    const QString appimage = qEnvironmentVariable("APPIMAGE");
    if (LINUX && !appimage.isEmpty() && QFileInfo(appimage).isFile())
        return { appimage, arguments };
    return { QCoreApplication::applicationFilePath(), arguments };
}

BaseUpdater::BaseUpdater(
    Manager& manager, const QString& installer_kind, const QString& installer_pattern)
    : PollWorker(poll_interval(), QStringLiteral("Updater"))
    , m_manager(manager)
    , m_installer_kind(installer_kind)
    , m_installer_pattern(installer_pattern)
{ }

BaseUpdater::~BaseUpdater()
{
    // The platform classes already stop the thread in their own destructors, because by this point
    // a virtual call to install() would no longer reach them.
    stop();
}

// ----------------------------------------------------------------- state

QString BaseUpdater::status() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_status;
}

QString BaseUpdater::version() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_version;
}

QString BaseUpdater::available_version() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_available_version;
}

double BaseUpdater::progress() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_progress;
}

Versions BaseUpdater::versions() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_versions;
}

std::optional<Relaunch> BaseUpdater::relaunch() const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_relaunch;
}

bool BaseUpdater::is_failed(const QString& version) const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_failed.count(version) > 0;
}

void BaseUpdater::set_status(const QString& status, const QString& version, double progress)
{
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_status = status;
        m_version = version;
    }
    // Called after the lock is released: set_progress() takes the same mutex, which is not
    // recursive, and then emits a signal whose slots may call the getters.
    set_progress(progress);
}

void BaseUpdater::set_progress(double progress)
{
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_progress = progress;
    }
    Q_EMIT updateProgress(static_cast<int>(progress));
}

void BaseUpdater::record_relaunch(const Relaunch& relaunch)
{
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_relaunch = relaunch;
    }
    // The member answers relaunch(), while this process-wide copy outlives the updater and is the
    // one that gets started.
    set_pending_relaunch(relaunch);
    log->info("The new version starts once the application has quit: {} {}",
        u8(repr(relaunch.program)), u8(relaunch.arguments.join(QLatin1Char(' '))));
}

QString BaseUpdater::update_site() const
{
    QString site = options().get_text(QStringLiteral("update_site_url"));
    // Addresses are built as site, slash and name, so "updates//" is cut to "updates". An empty
    // site yields an address without a scheme, which require_https() refuses.
    while (site.endsWith(QLatin1Char('/')))
        site.chop(1);
    return site;
}

QString BaseUpdater::installer_name(const QString& version) const
{
    // QString::replace works in place, hence the copy. "quarmo-ferrow-{version}.dmg" with 5.2.1
    // gives "quarmo-ferrow-5.2.1.dmg".
    QString name = m_installer_pattern;
    return name.replace(QLatin1String("{version}"), version);
}

// ----------------------------------------------------------------- properties

bool BaseUpdater::enable() const
{
    // A forced update needs polls, so an interval of 0 or less is raised to 3600 seconds, while a
    // positive one is left alone. Asking this can therefore change the poll loop.
    const AutoUpdateState state = auto_updates_state();
    if (state == AutoUpdateState::DISABLED)
        return false;
    // The interval is an atomic of the poll loop: raising it is no change of this object.
    if (state == AutoUpdateState::FORCED && check_interval() <= 0)
        const_cast<BaseUpdater*>(this)->set_check_interval(3600);
    return true;
}

bool BaseUpdater::can_update() const
{
    // The order decides: the environment override wins even before a server configuration was
    // retrieved, then a forced or disabled state settles it, and the manager's own setting counts
    // only in the state ENABLED.
    if (force_latest())
        return true;
    if (m_manager.server_config_updater().first_run()) {
        log->warn("No server configuration retrieved => no update allowed yet.");
        return false;
    }
    const AutoUpdateState state = auto_updates_state();
    if (state == AutoUpdateState::FORCED)
        return true;
    if (state == AutoUpdateState::DISABLED)
        return false;
    return m_manager.get_auto_update();
}

QString BaseUpdater::not_checked_reason() const
{
    if (!options().get_bool(QStringLiteral("is_frozen")))
        return QStringLiteral("not_packaged");
    if (!feature().auto_update())
        return QStringLiteral("switched_off");
    if (auto_updates_state() == AutoUpdateState::DISABLED)
        return QStringLiteral("no_check_delay");
    return {};
}

std::optional<QString> BaseUpdater::server_ver() const
{
    // The first engine that has a remote speaks for all of them; engines without one are passed
    // over.
    for (const auto& engine : m_manager.engine_list()) {
        if (Remote* remote = engine->remote())
            return remote->client().server_version();
    }
    return std::nullopt;
}

QString BaseUpdater::get_version_channel(const QString& version) const
{
    std::lock_guard<std::mutex> guard(m_state_mutex);
    if (const VersionEntry* entry = m_versions.find(version))
        return entry->type;
    log->debug("No version {} in the versions file", u8(repr(version)));
    return {};
}

// ----------------------------------------------------------------- poll

bool BaseUpdater::poll()
{
    if (!feature().auto_update()) {
        log->debug("Automatic update is off: no poll");
        return false;
    }
    // Each way out after this exchange has to clear the flag again, or no later poll would run.
    if (m_poll_in_progress.exchange(true))
        return false;
    // Only tried, not waited for: a running update or downgrade makes this poll return false at
    // once. The lock is held through handle_status(), which is why do_update() takes none itself.
    std::unique_lock<std::mutex> work(m_work_mutex, std::try_to_lock);
    if (!work.owns_lock()) {
        m_poll_in_progress.store(false);
        return false;
    }
    bool result = false;
    try {
        if (!is_updating()) {
            get_update_status();
            m_checked.store(true);
            handle_status();
        }
        result = status() != QLatin1String(UPDATE_STATUS_UNAVAILABLE_SITE);
    } catch (const ThreadInterrupt&) {
        m_poll_in_progress.store(false);
        throw;
    } catch (const std::exception& error) {
        // A failure of one poll must not end the loop: the next one tries again.
        log->error("Update poll failed: {}", error.what());
        // An update broken off by an unexpected failure must not keep the status at updating, or
        // the next poll would skip its work.
        if (is_updating())
            set_status(QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), version());
    }
    m_poll_in_progress.store(false);
    return result;
}

void BaseUpdater::get_update_status()
{
    QString status;
    QString version;
    bool fetched = true;
    try {
        // A failed fetch becomes the status unavailable_site. With the version left empty, the
        // steps below then only record that status.
        fetch_versions();
    } catch (const UpdateError& error) {
        log->warn("{}", error.what());
        status = QString::fromLatin1(UPDATE_STATUS_UNAVAILABLE_SITE);
        fetched = false;
    }
    const Versions current = versions();
    if (fetched && force_latest()) {
        // The override ignores channel, server and login kinds and takes the highest version in
        // PEP 440 order, where 5.10.0 comes after 5.9.0 although it sorts before it as text.
        QString latest;
        for (const VersionEntry& entry : current.entries) {
            if (latest.isEmpty() || pep440_compare(entry.key, latest) > 0)
                latest = entry.key;
        }
        if (latest.isEmpty())
            return;
        if (quarmo::version_lt(m_manager.version(), latest)) {
            {
                std::lock_guard<std::mutex> guard(m_state_mutex);
                m_available_version = latest;
            }
            set_status(QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), latest);
        } else {
            log->info("FORCE_USE_LATEST_VERSION: the latest version {} is not newer than {}",
                u8(repr(latest)), u8(repr(m_manager.version())));
        }
        return;
    }
    if (fetched) {
        // The login kinds of all accounts are combined as flags: one server with OLD (1) and one
        // with NEW (2) give 3. Without accounts it stays NONE.
        Login login = Login::NONE;
        for (const auto& engine : m_manager.engine_list())
            login |= m_manager.get_server_login_type(engine->server_url(), false);
        const QString channel = m_manager.get_update_channel();
        const std::optional<QString> server = server_ver();
        log->info("Getting update status for version {} (channel {}, server {}, login kinds {})",
            u8(repr(m_manager.version())), u8(repr(channel)), u8(server.value_or("None")),
            static_cast<unsigned>(login));
        std::tie(status, version)
            = qferrow::get_update_status(m_manager.version(), current, channel, server, login);
    }
    if (!version.isEmpty()) {
        {
            std::lock_guard<std::mutex> guard(m_state_mutex);
            m_available_version = version;
        }
        // The version is already published as available at this point. Without a digest for this
        // platform's kind of installer the method stops, and the earlier status stands.
        const VersionEntry* entry = current.find(version);
        if (!entry || entry->digest(m_installer_kind).isEmpty()) {
            log->warn(
                "There is no downloadable file for the version {} on that OS.", u8(repr(version)));
            return;
        }
    }
    if (status.isEmpty()) {
        // The file was read: the site is available again, whatever was decided.
        if (fetched && this->status() == QLatin1String(UPDATE_STATUS_UNAVAILABLE_SITE))
            set_status(QString::fromLatin1(UPDATE_STATUS_UP_TO_DATE));
        return;
    }
    if (!version.isEmpty() && enable() && can_update()) {
        set_status(status, version, 0);
        return;
    }
    // The status is recorded without a target when there is none, or when updating is off or not
    // allowed. handle_status() installs nothing without a version, and no progress signal is sent
    // from here.
    std::lock_guard<std::mutex> guard(m_state_mutex);
    m_status = status;
    m_version.clear();
}

void BaseUpdater::handle_status()
{
    const QString status = this->status();
    const QString version = this->version();
    if (status == QLatin1String(UPDATE_STATUS_UNAVAILABLE_SITE)) {
        log->warn("The update site is unavailable ({})", u8(repr(update_site())));
        return;
    }
    if (status != QLatin1String(UPDATE_STATUS_INCOMPATIBLE_SERVER)
        && status != QLatin1String(UPDATE_STATUS_UPDATE_AVAILABLE)
        && status != QLatin1String(UPDATE_STATUS_WRONG_CHANNEL)) {
        log->info("The application is up to date");
        return;
    }
    // Signalled even when no target was recorded, and never followed by an installation from here.
    if (status == QLatin1String(UPDATE_STATUS_WRONG_CHANNEL)) {
        Q_EMIT wrongChannel();
        return;
    }
    if (version.isEmpty())
        return;
    Q_EMIT updateAvailable();
    if (status == QLatin1String(UPDATE_STATUS_INCOMPATIBLE_SERVER)) {
        Q_EMIT m_manager.restartNeeded();
        Q_EMIT serverIncompatible();
        return;
    }
    // A version whose digest did not match is skipped only here: update_now() does not ask
    // is_failed(), so an explicit request tries it again.
    if (is_failed(version)) {
        log->info("Version {} failed its check earlier: not installed again automatically",
            u8(repr(version)));
        return;
    }
    if (can_update())
        do_update(version);
}

// ----------------------------------------------------------------- queued entries

void BaseUpdater::queue(std::function<void()> work)
{
    // The work runs later in the thread that this object lives in, so the caller returns at once
    // whatever the duration of the work.
    QMetaObject::invokeMethod(
        this,
        [work = std::move(work)] {
            // Nothing may leave through the event loop. A quit asked meanwhile
            // ends the thread at its next interaction step.
            try {
                work();
            } catch (const ThreadInterrupt&) {
            } catch (const std::exception& error) {
                log->error("Update work failed: {}", error.what());
            }
        },
        Qt::QueuedConnection);
}

void BaseUpdater::refresh_status()
{
    queue([this] { refresh_status_now(); });
}

void BaseUpdater::update(const QString& version)
{
    queue([this, version] { update_now(version); });
}

void BaseUpdater::force_downgrade()
{
    queue([this] { force_downgrade_now(); });
}

void BaseUpdater::refresh_status_now()
{
    if (enable())
        poll();
}

// ----------------------------------------------------------------- update

void BaseUpdater::update_now(const QString& version)
{
    std::unique_lock<std::mutex> work(m_work_mutex, std::try_to_lock);
    if (!work.owns_lock()) {
        log->info("An update or a poll is under way: no update to {}", u8(repr(version)));
        return;
    }
    do_update(version);
}

void BaseUpdater::do_update(const QString& version)
{
    // The version becomes part of a file name and of an address, so its form is checked as well as
    // its presence in the last versions file.
    if (!is_safe_version_name(version) || !versions().contains(version)) {
        log->warn(
            "Refusing to update to {}: it is not listed by the update site", u8(repr(version)));
        return;
    }
    log->info("Starting application update process to version {}", u8(repr(version)));
    set_status(QString::fromLatin1(UPDATE_STATUS_UPDATING), version, 10);
    // Each handler below returns to update_available, so that a later poll or request can try
    // again.
    const auto back = [this, &version] {
        set_status(QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), version);
    };
    QString path;
    try {
        path = download(version);
        log->info("Installing {} {}", APP_NAME, u8(version));
        install(path);
    } catch (const ThreadInterrupt&) {
        // The rethrow skips the cleanup at the end of the method, so it is done here.
        remove_download(path);
        back();
        throw;
    } catch (const UpdateIntegrityError& error) {
        log->warn("{}", error.what());
        {
            std::lock_guard<std::mutex> guard(m_state_mutex);
            m_failed.insert(version);
        }
        back();
    } catch (const OSError& error) {
        back();
        if (NO_SPACE_ERRORS().contains(error.errnum())) {
            log->warn("Update failed, no space left on the device: {}", error.what());
            Q_EMIT noSpaceLeftOnDevice();
        } else {
            log->error("Update failed: {}", error.what());
        }
    } catch (const quarmo::ConnectionError& error) {
        back();
        log->warn("Update failed, the connection was lost: {}", error.what());
    } catch (const std::exception& error) {
        back();
        log->error("Update failed: {}", error.what());
    }
    // Reached after success and after the handled failures. On success the status stays at
    // updating, and only what install() left behind is removed.
    remove_download(path);
}

void BaseUpdater::force_downgrade_now()
{
    // Waits for a running poll or update instead of giving up as update_now() does, so the request
    // is not lost.
    std::lock_guard<std::mutex> work(m_work_mutex);
    Versions current;
    try {
        current = fetch_versions();
    } catch (const UpdateError& error) {
        log->warn("{}", error.what());
        set_status(QString::fromLatin1(UPDATE_STATUS_UNAVAILABLE_SITE));
        Q_EMIT serverIncompatible();
        return;
    }
    const QString channel = m_manager.get_update_channel().toLower();
    QString target;
    for (const VersionEntry& entry : current.entries) {
        const QString type = entry.type.toLower();
        // Entries of the current channel and releases qualify, whatever their case; of those,
        // versions below 4 are kept and the highest wins. With 3.1.0, 3.1.1 and 4.0.3 as releases,
        // the target is 3.1.1.
        if (type != channel && type != QLatin1String("release"))
            continue;
        if (!quarmo::version_lt(entry.key, QStringLiteral("4")))
            continue;
        if (target.isEmpty() || pep440_compare(entry.key, target) > 0)
            target = entry.key;
    }
    // Nothing is downloaded here. When no target was found the earlier status stays, but the
    // signal is still sent.
    if (!target.isEmpty())
        set_status(QString::fromLatin1(UPDATE_STATUS_INCOMPATIBLE_SERVER), target);
    Q_EMIT serverIncompatible();
}

// ----------------------------------------------------------------- network

Versions BaseUpdater::fetch_versions()
{
    const QString url = update_site() + QStringLiteral("/versions.yml");
    require_https(url);
    quarmo::HttpRequest request;
    request.url = url;
    request.headers.set("User-Agent", user_agent());
    request.verify = update_verify();
    request.timeout = VERSIONS_TIMEOUT;
    if (const auto proxy = m_manager.proxy())
        request.proxies = proxy->settings(url);
    QByteArray body;
    try {
        quarmo::Response response = quarmo::perform(request);
        if (response.status() >= 400)
            throw UpdateError(cannot_get(
                url, QStringLiteral("HTTP %1 %2").arg(response.status()).arg(response.reason())));
        body = response.content();
    } catch (const quarmo::Error& error) {
        throw UpdateError(cannot_get(url, error.text()));
    }
    Versions versions = parse_versions(body);
    std::lock_guard<std::mutex> guard(m_state_mutex);
    // Stored only after fetching and parsing have succeeded, so an exception from either leaves
    // the previous list in use.
    m_versions = versions;
    return versions;
}

QString BaseUpdater::make_download_folder()
{
    // Made private to the user (0700); the updater removes it.
    QTemporaryDir dir(QDir(QDir::tempPath()).filePath(QStringLiteral("qferrow-update-XXXXXX")));
    if (!dir.isValid())
        throw OSError(EACCES, QStringLiteral("Cannot make the download folder"), dir.errorString());
    // The local object would otherwise delete the folder when this method returns;
    // remove_download() does that later.
    dir.setAutoRemove(false);
    return dir.path();
}

QString BaseUpdater::download(const QString& version)
{
    // The entry points into this copy, which therefore has to live as long as the entry is used.
    // The checks on it come before the folder is made, so a refusal leaves nothing to clean up.
    const Versions current = versions();
    const VersionEntry* entry = current.find(version);
    if (!entry || !is_safe_version_name(version))
        throw UpdateError(QStringLiteral("The version %1 is not listed").arg(repr(version)));
    if (!is_safe_version_name(entry->type))
        throw UpdateError(QStringLiteral("The version %1 has no usable type").arg(repr(version)));
    if (entry->digest(m_installer_kind).isEmpty())
        throw UpdateError(QStringLiteral("There is no downloadable file for the version %1 on "
                                         "that OS.")
                              .arg(repr(version)));
    const QString name = installer_name(version);
    const QString url = update_site() + QLatin1Char('/') + entry->type + QLatin1Char('/') + name;
    require_https(url);
    const QString folder = make_download_folder();
    const QString path = QDir(folder).filePath(name);
    try {
        // The path is handed back only when the digest matches the listed one. On a mismatch, a
        // failed transfer or an interruption, the file and its folder are removed first.
        const QString digest = fetch_installer(version, path);
        const QString expected = entry->digest(m_installer_kind);
        if (digest != expected)
            throw UpdateIntegrityError(path, entry->algo, expected, digest);
    } catch (...) {
        remove_download(path);
        throw;
    }
    return path;
}

// Streams the installer into `path`, hashing it on the way; its digest.
QString BaseUpdater::fetch_installer(const QString& version, const QString& path)
{
    // Copied, because versions() returns a temporary. The version has to be listed, as the result
    // of find() is used without a test; download() has made sure of that.
    const VersionEntry entry = *versions().find(version);
    const QString url = update_site() + QLatin1Char('/') + entry.type + QLatin1Char('/')
        + installer_name(version);
    quarmo::HttpRequest request;
    request.url = url;
    request.headers.set("User-Agent", user_agent());
    request.verify = update_verify();
    request.stream = true;
    if (const auto proxy = m_manager.proxy())
        request.proxies = proxy->settings(url);

    std::optional<quarmo::Hasher> hasher = quarmo::get_digest_hash(entry.algo);
    if (!hasher)
        throw UpdateError(QStringLiteral("The digest %1 is not available").arg(entry.algo));
    quarmo::Response response;
    qint64 size = 0;
    try {
        response = quarmo::perform(request);
        if (response.status() >= 400)
            throw UpdateError(cannot_get(
                url, QStringLiteral("HTTP %1 %2").arg(response.status()).arg(response.reason())));
        size = response.content_length().value_or(0);
    } catch (const quarmo::ConnectionError&) {
        // Passed on unchanged, so that do_update() can tell a lost connection from other failures.
        throw;
    } catch (const quarmo::Error& error) {
        throw UpdateError(cannot_get(url, error.text()));
    }
    // The length is required: the progress divides by it, and the transfer is complete only when
    // exactly that many bytes came.
    if (size <= 0)
        throw UpdateError(cannot_get(url, QStringLiteral("the answer gives no Content-Length")));

    // O_EXCL makes the call fail if something, even a link, already stands at the path, and mode
    // 0600 keeps the file to the user.
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw OSError(errno, QStringLiteral("Cannot create the installer"), path);
    const bool on_own_thread = QThread::currentThread() == thread();
    QString digest;
    try {
        // The writer lives inside the try block, so on an error its destructor joins the thread
        // before the handler closes the descriptor that the thread writes to.
        InstallerWriter writer(fd, path, std::move(*hasher));
        // Progress counts chunks of CHUNK_SIZE: at chunk 0 and every hundredth
        // one it grows by fifty chunks' share of the file. The body is read in
        // larger blocks, which keeps the transfer from pausing at every chunk.
        const double increment = CHUNK_SIZE * 100.0 / static_cast<double>(size);
        // For a file of 1000 chunks the increment is 0.1 and each step adds 5, so ten steps add 50
        // unless the cap is reached. A file of 20 chunks would add 250 in one step, which the cap
        // holds back.
        qint64 received = 0;
        qint64 next_step = 0; // the next chunk that moves the progress
        for (;;) {
            QByteArray data = response.read(READ_SIZE);
            if (data.isEmpty())
                break;
            const qint64 first_chunk = received / CHUNK_SIZE;
            received += data.size();
            if (received > size)
                throw UpdateError(cannot_get(url, QStringLiteral("more bytes than announced")));
            writer.put(std::move(data));
            // The last byte received decides, hence the minus one: a block ending exactly on a
            // boundary does not reach into the next chunk. A first block covering chunks 0 to 249
            // takes steps at 0, 100 and 200 and leaves next_step at 300.
            const qint64 last_chunk = (received - 1) / CHUNK_SIZE;
            int steps = 0;
            for (; next_step <= last_chunk && next_step >= first_chunk; next_step += 100)
                ++steps;
            for (int i = 0; i < steps; ++i)
                set_progress(std::min(DOWNLOAD_PROGRESS_CAP, progress() + 50 * increment));
            // A quit asked meanwhile ends the download rather than the stop's wait.
            if (on_own_thread && !is_started())
                throw ThreadInterrupt();
        }
        // An empty read only says that no more data comes; a transfer cut short is recognised by
        // this count.
        if (received != size)
            throw UpdateError(
                cannot_get(url, QStringLiteral("%1 bytes received of %2").arg(received).arg(size)));
        // finish() has to have written the last block before fsync can bring the whole file to the
        // disk.
        digest = writer.finish();
        if (::fsync(fd) != 0)
            throw OSError(errno, QStringLiteral("Cannot write the installer"), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // close can still report a delayed write error, so it is checked before the digest is
    // returned.
    if (::close(fd) != 0)
        throw OSError(errno, QStringLiteral("Cannot write the installer"), path);
    return digest;
}

void BaseUpdater::check_validity(const QString& version, const QString& filename) const
{
    VersionEntry entry;
    {
        // The entry is copied out so that the hashing below, which may take long, does not hold up
        // the getters.
        std::lock_guard<std::mutex> guard(m_state_mutex);
        if (const VersionEntry* found = m_versions.find(version))
            entry = *found;
    }
    const QString expected = entry.digest(m_installer_kind);
    std::optional<quarmo::Hasher> hasher = quarmo::get_digest_hash(entry.algo);
    QFile file(filename);
    if (!hasher || !file.open(QIODevice::ReadOnly))
        throw UpdateIntegrityError(filename, entry.algo, expected, QString());
    QByteArray block;
    // Blocks of 16384 bytes keep the memory use independent of the installer's size. A read error
    // also ends the loop, and the digest of the part read is then compared.
    while (!(block = file.read(16384)).isEmpty())
        hasher->update(block);
    const QString found = hasher->hexdigest();
    // An empty expected digest never matches.
    if (expected.isEmpty() || found != expected)
        throw UpdateIntegrityError(filename, entry.algo, expected, found);
}

std::unique_ptr<BaseUpdater> make_updater(Manager& manager)
{
    // Outside a template the compiler still checks the branches not taken, so all three updater
    // classes have to be declared on every platform.
    if constexpr (MAC)
        return std::make_unique<DarwinUpdater>(manager);
    else if constexpr (LINUX)
        return std::make_unique<LinuxUpdater>(manager);
    else
        return std::make_unique<WindowsUpdater>(manager);
}

} // namespace qferrow
