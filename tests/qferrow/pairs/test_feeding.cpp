// Queue feeding: the rule for one pair, the registration scan, children
// queueing, and a sink that goes away.
#include <gtest/gtest.h>

#include "pairs_support.h"
#include "qferrow/constants.h"

using namespace qferrow;
using namespace qferrow::testing;

using Feeding = PairStore;

TEST_F(Feeding, RuleForEachPairState)
{
    // No sink yet: nothing is pushed and no conflict is signalled.
    dao().queue_pair_state(1, false, "locally_created");
    dao().queue_pair_state(2, false, "conflicted");
    EXPECT_TRUE(sink().calls().isEmpty());
    EXPECT_TRUE(conflicts().isEmpty());

    attach();
    struct Case
    {
        const char* state;
        QStringList pushed;
        QStringList conflicts;
    };
    const Case cases[] = {
        { "synchronized", {}, {} },
        { "unsynchronized", {}, {} },
        { "conflicted", {}, { "7" } },
        { "locally_created", { "ref 7 1 'locally_created'" }, {} },
        { "parent_remotely_deleted", { "ref 7 1 'parent_remotely_deleted'" }, {} },
        // A Direct Transfer item waiting for its folder: the queue manager decides.
        { "", { "ref 7 1 ''" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m_conflicts.clear();
        dao().queue_pair_state(7, true, c.state);
        EXPECT_EQ(sink().take(), c.pushed);
        EXPECT_EQ(conflicts(), c.conflicts);
    }
}

TEST_F(Feeding, RegistrationPushesWaitingPairsButNotTheContentOfWaitingFolders)
{
    const qint64 a = add({ "/A", "/", "created", "unknown", {}, true });
    add({ "/A/f", "/A", "created", "unknown" });
    // A folder inside a waiting folder is skipped, and so is its content.
    add({ "/A/s", "/A", "created", "unknown", {}, true });
    add({ "/A/s/g", "/A/s", "created", "unknown" });
    folder("/B");
    const qint64 g = add({ "/B/g", "/B", "created", "unknown" });
    const qint64 conflicted = add({ "/C", "/", "moved", "created", {}, false });
    add({ "/D", "/", "unsynchronized", "unknown" });
    file("/E");

    const qint64 ongoing = session(to_stored(TransferStatus::ONGOING));
    const qint64 paused = session(to_stored(TransferStatus::PAUSED));
    PairRow item { "/home/u/x.txt", "/home/u", "direct", "unknown" };
    item.session = ongoing;
    const qint64 running = add(item);
    item.local_path = "/home/u/y.txt";
    item.session = paused;
    add(item);

    dao().register_queue_manager(&sink());
    // Ordered by local path; a conflicted pair is pushed too, not signalled.
    EXPECT_EQ(sink().take(),
        QStringList({ QString("ref %1 1 'locally_created'").arg(a),
            QString("ref %1 0 'locally_created'").arg(g),
            QString("ref %1 0 'conflicted'").arg(conflicted),
            QString("ref %1 0 'direct_transfer'").arg(running) }));
    EXPECT_TRUE(conflicts().isEmpty());
}

TEST_F(Feeding, ChildrenByServerParentOrByLocalParent)
{
    attach();
    const qint64 p = folder("/P", "ref-P");
    PairRow by_ref { "/elsewhere/r", "/elsewhere", "unknown", "created" };
    by_ref.remote_parent_ref = "ref-P";
    const qint64 r = add(by_ref);
    PairRow synced_by_ref { "/P/s", "/P", "synchronized", "synchronized" };
    synced_by_ref.remote_parent_ref = "ref-P";
    add(synced_by_ref);
    const qint64 l = add({ "/P/l", "/P", "created", "unknown", {}, true });
    add({ "/P/u", "/P", "unsynchronized", "unknown" });
    // A neighbour whose name begins with the folder's name.
    add({ "/PQ/n", "/PQ", "created", "unknown" });
    const qint64 c = add({ "/P/c", "/P", "created", "created" });

    dao().queue_children(pair(p));
    EXPECT_EQ(sink().take(),
        QStringList({ QString("ref %1 0 'remotely_created'").arg(r),
            QString("ref %1 1 'locally_created'").arg(l) }));
    EXPECT_EQ(conflicts(), QStringList { QString::number(c) });

    // A pair without a server id has no server children.
    const qint64 lonely = add({ "/L", "/", "created", "unknown", {}, true });
    PairRow orphan { "/x/o", "/x", "unknown", "created" };
    orphan.remote_parent_ref = "";
    add(orphan);
    dao().queue_children(pair(lonely));
    EXPECT_TRUE(sink().take().isEmpty());
}

TEST_F(Feeding, AnUnregisteredSinkIsNoLongerCalled)
{
    attach();
    const qint64 id = file("/f");
    dao().unregister_queue_manager(&sink());
    dao().force_remote(pair(id));
    dao().delete_local_state(pair(id));
    EXPECT_TRUE(sink().calls().isEmpty());

    // Unregistering another sink leaves the registered one in place.
    RecordingSink other;
    attach();
    dao().unregister_queue_manager(&other);
    dao().queue_pair_state(id, false, "locally_deleted");
    EXPECT_EQ(sink().take(), QStringList { QString("ref %1 0 'locally_deleted'").arg(id) });
}
