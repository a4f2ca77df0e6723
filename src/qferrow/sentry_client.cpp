/*
 * Posts events to the server from one worker thread. Callers queue a builder under m_mutex; run()
 * takes one at a time, releases the mutex, builds and completes the event, lets before_send change
 * or drop it, masks what is left and hands it to send(). m_wake tells the worker of new work or of
 * the stop, m_idle tells flush() that nothing is queued or in hand. The settings are constant and
 * m_hold_until is touched by the worker alone, so neither needs the mutex.
 */
#include "qferrow/sentry_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/logging_filter_patterns.h"

namespace qferrow {

namespace {

// Failed reports are logged at debug level, below the err level from which the log sink of
// tracing.cpp makes events, so a failed report cannot cause another.
const auto& module_log()
{
    static const auto logger = get_logger("qferrow.sentry_client");
    return logger;
}

// Must return the full byte count, as libcurl takes any other number for a write error. Without a
// callback the server's answer would go to stdout.
size_t discard_body(char*, size_t size, size_t count, void*)
{
    return size * count;
}

QString utc_now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

} // namespace

// ----------------------------------------------------------------- address

std::optional<SentryDsn> SentryDsn::parse(const QString& dsn)
{
    const QUrl url(dsn, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    SentryDsn parsed;
    parsed.scheme = url.scheme().toLower();
    parsed.public_key = url.userName();
    parsed.host = url.host();
    parsed.port = url.port();
    QString path = url.path();
    // Trailing slashes go first so that the last component is the project: "/a/42/" becomes
    // "/a/42", slash is 2, project_id "42" and path_prefix "/a". With "/42" slash is 0 and the
    // prefix stays empty.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    parsed.project_id = path.mid(slash + 1);
    parsed.path_prefix = slash > 0 ? path.left(slash) : QString();
    // The conversion is only a check: an empty id, or a number beyond 64 bits, leaves numeric
    // false.
    bool numeric = false;
    parsed.project_id.toULongLong(&numeric);
    if ((parsed.scheme != QLatin1String("https") && parsed.scheme != QLatin1String("http"))
        || parsed.public_key.isEmpty() || parsed.host.isEmpty() || !numeric)
        return std::nullopt;
    return parsed;
}

QString SentryDsn::envelope_url() const
{
    QString url = scheme + QLatin1String("://") + host;
    if (port >= 0)
        url += QLatin1Char(':') + QString::number(port);
    return url + path_prefix + QLatin1String("/api/") + project_id + QLatin1String("/envelope/");
}

QString SentryDsn::auth_header(const QString& client) const
{
    return QStringLiteral("Sentry sentry_version=7, sentry_client=%1, sentry_key=%2")
        .arg(client, public_key);
}

// ----------------------------------------------------------------- client

SentryClient::SentryClient(Settings settings)
    : m_settings(std::move(settings))
{
    // libcurl is initialised before the worker exists and cleaned up after it was joined, so no
    // transfer overlaps either call. The thread starts in the body, when the members that run()
    // uses are built.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_thread = std::thread([this] { run(); });
}

SentryClient::~SentryClient()
{
    {
        // Set under the mutex, or the worker could test its condition, miss the change and sleep
        // through the notification.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
    curl_global_cleanup();
}

void SentryClient::capture(EventBuilder build)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Dropped without a word to the caller. The event in the worker's hands no longer counts:
        // with max_queued 100, up to 100 wait besides it.
        if (m_stopping || static_cast<int>(m_queue.size()) >= m_settings.max_queued)
            return;
        m_queue.push_back(std::move(build));
    }
    m_wake.notify_one();
}

void SentryClient::set_context(const QString& name, const QJsonObject& value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_contexts.insert(name, value);
}

bool SentryClient::flush(int timeout_ms)
{
    // An empty queue is not enough: the worker takes an event out before posting it, and m_busy
    // covers that time.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeout_ms),
        [this] { return m_queue.empty() && m_busy == 0; });
}

