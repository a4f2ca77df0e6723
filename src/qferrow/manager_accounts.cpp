// Manager: binding and unbinding accounts, the folder checks, moving an
// account's folder, the account database files, and the probe of a server's
// browser login page that tells which login it offers.
#include <cerrno>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "qferrow/certificates.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/connection.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"
#include "qferrow/safe_folder.h"
#include "qferrow/updater/updater.h"
#include "quarmo/http.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.manager");

// The server's address as two spellings of it compare: scheme and host in
// lower case, the scheme's port written out, no trailing "/".
QString server_identity(const QString& url)
{
    const QUrl parsed(url.trimmed());
    const QString scheme = parsed.scheme().toLower();
    const int port = parsed.port(scheme == QLatin1String("https") ? 443 : 80);
    QString path = parsed.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QStringLiteral("%1://%2:%3%4").arg(scheme, parsed.host().toLower()).arg(port).arg(path);
}

// ----- folder comparisons

// The components of the absolute, cleaned path ("." and ".." folded), as
// written: no link is followed.
QStringList components(const QString& path)
{
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(QDir(path).absolutePath()));
    QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (clean.startsWith(QLatin1Char('/')))
        parts.prepend(QStringLiteral("/"));
    return parts;
}

// The same path with the links of its existing part resolved; the path as
// written when nothing of it exists.
QString resolved_form(const QString& path)
{
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    QStringList rest;
    while (!QFileInfo::exists(existing)) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return path;
        rest.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        return path;
    for (const QString& part : rest)
        resolved = QDir(resolved).filePath(part);
    return resolved;
}

// Whether one list of components starts with the other.
bool nested(const QStringList& a, const QStringList& b)
{
    const int common = qMin(a.size(), b.size());
    const Qt::CaseSensitivity cs = WINDOWS ? Qt::CaseInsensitive : Qt::CaseSensitive;
    for (int i = 0; i < common; ++i) {
        if (a.at(i).compare(b.at(i), cs) != 0)
            return false;
    }
    return true;
}

// Equal, an ancestor or a descendant, compared component by component. Both
// the written and the resolved forms are compared: a path written inside a
// folder overlaps it even when a link takes it elsewhere, and a link that
// leads into a folder overlaps it too.
bool overlaps(const QString& a, const QString& b)
{
    for (const QStringList& x : { components(a), components(resolved_form(a)) }) {
        for (const QStringList& y : { components(b), components(resolved_form(b)) }) {
            if (nested(x, y))
                return true;
        }
    }
    return false;
}

// The same folder, written or resolved.
bool same_folder(const QString& a, const QString& b)
{
    const auto same = [](const QStringList& x, const QStringList& y) {
        return x.size() == y.size() && nested(x, y);
    };
    return same(components(a), components(b))
        || same(components(resolved_form(a)), components(resolved_form(b)));
}

// The folder as stored for an account: absolute and cleaned, links kept.
QString account_folder(const QString& path)
{
    return QDir::cleanPath(QDir(path).absolutePath());
}

// The errors that building an engine raises for reasons the user is told
// about; the others are logged with their details.
bool is_expected_bind_error(const std::exception& error)
{
    return dynamic_cast<const AddonForbiddenError*>(&error)
        || dynamic_cast<const AddonNotInstalledError*>(&error)
        || dynamic_cast<const MissingXattrSupport*>(&error)
        || dynamic_cast<const RootAlreadyBindWithDifferentAccount*>(&error);
}

// A wrong password or a server out of reach is the user's to mend, not a fault
// of the engine: the command says so in one line, the log keeps it below the
// console's level.
bool is_user_bind_mistake(const std::exception& error)
{
    return dynamic_cast<const quarmo::Unauthorized*>(&error)
        || dynamic_cast<const quarmo::ConnectionError*>(&error);
}

} // namespace

// ----------------------------------------------------------------- login probe

Login Manager::get_server_login_type(const QString& server_url, bool raise_error) const
{
    // 1.
    QUrl url(server_url);
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QLatin1Char('/')
        + qferrow::options().get_text(QStringLiteral("browser_startup_page")));
    const QString page = url.toString(QUrl::FullyEncoded);

    // 2.
    quarmo::HttpRequest request;
    request.url = page;
    request.headers.set("X-Application-Name", QString::fromLatin1(APP_NAME));
    request.headers.set("X-Device-Id", device_id());
    request.headers.set("X-Client-Version", version());
    request.headers.set("User-Agent", user_agent());

    // 3.
    const auto in_force = proxy();
    log->info("Proxy configuration for startup page connection: {}",
        in_force ? u8(in_force->to_string()) : std::string("None"));

    // 4. and 5.
    int status = 0;
    try {
        if (in_force)
            request.proxies = in_force->settings(page);
        request.timeout = static_cast<double>(STARTUP_PAGE_CONNECTION_TIMEOUT);
        request.verify
            = requests_verify(qferrow::options().get_optional_text(QStringLiteral("ca_bundle")),
                qferrow::options().get_bool(QStringLiteral("ssl_no_verify")));
        request.cert = client_certificate();
        request.follow_redirects = true;
        status = quarmo::perform(request).status();
    } catch (const std::exception& error) {
        log->warn("Error while trying to connect to Quarmo Ferrow startup page with URL {}: {}",
            u8(page), error.what());
        if (raise_error)
            throw StartupPageConnectionError();
        return Login::UNKNOWN;
    }

    // 6.
    log->info("Status code for {} = {}", u8(page), status);
    if (status == 404)
        return Login::OLD;
    if (status < 400 || status == 401 || status == 403)
        return Login::NEW;
    return Login::UNKNOWN;
}

// ----------------------------------------------------------------- binding

