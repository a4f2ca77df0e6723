/*
 * Keeps the program's settings in one table: a normalised name leads through m_index to a Spec
 * with the value, its kind and the setter that put it there. The constructor fills the table with
 * defaults, then registers checkers and callbacks. A write goes through set() to apply(), which
 * converts, checks and stores the value under m_write_mutex and returns an Outcome; set() then
 * logs, throws or runs the callback with no lock held. Readers take only a shared lock on
 * m_data_mutex and get copies. instance() returns the object in g_current, which a Scoped replaces
 * for its lifetime.
 */
#include "qferrow/options.h"

#include "quarmo/utils.h"
#include "qferrow/path_utils.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include "qferrow/certificates.h"
#include "qferrow/config_file.h"
#include "qferrow/constants.h"
#include "qferrow/crypto.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"
#include "source_dirs.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.options");

constexpr char MASK[] = "*********";

// Command-line names passed along with the options that are not options.
const QSet<QString>& ignored_names()
{
    // apply() drops these without a word, where another unknown name is reported as not
    // recognized. Names are compared after normalisation, so they must be written here in lower
    // case with underscores.
    static const QSet<QString> names { QStringLiteral("file"), QStringLiteral("command"),
        QStringLiteral("password"), QStringLiteral("username"), QStringLiteral("quarmo_url"),
        QStringLiteral("remote_root"), QStringLiteral("local_folder"),
        QStringLiteral("log_filename"), QStringLiteral("original_version") };
    return names;
}

// A server's configuration may not touch these: TLS trust, certificates,
// proxies, the update site, the OAuth2 secret, scope and redirection, the
// folders, and facts of this process. (The server's own OAuth2 endpoints and
// client id are its to set, checked by the poller against its address.)
const QSet<QString>& local_only_names()
{
    // add() reads this set once per option to fill Spec::server_may_set. An option missing here
    // can be set by the server, so a new one that must stay local has to be added.
    static const QSet<QString> names { QStringLiteral("ssl_no_verify"), QStringLiteral("ca_bundle"),
        QStringLiteral("cert_file"), QStringLiteral("cert_key_file"),
        QStringLiteral("proxy_server"), QStringLiteral("update_site_url"),
        QStringLiteral("proxy_key_suffix"), QStringLiteral("oauth2_client_secret"),
        QStringLiteral("oauth2_scope"), QStringLiteral("oauth2_redirect_uri"),
        QStringLiteral("home"), QStringLiteral("qmferrow_home"), QStringLiteral("res_dir"),
        QStringLiteral("is_frozen"), QStringLiteral("is_alpha"), QStringLiteral("system_wide"),
        QStringLiteral("session_uid"), QStringLiteral("protocol_url"),
        QStringLiteral("analytics_property_id"), QStringLiteral("analytics_endpoint"),
        QStringLiteral("ssl_pinned_keys") };
    return names;
}

// Options whose values must not reach a log or a listing; a proxy address can carry a user name
// and password. A new option that holds a secret belongs here too.
bool is_masked(const QString& name)
{
    return name == QLatin1String("oauth2_client_secret") || name == QLatin1String("proxy_server");
}

QString shown(const QString& name, const Value& value)
{
    return is_masked(name) ? QString::fromLatin1(MASK) : value.repr();
}

// The table that instance() returns, not owned through this pointer. It is null until the first
// instance() call or Scoped.
std::atomic<Options*> g_current { nullptr };

