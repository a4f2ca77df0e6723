// Translations: the fallback chain, one-pass filling, language switches, the
// Qt translator hook and lookups from worker threads while the language changes.
#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/translator.h"
#include "qferrow/utils.h"
#include "support/temp_home.h"
#include "source_dirs.h"

using namespace qferrow;
using qferrow::testing::TempHome;

namespace {

// Runs Translator on small language files that SetUp writes to a temporary folder, and the last
// two tests on the translations the program ships. The tests build a local Translator and then
// mostly go through static calls, which reach the newest instance, so the object has to stay in
// scope while they run. Its destructor clears the singleton, which is why a test can start with
// none. Switching language through set() or try_set_language() changes what get(), counted(),
// format_datetime() and Qt's own translate() return afterwards.
class TranslatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // English is the table the others fall back to, so labels found only here show the
        // fallback at work. HELLO has its placeholders in the opposite order in French, which lets
        // a result tell both the language and the position of each value.
        m_home.write("i18n.json", R"({"LANGUAGE": "English", "HELLO": "Hello %1 and %2",
            "ONLY_EN": "English only", "SAME": "SAME", "PLAIN": "No placeholder",
            "ZERO": "[%0]", "DATETIME_FORMAT": "%Y/%m/%d %H-%M-%S",
            "FILES": "%1 files", "FILES_ONE": "%1 file", "ONLY_EN_COUNT": "%1 things",
            "ONLY_EN_COUNT_ONE": "%1 thing"})");
        // PLURAL_ONE replaces the English rule for the singular: with "below_two", 0 and 1.5 take
        // the _ONE form as well as 1.
        m_home.write("i18n-fr.json", R"({"LANGUAGE": "Français", "HELLO": "Bonjour %2 et %1",
            "DATETIME_FORMAT": "%d.%m.%Y", "PLURAL_ONE": "below_two",
            "FILES": "%1 fichiers", "FILES_ONE": "%1 fichier"})");
        // Without a LANGUAGE entry the table can be selected but is left out of languages().
        m_home.write("i18n-de.json", R"({"HELLO": "Hallo %1 und %2"})");
        // The raw string needs its own delimiter j, because the text contains a closing
        // parenthesis followed by a quote, which would end a plain R"( ... )" early.
        m_home.write("i18n-es-ES.json", R"j({"LANGUAGE": "Español (España)"})j");
        m_home.write("i18n-ar.json", R"({"LANGUAGE": "Arabic", "HELLO": "x"})");
        // The Translators built on this folder meet this file too, so a file that does not parse
        // must not stop the others from loading.
        m_home.write("i18n-broken.json", "{ not json");
    }
    QString folder() const { return m_home.path(); }

private:
    TempHome m_home;
};

} // namespace

TEST_F(TranslatorTest, NothingBeforeATranslatorExists)
{
    ASSERT_EQ(Translator::singleton(), nullptr);
    try {
        Translator::get(QStringLiteral("HELLO"));
        // Without this line a get() that returned normally would let the test pass, since the
        // check on the message sits in the handler.
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Translator not initialized");
    }
    EXPECT_THROW(Translator::locale(), RuntimeError);
}

TEST_F(TranslatorTest, FallbackChain)
{
    Translator translator(folder(), QStringLiteral("fr"));
    EXPECT_EQ(Translator::singleton(), &translator);
    EXPECT_EQ(Translator::locale(), "fr");
    // The French text is "Bonjour %2 et %1", so the values go in by number and not by position: 7
    // comes first.
    EXPECT_EQ(Translator::get("HELLO", { "3", "7" }), "Bonjour 7 et 3");
    EXPECT_EQ(Translator::get("ONLY_EN"), "English only");
    // A label found in no table comes back as it is, and its values are ignored.
    EXPECT_EQ(Translator::get("MISSING_LABEL", { "a", "b" }), "MISSING_LABEL");
    // A text identical to its label is not filled in.
    EXPECT_EQ(Translator::get("SAME", { "x" }), "SAME");
}

