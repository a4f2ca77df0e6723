// One local file or folder as the local client reports it. Building one puts
// its name in NFC form, on disk too except on macOS (whose file system does
// that itself), so that local and server names compare equal. An item that
// already bears the NFC name is never replaced: the record then keeps the
// name found on disk.
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include "qferrow/file_digest.h"

namespace qferrow {

struct FileInfoOptions
{
    QString digest_func = QStringLiteral("md5"); // used when get_digest is given none
    DigestCallback digest_callback; // called before each block of a digest
    QString remote_ref; // from the "qferrow" extended attribute, "" when none
    qint64 size = 0; // 0: asked from the file system
};

class FileInfo
{
public:
    FileInfo() = default;
    // `root` is the account's local folder, `path` relative to it ("/"-separated).
    FileInfo(const QString& root, const QString& path, bool folderish,
        const QDateTime& last_modification_time, const FileInfoOptions& options = {});

    QString path; // relative, NFC unless a twin holds the NFC name
    QString filepath; // absolute, same form
    QString name; // last component of filepath
    bool folderish = false;
    qint64 size = 0; // 0 for a folder
    QString remote_ref;
    QDateTime last_modification_time; // as the builder gives it (UTC from the local client)
    DigestCallback digest_callback;

    const QString& digest_func() const { return m_digest_func; }

    // Lower-case hexadecimal digest of the file, computed on every call;
    // "TO_COMPUTE" when the file cannot be read; UnknownDigest for an
    // algorithm the hash facility does not know.
    QString get_digest(const QString& digest_func = {}) const;

private:
    QString m_digest_func = QStringLiteral("md5");
};

QString repr(const FileInfo& info);

} // namespace qferrow

Q_DECLARE_METATYPE(qferrow::FileInfo)
