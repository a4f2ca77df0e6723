/*
 * Composes the message texts of the error classes whose constructors are not inline. A constructor
 * builds the whole text first and hands it to its base, then stores the raw values it was given,
 * so that a handler can read them without parsing the message. Quoting with repr() affects the
 * text only, not the stored values. OSError keeps its own copy of the message because
 * std::system_error alters the one it receives.
 */
#include "qferrow/exceptions.h"

#include <QFileInfo>
#include <QMimeDatabase>

#include "qferrow/repr.h"

namespace qferrow {

namespace {

    // An empty text falls back on the system's wording for errnum. With ENOENT, no text and a file
    // name, the result is that wording, a colon and the quoted name.
    std::string os_message(int errnum, const QString& text, const QString& filename)
    {
        QString message = text.isEmpty() ? QString::fromStdString(std::generic_category().message(errnum)) : text;
        if (!filename.isEmpty())
            message += QStringLiteral(": ") + repr(filename);
        return message.toStdString();
    }

} // namespace

// std::system_error appends its category message to the string it gets, so the message is built
// again for m_what, which what() returns unaltered. text() keeps the argument as given: it is
// empty when what() shows the system's wording.
OSError::OSError(int errnum, const QString& text, const QString& filename)
    : std::system_error(errnum, std::generic_category(), os_message(errnum, text, filename))
    , m_text(text)
    , m_filename(filename)
    , m_what(os_message(errnum, text, filename))
{
}

DocumentAlreadyLocked::DocumentAlreadyLocked(const QString& username)
    : FerrowError(QStringLiteral("Document already locked by %1").arg(repr(username)))
    , m_username(username)
{
}

EngineInitError::EngineInitError(const QString& engine)
    : FerrowError(QStringLiteral("Engine initialization error for %1").arg(repr(engine)))
    , m_engine(engine)
{
}

// The three-argument arg() fills all markers in one pass. With chained calls, a "%2" inside the
// user name would be taken for a marker and replaced by the URL.
AccountAlreadyBound::AccountAlreadyBound(
    const QString& username, const QString& url, const QString& account)
    : FerrowError(QStringLiteral("The user %1 of %2 is already bound by the account %3: it "
                                 "cannot be bound twice")
                      .arg(repr(username), repr(url), repr(account)))
    , m_username(username)
    , m_url(url)
{
}

InvalidSSLCertificate::InvalidSSLCertificate()
    : FerrowError(QStringLiteral("Invalid SSL certificate. Use 'ca-bundle' (or 'ssl-no-verify') "
                                 "option to tune SSL behavior."))
{
}

MissingClientSSLCertificate::MissingClientSSLCertificate()
    : FerrowError(QStringLiteral("No client-side SSL certificate. Use 'cert-file' and 'cert-key-file'."))
{
}

MissingXattrSupport::MissingXattrSupport(const QString& path)
    : FerrowError(
        QStringLiteral("%1 is located on a filesystem that does not support extended attributes.")
            .arg(repr(path)))
    , m_path(path)
{
}

EncryptedSSLCertificateKey::EncryptedSSLCertificateKey()
    : FerrowError(QStringLiteral("Client-side SSL certificate key is encrypted. Please use an "
                                 "unencrypted key with 'cert-key-file'."))
{
}

namespace {

    QString guess_mimetype(const QString& path)
    {
        // MatchExtension goes by the name alone, so the file is not read and need not exist.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
        // Qt answers an unknown extension with its default type; that becomes an empty string
        // here.
        return type.isDefault() ? QString() : type.name();
    }

    QString no_software_text(const QString& path)
    {
        const QString mimetype = guess_mimetype(path);
        return QStringLiteral("There is currently no associated software to open the file %1. Please "
                              "install an appropriate software that can handle files with the "
                              "mimetype %2 and retry.")
            .arg(QFileInfo(path).fileName(),
                 mimetype.isEmpty() ? QStringLiteral("None") : repr(mimetype));
    }

} // namespace

// The base is built before m_mimetype exists, hence the second lookup. For an unknown extension
// mimetype() is empty while the message says None.
NoAssociatedSoftware::NoAssociatedSoftware(const QString& file_path)
    : OSError(ENOENT, no_software_text(file_path))
    , m_file_path(file_path)
    , m_mimetype(guess_mimetype(file_path))
{
}

// Without a text, what() gives the system's wording for ENOENT and text() stays empty.
NotFound::NotFound(const QString& text)
    : OSError(ENOENT, text)
{
}

ParentNotSynced::ParentNotSynced(const QString& local_path, const QString& local_parent_path)
    : ValueError(QStringLiteral("Parent folder of %1, %2 is not bound to a remote folder")
                     .arg(repr(local_path), repr(local_parent_path)))
    , m_local_path(local_path)
    , m_local_parent_path(local_parent_path)
{
}

ScrollDescendantsError::ScrollDescendantsError(const QString& response)
    : FerrowError(QStringLiteral("ScrollDescendants returned a bad value: %1").arg(repr(response)))
    , m_response(response)
{
}

UnknownDigest::UnknownDigest(const QString& digest)
    : ValueError(QStringLiteral("Unknown digest %1").arg(repr(digest)))
    , m_digest(digest)
{
}

UnknownPairState::UnknownPairState(const QString& local_state, const QString& remote_state)
    : ValueError(QStringLiteral("Unknown pair state for %1 and %2")
                     .arg(repr(local_state), repr(remote_state)))
    , m_local_state(local_state)
    , m_remote_state(remote_state)
{
}

} // namespace qferrow
