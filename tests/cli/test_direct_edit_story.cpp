// Direct Edit as a user meets it, with the built program and the fake server
// as processes of their own: a link opens a server document in the desktop's
// default application (xdg-open and a desktop entry), every save goes back
// while the document is locked, the lock goes once the application lets the
// file go, and the next start clears the copy away. Also the road of a save
// that the server refused: the link opened again keeps the copy's edits, and
// its lock is released even when the program stops right after.
#include <csignal>
#include <functional>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

// The "application": holds the document open, saves it three times two
// seconds apart and lets it go. After each save it waits for the test to see
// that save on the server, so a slow machine is not taken for a fast user.
const char EDITOR[] = R"(#!/bin/sh
exec 3<"$1"
for n in 1 2 3; do
    sleep 2
    printf 'save %s\n' "$n" > "$1"
    i=0
    while [ ! -e "$QFERROW_STORY/seen-$n" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
done
date +%s%3N > "$QFERROW_STORY/done.tmp"
exec 3<&-
mv "$QFERROW_STORY/done.tmp" "$QFERROW_STORY/done"
)";

// An application that does not keep the file open: one save, the first
// time only, then it ends.
const char ONE_SAVE_EDITOR[] = R"(#!/bin/sh
[ -e "$QFERROW_STORY/saved" ] && exit 0
sleep 1
printf 'my edits\n' > "$1"
touch "$QFERROW_STORY/saved"
)";

constexpr qint64 AUTOLOCK_INTERVAL_MS = 30000;

QJsonArray get_json(const QString& url)
{
    return QJsonDocument::fromJson(http_get(url)).array();
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(100);
    }
    return condition();
}

class DirectEditStory : public CliFixture
{
protected:
    void SetUp() override
    {
        const QString seed = write_seed(R"({"folders": ["/default-domain/workspaces/ws"],
            "files": [{"path": "/default-domain/workspaces/ws/report.txt",
                       "content": "as the server had it\n"}]})");
        m_server = std::make_unique<FakeServerProcess>(seed);
        ASSERT_FALSE(m_server->url().isEmpty());
        for (const auto& doc : get_json(m_server->url() + "__fake/tree")) {
            if (doc.toObject().value("title").toString() == "report.txt")
                m_uid = doc.toObject().value("uid").toString();
        }
        ASSERT_FALSE(m_uid.isEmpty());

        // The desktop: a default application for text, found through the
        // XDG folders of the temporary home by xdg-open's generic mode.
        QDir(home()).mkpath("story");
        QDir(home()).mkpath(".config");
        QDir(home()).mkpath(".local/share/applications");
        const QString editor = QDir(home()).filePath("story-editor.sh");
        write_file(editor, editor_script());
        QFile::setPermissions(editor, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        write_file(QDir(home()).filePath(".local/share/applications/qferrow-story-editor.desktop"),
            QStringLiteral("[Desktop Entry]\nType=Application\nName=Story editor\n"
                           "Exec=%1 %f\nMimeType=text/plain;\n")
                .arg(editor)
                .toUtf8());
        write_file(QDir(home()).filePath(".config/mimeapps.list"),
            "[Default Applications]\ntext/plain=qferrow-story-editor.desktop\n");
        set_environment("QFERROW_STORY", story());
        set_environment("XDG_CONFIG_HOME", QDir(home()).filePath(".config"));
        set_environment("XDG_DATA_HOME", QDir(home()).filePath(".local/share"));
        set_environment("XDG_CURRENT_DESKTOP", QStringLiteral("X-Generic"));
        for (const char* name :
            { "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID",
                "DESKTOP_SESSION", "WAYLAND_DISPLAY", "BROWSER", "DBUS_SESSION_BUS_ADDRESS" })
            set_environment(name, std::nullopt);
        // xdg-open opens files only with a display set; nothing here draws on it.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            set_environment("DISPLAY", QStringLiteral(":99"));
        set_environment("QT_QUICK_BACKEND", QStringLiteral("software"));

        const CliRun bound = run({ "bind-server", "Administrator", m_server->url(), "--password",
            "Administrator", "--local-folder", QDir(home()).filePath("Quarmo Sync") });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
        // The user answered the first-run consent prompt already (nothing shared).
        write_file(QDir(app_home()).filePath("metrics.state"), "");
    }

