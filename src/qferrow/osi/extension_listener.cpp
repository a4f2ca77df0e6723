#include "qferrow/osi/extension_listener.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>

#include <QDir>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "qferrow/engine/engine.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.osi.extension_listener");

// How long a served connection may take to flush its reply and close.
constexpr int LINGER_MS = 2000;
// Request texts in the log lines are cut there.
constexpr int LOGGED_CHARACTERS = 1024;

std::string logged(const QString& text)
{
    if (text.size() <= LOGGED_CHARACTERS)
        return u8(text);
    return u8(text.left(LOGGED_CHARACTERS)) + "...";
}

// Printable ASCII as it is, every other byte as \xNN.
std::string logged(const QByteArray& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const int size = std::min<int>(bytes.size(), LOGGED_CHARACTERS);
    for (int i = 0; i < size; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
    if (bytes.size() > size)
        out += "...";
    return out;
}

bool is_continuation(unsigned char b)
{
    return (b & 0xc0) == 0x80;
}

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
std::optional<QString> strict_utf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int n = bytes.size();
    for (int i = 0; i < n;) {
        const unsigned char b = p[i];
        int length = 0;
        uint code = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            length = 2;
            code = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
            code = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            length = 4;
            code = b & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > n)
            return std::nullopt;
        for (int k = 1; k < length; ++k) {
            if (!is_continuation(p[i + k]))
                return std::nullopt;
            code = (code << 6) | (p[i + k] & 0x3f);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff)))
            || (length == 4 && (code < 0x10000 || code > 0x10ffff)))
            return std::nullopt;
        i += length;
    }
    return QString::fromUtf8(bytes);
}

// A request's member as the log shows it.
QString value_text(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return QString::number(value.toDouble());
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

// Components of a path after "." and ".." are resolved in the text.
QStringList components(const QString& path)
{
    QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return clean.split(QLatin1Char('/'));
}

// One connection: its bytes are gathered as they come until the request is
// whole, then served; the deadline and the cap end a peer that never finishes.
class Connection : public QObject
{
public:
    Connection(const ExtensionListener& listener, QTcpSocket* socket)
        : QObject(socket)
        , m_listener(listener)
        , m_socket(socket)
    {
        // Qt stops reading from the system once this much waits unread.
        socket->setReadBufferSize(ExtensionListener::MAX_REQUEST_BYTES + 1);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::read);
        connect(socket, &QTcpSocket::disconnected, this, &Connection::peer_ended);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &Connection::timed_out);
        m_timer.start(ExtensionListener::REQUEST_TIMEOUT_MS);
        // A request that came with the connection is served now rather than
        // one event-loop turn later (a poll: it never waits).
        socket->waitForReadyRead(0);
    }

private:
    void read()
    {
        if (m_done)
            return;
        const qint64 room = ExtensionListener::MAX_REQUEST_BYTES + 1 - m_buffer.size();
        m_buffer += m_socket->read(room);
        const int end = m_listener.line_end(m_buffer);
        if (end >= 0) {
            serve(m_buffer.left(end));
        } else if (m_buffer.size() > ExtensionListener::MAX_REQUEST_BYTES) {
            log->info("Extension request dropped: more than {} bytes without an end",
                ExtensionListener::MAX_REQUEST_BYTES);
            finish();
        } else if (m_listener.is_complete(m_buffer)) {
            serve(m_buffer);
        }
    }

    // The peer closed its side: what arrived is the request. Its reply may
    // not reach it any more, but the command's effect still counts.
    void peer_ended()
    {
        if (m_done)
            return;
        m_buffer += m_socket->read(ExtensionListener::MAX_REQUEST_BYTES + 1 - m_buffer.size());
        if (m_buffer.isEmpty() || m_buffer.size() > ExtensionListener::MAX_REQUEST_BYTES) {
            m_done = true;
            m_timer.stop();
            return;
        }
        const int end = m_listener.line_end(m_buffer);
        serve(end >= 0 ? m_buffer.left(end) : m_buffer);
    }

    void timed_out()
    {
        if (m_done)
            return;
        if (m_buffer.isEmpty()) {
            log->debug("No extension request within {} ms", ExtensionListener::REQUEST_TIMEOUT_MS);
            finish();
            return;
        }
        // No end came in time: what arrived is all there is.
        serve(m_buffer);
    }

    void serve(QByteArray request)
    {
        m_done = true;
        m_timer.stop();
        // The operation may run the event loop: the socket, and this with it,
        // may go meanwhile (hence the request by value).
        QPointer<QTcpSocket> socket(m_socket);
        const auto reply = m_listener.handle_request(request);
        if (!socket)
            return;
        if (reply && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(*reply);
            // Into the system's buffer at once: the close need not wait a turn.
            socket->flush();
        }
        finish();
    }

    void finish()
    {
        m_done = true;
        m_timer.stop();
        // Pending reply bytes are written before the connection closes.
        m_socket->disconnectFromHost();
        if (m_socket->state() == QAbstractSocket::UnconnectedState) {
            m_socket->deleteLater();
            return;
        }
        QTimer::singleShot(LINGER_MS, m_socket, [socket = m_socket] {
            socket->abort();
            socket->deleteLater();
        });
    }

    const ExtensionListener& m_listener;
    QTcpSocket* m_socket;
    QByteArray m_buffer;
    QTimer m_timer;
    bool m_done = false;
};

} // namespace

