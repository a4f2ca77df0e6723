// The Direct Transfer folder tree on a level of 10,000 folders (10 pages of
// the fake server on loopback): the time from the expansion to the filled
// level through the real loader (pool thread, queued hand-over, one sorted
// insertion), beside the same 10 page requests made by a bare libcurl client
// in the same run. A second expansion must send nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "curl_baseline.h"
#include "qferrow/gui/folders_model.h"
#include "qferrow/gui/folders_treeview.h"
#include "qferrow/options.h"
#include "qferrow/translator.h"
#include "support/engine_fixture.h"

using namespace qferrow;
using namespace qferrow::gui;

namespace {

constexpr int FOLDERS = 10000;
constexpr int RUNS = 7;
const QString WS = QStringLiteral("/default-domain/workspaces/ws");

class BenchLoader : public ContentLoaderMixin
{
public:
    using ContentLoaderMixin::ContentLoaderMixin;

protected:
    // Stores the node under NODE_ROLE, the same role main() fills on the item it expands, so
    // loaded rows and the hand-made one carry their node alike.
    QStandardItem* new_subitem(const FileInfoPtr& node) override
    {
        auto* row = new QStandardItem(node->get_label());
        row->setEnabled(node->enable());
        row->setSelectable(node->selectable());
        row->setEditable(false);
        row->setData(QVariant::fromValue(node), NODE_ROLE);
        return row;
    }
};

class BenchView : public TreeViewMixin
{
public:
    // start() runs here rather than in the base constructor because a virtual call made while
    // TreeViewMixin is being built would not yet reach this class's make_loader().
    explicit BenchView(std::shared_ptr<DocumentsBrowser> client)
        : TreeViewMixin(nullptr, std::move(client))
    {
        start();
    }

protected:
    ContentLoaderMixin* make_loader(QStandardItem* item, bool force_refresh) override
    {
        return new BenchLoader(this, item, force_refresh);
    }
};

// Runs the main thread's event loop until done() holds, which lets results queued by the pool
// thread arrive. The condition is tested before any event is handled, so one that already holds
// returns at once. Gives false after 120 seconds.
bool wait_until(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(120000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Takes a copy, so the caller's order of runs stays. Needs at least one value. Seven runs give
// index 3, the true middle; an even count would give the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same pages, one request after the other on one connection.
double curl_pages(const QString& base, const QString& parent)
{
    // One handle serves all pages, which lets libcurl keep the connection open between requests.
    // Opening it falls into the timed part, as the clock starts before the first request.
    CURL* curl = curl_easy_init();
    curl_slist* headers
        = curl_slist_append(nullptr, "enrichers.document: permissions,hasFolderishChild");
    const std::string credentials = "Administrator:Administrator";
    const auto start = std::chrono::steady_clock::now();
    int entries = 0;
    for (int page = 0;; ++page) {
        // The base must end with a slash, since the path is appended directly. Pages count from 0,
        // so ten pages are 0 to 9.
        const std::string url = (base
            + QStringLiteral("site/api/v1/search/pp/tree_children/execute?pageSize=-1&"
                             "currentPageIndex=%1&queryParams=%2")
                  .arg(page)
                  .arg(parent))
                                    .toStdString();
        std::string body;
        // libcurl copies the URL and the credentials, but keeps only the pointers to the header
        // list and to body. The list is therefore freed after the loop, and the body's address is
        // set anew for each page.
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, bench::collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        const QJsonObject answer
            = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
        entries += answer.value(QLatin1String("entries")).toArray().size();
        // A failed request or an unreadable answer also ends the loop: the parse yields an empty
        // object, whose missing value reads as false. The entry count below then reveals the short
        // result.
        if (!answer.value(QLatin1String("isNextPageAvailable")).toBool())
            break;
    }
    const double seconds = seconds_since(start);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (entries != FOLDERS)
        std::fprintf(stderr, "bench_folder_tree: curl saw %d entries\n", entries);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    spdlog::set_level(spdlog::level::err);
    testing::EngineFixture f;
    f.bind();
    Translator translator(options().get_text(QStringLiteral("res_dir")) + QStringLiteral("/i18n"));
    const QString parent = f.remote_server().create_folder(WS + QStringLiteral("/big"));
    for (int i = 0; i < FOLDERS; ++i)
        f.remote_server().create_folder(WS + QStringLiteral("/big/folder %1").arg(i));
    std::printf("bench_folder_tree: one level of %d folders\n", FOLDERS);

    auto browser = std::make_shared<FoldersOnly>(f.manager().engine_list().front());
    quarmo::Document doc(QJsonObject { { "uid", parent }, { "title", "big" },
        { "path", WS + QStringLiteral("/big") },
        { "contextParameters", QJsonObject { { "permissions", QJsonArray { "Read" } } } } });
    BenchView view(browser);
    // Lets loads begun by the constructor finish, so that none of them falls into the first timed
    // run.
    wait_until([&] { return view.pending_loads() == 0; });
    auto* item = new QStandardItem(QStringLiteral("big"));
    item->setData(QVariant::fromValue<FileInfoPtr>(Doc::make(doc)), NODE_ROLE);
    // The model owns the item from here on; the pointer stays usable while the view lives.
    view.root_item()->appendRow(item);

    std::vector<double> ours, curl;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = std::chrono::steady_clock::now();
        // Passing true asks for a fresh load, without which the later runs would have nothing to
        // fetch. The row count then also shows that old rows were replaced: adding to them would
        // give 20,000 on the second run.
        view.load_children(item, true);
        if (!wait_until([&] { return view.pending_loads() == 0; })
            || item->rowCount() != FOLDERS) {
            std::fprintf(stderr, "bench_folder_tree: the level has %d rows\n", item->rowCount());
            return 1;
        }
        ours.push_back(seconds_since(start));
        curl.push_back(curl_pages(f.remote_server().url(), parent));
    }
    // Calls get_children() directly on the main thread, without loader, queue or model, so the gap
    // to the full figure is the cost of those steps.
    std::vector<double> fetch_only;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        browser->get_children(Doc::make(doc));
        fetch_only.push_back(seconds_since(start));
    }
    // Forgets the requests of the timed runs, so the count read below belongs to the unforced
    // expansion alone.
    f.remote_server().clear_requests();
    view.load_children(item);
    wait_until([&] { return view.pending_loads() == 0; });
    QCoreApplication::processEvents();
    const size_t again = f.remote_server().requests().size();

    std::printf("%-56s %7.3f s\n", "fill 10,000 folders (10 pages, FolderTree loader)",
        median(ours));
    std::printf("%-56s %7.3f s\n", "of which the 10 pages (FoldersOnly, same thread)",
        median(fetch_only));
    std::printf("%-56s %7.3f s\n", "the same 10 pages, bare libcurl", median(curl));
    std::printf("  %-54s %s (aim < 1 s)\n", "level filled",
        median(ours) < 1.0 ? "within" : "OVER");
    std::printf("  %-54s %zu (aim 0)\n", "requests on expanding again", again);
    return 0;
}
