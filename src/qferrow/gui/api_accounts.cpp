// The bridge's account slots: binding with a user name and password, the
// browser token login and the OAuth2 login for a new account or an expired
// one, and the server URL check with its untrusted-certificate prompt. Every
// outcome reaches the settings window as a message key ("error" or
// "success"); no error reaches the QML, and no password reaches the log.
//
// A login's answer comes back as a "qmferrow://" URL, which any web page can
// open too: an answer is taken only while a login that the user started
// waits for it, once, and for LOGIN_TIMEOUT_S at most.
#include <cerrno>

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

#include "qferrow/auth/authentication.h"
#include "qferrow/auth/oauthentication.h"
#include "qferrow/certificates.h"
#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/clock.h"
#include "qferrow/config_file.h"
#include "qferrow/constants.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/gui/api.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/message_boxes.h"
#include "qferrow/gui/prompts.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/protocol_url.h"
#include "qferrow/updater/constants.h"
#include "qferrow/updater/updater.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

// Binds accounts and renews their credentials, reporting outcomes as message keys. A password goes
// from bind_server straight to _bind_server. A browser login starts in web_authentication or
// web_update_token, which find the page and note the expected kind; start_login then records the
// parameters and the time, and handle_token or continue_oauth2_flow receives the answer. The
// answer ends in create_account_for, which binds a folder, or update_token_for, which gives the
// token to an existing engine. callback_params and m_login_kind describe the one pending login and
// are set and cleared together.
const auto log = get_logger("qferrow.gui.api");

const QString CONNECTION_SUCCESS = QStringLiteral("CONNECTION_SUCCESS");
const QString CONNECTION_ERROR = QStringLiteral("CONNECTION_ERROR");
const QString CONNECTION_REFUSED = QStringLiteral("CONNECTION_REFUSED");
const QString CONNECTION_UNKNOWN = QStringLiteral("CONNECTION_UNKNOWN");
const QString FOLDER_USED = QStringLiteral("FOLDER_USED");

QString app_name()
{
    return QString::fromLatin1(APP_NAME);
}

bool is_frozen()
{
    return options().get_bool(QStringLiteral("is_frozen"));
}

// A connection failure, a broken answer or a time-out.
QString connection_key(const quarmo::ConnectionError& error)
{
    // A refused connection gets its own key because it tells the user that nothing accepts
    // connections at that address and port; other errno values share the general one.
    return error.os_errno() == ECONNREFUSED ? CONNECTION_REFUSED : CONNECTION_ERROR;
}

// A key absent from the database reads as an empty text, so callers need only isEmpty() and cannot
// tell unset from empty.
QString stored(dao::ManagerDAO& dao, const char* key)
{
    return dao.get_config(QString::fromLatin1(key)).value_or(QString());
}

// The host the certificate prompt names: the URL's network location (with
// its port when it has one), else its path (an address typed without scheme).
QString prompt_host(const QString& server_url)
{
    const QUrl url(server_url);
    // With port 8443 the result is "server:8443"; without a port, port() is -1 and the result is
    // "server". Typed without a scheme, "server/app" has no host, parses wholly as a path and is
    // returned unchanged.
    if (url.host().isEmpty())
        return url.path();
    return url.port() >= 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(url.port()) : url.host();
}

} // namespace

// ----------------------------------------------------------------- the pending login

void QMLFerrowApi::start_login(const QVariantMap& params, bool device_token)
{
    callback_params = params;
    // A device token arrives as a Token answer, so it overrides the kind prepared by
    // web_authentication or web_update_token. With nothing prepared, the login counts as a browser
    // token login.
    m_login_kind = device_token ? LoginKind::Token : m_next_login_kind.value_or(LoginKind::Token);
    // Consumed here, so that the kind prepared for one page is not applied to a later login.
    m_next_login_kind.reset();
    // Monotonic time, so a change of the system clock neither shortens nor extends the wait.
    m_login_started_ns = m_application.clock().monotonic_ns();
}

bool QMLFerrowApi::login_pending() const
{
    // The kind is tested first because the start time means nothing without one. The limit is 900
    // s, or 900,000,000,000 ns, and an answer at exactly that age is still accepted.
    return m_login_kind
        && m_application.clock().monotonic_ns() - m_login_started_ns
        <= LOGIN_TIMEOUT_S * 1'000'000'000LL;
}

