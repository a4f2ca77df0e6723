// The Direct Edit kill campaign: a document opened through its
// "qmferrow://edit/..." address and saved several times by an application
// that holds it open, while `qferrow` is killed with SIGKILL at seeded
// moments: during the download, between a save and its upload, during the
// upload (before the batch exists, or while the server attaches the file)
// and during the unlock. After each restart every save that reached the disk
// reaches the server exactly once, the lock is released in the end, and the
// edit folder never loses changes that were not sent.
#include <random>

#include <sys/xattr.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <gtest/gtest.h>

#include "../cli/cli_fixture.h"

namespace qferrow::testing {
namespace {

constexpr char WS[] = "/default-domain/workspaces/ws";

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

unsigned campaign_seed()
{
    bool ok = false;
    const unsigned seed = qEnvironmentVariable("QFERROW_KILL_SEED").toUInt(&ok);
    return ok ? seed : 20261216;
}

QString getxattr_text(const QString& path, const char* name)
{
    char value[256];
    const ssize_t size
        = ::getxattr(QFile::encodeName(path).constData(), name, value, sizeof(value));
    return size < 0 ? QString() : QString::fromUtf8(value, static_cast<int>(size));
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (done())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return done();
}

class DirectEditKills : public CliFixture
{
protected:
    void SetUp() override
    {
        m_control = QDir(home()).filePath("app");
        QDir().mkpath(m_control);
        QDir().mkpath(QDir(home()).filePath("bin"));
        // The desktop's opener: starts the "application", a process that
        // holds the copy open until told to close it (or for five minutes).
        const QString opener = QDir(home()).filePath("bin/xdg-open");
        QFile script(opener);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QString("#!/bin/sh\n"
                             "printf '%s\\n' \"$1\" >> '%1/opened'\n"
                             "( exec 3<\"$1\"; i=0\n"
                             "  while [ ! -e '%1/close' ] && [ $i -lt 3000 ]; do sleep 0.1; "
                             "i=$((i+1)); done ) </dev/null >/dev/null 2>&1 &\n"
                             "printf '%s\\n' $! >> '%1/pids'\n")
                         .arg(m_control)
                         .toUtf8());
        script.close();
        QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_saved_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(QDir(home()).filePath("bin")) + ':' + m_saved_path);
    }

    void TearDown() override
    {
        if (m_qferrow) {
            m_qferrow->kill();
            m_qferrow->waitForFinished(10000);
        }
        close_application();
        qputenv("PATH", m_saved_path);
    }

    // Every application started gets the word to close, and ends.
    void close_application()
    {
        QFile(QDir(m_control).filePath("close")).open(QIODevice::WriteOnly);
        QFile pids(QDir(m_control).filePath("pids"));
        if (!pids.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : pids.readAll().split('\n')) {
            const QString pid = QString::fromLatin1(line.trimmed());
            if (pid.isEmpty())
                continue;
            EXPECT_TRUE(wait_until([&] { return !QFileInfo::exists("/proc/" + pid); }, 10000))
                << "the application " << pid.toStdString() << " did not end";
        }
        pids.close();
        pids.remove();
    }

