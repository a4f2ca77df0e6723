/*
 * Runs the application as the single instance of its home folder, or hands its URL to the instance
 * that already runs. launch() takes the lock first; when another process holds it, the URL goes to
 * that process over a local socket named after its id. On the other side ProtocolUrlListener
 * gathers the bytes of each connection and emits them as one URL when the sender disconnects.
 * HealthCheck keeps a marker file during the run, so one still there at the next start means that
 * the run did not end normally.
 */
#include "qferrow/launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "qferrow/commandline.h"
#include "qferrow/console.h"
#include "qferrow/constants.h"
#include "qferrow/interrupt.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "qferrow/path_utils.h"
#include "qferrow/pid_lock_file.h"
#include "qferrow/repr.h"
#include "qferrow/state.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.launch");

// Applies to each blocking step on its own, so a hand-over can take longer than this in total.
constexpr int SOCKET_WAIT_MS = 30000;

#ifdef Q_OS_LINUX
// The process and user at the other end of a connected local socket.
bool peer_credentials(qintptr descriptor, qint64& pid, qint64& uid)
{
    struct ucred credentials
    {
    };
    socklen_t size = sizeof(credentials);
    // For a listening socket the kernel gives the credentials of the process that called listen(),
    // so the peer cannot choose what is reported here.
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size)
        != 0)
        return false;
    pid = credentials.pid;
    uid = credentials.uid;
    return true;
}
#endif

} // namespace

// Both sides must arrive at the same name: the listener from its own id, the sender from the id
// found in the lock. For process 4321 it ends in ".protocol.4321".
QString protocol_socket_name(qint64 pid)
{
    const QString name = QString::fromLatin1(BUNDLE_IDENTIFIER) + QStringLiteral(".protocol.")
        + QString::number(pid);
#ifdef Q_OS_UNIX
    // The runtime folder belongs to the user alone (mode 0700), unlike the
    // shared temporary folder where a bare name would go.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // A full path is used by Qt as it stands, while a bare name would be placed in the temporary
    // folder.
    if (!runtime.isEmpty())
        return QDir(runtime).filePath(name);
#endif
    return name;
}

QByteArray redact_payload(const QByteArray& message)
{
    // Only this prefix hides the payload; other URLs are logged whole.
    if (message.startsWith("qmferrow://token/"))
        return QByteArrayLiteral("<REDACTED>");
    return message;
}

bool send_to_running_instance(const QByteArray& message, qint64 pid)
{
    const QString name = protocol_socket_name(pid);
    log->debug("Opening a local socket to the running instance on {} (payload={})", u8(name),
        redact_payload(message).toStdString());
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(SOCKET_WAIT_MS)) {
        log->error("Unable to open client socket: {}", u8(socket.errorString()));
        return false;
    }
#ifdef Q_OS_LINUX
    // A URL may carry a login token: only the instance holding the lock gets it.
    qint64 peer_pid = -1;
    qint64 peer_uid = -1;
    // Checked before any byte is written. The process id must be the one from the lock, and the
    // user must be this one; failing to read the credentials counts as a refusal.
    if (!peer_credentials(socket.socketDescriptor(), peer_pid, peer_uid) || peer_pid != pid
        || peer_uid != static_cast<qint64>(::geteuid())) {
        log->error("The local socket {} is not held by the running instance (process {} of "
                   "this user) but by process {} of user {}: nothing handed over",
            u8(name), pid, peer_pid, peer_uid);
        socket.abort();
        return false;
    }
#endif
    // No event loop runs here, so the wait is what pushes the buffered bytes out. The message
    // carries no length or end mark: closing the connection ends it, and nothing comes back to
    // tell whether the URL was handled.
    socket.write(message);
    socket.waitForBytesWritten(SOCKET_WAIT_MS);
    socket.disconnectFromServer();
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(SOCKET_WAIT_MS);
    log->debug("Successfully closed client socket");
    return true;
}

// ----------------------------------------------------------------- listener

ProtocolUrlListener::ProtocolUrlListener(QObject* parent)
    : QObject(parent)
    , m_server(new QLocalServer(this))
    , m_watch(new QTimer(this))
{
    // Has to be set before listen(), which creates the socket with these rights.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &ProtocolUrlListener::on_new_connection);
    // Qt closes the server's socket, and removes its file, when an accept
    // fails, and says so to nobody: the socket is looked at instead.
    m_watch->setInterval(WATCH_INTERVAL_MS);
    connect(m_watch, &QTimer::timeout, this, &ProtocolUrlListener::check_listening);
}

ProtocolUrlListener::~ProtocolUrlListener()
{
    // Done here while the maps and the server still exist, as finish() uses them.
    close();
}

QString ProtocolUrlListener::server_name() const
{
    return protocol_socket_name(QCoreApplication::applicationPid());
}

bool ProtocolUrlListener::listen()
{
    const QString name = server_name();
    // A socket file left by a crashed process of the same id would block the name.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        log->error("Unable to listen on {}: {}", u8(name), u8(m_server->errorString()));
        return false;
    }
    log->debug("Listening to protocol URLs on {}", u8(name));
    // Started only after a first success: a listener that could never open is not tried again by
    // the timer.
    m_watch->start();
    return true;
}

