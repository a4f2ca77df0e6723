// The tray popup's status under a burst of 10,000 errors of one account, as
// the engine's threads report them through the account list: how many status
// refreshes run (each reads the account's lists) and the longest the event
// loop kept a 10 ms timer waiting, beside the same burst with every signal
// refreshing the status at once (no coalescing) in the same run.
// Aim: at most 5 refreshes and a loop that answers within 100 ms.
#include <algorithm>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "qferrow/engine/engine.h"
#include "qferrow/gui/application.h"
#include "qferrow/gui/engine_model.h"
#include "support/engine_fixture.h"
#include "support/manager_test_access.h"

using namespace qferrow;

namespace {

constexpr int BURST = 10000;

struct Figures
{
    quint64 refreshes = 0;
    double longest_wait_ms = 0;
    double seconds = 0;
};

// The burst, then the loop until it has been quiet for a second.
Figures run_burst(Application& app, Engine& engine)
{
    Figures figures;
    QElapsedTimer since_tick;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longest_wait_ms
            = std::max(figures.longest_wait_ms, since_tick.nsecsElapsed() / 1e6);
        since_tick.restart();
    });
    const quint64 before = app.status_updates();
    QElapsedTimer total;
    total.start();
    since_tick.start();
    ticker.start();
    std::thread burst([&] {
        for (int i = 0; i < BURST; ++i)
            Q_EMIT engine.newError(1'000'000 + i);
    });
    burst.join();
    QElapsedTimer quiet;
    quiet.start();
    quint64 seen = app.status_updates();
    while (quiet.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (app.status_updates() != seen) {
            seen = app.status_updates();
            quiet.restart();
            figures.seconds = total.nsecsElapsed() / 1e9;
        }
    }
    ticker.stop();
    figures.refreshes = app.status_updates() - before;
    return figures;
}

} // namespace

int main()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    Application::prepare();

    testing::EngineFixture fixture;
    Engine& engine = fixture.bind();
    // A user who answered the consent prompt already: none waits for an answer here.
    ManagerTestAccess::set_metrics_chosen(fixture.manager(), true);
    Application app(fixture.manager());
    if (engine.is_started())
        engine.stop();
    app.engine_model().addEngine(engine.uid());
    QCoreApplication::processEvents();

    const Figures coalesced = run_burst(app, engine);

    // Baseline: every relayed signal refreshes at once.
    QObject::disconnect(&app.engine_model(), &EngineModel::statusChanged, &app,
        &Application::request_status_update);
    QObject::connect(&app.engine_model(), &EngineModel::statusChanged, &app,
        [&app](Engine* account) { app.update_status(account); });
    const Figures direct = run_burst(app, engine);

    std::printf(
        "tray status, burst of %d errors     coalesced    baseline (no coalescing)\n", BURST);
    std::printf("  status refreshes (aim <= 5)    %10llu    %10llu\n",
        static_cast<unsigned long long>(coalesced.refreshes),
        static_cast<unsigned long long>(direct.refreshes));
    std::printf("  longest loop wait, ms (< 100)  %10.1f    %10.1f\n", coalesced.longest_wait_ms,
        direct.longest_wait_ms);
    std::printf(
        "  last refresh after, s          %10.3f    %10.3f\n", coalesced.seconds, direct.seconds);
    return 0;
}
