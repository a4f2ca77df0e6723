// Crash reporting against a fake Sentry endpoint on 127.0.0.1, the event
// filter, and the fatal-signal trace file.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "printers.h"

#include <httplib.h>

#include "qferrow/constants.h"
#include "qferrow/logger.h"
#include "qferrow/logging_config.h"
#include "qferrow/options.h"
#include "qferrow/sentry_client.h"
#include "qferrow/tracing.h"
#include "support/fake_sentry.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::event_of;
using qferrow::testing::FakeSentry;

namespace {

const auto& test_log()
{
    static const auto log = get_logger("qferrow.test.tracing");
    return log;
}

void fail_upload()
{
    test_log()->error(
        "Upload failed for https://s3/b?X-Amz-Signature=feedbeef, token=abc123secret");
}

void fail_elsewhere()
{
    test_log()->error("Another failure");
}

class CrashReports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qunsetenv("SKIP_SENTRY");
        qputenv("SENTRY_DSN", m_sentry.dsn().toUtf8());
        qputenv("SENTRY_ENV", "test-env");
    }
    void TearDown() override
    {
        shutdown_sentry();
        qunsetenv("SENTRY_DSN");
        qunsetenv("SENTRY_ENV");
        qunsetenv("SKIP_SENTRY");
    }
    FakeSentry m_sentry;
};

QJsonObject frames_event(const QStringList& places)
{
    QJsonArray frames;
    for (const QString& place : places) {
        const QStringList parts = place.split(':');
        frames.append(QJsonObject { { "filename", parts[0] }, { "lineno", parts[1].toInt() } });
    }
    QJsonObject exception { { "type", "RuntimeError" },
        { "stacktrace", QJsonObject { { "frames", frames } } } };
    return QJsonObject { { "exception", QJsonObject { { "values", QJsonArray { exception } } } } };
}

} // namespace

