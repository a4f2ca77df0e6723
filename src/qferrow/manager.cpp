#include "qferrow/manager.h"

#include <cerrno>
#include <random>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "qferrow/autolocker.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"
#include "qferrow/system_exit.h"
#include <QUrl>

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.manager");

std::string u8(const QString& text)
{
    return text.toStdString();
}

// A version-1 UUID (time and a random node, the multicast bit set as for a
// node that is no network address), as 32 hexadecimal digits.
QString time_based_uuid()
{
    // 100 ns intervals since 1582-10-15.
    const quint64 time = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch()) * 10000ULL
        + 0x01B21DD213814000ULL;
    std::random_device random;
    const quint16 clock_seq = static_cast<quint16>(random() & 0x3FFF) | 0x8000;
    quint64 node = (static_cast<quint64>(random()) << 32 | random()) & 0xFFFFFFFFFFFFULL;
    node |= 0x010000000000ULL;
    const quint32 time_low = static_cast<quint32>(time & 0xFFFFFFFF);
    const quint16 time_mid = static_cast<quint16>((time >> 32) & 0xFFFF);
    const quint16 time_hi = static_cast<quint16>(((time >> 48) & 0x0FFF) | 0x1000);
    return QStringLiteral("%1%2%3%4%5")
        .arg(time_low, 8, 16, QLatin1Char('0'))
        .arg(time_mid, 4, 16, QLatin1Char('0'))
        .arg(time_hi, 4, 16, QLatin1Char('0'))
        .arg(clock_seq, 4, 16, QLatin1Char('0'))
        .arg(node, 12, 16, QLatin1Char('0'));
}

} // namespace

Manager::Manager(const QString& home, QObject* parent)
    : QObject(parent)
    , m_home(home.isEmpty() ? options().get_text(QStringLiteral("qmferrow_home")) : home)
{
    QDir().mkpath(m_home);
    m_dao = std::make_unique<dao::ManagerDAO>(QDir(m_home).filePath(QStringLiteral("manager.db")));
    if (!m_dao->migration_success())
        handle_failed_migration();
    m_osi = make_os_integration();

    const auto proxy_server = options().get_optional_text(QStringLiteral("proxy_server"));
    if (proxy_server && !proxy_server->isEmpty()) {
        m_proxy = get_proxy(QStringLiteral("Manual"), *proxy_server);
        save_proxy(*m_proxy, *m_dao, device_id());
    } else {
        m_proxy = load_proxy(*m_dao);
    }

    m_tracker = std::make_unique<Tracker>();
    m_server_config_updater = std::make_unique<ServerOptionsUpdater>(*this);
    m_autolock_service = std::make_unique<ProcessAutoLockerWorker>();

    connect(this, &Manager::restartNeeded, this, &Manager::on_restart_needed);
    connect(this, &Manager::directTransferStats, m_tracker.get(), &Tracker::send_direct_transfer);
    load();
}

Manager::~Manager()
{
    for (auto& [uid, engine] : m_engines) {
        try {
            if (engine->is_started())
                engine->stop();
        } catch (const std::exception& error) {
            log->error("Cannot stop engine {}: {}", u8(uid), error.what());
        }
    }
    m_engines.clear();
}

QString Manager::version() const
{
    return QString::fromLatin1(APP_VERSION);
}

QString Manager::device_id() const
{
    if (const auto stored = m_dao->get_config(QString::fromLatin1(dao::ManagerDAO::DEVICE_ID));
        stored && !stored->isEmpty())
        return *stored;
    const QString id = time_based_uuid();
    m_dao->update_config(QString::fromLatin1(dao::ManagerDAO::DEVICE_ID), id);
    return id;
}

QString Manager::get_engine_db(const QString& uid) const
{
    return QDir(m_home).filePath(QStringLiteral("qferrow_") + uid + QStringLiteral(".db"));
}

void Manager::remove_engine_dbs(const QString& uid) const
{
    const QString db = get_engine_db(uid);
    for (const QString& file : { db, db + QStringLiteral("-shm"), db + QStringLiteral("-wal") }) {
        const QByteArray name = QFile::encodeName(file);
        if (::remove(name.constData()) != 0 && errno != ENOENT)
            log->warn("Database removal error: {}", OSError(errno, {}, file).what());
    }
}

void Manager::update_engine_path(const QString& uid, const QString& path)
{
    Engine* engine = get_engine(uid);
    if (!engine)
        return;
    m_osi->unwatch_folder(engine->local_folder());
    engine->set_local_folder_field(path);
    m_osi->watch_folder(path);
    m_dao->update_engine_path(uid, path);
}

