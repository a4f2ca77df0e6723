#include "quarmo/http.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUrl>

#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/log.h"
#include "quarmo/redact.h"

namespace quarmo {

namespace {

const auto& trace_log()
{
    static const auto logger = log::get("quarmo.http");
    return logger;
}

std::atomic<bool> g_trace { false };
thread_local InterruptCheck t_interrupt_check;
std::atomic<double> g_default_timeout { 600.0 };

// Body bytes a streamed answer may hold before its transfer is paused.
constexpr qint64 STREAM_BUFFER = 256 * 1024;
// libcurl's receive buffer for streamed answers (large bodies): fewer reads
// of the socket and calls of the body sink than with its 16 KiB default.
constexpr long STREAM_RECEIVE_BUFFER = 128 * 1024;
// Bytes a streamed answer may take past what its reader asked for before the
// transfer is paused: the reader stops driving the transfer once it has its
// bytes, so that a pause (a copy of the block by libcurl) stays rare.
constexpr qint64 STREAM_OVERRUN = 256 * 1024;
// Bodies up to this size are sent with the request's headers (libcurl's
// limit for that is 64 KiB).
constexpr qint64 INLINE_BODY = 60 * 1024;
// The step of the waits between retries, at whose end the interruption check runs.
constexpr std::chrono::milliseconds RETRY_STEP { 100 };
// Largest chunk whose buffer is reserved at once.
constexpr qint64 STREAM_RESERVE_MAX = 64 * 1024 * 1024;

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions shared by every handle. Connections are not:
// libcurl does not support sharing them between threads.
struct Share
{
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<Share*>(user)->locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user)
{
    static_cast<Share*>(user)->locks[data].unlock();
}

CURLSH* shared_handle()
{
    // Never freed: handles may still use it while the process exits.
    static Share* share = [] {
        auto* s = new Share;
        s->handle = curl_share_init();
        curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, share_lock);
        curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
        curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
        curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return s;
    }();
    return share->handle;
}

struct Handles
{
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

// Idle handle pairs. A pair's multi handle keeps the connections of the
// transfers it ran, so taking a pair back reuses them.
class HandlePool
{
public:
    Handles take()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_idle.empty()) {
                Handles handles = m_idle.back();
                m_idle.pop_back();
                return handles;
            }
        }
        Handles handles;
        handles.multi = curl_multi_init();
        handles.easy = curl_easy_init();
        if (!handles.multi || !handles.easy) {
            curl_easy_cleanup(handles.easy);
            curl_multi_cleanup(handles.multi);
            throw std::bad_alloc();
        }
        return handles;
    }

    void give(Handles handles)
    {
        curl_easy_reset(handles.easy);
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_idle.size() < MAX_IDLE) {
            m_idle.push_back(handles);
            return;
        }
        curl_easy_cleanup(handles.easy);
        curl_multi_cleanup(handles.multi);
    }

    void close_idle()
    {
        std::vector<Handles> idle;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            idle.swap(m_idle);
        }
        for (const Handles& handles : idle) {
            curl_easy_cleanup(handles.easy);
            curl_multi_cleanup(handles.multi);
        }
    }

private:
    static constexpr size_t MAX_IDLE = 16;
    std::mutex m_mutex;
    std::vector<Handles> m_idle;
};

HandlePool& pool()
{
    static auto* instance = new HandlePool; // never freed, as the share
    return *instance;
}

// Percent-encodes what libcurl does not take in a URL (blanks, non-ASCII).
QByteArray ascii_url(const QString& url)
{
    const QByteArray utf8 = url.toUtf8();
    QByteArray out;
    out.reserve(utf8.size());
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0x0F]);
        } else {
            out.append(c);
        }
    }
    return out;
}

// "TCPKeepAliveHTTPSConnectionPool(host='h', port=443)": the connection pool
// named at the start of every connection failure's text: callers (the
// uploaders) tell a lost connection from other failures by this name.
QString pool_name(const QString& url)
{
    const QUrl parsed(url);
    const int port = parsed.port(parsed.scheme() == QLatin1String("http") ? 80 : 443);
    return QStringLiteral("TCPKeepAliveHTTPSConnectionPool(host='%1', port=%2)")
        .arg(parsed.host())
        .arg(port);
}

