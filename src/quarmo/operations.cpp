/*
 * Runs automation commands over HTTP and turns the answers into OperationResult values. execute()
 * builds the path and JSON body, sends them through the client and picks the kind of result from
 * the status, the options and the content type. Answers meant for a file pass through
 * save_to_file() to write_chunks(), which alternates reading, writing and reporting. A file error
 * or a throwing callback ends the transfer, and the chunks already written stay in the file.
 */
#include "quarmo/operations.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <QFile>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "quarmo/client.h"
#include "quarmo/constants.h"
#include "quarmo/utils.h"

namespace quarmo {

namespace {

std::FILE* open_file(const QString& path, bool append)
{
#ifdef _WIN32
    // Binary mode, as text mode on Windows would turn each line feed into two bytes.
    return _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), append ? L"ab" : L"wb");
#else
    return std::fopen(QFile::encodeName(path).constData(), append ? "ab" : "wb");
#endif
}

std::FILE* open_descriptor(int fd)
{
#ifdef _WIN32
    const int own = _dup(fd);
    std::FILE* file = own < 0 ? nullptr : _fdopen(own, "ab");
    if (own >= 0 && !file)
        _close(own);
#else
    // fclose() also closes the descriptor beneath it, so the stream gets a duplicate and the
    // caller's own stays open.
    const int own = ::dup(fd);
    std::FILE* file = own < 0 ? nullptr : ::fdopen(own, "ab");
    // A failed fdopen() leaves the duplicate open, with no stream to close it later.
    if (own >= 0 && !file)
        ::close(own);
#endif
    return file;
}

[[noreturn]] void raise_file_error(const char* what, const QString& path)
{
    // C does not require stdio calls to set errno; EIO stands in so that the exception never
    // carries 0, which means success.
    const int error = errno ? errno : EIO;
    throw std::system_error(
        error, std::generic_category(), std::string(what) + " " + path.toStdString());
}

