// The analytics tracker: usage events posted as Measurement Protocol (v1)
// forms to the collect endpoint, from a poll worker of its own that sends the
// start event and the accounts' statistics every hour.
//
// Only packaged builds post. The start event and the health metrics
// (send_metric) go out whatever the user chose; every other event needs
// `use_analytics`, read when the event is handled so that withdrawing the
// consent stops the next post. Events are handled on the tracker's thread:
// send_metric only queues (bounded), so no caller waits for the collector.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <QString>
#include <QVariantMap>

#include "qferrow/engine/workers.h"

namespace qferrow {

class Manager;

// A server URL as the analytics may see it: no user info, query or fragment.
QString analytics_server_url(const QString& url);

// The label of a Direct Edit event: the file name's extension from its last
// dot, dot included, in lower case; "unknown" without one.
QString analytics_extension(const QString& name);

class Tracker : public PollWorker
{
    Q_OBJECT

public:
    // Health metrics waiting for the tracker's thread at most; more are dropped.
    static constexpr int METRIC_QUEUE_LIMIT = 256;
    // Seconds a post may take (connecting included).
    static constexpr double POST_TIMEOUT = 5.0;

    using Fields = std::vector<std::pair<QString, QString>>;

    Tracker(Manager& manager, const QString& uid, int interval = 60 * 60);
    ~Tracker() override;

    // The analytics property receiving the events.
    QString uid() const { return m_uid; }

    // Builds and posts one event now, on the calling thread. False when the
    // collector could not be reached or did not answer in time; other
    // failures only log. Packaged builds only.
    bool send_event(const QString& category, const QString& action, const QString& label = {},
        qint64 value = -1, bool anonymous = false);
    // The anonymous start event, once per tracker.
    bool send_hello();
    // Each account's whole-number metrics (consent needed); stops at the first
    // post that could not reach the collector.
    void send_stats();

    // One health metric (value 1); any thread. Queued to the tracker's
    // thread; when METRIC_QUEUE_LIMIT are already waiting it is dropped and
    // counted. Never raises.
    void send_metric(const QString& category, const QString& action, const QString& label);
    // Health metrics dropped so far because the queue was full.
    qint64 dropped_metrics() const { return m_dropped.load(); }

    // The fields that every post carries (those fixed at construction).
    const Fields& common_fields() const { return m_common; }

public Q_SLOTS:
    // A processor ended a pair: {"handler": pair state, "start_ns": steady ns}.
    void send_sync_event(const QVariantMap& metrics);
    // Direct Edit opened, respectively saved back, a document after `timing` ms.
    void send_directedit_open(const QString& name, int timing);
    void send_directedit_edit(const QString& name, int timing);
    // A Direct Transfer item was sent.
    void send_direct_transfer(bool folderish, qint64 size);

protected:
    bool poll() override;
    QVariantMap own_metrics() const override; // {"dropped_metrics"}

private:
    // Packaged build with the user's consent, read now.
    bool consented() const;
    // The posts of the queued health metrics, on the tracker's thread.
    void drain_metrics();
    // cd6 to cd8 of the first account with a server client.
    void add_account_fields(Fields& fields) const;
    bool post(const Fields& fields);

    Manager& m_manager;
    QString m_uid;
    QString m_endpoint;
    Fields m_common;
    std::atomic<bool> m_hello_sent { false };

    using Metric = std::tuple<QString, QString, QString>;
    mutable std::mutex m_metrics_mutex;
    std::deque<Metric> m_metrics;
    std::atomic<qint64> m_dropped { 0 };
};

} // namespace qferrow
