// The notice kinds: what each one carries, built with a fixed clock and,
// as in console mode, without a translation table.
#include <QDateTime>
#include <QDir>

#include <gtest/gtest.h>

#include "qferrow/exceptions.h"
#include "qferrow/notification.h"
#include "qferrow/objects.h"
#include "qferrow/translator.h"
#include "source_dirs.h"

using namespace qferrow;

namespace {

// Handed to build() in place of the current time, in seconds, which makes the uids predictable.
constexpr qint64 NOW = 1700000000;
const QString ACCOUNT = QStringLiteral("acc1");
// Longer than the 70 characters that a shortened name may take, so any text that passes through
// the shortening shows it.
const QString LONG = QString(100, QLatin1Char('n'));
// What short_name makes of LONG: 34 + "…" + 35.
const QString CUT = QString(34, QLatin1Char('n')) + QChar(0x2026) + QString(35, QLatin1Char('n'));

// A null string leaves that name of the pair untouched, whereas an empty one would be assigned.
// Passing {} therefore stands for a side without a name.
DocPair pair_named(const QString& local, const QString& remote)
{
    DocPair pair;
    pair.id = 7;
    if (!local.isNull())
        pair.local_name = local;
    if (!remote.isNull())
        pair.remote_name = remote;
    return pair;
}

// One row of the table: a draft and what must come of it. The keys and values are compared with
// the draft itself; uid, level, flags, action and args with the notification built from it. The
// uid is the complete one, including the time where the kind adds it.
struct Expected
{
    const char* name;
    NoticeDraft draft;
    QString uid;
    const char* level;
    int flags;
    QString title_key;
    QStringList title_values;
    QString description_key;
    QStringList description_values;
    QString action;
    QVariantList args;
};

} // namespace