Engine& Manager::bind_server(const QString& local_folder, const QString& url,
    const QString& username, const QString& password, const std::optional<Token>& token,
    const std::optional<QString>& name, bool start_engine, bool check_credentials)
{
    const Binder binder(username, password, token, url, !check_credentials, false);
    return bind_engine(Engine::type, local_folder, name, binder, start_engine);
}

Engine& Manager::bind_engine(const QString& engine_type, const QString& local_folder,
    const std::optional<QString>& name, const Binder& given, bool starts)
{
    Binder binder = given;
    QString type = engine_type;
    // 1.
    const QString account_name = name ? *name : QUrl(binder.url()).host().toLower();
    // 2.
    if (const int hash = binder.url().indexOf(QLatin1Char('#')); hash >= 0) {
        type = binder.url().mid(hash + 1).section(QLatin1Char('#'), 0, 0);
        binder = binder.with_url(binder.url().left(hash));
        log->info("Engine type has been specified in the URL: {} will be used", u8(type));
    }
    // 3.
    if (m_engine_types.find(type) == m_engine_types.end())
        throw EngineTypeMissing();
    // 4.
    QString folder;
    if (local_folder.isEmpty()) {
        folder = get_default_local_folder();
    } else {
        folder = account_folder(local_folder);
        if (same_folder(folder, m_home) || !check_local_folder_available(folder))
            throw FolderAlreadyUsed();
    }
    // 5.
    if (engine_list().empty())
        load();
    // Before any row or request: a second account of the same user would
    // share the first one's token, and unbinding either would revoke it.
    if (!binder.username().isEmpty()) {
        const QString server = server_identity(binder.url());
        for (const auto& other : engine_list()) {
            if (other->remote_user() == binder.username()
                && server_identity(other->server_url()) == server)
                throw AccountAlreadyBound(binder.username(), binder.url(), other->name());
        }
    }
    // 6.
    const QString uid = time_based_uid();
    EngineDef definition;
    try {
        definition = m_dao->add_engine(type, folder, uid, account_name);
    } catch (const dao::IntegrityError&) {
        throw FolderAlreadyUsed();
    }
    // 7. From the row on, any failure takes the row and the files back.
    std::shared_ptr<Engine> engine;
    try {
        engine = make_engine(type, definition, binder);
    } catch (const std::exception& error) {
        if (is_user_bind_mistake(error))
            log->info("Binding refused: {}", error.what());
        else if (!is_expected_bind_error(error))
            log->error("Engine error: {}", error.what());
        engine.reset();
        m_dao->delete_engine(uid);
        remove_engine_dbs(uid);
        throw;
    } catch (...) {
        m_dao->delete_engine(uid);
        remove_engine_dbs(uid);
        throw;
    }
    // 8.
    m_engine_definitions.push_back(definition);
    m_updater->refresh_status();
    Engine* raw = engine.get();
    {
        std::lock_guard<std::mutex> guard(m_engines_mutex);
        m_engines[uid] = std::move(engine);
    }
    // 9.
    if (starts)
        raw->start();
    // 10.
    m_osi->watch_folder(folder);
    // 11.
    Q_EMIT newEngine(raw);
    // 12.
    m_is_paused = false;
    // 13.
    if (m_db_backup_worker)
        m_db_backup_worker->force_poll();
    // 14.
    return *raw;
}

void Manager::unbind_engine(QString uid, bool purge)
{
    // 1.
    log->debug("Unbinding Engine {}, local files purgation is {}", u8(uid), purge);
    // 2.
    if (engine_list().empty())
        load();
    // 3.
    std::shared_ptr<Engine> engine = take_engine(uid);
    if (!engine)
        return;
    // 4.
    if (Remote* remote = engine->remote())
        add_user_to_delete_from_tasks_cache(remote->user_id());
    const QString folder = engine->local_folder();
    // Accounts bound twice before that was refused share one token: it
    // stays while another account holds it.
    bool shared_token = false;
    if (engine->token()) {
        for (const auto& other : engine_list())
            shared_token = shared_token || (other->token() && *other->token() == *engine->token());
    }
    // 5. The account goes whatever fails on the way: a half-removed one
    // would stay in the table with no database.
    try {
        engine->unbind(!shared_token);
    } catch (const std::exception& error) {
        log->error("Engine unbind error for {}: {}", u8(uid), error.what());
        remove_engine_dbs(uid);
    }
    engine.reset();
    // 6.
    m_dao->delete_engine(uid);
    // 7.
    if (purge) {
        try {
            remove_tree(folder);
        } catch (const OSError& error) {
            log->warn("Cannot purge local files: {}", error.what());
        }
    }
    // 8.
    Q_EMIT dropEngine(uid);
    // 9.
    m_engine_definitions = m_dao->get_engines();
    // 10.
    if (m_db_backup_worker)
        m_db_backup_worker->force_poll();
}

bool Manager::check_local_folder_available(const QString& path) const
{
    for (const EngineDef& definition : m_engine_definitions) {
        if (overlaps(path, definition.local_folder))
            return false;
    }
    return true;
}

void Manager::update_engine_path(const QString& uid, const QString& path)
{
    if (Engine* engine = get_engine(uid)) {
        m_osi->unwatch_folder(engine->local_folder());
        engine->set_local_folder_field(path);
    }
    m_osi->watch_folder(path);
    m_dao->update_engine_path(uid, path);
    // The folder checks compare against the definitions held in memory.
    for (EngineDef& definition : m_engine_definitions) {
        if (definition.uid == uid)
            definition.local_folder = path;
    }
}

// ----------------------------------------------------------------- databases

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

void Manager::dispose_db()
{
    if (m_dao && !m_db_disposed) {
        m_dao->dispose();
        m_db_disposed = true;
    }
}

} // namespace qferrow
