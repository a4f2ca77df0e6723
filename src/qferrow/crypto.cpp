/*
 * Encrypts and decrypts small stored values and keeps the per-installation secret that their keys
 * depend on. On writing, the caller's key and the secret give a cipher key and a tag key; the tag
 * goes into the vector, and vector plus ciphertext become base64. Reading undoes this, and falls
 * back to the caller's key alone when the tag does not match. The secret is created on first need,
 * then cached per path for the life of the process, under one mutex. Platform-specific helpers
 * read and make its file, and report failures as OSError.
 */
#include "qferrow/crypto.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.crypto");

constexpr int IV_SIZE = 16;
constexpr int KEY_SIZE = 32;
// The vector of a value written with the installation secret ends with a
// tag over its random part and the plaintext. That tells such values from
// older ones, and a wrong key from a right one, without changing the form.
constexpr int TAG_SIZE = 4;

// The result is 32 bytes, the size of a SHA-256 digest, so it can serve directly as an AES-256
// key.
QByteArray hmac_sha256(const QByteArray& key, const QByteArray& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
        reinterpret_cast<const unsigned char*>(message.constData()),
        static_cast<size_t>(message.size()), out, &size);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(size));
}

// AES-256 in 8-bit cipher feedback: the output has the input's length.
std::optional<QByteArray> cfb8(
    const QByteArray& key, const QByteArray& iv, const QByteArray& input, bool encrypting)
{
    // The context is freed on every way out, the early returns included.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return std::nullopt;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
    // OpenSSL takes bare pointers here and reads 32 key bytes and 16 vector bytes, so callers must
    // pass exactly these sizes: nothing in this function checks them.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb8(), nullptr, k, v, encrypting ? 1 : 0) != 1)
        return std::nullopt;
    // One spare block beyond the input, the room a cipher update may ask for in general; the
    // resize below cuts the output to what was really written.
    QByteArray output(input.size() + 16, '\0');
    int written = 0;
    int final_size = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(ctx.get(), out, &written,
            reinterpret_cast<const unsigned char*>(input.constData()), input.size())
            != 1
        || EVP_CipherFinal_ex(ctx.get(), out + written, &final_size) != 1)
        return std::nullopt;
    output.resize(written + final_size);
    return output;
}

QByteArray random_bytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw OSError(EIO, QStringLiteral("No random bytes from the system"));
    return bytes;
}

// Two independent keys from one caller's key, so that the tag, which is stored in clear as part of
// the vector, is not made with the key that encrypts.
struct DerivedKeys
{
    QByteArray cipher;
    QByteArray tag;
};

DerivedKeys derive(const QByteArray& key, const QByteArray& secret)
{
    // The key is brought to 32 bytes first, so a key longer than that gives the same pair as its
    // first 32 bytes. The two labels alone make the results differ; changing either makes values
    // already stored unreadable with the secret.
    const QByteArray key32 = key_to_32_bytes(key);
    return { hmac_sha256(secret, QByteArrayLiteral("cipher:") + key32),
        hmac_sha256(secret, QByteArrayLiteral("tag:") + key32) };
}

// Writing and reading must both pass the first 12 bytes of the vector and the whole plaintext, in
// this order, or the tags never match.
QByteArray tag_of(const DerivedKeys& keys, const QByteArray& random_part, const QByteArray& plain)
{
    return hmac_sha256(keys.tag, random_part + plain).left(TAG_SIZE);
}

