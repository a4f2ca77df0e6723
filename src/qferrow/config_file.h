// config.ini: where the files lie, how they are read and written, and how a
// setting given as text is typed (get_value).
//
// The format is the classic sectioned INI text in UTF-8: [DEFAULT] entries are
// inherited by every section, [DEFAULT] `env` names the section that holds the
// settings, indented lines continue a value, a section or key given twice is
// refused, "#" and ";" start comment lines, and values are taken literally
// (no "%(name)s" interpolation).
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "qferrow/value.h"

namespace qferrow {

// A file that cannot be read as INI text: syntax, a section or key given
// twice, text that is not UTF-8, a file that cannot be read.
class ConfigParseError : public ValueError
{
    using ValueError::ValueError;
};

// Types a setting given as text, first match wins: true for "true", "1", "on",
// "yes", "oui" and false for "false", "0", "off", "no", "non", "none" (any
// case); a text holding a line break gives the sorted words as a fixed
// sequence (Value::tuple); digits with exactly one "." give a decimal number;
// anything else (also "42" and ".") stays text.
Value get_value(const QString& text);

class IniFile
{
public:
    // Keys lower-cased, in file order.
    using Entries = QVector<QPair<QString, QString>>;

    static IniFile parse(const QByteArray& utf8, const QString& file_name = {});
    // ConfigParseError also when the file cannot be opened or read.
    static IniFile read(const QString& path);

    bool has_default() const { return m_has_default; }
    const Entries& defaults() const { return m_defaults; }
    QStringList sections() const; // without DEFAULT
    bool has_section(const QString& name) const;
    // What the section shows: the [DEFAULT] entries, then its own, its own
    // overriding; no value for a section the file lacks ("DEFAULT" gives the
    // defaults alone).
    std::optional<Entries> items(const QString& section) const;
    std::optional<QString> value(const QString& section, const QString& key) const;

    // Sets a key of a section, creating the section (at the end) when missing.
    void set(const QString& section, const QString& key, const QString& value);
    void replace_defaults(const Entries& entries);
    QByteArray to_utf8() const;

private:
    struct Section
    {
        QString name;
        Entries entries;
    };
    Section* find(const QString& name);
    const Section* find(const QString& name) const;

    bool m_has_default = false;
    Entries m_defaults;
    QVector<Section> m_sections;
};

// Whether a file is read only when it belongs to the current user and nobody
// else may write it (the working folder's, which anyone could have put there).
enum class ConfigTrust { Any, OwnedByUser };

struct ConfigPath
{
    QString path;
    ConfigTrust trust = ConfigTrust::Any;
};

struct ConfigPaths
{
    // Beside the executable, in `qmferrow_home`, in the working folder.
    QVector<ConfigPath> files;
    // The home folder's.
    QString default_path;
};

ConfigPaths config_paths(const Options& options = Options::instance());
// The first of config_paths() that is an existing (and, for the working
// folder's, trusted) file, else the default path.
QString get_config_path(const Options& options = Options::instance());
// False when `trust` asks for the user's own file and it is not.
bool is_trusted_config_file(const QString& path, ConfigTrust trust);

// What one config.ini gives for the options.
struct LocalConfig
{
    QString path; // absolute
    QString section; // named by [DEFAULT] `env`
    // Normalised option names and typed values, without `env` and empty values.
    std::vector<std::pair<QString, Value>> values;
};

// Reads one file. No value, after a warning, for a malformed or unreadable
// file, one without [DEFAULT] `env` or one refused by `trust`; no value,
// silently, for a missing file. A ValueError when `env` names a section the
// file lacks.
std::optional<LocalConfig> read_config_file(
    const QString& path, ConfigTrust trust = ConfigTrust::Any);
// Reads one file and applies its values with setter "local", the file's path
// and section as source, errors raised (a key that names no option, a value
// of the wrong kind). Gives the values applied.
std::vector<std::pair<QString, Value>> load_config_file(
    Options& options, const QString& path, ConfigTrust trust = ConfigTrust::Any);

// Writes the entries into the section named by `env` of get_config_path()'s
// file (creating it, its folder, [DEFAULT] `env` = "features" and the section
// as needed) and gives the path written. The file is rewritten whole, keys
// lower-cased; comments are not kept. ConfigParseError for an existing file
// that cannot be read, nothing written; OSError when it cannot be written.
QString save_config(const std::vector<std::pair<QString, Value>>& entries,
    const Options& options = Options::instance());

} // namespace qferrow
