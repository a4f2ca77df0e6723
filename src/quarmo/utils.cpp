#include "quarmo/utils.h"

#include <openssl/evp.h>

#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include "quarmo/exceptions.h"

namespace quarmo {

namespace {

// The algorithm's implementation, looked up once: OpenSSL 3 looks up the
// implementation of EVP_md5() and the others at every initialisation, which
// cost more than the digest of a small file.
const EVP_MD* fetched(const EVP_MD* legacy, const char* name)
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : legacy;
#else
    Q_UNUSED(name)
    return legacy;
#endif
}

const EVP_MD* digest_by_name(const QString& name)
{
    struct Known
    {
        QLatin1String name;
        const EVP_MD* md;
    };
    // Never freed: hashes may still run while the process exits.
    static const Known known[] = {
        { QLatin1String("md5"), fetched(EVP_md5(), "MD5") },
        { QLatin1String("sha1"), fetched(EVP_sha1(), "SHA1") },
        { QLatin1String("sha224"), fetched(EVP_sha224(), "SHA224") },
        { QLatin1String("sha256"), fetched(EVP_sha256(), "SHA256") },
        { QLatin1String("sha384"), fetched(EVP_sha384(), "SHA384") },
        { QLatin1String("sha512"), fetched(EVP_sha512(), "SHA512") },
    };
    for (const Known& entry : known) {
        if (name.compare(entry.name, Qt::CaseInsensitive) == 0)
            return entry.md;
    }
    return nullptr;
}

struct VersionKey
{
    std::vector<long long> numbers;
    long long hotfix = 0;
    int release = 1; // 0: a development build before the release
    QString build;
};

VersionKey parse_version(const QString& text)
{
    VersionKey key;
    const QStringList parts = text.trimmed().split(QLatin1Char('-'));
    for (const QString& number : parts.value(0).split(QLatin1Char('.'))) {
        // Leading digits only: "1rc" counts as 1.
        int digits = 0;
        while (digits < number.size() && number.at(digits).isDigit())
            ++digits;
        key.numbers.push_back(digits ? number.left(digits).toLongLong() : 0);
    }
    while (!key.numbers.empty() && key.numbers.back() == 0)
        key.numbers.pop_back();
    static const QRegularExpression hotfix(
        QStringLiteral("^HF(\\d+)$"), QRegularExpression::CaseInsensitiveOption);
    QStringList build;
    for (int i = 1; i < parts.size(); ++i) {
        const auto match = hotfix.match(parts.at(i));
        if (match.hasMatch() && key.release == 1 && build.isEmpty()) {
            key.hotfix = match.captured(1).toLongLong();
            continue;
        }
        key.release = 0;
        build << parts.at(i).toUpper();
    }
    key.build = build.join(QLatin1Char('-'));
    return key;
}

bool key_less(const VersionKey& a, const VersionKey& b)
{
    const size_t count = std::max(a.numbers.size(), b.numbers.size());
    for (size_t i = 0; i < count; ++i) {
        const long long x = i < a.numbers.size() ? a.numbers[i] : 0;
        const long long y = i < b.numbers.size() ? b.numbers[i] : 0;
        if (x != y)
            return x < y;
    }
    if (a.hotfix != b.hotfix)
        return a.hotfix < b.hotfix;
    if (a.release != b.release)
        return a.release < b.release;
    return a.build < b.build;
}

} // namespace

std::optional<QString> get_digest_algorithm(const QString& digest)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    if (digest.isEmpty() || !hex.match(digest).hasMatch())
        return std::nullopt;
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

Hasher::Hasher(QString name, evp_md_ctx_st* context)
    : m_name(std::move(name))
    , m_context(context)
{ }

Hasher::Hasher(Hasher&& other) noexcept
    : m_name(std::move(other.m_name))
    , m_context(other.m_context)
{
    other.m_context = nullptr;
}

Hasher& Hasher::operator=(Hasher&& other) noexcept
{
    if (this != &other) {
        EVP_MD_CTX_free(m_context);
        m_name = std::move(other.m_name);
        m_context = other.m_context;
        other.m_context = nullptr;
    }
    return *this;
}

Hasher::~Hasher()
{
    EVP_MD_CTX_free(m_context);
}

void Hasher::update(const char* data, qint64 size)
{
    if (size > 0)
        EVP_DigestUpdate(m_context, data, static_cast<size_t>(size));
}

QString Hasher::hexdigest() const
{
    // Finish a copy, so that more data can still be added to this one.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy, m_context);
    EVP_DigestFinal_ex(copy, out, &length);
    EVP_MD_CTX_free(copy);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length)).toHex());
}

std::optional<Hasher> get_digest_hash(const QString& name)
{
    const EVP_MD* md = digest_by_name(name);
    if (!md)
        return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, md, nullptr);
    return Hasher(name.toLower(), context);
}

bool version_lt(const QString& a, const QString& b)
{
    return key_less(parse_version(a), parse_version(b));
}

bool version_le(const QString& a, const QString& b)
{
    return !version_lt(b, a);
}

