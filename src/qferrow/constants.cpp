/*
 * Holds the lookups behind the shared constants: errno sets, conversions between enumerations and
 * their stored form, and the operating system description that ends up in the user agent. The OS
 * part separates pure parsing, which takes text and returns an OsDetails, from os_details(), which
 * picks the platform branch and does the file and system queries. Its result flows through
 * current_os() into user_agent(). The error sets and these cached texts are function-local
 * statics, built on first use and unchanged until the process ends.
 */
#include "qferrow/constants.h"

#include <cerrno>

#include <QFile>
#include <QOperatingSystemVersion>
#include <QRegularExpression>
#include <QSysInfo>

namespace qferrow {

bool is_alpha_version(const QString& version) { return version.count(QLatin1Char('.')) != 2; }

const QSet<int>& NO_SPACE_ERRORS()
{
    static const QSet<int> errors { EDQUOT, EFBIG, ENOMEM, ENOSPC, ENOBUFS, ERANGE };
    return errors;
}

const QSet<int>& LONG_FILE_ERRORS()
{
    static const QSet<int> errors = [] {
        QSet<int> set { ENAMETOOLONG };
        // Added on Windows only, because elsewhere the same integers are errno values with other
        // meanings.
        if (WINDOWS)
            set.unite({ 111, 121, 123, 124, 206, 1223 });
        return set;
    }();
    return errors;
}

// These texts are the stored form: changing one makes del_action_from() give no value for data
// saved earlier.
QString to_stored(DelAction action)
{
    switch (action) {
    case DelAction::DEL_SERVER:
        return QStringLiteral("delete_server");
    case DelAction::UNSYNC:
        return QStringLiteral("unsync");
    case DelAction::ROLLBACK:
        return QStringLiteral("rollback");
    }
    return {};
}

// Compares against to_stored(), so the texts exist in one place; a new action must also join this
// list to be readable. The match is case-sensitive.
std::optional<DelAction> del_action_from(const QString& stored)
{
    for (const auto action : { DelAction::DEL_SERVER, DelAction::UNSYNC, DelAction::ROLLBACK }) {
        if (to_stored(action) == stored)
            return action;
    }
    return std::nullopt;
}

std::optional<DigestStatus> digest_status_from(int stored)
{
    // The range test relies on DigestStatus running from 0 to 3 without a gap.
    if (stored >= 0 && stored <= 3)
        return static_cast<DigestStatus>(stored);
    return std::nullopt;
}

std::optional<TransferStatus> transfer_status_from(int stored)
{
    // Listed one by one because the values have a gap: 5 must give no value, which a range test
    // would let through.
    switch (stored) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
        return static_cast<TransferStatus>(stored);
    default:
        return std::nullopt;
    }
}

QString name(TransferStatus status)
{
    switch (status) {
    case TransferStatus::ONGOING:
        return QStringLiteral("ONGOING");
    case TransferStatus::PAUSED:
        return QStringLiteral("PAUSED");
    case TransferStatus::SUSPENDED:
        return QStringLiteral("SUSPENDED");
    case TransferStatus::DONE:
        return QStringLiteral("DONE");
    case TransferStatus::CANCELLED:
        return QStringLiteral("CANCELLED");
    }
    return {};
}

namespace {

    // "10.15.7" gives "10.15"; a version with a single part, such as "12", comes back whole.
    QString short_version_of(const QString& full)
    {
        return full.split(QLatin1Char('.')).mid(0, 2).join(QLatin1Char('.'));
    }

    // The key enters the pattern unescaped, so it must hold no regular-expression metacharacters.
    // A missing key gives an empty string.
    QString os_release_value(const QString& text, const QString& key)
    {
        // The line anchor keeps NAME from matching inside PRETTY_NAME; without the multiline
        // option only the first line of the text could match.
        const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key),
                                      QRegularExpression::MultilineOption);
        QString value = line.match(text).captured(1).trimmed();
        // Strips one pair of quotes, only when both ends carry the same one; the size check keeps
        // a lone quote from counting as both.
        if (value.size() >= 2 && (value.startsWith(QLatin1Char('"')) || value.startsWith(QLatin1Char('\'')))
            && value.endsWith(value.front()))
            value = value.mid(1, value.size() - 2);
        return value;
    }

    // Empty when the text does not begin with a digit, so a debian_version such as "trixie/sid" is
    // passed over.
    QString leading_version(const QString& text)
    {
        static const QRegularExpression number(QStringLiteral("^\\d+(\\.\\d+)*"));
        return number.match(text.trimmed()).captured(0);
    }

} // namespace

