// The database backup worker over real SQLite files: every database is
// copied, old copies are pruned, and nothing but databases is ever copied.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "qferrow/crypto.h"
#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/poll_workers.h"

namespace qferrow {
namespace {

using testing::Accounts;

// Both databases' clocks are pinned to this value, in seconds, so the suffix of a new copy and the
// age of an old one are exact.
constexpr qint64 NOW = 1'800'000'000;

QByteArray read_all(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(DatabaseBackup, WithoutAManagerNothingIsDone)
{
    DatabaseBackupWorker worker(nullptr);
    EXPECT_FALSE(worker.poll());
}

TEST(DatabaseBackup, EveryDatabaseIsCopiedAndOldCopiesPruned)
{
    Accounts a;
    Engine& engine = a.bind(a.server(0), QStringLiteral("aaaa"));
    // Each DAO has a clock of its own. Both must be set before the poll, because the checks below
    // expect NOW as the suffix of the manager's copy and of the account's.
    a.manager().dao().set_clock([] { return NOW; });
    engine.dao().set_clock([] { return NOW; });
    const QDir backups(QDir(a.app_home()).filePath(QStringLiteral("backups")));
    QDir().mkpath(backups.path());
    const QString account_db = QStringLiteral("qferrow_aaaa.db");
    struct Old
    {
        QString name;
        bool kept;
    };
    // Each database has one copy on either side of the age limit. Those of 172800 and 86401
    // seconds, the latter one second over a day, must go; those of 3600 and 60 seconds must stay.
    const std::vector<Old> old {
        { QStringLiteral("manager.db_%1").arg(NOW - 2 * 86400), false },
        { QStringLiteral("manager.db_%1").arg(NOW - 3600), true },
        { QStringLiteral("%1_%2").arg(account_db).arg(NOW - 86401), false },
        { QStringLiteral("%1_%2").arg(account_db).arg(NOW - 60), true },
    };
    // Empty files are enough. All four are created at the same moment, so the different outcomes
    // can come from the time in the name but not from the file's own date.
    for (const Old& item : old) {
        QFile file(backups.filePath(item.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    DatabaseBackupWorker worker(&a.manager());
    EXPECT_TRUE(worker.poll());

    for (const Old& item : old)
        EXPECT_EQ(QFileInfo::exists(backups.filePath(item.name)), item.kept)
            << item.name.toStdString();
    const QString manager_copy = backups.filePath(QStringLiteral("manager.db_%1").arg(NOW));
    const QString account_copy = backups.filePath(QStringLiteral("%1_%2").arg(account_db).arg(NOW));
    ASSERT_TRUE(QFileInfo::exists(manager_copy));
    ASSERT_TRUE(QFileInfo::exists(account_copy));
    // The copies are databases with the rows of the originals.
    EXPECT_EQ(dao::ManagerDAO(manager_copy).get_config(QStringLiteral("device_id")),
        a.manager().dao().get_config(QStringLiteral("device_id")));
}

TEST(DatabaseBackup, TheInstallationSecretIsNeverCopied)
{
    Accounts a;
    a.bind(a.server(0), QStringLiteral("aaaa")); // its token is stored enciphered
    const QByteArray secret = installation_secret(a.app_home());
    // Checked before the search below, which would prove nothing without a whole secret to look
    // for.
    ASSERT_EQ(secret.size(), INSTALLATION_SECRET_SIZE);

    DatabaseBackupWorker worker(&a.manager());
    ASSERT_TRUE(worker.poll());

    const QDir backups(QDir(a.app_home()).filePath(QStringLiteral("backups")));
    // Hidden files are listed too, so a copied dot file would also raise the count above the two
    // expected: one for the manager, one for the account.
    const QStringList copies = backups.entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(copies.size(), 2) << copies.join(", ").toStdString();
    for (const QString& name : copies) {
        EXPECT_TRUE(name.startsWith("manager.db_") || name.startsWith("qferrow_aaaa.db_"))
            << name.toStdString();
        // The name check alone would miss a secret stored inside a database, so the bytes of each
        // copy are searched as well.
        EXPECT_FALSE(read_all(backups.filePath(name)).contains(secret)) << name.toStdString();
    }
}

} // namespace
} // namespace qferrow
