// What happened to a synchronised folder while the program was stopped: at
// the next start its account stays stopped with the reason, asks the user,
// and nothing of it reaches the server as a deletion, whatever the deletion
// behaviour; the other account synchronises.
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "manager_fixture.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/constants.h"
#include "qferrow/dao/engine.h"
#include "qferrow/feature.h"
#include "support/wait_until.h"

namespace qferrow::testing {
namespace {

const QString WS = QStringLiteral("/default-domain/workspaces/ws");
const QString ADMIN = QString::fromLatin1(ManagerHome::USER);

void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Synchronisation on, a pass every second, and a server whose root WS, the
// user's (and the `more_users`' too), holds a.txt.
void serve_root(ManagerHome& h, const QStringList& more_users = {})
{
    options().set("feature_synchronization", true);
    options().set("sync_root_max_level", qint64(0));
    options().set("delay", qint64(1));
    h.server().create_folder(WS);
    h.server().register_root(WS, ADMIN);
    for (const QString& user : more_users)
        h.server().register_root(WS, user);
    h.server().create_file(WS + "/a.txt", "aaa");
}

// The server's documents below the root, with whether each is in the trash.
QStringList server_documents(const qmfake::FakeServer& server)
{
    QStringList documents;
    for (const QJsonValue& value : server.tree()) {
        const QJsonObject item = value.toObject();
        const QString path = item.value("path").toString();
        if (path.startsWith(WS))
            documents << path + (item.value("trashed").toBool() ? " (trashed)" : "");
    }
    documents.sort();
    return documents;
}

// The body of a GET with Basic credentials "user:password".
QByteArray http_get_as(const QString& url, const QByteArray& credentials)
{
    QNetworkAccessManager network;
    QNetworkRequest request { QUrl(url) };
    request.setRawHeader("Authorization", "Basic " + credentials.toBase64());
    QNetworkReply* reply = network.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : "";
    reply->deleteLater();
    return body;
}

bool has_file(const QString& path)
{
    return QFileInfo(path).isFile();
}

struct Change
{
    const char* name;
    // Applied to the account's folder while the program is stopped.
    std::function<void(ManagerHome&, const QString& folder)> apply;
    const char* reason;
};

const Change CHANGES[] = {
    { "deleted", [](ManagerHome&, const QString& folder) { QDir(folder).removeRecursively(); },
        "the local folder is missing" },
    // What an unplugged disk leaves behind its mount point.
    { "emptied",
        [](ManagerHome&, const QString& folder) {
            QDir().rename(folder, folder + ".away");
            QDir().mkpath(folder);
        },
        "lacks its 'qferrowroot' attribute" },
    // Only its content unmounted, or a wrong rm: the folder keeps its mark.
    { "emptied in place",
        [](ManagerHome&, const QString& folder) {
            QFile(folder).setPermissions(QFile(folder).permissions() | QFileDevice::WriteOwner);
            for (const QFileInfo& entry : QDir(folder).entryInfoList(
                     QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
                if (entry.isDir() && !entry.isSymLink())
                    QDir(entry.filePath()).removeRecursively();
                else
                    QFile::remove(entry.filePath());
            }
        },
        "its synchronised folders are all missing" },
    { "replaced by another folder",
        [](ManagerHome&, const QString& folder) {
            QDir().rename(folder, folder + ".away");
            write(QDir(folder).filePath("mine.txt"), "another folder's file");
        },
        "lacks its 'qferrowroot' attribute" },
    { "replaced by a file",
        [](ManagerHome&, const QString& folder) {
            QDir().rename(folder, folder + ".away");
            write(folder, "a file now");
        },
        "the local folder is not a folder" },
    { "replaced by a link",
        [](ManagerHome& h, const QString& folder) {
            QDir().rename(folder, folder + ".real");
            QDir().mkpath(h.folder("outside"));
            QFile::link(h.folder("outside"), folder);
        },
        "the local folder is a symbolic link" },
};

TEST(LostFolderAtStart, TheAccountWaitsForTheUserAndTheServerKeepsItsTree)
{
    for (const Change& change : CHANGES) {
        for (const DelAction behaviour : { DelAction::UNSYNC, DelAction::DEL_SERVER }) {
            SCOPED_TRACE(std::string(change.name) + ", " + to_stored(behaviour).toStdString());
            ManagerHome h;
            // The second account is the second user (one user a server).
            serve_root(h, { QStringLiteral("Administrator2") });
            h.server().create_file(WS + "/sub/b.txt", "bbb");

            Manager& m = h.manager();
            m.set_deletion_behavior(behaviour);
            h.bind("Lost", true);
            h.bind("Other", true);
            ASSERT_TRUE(wait_until(
                [&] {
                    return has_file(h.folder("Lost/ws/sub/b.txt"))
                        && has_file(h.folder("Other/ws/sub/b.txt"));
                },
                60000));
            const QStringList before = server_documents(h.server());
            h.close();

            change.apply(h, h.folder("Lost"));
            h.server().clear_requests();

            Manager& again = h.restart();
            Engine* lost = nullptr;
            Engine* other = nullptr;
            for (const auto& [uid, engine] : again.engines())
                (engine->local_folder() == h.folder("Lost") ? lost : other) = engine.get();
            ASSERT_TRUE(lost && other);
            QSignalSpy asked(lost, &Engine::rootDeleted);
            again.start_engines();
            h.server().create_file(WS + "/after.txt", "later");
            ASSERT_TRUE(wait_until([&] { return has_file(h.folder("Other/ws/after.txt")); }, 60000))
                << "the other account did not synchronise";

            EXPECT_FALSE(lost->is_started());
            EXPECT_TRUE(lost->waits_for_user());
            ASSERT_TRUE(lost->root_error());
            EXPECT_TRUE(lost->root_error()->contains(change.reason))
                << lost->root_error()->toStdString();
            EXPECT_EQ(asked.count(), 1);
            EXPECT_TRUE(other->is_started());
            EXPECT_FALSE(other->waits_for_user());

            // Nothing deleted, trashed or filtered, nothing asked of the server for it.
            QStringList expected = before;
            expected << WS + "/after.txt";
            expected.sort();
            EXPECT_EQ(server_documents(h.server()), expected);
            EXPECT_TRUE(lost->dao().get_filters().isEmpty());
            for (const auto& request : h.server().requests())
                EXPECT_FALSE(request.body.contains("QuarmoFerrow.Delete")
                    || request.path.contains("QuarmoFerrow.Delete"))
                    << request.path.toStdString();
            // What is in the folder's place stays as the user left it.
            const QFileInfo place(h.folder("Lost"));
            if (QString(change.name) == "deleted")
                EXPECT_FALSE(place.exists() || place.isSymLink());
            else if (QString(change.name) == "replaced by a file")
                EXPECT_TRUE(place.isFile() && !place.isSymLink());
            else if (QString(change.name) == "replaced by a link")
                EXPECT_TRUE(place.isSymLink());
            else
                EXPECT_FALSE(QFileInfo::exists(h.folder("Lost/ws")));
            EXPECT_TRUE(QDir(h.folder("outside")).isEmpty());
        }
    }
}

// The user's answer "re-create" makes the folder again and synchronises it
// anew; the moved folder, once followed, takes up where it was.
TEST(LostFolderAtStart, ReCreatingOrFollowingTheFolderStartsTheAccount)
{
    ManagerHome h;
    serve_root(h);
    Engine& bound = h.bind("Sync", true);
    const QString uid = bound.uid();
    ASSERT_TRUE(wait_until([&] { return has_file(h.folder("Sync/ws/a.txt")); }, 60000));
    h.close();

    // Moved away: followed at its new place.
    QDir().rename(h.folder("Sync"), h.folder("Moved"));
    Manager& m = h.restart();
    Engine* engine = m.get_engine(uid);
    ASSERT_NE(engine, nullptr);
    m.start_engines();
    EXPECT_FALSE(engine->is_started());
    engine->set_local_folder(h.folder("Moved"));
    engine->start();
    EXPECT_TRUE(engine->is_started());
    EXPECT_FALSE(engine->root_error());
    h.server().create_file(WS + "/b.txt", "bbb");
    ASSERT_TRUE(wait_until([&] { return has_file(h.folder("Moved/ws/b.txt")); }, 60000));
    EXPECT_TRUE(has_file(h.folder("Moved/ws/a.txt")));
    h.close();

    // Deleted: made again, and the server's tree comes down into it.
    QDir(h.folder("Moved")).removeRecursively();
    Manager& next = h.restart();
    engine = next.get_engine(uid);
    next.start_engines();
    EXPECT_FALSE(engine->is_started());
    engine->reinit();
    engine->start();
    EXPECT_TRUE(engine->is_started());
    // Both come down, in no particular order.
    ASSERT_TRUE(wait_until(
        [&] {
            return has_file(h.folder("Moved/ws/b.txt")) && has_file(h.folder("Moved/ws/a.txt"));
        },
        60000));
    EXPECT_EQ(h.server().content_of(WS + "/a.txt"), "aaa");
}

// A token revoked while the program was stopped: that account needs a new
// login, with its notice; the other one starts.
TEST(RefusedLoginAtStart, TheAccountAsksForALoginAndTheOthersStart)
{
    qmfake::Options server;
    server.users.push_back({ "joe", "joe" });
    ManagerHome h({}, server);
    options().set("feature_synchronization", true);
    options().set("sync_root_max_level", qint64(0));
    options().set("delay", qint64(1));
    h.server().create_folder(WS);
    h.server().set_permission(WS, "joe", "Everything");
    h.server().register_root(WS, ADMIN);
    h.server().register_root(WS, "joe");
    h.server().create_file(WS + "/a.txt", "aaa");
    Manager& first = h.manager();
    Engine& joe = first.bind_server(
        h.folder("Joe"), h.server().url(), "joe", "joe", std::nullopt, std::nullopt, true);
    const QString refused = joe.uid();
    const QString kept = h.bind("Kept", true).uid();
    ASSERT_TRUE(wait_until(
        [&] { return has_file(h.folder("Kept/ws/a.txt")) && has_file(h.folder("Joe/ws/a.txt")); },
        60000));
    // Revoked on the server (by the user, from another device's session...).
    joe.remote()->revoke_token();
    h.close();

    Manager* m = nullptr;
    ASSERT_NO_THROW(m = &h.restart());
    Engine* engine = m->get_engine(refused);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(engine->has_invalid_credentials());
    EXPECT_TRUE(engine->waits_for_user());
    EXPECT_TRUE(engine->get_binder().pwd_update_required);
    EXPECT_NE(
        m->notification_service().get_notification("INVALID_CREDENTIALS_" + refused), std::nullopt);
    m->start_engines();
    EXPECT_FALSE(engine->is_started());
    EXPECT_TRUE(m->get_engine(kept)->is_started());
    h.server().create_file(WS + "/b.txt", "bbb");
    ASSERT_TRUE(wait_until([&] { return has_file(h.folder("Kept/ws/b.txt")); }, 60000));
    EXPECT_FALSE(has_file(h.folder("Joe/ws/b.txt")));

    // A new login starts it.
    const QString token = QString::fromUtf8(http_get_as(h.server().url()
            + "authentication/token?applicationName=Quarmo%20Ferrow&deviceId=other"
              "&permission=ReadWrite",
        "joe:joe"));
    ASSERT_FALSE(token.isEmpty());
    engine->update_token(Token(token), "joe");
    EXPECT_FALSE(engine->has_invalid_credentials());
    EXPECT_TRUE(engine->is_started());
    EXPECT_NE(engine->remote(), nullptr);
    ASSERT_TRUE(wait_until([&] { return has_file(h.folder("Joe/ws/b.txt")); }, 60000));
}

} // namespace
} // namespace qferrow::testing
