/*
 * Composes the display text of each error and keeps its parts for callers to read one by one. The
 * text is built once, in the constructor, and ends up in Error, whatever the depth of the class.
 * HTTPError has two ways in: one words the text itself, the other takes it ready-made from a
 * subclass.
 */
#include "quarmo/exceptions.h"

namespace quarmo {

// The UTF-8 copy is a member because what() returns a pointer into it, which has to stay valid as
// long as the error does.
Error::Error(const QString& text)
    : m_text(text)
    , m_utf8(text.toStdString())
{ }

// 404 with "Not found" reads "HTTP error (status code: 404): Not found". The message is filled in
// last, so a "%1" inside it is not taken for a place marker.
HTTPError::HTTPError(int status, const QString& message)
    : Error(QStringLiteral("HTTP error (status code: %1): %2").arg(status).arg(message))
    , m_status(status)
    , m_message(message)
{ }

Unauthorized::Unauthorized(const QString& message, int status)
    : HTTPError(status, message)
{ }

Forbidden::Forbidden(const QString& message, int status)
    : HTTPError(status, message)
{ }

Conflict::Conflict(const QString& message, int status)
    : HTTPError(status, message)
{ }

OngoingRequestError::OngoingRequestError(const QString& message, int status)
    : HTTPError(status, message)
{ }

HTTPError::HTTPError(int status, const QString& message, const QString& text)
    : Error(text)
    , m_status(status)
    , m_message(message)
{ }

// Only the text differs from a plain HTTPError: message() still gives the server's words alone.
MaxRetryError::MaxRetryError(int status, const QString& message, int retries)
    : HTTPError(status, message,
        QStringLiteral("Max retries exceeded (%1 retries), the last answer being HTTP error "
                       "(status code: %2): %3")
            .arg(retries)
            .arg(status)
            .arg(message))
    , m_retries(retries)
{ }

BadQuery::BadQuery(const QString& message, int status)
    : HTTPError(status, message)
{ }

ConnectionError::ConnectionError(const QString& text, int os_errno, int curl_code)
    : Error(text)
    , m_os_errno(os_errno)
    , m_curl_code(curl_code)
{ }

AnswerTooLarge::AnswerTooLarge(const QString& url, qint64 limit)
    : Error(QStringLiteral("The answer of %1 is larger than %2 MiB, more than any real answer: "
                           "refused")
                .arg(url)
                .arg(limit / (1024 * 1024)))
    , m_limit(limit)
{ }

UploadError::UploadError(const QString& name, const QString& info)
    : Error(info.isEmpty() ? QStringLiteral("Unable to upload file %1").arg(name)
                           : QStringLiteral("Unable to upload file %1: %2").arg(name, info))
    , m_name(name)
    , m_info(info)
{ }

S3Error::S3Error(int status, const QString& code, const QString& message)
    : Error(QStringLiteral("S3 error %1 (%2): %3").arg(code).arg(status).arg(message))
    , m_status(status)
    , m_code(code)
{ }

// One arg() call fills all three markers in a single pass, so a "%2" within the path stays as it
// is.
CorruptedFile::CorruptedFile(const QString& path, const QString& expected, const QString& computed)
    : Error(QStringLiteral("Corrupted file %1: expected digest = %2, computed digest = %3")
                .arg(path, expected, computed))
    , m_path(path)
    , m_expected(expected)
    , m_computed(computed)
{ }

OAuth2Error::OAuth2Error(const QString& error, const QString& description)
    : Error(description.isEmpty() ? error : QStringLiteral("%1: %2").arg(error, description))
    , m_error(error)
    , m_description(description)
{ }

} // namespace quarmo
