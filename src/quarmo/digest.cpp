/*
 * Maps algorithm names to fresh QCryptographicHash objects, and hexadecimal digests to algorithm
 * names by their length alone. The names the second function gives are keys of the first one's
 * table, so its result can be passed straight on.
 */
#include "quarmo/digest.h"

#include <QHash>
#include <QRegularExpression>

namespace quarmo {

std::unique_ptr<QCryptographicHash> get_digest_hash(const QString& name)
{
    static const QHash<QString, QCryptographicHash::Algorithm> algorithms {
        { QStringLiteral("md5"), QCryptographicHash::Md5 },
        { QStringLiteral("sha1"), QCryptographicHash::Sha1 },
        { QStringLiteral("sha224"), QCryptographicHash::Sha224 },
        { QStringLiteral("sha256"), QCryptographicHash::Sha256 },
        { QStringLiteral("sha384"), QCryptographicHash::Sha384 },
        { QStringLiteral("sha512"), QCryptographicHash::Sha512 },
        { QStringLiteral("sha3_224"), QCryptographicHash::Sha3_224 },
        { QStringLiteral("sha3_256"), QCryptographicHash::Sha3_256 },
        { QStringLiteral("sha3_384"), QCryptographicHash::Sha3_384 },
        { QStringLiteral("sha3_512"), QCryptographicHash::Sha3_512 },
    };
    const auto it = algorithms.constFind(name.toLower());
    if (it == algorithms.constEnd())
        return nullptr;
    return std::make_unique<QCryptographicHash>(it.value());
}

std::optional<QString> get_digest_algorithm(const QString& digest)
{
    // \A and \z hold the match to the whole text; \z also refuses a trailing line break, and + an
    // empty digest.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-fA-F]+\\z"));
    if (!hex.match(digest).hasMatch())
        return std::nullopt;
    // Two digits per byte: the 256 bits of SHA-256 make 64 digits. SHA-3 digests have the same
    // lengths and are reported under the SHA-2 name.
    switch (digest.size()) {
    case 32:
        return QStringLiteral("md5");
    case 40:
        return QStringLiteral("sha1");
    case 56:
        return QStringLiteral("sha224");
    case 64:
        return QStringLiteral("sha256");
    case 96:
        return QStringLiteral("sha384");
    case 128:
        return QStringLiteral("sha512");
    default:
        return std::nullopt;
    }
}

} // namespace quarmo
