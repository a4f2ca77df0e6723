/*
 * Parses INI text into ordered sections, reads an application's settings out of such files into
 * the options table, and writes changed settings back. In a file, the `env` entry of [DEFAULT]
 * names the one section whose entries count, and [DEFAULT] supplies what that section leaves out.
 * Loading runs from the opened file through the parser to a list of normalised names and typed
 * values, which is handed to the options and returned. Saving picks one of the candidate paths,
 * parses what is there, changes the chosen section and replaces the file as a whole. A malformed
 * file is logged and skipped when loading, but stops a save with an exception.
 */
#include "qferrow/config_file.h"

#include <cerrno>

#include <QCache>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include "qferrow/logger.h"
#include "qferrow/repr.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.config_file");

// The entry of [DEFAULT] whose value is the name of the section to read or change.
constexpr char ENV_KEY[] = "env";
constexpr char DEFAULT_SECTION[] = "DEFAULT";
// The section that a save names in `env` when the file has no `env` yet.
constexpr char FEATURES_SECTION[] = "features";

// The tests run in order: the words for yes and no first, so "1" and "0" become booleans, then
// text of several lines, then decimals. Whatever matches none stays text, such as "10" or "-1.5",
// since the pattern takes neither a sign nor a number without a dot.
Value type_text(const QString& text)
{
    const QString lower = text.toLower();
    static const QSet<QString> yes { QStringLiteral("true"), QStringLiteral("1"),
        QStringLiteral("on"), QStringLiteral("yes"), QStringLiteral("oui") };
    static const QSet<QString> no { QStringLiteral("false"), QStringLiteral("0"),
        QStringLiteral("off"), QStringLiteral("no"), QStringLiteral("non"),
        QStringLiteral("none") };
    if (yes.contains(lower))
        return true;
    if (no.contains(lower))
        return false;
    // Only a line break makes a list, but the split is on any white space: "b\na c" gives the
    // sorted tuple (a, b, c).
    if (text.contains(QLatin1Char('\n'))) {
        static const QRegularExpression blanks(QStringLiteral("\\s+"));
        QStringList words = text.split(blanks, Qt::SkipEmptyParts);
        words.sort();
        return Value::tuple(words);
    }
    // Digits may be missing on one side of the dot: ".5" gives 0.5 and "5." gives 5.0.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]*\\.[0-9]*$"));
    // A lone "." writes no number and stays text.
    if (text.size() > 1 && decimal.match(text).hasMatch())
        return text.toDouble();
    return text;
}

// Decoding replaces invalid bytes with U+FFFD, so bytes that were not valid UTF-8 come back
// different when encoded again.
bool is_utf8(const QByteArray& data)
{
    return QString::fromUtf8(data).toUtf8() == data;
}

[[noreturn]] void syntax_error(const QString& file_name, int line, const QString& what)
{
    throw ConfigParseError(
        QStringLiteral("While reading from %1 [line %2]: %3")
            .arg(repr(file_name.isEmpty() ? QStringLiteral("<string>") : file_name))
            .arg(line)
            .arg(what));
}

} // namespace

Value get_value(const QString& text)
{
    // Read for every setting of every file at start: the last few are kept.
    static QMutex mutex;
    static QCache<QString, Value> cache(32);
    // Held for the lookup as well as the insertion: QCache is not thread-safe, and object() also
    // updates the order of recent use.
    QMutexLocker locker(&mutex);
    if (const Value* cached = cache.object(text))
        return *cached;
    const Value typed = type_text(text);
    // The cache owns the new object and may delete it on a later insertion, so callers get a copy
    // and never the pointer.
    cache.insert(text, new Value(typed));
    return typed;
}

// ------------------------------------------------------------------- IniFile

