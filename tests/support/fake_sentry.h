// A Sentry-protocol endpoint on 127.0.0.1 that keeps every envelope it is
// sent, for the tests of what reaches crash reporting. Needs cpp-httplib
// (PkgConfig::HTTPLIB) in the test executable.
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <httplib.h>

namespace qferrow::testing {

// A Sentry-protocol endpoint that keeps every envelope it is sent.
class FakeSentry
{
public:
    FakeSentry()
    {
        m_server.set_tcp_nodelay(true);
        m_server.Post("/api/42/envelope/",
            [this](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_bodies.push_back(QByteArray::fromStdString(request.body));
                m_auth.push_back(QString::fromStdString(request.get_header_value("X-Sentry-Auth")));
                m_types.push_back(QString::fromStdString(request.get_header_value("Content-Type")));
                response.set_content("{}", "application/json");
            });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() is lost on a server that is not listening yet.
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~FakeSentry()
    {
        m_server.stop();
        m_thread.join();
    }
    QString dsn() const
    {
        return QStringLiteral("http://0123456789abcdef0123456789abcdef@127.0.0.1:%1/42")
            .arg(m_port);
    }
    std::vector<QByteArray> bodies() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_bodies;
    }
    QStringList auth() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_auth;
    }
    QStringList types() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_types;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<QByteArray> m_bodies;
    QStringList m_auth;
    QStringList m_types;
};

// The event of an envelope: header line, item header line, payload.
inline QJsonObject event_of(const QByteArray& envelope)
{
    const QList<QByteArray> lines = envelope.split('\n');
    if (lines.size() < 3)
        return {};
    const QJsonObject item = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(item.value("type").toString(), "event");
    EXPECT_EQ(item.value("length").toInt(), lines[2].size());
    EXPECT_EQ(QJsonDocument::fromJson(lines[0]).object().value("event_id"),
        QJsonDocument::fromJson(lines[2]).object().value("event_id"));
    return QJsonDocument::fromJson(lines[2]).object();
}

} // namespace qferrow::testing
