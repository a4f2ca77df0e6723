// Names that take care on their way: Unicode twins (one name in NFC and in
// NFD side by side) and names with percent signs, plus signs, hashes,
// question marks, blanks, accents and emoji, through upload, download and
// renames on both sides.
#include "tool_story.h"

namespace qferrow::testing {
namespace {

using Names = ToolStory;

const QString CAFE_NFC = QStringLiteral("caf\u00e9.txt");
const QString CAFE_NFD = QStringLiteral("cafe\u0301.txt");

TEST_F(Names, UnicodeTwinsAreLeftUnsynchronizedAndNeverCreatedTwice)
{
    // The live server documents whose title is that name in any normal form.
    const auto twins_on_server = [this](const QString& name) {
        return documents_titled(name.normalized(QString::NormalizationForm_C))
            + documents_titled(name.normalized(QString::NormalizationForm_D));
    };
    start();
    LogCapture logs;
    // printf writes the bytes: NFC "café" then NFD "café".
    ASSERT_TRUE(sh("printf nfc > \"$(printf 'caf\\303\\251.txt')\"\n"
                   "printf nfd > \"$(printf 'cafe\\314\\201.txt')\""));
    ASSERT_TRUE(settle());
    // Several server polls go by: nothing is created again.
    QThread::sleep(1);
    ASSERT_TRUE(settle(5000));

    EXPECT_EQ(twins_on_server(CAFE_NFC), 1);
    EXPECT_EQ(read(abs(CAFE_NFC)), "nfc");
    EXPECT_EQ(read(abs(CAFE_NFD)), "nfd");
    // The server names in NFC: that spelling keeps the name.
    EXPECT_EQ(state(CAFE_NFC), "synchronized");
    EXPECT_EQ(state(CAFE_NFD), "unsynchronized");
    EXPECT_EQ(logs.count(spdlog::level::warn, "has the same name as"), 1);

    // A twin made next to a synchronised file is not synchronised either.
    ASSERT_TRUE(sh("printf nfc > \"$(printf 'th\\303\\251.txt')\""));
    ASSERT_TRUE(settle());
    ASSERT_EQ(state(QStringLiteral("th\u00e9.txt")), "synchronized");
    ASSERT_TRUE(sh("printf nfd > \"$(printf 'the\\314\\201.txt')\""));
    ASSERT_TRUE(settle(5000));
    const QString nfd = QStringLiteral("the\u0301.txt");
    EXPECT_EQ(read(abs(nfd)), "nfd");
    EXPECT_EQ(twins_on_server(nfd), 1);
    EXPECT_EQ(state(nfd), "unsynchronized");
    EXPECT_EQ(state(nfd.normalized(QString::NormalizationForm_C)), "synchronized");
    EXPECT_EQ(logs.count(spdlog::level::warn, "has the same name as"), 2);
}

const QStringList TRICKY_NAMES {
    QStringLiteral("100%.txt"),
    QStringLiteral("%20x%2F.txt"),
    QStringLiteral("a+b c.txt"),
    QStringLiteral("#hash.txt"),
    QStringLiteral("why?.txt"),
    QStringLiteral("two  blanks.txt"),
    QStringLiteral("accentu\u00e9 \u00e0 l'\u00e9t\u00e9.txt"),
    QStringLiteral("emoji \U0001F600.txt"),
    QStringLiteral("50% off+%41&b=c;.txt"),
};

TEST_F(Names, TrickyNamesRoundTripThroughUploadDownloadAndRenames)
{
    server().create_folder(WS + "/down");
    for (int i = 0; i < TRICKY_NAMES.size(); ++i)
        server().create_file(WS + QStringLiteral("/down/d%1.txt").arg(i), "down");
    start();

    // Up: made locally.
    QDir().mkpath(abs("up"));
    for (const QString& name : TRICKY_NAMES) {
        QFile file(abs("up/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
    }
    // Down: renamed on the server.
    for (int i = 0; i < TRICKY_NAMES.size(); ++i)
        server().rename(*server().uid_of(WS + QStringLiteral("/down/d%1.txt").arg(i)),
            TRICKY_NAMES[i]);
    ASSERT_TRUE(converged());
    for (const QString& name : TRICKY_NAMES) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(documents_titled(name), 2);
        EXPECT_EQ(read(abs("up/" + name)), name.toUtf8());
        EXPECT_EQ(read(abs("down/" + name)), "down");
    }
    EXPECT_EQ(remote_tree(), local_tree());

    // Renamed locally: "x" before each name.
    for (const QString& name : TRICKY_NAMES)
        ASSERT_TRUE(QFile::rename(abs("up/" + name), abs("up/x" + name)));
    ASSERT_TRUE(converged());
    for (const QString& name : TRICKY_NAMES) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(documents_titled("x" + name), 1);
        EXPECT_EQ(read(abs("up/x" + name)), name.toUtf8());
    }
    EXPECT_EQ(remote_tree(), local_tree());
}

// A name the server's names cannot hold ("|") goes up in its clean form, and
// only so: renamed on disk when that name is free, left unsynchronized beside
// the item that has it otherwise. The same whether the watcher sees the item
// come or the start-up scan finds it.
TEST_F(Names, NamesCleanedOnDiskGoUpCleanedOrNotAtAll)
{
    struct Case
    {
        QString made; // %1: the road's prefix
        QString on_disk;
        QString on_server; // empty: nothing of that name goes up
    };
    const std::vector<Case> cases {
        { "%1y-.txt", "%1y-.txt", "%1y-.txt" },
        { "%1y|.txt", "%1y|.txt", "" }, // its clean name is the one above's
        { "%1a|b.txt", "%1a-b.txt", "%1a-b.txt" },
        { "%1d|e/in.txt", "%1d-e/in.txt", "%1d-e" }, // the folder's title
        { "%1plain.txt", "%1plain.txt", "%1plain.txt" },
    };
    const auto make = [&](const QString& road) {
        QString script;
        for (const Case& c : cases) {
            const QString path = c.made.arg(road);
            if (path.contains('/'))
                script += QStringLiteral("mkdir -p '%1'\n").arg(path.section('/', 0, 0));
            script += QStringLiteral("printf '%1' > '%1'\n").arg(path);
        }
        return script;
    };
    const auto check = [&](const QString& road) {
        for (const Case& c : cases) {
            SCOPED_TRACE((road + ": " + c.made).toStdString());
            EXPECT_EQ(read(abs(c.on_disk.arg(road))), c.made.arg(road).toUtf8());
            const QString made = c.made.arg(road).section('/', 0, 0);
            if (made.contains('|')) {
                EXPECT_EQ(documents_titled(made), 0);
            }
            if (c.on_server.isEmpty()) {
                EXPECT_EQ(state(c.made.arg(road)), "unsynchronized");
            } else {
                EXPECT_EQ(documents_titled(c.on_server.arg(road)), 1);
            }
            if (c.made != c.on_disk) {
                EXPECT_FALSE(QFileInfo::exists(abs(made)));
            }
        }
    };

    start();
    LogCapture logs;
    ASSERT_TRUE(sh(make("w-"))) << shell_output().toStdString();
    ASSERT_TRUE(settle());
    check("w-");

    // Made while the client did not run: found by the start-up scan.
    engine().stop();
    ASSERT_TRUE(sh(make("s-"))) << shell_output().toStdString();
    m_engine = &fx().reload();
    m_engine->start();
    ASSERT_TRUE(settle());
    check("s-");
    check("w-");
    EXPECT_EQ(logs.count(spdlog::level::warn, "Not synchronizing ws/w-y|.txt"), 1);
    EXPECT_EQ(logs.count(spdlog::level::warn, "Not synchronizing ws/s-y|.txt"), 1);
}

// A server that decodes the name header once more than it should.
class MangledNames : public ToolStory
{
protected:
    qmfake::Options server_options() const override
    {
        qmfake::Options options;
        options.decode_file_names_twice = true;
        return options;
    }
};

// What the server made of the name differs from the local one only by its
// coding: the user's file keeps its name, and the server gets it back.
TEST_F(MangledNames, AServerNameThatOnlyDecodedTheNameAgainIsNeverAppliedLocally)
{
    start();
    LogCapture logs;
    ASSERT_TRUE(sh("printf x > '%20x%41.txt'"));
    ASSERT_TRUE(converged());
    EXPECT_EQ(read(abs("%20x%41.txt")), "x");
    EXPECT_FALSE(QFileInfo::exists(abs(" xA.txt")));
    EXPECT_EQ(documents_titled("%20x%41.txt"), 1);
    EXPECT_EQ(documents_titled(" xA.txt"), 0);
    EXPECT_EQ(logs.count(spdlog::level::warn, "instead of \"%20x%41.txt\""), 1);
}

} // namespace
} // namespace qferrow::testing
