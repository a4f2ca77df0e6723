// The "qmferrow://" URL parser, fed with arbitrary text.
#include "fuzz_common.h"
#include "qferrow/protocol_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString url = QString::fromUtf8(fuzzing::bytes(data, size));
    fuzzing::expect_clean([&] {
        qferrow::parse_protocol_url(url);
        qferrow::simplify_url(url);
        qferrow::mask_url_secrets(url);
    });
    return 0;
}
