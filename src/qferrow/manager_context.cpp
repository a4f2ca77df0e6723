// The manager's answers about local paths: which account and server document
// lie behind a synchronised path (for the file managers' context actions, the
// matching commands and URLs), the sync states of a folder's children for the
// file-manager extension, the run-state queries, the wait for a first server
// configuration, and the VERSION file of the home folder.
#include "qferrow/manager.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QEventLoop>
#include <QTimer>

#include "qferrow/client/local/local_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/options.h"
#include "qferrow/osi/osi.h"
#include "qferrow/path_utils.h"
#include "qferrow/poll_workers.h"
#include "qferrow/repr.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.manager");

// The list form of the root value's fields, for the error text.
QString fields_text(const QStringList& fields)
{
    QStringList quoted;
    for (const QString& field : fields)
        quoted << repr(field);
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// `path` relative to `folder` with the stored leading "/" ("/" for the folder
// itself), compared part by part; none when it lies outside.
std::optional<QString> relative_to(const QString& path, const QString& folder)
{
    const QString clean_path = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString clean_folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    if (clean_folder.isEmpty())
        return std::nullopt;
    if (clean_path == clean_folder)
        return QStringLiteral("/");
    const QString prefix
        = clean_folder.endsWith(QLatin1Char('/')) ? clean_folder : clean_folder + QLatin1Char('/');
    if (!clean_path.startsWith(prefix))
        return std::nullopt;
    return QLatin1Char('/') + clean_path.mid(prefix.size());
}

} // namespace

bool Manager::is_syncing() const
{
    const auto& snapshot = engines();
    for (const auto& [uid, engine] : snapshot) {
        if (engine->is_syncing())
            return true;
    }
    return false;
}

QString Manager::get_root_id(const QString& path) const
{
    QString folder = QFileInfo(path).absoluteFilePath();
    while (true) {
        const QString value
            = LocalClientMixin::get_path_remote_id(folder, LocalClientMixin::ROOT_ID);
        if (!value.isEmpty())
            return value;
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder || parent.isEmpty())
            return {};
        folder = parent;
    }
}

QString Manager::get_metadata_infos(const QString& path, bool edit) const
{
    const QString remote_ref = LocalClientMixin::get_path_remote_id(path);
    if (remote_ref.isEmpty()) {
        throw ValueError(QStringLiteral("Could not find file %1 as %2 managed")
                             .arg(path, QString::fromLatin1(APP_NAME)));
    }
    const QString root_id = get_root_id(path);
    const QStringList fields = root_id.isEmpty() ? QStringList() : root_id.split(QLatin1Char('|'));
    Engine* engine = fields.size() >= 4 ? get_engine(fields.at(3)) : nullptr;
    if (!engine) {
        throw ValueError(QStringLiteral("Unknown engine for %1 (root_values=%2)")
                             .arg(path, fields_text(fields)));
    }
    return engine->get_metadata_url(remote_ref, edit);
}

void Manager::ctx_access_online(const QString& path)
{
    log->info("Opening browser window for {}", u8(path));
    QString url;
    try {
        url = get_metadata_infos(path);
    } catch (const ValueError&) {
        log->warn("The document {} is not handled by the Quarmo server or is not synchronized yet.",
            u8(path));
        return;
    }
    open_local_file(url);
}

QString Manager::ctx_copy_share_link(const QString& path)
{
    log->info("Guessing the copy-share link for {}", u8(path));
    QString url;
    try {
        url = get_metadata_infos(path);
    } catch (const ValueError& error) {
        log->warn("{}", error.what());
        return {};
    }
    try {
        m_osi->cb_set(url);
    } catch (const OSError& error) {
        // Typically xclip missing: say so, with the address for a manual copy.
        log->warn("Cannot copy the share link {} to the clipboard: {}", u8(url), error.what());
        return {};
    }
    log->info("Copied {}", u8(url));
    return url;
}

void Manager::ctx_edit_metadata(const QString& path)
{
    log->info("Opening metadata window for {}", u8(path));
    QString url;
    try {
        url = get_metadata_infos(path, true);
    } catch (const ValueError&) {
        log->warn("The document {} is not handled by the Quarmo server or is not synchronized yet.",
            u8(path));
        return;
    }
    open_local_file(url);
}

void Manager::send_sync_status(const QString& path)
{
    const auto& snapshot = engines();
    for (const auto& [uid, engine] : snapshot) {
        const auto relative = relative_to(path, engine->local_folder());
        if (!relative)
            continue;
        const DocPairs children = engine->dao().get_local_children(*relative);
        m_osi->send_content_sync_status(children, path);
        return;
    }
}

bool Manager::wait_for_server_config(int timeout)
{
    ServerOptionsUpdater& updater = *m_server_config_updater;
    if (!updater.first_run())
        return true;
    // The loop keeps running while the poller works: this is the GUI thread
    // when a URL waits for the first configuration.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&updater, &ServerOptionsUpdater::firstRunCompleted, &loop, &QEventLoop::quit,
        Qt::QueuedConnection);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    updater.force_poll();
    if (updater.first_run()) {
        limit.start(std::max(0, timeout) * 1000);
        loop.exec();
    }
    return !updater.first_run();
}

void Manager::write_version_file()
{
    const QString folder = options().get_text(QStringLiteral("qmferrow_home"));
    const QString file = QDir(folder).filePath(QStringLiteral("VERSION"));
    const QString current = version();
    if (!QFileInfo(folder).isDir()) {
        log->warn("Cannot save the current version ({}) to {}: {}", u8(current), u8(file),
            OSError(ENOENT, QStringLiteral("No such folder"), folder).what());
        return;
    }
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        throw OSError(EACCES, out.errorString(), file);
    out.write(current.toUtf8() + '\n');
    if (!out.commit())
        throw OSError(EIO, out.errorString(), file);
    make_owner_only(file);
    log->debug("Saved the current version ({}) into {}", u8(current), u8(file));
}

} // namespace qferrow
