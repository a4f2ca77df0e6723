// A two-way synchronisation driven by the tools a user runs in the folder:
// the real engine with both watchers (real inotify), its processors and the
// fake server, on the real clock. A story seeds the server, starts the
// engine, then runs shell steps in the local folder "ws" and waits for the
// two trees to agree.
//     ToolStory::start();
//     sh("echo one >> f.txt; sleep 2; echo two >> f.txt");
//     ASSERT_TRUE(converged());
#pragma once

#include <iostream>
#include <mutex>
#include <ostream>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "qferrow/dao/engine.h"
#include "qferrow/dao/manager.h"
#include "qferrow/engine/queue_manager.h"
#include "qferrow/options.h"
#include "support/engine_fixture.h"
#include "support/log_capture.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace qferrow::testing {

inline const QString WS = QStringLiteral("/default-domain/workspaces/ws");

// The engine's newReadonly signals (item name, folder name), emitted on
// processor and watcher threads.
class ReadonlyNotices
{
public:
    explicit ReadonlyNotices(Engine& engine)
    {
        QObject::connect(
            &engine, &Engine::newReadonly, &m_context,
            [this](const QString& name, const std::optional<QString>& folder) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_seen.push_back({ name, folder });
            },
            Qt::DirectConnection);
    }
    std::vector<std::pair<QString, std::optional<QString>>> seen() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_seen;
    }

private:
    QObject m_context;
    mutable std::mutex m_mutex;
    std::vector<std::pair<QString, std::optional<QString>>> m_seen;
};

class ToolStory : public ::testing::Test
{
protected:
    // The server a story talks to.
    virtual qmfake::Options server_options() const { return {}; }

    void SetUp() override
    {
        m_fixture.emplace(server_options());
        qputenv("XDG_DATA_HOME", QFile::encodeName(fx().home().file(QStringLiteral("data"))));
        options().assign("feature_synchronization", Value(true));
        options().assign("sync_root_max_level", Value(qint64(0)));
        options().assign("deletion_behavior", Value("delete_server"));
        options().assign("delay", Value(qint64(1))); // a server poll each second
        server().create_folder(WS);
        server().register_root(WS, QString::fromLatin1(EngineFixture::USER));
    }

    void TearDown() override
    {
        if (m_engine && m_engine->is_started())
            m_engine->stop();
        // QFERROW_STORY_LOG=file keeps what a failed story logged.
        if (const QString kept = qEnvironmentVariable("QFERROW_STORY_LOG");
            HasFailure() && !kept.isEmpty()) {
            QFile file(kept);
            if (file.open(QIODevice::WriteOnly | QIODevice::Append)) {
                for (const auto& record : m_logs.records())
                    file.write(QByteArray::fromStdString(record.logger + " " + record.message) + '\n');
            }
        }
        qunsetenv("XDG_DATA_HOME");
    }

    // Binds and starts the engine; returns once "ws" is down and all is quiet.
    void start()
    {
        m_engine = &fx().bind();
        fx().manager().dao().store_bool(QStringLiteral("show_deletion_prompt"), false);
        m_engine->start();
        ASSERT_TRUE(drive([&] { return QFileInfo(abs({})).isDir() && idle(); }, 60000))
            << "the first synchronisation did not end";
    }

    qmfake::FakeServer& server() { return fx().remote_server(); }
    Engine& engine() { return *m_engine; }
    dao::EngineDAO& dao() { return m_engine->dao(); }
    // A path in the local "ws" folder.
    QString abs(const QString& rel) const
    {
        return QDir(fx().local_folder()).filePath(rel.isEmpty() ? QStringLiteral("ws") : "ws/" + rel);
    }
    std::optional<DocPair> pair(const QString& rel) { return dao().get_state_from_local("ws/" + rel); }
    QString state(const QString& rel)
    {
        const auto found = pair(rel);
        return found ? found->pair_state : QStringLiteral("<none>");
    }