IniFile IniFile::parse(const QByteArray& utf8, const QString& file_name)
{
    if (!is_utf8(utf8))
        throw ConfigParseError(
            QStringLiteral("%1 is not UTF-8 text")
                .arg(repr(file_name.isEmpty() ? QStringLiteral("<string>") : file_name)));
    QString text = QString::fromUtf8(utf8);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);

    IniFile ini;
    Entries* section = nullptr;
    QString section_name;
    QSet<QString> seen_sections;
    // Emptied at each section header, so a key may recur in another section but not twice in the
    // same one.
    QSet<QString> seen_keys;
    // The value being read: where it goes, its lines, the indentation of its key.
    int value_index = -1;
    QStringList value_lines;
    int key_indent = 0;

    // Stores the collected lines in the entry that was opened for them, without the blank lines at
    // the end. It must run before `section` is pointed elsewhere, because value_index counts
    // within the current section; with no value open it stores nothing.
    auto finish_value = [&]() {
        if (value_index >= 0) {
            while (!value_lines.isEmpty() && value_lines.last().isEmpty())
                value_lines.removeLast();
            (*section)[value_index].second = value_lines.join(QLatin1Char('\n'));
        }
        value_index = -1;
        value_lines.clear();
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int number = 1; number <= lines.size(); ++number) {
        QString line = lines[number - 1];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString stripped = line.trimmed();
        // Comment lines are skipped before the indentation is looked at, so one in the middle of a
        // continued value does not end it. A "#" or ";" further along a line is part of the value.
        if (stripped.startsWith(QLatin1Char('#')) || stripped.startsWith(QLatin1Char(';')))
            continue;
        // A blank line does not end a value either: it is kept in case an indented line follows,
        // and finish_value drops it otherwise.
        if (stripped.isEmpty()) {
            if (value_index >= 0)
                value_lines << QString();
            continue;
        }
        int indent = 0;
        while (indent < line.size() && line[indent].isSpace())
            ++indent;
        // Deeper indentation than the key's continues the value, whatever the line looks like:
        // after "a = 1", the line "  b = 2" makes the value of a "1\nb = 2". Right after a section
        // header no value is open, so an indented key there is read as a key.
        if (value_index >= 0 && indent > key_indent) {
            value_lines << stripped;
            continue;
        }
        finish_value();

        if (stripped.startsWith(QLatin1Char('['))) {
            // The length test refuses "[]", a section without a name.
            if (!stripped.endsWith(QLatin1Char(']')) || stripped.size() < 3)
                syntax_error(file_name, number, repr(line));
            section_name = stripped.mid(1, stripped.size() - 2);
            if (seen_sections.contains(section_name))
                syntax_error(file_name, number,
                    QStringLiteral("section %1 already exists").arg(repr(section_name)));
            seen_sections.insert(section_name);
            seen_keys.clear();
            if (section_name == QLatin1String(DEFAULT_SECTION)) {
                ini.m_has_default = true;
                section = &ini.m_defaults;
            } else {
                // Growing m_sections may move its elements, so `section` is taken again from the
                // new last one and no older pointer into the list is used after this.
                ini.m_sections.push_back({ section_name, {} });
                section = &ini.m_sections.last().entries;
            }
            continue;
        }
        if (!section)
            syntax_error(file_name, number, QStringLiteral("File contains no section headers."));
        static const QRegularExpression delimiter(QStringLiteral("[=:]"));
        // The first of the two delimiters splits the line, so "a:b=c" is key "a" with value "b=c".
        // A line without a delimiter, or with nothing before it, ends up with an empty key and is
        // refused below.
        const int at = stripped.indexOf(delimiter);
        const QString key = at < 0 ? QString() : stripped.left(at).trimmed().toLower();
        if (key.isEmpty())
            syntax_error(file_name, number, repr(line));
        if (seen_keys.contains(key))
            syntax_error(file_name, number,
                QStringLiteral("option %1 in section %2 already exists")
                    .arg(repr(key), repr(section_name)));
        seen_keys.insert(key);
        // The entry gets an empty value for now; finish_value fills it once a line shows that the
        // value is over.
        section->push_back({ key, QString() });
        value_index = section->size() - 1;
        value_lines = QStringList { stripped.mid(at + 1).trimmed() };
        key_indent = indent;
    }
    finish_value();
    return ini;
}

