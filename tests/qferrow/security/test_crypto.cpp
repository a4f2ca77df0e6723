// Stored secrets: the cipher, the key rules, the installation secret and the
// values stored by older versions with the caller's key alone.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <gmock/gmock.h>

#include "qferrow/crypto.h"
#include "qferrow/exceptions.h"
#include "qferrow/options.h"
#include "support/temp_home.h"

using namespace qferrow;
using qferrow::testing::TempHome;

namespace {

// Encrypts values under a caller's key, reads them back with the same, a cut or a wrong key, and
// compares both the bytes and the old_key flag, which tells whether the older form was needed.
// Each fixture test works inside its own temporary home, where the first encrypt leaves the
// installation secret that later decrypt calls depend on. decrypt_with takes that secret as an
// argument instead, so a test can swap it while the caller's key stays the same.
class Secrets : public ::testing::Test
{
protected:
    Secrets()
        : scoped(environment(home))
    { }
    static Options::Environment environment(const TempHome& home)
    {
        Options::Environment env;
        env.home = home.path();
        env.executable_dir = home.file("bin");
        return env;
    }
    QString secret_file()
    {
        return scoped->get_text("qmferrow_home") + "/" + INSTALLATION_SECRET_FILE;
    }

    // Must stay declared before scoped: members are built in this order, and the options
    // environment takes its paths from home.
    TempHome home;
    Options::Scoped scoped;
};

std::string text(const QByteArray& bytes)
{
    return bytes.toStdString();
}

} // namespace

TEST_F(Secrets, RoundTripWithAFreshVectorEachTime)
{
    const QByteArray first = encrypt(QStringLiteral("tøken-42"), QStringLiteral("alice@https://q"));
    const QByteArray second
        = encrypt(QStringLiteral("tøken-42"), QStringLiteral("alice@https://q"));
    // Same secret and same key, so only a new vector can make the two results differ.
    EXPECT_NE(first, second);
    for (const QByteArray& stored : { first, second }) {
        // Standard base64 of 16 bytes of vector and as many bytes as the secret.
        EXPECT_EQ(QByteArray::fromBase64(stored).size(), 16 + QByteArray("tøken-42").size());
        // The secret has 8 characters but 9 bytes in UTF-8, so 16 + 9 = 25 bytes become 36 base64
        // characters, the last two being "=".
        EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9+/]+={0,2}$").match(stored).hasMatch());
        const auto secret = decrypt(QString::fromLatin1(stored), QStringLiteral("alice@https://q"));
        ASSERT_TRUE(secret);
        EXPECT_EQ(text(secret->value), "tøken-42");
        EXPECT_FALSE(secret->old_key);
    }
    const auto empty = decrypt(encrypt(QByteArray(), QByteArray("k")), QByteArray("k"));
    // An empty secret is still a value; the optional is empty only for input that could not be
    // read.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->value.isEmpty());
}