void check_header(const QString& name, const QString& value)
{
    // One pass over each text: every request checks all its headers.
    auto bad = [](const QString& text) {
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u == u'\r' || u == u'\n' || u == 0)
                return true;
        }
        return false;
    };
    if (name.isEmpty() || bad(name) || name.contains(QLatin1Char(':')) || bad(value))
        throw InvalidRequest(QStringLiteral("Invalid header %1").arg(name));
}

// Whether the private key file is encrypted: without a password OpenSSL would
// prompt on the terminal. Remembered per file state.
bool key_needs_password(const QString& key_file)
{
    static std::mutex mutex;
    static std::map<QString, std::pair<QString, bool>> known;
    const QFileInfo info(key_file);
    const QString stamp
        = QStringLiteral("%1/%2").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch());
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = known.find(key_file);
        if (found != known.end() && found->second.first == stamp)
            return found->second.second;
    }
    bool asked = false;
    BIO* bio = BIO_new_file(QFile::encodeName(key_file).constData(), "r");
    if (bio) {
        pem_password_cb* callback = [](char*, int, int, void* user) -> int {
            *static_cast<bool*>(user) = true;
            return 0;
        };
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, callback, &asked);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
    std::lock_guard<std::mutex> guard(mutex);
    known[key_file] = { stamp, asked };
    return asked;
}

bool may_repeat(const HttpRequest& request)
{
    static const QList<QByteArray> idempotent
        = { "GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE" };
    if (request.source && !request.source->rewind)
        return false;
    return idempotent.contains(request.method.toUpper())
        || request.headers.contains(QString::fromLatin1(IDEMPOTENCY_KEY));
}

std::chrono::milliseconds retry_delay(
    const RetryPolicy& policy, int attempt, const std::optional<QString>& retry_after)
{
    double seconds = policy.backoff_factor * std::pow(2.0, attempt);
    if (retry_after) {
        bool ok = false;
        const double asked = retry_after->trimmed().toDouble(&ok);
        if (ok && asked >= 0)
            seconds = asked;
    }
    seconds = std::min(std::max(seconds, 0.0), policy.max_backoff);
    return std::chrono::milliseconds(static_cast<qint64>(seconds * 1000));
}

void log_trace_lines(const char* prefix, const char* data, size_t size)
{
    const QString text = QString::fromUtf8(data, static_cast<int>(size));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QString clean = line;
        if (clean.endsWith(QLatin1Char('\r')))
            clean.chop(1);
        if (!clean.isEmpty())
            trace_log()->debug("{} {}", prefix, redact(clean).toStdString());
    }
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    // Never let anything escape into libcurl.
    try {
        switch (type) {
        case CURLINFO_TEXT:
            log_trace_lines("*", data, size);
            break;
        case CURLINFO_HEADER_OUT:
            log_trace_lines(">", data, size);
            break;
        case CURLINFO_HEADER_IN:
            log_trace_lines("<", data, size);
            break;
        case CURLINFO_DATA_OUT:
            // Bodies carry secrets with no name to find them by (a token answer
            // is the bare token): only their size is told.
            trace_log()->trace("> [{} bytes of data]", size);
            break;
        case CURLINFO_DATA_IN:
            trace_log()->trace("< [{} bytes of data]", size);
            break;
        default:
            break;
        }
    } catch (...) { }
    return 0;
}

} // namespace

// ----------------------------------------------------------------- Verify

