/*
 * Creates the LocalClient class that the header picked for this platform and hands its ownership
 * to the caller.
 */
#include "qferrow/client/local/local_client.h"

namespace qferrow {

std::unique_ptr<LocalClientMixin> get_local_client(
    const QString& base_folder, DigestCallback digest_callback, const QString& download_dir)
{
    return std::make_unique<LocalClient>(base_folder, std::move(digest_callback), download_dir);
}

} // namespace qferrow
