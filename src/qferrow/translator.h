// The process-wide translation table. Every text shown to the user is a label
// ("DIRECT_EDIT_NOT_FOUND") looked up at display time in the current language,
// then in English, else shown as is, with "%1".."%n" filled in. It is also the
// application's Qt translator, so the Qt Quick texts go through the same lookup.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QTranslator>
#include <QVector>

#include "qferrow/lru_cache.h"

namespace qferrow {

class Translator : public QTranslator
{
    Q_OBJECT
    // Always empty; bound texts append it so that they are looked up again
    // when the language changes.
    Q_PROPERTY(QString tr READ tr_property NOTIFY languageChanged)

public:
    using Table = QHash<QString, QString>;
    using Language = std::pair<QString, QString>; // (code, display name)

    // Loads every "i18n*.json" of `folder`, sets `lang` (English when it is not
    // loaded), installs itself as the application's translator when a Qt
    // application exists and becomes the singleton.
    explicit Translator(const QString& folder, const std::optional<QString>& lang = std::nullopt,
        QObject* parent = nullptr);
    ~Translator() override;

    // ---- through the singleton; RuntimeError "Translator not initialized" before one exists
    static QString get(const QString& label, const QStringList& values = {});
    // The label of a text about `count` things: "<label>_ONE" where the
    // language says the singular ("PLURAL_ONE": "one" for exactly 1, the
    // default, written without decimals; "below_two" for 0 up to 2, as
    // French) and has that form. The label itself before a translator exists.
    static QString counted(const QString& label, double count, bool with_decimals = false);
    static void set(const QString& lang);
    static QString locale();
    static QVector<Language> languages();
    static QMetaObject::Connection on_change(const std::function<void()>& callable);
    // The date written with the translated "DATETIME_FORMAT" (strftime notation).
    static QString format_datetime(const QDateTime& date);
    static Translator* singleton();

    // The language code of a translation file name: "i18n.json" is "en",
    // "i18n-<code>.json" is <code>; none for other names.
    static std::optional<QString> guess_label(const QString& filename);

    QString get_translation(const QString& label, const QStringList& values = {}) const;
    QString counted_label(const QString& label, double count, bool with_decimals = false) const;
    QString current_language() const;

    // QTranslator; a count (qsTr's third argument) chooses the label's form.
    QString translate(const char* context, const char* source_text,
        const char* disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }

    QString tr_property() const { return {}; }

    // ValueError "Unknown language {lang!r}" for a code that is not loaded;
    // the language stays as it was.
    void set_language(const QString& lang);

public Q_SLOTS:
    // set_language for the user interface: an unknown code is logged, never thrown into Qt.
    bool try_set_language(const QString& lang);

Q_SIGNALS:
    void languageChanged();

private:
    static Translator& instance();
    static QString tokenize(const QString& text, const QStringList& values);

    QMap<QString, Table> m_tables; // every loaded language
    QMap<QString, QString> m_langs; // code -> display name, for those that have "LANGUAGE"
    Table m_fallback; // English

    mutable std::mutex m_mutex; // guards the three below against worker-thread lookups
    Table m_current;
    QString m_current_language;
    quint64 m_generation = 0; // bumped on every language change

    // (label, values...) -> finished text; bounded, emptied on a language change.
    mutable LruCache<QStringList, QString> m_cache { 4096 };

    static std::atomic<Translator*> s_singleton;
};

} // namespace qferrow
