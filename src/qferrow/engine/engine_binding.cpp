// Engine: binding an account, its stored configuration and token, the server
// client, the HTTPS probe and the checks and marks of the root folder.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>
#include <QUrl>

#include "qferrow/certificates.h"
#include "qferrow/client/local/local_client.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.engine");

// Name and value of the throwaway attribute that check_fs_marker() writes, reads back and removes
// to find out whether the folder keeps extended attributes.
const QString FS_TEST_ATTRIBUTE = QStringLiteral("ferrow-fs-test");
const QString FS_TEST_VALUE = QStringLiteral("QMFERROW_VERIFICATION");

// Strict decoding: bytes that are not complete UTF-8 give nullopt instead of a text with
// replacement characters. load_token() relies on this to tell a decrypted token from garbage.
std::optional<QString> utf8_text(const QByteArray& bytes)
{
    QTextCodec::ConverterState state;
    const QString text
        = QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // An invalid byte raises invalidChars; a sequence cut short at the end, such as a lone 0xC3,
    // is left in remainingChars.
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return std::nullopt;
    return text;
}

} // namespace

// The URL, the folder and the server login are checked first and fail by exception, so the
// configuration reaches the database only once they have passed. check_root() comes last because
// it needs the client made here to fill the root pair.
void Engine::bind(const Binder& binder)
{
    const bool check_credentials = !binder.no_check();
    const bool check_fs
        = !(qferrow::options().get_bool(QStringLiteral("nofscheck")) || binder.no_fscheck());
    QString url = binder.url();
    if (url.isEmpty())
        throw ValueError(QStringLiteral("Invalid url: %1").arg(repr(url)));
    // The URL is part of the token key and of the folder's root mark, so it is kept in one
    // spelling: "host/app" becomes "host/app/".
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_server_url = url;
        m_hostname = QUrl(url).host();
        m_remote_user = binder.username();
    }
    m_password = binder.password();
    m_token = binder.token();
    m_web_authentication = binder.token().has_value();

    // Done before the server is contacted, so that an unusable folder stops the binding before a
    // token is requested. The URL and user must already be set: check_fs() compares them with the
    // folder's root mark.
    if (check_fs)
        setup_local_folder(true);
    if (check_credentials) {
        m_remote = init_remote();
        // A token given by the binder is used as it is; otherwise the client is asked for one. If
        // that gives none either, the client is dropped and the account is bound without it.
        if (!m_token)
            m_token = m_remote->request_token();
        if (!m_token)
            m_remote.reset();
    }
    m_dao->store_bool(QStringLiteral("web_authentication"), m_web_authentication);
    m_dao->update_config(QStringLiteral("server_url"), url);
    m_dao->update_config(QStringLiteral("remote_user"), binder.username());
    store_token();
    check_root();
}

// Reads back what bind() stored. URL and user are set before the token, since load_token() builds
// its decryption key from them. Missing values become empty strings, and an account without a
// token is marked as having invalid credentials instead of throwing.
void Engine::load_configuration()
{
    m_web_authentication = m_dao->get_bool(QStringLiteral("web_authentication"));
    const QString url = m_dao->get_config(QStringLiteral("server_url")).value_or(QString());
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_server_url = url;
        m_hostname = QUrl(url).host();
        m_remote_user = m_dao->get_config(QStringLiteral("remote_user")).value_or(QString());
    }
    m_wui = m_dao->get_config(QStringLiteral("ui"), QStringLiteral("web")).value_or("web");
    m_force_ui = m_dao->get_config(QStringLiteral("force_ui"));
    m_token = load_token();
    if (!has_token())
        set_invalid_credentials(true, QStringLiteral("found no token in engine configuration"));
}

// The key depends on both values, so a stored token has to be encrypted again when either changes,
// as update_token() and check_https() do.
QString Engine::token_key() const
{
    return remote_user() + server_url();
}

