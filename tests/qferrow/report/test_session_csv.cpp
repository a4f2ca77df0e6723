// The CSV of a Direct Transfer session: its exact bytes, read back as RFC 4180,
// its name, one generation at a time, and the manager's task around it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThreadPool>

#include "qferrow/dao/engine.h"
#include "qferrow/manager/manager_fixture.h"
#include "qferrow/session_csv.h"

using namespace qferrow;
using namespace qferrow::testing;

namespace {

// Gives an item the fields the CSV draws on: the path, the type, and the title nested under
// "properties".
QJsonObject item(const QString& path, const QString& title, const QString& type = "File")
{
    return { { "uid", path }, { "path", path },
        { "properties", QJsonObject { { "dc:title", title } } }, { "type", type } };
}

// The completion time is fixed, so sessions built here all fall in the same second and their file
// names can differ only by engine and uid.
Session session(const QString& remote_path, qint64 uid = 7, const QString& engine = "acc")
{
    Session s;
    s.uid = uid;
    s.engine = engine;
    s.remote_path = remote_path;
    s.completed_on = QStringLiteral("2024-01-02 10:11:12");
    return s;
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty bytes, so a missing CSV shows up as a difference
    // in content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A small RFC 4180 reader: quoted fields, doubled quotes, line breaks inside
// quotes, CR LF between records.
QVector<QStringList> read_csv(const QByteArray& bytes)
{
    const QString text = QString::fromUtf8(bytes);
    QVector<QStringList> rows;
    QStringList row;
    QString field;
    // While this is set, commas and line breaks belong to the field. A doubled quote has to be
    // tested before a single one: in "say ""hi""" the two pairs each give one quote and the last
    // quote closes the field.
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << field;
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // A record is added only at its CR LF. A last record without that ending would be
            // missing from the rows, so the comparisons also cover the final line break.
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    return rows;
}

} // namespace

TEST(SessionCsv, BytesOfAwkwardTitlesAndNamesBesideTheSessionFolder)
{
    TempHome home;
    SessionCsv csv(home.file("csv"), session("/a/b"));
    // The completion time loses the characters that are awkward in file names: the space becomes
    // "_" and each colon "-". The engine and the uid follow it.
    EXPECT_EQ(csv.output_file(), home.file("csv/session_2024-01-02_10-11-12_acc_7.csv"));
    EXPECT_EQ(csv.output_tmp(), home.file("csv/session_2024-01-02_10-11-12_acc_7.tmp"));
    // This comes before store_data(): it creates the temporary file, whose place the finished CSV
    // takes afterwards.
    csv.create_tmp();
    EXPECT_TRUE(QFileInfo::exists(csv.output_tmp()));
    // The titles hold a comma, quotes, a line break and accents. The paths test the shortening:
    // /a/b/folder/x.txt becomes folder/x.txt, while /a/bc/z.txt merely starts with the same
    // letters as /a/b and stays whole, as does a path elsewhere.
    csv.store_data({
        item("/a/b/folder/x.txt", "x, y"),
        item("/a/b/q.txt", "say \"hi\""),
        item("/a/b/n.txt", "two\nlines", "Note"),
        item("/a/bc/z.txt", "Été à Noël"),
        item("/elsewhere/w.txt", "w"),
    });
    EXPECT_FALSE(QFileInfo::exists(csv.output_tmp()));
    const QByteArray bytes = read_file(csv.output_file());
    // Each field is quoted, the header included, and each record ends in CR LF, the last one too.
    // The line break inside the title stays a bare LF, and the text is UTF-8.
    EXPECT_EQ(bytes,
        QByteArray("\"name\",\"dc:title\",\"type\"\r\n"
                   "\"folder/x.txt\",\"x, y\",\"File\"\r\n"
                   "\"q.txt\",\"say \"\"hi\"\"\",\"File\"\r\n"
                   "\"n.txt\",\"two\nlines\",\"Note\"\r\n"
                   "\"/a/bc/z.txt\",\"\xc3\x89t\xc3\xa9 \xc3\xa0 No\xc3\xabl\",\"File\"\r\n"
                   "\"/elsewhere/w.txt\",\"w\",\"File\"\r\n"));
    const QVector<QStringList> rows = read_csv(bytes);
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0], QStringList({ "name", "dc:title", "type" }));
    EXPECT_EQ(rows[2], QStringList({ "q.txt", "say \"hi\"", "File" }));
    EXPECT_EQ(rows[3], QStringList({ "n.txt", "two\nlines", "Note" }));
    EXPECT_EQ(rows[4], QStringList({ "/a/bc/z.txt", "Été à Noël", "File" }));

    // A session folder given with its slash, and one without items.
    SessionCsv empty(home.file("csv"), session("/a/b/", 8));
    empty.create_tmp();
    // A session without items still gives a file, holding the header line alone.
    empty.store_data({});
    EXPECT_EQ(read_file(empty.output_file()), QByteArray("\"name\",\"dc:title\",\"type\"\r\n"));
}

