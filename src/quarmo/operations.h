// Automation operations: "POST site/automation/<operation id>" with a JSON
// body {"input", "params", "context"}, answered with JSON, raw bytes, or
// nothing (204). Blob answers can be streamed into a file chunk by chunk.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "quarmo/headers.h"
#include "quarmo/http.h"

namespace quarmo {

class Client;

// What a chunk callback is told after each chunk written or sent.
struct ChunkInfo
{
    qint64 chunk_bytes = 0; // this chunk
    qint64 transferred = 0; // so far in this transfer, this chunk included
    std::optional<qint64> total; // the transfer's size when known
};
using ChunkCallback = std::function<void(const ChunkInfo&)>;
// Called in order after every chunk; an error raised by one ends the transfer.
using ChunkCallbacks = std::vector<ChunkCallback>;
// Adds written bytes to the caller's activity record.
using ProgressAction = std::function<void(qint64 bytes)>;

// The input of an operation: none, a document ("doc:<uid or path>", or any
// input text), or a blob of an upload batch.
class OperationInput
{
public:
    OperationInput() = default;
    OperationInput(const QString& text)
        : m_text(text)
    { }
    OperationInput(const char* text)
        : m_text(QString::fromUtf8(text))
    { }
    static OperationInput blob(const QString& batch_id, int file_idx);

    bool is_none() const noexcept { return !m_text && !m_batch_id; }
    bool is_blob() const noexcept { return m_batch_id.has_value(); }
    const std::optional<QString>& text() const noexcept { return m_text; }
    const std::optional<QString>& batch_id() const noexcept { return m_batch_id; }
    int file_idx() const noexcept { return m_file_idx; }

private:
    std::optional<QString> m_text;
    std::optional<QString> m_batch_id;
    int m_file_idx = 0;
};

struct ExecuteOptions
{
    OperationInput input_obj;
    QJsonObject params; // the operation's parameters by name
    QJsonObject context;
    Headers headers; // extra request headers
    QStringList enrichers; // "enrichers.document"
    bool json = true; // false: the answer's bytes
    QString file_out; // non-empty: the answer streamed into that file
    bool void_op = false; // the server need not send the result back
    std::optional<double> timeout;
    std::optional<Verify> ssl_verify;
    // With `file_out`: chunk size, progress target and chunk callbacks.
    qint64 chunk_size = 1024 * 1024;
    ProgressAction action;
    ChunkCallbacks callback;
};

// An operation's answer: JSON, bytes, the file written, or nothing.
class OperationResult
{
public:
    enum class Kind { None, Json, Bytes, File };
    static OperationResult none() { return {}; }
    static OperationResult from_json(const QJsonValue& value);
    static OperationResult from_bytes(const QByteArray& bytes);
    static OperationResult from_file(const QString& path);

    Kind kind() const noexcept { return m_kind; }
    bool is_none() const noexcept { return m_kind == Kind::None; }
    // The JSON answer (null for no content); JSONDecodeError for an answer
    // that was not JSON.
    const QJsonValue& json() const;
    // The answer as a JSON object: empty for no content; JSONDecodeError for
    // an answer that was not JSON at all (a proxy's or maintenance page).
    QJsonObject object() const;
    const QByteArray& bytes() const noexcept { return m_bytes; }
    const QString& file() const noexcept { return m_file; }

private:
    Kind m_kind = Kind::None;
    QJsonValue m_json;
    QByteArray m_bytes;
    QString m_file;
};

class OperationsAPI
{
public:
    explicit OperationsAPI(Client& client);

    OperationResult execute(const QString& command, const ExecuteOptions& options = {});

    // Appends the body of `response` to the file at `path`, `chunk_size` bytes
    // at a time: each chunk is written, added to `action`, then each callback
    // is called with it. The body is never held whole in memory. File errors
    // raise std::system_error with the system's error number. `written`, when
    // given, sees each chunk once it is written (a digest made on the way,
    // instead of reading the file again).
    using ChunkSink = std::function<void(const QByteArray& chunk)>;
    void save_to_file(const ProgressAction& action, Response& response, const QString& path,
        qint64 chunk_size, const ChunkCallbacks& callback = {}, const ChunkSink& written = {});
    // The same into a file the caller opened (for appending, and keeps open).
    void save_to_file(const ProgressAction& action, Response& response, int fd, qint64 chunk_size,
        const ChunkCallbacks& callback = {}, const ChunkSink& written = {});

private:
    Client& m_client;
};

} // namespace quarmo
