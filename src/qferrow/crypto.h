// Stored secrets (account tokens, the manual proxy address): the base64 text
// of a 16-byte random initialisation vector followed by the AES-256-CFB8
// ciphertext of the secret.
//
// The caller's key text is never stored. The cipher key mixes it with a
// random 32-byte installation secret kept in the file "installation.key" of
// the home folder (`qmferrow_home`), readable by its owner only, so that a
// database copied elsewhere or a report reveals nothing. Values written by
// older versions, with the caller's key alone, are still read: decrypt() says
// so, and the caller stores the value again.
//
//     const QString stored = QString::fromLatin1(encrypt(token, key));
//     if (const auto secret = decrypt(stored, key)) {
//         use(secret->value);
//         if (secret->old_key) store_again(encrypt(secret->value, key));
//     }
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace qferrow {

constexpr char INSTALLATION_SECRET_FILE[] = "installation.key";
constexpr int INSTALLATION_SECRET_SIZE = 32;
// The default of the option `proxy_key_suffix`: the fixed end of the proxy
// address key, the same for every store and load of one installation.
constexpr char DEFAULT_PROXY_KEY_SUFFIX[] = "_proxy";

// The key text to exactly 32 bytes: as it is when 32 bytes long, cut to its
// first 32 bytes when longer, else filled up with bytes whose value is the
// number of bytes added.
QByteArray key_to_32_bytes(const QByteArray& key);

// The stored form (base64 bytes) of `plaintext` (text as UTF-8). A new
// initialisation vector each time. Raises OSError when the installation
// secret can be neither read nor made.
QByteArray encrypt(const QByteArray& plaintext, const QByteArray& key);
QByteArray encrypt(const QString& plaintext, const QString& key);

struct Decrypted
{
    QByteArray value;
    // Written with the caller's key alone (an older version): store it again.
    bool old_key = false;
};

// No value for input that is not base64 with correct padding or holds fewer
// than 16 bytes (characters outside the base64 alphabet are skipped first).
// A wrong key is not detected: the value is then meaningless bytes, which
// callers recognise because they are not UTF-8 text. Never raises.
std::optional<Decrypted> decrypt(const QByteArray& secure_data, const QByteArray& key);
std::optional<Decrypted> decrypt(const QString& secure_data, const QString& key);

// The same with the installation secret given (no file is read).
QByteArray encrypt_with(
    const QByteArray& plaintext, const QByteArray& key, const QByteArray& installation_secret);
std::optional<Decrypted> decrypt_with(
    const QByteArray& secure_data, const QByteArray& key, const QByteArray& installation_secret);
// The older form, with the caller's key alone; only to read and test old values.
QByteArray encrypt_legacy(const QByteArray& plaintext, const QByteArray& key);

// The installation secret of the folder, made (owner-only file) when missing.
// Raises OSError when it cannot be read or made, or when the file is not the
// user's own or has not the right size.
QByteArray installation_secret(const QString& folder);

// The key of the stored manual proxy address: the key base (a token or the
// device id) followed by the option `proxy_key_suffix`.
QString proxy_key(const QString& key_base);

} // namespace qferrow
