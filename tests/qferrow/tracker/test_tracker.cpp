// The analytics tracker against the fake collector over HTTPS on loopback,
// with a manager whose one account is on the same fake server: who may post
// what, the fields of each event, and a dead collector that nobody waits for.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QThread>

#include <chrono>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "fakeserver/fake_server.h"
#include "qferrow/constants.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/tracker.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using testing::LogCapture;
using testing::TempHome;

constexpr char USER[] = "Administrator"; // also the password

qmfake::Options https_server()
{
    qmfake::Options options;
    options.https = true;
    return options;
}

bool wait_for(const std::function<bool()>& condition, int ms = 60000)
{
    const QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class TrackerTest : public ::testing::Test
{
protected:
    TrackerTest()
        : m_options(environment(home))
    {
        options().set("ca_bundle", server.ca_bundle_path(), Setter::Manual);
        options().set("analytics_endpoint", server.collector_url(), Setter::Manual);
        options().set("analytics_property_id", "UA-12345-67", Setter::Manual);
    }

    ~TrackerTest() override
    {
        if (manager) {
            for (const auto& [uid, engine] : manager->engines()) {
                if (engine->is_started())
                    engine->stop();
            }
            manager.reset();
        }
        quarmo::close_idle_connections();
        server.stop();
    }

    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        QDir().mkpath(home.file(".quarmo-ferrow"));
        return env;
    }

    // A manager with one account on the fake server, in a packaged build or not.
    Tracker& make(bool packaged, bool consent)
    {
        options().set("is_frozen", packaged, Setter::Manual);
        options().set("use_analytics", consent, Setter::Manual);
        manager = std::make_unique<Manager>();
        const EngineDef definition { home.file("Ferrow"), "QMFERROW", "aaaa", "aaaa" };
        Binder binder(QString::fromLatin1(USER), QString::fromLatin1(USER), std::nullopt,
            server.url());
        manager->add_engine(std::make_unique<Engine>(*manager, definition, binder));
        return manager->tracker();
    }

    // Starts the tracker's thread and waits for its first poll.
    void start(Tracker& tracker)
    {
        tracker.start();
        ASSERT_TRUE(wait_for([&] { return tracker.get_last_poll() >= 0; }));
    }

    // Returns once the tracker's thread handled what was queued to it before.
    static void settle(Tracker& tracker)
    {
        QMetaObject::invokeMethod(&tracker, [] {}, Qt::BlockingQueuedConnection);
    }

    // The collected forms whose category is `ec`.
    QVector<QJsonObject> events(const QString& ec = {}) const
    {
        QVector<QJsonObject> found;
        for (const auto& value : server.collected()) {
            const QJsonObject form = value.toObject();
            if (ec.isEmpty() || form.value("ec").toString() == ec)
                found.push_back(form);
        }
        return found;
    }

    static QString field(const QJsonObject& form, const char* name)
    {
        return form.value(QLatin1String(name)).toString();
    }

    int collect_requests() const
    {
        int count = 0;
        for (const auto& request : server.requests())
            count += request.path == QLatin1String("/collect");
        return count;
    }

    TempHome home;
    Options::Scoped m_options;
    qmfake::FakeServer server { https_server() };
    std::unique_ptr<Manager> manager;
};

// Every entry of the tracker, in whichever thread it is meant to run.
void send_everything(Tracker& tracker)
{
    tracker.send_metric("sync", "skip", "notInBinaryStore");
    tracker.send_sync_event({ { "handler", "locally_created" }, { "start_ns", steady_ns() - 1 } });
    tracker.send_directedit_open("Report.DOCX", 120);
    tracker.send_directedit_edit("README", 40);
    tracker.send_direct_transfer(true, 0);
    tracker.send_stats();
    tracker.send_hello();
}

TEST_F(TrackerTest, AnUnpackagedBuildPostsNothingWhateverTheConsent)
{
    Tracker& tracker = make(false, true);
    start(tracker);
    send_everything(tracker);
    EXPECT_TRUE(tracker.send_event("Hello", "world"));
    settle(tracker);
    EXPECT_EQ(collect_requests(), 0);
}

