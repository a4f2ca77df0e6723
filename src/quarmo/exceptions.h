// Errors of the client library. Callers catch the specific kinds first
// (Unauthorized, Forbidden, Conflict, OngoingRequestError, BadQuery,
// MaxRetryError), then
// HTTPError for any other error answer; lost connections, broken transfers and
// time-outs share the ConnectionError base so that they are caught together.
#pragma once

#include <exception>
#include <string>

#include <QString>

namespace quarmo {

// Base of every error of the library: keeps the text for display and logs.
class Error : public std::exception
{
public:
    explicit Error(const QString& text = {});
    const char* what() const noexcept override { return m_utf8.c_str(); }
    const QString& text() const noexcept { return m_text; }

private:
    QString m_text;
    std::string m_utf8;
};

// ----------------------------------------------------------------- error answers

// An answer with a status of 400 or more.
class HTTPError : public Error
{
public:
    HTTPError(int status, const QString& message);
    int status() const noexcept { return m_status; }
    // The server's own message (the "message" of its JSON error), or the reason.
    const QString& message() const noexcept { return m_message; }

protected:
    HTTPError(int status, const QString& message, const QString& text);

private:
    int m_status;
    QString m_message;
};

class Unauthorized : public HTTPError
{
public:
    explicit Unauthorized(const QString& message, int status = 401);
};

class Forbidden : public HTTPError
{
public:
    explicit Forbidden(const QString& message, int status = 403);
};

class Conflict : public HTTPError
{
public:
    explicit Conflict(const QString& message, int status = 409);
};

// 409 with "X-Request-Ongoing: true": a request with the same idempotency key
// is still running on the server. Not a Conflict: callers wait and try again.
class OngoingRequestError : public HTTPError
{
public:
    explicit OngoingRequestError(const QString& message, int status = 409);
};

// The answer of the last try of a request whose retries are exhausted: the
// server kept answering a status that asks for a retry (429, 502, 503, 504).
// An HTTPError still, with that status, for callers that only look at it.
class MaxRetryError : public HTTPError
{
public:
    MaxRetryError(int status, const QString& message, int retries);
    int retries() const noexcept { return m_retries; }

private:
    int m_retries;
};

// 400 to a query (QMQL search, page provider, "Document.Query").
class BadQuery : public HTTPError
{
public:
    explicit BadQuery(const QString& message, int status = 400);
};

// ----------------------------------------------------------------- lost connections

// The server could not be reached or the connection was lost. `os_errno` is the
// operating system's error number when one is known (0 otherwise).
class ConnectionError : public Error
{
public:
    explicit ConnectionError(const QString& text, int os_errno = 0, int curl_code = 0);
    int os_errno() const noexcept { return m_os_errno; }
    int curl_code() const noexcept { return m_curl_code; }

private:
    int m_os_errno;
    int m_curl_code;
};

// The answer's body was cut before its end (connection broken mid-transfer).
class ChunkedEncodingError : public ConnectionError
{
    using ConnectionError::ConnectionError;
};

// Connecting took longer than the connect time-out, or the transfer stalled
// for longer than the time-out.
class TimeoutError : public ConnectionError
{
    using ConnectionError::ConnectionError;
};

// TLS failures. The text carries the markers that callers look for:
// "CERTIFICATE_VERIFY_FAILED", "CERTIFICATE_REQUIRED", "password is required".
class SSLError : public ConnectionError
{
    using ConnectionError::ConnectionError;
};

// ----------------------------------------------------------------- others

// A request that cannot be sent as given (a header with a line break, ...).
class InvalidRequest : public Error
{
    using Error::Error;
};

// An answer that should have been JSON and is not.
class JSONDecodeError : public Error
{
    using Error::Error;
};

// An answer read whole that is larger than the request allows (a JSON answer
// that no real server sends): refused before it is held in memory.
class AnswerTooLarge : public Error
{
public:
    AnswerTooLarge(const QString& url, qint64 limit);
    qint64 limit() const noexcept { return m_limit; }

private:
    qint64 m_limit;
};

// An answer that is not what the request asks for: a token request answered
// with a page, an empty object or a redirection instead of a token.
class InvalidAnswer : public Error
{
    using Error::Error;
};

class UploadError : public Error
{
public:
    UploadError(const QString& name, const QString& info = {});
    const QString& name() const noexcept { return m_name; }
    const QString& info() const noexcept { return m_info; }

private:
    QString m_name;
    QString m_info;
};

// An error answer of an S3 service, with its code ("NoSuchUpload", ...).
class S3Error : public Error
{
public:
    S3Error(int status, const QString& code, const QString& message);
    int status() const noexcept { return m_status; }
    const QString& code() const noexcept { return m_code; }

private:
    int m_status;
    QString m_code;
};

// A downloaded file whose digest is not the expected one.
class CorruptedFile : public Error
{
public:
    CorruptedFile(const QString& path, const QString& expected, const QString& computed);
    const QString& path() const noexcept { return m_path; }
    const QString& expected() const noexcept { return m_expected; }
    const QString& computed() const noexcept { return m_computed; }

private:
    QString m_path;
    QString m_expected;
    QString m_computed;
};

// Refusal by the OAuth2 authorisation server ("invalid_grant", ...), or a
// broken flow (state mismatch, no endpoint).
class OAuth2Error : public Error
{
public:
    explicit OAuth2Error(const QString& error, const QString& description = {});
    const QString& error() const noexcept { return m_error; }
    const QString& description() const noexcept { return m_description; }

private:
    QString m_error;
    QString m_description;
};

} // namespace quarmo