IniFile IniFile::read(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigParseError(
            QStringLiteral("Cannot read %1: %2").arg(repr(path), file.errorString()));
    const QByteArray data = file.readAll();
    // readAll() has no failure result of its own, so a read that broke off shows only in the
    // file's error state.
    if (file.error() != QFileDevice::NoError)
        throw ConfigParseError(
            QStringLiteral("Cannot read %1: %2").arg(repr(path), file.errorString()));
    return parse(data, path);
}

// In file order; [DEFAULT] is held apart and is not listed.
QStringList IniFile::sections() const
{
    QStringList names;
    for (const Section& s : m_sections)
        names << s.name;
    return names;
}

// Names are compared exactly, case included. The pointer holds only until a section is added.
IniFile::Section* IniFile::find(const QString& name)
{
    for (Section& s : m_sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find(const QString& name) const
{
    for (const Section& s : m_sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool IniFile::has_section(const QString& name) const
{
    return name == QLatin1String(DEFAULT_SECTION) ? m_has_default : find(name) != nullptr;
}

// The defaults come first, and the section's own entries replace them in place or are added after
// them. With x=1 and y=2 in [DEFAULT] and y=3 and z=4 in the section, the result is x=1, y=3, z=4.
// An unknown section gives nullopt, even when there are defaults.
std::optional<IniFile::Entries> IniFile::items(const QString& section) const
{
    if (section == QLatin1String(DEFAULT_SECTION))
        return m_defaults;
    const Section* own = find(section);
    if (!own)
        return std::nullopt;
    Entries merged = m_defaults;
    for (const auto& entry : own->entries) {
        auto it = std::find_if(merged.begin(), merged.end(),
            [&entry](const auto& existing) { return existing.first == entry.first; });
        if (it != merged.end())
            it->second = entry.second;
        else
            merged.push_back(entry);
    }
    return merged;
}

// Looks through the merged entries, so a key missing from the section is answered from [DEFAULT].
// The key is lowered because entries are stored under lower-case names.
std::optional<QString> IniFile::value(const QString& section, const QString& key) const
{
    const auto entries = items(section);
    if (!entries)
        return std::nullopt;
    const QString lower = key.toLower();
    for (const auto& entry : *entries)
        if (entry.first == lower)
            return entry.second;
    return std::nullopt;
}

// Changes the named section alone: a key that so far came from [DEFAULT] gets an entry of its own
// there, and the default stays. A missing section is created, and an existing key keeps its
// position.
void IniFile::set(const QString& section, const QString& key, const QString& value)
{
    Entries* entries = nullptr;
    if (section == QLatin1String(DEFAULT_SECTION)) {
        m_has_default = true;
        entries = &m_defaults;
    } else {
        Section* existing = find(section);
        if (!existing) {
            m_sections.push_back({ section, {} });
            existing = &m_sections.last();
        }
        entries = &existing->entries;
    }
    const QString lower = key.toLower();
    for (auto& entry : *entries) {
        if (entry.first == lower) {
            entry.second = value;
            return;
        }
    }
    entries->push_back({ lower, value });
}

// Drops every earlier entry of [DEFAULT], unlike set(), which changes one.
void IniFile::replace_defaults(const Entries& entries)
{
    m_has_default = true;
    m_defaults = entries;
}

// Writes [DEFAULT] first, then the sections in their stored order. Comment lines are not kept by
// the parser, so none are written.
QByteArray IniFile::to_utf8() const
{
    QString out;
    auto write = [&out](const QString& name, const Entries& entries) {
        out += QLatin1Char('[') + name + QStringLiteral("]\n");
        for (const auto& [key, value] : entries) {
            // Every line after the first is indented, which continues the value.
            QString line = key + QStringLiteral(" = ")
                + QString(value).replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
            // Takes the blanks off each line end, so an empty value is written as "key =" and an
            // empty line inside a value loses its tab. The parser still counts that line as part
            // of the value if an indented one follows.
            static const QRegularExpression trailing(QStringLiteral("[ \t]+(?=\n|$)"));
            out += line.remove(trailing) + QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    };
    if (m_has_default)
        write(QString::fromLatin1(DEFAULT_SECTION), m_defaults);
    for (const Section& s : m_sections)
        write(s.name, s.entries);
    return out.toUtf8();
}

// ------------------------------------------------------------------- where the files lie

bool is_trusted_config_file(const QString& path, ConfigTrust trust)
{
    if (trust == ConfigTrust::Any)
        return true;
#ifdef _WIN32
    Q_UNUSED(path);
    return true;
#else
    struct stat info
    {
    };
    // A file that cannot be examined is refused. stat() follows symbolic links, so the owner and
    // mode are those of the file linked to.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // The owner must be the effective user, and neither group nor others may have write
    // permission: mode 0644 passes, 0664 does not.
    return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

ConfigPaths config_paths(const Options& options)
{
    const QString name = QStringLiteral("config.ini");
    const QString home_file
        = QDir(options.get_text(QStringLiteral("qmferrow_home"))).filePath(name);
    ConfigPaths paths;
    // The order matters to get_config_path, which takes the first usable file. Only the one in the
    // working folder, which depends on where the program was started, has to belong to the user.
    paths.files = {
        { QDir(options.executable_dir()).filePath(name), ConfigTrust::Any },
        { home_file, ConfigTrust::Any },
        { QDir::current().absoluteFilePath(name), ConfigTrust::OwnedByUser },
    };
    // Returned when none of the files qualifies, so a first save creates the file in the home
    // folder.
    paths.default_path = home_file;
    return paths;
}

QString get_config_path(const Options& options)
{
    const ConfigPaths paths = config_paths(options);
    for (const ConfigPath& file : paths.files)
        if (QFileInfo(file.path).isFile() && is_trusted_config_file(file.path, file.trust))
            return file.path;
    return paths.default_path;
}

// ------------------------------------------------------------------- reading

std::optional<LocalConfig> read_config_file(const QString& path, ConfigTrust trust)
{
    // A missing, unreadable, malformed or refused file gives nullopt, and the caller goes on
    // without it. Only an `env` naming a section that does not exist raises out of this function.
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    LocalConfig config;
    config.path = info.absoluteFilePath();
    log->info("{}",
        QStringLiteral("Reading local configuration file %1 ...")
            .arg(repr(config.path))
            .toStdString());

    IniFile ini;
    // The errors thrown for opening and reading are caught here along with those of the parser, so
    // each of them ends in the same warning.
    try {
        QFile file(config.path);
        if (!file.open(QIODevice::ReadOnly))
            throw ConfigParseError(
                QStringLiteral("Cannot read %1: %2").arg(repr(config.path), file.errorString()));
#ifndef _WIN32
        // Judged on the opened file, so it cannot be swapped after the check.
        if (trust == ConfigTrust::OwnedByUser) {
            struct stat st
            {
            };
            if (::fstat(file.handle(), &st) != 0 || st.st_uid != ::geteuid()
                || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
                log->warn("{}",
                    QStringLiteral("Skipped %1: a configuration file of the working folder is "
                                   "read only when it belongs to the current user and nobody "
                                   "else may write it")
                        .arg(repr(config.path))
                        .toStdString());
                return std::nullopt;
            }
        }
#else
        Q_UNUSED(trust);
#endif
        const QByteArray data = file.readAll();
        if (file.error() != QFileDevice::NoError)
            throw ConfigParseError(
                QStringLiteral("Cannot read %1: %2").arg(repr(config.path), file.errorString()));
        ini = IniFile::parse(data, config.path);
    } catch (const ConfigParseError& error) {
        log->warn("Skipped malformed file\n{}", error.what());
        return std::nullopt;
    }

    const auto env = ini.value(QString::fromLatin1(DEFAULT_SECTION), QString::fromLatin1(ENV_KEY));
    if (!ini.has_default() || !env) {
        log->warn("The [DEFAULT] section is not present, skipping the file");
        return std::nullopt;
    }
    config.section = *env;
    // These are the merged entries, so other settings in [DEFAULT] are read too unless the chosen
    // section overrides them.
    const auto entries = ini.items(config.section);
    if (!entries)
        throw ValueError(QStringLiteral("No section %1 in %2, which [DEFAULT] env names")
                             .arg(repr(config.section), repr(config.path)));
    // The parser compares keys as they are written, so two spellings of one option get past it and
    // are caught only after normalising.
    QSet<QString> names;
    for (const auto& [key, text] : *entries) {
        // `env` only selects the section and is no option. An entry without text is passed over
        // before the duplicate check, so it neither sets its option nor clashes with another
        // spelling.
        if (key == QLatin1String(ENV_KEY) || text.isEmpty())
            continue;
        const QString name = normalize_option_name(key);
        // "feature.s3" and "feature_s3" are one option: given twice.
        if (names.contains(name)) {
            log->warn("Skipped malformed file\n{}",
                QStringLiteral("While reading from %1: option %2 in section %3 already exists")
                    .arg(repr(config.path), repr(name), repr(config.section))
                    .toStdString());
            // The whole file is dropped, including the values already collected, rather than one
            // of the two spellings being preferred.
            return std::nullopt;
        }
        names.insert(name);
        config.values.emplace_back(name, Value::from_text(text));
    }
    return config;
}

std::vector<std::pair<QString, Value>> load_config_file(
    Options& options, const QString& path, ConfigTrust trust)
{
    const auto config = read_config_file(path, trust);
    // An empty result means that nothing was applied to the options, whether the file was skipped
    // or had no values.
    if (!config || config->values.empty())
        return {};
    options.update(
        config->values, Setter::Local, Options::Source::from_file(config->path, config->section));
    return config->values;
}

// ------------------------------------------------------------------- writing

QString save_config(const std::vector<std::pair<QString, Value>>& entries, const Options& options)
{
    const QString target = get_config_path(options);
    IniFile ini;
    // A malformed or unreadable file raises here, before anything is written, so its contents stay
    // as they are.
    if (QFileInfo::exists(target))
        ini = IniFile::read(target);
    // Makes sure that `env` exists, which the dereference below relies on. A new file starts with
    // "env = features" in [DEFAULT]; a [DEFAULT] without `env` is replaced by that single entry.
    if (!ini.has_default()
        || !ini.value(QString::fromLatin1(DEFAULT_SECTION), QString::fromLatin1(ENV_KEY)))
        ini.replace_defaults(
            { { QString::fromLatin1(ENV_KEY), QString::fromLatin1(FEATURES_SECTION) } });
    const QString section
        = *ini.value(QString::fromLatin1(DEFAULT_SECTION), QString::fromLatin1(ENV_KEY));
    // set() creates the section that `env` names if the file lacks it; without it, reading the
    // file back would raise ValueError.
    for (const auto& [key, value] : entries)
        ini.set(section, key, value.to_config_text());

    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder))
        throw OSError(EACCES, QStringLiteral("Cannot create the folder"), folder);
    // Written aside and renamed over, so a crash never leaves half a file.
    QSaveFile file(target);
    // The order of the tests matters: commit() runs only after a successful write. On any failure
    // the temporary file is discarded and the target keeps its old contents.
    if (!file.open(QIODevice::WriteOnly) || file.write(ini.to_utf8()) < 0 || !file.commit()) {
        // Qt reports its own error kinds, so they are reduced to two errno values: EACCES for
        // missing permission and EIO for the rest.
        const int errnum = file.error() == QFileDevice::PermissionsError ? EACCES : EIO;
        throw OSError(errnum, file.errorString(), target);
    }
    return target;
}

} // namespace qferrow
