// Another user moves documents on the server while the engine runs: what
// leaves the synchronised folder for one it does not synchronise goes from
// the local folder too, and stays where it went on the server.
#include "tool_story.h"

namespace qferrow::testing {
namespace {

using ServerMoves = ToolStory;

const QString ELSEWHERE = QStringLiteral("/default-domain/workspaces/elsewhere");

TEST_F(ServerMoves, AFileAndAFolderMovedOutOfTheRootGoFromTheLocalFolder)
{
    server().create_file(WS + "/keep.txt", "kept");
    server().create_file(WS + "/sub/a.txt", "alpha");
    server().create_file(WS + "/dir/x.txt", "x");
    server().create_file(WS + "/dir/deeper/y.txt", "y");
    server().create_folder(ELSEWHERE);
    start();
    ASSERT_TRUE(converged());
    ASSERT_EQ(read(abs("sub/a.txt")), "alpha");
    ASSERT_EQ(read(abs("dir/deeper/y.txt")), "y");

    server().move(WS + "/sub/a.txt", ELSEWHERE);
    server().move(WS + "/dir", ELSEWHERE);
    ASSERT_TRUE(drive([&] { return !QFileInfo::exists(abs("sub/a.txt")); }, 30000))
        << "the moved file is still here";
    ASSERT_TRUE(converged());
    EXPECT_FALSE(QFileInfo::exists(abs("dir")));
    EXPECT_EQ(state("sub/a.txt"), "<none>");
    EXPECT_EQ(state("dir/deeper/y.txt"), "<none>");
    EXPECT_EQ(read(abs("keep.txt")), "kept");
    EXPECT_TRUE(QFileInfo(abs("sub")).isDir());
    EXPECT_EQ(remote_tree(), local_tree());
    // Gone from here is not a deletion there: the documents live on where they went.
    EXPECT_EQ(server().content_of(ELSEWHERE + "/a.txt"), "alpha");
    EXPECT_EQ(server().content_of(ELSEWHERE + "/dir/deeper/y.txt"), "y");
    for (const auto& value : server().tree())
        EXPECT_FALSE(value.toObject().value("trashed").toBool())
            << value.toObject().value("path").toString().toStdString();
}

} // namespace
} // namespace qferrow::testing
