// Synchronising a server tree down as a user runs it: `qferrow bind-server`,
// then `qferrow console --sync-and-quit` into an empty folder at the default
// log level, against a `qmfake-server` process of its own, on trees of 10,000
// and 100,000 files of 1 KiB (100 per folder). Beside it, in the same round
// and on the same server: one `curl -K` fetching the same download addresses
// over one keep-alive connection, and eight such processes at once, each with
// an eighth of the files.
//
// Per round: the time to the first and to the last file on disk (seen by
// inotify as the downloads are renamed into place), to the end of the
// command, and the CPU of each process per file (the kernel's accounting of
// the reaped child). Three rounds per size; each figure as min / median / max,
// and each ratio taken round by round.
//
// QFERROW_BENCH_SIZES="10000" other sizes; QFERROW_BENCH_ROUNDS=N other round
// counts; QFERROW_BENCH_PROGRAM another qferrow to run (an earlier build).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

namespace {

constexpr int FILES_PER_FOLDER = 100;
constexpr int FILE_SIZE = 1024;
constexpr int LANES = 8;
const char* const WS = "/default-domain/workspaces/ws";

std::vector<int> sizes()
{
    std::vector<int> out;
    const QString given = qEnvironmentVariable("QFERROW_BENCH_SIZES");
    for (const QString& word : given.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (const int n = word.toInt(); n > 0)
            out.push_back(n);
    if (out.empty())
        out = { 10000, 100000 };
    return out;
}

int rounds()
{
    const int given = qEnvironmentVariableIntValue("QFERROW_BENCH_ROUNDS");
    return given > 0 ? given : 3;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU of the children reaped so far.
double children_cpu()
{
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of a running process.
double cpu_seconds_of(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double load_average()
{
    double load = 0;
    getloadavg(&load, 1);
    return load;
}

// ----------------------------------------------------------------- the server

struct Server
{
    QProcess process;
    QString url;

    bool start(const QString& seed)
    {
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/qmfake-server"),
            { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--seed"), seed });
        if (!process.waitForStarted() || !process.waitForReadyRead(120000))
            return false;
        url = QString::fromUtf8(process.readLine()).trimmed();
        return !url.isEmpty();
    }
    ~Server()
    {
        process.terminate();
        process.waitForFinished();
    }
};

QString write_seed(const QString& folder, int files)
{
    const QString path = QDir(folder).filePath(QStringLiteral("seed.json"));
    QFile seed(path);
    seed.open(QIODevice::WriteOnly);
    seed.write(QJsonDocument(QJsonObject {
                                 { "user", "Administrator" },
                                 { "trees",
                                     QJsonArray { QJsonObject { { "path", WS },
                                         { "folders", files / FILES_PER_FOLDER },
                                         { "files_per_folder", FILES_PER_FOLDER },
                                         { "size", FILE_SIZE } } } },
                                 { "roots",
                                     QJsonArray { QJsonObject {
                                         { "path", WS }, { "user", "Administrator" } } } } })
                   .toJson());
    return path;
}

size_t collect(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One request of the protocol, with the benchmark's credentials.
QJsonObject call(CURL* curl, const QString& url, const QJsonObject* body)
{
    std::string answer;
    const QByteArray address = url.toUtf8();
    const QByteArray payload
        = body ? QJsonDocument(*body).toJson(QJsonDocument::Compact) : QByteArray();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_USERPWD, "Administrator:Administrator");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
}

// The download address of every file of the tree, as the server's scroll gives them.
QStringList download_urls(const QString& server)
{
    QStringList urls;
    CURL* curl = curl_easy_init();
    const QJsonObject root = call(curl, server + QStringLiteral("api/v1/path") + QLatin1String(WS), nullptr);
    const QString id = QStringLiteral("defaultFileSystemItemFactory#default#")
        + root.value(QStringLiteral("uid")).toString();
    QJsonValue scroll;
    for (;;) {
        const QJsonObject body { { "params",
            QJsonObject { { "id", id }, { "scrollId", scroll }, { "batchSize", 500 } } } };
        const QJsonObject answer = call(curl,
            server + QStringLiteral("site/automation/QuarmoFerrow.ScrollDescendants"), &body);
        const QJsonArray items = answer.value(QStringLiteral("fileSystemItems")).toArray();
        if (items.isEmpty())
            break;
        scroll = answer.value(QStringLiteral("scrollId"));
        for (const QJsonValue& item : items) {
            const QString download = item.toObject().value(QStringLiteral("downloadURL")).toString();
            if (!download.isEmpty())
                urls << server + download;
        }
    }
    curl_easy_cleanup(curl);
    return urls;
}

// ----------------------------------------------------------------- curl

struct Timed
{
    double seconds = 0;
    double cpu = 0; // of the reaped processes
};

QString curl_config(const QStringList& urls, int from, int to, const QString& into)
{
    QDir().mkpath(into);
    const QString path = into + QStringLiteral(".curlrc");
    QFile config(path);
    config.open(QIODevice::WriteOnly);
    for (int i = from; i < to; ++i)
        config.write(QStringLiteral("url = \"%1\"\noutput = \"%2/%3\"\n")
                         .arg(urls[i], into)
                         .arg(i)
                         .toUtf8());
    return path;
}

// `lanes` curl processes at once, each on one connection with its share of the files.
Timed curl_fetch(const QStringList& urls, const QString& into, int lanes)
{
    std::vector<QString> configs;
    const int share = (int(urls.size()) + lanes - 1) / lanes;
    for (int lane = 0; lane < lanes; ++lane)
        configs.push_back(curl_config(urls, lane * share,
            std::min<int>(int(urls.size()), (lane + 1) * share),
            into + QStringLiteral("/lane%1").arg(lane)));
    std::vector<std::unique_ptr<QProcess>> processes;
    const double cpu = children_cpu();
    const double start = now_seconds();
    for (const QString& config : configs) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->start(QStringLiteral("curl"),
            { QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("-u"),
                QStringLiteral("Administrator:Administrator"), QStringLiteral("-K"), config });
    }
    for (auto& process : processes) {
        process->waitForFinished(-1);
        if (process->exitCode() != 0)
            std::fprintf(stderr, "bench_sync_down: curl: %s\n",
                process->readAllStandardError().left(400).constData());
    }
    Timed timed;
    timed.seconds = now_seconds() - start;
    timed.cpu = children_cpu() - cpu;
    QDir(into).removeRecursively();
    return timed;
}

// ----------------------------------------------------------------- files arriving

// Watches a folder tree for files moved into place (as downloads arrive):
// the times of the first and of the `expected`-th.
class Arrivals
{
public:
    Arrivals(const QString& root, int expected, double start)
        : m_root(root)
        , m_expected(expected)
        , m_start(start)
        , m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        add(m_root);
        m_thread = std::thread([this] { run(); });
    }
    ~Arrivals()
    {
        m_stop.store(true);
        m_thread.join();
        close(m_fd);
    }
    double first() const { return m_first.load(); }
    double last() const { return m_last.load(); }
    int count() const { return m_count.load(); }
    bool overflowed() const { return m_overflow.load(); }

private:
    void add(const QString& folder)
    {
        const int wd = inotify_add_watch(
            m_fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd < 0)
            return;
        m_folders[wd] = folder;
        // What arrived before the watch did.
        for (const QFileInfo& entry :
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (entry.fileName().startsWith(QLatin1Char('.')))
                continue;
            if (entry.isDir())
                add(entry.filePath());
            else
                arrived(entry.filePath());
        }
    }
    void arrived(const QString& path)
    {
        if (!m_seen.insert(path.toStdString()).second)
            return;
        const double at = now_seconds() - m_start;
        if (m_count.fetch_add(1) == 0)
            m_first.store(at);
        if (m_count.load() >= m_expected && m_last.load() == 0)
            m_last.store(at);
    }
    void run()
    {
        alignas(struct inotify_event) char buffer[256 * 1024];
        while (!m_stop.load()) {
            pollfd ready { m_fd, POLLIN, 0 };
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += ssize_t(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW)
                    m_overflow.store(true);
                const auto folder = m_folders.find(event->wd);
                if (folder == m_folders.end() || !event->len || event->name[0] == '.')
                    continue;
                const QString path = folder->second + QLatin1Char('/') + QFile::decodeName(event->name);
                if (event->mask & IN_ISDIR)
                    add(path);
                else if (event->mask & IN_MOVED_TO)
                    arrived(path);
            }
        }
    }

    QString m_root;
    int m_expected;
    double m_start;
    int m_fd;
    std::unordered_map<int, QString> m_folders;
    std::unordered_set<std::string> m_seen;
    std::atomic<double> m_first { 0 };
    std::atomic<double> m_last { 0 };
    std::atomic<int> m_count { 0 };
    std::atomic<bool> m_overflow { false };
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// ----------------------------------------------------------------- the program

QProcess* program(const QString& home, const QStringList& arguments)
{
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(home).filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("SKIP_SENTRY"), QStringLiteral("1"));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(home);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QDir(home).filePath(QStringLiteral("run.err")));
    const QString other = qEnvironmentVariable("QFERROW_BENCH_PROGRAM");
    process->start(other.isEmpty() ? QStringLiteral(QFERROW_BIN) : other, arguments);
    process->waitForStarted();
    return process;
}

struct Sync
{
    double first = 0; // first file on disk
    double last = 0; // last file on disk
    double exit = 0; // end of the command
    double cpu = 0;
    int files = 0;
    int code = -1;
};

Sync sync_and_quit(const QString& server, const QString& home, int files)
{
    Sync run;
    const QString app_home = QDir(home).filePath(QStringLiteral(".quarmo-ferrow"));
    const QString folder = QDir(home).filePath(QStringLiteral("Sync"));
    QDir().mkpath(app_home);
    QDir().mkpath(QDir(home).filePath(QStringLiteral("run")));
    QFile::setPermissions(QDir(home).filePath(QStringLiteral("run")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QFile config(QDir(app_home).filePath(QStringLiteral("config.ini")));
        config.open(QIODevice::WriteOnly);
        config.write("[DEFAULT]\nenv = features\n\n[features]\nfeature_synchronization = true\n");
    }
    std::unique_ptr<QProcess> bind(program(home,
        { QStringLiteral("bind-server"), QStringLiteral("Administrator"), server,
            QStringLiteral("--password"), QStringLiteral("Administrator"),
            QStringLiteral("--local-folder"), folder }));
    bind->waitForFinished(-1);
    if (bind->exitCode() != 0 || !QFileInfo(folder).isDir()) {
        std::fprintf(stderr, "bench_sync_down: bind-server failed\n");
        return run;
    }

    const double cpu = children_cpu();
    const double start = now_seconds();
    {
        Arrivals arrivals(folder, files, start);
        std::unique_ptr<QProcess> quit(
            program(home, { QStringLiteral("console"), QStringLiteral("--sync-and-quit") }));
        if (!quit->waitForFinished(3600 * 1000))
            std::fprintf(stderr, "bench_sync_down: still running after an hour\n");
        run.exit = now_seconds() - start;
        run.code = quit->exitStatus() == QProcess::NormalExit ? quit->exitCode() : -1;
        run.cpu = children_cpu() - cpu;
        // The last events of the rename into place.
        QThread::msleep(100);
        run.first = arrivals.first();
        run.last = arrivals.last();
        run.files = arrivals.count();
        if (arrivals.overflowed())
            std::fprintf(stderr, "bench_sync_down: inotify overflowed, times are late\n");
    }
    if (run.files < files)
        std::fprintf(stderr, "bench_sync_down: %d of %d files on disk (exit status %d)\n",
            run.files, files, run.code);
    return run;
}

// ----------------------------------------------------------------- report

struct Round
{
    Timed curl;
    Timed lanes;
    Sync sync;
    double server_cpu = 0; // during the program's run
    double load = 0;
};

QString spread(std::vector<double> values, const char* format)
{
    std::sort(values.begin(), values.end());
    const auto f = [format](double v) { return QString::asprintf(format, v); };
    return QStringLiteral("%1 / %2 / %3").arg(f(values.front()), f(values[values.size() / 2]),
        f(values.back()));
}

template <typename F> std::vector<double> each(const std::vector<Round>& rounds, F&& f)
{
    std::vector<double> out;
    for (const Round& r : rounds)
        out.push_back(f(r));
    return out;
}

void report(int files, const std::vector<Round>& rounds)
{
    const double n = files;
    std::printf("  (min / median / max of %zu rounds; load %s)\n", rounds.size(),
        qPrintable(spread(each(rounds, [](const Round& r) { return r.load; }), "%.1f")));
    const auto row = [&](const char* what, const QString& text) {
        std::printf("  %-40s %s\n", what, qPrintable(text));
    };
    row("curl -K, one connection", spread(each(rounds, [](const Round& r) { return r.curl.seconds; }), "%.2f s"));
    row("8 curl -K at once", spread(each(rounds, [](const Round& r) { return r.lanes.seconds; }), "%.2f s"));
    row("qferrow: first file on disk", spread(each(rounds, [](const Round& r) { return r.sync.first; }), "%.2f s"));
    row("qferrow: last file on disk", spread(each(rounds, [](const Round& r) { return r.sync.last; }), "%.2f s"));
    row("qferrow: exit", spread(each(rounds, [](const Round& r) { return r.sync.exit; }), "%.2f s"));
    row("last file / curl (aim <= 3)",
        spread(each(rounds, [](const Round& r) { return r.sync.last / r.curl.seconds; }), "%.2f"));
    row("exit / curl (aim <= 3.5)",
        spread(each(rounds, [](const Round& r) { return r.sync.exit / r.curl.seconds; }), "%.2f"));
    row("last file / 8 curl", spread(each(rounds, [](const Round& r) { return r.sync.last / r.lanes.seconds; }), "%.2f"));
    row("qferrow CPU per file (aim <= 1.5 ms)",
        spread(each(rounds, [n](const Round& r) { return 1e3 * r.sync.cpu / n; }), "%.3f ms"));
    row("curl CPU per file", spread(each(rounds, [n](const Round& r) { return 1e3 * r.curl.cpu / n; }), "%.3f ms"));
    row("server CPU per file, for qferrow",
        spread(each(rounds, [n](const Round& r) { return 1e3 * r.server_cpu / n; }), "%.3f ms"));
    std::printf("  exit statuses:");
    for (const Round& r : rounds)
        std::printf(" %d (%d files)", r.sync.code, r.sync.files);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const int files : sizes()) {
        std::printf("bench_sync_down: %d server files of %d bytes, `qferrow console "
                    "--sync-and-quit` against curl\n",
            files, FILE_SIZE);
        std::fflush(stdout);
        std::vector<Round> done;
        for (int r = 0; r < rounds(); ++r) {
            QTemporaryDir work;
            Round round;
            round.load = load_average();
            Server server;
            if (!server.start(write_seed(work.path(), files))) {
                std::fprintf(stderr, "bench_sync_down: the fake server did not start\n");
                return 1;
            }
            const QStringList urls = download_urls(server.url);
            if (urls.size() != files) {
                std::fprintf(stderr, "bench_sync_down: the server lists %lld files\n",
                    static_cast<long long>(urls.size()));
                return 1;
            }
            round.curl = curl_fetch(urls, work.path() + QStringLiteral("/curl"), 1);
            round.lanes = curl_fetch(urls, work.path() + QStringLiteral("/lanes"), LANES);
            const double server_cpu = cpu_seconds_of(server.process.processId());
            const QString home = work.path() + QStringLiteral("/home");
            round.sync = sync_and_quit(server.url, home, files);
            round.server_cpu = cpu_seconds_of(server.process.processId()) - server_cpu;
            done.push_back(round);
            std::printf("  round %d: curl %.2f s, 8 curl %.2f s, qferrow first %.2f s, last %.2f "
                        "s, exit %.2f s, cpu %.3f ms/file (load %.1f)\n",
                r + 1, round.curl.seconds, round.lanes.seconds, round.sync.first,
                round.sync.last, round.sync.exit, 1e3 * round.sync.cpu / files, round.load);
            std::fflush(stdout);
        }
        report(files, done);
    }
    curl_global_cleanup();
    return 0;
}