// An id or timestamp set by the builder is kept, so the event carries the moment of the error, not
// of the sending. The event's own contexts win over shared ones of the same name. Locks m_mutex,
// so it must be called without it.
QJsonObject SentryClient::complete(QJsonObject event) const
{
    if (!event.contains(QLatin1String("event_id")))
        event.insert(QLatin1String("event_id"), QUuid::createUuid().toString(QUuid::Id128));
    if (!event.contains(QLatin1String("timestamp")))
        event.insert(QLatin1String("timestamp"), utc_now());
    event.insert(QLatin1String("platform"), QStringLiteral("native"));
    event.insert(QLatin1String("release"), m_settings.release);
    event.insert(QLatin1String("environment"), m_settings.environment);
    event.insert(QLatin1String("sdk"),
        QJsonObject {
            { "name", "qferrow.sentry" }, { "version", QString::fromLatin1(APP_VERSION) } });
    QJsonObject contexts;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        contexts = m_contexts;
    }
    const QJsonObject own = event.value(QLatin1String("contexts")).toObject();
    for (auto it = own.begin(); it != own.end(); ++it)
        contexts.insert(it.key(), it.value());
    if (!contexts.isEmpty())
        event.insert(QLatin1String("contexts"), contexts);
    return event;
}

QByteArray SentryClient::envelope(const QJsonObject& event)
{
    // Compact JSON holds no raw line break, so each of the three parts stays on one line. The
    // length counts the payload's bytes without the closing line break.
    const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
    const QJsonObject header { { "event_id", event.value(QLatin1String("event_id")) },
        { "sent_at", utc_now() } };
    const QJsonObject item { { "type", "event" }, { "length", payload.size() } };
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n'
        + QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + payload + '\n';
}

QJsonValue SentryClient::masked(const QJsonValue& value)
{
    if (value.isString())
        return mask_secrets(value.toString());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& item : value.toArray())
            out.append(masked(item));
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            out.insert(it.key(), masked(it.value()));
        return out;
    }
    return value;
}

void SentryClient::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The zero time point means "no deadline yet". It is set once, when the loop first sees the
    // stop, and tested between events only: a request already running goes on until it ends or
    // reaches timeout_ms.
    std::chrono::steady_clock::time_point deadline {};
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping && deadline == std::chrono::steady_clock::time_point {})
            deadline = std::chrono::steady_clock::now()
                + std::chrono::milliseconds(m_settings.shutdown_ms);
        if (m_queue.empty() || (m_stopping && std::chrono::steady_clock::now() > deadline)) {
            if (m_stopping) {
                m_queue.clear();
                m_idle.notify_all();
                return;
            }
            continue;
        }
        EventBuilder build = std::move(m_queue.front());
        m_queue.pop_front();
        // Counted before the mutex is released, so flush() never sees an empty queue with an event
        // in hand. The steps below run unlocked because they are slow and complete() takes the
        // same mutex.
        ++m_busy;
        lock.unlock();
        try {
            std::optional<QJsonObject> event = complete(build());
            if (m_settings.before_send)
                event = m_settings.before_send(std::move(*event));
            // Masked after before_send, so that texts it put in are masked too.
            if (event)
                send(masked(*event).toObject());
        } catch (const std::exception& error) {
            module_log()->debug("Crash report not sent: {}", error.what());
        } catch (...) {
            module_log()->debug("Crash report not sent");
        }
        lock.lock();
        --m_busy;
        if (m_queue.empty() && m_busy == 0)
            m_idle.notify_all();
    }
}

void SentryClient::send(const QJsonObject& event)
{
    // Events that come during the hold-off are discarded, not queued again.
    if (std::chrono::steady_clock::now() < m_hold_until)
        return;
    const QByteArray body = envelope(event);
    const QByteArray url = m_settings.dsn.envelope_url().toUtf8();
    const QByteArray auth = "X-Sentry-Auth: "
        + m_settings.dsn.auth_header(QStringLiteral("qferrow/") + QString::fromLatin1(APP_VERSION))
              .toUtf8();
    const QByteArray agent = user_agent().toUtf8();

    CURL* curl = curl_easy_init();
    if (!curl)
        return;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-sentry-envelope");
    headers = curl_slist_append(headers, auth.constData());
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so the body must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.timeout_ms));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Without Retry-After the hold-off is 60 seconds; with it, at least 1, which is also what a
    // text that atol reads as 0 gives. The header's value belongs to the handle and is read before
    // the cleanup.
    if (status == 429) {
        long seconds = 60;
        curl_header* retry = nullptr;
        if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK)
            seconds = std::max(1L, std::atol(retry->value));
        m_hold_until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
        module_log()->debug("Crash report not sent: {}", curl_easy_strerror(code));
    else if (status >= 400)
        module_log()->debug("Crash report refused with HTTP {}", status);
}

} // namespace qferrow
