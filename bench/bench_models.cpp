// The list models of the user interface, offscreen: a reset of the transfer,
// completed-session and file models with 100, 1,000 and 10,000 rows, an
// in-place update of the active sessions with 10,000 rows, and one progress
// report against 10,000 transfers; each without a view and with a QML
// ListView attached. Baselines of the same run: the same reset of a
// QStandardItemModel, and a progress report matched by scanning the rows.
// Aims: a 10,000-row reset or update under 20 ms without a view and 50 ms
// with one; a progress report whose cost does not grow with the rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickView>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include "qferrow/gui/active_session_model.h"
#include "qferrow/gui/completed_session_model.h"
#include "qferrow/gui/file_model.h"
#include "qferrow/gui/transfer_model.h"
#include "qferrow/logging_config.h"
#include "qferrow/path_utils.h"
#include "qferrow/translator.h"

using namespace qferrow;

namespace {

// Shared by the rows and the progress report, so the report's engine matches every transfer.
const QString ENGINE = QStringLiteral("0123456789abcdef0123456789abcdef");

// The median of five runs, in milliseconds; `prepare` runs before each, untimed.
double median_ms(const std::function<void()>& work, const std::function<void()>& prepare = {})
{
    // Only work() lies between the two clock readings. The default prepare is an empty
    // std::function, which tests false and is skipped. With five sorted runs, index 2 is the
    // median, so one slow first run does not set the figure.
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        if (prepare)
            prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        runs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

// The salt changes nothing but the progress: row 5 has 5 with salt 0 and 6 with salt 1, and row 99
// wraps from 99 to 0. Two lists with different salts therefore describe the same transfers in
// different states.
MapListModel::Rows transfers(int count, int salt = 0)
{
    MapListModel::Rows rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("file%1.bin").arg(i);
        // Both uid and doc_pair are the index plus one, and odd indexes are uploads. The progress
        // report in main() relies on this to name the last row. File sizes cycle from 1 to 50 MiB.
        rows.append({ { "uid", i + 1 }, { "path", QStringLiteral("/home/u/Quarmo/") + name },
            { "name", name }, { "status", 1 }, { "engine", ENGINE }, { "is_direct_edit", false },
            { "is_direct_transfer", false }, { "progress", double((i + salt) % 100) },
            { "doc_pair", i + 1 }, { "filesize", 1048576 * (i % 50 + 1) },
            { "transfer_type", i % 2 ? "upload" : "download" },
            { "tmpname", QStringLiteral("/home/u/.tmp/") + name } });
    }
    return rows;
}

// Here the salt moves only the uploaded count, so the identity of each session stays the same
// between two lists, as an in-place update needs. Status alternates between 6 on even rows and 4
// on odd ones.
MapListModel::Rows sessions(int count, int salt = 0)
{
    MapListModel::Rows rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        rows.append({ { "uid", i + 1 }, { "status", i % 2 ? 4 : 6 },
            { "remote_path", QStringLiteral("/ws/folder%1").arg(i) },
            { "remote_ref", QStringLiteral("ref%1").arg(i) }, { "uploaded", i + salt },
            { "total", 3000 }, { "engine", ENGINE }, { "created_on", "2024-03-01 12:00:00.123" },
            { "completed_on", "2024-03-01 13:00:00" }, { "description", "" },
            { "planned_items", 3000 }, { "csv_path", "" } });
    }
    return rows;
}

MapListModel::Rows files(int count)
{
    MapListModel::Rows rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("file%1.txt").arg(i);
        rows.append({ { "id", i + 1 }, { "name", name }, { "remote_name", name },
            { "state", "synchronized" }, { "last_sync_date", "03/01/2024 12:00 PM" },
            { "last_sync_direction", "download" }, { "last_transfer", "download" },
            { "last_error", QVariant() }, { "local_path", name }, { "local_parent_path", "." },
            { "remote_ref", QStringLiteral("ref%1").arg(i) }, { "doc_type", "File" },
            { "folderish", false }, { "size", 1536 }, { "last_sync", 5 } });
    }
    return rows;
}