// Writes m_token encrypted under the current key. With no token the row is left as it is, so this
// does not erase an older stored token.
void Engine::store_token()
{
    if (!m_token)
        return;
    QString text;
    // A token is either plain text or a map. The map is stored as compact JSON, which load_token()
    // recognises because it parses to an object.
    if (const auto* token = std::get_if<QString>(&*m_token))
        text = *token;
    else
        text = QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(std::get<QVariantMap>(*m_token)))
                .toJson(QJsonDocument::Compact));
    m_dao->update_config(
        QStringLiteral("remote_token"), QString::fromLatin1(qferrow::encrypt(text, token_key())));
}

// Gives nullopt when nothing is stored or the decryption fails. Two cases rewrite the row on the
// way: a token found in clear and one encrypted under an old key. Both set m_token first, because
// store_token() writes that member.
std::optional<Token> Engine::load_token()
{
    const auto stored = m_dao->get_config(QStringLiteral("remote_token"));
    if (!stored)
        return std::nullopt;
    const auto secret = qferrow::decrypt(*stored, token_key());
    if (!secret)
        return std::nullopt;
    const auto text = utf8_text(secret->value);
    // Decrypted bytes that are not UTF-8 are taken as the sign that the stored value was not
    // encrypted: the value itself is then the token.
    if (!text) {
        log->info("Removing clear token from the database");
        m_token = *stored;
        store_token();
        return Token(*stored);
    }
    Token token(*text);
    const QJsonDocument json = QJsonDocument::fromJson(text->toUtf8());
    // {"a":1} becomes a map, while abc or [1] stays the text it was.
    if (json.isObject())
        token = json.object().toVariantMap();
    if (secret->old_key) {
        m_token = token;
        store_token();
    }
    return token;
}

void Engine::update_token(const Token& token, const QString& username)
{
    // Refreshes URL and user, but also overwrites m_token and may mark the credentials invalid.
    // The new token is therefore set after it, and the mark is cleared further down.
    load_configuration();
    m_token = token;
    if (m_remote)
        m_remote->update_token(token);
    // The user has to be replaced before store_token(): the name is part of the encryption key,
    // and load_token() will build that key from the name saved in the database.
    const bool other_user = username != remote_user();
    if (other_user) {
        {
            std::lock_guard<std::mutex> guard(m_fields_mutex);
            m_remote_user = username;
        }
        m_dao->update_config(QStringLiteral("remote_user"), username);
    }
    store_token();
    // Cleared before a client is made, because init_remote_or_ask_login() sets it again if the
    // server refuses this token too.
    set_invalid_credentials(false);
    // Refused at start, the account had no server client.
    if (!m_remote) {
        init_remote_or_ask_login();
        if (!m_remote)
            return;
    }
    // For another user the engine is not started here: a client that already existed was built
    // with the previous name, and the manager is told that a restart is needed.
    if (other_user)
        Q_EMIT m_manager.restartNeeded();
    else
        start();
}

void Engine::set_invalid_credentials(bool value, const std::optional<QString>& reason)
{
    // The exchange makes the test and the change one step: when several threads report the same
    // refusal, the first one emits the signals and the others return.
    if (m_invalid_credentials.exchange(value) == value)
        return;
    if (value) {
        if (reason)
            log->warn("Setting invalid credentials, reason is: {}", u8(*reason));
        else
            log->warn("Setting invalid credentials");
        Q_EMIT invalidAuthentication();
    }
    // Sent when credentials are lost and when they are valid again, unlike invalidAuthentication,
    // which is for the loss alone.
    Q_EMIT authChanged(m_uid);
}

ServerBindingSettings Engine::get_binder() const
{
    ServerBindingSettings settings;
    settings.server_url = server_url();
    settings.web_authentication = m_web_authentication;
    settings.username = remote_user();
    settings.local_folder = local_folder();
    settings.initialized = true;
    settings.pwd_update_required = has_invalid_credentials();
    return settings;
}