    // Runs a shell script in "ws" (or in `dir`) while the event loop goes on;
    // false when it fails.
    bool sh(const QString& script, int timeout_ms = 120000, const QString& dir = {})
    {
        QProcess shell;
        shell.setWorkingDirectory(dir.isEmpty() ? abs({}) : dir);
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("/bin/sh"), { QStringLiteral("-ec"), script });
        if (!shell.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(timeout_ms);
        while (shell.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            shell.waitForFinished(20);
        }
        m_shell_output = QString::fromUtf8(shell.readAll());
        return shell.state() == QProcess::NotRunning && shell.exitStatus() == QProcess::NormalExit
            && shell.exitCode() == 0;
    }
    const QString& shell_output() const { return m_shell_output; }

    bool idle() const
    {
        const QueueManager& queue = m_engine->queue_manager();
        return queue.get_overall_size() == 0 && !queue.is_active() && queue.get_errors_count() == 0;
    }

    // Runs the event loop until `done`; false on time-out.
    static bool drive(const std::function<bool()>& done, int timeout_ms)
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

    // Idle for `quiet_ms` in a row, the server polled a few times since:
    // nothing is left to come.
    bool settle(int quiet_ms = 3000, int timeout_ms = 90000)
    {
        QElapsedTimer quiet;
        quiet.start();
        return drive(
            [&] {
                if (!idle())
                    quiet.restart();
                return quiet.elapsed() >= quiet_ms;
            },
            timeout_ms);
    }

    Tree local_tree() const { return fx().local_tree(QStringLiteral("ws")); }
    // The server tree as the local folder names it, "ws/" left out as locally.
    Tree remote_tree()
    {
        Tree out;
        const Tree full = fx().remote_tree(WS);
        for (auto it = full.cbegin(); it != full.cend(); ++it) {
            if (it.key().startsWith(QLatin1String("ws/")))
                out.insert(it.key().mid(3), it.value());
        }
        return out;
    }

    // The same tree on both sides and every pair synchronised, for a while.
    bool converged(int timeout_ms = 90000)
    {
        const auto agree = [&] {
            if (!idle() || local_tree() != remote_tree())
                return false;
            for (const DocPair& p : dao().get_states_from_partial_local(QStringLiteral("ws"))) {
                if (p.pair_state != QLatin1String("synchronized"))
                    return false;
            }
            return true;
        };
        QElapsedTimer quiet;
        quiet.start();
        const bool done = drive(
            [&] {
                if (!agree())
                    quiet.restart();
                return quiet.elapsed() >= 3000;
            },
            timeout_ms);
        if (!done)
            describe_disagreement();
        return done;
    }

    // What kept a story from converging, for the failure's reader.
    void describe_disagreement()
    {
        const QueueManager& queue = m_engine->queue_manager();
        std::cerr << "not converged: queue " << queue.get_overall_size() << (queue.is_active() ? " active" : "")
                  << ", errors " << queue.get_errors_count() << "\n";
        const Tree local = local_tree();
        const Tree remote = remote_tree();
        QStringList keys = local.keys() + remote.keys();
        keys.removeDuplicates();
        for (const QString& key : keys) {
            if (local.value(key) != remote.value(key))
                std::cerr << "  differs: " << key.toStdString() << "\n";
        }
        for (const DocPair& p : dao().get_states_from_partial_local(QStringLiteral("ws"))) {
            if (p.pair_state != QLatin1String("synchronized"))
                std::cerr << "  pair " << p.local_path.toStdString() << ": " << p.pair_state.toStdString()
                          << " (local " << p.local_state.toStdString() << ", remote "
                          << p.remote_state.toStdString() << ", errors " << p.error_count << ")\n";
        }
    }

    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // The live server documents whose title is `title` (in any folder of ws).
    int documents_titled(const QString& title)
    {
        int count = 0;
        for (const auto& value : server().tree()) {
            const QJsonObject doc = value.toObject();
            count += doc.value("title").toString() == title && !doc.value("trashed").toBool()
                && doc.value("path").toString().startsWith(WS + '/');
        }
        return count;
    }

    EngineFixture& fx() { return *m_fixture; }
    const EngineFixture& fx() const { return *m_fixture; }

    std::optional<EngineFixture> m_fixture;
    LogCapture m_logs;
    Engine* m_engine = nullptr;
    QString m_shell_output;
};

} // namespace qferrow::testing
