// An account whose server cannot be reached at start: the engine starts
// offline instead of failing, nothing is lost meanwhile, and both sides
// converge once the server is back.
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "qferrow/engine/queue_manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"
#include "support/engine_fixture.h"

namespace qferrow {
namespace {

using testing::EngineFixture;
using testing::Tree;

const QString WS = QStringLiteral("/default-domain/workspaces/ws");

bool drive(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
        if (done())
            return true;
    }
    return done();
}

QString md5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

TEST(OfflineStart, EngineStartsOfflineAndConvergesWhenTheServerComesBack)
{
    EngineFixture f;
    options().assign("feature_synchronization", Value(true));
    options().assign("sync_root_max_level", Value(qint64(0)));
    options().assign("delay", Value(qint64(1)));
    f.remote_server().create_folder(WS);
    f.remote_server().register_root(WS, QString::fromLatin1(EngineFixture::USER));
    f.remote_server().create_file(WS + "/before.txt", "before");
    Engine& bound = f.bind();
    bound.start();
    const auto converged = [&] {
        const Tree local = f.local_tree();
        return f.engine().is_started() && !f.engine().is_offline() && local.size() > 1
            && local == f.remote_tree(WS) && f.engine().queue_manager().get_overall_size() == 0;
    };
    ASSERT_TRUE(drive(converged, 60000));
    bound.stop();

    // The server goes away; changes are made on both sides meanwhile.
    f.remote_server().stop();
    quarmo::close_idle_connections();
    f.remote_server().create_file(WS + "/from-server.txt", "down while offline");
    {
        QFile up(QDir(f.local_folder()).filePath("ws/from-desktop.txt"));
        ASSERT_TRUE(up.open(QIODevice::WriteOnly));
        up.write("written while offline");
    }

    // The next run: the account starts all the same, and goes offline once
    // its first request, off the start, finds no server.
    Engine& engine = f.reload();
    QSignalSpy online(&engine, &Engine::online);
    engine.start();
    EXPECT_TRUE(engine.is_started());
    EXPECT_TRUE(drive([&] { return engine.is_offline(); }, 10000));
    // A few passes of the remote watcher find no server and change nothing.
    drive([] { return false; }, 3000);
    EXPECT_TRUE(engine.is_offline());
    EXPECT_FALSE(engine.is_first_pass_done());
    EXPECT_FALSE(QFile::exists(QDir(f.local_folder()).filePath("ws/from-server.txt")));

    f.remote_server().restart();
    ASSERT_TRUE(drive(converged, 90000)) << "local and server trees differ after the outage";
    EXPECT_GE(online.count(), 1);
    const Tree tree = f.local_tree();
    EXPECT_EQ(tree.value("ws/from-server.txt"), md5("down while offline"));
    EXPECT_EQ(tree.value("ws/from-desktop.txt"), md5("written while offline"));
    EXPECT_EQ(tree.value("ws/before.txt"), md5("before"));
}

} // namespace
} // namespace qferrow