// Builds a client from the engine's current fields and leaves it to the caller to store. The
// client keeps callbacks on this engine and a plain pointer to its database, so it must not be
// used once the engine is gone.
std::unique_ptr<Remote> Engine::init_remote()
{
    RemoteOptions remote_options;
    remote_options.password = m_password;
    remote_options.timeout = m_timeout;
    remote_options.token = m_token;
    remote_options.download_callback = [this] { suspend_client(); };
    remote_options.upload_callback = [this] { suspend_client(); };
    remote_options.dao = m_dao.get();
    remote_options.proxy = m_manager.proxy();
    remote_options.verify = get_verify();
    remote_options.cert = client_certificate();
    remote_options.reporter = m_manager.action_reporter();
    // A factory given in the options replaces the standard client and receives the same prepared
    // options.
    if (m_options.remote_factory)
        return m_options.remote_factory(*this, std::move(remote_options));
    return std::make_unique<Remote>(
        server_url(), remote_user(), m_manager.device_id(), m_version, std::move(remote_options));
}

// Absorbs a refused token and nothing else: m_remote is then empty and the credentials are marked
// invalid. Other errors leave by exception. Callers have to test m_remote afterwards, as
// update_token() does.
void Engine::init_remote_or_ask_login()
{
    try {
        m_remote = init_remote();
    } catch (const quarmo::Unauthorized& error) {
        m_remote.reset();
        set_invalid_credentials(
            true, QStringLiteral("the server refused the stored token: %1").arg(error.what()));
    }
}

// Tries to move an HTTP account to HTTPS with one request. An exception keeps HTTP; a response
// switches the account, as its status is not looked at here.
void Engine::check_https()
{
    if (!qferrow::options().get_bool(QStringLiteral("is_frozen")))
        return;
    const QString url = server_url();
    if (url.startsWith(QLatin1String("https"))) {
        send_metric(QStringLiteral("server"), QStringLiteral("protocol"), QStringLiteral("https"));
        return;
    }
    // The scheme changes and the port stays: a server on port 8080 is probed with HTTPS on port
    // 8080.
    QString candidate = url;
    candidate.replace(QStringLiteral("http://"), QStringLiteral("https://"));
    try {
        quarmo::HttpRequest request;
        request.url = candidate;
        if (const auto proxy = m_manager.proxy())
            request.proxies = proxy->settings(candidate);
        request.stream = true;
        quarmo::Response response = quarmo::perform(request);
        response.close();
    } catch (const std::exception& error) {
        // The kind of host decides only how much is logged: the SSL error is left out for a
        // loopback or 192.168. address. HTTP is kept in both cases.
        const QString host = hostname();
        const bool dev = host.startsWith(QLatin1String("127.0.0.1"))
            || host.startsWith(QLatin1String("localhost"))
            || host.startsWith(QLatin1String("192.168."));
        if (dev)
            log->warn("Server at {} doesn't seem to handle HTTPS, keeping HTTP.", u8(url));
        else
            log->warn("Server at {} doesn't seem to handle HTTPS, keeping HTTP. For "
                      "information, this is the encountered SSL error: {}",
                u8(url), error.what());
        send_metric(QStringLiteral("server"), QStringLiteral("protocol"), QStringLiteral("http"));
        return;
    }
    // The token key holds the URL: read the token under the old one first.
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_server_url = candidate;
        m_hostname = QUrl(candidate).host();
    }
    m_dao->update_config(QStringLiteral("server_url"), candidate);
    // m_token holds the decrypted token, so this encrypts it anew under the key made with the new
    // URL. Otherwise the next load_token() would apply the new key to a token stored under the old
    // one.
    store_token();
    log->info("Updated server URL to {}", u8(candidate));
    send_metric(
        QStringLiteral("server"), QStringLiteral("protocol"), QStringLiteral("http->https"));
}