QString host_port_of(const QString& url)
{
    const QUrl parsed(url);
    const QString host = parsed.host().toLower();
    if (host.isEmpty())
        return {};
    const int port = parsed.port(
        parsed.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443);
    const QString shown
        = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

std::optional<QString> Verify::pinned_key_for(const QString& url) const
{
    if (!m_enabled || m_pinned.isEmpty())
        return std::nullopt;
    const auto found = m_pinned.constFind(host_port_of(url));
    if (found == m_pinned.constEnd())
        return std::nullopt;
    return *found;
}

QString Verify::to_string() const
{
    if (!m_enabled)
        return QStringLiteral("False");
    QString text = m_ca_bundle ? *m_ca_bundle : QStringLiteral("True");
    if (!m_pinned.isEmpty())
        text += QStringLiteral(" (pinned: %1)").arg(m_pinned.keys().join(QStringLiteral(", ")));
    return text;
}

void set_default_timeout(double seconds)
{
    g_default_timeout = seconds;
}
double default_timeout()
{
    return g_default_timeout;
}

void set_http_trace(bool enabled)
{
    g_trace = enabled;
}
bool http_trace()
{
    return g_trace;
}

void close_idle_connections()
{
    pool().close_idle();
}

InterruptCheck set_interrupt_check(InterruptCheck check)
{
    InterruptCheck former = std::move(t_interrupt_check);
    t_interrupt_check = std::move(check);
    return former;
}

void check_interrupt()
{
    if (t_interrupt_check)
        t_interrupt_check();
}

// ----------------------------------------------------------------- Transfer

namespace detail {

class Transfer
{
public:
    explicit Transfer(const HttpRequest& request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Runs libcurl until `enough` holds or the transfer ends.
    void drive(const std::function<bool()>& enough);
    // Raises what ended the transfer, when it failed.
    void check();
    bool done() const { return m_done; }
    bool headers_done() const { return m_headers_done; }
    bool callback_failed() const { return m_error != nullptr; }
    bool failed() const { return m_error || (m_done && m_result != CURLE_OK); }

    // Takes at most `max` buffered body bytes.
    QByteArray take(qint64 max);
    qint64 buffered() const { return m_buffer.size() + m_spill.size(); }
    void want(qint64 bytes) { m_cap = std::max(m_cap, bytes); }

    int status = 0;
    QString reason;
    Headers headers;
    qint64 max_buffered = 0;

private:
    static size_t on_write(char* data, size_t size, size_t count, void* user);
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static size_t on_read(char* buffer, size_t size, size_t count, void* user);
    static int on_progress(
        void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    void setup();
    // Reads the source's `size` bytes into m_inline; false when it gave fewer.
    bool read_source_whole(qint64 size);
    void release();
    // Keeps body bytes for take().
    void store(const char* data, qint64 length);
    [[noreturn]] void raise_failure();

    HttpRequest m_request;
    Handles m_handles;
    bool m_added = false;
    curl_slist* m_header_list = nullptr;
    QByteArray m_url;
    QByteArray m_inline; // a small source's bytes, read before the transfer
    bool m_source_failed = false;
    qint64 m_body_pos = 0; // of m_inline handed to libcurl

    QByteArray m_buffer;
    QByteArray m_spill; // bytes past a full m_buffer, the start of the next chunk
    qint64 m_cap = STREAM_BUFFER;
    bool m_paused = false;
    bool m_headers_done = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
    std::exception_ptr m_error;
    char m_errbuf[CURL_ERROR_SIZE] = {};
};

Transfer::Transfer(const HttpRequest& request)
    : m_request(request)
{
    global_init();
    m_handles = pool().take();
    try {
        setup();
    } catch (...) {
        release();
        throw;
    }
}

Transfer::~Transfer()
{
    release();
}

void Transfer::release()
{
    if (!m_handles.easy)
        return;
    if (m_added)
        curl_multi_remove_handle(m_handles.multi, m_handles.easy);
    m_added = false;
    curl_slist_free_all(m_header_list);
    m_header_list = nullptr;
    pool().give(m_handles);
    m_handles = {};
}

void Transfer::setup()
{
    CURL* easy = m_handles.easy;
    const HttpRequest& r = m_request;
    m_url = ascii_url(r.url);
    curl_easy_setopt(easy, CURLOPT_URL, m_url.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, shared_handle());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Method and body.
    const QByteArray method = r.method.toUpper();
    const bool has_body = r.source || !r.body.isEmpty();
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (!has_body && method != "POST" && method != "PUT" && method != "PATCH") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (method != "GET")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        const qint64 size = r.source ? r.source->size : r.body.size();
        if (size >= 0)
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        // A small body goes out with the headers, in one packet: one given to
        // the read callback is sent in packets of its own, which the server
        // then waits for. A small source is read whole first, for that.
        if (!r.source) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.constData());
        } else if (size >= 0 && size <= INLINE_BODY && read_source_whole(size)) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_inline.constData());
        } else {
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, this);
        }
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    // Headers.
    for (const auto& header : r.headers.items()) {
        check_header(header.first, header.second);
        const QByteArray line = header.second.isEmpty()
            ? header.first.toUtf8() + ";"
            : header.first.toUtf8() + ": " + header.second.toUtf8();
        m_header_list = curl_slist_append(m_header_list, line.constData());
    }
    // No "Expect: 100-continue" wait before large bodies.
    m_header_list = curl_slist_append(m_header_list, "Expect:");
    if (!r.headers.contains(QStringLiteral("Content-Type"))) {
        // libcurl would label every body a form otherwise.
        m_header_list = curl_slist_append(
            m_header_list, has_body ? "Content-Type: application/octet-stream" : "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_header_list);

    // TLS.
    if (!r.verify.enabled()) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (const auto pinned = r.verify.pinned_key_for(r.url)) {
        // The key the user accepted stands in for the chain and the name that
        // no CA vouches for; libcurl checks a pinned key whatever else is off.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pinned->toLatin1().constData());
    } else if (r.verify.ca_bundle()) {
        // Exactly that file: not the system folder as well.
        curl_easy_setopt(
            easy, CURLOPT_CAINFO, QFile::encodeName(*r.verify.ca_bundle()).constData());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    if (r.cert) {
        if (key_needs_password(r.cert->key_file)) {
            throw SSLError(QStringLiteral("%1: the client certificate's private key %2 is "
                                          "encrypted: a password is required")
                               .arg(pool_name(r.url), r.cert->key_file));
        }
        curl_easy_setopt(easy, CURLOPT_SSLCERT, QFile::encodeName(r.cert->cert_file).constData());
        curl_easy_setopt(easy, CURLOPT_SSLKEY, QFile::encodeName(r.cert->key_file).constData());
    }

    // Proxies.
    std::optional<std::optional<QString>> proxy;
    if (!r.proxies.isEmpty()) {
        const QString scheme = QUrl(r.url).scheme().toLower();
        if (r.proxies.contains(scheme))
            proxy = r.proxies.value(scheme);
        else if (r.proxies.contains(QStringLiteral("all")))
            proxy = r.proxies.value(QStringLiteral("all"));
    }
    if (proxy) {
        // An empty address turns every proxy off, the environment's included.
        const QByteArray address = proxy->value_or(QString()).toUtf8();
        curl_easy_setopt(easy, CURLOPT_PROXY, address.constData());
    }
    if (const auto no_proxy = r.proxies.value(QStringLiteral("no_proxy")))
        curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->toUtf8().constData());

    // Time-outs: a bounded connect, then a stall limit rather than a limit on
    // the whole transfer, so that long downloads are never cut.
    const double timeout = std::max(r.timeout.value_or(default_timeout()), 0.001);
    const double connect = r.connect_timeout.value_or(std::min(timeout, CONNECT_TIMEOUT));
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(connect * 1000)));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
    if (r.total_timeout)
        curl_easy_setopt(
            easy, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(*r.total_timeout * 1000)));

    if (r.follow_redirects && !r.stream) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 30L);
    }

    // Set on every transfer: the pooled handle keeps the last one's.
    curl_easy_setopt(
        easy, CURLOPT_BUFFERSIZE, r.stream ? STREAM_RECEIVE_BUFFER : long(CURL_MAX_WRITE_SIZE));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    if (r.on_progress) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    if (g_trace) {
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }

    if (curl_multi_add_handle(m_handles.multi, easy) != CURLM_OK)
        throw ConnectionError(
            QStringLiteral("%1: cannot start the transfer").arg(pool_name(r.url)));
    m_added = true;
}

