// Streaming digests of local files (1 MiB blocks, never the whole file in
// memory) and the state of a server-side digest.
#pragma once

#include <functional>

#include <QString>

#include "qferrow/constants.h"

namespace qferrow {

// Called with the path before each block and once more at the end; what it
// throws (a pause, a stop) passes through compute_digest unchanged.
using DigestCallback = std::function<void(const QString& path)>;

// Lower-case hexadecimal digest of the file's content, or UNACCESSIBLE_HASH
// ("TO_COMPUTE") when the file cannot be opened or read. UnknownDigest for an
// algorithm the client library does not know, before the file is opened.
QString compute_digest(
    const QString& path, const QString& algorithm, const DigestCallback& callback = {});
#if !defined(_WIN32)
// The same from a descriptor open on the file at `path` (the name the
// callback gets), read from its position to the end; it stays open.
QString compute_digest_of_fd(
    int fd, const QString& path, const QString& algorithm, const DigestCallback& callback = {});
#endif

DigestStatus digest_status(const QString& digest);

} // namespace qferrow
