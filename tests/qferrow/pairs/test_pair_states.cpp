// The state model: every local state against every remote state, and the
// stored texts of the three enumerations.
#include <gtest/gtest.h>

#include "pairs_support.h"
#include "qferrow/dao/pair_states.h"
#include "qferrow/exceptions.h"

using namespace qferrow;
using namespace qferrow::dao;

// The expected table is written out in full, so a changed, missing or additional entry in
// PAIR_STATES fails here. A change to the state model has to be made in both places.
TEST(PairStates, EveryLocalStateAgainstEveryRemoteState)
{
    // The order of these names is the order of the cells in each line below.
    const QStringList remotes { "unknown", "created", "modified", "moved", "deleted",
        "synchronized", "todo" };
    // One line per local state, one cell per remote state above; "-" raises.
    struct Line
    {
        const char* local;
        QStringList cells;
    };
    const Line table[] = {
        { "unknown",
            { "unknown", "remotely_created", "remotely_modified", "-", "unknown_deleted",
                "synchronized", "-" } },
        { "created",
            { "locally_created", "conflicted", "conflicted", "-", "locally_created", "synchronized",
                "-" } },
        { "modified",
            { "locally_modified", "conflicted", "conflicted", "-", "remotely_deleted",
                "locally_modified", "-" } },
        { "moved",
            { "conflicted", "conflicted", "locally_moved_remotely_modified", "conflicted",
                "locally_moved_created", "locally_moved", "-" } },
        { "deleted",
            { "deleted_unknown", "remotely_created", "remotely_created", "remotely_created",
                "deleted", "locally_deleted", "-" } },
        { "synchronized",
            { "synchronized", "-", "remotely_modified", "-", "remotely_deleted", "synchronized",
                "-" } },
        { "resolved", { "locally_resolved", "-", "conflicted", "-", "-", "synchronized", "-" } },
        { "unsynchronized",
            { "unsynchronized", "unsynchronized", "unsynchronized", "unsynchronized",
                "remotely_deleted", "unsynchronized", "-" } },
        { "direct", { "direct_transfer", "-", "-", "-", "-", "-", "" } },
    };
    int entries = 0;
    for (const Line& line : table) {
        // A line with a cell too few would otherwise be read past its end.
        ASSERT_EQ(line.cells.size(), remotes.size());
        for (int i = 0; i < remotes.size(); ++i) {
            const QString local = line.local;
            const QString& remote = remotes.at(i);
            SCOPED_TRACE((local + " x " + remote).toStdString());
            // A combination without an entry must raise, and the error must name the two states
            // that were asked for.
            if (line.cells.at(i) == "-") {
                EXPECT_FALSE(PAIR_STATES().contains({ local, remote }));
                // Caught by hand and not with EXPECT_THROW, because the two states carried by the
                // error are checked as well.
                try {
                    get_pair_state(local, remote);
                    ADD_FAILURE() << "no error";
                } catch (const UnknownPairState& error) {
                    EXPECT_EQ(error.local_state(), local);
                    EXPECT_EQ(error.remote_state(), remote);
                }
                continue;
            }
            ++entries;
            const QString state = get_pair_state(local, remote);
            EXPECT_EQ(state, line.cells.at(i));
            EXPECT_FALSE(state.isNull());
            // Every table value is a known pair state.
            EXPECT_TRUE(pair_state_from(state).has_value());
        }
    }
    // 5 + 5 + 5 + 6 + 6 + 4 + 3 + 6 + 2 cells, from "unknown" down to "direct". The same size in
    // PAIR_STATES rules out entries for states that this table does not list.
    EXPECT_EQ(entries, 42);
    EXPECT_EQ(PAIR_STATES().size(), 42);
    // Texts that no enumeration knows raise too.
    EXPECT_THROW(get_pair_state("Synchronized", "synchronized"), UnknownPairState);
}

// Each value must survive the way to its text and back, which also means that no two values of an
// enumeration share a text.
TEST(PairStates, StoredTextsReadBack)
{
    // Runs from 0 to the last enumerator by number. A value added after PARENT_REMOTELY_DELETED is
    // not covered until this bound is moved, and the same goes for the two loops below.
    for (int i = 0; i <= int(PairState::PARENT_REMOTELY_DELETED); ++i) {
        const auto state = PairState(i);
        EXPECT_EQ(pair_state_from(to_stored(state)), state) << to_stored(state).toStdString();
    }
    for (int i = 0; i <= int(LocalState::DIRECT); ++i)
        EXPECT_EQ(local_state_from(to_stored(LocalState(i))), LocalState(i));
    for (int i = 0; i <= int(RemoteState::TODO); ++i)
        EXPECT_EQ(remote_state_from(to_stored(RemoteState(i))), RemoteState(i));
    EXPECT_EQ(to_stored(PairState::WAITING), "");
    EXPECT_EQ(to_stored(PairState::PARENT_REMOTELY_DELETED), "parent_remotely_deleted");
    // Part of a known text is not enough.
    EXPECT_FALSE(pair_state_from("locally").has_value());
}