size_t Transfer::on_write(char* data, size_t size, size_t count, void* user)
{
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        if (self->m_request.sink && self->status < 400) {
            self->m_request.sink(data, static_cast<qint64>(length));
            return length;
        }
        // Before the bytes are kept: the point is never to hold them.
        if (self->m_request.max_body && !self->m_request.stream && self->status < 400
            && self->buffered() + static_cast<qint64>(length) > *self->m_request.max_body)
            throw AnswerTooLarge(redact(self->m_request.url), *self->m_request.max_body);
        // Subtracted: the cap of a body read whole is the largest qint64.
        if (self->m_request.stream && self->buffered() - self->m_cap >= STREAM_OVERRUN) {
            // libcurl keeps (copies) this block and hands it again once resumed.
            self->m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->store(data, static_cast<qint64>(length));
        self->max_buffered = std::max<qint64>(self->max_buffered, self->buffered());
        return length;
    } catch (...) {
        self->m_error = std::current_exception();
        return 0; // makes libcurl stop with a write error
    }
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user)
{
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        // Trimmed in place, as QByteArray::trimmed() would: every answer has
        // a few of these lines, read without a copy of each.
        const auto space = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        };
        const char* begin = data;
        const char* end = data + length;
        while (begin < end && space(*begin))
            ++begin;
        while (end > begin && space(end[-1]))
            --end;
        if (end - begin >= 5 && memcmp(begin, "HTTP/", 5) == 0) {
            // A new answer: an interim 1xx one, or the next after a redirect.
            const QList<QByteArray> parts
                = QByteArray(begin, static_cast<int>(end - begin)).split(' ');
            self->status = parts.value(1).toInt();
            self->reason = QString::fromUtf8(parts.mid(2).join(' '));
            self->headers = Headers();
            self->m_headers_done = false;
        } else if (begin == end) {
            if (self->status >= 200)
                self->m_headers_done = true;
        } else if (const auto* colon
            = static_cast<const char*>(memchr(begin, ':', size_t(end - begin)))) {
            const char* name_end = colon;
            while (name_end > begin && space(name_end[-1]))
                --name_end;
            const char* value = colon + 1;
            while (value < end && space(*value))
                ++value;
            if (colon > begin) {
                self->headers.add(QString::fromLatin1(begin, static_cast<int>(name_end - begin)),
                    QString::fromUtf8(value, static_cast<int>(end - value)));
            }
        }
        return length;
    } catch (...) {
        self->m_error = std::current_exception();
        return 0;
    }
}