TEST(SessionCsv, TwoSessionsOfOneSecondGetTwoFilesAndASecondGenerationWritesNothing)
{
    TempHome home;
    // The uid alone tells two sessions of one account apart, and the engine alone tells apart two
    // accounts whose sessions have the same uid.
    EXPECT_NE(session_csv_path(home.path(), session("/a", 1, "acc")),
        session_csv_path(home.path(), session("/a", 2, "acc")));
    EXPECT_NE(session_csv_path(home.path(), session("/a", 1, "acc")),
        session_csv_path(home.path(), session("/a", 1, "other")));

    SessionCsv first(home.file("csv"), session("/a"));
    // Both objects describe the same session, so they share the same temporary and final names.
    SessionCsv second(home.file("csv"), session("/a"));
    first.create_tmp();
    // The temporary file of the first is already there, which makes this call lose: created()
    // stays false for the second object.
    second.create_tmp();
    EXPECT_TRUE(first.created());
    EXPECT_FALSE(second.created());
    // Storing through the object that lost must do nothing. Otherwise it would take the temporary
    // file away from the first or fill the final file with its own row.
    second.store_data({ item("/a/second.txt", "second") });
    EXPECT_TRUE(QFileInfo::exists(first.output_tmp()));
    first.store_data({ item("/a/first.txt", "first") });
    EXPECT_EQ(read_csv(read_file(first.output_file())),
        QVector<QStringList>({ { "name", "dc:title", "type" }, { "first.txt", "first", "File" } }));
}

TEST(SessionCsv, AnItemWithoutTitleRaisesAndNothingIsRenamed)
{
    TempHome home;
    SessionCsv csv(home.file("csv"), session("/a"));
    csv.create_tmp();
    QJsonObject untitled = item("/a/x", "x");
    untitled.insert("properties", QJsonObject {});
    // The valid item comes first, so the error strikes partway through the data, and the final
    // name must still not appear.
    EXPECT_THROW(csv.store_data({ item("/a/y", "y"), untitled }), KeyError);
    EXPECT_FALSE(QFileInfo::exists(csv.output_file()));
}

namespace {

// A finished session of the account with its items.
qint64 finished_session(Engine& engine, const QVector<QJsonObject>& items)
{
    const qint64 uid = engine.dao().create_session("/ws", "ref", items.size(), engine.uid(), "");
    for (const QJsonObject& i : items)
        engine.dao().save_session_item(uid, i);
    engine.dao().change_session_status(uid, TransferStatus::DONE);
    return uid;
}

} // namespace

TEST(GenerateCsv, OnThePoolBetweenTwoSessionUpdates)
{
    ManagerHome h;
    Manager& m = h.manager();
    Engine& engine = h.bind("A");
    // An unknown session is refused at once with false.
    EXPECT_FALSE(m.generate_csv(999, engine));

    const qint64 good = finished_session(engine, { item("/ws/a.txt", "a"), item("/ws/d/b", "b") });
    // The spy starts after the session is built, so the updates of its creation are not counted.
    QSignalSpy updates(&engine.dao(), &dao::EngineDAO::sessionUpdated);
    ASSERT_TRUE(m.generate_csv(good, engine));
    // The work runs on the global thread pool. It has to be over before the signals and the file
    // are looked at.
    QThreadPool::globalInstance()->waitForDone(60000);
    // One update comes with false and one with true, and a generation that fails must send two as
    // well.
    ASSERT_EQ(updates.size(), 2);
    EXPECT_EQ(updates[0][0].toBool(), false);
    EXPECT_EQ(updates[1][0].toBool(), true);
    // The session is read again from the database, since the name of the CSV derives from its
    // stored fields.
    const Session done = *engine.dao().get_session(good);
    const QString csv_folder = QDir(m.home()).filePath("csv");
    EXPECT_EQ(read_csv(read_file(session_csv_path(csv_folder, done))),
        QVector<QStringList>(
            { { "name", "dc:title", "type" }, { "a.txt", "a", "File" }, { "d/b", "b", "File" } }));

    // An item without a title: no CSV, and no temporary file left.
    QJsonObject untitled = item("/ws/c", "c");
    // Here the whole "properties" object is missing, not just the title within it.
    untitled.remove("properties");
    const qint64 bad = finished_session(engine, { item("/ws/ok", "ok"), untitled });
    // Drops the signals of the good generation and any that came from building the second session.
    updates.clear();
    ASSERT_TRUE(m.generate_csv(bad, engine));
    QThreadPool::globalInstance()->waitForDone(60000);
    ASSERT_EQ(updates.size(), 2);
    const Session failed = *engine.dao().get_session(bad);
    EXPECT_FALSE(QFileInfo::exists(session_csv_path(csv_folder, failed)));
    EXPECT_FALSE(QFileInfo::exists(session_csv_path(csv_folder, failed, ".tmp")));

    // A generation cut short leaves its temporary file; the next start removes it.
    QFile leftover(session_csv_path(csv_folder, failed, ".tmp"));
    // Opening for writing is enough to create the file, which stands for the remains of an
    // interrupted generation.
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    // Only values are used after the restart: the folder, the sessions and the leftover's name are
    // copies, not references into the manager.
    h.restart();
    EXPECT_FALSE(QFileInfo::exists(leftover.fileName()));
    // The cleaning at start takes temporary files only; a finished CSV stays.
    EXPECT_TRUE(QFileInfo::exists(session_csv_path(csv_folder, done)));
}
