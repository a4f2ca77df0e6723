// The local client of the running OS, chosen once at build time:
//     LocalClient local(folder);            // or get_local_client(folder)
//     const FileInfo info = local.get_info("a/b.txt");
#pragma once

#include <memory>

#include "qferrow/client/local/base.h"
#include "qferrow/client/local/file_info.h"

#if defined(__APPLE__)
#include "qferrow/client/local/darwin/local_client.h"
#elif defined(_WIN32)
#include "qferrow/client/local/windows/local_client.h"
#else
#include "qferrow/client/local/linux/local_client.h"
#endif

namespace qferrow {

// The variant of the running OS (Linux, then macOS, Windows otherwise).
std::unique_ptr<LocalClientMixin> get_local_client(const QString& base_folder,
    DigestCallback digest_callback = {}, const QString& download_dir = {});

} // namespace qferrow