// Makes the folder if needed, then checks it. When extended attributes are missing, a folder made
// here is removed again, while one that existed before is left alone.
void Engine::setup_local_folder(bool check)
{
    if (!feature().synchronization() || !check)
        return;
    const QString folder = local_folder();
    bool created = false;
    if (!QFileInfo::exists(folder)) {
        // Not a folder without extended attributes: one that cannot be made.
        if (!QDir().mkpath(folder))
            throw NotFound(QStringLiteral("Cannot create the local folder %1").arg(repr(folder)));
        created = true;
    }
    try {
        check_fs(folder);
    } catch (const MissingXattrSupport&) {
        // Write permission is given first, as the content of a read-only folder may not be
        // removable. A failure to give it is ignored, so that the caller still gets
        // MissingXattrSupport.
        if (created) {
            try {
                unset_path_readonly(folder);
            } catch (const std::exception&) { }
            QDir(folder).removeRecursively();
        }
        throw;
    }
}

std::optional<QString> Engine::root_error() const
{
    std::lock_guard<std::mutex> guard(m_fields_mutex);
    return m_root_error;
}

// nullopt means that the folder can be used; a text is the reason why not. The tests for a link or
// a plain file come before the root pair is looked up, because they hold for a new account too.
std::optional<QString> Engine::lost_root_reason() const
{
    if (!feature().synchronization())
        return std::nullopt;
    const QString folder = local_folder();
    const EntryKind kind = entry_kind(folder);
    // Never followed, never written through, synchronised before or not.
    if (kind == EntryKind::Link)
        return QStringLiteral("the local folder is a symbolic link");
    if (kind != EntryKind::Folder && kind != EntryKind::Missing)
        return QStringLiteral("the local folder is not a folder");
    // Without a root pair nothing was synchronised yet: the folder may be made.
    if (!m_dao->get_state_from_local(QString()))
        return std::nullopt;
    // An unplugged disk, a folder moved away and another made in its place:
    // their content taken for the user's deletions would be deleted or
    // filtered on the server.
    if (kind == EntryKind::Missing)
        return QStringLiteral("the local folder is missing");
    // Emptied in place (only its content unmounted, a wrong rm): the folder
    // keeps its mark, but what it lost is not the user's deletion.
    const auto emptied = [this]() -> std::optional<QString> {
        if (!synchronised_folders_missing())
            return std::nullopt;
        return QStringLiteral("the local folder is empty: its synchronised folders are all "
                              "missing");
    };
    // Without the file-system check no mark is asked of the folder.
    if (qferrow::options().get_bool(QStringLiteral("nofscheck")))
        return emptied();
    QString root_id;
    try {
        // A failed read leaves root_id empty and so ends in the same refusal as an absent mark.
        root_id = m_local->get_root_id();
    } catch (const std::exception& error) {
        log->warn("Cannot read the root mark of {}: {}", u8(folder), error.what());
    }
    if (root_id.isEmpty())
        return QStringLiteral("the local folder lacks its 'qferrowroot' attribute: it was "
                              "emptied or replaced by another folder");
    // add_top_level_state() writes the mark as URL|user|device|engine uid, and the first two parts
    // are compared here. value() gives an empty string for a part that is not there, so a mark
    // without a user does not match a named one.
    const QStringList parts = root_id.split(QLatin1Char('|'));
    if (parts.value(0) != server_url() || parts.value(1) != remote_user())
        return QStringLiteral("the local folder belongs to another account");
    return emptied();
}

// True when at least one top-level child was synchronised and none of these is on disk. With A and
// B recorded and only A missing, the answer is false. With nothing recorded it is false too, so an
// empty folder of a new account is accepted.
bool Engine::synchronised_folders_missing() const
{
    bool recorded = false;
    for (const DocPair& child : m_dao->get_local_children(QString())) {
        if (child.local_path.isEmpty() || child.remote_ref.isEmpty())
            continue;
        // Not down yet, or already a deletion the user made while it ran.
        if (child.pair_state == QLatin1String("remotely_created")
            || child.remote_state == QLatin1String("created")
            || child.local_state == QLatin1String("deleted"))
            continue;
        if (entry_kind(m_local->abspath(child.local_path)) != EntryKind::Missing)
            return false;
        recorded = true;
    }
    return recorded;
}

