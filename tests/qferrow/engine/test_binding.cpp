// Binding an account: the stored, enciphered token, its reload and the
// refusals of the root folder.
#include <QFile>
#include <QUuid>

#include <algorithm>

#include <gtest/gtest.h>

#include "qferrow/client/local/local_client.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/feature.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"

namespace qferrow {
namespace {

using testing::EngineFixture;

// Binds accounts and then follows what was stored: the tests rewrite or delete the "remote_token"
// entry, or mark the root folder, and see how a reloaded or newly bound engine takes it. Reloading
// is the step that matters, because it makes the engine read its token back from the database.
// file_bytes() gives the raw content of a database file and returns an empty array if the file
// cannot be opened, so a missing write-ahead log does no harm.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(Binding, PasswordLoginStoresTheTokenEncipheredAndReloadsIt)
{
    EngineFixture f;
    Engine& engine = f.bind();
    ASSERT_TRUE(engine.token());
    const QString token = std::get<QString>(*engine.token());
    ASSERT_FALSE(token.isEmpty());
    EXPECT_FALSE(engine.has_invalid_credentials());
    const auto stored = engine.dao().get_config("remote_token");
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, token);
    // Pending writes must be committed and the database closed before its raw bytes are read.
    engine.dao().force_commit();
    const QString db = f.manager().get_engine_db(engine.uid());
    engine.dispose_db();
    // In write-ahead mode SQLite may keep recent pages in the "-wal" file, so both files are
    // searched for the clear token.
    QByteArray bytes = file_bytes(db) + file_bytes(db + "-wal");
    EXPECT_FALSE(bytes.contains(token.toUtf8()));

    Engine& loaded = f.reload();
    ASSERT_TRUE(loaded.token());
    EXPECT_EQ(std::get<QString>(*loaded.token()), token);
    EXPECT_FALSE(loaded.has_invalid_credentials());
    EXPECT_EQ(loaded.server_url(), f.remote_server().url());
}

TEST(Binding, AClearTokenIsStoredAgainEnciphered)
{
    EngineFixture f;
    Engine& engine = f.bind();
    const QString token = std::get<QString>(*engine.token());
    // What an older version wrote.
    engine.dao().update_config("remote_token", token);
    Engine& loaded = f.reload();
    ASSERT_TRUE(loaded.token());
    EXPECT_EQ(std::get<QString>(*loaded.token()), token);
    // Loading the clear token has replaced the stored entry; the second reload then proves that
    // the replacement reads back as the same token.
    EXPECT_NE(*loaded.dao().get_config("remote_token"), token);
    Engine& again = f.reload();
    EXPECT_EQ(std::get<QString>(*again.token()), token);
}

// The older key "reads" any base64, a clear UUID token with its dashes left
// out included: now and then its noise is valid UTF-8, and that noise was
// taken for the token. Such a token, found among fresh ones.
TEST(Binding, AClearTokenThatTheOlderKeyReadsAsTextIsStillTheToken)
{
    EngineFixture f;
    Engine& engine = f.bind();
    // The cipher key is the user followed by the server URL, so the search must use this engine's
    // own values to predict what it will read.
    const QString key = engine.remote_user() + engine.server_url();
    QString token;
    for (int i = 0; i < 100000 && token.isEmpty(); ++i) {
        const QString candidate = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const auto read = decrypt(candidate, key);
        // Passes over candidates that do not decrypt, that need no older key, or whose bytes are
        // not UTF-8: invalid bytes turn into U+FFFD, so the round trip changes them. Excluding
        // 0xEF also drops results that hold U+FFFD itself, encoded EF BF BD.
        if (!read || !read->old_key || QString::fromUtf8(read->value).toUtf8() != read->value
            || read->value.contains('\xef'))
            continue;
        // Only noise with a control character is kept. The cast matters where char is signed: a
        // byte such as 0xC3 would be negative there and count as below 0x20.
        const bool control = std::any_of(read->value.cbegin(), read->value.cend(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        if (control)
            token = candidate;
    }
    ASSERT_FALSE(token.isEmpty()) << "no such token among 100000";
    engine.dao().update_config("remote_token", token);
    Engine& loaded = f.reload();
    ASSERT_TRUE(loaded.token());
    EXPECT_EQ(std::get<QString>(*loaded.token()), token);
    EXPECT_FALSE(loaded.has_invalid_credentials());
}

TEST(Binding, NoStoredTokenMarksTheCredentialsInvalid)
{
    EngineFixture f;
    Engine& engine = f.bind();
    engine.dao().delete_config("remote_token");
    Engine& loaded = f.reload();
    EXPECT_TRUE(loaded.has_invalid_credentials());
    EXPECT_FALSE(loaded.token());
}

TEST(Binding, AnEmptyUrlIsRefused)
{
    EngineFixture f;
    Binder binder("Administrator", "Administrator", std::nullopt, "");
    try {
        // The constructor itself must throw, so no engine is left to unbind.
        Engine engine(f.manager(), f.definition(), binder);
        FAIL() << "bound";
    } catch (const ValueError& error) {
        EXPECT_EQ(error.text(), "Invalid url: ''");
    }
}

// No file system without user attributes exists here: the probe is injected.
TEST(Binding, AFolderWithoutExtendedAttributesIsRefusedAndRemoved)
{
    EngineFixture f;
    // Has to come before the local variable below, which hides the options() function for the rest
    // of the test.
    options().set("feature_synchronization", true);
    EngineOptions options;
    options.fs_marker = [](Engine&) { return false; };
    EXPECT_THROW(f.bind(std::move(options)), MissingXattrSupport);
    EXPECT_FALSE(QFileInfo::exists(f.local_folder()));
}

TEST(Binding, ARootBoundToAnotherAccountIsRefused)
{
    EngineFixture f;
    options().set("feature_synchronization", true);
    QDir().mkpath(f.local_folder());
    // The mark on the root reads server|user|device|uid. Here the server and the user both differ
    // from the account being bound.
    LocalClientMixin::set_path_remote_id(f.local_folder(),
        QByteArray("http://other.example/|bob|dev|uid"), LocalClientMixin::ROOT_ID);
    EXPECT_THROW(f.bind(), RootAlreadyBindWithDifferentAccount);
    // The same server and user with another device and uid is accepted.
    LocalClientMixin::set_path_remote_id(f.local_folder(),
        (f.remote_server().url() + "|Administrator|otherdevice|otheruid").toUtf8(),
        LocalClientMixin::ROOT_ID);
    EXPECT_NO_THROW(f.bind());
}

TEST(Binding, CheckFsMarkerLeavesNoTestAttribute)
{
    EngineFixture f;
    Engine& engine = f.bind();
    QDir().mkpath(engine.local_folder());
    EXPECT_TRUE(engine.check_fs_marker());
    // The probe writes its attribute on the root folder, which the empty path stands for, and must
    // take it away again.
    EXPECT_TRUE(engine.local().get_remote_id(QString(), "ferrow-fs-test").isEmpty());
}

} // namespace
} // namespace qferrow
