// Digest algorithms the library knows: the hash object for a name, and the
// algorithm that a server-side digest text was made with.
#pragma once

#include <memory>
#include <optional>

#include <QCryptographicHash>
#include <QString>

namespace quarmo {

// A fresh hash object for "md5", "sha1", "sha224", "sha256", "sha384",
// "sha512" or "sha3_224" .. "sha3_512" (any case); none for other names.
std::unique_ptr<QCryptographicHash> get_digest_hash(const QString& name);

// The algorithm a hexadecimal digest's length stands for ("md5" for 32
// digits, "sha1" for 40, "sha256" for 64...); none for other texts.
std::optional<QString> get_digest_algorithm(const QString& digest);

} // namespace quarmo
