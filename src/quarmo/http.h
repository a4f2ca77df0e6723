// HTTP transfers on libcurl, wrapped once for the whole program.
//
// Every transfer runs on a pooled (multi, easy) handle pair, so that finished
// transfers leave their connections open for the next request (keep-alive)
// whatever thread sends it; DNS answers and TLS sessions are shared by all.
// A streamed answer is pulled chunk by chunk: the transfer is paused while its
// small buffer is full, so memory stays flat for any size. Exceptions raised
// by the caller's callbacks inside libcurl (body sink, body source, progress)
// abort the transfer and are raised again once libcurl has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QString>

#include "quarmo/headers.h"

namespace quarmo {

// Servers whose certificate the user chose to trust although no CA vouches
// for it: "host:port" (host_port_of) -> the certificate's public key in
// libcurl's pinned form "sha256//<base64 of the SPKI digest>".
using PinnedKeys = QMap<QString, QString>;

// The "host:port" of an http(s) URL: the host in lower case (an IPv6 address
// in brackets), the port given or the scheme's (443, 80); empty for a text
// without a host.
QString host_port_of(const QString& url);

// Certificate check of HTTPS connections: off, on against the operating
// system's store, or on against exactly the CA bundle file given (PEM). While
// on, a pinned server is checked by its key alone (its chain and name are not
// vouched for); every other server as said.
class Verify
{
public:
    Verify(bool enabled = true)
        : m_enabled(enabled)
    { }
    Verify(const QString& ca_bundle)
        : m_enabled(true)
        , m_ca_bundle(ca_bundle)
    { }
    // Without it a literal path would silently become `true`.
    Verify(const char* ca_bundle)
        : Verify(QString::fromUtf8(ca_bundle))
    { }
    bool enabled() const noexcept { return m_enabled; }
    const std::optional<QString>& ca_bundle() const noexcept { return m_ca_bundle; }
    const PinnedKeys& pinned_keys() const noexcept { return m_pinned; }
    void set_pinned_keys(const PinnedKeys& keys) { m_pinned = keys; }
    // The pinned key of the URL's server; none when it has none or the check is off.
    std::optional<QString> pinned_key_for(const QString& url) const;
    // "False", "True" or the bundle's path, for logs; with the pinned servers.
    QString to_string() const;
    bool operator==(const Verify& other) const
    {
        return m_enabled == other.m_enabled && m_ca_bundle == other.m_ca_bundle
            && m_pinned == other.m_pinned;
    }
    bool operator!=(const Verify& other) const { return !(*this == other); }

private:
    bool m_enabled;
    std::optional<QString> m_ca_bundle;
    PinnedKeys m_pinned;
};

// Client certificate for servers that ask for one: PEM certificate and key files.
struct ClientCert
{
    QString cert_file;
    QString key_file;
};

// Proxy per URL scheme ("http", "https", or "all" for both). A scheme mapped
// to no value means no proxy at all, overriding the environment; a scheme not
// in the mapping follows the environment (http_proxy, https_proxy, no_proxy).
// The key "no_proxy" may hold a comma-separated list of hosts to reach directly.
using Proxies = QMap<QString, std::optional<QString>>;

// Connecting never waits longer than this, whatever the request's time-out.
constexpr double CONNECT_TIMEOUT = 30.0;

// The time-out, in seconds, of requests that give none: a transfer that moves
// no byte for that long is abandoned. Process-wide; 600 s until changed.
void set_default_timeout(double seconds);
double default_timeout();

// Retries of answers whose status is in RETRY_STATUS_CODES. Only requests
// that may be repeated are retried: GET, HEAD, PUT, DELETE, OPTIONS, and any
// request carrying the IDEMPOTENCY_KEY header.
struct RetryPolicy
{
    int total = 0; // retries after the first attempt
    double backoff_factor = 0.5; // seconds; doubled after each retry
    double max_backoff = 30.0; // also caps a server's Retry-After
    // How to wait between attempts (tests give their own, so nothing sleeps).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// A request body read piece by piece (large uploads).
struct BodySource
{
    // Copies at most `max` bytes into `buffer`; returns the count, 0 at the end.
    std::function<qint64(char* buffer, qint64 max)> read;
    qint64 size = -1; // -1: unknown, sent chunked
    // Goes back to the start for a retry; without it the request is not retried.
    std::function<bool()> rewind;
};

struct TransferProgress
{
    qint64 download_total = 0;
    qint64 downloaded = 0;
    qint64 upload_total = 0;
    qint64 uploaded = 0;
};

struct HttpRequest
{
    QByteArray method = "GET";
    QString url; // absolute
    Headers headers;
    QByteArray body;
    std::optional<BodySource> source; // instead of `body`
    Verify verify = true;
    std::optional<ClientCert> cert;
    Proxies proxies;
    std::optional<double> timeout; // no byte moved for so long: TimeoutError
    std::optional<double> connect_timeout; // default: min(timeout, CONNECT_TIMEOUT)
    // The whole transfer may take no longer (TimeoutError); none: no such limit.
    std::optional<double> total_timeout;
    RetryPolicy retry;
    bool stream = false; // return once the headers are in; read the body later
    bool follow_redirects = false; // not with `stream`
    // Receives the body instead of the answer's memory (runs inside libcurl).
    std::function<void(const char* data, qint64 size)> sink;
    // Called while the transfer runs (inside libcurl); may raise to stop it.
    std::function<void(const TransferProgress&)> on_progress;
    // An answer read whole (not streamed, no sink) whose body would exceed
    // this many bytes is refused with AnswerTooLarge before it is held;
    // none: no limit (file contents).
    std::optional<qint64> max_body;
};

namespace detail {
class Transfer;
}

class Response
{
public:
    Response();
    Response(Response&& other) noexcept;
    Response& operator=(Response&& other) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response();

