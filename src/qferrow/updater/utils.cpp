/*
 * Turns the text of the update site's versions file into entries and decides which status and
 * target version the running client gets. parse_versions drops unusable entries,
 * get_compatible_versions keeps those that fit the server and login, get_latest_version picks the
 * highest for a channel, and get_update_status compares that choice with the running version. Two
 * orderings are in play: the PEP 440 one built here ranks entries against each other, while
 * quarmo's version_lt and version_le test server bounds and target against current. Nothing but
 * the logger and the compiled patterns is kept between calls, and options are read afresh each
 * time.
 */
#include "qferrow/updater/utils.h"

#include <algorithm>

#include <QRegularExpression>

#include <yaml-cpp/yaml.h>

#include "qferrow/feature.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/repr.h"
#include "quarmo/utils.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.updater.utils");

// ----------------------------------------------------------------- PEP 440

struct Pep440Version
{
    qint64 epoch = 0;
    std::vector<qint64> release; // trailing zeros removed
    // Pre-release: 0 a, 1 b, 2 rc; absent counts above every pre-release,
    // except a bare development release, which counts below them.
    int pre_rank = 3;
    qint64 pre_number = 0;
    bool has_post = false;
    qint64 post = 0;
    bool has_dev = false;
    qint64 dev = 0;
    QStringList local;
};

// Gives the sort key of a version, or nullopt when the text doesn't fit the pattern. The key drops
// spelling differences: "1.0", "v1.0.0" and "1" all end with release {1}.
std::optional<Pep440Version> parse_pep440(const QString& text)
{
    // The code below reads the groups by number: 1 epoch, 2 release, 3 and 4 pre-release, 5 a bare
    // "-N" post-release, 6 and 7 a named one, 8 and 9 development, 10 local. A new capturing group
    // shifts those after it.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*v?(?:(\d+)!)?(\d+(?:\.\d+)*))"
        R"((?:[-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?(\d+)?)?)"
        R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d+)?)?)"
        R"((?:[-_.]?(dev)[-_.]?(\d+)?)?)"
        R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    Pep440Version v;
    bool ok = true;
    v.epoch = m.captured(1).isEmpty() ? 0 : m.captured(1).toLongLong(&ok);
    for (const QString& part : m.captured(2).split(QLatin1Char('.'))) {
        // The pattern lets only digits through, so the conversion fails only when a part exceeds
        // 64 bits; the whole text is then no version.
        v.release.push_back(part.toLongLong(&ok));
        if (!ok)
            return std::nullopt;
    }
    // The vectors compare element by element and a longer one wins over its own prefix, so without
    // this 1.0.0 would rank above 1.0. One element stays, so that "0.0" becomes {0}.
    while (v.release.size() > 1 && v.release.back() == 0)
        v.release.pop_back();
    const QString pre = m.captured(3).toLower();
    if (!pre.isEmpty()) {
        // "alpha" shares its first letter with "a" and "beta" with "b"; what remains, c, rc, pre
        // and preview, all rank as release candidates.
        v.pre_rank = pre.startsWith(QLatin1Char('a')) ? 0 : pre.startsWith(QLatin1Char('b')) ? 1 : 2;
        // A missing number converts to 0, so "1.0a" equals "1.0a0"; the same holds for post and
        // dev below.
        v.pre_number = m.captured(4).toLongLong();
    }
    if (!m.captured(5).isEmpty()) {
        v.has_post = true;
        v.post = m.captured(5).toLongLong();
    } else if (!m.captured(6).isEmpty()) {
        v.has_post = true;
        v.post = m.captured(7).toLongLong();
    }
    if (!m.captured(8).isEmpty()) {
        v.has_dev = true;
        v.dev = m.captured(9).toLongLong();
    }
    // Makes 1.0.dev1 sort below 1.0a1. A development release of a pre-release or post-release
    // keeps its rank and is told apart by the dev step of compare() alone.
    if (pre.isEmpty() && !v.has_post && v.has_dev)
        v.pre_rank = -1;
    if (!m.captured(10).isEmpty())
        v.local = m.captured(10).toLower().split(QRegularExpression(QStringLiteral("[-_.]")));
    return v;
}

