// The engine's calls into the pair queries of its account database, in one
// place. Until the pair store is part of the build they do nothing (or raise
// where an answer is needed), so that the engine's lifecycle, binding and
// queue feeding can be built and tested on their own.
#pragma once

#include <optional>

#include <QString>

#include "qferrow/dao/engine.h"
#include "qferrow/objects.h"

#if __has_include("qferrow/dao/pair_states.h")
#define QFERROW_HAS_PAIR_STORE 1
#else
#define QFERROW_HAS_PAIR_STORE 0
#endif

namespace qferrow {

class Engine;
class FileInfo;
class QueueManager;

namespace pairs {

constexpr bool available = QFERROW_HAS_PAIR_STORE;

void register_queue_manager(dao::EngineDAO& dao, QueueManager& manager);
void unregister_queue_manager(dao::EngineDAO& dao, QueueManager& manager);
void connect_conflicts(dao::EngineDAO& dao, Engine& engine);
void reinit_states(dao::EngineDAO& dao);
bool has_root_pair(const dao::EngineDAO& dao);
// Inserts the root pair, stores the top-level folder on it and marks it
// synchronised; `write_marks` runs between the two (the root's attributes).
template <typename Marks>
void add_root_pair(
    dao::EngineDAO& dao, const FileInfo& root, const RemoteFileInfo& top, Marks&& write_marks);
qint64 count_with_remote_parent_path(const dao::EngineDAO& dao, const QString& path);
void increase_error(dao::EngineDAO& dao, DocPair& pair, const QString& error,
    const std::optional<QString>& details, int increment);

} // namespace pairs
} // namespace qferrow

#if QFERROW_HAS_PAIR_STORE
namespace qferrow::pairs {
template <typename Marks>
void add_root_pair(
    dao::EngineDAO& dao, const FileInfo& root, const RemoteFileInfo& top, Marks&& write_marks)
{
    dao.insert_local_state(root, std::nullopt);
    auto pair = dao.get_state_from_local(QString());
    if (!pair)
        return;
    dao::RemoteUpdate update;
    update.remote_parent_path = QString();
    update.versioned = false;
    dao.update_remote_state(*pair, top, update);
    write_marks();
    dao.synchronize_state(*pair);
}
} // namespace qferrow::pairs
#else
namespace qferrow::pairs {
template <typename Marks>
void add_root_pair(dao::EngineDAO&, const FileInfo&, const RemoteFileInfo&, Marks&& write_marks)
{
    write_marks();
}
} // namespace qferrow::pairs
#endif
