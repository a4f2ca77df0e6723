// Saves as tools make them: a second append shortly after the first, two
// vim saves, two rsync --delete passes, dd and appends on a large file; and
// what a console user hears of deletions and conflicts.
#include "tool_story.h"

namespace qferrow::testing {
namespace {

using Saves = ToolStory;

// The file changes again while its first change is on its way: the second
// content reaches the server too, whatever the gap.
TEST_F(Saves, ASecondSaveShortlyAfterTheFirstIsUploaded)
{
    start();
    const QStringList gaps { "1.5", "2", "3", "4" };
    QString seed, edit;
    for (const QString& gap : gaps) {
        seed += QStringLiteral("printf 'zero\\n' > gap-%1.txt\n").arg(gap);
        edit += QStringLiteral("(echo one >> gap-%1.txt; sleep %1; echo two >> gap-%1.txt) &\n")
                    .arg(gap);
    }
    ASSERT_TRUE(sh(seed)) << shell_output().toStdString();
    ASSERT_TRUE(converged());
    ASSERT_TRUE(sh(edit + "wait")) << shell_output().toStdString();
    ASSERT_TRUE(converged());
    for (const QString& gap : gaps) {
        SCOPED_TRACE(gap.toStdString());
        EXPECT_EQ(read(abs("gap-" + gap + ".txt")), "zero\none\ntwo\n");
        EXPECT_EQ(remote_tree().value("gap-" + gap + ".txt"), local_tree().value("gap-" + gap + ".txt"));
    }
}

TEST_F(Saves, TwoVimSavesOneSecondApartAreBothUploaded)
{
    start();
    ASSERT_TRUE(sh("printf 'first\\n' > notes.txt"));
    ASSERT_TRUE(converged());
    const QString save = "vim -u NONE -N -n -es -c \"\\$put ='%1'\" -c wq notes.txt\n";
    ASSERT_TRUE(sh(save.arg("second") + "sleep 1\n" + save.arg("third")))
        << shell_output().toStdString();
    ASSERT_TRUE(converged());
    EXPECT_EQ(read(abs("notes.txt")), "first\nsecond\nthird\n");
    EXPECT_EQ(remote_tree(), local_tree());
}

TEST_F(Saves, TwoRsyncDeletePassesThreeSecondsApartEndOnTheSecond)
{
    start();
    const QString source = fx().home().file("source");
    QDir().mkpath(source);
    const QString pass = QStringLiteral("rsync -a --delete '%1/' r/\n").arg(source);
    const QString write = QStringLiteral(
        "for i in $(seq 1 100); do echo \"%1 $i\" > '%2'/f$i.txt; done\n");
    ASSERT_TRUE(sh(write.arg("pass one", source) + pass + "sleep 3\n"
        + write.arg("pass two, a longer line", source) + "rm '" + source + "'/f7.txt\n" + pass))
        << shell_output().toStdString();
    ASSERT_TRUE(converged(180000));
    const Tree local = local_tree();
    EXPECT_EQ(remote_tree(), local);
    EXPECT_FALSE(local.contains("r/f7.txt"));
    EXPECT_EQ(read(abs("r/f42.txt")), "pass two, a longer line 42\n");
    EXPECT_EQ(local.size(), 100); // the folder and 99 files
}

// A file at or above `big_file` (MiB) is never read by the watcher: a change
// of its size or time marks it modified, and the processor takes its digest.
TEST_F(Saves, EditsOfALargeFileAreUploaded)
{
    options().assign("big_file", Value(qint64(1)));
    start();
    ASSERT_TRUE(sh("dd if=/dev/urandom of=big.bin bs=1M count=3 status=none"));
    ASSERT_TRUE(converged());
    ASSERT_EQ(remote_tree(), local_tree());

    // A MiB changed in the middle: same size, new time.
    ASSERT_TRUE(sh("sleep 1; dd if=/dev/urandom of=big.bin bs=1M seek=1 count=1 conv=notrunc "
                   "status=none"));
    ASSERT_TRUE(converged());
    EXPECT_EQ(remote_tree(), local_tree());

    // Appended.
    ASSERT_TRUE(sh("head -c 100000 /dev/urandom >> big.bin"));
    ASSERT_TRUE(converged());
    EXPECT_EQ(remote_tree(), local_tree());
    EXPECT_EQ(pair("big.bin")->size, 3 * 1048576 + 100000);
}

// With deletion_behavior "unsync" a local deletion leaves the server copy:
// the user is told which file and why.
TEST_F(Saves, AnUnsyncDeletionIsLoggedWithItsPathAndReason)
{
    options().assign("deletion_behavior", Value("unsync"));
    server().create_file(WS + "/kept.txt", "kept");
    start();
    ASSERT_TRUE(QFileInfo::exists(abs("kept.txt")));
    LogCapture logs;
    ASSERT_TRUE(sh("rm kept.txt"));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(server().uid_of(WS + "/kept.txt"));
    EXPECT_EQ(logs.count(spdlog::level::info,
                  "ws/kept.txt was deleted locally and is kept on the server"),
        1);
}

// Changed here and on the server before either side saw the other: a
// conflict, told at WARNING with the file's path.
TEST_F(Saves, AConflictIsLoggedAtWarningWithItsPath)
{
    const QString uid = server().create_file(WS + "/both.txt", "base");
    start();
    ASSERT_TRUE(settle());
    LogCapture logs;
    // Both changed while the client did not run.
    engine().stop();
    ASSERT_TRUE(sh("sleep 1; echo local > both.txt"));
    server().update_file(uid, "remote");
    m_engine = &fx().reload();
    m_engine->start();
    ASSERT_TRUE(drive([&] { return state("both.txt") == "conflicted" && idle(); }, 60000))
        << state("both.txt").toStdString();
    EXPECT_GE(logs.count(spdlog::level::warn, "Conflict on ws/both.txt"), 1);
    EXPECT_EQ(read(abs("both.txt")), "local\n");
    EXPECT_EQ(server().content_of(uid), "remote");
}

} // namespace
} // namespace qferrow::testing