// Needs nothing but operator<, so it serves numbers, strings, pairs and vectors alike; returns -1,
// 0 or 1.
template <typename T>
int cmp(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_local(const QStringList& a, const QStringList& b)
{
    // No local part sorts first; numbers sort above words, numerically.
    for (int i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool a_num = false, b_num = false;
        const qint64 an = a[i].toLongLong(&a_num);
        const qint64 bn = b[i].toLongLong(&b_num);
        int c = 0;
        if (a_num && b_num)
            c = cmp(an, bn);
        else if (a_num != b_num)
            c = a_num ? 1 : -1;
        else
            c = cmp(a[i], b[i]);
        if (c)
            return c;
    }
    // With all shared parts equal, the longer one wins: "1.0+abc.1" is above "1.0+abc", which is
    // above "1.0".
    return cmp(a.size(), b.size());
}

int compare(const Pep440Version& a, const Pep440Version& b)
{
    if (int c = cmp(a.epoch, b.epoch))
        return c;
    if (int c = cmp(a.release, b.release))
        return c;
    if (int c = cmp(std::make_pair(a.pre_rank, a.pre_number), std::make_pair(b.pre_rank, b.pre_number)))
        return c;
    if (int c = cmp(std::make_pair(a.has_post, a.post), std::make_pair(b.has_post, b.post)))
        return c;
    // The flag is negated because a development release comes before the version it leads to,
    // whereas has_post above ranks a post-release after it.
    if (int c = cmp(std::make_pair(!a.has_dev, a.dev), std::make_pair(!b.has_dev, b.dev)))
        return c;
    return compare_local(a.local, b.local);
}

// ----------------------------------------------------------------- YAML

QString scalar(const YAML::Node& node)
{
    // A missing key gives an invalid node, on which IsScalar() throws, so the validity test must
    // come first. Missing, null and nested values all read as empty.
    if (!node || !node.IsScalar())
        return {};
    // Takes the text as written, so an unquoted 5.10 stays "5.10" and is not read as the number
    // 5.1.
    return QString::fromStdString(node.Scalar());
}

QMap<QString, QString> scalar_map(const YAML::Node& node)
{
    QMap<QString, QString> out;
    if (!node || !node.IsMap())
        return out;
    for (const auto& item : node) {
        const QString key = scalar(item.first);
        // A repeated key keeps its last value; a value that is no scalar is stored as empty.
        if (!key.isEmpty())
            out.insert(key, scalar(item.second));
    }
    return out;
}

// The length in hex digits, four bits each: 256 / 4 = 64. Zero marks an algorithm that is not
// accepted, which is_accepted_digest_algo relies on, so adding one here also accepts it.
int digest_length(const QString& algo)
{
    if (algo == QLatin1String("sha256"))
        return 64;
    if (algo == QLatin1String("sha384"))
        return 96;
    if (algo == QLatin1String("sha512"))
        return 128;
    return 0;
}

VersionEntry read_entry(const QString& key, const YAML::Node& node)
{
    VersionEntry entry;
    entry.key = key;
    // Looking up a key in a scalar node throws, and parse_versions only catches errors from the
    // load itself. Such an entry is returned with just its key.
    if (!node.IsMap())
        return entry;
    entry.type = scalar(node["type"]);
    entry.min = scalar(node["min"]);
    entry.max = scalar(node["max"]);
    entry.min_all = scalar_map(node["min_all"]);
    entry.max_all = scalar_map(node["max_all"]);
    const YAML::Node checksum = node["checksum"];
    if (!checksum || !checksum.IsMap())
        return entry;
    QMap<QString, QString> digests = scalar_map(checksum);
    // "algo" sits beside the digests in the same mapping; taking it out leaves only installer
    // kinds for the loop below.
    const QString algo = digests.take(QStringLiteral("algo")).toLower();
    entry.algo = algo.isEmpty() ? QStringLiteral("sha256") : algo;
    if (!is_accepted_digest_algo(entry.algo)) {
        log->warn("Version {}: the digest algorithm {} is not accepted, its installers are "
                     "ignored",
            u8(repr(key)), u8(repr(entry.algo)));
        // The entry stays listed without checksums, so it still counts when versions are compared.
        return entry;
    }
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]+$"));
    for (auto it = digests.cbegin(); it != digests.cend(); ++it) {
        const QString digest = it.value().trimmed().toLower();
        // Both length and alphabet must fit; one bad digest drops that installer kind and leaves
        // the others.
        if (digest.size() == digest_length(entry.algo) && hex.match(digest).hasMatch())
            entry.checksums.insert(it.key(), digest);
        else
            log->warn("Version {}: the {} digest is no {} digest, ignored", u8(repr(key)),
                u8(repr(it.key())), u8(entry.algo));
    }
    return entry;
}

} // namespace

