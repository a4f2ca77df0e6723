// Direct Transfer against the fake server on loopback: 10,000 files of 1 KiB
// in 100 folders, then one 1 GiB file, through a bound engine (planning,
// queue, processors, uploaders, account database), each beside a baseline in
// the same run: a minimal libcurl client sending the same files through the
// same batch routes (one connection, one request after the other), and
// the curl tool for the 1 GiB file: `-X POST -T`, which streams the file
// (`--data-binary @file` reads it whole into memory and fails at 1 GiB). The data is made in a
// temporary folder at run time. Prints seconds and rates; run with ./dev bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "fakeserver/fake_server.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/logger.h"
#include "qferrow/manager.h"
#include "qferrow/options.h"
#include "quarmo/http.h"

using namespace qferrow;

namespace {

constexpr int FOLDERS = 100;
constexpr int FILES_PER_FOLDER = 100;
constexpr qint64 SMALL = 1024;
constexpr qint64 HUGE_SIZE = 1024LL * 1024 * 1024;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, double seconds, qint64 files, qint64 bytes)
{
    std::printf("%-58s %8.2f s %9.0f files/s %8.1f MiB/s\n", what, seconds,
        seconds > 0 ? double(files) / seconds : 0.0,
        seconds > 0 ? double(bytes) / (1024.0 * 1024.0) / seconds : 0.0);
    std::fflush(stdout);
}

bool write_file(const QString& path, qint64 size, char fill)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(qint64(1024 * 1024) < size ? 1024 * 1024 : int(size), fill);
    for (qint64 written = 0; written < size;) {
        const qint64 n = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

// ------------------------------------------------------------ the libcurl baseline

size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct Upload
{
    const QByteArray* body;
    qint64 offset = 0;
};

size_t feed(char* buffer, size_t size, size_t count, void* in)
{
    auto* upload = static_cast<Upload*>(in);
    const qint64 left = upload->body->size() - upload->offset;
    const qint64 n = std::min<qint64>(left, qint64(size * count));
    std::memcpy(buffer, upload->body->constData() + upload->offset, size_t(n));
    upload->offset += n;
    return size_t(n);
}

class Baseline
{
public:
    explicit Baseline(const QString& url)
        : m_url(url.toStdString())
        , m_curl(curl_easy_init())
    {
        curl_easy_setopt(m_curl, CURLOPT_USERPWD, "Administrator:Administrator");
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
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, feed);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, &upload);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &answer);
        const CURLcode code = curl_easy_perform(m_curl);
        curl_slist_free_all(list);
        if (code != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(code));
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
    }

    QJsonObject automation(const std::string& path, const QJsonObject& body)
    {
        return post(path, QJsonDocument(body).toJson(QJsonDocument::Compact),
            { "Content-Type: application/json" });
    }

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
        post("api/v1/upload/" + batch + "/0", content,
            { "Content-Type: application/octet-stream",
                "X-File-Name: " + QUrl::toPercentEncoding(name).toStdString(),
                "X-File-Size: " + std::to_string(content.size()),
                "X-File-Type: application/octet-stream" });
        automation("api/v1/upload/" + batch + "/0/execute/FileManager.Import",
            QJsonObject { { "params", QJsonObject { { "overwite", false } } },
                { "context", QJsonObject { { "currentDocument", parent } } } });
    }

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

// ------------------------------------------------------------ the engine

struct Account
{
    static constexpr char UID[] = "0123456789abcdef0123456789abcdef";

    Account(const QString& home, const QString& url)
    {
        Binder binder(
            QStringLiteral("Administrator"), QStringLiteral("Administrator"), std::nullopt, url);
        const QString folder = home + QStringLiteral("/Quarmo Ferrow");
        engine = &manager.add_engine(std::make_unique<Engine>(manager,
            EngineDef { folder, QStringLiteral("QMFERROW"), QString::fromLatin1(UID),
                QStringLiteral("bench") },
            binder));
        QDir().mkpath(folder);
        engine->start();
    }

    ~Account() { engine->stop(); }

    // Plans the tree at `root` (or the file) into the workspace, waits for the session's end.
    bool transfer(
        const QMap<QString, qint64>& paths, const QString& target, const QString& target_uid)
    {
        engine->direct_transfer(paths, target, target_uid, QStringLiteral("ws"));
        QDeadlineTimer guard(30 * 60 * 1000);
        while (!guard.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (engine->dao().get_active_sessions_raw().isEmpty())
                return true;
            QThread::msleep(2);
        }
        return false;
    }

