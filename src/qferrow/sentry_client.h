// A small client of the Sentry envelope protocol on libcurl: events are built,
// filtered, masked and posted on a thread of its own, so that reporting an
// error never blocks the code that logs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace qferrow {

// "<scheme>://<public key>@<host>[:<port>][/<path>]/<project id>".
struct SentryDsn
{
    QString scheme;
    QString public_key;
    QString host;
    int port = -1;
    QString path_prefix; // without the trailing "/"
    QString project_id;

    static std::optional<SentryDsn> parse(const QString& dsn);
    QString envelope_url() const;
    QString auth_header(const QString& client) const; // the X-Sentry-Auth value
};

class SentryClient
{
public:
    using EventBuilder = std::function<QJsonObject()>;
    // Gives the event to send (possibly changed) or nothing to drop it.
    using BeforeSend = std::function<std::optional<QJsonObject>(QJsonObject)>;

    struct Settings
    {
        SentryDsn dsn;
        QString environment = QStringLiteral("production");
        QString release;
        BeforeSend before_send;
        int max_queued = 100; // events beyond are dropped
        int timeout_ms = 10000; // per request
        int shutdown_ms = 2000; // what the destructor waits for queued events
    };

    explicit SentryClient(Settings settings);
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Queues an event; `build` runs on the client's thread.
    void capture(EventBuilder build);
    // A context added to every event ("os", "runtime"...).
    void set_context(const QString& name, const QJsonObject& value);
    // Waits until every captured event was sent or dropped; false on time-out.
    bool flush(int timeout_ms);

    // The event completed with what every event carries.
    QJsonObject complete(QJsonObject event) const;
    // The envelope of one event.
    static QByteArray envelope(const QJsonObject& event);
    // Every text of the value masked like the logs.
    static QJsonValue masked(const QJsonValue& value);

private:
    void run();
    void send(const QJsonObject& event);

    const Settings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<EventBuilder> m_queue;
    QJsonObject m_contexts;
    int m_busy = 0;
    bool m_stopping = false;
    // Until when the server asked us to hold back (HTTP 429 Retry-After).
    std::chrono::steady_clock::time_point m_hold_until {};
    std::thread m_thread;
};

} // namespace qferrow