OsDetails linux_os_details(const QString& os_release, const QString& debian_version)
{
    OsDetails details;
    details.name = os_release_value(os_release, QStringLiteral("NAME"));
    if (details.name.isEmpty())
        details.name = QStringLiteral("Linux");

    // The most precise of VERSION_ID, the number heading VERSION and debian_version,
    // as long as it refines VERSION_ID.
    const QString version_id = os_release_value(os_release, QStringLiteral("VERSION_ID"));
    QString best = version_id;
    for (const QString& candidate :
         { leading_version(os_release_value(os_release, QStringLiteral("VERSION"))),
           leading_version(debian_version) }) {
        if (candidate.isEmpty())
            continue;
        // The added dot stops "12" from accepting "120.1". With VERSION_ID "12", VERSION "12
        // (bookworm)" and debian_version "12.8", the first candidate adds no dot and the second
        // wins, giving "12.8".
        const bool refines = best.isEmpty() || candidate == best
            || candidate.startsWith(best + QLatin1Char('.'));
        if (refines && candidate.count(QLatin1Char('.')) > best.count(QLatin1Char('.')))
            best = candidate;
    }
    details.full_version = best;
    details.short_version = short_version_of(best);
    return details;
}

OsDetails mac_os_details(const QString& product_version)
{
    static const QRegularExpression precise(QStringLiteral("^\\d{2}\\.\\d{1,2}\\.\\d{1,2}$"));
    OsDetails details;
    details.name = QStringLiteral("macOS");
    // "14.5" becomes "14.5.0", while "10.15.7" is kept.
    details.full_version = precise.match(product_version).hasMatch()
        ? product_version
        : product_version + QStringLiteral(".0");
    details.short_version = short_version_of(details.full_version);
    return details;
}

OsDetails windows_os_details(const QString& version)
{
    return { QStringLiteral("Windows"), version, short_version_of(version) };
}

namespace {

    // A file that cannot be opened and an empty one look alike to the caller; at most 64 KiB is
    // read.
    QString read_small_file(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.read(64 * 1024));
    }

    const OsDetails& os_details()
    {
        static const OsDetails details = [] {
            if (MAC)
                return mac_os_details(QSysInfo::productVersion());
            if (WINDOWS) {
                const auto v = QOperatingSystemVersion::current();
                return windows_os_details(QStringLiteral("%1.%2.%3")
                                              .arg(v.majorVersion())
                                              .arg(v.minorVersion())
                                              .arg(v.microVersion()));
            }
            QString release = read_small_file(QStringLiteral("/etc/os-release"));
            // An empty result triggers the second location. If both fail, linux_os_details() still
            // supplies the name "Linux".
            if (release.isEmpty())
                release = read_small_file(QStringLiteral("/usr/lib/os-release"));
            return linux_os_details(release, read_small_file(QStringLiteral("/etc/debian_version")));
        }();
        return details;
    }

} // namespace

// Both forms are built on the first call, whichever one is asked for.
QString current_os(bool full)
{
    static const QString brief = os_details().name + QLatin1Char(' ') + os_details().short_version;
    static const QString complete = os_details().name + QLatin1Char(' ') + os_details().full_version;
    return full ? complete : brief;
}

QString user_agent_for(const QString& app_name, const QString& version, const QString& os)
{
    QString name = app_name;
    // A space would end the product token early, so only the name is hyphenated; the OS text keeps
    // its spaces inside the parentheses.
    name.replace(QLatin1Char(' '), QLatin1Char('-'));
    // The three-argument arg() substitutes in one pass, so a "%1" inside a value is not expanded
    // again.
    return QStringLiteral("%1/%2 (%3)").arg(name, version, os);
}

QString user_agent()
{
    static const QString agent = user_agent_for(QString::fromUtf8(APP_NAME),
                                                QString::fromUtf8(APP_VERSION), current_os());
    return agent;
}

} // namespace qferrow