DelAction Manager::get_deletion_behavior() const
{
    const QString stored = options().get_text(QStringLiteral("deletion_behavior"));
    return del_action_from(stored).value_or(DelAction::UNSYNC);
}

void Manager::open_local_file(const QString& path, bool select)
{
    try {
        m_osi->open_local_file(path, select);
    } catch (const OSError& error) {
        if (NO_SPACE_ERRORS().contains(error.errnum())) {
            log->warn("Cannot open {}: {}", u8(path), error.what());
            throw;
        }
        if (WINDOWS && error.errnum() == 1155)
            throw NoAssociatedSoftware(path);
        log->warn("Cannot open {}: {}", u8(path), error.what());
    } catch (const std::exception& error) {
        log->warn("Cannot open {}: {}", u8(path), error.what());
    }
}

QString Manager::get_metadata_infos(const QString& path, bool edit) const
{
    const QString remote_ref = LocalClientMixin::get_path_remote_id(path);
    if (remote_ref.isEmpty()) {
        throw ValueError(QStringLiteral("Could not find file %1 as %2 managed")
                             .arg(repr(path), QString::fromLatin1(APP_NAME)));
    }
    QString root_values;
    QString folder = QFileInfo(path).absolutePath();
    while (true) {
        root_values = LocalClientMixin::get_path_remote_id(folder, LocalClientMixin::ROOT_ID);
        if (!root_values.isEmpty())
            break;
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    const QStringList parts = root_values.split(QLatin1Char('|'));
    Engine* engine = parts.size() >= 4 ? get_engine(parts.at(3)) : nullptr;
    if (!engine) {
        throw ValueError(QStringLiteral("Unknown engine for %1 (root_values=%2)")
                             .arg(repr(path), repr(root_values)));
    }
    return engine->get_metadata_url(remote_ref, edit);
}

bool Manager::set_proxy(const std::shared_ptr<const Proxy>& proxy)
{
    for (const auto& [uid, engine] : m_engines) {
        if (!validate_proxy(*proxy, engine->server_url())) {
            log->warn("Proxy refused for the server of {}", u8(uid));
            return false;
        }
    }
    for (const auto& [uid, engine] : m_engines) {
        if (Remote* remote = engine->remote())
            remote->set_proxy(proxy);
    }
    save_proxy(*proxy, *m_dao, device_id());
    m_proxy = proxy;
    return true;
}

Engine* Manager::get_engine(const QString& uid) const
{
    const auto found = m_engines.find(uid);
    return found == m_engines.end() ? nullptr : found->second.get();
}

Engine& Manager::add_engine(std::unique_ptr<Engine> engine)
{
    const QString uid = engine->uid();
    auto& slot = m_engines[uid];
    slot = std::move(engine);
    return *slot;
}

std::unique_ptr<Engine> Manager::take_engine(const QString& uid)
{
    const auto found = m_engines.find(uid);
    if (found == m_engines.end())
        return nullptr;
    auto engine = std::move(found->second);
    m_engines.erase(found);
    return engine;
}

void Manager::on_restart_needed()
{
    for (const auto& [uid, engine] : m_engines)
        engine->suspend();
    m_restart_needed = true;
}

// ===================================================================== command-line surface
// A minimal form of the account registry, start and stop and the context
// actions, enough for the command line and console mode.

void Manager::handle_failed_migration()
{
    const QString version = QString::fromLatin1(APP_VERSION);
    try {
        m_dao->update_config(QString::fromLatin1(dao::ManagerDAO::BROKEN_UPDATE), version);
    } catch (const std::exception& error) {
        log->error("Cannot record the broken version: {}", error.what());
    }
    options().set(
        QStringLiteral("xxx_broken_update"), version, Setter::Manual, Options::Source::lenient());
    options().set(
        QStringLiteral("feature_auto_update"), false, Setter::Manual, Options::Source::lenient());
    throw SystemExit(0,
        QStringLiteral("The manager database %1 could not be migrated")
            .arg(repr(QDir(m_home).filePath(QStringLiteral("manager.db")))));
}

void Manager::load()
{
    m_engines.clear();
    for (const EngineDef& definition : m_dao->get_engines()) {
        if (definition.engine != Engine::type) {
            log->error("Cannot find {} engine type anymore", u8(definition.engine));
            continue;
        }
        if (!QFileInfo(get_engine_db(definition.uid)).isFile()) {
            log->warn("Cannot find {} engine database file anymore", u8(definition.uid));
            continue;
        }
        try {
            add_engine(std::make_unique<Engine>(*this, definition));
        } catch (const EngineInitError& error) {
            log->error("Cannot initialize the engine {}, it is missing crucial info (like server "
                       "URL or token). Engine definition is {}.",
                u8(definition.uid), u8(repr(definition)));
        }
    }
}

namespace {

bool overlaps(const QString& a, const QString& b)
{
    const QString first = QDir::cleanPath(a);
    const QString second = QDir::cleanPath(b);
    const auto inside = [](const QString& path, const QString& folder) {
        return path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + '/');
    };
    return first == second || inside(first, second) || inside(second, first);
}

} // namespace

