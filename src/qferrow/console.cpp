#include "qferrow/console.h"

#include "qferrow/constants.h"
#include "qferrow/interrupt.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/updater/updater.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.console");

// The application takes no arguments of its own: the command line is parsed already.
int s_argc = 1;
char s_name[] = "qferrow";
char* s_argv[] = { s_name, nullptr };

} // namespace

ConsoleApplication::ConsoleApplication(Manager& manager)
    : QCoreApplication(s_argc, s_argv)
    , m_manager(manager)
    , m_interrupts(std::make_unique<InterruptNotifier>())
{
    setOrganizationName(QString::fromLatin1(COMPANY));
    m_tick.setInterval(100);
    connect(&m_tick, &QTimer::timeout, this, [] {});
    m_tick.start();

    m_manager.set_application(this);
    connect(this, &QCoreApplication::aboutToQuit, &m_manager, [this] { m_manager.stop(); });
    // The installed version starts once this one has quit (see main()).
    connect(&m_manager.updater(), &BaseUpdater::appUpdated, this, &QCoreApplication::quit,
        Qt::QueuedConnection);

    log->info("Starting Quarmo Ferrow in console mode");
    m_manager.start();
    // The console log shows warnings: a run with nothing to do says why. The
    // command asks for the password itself: none in the shell's history, and
    // no placeholder after "--password" for the log masking to hide.
    if (m_manager.engines().empty())
        log->warn("No account is bound: there is nothing to synchronize. Bind one with "
                  "\"qferrow bind-server --local-folder FOLDER USERNAME SERVER_URL\" (it asks "
                  "for the password), then start \"qferrow console\" again");
}

ConsoleApplication::~ConsoleApplication()
{
    m_manager.set_application(nullptr);
}

} // namespace qferrow