// Keeps the reason for root_error() and returns true when the account must not run. A nullopt is
// stored as well, which clears the reason left by an earlier check.
bool Engine::check_lost_root()
{
    // Worked out before the lock is taken, so that m_fields_mutex is not held during disk and
    // database reads.
    const auto reason = lost_root_reason();
    {
        std::lock_guard<std::mutex> guard(m_fields_mutex);
        m_root_error = reason;
    }
    if (!reason)
        return false;
    log->warn("The local folder {} of engine {} cannot be used, {}: the account stays stopped "
              "until it is re-created, followed or unbound",
        u8(local_folder()), u8(m_uid), u8(*reason));
    return true;
}

bool Engine::fs_marker()
{
    return m_options.fs_marker ? m_options.fs_marker(*this) : check_fs_marker();
}

// The attribute test comes first, as the root mark is itself kept in an attribute. A folder
// without a mark is free; one marked with this URL and user can be bound again, whatever device
// and engine uid the mark names.
void Engine::check_fs(const QString& path)
{
    if (!fs_marker())
        throw MissingXattrSupport(path);
    const QString root_id = m_local->get_root_id();
    if (root_id.isEmpty())
        return;
    const QStringList parts = root_id.split(QLatin1Char('|'));
    const QString url = parts.value(0);
    const QString user = parts.value(1);
    if (url != server_url() || user != remote_user())
        throw RootAlreadyBindWithDifferentAccount(user, url);
}

bool Engine::check_fs_marker()
{
    // A local folder that became a link counts as gone: it is never followed.
    if (entry_kind(local_folder()) != EntryKind::Folder) {
        Q_EMIT rootDeleted();
        return false;
    }
    try {
        // A full round trip: the value must read back unchanged and be gone after its removal, so
        // a file system that accepts the write but loses the value fails as well.
        m_local->set_remote_id(QString(), FS_TEST_VALUE, FS_TEST_ATTRIBUTE);
        if (m_local->get_remote_id(QString(), FS_TEST_ATTRIBUTE) != FS_TEST_VALUE)
            return false;
        m_local->remove_remote_id(QString(), FS_TEST_ATTRIBUTE);
        return m_local->get_remote_id(QString(), FS_TEST_ATTRIBUTE).isEmpty();
    } catch (const OSError& error) {
        // A file system without user attributes refuses the write.
        log->info("No extended attributes on {}: {}", u8(local_folder()), error.what());
        return false;
    }
}

// Sets up the root once: a root pair in the database ends it at once. The folder is made writable
// for the marks and the icon, and read-only as the last step.
void Engine::check_root()
{
    if (!feature().synchronization())
        return;
    if (m_dao->get_state_from_local(QString()).has_value())
        return;
    const QString folder = local_folder();
    const EntryKind kind = entry_kind(folder);
    if (kind == EntryKind::Link) {
        log->warn("The local folder {} is a symbolic link: it is never followed", u8(folder));
        return;
    }
    if (kind != EntryKind::Folder && kind != EntryKind::Missing) {
        log->warn("The local folder {} is not a folder: it is left as it is", u8(folder));
        return;
    }
    if (!QFileInfo::exists(folder))
        QDir().mkpath(folder);
    // Has to come before unset_path_readonly(), which alters the very mode to be remembered.
    remember_local_folder_mode();
    unset_path_readonly(folder);
    try {
        add_top_level_state();
    } catch (const quarmo::Unauthorized&) {
        // Both server calls in add_top_level_state() precede its first write to the database. A
        // refusal there leaves no root pair, and a later check_root() starts over.
        set_invalid_credentials();
        return;
    }
    set_root_icon();
    m_manager.osi().register_folder_link(folder);
    set_path_readonly(folder);
}

namespace {
const QString LOCAL_FOLDER_MODE = QStringLiteral("local_folder_mode");
} // namespace