namespace {

// The MIME database's guess from a name, read once per extension. A name
// that only patterns of the form "*.ext" can match (almost all) has the type
// of its last extension, looked up the first time only; a name that another
// pattern may match ("Makefile", "*.tar.gz", "README*") is asked every time.
// The database itself matches every name against its other patterns, which
// cost more than the rest of an upload of a small file.
class MimeGuesser
{
public:
    MimeGuesser()
    {
        QStringList others;
        static const QRegularExpression simple(QStringLiteral("^\\*\\.[^*?\\[\\].]+$"));
        for (const QMimeType& type : m_database.allMimeTypes()) {
            for (const QString& pattern : type.globPatterns()) {
                if (!simple.match(pattern).hasMatch())
                    others << QRegularExpression::wildcardToRegularExpression(pattern);
            }
        }
        // Without regard to case: a name that a pattern matches in some case
        // only is asked of the database, which is never wrong.
        m_others.setPattern(
            others.isEmpty() ? QStringLiteral("(?!)") : others.join(QLatin1Char('|')));
        m_others.setPatternOptions(QRegularExpression::CaseInsensitiveOption);
        m_others.optimize();
    }

    QString guess(const QString& name)
    {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // A name that is all extension (".txt") is no file of that type.
        if (dot == 0 || m_others.match(name).hasMatch())
            return lookup(name);
        // The dot kept: a name without one differs from one that ends with it.
        const QString extension = dot < 0 ? QString() : name.mid(dot);
        {
            std::shared_lock<std::shared_mutex> read(m_mutex);
            const auto found = m_known.constFind(extension);
            if (found != m_known.constEnd())
                return *found;
        }
        const QString type = lookup(name);
        std::unique_lock<std::shared_mutex> write(m_mutex);
        m_known.insert(extension, type);
        return type;
    }

private:
    QString lookup(const QString& name) const
    {
        const QMimeType type = m_database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        if (!type.isValid() || type.isDefault())
            return QStringLiteral("application/octet-stream");
        return type.name();
    }

    const QMimeDatabase m_database;
    QRegularExpression m_others;
    std::shared_mutex m_mutex;
    QHash<QString, QString> m_known; // extension with its dot ("" for none) -> type
};

} // namespace

QString guess_mimetype(const QString& path)
{
    static MimeGuesser guesser;
    return guesser.guess(QFileInfo(path).fileName());
}

bool open_regular_file(QFile& file, QString* error)
{
#if defined(_WIN32)
    if (QFileInfo(file.fileName()).isSymLink() || !QFileInfo(file.fileName()).isFile()) {
        if (error)
            *error = QStringLiteral("not a regular file");
        return false;
    }
    if (file.open(QIODevice::ReadOnly))
        return true;
    if (error)
        *error = file.errorString();
    return false;
#else
    QString why;
    const int fd = open_regular_fd(file.fileName(), &why);
    if (fd < 0) {
        if (error)
            *error = why;
        return false;
    }
    // Reads of a regular file never block anyway; the flag only guarded the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
#endif
}

#if !defined(_WIN32)
int open_regular_fd(const QString& path, QString* error, struct stat* st)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        if (error)
            *error = code == ELOOP ? QStringLiteral("a symbolic link is never followed")
                                   : QString::fromLocal8Bit(std::strerror(code));
        return -1;
    }
    struct stat own;
    struct stat& status = st ? *st : own;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("not a regular file");
        return -1;
    }
    return fd;
}
#endif

QString url_quote(const QString& value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

std::optional<qint64> checked_integer(double number, qint64 minimum, qint64 maximum)
{
    if (!std::isfinite(number))
        return std::nullopt;
    const double whole = std::trunc(number);
    // -2^63 is exact as a double; 2^63 is the first double past the range.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        return std::nullopt;
    const auto integer = static_cast<qint64>(whole);
    if (integer < minimum || integer > maximum)
        return std::nullopt;
    return integer;
}

std::optional<qint64> json_integer(
    const QJsonValue& value, qint64 minimum, qint64 maximum, bool accept_text)
{
    if (value.isDouble())
        return checked_integer(value.toDouble(), minimum, maximum);
    if (accept_text && value.isString()) {
        bool ok = false;
        const qint64 integer = value.toString().trimmed().toLongLong(&ok, 10);
        if (ok && integer >= minimum && integer <= maximum)
            return integer;
    }
    return std::nullopt;
}

qint64 required_json_integer(const QJsonValue& value, const char* key, qint64 fallback,
    qint64 minimum, qint64 maximum, bool accept_text)
{
    if (value.isUndefined() || value.isNull())
        return fallback;
    if (const auto integer = json_integer(value, minimum, maximum, accept_text))
        return *integer;
    QString shown;
    if (value.isDouble())
        shown = QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    else if (value.isString())
        shown = QLatin1Char('\'') + value.toString().left(64) + QLatin1Char('\'');
    else
        shown = QStringLiteral("no number");
    throw JSONDecodeError(QStringLiteral("The server's %1 is not an integer from %2 to %3: %4")
                              .arg(QLatin1String(key))
                              .arg(minimum)
                              .arg(maximum)
                              .arg(shown));
}

} // namespace quarmo
