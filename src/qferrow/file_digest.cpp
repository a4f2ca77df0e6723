/*
 * Hashes a local file block by block and classifies a digest that came from a server.
 * compute_digest opens the path itself while compute_digest_of_fd takes an open descriptor; both
 * pick the hasher first and then loop in digest_blocks, which calls the callback, reads into the
 * thread's buffer and updates the hash. A failure to open, read or allocate the block gives
 * UNACCESSIBLE_HASH, while an unknown algorithm throws.
 */
#include "qferrow/file_digest.h"

#include <memory>
#include <new>

#include <QFile>

#if !defined(_WIN32)
#include <cerrno>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/path_utils.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

// One block buffer per thread for all its digests: a scan reads thousands of
// files, and a fresh megabyte for each cost more than reading a small one.
char* block_buffer()
{
    thread_local std::unique_ptr<char[]> buffer;
    // Allocated at the thread's first digest and freed when the thread ends. If the allocation
    // throws, the pointer stays null and the next digest tries again.
    if (!buffer)
        buffer.reset(new char[static_cast<size_t>(FILE_BUFFER_SIZE)]);
    return buffer.get();
}

quarmo::Hasher hasher_of(const QString& algorithm)
{
    auto hash = quarmo::get_digest_hash(algorithm);
    if (!hash)
        throw UnknownDigest(algorithm);
    return std::move(*hash);
}

// Feeds `hash` with what `read` gives until it gives 0; false on a read error.
template <typename Read>
bool digest_blocks(quarmo::Hasher& hash, const QString& path, const DigestCallback& callback,
    Read&& read)
{
    char* block = block_buffer();
    while (true) {
        // Runs before the read, when the previous block is already hashed, so a digest started
        // inside the callback may overwrite the shared buffer without harm. With full 1 MiB reads,
        // a 2.5 MiB file gives four calls: three for blocks and one before the read that finds the
        // end.
        if (callback)
            callback(path);
        const qint64 got = read(block);
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        hash.update(block, got);
    }
}

#if !defined(_WIN32)
bool digest_fd(quarmo::Hasher& hash, int fd, const QString& path, const DigestCallback& callback)
{
    return digest_blocks(hash, path, callback, [fd](char* block) -> qint64 {
        while (true) {
            const ssize_t got = ::read(fd, block, static_cast<size_t>(FILE_BUFFER_SIZE));
            // A signal can interrupt the read before a byte arrives; that is retried without
            // another callback. errno has a meaning only after a negative result, hence the order
            // of the test.
            if (got >= 0 || errno != EINTR)
                return static_cast<qint64>(got);
        }
    });
}
#endif

} // namespace

#if !defined(_WIN32)
QString compute_digest_of_fd(
    int fd, const QString& path, const QString& algorithm, const DigestCallback& callback)
{
    quarmo::Hasher hash = hasher_of(algorithm);
    try {
        if (!digest_fd(hash, fd, path, callback))
            return QString::fromLatin1(UNACCESSIBLE_HASH);
    } catch (const std::bad_alloc&) {
        return QString::fromLatin1(UNACCESSIBLE_HASH);
    }
    return hash.hexdigest();
}
#endif

QString compute_digest(
    const QString& path, const QString& algorithm, const DigestCallback& callback)
{
    quarmo::Hasher hash = hasher_of(algorithm);
    try {
#if !defined(_WIN32)
        // Never a link, a fifo or a device: only a regular file's content counts.
        const int fd = quarmo::open_regular_fd(safe_long_path(path));
        if (fd < 0)
            return QString::fromLatin1(UNACCESSIBLE_HASH);
        // Closes the descriptor on every way out of the block, including an exception thrown by
        // the callback.
        struct Closer
        {
            int fd;
            ~Closer() { ::close(fd); }
        } closer { fd };
        if (!digest_fd(hash, fd, path, callback))
            return QString::fromLatin1(UNACCESSIBLE_HASH);
#else
        QFile file(safe_long_path(path));
        if (!quarmo::open_regular_file(file))
            return QString::fromLatin1(UNACCESSIBLE_HASH);
        if (!digest_blocks(hash, path, callback,
                [&file](char* block) { return file.read(block, FILE_BUFFER_SIZE); }))
            return QString::fromLatin1(UNACCESSIBLE_HASH);
#endif
    } catch (const std::bad_alloc&) {
        return QString::fromLatin1(UNACCESSIBLE_HASH);
    }
    return hash.hexdigest();
}

DigestStatus digest_status(const QString& digest)
{
    if (digest.isEmpty())
        return DigestStatus::REMOTE_HASH_EMPTY;
    // Tested before the algorithm lookup, so "abc-2" counts as ASYNC whatever that lookup would
    // say.
    if (digest.contains(QLatin1Char('-')))
        return DigestStatus::REMOTE_HASH_ASYNC;
    if (quarmo::get_digest_algorithm(digest))
        return DigestStatus::OK;
    return DigestStatus::REMOTE_HASH_EXOTIC;
}

} // namespace qferrow