TEST(NoticeKinds, EachKindCarriesItsUidLevelFlagsTextsAndAction)
{
    // Added to the uid of most kinds, so that two notices of one kind sent at different seconds
    // stay apart. The rows without it are those with bit 2 in their flags (42, 50 and 234), whose
    // uid is the same each time.
    const QString stamp = QStringLiteral("_1700000000");
    // Month, day and hour parts below ten show the zero padding, and a day different from the
    // month shows that the month comes first: 5 March becomes 03/05/2024.
    const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    const QString date = QStringLiteral("03/05/2024 14:07:09");
    // Gives 4 + 100 = 104 characters. The transfer error takes only the last part and leaves it
    // whole, while the opened file shortens the full path to its first 34 characters, "…" and its
    // last 35.
    const QString path = QStringLiteral("/ws/") + LONG;
    // Long names are used on purpose to tell the kinds that shorten (CUT) from those that do not:
    // the forbidden notice keeps LONG whole. The read-only rows cover three cases of the parent:
    // none selects the file text, a named one adds a second value, and an empty one selects the
    // folder text but adds no value. A missing date still fills its place with an empty value.
    const Expected rows[] = {
        { "error", notices::error(ACCOUNT, pair_named({}, LONG)), "ERROR_acc1" + stamp, "danger",
            952, "ERROR", { CUT }, "ERROR_ON_FILE", { CUT }, "show_conflicts_resolution",
            { ACCOUNT } },
        { "lock", notices::lock(LONG, true), "LOCK" + stamp, "info", 808, "AUTOLOCK", {},
            "LOCK_NOTIFICATION_DESCRIPTION", { CUT }, "", {} },
        { "unlock", notices::lock("a.odt", false), "UNLOCK" + stamp, "info", 808, "AUTOLOCK", {},
            "UNLOCK_NOTIFICATION_DESCRIPTION", { "a.odt" }, "", {} },
        { "direct edit lock error", notices::direct_edit_error_lock("lock", LONG, "doc-1"),
            "ERROR" + stamp, "danger", 808, "DIRECT_EDIT_LOCK_ERROR", { CUT },
            "DIRECT_EDIT_LOCK_ERROR_DESCRIPTION", { CUT }, "", {} },
        { "direct edit unlock error", notices::direct_edit_error_lock("unlock", "a.odt", ""),
            "ERROR" + stamp, "danger", 808, "DIRECT_EDIT_UNLOCK_ERROR", { "a.odt" },
            "DIRECT_EDIT_UNLOCK_ERROR_DESCRIPTION", { "a.odt" }, "", {} },
        { "conflict", notices::conflict(ACCOUNT, pair_named(LONG, "remote")),
            "CONFLICT_FILE_acc1" + stamp, "warning", 952, "CONFLICT", { CUT }, "CONFLICT_ON_FILE",
            { CUT }, "show_conflicts_resolution", { ACCOUNT } },
        { "read-only document", notices::read_only(ACCOUNT, LONG, std::nullopt),
            "READONLY_acc1" + stamp, "warning", 48, "READONLY", { CUT }, "READONLY_FILE", { CUT },
            "", {} },
        { "read-only folder", notices::read_only(ACCOUNT, "a.txt", LONG), "READONLY_acc1" + stamp,
            "warning", 48, "READONLY", { "a.txt", CUT }, "READONLY_FOLDER", { "a.txt", CUT }, "",
            {} },
        { "read-only, empty parent", notices::read_only(ACCOUNT, "a.txt", QString()),
            "READONLY_acc1" + stamp, "warning", 48, "READONLY", { "a.txt" }, "READONLY_FOLDER",
            { "a.txt" }, "", {} },
        { "direct edit read-only", notices::direct_edit_read_only(LONG),
            "DIRECT_EDIT_READONLY" + stamp, "warning", 48, "READONLY", { CUT },
            "DIRECT_EDIT_READONLY_FILE", { CUT }, "", {} },
        { "direct edit forbidden", notices::direct_edit_forbidden(LONG, "host", "jdoe"),
            "DIRECT_EDIT_FORBIDDEN" + stamp, "warning", 48, "DIRECT_EDIT_FORBIDDEN_TITLE", {},
            "DIRECT_EDIT_FORBIDDEN_MSG", { LONG, "host", "jdoe" }, "", {} },
        { "direct edit starting", notices::direct_edit_starting("host", LONG),
            "DIRECT_EDIT_SARTING" + stamp, "info", 48, "DIRECT_EDIT_STARTING_TITLE", { "host" },
            "DIRECT_EDIT_STARTING_MSG", { CUT }, "", {} },
        { "delete read-only", notices::delete_read_only(ACCOUNT, LONG),
            "DELETE_READONLY_acc1" + stamp, "warning", 48, "DELETE_READONLY", { CUT },
            "DELETE_READONLY_DOCUMENT", { CUT }, "", {} },
        { "locked", notices::locked(ACCOUNT, LONG, "jdoe", when), "LOCKED_acc1" + stamp, "warning",
            808, "LOCKED", { CUT, "jdoe", date }, "LOCKED_FILE", { CUT, "jdoe", date }, "", {} },
        { "direct edit locked, no date", notices::direct_edit_locked(LONG, "jdoe", QDateTime()),
            "DIRECT_EDIT_LOCKED" + stamp, "warning", 808, "LOCKED", { CUT, "jdoe", "" },
            "DIRECT_EDIT_LOCKED_FILE", { CUT, "jdoe", "" }, "", {} },
        { "direct edit updated", notices::direct_edit_updated(LONG), "DIRECT_EDIT_UPDATED" + stamp,
            "info", 808, "UPDATED", { CUT }, "DIRECT_EDIT_UPDATED_FILE", { CUT }, "", {} },
        { "direct transfer error", notices::direct_transfer_error(path),
            "DIRECT_TRANSFER_ERROR" + stamp, "danger", 40, "Direct Transfer", {},
            "DIRECT_TRANSFER_ERROR", { LONG }, "", {} },
        { "direct transfer end",
            notices::direct_transfer_session_finished(ACCOUNT, "ref-1", "/ws/f"),
            "DIRECT_TRANSFER_SESSION_END" + stamp, "info", 944, "Direct Transfer", {},
            "DIRECT_TRANSFER_SESSION_END", { "/ws/f" }, "open_remote_document",
            { ACCOUNT, "ref-1", "/ws/f" } },
        { "opened file", notices::error_opened_file(path, false), "WINDOWS_ERROR", "danger", 42,
            "WINDOWS_ERROR_TITLE", {}, "WINDOWS_ERROR_OPENED_FILE",
            { "/ws/" + LONG.left(30) + QChar(0x2026) + LONG.right(35), "Quarmo Ferrow" }, "", {} },
        { "opened folder", notices::error_opened_file("/ws", true), "WINDOWS_ERROR", "danger", 42,
            "WINDOWS_ERROR_TITLE", {}, "WINDOWS_ERROR_OPENED_FOLDER", { "/ws", "Quarmo Ferrow" },
            "", {} },
        { "long path", notices::long_path_error("/ws/a"), "LONG_PATH_ERROR", "danger", 50,
            "LONG_PATH_ERROR_TITLE", {}, "LONG_PATH_ERROR_MSG", { "/ws/a" }, "", {} },
        { "invalid credentials", notices::invalid_credential(ACCOUNT), "INVALID_CREDENTIALS_acc1",
            "danger", 234, "AUTH_EXPIRED", {}, "AUTH_UPDATE_ACTION", {}, "web_update_token",
            { ACCOUNT } },
        { "pending task", notices::display_pending_task(ACCOUNT, "task-1", "", "REVIEW_DOCUMENT"),
            "REVIEW_DOCUMENT" + stamp, "info", 944, "Review Document", {}, "REVIEW_DOCUMENT",
            { "" }, "display_pending_task", { ACCOUNT, "task-1", "" } },
        { "concurrent editing", notices::concurrent_editing(LONG, "jdoe"),
            "CONCURRENT_EDITING" + stamp, "warning", 808, "CONCURRENT_EDITING_WARNING", {},
            "CONCURRENT_EDITING_MSG", { CUT, "jdoe" }, "", {} },
    };
    // Fatal, because the texts compared below are the untranslated ones and each row would fail
    // with a table loaded.
    ASSERT_EQ(Translator::singleton(), nullptr) << "console mode: no translation table";
    for (const Expected& row : rows) {
        // Adds the row's name to any failure in the loop, where the line alone would not tell
        // which kind it was.
        SCOPED_TRACE(row.name);
        const NoticeDraft& d = row.draft;
        EXPECT_EQ(d.title_key, row.title_key);
        EXPECT_EQ(d.title_values, row.title_values);
        EXPECT_EQ(d.description_key, row.description_key);
        EXPECT_EQ(d.description_values, row.description_values);

        // Until here only the draft was looked at; build() turns it into the notice, joining the
        // time to the uid and making the texts from the keys.
        const Notification n = d.build(NOW);
        EXPECT_EQ(n.uid, row.uid);
        EXPECT_EQ(n.level, QString::fromLatin1(row.level));
        EXPECT_EQ(n.flags, row.flags);
        EXPECT_EQ(n.action, row.action);
        EXPECT_EQ(n.action_args, row.args);
        // Whether a notice belongs to an account is read from the expected uid. The transfer end
        // and the pending task carry the account only among their arguments, so they must have no
        // engine_uid. A missing one and an empty one compare alike here.
        const bool account_kind = row.uid.contains(QStringLiteral("_acc1"));
        EXPECT_EQ(n.engine_uid.value_or(QString()), account_kind ? ACCOUNT : QString());
        // Without a table the key and its values stand for the text.
        const auto fallback = [](const QString& key, const QStringList& values) {
            // It is the list that is tested, not its texts: the pending task's single empty value
            // gives "REVIEW_DOCUMENT ()", and a kind without values gives the bare key.
            return values.isEmpty() ? key : key + " (" + values.join(", ") + ")";
        };
        EXPECT_EQ(n.description, fallback(row.description_key, row.description_values));
        // A fixed title is the text itself rather than a key, so it must come through build()
        // unchanged.
        if (!d.title_fixed)
            EXPECT_EQ(n.title, fallback(row.title_key, row.title_values));
        else
            EXPECT_EQ(n.title, row.title_key);
    }
}

