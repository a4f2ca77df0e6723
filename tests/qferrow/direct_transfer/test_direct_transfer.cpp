// Direct Transfer through a started engine: planning on the global pool, the
// real queue manager and processors, the fake server over HTTP; the session
// ends and the server holds the same tree as the local one.
#include <map>
#include <string>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

namespace qferrow {
namespace {

using testing::EngineFixture;

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

class DirectTransferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        engine = &f.bind();
        QDir().mkpath(f.local_folder());
        ws_uid = f.remote_server().create_folder(WS);
        source = f.home().file(QStringLiteral("Pictures"));
    }

    // Adds a file (with content) or a folder (without) below the source tree.
    void add(const QString& relative, const std::optional<QByteArray>& content = std::nullopt)
    {
        const QString path = relative.isEmpty() ? source : source + QStringLiteral("/") + relative;
        if (content) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(*content);
            paths.insert(path, content->size());
            local_tree.insert(relative, md5(*content));
        } else {
            QDir().mkpath(path);
            paths.insert(path, 0);
            local_tree.insert(relative, QString());
        }
    }

    static std::map<std::string, std::string> readable(const QMap<QString, QString>& tree)
    {
        std::map<std::string, std::string> out;
        for (auto it = tree.begin(); it != tree.end(); ++it)
            out[it.key().toStdString()] = it.value().toStdString();
        return out;
    }

    static QString md5(const QByteArray& data)
    {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    }

    // Runs the event loop until `done` holds (or a generous guard expires).
    template <typename Done>
    bool wait_until(Done done)
    {
        QDeadlineTimer guard(60000);
        while (!done()) {
            if (guard.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        return true;
    }

    // Server documents at and below ws/Pictures: relative path -> digest ("" for folders).
    QMap<QString, QString> server_tree() const
    {
        QMap<QString, QString> tree;
        const QString root = WS + QStringLiteral("/Pictures");
        for (const QJsonValue& value : f_server().tree()) {
            const QJsonObject doc = value.toObject();
            const QString path = doc.value(QLatin1String("path")).toString();
            if (doc.value(QLatin1String("trashed")).toBool())
                continue;
            if (path != root && !path.startsWith(root + QStringLiteral("/")))
                continue;
            tree.insert(path.mid(root.size() + 1), doc.value(QLatin1String("digest")).toString());
        }
        return tree;
    }

    const qmfake::FakeServer& f_server() const
    {
        return const_cast<EngineFixture&>(f).remote_server();
    }

    EngineFixture f;
    Engine* engine = nullptr;
    QString ws_uid;
    QString source;
    QMap<QString, qint64> paths;
    QMap<QString, QString> local_tree; // relative path -> digest
};

TEST_F(DirectTransferTest, ATreeIsUploadedAndItsSessionEndsDone)
{
    add(QString());
    add(QStringLiteral("a.txt"), QByteArray("first file"));
    add(QStringLiteral("B"));
    add(QStringLiteral("B/b.txt"), QByteArray("second file, below B"));
    add(QStringLiteral("B/empty.txt"), QByteArray());

    QSignalSpy finished(engine, &Engine::directTransferSessionFinished);
    QSignalSpy errors(engine, &Engine::directTranferError);
    engine->start();
    engine->direct_transfer_async(paths, WS, ws_uid, QStringLiteral("ws"),
        QStringLiteral("Automatic"), QStringLiteral("Automatic"));
    ASSERT_TRUE(wait_until([&] { return finished.count() > 0; }));
    engine->wait_for_plannings();

    EXPECT_EQ(errors.count(), 0);
    const QList<QVariant> announced = finished.at(0);
    EXPECT_EQ(announced.at(0).toString(), engine->uid());
    EXPECT_EQ(announced.at(1).toString(), ws_uid);
    EXPECT_EQ(announced.at(2).toString(), WS);

    const auto sessions = engine->dao().get_completed_sessions_raw(5);
    ASSERT_EQ(sessions.size(), 1);
    const QVariantMap session = sessions.first();
    EXPECT_EQ(
        session.value(QStringLiteral("status")).toInt(), static_cast<int>(TransferStatus::DONE));
    EXPECT_EQ(session.value(QStringLiteral("uploaded")).toInt(), 5);
    EXPECT_EQ(session.value(QStringLiteral("total")).toInt(), 5);
    EXPECT_EQ(
        session.value(QStringLiteral("description")).toString(), QStringLiteral("Pictures (+4)"));

    EXPECT_EQ(readable(server_tree()), readable(local_tree));
    // Every item ended: no pair and no upload row is left behind.
    EXPECT_TRUE(engine->dao().get_dt_uploads().isEmpty());
    EXPECT_EQ(engine->dao().get_config(QStringLiteral("dt_last_remote_location")), WS);
}

TEST_F(DirectTransferTest, CancellingTheSessionRemovesItsPairs)
{
    add(QString());
    add(QStringLiteral("a.txt"), QByteArray("never sent"));
    // Not started: nothing is processed, the session stays open.
    engine->direct_transfer(paths, WS, ws_uid, QStringLiteral("ws"));
    const auto active = engine->dao().get_active_sessions_raw();
    ASSERT_EQ(active.size(), 1);
    const qint64 uid = active.first().value(QStringLiteral("uid")).toLongLong();
    EXPECT_EQ(active.first().value(QStringLiteral("total")).toInt(), 2);

    engine->cancel_session(uid);
    const auto session = engine->dao().get_session(uid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, TransferStatus::CANCELLED);
    EXPECT_EQ(session->total_items, 0);
    EXPECT_TRUE(engine->dao().get_active_sessions_raw().isEmpty());
    EXPECT_FALSE(engine->dao().get_state_from_local(source.mid(1)));
    EXPECT_FALSE(engine->dao().get_state_from_local(source));
}

TEST(DirectTransferDescription, NamesTheFirstItemAndCountsTheOthers)
{
    EXPECT_EQ(Engine::session_description({ QStringLiteral("/a/photo.jpg") }),
        QStringLiteral("photo.jpg"));
    QStringList many { QStringLiteral("/home/u/Pictures") };
    for (int i = 0; i < 1234; ++i)
        many << QStringLiteral("/home/u/Pictures/%1.jpg").arg(i);
    EXPECT_EQ(Engine::session_description(many), QStringLiteral("Pictures (+1,234)"));
}

} // namespace
} // namespace qferrow
