// The synchronisation handler table and the small steps the local and server
// handlers share.
#include "qferrow/engine/sync_handlers.h"

#include <functional>
#include <mutex>

#include <QDir>

#include "qferrow/client/local/base.h"
#include "qferrow/client/remote_client.h"
#include "qferrow/dao/engine.h"
#include "qferrow/engine/engine.h"
#include "qferrow/engine/processor.h"
#include "qferrow/engine/staging_area.h"
#include "qferrow/exceptions.h"
#include "qferrow/logger.h"
#include "qferrow/repr.h"
#include "quarmo/exceptions.h"

namespace qferrow {

namespace {

const auto log = get_logger("qferrow.engine.sync_handlers");

using Method = std::function<void(SyncHandlers&, DocPair&)>;

// Wraps a handler in the form the processor's table takes. A SyncHandlers is built anew for each
// pair, so nothing held in it carries over to the next pair.
void install(const char* state, Method method)
{
    Processor::register_handler(QString::fromLatin1(state),
        [method = std::move(method)](Processor& processor, DocPair& pair) {
            SyncHandlers handlers(processor);
            method(handlers, pair);
        });
}

} // namespace

void register_sync_handlers()
{
    // Concurrent first callers wait until the whole table is filled; later calls return at once.
    static std::once_flag once;
    std::call_once(once, [] {
        // This handler and locally_moved need a lambda because their second parameter is
        // defaulted: a pointer to member loses the default, so it cannot be called with the pair
        // alone.
        install("locally_created", [](SyncHandlers& h, DocPair& p) { h.locally_created(p); });
        install("locally_resolved", &SyncHandlers::locally_resolved);
        install("locally_moved_created", &SyncHandlers::locally_moved_created);
        install("locally_modified", &SyncHandlers::locally_modified);
        install("locally_moved", [](SyncHandlers& h, DocPair& p) { h.locally_moved(p); });
        install("locally_moved_remotely_modified", &SyncHandlers::locally_moved_remotely_modified);
        install("locally_deleted", &SyncHandlers::locally_deleted);
        install("conflicted", &SyncHandlers::conflicted);
        install("deleted_unknown", &SyncHandlers::deleted_unknown);
        install("unknown_deleted", &SyncHandlers::unknown_deleted);
        install("remotely_created", &SyncHandlers::remotely_created);
        install("remotely_modified", &SyncHandlers::remotely_modified);
        install("remotely_deleted", &SyncHandlers::remotely_deleted);
    });
}

QString staging_folder(const QString& download_dir, const QString& remote_ref)
{
    const QString uid = StagingArea::document_name(remote_ref);
    // An empty path makes QDir mean the working directory, so without this test the folder would
    // be placed there.
    if (download_dir.isEmpty())
        throw ValueError(
            QStringLiteral("No staging folder for the server reference %1").arg(repr(remote_ref)));
    return QDir(download_dir).filePath(uid);
}

QString server_path(const DocPair& pair)
{
    // Parent path "/a" and reference "b" give "/a/b"; without a parent path the result is "/b".
    return pair.remote_parent_path.value_or(QString()) + QLatin1Char('/') + pair.remote_ref;
}

SyncHandlers::SyncHandlers(Processor& processor)
    : m_processor(processor)
    , m_engine(processor.sync_engine())
    , m_dao(m_engine.dao())
    , m_local(m_engine.local())
{ }

Remote& SyncHandlers::remote() const
{
    // Looked up at each call, as the engine may have no client; handlers then fail with a
    // ConnectionError instead of using a null pointer.
    Remote* remote = m_engine.remote();
    if (!remote)
        throw quarmo::ConnectionError(QStringLiteral("No server client"));
    return *remote;
}

void SyncHandlers::remove_staging(const DocPair& pair) const
{
    // A failed clean-up is only logged, so it cannot make the calling handler fail.
    try {
        m_engine.staging().remove_document(StagingArea::document_name(pair.remote_ref));
    } catch (const std::exception& error) {
        log->debug(
            "No staging folder to remove for {}: {}", repr(pair).toStdString(), error.what());
    }
}

void SyncHandlers::set_readonly_unsynchronized(
    const DocPair& pair, const std::optional<QString>& parent_name)
{
    log->info("Set pair unsynchronized: {}", repr(pair).toStdString());
    // Stored before the signal, so that a directly connected slot reading the pair back finds the
    // new state.
    m_dao.unsynchronize_state(pair, QStringLiteral("READONLY"));
    // Without a local name the last path segment is used: "/docs/a.txt" gives "a.txt".
    Q_EMIT m_engine.newReadonly(
        pair.local_name.value_or(pair.local_path.section(QLatin1Char('/'), -1)), parent_name);
}

} // namespace qferrow