std::optional<QString> strictly_inside(const QString& path, const QString& folder)
{
    const QStringList parts = components(path);
    const QStringList base = components(folder);
    if (base.isEmpty() || parts.size() <= base.size())
        return std::nullopt;
    // "/" splits into one empty component, which every absolute path shares.
    const int shared = base.size() == 2 && base[0].isEmpty() && base[1].isEmpty() ? 1 : base.size();
    for (int i = 0; i < shared; ++i) {
        if (parts[i] != base[i])
            return std::nullopt;
    }
    return parts.mid(shared).join(QLatin1Char('/'));
}

ExtensionListener::ExtensionListener(Manager& manager, quint16 port, QObject* parent)
    : QTcpServer(parent)
    , m_manager(manager)
    , m_port(port)
{
    connect(this, &QTcpServer::newConnection, this, &ExtensionListener::accept_connections);
}

ExtensionListener::~ExtensionListener() = default;

void ExtensionListener::start_listening()
{
    // Loopback only: the extensions run on this machine, nobody else may ask.
    const QHostAddress address(QHostAddress::LocalHost);
    if (isListening()) {
        log->info("Already listening to {} on {}:{}", u8(m_explorer_name),
            u8(serverAddress().toString()), serverPort());
    } else if (listen(address, m_port)) {
        log->info("Listening to {} on {}:{}", u8(m_explorer_name), u8(serverAddress().toString()),
            serverPort());
    } else {
        log->error("Unable to listen to {} on {}:{}: {}", u8(m_explorer_name),
            u8(address.toString()), m_port, u8(errorString()));
    }
    Q_EMIT listening();
}