    int status() const noexcept { return m_status; }
    const QString& reason() const noexcept { return m_reason; }
    const Headers& headers() const noexcept { return m_headers; }
    const QString& url() const noexcept { return m_url; }
    std::optional<qint64> content_length() const;

    // The body not read yet (the whole body unless read() was used). For a
    // streamed answer this reads it all into memory.
    const QByteArray& content();
    QString text();
    // The body as JSON (any JSON value); JSONDecodeError when it is not.
    QJsonValue json();

    // The next `max_bytes` of the body (fewer only at its end); empty at the end.
    // ChunkedEncodingError when the connection breaks before the end.
    QByteArray read(qint64 max_bytes);
    // Abandons the rest of the body (the connection is then closed).
    void close();
    // Most body bytes that this answer held in memory at once.
    qint64 max_buffered() const noexcept;
    // The request was retried as often as its policy allows and this answer
    // still asks for a retry (a status of RETRY_STATUS_CODES): the retries
    // are exhausted. retries() is how many were made.
    bool retries_exhausted() const noexcept { return m_retries_exhausted; }
    int retries() const noexcept { return m_retries; }

private:
    friend Response perform(const HttpRequest& request);
    void take_transfer(std::unique_ptr<detail::Transfer> transfer);
    void read_all();
    void drop_consumed();

    std::unique_ptr<detail::Transfer> m_transfer;
    int m_status = 0;
    QString m_reason;
    Headers m_headers;
    QString m_url;
    QByteArray m_content; // body received; read() hands it out from m_offset
    qint64 m_offset = 0;
    bool m_complete = true; // m_content holds all that remains
    qint64 m_max_buffered = 0;
    int m_retries = 0;
    bool m_retries_exhausted = false;
};

// A body as JSON, any JSON value (Response::json); none when it is not JSON.
std::optional<QJsonValue> json_of(const QByteArray& body);

// Sends one request (with its retries) and returns the answer, whatever its
// status. Connection failures raise ConnectionError or a subclass.
Response perform(const HttpRequest& request);

// The calling thread's interruption check: a callable that raises to stop a
// transfer (a worker told to quit). perform() and the reads of a streamed
// answer call it between libcurl's steps, at least every 200 ms, and during
// the waits between retries, so that no server holds a thread that must stop.
using InterruptCheck = std::function<void()>;
// Sets the calling thread's check (an empty one: none); gives the former one.
InterruptCheck set_interrupt_check(InterruptCheck check);
// Runs the calling thread's check, if it has one.
void check_interrupt();

// Sets the calling thread's check for its lifetime, then puts the former one back.
class ScopedInterruptCheck
{
public:
    explicit ScopedInterruptCheck(InterruptCheck check)
        : m_former(set_interrupt_check(std::move(check)))
    { }
    ~ScopedInterruptCheck() { set_interrupt_check(std::move(m_former)); }
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

private:
    InterruptCheck m_former;
};

// Closes the kept-alive connections that no transfer uses (after a network
// or proxy change; before a test server stops). Transfers under way go on.
void close_idle_connections();

// libcurl's verbose trace, through the redacting debug callback into the
// "quarmo.http" logger. Off by default.
void set_http_trace(bool enabled);
bool http_trace();

} // namespace quarmo
