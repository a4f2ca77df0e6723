// The HTTP session of one server: its URL, default headers, credential,
// proxies and TLS settings, shared by every thread that talks to that server.
// Each request takes the settings current when it starts; answers of 400 and
// more become the library's errors.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <QJsonValue>
#include <QSet>
#include <QString>

#include "quarmo/auth.h"
#include "quarmo/constants.h"
#include "quarmo/exceptions.h"
#include "quarmo/headers.h"
#include "quarmo/http.h"

namespace quarmo {

// The largest JSON answer read whole: far above any real one (a change
// summary of its 1000 changes, a folder's children, a batch of descendants
// hold a few MiB), low enough that a server's runaway answer cannot take the
// memory of the process.
constexpr qint64 JSON_ANSWER_LIMIT = 64 * 1024 * 1024;
// A device token is a short line.
constexpr qint64 TOKEN_ANSWER_LIMIT = 64 * 1024;

struct ClientOptions
{
    QString app_name = QStringLiteral("Quarmo client");
    QString version = QString::fromLatin1(VERSION);
    QString repository = QStringLiteral("default");
    Verify verify = true;
    std::optional<ClientCert> cert;
};

struct RequestOptions
{
    Headers headers; // added to the session's, replacing those of the same name
    QByteArray data;
    std::optional<QJsonValue> json; // the body as JSON, instead of `data`
    std::optional<BodySource> source; // a body read piece by piece
    std::optional<Verify> ssl_verify; // default: the session's
    std::optional<double> timeout; // default: the session's, else default_timeout()
    bool stream = false; // read the body later, chunk by chunk (Response::read)
    bool raise_for_status = true;
    bool is_query = false; // a 400 answer is BadQuery
    std::shared_ptr<Auth> auth; // instead of the session's credential
    std::function<void(const TransferProgress&)> on_progress;
    // A body read whole larger than this is refused (AnswerTooLarge); the
    // callers that read JSON give JSON_ANSWER_LIMIT. None: no limit.
    std::optional<qint64> max_body;

    // Options of a request whose answer is JSON, read whole: capped at
    // JSON_ANSWER_LIMIT.
    static RequestOptions for_json()
    {
        RequestOptions options;
        options.max_body = JSON_ANSWER_LIMIT;
        return options;
    }
};

class Client
{
public:
    Client(std::shared_ptr<Auth> auth, const QString& host, const ClientOptions& options = {});

    // The server URL, always ending with "/".
    const QString& host() const noexcept { return m_host; }
    QString api_path() const;
    const QString& repository() const noexcept { return m_repository; }
    const QString& app_name() const noexcept { return m_app_name; }
    const QString& version() const noexcept { return m_version; }

    // Headers of every request.
    Headers headers() const;
    void set_header(const QString& name, const QString& value);
    void update_headers(const Headers& headers);
    void remove_header(const QString& name);

    Proxies proxies() const;
    void set_proxies(const Proxies& proxies);
    std::shared_ptr<Auth> auth() const;
    void set_auth(std::shared_ptr<Auth> auth);
    Verify verify() const;
    void set_verify(const Verify& verify);
    std::optional<ClientCert> cert() const;
    void set_cert(const std::optional<ClientCert>& cert);
    // Time-out of requests that give none (seconds); none: default_timeout().
    std::optional<double> timeout() const;
    void set_timeout(std::optional<double> seconds);
    RetryPolicy retry_policy() const;
    void set_retry_policy(const RetryPolicy& policy);

    // `method` on the server URL joined with `path` ("/" not doubled).
    Response request(
        const QByteArray& method, const QString& path, const RequestOptions& options = {});

    // A device token for this device from the session's credential; it then
    // becomes the session's credential (unless `revoke`, which revokes it).
    // An answer that is no token (a page, an object, a redirection, an empty
    // text) raises InvalidAnswer.
    QString request_auth_token(const QString& device_id, const QString& permission,
        const QString& app_name, const QString& device = {}, std::optional<Verify> ssl_verify = {},
        bool revoke = false);
    // The device token request with a given credential; the answer's text,
    // checked as above unless `revoke`.
    QString token_request(std::shared_ptr<Auth> auth, const QString& device_id,
        const QString& permission, const QString& app_name, const QString& device, bool revoke,
        std::optional<Verify> ssl_verify);

    // Whether the server answers at all (a status below 500); never raises.
    bool is_reachable();
    // The server's version text, asked once; empty when it could not be had.
    QString server_version();
    // The automation operations the server offers, asked once (Forbidden
    // when the user may not list them).
    QSet<QString> operations();

    // Raises the error that an answer of 400 or more stands for.
    static void raise_for_status(Response& response, bool is_query = false);

private:
    void load_registry();

    QString m_host;
    QString m_repository;
    QString m_app_name;
    QString m_version;

    mutable std::mutex m_mutex; // guards what follows
    Headers m_headers;
    Proxies m_proxies;
    std::shared_ptr<Auth> m_auth;
    Verify m_verify;
    std::optional<ClientCert> m_cert;
    std::optional<double> m_timeout;
    RetryPolicy m_retry;

    std::mutex m_registry_mutex; // one registry request at a time
    std::optional<QSet<QString>> m_operations;
    QString m_server_version;
};

} // namespace quarmo
