// The error tree of the application, with the built-in kinds it relies on.
//
// Built-in kinds: OSError (carries errno), ValueError, TypeError, RuntimeError,
// KeyError. The program's own errors derive from FerrowError, except the few
// that callers must be able to catch as a built-in kind (NotFound as an
// OSError, ParentNotSynced as a ValueError, ...).
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include <QString>

namespace qferrow {

// Base of every error below: keeps the text for display and logs.
class Error : public std::exception {
public:
    explicit Error(const QString& text = {})
        : m_text(text)
        , m_utf8(text.toStdString())
    {
    }
    const char* what() const noexcept override { return m_utf8.c_str(); }
    const QString& text() const noexcept { return m_text; }

private:
    QString m_text;
    std::string m_utf8;
};

// ----------------------------------------------------------------- built-in kinds

class OSError : public std::system_error {
public:
    explicit OSError(int errnum, const QString& text = {}, const QString& filename = {});
    int errnum() const noexcept { return code().value(); }
    const QString& text() const noexcept { return m_text; }
    const QString& filename() const noexcept { return m_filename; }
    // The text alone, without std::system_error's appended category message.
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_text;
    QString m_filename;
    std::string m_what;
};

class ValueError : public Error {
    using Error::Error;
};
class TypeError : public Error {
    using Error::Error;
};
class RuntimeError : public Error {
    using Error::Error;
};
class KeyError : public Error {
    using Error::Error;
};

// ----------------------------------------------------------------- the program's own

class FerrowError : public Error {
    using Error::Error;
};

class AddonForbiddenError : public FerrowError {
public:
    AddonForbiddenError() = default;
};

class AddonNotInstalledError : public FerrowError {
public:
    AddonNotInstalledError() = default;
};

class DocumentAlreadyLocked : public FerrowError {
public:
    explicit DocumentAlreadyLocked(const QString& username);
    const QString& username() const noexcept { return m_username; }

private:
    QString m_username;
};

class DuplicationDisabledError : public ValueError {
    using ValueError::ValueError;
};

class EngineInitError : public FerrowError {
public:
    // `engine` is the engine's descriptive text.
    explicit EngineInitError(const QString& engine);
    const QString& engine() const noexcept { return m_engine; }

private:
    QString m_engine;
};

class EngineTypeMissing : public FerrowError {
public:
    EngineTypeMissing() = default;
};

// A second binding of a user on a server that an account already binds.
class AccountAlreadyBound : public FerrowError {
public:
    AccountAlreadyBound(const QString& username, const QString& url, const QString& account);
    const QString& username() const noexcept { return m_username; }
    const QString& url() const noexcept { return m_url; }

private:
    QString m_username;
    QString m_url;
};

class FolderAlreadyUsed : public FerrowError {
public:
    FolderAlreadyUsed() = default;
};

class InvalidSSLCertificate : public FerrowError {
public:
    InvalidSSLCertificate();
};

class MissingClientSSLCertificate : public FerrowError {
public:
    MissingClientSSLCertificate();
};

class MissingXattrSupport : public FerrowError {
public:
    explicit MissingXattrSupport(const QString& path);
    const QString& path() const noexcept { return m_path; }

private:
    QString m_path;
};

class EncryptedSSLCertificateKey : public FerrowError {
public:
    EncryptedSSLCertificateKey();
};

class NoAssociatedSoftware : public OSError {
public:
    explicit NoAssociatedSoftware(const QString& file_path);
    const QString& file_path() const noexcept { return m_file_path; }
    const QString& mimetype() const noexcept { return m_mimetype; }

private:
    QString m_file_path;
    QString m_mimetype;
};

class NotFound : public OSError {
public:
    explicit NotFound(const QString& text = {});
};

class ParentNotSynced : public ValueError {
public:
    ParentNotSynced(const QString& local_path, const QString& local_parent_path);
    const QString& local_path() const noexcept { return m_local_path; }
    const QString& local_parent_path() const noexcept { return m_local_parent_path; }

private:
    QString m_local_path;
    QString m_local_parent_path;
};

class PairInterrupt : public FerrowError {
public:
    PairInterrupt() = default;
};

class RootAlreadyBindWithDifferentAccount : public FerrowError {
public:
    RootAlreadyBindWithDifferentAccount(const QString& username, const QString& url)
        : m_username(username)
        , m_url(url)
    {
    }
    const QString& username() const noexcept { return m_username; }
    const QString& url() const noexcept { return m_url; }

private:
    QString m_username;
    QString m_url;
};

class ScrollDescendantsError : public FerrowError {
public:
    // `response` is the answer's text form.
    explicit ScrollDescendantsError(const QString& response);
    const QString& response() const noexcept { return m_response; }

private:
    QString m_response;
};

class StartupPageConnectionError : public FerrowError {
public:
    StartupPageConnectionError() = default;
};

// A transfer stopped through its row; `transfer_id` is the row id, -1 when there is none.
class TransferCancelled : public FerrowError {
public:
    explicit TransferCancelled(qint64 transfer_id = -1)
        : m_transfer_id(transfer_id)
    {
    }
    qint64 transfer_id() const noexcept { return m_transfer_id; }

private:
    qint64 m_transfer_id;
};

class TransferPaused : public FerrowError {
public:
    explicit TransferPaused(qint64 transfer_id = -1)
        : m_transfer_id(transfer_id)
    {
    }
    qint64 transfer_id() const noexcept { return m_transfer_id; }

private:
    qint64 m_transfer_id;
};

class DownloadPaused : public TransferPaused {
    using TransferPaused::TransferPaused;
};

class UploadPaused : public TransferPaused {
    using TransferPaused::TransferPaused;
};

class UploadCancelled : public TransferCancelled {
    using TransferCancelled::TransferCancelled;
};

class UnknownDigest : public ValueError {
public:
    explicit UnknownDigest(const QString& digest);
    const QString& digest() const noexcept { return m_digest; }

private:
    QString m_digest;
};

class UnknownPairState : public ValueError {
public:
    UnknownPairState(const QString& local_state, const QString& remote_state);
    const QString& local_state() const noexcept { return m_local_state; }
    const QString& remote_state() const noexcept { return m_remote_state; }

private:
    QString m_local_state;
    QString m_remote_state;
};

// A worker was told to stop; ends its loop.
class ThreadInterrupt : public FerrowError {
public:
    ThreadInterrupt() = default;
};

} // namespace qferrow
