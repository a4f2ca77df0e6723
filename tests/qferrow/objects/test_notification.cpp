// The notice record: its key and its flag bits.
#include <iterator>

#include <QDateTime>

#include <gtest/gtest.h>

#include "qferrow/notification.h"

using namespace qferrow;

namespace {

// Fills just the fields that make up the key, plus the flags; the others keep their defaults. In
// the table below, uid is the base of the key and uuid is the stored key used when there is no
// base.
Notification::Init init(std::optional<QString> uid, std::optional<QString> uuid,
    std::optional<QString> engine_uid, int flags)
{
    Notification::Init i;
    i.uid = std::move(uid);
    i.uuid = std::move(uuid);
    i.engine_uid = std::move(engine_uid);
    i.flags = flags;
    return i;
}

} // namespace

// A key is the base, then the account if it is not empty, then the time unless FLAG_UNIQUE is set,
// joined by underscores. A stored key is returned unchanged, with no account or time added. With
// neither of the two the key is empty, even when an account is given.
TEST(Notification, UidTable)
{
    // The time is a parameter of make_uid(), so the expected keys can be written out in full.
    constexpr qint64 now = 1700000000;
    const int unique = Notification::FLAG_UNIQUE;
    struct Row
    {
        const char* name;
        Notification::Init init;
        const char* uid;
    } rows[] = {
        { "base, account, time", init("ERROR", {}, "eng1", 0), "ERROR_eng1_1700000000" },
        { "unique: no time", init("ERROR", {}, "eng1", unique), "ERROR_eng1" },
        { "no account", init("ERROR", {}, {}, 0), "ERROR_1700000000" },
        { "empty account counts as none", init("ERROR", {}, "", unique), "ERROR" },
        { "base wins over a stored uid", init("ERROR", "STORED_1", {}, unique), "ERROR" },
        { "stored uid kept whatever the flags", init({}, "LOCKED_eng1_1600000000", "eng2", 0),
            "LOCKED_eng1_1600000000" },
        { "empty base falls back on the stored uid", init("", "S", {}, 0), "S" },
        { "neither", init({}, {}, "eng1", 0), "" },
    };
    for (const Row& row : rows)
        EXPECT_EQ(Notification::make_uid(row.init, now), QString::fromLatin1(row.uid)) << row.name;

    // The constructor stamps the current second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Notification built(init("ERROR", {}, "eng1", 0));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    // Cuts off the prefix and reads the rest as a number. A tail that is not a number gives 0,
    // which fails the lower bound.
    const qint64 stamp = built.uid.mid(QStringLiteral("ERROR_eng1_").size()).toLongLong();
    EXPECT_TRUE(built.uid.startsWith("ERROR_eng1_"));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(Notification, FlagTable)
{
    using N = Notification;
    // Pairs a flag with the member function that reports it, so that the loops below can try the
    // functions against the flags.
    const struct
    {
        int flag;
        bool (N::*test)() const;
    } rows[] = {
        { N::FLAG_DISCARD, &N::is_discard },
        { N::FLAG_UNIQUE, &N::is_unique },
        { N::FLAG_DISCARDABLE, &N::is_discardable },
        { N::FLAG_PERSISTENT, &N::is_persistent },
        { N::FLAG_BUBBLE, &N::is_bubble },
        { N::FLAG_SYSTRAY, &N::is_systray },
        { N::FLAG_ACTIONABLE, &N::is_actionable },
        { N::FLAG_REMOVE_ON_DISCARD, &N::is_remove_on_discard },
        { N::FLAG_DISCARD_ON_TRIGGER, &N::is_discard_on_trigger },
    };
    // The values double from 1 but skip 8. That bit is FLAG_VOLATILE, which is checked on its own
    // because it has no row in the table.
    const int expected_bits[] = { 1, 2, 4, 16, 32, 64, 128, 256, 512 };
    EXPECT_EQ(N::FLAG_VOLATILE, 8);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].flag, expected_bits[i]);
        // Each test sees its own bit and no other, volatile included.
        for (std::size_t j = 0; j < std::size(rows); ++j) {
            // The volatile bit is added to each flag, so a test that compared the whole number
            // instead of masking its bit would fail.
            N n(init("K", {}, {}, rows[j].flag | N::FLAG_VOLATILE));
            EXPECT_EQ((n.*rows[i].test)(), i == j) << "test " << i << " flags " << n.flags;
        }
    }
}

// The exported map holds the key, the texts and three of the flags as booleans. The account, the
// action and its arguments are not in it and are read from the record itself.
TEST(Notification, ExportAndDefaults)
{
    Notification::Init i = init("SYNC", {}, "eng1",
        Notification::FLAG_DISCARDABLE | Notification::FLAG_SYSTRAY | Notification::FLAG_UNIQUE);
    // The constant for the error level holds the text "danger", which is what the map and the log
    // form show.
    i.level = QString::fromLatin1(Notification::LEVEL_ERROR);
    i.title = "Title";
    i.description = "Text";
    i.action = "show_settings";
    i.action_args = { 1, "two" };
    const Notification n(i);
    const QVariantMap expected {
        { "level", "danger" },
        { "uid", "SYNC_eng1" },
        { "title", "Title" },
        { "description", "Text" },
        { "discardable", true },
        { "discard", false },
        { "systray", true },
    };
    EXPECT_EQ(n.export_(), expected);
    EXPECT_EQ(n.engine_uid, QString("eng1"));
    EXPECT_EQ(n.action, "show_settings");
    EXPECT_EQ(n.action_args, QVariantList({ 1, "two" }));
    EXPECT_EQ(repr(n), "Notification(level='danger' title='Title' uid='SYNC_eng1' unique=True)");

    // A default Init has neither a base nor a stored key, so the key stays empty and no time is
    // added to it.
    const Notification plain(Notification::Init {});
    EXPECT_EQ(plain.level, "info");
    EXPECT_EQ(plain.flags, 0);
    EXPECT_TRUE(plain.uid.isEmpty());
    EXPECT_FALSE(plain.engine_uid);
    EXPECT_TRUE(plain.action_args.isEmpty());
}