TEST_F(Secrets, TheInstallationSecretIsTheOwnersAloneAndNeededToRead)
{
    // Has to come before the file checks, because it is this call that makes the secret in the
    // fresh home.
    const QByteArray stored = encrypt(QByteArray("token"), QByteArray("key"));
    const QFileInfo info(secret_file());
    ASSERT_TRUE(info.isFile());
    EXPECT_EQ(info.size(), INSTALLATION_SECRET_SIZE);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(secret_file()).constData(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same key with another installation's secret gives nothing usable.
    const auto elsewhere = decrypt_with(stored, "key", QByteArray(32, 'x'));
    // A wrong secret is not reported: a value comes back all the same, and only its content
    // differs.
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(elsewhere->value, "token");
    // Names the folder directly instead of asking the options; reading succeeds only if both lead
    // to the same secret.
    const auto here = decrypt_with(stored, "key", installation_secret(home.file(".quarmo-ferrow")));
    ASSERT_TRUE(here);
    EXPECT_EQ(here->value, "token");
}

TEST(InstallationSecret, AFileOthersCanReadIsClosedAndADamagedOneKeptAside)
{
    TempHome home;
    home.write("open/installation.key", QByteArray(32, 's'));
    const QString open_file = home.file("open/installation.key");
    ::chmod(QFile::encodeName(open_file).constData(), 0644);
    // A secret of the right size is kept as it is and only its mode is tightened. Replacing it
    // would make everything stored under it unreadable.
    EXPECT_EQ(installation_secret(home.file("open")), QByteArray(32, 's'));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(open_file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A key of the wrong size protects nothing: it is kept aside for a look
    // and a new one is made, for what is stored from now on.
    home.write("short/installation.key", QByteArray(10, 's'));
    const QByteArray made = installation_secret(home.file("short"));
    EXPECT_EQ(made.size(), 32);
    // Ten "s" bytes repeated up to 32 would give exactly this value, so the check rules out a
    // stretched old key.
    EXPECT_NE(made, QByteArray(32, 's'));
    QFile aside(home.file("short/installation.key.damaged"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray(10, 's'));
    QFile key(home.file("short/installation.key"));
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    // What is returned must be what was saved, or the next run could not read values stored in
    // this one.
    EXPECT_EQ(key.readAll(), made);
    ASSERT_EQ(::stat(QFile::encodeName(home.file("short/installation.key")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Secrets, AWrongKeyGivesOtherBytesAndNoError)
{
    const QByteArray stored = encrypt(QByteArray("the secret"), QByteArray("right key"));
    const auto wrong = decrypt(stored, QByteArray("wrong key"));
    // Decryption has no means to notice a wrong key, so callers cannot take a returned value as
    // proof that the key was right.
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->value, "the secret");
    // The output is as long as the encrypted part: 10 bytes in, 10 bytes out.
    EXPECT_EQ(wrong->value.size(), QByteArray("the secret").size());
}

TEST_F(Secrets, InputThatIsNotAStoredSecretGivesNoValue)
{
    // 24 base64 characters: exactly the 16 bytes of a vector, an empty secret.
    const auto shortest = decrypt(QByteArray("AAECAwQFBgcICQoLDA0ODw=="), QByteArray("k"));
    ASSERT_TRUE(shortest);
    EXPECT_TRUE(shortest->value.isEmpty());

    // In order: nothing at all; 20 characters, which are 15 bytes and one short of a vector;
    // incomplete padding; data after the padding; padding in the middle; and only characters that
    // are skipped, which leaves nothing.
    for (const char* bad : { "", "AAECAwQFBgcICQoLDA0O", "AAECAwQFBgcICQoLDA0ODw=",
             "AAECAwQFBgcICQoLDA0ODw==AAAA", "AAEC=wQFBgcICQoLDA0ODwAA", "%%%%" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decrypt(QByteArray(bad), QByteArray("k")));
    }
    // Characters outside the alphabet (line breaks, blanks) are skipped.
    const QByteArray stored = encrypt(QByteArray("wrapped"), QByteArray("k"));
    QByteArray wrapped = stored;
    // Position 10 lies inside a group of four characters, so the blanks must be dropped before the
    // groups are formed.
    wrapped.insert(10, "\r\n ");
    const auto secret = decrypt(wrapped, QByteArray("k"));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->value, "wrapped");
}

TEST_F(Secrets, KeysAreCutOrFilledToThirtyTwoBytes)
{
    EXPECT_EQ(key_to_32_bytes(QByteArray(32, 'a')), QByteArray(32, 'a'));
    EXPECT_EQ(key_to_32_bytes(QByteArray(40, 'b') + "tail"), QByteArray(32, 'b'));
    // Each filler byte holds the number of missing bytes: 5 given, so 27 bytes of value 27. The
    // empty key below becomes 32 bytes of value 32, while a full key gets no filler.
    EXPECT_EQ(key_to_32_bytes("abcde"), QByteArray("abcde") + QByteArray(27, char(27)));
    EXPECT_EQ(key_to_32_bytes(QByteArray()), QByteArray(32, char(32)));

    const QByteArray long_key = "0123456789abcdef0123456789ABCDEF-extra-8";
    ASSERT_EQ(long_key.size(), 40);
    const QByteArray cut = long_key.left(32);
    // Only the first 32 bytes of a key count, so the 8 after them change nothing, whichever side
    // has the long form.
    EXPECT_EQ(decrypt(encrypt(QByteArray("s"), long_key), cut)->value, "s");
    EXPECT_EQ(decrypt(encrypt(QByteArray("s"), cut), long_key)->value, "s");
}

TEST_F(Secrets, AValueOfTheOlderKeyIsReadAndSaidToNeedStoringAgain)
{
    // As an older version stored "my token" with the key "secret-key" alone.
    const QByteArray older = "AAECAwQFBgcICQoLDA0OD0KBoPPudFGx";
    // The literal is 32 characters, or 24 bytes: 16 of vector and 8 of "my token". Being fixed, it
    // holds the reader to the old form even if encrypt_legacy changes.
    const auto read = decrypt(older, QByteArray("secret-key"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, "my token");
    EXPECT_TRUE(read->old_key);

    // It is the caller who moves a value to the new form, by encrypting what was read; the flag is
    // then false on the next read.
    const QByteArray again = encrypt(read->value, QByteArray("secret-key"));
    const auto reread = decrypt(again, QByteArray("secret-key"));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->value, "my token");
    EXPECT_FALSE(reread->old_key);
    // The older form alone no longer reads it.
    EXPECT_NE(decrypt_with(again, "secret-key", QByteArray())->value, "my token");

    const auto legacy = decrypt(encrypt_legacy("other", "k2"), QByteArray("k2"));
    EXPECT_EQ(legacy->value, "other");
    EXPECT_TRUE(legacy->old_key);
}

TEST_F(Secrets, TheProxyKeyEndsWithItsSetting)
{
    EXPECT_EQ(proxy_key(QStringLiteral("0123abcd")), "0123abcd_proxy");
    // A server's configuration may not change it.
    scoped->update(QJsonObject { { "proxy_key_suffix", "server" } }, Setter::Server,
        Options::Source::lenient());
    EXPECT_EQ(proxy_key(QStringLiteral("0123abcd")), "0123abcd_proxy");
    scoped->set("proxy_key_suffix", "Xy9!zQ", Setter::Local);
    // The setting replaces the default "_proxy" whole, and no separator is added.
    EXPECT_EQ(proxy_key(QStringLiteral("0123abcd")), "0123abcdXy9!zQ");
}
