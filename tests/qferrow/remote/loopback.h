// A small HTTP server on 127.0.0.1 for the proxy tests: it serves PAC scripts
// and acts as a forward proxy.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include <QString>
#include <QStringList>
#include <QUrl>

#include <httplib.h>

#include "quarmo/http.h"

namespace qferrow::testing {

// Absolute-URI requests ("GET http://host:port/path") are the proxied ones.
class Loopback
{
public:
    Loopback()
    {
        // Turns off Nagle's algorithm, so small replies go out at once instead of waiting to be
        // merged.
        m_server.set_tcp_nodelay(true);
        // The script is read from the member on each request, on a server thread and without the
        // lock, so a test sets it before anything can fetch it.
        m_server.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(pac.toStdString(), "application/x-ns-proxy-autoconfig");
        });
        m_server.Get("/page.pac", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(pac.toStdString(), "text/html");
        });
        // The handler locks only while it records the address, so a slow relay does not hold up a
        // reader of the list.
        const auto proxy = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_forwarded.push_back(QString::fromStdString(req.path));
            }
            if (forward)
                relay(req, res);
            else
                res.set_content("proxied", "text/plain");
        };
        m_server.Get("(http://.*)", proxy);
        m_server.Post("(http://.*)", proxy);
        // Binding comes before the thread starts, so the port is known to url() and address() as
        // soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the accept loop, because stop() has no effect on a server that is not running
        // yet and the join would then hang.
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~Loopback()
    {
        // Kept-alive client connections go first, or the server's threads would sit on them until
        // their timeout and delay the join.
        quarmo::close_idle_connections();
        m_server.stop();
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QStringList forwarded() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_forwarded;
    }

    QString pac;
    // Absolute-URI requests are sent on to their server (else answered here).
    std::atomic<bool> forward { false };

private:
    // Repeats the request to its real server and copies back the status, body and content type.
    // Other answer headers are not passed on.
    static void relay(const httplib::Request& req, httplib::Response& res)
    {
        const QUrl target(QString::fromStdString(req.target));
        httplib::Client client(target.host().toStdString(), target.port(80));
        client.set_tcp_nodelay(true);
        httplib::Headers headers;
        for (const auto& [name, value] : req.headers) {
            const QString lower = QString::fromStdString(name).toLower();
            // Host and Content-Length are left for the new client to fill in, and the proxy
            // headers concern this hop alone.
            if (lower != "host" && lower != "content-length" && !lower.startsWith("proxy-"))
                headers.emplace(name, value);
        }
        const std::string path = target.path(QUrl::FullyEncoded).toStdString()
            + (target.hasQuery() ? "?" : "") + target.query(QUrl::FullyEncoded).toStdString();
        const std::string type = req.get_header_value("Content-Type");
        const auto answer = req.method == "POST"
            ? client.Post(path.c_str(), headers, req.body, type.c_str())
            : client.Get(path.c_str(), headers);
        // No answer from the target becomes a 502, so the caller still gets an HTTP reply.
        if (!answer) {
            res.status = 502;
            return;
        }
        res.status = answer->status;
        res.set_content(answer->body, answer->get_header_value("Content-Type").c_str());
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    // Mutable so that the const forwarded() can lock it. It guards the list, which server threads
    // fill while the test thread reads.
    mutable std::mutex m_mutex;
    QStringList m_forwarded;
};

} // namespace qferrow::testing