// Follows symbolic links where the path exists. canonicalFilePath() is empty for a missing path,
// which then becomes absolute and cleaned with its links left as they are.
QString resolved(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

// A home given in the environment record wins. Otherwise Windows asks for the standard home
// location, and QDir::homePath() serves the other platforms and an empty answer.
QString default_home(const Options::Environment& env)
{
    if (!env.home.isEmpty())
        return resolved(env.home);
    QString home
        = WINDOWS ? QStandardPaths::writableLocation(QStandardPaths::HomeLocation) : QString();
    if (home.isEmpty())
        home = QDir::homePath();
    return resolved(home);
}

// Tries the given folder, then the application object, then on Linux the link to the running
// program. The working folder is the last resort. applicationDirPath() needs an existing
// application object, hence the test before it.
QString find_executable_dir(const Options::Environment& env)
{
    if (!env.executable_dir.isEmpty())
        return env.executable_dir;
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
#ifdef Q_OS_LINUX
    // The table is built before any application object: the working folder
    // is no stand-in, its config.ini must not be read as the executable's.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    if (const QString target = self.canonicalFilePath(); !target.isEmpty())
        return QFileInfo(target).absolutePath();
#endif
    return QDir::currentPath();
}


// Signals a value of the wrong kind. apply() catches the TypeError and writes its own message
// through mismatch(), so only the exception's type matters there. Being noreturn, it lets callers
// end a branch without returning a value.
[[noreturn]] void cannot_judge(const Value& value)
{
    throw TypeError(value.kind_name());
}

// Converts nothing: a boolean or a numeric text is refused. apply() runs convert() before the
// checker, so for an option that holds an integer a text "20" arrives here as 20.
qint64 require_int(const Value& value)
{
    if (!value.is_int())
        cannot_judge(value);
    return value.to_int();
}

QString require_text(const Value& value)
{
    if (!value.is_text() && !value.is_path())
        cannot_judge(value);
    return value.to_text();
}

// ---- the checkers of this table

Value validate_chunk_limit(const Value& value)
{
    if (require_int(value) <= 0)
        throw ValueError(QStringLiteral("Chunk limit must be above 0 (got %1)").arg(value.repr()));
    return value;
}

Value validate_chunk_size(const Value& value)
{
    const qint64 size = require_int(value);
    if (size <= 0 || size > 5120)
        throw ValueError(
            QStringLiteral("Chunk size must be between 1 MiB and 5120 MiB [5 GiB] (got %1)")
                .arg(value.repr()));
    return value;
}

Value validate_client_version(const Value& value)
{
    if (quarmo::version_lt(require_text(value), QStringLiteral("4.2.0")))
        throw ValueError(
            QStringLiteral("Downgrade to version %1 is not possible. It must be >= '4.2.0'.")
                .arg(value.repr()));
    return value;
}

// A value that is not text counts as unknown too and gives a ValueError, so apply() logs a denied
// change instead of reporting a type mismatch.
Value validate_deletion_behavior(const Value& value)
{
    const bool known = value.is_text()
        && (value.to_text() == QLatin1String("unsync")
            || value.to_text() == QLatin1String("delete_server"));
    if (!known)
        throw ValueError(QStringLiteral("Unknown deletion behavior %1").arg(value.repr()));
    return value;
}

Value validate_sync_root_max_level_limits(const Value& value)
{
    const qint64 level = require_int(value);
    if (level < 0 || level > 4)
        throw ValueError(
            QStringLiteral("'sync_root_max_level' must be between 0 and 4 (inclusive)."));
    return level;
}

// Returns a decimal whatever kind came in, to match the option's decimal default. The kind check
// in apply() comes after the checker and would refuse an integer.
Value validate_tmp_file_limit(const Value& value)
{
    double limit = 0;
    if (value.is_int() || value.is_decimal()) {
        limit = value.to_decimal();
    } else if (value.is_text()) {
        bool ok = false;
        limit = value.to_text().trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(limit))
            cannot_judge(value);
    } else {
        cannot_judge(value);
    }
    // Written as a negation so that NaN is refused as well: NaN > 0 is false, but NaN <= 0 is
    // false too and would let it pass.
    if (!(limit > 0))
        throw ValueError(QStringLiteral("Temporary file limit must be above 0"));
    return limit;
}

// A folder passes as well as a file, unlike in validate_cert_path(), which insists on a file.
Value validate_ca_bundle_path(const Value& value)
{
    const QString path = normalize_and_expand_path(require_text(value));
    if (!QFileInfo::exists(path))
        throw ValueError(QStringLiteral("%1 does not exist").arg(value.repr()));
    // Must be a path value: the option starts as null, so the first value stored decides which
    // kind later ones need.
    return Value::path(path);
}

Value validate_cert_path(const Value& value)
{
    const QString path = normalize_and_expand_path(require_text(value));
    if (!QFileInfo(path).isFile())
        throw ValueError(QStringLiteral("The file %1 does not exist").arg(value.repr()));
    // Stays text, not a path value, because the two certificate options are declared with a null
    // default and therefore the text kind.
    return path;
}

// "host:port=sha256//<base64>" items; a config.ini line of one item reads as text.
Value validate_pinned_keys(const Value& value)
{
    QStringList items;
    if (value.is_list())
        items = value.to_list();
    else
        items = QStringList { require_text(value).trimmed() };
    // Empty items are dropped before the check, so they neither fail it nor end up in the stored
    // list.
    items.removeAll(QString());
    for (const QString& item : items) {
        if (!is_pinned_key_item(item))
            throw ValueError(
                QStringLiteral("%1 is no \"host:port=sha256//<base64>\" pin").arg(repr(item)));
    }
    // Sorting makes the same pins in another order equal to the current value, so apply() does not
    // take them for a change.
    items.sort();
    return Value::tuple(items);
}

// Builds a checker for one option. The name is captured by copy because the checker outlives this
// call and needs it for its message.
Options::Checker validate_upper_limit(const QString& name)
{
    return [name](const Value& value) {
        if (require_int(value) < 0)
            throw ValueError(QStringLiteral("'%1' must be 0 or a positive integer").arg(name));
        return value;
    };
}

// Delays in seconds end up as int milliseconds; counts as int.
constexpr qint64 MAX_SECONDS = std::numeric_limits<int>::max() / 1000;
constexpr qint64 MAX_COUNT = std::numeric_limits<int>::max();