TEST_F(CrashReports, TwoIdenticalErrorsGiveOneMaskedEvent)
{
    ASSERT_TRUE(setup_sentry());
    set_sentry_context("os", QJsonObject { { "name", "Debian GNU/Linux" }, { "version", "12" } });
    for (int i = 0; i < 2; ++i)
        fail_upload();
    fail_elsewhere();
    ASSERT_TRUE(flush_sentry(20000));

    const auto bodies = m_sentry.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_FALSE(bodies[0].contains("abc123secret"));
    EXPECT_FALSE(bodies[0].contains("feedbeef"));
    const QJsonObject event = event_of(bodies[0]);
    EXPECT_EQ(event.value("message").toObject().value("formatted").toString(),
        "Upload failed for https://s3/b?X-Amz-Signature=*********, token=*********");
    EXPECT_EQ(event.value("level").toString(), "error");
    EXPECT_EQ(event.value("logger").toString(), "qferrow.test.tracing");
    EXPECT_EQ(event.value("environment").toString(), "test-env");
    EXPECT_EQ(event.value("release").toString(), APP_VERSION);
    EXPECT_EQ(event.value("contexts").toObject().value("os").toObject().value("name"),
        "Debian GNU/Linux");
    const QJsonArray frames = event.value("threads")
                                  .toObject()
                                  .value("values")
                                  .toArray()
                                  .first()
                                  .toObject()
                                  .value("stacktrace")
                                  .toObject()
                                  .value("frames")
                                  .toArray();
    ASSERT_FALSE(frames.isEmpty());
    // Newest call last, and the logging machinery left out.
    EXPECT_TRUE(frames.last().toObject().value("function").toString().contains("fail_upload"))
        << QJsonDocument(frames).toJson().toStdString();
    EXPECT_EQ(
        event_of(bodies[1]).value("message").toObject().value("formatted"), "Another failure");

    EXPECT_TRUE(m_sentry.auth().first().contains("sentry_key=0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(m_sentry.types().first(), "application/x-sentry-envelope");
}

TEST_F(CrashReports, CaughtErrorsAreReportedWithTheirType)
{
    ASSERT_TRUE(setup_sentry());
    capture_exception(std::runtime_error("cannot read password=hunter2"));
    ASSERT_TRUE(flush_sentry(20000));
    const auto bodies = m_sentry.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const QJsonObject exception = event_of(bodies[0])
                                      .value("exception")
                                      .toObject()
                                      .value("values")
                                      .toArray()
                                      .first()
                                      .toObject();
    EXPECT_EQ(exception.value("type").toString(), "std::runtime_error");
    EXPECT_EQ(exception.value("value").toString(), "cannot read password=*********");
    EXPECT_FALSE(exception.value("stacktrace").toObject().value("frames").toArray().isEmpty());
}

TEST_F(CrashReports, NothingIsReportedWhenSwitchedOff)
{
    struct Row
    {
        const char* what;
        const char* skip;
        std::optional<QByteArray> dsn; // nothing: the variable is not set
    };
    const Row rows[] = {
        { "SKIP_SENTRY=1", "1", m_sentry.dsn().toUtf8() },
        { "empty SENTRY_DSN", nullptr, QByteArray() },
        { "invalid SENTRY_DSN", nullptr, QByteArray("not an address") },
        { "no built-in address in this build", nullptr, std::nullopt },
    };
    // The built-in address is the build's setting, empty unless chosen.
    const QString built = QStringLiteral(QFERROW_BUILT_SENTRY_DSN);
    EXPECT_EQ(default_sentry_dsn(), built);
    for (const Row& row : rows) {
        if (!row.dsn && !built.isEmpty())
            continue;
        row.skip ? qputenv("SKIP_SENTRY", row.skip) : qunsetenv("SKIP_SENTRY");
        row.dsn ? qputenv("SENTRY_DSN", *row.dsn) : qunsetenv("SENTRY_DSN");
        EXPECT_FALSE(setup_sentry()) << row.what;
        EXPECT_FALSE(sentry_enabled()) << row.what;
        fail_upload(); // no client exists: no event can even be built
    }
    EXPECT_TRUE(m_sentry.bodies().empty());
}

TEST_F(CrashReports, TheUsersChoiceIsReadAtEachEvent)
{
    OptionsEnvironment release; // only a packaged release lets the user turn reports off
    release.frozen = true;
    release.version = "5.6.1";
    Options::Scoped table(release);
    ASSERT_TRUE(setup_sentry()); // reads the option `use_sentry`
    table->set("use_sentry", false, Setter::Manual);
    fail_upload();
    ASSERT_TRUE(flush_sentry(20000));
    EXPECT_TRUE(m_sentry.bodies().empty());
    table->set("use_sentry", true, Setter::Manual);
    fail_upload(); // the dropped event was not remembered as sent
    ASSERT_TRUE(flush_sentry(20000));
    EXPECT_EQ(m_sentry.bodies().size(), 1u);
}

TEST(EventFilter, EachDistinctCrashOnceWhateverTheFrameOrder)
{
    bool allowed = true;
    EventFilter filter([&] { return allowed; });
    EXPECT_TRUE(filter.before_send(frames_event({ "a.cpp:10", "b.cpp:20" })));
    EXPECT_FALSE(filter.before_send(frames_event({ "b.cpp:20", "a.cpp:10" })));
    EXPECT_TRUE(filter.before_send(frames_event({ "a.cpp:10", "b.cpp:21" })));
    allowed = false;
    EXPECT_FALSE(filter.before_send(frames_event({ "c.cpp:1" })));
    allowed = true;
    EXPECT_TRUE(filter.before_send(frames_event({ "c.cpp:1" })));

    // Without frames, the logger and message tell crashes apart.
    const QJsonObject message { { "logger", "x" },
        { "message", QJsonObject { { "formatted", "boom" } } } };
    EXPECT_TRUE(filter.before_send(message));
    EXPECT_FALSE(filter.before_send(message));
    QJsonObject other = message;
    other.insert("message", QJsonObject { { "formatted", "bang" } });
    EXPECT_TRUE(filter.before_send(other));
}

TEST(SentryDsn, ParsesAddressesAndRefusesOthers)
{
    const auto dsn = SentryDsn::parse("https://abcdef0123@o1.ingest.example.com:8443/prefix/1234");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.com:8443/prefix/api/1234/envelope/");
    EXPECT_EQ(dsn->auth_header("qferrow/1"),
        "Sentry sentry_version=7, sentry_client=qferrow/1, sentry_key=abcdef0123");
    EXPECT_EQ(SentryDsn::parse("https://k@host/7")->envelope_url(), "https://host/api/7/envelope/");
    for (const char* bad :
        { "https://host/7", "https://k@host/project", "ftp://k@host/7", "", "k@h" })
        EXPECT_FALSE(SentryDsn::parse(bad)) << bad;
}

// ----------------------------------------------------------------- fatal-signal trace

namespace {

void crash_with_a_second_thread(const QString& path)
{
    std::mutex mutex;
    std::condition_variable never;
    std::thread waiting([&] {
        std::unique_lock<std::mutex> lock(mutex);
        never.wait(lock, [] { return false; });
    });
    waiting.detach();
    install_fatal_signal_trace(path);
    std::raise(SIGSEGV);
}

} // namespace

TEST(FatalSignalTraceDeathTest, WritesTheStackOfEveryThread)
{
    qferrow::testing::TempHome home;
    const QString path = home.file("segfault.log");
    QFile previous(path);
    ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
    previous.write("an earlier run\n");
    previous.close();

    EXPECT_EXIT(crash_with_a_second_thread(path), ::testing::KilledBySignal(SIGSEGV), "");

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(trace.startsWith("an earlier run\n\n\n\n>>> ")) << trace.toStdString();
    EXPECT_TRUE(QRegularExpression(">>> \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n")
                    .match(trace)
                    .hasMatch());
    EXPECT_TRUE(trace.contains(QRegularExpression("Fatal signal SIGSEGV \\(11\\) in thread \\d+")));
    EXPECT_TRUE(trace.contains("Current thread ")) << trace.toStdString();
    EXPECT_TRUE(trace.contains(QRegularExpression("\nThread \\d+ \\(most recent call first\\):\n")))
        << trace.toStdString();
    EXPECT_TRUE(trace.contains("crash_with_a_second_thread")) << trace.toStdString();
}
