// A synchronised item that became another kind of item under the same name
// (a file removed and a folder made in its place, a folder removed and a file
// written there), with the engine running or stopped: the old item goes as a
// deletion does, by the deletion behaviour, and the new one is created.
#include <algorithm>

#include "tool_story.h"

namespace qferrow::testing {
namespace {

// At once: the watcher sees the new items where the old ones were.
const char* const REPLACE = "rm C/c2; mkdir C/c2; echo bar > C/c2/bar; rm -r B; echo x > B";
// The deletions seen first, the new items once the old ones are on their
// way out (or gone).
const char* const DELETE_THEN_MAKE
    = "rm C/c2; rm -r B; sleep 2.5; mkdir C/c2; echo bar > C/c2/bar; echo x > B";

struct Road
{
    const char* name;
    bool stopped; // the engine stopped while the items are replaced
    const char* deletion_behavior;
    const char* script;
};

const Road ROADS[] = {
    { "RunningDeleteServer", false, "delete_server", REPLACE },
    { "StoppedDeleteServer", true, "delete_server", REPLACE },
    { "RunningUnsync", false, "unsync", REPLACE },
    { "StoppedUnsync", true, "unsync", REPLACE },
    { "DeletedFirstDeleteServer", false, "delete_server", DELETE_THEN_MAKE },
};

void PrintTo(const Road& road, std::ostream* out)
{
    *out << road.name;
}

class TypeChanges : public ToolStory, public ::testing::WithParamInterface<Road>
{
protected:
    // Idle, every pair synchronised and the new items recorded as what they are.
    bool new_items_synchronised()
    {
        if (!idle())
            return false;
        const DocPairs pairs = dao().get_states_from_partial_local(QStringLiteral("ws"));
        if (!std::all_of(pairs.begin(), pairs.end(),
                [](const DocPair& p) { return p.pair_state == QLatin1String("synchronized"); }))
            return false;
        const auto c2 = pair("C/c2");
        const auto b = pair("B");
        return pair("C/c2/bar") && c2 && c2->folderish && b && !b->folderish;
    }

    // In the trash, or gone.
    bool trashed(const QString& uid)
    {
        for (const auto& value : server().tree()) {
            if (value.toObject().value("uid").toString() == uid)
                return value.toObject().value("trashed").toBool();
        }
        return true;
    }
};

TEST_P(TypeChanges, AFileBecomingAFolderAndAFolderBecomingAFileConverge)
{
    const Road& road = GetParam();
    options().assign("deletion_behavior", Value(road.deletion_behavior));
    server().create_file(WS + "/C/c1", "c1");
    const QString c2 = server().create_file(WS + "/C/c2", "c2");
    const QString b = server().create_folder(WS + "/B");
    const QString b1 = server().create_file(WS + "/B/b1", "b1");
    server().create_file(WS + "/B/sub/b2", "b2");
    start();
    ASSERT_TRUE(converged());
    LogCapture logs;

    std::optional<ReadonlyNotices> readonly;
    if (road.stopped) {
        engine().stop();
        ASSERT_TRUE(sh(road.script)) << shell_output().toStdString();
        m_engine = &fx().reload();
        readonly.emplace(*m_engine);
        m_engine->start();
    } else {
        readonly.emplace(*m_engine);
        ASSERT_TRUE(sh(road.script)) << shell_output().toStdString();
    }
    const bool done = drive([&] { return new_items_synchronised(); }, 90000);
    if (!done)
        describe_disagreement();
    ASSERT_TRUE(done) << "the new items are not synchronised";
    ASSERT_TRUE(settle());

    EXPECT_TRUE(readonly->seen().empty());
    EXPECT_EQ(logs.count(spdlog::level::warn, "since it is readonly"), 0);
    EXPECT_FALSE(logs.contains("Unaccessible hash"));
    EXPECT_TRUE(QFileInfo(abs("C/c2")).isDir());
    EXPECT_EQ(read(abs("C/c2/bar")), "bar\n");
    EXPECT_TRUE(QFileInfo(abs("B")).isFile());
    EXPECT_EQ(state("B/b1"), "<none>");
    EXPECT_EQ(state("B/sub/b2"), "<none>");
    // The new items are new documents.
    const auto new_c2 = pair("C/c2");
    const auto new_b = pair("B");
    ASSERT_TRUE(new_c2 && new_b);
    const QString new_c2_uid = new_c2->remote_ref.section('#', -1);
    const QString new_b_uid = new_b->remote_ref.section('#', -1);
    EXPECT_NE(new_c2_uid, c2);
    EXPECT_NE(new_b_uid, b);
    EXPECT_EQ(server().content_of(new_b_uid), "x\n");
    EXPECT_EQ(server().content_of(server().path_of(new_c2_uid) + "/bar"), "bar\n");

    if (QString(road.deletion_behavior) == "delete_server") {
        QStringList duplicates;
        remote_tree_of(server(), WS, &duplicates);
        EXPECT_TRUE(duplicates.isEmpty()) << duplicates.join(", ").toStdString();
        EXPECT_TRUE(converged());
        EXPECT_EQ(remote_tree(), local_tree());
        EXPECT_TRUE(trashed(c2));
        EXPECT_TRUE(trashed(b));
        EXPECT_TRUE(dao().get_filters().isEmpty());
    } else {
        // Kept on the server and no longer synchronised.
        EXPECT_FALSE(trashed(c2));
        EXPECT_FALSE(trashed(b));
        EXPECT_EQ(server().content_of(c2), "c2");
        EXPECT_EQ(server().content_of(b1), "b1");
        EXPECT_EQ(dao().get_filters().size(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, TypeChanges, ::testing::ValuesIn(ROADS),
    [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

} // namespace
} // namespace qferrow::testing