TEST(NoticeKinds, PairNamesAndRefusedLockActions)
{
    // The local name wins over the remote one. With neither, the list still holds one empty value,
    // so the text's placeholder has something to take.
    EXPECT_EQ(notices::error(ACCOUNT, pair_named("l", "r")).title_values, QStringList { "l" });
    EXPECT_EQ(notices::error(ACCOUNT, pair_named({}, "r")).title_values, QStringList { "r" });
    EXPECT_EQ(notices::error(ACCOUNT, pair_named({}, {})).title_values, QStringList { "" });
    // Only "lock" and "unlock" have texts; another action is refused with an exception instead of
    // giving a notice with an unknown key.
    EXPECT_THROW(notices::direct_edit_error_lock("unlock_orphan", "a", "b"), ValueError);
}

TEST(NoticeKinds, TaskTitlesCapitaliseEachRunOfLetters)
{
    // Anything that is not a letter ends a run, so the apostrophe in "l'avis" and the digit in
    // "étape2b" each make the next letter a capital. The rest of a run is lowered, AVIS becoming
    // Avis, and underscores turn into blanks.
    const std::pair<const char*, const char*> rows[] = {
        { "REVIEW_DOCUMENT", "Review Document" },
        { "l'avis", "L'Avis" },
        { "donner_son_AVIS", "Donner Son Avis" },
        { "étape2b", "Étape2B" },
        { "", "" },
    };
    for (const auto& [text, title] : rows)
        EXPECT_EQ(notices::task_title(QString::fromUtf8(text)), QString::fromUtf8(title)) << text;
    // A task type that is no key is shown as it is.
    const NoticeDraft d = notices::display_pending_task(ACCOUNT, "t", "/p", "Relire le document");
    // The type goes into the uid untouched, blanks and case included, followed by the time.
    EXPECT_EQ(d.build(NOW).uid, "Relire le document_1700000000");
}