// Standard base64 with its padding, after dropping what is not of its alphabet.
std::optional<QByteArray> strict_base64(const QByteArray& data)
{
    QByteArray kept;
    kept.reserve(data.size());
    for (const char c : data) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/' || c == '=')
            kept += c;
    }
    // Dropping line breaks or spaces is harmless, but a lost character is not: "QUJD" passes,
    // "QUJ" has 3 characters and is refused. Input with nothing left is refused too.
    if (kept.isEmpty() || kept.size() % 4 != 0)
        return std::nullopt;
    // Padding may only fill the last one or two places. With 8 characters, a first "=" at index 5
    // is refused (5 < 6); at index 6 the one at 7 must be "=" as well.
    const int first_pad = kept.indexOf('=');
    if (first_pad >= 0) {
        if (first_pad < kept.size() - 2)
            return std::nullopt;
        for (int i = first_pad; i < kept.size(); ++i)
            if (kept[i] != '=')
                return std::nullopt;
    }
    const auto result
        = QByteArray::fromBase64Encoding(kept, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

QString secret_path(const QString& folder)
{
    return QDir(folder).filePath(QString::fromLatin1(INSTALLATION_SECRET_FILE));
}

#ifdef Q_OS_UNIX

[[noreturn]] void raise_os_error(const QString& text, const QString& path)
{
    // Copied before anything else runs, since building the exception could change errno.
    const int err = errno;
    throw OSError(err, text, path);
}

QByteArray read_secret_file(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // With O_NOFOLLOW a symbolic link in place of the file makes the open fail instead of being
    // followed.
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        raise_os_error(QStringLiteral("Cannot open the installation secret"), path);
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat info
    {
    };
    // The checks look at the open descriptor, not at the path, so they concern the very file that
    // is read below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        raise_os_error(QStringLiteral("Cannot read the installation secret"), path);
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        throw OSError(
            EACCES, QStringLiteral("The installation secret is not the user's own file"), path);
    // Any group or other permission bit counts: mode 0644 gives 044 here and is brought back to
    // 0600, while 0600 gives 0 and is left alone.
    if (info.st_mode & 077) {
        log->warn("Access to {} restricted to its owner", repr(path).toStdString());
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            raise_os_error(QStringLiteral("Cannot protect the installation secret"), path);
    }
    // One byte more than expected is asked for, so that a file that is too long shows: 40 bytes on
    // disk give a count of 33, not 32.
    QByteArray secret(INSTALLATION_SECRET_SIZE + 1, '\0');
    const ssize_t count = ::read(fd, secret.data(), static_cast<size_t>(secret.size()));
    if (count != INSTALLATION_SECRET_SIZE)
        throw OSError(EINVAL, QStringLiteral("The installation secret is damaged"), path);
    secret.resize(INSTALLATION_SECRET_SIZE);
    return secret;
}

// Written aside, then linked into place: a concurrent maker either wins and is
// read, or loses and reads the winner's; nobody sees a partial file.
void make_secret_file(const QString& folder, const QString& path)
{
    if (!make_owner_only_folder(folder))
        throw OSError(EACCES, QStringLiteral("Cannot create the folder"), folder);
    // The random name keeps concurrent makers apart, and staying in the same folder matters
    // because a hard link cannot cross file systems.
    const QString aside = path + QStringLiteral(".") + QUuid::createUuid().toString(QUuid::Id128)
        + QStringLiteral(".tmp");
    const QByteArray native_aside = QFile::encodeName(aside);
    const int fd = ::open(
        native_aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        raise_os_error(QStringLiteral("Cannot create the installation secret"), aside);
    const QByteArray secret = random_bytes(INSTALLATION_SECRET_SIZE);
    // Synced before the link below, so that the final name does not appear before the content has
    // been flushed.
    const bool written = ::write(fd, secret.constData(), static_cast<size_t>(secret.size()))
            == INSTALLATION_SECRET_SIZE
        && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(native_aside.constData());
        throw OSError(EIO, QStringLiteral("Cannot write the installation secret"), aside);
    }
    // Unlike a rename, link() fails when the target exists, so a secret already in use is not
    // overwritten. EEXIST therefore counts as success: this maker's bytes are dropped and the
    // caller reads the file that is there.
    const int linked = ::link(native_aside.constData(), QFile::encodeName(path).constData());
    // Saved at once, because the unlink that follows may set errno itself.
    const int err = errno;
    ::unlink(native_aside.constData());
    if (linked != 0 && err != EEXIST)
        throw OSError(err, QStringLiteral("Cannot store the installation secret"), path);
}

#else

QByteArray read_secret_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OSError(ENOENT, QStringLiteral("Cannot open the installation secret"), path);
    const QByteArray secret = file.read(INSTALLATION_SECRET_SIZE + 1);
    if (secret.size() != INSTALLATION_SECRET_SIZE)
        throw OSError(EINVAL, QStringLiteral("The installation secret is damaged"), path);
    return secret;
}

void make_secret_file(const QString& folder, const QString& path)
{
    if (!make_owner_only_folder(folder))
        throw OSError(EACCES, QStringLiteral("Cannot create the folder"), folder);
    QFile file(path);
    // NewOnly refuses an existing file, so a secret already there is not truncated. The caller
    // reads the file next in either case.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return; // made meanwhile
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(random_bytes(INSTALLATION_SECRET_SIZE)) != INSTALLATION_SECRET_SIZE) {
        file.remove();
        throw OSError(EIO, QStringLiteral("Cannot write the installation secret"), path);
    }
}

#endif

} // namespace

QByteArray key_to_32_bytes(const QByteArray& key)
{
    if (key.size() >= KEY_SIZE)
        return key.left(KEY_SIZE);
    // A 5-byte key gets 27 bytes of value 27, and an empty one becomes 32 bytes of value 32.
    const int missing = KEY_SIZE - key.size();
    return key + QByteArray(missing, static_cast<char>(missing));
}