TEST_F(TranslatorTest, FillingIsOnePass)
{
    Translator translator(folder());
    // A value that looks like a placeholder must stay as text. Chained QString::arg() calls would
    // turn "Hello %1 and %2" into "Hello %2 and %2" and then into "Hello x and x".
    EXPECT_EQ(Translator::get("HELLO", { "%2", "x" }), "Hello %2 and x");
    EXPECT_EQ(Translator::get("HELLO", { "%1%1", "%2" }), "Hello %1%1 and %2");
    EXPECT_EQ(Translator::get("PLAIN", { "x" }), "No placeholder");
    EXPECT_EQ(Translator::get("HELLO"), "Hello %1 and %2");
    // A placeholder with no matching value stays visible, while %0, which can match none because
    // numbering starts at 1, becomes empty.
    EXPECT_EQ(Translator::get("HELLO", { "only one" }), "Hello only one and %2");
    EXPECT_EQ(Translator::get("ZERO", { "x" }), "[]");
}

TEST_F(TranslatorTest, LanguagesAndUnknownCodes)
{
    // An unknown code is handled in three ways: the constructor falls back to English, set()
    // throws ValueError, and try_set_language() returns false. The last two leave the current
    // language as it was.
    Translator translator(folder(), QStringLiteral("xx"));
    EXPECT_EQ(Translator::locale(), "en");
    // "ar" is not loaded; "de" is loaded but has no display name.
    EXPECT_EQ(Translator::languages(),
        (QVector<Translator::Language> {
            { "en", "English" }, { "es-ES", "Español (España)" }, { "fr", "Français" } }));
    Translator::set(QStringLiteral("de"));
    EXPECT_EQ(Translator::get("HELLO", { "a", "b" }), "Hallo a und b");
    try {
        Translator::set(QStringLiteral("ar"));
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown language 'ar'");
    }
    EXPECT_EQ(Translator::locale(), "de");
    EXPECT_FALSE(translator.try_set_language(QStringLiteral("zz")));
    EXPECT_EQ(Translator::locale(), "de");

    // The code is what stands between "i18n-" and ".json"; the bare name means English, and a name
    // of another shape gives no value.
    EXPECT_EQ(Translator::guess_label("i18n.json"), "en");
    EXPECT_EQ(Translator::guess_label("i18n-es-ES.json"), "es-ES");
    EXPECT_EQ(Translator::guess_label("notes.json"), std::nullopt);
}