bool Transfer::read_source_whole(qint64 size)
{
    m_inline.resize(static_cast<int>(size));
    qint64 got = 0;
    while (got < size) {
        const qint64 n = m_request.source->read(m_inline.data() + got, size - got);
        if (n <= 0) {
            // Short or failed: the read callback hands out what came, then
            // meets the end or the failure as libcurl would have.
            m_inline.truncate(static_cast<int>(got));
            m_source_failed = n < 0;
            return false;
        }
        got += n;
    }
    return true;
}

size_t Transfer::on_read(char* buffer, size_t size, size_t count, void* user)
{
    auto* self = static_cast<Transfer*>(user);
    const qint64 max = static_cast<qint64>(size * count);
    try {
        // What read_source_whole() already took from the source comes first.
        const qint64 left = self->m_inline.size() - self->m_body_pos;
        if (left > 0) {
            const qint64 n = std::min(left, max);
            memcpy(buffer, self->m_inline.constData() + self->m_body_pos, static_cast<size_t>(n));
            self->m_body_pos += n;
            return static_cast<size_t>(n);
        }
        if (self->m_source_failed)
            return CURL_READFUNC_ABORT;
        const qint64 got = self->m_request.source->read(buffer, max);
        return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
    } catch (...) {
        self->m_error = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

int Transfer::on_progress(
    void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    auto* self = static_cast<Transfer*>(user);
    try {
        self->m_request.on_progress({ dltotal, dlnow, ultotal, ulnow });
        return 0;
    } catch (...) {
        self->m_error = std::current_exception();
        return 1; // aborts the transfer
    }
}

void Transfer::drive(const std::function<bool()>& enough)
{
    while (!m_done && !enough()) {
        check_interrupt();
        if (m_paused && buffered() < m_cap) {
            m_paused = false;
            // May hand the kept block to on_write at once.
            curl_easy_pause(m_handles.easy, CURLPAUSE_CONT);
            continue;
        }
        int running = 0;
        const CURLMcode code = curl_multi_perform(m_handles.multi, &running);
        if (code != CURLM_OK) {
            m_done = true;
            m_result = CURLE_FAILED_INIT;
            break;
        }
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(m_handles.multi, &pending)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_handles.easy) {
                m_done = true;
                m_result = message->data.result;
            }
        }
        if (m_done || enough() || m_paused)
            break;
        curl_multi_poll(m_handles.multi, nullptr, 0, 200, nullptr);
    }
    if (m_done && m_result == CURLE_OK && !m_error)
        release(); // the connection goes back with the handles
}

void Transfer::check()
{
    if (m_error) {
        std::exception_ptr error = m_error;
        m_error = nullptr;
        release();
        std::rethrow_exception(error);
    }
    if (m_done && m_result != CURLE_OK)
        raise_failure();
}