// Inclusive limits, looked up by normalised name; an option without an entry has no range check.
// With a 32-bit int MAX_SECONDS is 2147483: that many seconds make 2147483000 ms, which still fits
// below 2147483647, while one second more would overflow.
const QHash<QString, OptionRange>& option_ranges()
{
    static const QHash<QString, OptionRange> ranges {
        { QStringLiteral("big_file"), { 1, MAX_COUNT } },
        { QStringLiteral("custom_metrics_poll_interval"), { 1, MAX_SECONDS } },
        { QStringLiteral("database_batch_size"), { 1, MAX_COUNT } },
        { QStringLiteral("delay"), { 1, MAX_SECONDS } },
        { QStringLiteral("findersync_batch_size"), { 1, MAX_COUNT } },
        { QStringLiteral("handshake_timeout"), { 1, MAX_SECONDS } },
        { QStringLiteral("max_errors"), { 0, MAX_COUNT } },
        { QStringLiteral("timeout"), { 1, MAX_SECONDS } },
        // 0 stands for the default interval.
        { QStringLiteral("update_check_delay"), { 0, MAX_SECONDS } },
    };
    return ranges;
}

// A whole number written out that no 64-bit integer holds.
bool is_too_large_integer(const Value& value)
{
    if (!value.is_text())
        return false;
    // Tests only the form, not the size, so it relies on convert() having run for an integer
    // option. By then a text such as "42" has become an integer, and digits that are still text
    // did not fit.
    static const QRegularExpression digits(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    return digits.match(value.to_text()).hasMatch();
}

// Starts with a space so that it can be appended straight to a finished sentence. It is empty when
// the source names no file.
QString source_text(const Options::Source& source)
{
    if (source.file.isEmpty())
        return {};
    if (!source.section.isEmpty())
        return QStringLiteral(" From %1, section [%2].").arg(repr(source.file), source.section);
    return QStringLiteral(" From %1.").arg(repr(source.file));
}

// Brings a value to the kind of the option (boolean, integer, decimal);
// what cannot be converted stays as it is and fails the kind check.
Value convert(const Value& value, Value::Kind target)
{
    switch (target) {
    case Value::Kind::Bool:
        // Null turns a boolean option into false. For an integer or decimal option it stays null
        // and is refused as the wrong kind.
        if (value.is_null())
            return false;
        if (value.is_int())
            return value.to_int() != 0;
        if (value.is_decimal())
            return value.to_decimal() != 0.0;
        if (value.is_text()) {
            // "false", "off", "no", "0" ... must not count as true.
            const Value typed = get_value(value.to_text());
            if (typed.is_bool())
                return typed;
        }
        return value;
    case Value::Kind::Int:
        if (value.is_bool())
            return qint64(value.to_bool() ? 1 : 0);
        if (value.is_decimal()) {
            // A decimal for which checked_integer() gives no number stays a decimal, and the kind
            // check then refuses it.
            if (const auto number = quarmo::checked_integer(value.to_decimal()))
                return *number;
            return value;
        }
        if (value.is_text()) {
            bool ok = false;
            // Base 10 with surrounding blanks allowed: " 42 " gives 42. "99999999999999999999"
            // does not fit in 64 bits, stays text, and is later reported as too large.
            const qint64 number = value.to_text().trimmed().toLongLong(&ok, 10);
            if (ok)
                return number;
        }
        return value;
    case Value::Kind::Decimal:
        if (value.is_int())
            return value.to_decimal();
        if (value.is_text()) {
            bool ok = false;
            const double number = value.to_text().trimmed().toDouble(&ok);
            if (ok && std::isfinite(number))
                return number;
        }
        return value;
    default:
        return value;
    }
}

} // namespace

// ------------------------------------------------------------------- helpers

QString OptionRange::text() const
{
    return QStringLiteral("an integer from %1 to %2").arg(minimum).arg(maximum);
}

std::optional<OptionRange> option_range(const QString& name)
{
    const auto& ranges = option_ranges();
    const auto found = ranges.constFind(normalize_option_name(name));
    if (found == ranges.constEnd())
        return std::nullopt;
    return *found;
}

// Returns the message instead of throwing, so the caller decides whether a refusal is fatal. A
// timeout of 0 is refused because its range starts at 1, while 0 is fine for max_errors. Values of
// other kinds pass here and are left to the kind check.
std::optional<QString> range_refusal(const QString& name, const Value& value, const QString& source)
{
    const QString item = normalize_option_name(name);
    const auto range = option_range(item);
    if (!range)
        return std::nullopt;
    if (value.is_int() && !range->contains(value.to_int()))
        return QStringLiteral("The value %1 of the %2 option is out of range: it must be %3.%4")
            .arg(value.repr(), repr(item), range->text(), source);
    if (is_too_large_integer(value))
        return QStringLiteral("The value %1 of the %2 option is too large for an integer: it "
                              "must be %3.%4")
            .arg(value.to_text().trimmed(), repr(item), range->text(), source);
    return std::nullopt;
}