void ProtocolUrlListener::close()
{
    m_watch->stop();
    // A copy, because finish() takes each socket out of m_arrivals during the loop.
    const auto sockets = m_arrivals;
    // Messages that are still incomplete are dropped, not delivered.
    for (QLocalSocket* socket : sockets)
        finish(socket, false);
    m_server->close();
}

bool ProtocolUrlListener::is_listening() const
{
    // A server that Qt closed on its own still says it listens (and its
    // socketDescriptor() crashes): what is left is the error it recorded and
    // the socket file it removed. A file removed by someone else is as bad.
    return m_server->isListening() && m_server->errorString().isEmpty()
        && QFileInfo::exists(m_server->fullServerName());
}

void ProtocolUrlListener::check_listening()
{
    if (is_listening())
        return;
    const QString name = server_name();
    // The timer keeps ticking during an outage, so ten failed ticks give one error line; the flag
    // is cleared once listening works again.
    if (!m_outage_logged) {
        log->error("The protocol URL listener on {} stopped ({}): listening again", u8(name),
            u8(m_server->errorString()));
        m_outage_logged = true;
    }
    // While descriptors are short this fails too: the next tick tries again.
    m_server->close();
    QLocalServer::removeServer(name);
    if (!m_server->listen(name))
        return;
    log->info("Listening to protocol URLs on {} again", u8(name));
    m_outage_logged = false;
}

void ProtocolUrlListener::on_new_connection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
#ifdef Q_OS_LINUX
        qint64 pid = -1;
        qint64 uid = -1;
        // Any process of this user may hand over a URL, so only the user is compared; the process
        // id serves the log.
        if (!peer_credentials(socket->socketDescriptor(), pid, uid)
            || uid != static_cast<qint64>(::geteuid())) {
            log->warn("Refused a protocol URL connection from process {} of user {}", pid, uid);
            socket->abort();
            socket->deleteLater();
            continue;
        }
#endif
        // At 32 connections the oldest is finished, leaving 31, and the new one brings the count
        // back to 32.
        if (m_arrivals.size() >= MAX_CONNECTIONS) {
            // The oldest gives way: a crowd holding its connections open
            // cannot keep a later hand-over out.
            if (!m_crowd_logged)
                log->warn("More than {} protocol URL connections at once: the oldest are dropped",
                    MAX_CONNECTIONS);
            m_crowd_logged = true;
            finish(m_arrivals.first(), false);
        }
        // Must come before the signals are connected and the first read is made, since
        // on_ready_read() and finish() ignore a socket that is not in m_pending.
        m_pending.insert(socket, {});
        m_arrivals.append(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { on_ready_read(socket); });
        // The last bytes can arrive together with the disconnection, so they are read before
        // delivery. If they push the message over the limit, on_ready_read() has already finished
        // the socket and the second finish() does nothing.
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            on_ready_read(socket);
            finish(socket, true);
        });
        // Counted from the acceptance and not renewed by incoming bytes, so a slow sender cannot
        // stretch it. With the socket as context, the timer is dropped when the socket is deleted.
        QTimer::singleShot(READ_TIMEOUT_MS, socket, [this, socket] {
            log->warn("A protocol URL connection sent nothing complete in time: dropped");
            finish(socket, false);
        });
        // Bytes that came before readyRead was connected raise no new signal, so they are fetched
        // here.
        on_ready_read(socket);
    }
}

void ProtocolUrlListener::on_ready_read(QLocalSocket* socket)
{
    auto found = m_pending.find(socket);
    if (found == m_pending.end())
        return;
    // Reads at most one byte beyond the limit, enough to tell a message of exactly 65536 bytes,
    // which is kept, from a longer one, without buffering the rest.
    found->append(socket->read(MAX_MESSAGE + 1 - found->size()));
    if (found->size() > MAX_MESSAGE) {
        log->warn("A protocol URL message above {} bytes was dropped", MAX_MESSAGE);
        finish(socket, false);
    }
}

// The single way out for an accepted connection, whether delivered, timed out, too long, crowded
// out or closed. Removing it from m_pending makes a second call for the same socket harmless.
void ProtocolUrlListener::finish(QLocalSocket* socket, bool deliver)
{
    auto found = m_pending.find(socket);
    if (found == m_pending.end())
        return;
    const QByteArray message = *found;
    m_pending.erase(found);
    m_arrivals.removeOne(socket);
    // The crowd warning is armed again only when no connection is left, not each time the count
    // falls below the limit.
    if (m_arrivals.isEmpty())
        m_crowd_logged = false;
    // Comes before abort(), which would otherwise emit disconnected and lead back into the
    // handlers.
    socket->disconnect(this);
    socket->abort();
    // Deleted later because this may run inside one of the socket's own signals.
    socket->deleteLater();
    // A peer that connects and closes without sending anything produces no URL. The signal goes
    // out last, when the lists are already consistent, since a receiver may run its own event loop
    // and let new connections in.
    if (deliver && !message.isEmpty()) {
        log->debug("Received protocol URL {}", redact_payload(message).toStdString());
        Q_EMIT urlReceived(QString::fromUtf8(message));
    }
}

