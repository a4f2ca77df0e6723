#include <QRegularExpression>
#include <gtest/gtest.h>

#include "qferrow/constants.h"
#include "qferrow/repr.h"

using namespace qferrow;

TEST(Identity, VersionKind)
{
    EXPECT_TRUE(is_alpha_version(APP_VERSION));
    EXPECT_FALSE(is_alpha_version("5.6.1"));
    EXPECT_FALSE(is_alpha_version("5.6.1b1"));
    EXPECT_TRUE(is_alpha_version("5.6"));
}

TEST(Enumerations, StoredValuesRoundTrip)
{
    for (const auto s : { TransferStatus::ONGOING, TransferStatus::PAUSED, TransferStatus::SUSPENDED,
                          TransferStatus::DONE, TransferStatus::CANCELLED })
        EXPECT_EQ(transfer_status_from(to_stored(s)), s);
    EXPECT_EQ(to_stored(TransferStatus::CANCELLED), 6);
    EXPECT_FALSE(transfer_status_from(5).has_value());
    EXPECT_FALSE(transfer_status_from(0).has_value());
    EXPECT_EQ(name(TransferStatus::SUSPENDED), "SUSPENDED");

    for (const auto d : { DigestStatus::OK, DigestStatus::REMOTE_HASH_EMPTY,
                          DigestStatus::REMOTE_HASH_ASYNC, DigestStatus::REMOTE_HASH_EXOTIC })
        EXPECT_EQ(digest_status_from(to_stored(d)), d);
    EXPECT_FALSE(digest_status_from(4).has_value());

    EXPECT_EQ(to_stored(DelAction::DEL_SERVER), "delete_server");
    EXPECT_EQ(del_action_from("unsync"), DelAction::UNSYNC);
    EXPECT_EQ(del_action_from("rollback"), DelAction::ROLLBACK);
    EXPECT_FALSE(del_action_from("Unsync").has_value());
    EXPECT_FALSE(del_action_from("").has_value());
}

TEST(Identity, DocumentUidPattern)
{
    const QRegularExpression uid(QStringLiteral("^%1$").arg(DOC_UID_REG));
    const struct {
        const char* text;
        bool matches;
    } cases[] = {
        { "0a1b2c3d-4e5f-6789-abcd-ef0123456789", true },
        { "0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false },
        { "0a1b2c3d-4e5f-6789-abcd-ef012345678", false },
        { "0a1b2c3d-4e5f-6789-abcd-ef012345678:", false },
        { "0a1b2c3d-4e5f-6789-abcd-ef012345678@", false },
        { "0a1b2c3d-4e5f-6789-abcd-ef012345678_", false },
        { "0a1b2c3d-4e5f-6789-abcd-ef012345678\\", false },
        { "0a1b2c3d4e5f6789abcdef0123456789", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(uid.match(c.text).hasMatch(), c.matches) << c.text;
}

TEST(Identity, InvalidCharsClass)
{
    const QRegularExpression name(QStringLiteral("^[^%1]+$").arg(INVALID_CHARS));
    EXPECT_TRUE(name.match("Projects 2026").hasMatch());
    for (const char* bad : { "a/b", "a:b", "a\\b", "a|b", "a*b", "a>b", "a<b", "a?b", "a\"b" })
        EXPECT_FALSE(name.match(bad).hasMatch()) << bad;
}

TEST(ErrorNumbers, Sets)
{
    for (int e : { EDQUOT, EFBIG, ENOMEM, ENOSPC, ENOBUFS, ERANGE })
        EXPECT_TRUE(NO_SPACE_ERRORS().contains(e));
    EXPECT_FALSE(NO_SPACE_ERRORS().contains(EACCES));
    EXPECT_TRUE(LONG_FILE_ERRORS().contains(ENAMETOOLONG));
    EXPECT_EQ(LONG_FILE_ERRORS().contains(206), WINDOWS);
}

TEST(OperatingSystem, LinuxDetailsFromOsRelease)
{
    const QString ubuntu = "NAME=\"Ubuntu\"\nVERSION=\"18.04.5 LTS (Bionic Beaver)\"\nID=ubuntu\n"
                           "VERSION_ID=\"18.04\"\n";
    const OsDetails u = linux_os_details(ubuntu);
    EXPECT_EQ(u.name, "Ubuntu");
    EXPECT_EQ(u.full_version, "18.04.5");
    EXPECT_EQ(u.short_version, "18.04");

    const QString debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                           "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n";
    const OsDetails d = linux_os_details(debian, "12.8\n");
    EXPECT_EQ(d.name, "Debian GNU/Linux");
    EXPECT_EQ(d.full_version, "12.8");
    EXPECT_EQ(d.short_version, "12.8");
    // A debian_version that does not refine VERSION_ID (a testing "trixie/sid") is ignored.
    EXPECT_EQ(linux_os_details(debian, "trixie/sid").full_version, "12");

    const OsDetails arch = linux_os_details("NAME='Arch Linux'\nID=arch\n");
    EXPECT_EQ(arch.name, "Arch Linux");
    EXPECT_EQ(arch.full_version, "");
    EXPECT_EQ(linux_os_details("").name, "Linux");
}

TEST(OperatingSystem, MacAndWindowsDetails)
{
    EXPECT_EQ(mac_os_details("10.15.7").full_version, "10.15.7");
    EXPECT_EQ(mac_os_details("10.15.7").short_version, "10.15");
    EXPECT_EQ(mac_os_details("11.2").full_version, "11.2.0");
    EXPECT_EQ(mac_os_details("11.2").short_version, "11.2");
    EXPECT_EQ(windows_os_details("10.0.19041").short_version, "10.0");
}

TEST(OperatingSystem, UserAgent)
{
    EXPECT_EQ(user_agent_for("Quarmo Ferrow", "5.6.1.25", "macOS 10.15"),
              "Quarmo-Ferrow/5.6.1.25 (macOS 10.15)");
    const QRegularExpression shape(QStringLiteral("^Quarmo-Ferrow/5\\.6\\.1\\.25 \\(.+\\)$"));
    EXPECT_TRUE(shape.match(user_agent()).hasMatch()) << user_agent().toStdString();
    EXPECT_TRUE(current_os(true).startsWith(current_os().section(' ', 0, -2)));
}

TEST(Repr, QuotedForms)
{
    EXPECT_EQ(repr(QString("it's")), "'it\\'s'");
    EXPECT_EQ(repr(QString("a\\b")), "'a\\\\b'");
    EXPECT_EQ(repr(42), "42");
    EXPECT_EQ(repr(2.0), "2.0");
    EXPECT_EQ(repr(0.1), "0.1");
    EXPECT_EQ(repr(10.0), "10.0");
    EXPECT_EQ(repr(1500.0), "1500.0");
    EXPECT_EQ(repr(-2.5), "-2.5");
    EXPECT_EQ(repr(0.001), "0.001");
    EXPECT_EQ(repr(true), "True");
    EXPECT_EQ(repr(std::optional<QString>()), "None");
}