TEST_F(TranslatorTest, SwitchEmptiesTheCacheAndSignalsOnce)
{
    Translator translator(folder());
    QSignalSpy spy(&translator, &Translator::languageChanged);
    int callbacks = 0;
    Translator::on_change([&] { ++callbacks; });

    // The same label and values are asked for again after the switch, so a cache that was not
    // emptied would answer in English.
    EXPECT_EQ(Translator::get("HELLO", { "1", "2" }), "Hello 1 and 2"); // now cached
    Translator::set(QStringLiteral("fr"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(Translator::get("HELLO", { "1", "2" }), "Bonjour 2 et 1");
    // Choosing the language already in use is not a change and sends no signal.
    Translator::set(QStringLiteral("fr"));
    EXPECT_EQ(spy.count(), 1);
    translator.try_set_language(QStringLiteral("en"));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(Translator::get("HELLO", { "1", "2" }), "Hello 1 and 2");
}

TEST_F(TranslatorTest, QtTranslatorAndDates)
{
    Translator translator(folder(), QStringLiteral("fr"));
    // Constructing the Translator is enough for Qt to find it. Qt passes no values, so the
    // placeholders stay for the caller to fill.
    EXPECT_EQ(QCoreApplication::translate("Main", "HELLO"), "Bonjour %2 et %1");
    EXPECT_EQ(QCoreApplication::translate("Main", "Some plain text"), "Some plain text");
    EXPECT_EQ(translator.property("tr").toString(), "");

    const QDateTime when(QDate(2024, 3, 9), QTime(14, 5, 6));
    // The pattern is the DATETIME_FORMAT of the current language, with day and month padded to two
    // digits: "%d.%m.%Y" gives 09.03.2024.
    EXPECT_EQ(Translator::format_datetime(when), "09.03.2024");
    Translator::set(QStringLiteral("en"));
    EXPECT_EQ(Translator::format_datetime(when), "2024/03/09 14-05-06");
}

// The singular form where the language says it, for the C++ callers and for
// qsTr's count alike; the rule of the table the text comes from.
TEST_F(TranslatorTest, ACountChoosesTheSingularFormByTheLanguagesRule)
{
    // Unlike get(), counted() does not throw without a translator but hands the label back.
    EXPECT_EQ(Translator::counted(QStringLiteral("FILES"), 1), "FILES") << "no translator yet";
    Translator translator(folder());
    // counted() returns the label to look up, not the text. A count shown with decimals is plural
    // in English even at 1, while in French -1 is plural although it is below two. ONLY_EN_COUNT
    // is missing in French, so 0 follows the English rule and stays plural.
    const struct
    {
        const char* language;
        const char* label;
        double count;
        bool with_decimals;
        const char* expected;
    } cases[] = {
        { "en", "FILES", 1, false, "FILES_ONE" },
        { "en", "FILES", 1, true, "FILES" }, // "1.0 files"
        { "en", "FILES", 0, false, "FILES" },
        { "en", "FILES", 1.5, true, "FILES" },
        { "en", "FILES", 2, false, "FILES" },
        { "en", "PLAIN", 1, false, "PLAIN" }, // no singular form
        { "fr", "FILES", 0, false, "FILES_ONE" },
        { "fr", "FILES", 1, true, "FILES_ONE" },
        { "fr", "FILES", 1.5, true, "FILES_ONE" },
        { "fr", "FILES", 2, false, "FILES" },
        { "fr", "FILES", -1, false, "FILES" },
        // Shown in English, with English's rule.
        { "fr", "ONLY_EN_COUNT", 0, false, "ONLY_EN_COUNT" },
        { "fr", "ONLY_EN_COUNT", 1, false, "ONLY_EN_COUNT_ONE" },
    };
    for (const auto& c : cases) {
        Translator::set(QString::fromLatin1(c.language));
        EXPECT_EQ(Translator::counted(QString::fromLatin1(c.label), c.count, c.with_decimals),
            QString::fromLatin1(c.expected))
            << c.language << " " << c.label << " " << c.count;
    }
    // Through Qt the count only picks the form: Qt itself replaces %n, so %1 remains. A call
    // without a count passes -1 and gets the plural.
    Translator::set(QStringLiteral("en"));
    EXPECT_EQ(QCoreApplication::translate("Main", "FILES", nullptr, 1), "%1 file");
    EXPECT_EQ(QCoreApplication::translate("Main", "FILES", nullptr, 0), "%1 files");
    EXPECT_EQ(QCoreApplication::translate("Main", "FILES"), "%1 files");
    Translator::set(QStringLiteral("fr"));
    EXPECT_EQ(QCoreApplication::translate("Main", "FILES", nullptr, 1), "%1 fichier");
    EXPECT_EQ(QCoreApplication::translate("Main", "FILES", nullptr, 3), "%1 fichiers");
}

TEST_F(TranslatorTest, NewestTranslatorIsTheSingleton)
{
    // The older instance is still alive when the newer one goes, yet it does not become the
    // singleton again.
    Translator first(folder(), QStringLiteral("fr"));
    {
        Translator second(folder());
        EXPECT_EQ(Translator::singleton(), &second);
        EXPECT_EQ(Translator::get("HELLO", { "a", "b" }), "Hello a and b");
    }
    // The one that went away leaves no dangling singleton behind.
    EXPECT_EQ(Translator::singleton(), nullptr);
}

TEST_F(TranslatorTest, LookupsFromWorkersWhileTheLanguageChanges)
{
    Translator translator(folder());
    std::atomic<bool> stop { false };
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> workers;
    // The four workers use 50 values each, from 0, 1000, 2000 and 3000 upwards. The 200 distinct
    // texts repeat, so lookups hit the cache as well as fill it.
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop variable changes, and then ends, while the threads still
        // run.
        workers.emplace_back([&, t] {
            int i = 0;
            while (!stop.load()) {
                const QString value = QString::number(t * 1000 + (i++ % 50));
                const QString text = Translator::get("HELLO", { value, "x" });
                // Either language is right at this moment; a mix of the two or an unfilled text
                // counts as wrong.
                if (text != "Hello " + value + " and x" && text != "Bonjour x et " + value)
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        Translator::set(i % 2 ? QStringLiteral("en") : QStringLiteral("fr"));
    // The loop ends on English (i = 199), so this is a real switch, made while the workers still
    // read. Stopping them first would hide a late write of an English text into the emptied cache.
    Translator::set(QStringLiteral("fr"));
    stop = true;
    // Joining comes before the checks below and before the locals the threads refer to are
    // destroyed.
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    // No text of the previous language survived the last switch in the cache.
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) {
            const QString value = QString::number(t * 1000 + i);
            EXPECT_EQ(Translator::get("HELLO", { value, "x" }), "Bonjour x et " + value);
        }
    }
}

TEST(ShippedTranslations, EnglishAndFrenchWithTaskLabels)
{
    Translator translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"));
    const auto languages = Translator::languages();
    EXPECT_TRUE(languages.contains({ "en", "English" }));
    EXPECT_TRUE(languages.contains({ "fr", "Français" }));

    // The first matching rule decides: "task.give_opinion.consolidate" is an opinion, though
    // "consolidate" alone is a review. Unknown directives end at PENDING_TASKS.
    const std::pair<const char*, const char*> tasks[] = {
        { "wf.chooseParticipants", "CHOOSE_PARTICIPANTS" },
        { "pleaseSelect", "CHOOSE_PARTICIPANTS" },
        { "task.give_opinion.consolidate", "GIVE_OPINION" },
        { "wf.AcceptReject", "VALIDATE_DOCUMENT" }, { "consolidate", "CONSOLIDATE_REVIEW" },
        { "updateRequest", "UPDATE_REQUESTED" }, { "something.else", "PENDING_TASKS" },
        { "acceptreject", "PENDING_TASKS" }, // case-sensitive
    };
    for (const auto& [directive, label] : tasks) {
        const QString text = get_task_type(QString::fromUtf8(directive));
        EXPECT_EQ(text, Translator::get(label, { QString() })) << directive;
        // A label missing from the shipped tables would come back unchanged and still pass the
        // comparison above, so this proves that a text exists.
        EXPECT_NE(text, label) << directive;
        EXPECT_FALSE(text.contains('%')) << directive;
    }
    Translator::set(QStringLiteral("fr"));
    EXPECT_EQ(
        get_task_type(QStringLiteral("give_opinion")), QString::fromUtf8("Donner votre avis"));
    // The current time varies, so only the presence of a usable format is checked.
    EXPECT_FALSE(Translator::format_datetime(QDateTime::currentDateTime()).isEmpty());
}

// The widget dialogs' standard buttons speak the chosen language; Qt's other
// texts and the other contexts are looked up as before.
TEST(ShippedTranslations, TheStandardButtonsOfTheWidgetDialogsSpeakTheLanguage)
{
    Translator translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"), QStringLiteral("fr"));
    // "OK" reads the same in French, and "Help" stands for a button text with no translation,
    // which comes back unchanged.
    const std::pair<const char*, const char*> buttons[] = { { "Cancel", "Annuler" },
        { "&Yes", "Oui" }, { "&No", "Non" }, { "Close", "Fermer" }, { "Apply", "Appliquer" },
        { "OK", "OK" }, { "Help", "Help" } };
    for (const auto& [qt_text, french] : buttons)
        EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", qt_text), QString::fromUtf8(french))
            << qt_text;
    // The button texts apply to the QPlatformTheme context only; the same word elsewhere is looked
    // up as a label and not found.
    EXPECT_EQ(QCoreApplication::translate("Main", "Cancel"), QStringLiteral("Cancel"));
    Translator::set(QStringLiteral("en"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}