// ----------------------------------------------------------------- crash marker

HealthCheck::HealthCheck(const QString& folder)
    : m_folder(folder.isEmpty() ? default_folder() : folder)
    , m_crash_file(QDir(m_folder).filePath(QStringLiteral("crash.state")))
{
    // The crash file's path is built from m_folder in the initialiser list, so m_folder must stay
    // declared before m_crash_file.
    make_owner_only_folder(m_folder);
}

QString HealthCheck::default_folder()
{
    return QDir(options().get_text(QStringLiteral("home")))
        .filePath(QStringLiteral(".quarmo-ferrow"));
}

// Call it with the instance lock held, or the marker of a live instance would be read as a crash.
// An empty marker counts as a crash too: that run ended without leave() and without writing a
// trace.
void HealthCheck::enter()
{
    QFile file(m_crash_file);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            log->error("Cannot get or create the crash file\n{}", u8(file.errorString()));
            return;
        }
        // Undecodable bytes are dropped rather than shown as replacement marks.
        QString details = QString::fromUtf8(file.readAll());
        details.remove(QChar::ReplacementCharacter);
        state().set_crash_details(details);
        state().set_has_crashed(true);
        log->warn("It seems the application crashed at the previous run 😮");
        log->warn("Crash trace:\n{}", details.toStdString());
        // The old marker stays in place and serves for this run as well; leave() removes it.
        return;
    }
    // The file is left empty on purpose: its presence is the sign, and write_trace() fills it if a
    // fatal error comes.
    if (!file.open(QIODevice::WriteOnly))
        log->error("Cannot get or create the crash file\n{}", u8(file.errorString()));
    else
        make_owner_only_fd(file.handle());
}

void HealthCheck::leave()
{
    QFile file(m_crash_file);
    // A marker that is already gone is not an error.
    if (file.exists() && !file.remove())
        log->error("Cannot clean-up the crash file\n{}", u8(file.errorString()));
}

void HealthCheck::write_trace(const QString& trace)
{
    // Constructing the object also makes the folder, so a trace can be written even when enter()
    // has not run.
    HealthCheck check;
    QFile file(check.crash_file());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(trace.toUtf8()) < 0)
        log->error("Cannot write the crash file: {}", u8(file.errorString()));
    else
        make_owner_only_fd(file.handle());
}

// ----------------------------------------------------------------- launch

std::unique_ptr<QCoreApplication> CliHandler::get_application(bool console)
{
    // Without a graphical factory the console application is used even though it was not asked
    // for.
    if (!console) {
        if (m_gui_factory)
            return m_gui_factory(*m_manager);
        log->warn("The graphical application is not part of this build: running in console "
                  "mode");
    }
    return std::make_unique<ConsoleApplication>(*m_manager);
}

int CliHandler::launch(const ParsedOptions& parsed, bool console)
{
    Q_UNUSED(parsed)
    PidLockFile lock(m_manager->home(), QStringLiteral("qt"));
    // Holds the id of the process that has the lock, or nothing when this process has just taken
    // it.
    std::optional<qint64> running = lock.lock();
    while (running) {
        const auto url = options().get_optional_text(QStringLiteral("protocol_url"));
        if (!url || url->isEmpty()) {
            log->warn("Quarmo Ferrow is already running: exiting.");
            return 0;
        }
        const bool sent = send_to_running_instance(url->toUtf8(), *running);
        log->debug("socket_operation_successful: {}", sent ? "true" : "false");
        if (sent)
            return 0;
        // With MAX_RETRIES at 3 the URL is sent up to four times: once at first and once after
        // each retry. Giving up still returns 0.
        if (m_retries >= MAX_RETRIES) {
            log->debug("maximum RETRY reached");
            m_retries = 0;
            return 0;
        }
        ++m_retries;
        log->info("Retry: '{}'", m_retries);
        // When the running instance has ended meanwhile, this process takes
        // the lock and starts the application, which then handles the URL.
        running = lock.refresh_lock();
    }

    int code = 1;
    // Made only once the lock is held, so that a second instance handing over its URL never
    // touches the running one's marker.
    HealthCheck health;
    health.enter();
    try {
        // Local to the try block, so the application is destroyed while the marker and the lock
        // are still in place.
        const auto application = get_application(console);
        // Caught while a first-run prompt held its own loop: that loop ended,
        // this one would not.
        if (interrupt_caught())
            QMetaObject::invokeMethod(
                application.get(), &QCoreApplication::quit, Qt::QueuedConnection);
        // A quit queued above is delivered when this loop starts; called directly before exec() it
        // would have no effect.
        code = application->exec();
    } catch (...) {
        // An exception that unwinds to here also clears the marker; what marks a crash is a
        // process that ends without getting this far, or a trace written afterwards.
        health.leave();
        throw;
    }
    // The marker goes before the lock: in the other order an instance starting in between could
    // take the lock, find the marker and report a crash.
    health.leave();
    lock.unlock();
    log->info("Quarmo Ferrow exited with code {}", code);
    return code;
}

} // namespace qferrow
