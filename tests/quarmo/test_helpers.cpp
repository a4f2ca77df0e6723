// Digest, version and type helpers of the client library.
#include <limits>
#include <optional>

#include <QJsonValue>
#include <QMimeDatabase>

#include <gtest/gtest.h>

#include "qt_print.h"
#include "quarmo/utils.h"

namespace {

TEST(VersionOrder, ComparesNumbersHotfixesAndDevelopmentBuilds)
{
    struct Case
    {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        { "10.1", "10.2" },
        { "10.2", "10.10" }, // numbers, not text
        { "9.10", "10.1" },
        { "10.10", "10.10-HF01" },
        { "10.10-HF01", "10.10-HF02" },
        { "10.10-HF09", "10.10-HF10" },
        { "10.10-SNAPSHOT", "10.10" },
        { "10.10-HF15-SNAPSHOT", "10.10-HF15" },
        { "10.10", "10.10-HF01-SNAPSHOT" },
        { "11.1-I20200101_1233", "11.1" },
        { "4.1.9", "4.2.0" },
        { "5.2.1", "5.2.1.1" },
        { "2021.9", "2023.4" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        EXPECT_TRUE(quarmo::version_lt(c.lower, c.higher));
        EXPECT_FALSE(quarmo::version_lt(c.higher, c.lower));
        EXPECT_TRUE(quarmo::version_le(c.lower, c.higher));
        EXPECT_FALSE(quarmo::version_le(c.higher, c.lower));
    }
}

TEST(VersionOrder, TrailingZerosAreEqual)
{
    EXPECT_FALSE(quarmo::version_lt("10.10", "10.10.0"));
    EXPECT_FALSE(quarmo::version_lt("10.10.0", "10.10"));
    EXPECT_TRUE(quarmo::version_le("10.10", "10.10.0"));
    EXPECT_TRUE(quarmo::version_le("5.2.1", "5.2.1"));
}

TEST(DigestAlgorithm, NamedFromTheDigestsForm)
{
    const std::pair<QString, std::optional<QString>> cases[] = {
        { "900150983cd24fb0d6963f7d28e17f72", QString("md5") },
        { "A9993E364706816ABA3E25717850C26C9CD0D89D", QString("sha1") },
        { QString(56, 'a'), QString("sha224") },
        { "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", QString("sha256") },
        { QString(96, '0'), QString("sha384") }, { QString(128, 'f'), QString("sha512") },
        { "", std::nullopt }, { "900150983cd24fb0d6963f7d28e17f7", std::nullopt }, // 31 digits
        { "900150983cd24fb0d6963f7d28e17f7g", std::nullopt }, // not hex
        { "900150983cd24fb0d6963f7d28e17f72-1", std::nullopt }, // asynchronous digest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        EXPECT_EQ(quarmo::get_digest_algorithm(c.first), c.second);
    }
}

TEST(DigestHash, KnownVectorsAndIncrementalUse)
{
    auto md5 = quarmo::get_digest_hash("MD5");
    ASSERT_TRUE(md5);
    md5->update(QByteArray("ab"));
    md5->update(QByteArray("c"));
    EXPECT_EQ(md5->hexdigest(), "900150983cd24fb0d6963f7d28e17f72");

    auto sha256 = quarmo::get_digest_hash("sha256");
    ASSERT_TRUE(sha256);
    sha256->update(QByteArray("abc"));
    EXPECT_EQ(
        sha256->hexdigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Asking for the digest does not end the hash.
    sha256->update(QByteArray("d"));
    EXPECT_EQ(
        sha256->hexdigest(), "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");

    EXPECT_FALSE(quarmo::get_digest_hash("crc32"));
    EXPECT_FALSE(quarmo::get_digest_hash(""));
}

TEST(GuessMimetype, FromTheNameAlone)
{
    EXPECT_EQ(quarmo::guess_mimetype("/tmp/report.pdf"), "application/pdf");
    EXPECT_EQ(quarmo::guess_mimetype("notes.TXT"), "text/plain");
    EXPECT_EQ(quarmo::guess_mimetype("/tmp/a folder/photo.jpg"), "image/jpeg");
    EXPECT_EQ(quarmo::guess_mimetype("plainname"), "application/octet-stream");
    EXPECT_EQ(quarmo::guess_mimetype("archive.unknownext"), "application/octet-stream");
}

// Guesses are kept per extension: each, asked twice, is still the database's
// own, for the names whose type depends on more than their last extension too.
TEST(GuessMimetype, TheDatabaseAnswerForEveryKindOfName)
{
    const QMimeDatabase database;
    const auto direct = [&database](const QString& name) {
        const QMimeType type = database.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        return !type.isValid() || type.isDefault() ? QStringLiteral("application/octet-stream")
                                                   : type.name();
    };
    for (const char* name : { "a.txt", "b.txt", "CMakeLists.txt", "Makefile", "makefile",
             "x.tar.gz", "y.gz", "X.TAR.GZ", "notes.txt~", "main.c", "main.C", "photo.JPG", ".txt",
             "a.", "chapter.1", "README", "core", "page.html", "page.HTML", "noext" }) {
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(quarmo::guess_mimetype(QStringLiteral("/tmp/d/") + QLatin1String(name)),
                direct(QLatin1String(name)))
                << name << " round " << round;
    }
}

} // namespace

// Server numbers become integers through one checked helper: no cast of a
// double outside the target's range (undefined behaviour, any value).
TEST(ServerNumbers, BecomeIntegersOnlyWhenFiniteAndInRange)
{
    constexpr qint64 max64 = std::numeric_limits<qint64>::max();
    constexpr qint64 min64 = std::numeric_limits<qint64>::min();
    struct Case
    {
        double number;
        qint64 minimum, maximum;
        std::optional<qint64> expected;
    };
    const Case cases[] = {
        { 42.0, min64, max64, 42 },
        { 42.9, min64, max64, 42 }, // truncated, as the former casts did
        { -42.9, min64, max64, -42 },
        { 1.77778e+85, min64, max64, std::nullopt }, // the fuzzer's size
        { -1e300, min64, max64, std::nullopt },
        { 9223372036854775808.0, min64, max64, std::nullopt }, // 2^63
        { -9223372036854775808.0, min64, max64, min64 }, // -2^63 is exact
        { std::numeric_limits<double>::infinity(), min64, max64, std::nullopt },
        { std::numeric_limits<double>::quiet_NaN(), min64, max64, std::nullopt },
        { 2147483648.0, 0, std::numeric_limits<int>::max(), std::nullopt },
        { -1.0, 0, max64, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(quarmo::checked_integer(c.number, c.minimum, c.maximum), c.expected);
    }
    EXPECT_EQ(quarmo::json_integer(QJsonValue("12")), std::nullopt);
    EXPECT_EQ(quarmo::json_integer(QJsonValue("12"), 0, 100, true), 12);
    EXPECT_EQ(
        quarmo::json_integer(QJsonValue("99999999999999999999"), min64, max64, true), std::nullopt);
    EXPECT_EQ(quarmo::json_integer(QJsonValue(true)), std::nullopt);
}
