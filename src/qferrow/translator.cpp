/*
 * Loads label tables from a folder of JSON files, turns labels into text of the current language,
 * and serves the same tables to Qt's own translation calls. The constructor fills the tables,
 * picks a language, then publishes the object in an atomic pointer that the static helpers go
 * through. A lookup tries the current table, then English, then shows the label itself, and keeps
 * the result in a cache. A mutex guards the current table, language name and generation number,
 * which a language change updates together before it emits languageChanged.
 */
#include "qferrow/translator.h"

#include <cstring>
#include <ctime>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.translator");

// Gives nothing when the file can't be opened or its top level isn't a JSON object, so that the
// caller can skip that language and load the others. Entries whose value isn't a string are
// dropped, and an empty object still gives a valid, empty table.
std::optional<Translator::Table> read_table(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log->warn("Cannot read the translation file {}: {}", path.toStdString(),
            file.errorString().toStdString());
        return std::nullopt;
    }
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (!doc.isObject()) {
        log->warn("Invalid translation file {}: {}", path.toStdString(),
            error.errorString().toStdString());
        return std::nullopt;
    }
    Translator::Table table;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            table.insert(it.key(), it.value().toString());
    }
    return table;
}

} // namespace

// Doesn't own the translator: the constructor sets it and the destructor clears it.
std::atomic<Translator*> Translator::s_singleton { nullptr };

Translator::Translator(const QString& folder, const std::optional<QString>& lang, QObject* parent)
    : QTranslator(parent)
{
    const QDir dir(folder);
    const QStringList files = dir.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        const auto code = guess_label(name);
        if (!code || *code == QLatin1String("ar"))
            continue;
        auto table = read_table(dir.filePath(name));
        if (!table)
            continue;
        // A file without a LANGUAGE entry can still be selected by its code, but languages()
        // doesn't list it.
        if (table->contains(QStringLiteral("LANGUAGE")))
            m_langs.insert(*code, table->value(QStringLiteral("LANGUAGE")));
        m_tables.insert(*code, *table);
    }
    // An "en" table must exist from here on, even an empty one: it is the fallback of lookups, and
    // the retry below relies on it.
    if (!m_tables.contains(QStringLiteral("en"))) {
        log->error("No English translation file in {}: labels are shown as they are",
            folder.toStdString());
        m_tables.insert(QStringLiteral("en"), {});
    }
    m_fallback = m_tables.value(QStringLiteral("en"));

    try {
        set_language(lang.value_or(QStringLiteral("en")));
    } catch (const ValueError&) {
        // Can't throw, since "en" was ensured above.
        set_language(QStringLiteral("en"));
    }

    // Published only once the tables and language are set, so that a thread which finds the
    // pointer doesn't meet half-filled tables.
    s_singleton.store(this);
    auto* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread())
        QCoreApplication::installTranslator(this);
}

Translator::~Translator()
{
    Translator* self = this;
    // Clears the pointer only if it still names this object; a translator created later stays in
    // place.
    s_singleton.compare_exchange_strong(self, nullptr);
}

Translator& Translator::instance()
{
    Translator* current = s_singleton.load();
    if (!current)
        throw RuntimeError(QStringLiteral("Translator not initialized"));
    return *current;
}

Translator* Translator::singleton()
{
    return s_singleton.load();
}

// The language code comes from the file name: "i18n.json" gives "en", "i18n-fr.json" gives "fr",
// while "i18n-.json" and other names give nothing.
std::optional<QString> Translator::guess_label(const QString& filename)
{
    if (!filename.endsWith(QLatin1String(".json")))
        return std::nullopt;
    const QString base = filename.left(filename.size() - 5);
    if (base == QLatin1String("i18n"))
        return QStringLiteral("en");
    if (base.startsWith(QLatin1String("i18n-")) && base.size() > 5)
        return base.mid(5);
    return std::nullopt;
}

QString Translator::get(const QString& label, const QStringList& values)
{
    return instance().get_translation(label, values);
}

// Unlike get(), doesn't throw before a translator exists: the label comes back unchanged. The
// result is a label still to be translated, not a text.
QString Translator::counted(const QString& label, double count, bool with_decimals)
{
    const Translator* current = s_singleton.load();
    return current ? current->counted_label(label, count, with_decimals) : label;
}

void Translator::set(const QString& lang)
{
    instance().set_language(lang);
}

QString Translator::locale()
{
    return instance().current_language();
}

QVector<Translator::Language> Translator::languages()
{
    const Translator& self = instance();
    QVector<Language> out;
    for (auto it = self.m_langs.begin(); it != self.m_langs.end(); ++it)
        out.append({ it.key(), it.value() });
    return out;
}

// With no context object given, the callable runs in the thread that changes the language, and
// stays connected until it is disconnected or the translator is destroyed.
QMetaObject::Connection Translator::on_change(const std::function<void()>& callable)
{
    return QObject::connect(&instance(), &Translator::languageChanged, callable);
}