TEST_F(TrackerTest, WithoutConsentOnlyTheStartEventAndHealthMetricsGo)
{
    Tracker& tracker = make(true, false);
    start(tracker);
    send_everything(tracker); // send_hello again among them
    settle(tracker);

    const auto all = events();
    ASSERT_EQ(all.size(), 2) << "the start event once, then the metric";
    const QJsonObject& hello = all[0];
    EXPECT_EQ(field(hello, "ec"), "Hello");
    EXPECT_EQ(field(hello, "ea"), "world");
    EXPECT_EQ(field(hello, "aip"), "1");
    for (const char* absent : { "cd6", "cd7", "cd8", "el", "ev" })
        EXPECT_FALSE(hello.contains(absent)) << absent;

    const QJsonObject& metric = all[1];
    EXPECT_EQ(field(metric, "ec"), "sync");
    EXPECT_EQ(field(metric, "ea"), "skip");
    EXPECT_EQ(field(metric, "el"), "notInBinaryStore");
    EXPECT_EQ(field(metric, "ev"), "1");
    EXPECT_FALSE(metric.contains("aip"));
    EXPECT_EQ(field(metric, "cd6"), "127.0.0.1");
    EXPECT_EQ(field(metric, "cd7"), server.url());
    EXPECT_EQ(field(metric, "cd8"), "2023.4");
}

