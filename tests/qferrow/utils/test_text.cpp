// Text, numbers, dates and ids: the helpers whose rules are tables.
#include <QDateTime>
#include <gtest/gtest.h>

#include <zlib.h>

#include "qferrow/exceptions.h"
#include "qferrow/path_utils.h"
#include "qferrow/utils.h"

using namespace qferrow;

namespace {

// The system is part of each row, so the rules of all three are checked on whichever one runs the
// tests.
struct SafeNameCase
{
    const char* name;
    OsKind os;
    // The result when "-" is the replacement.
    const char* expected;
};

} // namespace

TEST(SafeFilename, ReplacesWhatEachSystemForbids)
{
    // In these rows "|", "/", "\" and control characters are replaced wherever they occur, ":" on
    // Mac and Windows, and the remaining punctuation on Windows only. For "name:. . " the trailing
    // ". . " goes first, then the colon turns into "-", which gives "name-".
    const SafeNameCase cases[] = {
        { "a:b", OsKind::Mac, "a-b" },
        { "a:b", OsKind::Windows, "a-b" },
        { "a:b", OsKind::Linux, "a:b" },
        { "a|b", OsKind::Mac, "a-b" },
        { "a|b", OsKind::Windows, "a-b" },
        { "a|b", OsKind::Linux, "a-b" },
        { "x/y\\z", OsKind::Linux, "x-y-z" },
        { "x/y\\z", OsKind::Mac, "x-y-z" },
        { "a?b*c\"d<e>f", OsKind::Windows, "a-b-c-d-e-f" },
        { "a?b*c\"d<e>f", OsKind::Linux, "a?b*c\"d<e>f" },
        // Trailing blanks and dots go before any replacement, on Windows only.
        { "name:. . ", OsKind::Windows, "name-" },
        { "name. ", OsKind::Linux, "name. " },
        { "...", OsKind::Linux, "..." },
        { "plain name.txt", OsKind::Windows, "plain name.txt" },
        // Control characters never reach a path.
        { "tab\there", OsKind::Linux, "tab-here" },
        { "del\x7f", OsKind::Mac, "del-" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(safe_filename(QString::fromUtf8(c.name), QStringLiteral("-"), c.os), c.expected)
            << c.name << " os " << static_cast<int>(c.os);

    // A NUL would end the text of a const char table row, so this name is put together from QChar
    // values.
    const QString with_nul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    EXPECT_EQ(safe_filename(with_nul, QStringLiteral("-"), OsKind::Linux), "a-b");
    EXPECT_EQ(safe_filename(QStringLiteral("a|b:c"), QStringLiteral("_"), OsKind::Mac), "a_b_c");
    // The replacement may be longer than one character, so the result can be longer than the name.
    EXPECT_EQ(safe_filename(QStringLiteral("a|b"), QStringLiteral("--"), OsKind::Linux), "a--b");
}

TEST(SafeFilename, RefusesNamesThatLeaveTheirFolder)
{
    // The Windows rows with only dots and blanks are stripped to nothing, which is why "..." is
    // refused there but was accepted for Linux above. Elsewhere only the empty name, "." and ".."
    // are refused.
    const std::pair<const char*, OsKind> refused[] = {
        { "", OsKind::Linux },
        { ".", OsKind::Linux },
        { "..", OsKind::Mac },
        { "...", OsKind::Windows },
        { " . ", OsKind::Windows },
        { "..", OsKind::Windows },
    };
    for (const auto& [name, os] : refused)
        EXPECT_THROW(safe_filename(QString::fromUtf8(name), QStringLiteral("-"), os), ValueError)
            << "'" << name << "'";
    // A replacement that would itself make "." or ".." is refused too.
    EXPECT_THROW(
        safe_filename(QStringLiteral("|"), QStringLiteral("."), OsKind::Linux), ValueError);
    // A null replacement deletes the forbidden character, and here that leaves an empty name.
    EXPECT_THROW(safe_filename(QStringLiteral("|"), QString(), OsKind::Linux), ValueError);
}

TEST(SizeofFmt, BinaryPrefixes)
{
    // The unit is chosen before rounding: 1048575 is one short of a MiB, so it stays in KiB and
    // its 1023.999 prints as "1024.0". Negative sizes pick their unit by magnitude. YiB is the
    // last unit, so 2^90 gives 2^90 / 2^80 = 1024 of them, printed with a thousands separator.
    const std::pair<double, const char*> cases[] = {
        { 0, "0.0 B" }, { 1023, "1023.0 B" }, { 1024, "1.0 KiB" }, { 1536, "1.5 KiB" },
        { 1048575, "1024.0 KiB" }, { -2048, "-2.0 KiB" }, { -2.0 * 1048576, "-2.0 MiB" },
        { 168963795964.0, "157.4 GiB" }, { 1208925819614629174706176.0, "1.0 YiB" }, // 2^80
        { 1237940039285380274899124224.0, "1,024.0 YiB" }, // 2^90
    };
    for (const auto& [num, expected] : cases)
        EXPECT_EQ(sizeof_fmt(num), expected) << num;
    // The given suffix takes the place of "B" behind the binary prefix.
    EXPECT_EQ(sizeof_fmt(168963795964.0, QStringLiteral("o")), "157.4 Gio");
    EXPECT_EQ(sizeof_fmt(5), "5.0 B");
}

TEST(ShortName, CutsAtSeventyCodePoints)
{
    // The lengths are chosen to match the cut: 34 + 11 + 35 = 80. Of 70 places one goes to the
    // ellipsis, leaving 34 characters in front and 35 behind, so exactly the run of "m"
    // disappears.
    const QString eighty = QString(34, QLatin1Char('a')) + QString(11, QLatin1Char('m'))
        + QString(35, QLatin1Char('z'));
    const QString cut = shortify(eighty, 70);
    EXPECT_EQ(cut.size(), 70);
    EXPECT_EQ(cut, QString(34, QLatin1Char('a')) + QChar(0x2026) + QString(35, QLatin1Char('z')));
    EXPECT_EQ(short_name(eighty), cut);
    // The overload for bytes decodes them and cuts in the same way.
    EXPECT_EQ(short_name(eighty.toUtf8()), cut);

    // A name of exactly the limit is kept whole; cutting starts at 71.
    const QString seventy(70, QLatin1Char('x'));
    EXPECT_EQ(short_name(seventy), seventy);
    // With a limit of 4, three characters remain beside the ellipsis. The odd one goes to the end:
    // one in front, two behind.
    EXPECT_EQ(shortify(QStringLiteral("abcdef"), 4), QStringLiteral("a") + QChar(0x2026) + "ef");
    EXPECT_EQ(shortify(QStringLiteral("short")), "short");
}

TEST(ShortName, KeepsCharactersOutsideTheBasicPlaneWhole)
{
    // 71 emoji: 142 UTF-16 units but 71 characters, one over the limit.
    const QString smile = QString::fromUcs4(U"\U0001F600");
    QString name;
    for (int i = 0; i < 71; ++i)
        name += smile;
    const QString cut = short_name(name);
    // Counted in code points, since each emoji takes two QChars and size() would give nearly
    // double. The later access to index 34 depends on this length.
    ASSERT_EQ(cut.toUcs4().size(), 70);
    // A cut inside a pair would leave half a character. The check on a high surrogate also steps
    // over its low half, so a low surrogate met by the loop itself has no partner.
    for (int i = 0; i < cut.size(); ++i) {
        if (cut.at(i).isHighSurrogate())
            EXPECT_TRUE(i + 1 < cut.size() && cut.at(++i).isLowSurrogate()) << i;
        else
            EXPECT_FALSE(cut.at(i).isLowSurrogate()) << i;
    }
    // The 34 emoji in front show that the split is made in code points as well.
    EXPECT_EQ(cut.toUcs4().at(34), 0x2026u);

    // 70 of them fit, although they take 140 UTF-16 units.
    QString seventy;
    for (int i = 0; i < 70; ++i)
        seventy += smile;
    EXPECT_EQ(short_name(seventy), seventy);
}

TEST(Dates, SqliteTextRoundTrip)
{
    // 02:30 on that day does not exist in many local zones: the fields must survive anyway.
    const auto date = get_date_from_sqlite(QStringLiteral("2021-03-28 02:30:15.123456"));
    ASSERT_TRUE(date);
    EXPECT_EQ(date->date(), QDate(2021, 3, 28));
    // The fraction ".123456" is dropped, not kept as milliseconds.
    EXPECT_EQ(date->time(), QTime(2, 30, 15));
    EXPECT_EQ(adapt_datetime_iso(*date), "2021-03-28 02:30:15");
    // The 678 milliseconds are cut off, not rounded up to the next second.
    EXPECT_EQ(adapt_datetime_iso(QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5, 678))),
        "2020-01-02 03:04:05");
    // The same text as Qt's own formats, padding and years beyond four digits included.
    for (const QDateTime& when : { QDateTime(QDate(1, 1, 1), QTime(0, 0)),
             QDateTime(QDate(999, 12, 31), QTime(23, 59, 59, 999)),
             QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC),
             QDateTime(QDate(9999, 6, 7), QTime(8, 9, 10)),
             QDateTime(QDate(12345, 1, 2), QTime(3, 4, 5)),
             QDateTime(QDate(-44, 3, 15), QTime(12, 0)) }) {
        // The text comes from the value's own date and time fields with no change of zone. In the
        // row ending in 23:59:59.999, rounding would move it to the next day.
        EXPECT_EQ(adapt_datetime_iso(when),
            when.date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
                + when.time().toString(QStringLiteral("HH:mm:ss")));
    }

    // Both date and time are required, the month must exist, and text after the fields is refused
    // rather than ignored.
    for (const char* bad :
        { "", "2021-13-01 00:00:00", "yesterday", "2021-03-28", "2021-03-28 02:30:15 extra" })
        EXPECT_FALSE(get_date_from_sqlite(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(get_date_from_sqlite(std::optional<QString>()));

    // No date gives 0, the same number as the epoch itself, so a caller cannot tell the two apart.
    EXPECT_EQ(get_timestamp_from_date(std::nullopt), 0);
    // One day after the epoch is 24 * 3600 = 86400 seconds. The value one hour east of UTC in the
    // next check must give the same; converting it first would give 82800.
    EXPECT_EQ(get_timestamp_from_date(get_date_from_sqlite(QStringLiteral("1970-01-02 00:00:00"))),
        86400);
    // The fields are read as UTC whatever zone the value carries.
    EXPECT_EQ(
        get_timestamp_from_date(QDateTime(QDate(1970, 1, 2), QTime(0, 0), Qt::OffsetFromUTC, 3600)),
        86400);
}

TEST(Dates, SeasonalIcon)
{
    // The variable belongs to the whole process, so its value is put back at the end. A null array
    // means it was unset, which differs from being set but empty.
    const QByteArray saved = qgetenv("I_LOVE_XMAS");
    // A value inherited from the environment would make the checks for ordinary days fail.
    qunsetenv("I_LOVE_XMAS");
    EXPECT_TRUE(today_is_special(QDateTime(QDate(2023, 12, 31), QTime(12, 0), Qt::UTC)));
    // The season starts at midnight on 20 December: one minute earlier is still ordinary, and 1
    // January is ordinary again.
    EXPECT_TRUE(today_is_special(QDateTime(QDate(2023, 12, 20), QTime(0, 0), Qt::UTC)));
    EXPECT_FALSE(today_is_special(QDateTime(QDate(2023, 12, 19), QTime(23, 59), Qt::UTC)));
    EXPECT_FALSE(today_is_special(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)));
    // The variable overrides the calendar, shown on a date that was just refused.
    qputenv("I_LOVE_XMAS", "1");
    EXPECT_TRUE(today_is_special(QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)));
    if (saved.isNull())
        qunsetenv("I_LOVE_XMAS");
    else
        qputenv("I_LOVE_XMAS", saved);
}