void Transfer::raise_failure()
{
    long os_errno = 0;
    if (m_handles.easy)
        curl_easy_getinfo(m_handles.easy, CURLINFO_OS_ERRNO, &os_errno);
    const QString detail
        = redact(QString::fromUtf8(m_errbuf[0] ? m_errbuf : curl_easy_strerror(m_result)));
    const QString where = pool_name(m_request.url);
    const int code = static_cast<int>(m_result);
    const int err = static_cast<int>(os_errno);
    const bool body_started = m_headers_done;
    release();

    if (detail.contains(QLatin1String("certificate required"), Qt::CaseInsensitive)) {
        throw SSLError(
            QStringLiteral("%1: [SSL: TLSV13_ALERT_CERTIFICATE_REQUIRED] %2").arg(where, detail),
            err, code);
    }
    switch (m_result) {
    case CURLE_PEER_FAILED_VERIFICATION:
        throw SSLError(
            QStringLiteral("%1: [SSL: CERTIFICATE_VERIFY_FAILED] certificate verify failed: %2")
                .arg(where, detail),
            err, code);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        throw SSLError(QStringLiteral("%1: [SSL] %2").arg(where, detail), err, code);
    case CURLE_OPERATION_TIMEDOUT:
        throw TimeoutError(
            QStringLiteral("%1: Read timed out. (%2)").arg(where, detail), err, code);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
        if (body_started) {
            throw ChunkedEncodingError(
                QStringLiteral("%1: Connection broken: %2").arg(where, detail), err, code);
        }
        break;
    default:
        break;
    }
    throw ConnectionError(QStringLiteral("%1: cannot reach %2: %3")
                              .arg(where, redact(QUrl(m_request.url).path()), detail),
        err, code);
}

void Transfer::store(const char* data, qint64 length)
{
    if (!m_request.stream || m_cap > STREAM_RESERVE_MAX) {
        (m_spill.isEmpty() ? m_buffer : m_spill).append(data, static_cast<int>(length));
        return;
    }
    // A streamed body fills a buffer of exactly the size asked for, reserved
    // once; what comes past it starts the next one. So a chunk is handed out
    // as it was written, never copied again nor grown block by block.
    if (m_spill.isEmpty() && m_buffer.size() < m_cap) {
        if (m_buffer.capacity() < m_cap)
            m_buffer.reserve(static_cast<int>(m_cap));
        const qint64 first = std::min(length, m_cap - m_buffer.size());
        m_buffer.append(data, static_cast<int>(first));
        data += first;
        length -= first;
    }
    if (length > 0) {
        if (m_spill.capacity() < m_cap)
            m_spill.reserve(static_cast<int>(m_cap));
        m_spill.append(data, static_cast<int>(length));
    }
}

QByteArray Transfer::take(qint64 max)
{
    QByteArray out;
    out.swap(m_buffer);
    m_buffer.swap(m_spill);
    // Copies only when the size asked for changed since the bytes came.
    if (out.size() < max && !m_buffer.isEmpty()) {
        const int more = static_cast<int>(std::min<qint64>(max - out.size(), m_buffer.size()));
        out.append(m_buffer.constData(), more);
        m_buffer.remove(0, more);
    }
    if (out.size() > max) {
        m_buffer.prepend(out.constData() + max, static_cast<int>(out.size() - max));
        out.truncate(static_cast<int>(max));
    }
    return out;
}

} // namespace detail

// ----------------------------------------------------------------- Response

Response::Response() = default;
Response::Response(Response&& other) noexcept = default;
Response& Response::operator=(Response&& other) noexcept = default;
Response::~Response() = default;

void Response::take_transfer(std::unique_ptr<detail::Transfer> transfer)
{
    m_status = transfer->status;
    m_reason = transfer->reason;
    m_headers = transfer->headers;
    m_transfer = std::move(transfer);
    m_complete = false;
}

std::optional<qint64> Response::content_length() const
{
    bool ok = false;
    const qint64 length = m_headers.value(QStringLiteral("Content-Length")).toLongLong(&ok);
    if (!ok || length < 0)
        return std::nullopt;
    return length;
}

void Response::read_all()
{
    if (m_complete)
        return;
    detail::Transfer& t = *m_transfer;
    t.want(std::numeric_limits<qint64>::max());
    t.drive([] { return false; });
    m_max_buffered = std::max(m_max_buffered, t.max_buffered);
    t.check();
    drop_consumed();
    m_content += t.take(std::numeric_limits<int>::max());
    m_transfer.reset();
    m_complete = true;
}

void Response::drop_consumed()
{
    if (m_offset > 0) {
        m_content.remove(0, static_cast<int>(m_offset));
        m_offset = 0;
    }
}

