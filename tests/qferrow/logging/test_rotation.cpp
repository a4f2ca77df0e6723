// The log file rotated at local midnight with an injected clock: archives,
// their number, and several writers of one file.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "printers.h"

#include <zip.h>

#include "qferrow/exceptions.h"
#include "qferrow/logging_config.h"
#include "support/temp_home.h"

using namespace qferrow;

namespace {

struct Entry
{
    QString name;
    QString content;
};

// The single entry of a ZIP archive.
Entry read_zip(const QString& path)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!archive)
        return {};
    Entry entry;
    zip_stat_t stat;
    if (zip_get_num_entries(archive, 0) == 1 && zip_stat_index(archive, 0, 0, &stat) == 0) {
        entry.name = QString::fromUtf8(stat.name);
        QByteArray data(static_cast<int>(stat.size), '\0');
        if (zip_file_t* file = zip_fopen_index(archive, 0, 0)) {
            zip_fread(file, data.data(), stat.size);
            zip_fclose(file);
        }
        entry.content = QString::fromUtf8(data);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    }
    zip_close(archive);
    return entry;
}

QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

LogRecord record(const std::string& message)
{
    LogRecord r;
    r.time = std::chrono::system_clock::now();
    r.name = "qferrow.test";
    r.message = message;
    return r;
}

class Rotation : public ::testing::Test
{
protected:
    void SetUp() override { QDir().mkpath(m_home.file("logs")); }

    QString log_file() const { return m_home.file("logs/qmferrow.log"); }
    QString logs(const QString& name) const { return m_home.file("logs/" + name); }
    QStringList names() const
    {
        QStringList found = QDir(m_home.file("logs")).entryList(QDir::Files | QDir::Hidden);
        std::sort(found.begin(), found.end());
        return found;
    }
    void write(const QString& path, const QByteArray& content, const QDateTime& modified = {})
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.flush();
        if (modified.isValid()) {
            ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
        }
    }
    std::unique_ptr<TimedCompressedRotatingFileHandler> handler(QDateTime* clock)
    {
        auto h = std::make_unique<TimedCompressedRotatingFileHandler>(
            log_file(), "midnight", 30, [clock] { return *clock; });
        h->set_formatter(
            std::make_shared<const SensitiveDataFormatter>(RecordFormatter("%(message)s")));
        return h;
    }

    qferrow::testing::TempHome m_home;
    const QDate m_today { 2024, 5, 2 };
    const QString m_yesterday_name = QStringLiteral("qmferrow.log.2024-05-01");
};

} // namespace

TEST_F(Rotation, FileLeftFromYesterdayIsArchivedByTheFirstRecord)
{
    QDateTime now(m_today, QTime(10, 0));
    write(log_file(), "old line\n", QDateTime(m_today.addDays(-1), QTime(15, 0)));
    auto h = handler(&now);
    EXPECT_EQ(h->rollover_at(), QDateTime(m_today, QTime(0, 0)));

    h->handle(record("new line with token=abc123secret"));
    EXPECT_EQ(names(), QStringList({ "qmferrow.log", m_yesterday_name + ".zip" }));
    const Entry archived = read_zip(logs(m_yesterday_name + ".zip"));
    EXPECT_EQ(archived.name, m_yesterday_name);
    EXPECT_EQ(archived.content, "old line\n");
    EXPECT_EQ(read_file(log_file()), "new line with token=*********\n");
    EXPECT_EQ(h->rollover_at(), QDateTime(m_today.addDays(1), QTime(0, 0)));
}

TEST_F(Rotation, RawRotatedFileLeftByACrashIsCompressedAtStart)
{
    QDateTime now(m_today, QTime(10, 0));
    write(logs(m_yesterday_name), "from the crashed run\n");
    write(logs("other.log.2024-05-01"), "not ours\n");
    auto h = handler(&now);
    EXPECT_EQ(names(),
        QStringList({ "other.log.2024-05-01", "qmferrow.log", m_yesterday_name + ".zip" }));
    EXPECT_EQ(read_zip(logs(m_yesterday_name + ".zip")).content, "from the crashed run\n");
}

