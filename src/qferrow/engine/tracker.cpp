/*
 * Builds usage events as URL-encoded forms and posts them to a configured HTTPS endpoint. A poll
 * sends the one-time start event and, unless the collector was out of reach, the statistics of the
 * accounts; the slots post single events as they arrive. These paths meet in send_event, which
 * joins the fixed fields with those of the event, and in post, whose false result tells callers to
 * stop trying. Health metrics first pass through a bounded queue guarded by a mutex: send_metric
 * fills it and drain_metrics empties it, and a non-empty queue also signals that a drain is
 * pending or running.
 */
#include "qferrow/engine/tracker.h"

#include <chrono>

#include <QFileInfo>
#include <QMetaObject>
#include <QSysInfo>
#include <QTextCodec>
#include <QUrl>

#include "qferrow/client/proxy.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/utils.h"
#include "quarmo/exceptions.h"
#include "quarmo/http.h"

namespace qferrow {

namespace {
const auto log = get_logger("qferrow.engine.tracker");

bool is_frozen()
{
    return options().get_bool(QStringLiteral("is_frozen"));
}

// The system store or the user's bundle, never switched off: the posts carry
// the device id and the first account's server.
quarmo::Verify collector_verify()
{
    const QString bundle = options().get_text(QStringLiteral("ca_bundle"));
    return bundle.isEmpty() ? quarmo::Verify(true) : quarmo::Verify(bundle);
}

QByteArray form_body(const Tracker::Fields& fields)
{
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        // Both sides are percent-encoded so that a "&" or "=" inside a value cannot split the
        // form: "a&b" travels as "a%26b".
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

// Whole numbers only; a boolean (invalid_credentials) counts as 0 or 1.
std::optional<qint64> whole_number(const QVariant& value)
{
    // Decides on the stored type, not on whether a conversion would work: the string "12" and the
    // double 2.5 both give none, although toLongLong would accept them.
    switch (static_cast<QMetaType::Type>(value.userType())) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

// Must be the same clock that produced "start_ns" in send_sync_event. Being monotonic, it does not
// jump when the system time is set.
qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

QString analytics_server_url(const QString& url)
{
    return QUrl(url)
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}

QString analytics_extension(const QString& name)
{
    // The folder part goes first, so that a dot in it does not count: "v1.2/notes" gives
    // "unknown". Only the last dot matters, hence "archive.tar.GZ" gives ".gz", and a name such as
    // ".profile" is returned whole.
    const QString file = QFileInfo(name).fileName();
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("unknown");
    return file.mid(dot).toLower();
}

Tracker::Tracker(Manager& manager, const QString& uid, int interval)
    : PollWorker(interval, QStringLiteral("Tracker"))
    , m_manager(manager)
    , m_uid(uid)
    , m_endpoint(options().get_text(QStringLiteral("analytics_endpoint")))
{
    const QTextCodec* codec = QTextCodec::codecForLocale();
    const QString encoding
        = codec ? QString::fromLatin1(codec->name()).toLower() : QStringLiteral("utf-8");
    QString arch = QSysInfo::currentCpuArchitecture();
    if (arch.isEmpty())
        arch = QStringLiteral("unknown");
    // Computed once and copied into each event, so a locale or option that changes later is not
    // seen by this tracker. Pointers of 8 bytes give "64-bit" for cd10.
    m_common = {
        { QStringLiteral("v"), QStringLiteral("1") },
        { QStringLiteral("tid"), m_uid },
        { QStringLiteral("cid"), m_manager.device_id() },
        { QStringLiteral("ua"), user_agent() },
        { QStringLiteral("de"), encoding },
        { QStringLiteral("ul"), get_current_locale() },
        { QStringLiteral("an"), QStringLiteral("Quarmo Ferrow") },
        { QStringLiteral("av"), m_manager.version() },
        { QStringLiteral("cd10"), QString::number(sizeof(void*) * 8) + QStringLiteral("-bit") },
        { QStringLiteral("cd11"), current_os() },
        { QStringLiteral("cd12"), options().get_text(QStringLiteral("channel")) },
        { QStringLiteral("cd13"), arch },
    };
    // Only a warning at this point: the tracker is still built, and post() repeats the test and
    // refuses each form.
    if (QUrl(m_endpoint).scheme() != QLatin1String("https"))
        log->warn("The analytics endpoint {} is not HTTPS: nothing will be sent", u8(m_endpoint));
}

Tracker::~Tracker()
{
    // Stopped here and not left to the base destructor, which runs when the queue, its mutex and
    // the other members used by the tracker's work are already destroyed.
    stop();
}

bool Tracker::consented() const
{
    return is_frozen() && options().get_bool(QStringLiteral("use_analytics"));
}

bool Tracker::poll()
{
    // False means that the collector could not be reached, so the statistics wait for a later poll
    // instead of running into the same time-out.
    if (send_hello())
        send_stats();
    return true;
}

QVariantMap Tracker::own_metrics() const
{
    QVariantMap metrics = PollWorker::own_metrics();
    metrics.insert(QStringLiteral("dropped_metrics"), m_dropped.load());
    return metrics;
}

bool Tracker::send_hello()
{
    // The exchange marks the event as sent before it is posted, so two concurrent calls cannot
    // both send it. A failed post is not repeated: the next call returns true and poll() goes on
    // to the statistics.
    if (!is_frozen() || m_hello_sent.exchange(true))
        return true;
    return send_event(QStringLiteral("Hello"), QStringLiteral("world"), {}, -1, true);
}

void Tracker::send_stats()
{
    if (!consented())
        return;
    const QString category = QStringLiteral("Statistics");
    const QString action = QStringLiteral("Engine");
    for (const auto& [uid, engine] : m_manager.engines()) {
        QVariantMap metrics;
        try {
            metrics = engine->get_metrics();
        } catch (const std::exception& error) {
            // An account whose metrics cannot be read is passed over, and the remaining ones are
            // still reported.
            log->warn("Cannot get the statistics of account {}: {}", u8(uid), error.what());
            continue;
        }
        for (auto it = metrics.cbegin(); it != metrics.cend(); ++it) {
            const auto value = whole_number(it.value());
            if (!value) {
                log->debug("Skip non integer {}({}) {}: {}", u8(category), u8(action),
                    u8(it.key()), u8(it.value().toString()));
                continue;
            }
            // A dead collector would make every further post wait its time-out.
            if (!send_event(category, action, it.key(), *value))
                return;
        }
    }
}

void Tracker::send_metric(const QString& category, const QString& action, const QString& label)
{
    try {
        if (!is_frozen())
            return;
        {
            std::lock_guard<std::mutex> guard(m_metrics_mutex);
            // With 256 metrics waiting, the next one is dropped. The warning appears for drops 1,
            // 100, 200 and so on, which keeps a long outage from flooding the log.
            if (static_cast<int>(m_metrics.size()) >= METRIC_QUEUE_LIMIT) {
                const qint64 dropped = ++m_dropped;
                if (dropped == 1 || dropped % 100 == 0)
                    log->warn("Analytics queue full: {} metric(s) dropped so far", dropped);
                return;
            }
            m_metrics.emplace_back(category, action, label);
            // Only the call that takes the queue from empty to one entry schedules a drain; the
            // running drain picks up later entries.
            if (m_metrics.size() > 1)
                return; // a drain is already on its way
        }
        // Runs on the thread this object lives in, after the lock is released, so the caller does
        // not wait for a post.
        QMetaObject::invokeMethod(this, [this] { drain_metrics(); }, Qt::QueuedConnection);
    } catch (const std::exception& error) {
        log->warn("Cannot queue the metric {}/{}: {}", u8(category), u8(action), error.what());
    }
}

void Tracker::drain_metrics()
{
    // A stopping tracker leaves the rest: each post may take its full time-out.
    while (is_started()) {
        Metric metric;
        {
            std::lock_guard<std::mutex> guard(m_metrics_mutex);
            if (m_metrics.empty())
                return;
            // Copied, so that the post below runs without the lock and send_metric is not blocked
            // for its duration.
            metric = m_metrics.front();
        }
        if (is_frozen())
            send_event(std::get<0>(metric), std::get<1>(metric), std::get<2>(metric), 1);
        std::lock_guard<std::mutex> guard(m_metrics_mutex);
        // Popped only now: while a post runs, the queue's size says a drain is on.
        m_metrics.pop_front();
    }
    std::lock_guard<std::mutex> guard(m_metrics_mutex);
    // Leftover entries would keep the size above one at the next send_metric, which would then
    // never schedule a drain.
    m_metrics.clear();
}

void Tracker::send_sync_event(const QVariantMap& metrics)
{
    if (!consented())
        return;
    bool ok = false;
    const qint64 start_ns = metrics.value(QStringLiteral("start_ns")).toLongLong(&ok);
    if (!ok)
        return;
    const qint64 elapsed = steady_ns() - start_ns;
    // Besides a start time in the future, this keeps out -1, which send_event would take for "no
    // value". A start of 1000 read at 3500 gives 2500 nanoseconds.
    if (elapsed <= 0)
        return;
    send_event(QStringLiteral("TransferOperation"),
        metrics.value(QStringLiteral("handler")).toString(), QStringLiteral("OverallTime"),
        elapsed);
}

void Tracker::send_directedit_open(const QString& name, int timing)
{
    // The label is the extension alone; the document's name is not sent.
    if (consented())
        send_event(QStringLiteral("DirectEdit"), QStringLiteral("Open"), analytics_extension(name),
            timing);
}

void Tracker::send_directedit_edit(const QString& name, int timing)
{
    if (consented())
        send_event(QStringLiteral("DirectEdit"), QStringLiteral("Edit"), analytics_extension(name),
            timing);
}

void Tracker::send_direct_transfer(bool folderish, qint64 size)
{
    if (consented())
        send_event(QStringLiteral("DirectTransfer"), QStringLiteral("Sent"),
            folderish ? QStringLiteral("folder") : QStringLiteral("file"), size);
}

void Tracker::add_account_fields(Fields& fields) const
{
    const auto engines = m_manager.engines();
    if (engines.empty())
        return;
    // Looks at the first engine only; if it is null or has no server client, the event goes out
    // without these fields.
    const auto& engine = engines.begin()->second;
    Remote* remote = engine ? engine->remote() : nullptr;
    if (!remote)
        return;
    const QUrl url(remote->client().host());
    fields.emplace_back(QStringLiteral("cd6"), url.host());
    fields.emplace_back(QStringLiteral("cd7"), analytics_server_url(remote->client().host()));
    fields.emplace_back(QStringLiteral("cd8"), remote->client().server_version());
}

bool Tracker::send_event(const QString& category, const QString& action, const QString& label,
    qint64 value, bool anonymous)
{
    if (!is_frozen())
        return true;
    try {
        // A copy, because the fields of this event must not pile up in the shared list.
        Fields fields = m_common;
        // An anonymous event carries "aip" in place of the account fields, so it names no server.
        if (anonymous)
            fields.emplace_back(QStringLiteral("aip"), QStringLiteral("1"));
        else
            add_account_fields(fields);
        fields.emplace_back(QStringLiteral("t"), QStringLiteral("event"));
        fields.emplace_back(QStringLiteral("ec"), category);
        fields.emplace_back(QStringLiteral("ea"), action);
        // Label and value go together: an empty label or a value of -1 leaves both out.
        if (!label.isEmpty() && value != -1) {
            fields.emplace_back(QStringLiteral("el"), label);
            fields.emplace_back(QStringLiteral("ev"), QString::number(value));
            log->debug("Sending {}({}) {}: {}", u8(category), u8(action), u8(label), value);
        } else {
            log->debug("Sending {}({})", u8(category), u8(action));
        }
        return post(fields);
    } catch (const std::exception& error) {
        log->warn("Error sending Google Analytics: {}", error.what());
        // Reported as true because the collector was not found unreachable: send_stats goes on
        // with its next metric.
        return true;
    }
}

bool Tracker::post(const Fields& fields)
{
    if (QUrl(m_endpoint).scheme() != QLatin1String("https")) {
        log->warn("Error sending Google Analytics: the endpoint {} is not HTTPS", u8(m_endpoint));
        return true;
    }
    quarmo::HttpRequest request;
    request.method = "POST";
    request.url = m_endpoint;
    request.headers.set(QStringLiteral("User-Agent"), user_agent());
    request.headers.set(
        QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded"));
    request.body = form_body(fields);
    request.verify = collector_verify();
    request.timeout = POST_TIMEOUT;
    request.connect_timeout = POST_TIMEOUT;
    // A collector that took the form and stalls before answering is no stall
    // for the byte-rate check: the whole post is bounded.
    request.total_timeout = POST_TIMEOUT;
    if (const auto proxy = m_manager.proxy())
        request.proxies = proxy->settings(m_endpoint);
    try {
        // The answer is not looked at. Only a ConnectionError gives false, which ends send_stats
        // early; other failures are logged and count as handled.
        quarmo::perform(request);
    } catch (const quarmo::ConnectionError& error) {
        log->warn("Error sending Google Analytics: {}", error.what());
        return false;
    } catch (const std::exception& error) {
        log->warn("Error sending Google Analytics: {}", error.what());
    }
    return true;
}

} // namespace qferrow