void QMLFerrowApi::refuse_login(const QString& key)
{
    end_login();
    send_error(key);
}

void QMLFerrowApi::end_login()
{
    // The start time can stay as it is: login_pending() looks at m_login_kind first, and
    // start_login() overwrites the time.
    callback_params.clear();
    m_login_kind.reset();
}

std::optional<QVariantMap> QMLFerrowApi::take_login(LoginKind kind)
{
    // An answer of the other kind does not match, yet the pending login is ended below all the
    // same. Callers that want to spare a login of the other kind must compare m_login_kind before
    // calling.
    const bool pending = login_pending() && m_login_kind == kind;
    // Copied before end_login() empties the member; the caller works from this copy alone.
    const QVariantMap params = callback_params;
    if (m_login_kind && !pending)
        log->warn("The login started {} s ago is over: its answer is not taken",
            (m_application.clock().monotonic_ns() - m_login_started_ns) / 1'000'000'000LL);
    // Taken once: a replayed answer finds nothing pending.
    end_login();
    if (!pending)
        return std::nullopt;
    return params;
}

void QMLFerrowApi::send_error(const QString& key)
{
    // Callers pass their result on without testing it: an empty key means that success, or a
    // failure, has been reported elsewhere or that there is nothing to say.
    if (!key.isEmpty())
        Q_EMIT setMessage(key, QStringLiteral("error"));
}

// ----------------------------------------------------------------- simple slots

QString QMLFerrowApi::default_local_folder() const
{
    try {
        // An account's folder that does not exist yet (synchronisation off)
        // is no proposal either: binding it would be refused.
        const auto engines = m_manager.engine_list();
        // A folder is free when no engine has it and the manager accepts it too; both tests are
        // needed, as the manager's check alone does not cover the case above.
        const auto free = [&](const QString& folder) {
            for (const auto& engine : engines) {
                if (normalized_path(engine->local_folder()) == folder)
                    return false;
            }
            return m_manager.check_local_folder_available(folder);
        };
        const QString first = get_default_local_folder();
        if (free(first))
            return first;
        const QDir parent = QFileInfo(first).absoluteDir();
        // Numbered names are tried beside the default folder, from 2 to 99. If the default and the
        // name ending in 2 are both in use, the name ending in 3 is proposed.
        for (int n = 2; n < 100; ++n) {
            const QString candidate
                = parent.filePath(QStringLiteral("%1 %2").arg(app_name()).arg(n));
            // A numbered folder that exists on disk is passed over even when no account uses it,
            // whereas the default folder is judged by free() alone.
            if (!QFileInfo(candidate).isDir() && free(candidate))
                return candidate;
        }
        // With all 98 numbered names ruled out, the default comes back although free() refused it,
        // so the caller cannot take the result as available.
        return first;
    } catch (const std::exception& error) {
        log->error("No default local folder: {}", error.what());
        return {};
    }
}

QString QMLFerrowApi::default_server_url_value() const
{
    return qEnvironmentVariable("QMFERROW_TEST_QUARMO_URL");
}

void QMLFerrowApi::unbind_server(const QString& uid, bool purge)
{
    try {
        m_manager.unbind_engine(uid, purge);
    } catch (const std::exception& error) {
        log->error("Cannot unbind the account {}: {}", u8(uid), error.what());
    }
}

void QMLFerrowApi::filters_dialog(const QString& uid)
{
    // _bind_server calls this as well, right after a binding with synchronisation, to let the user
    // choose the folders. An unknown uid opens nothing.
    if (Engine* engine = engine_of(uid))
        m_application.show_filters(*engine);
}

bool QMLFerrowApi::has_invalid_credentials(const QString& uid) const
{
    const Engine* engine = engine_of(uid);
    return engine && engine->has_invalid_credentials();
}

// ----------------------------------------------------------------- binding

void QMLFerrowApi::bind_server(const QString& local_folder, const QString& server_url,
    const QString& username, const QString& password, const QString& name)
{
    // What the form lacks is said before anything is asked of a server.
    const QString missing = form_error(server_url, username, password);
    if (!missing.isEmpty()) {
        // _bind_server shows the settings window itself, but this early return does not reach it,
        // and the message is displayed in that window.
        m_application.show_window(m_application.settings_window());
        send_error(missing);
        return;
    }
    // The absent token marks a password login, and an empty name is passed as no name at all.
    _bind_server(local_folder, server_url, username, password, std::nullopt,
        name.isEmpty() ? std::nullopt : std::optional<QString>(name));
}

QString QMLFerrowApi::form_error(
    const QString& server_url, const QString& username, const QString& password)
{
    // Checks run in the order address, user name, password, and the first one that fails decides
    // the key, so a form with several gaps reports them one at a time.
    const QString text = server_url.trimmed();
    // The empty address and the login page keep their own answer (_bind_server).
    if (!text.isEmpty() && !text.contains(QLatin1String("login.jsp"))) {
        // The default tolerant mode would repair some typing mistakes; strict mode leaves such an
        // address invalid, so the user is told of it.
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // isValid() alone is not enough: "server" typed without a scheme is a valid relative URL,
        // but it has no host. An ftp address has a host and is turned down by its scheme.
        if (!url.isValid() || url.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return QStringLiteral("CONNECTION_INVALID_URL");
    }
    // A user name of spaces alone counts as missing, while the password is tested untrimmed
    // because spaces may be part of it.
    if (username.trimmed().isEmpty())
        return QStringLiteral("CONNECTION_MISSING_USERNAME");
    if (password.isEmpty())
        return QStringLiteral("CONNECTION_MISSING_PASSWORD");
    return {};
}

void QMLFerrowApi::_bind_server(const QString& local_folder, const QString& server_url,
    const QString& username, const QString& password, const std::optional<Token>& token,
    const std::optional<QString>& name, bool check_fs)
{
    // Failures are reported to the settings window rather than to the caller, so a normal return
    // does not mean that the account was bound. The window is shown first so that any message
    // below can be seen.
    m_application.show_window(m_application.settings_window());
    // The login page itself is no server address: nothing is asked of it.
    if (server_url.trimmed().isEmpty() || server_url.contains(QLatin1String("login.jsp"))) {
        send_error(CONNECTION_ERROR);
        return;
    }

    QString key;
    // What a failed binding made of the folder goes again, as with the command line.
    std::optional<FoldersToMake> made;
    try {
        const QString folder = normalized_path(local_folder);
        // Set up before bind_engine can create anything. If normalizing the path throws, this
        // stays empty and the cleanup at the end is skipped.
        made.emplace(folder);
        // The fragment stays: it names the engine type.
        const QString url = QUrl(server_url.trimmed()).toString(QUrl::RemoveQuery);
        // The last argument is check_fs inverted: it is false on a first attempt and true when the
        // user agreed to reuse the folder.
        const Binder binder(username, password, token, url, false, !check_fs);
        log->info("Binder is : {}/{}", u8(binder.url()), u8(binder.username()));

        // With synchronisation, the engine starts once the folders are chosen.
        const bool sync = feature().synchronization();
        Engine& engine = m_manager.bind_engine(
            Engine::type, folder, name && !name->isEmpty() ? name : std::nullopt, binder, !sync);
        m_application.set_close_settings_too(true);
        if (sync)
            filters_dialog(engine.uid());
        Q_EMIT setMessage(CONNECTION_SUCCESS, QStringLiteral("success"));
        // Success must leave here, because the code after the handlers removes the folders made
        // and sends an error key.
        return;
    } catch (const RootAlreadyBindWithDifferentAccount& error) {
        log->warn("{}", u8(m_application.translate(FOLDER_USED, { app_name() })));
        Prompts& prompts = m_application.prompts();
        auto box
            = prompts.question(prompts.text(QStringLiteral("ROOT_USED_WITH_OTHER_BINDING_HEADER")),
                prompts.text(QStringLiteral("ROOT_USED_WITH_OTHER_BINDING"),
                    { error.username(), error.url() }),
                QMessageBox::Warning);
        QPushButton* go_on
            = box->addButton(prompts.text(QStringLiteral("CONTINUE")), QMessageBox::AcceptRole);
        QPushButton* cancel
            = box->addButton(prompts.text(QStringLiteral("CANCEL")), QMessageBox::RejectRole);
        // Cancel is the default, so pressing Enter by reflex does not reuse a folder that is bound
        // to another account.
        box->setDefaultButton(cancel);
        if (run_box(*box) == go_on) {
            // The second attempt runs with check_fs off and reports its own outcome, so this call
            // returns without sending another message.
            _bind_server(local_folder, server_url, username, password, token, name, false);
            return;
        }
        // Declining leaves the folder untouched: it carries another account's binding, and this
        // path returns before remove_made().
        send_error(FOLDER_USED);
        return;
    } catch (const NotFound&) {
        key = QStringLiteral("FOLDER_DOES_NOT_EXISTS");
    } catch (const MissingXattrSupport&) {
        key = QStringLiteral("INVALID_LOCAL_FOLDER");
    } catch (const AddonForbiddenError&) {
        key = QStringLiteral("ADDON_FORBIDDEN");
    } catch (const AddonNotInstalledError&) {
        key = QStringLiteral("ADDON_NOT_INSTALLED");
    } catch (const quarmo::Unauthorized&) {
        // Handlers are tried from the top, so this one has to stay above the general HTTPError
        // handler for rejected credentials to keep their own message.
        key = QStringLiteral("UNAUTHORIZED");
    } catch (const FolderAlreadyUsed&) {
        key = FOLDER_USED;
    } catch (const AccountAlreadyBound&) {
        key = QStringLiteral("ACCOUNT_ALREADY_BOUND");
    } catch (const OSError& error) {
        // EACCES and EPERM are told apart because the user can act on them by changing rights or
        // picking another folder. Other system errors are logged with their text, since the key
        // alone says little.
        if (error.errnum() == EACCES || error.errnum() == EPERM) {
            key = QStringLiteral("FOLDER_PERMISSION_ERROR");
        } else {
            log->error("Unexpected error: {}", error.what());
            key = CONNECTION_UNKNOWN;
        }
    } catch (const quarmo::HTTPError&) {
        key = CONNECTION_ERROR;
    } catch (const quarmo::ConnectionError& error) {
        key = connection_key(error);
    } catch (const std::exception& error) {
        log->error("Unexpected error: {}", error.what());
        key = CONNECTION_UNKNOWN;
    }
    // Reached by the handlers that only set a key. The folders go before the message is sent, so
    // the user can try again from the same starting point.
    if (made)
        made->remove_made();
    log->warn("{}", u8(m_application.translate(key, { app_name() })));
    send_error(key);
}

// ----------------------------------------------------------------- the server URL check

QString QMLFerrowApi::_get_ssl_error(const QString& server_url)
{
    // The resolver keeps its own copy of the proxy pointer and gives empty proxy settings when
    // none is configured.
    const auto proxy = m_manager.proxy();
    const ProxyResolver resolver
        = [proxy](const QString& url) { return proxy ? proxy->settings(url) : quarmo::Proxies(); };
    // Limits the loop to two tests of the server: the first certificate failure may lead to a
    // prompt and a pin, and a second one returns CONNECTION_ERROR.
    bool asked = false;
    for (;;) {
        try {
            // Only an invalid certificate leads on to the prompt; the other two certificate errors
            // return their key at once. Exceptions of other types leave the function, and
            // web_authentication handles them.
            return test_url(server_url, resolver);
        } catch (const InvalidSSLCertificate&) {
            log->warn("Invalid SSL certificate for {}", u8(server_url));
        } catch (const MissingClientSSLCertificate&) {
            log->warn("The server {} asks for a client certificate", u8(server_url));
            return QStringLiteral("MISSING_CLIENT_SSL");
        } catch (const EncryptedSSLCertificateKey&) {
            log->warn("The client certificate's key needs a pass phrase");
            return QStringLiteral("ENCRYPTED_CLIENT_SSL_KEY");
        }
        // The certificate the user accepted did not do either: no second prompt.
        if (asked)
            return CONNECTION_ERROR;
        asked = true;

        const QString host_port = quarmo::host_port_of(server_url);
        const QUrl url(server_url);
        QByteArray pem;
        try {
            // The certificate is fetched separately because the failed test hands none over. An
            // address without a port uses 443, the standard port for HTTPS.
            pem = retrieve_ssl_certificate(url.host(), url.port(443));
        } catch (const std::exception& error) {
            // Nothing the user could look at, and nothing to pin.
            log->warn("Cannot fetch the certificate of {}: {}", u8(host_port), error.what());
            return CONNECTION_ERROR;
        }
        if (!m_application.accept_unofficial_ssl_cert(prompt_host(server_url), pem))
            return CONNECTION_ERROR;

        // Only this certificate, for this host and port: verification stays
        // on for every other server.
        QString pin;
        try {
            // The pin is computed from the very certificate the user was shown, so a server
            // presenting another key on the next turn is not covered by that consent.
            pin = public_key_pin(pem);
        } catch (const std::exception& error) {
            log->warn("Cannot read the certificate of {}: {}", u8(host_port), error.what());
            return CONNECTION_ERROR;
        }
        Options& table = options();
        const Value pins = Value::tuple(
            with_pinned_key(table.get_list(QStringLiteral("ssl_pinned_keys")), host_port, pin));
        // The running options are changed before the loop tests the server again, and before the
        // file is written, so a failed save does not undo the choice for this run.
        table.set(QStringLiteral("ssl_pinned_keys"), pins, Setter::Manual);
        log->info("The certificate of {} is trusted by its key {}", u8(host_port), u8(pin));
        std::vector<std::pair<QString, Value>> entries { { QStringLiteral("ssl_pinned_keys"),
            pins } };
        if (const auto bundle = table.get_optional_text(QStringLiteral("ca_bundle"));
            bundle && !bundle->isEmpty())
            entries.emplace_back(QStringLiteral("ca_bundle"), Value(*bundle));
        try {
            save_config(entries);
        } catch (const std::exception& error) {
            // Trusted for this run all the same.
            log->warn("Cannot record the trusted certificate: {}", error.what());
        }
    }
}

// ----------------------------------------------------------------- browser logins

void QMLFerrowApi::web_authentication(
    const QString& server_url, const QString& local_folder, bool use_legacy_auth)
{
    // The folder and the address are judged before any request is made, so these refusals come at
    // once and show no certificate prompt.
    if (!m_manager.check_local_folder_available(normalized_path(local_folder))) {
        send_error(FOLDER_USED);
        return;
    }
    if (server_url.contains(QLatin1String("login.jsp"))) {
        send_error(CONNECTION_ERROR);
        return;
    }

    // Stays empty both when the server answered and when one of the handlers below only logged an
    // error. In either case the login goes on, and the later steps report their own failures.
    QString error_key;
    try {
        error_key = _get_ssl_error(server_url);
    } catch (const ValueError&) {
        log->debug("Bad URL: {}", u8(server_url));
    } catch (const quarmo::Error&) {
        log->debug("Bad URL: {}", u8(server_url));
    } catch (const std::exception& error) {
        log->error("Unhandled error: {}", error.what());
    }
    if (!error_key.isEmpty()) {
        send_error(error_key);
        return;
    }

    if (use_legacy_auth) {
        Login login = Login::UNKNOWN;
        try {
            login = m_manager.get_server_login_type(server_url);
        } catch (const StartupPageConnectionError&) {
            send_error(CONNECTION_ERROR);
            return;
        }
        if (login == Login::OLD) {
            log->info("Web authentication not available on server {}", u8(server_url));
            // When is_frozen() holds, the downgrade takes the place of the login and no page
            // opens. Otherwise the flow continues to the login page in spite of the OLD answer.
            if (is_frozen()) {
                m_manager.updater().force_downgrade();
                return;
            }
        } else {
            log->info("Web authentication is available on server {}", u8(server_url));
        }
    }

    try {
        // The text after "#" in the address names the engine type; without one, Engine::type is
        // used.
        const QString fragment = QUrl(server_url).fragment();
        // create_account_for needs all three keys and gives up if one is missing. They travel
        // through start_login and come back with the answer.
        const QVariantMap params {
            { QStringLiteral("local_folder"), local_folder },
            { QStringLiteral("server_url"), server_url },
            { QStringLiteral("engine_type"), fragment.isEmpty() ? Engine::type : fragment },
        };
        AuthOptions auth_options;
        auth_options.device_id = m_manager.device_id();
        // The same database from which continue_oauth2_flow later reads the URL, verifier and
        // state of an OAuth2 login.
        auth_options.dao = &m_manager.dao();
        if (const auto openid
            = options().get_optional_text(QStringLiteral("oauth2_openid_configuration_url"));
            openid && !openid->isEmpty() && m_manager.proxy())
            auth_options.http.proxies = m_manager.proxy()->settings(*openid);
        // The alternative held by the empty token selects the flow: a text for the browser token
        // login, a map for OAuth2.
        const Token empty = use_legacy_auth ? Token(QString()) : Token(QVariantMap());
        const auto url = get_auth(server_url, empty, auth_options)->connect_url();
        if (!url)
            throw RuntimeError(QStringLiteral("No login page for %1").arg(server_url));
        // Has to be set before the signal, because start_login reads it when the application opens
        // the page and would otherwise fall back to Token.
        m_next_login_kind = use_legacy_auth ? LoginKind::Token : LoginKind::OAuth2;
        Q_EMIT openAuthenticationDialog(*url, params);
    } catch (const std::exception& error) {
        log->warn(
            "Unexpected error while trying to open web authentication window: {}", error.what());
        send_error(CONNECTION_UNKNOWN);
    }
}

void QMLFerrowApi::web_update_token(const QString& uid)
{
    Engine* engine = engine_of(uid);
    if (!engine) {
        send_error(CONNECTION_UNKNOWN);
        return;
    }
    try {
        if (m_manager.get_server_login_type(engine->server_url()) == Login::OLD) {
            log->info("Web authentication not available on server {}", u8(engine->server_url()));
            m_manager.updater().force_downgrade();
            return;
        }
        const Remote* remote = engine->remote();
        // The account is renewed the way it logged in, which the type of its adapter tells.
        // Without a remote it is treated as a browser token login.
        const bool oauth2
            = remote && dynamic_cast<const OAuthentication*>(remote->adapter()) != nullptr;
        AuthOptions auth_options;
        auth_options.device_id = m_manager.device_id();
        auth_options.dao = &m_manager.dao();
        if (const auto openid
            = options().get_optional_text(QStringLiteral("oauth2_openid_configuration_url"));
            openid && !openid->isEmpty() && m_manager.proxy())
            auth_options.http.proxies = m_manager.proxy()->settings(*openid);
        const Token empty = oauth2 ? Token(QVariantMap()) : Token(QString());
        auto found = get_auth(engine->server_url(), empty, auth_options)->connect_url();
        if (!found)
            throw RuntimeError(QStringLiteral("No login page for %1").arg(engine->server_url()));
        QString url = *found;
        if (is_frozen() && !oauth2) {
            // Before a fragment, which is not sent to the server.
            const int hash = url.indexOf(QLatin1Char('#'));
            const QString tail = hash >= 0 ? url.mid(hash) : QString();
            // "page?a=1#top" becomes "page?a=1&updateToken=True#top"; with no "#", the tail is
            // empty and the parameter goes at the end.
            url = (hash >= 0 ? url.left(hash) : url) + QStringLiteral("&updateToken=True") + tail;
        }
        // The "engine" key is what marks a renewal: both answer slots look for it to choose
        // update_token_for over create_account_for.
        const QVariantMap params {
            { QStringLiteral("engine"), uid },
            { QStringLiteral("server_url"), engine->server_url() },
        };
        // The URL is masked before it is logged, since its query can carry secrets.
        log->info("Opening the login page to renew the token of {}: {}", u8(uid),
            u8(mask_url_secrets(url)));
        // Set before the dialog opens, as in web_authentication, so that start_login finds it.
        m_next_login_kind = oauth2 ? LoginKind::OAuth2 : LoginKind::Token;
        m_application.open_authentication_dialog(url, params);
    } catch (const std::exception& error) {
        log->error("Unexpected error while trying to open web authentication window for token "
                   "update: {}",
            error.what());
        send_error(CONNECTION_UNKNOWN);
    }
}

// ----------------------------------------------------------------- login answers

void QMLFerrowApi::handle_token(const QString& token, const QString& username)
{
    // Compared before take_login() is called, since that would end a pending OAuth2 login over an
    // answer that is not its own.
    if (m_login_kind != LoginKind::Token) {
        // Any web page may open a token URL: only a login the user started takes one.
        log->warn("No browser login is pending: the token is ignored");
        return;
    }
    const std::optional<QVariantMap> params = take_login(LoginKind::Token);
    // The kind was matched above, so an empty result can only mean that the time limit has passed.
    if (!params) {
        send_error(QStringLiteral("LOGIN_EXPIRED"));
        return;
    }
    QString key;
    // The login has already been taken at this point, so an answer without a token uses it up and
    // the user has to start again.
    if (token.isEmpty()) {
        key = CONNECTION_REFUSED;
    } else {
        if (params->contains(QStringLiteral("engine"))) {
            key = update_token_for(*params, Token(token), username);
        } else if (params->contains(QStringLiteral("local_folder"))) {
            key = create_account_for(*params, Token(token), username);
        } else {
            log->warn("Cannot handle connection token, invalid callback parameters {}",
                u8(QStringList(params->keys()).join(QStringLiteral(", "))));
        }
    }
    send_error(key);
}

void QMLFerrowApi::continue_oauth2_flow(const QVariantMap& query)
{
    dao::ManagerDAO& dao = m_manager.dao();
    // These values live in the manager's database and so survive a restart, unlike callback_params
    // and m_login_kind.
    const QString stored_url = stored(dao, "tmp_oauth2_url");
    const QString verifier = stored(dao, "tmp_oauth2_code_verifier");
    const QString stored_state = stored(dao, "tmp_oauth2_state");
    const QString code = query.value(QStringLiteral("code")).toString();
    const QString state = query.value(QStringLiteral("state")).toString();

    // Refused here, the stored values wait for a valid answer.
    if (stored_url.isEmpty()) {
        send_error(QStringLiteral("OAUTH2_MISSING_URL"));
        return;
    }
    if (code.isEmpty() || state.isEmpty()) {
        send_error(CONNECTION_REFUSED);
        return;
    }
    // OAuth2 has the server echo the state sent with the request, so a different value shows that
    // the answer belongs to another request. This is checked before the code is exchanged and
    // before the pending login is taken.
    if (state != stored_state) {
        log->warn("The OAuth2 answer's state is not the one sent");
        send_error(QStringLiteral("OAUTH2_STATE_MISMATCH"));
        return;
    }

    // After a restart, or once the login is over, the token is still
    // fetched but belongs to no account: the binding then fails. A pending
    // browser token login is not this answer's and stays.
    QVariantMap params;
    // An expired OAuth2 login yields nothing here either, and params stays an empty map.
    if (m_login_kind == LoginKind::OAuth2)
        params = take_login(LoginKind::OAuth2).value_or(QVariantMap());
    QString key;
    try {
        AuthOptions auth_options;
        auth_options.dao = &dao;
        if (const auto openid
            = options().get_optional_text(QStringLiteral("oauth2_openid_configuration_url"));
            openid && !openid->isEmpty() && m_manager.proxy())
            auth_options.http.proxies = m_manager.proxy()->settings(*openid);
        // Built from the stored URL rather than from params, which may be empty at this point.
        OAuthentication auth(stored_url, std::nullopt, &dao, auth_options.http);
        // The verifier is the secret half of the proof sent with the login request; the server
        // matches the two before it gives a token for the code.
        QVariantMap token = auth.get_token(verifier, code, state);
        const QString username = auth.get_username();
        // A token that expires within the refresh margin was renewed by the
        // look-up, and the server may have retired its refresh token: the
        // account keeps the current one.
        if (const auto current = auth.auth_token();
            current && std::holds_alternative<QVariantMap>(*current))
            token = std::get<QVariantMap>(*current);
        // An empty map has no "engine" key and goes to create_account_for, which finds its own
        // keys missing and returns CONNECTION_UNKNOWN.
        key = params.contains(QStringLiteral("engine"))
            ? update_token_for(params, token, username)
            : create_account_for(params, token, username);
    } catch (const quarmo::OAuth2Error& error) {
        log->warn("Unexpected error while trying to get a token: {}", error.what());
        key = CONNECTION_UNKNOWN;
    } catch (const quarmo::HTTPError& error) {
        log->warn("Unexpected error while trying to get a token: {}", error.what());
        key = CONNECTION_UNKNOWN;
    } catch (const quarmo::ConnectionError& error) {
        log->warn("Cannot reach the server for an OAuth2 token: {}", error.what());
        key = connection_key(error);
    } catch (const std::exception& error) {
        log->error("Unexpected error while trying to get a token: {}", error.what());
        key = CONNECTION_UNKNOWN;
    }
    // Whatever happened: a new login starts from the beginning.
    for (const char* name : { "tmp_oauth2_url", "tmp_oauth2_code_verifier", "tmp_oauth2_state" }) {
        // Each deletion has its own try, so a failure on one value does not keep the others in the
        // database.
        try {
            dao.delete_config(QString::fromLatin1(name));
        } catch (const std::exception& error) {
            log->error("Cannot delete {}: {}", name, error.what());
        }
    }
    send_error(key);
}

QString QMLFerrowApi::create_account(const Token& token, const QString& username)
{
    // Works from the live callback_params and leaves the login pending, whereas the answer slots
    // pass the copy they have taken.
    return create_account_for(callback_params, token, username);
}

QString QMLFerrowApi::update_token(const Token& token, const QString& username)
{
    return update_token_for(callback_params, token, username);
}

QString QMLFerrowApi::create_account_for(
    const QVariantMap& params, const Token& token, const QString& username)
{
    try {
        const auto folder = params.constFind(QStringLiteral("local_folder"));
        const auto url = params.constFind(QStringLiteral("server_url"));
        // The type is put back after the address is cut at its first "#": "server#X" with type X
        // stays "server#X" instead of becoming "server#X#X".
        const auto type = params.constFind(QStringLiteral("engine_type"));
        if (folder == params.constEnd() || url == params.constEnd() || type == params.constEnd())
            throw KeyError(QStringLiteral("No new account is awaiting this login"));
        // The URL as typed may name the type already: it is named once.
        const QString server_url
            = url->toString().section(QLatin1Char('#'), 0, 0) + QLatin1Char('#') + type->toString();
        log->info("Creating new account [{}, {}, {}]", u8(folder->toString()), u8(server_url),
            u8(username));
        // The password is empty because the token stands in for it. _bind_server reports its own
        // outcome, so the empty key returned next keeps the caller from sending a second message.
        _bind_server(folder->toString(), server_url, username, QString(), token, std::nullopt);
        return {};
    } catch (const std::exception& error) {
        log->error("Unexpected error while trying to create a new account [{}]: {}", u8(username),
            error.what());
        return CONNECTION_UNKNOWN;
    }
}

QString QMLFerrowApi::update_token_for(
    const QVariantMap& params, const Token& token, const QString& username)
{
    // An account removed while its login page was open has no engine any more, and the answer is
    // then dropped without a message.
    Engine* engine = engine_of(params.value(QStringLiteral("engine")).toString());
    if (!engine)
        return {};
    try {
        log->info("Updating token for account [{}, {}, {} -> {}]", u8(engine->local_folder()),
            u8(engine->server_url()), u8(engine->remote_user()), u8(username));
        // Comes before the icon, the window and the success message, so that an exception here
        // leaves all three alone and returns an error key instead.
        engine->update_token(token, username);
        m_application.set_icon_state(QStringLiteral("idle"));
        m_application.show_settings(QStringLiteral("Accounts"));
        // Success is announced here directly, because the returned key is only ever sent on as an
        // error.
        Q_EMIT setMessage(CONNECTION_SUCCESS, QStringLiteral("success"));
        return {};
    } catch (const quarmo::ConnectionError& error) {
        log->warn("HTTP error while trying to update the token: {}", error.what());
        return connection_key(error);
    } catch (const std::exception& error) {
        log->error("Unexpected error while trying to update the token: {}", error.what());
        return CONNECTION_UNKNOWN;
    }
}

} // namespace qferrow
