#include "qferrow/file_digest.h"

#include <new>

#include <QFile>

#include "qferrow/exceptions.h"
#include "qferrow/path_utils.h"
#include "quarmo/utils.h"

namespace qferrow {

QString compute_digest(
    const QString& path, const QString& algorithm, const DigestCallback& callback)
{
    auto hash = quarmo::get_digest_hash(algorithm);
    if (!hash)
        throw UnknownDigest(algorithm);
    try {
        QFile file(safe_long_path(path));
        // Never a link, a fifo or a device: only a regular file's content counts.
        if (!quarmo::open_regular_file(file))
            return QString::fromLatin1(UNACCESSIBLE_HASH);
        QByteArray block(static_cast<int>(FILE_BUFFER_SIZE), Qt::Uninitialized);
        while (true) {
            if (callback)
                callback(path);
            const qint64 read = file.read(block.data(), FILE_BUFFER_SIZE);
            if (read < 0)
                return QString::fromLatin1(UNACCESSIBLE_HASH);
            if (read == 0)
                break;
            hash->update(block.constData(), read);
        }
    } catch (const std::bad_alloc&) {
        return QString::fromLatin1(UNACCESSIBLE_HASH);
    }
    return hash->hexdigest();
}

DigestStatus digest_status(const QString& digest)
{
    if (digest.isEmpty())
        return DigestStatus::REMOTE_HASH_EMPTY;
    if (digest.contains(QLatin1Char('-')))
        return DigestStatus::REMOTE_HASH_ASYNC;
    if (quarmo::get_digest_algorithm(digest))
        return DigestStatus::OK;
    return DigestStatus::REMOTE_HASH_EXOTIC;
}

} // namespace qferrow