    Manager manager;
    Engine* engine = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir data;
    QTemporaryDir home;
    if (!data.isValid() || !home.isValid()) {
        std::fprintf(stderr, "bench_upload: no temporary folder\n");
        return 1;
    }
    Options::Environment environment;
    environment.home = home.path();
    QDir().mkpath(home.filePath(QStringLiteral(".quarmo-ferrow")));
    Options::Scoped scoped(environment);
    spdlog::set_level(spdlog::level::err);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The data.
    const QString tree = data.filePath(QStringLiteral("Tree"));
    QMap<QString, qint64> tree_paths { { tree, 0 } };
    QVector<QPair<QString, QString>> files; // relative folder, name
    for (int f = 0; f < FOLDERS; ++f) {
        const QString folder = QStringLiteral("folder %1").arg(f, 3, 10, QLatin1Char('0'));
        QDir().mkpath(tree + QLatin1Char('/') + folder);
        tree_paths.insert(tree + QLatin1Char('/') + folder, 0);
        for (int i = 0; i < FILES_PER_FOLDER; ++i) {
            const QString name = QStringLiteral("file %1.txt").arg(i);
            const QString path = tree + QLatin1Char('/') + folder + QLatin1Char('/') + name;
            if (!write_file(path, SMALL, char('a' + i % 26)))
                return 1;
            tree_paths.insert(path, SMALL);
            files.append({ folder, name });
        }
    }
    const QString huge = data.filePath(QStringLiteral("huge.bin"));
    if (!write_file(huge, HUGE_SIZE, 'h')) {
        std::fprintf(stderr, "bench_upload: cannot write 1 GiB in %s\n", qPrintable(data.path()));
        return 1;
    }
    std::printf("bench_upload: %d files of %lld bytes in %d folders, one file of %lld bytes\n",
        FOLDERS * FILES_PER_FOLDER, SMALL, FOLDERS, HUGE_SIZE);

    qmfake::FakeServer server;
    const QString engine_ws = WS + QStringLiteral("/engine");
    const QString engine_uid = server.create_folder(engine_ws);
    const QString baseline_ws = WS + QStringLiteral("/baseline");
    server.create_folder(baseline_ws);
    {
        Account account(home.path(), server.url());

        const double dt_tree = seconds_of([&] {
            if (!account.transfer(tree_paths, engine_ws, engine_uid))
                std::fprintf(stderr, "bench_upload: the tree session did not end\n");
        });
        report("Direct Transfer, 10,000 x 1 KiB in 100 folders", dt_tree,
            FOLDERS * FILES_PER_FOLDER, FOLDERS * FILES_PER_FOLDER * SMALL);

        Baseline baseline(server.url());
        const double curl_tree = seconds_of([&] {
            const QString root = baseline.create_folder(baseline_ws, QStringLiteral("Tree"));
            QString current;
            QString current_path;
            for (const auto& [folder, name] : files) {
                if (folder != current) {
                    current = folder;
                    current_path = baseline.create_folder(root, folder);
                }
                QFile file(tree + QLatin1Char('/') + folder + QLatin1Char('/') + name);
                file.open(QIODevice::ReadOnly);
                baseline.send_file(current_path, name, file.readAll());
            }
        });
        report("libcurl baseline, same files, same routes, sequential", curl_tree,
            FOLDERS * FILES_PER_FOLDER, FOLDERS * FILES_PER_FOLDER * SMALL);

        const double dt_huge = seconds_of([&] {
            if (!account.transfer({ { huge, HUGE_SIZE } }, engine_ws, engine_uid))
                std::fprintf(stderr, "bench_upload: the 1 GiB session did not end\n");
        });
        report("Direct Transfer, 1 GiB (20 MiB chunks)", dt_huge, 1, HUGE_SIZE);

        const QString batch = baseline.new_batch();
        const double curl_huge = seconds_of([&] {
            QProcess curl;
            curl.setProgram(QStringLiteral("curl"));
            curl.setArguments({ QStringLiteral("-sS"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("-u"),
                QStringLiteral("Administrator:Administrator"), QStringLiteral("-H"),
                QStringLiteral("Content-Type: application/octet-stream"), QStringLiteral("-H"),
                QStringLiteral("X-File-Name: huge.bin"), QStringLiteral("-H"),
                QStringLiteral("X-File-Size: %1").arg(HUGE_SIZE), QStringLiteral("-X"),
                QStringLiteral("POST"), QStringLiteral("-T"), huge,
                server.url() + QStringLiteral("api/v1/upload/") + batch + QStringLiteral("/0") });
            curl.start();
            curl.waitForFinished(-1);
            if (curl.exitCode() != 0)
                std::fprintf(
                    stderr, "bench_upload: curl: %s\n", curl.readAllStandardError().constData());
        });
        report("curl -T (streamed POST), 1 GiB into one batch file", curl_huge, 1, HUGE_SIZE);
    }
    quarmo::close_idle_connections();
    server.stop();
    curl_global_cleanup();
    return 0;
}