QString setter_name(Setter setter)
{
    switch (setter) {
    case Setter::Default:
        return QStringLiteral("default");
    case Setter::Server:
        return QStringLiteral("server");
    case Setter::Local:
        return QStringLiteral("local");
    case Setter::Cli:
        return QStringLiteral("cli");
    case Setter::Manual:
        return QStringLiteral("manual");
    }
    return {};
}

// The inverse of setter_name(), found by trying each setter, so the two cannot drift apart in
// spelling. The match is case-sensitive; an unknown name gives nullopt.
std::optional<Setter> setter_from(const QString& name)
{
    for (Setter s : { Setter::Default, Setter::Server, Setter::Local, Setter::Cli, Setter::Manual })
        if (setter_name(s) == name)
            return s;
    return std::nullopt;
}

// INFO applies only to a frozen build that is not an alpha; either running from sources or an
// alpha version is enough for DEBUG.
QString default_log_level_file(bool frozen, bool alpha)
{
    return alpha || !frozen ? QStringLiteral("DEBUG") : QStringLiteral("INFO");
}

// Lets config files and the command line spell names their own way: "feature.synchronization" and
// "Feature-Synchronization" both become "feature_synchronization". set(), set_checker(),
// set_callback() and the range functions apply it; the reading methods do not.
QString normalize_option_name(const QString& name)
{
    QString out = name;
    out.replace(QLatin1Char('-'), QLatin1Char('_')).replace(QLatin1Char('.'), QLatin1Char('_'));
    return out.toLower();
}

// ------------------------------------------------------------------- the table

struct Options::Spec
{
    QString name;
    Value::Kind kind; // of the default, or the intended one for a null default
    // Fixed in add() and tested by apply() before any conversion or check of the value.
    bool server_may_set = true;
    // Guarded by m_data_mutex (and changed only under m_write_mutex).
    Value value;
    Setter setter = Setter::Default;
};

// What apply() decided, carried out of the locked section for set() to act on. A refusal or a
// change without effect leaves `stored` false, so no callback runs.
struct Options::Outcome
{
    enum class Raise { None, Runtime, Type };
    std::vector<std::pair<spdlog::level::level_enum, QString>> logs;
    Raise raise = Raise::None;
    QString error;
    bool stored = false;
    Value value;
    // A copy, so that set() can call it after m_write_mutex is released without touching
    // m_callbacks.
    Callback callback;
};

void Options::add(const QString& name, const Value& value, Value::Kind kind)
{
    Spec spec;
    spec.name = name;
    spec.kind = kind;
    spec.server_may_set = !local_only_names().contains(name);
    spec.value = value;
    // The size before push_back() is the position the new entry gets. m_index keeps such
    // positions, so entries of m_specs must not be removed or reordered.
    m_index.insert(name, static_cast<int>(m_specs.size()));
    m_specs.push_back(std::move(spec));
}