// Closes the file whatever happens; close() reports a failure of the last writes.
class File
{
public:
    File(const QString& path, bool append)
        : m_path(path)
        , m_file(open_file(path, append))
    {
        if (!m_file)
            raise_file_error("Cannot open", path);
        // Written straight from the chunk, not through a stdio buffer.
        std::setvbuf(m_file, nullptr, _IONBF, 0);
    }
    // A stream of its own on the caller's descriptor, which stays open.
    explicit File(int fd)
        : m_path(QStringLiteral("<descriptor %1>").arg(fd))
        , m_file(open_descriptor(fd))
    {
        if (!m_file)
            raise_file_error("Cannot open", m_path);
        std::setvbuf(m_file, nullptr, _IONBF, 0);
    }
    ~File()
    {
        // Reached with an open stream when close() was not called, as after an exception. A
        // destructor should not throw, so the result is ignored.
        if (m_file)
            std::fclose(m_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // In slices: Linux copies a write of a megabyte or more into the page
    // cache several times slower, at times, than the same bytes in 128 KiB
    // writes, as it then looks for large blocks of memory.
    void write(const QByteArray& data)
    {
        constexpr qint64 SLICE = 128 * 1024;
        // 300 KiB go out as 128, 128 and 44 KiB; empty data writes nothing.
        for (qint64 done = 0; done < data.size(); done += SLICE) {
            const auto size = static_cast<size_t>(std::min<qint64>(SLICE, data.size() - done));
            // Cleared so that a failure which sets no errno is not reported with the code of an
            // older one.
            errno = 0;
            if (std::fwrite(data.constData() + done, 1, size, m_file) != size)
                raise_file_error("Cannot write", m_path);
        }
    }
    void close()
    {
        errno = 0;
        std::FILE* file = m_file;
        // Forgotten before fclose(), which ends the stream even when it fails; the destructor
        // would otherwise close it a second time.
        m_file = nullptr;
        if (std::fclose(file) != 0)
            raise_file_error("Cannot write", m_path);
    }

private:
    QString m_path;
    std::FILE* m_file;
};

bool is_query(const QString& command)
{
    // Judged by the end of the name, case included: "X.Query" counts, "X.QueryAll" does not.
    return command.endsWith(QLatin1String(".Query"))
        || command.endsWith(QLatin1String("PageProvider"));
}

bool is_json(const Response& response)
{
    const QString type = response.headers().value(QStringLiteral("Content-Type")).toLower();
    // A search rather than an equality test, so "application/problem+json" and "application/json;
    // charset=utf-8" both match.
    return type.contains(QLatin1String("json"));
}

void write_chunks(File& file, const ProgressAction& action, Response& response, qint64 chunk_size,
    const ChunkCallbacks& callback, const OperationsAPI::ChunkSink& written)
{
    // Zero or a negative size falls back to 1 MiB, the default of ExecuteOptions.
    if (chunk_size <= 0)
        chunk_size = 1024 * 1024;
    const std::optional<qint64> total = response.content_length();
    qint64 transferred = 0;
    for (;;) {
        const QByteArray chunk = response.read(chunk_size);
        // An empty read marks the end of the body. An empty answer thus leaves the loop at once
        // and still closes the file below.
        if (chunk.isEmpty())
            break;
        file.write(chunk);
        if (written)
            written(chunk);
        transferred += chunk.size();
        if (action)
            action(chunk.size());
        const ChunkInfo info { chunk.size(), transferred, total };
        for (const ChunkCallback& call : callback) {
            // Calling an empty std::function would throw, so unset entries are skipped.
            if (call)
                call(info);
        }
    }
    // Closed here, not left to the destructor, so that a late write error is thrown.
    file.close();
}

} // namespace

OperationInput OperationInput::blob(const QString& batch_id, int file_idx)
{
    OperationInput input;
    input.m_batch_id = batch_id;
    input.m_file_idx = file_idx;
    return input;
}

const QJsonValue& OperationResult::json() const
{
    // Kind::None passes and gives the default QJsonValue, which is null.
    if (m_kind == Kind::Bytes || m_kind == Kind::File)
        throw JSONDecodeError(QStringLiteral("The server's answer is not JSON"));
    return m_json;
}

QJsonObject OperationResult::object() const
{
    // toObject() gives an empty object for null, but also for JSON of another type, such as an
    // array.
    return json().toObject();
}

OperationResult OperationResult::from_json(const QJsonValue& value)
{
    OperationResult result;
    result.m_kind = Kind::Json;
    result.m_json = value;
    return result;
}

OperationResult OperationResult::from_bytes(const QByteArray& bytes)
{
    OperationResult result;
    result.m_kind = Kind::Bytes;
    result.m_bytes = bytes;
    return result;
}

OperationResult OperationResult::from_file(const QString& path)
{
    OperationResult result;
    result.m_kind = Kind::File;
    result.m_file = path;
    return result;
}

OperationsAPI::OperationsAPI(Client& client)
    : m_client(client)
{ }

OperationResult OperationsAPI::execute(const QString& command, const ExecuteOptions& options)
{
    QJsonObject body { { QStringLiteral("params"), options.params },
        { QStringLiteral("context"), options.context } };
    QString path;
    const OperationInput& input = options.input_obj;
    if (input.is_blob()) {
        path = QStringLiteral("%1/upload/%2/%3/execute/%4")
                   .arg(QString::fromLatin1(API_PATH), url_quote(*input.batch_id()))
                   .arg(input.file_idx())
                   .arg(url_quote(command));
    } else {
        path = QString::fromLatin1(AUTOMATION_PATH) + url_quote(command);
        // Without an input the key is left out, not sent as null.
        if (input.text())
            body.insert(QStringLiteral("input"), *input.text());
    }

    RequestOptions request;
    request.json = body;
    request.headers = options.headers;
    if (!options.enrichers.isEmpty())
        request.headers.set(
            QStringLiteral("enrichers.document"), options.enrichers.join(QLatin1Char(',')));
    if (options.void_op)
        request.headers.set(QStringLiteral("X-Void-Operation"), QStringLiteral("true"));
    request.timeout = options.timeout;
    request.ssl_verify = options.ssl_verify;
    request.is_query = is_query(command);
    request.stream = !options.file_out.isEmpty();

    Response response = m_client.request("POST", path, request);
    // Tested before the file is touched, so a 204 leaves an existing file_out as it was.
    if (response.status() == 204)
        return OperationResult::none();
    if (!options.file_out.isEmpty()) {
        // save_to_file() appends, so without this step a second run would add its answer to the
        // first one's. It comes after the request, so a request that throws does not empty the
        // file.
        File(options.file_out, false).close(); // a new or emptied file
        save_to_file(
            options.action, response, options.file_out, options.chunk_size, options.callback);
        return OperationResult::from_file(options.file_out);
    }
    // An answer of another type is kept as bytes even when JSON was wanted; the error comes only
    // if the caller then asks for json().
    if (!options.json || !is_json(response))
        return OperationResult::from_bytes(response.content());
    return OperationResult::from_json(response.json());
}

void OperationsAPI::save_to_file(const ProgressAction& action, Response& response,
    const QString& path, qint64 chunk_size, const ChunkCallbacks& callback,
    const ChunkSink& written)
{
    // Opened for appending, so what the file already holds stays in front of the new data.
    File file(path, true);
    write_chunks(file, action, response, chunk_size, callback, written);
}

void OperationsAPI::save_to_file(const ProgressAction& action, Response& response, int fd,
    qint64 chunk_size, const ChunkCallbacks& callback, const ChunkSink& written)
{
    // Works on a duplicate, so the close at the end of write_chunks() leaves fd usable.
    File file(fd);
    write_chunks(file, action, response, chunk_size, callback, written);
}

} // namespace quarmo
