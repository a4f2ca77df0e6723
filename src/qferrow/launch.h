// One running instance per home folder: the single-instance lock, the
// hand-over of a "qmferrow://" URL from a second instance to the running one
// over a local socket, and the crash marker that tells the next start whether
// this run ended normally.
//
// The socket lives in the user's runtime folder and is reachable by this user
// only; the client checks that the process listening on it is the one that
// holds the lock before it writes anything.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QTimer;

namespace qferrow {

constexpr int MAX_RETRIES = 3;

// BUNDLE_IDENTIFIER + ".protocol." + pid, inside the user's runtime folder
// where the system has one.
QString protocol_socket_name(qint64 pid);

// The URL as the log shows it: a browser-login token URL is "<REDACTED>".
QByteArray redact_payload(const QByteArray& message);

// Writes the message to the instance of that process id; false when no
// connection was made or the socket is not held by that process of this user.
bool send_to_running_instance(const QByteArray& message, qint64 pid);

// The listening side: one URL per connection, read asynchronously with a size
// cap and a time-out; a connection from another user is refused. At most
// MAX_CONNECTIONS are read at a time, so that a process holding connections
// open cannot use up this process's descriptors; a server that stopped
// anyway (a failed accept closes it) is listened again.
class ProtocolUrlListener : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MAX_MESSAGE = 64 * 1024;
    static constexpr int READ_TIMEOUT_MS = 5000;
    static constexpr int MAX_CONNECTIONS = 32;
    static constexpr int WATCH_INTERVAL_MS = 1000;

    explicit ProtocolUrlListener(QObject* parent = nullptr);
    ~ProtocolUrlListener() override;

    // Listens under protocol_socket_name() of this process; false on failure (logged).
    bool listen();
    void close();
    bool is_listening() const;
    QString server_name() const;

Q_SIGNALS:
    void urlReceived(const QString& url);

private:
    void on_new_connection();
    void on_ready_read(QLocalSocket* socket);
    void finish(QLocalSocket* socket, bool deliver);
    void check_listening();

    QLocalServer* m_server;
    QHash<QLocalSocket*, QByteArray> m_pending;
    // Connections in the order they came, the oldest first.
    QList<QLocalSocket*> m_arrivals;
    QTimer* m_watch;
    // Logged once per outage and once per crowd rather than at every event.
    bool m_outage_logged = false;
    bool m_crowd_logged = false;
};

// The crash marker "crash.state": present while an instance runs, holding the
// trace of the last fatal error once one happened.
class HealthCheck
{
public:
    // Default: ".quarmo-ferrow" in the user's home, whatever the home option says.
    explicit HealthCheck(const QString& folder = {});

    // Reads a marker left by the previous run into the process state, or creates it.
    void enter();
    // Deletes the marker.
    void leave();

    QString crash_file() const { return m_crash_file; }
    static QString default_folder();

    // Writes a fatal error's trace into the marker of the default folder.
    static void write_trace(const QString& trace);

private:
    QString m_folder;
    QString m_crash_file;
};

} // namespace qferrow
