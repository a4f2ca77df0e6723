// The TCP listener that the file-manager extensions (the Finder Sync
// extension, the Explorer overlay add-ons) ask for badges and watches: one
// JSON request per connection, {"command": ..., "value": ...}, one optional
// reply, then the connection is closed. The replies are fixed byte for byte
// (json_text.h). Each OS's listener registers its commands and, on Windows,
// its byte encoding; the base answers nothing.
//
// Every connection is read asynchronously on the listener's thread (the GUI
// thread) with a short time-out and a size cap, so a silent or slow peer
// holds neither the event loop nor the next peer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QTcpServer>

#include "qferrow/osi/json_text.h"

namespace qferrow {

class Engine;
class Manager;

class ExtensionListener : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr quint16 DEFAULT_PORT = 10650;
    // A request must have arrived whole within this time, and be no larger.
    static constexpr int REQUEST_TIMEOUT_MS = 2000;
    static constexpr int MAX_REQUEST_BYTES = 64 * 1024;

    // A command's operation: the request's "value" (undefined when missing)
    // to the reply object, or none for the reply null.
    using Handler = std::function<std::optional<JsonMembers>(const QJsonValue& value)>;

    // Listens on 127.0.0.1 at `port` (0: any free port) once start_listening runs.
    explicit ExtensionListener(
        Manager& manager, quint16 port = DEFAULT_PORT, QObject* parent = nullptr);
    ~ExtensionListener() override;

    Manager& manager() const { return m_manager; }
    // The file manager's name, for the logs ("Finder", "Explorer").
    const QString& explorer_name() const { return m_explorer_name; }
    quint16 port() const { return m_port; }

    // The first account, in the manager's order, whose folder is a strict
    // ancestor of `path`; "." and ".." are resolved in the text first, so a
    // path climbing out of an account's folder is not in it.
    std::shared_ptr<Engine> get_engine(const QString& path) const;

    // What a connection writes back for one request's bytes: none for no
    // reply (undecodable, not a JSON object, no such command, a failing
    // operation); every failure is logged.
    std::optional<QByteArray> handle_request(const QByteArray& request) const;

    // The index just past the request's line feed in `bytes`, or -1.
    virtual int line_end(const QByteArray& bytes) const;
    // Whether the bytes received so far already form a whole JSON object or
    // array: the request is then served without waiting for a line feed.
    bool is_complete(const QByteArray& bytes) const;

public Q_SLOTS:
    // Listens; a failure is logged. `listening` follows in every case.
    void start_listening();

Q_SIGNALS:
    void listening();

protected:
    // The request's text (UTF-8), or none when its bytes cannot be decoded.
    // Not `strict`: the text so far, with a stand-in for what is undecodable,
    // or none while the bytes are cut inside a character's unit.
    virtual std::optional<QString> decode(const QByteArray& bytes, bool strict) const;
    // The reply's bytes for its JSON text (UTF-8).
    virtual QByteArray encode(const QString& text) const;

    // Command text to its operation; filled by each OS's listener.
    std::map<QString, Handler> m_handlers;
    QString m_explorer_name;

private:
    void accept_connections();
    // The users of the processes at the other ends of the connections, by
    // their endpoint(peer): -1 where this system cannot tell (every peer is
    // then listened to); a peer missing from the map is refused.
    std::map<QByteArray, qint64> peer_uids(const std::vector<QTcpSocket*>& sockets) const;
    // A connection's peer (or own) address and port, as a key.
    static QByteArray endpoint(const QTcpSocket& socket, bool peer);
    qint64 own_uid() const;

    Manager& m_manager;
    quint16 m_port;
};

// The path relative to `folder` when the folder is a strict ancestor of it,
// compared by components after "." and ".." are resolved in the text; none
// otherwise (also for the folder itself).
std::optional<QString> strictly_inside(const QString& path, const QString& folder);

} // namespace qferrow
