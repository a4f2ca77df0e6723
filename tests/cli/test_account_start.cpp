// Headless runs after something happened to one account while the program
// was stopped: that account stays stopped and says why, the other one
// synchronises, and the run ends with a status of its own.
#include <functional>
#include <iostream>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>
#include <signal.h>

#include "cli_fixture.h"

namespace qferrow::testing {
namespace {

const char SEED[] = R"({"folders": ["/default-domain/workspaces/ws"],
    "files": [{"path": "/default-domain/workspaces/ws/a.txt", "content": "from the server"}],
    "roots": [{"path": "/default-domain/workspaces/ws", "user": "Administrator"},
              {"path": "/default-domain/workspaces/ws", "user": "Other"}]})";
// A file that another user adds on the server between two runs.
const QJsonObject AFTER { { "path", "/default-domain/workspaces/ws/after.txt" },
    { "content", "later" } };

class AccountStart : public CliFixture
{
protected:
    QString seed()
    {
        const QString path = QDir(home()).filePath("seed.json");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(SEED);
        return path;
    }

    // One user a server: the same user cannot be bound twice on one server.
    void bind(const QString& url, const QString& folder, const QString& user = "Administrator")
    {
        const CliRun bound
            = run({ "bind-server", user, url, "--password", user, "--local-folder", folder });
        ASSERT_EQ(bound.code, 0) << bound.err.toStdString();
    }

    // The synchronised root below an account's folder ("...ws"), or "".
    static QString root_of(const QString& folder)
    {
        const QStringList roots = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return roots.size() == 1 ? QDir(folder).filePath(roots.first()) : QString();
    }

    CliRun sync_and_quit() { return run({ "console", "--sync-and-quit" }, 120000); }
};

// Swapped for a link while stopped, the folder used to end the whole run
// ("MissingXattrSupport ... the entire installation is broken").
TEST_F(AccountStart, AFolderSwappedForALinkStopsOnlyItsAccount)
{
    FakeServerProcess server(seed(), { "Other:Other" });
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString linked = QDir(home()).filePath("Linked");
    const QString other = QDir(home()).filePath("Other");
    bind(server.url(), linked);
    bind(server.url(), other, "Other");
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    ASSERT_TRUE(QFileInfo(root_of(other) + "/a.txt").isFile());
    ASSERT_TRUE(QFileInfo(root_of(linked) + "/a.txt").isFile());

    const QString outside = QDir(home()).filePath("outside");
    QDir().mkpath(outside);
    ASSERT_TRUE(QDir().rename(linked, linked + ".real"));
    ASSERT_TRUE(QFile::link(outside, linked));
    ASSERT_EQ(http_send(server.url() + "__fake/file", "POST", AFTER).status, 201);

    const CliRun second = sync_and_quit();
    EXPECT_EQ(second.code, 4) << second.err.toStdString() << log_text().right(4000).toStdString();
    EXPECT_FALSE(second.err.contains("MissingXattrSupport")) << second.err.toStdString();
    EXPECT_TRUE(second.err.contains("the local folder is a symbolic link"))
        << second.err.toStdString();
    EXPECT_TRUE(QFileInfo(root_of(other) + "/after.txt").isFile())
        << "the other account did not synchronise";
    // Nothing was written through the link, nothing deleted on the server.
    EXPECT_TRUE(QDir(outside).isEmpty());
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    const QByteArray tree = http_get(server.url() + "__fake/tree");
    EXPECT_TRUE(tree.contains("/default-domain/workspaces/ws/a.txt")) << tree.toStdString();
    EXPECT_FALSE(tree.contains("\"trashed\":true")) << tree.toStdString();
}

