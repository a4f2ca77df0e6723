// An engine with synchronisation on, bound to the fake server, whose remote
// watcher runs on a manual clock: each pass is stepped by the test.
//     WatcherStory s;
//     s.server().create_file(WS + "/a.txt", "x");
//     s.first_pass();
//     EXPECT_TRUE(s.pair("ws/a.txt"));
#pragma once

#include <atomic>
#include <ostream>

#include <QJsonDocument>

#include <gtest/gtest.h>

#include "qferrow/dao/engine.h"
#include "qferrow/engine/remote_watcher.h"
#include "qferrow/feature.h"
#include "qferrow/options.h"
#include "qferrow/value.h"
#include "support/engine_fixture.h"
#include "support/manual_clock.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {

inline const QString WS = QStringLiteral("/default-domain/workspaces/ws");
// The server path of the top-level folder, where every server path starts.
inline const QString TOP = QStringLiteral("/com.quarmo.ferrow.DefaultTopLevelFolderItemFactory#");

struct StoryOptions
{
    qmfake::Options server;
    bool processors = false; // false: pairs stay as the watcher leaves them
    bool register_ws = true;
};

class WatcherStory
{
public:
    explicit WatcherStory(StoryOptions story = {})
        : m_fixture(story.server)
    {
        options().assign(QStringLiteral("feature_synchronization"), Value(true));
        // The local name of a root is then its own title.
        options().assign(QStringLiteral("sync_root_max_level"), Value(qint64(0)));
        if (story.register_ws) {
            server().create_folder(WS);
            server().register_root(WS, QString::fromLatin1(EngineFixture::USER));
        }
        EngineOptions engine_options;
        engine_options.local_watcher = false; // the story writes the local side
        if (!story.processors)
            engine_options.processor_factory
                = [](Engine&, ItemGetter) { return std::unique_ptr<ProcessorBase>(); };
        m_engine = &m_fixture.bind(std::move(engine_options));
        m_watcher = m_engine->remote_watcher();
        m_watcher->set_clock(m_clock);
        // Counted on the watcher's thread, as the signals go.
        QObject::connect(
            m_watcher, &RemoteWatcher::initiate, m_watcher, [this] { ++initiated; },
            Qt::DirectConnection);
        QObject::connect(
            m_watcher, &RemoteWatcher::updated, m_watcher, [this] { ++updates; },
            Qt::DirectConnection);
        QObject::connect(
            m_watcher, &RemoteWatcher::remoteScanFinished, m_watcher, [this] { ++scans; },
            Qt::DirectConnection);
        m_engine->start();
    }

    ~WatcherStory()
    {
        // The loop must see its stop request instead of sleeping on the test's time.
        m_clock.set_free_running(true);
        if (m_engine->is_started())
            m_engine->stop();
    }

    // Starts the loop, which runs its first pass at once; returns once it sleeps.
    void first_pass()
    {
        m_watcher->start_loop();
        ASSERT_TRUE(m_clock.wait_for_sleepers(1)) << "the first pass did not end";
    }
    // One more pass: the loop's delay goes by.
    void next_pass()
    {
        const double delay = static_cast<double>(options().get_int(QStringLiteral("delay")));
        ASSERT_TRUE(m_clock.advance_and_wait(delay + 1)) << "the pass did not end";
    }

    Engine& engine() const { return *m_engine; }
    dao::EngineDAO& dao() const { return m_engine->dao(); }
    RemoteWatcher& watcher() const { return *m_watcher; }
    EngineFixture& fixture() { return m_fixture; }
    qmfake::FakeServer& server() { return m_fixture.remote_server(); }

    std::optional<DocPair> pair(const QString& local_path) const
    {
        return dao().get_state_from_local(local_path);
    }
    QString id_of(const QString& server_path)
    {
        return server().fs_item_id(server_path, QString::fromLatin1(EngineFixture::USER));
    }
    // The server path of an item as the watcher records it.
    QString path_of(const QString& server_path)
    {
        QStringList ids;
        for (QString path = server_path; path != WS.section('/', 0, -2);
             path = path.section('/', 0, -2))
            ids.prepend(id_of(path));
        return TOP + QLatin1Char('/') + ids.join(QLatin1Char('/'));
    }
    // Requests of one automation operation, in order.
    std::vector<qmfake::LoggedRequest> calls(const QString& operation)
    {
        std::vector<qmfake::LoggedRequest> out;
        for (const auto& request : server().requests()) {
            if (request.path.endsWith(QStringLiteral("automation/") + operation))
                out.push_back(request);
        }
        return out;
    }
    static QJsonObject params_of(const qmfake::LoggedRequest& request)
    {
        return QJsonDocument::fromJson(request.body).object().value("params").toObject();
    }
    qint64 stored_bound() const
    {
        return dao().get_int(QStringLiteral("remote_last_event_log_id"));
    }

    std::atomic<int> initiated { 0 };
    std::atomic<int> updates { 0 };
    std::atomic<int> scans { 0 };

private:
    ManualClock m_clock; // before the engine, which is stopped first
    EngineFixture m_fixture;
    Engine* m_engine = nullptr;
    RemoteWatcher* m_watcher = nullptr;
};

} // namespace qferrow::testing
