// The config.ini reader and the typing of its values.
#include "fuzz_common.h"
#include "qferrow/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = fuzzing::bytes(data, size);
    fuzzing::expect_clean([&] {
        const auto ini = qferrow::IniFile::parse(input, QStringLiteral("config.ini"));
        for (const auto& section : ini.sections()) {
            if (const auto items = ini.items(section)) {
                for (const auto& [key, value] : *items)
                    qferrow::get_value(value);
            }
        }
        // What is written back must read again.
        qferrow::IniFile::parse(ini.to_utf8(), QStringLiteral("config.ini"));
    });
    fuzzing::expect_clean([&] { qferrow::get_value(QString::fromUtf8(input)); });
    return 0;
}