// A server that refuses the stored token (revoked meanwhile) used to end the
// run with "Unauthorized" from the engine's construction.
TEST_F(AccountStart, ARefusedTokenAsksForALoginAndTheOtherAccountRuns)
{
    FakeServerProcess refusing(seed());
    FakeServerProcess answering(seed());
    ASSERT_FALSE(refusing.url().isEmpty());
    ASSERT_FALSE(answering.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString refused = QDir(home()).filePath("Refused");
    const QString other = QDir(home()).filePath("Other");
    bind(refusing.url(), refused);
    bind(answering.url(), other);
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();

    ASSERT_EQ(http_send(refusing.url() + "__fake/fault", "POST",
                  QJsonObject { { "route", "site/api/v1" }, { "status", 401 }, { "count", -1 } })
                  .status,
        204);
    ASSERT_EQ(http_send(answering.url() + "__fake/file", "POST", AFTER).status, 201);

    const CliRun second = sync_and_quit();
    EXPECT_EQ(second.code, 4) << second.err.toStdString() << log_text().right(4000).toStdString();
    EXPECT_TRUE(second.err.contains("log in again")) << second.err.toStdString();
    EXPECT_TRUE(log_text().contains("Setting invalid credentials"));
    EXPECT_TRUE(QFileInfo(root_of(other) + "/after.txt").isFile())
        << "the other account did not synchronise";
    EXPECT_TRUE(QFileInfo(root_of(refused) + "/a.txt").isFile());
}

// Waits, with the event loop running, until `condition` holds.
bool wait_until(const std::function<bool()>& condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return true;
}

// Ends a console as Ctrl+C does; whether it ended within `timeout_ms`.
bool interrupt(QProcess& console, int timeout_ms)
{
    // Ended already (a pid of 0 would be this process's own group).
    if (console.state() == QProcess::NotRunning)
        return true;
    ::kill(static_cast<pid_t>(console.processId()), SIGINT);
    if (console.waitForFinished(timeout_ms))
        return true;
    console.kill();
    console.waitForFinished();
    return false;
}

// A server that answers the start of its account badly (a gateway's page, a
// refusal, a "come back in an hour", nothing at all) used to end the whole
// run on the fatal-error screen, or to hold the other accounts' start for as
// long as it took. Each call of the account's start, and all of them at once.
TEST_F(AccountStart, OneServersBadAnswerAtStartNeverStopsTheOtherAccount)
{
    FakeServerProcess faulted(seed());
    FakeServerProcess answering(seed());
    ASSERT_FALSE(faulted.url().isEmpty());
    ASSERT_FALSE(answering.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString bad = QDir(home()).filePath("Faulted");
    const QString other = QDir(home()).filePath("Other");
    bind(faulted.url(), bad);
    bind(answering.url(), other);
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();

    const struct
    {
        const char* label;
        QJsonObject fault;
        QString said; // on the console, for the answers that cannot be used
    } kinds[] = {
        { "a web page", { { "non_json", true } },
            "gives an answer that cannot be used: it answered with a page that is not a Quarmo "
            "server's answer" },
        { "429", { { "status", 429 } }, "gives an answer that cannot be used" },
        { "404", { { "status", 404 } }, "gives an answer that cannot be used" },
        { "503 for an hour", { { "status", 503 }, { "retry_after", 3600 } }, {} },
        { "no answer", { { "silent", true } }, {} },
    };
    // The calls of an account's start: the upload handlers, the server's
    // configuration, the login check; "site/" is every call at once.
    const char* routes[] = { "upload/handlers", "ferrow/configuration", "site/" };
    int round = 0;
    for (const char* route : routes) {
        for (const auto& kind : kinds) {
            const std::string label = std::string(route) + ", " + kind.label;
            SCOPED_TRACE(label);
            QJsonObject fault = kind.fault;
            fault.insert("route", route);
            fault.insert("count", -1);
            ASSERT_EQ(http_send(faulted.url() + "__fake/fault", "POST", fault).status, 204);
            const QString name = QStringLiteral("round-%1.txt").arg(++round);
            ASSERT_EQ(http_send(answering.url() + "__fake/file", "POST",
                          QJsonObject { { "path", "/default-domain/workspaces/ws/" + name },
                              { "content", "later" } })
                          .status,
                201);

            QElapsedTimer started;
            started.start();
            auto console = start({ "console" });
            QString err;
            const auto read_err
                = [&] { err += QString::fromUtf8(console->readAllStandardError()); };
            const bool arrived = wait_until(
                [&] {
                    read_err();
                    return QFileInfo(root_of(other) + "/" + name).isFile();
                },
                30000);
            const qint64 took = started.elapsed();
            EXPECT_TRUE(arrived) << "the other account did not synchronise\n"
                                 << log_text().right(4000).toStdString();
            if (!kind.said.isEmpty() && QLatin1String(route) != QLatin1String("ferrow/configuration")) {
                wait_until(
                    [&] {
                        read_err();
                        return err.contains(kind.said);
                    },
                    10000);
            }
            QElapsedTimer stopping;
            stopping.start();
            const bool ended = interrupt(*console, 10000);
            EXPECT_TRUE(ended) << "still running 10 s after SIGINT";
            read_err();
            EXPECT_FALSE(err.contains("installation is broken")) << err.toStdString();
            EXPECT_FALSE(err.contains("CRITICAL")) << err.toStdString();
            // A configuration that cannot be read is none: the account
            // synchronises without it, as with a server that publishes none.
            const bool account_call = QLatin1String(route) != QLatin1String("ferrow/configuration");
            if (!kind.said.isEmpty() && account_call) {
                EXPECT_TRUE(err.contains(kind.said)) << err.toStdString();
            }
            std::cout << label << ": the other account in " << took << " ms, stopped in "
                      << stopping.elapsed() << " ms\n";
            ASSERT_EQ(http_send(faulted.url() + "__fake/fault", "DELETE").status, 204);
        }
    }
    // The account itself was left as it was.
    EXPECT_TRUE(QFileInfo(root_of(bad) + "/a.txt").isFile());
}

// An account whose server answered its start badly is asked again, and
// synchronises once the answers are right, in the same run.
TEST_F(AccountStart, AnAccountWhoseServerAnsweredBadlyIsAskedAgain)
{
    FakeServerProcess faulted(seed());
    FakeServerProcess answering(seed());
    ASSERT_FALSE(faulted.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString bad = QDir(home()).filePath("Faulted");
    const QString other = QDir(home()).filePath("Other");
    bind(faulted.url(), bad);
    bind(answering.url(), other);
    const CliRun first = sync_and_quit();
    ASSERT_EQ(first.code, 0) << first.err.toStdString();

    ASSERT_EQ(http_send(faulted.url() + "__fake/fault", "POST",
                  QJsonObject { { "route", "upload/handlers" }, { "non_json", true },
                      { "count", 1 } })
                  .status,
        204);
    ASSERT_EQ(http_send(faulted.url() + "__fake/file", "POST", AFTER).status, 201);
    auto console = start({ "console" });
    EXPECT_TRUE(wait_until([&] { return log_text().contains("gives an answer that cannot be used"); },
        30000))
        << log_text().right(4000).toStdString();
    EXPECT_TRUE(
        wait_until([&] { return QFileInfo(root_of(bad) + "/after.txt").isFile(); }, 60000))
        << "not synchronised once its server answers\n"
        << log_text().right(4000).toStdString();
    EXPECT_TRUE(interrupt(*console, 10000));
}

// The key that protects the stored logins lost (a home folder copied without
// it) or damaged: the stored value used to be sent as the token, or the run
// to end. It is never sent; the account asks for a new login and says why.
TEST_F(AccountStart, ALostOrDamagedLocalKeyAsksForANewLogin)
{
    FakeServerProcess server(seed());
    ASSERT_FALSE(server.url().isEmpty());
    write_config(app_home(), "feature_synchronization = true\ndelay = 1\n");
    const QString key = QDir(app_home()).filePath("installation.key");
    const struct
    {
        const char* label;
        std::function<void()> damage;
        bool kept_aside; // as "installation.key.damaged"
    } cases[] = {
        { "lost", [&] { QFile::remove(key); }, false },
        { "cut short",
            [&] {
                QFile file(key);
                file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                file.write("12345");
            },
            true },
        { "another key of the right size",
            [&] {
                QFile file(key);
                file.open(QIODevice::WriteOnly | QIODevice::Truncate);
                file.write(QByteArray(32, 'k'));
            },
            false },
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString folder = QDir(home()).filePath(QStringLiteral("Sync-%1").arg(++round));
        QFile::remove(key + ".damaged");
        bind(server.url(), folder);
        const CliRun first = sync_and_quit();
        ASSERT_EQ(first.code, 0) << first.err.toStdString();
        c.damage();
        ASSERT_EQ(http_send(server.url() + "__fake/requests", "DELETE").status, 204);

        const CliRun second = sync_and_quit();
        EXPECT_EQ(second.code, 4) << second.err.toStdString();
        EXPECT_FALSE(second.err.contains("installation is broken")) << second.err.toStdString();
        const QString said = QStringLiteral(
            "the stored login cannot be read: the local key '%1' that protects it was lost or "
            "damaged; log in again")
                                 .arg(key);
        EXPECT_TRUE(log_text().contains(said)) << log_text().right(4000).toStdString();
        // Nothing was sent in the place of the token.
        const QJsonArray requests
            = QJsonDocument::fromJson(http_get(server.url() + "__fake/requests")).array();
        for (const QJsonValue& request : requests) {
            const QJsonObject headers = request.toObject().value("headers").toObject();
            for (auto it = headers.begin(); it != headers.end(); ++it) {
                EXPECT_NE(it.key().toLower(), "x-authentication-token")
                    << request.toObject().value("path").toString().toStdString();
                EXPECT_NE(it.key().toLower(), "authorization");
            }
            EXPECT_NE(request.toObject().value("status").toInt(), 401);
        }
        EXPECT_EQ(QFileInfo(key).size(), 32) << "a key for what is stored from now on";
        EXPECT_EQ(QFileInfo::exists(key + ".damaged"), c.kept_aside);
        ASSERT_EQ(run({ "unbind-server", "--local-folder", folder }).code, 0);
    }
}

} // namespace
} // namespace qferrow::testing