void Engine::remember_local_folder_mode()
{
    if (m_dao->get_config(LOCAL_FOLDER_MODE))
        return;
    // A folder the owner may not write is one this account made read-only
    // before its modes were kept: there is nothing of the user's to keep.
    const auto mode = path_mode(local_folder());
    // 0200 is the owner's write bit: 0755 has it and is stored as the octal text "755", 0555 has
    // not and is skipped. A value already stored is kept by the test above.
    if (mode && (*mode & 0200u))
        m_dao->update_config(LOCAL_FOLDER_MODE, QString::number(*mode, 8));
}

// Counterpart of remember_local_folder_mode(). Without a stored mode the empty string fails to
// parse, known stays false and the folder is just made writable. A link or a missing folder is
// left alone.
void Engine::restore_local_folder_mode()
{
    const QString folder = local_folder();
    if (entry_kind(folder) != EntryKind::Folder)
        return;
    bool known = false;
    const unsigned mode
        = m_dao->get_config(LOCAL_FOLDER_MODE).value_or(QString()).toUInt(&known, 8);
    try {
        if (known)
            set_path_mode(folder, mode);
        else
            unset_path_readonly(folder);
    } catch (const OSError& error) {
        log->warn("Cannot give {} its modes back: {}", u8(folder), error.what());
    }
}

// Joins the local folder to the server's top-level folder: the pair is inserted from the local
// side, completed with the remote side, then marked synchronised. Without a client nothing is
// written, so check_root() can try again later.
void Engine::add_top_level_state()
{
    if (!m_remote)
        return;
    bool offered;
    try {
        // An operation that is not offered and one that is forbidden end in different exceptions,
        // both thrown before the database is touched.
        offered = m_remote->can_use(QStringLiteral("QuarmoFerrow.GetTopLevelFolder"));
    } catch (const quarmo::Forbidden&) {
        log->warn("Current user was not allowed to access 'QuarmoFerrow.*' operations");
        throw AddonForbiddenError();
    }
    if (!offered)
        throw AddonNotInstalledError();
    const FileInfo root = m_local->get_info(QString());
    const RemoteFileInfo top = m_remote->get_filesystem_root_info();
    // lost_root_reason() and check_fs() split this text on '|' and use the first two parts, so URL
    // and user must stay in front.
    const QString root_id = server_url() + QLatin1Char('|') + remote_user() + QLatin1Char('|')
        + m_manager.device_id() + QLatin1Char('|') + m_uid;
    m_dao->insert_local_state(root, std::nullopt);
    // Fetches the row just inserted, which the updates below need.
    auto pair = m_dao->get_state_from_local(QString());
    if (!pair)
        return;
    dao::RemoteUpdate update;
    update.remote_parent_path = QString();
    update.versioned = false;
    m_dao->update_remote_state(*pair, top, update);
    m_local->set_root_id(root_id.toUtf8());
    m_local->set_remote_id(QString(), top.uid);
    m_dao->synchronize_state(*pair);
}

void Engine::set_root_icon()
{
    if (!qferrow::options().get_bool(QStringLiteral("is_frozen")) || !feature().synchronization())
        return;
    if (m_local->has_folder_icon(QString()))
        return;
    const QString icon = find_icon(LINUX ? QStringLiteral("emblem.svg")
            : MAC                        ? QStringLiteral("folder_mac.dat")
                                         : QStringLiteral("folder_windows.ico"));
    // The root is unlocked for the icon and locked again with the value returned here. A failed
    // icon is only logged, so that lock_ref() is still reached.
    const int locker = m_local->unlock_ref(QString(), false);
    try {
        m_local->set_folder_icon(QString(), icon);
    } catch (const std::exception& error) {
        log->warn("Icon folder cannot be set: {}", error.what());
    }
    m_local->lock_ref(QString(), locker);
}

void Engine::send_roots_metrics()
{
    if (!m_remote || !feature().synchronization())
        return;
    // Counted in the local database; the server only receives the result.
    const qint64 count = m_dao->get_count_with_remote_parent_path(QString::fromLatin1(SYNC_ROOT));
    m_remote->metrics().send({ { QString::fromLatin1(metrics::SYNC_ROOT_COUNT), count } });
}

} // namespace qferrow
