// What an edit request hands Direct Edit from outside: the download URL with
// the document's uid (first two lines) and the file name its copy is given
// (the rest).
#include "fuzz_common.h"
#include "qferrow/direct_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QStringList lines = QString::fromUtf8(fuzzing::bytes(data, size)).split(QLatin1Char('\n'));
    const QString url = lines.value(0);
    const QString uid = lines.value(1);
    const QString name = lines.mid(2).join(QLatin1Char('\n'));
    fuzzing::expect_clean([&] {
        if (const auto download = qferrow::parse_direct_edit_download(url, uid)) {
            // A parsed address never climbs out of the document's files.
            const QString address = download->path.section(QLatin1Char('?'), 0, 0);
            for (const QString& segment : address.split(QLatin1Char('/')))
                if (segment == QLatin1String("..") || segment == QLatin1String("."))
                    __builtin_trap();
        }
    });
    fuzzing::expect_clean([&] {
        const QString local = qferrow::direct_edit_local_name(name);
        if (local.isEmpty() || local.contains(QLatin1Char('/')) || local == QLatin1String("..")
            || local == QLatin1String("."))
            __builtin_trap();
    });
    return 0;
}