Engine& Manager::bind_server(const QString& local_folder, const QString& url,
    const QString& username, const QString& password, const std::optional<Token>& token,
    const std::optional<QString>& name, bool start_engine, bool check_credentials)
{
    QString server_url = url;
    QString type = Engine::type;
    if (const int hash = url.indexOf(QLatin1Char('#')); hash >= 0) {
        type = url.mid(hash + 1).section(QLatin1Char('#'), 0, 0);
        server_url = url.left(hash);
        log->info("Engine type has been specified in the URL: {} will be used", u8(type));
    }
    if (type != Engine::type)
        throw EngineTypeMissing();

    QString folder = local_folder;
    if (folder.isEmpty()) {
        folder = get_default_local_folder();
    } else {
        folder = normalized_path(folder);
        if (folder == normalized_path(m_home))
            throw FolderAlreadyUsed();
        for (const EngineDef& definition : m_dao->get_engines())
            if (overlaps(folder, definition.local_folder))
                throw FolderAlreadyUsed();
    }

    const QString account = name ? *name : QUrl(server_url).host().toLower();
    const QString uid = time_based_uuid();
    EngineDef definition;
    try {
        definition = m_dao->add_engine(type, folder, uid, account);
    } catch (const dao::IntegrityError&) {
        throw FolderAlreadyUsed();
    }
    const Binder binder(username, password, token, server_url, !check_credentials, false);
    std::unique_ptr<Engine> engine;
    try {
        engine = std::make_unique<Engine>(*this, definition, binder);
    } catch (const std::exception& error) {
        if (!dynamic_cast<const AddonForbiddenError*>(&error)
            && !dynamic_cast<const AddonNotInstalledError*>(&error)
            && !dynamic_cast<const MissingXattrSupport*>(&error)
            && !dynamic_cast<const RootAlreadyBindWithDifferentAccount*>(&error))
            log->error("Engine error: {}", error.what());
        m_dao->delete_engine(uid);
        remove_engine_dbs(uid);
        throw;
    }
    Engine& bound = add_engine(std::move(engine));
    if (start_engine)
        bound.start();
    m_osi->watch_folder(folder);
    return bound;
}

void Manager::unbind_engine(const QString& uid, bool purge)
{
    log->debug("Unbinding Engine {}, local files purgation is {}", u8(uid), purge);
    auto engine = take_engine(uid);
    if (!engine)
        return;
    const QString folder = engine->local_folder();
    engine->unbind();
    m_dao->delete_engine(uid);
    if (purge && !QDir(folder).removeRecursively())
        log->warn("Cannot purge local files of {}", u8(repr(folder)));
}

void Manager::start()
{
    // Without the server-configuration poller, the accounts start at once.
    for (const auto& [uid, engine] : m_engines) {
        try {
            engine->start();
        } catch (const std::exception& error) {
            log->error("Could not start {}: {}", u8(uid), error.what());
        }
    }
    Q_EMIT started();
}

void Manager::stop()
{
    m_dao->save_backup();
    for (const auto& [uid, engine] : m_engines) {
        if (engine->is_started())
            engine->stop();
    }
    log->info("Manager stopped");
    Q_EMIT stopped();
}

void Manager::ctx_access_online(const QString& path)
{
    log->info("Opening browser window for {}", u8(repr(path)));
    try {
        open_local_file(get_metadata_infos(path));
    } catch (const ValueError&) {
        log->warn("The document {} is not handled by the Quarmo server or is not synchronized "
                  "yet.",
            u8(repr(path)));
    }
}

QString Manager::ctx_copy_share_link(const QString& path)
{
    log->info("Guessing the copy-share link for {}", u8(repr(path)));
    try {
        const QString url = get_metadata_infos(path);
        log->info("Copied {}", u8(url));
        return url;
    } catch (const ValueError& error) {
        log->warn("{}", error.what());
        return {};
    }
}

void Manager::ctx_edit_metadata(const QString& path)
{
    log->info("Opening metadata window for {}", u8(repr(path)));
    try {
        open_local_file(get_metadata_infos(path, true));
    } catch (const ValueError&) {
        log->warn("The document {} is not handled by the Quarmo server or is not synchronized "
                  "yet.",
            u8(repr(path)));
    }
}

// ===================================================================== end of command-line surface

} // namespace qferrow
