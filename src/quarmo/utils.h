// Digest, version and file-type helpers shared by the library and the application.
#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>

struct evp_md_ctx_st;

namespace quarmo {

// The digest algorithm whose hexadecimal form `digest` has ("md5", "sha1",
// "sha224", "sha256", "sha384" or "sha512"), or nothing for an empty digest or
// one of another form (an asynchronous "...-1" digest, a non-hex text).
std::optional<QString> get_digest_algorithm(const QString& digest);

// An incremental hash of a named algorithm.
class Hasher
{
public:
    Hasher(Hasher&& other) noexcept;
    Hasher& operator=(Hasher&& other) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher();

    const QString& name() const noexcept { return m_name; }
    void update(const char* data, qint64 size);
    void update(const QByteArray& data) { update(data.constData(), data.size()); }
    // Lower-case hexadecimal digest of what was given so far; more may follow.
    QString hexdigest() const;

private:
    friend std::optional<Hasher> get_digest_hash(const QString& name);
    Hasher(QString name, evp_md_ctx_st* context);
    QString m_name;
    evp_md_ctx_st* m_context = nullptr;
};

// A hash object for `name` (case-insensitive: "md5", "sha1", "sha224",
// "sha256", "sha384", "sha512"), or nothing when the library knows no such
// algorithm.
std::optional<Hasher> get_digest_hash(const QString& name);

// Version order of the server's and the clients' versions: dot-separated
// numbers (missing parts count as 0), then a hotfix suffix "-HFnn" (after the
// release it fixes), and any other suffix ("-SNAPSHOT", a build stamp) marking
// a development build that comes before the release of the same number.
bool version_lt(const QString& a, const QString& b);
bool version_le(const QString& a, const QString& b);

// The MIME type of a file from its name alone (the file is not read);
// "application/octet-stream" when the name says nothing.
QString guess_mimetype(const QString& path);

// Opens `file` (its name set) for reading, refusing anything but a regular
// file: a symbolic link as its last component is not followed, and the open
// never blocks on a fifo or a device. False with `error` set otherwise.
bool open_regular_file(QFile& file, QString* error = nullptr);

// A URL part or header value (a name, an id, a query value) percent-encoded
// as the server decodes it: every byte but letters, digits and "-._~". Each
// value goes through it exactly once on its way out.
QString url_quote(const QString& value);

} // namespace quarmo
