#include "qferrow/engine/pair_store.h"

#include "qferrow/engine/engine.h"
#include "qferrow/engine/queue_manager.h"

namespace qferrow::pairs {

#if QFERROW_HAS_PAIR_STORE

void register_queue_manager(dao::EngineDAO& dao, QueueManager& manager)
{
    dao.register_queue_manager(&manager);
}

void unregister_queue_manager(dao::EngineDAO& dao, QueueManager& manager)
{
    dao.unregister_queue_manager(&manager);
}

// A second call for the same two objects would connect them twice, and one conflict would then
// reach the engine twice.
void connect_conflicts(dao::EngineDAO& dao, Engine& engine)
{
    // The conflict resolver of the account operations takes this signal over.
    QObject::connect(&dao, &dao::EngineDAO::newConflict, &engine, &Engine::newConflict);
}

void reinit_states(dao::EngineDAO& dao)
{
    dao.reinit_states();
}

// The root's row is the one with an empty local path, the same key add_root_pair reads it back by.
bool has_root_pair(const dao::EngineDAO& dao)
{
    return dao.get_state_from_local(QString()).has_value();
}

qint64 count_with_remote_parent_path(const dao::EngineDAO& dao, const QString& path)
{
    return dao.get_count_with_remote_parent_path(path);
}

void increase_error(dao::EngineDAO& dao, DocPair& pair, const QString& error,
    const std::optional<QString>& details, int increment)
{
    dao.increase_error(pair, error, details, increment);
}

#else

void register_queue_manager(dao::EngineDAO&, QueueManager&) { }
void unregister_queue_manager(dao::EngineDAO&, QueueManager&) { }
void connect_conflicts(dao::EngineDAO&, Engine&) { }
void reinit_states(dao::EngineDAO&) { }
// Stays false even after add_root_pair, which stores no row in this build.
bool has_root_pair(const dao::EngineDAO&)
{
    return false;
}
qint64 count_with_remote_parent_path(const dao::EngineDAO&, const QString&)
{
    return 0;
}
void increase_error(dao::EngineDAO&, DocPair& pair, const QString& error,
    const std::optional<QString>& details, int increment)
{
    pair.error_count += increment;
    pair.last_error = error;
    pair.last_error_details = details;
}

#endif

} // namespace qferrow::pairs