// Builds the table in dependency order: the version decides `alpha`, and with `frozen` the file
// log level, while the home folder decides qmferrow_home. Defaults go in through add() and meet
// neither checker nor range, so a default has to be valid by itself.
Options::Options(const Environment& environment)
    : m_environment(environment)
{
    using K = Value::Kind;
    if (m_environment.version.isEmpty())
        m_environment.version = QString::fromLatin1(APP_VERSION);
    const bool alpha = is_alpha_version(m_environment.version);
    const bool frozen = m_environment.frozen;
    const QString home = default_home(m_environment);
    m_executable_dir = find_executable_dir(m_environment);
    const QString& exe_dir = m_executable_dir;
    QString res_dir = m_environment.res_dir;
    if (res_dir.isEmpty())
        res_dir = frozen ? QDir(exe_dir).filePath(QStringLiteral("data"))
                         : QStringLiteral(QFERROW_DATA_DIR);

    // The type of the default fixes the kind that later values must have or be converted to. A
    // null default counts as text, which is why ca_bundle calls add() itself to be a path.
    const auto def = [this](const char* name, const Value& value) {
        add(QString::fromLatin1(name), value, value.is_null() ? K::Text : value.kind());
    };
    def("analytics_endpoint", "https://www.google-analytics.com/collect");
    def("analytics_property_id", "UA-81135-23");
    def("big_file", 300);
    def("browser_startup_page", "ferrow_browser_login.jsp");
    add(QStringLiteral("ca_bundle"), {}, K::Path);
    def("cert_file", {});
    def("cert_key_file", {});
    def("channel", DEFAULT_CHANNEL);
    def("chunk_limit", 20);
    def("chunk_size", 20);
    def("chunk_upload", true);
    def("client_version", {});
    def("custom_metrics", true);
    def("custom_metrics_poll_interval", 900);
    def("database_batch_size", 256);
    def("debug", false);
    def("debug_pydev", false);
    def("delay", 30);
    def("deletion_behavior", "unsync");
    def("direct_transfer_file_upper_limit", 0);
    def("direct_transfer_folder_upper_limit", 0);
    def("disabled_file_integrity_check", false);
    def("disallowed_types_for_dt",
        Value::tuple({ QStringLiteral("Domain"), QStringLiteral("Section") }));
    def("dt_hide_personal_space", false);
    def("findersync_batch_size", 50);
    def("feature_systray_history", -1);
    def("force_locale", {});
    def("handshake_timeout", 60);
    def("home", Value::path(home));
    def("ignored_files", Value::tuple({ QStringLiteral("^atmp\\d+$") }));
    def("ignored_prefixes",
        Value::tuple({ QStringLiteral("."), QStringLiteral("desktop.ini"), QStringLiteral("icon\r"),
            QStringLiteral("thumbs.db"), QStringLiteral("~$") }));
    def("ignored_suffixes",
        Value::tuple({ QStringLiteral(".bak"), QStringLiteral(".crdownload"),
            QStringLiteral(".dwl"), QStringLiteral(".dwl2"), QStringLiteral(".idlk"),
            QStringLiteral(".lnk"), QStringLiteral(".lock"), QStringLiteral(".qmpart"),
            QStringLiteral(".part"), QStringLiteral(".partial"), QStringLiteral(".swp"),
            QStringLiteral(".tmp"), QStringLiteral("~") }));
    def("is_alpha", alpha);
    def("is_frozen", frozen);
    def("light_icons", false);
    def("locale", "en");
    def("log_level_console", DEFAULT_LOG_LEVEL_CONSOLE);
    def("log_level_file", default_log_level_file(frozen, alpha));
    def("max_errors", 3);
    def("qmferrow_home", Value::path(QDir(home).filePath(QStringLiteral(".quarmo-ferrow"))));
    def("nofscheck", false);
    def("oauth2_authorization_endpoint", {});
    def("oauth2_client_id", "quarmo-ferrow");
    def("oauth2_client_secret", {});
    def("oauth2_openid_configuration_url", {});
    def("oauth2_scope", {});
    def("oauth2_redirect_uri", "qmferrow://authorize");
    def("oauth2_token_endpoint", {});
    def("protocol_url", {});
    def("proxy_key_suffix", DEFAULT_PROXY_KEY_SUFFIX);
    def("proxy_server", {});
    def("remote_repo", "default");
    def("res_dir", Value::path(res_dir));
    // Made anew for each Options object, so a Scoped table has its own session id.
    def("session_uid", QUuid::createUuid().toString(QUuid::WithoutBraces));
    def("shared_folder_navigation", false);
    def("ssl_no_verify", false);
    def("ssl_pinned_keys", Value::tuple({}));
    def("startup_page", "ferrow_login.jsp");
    def("sync_and_quit", false);
    def("sync_root_max_level", 2);
    def("synchronization_enabled", false);
    // True only on Windows, and only when the marker file lies in the executable's folder at
    // construction.
    def("system_wide",
        WINDOWS && QFileInfo::exists(QDir(exe_dir).filePath(QStringLiteral("system-wide.txt"))));
    def("theme", "ui5");
    def("timeout", 30);
    // Written as a decimal on purpose of kind: with a plain 10 the option would hold an integer,
    // and the decimal from its checker would fail the kind check.
    def("tmp_file_limit", 10.0);
    def("update_check_delay", 3600);
    def("update_site_url", "https://updates.quarmo.com/static/ferrow-updates");
    def("use_analytics", false);
    def("use_idempotent_requests", true);
    def("use_sentry", true);
    def("xxx_broken_update", {});
    for (const QString& flag : Feature::names())
        add(QStringLiteral("feature_") + flag, Feature::default_of(flag), K::Bool);

    register_own_checkers_and_callbacks();
}