// A window with a ListView over the model whose delegate reads some roles.
class View
{
public:
    // Takes the model by reference and does not own it: the model must outlive the View. The roles
    // are QML names separated by commas; "name, status" turns the delegate's text into [name,
    // status].join(" "). At 600 pixels and 20 per row, 30 rows are in view, and ListView creates
    // delegates for these and its cache rather than for every row.
    View(QAbstractItemModel& model, const QString& folder, const QString& roles)
    {
        const QString qml = QStringLiteral(R"QML(
import QtQuick 2.15
ListView {
    width: 400; height: 600
    model: theModel
    delegate: Text { width: 400; height: 20; text: [%1].join(" ") }
}
)QML")
                                .arg(roles);
        // Every View writes the same view.qml in the given folder. That works because a local file
        // is loaded within setSource(), before the next View can overwrite it.
        const QString path = QDir(folder).filePath(QStringLiteral("view.qml"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(qml.toUtf8());
        // Closing flushes the buffered text, so setSource() reads the whole file.
        file.close();
        // Has to precede setSource(): the QML looks up theModel while the root object is being
        // created.
        m_view.rootContext()->setContextProperty(QStringLiteral("theModel"), &model);
        m_view.setSource(QUrl::fromLocalFile(path));
        m_view.show();
        settle();
    }
    // The view builds its delegates now rather than at its next frame.
    void settle()
    {
        // The root object is null when the QML could not be loaded; nothing is laid out then.
        if (QObject* root = m_view.rootObject())
            QMetaObject::invokeMethod(root, "forceLayout");
    }

private:
    QQuickView m_view;
};

// Rebuilds the model from nothing, one item per row with each name as a role. Roles count up from
// Qt::UserRole + 1, so the first name gets 257 and the second 258; the loop that fills the items
// must use the same formula as the one that registers the names.
void standard_reset(
    QStandardItemModel& model, const MapListModel::Rows& rows, const QList<QByteArray>& names)
{
    model.clear();
    QHash<int, QByteArray> roles;
    for (int i = 0; i < names.size(); ++i)
        roles.insert(Qt::UserRole + 1 + i, names.at(i));
    model.setItemRoleNames(roles);
    QList<QStandardItem*> items;
    items.reserve(rows.size());
    for (const QVariantMap& row : rows) {
        auto* item = new QStandardItem;
        // A name the row does not have, such as "finalizing" for transfers, gives an invalid
        // QVariant, which is still passed to setData().
        for (int i = 0; i < names.size(); ++i)
            item->setData(row.value(QString::fromLatin1(names.at(i))), Qt::UserRole + 1 + i);
        items.append(item);
    }
    // Hands over all rows in a single call, and with them the ownership of the items.
    model.appendColumn(items);
}

// The time per row is in microseconds: 8 ms for 10,000 rows prints 0.8. The row count must not be
// zero.
void line(const char* what, int rows, double with_model, double baseline, const char* baseline_name)
{
    std::printf("  %-44s %6d rows: %8.3f ms (%6.3f us/row) | baseline %s %8.3f ms\n", what, rows,
        with_model, with_model * 1000.0 / rows, baseline_name, baseline);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Both variables have to be set before the application and the first Quick window exist, as Qt
    // reads them while setting up the platform and the renderer.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    ConfigureOptions logging;
    logging.console_level = QStringLiteral("ERROR");
    logging.force_configure = true;
    configure(logging);
    Translator translator(find_resource(QStringLiteral("i18n")), QStringLiteral("en"));
    // Captures nothing, as Translator::get() is static, so the same function can be given to every
    // model.
    const Translate translate = [](const QString& label, const QStringList& values) {
        return Translator::get(label, values);
    };

    // These names are the roles given to the baseline model. They include some that the generated
    // rows lack, here "finalizing" and "progress_metrics".
    const QList<QByteArray> transfer_roles { "uid", "name", "status", "progress", "transfer_type",
        "engine", "is_direct_edit", "finalizing", "progress_metrics" };
    const QList<QByteArray> session_roles { "uid", "status", "remote_ref", "remote_path",
        "uploaded", "total", "engine", "created_on", "completed_on", "description", "progress",
        "shadow", "csv_path" };
    const QList<QByteArray> file_roles { "id", "last_error_details", "folderish",
        "last_contributor", "last_error", "last_remote_update", "last_sync_date", "last_transfer",
        "local_parent_path", "local_path", "name", "remote_name", "remote_ref", "state", "size" };

    for (bool with_view : { false, true }) {
        std::printf("list models, %s\n", with_view ? "with a ListView" : "without a view");
        for (int count : { 100, 1000, 10000 }) {
            {
                // The models are declared before the views, so the views are destroyed first and
                // no QML is left bound to a dead model. The other blocks keep the same order.
                TransferModel model(translate);
                QStandardItemModel standard;
                std::unique_ptr<View> view, standard_view;
                if (with_view) {
                    view = std::make_unique<View>(
                        model, dir.path(), QStringLiteral("name, status, progress_metrics"));
                    // Shows "progress" where the other view shows "progress_metrics", because the
                    // plain rows have no value under that name.
                    standard_view = std::make_unique<View>(
                        standard, dir.path(), QStringLiteral("name, status, progress"));
                }
                const auto a = transfers(count), b = transfers(count, 1);
                bool flip = false;
                const double ms = median_ms([&] {
                    // Flips before choosing, so the five runs set a, b, a, b, a and each reset
                    // brings other progress values than the one before. The flag is then true, and
                    // the baseline below starts with b.
                    model.set_transfers((flip = !flip) ? a : b);
                    if (view)
                        view->settle();
                });
                const double base = median_ms([&] {
                    standard_reset(standard, (flip = !flip) ? a : b, transfer_roles);
                    if (standard_view)
                        standard_view->settle();
                });
                line("TransferModel reset", count, ms, base, "QStandardItemModel");
            }
            {
                CompletedSessionModel model(translate);
                QStandardItemModel standard;
                std::unique_ptr<View> view, standard_view;
                if (with_view) {
                    view = std::make_unique<View>(model, dir.path(),
                        QStringLiteral("description, status, created_on, completed_on, progress"));
                    standard_view = std::make_unique<View>(standard, dir.path(),
                        QStringLiteral("description, status, created_on, completed_on, progress"));
                }
                const auto a = sessions(count), b = sessions(count, 1);
                bool flip = false;
                const double ms = median_ms([&] {
                    model.set_sessions((flip = !flip) ? a : b);
                    // The forced layout belongs to the timed work: without it the delegates would
                    // wait for a later frame and their cost would be missed.
                    if (view)
                        view->settle();
                });
                const double base = median_ms([&] {
                    standard_reset(standard, (flip = !flip) ? a : b, session_roles);
                    if (standard_view)
                        standard_view->settle();
                });
                line("CompletedSessionModel reset", count, ms, base, "QStandardItemModel");
            }
            {
                FileModel model(translate);
                QStandardItemModel standard;
                std::unique_ptr<View> view, standard_view;
                if (with_view) {
                    view = std::make_unique<View>(
                        model, dir.path(), QStringLiteral("name, local_parent_path, size"));
                    standard_view = std::make_unique<View>(
                        standard, dir.path(), QStringLiteral("name, local_parent_path, size"));
                }
                const auto rows = files(count);
                const double ms = median_ms([&] {
                    // The same list is passed on every run, as files() has no salt to make a
                    // second variant.
                    model.add_files(rows);
                    if (view)
                        view->settle();
                });
                const double base = median_ms([&] {
                    standard_reset(standard, rows, file_roles);
                    if (standard_view)
                        standard_view->settle();
                });
                line("FileModel reset", count, ms, base, "QStandardItemModel");
            }
        }

        constexpr int MANY = 10000;
        {
            ActiveSessionModel model(translate);
            std::unique_ptr<View> view;
            if (with_view)
                view = std::make_unique<View>(
                    model, dir.path(), QStringLiteral("description, status, created_on, progress"));
            const auto a = sessions(MANY), b = sessions(MANY, 1);
            // Fills the model outside the timing, so that every timed call finds the 10,000
            // sessions already there.
            model.set_sessions(a);
            bool flip = false;
            const double ms = median_ms([&] {
                // The choice is the reverse of the resets above: the model holds a, so the first
                // update must bring b for the uploaded counts to differ. The runs then go b, a, b,
                // a, b.
                model.update_sessions((flip = !flip) ? b : a);
                if (view)
                    view->settle();
            });
            // The baseline: the same rows replaced in a plain vector.
            MapListModel::Rows plain = a;
            // QVariantMap is implicitly shared, so each assignment copies a pointer and adjusts
            // reference counts. The figure is a lower bound for touching every row, without
            // signals or comparison of values.
            const double base = median_ms([&] {
                const auto& from = (flip = !flip) ? b : a;
                for (int i = 0; i < MANY; ++i)
                    plain[i] = from.at(i);
            });
            line("ActiveSessionModel update in place", MANY, ms, base, "vector copy");
        }
        {
            // The results are kept by k: index 0 is for 100 rows, index 1 for 10,000. Comparing
            // the two shows whether a cost grows with the rows.
            const double aim_rows[] = { 100, MANY };
            double per_report[2] = { 0, 0 };
            double scan[2] = { 0, 0 };
            double first[2] = { 0, 0 };
            for (int k = 0; k < 2; ++k) {
                const int count = static_cast<int>(aim_rows[k]);
                TransferModel model(translate);
                std::unique_ptr<View> view;
                if (with_view)
                    view = std::make_unique<View>(
                        model, dir.path(), QStringLiteral("name, progress, progress_metrics"));
                // Both counts are even, so the last index is odd and its row is an upload. With
                // 100 rows the report names file99.bin and doc_pair 100, the position where a
                // search from the front takes longest.
                const auto rows = transfers(count), other = transfers(count, 1);
                bool flip = false;
                model.set_transfers(rows);
                // An upload near the end: its account and pair.
                const QVariantMap report { { "action_type", "Upload" },
                    { "name", rows.at(count - 1).value("name") }, { "engine", ENGINE },
                    { "doc_pair", count }, { "progress", 50.0 }, { "speed", 1048576.0 } };
                // A single report is too short to time well, so each run sends 1,000 and the
                // median is divided by that number, giving milliseconds per report.
                constexpr int REPORTS = 1000;
                // The first report after a reset builds the row index.
                first[k] = median_ms([&] { model.set_progress(report); },
                    [&] { model.set_transfers((flip = !flip) ? rows : other); });
                // The last run of the measurement above left the row index built, and nothing
                // resets the model in between, so these are reports against a ready index.
                // settle() is not called here: with a view attached, the time covers
                // set_progress() and whatever the view does in direct response, not a forced
                // layout.
                per_report[k] = median_ms([&] {
                    for (int i = 0; i < REPORTS; ++i)
                        model.set_progress(report);
                }) / REPORTS;
                // The baseline: the rows scanned for the report's name.
                scan[k] = median_ms([&] {
                    // Names are unique, so each scan adds one match and a run ends at 1,000. For
                    // 10,000 rows that is ten million comparisons a run, by far the most work in
                    // this block.
                    int found = 0;
                    for (int i = 0; i < REPORTS; ++i) {
                        for (const QVariantMap& row : model.rows())
                            found += row.value(QStringLiteral("name")) == report.value("name");
                    }
                    // The count cannot be negative, so nothing is printed; the test makes use of
                    // the result, which keeps the scan from being optimised away.
                    if (found < 0)
                        std::printf("?");
                }) / REPORTS;
            }
            std::printf("  %-44s %6d rows: %8.4f ms per report | %6d rows: %8.4f ms | "
                        "baseline name scan %8.4f ms, %8.4f ms\n",
                "TransferModel progress report", 100, per_report[0], MANY, per_report[1], scan[0],
                scan[1]);
            // This figure contains the building of the index, so unlike the one above it may grow
            // with the rows.
            std::printf("  %-44s %6d rows: %8.4f ms            | %6d rows: %8.4f ms\n",
                "  the first report after a reset", 100, first[0], MANY, first[1]);
            std::fflush(stdout);
        }
    }
    // The aims are only printed: no figure is compared with them, and the exit code is 0 however
    // slow the run was.
    std::printf("  aim: 10,000-row reset or update under 20 ms without a view, 50 ms with one; "
                "a report's cost flat in the rows\n");
    return 0;
}