    void TearDown() override
    {
        // An application still waiting after a failure ends at once.
        for (const char* seen : { "seen-1", "seen-2", "seen-3" })
            QFile(QDir(story()).filePath(seen)).open(QIODevice::WriteOnly);
    }

    static void write_file(const QString& path, const QByteArray& content)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    virtual const char* editor_script() const { return EDITOR; }

    QString story() const { return QDir(home()).filePath("story"); }

    QString lock_owner() const { return document().value("lockOwner").toString(); }

    QString edit_url() const
    {
        const QString address = QUrl(m_server->url()).authority();
        return QStringLiteral("qmferrow://edit/http/%1/user/Administrator/repo/default/qmdocid/%2/"
                              "filename/report.txt/downloadUrl/files/default/%2/file:content/"
                              "report.txt")
            .arg(address, m_uid);
    }

    QString copy_folder() const
    {
        return QDir(app_home()).filePath("edit/" + m_uid + "_file:content");
    }

    QJsonArray requests() const { return get_json(m_server->url() + "__fake/requests"); }

    // The document's own events, the creations of the seed left out.
    QStringList events(qint64* unlocked_ms = nullptr) const
    {
        QStringList out;
        for (const auto& value : get_json(m_server->url() + "__fake/events")) {
            const QJsonObject event = value.toObject();
            if (event.value("docUuid").toString() != m_uid
                || event.value("eventId").toString() == "documentCreated")
                continue;
            out << event.value("eventId").toString() + " by " + event.value("principal").toString();
            if (unlocked_ms && event.value("eventId").toString() == "documentUnlocked")
                *unlocked_ms = static_cast<qint64>(event.value("date").toDouble());
        }
        return out;
    }

    QJsonObject document() const
    {
        for (const auto& doc : get_json(m_server->url() + "__fake/tree")) {
            if (doc.toObject().value("uid").toString() == m_uid)
                return doc.toObject();
        }
        return {};
    }

    // -1 while the program holds the database.
    int autolock_rows() const
    {
        try {
            SQLite::Database db(
                QDir(app_home()).filePath("manager.db").toStdString(), SQLite::OPEN_READONLY);
            return db.execAndGet("SELECT count(*) FROM AutoLock").getInt();
        } catch (const SQLite::Exception&) {
            return -1;
        }
    }

    // While the application runs: tells it each save that reached the server.
    // The time just before it let the file go; 0 when it did not.
    qint64 follow_the_application() const
    {
        QFile done(QDir(story()).filePath("done"));
        QDeadlineTimer deadline(180000);
        while (!deadline.hasExpired()) {
            if (done.open(QIODevice::ReadOnly))
                return done.readAll().trimmed().toLongLong();
            for (const auto& value : requests()) {
                const QJsonObject request = value.toObject();
                const QString body = request.value("body").toString();
                if (request.value("path").toString().contains("/upload/batchId-")
                    && body.startsWith("save ") && request.value("status").toInt() == 201)
                    QFile(QDir(story()).filePath("seen-" + body.mid(5).trimmed()))
                        .open(QIODevice::WriteOnly);
            }
            QThread::msleep(200);
        }
        return 0;
    }