TEST_F(TrackerTest, WithConsentEachEventCarriesItsFields)
{
    Tracker& tracker = make(true, true);
    start(tracker);
    server.clear_requests();
    const int before = events().size();
    send_everything(tracker);
    settle(tracker);

    // The common fields, on every post.
    const QVector<QJsonObject> all = events();
    ASSERT_GT(all.size(), before);
    const QSet<QString> allowed { "v", "tid", "cid", "ua", "de", "ul", "an", "av", "t", "ec", "ea",
        "el", "ev", "cd6", "cd7", "cd8", "cd10", "cd11", "cd12", "cd13", "aip" };
    for (const QJsonObject& form : all) {
        EXPECT_EQ(field(form, "v"), "1");
        EXPECT_EQ(field(form, "tid"), "UA-12345-67");
        EXPECT_EQ(field(form, "cid"), manager->device_id());
        EXPECT_EQ(field(form, "ua"), user_agent());
        EXPECT_FALSE(field(form, "de").isEmpty());
        EXPECT_FALSE(field(form, "ul").isEmpty());
        EXPECT_EQ(field(form, "an"), "Quarmo Ferrow");
        EXPECT_EQ(field(form, "av"), manager->version());
        EXPECT_EQ(field(form, "t"), "event");
        EXPECT_EQ(field(form, "cd10"), QString::number(sizeof(void*) * 8) + "-bit");
        EXPECT_EQ(field(form, "cd11"), current_os());
        EXPECT_EQ(field(form, "cd12"), options().get_text("channel"));
        EXPECT_FALSE(field(form, "cd13").isEmpty());
        for (auto it = form.begin(); it != form.end(); ++it) {
            EXPECT_TRUE(allowed.contains(it.key())) << it.key().toStdString();
            // Neither the user name nor the password (both "Administrator").
            EXPECT_FALSE(it.value().toString().contains(USER)) << it.key().toStdString();
        }
    }
    for (const auto& request : server.requests()) {
        if (request.path == QLatin1String("/collect")) {
            EXPECT_EQ(request.header("User-Agent"), user_agent());
        }
    }

    const auto one = [&](const QString& ec, const QString& ea) {
        QVector<QJsonObject> found;
        for (const QJsonObject& form : events(ec)) {
            if (field(form, "ea") == ea)
                found.push_back(form);
        }
        EXPECT_EQ(found.size(), 1) << ec.toStdString() << "(" << ea.toStdString() << ")";
        return found.value(0);
    };
    struct Case
    {
        const char* ec;
        const char* ea;
        const char* el;
        const char* ev; // nullptr: any positive number
    };
    const Case cases[] = {
        { "sync", "skip", "notInBinaryStore", "1" },
        { "TransferOperation", "locally_created", "OverallTime", nullptr },
        { "DirectEdit", "Open", ".docx", "120" },
        { "DirectEdit", "Edit", "unknown", "40" },
        { "DirectTransfer", "Sent", "folder", "0" },
        { "Statistics", "Engine", "sync_files", "0" },
        { "Statistics", "Engine", "invalid_credentials", "0" },
    };
    for (const Case& c : cases) {
        QJsonObject form;
        if (QLatin1String(c.ec) == QLatin1String("Statistics")) {
            for (const QJsonObject& f : events(c.ec)) {
                if (field(f, "el") == QLatin1String(c.el))
                    form = f;
            }
        } else {
            form = one(c.ec, c.ea);
        }
        ASSERT_FALSE(form.isEmpty()) << c.ec << " " << c.el;
        EXPECT_EQ(field(form, "el"), c.el) << c.ec;
        if (c.ev)
            EXPECT_EQ(field(form, "ev"), c.ev) << c.ec << " " << c.el;
        else
            EXPECT_GT(field(form, "ev").toLongLong(), 0) << c.ec;
        EXPECT_EQ(field(form, "cd6"), "127.0.0.1") << c.ec;
        EXPECT_EQ(field(form, "cd7"), server.url()) << c.ec;
        EXPECT_EQ(field(form, "cd8"), "2023.4") << c.ec;
        EXPECT_FALSE(form.contains("aip")) << c.ec;
    }
    // The text metric uid and the list failed_workers are no whole numbers.
    for (const QJsonObject& form : events("Statistics")) {
        EXPECT_NE(field(form, "el"), "uid");
        EXPECT_NE(field(form, "el"), "failed_workers");
    }
    EXPECT_EQ(events("Hello").size(), 1) << "the start event once per run";

    // A pair ended "in the future" (not above 0) is not sent.
    const int transfers = events("TransferOperation").size();
    tracker.send_sync_event(
        { { "handler", "remotely_created" }, { "start_ns", steady_ns() + 60'000'000'000LL } });
    EXPECT_EQ(events("TransferOperation").size(), transfers);

    // Withdrawn consent stops the next post, also of what was already queued.
    options().set("use_analytics", false, Setter::Manual);
    const int count = events().size();
    Q_EMIT manager->directTransferStats(false, 10);
    tracker.send_directedit_open("a.txt", 1);
    tracker.send_stats();
    settle(tracker);
    EXPECT_EQ(events().size(), count);
}

TEST_F(TrackerTest, ManagerSignalsReachTheTrackersThread)
{
    Tracker& tracker = make(true, true);
    // Before the thread runs: the event waits in its queue.
    Q_EMIT manager->directTransferStats(false, 2048);
    EXPECT_TRUE(events("DirectTransfer").isEmpty());
    start(tracker);
    ASSERT_TRUE(wait_for([&] { return !events("DirectTransfer").isEmpty(); }));
    const QJsonObject form = events("DirectTransfer").first();
    EXPECT_EQ(field(form, "el"), "file");
    EXPECT_EQ(field(form, "ev"), "2048");
}

TEST_F(TrackerTest, AFullMetricQueueDropsAndCounts)
{
    Tracker& tracker = make(true, false);
    const int extra = 7;
    for (int i = 0; i < Tracker::METRIC_QUEUE_LIMIT + extra; ++i)
        tracker.send_metric("direct_transfer", "dupe_folder", "1");
    EXPECT_EQ(tracker.dropped_metrics(), extra);
    EXPECT_EQ(tracker.get_metrics().value("dropped_metrics").toLongLong(), extra);
    start(tracker);
    settle(tracker);
    EXPECT_EQ(events("direct_transfer").size(), Tracker::METRIC_QUEUE_LIMIT);
}

TEST_F(TrackerTest, ADeadCollectorDelaysNobody)
{
    qmfake::Fault fault;
    fault.route = "collect";
    fault.delay_ms = 6000;
    fault.count = -1;
    server.add_fault(fault);
    LogCapture logs;
    Tracker& tracker = make(true, true);
    tracker.start();
    // The start event is on its way and will time out.
    ASSERT_TRUE(wait_for([&] { return collect_requests() == 1; }));

    QElapsedTimer timer;
    timer.start();
    tracker.send_metric("direct_transfer", "dupe_folder", "1");
    EXPECT_LT(timer.elapsed(), 2000) << "the caller does not wait for the post";

    const auto warnings = [&] { return logs.count(spdlog::level::warn, "Error sending Google Analytics"); };
    const bool warned = wait_for([&] { return warnings() >= 2; });
    if (!warned) {
        for (const auto& r : logs.records())
            std::cerr << r.logger << ": " << r.message << "\n";
    }
    ASSERT_TRUE(warned) << collect_requests();
    settle(tracker);
    // The start event and the metric: the poll's statistics were dropped
    // after the first time-out instead of waiting 5 s each.
    EXPECT_EQ(collect_requests(), 2);
    EXPECT_EQ(warnings(), 2);
}

TEST_F(TrackerTest, AnEndpointThatIsNotHttpsGetsNothing)
{
    options().set("analytics_endpoint", QString(server.collector_url()).replace("https:", "http:"),
        Setter::Manual);
    Tracker& tracker = make(true, true);
    send_everything(tracker);
    EXPECT_EQ(collect_requests(), 0);
}

TEST(TrackerFields, ServerUrlAndExtension)
{
    const std::pair<const char*, const char*> urls[] = {
        { "https://jdoe:secret@server.example:8443/quarmo/?token=abc#top",
            "https://server.example:8443/quarmo/" },
        { "https://server.example/quarmo/", "https://server.example/quarmo/" },
    };
    for (const auto& [url, expected] : urls)
        EXPECT_EQ(analytics_server_url(url), expected) << url;
    const std::pair<const char*, const char*> names[] = {
        { "Report.DOCX", ".docx" },
        { "README", "unknown" },
        { "archive.tar.GZ", ".gz" },
        { "/folder.d/notes", "unknown" },
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(analytics_extension(name), expected) << name;
}

} // namespace
} // namespace qferrow
