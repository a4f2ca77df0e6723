// The updater's versions file, as a server or mirror could serve it: parsed,
// then every rule that reads the entries run over what came out.
#include "fuzz_common.h"
#include "qferrow/updater/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray yaml = fuzzing::bytes(data, size);
    fuzzing::expect_clean([&] {
        const qferrow::Versions versions = qferrow::parse_versions(yaml);
        const QStringList keys = versions.keys();
        for (const QString& key : keys) {
            qferrow::pep440_normalize(key);
            qferrow::pep440_compare(key, QStringLiteral("5.4.0b1"));
        }
        for (const QString& channel : { QStringLiteral("release"), QStringLiteral("beta"),
                 QStringLiteral("alpha") }) {
            qferrow::get_latest_version(versions, channel);
            for (const auto login : { qferrow::Login::NONE, qferrow::Login::OLD, qferrow::Login::NEW })
                qferrow::get_update_status(QStringLiteral("5.2.0"), versions, channel,
                    QStringLiteral("10.10"), login);
        }
        qferrow::get_compatible_versions(versions, std::nullopt, true);
        qferrow::get_compatible_versions(versions, QStringLiteral("2021.1"), false);
    });
    return 0;
}