    // Everything the server and the manager database say of the edit.
    void check_the_edit(qint64 done_ms) const
    {
        qint64 unlocked_ms = 0;
        ASSERT_TRUE(wait_until(
            [&] { return events().contains("documentUnlocked by Administrator"); }, 120000))
            << events().join(", ").toStdString() << log_text().right(6000).toStdString();
        // Locked once, the three saves, unlocked once, in that order: every
        // save came while the user held the lock.
        EXPECT_EQ(events(&unlocked_ms),
            QStringList({ "documentLocked by Administrator", "documentModified by Administrator",
                "documentModified by Administrator", "documentModified by Administrator",
                "documentUnlocked by Administrator" }));
        // At the next pass of the auto-locker, with room for a loaded machine.
        EXPECT_LE(unlocked_ms - done_ms, AUTOLOCK_INTERVAL_MS + 15000);
        EXPECT_GE(unlocked_ms, done_ms);

        int lock_at = -1;
        int first_upload_at = -1;
        int downloads = 0;
        QStringList saves;
        QJsonArray unlocks;
        const QJsonArray all = requests();
        for (int i = 0; i < all.size(); ++i) {
            const QJsonObject request = all.at(i).toObject();
            const QString path = request.value("path").toString();
            if (path.endsWith("/Document.Lock")) {
                EXPECT_EQ(lock_at, -1) << "locked twice";
                lock_at = i;
            } else if (path.endsWith("/Document.Unlock")) {
                unlocks.append(request);
            } else if (path.contains("/upload/batchId-") && path.endsWith("/0")) {
                if (first_upload_at < 0)
                    first_upload_at = i;
                saves << request.value("body").toString();
            } else if (path.startsWith("/files/default/" + m_uid)) {
                ++downloads;
            }
        }
        EXPECT_EQ(downloads, 1);
        ASSERT_GE(lock_at, 0);
        ASSERT_GE(first_upload_at, 0);
        EXPECT_LT(lock_at, first_upload_at);
        EXPECT_EQ(saves, QStringList({ "save 1\n", "save 2\n", "save 3\n" }));
        ASSERT_EQ(unlocks.size(), 1);
        // The copy's own counters: its arrival from the download and each save.
        const QJsonObject headers = unlocks.at(0).toObject().value("headers").toObject();
        const QJsonObject metrics
            = QJsonDocument::fromJson(headers.value("QM-metric-ferrow-request").toString().toUtf8())
                  .object();
        EXPECT_EQ(metrics.value("directEdit.save.count").toInt(), 4)
            << QJsonDocument(headers).toJson().toStdString();

        const QJsonObject doc = document();
        EXPECT_EQ(doc.value("digest").toString(),
            QCryptographicHash::hash("save 3\n", QCryptographicHash::Md5).toHex());
        EXPECT_FALSE(doc.contains("lockOwner")) << doc.value("lockOwner").toString().toStdString();
        EXPECT_TRUE(wait_until([&] { return autolock_rows() == 0; }, 30000)) << autolock_rows();
    }

    // Once the program ended: every database it kept is whole.
    void check_the_databases() const
    {
        const QStringList names
            = QDir(app_home()).entryList({ "manager.db", "qferrow_*.db" }, QDir::Files);
        EXPECT_EQ(names.size(), 2) << names.join(", ").toStdString();
        for (const QString& name : names) {
            try {
                SQLite::Database db(
                    QDir(app_home()).filePath(name).toStdString(), SQLite::OPEN_READONLY);
                EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok")
                    << name.toStdString();
            } catch (const SQLite::Exception& error) {
                ADD_FAILURE() << name.toStdString() << ": " << error.what();
            }
        }
        EXPECT_FALSE(log_text().contains("malformed")) << log_text().right(4000).toStdString();
    }

    // Interrupted, the program ends with 0; its next start removes the copy,
    // all of whose edits went to the server.
    void interrupt_then_restart(QProcess& instance) const
    {
        ASSERT_TRUE(QFileInfo(copy_folder()).isDir());
        ::kill(static_cast<pid_t>(instance.processId()), SIGINT);
        ASSERT_TRUE(instance.waitForFinished(60000));
        EXPECT_EQ(instance.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(instance.exitCode(), 0) << log_text().right(4000).toStdString();
        EXPECT_TRUE(QFileInfo(copy_folder()).isDir());
        check_the_databases();

        auto again = start({});
        EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists(copy_folder()); }, 60000))
            << log_text().right(4000).toStdString();
        again->terminate();
        ASSERT_TRUE(again->waitForFinished(60000));
        EXPECT_EQ(again->exitCode(), 0);
        check_the_databases();
    }

    std::unique_ptr<FakeServerProcess> m_server;
    QString m_uid;
};

