// Streaming digests: one callback per 1 MiB block plus one, never an error for
// an unreadable file, and the state of server-side digests.
#include <QCryptographicHash>
#include <gtest/gtest.h>

#include "qferrow/constants.h"
#include "qferrow/exceptions.h"
#include "qferrow/file_digest.h"
#include "support/temp_home.h"

using qferrow::testing::TempHome;

using namespace qferrow;

// Zero bytes hold no block, so only the extra call is made. One full block gives two calls, and a
// single byte more counts as a second block, so three.
TEST(ComputeDigest, CallbackOncePerBlockPlusOne)
{
    TempHome home;
    const std::pair<qint64, int> cases[] = {
        { 0, 1 },
        { FILE_BUFFER_SIZE, 2 },
        { FILE_BUFFER_SIZE + 1, 3 },
    };
    for (const auto& [size, calls] : cases) {
        QByteArray content(static_cast<int>(size), '\0');
        // The values run 7, 38, 69 and so on, repeating only after 256 bytes, so blocks hashed in
        // part or in the wrong order do not easily pass as the right digest.
        for (int i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 31 + 7);
        const QString path = home.write(QStringLiteral("f%1").arg(size), content);
        int seen = 0;
        const QString md5 = compute_digest(path, QStringLiteral("md5"), [&](const QString& p) {
            EXPECT_EQ(p, path);
            ++seen;
        });
        EXPECT_EQ(seen, calls) << size;
        EXPECT_EQ(md5, QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()) << size;
        // The upper-case name shows that algorithm names match in any case, and the callback may
        // be left out.
        EXPECT_EQ(compute_digest(path, QStringLiteral("SHA256")),
            QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    }
}

TEST(ComputeDigest, UnreadableAndUnknown)
{
    TempHome home;
    EXPECT_EQ(compute_digest(home.file("missing"), QStringLiteral("md5")), UNACCESSIBLE_HASH);
    EXPECT_EQ(compute_digest(home.path(), QStringLiteral("md5")), UNACCESSIBLE_HASH); // a folder
    // The algorithm is checked before the file is opened.
    EXPECT_THROW(compute_digest(home.file("missing"), QStringLiteral("crc64")), UnknownDigest);
}

// Two full blocks would bring three calls. Throwing on the second and still counting two shows
// that the exception reaches the caller as it is and that no later call follows it.
TEST(ComputeDigest, CallbackErrorsPassThrough)
{
    TempHome home;
    const QString path = home.write("big", QByteArray(static_cast<int>(FILE_BUFFER_SIZE) * 2, 'x'));
    int calls = 0;
    EXPECT_THROW(compute_digest(path, QStringLiteral("md5"),
                     [&](const QString&) {
                         if (++calls == 2)
                             throw UploadPaused(7);
                     }),
        UploadPaused);
    EXPECT_EQ(calls, 2);
}

TEST(DigestStatus, ServerDigestKinds)
{
    EXPECT_EQ(digest_status(QString()), DigestStatus::REMOTE_HASH_EMPTY);
    EXPECT_EQ(digest_status(QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")), DigestStatus::OK);
    EXPECT_EQ(digest_status(QStringLiteral("d41d8cd98f00b204-e9800998ecf8427e")),
        DigestStatus::REMOTE_HASH_ASYNC);
    // A dash is enough to mean asynchronous, even with no digits around it.
    EXPECT_EQ(digest_status(QStringLiteral("-")), DigestStatus::REMOTE_HASH_ASYNC);
    EXPECT_EQ(digest_status(QStringLiteral("notahash")), DigestStatus::REMOTE_HASH_EXOTIC);
    EXPECT_EQ(digest_status(QString(64, QLatin1Char('a'))), DigestStatus::OK);
    // These are hex digits, but 33 is one more than an MD5 has, so the length counts as well as
    // the alphabet.
    EXPECT_EQ(digest_status(QString(33, QLatin1Char('a'))), DigestStatus::REMOTE_HASH_EXOTIC);
}