QString Translator::format_datetime(const QDateTime& date)
{
    const QByteArray format = get(QStringLiteral("DATETIME_FORMAT")).toUtf8();
    std::tm fields {};
    fields.tm_year = date.date().year() - 1900;
    fields.tm_mon = date.date().month() - 1;
    fields.tm_mday = date.date().day();
    fields.tm_hour = date.time().hour();
    fields.tm_min = date.time().minute();
    fields.tm_sec = date.time().second();
    // Qt counts Monday 1 to Sunday 7, std::tm Sunday 0 to Saturday 6: 7 % 7 makes Sunday 0 and the
    // other days keep their number.
    fields.tm_wday = date.date().dayOfWeek() % 7;
    fields.tm_yday = date.date().dayOfYear() - 1;
    fields.tm_isdst = -1;
    char buffer[256];
    // A result that doesn't fit in the buffer gives size 0, hence an empty text.
    const std::size_t size = std::strftime(buffer, sizeof buffer, format.constData(), &fields);
    return QString::fromLocal8Bit(buffer, static_cast<int>(size));
}

QString Translator::current_language() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_current_language;
}

QString Translator::tokenize(const QString& text, const QStringList& values)
{
    if (values.isEmpty())
        return text;
    // One pass over the text: a value holding "%2" is copied, never read again.
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Takes all the ASCII digits after the percent sign, so "%12" is value 12, not value 1
        // followed by "2". A lone "%", as in "100%", is copied.
        int end = i + 1;
        while (c == QLatin1Char('%') && end < text.size() && text.at(end).isDigit()
            && text.at(end).unicode() < 128)
            ++end;
        if (end == i + 1) {
            out += c;
            continue;
        }
        bool ok = false;
        const int number = text.mid(i + 1, end - i - 1).toInt(&ok);
        // %0 is an empty text; a number past the values given is left as written.
        if (ok && number >= 1 && number <= values.size())
            out += values.at(number - 1);
        else if (!ok || number != 0)
            out += text.mid(i, end - i);
        // The loop's own increment then lands on the first character after the digits.
        i = end - 1;
    }
    return out;
}

QString Translator::get_translation(const QString& label, const QStringList& values) const
{
    // The cache key is the label followed by its values, so each set of values has its own entry.
    QStringList key = values;
    key.prepend(label);
    if (auto hit = m_cache.get(key))
        return *hit;

    Table current;
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        current = m_current;
        generation = m_generation;
    }
    QString text = current.value(label, m_fallback.value(label, label));
    // A text equal to its label, as for an unknown label, is returned without filling in values.
    text = text == label ? label : tokenize(text, values);

    std::lock_guard<std::mutex> guard(m_mutex);
    // A language change since the lookup began: the text is of the old language.
    if (generation == m_generation)
        m_cache.put(key, text);
    return text;
}

QString Translator::counted_label(const QString& label, double count, bool with_decimals) const
{
    Table current;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        current = m_current;
    }
    // The rule of the table the text will come from: a language that lacks
    // the label shows English, with English's rule.
    const Table& table = current.contains(label) ? current : m_fallback;
    const QString one = label + QStringLiteral("_ONE");
    if (!table.contains(one))
        return label;
    const QString rule = table.value(QStringLiteral("PLURAL_ONE"), QStringLiteral("one"));
    // With "below_two", 0 and 1.5 are singular and 2 is plural. Otherwise only exactly 1 is
    // singular, and not when shown with decimals, as in "1.0".
    const bool singular = rule == QLatin1String("below_two") ? count >= 0 && count < 2
                                                              : count == 1 && !with_decimals;
    return singular ? one : label;
}

void Translator::set_language(const QString& lang)
{
    // Checked before anything is changed, so an unknown language leaves the current one in force.
    if (!m_tables.contains(lang))
        throw ValueError(QStringLiteral("Unknown language %1").arg(repr(lang)));
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_current = m_tables.value(lang);
        if (lang != m_current_language) {
            m_current_language = lang;
            // Tells a lookup already under way that its text is outdated and must not enter the
            // cleared cache.
            ++m_generation;
            m_cache.clear();
            changed = true;
        }
    }
    // Emitted after the mutex is released: a listener that fetches a label takes the same
    // non-recursive mutex and would otherwise deadlock.
    if (changed)
        Q_EMIT languageChanged();
}

bool Translator::try_set_language(const QString& lang)
{
    try {
        set_language(lang);
        return true;
    } catch (const ValueError& error) {
        log->warn("{}", error.what());
        return false;
    }
}

// Qt calls this for installed translators. A negative `n` means no count; from 0 up, the singular
// or plural label is chosen first. Standard buttons are mapped to labels, so "&Yes" looks up
// "YES"; one missing from the list is looked up by its own text.
QString Translator::translate(
    const char* context, const char* source_text, const char* disambiguation, int n) const
{
    Q_UNUSED(disambiguation);
    if (!source_text)
        return {};
    // The widget dialogs' standard buttons ask Qt for their texts: they take
    // ours, so that no English word is left in another language's dialog.
    if (context && std::strcmp(context, "QPlatformTheme") == 0) {
        static const std::pair<const char*, const char*> buttons[] = { { "Cancel", "CANCEL" },
            { "&Yes", "YES" }, { "&No", "NO" }, { "Close", "CLOSE" }, { "Apply", "APPLY" } };
        for (const auto& [qt_text, key] : buttons) {
            if (std::strcmp(source_text, qt_text) == 0)
                return get_translation(QString::fromLatin1(key));
        }
    }
    const QString label = QString::fromUtf8(source_text);
    return get_translation(n >= 0 ? counted_label(label, n) : label);
}

} // namespace qferrow