TEST_F(DirectEditStory, ALinkOnTheCommandLineEditsTheDocumentInTheDefaultApplication)
{
    auto instance = start({ edit_url() });
    const qint64 done_ms = follow_the_application();
    ASSERT_GT(done_ms, 0) << log_text().right(6000).toStdString();
    check_the_edit(done_ms);
    interrupt_then_restart(*instance);
}

TEST_F(DirectEditStory, ALinkHandedToTheRunningInstanceIsEditedOnce)
{
    auto instance = start({});
    ASSERT_TRUE(wait_for_log("Listening for qmferrow:// calls on", 60000))
        << log_text().toStdString();
    const CliRun second = run({ edit_url() });
    EXPECT_EQ(second.code, 0) << second.err.toStdString();
    const qint64 done_ms = follow_the_application();
    ASSERT_GT(done_ms, 0) << log_text().right(6000).toStdString();
    check_the_edit(done_ms);
    EXPECT_EQ(log_text().count("Event URL='qmferrow://edit/"), 1);
    interrupt_then_restart(*instance);
}

class DirectEditReopenStory : public DirectEditStory
{
protected:
    const char* editor_script() const override { return ONE_SAVE_EDITOR; }
};

TEST_F(DirectEditReopenStory, ALinkOpenedAgainAfterARefusedSaveSendsTheEditsAndLeavesNoLock)
{
    const QByteArray edits = "my edits\n";
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash(edits, QCryptographicHash::Md5).toHex());
    // Saves refused for good (too large): given up at the first try.
    ASSERT_EQ(http_send(m_server->url() + "__fake/fault", "POST",
                  QJsonObject {
                      { "route", "Blob.AttachOnDocument" }, { "status", 413 }, { "count", -1 } })
                  .status,
        204);
    auto instance = start({ edit_url() });
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& value : requests()) {
                const QJsonObject request = value.toObject();
                if (request.value("path").toString().endsWith("/Blob.AttachOnDocument")
                    && request.value("status").toInt() == 413)
                    return true;
            }
            return false;
        },
        60000))
        << log_text().right(6000).toStdString();
    // Nothing holds the copy open: the auto-locker lets the first opening's lock go.
    ASSERT_TRUE(wait_until([&] { return lock_owner().isEmpty(); }, AUTOLOCK_INTERVAL_MS + 30000))
        << log_text().right(6000).toStdString();

    // The fault gone, the same link again, handed to the running instance.
    ASSERT_EQ(http_send(m_server->url() + "__fake/fault", "DELETE").status, 204);
    const CliRun again = run({ edit_url() });
    EXPECT_EQ(again.code, 0) << again.err.toStdString();
    ASSERT_TRUE(wait_until([&] { return document().value("digest").toString() == digest; }, 60000))
        << log_text().right(6000).toStdString();
    {
        // Read and closed at once: a file held open is one the auto-locker keeps locked.
        QFile kept(QDir(copy_folder()).filePath("report.txt"));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), edits);
    }

    // Stopped before the auto-locker's next pass (the lock is the re-opening's
    // still): the next start releases it.
    const bool held_at_stop = lock_owner() == "Administrator";
    ::kill(static_cast<pid_t>(instance->processId()), SIGINT);
    ASSERT_TRUE(instance->waitForFinished(60000));
    EXPECT_EQ(instance->exitCode(), 0) << log_text().right(4000).toStdString();
    auto restarted = start({});
    EXPECT_TRUE(wait_until([&] { return lock_owner().isEmpty(); }, 60000))
        << "left locked by " << lock_owner().toStdString() << " (held at the stop: " << held_at_stop
        << ")\n"
        << log_text().right(6000).toStdString();
    EXPECT_TRUE(events().endsWith("documentUnlocked by Administrator"))
        << events().join(", ").toStdString();
    // Its edits all sent, the copy goes at the start after.
    interrupt_then_restart(*restarted);
    EXPECT_EQ(document().value("digest").toString(), digest);
    EXPECT_TRUE(lock_owner().isEmpty());
}

} // namespace
} // namespace qferrow::testing