TEST(NoticeKinds, EveryKeyIsTranslatedInEachLanguage)
{
    // Kinds that choose between keys appear once for each choice, such as lock and unlock, file
    // and folder, or a parent and none. The list is kept by hand: a new kind or a new key is
    // checked only once it is added here.
    const NoticeDraft drafts[] = {
        notices::error(ACCOUNT, pair_named("a", {})),
        notices::lock("a", true),
        notices::lock("a", false),
        notices::direct_edit_error_lock("lock", "a", ""),
        notices::direct_edit_error_lock("unlock", "a", ""),
        notices::conflict(ACCOUNT, pair_named("a", {})),
        notices::read_only(ACCOUNT, "a", std::nullopt),
        notices::read_only(ACCOUNT, "a", QStringLiteral("p")),
        notices::direct_edit_read_only("a"),
        notices::direct_edit_forbidden("d", "h", "u"),
        notices::direct_edit_starting("h", "a"),
        notices::delete_read_only(ACCOUNT, "a"),
        notices::locked(ACCOUNT, "a", "o", QDateTime()),
        notices::direct_edit_locked("a", "o", QDateTime()),
        notices::direct_edit_updated("a"),
        notices::direct_transfer_error("/a"),
        notices::direct_transfer_session_finished(ACCOUNT, "r", "/p"),
        notices::error_opened_file("/a", false),
        notices::error_opened_file("/a", true),
        notices::long_path_error("/a"),
        notices::invalid_credential(ACCOUNT),
        notices::display_pending_task(ACCOUNT, "t", "/p", "REVIEW_DOCUMENT"),
        notices::concurrent_editing("a", "o"),
    };
    // The macro is a string literal that the compiler joins with "/i18n", so it has to be defined
    // with its quotes.
    Translator translator(QStringLiteral(QFERROW_DATA_DIR "/i18n"));
    for (const QString lang : { "en", "fr" }) {
        translator.set_language(lang);
        for (const NoticeDraft& d : drafts) {
            // The description is always looked up. A fixed title is skipped, since it is plain
            // text that no table has to contain.
            QStringList keys { d.description_key };
            if (!d.title_fixed)
                keys << d.title_key;
            // A text equal to its key counts as missing, so a translation must differ from the key
            // in both languages.
            for (const QString& key : keys)
                EXPECT_NE(translator.get_translation(key), key)
                    << lang.toStdString() << " " << key.toStdString();
        }
        // Values land in their places.
        const Notification n = notices::conflict(ACCOUNT, pair_named("a.txt", {})).build(NOW);
        // Checked again for each language, as the placeholder sits in that language's own
        // sentence. The name must be in the text, and a remaining "%1" would mean that it was not
        // put in its place.
        EXPECT_TRUE(n.description.contains("a.txt")) << n.description.toStdString();
        EXPECT_FALSE(n.description.contains("%1"));
    }
}
