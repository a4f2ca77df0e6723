// The one table of named settings of the process. Each entry remembers which
// source set it; a source of lower rank never replaces a value that a source
// of higher rank has set. Read from every thread, written by the main thread
// and the server-configuration poller.
//
//     if (options().get_bool("debug")) ...
//     const qint64 delay = options().get_int("delay");
//     options().set("delay", 45, Setter::Local, Options::Source::from_file(path, "features"));
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "qferrow/feature.h"
#include "qferrow/value.h"

namespace qferrow {

// Who set a value, by rank: a setter may replace a value of equal or lower rank.
enum class Setter { Default = 0, Server = 1, Local = 2, Cli = 3, Manual = 4 };
QString setter_name(Setter setter); // "default", "server", "local", "cli", "manual"
std::optional<Setter> setter_from(const QString& name);

constexpr char DEFAULT_LOG_LEVEL_CONSOLE[] = "WARNING";
// "DEBUG" in an alpha build or outside the packaged application, else "INFO".
QString default_log_level_file(bool frozen, bool alpha);

// "-" and "." become "_", then lower case: feature.synchronization,
// Feature-Synchronization and feature_synchronization name one option.
QString normalize_option_name(const QString& name);

// Set by the build (QFERROW_PACKAGED); a test builds its table with another value.
#ifdef QFERROW_PACKAGED
constexpr bool PACKAGED_BUILD = true;
#else
constexpr bool PACKAGED_BUILD = false;
#endif

// What the defaults depend on; worked out once when the table is built.
struct OptionsEnvironment
{
    bool frozen = PACKAGED_BUILD;
    QString version; // empty: APP_VERSION
    QString home; // empty: the user's home folder
    QString executable_dir; // empty: the running program's folder
    QString res_dir; // empty: the installed "data" folder
    QStringList disabled_features = DisabledFeatures;
};

// Where a value comes from, for the texts of errors and warnings, and
// whether errors are raised (true) or only logged.
struct OptionSource
{
    QString file;
    QString section;
    bool fail_on_error = true;

    static OptionSource lenient() { return { {}, {}, false }; }
    static OptionSource from_file(const QString& file, const QString& section = {})
    {
        return { file, section, true };
    }
};

// The integers a numeric option accepts, where the option has such a range
// and no checker of its own: delays and time-outs are positive, counts are
// not negative, and none goes beyond what the code using it can hold (a delay
// in milliseconds in an int).
struct OptionRange
{
    qint64 minimum = 0;
    qint64 maximum = 0;
    bool contains(qint64 value) const { return value >= minimum && value <= maximum; }
    QString text() const; // "an integer from 1 to 2147483"
};
std::optional<OptionRange> option_range(const QString& name);
// The refusal of `value` for option `name` when it lies outside the option's
// range, or is a whole number too large for an integer; nothing otherwise.
// `source` ends the text (" From 'file', section [s].", " From the command line.").
std::optional<QString> range_refusal(
    const QString& name, const Value& value, const QString& source = {});

class Options
{
public:
    using Environment = OptionsEnvironment;
    using Source = OptionSource;

    struct Entry
    {
        QString name;
        Value value;
        Setter setter = Setter::Default;
    };

    // Takes the candidate value and returns the value to store. Refuses with
    // a ValueError (its text is logged); a TypeError means the value is of a
    // kind it cannot judge, reported as a kind mismatch. It runs while the
    // table's writers wait, so it may read options but never set one.
    using Checker = std::function<Value(const Value& value)>;
    // Called with the newly stored value and its setter, in the writing thread,
    // after the store and outside the table's locks.
    using Callback = std::function<void(const Value& value, Setter setter)>;

    explicit Options(const Environment& environment = {});
    ~Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // The process-wide table (or the one a Scoped installed).
    static Options& instance();

    // Makes a fresh table the process-wide one while it lives (tests).
    class Scoped
    {
    public:
        explicit Scoped(const Environment& environment = {});
        ~Scoped();
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;
        Options& operator*() { return *m_options; }
        Options* operator->() { return m_options.get(); }

