#include "qferrow/engine/workers.h"

#include <cstdlib>
#include <typeinfo>

#include <cxxabi.h>

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/metrics/constants.h"
#include "qferrow/objects.h"
#include "qferrow/repr.h"
#include "qferrow/utils.h"
#include "quarmo/http.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.workers");

constexpr std::chrono::milliseconds INTERACT_SLEEP { 10 };
constexpr std::chrono::milliseconds POLL_TICK { 1000 };

QString demangled(const char* name)
{
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const QString result = QString::fromUtf8(status == 0 && text ? text : name);
    std::free(text);
    return result;
}

} // namespace

QString describe_exception(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangled(typeid(e).name()) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangled(type->name()) : QStringLiteral("unknown error");
    }
}

// ----------------------------------------------------------------- WorkerThread

WorkerThread::WorkerThread(Worker* worker)
    : m_worker(worker)
{ }

// ----------------------------------------------------------------- Worker

namespace {
// How long the destruction of a worker waits for its thread at most.
constexpr unsigned long DESTROY_WAIT_MS = 30000;
} // namespace

Worker::Worker(const QString& name)
    : m_name(name)
    , m_thread(std::make_unique<WorkerThread>(this))
    , m_clock(&real_clock())
{
    moveToThread(m_thread.get());
    // Direct: logged by the ending thread itself, whatever the owner's loop does.
    connect(
        m_thread.get(), &QThread::finished, m_thread.get(),
        [this] { log->debug("Thread END {}", to_string().toStdString()); }, Qt::DirectConnection);
}

Worker::~Worker()
{
    if (m_thread->isRunning()) {
        // Freeing the worker under its own loop would be worse than waiting.
        if (!stop()) {
            log->error("Waiting for {} to end before destroying it", to_string().toStdString());
            // Bounded: one worker stuck in a system call must not hold the
            // program's exit for ever. The thread is then left behind (never
            // destroyed while it runs), and named.
            if (!m_thread->wait(DESTROY_WAIT_MS)) {
                log->error("Thread {} did not end: left behind", to_string().toStdString());
                (void)m_thread.release();
            }
        }
    }
}

void Worker::start()
{
    // A quit() that comes before the loop starts must still stop it.
    m_quit_requested.store(false);
    m_continue.store(true);
    m_paused.store(false);
    m_thread->start();
    log->debug("Thread START {}", to_string().toStdString());
}

void Worker::quit()
{
    m_quit_requested.store(true);
    m_continue.store(false);
    m_thread->quit();
}

bool Worker::stop()
{
    quit();
    if (QThread::currentThread() == m_thread.get())
        return false; // the loop ends at its next interaction step
    if (!m_thread->isRunning())
        return true;
    if (m_thread->wait(static_cast<unsigned long>(m_stop_timeout.load().count())))
        return true;
    log->warn("Thread ZOMBIE {}", to_string().toStdString());
    return false;
}

std::optional<qint64> Worker::thread_id() const
{
    const qint64 id = m_thread_id.load();
    return id ? std::optional<qint64>(id) : std::nullopt;
}

ActionPtr Worker::action() const
{
    // Looked up on every read: the thread's action changes with each item.
    if (const qint64 id = m_thread_id.load())
        if (ActionPtr current = Action::get_current_action(id))
            return current;
    std::lock_guard<std::mutex> guard(m_action_mutex);
    if (m_action)
        return m_action;
    if (!m_idle)
        m_idle = Action::unregistered(QStringLiteral("Idle"));
    return m_idle;
}

void Worker::set_action(const ActionPtr& action)
{
    std::lock_guard<std::mutex> guard(m_action_mutex);
    m_action = action;
}

QVariantMap Worker::get_metrics() const
{
    QVariantMap metrics { { QStringLiteral("name"), m_name },
        { QStringLiteral("thread_id"), thread_id() ? QVariant(*thread_id()) : QVariant() },
        { QStringLiteral("action"), QVariant::fromValue(action()) } };
    const QVariantMap own = own_metrics();
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        metrics.insert(it.key(), it.value());
    return metrics;
}

QString Worker::to_string() const
{
    // The most derived class, also when it declares no Q_OBJECT.
    QString name = demangled(typeid(*this).name());
    name = name.mid(name.lastIndexOf(QLatin1Char(':')) + 1);
    const auto id = thread_id();
    return QStringLiteral("<%1 id=%2>")
        .arg(name, id ? QString::number(*id) : QStringLiteral("None"));
}

void Worker::run()
{
    if (m_running.exchange(true))
        return;
    m_continue.store(!m_quit_requested.load());
    m_paused.store(false);
    m_thread_id.store(current_thread_id());
    // A request to a server that is slow or silent ends with the quit
    // request too, not only at the next interaction step.
    const quarmo::ScopedInterruptCheck interruptible([this] {
        if (m_quit_requested.load())
            throw ThreadInterrupt();
    });
    try {
        execute();
    } catch (const ThreadInterrupt&) {
        log->debug("Thread INTERRUPT {}", to_string().toStdString());
    } catch (...) {
        const QString error = describe_exception(std::current_exception());
        log->error("Thread EXCEPTION {}: {}", to_string().toStdString(), error.toStdString());
        Q_EMIT failed(error);
    }
    // The thread ends as soon as this returns, even when the quit request came
    // before its event loop could start.
    quit();
    m_running.store(false);
}

