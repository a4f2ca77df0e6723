/*
 * Turns a proxy choice into the scheme-to-address map that a request takes, and stores, reloads
 * and tests that choice. load_proxy() reads the category and its address from the database and
 * passes them to get_proxy(), which builds the matching kind; settings() then gives the map for a
 * URL. An automatic proxy fetches its script when constructed and evaluates it at every settings()
 * call, in an evaluator shared by the whole process under pac_mutex. A manual address is stored
 * encrypted, with a key derived from the token or, without one, from the device id, so saving and
 * loading need the same token.
 */
#include "qferrow/client/proxy.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <QFile>
#include <QSet>
#include <QUrl>

#include <pacparser.h>

#include "qferrow/certificates.h"
#include "qferrow/constants.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/base.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"
#include "quarmo/redact.h"

namespace qferrow {

namespace {

const auto& logger()
{
    // Created at the first call, so it does not depend on the order in which globals of different
    // files are initialised.
    static const auto log = get_logger("qferrow.client.proxy");
    return log;
}

constexpr char PROXY_CONFIG[] = "proxy_config";
constexpr char PROXY_PAC_URL[] = "proxy_pac_url";
constexpr char PROXY_URL[] = "proxy_url";
constexpr char DEVICE_ID[] = "device_id";

// A PAC script larger than this is not a PAC script.
constexpr qint64 MAX_PAC_SIZE = 1024 * 1024;
// The limit for connecting; the second one is used both as the stall limit and as the limit for
// the whole download.
constexpr double PAC_CONNECT_TIMEOUT = 10.0;
constexpr double PAC_TIMEOUT = 30.0;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// ----------------------------------------------------------------- the PAC evaluator
//
// pacparser holds one script in one JavaScript context for the whole process
// and is not thread-safe: every call goes through this lock, and the script of
// the proxy asking is loaded when another one was loaded last.

std::mutex pac_mutex;
// Kept apart from pac_loaded because the evaluator can be running with no script in it yet.
bool pac_ready = false; // guarded by pac_mutex
quint64 pac_loaded = 0; // id of the script in the context; guarded by pac_mutex
// Ids start at 1, which leaves 0 in pac_loaded to mean that no script is loaded.
std::atomic<quint64> pac_next_id { 1 };

// pacparser's messages go to our log instead of stderr. A C callback: nothing
// may leave it.
int pac_error_printer(const char* format, va_list args)
{
    try {
        // vsnprintf() cuts longer messages to 1023 characters and always ends the text.
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        logger()->warn("PAC script: {}", QString::fromUtf8(buffer).trimmed().toStdString());
    } catch (...) { }
    return 0;
}

// The caller must hold pac_mutex. Cleaning up only a started evaluator makes it harmless to call
// this at any stage.
void pac_reset_locked()
{
    if (pac_ready)
        pacparser_cleanup();
    pac_ready = false;
    pac_loaded = 0;
}

QString pac_find_proxy(quint64 id, const QByteArray& script, const QString& url)
{
    const QByteArray host = QUrl(url).host().toUtf8();
    const QByteArray target = url.toUtf8();
    std::lock_guard<std::mutex> guard(pac_mutex);
    // Two automatic proxies used in turn reload their scripts at each change, while repeated calls
    // for one proxy reuse the context.
    if (pac_loaded != id) {
        pac_reset_locked();
        pacparser_set_error_printer(&pac_error_printer);
        if (!pacparser_init())
            throw InvalidPac(QStringLiteral("The PAC evaluator could not start"));
        pac_ready = true;
        if (!pacparser_parse_pac_string(script.constData())) {
            // Leaves no half-loaded context behind: pac_loaded is 0 again, so the next call starts
            // afresh.
            pac_reset_locked();
            throw InvalidPac(QStringLiteral("The PAC script could not be read"));
        }
        // Set only after the script has been parsed, so a failed load is never taken for a loaded
        // one.
        pac_loaded = id;
    }
    // The answer belongs to the evaluator: copied before the lock goes.
    const char* answer = pacparser_find_proxy(target.constData(), host.constData());
    if (!answer)
        throw InvalidPac(QStringLiteral("The PAC script gave no answer for %1").arg(url));
    return QString::fromUtf8(answer);
}

// ----------------------------------------------------------------- helpers

// A connection failure, of any library, is of the operating-system kind.
bool is_os_error(const std::exception& error)
{
    // The pointer form of dynamic_cast gives null for another type instead of throwing.
    return dynamic_cast<const quarmo::ConnectionError*>(&error)
        || dynamic_cast<const std::system_error*>(&error);
}

QString mask_password(const QString& url)
{
    const int scheme_end = url.indexOf(QLatin1String("://"));
    const int start = scheme_end < 0 ? 0 : scheme_end + 3;
    int end = url.indexOf(QLatin1Char('/'), start);
    if (end < 0)
        end = url.size();
    // The last "@" before the first slash ends the user part, so a password that itself contains
    // "@" is hidden whole.
    const int at = url.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at < start)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QString::fromLatin1(quarmo::MASK) + url.mid(at);
}

// fromUtf8() replaces invalid bytes with U+FFFD, so they do not survive the round trip: the byte
// FF comes back as EF BF BD.
bool is_utf8(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

quarmo::Verify options_verify()
{
    return requests_verify(options().get_optional_text(QStringLiteral("ca_bundle")),
        options().get_bool(QStringLiteral("ssl_no_verify")));
}

// Applies a limit to the whole request (quarmo's own time-out is a stall limit).
std::function<void(const quarmo::TransferProgress&)> deadline(double seconds)
{
    // The time starts to run when this function is called, not at the first progress report, so
    // call it just before the request. A steady clock is not moved by changes of the system time.
    const auto end = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
    // The limit is checked only when progress is reported; the exception is what stops the
    // transfer.
    return [end, seconds](const quarmo::TransferProgress&) {
        if (std::chrono::steady_clock::now() > end)
            throw quarmo::TimeoutError(
                QStringLiteral("No complete answer within %1 s").arg(seconds));
    };
}

QByteArray download_pac(const QString& pac_url)
{
    // The types a PAC address may answer with; others are refused, so that an HTML error or login
    // page is not run as a script.
    static const QSet<QString> accepted { QStringLiteral("application/octet-stream"),
        QStringLiteral("application/x-ns-proxy-autoconfig"),
        QStringLiteral("application/x-javascript-config") };
    quarmo::HttpRequest request;
    request.url = pac_url;
    request.headers.set(QStringLiteral("User-Agent"), user_agent());
    request.verify = options_verify();
    request.cert = client_certificate();
    // The script decides about proxies: it is fetched directly.
    request.proxies = NoProxy().settings();
    request.connect_timeout = PAC_CONNECT_TIMEOUT;
    request.timeout = PAC_TIMEOUT;
    request.follow_redirects = true;
    request.on_progress = deadline(PAC_TIMEOUT);
    QByteArray body;
    request.sink = [&body](const char* data, qint64 size) {
        // Checked before appending, so the body never grows beyond the limit, whatever length the
        // server announces.
        if (body.size() + size > MAX_PAC_SIZE)
            throw InvalidPac(
                QStringLiteral("The PAC script is larger than %1 bytes").arg(MAX_PAC_SIZE));
        body.append(data, static_cast<int>(size));
    };
    quarmo::Response response = quarmo::perform(request);
    if (response.status() >= 400)
        throw InvalidPac(QStringLiteral("The PAC address answered %1").arg(response.status()));
    // Parameters and case are dropped: "Application/X-NS-Proxy-Autoconfig; charset=utf-8" is
    // compared as "application/x-ns-proxy-autoconfig". A missing type is not in the set and is
    // refused.
    const QString type = response.headers()
                             .value(QStringLiteral("Content-Type"))
                             .section(QLatin1Char(';'), 0, 0)
                             .trimmed()
                             .toLower();
    if (!accepted.contains(type))
        throw InvalidPac(
            QStringLiteral("The PAC address sent the content type %1").arg(repr(type)));
    return body;
}

} // namespace

// ----------------------------------------------------------------- the kinds

Proxy::~Proxy() = default;

QString Proxy::to_string() const
{
    return class_name() + QStringLiteral("<>");
}

quarmo::Proxies NoProxy::settings(const QString&) const
{
    // Both schemes are listed without an address, which is not the same as the empty map that
    // SystemProxy gives outside Linux.
    return { { QStringLiteral("http"), std::nullopt }, { QStringLiteral("https"), std::nullopt } };
}

quarmo::Proxies SystemProxy::settings(const QString&) const
{
    if constexpr (LINUX)
        return system_proxy_settings();
    return {};
}

ManualProxy::ManualProxy(const QString& url)
    : m_url(url.contains(QLatin1String("://")) ? url : QStringLiteral("http://") + url)
{ }

quarmo::Proxies ManualProxy::settings(const QString&) const
{
    return { { QStringLiteral("http"), m_url }, { QStringLiteral("https"), m_url } };
}

QString ManualProxy::to_string() const
{
    return class_name() + QStringLiteral("<url=") + repr(mask_password(m_url)) + QLatin1Char('>');
}

// The constructor may wait for the network. A failed download does not throw: its reason is kept
// for settings() to raise. A local file that cannot be opened throws at once.
AutomaticProxy::AutomaticProxy(const QString& pac_url)
    : m_pac_url(pac_url)
    , m_script_id(pac_next_id.fetch_add(1))
{
    if (pac_url.startsWith(QLatin1String("file:"))) {
        QString path = pac_url;
        path.remove(0, pac_url.startsWith(QLatin1String("file://")) ? 7 : 5);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw NotFound(QStringLiteral("No such file or directory: %1").arg(repr(path)));
        m_script = file.read(MAX_PAC_SIZE);
        return;
    }
    if (pac_url.isEmpty()) {
        // Only macOS and Windows keep a PAC address in the system's settings.
        m_load_error = QStringLiteral("No PAC address is configured on this system");
        return;
    }
    try {
        m_script = download_pac(pac_url);
    } catch (const std::exception& e) {
        m_load_error = quarmo::redact(QString::fromUtf8(e.what()));
        logger()->warn("Cannot retrieve the PAC script from {}: {}",
            quarmo::redact(mask_password(pac_url)).toStdString(), m_load_error.toStdString());
    }
}

quarmo::Proxies AutomaticProxy::settings(const QString& url) const
{
    // No script means that the constructor recorded why; each later call raises that same reason,
    // and the download is not tried again.
    if (!m_script)
        throw InvalidPac(m_load_error);
    return proxies_from_pac_answer(pac_find_proxy(m_script_id, *m_script, url));
}

QString AutomaticProxy::to_string() const
{
    return class_name() + QStringLiteral("<pac_url=") + repr(mask_password(m_pac_url))
        + QLatin1Char('>');
}

quarmo::Proxies proxies_from_pac_answer(const QString& answer)
{
    for (const QString& part : answer.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList words = part.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QString kind = words.first().toUpper();
        // Tested before the word count, as DIRECT carries no address.
        if (kind == QLatin1String("DIRECT"))
            return NoProxy().settings();
        if (words.size() < 2)
            continue;
        QString scheme;
        if (kind == QLatin1String("PROXY") || kind == QLatin1String("HTTP"))
            scheme = QStringLiteral("http");
        else if (kind == QLatin1String("HTTPS"))
            scheme = QStringLiteral("https");
        else if (kind == QLatin1String("SOCKS") || kind == QLatin1String("SOCKS5"))
            scheme = QStringLiteral("socks5");
        else if (kind == QLatin1String("SOCKS4"))
            scheme = QStringLiteral("socks4");
        else
            continue;
        const QString address = scheme + QStringLiteral("://") + words.at(1);
        return { { QStringLiteral("http"), address }, { QStringLiteral("https"), address } };
    }
    throw InvalidPac(QStringLiteral("No usable proxy in the PAC answer %1").arg(repr(answer)));
}

// Reads the usual proxy variables of the environment. With only all_proxy set, both schemes get
// its address; a variable for one scheme takes precedence over it. Schemes with no value are left
// out of the map.
quarmo::Proxies system_proxy_settings()
{
    const auto variable = [](const char* lower, const char* upper) -> std::optional<QString> {
        // The lower-case name is tried first, and a blank value counts as unset, so the upper-case
        // one can still apply.
        for (const char* name : { lower, upper }) {
            const QString value = qEnvironmentVariable(name).trimmed();
            if (!value.isEmpty())
                return value;
        }
        return std::nullopt;
    };
    const auto all = variable("all_proxy", "ALL_PROXY");
    quarmo::Proxies proxies;
    if (const auto http = variable("http_proxy", "HTTP_PROXY"); http || all)
        proxies.insert(QStringLiteral("http"), http ? http : all);
    if (const auto https = variable("https_proxy", "HTTPS_PROXY"); https || all)
        proxies.insert(QStringLiteral("https"), https ? https : all);
    if (const auto no_proxy = variable("no_proxy", "NO_PROXY"))
        proxies.insert(QStringLiteral("no_proxy"), no_proxy);
    return proxies;
}

// ----------------------------------------------------------------- factory and storage

std::shared_ptr<const Proxy> get_proxy(
    const QString& category, const QString& url, const QString& pac_url)
{
    // Only a manual proxy uses `url` and only an automatic one uses `pac_url`; the other kinds
    // ignore both.
    if (category == QLatin1String(NoProxy::CATEGORY))
        return std::make_shared<NoProxy>();
    if (category == QLatin1String(SystemProxy::CATEGORY))
        return std::make_shared<SystemProxy>();
    if (category == QLatin1String(ManualProxy::CATEGORY))
        return std::make_shared<ManualProxy>(url);
    if (category == QLatin1String(AutomaticProxy::CATEGORY))
        return std::make_shared<AutomaticProxy>(pac_url);
    throw ValueError(QStringLiteral("No proxy associated to category %1").arg(category));
}

namespace {

// An empty token counts as none. The result can still be empty when no device id is stored, which
// callers have to handle.
std::optional<QString> key_base(dao::BaseDAO& dao, const std::optional<QString>& token)
{
    if (token && !token->isEmpty())
        return token;
    return dao.get_config(key(DEVICE_ID));
}

bool is_plausible_setting(const QString& name, const QString& value)
{
    // A single control or otherwise unprintable character rules the value out, for an address and
    // a password alike.
    for (const QChar c : value) {
        if (!c.isPrint())
            return false;
    }
    if (name != QLatin1String(PROXY_URL))
        return true;
    if (value.contains(QLatin1Char(' ')))
        return false;
    const QString address
        = value.contains(QLatin1String("://")) ? value : QStringLiteral("http://") + value;
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

// The decrypted text, or nothing for a value that does not decrypt with the
// key; a value in the older stored form is stored again in the current one.
std::optional<QString> decrypt_setting(
    dao::BaseDAO& dao, const QString& name, const QString& stored, const QString& proxy_key)
{
    const auto secret = decrypt(stored, proxy_key);
    // Bytes that are not valid UTF-8 are treated as a failed decryption.
    if (!secret || !is_utf8(secret->value))
        return std::nullopt;
    const QString value = QString::fromUtf8(secret->value);
    // The older form carries no tag: under a wrong key it reads as noise,
    // which must not pass for an address or a password.
    if (secret->old_key && !is_plausible_setting(name, value))
        return std::nullopt;
    // Comes after the plausibility test, so that noise never overwrites the stored value. Only the
    // address is stored again; "proxy_password" is read without being rewritten.
    if (secret->old_key && name == QLatin1String(PROXY_URL))
        dao.update_config(name, QString::fromLatin1(encrypt(value, proxy_key)));
    return value;
}

QString load_manual_address(dao::BaseDAO& dao, const QString& token)
{
    const auto base = key_base(dao, token);
    if (!base) {
        logger()->warn("No key to read the stored manual proxy address");
        return {};
    }
    const QString proxy_key = qferrow::proxy_key(*base);
    // Once an address is stored under this name it decides alone: if it cannot be read the result
    // is empty, and the older settings below are not tried.
    if (const auto stored = dao.get_config(key(PROXY_URL))) {
        const auto url = decrypt_setting(dao, key(PROXY_URL), *stored, proxy_key);
        if (!url)
            logger()->warn("The stored manual proxy address cannot be read");
        return url.value_or(QString());
    }

    // The older settings, never written any more.
    const auto server = dao.get_config(QStringLiteral("proxy_server"));
    if (!server) {
        logger()->warn("The stored manual proxy has no server");
        return {};
    }
    QString url = dao.get_config(QStringLiteral("proxy_type"), QStringLiteral("http")).value()
        + QStringLiteral("://");
    const auto username = dao.get_config(QStringLiteral("proxy_username"));
    const auto password = dao.get_config(QStringLiteral("proxy_password"));
    // Both are needed; a user name stored without a password is left out of the address.
    if (username && password) {
        const auto clear
            = decrypt_setting(dao, QStringLiteral("proxy_password"), *password, proxy_key);
        // An unreadable password drops the whole address instead of giving one without its
        // credentials.
        if (!clear) {
            logger()->warn("The stored proxy password cannot be read");
            return {};
        }
        // Percent-encoded, so that an "@" or a ":" in them keeps the address whole.
        url += QString::fromLatin1(QUrl::toPercentEncoding(*username)) + QLatin1Char(':')
            + QString::fromLatin1(QUrl::toPercentEncoding(*clear)) + QLatin1Char('@');
    }
    url += *server;
    if (const auto port = dao.get_config(QStringLiteral("proxy_port")))
        url += QLatin1Char(':') + *port;
    return url;
}

} // namespace

std::shared_ptr<const Proxy> load_proxy(dao::BaseDAO& dao, const QString& token)
{
    // With nothing stored yet the system's proxy applies. A category that get_proxy() does not
    // know raises ValueError from here.
    const QString category
        = dao.get_config(key(PROXY_CONFIG), QString::fromLatin1(SystemProxy::CATEGORY)).value();
    QString url;
    QString pac_url;
    if (category == QLatin1String(AutomaticProxy::CATEGORY))
        pac_url = dao.get_config(key(PROXY_PAC_URL)).value_or(QString());
    else if (category == QLatin1String(ManualProxy::CATEGORY))
        url = load_manual_address(dao, token);
    return get_proxy(category, url, pac_url);
}

void save_proxy(const Proxy& proxy, dao::BaseDAO& dao, const std::optional<QString>& token)
{
    // Encrypted before anything is written, so a missing key raises ValueError and leaves the
    // stored settings as they were.
    std::optional<QString> encrypted;
    if (const auto* manual = dynamic_cast<const ManualProxy*>(&proxy)) {
        const auto base = key_base(dao, token);
        if (!base)
            throw ValueError(QStringLiteral("No key to store the manual proxy address"));
        encrypted = QString::fromLatin1(encrypt(manual->url(), proxy_key(*base)));
    }
    // Held over all the updates, so that others taking this lock do not find the new category
    // beside the former address.
    std::lock_guard<qferrow::dao::StoreLock> guard(dao.lock());
    dao.update_config(key(PROXY_CONFIG), proxy.category());
    // Settings of the other kinds are not cleared: saving a system proxy leaves a stored PAC or
    // manual address in place.
    if (const auto* automatic = dynamic_cast<const AutomaticProxy*>(&proxy))
        dao.update_config(key(PROXY_PAC_URL), automatic->pac_url());
    if (encrypted)
        dao.update_config(key(PROXY_URL), *encrypted);
}

// Tells whether a request to `url` gets through the proxy. Every failure is logged and gives
// false; nothing is thrown to the caller.
bool validate_proxy(const Proxy& proxy, const QString& url)
{
    try {
        quarmo::HttpRequest request;
        request.url = url;
        request.headers.set(QStringLiteral("User-Agent"), user_agent());
        // Inside the try because an automatic proxy evaluates its script here and may raise
        // InvalidPac.
        request.proxies = proxy.settings(url);
        request.verify = options_verify();
        request.cert = client_certificate();
        request.connect_timeout = VALIDATE_PROXY_CONNECT_TIMEOUT;
        request.timeout = VALIDATE_PROXY_TIMEOUT;
        request.on_progress = deadline(VALIDATE_PROXY_TIMEOUT);
        // The answer itself is not looked at.
        request.stream = true;
        // Error statuses come back as ordinary responses, so a 404 or 500 also counts as success:
        // the server was reached.
        quarmo::Response response = quarmo::perform(request);
        response.close();
        return true;
    } catch (const InvalidPac& e) {
        logger()->warn("Invalid PAC URL or invalid data retrieved from the PAC URL. ({})",
            e.text().toStdString());
    } catch (const std::exception& e) {
        // Redacted before logging, because the message may quote an address with its credentials.
        const std::string text = quarmo::redact(QString::fromUtf8(e.what())).toStdString();
        // Connection failures are warnings with a hint about certificates; other exceptions are
        // logged as errors.
        if (is_os_error(e))
            logger()->warn("Ensure the 'ca_bundle' option is correct. ({})", text);
        else
            logger()->error("Invalid proxy. ({})", text);
    } catch (...) {
        logger()->error("Invalid proxy.");
    }
    return false;
}

} // namespace qferrow