// ----------------------------------------------------------------- errors

UpdateIntegrityError::UpdateIntegrityError(const QString& name, const QString& algo,
    const QString& remote_checksum, const QString& local_checksum)
    : UpdateError(QStringLiteral("Integrity check failed [%1] for %2: good=%3, found=%4")
                      .arg(algo, repr(name), repr(remote_checksum), repr(local_checksum)))
{ }

// ----------------------------------------------------------------- Versions

const VersionEntry* Versions::find(const QString& key) const
{
    // The key is matched as written, so "5.0" does not find "5.0.0". The pointer leads into
    // `entries` and must not outlive this object or a change to that list.
    for (const VersionEntry& entry : entries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

QStringList Versions::keys() const
{
    QStringList out;
    for (const VersionEntry& entry : entries)
        out << entry.key;
    return out;
}

// One letter or digit, then up to 63 more characters that may also be ".", "+" or "-". Path
// separators cannot occur, nor can "!", so no entry of the versions file has an epoch.
bool is_safe_version_name(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$"));
    return pattern.match(text).hasMatch();
}

bool is_accepted_digest_algo(const QString& algo)
{
    return digest_length(algo.toLower()) > 0;
}

Versions parse_versions(const QByteArray& yaml)
{
    YAML::Node root;
    try {
        root = YAML::Load(yaml.toStdString());
    } catch (const YAML::Exception& error) {
        // Rethrown as UpdateError, so that callers need not know the YAML library.
        throw UpdateError(QStringLiteral("Parsing error: ") + QString::fromStdString(error.what()));
    }
    Versions versions;
    // An empty document or a top-level list gives no versions, not an error.
    if (!root.IsMap())
        return versions;
    for (const auto& item : root) {
        const QString key = scalar(item.first);
        if (!is_safe_version_name(key) || !is_pep440_version(key)) {
            log->warn("Versions file: the entry {} is no version, skipped", u8(repr(key)));
            continue;
        }
        // The first entry kept under a key wins. One skipped for its type was never stored, so a
        // later duplicate can still take its place.
        if (versions.contains(key))
            continue;
        VersionEntry entry = read_entry(key, item.second);
        if (!entry.type.isEmpty() && !is_safe_version_name(entry.type)) {
            log->warn("Versions file: the type {} of {} is not a usable name, entry skipped",
                u8(repr(entry.type)), u8(repr(key)));
            continue;
        }
        versions.entries.push_back(std::move(entry));
    }
    return versions;
}

bool is_pep440_version(const QString& text)
{
    return parse_pep440(text).has_value();
}

// A text that is no version sorts below any that is, and two such texts compare equal.
int pep440_compare(const QString& a, const QString& b)
{
    const auto va = parse_pep440(a);
    const auto vb = parse_pep440(b);
    if (!va || !vb)
        return cmp(va.has_value(), vb.has_value());
    return compare(*va, *vb);
}

// Writes the canonical spelling, empty when the text is no version: "v1.0.0-alpha" gives "1.0.0a0"
// and "2!1.00-1" gives "2!1.0.post1".
QString pep440_normalize(const QString& text)
{
    const auto v = parse_pep440(text);
    if (!v)
        return {};
    // The release keeps its written length, which the key form drops.
    static const QRegularExpression release(QStringLiteral(R"(^\s*v?(?:\d+!)?(\d+(?:\.\d+)*))"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList parts;
    for (const QString& part : release.match(text).captured(1).split(QLatin1Char('.')))
        parts << QString::number(part.toLongLong());
    QString out = v->epoch ? QString::number(v->epoch) + QLatin1Char('!') : QString();
    out += parts.join(QLatin1Char('.'));
    // Leaves out both ranks that stand for no pre-release: 3 for a plain version and -1 for a bare
    // development release.
    if (v->pre_rank >= 0 && v->pre_rank < 3)
        out += QString::fromLatin1(v->pre_rank == 0 ? "a" : v->pre_rank == 1 ? "b" : "rc")
            + QString::number(v->pre_number);
    if (v->has_post)
        out += QStringLiteral(".post") + QString::number(v->post);
    if (v->has_dev)
        out += QStringLiteral(".dev") + QString::number(v->dev);
    if (!v->local.isEmpty())
        out += QLatin1Char('+') + v->local.join(QLatin1Char('.'));
    return out;
}

// ----------------------------------------------------------------- rules

AutoUpdateState auto_updates_state()
{
    const Options& opts = options();
    if (!feature().auto_update() || !opts.get_bool(QStringLiteral("is_frozen")))
        return AutoUpdateState::DISABLED;
    // A positive delay is tested first, so FORCED is reached only with polling switched off and a
    // client version set on the centralized channel.
    if (opts.get_int(QStringLiteral("update_check_delay")) > 0)
        return AutoUpdateState::ENABLED;
    if (opts.get_text(QStringLiteral("channel")) == QLatin1String("centralized")
        && !opts.get_optional_text(QStringLiteral("client_version")).value_or(QString()).isEmpty())
        return AutoUpdateState::FORCED;
    return AutoUpdateState::DISABLED;
}

// Both bounds are inclusive. An entry without a lower bound never fits, while one without an upper
// bound is open-ended.
bool is_version_compatible(const QString& version_id, const VersionEntry& version,
    const QString& server, bool has_browser_login)
{
    // Versions from 4 up, 4 itself included, are offered only with a browser login.
    if (!quarmo::version_lt(version_id, QStringLiteral("4")) && !has_browser_login)
        return false;
    // The part before the first "-" is the key into the per-server bounds: "10.10-HF05-SNAPSHOT"
    // looks up "10.10". A bound found there replaces the general min or max; an absent or empty
    // one falls back to it.
    const QString base = server.section(QLatin1Char('-'), 0, 0);
    const QString lower = version.min_all.value(base).isEmpty() ? version.min.toUpper()
                                                                 : version.min_all.value(base).toUpper();
    const QString upper_server = server.toUpper();
    if (lower.isEmpty() || quarmo::version_lt(upper_server, lower))
        return false;
    const QString upper = version.max_all.value(base).isEmpty() ? version.max.toUpper()
                                                                 : version.max_all.value(base).toUpper();
    return upper.isEmpty() || !quarmo::version_lt(upper, upper_server);
}

Versions get_compatible_versions(
    const Versions& versions, const std::optional<QString>& server_ver, bool has_browser_login)
{
    // At least one dot is required, so "10.10" and "2021.0-HF08" pass and "10" does not.
    static const QRegularExpression server_pattern(
        QStringLiteral(R"(^\d+(\.\d+)+(-HF\d+|)(-SNAPSHOT|)(-I.*|)$)"),
        QRegularExpression::CaseInsensitiveOption);
    Versions out;
    if (!server_ver || !server_pattern.match(*server_ver).hasMatch()) {
        log->info("No bound account, skipping the update check.");
        return out;
    }
    for (const VersionEntry& entry : versions.entries) {
        if (is_version_compatible(entry.key, entry, *server_ver, has_browser_login))
            out.entries.push_back(entry);
    }
    if (out.empty())
        log->info("No version compatible with the server {}", u8(repr(*server_ver)));
    return out;
}

QString get_latest_version(const Versions& versions, const QString& channel)
{
    const QString broken
        = options().get_optional_text(QStringLiteral("xxx_broken_update")).value_or(QString());
    const QString wanted = channel.toLower();
    QString best;
    for (const VersionEntry& entry : versions.entries) {
        const QString type = entry.type.toLower();
        // Releases compete on every channel: on "beta", a 5.2.0 release wins over a 5.1.0 beta.
        if (type != wanted && type != QLatin1String("release"))
            continue;
        if (!broken.isEmpty() && entry.key == broken)
            continue;
        // The comparison is strict, so of two equal spellings such as 5.2 and 5.2.0 the one listed
        // first stays.
        if (best.isEmpty() || pep440_compare(entry.key, best) > 0)
            best = entry.key;
    }
    return best;
}

// Returns the status and the target version. Both are empty when nothing can be decided, and the
// target alone is empty when the client is up to date.
std::pair<QString, QString> get_update_status(const QString& current_version,
    const Versions& versions, const QString& channel, const std::optional<QString>& server_version,
    Login login_type)
{
    // A top level that is no mapping was read as empty already (step 1).
    if (!versions.contains(current_version))
        return {};
    const bool has_browser_login = !has_login(login_type, Login::OLD);
    // OLD already settles that there is no browser login. Without it, an UNKNOWN login leaves open
    // whether versions from 4 up qualify, so no status is given.
    if (has_login(login_type, Login::UNKNOWN) && has_browser_login)
        return {};
    const Versions compatible = get_compatible_versions(versions, server_version, has_browser_login);

    QString client_version
        = options().get_optional_text(QStringLiteral("client_version")).value_or(QString());
    if (!client_version.isEmpty() && !is_safe_version_name(client_version)) {
        log->warn("The client version {} is not a usable version name, ignored",
            u8(repr(client_version)));
        // Clearing it also makes `centralized` false below, so the choice falls back to the latest
        // release.
        client_version.clear();
    }
    const bool centralized = channel == QLatin1String("centralized") && !client_version.isEmpty();
    QString target = centralized ? client_version : QString();
    const QString effective
        = channel == QLatin1String("centralized") ? QStringLiteral("release") : channel;
    // A centrally set version takes precedence over the latest compatible one, which is looked up
    // only without it.
    if (target.isEmpty())
        target = get_latest_version(compatible, effective);
    if (target.isEmpty())
        return {};
    if (target == current_version)
        return { QString::fromLatin1(UPDATE_STATUS_UP_TO_DATE), QString() };
    // Negated "not newer": the target is above the running version, a plain upgrade. Everything
    // after this line is a downgrade.
    if (!quarmo::version_le(target, current_version))
        return { QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), target };
    // The running version still suits the server, so only the channel speaks for the older target.
    // When that target was set centrally, the downgrade is intended and offered like an update.
    if (compatible.contains(current_version)) {
        if (centralized)
            return { QString::fromLatin1(UPDATE_STATUS_UPDATE_AVAILABLE), target };
        return { QString::fromLatin1(UPDATE_STATUS_WRONG_CHANNEL), target };
    }
    // The running version does not fit the server, and the target is an older one.
    return { QString::fromLatin1(UPDATE_STATUS_INCOMPATIBLE_SERVER), target };
}

} // namespace qferrow