void Worker::execute()
{
    for (;;) {
        interact();
        clock().sleep(INTERACT_SLEEP);
    }
}

void Worker::interact()
{
    QCoreApplication::processEvents();
    while (m_paused.load() && m_continue.load()) {
        QCoreApplication::processEvents();
        clock().sleep(INTERACT_SLEEP);
    }
    if (!m_continue.load())
        throw ThreadInterrupt();
}

// ----------------------------------------------------------------- PollWorker

PollWorker::PollWorker(int check_interval, const QString& name)
    : Worker(name)
    , m_check_interval(check_interval)
{
    connect(thread(), &QThread::started, this, &Worker::run, Qt::DirectConnection);
}

qint64 PollWorker::get_last_poll() const
{
    const qint64 last = m_last_poll.load();
    return last ? clock().epoch_seconds() - last : -1;
}

qint64 PollWorker::get_next_poll() const
{
    return m_next_check.load() - clock().epoch_seconds();
}

void PollWorker::force_poll()
{
    m_forced.fetch_add(1);
    m_next_check.store(0);
}

void PollWorker::poll_in(qint64 seconds)
{
    const qint64 due = clock().epoch_seconds() + seconds;
    // Remembered for a poll under way, which reschedules from its end.
    qint64 asked = m_asked.load();
    while ((asked == 0 || asked > due) && !m_asked.compare_exchange_weak(asked, due)) { }
    qint64 next = m_next_check.load();
    while (next > due && !m_next_check.compare_exchange_weak(next, due)) { }
}

void PollWorker::execute()
{
    for (;;) {
        interact();
        if (get_next_poll() <= 0) {
            const quint64 forced = m_forced.load();
            // What was asked for until now, this poll serves.
            m_asked.store(0);
            if (enable() && poll())
                m_last_poll.store(clock().epoch_seconds());
            // Counted from the end of this poll; a poll forced meanwhile stays
            // due, and one asked for meanwhile (by the poll itself, too) comes
            // when it was asked for.
            if (m_forced.load() == forced) {
                m_next_check.store(clock().epoch_seconds() + m_check_interval.load());
                if (const qint64 asked = m_asked.exchange(0)) {
                    qint64 next = m_next_check.load();
                    while (next > asked && !m_next_check.compare_exchange_weak(next, asked)) { }
                }
            }
        }
        clock().sleep(POLL_TICK);
    }
}

QVariantMap PollWorker::own_metrics() const
{
    return { { QStringLiteral("last_poll"), m_last_poll.load() } };
}

// ----------------------------------------------------------------- EngineWorker

EngineWorker::EngineWorker(EngineWorkerHost& engine, const QString& name)
    : Worker(name)
    , m_engine(engine)
{ }

namespace {

std::optional<QString> details_of(std::exception_ptr exception)
{
    if (!exception)
        return std::nullopt;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return describe_exception(exception);
    }
}

std::string details_text(const std::optional<QString>& details)
{
    return details ? details->toStdString() : std::string("None");
}

} // namespace

void EngineWorker::increase_error(DocPair& pair, const QString& error, std::exception_ptr exception)
{
    const std::optional<QString> details = details_of(exception);
    log->info("Increasing error [{}] ({}) for {}", error.toStdString(), details_text(details),
        repr(pair).toStdString());
    m_engine.increase_error(pair, error, details, 1);
    m_engine.push_error(pair, exception);
}

void EngineWorker::giveup_error(DocPair& pair, const QString& error, std::exception_ptr exception)
{
    const std::optional<QString> details = details_of(exception);
    log->info("Give up for error [{}] ({}) for {}", error.toStdString(), details_text(details),
        repr(pair).toStdString());
    // Past the threshold at once, so that push_error gives the pair up.
    m_engine.increase_error(pair, error, details, m_engine.error_threshold() + 1);
    m_engine.push_error(pair, exception);
    m_engine.send_metric(QStringLiteral("sync"), QStringLiteral("error"), error);
    m_engine.send_server_metrics(
        { { QString::fromLatin1(metrics::SYNC_ERROR_LABEL), error.toLower() },
            { QString::fromLatin1(metrics::SYNC_ACTION), pair.pair_state } });
}

void EngineWorker::remove_void_transfers(const DocPair& pair)
{
    if (pair.folderish)
        return;
    const bool direct = pair.local_state == QLatin1String("direct");
    QString path = pair.local_path;
    if (!direct)
        path = m_engine.local_abspath(path);
    else if (!QDir::isAbsolutePath(path))
        path.prepend(QLatin1Char('/')); // the record reads stored paths without their leading "/"
    m_engine.remove_transfer(QStringLiteral("download"), path, direct);
    m_engine.remove_transfer(QStringLiteral("upload"), path, direct);
}

// ----------------------------------------------------------------- Runner

Runner::Runner(std::function<void()> function)
    : m_function(std::move(function))
{ }

void Runner::run()
{
    try {
        m_function();
    } catch (...) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_error = std::current_exception();
    }
}

std::exception_ptr Runner::error() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_error;
}

} // namespace qferrow