TEST_F(Rotation, ThirtyFiveArchivesAreCutToTheNewestThirty)
{
    QDateTime now(m_today, QTime(10, 0));
    const QDate first(2024, 3, 1);
    for (int day = 0; day < 35; ++day)
        write(logs("qmferrow.log." + first.addDays(day).toString("yyyy-MM-dd")), "x\n");
    write(logs("unrelated.zip"), "kept");
    auto h = handler(&now); // compresses the 35 raw files, then purges

    QStringList expected;
    for (int day = 5; day < 35; ++day)
        expected << "qmferrow.log." + first.addDays(day).toString("yyyy-MM-dd") + ".zip";
    expected << "qmferrow.log"
             << "unrelated.zip";
    QStringList found = names();
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

TEST_F(Rotation, MidnightRotationWithAnInjectedClock)
{
    QDateTime now(m_today, QTime(23, 59));
    auto h = handler(&now);
    h->handle(record("before midnight"));
    now = QDateTime(m_today.addDays(1), QTime(0, 1));
    h->handle(record("after midnight"));

    const QString archive = "qmferrow.log.2024-05-02.zip";
    EXPECT_EQ(names(), QStringList({ "qmferrow.log", archive }));
    EXPECT_EQ(read_zip(logs(archive)).content, "before midnight\n");
    EXPECT_EQ(read_file(log_file()), "after midnight\n");
    EXPECT_EQ(h->rollover_at(), QDateTime(m_today.addDays(2), QTime(0, 0)));
}

TEST_F(Rotation, ASecondArchiveOfTheSameDayNeverReplacesTheFirst)
{
    QDateTime now(m_today, QTime(9, 0));
    write(logs(m_yesterday_name), "first part\n");
    handler(&now).reset(); // archives yesterday's file

    // Today's file also covers yesterday (another process, a clock set back).
    write(log_file(), "second part\n", QDateTime(m_today.addDays(-1), QTime(22, 0)));
    auto h = handler(&now);
    h->handle(record("today"));
    // A raw file of that day left beside its archives gets a name of its own too.
    write(logs(m_yesterday_name), "third part\n");
    h->compress_all();

    EXPECT_EQ(names(),
        QStringList({ "qmferrow.log", m_yesterday_name + ".1.zip", m_yesterday_name + ".2.zip",
            m_yesterday_name + ".zip" }));
    EXPECT_EQ(read_zip(logs(m_yesterday_name + ".zip")).content, "first part\n");
    const Entry second = read_zip(logs(m_yesterday_name + ".1.zip"));
    EXPECT_EQ(second.name, m_yesterday_name + ".1");
    EXPECT_EQ(second.content, "second part\n");
    EXPECT_EQ(read_zip(logs(m_yesterday_name + ".2.zip")).content, "third part\n");
    EXPECT_EQ(read_file(log_file()), "today\n");
}

TEST_F(Rotation, TwoWritersOfOneFileLoseNothingWhenBothRotate)
{
    // The application and a command both write the log file across midnight.
    QDateTime now(m_today, QTime(23, 0));
    write(log_file(), "", now);
    auto application = handler(&now);
    auto command = handler(&now);
    application->handle(record("app before"));
    command->handle(record("command before"));

    now = QDateTime(m_today.addDays(1), QTime(0, 5));
    application->handle(record("app after")); // rotates the day
    command->handle(record("command after")); // finds it rotated already
    application->handle(record("app later"));

    const QString archive = "qmferrow.log.2024-05-02.zip";
    EXPECT_EQ(names(), QStringList({ "qmferrow.log", archive }));
    EXPECT_EQ(read_zip(logs(archive)).content, "app before\ncommand before\n");
    EXPECT_EQ(read_file(log_file()), "app after\ncommand after\napp later\n");
    EXPECT_EQ(command->rollover_at(), QDateTime(m_today.addDays(2), QTime(0, 0)));
}

TEST_F(Rotation, OnlyMidnightRotationIsKnown)
{
    QDateTime now(m_today, QTime(9, 0));
    EXPECT_THROW(
        TimedCompressedRotatingFileHandler(log_file(), "H", 30, [&] { return now; }), ValueError);
}
