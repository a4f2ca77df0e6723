// The change summary as the remote watcher reads it: the server's answer
// (the HTTP layer's JSON reading, lone values included), its bounds, its
// changes and each change's server item with the checks of its name.
#include "fuzz_common.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/engine/watcher/change_summary.h"
#include "quarmo/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto answer = quarmo::json_of(fuzzing::bytes(data, size));
    if (!answer)
        return 0;
    fuzzing::expect_clean([&] {
        const qferrow::ChangeSummary summary = qferrow::read_change_summary(*answer);
        for (const qferrow::RemoteChange& change : summary.changes) {
            fuzzing::expect_clean([&] {
                const auto item = change.read_item();
                if (!item)
                    return;
                qferrow::Remote::is_sync_root(*item);
                qferrow::has_local_name(*item);
            });
        }
    });
    return 0;
}