    QStringList opened() const
    {
        QFile file(QDir(m_control).filePath("opened"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    void start_qferrow(const QStringList& arguments = {})
    {
        ASSERT_FALSE(m_qferrow);
        m_qferrow = start(arguments);
        ASSERT_TRUE(m_qferrow->waitForStarted());
    }

    void kill_qferrow()
    {
        ASSERT_TRUE(m_qferrow);
        m_qferrow->kill();
        ASSERT_TRUE(m_qferrow->waitForFinished(10000));
        m_qferrow.reset();
    }

    QJsonObject document() const
    {
        const QJsonArray all = QJsonDocument::fromJson(http_get(m_url + "__fake/tree")).array();
        for (const auto& value : all) {
            if (value.toObject().value("uid").toString() == m_uid)
                return value.toObject();
        }
        return {};
    }

    QJsonArray requests() const
    {
        return QJsonDocument::fromJson(http_get(m_url + "__fake/requests")).array();
    }

    // Requests whose path holds `part`, counted from the start.
    int count_requests(const QString& part) const
    {
        int n = 0;
        for (const auto& value : requests())
            n += value.toObject().value("path").toString().contains(part);
        return n;
    }

    void add_fault(const QString& route, int delay_ms, int status = 0)
    {
        http_send(m_url + "__fake/fault", "POST",
            { { "route", route }, { "delay_ms", delay_ms }, { "status", status }, { "count", 1 } });
    }
    void clear_faults() { http_send(m_url + "__fake/fault", "DELETE"); }

    // The application saves: the copy is written in place, as most editors
    // of plain text do.
    void save(const QByteArray& content)
    {
        QFile file(m_copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
        file.close();
        m_saves << content;
    }

    // How many times the server attached each content to the document: a
    // batch upload's size names the save (each save has its own size).
    std::map<int, int> attached_by_size() const
    {
        const QJsonArray all = requests();
        QMap<QString, int> batch_size;
        for (const auto& value : all) {
            const QJsonObject r = value.toObject();
            const QString path = r.value("path").toString();
            const QJsonObject headers = r.value("headers").toObject();
            static const QRegularExpression data("/upload/([^/]+)/0$");
            const auto m = data.match(path);
            if (r.value("method").toString() == "POST" && m.hasMatch()
                && r.value("status").toInt() < 400)
                batch_size[m.captured(1)] = headers.value("Content-Length").toString().toInt();
        }
        std::map<int, int> out;
        for (const auto& value : all) {
            const QJsonObject r = value.toObject();
            static const QRegularExpression attach("/upload/([^/]+)/0/execute/Blob.AttachOnDocument$");
            const auto m = attach.match(r.value("path").toString());
            if (m.hasMatch() && r.value("status").toInt() < 400)
                ++out[batch_size.value(m.captured(1), -1)];
        }
        return out;
    }

    bool on_server(const QByteArray& content) const
    {
        return document().value("digest").toString() == md5(content);
    }

    QString lock_owner() const { return document().value("lockOwner").toString(); }

    QString m_control;
    QByteArray m_saved_path;
    QString m_url;
    QString m_uid;
    QString m_copy;
    QList<QByteArray> m_saves;
    std::unique_ptr<QProcess> m_qferrow;
};

TEST_F(DirectEditKills, EverySaveReachesTheServerOnceAndTheLockIsReleased)
{
    const unsigned seed = campaign_seed();
    SCOPED_TRACE("QFERROW_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    const auto between = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };

    FakeServerProcess server;
    m_url = server.url();
    ASSERT_FALSE(m_url.isEmpty());
    http_send(m_url + "__fake/folder", "POST", { { "path", WS }, { "user", "Administrator" } });
    m_uid = QJsonDocument::fromJson(
        http_send(m_url + "__fake/file", "POST",
            { { "path", QString(WS) + "/report.txt" }, { "content", "v0\n" },
                { "user", "Administrator" } })
            .body)
                .object()
                .value("uid")
                .toString();
    ASSERT_FALSE(m_uid.isEmpty());
    // Failed uploads come back after two seconds, not thirty.
    write_config(app_home(), "delay = 2\n");
    ASSERT_EQ(run({ "bind-server", "Administrator", m_url, "--password", "Administrator" }).code, 0);
    // The metrics were chosen at an earlier run: no consent box waits for a click.
    QFile(QDir(app_home()).filePath("metrics.state")).open(QIODevice::WriteOnly);

    QString server_part = m_url;
    server_part.remove(QRegularExpression("^https?://"));
    while (server_part.endsWith('/'))
        server_part.chop(1);
    const QString download = "files/default/" + m_uid + "/file:content/report.txt";
    const QString edit_url = "qmferrow://edit/http/" + server_part
        + "/user/Administrator/repo/default/qmdocid/" + m_uid
        + "/filename/report.txt/downloadUrl/" + download;

    // 1. Killed during the download; the user opens the document again.
    add_fault(download, 20000, between(0, 1) ? 503 : 0);
    start_qferrow({ edit_url });
    ASSERT_TRUE(wait_until([&] { return count_requests(m_uid + "/file:content") > 0; }, 60000))
        << log_text().toStdString();
    QThread::msleep(between(0, 500));
    kill_qferrow();
    clear_faults();
    EXPECT_TRUE(opened().isEmpty());
    start_qferrow({ edit_url });
    ASSERT_TRUE(wait_until([&] { return opened().size() == 1; }, 60000)) << log_text().toStdString();
    m_copy = opened().first();
    ASSERT_TRUE(QFileInfo(m_copy).isFile());
    EXPECT_EQ(lock_owner(), "Administrator");

    // Each save has its own size, by which the server's log knows it.
    int save_number = 0;
    const auto next_save = [&] {
        ++save_number;
        return QByteArray("save ") + QByteArray::number(save_number) + ' '
            + QByteArray(save_number * 7, 'x') + '\n';
    };
    const auto reaches_server = [&](const char* what) {
        EXPECT_TRUE(wait_until([&] { return on_server(m_saves.last()); }, 60000))
            << what << ": save " << m_saves.size() << " never reached the server\n"
            << log_text().toStdString();
    };

    // 2. A save that goes up without a kill.
    QThread::msleep(1500); // the application has the file open: the lock pass saw it
    save(next_save());
    reaches_server("no kill");

    // 3. Killed between a save and its upload, a few times.
    for (int i = 0; i < 3; ++i) {
        save(next_save());
        QThread::msleep(between(0, 700));
        kill_qferrow();
        start_qferrow();
        reaches_server("killed after the save");
    }

    // 4. Killed during the upload: before the batch is made, while its bytes
    // go up, or while the server attaches them (which it may still finish).
    const QStringList upload_routes { "upload/new", "/0",
        "/execute/Blob.AttachOnDocument" };
    for (const QString& route : upload_routes) {
        const int status = between(0, 1) ? 503 : 0;
        const int before = count_requests(route);
        add_fault(route, 3000, status);
        save(next_save());
        ASSERT_TRUE(wait_until([&] { return count_requests(route) > before; }, 60000))
            << log_text().toStdString();
        QThread::msleep(between(0, 2500));
        kill_qferrow();
        clear_faults();
        // The server finishes what it was doing before the restart asks it.
        QThread::msleep(3000);
        start_qferrow();
        reaches_server(qPrintable("killed during the upload (" + route + ")"));
    }

    // 5. Killed during the unlock, once the application let the file go.
    const int unlocks = count_requests("Document.Unlock");
    add_fault("Document.Unlock", 20000, 503);
    close_application();
    ASSERT_TRUE(
        wait_until([&] { return count_requests("Document.Unlock") > unlocks; }, 90000))
        << log_text().toStdString();
    QThread::msleep(between(0, 1000));
    kill_qferrow();
    clear_faults();
    EXPECT_EQ(lock_owner(), "Administrator") // the fault kept the unlock from running
        << log_text().toStdString();
    start_qferrow();
    EXPECT_TRUE(wait_until([&] { return lock_owner().isEmpty(); }, 90000))
        << "the lock is never released\n"
        << log_text().toStdString();

    // Every save went up once, in order, and the last is the server's.
    std::map<int, int> expected;
    for (const QByteArray& content : m_saves)
        expected[content.size()] = 1;
    std::map<int, int> attached = attached_by_size();
    EXPECT_EQ(attached, expected);
    EXPECT_TRUE(on_server(m_saves.last()));

    // Nothing unsent was thrown away: a copy still there holds the last save.
    kill_qferrow();
    start_qferrow();
    QThread::msleep(3000);
    kill_qferrow();
    if (QFileInfo::exists(m_copy)) {
        QFile copy(m_copy);
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), m_saves.last());
        // Known as sent: the next start has nothing to send again.
        EXPECT_EQ(getxattr_text(QFileInfo(m_copy).absolutePath(), "user.qmdirecteditdigest"),
            md5(m_saves.last()));
    }
    // The server only ever had this client's saves: nothing was a conflict.
    EXPECT_FALSE(log_text().contains("Conflict on"));
    EXPECT_EQ(attached_by_size(), expected);
    EXPECT_TRUE(lock_owner().isEmpty());
}

} // namespace
} // namespace qferrow::testing