const QByteArray& Response::content()
{
    read_all();
    drop_consumed();
    return m_content;
}

QString Response::text()
{
    return QString::fromUtf8(content());
}

std::optional<QJsonValue> json_of(const QByteArray& body)
{
    QJsonParseError error {};
    QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError) {
        if (document.isObject())
            return document.object();
        return document.array();
    }
    // Qt reads only objects and arrays at the top: wrap a lone value.
    document = QJsonDocument::fromJson("[" + body + "]", &error);
    if (error.error == QJsonParseError::NoError && document.array().size() == 1)
        return document.array().at(0);
    return std::nullopt;
}

QJsonValue Response::json()
{
    if (auto value = json_of(content()))
        return *std::move(value);
    throw JSONDecodeError(QStringLiteral("Invalid JSON answer from %1").arg(redact(m_url)));
}

QByteArray Response::read(qint64 max_bytes)
{
    if (max_bytes <= 0)
        return {};
    if (m_complete) {
        const QByteArray out
            = m_content.mid(static_cast<int>(m_offset), static_cast<int>(max_bytes));
        m_offset += out.size();
        return out;
    }
    detail::Transfer& t = *m_transfer;
    t.want(max_bytes);
    t.drive([&t, max_bytes] { return t.buffered() >= max_bytes; });
    m_max_buffered = std::max(m_max_buffered, t.max_buffered);
    // The caller's own errors at once; a lost connection only once the bytes
    // that did arrive are handed out, so that a resumption can start after them.
    if (t.callback_failed() || t.buffered() == 0)
        t.check();
    QByteArray out = t.take(max_bytes);
    if (t.done() && t.buffered() == 0 && !t.failed()) {
        m_transfer.reset();
        m_complete = true;
    }
    return out;
}

void Response::close()
{
    if (m_transfer)
        m_max_buffered = std::max(m_max_buffered, m_transfer->max_buffered);
    m_transfer.reset();
    m_content.clear();
    m_offset = 0;
    m_complete = true;
}

qint64 Response::max_buffered() const noexcept
{
    return std::max(m_max_buffered, m_transfer ? m_transfer->max_buffered : qint64(0));
}

// ----------------------------------------------------------------- perform

Response perform(const HttpRequest& request)
{
    const bool repeatable = request.retry.total > 0 && may_repeat(request);
    for (int attempt = 0;; ++attempt) {
        auto transfer = std::make_unique<detail::Transfer>(request);
        detail::Transfer* t = transfer.get();
        t->drive([t] { return t->headers_done(); });
        t->check();
        if (repeatable && attempt < request.retry.total && RETRY_STATUS_CODES.contains(t->status)) {
            const auto delay = retry_delay(
                request.retry, attempt, t->headers.get(QStringLiteral("Retry-After")));
            trace_log()->info("Retrying {} {} after status {} (attempt {} of {}) in {} ms",
                request.method.toStdString(), redact(QUrl(request.url).path()).toStdString(),
                t->status, attempt + 1, request.retry.total, delay.count());
            transfer.reset();
            if (request.source && !request.source->rewind())
                throw ConnectionError(
                    QStringLiteral("%1: cannot send the body again").arg(pool_name(request.url)));
            if (request.retry.sleep) {
                request.retry.sleep(delay);
            } else {
                // In steps, so that a thread told to stop does not wait for
                // the server's Retry-After.
                const auto until = std::chrono::steady_clock::now() + delay;
                for (auto now = std::chrono::steady_clock::now(); now < until;
                     now = std::chrono::steady_clock::now()) {
                    check_interrupt();
                    std::this_thread::sleep_for(
                        std::min<std::chrono::steady_clock::duration>(until - now, RETRY_STEP));
                }
            }
            check_interrupt();
            continue;
        }
        if (request.max_body && !request.stream && t->status < 400) {
            bool known = false;
            const qint64 length
                = t->headers.value(QStringLiteral("Content-Length")).toLongLong(&known);
            if (known && length > *request.max_body)
                throw AnswerTooLarge(redact(request.url), *request.max_body);
        }
        Response response;
        response.m_url = request.url;
        response.m_retries = attempt;
        response.m_retries_exhausted
            = repeatable && attempt == request.retry.total && RETRY_STATUS_CODES.contains(t->status);
        response.take_transfer(std::move(transfer));
        if (!request.stream)
            response.read_all();
        return response;
    }
}

} // namespace quarmo
