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
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"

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

} // namespace qferrow
