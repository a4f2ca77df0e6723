// The updater's pure rules: the versions file as the client reads it, the
// automatic-update state, which versions suit a server, the latest version of
// a channel and the status decision. Nothing here touches the network.
#pragma once

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include "qferrow/updater/constants.h"

namespace qferrow {

// The versions file or an installer was not fetched or not read.
class UpdateError : public std::runtime_error
{
public:
    explicit UpdateError(const QString& text)
        : std::runtime_error(text.toStdString())
        , m_text(text)
    { }
    const QString& text() const noexcept { return m_text; }

private:
    QString m_text;
};

// The installer's digest does not match the versions file.
class UpdateIntegrityError : public UpdateError
{
public:
    UpdateIntegrityError(const QString& name, const QString& algo, const QString& remote_checksum,
        const QString& local_checksum);
};

// One entry of the versions file. Digests are kept lower-cased, and only
// those of an accepted algorithm (see `digest`).
struct VersionEntry
{
    QString key; // as written in the file
    QString type; // as written; the site folder of its installers
    QString min;
    QString max;
    QMap<QString, QString> min_all;
    QMap<QString, QString> max_all;
    QString algo = QStringLiteral("sha256"); // lower-cased
    QMap<QString, QString> checksums; // installer kind -> hexadecimal digest

    // The digest of an installer kind; empty when the file gives none usable.
    QString digest(const QString& kind) const { return checksums.value(kind); }
};

// The versions file, in its own order.
class Versions
{
public:
    std::vector<VersionEntry> entries;

    bool empty() const { return entries.empty(); }
    const VersionEntry* find(const QString& key) const;
    bool contains(const QString& key) const { return find(key) != nullptr; }
    QStringList keys() const;
};

// Version keys, "type" and `client_version` end up in URLs, file names and
// the relaunch: only these are accepted.
bool is_safe_version_name(const QString& text);

// The digest algorithms an installer may be checked with.
bool is_accepted_digest_algo(const QString& algo);

// Reads the YAML text. A top level that is no mapping counts as an empty
// mapping; entries with an unsafe key or type, or a key that is no version,
// are skipped with a warning. Invalid YAML: UpdateError ("Parsing error: ...").
Versions parse_versions(const QByteArray& yaml);

// Version order of PEP 440 ("5.4.0-beta1" is 5.4.0b1, before 5.4.0).
bool is_pep440_version(const QString& text);
// Negative, 0, positive; texts that are no version sort before every version.
int pep440_compare(const QString& a, const QString& b);
// The normalised text ("5.4.0b1"); empty for no version.
QString pep440_normalize(const QString& text);

AutoUpdateState auto_updates_state();

bool is_version_compatible(const QString& version_id, const VersionEntry& version,
    const QString& server, bool has_browser_login);

// The versions compatible with that server, in the file's order.
Versions get_compatible_versions(
    const Versions& versions, const std::optional<QString>& server_ver, bool has_browser_login);

// The highest version (PEP 440 order) of `channel` or "release", leaving out
// `xxx_broken_update`; its key as written in the file, empty when none.
QString get_latest_version(const Versions& versions, const QString& channel);

// (status, version); both empty when nothing is decided.
std::pair<QString, QString> get_update_status(const QString& current_version,
    const Versions& versions, const QString& channel, const std::optional<QString>& server_version,
    Login login_type);

} // namespace qferrow