Options::~Options()
{
    // Clears the global pointer only if it still points to this object; another table that has
    // taken its place stays current.
    Options* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

// Runs at the end of construction, once the table is filled. Several of these functions capture
// `this`, so the object must stay at its address. Checkers run while m_write_mutex is held and
// therefore must not call set(), set_checker() or set_callback(); reading options is fine.
void Options::register_own_checkers_and_callbacks()
{
    m_checkers.insert(QStringLiteral("chunk_limit"), validate_chunk_limit);
    m_checkers.insert(QStringLiteral("chunk_size"), validate_chunk_size);
    m_checkers.insert(QStringLiteral("client_version"), validate_client_version);
    m_checkers.insert(QStringLiteral("deletion_behavior"), validate_deletion_behavior);
    // Refuses any change, even to true, when running from sources or as an alpha version. Its
    // reads take only m_data_mutex in shared mode, which apply() does not hold at that point.
    m_checkers.insert(QStringLiteral("use_sentry"), [this](const Value& value) {
        if (!get_bool(QStringLiteral("is_frozen")) || get_bool(QStringLiteral("is_alpha")))
            throw ValueError(QStringLiteral("Sentry is forcibly enabled on alpha versions or when "
                                            "the app is ran from sources"));
        return value;
    });
    m_checkers.insert(QStringLiteral("sync_root_max_level"), validate_sync_root_max_level_limits);
    m_checkers.insert(QStringLiteral("tmp_file_limit"), validate_tmp_file_limit);
    m_checkers.insert(QStringLiteral("ca_bundle"), validate_ca_bundle_path);
    m_checkers.insert(QStringLiteral("cert_file"), validate_cert_path);
    m_checkers.insert(QStringLiteral("cert_key_file"), validate_cert_path);
    m_checkers.insert(QStringLiteral("ssl_pinned_keys"), validate_pinned_keys);
    for (const char* name :
        { "direct_transfer_file_upper_limit", "direct_transfer_folder_upper_limit" })
        m_checkers.insert(
            QString::fromLatin1(name), validate_upper_limit(QString::fromLatin1(name)));

    // Each feature flag also lives as an option. Once set() has stored a value, the callback
    // passes it to the handler built over m_feature.
    for (const QString& flag : Feature::names()) {
        const CallableFeatureHandler handler(m_feature, flag);
        m_callbacks.insert(QStringLiteral("feature_") + flag,
            [handler](const Value& value, Setter) { handler(value); });
    }
    m_callbacks.insert(QStringLiteral("deletion_behavior"), [](const Value& value, Setter) {
        log->info(
            "{}", QStringLiteral("Deletion behavior set to %1").arg(value.repr()).toStdString());
    });
    // The former name of feature_synchronization. The value keeps its setter, so a
    // config.ini value cannot later be outranked by the server, nor outrank the user.
    m_callbacks.insert(
        QStringLiteral("synchronization_enabled"), [this](const Value& value, Setter setter) {
            // The nested set() locks m_write_mutex again, and that mutex is not recursive. This
            // works only because set() runs callbacks after releasing it.
            log->warn("The option is deprecated since 5.2.0 and will be removed in a future "
                      "release. Use 'feature.synchronization' instead.");
            set(QStringLiteral("feature_synchronization"), value, setter);
        });
}

Options& Options::instance()
{
    if (Options* current = g_current.load(std::memory_order_acquire))
        return *current;
    // Built on first need and never when a Scoped table is already current. The exchange succeeds
    // only while the pointer is still null, so a table installed meanwhile by another thread wins,
    // and the second load returns whichever is current.
    static Options process_wide;
    Options* expected = nullptr;
    g_current.compare_exchange_strong(expected, &process_wide, std::memory_order_acq_rel);
    return *g_current.load(std::memory_order_acquire);
}

// m_options has to be declared before m_previous, since members are initialised in declaration
// order and the exchange publishes the finished table.
Options::Scoped::Scoped(const Environment& environment)
    : m_options(std::make_unique<Options>(environment))
    , m_previous(g_current.exchange(m_options.get()))
{ }

Options::Scoped::~Scoped()
{
    // Runs before m_options is destroyed, so instance() no longer returns the table when it goes
    // away. Nested Scoped objects must end in reverse order, or a pointer to a dead table would be
    // restored.
    g_current.store(m_previous);
}

// ------------------------------------------------------------------- reading

Value Options::get(const QString& name) const
{
    // Expects the normalised name: "chunk-size" is not found and gives a null value, just like an
    // unknown option. The index is filled during construction, so the lookup needs no lock; only
    // the value does.
    const int index = m_index.value(name, -1);
    if (index < 0)
        return {};
    std::shared_lock<std::shared_mutex> lock(m_data_mutex);
    return m_specs[index].value;
}

std::optional<Options::Entry> Options::entry(const QString& name) const
{
    const int index = m_index.value(name, -1);
    if (index < 0)
        return std::nullopt;
    // Value and setter are copied under one lock, so they belong to the same write.
    std::shared_lock<std::shared_mutex> lock(m_data_mutex);
    const Spec& spec = m_specs[index];
    return Entry { spec.name, spec.value, spec.setter };
}

bool Options::has(const QString& name) const
{
    return m_index.contains(name);
}

bool Options::get_bool(const QString& name) const
{
    const Value value = get(name);
    return value.is_null() ? false : value.to_bool();
}

qint64 Options::get_int(const QString& name) const
{
    return get(name).to_int();
}

double Options::get_decimal(const QString& name) const
{
    return get(name).to_decimal();
}

QString Options::get_text(const QString& name) const
{
    const Value value = get(name);
    // Null and empty text look alike here; get_optional_text() keeps them apart.
    return value.is_null() ? QString() : value.to_text();
}

std::optional<QString> Options::get_optional_text(const QString& name) const
{
    const Value value = get(name);
    if (value.is_null())
        return std::nullopt;
    return value.to_text();
}

QStringList Options::get_list(const QString& name) const
{
    return get(name).to_list();
}

std::vector<Options::Entry> Options::entries() const
{
    std::vector<Entry> out;
    out.reserve(m_specs.size());
    // One lock for the whole loop gives a snapshot that no write can split.
    std::shared_lock<std::shared_mutex> lock(m_data_mutex);
    for (const Spec& spec : m_specs)
        out.push_back({ spec.name, spec.value, spec.setter });
    return out;
}

QString Options::listing(bool changed_only) const
{
    QStringList parts;
    for (const Entry& e : entries()) {
        // "Changed" goes by the setter, not the value: an option set locally to its default value
        // is listed too. The entries are a copy, so formatting holds no lock.
        if (changed_only && e.setter == Setter::Default)
            continue;
        parts << QStringLiteral("%1[%2]=%3")
                     .arg(e.name, setter_name(e.setter), shown(e.name, e.value));
    }
    return QStringLiteral("Options(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString Options::listing() const
{
    return listing(false);
}

QString Options::short_listing() const
{
    return listing(true);
}

// ------------------------------------------------------------------- writing

void Options::set_checker(const QString& name, Checker checker)
{
    std::lock_guard<std::mutex> writer(m_write_mutex);
    // Replaces an earlier checker of the same option. The value already stored is not checked
    // again.
    m_checkers.insert(normalize_option_name(name), std::move(checker));
}

void Options::set_callback(const QString& name, Callback callback)
{
    std::lock_guard<std::mutex> writer(m_write_mutex);
    m_callbacks.insert(normalize_option_name(name), std::move(callback));
}

// Log lines are written before an error is thrown. Whether a refusal throws depends on
// source.fail_on_error and on its cause; some are only logged.
void Options::set(const QString& name, const Value& value, Setter setter, const Source& source)
{
    const QString item = normalize_option_name(name);
    Outcome outcome;
    {
        std::lock_guard<std::mutex> writer(m_write_mutex);
        outcome = apply(item, value, setter, source);
    }
    // Logging, errors and the callback come after the locks are released: a
    // log output or a callback may read or set options itself.
    for (const auto& [level, text] : outcome.logs)
        log->log(level, "{}", text.toStdString());
    switch (outcome.raise) {
    case Outcome::Raise::Runtime:
        throw RuntimeError(outcome.error);
    case Outcome::Raise::Type:
        throw TypeError(outcome.error);
    case Outcome::Raise::None:
        break;
    }
    // The callback gets the value as stored, after conversion and checking, on the calling thread.
    // With the locks released, another thread may already have set a newer one.
    if (outcome.stored && outcome.callback)
        outcome.callback(outcome.value, setter);
}

// Expects m_write_mutex to be held and `item` to be normalised. The order matters: conversion
// comes before the range and the checker, which judge the converted value; the kind check follows
// the checker, which may change the kind. Precedence comes last, so a bad value is reported even
// when its setter would have been outranked.
Options::Outcome Options::apply(
    const QString& item, const Value& given, Setter setter, const Source& source)
{
    using spdlog::level::info;
    using spdlog::level::warn;
    Outcome out;
    const QString src_err = source_text(source);
    // Only records the refusal, as an error for a strict source or a warning for a lenient one.
    // The caller still has to return.
    auto fail = [&](Outcome::Raise kind, const QString& text) {
        if (source.fail_on_error) {
            out.raise = kind;
            out.error = text;
        } else {
            out.logs.emplace_back(warn, text);
        }
    };

    // The disabled list holds bare flag names, so "feature_synchronization" is looked up as
    // "synchronization". A name without the prefix is looked up unchanged.
    QString feature_name = item;
    feature_name.remove(QStringLiteral("feature_"));
    if (m_environment.disabled_features.contains(feature_name)) {
        out.logs.emplace_back(warn, repr(item) + QStringLiteral(" cannot be changed."));
        return out;
    }

    const int index = m_index.value(item, -1);
    if (index < 0) {
        if (!ignored_names().contains(item))
            fail(Outcome::Raise::Runtime,
                repr(item) + QStringLiteral(" is not a recognized parameter.") + src_err);
        return out;
    }
    Spec& spec = m_specs[index];
    // Only a warning, even for a strict source: a server that sends a forbidden option does not
    // make set() throw.
    if (setter == Setter::Server && !spec.server_may_set) {
        out.logs.emplace_back(warn, repr(item) + QStringLiteral(" cannot be set by the server."));
        return out;
    }

    // Only writers change an entry, and writers hold m_write_mutex: no read lock needed.
    const Value current = spec.value;
    // An option that is still null has no kind of its own, so the declared one stands in for the
    // messages and for the choice of the source text.
    const Value::Kind target = current.is_null() ? spec.kind : current.kind();
    auto mismatch = [&](const Value& value) {
        if (target == Value::Kind::Int && is_too_large_integer(value)) {
            fail(Outcome::Raise::Type,
                QStringLiteral("The value %1 of the %2 option is too large for an integer "
                               "(at most %3).%4")
                    .arg(value.to_text().trimmed(), repr(item))
                    .arg(std::numeric_limits<qint64>::max())
                    .arg(src_err));
            return;
        }
        fail(Outcome::Raise::Type,
            QStringLiteral("The type of the %1 option is %2, while %3 is required.%4")
                .arg(repr(item), value.kind_name(), Value::kind_name(target), src_err));
    };

    Value value = given;
    // A text typed on its way in (config.ini, the registry) stays text for an
    // option that holds text: a locale "no" is Norwegian, not false.
    if (given.source_text() && (target == Value::Kind::Text || target == Value::Kind::Path))
        value = *given.source_text();
    // The original spelling has served its purpose and must not be stored with the value.
    value = value.without_source_text();
    if (given.is_merging_list()) {
        if (!current.is_list()) {
            mismatch(given);
            return out;
        }
        // A merging list only adds to the current items. With ".bak" and "~" stored, merging
        // ".foo" and ".bak" gives ".bak", ".foo", "~". Sorting makes the result independent of the
        // order of merges, so merging known items again leaves an equal list.
        QStringList items = current.to_list() + given.to_list();
        items.removeDuplicates();
        items.sort();
        value = Value::tuple(items);
    }
    // A null current value selects the Null kind, for which convert() changes nothing.
    value = convert(value, current.is_null() ? Value::Kind::Null : current.kind());

    // Out of range from a file or the command line stops the start; from the
    // server (or any lenient source) the value is refused and the old one kept.
    if (const auto refusal = range_refusal(item, value, src_err)) {
        if (source.fail_on_error && setter != Setter::Server) {
            out.raise = Outcome::Raise::Runtime;
            out.error = *refusal;
        } else {
            out.logs.emplace_back(warn, *refusal);
            out.logs.emplace_back(warn,
                QStringLiteral("Refused the new value of %1. Value is still %2.")
                    .arg(repr(item), shown(item, current)));
        }
        return out;
    }

    const auto checker = m_checkers.constFind(item);
    if (checker != m_checkers.constEnd()) {
        // The checker's result replaces the value, so it may normalise as well as judge. A
        // ValueError only logs and keeps the old value, even for a strict source; a TypeError goes
        // through mismatch() and can make set() throw.
        try {
            value = (*checker)(value).without_source_text();
        } catch (const ValueError& refusal) {
            out.logs.emplace_back(warn, refusal.text());
            out.logs.emplace_back(warn,
                QStringLiteral("Callback check for %1 denied modification. Value is still %2.")
                    .arg(repr(item), shown(item, current)));
            return out;
        } catch (const TypeError&) {
            mismatch(value);
            return out;
        }
    }

    // Normalised before the comparison, so an equal path given differently
    // keeps its setter like any equal value.
    if (current.is_path() && (value.is_text() || value.is_path()))
        value = Value::path(normalize_and_expand_path(value.to_text()));

    // An equal value from Local or Manual goes on so that its setter is recorded. A `delay` of 30
    // set locally equals the default, yet it then ranks as local and a later server value cannot
    // replace it. Other setters change nothing with an equal value.
    if (value == current && setter != Setter::Local && setter != Setter::Manual)
        return out;

    // A null option takes any kind except Other. Once it holds a value, the kind is fixed, and
    // null itself is refused as a different kind.
    if (value.kind() == Value::Kind::Other
        || (!current.is_null() && value.kind() != current.kind())) {
        mismatch(value);
        return out;
    }

    // Setters rank by their enum value: a lower one is dropped without a log line, while an equal
    // one may replace its own earlier value.
    if (static_cast<int>(setter) < static_cast<int>(spec.setter))
        return out;

    {
        // Value and setter change together under the exclusive lock, so no reader sees a new value
        // with an old setter. The block must end before short_listing(), which locks the same
        // mutex in shared mode and would otherwise block this thread on itself.
        std::unique_lock<std::shared_mutex> lock(m_data_mutex);
        spec.value = value;
        spec.setter = setter;
    }
    out.logs.emplace_back(info,
        QStringLiteral("Option %1 updated: %2 -> %3 [%4]")
            .arg(repr(item), shown(item, current), shown(item, value), setter_name(setter)));
    out.logs.emplace_back(info, short_listing());
    out.stored = true;
    out.value = value;
    // Gives an empty function when no callback is registered; set() tests for that before calling.
    out.callback = m_callbacks.value(item);
    return out;
}

// Applies the items one by one in the given order, each with its own locking, so readers can see a
// half-applied list. If set() throws, the items before stay applied and those after are not tried.
void Options::update(
    const std::vector<std::pair<QString, Value>>& items, Setter setter, const Source& source)
{
    for (const auto& [name, value] : items)
        set(name, value, setter, source);
}

void Options::update(const QVariantMap& items, Setter setter, const Source& source)
{
    // QVariantMap iterates in ascending key order. If two keys normalise to the same option, such
    // as "chunk-size" and "chunk_size", the one that sorts last is set last.
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        set(it.key(), Value::from_variant(it.value()), setter, source);
}

void Options::update(const QJsonObject& items, Setter setter, const Source& source)
{
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        set(it.key(), Value::from_json(it.value()), setter, source);
}

} // namespace qferrow