    private:
        std::unique_ptr<Options> m_options;
        Options* m_previous;
    };

    // ---- reading: exact names, not normalised; each read is one consistent entry.

    // Null for a name the table does not hold.
    Value get(const QString& name) const;
    std::optional<Entry> entry(const QString& name) const;
    bool has(const QString& name) const;
    // Typed reads. A TypeError when the option holds another kind; the
    // text reads give "" and get_bool false for null.
    bool get_bool(const QString& name) const;
    qint64 get_int(const QString& name) const;
    double get_decimal(const QString& name) const; // an integer converts
    QString get_text(const QString& name) const; // a text or a path's text
    std::optional<QString> get_optional_text(const QString& name) const;
    QStringList get_list(const QString& name) const;
    // Every entry in table order.
    std::vector<Entry> entries() const;

    // ---- writing

    void set(const QString& name, const Value& value, Setter setter = Setter::Default,
        const Source& source = {});
    // Assignment by name: set() with setter "manual", errors raised.
    void assign(const QString& name, const Value& value) { set(name, value, Setter::Manual); }
    // set() for each item in the order given (a mapping's in key order). Server
    // arrays (JSON) merge into list options; a JSON mapping is no option's kind.
    void update(const std::vector<std::pair<QString, Value>>& items,
        Setter setter = Setter::Default, const Source& source = {});
    void update(
        const QVariantMap& items, Setter setter = Setter::Default, const Source& source = {});
    void update(
        const QJsonObject& items, Setter setter = Setter::Default, const Source& source = {});

    // Filled at start-up, before any source is applied; one per name.
    void set_checker(const QString& name, Checker checker);
    void set_callback(const QString& name, Callback callback);

    // "Options(name[setter]=value, ...)": every entry, or only those not set by
    // "default". The secret options show "*********".
    QString listing() const;
    QString short_listing() const;

    // The feature flags that the "feature_<name>" options mirror.
    Feature& feature() { return m_feature; }
    const Feature& feature() const { return m_feature; }
    const Environment& environment() const { return m_environment; }
    // The folder of the program's executable (config.ini, "system-wide.txt").
    const QString& executable_dir() const { return m_executable_dir; }

private:
    struct Spec;
    struct Outcome;

    Outcome apply(const QString& item, const Value& given, Setter setter, const Source& source);
    QString listing(bool changed_only) const;
    void add(const QString& name, const Value& value, Value::Kind kind);
    void register_own_checkers_and_callbacks();

    Environment m_environment;
    QString m_executable_dir;
    Feature m_feature;
    std::vector<Spec> m_specs;
    QHash<QString, int> m_index;

    // Writers run one at a time (the rank test and the store must not
    // interleave); readers only wait for the store itself.
    std::mutex m_write_mutex;
    mutable std::shared_mutex m_data_mutex;
    QHash<QString, Checker> m_checkers;
    QHash<QString, Callback> m_callbacks;
};

// The process-wide table: options().get_int("timeout").
inline Options& options()
{
    return Options::instance();
}

// Runs `operation(args...)` only in a packaged build (the option `is_frozen`
// at the moment of the call). Skipped, it gives false (for an operation
// without result or with a boolean one) or std::nullopt; run, it gives the
// operation's result, or true for one without result.
template <typename F, typename... Args>
auto if_frozen(F&& operation, Args&&... args)
{
    using R = std::invoke_result_t<F, Args...>;
    const bool frozen = options().get_bool(QStringLiteral("is_frozen"));
    if constexpr (std::is_void_v<R>) {
        if (!frozen)
            return false;
        std::invoke(std::forward<F>(operation), std::forward<Args>(args)...);
        return true;
    } else if constexpr (std::is_same_v<R, bool>) {
        if (!frozen)
            return false;
        return std::invoke(std::forward<F>(operation), std::forward<Args>(args)...);
    } else {
        if (!frozen)
            return std::optional<R>();
        return std::optional<R>(
            std::invoke(std::forward<F>(operation), std::forward<Args>(args)...));
    }
}

} // namespace qferrow