QByteArray installation_secret(const QString& folder)
{
    static std::mutex mutex;
    static QHash<QString, QByteArray> known;
    // The absolute, cleaned path is the cache key, so "/home/a/../b" and "/home/b" share one
    // entry.
    const QString path = QDir::cleanPath(secret_path(QDir(folder).absolutePath()));
    // Held during the file work too: threads of this process that ask together get one secret,
    // made once. A file changed later on disk is not noticed while its path is cached.
    std::lock_guard<std::mutex> guard(mutex);
    if (const auto it = known.constFind(path); it != known.constEnd())
        return *it;
    // exists() follows links and is false for a dangling one; the second test keeps such a link
    // from being taken for a missing file.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        make_secret_file(QFileInfo(path).absolutePath(), path);
    QByteArray secret;
    try {
        secret = read_secret_file(path);
    } catch (const OSError& error) {
        // EINVAL is how the size check reports damage. Other errors, such as denied access, may
        // concern a good secret, and replacing that would make the values written with it
        // unreadable.
        if (error.errnum() != EINVAL)
            throw;
        // A key of the wrong size reads nothing: it is kept aside for a look,
        // and a new one protects what is stored from now on (what the old one
        // protected asks again, as for a new login).
        const QString aside = path + QStringLiteral(".damaged");
        // QFile::rename() does not overwrite, so an earlier damaged copy has to go first; only the
        // latest is kept.
        QFile::remove(aside);
        if (!QFile::rename(path, aside))
            throw;
        log->warn("The installation key {} is damaged: kept as {}, a new one is made",
            repr(path).toStdString(), repr(aside).toStdString());
        make_secret_file(QFileInfo(path).absolutePath(), path);
        secret = read_secret_file(path);
    }
    // Reached only after a successful read: a failure is not remembered, and the next call tries
    // again.
    known.insert(path, secret);
    return secret;
}

QByteArray encrypt_with(
    const QByteArray& plaintext, const QByteArray& key, const QByteArray& installation_secret)
{
    const DerivedKeys keys = derive(key, installation_secret);
    // The 16-byte vector is 12 random bytes and a 4-byte tag. A 5-byte plaintext thus gives 16 + 5
    // = 21 bytes, or 28 base64 characters.
    const QByteArray random_part = random_bytes(IV_SIZE - TAG_SIZE);
    const QByteArray iv = random_part + tag_of(keys, random_part, plaintext);
    const auto ciphertext = cfb8(keys.cipher, iv, plaintext, true);
    if (!ciphertext)
        throw RuntimeError(QStringLiteral("The cipher failed"));
    return (iv + *ciphertext).toBase64();
}

QByteArray encrypt_legacy(const QByteArray& plaintext, const QByteArray& key)
{
    // All 16 bytes are random and there is no tag, which is why decrypt_with() can only read this
    // form through its fallback.
    const QByteArray iv = random_bytes(IV_SIZE);
    const auto ciphertext = cfb8(key_to_32_bytes(key), iv, plaintext, true);
    if (!ciphertext)
        throw RuntimeError(QStringLiteral("The cipher failed"));
    return (iv + *ciphertext).toBase64();
}

std::optional<Decrypted> decrypt_with(
    const QByteArray& secure_data, const QByteArray& key, const QByteArray& installation_secret)
{
    const auto raw = strict_base64(secure_data);
    // Exactly 16 bytes are accepted: they are the vector of an empty plaintext.
    if (!raw || raw->size() < IV_SIZE)
        return std::nullopt;
    const QByteArray iv = raw->left(IV_SIZE);
    const QByteArray ciphertext = raw->mid(IV_SIZE);
    // decrypt() passes an empty secret when it could not get one; the tagged form is then not
    // tried at all.
    if (!installation_secret.isEmpty()) {
        const DerivedKeys keys = derive(key, installation_secret);
        if (const auto plain = cfb8(keys.cipher, iv, ciphertext, false)) {
            // The tag covers the plaintext, so it can only be compared after decrypting. An older
            // value passes by chance about once in 2^32.
            if (tag_of(keys, iv.left(IV_SIZE - TAG_SIZE), *plain) == iv.right(TAG_SIZE))
                return Decrypted { *plain, false };
        }
    }
    // Values whose tag did not match also arrive here, such as those written with another key or
    // secret, so old_key = true does not prove that the bytes make sense.
    const auto plain = cfb8(key_to_32_bytes(key), iv, ciphertext, false);
    if (!plain)
        return std::nullopt;
    return Decrypted { *plain, true };
}

QByteArray encrypt(const QByteArray& plaintext, const QByteArray& key)
{
    // Unlike decrypt(), this lets the error of a missing secret through: falling back to the
    // caller's key alone would write the older form.
    return encrypt_with(
        plaintext, key, installation_secret(options().get_text(QStringLiteral("qmferrow_home"))));
}

QByteArray encrypt(const QString& plaintext, const QString& key)
{
    return encrypt(plaintext.toUtf8(), key.toUtf8());
}

std::optional<Decrypted> decrypt(const QByteArray& secure_data, const QByteArray& key)
{
    QByteArray secret;
    try {
        secret = installation_secret(options().get_text(QStringLiteral("qmferrow_home")));
    } catch (const std::exception& e) {
        // Older values stay readable meanwhile.
        log->warn("No installation secret: {}", e.what());
    }
    return decrypt_with(secure_data, key, secret);
}

std::optional<Decrypted> decrypt(const QString& secure_data, const QString& key)
{
    return decrypt(secure_data.toUtf8(), key.toUtf8());
}

QString proxy_key(const QString& key_base)
{
    // The suffix is part of the key, so an address stored under one suffix cannot be read after
    // the option changes.
    return key_base + options().get_text(QStringLiteral("proxy_key_suffix"));
}

} // namespace qferrow
