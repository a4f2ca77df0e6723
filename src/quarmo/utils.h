// Digest, version and file-type helpers shared by the library and the application.
#pragma once

#include <limits>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QJsonValue>
#include <QString>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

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

// A number the server sent, as an integer of [minimum, maximum]: truncated
// towards zero, or nothing when it is no number, not finite or outside the
// range. Every JSON number that becomes an integer goes through here: a plain
// cast of an out-of-range double is undefined and gives any value.
std::optional<qint64> checked_integer(double number,
    qint64 minimum = std::numeric_limits<qint64>::min(),
    qint64 maximum = std::numeric_limits<qint64>::max());
// The same for a JSON value; a text holding a decimal integer counts when
// `accept_text` (some servers send sizes as text).
std::optional<qint64> json_integer(const QJsonValue& value,
    qint64 minimum = std::numeric_limits<qint64>::min(),
    qint64 maximum = std::numeric_limits<qint64>::max(), bool accept_text = false);
// json_integer, or a JSONDecodeError naming `key` and the value when the
// field is present but no integer of the range. An absent or null field gives
// `fallback`.
qint64 required_json_integer(const QJsonValue& value, const char* key, qint64 fallback,
    qint64 minimum = std::numeric_limits<qint64>::min(),
    qint64 maximum = std::numeric_limits<qint64>::max(), bool accept_text = false);

// The MIME type of a file from its name alone (the file is not read);
// "application/octet-stream" when the name says nothing.
QString guess_mimetype(const QString& path);

// Opens `file` (its name set) for reading, refusing anything but a regular
// file: a symbolic link as its last component is not followed, and the open
// never blocks on a fifo or a device. False with `error` set otherwise.
bool open_regular_file(QFile& file, QString* error = nullptr);
#if !defined(_WIN32)
// The same check on a bare descriptor, for readers that need no QFile: the
// descriptor (O_NONBLOCK left set, which regular files ignore) or -1 with
// `error` set. `st` receives the file's status when given.
int open_regular_fd(const QString& path, QString* error = nullptr, struct stat* st = nullptr);
#endif

// A URL part or header value (a name, an id, a query value) percent-encoded
// as the server decodes it: every byte but letters, digits and "-._~". Each
// value goes through it exactly once on its way out.
QString url_quote(const QString& value);

} // namespace quarmo
