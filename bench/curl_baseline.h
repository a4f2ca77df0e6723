// The baseline client of the upload benchmarks: a minimal libcurl client on
// one connection, sending through the same batch and automation routes as the
// engine, one request after the other.
#pragma once

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <curl/curl.h>

namespace bench {

// libcurl may call this several times for one answer, so each piece is appended. Returning any
// count other than the bytes received would make the transfer fail.
inline size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// The read position of one request body. The bytes are borrowed, so the array must outlive the
// transfer.
struct Upload
{
    const QByteArray* body;
    qint64 offset = 0;
};

// Copies the smaller of what is left and what the buffer holds, then moves the offset on. With a
// body of 100000 bytes and a buffer of 65536, the calls give 65536, then 34464; a further call
// would give 0, which means the end of the data.
inline size_t feed(char* buffer, size_t size, size_t count, void* in)
{
    auto* upload = static_cast<Upload*>(in);
    const qint64 left = upload->body->size() - upload->offset;
    const qint64 n = std::min<qint64>(left, qint64(size * count));
    std::memcpy(buffer, upload->body->constData() + upload->offset, size_t(n));
    upload->offset += n;
    return size_t(n);
}

// One easy handle serves every request, which lets libcurl reuse its connection. Options stay set
// between requests, and calls on one object must not overlap.
class Baseline
{
public:
    // Paths are appended to `url` as they are and start without a slash, so `url` must end with
    // one.
    explicit Baseline(const QString& url)
        : m_url(url.toStdString())
        , m_curl(curl_easy_init())
    {
        curl_easy_setopt(m_curl, CURLOPT_USERPWD, "Administrator:Administrator");
        // Small writes go out at once instead of waiting to be merged.
        curl_easy_setopt(m_curl, CURLOPT_TCP_NODELAY, 1L);
    }
    ~Baseline() { curl_easy_cleanup(m_curl); }

    // POST of `body` with the headers; the answer's JSON.
    QJsonObject post(
        const std::string& path, const QByteArray& body, const std::vector<std::string>& headers)
    {
        std::string answer;
        curl_slist* list = nullptr;
        for (const std::string& header : headers)
            list = curl_slist_append(list, header.c_str());
        Upload upload { &body };
        const std::string url = m_url + path;
        // The handle keeps pointers to this call's locals, so each call must set them again before
        // performing.
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, feed);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, &upload);
        // The size is given up front, so libcurl can announce the length; an empty body announces
        // 0.
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = curl_easy_perform(m_curl);
        // The list must live until the transfer ends, and is freed before the throw so that a
        // failure does not leak it.
        curl_slist_free_all(list);
        // Only a failed transfer throws; an HTTP error status still returns its body.
        if (code != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(code));
        // An answer that is not a JSON object gives an empty object.
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
    }

    QJsonObject automation(const std::string& path, const QJsonObject& body)
    {
        return post(path, QJsonDocument(body).toJson(QJsonDocument::Compact),
            { "Content-Type: application/json" });
    }

    void complete(const QString& batch)
    {
        post("api/v1/upload/" + batch.toStdString() + "/complete", {},
            { "Content-Type: application/json" });
    }

    // Gives an empty string when the answer has no `batchId`.
    QString new_batch()
    {
        return post("api/v1/upload/new/default", {}, {})
            .value(QStringLiteral("batchId"))
            .toString();
    }

    // One file through a batch, then imported into `parent` (a path).
    void send_file(const QString& parent, const QString& name, const QByteArray& content)
    {
        const std::string batch = new_batch().toStdString();
        // The name is percent-encoded to fit a header: "a b.txt" is sent as "a%20b.txt".
        post("api/v1/upload/" + batch + "/0", content,
            { "Content-Type: application/octet-stream",
                "X-File-Name: " + QUrl::toPercentEncoding(name).toStdString(),
                "X-File-Size: " + std::to_string(content.size()),
                "X-File-Type: application/octet-stream" });
        import(QString::fromStdString(batch), parent);
    }

    // The batch completed, then its file 0 imported into `parent` (a path),
    // as the engine links it.
    void import(const QString& batch, const QString& parent)
    {
        complete(batch);
        automation("api/v1/upload/" + batch.toStdString() + "/0/execute/FileManager.Import",
            QJsonObject { { "params", QJsonObject { { "overwite", false } } },
                { "context", QJsonObject { { "currentDocument", parent } } } });
    }

    // Returns the path the server answered with, usable as the `parent` of later calls.
    QString create_folder(const QString& parent, const QString& title)
    {
        return automation("site/automation/FileManager.CreateFolder",
            QJsonObject { { "input", parent }, { "params", QJsonObject { { "title", title } } } })
            .value(QStringLiteral("path"))
            .toString();
    }

private:
    std::string m_url;
    CURL* m_curl;
};

} // namespace bench