TEST(TextAndBytes, StrictDecodingAndHexTexts)
{
    EXPECT_EQ(force_decode(QByteArray("caf\xc3\xa9")), QString::fromUtf8("café"));
    // 0xE9 is "é" in Latin-1 but an unfinished sequence in UTF-8. Strict decoding throws here,
    // where QString::fromUtf8 would put in a replacement character.
    EXPECT_THROW(force_decode(QByteArray("caf\xe9")), ValueError);
    EXPECT_THROW(force_decode(QByteArray("\xc3")), ValueError); // cut sequence
    EXPECT_EQ(force_encode(QString::fromUtf8("é")), QByteArray("\xc3\xa9"));

    // Blanks around the digits, a sign, a "0x" prefix and single underscores between digits are
    // all allowed.
    for (const char* yes : { "deadBEEF", "0x1f", " 12 ", "-a", "dead_beef" })
        EXPECT_TRUE(is_hexastring(QString::fromUtf8(yes))) << yes;
    // At least one digit must follow the prefix, and an underscore may neither lead nor be
    // doubled.
    for (const char* no : { "", "xyz", "12g", "0x", "dead__beef", "_1" })
        EXPECT_FALSE(is_hexastring(QString::fromUtf8(no))) << no;
}

TEST(Ids, FakePidIsZlibCrc32OfUtf8)
{
    // The Cyrillic letters take two bytes each in UTF-8, so a checksum over another encoding would
    // differ.
    const QByteArray bytes = QString::fromUtf8("/home/u/Документ.docx").toUtf8();
    const auto expected = static_cast<quint32>(crc32(
        0, reinterpret_cast<const Bytef*>(bytes.constData()), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(compute_fake_pid_from_path(QString::fromUtf8("/home/u/Документ.docx")), expected);
    EXPECT_EQ(compute_fake_pid_from_path(bytes), expected);
    // A fixed number checks the result without going through the zlib call above.
    EXPECT_EQ(compute_fake_pid_from_path(QByteArray("hello")), 0x3610a686u);
    // A lone surrogate cannot be encoded and is dropped.
    const QString lone = QStringLiteral("ab") + QChar(0xd800) + QStringLiteral("c");
    // Dropping the surrogate leaves the bytes of "abc"; a replacement character in its place would
    // change the checksum.
    EXPECT_EQ(compute_fake_pid_from_path(lone), compute_fake_pid_from_path(QStringLiteral("abc")));

    EXPECT_NE(current_thread_id(), 0);
}

TEST(Grouper, LastGroupShorter)
{
    const std::vector<int> items { 1, 2, 3, 4, 5 };
    const auto groups = grouper(items, 2);
    // Asserted first, since the lines below index up to the third group: 5 items in twos give 2, 2
    // and 1.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::vector<int> { 1, 2 }));
    EXPECT_EQ(groups[2], (std::vector<int> { 5 }));
    // No items give no groups at all, not one empty group.
    EXPECT_TRUE(grouper(std::vector<int> {}, 3).empty());
}

TEST(TemporaryFiles, GeneratedNames)
{
    const QStringList suffixes { ".bak", ".crdownload", ".dwl", ".dwl2", ".idlk", ".lnk", ".lock",
        ".qmpart", ".part", ".partial", ".swp", ".tmp", "~" };
    // Anchored at both ends, so "atmp12x" does not match because of its last letter.
    const QStringList patterns { "^atmp\\d+$" };
    using R = std::pair<bool, std::optional<bool>>;
    // The second value is present only when the first is true. Among these rows it is true just
    // for "DEADbeef", whose name is all hexadecimal digits; the dot in "deadbeef.txt" breaks that
    // rule. "ATMP1234" shows that patterns ignore case, unlike suffixes, and "#autosave#" is
    // recognised though neither list covers it.
    const std::pair<const char*, R> cases[] = {
        { "report.tmp", R { true, false } },
        { "report.TMP", R { false, std::nullopt } }, // suffixes compare as given
        { "DEADbeef", R { true, true } },
        { "deadbeef.txt", R { false, std::nullopt } },
        { "#autosave#", R { true, false } },
        { "ATMP1234", R { true, false } },
        { "atmp12x", R { false, std::nullopt } },
        { "Quarterly report.docx", R { false, std::nullopt } },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(is_generated_tmp_file(QString::fromUtf8(name), suffixes, patterns), expected)
            << name;
    // Without the pattern the name is ordinary, so the pattern alone made the "ATMP1234" row
    // match.
    EXPECT_EQ(
        is_generated_tmp_file(QStringLiteral("atmp1"), suffixes, {}), (R { false, std::nullopt }));
    // A broken pattern from a configuration matches nothing rather than failing.
    EXPECT_EQ(is_generated_tmp_file(QStringLiteral("atmp1"), suffixes, { "(" }),
        (R { false, std::nullopt }));
}