void ExtensionListener::accept_connections()
{
    std::vector<QTcpSocket*> sockets;
    while (QTcpSocket* socket = nextPendingConnection())
        sockets.push_back(socket);
    // Any local user may reach a loopback port: only this user's processes
    // are listened to. One reading of the kernel's table serves the batch.
    const std::map<QByteArray, qint64> users = peer_uids(sockets);
    for (QTcpSocket* socket : sockets) {
        const auto found = users.find(endpoint(*socket, true));
        const qint64 uid = found == users.end() ? -2 : found->second;
        if (uid == -2 || (uid >= 0 && uid != own_uid())) {
            log->warn("Refused an extension connection of user {}", uid);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new Connection(*this, socket);
    }
}

qint64 ExtensionListener::own_uid() const
{
#ifdef Q_OS_UNIX
    return static_cast<qint64>(::geteuid());
#else
    return -1;
#endif
}

QByteArray ExtensionListener::endpoint(const QTcpSocket& socket, bool peer)
{
    const QHostAddress address = peer ? socket.peerAddress() : socket.localAddress();
    const quint16 port = peer ? socket.peerPort() : socket.localPort();
    return (address.toString() + QLatin1Char(':') + QString::number(port)).toLatin1();
}

std::map<QByteArray, qint64> ExtensionListener::peer_uids(
    const std::vector<QTcpSocket*>& sockets) const
{
    std::map<QByteArray, qint64> users;
#ifdef Q_OS_LINUX
    // The kernel is asked for each peer's end of its connection (its local
    // address is our peer's, its remote one ours), found by its addresses:
    // a lookup, not a walk through every socket of the machine. A peer not
    // found (gone already) is refused.
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return users;
    const timeval wait { 1, 0 };
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    for (const QTcpSocket* socket : sockets) {
        struct
        {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message {};
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.request.sdiag_family = AF_INET;
        message.request.sdiag_protocol = IPPROTO_TCP;
        message.request.idiag_states = ~0U;
        message.request.id.idiag_sport = htons(socket->peerPort());
        message.request.id.idiag_dport = htons(socket->localPort());
        message.request.id.idiag_src[0] = htonl(socket->peerAddress().toIPv4Address());
        message.request.id.idiag_dst[0] = htonl(socket->localAddress().toIPv4Address());
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (::send(diag, &message, sizeof(message), 0) < 0)
            continue;
        alignas(nlmsghdr) char answer[8192];
        const ssize_t size = ::recv(diag, answer, sizeof(answer), 0);
        if (size < static_cast<ssize_t>(sizeof(nlmsghdr)))
            continue;
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (!NLMSG_OK(header, static_cast<unsigned>(size))
            || header->nlmsg_type != SOCK_DIAG_BY_FAMILY
            || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        users.emplace(endpoint(*socket, true), static_cast<qint64>(found->idiag_uid));
    }
    ::close(diag);
#else
    // No way to tell here: every peer is listened to.
    for (const QTcpSocket* socket : sockets)
        users.emplace(endpoint(*socket, true), -1);
#endif
    return users;
}

std::shared_ptr<Engine> ExtensionListener::get_engine(const QString& path) const
{
    for (const auto& [uid, engine] : m_manager.engines()) {
        if (strictly_inside(path, engine->local_folder()))
            return engine;
    }
    return nullptr;
}

int ExtensionListener::line_end(const QByteArray& bytes) const
{
    const int at = bytes.indexOf('\n');
    return at < 0 ? -1 : at + 1;
}

bool ExtensionListener::is_complete(const QByteArray& bytes) const
{
    // Undecodable bytes do not make a request wait for more: it is served,
    // and refused, once it looks whole.
    const auto text = decode(bytes, false);
    if (!text)
        return false;
    const QString trimmed = text->trimmed();
    if (!trimmed.endsWith(QLatin1Char('}')) && !trimmed.endsWith(QLatin1Char(']')))
        return false;
    QJsonParseError error {};
    QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    return error.error == QJsonParseError::NoError;
}

std::optional<QString> ExtensionListener::decode(const QByteArray& bytes, bool strict) const
{
    return strict ? strict_utf8(bytes) : QString::fromUtf8(bytes);
}

QByteArray ExtensionListener::encode(const QString& text) const
{
    return text.toUtf8();
}

std::optional<QByteArray> ExtensionListener::handle_request(const QByteArray& request) const
{
    const auto text = decode(request, true);
    if (!text) {
        log->info("Unable to decode payload: {}", logged(request));
        return std::nullopt;
    }
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        log->info("Unable to parse JSON: {}", logged(*text));
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QJsonValue command = object.value(QLatin1String("command"));
    const auto handler
        = command.isString() ? m_handlers.find(command.toString()) : m_handlers.end();
    if (handler == m_handlers.end()) {
        log->info("No handler for the listener command {}", logged(value_text(command)));
        return std::nullopt;
    }
    std::optional<JsonMembers> result;
    try {
        result = handler->second(object.value(QLatin1String("value")));
    } catch (const std::exception& failure) {
        log->error("The listener command {} failed: {}", u8(handler->first), failure.what());
        return std::nullopt;
    } catch (...) {
        log->error("The listener command {} failed", u8(handler->first));
        return std::nullopt;
    }
    return encode(json_object_text(result));
}

} // namespace qferrow
